// blockpool.h - one page-aligned region cut into 4096-byte blocks, handed
// out first fit in runs of whole blocks; a bit field tracks the blocks in
// use. The cache storage keeps its entries in one.
//
// Owner: its creator, named for the leak report. Threads: the owner
// serialises every use (the cache under its lock).
#pragma once

#include <stdint.h>

#include "repository/bitfield.h"

#define BLOCKPOOL_MAGIC 0x65d358e0u
#define BLOCKPOOL_BLOCKSIZE 4096

typedef struct BlockPool BlockPool;

int BlockPool_Create(BlockPool **out, const char *file, int32_t line);
// Logs the blocks still in use, then frees everything.
int BlockPool_Delete(BlockPool **pool);
// The same total: nothing. 0 while any block is in use (the old region
// stays). Otherwise the old region goes and, for a total of 1 or more, a
// new one of ceil(total / 4096) blocks is made.
int BlockPool_SetSize(BlockPool *pool, int64_t total);
// The lowest run of ceil(size / 4096) free blocks; 0 with pointer NULL when
// none is long enough. Size 0 takes no block and answers the base.
int BlockPool_Alloc(BlockPool *pool, int64_t size, uint8_t **pointer);
// Gives back what Alloc handed out for size; freeing blocks not in use is
// fatal. The pointer is cleared.
int BlockPool_Free(BlockPool *pool, int64_t size, uint8_t **pointer);
int32_t BlockPool_GetUsedBlocks(BlockPool *pool);
int32_t BlockPool_GetBlockCount(BlockPool *pool);
