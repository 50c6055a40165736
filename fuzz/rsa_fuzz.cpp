// Fuzzes RSA signature checks with hostile keys and signatures (they come
// from certificates), and checks the fast modular exponentiation against a
// plain square-and-multiply over the same inputs, on both Montgomery rows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "security/bigint.h"
#include "security/montgomery.h"
#include "security/rsa.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return Core_Init(0);
}

// r = b^e mod m by the bits of e from the top, with BigInt_Mul and BigInt_Mod.
static void SlowModExp(BigInt *r, BigInt *b, BigInt *e, BigInt *m) {
    BigInt *t = NULL, *s = NULL, *base = NULL;
    BigInt_Create(&t);
    BigInt_Create(&s);
    BigInt_Create(&base);
    BigInt_Mod(s, base, b, m);
    BigInt_SetWord(r, 1);
    for (int32_t i = BigInt_NumBits(e) - 1; i >= 0; i--) {
        BigInt_Mul(s, t, r, r);
        BigInt_Mod(s, r, t, m);
        if (BigInt_IsBitSet(e, i)) {
            BigInt_Mul(s, t, r, base);
            BigInt_Mod(s, r, t, m);
        }
    }
    BigInt_Delete(&t);
    BigInt_Delete(&s);
    BigInt_Delete(&base);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > 600)
        return 0;
    size_t nLength = 1 + data[0] % 64, eLength = 1 + data[1] % 9;
    static const int32_t digestSizes[] = {16, 20, 28, 32, 48, 64, 0, 1};
    int32_t digestSize = digestSizes[data[2] % 8];
    const uint8_t *p = data + 3;
    size_t left = size - 3;
    if (left < nLength + eLength)
        return 0;
    const uint8_t *n = p, *e = p + nLength;
    p += nLength + eLength;
    left -= nLength + eLength;
    uint8_t digest[64] = {0};
    memcpy(digest, p, left < 64 ? left : 64);
    const uint8_t *signature = p;
    int32_t signatureLength = (int32_t)left;

    RSA *rsa = NULL;
    RSA_Create(&rsa);
    BigInt_FromBytes(rsa->Modulus, n, (int32_t)nLength);
    BigInt_FromBytes(rsa->PublicExponent, e, (int32_t)eLength);
    int verified = RSA_VerifyDigest(rsa, digest, digestSize, signature, signatureLength);
    Check(verified == 0 || verified == 1);
    uint8_t secret[48] = {0}, out[1024];
    int32_t written = 0;
    if (RSA_EncryptPreMasterSecret(rsa, secret, out, &written))
        Check(written == BigInt_NumBytes(rsa->Modulus));

    // Self-differential of the exponentiation over the same numbers.
    if (rsa->Modulus->Top > 0 && !(rsa->Modulus->Top == 1 && rsa->Modulus->Words[0] == 1)) {
        BigInt *base = NULL, *fast = NULL, *slow = NULL, *portable = NULL;
        BigInt_Create(&base);
        BigInt_Create(&fast);
        BigInt_Create(&slow);
        BigInt_Create(&portable);
        BigInt_FromBytes(base, signature, signatureLength > 80 ? 80 : signatureLength);
        Check(BigInt_ModExp(fast, base, rsa->PublicExponent, rsa->Modulus) == 1);
        // The portable Montgomery row gives what the mulx/adx one gives.
        Montgomery_SetAcceleration(0);
        Check(BigInt_ModExp(portable, base, rsa->PublicExponent, rsa->Modulus) == 1);
        Montgomery_SetAcceleration(1);
        Check(BigInt_Equals(fast, portable) == 1);
        if (rsa->PublicExponent->Top > 0) {
            SlowModExp(slow, base, rsa->PublicExponent, rsa->Modulus);
            Check(BigInt_Equals(fast, slow) == 1);
        }
        BigInt_Delete(&base);
        BigInt_Delete(&fast);
        BigInt_Delete(&slow);
        BigInt_Delete(&portable);
    }
    RSA_Delete(&rsa);
    return 0;
}
