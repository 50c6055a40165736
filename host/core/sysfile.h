// sysfile.h - file descriptors: the one place that turns the program's
// open flags into the system's, retries interrupted calls and writes whole
// buffers. The developer log, File, AsyncFile and the safe save stand on it.
// host/linux fills it (sysfile-linux.cpp).
//
// A handle is a descriptor number; SYSFILE_NONE is none. Failures answer 0
// with the Win32 code in *error (never 0 on failure) and as the thread's
// last error. Threads: any; a handle belongs to one owner.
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

// Opens path for FILE_READ, FILE_WRITE or both (neither: error 87), never
// inherited by children. mode: permission bits of a created file (the umask
// applies). FILE_APPEND and FILE_TRUNCATE are applied after the open.
int SysFile_Open(const char *path, uint32_t flags, uint32_t how, uint32_t mode, int32_t *handle,
                 uint32_t *error);
// Writes every byte of the parts, in order, continuing short writes. A
// write that makes no progress is a full disk (112).
int SysFile_Write(int32_t handle, const SysFileBuffer *parts, int32_t count, uint32_t *error);
int SysFile_Sync(int32_t handle, uint32_t *error);  // data and size to disk
// Closes *handle (SYSFILE_NONE: nothing to do) and sets it to SYSFILE_NONE.
int SysFile_Close(int32_t *handle);
