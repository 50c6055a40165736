// filesystem-linux.cpp - the file-system primitives on Linux: statx for
// status and birth times, copy_file_range for copies, renameat2 for moves,
// systemd-tmpfiles entries for deletion at the next boot, statvfs for free
// space and readdir for wildcard searches.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/core.h"
#include "core/datetime.h"
#include "core/sysfile.h"
#include "linux/platform-linux.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "platform/tempfile.h"

// Carries out Windows-style file operations with Linux system calls; a failed call answers 0, or
// -1 where a descriptor is expected, and leaves a Win32 code as the last error. Handles are plain
// descriptors, and where a path can be given instead, 0 or less means no handle. A copy fills a
// temporary file beside the destination and renames it into place; a move is a rename that may
// fall back to such a copy between file systems. A search takes a sorted snapshot of a folder,
// which later calls step through. The folder for reboot deletions is the one file-wide state.
#define FILESYSTEM_COPY_CHUNK (1024 * 1024)

// Empty means that FileSystem_RebootFolder picks the folder. No lock guards it, so set it before
// other threads request deletions.
static char RebootDeleteDirectory[PATH_MAX];

// Keeps its own copy of the text, so the caller's string may go afterwards. NULL or an empty text
// brings the default folder back.
void PlatformOS_SetRebootDeleteDirectory(const char *directory) {
    snprintf(RebootDeleteDirectory, sizeof(RebootDeleteDirectory), "%s",
             directory != NULL ? directory : "");
}

// Stores errno's Win32 code as the last error and answers 0.
static int FileSystem_Fail(int error) {
    PlatformLinux_SetLastErrorFromErrno(error);
    return 0;
}

// For codes that are already Win32 codes; an errno value belongs in FileSystem_Fail.
static int FileSystem_FailWith(uint32_t code) {
    Platform_SetLastError(code);
    return 0;
}

// PATH_MAX counts the NUL, so an accepted path has at most 4095 bytes and fits the PATH_MAX
// buffers used further down without being cut.
static int FileSystem_CheckPath(const char *path) {
    if (path == NULL || path[0] == 0)
        return FileSystem_FailWith(PLATFORM_ERROR_PATH_NOT_FOUND);
    if (strlen(path) >= PATH_MAX)
        return FileSystem_FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return 1;
}

static int64_t FileSystem_Seconds(const struct statx_timestamp *t) {
    return (int64_t)t->tv_sec;
}

// statx of a path (following links unless noFollow) or of a descriptor.
static int FileSystem_Statx(int32_t handle, const char *path, int noFollow, struct statx *out) {
    if (handle <= 0 && path == NULL) {
        errno = EINVAL;  // neither a descriptor nor a path
        return 0;
    }
    const char *name = path != NULL ? path : "";
    int result;
    do {
        if (handle > 0)
            result = statx(handle, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                           STATX_BASIC_STATS | STATX_BTIME, out);
        else
            result = statx(AT_FDCWD, name, (noFollow ? AT_SYMLINK_NOFOLLOW : 0),
                           STATX_BASIC_STATS | STATX_BTIME, out);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

static int64_t FileSystem_CreationTime(const struct statx *sx) {
    // The kernel sets this bit only when it filled the birth time in. The fallback is the time of
    // the last status change, which a later chmod or rename can move.
    if (sx->stx_mask & STATX_BTIME)
        return FileSystem_Seconds(&sx->stx_btime);
    return FileSystem_Seconds(&sx->stx_ctime);  // file systems without birth times
}

// Points into path, it is no copy. "/a/b.txt" gives "b.txt" and "dir/" gives an empty name, which
// the file search relies on.
static const char *FileSystem_BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

// Attributes from a status record (of the link itself when it is one).
static uint32_t FileSystem_Attributes(const struct statx *sx, const char *name) {
    uint32_t attributes = 0;
    // Looks at the owner's write bit, not at whether this process may write.
    if (!(sx->stx_mode & S_IWUSR))
        attributes |= PLATFORM_FILE_ATTRIBUTE_READONLY;
    // A leading dot marks a hidden file, but the folder entries "." and ".." are not hidden. A
    // NULL name skips the test.
    if (name != NULL && name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        attributes |= PLATFORM_FILE_ATTRIBUTE_HIDDEN;
    if (S_ISDIR(sx->stx_mode))
        attributes |= PLATFORM_FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(sx->stx_mode))
        attributes |= PLATFORM_FILE_ATTRIBUTE_REPARSE;
    return attributes;
}

// The path behind a descriptor (for names and renames by handle).
static int FileSystem_PathOfHandle(int32_t handle, char *out, size_t capacity) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", handle);
    // readlink writes no NUL and cuts without an error. One byte is therefore held back, and a
    // result that fills the rest is taken as too long.
    const ssize_t length = readlink(link, out, capacity - 1);
    if (length < 0)
        return FileSystem_Fail(errno);
    if ((size_t)length >= capacity - 1)
        return FileSystem_FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    out[length] = 0;
    return 1;
}

// Follows links, and the record is zeroed first, so a failure after the NULL check leaves zeros in
// it.
int Platform_GetFileStat(const char *path, PlatformFileStat *stat) {
    CLASS_CHECK_POINTER(stat);
    memset(stat, 0, sizeof(*stat));
    if (!FileSystem_CheckPath(path))
        return 0;
    struct statx sx;
    if (!FileSystem_Statx(0, path, 0, &sx)) {
        const int error = errno;
        // A link whose target is missing is described by itself instead of failing. If that fails
        // too, the first error is the one reported.
        if (error != ENOENT || !FileSystem_Statx(0, path, 1, &sx))  // a dangling link
            return FileSystem_Fail(error);
    }
    // Set-user-id, set-group-id and sticky bits are left out.
    stat->Mode = (uint16_t)(sx.stx_mode & 0777);
    if (S_ISDIR(sx.stx_mode))
        stat->Mode |= PLATFORM_MODE_DIRECTORY;
    // A fixed value; the number of hard links is not passed on.
    stat->LinkCount = 1;
    stat->Size = S_ISDIR(sx.stx_mode) ? 0 : (int64_t)sx.stx_size;
    stat->AccessTime = FileSystem_Seconds(&sx.stx_atime);
    stat->ModificationTime = FileSystem_Seconds(&sx.stx_mtime);
    // Holds the creation time, as st_ctime does on Windows, and not the Unix change time.
    stat->ChangeTime = FileSystem_CreationTime(&sx);
    return 1;
}

// Bits above 0777 are dropped, so 04755 sets 0755. A link is followed to its target.
int Platform_SetFileMode(const char *path, uint32_t mode) {
    if (!FileSystem_CheckPath(path))
        return 0;
    if (chmod(path, (mode_t)(mode & 0777)) != 0)
        return FileSystem_Fail(errno);
    return 1;
}

// Does not follow a link given by path, so the link shows up with the reparse attribute. With a
// handle the status comes from the descriptor, and a path given along with it serves just for the
// hidden test.
int Platform_GetFileAttributes(int32_t handle, const char *path, uint32_t *attributes) {
    if (attributes == NULL)
        return FileSystem_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    *attributes = 0;
    struct statx sx;
    char own[PATH_MAX];
    if (handle > 0) {
        if (!FileSystem_Statx(handle, NULL, 0, &sx))
            return FileSystem_Fail(errno);
        // If the name cannot be found, the empty one skips the hidden test and the call still
        // succeeds.
        if (path == NULL)
            path = FileSystem_PathOfHandle(handle, own, sizeof(own)) ? own : "";
    } else {
        if (!FileSystem_CheckPath(path))
            return 0;
        if (!FileSystem_Statx(0, path, 1, &sx))
            return FileSystem_Fail(errno);
    }
    *attributes = FileSystem_Attributes(&sx, FileSystem_BaseName(path));
    return 1;
}

// Can change read-only and nothing else; with a handle, the path argument is replaced by the
// descriptor's own path.
int Platform_SetFileAttributes(int32_t handle, const char *path, uint32_t attributes) {
    char own[PATH_MAX];
    struct statx sx;
    if (handle > 0) {
        if (!FileSystem_PathOfHandle(handle, own, sizeof(own)))
            return 0;
        if (!FileSystem_Statx(handle, NULL, 0, &sx))
            return FileSystem_Fail(errno);
        path = own;
    } else {
        if (!FileSystem_CheckPath(path))
            return 0;
        if (!FileSystem_Statx(0, path, 0, &sx))
            return FileSystem_Fail(errno);
    }
    const uint32_t current = FileSystem_Attributes(&sx, FileSystem_BaseName(path));
    // Hidden follows from the name, so the caller must pass it as it is now. For ".a", read-only
    // with hidden is accepted, while read-only alone would unhide the file and is refused.
    if ((attributes & PLATFORM_FILE_ATTRIBUTE_SYSTEM) ||
        ((attributes ^ current) & PLATFORM_FILE_ATTRIBUTE_HIDDEN)) {
        Debug_Printf("SetFileAttributes(%s): only read-only can be changed here [0x%x]\n", path,
                     attributes);
        return FileSystem_FailWith(PLATFORM_ERROR_NOT_SUPPORTED);
    }
    // Keeps the special bits, which chmod would otherwise clear. Read-only takes write from
    // everybody and the way back gives it to the owner alone: 0664 becomes 0444 and then 0644.
    mode_t mode = sx.stx_mode & 07777;
    if (attributes & PLATFORM_FILE_ATTRIBUTE_READONLY)
        mode &= (mode_t) ~(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    const int result = handle > 0 ? fchmod(handle, mode) : chmod(path, mode);
    if (result != 0)
        return FileSystem_Fail(errno);
    return 1;
}

int Platform_GetFileTime(const char *path, int32_t handle, int isHandle, struct tm *creation,
                         struct tm *ignored, struct tm *lastWrite) {
    (void)isHandle;  // descriptors are the handles here
    (void)ignored;
    struct statx sx;
    const int ok = handle > 0 ? FileSystem_Statx(handle, NULL, 0, &sx)
                              : (path != NULL && FileSystem_Statx(0, path, 0, &sx));
    if (!ok) {
        // With neither a path nor a handle no system call was made, so errno says nothing and the
        // code is chosen here.
        const uint32_t code = path == NULL && handle <= 0 ? PLATFORM_ERROR_INVALID_PARAMETER
                                                          : PlatformLinux_ErrorFromErrno(errno, 0);
        Platform_SetLastError(code);
        Debug_Printf("Error: Unable to open file to get file time [%s (%d)]\n",
                     path != NULL ? path : "", (int32_t)code);
        return 0;
    }
    int result = 1;
    if (creation != NULL)
        result = Time_ConvertToTm(creation, (double)FileSystem_CreationTime(&sx));
    if (lastWrite != NULL)
        result = Time_ConvertToTm(lastWrite, (double)FileSystem_Seconds(&sx.stx_mtime));
    if (!result)
        Platform_SetLastError(PLATFORM_ERROR_INVALID_DATA);  // a time the calendar cannot hold
    return result;
}

// Sets the last write time alone: Linux has no call to set a birth time, and the access time given
// is not used. With lastWrite NULL both times are omitted and the file keeps its times.
int Platform_SetFileTime(const char *path, int32_t handle, int isHandle, struct tm *creation,
                         struct tm *lastAccess, const struct tm *lastWrite) {
    (void)isHandle;
    (void)creation;
    (void)lastAccess;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves a time as it is; without it the zero seconds would set 1970.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    if (lastWrite != NULL) {
        double seconds = 0;
        if (!Time_ConvertFromTm(lastWrite, &seconds))
            return FileSystem_FailWith(PLATFORM_ERROR_INVALID_DATA);
        times[1].tv_sec = (time_t)seconds;
        times[1].tv_nsec = 0;
    }
    int result;
    if (handle > 0) {
        result = futimens(handle, times);
    } else {
        if (!FileSystem_CheckPath(path))
            return 0;
        result = utimensat(AT_FDCWD, path, times, 0);
    }
    if (result != 0)
        return FileSystem_Fail(errno);
    return 1;
}

int Platform_SetFileSize(int32_t handle, uint32_t sizeLow, uint32_t sizeHigh) {
    if (handle <= 0)
        CLASS_CHECK_POINTER(NULL);  // the handle is required
    // High 1 with low 0 is 4294967296 bytes. A combined value of 2^63 or more turns negative and
    // is refused next.
    const off_t size = (off_t)(((uint64_t)sizeHigh << 32) | sizeLow);
    if (size < 0)
        return FileSystem_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    int result;
    // Works both ways: a shorter size cuts the file, a longer one extends it with zeros.
    do result = ftruncate(handle, size);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return FileSystem_Fail(errno);
    return 1;
}

// Makes the current position the file's end, cutting or extending it; the position itself does not
// move. A pipe or socket has no position and fails at the lseek.
int Platform_SetEndOfFile(int32_t descriptor) {
    const off_t at = lseek(descriptor, 0, SEEK_CUR);
    if (at < 0)
        return FileSystem_Fail(errno);
    if (ftruncate(descriptor, at) != 0)
        return FileSystem_Fail(errno);
    return 1;
}

int32_t Platform_OpenFileDescriptor(const char *path, int32_t openFlags, int32_t shareFlags) {
    (void)shareFlags;  // no open-time share denial on this system
    if (!FileSystem_CheckPath(path))
        return -1;
    int fd;
    // The mode 0600 takes effect only when the flags create the file. Close-on-exec is added
    // whatever the caller asked for.
    do fd = open(path, openFlags | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // With O_EXCL an existing file is reported as 80 instead of 183.
        Platform_SetLastError(PlatformLinux_ErrorFromErrno(errno, (openFlags & O_EXCL) != 0));
        return -1;
    }
    return fd;
}

int Platform_CreateDirectory(const char *path) {
    if (!FileSystem_CheckPath(path))
        return 0;
    // The process's umask narrows these bits: with 022 the folder gets 0755.
    if (mkdir(path, 0777) != 0) {
        // A missing parent is a missing path, not a missing file.
        if (errno == ENOENT)
            return FileSystem_FailWith(PLATFORM_ERROR_PATH_NOT_FOUND);
        return FileSystem_Fail(errno);
    }
    return 1;
}

// The folder must be empty; nothing is removed recursively.
int Platform_RemoveDirectory(const char *path) {
    if (!FileSystem_CheckPath(path))
        return 0;
    if (rmdir(path) != 0)
        return FileSystem_Fail(errno);
    return 1;
}

// Removes the name, so for a link the target stays. A read-only file goes as well, because Linux
// asks for write permission on the folder, not on the file.
int Platform_DeleteFile(void *reserved, const char *path) {
    (void)reserved;
    if (!FileSystem_CheckPath(path))
        return 0;
    if (unlink(path) != 0)
        return FileSystem_Fail(errno);
    return 1;
}

int Platform_RemovePath(const char *path) {
    if (!FileSystem_CheckPath(path))
        return 0;
    struct stat st;
    // lstat looks at the link itself. With stat a link to a folder would go to rmdir, which
    // refuses links.
    if (lstat(path, &st) != 0)
        return FileSystem_Fail(errno);
    return S_ISDIR(st.st_mode) ? Platform_RemoveDirectory(path) : Platform_DeleteFile(NULL, path);
}

/* ---- Copying -------------------------------------------------------- */

// One chunk from in to out: copy_file_range, or read and write where the
// kernel cannot copy between these file systems. *copied is 0 at the end.
static int FileSystem_CopyChunk(int32_t in, int32_t out, int *useRange, char **buffer,
                                int64_t *copied, uint32_t *error) {
    *copied = 0;
    if (*useRange) {
        ssize_t done;
        // NULL offsets make the kernel advance both file positions. That is why a later switch to
        // read and write goes on exactly where the range copy stopped. A short count is fine, the
        // next call takes the rest.
        do done = copy_file_range(in, NULL, out, NULL, FILESYSTEM_COPY_CHUNK, 0);
        while (done < 0 && errno == EINTR);
        if (done >= 0) {
            *copied = done;
            return 1;
        }
        // These errors mean that this way of copying is not available here, so the plain one is
        // tried. Others, such as a full disk, end the copy.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EPERM) {
            *error = PlatformLinux_ErrorFromErrno(errno, 0);
            return 0;
        }
        *useRange = 0;
    }
    if (*buffer == NULL)
        *buffer = (char *)MEMORY_ALLOC(FILESYSTEM_COPY_CHUNK, MEMORY_HEAP);
    int32_t got = 0;
    if (!SysFile_Read(in, *buffer, FILESYSTEM_COPY_CHUNK, &got, error))
        return 0;
    SysFileBuffer part = {*buffer, got};
    if (got > 0 && !SysFile_Write(out, &part, 1, error))
        return 0;
    *copied = got;
    return 1;
}

// Renames, refusing to replace when replace is 0. Falls back to link and
// unlink on file systems without RENAME_NOREPLACE.
static int FileSystem_Rename(const char *from, const char *to, int replace) {
    if (replace)
        return rename(from, to) == 0 ? 1 : 0;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 1;
    // EINVAL comes from a file system without the flag, ENOSYS from a kernel without the call.
    // Other errors are final, EEXIST and EXDEV among them.
    if (errno != EINVAL && errno != ENOSYS)
        return 0;
    if (link(from, to) != 0)
        return 0;  // atomic: fails with EEXIST
    // For a moment both names lead to the same file, so a crash before this line loses no data.
    unlink(from);
    return 1;
}

// Copies from into a temporary file beside to, keeping mode and times, then
// renames it into place. The destination appears whole or not at all.
static int FileSystem_Copy(const char *from, const char *to, int replace, int writeThrough,
                           PlatformCopyProgressCallback callback, void *context) {
    if (!FileSystem_CheckPath(from) || !FileSystem_CheckPath(to))
        return 0;
    int32_t in = SYSFILE_NONE;
    uint32_t failure = 0;
    if (!SysFile_Open(from, FILE_READ, 0, 0, &in, &failure))
        return 0;
    SysFileInfo info;
    // For a folder failure is still 0, and the copy is refused as access denied.
    if (!SysFile_GetInfo(in, &info, &failure) || info.IsFolder) {
        SysFile_Close(&in);
        return FileSystem_FailWith(failure != 0 ? failure : PLATFORM_ERROR_ACCESS_DENIED);
    }
    // An early answer that spares the copying. A file that appears later is left to
    // TempFile_Commit, which then gets no replace flag.
    if (!replace && access(to, F_OK) == 0) {
        SysFile_Close(&in);
        return FileSystem_FailWith(PLATFORM_ERROR_FILE_EXISTS);
    }
    // Private until complete: the source's bits are set once the bytes are in.
    TempFile temp;
    // Beside the destination means on the same file system, so the final rename need not cross to
    // another one.
    if (!TempFile_CreateBeside(to, 0600, &temp, &failure)) {
        SysFile_Close(&in);
        return FileSystem_FailWith(failure);
    }
    int useRange = 1;
    char *buffer = NULL;
    int64_t transferred = 0;
    for (;;) {
        int64_t copied = 0;
        // The loop ends here for two reasons, and failure tells them apart: nonzero after an
        // error, still 0 at the end of the source.
        if (!FileSystem_CopyChunk(in, temp.Handle, &useRange, &buffer, &copied, &failure) ||
            copied == 0)
            break;
        transferred += copied;
        // Called after each chunk with the running total; an answer of 0 cancels. An empty source
        // has no chunk, so the callback is not called for it.
        if (callback != NULL && !callback(context, from, to, transferred, info.Size)) {
            failure = PLATFORM_ERROR_CANCELLED;
            break;
        }
    }
    if (buffer != NULL)
        MEMORY_FREE(buffer, FILESYSTEM_COPY_CHUNK, MEMORY_HEAP);
    // Set through the descriptor before the rename, so the file does not appear under its final
    // name with the temporary 0600.
    if (failure == 0 && fchmod(temp.Handle, (mode_t)info.Mode) != 0)
        failure = PlatformLinux_ErrorFromErrno(errno, 0);
    if (failure == 0) {
        uint32_t ignored = 0;  // times are kept where the file system can
        // Must follow the last write, which would move the modification time again. A failure here
        // does not fail the copy.
        SysFile_SetTimes(temp.Handle, &info.Accessed, &info.Modified, &ignored);
        // The bytes are flushed before the rename, so that after a crash the new name does not
        // stand for missing contents.
        if (writeThrough)
            SysFile_Sync(temp.Handle, &failure);
    }
    SysFile_Close(&in);
    uint32_t how = (replace ? TEMPFILE_REPLACE : 0) | (writeThrough ? TEMPFILE_SYNCFOLDER : 0);
    if (failure == 0)
        TempFile_Commit(&temp, to, how, &failure, NULL);
    if (failure != 0) {
        TempFile_Discard(&temp);  // no partial copy survives
        // The commit's code for an existing destination is turned into the one the early check
        // gives, so callers see a single code for both.
        if (failure == PLATFORM_ERROR_ALREADY_EXISTS)
            failure = PLATFORM_ERROR_FILE_EXISTS;
        return FileSystem_FailWith(failure);
    }
    return 1;
}

int Platform_CopyFile(const char *from, const char *to, int failIfExists) {
    return FileSystem_Copy(from, to, !failIfExists, 0, NULL, NULL);
}

// Replaces an existing destination. NULL paths are tested here to answer invalid parameter, where
// the path check would answer path not found.
int Platform_CopyFileWithProgress(const char *from, const char *to,
                                  PlatformCopyProgressCallback callback, void *context) {
    if (from == NULL || to == NULL)
        return FileSystem_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    return FileSystem_Copy(from, to, 1, 0, callback, context);
}

int Platform_MoveFile(int32_t handle, const char *from, const char *to, uint32_t flags) {
    return Platform_MoveFileProgress(handle, from, to, flags, NULL, NULL);
}

// Tries a rename first, which moves no data and makes no progress calls. The callback runs only
// when a regular file has to be copied to another file system.
int Platform_MoveFileProgress(int32_t handle, const char *from, const char *to, uint32_t flags,
                              PlatformCopyProgressCallback callback, void *context) {
    char own[PATH_MAX];
    // The handle counts only when no source path is given.
    if (from == NULL && handle > 0) {
        if (!FileSystem_PathOfHandle(handle, own, sizeof(own)))
            return 0;
        from = own;
    }
    if (!FileSystem_CheckPath(from) || !FileSystem_CheckPath(to))
        return 0;
    const int replace = (flags & PLATFORM_MOVE_REPLACE) != 0;
    const int writeThrough = (flags & PLATFORM_MOVE_WRITETHROUGH) != 0;
    if (FileSystem_Rename(from, to, replace)) {
        if (writeThrough) {
            // Reading access is enough for fsync. O_NOFOLLOW keeps a moved link from flushing its
            // target instead; the open then fails and the file flush is skipped.
            const int fd = open(to, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0) {
                fsync(fd);
                close(fd);
            }
            // The move is already done, so a failed flush does not turn it into a failure.
            uint32_t ignored = 0;
            SysFile_SyncFolderOf(to, &ignored);
        }
        return 1;
    }
    // errno is still the one FileSystem_Rename left, so no other call may come between.
    if (errno != EXDEV)
        return FileSystem_Fail(errno);
    if (!(flags & PLATFORM_MOVE_COPYALLOWED))
        return FileSystem_FailWith(PLATFORM_ERROR_NOT_SAME_DEVICE);
    struct stat st;
    if (lstat(from, &st) != 0)
        return FileSystem_Fail(errno);
    if (!S_ISREG(st.st_mode))  // folders and links do not cross file systems here
        return FileSystem_FailWith(PLATFORM_ERROR_NOT_SAME_DEVICE);
    // The copy is flushed before the source goes, so a crash leaves at least one.
    if (!FileSystem_Copy(from, to, replace, 1, callback, context)) {
        // A move reports an existing destination as a rename does.
        if (Platform_GetLastError() == PLATFORM_ERROR_FILE_EXISTS)
            Platform_SetLastError(PLATFORM_ERROR_ALREADY_EXISTS);
        return 0;
    }
    // If the source cannot be removed, the call fails although the finished copy stays at the
    // destination.
    if (unlink(from) != 0)
        return FileSystem_Fail(errno);
    uint32_t ignored = 0;
    if (writeThrough)
        SysFile_SyncFolderOf(from, &ignored);
    return 1;
}

/* ---- Deletion at the next boot -------------------------------------- */

static int FileSystem_RebootFolder(char *out, size_t capacity) {
    if (RebootDeleteDirectory[0]) {
        snprintf(out, capacity, "%s", RebootDeleteDirectory);
        return 1;
    }
    if (geteuid() == 0) {
        snprintf(out, capacity, "/etc/tmpfiles.d");
        return 1;
    }
    char home[PATH_MAX];
    if (!PlatformLinux_GetHomeDirectory(home, sizeof(home)))
        return 0;
    const size_t length = strlen(home);
    // The home folder comes with a trailing slash, which would be doubled below: "/home/u/"
    // becomes "/home/u".
    if (length > 0 && home[length - 1] == '/')
        home[length - 1] = 0;
    if ((size_t)snprintf(out, capacity, "%s/.config/user-tmpfiles.d", home) >= capacity)
        return 0;
    char config[PATH_MAX];
    // The result is not checked: an existing folder is fine, and a real failure shows when the
    // caller creates the folder below it.
    if ((size_t)snprintf(config, sizeof(config), "%s/.config", home) < sizeof(config))
        mkdir(config, 0700);
    return 1;
}

// A path field of a tmpfiles line: quoted (for blanks), "%%" for the
// specifier character. Quotes, backslashes and control bytes cannot be
// written safely: 0.
static int FileSystem_QuoteTmpfilesPath(const char *path, char *out, size_t capacity) {
    size_t at = 0;
    // The smallest result, two quotes and the NUL, takes 3 bytes.
    if (capacity < 3)
        return 0;
    out[at++] = '"';
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        if (*p < ' ' || *p == '\\' || *p == '"' || *p == 0x7F)
            return 0;
        const size_t need = *p == '%' ? 2 : 1;
        // The 2 keeps room for the closing quote and the NUL. The path /a%b becomes "/a%%b" in its
        // quotes, 7 characters, and needs a capacity of 8.
        if (at + need + 2 > capacity)
            return 0;
        out[at++] = (char)*p;
        if (*p == '%')
            out[at++] = '%';
    }
    out[at++] = '"';
    out[at] = 0;
    return 1;
}

// Writes one configuration file per request, with an "r" line for the file and another for the
// configuration itself. The file must exist when this is called.
int Platform_DeleteFileOnReboot(const char *path) {
    if (!FileSystem_CheckPath(path))
        return 0;
    char absolute[PATH_MAX];
    // The entry is read at boot, when this process's working folder means nothing, so the path
    // must be absolute. Links are resolved, and the entry names the file behind them.
    if (realpath(path, absolute) == NULL)
        return FileSystem_Fail(errno);
    char folder[PATH_MAX];
    if (!FileSystem_RebootFolder(folder, sizeof(folder)))
        return FileSystem_FailWith(PLATFORM_ERROR_PATH_NOT_FOUND);
    if (mkdir(folder, 0755) != 0 && errno != EEXIST)
        return FileSystem_Fail(errno);

    char conf[PATH_MAX];
    if ((size_t)snprintf(conf, sizeof(conf), "%s/host-delete-XXXXXX.conf", folder) >= sizeof(conf))
        return FileSystem_FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    // The 5 is the length of ".conf", which must stay at the end because systemd-tmpfiles reads
    // files of that suffix. The X's are replaced inside conf, so its own entry can be written only
    // after this call.
    const int fd = mkostemps(conf, 5, O_CLOEXEC);
    if (fd < 0)
        return FileSystem_Fail(errno);
    // The entry removes the file and then its own configuration, so the
    // request holds for one boot only, as a pending delete should.
    char escapedPath[3 * PATH_MAX], escapedConf[3 * PATH_MAX];
    // Quoting at most doubles a path: 2 * 4095 bytes plus quotes and NUL is 8193, below 3 * 4096.
    // The line holds two such buffers and the few characters between them.
    char line[7 * PATH_MAX];
    if (!FileSystem_QuoteTmpfilesPath(absolute, escapedPath, sizeof(escapedPath)) ||
        !FileSystem_QuoteTmpfilesPath(conf, escapedConf, sizeof(escapedConf))) {
        close(fd);
        unlink(conf);
        Debug_Printf("DeleteFileOnReboot(%s): the path cannot be written as an entry\n", path);
        return FileSystem_FailWith(PLATFORM_ERROR_NOT_SUPPORTED);
    }
    const SysFileBuffer entry = {
        line, snprintf(line, sizeof(line), "r %s\nr %s\n", escapedPath, escapedConf)};
    uint32_t failure = 0;
    // The file was created with 0600; this makes it readable to others. It is skipped when the
    // write failed, which has then set failure itself.
    if (SysFile_Write(fd, &entry, 1, &failure) && fchmod(fd, 0644) != 0)
        failure = PlatformLinux_ErrorFromErrno(errno, 0);
    // Flushed so that the request survives a sudden restart.
    if (failure == 0)
        SysFile_Sync(fd, &failure);
    close(fd);
    if (failure != 0) {
        // A half-written entry must not be left for the next boot to read.
        unlink(conf);
        return FileSystem_FailWith(failure);
    }
    return 1;
}

/* ---- Free space ----------------------------------------------------- */

int Platform_GetDiskSpaceFromPath(const char *path, uint64_t *freeBytes) {
    CLASS_CHECK_POINTER(freeBytes);
    *freeBytes = 0;
    if (!FileSystem_CheckPath(path))
        return 0;
    char probe[PATH_MAX];
    snprintf(probe, sizeof(probe), "%s", path);
    // The result counts the blocks open to ordinary users, without those reserved for root, times
    // the fragment size: 1000 blocks of 4096 bytes are 4096000.
    struct statvfs vfs;
    // A path still to be created counts on the file system of its nearest
    // existing parent.
    while (statvfs(probe, &vfs) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return FileSystem_Fail(errno);
        // Cuts the last part off and asks again: "/data/new/a.txt", then "/data/new", then
        // "/data".
        char *slash = strrchr(probe, '/');
        if (slash == NULL) {
            // A relative name with no slash left is judged by the current folder.
            snprintf(probe, sizeof(probe), ".");
        } else if (slash == probe) {
            // The slash is the root itself and must stay, or the path would become empty.
            probe[1] = 0;
        } else {
            *slash = 0;
        }
    }
    *freeBytes = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
    return 1;
}

/* ---- Finding files -------------------------------------------------- */

struct PlatformFind {
    // The complete sorted listing, owned by this object and NULL until the first match.
    PlatformFindEntry *Entries;
    int32_t Count;
    // Allocated slots, not used ones; freeing needs the same size that was allocated.
    int32_t Capacity;
    // Index of the entry the next call hands out; the first one has gone out with the opening
    // call.
    int32_t Next;
};

// Folds A to Z by adding 32 and leaves other bytes alone, so the result does not depend on the
// locale and UTF-8 bytes must match exactly.
static char FileSystem_Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

// Windows wildcards: '*' any run, '?' one character, ASCII case ignored.
static int FileSystem_MatchName(const char *name, const char *pattern) {
    // As on Windows, "*.*" also matches names without a dot, which the loop below would refuse.
    if (strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0)
        return 1;
    const char *starP = NULL, *starN = NULL;
    while (*name) {
        if (*pattern == '*') {
            // Lets the star match nothing at first and notes where to come back to. The latest
            // star is enough, since an earlier one need not be widened once a later one is
            // reached.
            starP = pattern++;
            starN = name;
            continue;
        }
        if (*pattern && (*pattern == '?' || FileSystem_Fold(*pattern) == FileSystem_Fold(*name))) {
            pattern++;
            name++;
            continue;
        }
        if (starP == NULL)
            return 0;
        // On a mismatch the last star takes one more character. With "*ab" and "aab" the first try
        // fails at the second "a"; the retry from index 1 matches "ab".
        pattern = starP + 1;
        name = ++starN;
    }
    while (*pattern == '*') pattern++;
    // The name is used up and trailing stars match nothing. What is left needs a character, so
    // "a?" does not match "a".
    return *pattern == 0;
}

static int FileSystem_CompareNames(const void *a, const void *b) {
    const char *x = ((const PlatformFindEntry *)a)->Name, *y = ((const PlatformFindEntry *)b)->Name;
    const int folded = strcasecmp(x, y);
    // Names equal but for case can share a Linux folder, and qsort keeps no order among equals.
    // The exact comparison settles it: "README" comes before "readme".
    return folded != 0 ? folded : strcmp(x, y);
}

static void FileSystem_FreeFind(PlatformFind *find) {
    if (find->Entries != NULL)
        MEMORY_FREE(find->Entries, (int64_t)find->Capacity * (int64_t)sizeof(PlatformFindEntry),
                    MEMORY_HEAP);
    MEMORY_FREE(find, sizeof(PlatformFind), MEMORY_HEAP);
}

static void FileSystem_Grow(PlatformFind *find) {
    // Grows 32, 64, 128 and so on, so long listings are seldom copied. The array moves, so
    // pointers to entries taken earlier are no longer valid.
    const int32_t capacity = find->Capacity ? find->Capacity * 2 : 32;
    PlatformFindEntry *entries = (PlatformFindEntry *)MEMORY_ALLOC(
        (int64_t)capacity * (int64_t)sizeof(PlatformFindEntry), MEMORY_HEAP);
    if (find->Entries != NULL) {
        memcpy(entries, find->Entries, (size_t)find->Count * sizeof(PlatformFindEntry));
        MEMORY_FREE(find->Entries, (int64_t)find->Capacity * (int64_t)sizeof(PlatformFindEntry),
                    MEMORY_HEAP);
    }
    find->Entries = entries;
    find->Capacity = capacity;
}

// Reads the whole folder at once and hands out the first match. On success the caller owns *find
// and must give it to Platform_FindClose; on failure there is nothing to close.
int Platform_FindFirstFile(const char *pattern, PlatformFindEntry *entry, PlatformFind **find) {
    if (entry == NULL || find == NULL)
        return FileSystem_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    *find = NULL;
    memset(entry, 0, sizeof(*entry));
    if (!FileSystem_CheckPath(pattern))
        return 0;
    char folder[PATH_MAX];
    const char *name = FileSystem_BaseName(pattern);
    if (name == pattern)
        snprintf(folder, sizeof(folder), ".");
    else if (name == pattern + 1)
        snprintf(folder, sizeof(folder), "/");
    else
        snprintf(folder, sizeof(folder), "%.*s", (int)(name - pattern - 1), pattern);
    if (name[0] == 0)
        name = "*";  // "dir/" lists the folder

    DIR *dir = opendir(folder);
    if (dir == NULL) {
        // A missing folder is path not found, while a folder without a match is file not found
        // further down.
        const int error = errno;
        return FileSystem_FailWith(error == ENOENT ? PLATFORM_ERROR_PATH_NOT_FOUND
                                                   : PlatformLinux_ErrorFromErrno(error, 0));
    }
    PlatformFind *result = (PlatformFind *)MEMORY_ALLOC(sizeof(PlatformFind), MEMORY_HEAP);
    const int folderFd = dirfd(dir);
    struct dirent *item;
    while ((item = readdir(dir)) != NULL) {
        // readdir also delivers "." and "..", which "*" matches, as in Windows listings.
        if (!FileSystem_MatchName(item->d_name, name))
            continue;
        if (strlen(item->d_name) >= PLATFORM_FIND_NAMESIZE)
            continue;  // cannot be named back
        struct statx sx;
        // Looks the name up relative to the open folder, so no path has to be put together. Links
        // are not followed and appear as reparse entries.
        if (statx(folderFd, item->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                  &sx) != 0)
            continue;  // gone meanwhile
        if (result->Count == result->Capacity)
            FileSystem_Grow(result);
        // Taken after a possible FileSystem_Grow, which would have moved the array under it.
        PlatformFindEntry *e = &result->Entries[result->Count++];
        memset(e, 0, sizeof(*e));
        e->Attributes = FileSystem_Attributes(&sx, item->d_name);
        Time_ConvertToTm(&e->CreationTime, (double)FileSystem_CreationTime(&sx));
        Time_ConvertToTm(&e->LastAccessTime, (double)FileSystem_Seconds(&sx.stx_atime));
        Time_ConvertToTm(&e->LastWriteTime, (double)FileSystem_Seconds(&sx.stx_mtime));
        e->Size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
        snprintf(e->Name, sizeof(e->Name), "%s", item->d_name);
    }
    closedir(dir);
    if (result->Count == 0) {
        FileSystem_FreeFind(result);
        return FileSystem_FailWith(PLATFORM_ERROR_FILE_NOT_FOUND);
    }
    // readdir gives names in no defined order; sorting makes the listing repeatable.
    qsort(result->Entries, (size_t)result->Count, sizeof(PlatformFindEntry),
          FileSystem_CompareNames);
    *entry = result->Entries[0];
    result->Next = 1;
    *find = result;
    return 1;
}

// Hands out copies from the snapshot, so files created or deleted since the first call do not
// change the sequence.
int Platform_FindNextFile(PlatformFind *find, PlatformFindEntry *entry) {
    if (find == NULL || entry == NULL)
        return FileSystem_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    // Next stays at the end, so further calls give the same answer.
    if (find->Next >= find->Count)
        return FileSystem_FailWith(18);  // no more files
    *entry = find->Entries[find->Next++];
    return 1;
}

// Clears the caller's pointer, so closing it a second time does nothing and still answers 1.
int Platform_FindClose(PlatformFind **find) {
    if (find == NULL)
        return 0;
    if (*find != NULL)
        FileSystem_FreeFind(*find);
    *find = NULL;
    return 1;
}
