// tls1.cpp - the TLS client's settings, object and record layer: framing,
// MAC-then-encrypt protection, alerts and the first error kept.
#include "security/tls1.h"

#include "core/text.h"
#include "platform/platform.h"
#include "runtime/config.h"
#include "security/aes.h"
#include "security/rc4.h"
#include "security/tls1-private.h"

// Offered in this order; RC4 only when named by the settings.
static TLS1CipherInfo TLS1_Ciphers[] = {
    {"aes256-sha256", 0x3D, 32, 16, 16, &AESInterface, &SHA256Interface, 0},
    {"aes256-sha", 0x35, 32, 16, 16, &AESInterface, &SHA1Interface, 0},
    {"aes128-sha256", 0x3C, 16, 16, 16, &AESInterface, &SHA256Interface, 0},
    {"aes128-sha", 0x2F, 16, 16, 16, &AESInterface, &SHA1Interface, 0},
    {"rc4-sha", 0x05, 16, 0, 0, &RC4Interface, &SHA1Interface, 0},
    {"rc4-md5", 0x04, 16, 0, 0, &RC4Interface, &MD5Interface, 0},
};
#define TLS1_CIPHERCOUNT ((int32_t)(sizeof(TLS1_Ciphers) / sizeof(TLS1_Ciphers[0])))

static uint8_t TLS1_VersionMin = TLS1_VERSION12;
static uint8_t TLS1_VersionMax = TLS1_VERSION12;

static const char *const TLS1_DefaultCiphers = "aes256-sha256,aes256-sha,aes128-sha256,aes128-sha";

// ---- Settings

uint8_t TLS1_ParseVersion(const char *text) {
    if (text == NULL)
        return 0;
    if (strcmp(text, "1.0") == 0)
        return TLS1_VERSION10;
    if (strcmp(text, "1.1") == 0)
        return TLS1_VERSION11;
    if (strcmp(text, "1.2") == 0)
        return TLS1_VERSION12;
    return 0;
}

const char *TLS1_GetVersionString(uint32_t version) {
    switch (version) {
        case TLS1_VERSION10:
            return "1.0";
        case TLS1_VERSION11:
            return "1.1";
        case TLS1_VERSION12:
            return "1.2";
        default:
            return "Unknown";
    }
}

int TLS1_SetVersionMin(uint8_t version) {
    if (version < TLS1_VERSION10 || version > TLS1_VERSION12)
        return 0;
    TLS1_VersionMin = version;
    return 1;
}

int TLS1_SetVersionMax(uint8_t version) {
    if (version < TLS1_VERSION10 || version > TLS1_VERSION12)
        return 0;
    TLS1_VersionMax = version;
    return 1;
}

uint8_t TLS1_GetVersionMin(void) {
    return TLS1_VersionMin;
}

uint8_t TLS1_GetVersionMax(void) {
    return TLS1_VersionMax;
}

uint8_t TLS1_GetCipherId(const char *name) {
    for (int32_t i = 0; name != NULL && i < TLS1_CIPHERCOUNT; i++)
        if (String_EqualsNoCase(TLS1_Ciphers[i].Name, name))
            return TLS1_Ciphers[i].Suite;
    return 0;
}

int TLS1_EnableCipher(uint8_t suite) {
    for (int32_t i = 0; i < TLS1_CIPHERCOUNT; i++)
        if (suite != 0 && TLS1_Ciphers[i].Suite == suite) {
            TLS1_Ciphers[i].Enabled = 1;
            return 1;
        }
    return 0;
}

const TLS1CipherInfo *TLS1_GetCipherTable(int32_t *count) {
    SECURITY_CHECK_POINTER(count);
    *count = TLS1_CIPHERCOUNT;
    return TLS1_Ciphers;
}

int TLS1_ResetSettings(void) {
    TLS1_VersionMin = TLS1_VERSION12;
    TLS1_VersionMax = TLS1_VERSION12;
    for (int32_t i = 0; i < TLS1_CIPHERCOUNT; i++) TLS1_Ciphers[i].Enabled = 0;
    return 1;
}

int TLS1_ApplyOptions(Config *config) {
    char text[512] = "";
    if (config == NULL || !Config_GetString(config, "TLS1.VersionMin", text, sizeof(text)))
        String_Copy(text, "1.2", sizeof(text));
    TLS1_SetVersionMin(TLS1_ParseVersion(text));
    if (config == NULL || !Config_GetString(config, "TLS1.VersionMax", text, sizeof(text)))
        String_Copy(text, "1.2", sizeof(text));
    TLS1_SetVersionMax(TLS1_ParseVersion(text));
    if (config == NULL || !Config_GetString(config, "TLS1.Cipher", text, sizeof(text)))
        String_Copy(text, TLS1_DefaultCiphers, sizeof(text));
    // Unknown names are skipped.
    for (char *name = text; *name != 0;) {
        char *end = strchr(name, ',');
        if (end != NULL)
            *end = 0;
        while (*name == ' ') name++;
        for (char *tail = name + strlen(name); tail > name && tail[-1] == ' ';) *--tail = 0;
        TLS1_EnableCipher(TLS1_GetCipherId(name));
        if (end == NULL)
            break;
        name = end + 1;
    }
    return 1;
}

const char *TLS1_GetAlertName(uint32_t code) {
    switch (code) {
        case 0:
            return "Close Notify";
        case 10:
            return "Unexpected Message";
        case 20:
            return "Bad Record MAC";
        case 40:
            return "Handshake Failure";
        case 42:
            return "Bad Certificate";
        case 47:
            return "Illegal Parameter";
        case 50:
            return "Decode Error";
        case 51:
            return "Decrypt Error";
        case 70:
            return "Invalid Version";
        case 100:
            return "No Renegotiation";
        default:
            return "Unknown";
    }
}

// ---- Errors and log lines

void TLS1_SetError(TLS1 *tls, uint32_t code) {
    if (code != 0)
        Platform_InterlockedCompareExchange(&tls->Error, (int32_t)code, 0);
}

// The owner reads the error while a worker feeds records: always atomic.
static int32_t TLS1_CurrentError(TLS1 *tls) {
    return Platform_InterlockedCompareExchange(&tls->Error, 0, 0);
}

void TLS1_Log(TLS1 *tls, int always, const char *format, ...) {
    if (!always && !tls->TraceInfo)
        return;
    TraceContext line = tls->Trace;
    line.Forced = 1;
    line.LookedUp = 1;
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&line, 0, format, arguments);
    va_end(arguments);
}

// ---- The object

int TLS1_Create(TLS1 **out) {
    SECURITY_CHECK_POINTER(out);
    TLS1 *tls = (TLS1 *)SECURITY_ALLOC(sizeof(TLS1));
    Class_Begin(&tls->Header, TLS1_MAGIC, NULL);
    Trace_SetDefaults(&tls->Trace, "TLS1", tls);
    int32_t level = 0;
    tls->TraceInfo = (uint32_t)Debug_IsVerbose("TLS1", &level);
    CriticalSection_Create(&tls->Lock);
    X509_Create(&tls->ServerCertificate);
    HMAC_Create(&tls->MAC);
    CryptSymmetric_Create(&tls->WriteCipher);
    CryptSymmetric_Create(&tls->ReadCipher);
    BufferIO_Create(&tls->Input);
    DupStream_Create(&tls->Records);
    tls->Flags = TLS1_FLAG_HEADER | TLS1_FLAG_CLIENT;
    tls->Version = TLS1_VersionMax;
    tls->BytesNeeded = 5;
    *out = tls;
    return 1;
}

int TLS1_Delete(TLS1 **pointer) {
    SECURITY_CHECK_POINTER(pointer);
    TLS1 *tls = *pointer;
    SECURITY_CHECK(tls, TLS1_MAGIC);
    if (tls->HandshakeContext != NULL)
        TLS1_HandshakeDelete(&tls->HandshakeContext);
    if (tls->ClientCertificate != NULL)
        PKCS12_Delete(&tls->ClientCertificate);
    X509_Delete(&tls->ServerCertificate);
    HMAC_Delete(&tls->MAC);
    CryptSymmetric_Delete(&tls->WriteCipher);
    CryptSymmetric_Delete(&tls->ReadCipher);
    BufferIO_Delete(&tls->Input);
    DupStream_Delete(&tls->Records);
    CriticalSection_Delete(&tls->Lock);
    Security_Wipe(tls->MACClient, sizeof(tls->MACClient));
    Security_Wipe(tls->MACServer, sizeof(tls->MACServer));
    Class_EndInPlace(&tls->Header);
    SECURITY_FREE(tls, sizeof(TLS1));
    *pointer = NULL;
    return 1;
}

int TLS1_SetLogOwner(TLS1 *tls, const TraceContext *owner) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    memset(&tls->Trace, 0, sizeof(tls->Trace));
    if (owner != NULL) {
        tls->Trace.Object = owner->Object;
        tls->Trace.TypeName = owner->TypeName;
        tls->Trace.PrintFunction = owner->PrintFunction;
        tls->Trace.PrintContext = owner->PrintContext;
        tls->Trace.SubName = "TLS1";
    }
    Trace_SetDefaults(&tls->Trace, "TLS1", tls);
    CriticalSection_Leave(tls->Lock);
    return 1;
}

int TLS1_SetClientCertificateCallback(TLS1 *tls, void *user, TLS1CertificateCallback callback) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    tls->CertificateUser = user;
    tls->CertificateCallback = callback;
    CriticalSection_Leave(tls->Lock);
    return 1;
}

int TLS1_HasHandshakeContext(TLS1 *tls) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    int result = tls->HandshakeContext != NULL;
    CriticalSection_Leave(tls->Lock);
    return result;
}

void TLS1_ForgetConnection(TLS1 *tls) {
    Platform_InterlockedCompareExchange(&tls->HandshakeComplete, 0, 1);
    tls->ExpectedHandshake = 0;
    tls->Version = TLS1_GetVersionMax();
    tls->BytesNeeded = 5;
    tls->Flags = TLS1_FLAG_HEADER | TLS1_FLAG_CLIENT;
    tls->CipherInfo = NULL;
    tls->CipherSuite = 0;
    memset(tls->ReadSequence, 0, 8);
    memset(tls->WriteSequence, 0, 8);
    Security_Wipe(tls->MACClient, sizeof(tls->MACClient));
    Security_Wipe(tls->MACServer, sizeof(tls->MACServer));
    Security_Wipe(tls->ClientIV, sizeof(tls->ClientIV));
    Security_Wipe(tls->ServerIV, sizeof(tls->ServerIV));
    X509_Delete(&tls->ServerCertificate);
    X509_Create(&tls->ServerCertificate);
    DupStream_Reset(tls->Records);
    BufferIO_Reset(tls->Input);
    if (tls->HandshakeContext != NULL)
        TLS1_HandshakeDelete(&tls->HandshakeContext);
}

// A reset ends the connection: nothing is sent or read under its keys
// afterwards, and the next connection needs a handshake of its own.
int TLS1_Reset(TLS1 *tls) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    TLS1_ForgetConnection(tls);
    CriticalSection_Leave(tls->Lock);
    return 1;
}

int TLS1_IsHandshakeComplete(TLS1 *tls) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    return Platform_InterlockedCompareExchange(&tls->HandshakeComplete, 0, 0) != 0;
}

int TLS1_GetError(TLS1 *tls, uint32_t *code) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    SECURITY_CHECK_POINTER(code);
    *code = (uint32_t)TLS1_CurrentError(tls);
    return 1;
}

int TLS1_ClearError(TLS1 *tls) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    int32_t current = Platform_InterlockedCompareExchange(&tls->Error, 0, 0);
    Platform_InterlockedCompareExchange(&tls->Error, 0, current);
    return 1;
}

int TLS1_IsClosed(TLS1 *tls) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    int result = (tls->Flags & TLS1_FLAG_CLOSENOTIFY) != 0;
    CriticalSection_Leave(tls->Lock);
    return result;
}

int TLS1_GetOutputLength(TLS1 *tls, int32_t *count) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    return DupStream_GetWriteLength(tls->Records, count);
}

int TLS1_TakeOutput(TLS1 *tls, void *buffer, int32_t size, int32_t *count) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    return DupStream_TakeWrite(tls->Records, buffer, size, count);
}

int TLS1_GetPlaintextLength(TLS1 *tls, int32_t *count) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    return DupStream_GetReadLength(tls->Records, count);
}

int TLS1_GetPlaintextSpace(TLS1 *tls, int32_t *count) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    return DupStream_GetReadSpace(tls->Records, count);
}

int TLS1_MovePlaintext(TLS1 *tls, DupStream *owner) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    return DupStream_MoveRead(owner, tls->Records);
}

int TLS1_ReadPlaintext(TLS1 *tls, void *buffer, int32_t size, int32_t *count) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    return DupStream_Read(tls->Records, buffer, size, count);
}

// ---- Protection

static void TLS1_IncrementSequence(uint8_t sequence[8]) {
    for (int i = 7; i >= 0; i--)
        if (++sequence[i] != 0)
            break;
}

static int TLS1_ComputeMAC(TLS1 *tls, const uint8_t *key, const uint8_t sequence[8],
                           const uint8_t header[5], const uint8_t *data, int32_t length,
                           uint8_t *mac) {
    const HashInterface *hi = tls->CipherInfo->MAC;
    return HMAC_SetInterface(tls->MAC, hi) && HMAC_AddKey(tls->MAC, key, hi->DigestSize) &&
           HMAC_Process(tls->MAC, sequence, 8) && HMAC_Process(tls->MAC, header, 5) &&
           (length == 0 || HMAC_Process(tls->MAC, data, length)) && HMAC_Generate(tls->MAC) &&
           HMAC_GetDigest(tls->MAC, mac, hi->DigestSize);
}

// All ones when a < b, else 0 (both below 2^31).
static inline uint32_t TLS1_MaskLess(uint32_t a, uint32_t b) {
    return 0u - ((a - b) >> 31);
}

static inline uint32_t TLS1_MaskEqual(uint32_t a, uint32_t b) {
    uint32_t x = a ^ b;
    return 0u - (((~x & (x - 1)) >> 31) & 1u);
}

// Copies the digestSize bytes at the secret offset c (one of the last 257
// places a MAC can start in plain[0..t)) into out, with no branch or address
// that depends on c: one pass over those bytes collects the MAC rotated by
// (c - first) mod digestSize, then a masked rotation puts it in order. This
// touches each byte once instead of digestSize times.
static void TLS1_GatherMAC(const uint8_t *plain, int32_t t, int32_t digestSize, uint32_t c,
                           uint8_t *out) {
    uint8_t rotated[HASH_MAXDIGESTSIZE] = {0};
    int32_t last = t - digestSize;
    int32_t first = last - 256 > 0 ? last - 256 : 0;
    uint32_t end = c + (uint32_t)digestSize;
    uint32_t offset = 0;
    int32_t j = 0;
    for (int32_t i = first; i < t; i++) {
        uint32_t inside = ~TLS1_MaskLess((uint32_t)i, c) & TLS1_MaskLess((uint32_t)i, end);
        offset |= (uint32_t)j & TLS1_MaskEqual((uint32_t)i, c);
        rotated[j] |= plain[i] & (uint8_t)inside;
        if (++j == digestSize)
            j = 0;
    }
    for (int32_t k = 0; k < digestSize; k++) {
        uint32_t want = offset + (uint32_t)k;
        want -= (uint32_t)digestSize & ~TLS1_MaskLess(want, (uint32_t)digestSize);
        uint8_t b = 0;
        for (int32_t r = 0; r < digestSize; r++)
            b |= rotated[r] & (uint8_t)TLS1_MaskEqual((uint32_t)r, want);
        out[k] = b;
    }
}

// Decrypts a protected record in place and checks padding and MAC without
// branches on secret bytes; a bad padding is MACed as if there were none.
static int TLS1_Unprotect(TLS1 *tls, uint8_t *area, int32_t total, uint8_t **content,
                          int32_t *contentLength) {
    const TLS1CipherInfo *ci = tls->CipherInfo;
    int32_t digestSize = ci->MAC->DigestSize;
    uint8_t *plain = area;
    int32_t t = total;
    uint32_t good = ~0u;
    uint32_t c;
    if (ci->BlockSize > 0) {
        int32_t explicitIV = tls->Version >= TLS1_VERSION11 ? ci->IVSize : 0;
        int32_t least = ci->BlockSize > digestSize + 1 ? ci->BlockSize : digestSize + 1;
        if (t < explicitIV + least || t % ci->BlockSize != 0)
            return 0;
        if (!CryptSymmetric_DecryptIV(tls->ReadCipher, tls->ServerIV, ci->IVSize, area, area, t))
            return 0;
        plain += explicitIV;
        t -= explicitIV;
        uint32_t p = plain[t - 1];
        good &= TLS1_MaskLess(p + (uint32_t)digestSize, (uint32_t)t);
        int32_t scan = t < 256 ? t : 256;
        for (int32_t i = 0; i < scan; i++) {
            uint32_t inPadding = TLS1_MaskLess((uint32_t)i, p + 1);
            good &= ~(inPadding & ~TLS1_MaskEqual(plain[t - 1 - i], p));
        }
        c = (uint32_t)(t - digestSize - 1) - (p & good);
    } else {
        if (t < digestSize)
            return 0;
        CryptSymmetric_Decrypt(tls->ReadCipher, area, area, t);
        c = (uint32_t)(t - digestSize);
    }
    uint8_t received[HASH_MAXDIGESTSIZE];
    TLS1_GatherMAC(plain, t, digestSize, c, received);
    uint8_t header[5];
    memcpy(header, tls->RecordHeader, 3);
    header[3] = (uint8_t)(c >> 8);
    header[4] = (uint8_t)c;
    uint8_t expected[HASH_MAXDIGESTSIZE];
    int ok = TLS1_ComputeMAC(tls, tls->MACServer, tls->ReadSequence, header, plain, (int32_t)c,
                             expected);
    ok = Memory_EqualsConstantTime(received, expected, digestSize) & ok & (int)(good & 1u);
    TLS1_IncrementSequence(tls->ReadSequence);
    *content = plain;
    *contentLength = (int32_t)c;
    return ok;
}

int TLS1_WriteRecord(TLS1 *tls, uint8_t type, const uint8_t *data, int32_t length) {
    if (length < 0 || length > TLS1_MAXFRAGMENT)
        return 0;
    int32_t space = 0;
    DupStream_GetWriteSpace(tls->Records, &space);
    if (space < TLS1_RECORDAREA)
        return 0;
    if (type == TLS1_HANDSHAKE && length >= 4) {
        TLS1_Log(tls, 0, "Handshake State (%s): %s", "TX", TLS1_GetHandshakeName(data[0]));
        if (data[0] != 0)
            TLS1_HashMessage(tls, data, length);
    }
    uint8_t area[TLS1_RECORDAREA];
    uint8_t *body = area + 5;
    area[0] = type;
    area[1] = 3;
    area[2] = (uint8_t)(tls->Version & 15);
    area[3] = (uint8_t)(length >> 8);
    area[4] = (uint8_t)length;
    int32_t n = length;
    if (tls->Flags & TLS1_FLAG_WRITEPROTECTED) {
        const TLS1CipherInfo *ci = tls->CipherInfo;
        int32_t explicitIV = (ci->BlockSize > 0 && tls->Version >= TLS1_VERSION11) ? ci->IVSize : 0;
        if (length > 0)
            memcpy(body + explicitIV, data, (size_t)length);
        if (!TLS1_ComputeMAC(tls, tls->MACClient, tls->WriteSequence, area, data, length,
                             body + explicitIV + length))
            return 0;
        n = length + ci->MAC->DigestSize;
        if (ci->BlockSize > 0) {
            int32_t pad = ci->BlockSize - n % ci->BlockSize;
            memset(body + explicitIV + n, pad - 1, (size_t)pad);
            n += pad;
        }
        if (explicitIV > 0 && !Platform_GetRandomBytes(body, explicitIV))
            return 0;
        n += explicitIV;
        TLS1_IncrementSequence(tls->WriteSequence);
        int ok = ci->BlockSize > 0 ? CryptSymmetric_EncryptIV(tls->WriteCipher, tls->ClientIV,
                                                              ci->IVSize, body, body, n)
                                   : CryptSymmetric_Encrypt(tls->WriteCipher, body, body, n);
        if (!ok)
            return 0;
        area[3] = (uint8_t)(n >> 8);
        area[4] = (uint8_t)n;
    } else if (length > 0) {
        memcpy(body, data, (size_t)length);
    }
    DupStream_BeginWriteTransaction(tls->Records);
    int ok = DupStream_Write(tls->Records, area, 5) && DupStream_Write(tls->Records, body, n);
    DupStream_EndWriteTransaction(tls->Records, !ok);
    // Only the header and body were written into the area.
    Security_Wipe(area, (size_t)(5 + n));
    return ok;
}

int TLS1_WriteAlert(TLS1 *tls, uint8_t level, uint8_t code) {
    uint8_t alert[2] = {level, code};
    TLS1_Log(tls, 0, "Alert: %s (%d)", TLS1_GetAlertName(code), code);
    return TLS1_WriteRecord(tls, TLS1_ALERT, alert, 2);
}

int TLS1_SendCloseNotify(TLS1 *tls) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    int ok = TLS1_WriteAlert(tls, 1, TLS1_ALERT_CLOSENOTIFY);
    CriticalSection_Leave(tls->Lock);
    return ok;
}

int TLS1_WriteApplicationData(TLS1 *tls, const void *data, int32_t length, int32_t *count) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    SECURITY_CHECK_POINTER(count);
    *count = 0;
    CriticalSection_Enter(tls->Lock);
    const uint8_t *bytes = (const uint8_t *)data;
    if (TLS1_IsHandshakeComplete(tls) && TLS1_CurrentError(tls) == 0) {
        while (*count < length) {
            int32_t piece = length - *count;
            if (piece > TLS1_MAXFRAGMENT)
                piece = TLS1_MAXFRAGMENT;
            if (!TLS1_WriteRecord(tls, TLS1_APPLICATIONDATA, bytes + *count, piece))
                break;
            *count += piece;
        }
    }
    CriticalSection_Leave(tls->Lock);
    return *count > 0;
}

int TLS1_Send(TLS1 *tls, DupStream *owner) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    int ok = 0;
    int32_t space = 0, pending = 0, taken = 0, written = 0;
    DupStream_GetWriteSpace(tls->Records, &space);
    DupStream_GetWriteLength(owner, &pending);
    if (TLS1_IsHandshakeComplete(tls) && TLS1_CurrentError(tls) == 0 && space >= TLS1_RECORDAREA &&
        pending > 0) {
        uint8_t *data = (uint8_t *)SECURITY_ALLOC(TLS1_MAXFRAGMENT);
        DupStream_TakeWrite(owner, data, TLS1_MAXFRAGMENT, &taken);
        ok = TLS1_WriteApplicationData(tls, data, taken, &written);
        Security_Wipe(data, TLS1_MAXFRAGMENT);
        SECURITY_FREE(data, TLS1_MAXFRAGMENT);
    }
    CriticalSection_Leave(tls->Lock);
    return ok;
}

// ---- Receiving

static int TLS1_ProcessAlert(TLS1 *tls, const uint8_t *body, int32_t length, uint32_t *alert) {
    if (length != 2) {
        *alert = TLS1_ALERT_DECODEERROR;
        return 0;
    }
    if (body[1] == TLS1_ALERT_CLOSENOTIFY) {
        TLS1_Log(tls, 0, "Alert: %s (%d)", TLS1_GetAlertName(body[1]), body[1]);
        if (!(tls->Flags & TLS1_FLAG_CLOSENOTIFY))
            TLS1_WriteAlert(tls, 1, TLS1_ALERT_CLOSENOTIFY);
        tls->Flags |= TLS1_FLAG_CLOSENOTIFY;
        return 1;
    }
    TLS1_Log(tls, 0, "Alert: %s (%d)", TLS1_GetAlertName(body[1]), body[1]);
    *alert = body[1];
    return 0;
}

static int TLS1_ProcessRecord(TLS1 *tls, uint8_t *area, int32_t length, uint32_t *alert) {
    // Once the server closed, nothing more of it is taken.
    if (tls->Flags & TLS1_FLAG_CLOSENOTIFY)
        return 1;
    uint8_t *body = area;
    if (tls->Flags & TLS1_FLAG_READPROTECTED) {
        if (!TLS1_Unprotect(tls, area, length, &body, &length)) {
            TLS1_Log(tls, 1, "TLS1 failed hmac digest");
            *alert = TLS1_ALERT_BADRECORDMAC;
            return 0;
        }
    }
    TLS1HandshakeContext *context = tls->HandshakeContext;
    switch (tls->RecordHeader[0]) {
        case TLS1_CHANGECIPHERSPEC:
            return TLS1_HandshakeChangeCipher(tls, body, length, alert);
        case TLS1_ALERT:
            return TLS1_ProcessAlert(tls, body, length, alert);
        case TLS1_HANDSHAKE:
            if (context == NULL) {
                *alert = TLS1_ALERT_NORENEGOTIATION;
                return 0;
            }
            return TLS1_HandshakeReceive(tls, body, length, alert);
        case TLS1_APPLICATIONDATA:
            // Only authenticated bytes of a finished handshake reach the owner.
            if (!TLS1_IsHandshakeComplete(tls) || !(tls->Flags & TLS1_FLAG_READPROTECTED) ||
                (context != NULL && context->MessageLength > 0)) {
                *alert = TLS1_ALERT_UNEXPECTEDMESSAGE;
                return 0;
            }
            if (!DupStream_AppendRead(tls->Records, body, length)) {
                TLS1_Log(tls, 1, "TLS1 plaintext overflow");
                *alert = TLS1_ALERT_HANDSHAKEFAILURE;
                return 0;
            }
            return 1;
        default:
            *alert = TLS1_ALERT_UNEXPECTEDMESSAGE;
            return 0;
    }
}

int TLS1_Receive(TLS1 *tls, const void *data, int32_t length) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    uint32_t alert = 0;
    int ok = TLS1_CurrentError(tls) == 0;
    if (ok && length > 0 && !BufferIO_Write(tls->Input, data, length)) {
        TLS1_Log(tls, 1, "SSL read overflow");
        alert = TLS1_ALERT_HANDSHAKEFAILURE;
        ok = 0;
    }
    // On the stack, as in TLS1_WriteRecord: no allocation per call.
    uint8_t area[TLS1_RECORDAREA];
    int32_t used = 0;  // the most of the area any record filled
    while (ok) {
        int32_t have = 0, taken = 0;
        BufferIO_GetLength(tls->Input, &have);
        if (have < tls->BytesNeeded)
            break;
        BufferIO_Read(tls->Input, area, tls->BytesNeeded, &taken);
        if (taken > used)
            used = taken;
        if (tls->Flags & TLS1_FLAG_HEADER) {
            int32_t size = (area[3] << 8) | area[4];
            if ((area[0] & 0x80) && area[2] == 1) {
                TLS1_Log(tls, 1, "No SSL v23 handshaking allowed");
                alert = TLS1_ALERT_HANDSHAKEFAILURE;
                ok = 0;
            } else if (size < 1 || size > TLS1_MAXRECORD) {
                TLS1_Log(tls, 1, "Invalid SSL message");
                alert = TLS1_ALERT_HANDSHAKEFAILURE;
                ok = 0;
            } else {
                memcpy(tls->RecordHeader, area, 5);
                tls->BytesNeeded = size;
                tls->Flags &= ~TLS1_FLAG_HEADER;
            }
            continue;
        }
        tls->BytesNeeded = 5;
        tls->Flags |= TLS1_FLAG_HEADER;
        ok = TLS1_ProcessRecord(tls, area, taken, &alert);
    }
    Security_Wipe(area, (size_t)used);
    if (!ok) {
        TLS1_SetError(tls, alert);
        // Tell the server once why we stop (not for an alert it sent us).
        uint32_t code = (uint32_t)TLS1_CurrentError(tls);
        if (!(tls->Flags & TLS1_FLAG_FATALSENT) && code != 0 &&
            tls->RecordHeader[0] != TLS1_ALERT) {
            tls->Flags |= TLS1_FLAG_FATALSENT;
            TLS1_WriteAlert(tls, 2, (uint8_t)code);
        }
    }
    CriticalSection_Leave(tls->Lock);
    return ok;
}
