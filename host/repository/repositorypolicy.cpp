// repositorypolicy.cpp - the repository's one error policy: every failure of
// a document, a cleanup or a piece of the copy ends here and is answered
// give back (3), retry (4) or ignore (5) with a retry time. See
// repository.h.
#include "core/errors.h"
#include "core/ticks.h"
#include "platform/platform.h"
#include "repository/repository-private.h"
#include "repository/repository.h"

#define REPOSITORY_CHECK(r) CLASS_CHECK(r, REPOSITORY_MAGIC)

// Wait for failures that tend to clear by themselves. It stays flat however often the failure
// repeats, unlike the back-off below.
#define REPOSITORY_PASSINGRETRY 5.0  // seconds: locked files, a full disk, held files
#define REPOSITORY_BACKOFFBASE 15.0
#define REPOSITORY_BACKOFFSTEPS 8

// Doubling wait in seconds for the rows marked for back-off. Counts 1, 2, 3 and 4 give 15, 30, 60
// and 120; from count 9 on the wait stays at 15 * 256 = 3840, a little over an hour. A count of 0
// gives no wait, so such a row then answers "again at once".
double Repository_BackOff(int32_t count) {
    if (count <= 0)
        return 0;
    // The cap also bounds the shift below: without it a long run of failures would shift past the
    // width of the integer, which is undefined.
    int32_t steps = count - 1 < REPOSITORY_BACKOFFSTEPS ? count - 1 : REPOSITORY_BACKOFFSTEPS;
    return REPOSITORY_BACKOFFBASE * (double)(1u << steps);
}

// A failure that passes by itself: a file someone holds, a full disk.
static int Repository_IsPassingError(uint32_t code, uint32_t codeEx) {
    // 423 is the HTTP status "Locked". It counts as passing whatever codeEx holds.
    if (code == 423)
        return 1;
    // codeEx is read as a system error number only when code says the failure came from the
    // system; with other codes the same number could mean something else.
    return code == WEBGET_ERROR_OS &&
           (Platform_IsErrorLocked(codeEx) || Platform_IsErrorNotEnoughSpace(codeEx));
}

// The unnamed second parameter is there so that the function fits the Matches pointer of the rule
// table.
static int Repository_IsOSError(uint32_t code, uint32_t) {
    return code == WEBGET_ERROR_OS;
}

static int Repository_IsCompressionError(uint32_t code, uint32_t) {
    return code == WEBGET_ERROR_COMPRESSION;
}

// The installed piece is gone, wrong or short: a read that finds this
// simply learns the piece must come from elsewhere.
static int Repository_IsUnusablePiece(uint32_t code, uint32_t codeEx) {
    // Only the missing-file case looks at codeEx; a wrong hash or too few bytes is decided by code
    // alone.
    return (code == WEBGET_ERROR_OS && Platform_IsErrorMissing(codeEx)) ||
           code == WEBGET_ERROR_HASHFAILURE || code == WEBGET_ERROR_UNDERFLOW;
}

// When to try again.
enum RepositoryRetry {
    // The table stores which kind of wait applies; Repository_ApplyRules turns it into a time on
    // the clock.
    REPOSITORY_RETRY_NOW,
    REPOSITORY_RETRY_PASSING,  // REPOSITORY_PASSINGRETRY seconds
    REPOSITORY_RETRY_BACKOFF   // Repository_BackOff of the error count
};

// 0 in Source or Type, NULL in Matches: any.
typedef struct RepositoryRule {
    int32_t Source;
    int32_t Type;
    // Asked only after Source and Type have fitted, so a predicate can be narrow without checking
    // either of them itself.
    int (*Matches)(uint32_t code, uint32_t codeEx);
    int32_t Response;
    int32_t Retry;
    const char *Why;
} RepositoryRule;

// Order matters: narrow rows stand above the wide ones for the same source. The passing row comes
// first and holds for every source, so a held local metafile is retried in 5 seconds instead of
// being ignored as unreadable. A local storage read with a wrong hash is ignored, while a write
// with the same code falls through to the general local row and is retried in 5 seconds. A new row
// placed below a wider one would never be reached.
static const RepositoryRule RepositoryRules[] = {
    {0, 0, Repository_IsPassingError, REPOSITORY_RESPONSE_RETRY, REPOSITORY_RETRY_PASSING,
     "a held file or a full disk passes by itself"},
    {REPOSITORY_ERRORSOURCE_LOCALMETAFILE, REPOSITORY_ERRORTYPE_ERASE, Repository_IsOSError,
     REPOSITORY_RESPONSE_RETRY, REPOSITORY_RETRY_PASSING,
     "the old metafile must go before the Erase phase ends"},
    {REPOSITORY_ERRORSOURCE_LOCALMETAFILE, 0, NULL, REPOSITORY_RESPONSE_IGNORE,
     REPOSITORY_RETRY_NOW, "without a readable local metafile the tree is installed afresh"},
    {REPOSITORY_ERRORSOURCE_REMOTEMETAFILE, 0, NULL, REPOSITORY_RESPONSE_GIVEBACK,
     REPOSITORY_RETRY_BACKOFF, "the server may recover: ask again later, less often"},
    {REPOSITORY_ERRORSOURCE_LOCALSTORAGE, 0, Repository_IsCompressionError,
     REPOSITORY_RESPONSE_GIVEBACK, REPOSITORY_RETRY_BACKOFF,
     "bad compressed data came from the server; fetch the piece again later"},
    {REPOSITORY_ERRORSOURCE_LOCALSTORAGE, REPOSITORY_ERRORTYPE_READ, Repository_IsUnusablePiece,
     REPOSITORY_RESPONSE_IGNORE, REPOSITORY_RETRY_NOW,
     "a missing or wrong installed piece is fetched instead"},
    {REPOSITORY_ERRORSOURCE_LOCALSTORAGE, 0, NULL, REPOSITORY_RESPONSE_RETRY,
     REPOSITORY_RETRY_PASSING, "the disk may free up; the same step runs again soon"},
    {REPOSITORY_ERRORSOURCE_PENDINGSTORAGE, REPOSITORY_ERRORTYPE_READ, NULL,
     REPOSITORY_RESPONSE_IGNORE, REPOSITORY_RETRY_NOW,
     "a staged piece is only a shortcut; without it the piece is fetched"},
    {REPOSITORY_ERRORSOURCE_PENDINGSTORAGE, 0, NULL, REPOSITORY_RESPONSE_RETRY,
     REPOSITORY_RETRY_PASSING, "staging writes wait for the disk like local ones"},
    {REPOSITORY_ERRORSOURCE_REMOTESTORAGE, 0, NULL, REPOSITORY_RESPONSE_RETRY,
     REPOSITORY_RETRY_BACKOFF, "the server may recover: the same fetch again, less often"},
    {REPOSITORY_ERRORSOURCE_DELTASTORAGE, REPOSITORY_ERRORTYPE_ERASE, NULL,
     REPOSITORY_RESPONSE_RETRY, REPOSITORY_RETRY_PASSING,
     "the backup's leftovers must go; try again soon"},
    {REPOSITORY_ERRORSOURCE_DELTASTORAGE, 0, NULL, REPOSITORY_RESPONSE_GIVEBACK,
     REPOSITORY_RETRY_BACKOFF, "without its old pieces the delta cannot apply; later, whole"},
    {0, 0, NULL, REPOSITORY_RESPONSE_GIVEBACK, REPOSITORY_RETRY_BACKOFF,
     "alias, catalog and the rest: back off and try again"},
};

// The rule table, first match wins; retryTime is absolute.
static int32_t Repository_ApplyRules(int32_t source, int32_t count, int32_t type, uint32_t code,
                                     uint32_t codeEx, double now, double *retryTime) {
    // The loop has no bound of its own. It ends because the final row has wildcards in all three
    // tests, so that row must stay last and stay unconditional.
    const RepositoryRule *rule = RepositoryRules;
    while ((rule->Source != 0 && rule->Source != source) ||
           (rule->Type != 0 && rule->Type != type) ||
           (rule->Matches != NULL && !rule->Matches(code, codeEx)))
        rule++;  // the last row matches everything
    *retryTime = now;
    // A row marked "now" matches neither branch and keeps the current time set above.
    if (rule->Retry == REPOSITORY_RETRY_PASSING)
        *retryTime = now + REPOSITORY_PASSINGRETRY;
    else if (rule->Retry == REPOSITORY_RETRY_BACKOFF)
        *retryTime = now + Repository_BackOff(count);
    return rule->Response;
}

// The single place where failures are counted. Callers pass the source and type, which pick the
// rule, and the count, which sets the back-off. The index does not influence the answer; it is
// only recorded and traced.
int32_t Repository_HandleError(Repository *repo, int32_t source, int32_t index, int32_t count,
                               int32_t type, uint32_t code, uint32_t codeEx, double *retryTime) {
    REPOSITORY_CHECK(repo);
    // Read once, so the wait printed in the trace is exactly the one the rule chose.
    double now = Time_GetTickSeconds();
    double retry = now;
    int32_t response = Repository_ApplyRules(source, count, type, code, codeEx, now, &retry);
    // An ignored failure is traced but leaves the counter and the last error alone, so an expected
    // miss, such as an absent installed piece, does not hide an earlier real failure.
    if (response == REPOSITORY_RESPONSE_IGNORE) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS,
                    "Ignore Error: Source(%d) Index(%d) Count(%d) Type (%d) Code(%d) CodeEx(%d) "
                    "Response(%d) Retry(%.2f)",
                    source, index, count + 1, type, (int32_t)code, (int32_t)codeEx, response,
                    retry - now);
    } else {
        // These fields change together, so Repository_GetLastError describes one failure and not a
        // mix of two.
        repo->ErrorCount++;
        repo->LastErrorSource = source;
        repo->LastErrorIndex = index;
        repo->LastErrorType = type;
        repo->LastErrorCode = code;
        repo->LastErrorCodeEx = codeEx;
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS,
                    "Error: Source(%d) Index(%d) Count(%d) Type (%d) Code(%d) CodeEx(%d) "
                    "Response(%d) Retry(%.2f)",
                    source, index, count + 1, type, (int32_t)code, (int32_t)codeEx, response,
                    retry - now);
    }
    // Callers that need only the response may pass NULL.
    if (retryTime != NULL)
        *retryTime = retry;
    return response;
}

// The answer and the retry time are dropped: the call is made for its side effect of counting and
// recording. This source has no row of its own, so the final row gives it back, which is a
// response that gets recorded.
int Repository_RecordConfigurationError(Repository *repo) {
    double retryTime = 0;
    Repository_HandleError(repo, REPOSITORY_ERRORSOURCE_CONFIGURATION, -1, 0,
                           REPOSITORY_ERRORTYPE_CONFIGURATION, WEBGET_ERROR_HEADERCORRUPT, 0,
                           &retryTime);
    return 1;
}

// Each output is optional. After Repository_ResetCounters all of them read 0, which is no valid
// source.
int Repository_GetLastError(Repository *repo, int32_t *source, int32_t *index, int32_t *type,
                            uint32_t *code, uint32_t *codeEx) {
    REPOSITORY_CHECK(repo);
    if (source != NULL)
        *source = repo->LastErrorSource;
    if (index != NULL)
        *index = repo->LastErrorIndex;
    if (type != NULL)
        *type = repo->LastErrorType;
    if (code != NULL)
        *code = repo->LastErrorCode;
    if (codeEx != NULL)
        *codeEx = repo->LastErrorCodeEx;
    return 1;
}

// Clears the counts, last error, meters and timers in one go. The action and state flags are not
// touched, so a running phase goes on.
int Repository_ResetCounters(Repository *repo) {
    REPOSITORY_CHECK(repo);
    repo->ErrorCount = 0;
    repo->DeltaFailures = 0;
    repo->LastErrorSource = 0;
    repo->LastErrorIndex = 0;
    repo->LastErrorType = 0;
    repo->LastErrorCode = 0;
    repo->LastErrorCodeEx = 0;
    // The meters may not exist yet; the counters are still cleared then.
    if (repo->LocalMeter != NULL)
        MeterRW_Reset(repo->LocalMeter);
    if (repo->RemoteMeter != NULL)
        MeterRW_Reset(repo->RemoteMeter);
    // Running timers start again from now.
    double now = Time_GetTickSeconds();
    // Every slot is restarted, whether its state bit is set or not. Clearing only the total would
    // let a running timer add the time before the reset later on.
    for (int32_t i = 0; i < REPOSITORY_STATEFLAG_MAXBITS; i++) {
        repo->TimerTotal[i] = 0;
        repo->TimerStart[i] = now;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Adapters of the parts

static int32_t Repository_OnDocumentError(void *context, int32_t source, int32_t errorCount,
                                          int32_t type, uint32_t code, uint32_t codeEx,
                                          double *retryTime) {
    // Shared by the document and cleanup adapters. None of them works on a numbered piece, hence
    // the index of -1.
    Repository *repo = (Repository *)context;
    return Repository_HandleError(repo, source, -1, errorCount, type, code, codeEx, retryTime);
}

int32_t Repository_OnAliasError(AsyncJson *, void *context, int32_t errorCount, int32_t type,
                                uint32_t code, uint32_t codeEx, double *retryTime) {
    return Repository_OnDocumentError(context, REPOSITORY_ERRORSOURCE_ALIAS, errorCount, type, code,
                                      codeEx, retryTime);
}

// Moves from the delta catalog to the full one on a 404, and leaves other failures to the policy.
int32_t Repository_OnCatalogError(AsyncJson *, void *context, int32_t errorCount, int32_t type,
                                  uint32_t code, uint32_t codeEx, double *retryTime) {
    Repository *repo = (Repository *)context;
    REPOSITORY_CHECK(repo);
    // No delta catalog from the installed version: the full one is asked
    // next, and that is no failure.
    if (code == 404 && Catalog_GetDelta(repo->Catalog)) {
        // Cleared before answering, so this branch is not taken again for the full catalog: a 404
        // there goes to the policy, is counted and backs off. This first one bypasses the policy
        // and leaves the error count and last error as they were.
        Catalog_SetDelta(repo->Catalog, 0);
        if (retryTime != NULL)
            *retryTime = Time_GetTickSeconds();
        return REPOSITORY_RESPONSE_IGNORE;
    }
    return Repository_OnDocumentError(context, REPOSITORY_ERRORSOURCE_CATALOG, errorCount, type,
                                      code, codeEx, retryTime);
}

// The type is passed on unchanged because it decides here: a system error while erasing is retried
// in 5 seconds, while a failed read is normally ignored.
int32_t Repository_OnLocalMetaFileError(AsyncJson *, void *context, int32_t errorCount,
                                        int32_t type, uint32_t code, uint32_t codeEx,
                                        double *retryTime) {
    return Repository_OnDocumentError(context, REPOSITORY_ERRORSOURCE_LOCALMETAFILE, errorCount,
                                      type, code, codeEx, retryTime);
}

int32_t Repository_OnRemoteMetaFileError(AsyncJson *, void *context, int32_t errorCount,
                                         int32_t type, uint32_t code, uint32_t codeEx,
                                         double *retryTime) {
    return Repository_OnDocumentError(context, REPOSITORY_ERRORSOURCE_REMOTEMETAFILE, errorCount,
                                      type, code, codeEx, retryTime);
}

// The cleanup callback carries no type, so the adapter supplies "erase". That skips the row that
// ignores missing pieces on a read, and the cleanup is retried in 5 seconds.
int32_t Repository_OnLocalCleanupError(Storage *, void *context, int32_t errorCount, uint32_t code,
                                       uint32_t codeEx, double *retryTime) {
    return Repository_OnDocumentError(context, REPOSITORY_ERRORSOURCE_LOCALSTORAGE, errorCount,
                                      REPOSITORY_ERRORTYPE_ERASE, code, codeEx, retryTime);
}

// Shares its source with the delta's old pieces. The erase type keeps the two apart: leftovers are
// retried in 5 seconds, while a failed delta read is given back with a growing wait.
int32_t Repository_OnBackupCleanupError(Storage *, void *context, int32_t errorCount, uint32_t code,
                                        uint32_t codeEx, double *retryTime) {
    return Repository_OnDocumentError(context, REPOSITORY_ERRORSOURCE_DELTASTORAGE, errorCount,
                                      REPOSITORY_ERRORTYPE_ERASE, code, codeEx, retryTime);
}

// With the read type this failure would be ignored like a useless staged piece; as an erase it is
// retried.
int32_t Repository_OnPendingCleanupError(Storage *, void *context, int32_t errorCount,
                                         uint32_t code, uint32_t codeEx, double *retryTime) {
    return Repository_OnDocumentError(context, REPOSITORY_ERRORSOURCE_PENDINGSTORAGE, errorCount,
                                      REPOSITORY_ERRORTYPE_ERASE, code, codeEx, retryTime);
}

// Which storage a request's state was working on, and how.
static int Repository_GetCopyErrorSource(Repository *repo, StorageRequest *request, int32_t *source,
                                         int32_t *type) {
    if (request == NULL) {  // an entry no piece holds being completed
        *source = REPOSITORY_ERRORSOURCE_LOCALSTORAGE;
        *type = REPOSITORY_ERRORTYPE_WRITE;
        return 1;
    }
    // The starting value has no case below, so a state that was never filled in ends in the abort.
    int32_t state = STORAGECOPY_STATE_SETUP;
    StorageRequest_GetState(request, &state);
    switch (state) {
        // Failures here, a wrong hash included, are normally ignored, since the staged copy is
        // optional.
        case STORAGECOPY_STATE_READPENDING:
        case STORAGECOPY_STATE_VERIFYPENDING:
            *source = REPOSITORY_ERRORSOURCE_PENDINGSTORAGE;
            *type = REPOSITORY_ERRORTYPE_READ;
            return 1;
        // Inflating and padding count as local reads. Bad compressed data therefore meets the
        // local compression row and is given back with back-off, while a wrong hash in the local
        // verify step is ignored.
        case STORAGECOPY_STATE_READLOCAL:
        case STORAGECOPY_STATE_VERIFYLOCAL:
        case STORAGECOPY_STATE_INFLATE:
        case STORAGECOPY_STATE_PAD:
            *source = REPOSITORY_ERRORSOURCE_LOCALSTORAGE;
            *type = REPOSITORY_ERRORTYPE_READ;
            return 1;
        // A wrong hash in this verify step is charged to the server, so it backs off instead of
        // being ignored like a local one.
        case STORAGECOPY_STATE_READREMOTE:
        case STORAGECOPY_STATE_VERIFY:
            *source = REPOSITORY_ERRORSOURCE_REMOTESTORAGE;
            *type = REPOSITORY_ERRORTYPE_READ;
            return 1;
        case STORAGECOPY_STATE_DELTASOURCE:
        case STORAGECOPY_STATE_APPLYDELTA:
            *source = REPOSITORY_ERRORSOURCE_DELTASTORAGE;
            *type = REPOSITORY_ERRORTYPE_READ;
            return 1;
        // Saving old pieces for the delta shares its source but is a write. Both types end in the
        // same give-back row.
        case STORAGECOPY_STATE_COLLECTOLD:
        case STORAGECOPY_STATE_PRESERVE:
            *source = REPOSITORY_ERRORSOURCE_DELTASTORAGE;
            *type = REPOSITORY_ERRORTYPE_WRITE;
            return 1;
        // The same write goes to the staging area or to the installed tree, depending on the
        // copy's flags, so the flags pick the source.
        case STORAGECOPY_STATE_WRITE:
        case STORAGECOPY_STATE_COMPLETEFILES:
            *source = (StorageCopy_GetFlags(repo->Copy) & STORAGECOPY_WRITEPENDING)
                          ? REPOSITORY_ERRORSOURCE_PENDINGSTORAGE
                          : REPOSITORY_ERRORSOURCE_LOCALSTORAGE;
            *type = REPOSITORY_ERRORTYPE_WRITE;
            return 1;
        // A new state of the copy needs a case above before it can fail, or the process stops
        // here.
        default:
            Debug_SetLocation(__FILE__, __LINE__);
            Debug_Abort("Unhandled storage request state (%d)", state);
    }
}

// Policy adapter for the piece copy, with one addition: a failure while a delta is still allowed
// may switch that piece to a whole fetch.
int32_t Repository_OnCopyError(StorageCopy *, void *context, StorageRequest *request,
                               uint32_t pieceErrorCount, uint32_t code, uint32_t codeEx,
                               double *retryTime) {
    Repository *repo = (Repository *)context;
    REPOSITORY_CHECK(repo);
    int32_t source = 0, type = 0, index = -1;
    Repository_GetCopyErrorSource(repo, request, &source, &type);
    if (request != NULL)
        StorageRequest_GetPieceIndex(request, &index);
    // Called before the delta is considered, so a failure that withdraws the delta is still
    // counted and recorded.
    int32_t response = Repository_HandleError(repo, source, index, (int32_t)pieceErrorCount, type,
                                              code, codeEx, retryTime);
    // Stays 0 without a request, which also keeps the block below from touching a NULL request.
    int32_t deltaAllowed = 0;
    if (request != NULL)
        StorageRequest_GetDeltaAllowed(request, &deltaAllowed);
    // Anything but a passing failure withdraws the delta: the piece is
    // fetched whole, at once.
    if (response != REPOSITORY_RESPONSE_IGNORE && deltaAllowed &&
        !Repository_IsPassingError(code, codeEx) && code != WEBGET_ERROR_HEADERINCOMPLETE) {
        TRACE_PRINT(&repo->Trace, TRACE_ALWAYS, "Disabling vcdiff (%d)", index);
        repo->DeltaFailures++;
        // Replaces the policy's answer. A remote failure with count 2 was to be retried after 30
        // seconds; with a delta allowed it is given back with the current time instead. The next
        // failure of this piece finds the delta off and keeps the policy's wait, so the immediate
        // retry does not repeat itself.
        StorageRequest_SetDeltaAllowed(request, 0);
        if (retryTime != NULL)
            *retryTime = Time_GetTickSeconds();
        return REPOSITORY_RESPONSE_GIVEBACK;
    }
    return response;
}
