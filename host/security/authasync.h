// authasync.h - one signature check (auth.h) on a thread of its own, with
// the result delivered on the main thread: the owner starts the check and
// calls AuthenticateAsync_Process from its tick until the completion
// callback has run, once per start.
//
// Owner: its creator; the running check holds a reference of its own, so
// deleting the object while the check runs never frees it under the
// thread: the last of the two releases frees it.
// Threads: every operation on the owner's (main) thread; only the check
// itself runs on the worker, on a copy of the settings taken at the start.
#pragma once

#include <stdint.h>

#define AUTHENTICATEASYNC_MAGIC 0x316d72f1u
#define AUTHENTICATEASYNC_PATHSIZE 320
// How long Delete waits for a running check by default.
#define AUTHENTICATEASYNC_DELETEWAITMS 120000

enum {
    AUTHENTICATEASYNC_TYPE_LIBRARY = 1,   // Authenticate_Library (path), the default
    AUTHENTICATEASYNC_TYPE_ZIPFILE = 2,   // Authenticate_ZipFile (path)
    AUTHENTICATEASYNC_TYPE_ZIPMEMORY = 3  // Authenticate_ZipMemory (data, size)
};

typedef struct AuthenticateAsync AuthenticateAsync;

// result: 1 valid, 0 not valid or not run.
typedef void (*AuthenticateAsyncCallback)(AuthenticateAsync *aa, void *user, int32_t result);

int AuthenticateAsync_Create(AuthenticateAsync **out);
// A running check is waited for (AuthenticateAsync_SetDeleteWait); when it
// does not end in time, "Timeout waiting on authenticate thread shutdown"
// and the thread frees the object when it ends. The callback is not called.
int AuthenticateAsync_Delete(AuthenticateAsync **aa);
int AuthenticateAsync_SetType(AuthenticateAsync *aa, uint32_t type);
int AuthenticateAsync_SetPath(AuthenticateAsync *aa, const char *path);  // up to 320 bytes
int AuthenticateAsync_GetPath(AuthenticateAsync *aa, char *out, int32_t capacity);
// The block of a type 3 check; the caller keeps it alive and unchanged
// until the result is delivered (or the object is deleted).
int AuthenticateAsync_SetData(AuthenticateAsync *aa, const void *data, uint32_t size);
int AuthenticateAsync_SetCompleteCallback(AuthenticateAsync *aa, void *user,
                                          AuthenticateAsyncCallback function);
// Milliseconds Delete waits for a running check (below 0: no limit).
int AuthenticateAsync_SetDeleteWait(AuthenticateAsync *aa, int32_t milliseconds);
// 1 when a check started, or, while the checks are switched off, when the
// result 1 waits for delivery without any thread. 0: "Already running"
// (a check not yet delivered), or no thread could be made (the callback
// then ran with 0).
int AuthenticateAsync_Start(AuthenticateAsync *aa);
// Delivers a finished result: the callback with (object, user, result).
// Nothing while no check runs or while it has not ended. Always 1. The
// callback may delete the object or start it again.
int AuthenticateAsync_Process(AuthenticateAsync *aa);
