// hash.h - one record of operations per digest algorithm, the generic Hash
// object that binds one, one-shot digests in caller memory, lookups by name
// and OID, and digest bytes as lower-case hex text.
// Records are constants, usable from any thread. A Hash or an algorithm
// instance belongs to one thread at a time; nothing here locks.
#pragma once

#include "security/secbase.h"

// Algorithm instances are opaque to callers of the record.
struct HashInterface {
    const char *Name;
    int32_t DigestSize;  // never 0
    int32_t (*GetInstanceSize)(void);
    int (*Construct)(void *memory);   // build in caller memory
    int (*Destruct)(void *instance);  // undo Construct; frees nothing
    int (*Create)(void **instance);
    int (*Delete)(void **instance);
    int (*Reset)(void *instance);
    int (*Process)(void *instance, const void *data, int32_t length);
    int (*IsGenerated)(void *instance);
    int (*Generate)(void *instance);
    int (*GetDigest)(void *instance, uint8_t *buffer, int32_t size);
    int (*GetDigestString)(void *instance, int grouped, char *text, int32_t capacity);
};

extern const HashInterface CRCInterface;
extern const HashInterface MD2Interface;
extern const HashInterface MD4Interface;
extern const HashInterface MD5Interface;
extern const HashInterface SHA1Interface;
extern const HashInterface SHA224Interface;
extern const HashInterface SHA256Interface;
extern const HashInterface SHA384Interface;
extern const HashInterface SHA512Interface;

#define HASH_MAGIC 0xb3855d8fu
#define HASH_MAXDIGESTSIZE 64

struct Hash {
    ClassHeader Header;
    void *Context;                   // owned; made by Interface->Create
    const HashInterface *Interface;  // NULL while unbound
};

// Lookups: whole name ignoring ASCII case ("sha256" yes, "SHA-256" no), or
// an exact digest / signature algorithm OID. No OID reaches SHA224.
// Unknown names log "Unsupported hash algorithm %s" and answer 0.
int Hash_GetInterfaceByName(const char *name, const HashInterface **out);
int Hash_GetInterfaceByOid(const char *oid, const HashInterface **out);

// Lower-case hex; with grouped 1 a blank follows every fourth byte. Needs
// 2 * length + 1 (+ length / 4 grouped) bytes, else 0 and nothing written.
int Hash_BytesToHex(const void *data, int32_t length, int grouped, char *text, int32_t capacity);

// One-shot digests: the instance lives on the caller's stack, nothing is
// allocated. Each step runs only if the one before succeeded.
int Hash_ComputeBuffer(const HashInterface *hi, const void *data, int32_t length, uint8_t *digest,
                       int32_t capacity);
int Hash_ComputeBufferHex(const HashInterface *hi, const void *data, int32_t length, char *text,
                          int32_t capacity);
// Digest of the UTF-8 form, each UTF-16 unit encoded on its own. digest
// holds HASH_MAXDIGESTSIZE bytes.
int Hash_ComputeStringUtf16(const HashInterface *hi, const uint16_t *text, int32_t count,
                            uint8_t *digest);
// CRC of a text; caseSensitive 0 upper-cases 'a'..'z' first. crc receives
// the four digest bytes, most significant first.
int Hash_ComputeStringCRC(const char *text, int32_t length, int caseSensitive, uint8_t *crc);

// The Hash object. Owner: its creator. Deleting it frees its Context.
int Hash_Create(Hash **out);
int Hash_Delete(Hash **hash);
// Bind, rebind or unbind (NULL). Binding the bound record again resets it.
int Hash_SetInterface(Hash *hash, const HashInterface *hi);
int Hash_ClearInterface(Hash *hash);
int Hash_GetInterface(Hash *hash, const HashInterface **out);
int32_t Hash_GetDigestSize(Hash *hash);  // 0 while unbound
int Hash_Reset(Hash *hash);
int Hash_Process(Hash *hash, const void *data, int32_t length, int32_t *processed);
int Hash_Generate(Hash *hash);
int Hash_GetDigest(Hash *hash, uint8_t *buffer, int32_t size);
int Hash_GetDigestString(Hash *hash, char *text, int32_t capacity);

// For the algorithm files and HMAC: an instance, or a Hash bound to one,
// that lives in its caller's memory for one call, neither registered nor
// allocated. The memory holds HASH_LOCALSIZE bytes, 16-byte aligned; a
// record this file does not know is built with its own Construct.
#define HASH_LOCALSIZE 512
int Hash_ConstructLocal(const HashInterface *hi, void *memory);
// hash and memory stay the caller's; Hash_EndLocal destructs the instance.
// Such a Hash is never bound to another record.
int Hash_BeginLocal(Hash *hash, const HashInterface *hi, void *memory);
int Hash_EndLocal(Hash *hash);

// For the algorithm files: the Destruct shared by the algorithms that own no
// block (it only removes the instance from the class registry).
int Hash_DestructInstance(void *instance);

// For the algorithm files: the record operations every algorithm shares in
// shape. S is the instance type, DIGEST and DIGESTLEN read from `s`.
#define HASH_DEFINE_DIGEST_OPS(P, S, MAGIC, LABEL, DIGEST, DIGESTLEN)                    \
    int P##_IsGenerated(void *instance) {                                                \
        S *s = (S *)instance;                                                            \
        SECURITY_CHECK(s, MAGIC);                                                        \
        return s->Generated != 0;                                                        \
    }                                                                                    \
    int P##_GetDigest(void *instance, uint8_t *buffer, int32_t size) {                   \
        S *s = (S *)instance;                                                            \
        SECURITY_CHECK(s, MAGIC);                                                        \
        SECURITY_CHECK_POINTER(buffer);                                                  \
        if (!s->Generated) {                                                             \
            Debug_Printf(LABEL " must be generated first!\n");                           \
            return 0;                                                                    \
        }                                                                                \
        if (size < (int32_t)(DIGESTLEN))                                                 \
            return 0;                                                                    \
        memcpy(buffer, (DIGEST), (size_t)(DIGESTLEN));                                   \
        return 1;                                                                        \
    }                                                                                    \
    int P##_GetDigestString(void *instance, int grouped, char *text, int32_t capacity) { \
        S *s = (S *)instance;                                                            \
        SECURITY_CHECK(s, MAGIC);                                                        \
        if (!s->Generated) {                                                             \
            Debug_Printf(LABEL " must be generated first!\n");                           \
            return 0;                                                                    \
        }                                                                                \
        return Hash_BytesToHex((DIGEST), (int32_t)(DIGESTLEN), grouped, text, capacity); \
    }

// Construct, Create and Delete of an algorithm whose instance owns no block,
// and the construction of a one-call instance (Hash_ConstructLocal).
#define HASH_DEFINE_LIFECYCLE(P, S, MAGIC)               \
    int P##_Construct(void *memory) {                    \
        SECURITY_CHECK_POINTER(memory);                  \
        memset(memory, 0, sizeof(S));                    \
        Class_Begin((ClassHeader *)memory, MAGIC, NULL); \
        return P##_Reset(memory);                        \
    }                                                    \
    int P##_ConstructLocal(void *memory) {               \
        SECURITY_CHECK_POINTER(memory);                  \
        memset(memory, 0, sizeof(S));                    \
        Class_BeginLocal(memory, MAGIC);                 \
        return P##_Reset(memory);                        \
    }                                                    \
    int P##_Create(void **out) {                         \
        SECURITY_CHECK_POINTER(out);                     \
        void *memory = SECURITY_ALLOC(sizeof(S));        \
        P##_Construct(memory);                           \
        *out = memory;                                   \
        return 1;                                        \
    }                                                    \
    int P##_Delete(void **instance) {                    \
        SECURITY_CHECK_POINTER(instance);                \
        S *s = (S *)*instance;                           \
        SECURITY_CHECK(s, MAGIC);                        \
        Class_EndInPlace(&s->Header);                    \
        SECURITY_FREE(s, sizeof(S));                     \
        *instance = NULL;                                \
        return 1;                                        \
    }

// The eleven operations of one algorithm, declared.
#define HASH_DECLARE_OPS(P)                                            \
    int32_t P##_GetInstanceSize(void);                                 \
    int P##_Construct(void *memory);                                   \
    int P##_ConstructLocal(void *memory);                              \
    int P##_Create(void **out);                                        \
    int P##_Delete(void **instance);                                   \
    int P##_Reset(void *instance);                                     \
    int P##_Process(void *instance, const void *data, int32_t length); \
    int P##_IsGenerated(void *instance);                               \
    int P##_Generate(void *instance);                                  \
    int P##_GetDigest(void *instance, uint8_t *buffer, int32_t size);  \
    int P##_GetDigestString(void *instance, int grouped, char *text, int32_t capacity);
