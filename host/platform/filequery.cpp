// filequery.cpp - questions about files by path (existence, kind, links,
// size, mode, attributes, times) and making missing folder levels, each on
// an expanded and normalised path.
#include "platform/filequery.h"

#include <string.h>

#include "core/core.h"
#include "core/datetime.h"
#include "core/text.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/platform.h"

// Expands and normalises into out (PATH_CAPACITY); 206 when it would cut.
static int File_PreparePath(const char *path, char *out) {
    if (path == NULL) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!Path_Expand(path, out, PATH_CAPACITY)) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

// The record is zeroed before the path is looked at, so a path that cannot be prepared leaves
// zeros and not stack contents. The other queries here build on this answer.
int File_Stat(const char *path, PlatformFileStat *stat) {
    CLASS_CHECK_POINTER(stat);
    memset(stat, 0, sizeof(*stat));
    char full[PATH_CAPACITY];
    if (!File_PreparePath(path, full))
        return 0;
    return Platform_GetFileStat(full, stat);
}

int File_Exists(const char *path) {
    PlatformFileStat stat;
    return File_Stat(path, &stat);
}

// Platform_GetFileStat follows links, so a link to a folder answers 1 as well; ask File_IsLink
// first where the difference matters.
int File_IsDirectory(const char *path) {
    PlatformFileStat stat;
    return File_Stat(path, &stat) && (stat.Mode & PLATFORM_MODE_DIRECTORY) != 0;
}

int File_ExistsAsDirectory(const char *path) {
    return File_IsDirectory(path);
}

int File_IsDirectoryEmpty(const char *path) {
    // Two bytes more than Path_Expand may fill: the longest result, PATH_CAPACITY - 1 characters,
    // still has room for "/", "*" and the terminator.
    char pattern[PATH_CAPACITY + 2];
    if (path == NULL || !Path_Expand(path, pattern, PATH_CAPACITY))
        return 1;
    const size_t length = strlen(pattern);
    if (length == 0 || pattern[length - 1] != '/')
        strcat(pattern, "/");
    strcat(pattern, "*");
    PlatformFindEntry entry;
    PlatformFind *find = NULL;
    if (!Platform_FindFirstFile(pattern, &entry, &find))
        return 1;
    int empty = 1;
    // Platform_FindFirstFile has already filled entry, so the test comes before the first step.
    // One real name settles the answer, and the break still passes through Platform_FindClose.
    do {
        if (strcmp(entry.Name, ".") != 0 && strcmp(entry.Name, "..") != 0) {
            empty = 0;
            break;
        }
    } while (Platform_FindNextFile(find, &entry));
    Platform_FindClose(&find);
    return empty;
}

// A path whose attributes cannot be read, such as a missing one, also answers 0. File_ResolveLink
// relies on this to end its walk.
int File_IsLink(const char *path) {
    uint32_t attributes = 0;
    return Platform_GetFileAttributes(0, path, &attributes) &&
           (attributes & PLATFORM_FILE_ATTRIBUTE_REPARSE) != 0;
}

// Gives the whole target or an empty string, never a cut one. A target of 10 bytes needs a
// capacity of 11 for its terminator; with 10 it fails with 206. A capacity below 1 leaves out
// untouched.
int File_ReadLink(const char *path, char *out, int32_t capacity) {
    CLASS_CHECK_POINTER(out);
    char target[PLATFORM_SYMLINKSIZE];
    if (capacity < 1 || !Platform_GetSymlinkTarget(path, target)) {
        if (capacity > 0)
            out[0] = 0;
        return 0;
    }
    const size_t length = strlen(target);
    if (length >= (size_t)capacity) {
        out[0] = 0;
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(out, target, length + 1);
    return 1;
}

int File_SetSecurity(const char *path, const char *group) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(group);
    return Platform_SetFileSecurity(path, group);
}

// Walks the chain one link at a time in current and writes out only at the end, so each failure
// leaves out empty. A path that is no link comes back as it was given, and a last target that does
// not exist still counts as resolved, because File_IsLink answers 0 for it.
int File_ResolveLink(const char *path, char *out) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(out);
    char current[PATH_CAPACITY];
    out[0] = 0;
    if (!Path_CopyWhole(current, PATH_CAPACITY, path)) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    for (int32_t step = 0; File_IsLink(current); step++) {
        // Steps 0 to 24 follow a link each; a path that is still a link after those 25 fails here.
        if (step == 25) {                 // a loop of links, or a chain too long to trust
            Platform_SetLastError(1921);  // the name cannot be resolved
            return 0;
        }
        char target[PATH_CAPACITY];
        if (!Platform_GetSymlinkTarget(current, target))
            return 0;
        if (target[0] != '/') {  // relative to the link's folder
            // The folder part of the link with its slash, then the target: for "/a/b/link"
            // pointing to "../c", position is 5 and joined becomes "/a/b/../c". The memcpy writes
            // no terminator; the strcpy behind it supplies one. The double size lets the join be
            // built first and its length checked afterwards by Path_CopyWhole.
            char joined[2 * PATH_CAPACITY];
            int32_t position = 0;
            Path_FindFileName(current, &position);
            memcpy(joined, current, (size_t)position);
            strcpy(joined + position, target);
            if (!Path_CopyWhole(target, PATH_CAPACITY, joined)) {
                Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
                return 0;
            }
        }
        if (!Path_Normalize(target, PATH_CAPACITY, 0, '/'))
            return 0;
        memcpy(current, target, sizeof(current));
    }
    memcpy(out, current, sizeof(current));
    return 1;
}

// An empty file and a failure both give size 0; only the answer tells them apart.
int File_GetPathSize(const char *path, int64_t *size) {
    CLASS_CHECK_POINTER(size);
    PlatformFileStat stat;
    const int result = File_Stat(path, &stat);
    *size = result ? stat.Size : 0;
    return result;
}

// Stores the failure and logs it with the operation's name; answers 0.
static int File_QueryFailed(const char *operation, const char *path, uint32_t *lastError) {
    *lastError = Platform_GetLastError();
    // The error was stored before this call, so nothing the logging does to the thread's last
    // error can change what the caller gets.
    Debug_Printf("%s(%s) failed [LE: %d]\n", operation, path != NULL ? path : "",
                 (int32_t)*lastError);
    return 0;
}

int File_GetMode(const char *path, uint32_t *mode, uint32_t *lastError) {
    CLASS_CHECK_POINTER(mode);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    *mode = 0;
    PlatformFileStat stat;
    if (!File_Stat(path, &stat))
        return File_QueryFailed("GetMode", path, lastError);
    *mode = stat.Mode;
    return 1;
}

// The steps are joined by ||, so the first one that fails ends the chain and its error is the one
// File_QueryFailed picks up. The stat makes a path that cannot be queried fail before a mode
// change is tried.
int File_SetMode(const char *path, uint32_t mode, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY];
    PlatformFileStat stat;
    if (!File_PreparePath(path, full) || !Platform_GetFileStat(full, &stat) ||
        !Platform_SetFileMode(full, mode))
        return File_QueryFailed("SetMode", path, lastError);
    return 1;
}

int File_GetAttributes(const char *path, uint32_t *attributes, uint32_t *lastError) {
    CLASS_CHECK_POINTER(attributes);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    *attributes = 0;
    char full[PATH_CAPACITY];
    if (!File_PreparePath(path, full) || !Platform_GetFileAttributes(0, full, attributes))
        return File_QueryFailed("GetAttributes", path, lastError);
    return 1;
}

int File_SetAttributes(const char *path, uint32_t attributes, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY];
    if (!File_PreparePath(path, full) || !Platform_SetFileAttributes(0, full, attributes))
        return File_QueryFailed("SetAttributes", path, lastError);
    return 1;
}

// Shared body of the two time getters. creation picks which slot of Platform_GetFileTime receives
// &when; the other is NULL, so just one time is fetched. operation is only the name used in the
// log line.
static int File_GetTime(const char *operation, const char *path, int creation, double *time,
                        uint32_t *lastError) {
    CLASS_CHECK_POINTER(time);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    *time = 0;
    char full[PATH_CAPACITY];
    struct tm when;
    PlatformFileStat stat;
    if (!File_PreparePath(path, full) || !Platform_GetFileStat(full, &stat) ||
        !Platform_GetFileTime(full, 0, 0, creation ? &when : NULL, NULL, creation ? NULL : &when) ||
        !Time_ConvertFromTm(&when, time))
        return File_QueryFailed(operation, path, lastError);
    return 1;
}

int File_GetCreationTime(const char *path, double *time, uint32_t *lastError) {
    return File_GetTime("GetCreationTime", path, 1, time, lastError);
}

int File_GetModifiedTime(const char *path, double *time, uint32_t *lastError) {
    return File_GetTime("GetModifiedTime", path, 0, time, lastError);
}

int File_SetModifiedTime(const char *path, uint32_t *lastError, double time) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY];
    struct tm when;
    PlatformFileStat stat;
    if (!File_PreparePath(path, full) || !Platform_GetFileStat(full, &stat))
        return File_QueryFailed("SetModifiedTime", path, lastError);
    if (!Time_ConvertToTm(&when, time)) {
        // File_QueryFailed reads the thread's last error, so the reason for a time that does not
        // convert has to be put there first.
        Platform_SetLastError(PLATFORM_ERROR_INVALID_DATA);
        return File_QueryFailed("SetModifiedTime", path, lastError);
    }
    if (!Platform_SetFileTime(full, 0, 0, NULL, NULL, &when))
        return File_QueryFailed("SetModifiedTime", path, lastError);
    return 1;
}

// Recursive: cuts path at its last slash, makes the parent, puts the slash back, then makes this
// level. For "/a/b/c" with only "/a" present, it descends to "/a", finds it, and makes "/a/b" and
// then "/a/b/c". path is edited in place, so it must be a writable buffer, and it is whole again
// on return.
static int File_CreateLevels(char *path, int verbose, uint32_t *lastError) {
    if (path[0] == 0)
        return 1;
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && path[2] == 0)
        return 1;  // a bare drive
    PlatformFileStat stat;
    if (Platform_GetFileStat(path, &stat))
        return 1;
    char *slash = strrchr(path, '/');
    // A slash at index 0 is the root and is not cut, which would leave an empty path.
    if (slash != NULL && slash > path) {
        *slash = 0;
        const int parent = File_CreateLevels(path, verbose, lastError);
        *slash = '/';
        if (!parent)
            return 0;
    }
    if (Platform_CreateDirectory(path)) {
        if (verbose)
            Debug_Printf("Create directory [%s]\n", path);
        return 1;
    }
    // Taken at once, since the stat below may replace the thread's last error. Losing a race to
    // another creator counts as success only if what now exists is a directory.
    const uint32_t error = Platform_GetLastError();
    if (error == PLATFORM_ERROR_ALREADY_EXISTS && Platform_GetFileStat(path, &stat) &&
        (stat.Mode & PLATFORM_MODE_DIRECTORY))
        return 1;  // made meanwhile by someone else
    *lastError = error;
    Debug_Printf("Unable to create directory (%s) [LE: %d:%.8X]\n", path, (int32_t)error, error);
    return 0;
}

int File_CreateDirectoryTree(const char *path, int pathIsFile, int verbose, uint32_t *lastError) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(lastError);
    char pipes[PATH_CAPACITY];
    // The pipes[0] test matters: comparing zero characters always matches, so an empty pipe folder
    // would make every path look like a pipe and nothing would be created. The comparison uses
    // path as given, before expansion.
    if (Platform_GetSpecialFolder(PLATFORM_FOLDER_PIPEPATH, pipes, sizeof(pipes)) && pipes[0] &&
        strncasecmp(path, pipes, strlen(pipes)) == 0)
        return 1;
    char full[PATH_CAPACITY];
    if (!Path_Expand(path, full, PATH_CAPACITY)) {
        *lastError = PLATFORM_ERROR_FILENAME_EXCED_RANGE;
        Platform_SetLastError(*lastError);
        return 0;
    }
    if (pathIsFile)
        Path_RemoveFileName(full);
    // Removing the file name may leave nothing; normalising is then skipped and File_CreateLevels
    // answers 1 for the empty path.
    if (full[0] && !Path_Normalize(full, PATH_CAPACITY, 0, '/'))
        return 0;
    if (verbose)
        Debug_Printf("Check directory [%s]\n", full);
    return File_CreateLevels(full, verbose, lastError);
}

// The quiet form. File_CreateDirectoryTree does not clear *lastError itself, so it is zeroed here
// before the call.
int File_CreateDirectory(const char *path, int pathIsFile, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    return File_CreateDirectoryTree(path, pathIsFile, 0, lastError);
}
