// safesave-linux.cpp - the atomic file replacement: a temporary file beside
// the target (platform/tempfile.h) that takes the target's mode and owner,
// found through links with POSIX calls.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "core/errors.h"
#include "core/sysfile.h"
#include "core/text.h"
#include "linux/platform-linux.h"
#include "platform/safesave.h"
#include "platform/tempfile.h"

// Replaces a document in one step, so that a reader finds either the old content or the complete
// new one. Both save functions create a temporary file in the target's folder, let SafeSave_Fill
// set its rights, write and sync it, then close it and rename it over the target. The caller's
// writeDocument sees only a stream, whose callbacks gather bytes in a SafeSaveFile and pass them
// to the descriptor in blocks. A failure before the rename removes the temporary file and leaves
// the target untouched, with stage telling how far the save came.
#define SAFESAVE_BUFFERSIZE 65536

// Shared by all threads of the process; together with the process id it keeps concurrent saves
// from choosing the same temporary name.
static uint32_t SafeSaveSerial = 0;  // atomic: temporary names of the folder form

// Context of both stream callbacks for one save. Used stays between 0 and SAFESAVE_BUFFERSIZE, and
// once Error is set no later flush writes again.
struct SafeSaveFile {
    int32_t Handle;
    uint32_t Error;  // Win32 code of the first failed write
    Stream *Face;
    int32_t Used;
    uint8_t Buffer[SAFESAVE_BUFFERSIZE];
};

// Returns 0 so that a caller can log and fail in one statement. It is also used as a plain log
// call when only the folder sync failed.
static int SafeSave_Fail(const char *operation, const char *path, uint32_t error) {
    Debug_Printf("File_SaveAtomically %s(%s) failed [LE: %d]\n", operation, path, (int)error);
    return 0;
}

// Used goes back to 0 only after a successful write. After a failure the error stays, so the final
// flush in SafeSave_Fill fails too, even if writeDocument ignored it.
static int SafeSave_Flush(SafeSaveFile *file) {
    if (file->Error != 0)
        return 0;
    if (file->Used == 0)
        return 1;
    SysFileBuffer part = {file->Buffer, file->Used};
    if (!SysFile_Write(file->Handle, &part, 1, &file->Error)) {
        Stream_SetErrorIfNone(file->Face, WEBGET_ERROR_OS, file->Error);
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
        // A full buffer is flushed only when more bytes arrive. With 65530 bytes held and 10 to
        // add, 6 are copied, the buffer is flushed, and the other 4 start the next block.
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
    // If the link cannot be resolved, for example because it dangles, target keeps the path as
    // given.
    if (realpath(path, resolved) != NULL)
        String_Copy(target, resolved, (int32_t)size);
}

// Fills the open temporary file: mode and owner first (so the file never
// shows more than it should), then the document, then the sync. A new file
// gets mode (~0: as created) and owner. The handle stays open for the
// caller. *failed names the failing step.
static int SafeSave_Fill(int32_t handle, const struct stat *original, uint32_t mode, uint32_t owner,
                         SafeSaveWriteFunction writeDocument, void *context, int32_t *stage,
                         const char **failed, uint32_t *error) {
    // An existing file's permission bits win over the mode argument: st_mode 0100640 gives 0640.
    uint32_t bits = original != NULL ? (uint32_t)(original->st_mode & 07777) : mode;
    uid_t uid = original != NULL ? original->st_uid : (uid_t)owner;
    // A gid of -1 tells fchown to leave the group as it is.
    gid_t gid = original != NULL ? original->st_gid : (gid_t)-1;
    // fchmod is not subject to the umask, so the file ends with exactly these bits whatever it was
    // created with.
    if (bits != (uint32_t)-1 && fchmod(handle, bits) != 0) {
        *failed = "fchmod", *stage = SAFESAVE_STAGE_COMMIT;
        *error = PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    // Giving a file to another user normally takes root, so other users skip this step and the new
    // file stays theirs.
    if (geteuid() == 0 && uid != (uid_t)-1 && fchown(handle, uid, gid) != 0) {
        *failed = "fchown", *stage = SAFESAVE_STAGE_COMMIT;
        *error = PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    // The 64 KB buffer makes this too large to put on the stack lightly. Only Handle and Face are
    // set below; Used and Error have to start at 0, which is left to Memory_Alloc.
    SafeSaveFile *file =
        (SafeSaveFile *)Memory_Alloc(sizeof(SafeSaveFile), MEMORY_HEAP, __FILE__, __LINE__);
    file->Handle = handle;
    Stream_Create(&file->Face);
    Stream_SetWriteFunction(file->Face, file, SafeSave_StreamWrite);
    Stream_SetFlushFunction(file->Face, file, SafeSave_StreamFlush);
    int ok = 1;
    // The flush writes the last, partly filled block. The error can be 0 here when writeDocument
    // gave up for a reason of its own.
    if (!writeDocument(context, file->Face) || !SafeSave_Flush(file))
        ok = 0, *failed = "write", *error = file->Error, *stage = SAFESAVE_STAGE_WRITE;
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an empty or partial file.
    if (ok && !SysFile_Sync(handle, error))
        ok = 0, *failed = "fsync", *stage = SAFESAVE_STAGE_WRITE;
    // The stream's callbacks point to file, so the stream goes first.
    Stream_Delete(&file->Face);
    Memory_Free(file, sizeof(SafeSaveFile), MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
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
    struct stat original;
    int hasOriginal = stat(target, &original) == 0;

    // Mode 0666 lets the umask decide for a new file; an existing file's
    // bits are copied.
    TempFile temp;
    uint32_t error = 0;
    if (!TempFile_CreateBeside(target, 0666, &temp, &error)) {
        *stage = SAFESAVE_STAGE_CREATE;
        // Without a temporary path to show, the log names the caller's path.
        if (temp.Path[0] == 0)
            return SafeSave_Fail("name", path, error);
        return SafeSave_Fail("open", temp.Path, error);
    }
    const char *failed = NULL;
    // The two -1 values matter only without an original: a new file then keeps the mode it was
    // created with, 0644 under umask 022, and its owner.
    int ok = SafeSave_Fill(temp.Handle, hasOriginal ? &original : NULL, (uint32_t)-1, (uint32_t)-1,
                           writeDocument, context, stage, &failed, &error);
    // The close happens even after a failure, but its error counts only if nothing failed earlier.
    // Some file systems report a lost write only here, so it comes before the commit.
    if (!SysFile_Close(&temp.Handle) && ok)
        ok = 0, failed = "close", error = Platform_GetLastError(), *stage = SAFESAVE_STAGE_WRITE;

    uint32_t folderError = 0;
    if (ok && !TempFile_Commit(&temp, target, TEMPFILE_REPLACE | TEMPFILE_SYNCFOLDER, &error,
                               &folderError))
        ok = 0, failed = "rename", *stage = SAFESAVE_STAGE_COMMIT;
    if (!ok) {
        TempFile_Discard(&temp);
        return SafeSave_Fail(failed, path, error);
    }
    // The new file is in place; a folder that cannot be synced is logged.
    if (folderError != 0)
        SafeSave_Fail("sync folder", temp.Folder, folderError);
    return 1;
}

// Works relative to an open folder descriptor. Unlike File_SaveAtomically it does not follow a
// link at name but refuses it, like anything else that is not a regular file.
int File_SaveAtomicallyAt(int32_t folder, const char *name, uint32_t mode, uint32_t owner,
                          SafeSaveWriteFunction writeDocument, void *context, int32_t *stage) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(writeDocument);
    int32_t ignored = 0;
    if (stage == NULL)
        stage = &ignored;
    *stage = SAFESAVE_STAGE_CREATE;
    struct stat original;
    int hasOriginal = fstatat(folder, name, &original, AT_SYMLINK_NOFOLLOW) == 0;
    if (hasOriginal && !S_ISREG(original.st_mode))
        return SafeSave_Fail("target", name, PlatformLinux_SetLastErrorFromErrno(EISDIR));

    char temp[NAME_MAX + 1];
    int32_t handle = -1;
    for (int32_t attempt = 0; attempt < 100 && handle < 0; attempt++) {
        // Relaxed order is enough, since only the uniqueness of the number matters.
        uint32_t serial = __atomic_fetch_add(&SafeSaveSerial, 1, __ATOMIC_RELAXED);
        // For name "a.txt", process 42 and serial 7 this gives ".a.txt.42.7.tmp".
        String_Print(temp, sizeof temp, ".%s.%u.%u.tmp", name, Platform_GetCurrentProcessId(),
                     serial);
        // O_EXCL makes an existing name fail with EEXIST, and the loop then tries the next serial.
        // Any other error would recur, so it ends the loop.
        handle = openat(folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        (mode_t)mode);
        if (handle < 0 && errno != EEXIST)
            break;
    }
    if (handle < 0)
        return SafeSave_Fail("open", temp, PlatformLinux_SetLastErrorFromErrno(errno));

    const char *failed = NULL;
    uint32_t error = 0;
    int ok = SafeSave_Fill(handle, hasOriginal ? &original : NULL, mode, owner, writeDocument,
                           context, stage, &failed, &error);
    if (!SysFile_Close(&handle) && ok)
        ok = 0, failed = "close", error = Platform_GetLastError(), *stage = SAFESAVE_STAGE_WRITE;
    // Both names are in the same folder, so the rename stays within one file system and replaces
    // the target atomically.
    if (ok && renameat(folder, temp, folder, name) != 0)
        ok = 0, failed = "rename", *stage = SAFESAVE_STAGE_COMMIT,
        error = PlatformLinux_SetLastErrorFromErrno(errno);
    if (!ok) {
        // The last error is saved around the cleanup so that the caller still sees the reason for
        // the failure.
        uint32_t kept = Platform_GetLastError();
        unlinkat(folder, temp, 0);
        Platform_SetLastError(kept);
        return SafeSave_Fail(failed, name, error);
    }
    *stage = SAFESAVE_STAGE_NONE;
    // The new file is in place; a folder that cannot be synced is logged.
    if (fsync(folder) != 0)
        SafeSave_Fail("sync folder", name, PlatformLinux_ErrorFromErrno(errno, 0));
    return 1;
}
