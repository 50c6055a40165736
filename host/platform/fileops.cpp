// fileops.cpp - erasing, moving and copying with retries.
#include "platform/fileops.h"

#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "platform/dirlist.h"
#include "platform/file.h"
#include "platform/filequery.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/platform.h"

// One attempt of an operation: 1 on success, else 0 with the last error set.
typedef int (*FileAttemptFunction)(const char *first, const char *second, void *context);

// Packs the callback and its context into the single pointer that File_Retry hands to each
// attempt. The callback may be NULL, as it is for File_MoveFile.
typedef struct FileProgress {
    PlatformCopyProgressCallback Callback;
    void *Context;
} FileProgress;

// The shared retry loop. name is "<Op>(<paths>)" as the lines show it.
static int File_Retry(const char *name, int32_t tries, uint32_t *lastError,
                      FileAttemptFunction attempt, const char *first, const char *second,
                      void *context) {
    // With tries 3 and three failures, the retry lines show Try 0/3 and 1/3, the loop sleeps
    // twice, and the third failure goes straight to the final line. Retry lines thus carry the
    // zero-based number of the attempt that just failed.
    for (int32_t i = 0; i < tries; i++) {
        if (attempt(first, second, context)) {
            *lastError = 0;
            return 1;
        }
        *lastError = Platform_GetLastError();
        // The error was fetched straight after the attempt, before the sleep and the log output
        // could replace it.
        if (*lastError == PLATFORM_ERROR_CANCELLED)
            break;  // the caller asked to stop: no retry, no wait
        if (i + 1 < tries) {
            Platform_Sleep(FILE_RETRYSLEEPMS);
            Debug_Printf("Retrying %s [LE: %d Try: %d/%d]\n", name, (int)*lastError, (int)i,
                         (int)tries);
        }
    }
    Debug_Printf("%s failed [LE: %d]\n", name, (int)*lastError);
    return 0;
}

// Works in two stages, first the owner's write bit and then the read-only attribute. Each is read
// again after the change, so the result rests on what the file system reports and not on the set
// call alone.
int File_MakeWritable(const char *path) {
    // A link is left as it is and counts as writable, so erasing a link never alters the file it
    // points to.
    if (File_IsLink(path))
        return 1;
    uint32_t mode = 0, error = 0, attributes = 0;
    if (!File_GetMode(path, &mode, &error))
        return 0;
    if (!(mode & PLATFORM_MODE_OWNERWRITE)) {
        // With the POSIX write bit 0200, mode 0444 becomes 0644. The mask 0777 keeps only the
        // permission bits, so file type, set-id and sticky bits are not passed on.
        if (!File_SetMode(path, (mode | PLATFORM_MODE_OWNERWRITE) & 0777, &error) ||
            !File_GetMode(path, &mode, &error) || !(mode & PLATFORM_MODE_OWNERWRITE))
            return 0;
    }
    if (!File_GetAttributes(path, &attributes, &error))
        return 0;
    // For a folder the mode bit is enough; the read-only attribute is handled for other entries
    // only.
    if (attributes & PLATFORM_FILE_ATTRIBUTE_DIRECTORY)
        return 1;
    if (attributes & PLATFORM_FILE_ATTRIBUTE_READONLY) {
        if (!File_SetAttributes(path, attributes & ~PLATFORM_FILE_ATTRIBUTE_READONLY, &error) ||
            !File_GetAttributes(path, &attributes, &error))
            return 0;
    }
    return (attributes & PLATFORM_FILE_ATTRIBUTE_READONLY) == 0;
}

static int File_EraseAttempt(const char *path, const char *unused, void *context) {
    (void)unused;
    (void)context;
    // The result is ignored on purpose: the delete below decides, and its error is the one
    // File_Retry picks up. Running this in the attempt repeats it on every try.
    File_MakeWritable(path);
    return Platform_DeleteFile(NULL, path);
}

static int File_ErasePathAttempt(const char *path, const char *unused, void *context) {
    (void)unused;
    (void)context;
    File_MakeWritable(path);
    return Platform_RemoveDirectory(path);
}

// The path itself, not what a link points to.
static int File_IsRealDirectory(const char *path) {
    uint32_t attributes = 0;
    // The reparse test excludes links to folders, so File_EraseFile can still remove such a link
    // as an entry of its own.
    return Platform_GetFileAttributes(0, path, &attributes) &&
           (attributes & PLATFORM_FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & PLATFORM_FILE_ATTRIBUTE_REPARSE);
}

// Expands into full; on failure the error and the operation's failure line.
static int File_PrepareOne(const char *operation, const char *path, char *full,
                           uint32_t *lastError) {
    // The NULL test has to come first, as the path is expanded in the same expression. The
    // caller's buffer must hold PATH_CAPACITY characters, because that size is assumed here.
    if (path != NULL && Path_Expand(path, full, PATH_CAPACITY) &&
        Path_Normalize(full, PATH_CAPACITY, 0, '/'))
        return 1;
    *lastError =
        path == NULL ? PLATFORM_ERROR_INVALID_PARAMETER : PLATFORM_ERROR_FILENAME_EXCED_RANGE;
    Platform_SetLastError(*lastError);
    Debug_Printf("%s(%s) failed [LE: %d]\n", operation, path != NULL ? path : "", (int)*lastError);
    return 0;
}

// 1 when the path itself (a link too) is there. Otherwise 0: missing (the
// erase is done, *lastError 0) or not to be looked at, which is no proof
// that it is gone (*lastError set, failure line).
static int File_IsThere(const char *path, const char *operation, uint32_t *lastError) {
    if (Platform_PathExists(path))
        return 1;
    // Read at once, since the meaning of the 0 result depends on this code.
    const uint32_t error = Platform_GetLastError();
    if (error == PLATFORM_ERROR_FILE_NOT_FOUND || error == PLATFORM_ERROR_PATH_NOT_FOUND)
        return 0;
    *lastError = error;
    Debug_Printf("%s(%s) failed [LE: %d]\n", operation, path, (int)error);
    return 0;
}

int File_EraseFile(const char *path, int32_t tries, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    // The 16 spare characters cover the wrapping: "EraseFile(" and ")" add 11 to the longest path
    // that full can hold.
    char full[PATH_CAPACITY], name[PATH_CAPACITY + 16];
    if (!File_PrepareOne("EraseFile", path, full, lastError))
        return 0;
    // Erasing a file that is already gone is a success: the error is then 0 and the result 1. If
    // the path could not be examined, the error is set and the result is 0.
    if (!File_IsThere(full, "EraseFile", lastError))
        return *lastError == 0;
    // A folder is refused before the retry loop, so no time is spent waiting on something that
    // File_ErasePath has to do.
    if (File_IsRealDirectory(full)) {
        *lastError = PLATFORM_ERROR_ACCESS_DENIED;
        Platform_SetLastError(*lastError);
        Debug_Printf("Unable to get info to erase [%s]\n", path);
        return 0;
    }
    String_Print(name, sizeof(name), "EraseFile(%s)", full);
    return File_Retry(name, tries, lastError, File_EraseAttempt, full, NULL, NULL);
}

// Removes a single folder and not its contents; File_EraseTree empties it first. There is no
// existence check here, so a missing folder is left to Platform_RemoveDirectory to judge.
int File_ErasePath(const char *directory, int32_t tries, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY], name[PATH_CAPACITY + 16];
    if (!File_PrepareOne("ErasePath", directory, full, lastError))
        return 0;
    String_Print(name, sizeof(name), "ErasePath(%s)", full);
    return File_Retry(name, tries, lastError, File_ErasePathAttempt, full, NULL, NULL);
}

// Travels through the walk as its context: Tries goes down to each entry, and LastError brings an
// entry's error back up.
typedef struct FileEraseRecord {
    int32_t Tries;
    uint32_t LastError;
} FileEraseRecord;

static int File_EraseTreeEntry(DirectoryList *list, void *context, int32_t depth,
                               const char *path) {
    (void)depth;
    FileEraseRecord *record = (FileEraseRecord *)context;
    uint32_t error = 0;
    const int erased = DirectoryList_IsDirectory(list)
                           ? File_ErasePath(path, record->Tries, &error)
                           : File_EraseFile(path, record->Tries, &error);
    // A later success does not clear the error, so File_EraseTree can still report an entry that
    // failed.
    if (!erased)
        record->LastError = error;
    return erased;
}

int File_EraseTree(const char *path, int32_t tries, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY];
    if (!File_PrepareOne("EraseTree", path, full, lastError))
        return 0;
    if (!File_IsThere(full, "EraseTree", lastError))
        return *lastError == 0;
    // Links are tested before folders, so a link to a folder is erased as a link and the walk
    // never starts in its target.
    if (File_IsLink(full))
        return File_EraseFile(full, tries, lastError);  // the link, never its target
    if (!File_IsRealDirectory(full))
        return 0;
    alignas(void *) char memory[2048];  // the list lives on the stack, as the walk's own do
    // The list's size is known only at run time, so this guards the fixed buffer before anything
    // is constructed in it.
    CORE_ASSERT(DirectoryList_GetInstanceSize() <= (int32_t)sizeof(memory));
    DirectoryList_Construct(memory);
    DirectoryList *list = (DirectoryList *)memory;
    FileEraseRecord record = {tries, 0};
    DirectoryList_DisableTraceForce(list);
    // A folder can be removed only once it is empty. For a/b/c.txt the order is c.txt, then b, and
    // the final File_ErasePath removes a.
    DirectoryList_SetChildrenFirst(list);
    DirectoryList_SetCallback(list, &record, File_EraseTreeEntry);
    const int walked = DirectoryList_Enumerate(list, full, NULL);
    DirectoryList_Destruct(list);
    // An entry's own error is preferred, as it says why the erase failed. The thread's error is
    // used when no entry recorded one.
    if (!walked) {
        *lastError = record.LastError != 0 ? record.LastError : Platform_GetLastError();
        return 0;
    }
    return File_ErasePath(full, tries, lastError);
}

static int File_MoveAttempt(const char *source, const char *destination, void *context) {
    FileProgress *progress = (FileProgress *)context;
    // Context comes before callback here, while the copy call takes the callback first; keep the
    // two apart when editing.
    return Platform_MoveFileWithProgress(source, destination, PLATFORM_MOVE_REPLACE,
                                         progress->Context, progress->Callback);
}

static int File_CopyAttempt(const char *source, const char *destination, void *context) {
    FileProgress *progress = (FileProgress *)context;
    return Platform_CopyFileWithProgress(source, destination, progress->Callback,
                                         progress->Context);
}

// Makes the destination's folder (on failure "<Op>(<a>, <b>) unable to
// create destination directory"), then retries the move or copy.
static int File_TransferTo(const char *operation, FileAttemptFunction attempt, const char *source,
                           const char *destination, int32_t tries, uint32_t *lastError,
                           PlatformCopyProgressCallback progress, void *context) {
    // A failure to make the folder ends the operation at once. Only the move or copy itself is
    // retried.
    if (!File_CreateDirectory(destination, 1, lastError)) {
        Debug_Printf("%s(%s, %s) unable to create destination directory [LE: %d]\n", operation,
                     source, destination, (int)*lastError);
        return 0;
    }
    char name[2 * PATH_CAPACITY + 16];
    String_Print(name, sizeof(name), "%s(%s, %s)", operation, source, destination);
    // May live on the stack because File_Retry makes all its attempts before it returns.
    FileProgress record = {progress, context};
    return File_Retry(name, tries, lastError, attempt, source, destination, &record);
}

int File_MoveFile(const char *source, const char *destination, int32_t tries, uint32_t *lastError) {
    return File_MoveFileEx(source, destination, tries, lastError, NULL, NULL);
}

int File_MoveFileEx(const char *source, const char *destination, int32_t tries, uint32_t *lastError,
                    PlatformCopyProgressCallback progress, void *context) {
    CLASS_CHECK_POINTER(source);
    CLASS_CHECK_POINTER(destination);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    // Checked first so that a missing source neither creates destination folders nor waits through
    // retries. Unlike the erase functions, moves and copies pass the paths on without expanding
    // them here.
    if (!Platform_PathExists(source)) {
        *lastError = Platform_GetLastError();
        Debug_Printf("MoveFile(%s, %s) source does not exist\n", source, destination);
        return 0;
    }
    // No erase of the destination first: the rename replaces it in one
    // step, so a failed move still leaves it.
    return File_TransferTo("MoveFile", File_MoveAttempt, source, destination, tries, lastError,
                           progress, context);
}

int File_CopyFile(const char *source, const char *destination, int32_t tries, uint32_t *lastError,
                  PlatformCopyProgressCallback progress, void *context) {
    CLASS_CHECK_POINTER(source);
    CLASS_CHECK_POINTER(destination);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    // There is no source check as in File_MoveFileEx: a missing source shows up only in the copy
    // attempt, after the destination's folder has been made.
    return File_TransferTo("CopyFile", File_CopyAttempt, source, destination, tries, lastError,
                           progress, context);
}
