// blockpool.cpp - see blockpool.h.
#include "repository/blockpool.h"
#include "repository/bitfield-private.h"
#include "repository/blockpool-private.h"

#include "core/system.h"

#include <string.h>

// Serves runs of 4096-byte blocks out of one heap allocation, with one bit per block as the record
// of what is in use. SetSize makes the region and sizes the bit field to match, so it has to come
// before the first useful Alloc. Alloc sets a run of bits and Free clears it again, working the
// run out from the pointer and the caller's size, since no length is stored with an allocation.
// Mapped is the byte offset from Base up to which pages were already asked for; it grows in Alloc
// and returns to 0 with the region.
#define BLOCKPOOL_CHECK(p) CLASS_CHECK(p, BLOCKPOOL_MAGIC)

// Blocks are mapped ahead of the first fit this many bytes at a time: a
// cache fills its region from the front, and a fault per 4 KiB block cost
// more than the copies into it.
#define BLOCKPOOL_MAPSTEP (4 * 1024 * 1024)

static int32_t BlockPool_BlocksFor(int64_t size) {
    return (int32_t)((size + BLOCKPOOL_BLOCKSIZE - 1) / BLOCKPOOL_BLOCKSIZE);
}

// Faults in the region up to end (and a step beyond, within the blocks).
static void BlockPool_MapTo(BlockPool *pool, int64_t end, int32_t count) {
    if (end <= pool->Mapped)
        return;
    int64_t limit = (int64_t)count * BLOCKPOOL_BLOCKSIZE;
    // From Mapped 0, one 4096-byte block asks for the full 4 MiB step, while a 10 MiB allocation
    // passes the step and is mapped to its own end.
    int64_t to = pool->Mapped + BLOCKPOOL_MAPSTEP > end ? pool->Mapped + BLOCKPOOL_MAPSTEP : end;
    if (to > limit)
        to = limit;
    // Refused, the pages come on first touch instead.
    System_PrefaultBlock(pool->Base + pool->Mapped, to - pool->Mapped);
    // Moved on whatever the prefault did, so later allocations do not ask for the same range
    // again.
    pool->Mapped = to;
}

// The pool starts without a region. Raw and TotalSize are not set here yet are read by SetSize, so
// this relies on MEMORY_ALLOC giving zeroed memory. Delete prints file, so that text must outlive
// the pool.
int BlockPool_Create(BlockPool **out, const char *file, int32_t line) {
    CLASS_CHECK_OUT(out);
    BlockPool *pool = (BlockPool *)MEMORY_ALLOC(sizeof(BlockPool), MEMORY_HEAP);
    pool->Class.Magic = BLOCKPOOL_MAGIC;
    pool->CreatorFile = file;
    pool->CreatorLine = line;
    pool->BlockSize = BLOCKPOOL_BLOCKSIZE;
    BitField_Create(&pool->BitFieldHandle);
    *out = pool;
    return 1;
}

static void BlockPool_FreeRegion(BlockPool *pool) {
    if (pool->Raw != NULL)
        MEMORY_FREE(pool->Raw, pool->RawSize, MEMORY_HEAP);
    pool->Raw = NULL;
    pool->Base = NULL;
    pool->RawSize = 0;
    pool->TotalSize = 0;
    pool->Mapped = 0;
    BitField_Resize(pool->BitFieldHandle, 0);
}

int BlockPool_Delete(BlockPool **handle) {
    CLASS_CHECK_HANDLE(handle, BLOCKPOOL_MAGIC);
    BlockPool *pool = *handle;
    // Counted before FreeRegion shrinks the bit field to 0 bits, after which no leak could be
    // seen.
    int32_t used = BlockPool_GetUsedBlocks(pool);
    if (used > 0)
        Debug_Printf("Not all block pool memory was freed (%d) for (%s/%d)\n", used,
                     pool->CreatorFile, pool->CreatorLine);
    BlockPool_FreeRegion(pool);
    BitField_Delete(&pool->BitFieldHandle);
    pool->Class.Magic = 0;
    MEMORY_FREE(pool, sizeof(BlockPool), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

// The total is compared and kept as asked, not rounded: 5000 and 8192 both make two blocks, yet
// changing from one to the other rebuilds the region.
int BlockPool_SetSize(BlockPool *pool, int64_t total) {
    BLOCKPOOL_CHECK(pool);
    if (total < 0)
        total = 0;
    if (total == pool->TotalSize)
        return 1;
    if (BlockPool_GetUsedBlocks(pool) > 0)
        return 0;
    // One allocation, its size in 31 bits.
    if (total > (int64_t)INT32_MAX - 3 * BLOCKPOOL_BLOCKSIZE)
        return 0;
    BlockPool_FreeRegion(pool);
    if (total == 0)
        return 1;
    int32_t blocks = BlockPool_BlocksFor(total);
    // Aligning Base upwards can skip up to 4095 bytes, so spare blocks are added: a total of 5000
    // gives 2 + 2 blocks, 16384 bytes.
    pool->RawSize = ((int64_t)blocks + 2) * BLOCKPOOL_BLOCKSIZE;
    pool->Raw = (uint8_t *)MEMORY_ALLOC(pool->RawSize, MEMORY_HEAP);
    uintptr_t at =
        ((uintptr_t)pool->Raw + BLOCKPOOL_BLOCKSIZE - 1) & ~(uintptr_t)(BLOCKPOOL_BLOCKSIZE - 1);
    pool->Base = (uint8_t *)at;
    pool->TotalSize = total;
    BitField_Resize(pool->BitFieldHandle, blocks);
    return 1;
}

int BlockPool_Alloc(BlockPool *pool, int64_t size, uint8_t **pointer) {
    BLOCKPOOL_CHECK(pool);
    CLASS_CHECK_OUT(pointer);
    *pointer = NULL;
    if (size <= 0) {
        *pointer = pool->Base;
        return pool->Base != NULL;
    }
    int32_t count = 0;
    BitField_GetBitCount(pool->BitFieldHandle, &count);
    // Tested in 64-bit bytes before the size is narrowed to a block count, so a huge size cannot
    // wrap into a small need.
    if (size > (int64_t)count * BLOCKPOOL_BLOCKSIZE)
        return 0;
    int32_t need = BlockPool_BlocksFor(size);
    int32_t run = 0;
    const uint8_t *bytes = pool->BitFieldHandle->Bytes;
    // The first fit, as a walk bit by bit finds it; 64 blocks all in use,
    // or all free short of the fit, are passed at once (a full cache is
    // walked after every eviction).
    for (int32_t i = 0; i < count;) {
        // A word is read only at a multiple of 64 with 64 blocks left, so the copy stays inside
        // the field. Byte order is irrelevant to all ones and all zeros.
        if ((i & 63) == 0 && i + 64 <= count) {
            uint64_t word = 0;
            memcpy(&word, bytes + i / 8, sizeof word);
            if (word == ~(uint64_t)0) {
                run = 0;
                i += 64;
                continue;
            }
            // Strictly less, because a run that can end inside this word needs its exact last bit:
            // need 64 from run 0 is walked, need 65 skips the word.
            if (word == 0 && run + 64 < need) {
                run += 64;
                i += 64;
                continue;
            }
        }
        // Block 0 is the top bit of byte 0; block 10 is tested with 0x80 >> 2 in byte 1.
        run = (bytes[i / 8] & (0x80 >> (i % 8))) != 0 ? 0 : run + 1;
        if (run == need) {
            int32_t start = i - need + 1;
            BitField_SetRange(pool->BitFieldHandle, start, i + 1);
            *pointer = pool->Base + (int64_t)start * BLOCKPOOL_BLOCKSIZE;
            BlockPool_MapTo(pool, (int64_t)(i + 1) * BLOCKPOOL_BLOCKSIZE, count);
            return 1;
        }
        i++;
    }
    return 0;
}

// The size must round to the same number of blocks as at Alloc; a smaller one leaves the tail of
// the run marked in use.
int BlockPool_Free(BlockPool *pool, int64_t size, uint8_t **pointer) {
    BLOCKPOOL_CHECK(pool);
    CLASS_CHECK_POINTER(pointer);
    if (*pointer == NULL || size <= 0) {
        *pointer = NULL;
        return 1;
    }
    int64_t offset = *pointer - pool->Base;
    int32_t start = (int32_t)(offset / BLOCKPOOL_BLOCKSIZE);
    int32_t count = BlockPool_BlocksFor(size);
    int inUse = pool->Base != NULL && offset >= 0 && offset % BLOCKPOOL_BLOCKSIZE == 0 &&
                start + count <= pool->BitFieldHandle->BitCount &&
                BitField_IsRangeSet(pool->BitFieldHandle, start, start + count);
    CORE_CHECK(inUse,
               "Assertion failed (BitField_IsRangeSet(BlockPool->BitFieldHandle, BlockStart, "
               "BlockStart + BlockCount))\nAttempt to free unallocated memory");
    BitField_ClearRange(pool->BitFieldHandle, start, start + count);
    *pointer = NULL;
    return 1;
}

int32_t BlockPool_GetUsedBlocks(BlockPool *pool) {
    BLOCKPOOL_CHECK(pool);
    int32_t used = 0;
    BitField_GetSetCount(pool->BitFieldHandle, &used);
    return used;
}

int32_t BlockPool_GetBlockCount(BlockPool *pool) {
    BLOCKPOOL_CHECK(pool);
    int32_t count = 0;
    BitField_GetBitCount(pool->BitFieldHandle, &count);
    return count;
}
