// sysfile.h - file descriptors: the one place that turns the program's
// open flags into the system's, retries interrupted calls, reads and writes
// whole buffers and answers for an open file's size, mode and times. The
// developer log, File, AsyncFile, the safe save and the copy stand on it.
// host/linux fills it (sysfile-linux.cpp).
//
// A handle is a descriptor number; SYSFILE_NONE is none. Failures answer 0
// with the Win32 code in *error (never 0 on failure) and as the thread's
// last error; success sets *error to 0. Threads: any; a handle belongs to
// one owner (the positional calls may share it).
#pragma once

#include <stdint.h>

// Open flags, shared by File, AsyncFile and the zip reader's file layer.
#define FILE_READ 0x01
#define FILE_WRITE 0x02
#define FILE_TEXT 0x04          // no line-end translation on this system
#define FILE_TRUNCATE 0x08      // cut an existing file to 0 after opening
#define FILE_APPEND 0x10        // position at the end; with read+write the file must exist
#define FILE_SHAREREAD 0x20     // accepted; this system has no open-time share denial
#define FILE_SHAREWRITE 0x40    // accepted; likewise
#define FILE_QUIETMISSING 0x80  // do not log "not found" failures
#define FILE_NOBUFFER 0x100     // asynchronous files only; a caller error here

#define SYSFILE_NONE (-1)

// How SysFile_Open treats the file beyond the FILE_* flags.
#define SYSFILE_CREATE 0x1     // a missing file is created
#define SYSFILE_EXCLUSIVE 0x2  // with SYSFILE_CREATE: fail when it exists (error 80)
#define SYSFILE_EMPTY 0x4      // cut to 0 bytes as it opens
#define SYSFILE_APPEND 0x8     // every write lands at the end, even from other processes

typedef struct SysFileBuffer {
    const void *Data;
    int32_t Length;
} SysFileBuffer;

// A file time: seconds since 1970 (UTC) and the nanoseconds within.
typedef struct SysFileTime {
    int64_t Seconds;
    int32_t Nanoseconds;
} SysFileTime;

typedef struct SysFileInfo {
    int64_t Size;      // bytes
    uint32_t Mode;     // permission bits (07777)
    int32_t IsFolder;  // 1 for a directory
    SysFileTime Accessed;
    SysFileTime Modified;
} SysFileInfo;

// How SysFile_OpenRetrying waits for a file another program holds.
// Retrying: told after each wait, before the next try (attempt counts from
// 0). Creating: called once, before the first try creates a missing file
// (to make its folders). Both are optional.
typedef void (*SysFileRetryFunction)(void *context, const char *path, int32_t attempt,
                                     uint32_t error);
typedef void (*SysFileCreateFunction)(void *context, const char *path);
typedef struct SysFileRetry {
    int32_t Tries;     // opens of an existing file before giving up (below 1: 1)
    uint32_t DelayMs;  // wait between two tries; none after the last
    SysFileRetryFunction Retrying;
    SysFileCreateFunction Creating;
    void *Context;
} SysFileRetry;

// Opens path for FILE_READ, FILE_WRITE or both (neither: error 87), never
// inherited by children. mode: permission bits of a created file (the umask
// applies). FILE_APPEND and FILE_TRUNCATE are applied after the open.
// FILE_NOBUFFER asks for uncached, written-through I/O (requests must then
// be sector-aligned); where the file system refuses uncached I/O the file
// is only written through, and a line says so.
int SysFile_Open(const char *path, uint32_t flags, uint32_t how, uint32_t mode, int32_t *handle,
                 uint32_t *error);
// The SYSFILE_CREATE a missing file gets by the FILE_* rule: read+write
// creates unless FILE_APPEND, write alone creates, read alone never does.
uint32_t SysFile_GetCreateHow(uint32_t flags);
// The system's access and creation flags SysFile_Open asks for, as log
// lines show them (all ones with neither read nor write).
uint32_t SysFile_GetSystemFlags(uint32_t flags, uint32_t how);
// SysFile_Open (mode 0666) of a file that may be missing or held by another
// program. An existing file that will not open is tried retry->Tries times;
// a missing one is never retried: it is created when how has SYSFILE_CREATE
// and flags FILE_WRITE, else the open fails at once. *size (optional) is
// the size the file had when found, before any truncation.
int SysFile_OpenRetrying(const char *path, uint32_t flags, uint32_t how, const SysFileRetry *retry,
                         int32_t *handle, int64_t *size, uint32_t *error);

// One read at the position: *read bytes (0 at the end of the file).
int SysFile_Read(int32_t handle, void *buffer, int32_t size, int32_t *read, uint32_t *error);
// Reads at offset until size bytes came or the file ended; *read holds what
// came, also when a failure stopped it. The position is not used.
int SysFile_ReadAt(int32_t handle, void *buffer, uint32_t size, int64_t offset, uint32_t *read,
                   uint32_t *error);
// Writes every byte of the parts (at most 16), in order, continuing short
// writes. A write that makes no progress is a full disk (112).
int SysFile_Write(int32_t handle, const SysFileBuffer *parts, int32_t count, uint32_t *error);
// Writes all size bytes at offset, as SysFile_Write does; the position is
// not used.
int SysFile_WriteAt(int32_t handle, const void *data, uint32_t size, int64_t offset,
                    uint32_t *error);
// Moves the position: origin 0 from the start, 1 from the position, 2 from
// the end (others: 87). *position (optional) is where it ends up, so
// offset 0 from origin 1 tells the position.
int SysFile_Seek(int32_t handle, int64_t offset, int32_t origin, int64_t *position,
                 uint32_t *error);
int SysFile_SetSize(int32_t handle, int64_t size, uint32_t *error);  // cut or zero-extended
int SysFile_Sync(int32_t handle, uint32_t *error);                   // data and size to disk
// Flushes the entries of the folder holding path, so a create, rename or
// delete in it survives a crash.
int SysFile_SyncFolderOf(const char *path, uint32_t *error);
int SysFile_GetInfo(int32_t handle, SysFileInfo *info, uint32_t *error);
// Seconds since 1970 (UTC). Needs a file system that records the creation
// time; else 0 with error 50 (not supported).
int SysFile_GetCreationTime(int32_t handle, int64_t *time, uint32_t *error);
// Sets the modified time and, unless accessed is NULL, the access time.
int SysFile_SetTimes(int32_t handle, const SysFileTime *accessed, const SysFileTime *modified,
                     uint32_t *error);
// Closes *handle (SYSFILE_NONE: nothing to do) and sets it to SYSFILE_NONE.
// A failure is the thread's last error.
int SysFile_Close(int32_t *handle);
