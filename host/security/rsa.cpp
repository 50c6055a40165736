// rsa.cpp - PKCS #1 v1.5 encodings over the big integers.
#include "security/rsa.h"

#include <string.h>

#include "core/system.h"
#include "security/asn.h"

// Size of the stack blocks below. RSA_CheckModulus has to pass before any of them is filled with k
// bytes, k being the modulus length.
#define RSA_BLOCKSIZE (RSA_MAXMODULUSBITS / 8)

// The five integers live as long as the object. Input and Output are working space shared by all
// operations, so two operations on one object must not overlap.
int RSA_Create(RSA **out) {
    SECURITY_CHECK_POINTER(out);
    RSA *rsa = (RSA *)SECURITY_ALLOC(sizeof(RSA));
    memset(rsa, 0, sizeof(*rsa));
    Class_Begin(&rsa->Header, RSA_MAGIC, NULL);
    Class_SetDeleteFunction(rsa, (ClassDeleteFunction)RSA_Delete);
    BigInt_Create(&rsa->Modulus);
    BigInt_Create(&rsa->PublicExponent);
    BigInt_Create(&rsa->PrivateExponent);
    BigInt_Create(&rsa->Input);
    BigInt_Create(&rsa->Output);
    *out = rsa;
    return 1;
}

int RSA_Delete(RSA **handle) {
    SECURITY_CHECK_POINTER(handle);
    RSA *rsa = *handle;
    SECURITY_CHECK(rsa, RSA_MAGIC);
    // BigInt_Delete wipes the words before it frees them.
    BigInt_Delete(&rsa->Modulus);
    BigInt_Delete(&rsa->PublicExponent);
    BigInt_Delete(&rsa->PrivateExponent);
    BigInt_Delete(&rsa->Input);
    BigInt_Delete(&rsa->Output);
    Class_EndInPlace(&rsa->Header);
    SECURITY_FREE(rsa, sizeof(RSA));
    *handle = NULL;
    return 1;
}

static void RSA_WipeValue(BigInt *bi) {
    // The wipe covers the whole capacity, not just the words in use, because a longer earlier
    // value may have left words above the current top. The buffer stays allocated for reuse.
    if (bi->Words != NULL)
        Security_Wipe(bi->Words, (size_t)bi->Capacity * 4);
    BigInt_SetZero(bi);
}

// Returns the object to the state without a key: a zero modulus fails RSA_CheckModulus, so
// signing, verifying and encrypting then answer 0.
int RSA_Clear(RSA *rsa) {
    SECURITY_CHECK(rsa, RSA_MAGIC);
    RSA_WipeValue(rsa->Modulus);
    RSA_WipeValue(rsa->PublicExponent);
    RSA_WipeValue(rsa->PrivateExponent);
    RSA_WipeValue(rsa->Input);
    RSA_WipeValue(rsa->Output);
    rsa->IsPrivate = 0;
    return 1;
}

int RSA_IsPrivate(RSA *rsa) {
    SECURITY_CHECK(rsa, RSA_MAGIC);
    return (int)rsa->IsPrivate;
}

// The size limits, checked before any arithmetic: a huge modulus or
// exponent from a certificate would otherwise cost hours.
static int RSA_CheckModulus(RSA *rsa) {
    int32_t bits = BigInt_NumBits(rsa->Modulus);
    return bits > 0 && bits <= RSA_MAXMODULUSBITS && !rsa->Modulus->Negative;
}

static int RSA_CheckPublic(RSA *rsa) {
    if (!RSA_CheckModulus(rsa))
        return 0;
    const BigInt *e = rsa->PublicExponent;
    int32_t bits = BigInt_NumBits(e);
    // Two bits still admit 2 as well as 3; the odd test below drops the 2. An even exponent has no
    // matching private exponent, since it shares the factor 2 with (p-1)(q-1).
    if (bits < 2 || bits > RSA_MAXEXPONENTBITS || e->Negative)
        return 0;                  // below 3 or too long
    return BigInt_IsBitSet(e, 0);  // odd
}

// Output = Input^exponent mod n written as exactly k big-endian bytes.
static int RSA_Exponentiate(RSA *rsa, const BigInt *exponent, uint8_t *out, int32_t k) {
    if (!BigInt_ModExp(rsa->Output, rsa->Input, exponent, rsa->Modulus))
        return 0;
    // The integer drops leading zero bytes, but the block needs them. With k = 256 and a result of
    // 254 bytes, out[0] and out[1] become zero and the value starts at out + 2.
    int32_t n = BigInt_NumBytes(rsa->Output);
    if (n > k)
        return 0;
    memset(out, 0, (size_t)(k - n));
    int32_t written = 0;
    return BigInt_ToBytes(rsa->Output, out + (k - n), n, &written);
}

// One row per digest size, which is also the lookup key in RSA_VerifyDigest. PrefixLength is
// needed because the shorter prefixes leave the end of the array unused.
struct RSA_DigestInfo {
    int32_t DigestSize;
    uint8_t Prefix[19];  // DER up to the digest, with the NULL parameter
    int32_t PrefixLength;
};

// DigestInfo prefixes (RFC 8017, 9.2 note 1).
static const RSA_DigestInfo RSA_DigestInfos[] = {
    {16,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10},
     18},
    {20,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     15},
    {32,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20},
     19},
    {48,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30},
     19},
    {64,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40},
     19},
};

// EM = 00 01 FF..FF 00 DigestInfo digest into em (k bytes); withNull 0 drops
// the NULL parameter. 0 when k is too short for eight fill bytes.
static int RSA_EncodeDigest(const RSA_DigestInfo *info, int withNull, const uint8_t *digest,
                            uint8_t *em, int32_t k) {
    // Works on a copy, since the table is shared and the form without NULL changes the bytes.
    uint8_t prefix[19];
    int32_t length = info->PrefixLength;
    memcpy(prefix, info->Prefix, (size_t)length);
    if (!withNull) {
        // Drop "05 00" and shorten both SEQUENCE lengths by two.
        memmove(prefix + length - 4, prefix + length - 2, 2);
        // For the 32-byte digest the final 04 20 has moved over 05 00, so the prefix shrinks from
        // 19 to 17 bytes; the outer length goes from 0x31 to 0x2f and the inner from 0x0d to 0x0b.
        length -= 2;
        prefix[1] = (uint8_t)(prefix[1] - 2);
        prefix[3] = (uint8_t)(prefix[3] - 2);
    }
    int32_t t = length + info->DigestSize;
    // Eleven is the three framing bytes plus eight fill bytes. A 32-byte digest with the NULL
    // gives t = 51, so k must be at least 62.
    if (k < t + 11)
        return 0;
    em[0] = 0x00;
    em[1] = 0x01;
    // With k = 256 and t = 51 there are 202 fill bytes, the zero separator is at 204, the prefix
    // starts at 205 and the digest at 224.
    memset(em + 2, 0xFF, (size_t)(k - t - 3));
    em[k - t - 1] = 0x00;
    memcpy(em + k - t, prefix, (size_t)length);
    memcpy(em + k - info->DigestSize, digest, (size_t)info->DigestSize);
    return 1;
}

// Recovers the block from the signature and compares it whole with blocks built here, instead of
// parsing it. Nothing in the padding or after the digest can therefore differ unnoticed.
int RSA_VerifyDigest(RSA *rsa, const uint8_t *digest, int32_t digestSize, const uint8_t *signature,
                     int32_t signatureLength) {
    SECURITY_CHECK(rsa, RSA_MAGIC);
    const RSA_DigestInfo *info = NULL;
    // The size alone selects the prefix; a size without a row fails.
    for (const RSA_DigestInfo &d : RSA_DigestInfos)
        if (d.DigestSize == digestSize)
            info = &d;
    if (info == NULL)
        return 0;
    SECURITY_CHECK_POINTER(digest);
    if (!RSA_CheckPublic(rsa))
        return 0;
    int32_t k = BigInt_NumBytes(rsa->Modulus);
    // A signature shorter than the modulus is read as a number whose leading zeros were left out;
    // a longer one is refused.
    if (signatureLength < 1 || signatureLength > k)
        return 0;
    SECURITY_CHECK_POINTER(signature);
    BigInt_FromBytes(rsa->Input, signature, signatureLength);
    // Without this test, s and s + n would both verify, as they are equal modulo n.
    if (BigInt_CompareMagnitude(rsa->Input, rsa->Modulus) >= 0)
        return 0;
    uint8_t em[RSA_BLOCKSIZE], expected[RSA_BLOCKSIZE];
    if (!RSA_Exponentiate(rsa, rsa->PublicExponent, em, k))
        return 0;
    // Both encodings are built and compared in full, whatever matched.
    int match = 0;
    // Signers differ on whether the algorithm carries the NULL parameter, so either form is
    // accepted. If k is too short for a form, that form cannot match.
    for (int withNull = 1; withNull >= 0; withNull--) {
        if (RSA_EncodeDigest(info, withNull, digest, expected, k))
            match |= Memory_EqualsConstantTime(em, expected, k);
    }
    return match;
}

static int RSA_ExponentiatePrivate(RSA *rsa, uint8_t *out, int32_t k);

// Signs the data exactly as given in type 1 padding. No DigestInfo is added, so a caller whose
// verifier expects one must include it in data.
int RSA_Sign(RSA *rsa, const uint8_t *data, int32_t length, uint8_t *out, int32_t capacity,
             int32_t *written) {
    SECURITY_CHECK(rsa, RSA_MAGIC);
    SECURITY_CHECK_POINTER(out);
    SECURITY_CHECK_POINTER(written);
    // RSA_ImportPublicKey leaves the private exponent at zero, so an object holding just a public
    // key is refused here.
    if (!RSA_CheckModulus(rsa) || rsa->PrivateExponent->Top == 0)
        return 0;
    int32_t k = BigInt_NumBytes(rsa->Modulus);
    // At least eight fill bytes before the data; room for k + 1 bytes.
    if (length < 0 || length > k - 11 || capacity < k + 1)
        return 0;
    if (length > 0)
        SECURITY_CHECK_POINTER(data);
    // With k = 256 and 36 bytes of data, the fill is 217 bytes, the separator is at 219 and the
    // data takes 220 to 255.
    int32_t fill = k - length - 3;
    uint8_t block[RSA_BLOCKSIZE];
    block[0] = 0x00;
    block[1] = 0x01;
    memset(block + 2, 0xFF, (size_t)fill);
    block[2 + fill] = 0x00;
    if (length > 0)
        memcpy(block + 3 + fill, data, (size_t)length);
    // The leading zero byte keeps the number below the modulus, whose top byte is not zero.
    BigInt_FromBytes(rsa->Input, block, k);
    int ok = RSA_ExponentiatePrivate(rsa, out, k);
    // Wiped on success and failure alike, before the result is looked at.
    RSA_WipeValue(rsa->Input);
    RSA_WipeValue(rsa->Output);
    if (!ok)
        return 0;
    *written = k;
    return 1;
}

// Type 2 padding, with random fill, so encrypting the same secret twice gives different blocks.
// written is set on success alone.
int RSA_EncryptPreMasterSecret(RSA *rsa, const uint8_t *secret, uint8_t *out, int32_t *written) {
    SECURITY_CHECK(rsa, RSA_MAGIC);
    SECURITY_CHECK_POINTER(secret);
    SECURITY_CHECK_POINTER(out);
    SECURITY_CHECK_POINTER(written);
    if (!RSA_CheckPublic(rsa))
        return 0;
    int32_t k = BigInt_NumBytes(rsa->Modulus);
    // At least eight fill bytes (k >= 59); blocks above 1017 bytes are
    // refused as before.
    if (k < RSA_PREMASTERSIZE + 3 + 8 || k > 1017)
        return 0;
    // With k = 256 and the 48-byte secret, the fill is 205 bytes and the secret starts at 208.
    int32_t fill = k - RSA_PREMASTERSIZE - 3;
    uint8_t block[RSA_BLOCKSIZE];
    block[0] = 0x00;
    block[1] = 0x02;
    if (!Platform_GetRandomBytes(block + 2, fill))
        return 0;
    // The receiver takes the first zero after the two header bytes as the end of the fill, so a
    // random zero there would shift the start of the secret.
    for (int32_t i = 0; i < fill; i++)
        if (block[2 + i] == 0x00)
            block[2 + i] = 0x01;
    block[2 + fill] = 0x00;
    memcpy(block + 3 + fill, secret, RSA_PREMASTERSIZE);
    BigInt_FromBytes(rsa->Input, block, k);
    // The block holds the secret in clear and is not needed once Input has it. The earlier return,
    // when random bytes fail, comes before the secret is copied in.
    Security_Wipe(block, sizeof(block));
    int ok = RSA_Exponentiate(rsa, rsa->PublicExponent, out, k);
    RSA_WipeValue(rsa->Input);
    RSA_WipeValue(rsa->Output);
    if (!ok)
        return 0;
    *written = k;
    return 1;
}

// Key import ------------------------------------------------------------

// The key SEQUENCE's INTEGERs from index first on into values, in order.
static int RSA_ReadIntegers(const uint8_t *der, int32_t length, int32_t first, BigInt **values,
                            int32_t count) {
    if (der == NULL || length < 1)
        return 0;
    ASN *root = NULL;
    ASN_Create(&root);
    int ok = ASN_Decode(root, der, length);
    int32_t top = 0;
    ASN_GetChildCount(root, &top);
    ASN *key = ASN_GetChild(root, 0);
    // One top-level element, a SEQUENCE, is required. ok is tested first, so key is not
    // dereferenced after a failed decode.
    ok = ok && top == 1 && key->Tag == (ASN_CONSTRUCTED | ASN_TAG_SEQUENCE);
    for (int32_t i = 0; ok && i < count; i++) {
        // Elements after the last one asked for are ignored. A failure midway leaves the earlier
        // values filled in, which is why both importers clear the key when this answers 0.
        ASN *value = ASN_GetChild(key, first + i);
        ok = value != NULL && value->Tag == ASN_TAG_INTEGER && ASN_GetBigInt(value, values[i]);
    }
    ASN_Delete(&root);
    return ok;
}

int RSA_ImportPublicKey(RSA *rsa, const uint8_t *der, int32_t length) {
    SECURITY_CHECK(rsa, RSA_MAGIC);
    // The old key goes first, so a failed import leaves no key rather than the previous one.
    RSA_Clear(rsa);
    BigInt *values[] = {rsa->Modulus, rsa->PublicExponent};
    if (!RSA_ReadIntegers(der, length, 0, values, 2) || !RSA_CheckPublic(rsa)) {
        RSA_Clear(rsa);
        return 0;
    }
    return 1;
}

// 1 when p * q == n: the primes belong to this key.
static int RSA_CheckPrimes(RSA *rsa, BigInt *p, BigInt *q) {
    BigInt *scratch = NULL, *product = NULL;
    BigInt_Create(&scratch);
    BigInt_Create(&product);
    // The product lands in the second argument; the first is working space.
    BigInt_Mul(scratch, product, p, q);
    int ok = BigInt_Equals(product, rsa->Modulus);
    BigInt_Delete(&scratch);
    BigInt_Delete(&product);
    return ok;
}

int RSA_ImportPrivateKey(RSA *rsa, const uint8_t *der, int32_t length) {
    SECURITY_CHECK(rsa, RSA_MAGIC);
    RSA_Clear(rsa);
    BigInt *version = NULL, *p = NULL, *q = NULL;
    BigInt_Create(&version);
    BigInt_Create(&p);
    BigInt_Create(&q);
    // The order is that of the PKCS #1 private key. The primes are read just for the check below
    // and not kept; signing uses the full private exponent.
    BigInt *values[] = {version, rsa->Modulus, rsa->PublicExponent, rsa->PrivateExponent, p, q};
    // The order matters: the size limits in RSA_CheckPublic pass before the primes are multiplied.
    // Version 0 is the two-prime form, which the product test relies on.
    int ok = RSA_ReadIntegers(der, length, 0, values, 6) && version->Top == 0 &&
             RSA_CheckPublic(rsa) && rsa->PrivateExponent->Top > 0 &&
             BigInt_CompareMagnitude(rsa->PrivateExponent, rsa->Modulus) < 0 &&
             RSA_CheckPrimes(rsa, p, q);
    BigInt_Delete(&version);
    BigInt_Delete(&p);
    BigInt_Delete(&q);
    if (!ok) {
        RSA_Clear(rsa);
        return 0;
    }
    // Set last, so the flag stands just for a key that passed the whole chain.
    rsa->IsPrivate = 1;
    return 1;
}

// Blinding ---------------------------------------------------------------

// r = a^-1 mod n for odd n (binary extended Euclid); 0 when a and n share a
// factor. Values stay in (-n, n) throughout.
static int RSA_ModInverse(BigInt *r, const BigInt *a, const BigInt *n) {
    BigInt *u = NULL, *v = NULL, *x1 = NULL, *x2 = NULL, *scratch = NULL;
    BigInt_Create(&u);
    BigInt_Create(&v);
    BigInt_Create(&x1);
    BigInt_Create(&x2);
    BigInt_Create(&scratch);
    // Two relations hold from here on, modulo n: u = x1 * a and v = x2 * a. When u or v reaches 1,
    // its partner is the inverse. For a = 3 and n = 7, v goes 7, 4, 2, 1 while x2 goes 0, -1, 3,
    // 5, and 3 * 5 = 15 is 1 modulo 7.
    BigInt_Copy(u, a);
    BigInt_Copy(v, n);
    BigInt_SetWord(x1, 1);
    BigInt_SetZero(x2);
    int ok = 0;
    for (;;) {
        // Equal values above 1 subtract to zero, which shows a common factor: a = 3 and n = 9
        // bring both to 3, then u to 0. Leaving here also keeps the halving loop below from
        // running forever on zero.
        if (u->Top == 0 || v->Top == 0)
            break;  // gcd above 1
        if (u->Top == 1 && u->Words[0] == 1) {
            ok = BigInt_Mod(scratch, r, x1, n);
            break;
        }
        if (v->Top == 1 && v->Words[0] == 1) {
            ok = BigInt_Mod(scratch, r, x2, n);
            break;
        }
        BigInt *pairs[2][2] = {{u, x1}, {v, x2}};
        for (auto &pair : pairs) {
            while (!BigInt_IsBitSet(pair[0], 0)) {
                BigInt_ShiftRight1(pair[0], pair[0]);
                // Halving must be exact. Adding the odd n to an odd partner makes it even without
                // changing it modulo n.
                if (BigInt_IsBitSet(pair[1], 0))
                    BigInt_Add(pair[1], pair[1], n);
                BigInt_ShiftRight1(pair[1], pair[1]);
            }
        }
        // Both values are odd now, so their difference is even and the next round halves it at
        // least once. Subtracting the smaller keeps u and v from going negative.
        if (BigInt_CompareMagnitude(u, v) >= 0) {
            BigInt_Sub(u, u, v);
            BigInt_Sub(x1, x1, x2);
        } else {
            BigInt_Sub(v, v, u);
            BigInt_Sub(x2, x2, x1);
        }
    }
    // These values derive from the blind, so they are wiped as well as freed.
    BigInt *all[] = {u, v, x1, x2, scratch};
    for (BigInt *&b : all) {
        RSA_WipeValue(b);
        BigInt_Delete(&b);
    }
    return ok;
}

// Output = Input^d mod n through a random blind r: (Input * r^e)^d * r^-1,
// so the time of the exponentiation tells nothing about Input.
static int RSA_ExponentiatePrivate(RSA *rsa, uint8_t *out, int32_t k) {
    if (!RSA_CheckPublic(rsa))
        return 0;  // no usable e: nothing to blind with
    BigInt *r = NULL, *inverse = NULL, *blind = NULL, *t = NULL, *scratch = NULL;
    BigInt_Create(&r);
    BigInt_Create(&inverse);
    BigInt_Create(&blind);
    BigInt_Create(&t);
    BigInt_Create(&scratch);
    uint8_t random[RSA_BLOCKSIZE];
    int ok = 0;
    // A candidate fails when it reduces to zero or shares a factor with n, and a new one is drawn,
    // up to eight times. Failing random bytes end the loop at once, with ok still 0.
    for (int tries = 0; tries < 8 && !ok; tries++) {
        if (!Platform_GetRandomBytes(random, k))
            break;
        BigInt_FromBytes(t, random, k);
        BigInt_Mod(scratch, r, t, rsa->Modulus);
        ok = r->Top > 0 && RSA_ModInverse(inverse, r, rsa->Modulus);
    }
    Security_Wipe(random, sizeof(random));
    // (Input * r^e)^d, then times r^-1 into Input, written out through the
    // common path with the exponent 1.
    if (ok) {
        // Since r^(e*d) is r modulo n, the blinded power is Input^d * r, and the inverse removes
        // r. For n = 33, e = 3, d = 7, Input = 2 and r = 5: r^e is 26, the blinded input 19, its
        // power 13, and 13 times the inverse 20 gives 29, which is 2^7 modulo 33.
        ok = BigInt_ModExp(blind, r, rsa->PublicExponent, rsa->Modulus) &&
             BigInt_Mul(scratch, t, rsa->Input, blind) &&
             BigInt_Mod(scratch, rsa->Input, t, rsa->Modulus) &&
             BigInt_ModExp(rsa->Output, rsa->Input, rsa->PrivateExponent, rsa->Modulus) &&
             BigInt_Mul(scratch, t, rsa->Output, inverse) &&
             BigInt_Mod(scratch, rsa->Input, t, rsa->Modulus) && BigInt_SetWord(blind, 1) &&
             RSA_Exponentiate(rsa, blind, out, k);
    }
    // The blind or its inverse would undo the blinding, so they are wiped on every path that
    // reaches here. Input and Output are left for RSA_Sign to wipe.
    BigInt *all[] = {r, inverse, blind, t, scratch};
    for (BigInt *&b : all) {
        RSA_WipeValue(b);
        BigInt_Delete(&b);
    }
    return ok;
}
