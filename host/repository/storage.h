// storage.h - the one place where pieces of the content stream are read,
// written, checked and transformed. A Storage is a shell around a storage
// type (files on disk, piece files, an HTTP server, a cache, ...) bound by
// name from a configuration dictionary and reached only through the type's
// record of twelve operations.
//
// Every operation is a chain of pooled steps (StorageTask) run one after
// another on the I/O workers: a first step that does nothing, the working
// steps, and a last step that always runs and posts the completion to the
// storage's event queue, so the caller's callback runs on the main thread as
// callback(storage, context, request, code, codeEx). The first failing
// step's code travels down the chain and later working steps do not run;
// once the storage is closed every step but the last completes with 989/1.
//
// Owner: the repository or a storage type that owns children; steps and
// queued completions hold references, so a storage lives until its last
// callback has run. Threads: create, configure, operations, close, tick and
// unbind on the main thread; types complete steps from any thread.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/meterrw.h"
#include "core/pool.h"
#include "core/sync.h"
#include "platform/ioworker.h"
#include "repository/storagerequest.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"

#define STORAGE_MAGIC 0xE9ACBC51u
#define STORAGEOPERATIONCONTEXT_MAGIC 0xD9ABAB0Au
#define STORAGECOMPLETION_MAGIC 0x0F2F73FBu

#define STORAGE_POOLCHUNK 10          // steps and contexts allocated at a time
#define STORAGE_TYPENAMESIZE 320      // "type": up to 319 characters
#define STORAGE_CAPABILITY_DELTA 0x1  // the storage can deliver deltas

// Codes beside the program-wide ones (core/errors.h).
#define STORAGE_CODE_NOTFOUND 404      // Exists: the piece is not there
#define STORAGE_CODE_NOTSUPPORTED 501  // the type does not offer the operation
#define STORAGE_CLOSED_CODEEX 1        // with 989: the storage was closed

typedef struct Storage Storage;
typedef struct StorageTask StorageTask;

// Logs one line for the storage (Storage_Print).
typedef int (*StorageLogFunction)(Storage *storage, const char *format, ...);
// Runs on the main thread. request: the StorageRequest (Read, Write,
// Verify, Inflate, ApplyDelta, Pad), the file (CompleteFile) or NULL (Erase).
typedef void (*StorageCallback)(Storage *storage, void *context, void *request, uint32_t code,
                                uint32_t codeEx);
typedef int (*StorageStepFunction)(Storage *storage, StorageTask *task);

// One constant record per type. Slots 8 to 12 end by completing their task
// (StorageTask_Complete), at once or later from any thread.
typedef struct StorageType {
    const char *Name;  // the record's class name
    int (*CreateInstance)(void **impl);
    int (*DestroyInstance)(void **impl);
    int (*Attach)(void *impl, Storage *storage, StorageLogFunction log);
    int (*Configure)(void *impl, Storage *storage, Config *config, Dictionary *dict,
                     uint32_t *capabilities);
    int (*Close)(void *impl, Storage *storage);
    int (*GetStatistics)(void *impl, Storage *storage, Dictionary *dict);
    int (*Tick)(void *impl, Storage *storage);
    int (*Exists)(void *impl, StorageTask *task);        // 0 present, 404 not
    int (*Read)(void *impl, StorageTask *task);          // Argument: the segment
    int (*Write)(void *impl, StorageTask *task);         // Argument: the segment
    int (*CompleteFile)(void *impl, StorageTask *task);  // may be NULL
    int (*Erase)(void *impl, StorageTask *task);
} StorageType;

typedef struct StorageOperationContext StorageOperationContext;

// ---------------------------------------------------------------------------
// Type records

// The eight type names, in the order names are matched; any other name
// binds the last, "httpPiece".
#define STORAGETYPE_COUNT 8
// Makes a record the one bound for a type name (ASCII case ignored); NULL
// takes it away. 0 for a name that is none of the eight.
int StorageType_Register(const char *typeName, const StorageType *record);
// The record for a configured name; NULL when that type has none.
const StorageType *StorageType_FindByName(const char *name);
// "none" for NULL, "unknown" for a record bound to no name.
const char *StorageType_GetName(const StorageType *record);
// For slots a type does not offer: completes the task with 501.
int StorageType_NotSupported(void *impl, StorageTask *task);
// For Close and Tick slots with nothing to do.
int StorageType_NoOperation(void *impl, Storage *storage);

// ---------------------------------------------------------------------------
// Storage

int Storage_Create(Storage **out);
// Gives up the caller's reference; the storage ends with the last one.
int Storage_Delete(Storage **storage);
// Binds the type named by "type" and runs its Configure.
int Storage_Configure(Storage *storage, Config *config, Dictionary *dict, uint32_t *capabilities);
// 0, with a log line, while operations are pending (their steps use the
// bound implementation).
int Storage_SetType(Storage *storage, const StorageType *record);
// Unbinds the type and drops the storage's queued events. Refused (0, log
// line) while operations are pending: their callbacks must still run.
int Storage_Unbind(Storage *storage);
int Storage_Close(Storage *storage);
int Storage_IsClosed(Storage *storage);
int Storage_Tick(Storage *storage);
int Storage_GetStatistics(Storage *storage, Dictionary *dict);
int Storage_Print(Storage *storage, const char *format, ...);
int Storage_SetTraceParent(Storage *storage, TraceContext *parent);

// A type's setting: the configuration dictionary's key first, then the
// option "storage.<name>". 0 when neither has it.
int Storage_GetSettingString(Config *config, Dictionary *dict, const char *name, char *buffer,
                             int32_t size);
int Storage_GetSettingBoolean(Config *config, Dictionary *dict, const char *name, int32_t *flag);

int Storage_GetType(Storage *storage, const StorageType **record);
int Storage_HasType(Storage *storage);
int Storage_GetTypeInstance(Storage *storage, void **impl);
int Storage_GetEventQueue(Storage *storage, EventQueue **queue);
int Storage_SetEventQueue(Storage *storage, EventQueue *queue);
int Storage_GetMeter(Storage *storage, MeterRW **meter);
int Storage_GetReadBytes(Storage *storage, uint64_t *read, uint64_t *write);
int Storage_GetMaxSpeed(Storage *storage, double *read, double *write);
int Storage_GetSpeed(Storage *storage, double *read, double *write);
int32_t Storage_GetErrorCount(Storage *storage);
int32_t Storage_GetPendingCount(Storage *storage);
int Storage_AddPending(Storage *storage);
int Storage_RemovePending(Storage *storage);
double Storage_GetLastProgressTime(Storage *storage);
int Storage_SetLastProgressTime(Storage *storage, double seconds);

// Runs: operations on one request, on one storage or several, as one chain
// of steps. Each operation's steps follow the last one's on the worker that
// finished them, with no trip through the main thread between them; one
// callback ends the run, with the first failure. Before each operation a
// mark step records the caller's number for it on the request
// (StorageRequest_GetRunMark), so the caller knows which one failed, and
// reads the halt flag given to Begin: once that is set, the run fails at its
// next mark and starts no more operations.
#define STORAGERUN_MAXSTORAGES 4
typedef struct StorageRun {
    StorageRequest *Request;
    Storage *Storages[STORAGERUN_MAXSTORAGES];  // each counted pending until the callback
    int32_t StorageCount;
    Storage *Current;     // the one steps come from now
    const int32_t *Halt;  // read by the marks
    StorageTask *First;
    StorageTask *Last;
} StorageRun;
// Appends one operation's steps on the storage.
typedef int (*StorageAddFunction)(StorageRun *run, Storage *storage, StorageRequest *request);
int StorageRun_Begin(StorageRun *run, Storage *storage, StorageRequest *request,
                     const int32_t *halt);
int StorageRun_Add(StorageRun *run, Storage *storage, StorageAddFunction add, int32_t mark);
// Posts the run; the callback comes on the main thread's event queue, from
// the last storage added.
int StorageRun_Post(StorageRun *run, void *context, StorageCallback callback);
int Storage_AddRead(StorageRun *run, Storage *storage, StorageRequest *request);
int Storage_AddWrite(StorageRun *run, Storage *storage, StorageRequest *request);
int Storage_AddVerify(StorageRun *run, Storage *storage, StorageRequest *request);
int Storage_AddInflate(StorageRun *run, Storage *storage, StorageRequest *request);
int Storage_AddApplyDelta(StorageRun *run, Storage *storage, StorageRequest *request);
int Storage_AddPad(StorageRun *run, Storage *storage, StorageRequest *request);

// Operations: each a run of one, its chain posted at once.
int Storage_Read(Storage *storage, StorageRequest *request, void *context,
                 StorageCallback callback);
int Storage_Write(Storage *storage, StorageRequest *request, void *context,
                  StorageCallback callback);
// One step asking the type whether the request's first piece is there:
// 0 when it is, 404 when not.
int Storage_Exists(Storage *storage, StorageRequest *request, void *context,
                   StorageCallback callback);
int Storage_Verify(Storage *storage, StorageRequest *request, void *context,
                   StorageCallback callback);
int Storage_Inflate(Storage *storage, StorageRequest *request, void *context,
                    StorageCallback callback);
int Storage_ApplyDelta(Storage *storage, StorageRequest *request, void *context,
                       StorageCallback callback);
int Storage_Pad(Storage *storage, StorageRequest *request, void *context, StorageCallback callback);
int Storage_Erase(Storage *storage, void *list, void *argument, void *context,
                  StorageCallback callback);
int Storage_CompleteFile(Storage *storage, Dictionary *files, DictionaryNode *file, void *context,
                         StorageCallback callback);

// ---------------------------------------------------------------------------
// Steps

// A cleared step of the storage's pool, with Storage, Run and Free set; for
// types that add steps of their own.
int StorageTask_Alloc(Storage *storage, StorageTask **task);
void StorageTask_Free(StorageTask *task);
// The one way to end a step, from any thread: the code goes down the chain
// and the next step is posted.
int StorageTask_Complete(StorageTask *task, uint32_t code, uint32_t codeEx);
int StorageTask_GetRequest(StorageTask *task, StorageRequest **request);
int StorageTask_GetSegment(StorageTask *task, StorageSegment **segment);

// ---------------------------------------------------------------------------
// Operation contexts (thread-safe pool of the storage)

int StorageOperationContext_Create(Storage *storage, void *owner, void *request, void *extra,
                                   StorageOperationContext **out);
int StorageOperationContext_Get(StorageOperationContext *context, void **owner, void **request,
                                void **extra);
int StorageOperationContext_Delete(Storage *storage, StorageOperationContext **context);
