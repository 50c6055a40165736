// rc4.cpp - RC4 key schedule and key stream (no bytes dropped).
#include "security/rc4.h"

#include <string.h>

int RC4_Create(void **out) {
    SECURITY_CHECK_POINTER(out);
    RC4 *rc4 = (RC4 *)SECURITY_ALLOC(sizeof(RC4));
    memset(rc4, 0, sizeof(*rc4));
    Class_Begin(&rc4->Header, RC4_MAGIC, NULL);
    Class_SetDeleteFunction(rc4, (ClassDeleteFunction)RC4_Delete);
    RC4_Reset(rc4);
    *out = rc4;
    return 1;
}

int RC4_Delete(void **handle) {
    SECURITY_CHECK_POINTER(handle);
    RC4 *rc4 = (RC4 *)*handle;
    SECURITY_CHECK(rc4, RC4_MAGIC);
    Security_Wipe(rc4->S, sizeof(rc4->S));
    Class_EndInPlace(&rc4->Header);
    SECURITY_FREE(rc4, sizeof(RC4));
    *handle = NULL;
    return 1;
}

int RC4_Reset(void *instance) {
    RC4 *rc4 = (RC4 *)instance;
    SECURITY_CHECK(rc4, RC4_MAGIC);
    rc4->I = rc4->J = 0;
    for (int k = 0; k < 256; k++) rc4->S[k] = (uint8_t)k;
    return 1;
}

int RC4_SetKey(void *instance, const void *key, int32_t length) {
    RC4 *rc4 = (RC4 *)instance;
    SECURITY_CHECK(rc4, RC4_MAGIC);
    RC4_Reset(rc4);
    // An empty key would divide by zero below; the key may come from a
    // URL segment that can be empty, so it is refused, not asserted.
    if (length < 1)
        return 0;
    SECURITY_CHECK_POINTER(key);
    if (length > RC4_MAXKEYLENGTH)
        SECURITY_ABORT("Key length too long (%d > %d)\n", (int)length, RC4_MAXKEYLENGTH + 1);
    const uint8_t *k = (const uint8_t *)key;
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = (uint8_t)(j + rc4->S[i] + k[i % length]);
        uint8_t t = rc4->S[i];
        rc4->S[i] = rc4->S[j];
        rc4->S[j] = t;
    }
    return 1;
}

int RC4_Encrypt(void *instance, const void *in, void *out, int32_t length) {
    RC4 *rc4 = (RC4 *)instance;
    SECURITY_CHECK(rc4, RC4_MAGIC);
    if (length < 1)
        return 1;
    SECURITY_CHECK_POINTER(in);
    SECURITY_CHECK_POINTER(out);
    const uint8_t *src = (const uint8_t *)in;
    uint8_t *dst = (uint8_t *)out;
    uint8_t i = rc4->I, j = rc4->J;
    uint8_t *s = rc4->S;
    for (int32_t n = 0; n < length; n++) {
        i = (uint8_t)(i + 1);
        uint8_t si = s[i];
        j = (uint8_t)(j + si);
        uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        dst[n] = (uint8_t)(src[n] ^ s[(uint8_t)(si + sj)]);
    }
    rc4->I = i;
    rc4->J = j;
    return 1;
}

int RC4_Decrypt(void *instance, const void *in, void *out, int32_t length) {
    return RC4_Encrypt(instance, in, out, length);
}

const CryptInterface RC4Interface = {
    "RC4",       0,
    RC4_Create,   // Create
    RC4_Delete,   // Delete
    RC4_SetKey,   // SetKey
    RC4_Encrypt,  // Encrypt: key stream
    RC4_Decrypt,  // Decrypt: the same key stream
    NULL,         // EncryptIV: a stream cipher has no IV
    NULL,         // DecryptIV
};
