// hashtbl.cpp - the chained hash table with pluggable key callbacks.
#include "core/hashtbl.h"

#include <string.h>

#include "core/pool.h"

// Maps keys to value pointers through an array of bucket chains whose entries come from a member
// pool. Three replaceable callbacks handle the keys: Hash picks the bucket, Compare confirms a
// match and KeyCopy stores the key in the bytes right behind the entry. They have to agree, since
// two keys that compare equal are found as one only if they also hash equal. Setting, finding and
// removing first check that a text key fits, then share one chain walk. Changing the key size or
// bucket count empties the table, because live entries depend on both.
#define HASHTABLE_ENTRIESPERCHUNK 10

static uint8_t *HashTable_EntryKey(HashTableEntry *entry) {
    // The key starts at the first byte after the struct, which is why EntrySize is the struct size
    // plus KeySize.
    return (uint8_t *)(entry + 1);
}

uint32_t HashTable_Fnv1a(const char *text) {
    uint32_t h = 0x811c9dc5u;
    // Bytes are read as unsigned, so those above 127 are not sign-extended into the upper bits
    // before the xor.
    for (const uint8_t *p = (const uint8_t *)text; *p != 0; p++) h = (h ^ *p) * 16777619u;
    return h;
}

uint32_t HashTable_HashText(const char *text) {
    uint32_t h = HashTable_Fnv1a(text);
    // The mix shifts the value as a signed number: the sign bit fills in.
    h *= 8193u;
    // With h = 0x80000000 the signed shift by 7 gives 0xff000000, where a logical one gives
    // 0x01000000. The cast therefore changes the hash values whenever the top bit is set.
    h ^= (uint32_t)((int32_t)h >> 7);
    h *= 9u;
    h ^= (uint32_t)((int32_t)h >> 17);
    h *= 33u;
    return h;
}

uint32_t HashTable_HashTextNoCase(const char *text) {
    uint32_t h = 0x811c9dc5u;
    for (const uint8_t *p = (const uint8_t *)text; *p != 0; p++) {
        // Only A to Z are lowered, so 'A' (65) hashes as 'a' (97) and bytes above 127 stay as they
        // are. HashTable_EqualsNoCase folds the same range; the two must stay in step or equal
        // keys would land in different buckets.
        uint8_t b = (*p >= 'A' && *p <= 'Z') ? (uint8_t)(*p + 32) : *p;
        h = (h ^ b) * 16777619u;
    }
    h *= 8193u;
    // These shifts are logical, so even an all-lowercase text can hash differently here than in
    // HashTable_HashText. The two hashes are not interchangeable within one table.
    h ^= h >> 7;
    h *= 9u;
    h ^= h >> 17;
    h *= 33u;
    return h;
}

static int HashTable_EqualsNoCase(const char *a, const char *b) {
    for (;; a++, b++) {
        uint8_t x = (uint8_t)*a, y = (uint8_t)*b;
        if (x >= 'A' && x <= 'Z')
            x = (uint8_t)(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = (uint8_t)(y + 32);
        if (x != y)
            return 0;
        // Both bytes are equal here, so a zero means both texts ended together. A text that is a
        // prefix of the other already failed at x != y.
        if (x == 0)
            return 1;
    }
}

void HashTable_CopyString(HashTable *table, void *context, void *destination, uint32_t keySize,
                          const void *key) {
    (void)table;
    (void)context;
    // Without this return, keySize - 1 would wrap to the largest uint32_t and the terminator would
    // be written where no byte is reserved.
    if (keySize == 0)
        return;
    size_t length = strnlen((const char *)key, keySize - 1);
    memcpy(destination, key, length);
    ((char *)destination)[length] = 0;
}

void HashTable_CopyBytes(HashTable *table, void *context, void *destination, uint32_t keySize,
                         const void *key) {
    (void)table;
    (void)context;
    // The key value itself: its low bytes on this little-endian machine.
    uintptr_t value = (uintptr_t)key;
    // A KeySize of 4 stores the low four bytes of the value. A KeySize of 16 stores all eight on a
    // 64-bit build, and the rest keeps the zeros that HashTable_Set wrote.
    size_t count = keySize < sizeof(value) ? keySize : sizeof(value);
    memcpy(destination, &value, count);
}

uint32_t HashTable_HashString(HashTable *table, void *context, const void *key) {
    (void)table;
    (void)context;
    return HashTable_HashText((const char *)key);
}

uint32_t HashTable_HashStringNoCase(HashTable *table, void *context, const void *key) {
    (void)table;
    (void)context;
    return HashTable_HashTextNoCase((const char *)key);
}

uint32_t HashTable_HashStringPointer(HashTable *table, void *context, const void *key) {
    (void)table;
    (void)context;
    // The lookup key is the text pointer itself, so this hashes the text and not the address. Two
    // equal texts at different addresses give the same hash.
    return HashTable_HashText((const char *)key);
}

uint32_t HashTable_HashInteger(HashTable *table, void *context, const void *key) {
    (void)table;
    (void)context;
    uint64_t wide = (uint64_t)(uintptr_t)key;
    // Folds the upper half into the lower: 0x100000005 becomes 5 ^ 1 = 4 and so shares its hash
    // with key 4. The compare callback tells such keys apart.
    uint32_t h = (uint32_t)(wide ^ (wide >> 32));  // 32-bit keys hash as themselves
    h += ~(h << 15);
    h ^= h >> 10;
    h *= 9u;
    h ^= h >> 6;
    h += ~(h << 11);
    h ^= h >> 16;
    return h;
}

int HashTable_CompareString(HashTable *table, void *context, const void *storedKey,
                            const void *key) {
    (void)table;
    (void)context;
    return strcmp((const char *)storedKey, (const char *)key) == 0;
}

int HashTable_CompareStringNoCase(HashTable *table, void *context, const void *storedKey,
                                  const void *key) {
    (void)table;
    (void)context;
    return HashTable_EqualsNoCase((const char *)storedKey, (const char *)key);
}

// Reads back a text pointer that HashTable_CopyBytes stored in the entry. KeySize must cover a
// whole pointer, and the text must stay alive and unchanged as long as its entry, because only its
// address is kept.
static const char *HashTable_StoredPointer(const void *storedKey) {
    const char *text = NULL;
    memcpy(&text, storedKey, sizeof(text));
    return text;
}

int HashTable_CompareStringPointer(HashTable *table, void *context, const void *storedKey,
                                   const void *key) {
    (void)table;
    (void)context;
    return strcmp(HashTable_StoredPointer(storedKey), (const char *)key) == 0;
}

int HashTable_CompareStringPointerNoCase(HashTable *table, void *context, const void *storedKey,
                                         const void *key) {
    (void)table;
    (void)context;
    // Needs a hash that ignores case as well, such as HashTable_HashStringNoCase. Otherwise the
    // differing hashes end the match before this is called.
    return HashTable_EqualsNoCase(HashTable_StoredPointer(storedKey), (const char *)key);
}

int HashTable_CompareInteger(HashTable *table, void *context, const void *storedKey,
                             const void *key) {
    (void)context;
    uintptr_t value = (uintptr_t)key;
    // The same limit as in HashTable_CopyBytes, so exactly the bytes that were stored are
    // compared.
    uint32_t count = table->KeySize < sizeof(value) ? table->KeySize : (uint32_t)sizeof(value);
    return Memory_EqualsConstantTime(storedKey, &value, (int32_t)count);
}

int HashTable_Create(HashTable **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    HashTable *table = (HashTable *)MEMORY_ALLOC(sizeof(HashTable), MEMORY_HEAP);
    table->Class.Magic = HASHTABLE_MAGIC;
    table->BucketCount = HASHTABLE_BUCKETCOUNT;
    // Nothing here clears the array, the contexts or Count, so the code relies on MEMORY_ALLOC
    // returning zeroed memory. An empty bucket has to read as NULL.
    table->Buckets = (HashTableEntry **)MEMORY_ALLOC(
        sizeof(HashTableEntry *) * HASHTABLE_BUCKETCOUNT, MEMORY_HEAP);
    table->KeySize = HASHTABLE_DEFAULTKEYSIZE;
    table->EntrySize = (uint32_t)sizeof(HashTableEntry) + table->KeySize;
    table->KeyCopy = HashTable_CopyString;
    table->Hash = HashTable_HashString;
    table->Compare = HashTable_CompareString;
    Pool_Create(&table->EntryPool, __FILE__, __LINE__);
    Pool_SetMemberSize(table->EntryPool, table->EntrySize);
    Pool_SetChunkSize(table->EntryPool, HASHTABLE_ENTRIESPERCHUNK);
    *out = table;
    return 1;
}

// Every entry goes at once: freeing them one by one costs a search of the
// pool's live records each, which made clearing a large table quadratic.
static void HashTable_Empty(HashTable *table) {
    for (uint32_t i = 0; i < table->BucketCount; i++) {
        // Clears the magic of each entry while its memory is still valid, so the pool is emptied
        // only after this walk has read every Next.
        for (HashTableEntry *entry = table->Buckets[i]; entry != NULL; entry = entry->Next)
            entry->Class.Magic = 0;
        table->Buckets[i] = NULL;
    }
    Pool_FreeAll(table->EntryPool);
    __atomic_store_n(&table->Count, 0, __ATOMIC_RELAXED);
}

int HashTable_Clear(HashTable *table) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    HashTable_Empty(table);
    return 1;
}

int HashTable_ClearAndRelease(HashTable *table) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    HashTable_Empty(table);
    Pool_ReleaseChunks(table->EntryPool);
    return 1;
}

int HashTable_Delete(HashTable **handle) {
    CLASS_CHECK_HANDLE(handle, HASHTABLE_MAGIC);
    HashTable *table = *handle;
    HashTable_Empty(table);
    MEMORY_FREE(table->Buckets, sizeof(HashTableEntry *) * table->BucketCount, MEMORY_HEAP);
    Pool_Delete(&table->EntryPool);
    // Wipes the magic along with the pointers before the memory goes back to the heap.
    memset(table, 0, sizeof(*table));
    MEMORY_FREE(table, sizeof(HashTable), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

int HashTable_SetKeySize(HashTable *table, uint32_t size) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    if (size == table->KeySize)
        return 1;
    // Entries are laid out and returned to the pool by EntrySize, so none may remain when it
    // changes.
    HashTable_Empty(table);
    table->KeySize = size;
    table->EntrySize = (uint32_t)sizeof(HashTableEntry) + size;
    Pool_SetMemberSize(table->EntryPool, table->EntrySize);
    return 1;
}

int HashTable_SetBucketCount(HashTable *table, uint32_t count) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    if (count < HASHTABLE_BUCKETCOUNT)
        count = HASHTABLE_BUCKETCOUNT;
    if (count > HASHTABLE_MAXBUCKETCOUNT)
        count = HASHTABLE_MAXBUCKETCOUNT;
    // Compared after clamping: asking for 100 on a default table becomes 512, matches, and leaves
    // the entries in place.
    if (count == table->BucketCount)
        return 1;
    HashTable_Empty(table);
    // The old array is freed with the old BucketCount, so this has to come before the new count is
    // stored.
    MEMORY_FREE(table->Buckets, sizeof(HashTableEntry *) * table->BucketCount, MEMORY_HEAP);
    table->BucketCount = count;
    table->Buckets =
        (HashTableEntry **)MEMORY_ALLOC(sizeof(HashTableEntry *) * (int64_t)count, MEMORY_HEAP);
    return 1;
}

int HashTable_SetKeyCopy(HashTable *table, HashTableKeyCopyFunction function) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_POINTER((const void *)function);
    table->KeyCopy = function;
    // A new callback starts with a NULL context, so nothing set for the previous one reaches it.
    // The hash and compare setters do the same.
    table->KeyCopyContext = NULL;
    return 1;
}

int HashTable_SetHash(HashTable *table, HashTableHashFunction function) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_POINTER((const void *)function);
    // Entries keep the hash computed at insertion. Changing the function on a filled table would
    // leave them under hashes that lookups no longer produce.
    table->Hash = function;
    table->HashContext = NULL;
    return 1;
}

int HashTable_SetCompare(HashTable *table, HashTableCompareFunction function) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_POINTER((const void *)function);
    table->Compare = function;
    table->CompareContext = NULL;
    return 1;
}

// The common walk; prior receives the predecessor in the chain when asked.
static HashTableEntry *HashTable_Lookup(HashTable *table, const void *key, uint32_t *hashOut,
                                        HashTableEntry **prior) {
    uint32_t hash = table->Hash(table, table->HashContext, key);
    // Handed out even when nothing is found, so HashTable_Set can insert without hashing the key
    // again.
    if (hashOut != NULL)
        *hashOut = hash;
    HashTableEntry *previous = NULL;
    for (HashTableEntry *entry = table->Buckets[hash % table->BucketCount]; entry != NULL;
         entry = entry->Next) {
        // Comparing the full hash first spares most callback calls. With 512 buckets, hashes 5 and
        // 517 share bucket 5 but differ here.
        if (entry->Hash == hash &&
            table->Compare(table, table->CompareContext, HashTable_EntryKey(entry), key)) {
            // Written only on a match, and NULL then means the entry heads its chain.
            if (prior != NULL)
                *prior = previous;
            return entry;
        }
        previous = entry;
    }
    return NULL;
}

// A text key that the copy would cut cannot be found again by its full
// text; such keys are refused, and lookups of them find nothing.
static int HashTable_KeyFits(HashTable *table, const void *key) {
    // Only tables using HashTable_CopyString are checked; with another copy callback the key may
    // be an integer that must not be read as text.
    if (table->KeyCopy != HashTable_CopyString)
        return 1;
    if (key == NULL || table->KeySize == 0)
        return 0;
    // With KeySize 320, a text of 319 bytes fits beside its terminator, while one of 320 or more
    // makes strnlen return 320 and is refused.
    return strnlen((const char *)key, table->KeySize) < table->KeySize;
}

int HashTable_Set(HashTable *table, const void *key, void *value) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_POINTER(value);
    if (!HashTable_KeyFits(table, key)) {
        Debug_Printf("HashTable.%08X - key longer than %d bytes refused\n",
                     (uint32_t)(uintptr_t)table, (int32_t)table->KeySize - 1);
        return 0;
    }
    uint32_t hash = 0;
    HashTableEntry *entry = HashTable_Lookup(table, key, &hash, NULL);
    if (entry != NULL) {
        // Only the value changes; the stored key keeps its first form, for example its original
        // letter case in a table that ignores case.
        entry->Value = value;
        return 1;
    }
    entry = (HashTableEntry *)Pool_Alloc(table->EntryPool, table->EntrySize, __FILE__, __LINE__);
    // Pool memory may be reused, so the whole entry including the key area is zeroed. Key bytes
    // the copy callback leaves alone are then known to be zero.
    memset(entry, 0, table->EntrySize);
    entry->Class.Magic = HASHTABLEENTRY_MAGIC;
    uint32_t bucket = hash % table->BucketCount;
    entry->Next = table->Buckets[bucket];
    table->Buckets[bucket] = entry;
    table->KeyCopy(table, table->KeyCopyContext, HashTable_EntryKey(entry), table->KeySize, key);
    entry->Value = value;
    entry->Hash = hash;
    entry->Bucket = bucket;
    __atomic_add_fetch(&table->Count, 1, __ATOMIC_RELAXED);
    return 1;
}

int HashTable_FindEntry(HashTable *table, const void *key, HashTableEntry **entry) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_OUT(entry);
    *entry = NULL;
    if (!HashTable_KeyFits(table, key))
        return 0;
    *entry = HashTable_Lookup(table, key, NULL, NULL);
    return *entry != NULL;
}

int HashTable_Get(HashTable *table, const void *key, void **value) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_OUT(value);
    *value = NULL;
    if (!HashTable_KeyFits(table, key))
        return 0;
    HashTableEntry *entry = HashTable_Lookup(table, key, NULL, NULL);
    if (entry == NULL)
        return 0;
    *value = entry->Value;
    return 1;
}

int HashTable_Contains(HashTable *table, const void *key) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    if (!HashTable_KeyFits(table, key))
        return 0;
    return HashTable_Lookup(table, key, NULL, NULL) != NULL;
}

int HashTable_Remove(HashTable *table, const void *key) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    if (!HashTable_KeyFits(table, key))
        return 0;
    HashTableEntry *prior = NULL;
    HashTableEntry *entry = HashTable_Lookup(table, key, NULL, &prior);
    if (entry == NULL)
        return 0;
    // The entry is unlinked before it returns to the pool, so no chain leads to freed memory. Its
    // saved Bucket finds the head without another hash.
    if (prior != NULL)
        prior->Next = entry->Next;
    else
        table->Buckets[entry->Bucket] = entry->Next;
    entry->Class.Magic = 0;
    Pool_Free(table->EntryPool, &entry, table->EntrySize, __FILE__, __LINE__);
    __atomic_sub_fetch(&table->Count, 1, __ATOMIC_RELAXED);
    return 1;
}

static HashTableEntry *HashTable_FirstFrom(HashTable *table, uint32_t bucket) {
    for (; bucket < table->BucketCount; bucket++)
        if (table->Buckets[bucket] != NULL)
            return table->Buckets[bucket];
    return NULL;
}

int HashTable_GetFirst(HashTable *table, HashTableEntry **entry) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_OUT(entry);
    *entry = HashTable_FirstFrom(table, 0);
    return *entry != NULL;
}

int HashTable_GetNext(HashTable *table, HashTableEntry *entry, HashTableEntry **next) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK(entry, HASHTABLEENTRY_MAGIC);
    CLASS_CHECK_OUT(next);
    *next = entry->Next != NULL ? entry->Next : HashTable_FirstFrom(table, entry->Bucket + 1);
    return *next != NULL;
}

int HashTable_GetEntryValue(HashTable *table, HashTableEntry *entry, void **value) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK(entry, HASHTABLEENTRY_MAGIC);
    CLASS_CHECK_OUT(value);
    *value = entry->Value;
    return 1;
}

int HashTable_GetEntryKeyValue(HashTable *table, HashTableEntry *entry, void **key, void **value) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK(entry, HASHTABLEENTRY_MAGIC);
    CLASS_CHECK_OUT(key);
    CLASS_CHECK_OUT(value);
    *key = HashTable_EntryKey(entry);
    *value = entry->Value;
    return 1;
}

int HashTable_GetCount(HashTable *table, int32_t *count) {
    CLASS_CHECK(table, HASHTABLE_MAGIC);
    CLASS_CHECK_OUT(count);
    *count = __atomic_load_n(&table->Count, __ATOMIC_RELAXED);
    return 1;
}
