// file.h - the synchronous file: opens one path at a time, retries opens of
// locked existing files, creates missing parent directories for writing,
// and presents itself as a Stream.
//
// Owner: its creator (reference counted; the last release closes a file
// still open). Threads: one thread at a time; different File objects are
// independent.
// Failures store the system error (a Win32 code) in LastError, set the
// stream error to 964 ("OS") with that code as the detail, log one line and
// return 0. End of file on read and "no file open" leave LastError alone.
#pragma once

#include <stdint.h>

#include "core/stream.h"
#include "core/sysfile.h"  // the FILE_* open flags

#define FILE_MAGIC 0xD2D88D63u
#define FILE_PATHSIZE 320
#define FILE_DEFAULTRETRIES 20
#define FILE_RETRYSLEEPMS 1000

typedef struct File File;

int File_Create(File **out);
int File_Delete(File **file);  // closes a file still open (and logs it)
// Fatal: FILE_NOBUFFER, a file already open, flags with neither read nor
// write. An existing file that cannot be opened is tried RetryCount times,
// one second apart; a missing one is never retried (a link to a missing
// file counts as missing).
int File_Open(File *file, const char *path, uint32_t flags);
int File_Close(File *file);  // not open: success
// 1 only when at least one byte was read; end of file: 0, count 0, no log.
int File_Read(File *file, void *buffer, int32_t size, int32_t *read);
// 1 only when all size bytes were written (partial writes are continued).
int File_Write(File *file, const void *buffer, int32_t size, int32_t *written);
int File_Seek(File *file, int64_t offset, int32_t origin);  // origin 0, 1, 2
int File_Tell(File *file, int64_t *position);               // 0 on failure
int File_GetSize(File *file, int64_t *size);                // position unchanged
int File_GetStatSize(File *file, int64_t *size);            // as recorded by the open
int File_Truncate(File *file);                              // end of file at the position
int File_Flush(File *file);                                 // data to disk (fsync)
int File_IsOpen(File *file);
// Times as time values (seconds since 1970, UTC, whole seconds: they pass
// through the calendar form). A time the calendar cannot hold (before 1970,
// after 9999, not a number) fails with error 13 (invalid data). Creation
// time needs a file system that records it; else 0 with error 50 (not
// supported).
int File_GetHandleCreationTime(File *file, double *time);
int File_GetHandleModifiedTime(File *file, double *time);
int File_SetHandleModifiedTime(File *file, double time);
int File_Reset(File *file);  // clears LastError and closes
uint32_t File_GetLastError(File *file);
int File_GetStream(File *file, Stream **stream);
int File_GetPath(File *file, char *out, int32_t capacity);
int File_SetNoRetry(File *file);  // RetryCount = 1
int File_SetRetryCount(File *file, int32_t count);
int File_SetCreateDirectories(File *file);  // CreateDirectories = 1
// One line on the file's trace channel, whatever the verbosity.
int File_Print(File *file, const char *format, ...);

// A file's seconds as a time value and back, through the calendar form;
// 0 with *error 13 (invalid data, also the thread's last error) when the
// calendar cannot hold it. Shared by File and AsyncFile.
int File_TimeFromSeconds(int64_t seconds, double *time, uint32_t *error);
int File_TimeToSeconds(double time, int64_t *seconds, uint32_t *error);

// The Creating step of File's and AsyncFile's retrying opens: makes the
// missing folders of path; a failure is left for the open to report.
void File_CreateFoldersOf(void *context, const char *path);
