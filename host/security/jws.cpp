// jws.cpp - compact JSON Web Signatures (jws.h).
#include "security/jws.h"

#include "core/base64.h"
#include "core/dictionary-interface.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "security/hash.h"
#include "security/secbase.h"
#include "security/x509chain.h"

typedef struct JWSAlgorithm {
    const char *Name;
    const HashInterface *Digest;  // NULL: never verified
} JWSAlgorithm;

// Indexed by the JWS_ALG_* numbers. HMAC needs a shared secret this side
// never has; only the RSA rows verify.
static const JWSAlgorithm JWS_Algorithms[] = {
    {"Unknown", NULL},
    {"HS256", NULL},
    {"HS384", NULL},
    {"HS512", NULL},
    {"RS256", &SHA256Interface},
    {"RS384", &SHA384Interface},
    {"RS512", &SHA512Interface},
};

// One part of the token (Base64url) or an x5c certificate (standard
// Base64, NUL-terminated at length), decoded into a buffer of its own.
typedef struct JWSPart {
    uint8_t *Data;
    int32_t Size;    // allocated
    int32_t Length;  // decoded
} JWSPart;

static int JWS_DecodePart(const char *text, int32_t length, int urlSafe, JWSPart *part) {
    Base64_GetDecodedSize(length, &part->Size);
    part->Size += 1;  // never an empty block; room for a terminator
    part->Data = (uint8_t *)SECURITY_ALLOC(part->Size);
    if (urlSafe)
        return Base64_DecodeUrl(text, length, part->Data, part->Size, &part->Length);
    return Base64_Decode(text, part->Data, part->Size, &part->Length);
}

static void JWS_FreePart(JWSPart *part) {
    if (part->Data != NULL)
        SECURITY_FREE(part->Data, part->Size);
    part->Data = NULL;
}

// The three decoded parts and the length of the signing input (the text up
// to the second dot).
static int JWS_Split(const char *text, int32_t length, JWSPart parts[3], int32_t *signingLength) {
    int32_t first = -1, second = -1;
    for (int32_t i = 0; i < length && second < 0; i++) {
        if (text[i] != '.')
            continue;
        if (first < 0)
            first = i;
        else
            second = i;
    }
    if (second < 0)
        return 0;
    *signingLength = second;
    return JWS_DecodePart(text, first, 1, &parts[0]) &&
           JWS_DecodePart(text + first + 1, second - first - 1, 1, &parts[1]) &&
           JWS_DecodePart(text + second + 1, length - second - 1, 1, &parts[2]);
}

int32_t JWS_GetAlgorithmByName(const char *name, int32_t length) {
    if (name == NULL)
        return JWS_ALG_UNKNOWN;
    for (int32_t i = JWS_ALG_HS256; i <= JWS_ALG_RS512; i++) {
        const char *known = JWS_Algorithms[i].Name;
        if (length == String_Length(known) && String_EqualsNoCaseN(name, known, length))
            return i;
    }
    return JWS_ALG_UNKNOWN;
}

// A string node's whole value; a value with a NUL inside is refused, as
// its C text would name something shorter.
static int JWS_GetNodeText(Dictionary *d, DictionaryNode *node, const char **text,
                           int32_t *length) {
    int32_t type = 0;
    return node != NULL && Dictionary_GetNodeType(d, node, &type) &&
           type == DICTIONARY_TYPE_STRING && Dictionary_GetNodeValue(d, node, text, length) &&
           *text != NULL && String_Length(*text) == *length;
}

static int JWS_GetText(Dictionary *d, const char *key, const char **text, int32_t *length) {
    DictionaryNode *node = NULL;
    return Dictionary_FindNode(d, key, NULL, &node) && JWS_GetNodeText(d, node, text, length);
}

static int32_t JWS_GetAlgorithm(Dictionary *header) {
    const char *name = NULL;
    int32_t length = 0;
    if (!JWS_GetText(header, "alg", &name, &length) || length >= 320)
        return JWS_ALG_UNKNOWN;
    return JWS_GetAlgorithmByName(name, length);
}

// One x5c entry (standard Base64 of DER) appended to the chain.
static int JWS_AddCertificate(X509Chain *chain, Dictionary *list, DictionaryNode *node) {
    const char *text = NULL;
    int32_t length = 0;
    if (!JWS_GetNodeText(list, node, &text, &length))
        return 0;
    JWSPart der = {NULL, 0, 0};
    X509 *x509 = NULL;
    X509_Create(&x509);
    int ok = JWS_DecodePart(text, length, 0, &der) &&
             X509_DecodeBytes(x509, der.Data, der.Length) && X509Chain_Add(chain, x509);
    X509_Delete(&x509);
    JWS_FreePart(&der);
    return ok;
}

// The header's certificates as a chain whose first one, the leaf, verified
// for code signing; the leaf stays the chain's.
static int JWS_VerifyChain(Dictionary *header, X509Chain *chain, X509 **leaf) {
    Dictionary *list = NULL;
    int32_t type = 0, count = 0;
    if (!Dictionary_GetType(header, "x5c", &type) || type != DICTIONARY_TYPE_LIST ||
        !Dictionary_GetList(header, "x5c", &list) || !Dictionary_GetCount(list, &count) ||
        count < 1 || count > JWS_MAXCERTIFICATES)
        return 0;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node))
        if (!JWS_AddCertificate(chain, list, node))
            return 0;
    X509Chain_SetPurpose(chain, X509CHAIN_PURPOSE_CODESIGNING);
    return X509Chain_GetFirst(chain, leaf) && X509Chain_Verify(chain, *leaf);
}

static int JWS_VerifySignature(X509 *leaf, int32_t algorithm, const char *input, int32_t length,
                               const JWSPart *signature) {
    if (algorithm < JWS_ALG_RS256 || algorithm > JWS_ALG_RS512)
        return 0;
    const HashInterface *hi = JWS_Algorithms[algorithm].Digest;
    uint8_t digest[HASH_MAXDIGESTSIZE];
    return Hash_ComputeBuffer(hi, input, length, digest, sizeof(digest)) &&
           X509_VerifyDigestSignature(leaf, digest, hi->DigestSize, signature->Data,
                                      signature->Length);
}

// JWS_ERROR_FORMAT when the header is no JSON, else JWS_ERROR_VERIFY or 0.
static int32_t JWS_Verify(const char *text, int32_t signingLength, JWSPart parts[3]) {
    JSON *json = NULL;
    Dictionary *root = NULL, *header = NULL;
    Json_Create(&json);
    Dictionary_Create(&root);
    Json_SetDictionary(json, root);
    int32_t error = JWS_ERROR_FORMAT;
    if (Json_ParseBuffer(json, (const char *)parts[0].Data, parts[0].Length) &&
        Dictionary_Unwrap(root, &header)) {
        error = JWS_ERROR_VERIFY;
        // A header that is no object has no "alg".
        int32_t algorithm = header != root && !Dictionary_IsList(header) ? JWS_GetAlgorithm(header)
                                                                         : JWS_ALG_UNKNOWN;
        X509Chain *chain = NULL;
        X509 *leaf = NULL;
        X509Chain_Create(&chain);
        if (algorithm != JWS_ALG_UNKNOWN && JWS_VerifyChain(header, chain, &leaf) &&
            JWS_VerifySignature(leaf, algorithm, text, signingLength, &parts[2]))
            error = 0;
        X509Chain_Delete(&chain);
    }
    Json_Delete(&json);
    Dictionary_Delete(&root);
    return error;
}

int32_t JWS_Decode(JSON *reader, const char *text, int32_t length, int32_t verify) {
    CLASS_CHECK_POINTER(reader);
    JWSPart parts[3] = {{NULL, 0, 0}, {NULL, 0, 0}, {NULL, 0, 0}};
    int32_t signingLength = 0, error = JWS_ERROR_FORMAT;
    if (text != NULL && length > 0 && JWS_Split(text, length, parts, &signingLength))
        error = verify ? JWS_Verify(text, signingLength, parts) : 0;
    int32_t result = 0;
    if (error != 0) {
        // No document survives a failed check, not even the reader's last one.
        Json_Reset(reader);
        Json_SetError(reader, error);
    } else
        result = Json_ParseBuffer(reader, (const char *)parts[1].Data, parts[1].Length);
    for (int i = 0; i < 3; i++) JWS_FreePart(&parts[i]);
    return result;
}
