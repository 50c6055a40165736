// memstream.cpp - growable in-memory byte buffer with a position.
#include "core/memstream.h"

#include "core/stream-private.h"

// Keeps bytes in one contiguous block and tracks how much of it is data (Length) and where the
// next read or write lands (Position). Reserve or AttachBuffer supplies the block, Write and Read
// copy through it, and Close lets it go, after which the same object can be given a new one. The
// forwarders let a generic Stream reach the same functions, so both ways in share one position.
// While a block is present, Position and Length stay within Capacity, and Capacity within
// AllocatedSize; the copies rely on that order.
struct MemoryStream {
    ClassHeader Header;
    Stream *StreamFace;     // the stream face
    uint8_t *Buffer;        // NULL until the first reservation or attachment
    int32_t RefCount;       // borrowed pointers; interlocked
    int32_t AllocatedSize;  // bytes really allocated (capacity plus slack)
    int32_t Capacity;       // usable size
    int64_t Position;       // 0 <= Position <= Length
    uint32_t Open;
    uint32_t Attached;  // caller's memory: never freed, never grown
    uint32_t AutoGrow;
    // Valid bytes at the start of Buffer. Close leaves the number standing, so a nonzero Length
    // does not prove that a block exists.
    int32_t Length;
    const char *ReserveFile;
    int32_t ReserveLine;
};

#define MEMORYSTREAM_CHECK(ms) CLASS_CHECK(ms, MEMORYSTREAM_MAGIC)

// These forwarders match the callback signatures of the Stream setters. The cast holds because
// Create registers the MemoryStream itself as context.
static int MemoryStream_StreamWrite(void *context, const void *data, int32_t length,
                                    int32_t *count) {
    return MemoryStream_Write((MemoryStream *)context, data, length, count);
}
static int MemoryStream_StreamRead(void *context, void *buffer, int32_t length, int32_t *count) {
    return MemoryStream_Read((MemoryStream *)context, buffer, length, count);
}
static int MemoryStream_StreamSeek(void *context, int64_t offset, int32_t origin) {
    return MemoryStream_Seek((MemoryStream *)context, offset, origin);
}
static int MemoryStream_StreamTell(void *context, int64_t *position) {
    return MemoryStream_Tell((MemoryStream *)context, position);
}
static int MemoryStream_StreamSize(void *context, int64_t *size) {
    return MemoryStream_GetSize((MemoryStream *)context, size);
}
static int MemoryStream_StreamIsOpen(void *context) {
    return MemoryStream_IsOpen((MemoryStream *)context);
}
static int MemoryStream_StreamClose(void *context) {
    return MemoryStream_Close((MemoryStream *)context);
}

static int MemoryStream_Destroy(MemoryStream **memoryStream, uint32_t memoryFlags);

int MemoryStream_Create(MemoryStream **out) {
    CLASS_CHECK_POINTER(out);
    *out = NULL;
    MemoryStream *ms = (MemoryStream *)MEMORY_ALLOC_HEAP(sizeof(MemoryStream));
    Class_Begin(ms, MEMORYSTREAM_MAGIC, (ClassDeleteFunctionEx)MemoryStream_Destroy);
    Stream_Create(&ms->StreamFace);
    Stream_SetWriteFunction(ms->StreamFace, ms, MemoryStream_StreamWrite);
    Stream_SetReadFunction(ms->StreamFace, ms, MemoryStream_StreamRead);
    Stream_SetSeekFunction(ms->StreamFace, ms, MemoryStream_StreamSeek);
    Stream_SetTellFunction(ms->StreamFace, ms, MemoryStream_StreamTell);
    Stream_SetSizeFunction(ms->StreamFace, ms, MemoryStream_StreamSize);
    Stream_SetIsOpenFunction(ms->StreamFace, ms, MemoryStream_StreamIsOpen);
    Stream_SetCloseFunction(ms->StreamFace, ms, MemoryStream_StreamClose);
    *out = ms;
    return 1;
}

static int MemoryStream_Destroy(MemoryStream **memoryStream, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(memoryStream);
    MemoryStream *ms = *memoryStream;
    MEMORYSTREAM_CHECK(ms);
    // The face goes first, while the object behind its callbacks is still intact.
    if (ms->StreamFace != NULL)
        Stream_Delete(&ms->StreamFace);
    MemoryStream_Close(ms);
    return Class_End(memoryStream, sizeof(MemoryStream), memoryFlags, __FILE__, __LINE__);
}

int MemoryStream_Delete(MemoryStream **memoryStream) {
    return MemoryStream_Destroy(memoryStream, MEMORY_HEAP);
}

// The stream handed out still belongs to the MemoryStream, which deletes it in Destroy.
int MemoryStream_GetStream(MemoryStream *ms, Stream **stream) {
    MEMORYSTREAM_CHECK(ms);
    CLASS_CHECK_POINTER(stream);
    *stream = ms->StreamFace;
    return ms->StreamFace != NULL;
}

int MemoryStream_SetAutoGrow(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    ms->AutoGrow = 1;
    return 1;
}

// Tests for exactly zero, so one unlock too many, which leaves -1, is caught as well as a missing
// one.
static void MemoryStream_AssertNotBorrowed(MemoryStream *ms) {
    int32_t borrowed = __atomic_load_n(&ms->RefCount, __ATOMIC_ACQUIRE);
    CORE_CHECK(borrowed == 0,
                  "Assertion failed (MemoryStream->RefCount == 0)\nReference to buffer not "
                  "released before being reset [%d]\n",
                  borrowed);
}

// Size 0 closes, a size within the present allocation only moves Capacity, and a larger one gets a
// new block. Only the middle path leaves borrowed pointers valid, so the other two insist that
// none are out.
int MemoryStream_Reserve(MemoryStream *ms, int32_t size, int32_t mode, const char *file,
                         int32_t line) {
    MEMORYSTREAM_CHECK(ms);
    if (ms->Attached || size < 0)
        return 0;
    ms->ReserveFile = file;
    ms->ReserveLine = line;
    if (size == 0) {
        ms->Length = 0;
        ms->Position = 0;
        return MemoryStream_Close(ms), 1;
    }
    // Comparing with AllocatedSize puts the slack to use. After growth from 1000 to 2000 the block
    // holds 2200 bytes, so a later request for 2100 just raises Capacity.
    if (ms->Buffer != NULL && ms->AllocatedSize >= size) {
        ms->Capacity = size;
        if (mode == MEMORYSTREAM_RESERVE_KEEP) {
            // The data beyond the new capacity is no longer ours to read.
            if (ms->Length > size)
                ms->Length = size;
            if (ms->Position > size)
                ms->Position = size;
        } else {
            ms->Length = 0;
            ms->Position = 0;
        }
        return 1;
    }
    // A tenth more than asked once the stream has grown before; sizes past
    // INT32_MAX would wrap, so they are refused before anything changes.
    int64_t newSize = ms->Buffer == NULL ? (int64_t)size : (int64_t)size + size / 10;
    // The extra tenth counts too: with a block present, 2000000000 becomes 2200000000 and is
    // refused, though a first reservation of that size passes this test.
    if (newSize > INT32_MAX)
        return 0;
    MemoryStream_AssertNotBorrowed(ms);
    uint8_t *block = (uint8_t *)MEMORY_ALLOC_HEAP((size_t)newSize);
    if (mode == MEMORYSTREAM_RESERVE_KEEP && ms->Buffer != NULL) {
        int32_t keep = ms->Length;
        if (keep > ms->Capacity)
            keep = ms->Capacity;
        if (keep > newSize)
            keep = (int32_t)newSize;
        if (keep > 0)
            memcpy(block, ms->Buffer, (size_t)keep);
        ms->Length = keep;
    } else if (mode == MEMORYSTREAM_RESERVE_KEEP) {
        // Length may still hold the count from before a Close. Nothing was copied, so without this
        // the new block's unwritten bytes would be readable as data.
        ms->Length = 0;
    } else {
        ms->Length = 0;
        ms->Position = 0;
    }
    if (ms->Position > ms->Length)
        ms->Position = ms->Length;
    if (ms->Buffer != NULL)
        MEMORY_FREE_HEAP(ms->Buffer, (size_t)ms->AllocatedSize);
    ms->Buffer = block;
    ms->AllocatedSize = (int32_t)newSize;
    ms->Capacity = size;
    ms->Open = 1;
    return 1;
}

// The old block is let go before the sizes are checked, so even a refused call leaves the stream
// closed. With a NULL buffer the closing is the whole effect and counts as success.
int MemoryStream_AttachBuffer(MemoryStream *ms, void *buffer, int32_t length, int32_t capacity) {
    MEMORYSTREAM_CHECK(ms);
    MemoryStream_Close(ms);
    if (buffer == NULL)
        return 1;
    if (capacity < 0 || length < 0 || length > capacity)
        return 0;
    ms->Buffer = (uint8_t *)buffer;
    ms->Length = length;
    ms->Capacity = capacity;
    ms->AllocatedSize = capacity;
    ms->Attached = 1;
    ms->Open = 1;
    ms->Position = 0;
    return 1;
}

int MemoryStream_LockBufferAt(MemoryStream *ms, int32_t offset, uint8_t **pointer) {
    MEMORYSTREAM_CHECK(ms);
    CLASS_CHECK_POINTER(pointer);
    __atomic_add_fetch(&ms->RefCount, 1, __ATOMIC_ACQ_REL);
    *pointer = NULL;
    // An offset equal to AllocatedSize is accepted and gives a one-past-the-end pointer, which
    // must not be written through. A full block without slack yields this for its end.
    if (ms->Buffer != NULL && offset >= 0 && offset <= ms->AllocatedSize)
        *pointer = ms->Buffer + offset;
    return *pointer != NULL;
}

int MemoryStream_LockBuffer(MemoryStream *ms, uint8_t **pointer) {
    return MemoryStream_LockBufferAt(ms, 0, pointer);
}

// For a direct append, lock the end, write at most GetFreeSpace bytes, call AddLength and unlock.
// Until AddLength, reads do not see the new bytes. Position does not move.
int MemoryStream_LockBufferEnd(MemoryStream *ms, uint8_t **pointer) {
    MEMORYSTREAM_CHECK(ms);
    return MemoryStream_LockBufferAt(ms, ms->Length, pointer);
}

// The count is not tied to a particular pointer, so unlocks must balance locks exactly.
int MemoryStream_UnlockBuffer(MemoryStream *ms, uint8_t **pointer) {
    MEMORYSTREAM_CHECK(ms);
    CLASS_CHECK_POINTER(pointer);
    *pointer = NULL;
    __atomic_sub_fetch(&ms->RefCount, 1, __ATOMIC_ACQ_REL);
    return 1;
}

int MemoryStream_AddLength(MemoryStream *ms, int32_t n) {
    MEMORYSTREAM_CHECK(ms);
    // A length past the block would let later reads run off its end.
    int64_t length = (int64_t)ms->Length + n;
    // With Length 10 and Capacity 16, n = 6 is accepted and n = 7 is refused with Length
    // unchanged. Slack beyond Capacity does not count as room.
    if (length < 0 || length > ms->Capacity)
        return 0;
    ms->Length = (int32_t)length;
    return 1;
}

// Position keeps its number while the data slides down. Removing 4 of 10 bytes pulls a Position of
// 8 back to 6, but leaves 5 at 5, which now names the byte formerly at 9.
int MemoryStream_RemoveHead(MemoryStream *ms, int32_t n) {
    MEMORYSTREAM_CHECK(ms);
    if (n < 0)
        n = 0;
    if (ms->Length > n) {
        if (ms->Buffer != NULL && n > 0)
            memmove(ms->Buffer, ms->Buffer + n, (size_t)(ms->Length - n));
        ms->Length -= n;
    } else {
        ms->Length = 0;
    }
    if (ms->Position > ms->Length)
        ms->Position = ms->Length;
    return ms->Length > 0;
}

int MemoryStream_RemoveTail(MemoryStream *ms, int32_t n) {
    MEMORYSTREAM_CHECK(ms);
    if (n < 0)
        n = 0;
    ms->Length = ms->Length > n ? ms->Length - n : 0;
    if (ms->Position > ms->Length)
        ms->Position = ms->Length;
    return 1;
}

int MemoryStream_Clear(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    ms->Length = 0;
    ms->Position = 0;
    return 1;
}

int32_t MemoryStream_GetLength(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    return ms->Length;
}

int32_t MemoryStream_GetFreeSpace(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    return ms->Capacity - ms->Length;
}

int32_t MemoryStream_GetCapacity(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    return ms->Capacity;
}

int32_t MemoryStream_GetAllocatedSize(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    return ms->AllocatedSize;
}

int MemoryStream_Write(MemoryStream *ms, const void *data, int32_t size, int32_t *count) {
    MEMORYSTREAM_CHECK(ms);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (size <= 0)
        return 0;
    CLASS_CHECK_POINTER(data);
    int64_t room = ms->Buffer != NULL ? (int64_t)ms->Capacity - ms->Position : 0;
    if (room < 0)
        room = 0;
    int32_t k = room < size ? (int32_t)room : size;
    // Growth covers the missing part. With Capacity 100, Position 90 and size 5000, 10 bytes fit
    // and 4990 are short, so 5090 leaves exactly 5000 from Position. A shortfall of 10 would add
    // the full 4096 instead.
    if (k < size && ms->AutoGrow && !ms->Attached) {
        int32_t shortfall = size - k;
        int64_t grown = (int64_t)ms->Capacity +
                        (shortfall > MEMORYSTREAM_GROW_STEP ? shortfall : MEMORYSTREAM_GROW_STEP);
        // A write that needs to grow is all or nothing: failing here or in Reserve stores no
        // bytes, even if some would have fit.
        if (grown > INT32_MAX)
            return 0;
        if (!MemoryStream_Reserve(ms, (int32_t)grown, MEMORYSTREAM_RESERVE_KEEP, __FILE__,
                                  __LINE__))
            return 0;
        // The reservation may have pulled the position back; measure again.
        room = (int64_t)ms->Capacity - ms->Position;
        k = room < size ? (int32_t)room : size;
    }
    if (k <= 0)
        return 0;
    uint8_t *at = NULL;
    // The lock must follow any growth, since Reserve stops on a borrowed pointer when it replaces
    // the block. Here k > 0 already means that a buffer exists and Position lies below Capacity.
    MemoryStream_LockBufferAt(ms, (int32_t)ms->Position, &at);
    memcpy(at, data, (size_t)k);
    MemoryStream_UnlockBuffer(ms, &at);
    int64_t end = ms->Position + k;
    // With Length 10, 3 bytes at Position 4 end at 7 and leave Length alone; 9 bytes end at 13 and
    // raise it.
    if (end > ms->Length)
        ms->Length = (int32_t)end;
    ms->Position = end;
    *count = k;
    return 1;
}

int MemoryStream_Read(MemoryStream *ms, void *buffer, int32_t size, int32_t *count) {
    MEMORYSTREAM_CHECK(ms);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (ms->Buffer == NULL || size <= 0)
        return 0;
    CLASS_CHECK_POINTER(buffer);
    // Bounded by Length, not Capacity, so unwritten space is not returned. With Length 10,
    // Position 7 and size 8, 3 bytes come back, and the next call returns 0.
    int64_t left = (int64_t)ms->Length - ms->Position;
    if (left <= 0)
        return 0;
    int32_t k = left < size ? (int32_t)left : size;
    memcpy(buffer, ms->Buffer + ms->Position, (size_t)k);
    ms->Position += k;
    *count = k;
    return 1;
}

int MemoryStream_Seek(MemoryStream *ms, int64_t offset, int32_t origin) {
    MEMORYSTREAM_CHECK(ms);
    int64_t target;
    switch (origin) {
        case STREAM_SEEK_SET:
            target = offset;
            break;
        case STREAM_SEEK_CUR:
            // Position is not negative, so only a positive offset can overflow; subtracting keeps
            // the test itself in range.
            if ((offset > 0 && ms->Position > INT64_MAX - offset))
                return 0;
            target = ms->Position + offset;
            break;
        case STREAM_SEEK_END:
            ms->Position = ms->Length;
            return 1;
        default:
            return 0;
    }
    if (target < 0 || target > ms->Length)
        return 0;
    ms->Position = target;
    return 1;
}

int MemoryStream_Tell(MemoryStream *ms, int64_t *position) {
    MEMORYSTREAM_CHECK(ms);
    CLASS_CHECK_POINTER(position);
    *position = ms->Position;
    return 1;
}

int MemoryStream_GetSize(MemoryStream *ms, int64_t *size) {
    MEMORYSTREAM_CHECK(ms);
    CLASS_CHECK_POINTER(size);
    *size = ms->Length;
    return 1;
}

int MemoryStream_IsOpen(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    return (int)ms->Open;
}

// A second call finds no buffer and frees nothing. AutoGrow survives, so a closed auto-growing
// stream gets a fresh block on its next Write.
int MemoryStream_Close(MemoryStream *ms) {
    MEMORYSTREAM_CHECK(ms);
    MemoryStream_AssertNotBorrowed(ms);
    if (ms->Buffer != NULL && !ms->Attached)
        MEMORY_FREE_HEAP(ms->Buffer, (size_t)ms->AllocatedSize);
    ms->Buffer = NULL;
    ms->AllocatedSize = 0;
    ms->Capacity = 0;
    ms->Open = 0;
    ms->Attached = 0;
    ms->Position = 0;
    return 1;
}
