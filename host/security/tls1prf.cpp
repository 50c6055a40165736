// tls1prf.cpp - the TLS pseudo-random functions: P_MD5 XOR P_SHA-1 over the
// two halves of the secret for 1.0 and 1.1, P_SHA-256 over all of it for
// 1.2.
#include "security/tls1.h"

#define TLS1_SEEDAREA 160

int TLS1_PHash(const HashInterface *hi, const uint8_t *secret, int32_t secretLength,
               const uint8_t *seed, int32_t seedLength, uint8_t *out, int32_t length) {
    SECURITY_CHECK_POINTER(hi);
    SECURITY_CHECK_POINTER(out);
    int32_t size = hi->DigestSize;
    if (seedLength < 0 || seedLength > TLS1_SEEDAREA || length < 0 || size > HASH_MAXDIGESTSIZE)
        return 0;
    // A(i) followed by the seed, so each output block is one HMAC call.
    uint8_t chain[HASH_MAXDIGESTSIZE + TLS1_SEEDAREA];
    uint8_t block[HASH_MAXDIGESTSIZE];
    memcpy(chain + size, seed, (size_t)seedLength);
    int ok = HMAC_Compute(hi, seed, seedLength, secret, secretLength, chain, size);
    for (int32_t done = 0; ok && done < length; done += size) {
        ok = HMAC_Compute(hi, chain, size + seedLength, secret, secretLength, block, size);
        for (int32_t i = 0; ok && i < size && done + i < length; i++) out[done + i] ^= block[i];
        ok = ok && HMAC_Compute(hi, chain, size, secret, secretLength, chain, size);
    }
    Security_Wipe(chain, sizeof(chain));
    Security_Wipe(block, sizeof(block));
    return ok;
}

int TLS1_PRF(uint32_t version, const uint8_t *secret, int32_t secretLength, const char *label,
             const uint8_t *seed, int32_t seedLength, uint8_t *out, int32_t length) {
    SECURITY_CHECK_POINTER(label);
    SECURITY_CHECK_POINTER(out);
    int32_t labelLength = (int32_t)strlen(label);
    if (secretLength < 0 || seedLength < 0 || labelLength + seedLength > TLS1_SEEDAREA)
        return 0;
    uint8_t full[TLS1_SEEDAREA];
    memcpy(full, label, (size_t)labelLength);
    if (seedLength > 0)
        memcpy(full + labelLength, seed, (size_t)seedLength);
    memset(out, 0, (size_t)length);
    int ok;
    if (version >= TLS1_VERSION12) {
        ok = TLS1_PHash(&SHA256Interface, secret, secretLength, full, labelLength + seedLength, out,
                        length);
    } else {
        // Halves overlap by one byte when the secret's length is odd.
        int32_t half = (secretLength + 1) / 2;
        ok = TLS1_PHash(&MD5Interface, secret, half, full, labelLength + seedLength, out, length) &&
             TLS1_PHash(&SHA1Interface, secret + secretLength - half, half, full,
                        labelLength + seedLength, out, length);
    }
    if (!ok)
        Security_Wipe(out, (size_t)length);
    return ok;
}
