// rc4.h - the RC4 stream cipher behind the "RC4" cipher record. The key
// stream continues from call to call until the next RC4_SetKey; decrypting
// is the same operation. One thread at a time.
#pragma once

#include "security/cryptsymmetric.h"

#define RC4_MAGIC 0x4d6f4aaau
#define RC4_MAXKEYLENGTH 255

struct RC4 {
    ClassHeader Header;
    uint8_t I;
    uint8_t J;
    uint8_t S[256];
};

int RC4_Create(void **out);
int RC4_Delete(void **rc4);
int RC4_Reset(void *rc4);
// Keys are 1 to 255 bytes: an empty key answers 0 (the cipher keeps no
// key); 256 bytes or more is a programming error.
int RC4_SetKey(void *rc4, const void *key, int32_t length);
int RC4_Encrypt(void *rc4, const void *in, void *out, int32_t length);
int RC4_Decrypt(void *rc4, const void *in, void *out, int32_t length);
