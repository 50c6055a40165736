// storagecleanup.h - erases from one storage the files of an old metafile
// that a new metafile no longer lists (or, keeping nothing, every file of
// the old one), as one asynchronous Storage_Erase, with its own retry
// state. Which files a type removes and what it keeps is the type's.
//
// Owner: the repository (one per local, backup and pending storage), which
// starts it again when it is neither running nor done and its resume time
// has come. Threads: main thread; the erase runs on the I/O workers.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "repository/metafile.h"
#include "repository/storage.h"

#define STORAGECLEANUP_MAGIC 0xA18C1B0Du

typedef struct StorageCleanup StorageCleanup;

// Returns the response (5: give up, the cleanup stays not done); may set
// retryTime (seconds of the monotonic clock, starts at 0).
typedef int32_t (*StorageCleanupRetryCallback)(Storage *storage, void *context, int32_t errorCount,
                                               uint32_t code, uint32_t codeEx, double *retryTime);

int StorageCleanup_Create(StorageCleanup **out);
// Fatal while its erase has not called back.
int StorageCleanup_Delete(StorageCleanup **cleanup);
int StorageCleanup_SetTraceParent(StorageCleanup *cleanup, TraceContext *parent);
int StorageCleanup_SetStorage(StorageCleanup *cleanup, Storage *storage);
int StorageCleanup_SetOldMetaFile(StorageCleanup *cleanup, MetaFile *meta);
int StorageCleanup_SetNewMetaFile(StorageCleanup *cleanup, MetaFile *meta);
int StorageCleanup_SetKeepNothing(StorageCleanup *cleanup);  // New = the empty metafile
int StorageCleanup_SetRetryCallback(StorageCleanup *cleanup, void *context,
                                    StorageCleanupRetryCallback callback);
// Not done again, with its retry state cleared, for a new phase; 0 (and
// nothing changed) while running.
int StorageCleanup_Reset(StorageCleanup *cleanup);
// 0 while running (or without a storage); else starts the erase.
int StorageCleanup_Start(StorageCleanup *cleanup);
int StorageCleanup_IsRunning(StorageCleanup *cleanup);
int StorageCleanup_IsDone(StorageCleanup *cleanup);
double StorageCleanup_GetResumeTime(StorageCleanup *cleanup);
int32_t StorageCleanup_GetErrorCount(StorageCleanup *cleanup);
