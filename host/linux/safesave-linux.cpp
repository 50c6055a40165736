// safesave-linux.cpp - the atomic file replacement on POSIX calls.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/core.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/safesave.h"

#define SAFESAVE_BUFFERSIZE 65536

struct SafeSaveFile {
    int Fd;
    int Error;  // errno of the first failed write
    Stream *Face;
    int32_t Used;
    uint8_t Buffer[SAFESAVE_BUFFERSIZE];
};

static std::atomic<uint32_t> SafeSaveCounter{0};

static int SafeSave_Fail(const char *operation, const char *path, int error) {
    Debug_Printf("File_SaveAtomically %s(%s) failed [LE: %d]\n", operation, path, error);
    return 0;
}

static int SafeSave_WriteAll(int fd, const uint8_t *data, size_t length, int *error) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return 0;
        }
        if (written == 0) {
            *error = ENOSPC;
            return 0;
        }
        data += written;
        length -= (size_t)written;
    }
    return 1;
}

static int SafeSave_Flush(SafeSaveFile *file) {
    if (file->Error != 0)
        return 0;
    if (file->Used == 0)
        return 1;
    if (!SafeSave_WriteAll(file->Fd, file->Buffer, (size_t)file->Used, &file->Error)) {
        Stream_SetErrorIfNone(file->Face, WEBGET_ERROR_OS, (uint32_t)file->Error);
        return 0;
    }
    file->Used = 0;
    return 1;
}

static int SafeSave_StreamWrite(void *context, const void *data, int32_t length, int32_t *count) {
    SafeSaveFile *file = (SafeSaveFile *)context;
    *count = 0;
    const uint8_t *bytes = (const uint8_t *)data;
    while (length > 0) {
        if (file->Used == SAFESAVE_BUFFERSIZE && !SafeSave_Flush(file))
            return 0;
        int32_t room = SAFESAVE_BUFFERSIZE - file->Used;
        int32_t chunk = length < room ? length : room;
        memcpy(file->Buffer + file->Used, bytes, (size_t)chunk);
        file->Used += chunk;
        bytes += chunk;
        length -= chunk;
        *count += chunk;
    }
    return file->Error == 0;
}

static int SafeSave_StreamFlush(void *context) {
    return SafeSave_Flush((SafeSaveFile *)context);
}

// The file that is really replaced: a symbolic link's target, so the link stays.
static void SafeSave_ResolveTarget(const char *path, char *target, size_t size) {
    String_Copy(target, path, (int32_t)size);
    struct stat link;
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode))
        return;
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != NULL)
        String_Copy(target, resolved, (int32_t)size);
}

static void SafeSave_SyncFolder(const char *folder) {
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SafeSave_Fail("open folder", folder, errno);
        return;
    }
    if (fsync(fd) != 0)
        SafeSave_Fail("fsync folder", folder, errno);
    close(fd);
}

int File_SaveAtomically(const char *path, SafeSaveWriteFunction writeDocument, void *context,
                        int32_t *stage) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(writeDocument);
    int32_t ignored = 0;
    if (stage == NULL)
        stage = &ignored;
    *stage = SAFESAVE_STAGE_NONE;

    char target[PATH_MAX];
    SafeSave_ResolveTarget(path, target, sizeof target);
    char folder[PATH_MAX];
    const char *slash = strrchr(target, '/');
    const char *base = slash != NULL ? slash + 1 : target;
    if (slash == NULL)
        String_Copy(folder, ".", sizeof folder);
    else if (slash == target)
        String_Copy(folder, "/", sizeof folder);
    else
        String_Copy(folder, target, (int32_t)(slash - target) + 1);

    struct stat original;
    int hasOriginal = stat(target, &original) == 0;

    // Create the temporary file: mode 0666 lets the umask decide for a new
    // file; an existing file's bits are copied below.
    char temporary[PATH_MAX];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        uint32_t serial = SafeSaveCounter.fetch_add(1);
        int32_t length = String_Print(temporary, sizeof temporary, "%s/.%s.%u.%u.tmp", folder, base,
                                      (uint32_t)getpid(), serial);
        if (length >= (int32_t)sizeof temporary - 1) {
            *stage = SAFESAVE_STAGE_CREATE;
            return SafeSave_Fail("name", path, ENAMETOOLONG);
        }
        fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *stage = SAFESAVE_STAGE_CREATE;
        return SafeSave_Fail("open", temporary, errno);
    }

    SafeSaveFile *file =
        (SafeSaveFile *)Memory_Alloc(sizeof(SafeSaveFile), MEMORY_HEAP, __FILE__, __LINE__);
    file->Fd = fd;
    Stream_Create(&file->Face);
    Stream_SetWriteFunction(file->Face, file, SafeSave_StreamWrite);
    Stream_SetFlushFunction(file->Face, file, SafeSave_StreamFlush);

    int ok = 1;
    const char *failed = NULL;
    int error = 0;
    if (hasOriginal) {
        if (fchmod(fd, original.st_mode & 07777) != 0) {
            ok = 0, failed = "fchmod", error = errno, *stage = SAFESAVE_STAGE_COMMIT;
        } else if (geteuid() == 0 && fchown(fd, original.st_uid, original.st_gid) != 0) {
            ok = 0, failed = "fchown", error = errno, *stage = SAFESAVE_STAGE_COMMIT;
        }
    }
    if (ok && (!writeDocument(context, file->Face) || !SafeSave_Flush(file))) {
        ok = 0, failed = "write", error = file->Error, *stage = SAFESAVE_STAGE_WRITE;
    }
    if (ok && fsync(fd) != 0)
        ok = 0, failed = "fsync", error = errno, *stage = SAFESAVE_STAGE_WRITE;
    if (close(fd) != 0 && ok)
        ok = 0, failed = "close", error = errno, *stage = SAFESAVE_STAGE_WRITE;
    Stream_Delete(&file->Face);
    Memory_Free(file, sizeof(SafeSaveFile), MEMORY_HEAP, __FILE__, __LINE__);

    if (ok && rename(temporary, target) != 0)
        ok = 0, failed = "rename", error = errno, *stage = SAFESAVE_STAGE_COMMIT;
    if (!ok) {
        unlink(temporary);
        return SafeSave_Fail(failed, path, error);
    }
    // The new file is in place; a folder that cannot be synced is logged.
    SafeSave_SyncFolder(folder);
    return 1;
}
