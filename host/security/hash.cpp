// hash.cpp - the Hash object, lookups, one-shot digests and hex text.
#include "security/hash.h"

#include <string.h>

#include "core/utf16.h"
#include "security/crc.h"
#include "security/md2.h"
#include "security/md4.h"
#include "security/md5.h"
#include "security/sha1.h"
#include "security/sha2.h"

// Offers hashing through records of function pointers, one record per algorithm. A record is found
// by name or OID and then used in one of three ways: by the one-shot functions, which build an
// instance on the stack; by a heap Hash object, which owns an instance made by the record's
// Create; or by a local Hash over memory the caller supplies. In each case the order is process,
// generate, then fetch the digest. Instances built in place end with Destruct, those from Create
// with Delete.
static int Hash_EqualsNoCase(const char *a, const char *b) {
    for (;; a++, b++) {
        // Only A to Z are folded, whatever the locale. The difference test comes before the end
        // test, so "MD" and "MD5" part at the terminator and neither string is read past its end.
        unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y - 'A' + 'a');
        if (x != y)
            return 0;
        if (x == 0)
            return 1;
    }
}

// A new algorithm needs an entry here to be found by name, one in HashByOid to be found by OID,
// and one in HashLocals to be built without an id.
static const HashInterface *const HashByName[] = {
    &CRCInterface,    &MD2Interface,    &MD4Interface,    &MD5Interface,    &SHA1Interface,
    &SHA224Interface, &SHA256Interface, &SHA384Interface, &SHA512Interface,
};

// Case does not matter, so "crc" finds CRCInterface. When nothing matches, out is left as it was.
int Hash_GetInterfaceByName(const char *name, const HashInterface **out) {
    SECURITY_CHECK_POINTER(name);
    SECURITY_CHECK_POINTER(out);
    for (const HashInterface *hi : HashByName) {
        if (Hash_EqualsNoCase(hi->Name, name)) {
            *out = hi;
            return 1;
        }
    }
    Debug_Printf("Unsupported hash algorithm %s\n", name);
    return 0;
}

// Signature OIDs lead to the digest they are built on, so a signature's algorithm can be looked up
// directly. SHA224Interface has no entry and is not reachable this way.
struct HashOid {
    const char *Oid;
    const HashInterface *Interface;
};

// Digest and signature algorithm OIDs, in the order they are tried.
static const HashOid HashByOid[] = {
    {"1.3.6.1.4.1.11591.14.1", &CRCInterface},
    {"1.2.840.113549.1.1.2", &MD2Interface},  // md2WithRSAEncryption
    {"1.3.14.7.2.3.1", &MD2Interface},
    {"1.2.840.113549.1.1.3", &MD4Interface},  // md4WithRSAEncryption
    {"1.3.14.3.2.2", &MD4Interface},
    {"1.3.14.3.2.4", &MD4Interface},
    {"1.2.840.113549.1.1.4", &MD5Interface},  // md5WithRSAEncryption
    {"1.3.14.3.2.3", &MD5Interface},
    {"1.2.840.113549.2.5", &MD5Interface},     // md5
    {"1.2.840.113549.1.1.5", &SHA1Interface},  // sha1WithRSAEncryption
    {"1.2.840.10040.4.3", &SHA1Interface},     // DSA with SHA-1
    {"1.3.14.3.2.29", &SHA1Interface},
    {"1.3.14.3.2.26", &SHA1Interface},            // SHA-1
    {"1.2.840.10045.4.1", &SHA1Interface},        // ECDSA with SHA-1
    {"1.2.840.113549.1.1.11", &SHA256Interface},  // sha256WithRSAEncryption
    {"2.16.840.1.101.3.4.2.1", &SHA256Interface},
    {"1.2.840.10045.4.3.2", &SHA256Interface},
    {"1.2.840.113549.1.1.12", &SHA384Interface},
    {"2.16.840.1.101.3.4.2.2", &SHA384Interface},
    {"1.2.840.10045.4.3.3", &SHA384Interface},
    {"1.2.840.113549.1.1.13", &SHA512Interface},
    {"2.16.840.1.101.3.4.2.3", &SHA512Interface},
    {"1.2.840.10045.4.3.4", &SHA512Interface},
};

int Hash_GetInterfaceByOid(const char *oid, const HashInterface **out) {
    SECURITY_CHECK_POINTER(oid);
    SECURITY_CHECK_POINTER(out);
    for (const HashOid &e : HashByOid) {
        if (strcmp(e.Oid, oid) == 0) {
            *out = e.Interface;
            return 1;
        }
    }
    Debug_Printf("Unsupported hash algorithm %s\n", oid);
    return 0;
}

// With grouped equal to 1, a space follows every fourth byte, the last one included: 8 bytes give
// "00010203 04050607 " with a trailing space. Other values of grouped give plain digits.
int Hash_BytesToHex(const void *data, int32_t length, int grouped, char *text, int32_t capacity) {
    SECURITY_CHECK_POINTER(text);
    if (length < 0)
        return 0;
    // Length 0 may come with NULL data and gives an empty string, provided there is room for the
    // terminator.
    if (length > 0)
        SECURITY_CHECK_POINTER(data);
    // 8 grouped bytes need 16 digits, 2 spaces and the terminator, 19 in all. The sum is 64-bit
    // because doubling a large length would overflow 32 bits. Text is not touched when the room is
    // too small.
    int64_t needed = 2 * (int64_t)length + 1 + (grouped == 1 ? length / 4 : 0);
    if ((int64_t)capacity < needed)
        return 0;
    static const char digits[] = "0123456789abcdef";
    const uint8_t *bytes = (const uint8_t *)data;
    char *p = text;
    for (int32_t i = 0; i < length; i++) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 15];
        if (grouped == 1 && (i & 3) == 3)
            *p++ = ' ';
    }
    *p = 0;
    return 1;
}

// Pairs a record with its in-place constructor, which is not part of HashInterface itself.
struct HashLocal {
    const HashInterface *Interface;
    int (*Construct)(void *memory);
};

// The records whose instances can be built without an id.
static const HashLocal HashLocals[] = {
    {&CRCInterface, CRC_ConstructLocal},       {&MD2Interface, MD2_ConstructLocal},
    {&MD4Interface, MD4_ConstructLocal},       {&MD5Interface, MD5_ConstructLocal},
    {&SHA1Interface, SHA1_ConstructLocal},     {&SHA224Interface, SHA224_ConstructLocal},
    {&SHA256Interface, SHA256_ConstructLocal}, {&SHA384Interface, SHA384_ConstructLocal},
    {&SHA512Interface, SHA512_ConstructLocal},
};

// Records are matched by address, so one that is not in the table, even a copy of a listed one,
// falls back to its own Construct.
int Hash_ConstructLocal(const HashInterface *hi, void *memory) {
    for (const HashLocal &l : HashLocals)
        if (l.Interface == hi)
            return l.Construct(memory);
    return hi->Construct(memory);
}

static int Hash_CheckOneShot(const HashInterface *hi) {
    SECURITY_CHECK_POINTER(hi);
    SECURITY_CHECK_POINTER(hi->GetInstanceSize);
    SECURITY_CHECK_POINTER(hi->Construct);
    SECURITY_CHECK_POINTER(hi->Destruct);
    SECURITY_CHECK_POINTER(hi->Process);
    SECURITY_CHECK_POINTER(hi->Generate);
    // The callers place the instance in a buffer of HASH_LOCALSIZE bytes, so a larger one would
    // write past its end. The size is known only through the record, hence the test at run time.
    if (hi->GetInstanceSize() > HASH_LOCALSIZE)
        SECURITY_ABORT("Hash instance too large for the stack (%d)\n", hi->GetInstanceSize());
    return 1;
}

int Hash_ComputeBuffer(const HashInterface *hi, const void *data, int32_t length, uint8_t *digest,
                       int32_t capacity) {
    Hash_CheckOneShot(hi);
    SECURITY_CHECK_POINTER(hi->GetDigest);
    // A plain byte array has no alignment of its own to speak of, so it is requested for the
    // instance that is built in it.
    alignas(16) uint8_t memory[HASH_LOCALSIZE];
    Hash_ConstructLocal(hi, memory);
    // Each step runs only if the one before succeeded, and the first failure becomes the result.
    int ok = hi->Process(memory, data, length);
    if (ok)
        ok = hi->Generate(memory);
    if (ok)
        ok = hi->GetDigest(memory, digest, capacity);
    // Runs after failures too, so the instance's header is ended before its stack memory
    // disappears.
    hi->Destruct(memory);
    return ok;
}

int Hash_ComputeBufferHex(const HashInterface *hi, const void *data, int32_t length, char *text,
                          int32_t capacity) {
    Hash_CheckOneShot(hi);
    SECURITY_CHECK_POINTER(hi->GetDigestString);
    alignas(16) uint8_t memory[HASH_LOCALSIZE];
    Hash_ConstructLocal(hi, memory);
    int ok = hi->Process(memory, data, length);
    if (ok)
        ok = hi->Generate(memory);
    if (ok)
        ok = hi->GetDigestString(memory, 0, text, capacity);
    hi->Destruct(memory);
    return ok;
}

// Hashes the text as UTF-8 without building the converted string. Since there is no capacity
// argument, digest must have room for HASH_MAXDIGESTSIZE bytes, the size passed on below.
int Hash_ComputeStringUtf16(const HashInterface *hi, const uint16_t *text, int32_t count,
                            uint8_t *digest) {
    Hash_CheckOneShot(hi);
    SECURITY_CHECK_POINTER(hi->GetDigest);
    SECURITY_CHECK_POINTER(digest);
    if (count > 0)
        SECURITY_CHECK_POINTER(text);
    alignas(16) uint8_t memory[HASH_LOCALSIZE];
    Hash_ConstructLocal(hi, memory);
    int ok = 1;
    // Each 16-bit unit is converted and hashed by itself. The first failure ends the loop, and no
    // digest is fetched.
    for (int32_t i = 0; ok && i < count; i++) {
        char scratch[8];
        int32_t n = 0;
        ok = StringUtf16_EncodeUtf8Char(scratch, sizeof(scratch), text[i], 0, &n);
        if (ok)
            ok = hi->Process(memory, scratch, n);
    }
    if (ok)
        ok = hi->Generate(memory);
    if (ok)
        ok = hi->GetDigest(memory, digest, HASH_MAXDIGESTSIZE);
    hi->Destruct(memory);
    return ok;
}

int Hash_ComputeStringCRC(const char *text, int32_t length, int caseSensitive, uint8_t *crc) {
    SECURITY_CHECK_POINTER(text);
    SECURITY_CHECK_POINTER(crc);
    const HashInterface *hi = &CRCInterface;
    alignas(16) uint8_t memory[HASH_LOCALSIZE];
    Hash_ConstructLocal(hi, memory);
    int ok = 0;
    if (caseSensitive) {
        ok = hi->Process(memory, text, length);
    } else {
        // Folding works on a copy, so the caller's text stays unchanged and the stack use is
        // fixed. A text of 2500 characters is hashed as blocks of 1024, 1024 and 452, which gives
        // the same CRC as one block.
        char chunk[1024];
        for (int32_t done = 0; done < length;) {
            int32_t n =
                length - done < (int32_t)sizeof(chunk) ? length - done : (int32_t)sizeof(chunk);
            for (int32_t i = 0; i < n; i++) {
                char c = text[done + i];
                // Folds to upper case, so the result equals the case-sensitive CRC of the
                // upper-case text. Folding to lower case would change the values. Bytes outside a
                // to z pass unchanged.
                chunk[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
            }
            ok = hi->Process(memory, chunk, n);
            if (!ok)
                break;
            done += n;
        }
    }
    // Collected here first, so crc is written only when every step succeeded.
    uint8_t digest[4];
    if (ok)
        ok = hi->Generate(memory);
    if (ok)
        ok = hi->GetDigest(memory, digest, 4);
    if (ok)
        memcpy(crc, digest, 4);
    hi->Destruct(memory);
    return ok;
}

// The checks of a bound record, by the name of the operation that binds.
static void Hash_CheckRecord(const HashInterface *hi, const char *operation) {
    // The IV of this check is completeness: a bound record is later called without further tests,
    // so each operation a Hash may use must be present now. A digest size of 0 is refused because
    // buffers are sized from it.
    SECURITY_CHECK_POINTER(hi->Name);
    if (hi->DigestSize == 0)
        SECURITY_ABORT(
            "Assertion failed (Interface->DigestSize != 0)\n%s: DigestSize must not be zero\n",
            operation);
    SECURITY_CHECK_POINTER(hi->Create);
    SECURITY_CHECK_POINTER(hi->Delete);
    SECURITY_CHECK_POINTER(hi->Reset);
    SECURITY_CHECK_POINTER(hi->Process);
    SECURITY_CHECK_POINTER(hi->Generate);
    SECURITY_CHECK_POINTER(hi->IsGenerated);
    SECURITY_CHECK_POINTER(hi->GetDigest);
    SECURITY_CHECK_POINTER(hi->GetDigestString);
}

static int Hash_Destroy(void **handle) {
    SECURITY_CHECK_POINTER(handle);
    Hash *hash = (Hash *)*handle;
    SECURITY_CHECK(hash, HASH_MAGIC);
    // Has to come before the header is ended, because Hash_SetInterface checks that header. It
    // deletes the instance through its own record.
    Hash_ClearInterface(hash);
    Class_EndInPlace(&hash->Header);
    SECURITY_FREE(hash, sizeof(Hash));
    *handle = NULL;
    return 1;
}

int Hash_Create(Hash **out) {
    SECURITY_CHECK_POINTER(out);
    Hash *hash = (Hash *)SECURITY_ALLOC(sizeof(Hash));
    // Zeroed means no record is bound; until one is, the reset, process, generate and digest calls
    // answer 0.
    memset(hash, 0, sizeof(*hash));
    Class_Begin(&hash->Header, HASH_MAGIC, NULL);
    Class_SetDeleteFunction(hash, (ClassDeleteFunction)Hash_Delete);
    *out = hash;
    return 1;
}

int Hash_Delete(Hash **hash) {
    SECURITY_CHECK_POINTER(hash);
    return Hash_Destroy((void **)hash);
}

// Unbinds with NULL. A Hash from Hash_BeginLocal must keep its record: changing it would call
// Delete, the partner of Create, on memory the caller supplied.
int Hash_SetInterface(Hash *hash, const HashInterface *hi) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    // Binding the same record again keeps the instance and only resets it, so a Hash can be reused
    // without a new allocation.
    if (hi == hash->Interface) {
        if (hi != NULL)
            Hash_Reset(hash);
        return 1;
    }
    // The outgoing instance is deleted by the record that made it, which is why Interface is
    // replaced only afterwards.
    if (hash->Context != NULL)
        hash->Interface->Delete(&hash->Context);
    hash->Context = NULL;
    hash->Interface = hi;
    if (hi == NULL)
        return 1;
    Hash_CheckRecord(hi, "Hash_SetInterface");
    return hi->Create(&hash->Context);
}

int Hash_ClearInterface(Hash *hash) {
    return Hash_SetInterface(hash, NULL);
}

int Hash_GetInterface(Hash *hash, const HashInterface **out) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    SECURITY_CHECK_POINTER(out);
    *out = hash->Interface;
    return 1;
}

int32_t Hash_GetDigestSize(Hash *hash) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    return hash->Interface != NULL ? hash->Interface->DigestSize : 0;
}

int Hash_Reset(Hash *hash) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    if (hash->Interface == NULL)
        return 0;
    return hash->Interface->Reset(hash->Context);
}

// processed may be NULL. It is set only on success, and then to the full length, because the
// record's operation reports no partial count.
int Hash_Process(Hash *hash, const void *data, int32_t length, int32_t *processed) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    if (hash->Interface == NULL)
        return 0;
    int ok = hash->Interface->Process(hash->Context, data, length);
    if (ok && processed != NULL)
        *processed = length;
    return ok;
}

int Hash_Generate(Hash *hash) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    if (hash->Interface == NULL)
        return 0;
    return hash->Interface->Generate(hash->Context);
}

int Hash_GetDigest(Hash *hash, uint8_t *buffer, int32_t size) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    if (hash->Interface == NULL)
        return 0;
    return hash->Interface->GetDigest(hash->Context, buffer, size);
}

int Hash_GetDigestString(Hash *hash, char *text, int32_t capacity) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    SECURITY_CHECK_POINTER(text);
    if (hash->Interface == NULL)
        return 0;
    // Emptied first, so a failure later on leaves a valid empty string.
    if (capacity > 0)
        text[0] = 0;
    int32_t size = hash->Interface->DigestSize;
    // Sized by the bound record, and freed whether or not the digest was fetched. The text needs
    // two characters per byte plus the terminator, so 9 for the 4-byte CRC.
    uint8_t *digest = (uint8_t *)SECURITY_ALLOC((size_t)size);
    int ok = hash->Interface->GetDigest(hash->Context, digest, size);
    if (ok)
        ok = Hash_BytesToHex(digest, size, 0, text, capacity);
    SECURITY_FREE(digest, (size_t)size);
    return ok;
}

// Sets up a Hash without allocating. The memory must hold the record's instance, be aligned for
// it, and outlive the Hash, which only points to it. Hash_EndLocal is the matching end, not
// Hash_Delete.
int Hash_BeginLocal(Hash *hash, const HashInterface *hi, void *memory) {
    SECURITY_CHECK_POINTER(hash);
    SECURITY_CHECK_POINTER(memory);
    Hash_CheckOneShot(hi);
    Hash_CheckRecord(hi, "Hash_BeginLocal");
    memset(hash, 0, sizeof(*hash));
    Class_BeginLocal(&hash->Header, HASH_MAGIC);
    Hash_ConstructLocal(hi, memory);
    hash->Context = memory;
    hash->Interface = hi;
    return 1;
}

int Hash_EndLocal(Hash *hash) {
    SECURITY_CHECK(hash, HASH_MAGIC);
    // Destruct instead of Delete, since the memory belongs to the caller. Neither the Hash nor the
    // instance is freed here.
    if (hash->Interface != NULL)
        hash->Interface->Destruct(hash->Context);
    Class_EndInPlace(&hash->Header);
    return 1;
}

// Serves as Destruct for records such as CRCInterface whose instances own nothing beyond their
// header. The cast needs ClassHeader to be the first member of the instance.
int Hash_DestructInstance(void *instance) {
    SECURITY_CHECK_POINTER(instance);
    Class_EndInPlace((ClassHeader *)instance);
    return 1;
}
