// hmac.h - keyed digests (RFC 2104) over any hash record. The key block is
// 128 bytes for SHA-384 and SHA-512 and 64 bytes for the others, as the
// standard defines it for each digest.
// Owner: its creator; one thread at a time.
#pragma once

#include "security/hash.h"

#define HMAC_MAGIC 0xdd12155eu
#define HMAC_BLOCKSIZE 64      // MD5, SHA-1, SHA-224, SHA-256 (and the rest)
#define HMAC_MAXBLOCKSIZE 128  // SHA-384, SHA-512
#define HMAC_TEXTCAPACITY 8192

struct HMAC {
    ClassHeader Header;
    uint8_t KeyBlock[HMAC_MAXBLOCKSIZE];  // key; key ^ 0x36 inside; key ^ 0x5c after Generate
    int32_t KeyLength;                    // key bytes so far; -1 once the data phase began
    Hash *Inner;                          // owned
    uint8_t *InnerDigest;                 // owned, DigestSize bytes
};

// The key block size HMAC uses with a record.
int32_t HMAC_GetBlockSize(const HashInterface *hi);

int HMAC_Create(HMAC **out);
int HMAC_Delete(HMAC **hmac);
// Bind (or rebind; the same record again resets) the digest.
int HMAC_SetInterface(HMAC *hmac, const HashInterface *hi);
// Key in any number of pieces; 0 once data was processed or after Generate.
int HMAC_AddKey(HMAC *hmac, const void *key, int32_t length);
int HMAC_Process(HMAC *hmac, const void *data, int32_t length);
int HMAC_Generate(HMAC *hmac);
// buffer holds at least the record's DigestSize bytes.
int HMAC_GetDigest(HMAC *hmac, uint8_t *buffer, int32_t size);
// text holds HMAC_TEXTCAPACITY characters.
int HMAC_GetDigestString(HMAC *hmac, char *text);
int HMAC_Reset(HMAC *hmac);

// One-shot MACs; each step runs only if the one before succeeded.
int HMAC_Compute(const HashInterface *hi, const void *data, int32_t dataLength, const void *key,
                 int32_t keyLength, uint8_t *digest, int32_t size);
int HMAC_ComputeString(const HashInterface *hi, const void *data, int32_t dataLength,
                       const void *key, int32_t keyLength, char *text);
