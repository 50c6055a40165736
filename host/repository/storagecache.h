// storagecache.h - the storage type "cache": a memory cache of reads in
// front of another storage (its child, from the "storage" dictionary).
// Memory comes from one block pool of "size" bytes (dictionary, else the
// option "storage.cacheSize"); entries are segments found by stream offset
// and length together, least recently used evicted first. Every other
// operation goes to the child unchanged.
//
// A piece is served from memory only when every one of its segments is
// cached; otherwise all its segments are read from the child and cached
// together, so a child that fills a whole piece at its first segment (the
// piece-file type) never leaves a later segment unread. After an error on
// the cache's storage the next read drops every entry.
//
// Threads: reads on I/O workers; the lock guards the entries, the pool and
// the counters; the child's reads run outside it.
#pragma once

#include <stdint.h>

#include "core/sync.h"
#include "repository/blockpool.h"
#include "repository/storage.h"

#define STORAGECACHE_MAGIC 0x7c0f91cu
#define STORAGECACHEENTRY_MAGIC 0x9167e04eu
#define STORAGECACHE_ENTRYCHUNK 50

typedef struct StorageCacheEntry StorageCacheEntry;
typedef struct StorageCache StorageCache;

extern const StorageType StorageCacheType;
