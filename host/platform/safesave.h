// safesave.h - replacing a file so that it is either the old file or the new
// one, never a mix: a full disk or a crash mid-write leaves the old file.
//
// The writer fills a temporary file beside the target (same folder, so the
// rename stays on one file system), which gets the target's permission bits
// (and owner, when running as root); it is flushed, synced and renamed over
// the target (over a symbolic link's target, so the link stays), then the
// folder is synced. Any failure removes the temporary file and returns 0.
// Threads: any; nothing is shared.
#ifndef HOST_CORE_SAFESAVE_H
#define HOST_CORE_SAFESAVE_H

#include <stdint.h>

#include "core/stream.h"

// Where a failed save stopped.
enum {
    SAFESAVE_STAGE_NONE = 0,
    SAFESAVE_STAGE_CREATE = 1,  // the temporary file could not be created
    SAFESAVE_STAGE_WRITE = 2,   // the writer or a write failed (disk full ...)
    SAFESAVE_STAGE_COMMIT = 3   // sync, permissions or the rename failed
};

// Writes the whole document into the stream; 1 on success.
typedef int (*SafeSaveWriteFunction)(void *context, Stream *stream);

// 1 when path now holds exactly what write produced. stage (optional) tells
// where a failure happened. Failures are logged with the system error.
int File_SaveAtomically(const char *path, SafeSaveWriteFunction writeDocument, void *context,
                        int32_t *stage);

// The same inside an open folder (a descriptor), for callers that walked
// to it without following links: the temporary file is created there
// exclusively and never through a link, synced, renamed over name and the
// folder synced. A new file gets mode (an existing one keeps its mode);
// when root, the file keeps the replaced file's owner, else it goes to
// owner (~0: stays root's).
int File_SaveAtomicallyAt(int32_t folder, const char *name, uint32_t mode, uint32_t owner,
                          SafeSaveWriteFunction writeDocument, void *context, int32_t *stage);

#endif  // HOST_CORE_SAFESAVE_H
