// pkcs7.cpp - SignedData by position and its verification (pkcs7.h).
// Nothing is searched for in the tree: a digest or type planted anywhere
// but its own place is never seen.
#include "security/pkcs7.h"

#include <string.h>

#include "docs/exeread.h"
#include "docs/pefile.h"

// Checks PKCS #7 signatures: the Authenticode signature of a PE image, or a detached signature
// over the leading bytes of a stream. The DER entry points decode one element and let PKCS7_Parse
// fill an object whose node pointers lead into the decoded tree, so the tree must outlive their
// use. Trust then passes along a chain: the certificate chain vouches for the signer, the signer's
// key for the signed attributes, their messageDigest for the content, and in Authenticode the
// content for the image. Parsing settles the structure alone; nothing is authenticated until a
// verify function answers 1.
#define PKCS7_OID_SIGNEDDATA "1.2.840.113549.1.7.2"
#define PKCS7_OID_DATA "1.2.840.113549.1.7.1"
#define PKCS7_OID_INDIRECTDATA "1.3.6.1.4.1.311.2.1.4"
#define PKCS7_OID_CONTENTTYPE "1.2.840.113549.1.9.3"
#define PKCS7_OID_MESSAGEDIGEST "1.2.840.113549.1.9.4"
#define PKCS7_OID_RSA "1.2.840.113549.1.1.1"
#define PKCS7_CHUNK 65536

// Returns from the calling function, so it belongs where nothing needs releasing; functions that
// hold a hash or a tree print and go on to their cleanup. The do/while makes it one statement
// after an if without braces.
#define PKCS7_FAIL(why)                                 \
    do {                                                \
        Debug_Printf("PKCS7 parse failed (%s)\n", why); \
        return 0;                                       \
    } while (0)

// The zeroing is relied on later: PKCS7_VerifySigner reads NULL fields and a SignerCount of 0 as
// not found. PKCS7_Parse does not reset them, so each parse needs a new object.
int PKCS7_Create(PKCS7 **out) {
    SECURITY_CHECK_POINTER(out);
    PKCS7 *p7 = (PKCS7 *)SECURITY_ALLOC(sizeof(PKCS7));
    memset(p7, 0, sizeof(*p7));
    Class_Begin(&p7->Header, PKCS7_MAGIC, NULL);
    Class_SetDeleteFunction(p7, (ClassDeleteFunction)PKCS7_Delete);
    X509Chain_Create(&p7->Certificates);
    X509Chain_SetPurpose(p7->Certificates, X509CHAIN_PURPOSE_CODESIGNING);
    X500_Create(&p7->SignerIssuer);
    BigInt_Create(&p7->SignerSerial);
    *out = p7;
    return 1;
}

// Frees what PKCS7_Create made. The digest, attribute and content pointers belong to the tree
// given to PKCS7_Parse and are left alone.
int PKCS7_Delete(PKCS7 **handle) {
    SECURITY_CHECK_POINTER(handle);
    PKCS7 *p7 = *handle;
    SECURITY_CHECK(p7, PKCS7_MAGIC);
    X509Chain_Delete(&p7->Certificates);
    X500_Delete(&p7->SignerIssuer);
    BigInt_Delete(&p7->SignerSerial);
    Class_EndInPlace(&p7->Header);
    SECURITY_FREE(p7, sizeof(PKCS7));
    *handle = NULL;
    return 1;
}

// Compares the whole identifier byte, class and constructed bits included: 0x30 is a SEQUENCE,
// 0x31 a SET, 0xA0 a constructed [0]. NULL fails, so a missing child can be tested directly.
static int PKCS7_HasTag(ASN *node, uint8_t tag) {
    uint8_t found = 0;
    return node != NULL && ASN_GetTag(node, &found) && found == tag;
}

static int PKCS7_IsOid(ASN *node, const char *oid) {
    char text[ASN_TEXTSIZE];
    return PKCS7_HasTag(node, ASN_TAG_OID) && ASN_GetOID(node, text) && strcmp(text, oid) == 0;
}

// The digest of an AlgorithmIdentifier SEQUENCE (its first child).
static int PKCS7_GetAlgorithmHash(ASN *algorithm, const HashInterface **hi) {
    char text[ASN_TEXTSIZE];
    *hi = NULL;
    ASN *oid = ASN_GetChild(algorithm, 0);
    return PKCS7_HasTag(algorithm, 0x30) && PKCS7_HasTag(oid, ASN_TAG_OID) &&
           ASN_GetOID(oid, text) && Hash_GetInterfaceByOid(text, hi);
}

// The only value of an Attribute, which must hold exactly one.
static ASN *PKCS7_GetSingleValue(ASN *attribute) {
    ASN *values = ASN_GetChild(attribute, 1);
    // The tag test comes first because it also rules out a NULL values before its ChildCount is
    // read.
    if (!PKCS7_HasTag(values, 0x31) || values->ChildCount != 1 || attribute->ChildCount != 2)
        return NULL;
    return ASN_GetChild(values, 0);
}

// Signed attributes: exactly one contentType equal to the eContentType and
// exactly one messageDigest, both single-valued.
static int PKCS7_ParseAttributes(PKCS7 *p7, ASN *attributes, const char *contentType) {
    int32_t types = 0, digests = 0;
    for (int32_t i = 0; i < attributes->ChildCount; i++) {
        ASN *attribute = ASN_GetChild(attributes, i);
        ASN *oid = ASN_GetChild(attribute, 0);
        if (!PKCS7_HasTag(attribute, 0x30) || !PKCS7_HasTag(oid, ASN_TAG_OID))
            PKCS7_FAIL("attribute");
        if (PKCS7_IsOid(oid, PKCS7_OID_CONTENTTYPE)) {
            // The post-increment counts and tests in one go: the first contentType sees 0 and is
            // compared, a second sees 1 and fails. The comparison ties the signed attributes to
            // the type found in the ContentInfo.
            if (types++ != 0 || !PKCS7_IsOid(PKCS7_GetSingleValue(attribute), contentType))
                PKCS7_FAIL("contentType attribute");
        } else if (PKCS7_IsOid(oid, PKCS7_OID_MESSAGEDIGEST)) {
            p7->MessageDigest = PKCS7_GetSingleValue(attribute);
            if (digests++ != 0 || !PKCS7_HasTag(p7->MessageDigest, ASN_TAG_OCTETSTRING))
                PKCS7_FAIL("messageDigest attribute");
        }
    }
    // Absence is something the loop can't notice. Attributes of other kinds pass unread, yet the
    // signature still covers them, since PKCS7_VerifyAttributes hashes the whole set.
    if (types != 1 || digests != 1)
        PKCS7_FAIL("contentType and messageDigest attributes required");
    return 1;
}

// SignerInfo: version, issuerAndSerialNumber, digestAlgorithm, [0] signed
// attributes (required), digestEncryptionAlgorithm, signature, [1] unsigned
// attributes (not read).
static int PKCS7_ParseSigner(PKCS7 *p7, ASN *signer, ASN *digestAlgorithms,
                             const char *contentType) {
    // Because the signed attributes are required, the positions are fixed: attributes at 3,
    // encryption algorithm at 4, signature at 5.
    ASN *issuerAndSerial = ASN_GetChild(signer, 1);
    ASN *attributes = ASN_GetChild(signer, 3);
    ASN *encryption = ASN_GetChild(signer, 4);
    if (!PKCS7_HasTag(signer, 0x30) || !ASN_GetUInt32(ASN_GetChild(signer, 0), &p7->SignerVersion))
        PKCS7_FAIL("SignerInfo");
    if (!PKCS7_HasTag(issuerAndSerial, 0x30) || issuerAndSerial->ChildCount != 2 ||
        !X500_Decode(p7->SignerIssuer, ASN_GetChild(issuerAndSerial, 0)) ||
        !PKCS7_HasTag(ASN_GetChild(issuerAndSerial, 1), ASN_TAG_INTEGER) ||
        !ASN_GetBigInt(ASN_GetChild(issuerAndSerial, 1), p7->SignerSerial))
        PKCS7_FAIL("issuerAndSerialNumber");
    if (!PKCS7_GetAlgorithmHash(ASN_GetChild(signer, 2), &p7->SignerHash))
        PKCS7_FAIL("digestAlgorithm");
    // The signer's digest must be one SignedData announces.
    int listed = 0;
    // Hashes are compared as HashInterface pointers, not as OID text. An entry that names no known
    // hash is passed over.
    for (int32_t i = 0; i < digestAlgorithms->ChildCount && !listed; i++) {
        const HashInterface *hi = NULL;
        listed =
            PKCS7_GetAlgorithmHash(ASN_GetChild(digestAlgorithms, i), &hi) && hi == p7->SignerHash;
    }
    if (!listed)
        PKCS7_FAIL("digestAlgorithm not in SignedData");
    if (!PKCS7_HasTag(attributes, 0xA0))
        PKCS7_FAIL("signed attributes required");
    p7->AuthenticatedAttributes = attributes;
    if (!PKCS7_ParseAttributes(p7, attributes, contentType))
        return 0;
    ASN *oid = ASN_GetChild(encryption, 0);
    // For 1.2.840.113549.1.1.11 (SHA-256 with RSA) the first 19 characters place the OID among the
    // PKCS #1 ones, and the hash it looks up to must be the signer's. Plain rsaEncryption names no
    // hash, so named stays unused.
    const HashInterface *named = NULL;
    char text[ASN_TEXTSIZE];
    // rsaEncryption, or an RSA signature OID naming the signer's digest.
    if (!PKCS7_HasTag(encryption, 0x30) || !PKCS7_HasTag(oid, ASN_TAG_OID) ||
        !ASN_GetOID(oid, text) ||
        (strcmp(text, PKCS7_OID_RSA) != 0 &&
         (strncmp(text, "1.2.840.113549.1.1.", 19) != 0 || !Hash_GetInterfaceByOid(text, &named) ||
          named != p7->SignerHash)))
        PKCS7_FAIL("digestEncryptionAlgorithm");
    p7->EncryptedDigest = ASN_GetChild(signer, 5);
    if (!PKCS7_HasTag(p7->EncryptedDigest, ASN_TAG_OCTETSTRING))
        PKCS7_FAIL("signature");
    return 1;
}

// The encapsulated ContentInfo: SPC_INDIRECT_DATA with its
// SpcIndirectDataContent in [0], or id-data without content.
static int PKCS7_ParseContent(PKCS7 *p7, ASN *content, const char **contentType) {
    ASN *oid = ASN_GetChild(content, 0);
    if (!PKCS7_HasTag(content, 0x30))
        PKCS7_FAIL("encapContentInfo");
    if (PKCS7_IsOid(oid, PKCS7_OID_DATA)) {
        // One child means a type without content: the signed bytes come from the stream given to
        // PKCS7_VerifyData.
        if (content->ChildCount != 1)
            PKCS7_FAIL("id-data must be detached");
        p7->ContentType = PKCS7_CONTENT_DATA;
        *contentType = PKCS7_OID_DATA;
        return 1;
    }
    if (!PKCS7_IsOid(oid, PKCS7_OID_INDIRECTDATA))
        PKCS7_FAIL("eContentType");
    // The nodes are fetched first and then tested from the outside in, so each ChildCount is read
    // after its node has passed a tag test.
    ASN *explicitContent = ASN_GetChild(content, 1);
    ASN *indirect = ASN_GetChild(explicitContent, 0);
    ASN *digestInfo = ASN_GetChild(indirect, 1);
    if (content->ChildCount != 2 || !PKCS7_HasTag(explicitContent, 0xA0) ||
        explicitContent->ChildCount != 1 || !PKCS7_HasTag(indirect, 0x30) ||
        !PKCS7_HasTag(ASN_GetChild(indirect, 0), 0x30) || !PKCS7_HasTag(digestInfo, 0x30) ||
        !PKCS7_GetAlgorithmHash(ASN_GetChild(digestInfo, 0), &p7->ContentHash) ||
        !PKCS7_HasTag(ASN_GetChild(digestInfo, 1), ASN_TAG_OCTETSTRING))
        PKCS7_FAIL("SpcIndirectDataContent");
    p7->ContentType = PKCS7_CONTENT_INDIRECTDATA;
    // Both the content and the digest inside it are kept: messageDigest covers the first, and the
    // image is compared with the second.
    p7->Content = indirect;
    p7->ExpectedDigest = ASN_GetChild(digestInfo, 1);
    *contentType = PKCS7_OID_INDIRECTDATA;
    return 1;
}

// Answers whether the structure is acceptable, not whether the signature holds. The content is
// parsed before the signer, because the signer's contentType attribute is compared with it.
int PKCS7_Parse(PKCS7 *p7, ASN *root) {
    SECURITY_CHECK(p7, PKCS7_MAGIC);
    SECURITY_CHECK_POINTER(root);
    ASN *contentInfo = ASN_GetChild(root, 0);
    ASN *explicitData = ASN_GetChild(contentInfo, 1);
    ASN *signedData = ASN_GetChild(explicitData, 0);
    if (!PKCS7_HasTag(contentInfo, 0x30) ||
        !PKCS7_IsOid(ASN_GetChild(contentInfo, 0), PKCS7_OID_SIGNEDDATA) ||
        !PKCS7_HasTag(explicitData, 0xA0) || !PKCS7_HasTag(signedData, 0x30))
        PKCS7_FAIL("ContentInfo(signedData)");
    if (!PKCS7_HasTag(ASN_GetChild(signedData, 0), ASN_TAG_INTEGER) ||
        !ASN_GetUInt32(ASN_GetChild(signedData, 0), &p7->Version))
        PKCS7_FAIL("version");
    ASN *digestAlgorithms = ASN_GetChild(signedData, 1);
    if (!PKCS7_HasTag(digestAlgorithms, 0x31))
        PKCS7_FAIL("digestAlgorithms");
    const char *contentType = NULL;
    p7->ContentInfo = ASN_GetChild(signedData, 2);
    if (!PKCS7_ParseContent(p7, p7->ContentInfo, &contentType))
        return 0;
    // Certificates and CRLs are optional, so index steps past each one present. With certificates
    // and no CRLs, signerInfos is at 4 and must be the last of 5 children.
    int32_t index = 3;
    ASN *next = ASN_GetChild(signedData, index);
    if (PKCS7_HasTag(next, 0xA0)) {
        if (!X509Chain_LoadFromASN(p7->Certificates, next))
            PKCS7_FAIL("certificates");
        next = ASN_GetChild(signedData, ++index);
    }
    if (PKCS7_HasTag(next, 0xA1))  // CRLs are not read
        next = ASN_GetChild(signedData, ++index);
    if (next == NULL || next->ChildCount == 0)
        return 1;  // no signer: verification fails
    if (!PKCS7_HasTag(next, 0x31) || index + 1 != signedData->ChildCount)
        PKCS7_FAIL("signerInfos");
    // The first signer alone is parsed; the count is kept so that PKCS7_VerifySigner can refuse a
    // message with several.
    p7->SignerCount = next->ChildCount;
    return PKCS7_ParseSigner(p7, ASN_GetChild(next, 0), digestAlgorithms, contentType);
}

// Equal without an early exit.
static int PKCS7_SameBytes(const uint8_t *a, const uint8_t *b, int32_t length) {
    // Collects the differing bits of all bytes and judges once at the end, so the time does not
    // tell where the first difference lies. The caller compares lengths beforehand.
    uint8_t difference = 0;
    for (int32_t i = 0; i < length; i++) difference |= (uint8_t)(a[i] ^ b[i]);
    return difference == 0;
}

// Gives Hash_Process the shape of the callback that PEFile_HashImage takes, with the Hash as its
// context.
static int PKCS7_HashProcess(void *context, const void *data, int32_t length) {
    int32_t processed = 0;
    return Hash_Process((Hash *)context, data, length, &processed);
}

// Signed attributes hashed as a SET OF, their signature checked with the
// signer's key.
static int PKCS7_VerifyAttributes(PKCS7 *p7, X509 *signer) {
    // In the message the attributes carry tag [0], but the signature is made over them as a SET
    // OF. The tag byte is the sole difference, so an encoding A0 4B ... is hashed as 31, then 4B
    // and the rest, and the tree stays unaltered.
    static const uint8_t setTag = 0x31;
    const uint8_t *encoded = ASN_GetEncoded(p7->AuthenticatedAttributes);
    int32_t length = ASN_GetEncodedLength(p7->AuthenticatedAttributes);
    Hash *hash = NULL;
    Hash_Create(&hash);
    Hash_SetInterface(hash, p7->SignerHash);
    int answer =
        PKCS7_HashProcess(hash, &setTag, 1) && PKCS7_HashProcess(hash, encoded + 1, length - 1);
    // The assignments inside the conditions leave answer with the result of the last step run, so
    // every outcome reaches the one Hash_Delete.
    if (!answer)
        Debug_Printf("PKCS7 header hash process failed\n");
    else if (!(answer = Hash_Generate(hash)))
        Debug_Printf("PKCS7 header hash generate failed\n");
    else if (!(answer = X509_VerifyHashSignature(signer, hash, ASN_GetContents(p7->EncryptedDigest),
                                                 ASN_GetLength(p7->EncryptedDigest))))
        Debug_Printf("PKCS7 header verify signature failed\n");
    Hash_Delete(&hash);
    return answer;
}

// Checks shared by both kinds of content, up to the digest of what was
// signed, which the caller compares.
static int PKCS7_VerifySigner(PKCS7 *p7, uint32_t contentType, int allowSha1) {
    // PKCS7_Parse answers 1 for a message without signers, so these fields are tested before they
    // are used.
    if (p7->SignerHash == NULL || p7->EncryptedDigest == NULL || p7->MessageDigest == NULL ||
        p7->AuthenticatedAttributes == NULL || p7->ContentInfo == NULL) {
        Debug_Printf("PKCS7 missing essential information\n");
        return 0;
    }
    // The caller names the kind of content it can check, so a detached signature is refused for a
    // PE image and the reverse. Requiring one signer means the parsed signer is the only one
    // there.
    if (p7->ContentType != contentType || p7->SignerCount != 1) {
        Debug_Printf("PKCS7 content type or signer count not accepted\n");
        return 0;
    }
    const HashInterface *hi = p7->SignerHash;
    // MD2, MD4 and MD5 can be forged by collision; the signature block
    // is new and starts at SHA-256.
    if (hi != &SHA256Interface && hi != &SHA384Interface && hi != &SHA512Interface &&
        !(allowSha1 && hi == &SHA1Interface)) {
        Debug_Printf("PKCS7 unsupported digest algorithm (%s)\n", hi->Name);
        return 0;
    }
    // Sizes come first: nothing of the file's size is used before this.
    int32_t expected =
        p7->ExpectedDigest != NULL ? ASN_GetLength(p7->ExpectedDigest) : hi->DigestSize;
    // Without an ExpectedDigest, as in detached data, expected is the digest size itself and the
    // first test holds by construction. For SHA-256 both lengths must be 32.
    if (expected != hi->DigestSize || ASN_GetLength(p7->MessageDigest) != hi->DigestSize) {
        Debug_Printf("PKCS7 Digest size doesn't match content hash size (%d:%d)\n", expected,
                     hi->DigestSize);
        return 0;
    }
    X509 *signer = NULL;
    // The certificate comes from the message itself, so finding it proves nothing yet:
    // X509Chain_Verify must accept it before its key is used on the attributes.
    if (!X509Chain_FindByIssuerAndSerial(p7->Certificates, p7->SignerIssuer, p7->SignerSerial,
                                         &signer)) {
        Debug_Printf("PKCS7 signer info certificate not found in chain\n");
        return 0;
    }
    if (!X509Chain_Verify(p7->Certificates, signer)) {
        Debug_Printf("PKCS7 unable to verify certificate chain\n");
        return 0;
    }
    if (!PKCS7_VerifyAttributes(p7, signer)) {
        Debug_Printf("PKCS7 failed to verify header\n");
        return 0;
    }
    // This means messageDigest is backed by the signer's key, not that the content matches it; the
    // caller still has to hash the content.
    return 1;
}

// The hash of the bound record over what feed delivers, compared with
// expected in constant time.
static int PKCS7_CompareDigest(Hash *hash, ASN *expected) {
    uint8_t digest[HASH_MAXDIGESTSIZE];
    int32_t size = Hash_GetDigestSize(hash);
    if (!Hash_Generate(hash)) {
        Debug_Printf("PKCS7 hash generate failed\n");
        return 0;
    }
    if (!Hash_GetDigest(hash, digest, size)) {
        Debug_Printf("PKCS7 get digest failed\n");
        return 0;
    }
    // size comes from the hash, not from the file. Comparing the lengths first keeps
    // PKCS7_SameBytes inside both buffers.
    if (ASN_GetLength(expected) != size ||
        !PKCS7_SameBytes(digest, ASN_GetContents(expected), size)) {
        Debug_Printf("PKCS7 verification failed\n");
        return 0;
    }
    return 1;
}

// Compares two digests in turn: the indirect content with the signed messageDigest, then the PE
// image with the digest held in that content. The second means something only after the first has
// passed, so the order must stay.
int PKCS7_Verify(PKCS7 *p7, Stream *stream) {
    SECURITY_CHECK(p7, PKCS7_MAGIC);
    SECURITY_CHECK_POINTER(stream);
    if (!PKCS7_VerifySigner(p7, PKCS7_CONTENT_INDIRECTDATA, 1))
        return 0;
    // One Hash bound to the signer's algorithm computes both digests, so the image digest has to
    // use that algorithm too.
    if (p7->ContentHash != p7->SignerHash) {
        Debug_Printf("PKCS7 content digest algorithm differs from the signer's\n");
        return 0;
    }
    Hash *hash = NULL;
    Hash_Create(&hash);
    // The signed attributes vouch for the SpcIndirectDataContent's
    // contents octets; they in turn hold the image digest.
    Hash_SetInterface(hash, p7->SignerHash);
    int answer =
        PKCS7_HashProcess(hash, ASN_GetContents(p7->Content), ASN_GetLength(p7->Content)) &&
        PKCS7_CompareDigest(hash, p7->MessageDigest);
    if (answer) {
        // Without the reset the image would be hashed on top of the content.
        Hash_Reset(hash);
        answer = PEFile_HashImage(stream, hash, PKCS7_HashProcess);
        if (!answer)
            Debug_Printf("PKCS7 hash process failed\n");
        answer = answer && PKCS7_CompareDigest(hash, p7->ExpectedDigest);
    }
    Hash_Delete(&hash);
    return answer;
}

// Covers the first length bytes of the stream. There is no inner content, so their digest is
// compared with messageDigest directly, and SHA-1 is not allowed here.
int PKCS7_VerifyData(PKCS7 *p7, Stream *stream, int64_t length) {
    SECURITY_CHECK(p7, PKCS7_MAGIC);
    SECURITY_CHECK_POINTER(stream);
    if (!PKCS7_VerifySigner(p7, PKCS7_CONTENT_DATA, 0))
        return 0;
    ExeReader reader;
    // The sign is tested before the cast, since -1 would turn into a huge unsigned length.
    if (length < 0 || !ExeReader_Init(&reader, stream) ||
        !ExeReader_Fits(0, (uint64_t)length, reader.Size)) {
        Debug_Printf("PKCS7 hash process failed\n");
        return 0;
    }
    Hash *hash = NULL;
    Hash_Create(&hash);
    Hash_SetInterface(hash, p7->SignerHash);
    uint8_t *chunk = (uint8_t *)ExeReader_Alloc(PKCS7_CHUNK);
    int answer = chunk != NULL;
    // Memory use is the same for every length: 150000 bytes go as 65536, 65536 and 18928. A length
    // of 0 skips the loop, and the digest of no bytes is compared.
    for (uint64_t at = 0; answer && at < (uint64_t)length; at += PKCS7_CHUNK) {
        uint64_t left = (uint64_t)length - at;
        uint32_t part = left > PKCS7_CHUNK ? PKCS7_CHUNK : (uint32_t)left;
        answer = ExeReader_ReadAt(&reader, at, chunk, part) &&
                 PKCS7_HashProcess(hash, chunk, (int32_t)part);
    }
    ExeReader_Free(chunk, PKCS7_CHUNK);
    ExeReader_Rewind(&reader);
    if (!answer)
        Debug_Printf("PKCS7 hash process failed\n");
    answer = answer && PKCS7_CompareDigest(hash, p7->MessageDigest);
    Hash_Delete(&hash);
    return answer;
}

// Answers the size of header plus contents of the first DER element, with *element left at 0 on
// failure. Bytes after the element are allowed, so a signature may be followed by padding.
int PKCS7_GetElementLength(const uint8_t *data, int32_t length, int32_t *element) {
    SECURITY_CHECK_POINTER(element);
    *element = 0;
    // Five low bits all set mean the tag number continues in further bytes, a form not accepted
    // here.
    if (data == NULL || length < 2 || (data[0] & 0x1f) == 0x1f)
        return 0;
    int64_t size = data[1], header = 2;
    // A set high bit means the other seven count the length bytes: 30 82 01 0A has count 2, size
    // 0x010A = 266 and header 4, so the element is 270 bytes. The short form 30 05 gives 7.
    if (size & 0x80) {
        int32_t count = (int32_t)(size & 0x7f);
        if (count == 0 || count > 4 || length < 2 + count)
            return 0;  // indefinite or oversized
        size = 0;
        for (int32_t i = 0; i < count; i++) size = (size << 8) | data[2 + i];
        header += count;
    }
    // The sum is 64-bit because four length bytes can reach 0xFFFFFFFF. Once it is within length,
    // the cast to int32_t loses nothing.
    if (header + size > length)
        return 0;
    *element = (int32_t)(header + size);
    return 1;
}

// Decode the element at the start of der, parse it, and run the check of
// its kind: content below 0 is Authenticode, else detached data.
static int PKCS7_VerifyDER(const uint8_t *der, int32_t length, Stream *stream, int64_t content) {
    int32_t element = 0;
    if (!PKCS7_GetElementLength(der, length, &element)) {
        Debug_Printf("PKCS7 parse failed (DER element)\n");
        return 0;
    }
    ASN *root = NULL;
    PKCS7 *p7 = NULL;
    ASN_Create(&root);
    PKCS7_Create(&p7);
    int answer = ASN_Decode(root, der, element);
    if (!answer)
        Debug_Printf("PKCS7 parse failed (DER)\n");
    answer = answer && PKCS7_Parse(p7, root) &&
             (content < 0 ? PKCS7_Verify(p7, stream) : PKCS7_VerifyData(p7, stream, content));
    // p7 holds pointers into root, so it goes first.
    PKCS7_Delete(&p7);
    ASN_Delete(&root);
    return answer;
}

int PKCS7_VerifyAuthenticodeDER(const uint8_t *der, int32_t length, Stream *stream) {
    SECURITY_CHECK_POINTER(stream);
    return PKCS7_VerifyDER(der, length, stream, -1);
}

int PKCS7_VerifyDataDER(const uint8_t *der, int32_t length, Stream *stream, int64_t content) {
    SECURITY_CHECK_POINTER(stream);
    // A negative content must stop here: passed on, it would select the Authenticode check instead
    // of the detached one.
    return content >= 0 && PKCS7_VerifyDER(der, length, stream, content);
}

int PKCS7_VerifyPEStream(Stream *stream) {
    SECURITY_CHECK_POINTER(stream);
    uint32_t length = 0;
    if (!PEFile_GetCertificateLength(stream, &length)) {
        Debug_Printf("PKCS7 no certificate entry\n");
        return 0;
    }
    // The length was checked against the table inside the file.
    uint8_t *entry = (uint8_t *)ExeReader_Alloc(length);
    // The entry opens with the 8-byte WIN_CERTIFICATE header (length, revision, type), and the DER
    // signature follows it. The same stream supplies both the signature and the image that is
    // hashed.
    int answer = entry != NULL && PEFile_ReadCertificateBlob(stream, entry, length) &&
                 PKCS7_VerifyAuthenticodeDER(entry + 8, (int32_t)(length - 8), stream);
    ExeReader_Free(entry, length);
    return answer;
}
