// pkcs7.h - the SignedData of a code signature, read by position, and its
// verification: the signer's certificate chains to a trusted code-signing
// certificate, the signed attributes carry the signer's RSA signature, and
// the digest they vouch for is the digest of what was signed.
// Two kinds of signed content share every check but the last:
// - Authenticode (a PE certificate table): an encapsulated
//   SpcIndirectDataContent whose DigestInfo holds the image digest;
// - detached data (our signature block): eContentType id-data, no content,
//   the messageDigest attribute is the digest of the file's leading bytes.
// Accepted: one SignerInfo by issuer and serial, signed attributes with
// exactly one contentType (the eContentType) and exactly one messageDigest,
// RSA PKCS #1 v1.5; SHA-1 (Authenticode only), SHA-256, SHA-384, SHA-512.
// The ASN tree given to PKCS7_Parse must outlive the object's use.
// One thread at a time.
#pragma once

#include "core/stream.h"
#include "security/asn.h"
#include "security/hash.h"
#include "security/x509chain.h"

#define PKCS7_MAGIC 0x28edb31fu

#define PKCS7_CONTENT_NONE 0
#define PKCS7_CONTENT_INDIRECTDATA 1  // 1.3.6.1.4.1.311.2.1.4
#define PKCS7_CONTENT_DATA 2          // 1.2.840.113549.1.7.1, detached

struct PKCS7 {
    ClassHeader Header;
    uint32_t Version;
    ASN *ContentInfo;  // the encapsulated ContentInfo (SignedData element 2)
    X509Chain *Certificates;
    uint32_t ContentType;              // PKCS7_CONTENT_*
    ASN *Content;                      // the SpcIndirectDataContent, else NULL
    ASN *ExpectedDigest;               // its DigestInfo's digest (OCTET STRING), else NULL
    const HashInterface *ContentHash;  // its DigestInfo's algorithm
    int32_t SignerCount;
    uint32_t SignerVersion;
    const HashInterface *SignerHash;
    X500 *SignerIssuer;
    BigInt *SignerSerial;
    ASN *AuthenticatedAttributes;  // [0] of the SignerInfo
    ASN *MessageDigest;            // the messageDigest attribute's OCTET STRING
    ASN *EncryptedDigest;          // the signature value (OCTET STRING)
};

int PKCS7_Create(PKCS7 **out);
int PKCS7_Delete(PKCS7 **p7);
// root: the decoded blob, whose first element is the ContentInfo. Every
// element is taken from its place; anything out of place fails. Without a
// SignerInfo parsing succeeds and verification fails.
int PKCS7_Parse(PKCS7 *p7, ASN *root);
// Authenticode: stream at the start of the PE file.
int PKCS7_Verify(PKCS7 *p7, Stream *stream);
// Detached data: the first length bytes of the stream (from its position).
int PKCS7_VerifyData(PKCS7 *p7, Stream *stream, int64_t length);

// The whole DER element at the start of data (any bytes after it are not
// looked at): decoded, parsed and verified as above. Any failure: 0.
int PKCS7_VerifyAuthenticodeDER(const uint8_t *der, int32_t length, Stream *stream);
int PKCS7_VerifyDataDER(const uint8_t *der, int32_t length, Stream *stream, int64_t content);
// Length of the definite-length DER element at the start of data; 0 when
// its header is bad or it does not fit.
int PKCS7_GetElementLength(const uint8_t *data, int32_t length, int32_t *element);
// Authenticode of the PE image in the stream (at its start): the first
// certificate entry's blob against the image.
int PKCS7_VerifyPEStream(Stream *stream);
