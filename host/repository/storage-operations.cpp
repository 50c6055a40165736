// storage-operations.cpp - the storage's operations (Storage_Read ...) and
// runs of them (StorageRun): each a chain of steps (StorageTask, see
// storage.h) built on the main thread, run one step at a time on the I/O
// workers, ended by a completion that the main thread's event queue drain
// hands to the caller.
#include <stdint.h>
#include <string.h>

#include "core/errors.h"
#include "core/ticks.h"
#include "repository/metafile-private.h"
#include "repository/storage-private.h"
#include "repository/storage.h"
#include "repository/storagerequest-private.h"
#include "security/hash.h"

// Builds storage work as linked chains of steps and runs them on I/O workers, with the callback
// queued for the main thread. A run is begun, given steps by the Add functions and then posted,
// which starts its first step; StorageTask_Complete hands control and any error code to the next.
// After an error the remaining ordinary steps pass it on without working, while the closing step
// still runs and queues the callback. Single operations such as Storage_Read are runs of one. A
// step comes from its storage's pool and holds a reference to that storage while it is posted or
// running.
#define STORAGE_CHECK(s) CLASS_CHECK(s, STORAGE_MAGIC)

// The event payload of a finished operation.
typedef struct StorageCompletion {
    uint32_t Magic;
    void *Context;
    void *Request;
    StorageCallback Callback;
    uint32_t Code;
    uint32_t CodeEx;
    Storage *Others[STORAGERUN_MAXSTORAGES - 1];  // a run's other storages, held till now
} StorageCompletion;

static int StorageTask_Run(void *key, IOWorkerPacket *packet);

// The step this worker runs now, and the successor it left when it ended
// before returning: the worker runs that successor itself instead of
// posting it and waking another worker for it.
static __thread StorageTask *StorageTaskRunning = NULL;
static __thread StorageTask *StorageTaskFollowing = NULL;

void StorageTask_Free(StorageTask *task) {
    Storage *storage = task->Storage;
    // The step goes back to the pool of the storage it came from, so that storage must still be
    // alive; StorageTask_Complete therefore frees the step before it drops the step's reference.
    Pool_Free(storage->TaskPool, &task, sizeof(StorageTask), __FILE__, __LINE__);
}

int StorageTask_Alloc(Storage *storage, StorageTask **task) {
    STORAGE_CHECK(storage);
    CLASS_CHECK_OUT(task);
    StorageTask *step =
        (StorageTask *)Pool_Alloc(storage->TaskPool, sizeof(StorageTask), __FILE__, __LINE__);
    // Zeroing gives the defaults the chain counts on: no error, no Next, no OnSuccess, and a step
    // that is skipped after a failure.
    memset(step, 0, sizeof *step);
    step->Packet.Completion = StorageTask_Run;
    step->Storage = storage;
    step->Free = StorageTask_Free;
    *task = step;
    return 1;
}

// Fits only steps whose Request really is a StorageRequest: erase steps keep a list there and file
// completion steps a dictionary. Answers 0 if the step has none.
int StorageTask_GetRequest(StorageTask *task, StorageRequest **request) {
    CLASS_CHECK_POINTER(task);
    CLASS_CHECK_OUT(request);
    *request = (StorageRequest *)task->Request;
    return *request != NULL;
}

// Argument is a segment in the read, write and exists steps, but a number in a mark step and the
// caller's context in the closing step.
int StorageTask_GetSegment(StorageTask *task, StorageSegment **segment) {
    CLASS_CHECK_POINTER(task);
    CLASS_CHECK_OUT(segment);
    *segment = (StorageSegment *)task->Argument;
    return *segment != NULL;
}

// Each posted step holds a reference to its storage.
static void StorageTask_Post(StorageTask *task) {
    // The retained storage travels as the packet's key and arrives in StorageTask_Run.
    // StorageTask_Complete gives the reference back, so a posted step has to be completed exactly
    // once.
    Storage *storage = (Storage *)Class_Retain(task->Storage);
    int posted = IOWorker_Post(NULL, storage, &task->Packet);
    CORE_ASSERT(posted, "Storage step not posted: no I/O workers\n");
}

// Ends a step, from inside its Run or later from another thread. The step is freed here, so a
// caller must not touch it afterwards. Code 0 does not clear an error the step inherited.
int StorageTask_Complete(StorageTask *task, uint32_t code, uint32_t codeEx) {
    CLASS_CHECK_POINTER(task);
    Storage *storage = task->Storage;
    STORAGE_CHECK(storage);
    // True only on the thread that is inside this step's Run: the variable is per thread, so a
    // completion from elsewhere sees another value. Taken now, before the step is freed.
    int ranHere = task == StorageTaskRunning;
    if (code != 0) {
        task->Code = code;
        task->CodeEx = codeEx;
    } else if (task->OnSuccess != NULL) {
        // Runs before the successor can start, so the pad bytes that a read clears are settled
        // before a verify step looks at the buffer.
        task->OnSuccess(storage, task);
    }
    if (task->Code == 0 && !task->First)
        Storage_SetLastProgressTime(storage, Time_GetTickSeconds());
    StorageTask *next = task->Next;
    if (next != NULL) {
        // An error travels down the chain this way. If the first of three segment reads fails with
        // code 5 and the storage stays open, the other two pass 5 on and the completion reports 5.
        next->Code = task->Code;
        next->CodeEx = task->CodeEx;
    }
    task->Free(task);
    if (next != NULL && ranHere) {
        StorageTaskRunning = NULL;
        StorageTaskFollowing = next;
        Class_Retain(next->Storage);  // as a post would
    } else if (next != NULL) {
        StorageTask_Post(next);
    }
    Class_Release(&storage);  // this step's reference
    return 1;
}

static int StorageTask_RunStep(Storage *storage, StorageTask *task) {
    STORAGE_CHECK(storage);
    // Bit 0 lets the closing step run whatever happened; without it a failed or closed run would
    // not reach its callback.
    if ((task->AlwaysRun & 1) == 0) {
        // Closure is tested first, so on a closed storage the closed code replaces an earlier
        // error.
        if (Storage_IsClosed(storage))
            return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, STORAGE_CLOSED_CODEEX);
        if (task->Code != 0)
            return StorageTask_Complete(task, task->Code, task->CodeEx);
    }
    if (task->Run == NULL)
        return StorageTask_Complete(task, 0, 0);
    // Run must lead to StorageTask_Complete, at once or later; its return value does not end the
    // step.
    return task->Run(storage, task);
}

static int StorageTask_Run(void *key, IOWorkerPacket *packet) {
    StorageTask *task = (StorageTask *)packet;
    Storage *storage = (Storage *)key;
    // Saved and put back so that a nested call on this thread leaves the outer step's marks as
    // they were.
    StorageTask *outerRunning = StorageTaskRunning, *outerFollowing = StorageTaskFollowing;
    // Successors run in this loop and not by recursion, so a chain of hundreds of segments needs
    // no more stack than one step. If a step ends later on another thread, StorageTaskFollowing
    // stays NULL and the loop stops.
    while (task != NULL) {
        StorageTaskRunning = task;
        StorageTaskFollowing = NULL;
        StorageTask_RunStep(storage, task);
        task = StorageTaskFollowing;
        // The successor may belong to another storage of the run, so the packet's key holds for
        // the first step only.
        storage = task != NULL ? task->Storage : NULL;
    }
    StorageTaskRunning = outerRunning;
    StorageTaskFollowing = outerFollowing;
    return 1;
}

// ---------------------------------------------------------------------------
// The steps

static int StorageTask_Nothing(Storage *, StorageTask *task) {
    return StorageTask_Complete(task, 0, 0);
}

// The callback comes first, while the operation still counts as pending and its storages are held;
// only then are the counts and references given back, storage by storage.
static int Storage_OnCompletion(void *instance, void *payload) {
    Storage *storage = (Storage *)instance;
    STORAGE_CHECK(storage);
    StorageCompletion *completion = (StorageCompletion *)payload;
    CORE_CHECK(completion->Magic == STORAGECOMPLETION_MAGIC, "Not a storage completion\n");
    if (completion->Callback != NULL)
        completion->Callback(storage, completion->Context, completion->Request, completion->Code,
                             completion->CodeEx);
    Storage_RemovePending(storage);
    Class_Release(&storage);  // the completion's reference
    for (int32_t i = 0; i < STORAGERUN_MAXSTORAGES - 1; i++) {
        Storage *other = completion->Others[i];
        if (other == NULL)
            continue;
        Storage_RemovePending(other);
        Class_Release(&other);  // the run's reference
    }
    return 1;
}

static int StorageTask_PostCompletion(Storage *storage, StorageTask *task) {
    // Counted once per failed run, not per failed step, and atomically, since workers may end
    // several runs at the same time.
    if (task->Code != 0)
        __atomic_add_fetch(&storage->ErrorCount, 1, __ATOMIC_ACQ_REL);
    StorageCompletion completion;
    memset(&completion, 0, sizeof completion);
    completion.Magic = STORAGECOMPLETION_MAGIC;
    completion.Context = task->Argument;
    completion.Request = task->Request;
    completion.Callback = task->Callback;
    completion.Code = task->Code;
    completion.CodeEx = task->CodeEx;
    memcpy(completion.Others, task->Others, sizeof completion.Others);
    // The storage lives until the callback has run, whoever lets go of it.
    // The step lets go of its own reference before the callback is queued,
    // so the last release of a storage its owner gave up happens on the
    // main thread with the last callback, never later on a worker.
    Class_Retain(storage);
    int completed = StorageTask_Complete(task, 0, 0);
    EventQueue_Add(storage->EventQueue, storage, &completion, sizeof completion,
                   Storage_OnCompletion);
    return completed;
}

// Serves as the success hook of reads and as the first act of writes, so it does not complete the
// step.
static int StorageTask_ClearPad(Storage *, StorageTask *task) {
    StorageRequest *request = (StorageRequest *)task->Request;
    StorageSegment *segment = (StorageSegment *)task->Argument;
    if (StorageRequest_HasFlags(request, STORAGEREQUEST_PADDED))
        StorageRequest_ClearSegmentPad(request, segment);
    return 1;
}

static int StorageTask_ReadStep(Storage *storage, StorageTask *task) {
    return storage->Type->Read(storage->Impl, task);
}

// Only the padded form has pad bytes of its own: in the packed form the
// bytes behind a segment are the next segment's data.
static int StorageTask_WriteStep(Storage *storage, StorageTask *task) {
    StorageTask_ClearPad(storage, task);
    return storage->Type->Write(storage->Impl, task);
}

static int StorageTask_ExistsStep(Storage *storage, StorageTask *task) {
    return storage->Type->Exists(storage->Impl, task);
}

static int StorageTask_EraseStep(Storage *storage, StorageTask *task) {
    return storage->Type->Erase(storage->Impl, task);
}

static int StorageTask_CompleteFileStep(Storage *storage, StorageTask *task) {
    // Unlike the other type functions called here, CompleteFile may be NULL.
    if (storage->Type->CompleteFile == NULL)
        return StorageType_NotSupported(storage->Impl, task);
    return storage->Type->CompleteFile(storage->Impl, task);
}

// The first piece's digest over the piece size from the buffer's start.
static int StorageTask_VerifyStep(Storage *storage, StorageTask *task) {
    StorageRequest *request = (StorageRequest *)task->Request;
    int32_t index = -1, pieceSize = 0;
    Dictionary *pieces = NULL;
    PieceList *list = NULL;
    const HashInterface *algorithm = NULL;
    StorageRequest_GetPieceIndex(request, &index);
    uint8_t digest[HASH_MAXDIGESTSIZE], expected[HASH_MAXDIGESTSIZE];
    uint8_t *buffer = NULL;
    int ok = 0;
    // A condition that fails leaves ok at 0 and ends as a hash failure, just as a wrong digest
    // does. The size tests keep the hash inside the buffer: a request expecting 1000 bytes with a
    // piece size of 4096 fails without being hashed.
    if (index >= 0 && StorageRequest_GetPieces(request, &pieces) &&
        StorageRequest_GetPieceList(request, &list) && index < list->TableCount &&
        PieceList_GetPieceSize(pieces, &pieceSize) && PieceList_GetAlgorithm(pieces, &algorithm) &&
        algorithm->DigestSize == list->DigestSize && pieceSize <= request->ExpectedLength &&
        pieceSize <= request->BufferCapacity) {
        if (StorageRequest_AcquireBuffer(request, &buffer)) {
            ok = Hash_ComputeBuffer(algorithm, buffer, pieceSize, digest, sizeof digest);
            PieceList_GetDigest(list, index, expected);
            ok = ok && Memory_EqualsConstantTime(digest, expected, list->DigestSize);
        }
        StorageRequest_ReleaseBuffer(request, &buffer);
    }
    if (!ok) {
        TRACE_PRINT(&storage->Trace, TRACE_ALWAYS, "Piece %d failed verification", index);
        return StorageTask_Complete(task, WEBGET_ERROR_HASHFAILURE, 0);
    }
    return StorageTask_Complete(task, 0, 0);
}

static int StorageTask_InflateStep(Storage *, StorageTask *task) {
    // Here 0 means success and another value becomes CodeEx; the delta and pad calls below answer
    // nonzero on success.
    int result = StorageRequest_Inflate((StorageRequest *)task->Request);
    if (result != 0)
        return StorageTask_Complete(task, WEBGET_ERROR_COMPRESSION, (uint32_t)result);
    return StorageTask_Complete(task, 0, 0);
}

static int StorageTask_ApplyDeltaStep(Storage *, StorageTask *task) {
    if (!StorageRequest_ApplyVCDiff((StorageRequest *)task->Request))
        return StorageTask_Complete(task, WEBGET_ERROR_VCDIFF, 0);
    return StorageTask_Complete(task, 0, 0);
}

static int StorageTask_PadStep(Storage *storage, StorageTask *task) {
    if (!StorageRequest_Pad((StorageRequest *)task->Request)) {
        Storage_Print(storage, "Pad: the buffer cannot hold the piece");
        return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, 0);
    }
    return StorageTask_Complete(task, 0, 0);
}

// ---------------------------------------------------------------------------
// Runs

// The caller's number for the operation that begins here, unless the caller
// asked the run to halt.
static int StorageTask_MarkStep(Storage *, StorageTask *task) {
    StorageRequest *request = (StorageRequest *)task->Request;
    // Read at the start of each marked operation, so one already under way still finishes. A
    // halted run reports the same codes as a closed storage.
    if (task->Halt != NULL && __atomic_load_n(task->Halt, __ATOMIC_ACQUIRE) != 0)
        return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, STORAGE_CLOSED_CODEEX);
    // Later mark steps are skipped after an error, so the request keeps the number of the
    // operation that failed: with marks 1, 2 and 3 and a failure in the second, it stays 2.
    StorageRequest_SetRunMark(request, (int32_t)(intptr_t)task->Argument);
    return StorageTask_Complete(task, 0, 0);
}

// A step from the pool of the storage in use.
static StorageTask *StorageRun_Append(StorageRun *run, StorageStepFunction step, void *request,
                                      void *argument) {
    StorageTask *task = NULL;
    // Nothing runs until StorageRun_Finish posts the chain, so callers may still set fields such
    // as OnSuccess or Halt on the returned step.
    StorageTask_Alloc(run->Current, &task);
    task->Run = step;
    task->Request = request;
    task->Argument = argument;
    if (run->Last != NULL)
        run->Last->Next = task;
    else
        run->First = task;
    run->Last = task;
    return task;
}

// A begun run must be posted, since the storage already counts as pending. halt may be NULL;
// otherwise workers read it later, so it has to stay valid until the callback.
int StorageRun_Begin(StorageRun *run, Storage *storage, StorageRequest *request,
                     const int32_t *halt) {
    STORAGE_CHECK(storage);
    memset(run, 0, sizeof *run);
    run->Request = request;
    run->Storages[0] = storage;
    run->StorageCount = 1;
    run->Current = storage;
    run->Halt = halt;
    StorageRun_Append(run, StorageTask_Nothing, NULL, NULL)->First = 1;
    Storage_AddPending(storage);
    return 1;
}

// Steps come from the storage from now on. One new to the run is counted
// pending, and held, until the run's callback.
static int StorageRun_Use(StorageRun *run, Storage *storage) {
    STORAGE_CHECK(storage);
    int32_t i = 0;
    while (i < run->StorageCount && run->Storages[i] != storage) i++;
    if (i == run->StorageCount) {
        // The array is full: the run is left as it was, and StorageRun_Add answers 0 without
        // adding steps.
        if (run->StorageCount == STORAGERUN_MAXSTORAGES)
            return 0;
        run->Storages[run->StorageCount++] = (Storage *)Class_Retain(storage);
        Storage_AddPending(storage);
    }
    run->Current = storage;
    return 1;
}

int StorageRun_Add(StorageRun *run, Storage *storage, StorageAddFunction add, int32_t mark) {
    CLASS_CHECK_POINTER(run);
    CLASS_CHECK_POINTER(run->Request);
    if (!StorageRun_Use(run, storage))
        return 0;
    StorageRun_Append(run, StorageTask_MarkStep, run->Request, (void *)(intptr_t)mark)->Halt =
        run->Halt;
    return add(run, storage, run->Request);
}

// The last step, from the storage in use, carries the callback. Its
// completion holds that storage itself; the run's others go with it, each
// held once (the first one was not held by StorageRun_Use).
static int StorageRun_Finish(StorageRun *run, void *request, void *context,
                             StorageCallback callback) {
    StorageTask *tail = StorageRun_Append(run, StorageTask_PostCompletion, request, context);
    tail->AlwaysRun = 1;
    tail->Callback = callback;
    int32_t others = 0;
    // With storages A and B and B in use, A is retained into Others[0] and the reference
    // StorageRun_Use took on B is released. Leaving out the one in use is what lets Others have
    // one place fewer than Storages.
    for (int32_t i = 0; i < run->StorageCount; i++) {
        Storage *storage = run->Storages[i];
        if (storage == run->Current) {
            if (i > 0)
                Class_Release(&storage);  // the completion takes its own
            continue;
        }
        tail->Others[others++] = i == 0 ? (Storage *)Class_Retain(storage) : storage;
    }
    // The steps hold no pointer to run, so it may be a local that vanishes on return. From here on
    // the chain belongs to the workers.
    StorageTask_Post(run->First);
    return 1;
}

int StorageRun_Post(StorageRun *run, void *context, StorageCallback callback) {
    CLASS_CHECK_POINTER(run);
    return StorageRun_Finish(run, run->Request, context, callback);
}

// ---------------------------------------------------------------------------
// Operations

// One working step; the completion carries completionRequest.
static int Storage_RunOneStep(Storage *storage, StorageStepFunction step, void *request,
                              void *argument, void *completionRequest, void *context,
                              StorageCallback callback) {
    StorageRun run;
    StorageRun_Begin(&run, storage, NULL, NULL);
    StorageRun_Append(&run, step, request, argument);
    return StorageRun_Finish(&run, completionRequest, context, callback);
}

// One operation on a request, as a run of one (no mark: nobody asks).
static int Storage_RunOperation(Storage *storage, StorageRequest *request, void *context,
                                StorageCallback callback, StorageAddFunction add) {
    StorageRun run;
    StorageRun_Begin(&run, storage, request, NULL);
    add(&run, storage, request);
    return StorageRun_Finish(&run, request, context, callback);
}

// One step over the whole request, which needs no type.
static int Storage_AddRequestStep(StorageRun *run, Storage *storage, StorageRequest *request,
                                  StorageStepFunction step) {
    STORAGE_CHECK(storage);
    StorageRequest_SetStorage(request, storage);
    StorageRun_Append(run, step, request, NULL);
    return 1;
}

// One step per segment, in stream order.
static int Storage_AddSegmentSteps(StorageRun *run, Storage *storage, StorageRequest *request,
                                   StorageStepFunction step, StorageStepFunction onSuccess) {
    STORAGE_CHECK(storage);
    CORE_ASSERT(storage->Type != NULL, "Storage operation without a type\n");
    StorageRequest_SetStorage(request, storage);
    StorageSegment *segment = NULL;
    // Three segments give the opening step, three working steps and the completion, five in all.
    // No segments give no working step, and the run still ends in its callback. The steps keep
    // segment pointers, so the segments must stay in place until then.
    for (StorageRequest_GetFirstSegment(request, &segment); segment != NULL;
         StorageRequest_GetNextSegment(request, segment, &segment))
        StorageRun_Append(run, step, request, segment)->OnSuccess = onSuccess;
    return 1;
}

int Storage_AddRead(StorageRun *run, Storage *storage, StorageRequest *request) {
    return Storage_AddSegmentSteps(run, storage, request, StorageTask_ReadStep,
                                   StorageTask_ClearPad);
}

int Storage_AddWrite(StorageRun *run, Storage *storage, StorageRequest *request) {
    return Storage_AddSegmentSteps(run, storage, request, StorageTask_WriteStep, NULL);
}

int Storage_AddVerify(StorageRun *run, Storage *storage, StorageRequest *request) {
    return Storage_AddRequestStep(run, storage, request, StorageTask_VerifyStep);
}

int Storage_AddInflate(StorageRun *run, Storage *storage, StorageRequest *request) {
    return Storage_AddRequestStep(run, storage, request, StorageTask_InflateStep);
}

int Storage_AddApplyDelta(StorageRun *run, Storage *storage, StorageRequest *request) {
    return Storage_AddRequestStep(run, storage, request, StorageTask_ApplyDeltaStep);
}

int Storage_AddPad(StorageRun *run, Storage *storage, StorageRequest *request) {
    return Storage_AddRequestStep(run, storage, request, StorageTask_PadStep);
}

// Returns once the chain is posted; the outcome comes through callback, and request must live
// until then.
int Storage_Read(Storage *storage, StorageRequest *request, void *context,
                 StorageCallback callback) {
    return Storage_RunOperation(storage, request, context, callback, Storage_AddRead);
}

int Storage_Write(Storage *storage, StorageRequest *request, void *context,
                  StorageCallback callback) {
    return Storage_RunOperation(storage, request, context, callback, Storage_AddWrite);
}

int Storage_Exists(Storage *storage, StorageRequest *request, void *context,
                   StorageCallback callback) {
    StorageSegment *first = NULL;
    StorageRequest_GetFirstSegment(request, &first);
    CORE_ASSERT(storage->Type != NULL, "Storage operation without a type\n");
    // One step asks about the first segment only, however many the request has; the callback still
    // gets the whole request.
    return Storage_RunOneStep(storage, StorageTask_ExistsStep, request, first, request, context,
                              callback);
}

int Storage_Verify(Storage *storage, StorageRequest *request, void *context,
                   StorageCallback callback) {
    return Storage_RunOperation(storage, request, context, callback, Storage_AddVerify);
}

int Storage_Inflate(Storage *storage, StorageRequest *request, void *context,
                    StorageCallback callback) {
    return Storage_RunOperation(storage, request, context, callback, Storage_AddInflate);
}

int Storage_ApplyDelta(Storage *storage, StorageRequest *request, void *context,
                       StorageCallback callback) {
    return Storage_RunOperation(storage, request, context, callback, Storage_AddApplyDelta);
}

int Storage_Pad(Storage *storage, StorageRequest *request, void *context,
                StorageCallback callback) {
    return Storage_RunOperation(storage, request, context, callback, Storage_AddPad);
}

int Storage_Erase(Storage *storage, void *list, void *argument, void *context,
                  StorageCallback callback) {
    CORE_ASSERT(storage->Type != NULL, "Storage operation without a type\n");
    // The list takes the place of the step's Request, and the callback gets NULL as its request.
    return Storage_RunOneStep(storage, StorageTask_EraseStep, list, argument, NULL, context,
                              callback);
}

int Storage_CompleteFile(Storage *storage, Dictionary *files, DictionaryNode *file, void *context,
                         StorageCallback callback) {
    CORE_ASSERT(storage->Type != NULL, "Storage operation without a type\n");
    // The step gets the dictionary as Request and the node as Argument; the callback gets the node
    // in place of a request.
    return Storage_RunOneStep(storage, StorageTask_CompleteFileStep, files, file, file, context,
                              callback);
}
