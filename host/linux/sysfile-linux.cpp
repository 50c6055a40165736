// sysfile-linux.cpp - core/sysfile.h on descriptors: open(2) with
// O_CLOEXEC, writev(2) until every byte is out, fsync(2), close(2).
#include "core/sysfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "linux/system-linux.h"

static int SysFile_Fail(int error, int exclusiveCreate, uint32_t *out) {
    uint32_t code = PlatformLinux_ErrorFromErrno(error, exclusiveCreate);
    if (code == 0)
        code = PLATFORM_ERROR_GEN_FAILURE;  // a failure never reads as "no error"
    Platform_SetLastError(code);
    if (out != NULL)
        *out = code;
    return 0;
}

int SysFile_Open(const char *path, uint32_t flags, uint32_t how, uint32_t mode, int32_t *handle,
                 uint32_t *error) {
    if (handle != NULL)
        *handle = SYSFILE_NONE;
    if (error != NULL)
        *error = 0;
    if (path == NULL || handle == NULL)
        return SysFile_Fail(EINVAL, 0, error);
    int access;
    if ((flags & FILE_READ) && (flags & FILE_WRITE))
        access = O_RDWR;
    else if (flags & FILE_READ)
        access = O_RDONLY;
    else if (flags & FILE_WRITE)
        access = O_WRONLY;
    else
        return SysFile_Fail(EINVAL, 0, error);
    int open = access | O_CLOEXEC;
    if (how & SYSFILE_CREATE)
        open |= O_CREAT;
    if ((how & SYSFILE_CREATE) && (how & SYSFILE_EXCLUSIVE))
        open |= O_EXCL;
    if (how & SYSFILE_EMPTY)
        open |= O_TRUNC;
    if (how & SYSFILE_APPEND)
        open |= O_APPEND;
    int fd;
    do {
        fd = ::open(path, open, (mode_t)mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return SysFile_Fail(errno, (open & O_EXCL) != 0, error);
    int failed = 0;
    if ((flags & FILE_APPEND) && lseek(fd, 0, SEEK_END) < 0)
        failed = errno;
    if (!failed && (flags & FILE_TRUNCATE) && (lseek(fd, 0, SEEK_SET) < 0 || ftruncate(fd, 0) != 0))
        failed = errno;
    if (failed) {
        close(fd);
        return SysFile_Fail(failed, 0, error);
    }
    *handle = fd;
    return 1;
}

int SysFile_Write(int32_t handle, const SysFileBuffer *parts, int32_t count, uint32_t *error) {
    if (error != NULL)
        *error = 0;
    struct iovec vector[16];
    if (count < 0 || count > (int32_t)(sizeof(vector) / sizeof(vector[0])) ||
        (parts == NULL && count > 0))
        return SysFile_Fail(EINVAL, 0, error);
    int first = 0;
    for (int i = 0; i < count; i++) {
        vector[i].iov_base = (void *)parts[i].Data;
        vector[i].iov_len = parts[i].Length > 0 ? (size_t)parts[i].Length : 0;
    }
    while (first < count) {
        if (vector[first].iov_len == 0) {
            first++;
            continue;
        }
        ssize_t written = writev(handle, vector + first, count - first);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return SysFile_Fail(errno, 0, error);
        if (written == 0)
            return SysFile_Fail(ENOSPC, 0, error);
        size_t left = (size_t)written;
        while (first < count && left >= vector[first].iov_len) {
            left -= vector[first].iov_len;
            first++;
        }
        if (first < count) {
            vector[first].iov_base = (char *)vector[first].iov_base + left;
            vector[first].iov_len -= left;
        }
    }
    return 1;
}

int SysFile_Sync(int32_t handle, uint32_t *error) {
    if (error != NULL)
        *error = 0;
    if (fsync(handle) != 0)
        return SysFile_Fail(errno, 0, error);
    return 1;
}

int SysFile_Close(int32_t *handle) {
    if (handle == NULL || *handle == SYSFILE_NONE)
        return 1;
    int fd = *handle;
    *handle = SYSFILE_NONE;
    // The descriptor is gone whatever close says; EINTR must not retry.
    if (close(fd) != 0 && errno != EINTR)
        return SysFile_Fail(errno, 0, NULL);
    return 1;
}
