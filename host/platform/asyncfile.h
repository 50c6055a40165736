// asyncfile.h - the asynchronous file: reads and writes are queued with an
// explicit 64-bit offset and return at once; a worker of the I/O pool does
// the pread/pwrite and another worker step calls the caller's callback with
// the bytes transferred and the system error (a Win32 code).
//
// Owner: its creator (reference counted). Each queued request holds a
// reference of the file until it ends, so the owner may release its last
// reference with requests outstanding. The descriptor lives in a
// reference-counted holder: requests hold it too, Close only marks it
// closed, and the real close runs when the last request ends, so a queued
// write can never land in a file opened later under the same descriptor
// number; a request that finds its file closed ends with 0 bytes, error 6.
// Threads: callbacks run on the I/O workers, several at once; the owner's
// calls come from one thread. The caller's buffer must live until its
// callback ran. Results: a read past the end gives 0 bytes and error 0; a
// write reports its bytes only when all were written, and a failed one
// always carries a nonzero error (disk full: 112).
#pragma once

#include <stdint.h>

#include "core/meterrw.h"
#include "platform/file.h"  // FILE_* open flags

#define ASYNCFILE_MAGIC 0x36BBE9BAu
#define ASYNCFILEGLOBAL_MAGIC 0xDEF01425u
#define ASYNCFILE_RETRYSLEEPMS 100

typedef struct AsyncFile AsyncFile;

// A tree root: a descriptor of one folder through which every name below
// it is opened, renamed, removed, linked, read as a link, queried and
// given times. Names are relative ("a/b.bin"); resolution never leaves
// the tree: an absolute name, a ".." above the root, and a link whose
// target is absolute or climbs above the root all fail with
// ASYNCFILE_ERROR_OUTSIDETREE, whether the name or a link planted in the
// tree leads out. Owner: its creator (reference counted: files opened
// beneath it hold it). Threads: any, concurrently.
typedef struct AsyncFileTree AsyncFileTree;
#define ASYNCFILETREE_MAGIC 0x7D3A51C4u
#define ASYNCFILE_ERROR_OUTSIDETREE 161  // a bad path name: it leads out of the tree

typedef struct AsyncFileTreeInfo {
    int32_t IsFolder;
    int32_t IsLink;  // the name itself is a symbolic link (never followed here)
    int64_t Size;
    uint32_t Mode;  // permission bits (07777)
    SysFileTime Modified;
} AsyncFileTreeInfo;

typedef void (*AsyncFileCallback)(AsyncFile *file, void *context, uint32_t offsetLow,
                                  uint32_t offsetHigh, void *buffer, uint32_t transferred,
                                  uint32_t error);

// After IOWorker_Init and before IOWorker_Deinit; no AsyncFile exists
// before the first or after the second.
int AsyncFile_Initialize(void);
int AsyncFile_Deinitialize(void);
int32_t AsyncFile_GetLiveCount(void);

int AsyncFile_Create(AsyncFile **out);
int AsyncFile_Delete(AsyncFile **file);  // releases the caller's reference

// Read+write opens or creates (with FILE_APPEND the file must exist), read
// alone needs an existing file, write alone always starts an empty file.
// FILE_NOBUFFER asks for O_DIRECT (requests must then be sector-aligned);
// where the file system refuses it the file is opened buffered with O_DSYNC.
// Locked existing files are retried RetryCount times, 100 ms apart.
int AsyncFile_Open(AsyncFile *file, const char *path, uint32_t flags, uint32_t *osError);
// AsyncFile_Open of a name beneath tree (missing folders are made beneath
// it too); the file holds the tree until closed. Here FILE_NOBUFFER asks
// for O_DIRECT alone (cached where the file system refuses it): no sync per
// write, AsyncFileTree_SyncChanged makes the tree durable. Unaligned
// transfers of a FILE_NOBUFFER file (any file, not only these) go through
// a second, cached descriptor of the same file, written through when the
// first is.
int AsyncFile_OpenBeneath(AsyncFile *file, AsyncFileTree *tree, const char *name, uint32_t flags,
                          uint32_t *osError);
int AsyncFile_Close(AsyncFile *file);  // does not wait for outstanding requests
int AsyncFile_IsOpen(AsyncFile *file);
// Queue a request; the result arrives through the callback. Fatal on a
// closed file.
int AsyncFile_Read(AsyncFile *file, void *buffer, int64_t offset, uint32_t size, void *context,
                   AsyncFileCallback callback);
int AsyncFile_Write(AsyncFile *file, const void *buffer, int64_t offset, uint32_t size,
                    void *context, AsyncFileCallback callback);
int AsyncFile_HasPendingReads(AsyncFile *file);
int32_t AsyncFile_GetPendingReads(AsyncFile *file);
int32_t AsyncFile_GetPendingWrites(AsyncFile *file);

int AsyncFile_SeekToEnd(AsyncFile *file, uint32_t *osError);
int AsyncFile_GetSize(AsyncFile *file, int64_t *size, uint32_t *osError);
int AsyncFile_SetSize(AsyncFile *file, uint32_t *osError, int64_t size);
// Time values as File's handle times: whole seconds through the calendar
// form; a time the calendar cannot hold fails with 13 (invalid data).
int AsyncFile_GetModifiedTime(AsyncFile *file, double *time, uint32_t *osError);
int AsyncFile_SetModifiedTime(AsyncFile *file, uint32_t *osError, double time);
// The same to the nanosecond the file system keeps (seconds since 1970 and
// the nanoseconds within), for times that must compare within 1 µs.
int AsyncFile_GetModifiedTimeExact(AsyncFile *file, SysFileTime *time, uint32_t *osError);
int AsyncFile_SetModifiedTimeExact(AsyncFile *file, const SysFileTime *time, uint32_t *osError);
// PLATFORM_FILE_ATTRIBUTE_* of the open file (read-only from its mode,
// hidden from its name). Only read-only can be changed; asking for other
// changes fails with 50 (not supported).
int AsyncFile_GetAttributes(AsyncFile *file, uint32_t *attributes, uint32_t *osError);
int AsyncFile_SetAttributes(AsyncFile *file, uint32_t attributes, uint32_t *osError);
// Renames the file to newPath (replacing an existing file); on success the
// stored path becomes newPath. A file beneath a tree, FILE_NOBUFFER or
// not, starts the write-back of its cached pages before the rename and
// waits for AsyncFileTree_SyncChanged to be durable. A file opened by path
// has its data synced before and the folders of both names after; a sync
// that fails is logged: the rename stands. For a file opened beneath a
// tree, newPath is a name in that tree.
int AsyncFile_Move(AsyncFile *file, const char *newPath, uint32_t *osError);
int AsyncFile_GetOpenFlags(AsyncFile *file, uint32_t *flags);
int AsyncFile_GetPath(AsyncFile *file, char *out, int32_t capacity);
int AsyncFile_DisableOpenRetries(AsyncFile *file);  // RetryCount = 1
// The file's read and write meters (bytes of completed requests).
int AsyncFile_GetMeter(AsyncFile *file, MeterRW **meter);

// Pinning helpers shared with the asynchronous sockets: a retain that hands
// back the request it is taken for, and a release that clears the slot.
void *Class_RetainAndReturn(void *object, void *request);
int Class_ReleaseAndClear(void *object, void *slot);

// Opens the folder root (made first, with its parents, when createRoot).
int AsyncFileTree_Create(const char *root, int32_t createRoot, AsyncFileTree **out,
                         uint32_t *osError);
int AsyncFileTree_Delete(AsyncFileTree **tree);  // releases the caller's reference
// The root as opened (expanded and normalised, no trailing separator).
int AsyncFileTree_GetRoot(AsyncFileTree *tree, char *out, int32_t capacity);
// Records that something beneath the tree changed (a write, a new name, a
// removal). The tree operations and writes of files opened beneath it do
// this themselves.
void AsyncFileTree_MarkChanged(AsyncFileTree *tree);
// Makes every change recorded beneath any tree before the call durable:
// one syncfs per file system. What a saved document says about installed
// files can then survive a power loss. 0 with the system error; a file
// system that failed stays owed to the next call.
int AsyncFileTree_SyncChanged(uint32_t *osError);
// The file systems with changes recorded and not yet made durable by
// AsyncFileTree_SyncChanged; 0 when every recorded change is on disk.
int32_t AsyncFileTree_GetUnsyncedCount(void);
// Test seam: observer runs on the syncing thread after each
// AsyncFileTree_SyncChanged that succeeded, before it returns; NULL removes it.
typedef void (*AsyncFileTreeSyncObserver)(void *context);
void AsyncFileTree_SetSyncObserver(AsyncFileTreeSyncObserver observer, void *context);
// Counts bytes written beneath trees. Every AsyncFileTree_SetSyncAheadBytes
// of them (32 MiB unless set; 0: never; below 0: the default again) a thread of its own syncs the
// file systems recorded as changed, while writing goes on, so that the AsyncFileTree_SyncChanged
// before a saved document finds little left to flush. Nothing recorded is cleared: only that call
// vouches for the disk. AsyncFile_Write counts its own bytes.
void AsyncFileTree_NoteWritten(int64_t bytes);
void AsyncFileTree_SetSyncAheadBytes(int64_t bytes);
// File systems synced ahead since the process started (a test aid).
int32_t AsyncFileTree_GetSyncAheadCount(void);
// Ends the syncing thread (AsyncFile_Deinitialize does); a later write
// past the mark starts it again.
void AsyncFileTree_StopSyncAhead(void);
// Resolves by our own component walk (O_NOFOLLOW, the *at calls) instead
// of openat2: kernels before 5.6 do so anyway, tests compare the two.
int AsyncFileTree_ResolveByWalk(AsyncFileTree *tree);
// The name itself, not a link's target; missing: 0 with error 2 or 3.
int AsyncFileTree_GetInfo(AsyncFileTree *tree, const char *name, AsyncFileTreeInfo *info,
                          uint32_t *osError);
// Whether the file name beneath the tree already holds the size bytes of
// data at offset: 1 with *equal set (0 as well when the file ends before
// them); 0 with the error when it cannot be opened or read (missing: 2).
// A plain read of its own, beside any AsyncFile open on the name.
int AsyncFileTree_HoldsBytes(AsyncFileTree *tree, const char *name, int64_t offset,
                             const void *data, uint32_t size, int32_t *equal, uint32_t *osError);
// Makes the folder name and every missing folder above it.
int AsyncFileTree_CreateFolders(AsyncFileTree *tree, const char *name, uint32_t *osError);
int AsyncFileTree_RemoveFile(AsyncFileTree *tree, const char *name, uint32_t *osError);  // or link
int AsyncFileTree_RemoveFolder(AsyncFileTree *tree, const char *name, uint32_t *osError);  // empty
// Removes name and, when it is a folder, everything in it; links inside are
// removed themselves, never followed.
int AsyncFileTree_RemoveTree(AsyncFileTree *tree, const char *name, uint32_t *osError);
int AsyncFileTree_Rename(AsyncFileTree *tree, const char *from, const char *to, uint32_t *osError);
// Renames from in tree to the name to in another tree (both resolved
// beneath their roots); across file systems it fails (error 1).
int AsyncFileTree_RenameInto(AsyncFileTree *tree, const char *from, AsyncFileTree *into,
                             const char *to, uint32_t *osError);
// A symbolic link at name to target, which is relative to the link's own
// folder; a target that is absolute or climbs out of the tree from there
// fails with ASYNCFILE_ERROR_OUTSIDETREE and nothing is made.
int AsyncFileTree_CreateLink(AsyncFileTree *tree, const char *name, const char *target,
                             uint32_t *osError);
int AsyncFileTree_ReadLink(AsyncFileTree *tree, const char *name, char *out, int32_t capacity,
                           uint32_t *osError);
// The modified time of the name itself (a link is not followed).
int AsyncFileTree_SetModifiedTime(AsyncFileTree *tree, const char *name,
                                  const SysFileTime *modified, uint32_t *osError);
