// pool.h - fixed-size members carved from larger chunks, and a string mode
// that bump-allocates texts of any length freed all at once.
//
// Owner: whoever created it (Pool_Create / Pool_Delete). Threads: the owner
// serialises every use unless Pool_SetThreadSafe was called. Every member in
// use is registered with the file and line that took it, so a foreign or
// double free is fatal at once and a pool deleted with members in use names
// its creator. An untracked pool (Pool_SetUntracked) keeps no such records:
// its free members are chained through their own first bytes and its chunks
// double in size up to POOL_MAXGROWTH times the chunk size, for owners that
// check their members themselves (the Dictionary's nodes carry a magic).
// A pool past 64 chunks holds a large tree: its chunks (texts too) go on
// doubling up to 4 MiB, and chunks of 2 MiB and more come from the system
// rather than the heap while memory is not tracked per block.
#pragma once

#include "core/core.h"

#define POOL_MAGIC 0x90654776u
#define POOL_LIVEBUCKETS 256
#define POOL_MAXGROWTH 64    // an untracked pool's largest chunk, in chunk sizes
#define POOL_STRINGSEARCH 4  // string mode: the newest chunks searched for room

typedef struct PoolMember PoolMember;
typedef struct PoolChunk PoolChunk;

typedef struct Pool {
    ClassHeader Class;             // only Magic
    struct CriticalSection *Lock;  // used only with ThreadSafe
    uint32_t StringMode;
    uint32_t ThreadSafe;
    const char *CreatorFile;
    uint32_t CreatorLine;
    uint32_t MemberSize;
    uint32_t MemberStride;  // MemberSize raised to a multiple of 8
    uint32_t MembersPerChunk;
    int64_t TotalSize;  // bytes held in chunks
    int32_t LiveCount;
    int32_t PeakCount;
    PoolMember *LiveTable[POOL_LIVEBUCKETS];
    PoolMember *FreeList;  // most recently freed first
    PoolChunk *Chunks;     // newest first
    uint32_t Untracked;    // no member records: FreeMember chains the free members
    uint32_t ChunkCount;
    void *FreeMember;
    uint8_t *Unused;  // untracked: the newest chunk's members never handed out yet
    uint8_t *UnusedEnd;
} Pool;

int Pool_Create(Pool **pool, const char *file, int32_t line);
int Pool_Delete(Pool **pool);  // reports members still in use, frees everything
int Pool_SetMemberSize(Pool *pool, uint32_t size);  // a new stride releases every chunk
int Pool_SetChunkSize(Pool *pool, uint32_t count);  // members per chunk
int Pool_SetStringMode(Pool *pool);                 // needs a chunk size of 1
int Pool_SetThreadSafe(Pool *pool);
// Normal mode, before the first member: see the header comment. 0 otherwise.
int Pool_SetUntracked(Pool *pool);
// A member of MemberSize bytes (normal mode) or size bytes (string mode).
// Never NULL; a wrong size is fatal.
void *Pool_Alloc(Pool *pool, uint32_t size, const char *file, int32_t line);
// member: T ** as void *; cleared. A NULL member is ignored in normal mode;
// a member not in use (double or foreign free) is fatal.
int Pool_Free(Pool *pool, void *member, uint32_t size, const char *file, int32_t line);
int Pool_FreeAll(Pool *pool);        // every member free again, chunks kept
int Pool_ReleaseChunks(Pool *pool);  // every chunk freed
// Every member free again (string mode: every text); the oldest chunks are
// kept for reuse while they add up to at most keepBytes, the rest are freed.
int Pool_Recycle(Pool *pool, int64_t keepBytes);
int Pool_GetPeakCount(Pool *pool, int32_t *count);
int Pool_GetTotalSize(Pool *pool, int64_t *bytes);
int Pool_GetLiveCount(Pool *pool, int32_t *count);
