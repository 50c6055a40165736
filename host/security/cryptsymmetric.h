// cryptsymmetric.h - one record of operations per symmetric cipher, and
// the CryptSymmetric object that binds one and forwards to it.
// Records are constants; an object belongs to one thread at a time.
#pragma once

#include "security/secbase.h"

// Input and output may be the same buffer for every operation.
struct CryptInterface {
    const char *Name;
    int32_t BlockSize;  // 16 for AES; 0 for a stream cipher
    int (*Create)(void **instance);
    int (*Delete)(void **instance);
    int (*SetKey)(void *instance, const void *key, int32_t length);
    int (*Encrypt)(void *instance, const void *in, void *out, int32_t length);
    int (*Decrypt)(void *instance, const void *in, void *out, int32_t length);
    // CBC with the chain kept in the caller's IV buffer; NULL for RC4.
    int (*EncryptIV)(void *instance, uint8_t *iv, int32_t ivLength, const void *in, void *out,
                     int32_t length);
    int (*DecryptIV)(void *instance, uint8_t *iv, int32_t ivLength, const void *in, void *out,
                     int32_t length);
};

extern const CryptInterface AESInterface;
extern const CryptInterface RC4Interface;

#define CRYPTSYMMETRIC_MAGIC 0x9afb13ceu

struct CryptSymmetric {
    ClassHeader Header;
    void *Context;                 // owned; made by Cipher->Create
    const CryptInterface *Cipher;  // bound record or NULL
};

int CryptSymmetric_Create(CryptSymmetric **out);
int CryptSymmetric_Delete(CryptSymmetric **cs);
// Binds the record with a fresh keyless instance (also when it is the one
// already bound: the key is then gone).
int CryptSymmetric_SetCipher(CryptSymmetric *cs, const CryptInterface *cipher);
int CryptSymmetric_SetKey(CryptSymmetric *cs, const void *key, int32_t length);
int CryptSymmetric_Encrypt(CryptSymmetric *cs, const void *in, void *out, int32_t length);
int CryptSymmetric_Decrypt(CryptSymmetric *cs, const void *in, void *out, int32_t length);
int CryptSymmetric_EncryptIV(CryptSymmetric *cs, uint8_t *iv, int32_t ivLength, const void *in,
                             void *out, int32_t length);
int CryptSymmetric_DecryptIV(CryptSymmetric *cs, uint8_t *iv, int32_t ivLength, const void *in,
                             void *out, int32_t length);
