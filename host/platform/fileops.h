// fileops.h - the file operations that change the tree and must outlive
// the short locks scanners, indexers and ending processes leave on files:
// erase a file, an empty directory or a whole tree, move and copy a file.
//
// Each tries its system call `tries` times (below 1: no attempt, failure),
// sleeping FILE_RETRYSLEEPMS between attempts, and logs
// "Retrying <Op>(...) [LE: <error> Try: <attempt>/<tries>]" before each retry
// and "<Op>(...) failed [LE: <error>]" at the end. A cancel (1235) ends the
// operation at once. *lastError is 0 at the start and the system error of
// the last failed step.
// Threads: any; they sleep on the calling thread.
#pragma once

#include <stdint.h>

#include "platform/filesystem.h"

// Owner write bit and no read-only attribute; a link is left alone (its
// own mode does not matter to unlink, and its target is not ours).
int File_MakeWritable(const char *path);
// A missing path is already erased (1). A link is erased as a link.
int File_EraseFile(const char *path, int32_t tries, uint32_t *lastError);
int File_ErasePath(const char *directory, int32_t tries, uint32_t *lastError);  // one empty folder
// Files before their folders, the top folder last; links are removed, never
// entered. A path that is not a folder answers 0 with *lastError 0; a link
// at the top is removed as a link.
int File_EraseTree(const char *path, int32_t tries, uint32_t *lastError);
int File_MoveFile(const char *source, const char *destination, int32_t tries, uint32_t *lastError);
// Replaces an existing destination in one step (rename), so a failed move
// leaves it; to another file system a copy, flushed before the source goes.
int File_MoveFileEx(const char *source, const char *destination, int32_t tries, uint32_t *lastError,
                    PlatformCopyProgressCallback progress, void *context);
// Replaces an existing destination; a cancel leaves none.
int File_CopyFile(const char *source, const char *destination, int32_t tries, uint32_t *lastError,
                  PlatformCopyProgressCallback progress, void *context);
