// ioapi_emu.cpp - minizip's file functions over File, with retried opens,
// a read-ahead block and archives in memory.
#include "archive/ioapi_emu.h"

#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "core/system.h"
#include "core/text.h"
#include "platform/file.h"

// Gives minizip its file functions in several forms: over File, with repeated opens, through a
// read-ahead block, and over an archive held in memory. A Fill function puts one set into a
// zlib_filefunc64_def, and minizip then passes the table's opaque back with every call. The File
// functions keep their state in the stream record that open returns, while the block and memory
// forms keep it in the object behind opaque and ignore the stream. The retry and block forms wrap
// another table and call through to it.
#define ZIPIO_NAMESIZE FILE_PATHSIZE

static uint32_t ZipIo_GetFlags(int mode) {
    // The comparison needs reading alone: a mode that also asks for writing goes on to the tests
    // below.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        return FILE_READ | FILE_SHAREREAD;
    // Tested before CREATE, so a mode that has both bits keeps the existing file instead of
    // emptying it.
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
    ZipIoStream *stream = (ZipIoStream *)MEMORY_ALLOC(sizeof(ZipIoStream), MEMORY_HEAP);
    stream->Handle = file;
    stream->NameLength = (int32_t)strlen((const char *)name);
    // The record keeps its own copy of the name because ZipIo_OpenDisk later derives the names of
    // the other parts from it.
    stream->Name = (char *)MEMORY_ALLOC(stream->NameLength + 1, MEMORY_HEAP);
    memcpy(stream->Name, name, (size_t)stream->NameLength);
    return stream;
}

// Swaps the extension for the number of the part: "backup.zip" with disk 0 gives "backup.z01", and
// disk 98 gives "backup.z99", the last that two digits allow.
int ZipIo_GetDiskName(const char *name, uint32_t disk, char *out, int32_t capacity) {
    const char *dot = strrchr(name, '.');
    const char *slash = strrchr(name, '/');
    // A dot before the last slash belongs to a directory, as in "data.d/file", so such a name has
    // no extension to replace.
    if (dot == NULL || (slash != NULL && slash > dot) || disk >= 99)
        return 0;
    const int32_t stem = (int32_t)(dot - name);
    // The five are ".z", two digits and the NUL. "backup.zip" has a stem of 6 and so needs 11
    // bytes.
    if (stem + 5 > capacity)
        return 0;
    memcpy(out, name, (size_t)stem);
    snprintf(out + stem, (size_t)(capacity - stem), ".z%02u", (unsigned)(disk + 1));
    return 1;
}

voidpf ZipIo_OpenDisk(voidpf opaque, voidpf stream, uint32_t disk, int mode) {
    // The stream is an open part of the same archive and is used just for its name; it stays open
    // and its position does not move.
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

voidpf ZipIo_OpenWithRetry(voidpf opaque, const void *name, int mode) {
    // The opaque here is the inner table, as ZipIo_FillRetryTable sets it, and the inner open
    // receives that table's own opaque.
    const zlib_filefunc64_def *inner = (const zlib_filefunc64_def *)opaque;
    for (int32_t attempt = 1; attempt <= ZIPIO_OPENTRIES; attempt++) {
        voidpf stream = inner->zopen64_file(inner->opaque, name, mode);
        if (stream != NULL)
            return stream;
        ZipIo_ReportRetry(attempt);
    }
    return NULL;
}

voidpf ZipIo_OpenDiskWithRetry(voidpf opaque, voidpf stream, uint32_t disk, int mode) {
    const zlib_filefunc64_def *inner = (const zlib_filefunc64_def *)opaque;
    for (int32_t attempt = 1; attempt <= ZIPIO_OPENTRIES; attempt++) {
        // Goes to ZipIo_OpenDisk directly and not through the inner table, so the stream must be
        // one that ZipIo_Open made.
        voidpf part = ZipIo_OpenDisk(inner->opaque, stream, disk, mode);
        if (part != NULL)
            return part;
        printf("Failed to open zip retrying (%d/%d)..\n", (int)attempt, ZIPIO_OPENTRIES);
        fflush(stdout);
        Platform_Sleep(ZIPIO_RETRYSLEEPMS);
    }
    return NULL;
}

uLong ZipIo_Read(voidpf opaque, voidpf stream, void *buffer, uLong size) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    uLong done = 0;
    while (record != NULL && done < size) {
        const uLong left = size - done;
        // File_Read takes a 32-bit count while uLong can be wider, so a larger request is split
        // into pieces of at most 1 GiB.
        const int32_t want = left > 0x40000000u ? 0x40000000 : (int32_t)left;
        int32_t got = 0;
        if (!File_Read(record->Handle, (uint8_t *)buffer + done, want, &got)) {
            // The bytes read before the failure are still returned. minizip sees the short count
            // and can ask ZipIo_Error for the code.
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
    // A size beyond int32_t is refused whole and not split as in ZipIo_Read.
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
        // The largest unsigned value is the failure mark; ZipIo_BufferedSeek tests for it.
        return (ZPOS64_T)-1;
    }
    return (ZPOS64_T)position;
}

long ZipIo_Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    // The origin is handed on unchanged, so File_Seek must number start, current and end as
    // minizip does, 0 to 2.
    if (record == NULL || origin < 0 || origin > 2 || offset > (ZPOS64_T)INT64_MAX)
        return -1;
    if (!File_Seek(record->Handle, (int64_t)offset, origin)) {
        record->LastError = File_GetLastError(record->Handle);
        return -1;
    }
    return 0;
}

int ZipIo_Close(voidpf opaque, voidpf stream) {
    (void)opaque;
    ZipIoStream *record = (ZipIoStream *)stream;
    if (record == NULL || record->Handle == NULL)
        return -1;
    File_Close(record->Handle);
    File_Delete(&record->Handle);
    // The size must match the allocation in ZipIo_Open, which is why NameLength is kept. The name
    // goes before the record that points to it.
    MEMORY_FREE(record->Name, record->NameLength + 1, MEMORY_HEAP);
    MEMORY_FREE(record, sizeof(ZipIoStream), MEMORY_HEAP);
    return 0;
}

int ZipIo_Error(voidpf opaque, voidpf stream) {
    (void)opaque;
    const ZipIoStream *record = (const ZipIoStream *)stream;
    // LastError is not cleared by a later success, so this reports the latest failure, not the
    // state of the latest call.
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
    // NULL will do because none of these functions uses its opaque.
    table->opaque = NULL;
}

void ZipIo_FillRetryTable(zlib_filefunc64_def *table, zlib_filefunc64_def *inner) {
    *table = *inner;
    table->zopen64_file = ZipIo_OpenWithRetry;
    // The inner functions ignore their opaque; the open gets the inner table.
    table->opaque = inner;
}

// Read-ahead block.

static voidpf ZipIo_BufferedOpen(voidpf opaque, const void *name, int mode) {
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    // Reading only, and one stream at a time, since the state holds a single block and a single
    // position.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ ||
        state->InnerStream != NULL)
        return NULL;
    state->InnerStream = state->Inner.zopen64_file(state->Inner.opaque, name, mode);
    state->BlockStart = 0;
    state->BlockLength = 0;
    state->Position = 0;
    // The state itself serves as the stream, so minizip gets a handle that is not NULL; the
    // functions find it again through opaque.
    return state->InnerStream != NULL ? state : NULL;
}

static int ZipIo_BufferedFill(ZipIoBuffered *state) {
    // Emptied first, so that after a failed seek no old bytes pass for the ones at the new
    // position.
    state->BlockLength = 0;
    // The inner stream is placed anew for each fill, because seeks move just Position and a seek
    // to the end leaves the inner stream elsewhere.
    if (state->Inner.zseek64_file(state->Inner.opaque, state->InnerStream, state->Position,
                                  ZLIB_FILEFUNC_SEEK_SET) != 0)
        return 0;
    state->BlockStart = state->Position;
    state->BlockLength = (uint32_t)state->Inner.zread_file(state->Inner.opaque, state->InnerStream,
                                                           state->Block, ZIPIO_BUFFERSIZE);
    return state->BlockLength > 0;
}

static uLong ZipIo_BufferedRead(voidpf opaque, voidpf stream, void *buffer, uLong size) {
    (void)stream;
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    uLong done = 0;
    while (done < size) {
        // With a block of 500 bytes from 1000 and Position 1400, a read of 300 copies 100, reaches
        // 1500, fills the next block there and copies the other 200.
        if (state->Position < state->BlockStart ||
            state->Position >= state->BlockStart + state->BlockLength) {
            // An end of file or an error ends the read here, and the count so far is returned. A
            // successful fill holds at least one byte, so the loop moves on.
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

static uLong ZipIo_RefuseWrite(voidpf opaque, voidpf stream, const void *buffer, uLong size) {
    (void)opaque;
    (void)stream;
    (void)buffer;
    (void)size;
    // Zero bytes written tells minizip that the write failed. The block and memory tables share
    // this.
    return 0;
}

static ZPOS64_T ZipIo_BufferedTell(voidpf opaque, voidpf stream) {
    (void)stream;
    // The position the caller believes in; the inner stream is usually further on, past the block.
    return ((ZipIoBuffered *)opaque)->Position;
}

static long ZipIo_BufferedSeek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    (void)stream;
    ZipIoBuffered *state = (ZipIoBuffered *)opaque;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        // No file access and no check of the range: a position past the end shows itself as a
        // short read later.
        state->Position = offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
        // A move backwards comes as a wrapped unsigned offset, and the unsigned addition wraps it
        // back to the right place.
        state->Position += offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_END: {
        // The inner stream knows where the end is, so it does the move and is then asked for the
        // resulting position.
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
    // Cleared even when the inner close reports an error, so the state can be opened again and a
    // second close gives -1.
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

void ZipIo_FillBufferedTable(zlib_filefunc64_def *table, ZipIoBuffered *state,
                             const zlib_filefunc64_def *inner) {
    // The inner table is copied, so the caller's may go away, but whatever its opaque points to
    // must remain. The state must outlive the new table, which points to it.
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
    ZipIoMemory *state = (ZipIoMemory *)opaque;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
        return NULL;
    // Opening starts at the front again. All opens share this one position, so two streams over
    // the same state would disturb each other.
    state->Position = 0;
    return state;
}

static uLong ZipIo_MemoryRead(voidpf opaque, voidpf stream, void *buffer, uLong size) {
    (void)stream;
    ZipIoMemory *state = (ZipIoMemory *)opaque;
    // Tested before the subtraction, which would wrap if Position were past Size.
    if (state->Position >= state->Size)
        return 0;
    uint64_t n = state->Size - state->Position;
    // A read across the end is shortened: at position 90 of 100, a request for 20 gets 10.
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
    // With size 100 and a move of -22 from the end, the sum wraps to 78. A move to before the
    // start wraps to a huge number and is refused here as well. The end itself is allowed, and a
    // read there gives 0.
    if (target > state->Size)
        return -1;
    state->Position = target;
    return 0;
}

static int ZipIo_MemoryClose(voidpf opaque, voidpf stream) {
    (void)opaque;
    (void)stream;
    // Nothing to release: the bytes and the state belong to the caller, and the state can be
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
    // The archive is not copied, so the data must stay in place and unchanged for as long as the
    // table is used.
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
