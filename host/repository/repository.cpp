// repository.cpp - the Repository object: its parts, action and state
// flags, phase timers, and the Refresh, Synchronize and Erase steps. See
// repository.h.
#include "repository/repository.h"

#include <string.h>

#include "core/errors.h"
#include "core/system.h"
#include "core/text.h"
#include "core/ticks.h"
#include "docs/json.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "platform/path.h"
#include "repository/docfields.h"
#include "repository/repository-private.h"
#include "repository/storage-private.h"
#include "repository/storagefile.h"
#include "runtime/eventqueue.h"

// Brings one installed tree up to date, or removes it, as a state machine that does a little work
// per tick and does not wait. Callers set action bits; Repository_Tick works out the state bits
// from the parts, commits them, which starts and ends phases, and runs one step of the first phase
// that is both asked for and started. A step clears its own action bit when its work is over.
// Refresh loads alias and catalog and has to come before Synchronize, which loads the remote
// metafile, records a pending list, copies, cleans up and saves the metafile. The phases share the
// storages, cleanups and pending list, so each phase start resets them.
#define REPOSITORY_CHECK(r) CLASS_CHECK(r, REPOSITORY_MAGIC)

#define REPOSITORY_PHASEFLAGS \
    (REPOSITORY_STATEFLAG_SYNCHRONIZE | REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_ERASE)
// The action bits that ask for a phase. While one of them is set the repository counts as alive.
#define REPOSITORY_ACTIONPHASES                                          \
    (REPOSITORY_ACTIONFLAG_SYNCHRONIZE | REPOSITORY_ACTIONFLAG_REFRESH | \
     REPOSITORY_ACTIONFLAG_ERASE)
#define REPOSITORY_URLSIZE 2048
#define REPOSITORY_IDSIZE METAFILE_IDSIZE
#define REPOSITORY_DEFAULTCACHESIZE "storage.cacheSize"
#define REPOSITORY_CLEANUPCOUNT 4
#define REPOSITORY_PENDINGLISTSUFFIX ".pending"
// Seconds to wait before saving the pending list again when the error handling set no later time.
#define REPOSITORY_PENDINGLISTRETRY 5.0

// The pending list of a phase: the document beside the local metafile that
// names every file a version may create in the tree, written before the
// first write of that version and dropped once a version is whole.
enum {
    // Also the state at every phase start, so each phase looks at the disk anew. A first install
    // goes from here to NONE and RECORDED; a resumed one goes through LOADING and LOADED.
    REPOSITORY_LIST_UNREAD = 0,
    REPOSITORY_LIST_LOADING,  // the one on disk is being read
    REPOSITORY_LIST_NONE,     // none on disk
    REPOSITORY_LIST_LOADED,   // PendingList holds the one on disk
    REPOSITORY_LIST_RECORDED  // the one on disk names the remote version
};

// A phase, the action that asks for it and its step, in the order phases
// run when several are set.
typedef struct RepositoryPhase {
    uint32_t Action;
    uint32_t State;
    const char *Name;
    int (*Step)(Repository *repo);
} RepositoryPhase;

// The order matters: Repository_RunPhases stops at the first match, so with Refresh and
// Synchronize both asked for, the catalog is in place before Synchronize takes its first step.
static const RepositoryPhase RepositoryPhases[] = {
    {REPOSITORY_ACTIONFLAG_REFRESH, REPOSITORY_STATEFLAG_REFRESH, "Refresh",
     Repository_RefreshStep},
    {REPOSITORY_ACTIONFLAG_SYNCHRONIZE, REPOSITORY_STATEFLAG_SYNCHRONIZE, "Synchronize",
     Repository_SynchronizeStep},
    {REPOSITORY_ACTIONFLAG_ERASE, REPOSITORY_STATEFLAG_ERASE, "Erase", Repository_EraseStep},
};
#define REPOSITORY_PHASECOUNT ((int32_t)(sizeof RepositoryPhases / sizeof RepositoryPhases[0]))

static double Repository_Now(void) {
    return Time_GetTickSeconds();
}

// Maps 0 to 3 to the storage fields and returns the field's address, so that the create and delete
// loops can write the pointer itself.
static Storage **Repository_Storage(Repository *repo, int32_t index) {
    Storage **storages[4] = {&repo->LocalStorage, &repo->RemoteStorage, &repo->DeltaStorage,
                             &repo->PendingStorage};
    return storages[index];
}

// The order here is shared with the table of retry callbacks in Repository_Init; change both
// together.
static StorageCleanup **Repository_Cleanup(Repository *repo, int32_t index) {
    StorageCleanup **cleanups[REPOSITORY_CLEANUPCOUNT] = {
        &repo->LocalCleanup, &repo->BackupCleanup, &repo->PendingCleanup, &repo->ListCleanup};
    return cleanups[index];
}

// ---------------------------------------------------------------------------
// Life

static int Repository_Destroy(Repository **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, REPOSITORY_MAGIC);
    Repository *repo = *handle;
    // Unregistered first, so that no notification finds the object half torn down. Same condition
    // as in Repository_Create.
    if (GlobalNotificationCenter != NULL)
        NotificationCenter_RemoveInteropReferenceObserver(repo->Class.InstanceId, repo,
                                                          Repository_OnInteropReference);
    // Stops the copy and closes the storages while every part still exists. It returns at once if
    // the owner has shut down already.
    Repository_Shutdown(repo);
    EventQueue_RemoveInstance(NULL, repo);
    // The callbacks are cut before any part is deleted, so that a part ending its work cannot
    // report into an object that is going away.
    Alias_SetRetryCallback(repo->Alias, NULL, NULL);
    Catalog_SetRetryCallback(repo->Catalog, NULL, NULL);
    MetaFile_SetRetryCallback(repo->LocalMetaFile, NULL, NULL);
    MetaFile_SetRetryCallback(repo->RemoteMetaFile, NULL, NULL);
    StorageCopy_SetErrorCallback(repo->Copy, NULL, NULL);
    // The cleanups hold pointers to the storages and metafiles, so they are deleted ahead of both.
    for (int32_t i = 0; i < REPOSITORY_CLEANUPCOUNT; i++) {
        StorageCleanup_SetRetryCallback(*Repository_Cleanup(repo, i), NULL, NULL);
        StorageCleanup_Delete(Repository_Cleanup(repo, i));
    }
    // The copy points into the metafiles' lists: it goes first.
    StorageCopy_Delete(&repo->Copy);
    for (int32_t i = 0; i < 4; i++) Storage_Delete(Repository_Storage(repo, i));
    MetaFile_Delete(&repo->LocalMetaFile);
    MetaFile_Delete(&repo->RemoteMetaFile);
    MetaFile_Delete(&repo->PendingList);
    Alias_Delete(&repo->Alias);
    Catalog_Delete(&repo->Catalog);
    BitField_Delete(&repo->Mask);
    MeterRW_Delete(&repo->LocalMeter);
    MeterRW_Delete(&repo->RemoteMeter);
    Dictionary_Delete(&repo->Dictionary);
    return Class_End(handle, sizeof(Repository), memoryFlags, __FILE__, __LINE__);
}

// The magic and the trace have to be in place before Repository_Init, which checks the one and
// hands out the address of the other as trace parent.
int Repository_Create(Repository **out) {
    CLASS_CHECK_OUT(out);
    Repository *repo = (Repository *)MEMORY_ALLOC(sizeof(Repository), MEMORY_HEAP);
    Class_Begin(repo, REPOSITORY_MAGIC, (ClassDeleteFunctionEx)Repository_Destroy);
    Trace_SetDefaults(&repo->Trace, "Repository", repo);
    Repository_Init(repo);
    if (GlobalNotificationCenter != NULL)
        NotificationCenter_AddInteropReferenceObserver(repo->Class.InstanceId, repo,
                                                       Repository_OnInteropReference);
    *out = repo;
    return 1;
}

int Repository_Delete(Repository **repo) {
    CLASS_CHECK_HANDLE(repo, REPOSITORY_MAGIC);
    // Gives the object back through the class layer, which was told of Repository_Destroy at
    // creation, and does not destroy it directly.
    Class_Release(repo);
    return 1;
}

static void Repository_CreateMeter(MeterRW **meter) {
    MeterRW_Create(meter);
    // Without a meter manager the meter stands alone, with no root above it to add into.
    if (GlobalMeterManager != NULL) {
        MeterRW_SetReadParent(*meter, Meter_GetRoot());
        MeterRW_SetWriteParent(*meter, Meter_GetRoot());
    }
}

// Creates the parts once for the object's whole life. Phases later configure, unbind and reset
// them in place, which is why the copy may keep the storage pointers it is given here.
int Repository_Init(Repository *repo) {
    REPOSITORY_CHECK(repo);
    Dictionary_Create(&repo->Dictionary);
    Alias_Create(&repo->Alias);
    Alias_SetRetryCallback(repo->Alias, repo, Repository_OnAliasError);
    Alias_SetTraceParent(repo->Alias, &repo->Trace);
    Catalog_Create(&repo->Catalog);
    Catalog_SetRetryCallback(repo->Catalog, repo, Repository_OnCatalogError);
    Catalog_SetTraceParent(repo->Catalog, &repo->Trace);
    MetaFile_Create(&repo->LocalMetaFile);
    MetaFile_SetRetryCallback(repo->LocalMetaFile, repo, Repository_OnLocalMetaFileError);
    MetaFile_SetTraceParent(repo->LocalMetaFile, &repo->Trace);
    MetaFile_Create(&repo->RemoteMetaFile);
    MetaFile_SetRetryCallback(repo->RemoteMetaFile, repo, Repository_OnRemoteMetaFileError);
    MetaFile_SetTraceParent(repo->RemoteMetaFile, &repo->Trace);
    // This one gets no retry callback: a pending list that cannot be read is taken as none by
    // Repository_ReadPendingList.
    MetaFile_Create(&repo->PendingList);
    MetaFile_SetTraceParent(repo->PendingList, &repo->Trace);
    for (int32_t i = 0; i < 4; i++) {
        Storage_Create(Repository_Storage(repo, i));
        Storage_SetTraceParent(*Repository_Storage(repo, i), &repo->Trace);
    }
    Repository_CreateMeter(&repo->LocalMeter);
    Repository_CreateMeter(&repo->RemoteMeter);
    BitField_Create(&repo->Mask);
    StorageCopy_Create(&repo->Copy);
    StorageCopy_SetTraceParent(repo->Copy, &repo->Trace);
    StorageCopy_SetErrorCallback(repo->Copy, repo, Repository_OnCopyError);
    StorageCopy_SetLocalStorage(repo->Copy, repo->LocalStorage);
    StorageCopy_SetRemoteStorage(repo->Copy, repo->RemoteStorage);
    StorageCopy_SetDeltaStorage(repo->Copy, repo->DeltaStorage);
    StorageCopy_SetPendingStorage(repo->Copy, repo->PendingStorage);
    // In the order of Repository_Cleanup. The list cleanup shares the local handler because it
    // erases from the local storage as well.
    static const StorageCleanupRetryCallback retries[REPOSITORY_CLEANUPCOUNT] = {
        Repository_OnLocalCleanupError, Repository_OnBackupCleanupError,
        Repository_OnPendingCleanupError, Repository_OnLocalCleanupError};
    for (int32_t i = 0; i < REPOSITORY_CLEANUPCOUNT; i++) {
        StorageCleanup **cleanup = Repository_Cleanup(repo, i);
        StorageCleanup_Create(cleanup);
        StorageCleanup_SetTraceParent(*cleanup, &repo->Trace);
        StorageCleanup_SetRetryCallback(*cleanup, repo, retries[i]);
    }
    StorageCleanup_SetStorage(repo->LocalCleanup, repo->LocalStorage);
    // A starting value: Repository_StartCleanup sets the storage again on each start, and the
    // backup cleanup then runs on the delta storage.
    StorageCleanup_SetStorage(repo->BackupCleanup, repo->LocalStorage);
    StorageCleanup_SetStorage(repo->PendingCleanup, repo->PendingStorage);
    StorageCleanup_SetStorage(repo->ListCleanup, repo->LocalStorage);
    // Cleanup and MetafileSave are read again from the merged configuration for each synchronize,
    // while AllowDelta stays as its setter left it.
    repo->Cleanup = 1;
    repo->AllowDelta = 1;
    repo->MetafileSave = 1;
    return 1;
}

// A text member of at most size - 1 characters: a cut name or path would
// name something else.
static int Repository_GetText(Dictionary *dict, const char *key, char *buffer, int32_t size) {
    const char *text = NULL;
    buffer[0] = 0;
    if (dict == NULL || !Dictionary_GetStringPtr(dict, key, &text) || text == NULL)
        return 0;
    // The terminator needs a place too: a buffer of 8 takes 7 characters and refuses 8. A refused
    // text looks like an absent one to the caller, with an empty buffer and result 0.
    if (String_Length(text) >= size)
        return 0;
    String_Copy(buffer, text, size);
    return 1;
}

// A Boolean member, or its default when missing or of another type.
static int32_t Repository_GetFlag(Dictionary *dict, const char *key, int32_t defaultValue) {
    int32_t value = 0;
    if (!Dictionary_GetBoolean(dict, key, &value))
        return defaultValue;
    return value ? 1 : 0;
}

// Takes a private copy of the configuration and reads the name and metafile path from it. A
// refusal returns 0, leaves its reason in ConfigurationProblem and records a configuration error,
// which shows as stalled while the repository is active.
int Repository_Configure(Repository *repo, Dictionary *dict) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_POINTER(dict);
    Dictionary *source = NULL;
    Dictionary_Unwrap(dict, &source);
    // Cleared first, so that no key of an earlier configuration lives on beside the new ones.
    Dictionary_Clear(repo->Dictionary);
    Dictionary_Copy(repo->Dictionary, source, NULL, NULL);
    if (!Repository_GetText(repo->Dictionary, "repository", repo->Name, sizeof repo->Name)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Configuration dictionary missing %s",
                    "repository");
        String_Copy(repo->ConfigurationProblem, "missing \"repository\"",
                    sizeof repo->ConfigurationProblem);
        Repository_RecordConfigurationError(repo);
        return 0;
    }
    Alias_SetName(repo->Alias, repo->Name);
    // Leaving the key out is allowed and means an install without a local metafile. A key that is
    // present but empty, too long or no text is refused.
    if (Dictionary_HasKey(repo->Dictionary, "metafile")) {
        if (!Repository_GetText(repo->Dictionary, "metafile", repo->LocalMetafilePath,
                                sizeof repo->LocalMetafilePath) ||
            repo->LocalMetafilePath[0] == 0) {
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Invalid metafile path (%s)", repo->Name);
            String_Copy(repo->ConfigurationProblem, "invalid \"metafile\"",
                        sizeof repo->ConfigurationProblem);
            Repository_RecordConfigurationError(repo);
            return 0;
        }
        repo->HasLocalMetafile = 1;
        // The result is not cut: the path buffer holds at most REPOSITORY_PATHSIZE - 1 characters,
        // the suffix adds 8, and PendingListPath has 16 bytes more than the path.
        String_Print(repo->PendingListPath, sizeof repo->PendingListPath, "%s%s",
                     repo->LocalMetafilePath, REPOSITORY_PENDINGLISTSUFFIX);
    } else {
        repo->LocalMetafilePath[0] = 0;
        repo->PendingListPath[0] = 0;
        // With this at 0 the local side counts as ready at once and no pending list is recorded.
        // The empty list path keeps the read and drop functions off the disk.
        repo->HasLocalMetafile = 0;
        repo->MetafileSave = 0;
    }
    return 1;
}

// An option of the process-wide configuration as a size in bytes.
static int32_t Repository_GetLimit(Config *config, const char *name) {
    int32_t limit = ASYNCJSON_DEFAULTLIMIT;
    if (config != NULL && !Config_GetInt32(config, name, &limit))
        limit = ASYNCJSON_DEFAULTLIMIT;
    return limit;
}

// Keeps the pointer for later lookups without owning it. The three metafiles share one limit, and
// with a NULL config each limit is the default.
int Repository_SetConfig(Repository *repo, Config *config) {
    REPOSITORY_CHECK(repo);
    repo->Config = config;
    int32_t metafile = Repository_GetLimit(config, "metafile.limitSize");
    MetaFile_SetLimitSize(repo->LocalMetaFile, metafile);
    MetaFile_SetLimitSize(repo->RemoteMetaFile, metafile);
    MetaFile_SetLimitSize(repo->PendingList, metafile);
    Catalog_SetLimitSize(repo->Catalog, Repository_GetLimit(config, "catalog.limitSize"));
    Alias_SetLimitSize(repo->Alias, Repository_GetLimit(config, "alias.limitSize"));
    return 1;
}

// ---------------------------------------------------------------------------
// Flags

int Repository_SetActionFlags(Repository *repo, uint32_t flags) {
    // Every change of the action bits comes through here, so that stopping the copy and switching
    // the timers cannot be left out.
    REPOSITORY_CHECK(repo);
    uint32_t old = repo->ActionFlags;
    repo->ActionFlags = flags;
    // Acts on the falling edge only. The phase's state bit does not drop here: it holds until
    // Repository_IsAlive finds nothing left in flight.
    if ((old & REPOSITORY_ACTIONFLAG_SYNCHRONIZE) && !(flags & REPOSITORY_ACTIONFLAG_SYNCHRONIZE))
        StorageCopy_Stop(repo->Copy);
    // Pausing or resuming changes which timers run, also when no state bit
    // changes with it.
    if ((old ^ flags) & REPOSITORY_ACTIONFLAG_ACTIVE)
        Repository_UpdateTimers(repo, repo->StateFlags, repo->StateFlags);
    return 1;
}

static int Repository_SetActionBit(Repository *repo, uint32_t bit, int32_t on) {
    REPOSITORY_CHECK(repo);
    // Builds the full word from the current one, so the other action bits keep their values.
    return Repository_SetActionFlags(repo, on ? repo->ActionFlags | bit : repo->ActionFlags & ~bit);
}

// Turning this off pauses: phases keep their state bits, but Repository_Tick no longer runs their
// steps.
int Repository_SetActive(Repository *repo, int32_t on) {
    return Repository_SetActionBit(repo, REPOSITORY_ACTIONFLAG_ACTIVE, on);
}

int Repository_SetSynchronize(Repository *repo, int32_t on) {
    return Repository_SetActionBit(repo, REPOSITORY_ACTIONFLAG_SYNCHRONIZE, on);
}

int Repository_SetRefresh(Repository *repo, int32_t on) {
    return Repository_SetActionBit(repo, REPOSITORY_ACTIONFLAG_REFRESH, on);
}

int Repository_SetErase(Repository *repo, int32_t on) {
    return Repository_SetActionBit(repo, REPOSITORY_ACTIONFLAG_ERASE, on);
}

int Repository_SetAllowDelta(Repository *repo, int32_t allow) {
    REPOSITORY_CHECK(repo);
    repo->AllowDelta = allow ? 1 : 0;
    return 1;
}

int Repository_SetUseMask(Repository *repo, int32_t use) {
    REPOSITORY_CHECK(repo);
    repo->UseMask = use ? 1 : 0;
    return 1;
}

// The callback runs inside Repository_SetStateFlags once the new flags are stored, so it may read
// them back from the repository.
int Repository_SetStateCallback(Repository *repo, void *context, RepositoryStateCallback callback) {
    REPOSITORY_CHECK(repo);
    repo->StateContext = context;
    repo->StateCallback = callback;
    return 1;
}

uint32_t Repository_GetStateFlags(Repository *repo) {
    REPOSITORY_CHECK(repo);
    return repo->StateFlags;
}

uint32_t Repository_GetActionFlags(Repository *repo) {
    REPOSITORY_CHECK(repo);
    return repo->ActionFlags;
}

int Repository_GetLocalMeter(Repository *repo, MeterRW **meter) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_OUT(meter);
    *meter = repo->LocalMeter;
    return 1;
}

int Repository_GetRemoteMeter(Repository *repo, MeterRW **meter) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_OUT(meter);
    *meter = repo->RemoteMeter;
    return 1;
}

// Operations still owed by the four storages together. A new phase waits until this is 0.
int32_t Repository_GetPendingCount(Repository *repo) {
    REPOSITORY_CHECK(repo);
    int32_t count = 0;
    for (int32_t i = 0; i < 4; i++) count += Storage_GetPendingCount(*Repository_Storage(repo, i));
    return count;
}

// Returns 1 also when no id is known; the caller tells that from the empty buffer.
int Repository_GetLocalId(Repository *repo, char *buffer, int32_t size) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_POINTER(buffer);
    buffer[0] = 0;
    if (!MetaFile_GetId(repo->LocalMetaFile, buffer, size))
        buffer[0] = 0;
    return 1;
}

int Repository_GetRemoteId(Repository *repo, char *buffer, int32_t size) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_POINTER(buffer);
    buffer[0] = 0;
    // The loaded metafile's own id wins. Until it is there the catalog's id stands in, so the
    // remote id is known after a refresh, before Synchronize loads the metafile.
    if (MetaFile_GetId(repo->RemoteMetaFile, buffer, size) && buffer[0] != 0)
        return 1;
    if (!Catalog_GetId(repo->Catalog, buffer, size))
        buffer[0] = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// State

static int Repository_IsCleaning(Repository *repo) {
    for (int32_t i = 0; i < REPOSITORY_CLEANUPCOUNT; i++)
        if (StorageCleanup_IsRunning(*Repository_Cleanup(repo, i)))
            return 1;
    return 0;
}

// Nothing of the last phase is still in flight: a new phase resets the
// copy and unbinds the storages, which both refuse while callbacks are
// owed.
static int Repository_IsDrained(Repository *repo) {
    return Repository_GetPendingCount(repo) == 0 && StorageCopy_GetPendingCount(repo->Copy) == 0 &&
           !StorageCopy_IsRunning(repo->Copy) && !Repository_IsCleaning(repo);
}

// Alive for one of three reasons: a phase is asked for, the local metafile is still to be read, or
// some part has work in flight. Phase state bits hold as long as this is true, so a cleared action
// ends its phase only after the last callback is in.
int Repository_IsAlive(Repository *repo) {
    REPOSITORY_CHECK(repo);
    if (repo->ActionFlags & REPOSITORY_ACTIONPHASES)
        return 1;
    // Without a local metafile the local side is ready as it is.
    if (!(repo->ActionFlags & REPOSITORY_ACTIONFLAG_SHUTDOWN) && repo->HasLocalMetafile &&
        !MetaFile_IsDone(repo->LocalMetaFile))
        return 1;
    // Tested after a shutdown too, so that Repository_IsShutdownComplete waits for whatever is
    // still running.
    return MetaFile_IsBusy(repo->LocalMetaFile) || MetaFile_IsBusy(repo->RemoteMetaFile) ||
           MetaFile_IsBusy(repo->PendingList) || Alias_IsBusy(repo->Alias) ||
           Catalog_IsBusy(repo->Catalog) || StorageCopy_IsRunning(repo->Copy) ||
           StorageCopy_GetPendingCount(repo->Copy) > 0 || Repository_IsCleaning(repo) ||
           Repository_GetPendingCount(repo) > 0;
}

// Seconds since the storages last made progress.
static double Repository_GetIdleTime(Repository *repo, double now) {
    // The most recent time of the four counts: with progress at 10, 14, 0 and 12 and now at 20,
    // the result is 6. If no storage has a time yet, the result is now itself.
    double latest = 0;
    for (int32_t i = 0; i < 4; i++) {
        double time = Storage_GetLastProgressTime(*Repository_Storage(repo, i));
        if (time > latest)
            latest = time;
    }
    return now - latest;
}

// Needs a recorded error as well as a lack of progress, so slow work without an error is not
// called stalled. What counts as progress depends on what is running, hence the order of the
// cases.
static int Repository_IsStalled(Repository *repo, uint32_t flags) {
    if (!(repo->ActionFlags & REPOSITORY_ACTIONFLAG_ACTIVE) || repo->LastErrorCode == 0)
        return 0;
    // Waiting does not cure a configuration error, so it counts at once, without the stall time.
    if (repo->LastErrorSource == REPOSITORY_ERRORSOURCE_CONFIGURATION)
        return 1;
    double now = Repository_Now();
    if (StorageCopy_IsRunning(repo->Copy)) {
        // The default makes the elapsed time 0 when no completion time can be had, which is not a
        // stall.
        double last = now;
        StorageCopy_GetLastCompleteTime(repo->Copy, &last);
        return now - last >= REPOSITORY_STALLSECONDS;
    }
    if (flags & REPOSITORY_PHASEFLAGS)
        return Repository_GetIdleTime(repo, now) >= REPOSITORY_STALLSECONDS;
    // Outside any phase the one thing left to wait for is the local metafile.
    return !(flags & REPOSITORY_STATEFLAG_LOCALREADY);
}

// Works out the flags from the parts as they are now and changes nothing in the repository;
// Repository_SetStateFlags commits the result. The old flags matter only for the phases, whose
// bits cannot be read off the parts.
int Repository_UpdateState(Repository *repo, uint32_t *stateFlags) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_OUT(stateFlags);
    uint32_t old = repo->StateFlags, flags = 0;
    if (Repository_IsAlive(repo)) {
        flags |= REPOSITORY_STATEFLAG_ALIVE;
        // -1 means not asked yet. The answer is worked out at most once per call, so phases asked
        // for together start in the same tick or not at all.
        int drained = -1;
        for (int32_t i = 0; i < REPOSITORY_PHASECOUNT; i++) {
            const RepositoryPhase *phase = &RepositoryPhases[i];
            // A running phase keeps its bit while the repository is alive, even with its action
            // cleared, so its parts can settle before it counts as ended.
            if (old & phase->State) {
                flags |= phase->State;
            } else if (repo->ActionFlags & phase->Action) {
                // A phase starts only once the last one's operations called back.
                if (drained < 0)
                    drained = Repository_IsDrained(repo);
                if (drained)
                    flags |= phase->State;
            }
        }
    }
    // Without a phase there is nothing to pause, so an inactive idle repository does not show as
    // paused.
    if ((flags & REPOSITORY_PHASEFLAGS) && !(repo->ActionFlags & REPOSITORY_ACTIONFLAG_ACTIVE))
        flags |= REPOSITORY_STATEFLAG_PAUSED;
    if (Alias_IsDone(repo->Alias))
        flags |= REPOSITORY_STATEFLAG_ALIAS;
    if (Catalog_IsDone(repo->Catalog))
        flags |= REPOSITORY_STATEFLAG_CATALOG;
    // The two bits go together: an install without a local metafile passes as having read it, with
    // an empty id.
    if (!repo->HasLocalMetafile || MetaFile_IsDone(repo->LocalMetaFile))
        flags |= REPOSITORY_STATEFLAG_LOCALMETAFILE | REPOSITORY_STATEFLAG_LOCALREADY;
    char remoteId[REPOSITORY_IDSIZE];
    Repository_GetRemoteId(repo, remoteId, sizeof remoteId);
    if (remoteId[0] != 0) {
        flags |= REPOSITORY_STATEFLAG_REMOTEID;
        if (MetaFile_IsDone(repo->RemoteMetaFile))
            flags |= REPOSITORY_STATEFLAG_REMOTEMETAFILE;
    }
    if (StorageCopy_IsRunning(repo->Copy))
        flags |= REPOSITORY_STATEFLAG_COPYING;
    // These bits mirror the flags the copy was started with. Repository_FinishSynchronize reads
    // them after the copy is done to decide which cleanups are needed.
    uint32_t copyFlags = StorageCopy_GetFlags(repo->Copy);
    if (copyFlags & STORAGECOPY_DELTAS)
        flags |= REPOSITORY_STATEFLAG_VCDIFF;
    if (copyFlags & STORAGECOPY_PRESERVE)
        flags |= REPOSITORY_STATEFLAG_PRESERVE;
    if (copyFlags &
        (STORAGECOPY_READPENDING | STORAGECOPY_VERIFYPENDING | STORAGECOPY_WRITEPENDING))
        flags |= REPOSITORY_STATEFLAG_PENDING;
    if (Repository_IsCleaning(repo))
        flags |= REPOSITORY_STATEFLAG_CLEANING;
    if (Alias_IsBusy(repo->Alias))
        flags |= REPOSITORY_STATEFLAG_ALIASLOADING;
    if (Catalog_IsBusy(repo->Catalog))
        flags |= REPOSITORY_STATEFLAG_CATALOGLOADING;
    if (MetaFile_IsBusy(repo->LocalMetaFile))
        flags |= REPOSITORY_STATEFLAG_LOCALMETAFILELOADING;
    if (MetaFile_IsBusy(repo->RemoteMetaFile))
        flags |= REPOSITORY_STATEFLAG_REMOTEMETAFILELOADING;
    // Has to come after the phase and ready bits, which Repository_IsStalled reads from the flags
    // gathered so far.
    if (Repository_IsStalled(repo, flags))
        flags |= REPOSITORY_STATEFLAG_STALLED;
    // The ids are compared only once both sides are known. An empty local id means a first install
    // and is kept apart from out of date, since it leaves no old version to clean up. Letter case
    // does not count.
    if ((flags & REPOSITORY_STATEFLAG_LOCALMETAFILE) && (flags & REPOSITORY_STATEFLAG_REMOTEID)) {
        char localId[REPOSITORY_IDSIZE];
        Repository_GetLocalId(repo, localId, sizeof localId);
        if (localId[0] == 0)
            flags |= REPOSITORY_STATEFLAG_NOLOCALID;
        else if (!String_EqualsNoCase(localId, remoteId))
            flags |= REPOSITORY_STATEFLAG_OUTOFDATE;
    }
    *stateFlags = flags;
    return 1;
}

// A new phase starts from nothing: no copy, no bound storage, no cleanup
// done.
static void Repository_ResetPhaseParts(Repository *repo) {
    // The copy goes first because it refers to the storages. The reset relies on
    // Repository_IsDrained having held when the phase was let in.
    StorageCopy_Reset(repo->Copy);
    for (int32_t i = 0; i < 4; i++) Storage_Unbind(*Repository_Storage(repo, i));
    for (int32_t i = 0; i < REPOSITORY_CLEANUPCOUNT; i++)
        StorageCleanup_Reset(*Repository_Cleanup(repo, i));
    repo->MetafileEraseTime = 0;
    MetaFile_Reset(repo->PendingList);
    // Forgets what an earlier phase learned about the list, as that phase may have written or
    // dropped the file.
    repo->PendingListState = REPOSITORY_LIST_UNREAD;
    repo->PendingListResume = 0;
}

// Commits new flags in a fixed order: start work of new phases, timers, the stored flags, the log
// lines of ended phases, then the callback. Equal flags return early, so the callback hears of
// changes only.
int Repository_SetStateFlags(Repository *repo, uint32_t stateFlags) {
    REPOSITORY_CHECK(repo);
    uint32_t old = repo->StateFlags;
    if (stateFlags == old)
        return 1;
    // Rising edges: with ALIVE before and ALIVE and REFRESH now, just REFRESH is left, and its
    // reset runs once per phase.
    uint32_t started = stateFlags & ~old;
    if (started & REPOSITORY_STATEFLAG_REFRESH) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Refresh started (%s)", repo->Name);
        // The copy forgets the metafiles' lists before they go.
        Repository_ResetPhaseParts(repo);
        Alias_Reset(repo->Alias);
        Catalog_Reset(repo->Catalog);
        MetaFile_Reset(repo->LocalMetaFile);
        MetaFile_Reset(repo->RemoteMetaFile);
        // Both are read again; what derives from them waits for that too.
        stateFlags &=
            ~(uint32_t)(REPOSITORY_STATEFLAG_LOCALMETAFILE | REPOSITORY_STATEFLAG_LOCALREADY |
                        REPOSITORY_STATEFLAG_REMOTEID | REPOSITORY_STATEFLAG_REMOTEMETAFILE |
                        REPOSITORY_STATEFLAG_NOLOCALID | REPOSITORY_STATEFLAG_OUTOFDATE);
    }
    if (started & REPOSITORY_STATEFLAG_SYNCHRONIZE) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Synchronize started (%s)", repo->Name);
        Repository_ResetPhaseParts(repo);
        // Cleared at the start and not at the end, so the outcome of the last synchronize can be
        // read after its phase is over.
        repo->Synchronized = 0;
        repo->Staged = 0;
    }
    if (started & REPOSITORY_STATEFLAG_ERASE) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Erase started (%s)", repo->Name);
        Repository_ResetPhaseParts(repo);
    }
    // Runs before the lines below print their times: the stretch of a phase that has just ended
    // has to be in the total by then.
    Repository_UpdateTimers(repo, old, stateFlags);
    repo->StateFlags = stateFlags;
    uint32_t ended = old & ~stateFlags;
    if (ended & REPOSITORY_STATEFLAG_REFRESH)
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Refresh stopped (%s) (%.2f)", repo->Name,
                    Repository_GetTimer(repo, REPOSITORY_STATEFLAG_REFRESH));
    if (ended & REPOSITORY_STATEFLAG_SYNCHRONIZE) {
        Repository_LogStatistics(repo);
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Synchronize stopped (%s) (%.2f)", repo->Name,
                    Repository_GetTimer(repo, REPOSITORY_STATEFLAG_SYNCHRONIZE));
    }
    if (ended & REPOSITORY_STATEFLAG_ERASE) {
        Repository_LogStatistics(repo);
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Erase stopped (%s) (%.2f)", repo->Name,
                    Repository_GetTimer(repo, REPOSITORY_STATEFLAG_ERASE));
    }
    // Last, so the callback finds flags and timers already up to date. It gets the flags after the
    // refresh adjustment, not as they were passed in.
    if (repo->StateCallback != NULL)
        repo->StateCallback(repo, repo->StateContext, old, stateFlags);
    return 1;
}

// The timer slot of a state bit: its position plus 1.
static int32_t Repository_TimerIndex(uint32_t bit) {
    // Bit value 1 gives slot 1 and 8 gives slot 4, so slot 0 stays unused. When several bits are
    // set, the lowest one decides.
    int32_t position = 0;
    while (position < 32 && !(bit & (1u << position))) position++;
    int32_t TimeIndex = position + 1;
    // Repository_UpdateTimers asks for positions 0 to 30, so slots up to 31 have to fit the timer
    // arrays.
    CORE_ASSERT(TimeIndex < REPOSITORY_STATEFLAG_MAXBITS, "Index exceeds state range\n");
    return TimeIndex;
}

// Starts and stops one timer per state bit on its edges. The old state flags are not used, because
// TimerFlags remembers which timers really run, and that differs from the state while paused.
int Repository_UpdateTimers(Repository *repo, uint32_t, uint32_t newFlags) {
    REPOSITORY_CHECK(repo);
    // While paused only the pause itself is timed.
    uint32_t running = (repo->ActionFlags & REPOSITORY_ACTIONFLAG_ACTIVE)
                           ? newFlags
                           : newFlags & REPOSITORY_STATEFLAG_PAUSED;
    double now = Repository_Now();
    for (int32_t position = 0; position < 31; position++) {
        uint32_t bit = 1u << position;
        int32_t index = Repository_TimerIndex(bit);
        // A phase started at 10 and paused at 25 puts 15 into its total. Resumed at 40 it gets a
        // new start time, so the 15 seconds of pause are not counted.
        if ((running & bit) && !(repo->TimerFlags & bit))
            repo->TimerStart[index] = now;
        else if (!(running & bit) && (repo->TimerFlags & bit))
            repo->TimerTotal[index] += now - repo->TimerStart[index];
    }
    repo->TimerFlags = running;
    return 1;
}

// Adds the stretch still running to the stored total without closing it, so it may be called at
// any time for a single state bit.
double Repository_GetTimer(Repository *repo, uint32_t stateBit) {
    REPOSITORY_CHECK(repo);
    int32_t index = Repository_TimerIndex(stateBit);
    double total = repo->TimerTotal[index];
    if (repo->TimerFlags & stateBit)
        total += Repository_Now() - repo->TimerStart[index];
    return total;
}

// ---------------------------------------------------------------------------
// Tick and phases

int Repository_Tick(Repository *repo) {
    REPOSITORY_CHECK(repo);
    uint32_t flags = 0;
    Repository_UpdateState(repo, &flags);
    Repository_SetStateFlags(repo, flags);
    if ((repo->ActionFlags & REPOSITORY_ACTIONFLAG_ACTIVE) &&
        (repo->StateFlags & REPOSITORY_STATEFLAG_ALIVE))
        Repository_RunPhases(repo);
    // The parts are ticked while paused and without a phase too, so that operations in flight can
    // finish. The copy is not among them: Repository_SynchronizeStep ticks it.
    Alias_Tick(repo->Alias);
    Catalog_Tick(repo->Catalog);
    for (int32_t i = 0; i < 4; i++) Storage_Tick(*Repository_Storage(repo, i));
    MetaFile_Tick(repo->LocalMetaFile);
    MetaFile_Tick(repo->RemoteMetaFile);
    MetaFile_Tick(repo->PendingList);
    return 1;
}

static int Repository_IsDue(double resumeTime) {
    // A resume time of 0 is due at once, which is how retry times start out.
    return resumeTime <= Repository_Now();
}

int Repository_RunPhases(Repository *repo) {
    REPOSITORY_CHECK(repo);
    // Whatever the phase, the local metafile is read first: Refresh needs its id for a delta
    // catalog, Synchronize its pieces and Erase its file names. No step runs until the ready bit
    // is set.
    if ((repo->StateFlags & REPOSITORY_PHASEFLAGS) &&
        !(repo->StateFlags & REPOSITORY_STATEFLAG_LOCALREADY) && repo->HasLocalMetafile) {
        MetaFile *local = repo->LocalMetaFile;
        double resume = 0;
        MetaFile_GetResumeTime(local, &resume);
        // Three conditions to load: not done, not being read now, and past the wait that a failed
        // read may have set.
        if (!MetaFile_IsDone(local) && !MetaFile_IsBusy(local) && Repository_IsDue(resume)) {
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Loading local metafile (%s)",
                        repo->LocalMetafilePath);
            MetaFile_LoadFile(local, repo->LocalMetafilePath);
        }
        return 1;
    }
    // A phase whose action was cleared only waits for its parts to settle:
    // a stopped copy is done, but its tree is not the published one.
    for (int32_t i = 0; i < REPOSITORY_PHASECOUNT; i++) {
        // The first match takes the whole tick; phases further down the table wait until its
        // action is cleared.
        const RepositoryPhase *phase = &RepositoryPhases[i];
        if ((repo->StateFlags & phase->State) && (repo->ActionFlags & phase->Action))
            return phase->Step(repo);
    }
    return 1;
}

// A configuration failure ends the phase that met it.
static int Repository_FailPhase(Repository *repo, uint32_t action) {
    // The result 0 lets a step pass the failure on directly. Clearing the action keeps the step
    // from running into the same error on each tick.
    Repository_RecordConfigurationError(repo);
    Repository_SetActionBit(repo, action, 0);
    return 0;
}

// Loads the alias, then the catalog, as the catalog's URL is made from the version the alias
// names. Each call starts at most one load and then returns; later ticks pick up the result here.
int Repository_RefreshStep(Repository *repo) {
    REPOSITORY_CHECK(repo);
    double resume = 0;
    // Done alone is not enough: an alias that ended without loading drops to the lower half and is
    // loaded again once its resume time has come.
    if (Alias_IsDone(repo->Alias) && Alias_IsLoaded(repo->Alias)) {
        if (Catalog_IsDone(repo->Catalog) && Catalog_IsLoaded(repo->Catalog))
            return Repository_SetRefresh(repo, 0);
        Catalog_GetResumeTime(repo->Catalog, &resume);
        // Covers a load under way as well as the wait after a failed one.
        if (Catalog_IsBusy(repo->Catalog) || !Repository_IsDue(resume))
            return 1;
        if (!Repository_LoadCatalog(repo))
            return Repository_FailPhase(repo, REPOSITORY_ACTIONFLAG_REFRESH);
        return 1;
    }
    Alias_GetResumeTime(repo->Alias, &resume);
    if (Alias_IsBusy(repo->Alias) || !Repository_IsDue(resume))
        return 1;
    if (!Repository_LoadAlias(repo))
        return Repository_FailPhase(repo, REPOSITORY_ACTIONFLAG_REFRESH);
    return 1;
}

// The catalog URL: the dictionary's "catalog", else the option.
static int Repository_GetCatalogUrl(Repository *repo, char *url, int32_t size) {
    // The repository's own entry goes before the process-wide option. An entry too long for the
    // buffer falls back to the option as well.
    if (Repository_GetText(repo->Dictionary, "catalog", url, size))
        return 1;
    return repo->Config != NULL && Config_GetString(repo->Config, "catalog.url", url, size) &&
           url[0] != 0;
}

// Tells the two kinds of catalog URL apart: one ending in .json is a fixed document that needs no
// alias, anything else is a base to which the version is added. Without a URL it answers 1.
int Repository_IsVersioned(Repository *repo) {
    REPOSITORY_CHECK(repo);
    char url[REPOSITORY_URLSIZE];
    if (!Repository_GetCatalogUrl(repo, url, sizeof url))
        return 1;
    return !String_EndsWithNoCase(url, ".json");
}

int Repository_LoadAlias(Repository *repo) {
    REPOSITORY_CHECK(repo);
    if (!Repository_IsVersioned(repo)) {
        Alias_SetNotNeeded(repo->Alias);
        return 1;
    }
    char url[REPOSITORY_URLSIZE];
    // Same order as for the catalog: the repository's entry first, then the option, which must not
    // be empty.
    if (!Repository_GetText(repo->Dictionary, "alias", url, sizeof url) &&
        !(repo->Config != NULL && Config_GetString(repo->Config, "alias.url", url, sizeof url) &&
          url[0] != 0)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Configuration dictionary missing %s", "alias");
        Alias_SetNotNeeded(repo->Alias);
        return 0;
    }
    Alias_SetName(repo->Alias, repo->Name);
    Alias_Load(repo->Alias, url);
    return 1;
}

// Starts the catalog load and returns 0 only when no usable URL can be made. Failures of the load
// itself come later, through the catalog's retry callback.
int Repository_LoadCatalog(Repository *repo) {
    REPOSITORY_CHECK(repo);
    char url[REPOSITORY_URLSIZE];
    if (!Repository_GetCatalogUrl(repo, url, sizeof url)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Configuration dictionary missing %s", "catalog");
        return 0;
    }
    if (String_EndsWithNoCase(url, ".json")) {
        // A full catalog: its failures are worth reporting.
        Catalog_SetDelta(repo->Catalog, 0);
        Catalog_Load(repo->Catalog, url);
        return 1;
    }
    char base[REPOSITORY_URLSIZE];
    String_Copy(base, url, sizeof base);
    int32_t length = String_Length(base);
    // The base has to end in a slash before the version is added: "a/b" becomes "a/b/", and "a/b/"
    // stays as it is.
    if (length == 0 || base[length - 1] != '/')
        String_Append(base, "/", sizeof base);
    char version[ALIAS_VERSIONSIZE], localId[REPOSITORY_IDSIZE];
    Alias_GetVersion(repo->Alias, version, sizeof version);
    Repository_GetLocalId(repo, localId, sizeof localId);
    // A delta catalog is worth asking for when the catalog has not turned deltas off, an installed
    // id is known and it differs from the wanted version. With equal ids there is nothing to step
    // from.
    int delta = Catalog_GetDelta(repo->Catalog) && localId[0] != 0 &&
                !String_EqualsNoCase(localId, version);
    // The installed id becomes a path segment of the URL: one that is no
    // plain version text asks the full catalog instead.
    if (delta && !DocFields_IsVersion(localId)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS,
                    "Local metafile id unusable in a URL: full catalog (%s)", repo->Name);
        delta = 0;
    }
    if (!delta)
        Catalog_SetDelta(repo->Catalog, 0);
    // Writes over url, which is why the base was copied to a buffer of its own. A NULL id asks for
    // the full catalog's URL.
    if (!Catalog_FormatUrl(base, version, delta ? localId : NULL, url, sizeof url)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Invalid catalog URL (%s)", repo->Name);
        return 0;
    }
    Catalog_Load(repo->Catalog, url);
    return 1;
}

// Starts a cleanup on storage that erases what old holds and keep (NULL:
// nothing) does not, when it is due.
static void Repository_StartCleanup(Repository *repo, StorageCleanup *cleanup, Storage *storage,
                                    MetaFile *old, MetaFile *keep, const char *line) {
    // Callers come here on each tick until the cleanup is done, so a running one or one waiting
    // for its retry is left alone.
    if (StorageCleanup_IsRunning(cleanup) ||
        !Repository_IsDue(StorageCleanup_GetResumeTime(cleanup)))
        return;
    // Set on each start because the phases use the same cleanup on different storages.
    StorageCleanup_SetStorage(cleanup, storage);
    StorageCleanup_SetOldMetaFile(cleanup, old);
    if (keep != NULL)
        StorageCleanup_SetNewMetaFile(cleanup, keep);
    else
        StorageCleanup_SetKeepNothing(cleanup);
    TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "%s", line);
    StorageCleanup_Start(cleanup);
}

// ---------------------------------------------------------------------------
// Pending list

static int Repository_Missing(Repository *repo, const char *key);
static int Repository_ConfigureStorage(Repository *repo, Storage *storage, Dictionary *dict,
                                       MeterRW *meter, uint32_t *capabilities);

// Reads the pending list on disk, if any. 1 while reading.
static int Repository_ReadPendingList(Repository *repo) {
    // Moves the list's state on by at most one load. After a 0 the state is NONE, LOADED or
    // RECORDED, and later calls in the same phase change nothing.
    if (repo->PendingListState == REPOSITORY_LIST_UNREAD) {
        // An install without a local metafile has an empty path and ends here as well.
        if (repo->PendingListPath[0] == 0 || !File_Exists(repo->PendingListPath)) {
            repo->PendingListState = REPOSITORY_LIST_NONE;
            return 0;
        }
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Loading pending list (%s)", repo->PendingListPath);
        MetaFile_LoadFile(repo->PendingList, repo->PendingListPath);
        repo->PendingListState = REPOSITORY_LIST_LOADING;
    }
    if (repo->PendingListState != REPOSITORY_LIST_LOADING)
        return 0;
    // Also tested right after the load was started, so one that ends at once costs no extra tick.
    if (!MetaFile_IsDone(repo->PendingList))
        return 1;
    // One that does not read names nothing usable: written atomically, it
    // is whole or absent unless someone else wrote it.
    repo->PendingListState =
        MetaFile_IsLoaded(repo->PendingList) ? REPOSITORY_LIST_LOADED : REPOSITORY_LIST_NONE;
    return 0;
}

static int Repository_DropPendingList(Repository *repo) {
    // A file that is not there counts as dropped, so callers may repeat the call on each tick
    // until it returns 1.
    if (repo->PendingListPath[0] == 0 || !File_Exists(repo->PendingListPath))
        return 1;
    TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Dropping pending list (%s)", repo->PendingListPath);
    if (Platform_DeleteFile(NULL, repo->PendingListPath))
        return 1;
    // Read straight after the failed delete, before another system call can replace it.
    uint32_t osError = Platform_GetLastError();
    // The handler gets the address of the resume time to put off the next try, which is why
    // callers test that time before they call again.
    Repository_HandleError(repo, REPOSITORY_ERRORSOURCE_LOCALMETAFILE, -1, 0,
                           REPOSITORY_ERRORTYPE_ERASE, WEBGET_ERROR_OS, osError,
                           &repo->PendingListResume);
    return 0;
}

// The local storage alone, from the dictionary with the catalog's config,
// as the copy will see it.
static int Repository_ConfigureListStorage(Repository *repo) {
    // Works on a copy, so that merging the catalog's settings does not change the repository's own
    // dictionary. Local points into this copy, which therefore lives until the storage is
    // configured.
    Dictionary *work = NULL, *config = NULL, *local = NULL;
    Dictionary_Create(&work);
    Dictionary_Copy(work, repo->Dictionary, NULL, NULL);
    if (Catalog_GetConfig(repo->Catalog, &config))
        Dictionary_Merge(work, config, 0);
    int ok =
        Dictionary_GetDictionary(work, "local", &local)
            ? Repository_ConfigureStorage(repo, repo->LocalStorage, local, repo->LocalMeter, NULL)
            : Repository_Missing(repo, "local");
    Dictionary_Delete(&work);
    return ok;
}

// Before the copy writes anything of the remote version, the pending list
// names it. A list of another version (an interrupted update to a version
// no longer asked for) first takes what it named and the installed
// version does not hold out of the tree. 1 while waiting.
static int Repository_RecordPendingList(Repository *repo) {
    // The result 0 lets the caller go on to build the storages. That holds at once for an install
    // without a metafile, or when the list is already on disk.
    if (!repo->HasLocalMetafile || repo->PendingListState == REPOSITORY_LIST_RECORDED)
        return 0;
    if (!Repository_IsDue(repo->PendingListResume) || Repository_ReadPendingList(repo))
        return 1;
    char listed[REPOSITORY_IDSIZE], remote[REPOSITORY_IDSIZE];
    if (repo->PendingListState == REPOSITORY_LIST_LOADED) {
        if (!MetaFile_GetId(repo->PendingList, listed, sizeof listed))
            listed[0] = 0;
        Repository_GetRemoteId(repo, remote, sizeof remote);
        // An interrupted run of the same version is being resumed, so the list on disk already
        // serves. It stays loaded, and Repository_FinishSynchronize later uses it to remove what
        // the current document no longer names.
        if (listed[0] != 0 && String_EqualsNoCase(listed, remote)) {
            repo->PendingListState = REPOSITORY_LIST_RECORDED;
            return 0;
        }
        // With A installed, a list of B on disk and C wanted, this erases the files B names and A
        // does not hold. After that the list of B is dropped and one for C is written.
        if (!StorageCleanup_IsDone(repo->ListCleanup)) {
            if (!Storage_HasType(repo->LocalStorage) && !Repository_ConfigureListStorage(repo))
                return Repository_FailPhase(repo, REPOSITORY_ACTIONFLAG_SYNCHRONIZE) + 1;
            Repository_StartCleanup(repo, repo->ListCleanup, repo->LocalStorage, repo->PendingList,
                                    repo->LocalMetaFile, "Cleaning Pending List");
            return 1;
        }
        // The copy configures the storages afresh.
        if (!Storage_Unbind(repo->LocalStorage))
            return 1;
        // The cleanup lets go of the list before the list itself is reset. It also loses its done
        // state, so a later use would start afresh.
        StorageCleanup_Reset(repo->ListCleanup);
        MetaFile_Reset(repo->PendingList);
        if (!Repository_DropPendingList(repo))
            return 1;
        repo->PendingListState = REPOSITORY_LIST_NONE;
    }
    Dictionary *document = NULL;
    if (!MetaFile_GetDictionary(repo->RemoteMetaFile, &document))
        return 0;
    TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Saving pending list (%s)", repo->PendingListPath);
    uint32_t ignored = 0;
    // On a first install the folder may not exist yet. The result is not looked at, since the save
    // below fails if the folder could not be made.
    File_CreateDirectoryTree(repo->PendingListPath, 1, 0, &ignored);
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, document);
    int saved = Json_SaveFile(json, repo->PendingListPath);
    // The document belongs to the remote metafile, so it is taken out again before the JSON object
    // is deleted.
    Json_SetDictionary(json, NULL);
    Json_Delete(&json);
    if (!saved) {
        // Nothing is written into the tree that no list names.
        Repository_HandleError(repo, REPOSITORY_ERRORSOURCE_LOCALMETAFILE, -1, 0,
                               REPOSITORY_ERRORTYPE_WRITE, WEBGET_ERROR_OS, Platform_GetLastError(),
                               &repo->PendingListResume);
        // Keeps a failing disk from being tried on each tick: with now at 100 and a resume time
        // that is already past, the next try comes at 105.
        if (repo->PendingListResume <= Repository_Now())
            repo->PendingListResume = Repository_Now() + REPOSITORY_PENDINGLISTRETRY;
        return 1;
    }
    repo->PendingListState = REPOSITORY_LIST_RECORDED;
    return 0;
}

// The end of a copy that finished: cleanups, then the local metafile.
// 1 while waiting for one of them.
static int Repository_FinishSynchronize(Repository *repo) {
    // Staged in the pending storage ("inplace" false): the installed tree
    // and its metafile stay the old version until the staged one applies.
    int staged = (StorageCopy_GetFlags(repo->Copy) & STORAGECOPY_WRITEPENDING) != 0;
    // The state as of the start of this tick. Its out of date bit still compares against the old
    // local metafile, since the new one is not saved until the cleanups are over.
    uint32_t state = repo->StateFlags;
    // The cleanups run one at a time. Each returns 1 until it is done, and the next tick passes
    // over the finished ones to the first that is not.
    if (repo->Cleanup) {
        // Only a change of version leaves files behind that the new one does not name. A repair of
        // the same version or a first install passes over this.
        if (!staged && (state & REPOSITORY_STATEFLAG_OUTOFDATE) &&
            !StorageCleanup_IsDone(repo->LocalCleanup)) {
            Repository_StartCleanup(repo, repo->LocalCleanup, repo->LocalStorage,
                                    repo->LocalMetaFile, repo->RemoteMetaFile, "Cleaning");
            return 1;
        }
        // The backup held old files for the deltas of this copy. It does not depend on staging,
        // and none of it is kept.
        if ((state & REPOSITORY_STATEFLAG_PRESERVE) &&
            !StorageCleanup_IsDone(repo->BackupCleanup)) {
            Repository_StartCleanup(repo, repo->BackupCleanup, repo->DeltaStorage,
                                    repo->LocalMetaFile, NULL, "Cleaning Backup");
            return 1;
        }
        // The pieces have reached the tree by now, so the pending copies are of no more use. A
        // staged copy keeps them, as they are its result.
        if (!staged && (state & REPOSITORY_STATEFLAG_PENDING) &&
            !StorageCleanup_IsDone(repo->PendingCleanup)) {
            Repository_StartCleanup(repo, repo->PendingCleanup, repo->PendingStorage,
                                    repo->RemoteMetaFile, NULL, "Cleaning Pending");
            return 1;
        }
        // A list read back under the same id may still name what this
        // document of it does not hold.
        if (!staged && MetaFile_IsLoaded(repo->PendingList) &&
            !StorageCleanup_IsDone(repo->ListCleanup)) {
            Repository_StartCleanup(repo, repo->ListCleanup, repo->LocalStorage, repo->PendingList,
                                    repo->RemoteMetaFile, "Cleaning Pending List");
            return 1;
        }
    }
    // Saved last, atomically, once every file completed and the cleanups
    // ran, and only after the save's one sync of the changed file systems
    // (files are not synced one by one): the local metafile names a version
    // the tree holds whole on disk.
    if (!staged && repo->MetafileSave && !MetaFile_IsSaved(repo->RemoteMetaFile)) {
        double resume = 0;
        MetaFile_GetResumeTime(repo->RemoteMetaFile, &resume);
        // Starts the save, or waits for one under way or put off. A later tick finds the metafile
        // saved and moves on.
        if (!MetaFile_IsBusy(repo->RemoteMetaFile) && Repository_IsDue(resume)) {
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Saving metafile (%s)",
                        repo->LocalMetafilePath);
            // A first install saves into a folder nothing made yet.
            uint32_t ignored = 0;
            File_CreateDirectoryTree(repo->LocalMetafilePath, 1, 0, &ignored);
            MetaFile_SaveFile(repo->RemoteMetaFile, repo->LocalMetafilePath);
        }
        return 1;
    }
    if (staged) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Staged in the pending storage (%s)", repo->Name);
        // Leaves Synchronized at 0 and the pending list on disk, because the tree does not hold
        // the new version yet.
        repo->Staged = 1;
        return 0;
    }
    // The tree and the local metafile name the remote version: nothing a
    // list named is left outside it.
    if (!Repository_IsDue(repo->PendingListResume) || !Repository_DropPendingList(repo))
        return 1;
    // Set only after the list is gone, so a 1 means that tree, local metafile and list are all
    // settled.
    repo->Synchronized = 1;
    return 0;
}

// Picks its stage from what is ready: first the remote metafile, then the pending list and the
// storages, then the end work once the copy is done. While the copy runs, ticking it is all that
// happens here.
int Repository_SynchronizeStep(Repository *repo) {
    REPOSITORY_CHECK(repo);
    // Synchronize without a loaded catalog is a fatal misuse. Asking for both actions at once is
    // fine, as the refresh step comes first.
    CORE_CHECK(repo->StateFlags & REPOSITORY_STATEFLAG_CATALOG,
               "Assertion failed (ThisIs(Repository->StateFlags, REPOSITORY_STATEFLAG_CATALOG))\n"
               "Repository refresh must be called before sync\n");
    MetaFile *remote = repo->RemoteMetaFile;
    if (!(repo->StateFlags & REPOSITORY_STATEFLAG_REMOTEMETAFILE)) {
        double resume = 0;
        MetaFile_GetResumeTime(remote, &resume);
        // Loads when nothing is under way and any wait after a failure is over; the state bit then
        // moves a later tick on to the next stage.
        if (!MetaFile_IsDone(remote) && !MetaFile_IsBusy(remote) && Repository_IsDue(resume)) {
            char url[CATALOG_URLSIZE] = "";
            Catalog_GetMetafileUrl(repo->Catalog, url, sizeof url);
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Loading remote metafile (%s)", url);
            MetaFile_Load(remote, url);
        }
    } else if (!StorageCopy_IsRunning(repo->Copy) && !StorageCopy_IsDone(repo->Copy)) {
        // The pending list names the version before the copy writes any of it.
        if (!Repository_RecordPendingList(repo) && !Repository_BuildStorages(repo))
            Repository_FailPhase(repo, REPOSITORY_ACTIONFLAG_SYNCHRONIZE);
    } else if (StorageCopy_IsDone(repo->Copy)) {
        if (!Repository_FinishSynchronize(repo))
            Repository_SetSynchronize(repo, 0);
    }
    // Reached from every stage, so a copy started above gets its first tick in the same round.
    StorageCopy_Tick(repo->Copy);
    return 1;
}

// ---------------------------------------------------------------------------
// Storages

static int Repository_Missing(Repository *repo, const char *key) {
    // Keeps the reason for users and returns 0, so a caller can return the call itself. The error
    // as such is recorded by Repository_FailPhase.
    TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Configuration dictionary missing %s", key);
    String_Print(repo->ConfigurationProblem, sizeof repo->ConfigurationProblem, "missing \"%s\"",
                 key);
    return 0;
}

// Configures one storage from a member of dict and chains its meter.
static int Repository_ConfigureStorage(Repository *repo, Storage *storage, Dictionary *dict,
                                       MeterRW *meter, uint32_t *capabilities) {
    uint32_t ignored = 0;
    // Callers that do not care what the storage can do pass NULL, and the answer goes into a
    // local.
    if (!Storage_Configure(storage, repo->Config, dict,
                           capabilities != NULL ? capabilities : &ignored))
        return 0;
    // Asked for after the storage is configured. Chaining it makes several storages add up in one
    // repository meter.
    MeterRW *own = NULL;
    Storage_GetMeter(storage, &own);
    if (own != NULL)
        MeterRW_SetParent(own, meter);
    return 1;
}

// Adds the named mask of the remote metafile, or the mask text, to the
// repository mask; 0 with its log line when it cannot.
static int Repository_AddMask(Repository *repo, const char *text, int32_t bits,
                              const char *failure) {
    // The text is parsed into a field of its own, so a bad one leaves the repository's mask
    // untouched. The failure text is a format that takes the repository name.
    BitField *field = NULL;
    BitField_Create(&field);
    BitField_Resize(field, bits);
    int ok = BitField_SetFromString(field, text);
    if (ok)
        BitField_Combine(repo->Mask, field);
    else
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, failure, repo->Name);
    BitField_Delete(&field);
    return ok;
}

static int Repository_BuildMask(Repository *repo, Dictionary *work, int32_t bits) {
    // One bit per piece of the remote metafile, starting empty; the masks found below are added to
    // it one after the other.
    BitField_Resize(repo->Mask, bits);
    BitField_ClearAll(repo->Mask);
    int added = 0;
    char name[METAFILE_NAMESIZE];
    char text[METAFILE_MASKSIZE];
    // This key holds a name to look up in the remote metafile, while "mask" further down holds the
    // bits themselves. A mask that is there but unusable fails the build and is not passed over,
    // as ignoring it would copy more than was asked.
    if (Dictionary_HasKey(work, "stageMask")) {
        if (!Repository_GetText(work, "stageMask", name, sizeof name) ||
            !MetaFile_GetMask(repo->RemoteMetaFile, name, text, sizeof text)) {
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Invalid stage mask name (%s) (%s)", repo->Name,
                        name);
            return 0;
        }
        if (!Repository_AddMask(repo, text, bits, "Invalid stage mask field (%s)"))
            return 0;
        added = 1;
    }
    // The plain mask counts only when the owner asked for it; otherwise the key is not even read.
    if (repo->UseMask && Dictionary_HasKey(work, "mask")) {
        if (!Repository_GetText(work, "mask", text, sizeof text)) {
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Invalid mask field (%s)", repo->Name);
            return 0;
        }
        if (!Repository_AddMask(repo, text, bits, "Invalid mask field (%s)"))
            return 0;
        added = 1;
    }
    if (added) {
        // The copy leaves alone what lies outside every named mask.
        BitField_Invert(repo->Mask);
        // With 4 pieces, a stage mask of piece 0 and a mask of piece 2, the union is 0 and 2.
        // Inverted it is 1 and 3, which are the pieces the copy leaves alone.
        StorageCopy_SetMask(repo->Copy, repo->Mask);
    } else {
        BitField_Resize(repo->Mask, 0);
        // No mask at all is different from an empty one: inverted, an empty mask would exclude
        // every piece.
        StorageCopy_SetMask(repo->Copy, NULL);
    }
    return 1;
}

// The delta storage: reads of old pieces through the local storage (by
// its instance id), its backup when there is one, and a read cache.
static int Repository_ConfigureDelta(Repository *repo, Dictionary *work, Dictionary *backup,
                                     uint32_t *flags) {
    // The cache size comes from the configuration or else from the process-wide option. With
    // neither, the build fails.
    int32_t readCache = 0;
    if (!Dictionary_GetInt32(work, "readCache", &readCache) &&
        !(repo->Config != NULL &&
          Config_GetInt32(repo->Config, REPOSITORY_DEFAULTCACHESIZE, &readCache)))
        return Repository_Missing(repo, "readCache");
    Dictionary *dict = NULL, *level = NULL, *child = NULL;
    Dictionary_Create(&dict);
    // Level points to the dictionary being filled and moves down a layer as layers are added. With
    // a cache and a backup the result is a cache around a backup storage, whose local side is a
    // reference to the local storage; with neither it is just the reference.
    level = dict;
    // A size of 0 or less leaves the cache layer out.
    if (readCache > 0) {
        Dictionary_SetString(level, "type", "cache");
        Dictionary_SetInt32(level, "size", readCache);
        Dictionary_SetDictionary(level, "storage", NULL, &child);
        level = child;
    }
    const char *localId = repo->LocalStorage->Class.InstanceId;
    if (backup != NULL) {
        Dictionary_SetString(level, "type", "backup");
        Dictionary_SetDictionary(level, "local", NULL, &child);
        Dictionary_SetString(child, "type", "ref");
        // The id goes through %s because the value is a format, and a percent sign in the id would
        // otherwise be read as one.
        Dictionary_SetString(child, "id", "%s", localId);
        Dictionary_SetDictionary(level, "backup", NULL, &child);
        Dictionary_Copy(child, backup, NULL, NULL);
        *flags = STORAGECOPY_DEFAULTFLAGS | STORAGECOPY_DELTAS | STORAGECOPY_PRESERVE;
    } else {
        Dictionary_SetString(level, "type", "ref");
        Dictionary_SetString(level, "id", "%s", localId);
    }
    int ok = Repository_ConfigureStorage(repo, repo->DeltaStorage, dict, repo->LocalMeter, NULL);
    Dictionary_Delete(&dict);
    return ok;
}

// A tree with nothing in it and no local metafile: no installed piece can
// be there, so none is read back and verified before its fetch.
static int Repository_IsFreshTree(Repository *repo, MetaFile *local) {
    const StorageType *type = NULL;
    void *impl = NULL;
    // Comparing the type comes before the cast below, which holds for file storages only. Any
    // other storage, or any doubt, gives 0, and the tree is then read and verified as usual.
    if (MetaFile_IsLoaded(local) || !Storage_GetType(repo->LocalStorage, &type) ||
        type != &StorageFileType || !Storage_GetTypeInstance(repo->LocalStorage, &impl))
        return 0;
    return StorageFile_IsTreeEmpty((StorageFile *)impl);
}

// Fills in the whole copy from the merged configuration and starts it. A 0 from any step ends the
// phase through the caller, and the next phase start resets whatever was set up so far.
static int Repository_BuildFromDictionary(Repository *repo, Dictionary *work) {
    MetaFile *remote = repo->RemoteMetaFile, *local = repo->LocalMetaFile;
    Dictionary *files = NULL, *pieces = NULL, *config = NULL;
    if (!Catalog_GetConfig(repo->Catalog, &config)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Catalog missing config");
        return 0;
    }
    // Merged before the first lookup, since the storages and options below may come from the
    // catalog.
    Dictionary_Merge(work, config, 0);
    if (!MetaFile_GetFiles(remote, &files)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "MetaFile missing files list (%s)", repo->Name);
        return 0;
    }
    if (!MetaFile_GetPieces(remote, &pieces)) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "MetaFile missing pieces dictionary (%s)",
                    repo->Name);
        return 0;
    }
    StorageCopy_SetRemoteMetaFile(repo->Copy, remote);
    int32_t bits = 0;
    PieceList_GetDigestCount(pieces, &bits);
    Dictionary *backup = NULL, *pending = NULL;
    if (!Dictionary_GetDictionary(work, "backup", &backup))
        backup = NULL;
    if (!Dictionary_GetDictionary(work, "pending", &pending))
        pending = NULL;
    // Writing straight into the tree is the default. Turned off, it has an effect only together
    // with a pending storage, further down.
    int32_t inplace = Repository_GetFlag(work, "inplace", 1);
    repo->MetafileSave = (uint32_t)Repository_GetFlag(work, "metafileSave", 1);
    repo->Cleanup = (uint32_t)Repository_GetFlag(work, "cleanup", 1);
    if (!Repository_BuildMask(repo, work, bits))
        return 0;
    Dictionary *remoteDict = NULL, *localDict = NULL;
    if (!Dictionary_GetDictionary(work, "remote", &remoteDict))
        return Repository_Missing(repo, "remote");
    uint32_t capabilities = 0, flags = STORAGECOPY_DEFAULTFLAGS;
    // The remote side is configured first because its capabilities decide whether deltas are
    // possible at all.
    if (!Repository_ConfigureStorage(repo, repo->RemoteStorage, remoteDict, repo->RemoteMeter,
                                     &capabilities))
        return 0;
    Dictionary *localFiles = NULL, *localPieces = NULL;
    // Deltas need the owner's permission, a remote that can deliver them, and an installed version
    // with both its files and its pieces. A first install lacks the latter and fetches whole
    // pieces.
    if (repo->AllowDelta && (capabilities & STORAGE_CAPABILITY_DELTA) &&
        MetaFile_GetFiles(local, &localFiles) && MetaFile_GetPieces(local, &localPieces)) {
        StorageCopy_SetLocalMetaFile(repo->Copy, local);
        flags = STORAGECOPY_DEFAULTFLAGS | STORAGECOPY_DELTAS;
        if (!Repository_ConfigureDelta(repo, work, backup, &flags))
            return 0;
    } else {
        // Tells the copy plainly that there are no old pieces to build from.
        StorageCopy_SetLocalMetaFile(repo->Copy, NULL);
    }
    if (!Dictionary_GetDictionary(work, "local", &localDict))
        return Repository_Missing(repo, "local");
    if (!Repository_ConfigureStorage(repo, repo->LocalStorage, localDict, repo->LocalMeter, NULL))
        return 0;
    // Has to follow the local storage's configuration, as the test asks that storage for its type
    // and contents.
    if (Repository_IsFreshTree(repo, local))
        flags &= ~(uint32_t)(STORAGECOPY_READLOCAL | STORAGECOPY_VERIFYLOCAL);
    if (pending != NULL) {
        // Pieces left in the pending storage by an earlier run are read and verified before they
        // are fetched again.
        flags |= STORAGECOPY_READPENDING | STORAGECOPY_VERIFYPENDING;
        if (!inplace)
            flags |= STORAGECOPY_WRITEPENDING;
        if (!Repository_ConfigureStorage(repo, repo->PendingStorage, pending, repo->LocalMeter,
                                         NULL))
            return 0;
    }
    if (!StorageCopy_Configure(repo->Copy, repo->Config, work))
        return 0;
    Dictionary_Dump(work);
    StorageCopy_SetFlags(repo->Copy, flags);
    return StorageCopy_Start(repo->Copy);
}

int Repository_BuildStorages(Repository *repo) {
    REPOSITORY_CHECK(repo);
    Dictionary *work = NULL;
    Dictionary_Create(&work);
    // Sends the dump of the merged configuration to the repository's own trace.
    Dictionary_SetPrintCallback(work, repo->Trace.PrintContext,
                                (DictionaryPrintFunction)repo->Trace.PrintFunction);
    // The catalog's settings are merged into this copy, so the next run starts from the plain
    // configuration again.
    Dictionary_Copy(work, repo->Dictionary, NULL, NULL);
    int ok = Repository_BuildFromDictionary(repo, work);
    Dictionary_Delete(&work);
    return ok;
}

// Sets up what Erase needs from the repository's own dictionary, without the catalog. The backup
// goes straight into the delta storage, with no cache or reference around it, because here it is
// to be erased and not read through.
int Repository_ConfigureLocalStorages(Repository *repo) {
    REPOSITORY_CHECK(repo);
    Dictionary *dict = repo->Dictionary, *local = NULL, *pending = NULL, *backup = NULL;
    if (!Dictionary_GetDictionary(dict, "local", &local))
        return Repository_Missing(repo, "local");
    if (!Repository_ConfigureStorage(repo, repo->LocalStorage, local, repo->LocalMeter, NULL))
        return 0;
    // Pending and backup are optional; the step later tells by Storage_HasType which of them there
    // are.
    if (Dictionary_GetDictionary(dict, "pending", &pending) &&
        !Repository_ConfigureStorage(repo, repo->PendingStorage, pending, repo->LocalMeter, NULL))
        return 0;
    if (Dictionary_GetDictionary(dict, "backup", &backup) &&
        !Repository_ConfigureStorage(repo, repo->DeltaStorage, backup, repo->LocalMeter, NULL))
        return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Erase

// The saved metafile goes last, and its folder with it when that is empty.
// 1 while waiting.
static int Repository_EraseMetaFile(Repository *repo) {
    const char *path = repo->LocalMetafilePath;
    // Nothing to do, or already done: after a successful delete the next tick ends here. An
    // install that does not save its metafile leaves the file alone.
    if (!repo->MetafileSave || path[0] == 0 || !File_Exists(path))
        return 0;
    if (!Repository_IsDue(repo->MetafileEraseTime))
        return 1;
    TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Erasing MetaFile");
    if (!Platform_DeleteFile(NULL, path)) {
        uint32_t osError = Platform_GetLastError();
        Repository_HandleError(repo, REPOSITORY_ERRORSOURCE_LOCALMETAFILE, -1, 0,
                               REPOSITORY_ERRORTYPE_ERASE, WEBGET_ERROR_OS, osError,
                               &repo->MetafileEraseTime);
        return 1;
    }
    char folder[PATH_CAPACITY];
    // A path without a folder part gives an empty folder, and nothing is removed then.
    if (Path_GetDirectory(path, folder) && folder[0] != 0 && File_IsDirectory(folder)) {
        uint32_t attributes = 0, lastError = 0;
        // Windows refuses to remove a directory that is read-only, so the attribute goes first.
        if (File_GetAttributes(folder, &attributes, &lastError) &&
            (attributes & PLATFORM_FILE_ATTRIBUTE_READONLY))
            File_SetAttributes(folder, attributes & ~(uint32_t)PLATFORM_FILE_ATTRIBUTE_READONLY,
                               &lastError);
        if (File_IsDirectoryEmpty(folder)) {
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Collapse directory (%s)", folder);
            // The result is not looked at: a folder that stays does not hold up the erase.
            Platform_RemoveDirectory(folder);
        }
    }
    return 1;
}

// Runs backup, pending storage, tree, pending list and local metafile in that order, each to its
// end before the next. The metafile names the installed files, so it goes last: an erase that is
// broken off can still find them when it runs again.
int Repository_EraseStep(Repository *repo) {
    REPOSITORY_CHECK(repo);
    // A pending list names what an interrupted install or update may have
    // written, also when no version was ever installed whole.
    if (Repository_ReadPendingList(repo))
        return 1;
    // Worked out anew on each tick, as the loaded state holds for the rest of the phase.
    int listed = repo->PendingListState == REPOSITORY_LIST_LOADED;
    // True on the first pass, since the phase start unbound the storages. Later ticks go straight
    // on to the cleanups.
    if (!Storage_HasType(repo->LocalStorage)) {
        char localId[REPOSITORY_IDSIZE];
        Repository_GetLocalId(repo, localId, sizeof localId);
        // With neither an installed id nor a list there are no names to erase, so the phase ends
        // at once.
        if (localId[0] == 0 && !listed)
            return Repository_SetErase(repo, 0);
        if (!Repository_ConfigureLocalStorages(repo))
            return Repository_FailPhase(repo, REPOSITORY_ACTIONFLAG_ERASE);
    }
    if (Storage_HasType(repo->DeltaStorage) && !StorageCleanup_IsDone(repo->BackupCleanup)) {
        Repository_StartCleanup(repo, repo->BackupCleanup, repo->DeltaStorage, repo->LocalMetaFile,
                                NULL, "Erasing Backup");
        return 1;
    }
    // The remote metafile names the pending files, because they belong to the version that was
    // being fetched.
    if (Storage_HasType(repo->PendingStorage) && !StorageCleanup_IsDone(repo->PendingCleanup)) {
        Repository_StartCleanup(repo, repo->PendingCleanup, repo->PendingStorage,
                                repo->RemoteMetaFile, NULL, "Erasing Pending");
        return 1;
    }
    if (!StorageCleanup_IsDone(repo->LocalCleanup)) {
        Repository_StartCleanup(repo, repo->LocalCleanup, repo->LocalStorage, repo->LocalMetaFile,
                                NULL, "Erasing");
        return 1;
    }
    // Takes out what an interrupted version added to the tree beyond the installed one.
    if (listed && !StorageCleanup_IsDone(repo->ListCleanup)) {
        Repository_StartCleanup(repo, repo->ListCleanup, repo->LocalStorage, repo->PendingList,
                                NULL, "Erasing Pending List");
        return 1;
    }
    // The list goes only after the files it names, so an interrupted erase can still read it.
    if (!Repository_IsDue(repo->PendingListResume) || !Repository_DropPendingList(repo))
        return 1;
    // The result 0 comes once the file is gone, which is usually the tick after it was deleted.
    if (!Repository_EraseMetaFile(repo))
        Repository_SetErase(repo, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// Shutdown

int Repository_Shutdown(Repository *repo) {
    REPOSITORY_CHECK(repo);
    // Repeated calls do nothing, which lets Repository_Destroy call this again after the owner
    // has.
    if (repo->ActionFlags & REPOSITORY_ACTIONFLAG_SHUTDOWN)
        return 1;
    // Set before the rest, so that from here on an unread local metafile no longer keeps the
    // repository alive.
    Repository_SetActionFlags(repo, repo->ActionFlags | REPOSITORY_ACTIONFLAG_SHUTDOWN);
    Repository_SetActive(repo, 0);
    Repository_SetSynchronize(repo, 0);
    Repository_SetRefresh(repo, 0);
    Repository_SetErase(repo, 0);
    // Closed after the synchronize action is cleared, which has stopped the copy that uses these
    // storages.
    for (int32_t i = 0; i < 4; i++) Storage_Close(*Repository_Storage(repo, i));
    return 1;
}

int Repository_IsShutdownComplete(Repository *repo) {
    REPOSITORY_CHECK(repo);
    // Reads the flags stored by the last tick, not the parts themselves. Erase needs no bit of its
    // own here, because a phase bit is set only together with the alive bit.
    return (repo->ActionFlags & REPOSITORY_ACTIONFLAG_SHUTDOWN) &&
           !(repo->StateFlags & (REPOSITORY_STATEFLAG_ALIVE | REPOSITORY_STATEFLAG_SYNCHRONIZE |
                                 REPOSITORY_STATEFLAG_REFRESH));
}
