// sysfile-linux.cpp - core/sysfile.h on descriptors: open(2) with
// O_CLOEXEC, read/write(v) and pread/pwrite until every byte is moved,
// lseek, ftruncate, fsync, fstat/statx, futimens and close.
#include "core/sysfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/core.h"
#include "linux/system-linux.h"

// Shared failure exit: records the platform code as the last error, copies it to *out when given
// and returns 0, so callers can end with it. The errno value comes in as an argument, so calls
// made in here cannot change it.
static int SysFile_Fail(int error, int exclusiveCreate, uint32_t *out) {
    uint32_t code = PlatformLinux_ErrorFromErrno(error, exclusiveCreate);
    if (code == 0)
        code = PLATFORM_ERROR_GEN_FAILURE;  // a failure never reads as "no error"
    Platform_SetLastError(code);
    if (out != NULL)
        *out = code;
    return 0;
}

static void SysFile_Clear(uint32_t *error) {
    if (error != NULL)
        *error = 0;
}

// The open(2) flags for ours; -1 with neither read nor write.
static int SysFile_SystemFlags(uint32_t flags, uint32_t how) {
    int open;
    // On Linux the access modes are numbers, not bits (O_RDONLY is 0), so read plus write has its
    // own value and must be tested before either flag alone.
    if ((flags & FILE_READ) && (flags & FILE_WRITE))
        open = O_RDWR;
    else if (flags & FILE_READ)
        open = O_RDONLY;
    else if (flags & FILE_WRITE)
        open = O_WRONLY;
    else
        return -1;
    open |= O_CLOEXEC;
    if (how & SYSFILE_CREATE)
        open |= O_CREAT;
    // Block devices aside, O_EXCL without O_CREAT is undefined, so SYSFILE_EXCLUSIVE alone adds
    // nothing. Stripping SYSFILE_CREATE, as SysFile_OpenRetrying does for an existing file,
    // therefore switches off both.
    if ((how & SYSFILE_CREATE) && (how & SYSFILE_EXCLUSIVE))
        open |= O_EXCL;
    if (how & SYSFILE_EMPTY)
        open |= O_TRUNC;
    // O_APPEND makes the kernel go to the end before each write; FILE_APPEND differs, as
    // SysFile_Finish only seeks there once after the open.
    if (how & SYSFILE_APPEND)
        open |= O_APPEND;
    return open;
}

// Derives creation from the access: writing creates a missing file, reading does not, and read
// plus write creates unless FILE_APPEND is set. So FILE_WRITE | FILE_APPEND gives SYSFILE_CREATE,
// but adding FILE_READ gives 0.
uint32_t SysFile_GetCreateHow(uint32_t flags) {
    if ((flags & FILE_READ) && (flags & FILE_WRITE))
        return (flags & FILE_APPEND) ? 0 : SYSFILE_CREATE;
    return (flags & FILE_WRITE) ? SYSFILE_CREATE : 0;
}

// With neither FILE_READ nor FILE_WRITE the -1 comes back as 0xFFFFFFFF, so check for that before
// using the result as flags.
uint32_t SysFile_GetSystemFlags(uint32_t flags, uint32_t how) {
    return (uint32_t)SysFile_SystemFlags(flags, how);
}

static int SysFile_OpenFlags(const char *path, int open, uint32_t mode) {
    int fd;
    // EINTR means a signal arrived before anything was opened, so the same call is repeated. The
    // mode counts only when a file is created, less the umask.
    do {
        fd = ::open(path, open, (mode_t)mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// One open without the FILE_APPEND/FILE_TRUNCATE positioning: the
// descriptor, or -1 with errno set.
static int SysFile_OpenOnce(const char *path, uint32_t flags, uint32_t how, uint32_t mode) {
    int open = SysFile_SystemFlags(flags, how);
    if (open < 0) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & FILE_NOBUFFER))
        return SysFile_OpenFlags(path, open, mode);
    // O_DIRECT bypasses the page cache and usually demands aligned buffers, lengths and offsets
    // from later reads and writes; O_DSYNC makes each write wait until its data has reached the
    // device.
    int fd = SysFile_OpenFlags(path, open | O_DIRECT | O_DSYNC, mode);
    if (fd < 0 && errno == EINVAL) {
        // The file system takes no O_DIRECT (tmpfs, for one): buffered, but
        // still written through.
        Debug_Printf("Unbuffered I/O not supported for [%s]; using write-through\n", path);
        fd = SysFile_OpenFlags(path, open | O_DSYNC, mode);
    }
    return fd;
}

// Applies FILE_APPEND and FILE_TRUNCATE to a fresh descriptor and hands it
// over; a failure closes it.
static int SysFile_Finish(int fd, uint32_t flags, int32_t *handle, uint32_t *error) {
    int failed = 0;
    // With both flags set the second seek wins: the file is emptied and the position ends at 0.
    // The errno is kept in failed because close may overwrite it.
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

// Bad access flags are refused before the path is touched, and *handle stays SYSFILE_NONE until
// SysFile_Finish succeeds. O_EXCL in the translated flags tells the error mapping that this was an
// exclusive create.
int SysFile_Open(const char *path, uint32_t flags, uint32_t how, uint32_t mode, int32_t *handle,
                 uint32_t *error) {
    if (handle != NULL)
        *handle = SYSFILE_NONE;
    SysFile_Clear(error);
    int open = SysFile_SystemFlags(flags, how);
    if (path == NULL || handle == NULL || open < 0)
        return SysFile_Fail(EINVAL, 0, error);
    int fd = SysFile_OpenOnce(path, flags, how, mode);
    if (fd < 0)
        return SysFile_Fail(errno, (open & O_EXCL) != 0, error);
    return SysFile_Finish(fd, flags, handle, error);
}

// Each attempt asks stat which way to go. A file that is there is opened without creating it, and
// a failure leads to a pause and another attempt; otherwise one creating open is made, if
// FILE_WRITE allows, and its failure ends the loop.
int SysFile_OpenRetrying(const char *path, uint32_t flags, uint32_t how, const SysFileRetry *retry,
                         int32_t *handle, int64_t *size, uint32_t *error) {
    if (handle != NULL)
        *handle = SYSFILE_NONE;
    if (size != NULL)
        *size = 0;
    SysFile_Clear(error);
    if (path == NULL || handle == NULL || retry == NULL || SysFile_SystemFlags(flags, how) < 0)
        return SysFile_Fail(EINVAL, 0, error);
    int32_t tries = retry->Tries < 1 ? 1 : retry->Tries;
    uint32_t plain = flags & ~(uint32_t)(FILE_APPEND | FILE_TRUNCATE);  // positioned once open
    int failed = ENOENT, exclusive = 0;
    for (int32_t attempt = 0; attempt < tries; attempt++) {
        struct stat st;
        if (stat(path, &st) == 0) {
            // Without SYSFILE_CREATE a file deleted since the stat is not recreated here; the open
            // fails and the next round finds it missing. SYSFILE_EXCLUSIVE drops out too, so it
            // guards only the creating open below.
            int fd = SysFile_OpenOnce(path, plain, how & ~(uint32_t)SYSFILE_CREATE, 0666);
            if (fd >= 0) {
                if (size != NULL)
                    *size = S_ISDIR(st.st_mode) ? 0 : (int64_t)st.st_size;  // before truncation
                return SysFile_Finish(fd, flags, handle, error);
            }
            failed = errno;
            // Locked or busy: another program may let go of it soon.
            if (attempt + 1 < tries) {
                // With Tries 3 this runs after attempts 0 and 1 but not after 2, so the last
                // failure returns without a further wait. Retrying is called after the sleep, just
                // before the next attempt.
                Platform_Sleep(retry->DelayMs);
                if (retry->Retrying != NULL)
                    retry->Retrying(retry->Context, path, attempt,
                                    PlatformLinux_ErrorFromErrno(failed, 0));
            }
            continue;
        }
        failed = errno;
        if (!(flags & FILE_WRITE))
            break;
        if (attempt == 0 && retry->Creating != NULL)
            retry->Creating(retry->Context, path);
        int fd = SysFile_OpenOnce(path, plain, how, 0666);
        if (fd >= 0) {
            struct stat created;
            if (size != NULL && fstat(fd, &created) == 0)
                *size = (int64_t)created.st_size;
            return SysFile_Finish(fd, flags, handle, error);
        }
        failed = errno;
        exclusive = (how & SYSFILE_CREATE) && (how & SYSFILE_EXCLUSIVE);
        break;
    }
    return SysFile_Fail(failed, exclusive, error);
}

// Makes one successful read from the current position, so fewer bytes than asked is no error, and
// *read 0 for a nonzero size means the end of the file.
int SysFile_Read(int32_t handle, void *buffer, int32_t size, int32_t *read, uint32_t *error) {
    SysFile_Clear(error);
    if (read == NULL || size < 0 || (buffer == NULL && size > 0))
        return SysFile_Fail(EINVAL, 0, error);
    *read = 0;
    ssize_t got;
    do {
        got = ::read(handle, buffer, (size_t)size);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return SysFile_Fail(errno, 0, error);
    *read = (int32_t)got;
    return 1;
}

int SysFile_ReadAt(int32_t handle, void *buffer, uint32_t size, int64_t offset, uint32_t *read,
                   uint32_t *error) {
    SysFile_Clear(error);
    if (read == NULL || offset < 0 || (buffer == NULL && size > 0))
        return SysFile_Fail(EINVAL, 0, error);
    *read = 0;
    uint8_t *at = (uint8_t *)buffer;
    while (*read < size) {
        // *read doubles as the progress count: if 60 of 100 bytes came first, the next call asks
        // for 40 at offset + 60. After an error it still tells how many bytes arrived. pread
        // leaves the descriptor's position alone.
        ssize_t got = pread(handle, at + *read, size - *read, (off_t)(offset + *read));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return SysFile_Fail(errno, 0, error);
        if (got == 0)
            break;  // the end of the file: what came is the result
        *read += (uint32_t)got;
    }
    return 1;
}

// Writes the parts in order from the current position, repeating after short writes. A failure can
// come after some bytes have gone out, and their count is not reported.
int SysFile_Write(int32_t handle, const SysFileBuffer *parts, int32_t count, uint32_t *error) {
    SysFile_Clear(error);
    struct iovec vector[16];
    if (count < 0 || count > (int32_t)(sizeof(vector) / sizeof(vector[0])) ||
        (parts == NULL && count > 0))
        return SysFile_Fail(EINVAL, 0, error);
    int first = 0;
    for (int i = 0; i < count; i++) {
        // iov_len is unsigned, so a negative Length has to become 0 here; cast directly it would
        // be a huge count.
        vector[i].iov_base = (void *)parts[i].Data;
        vector[i].iov_len = parts[i].Length > 0 ? (size_t)parts[i].Length : 0;
    }
    while (first < count) {
        // Empty parts are skipped before the call, so a return of 0 below can only mean that real
        // data was not taken.
        if (vector[first].iov_len == 0) {
            first++;
            continue;
        }
        // One part left goes out with write(2): tracing tools and tests
        // watching a file's writes see plain writes.
        ssize_t written = count - first == 1
                              ? write(handle, vector[first].iov_base, vector[first].iov_len)
                              : writev(handle, vector + first, count - first);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return SysFile_Fail(errno, 0, error);
        if (written == 0)
            return SysFile_Fail(ENOSPC, 0, error);
        size_t left = (size_t)written;
        // Steps over what the write finished. With parts of 10, 20 and 30 bytes and 15 written,
        // the first is dropped, left is 5, and the second becomes 15 bytes starting 5 further on.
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

// pwrite does not move the position. On Linux a descriptor opened with O_APPEND appends whatever
// the offset, so SYSFILE_APPEND and this call do not go together.
int SysFile_WriteAt(int32_t handle, const void *data, uint32_t size, int64_t offset,
                    uint32_t *error) {
    SysFile_Clear(error);
    if (offset < 0 || (data == NULL && size > 0))
        return SysFile_Fail(EINVAL, 0, error);
    const uint8_t *at = (const uint8_t *)data;
    uint32_t done = 0;
    while (done < size) {
        ssize_t written = pwrite(handle, at + done, size - done, (off_t)(offset + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return SysFile_Fail(errno, 0, error);
        if (written == 0)
            return SysFile_Fail(ENOSPC, 0, error);  // takes nothing: no room left
        done += (uint32_t)written;
    }
    return 1;
}

int SysFile_Seek(int32_t handle, int64_t offset, int32_t origin, int64_t *position,
                 uint32_t *error) {
    SysFile_Clear(error);
    if (position != NULL)
        *position = 0;
    // origin 0, 1 and 2 count from the start, the current position and the end; the range check
    // below keeps the index inside the table.
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < 0 || origin > 2)
        return SysFile_Fail(EINVAL, 0, error);
    off_t at = lseek(handle, (off_t)offset, whence[origin]);
    if (at < 0)
        return SysFile_Fail(errno, 0, error);
    if (position != NULL)
        *position = (int64_t)at;
    return 1;
}

int SysFile_SetSize(int32_t handle, int64_t size, uint32_t *error) {
    SysFile_Clear(error);
    int result;
    do {
        result = ftruncate(handle, (off_t)size);
    } while (result != 0 && errno == EINTR);
    return result != 0 ? SysFile_Fail(errno, 0, error) : 1;
}

// Makes the file's data and metadata durable, but not its name in the folder; a newly created file
// needs SysFile_SyncFolderOf as well.
int SysFile_Sync(int32_t handle, uint32_t *error) {
    SysFile_Clear(error);
    if (fsync(handle) != 0)
        return SysFile_Fail(errno, 0, error);
    return 1;
}

int SysFile_SyncFolderOf(const char *path, uint32_t *error) {
    SysFile_Clear(error);
    if (path == NULL)
        return SysFile_Fail(EINVAL, 0, error);
    char folder[PATH_MAX];
    // The folder is the text before the last slash: a/b.txt gives a, b.txt gives the current
    // folder, and /b.txt gives the root, where cutting at the slash would leave nothing.
    const char *slash = strrchr(path, '/');
    if (slash == NULL)
        strcpy(folder, ".");
    else if (slash == path)
        strcpy(folder, "/");
    else if ((size_t)(slash - path) < sizeof(folder))
        snprintf(folder, sizeof(folder), "%.*s", (int)(slash - path), path);
    else
        return SysFile_Fail(ENAMETOOLONG, 0, error);
    int fd = SysFile_OpenFlags(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return SysFile_Fail(errno, 0, error);
    int failed = fsync(fd) != 0 ? errno : 0;
    close(fd);
    return failed ? SysFile_Fail(failed, 0, error) : 1;
}

int SysFile_GetInfo(int32_t handle, SysFileInfo *info, uint32_t *error) {
    SysFile_Clear(error);
    if (info == NULL)
        return SysFile_Fail(EINVAL, 0, error);
    memset(info, 0, sizeof(*info));
    struct stat st;
    if (fstat(handle, &st) != 0)
        return SysFile_Fail(errno, 0, error);
    info->Size = (int64_t)st.st_size;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    info->Mode = (uint32_t)(st.st_mode & 07777);
    info->IsFolder = S_ISDIR(st.st_mode) ? 1 : 0;
    info->Accessed.Seconds = (int64_t)st.st_atim.tv_sec;
    info->Accessed.Nanoseconds = (int32_t)st.st_atim.tv_nsec;
    info->Modified.Seconds = (int64_t)st.st_mtim.tv_sec;
    info->Modified.Nanoseconds = (int32_t)st.st_mtim.tv_nsec;
    return 1;
}

int SysFile_GetCreationTime(int32_t handle, int64_t *time, uint32_t *error) {
    SysFile_Clear(error);
    if (time == NULL)
        return SysFile_Fail(EINVAL, 0, error);
    *time = 0;
    // struct stat has no birth time on Linux, hence statx; only its whole seconds are returned.
    struct statx sx;
    if (statx(handle, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0)
        return SysFile_Fail(errno, 0, error);
    if (!(sx.stx_mask & STATX_BTIME))
        return SysFile_Fail(ENOTSUP, 0, error);  // no birth time kept: say so rather than guess
    *time = (int64_t)sx.stx_btime.tv_sec;
    return 1;
}

int SysFile_SetTimes(int32_t handle, const SysFileTime *accessed, const SysFileTime *modified,
                     uint32_t *error) {
    SysFile_Clear(error);
    if (modified == NULL)
        return SysFile_Fail(EINVAL, 0, error);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays unless given
    if (accessed != NULL) {
        times[0].tv_sec = (time_t)accessed->Seconds;
        times[0].tv_nsec = accessed->Nanoseconds;
    }
    times[1].tv_sec = (time_t)modified->Seconds;
    times[1].tv_nsec = modified->Nanoseconds;
    if (futimens(handle, times) != 0)
        return SysFile_Fail(errno, 0, error);
    return 1;
}

// Clearing *handle before the close means that a second call does nothing, and cannot close a
// number the system has since given to another file.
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
