// processchecks.cpp - HashFile and AuthenticateAsync behind the Process
// object's check table.
#include "security/processchecks.h"

#include "core/core.h"
#include "security/authasync.h"
#include "security/hash.h"
#include "security/hashfile.h"

// One checker with whom to tell.
typedef struct ProcessChecker {
    // Used by the hash functions, while Check below serves the signature functions.
    // ProcessChecks_FreeChecker serves both kinds, so it tests each pointer before deleting it.
    HashFile *Hash;
    AuthenticateAsync *Check;
    ProcessCheckDone Done;
    void *User;
} ProcessChecker;

// Fills in just the callback pair; the calling create function attaches the HashFile or
// AuthenticateAsync afterwards.
static ProcessChecker *ProcessChecks_NewChecker(ProcessCheckDone done, void *user) {
    ProcessChecker *checker = (ProcessChecker *)MEMORY_ALLOC(sizeof(ProcessChecker), MEMORY_HEAP);
    checker->Done = done;
    checker->User = user;
    return checker;
}

// Fills both delete slots of the table. A handle that is already NULL answers 1, and the handle is
// cleared at the end, so a second delete through it does no harm.
static int ProcessChecks_FreeChecker(void **handle) {
    CLASS_CHECK_POINTER(handle);
    ProcessChecker *checker = (ProcessChecker *)*handle;
    if (checker == NULL)
        return 1;
    if (checker->Hash != NULL)
        HashFile_Delete(&checker->Hash);
    if (checker->Check != NULL)
        AuthenticateAsync_Delete(&checker->Check);
    MEMORY_FREE(checker, sizeof(ProcessChecker), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

// Two hex characters per digest byte plus the terminator: a 20-byte SHA-1 digest needs 41. If the
// text cannot be produced, a successful hash is reported as failed. The string lives on this stack
// frame, so Done must copy it to keep it; on failure Done gets NULL.
static void ProcessChecks_OnHash(HashFile *hash, void *user, int32_t result) {
    ProcessChecker *checker = (ProcessChecker *)user;
    char digest[HASH_MAXDIGESTSIZE * 2 + 1] = "";
    if (result && !HashFile_GetDigestString(hash, digest, sizeof(digest)))
        result = 0;
    checker->Done(checker->User, result, result ? digest : NULL);
}

static int ProcessChecks_HashCreate(void **hasher, ProcessCheckDone done, void *user) {
    CLASS_CHECK_OUT(hasher);
    ProcessChecker *checker = ProcessChecks_NewChecker(done, user);
    *hasher = checker;
    // The handle is already set here, so when a step fails ProcessChecks_FreeChecker can release
    // what exists and leave the caller with NULL.
    if (!HashFile_Create(&checker->Hash) ||
        !HashFile_SetHashInterface(checker->Hash, &SHA1Interface) ||
        !HashFile_SetCompleteCallback(checker->Hash, checker, ProcessChecks_OnHash)) {
        ProcessChecks_FreeChecker(hasher);
        return 0;
    }
    return 1;
}

static int ProcessChecks_HashStart(void *hasher, const char *path) {
    ProcessChecker *checker = (ProcessChecker *)hasher;
    // The path must be accepted before the start; if it is refused, the hash is not started.
    return HashFile_SetPath(checker->Hash, path) && HashFile_Start(checker->Hash);
}

static int ProcessChecks_HashStep(void *hasher) {
    return HashFile_Process(((ProcessChecker *)hasher)->Hash);
}

static void ProcessChecks_OnAuthenticate(AuthenticateAsync *check, void *user, int32_t result) {
    (void)check;
    ProcessChecker *checker = (ProcessChecker *)user;
    // A signature check has no digest to hand over, so the text argument is NULL.
    checker->Done(checker->User, result, NULL);
}

static int ProcessChecks_AuthenticateCreate(void **check, ProcessCheckDone done, void *user) {
    CLASS_CHECK_OUT(check);
    ProcessChecker *checker = ProcessChecks_NewChecker(done, user);
    *check = checker;
    // The main thread never waits for a check it gave up: the thread frees
    // the object when it ends.
    if (!AuthenticateAsync_Create(&checker->Check) ||
        !AuthenticateAsync_SetDeleteWait(checker->Check, 0) ||
        !AuthenticateAsync_SetCompleteCallback(checker->Check, checker,
                                               ProcessChecks_OnAuthenticate)) {
        ProcessChecks_FreeChecker(check);
        return 0;
    }
    return 1;
}

static int ProcessChecks_AuthenticateStart(void *check, const char *path, int32_t type) {
    ProcessChecker *checker = (ProcessChecker *)check;
    // Type and path are set before the start, and the first refusal ends the chain, so the check
    // does not start half configured.
    return AuthenticateAsync_SetType(checker->Check, (uint32_t)type) &&
           AuthenticateAsync_SetPath(checker->Check, path) &&
           AuthenticateAsync_Start(checker->Check);
}

static int ProcessChecks_AuthenticateStep(void *check) {
    return AuthenticateAsync_Process(((ProcessChecker *)check)->Check);
}

// The entries are positional and must follow the field order of ProcessCheckTable: create, delete,
// start and step for the hash, then the same four for the signature.
const ProcessCheckTable AuthenticateProcessChecks = {
    ProcessChecks_HashCreate,        ProcessChecks_FreeChecker,        ProcessChecks_HashStart,
    ProcessChecks_HashStep,          ProcessChecks_AuthenticateCreate, ProcessChecks_FreeChecker,
    ProcessChecks_AuthenticateStart, ProcessChecks_AuthenticateStep,
};
