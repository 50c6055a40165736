// authasync.cpp - a signature check on a registry thread (authasync.h).
#include "security/authasync.h"

#include "core/core.h"
#include "core/text.h"
#include "platform/thread.h"
#include "security/auth.h"

// Runs one signature check on a worker thread and hands its verdict back by polling. The setters
// fill the live fields, AuthenticateAsync_Start snapshots them into Job and makes the thread, the
// worker stores its verdict in Result, and AuthenticateAsync_Process joins the thread and calls
// the callback. State is touched only by the owner's calls, so the worker shares little more than
// Job and Result with them. When the checks are switched off, the same path runs without a thread,
// with the verdict filled in at the start.
typedef enum { AUTHENTICATEASYNC_IDLE = 0, AUTHENTICATEASYNC_RUNNING = 1 } AuthenticateAsyncState;

// What the worker reads: copied at the start, never changed while it runs.
typedef struct AuthenticateAsyncJob {
    uint32_t Type;
    char Path[AUTHENTICATEASYNC_PATHSIZE];
    const void *Data;
    uint32_t Size;
} AuthenticateAsyncJob;

struct AuthenticateAsync {
    ClassHeader Header;
    TraceContext Trace;  // "AuthenticateAsync"
    ThreadRecord *Thread;
    // RUNNING means that a result is still to be delivered, not that a thread exists: a start with
    // the checks off sets it while Thread stays NULL.
    uint32_t State;
    uint32_t Type;
    char Path[AUTHENTICATEASYNC_PATHSIZE];
    const void *Data;
    uint32_t Size;
    uint32_t Result;  // written by the worker, read after it was joined
    void *CompleteUser;
    AuthenticateAsyncCallback CompleteFunction;
    int32_t DeleteWaitMs;
    AuthenticateAsyncJob Job;
};

#define AUTHENTICATEASYNC_CHECK(aa) CLASS_CHECK(aa, AUTHENTICATEASYNC_MAGIC)

static void AuthenticateAsync_Print(AuthenticateAsync *aa, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&aa->Trace, 0, format, arguments);
    va_end(arguments);
}

// The line of a check that the switch let pass.
static void AuthenticateAsync_PrintSkipping(AuthenticateAsync *aa,
                                            const AuthenticateAsyncJob *job) {
    if (job->Type == AUTHENTICATEASYNC_TYPE_ZIPMEMORY)
        AuthenticateAsync_Print(aa, "Skipping zip in-memory authentication");
    else
        AuthenticateAsync_Print(aa, "Skipping authentication (%d) (%s)", (int)job->Type, job->Path);
}

// Comparing with 1 folds every other return value into 0, so the callback sees only 0 or 1. An
// unknown type fails here, because AuthenticateAsync_SetType accepts any value.
static int32_t AuthenticateAsync_RunCheck(const AuthenticateAsyncJob *job) {
    switch (job->Type) {
        case AUTHENTICATEASYNC_TYPE_LIBRARY:
            return Authenticate_Library(job->Path) == 1;
        case AUTHENTICATEASYNC_TYPE_ZIPFILE:
            return Authenticate_ZipFile(job->Path) == 1;
        case AUTHENTICATEASYNC_TYPE_ZIPMEMORY:
            // No block set: nothing was signed.
            return job->Data != NULL && job->Size > 0 &&
                   Authenticate_ZipMemory(job->Data, job->Size) == 1;
        default:
            return 0;
    }
}

static uint32_t AuthenticateAsync_ThreadMain(void *argument) {
    AuthenticateAsync *aa = (AuthenticateAsync *)argument;
    AUTHENTICATEASYNC_CHECK(aa);
    uint32_t result = 0;
    // Asked again on the worker, since the switch may have gone off after AuthenticateAsync_Start
    // looked at it.
    if (Authenticate_Enabled()) {
        result = (uint32_t)AuthenticateAsync_RunCheck(&aa->Job);
    } else {
        AuthenticateAsync_PrintSkipping(aa, &aa->Job);
        result = 1;
    }
    // Stored before the reference is dropped, because aa may be gone after the release. Pairs with
    // the acquire load in AuthenticateAsync_Process.
    __atomic_store_n(&aa->Result, result, __ATOMIC_RELEASE);
    // The owner may have let go meanwhile: then this frees the object.
    Class_Release(&aa);
    return 0;
}

static int AuthenticateAsync_Destroy(AuthenticateAsync **handle, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(handle);
    AUTHENTICATEASYNC_CHECK(*handle);
    // Runs when the last reference goes, which may be on the worker's thread. The block behind
    // Data belongs to the caller and is left alone.
    return Class_End(handle, sizeof(AuthenticateAsync), memoryFlags, __FILE__, __LINE__);
}

int AuthenticateAsync_Create(AuthenticateAsync **out) {
    CLASS_CHECK_POINTER(out);
    AuthenticateAsync *aa = (AuthenticateAsync *)Memory_Alloc(sizeof(AuthenticateAsync),
                                                              MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(aa, AUTHENTICATEASYNC_MAGIC, (ClassDeleteFunctionEx)AuthenticateAsync_Destroy);
    Trace_SetDefaults(&aa->Trace, "AuthenticateAsync", aa);
    // Thread, State and the callback get no value here; the later calls count on them starting as
    // zero.
    aa->Type = AUTHENTICATEASYNC_TYPE_LIBRARY;
    aa->DeleteWaitMs = AUTHENTICATEASYNC_DELETEWAITMS;
    *out = aa;
    return 1;
}

int AuthenticateAsync_Delete(AuthenticateAsync **handle) {
    CLASS_CHECK_POINTER(handle);
    AuthenticateAsync *aa = *handle;
    AUTHENTICATEASYNC_CHECK(aa);
    // Thread is NULL when no check was started or its result was already collected, and then there
    // is no wait. After a timeout only the thread record is let go; the worker runs on.
    if (aa->Thread != NULL && !Thread_Join(aa->DeleteWaitMs, &aa->Thread)) {
        AuthenticateAsync_Print(aa, "Timeout waiting on authenticate thread shutdown");
        Thread_Release(&aa->Thread);
    }
    *handle = NULL;
    Class_Release(&aa);  // the owner's reference; a running check keeps its own
    return 1;
}

int AuthenticateAsync_SetType(AuthenticateAsync *aa, uint32_t type) {
    AUTHENTICATEASYNC_CHECK(aa);
    aa->Type = type;
    return 1;
}

int AuthenticateAsync_SetPath(AuthenticateAsync *aa, const char *path) {
    AUTHENTICATEASYNC_CHECK(aa);
    CLASS_CHECK_POINTER(path);
    String_Copy(aa->Path, path, sizeof(aa->Path));
    return 1;
}

int AuthenticateAsync_GetPath(AuthenticateAsync *aa, char *out, int32_t capacity) {
    AUTHENTICATEASYNC_CHECK(aa);
    CLASS_CHECK_POINTER(out);
    String_Copy(out, aa->Path, capacity);
    return 1;
}

int AuthenticateAsync_SetData(AuthenticateAsync *aa, const void *data, uint32_t size) {
    AUTHENTICATEASYNC_CHECK(aa);
    aa->Data = data;
    // A NULL block forces the size to 0, so the pair never claims bytes that are not there.
    aa->Size = data != NULL ? size : 0;
    return 1;
}

int AuthenticateAsync_SetCompleteCallback(AuthenticateAsync *aa, void *user,
                                          AuthenticateAsyncCallback function) {
    AUTHENTICATEASYNC_CHECK(aa);
    aa->CompleteUser = user;
    aa->CompleteFunction = function;
    return 1;
}

int AuthenticateAsync_SetDeleteWait(AuthenticateAsync *aa, int32_t milliseconds) {
    AUTHENTICATEASYNC_CHECK(aa);
    aa->DeleteWaitMs = milliseconds;
    return 1;
}

int AuthenticateAsync_Start(AuthenticateAsync *aa) {
    AUTHENTICATEASYNC_CHECK(aa);
    if (aa->Thread != NULL) {
        AuthenticateAsync_Print(aa, "Already running");
        return 0;
    }
    // The setters may be called while a check runs: they change only the live fields, which the
    // next start picks up.
    aa->Job.Type = aa->Type;
    String_Copy(aa->Job.Path, aa->Path, sizeof(aa->Job.Path));
    aa->Job.Data = aa->Data;
    aa->Job.Size = aa->Size;
    if (!Authenticate_Enabled()) {
        AuthenticateAsync_PrintSkipping(aa, &aa->Job);
        aa->Result = 1;
        aa->State = AUTHENTICATEASYNC_RUNNING;
        return 1;
    }
    aa->Result = 0;
    // Taken before the thread exists: a quick worker could finish and release before Thread_Create
    // returns, and would then use up the owner's reference.
    Class_Retain(aa);  // the worker's
    if (!Thread_Create(&aa->Thread, aa, AuthenticateAsync_ThreadMain)) {
        AuthenticateAsync_Print(aa, "Unable to create authentication process thread");
        // The worker's reference is dropped through a copy of the pointer, so aa stays usable for
        // the callback whatever the release does to its handle.
        AuthenticateAsync *worker = aa;
        Class_Release(&worker);
        // This failure is delivered from inside the start itself. State was not set to RUNNING, so
        // AuthenticateAsync_Process does not deliver it again.
        if (aa->CompleteFunction != NULL)
            aa->CompleteFunction(aa, aa->CompleteUser, 0);
        return 0;
    }
    aa->State = AUTHENTICATEASYNC_RUNNING;
    return 1;
}

int AuthenticateAsync_Process(AuthenticateAsync *aa) {
    AUTHENTICATEASYNC_CHECK(aa);
    switch (aa->State) {
        case AUTHENTICATEASYNC_IDLE:
            return 1;
        case AUTHENTICATEASYNC_RUNNING: {
            // A wait of 0 makes the join a poll: while the worker still runs it fails and the tick
            // goes on. With Thread NULL the result is ready at once.
            if (aa->Thread != NULL && !Thread_Join(0, &aa->Thread))
                return 1;
            // Copied out before the callback, which may delete aa; nothing reads aa once the
            // callback has returned.
            int32_t result = (int32_t)__atomic_load_n(&aa->Result, __ATOMIC_ACQUIRE);
            // Idle before the callback, which may start again or delete.
            aa->State = AUTHENTICATEASYNC_IDLE;
            if (aa->CompleteFunction != NULL)
                aa->CompleteFunction(aa, aa->CompleteUser, result);
            return 1;
        }
        default:
            AuthenticateAsync_Print(aa, "Unknown state (%d)", (int)aa->State);
            return 1;
    }
}
