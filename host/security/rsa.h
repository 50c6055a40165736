// rsa.h - one RSA key and the PKCS #1 v1.5 operations the system needs:
// verifying a signature over a digest, signing with the private key, and
// encrypting the 48-byte TLS pre-master secret.
// Limits, checked before any arithmetic: a modulus of 1 to 8192 bits; for
// public-key operations an odd exponent of 3 to 64 bits.
// One thread at a time (the scratch values make each operation exclusive).
#pragma once

#include "security/bigint.h"

#define RSA_MAGIC 0x8f84840du
#define RSA_MAXMODULUSBITS 8192
#define RSA_MAXEXPONENTBITS 64
#define RSA_PREMASTERSIZE 48

struct RSA {
    ClassHeader Header;
    BigInt *Modulus;          // n
    BigInt *PublicExponent;   // e
    BigInt *PrivateExponent;  // d (0 for a public key)
    BigInt *Input;            // scratch
    BigInt *Output;           // scratch
    uint32_t IsPrivate;
};

int RSA_Create(RSA **out);
int RSA_Delete(RSA **rsa);  // the private exponent and scratch are wiped
int RSA_Clear(RSA *rsa);
int RSA_IsPrivate(RSA *rsa);

// DER PKCS #1 keys. Each clears the key first and leaves it clear on
// failure: bad DER, a value outside the limits above, for a private key a
// version other than 0, d not below n, or primes whose product is not n.
int RSA_ImportPublicKey(RSA *rsa, const uint8_t *der, int32_t length);
int RSA_ImportPrivateKey(RSA *rsa, const uint8_t *der, int32_t length);

// 1 when signature is a PKCS #1 v1.5 signature of the digest: the encoding
// for the digest size's algorithm (16 MD5, 20 SHA-1, 32 SHA-256, 48
// SHA-384, 64 SHA-512; other sizes fail), DigestInfo with or without the
// NULL parameter, compared in full without early exit. Always computed.
int RSA_VerifyDigest(RSA *rsa, const uint8_t *digest, int32_t digestSize, const uint8_t *signature,
                     int32_t signatureLength);
// Signs data (at most k - 11 bytes, k the modulus length) with block type 1,
// blinded with random bytes (0 when none can be had); needs the public
// exponent too.
// out needs k + 1 bytes of capacity; written is always k.
int RSA_Sign(RSA *rsa, const uint8_t *data, int32_t length, uint8_t *out, int32_t capacity,
             int32_t *written);
// Block type 2 with nonzero random fill around the 48 secret bytes; out
// receives k bytes. Needs 59 <= k <= 1017.
int RSA_EncryptPreMasterSecret(RSA *rsa, const uint8_t *secret, uint8_t *out, int32_t *written);
