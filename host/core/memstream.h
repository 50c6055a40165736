// memstream.h - growable in-memory byte buffer with a position, offered as
// a Stream and also used directly.
//
// Owner: its creator. Threads: one thread at a time; only the count of
// borrowed pointers changes with interlocked operations.
// Pointers into the block may be borrowed (LockBuffer*) and must be given
// back (UnlockBuffer) before the block is reserved again, closed or
// deleted: closing with a borrowed pointer is fatal.
// A caller's own memory can be attached: it is never freed and never grown.
// Sizes are i32; any reservation or write that would need more than
// INT32_MAX bytes fails and changes nothing.
#pragma once

#include <stdint.h>

#include "core/stream.h"

#define MEMORYSTREAM_MAGIC 0xa2214518u

// Reserve modes.
#define MEMORYSTREAM_RESERVE_EMPTY 0  // drop the data
#define MEMORYSTREAM_RESERVE_KEEP 1   // keep data and position

// An auto-growing stream grows its capacity by at least this much.
#define MEMORYSTREAM_GROW_STEP 4096

typedef struct MemoryStream MemoryStream;

int MemoryStream_Create(MemoryStream **out);
// Deletes the stream face, closes (frees an owned block), clears *memoryStream.
int MemoryStream_Delete(MemoryStream **memoryStream);
// The stream face (Write, Read, Seek, Tell, Size, IsOpen, Close).
int MemoryStream_GetStream(MemoryStream *memoryStream, Stream **stream);
// Lets writes enlarge the block; there is no way back.
int MemoryStream_SetAutoGrow(MemoryStream *memoryStream);
// Makes the block hold at least size usable bytes (mode KEEP or EMPTY);
// size 0 empties and frees. 0 when a caller block is attached or the size
// is out of range. file and line name the caller for diagnostics.
int MemoryStream_Reserve(MemoryStream *memoryStream, int32_t size, int32_t mode, const char *file,
                         int32_t line);
// Closes the stream, then uses the caller's buffer (when not NULL) holding
// length bytes of data in capacity bytes; position 0.
int MemoryStream_AttachBuffer(MemoryStream *memoryStream, void *buffer, int32_t length,
                              int32_t capacity);

// Borrow a pointer into the block (the borrow count is raised even when the
// result is 0, and must be given back with UnlockBuffer).
int MemoryStream_LockBufferAt(MemoryStream *memoryStream, int32_t offset, uint8_t **pointer);
int MemoryStream_LockBuffer(MemoryStream *memoryStream, uint8_t **pointer);
// Where a direct append goes (offset Length); see AddLength.
int MemoryStream_LockBufferEnd(MemoryStream *memoryStream, uint8_t **pointer);
int MemoryStream_UnlockBuffer(MemoryStream *memoryStream, uint8_t **pointer);
// Declares n bytes placed directly behind the data; 1 when they fit.
int MemoryStream_AddLength(MemoryStream *memoryStream, int32_t n);

// Drops the first n bytes; 1 when data remains.
int MemoryStream_RemoveHead(MemoryStream *memoryStream, int32_t n);
// Drops the last n bytes; 1.
int MemoryStream_RemoveTail(MemoryStream *memoryStream, int32_t n);
// Length and position 0; the block stays.
int MemoryStream_Clear(MemoryStream *memoryStream);

int32_t MemoryStream_GetLength(MemoryStream *memoryStream);
int32_t MemoryStream_GetFreeSpace(MemoryStream *memoryStream);  // Capacity - Length
int32_t MemoryStream_GetCapacity(MemoryStream *memoryStream);
int32_t MemoryStream_GetAllocatedSize(MemoryStream *memoryStream);

// The stream operations, also called directly.
// Write: without auto-growth writes what fits and reports it (1 when at
// least one byte went); a write of 0 bytes fails.
int MemoryStream_Write(MemoryStream *memoryStream, const void *data, int32_t size, int32_t *count);
// Read: 1 when at least one byte came, 0 at the end.
int MemoryStream_Read(MemoryStream *memoryStream, void *buffer, int32_t size, int32_t *count);
// Origins 0 and 1 fail outside 0..Length; origin 2 goes to the end and
// ignores the offset.
int MemoryStream_Seek(MemoryStream *memoryStream, int64_t offset, int32_t origin);
int MemoryStream_Tell(MemoryStream *memoryStream, int64_t *position);
int MemoryStream_GetSize(MemoryStream *memoryStream, int64_t *size);
int MemoryStream_IsOpen(MemoryStream *memoryStream);
// Frees an owned block; fatal while a pointer is borrowed. Length stays.
int MemoryStream_Close(MemoryStream *memoryStream);
