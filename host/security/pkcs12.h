// pkcs12.h - a password-protected PKCS #12 file holding a TLS client
// certificate, its issuers and its RSA private key, in the classic form
// only: version 3, every encrypted part under pbeWithSHAAnd128BitRC4 and a
// SHA-1 MAC, checked in constant time before anything is decrypted.
// Decryption works on private copies that are wiped after use: the caller's
// buffer stays as it was and opens again. Nothing of the password is kept
// or logged. One thread at a time.
#pragma once

#include "security/rsa.h"
#include "security/x509chain.h"

#define PKCS12_MAGIC 0xf6f257fbu
#define PKCS12_MAXITERATIONS 100000  // work a hostile file may ask for

struct PKCS12 {
    ClassHeader Header;
    X509Chain *Certificates;  // file order; the first is the client's
    RSA *PrivateKey;
};

int PKCS12_Create(PKCS12 **out);
int PKCS12_Delete(PKCS12 **p12);
// root: the decoded file (ASN_Decode); password: UTF-8, NULL for none.
int PKCS12_Open(PKCS12 *p12, ASN *root, const char *password);
// RFC 7292 appendix B with SHA-1: size (at most 20) bytes for the purpose
// id (1 key, 3 MAC) from the password's BMPString bytes and the salt.
int PKCS12_DeriveKey(const uint8_t *password, int32_t passwordLength, const uint8_t *salt,
                     int32_t saltLength, uint32_t iterations, uint8_t id, uint8_t *key,
                     int32_t size);
int PKCS12_GetCertificate(PKCS12 *p12, X509 **certificate);           // the chain's own object
int PKCS12_FindIssuer(PKCS12 *p12, X509 *certificate, X509 *issuer);  // a copy
// PKCS #1 v1.5 signature of the bytes as given; size at least k + 1.
int PKCS12_Sign(PKCS12 *p12, const uint8_t *data, int32_t length, uint8_t *out, int32_t size,
                int32_t *written);
