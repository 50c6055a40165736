// links.h - the larger file-system services: access checks, symbolic links,
// copying and moving whole directories, moving a file with progress,
// existence without following links and giving a file a group grant.
//
// Answers are 1 for success and 0 for failure, with the Win32 code of the
// failure as the calling thread's last error.
// Threads: any; nothing is shared.
#pragma once

#include <stdint.h>

#include "platform/filesystem.h"

#define PLATFORM_ACCESS_READ 0x1
#define PLATFORM_ACCESS_WRITE 0x2

#define PLATFORM_SYMLINKSIZE 320

// What a move with progress hands its copy: the caller's paths, context and
// callback.
typedef struct PlatformProgressRecord {
    const char *Source;
    const char *Destination;
    void *Context;
    PlatformCopyProgressCallback Callback;
} PlatformProgressRecord;

// 1 when this process may read (0x1) and/or write (0x2) the path, by its
// effective ids (root passes the mode bits). recurse 1: the nearest existing
// folder of a path that does not exist yet.
int Platform_CheckAccess(const char *path, uint32_t permissions, int recurse);
// Makes the link's missing folders first. A target ending in a separator
// (a folder) keeps it; '\' becomes '/'.
int Platform_CreateSymlink(const char *linkPath, const char *targetPath);
// The target as stored; out holds PLATFORM_SYMLINKSIZE bytes. A path that is
// not a link fails with 4390.
int Platform_GetSymlinkTarget(const char *path, char *out);
// useShell 1: Platform_ShellCopy, else Platform_CopyDirectoryContents; then
// the target gets the source's times.
int Platform_CopyDirectory(const char *source, const char *target, int useShell);
// Copies the whole tree (into target/<source's name> when target is an
// existing folder): links as links, modes and times kept, existing files
// replaced. A target inside the source is refused (87).
int Platform_ShellCopy(const char *source, const char *target);
// rename(2) (into target/<source's name> when target is an existing
// folder); to another file system a shell copy, then the source is erased.
int Platform_MoveDirectory(const char *source, const char *target);
// One level: subfolders are created empty, files copied without replacing,
// links copied as links.
int Platform_CopyDirectoryContents(const char *source, const char *target);
// A move that may copy to another file system and answers once the data is
// on disk; flags may add PLATFORM_MOVE_REPLACE. A cancel answers 0 with 1235.
int Platform_MoveFileWithProgress(const char *from, const char *to, uint32_t flags, void *context,
                                  PlatformCopyProgressCallback callback);
// The copy's progress callback of a move (context: a PlatformProgressRecord):
// hands the counts to the record's callback; 0 (cancel) only when that
// callback answers 0.
int Platform_MoveProgressRoutine(void *record, const char *source, const char *destination,
                                 int64_t transferred, int64_t total);
// A link as a link (its target text and times), never replacing.
int Platform_CopyLink(const char *from, const char *to);
// The path itself exists: a dangling link does.
int Platform_PathExists(const char *path);
// The group grant (platform/groupgrant.h) on the file; 0 with 87 when the
// group is none of the known names.
int Platform_SetFileSecurity(const char *path, const char *group);
