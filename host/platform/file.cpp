// file.cpp - the synchronous file on descriptor I/O (open, read, write,
// lseek, ftruncate, fsync).
//
// "No file open" is Descriptor -1: descriptor 0 is a valid file when the
// process started with its standard input closed.
#include "platform/file.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "core/text.h"
#include "core/stream-private.h"
#include "linux/platform-linux.h"
#include "core/errors.h"
#include "platform/platform.h"
#include "platform/path.h"

struct File {
    ClassHeader Header;
    TraceContext Trace;  // "File"
    Stream *StreamFace;
    int32_t RetryCount;
    int32_t CreateDirectories;
    char Path[FILE_PATHSIZE];
    uint32_t Flags;
    int32_t Descriptor;  // -1: no file open
    uint32_t LastError;
    PlatformFileStat Stat;  // taken by the open (before any truncation)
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
static uint32_t File_SetError(File *file, int error) {
    file->LastError = PlatformLinux_ErrorFromErrno(error, 0);
    Platform_SetLastError(file->LastError);
    Stream_SetError(file->StreamFace, WEBGET_ERROR_OS, file->LastError);
    return file->LastError;
}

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
    File *file = (File *)MEMORY_ALLOC_HEAP(sizeof(File));
    Class_Begin(file, FILE_MAGIC, (ClassDeleteFunctionEx)File_Destroy);
    file->RetryCount = FILE_DEFAULTRETRIES;
    file->CreateDirectories = 1;
    file->Descriptor = -1;
    Trace_SetDefaults(&file->Trace, "File", file);
    Stream_Create(&file->StreamFace);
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
    if (file->Descriptor != -1) {
        File_Print(file, "File not properly closed on delete [%s]\n", file->Path);
        File_Close(file);
    }
    Stream_Delete(&file->StreamFace);
    return Class_End(handle, sizeof(File), memoryFlags, __FILE__, __LINE__);
}

int File_Delete(File **handle) {
    return File_Destroy(handle, MEMORY_HEAP);
}

// The open(2) flags for our flags; 0 with neither read nor write.
static int File_OpenMode(uint32_t flags, int *mode) {
    int readWrite = FILE_READ | FILE_WRITE;
    if ((flags & readWrite) == (uint32_t)readWrite)
        *mode = O_RDWR | ((flags & FILE_APPEND) ? 0 : O_CREAT);
    else if (flags & FILE_READ)
        *mode = O_RDONLY;
    else if (flags & FILE_WRITE)
        *mode = O_WRONLY | O_CREAT;
    else
        return 0;
    *mode |= O_CLOEXEC;
    return 1;
}

static int File_OpenDescriptor(File *file, int mode, int *error) {
    int fd;
    do {
        fd = open(file->Path, mode, 0666);
    } while (fd < 0 && errno == EINTR);
    *error = fd < 0 ? errno : 0;
    return fd;
}

int File_Open(File *file, const char *path, uint32_t flags) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(path);
    STREAM_ASSERT(!(flags & FILE_NOBUFFER),
                  "Assertion failed (ThisIsNot(Flags, FILE_NOBUFFER))\nUnbuffered I/O not "
                  "supported in synchronous files");
    file->LastError = 0;
    STREAM_ASSERT(file->Descriptor == -1,
                  "Assertion failed (File->AccessPtr == 0)\nPrevious file [%s] must be "
                  "closed before opening [%s]\n",
                  file->Path, path);
    int mode = 0;
    STREAM_ASSERT(File_OpenMode(flags, &mode), "Unknown mode [%d]\n", (int)flags);
    file->Flags = flags;
    if (!Path_Expand(path, file->Path, FILE_PATHSIZE) ||
        !Path_Normalize(file->Path, FILE_PATHSIZE, 0, '/')) {
        // A path that does not fit would name another file.
        file->Descriptor = -1;
        File_Print(file, "Unable to open (%s) [Mode: %.8X Err: %d]", path, (unsigned)mode,
                   (int)File_SetError(file, ENAMETOOLONG));
        return 0;
    }

    int error = ENOENT;
    for (int32_t attempt = 0; attempt < file->RetryCount; attempt++) {
        PlatformFileStat st;
        errno = 0;
        if (File_Stat(file->Path, &st)) {
            int fd = File_OpenDescriptor(file, mode & ~O_CREAT, &error);
            if (fd >= 0) {
                file->Descriptor = fd;
                file->Stat = st;  // before any truncation
                if ((flags & FILE_APPEND) && lseek(fd, 0, SEEK_END) < 0)
                    error = errno;
                if ((flags & FILE_TRUNCATE) &&
                    (lseek(fd, 0, SEEK_SET) < 0 || ftruncate(fd, 0) != 0))
                    error = errno;
                else
                    error = 0;
                if (error == 0)
                    return 1;
                close(fd);
                file->Descriptor = -1;
                break;
            }
            if (attempt + 1 < file->RetryCount) {
                Platform_Sleep(1000);
                uint32_t code = PlatformLinux_ErrorFromErrno(error, 0);
                if (!((flags & FILE_QUIETMISSING) && Platform_IsErrorMissing(code)))
                    File_Print(file, "Retrying open file (%s) (%d) [Err: %d]", file->Path,
                               (int)attempt, (int)code);
            }
            continue;
        }
        error = errno != 0 ? errno : ENOENT;  // left by the stat above
        if (!(flags & FILE_WRITE))
            break;
        if (attempt == 0 && file->CreateDirectories) {
            uint32_t ignored = 0;  // the open below reports what matters
            File_CreateDirectory(file->Path, 1, &ignored);
        }
        int fd = File_OpenDescriptor(file, mode, &error);
        if (fd >= 0) {
            file->Descriptor = fd;
            Platform_GetFileStat(file->Path, &file->Stat);
            return 1;
        }
        break;
    }
    uint32_t code = File_SetError(file, error);
    file->Descriptor = -1;
    if (!((flags & FILE_QUIETMISSING) && Platform_IsErrorMissing(code)))
        File_Print(file, "Unable to open (%s) [Mode: %.8X Err: %d]", file->Path, (unsigned)mode,
                   (int)code);
    return 0;
}

int File_Close(File *file) {
    FILE_CHECK(file);
    if (file->Descriptor == -1)
        return 1;
    file->LastError = 0;
    int fd = file->Descriptor;
    file->Descriptor = -1;  // the descriptor is gone whatever close says
    if (close(fd) != 0 && errno != EINTR) {
        File_Print(file, "Unable to close [%s] [Err: %d]", file->Path,
                   (int)File_SetError(file, errno));
        return 0;
    }
    return 1;
}

int File_Read(File *file, void *buffer, int32_t size, int32_t *read) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(read);
    *read = 0;
    if (file->Descriptor == -1) {
        File_Print(file, "No file handle is open - cannot read [%s] (%d)", file->Path, size);
        return 0;
    }
    file->LastError = 0;
    if (size <= 0)
        return 0;
    CLASS_CHECK_POINTER(buffer);
    ssize_t n;
    do {
        n = ::read(file->Descriptor, buffer, (size_t)size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        File_Print(file, "Failed to read [%s] %d [Err: %d]", file->Path, size,
                   (int)File_SetError(file, errno));
        return 0;
    }
    *read = (int32_t)n;
    return n > 0;
}

int File_Write(File *file, const void *buffer, int32_t size, int32_t *written) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(written);
    *written = 0;
    if (file->Descriptor == -1) {
        File_Print(file, "No file handle is open - cannot write [%s] (%d)\n", file->Path, size);
        return 0;
    }
    file->LastError = 0;
    if (size <= 0)
        return size == 0;
    CLASS_CHECK_POINTER(buffer);
    const uint8_t *data = (const uint8_t *)buffer;
    int32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(file->Descriptor, data + done, (size_t)(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            File_Print(file, "Failed to write [%s] %d (%d)\n", file->Path, size,
                       (int)File_SetError(file, errno));
            return 0;
        }
        if (n == 0)
            return 0;  // a short write: no error to report
        done += (int32_t)n;
    }
    *written = done;
    return 1;
}

int File_Seek(File *file, int64_t offset, int32_t origin) {
    FILE_CHECK(file);
    if (file->Descriptor == -1) {
        File_Print(file, "No file handle is open - cannot seek");
        return 0;
    }
    file->LastError = 0;
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0 || lseek(file->Descriptor, (off_t)offset, whence) < 0) {
        File_Print(file, "Failed to seek [%s] (%d:%lld) [Err: %d]", file->Path, origin,
                   (long long)offset, (int)File_SetError(file, whence < 0 ? EINVAL : errno));
        return 0;
    }
    return 1;
}

int File_Tell(File *file, int64_t *position) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(position);
    *position = 0;
    if (file->Descriptor == -1) {
        File_Print(file, "No file handle is open - cannot tell");
        return 0;
    }
    file->LastError = 0;
    off_t at = lseek(file->Descriptor, 0, SEEK_CUR);
    if (at < 0) {
        File_SetError(file, errno);
        return 0;
    }
    *position = (int64_t)at;
    return 1;
}

int File_GetSize(File *file, int64_t *size) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(size);
    *size = 0;
    int64_t position = 0;
    if (!File_Tell(file, &position))
        return 0;
    if (!File_Seek(file, 0, 2))
        return 0;
    int ok = File_Tell(file, size);
    return File_Seek(file, position, 0) && ok;
}

int File_GetStatSize(File *file, int64_t *size) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(size);
    *size = file->Stat.Size;
    return 1;
}

int File_Truncate(File *file) {
    FILE_CHECK(file);
    int64_t position = 0;
    if (!File_Tell(file, &position))
        return 0;
    if (ftruncate(file->Descriptor, (off_t)position) != 0) {
        File_Print(file, "Unable to truncate file [%s] [%lld] [LE: %d]", file->Path,
                   (long long)position, (int)File_SetError(file, errno));
        return 0;
    }
    return 1;
}

int File_Flush(File *file) {
    FILE_CHECK(file);
    if (file->Descriptor == -1) {
        File_Print(file, "No file handle is open - cannot flush");
        return 0;
    }
    file->LastError = 0;
    if (fsync(file->Descriptor) != 0) {
        File_Print(file, "Failed to flush [%s] [Err: %d]", file->Path,
                   (int)File_SetError(file, errno));
        return 0;
    }
    return 1;
}

int File_IsOpen(File *file) {
    FILE_CHECK(file);
    return file->Descriptor != -1;
}

int File_GetHandleCreationTime(File *file, int64_t *time) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(time);
    *time = 0;
    if (file->Descriptor == -1)
        return 0;
    file->LastError = 0;
    struct statx sx;
    if (statx(file->Descriptor, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0) {
        File_SetError(file, errno);
        return 0;
    }
    if (!(sx.stx_mask & STATX_BTIME)) {
        // The file system keeps no birth time: say so rather than guess.
        File_Print(file, "Creation time not recorded by this file system [%s]", file->Path);
        File_SetError(file, ENOTSUP);
        return 0;
    }
    *time = (int64_t)sx.stx_btime.tv_sec;
    return 1;
}

int File_GetHandleModifiedTime(File *file, int64_t *time) {
    FILE_CHECK(file);
    CLASS_CHECK_POINTER(time);
    *time = 0;
    if (file->Descriptor == -1)
        return 0;
    file->LastError = 0;
    struct stat st;
    if (fstat(file->Descriptor, &st) != 0) {
        File_SetError(file, errno);
        return 0;
    }
    *time = (int64_t)st.st_mtime;
    return 1;
}

int File_SetHandleModifiedTime(File *file, int64_t time) {
    FILE_CHECK(file);
    if (file->Descriptor == -1)
        return 0;
    file->LastError = 0;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // access time stays
    times[1].tv_sec = (time_t)time;
    times[1].tv_nsec = 0;
    if (futimens(file->Descriptor, times) != 0) {
        File_SetError(file, errno);
        return 0;
    }
    return 1;
}

int File_Reset(File *file) {
    FILE_CHECK(file);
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
    file->RetryCount = count < 1 ? 1 : count;
    return 1;
}

int File_SetCreateDirectories(File *file) {
    FILE_CHECK(file);
    file->CreateDirectories = 1;
    return 1;
}
