// ntlm.cpp - NTLMSSP negotiate, challenge and authenticate messages.
#include "net/ntlm.h"

#include <string.h>

#include "core/datetime.h"
#include "core/system.h"
#include "core/text.h"

// The refusals go to the developer log, not a trace: the codec holds no
// object with one. The challenge dump keeps its given lines and goes to the
// print function it is handed (the authentication's trace, or the log).
#include "core/utf16.h"
#include "security/des.h"
#include "security/hmac.h"
#include "security/md4.h"

// Builds and reads the messages of an NTLM login and computes the responses that prove the
// password. A client creates and writes a negotiate message, passes the server's answer to
// Ntlm_ReadChallenge, and gives that challenge with the user and password to
// Ntlm_CreateAuthenticate. The negotiate and authenticate messages share one byte container with
// common write and free helpers. The authenticate step uses the v2 responses, chained from
// password hash to v2 hash to keyed digests; the v1 functions stand apart from it. The challenge
// must live until the authenticate message is built, since its target name and info are read from
// there.
static const uint8_t NtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Major 5, minor 0, build 2195, three reserved bytes, revision 15.
static const uint8_t NtlmVersion[8] = {5, 0, 0x93, 0x08, 0, 0, 0, 15};
// The fixed plaintext of the LM hash: each half of the password encrypts it as a DES key.
static const uint8_t NtlmLMConstant[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Limits in UTF-16 units. A longer password is cut to the limit by Ntlm_ToUtf16, not refused.
#define NTLM_MAXPASSWORDV1 120
#define NTLM_MAXPASSWORDV2 256
// Seconds from the start of 1601, where Windows file times begin, to the start of 1970. The value
// does not fit 32 bits, hence the suffix.
#define NTLM_SECONDSTO1970 11644473600ull

// Key material and passwords do not outlive their use.
static void Ntlm_Wipe(void *p, size_t n) {
    memset(p, 0, n);
    // The empty assembly claims to read memory through p, so the compiler may not drop the memset
    // as a store nobody uses just before the buffer goes away.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// ---------------------------------------------------------------------------
// Little-endian fields

static void Ntlm_Put16(uint8_t *p, uint32_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
}

static void Ntlm_Put32(uint8_t *p, uint32_t value) {
    // Ntlm_Put16 drops everything above 16 bits, so the low half needs no mask: 0x11223344 is
    // stored as 44 33 22 11.
    Ntlm_Put16(p, value);
    Ntlm_Put16(p + 2, value >> 16);
}

// Reads byte by byte, so a field may sit at any alignment and the host's byte order does not
// matter.
static uint32_t Ntlm_Get16(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static uint32_t Ntlm_Get32(const uint8_t *p) {
    return Ntlm_Get16(p) | Ntlm_Get16(p + 2) << 16;
}

// Writes a security buffer at `field` and its bytes at *payload, which
// advances.
static void Ntlm_PutBuffer(uint8_t *message, int32_t field, int32_t *payload, const void *data,
                           int32_t length) {
    Ntlm_Put16(message + field, (uint32_t)length);
    // A security buffer is the length, the space allotted and the offset from the start of the
    // message. The two lengths are always equal here. An empty buffer still records the current
    // offset, though it adds no bytes.
    Ntlm_Put16(message + field + 2, (uint32_t)length);
    Ntlm_Put32(message + field + 4, (uint32_t)*payload);
    if (length > 0)
        memcpy(message + *payload, data, (size_t)length);
    *payload += length;
}

// UTF-16LE of at most maxCharacters units of a UTF-8 text; upper-cases
// ASCII letters when asked. Answers the bytes written.
static int32_t Ntlm_ToUtf16(const char *text, int32_t maxCharacters, int upper, uint8_t *out) {
    char16_t units[NTLM_TEXTSIZE];
    int32_t count = StringUtf16_FromUtf8(units, text, NTLM_TEXTSIZE);
    // The cut applies to units after conversion, not to UTF-8 bytes; the output needs two bytes
    // for each unit kept.
    if (count > maxCharacters)
        count = maxCharacters;
    for (int32_t i = 0; i < count; i++) {
        char16_t c = units[i];
        if (upper && c >= 'a' && c <= 'z')
            c = (char16_t)(c - 'a' + 'A');
        Ntlm_Put16(out + 2 * i, c);
    }
    return 2 * count;
}

// Allocates the container and its bytes together. Length is the exact message size and later also
// governs the copy, the wipe and the release, so it must not change. The caller fills in the
// bytes.
static int Ntlm_CreateMessage(int32_t length, NtlmMessage **out) {
    NtlmMessage *message = (NtlmMessage *)MEMORY_ALLOC(sizeof(NtlmMessage), MEMORY_HEAP);
    Class_Begin(message, NTLM_MESSAGE_MAGIC, NULL);
    message->Bytes = (uint8_t *)MEMORY_ALLOC(length, MEMORY_HEAP);
    message->Length = length;
    *out = message;
    return 1;
}

static int Ntlm_FreeMessage(NtlmMessage **message) {
    CLASS_CHECK_HANDLE(message, NTLM_MESSAGE_MAGIC);
    NtlmMessage *m = *message;
    // An authenticate message carries responses derived from the password, so the bytes are
    // cleared while Length and the pointer are still at hand.
    Ntlm_Wipe(m->Bytes, (size_t)m->Length);
    MEMORY_FREE(m->Bytes, m->Length, MEMORY_HEAP);
    return Class_End(message, sizeof(NtlmMessage), MEMORY_HEAP, __FILE__, __LINE__);
}

// Copies the whole message or nothing: 0 means that out is too small, otherwise the result is the
// number of bytes written.
static int32_t Ntlm_WriteMessage(NtlmMessage *message, uint8_t *out, int32_t size) {
    CLASS_CHECK(message, NTLM_MESSAGE_MAGIC);
    CLASS_CHECK_POINTER(out);
    if (size < message->Length)
        return 0;
    memcpy(out, message->Bytes, (size_t)message->Length);
    return message->Length;
}

// ---------------------------------------------------------------------------
// Negotiate

int Ntlm_CreateNegotiate(const char *domain, const char *workstation, NtlmNegotiate **message) {
    CLASS_CHECK_OUT(message);
    if (domain == NULL)
        domain = "";
    if (workstation == NULL)
        workstation = "";
    int32_t domainLength = String_Length(domain);
    int32_t workstationLength = String_Length(workstation);
    // Names that are too long are refused, not cut, because a shortened name would be a different
    // one.
    if (domainLength >= NTLM_TEXTSIZE || workstationLength >= NTLM_TEXTSIZE) {
        Debug_Printf("NTLM: domain or workstation too long\n");
        return 0;
    }
    // The two flags tell the server which names are supplied, so each is set only when its name is
    // not empty.
    uint32_t flags = NTLM_NEGOTIATE_FLAGS;
    if (domainLength > 0)
        flags |= NTLM_FLAG_DOMAIN;
    if (workstationLength > 0)
        flags |= NTLM_FLAG_WORKSTATION;
    NtlmMessage *m = NULL;
    // The size must match what the two Ntlm_PutBuffer calls below append. With "CORP" and "PC1" it
    // is the header plus 7, the workstation starting 4 bytes after the domain.
    Ntlm_CreateMessage(NTLM_NEGOTIATE_HEADERSIZE + domainLength + workstationLength, &m);
    memcpy(m->Bytes, NtlmSignature, 8);
    Ntlm_Put32(m->Bytes + 8, 1);
    Ntlm_Put32(m->Bytes + 12, flags);
    int32_t payload = NTLM_NEGOTIATE_HEADERSIZE;
    // Both names go out as the bytes given, unlike the user name in the authenticate message,
    // which is converted to UTF-16LE.
    Ntlm_PutBuffer(m->Bytes, 16, &payload, domain, domainLength);
    Ntlm_PutBuffer(m->Bytes, 24, &payload, workstation, workstationLength);
    memcpy(m->Bytes + 32, NtlmVersion, 8);
    *message = m;
    return 1;
}

int32_t Ntlm_WriteNegotiate(NtlmNegotiate *message, uint8_t *out, int32_t size) {
    return Ntlm_WriteMessage(message, out, size);
}

int Ntlm_FreeNegotiate(NtlmNegotiate **message) {
    return Ntlm_FreeMessage(message);
}

// ---------------------------------------------------------------------------
// Challenge

// A buffer's bytes when they lie wholly inside the message.
static const uint8_t *Ntlm_GetBuffer(const NtlmChallenge *c, uint32_t length, uint32_t offset,
                                     int32_t *size) {
    *size = 0;
    // Testing the offset first keeps the subtraction from wrapping, and length is never added to
    // offset, a sum that could overflow. In a message of 100 bytes, offset 90 with length 10
    // passes and length 11 fails. The result points into the challenge's own copy and lives as
    // long as it does.
    if (length == 0 || offset > (uint32_t)c->Length || length > (uint32_t)c->Length - offset)
        return NULL;
    *size = (int32_t)length;
    return c->Bytes + offset;
}

// Checks the frame, copies the message and picks out its fields. A target name or info that
// reaches outside the message does not fail the call: it becomes NULL with size 0, while the
// announced length and offset remain readable.
int Ntlm_ReadChallenge(const void *bytes, int32_t length, NtlmChallenge **challenge) {
    CLASS_CHECK_OUT(challenge);
    CLASS_CHECK_POINTER(bytes);
    *challenge = NULL;
    // 32 bytes cover the fields every form has, the last being the server challenge at 24 to 31.
    // The upper limit is also what the fixed text buffers of the print code are sized by.
    if (length < 32 || length > NTLM_MAXCHALLENGE) {
        Debug_Printf("NTLM: challenge of %d bytes refused (32 to %d)\n", length, NTLM_MAXCHALLENGE);
        return 0;
    }
    const uint8_t *b = (const uint8_t *)bytes;
    if (memcmp(b, NtlmSignature, 8) != 0 || Ntlm_Get32(b + 8) != 2) {
        Debug_Printf("NTLM: not a challenge message\n");
        return 0;
    }
    NtlmChallenge *c = (NtlmChallenge *)MEMORY_ALLOC(sizeof(NtlmChallenge), MEMORY_HEAP);
    Class_Begin(c, NTLM_CHALLENGE_MAGIC, NULL);
    memcpy(c->Bytes, b, (size_t)length);
    // Must be set before the Ntlm_GetBuffer calls below, which check their ranges against it.
    c->Length = length;
    c->MessageType = 2;
    c->TargetNameLength = (uint16_t)Ntlm_Get16(b + 12);
    c->TargetNameOffset = Ntlm_Get32(b + 16);
    c->Flags = Ntlm_Get32(b + 20);
    memcpy(c->ServerChallenge, b + 24, 8);
    // The header's form shows in where the payload starts: the target
    // name's offset, or with an empty name the room the message has.
    uint32_t start = c->TargetNameOffset;
    // With an empty name the offset says nothing about the header, so the message length stands in
    // for it.
    if (c->TargetNameLength == 0)
        start = (uint32_t)length;
    // Form 1 is the 32-byte header, form 2 adds context and target info up to 48, and form 3 adds
    // the version up to 56. Both the payload start and the message length must reach that far: a
    // name at offset 48 in a 120-byte message gives form 2, at 56 form 3. Otherwise payload bytes
    // would be read as header fields.
    c->Form = 1;
    if (start >= 48 && length >= 48)
        c->Form = start >= 56 && length >= 56 ? 3 : 2;
    if (c->Form >= 2) {
        memcpy(c->Context, b + 32, 8);
        c->TargetInfoLength = (uint16_t)Ntlm_Get16(b + 40);
        c->TargetInfoOffset = Ntlm_Get32(b + 44);
        c->TargetInfo =
            Ntlm_GetBuffer(c, c->TargetInfoLength, c->TargetInfoOffset, &c->TargetInfoSize);
    }
    if (c->Form == 3) {
        c->VersionMajor = b[48];
        c->VersionMinor = b[49];
        c->VersionBuild = (uint16_t)Ntlm_Get16(b + 50);
        c->VersionRevision = b[55];
    }
    c->TargetName = Ntlm_GetBuffer(c, c->TargetNameLength, c->TargetNameOffset, &c->TargetNameSize);
    *challenge = c;
    return 1;
}

int Ntlm_FreeChallenge(NtlmChallenge **challenge) {
    CLASS_CHECK_HANDLE(challenge, NTLM_CHALLENGE_MAGIC);
    return Class_End(challenge, sizeof(NtlmChallenge), MEMORY_HEAP, __FILE__, __LINE__);
}

// Rows run from the lowest bit up, which sets the order of the printed names. A bit without a row,
// such as 0x1000000, does not show in the text.
static const struct {
    uint32_t Bit;
    const char *Name;
} NtlmFlagNames[] = {
    {0x1, "Unicode"},
    {0x2, "OEM"},
    {0x4, "RequestTarget"},
    {0x8, "Unknown1"},
    {0x10, "Sign"},
    {0x20, "Seal"},
    {0x40, "DGRAM"},
    {0x80, "LM"},
    {0x100, "Netware"},
    {0x200, "NTLM"},
    {0x400, "Unknown2"},
    {0x800, "Anonymous"},
    {0x1000, "Domain"},
    {0x2000, "Workstation"},
    {0x4000, "Local"},
    {0x8000, "AlwaysSign"},
    {0x10000, "TargetTypeDomain"},
    {0x20000, "TargetTypeServer"},
    {0x40000, "TargetTypeShare"},
    {0x80000, "NTLM2Key"},
    {0x100000, "RIR"},
    {0x200000, "RAR"},
    {0x400000, "RNNSK"},
    {0x800000, "TargetInfo"},
    {0x2000000, "Version"},
    {0x20000000, "128"},
    {0x40000000, "KeyExchange"},
    {0x80000000u, "56"},
};

// Joins the names of the set bits with commas and answers 1 when the whole text fitted. For flags
// 0x3 the text is "Unicode, OEM".
int Ntlm_FormatFlags(uint32_t flags, char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    // Counts the length the full text would have, 7 + 2 + 3 = 12 for the flags 0x3, so comparing
    // it with the real length at the end reveals a cut.
    int32_t wanted = 0;
    for (const auto &row : NtlmFlagNames) {
        if (!(flags & row.Bit))
            continue;
        if (wanted > 0) {
            String_Append(out, ", ", size);
            wanted += 2;
        }
        String_Append(out, row.Name, size);
        wanted += String_Length(row.Name);
    }
    return String_Length(out) == wanted;
}

const char *Ntlm_GetMessageTypeName(uint32_t type) {
    switch (type) {
        case 1:
            return "Negotiate";
        case 2:
            return "Challenge";
        case 3:
            return "Authenticate";
        default:
            return "Unknown";
    }
}

// UTF-16LE bytes as UTF-8 text (an odd last byte is dropped).
static void Ntlm_Utf16ToText(const uint8_t *bytes, int32_t size, char *out, int32_t outSize) {
    // Room for the largest challenge plus the closing NUL; the sizes passed in were bounded when
    // the challenge was read. A size of 0 reads nothing, so a NULL source is fine then.
    char16_t units[NTLM_MAXCHALLENGE / 2 + 1];
    int32_t count = size / 2;
    for (int32_t i = 0; i < count; i++) units[i] = (char16_t)Ntlm_Get16(bytes + 2 * i);
    units[count] = 0;
    StringUtf16_ToUtf8N(out, outSize, units, count);
}

int Ntlm_PrintChallengeTo(NtlmChallenge *challenge, TracePrintFunction print, void *context) {
    CLASS_CHECK_POINTER(print);
    CLASS_CHECK(challenge, NTLM_CHALLENGE_MAGIC);
    NtlmChallenge *c = challenge;
    // Large enough for either name: a UTF-16 unit of two bytes becomes at most three bytes of
    // UTF-8, below the factor of two used here.
    char text[NTLM_MAXCHALLENGE * 2];
    print(context, "NTLM Message\n");
    print(context, "Protocol: %s\n", "NTLMSSP");
    print(context, "Type: %s (%d)\n", Ntlm_GetMessageTypeName(c->MessageType), c->MessageType);
    print(context, "Version: %d\n", c->Form);
    Ntlm_Utf16ToText(c->TargetName, c->TargetNameSize, text, sizeof(text));
    print(context, "Target Name: %d %d, [%s]\n", c->TargetNameLength, c->TargetNameOffset, text);
    Ntlm_FormatFlags(c->Flags, text, sizeof(text));
    print(context, "Flags: %s (0x%08x)\n", text, c->Flags);
    String_EncodeHex(c->ServerChallenge, 8, text, sizeof(text));
    print(context, "Challenge: %s\n", text);
    // The short header has no context or target info to show.
    if (c->Form == 1)
        return 1;
    if (c->Form == 3)
        print(context, "OS Version: %d.%d.%d\n", c->VersionMajor, c->VersionMinor, c->VersionBuild);
    String_EncodeHex(c->Context, 8, text, sizeof(text));
    print(context, "Context: %s\n", text);
    if (c->TargetInfo == NULL)
        return 1;
    print(context, "Target Info Block:\n");
    static const char *const labels[] = {"   Server name    : ", "   Domain name    : ",
                                         "   Full name      : ", "   DNS domain name: "};
    // Each item is a 2-byte type, a 2-byte length and its value. The loop condition guarantees the
    // four header bytes, and the test inside keeps the value within the block. An item of type 2
    // and length 8 at 0 has its value at 4 and is followed by the next item at 12.
    for (int32_t at = 0; at + 4 <= c->TargetInfoSize;) {
        uint32_t type = Ntlm_Get16(c->TargetInfo + at);
        int32_t length = (int32_t)Ntlm_Get16(c->TargetInfo + at + 2);
        const uint8_t *value = c->TargetInfo + at + 4;
        if (type == 0 || length > c->TargetInfoSize - at - 4)
            break;
        if (type >= 1 && type <= 4) {
            Ntlm_Utf16ToText(value, length, text, sizeof(text));
            print(context, "%s%s\n", labels[type - 1], text);
        } else if (type == 7 && length == 8) {
            int64_t stamp =
                (int64_t)((uint64_t)Ntlm_Get32(value) | (uint64_t)Ntlm_Get32(value + 4) << 32);
            print(context, "   Timestamp      : %lld\n", stamp);
        }
        // Items of other types are stepped over by their length. Every pass advances by at least
        // 4, so the walk ends even with empty values.
        at += 4 + length;
    }
    return 1;
}

int Ntlm_PrintChallenge(NtlmChallenge *challenge) {
    return Ntlm_PrintChallengeTo(challenge, Trace_DefaultPrint, NULL);
}

// ---------------------------------------------------------------------------
// Responses

void Ntlm_SpreadDesKey(const uint8_t in[7], uint8_t out[8]) {
    // Gathers the 56 key bits into one number, then deals them out seven to a byte from the top.
    // They take the upper seven bits of each byte, and the lowest, DES's parity bit, stays 0. An
    // input of FF followed by zeros gives FE 80 and then zeros.
    uint64_t bits = 0;
    for (int i = 0; i < 7; i++) bits = bits << 8 | in[i];
    for (int i = 0; i < 8; i++) out[i] = (uint8_t)(((bits >> (49 - 7 * i)) & 0x7F) << 1);
}

// Encrypts one 8-byte block under a 7-byte key. The outcome is kept in ok so that the cipher
// object is deleted and the spread key wiped on failure too.
static int Ntlm_DesEncrypt(const uint8_t key7[7], const uint8_t block[8], uint8_t out[8]) {
    uint8_t key[8];
    Ntlm_SpreadDesKey(key7, key);
    DES *des = NULL;
    DES_Create(&des);
    int ok = DES_SetKey(des, key, 8) && DES_Encrypt(des, block, out, 8);
    DES_Delete(&des);
    Ntlm_Wipe(key, sizeof(key));
    return ok;
}

// Uses the first 14 bytes of the password, ASCII letters upper-cased and the rest padded with
// zeros. Each 7-byte half is a DES key for one 8-byte piece of the hash: "abcdefghij" becomes
// "ABCDEFG" and "HIJ" with four zero bytes.
int Ntlm_ComputeLMHash(const char *password, uint8_t out[21]) {
    CLASS_CHECK_POINTER(password);
    uint8_t upper[14] = {0};
    for (int32_t i = 0; i < 14 && password[i] != 0; i++) {
        char c = password[i];
        upper[i] = (uint8_t)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    // The hash fills 16 of the 21 bytes. The five zeros behind it complete the third 7-byte key in
    // Ntlm_ComputeDesResponse.
    memset(out, 0, 21);
    int ok = Ntlm_DesEncrypt(upper, NtlmLMConstant, out) &&
             Ntlm_DesEncrypt(upper + 7, NtlmLMConstant, out + 8);
    Ntlm_Wipe(upper, sizeof(upper));
    return ok;
}

// MD4 over the password as UTF-16LE, its case kept, unlike the LM hash. The result has the same
// 21-byte layout with five trailing zeros.
int Ntlm_ComputeNTHash(const char *password, int32_t maxCharacters, uint8_t out[21]) {
    CLASS_CHECK_POINTER(password);
    uint8_t text[2 * NTLM_TEXTSIZE];
    int32_t length = Ntlm_ToUtf16(password, maxCharacters, 0, text);
    memset(out, 0, 21);
    int ok = Hash_ComputeBuffer(&MD4Interface, text, length, out, 16);
    Ntlm_Wipe(text, sizeof(text));
    return ok;
}

// Splits the padded hash into keys at 0, 7 and 14 and encrypts the same challenge under each. The
// third key holds the last two hash bytes and the five zeros.
int Ntlm_ComputeDesResponse(const uint8_t key[21], const uint8_t challenge[8], uint8_t out[24]) {
    return Ntlm_DesEncrypt(key, challenge, out) && Ntlm_DesEncrypt(key + 7, challenge, out + 8) &&
           Ntlm_DesEncrypt(key + 14, challenge, out + 16);
}

// The chain stops at the first failure, so lm and nt are complete only when the result is 1. One
// hash buffer serves both halves in turn.
int Ntlm_ComputeV1Responses(const char *password, const uint8_t challenge[8], uint8_t lm[24],
                            uint8_t nt[24]) {
    uint8_t hash[21];
    int ok = Ntlm_ComputeLMHash(password, hash) && Ntlm_ComputeDesResponse(hash, challenge, lm) &&
             Ntlm_ComputeNTHash(password, NTLM_MAXPASSWORDV1, hash) &&
             Ntlm_ComputeDesResponse(hash, challenge, nt);
    Ntlm_Wipe(hash, sizeof(hash));
    return ok;
}

// HMAC-MD5, keyed with the NT hash, over the upper-cased user name followed by the domain. The
// domain must already be UTF-16LE and is used as it comes, without upper-casing.
int Ntlm_ComputeV2Hash(const char *password, const char *user, const uint8_t *domain,
                       int32_t domainBytes, uint8_t out[16]) {
    CLASS_CHECK_POINTER(user);
    // This bound makes the text buffer below sufficient: it has room for the longest user name
    // plus NTLM_MAXCHALLENGE bytes.
    if (domainBytes < 0 || domainBytes > NTLM_MAXCHALLENGE)
        return 0;
    uint8_t ntHash[21];
    uint8_t text[2 * NTLM_TEXTSIZE + NTLM_MAXCHALLENGE];
    int32_t length = Ntlm_ToUtf16(user, NTLM_TEXTSIZE, 1, text);
    if (domainBytes > 0)
        memcpy(text + length, domain, (size_t)domainBytes);
    length += domainBytes;
    int ok = Ntlm_ComputeNTHash(password, NTLM_MAXPASSWORDV2, ntHash) &&
             HMAC_Compute(&MD5Interface, text, length, ntHash, 16, out, 16);
    Ntlm_Wipe(ntHash, sizeof(ntHash));
    return ok;
}

int Ntlm_ComputeLMv2Response(const uint8_t v2Hash[16], const uint8_t serverChallenge[8],
                             const uint8_t clientChallenge[8], uint8_t out[24]) {
    uint8_t both[16];
    // The digest covers the server's challenge first, then the client's. The client's also follows
    // the 16-byte digest in the output, since the server needs it to repeat the calculation.
    memcpy(both, serverChallenge, 8);
    memcpy(both + 8, clientChallenge, 8);
    memcpy(out + 16, clientChallenge, 8);
    return HMAC_Compute(&MD5Interface, both, 16, v2Hash, 16, out, 16);
}

int32_t Ntlm_BuildBlob(uint64_t timestamp, const uint8_t clientChallenge[8],
                       const uint8_t *targetInfo, int32_t infoLength, uint8_t *out, int32_t size) {
    if (infoLength < 0 || size < NTLM_BLOB_FIXEDSIZE + infoLength)
        return 0;
    // Clears the reserved bytes 2 to 7 and 24 to 27 and whatever the fixed size leaves after the
    // target info; the writes below do not touch them.
    memset(out, 0, NTLM_BLOB_FIXEDSIZE + (size_t)infoLength);
    out[0] = 1;
    out[1] = 1;
    Ntlm_Put32(out + 8, (uint32_t)timestamp);
    Ntlm_Put32(out + 12, (uint32_t)(timestamp >> 32));
    memcpy(out + 16, clientChallenge, 8);
    if (infoLength > 0)
        memcpy(out + 28, targetInfo, (size_t)infoLength);
    return NTLM_BLOB_FIXEDSIZE + infoLength;
}

int32_t Ntlm_ComputeNTLMv2Response(const uint8_t v2Hash[16], const uint8_t serverChallenge[8],
                                   const uint8_t *blob, int32_t blobLength, uint8_t *out,
                                   int32_t size) {
    if (blobLength < 0 || size < 16 + blobLength)
        return 0;
    uint8_t *text = (uint8_t *)MEMORY_ALLOC(8 + blobLength, MEMORY_HEAP);
    // The digest runs over the server challenge directly followed by the blob, so both are joined
    // in a temporary buffer.
    memcpy(text, serverChallenge, 8);
    memcpy(text + 8, blob, (size_t)blobLength);
    int ok = HMAC_Compute(&MD5Interface, text, 8 + blobLength, v2Hash, 16, out, 16);
    MEMORY_FREE(text, 8 + blobLength, MEMORY_HEAP);
    // The blob may already lie at out + 16, as it does when Ntlm_CreateAuthenticateEx calls, and
    // memcpy does not allow overlapping ranges.
    memmove(out + 16, blob, (size_t)blobLength);
    return ok ? 16 + blobLength : 0;
}

// Converts to 100-nanosecond steps since 1601. An input of 0 gives 116444736000000000, and each
// millisecond adds 10000.
uint64_t Ntlm_GetTimestamp(uint64_t millisecondsSince1970) {
    return (millisecondsSince1970 + NTLM_SECONDSTO1970 * 1000) * 10000;
}

// ---------------------------------------------------------------------------
// Authenticate

int Ntlm_CreateAuthenticateEx(NtlmChallenge *challenge, const char *user, const char *password,
                              const uint8_t clientChallenge[8], uint64_t timestamp,
                              NtlmAuthenticate **message) {
    CLASS_CHECK(challenge, NTLM_CHALLENGE_MAGIC);
    CLASS_CHECK_POINTER(user);
    CLASS_CHECK_POINTER(password);
    CLASS_CHECK_OUT(message);
    *message = NULL;
    NtlmChallenge *c = challenge;
    uint8_t v2Hash[16];
    // Masking the lowest bit leaves whole UTF-16 units: a name of 9 bytes enters the hash as 8.
    if (!Ntlm_ComputeV2Hash(password, user, c->TargetName, c->TargetNameSize & ~1, v2Hash))
        return 0;
    uint8_t lm[24];
    Ntlm_ComputeLMv2Response(v2Hash, c->ServerChallenge, clientChallenge, lm);
    int32_t ntSize = 16 + NTLM_BLOB_FIXEDSIZE + c->TargetInfoSize;
    uint8_t *nt = (uint8_t *)MEMORY_ALLOC(ntSize, MEMORY_HEAP);
    // The blob is built 16 bytes into nt, its final place, and the digest then goes in front of
    // it.
    int32_t blobLength = Ntlm_BuildBlob(timestamp, clientChallenge, c->TargetInfo,
                                        c->TargetInfoSize, nt + 16, ntSize - 16);
    int32_t ntLength =
        Ntlm_ComputeNTLMv2Response(v2Hash, c->ServerChallenge, nt + 16, blobLength, nt, ntSize);
    uint8_t userText[2 * NTLM_TEXTSIZE];
    int32_t userLength = Ntlm_ToUtf16(user, NTLM_TEXTSIZE, 0, userText);

    NtlmMessage *m = NULL;
    // The sum must equal what the Ntlm_PutBuffer calls append: target name, user, the 24-byte LM
    // response and the NT response. The two empty buffers add nothing.
    Ntlm_CreateMessage(
        NTLM_AUTHENTICATE_HEADERSIZE + c->TargetNameSize + userLength + 24 + ntLength, &m);
    uint8_t *b = m->Bytes;
    memcpy(b, NtlmSignature, 8);
    Ntlm_Put32(b + 8, 3);
    int32_t payload = NTLM_AUTHENTICATE_HEADERSIZE;
    // The domain goes back exactly as the server named it.
    Ntlm_PutBuffer(b, 28, &payload, c->TargetName, c->TargetNameSize);
    // The order of the calls sets the order of the payload, while the second argument picks the
    // header field. The two orders differ, so the LM response sits behind the names although its
    // field at 12 comes first.
    Ntlm_PutBuffer(b, 36, &payload, userText, userLength);
    Ntlm_PutBuffer(b, 44, &payload, NULL, 0);
    Ntlm_PutBuffer(b, 12, &payload, lm, 24);
    Ntlm_PutBuffer(b, 20, &payload, nt, ntLength);
    Ntlm_PutBuffer(b, 52, &payload, NULL, 0);
    // The server's flags are returned as received, apart from the local bit, which is cleared.
    Ntlm_Put32(b + 60, c->Flags & ~NTLM_FLAG_LOCAL);
    memcpy(b + 64, NtlmVersion, 8);
    MEMORY_FREE(nt, ntSize, MEMORY_HEAP);
    Ntlm_Wipe(v2Hash, sizeof(v2Hash));
    *message = m;
    // The message is handed out even when the result is 0, so the caller has to free it in both
    // cases.
    return ntLength > 0;
}

// Supplies the two inputs that change from login to login, random bytes and the current time.
// Ntlm_CreateAuthenticateEx takes them as arguments, so fixed values there give a repeatable
// message.
int Ntlm_CreateAuthenticate(NtlmChallenge *challenge, const char *user, const char *password,
                            NtlmAuthenticate **message) {
    uint8_t clientChallenge[8];
    // Without random bytes no message is built, because the client challenge must not be
    // predictable.
    if (!Platform_GetRandomBytes(clientChallenge, 8)) {
        Debug_Printf("NTLM: no random bytes for the client challenge\n");
        return 0;
    }
    uint64_t milliseconds = (uint64_t)(Time_GetCurrent() * 1000.0);
    return Ntlm_CreateAuthenticateEx(challenge, user, password, clientChallenge,
                                     Ntlm_GetTimestamp(milliseconds), message);
}

int32_t Ntlm_WriteAuthenticate(NtlmAuthenticate *message, uint8_t *out, int32_t size) {
    return Ntlm_WriteMessage(message, out, size);
}

int Ntlm_FreeAuthenticate(NtlmAuthenticate **message) {
    return Ntlm_FreeMessage(message);
}
