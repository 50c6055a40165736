// file.cpp - the synchronous file on the descriptors of core/sysfile.h.
//
// "No file open" is Descriptor SYSFILE_NONE: descriptor 0 is a valid file
// when the process started with its standard input closed.
#include "platform/file.h"

#include "core/datetime.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/platform.h"

// Wraps one system descriptor in an object that reads, writes, seeks, truncates and handles file
// times, and offers the same I/O through a Stream. File_Open expands the path into Path and lets
// SysFile_OpenRetrying fill Descriptor and StatSize; the I/O methods then test Descriptor before
// they call the SysFile layer. The file position belongs to the descriptor, so direct calls,
// stream calls, File_GetSize and File_Truncate all work on the same one. System errors go through
// File_SetError. A File must be closed before it is opened again, and changes to the retry
// settings count from the next open.
struct File {
    ClassHeader Header;
    TraceContext Trace;  // "File"
    Stream *StreamFace;
    // Total tries for one open, not extra ones after the first. File_SetRetryCount keeps it at 1
    // or more.
    int32_t RetryCount;
    int32_t CreateDirectories;
    // Holds the expanded, normalised form of the path, not the caller's text. It stays after a
    // close, so later log lines can still name the file.
    char Path[FILE_PATHSIZE];
    // Kept on the object because File_ReportRetry receives only the File as its context and still
    // has to see FILE_QUIETMISSING.
    uint32_t Flags;
    int32_t Descriptor;  // SYSFILE_NONE: no file open
    uint32_t LastError;
    int64_t StatSize;  // found by the open (before any truncation)
};

#define FILE_CHECK(f) CLASS_CHECK(f, FILE_MAGIC)

int File_Print(File *file, const char *format, ...) {
    FILE_CHECK(file);
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&file->Trace, 0, format, arguments);  // whatever the verbosity
    va_end(arguments);
    return 1;
}

// Stores the error of a failed system call on the file and its stream.
static uint32_t File_SetError(File *file, uint32_t error) {
    file->LastError = error;
    // The code is also made the thread's last error, so a caller that asks the platform instead of
    // the File sees the same value.
    Platform_SetLastError(file->LastError);
    Stream_SetError(file->StreamFace, WEBGET_ERROR_OS, file->LastError);
    // Returning the code lets callers use this function as an argument of File_Print. Arguments
    // are evaluated before the call, so the error is already stored when the line is logged.
    return file->LastError;
}

// The stream callbacks only cast the context back to the File and forward to the public method.
// Stream users therefore get the same checks, log lines and error handling as direct callers.
static int File_StreamWrite(void *context, const void *data, int32_t n, int32_t *count) {
    return File_Write((File *)context, data, n, count);
}
static int File_StreamRead(void *context, void *buffer, int32_t n, int32_t *count) {
    return File_Read((File *)context, buffer, n, count);
}
static int File_StreamSeek(void *context, int64_t offset, int32_t origin) {
    return File_Seek((File *)context, offset, origin);
}
static int File_StreamFlush(void *context) {
    return File_Flush((File *)context);
}
static int File_StreamTell(void *context, int64_t *position) {
    return File_Tell((File *)context, position);
}
static int File_StreamSize(void *context, int64_t *size) {
    return File_GetSize((File *)context, size);
}
static int File_StreamIsOpen(void *context) {
    return File_IsOpen((File *)context);
}
static int File_StreamClose(void *context) {
    return File_Close((File *)context);
}

static int File_Destroy(File **handle, uint32_t memoryFlags);

int File_Create(File **out) {
    CLASS_CHECK_POINTER(out);
    *out = NULL;
    File *file = (File *)MEMORY_ALLOC(sizeof(File), MEMORY_HEAP);
    // Registers File_Destroy as the class delete function, which is why it is declared ahead of
    // its definition.
    Class_Begin(file, FILE_MAGIC, (ClassDeleteFunctionEx)File_Destroy);
    file->RetryCount = FILE_DEFAULTRETRIES;
    file->CreateDirectories = 1;
    // Must be set explicitly: 0 is a valid descriptor, so a zeroed field would look like an open
    // file.
    file->Descriptor = SYSFILE_NONE;
    Trace_SetDefaults(&file->Trace, "File", file);
    Stream_Create(&file->StreamFace);
    // Each callback is registered with the File itself as context, so the stream is of use only
    // while this File exists.
    Stream_SetWriteFunction(file->StreamFace, file, File_StreamWrite);
    Stream_SetReadFunction(file->StreamFace, file, File_StreamRead);
    Stream_SetSeekFunction(file->StreamFace, file, File_StreamSeek);
    Stream_SetFlushFunction(file->StreamFace, file, File_StreamFlush);
    Stream_SetTellFunction(file->StreamFace, file, File_StreamTell);
    Stream_SetSizeFunction(file->StreamFace, file, File_StreamSize);
    Stream_SetIsOpenFunction(file->StreamFace, file, File_StreamIsOpen);
    Stream_SetCloseFunction(file->StreamFace, file, File_StreamClose);
    *out = file;
    return 1;
}

static int File_Destroy(File **handle, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(handle);
    File *file = *handle;
    FILE_CHECK(file);
    if (file->Descriptor != SYSFILE_NONE) {
        File_Print(file, "File not properly closed on delete [%s]\n", file->Path);
        // Closing comes before Stream_Delete because a failed close goes through File_SetError,
        // which writes to StreamFace.
        File_Close(file);
    }
    Stream_Delete(&file->StreamFace);
    return Class_End(handle, sizeof(File), memoryFlags, __FILE__, __LINE__);
}

int File_Delete(File **handle) {
    return File_Destroy(handle, MEMORY_HEAP);
}

void File_CreateFoldersOf(void *context, const char *path) {
    (void)context;
    uint32_t ignored = 0;  // the open that follows reports what matters
    // The argument 1 is the one File_TransferTo uses too: path names a file, and only the folders
    // above it are wanted.
    File_CreateDirectory(path, 1, &ignored);
}

static void File_ReportRetry(void *context, const char *path, int32_t attempt, uint32_t error) {
    File *file = (File *)context;
    // Quiet only when both hold: the caller passed FILE_QUIETMISSING and the error means missing.
    // Other errors are still reported under that flag.
    if (!((file->Flags & FILE_QUIETMISSING) && Platform_IsErrorMissing(error)))
        File_Print(file, "Retrying open file (%s) (%d) [Err: %d]", path, (int)attempt, (int)error);
}

int File_Open(File *file, const char *path, uint32_t flags) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(path);
    CORE_CHECK(!(flags & FILE_NOBUFFER),
               "Assertion failed (ThisIsNot(Flags, FILE_NOBUFFER))\nUnbuffered I/O not "
               "supported in synchronous files");
    file->LastError = 0;
    // Opening over a live descriptor would overwrite its number and leave nothing to close it
    // with.
    CORE_CHECK(file->Descriptor == SYSFILE_NONE,
               "Assertion failed (File->AccessPtr == 0)\nPrevious file [%s] must be "
               "closed before opening [%s]\n",
               file->Path, path);
    CORE_CHECK((flags & (FILE_READ | FILE_WRITE)) != 0, "Unknown mode [%d]\n", (int)flags);
    uint32_t how = SysFile_GetCreateHow(flags);
    uint32_t mode = SysFile_GetSystemFlags(flags, how);  // for the log line
    file->Flags = flags;
    // Cleared first so that an open that fails on its path does not leave the size of the previous
    // file behind.
    file->StatSize = 0;
    if (!Path_Expand(path, file->Path, FILE_PATHSIZE) ||
        !Path_Normalize(file->Path, FILE_PATHSIZE, 0, '/')) {
        // A path that does not fit would name another file.
        File_Print(file, "Unable to open (%s) [Mode: %.8X Err: %d]", path, (unsigned)mode,
                   (int)File_SetError(file, PLATFORM_ERROR_FILENAME_EXCED_RANGE));
        return 0;
    }
    // The initialiser is positional: tries, milliseconds between tries, the report callback, the
    // folder callback and the context both callbacks receive. A NULL folder callback turns folder
    // creation off.
    SysFileRetry retry = {file->RetryCount, FILE_RETRYSLEEPMS, File_ReportRetry,
                          file->CreateDirectories ? File_CreateFoldersOf : NULL, file};
    uint32_t error = 0;
    if (SysFile_OpenRetrying(file->Path, flags, how, &retry, &file->Descriptor, &file->StatSize,
                             &error))
        return 1;
    File_SetError(file, error);
    // Only the log line is suppressed for a quiet missing file; the error has been stored and the
    // call still returns 0.
    if (!((flags & FILE_QUIETMISSING) && Platform_IsErrorMissing(error)))
        File_Print(file, "Unable to open (%s) [Mode: %.8X Err: %d]", file->Path, (unsigned)mode,
                   (int)error);
    return 0;
}

int File_Close(File *file) {
    FILE_CHECK(file);
    if (file->Descriptor == SYSFILE_NONE)
        return 1;
    file->LastError = 0;
    if (!SysFile_Close(&file->Descriptor)) {  // gone whatever close says
        // Platform_GetLastError is read while the arguments are built, before File_Print runs and
        // could disturb it.
        File_Print(file, "Unable to close [%s] [Err: %d]", file->Path,
                   (int)File_SetError(file, Platform_GetLastError()));
        return 0;
    }
    return 1;
}

int File_Read(File *file, void *buffer, int32_t size, int32_t *read) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(read);
    *read = 0;
    if (file->Descriptor == SYSFILE_NONE) {
        File_Print(file, "No file handle is open - cannot read [%s] (%d)", file->Path, size);
        return 0;
    }
    // Cleared so a caller can tell two results of 0 apart: after end of file File_GetLastError
    // gives 0, after a failed read it gives the system error.
    file->LastError = 0;
    if (size <= 0)
        return 0;
    CLASS_CHECK_POINTER(buffer);
    uint32_t error = 0;
    if (!SysFile_Read(file->Descriptor, buffer, size, read, &error)) {
        File_Print(file, "Failed to read [%s] %d [Err: %d]", file->Path, size,
                   (int)File_SetError(file, error));
        return 0;
    }
    // A short read is a success. Asking for 4096 bytes with 100 left gives 1 and a count of 100;
    // the next call gives 0 and a count of 0.
    return *read > 0;
}

int File_Write(File *file, const void *buffer, int32_t size, int32_t *written) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(written);
    *written = 0;
    if (file->Descriptor == SYSFILE_NONE) {
        File_Print(file, "No file handle is open - cannot write [%s] (%d)\n", file->Path, size);
        return 0;
    }
    file->LastError = 0;
    // Writing zero bytes succeeds without touching the file, and the buffer may then be NULL. A
    // negative size returns 0. File_Read differs here: it returns 0 for a size of zero.
    if (size <= 0)
        return size == 0;
    CLASS_CHECK_POINTER(buffer);
    SysFileBuffer part = {buffer, size};
    uint32_t error = 0;
    // Passes the data as a list of one buffer. On failure the count stays 0, which does not prove
    // that no byte reached the file.
    if (!SysFile_Write(file->Descriptor, &part, 1, &error)) {
        File_Print(file, "Failed to write [%s] %d (%d)\n", file->Path, size,
                   (int)File_SetError(file, error));
        return 0;
    }
    *written = size;
    return 1;
}

int File_Seek(File *file, int64_t offset, int32_t origin) {
    FILE_CHECK(file);
    if (file->Descriptor == SYSFILE_NONE) {
        File_Print(file, "No file handle is open - cannot seek");
        return 0;
    }
    file->LastError = 0;
    uint32_t error = 0;
    if (!SysFile_Seek(file->Descriptor, offset, origin, NULL, &error)) {
        File_Print(file, "Failed to seek [%s] (%d:%lld) [Err: %d]", file->Path, origin,
                   (long long)offset, (int)File_SetError(file, error));
        return 0;
    }
    return 1;
}

int File_Tell(File *file, int64_t *position) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(position);
    *position = 0;
    if (file->Descriptor == SYSFILE_NONE) {
        File_Print(file, "No file handle is open - cannot tell");
        return 0;
    }
    file->LastError = 0;
    uint32_t error = 0;
    // A seek by 0 from origin 1, the current position, moves nothing and yields the position.
    if (!SysFile_Seek(file->Descriptor, 0, 1, position, &error)) {
        File_SetError(file, error);
        return 0;
    }
    return 1;
}

int File_GetSize(File *file, int64_t *size) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(size);
    *size = 0;
    int64_t position = 0;
    if (!File_Tell(file, &position))
        return 0;
    // The size is measured by moving to the end and asking for the position. With the position at
    // 100 in a file of 5000 bytes, this seeks to 5000, tells 5000 and seeks back to 100.
    if (!File_Seek(file, 0, 2))
        return 0;
    int ok = File_Tell(file, size);
    // The seek back stands first in the expression so it runs even when the tell failed. If it
    // fails the result is 0, since the position is no longer the caller's.
    return File_Seek(file, position, 0) && ok;
}

int File_GetStatSize(File *file, int64_t *size) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(size);
    *size = file->StatSize;
    return 1;
}

int File_Truncate(File *file) {
    FILE_CHECK(file);
    int64_t position = 0;
    // The cut is made at the current position, so callers seek first: after a seek to 100 the file
    // ends at 100 bytes.
    if (!File_Tell(file, &position))
        return 0;
    uint32_t error = 0;
    if (!SysFile_SetSize(file->Descriptor, position, &error)) {
        File_Print(file, "Unable to truncate file [%s] [%lld] [LE: %d]", file->Path,
                   (long long)position, (int)File_SetError(file, error));
        return 0;
    }
    return 1;
}

int File_Flush(File *file) {
    FILE_CHECK(file);
    if (file->Descriptor == SYSFILE_NONE) {
        File_Print(file, "No file handle is open - cannot flush");
        return 0;
    }
    file->LastError = 0;
    uint32_t error = 0;
    if (!SysFile_Sync(file->Descriptor, &error)) {
        File_Print(file, "Failed to flush [%s] [Err: %d]", file->Path,
                   (int)File_SetError(file, error));
        return 0;
    }
    return 1;
}

int File_IsOpen(File *file) {
    FILE_CHECK(file);
    return file->Descriptor != SYSFILE_NONE;
}

int File_TimeFromSeconds(int64_t seconds, double *time, uint32_t *error) {
    CLASS_CHECK_POINTER(time);
    CLASS_CHECK_POINTER(error);
    *time = 0;
    *error = 0;
    struct tm when;
    // The round trip through struct tm is the range check: a value that either conversion refuses
    // is reported as invalid data.
    if (!Time_ConvertToTm(&when, (double)seconds) || !Time_ConvertFromTm(&when, time)) {
        *time = 0;
        *error = PLATFORM_ERROR_INVALID_DATA;
        Platform_SetLastError(*error);
        return 0;
    }
    return 1;
}

int File_TimeToSeconds(double time, int64_t *seconds, uint32_t *error) {
    CLASS_CHECK_POINTER(seconds);
    CLASS_CHECK_POINTER(error);
    *seconds = 0;
    *error = 0;
    struct tm when;
    double whole = 0;
    // The calendar form has no field for fractions, so whole is a full second and the later cast
    // to an integer loses nothing.
    if (!Time_ConvertToTm(&when, time) || !Time_ConvertFromTm(&when, &whole)) {
        *error = PLATFORM_ERROR_INVALID_DATA;
        Platform_SetLastError(*error);
        return 0;
    }
    *seconds = (int64_t)whole;
    return 1;
}

// The creation (1) or modified time of the open file as a time value.
static int File_GetHandleTime(File *file, int creation, double *time) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(time);
    *time = 0;
    if (file->Descriptor == SYSFILE_NONE)
        return 0;
    file->LastError = 0;
    int64_t seconds = 0;
    SysFileInfo info;
    uint32_t error = 0;
    if (creation) {
        // The return value serves only to choose the extra log line. Success or failure of either
        // branch is read from error below, so error has to start at 0.
        if (!SysFile_GetCreationTime(file->Descriptor, &seconds, &error) &&
            error == PLATFORM_ERROR_NOT_SUPPORTED)
            File_Print(file, "Creation time not recorded by this file system [%s]", file->Path);
    } else if (SysFile_GetInfo(file->Descriptor, &info, &error)) {
        seconds = info.Modified.Seconds;
    }
    // The time is converted only when the query left error at 0. File_TimeFromSeconds resets error
    // itself, and would otherwise wipe out the query's code.
    if (error != 0 || !File_TimeFromSeconds(seconds, time, &error)) {
        File_SetError(file, error);
        return 0;
    }
    return 1;
}

int File_GetHandleCreationTime(File *file, double *time) {
    return File_GetHandleTime(file, 1, time);
}

int File_GetHandleModifiedTime(File *file, double *time) {
    return File_GetHandleTime(file, 0, time);
}

int File_SetHandleModifiedTime(File *file, double time) {
    FILE_CHECK(file);
    if (file->Descriptor == SYSFILE_NONE)
        return 0;
    file->LastError = 0;
    SysFileTime modified = {0, 0};
    uint32_t error = 0;
    // The conversion runs first, and its failure skips SysFile_SetTimes, so a time outside the
    // calendar leaves the file's times alone.
    if (!File_TimeToSeconds(time, &modified.Seconds, &error) ||
        !SysFile_SetTimes(file->Descriptor, NULL, &modified, &error)) {
        File_SetError(file, error);
        return 0;
    }
    return 1;
}

int File_Reset(File *file) {
    FILE_CHECK(file);
    // Needed although File_Close clears the error too: with no file open, File_Close returns
    // before it gets that far.
    file->LastError = 0;
    return File_Close(file);
}

uint32_t File_GetLastError(File *file) {
    FILE_CHECK(file);
    return file->LastError;
}

int File_GetStream(File *file, Stream **stream) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(stream);
    *stream = file->StreamFace;
    return file->StreamFace != NULL;
}

int File_GetPath(File *file, char *out, int32_t capacity) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(out);
    if (capacity < 1)
        return 0;
    String_Copy(out, file->Path, capacity);
    return 1;
}

int File_SetNoRetry(File *file) {
    FILE_CHECK(file);
    file->RetryCount = 1;
    return 1;
}

int File_SetRetryCount(File *file, int32_t count) {
    FILE_CHECK(file);
    // Counts of 0 or less become 1, so an open is tried at least once.
    file->RetryCount = count < 1 ? 1 : count;
    return 1;
}

int File_SetCreateDirectories(File *file) {
    FILE_CHECK(file);
    file->CreateDirectories = 1;
    return 1;
}
