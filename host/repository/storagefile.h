// storagefile.h - the storage type "file": the installed tree itself. A
// piece is read from and written into the files it spans, each segment at
// its offset in its file. A new file is built under its partial name (its
// name plus the partial extension) and takes its final name only when
// CompleteFile finds it whole; an installed file being patched carries the
// partial name while it is open for writing. Completing gives a file its
// size, modified time (to the microsecond) and read-only bit, or makes the
// link the entry describes; erasing removes what a newer version no longer
// lists and the folders left empty.
//
// Every name is resolved beneath the storage path through one
// AsyncFileTree: a name or a link in the tree that would lead out of it
// (and a link target that is absolute, a drive or climbs with "..") ends
// the operation with 989/4 and touches nothing outside.
//
// Settings: "partialExtension" ("." and 1 to 30 of [A-Za-z0-9_-]),
// "systemBuffer" and "selfUpdate" from the dictionary or the "storage."
// options; the option "storage.lockDirectory" (where self-update moves an
// installed file before it is rewritten; "" for none); "path" and the
// optional "ignore" (a JSON list of names erasing leaves alone) from the
// dictionary.
//
// Threads: operations and transfer completions run on the I/O workers.
// The lock guards the open-file table, the handles and their references;
// it is held across an open. A write that finds the file held read-only by
// another operation of this storage waits without blocking its worker: it
// is posted again every millisecond through the storage's event queue (the
// main thread's drain), for up to 30 s, then ends with 423.
#pragma once

#include <stdint.h>

#include "core/hashtbl.h"
#include "core/pool.h"
#include "core/sync.h"
#include "platform/asyncfile.h"
#include "platform/file.h"
#include "repository/storage.h"

#define STORAGEFILE_MAGIC 0x59fc018bu
#define STORAGEFILEHANDLE_MAGIC 0x4d774bdcu
#define STORAGEFILEREF_MAGIC 0x48a10d2bu
#define STORAGEFILE_EXTENSIONSIZE 32
#define STORAGEFILE_POOLCHUNK 10

#define STORAGEFILE_CODE_SELFLOCKED 423  // held by this storage for 30 s
#define STORAGEFILE_ESCAPE_CODEEX 4      // with 989: a name or link leads out of the tree
#define STORAGEFILE_SELFLOCKSECONDS 30.0
#define STORAGEFILE_SELFLOCKRETRY 0.001

// Open modes of a reference.
#define STORAGEFILE_MODE_READ 1
#define STORAGEFILE_MODE_WRITE 2
#define STORAGEFILE_MODE_MOVEOLD 4  // move an installed file into the lock directory first

// Entry attribute bits of the metafile.
#define STORAGEFILE_ATTR_READONLY 0x1
#define STORAGEFILE_ATTR_LINK 0x8

typedef struct StorageFileHandle StorageFileHandle;
typedef struct StorageFileRef StorageFileRef;
typedef struct StorageFile StorageFile;

extern const StorageType StorageFileType;

// The shared parts of the type (storagefile.cpp), for its completion and
// erase steps (storagefile-complete.cpp).

// The entry's name as a tree name ('/' separated); 0 when it is missing or
// too long for its partial name.
int StorageFile_GetEntryName(StorageFile *file, Dictionary *files, DictionaryNode *node, char *name,
                             int32_t size);
// The tree of the storage path, made (with the path) when create is set;
// the caller deletes its reference.
int StorageFile_GetTree(StorageFile *file, int32_t create, AsyncFileTree **tree, uint32_t *osError);
// Opens the entry's file for one step (mode STORAGEFILE_MODE_*). 0 with
// the task's code: 423 (self-locked), 964 and the system error, or 989/4.
int StorageFile_Open(StorageFile *file, StorageTask *task, const char *name, int32_t mode,
                     StorageFileRef **ref, uint32_t *code, uint32_t *codeEx);
// 1 when the storage path is missing or an empty folder: the tree holds no
// file yet, so no piece of it can be read back (a fresh install skips its
// local reads). Runs on the caller's thread.
int StorageFile_IsTreeEmpty(StorageFile *file);
// Ends a reference; complete lets the last one close a file open for
// writing.
int StorageFile_CloseRef(StorageFile *file, StorageFileRef **ref, int32_t complete);
// The code and extension of a failed file-system call: 989/4 for a name
// that leads out of the tree, else 964 with the error.
void StorageFile_SystemFailure(uint32_t osError, uint32_t *code, uint32_t *codeEx);
// Ends the task with code; a self-locked open is tried again in 1 ms
// (run again with the same start), until SelfLockSeconds have passed.
typedef int (*StorageFileOperation)(StorageFile *file, StorageTask *task, double start);
int StorageFile_EndOrRetry(StorageFile *file, StorageTask *task, const char *name,
                           StorageFileOperation operation, double start, uint32_t code,
                           uint32_t codeEx);
// Test aid: how long a self-locked open is tried (30 s by default).
int StorageFile_SetSelfLockSeconds(StorageFile *file, double seconds);

int StorageFile_CompleteFile(void *impl, StorageTask *task);
int StorageFile_Erase(void *impl, StorageTask *task);
