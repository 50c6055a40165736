// links.cpp - the portable half of the larger file-system services: one
// level of a directory copy, the times a copied directory is given, moves
// with progress and group grants on files.
#include "platform/links.h"

#include <string.h>

#include "core/core.h"
#include "platform/filequery.h"
#include "platform/groupgrant.h"
#include "platform/path.h"
#include "platform/platform-os.h"
#include "platform/platform.h"

// Copies directories, relays the progress of file moves and grants a group access to a path. A
// one-level copy turns both paths into prefixes ending in a separator, walks the source and gives
// each entry except the dot ones to Links_CopyEntry; the first failure ends the walk and leaves
// earlier copies in place. Failures travel through the thread's last error, so cleanup is ordered
// around saving or reading it.
#define LINKS_NOMOREFILES 18

int Platform_CopyDirectory(const char *source, const char *target, int useShell) {
    const int copied = useShell ? Platform_ShellCopy(source, target)
                                : Platform_CopyDirectoryContents(source, target);
    if (!copied)
        return 0;
    // The times go on last because adding entries to a directory updates its last-write time,
    // which would undo an earlier setting.
    struct tm creation, lastWrite;
    if (!Platform_GetFileTime(source, 0, 0, &creation, NULL, &lastWrite))
        return 0;
    return Platform_SetFileTime(target, 0, 0, &creation, NULL, &lastWrite);
}

// path + '/' in out (PATH_CAPACITY), leaving room for a name.
static int Links_FolderWithSeparator(const char *path, char *out) {
    // The 2 bytes cover one more character and the terminator, so the caller can append "*"
    // unchecked; longer names need their own length check.
    if (path == NULL || !Path_Expand(path, out, PATH_CAPACITY) ||
        !Path_Normalize(out, PATH_CAPACITY, 1, '/') || strlen(out) + 2 > PATH_CAPACITY) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

// One entry of a one-level copy: folders empty, links as links, files
// without replacing; the entry's last-write time kept.
static int Links_CopyEntry(const PlatformFindEntry *entry, const char *from, const char *to) {
    // Tested first, so that an entry with both the link and directory bits is copied as a link,
    // not as an empty folder.
    if (entry->Attributes & PLATFORM_FILE_ATTRIBUTE_REPARSE)
        return Platform_CopyLink(from, to);  // keeps its own times
    if (entry->Attributes & PLATFORM_FILE_ATTRIBUTE_DIRECTORY) {
        if (!Platform_CreateDirectory(to))
            return 0;
    } else if (!Platform_CopyFile(from, to, 1)) {
        return 0;
    }
    struct tm lastWrite = entry->LastWriteTime;
    return Platform_SetFileTime(to, 0, 0, NULL, NULL, &lastWrite);
}

int Platform_CopyDirectoryContents(const char *source, const char *target) {
    if (source == NULL || target == NULL || strchr(source, '*') != NULL) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    char from[PATH_CAPACITY], to[PATH_CAPACITY];
    if (!Links_FolderWithSeparator(source, from) || !Links_FolderWithSeparator(target, to))
        return 0;
    const size_t fromLength = strlen(from), toLength = strlen(to);
    char pattern[PATH_CAPACITY];
    memcpy(pattern, from, fromLength);
    strcpy(pattern + fromLength, "*");
    PlatformFindEntry entry;
    PlatformFind *find = NULL;
    // The search starts before the target is created, so a source that cannot be searched leaves
    // no new folder behind.
    if (!Platform_FindFirstFile(pattern, &entry, &find))
        return 0;
    uint32_t error = 0;
    if (!File_IsDirectory(to) && !File_CreateDirectory(to, 0, &error)) {
        Platform_FindClose(&find);
        Platform_SetLastError(error);
        return 0;
    }
    int result = 1;
    do {
        if (strcmp(entry.Name, ".") == 0 || strcmp(entry.Name, "..") == 0)
            continue;
        const size_t nameLength = strlen(entry.Name);
        // A 10-character prefix and a 5-character name need 16 bytes with the terminator, so a sum
        // equal to the capacity already fails.
        if (fromLength + nameLength >= PATH_CAPACITY || toLength + nameLength >= PATH_CAPACITY) {
            Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
            result = 0;
            break;
        }
        memcpy(from + fromLength, entry.Name, nameLength + 1);
        memcpy(to + toLength, entry.Name, nameLength + 1);
        result = Links_CopyEntry(&entry, from, to);
    } while (result && Platform_FindNextFile(find, &entry));
    // A 0 from Platform_FindNextFile can mean the end or an error; the last error tells them apart
    // and must be read before the find handle is closed.
    if (result && Platform_GetLastError() != LINKS_NOMOREFILES)
        result = 0;
    Platform_FindClose(&find);
    return result;
}

// The callback gets the paths stored in the record, not those passed in here, and any nonzero
// answer becomes 1; without a record or callback the move goes on.
int Platform_MoveProgressRoutine(void *record, const char *source, const char *destination,
                                 int64_t transferred, int64_t total) {
    (void)source;
    (void)destination;
    const PlatformProgressRecord *progress = (const PlatformProgressRecord *)record;
    if (progress == NULL || progress->Callback == NULL)
        return 1;
    return progress->Callback(progress->Context, progress->Source, progress->Destination,
                              transferred, total) != 0;
}

int Platform_MoveFileWithProgress(const char *from, const char *to, uint32_t flags, void *context,
                                  PlatformCopyProgressCallback callback) {
    if (from == NULL || to == NULL) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The record lives on this stack frame, so its pointer is valid only until this function
    // returns.
    PlatformProgressRecord record = {from, to, context, callback};
    return Platform_MoveFileProgress(0, from, to,
                                     flags | PLATFORM_MOVE_COPYALLOWED | PLATFORM_MOVE_WRITETHROUGH,
                                     Platform_MoveProgressRoutine, &record);
}

int Platform_SetFileSecurity(const char *path, const char *group) {
    PlatformSecurity *security = NULL;
    if (path == NULL || group == NULL || !Platform_SecurityCreateForGroup(group, &security)) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    const PlatformSecurityDescriptor *descriptor = NULL;
    Platform_SecurityGetDescriptor(security, &descriptor);
    uint32_t error = 0;
    // The descriptor was obtained from security, so the grant runs before the deletion; its error
    // is published afterwards so the deletion cannot replace it.
    const int result = PlatformOS_GrantPath(path, descriptor, &error);
    Platform_SecurityDelete(&security);
    if (!result)
        Platform_SetLastError(error);
    return result;
}
