// repositorystats.cpp - what a Repository shows of itself: the statistics
// dictionary and the "Repository" notifications. See repository.h.
#include <string.h>

#include "core/text.h"
#include "docs/json.h"
#include "repository/piecequeue-private.h"
#include "repository/repository-private.h"
#include "repository/repository.h"

// Turns the live state of a Repository into values that others can read, and announces its
// changes. The getters fetch single values from the copy engine, the piece mask and the remote
// metafile. Two tables pair dictionary keys with those getters and with state bits;
// Repository_GetStatistics walks them, then adds meters, error fields and child dictionaries.
// Repository_LogStatistics fills a temporary document through that same function and prints it as
// JSON. The notification calls at the end keep no state and only pass on a fixed event name.
#define REPOSITORY_CHECK(r) CLASS_CHECK(r, REPOSITORY_MAGIC)
#define REPOSITORY_NOTIFICATIONTYPE "Repository"

// ---------------------------------------------------------------------------
// Getters

int Repository_GetPiecesTotal(Repository *repo, int32_t *count) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_OUT(count);
    // The copy engine's result is dropped, so this getter answers 1 either way, while the skipped
    // and written getters below pass the engine's result on.
    StorageCopy_GetPiecesTotal(repo->Copy, count);
    return 1;
}

int Repository_GetPiecesComplete(Repository *repo, int32_t *count) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_OUT(count);
    *count = 0;
    int32_t total = 0;
    // The completed count is asked for only once a total above 0 is known; until then the answer
    // stays 0 and still counts as success.
    if (StorageCopy_GetPiecesTotal(repo->Copy, &total) && total > 0)
        StorageCopy_GetPiecesComplete(repo->Copy, count);
    return 1;
}

int Repository_GetPiecesMasked(Repository *repo, int32_t *count) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_OUT(count);
    *count = 0;
    BitField_GetSetCount(repo->Mask, count);
    return 1;
}

int Repository_GetPiecesSkipped(Repository *repo, int32_t *count) {
    REPOSITORY_CHECK(repo);
    return StorageCopy_GetPiecesSkipped(repo->Copy, count);
}

int Repository_GetPiecesWritten(Repository *repo, int32_t *count) {
    REPOSITORY_CHECK(repo);
    return StorageCopy_GetPiecesWritten(repo->Copy, count);
}

int Repository_GetPieceLength(Repository *repo, int32_t *length) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_OUT(length);
    *length = 0;
    // The length comes from the remote metafile's piece list, not the local one's. Without a piece
    // list the caller gets 0 and a result of 1, so test the length and not the result.
    Dictionary *pieces = NULL;
    if (MetaFile_GetPieces(repo->RemoteMetaFile, &pieces))
        PieceList_GetPieceSize(pieces, length);
    return 1;
}

int Repository_GetPieceAverageTime(Repository *repo, double *seconds) {
    REPOSITORY_CHECK(repo);
    StorageCopy_GetAveragePieceTime(repo->Copy, seconds);
    return 1;
}

int Repository_GetLastCompleteTime(Repository *repo, double *seconds) {
    REPOSITORY_CHECK(repo);
    return StorageCopy_GetLastCompleteTime(repo->Copy, seconds);
}

// ---------------------------------------------------------------------------
// Statistics

// The piece counts, in the table's order.
typedef struct RepositoryCountKey {
    const char *Key;
    int (*Get)(Repository *repo, int32_t *count);
} RepositoryCountKey;

// A new row is all it takes to publish another int32_t value. pieceLength is a size and no count,
// but it fits the getter signature and so travels here too.
static const RepositoryCountKey RepositoryCountKeys[] = {
    {"piecesTotal", Repository_GetPiecesTotal},
    {"piecesSkipped", Repository_GetPiecesSkipped},
    {"piecesWritten", Repository_GetPiecesWritten},
    {"piecesMasked", Repository_GetPiecesMasked},
    {"piecesComplete", Repository_GetPiecesComplete},
    {"pieceLength", Repository_GetPieceLength},
};

// The state bit each time key accumulates, in the table's order.
typedef struct RepositoryTimeKey {
    const char *Key;
    uint32_t StateBit;
} RepositoryTimeKey;

static const RepositoryTimeKey RepositoryTimeKeys[] = {
    {"localMetaFileLoadTime", REPOSITORY_STATEFLAG_LOCALMETAFILELOADING},
    {"remoteMetaFileLoadTime", REPOSITORY_STATEFLAG_REMOTEMETAFILELOADING},
    {"aliasLoadTime", REPOSITORY_STATEFLAG_ALIASLOADING},
    {"catalogLoadTime", REPOSITORY_STATEFLAG_CATALOGLOADING},
    {"cleanTime", REPOSITORY_STATEFLAG_CLEANING},
    {"refreshTime", REPOSITORY_STATEFLAG_REFRESH},
    {"syncTime", REPOSITORY_STATEFLAG_SYNCHRONIZE},
    {"eraseTime", REPOSITORY_STATEFLAG_ERASE},
    {"stallTime", REPOSITORY_STATEFLAG_STALLED},
    {"aliveTime", REPOSITORY_STATEFLAG_ALIVE},
    {"pauseTime", REPOSITORY_STATEFLAG_PAUSED},
};

// The six meter keys of one side ("local" or "remote").
static void Repository_AddMeter(Dictionary *dict, const char *side, MeterRW *meter) {
    // The values start at 0 so that a meter call that fills nothing in puts zeros in the
    // dictionary and not leftover stack bytes.
    uint64_t read = 0, write = 0;
    double readSpeed = 0, writeSpeed = 0, maxRead = 0, maxWrite = 0;
    MeterRW_GetBytes(meter, &read, &write);
    MeterRW_GetSpeed(meter, &readSpeed, &writeSpeed);
    MeterRW_GetMaxSpeed(meter, &maxRead, &maxWrite);
    // The longest key made here is remoteMaxWriteSpeed, 19 characters and a terminator, so 32
    // bytes are enough. Another side name could have at most 18 characters beside the 13 of
    // MaxWriteSpeed.
    char key[32];
    String_Print(key, sizeof key, "%sReadBytes", side);
    Dictionary_SetInt64(dict, key, (int64_t)read);
    String_Print(key, sizeof key, "%sWriteBytes", side);
    Dictionary_SetInt64(dict, key, (int64_t)write);
    String_Print(key, sizeof key, "%sReadSpeed", side);
    Dictionary_SetFloat64(dict, key, readSpeed);
    String_Print(key, sizeof key, "%sWriteSpeed", side);
    Dictionary_SetFloat64(dict, key, writeSpeed);
    String_Print(key, sizeof key, "%sMaxReadSpeed", side);
    Dictionary_SetFloat64(dict, key, maxRead);
    String_Print(key, sizeof key, "%sMaxWriteSpeed", side);
    Dictionary_SetFloat64(dict, key, maxWrite);
}

static Dictionary *Repository_AddChild(Dictionary *dict, const char *key) {
    Dictionary *child = NULL;
    // The callers pass the child straight to a filling function and do not delete it;
    // Repository_LogStatistics deletes only the outer document.
    Dictionary_SetDictionary(dict, key, NULL, &child);
    return child;
}

// The copy engine's flags and one entry per busy request slot.
static void Repository_AddCopy(Repository *repo, Dictionary *copy) {
    Dictionary_SetInt64(copy, "flags", StorageCopy_GetFlags(repo->Copy));
    Dictionary *requests = NULL;
    Dictionary_SetList(copy, "requests", NULL, &requests);
    PieceQueueSlot *slot = NULL;
    // Starts with no slot and feeds each busy slot back in to get the next, until the engine
    // reports none left. Without a requests list the loop is skipped.
    while (requests != NULL && StorageCopy_GetNextBusySlot(repo->Copy, slot, &slot)) {
        Dictionary *item = NULL;
        // Fresh zeros for each slot keep one request's state or error codes from showing up in the
        // next entry.
        int32_t state = 0, allowed = 0;
        uint32_t code = 0, codeEx = 0;
        StorageCopy_GetWorkingState(slot->Request, &state);
        StorageRequest_GetDeltaAllowed(slot->Request, &allowed);
        StorageRequest_GetErrorCode(slot->Request, &code, &codeEx);
        Dictionary_AddDictionary(requests, NULL, &item, NULL);
        Dictionary_SetInt64(item, "index", slot->PieceIndex);
        Dictionary_SetInt64(item, "state", state);
        Dictionary_SetBoolean(item, "allowVCDiff", allowed ? 1 : 0);
        Dictionary_SetFloat64(item, "resumeTime", slot->ResumeTime);
        Dictionary_SetInt64(item, "errorCode", code);
        Dictionary_SetInt64(item, "errorCodeEx", codeEx);
    }
}

// Failures of single getters are not reported: their results are ignored and the function answers
// 1 once the checks pass. Flat keys and child dictionaries share dict, so localReadBytes from the
// meter stands next to the child named local from the storage, and new keys must not collide with
// either.
int Repository_GetStatistics(Repository *repo, Dictionary *dict) {
    REPOSITORY_CHECK(repo);
    CLASS_CHECK_POINTER(dict);
    // Used for both ids in turn, so each is put into the dictionary before the next call
    // overwrites the buffer.
    char id[METAFILE_IDSIZE];
    Dictionary_SetString(dict, "name", "%s", repo->Name);
    Dictionary_SetInt64(dict, "actionFlags", repo->ActionFlags);
    Dictionary_SetInt64(dict, "stateFlags", repo->StateFlags);
    // The id on disk: once the remote metafile is saved, the local one is
    // its older copy.
    if (MetaFile_IsSaved(repo->RemoteMetaFile))
        Repository_GetRemoteId(repo, id, sizeof id);
    else
        Repository_GetLocalId(repo, id, sizeof id);
    Dictionary_SetString(dict, "localId", "%s", id);
    Repository_GetRemoteId(repo, id, sizeof id);
    Dictionary_SetString(dict, "remoteId", "%s", id);
    Dictionary_SetInt64(dict, "deltaFailures", repo->DeltaFailures);
    Dictionary_SetInt64(dict, "pendingRequests", Repository_GetPendingCount(repo));
    for (const RepositoryCountKey &piece : RepositoryCountKeys) {
        // Reset for each row because the getter's result is ignored: a getter that writes nothing
        // shows 0 and not the value of the row before.
        int32_t count = 0;
        piece.Get(repo, &count);
        Dictionary_SetInt64(dict, piece.Key, count);
    }
    double seconds = 0;
    Repository_GetLastCompleteTime(repo, &seconds);
    Dictionary_SetFloat64(dict, "pieceCompleteLastTime", seconds);
    Repository_GetPieceAverageTime(repo, &seconds);
    Dictionary_SetFloat64(dict, "pieceAverageTime", seconds);
    for (const RepositoryTimeKey &time : RepositoryTimeKeys)
        Dictionary_SetFloat64(dict, time.Key, Repository_GetTimer(repo, time.StateBit));
    Dictionary_SetInt64(dict, "errorCount", repo->ErrorCount);
    Dictionary_SetInt64(dict, "lastErrorSource", repo->LastErrorSource);
    Dictionary_SetInt64(dict, "lastErrorIndex", repo->LastErrorIndex);
    Dictionary_SetInt64(dict, "lastErrorType", repo->LastErrorType);
    Dictionary_SetInt64(dict, "lastErrorCode", repo->LastErrorCode);
    Dictionary_SetInt64(dict, "lastErrorCodeEx", repo->LastErrorCodeEx);
    Repository_AddMeter(dict, "local", repo->LocalMeter);
    Repository_AddMeter(dict, "remote", repo->RemoteMeter);
    MetaFile_GetStatistics(repo->LocalMetaFile, Repository_AddChild(dict, "localMetaFile"));
    MetaFile_GetStatistics(repo->RemoteMetaFile, Repository_AddChild(dict, "remoteMetaFile"));
    Alias_GetStatus(repo->Alias, Repository_AddChild(dict, "alias"));
    Catalog_GetStatus(repo->Catalog, Repository_AddChild(dict, "catalog"));
    Repository_AddCopy(repo, Repository_AddChild(dict, "copy"));
    Storage_GetStatistics(repo->LocalStorage, Repository_AddChild(dict, "local"));
    Storage_GetStatistics(repo->RemoteStorage, Repository_AddChild(dict, "remote"));
    Storage_GetStatistics(repo->DeltaStorage, Repository_AddChild(dict, "delta"));
    Storage_GetStatistics(repo->PendingStorage, Repository_AddChild(dict, "pending"));
    // Whether the last synchronize reached the remote id (in the tree, or
    // staged), and why the configuration was refused, for a driver to tell
    // its user.
    Dictionary_SetBoolean(dict, "synchronized", repo->Synchronized ? 1 : 0);
    Dictionary_SetBoolean(dict, "staged", repo->Staged ? 1 : 0);
    Dictionary_SetString(dict, "configurationError", "%s", repo->ConfigurationProblem);
    return 1;
}

int Repository_ResetStatistics(Repository *repo) {
    REPOSITORY_CHECK(repo);
    return Repository_ResetCounters(repo);
}

// Builds the dictionary, measures its JSON form, then writes that into a buffer made to fit. The
// result is 1 only if the text was printed; the cleanup at the end runs on either path.
int Repository_LogStatistics(Repository *repo) {
    REPOSITORY_CHECK(repo);
    Dictionary *document = NULL, *statistics = NULL;
    Dictionary_Create(&document);
    Dictionary_AddDictionary(document, NULL, &statistics, NULL);
    Repository_GetStatistics(repo, statistics);
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, document);
    int64_t length = 0;
    // The bound keeps length + 2 within int32_t for the cast below. An empty text counts as
    // failure too.
    int ok = Json_GetWriteLength(json, &length) && length > 0 && length < INT32_MAX - 2;
    if (ok) {
        // Two extra bytes hold the newline and the terminator. For a length of 100 the buffer has
        // 102 bytes, the writer may use 100, and a full write puts the newline at 100 and the zero
        // at 101.
        int32_t size = (int32_t)length + 2, written = 0;
        char *text = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
        ok = Json_WriteBuffer(json, text, size - 2, &written);
        if (ok) {
            text[written] = '\n';
            text[written + 1] = 0;
            TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Statistics (%s)", repo->Name);
            Debug_Print(text);
        }
        MEMORY_FREE(text, size, MEMORY_HEAP);
    }
    // Takes the document out of json before json is deleted, because this function deletes the
    // document itself.
    Json_SetDictionary(json, NULL);
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return ok;
}

// ---------------------------------------------------------------------------
// Notifications

int Repository_FireStatus(const char *sender, Dictionary *info) {
    // Queued: the status is built inside the task's tick.
    return NotificationCenter_FireAfterDelay(REPOSITORY_NOTIFICATIONTYPE, "Status", sender, 0,
                                             info);
}

// Sent through NotificationCenter_Fire without info, unlike Status, which is queued with a delay
// of 0. The next two differ only in the event name.
int Repository_FireUpToDate(const char *sender) {
    return NotificationCenter_Fire(REPOSITORY_NOTIFICATIONTYPE, "UpToDate", sender, NULL);
}

int Repository_FireOutOfDate(const char *sender) {
    return NotificationCenter_Fire(REPOSITORY_NOTIFICATIONTYPE, "OutOfDate", sender, NULL);
}

int Repository_FireShutdown(const char *sender) {
    return NotificationCenter_Fire(REPOSITORY_NOTIFICATIONTYPE, "Shutdown", sender, NULL);
}
