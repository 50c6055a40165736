// pkcs12.cpp - opening classic PKCS #12 files and signing with their key.
#include "security/pkcs12.h"

#include <string.h>

#include "core/utf16.h"
#include "security/hmac.h"
#include "security/rc4.h"

// Opens a password-protected PKCS #12 store into a certificate chain and an RSA key, and signs
// with that key. PKCS12_Open walks the decoded tree by position: it checks the version, encodes
// the password, verifies the MAC over the whole authSafe, and after that decodes the content and
// hands each part to the certificate or the key reader. Both readers share one decrypt step, whose
// plaintext is a heap copy wiped before it is freed. A failed open leaves the object empty, so
// lookups and signing need a successful one first.
#define PKCS12_PASSWORDUNITS 256
#define PKCS12_OID_DATA "1.2.840.113549.1.7.1"
#define PKCS12_OID_ENCRYPTEDDATA "1.2.840.113549.1.7.6"
#define PKCS12_OID_RC4 "1.2.840.113549.1.12.1.1"
#define PKCS12_OID_SHROUDEDKEYBAG "1.2.840.113549.1.12.10.1.2"
#define PKCS12_OID_CERTBAG "1.2.840.113549.1.12.10.1.3"
#define PKCS12_OID_X509CERTIFICATE "1.2.840.113549.1.9.22.1"
#define PKCS12_OID_RSA "1.2.840.113549.1.1.1"

int PKCS12_Create(PKCS12 **out) {
    SECURITY_CHECK_POINTER(out);
    PKCS12 *p12 = (PKCS12 *)SECURITY_ALLOC(sizeof(PKCS12));
    memset(p12, 0, sizeof(*p12));
    Class_Begin(&p12->Header, PKCS12_MAGIC, NULL);
    Class_SetDeleteFunction(p12, (ClassDeleteFunction)PKCS12_Delete);
    X509Chain_Create(&p12->Certificates);
    RSA_Create(&p12->PrivateKey);
    *out = p12;
    return 1;
}

// The chain and the key go before the block is freed, because they are reached through it. Nulling
// the handle keeps the caller from using the object again.
int PKCS12_Delete(PKCS12 **handle) {
    SECURITY_CHECK_POINTER(handle);
    PKCS12 *p12 = *handle;
    SECURITY_CHECK(p12, PKCS12_MAGIC);
    X509Chain_Delete(&p12->Certificates);
    RSA_Clear(p12->PrivateKey);
    RSA_Delete(&p12->PrivateKey);
    Class_EndInPlace(&p12->Header);
    SECURITY_FREE(p12, sizeof(PKCS12));
    *handle = NULL;
    return 1;
}

// Repeats source to fill count bytes.
static void PKCS12_Repeat(uint8_t *out, int32_t count, const uint8_t *source, int32_t length) {
    // The source restarts when it runs out and the last copy may be cut short: a 6-byte password
    // fills 64 bytes with ten copies and 4 bytes more.
    for (int32_t i = 0; i < count; i++) out[i] = source[i % length];
}

// Hashes one block of D, S and P, then rehashes the 20-byte result and answers its first size
// bytes. With size limited to one SHA-1 digest, the appendix's step for further output blocks is
// not needed. key is written on success only.
int PKCS12_DeriveKey(const uint8_t *password, int32_t passwordLength, const uint8_t *salt,
                     int32_t saltLength, uint32_t iterations, uint8_t id, uint8_t *key,
                     int32_t size) {
    const int32_t v = 64, u = 20;
    if (size > u || saltLength < 1 || passwordLength < 0 || iterations < 1)
        return 0;
    // D, then S and P each repeated to a multiple of v bytes.
    int32_t sLength = v * ((saltLength + v - 1) / v);
    // Rounds up to whole 64-byte units: 6 password bytes give 64 * ((6 + 63) / 64) = 64, so with
    // an 8-byte salt the block is 64 + 64 + 64 = 192 bytes. An empty password drops P altogether.
    int32_t pLength = passwordLength > 0 ? v * ((passwordLength + v - 1) / v) : 0;
    int32_t total = v + sLength + pLength;
    uint8_t *block = (uint8_t *)SECURITY_ALLOC(total);
    // D is the purpose byte 64 times over. It keeps the RC4 key (1) and the MAC key (3) apart even
    // when password, salt and iterations are the same.
    memset(block, id, (size_t)v);
    PKCS12_Repeat(block + v, sLength, salt, saltLength);
    if (pLength > 0)
        PKCS12_Repeat(block + v + sLength, pLength, password, passwordLength);
    uint8_t a[20];
    int ok = Hash_ComputeBuffer(&SHA1Interface, block, total, a, u);
    // The hash of the block was the first iteration, so counting starts at 1: 2048 iterations mean
    // one hash of the block and 2047 of the digest.
    for (uint32_t i = 1; ok && i < iterations; i++)
        ok = Hash_ComputeBuffer(&SHA1Interface, a, u, a, u);
    if (ok)
        memcpy(key, a, (size_t)size);
    Security_Wipe(a, sizeof(a));
    Security_Wipe(block, (size_t)total);
    SECURITY_FREE(block, total);
    return ok;
}

// A NULL node or one of another type is a plain mismatch, so callers can pass the result of
// ASN_GetChild unchecked.
static int PKCS12_HasOid(ASN *node, const char *oid) {
    char text[ASN_TEXTSIZE];
    return node != NULL && node->Tag == ASN_TAG_OID && ASN_GetOID(node, text) &&
           strcmp(text, oid) == 0;
}

// Room for 256 UTF-16 units (512 bytes) and the two zero bytes. Length includes those zeros,
// because the key derivation hashes them too.
struct PKCS12_Password {
    uint8_t Bytes[2 * PKCS12_PASSWORDUNITS + 2];
    int32_t Length;
};

// The BMPString form: big-endian UTF-16 and two zero bytes.
static int PKCS12_MakePassword(const char *password, PKCS12_Password *out) {
    char16_t units[PKCS12_PASSWORDUNITS + 1];
    int32_t count = 0;
    if (password != NULL && password[0]) {
        // The limit is on UTF-8 bytes, which also bounds the units: no UTF-8 sequence yields more
        // UTF-16 units than it has bytes, and a 4-byte one yields two.
        if ((int32_t)strlen(password) > PKCS12_PASSWORDUNITS)
            return 0;
        count = StringUtf16_FromUtf8(units, password, PKCS12_PASSWORDUNITS + 1);
        if (count <= 0)
            return 0;
    }
    // The unit 0x00E9 alone becomes 00 E9 00 00 with Length 4. With no password the loop is
    // skipped and the two zero bytes remain, Length 2.
    for (int32_t i = 0; i < count; i++) {
        out->Bytes[2 * i] = (uint8_t)(units[i] >> 8);
        out->Bytes[2 * i + 1] = (uint8_t)units[i];
    }
    out->Bytes[2 * count] = out->Bytes[2 * count + 1] = 0;
    out->Length = 2 * count + 2;
    Security_Wipe(units, sizeof(units));
    return 1;
}

// Salt is borrowed from the parameter node, so that tree must live until the key is derived. No
// length is kept, because PKCS12_ReadPBEParams accepts 8 bytes only and PKCS12_Decrypt passes 8.
struct PKCS12_PBE {
    const uint8_t *Salt;
    uint32_t Iterations;
};

// The AlgorithmIdentifier of pbeWithSHAAnd128BitRC4 and its parameters.
static int PKCS12_ReadPBEParams(ASN *identifier, PKCS12_PBE *pbe) {
    char oid[ASN_TEXTSIZE] = "";
    ASN_GetOID(ASN_GetChild(identifier, 0), oid);
    if (strcmp(oid, PKCS12_OID_RC4) != 0) {
        Debug_Printf("PKCS12 must use PBE-SHA1-RC4-128 (%s)\n", oid);
        return 0;
    }
    ASN *params = ASN_GetChild(identifier, 1);
    ASN *salt = ASN_GetChild(params, 0);
    if (salt == NULL || salt->Tag != ASN_TAG_OCTETSTRING || salt->Length != 8) {
        Debug_Printf("PKCS12 must use PBE-SHA1-RC4-128, invalid salt size\n");
        return 0;
    }
    ASN *count = ASN_GetChild(params, 1);
    // The count comes from the file and each iteration costs a hash, hence the upper limit; 0
    // would be refused by the derivation.
    if (count == NULL || count->Tag != ASN_TAG_INTEGER || !ASN_GetUInt32(count, &pbe->Iterations) ||
        pbe->Iterations < 1 || pbe->Iterations > PKCS12_MAXITERATIONS) {
        Debug_Printf("PKCS12 invalid pbe iteration\n");
        return 0;
    }
    pbe->Salt = salt->Contents;
    return 1;
}

// A private plaintext copy of encrypted bytes, decoded into root. The copy
// is the caller's to wipe and free (PKCS12_FreePlain).
static int PKCS12_Decrypt(const PKCS12_Password *password, const PKCS12_PBE *pbe,
                          const uint8_t *data, int32_t length, uint8_t **plain, ASN *root) {
    *plain = NULL;
    if (length < 1)
        return 0;
    uint8_t key[16];
    if (!PKCS12_DeriveKey(password->Bytes, password->Length, pbe->Salt, 8, pbe->Iterations, 1, key,
                          sizeof(key)))
        return 0;
    *plain = (uint8_t *)SECURITY_ALLOC(length);
    void *rc4 = NULL;
    RC4_Create(&rc4);
    // RC4 keeps the length, so length bytes of output are enough. From here *plain is allocated
    // even if decryption or decoding fails, so callers run PKCS12_FreePlain on both outcomes.
    int ok = RC4_SetKey(rc4, key, sizeof(key)) && RC4_Decrypt(rc4, data, *plain, length);
    RC4_Reset(rc4);
    RC4_Delete(&rc4);
    Security_Wipe(key, sizeof(key));
    return ok && ASN_Decode(root, *plain, length);
}

// Clears the tree first, so no node outlives the bytes it was decoded from. length must be the one
// given to PKCS12_Decrypt, since it sets how much is wiped and freed.
static void PKCS12_FreePlain(uint8_t **plain, int32_t length, ASN *root) {
    ASN_Clear(root);
    if (*plain != NULL) {
        Security_Wipe(*plain, (size_t)length);
        SECURITY_FREE(*plain, length);
    }
    *plain = NULL;
}

// encryptedData: the certificate bags.
static int PKCS12_ReadCertificates(PKCS12 *p12, ASN *content, const PKCS12_Password *password) {
    // Inside the [0] wrapper is EncryptedData, whose second child holds the content type, the
    // algorithm and the encrypted bytes, in that order.
    ASN *info = ASN_GetChild(ASN_GetChild(content, 0), 1);
    char oid[ASN_TEXTSIZE] = "";
    ASN_GetOID(ASN_GetChild(info, 0), oid);
    if (strcmp(oid, PKCS12_OID_DATA) != 0) {
        Debug_Printf("PKCS12 invalid certificate data identifier (%s)\n", oid);
        return 0;
    }
    PKCS12_PBE pbe;
    if (!PKCS12_ReadPBEParams(ASN_GetChild(info, 1), &pbe)) {
        Debug_Printf("PKCS12 unable to retrieve PBE params for certificate\n");
        return 0;
    }
    ASN *encrypted = ASN_GetChild(info, 2);
    // The encrypted content is implicitly tagged [0], so the node's own contents are the
    // ciphertext, with no OCTET STRING inside.
    if (encrypted == NULL || encrypted->Tag != (ASN_CONTEXT | 0)) {
        Debug_Printf("PKCS12 unable to find certificates\n");
        return 0;
    }
    ASN *root = NULL;
    ASN_Create(&root);
    uint8_t *plain = NULL;
    int ok = PKCS12_Decrypt(password, &pbe, encrypted->Contents, encrypted->Length, &plain, root);
    if (!ok) {
        Debug_Printf("PKCS12 unable to decode certificate store\n");
    } else {
        ASN *bags = ASN_GetChild(root, 0);
        X509 *x509 = NULL;
        X509_Create(&x509);
        // Bags of other kinds and certificates of other types are passed over, but an X.509 bag
        // that fails to decode or to be added ends the loop. File order matters, as the client's
        // certificate is taken from the front of the chain.
        for (int32_t i = 0; bags != NULL && i < bags->ChildCount && ok; i++) {
            ASN *bag = bags->Children[i];
            if (!PKCS12_HasOid(ASN_GetChild(bag, 0), PKCS12_OID_CERTBAG))
                continue;
            ASN *certBag = ASN_GetChild(ASN_GetChild(bag, 1), 0);
            ASN *value = ASN_GetChild(ASN_GetChild(certBag, 1), 0);
            if (!PKCS12_HasOid(ASN_GetChild(certBag, 0), PKCS12_OID_X509CERTIFICATE))
                continue;
            ok = value != NULL && value->Tag == ASN_TAG_OCTETSTRING &&
                 X509_DecodeBytes(x509, value->Contents, value->Length) &&
                 X509Chain_Add(p12->Certificates, x509);
        }
        X509_Delete(&x509);
        // Skipped bags leave ok at 1, so a store with nothing usable is caught by the count.
        if (ok && X509Chain_GetCount(p12->Certificates) == 0)
            ok = 0;
        if (!ok)
            Debug_Printf("PKCS12 unable to find certificate in store\n");
    }
    PKCS12_FreePlain(&plain, encrypted->Length, root);
    ASN_Delete(&root);
    return ok;
}

// data: the shrouded key bag.
static int PKCS12_ReadPrivateKey(PKCS12 *p12, ASN *content, const PKCS12_Password *password) {
    // This part is not encrypted as a whole: the OCTET STRING holds an encoding that is decoded by
    // itself, and the encryption sits around the key inside its bag.
    ASN *octets = ASN_GetChild(content, 0);
    if (octets == NULL || octets->Tag != ASN_TAG_OCTETSTRING)
        return 0;
    ASN *contents = NULL;
    ASN_Create(&contents);
    int ok = ASN_Decode(contents, octets->Contents, octets->Length);
    // Takes the first bag of the sequence; later bags are not read.
    ASN *bag = ASN_GetChild(ASN_GetChild(contents, 0), 0);
    char oid[ASN_TEXTSIZE] = "";
    ASN_GetOID(ASN_GetChild(bag, 0), oid);
    if (!ok || strcmp(oid, PKCS12_OID_SHROUDEDKEYBAG) != 0) {
        Debug_Printf("PKCS12 invalid key bag identifier (%s)\n", oid);
        ASN_Delete(&contents);
        return 0;
    }
    ASN *info = ASN_GetChild(ASN_GetChild(bag, 1), 0);
    PKCS12_PBE pbe;
    ASN *encrypted = ASN_GetChild(info, 1);
    ASN *root = NULL;
    ASN_Create(&root);
    uint8_t *plain = NULL;
    if (!PKCS12_ReadPBEParams(ASN_GetChild(info, 0), &pbe)) {
        Debug_Printf("PKCS12 unable to retrieve PBE params for private key\n");
        ok = 0;
    } else if (encrypted == NULL || encrypted->Tag != ASN_TAG_OCTETSTRING) {
        Debug_Printf("PKCS12 unable to find private key\n");
        ok = 0;
    } else if (!PKCS12_Decrypt(password, &pbe, encrypted->Contents, encrypted->Length, &plain,
                               root)) {
        Debug_Printf("PKCS12 unable to decode private key store\n");
        ok = 0;
    } else {
        // The plaintext is a PrivateKeyInfo: version, algorithm, then the RSA key as an OCTET
        // STRING.
        ASN *keyInfo = ASN_GetChild(root, 0);
        ASN *key = ASN_GetChild(keyInfo, 2);
        if (!PKCS12_HasOid(ASN_GetChild(ASN_GetChild(keyInfo, 1), 0), PKCS12_OID_RSA)) {
            Debug_Printf("PKCS12 private key must use RSA encryption\n");
            ok = 0;
        } else if (key == NULL || key->Tag != ASN_TAG_OCTETSTRING ||
                   !RSA_ImportPrivateKey(p12->PrivateKey, key->Contents, key->Length)) {
            Debug_Printf("PKCS12 unable to find private key\n");
            ok = 0;
        }
    }
    // plain can be set only if encrypted was there to decrypt, so skipping this on NULL leaves
    // nothing behind.
    if (encrypted != NULL)
        PKCS12_FreePlain(&plain, encrypted->Length, root);
    ASN_Delete(&root);
    ASN_Delete(&contents);
    return ok;
}

// The MAC over the authSafe contents, before anything is decrypted.
static int PKCS12_CheckMac(ASN *macData, ASN *authSafe, const PKCS12_Password *password) {
    ASN *digestInfo = ASN_GetChild(macData, 0);
    char oid[ASN_TEXTSIZE] = "";
    const HashInterface *hi = NULL;
    ASN_GetOID(ASN_GetChild(ASN_GetChild(digestInfo, 0), 0), oid);
    // An unknown digest is not refused at once: hi stays NULL and the comparison with
    // SHA1Interface below fails.
    if (!Hash_GetInterfaceByOid(oid, &hi))
        hi = NULL;
    ASN *salt = ASN_GetChild(macData, 1);
    if (salt == NULL || salt->Tag != ASN_TAG_OCTETSTRING || salt->Length != 8) {
        Debug_Printf("PKCS12 must use PBE-SHA1-RC4-128, invalid mac salt size\n");
        return 0;
    }
    // The iteration count is optional and defaults to 1; if present, it has the same limits as the
    // one for encryption.
    uint32_t iterations = 1;
    ASN *count = ASN_GetChild(macData, 2);
    if (count != NULL && (count->Tag != ASN_TAG_INTEGER || !ASN_GetUInt32(count, &iterations) ||
                          iterations < 1 || iterations > PKCS12_MAXITERATIONS)) {
        Debug_Printf("PKCS12 invalid mac iteration\n");
        return 0;
    }
    ASN *stored = ASN_GetChild(digestInfo, 1);
    if (hi != NULL && (stored == NULL || stored->Tag != ASN_TAG_OCTETSTRING ||
                       stored->Length != hi->DigestSize)) {
        Debug_Printf("PKCS12 invalid mac digest size\n");
        return 0;
    }
    uint8_t key[20], mac[20];
    // The order of this chain matters: once hi is known to be SHA-1, the size check above has
    // shown that stored is a 20-byte OCTET STRING, so the comparison stays inside it.
    int ok = hi == &SHA1Interface &&
             PKCS12_DeriveKey(password->Bytes, password->Length, salt->Contents, 8, iterations, 3,
                              key, sizeof(key)) &&
             HMAC_Compute(&SHA1Interface, authSafe->Contents, authSafe->Length, key, sizeof(key),
                          mac, sizeof(mac)) &&
             Memory_EqualsConstantTime(mac, stored->Contents, sizeof(mac));
    Security_Wipe(key, sizeof(key));
    Security_Wipe(mac, sizeof(mac));
    if (!ok)
        Debug_Printf("PKCS12 failed verification\n");
    return ok;
}

int PKCS12_Open(PKCS12 *p12, ASN *root, const char *password) {
    SECURITY_CHECK(p12, PKCS12_MAGIC);
    // Emptied before the first check that can fail, so a second open does not mix with an earlier
    // one and the early returns leave nothing behind.
    X509Chain_Clear(p12->Certificates);
    RSA_Clear(p12->PrivateKey);
    ASN *pfx = ASN_GetChild(root, 0);
    uint32_t version = 0;
    if (!ASN_GetUInt32(ASN_GetChild(pfx, 0), &version) || version != 3) {
        Debug_Printf("PKCS12 must be version 3 (%d)\n", (int)version);
        return 0;
    }
    ASN *authInfo = ASN_GetChild(pfx, 1);
    ASN *authSafe = ASN_GetChild(ASN_GetChild(authInfo, 1), 0);
    if (!PKCS12_HasOid(ASN_GetChild(authInfo, 0), PKCS12_OID_DATA) || authSafe == NULL ||
        authSafe->Tag != ASN_TAG_OCTETSTRING) {
        Debug_Printf("PKCS12 unable to find pkcs7\n");
        return 0;
    }
    PKCS12_Password bytes;
    if (!PKCS12_MakePassword(password, &bytes)) {
        Debug_Printf("PKCS12 failed verification\n");
        return 0;
    }
    ASN *safe = NULL;
    ASN_Create(&safe);
    // A wrong password shows up here, because the MAC key is derived from it. The MAC covers the
    // very bytes that are decoded next.
    int ok = PKCS12_CheckMac(ASN_GetChild(pfx, 2), authSafe, &bytes);
    if (ok && !ASN_Decode(safe, authSafe->Contents, authSafe->Length)) {
        Debug_Printf("PKCS12 unable to find pkcs7\n");
        ok = 0;
    }
    ASN *list = ASN_GetChild(safe, 0);
    // Parts are read in file order and the first failure ends the loop. An unknown type fails the
    // open instead of being passed over.
    for (int32_t i = 0; ok && list != NULL && i < list->ChildCount; i++) {
        ASN *info = list->Children[i];
        char oid[ASN_TEXTSIZE] = "";
        ASN_GetOID(ASN_GetChild(info, 0), oid);
        ASN *content = ASN_GetChild(info, 1);
        if (strcmp(oid, PKCS12_OID_ENCRYPTEDDATA) == 0) {
            ok = PKCS12_ReadCertificates(p12, content, &bytes);
        } else if (strcmp(oid, PKCS12_OID_DATA) == 0) {
            ok = PKCS12_ReadPrivateKey(p12, content, &bytes);
        } else {
            Debug_Printf("PKCS12 invalid data identifier (%s)\n", oid);
            ok = 0;
        }
    }
    // Each reader answers for its own half, so a file with an empty list or with one kind of part
    // gets here with ok still 1.
    if (ok && (X509Chain_GetCount(p12->Certificates) == 0 || !RSA_IsPrivate(p12->PrivateKey))) {
        Debug_Printf("PKCS12 unable to find private key\n");
        ok = 0;
    }
    Security_Wipe(&bytes, sizeof(bytes));
    ASN_Delete(&safe);
    // Certificates may already be in the chain when a later part fails, so both halves are dropped
    // together.
    if (!ok) {
        X509Chain_Clear(p12->Certificates);
        RSA_Clear(p12->PrivateKey);
    }
    return ok;
}

// The answer belongs to the chain, which PKCS12_Open clears and PKCS12_Delete destroys, so it must
// not be used after either.
int PKCS12_GetCertificate(PKCS12 *p12, X509 **certificate) {
    SECURITY_CHECK(p12, PKCS12_MAGIC);
    return X509Chain_GetFirst(p12->Certificates, certificate);
}

int PKCS12_FindIssuer(PKCS12 *p12, X509 *certificate, X509 *issuer) {
    SECURITY_CHECK(p12, PKCS12_MAGIC);
    return X509Chain_FindIssuer(p12->Certificates, certificate, issuer);
}

int PKCS12_Sign(PKCS12 *p12, const uint8_t *data, int32_t length, uint8_t *out, int32_t size,
                int32_t *written) {
    SECURITY_CHECK(p12, PKCS12_MAGIC);
    return RSA_Sign(p12->PrivateKey, data, length, out, size, written);
}
