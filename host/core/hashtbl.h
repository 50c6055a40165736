// hashtbl.h - the chained hash table: 512 buckets unless its owner asks for
// more, entries from a member pool, replaceable key copy, hash and compare
// callbacks.
//
// Owner: whoever created it. Threads: no lock of its own; its owner
// serialises every use. Only Count is atomic, so HashTable_GetCount may be
// called from any thread.
//
// Keys are one pointer-sized value: a text pointer for text tables, the
// integer or pointer itself (cast to const void *) for tables with
// HashTable_CopyBytes. Values are non-NULL pointers.
#pragma once

#include "core/core.h"

#define HASHTABLE_MAGIC 0x3cf21d39u
#define HASHTABLEENTRY_MAGIC 0x1e7d9d7au
#define HASHTABLE_BUCKETCOUNT 512
#define HASHTABLE_MAXBUCKETCOUNT (1u << 22)
#define HASHTABLE_DEFAULTKEYSIZE 320

typedef struct HashTable HashTable;
typedef struct HashTableEntry HashTableEntry;

typedef void (*HashTableKeyCopyFunction)(HashTable *table, void *context, void *destination,
                                         uint32_t keySize, const void *key);
typedef uint32_t (*HashTableHashFunction)(HashTable *table, void *context, const void *key);
typedef int (*HashTableCompareFunction)(HashTable *table, void *context, const void *storedKey,
                                        const void *key);

struct HashTableEntry {
    ClassHeader Class;  // only Magic
    uint32_t Hash;
    uint32_t Bucket;
    void *Value;
    HashTableEntry *Next;
    // KeySize bytes of stored key follow (pointer-aligned).
};

struct HashTable {
    ClassHeader Class;  // only Magic
    struct Pool *EntryPool;
    HashTableEntry **Buckets;
    uint32_t BucketCount;  // 512 unless set
    uint32_t KeySize;      // bytes reserved for the key in each entry
    uint32_t EntrySize;    // sizeof(HashTableEntry) + KeySize
    int32_t Count;         // atomic
    void *KeyCopyContext;
    HashTableKeyCopyFunction KeyCopy;
    void *HashContext;
    HashTableHashFunction Hash;
    void *CompareContext;
    HashTableCompareFunction Compare;
};

int HashTable_Create(HashTable **table);  // text keys of up to 319 bytes
int HashTable_Delete(HashTable **table);
// Empties the table when the size changes. Set the size and the callbacks
// before the first insertion.
int HashTable_SetKeySize(HashTable *table, uint32_t size);
// For tables expected to hold many thousands of entries; like the key size,
// set it before the first insertion (a changed count empties the table).
// Counts below 512 give 512, above HASHTABLE_MAXBUCKETCOUNT that maximum.
int HashTable_SetBucketCount(HashTable *table, uint32_t count);
int HashTable_SetKeyCopy(HashTable *table, HashTableKeyCopyFunction function);
int HashTable_SetHash(HashTable *table, HashTableHashFunction function);
int HashTable_SetCompare(HashTable *table, HashTableCompareFunction function);

// Replaces the value of an existing key or inserts a new entry. A NULL value
// is fatal. A text key that does not fit KeySize - 1 bytes is refused (0 and
// a log line): it could never be found again by its full text.
int HashTable_Set(HashTable *table, const void *key, void *value);
int HashTable_Get(HashTable *table, const void *key, void **value);
int HashTable_FindEntry(HashTable *table, const void *key, HashTableEntry **entry);
int HashTable_Contains(HashTable *table, const void *key);
int HashTable_Remove(HashTable *table, const void *key);
// Iteration in bucket order, newest first within a bucket. Take the
// successor before removing the current entry.
int HashTable_GetFirst(HashTable *table, HashTableEntry **entry);
int HashTable_GetNext(HashTable *table, HashTableEntry *entry, HashTableEntry **next);
int HashTable_GetEntryValue(HashTable *table, HashTableEntry *entry, void **value);
int HashTable_GetEntryKeyValue(HashTable *table, HashTableEntry *entry, void **key, void **value);
int HashTable_GetCount(HashTable *table, int32_t *count);
int HashTable_Clear(HashTable *table);            // keeps the pool's chunks
int HashTable_ClearAndRelease(HashTable *table);  // frees them

// Key callbacks.
void HashTable_CopyString(HashTable *table, void *context, void *destination, uint32_t keySize,
                          const void *key);
void HashTable_CopyBytes(HashTable *table, void *context, void *destination, uint32_t keySize,
                         const void *key);  // KeySize bytes of the key value itself
uint32_t HashTable_HashString(HashTable *table, void *context, const void *key);
uint32_t HashTable_HashStringNoCase(HashTable *table, void *context, const void *key);
uint32_t HashTable_HashStringPointer(HashTable *table, void *context, const void *key);
uint32_t HashTable_HashInteger(HashTable *table, void *context, const void *key);
int HashTable_CompareString(HashTable *table, void *context, const void *storedKey,
                            const void *key);
int HashTable_CompareStringNoCase(HashTable *table, void *context, const void *storedKey,
                                  const void *key);
int HashTable_CompareStringPointer(HashTable *table, void *context, const void *storedKey,
                                   const void *key);
int HashTable_CompareStringPointerNoCase(HashTable *table, void *context, const void *storedKey,
                                         const void *key);
int HashTable_CompareInteger(HashTable *table, void *context, const void *storedKey,
                             const void *key);

// The two text hashes without a table (FNV-1a with the final mixes).
uint32_t HashTable_HashText(const char *text);        // signed shifts in the mix
uint32_t HashTable_HashTextNoCase(const char *text);  // lowered ASCII, logical shifts
uint32_t HashTable_Fnv1a(const char *text);           // before the mix
