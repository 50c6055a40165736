// pool.cpp - member pools: chunks of fixed-size members with a free list and
// a table of members in use, and the bump-allocating string mode.
//
// Chunk layout: a PoolChunk header, MemberCount PoolMember records, then the
// data area of MemberCount * MemberStride bytes (normal mode). In string mode
// the bump area starts right after the header, and so does the data area of
// an untracked pool, which has no records.
#include "core/pool.h"

#include "core/sync.h"
#include "core/system.h"

#include <string.h>

struct PoolMember {
    void *Member;      // address of the member's bytes
    const char *File;  // who took it
    uint32_t Line;
    PoolMember *Next;
};

struct PoolChunk {
    uint8_t *Base;      // its own address
    uint8_t *NextFree;  // next byte to hand out (string mode)
    int64_t Size;       // bytes of the whole chunk
    uint32_t MemberCount;
    uint32_t Mapped;  // from System_AllocLargeBlock, not the heap
    PoolChunk *NextChunk;
};

// Chunks past this size come straight from the system, mapped at once;
// growing pools stop doubling at POOL_LARGECHUNK.
#define POOL_MAPPEDCHUNK (2 << 20)
#define POOL_LARGECHUNK (4 << 20)
#define POOL_GROWAFTER 64

static void Pool_FreeChunk(PoolChunk *chunk) {
    if (chunk->Mapped)
        System_FreeLargeBlock(chunk, chunk->Size);
    else
        Memory_Free(chunk, (int32_t)chunk->Size, MEMORY_HEAP, __FILE__, __LINE__);
}

// A large chunk bypasses the heap only while no one tracks each block.
static PoolChunk *Pool_AllocChunk(int64_t size, const char *file, int32_t line) {
    if (size >= POOL_MAPPEDCHUNK) {
        MemoryStatistics memory;
        Memory_GetStatistics(&memory);
        if (!memory.TrackingEnabled) {
            PoolChunk *chunk = (PoolChunk *)System_AllocLargeBlock(size);
            if (chunk != NULL) {
                chunk->Mapped = 1;
                return chunk;
            }
        }
    }
    return (PoolChunk *)Memory_Alloc((int32_t)size, MEMORY_HEAP, file, line);
}

static uint32_t Pool_Stride(uint32_t size) {
    return (size + 7u) & ~7u;
}

static uint32_t Pool_Bucket(const void *member) {
    return (uint32_t)(((uintptr_t)member >> 3) % POOL_LIVEBUCKETS);
}

static void Pool_Lock(Pool *pool) {
    if (pool->ThreadSafe)
        CriticalSection_Enter(pool->Lock);
}

static void Pool_Unlock(Pool *pool) {
    if (pool->ThreadSafe)
        CriticalSection_Leave(pool->Lock);
}

int Pool_Create(Pool **out, const char *file, int32_t line) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    Pool *pool = (Pool *)Memory_Alloc(sizeof(Pool), MEMORY_HEAP, file, line);
    pool->Class.Magic = POOL_MAGIC;
    pool->CreatorFile = file;
    pool->CreatorLine = (uint32_t)line;
    *out = pool;
    return 1;
}

int Pool_ReleaseChunks(Pool *pool) {
    CLASS_CHECK(pool, POOL_MAGIC);
    Pool_Lock(pool);
    PoolChunk *chunk = pool->Chunks;
    while (chunk != NULL) {
        PoolChunk *next = chunk->NextChunk;
        Pool_FreeChunk(chunk);
        chunk = next;
    }
    pool->Chunks = NULL;
    pool->ChunkCount = 0;
    pool->FreeList = NULL;
    pool->FreeMember = NULL;
    pool->Unused = NULL;
    pool->UnusedEnd = NULL;
    memset(pool->LiveTable, 0, sizeof(pool->LiveTable));
    pool->TotalSize = 0;
    pool->LiveCount = 0;
    pool->PeakCount = 0;
    Pool_Unlock(pool);
    return 1;
}

int Pool_Delete(Pool **handle) {
    CLASS_CHECK_HANDLE(handle, POOL_MAGIC);
    Pool *pool = *handle;
    if (pool->LiveCount > 0)
        Debug_Printf("Not all pool memory was freed (%d) for (%s/%d)\n", pool->LiveCount,
                     pool->CreatorFile ? pool->CreatorFile : "Unknown", (int32_t)pool->CreatorLine);
    Pool_ReleaseChunks(pool);
    if (pool->Lock != NULL)
        CriticalSection_Delete(&pool->Lock);
    memset(pool, 0, sizeof(*pool));
    Memory_Free(pool, sizeof(Pool), MEMORY_HEAP, __FILE__, __LINE__);
    *handle = NULL;
    return 1;
}

int Pool_SetMemberSize(Pool *pool, uint32_t size) {
    CLASS_CHECK(pool, POOL_MAGIC);
    uint32_t stride = Pool_Stride(size);
    if (stride != pool->MemberStride) {
        Pool_ReleaseChunks(pool);  // every member becomes invalid
        pool->MemberStride = stride;
    }
    pool->MemberSize = size;
    return 1;
}

int Pool_SetChunkSize(Pool *pool, uint32_t count) {
    CLASS_CHECK(pool, POOL_MAGIC);
    pool->MembersPerChunk = count;
    return 1;
}

int Pool_SetStringMode(Pool *pool) {
    CLASS_CHECK(pool, POOL_MAGIC);
    if (pool->MembersPerChunk != 1) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Member chunk size must be 1 to use String Mode (%d != 1)\n",
                    (int32_t)pool->MembersPerChunk);
    }
    pool->StringMode = 1;
    return 1;
}

int Pool_SetThreadSafe(Pool *pool) {
    CLASS_CHECK(pool, POOL_MAGIC);
    // Made when first wanted: most pools are owned by one thread or lock.
    if (pool->Lock == NULL)
        CriticalSection_Create(&pool->Lock);
    pool->ThreadSafe = 1;
    return 1;
}

int Pool_SetUntracked(Pool *pool) {
    CLASS_CHECK(pool, POOL_MAGIC);
    if (pool->StringMode || pool->Chunks != NULL)
        return 0;
    pool->Untracked = 1;
    return 1;
}

// Puts every member of a chunk on the free list, the chunk's first member on
// top. Tracked records get their member addresses on the way.
static void Pool_ChainChunk(Pool *pool, PoolChunk *chunk) {
    uint32_t count = chunk->MemberCount;
    if (pool->Untracked) {
        uint8_t *first = (uint8_t *)(chunk + 1);
        for (uint32_t i = count; i > 0; i--) {
            void **member = (void **)(first + (size_t)(i - 1) * pool->MemberStride);
            *member = pool->FreeMember;
            pool->FreeMember = member;
        }
        return;
    }
    PoolMember *record = (PoolMember *)(chunk + 1);
    uint8_t *first = (uint8_t *)(record + count);
    for (uint32_t i = count; i > 0; i--) {
        record[i - 1].Member = first + (size_t)(i - 1) * pool->MemberStride;
        record[i - 1].Next = pool->FreeList;
        pool->FreeList = &record[i - 1];
    }
}

static PoolChunk *Pool_AddChunk(Pool *pool, uint32_t request, const char *file, int32_t line) {
    uint32_t count = pool->MembersPerChunk ? pool->MembersPerChunk : 1;
    // An untracked pool doubles its chunks, so a large tree takes few blocks:
    // up to POOL_MAXGROWTH times the chunk size. A pool past POOL_GROWAFTER
    // chunks holds a large tree: its chunks go on doubling to a large chunk.
    uint32_t past = pool->ChunkCount >= POOL_GROWAFTER ? pool->ChunkCount - POOL_GROWAFTER + 1 : 0;
    if (past > 16)
        past = 16;
    if (pool->Untracked) {
        uint32_t base = count;
        count *= pool->ChunkCount < 6 ? 1u << pool->ChunkCount : POOL_MAXGROWTH;
        if (past > 0) {
            uint64_t grown = (uint64_t)count << past;
            uint64_t cap = (uint64_t)base * POOL_MAXGROWTH;
            if (cap < POOL_LARGECHUNK / pool->MemberStride)
                cap = POOL_LARGECHUNK / pool->MemberStride;
            count = (uint32_t)(grown < cap ? grown : cap);
        }
    }
    int64_t data = (int64_t)count * pool->MemberStride;
    int64_t records = pool->Untracked ? 0 : (int64_t)count * (int64_t)sizeof(PoolMember);
    if (pool->StringMode) {
        if (past > 0 && data < POOL_LARGECHUNK) {
            int64_t grown = data << past;
            data = grown < POOL_LARGECHUNK ? grown : POOL_LARGECHUNK;
        }
        int64_t wanted = ((int64_t)request + 3) & ~(int64_t)3;
        if (wanted > data)
            data = wanted;
    }
    int64_t size = (int64_t)sizeof(PoolChunk) + records + data;
    if (size > 0x7FFFFFF0) {
        Debug_SetLocation(file, line);
        Debug_Abort("Assertion failed (size <= 0x7FFFFFF0)\nPool chunk too large (%lld)\n",
                    (long long)size);
    }
    PoolChunk *chunk = Pool_AllocChunk(size, file, line);
    chunk->Base = (uint8_t *)chunk;
    chunk->NextFree = (uint8_t *)chunk + sizeof(PoolChunk);
    chunk->Size = size;
    chunk->MemberCount = count;
    chunk->NextChunk = pool->Chunks;
    pool->Chunks = chunk;
    pool->ChunkCount++;
    pool->TotalSize += size;
    if (pool->StringMode)
        return chunk;
    if (pool->Untracked) {
        // Handed out in order as they are wanted: a new chunk is not touched
        // before its members are.
        pool->Unused = (uint8_t *)(chunk + 1);
        pool->UnusedEnd = pool->Unused + data;
        return chunk;
    }

    Pool_ChainChunk(pool, chunk);
    uint8_t *member = chunk->Base + sizeof(PoolChunk) + records + data;
    if (member != chunk->Base + size) {
        Debug_SetLocation(file, line);
        Debug_Abort("Pool corrupted (%lld != %lld) [0x%p 0x%p]\n",
                    (long long)(member - chunk->Base), (long long)size, (void *)member,
                    (void *)(chunk->Base + size));
    }
    return chunk;
}

static void Pool_CheckSize(Pool *pool, uint32_t size, const char *file, int32_t line) {
    if (size == pool->MemberSize)
        return;
    Debug_SetLocation(file, line);
    Debug_Abort("Invalid pool member size (%d != %d) from (%s/%d)\n", (int32_t)size,
                (int32_t)pool->MemberSize, file ? file : "Unknown", line);
}

void *Pool_Alloc(Pool *pool, uint32_t size, const char *file, int32_t line) {
    CLASS_CHECK(pool, POOL_MAGIC);
    CLASS_CHECK_POINTER(file);
    Pool_Lock(pool);
    void *result = NULL;
    if (pool->Untracked) {
        Pool_CheckSize(pool, size, file, line);
        if (pool->FreeMember != NULL) {
            result = pool->FreeMember;
            pool->FreeMember = *(void **)result;
        } else {
            if (pool->Unused == pool->UnusedEnd)
                Pool_AddChunk(pool, size, file, line);
            result = pool->Unused;
            pool->Unused += pool->MemberStride;
        }
    } else if (!pool->StringMode) {
        Pool_CheckSize(pool, size, file, line);
        if (pool->FreeList == NULL)
            Pool_AddChunk(pool, size, file, line);
        PoolMember *record = pool->FreeList;
        pool->FreeList = record->Next;
        record->File = file;
        record->Line = (uint32_t)line;
        uint32_t bucket = Pool_Bucket(record->Member);
        record->Next = pool->LiveTable[bucket];
        pool->LiveTable[bucket] = record;
        result = record->Member;
    } else {
        // Only the newest chunks are searched: a tree of many blocks would
        // otherwise walk all of them for each new one.
        int64_t need = (int64_t)size + 4;
        PoolChunk *chunk = pool->Chunks;
        for (int searched = 1;
             chunk != NULL && chunk->Size - (chunk->NextFree - chunk->Base) <= need; searched++)
            chunk = searched < POOL_STRINGSEARCH ? chunk->NextChunk : NULL;
        if (chunk == NULL)
            chunk = Pool_AddChunk(pool, (uint32_t)need, file, line);
        result = chunk->NextFree;
        chunk->NextFree += need;
    }
    pool->LiveCount++;
    if (pool->LiveCount > pool->PeakCount)
        pool->PeakCount = pool->LiveCount;
    Pool_Unlock(pool);
    return result;
}

int Pool_Free(Pool *pool, void *handle, uint32_t size, const char *file, int32_t line) {
    CLASS_CHECK(pool, POOL_MAGIC);
    CLASS_CHECK_POINTER(handle);
    void **slot = (void **)handle;
    Pool_Lock(pool);
    if (pool->Untracked) {
        Pool_CheckSize(pool, size, file, line);
        void *member = *slot;
        if (member == NULL) {
            Pool_Unlock(pool);
            return 1;
        }
        *(void **)member = pool->FreeMember;
        pool->FreeMember = member;
    } else if (!pool->StringMode) {
        Pool_CheckSize(pool, size, file, line);
        void *member = *slot;
        if (member == NULL) {
            Pool_Unlock(pool);
            return 1;
        }
        uint32_t bucket = Pool_Bucket(member);
        PoolMember **link = &pool->LiveTable[bucket];
        while (*link != NULL && (*link)->Member != member) link = &(*link)->Next;
        PoolMember *record = *link;
        if (record == NULL) {
            PoolMember *freed = pool->FreeList;
            while (freed != NULL && freed->Member != member) freed = freed->Next;
            Debug_SetLocation(file, line);
            Debug_Abort("Unable to find member to free [0x%p] [0x%p]\n", member, (void *)freed);
        }
        *link = record->Next;
        record->Next = pool->FreeList;
        pool->FreeList = record;
    }
    pool->LiveCount--;
    *slot = NULL;
    Pool_Unlock(pool);
    return 1;
}

// Every member of the chunks held free again; under the pool's lock.
static void Pool_ResetMembers(Pool *pool) {
    memset(pool->LiveTable, 0, sizeof(pool->LiveTable));
    pool->FreeList = NULL;
    pool->FreeMember = NULL;
    pool->Unused = NULL;
    pool->UnusedEnd = NULL;
    // Newest chunk first in the list, so the oldest ends on top and is reused first.
    for (PoolChunk *chunk = pool->Chunks; chunk != NULL; chunk = chunk->NextChunk) {
        if (pool->StringMode)
            chunk->NextFree = chunk->Base + sizeof(PoolChunk);
        else
            Pool_ChainChunk(pool, chunk);
    }
    pool->LiveCount = 0;
    pool->PeakCount = 0;
}

int Pool_FreeAll(Pool *pool) {
    CLASS_CHECK(pool, POOL_MAGIC);
    if (pool->StringMode)
        return Pool_ReleaseChunks(pool);
    Pool_Lock(pool);
    Pool_ResetMembers(pool);
    Pool_Unlock(pool);
    return 1;
}

int Pool_Recycle(Pool *pool, int64_t keepBytes) {
    CLASS_CHECK(pool, POOL_MAGIC);
    Pool_Lock(pool);
    // The newest chunks are the largest: they go first.
    while (pool->Chunks != NULL && pool->TotalSize > keepBytes) {
        PoolChunk *chunk = pool->Chunks;
        pool->Chunks = chunk->NextChunk;
        pool->ChunkCount--;
        pool->TotalSize -= chunk->Size;
        Pool_FreeChunk(chunk);
    }
    Pool_ResetMembers(pool);
    Pool_Unlock(pool);
    return 1;
}

int Pool_GetPeakCount(Pool *pool, int32_t *count) {
    CLASS_CHECK(pool, POOL_MAGIC);
    CLASS_CHECK_OUT(count);
    *count = pool->PeakCount;
    return 1;
}

int Pool_GetTotalSize(Pool *pool, int64_t *bytes) {
    CLASS_CHECK(pool, POOL_MAGIC);
    CLASS_CHECK_OUT(bytes);
    *bytes = pool->TotalSize;
    return 1;
}

int Pool_GetLiveCount(Pool *pool, int32_t *count) {
    CLASS_CHECK(pool, POOL_MAGIC);
    CLASS_CHECK_OUT(count);
    *count = pool->LiveCount;
    return 1;
}
