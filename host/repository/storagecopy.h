// storagecopy.h - the piece copy engine: brings every piece of the
// published (remote) content into the local storage. Each piece runs a
// fixed pipeline of fifteen states (below): taken from a pending storage,
// or found already right in the local storage, or fetched from the remote
// storage whole or as a delta against old local pieces, inflated, decoded,
// padded and verified, the old pieces other deltas still need preserved,
// written, and every file the piece finishes completed. Each state that
// needs storage work starts one Storage operation and goes on in its
// callback on the main thread. The piece queue hands out pieces to a fixed
// number of request slots ("requests"); a gate over the local pieces keeps
// two requests from using the same old piece at once.
//
// Failures go to the owner's error callback, which answers 3 (give the
// piece back), 4 (retry the state; a failed verify restarts at its read)
// or 5 (ignore) with a retry time; an answer due later is delayed through
// the event queue.
//
// Owner: the repository. Threads: main thread only; only the storage steps
// run on the I/O workers. Start, Reset and Delete need the operations of
// the last run to have called back (StorageCopy_GetPendingCount 0): the
// requests they use live in the queue's slots.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "repository/bitfield.h"
#include "repository/bitfieldgate.h"
#include "repository/metafile.h"
#include "repository/piecequeue.h"
#include "repository/storage.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"

#define STORAGECOPY_MAGIC 0x47A5619Bu
#define STORAGECOPYRESPONSE_MAGIC 0x5318E474u

// Copy flags.
#define STORAGECOPY_READLOCAL 0x001      // state 3
#define STORAGECOPY_VERIFYLOCAL 0x002    // state 4
#define STORAGECOPY_READPENDING 0x004    // state 1
#define STORAGECOPY_VERIFYPENDING 0x008  // state 2
#define STORAGECOPY_READREMOTE 0x010     // state 5
#define STORAGECOPY_VERIFYREMOTE 0x020   // state 10
#define STORAGECOPY_DELTAS 0x040         // states 7 and 8
#define STORAGECOPY_PRESERVE 0x080       // states 11 and 12 (with 0x040)
#define STORAGECOPY_WRITE 0x100          // state 13
#define STORAGECOPY_WRITEPENDING 0x200   // states 13 and 14 on the pending storage
#define STORAGECOPY_DEFAULTFLAGS 0x133

// Request states.
enum StorageCopyState {
    STORAGECOPY_STATE_SETUP = 0,
    STORAGECOPY_STATE_READPENDING = 1,
    STORAGECOPY_STATE_VERIFYPENDING = 2,
    STORAGECOPY_STATE_READLOCAL = 3,
    STORAGECOPY_STATE_VERIFYLOCAL = 4,
    STORAGECOPY_STATE_READREMOTE = 5,
    STORAGECOPY_STATE_INFLATE = 6,
    STORAGECOPY_STATE_DELTASOURCE = 7,
    STORAGECOPY_STATE_APPLYDELTA = 8,
    STORAGECOPY_STATE_PAD = 9,
    STORAGECOPY_STATE_VERIFY = 10,
    STORAGECOPY_STATE_COLLECTOLD = 11,
    STORAGECOPY_STATE_PRESERVE = 12,
    STORAGECOPY_STATE_WRITE = 13,
    STORAGECOPY_STATE_COMPLETEFILES = 14,
    STORAGECOPY_STATECOUNT = 15
};
// The state's name for trace lines ("Setup" ... "CompleteFiles"); "?" when
// out of range.
const char *StorageCopy_GetStateName(int32_t state);

// Error responses.
#define STORAGECOPY_RESPONSE_REQUEUE 3
#define STORAGECOPY_RESPONSE_RETRY 4
#define STORAGECOPY_RESPONSE_IGNORE 5

#define STORAGECOPY_SAMPLES 100
#define STORAGECOPY_MINSAMPLES 20   // fewer: no average
#define STORAGECOPY_TRIMSAMPLES 70  // from here 25 are dropped at each end
#define STORAGECOPY_TRIM 25
// A delta's source run larger than this is refused (988): the source
// request's length must stay well inside 31 bits.
#define STORAGECOPY_MAXSOURCEBYTES (128 * 1024 * 1024)
#define STORAGECOPY_MAXREQUESTS 256

typedef struct StorageCopy StorageCopy;

// Main thread. request: the failed StorageRequest, NULL for the completion
// of an entry no piece holds. Returns 3, 4 or 5; retryTime (seconds of the
// monotonic clock, 0 now) starts at 0.
typedef int32_t (*StorageCopyErrorCallback)(StorageCopy *copy, void *context,
                                            StorageRequest *request, uint32_t pieceErrorCount,
                                            uint32_t code, uint32_t codeEx, double *retryTime);

int StorageCopy_Create(StorageCopy **out);
int StorageCopy_Delete(StorageCopy **copy);  // fatal while operations are pending

int StorageCopy_SetTraceParent(StorageCopy *copy, TraceContext *parent);
int StorageCopy_SetErrorCallback(StorageCopy *copy, void *context,
                                 StorageCopyErrorCallback callback);
int StorageCopy_SetEventQueue(StorageCopy *copy, EventQueue *queue);
int StorageCopy_SetRemoteStorage(StorageCopy *copy, Storage *storage);
int StorageCopy_SetLocalStorage(StorageCopy *copy, Storage *storage);
int StorageCopy_SetDeltaStorage(StorageCopy *copy, Storage *storage);
int StorageCopy_SetPendingStorage(StorageCopy *copy, Storage *storage);
int StorageCopy_SetRemoteFiles(StorageCopy *copy, Dictionary *files);
int StorageCopy_SetRemoteFileList(StorageCopy *copy, FileList *list);
int StorageCopy_SetRemotePieces(StorageCopy *copy, Dictionary *pieces);
int StorageCopy_SetRemotePieceList(StorageCopy *copy, PieceList *list);
int StorageCopy_SetLocalFiles(StorageCopy *copy, Dictionary *files);
int StorageCopy_SetLocalFileList(StorageCopy *copy, FileList *list);
int StorageCopy_SetLocalPieces(StorageCopy *copy, Dictionary *pieces);
int StorageCopy_SetLocalPieceList(StorageCopy *copy, PieceList *list);
// Sets the remote or local links from a validated metafile (NULL forgets).
int StorageCopy_SetRemoteMetaFile(StorageCopy *copy, MetaFile *meta);
int StorageCopy_SetLocalMetaFile(StorageCopy *copy, MetaFile *meta);
int StorageCopy_SetMask(StorageCopy *copy, BitField *mask);
int StorageCopy_SetFlags(StorageCopy *copy, uint32_t flags);
uint32_t StorageCopy_GetFlags(StorageCopy *copy);

// "requests" from the dictionary, else the option "storage.requests"; 1 to
// 256, else 0 with a log line.
int StorageCopy_Configure(StorageCopy *copy, Config *config, Dictionary *dict);
// Fatal for an alive copy; 0 (log line) while the last run's operations
// are pending.
int StorageCopy_Start(StorageCopy *copy);
int StorageCopy_Tick(StorageCopy *copy);
// Done at once; later state entries of the run do nothing.
int StorageCopy_Stop(StorageCopy *copy);
int StorageCopy_Reset(StorageCopy *copy);
int StorageCopy_IsRunning(StorageCopy *copy);
int StorageCopy_IsDone(StorageCopy *copy);
int32_t StorageCopy_GetPendingCount(StorageCopy *copy);

int StorageCopy_GetPiecesTotal(StorageCopy *copy, int32_t *count);
int StorageCopy_GetPiecesComplete(StorageCopy *copy, int32_t *count);
int StorageCopy_GetPiecesWritten(StorageCopy *copy, int32_t *count);
int StorageCopy_GetPiecesSkipped(StorageCopy *copy, int32_t *count);
int StorageCopy_GetLastCompleteTime(StorageCopy *copy, double *seconds);
// One piece's time into the ring of the last 100.
int StorageCopy_AddPieceTime(StorageCopy *copy, double seconds);
// 0 (and 0) with fewer than 20 samples; from 70 on the 25 fastest and 25
// slowest are left out.
int StorageCopy_GetAveragePieceTime(StorageCopy *copy, double *seconds);
// The counters, and per busy slot "piece", "state", "resumeTime" under
// "requests".
// The state a request's work is in: the one the main thread entered, or a
// later one its run on the workers has reached.
int StorageCopy_GetWorkingState(StorageRequest *request, int32_t *state);
int StorageCopy_GetStatistics(StorageCopy *copy, Dictionary *dict);
// The busy request slot after `after` (NULL: the first); 0 when none is left.
int StorageCopy_GetNextBusySlot(StorageCopy *copy, PieceQueueSlot *after, PieceQueueSlot **slot);
