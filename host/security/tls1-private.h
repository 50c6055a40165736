// tls1-private.h - what the record layer and the handshake of the TLS
// client share. Internal to host/security.
#pragma once

#include "security/tls1.h"

// Per-handshake state, dropped by TLS1_Reset.
struct TLS1HandshakeContext {
    Hash *Running[3];   // MD5, SHA-1, SHA-256 of the handshake messages
    uint8_t *KeyBlock;  // owned, KeyBlockSize bytes once derived
    int32_t KeyBlockSize;
    uint8_t ExpectedFinished[12];
    uint8_t MasterSecret[48];
    uint8_t ClientRandom[32];
    uint8_t ServerRandom[32];
    uint8_t *Message;  // owned, TLS1_MAXHANDSHAKE + 4: a message spanning records
    int32_t MessageLength;
    uint32_t CertificateVerified;  // the server's chain passed in this handshake
    uint32_t MasterReady;
    uint32_t FinishedSent;   // our Finished is written
    uint32_t ServerChanged;  // the server's ChangeCipherSpec arrived
    uint32_t FinishedReady;  // ExpectedFinished holds the server's verify data
};

#define TLS1_RUNNING_MD5 0
#define TLS1_RUNNING_SHA1 1
#define TLS1_RUNNING_SHA256 2

// Keeps the first failure; later codes are dropped.
void TLS1_SetError(TLS1 *tls, uint32_t code);
// Back to the state before any handshake: keys, sequence numbers, the
// server's certificate and buffered bytes go; the host name, the client
// certificate and the error stay. Called with the lock held.
void TLS1_ForgetConnection(TLS1 *tls);
// always 1: error lines, written whatever the trace category says.
void TLS1_Log(TLS1 *tls, int always, const char *format, ...);
// One record of at most TLS1_MAXFRAGMENT bytes, protected when the write
// direction is; handshake messages go into the running hashes.
int TLS1_WriteRecord(TLS1 *tls, uint8_t type, const uint8_t *data, int32_t length);
int TLS1_WriteAlert(TLS1 *tls, uint8_t level, uint8_t code);

int TLS1_HandshakeCreate(TLS1HandshakeContext **out);
int TLS1_HandshakeDelete(TLS1HandshakeContext **context);
// The handshake bytes of one record; 0 with the alert in *alert.
int TLS1_HandshakeReceive(TLS1 *tls, const uint8_t *data, int32_t length, uint32_t *alert);
// The server's ChangeCipherSpec body; 0 with the alert in *alert.
int TLS1_HandshakeChangeCipher(TLS1 *tls, const uint8_t *body, int32_t length, uint32_t *alert);
int TLS1_HandshakeSendClientHello(TLS1 *tls, uint32_t *alert);
void TLS1_HashMessage(TLS1 *tls, const uint8_t *message, int32_t length);
// 1 sending, 0 receiving.
int TLS1_InstallKeys(TLS1 *tls, int sending);
