// tls1handshake.cpp - the client handshake over the record layer: strict
// message order, ServerHello and certificate checks, the client flight with
// an optional client certificate, key derivation and Finished. Renegotiation
// is refused: a HelloRequest is answered with a no_renegotiation warning.
#include "core/datetime.h"
#include "core/text.h"
#include "platform/platform.h"
#include "security/asn.h"
#include "security/md5.h"
#include "security/sha1.h"
#include "security/sha2.h"
#include "security/tls1-private.h"
#include "security/x509chain.h"

// The order must match the TLS1_RUNNING_ indices and TLS1_CopyStates below, because
// TLS1_PeekDigest uses one index for the running hash, its interface and its copy function.
static const HashInterface *const TLS1_RunningHashes[3] = {&MD5Interface, &SHA1Interface,
                                                           &SHA256Interface};
static int (*const TLS1_CopyStates[3])(const void *, void *) = {MD5_CopyState, SHA1_CopyState,
                                                                SHA256_CopyState};

// SHA-256 DigestInfo of a 1.2 CertificateVerify.
static const uint8_t TLS1_SHA256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                              0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                              0x01, 0x05, 0x00, 0x04, 0x20};
// SHA-512, SHA-384, SHA-256 and SHA-1, each with RSA.
static const uint8_t TLS1_SignatureAlgorithms[14] = {0x00, 0x0D, 0x00, 0x0A, 0x00, 0x08, 0x06,
                                                     0x01, 0x05, 0x01, 0x04, 0x01, 0x02, 0x01};

// The other values of ExpectedHandshake equal the one message type allowed next; this one lets
// TLS1_IsExpected accept type 13 or type 14.
#define TLS1_EXPECT_CERTREQUEST 13  // CertificateRequest or ServerHelloDone next

const char *TLS1_GetHandshakeName(uint32_t type) {
    switch (type) {
        case 0:
            return "Hello Request";
        case 1:
            return "Client Hello";
        case 2:
            return "Server Hello";
        case 11:
            return "Certificate";
        case 12:
            return "Server Key Exchange";
        case 13:
            return "Certificate Request";
        case 14:
            return "Server Hello Done";
        case 15:
            return "Certificate Verify";
        case 16:
            return "Client Key Exchange";
        case 20:
            return "Finished";
        default:
            return "Unknown";
    }
}

// Network byte order, high byte first: 300 is stored as 01 2C. Bits above the low 16 are dropped,
// so the caller keeps the value in range.
static void TLS1_Put16(uint8_t *p, int32_t value) {
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

// Same order over three bytes, the width of handshake and certificate lengths: 1000 becomes 00 03
// E8.
static void TLS1_Put24(uint8_t *p, int32_t value) {
    p[0] = (uint8_t)(value >> 16);
    TLS1_Put16(p + 1, value);
}

// Reads three bytes without a bounds check; callers first make sure that they are there. The
// result is at most 0xFFFFFF, so adding a small header size cannot overflow.
static int32_t TLS1_Get24(const uint8_t *p) {
    return (p[0] << 16) | (p[1] << 8) | p[2];
}

// Relies on SECURITY_ALLOC returning zeroed memory: KeyBlock, MessageLength and the progress flags
// are read before anything here sets them.
int TLS1_HandshakeCreate(TLS1HandshakeContext **out) {
    TLS1HandshakeContext *context =
        (TLS1HandshakeContext *)SECURITY_ALLOC(sizeof(TLS1HandshakeContext));
    for (int i = 0; i < 3; i++) {
        Hash_Create(&context->Running[i]);
        Hash_SetInterface(context->Running[i], TLS1_RunningHashes[i]);
    }
    // Room for the largest accepted body and its 4-byte header, the same limit
    // TLS1_HandshakeReceive checks before it copies.
    context->Message = (uint8_t *)SECURITY_ALLOC(TLS1_MAXHANDSHAKE + 4);
    *out = context;
    return 1;
}

// The pointer must hold a context; it is NULL afterwards.
int TLS1_HandshakeDelete(TLS1HandshakeContext **pointer) {
    TLS1HandshakeContext *context = *pointer;
    for (int i = 0; i < 3; i++) Hash_Delete(&context->Running[i]);
    // The key block exists only once TLS1_InstallKeys has run. It is wiped and freed before the
    // context, whose own wipe clears the pointer and the size needed here.
    if (context->KeyBlock != NULL) {
        Security_Wipe(context->KeyBlock, (size_t)context->KeyBlockSize);
        SECURITY_FREE(context->KeyBlock, context->KeyBlockSize);
    }
    SECURITY_FREE(context->Message, TLS1_MAXHANDSHAKE + 4);
    // The context holds the master secret, so it is cleared before the memory goes back.
    Security_Wipe(context, sizeof(*context));
    SECURITY_FREE(context, sizeof(TLS1HandshakeContext));
    *pointer = NULL;
    return 1;
}

// SHA-256 while the version is 1.2, MD5 and SHA-1 below it; both hellos go
// into all three, so whichever version the server picks has its digests.
void TLS1_HashMessage(TLS1 *tls, const uint8_t *message, int32_t length) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    int32_t processed = 0;
    // Types 1 and 2 are ClientHello and ServerHello. When the ServerHello is hashed, tls->Version
    // is still the one from before the server's choice is stored.
    int hello = message[0] == 1 || message[0] == 2;
    if (tls->Version == TLS1_VERSION12)
        Hash_Process(context->Running[TLS1_RUNNING_SHA256], message, length, &processed);
    if (tls->Version < TLS1_VERSION12 || hello) {
        Hash_Process(context->Running[TLS1_RUNNING_MD5], message, length, &processed);
        Hash_Process(context->Running[TLS1_RUNNING_SHA1], message, length, &processed);
    }
}

// The digest of the messages so far from a copy; the running hash goes on.
static int TLS1_PeekDigest(TLS1HandshakeContext *context, int index, uint8_t *digest) {
    Hash *copy = NULL;
    Hash_Create(&copy);
    // The interface comes first because it provides the context that the state is copied into.
    // Generating the digest ends a hash, hence the copy. A failing step skips the rest, and the
    // copy is deleted either way.
    int ok = Hash_SetInterface(copy, TLS1_RunningHashes[index]) &&
             TLS1_CopyStates[index](context->Running[index]->Context, copy->Context) &&
             Hash_Generate(copy) &&
             Hash_GetDigest(copy, digest, TLS1_RunningHashes[index]->DigestSize);
    Hash_Delete(&copy);
    return ok;
}

// MD5 followed by SHA-1 below 1.2, SHA-256 for 1.2.
static int TLS1_GetHandshakeDigest(TLS1 *tls, uint8_t *digest, int32_t *length) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    if (tls->Version >= TLS1_VERSION12) {
        *length = 32;
        return TLS1_PeekDigest(context, TLS1_RUNNING_SHA256, digest);
    }
    *length = 36;
    // MD5 fills bytes 0 to 15 and SHA-1 bytes 16 to 35, 36 in all, so the caller's buffer must
    // hold 36 bytes.
    return TLS1_PeekDigest(context, TLS1_RUNNING_MD5, digest) &&
           TLS1_PeekDigest(context, TLS1_RUNNING_SHA1, digest + 16);
}

// The 12 bytes of a Finished message: the PRF over the master secret, the label and the digest of
// the messages hashed so far. The moment of the call therefore decides the result, and the label
// keeps the client's value apart from the server's.
static int TLS1_ComputeVerifyData(TLS1 *tls, const char *label, uint8_t out[12]) {
    uint8_t digest[36];
    int32_t length = 0;
    return TLS1_GetHandshakeDigest(tls, digest, &length) &&
           TLS1_PRF(tls->Version, tls->HandshakeContext->MasterSecret, 48, label, digest, length,
                    out, 12);
}

// Finds enabled table entries only. The ClientHello offers exactly those, so a match also means
// that the suite was offered, as long as the settings do not change during a connection.
static const TLS1CipherInfo *TLS1_FindSuite(uint8_t suite) {
    int32_t count = 0;
    const TLS1CipherInfo *table = TLS1_GetCipherTable(&count);
    for (int32_t i = 0; i < count; i++)
        if (table[i].Enabled && table[i].Suite == suite)
            return &table[i];
    return NULL;
}

// Sets up one direction: sending takes the client's keys, receiving the server's. It needs the
// chosen suite and a finished master secret, and it does not touch the protection flags or
// sequence numbers, which the callers set.
int TLS1_InstallKeys(TLS1 *tls, int sending) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    const TLS1CipherInfo *ci = TLS1_FindSuite(tls->CipherSuite);
    if (ci == NULL || context == NULL || !context->MasterReady)
        return 0;
    int32_t digestSize = ci->MAC->DigestSize;
    int32_t ivSize = ci->BlockSize;
    // The MAC secret and IV are copied into fixed arrays of TLS1_KEYAREA bytes below, so a larger
    // size in the table must stop here.
    if (digestSize > TLS1_KEYAREA || ci->KeySize > TLS1_KEYAREA || ivSize > TLS1_KEYAREA)
        SECURITY_ABORT("TLS1 key overflow");
    tls->CipherInfo = ci;
    // The first call derives the block for both directions, and the second call uses the rest of
    // it. The seed has the server random first, the reverse of the master secret's seed; swapping
    // them gives keys the server does not share.
    if (context->KeyBlock == NULL) {
        uint8_t seed[64];
        memcpy(seed, context->ServerRandom, 32);
        memcpy(seed + 32, context->ClientRandom, 32);
        context->KeyBlockSize = 2 * (digestSize + ci->KeySize + ivSize);
        context->KeyBlock = (uint8_t *)SECURITY_ALLOC(context->KeyBlockSize);
        if (!TLS1_PRF(tls->Version, context->MasterSecret, 48, "key expansion", seed, 64,
                      context->KeyBlock, context->KeyBlockSize))
            return 0;
    }
    // The block holds client MAC, server MAC, client key, server key, client IV and server IV.
    // With a 20-byte digest, 16-byte key and 16-byte block it is 104 bytes long, and these start
    // at 0, 20, 40, 56, 72 and 88.
    const uint8_t *block = context->KeyBlock;
    const uint8_t *mac = block + (sending ? 0 : digestSize);
    const uint8_t *key = block + 2 * digestSize + (sending ? 0 : ci->KeySize);
    const uint8_t *iv = block + 2 * digestSize + 2 * ci->KeySize + (sending ? 0 : ivSize);
    CryptSymmetric *cipher = sending ? tls->WriteCipher : tls->ReadCipher;
    memcpy(sending ? tls->MACClient : tls->MACServer, mac, (size_t)digestSize);
    memcpy(sending ? tls->ClientIV : tls->ServerIV, iv, (size_t)ivSize);
    return CryptSymmetric_SetCipher(cipher, ci->Crypt) &&
           CryptSymmetric_SetKey(cipher, key, ci->KeySize);
}

// ---- ClientHello

int TLS1_HandshakeSendClientHello(TLS1 *tls, uint32_t *alert) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    // With a 253-byte host name and the signature algorithms the message takes 323 bytes plus 2
    // for each enabled suite. New extensions or a longer name limit must be counted against this
    // size.
    uint8_t m[1024];
    // The first 4 bytes are kept for type and length, which are filled in at the end when the size
    // is known.
    int32_t n = 4;
    m[n++] = 3;
    // The low digit of the version is the minor number: 0x33 gives 3, 3 for TLS 1.2 and 0x31 gives
    // 3, 1 for TLS 1.0.
    m[n++] = (uint8_t)(tls->Version & 15);
    uint32_t now = (uint32_t)Time_GetCurrent();
    // The first 4 bytes of the random are the time, high byte first; the other 28 come from the
    // platform's generator. The context keeps all 32 for both key derivations.
    context->ClientRandom[0] = (uint8_t)(now >> 24);
    context->ClientRandom[1] = (uint8_t)(now >> 16);
    TLS1_Put16(context->ClientRandom + 2, (int32_t)(now & 0xFFFF));
    if (!Platform_GetRandomBytes(context->ClientRandom + 4, 28)) {
        *alert = TLS1_ALERT_HANDSHAKEFAILURE;
        return 0;
    }
    memcpy(m + n, context->ClientRandom, 32);
    n += 32;
    m[n++] = 0;  // no session to resume
    int32_t count = 0, offered = 0;
    const TLS1CipherInfo *table = TLS1_GetCipherTable(&count);
    int32_t suites = n;
    n += 2;
    for (int32_t i = 0; i < count; i++)
        if (table[i].Enabled) {
            m[n++] = 0;
            m[n++] = table[i].Suite;
            offered++;
        }
    // The renegotiation signalling value: we never renegotiate.
    m[n++] = 0;
    m[n++] = 0xFF;
    // The length is in bytes and includes the signalling value: four enabled suites give 2 * 5 =
    // 10.
    TLS1_Put16(m + suites, 2 * (offered + 1));
    // One compression method follows, the null method; TLS1_ProcessServerHello refuses any other.
    m[n++] = 1;
    m[n++] = 0;
    int32_t extensions = n;
    n += 2;
    // This extension exists from TLS 1.2 on, so lower versions leave it out.
    if (tls->Version == TLS1_VERSION12) {
        memcpy(m + n, TLS1_SignatureAlgorithms, sizeof(TLS1_SignatureAlgorithms));
        n += (int32_t)sizeof(TLS1_SignatureAlgorithms);
    }
    int32_t hostLength = (int32_t)strlen(tls->HostName);
    if (hostLength > 0) {
        m[n++] = 0;
        m[n++] = 0;
        // Three nested lengths: the extension, its name list and the name itself. An 11-byte name
        // gives 16, 14 and 11; the zero byte between the last two is the name type.
        TLS1_Put16(m + n, hostLength + 5);
        TLS1_Put16(m + n + 2, hostLength + 3);
        m[n + 4] = 0;
        TLS1_Put16(m + n + 5, hostLength);
        memcpy(m + n + 7, tls->HostName, (size_t)hostLength);
        n += 7 + hostLength;
    }
    // The length leaves out its own two bytes, and is 0 when neither extension was written.
    TLS1_Put16(m + extensions, n - extensions - 2);
    m[0] = 1;
    TLS1_Put24(m + 1, n - 4);
    if (!TLS1_WriteRecord(tls, TLS1_HANDSHAKE, m, n)) {
        *alert = TLS1_ALERT_HANDSHAKEFAILURE;
        return 0;
    }
    // From here TLS1_IsExpected accepts nothing but a ServerHello.
    tls->ExpectedHandshake = 2;
    return 1;
}

// On failure the same alert goes to the caller and into Error. The earlier connection is dropped
// before the host name is checked, so a name that is too long still ends it.
int TLS1_Start(TLS1 *tls, const char *host, uint32_t *alert) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    SECURITY_CHECK_POINTER(alert);
    CriticalSection_Enter(tls->Lock);
    *alert = 0;
    // Every start is a new connection: nothing of an earlier one stays but
    // the host name and the client certificate.
    TLS1_ClearError(tls);
    TLS1_ForgetConnection(tls);
    int ok = 1;
    if (host != NULL && host[0] != 0) {
        int32_t length = (int32_t)strlen(host);
        if (length > TLS1_MAXHOSTNAME) {
            TLS1_Log(tls, 1, "Host name too long for TLS (%d bytes)", length);
            *alert = TLS1_ALERT_HANDSHAKEFAILURE;
            ok = 0;
        } else {
            String_Copy(tls->HostName, host, sizeof(tls->HostName));
        }
    }
    if (ok) {
        // A fresh context gives empty running hashes and clear progress flags. It must exist
        // before the ClientHello, which stores its random there.
        TLS1_HandshakeCreate(&tls->HandshakeContext);
        ok = TLS1_HandshakeSendClientHello(tls, alert);
    }
    if (!ok)
        TLS1_SetError(tls, *alert);
    CriticalSection_Leave(tls->Lock);
    return ok;
}

// The old certificate goes first, so data that cannot be decoded or opened returns 0 and leaves
// none set.
int TLS1_SetClientCertificate(TLS1 *tls, const uint8_t *data, int32_t length,
                              const char *password) {
    SECURITY_CHECK(tls, TLS1_MAGIC);
    CriticalSection_Enter(tls->Lock);
    if (tls->ClientCertificate != NULL)
        PKCS12_Delete(&tls->ClientCertificate);
    int ok = 1;
    if (data != NULL) {
        ASN *root = NULL;
        PKCS12 *p12 = NULL;
        ASN_Create(&root);
        PKCS12_Create(&p12);
        // On success the object owns the opened store, otherwise it is deleted here. The decoded
        // tree is needed only for opening and is freed in both cases.
        ok = ASN_Decode(root, data, length) && PKCS12_Open(p12, root, password);
        if (ok)
            tls->ClientCertificate = p12;
        else
            PKCS12_Delete(&p12);
        ASN_Delete(&root);
    }
    CriticalSection_Leave(tls->Lock);
    return ok;
}

// ---- Server messages

static int TLS1_ProcessServerHello(TLS1 *tls, const uint8_t *body, int32_t length,
                                   uint32_t *alert) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    // 38 bytes are version 2, random 32, session id length 1, suite 2 and compression 1. The
    // session id adds its own length, so 32 bytes of it need at least 70. The first test must come
    // first, as body[34] is read by the second.
    if (length < 38 || length < 38 + body[34]) {
        *alert = TLS1_ALERT_DECODEERROR;
        return 0;
    }
    // Packs the two version bytes into the TLS1_VERSION form: 3, 3 gives 3 * 16 + 3 = 51, which is
    // 0x33.
    uint32_t version = (uint32_t)((body[0] * 16 + body[1]) & 0xFF);
    if (version > TLS1_GetVersionMax())
        version = TLS1_GetVersionMax();
    if (version < TLS1_GetVersionMin()) {
        TLS1_Log(tls, 1, "Server version %d.%d below the minimum", body[0], body[1]);
        *alert = TLS1_ALERT_INVALIDVERSION;
        return 0;
    }
    tls->Version = version;
    TLS1_Log(tls, 0, "Version: %s", TLS1_GetVersionString(version));
    memcpy(context->ServerRandom, body + 2, 32);
    // Skips version, random, length byte and session id, so p is at the suite. The id itself is
    // not used, because no session is ever resumed.
    int32_t p = 35 + body[34];
    if (body[34] > 32) {
        *alert = TLS1_ALERT_ILLEGALPARAMETER;
        return 0;
    }
    // Only a suite we offered, and the SHA-256 ones only under 1.2.
    const TLS1CipherInfo *ci = body[p] == 0 ? TLS1_FindSuite(body[p + 1]) : NULL;
    if (ci == NULL || (ci->MAC == &SHA256Interface && version < TLS1_VERSION12) ||
        body[p + 2] != 0) {
        TLS1_Log(tls, 1, "Server chose suite %02X%02X compression %d", body[p], body[p + 1],
                 body[p + 2]);
        *alert = TLS1_ALERT_ILLEGALPARAMETER;
        return 0;
    }
    // TLS1_InstallKeys looks the suite up again from this byte.
    tls->CipherSuite = body[p + 1];
    p += 3;
    // Extensions may be missing altogether, but if bytes follow, their length field must cover
    // exactly the rest of the message.
    if (p < length) {
        if (p + 2 > length || p + 2 + ((body[p] << 8) | body[p + 1]) != length) {
            *alert = TLS1_ALERT_DECODEERROR;
            return 0;
        }
        for (p += 2; p < length;) {
            if (p + 4 > length) {
                *alert = TLS1_ALERT_DECODEERROR;
                return 0;
            }
            int32_t type = (body[p] << 8) | body[p + 1];
            int32_t size = (body[p + 2] << 8) | body[p + 3];
            p += 4;
            // Checked before the value is read or skipped, so p never passes the end and the loop
            // stops exactly at length. Extensions other than 0xFF01 are skipped unread.
            if (p + size > length) {
                *alert = TLS1_ALERT_DECODEERROR;
                return 0;
            }
            // A first handshake carries an empty renegotiated_connection.
            if (type == 0xFF01 && (size != 1 || body[p] != 0)) {
                *alert = TLS1_ALERT_HANDSHAKEFAILURE;
                return 0;
            }
            p += size;
        }
    }
    tls->ExpectedHandshake = 11;
    return 1;
}

// The leaf is the first certificate of the chain. It must pass the chain check and match the host
// name before it is copied into the object, from where TLS1_SendClientKeyExchange takes the public
// key.
static int TLS1_CheckServerChain(TLS1 *tls, X509Chain *chain) {
    X509 *leaf = NULL;
    if (!X509Chain_GetFirst(chain, &leaf)) {
        TLS1_Log(tls, 1, "Failed to get first certificate in chain");
        return 0;
    }
    if (!X509Chain_Verify(chain, leaf)) {
        TLS1_Log(tls, 1, "Failed to verify certificate chain");
        return 0;
    }
    // A connection without a host name fails here, since there is nothing to match the certificate
    // against.
    if (tls->HostName[0] == 0 || !X509_MatchesHostName(leaf, tls->HostName)) {
        TLS1_Log(tls, 1, "Certificate does not match host name (%s)", tls->HostName);
        return 0;
    }
    return X509_Copy(tls->ServerCertificate, leaf);
}

static int TLS1_ProcessCertificate(TLS1 *tls, const uint8_t *body, int32_t length,
                                   uint32_t *alert) {
    // The list length must fill the message exactly: a body of 806 bytes carries 803.
    if (length < 3 || TLS1_Get24(body) + 3 != length) {
        *alert = TLS1_ALERT_DECODEERROR;
        return 0;
    }
    X509Chain *chain = NULL;
    X509 *certificate = NULL;
    X509Chain_Create(&chain);
    X509_Create(&certificate);
    X509Chain_SetPurpose(chain, X509CHAIN_PURPOSE_TLSSERVER);
    X509Chain_SetTime(chain, Time_GetCurrent());
    int ok = 1;
    for (int32_t p = 3; ok && p < length;) {
        // Fewer than three bytes left give -1, which ends the loop like an entry that runs past
        // the end. Leaving by break keeps the cleanup below, and such a list is reported as a bad
        // certificate.
        int32_t size = p + 3 <= length ? TLS1_Get24(body + p) : -1;
        if (size < 0 || p + 3 + size > length) {
            ok = 0;
            break;
        }
        ok = X509_DecodeBytes(certificate, body + p + 3, size) && X509Chain_Add(chain, certificate);
        if (!ok)
            TLS1_Log(tls, 1, "Failed to decode certificate");
        p += 3 + size;
    }
    ok = ok && TLS1_CheckServerChain(tls, chain);
    X509_Delete(&certificate);
    X509Chain_Delete(&chain);
    if (!ok) {
        *alert = TLS1_ALERT_BADCERTIFICATE;
        return 0;
    }
    // TLS1_ProcessMessage checks this flag at ServerHelloDone, so no key exchange is sent to a
    // server whose certificate did not pass.
    tls->HandshakeContext->CertificateVerified = 1;
    tls->ExpectedHandshake = TLS1_EXPECT_CERTREQUEST;
    return 1;
}

// ---- The client flight

static int TLS1_SendCertificate(TLS1 *tls) {
    X509 *certificate = NULL;
    if (!PKCS12_GetCertificate(tls->ClientCertificate, &certificate)) {
        TLS1_Log(tls, 1, "PKCS12 client certificate not found");
        return 0;
    }
    uint8_t *m = (uint8_t *)SECURITY_ALLOC(TLS1_MAXFRAGMENT);
    X509 *issuer = NULL, *current = NULL;
    X509_Create(&issuer);
    X509_Create(&current);
    X509_Copy(current, certificate);
    // Room for the type, the message length and the list length, 1 + 3 + 3 bytes, all filled in
    // after the loop.
    int32_t n = 7;
    int ok = 1;
    // Climbs from the client certificate towards its root. The depth limit ends the walk if the
    // issuers form a circle.
    for (int32_t depth = 0; ok && depth < 10; depth++) {
        const uint8_t *der = NULL;
        int32_t size = 0;
        X509_GetEncoded(current, &der, &size);
        // The whole message must fit the one buffer; a chain that does not fit fails rather than
        // being cut short.
        if (n + 3 + size > TLS1_MAXFRAGMENT) {
            TLS1_Log(tls, 1, "PKCS12 client certificate overflow");
            ok = 0;
            break;
        }
        TLS1_Put24(m + n, size);
        memcpy(m + n + 3, der, (size_t)size);
        n += 3 + size;
        // Ends when the store has no issuer or the certificate is its own issuer. The current one
        // is already in the message, so a root is sent once.
        if (!PKCS12_FindIssuer(tls->ClientCertificate, current, issuer) ||
            X509_IsEqual(issuer, current))
            break;
        // The two objects change places: the issuer becomes the next to send and the old one is
        // free for the next lookup.
        X509 *swap = current;
        current = issuer;
        issuer = swap;
    }
    m[0] = 11;
    // One certificate of 800 bytes makes n 810, the message length 806 and the list length 803.
    TLS1_Put24(m + 1, n - 4);
    TLS1_Put24(m + 4, n - 7);
    ok = ok && TLS1_WriteRecord(tls, TLS1_HANDSHAKE, m, n);
    X509_Delete(&issuer);
    X509_Delete(&current);
    SECURITY_FREE(m, TLS1_MAXFRAGMENT);
    return ok;
}

static int TLS1_SendClientKeyExchange(TLS1 *tls) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    uint8_t secret[RSA_PREMASTERSIZE];
    uint8_t m[1100];
    int32_t size = 0;
    // The premaster secret starts with a version and the rest is random. The version is the
    // highest enabled one, not tls->Version, which the ServerHello may have lowered.
    secret[0] = 3;
    secret[1] = (uint8_t)(TLS1_GetVersionMax() & 15);
    int ok = Platform_GetRandomBytes(secret + 2, RSA_PREMASTERSIZE - 2) &&
             X509_EncryptWithPublicKey(tls->ServerCertificate, secret, m + 6, &size) && size > 0 &&
             size <= 1024;
    if (ok) {
        // The encrypted secret has a two-byte length of its own: 256 bytes give a message length
        // of 258 and 262 bytes in all.
        m[0] = 16;
        TLS1_Put24(m + 1, size + 2);
        TLS1_Put16(m + 4, size);
        ok = TLS1_WriteRecord(tls, TLS1_HANDSHAKE, m, size + 6);
    }
    if (ok) {
        // Client random first here, server random first in TLS1_InstallKeys. MasterReady stays 0
        // if the derivation fails, and no keys can be installed then.
        uint8_t seed[64];
        memcpy(seed, context->ClientRandom, 32);
        memcpy(seed + 32, context->ServerRandom, 32);
        ok = TLS1_PRF(tls->Version, secret, RSA_PREMASTERSIZE, "master secret", seed, 64,
                      context->MasterSecret, 48);
        context->MasterReady = (uint32_t)ok;
    }
    // Reached on success and failure alike, so the premaster secret does not stay on the stack.
    Security_Wipe(secret, sizeof(secret));
    return ok;
}

// Signs the digest of the handshake so far to prove that the client holds the certificate's
// private key. It must follow the client key exchange, which the signature has to cover.
static int TLS1_SendCertificateVerify(TLS1 *tls) {
    uint8_t data[64];
    int32_t length = 0;
    uint8_t *m = (uint8_t *)SECURITY_ALLOC(TLS1_MAXFRAGMENT);
    int32_t n = 4;
    int ok;
    if (tls->Version >= TLS1_VERSION12) {
        // Under 1.2 the signed data is the 19-byte prefix and the 32-byte digest, 51 bytes. The
        // bytes 4 and 1 name SHA-256 with RSA ahead of the signature. Lower versions sign the bare
        // 36 bytes and name no algorithm.
        memcpy(data, TLS1_SHA256Prefix, sizeof(TLS1_SHA256Prefix));
        ok = TLS1_PeekDigest(tls->HandshakeContext, TLS1_RUNNING_SHA256, data + 19);
        length = 51;
        m[n++] = 4;
        m[n++] = 1;
    } else {
        ok = TLS1_GetHandshakeDigest(tls, data, &length);
    }
    int32_t written = 0;
    // The signature is written straight to its place, two bytes past n, which leaves room for its
    // length. Under 1.2, 256 signature bytes make n 264 and the message length 260.
    ok = ok && PKCS12_Sign(tls->ClientCertificate, data, length, m + n + 2,
                           TLS1_MAXFRAGMENT - n - 2, &written);
    if (ok) {
        TLS1_Put16(m + n, written);
        n += 2 + written;
        m[0] = 15;
        TLS1_Put24(m + 1, n - 4);
        ok = TLS1_WriteRecord(tls, TLS1_HANDSHAKE, m, n);
    } else {
        TLS1_Log(tls, 1, "PKCS12 client certificate signature failed");
    }
    SECURITY_FREE(m, TLS1_MAXFRAGMENT);
    return ok;
}

static int TLS1_SendFlight(TLS1 *tls, uint32_t *alert) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    int asked = (tls->Flags & TLS1_FLAG_CERTREQUESTED) != 0;
    // Set before the callback runs. If the callback starts over, the new ClientHello sets the
    // value to 2, and a later assignment here would overwrite it. If it does not, 20 without
    // FinishedSent tells TLS1_HandshakeReceive to stop.
    tls->ExpectedHandshake = 20;
    if (asked && tls->ClientCertificate == NULL) {
        if (tls->CertificateCallback != NULL) {
            // The owner sets a certificate and starts over; nothing goes out.
            int result = tls->CertificateCallback(tls, tls->CertificateUser);
            if (!result)
                *alert = TLS1_ALERT_HANDSHAKEFAILURE;
            // Returns at once because the callback may have replaced the handshake context; the
            // local pointer must not be used after it.
            return result;
        }
        TLS1_Log(tls, 1, "No certificate found");
        *alert = TLS1_ALERT_HANDSHAKEFAILURE;
        return 0;
    }
    static const uint8_t change = 1;
    uint8_t finished[16] = {20, 0, 0, 12};
    // The order is fixed by the protocol: certificate, key exchange, CertificateVerify,
    // ChangeCipherSpec. ChangeCipherSpec still goes out under the old state, so the write keys are
    // installed after it. The first failure stops the rest.
    int ok = (!asked || TLS1_SendCertificate(tls)) && TLS1_SendClientKeyExchange(tls) &&
             (!asked || TLS1_SendCertificateVerify(tls)) &&
             TLS1_WriteRecord(tls, TLS1_CHANGECIPHERSPEC, &change, 1) && TLS1_InstallKeys(tls, 1);
    if (ok) {
        // Finished is the first protected record, so the flag is set and the sequence number is
        // back at 0 before it is written.
        tls->Flags |= TLS1_FLAG_WRITEPROTECTED;
        memset(tls->WriteSequence, 0, 8);
        ok = TLS1_ComputeVerifyData(tls, "client finished", finished + 4) &&
             TLS1_WriteRecord(tls, TLS1_HANDSHAKE, finished, 16);
    }
    // TLS1_HandshakeChangeCipher refuses the server's ChangeCipherSpec until this is set.
    context->FinishedSent = (uint32_t)ok;
    if (!ok)
        *alert = TLS1_ALERT_HANDSHAKEFAILURE;
    return ok;
}

// Switches receiving to the server's keys, so that the next record, the server's Finished, is read
// as protected from sequence number 0.
int TLS1_HandshakeChangeCipher(TLS1 *tls, const uint8_t *body, int32_t length, uint32_t *alert) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    // Once per handshake, after our Finished, between whole messages.
    if (context == NULL || !context->FinishedSent || context->ServerChanged ||
        context->MessageLength > 0 || length != 1 || body[0] != 1) {
        TLS1_Log(tls, 1, "Unexpected ChangeCipherSpec");
        *alert = TLS1_ALERT_UNEXPECTEDMESSAGE;
        return 0;
    }
    if (!TLS1_InstallKeys(tls, 0)) {
        *alert = TLS1_ALERT_HANDSHAKEFAILURE;
        return 0;
    }
    tls->Flags |= TLS1_FLAG_READPROTECTED;
    memset(tls->ReadSequence, 0, 8);
    context->ServerChanged = 1;
    // The expected value is taken now, while the hashes end with our Finished. TLS1_ProcessMessage
    // adds the server's Finished to them before it is compared, and that message must not be part
    // of its own digest.
    context->FinishedReady =
        (uint32_t)TLS1_ComputeVerifyData(tls, "server finished", context->ExpectedFinished);
    return 1;
}

static int TLS1_ProcessFinished(TLS1 *tls, const uint8_t *body, int32_t length, uint32_t *alert) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    if (length != 12) {
        *alert = TLS1_ALERT_DECODEERROR;
        return 0;
    }
    // Without FinishedReady the expected bytes were never computed, so there is nothing to compare
    // with. The comparison takes the same time wherever the bytes differ.
    if (!context->FinishedReady ||
        !Memory_EqualsConstantTime(body, context->ExpectedFinished, 12)) {
        TLS1_Log(tls, 1, "TLS1 server finished does not verify");
        *alert = TLS1_ALERT_HANDSHAKEFAILURE;
        return 0;
    }
    // No type is accepted in state 0, so a HelloRequest is the one handshake message still
    // tolerated.
    tls->ExpectedHandshake = 0;
    // Interlocked because TLS1_IsHandshakeComplete reads the field without the lock.
    Platform_InterlockedCompareExchange(&tls->HandshakeComplete, 1, 0);
    return 1;
}

// ---- Messages in order

static int TLS1_IsExpected(TLS1 *tls, uint8_t type) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    // The states run 2, 11, 13, then 14 if a certificate was requested, then 20 and finally 0. A
    // message that is repeated, skipped or out of order fails here.
    switch (type) {
        case 2:
            return tls->ExpectedHandshake == 2;
        case 11:
            return tls->ExpectedHandshake == 11;
        case 13:
            return tls->ExpectedHandshake == TLS1_EXPECT_CERTREQUEST;
        case 14:
            return tls->ExpectedHandshake == TLS1_EXPECT_CERTREQUEST ||
                   tls->ExpectedHandshake == 14;
        case 20:
            // ExpectedHandshake is 20 as soon as our flight starts, so ServerChanged is needed
            // too: a Finished that arrives before the server's ChangeCipherSpec would be
            // unprotected.
            return tls->ExpectedHandshake == 20 && context->ServerChanged;
        default:
            return 0;
    }
}

// Takes one whole message, header included, checks its place in the order, hashes it and hands the
// body on. A return of 0 comes with the alert set.
static int TLS1_ProcessMessage(TLS1 *tls, const uint8_t *message, int32_t length, uint32_t *alert) {
    uint8_t type = message[0];
    const uint8_t *body = message + 4;
    int32_t bodyLength = length - 4;
    TLS1_Log(tls, 0, "Handshake State (%s): %s", "RX", TLS1_GetHandshakeName(type));
    // Handled before the order check and the hashing: it may come at any time and does not count
    // towards the handshake digests. Before the handshake completes it is ignored.
    if (type == 0) {
        if (bodyLength != 0) {
            *alert = TLS1_ALERT_DECODEERROR;
            return 0;
        }
        // Renegotiation is refused; the connection and its data go on.
        if (TLS1_IsHandshakeComplete(tls))
            TLS1_WriteAlert(tls, 1, TLS1_ALERT_NORENEGOTIATION);
        return 1;
    }
    if (type == 12) {
        TLS1_Log(tls, 1, "Server key exchange not supported");
        *alert = TLS1_ALERT_HANDSHAKEFAILURE;
        return 0;
    }
    if (!TLS1_IsExpected(tls, type)) {
        TLS1_Log(tls, 1, "Unexpected handshake message %d", type);
        *alert = TLS1_ALERT_UNEXPECTEDMESSAGE;
        return 0;
    }
    // Hashed before it is processed, because ServerHelloDone sends the client flight at once and
    // its CertificateVerify and Finished must cover that message.
    TLS1_HashMessage(tls, message, length);
    switch (type) {
        case 2:
            return TLS1_ProcessServerHello(tls, body, bodyLength, alert);
        case 11:
            return TLS1_ProcessCertificate(tls, body, bodyLength, alert);
        case 13:
            // The request's body is not read; the flag alone makes TLS1_SendFlight include a
            // certificate. State 14 rules out a second request.
            tls->Flags |= TLS1_FLAG_CERTREQUESTED;
            tls->ExpectedHandshake = 14;
            return 1;
        case 14:
            if (bodyLength != 0) {
                *alert = TLS1_ALERT_DECODEERROR;
                return 0;
            }
            if (!tls->HandshakeContext->CertificateVerified) {
                *alert = TLS1_ALERT_HANDSHAKEFAILURE;
                return 0;
            }
            return TLS1_SendFlight(tls, alert);
        default:
            return TLS1_ProcessFinished(tls, body, bodyLength, alert);
    }
}

// Messages may span records; each is taken whole once its last byte came.
int TLS1_HandshakeReceive(TLS1 *tls, const uint8_t *data, int32_t length, uint32_t *alert) {
    TLS1HandshakeContext *context = tls->HandshakeContext;
    int32_t p = 0;
    for (;;) {
        int32_t have = context->MessageLength;
        // Until the 4 header bytes are in, they are all that is wanted; then the length field
        // gives the total. The header 20, 0, 0, 12 wants 16 bytes.
        int32_t want = have < 4 ? 4 : 4 + TLS1_Get24(context->Message + 1);
        // Checked as soon as the header is complete and before any body byte is copied, so the
        // message buffer cannot overflow.
        if (want > TLS1_MAXHANDSHAKE + 4) {
            TLS1_Log(tls, 1, "Invalid SSL handshake length");
            *alert = TLS1_ALERT_HANDSHAKEFAILURE;
            return 0;
        }
        // Tested before the check for remaining input, so a message with an empty body, such as
        // ServerHelloDone, is processed as soon as its header is in.
        if (have >= 4 && have == want) {
            // Cleared before processing, since a callback may replace the context, which must not
            // be written afterwards. The bytes in Message stay valid for the call.
            context->MessageLength = 0;
            if (!TLS1_ProcessMessage(tls, context->Message, have, alert))
                return 0;
            // A client-certificate callback may have ended this handshake:
            // the rest of the record is not ours to read.
            if (tls->HandshakeContext != context ||
                (tls->ExpectedHandshake == 20 && !context->FinishedSent))
                return 1;
            continue;
        }
        if (p >= length)
            return 1;
        // Takes what the header or message still lacks, or what the record has left if that is
        // less. With 10 of 16 bytes held and 4 left, it copies 4 and waits for the next record.
        int32_t piece = want - have < length - p ? want - have : length - p;
        memcpy(context->Message + have, data + p, (size_t)piece);
        context->MessageLength += piece;
        p += piece;
    }
}
