// NTLM messages: the published protocol test vectors (user "User", domain
// "Domain", password "Password"), message layouts, challenge reading with
// hostile offsets, and NTLMv2 responses against python3-ntlm-auth.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <time.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "net/ntlm.h"
#include "support/core_fixture.h"

namespace {

// Checks NTLM authentication at two levels: single hash and response functions against known
// values, and whole messages taken apart again byte by byte. MakeChallenge builds a server's
// challenge in memory, Authenticate reads it, creates the answer, writes it out and frees both
// objects, and Field cuts a part out of the result by its security buffer. Fixed client challenges
// and time stamps make the answers repeatable, while one test leaves them out to check for fresh
// ones. The last test compares random cases with a Python peer.
typedef std::vector<uint8_t> Bytes;

std::string Hex(const uint8_t *data, size_t length) {
    return CoreTest_Hex(data, length);
}
std::string Hex(const Bytes &b) {
    return Hex(b.data(), b.size());
}

// Little-endian UTF-16 by adding a zero high byte, which is right for ASCII input and for nothing
// beyond it.
Bytes Utf16(const std::string &ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back((uint8_t)c);
        out.push_back(0);
    }
    return out;
}

void Put16(Bytes &b, size_t at, uint32_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
// Writes the low half first, so 0x00808205 becomes 05 82 80 00. Put16 drops the bits above 16, and
// the four bytes must already exist in the vector.
void Put32(Bytes &b, size_t at, uint32_t v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}
uint32_t Get16(const uint8_t *p) {
    return p[0] | (uint32_t)p[1] << 8;
}
// Assembled from single bytes, so a field may lie at any offset and the host's byte order does not
// matter.
uint32_t Get32(const uint8_t *p) {
    return Get16(p) | Get16(p + 2) << 16;
}

// A security buffer's bytes of a written message (checked to lie inside).
Bytes Field(const Bytes &message, size_t field) {
    // A security buffer is a 16-bit length, the same length again as the allocated size, and a
    // 32-bit offset from the start of the message.
    uint32_t length = Get16(&message[field]);
    uint32_t offset = Get32(&message[field + 4]);
    EXPECT_EQ(length, Get16(&message[field + 2]));
    EXPECT_LE((size_t)offset + length, message.size());
    // EXPECT_LE records a failure but goes on, so the range is tested again before the iterators
    // are formed.
    if ((size_t)offset + length > message.size())
        return Bytes();
    return Bytes(message.begin() + offset, message.begin() + offset + length);
}

// Both challenges belong to the published example. The expected hex strings in PublishedVectors
// and AuthenticateMessageCarriesV2Responses hold for these values alone.
const uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kClientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// The target information of the published NTLMv2 example: domain "Domain",
// server "Server".
Bytes VectorTargetInfo() {
    // A list of entries, each a 16-bit id, a 16-bit byte length and UTF-16 text: id 2 is the
    // domain, id 1 the server, and four zero bytes end the list. Six characters make 12 bytes
    // (0x0c), and the whole list is 4 + 12 + 4 + 12 + 4 = 36 bytes. The order matters, as the
    // expected response is computed over these bytes.
    Bytes info = {0x02, 0x00, 0x0c, 0x00};
    Bytes domain = Utf16("Domain"), server = Utf16("Server");
    info.insert(info.end(), domain.begin(), domain.end());
    info.insert(info.end(), {0x01, 0x00, 0x0c, 0x00});
    info.insert(info.end(), server.begin(), server.end());
    info.insert(info.end(), {0, 0, 0, 0});
    return info;
}

// A challenge message: header of 32, 48 or 56 bytes, then the target name
// and the target information.
Bytes MakeChallenge(int headerSize, uint32_t flags, const Bytes &name, const Bytes &info) {
    Bytes b((size_t)headerSize, 0);
    // Eight bytes, because the NUL after the seven letters is part of the signature.
    memcpy(b.data(), "NTLMSSP", 8);
    Put32(b, 8, 2);
    Put32(b, 20, flags);
    memcpy(&b[24], kServerChallenge, 8);
    Put16(b, 12, (uint32_t)name.size());
    Put16(b, 14, (uint32_t)name.size());
    // The name follows the header directly, so its offset equals the header size.
    Put32(b, 16, (uint32_t)headerSize);
    b.insert(b.end(), name.begin(), name.end());
    if (headerSize >= 48) {
        memcpy(&b[32], "CONTEXT!", 8);
        Put16(b, 40, (uint32_t)info.size());
        Put16(b, 42, (uint32_t)info.size());
        // The size is taken before the information is appended and is therefore its offset: 56 +
        // 12 = 68 for the long header and the name "Domain". A 32-byte header has no such field,
        // and info is then ignored.
        Put32(b, 44, (uint32_t)b.size());
        b.insert(b.end(), info.begin(), info.end());
    }
    // The version block exists in the 56-byte form alone; PrintsChallenge expects it back as
    // 10.0.17763.
    if (headerSize >= 56) {
        b[48] = 10;
        b[49] = 0;
        Put16(b, 50, 17763);
        b[55] = 15;
    }
    return b;
}

class NtlmTest : public CoreTest {
   protected:
    NtlmTest() : CoreTest(DEBUG_CONSOLE) {}

    Bytes Authenticate(const Bytes &challengeBytes, const char *user, const char *password,
                       uint64_t timestamp = 0) {
        NtlmChallenge *challenge = NULL;
        // ASSERT macros return without a value and cannot be used in a function that returns
        // Bytes, so failures are recorded with EXPECT and the pointers are tested by hand.
        EXPECT_EQ(1, Ntlm_ReadChallenge(challengeBytes.data(), (int32_t)challengeBytes.size(),
                                        &challenge));
        if (challenge == NULL)
            return Bytes();
        NtlmAuthenticate *message = NULL;
        EXPECT_EQ(1, Ntlm_CreateAuthenticateEx(challenge, user, password, kClientChallenge,
                                               timestamp, &message));
        Bytes out(message != NULL ? (size_t)message->Length : 0);
        if (message != NULL) {
            EXPECT_EQ(message->Length,
                      Ntlm_WriteAuthenticate(message, out.data(), (int32_t)out.size()));
            // One byte less than the message needs must be refused with 0.
            EXPECT_EQ(0, Ntlm_WriteAuthenticate(message, out.data(), (int32_t)out.size() - 1));
            Ntlm_FreeAuthenticate(&message);
        }
        Ntlm_FreeChallenge(&challenge);
        return out;
    }
};

TEST_F(NtlmTest, PublishedVectors) {
    // The hashes are 16 bytes followed by five zero bytes. The 21 bytes split into three DES keys
    // of seven bytes, which produce the three 8-byte blocks of a 24-byte version 1 response.
    uint8_t hash[21], lm[24], nt[24];
    ASSERT_EQ(1, Ntlm_ComputeLMHash("Password", hash));
    EXPECT_EQ("e52cac67419a9a224a3b108f3fa6cb6d0000000000", Hex(hash, 21));
    ASSERT_EQ(1, Ntlm_ComputeNTHash("Password", 120, hash));
    EXPECT_EQ("a4f49c406510bdcab6824ee7c30fd8520000000000", Hex(hash, 21));
    ASSERT_EQ(1, Ntlm_ComputeV1Responses("Password", kServerChallenge, lm, nt));
    EXPECT_EQ("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13", Hex(lm, 24));
    EXPECT_EQ("67c43011f30298a2ad35ece64f16331c44bdbed927841f94", Hex(nt, 24));

    Bytes domain = Utf16("Domain");
    uint8_t v2[16];
    // This hash is the key for both version 2 responses below, so an error here would make them
    // fail too. The domain is passed as UTF-16 bytes with its size, the user and password as plain
    // text.
    ASSERT_EQ(1, Ntlm_ComputeV2Hash("Password", "User", domain.data(), (int32_t)domain.size(), v2));
    EXPECT_EQ("0c868a403bfd7a93a3001ef22ef02e3f", Hex(v2, 16));
    // The response is a 16-byte proof followed by the client challenge as sent, which is why the
    // expected value ends in eight times aa.
    ASSERT_EQ(1, Ntlm_ComputeLMv2Response(v2, kServerChallenge, kClientChallenge, lm));
    EXPECT_EQ("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa", Hex(lm, 24));

    Bytes info = VectorTargetInfo();
    uint8_t blob[128], response[160];
    int32_t blobLength =
        Ntlm_BuildBlob(0, kClientChallenge, info.data(), (int32_t)info.size(), blob, sizeof(blob));
    // The fixed part is 32 bytes: 28 before the target information (with the time stamp at 8 and
    // the client challenge at 16) and four zero bytes after it. With 36 bytes of information the
    // blob has 68.
    ASSERT_EQ(NTLM_BLOB_FIXEDSIZE + (int32_t)info.size(), blobLength);
    const std::string blobHex =
        "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000"
        "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000";
    EXPECT_EQ(blobHex, Hex(blob, (size_t)blobLength));
    int32_t length = Ntlm_ComputeNTLMv2Response(v2, kServerChallenge, blob, blobLength, response,
                                                sizeof(response));
    ASSERT_EQ(16 + blobLength, length);
    // The 16-byte proof stands in front of an unchanged copy of the blob, so the response is 16 +
    // 68 = 84 bytes.
    EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c" + blobHex, Hex(response, (size_t)length));
    EXPECT_EQ(0, Ntlm_BuildBlob(0, kClientChallenge, info.data(), (int32_t)info.size(), blob,
                                blobLength - 1));
}

// The whole authenticate message for the published example.
TEST_F(NtlmTest, AuthenticateMessageCarriesV2Responses) {
    const uint32_t flags = 0xe28a8235u;  // with Local (0x4000) and NTLM2Key
    Bytes message = Authenticate(
        MakeChallenge(56, flags | 0x4000, Utf16("Domain"), VectorTargetInfo()), "User", "Password");
    ASSERT_GE(message.size(), (size_t)NTLM_AUTHENTICATE_HEADERSIZE);
    EXPECT_EQ(0, memcmp(message.data(), "NTLMSSP", 8));
    EXPECT_EQ(3u, Get32(&message[8]));
    // The security buffers follow each other every eight bytes from offset 12: LM response, NT
    // response, domain, user, workstation and session key.
    EXPECT_EQ("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa", Hex(Field(message, 12)));
    // A position of 0 means that the response begins with this proof, followed by the first two
    // bytes of the blob.
    EXPECT_EQ(0u, Hex(Field(message, 20)).find("68cd0ab851e51c96aabc927bebef6a1c0101"));
    EXPECT_EQ(Utf16("Domain"), Field(message, 28));
    EXPECT_EQ(Utf16("User"), Field(message, 36));
    EXPECT_TRUE(Field(message, 44).empty());
    EXPECT_EQ(0u, Get16(&message[52]));
    EXPECT_EQ(message.size(), Get32(&message[56]));  // key exchange: the payload's end
    // The answer repeats the challenge's flags without Local, which was added to the challenge to
    // see that it is dropped.
    EXPECT_EQ(flags & ~0x4000u, Get32(&message[60]));
    EXPECT_EQ(
        "05009308000000"
        "0f",
        Hex(&message[64], 8));
}

// The LM and NTLMv1 responses crack to the password; a challenge without
// NTLM2Key still gets LMv2 and NTLMv2, and long target information is
// copied whole.
TEST_F(NtlmTest, NeverSendsV1Responses) {
    struct Case {
        uint32_t Flags;
        size_t InfoSize;
    };
    // The first two rows lack both NTLM2Key and TargetInfo (0x00800000). Even so, the second row's
    // 100 bytes of information have to appear in the response.
    const Case cases[] = {
        {0x00008201u, 0}, {0x00008201u, 100}, {0x00888205u, 1500}, {0x00888205u, 3900}};
    for (const Case &c : cases) {
        Bytes info(c.InfoSize, 0x5a);
        Bytes message = Authenticate(MakeChallenge(48, c.Flags, Utf16("CORP"), info), "alice",
                                     "secret", 0x01d0000000000000ull);
        Bytes lm = Field(message, 12), nt = Field(message, 20);
        ASSERT_EQ(24u, lm.size()) << c.InfoSize;
        EXPECT_EQ(Hex(kClientChallenge, 8), Hex(&lm[16], 8));  // LMv2 ends with it
        // A version 1 response would be 24 bytes; this one is 16 + 32 plus the information, so
        // 1548 bytes for 1500.
        ASSERT_EQ(16 + NTLM_BLOB_FIXEDSIZE + c.InfoSize, nt.size()) << c.InfoSize;
        EXPECT_EQ(0x01, nt[16]);
        EXPECT_EQ(info, Bytes(nt.begin() + 16 + 28, nt.begin() + 16 + 28 + (long)c.InfoSize));
        // Sized to its content: nothing cut, nothing left over.
        EXPECT_EQ(NTLM_AUTHENTICATE_HEADERSIZE + 8 + 10 + 24 + nt.size(), message.size());
    }
}

// Without injected values every message has its own client challenge and
// a time stamp of now.
TEST_F(NtlmTest, FreshClientChallengeAndTime) {
    Bytes bytes = MakeChallenge(48, 0x00888205u, Utf16("CORP"), Bytes());
    NtlmChallenge *challenge = NULL;
    ASSERT_EQ(1, Ntlm_ReadChallenge(bytes.data(), (int32_t)bytes.size(), &challenge));
    std::set<std::string> clients;
    for (int i = 0; i < 20; i++) {
        NtlmAuthenticate *message = NULL;
        ASSERT_EQ(1, Ntlm_CreateAuthenticate(challenge, "u", "p", &message));
        // The bytes are copied before the message that owns them is freed.
        Bytes m(message->Bytes, message->Bytes + message->Length);
        Ntlm_FreeAuthenticate(&message);
        Bytes nt = Field(m, 20);
        ASSERT_EQ(16u + NTLM_BLOB_FIXEDSIZE, nt.size());
        // In the response the blob starts at 16, so the client challenge is at 16 + 16 and the
        // time stamp at 16 + 8, stored as two halves with the low one first.
        clients.insert(Hex(&nt[16 + 16], 8));
        uint64_t stamp = Get32(&nt[16 + 8]) | (uint64_t)Get32(&nt[16 + 12]) << 32;
        uint64_t now = Ntlm_GetTimestamp((uint64_t)time(NULL) * 1000);
        EXPECT_LE(stamp, now);
        // Time stamps count units of 100 nanoseconds, so a minute is 600000000 of them.
        EXPECT_GT(stamp + 600000000ull, now);  // within a minute
    }
    Ntlm_FreeChallenge(&challenge);
    EXPECT_EQ(20u, clients.size());
    // The input is in milliseconds since 1970 while the result counts from 1601; zero therefore
    // gives the distance between the two.
    EXPECT_EQ(116444736000000000ull, Ntlm_GetTimestamp(0));
}

TEST_F(NtlmTest, DesKeySpreadingAndLMHashOfLongPassword) {
    // Seven bytes are split into eight groups of seven bits, and each group fills the upper bits
    // of a key byte, with the lowest bit left 0. The low bit of a first byte 0x01 thus moves to
    // the top of the second key byte and gives 00 80, and a last byte of 0x7f becomes fe.
    const struct {
        uint8_t In[7];
        const char *Key;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, "0000000000000000"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "fefefefefefefefe"},
        {{0x80, 0, 0, 0, 0, 0, 0}, "8000000000000000"},
        {{0, 0, 0, 0, 0, 0, 0x7f}, "00000000000000fe"},
        {{0x01, 0, 0, 0, 0, 0, 0}, "0080000000000000"},
        {{0x4b, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24}, "4aa2d46414008c48"},
    };
    for (const auto &c : cases) {
        uint8_t key[8];
        Ntlm_SpreadDesKey(c.In, key);
        EXPECT_EQ(c.Key, Hex(key, 8));
    }
    uint8_t a[21], b[21];
    // The LM hash upper-cases the password and uses its first 14 characters, so the trailing XYZ
    // must make no difference.
    Ntlm_ComputeLMHash("abcdefghijklmnXYZ", a);
    Ntlm_ComputeLMHash("ABCDEFGHIJKLMN", b);
    EXPECT_EQ(Hex(b, 21), Hex(a, 21));
}

TEST_F(NtlmTest, NegotiateMessages) {
    // A domain adds flag 0x1000 and a workstation 0x2000 to the basic 0x02000205. NULL and an
    // empty string must give the same message.
    const struct {
        const char *Domain;
        const char *Workstation;
        uint32_t Flags;
        const char *Payload;
    } cases[] = {
        {NULL, NULL, 0x02000205u, ""},           {"", "", 0x02000205u, ""},
        {"CORP", NULL, 0x02001205u, "CORP"},     {NULL, "WS1", 0x02002205u, "WS1"},
        {"CORP", "WS1", 0x02003205u, "CORPWS1"},
    };
    for (const auto &c : cases) {
        NtlmNegotiate *negotiate = NULL;
        ASSERT_EQ(1, Ntlm_CreateNegotiate(c.Domain, c.Workstation, &negotiate));
        Bytes m(128);
        m.resize((size_t)Ntlm_WriteNegotiate(negotiate, m.data(), (int32_t)m.size()));
        Ntlm_FreeNegotiate(&negotiate);
        ASSERT_EQ(40 + strlen(c.Payload), m.size());
        EXPECT_EQ(1u, Get32(&m[8]));
        EXPECT_EQ(c.Flags, Get32(&m[12]));
        size_t domainLength = c.Domain != NULL ? strlen(c.Domain) : 0;
        EXPECT_EQ(domainLength, Get16(&m[16]));
        EXPECT_EQ(40u, Get32(&m[20]));  // an empty buffer too points at the payload
        // The workstation's text follows the domain's, so with "CORP" its offset is 44.
        EXPECT_EQ(40u + domainLength, Get32(&m[28]));
        EXPECT_EQ(
            "05009308000000"
            "0f",
            Hex(&m[32], 8));
        // These names are sent with one byte per character, unlike the UTF-16 text of the
        // authenticate message.
        EXPECT_EQ(c.Payload, std::string(m.begin() + 40, m.end()));
    }
    NtlmNegotiate *negotiate = NULL;
    EXPECT_EQ(0, Ntlm_CreateNegotiate(std::string(512, 'd').c_str(), NULL, &negotiate));
}

TEST_F(NtlmTest, ReadsChallengeForms) {
    Bytes name = Utf16("Domain"), info = VectorTargetInfo();
    const struct {
        int Header;
        int Form;
        size_t InfoSize;
    } cases[] = {{32, 1, 0}, {48, 2, info.size()}, {56, 3, info.size()}};
    // The header size decides what can be read: the short form has no target information, so its
    // size must be 0 even though info is passed to MakeChallenge.
    for (const auto &c : cases) {
        Bytes bytes = MakeChallenge(c.Header, 0x00808205u, name, info);
        NtlmChallenge *challenge = NULL;
        ASSERT_EQ(1, Ntlm_ReadChallenge(bytes.data(), (int32_t)bytes.size(), &challenge));
        EXPECT_EQ(c.Form, challenge->Form);
        EXPECT_EQ(0x00808205u, challenge->Flags);
        EXPECT_EQ(Hex(kServerChallenge, 8), Hex(challenge->ServerChallenge, 8));
        ASSERT_EQ((int32_t)name.size(), challenge->TargetNameSize);
        EXPECT_EQ(0, memcmp(challenge->TargetName, name.data(), name.size()));
        EXPECT_EQ((int32_t)c.InfoSize, challenge->TargetInfoSize);
        if (c.Form == 3) {
            EXPECT_EQ(17763, challenge->VersionBuild);
        }
        Ntlm_FreeChallenge(&challenge);
    }
}

// Buffers pointing outside the received bytes read as empty; messages that
// are not challenges are refused.
TEST_F(NtlmTest, HostileChallenges) {
    Bytes good = MakeChallenge(56, 0x00808205u, Utf16("Domain"), VectorTargetInfo());
    // Writing 0xffff at 12 also clears the allocated size behind the length. In the row that
    // wraps, 0xffffffff plus the 36 bytes of information would be 35 in 32-bit arithmetic and seem
    // to lie inside the message.
    const struct {
        const char *What;
        size_t At;  // a 32-bit field to overwrite, or 0
        uint32_t Value;
        int Readable;
        bool NameEmpty, InfoEmpty;
    } cases[] = {
        {"name offset past the end", 16, 0xfffffff0u, 1, true, false},
        {"name length past the end", 12, 0x0000ffffu, 1, true, false},
        {"info offset past the end", 44, 5000, 1, false, true},
        {"info offset wraps", 44, 0xffffffffu, 1, false, true},
        {"wrong signature", 4, 0x5858u, 0, false, false},
        {"wrong type", 8, 3, 0, false, false},
    };
    for (const auto &c : cases) {
        Bytes bytes = good;
        Put32(bytes, c.At, c.Value);
        NtlmChallenge *challenge = NULL;
        ASSERT_EQ(c.Readable, Ntlm_ReadChallenge(bytes.data(), (int32_t)bytes.size(), &challenge))
            << c.What;
        if (challenge == NULL)
            continue;
        EXPECT_EQ(c.NameEmpty, challenge->TargetNameSize == 0) << c.What;
        EXPECT_EQ(c.InfoEmpty, challenge->TargetInfoSize == 0) << c.What;
        NtlmAuthenticate *message = NULL;
        // An answer must still be possible when one of the challenge's buffers was read as empty.
        EXPECT_EQ(1, Ntlm_CreateAuthenticate(challenge, "u", "p", &message)) << c.What;
        Ntlm_FreeAuthenticate(&message);
        Ntlm_FreeChallenge(&challenge);
    }
    NtlmChallenge *challenge = NULL;
    // One byte less than the smallest header of 32.
    EXPECT_EQ(0, Ntlm_ReadChallenge(good.data(), 31, &challenge));
    // Exactly the largest accepted size, header included; the byte added below takes it over the
    // limit.
    Bytes big = MakeChallenge(48, 0x00808205u, Bytes(), Bytes(NTLM_MAXCHALLENGE - 48, 1));
    EXPECT_EQ(1, Ntlm_ReadChallenge(big.data(), (int32_t)big.size(), &challenge));
    Ntlm_FreeChallenge(&challenge);
    big.push_back(0);
    EXPECT_EQ(0, Ntlm_ReadChallenge(big.data(), (int32_t)big.size(), &challenge));
    EXPECT_EQ(NULL, challenge);
}

// Stands in for a trace's print function: it formats one call's text and appends it to the
// std::string that context must point to.
void AppendPrinted(void *context, const char *format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(line, sizeof(line), format, arguments);
    va_end(arguments);
    *(std::string *)context += line;
}

TEST_F(NtlmTest, PrintsChallenge) {
    Bytes bytes = MakeChallenge(56, 0x00888205u, Utf16("Domain"), VectorTargetInfo());
    NtlmChallenge *challenge = NULL;
    ASSERT_EQ(1, Ntlm_ReadChallenge(bytes.data(), (int32_t)bytes.size(), &challenge));
    testing::internal::CaptureStderr();
    Ntlm_PrintChallenge(challenge);
    std::string log = testing::internal::GetCapturedStderr();
    // Through a trace's print function: the same lines, byte for byte.
    std::string printed;
    Ntlm_PrintChallengeTo(challenge, AppendPrinted, &printed);
    EXPECT_EQ(log, printed);
    Ntlm_FreeChallenge(&challenge);
    // The lines are searched for one by one, so their order is not checked here. In "12 56" the
    // first number is the name's length in bytes and the second its offset.
    for (const char *line :
         {"Type: Challenge (2)", "Version: 3", "Target Name: 12 56, [Domain]",
          "Flags: Unicode, RequestTarget, NTLM, AlwaysSign, NTLM2Key, TargetInfo (0x00888205)",
          "Challenge: 0123456789ABCDEF", "Context: 434F4E5445585421", "OS Version: 10.0.17763",
          "   Domain name    : Domain", "   Server name    : Server"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    char text[16];
    EXPECT_EQ(1, Ntlm_FormatFlags(0x80000001u, text, 12));  // "Unicode, 56" and its NUL
    EXPECT_STREQ("Unicode, 56", text);
    EXPECT_EQ(0, Ntlm_FormatFlags(0x80000001u, text, 11));
}

// Random challenges, users and passwords against python3-ntlm-auth.
TEST_F(NtlmTest, MatchesPythonPeer) {
    // A fixed seed gives the same inputs in each run, so a failing index can be reproduced.
    std::mt19937 rng(24);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t &x : b) x = (uint8_t)rng();
        return b;
    };
    auto randomText = [&](size_t min, size_t max) {
        // The characters include no space, because spaces separate the fields of the peer's input;
        // sizeof minus one leaves out the closing NUL.
        static const char letters[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-!#";
        std::string s(min + rng() % (max - min + 1), 'x');
        for (char &c : s) c = letters[rng() % (sizeof(letters) - 1)];
        return s;
    };
    std::string input;
    std::vector<Bytes> messages;
    for (int i = 0; i < 1000; i++) {
        std::string user = randomText(1, 20), password = randomText(1, 30);
        std::string domain = randomText(1, 15);
        Bytes info = randomBytes(rng() % 300);
        // The flags are random and are not passed to the peer, so the responses must come out the
        // same whatever flags a server sends.
        Bytes challenge = MakeChallenge(56, (uint32_t)rng(), Utf16(domain), info);
        memcpy(&challenge[24], randomBytes(8).data(), 8);
        Bytes client = randomBytes(8);
        uint64_t stamp = ((uint64_t)rng() << 32) | rng();
        NtlmChallenge *c = NULL;
        ASSERT_EQ(1, Ntlm_ReadChallenge(challenge.data(), (int32_t)challenge.size(), &c));
        NtlmAuthenticate *m = NULL;
        ASSERT_EQ(1, Ntlm_CreateAuthenticateEx(c, user.c_str(), password.c_str(), client.data(),
                                               stamp, &m));
        messages.push_back(Bytes(m->Bytes, m->Bytes + m->Length));
        Ntlm_FreeAuthenticate(&m);
        Ntlm_FreeChallenge(&c);
        Bytes stampBytes(8);
        // Low byte first, the order in which the blob stores the time stamp.
        for (int k = 0; k < 8; k++) stampBytes[(size_t)k] = (uint8_t)(stamp >> (8 * k));
        // One line for each case. Empty information is written as "-", so that the line keeps its
        // seven fields.
        input += user + " " + password + " " + domain + " " + Hex(&challenge[24], 8) + " " +
                 Hex(client) + " " + Hex(stampBytes) + " " + (info.empty() ? "-" : Hex(info)) +
                 "\n";
    }
    int status = -1;
    std::istringstream out(CoreTest_RunPeer("ntlm_peer.py", "", input, &status));
    ASSERT_EQ(0, status);
    std::string lm, nt;
    for (size_t i = 0; i < messages.size(); i++) {
        ASSERT_TRUE(out >> lm >> nt) << i;
        EXPECT_EQ(lm, Hex(Field(messages[i], 12))) << i;
        EXPECT_EQ(nt, Hex(Field(messages[i], 20))) << i;
    }
}

}  // namespace
