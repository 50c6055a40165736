// tls1.h - the TLS 1.0, 1.1 and 1.2 client: RSA key exchange with AES-CBC
// or RC4 and an HMAC. It does no I/O: the owner feeds it received bytes,
// takes record bytes for the socket and exchanges application data through
// a DupStream.
// Threads: every operation of one object runs under the object's own lock,
// so a connection may receive on one worker thread and send on another;
// TLS1_GetError and TLS1_IsHandshakeComplete only read interlocked fields.
// The process-wide settings are set at start-up, before connections start.
#pragma once

#include "core/dupstream.h"
#include "core/sync.h"
#include "security/cryptsymmetric.h"
#include "security/hash.h"
#include "security/hmac.h"
#include "security/pkcs12.h"
#include "security/x509.h"

#define TLS1_MAGIC 0xb292972fu

#define TLS1_VERSION10 0x31
#define TLS1_VERSION11 0x32
#define TLS1_VERSION12 0x33

// Record types.
#define TLS1_CHANGECIPHERSPEC 20
#define TLS1_ALERT 21
#define TLS1_HANDSHAKE 22
#define TLS1_APPLICATIONDATA 23

// Alert numbers kept in Error.
#define TLS1_ALERT_CLOSENOTIFY 0
#define TLS1_ALERT_UNEXPECTEDMESSAGE 10
#define TLS1_ALERT_BADRECORDMAC 20
#define TLS1_ALERT_HANDSHAKEFAILURE 40
#define TLS1_ALERT_BADCERTIFICATE 42
#define TLS1_ALERT_ILLEGALPARAMETER 47
#define TLS1_ALERT_DECODEERROR 50
#define TLS1_ALERT_DECRYPTERROR 51
#define TLS1_ALERT_INVALIDVERSION 70
#define TLS1_ALERT_NORENEGOTIATION 100

// Flags.
#define TLS1_FLAG_HEADER 0x01          // a record header is expected next
#define TLS1_FLAG_WRITEPROTECTED 0x02  // sent records are protected
#define TLS1_FLAG_READPROTECTED 0x04   // received records are protected
#define TLS1_FLAG_CLIENT 0x10
#define TLS1_FLAG_CERTREQUESTED 0x20  // the server asked for a client certificate
#define TLS1_FLAG_CLOSENOTIFY 0x40    // close_notify received (and answered)
#define TLS1_FLAG_FATALSENT 0x80      // our fatal alert is written

#define TLS1_RECORDAREA 18432  // room a record needs before it is started
#define TLS1_MAXFRAGMENT 16384
#define TLS1_MAXRECORD 17403  // largest body accepted
#define TLS1_MAXHANDSHAKE 65536
#define TLS1_MAXHOSTNAME 253
#define TLS1_KEYAREA 320

struct TLS1CipherInfo {
    const char *Name;
    uint8_t Suite;  // second byte; the first is 0
    int32_t KeySize;
    int32_t IVSize;
    int32_t BlockSize;
    const CryptInterface *Crypt;
    const HashInterface *MAC;
    uint32_t Enabled;
};

struct TLS1HandshakeContext;
struct TLS1;

// Asked when the server wants a certificate and none is set; its result is
// the result of processing the ServerHelloDone.
typedef int (*TLS1CertificateCallback)(TLS1 *tls, void *user);

struct TLS1 {
    ClassHeader Header;
    TraceContext Trace;
    uint32_t TraceInfo;  // the "TLS1" category is on
    CriticalSection *Lock;
    X509 *ServerCertificate;
    PKCS12 *ClientCertificate;
    HMAC *MAC;
    CryptSymmetric *WriteCipher;
    CryptSymmetric *ReadCipher;
    BufferIO *Input;
    DupStream *Records;
    const TLS1CipherInfo *CipherInfo;
    uint32_t ExpectedHandshake;
    volatile int32_t HandshakeComplete;
    uint32_t Version;
    volatile int32_t Error;
    uint8_t CipherSuite;
    uint32_t Flags;
    int32_t BytesNeeded;
    uint8_t MACClient[TLS1_KEYAREA];
    uint8_t MACServer[TLS1_KEYAREA];
    uint8_t RecordHeader[5];
    uint8_t ReadSequence[8];
    uint8_t WriteSequence[8];
    uint8_t ClientIV[TLS1_KEYAREA];
    uint8_t ServerIV[TLS1_KEYAREA];
    char HostName[512];
    TLS1HandshakeContext *HandshakeContext;
    TLS1CertificateCallback CertificateCallback;
    void *CertificateUser;
};

// Settings ---------------------------------------------------------------
// "1.0", "1.1", "1.2" and 0x31..0x33; anything else is 0 / "Unknown".
uint8_t TLS1_ParseVersion(const char *text);
const char *TLS1_GetVersionString(uint32_t version);
int TLS1_SetVersionMin(uint8_t version);
int TLS1_SetVersionMax(uint8_t version);
uint8_t TLS1_GetVersionMin(void);
uint8_t TLS1_GetVersionMax(void);
// Suite byte of a table name (any ASCII case), 0 when unknown.
uint8_t TLS1_GetCipherId(const char *name);
int TLS1_EnableCipher(uint8_t suite);
// "TLS1.VersionMin", "TLS1.VersionMax" (both "1.2" by default) and
// "TLS1.Cipher" (the four AES suites by default; RC4 only when named).
// NULL applies the defaults.
int TLS1_ApplyOptions(struct Config *config);
// Test aid: the state before any configuration (1.2 only, no suite).
int TLS1_ResetSettings(void);
const TLS1CipherInfo *TLS1_GetCipherTable(int32_t *count);
const char *TLS1_GetAlertName(uint32_t code);
const char *TLS1_GetHandshakeName(uint32_t type);

// The object --------------------------------------------------------------
int TLS1_Create(TLS1 **out);
int TLS1_Delete(TLS1 **tls);
// Lines go through the owner's print function under its name; NULL restores
// our own.
int TLS1_SetLogOwner(TLS1 *tls, const TraceContext *owner);
int TLS1_SetClientCertificateCallback(TLS1 *tls, void *user, TLS1CertificateCallback callback);
// PKCS #12 bytes and password; NULL data only clears.
int TLS1_SetClientCertificate(TLS1 *tls, const uint8_t *data, int32_t length, const char *password);
int TLS1_HasHandshakeContext(TLS1 *tls);
// Sends the ClientHello; host NULL or "" keeps the stored name.
int TLS1_Start(TLS1 *tls, const char *host, uint32_t *alert);
int TLS1_Reset(TLS1 *tls);

// Record bytes for the network.
int TLS1_GetOutputLength(TLS1 *tls, int32_t *count);
int TLS1_TakeOutput(TLS1 *tls, void *buffer, int32_t size, int32_t *count);
// Bytes from the network; 0 on failure (the alert in TLS1_GetError).
int TLS1_Receive(TLS1 *tls, const void *data, int32_t length);
// Encrypts up to one record of the owner's pending write side; 1 when
// something was written. Nothing before the handshake completes.
int TLS1_Send(TLS1 *tls, DupStream *owner);
int TLS1_WriteApplicationData(TLS1 *tls, const void *data, int32_t length, int32_t *count);
// Decrypted application data.
int TLS1_GetPlaintextLength(TLS1 *tls, int32_t *count);
int TLS1_GetPlaintextSpace(TLS1 *tls, int32_t *count);
int TLS1_MovePlaintext(TLS1 *tls, DupStream *owner);
int TLS1_ReadPlaintext(TLS1 *tls, void *buffer, int32_t size, int32_t *count);
// Writes our close_notify.
int TLS1_SendCloseNotify(TLS1 *tls);

int TLS1_IsHandshakeComplete(TLS1 *tls);
int TLS1_IsClosed(TLS1 *tls);  // close_notify received
int TLS1_GetError(TLS1 *tls, uint32_t *code);
int TLS1_ClearError(TLS1 *tls);

// Key derivation: PRF(secret, label + seed) of the version into out.
int TLS1_PRF(uint32_t version, const uint8_t *secret, int32_t secretLength, const char *label,
             const uint8_t *seed, int32_t seedLength, uint8_t *out, int32_t length);
// P_hash of one digest, XORed into out.
int TLS1_PHash(const HashInterface *hi, const uint8_t *secret, int32_t secretLength,
               const uint8_t *seed, int32_t seedLength, uint8_t *out, int32_t length);
