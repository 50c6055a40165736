// storagecache.cpp - see storagecache.h.
#include "repository/storagecache.h"

#include <string.h>

#include "core/errors.h"
#include "core/text.h"
#include "repository/storage-private.h"
#include "repository/storagecache-private.h"
#include "repository/storagechild.h"
#include "repository/storagerequest-private.h"

// Answers reads from memory when it can and otherwise lets the child storage read, then keeps a
// copy. StorageCache_Read decides for a whole piece at its first segment: a hit copies the entries
// into the request's buffer, while a miss chains one child read per further segment and a closing
// step that inserts them all. The chained steps belong to the cache's own storage, which is how
// their functions find the cache again. Entries form one list from least to most recently used,
// and whatever walks or changes it, the block pool or the counters must hold the lock. Configuring
// empties the cache and resizes it.
static StorageCache *StorageCache_Check(void *impl) {
    CLASS_CHECK(impl, STORAGECACHE_MAGIC);
    return (StorageCache *)impl;
}

// ---------------------------------------------------------------------------
// Entries (under the lock)

static void StorageCache_Unlink(StorageCache *cache, StorageCacheEntry *entry) {
    // A missing neighbour means the entry was an end of the list, so the cache's own pointer moves
    // instead. With A, B, C, unlinking A makes B the head and clears B's Prev; unlinking a sole
    // entry leaves both ends NULL.
    if (entry->Prev != NULL)
        entry->Prev->Next = entry->Next;
    else
        cache->Head = entry->Next;
    if (entry->Next != NULL)
        entry->Next->Prev = entry->Prev;
    else
        cache->Tail = entry->Prev;
    entry->Next = entry->Prev = NULL;
}

// Appends at the most recently used end. Read calls it after StorageCache_Unlink to refresh an
// entry: with A, B, C, a hit on A gives B, C, A, and B is then the next to go.
static void StorageCache_Link(StorageCache *cache, StorageCacheEntry *entry) {
    entry->Prev = cache->Tail;
    entry->Next = NULL;
    if (cache->Tail != NULL)
        cache->Tail->Next = entry;
    else
        cache->Head = entry;
    cache->Tail = entry;
}

// Undoes StorageCache_Insert. The block pool needs the entry's length to take the memory back, and
// the byte count needs it too, so the entry itself is freed last.
static void StorageCache_Evict(StorageCache *cache, StorageCacheEntry *entry) {
    TRACE_PRINT(&cache->Trace, TRACE_ALWAYS, "Evict (%I64d) (%d)", entry->StreamOffset,
                entry->Length);
    BlockPool_Free(cache->Blocks, entry->Length, &entry->Memory);
    StorageCache_Unlink(cache, entry);
    cache->Used -= entry->Length;
    cache->EntryCount--;
    entry->Magic = 0;
    Pool_Free(cache->EntryPool, &entry, sizeof(StorageCacheEntry), __FILE__, __LINE__);
}

// Ends because each eviction unlinks the head and moves it on to the next entry.
static void StorageCache_EvictAll(StorageCache *cache) {
    while (cache->Head != NULL) StorageCache_Evict(cache, cache->Head);
}

// Searches from the most recently used end. Offset and length must both match: an entry at offset
// 0 with length 1000 does not serve a segment at offset 0 with length 500. It leaves the order
// alone; refreshing is up to the caller.
static StorageCacheEntry *StorageCache_Find(StorageCache *cache, StorageSegment *segment) {
    for (StorageCacheEntry *entry = cache->Tail; entry != NULL; entry = entry->Prev)
        if (entry->StreamOffset == segment->StreamOffset && entry->Length == segment->Length)
            return entry;
    return NULL;
}

// Copies the segment's bytes out of the request into a new entry, evicting
// the least recently used while the blocks do not suffice.
static void StorageCache_Insert(StorageCache *cache, StorageRequest *request,
                                StorageSegment *segment) {
    // Two reads of one piece can both miss, since the child reads without the lock. The second to
    // arrive here finds the first one's entry and keeps it, so no segment is held twice.
    if (StorageCache_Find(cache, segment) != NULL)
        return;
    // One that can never fit would only empty the cache.
    if (segment->Length > (int64_t)BlockPool_GetBlockCount(cache->Blocks) * BLOCKPOOL_BLOCKSIZE) {
        cache->Log(cache->Owner, "Unable to clear enough cache space (%d)", segment->Length);
        return;
    }
    uint8_t *memory = NULL;
    while (!BlockPool_Alloc(cache->Blocks, segment->Length, &memory)) {
        // Nothing is left to evict, so the segment just stays uncached. The read is not failed by
        // this: StorageCache_InsertStep completes with 0 either way.
        if (cache->Head == NULL) {
            cache->Log(cache->Owner, "Unable to clear enough cache space (%d)", segment->Length);
            return;
        }
        StorageCache_Evict(cache, cache->Head);
    }
    uint8_t *at = NULL;
    if (StorageRequest_AcquireBufferAt(request, segment->BufferOffset, &at))
        memcpy(memory, at, (size_t)segment->Length);
    StorageRequest_ReleaseBuffer(request, &at);
    // Allocated only once the memory is in hand, so the early returns above have nothing to give
    // back.
    StorageCacheEntry *entry = (StorageCacheEntry *)Pool_Alloc(
        cache->EntryPool, sizeof(StorageCacheEntry), __FILE__, __LINE__);
    memset(entry, 0, sizeof *entry);
    entry->Magic = STORAGECACHEENTRY_MAGIC;
    entry->StreamOffset = segment->StreamOffset;
    entry->Length = segment->Length;
    entry->Memory = memory;
    StorageCache_Link(cache, entry);
    cache->EntryCount++;
    cache->Used += segment->Length;
    TRACE_PRINT(&cache->Trace, TRACE_ALWAYS, "Alloc (%I64d) (%d)", entry->StreamOffset,
                entry->Length);
}

// The segment after this one when it belongs to the same piece.
static StorageSegment *StorageCache_NextOfPiece(StorageRequest *request, StorageSegment *segment) {
    // Relies on a piece's segments standing next to each other in the request: the walk ends at
    // the first segment with another PieceIndex, or at the end of the request.
    StorageSegment *next = NULL;
    StorageRequest_GetNextSegment(request, segment, &next);
    return next != NULL && next->PieceIndex == segment->PieceIndex ? next : NULL;
}

// ---------------------------------------------------------------------------
// Create, configure and the plain slots

static int StorageCache_CreateInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageCache *cache = (StorageCache *)MEMORY_ALLOC(sizeof(StorageCache), MEMORY_HEAP);
    cache->Class.Magic = STORAGECACHE_MAGIC;
    Trace_SetDefaults(&cache->Trace, "StorageCache", cache);
    Storage_Create(&cache->Child);
    MeterRW_Create(&cache->Meter);
    CriticalSection_Create(&cache->Lock);
    BlockPool_Create(&cache->Blocks, __FILE__, __LINE__);
    Pool_Create(&cache->EntryPool, __FILE__, __LINE__);
    // The member size must match the size StorageCache_Insert and StorageCache_Evict pass when
    // they allocate and free entries.
    Pool_SetMemberSize(cache->EntryPool, sizeof(StorageCacheEntry));
    Pool_SetChunkSize(cache->EntryPool, STORAGECACHE_ENTRYCHUNK);
    *impl = cache;
    return 1;
}

static int StorageCache_DestroyInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageCache *cache = StorageCache_Check(*impl);
    // Evicting uses the lock, the block pool and the entry pool, so it comes before any of them is
    // deleted.
    CriticalSection_Enter(cache->Lock);
    StorageCache_EvictAll(cache);
    CriticalSection_Leave(cache->Lock);
    Storage_Delete(&cache->Child);
    BlockPool_Delete(&cache->Blocks);
    Pool_Delete(&cache->EntryPool);
    CriticalSection_Delete(&cache->Lock);
    MeterRW_Delete(&cache->Meter);
    cache->Class.Magic = 0;
    MEMORY_FREE(cache, sizeof(StorageCache), MEMORY_HEAP);
    *impl = NULL;
    return 1;
}

// The owner must be set before the first read: Read takes its error count, chained steps are
// allocated on it, and log lines go out under it.
static int StorageCache_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    StorageCache *cache = StorageCache_Check(impl);
    cache->Owner = storage;
    cache->Log = log;
    return 1;
}

// "size", else the option "storage.cacheSize", each a number or its text:
// the repository sets "size" as a number and the defaults table registers
// the option as one.
static int StorageCache_GetSize(Config *config, Dictionary *dict, int64_t *size) {
    char text[64];
    int32_t value = 0;
    if (Dictionary_GetInt64(dict, "size", size))
        return 1;
    // The dictionary's text is tried first, and the option's only if there is none, so a storage's
    // own setting wins. The text "1048576" gives 1048576.
    if (Dictionary_GetString(dict, "size", text, sizeof text) ||
        (config != NULL && Config_GetString(config, "storage.cacheSize", text, sizeof text))) {
        *size = String_ParseInt64(text);
        return 1;
    }
    // As a number the option is read into 32 bits; the dictionary or a text can give a larger
    // size. Returning 0 makes StorageCache_Configure report the setting as missing.
    if (config == NULL || !Config_GetInt32(config, "storage.cacheSize", &value))
        return 0;
    *size = value;
    return 1;
}

static int StorageCache_Configure(void *impl, Storage *storage, Config *config, Dictionary *dict,
                                  uint32_t *capabilities) {
    StorageCache *cache = StorageCache_Check(impl);
    MeterRW *meter = NULL;
    Storage_GetMeter(storage, &meter);
    // The cache's meter hangs under the storage's, and the child's is later hung under the
    // cache's, so reads from memory and from the child meet in one place.
    MeterRW_SetParent(cache->Meter, meter);
    Dictionary *child = NULL;
    if (dict == NULL || !Dictionary_GetDictionary(dict, "storage", &child) || child == NULL)
        return StorageChild_Missing(storage, "storage");
    int64_t size = 0;
    if (!StorageCache_GetSize(config, dict, &size))
        return StorageChild_Missing(storage, "storage.cacheSize");
    CriticalSection_Enter(cache->Lock);
    // The entries hold blocks of the pool about to be resized, so they are given back first. Both
    // happen under one hold of the lock, so no read sees a half-changed cache.
    StorageCache_EvictAll(cache);
    int sized = BlockPool_SetSize(cache->Blocks, size);
    // A size of 0 after a failed resize makes StorageCache_Read bypass the cache.
    cache->Size = sized ? size : 0;
    CriticalSection_Leave(cache->Lock);
    if (!sized) {
        cache->Log(storage, "Cache size not usable (%I64d)", size);
        return 0;
    }
    return StorageChild_ConfigureFrom(storage, config, child, cache->Meter, &cache->Child,
                                      capabilities);
}

// Cached entries survive a close; they go by eviction, an error, a new configuration or
// destruction.
static int StorageCache_Close(void *impl, Storage *) {
    return Storage_Close(StorageCache_Check(impl)->Child);
}

static int StorageCache_Tick(void *impl, Storage *) {
    return Storage_Tick(StorageCache_Check(impl)->Child);
}

static int StorageCache_GetStatistics(void *impl, Storage *, Dictionary *dict) {
    StorageCache *cache = StorageCache_Check(impl);
    // One hold of the lock makes the three numbers belong together. Hits and misses count
    // segments, not pieces or bytes. The child is asked after the lock is released.
    CriticalSection_Enter(cache->Lock);
    Dictionary_SetInt64(dict, "hits", cache->Hits);
    Dictionary_SetInt64(dict, "misses", cache->Misses);
    Dictionary_SetInt64(dict, "used", cache->Used);
    CriticalSection_Leave(cache->Lock);
    return StorageChild_AddStatistics(cache->Child, dict, "storage");
}

// ---------------------------------------------------------------------------
// Reads

// A later segment of a missed piece, read from the child on a step of the
// cache's own storage.
static int StorageCache_ChildReadStep(Storage *storage, StorageTask *task) {
    // The step was allocated on the cache's own storage, so the type instance found here is the
    // cache, not the child.
    StorageCache *cache = NULL;
    Storage_GetTypeInstance(storage, (void **)&cache);
    return StorageChild_Hand(StorageCache_Check(cache)->Child, STORAGESLOT_READ, task);
}

// Runs once the child read every segment of the piece.
static int StorageCache_InsertStep(Storage *storage, StorageTask *task) {
    StorageCache *cache = NULL;
    Storage_GetTypeInstance(storage, (void **)&cache);
    StorageCache_Check(cache);
    StorageRequest *request = (StorageRequest *)task->Request;
    // The whole piece goes in under one hold of the lock, so another read cannot find it half
    // inserted.
    CriticalSection_Enter(cache->Lock);
    for (StorageSegment *s = (StorageSegment *)task->Argument; s != NULL;
         s = StorageCache_NextOfPiece(request, s))
        StorageCache_Insert(cache, request, s);
    CriticalSection_Leave(cache->Lock);
    return StorageTask_Complete(task, 0, 0);
}

// Chains a step of the cache's storage right after the current one.
static StorageTask *StorageCache_ChainAfter(StorageCache *cache, StorageTask *after,
                                            StorageStepFunction run, StorageSegment *segment) {
    StorageTask *step = NULL;
    StorageTask_Alloc(cache->Owner, &step);
    step->Run = run;
    step->Request = after->Request;
    step->Argument = segment;
    // The old successor is saved in the new step before the link to it is overwritten; swapping
    // these two lines would lose the rest of the chain.
    step->Next = after->Next;
    after->Next = step;
    return step;
}

static int StorageCache_Read(void *impl, StorageTask *task) {
    StorageCache *cache = StorageCache_Check(impl);
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    // Must come before the piece-start test: without a cache each segment's own step has to reach
    // the child, and that test would complete the later ones unread.
    if (cache->Size <= 0)
        return StorageChild_Hand(cache->Child, STORAGESLOT_READ, task);
    // The piece's first segment served or read all of them.
    if (!StorageRequest_IsSegmentPieceStart(request, segment))
        return StorageTask_Complete(task, 0, 0);
    CriticalSection_Enter(cache->Lock);
    int32_t errors = Storage_GetErrorCount(cache->Owner);
    int hit = 1;
    // A changed count is remembered, so one error empties the cache once: with 2 remembered, a
    // count of 3 evicts everything and stores 3, and the next read at 3 keeps its entries.
    if (errors > 0 && errors != cache->LastErrorCount) {
        cache->LastErrorCount = errors;
        StorageCache_EvictAll(cache);
        hit = 0;
    }
    // Looks before it copies, so a piece that is only partly cached leaves the buffer and the list
    // order untouched. After an error the search is skipped.
    for (StorageSegment *s = segment; hit && s != NULL; s = StorageCache_NextOfPiece(request, s))
        hit = StorageCache_Find(cache, s) != NULL;
    int64_t bytes = 0;
    int32_t count = 0;
    // Counts the segments in both cases and copies only on a hit. A piece of three segments adds 3
    // to the hits, or 3 to the misses even when just one was absent.
    for (StorageSegment *s = segment; s != NULL; s = StorageCache_NextOfPiece(request, s)) {
        count++;
        if (!hit)
            continue;
        // Cannot be NULL: the lock has been held since the search above found every segment.
        StorageCacheEntry *entry = StorageCache_Find(cache, s);
        StorageCache_Unlink(cache, entry);
        StorageCache_Link(cache, entry);
        uint8_t *at = NULL;
        if (StorageRequest_AcquireBufferAt(request, s->BufferOffset, &at))
            memcpy(at, entry->Memory, (size_t)entry->Length);
        StorageRequest_ReleaseBuffer(request, &at);
        bytes += entry->Length;
    }
    if (hit)
        cache->Hits += count;
    else
        cache->Misses += count;
    CriticalSection_Leave(cache->Lock);
    if (hit) {
        // The child took no part in a hit, so its bytes are metered here.
        MeterRW_AddRead(cache->Meter, bytes);
        return StorageTask_Complete(task, 0, 0);
    }
    // This step reads the first segment; steps for the others and the
    // insertion follow it.
    StorageTask *last = StorageCache_ChainAfter(cache, task, StorageCache_InsertStep, segment);
    (void)last;
    // The insertion step already stands right behind the task, and each new step goes behind the
    // previous one, which pushes the insertion back. For segments A, B and C the chain grows from
    // A, insert to A, B, insert and then A, B, C, insert.
    StorageTask *at = task;
    for (StorageSegment *s = StorageCache_NextOfPiece(request, segment); s != NULL;
         s = StorageCache_NextOfPiece(request, s))
        at = StorageCache_ChainAfter(cache, at, StorageCache_ChildReadStep, s);
    // Comes last because the child may complete the task before this call returns, and the chain
    // must be in place by then.
    return StorageChild_Hand(cache->Child, STORAGESLOT_READ, task);
}

// Passes on the caller's own task, adding no step and taking no lock.
static int StorageCache_Pass(void *impl, StorageTask *task, int32_t slot) {
    return StorageChild_Hand(StorageCache_Check(impl)->Child, slot, task);
}

static int StorageCache_Exists(void *impl, StorageTask *task) {
    return StorageCache_Pass(impl, task, STORAGESLOT_EXISTS);
}

static int StorageCache_Write(void *impl, StorageTask *task) {
    return StorageCache_Pass(impl, task, STORAGESLOT_WRITE);
}

static int StorageCache_CompleteFile(void *impl, StorageTask *task) {
    return StorageCache_Pass(impl, task, STORAGESLOT_COMPLETEFILE);
}

static int StorageCache_Erase(void *impl, StorageTask *task) {
    return StorageCache_Pass(impl, task, STORAGESLOT_ERASE);
}

// The initializers are positional, so their order must follow the fields of StorageType.
const StorageType StorageCacheType = {
    "StorageCache",                // Name: the record's class name
    StorageCache_CreateInstance,   // CreateInstance: the child, the lock and the block pool
    StorageCache_DestroyInstance,  // DestroyInstance: drops every entry, then the child
    StorageCache_Attach,           // Attach: keeps the owner and its log function
    StorageCache_Configure,        // Configure: the child ("storage") and the cache size
    StorageCache_Close,            // Close: the child closes
    StorageCache_GetStatistics,    // GetStatistics: hits, misses, bytes used and the child's
    StorageCache_Tick,             // Tick: the child ticks
    StorageCache_Exists,           // Exists: passed to the child
    StorageCache_Read,   // Read: from memory when every segment is cached, else from the child
    StorageCache_Write,  // Write: passed to the child
    StorageCache_CompleteFile,  // CompleteFile: passed to the child
    StorageCache_Erase,         // Erase: passed to the child
};
