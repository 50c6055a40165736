// asyncjson.h - a JSON document that arrives without blocking the main
// thread: fetched by URL over the HTTP client or read from a file, decoded
// (a compact JWS whose payload is the document, else plain JSON), checked
// by its owner's validation on an I/O worker and finished on the owner's
// thread through the event queue. It can be written back to a file, and
// keeps its own retry state (error count, resume time) for its owner.
//
// The signature rule: a text that is a JWS is always checked while
// signature checks are on, and one that fails is refused (987, extension
// 10) whatever the scheme; over anything but https, with checks on, only
// a verified JWS loads (987 with the reader's error otherwise).
//
// A save replaces the file atomically on an I/O worker: a failure (disk
// full ...) leaves the old file as it was and gives 964.
//
// Owner: its creator, on one thread (the main thread), which calls Tick
// every tick. Threads: file reads, decoding, the validation and saves run
// on I/O workers while the document is busy; the owner's thread does not
// touch the document, reader, request or contents until the finish record
// has run. Reset and Delete wait for a worker step in flight to end (it is
// bounded: decoding and validating one document), so no validation calls
// into an owner after either returned.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "core/meterrw.h"
#include "docs/json.h"
#include "platform/ioworker.h"
#include "runtime/eventqueue.h"

#define ASYNCJSON_MAGIC 0x2DDB4BABu
#define ASYNCJSON_FINISH_MAGIC 0xB9B6A27Eu
#define ASYNCJSON_READSIZE 32768         // one file read, one piece fed to the reader
#define ASYNCJSON_POOLCHUNK 1000         // the document's nodes allocated at a time
#define ASYNCJSON_NOTLOADED 990          // the codes after creation and reset
#define ASYNCJSON_DEFAULTLIMIT 33554432  // the repository documents' default limit
#define ASYNCJSON_RETRY_LOAD 1           // retry types handed to the retry callback
#define ASYNCJSON_RETRY_SAVE 3
#define ASYNCJSON_RESPONSE_STOP 5  // a retry callback's "stop retrying"

typedef struct AsyncJson AsyncJson;

// Runs on an I/O worker; reads only document. 0 rejects the document with
// *code (976 for the repository's documents) and *codeEx.
typedef int (*AsyncJsonValidateFunction)(AsyncJson *aj, void *context, Dictionary *document,
                                         uint32_t *code, uint32_t *codeEx);
// Runs on the owner's thread after a failed load or save; *retryTime comes
// in as the current resume time. The response: ASYNCJSON_RESPONSE_STOP
// ends the retries, anything else counts one more error.
typedef int32_t (*AsyncJsonRetryFunction)(AsyncJson *aj, void *context, int32_t errorCount,
                                          int32_t type, uint32_t code, uint32_t codeEx,
                                          double *retryTime);

typedef enum AsyncJsonOperation {
    ASYNCJSON_OP_NONE = 0,
    ASYNCJSON_OP_FETCH = 1,
    ASYNCJSON_OP_READ = 2,
    ASYNCJSON_OP_SAVE = 3
} AsyncJsonOperation;

int AsyncJson_Create(AsyncJson **out);
// Waits for a worker step in flight, drops queued finish records and the
// connection (on the calling thread, which owns it), then releases.
int AsyncJson_Delete(AsyncJson **aj);

// Finish records go to queue (NULL: the process-wide one).
int AsyncJson_SetEventQueue(AsyncJson *aj, EventQueue *queue);
// The largest document in bytes; below 1: no limit.
int AsyncJson_SetLimitSize(AsyncJson *aj, int32_t bytes);
int AsyncJson_SetValidateCallback(AsyncJson *aj, void *context, AsyncJsonValidateFunction fn);
int AsyncJson_SetRetryCallback(AsyncJson *aj, void *context, AsyncJsonRetryFunction fn);
// Whether the connection reports its errors.
int AsyncJson_SetReportError(AsyncJson *aj, int on);

// 0 while busy, else 1; the result comes later (IsBusy turns 0).
int AsyncJson_Load(AsyncJson *aj, const char *url);
// An empty path loads an empty document at once.
int AsyncJson_LoadFile(AsyncJson *aj, const char *path);
// The document's JSON text replaces path atomically; an empty path saves
// nothing and succeeds at once.
int AsyncJson_SaveFile(AsyncJson *aj, const char *path);
// Pumps the connection; the owner calls it every tick.
int AsyncJson_Tick(AsyncJson *aj);
// Idle again (codes 990); the retry state stays.
int AsyncJson_Reset(AsyncJson *aj);

int AsyncJson_IsBusy(AsyncJson *aj);
// Not busy and both codes 0.
int AsyncJson_IsLoaded(AsyncJson *aj);
int AsyncJson_IsRetryStopped(AsyncJson *aj);
// The load finished for good: not busy, and loaded or given up.
int AsyncJson_IsDone(AsyncJson *aj);
int AsyncJson_IsSaved(AsyncJson *aj);
// The document; 0 (and NULL) while busy.
int AsyncJson_GetDictionary(AsyncJson *aj, Dictionary **document);
int AsyncJson_GetError(AsyncJson *aj, uint32_t *code, uint32_t *codeEx);
int AsyncJson_GetErrorCount(AsyncJson *aj, int32_t *count);
int AsyncJson_GetResumeTime(AsyncJson *aj, double *time);
// The meter the connection's and the file's meters report into.
int AsyncJson_GetMeter(AsyncJson *aj, MeterRW **meter);
// "errorCount", "errorCode", "errorCodeEx" (Int64) and "resumeTime" (Float64).
int AsyncJson_GetStatus(AsyncJson *aj, Dictionary *status);

// Decodes text into reader's dictionary: a compact JWS first (checked when
// verify), else plain JSON fed in pieces of ASYNCJSON_READSIZE and ended by
// Json_ParseFinish, so a cut document fails. signatureRequired refuses
// anything but a verified JWS. 1, or 0 with 987 and the reader's error in
// *codeEx (1: empty text, 10: a JWS whose signature does not verify).
int AsyncJson_Decode(JSON *reader, const uint8_t *text, int64_t length, int32_t verify,
                     int32_t signatureRequired, uint32_t *code, uint32_t *codeEx);
