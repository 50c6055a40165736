// des.h - DES (FIPS 46-3) encryption only, ECB over 8-byte blocks, for the
// NTLM responses of the HTTP client. A short final block is completed with
// zero bytes, so the output is the length rounded up to a multiple of 8.
// Owner: its creator; one thread at a time.
#pragma once

#include "security/secbase.h"

#define DES_MAGIC 0x1acb0abdu
#define DES_KEYSIZE 8

struct DES {
    ClassHeader Header;
    uint32_t Subkeys[32];  // per round: high and low 24 bits of the 48-bit key
};

int DES_Create(DES **out);
int DES_Delete(DES **des);
// The key is 8 bytes (parity bits ignored); other lengths log and answer
// 0, keeping the previous subkeys.
int DES_SetKey(DES *des, const void *key, int32_t length);
// out holds the length rounded up to a multiple of 8.
int DES_Encrypt(DES *des, const void *in, void *out, int32_t length);
