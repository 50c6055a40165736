// zipio.cpp - minizip's file functions over File, with retried opens,
// a read-ahead block and archives in memory.
#include "archive/zipio.h"

#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "core/system.h"
#include "core/text.h"
#include "platform/file.h"

// Supplies minizip with tables of I/O callbacks that can be stacked: plain files at the bottom,
// then retried opens, the joining of split parts, or a read-ahead block, with a separate table for
// bytes in memory. Each Fill function wires one table and stores its state in the table's opaque,
// so that state must stay at its address while the table is used. The wrappers pass calls down to
// the table they were given and hold a single open stream at a time. The split layer reads the
// directory once on open, rewrites it as that of a one-disk archive, and serves this copy in place
// of the real tail.
#define ZIPIO_NAMESIZE FILE_PATHSIZE

// Turns minizip's mode bits into File flags; 0 means no usable mode and makes ZipIo_Open fail. The
// order matters: a pure read is settled first, even when the EXISTING bit is set too, and EXISTING
// wins over CREATE, so an existing archive is not truncated when both are given.
static uint32_t ZipIo_GetFlags(int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        return FILE_READ | FILE_SHAREREAD;
    if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        return FILE_READ | FILE_WRITE | FILE_APPEND | FILE_SHAREREAD;
    if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        return FILE_READ | FILE_WRITE | FILE_TRUNCATE | FILE_SHAREREAD;
    return 0;
}

voidpf ZipIo_Open(voidpf opaque, const void *name, int mode) {
    (void)opaque;
    const uint32_t flags = ZipIo_GetFlags(mode);
    if (flags == 0 || name == NULL)
        return NULL;
    File *file = NULL;
    File_Create(&file);
    // The table's own retry waits 100 ms between tries; File's one-second
    // retries inside each of them would keep a locked archive for minutes.
    File_SetNoRetry(file);
    if (!File_Open(file, (const char *)name, flags)) {
        File_Delete(&file);
        return NULL;
    }
    // The record is the stream handle minizip passes back to the other file callbacks. It keeps
    // its own copy of the name because ZipIo_OpenDisk later derives the names of sibling parts
    // from it.
    ZipIoStream *stream = (ZipIoStream *)MEMORY_ALLOC(sizeof(ZipIoStream), MEMORY_HEAP);
    stream->Handle = file;
    stream->NameLength = (int32_t)strlen((const char *)name);
    stream->Name = (char *)MEMORY_ALLOC(stream->NameLength + 1, MEMORY_HEAP);
    memcpy(stream->Name, name, (size_t)stream->NameLength);
    return stream;
}

// Disk numbers count from 0 but part names from 1: "data/set.zip" with disk 2 has a stem of 8
// characters and gives "data/set.z03". Returns 0 without touching out when no name can be made.
int ZipIo_GetDiskName(const char *name, uint32_t disk, char *out, int32_t capacity) {
    const char *dot = strrchr(name, '.');
    const char *slash = strrchr(name, '/');
    // A dot before the last slash belongs to a folder, as in "dir.v1/name", and is no extension.
    // Disk 98 gives ".z99", the last number that fits two digits.
    if (dot == NULL || (slash != NULL && slash > dot) || disk >= 99)
        return 0;
    const int32_t stem = (int32_t)(dot - name);
    // Five bytes are needed behind the stem: four for ".zNN" and one for the terminating NUL.
    if (stem + 5 > capacity)
        return 0;
    memcpy(out, name, (size_t)stem);
    snprintf(out + stem, (size_t)(capacity - stem), ".z%02u", (unsigned)(disk + 1));
    return 1;
}

// The stream must be a ZipIoStream, since its Name is read here; a stream of the buffered, memory
// or split table will not do. The part is opened by ZipIo_Open directly, not through a table.
voidpf ZipIo_OpenDisk(voidpf opaque, voidpf stream, uint32_t disk, int mode) {
    const ZipIoStream *record = (const ZipIoStream *)stream;
    char name[ZIPIO_NAMESIZE];
    if (record == NULL || !ZipIo_GetDiskName(record->Name, disk, name, sizeof(name)))
        return NULL;
    return ZipIo_Open(opaque, name, mode);
}

static void ZipIo_ReportRetry(int32_t attempt) {
    printf("Failed to open zip retrying %d/%d in %dms..\n", (int)attempt, ZIPIO_OPENTRIES,
           ZIPIO_RETRYSLEEPMS);
    fflush(stdout);
    Platform_Sleep(ZIPIO_RETRYSLEEPMS);
}

// The opaque here is the inner table itself, as set by ZipIo_FillRetryTable, not the inner table's
// opaque. The pause follows each failed try, the last one included, so a missing file returns NULL
// only after ZIPIO_OPENTRIES pauses.
voidpf ZipIo_OpenWithRetry(voidpf opaque, const void *name, int mode) {
    const zlib_filefunc64_def *inner = (const zlib_filefunc64_def *)opaque;
    for (int32_t attempt = 1; attempt <= ZIPIO_OPENTRIES; attempt++) {
        voidpf stream = inner->zopen64_file(inner->opaque, name, mode);
        if (stream != NULL)
            return stream;
        ZipIo_ReportRetry(attempt);
    }
    return NULL;
}

// Same loop for a part of a split set. As ZipIo_OpenDisk bypasses the inner table's open, the
// retries do not multiply when the inner table is itself a retry table.
voidpf ZipIo_OpenDiskWithRetry(voidpf opaque, voidpf stream, uint32_t disk, int mode) {
    const zlib_filefunc64_def *inner = (const zlib_filefunc64_def *)opaque;
    for (int32_t attempt = 1; attempt <= ZIPIO_OPENTRIES; attempt++) {
        voidpf part = ZipIo_OpenDisk(inner->opaque, stream, disk, mode);
        if (part != NULL)
            return part;
        printf("Failed to open zip retrying (%d/%d)..\n", (int)attempt, ZIPIO_OPENTRIES);
        fflush(stdout);
        Platform_Sleep(ZIPIO_RETRYSLEEPMS);
    }
    return NULL;
}

// Loops until size bytes have arrived or File_Read fails, and returns what was read so far. A
// short count is the only sign of trouble to the caller; the reason is left in LastError for
// ZipIo_Error.
uLong ZipIo_Read(voidpf opaque, voidpf stream, void *buffer, uLong size) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    uLong done = 0;
    while (record != NULL && done < size) {
        const uLong left = size - done;
        // File_Read counts in int32_t while uLong may be 64 bits wide, so larger requests are cut
        // into pieces of at most 1 GiB.
        const int32_t want = left > 0x40000000u ? 0x40000000 : (int32_t)left;
        int32_t got = 0;
        if (!File_Read(record->Handle, (uint8_t *)buffer + done, want, &got)) {
            record->LastError = File_GetLastError(record->Handle);
            break;
        }
        done += (uLong)got;
    }
    return done;
}

uLong ZipIo_Write(voidpf opaque, voidpf stream, const void *buffer, uLong size) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    int32_t written = 0;
    // Unlike reading, a write is not split into pieces: a size beyond int32_t is refused whole,
    // and 0 reports the failure.
    if (record == NULL || size > 0x7fffffffu)
        return 0;
    if (!File_Write(record->Handle, buffer, (int32_t)size, &written)) {
        record->LastError = File_GetLastError(record->Handle);
        return 0;
    }
    return (uLong)written;
}

ZPOS64_T ZipIo_Tell(voidpf opaque, voidpf stream) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    int64_t position = 0;
    if (record == NULL || !File_Tell(record->Handle, &position)) {
        if (record != NULL)
            record->LastError = File_GetLastError(record->Handle);
        // All ones is the failure value; the wrappers above compare against exactly this.
        return (ZPOS64_T)-1;
    }
    return (ZPOS64_T)position;
}

long ZipIo_Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    // The origin goes to File_Seek unchanged, so only 0 to 2 pass. Offsets are unsigned here, and
    // one above INT64_MAX, which includes a wrapped negative move, is refused because the cast
    // would make it negative.
    if (record == NULL || origin < 0 || origin > 2 || offset > (ZPOS64_T)INT64_MAX)
        return -1;
    if (!File_Seek(record->Handle, (int64_t)offset, origin)) {
        record->LastError = File_GetLastError(record->Handle);
        return -1;
    }
    return 0;
}

// Ends the record's life: the stream must not be used after a 0 return. The name is freed with
// NameLength + 1, the size it was allocated with, so NameLength must not change while the stream
// is open.
int ZipIo_Close(voidpf opaque, voidpf stream) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    if (record == NULL || record->Handle == NULL)
        return -1;
    File_Close(record->Handle);
    File_Delete(&record->Handle);
    MEMORY_FREE(record->Name, record->NameLength + 1, MEMORY_HEAP);
    MEMORY_FREE(record, sizeof(ZipIoStream), MEMORY_HEAP);
    return 0;
}

int ZipIo_Error(voidpf opaque, voidpf stream) {
    (void)opaque;
    const ZipIoStream *record = (const ZipIoStream *)stream;
    // The last stored code stays after later successful calls, as none of the file callbacks
    // clears it.
    return record == NULL ? -1 : (int)record->LastError;
}

void ZipIo_FillFileTable(zlib_filefunc64_def *table) {
    table->zopen64_file = ZipIo_Open;
    table->zread_file = ZipIo_Read;
    table->zwrite_file = ZipIo_Write;
    table->ztell64_file = ZipIo_Tell;
    table->zseek64_file = ZipIo_Seek;
    table->zclose_file = ZipIo_Close;
    table->zerror_file = ZipIo_Error;
    table->opaque = NULL;
}

// The table keeps a pointer to inner, not a copy, so inner must outlive it. Since opaque is
// replaced for all callbacks, this may only wrap a table whose remaining callbacks ignore opaque,
// such as the file table.
void ZipIo_FillRetryTable(zlib_filefunc64_def *table, zlib_filefunc64_def *inner) {
    *table = *inner;
    table->zopen64_file = ZipIo_OpenWithRetry;
    // The inner functions ignore their opaque; the open gets the inner table.
    table->opaque = inner;
}

// Read-ahead block.

static voidpf ZipIo_BufferedOpen(voidpf opaque, const void *name, int mode) {
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    // One state serves one stream, so a second open fails until the first is closed. Writing modes
    // are refused because the block is never written back.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ ||
        state->InnerStream != NULL)
        return NULL;
    state->InnerStream = state->Inner.zopen64_file(state->Inner.opaque, name, mode);
    // Empties the block, so bytes of a file opened earlier with this state cannot be served for
    // the new one.
    state->BlockStart = 0;
    state->BlockLength = 0;
    state->Position = 0;
    return state->InnerStream != NULL ? state : NULL;
}

static int ZipIo_BufferedFill(ZipIoBuffered *state) {
    // Cleared before the seek, so that a failed seek leaves an empty block and not old bytes under
    // a wrong start.
    state->BlockLength = 0;
    // The seek is needed on each fill: the inner stream stands where the last block ended, while
    // Position may have been moved anywhere since. The block starts exactly at Position, without
    // alignment.
    if (state->Inner.zseek64_file(state->Inner.opaque, state->InnerStream, state->Position,
                                  ZLIB_FILEFUNC_SEEK_SET) != 0)
        return 0;
    state->BlockStart = state->Position;
    state->BlockLength = (uint32_t)state->Inner.zread_file(state->Inner.opaque, state->InnerStream,
                                                           state->Block, ZIPIO_BUFFERSIZE);
    // A partly filled block is fine, as near the end of the file. An empty one means end or error,
    // and both stop the read.
    return state->BlockLength > 0;
}

static uLong ZipIo_BufferedRead(voidpf opaque, voidpf stream, void *buffer, uLong size) {
    (void)stream;
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    uLong done = 0;
    while (done < size) {
        // Refills only when Position lies outside the block. With a block of 300 bytes at 1000 and
        // Position 1250, a read of 100 copies 50 bytes, reaches 1300, fills a new block from there
        // and copies the other 50.
        if (state->Position < state->BlockStart ||
            state->Position >= state->BlockStart + state->BlockLength) {
            if (!ZipIo_BufferedFill(state))
                break;
        }
        const uint64_t at = state->Position - state->BlockStart;
        uint64_t n = state->BlockLength - at;
        if (n > size - done)
            n = size - done;
        memcpy((uint8_t *)buffer + done, state->Block + at, (size_t)n);
        done += (uLong)n;
        state->Position += n;
    }
    return done;
}

// Shared by the buffered, memory and split tables, which are read-only; 0 bytes written tells
// minizip that the write failed.
static uLong ZipIo_RefuseWrite(voidpf opaque, voidpf stream, const void *buffer, uLong size) {
    (void)opaque;
    (void)stream;
    (void)buffer;
    (void)size;
    return 0;
}

static ZPOS64_T ZipIo_BufferedTell(voidpf opaque, voidpf stream) {
    (void)stream;
    // The logical position, not the inner stream's, which is usually ahead by the unread rest of
    // the block.
    return ((ZipIoBuffered *)opaque)->Position;
}

static long ZipIo_BufferedSeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    (void)stream;
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            // Only Position moves; the inner stream is left alone until the next fill. Moves
            // inside the block therefore cost no I/O, and a position past the end is accepted here
            // and shows up later as a short read.
            state->Position = offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_CUR:
            // Unsigned addition wraps, so a negative move passed as a wrapped offset still lands
            // right.
            state->Position += offset;
            return 0;
        case ZLIB_FILEFUNC_SEEK_END: {
            // The size is not kept, so the inner stream has to find the end. This moves the inner
            // stream but leaves the block valid, because each fill seeks again.
            if (state->Inner.zseek64_file(state->Inner.opaque, state->InnerStream, offset,
                                          ZLIB_FILEFUNC_SEEK_END) != 0)
                return -1;
            const ZPOS64_T end = state->Inner.ztell64_file(state->Inner.opaque, state->InnerStream);
            if (end == (ZPOS64_T)-1)
                return -1;
            state->Position = end;
            return 0;
        }
        default:
            return -1;
    }
}

static int ZipIo_BufferedClose(voidpf opaque, voidpf stream) {
    (void)stream;
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    if (state->InnerStream == NULL)
        return -1;
    const int result = state->Inner.zclose_file(state->Inner.opaque, state->InnerStream);
    // Marks the state as free, which lets ZipIo_BufferedOpen accept a new file.
    state->InnerStream = NULL;
    return result;
}

static int ZipIo_BufferedError(voidpf opaque, voidpf stream) {
    (void)stream;
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    if (state->InnerStream == NULL)
        return -1;
    return state->Inner.zerror_file(state->Inner.opaque, state->InnerStream);
}

// The inner table is copied, but whatever its opaque points to must still outlive this one.
// InnerStream has to be NULL before the first open, which otherwise takes the state for busy.
void ZipIo_FillBufferedTable(zlib_filefunc64_def *table, ZipIoBuffered *state,
                             const zlib_filefunc64_def *inner) {
    state->Inner = *inner;
    state->InnerStream = NULL;
    table->zopen64_file = ZipIo_BufferedOpen;
    table->zread_file = ZipIo_BufferedRead;
    table->zwrite_file = ZipIo_RefuseWrite;
    table->ztell64_file = ZipIo_BufferedTell;
    table->zseek64_file = ZipIo_BufferedSeek;
    table->zclose_file = ZipIo_BufferedClose;
    table->zerror_file = ZipIo_BufferedError;
    table->opaque = state;
}

// Archives in memory.

static voidpf ZipIo_MemoryOpen(voidpf opaque, const void *name, int mode) {
    (void)name;
    // The name is ignored, as the bytes were already set by ZipIo_FillMemoryTable. Opening only
    // rewinds, and the state doubles as the stream.
    ZipIoMemory *state = (ZipIoMemory *)opaque;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
        return NULL;
    state->Position = 0;
    return state;
}

static uLong ZipIo_MemoryRead(voidpf opaque, voidpf stream, void *buffer, uLong size) {
    (void)stream;
    ZipIoMemory *state = (ZipIoMemory *)opaque;
    // At the end nothing is copied and 0 is returned; otherwise the count is clamped to what is
    // left, so the copy stays inside Data.
    if (state->Position >= state->Size)
        return 0;
    uint64_t n = state->Size - state->Position;
    if (n > size)
        n = size;
    memcpy(buffer, state->Data + state->Position, (size_t)n);
    state->Position += n;
    return (uLong)n;
}

static ZPOS64_T ZipIo_MemoryTell(voidpf opaque, voidpf stream) {
    (void)stream;
    return ((ZipIoMemory *)opaque)->Position;
}

static long ZipIo_MemorySeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    (void)stream;
    ZipIoMemory *state = (ZipIoMemory *)opaque;
    uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR)
        base = state->Position;
    else if (origin == ZLIB_FILEFUNC_SEEK_END)
        base = state->Size;
    else if (origin != ZLIB_FILEFUNC_SEEK_SET)
        return -1;
    // minizip passes negative moves as wrapped unsigned offsets.
    const uint64_t target = base + offset;
    // One check covers both ends. With Size 100, a move of -22 from the end wraps to 78 and
    // passes; a move of -20 from position 10 wraps to a huge value and fails. The end itself is
    // allowed and reads 0 bytes.
    if (target > state->Size)
        return -1;
    state->Position = target;
    return 0;
}

static int ZipIo_MemoryClose(voidpf opaque, voidpf stream) {
    (void)opaque;
    (void)stream;
    // Nothing is released: the bytes belong to whoever filled the table, and the same state can be
    // opened again.
    return 0;
}

static int ZipIo_MemoryError(voidpf opaque, voidpf stream) {
    (void)opaque;
    (void)stream;
    return 0;
}

void ZipIo_FillMemoryTable(zlib_filefunc64_def *table, ZipIoMemory *state, const void *data,
                           uint64_t size) {
    // Only the pointer is stored, so data must stay valid and unchanged while the table is in use.
    state->Data = (const uint8_t *)data;
    state->Size = size;
    state->Position = 0;
    table->zopen64_file = ZipIo_MemoryOpen;
    table->zread_file = ZipIo_MemoryRead;
    table->zwrite_file = ZipIo_RefuseWrite;
    table->ztell64_file = ZipIo_MemoryTell;
    table->zseek64_file = ZipIo_MemorySeek;
    table->zclose_file = ZipIo_MemoryClose;
    table->zerror_file = ZipIo_MemoryError;
    table->opaque = state;
}

// Split sets.

static uint32_t ZipIo_Get16(const uint8_t *p) {
    // Zip records are little-endian and not aligned, so values are put together byte by byte
    // instead of through a cast pointer.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}
static uint32_t ZipIo_Get32(const uint8_t *p) {
    return ZipIo_Get16(p) | (ZipIo_Get16(p + 2) << 16);
}
static uint64_t ZipIo_Get64(const uint8_t *p) {
    return (uint64_t)ZipIo_Get32(p) | ((uint64_t)ZipIo_Get32(p + 4) << 32);
}
static void ZipIo_Put16(uint8_t *p, uint32_t v) {
    // The casts keep the low 16 bits and drop the rest.
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void ZipIo_Put32(uint8_t *p, uint32_t v) {
    ZipIo_Put16(p, v & 0xffff);
    ZipIo_Put16(p + 2, v >> 16);
}
static void ZipIo_Put64(uint8_t *p, uint64_t v) {
    ZipIo_Put32(p, (uint32_t)v);
    ZipIo_Put32(p + 4, (uint32_t)(v >> 32));
}

// Record signatures as ZipIo_Get32 returns them, and below them the sizes of the fixed parts only:
// names, extra fields and comments come on top.
#define ZIPIO_EOCD 0x06054b50u
#define ZIPIO_EOCD64 0x06064b50u
#define ZIPIO_LOCATOR64 0x07064b50u
#define ZIPIO_CENTRAL 0x02014b50u
#define ZIPIO_EOCDSIZE 22
#define ZIPIO_LOCATORSIZE 20
#define ZIPIO_EOCD64SIZE 56
#define ZIPIO_CENTRALSIZE 46
#define ZIPIO_TAILMAX (64u << 20)  // a directory beyond this is not one we read

// Leaves the stream at its end, which does no harm because ZipIo_ReadAt seeks before each read.
// All ones means failure, whether the seek or the tell failed.
static uint64_t ZipIo_StreamSize(ZipIoSplit *state, voidpf stream) {
    if (state->Inner.zseek64_file(state->Inner.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_END) != 0)
        return (uint64_t)-1;
    return state->Inner.ztell64_file(state->Inner.opaque, stream);
}

static int ZipIo_ReadAt(ZipIoSplit *state, voidpf stream, uint64_t at, void *buffer, uint32_t n) {
    // A short read counts as failure, so callers either have all n bytes or must not use the
    // buffer.
    return state->Inner.zseek64_file(state->Inner.opaque, stream, at, ZLIB_FILEFUNC_SEEK_SET) ==
               0 &&
           state->Inner.zread_file(state->Inner.opaque, stream, buffer, n) == n;
}

// Reads the bytes of the set from absolute position at, across parts.
static int ZipIo_ReadParts(ZipIoSplit *state, uint64_t at, uint8_t *buffer, uint32_t n) {
    while (n > 0) {
        // Finds the part holding at; the search stops at the last part. With parts of 100 and 50
        // bytes, PartStart is 0, 100, 150: a read of 20 at 90 takes 10 bytes from part 0, then 10
        // from the start of part 1.
        int32_t part = 0;
        while (part + 1 < state->PartCount && at >= state->PartStart[part + 1]) part++;
        const uint64_t end = state->PartStart[part + 1];
        // Past the end of the set, or past the start of the copied tail once ZipIo_SplitLoad has
        // finished.
        if (at >= end)
            return 0;
        uint32_t take = end - at < n ? (uint32_t)(end - at) : n;
        if (!ZipIo_ReadAt(state, state->Parts[part], at - state->PartStart[part], buffer, take))
            return 0;
        at += take;
        buffer += take;
        n -= take;
    }
    return 1;
}

// Where the end record sits in the last part: searched backwards over the
// comment's room.
static int ZipIo_FindEnd(ZipIoSplit *state, voidpf last, uint64_t size, uint64_t *at,
                         uint8_t *record) {
    // The archive comment has a 16-bit length, so the end record starts at most this far from the
    // end of the file.
    uint8_t window[ZIPIO_EOCDSIZE + 65535];
    const uint32_t span = size < sizeof(window) ? (uint32_t)size : (uint32_t)sizeof(window);
    if (span < ZIPIO_EOCDSIZE || !ZipIo_ReadAt(state, last, size - span, window, span))
        return 0;
    // Starts at the last place where a whole record fits and goes down, so the signature nearest
    // the end of the file wins. The comment length in the record is not compared.
    for (int64_t i = (int64_t)span - ZIPIO_EOCDSIZE; i >= 0; i--)
        if (ZipIo_Get32(window + i) == ZIPIO_EOCD) {
            *at = size - span + (uint64_t)i;
            memcpy(record, window + i, ZIPIO_EOCDSIZE);
            return 1;
        }
    return 0;
}

// Absolute offset of (disk, offset), or -1 when the disk does not exist.
static uint64_t ZipIo_Absolute(const ZipIoSplit *state, uint32_t disk, uint64_t offset) {
    if ((int32_t)disk >= state->PartCount)
        return (uint64_t)-1;
    // Example: with PartStart 0, 100, 150, offset 20 on disk 1 becomes 120.
    return state->PartStart[disk] + offset;
}

// Rewrites one central header in place: disk 0, absolute local offset
// (in its zip64 field when it has one). Returns its length, 0 when broken.
static uint32_t ZipIo_RewriteCentral(const ZipIoSplit *state, uint8_t *p, uint32_t left) {
    if (left < ZIPIO_CENTRALSIZE || ZipIo_Get32(p) != ZIPIO_CENTRAL)
        return 0;
    const uint32_t nameLength = ZipIo_Get16(p + 28), extraLength = ZipIo_Get16(p + 30),
                   commentLength = ZipIo_Get16(p + 32);
    // The sum of three 16-bit lengths and 46 cannot overflow. Checking it against left before
    // going on keeps the accesses below inside the directory copy.
    const uint32_t length = ZIPIO_CENTRALSIZE + nameLength + extraLength + commentLength;
    if (length > left)
        return 0;
    uint32_t disk = ZipIo_Get16(p + 34);
    uint64_t offset = ZipIo_Get32(p + 42);
    // The zip64 field holds, in order, those of the four values that are
    // all ones in the header.
    uint8_t *field64 = NULL, *offset64 = NULL, *disk64 = NULL;
    for (uint8_t *e = p + ZIPIO_CENTRALSIZE + nameLength,
                 *end = p + ZIPIO_CENTRALSIZE + nameLength + extraLength;
         e + 4 <= end;) {
        const uint32_t id = ZipIo_Get16(e), size = ZipIo_Get16(e + 2);
        // An extra field that claims to reach past the extra area ends the walk; fields found
        // before it still count.
        if (e + 4 + size > end)
            break;
        if (id == 0x0001)
            field64 = e;
        e += 4 + size;
    }
    if (field64 != NULL) {
        uint8_t *at = field64 + 4, *end = field64 + 4 + ZipIo_Get16(field64 + 2);
        // Skips the two sizes when they are present, uncompressed first. If only the uncompressed
        // size and the offset are all ones, the offset lies 8 bytes into the field's data.
        if (ZipIo_Get32(p + 24) == 0xffffffffu)
            at += 8;
        if (ZipIo_Get32(p + 20) == 0xffffffffu)
            at += 8;
        if (ZipIo_Get32(p + 42) == 0xffffffffu && at + 8 <= end) {
            offset64 = at;
            offset = ZipIo_Get64(at);
            at += 8;
        }
        if (ZipIo_Get16(p + 34) == 0xffff && at + 4 <= end) {
            disk64 = at;
            disk = ZipIo_Get32(at);
        }
    }
    const uint64_t absolute = ZipIo_Absolute(state, disk, offset);
    if (absolute == (uint64_t)-1)
        return 0;
    // The new offset goes back to where the old one was read, so the header keeps its length and
    // the directory its size.
    if (offset64 != NULL) {
        ZipIo_Put64(offset64, absolute);
    } else {
        // Without a zip64 slot the offset must fit 32 bits, and there is no room to add one. A
        // part starting at 3 GiB with a local offset of 2 GiB gives 5 GiB and fails the set. All
        // ones is excluded too, as it would point to a zip64 field.
        if (absolute >= 0xffffffffu)
            return 0;
        ZipIo_Put32(p + 42, (uint32_t)absolute);
    }
    // With a zip64 disk number the header's 0xffff stays as the marker, and the zero goes into the
    // field it refers to.
    if (disk64 != NULL)
        ZipIo_Put32(disk64, 0);
    else
        ZipIo_Put16(p + 34, 0);
    return length;
}

// Builds the set from the last part: opens the others, reads the
// directory and end records once and rewrites them.
static int ZipIo_SplitLoad(ZipIoSplit *state, voidpf last) {
    uint64_t lastSize = ZipIo_StreamSize(state, last);
    uint64_t endAt = 0;
    uint8_t end[ZIPIO_EOCDSIZE];
    if (lastSize == (uint64_t)-1 || !ZipIo_FindEnd(state, last, lastSize, &endAt, end))
        return 0;
    uint32_t thisDisk = ZipIo_Get16(end + 4), cdDisk = ZipIo_Get16(end + 6);
    uint64_t cdSize = ZipIo_Get32(end + 12), cdOffset = ZipIo_Get32(end + 16);
    uint8_t locator[ZIPIO_LOCATORSIZE], record64[ZIPIO_EOCD64SIZE];
    int zip64 = 0;
    uint64_t record64Offset = 0;
    uint32_t record64Disk = 0;
    // The zip64 locator, when there is one, sits directly before the end record. Its count of
    // disks replaces the 16-bit disk number, which may be too small for the real one.
    if (endAt >= ZIPIO_LOCATORSIZE &&
        ZipIo_ReadAt(state, last, endAt - ZIPIO_LOCATORSIZE, locator, ZIPIO_LOCATORSIZE) &&
        ZipIo_Get32(locator) == ZIPIO_LOCATOR64) {
        zip64 = 1;
        record64Disk = ZipIo_Get32(locator + 4);
        record64Offset = ZipIo_Get64(locator + 8);
        thisDisk = ZipIo_Get32(locator + 16) - 1;
    }
    // PartCount is still 0 and Tail NULL here; ZipIo_SplitOpen reads this as a plain archive and
    // passes calls straight through.
    if (thisDisk == 0)
        return 1;  // one disk: nothing to present differently
    if (thisDisk + 1 > ZIPIO_MAXPARTS)
        return 0;
    for (uint32_t disk = 0; disk < thisDisk; disk++) {
        // The part names come from the stream last, so it must be a ZipIoStream: the split table
        // has to sit on the file table or the retry table.
        state->Parts[disk] = ZipIo_OpenDiskWithRetry(
            &state->Inner, last, disk, ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
        if (state->Parts[disk] == NULL)
            return 0;
        // Raised after each successful open, so if a later part is missing, ZipIo_SplitRelease
        // closes just those already open.
        state->PartCount = (int32_t)disk + 1;
    }
    // From here on last belongs to Parts and is closed with them; ZipIo_SplitOpen checks for this
    // to avoid closing it twice.
    state->Parts[thisDisk] = last;
    state->PartCount = (int32_t)thisDisk + 1;
    state->PartStart[0] = 0;
    // Builds running sums, with one entry more than there are parts: the extra one is the end of
    // the set.
    for (int32_t i = 0; i < state->PartCount; i++) {
        const uint64_t size =
            i == (int32_t)thisDisk ? lastSize : ZipIo_StreamSize(state, state->Parts[i]);
        if (size == (uint64_t)-1)
            return 0;
        state->PartStart[i + 1] = state->PartStart[i] + size;
    }
    // The zip64 record may lie in an earlier part or cross a boundary, so it can be read only now
    // that the parts are open and PartStart is complete. Its wider values replace those of the end
    // record.
    if (zip64) {
        const uint64_t at = ZipIo_Absolute(state, record64Disk, record64Offset);
        if (at == (uint64_t)-1 || !ZipIo_ReadParts(state, at, record64, ZIPIO_EOCD64SIZE) ||
            ZipIo_Get32(record64) != ZIPIO_EOCD64)
            return 0;
        cdDisk = ZipIo_Get32(record64 + 20);
        cdSize = ZipIo_Get64(record64 + 40);
        cdOffset = ZipIo_Get64(record64 + 48);
    }
    const uint64_t cdStart = ZipIo_Absolute(state, cdDisk, cdOffset);
    // The limit bounds the allocation below and lets cdSize be cast to 32 bits without loss.
    if (cdStart == (uint64_t)-1 || cdSize > ZIPIO_TAILMAX)
        return 0;
    const uint32_t records = zip64 ? ZIPIO_EOCD64SIZE + ZIPIO_LOCATORSIZE : 0;
    // The copy holds the directory, then the zip64 record and locator if present, then the end
    // record, in the order they have in a one-disk archive.
    state->TailLength = (uint32_t)cdSize + records + ZIPIO_EOCDSIZE;
    // The returns below do not free this; ZipIo_SplitOpen does so through ZipIo_SplitRelease when
    // loading fails.
    state->Tail = (uint8_t *)MEMORY_ALLOC(state->TailLength, MEMORY_HEAP);
    uint8_t *tail = state->Tail;
    if (!ZipIo_ReadParts(state, cdStart, tail, (uint32_t)cdSize))
        return 0;
    // The headers must fill the directory exactly. One that is broken or points to a missing disk
    // fails the whole set, not just its entry.
    for (uint32_t at = 0; at < cdSize;) {
        const uint32_t length = ZipIo_RewriteCentral(state, tail + at, (uint32_t)cdSize - at);
        if (length == 0)
            return 0;
        at += length;
    }
    uint8_t *p = tail + cdSize;
    if (zip64) {
        memcpy(p, record64, ZIPIO_EOCD64SIZE);
        // The stored size leaves out the signature and the size field itself, 12 bytes together,
        // which gives 44.
        ZipIo_Put64(p + 4, ZIPIO_EOCD64SIZE - 12);  // no extensible data kept
        ZipIo_Put32(p + 16, 0);
        ZipIo_Put32(p + 20, 0);
        ZipIo_Put64(p + 24, ZipIo_Get64(record64 + 32));  // entries on this disk: all
        ZipIo_Put64(p + 48, cdStart);
        p += ZIPIO_EOCD64SIZE;
        memcpy(p, locator, ZIPIO_LOCATORSIZE);
        ZipIo_Put32(p + 4, 0);
        // The zip64 record now follows the directory directly, wherever it was before, so the
        // locator must point there.
        ZipIo_Put64(p + 8, cdStart + cdSize);
        ZipIo_Put32(p + 16, 1);
        p += ZIPIO_LOCATORSIZE;
    }
    memcpy(p, end, ZIPIO_EOCDSIZE);
    ZipIo_Put16(p + 4, 0);
    ZipIo_Put16(p + 6, 0);
    // With a single disk, the entries on this disk are all entries, so the total is copied over.
    ZipIo_Put16(p + 8, ZipIo_Get16(end + 10));
    ZipIo_Put16(p + 20, 0);  // the comment is not kept
    // All ones is left alone, since it sends the reader to the zip64 record, which already holds
    // cdStart. Otherwise the absolute start must fit the 32-bit field.
    if (ZipIo_Get32(end + 16) != 0xffffffffu) {
        if (cdStart >= 0xffffffffu)
            return 0;
        ZipIo_Put32(p + 16, (uint32_t)cdStart);
    }
    // This has to come last: ZipIo_ReadParts takes this entry as the end of the set, and the
    // directory read above would fail with it lowered to cdStart.
    state->PartStart[state->PartCount] = cdStart;  // the copy replaces the rest
    return 1;
}

// Used both by close and after a failed load, so it copes with a half-built set. Resetting Tail
// and PartCount makes the state ready for another open.
static void ZipIo_SplitRelease(ZipIoSplit *state) {
    for (int32_t i = 0; i < state->PartCount; i++)
        if (state->Parts[i] != NULL)
            state->Inner.zclose_file(state->Inner.opaque, state->Parts[i]);
    if (state->Tail != NULL)
        MEMORY_FREE(state->Tail, state->TailLength, MEMORY_HEAP);
    state->Tail = NULL;
    state->TailLength = 0;
    state->PartCount = 0;
    memset(state->Parts, 0, sizeof(state->Parts));
}

static voidpf ZipIo_SplitOpen(voidpf opaque, const void *name, int mode) {
    ZipIoSplit *state = (ZipIoSplit *)opaque;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ ||
        state->PartCount != 0)
        return NULL;
    voidpf last = state->Inner.zopen64_file(state->Inner.opaque, name, mode);
    if (last == NULL)
        return NULL;
    state->Position = 0;
    if (!ZipIo_SplitLoad(state, last)) {
        // Decides who owns last: if loading failed before it was put into Parts, it is closed
        // here, otherwise by the release below. Testing PartCount first keeps the index from
        // becoming -1.
        if (state->PartCount == 0 || state->Parts[state->PartCount - 1] != last)
            state->Inner.zclose_file(state->Inner.opaque, last);
        ZipIo_SplitRelease(state);
        return NULL;
    }
    // A one-disk archive becomes part 0 without a Tail, and the missing Tail is what makes read,
    // tell and seek go straight to the inner stream.
    if (state->PartCount == 0) {
        state->Parts[0] = last;
        state->PartCount = 1;
    }
    return state;
}

static uLong ZipIo_SplitRead(voidpf opaque, voidpf stream, void *buffer, uLong size) {
    (void)stream;
    ZipIoSplit *state = (ZipIoSplit *)opaque;
    if (state->Tail == NULL) {
        const uLong n = state->Inner.zread_file(state->Inner.opaque, state->Parts[0], buffer, size);
        state->Position += n;
        return n;
    }
    uLong done = 0;
    // Positions below tailStart come from the part files, those from it onwards from the copy.
    // With tailStart 120, a read of 30 at 110 takes 10 bytes from the parts and 20 from Tail.
    const uint64_t tailStart = state->PartStart[state->PartCount];
    while (done < size) {
        const uint64_t at = state->Position;
        uint64_t n = size - done;
        if (at >= tailStart) {
            if (at - tailStart >= state->TailLength)
                break;
            if (n > state->TailLength - (at - tailStart))
                n = state->TailLength - (at - tailStart);
            memcpy((uint8_t *)buffer + done, state->Tail + (at - tailStart), (size_t)n);
        } else {
            if (n > tailStart - at)
                n = tailStart - at;
            // ZipIo_ReadParts counts in 32 bits, so large reads go in pieces of at most 256 MiB.
            if (n > 0x10000000u)
                n = 0x10000000u;
            if (!ZipIo_ReadParts(state, at, (uint8_t *)buffer + done, (uint32_t)n)) {
                // Bytes the failed piece already put into the buffer are not counted, and Position
                // stays at the start of that piece.
                state->LastError = 1;
                break;
            }
        }
        done += (uLong)n;
        state->Position += n;
    }
    return done;
}

static ZPOS64_T ZipIo_SplitTell(voidpf opaque, voidpf stream) {
    (void)stream;
    ZipIoSplit *state = (ZipIoSplit *)opaque;
    if (state->Tail == NULL)
        return state->Inner.ztell64_file(state->Inner.opaque, state->Parts[0]);
    return state->Position;
}

static long ZipIo_SplitSeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    (void)stream;
    ZipIoSplit *state = (ZipIoSplit *)opaque;
    if (state->Tail == NULL)
        return state->Inner.zseek64_file(state->Inner.opaque, state->Parts[0], offset, origin);
    // The end of the presented archive, not of the files: the copy may be shorter than the tail it
    // replaces, as the archive comment is dropped.
    const uint64_t size = state->PartStart[state->PartCount] + state->TailLength;
    uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR)
        base = state->Position;
    else if (origin == ZLIB_FILEFUNC_SEEK_END)
        base = size;
    else if (origin != ZLIB_FILEFUNC_SEEK_SET)
        return -1;
    // As in the memory table, a negative move arrives wrapped and the sum wraps back; a result
    // past the end, or below zero and so huge, is refused.
    if (base + offset > size)
        return -1;
    state->Position = base + offset;
    return 0;
}

static int ZipIo_SplitClose(voidpf opaque, voidpf stream) {
    (void)stream;
    ZipIoSplit *state = (ZipIoSplit *)opaque;
    if (state->PartCount == 0)
        return -1;
    ZipIo_SplitRelease(state);
    return 0;
}

static int ZipIo_SplitError(voidpf opaque, voidpf stream) {
    (void)stream;
    ZipIoSplit *state = (ZipIoSplit *)opaque;
    if (state->PartCount == 0)
        return -1;
    // A failure across the parts is reported first; only without one is the last part's stream
    // asked, so an inner error in another part shows up only through LastError.
    if (state->LastError != 0)
        return (int)state->LastError;
    return state->Inner.zerror_file(state->Inner.opaque, state->Parts[state->PartCount - 1]);
}

void ZipIo_FillSplitTable(zlib_filefunc64_def *table, ZipIoSplit *state,
                          const zlib_filefunc64_def *inner) {
    // Clearing comes before Inner is set and gives the zero PartCount that ZipIo_SplitOpen
    // requires. On a state that is still open it would lose the open parts and the Tail, so close
    // it first.
    memset(state, 0, sizeof(*state));
    state->Inner = *inner;
    table->zopen64_file = ZipIo_SplitOpen;
    table->zread_file = ZipIo_SplitRead;
    table->zwrite_file = ZipIo_RefuseWrite;
    table->ztell64_file = ZipIo_SplitTell;
    table->zseek64_file = ZipIo_SplitSeek;
    table->zclose_file = ZipIo_SplitClose;
    table->zerror_file = ZipIo_SplitError;
    table->opaque = state;
}
