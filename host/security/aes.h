// aes.h - AES (FIPS-197) behind the "AES" cipher record: ECB and CBC, the
// CBC chain kept in the caller's IV buffer. Table-driven, with AES-NI used
// where CPUID reports it; results are the same either way.
// Every object computes its own tables; one thread at a time.
#pragma once

#include "security/cryptsymmetric.h"

#define AES_MAGIC 0x505c4ff2u
#define AES_BLOCKSIZE 16

struct AES {
    ClassHeader Header;
    uint32_t EncryptKeys[64];  // round keys, big-endian words
    uint32_t DecryptKeys[64];  // equivalent inverse cipher, reverse round order
    int32_t Rounds;            // 10, 12 or 14
    uint32_t FSb[256];         // forward S-box
    uint32_t FT0[256], FT1[256], FT2[256], FT3[256];
    uint32_t RSb[256];  // inverse S-box
    uint32_t RT0[256], RT1[256], RT2[256], RT3[256];
    uint32_t RCON[10];
    uint32_t KT0[256], KT1[256], KT2[256], KT3[256];  // InvMixColumns of S-box outputs
};

int AES_Create(void **out);
int AES_Delete(void **aes);
// Keys of 16, 24 or 32 bytes; any other length answers 0, key unchanged.
int AES_SetKey(void *aes, const void *key, int32_t length);
// ECB; length a multiple of 16, else a message and 0.
int AES_Encrypt(void *aes, const void *in, void *out, int32_t length);
int AES_Decrypt(void *aes, const void *in, void *out, int32_t length);
// CBC; iv (ivLength >= 16) ends holding the last cipher block, so a
// following call continues the chain.
int AES_EncryptIV(void *aes, uint8_t *iv, int32_t ivLength, const void *in, void *out,
                  int32_t length);
int AES_DecryptIV(void *aes, uint8_t *iv, int32_t ivLength, const void *in, void *out,
                  int32_t length);
int AES_EncryptBlock(AES *aes, const uint8_t in[16], uint8_t out[16]);
int AES_DecryptBlock(AES *aes, const uint8_t in[16], uint8_t out[16]);

// Test and benchmark hook: 0 forces the tables, 1 allows AES-NI again.
// Answers 1 when AES-NI now runs.
int AES_SetAcceleration(int enabled);
