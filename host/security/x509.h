// x509.h - one decoded certificate: its own copy of the DER bytes, the
// fields the system uses, the signature and the RSA public key. Verifies
// signatures made with that key, encrypts the TLS pre-master secret with
// it, compares certificates and matches host names.
// Accepted signatures: RSA PKCS #1 v1.5 with SHA-1, SHA-256, SHA-384 or
// SHA-512; MD2, MD4 and MD5 decode (old anchors) but never verify. Log
// lines appear only with the debug category "X509". One thread at a time.
#pragma once

#include "security/asn.h"
#include "security/hash.h"
#include "security/rsa.h"
#include "security/x500.h"

#define X509_MAGIC 0x9925eb10u

// KeyUsage bits, numbered as in the certificate's BIT STRING.
#define X509_KU_DIGITALSIGNATURE 0x001
#define X509_KU_KEYENCIPHERMENT 0x004
#define X509_KU_KEYCERTSIGN 0x020

// ExtKeyUsage purposes.
#define X509_EKU_SERVERAUTH 0x1
#define X509_EKU_CLIENTAUTH 0x2
#define X509_EKU_CODESIGNING 0x4
#define X509_EKU_ANY 0x8

// Extensions present.
#define X509_EXT_BASICCONSTRAINTS 0x1
#define X509_EXT_KEYUSAGE 0x2
#define X509_EXT_EXTKEYUSAGE 0x4
#define X509_EXT_UNKNOWNCRITICAL 0x8

// dNSName entries a certificate may carry: a sanity bound, far above the
// hundreds of large CDN certificates; the certificate's size bounds the rest.
#define X509_MAXNAMES 4096
#define X509_DNSNAMESIZE 256  // a dNSName of this many bytes or more is refused

struct X509 {
    ClassHeader Header;
    uint8_t *Encoded;  // owned
    int32_t EncodedLength;
    const uint8_t *ToBeSigned;  // into Encoded
    int32_t ToBeSignedLength;
    uint32_t Trace;
    uint32_t Version;  // 0 for v1, 2 for v3
    BigInt *SerialNumber;
    X500 *Issuer;
    X500 *Subject;
    double NotBefore;
    double NotAfter;
    const HashInterface *SignatureHash;
    uint8_t *Signature;  // owned
    int32_t SignatureLength;
    ASN *Tree;
    RSA *PublicKey;
    char **DNSNames;  // owned block: DNSNameCount pointers, then the names they point to
    int32_t DNSNameCount;
    int32_t DNSNamesSize;  // bytes of that block
    uint8_t IPAddresses[8][16];
    uint8_t IPAddressLengths[8];
    int32_t IPAddressCount;
    // Issuer and subject Name encodings, as offsets into Encoded.
    int32_t IssuerOffset, IssuerLength, SubjectOffset, SubjectLength;
    uint32_t Extensions;   // X509_EXT_*
    uint32_t IsCA;         // basicConstraints cA
    int32_t PathLength;    // -1 without a limit
    uint32_t KeyUsage;     // X509_KU_*, when X509_EXT_KEYUSAGE
    uint32_t ExtKeyUsage;  // X509_EKU_*, when X509_EXT_EXTKEYUSAGE
};

int X509_Create(X509 **out);
int X509_Delete(X509 **x509);
// Reads a Certificate node; the bytes are copied. 0 for anything not
// understood: another key or signature type, differing algorithm fields,
// names without CN, O and OU, unreadable dates or extensions, more than
// X509_MAXNAMES names.
int X509_Decode(X509 *x509, ASN *node);
int X509_DecodeBytes(X509 *x509, const uint8_t *der, int32_t length);
int X509_Copy(X509 *destination, X509 *source);
int X509_GetEncoded(X509 *x509, const uint8_t **data, int32_t *length);
int X509_HashEncoded(X509 *x509, Hash *hash);
int X509_GetSubject(X509 *x509, X500 **name);
int X509_GetIssuer(X509 *x509, X500 **name);
int X509_IsEqual(X509 *a, X509 *b);
int X509_IsIssuedBy(X509 *certificate, X509 *candidate);
// Issuer and subject Name encodings byte for byte equal.
int X509_IsSelfIssued(X509 *x509);
int X509_IsIssuerAndSerial(X509 *x509, X500 *issuer, BigInt *serial);
int X509_VerifyCertificate(X509 *issuer, X509 *certificate);
int X509_VerifyHashSignature(X509 *x509, Hash *hash, const uint8_t *signature, int32_t length);
int X509_VerifyDigestSignature(X509 *x509, const uint8_t *digest, int32_t digestLength,
                               const uint8_t *signature, int32_t signatureLength);
int X509_EncryptWithPublicKey(X509 *x509, const uint8_t *secret, uint8_t *out, int32_t *length);
// dNSName entries (the CN only without any), ignoring ASCII case; a
// wildcard is a whole leftmost "*" label with at least two labels after it
// and never matches an IP literal; an IPv4 host also matches an iPAddress.
int X509_MatchesHostName(X509 *x509, const char *host);
