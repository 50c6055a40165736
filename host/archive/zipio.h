// zipio.h - the file-function tables the zip reader hands to minizip:
// archive files through File (opens retried 20 times 100 ms apart, with a
// line on standard output per failure), a 64 KiB read-ahead over any
// table, and archives in memory.
//
// Owner: the Unzipper that fills a table owns its state for as long as the
// archive is open. Threads: one at a time per state.
#pragma once

#include <stdint.h>

#include <minizip/ioapi.h>

#define ZIPIO_OPENTRIES 20
#define ZIPIO_RETRYSLEEPMS 100
#define ZIPIO_BUFFERSIZE 65536

// The table over File; its streams are {File, last error, name}.
void ZipIo_FillFileTable(zlib_filefunc64_def *table);
// Wraps inner (copied) so that opens are retried; the rest passes through.
void ZipIo_FillRetryTable(zlib_filefunc64_def *table, zlib_filefunc64_def *inner);

// The stream record the File table's open answers.
struct File;
typedef struct ZipIoStream {
    struct File *Handle;
    uint32_t LastError;
    char *Name;
    int32_t NameLength;
} ZipIoStream;

voidpf ZipIo_Open(voidpf opaque, const void *name, int mode);
// The further part of a split archive: the stream's name with everything
// from its last '.' replaced by ".z%02d" of disk + 1.
voidpf ZipIo_OpenDisk(voidpf opaque, voidpf stream, uint32_t disk, int mode);
voidpf ZipIo_OpenWithRetry(voidpf opaque, const void *name, int mode);
voidpf ZipIo_OpenDiskWithRetry(voidpf opaque, voidpf stream, uint32_t disk, int mode);
uLong ZipIo_Read(voidpf opaque, voidpf stream, void *buffer, uLong size);
uLong ZipIo_Write(voidpf opaque, voidpf stream, const void *buffer, uLong size);
ZPOS64_T ZipIo_Tell(voidpf opaque, voidpf stream);
long ZipIo_Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
int ZipIo_Close(voidpf opaque, voidpf stream);
int ZipIo_Error(voidpf opaque, voidpf stream);
// Name of part disk of a split set: 0 when the name has no '.' or the
// result does not fit.
int ZipIo_GetDiskName(const char *name, uint32_t disk, char *out, int32_t capacity);

// Read-ahead over an inner table: one ZIPIO_BUFFERSIZE block is kept, and
// seeks and reads inside it touch no file. Writes are refused.
typedef struct ZipIoBuffered {
    zlib_filefunc64_def Inner;
    voidpf InnerStream;
    uint64_t BlockStart;
    uint32_t BlockLength;
    uint64_t Position;
    uint8_t Block[ZIPIO_BUFFERSIZE];
} ZipIoBuffered;
void ZipIo_FillBufferedTable(zlib_filefunc64_def *table, ZipIoBuffered *state,
                             const zlib_filefunc64_def *inner);

// A split set ("name.z01" ... "name.zNN", then "name.zip", the one opened)
// presented as one single-disk archive: reads cross part boundaries, and
// the central directory and end records (zip64 ones too) are read once,
// rewritten with disk 0 and absolute offsets and served from that copy. An
// archive that is not split passes through. Offsets that no longer fit
// their fields fail the open. inner: a table whose streams are
// ZipIoStreams (the File table, with or without the retry wrapper).
#define ZIPIO_MAXPARTS 100
typedef struct ZipIoSplit {
    zlib_filefunc64_def Inner;
    int32_t PartCount;  // 1 when not split
    voidpf Parts[ZIPIO_MAXPARTS];
    uint64_t PartStart[ZIPIO_MAXPARTS + 1];  // PartStart[PartCount]: where the copy starts
    uint8_t *Tail;                           // the rewritten directory and end records
    uint32_t TailLength;
    uint64_t Position;
    uint32_t LastError;
} ZipIoSplit;
void ZipIo_FillSplitTable(zlib_filefunc64_def *table, ZipIoSplit *state,
                          const zlib_filefunc64_def *inner);

// An archive in memory: reads bounded by Size, writes refused.
typedef struct ZipIoMemory {
    const uint8_t *Data;
    uint64_t Size;
    uint64_t Position;
} ZipIoMemory;
void ZipIo_FillMemoryTable(zlib_filefunc64_def *table, ZipIoMemory *state, const void *data,
                           uint64_t size);
