// repository.h - one installed tree kept in step with a published version.
// A driver (the repository task) sets action flags; each main-thread tick
// recomputes the state flags from the parts and runs one step of the
// current phase: Refresh (alias and catalog: which version is published),
// Synchronize (remote metafile, storages, the piece copy, cleanups, the
// local metafile saved last) or Erase (the installed tree removed).
// Every failure of a part goes through one error policy
// (Repository_HandleError), which answers give back, retry or ignore with a
// retry time, and keeps the error count and the last error.
//
// Files: repository.cpp (object, phases, storages), repositorypolicy.cpp
// (error policy and its adapters), repositorystats.cpp (statistics,
// notifications), repositoryscript.cpp (the "ORB.Repository" script class).
//
// Owner: the driver. Threads: main thread only; the storages' steps run on
// the I/O workers and the documents' parsing on an I/O worker, both
// reporting back through the event queue.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/meterrw.h"
#include "repository/alias.h"
#include "repository/bitfield.h"
#include "repository/catalog.h"
#include "repository/metafile.h"
#include "repository/storage.h"
#include "repository/storagecleanup.h"
#include "repository/storagecopy.h"
#include "runtime/config.h"
#include "runtime/interop.h"
#include "runtime/notification.h"

#define REPOSITORY_MAGIC 0x8E5B0194u
#define REPOSITORY_NAMESIZE 320   // Name: up to 319 characters
#define REPOSITORY_PATHSIZE 2048  // LocalMetafilePath: up to 2047 characters
#define REPOSITORY_CLASSNAME "ORB.Repository"

// Action flags, set by the driver.
#define REPOSITORY_ACTIONFLAG_SYNCHRONIZE 0x01
#define REPOSITORY_ACTIONFLAG_REFRESH 0x02
#define REPOSITORY_ACTIONFLAG_ACTIVE 0x04  // cleared: paused
#define REPOSITORY_ACTIONFLAG_SHUTDOWN 0x08
#define REPOSITORY_ACTIONFLAG_ERASE 0x10

// State flags, recomputed every tick.
#define REPOSITORY_STATEFLAG_NOLOCALID 0x000001
#define REPOSITORY_STATEFLAG_OUTOFDATE 0x000002
#define REPOSITORY_STATEFLAG_STALLED 0x000004
#define REPOSITORY_STATEFLAG_ALIVE 0x000008
#define REPOSITORY_STATEFLAG_LOCALMETAFILE 0x000010
#define REPOSITORY_STATEFLAG_REMOTEID 0x000020
#define REPOSITORY_STATEFLAG_LOCALREADY 0x000040
#define REPOSITORY_STATEFLAG_REMOTEMETAFILE 0x000080
#define REPOSITORY_STATEFLAG_LOCALMETAFILELOADING 0x000100
#define REPOSITORY_STATEFLAG_REMOTEMETAFILELOADING 0x000200
#define REPOSITORY_STATEFLAG_CATALOG 0x000400
#define REPOSITORY_STATEFLAG_CATALOGLOADING 0x000800
#define REPOSITORY_STATEFLAG_ALIAS 0x001000
#define REPOSITORY_STATEFLAG_ALIASLOADING 0x002000
#define REPOSITORY_STATEFLAG_COPYING 0x004000
#define REPOSITORY_STATEFLAG_VCDIFF 0x008000
#define REPOSITORY_STATEFLAG_PRESERVE 0x010000
#define REPOSITORY_STATEFLAG_PENDING 0x020000
#define REPOSITORY_STATEFLAG_CLEANING 0x040000
#define REPOSITORY_STATEFLAG_SYNCHRONIZE 0x080000
#define REPOSITORY_STATEFLAG_REFRESH 0x100000
#define REPOSITORY_STATEFLAG_PAUSED 0x200000
#define REPOSITORY_STATEFLAG_ERASE 0x400000
#define REPOSITORY_STATEFLAG_MAXBITS 32

#define REPOSITORY_STALLSECONDS 30.0

// Error sources.
typedef enum RepositoryErrorSource {
    REPOSITORY_ERRORSOURCE_ALIAS = 1,
    REPOSITORY_ERRORSOURCE_CATALOG = 2,
    REPOSITORY_ERRORSOURCE_LOCALMETAFILE = 3,
    REPOSITORY_ERRORSOURCE_REMOTEMETAFILE = 4,
    REPOSITORY_ERRORSOURCE_LOCALSTORAGE = 5,
    REPOSITORY_ERRORSOURCE_REMOTESTORAGE = 6,
    REPOSITORY_ERRORSOURCE_DELTASTORAGE = 7,  // and the backup cleanup
    REPOSITORY_ERRORSOURCE_PENDINGSTORAGE = 8,
    REPOSITORY_ERRORSOURCE_CONFIGURATION = 9
} RepositoryErrorSource;

// Error types.
#define REPOSITORY_ERRORTYPE_READ 1   // read, fetch or load
#define REPOSITORY_ERRORTYPE_WRITE 3  // write, save or file completion
#define REPOSITORY_ERRORTYPE_ERASE 4
#define REPOSITORY_ERRORTYPE_CONFIGURATION 5

// Responses (the copy engine's numbers).
#define REPOSITORY_RESPONSE_GIVEBACK 3
#define REPOSITORY_RESPONSE_RETRY 4
#define REPOSITORY_RESPONSE_IGNORE 5

typedef struct Repository Repository;

// Called on the main thread after every change of the state flags.
typedef void (*RepositoryStateCallback)(Repository *repo, void *context, uint32_t oldStateFlags,
                                        uint32_t newStateFlags);

// ---------------------------------------------------------------------------
// Object and phases (repository.cpp)

int Repository_Create(Repository **out);
int Repository_Delete(Repository **repo);
int Repository_Init(Repository *repo);
int Repository_Configure(Repository *repo, Dictionary *dict);
int Repository_SetConfig(Repository *repo, Config *config);
int Repository_SetActionFlags(Repository *repo, uint32_t flags);
int Repository_SetActive(Repository *repo, int32_t on);
int Repository_SetSynchronize(Repository *repo, int32_t on);
int Repository_SetRefresh(Repository *repo, int32_t on);
int Repository_SetErase(Repository *repo, int32_t on);
int Repository_SetAllowDelta(Repository *repo, int32_t allow);
int Repository_SetUseMask(Repository *repo, int32_t use);
int Repository_SetStateCallback(Repository *repo, void *context, RepositoryStateCallback callback);
uint32_t Repository_GetStateFlags(Repository *repo);
uint32_t Repository_GetActionFlags(Repository *repo);
int Repository_GetLocalMeter(Repository *repo, MeterRW **meter);
int Repository_GetRemoteMeter(Repository *repo, MeterRW **meter);
int Repository_Tick(Repository *repo);
int Repository_Shutdown(Repository *repo);
int Repository_IsShutdownComplete(Repository *repo);
int Repository_IsAlive(Repository *repo);
int Repository_IsVersioned(Repository *repo);
int Repository_UpdateState(Repository *repo, uint32_t *stateFlags);
int Repository_SetStateFlags(Repository *repo, uint32_t stateFlags);
int Repository_UpdateTimers(Repository *repo, uint32_t oldFlags, uint32_t newFlags);
// Seconds accumulated by one state bit (a single-bit mask).
double Repository_GetTimer(Repository *repo, uint32_t stateBit);
int Repository_RunPhases(Repository *repo);
int Repository_RefreshStep(Repository *repo);
int Repository_SynchronizeStep(Repository *repo);
int Repository_EraseStep(Repository *repo);
int Repository_LoadAlias(Repository *repo);
int Repository_LoadCatalog(Repository *repo);
int Repository_BuildStorages(Repository *repo);
int Repository_ConfigureLocalStorages(Repository *repo);
// Sum of the four storages' pending operations.
int32_t Repository_GetPendingCount(Repository *repo);
int Repository_GetLocalId(Repository *repo, char *buffer, int32_t size);   // size >= 134
int Repository_GetRemoteId(Repository *repo, char *buffer, int32_t size);  // size >= 134

// ---------------------------------------------------------------------------
// Error policy (repositorypolicy.cpp)

// Seconds: 0 for count <= 0, else 15 * 2^min(count - 1, 8).
double Repository_BackOff(int32_t count);
// Returns the response (3, 4 or 5) and sets retryTime (seconds of the
// monotonic clock); counts and records every response but 5.
int32_t Repository_HandleError(Repository *repo, int32_t source, int32_t index, int32_t count,
                               int32_t type, uint32_t code, uint32_t codeEx, double *retryTime);
// A configuration failure: source 9, index -1, type 5, code 986, no retry.
int Repository_RecordConfigurationError(Repository *repo);
int Repository_GetLastError(Repository *repo, int32_t *source, int32_t *index, int32_t *type,
                            uint32_t *code, uint32_t *codeEx);
int Repository_ResetCounters(Repository *repo);
// Adapters installed on the parts; context is the repository.
int32_t Repository_OnAliasError(AsyncJson *aj, void *context, int32_t errorCount, int32_t type,
                                uint32_t code, uint32_t codeEx, double *retryTime);
int32_t Repository_OnCatalogError(AsyncJson *aj, void *context, int32_t errorCount, int32_t type,
                                  uint32_t code, uint32_t codeEx, double *retryTime);
int32_t Repository_OnLocalMetaFileError(AsyncJson *aj, void *context, int32_t errorCount,
                                        int32_t type, uint32_t code, uint32_t codeEx,
                                        double *retryTime);
int32_t Repository_OnRemoteMetaFileError(AsyncJson *aj, void *context, int32_t errorCount,
                                         int32_t type, uint32_t code, uint32_t codeEx,
                                         double *retryTime);
int32_t Repository_OnLocalCleanupError(Storage *storage, void *context, int32_t errorCount,
                                       uint32_t code, uint32_t codeEx, double *retryTime);
int32_t Repository_OnBackupCleanupError(Storage *storage, void *context, int32_t errorCount,
                                        uint32_t code, uint32_t codeEx, double *retryTime);
int32_t Repository_OnPendingCleanupError(Storage *storage, void *context, int32_t errorCount,
                                         uint32_t code, uint32_t codeEx, double *retryTime);
int32_t Repository_OnCopyError(StorageCopy *copy, void *context, StorageRequest *request,
                               uint32_t pieceErrorCount, uint32_t code, uint32_t codeEx,
                               double *retryTime);

// ---------------------------------------------------------------------------
// Statistics, notifications (repositorystats.cpp) and the script class
// (repositoryscript.cpp)

int Repository_GetStatistics(Repository *repo, Dictionary *dict);
// The statistics as one JSON document in the developer log (at the end of
// a Synchronize or Erase).
int Repository_LogStatistics(Repository *repo);
int Repository_ResetStatistics(Repository *repo);
int Repository_GetPiecesTotal(Repository *repo, int32_t *count);
int Repository_GetPiecesComplete(Repository *repo, int32_t *count);
int Repository_GetPiecesMasked(Repository *repo, int32_t *count);
int Repository_GetPiecesSkipped(Repository *repo, int32_t *count);
int Repository_GetPiecesWritten(Repository *repo, int32_t *count);
int Repository_GetPieceLength(Repository *repo, int32_t *length);
int Repository_GetPieceAverageTime(Repository *repo, double *seconds);
int Repository_GetLastCompleteTime(Repository *repo, double *seconds);
int Repository_FireStatus(const char *sender, Dictionary *info);  // queued, 0 ms
int Repository_FireUpToDate(const char *sender);
int Repository_FireOutOfDate(const char *sender);
int Repository_FireShutdown(const char *sender);
// The "ORB.Repository" dispatcher: "setActive" with the Boolean "active".
int32_t Repository_Invoke(void *userContext, Dictionary *binding, Dictionary *result);
// A NotificationCenterCallback: {"addRef": true} takes a reference, anything
// else releases one.
int Repository_OnInteropReference(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info);
