// hmac.cpp - HMAC over the Hash object: key phase, data phase, finish.
#include "security/hmac.h"

#include <string.h>

// Computes a keyed digest with a single Hash object that serves in turn for an overlong key, the
// inner digest and the outer digest. KeyLength tracks the phase: from 0 up to the block size the
// key bytes sit in KeyBlock, above it they are being digested in Inner, and -1 means the key phase
// is over. The order is record, key, data, generate, read; the first HMAC_Process or HMAC_Generate
// closes the key. The one-shot functions run the same steps, on the stack when the record's
// instance fits there.
int32_t HMAC_GetBlockSize(const HashInterface *hi) {
    return (hi == &SHA384Interface || hi == &SHA512Interface) ? 128 : HMAC_BLOCKSIZE;
}

static int32_t HMAC_BlockSize(HMAC *hmac) {
    return HMAC_GetBlockSize(hmac->Inner->Interface);
}

// The size to free comes from the bound record, so this must run before Inner is rebound or
// deleted.
static void HMAC_FreeInnerDigest(HMAC *hmac) {
    if (hmac->InnerDigest != NULL && hmac->Inner->Interface != NULL)
        SECURITY_FREE(hmac->InnerDigest, (size_t)hmac->Inner->Interface->DigestSize);
    hmac->InnerDigest = NULL;
}

int HMAC_Create(HMAC **out) {
    SECURITY_CHECK_POINTER(out);
    HMAC *hmac = (HMAC *)SECURITY_ALLOC(sizeof(HMAC));
    // Zeroing sets KeyLength to 0, the start of the key phase, and leaves InnerDigest NULL until a
    // record is bound.
    memset(hmac, 0, sizeof(*hmac));
    Class_Begin(&hmac->Header, HMAC_MAGIC, NULL);
    Class_SetDeleteFunction(hmac, (ClassDeleteFunction)HMAC_Delete);
    Hash_Create(&hmac->Inner);
    *out = hmac;
    return 1;
}

int HMAC_Delete(HMAC **handle) {
    SECURITY_CHECK_POINTER(handle);
    HMAC *hmac = *handle;
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    HMAC_FreeInnerDigest(hmac);
    Hash_Delete(&hmac->Inner);
    // KeyBlock holds the key or the key under a fixed XOR, which is easily undone, so it is wiped
    // before the memory is released.
    Security_Wipe(hmac->KeyBlock, sizeof(hmac->KeyBlock));
    Class_EndInPlace(&hmac->Header);
    SECURITY_FREE(hmac, sizeof(HMAC));
    *handle = NULL;
    return 1;
}

// Returns to the key phase with an empty key. The record and InnerDigest stay, but the key has to
// be added again.
int HMAC_Reset(HMAC *hmac) {
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    Hash_Reset(hmac->Inner);
    Security_Wipe(hmac->KeyBlock, sizeof(hmac->KeyBlock));
    hmac->KeyLength = 0;
    return 1;
}

int HMAC_SetInterface(HMAC *hmac, const HashInterface *hi) {
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    // Binding the same record again keeps InnerDigest. HMAC_Run relies on this: its Hash is
    // already bound, so the stack buffer behind InnerDigest is neither freed nor replaced.
    if (hi == hmac->Inner->Interface) {
        if (hi != NULL)
            HMAC_Reset(hmac);
        return 1;
    }
    HMAC_FreeInnerDigest(hmac);
    if (hi != NULL)
        hmac->InnerDigest = (uint8_t *)SECURITY_ALLOC((size_t)hi->DigestSize);
    Security_Wipe(hmac->KeyBlock, sizeof(hmac->KeyBlock));
    hmac->KeyLength = 0;
    return Hash_SetInterface(hmac->Inner, hi);
}

int HMAC_AddKey(HMAC *hmac, const void *key, int32_t length) {
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    // Once data has started, KeyBlock holds the padded key and Inner the running digest, so more
    // key is refused.
    if (hmac->KeyLength < 0)
        return 0;
    if (hmac->Inner->Interface == NULL)
        return 0;
    if (length <= 0)
        return 1;
    SECURITY_CHECK_POINTER(key);
    int32_t block = HMAC_BlockSize(hmac);
    // The sum is taken in 64 bits so it cannot overflow. With a 128-byte block, 100 bytes held and
    // 50 added give 150: Inner is reset, fed the 100, then the 50. Later pieces find KeyLength
    // above 128 and go straight to Inner. A key of exactly 128 bytes stays in KeyBlock.
    if ((int64_t)hmac->KeyLength + length > block) {
        // A key longer than the block is replaced by its digest: start that
        // digest with the bytes held so far, then go on feeding it.
        if (hmac->KeyLength <= block) {
            Hash_Reset(hmac->Inner);
            Hash_Process(hmac->Inner, hmac->KeyBlock, hmac->KeyLength, NULL);
        }
        Hash_Process(hmac->Inner, key, length, NULL);
    } else {
        memcpy(hmac->KeyBlock + hmac->KeyLength, key, (size_t)length);
    }
    // Saturate: past the block only "longer than the block" matters.
    hmac->KeyLength =
        (int32_t)((int64_t)hmac->KeyLength + length > 0x7fff0000 ? 0x7fff0000
                                                                 : hmac->KeyLength + length);
    return 1;
}

// Ends the key phase: inner digest started over key ^ 0x36.
static void HMAC_StartInner(HMAC *hmac) {
    int32_t block = HMAC_BlockSize(hmac);
    // Inner holds the digest of the overlong key; it is finished and copied out before Inner is
    // reset for the data.
    if (hmac->KeyLength > block) {
        int32_t size = hmac->Inner->Interface->DigestSize;
        Hash_Generate(hmac->Inner);
        Hash_GetDigest(hmac->Inner, hmac->KeyBlock, size);
        hmac->KeyLength = size;
    }
    // A shorter key is filled with zeros to the full block, which also overwrites what lay behind
    // it.
    memset(hmac->KeyBlock + hmac->KeyLength, 0, (size_t)(block - hmac->KeyLength));
    for (int32_t i = 0; i < block; i++) hmac->KeyBlock[i] ^= 0x36;
    Hash_Reset(hmac->Inner);
    Hash_Process(hmac->Inner, hmac->KeyBlock, block, NULL);
    // The XORed block stays in KeyBlock, because HMAC_Generate derives the outer key from it.
    hmac->KeyLength = -1;
}

int HMAC_Process(HMAC *hmac, const void *data, int32_t length) {
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    if (hmac->Inner->Interface == NULL)
        return 0;
    // Even a call with length 0 ends the key phase.
    if (hmac->KeyLength >= 0)
        HMAC_StartInner(hmac);
    if (length > 0)
        Hash_Process(hmac->Inner, data, length, NULL);
    return 1;
}

int HMAC_Generate(HMAC *hmac) {
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    if (hmac->Inner->Interface == NULL)
        return 0;
    if (hmac->KeyLength >= 0)
        HMAC_StartInner(hmac);  // MAC of empty data
    int32_t size = hmac->Inner->Interface->DigestSize;
    int32_t block = HMAC_BlockSize(hmac);
    memset(hmac->InnerDigest, 0, (size_t)size);
    Hash_Generate(hmac->Inner);
    // The inner digest must be copied out before Inner is reset for the outer pass.
    Hash_GetDigest(hmac->Inner, hmac->InnerDigest, size);
    // One XOR removes 0x36 and applies 0x5c. A key byte 0x0b is stored as 0x3d, and 0x3d ^ 0x6a
    // gives 0x57, which is 0x0b ^ 0x5c. KeyBlock no longer suits an inner pass afterwards, so the
    // next MAC needs HMAC_Reset and the key again.
    for (int32_t i = 0; i < block; i++) hmac->KeyBlock[i] ^= 0x36 ^ 0x5c;
    Hash_Reset(hmac->Inner);
    Hash_Process(hmac->Inner, hmac->KeyBlock, block, NULL);
    Hash_Process(hmac->Inner, hmac->InnerDigest, size, NULL);
    Hash_Generate(hmac->Inner);
    return 1;
}

int HMAC_GetDigest(HMAC *hmac, uint8_t *buffer, int32_t size) {
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    return Hash_GetDigest(hmac->Inner, buffer, size);
}

// text must hold HMAC_TEXTCAPACITY bytes, as no capacity is passed in.
int HMAC_GetDigestString(HMAC *hmac, char *text) {
    SECURITY_CHECK(hmac, HMAC_MAGIC);
    return Hash_GetDigestString(hmac->Inner, text, HMAC_TEXTCAPACITY);
}

// The MAC steps on an HMAC bound to the record: each runs only if the one
// before succeeded.
static int HMAC_Steps(HMAC *hmac, const HashInterface *hi, const void *data, int32_t dataLength,
                      const void *key, int32_t keyLength, uint8_t *digest, int32_t size,
                      char *text) {
    // A NULL record passes this step on a fresh HMAC, but HMAC_AddKey then returns 0.
    int ok = HMAC_SetInterface(hmac, hi);
    if (ok)
        ok = HMAC_AddKey(hmac, key, keyLength);
    if (ok)
        ok = HMAC_Process(hmac, data, dataLength);
    if (ok)
        ok = HMAC_Generate(hmac);
    if (ok)
        ok = text != NULL ? HMAC_GetDigestString(hmac, text) : HMAC_GetDigest(hmac, digest, size);
    return ok;
}

// A record whose instance can be built in stack memory (Hash_BeginLocal).
static int HMAC_FitsLocal(const HashInterface *hi) {
    // The limits match the two stack buffers in HMAC_Run: HASH_LOCALSIZE for the instance and
    // HASH_MAXDIGESTSIZE for the inner digest.
    return hi != NULL && hi->GetInstanceSize != NULL && hi->Construct != NULL &&
           hi->Destruct != NULL && hi->DigestSize > 0 && hi->DigestSize <= HASH_MAXDIGESTSIZE &&
           hi->GetInstanceSize() <= HASH_LOCALSIZE;
}

// The result goes to text when it is not NULL, otherwise to digest. Both paths run the same
// HMAC_Steps and differ only in where the objects live.
static int HMAC_Run(const HashInterface *hi, const void *data, int32_t dataLength, const void *key,
                    int32_t keyLength, uint8_t *digest, int32_t size, char *text) {
    if (!HMAC_FitsLocal(hi)) {
        HMAC *hmac = NULL;
        HMAC_Create(&hmac);
        int ok = HMAC_Steps(hmac, hi, data, dataLength, key, keyLength, digest, size, text);
        HMAC_Delete(&hmac);
        return ok;
    }
    // The whole MAC in this frame: nothing allocated, nothing registered.
    HMAC hmac;
    Hash inner;
    alignas(16) uint8_t context[HASH_LOCALSIZE];
    uint8_t innerDigest[HASH_MAXDIGESTSIZE];
    memset(&hmac, 0, sizeof(hmac));
    Class_BeginLocal(&hmac.Header, HMAC_MAGIC);
    // Binds hi before the steps run, so HMAC_SetInterface sees an equal record and only resets.
    Hash_BeginLocal(&inner, hi, context);
    hmac.Inner = &inner;
    hmac.InnerDigest = innerDigest;
    int ok = HMAC_Steps(&hmac, hi, data, dataLength, key, keyLength, digest, size, text);
    // Cleanup runs whether or not the steps succeeded. The context is wiped after Hash_EndLocal,
    // which still needs the instance in it to destruct it.
    Security_Wipe(hmac.KeyBlock, sizeof(hmac.KeyBlock));
    Security_Wipe(innerDigest, sizeof(innerDigest));
    Hash_EndLocal(&inner);
    Security_Wipe(context, sizeof(context));
    Class_EndInPlace(&hmac.Header);
    return ok;
}

int HMAC_Compute(const HashInterface *hi, const void *data, int32_t dataLength, const void *key,
                 int32_t keyLength, uint8_t *digest, int32_t size) {
    SECURITY_CHECK_POINTER(digest);
    return HMAC_Run(hi, data, dataLength, key, keyLength, digest, size, NULL);
}

int HMAC_ComputeString(const HashInterface *hi, const void *data, int32_t dataLength,
                       const void *key, int32_t keyLength, char *text) {
    SECURITY_CHECK_POINTER(text);
    return HMAC_Run(hi, data, dataLength, key, keyLength, NULL, 0, text);
}
