// x509.cpp - certificate decoding, signature checks and host names.
#include "security/x509.h"

#include <string.h>

#include <strings.h>

// Turns the DER bytes of a certificate into fields, then answers questions from them: who issued
// it, whether a signature fits, whether it names a host. X509_DecodeBytes takes its own copy of
// the bytes, parses it into a temporary tree and lets X509_DecodeTree and the extension readers
// fill the fields; if a step fails, X509_Reset undoes the work. Some fields still refer into that
// copy, so they last only as long as it does. Dates, CA flag, path length and key usages are
// recorded here but not enforced; that is up to the caller.
#define X509_LOG(x509, ...)            \
    do {                               \
        if ((x509)->Trace)             \
            Debug_Printf(__VA_ARGS__); \
    } while (0)

int X509_Create(X509 **out) {
    SECURITY_CHECK_POINTER(out);
    X509 *x509 = (X509 *)SECURITY_ALLOC(sizeof(X509));
    memset(x509, 0, sizeof(*x509));
    Class_Begin(&x509->Header, X509_MAGIC, NULL);
    Class_SetDeleteFunction(x509, (ClassDeleteFunction)X509_Delete);
    int32_t level = 0;
    x509->Trace = Debug_IsVerbose("X509", &level) ? 1 : 0;
    BigInt_Create(&x509->SerialNumber);
    X500_Create(&x509->Issuer);
    X500_Create(&x509->Subject);
    ASN_Create(&x509->Tree);
    RSA_Create(&x509->PublicKey);
    // -1 stands for no limit, because 0 is a real path length: no further CA may follow.
    x509->PathLength = -1;
    *out = x509;
    return 1;
}

// Shared by reset and delete. Pointers and sizes are zeroed together, so a second call finds
// nothing to free. ToBeSigned points into Encoded, so it is dropped with it and not freed itself.
static void X509_FreeBlocks(X509 *x509) {
    if (x509->Encoded != NULL)
        SECURITY_FREE(x509->Encoded, x509->EncodedLength);
    if (x509->Signature != NULL)
        SECURITY_FREE(x509->Signature, x509->SignatureLength);
    // The pointer array and the text share one block, so this one call releases every name.
    if (x509->DNSNames != NULL)
        SECURITY_FREE(x509->DNSNames, x509->DNSNamesSize);
    x509->DNSNames = NULL;
    x509->DNSNamesSize = x509->DNSNameCount = 0;
    x509->Encoded = x509->Signature = NULL;
    x509->EncodedLength = x509->SignatureLength = 0;
    x509->ToBeSigned = NULL;
    x509->ToBeSignedLength = 0;
}

int X509_Delete(X509 **handle) {
    SECURITY_CHECK_POINTER(handle);
    X509 *x509 = *handle;
    SECURITY_CHECK(x509, X509_MAGIC);
    // The blocks and member objects go first, as their pointers live in the object freed at the
    // end.
    X509_FreeBlocks(x509);
    BigInt_Delete(&x509->SerialNumber);
    X500_Delete(&x509->Issuer);
    X500_Delete(&x509->Subject);
    ASN_Delete(&x509->Tree);
    RSA_Delete(&x509->PublicKey);
    Class_EndInPlace(&x509->Header);
    SECURITY_FREE(x509, sizeof(X509));
    *handle = NULL;
    return 1;
}

// Accepts NULL, so the result of ASN_GetChild can be passed in without a test of its own.
static int X509_IsSequence(ASN *node) {
    return node != NULL && node->Tag == (ASN_CONSTRUCTED | ASN_TAG_SEQUENCE);
}

// The OID of an AlgorithmIdentifier.
static int X509_GetAlgorithm(ASN *identifier, char *oid) {
    oid[0] = 0;
    return X509_IsSequence(identifier) && ASN_GetOID(ASN_GetChild(identifier, 0), oid);
}

// Signature algorithms: RSA PKCS #1 v1.5 only.
static const char *const X509_SignatureOids[] = {
    "1.2.840.113549.1.1.2",  "1.2.840.113549.1.1.3",  "1.2.840.113549.1.1.4",
    "1.2.840.113549.1.1.5",  "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
    "1.2.840.113549.1.1.13", "1.3.14.3.2.29",
};

// A BOOLEAN DEFAULT FALSE at *index of parent: read and stepped over when
// present; 0 for a malformed one.
static int X509_ReadDefaultFalse(ASN *parent, int32_t *index, uint32_t *value) {
    ASN *item = ASN_GetChild(parent, *index);
    *value = 0;
    // Absent means false: the index stays put, and the caller looks at the same child for its next
    // field.
    if (item == NULL || item->Tag != ASN_TAG_BOOLEAN)
        return 1;
    if (item->Length != 1)
        return 0;
    *value = item->Contents[0] != 0;
    (*index)++;
    return 1;
}

// Reads an optional CA flag, then an optional path length. An empty sequence is valid and leaves
// IsCA at 0 and PathLength at -1.
static int X509_ReadBasicConstraints(X509 *x509, ASN *value) {
    int32_t index = 0;
    if (!X509_IsSequence(value) || !X509_ReadDefaultFalse(value, &index, &x509->IsCA))
        return 0;
    ASN *item = ASN_GetChild(value, index);
    if (item != NULL) {
        uint32_t limit = 0;
        // A larger value would turn negative in the cast; 0xffffffff would become -1 and read as
        // no limit.
        if (item->Tag != ASN_TAG_INTEGER || !ASN_GetUInt32(item, &limit) || limit > 0x7fffffff)
            return 0;
        x509->PathLength = (int32_t)limit;
        index++;
    }
    // Children left over after the two known fields make the extension malformed.
    return index == value->ChildCount;
}

static int X509_ReadKeyUsage(X509 *x509, ASN *value) {
    // The first content byte of a BIT STRING counts the unused bits at its end, so it can only be
    // 0 to 7.
    if (value->Tag != ASN_TAG_BITSTRING || value->Length < 1 || value->Contents[0] > 7)
        return 0;
    // Bit 0 is the top bit of the first data byte. Contents 01 06 set bits 5 and 6, since 0x80 >>
    // 5 is 0x04 and 0x80 >> 6 is 0x02, which gives KeyUsage 0x60.
    for (int32_t bit = 0; bit < 16 && bit / 8 + 1 < value->Length; bit++)
        if (value->Contents[1 + bit / 8] & (0x80 >> (bit % 8)))
            x509->KeyUsage |= 1u << bit;
    return 1;
}

// Purposes not in the table are accepted without setting a flag. ExtKeyUsage can thus be 0
// although the extension is present; X509_EXT_EXTKEYUSAGE in Extensions tells the two cases apart.
static int X509_ReadExtKeyUsage(X509 *x509, ASN *value) {
    if (!X509_IsSequence(value) || value->ChildCount == 0)
        return 0;
    static const struct {
        const char *Oid;
        uint32_t Flag;
    } purposes[] = {{"1.3.6.1.5.5.7.3.1", X509_EKU_SERVERAUTH},
                    {"1.3.6.1.5.5.7.3.2", X509_EKU_CLIENTAUTH},
                    {"1.3.6.1.5.5.7.3.3", X509_EKU_CODESIGNING},
                    {"2.5.29.37.0", X509_EKU_ANY}};
    for (int32_t i = 0; i < value->ChildCount; i++) {
        char oid[ASN_TEXTSIZE];
        if (value->Children[i]->Tag != ASN_TAG_OID || !ASN_GetOID(value->Children[i], oid))
            return 0;
        for (const auto &p : purposes)
            if (strcmp(p.Oid, oid) == 0)
                x509->ExtKeyUsage |= p.Flag;
    }
    return 1;
}

// The tag is context-specific and primitive, so the node's contents are the name's characters
// themselves.
static int X509_IsDNSName(ASN *name) {
    return name->Tag == (ASN_CONTEXT | 2);
}

// Adds the dNSName entries of a subjectAltName to those held (a second
// such extension adds to the first): one new block sized by the names
// themselves. A NUL inside, an overlong name or more than X509_MAXNAMES
// names refuse the whole certificate, never a silent cut.
static int X509_AddDNSNames(X509 *x509, ASN *value) {
    // The first pass only measures and checks, so a refusal returns before anything is allocated
    // or changed. Both passes must select the same entries, or the copy would not fit the size
    // counted here.
    int32_t count = x509->DNSNameCount, textSize = 0;
    for (int32_t i = 0; i < x509->DNSNameCount; i++)
        textSize += (int32_t)strlen(x509->DNSNames[i]) + 1;
    for (int32_t i = 0; i < value->ChildCount; i++) {
        ASN *name = value->Children[i];
        if (!X509_IsDNSName(name))
            continue;
        // Names are kept as C strings, so one with a NUL inside would later compare as just the
        // part before it.
        if (name->Length < 1 || name->Length >= X509_DNSNAMESIZE ||
            memchr(name->Contents, 0, (size_t)name->Length) != NULL || count == X509_MAXNAMES)
            return 0;
        count++;
        textSize += name->Length + 1;
    }
    if (count == x509->DNSNameCount)
        return 1;
    // Pointers come first, then the text with its terminators. With 8-byte pointers, "a.de" and
    // "b.example" take 2 * 8 + 5 + 10 = 31 bytes. Having the pointers at the start also keeps them
    // aligned.
    int32_t size = count * (int32_t)sizeof(char *) + textSize;
    char **names = (char **)SECURITY_ALLOC(size);
    char *text = (char *)(names + count);
    int32_t n = 0;
    for (; n < x509->DNSNameCount; n++) {
        size_t length = strlen(x509->DNSNames[n]) + 1;
        memcpy(text, x509->DNSNames[n], length);
        names[n] = text;
        text += length;
    }
    // n carries on from the names already held, so new ones follow them in certificate order.
    for (int32_t i = 0; i < value->ChildCount; i++) {
        ASN *name = value->Children[i];
        if (!X509_IsDNSName(name))
            continue;
        memcpy(text, name->Contents, (size_t)name->Length);
        text[name->Length] = 0;
        names[n++] = text;
        text += name->Length + 1;
    }
    // The old block can go only now, because its names were copied from it above.
    if (x509->DNSNames != NULL)
        SECURITY_FREE(x509->DNSNames, x509->DNSNamesSize);
    x509->DNSNames = names;
    x509->DNSNamesSize = size;
    x509->DNSNameCount = count;
    return 1;
}

static int X509_ReadAltNames(X509 *x509, ASN *value) {
    if (!X509_IsSequence(value) || !X509_AddDNSNames(x509, value))
        return 0;
    // Picks out the iPAddress entries; kinds other than these and DNS names are ignored.
    for (int32_t i = 0; i < value->ChildCount; i++) {
        ASN *name = value->Children[i];
        if (name->Tag == (ASN_CONTEXT | 7)) {
            // Four bytes are an IPv4 address and sixteen an IPv6 one. A ninth address refuses the
            // certificate.
            if ((name->Length != 4 && name->Length != 16) || x509->IPAddressCount == 8)
                return 0;
            memcpy(x509->IPAddresses[x509->IPAddressCount], name->Contents, (size_t)name->Length);
            x509->IPAddressLengths[x509->IPAddressCount++] = (uint8_t)name->Length;
        }
    }
    return 1;
}

static int X509_ReadExtension(X509 *x509, ASN *extension) {
    char oid[ASN_TEXTSIZE];
    if (!X509_IsSequence(extension) || !ASN_GetOID(ASN_GetChild(extension, 0), oid))
        return 0;
    uint32_t critical = 0;
    // The critical flag may be left out, so the value is child 1 without it and child 2 with it.
    int32_t index = 1;
    if (!X509_ReadDefaultFalse(extension, &index, &critical))
        return 0;
    ASN *octets = ASN_GetChild(extension, index);
    if (octets == NULL || octets->Tag != ASN_TAG_OCTETSTRING)
        return 0;
    static const struct {
        const char *Oid;
        uint32_t Flag;
        int (*Read)(X509 *, ASN *);
    } known[] = {{"2.5.29.19", X509_EXT_BASICCONSTRAINTS, X509_ReadBasicConstraints},
                 {"2.5.29.15", X509_EXT_KEYUSAGE, X509_ReadKeyUsage},
                 {"2.5.29.37", X509_EXT_EXTKEYUSAGE, X509_ReadExtKeyUsage},
                 {"2.5.29.17", 0, X509_ReadAltNames}};
    for (const auto &k : known) {
        if (strcmp(k.Oid, oid) != 0)
            continue;
        // subjectAltName has flag 0, so this test never stops it and a second one reaches
        // X509_AddDNSNames.
        if (k.Flag & x509->Extensions)
            return 0;  // twice
        x509->Extensions |= k.Flag;
        // The value on its own: the trial parse under the string may have
        // stopped half way.
        ASN *root = NULL;
        ASN_Create(&root);
        int32_t count = 0;
        // The result is kept in ok so that root is deleted on failure too. The readers must copy
        // what they keep, since the tree is gone afterwards.
        int ok = ASN_Decode(root, octets->Contents, octets->Length) &&
                 ASN_GetChildCount(root, &count) && count == 1 &&
                 k.Read(x509, ASN_GetChild(root, 0));
        ASN_Delete(&root);
        return ok;
    }
    // An unknown extension does not fail the decode. A critical one leaves a mark, so the caller
    // can refuse the certificate.
    if (critical)
        x509->Extensions |= X509_EXT_UNKNOWNCRITICAL;
    return 1;
}

// Runs before each decode and after a failed one. The usage and extension flags are built up with
// OR and need to start from 0. The zero lengths and NULL hash also make X509_IsEqual,
// X509_IsSelfIssued and X509_VerifyCertificate answer 0 for an object with nothing decoded.
static void X509_Reset(X509 *x509) {
    X509_FreeBlocks(x509);
    ASN_Clear(x509->Tree);
    RSA_Clear(x509->PublicKey);
    BigInt_SetZero(x509->SerialNumber);
    x509->Version = 0;
    x509->NotBefore = x509->NotAfter = 0;
    x509->SignatureHash = NULL;
    x509->DNSNameCount = x509->IPAddressCount = 0;
    x509->IssuerOffset = x509->IssuerLength = x509->SubjectOffset = x509->SubjectLength = 0;
    x509->Extensions = x509->IsCA = x509->KeyUsage = x509->ExtKeyUsage = 0;
    x509->PathLength = -1;
}

static int X509_DecodeTree(X509 *x509) {
    int32_t top = 0;
    ASN_GetChildCount(x509->Tree, &top);
    ASN *certificate = ASN_GetChild(x509->Tree, 0);
    if (top != 1 || !X509_IsSequence(certificate) || certificate->ChildCount != 3)
        return 0;
    ASN *tbs = ASN_GetChild(certificate, 0);
    if (!X509_IsSequence(tbs))
        return 0;
    // The signature covers these exact bytes, tag and length included, so they are kept as
    // received and not built again from fields.
    x509->ToBeSigned = tbs->Encoded;
    x509->ToBeSignedLength = ASN_GetEncodedLength(tbs);
    int32_t i = 0;
    ASN *first = ASN_GetChild(tbs, 0);
    // The version is optional, and without it Version stays 0, meaning v1; v3 is stored as 2. When
    // present it moves the other fields up by one: with i = 1 the serial is child 1, the issuer
    // child 3 and the key child 6.
    if (first != NULL && first->Tag == (ASN_CONTEXT | ASN_CONSTRUCTED | 0)) {
        if (first->ChildCount != 1 || first->Children[0]->Tag != ASN_TAG_INTEGER ||
            !ASN_GetUInt32(first->Children[0], &x509->Version) || x509->Version > 2)
            return 0;
        i = 1;
    }
    ASN *serial = ASN_GetChild(tbs, i);
    if (serial == NULL || serial->Tag != ASN_TAG_INTEGER ||
        !ASN_GetBigInt(serial, x509->SerialNumber))
        return 0;
    // The algorithm is named twice, and only the inner one lies within the signed bytes, so the
    // outer one has to agree with it.
    char inner[ASN_TEXTSIZE], outer[ASN_TEXTSIZE];
    if (!X509_GetAlgorithm(ASN_GetChild(tbs, i + 1), inner) ||
        !X509_GetAlgorithm(ASN_GetChild(certificate, 1), outer) || strcmp(inner, outer) != 0)
        return 0;
    int supported = 0;
    for (const char *oid : X509_SignatureOids) supported |= strcmp(oid, inner) == 0;
    // The list limits the signature type, and the lookup supplies the hash for it. Listing an OID
    // does not mean its signatures are accepted: X509_VerifyCertificate turns some hashes down
    // later.
    if (!supported || !Hash_GetInterfaceByOid(inner, &x509->SignatureHash)) {
        X509_LOG(x509, "Unsupported crypto algorithm %s\n", inner);
        return 0;
    }
    ASN *value = ASN_GetChild(certificate, 2);
    // The leading byte must be 0, as a signature is whole bytes, and it is not stored: a value of
    // 257 bytes gives a 256-byte signature.
    if (value->Tag != ASN_TAG_BITSTRING || value->Length < 2 || value->Contents[0] != 0)
        return 0;
    x509->SignatureLength = value->Length - 1;
    x509->Signature = (uint8_t *)SECURITY_ALLOC(x509->SignatureLength);
    memcpy(x509->Signature, value->Contents + 1, (size_t)x509->SignatureLength);
    ASN *issuer = ASN_GetChild(tbs, i + 2), *validity = ASN_GetChild(tbs, i + 3);
    ASN *subject = ASN_GetChild(tbs, i + 4), *spki = ASN_GetChild(tbs, i + 5);
    // This also refuses a missing issuer or subject, so both nodes can be used below. A name with
    // none of the three known attributes fails here as well.
    if (!X500_Decode(x509->Issuer, issuer) || !X500_Decode(x509->Subject, subject))
        return 0;
    // The places of the raw names are kept because X509_IsSelfIssued compares full encodings,
    // which the reduced X500 fields cannot give.
    x509->IssuerOffset = (int32_t)(issuer->Encoded - x509->Encoded);
    x509->IssuerLength = ASN_GetEncodedLength(issuer);
    x509->SubjectOffset = (int32_t)(subject->Encoded - x509->Encoded);
    x509->SubjectLength = ASN_GetEncodedLength(subject);
    if (!X509_IsSequence(validity) || validity->ChildCount != 2 ||
        !ASN_GetTime(validity->Children[0], &x509->NotBefore) ||
        !ASN_GetTime(validity->Children[1], &x509->NotAfter))
        return 0;
    char algorithm[ASN_TEXTSIZE];
    if (!X509_IsSequence(spki) || !X509_GetAlgorithm(ASN_GetChild(spki, 0), algorithm))
        return 0;
    if (strcmp(algorithm, "1.2.840.113549.1.1.1") != 0) {
        X509_LOG(x509, "Unsupported public key algorithm %s\n", algorithm);
        return 0;
    }
    // The bit string wraps the encoded RSA key; its first byte, the count of unused bits, is
    // skipped.
    ASN *key = ASN_GetChild(spki, 1);
    if (key == NULL || key->Tag != ASN_TAG_BITSTRING || key->Length < 2 || key->Contents[0] != 0 ||
        !RSA_ImportPublicKey(x509->PublicKey, key->Contents + 1, key->Length - 1))
        return 0;
    // What follows the key is optional. Only the field tagged 3 holds extensions, and one
    // unreadable extension refuses the certificate.
    for (int32_t k = i + 6; k < tbs->ChildCount; k++) {
        ASN *field = tbs->Children[k];
        if (field->Tag != (ASN_CONTEXT | ASN_CONSTRUCTED | 3))
            continue;  // unique identifiers
        ASN *list = ASN_GetChild(field, 0);
        if (field->ChildCount != 1 || !X509_IsSequence(list))
            return 0;
        for (int32_t e = 0; e < list->ChildCount; e++)
            if (!X509_ReadExtension(x509, list->Children[e]))
                return 0;
    }
    return 1;
}

// Returns 1 with all fields set, or 0 with the object reset. The reset frees the old bytes before
// der is copied, so der must not point into this object's own data.
int X509_DecodeBytes(X509 *x509, const uint8_t *der, int32_t length) {
    SECURITY_CHECK(x509, X509_MAGIC);
    X509_Reset(x509);
    if (der == NULL || length < 1)
        return 0;
    x509->EncodedLength = length;
    // The copy is made before parsing because ToBeSigned and the name offsets refer to this
    // buffer, which lets the caller release der afterwards.
    x509->Encoded = (uint8_t *)SECURITY_ALLOC(length);
    memcpy(x509->Encoded, der, (size_t)length);
    int ok = ASN_Decode(x509->Tree, x509->Encoded, length) && X509_DecodeTree(x509);
    // The tree is needed only while decoding; ToBeSigned points into Encoded and stays valid.
    ASN_Clear(x509->Tree);
    if (!ok)
        X509_Reset(x509);
    return ok;
}

// Decodes again from the node's own bytes, so x509 does not depend on the tree the node came from.
int X509_Decode(X509 *x509, ASN *node) {
    SECURITY_CHECK(x509, X509_MAGIC);
    if (node == NULL)
        return 0;
    return X509_DecodeBytes(x509, ASN_GetEncoded(node), ASN_GetEncodedLength(node));
}

// Decodes the source's bytes afresh, so pointers and offsets refer to the destination's own
// buffer. An empty source gives 0 and leaves the destination reset. The two must be different
// objects.
int X509_Copy(X509 *destination, X509 *source) {
    SECURITY_CHECK(source, X509_MAGIC);
    return X509_DecodeBytes(destination, source->Encoded, source->EncodedLength);
}

// The bytes are lent, not copied: they last until the next decode or delete. With nothing decoded
// the result is still 1, with NULL and length 0.
int X509_GetEncoded(X509 *x509, const uint8_t **data, int32_t *length) {
    SECURITY_CHECK(x509, X509_MAGIC);
    SECURITY_CHECK_POINTER(data);
    SECURITY_CHECK_POINTER(length);
    *data = x509->Encoded;
    *length = x509->EncodedLength;
    return 1;
}

// Covers the whole certificate, signature included, unlike the digest in X509_VerifyCertificate,
// which covers only the signed part.
int X509_HashEncoded(X509 *x509, Hash *hash) {
    SECURITY_CHECK(x509, X509_MAGIC);
    int32_t processed = 0;
    return Hash_Process(hash, x509->Encoded, x509->EncodedLength, &processed);
}

// The name still belongs to x509, and the next decode rewrites it in place.
int X509_GetSubject(X509 *x509, X500 **name) {
    SECURITY_CHECK(x509, X509_MAGIC);
    SECURITY_CHECK_POINTER(name);
    *name = x509->Subject;
    return *name != NULL;
}

int X509_GetIssuer(X509 *x509, X500 **name) {
    SECURITY_CHECK(x509, X509_MAGIC);
    SECURITY_CHECK_POINTER(name);
    *name = x509->Issuer;
    return *name != NULL;
}

int X509_IsEqual(X509 *a, X509 *b) {
    SECURITY_CHECK(a, X509_MAGIC);
    SECURITY_CHECK(b, X509_MAGIC);
    // Two empty objects do not count as equal. The length test also ensures that the comparison
    // stays within both buffers.
    return a->EncodedLength == b->EncodedLength && a->EncodedLength > 0 &&
           Memory_EqualsConstantTime(a->Encoded, b->Encoded, a->EncodedLength);
}

// A match of names only; whether the candidate's key made the signature is for
// X509_VerifyCertificate to tell.
int X509_IsIssuedBy(X509 *certificate, X509 *candidate) {
    SECURITY_CHECK(certificate, X509_MAGIC);
    SECURITY_CHECK(candidate, X509_MAGIC);
    return X500_IsEqual(certificate->Issuer, candidate->Subject);
}

// Compares the encoded names byte for byte, so a difference in an attribute that X500 drops, such
// as country, counts here. It does not check a signature.
int X509_IsSelfIssued(X509 *x509) {
    SECURITY_CHECK(x509, X509_MAGIC);
    return x509->IssuerLength > 0 && x509->IssuerLength == x509->SubjectLength &&
           memcmp(x509->Encoded + x509->IssuerOffset, x509->Encoded + x509->SubjectOffset,
                  (size_t)x509->IssuerLength) == 0;
}

int X509_IsIssuerAndSerial(X509 *x509, X500 *issuer, BigInt *serial) {
    SECURITY_CHECK(x509, X509_MAGIC);
    return X500_IsEqual(x509->Issuer, issuer) && BigInt_Equals(x509->SerialNumber, serial);
}

// x509 is the signer, whose public key is used; the digest must already be computed.
int X509_VerifyDigestSignature(X509 *x509, const uint8_t *digest, int32_t digestLength,
                               const uint8_t *signature, int32_t signatureLength) {
    SECURITY_CHECK(x509, X509_MAGIC);
    if (!RSA_VerifyDigest(x509->PublicKey, digest, digestLength, signature, signatureLength)) {
        X509_LOG(x509, "X509 verify signature failed\n");
        return 0;
    }
    return 1;
}

int X509_VerifyHashSignature(X509 *x509, Hash *hash, const uint8_t *signature, int32_t length) {
    SECURITY_CHECK(x509, X509_MAGIC);
    uint8_t digest[HASH_MAXDIGESTSIZE];
    int32_t size = Hash_GetDigestSize(hash);
    // The size is checked before the digest is written, as the buffer holds only
    // HASH_MAXDIGESTSIZE bytes.
    if (size < 1 || size > HASH_MAXDIGESTSIZE || !Hash_GetDigest(hash, digest, size)) {
        X509_LOG(x509, "X509 failed to get digest\n");
        return 0;
    }
    return X509_VerifyDigestSignature(x509, digest, size, signature, length);
}

// Checks the signature alone: hash the signed part of certificate, then test its signature with
// the issuer's key. Names, dates, CA flag and path length are left to the caller.
int X509_VerifyCertificate(X509 *issuer, X509 *certificate) {
    SECURITY_CHECK(issuer, X509_MAGIC);
    SECURITY_CHECK(certificate, X509_MAGIC);
    const HashInterface *hi = certificate->SignatureHash;
    // MD2, MD4 and MD5 signatures can be forged by collision.
    if (hi == NULL || hi == &MD2Interface || hi == &MD4Interface || hi == &MD5Interface) {
        X509_LOG(certificate, "Unsupported crypto algorithm %s\n", hi ? hi->Name : "none");
        return 0;
    }
    uint8_t digest[HASH_MAXDIGESTSIZE];
    if (!Hash_ComputeBuffer(hi, certificate->ToBeSigned, certificate->ToBeSignedLength, digest,
                            sizeof(digest))) {
        X509_LOG(certificate, "X509 hash process failed\n");
        return 0;
    }
    return X509_VerifyDigestSignature(issuer, digest, hi->DigestSize, certificate->Signature,
                                      certificate->SignatureLength);
}

int X509_EncryptWithPublicKey(X509 *x509, const uint8_t *secret, uint8_t *out, int32_t *length) {
    SECURITY_CHECK(x509, X509_MAGIC);
    return RSA_EncryptPreMasterSecret(x509->PublicKey, secret, out, length);
}

// A dotted quad of four decimal numbers up to 255.
static int X509_ParseIPv4(const char *host, uint8_t *address) {
    // value is -1 until a part has a digit, which refuses empty parts as in "1..2.3".
    int32_t part = 0, value = -1;
    for (const char *p = host;; p++) {
        if (*p >= '0' && *p <= '9') {
            value = (value < 0 ? 0 : value * 10) + (*p - '0');
            if (value > 255)
                return 0;
        } else if ((*p == '.' || *p == 0) && value >= 0 && part < 4) {
            // A fifth part fails the test on part, and a text that ends early, such as "1.2.3",
            // returns 0 with part at 3.
            address[part++] = (uint8_t)value;
            value = -1;
            if (*p == 0)
                return part == 4;
        } else {
            return 0;
        }
    }
}

static int X509_MatchName(const char *pattern, const char *host, int hostIsAddress) {
    if (pattern[0] == '*' && pattern[1] == '.') {
        const char *rest = pattern + 2;
        // At least two labels after the wildcard, and never an address.
        if (hostIsAddress || strchr(rest, '.') == NULL)
            return 0;
        const char *dot = strchr(host, '.');
        // The host needs a non-empty first label for the wildcard to stand for.
        if (dot == NULL || dot == host)
            return 0;
        return strcasecmp(dot + 1, rest) == 0;
    }
    // Without a leading "*." the names must match in full, ignoring case; a star elsewhere is an
    // ordinary character.
    return strcasecmp(pattern, host) == 0;
}

int X509_MatchesHostName(X509 *x509, const char *host) {
    SECURITY_CHECK(x509, X509_MAGIC);
    if (host == NULL || host[0] == 0)
        return 0;
    uint8_t address[4];
    int isAddress = X509_ParseIPv4(host, address);
    for (int32_t i = 0; i < x509->DNSNameCount; i++)
        if (X509_MatchName(x509->DNSNames[i], host, isAddress))
            return 1;
    // address is filled in only when the host parsed as IPv4, so 16-byte entries are passed over.
    if (isAddress)
        for (int32_t i = 0; i < x509->IPAddressCount; i++)
            if (x509->IPAddressLengths[i] == 4 && memcmp(x509->IPAddresses[i], address, 4) == 0)
                return 1;
    // The common name counts only when the certificate lists no DNS names. IP entries do not
    // prevent this fallback.
    if (x509->DNSNameCount == 0 && x509->Subject->CommonName[0] != 0)
        return X509_MatchName(x509->Subject->CommonName, host, isAddress);
    return 0;
}
