// storagecache-private.h - the layout of StorageCacheEntry and StorageCache.
// Only host/repository (and its tests) reach into them; everyone else goes
// through storagecache.h.
#pragma once

#include "repository/storagecache.h"

struct StorageCacheEntry {
    uint32_t Magic;
    int64_t StreamOffset;
    int32_t Length;
    uint8_t *Memory;
    struct StorageCacheEntry *Next;  // towards the most recently used
    struct StorageCacheEntry *Prev;
};

struct StorageCache {
    ClassHeader Class;   // only Magic
    TraceContext Trace;  // "StorageCache"
    Storage *Owner;
    StorageLogFunction Log;
    StorageCacheEntry *Head;  // least recently used
    StorageCacheEntry *Tail;  // most recently used
    int32_t EntryCount;
    BlockPool *Blocks;
    CriticalSection *Lock;
    Pool *EntryPool;
    Storage *Child;  // owned
    MeterRW *Meter;
    int32_t LastErrorCount;
    int64_t Used;
    int64_t Size;
    int64_t Hits;
    int64_t Misses;
};
