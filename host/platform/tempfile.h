// tempfile.h - a file written under a temporary name beside its target and
// renamed over it when complete, so the target is either the old file or
// the whole new one. The safe save and the file copy stand on it.
//
// Owner: the caller's stack; one thread. Create, write through Handle,
// then Commit or Discard; a failed Commit has already discarded it.
#pragma once

#include <stdint.h>

#define TEMPFILE_PATHSIZE 4096

// Commit options.
#define TEMPFILE_REPLACE 0x1     // an existing target is replaced (else: error 183)
#define TEMPFILE_SYNCFOLDER 0x2  // the folder is synced, so the rename survives a crash

typedef struct TempFile {
    int32_t Handle;                  // open for writing; SYSFILE_NONE once closed
    int32_t Exists;                  // 1 from the create until committed or removed
    char Path[TEMPFILE_PATHSIZE];    // "<folder>/.<name>.<process>.<serial>.tmp"
    char Folder[TEMPFILE_PATHSIZE];  // the target's folder
} TempFile;

// Creates a new file beside target (never one that exists). mode: its
// permission bits (the umask applies). A name that does not fit fails with
// 206 and leaves Path empty; a failed create leaves the name tried in Path
// (for the log) and nothing to discard.
int TempFile_CreateBeside(const char *target, uint32_t mode, TempFile *temp, uint32_t *error);
// Closes the file when still open and renames it to target. *folderError
// (optional) is the failure of the folder sync, which does not undo the
// rename (0 when synced or not asked for). On failure the file is removed.
int TempFile_Commit(TempFile *temp, const char *target, uint32_t how, uint32_t *error,
                    uint32_t *folderError);
// Closes and removes the file unless committed; the thread's last error
// stays what it was, so a caller can discard on its way out of a failure.
int TempFile_Discard(TempFile *temp);
