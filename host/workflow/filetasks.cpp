// filetasks.cpp - the file task types (FileCopy, FileMove, FileDelete,
// FileExists, FileHash, FileAuthenticate) and the steps every worker-based
// file and directory type shares.
#include "workflow/filetasks.h"

#include <string.h>

#include "core/text.h"
#include "platform/fileops.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "runtime/eventqueue.h"
#include "security/auth.h"
#include "security/hash.h"
#include "security/hashfile.h"
#include "workflow/filetasks-private.h"

// Runs file operations as workflow tasks. A start check reads the arguments into the handler, the
// work makes the blocking call from those fields, and the completion turns the outcome into a
// completed task or a named sub-action. Each handler embeds FileTaskBase as its first member, so
// the shared steps can treat any of them as a base. Failures travel through the worker's error or
// the Refused flag, and FileTask_BeginFinish settles them before a type acts on its own result.
// Cancelling marks the task and, for copies and hashes, also raises a flag that the work polls.
#define FILECOPYTASK_MAGIC 0x3c0f1e21u
#define FILEDELETETASK_MAGIC 0x3c0f1e22u
#define FILEEXISTSTASK_MAGIC 0x3c0f1e23u
#define FILEHASHTASK_MAGIC 0x3c0f1e24u
#define FILEAUTHENTICATETASK_MAGIC 0x3c0f1e25u

// Capacity in bytes of both digest strings; the terminator counts towards it.
#define FILEHASHTASK_DIGESTSIZE 134

// Shared steps ------------------------------------------------------------

int FileTask_Begin(FileTaskBase **out, int32_t size, uint32_t magic, ClassDeleteFunction destroy,
                   Task *task) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK(task, TASK_MAGIC);
    // size is that of the whole derived handler, not of FileTaskBase. The caller casts the result
    // to its own type, which works because Base sits at offset 0.
    FileTaskBase *base = (FileTaskBase *)MEMORY_ALLOC(size, MEMORY_HEAP);
    Class_Begin(base, magic, NULL);
    Class_SetDeleteFunction(base, destroy);
    base->Task = task;
    // The id is kept beside the raw pointer so that FileTask_GetLiveTask can find out whether the
    // task still exists without touching memory that may be gone.
    Class_CopyInstanceId(task, base->TaskId, (int32_t)sizeof(base->TaskId));
    *out = base;
    return 1;
}

// Creates the worker and hands it the handler as context for every callback. The callbacks cast
// that context straight to their own type, so base must be the start of a full handler. The cancel
// installed here is the plain one; a type with its own cancel must set it after this call.
int FileTask_BindWorker(FileTaskBase *base, WorkerTaskCallback startCheck, WorkerTaskCallback work,
                        WorkerTaskCallback complete) {
    CLASS_CHECK_POINTER(base);
    WorkerTask_Create(&base->Worker);
    WorkerTask_SetTask(base->Worker, base->Task);
    WorkerTask_SetHandler(base->Worker, base);
    WorkerTask_SetStartCheck(base->Worker, base, startCheck);
    WorkerTask_SetWork(base->Worker, base, work);
    WorkerTask_SetCancel(base->Worker, base, FileTask_OnCancel);
    WorkerTask_SetComplete(base->Worker, base, complete);
    return 1;
}

// Clearing the pointer lets this run twice: an explicit Unsubscribe followed by Destroy finds NULL
// and skips the release.
int FileTask_ReleaseWorker(FileTaskBase *base) {
    CLASS_CHECK_POINTER(base);
    if (base->Worker != NULL)
        WorkerTask_Release(&base->Worker);
    base->Worker = NULL;
    return 1;
}

// Last step of each Destroy, after the worker has been released. handle is the address of the
// caller's handler pointer, passed untyped so that all types can share this.
int FileTask_End(void *handle, int32_t size) {
    CLASS_CHECK_POINTER(handle);
    // Read before Class_End, which ends the object that the handle refers to.
    void *handler = *(void **)handle;
    // Progress events carry the handler; none may run after it is gone.
    if (GlobalEventQueue != NULL)
        EventQueue_RemoveInstance(NULL, handler);
    return Class_End(handle, size, MEMORY_HEAP, __FILE__, __LINE__);
}

// Answers the task only while this handler still belongs to it, otherwise NULL. Callbacks that can
// arrive late go through here instead of using base->Task directly.
Task *FileTask_GetLiveTask(FileTaskBase *base) {
    CLASS_CHECK_POINTER(base);
    Task *task = (Task *)Class_ConvertFromInstanceId(base->TaskId);
    // Three ways to be stale: the id resolves to nothing, it resolves to another object, or the
    // task has since been given a different handler. The order matters, as task->Handler may be
    // read only once the task is known to exist.
    if (task == NULL || task != base->Task || task->Handler != (void *)base)
        return NULL;
    return task;
}

// Every start check calls this first. Without it, a refusal from an earlier start would still be
// set and would end a later, successful run without its result.
int FileTask_BeginStart(FileTaskBase *base) {
    CLASS_CHECK_POINTER(base);
    base->Refused = 0;
    return 1;
}

// Answers 0 so that a caller can return it directly. The flag tells FileTask_BeginFinish that the
// work has no result to report and that the task should just be completed.
int FileTask_Refuse(FileTaskBase *base) {
    CLASS_CHECK_POINTER(base);
    base->Refused = 1;
    return 0;
}

// Reads a mandatory path into out, which must hold FILETASK_PATHSIZE bytes. A 0 means the start is
// already marked as refused, and the start check has only to return 0 itself.
int FileTask_RequirePath(FileTaskBase *base, const char *name, char *out) {
    CLASS_CHECK_POINTER(base);
    // Emptied first, so a refused start does not leave the path of a previous run in the handler.
    out[0] = 0;
    if (!WorkerTask_RequireArgument(base->Worker, name))
        return FileTask_Refuse(base);
    if (!Task_GetPathArgument(base->Task, name, out, FILETASK_PATHSIZE))
        return FileTask_Refuse(base);  // the task already holds the error
    return 1;
}

// A value that was read is reduced to 0 or 1. When the argument cannot be read, byDefault comes
// back unchanged.
int32_t FileTask_ReadFlag(Task *task, const char *name, int32_t byDefault) {
    int32_t flag = 0;
    if (!Task_GetBooleanArgument(task, name, &flag))
        return byDefault;
    return flag != 0;
}

// Builds the error name from the platform code and stores it on the worker rather than on the
// task, since the work calls this off the main thread. FileTask_BeginFinish moves it to the task
// later.
int FileTask_SetPlatformError(FileTaskBase *base, uint32_t code) {
    CLASS_CHECK_POINTER(base);
    return WorkerTask_SetError(base->Worker, "Platform_Error_%s", Platform_GetErrorName(code));
}

// Records the cancellation but does not complete the task; that is left to FileTask_BeginFinish.
int FileTask_OnCancel(WorkerTask *worker, void *context) {
    (void)worker;
    FileTaskBase *base = (FileTaskBase *)context;
    Task *task = FileTask_GetLiveTask(base);
    if (task != NULL)
        Task_AddError(task, "%s", "Task_Error_Cancelled");
    return 1;
}

// Settles every outcome other than success. A 1 means the task is live, uncancelled and without
// error, and the caller must now complete it or run a branch. A 0 means nothing is left to do,
// even though out may still be set, so callers must go by the return value.
int FileTask_BeginFinish(FileTaskBase *base, Task **out) {
    CLASS_CHECK_POINTER(base);
    *out = NULL;
    Task *task = FileTask_GetLiveTask(base);
    // A task that has gone or has already completed is left alone, which keeps it from being
    // completed twice.
    if (task == NULL || Task_IsCompleted(task))
        return 0;
    *out = task;
    // Tested before the worker's error: stopping a copy halfway can make the work report a failure
    // of its own, and that must not be added on top of the cancel error.
    if (Task_IsCancelled(task)) {
        Task_Complete(task, NULL);
        return 0;
    }
    char error[WORKERTASK_ERRORSIZE];
    // An error stored by the start check or the work becomes the task's error here, back on the
    // main thread.
    if (WorkerTask_GetError(base->Worker, error)) {
        Task_AddError(task, "%s", error);
        Task_Complete(task, NULL);
        return 0;
    }
    // No error is added, because the step that refused the start has already dealt with it.
    if (base->Refused) {
        Task_Complete(task, NULL);
        return 0;
    }
    return 1;
}

// The ending for types whose result is at most a branch name. With NULL the task simply completes;
// with a name, that sub-action of the task runs first.
int FileTask_Finish(FileTaskBase *base, const char *branch) {
    Task *task = NULL;
    if (!FileTask_BeginFinish(base, &task))
        return 1;
    if (branch == NULL)
        return Task_Complete(task, NULL);
    // The task is not completed here: Task_CompleteAfterSubAction is passed along to do it once
    // the sub-action has ended.
    return Task_RunSubAction(task, branch, base, Task_CompleteAfterSubAction);
}

// FileCopy and FileMove ----------------------------------------------------

struct FileCopyTask {
    // Must stay the first member: the shared steps and the worker callbacks cast between
    // FileTaskBase and this type.
    FileTaskBase Base;
    char SourcePath[FILETASK_PATHSIZE];
    char TargetPath[FILETASK_PATHSIZE];
    // Matters only when RunMove is set; a plain copy ignores it.
    uint32_t FailIfNotDeleted;
    uint32_t Move;  // the type's default, overridden by "move"
    // Raised on cancel and polled by the work thread, so each access goes through an interlocked
    // call.
    volatile int32_t Cancelled;
    // Work results and state, read on the main thread after the finish.
    uint32_t RunMove;
    // Set when a move succeeded but its source is still there and failIfNotDeleted was asked for.
    // The completion uses it to print which file stayed.
    uint32_t SourceKept;
    int32_t LastPercent;  // the work thread's own: throttles progress events
};

// Receiving end of FileCopyTask_OnProgress: the event queue calls it with the fraction that was
// posted, and here the task may be updated.
static int FileCopyTask_OnProgressEvent(void *instance, void *payload) {
    FileCopyTask *handler = (FileCopyTask *)instance;
    CLASS_CHECK(handler, FILECOPYTASK_MAGIC);
    double progress = 0;
    // The payload is raw bytes with no promise of alignment for a double, so it is copied out
    // instead of being read through a cast.
    memcpy(&progress, payload, sizeof(progress));
    Task *task = FileTask_GetLiveTask(&handler->Base);
    // An event posted just before the end can arrive when the task has completed or gone; it is
    // dropped.
    if (task == NULL || Task_IsCompleted(task))
        return 1;
    Task_Trace(task, "Progress %.02f", progress);
    Task_SetProgress(task, progress);
    return 1;
}

// On the work thread, per copied chunk.
static int FileCopyTask_OnProgress(void *context, const char *source, const char *destination,
                                   int64_t transferred, int64_t total) {
    (void)source;
    (void)destination;
    FileCopyTask *handler = (FileCopyTask *)context;
    // An empty file has a total of 0, which would divide by zero. Progress is skipped then, but
    // the cancel check below still runs.
    if (total > 0) {
        double progress = (double)transferred / (double)total;
        // One event per hundredth: the trace shows two decimals anyway.
        int32_t percent = (int32_t)(progress * 100.0);
        // With a total of 3000, 1000 bytes give 33.3, cut to 33, and post an event. 1010 bytes
        // give 33.6, again 33, and post nothing. 1030 bytes give 34.3 and post the next one.
        if (percent != handler->LastPercent) {
            handler->LastPercent = percent;
            // The handler is the event's instance, the same key by which FileTask_End removes
            // events still waiting.
            EventQueue_Add(NULL, handler, &progress, (int32_t)sizeof(progress),
                           FileCopyTask_OnProgressEvent);
        }
    }
    // Exchanging 1 for 1 changes nothing, so this is an atomic read. The answer is 0 once
    // cancelled, which tells the copy to stop.
    return Platform_InterlockedCompareExchange(&handler->Cancelled, 1, 1) == 0;
}

// Copies everything the work needs into the handler, so that the work thread never has to ask the
// task for an argument.
static int FileCopyTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    FileCopyTask *handler = (FileCopyTask *)context;
    FileTaskBase *base = &handler->Base;
    Task *task = base->Task;
    FileTask_BeginStart(base);
    // Lowers the flag if a cancelled earlier run left it raised; otherwise the first chunk would
    // stop the new copy.
    Platform_InterlockedCompareExchange(&handler->Cancelled, 0, 1);
    handler->SourceKept = 0;
    // No real percentage equals -1, so the first chunk posts an event even at 0 percent.
    handler->LastPercent = -1;
    if (!FileTask_RequirePath(base, "sourcePath", handler->SourcePath))
        return 0;
    if (!FileTask_RequirePath(base, "targetPath", handler->TargetPath))
        return 0;
    // Kept apart from Move, so the type's default survives for a later start. A FileMove with
    // "move" set to false therefore copies, and a FileCopy with it set to true moves.
    handler->RunMove = (uint32_t)FileTask_ReadFlag(task, "move", (int32_t)handler->Move);
    handler->FailIfNotDeleted = (uint32_t)FileTask_ReadFlag(task, "failIfNotDeleted", 0);
    Task_Print(task, "%s file (%s -> %s)", handler->RunMove ? "Moving" : "Copying",
               handler->SourcePath, handler->TargetPath);
    return 1;
}

// Moves or copies with the same progress callback, so both report progress and can be stopped in
// the same way.
static int FileCopyTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    FileCopyTask *handler = (FileCopyTask *)context;
    uint32_t error = 0;
    int done = handler->RunMove ? File_MoveFileEx(handler->SourcePath, handler->TargetPath, 1,
                                                  &error, FileCopyTask_OnProgress, handler)
                                : File_CopyFile(handler->SourcePath, handler->TargetPath, 1, &error,
                                                FileCopyTask_OnProgress, handler);
    if (!done)
        return FileTask_SetPlatformError(&handler->Base, error);
    // A move can succeed and still leave its source behind. That counts as an error only if
    // failIfNotDeleted was given; the target is in place either way.
    if (handler->RunMove && handler->FailIfNotDeleted && Platform_PathExists(handler->SourcePath)) {
        handler->SourceKept = 1;
        WorkerTask_SetError(handler->Base.Worker, "%s", "Platform_Error_AccessDenied");
    }
    return 1;
}

// The line about the kept source has to come before FileTask_BeginFinish, because that call
// completes the task on the error stored together with SourceKept.
static int FileCopyTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    FileCopyTask *handler = (FileCopyTask *)context;
    Task *task = FileTask_GetLiveTask(&handler->Base);
    if (task != NULL && handler->SourceKept && !Task_IsCancelled(task))
        Task_Print(task, "Failed to delete source %s", handler->SourcePath);
    Task *live = NULL;
    if (!FileTask_BeginFinish(&handler->Base, &live))
        return 1;
    // Progress events are cut to whole percents, and an empty file posts none, so the final value
    // is set explicitly.
    Task_SetProgress(live, 1.0);
    return Task_Complete(live, NULL);
}

// The cancel of FileCopy and FileMove also stops the copy at its next chunk.
static int FileCopyTask_OnCancel(WorkerTask *worker, void *context) {
    FileCopyTask *handler = (FileCopyTask *)context;
    // Raises the flag only from 0, so a repeated cancel changes nothing.
    Platform_InterlockedCompareExchange(&handler->Cancelled, 1, 0);
    return FileTask_OnCancel(worker, context);
}

// Builds the handler for both types. They share struct, magic and destroy function and differ only
// in the default stored in Move.
static int FileCopyTask_CreateAs(void **instance, Task *task, uint32_t move) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(FileCopyTask), FILECOPYTASK_MAGIC,
                   (ClassDeleteFunction)FileCopyTask_Destroy, task);
    FileCopyTask *handler = (FileCopyTask *)base;
    handler->Move = move;
    FileCopyTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

int FileCopyTask_Create(void **instance, Task *task) {
    return FileCopyTask_CreateAs(instance, task, 0);
}

int FileMoveTask_Create(void **instance, Task *task) {
    return FileCopyTask_CreateAs(instance, task, 1);
}

// FileTask_BindWorker installs the plain cancel, so the one that also stops the copy must be set
// afterwards. In the other order a cancel would mark the task while the copy ran on.
int FileCopyTask_Subscribe(FileCopyTask *handler) {
    CLASS_CHECK(handler, FILECOPYTASK_MAGIC);
    FileTask_BindWorker(&handler->Base, FileCopyTask_OnStartCheck, FileCopyTask_OnWork,
                        FileCopyTask_OnComplete);
    return WorkerTask_SetCancel(handler->Base.Worker, handler, FileCopyTask_OnCancel);
}

int FileCopyTask_Unsubscribe(FileCopyTask *handler) {
    CLASS_CHECK(handler, FILECOPYTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

// The worker goes first, because its callbacks hold the handler as context; FileTask_End then
// drops waiting events and frees the memory.
int FileCopyTask_Destroy(FileCopyTask **handle) {
    CLASS_CHECK_HANDLE(handle, FILECOPYTASK_MAGIC);
    FileCopyTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(FileCopyTask));
}

// FileDelete ----------------------------------------------------------------

struct FileDeleteTask {
    // Must stay first, for the casts to and from FileTaskBase.
    FileTaskBase Base;
    // Schedules the deletion for the next restart instead of erasing the file now.
    uint32_t WaitForReboot;
    uint32_t FailIfMissing;
    char Path[FILETASK_PATHSIZE];
};

static int FileDeleteTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    FileDeleteTask *handler = (FileDeleteTask *)context;
    FileTaskBase *base = &handler->Base;
    FileTask_BeginStart(base);
    if (!FileTask_RequirePath(base, "path", handler->Path))
        return 0;
    handler->WaitForReboot = (uint32_t)FileTask_ReadFlag(base->Task, "waitForReboot", 0);
    handler->FailIfMissing = (uint32_t)FileTask_ReadFlag(base->Task, "failIfMissing", 0);
    Task_Print(base->Task, "Erasing file %s(%s)", handler->WaitForReboot ? "on reboot " : "",
               handler->Path);
    return 1;
}

// Failures are stored as the worker's error, which is what FileTask_BeginFinish looks at.
static int FileDeleteTask_OnWork(WorkerTask *worker, void *context) {
    FileDeleteTask *handler = (FileDeleteTask *)context;
    // A file that is already gone counts as deleted, unless failIfMissing turns its absence into
    // an error.
    if (!File_Exists(handler->Path)) {
        if (handler->FailIfMissing)
            WorkerTask_SetError(worker, "%s", "Platform_Error_AccessInvalid");
        return 1;
    }
    if (handler->WaitForReboot) {
        // This call gives no error code to translate, so each failure is reported under one fixed
        // name.
        if (!Platform_DeleteFileOnReboot(handler->Path))
            WorkerTask_SetError(worker, "%s", "Platform_Error_AccessDenied");
        return 1;
    }
    uint32_t error = 0;
    if (!File_EraseFile(handler->Path, 1, &error))
        FileTask_SetPlatformError(&handler->Base, error);
    return 1;
}

// Deleting has no answer to branch on, so success just completes the task.
static int FileDeleteTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    return FileTask_Finish((FileTaskBase *)context, NULL);
}

int FileDeleteTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(FileDeleteTask), FILEDELETETASK_MAGIC,
                   (ClassDeleteFunction)FileDeleteTask_Destroy, task);
    FileDeleteTask_Subscribe((FileDeleteTask *)base);
    *instance = base;
    return 1;
}

// No cancel of its own: cancelling marks the task but does not interrupt a deletion under way.
int FileDeleteTask_Subscribe(FileDeleteTask *handler) {
    CLASS_CHECK(handler, FILEDELETETASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, FileDeleteTask_OnStartCheck, FileDeleteTask_OnWork,
                               FileDeleteTask_OnComplete);
}

int FileDeleteTask_Unsubscribe(FileDeleteTask *handler) {
    CLASS_CHECK(handler, FILEDELETETASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int FileDeleteTask_Destroy(FileDeleteTask **handle) {
    CLASS_CHECK_HANDLE(handle, FILEDELETETASK_MAGIC);
    FileDeleteTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(FileDeleteTask));
}

// FileExists ----------------------------------------------------------------

struct FileExistsTask {
    FileTaskBase Base;
    char Path[FILETASK_PATHSIZE];
    // Written by the work and read by the completion, as 0 or 1.
    uint32_t Result;
};

static int FileExistsTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    FileExistsTask *handler = (FileExistsTask *)context;
    FileTask_BeginStart(&handler->Base);
    // Cleared so that an answer from an earlier start cannot be taken for this one's.
    handler->Result = 0;
    if (!FileTask_RequirePath(&handler->Base, "path", handler->Path))
        return 0;
    Task_Print(handler->Base.Task, "Checking if file exists (%s)", handler->Path);
    return 1;
}

static int FileExistsTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    FileExistsTask *handler = (FileExistsTask *)context;
    handler->Result = (uint32_t)(File_Exists(handler->Path) != 0);
    return 1;
}

// Both answers are normal outcomes that select a branch; a missing file is not an error here.
// After a cancel or a refused start, FileTask_Finish runs neither branch.
static int FileExistsTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    FileExistsTask *handler = (FileExistsTask *)context;
    return FileTask_Finish(&handler->Base, handler->Result ? "exists" : "missing");
}

int FileExistsTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(FileExistsTask), FILEEXISTSTASK_MAGIC,
                   (ClassDeleteFunction)FileExistsTask_Destroy, task);
    FileExistsTask_Subscribe((FileExistsTask *)base);
    *instance = base;
    return 1;
}

int FileExistsTask_Subscribe(FileExistsTask *handler) {
    CLASS_CHECK(handler, FILEEXISTSTASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, FileExistsTask_OnStartCheck, FileExistsTask_OnWork,
                               FileExistsTask_OnComplete);
}

int FileExistsTask_Unsubscribe(FileExistsTask *handler) {
    CLASS_CHECK(handler, FILEEXISTSTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int FileExistsTask_Destroy(FileExistsTask **handle) {
    CLASS_CHECK_HANDLE(handle, FILEEXISTSTASK_MAGIC);
    FileExistsTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(FileExistsTask));
}

// FileHash --------------------------------------------------------------------

struct FileHashTask {
    FileTaskBase Base;
    // Looked up by name in the start check and used by the work to set up the hash.
    const struct HashInterface *HashInterface;
    char Path[FILETASK_PATHSIZE];
    char ExpectedDigest[FILEHASHTASK_DIGESTSIZE];
    char ActualDigest[FILEHASHTASK_DIGESTSIZE];
    // A cancelled hash stops reading: its digest would not be used.
    volatile int32_t Cancelled;
};

// The path is mandatory, while the expected digest and the algorithm are optional. Without an
// expected digest the task only reports the hash it computed.
static int FileHashTask_OnStartCheck(WorkerTask *worker, void *context) {
    FileHashTask *handler = (FileHashTask *)context;
    FileTaskBase *base = &handler->Base;
    Task *task = base->Task;
    FileTask_BeginStart(base);
    Platform_InterlockedCompareExchange(&handler->Cancelled, 0, 1);
    handler->ActualDigest[0] = 0;
    handler->HashInterface = NULL;
    if (!FileTask_RequirePath(base, "path", handler->Path))
        return 0;
    Task_GetStringArgument(task, "expectedDigest", handler->ExpectedDigest,
                           (int32_t)sizeof(handler->ExpectedDigest));
    char algorithm[64];
    // SHA-1 is the default when the definition names no algorithm.
    if (!Task_GetStringArgument(task, "algorithm", algorithm, (int32_t)sizeof(algorithm)))
        String_Copy(algorithm, "sha1", (int32_t)sizeof(algorithm));
    Task_Print(task, "Checking file hash (%s)", handler->Path);
    if (handler->ExpectedDigest[0] != 0)
        Task_Print(task, "Expected digest - %s", handler->ExpectedDigest);
    // Known before a byte is read: an unknown algorithm never opens the file.
    if (!Hash_GetInterfaceByName(algorithm, &handler->HashInterface)) {
        // Stored as the worker's error rather than through FileTask_Refuse, because nothing has
        // told the task about it yet; FileTask_BeginFinish will add it.
        WorkerTask_SetError(worker, "%s", "Task_Error_InvalidArg");
        return 0;
    }
    return 1;
}

// Lives on the stack of FileHashTask_OnWork and is filled in by the callback. Done is separate
// from Result so that a failed hash can be told from one that has not finished.
typedef struct FileHashRun {
    int32_t Done;
    int32_t Result;
} FileHashRun;

static void FileHashTask_OnHashComplete(HashFile *hf, void *user, int32_t result) {
    (void)hf;
    FileHashRun *run = (FileHashRun *)user;
    run->Done = 1;
    run->Result = result;
}

// Turns the step-wise HashFile into one blocking call: it keeps processing until the callback sets
// Done, the task is cancelled or a step reports that it cannot go on.
static int FileHashTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    FileHashTask *handler = (FileHashTask *)context;
    HashFile *hf = NULL;
    HashFile_Create(&hf);
    HashFile_SetHashInterface(hf, handler->HashInterface);
    HashFile_SetPath(hf, handler->Path);
    FileHashRun run = {0, 0};
    HashFile_SetCompleteCallback(hf, &run, FileHashTask_OnHashComplete);
    HashFile_Start(hf);
    while (!run.Done) {
        // Polled before each step, so a cancel takes effect once the current step ends instead of
        // after the whole file.
        if (Platform_InterlockedCompareExchange(&handler->Cancelled, 1, 1) != 0)
            break;
        if (!HashFile_Process(hf))
            break;
    }
    if (run.Done && run.Result) {
        HashFile_GetDigestString(hf, handler->ActualDigest, (int32_t)sizeof(handler->ActualDigest));
    } else if (Platform_InterlockedCompareExchange(&handler->Cancelled, 1, 1) == 0) {
        // Reached when the hash failed or stopped early without a cancel. A cancelled run stores
        // no error, since the cancel itself is the outcome.
        uint32_t code = 0;
        HashFile_GetErrorCode(hf, &code);
        FileTask_SetPlatformError(&handler->Base, code);
    }
    HashFile_Delete(&hf);
    return 1;
}

// Publishes both digests as status strings before completing or branching, so a sub-action starts
// with them already set.
static int FileHashTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    FileHashTask *handler = (FileHashTask *)context;
    Task *task = NULL;
    if (!FileTask_BeginFinish(&handler->Base, &task))
        return 1;
    Task_Print(task, "Actual digest - %s", handler->ActualDigest);
    Task_SetStatusString(task, "actualDigest", handler->ActualDigest);
    Task_SetStatusString(task, "expectedDigest", handler->ExpectedDigest);
    // Nothing to compare with, so the task completes without taking a branch.
    if (handler->ExpectedDigest[0] == 0)
        return Task_Complete(task, NULL);
    // Letter case is ignored because hex digests are written both ways: "AB12" matches "ab12".
    const char *branch = String_EqualsNoCase(handler->ActualDigest, handler->ExpectedDigest)
                             ? "equalTo"
                             : "notEqualTo";
    return Task_RunSubAction(task, branch, handler, Task_CompleteAfterSubAction);
}

// Raises the flag that the work loop polls, then marks the task like the plain cancel.
static int FileHashTask_OnCancel(WorkerTask *worker, void *context) {
    FileHashTask *handler = (FileHashTask *)context;
    Platform_InterlockedCompareExchange(&handler->Cancelled, 1, 0);
    return FileTask_OnCancel(worker, context);
}

int FileHashTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(FileHashTask), FILEHASHTASK_MAGIC,
                   (ClassDeleteFunction)FileHashTask_Destroy, task);
    FileHashTask_Subscribe((FileHashTask *)base);
    *instance = base;
    return 1;
}

// As with FileCopy, the type's own cancel replaces the plain one and must be set after binding.
int FileHashTask_Subscribe(FileHashTask *handler) {
    CLASS_CHECK(handler, FILEHASHTASK_MAGIC);
    FileTask_BindWorker(&handler->Base, FileHashTask_OnStartCheck, FileHashTask_OnWork,
                        FileHashTask_OnComplete);
    return WorkerTask_SetCancel(handler->Base.Worker, handler, FileHashTask_OnCancel);
}

int FileHashTask_Unsubscribe(FileHashTask *handler) {
    CLASS_CHECK(handler, FILEHASHTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int FileHashTask_Destroy(FileHashTask **handle) {
    CLASS_CHECK_HANDLE(handle, FILEHASHTASK_MAGIC);
    FileHashTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(FileHashTask));
}

// FileAuthenticate --------------------------------------------------------------

struct FileAuthenticateTask {
    // Must stay first, for the casts to and from FileTaskBase.
    FileTaskBase Base;
    uint32_t Result;
    char Path[FILETASK_PATHSIZE];
};

static int FileAuthenticateTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    FileAuthenticateTask *handler = (FileAuthenticateTask *)context;
    FileTask_BeginStart(&handler->Base);
    handler->Result = 0;
    if (!FileTask_RequirePath(&handler->Base, "path", handler->Path))
        return 0;
    Task_Print(handler->Base.Task, "Authenticating file (%s)", handler->Path);
    return 1;
}

// The check runs as one call with nothing to poll in between, so a cancel shows its effect only at
// the completion.
static int FileAuthenticateTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    FileAuthenticateTask *handler = (FileAuthenticateTask *)context;
    // Any nonzero answer is stored as 1, anything else as 0.
    handler->Result = (uint32_t)(Authenticate_Library(handler->Path) != 0);
    return 1;
}

// A file that does not pass is an answer, not a task error: the "notValid" branch runs and the
// definition decides what follows.
static int FileAuthenticateTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    FileAuthenticateTask *handler = (FileAuthenticateTask *)context;
    return FileTask_Finish(&handler->Base, handler->Result ? "valid" : "notValid");
}

int FileAuthenticateTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(FileAuthenticateTask), FILEAUTHENTICATETASK_MAGIC,
                   (ClassDeleteFunction)FileAuthenticateTask_Destroy, task);
    FileAuthenticateTask_Subscribe((FileAuthenticateTask *)base);
    *instance = base;
    return 1;
}

int FileAuthenticateTask_Subscribe(FileAuthenticateTask *handler) {
    CLASS_CHECK(handler, FILEAUTHENTICATETASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, FileAuthenticateTask_OnStartCheck,
                               FileAuthenticateTask_OnWork, FileAuthenticateTask_OnComplete);
}

int FileAuthenticateTask_Unsubscribe(FileAuthenticateTask *handler) {
    CLASS_CHECK(handler, FILEAUTHENTICATETASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int FileAuthenticateTask_Destroy(FileAuthenticateTask **handle) {
    CLASS_CHECK_HANDLE(handle, FILEAUTHENTICATETASK_MAGIC);
    FileAuthenticateTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(FileAuthenticateTask));
}

// Records -----------------------------------------------------------------------

const TaskInterface FileCopyTaskInterface = {
    "FileCopy",
    FileCopyTask_Create,    // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release: the last runs FileCopyTask_Destroy
};

// Only the name and the create function differ from the FileCopy record; the handler is the same
// type and ends in FileCopyTask_Destroy too.
const TaskInterface FileMoveTaskInterface = {
    "FileMove",
    FileMoveTask_Create,    // Create: "move" defaults to true
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// The record names no destroy function. The last release finds FileDeleteTask_Destroy through the
// delete function that FileTask_Begin stored in the object; the records below work the same way.
const TaskInterface FileDeleteTaskInterface = {
    "FileDelete",
    FileDeleteTask_Create,  // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

const TaskInterface FileExistsTaskInterface = {
    "FileExists",
    FileExistsTask_Create,  // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

const TaskInterface FileHashTaskInterface = {
    "FileHash",
    FileHashTask_Create,    // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

const TaskInterface FileAuthenticateTaskInterface = {
    "FileAuthenticate",
    FileAuthenticateTask_Create,  // Create
    Class_RetainCallback,         // Retain
    Class_ReleaseCallback,        // Release
};
