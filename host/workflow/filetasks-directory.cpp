// filetasks-directory.cpp - the directory and drive task types
// (DirectoryCreate, DirectoryCopy, DirectoryMove, DirectoryDelete,
// DirectoryExists, DirectoryIsEmpty, DirectoryIsWritable, DiskSpaceCheck).
#include <string.h>

#include "core/dictionary.h"
#include "core/text.h"
#include "platform/fileops.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "runtime/notification.h"
#include "workflow/filetasks.h"
#include "workflow/filetasks-private.h"

// Runs the directory and disk tasks of a workflow, seven through a worker and DirectoryIsWritable
// directly in the Start notification of its task. In a worker type the start check copies the
// arguments into the handler, the work step touches the disk and leaves a result or an error
// there, and the complete step turns that into a log line or a branch name. The handler is thus
// the only state the three steps share, and the work step needs nothing from the task. The records
// at the end publish each type's Create; the last release leads to Destroy, which unsubscribes
// before it frees.
#define DIRECTORYCREATETASK_MAGIC 0x3c0f1e31u
#define DIRECTORYCOPYTASK_MAGIC 0x3c0f1e32u
#define DIRECTORYMOVETASK_MAGIC 0x3c0f1e33u
#define DIRECTORYDELETETASK_MAGIC 0x3c0f1e34u
#define DIRECTORYEXISTSTASK_MAGIC 0x3c0f1e35u
#define DIRECTORYISEMPTYTASK_MAGIC 0x3c0f1e36u
#define DIRECTORYISWRITABLETASK_MAGIC 0x3c0f1e37u
#define DISKSPACECHECKTASK_MAGIC 0x3c0f1e38u

// Complete step for a type with no result of its own. It casts the context straight to the base,
// which works only for handlers that have FileTaskBase as their first field. The NULL branch means
// the task ends without running a sub action.
static int DirectoryTask_OnPlainComplete(WorkerTask *worker, void *context) {
    (void)worker;
    return FileTask_Finish((FileTaskBase *)context, NULL);
}

// DirectoryCreate ---------------------------------------------------------------

struct DirectoryCreateTask {
    // Must stay first: Create casts the base pointer to this struct and the shared steps cast
    // back, so both have to be the same address.
    FileTaskBase Base;
    // A copy made by the start check. The work step uses it instead of the task's argument because
    // the task may be deleted while the work runs.
    char Path[FILETASK_PATHSIZE];
};

// Answers 0 to end the run before any work; RequirePath has then already marked it refused, so
// nothing more is reported here.
static int DirectoryCreateTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryCreateTask *handler = (DirectoryCreateTask *)context;
    FileTask_BeginStart(&handler->Base);
    if (!FileTask_RequirePath(&handler->Base, "path", handler->Path))
        return 0;
    Task_Print(handler->Base.Task, "Creating directory (%s)", handler->Path);
    return 1;
}

static int DirectoryCreateTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryCreateTask *handler = (DirectoryCreateTask *)context;
    // A directory that is already there counts as success, so the task can be run again without
    // failing.
    if (File_IsDirectory(handler->Path))
        return 1;
    uint32_t error = 0;
    // The second test looks at the disk again, so the task succeeds only when the path really is a
    // directory afterwards. The code written to error is preferred; the platform's last error is
    // the fallback when the call left error at 0.
    if (!File_CreateDirectory(handler->Path, 0, &error) || !File_IsDirectory(handler->Path))
        FileTask_SetPlatformError(&handler->Base, error != 0 ? error : Platform_GetLastError());
    return 1;
}

// Begin returns a zero-filled handler of the full struct size with its magic and task set, and
// only then can Subscribe pass its class check and bind the worker.
int DirectoryCreateTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(DirectoryCreateTask), DIRECTORYCREATETASK_MAGIC,
                   (ClassDeleteFunction)DirectoryCreateTask_Destroy, task);
    DirectoryCreateTask_Subscribe((DirectoryCreateTask *)base);
    *instance = base;
    return 1;
}

// The three steps are bound in the order in which they run: start check, work, complete. Creation
// has nothing to report, so it uses the shared plain complete step.
int DirectoryCreateTask_Subscribe(DirectoryCreateTask *handler) {
    CLASS_CHECK(handler, DIRECTORYCREATETASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, DirectoryCreateTask_OnStartCheck,
                               DirectoryCreateTask_OnWork, DirectoryTask_OnPlainComplete);
}

int DirectoryCreateTask_Unsubscribe(DirectoryCreateTask *handler) {
    CLASS_CHECK(handler, DIRECTORYCREATETASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

// The worker is released first, so that it no longer refers to the handler when FileTask_End drops
// the queued events and frees the memory. The size is the one Create asked for.
int DirectoryCreateTask_Destroy(DirectoryCreateTask **handle) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYCREATETASK_MAGIC);
    DirectoryCreateTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(DirectoryCreateTask));
}

// DirectoryCopy and DirectoryMove -------------------------------------------------

struct DirectoryCopyTask {
    FileTaskBase Base;
    char SourcePath[FILETASK_PATHSIZE];
    char TargetPath[FILETASK_PATHSIZE];
    // Nonzero when subdirectories are to be copied too; on unless the argument says otherwise.
    uint32_t Recurse;
    uint32_t TargetExists;  // work result: nothing was copied
};

// Same layout idea as the copy handler, but without a recurse flag, since a move takes the whole
// directory.
struct DirectoryMoveTask {
    FileTaskBase Base;
    char SourcePath[FILETASK_PATHSIZE];
    char TargetPath[FILETASK_PATHSIZE];
    uint32_t TargetExists;
};

// Both paths, then the log line with the two paths.
static int DirectoryTask_ReadTwoPaths(FileTaskBase *base, char *source, char *target,
                                      const char *format) {
    // Shared by copy and move. The format must hold exactly two %s, source first and target
    // second. It is printed only after both paths were read, so a refused run logs no transfer.
    FileTask_BeginStart(base);
    if (!FileTask_RequirePath(base, "sourcePath", source))
        return 0;
    if (!FileTask_RequirePath(base, "targetPath", target))
        return 0;
    Task_Print(base->Task, format, source, target);
    return 1;
}

// An existing target is no error: the log says why nothing happened.
static int DirectoryTask_FinishTransfer(FileTaskBase *base, uint32_t targetExists) {
    // The task is looked up again rather than read from the base, because a reset may have deleted
    // it during the work; NULL then means there is nobody to log to.
    Task *task = FileTask_GetLiveTask(base);
    if (task != NULL && targetExists && !Task_IsCancelled(task))
        Task_Print(task, "%s", "Target directory already exists");
    // Comes after the log line because this call completes the task. With a NULL branch, an
    // existing target and a finished transfer end the same way for the workflow; only the log
    // differs.
    return FileTask_Finish(base, NULL);
}

static int DirectoryCopyTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryCopyTask *handler = (DirectoryCopyTask *)context;
    // Cleared on each start, so a result left by an earlier run of the same handler cannot be
    // reported again.
    handler->TargetExists = 0;
    if (!DirectoryTask_ReadTwoPaths(&handler->Base, handler->SourcePath, handler->TargetPath,
                                    "Copying directory (%s -> %s)"))
        return 0;
    handler->Recurse = (uint32_t)FileTask_ReadFlag(handler->Base.Task, "recurse", 1);
    return 1;
}

static int DirectoryCopyTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryCopyTask *handler = (DirectoryCopyTask *)context;
    // An existing target is never merged into or overwritten. Example: with a source "a" and an
    // existing directory "b", the flag becomes 1, no error is set, and the task completes with the
    // log line alone.
    if (File_IsDirectory(handler->TargetPath)) {
        handler->TargetExists = 1;
        return 1;
    }
    // The last error is read at once, before another platform call can replace it.
    if (!Platform_CopyDirectory(handler->SourcePath, handler->TargetPath, (int)handler->Recurse))
        FileTask_SetPlatformError(&handler->Base, Platform_GetLastError());
    return 1;
}

static int DirectoryCopyTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryCopyTask *handler = (DirectoryCopyTask *)context;
    // Passes on the flag the work step left; errors and cancellation are sorted out by
    // FileTask_Finish.
    return DirectoryTask_FinishTransfer(&handler->Base, handler->TargetExists);
}

// Follows the same order as the other worker types: begin the class, subscribe, then hand out the
// handler.
int DirectoryCopyTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(DirectoryCopyTask), DIRECTORYCOPYTASK_MAGIC,
                   (ClassDeleteFunction)DirectoryCopyTask_Destroy, task);
    DirectoryCopyTask_Subscribe((DirectoryCopyTask *)base);
    *instance = base;
    return 1;
}

int DirectoryCopyTask_Subscribe(DirectoryCopyTask *handler) {
    CLASS_CHECK(handler, DIRECTORYCOPYTASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, DirectoryCopyTask_OnStartCheck,
                               DirectoryCopyTask_OnWork, DirectoryCopyTask_OnComplete);
}

int DirectoryCopyTask_Unsubscribe(DirectoryCopyTask *handler) {
    CLASS_CHECK(handler, DIRECTORYCOPYTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

// Unsubscribes before the memory goes, as the worker's callbacks hold this handler as their
// context.
int DirectoryCopyTask_Destroy(DirectoryCopyTask **handle) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYCOPYTASK_MAGIC);
    DirectoryCopyTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(DirectoryCopyTask));
}

static int DirectoryMoveTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryMoveTask *handler = (DirectoryMoveTask *)context;
    handler->TargetExists = 0;
    // The result of the shared reader is the answer of the start check, so a missing or overlong
    // path stops the move before the disk is touched.
    return DirectoryTask_ReadTwoPaths(&handler->Base, handler->SourcePath, handler->TargetPath,
                                      "Moving directory (%s -> %s)");
}

static int DirectoryMoveTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryMoveTask *handler = (DirectoryMoveTask *)context;
    // Tested before the move, so an existing target directory leaves the source where it is and
    // the run still ends without an error.
    if (File_IsDirectory(handler->TargetPath)) {
        handler->TargetExists = 1;
        return 1;
    }
    if (!Platform_MoveDirectory(handler->SourcePath, handler->TargetPath))
        FileTask_SetPlatformError(&handler->Base, Platform_GetLastError());
    return 1;
}

static int DirectoryMoveTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryMoveTask *handler = (DirectoryMoveTask *)context;
    return DirectoryTask_FinishTransfer(&handler->Base, handler->TargetExists);
}

int DirectoryMoveTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(DirectoryMoveTask), DIRECTORYMOVETASK_MAGIC,
                   (ClassDeleteFunction)DirectoryMoveTask_Destroy, task);
    DirectoryMoveTask_Subscribe((DirectoryMoveTask *)base);
    *instance = base;
    return 1;
}

// Differs from the copy type only in its own three callbacks; the complete step shares its code
// through DirectoryTask_FinishTransfer.
int DirectoryMoveTask_Subscribe(DirectoryMoveTask *handler) {
    CLASS_CHECK(handler, DIRECTORYMOVETASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, DirectoryMoveTask_OnStartCheck,
                               DirectoryMoveTask_OnWork, DirectoryMoveTask_OnComplete);
}

int DirectoryMoveTask_Unsubscribe(DirectoryMoveTask *handler) {
    CLASS_CHECK(handler, DIRECTORYMOVETASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int DirectoryMoveTask_Destroy(DirectoryMoveTask **handle) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYMOVETASK_MAGIC);
    DirectoryMoveTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(DirectoryMoveTask));
}

// DirectoryDelete -----------------------------------------------------------------

struct DirectoryDeleteTask {
    FileTaskBase Base;
    char Path[FILETASK_PATHSIZE];
    // Nonzero turns a missing directory into an error; by default it is a success, as there is
    // nothing left to delete.
    uint32_t FailIfMissing;
    // Nonzero keeps a directory that has entries; by default the contents are erased with it.
    uint32_t OnlyIfEmpty;
    uint32_t NotEmpty;  // work result: kept because it holds entries
};

static int DirectoryDeleteTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryDeleteTask *handler = (DirectoryDeleteTask *)context;
    Task *task = handler->Base.Task;
    FileTask_BeginStart(&handler->Base);
    // Reset before the path is read, so that the complete step finds 0 even when this start is
    // refused.
    handler->NotEmpty = 0;
    if (!FileTask_RequirePath(&handler->Base, "path", handler->Path))
        return 0;
    handler->FailIfMissing = (uint32_t)FileTask_ReadFlag(task, "failIfMissing", 0);
    handler->OnlyIfEmpty = (uint32_t)FileTask_ReadFlag(task, "onlyIfEmpty", 0);
    // The flag changes the wording: for a path "data" the log reads "Erasing directory if empty
    // (data)" with onlyIfEmpty and "Erasing directory (data)" without.
    Task_Print(task, "Erasing directory %s(%s)", handler->OnlyIfEmpty ? "if empty " : "",
               handler->Path);
    return 1;
}

static int DirectoryDeleteTask_OnWork(WorkerTask *worker, void *context) {
    DirectoryDeleteTask *handler = (DirectoryDeleteTask *)context;
    // Whatever File_IsDirectory denies counts as missing here. The error goes to the worker, not
    // the task, and the complete step reports it from there.
    if (!File_IsDirectory(handler->Path)) {
        if (handler->FailIfMissing)
            WorkerTask_SetError(worker, "%s", "Platform_Error_AccessInvalid");
        return 1;
    }
    // Finding entries is an outcome, not a failure: the note is left for the complete step and no
    // error is set. Example: onlyIfEmpty is 1 and the directory holds one file, so NotEmpty
    // becomes 1 and the erase below is never reached.
    if (handler->OnlyIfEmpty && !File_IsDirectoryEmpty(handler->Path)) {
        handler->NotEmpty = 1;
        return 1;
    }
    uint32_t error = 0;
    // Reached with contents only when onlyIfEmpty is off. As in DirectoryCreate, the reported code
    // wins over the platform's last error.
    if (!File_EraseTree(handler->Path, 1, &error))
        FileTask_SetPlatformError(&handler->Base, error != 0 ? error : Platform_GetLastError());
    return 1;
}

static int DirectoryDeleteTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryDeleteTask *handler = (DirectoryDeleteTask *)context;
    Task *task = FileTask_GetLiveTask(&handler->Base);
    // A cancelled task gets no explanation, since its outcome is the cancel and not the state of
    // the directory.
    if (task != NULL && handler->NotEmpty && !Task_IsCancelled(task))
        Task_Print(task, "%s", "Directory is not empty");
    return FileTask_Finish(&handler->Base, NULL);
}

int DirectoryDeleteTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(DirectoryDeleteTask), DIRECTORYDELETETASK_MAGIC,
                   (ClassDeleteFunction)DirectoryDeleteTask_Destroy, task);
    DirectoryDeleteTask_Subscribe((DirectoryDeleteTask *)base);
    *instance = base;
    return 1;
}

int DirectoryDeleteTask_Subscribe(DirectoryDeleteTask *handler) {
    CLASS_CHECK(handler, DIRECTORYDELETETASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, DirectoryDeleteTask_OnStartCheck,
                               DirectoryDeleteTask_OnWork, DirectoryDeleteTask_OnComplete);
}

int DirectoryDeleteTask_Unsubscribe(DirectoryDeleteTask *handler) {
    CLASS_CHECK(handler, DIRECTORYDELETETASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int DirectoryDeleteTask_Destroy(DirectoryDeleteTask **handle) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYDELETETASK_MAGIC);
    DirectoryDeleteTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(DirectoryDeleteTask));
}

// DirectoryExists -----------------------------------------------------------------

struct DirectoryExistsTask {
    FileTaskBase Base;
    char Path[FILETASK_PATHSIZE];
    // 1 when the work step found the directory; chooses the branch on completion.
    uint32_t Result;
};

static int DirectoryExistsTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryExistsTask *handler = (DirectoryExistsTask *)context;
    FileTask_BeginStart(&handler->Base);
    // Starts as "missing", so only a completed positive check can lead to the "exists" branch.
    handler->Result = 0;
    if (!FileTask_RequirePath(&handler->Base, "path", handler->Path))
        return 0;
    Task_Print(handler->Base.Task, "Checking if directory exists (%s)", handler->Path);
    return 1;
}

static int DirectoryExistsTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryExistsTask *handler = (DirectoryExistsTask *)context;
    // Reduced to 0 or 1. A missing directory is a normal answer for this type, so the step never
    // sets an error.
    handler->Result = (uint32_t)(File_IsDirectory(handler->Path) != 0);
    return 1;
}

static int DirectoryExistsTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryExistsTask *handler = (DirectoryExistsTask *)context;
    // The branch named here is only a proposal: FileTask_Finish skips it when the run was
    // cancelled, refused or ended in an error.
    return FileTask_Finish(&handler->Base, handler->Result ? "exists" : "missing");
}

int DirectoryExistsTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(DirectoryExistsTask), DIRECTORYEXISTSTASK_MAGIC,
                   (ClassDeleteFunction)DirectoryExistsTask_Destroy, task);
    DirectoryExistsTask_Subscribe((DirectoryExistsTask *)base);
    *instance = base;
    return 1;
}

int DirectoryExistsTask_Subscribe(DirectoryExistsTask *handler) {
    CLASS_CHECK(handler, DIRECTORYEXISTSTASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, DirectoryExistsTask_OnStartCheck,
                               DirectoryExistsTask_OnWork, DirectoryExistsTask_OnComplete);
}

int DirectoryExistsTask_Unsubscribe(DirectoryExistsTask *handler) {
    CLASS_CHECK(handler, DIRECTORYEXISTSTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int DirectoryExistsTask_Destroy(DirectoryExistsTask **handle) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYEXISTSTASK_MAGIC);
    DirectoryExistsTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(DirectoryExistsTask));
}

// DirectoryIsEmpty ----------------------------------------------------------------

struct DirectoryIsEmptyTask {
    FileTaskBase Base;
    char Path[FILETASK_PATHSIZE];
    // 1 for empty. It is also 0 when the work step ended in an error, so it has a meaning only
    // after a run without one.
    uint32_t Result;
    uint32_t FailIfMissing;
};

static int DirectoryIsEmptyTask_OnStartCheck(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryIsEmptyTask *handler = (DirectoryIsEmptyTask *)context;
    FileTask_BeginStart(&handler->Base);
    handler->Result = 0;
    if (!FileTask_RequirePath(&handler->Base, "path", handler->Path))
        return 0;
    handler->FailIfMissing = (uint32_t)FileTask_ReadFlag(handler->Base.Task, "failIfMissing", 0);
    Task_Print(handler->Base.Task, "Checking if directory is empty (%s)", handler->Path);
    return 1;
}

static int DirectoryIsEmptyTask_OnWork(WorkerTask *worker, void *context) {
    DirectoryIsEmptyTask *handler = (DirectoryIsEmptyTask *)context;
    // Three outcomes: an existing directory is inspected, a missing one with failIfMissing is an
    // error, and a missing one without it is reported as empty. In the error case Result stays 0,
    // but "notEmpty" does not run because the error ends the task first.
    if (File_IsDirectory(handler->Path)) {
        handler->Result = (uint32_t)(File_IsDirectoryEmpty(handler->Path) != 0);
    } else if (handler->FailIfMissing) {
        WorkerTask_SetError(worker, "%s", "Platform_Error_AccessInvalid");
    } else {
        handler->Result = 1;  // a missing directory counts as empty
    }
    return 1;
}

static int DirectoryIsEmptyTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    DirectoryIsEmptyTask *handler = (DirectoryIsEmptyTask *)context;
    // Both answers run a branch; the task completes after it.
    return FileTask_Finish(&handler->Base, handler->Result ? "empty" : "notEmpty");
}

int DirectoryIsEmptyTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(DirectoryIsEmptyTask), DIRECTORYISEMPTYTASK_MAGIC,
                   (ClassDeleteFunction)DirectoryIsEmptyTask_Destroy, task);
    DirectoryIsEmptyTask_Subscribe((DirectoryIsEmptyTask *)base);
    *instance = base;
    return 1;
}

int DirectoryIsEmptyTask_Subscribe(DirectoryIsEmptyTask *handler) {
    CLASS_CHECK(handler, DIRECTORYISEMPTYTASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, DirectoryIsEmptyTask_OnStartCheck,
                               DirectoryIsEmptyTask_OnWork, DirectoryIsEmptyTask_OnComplete);
}

int DirectoryIsEmptyTask_Unsubscribe(DirectoryIsEmptyTask *handler) {
    CLASS_CHECK(handler, DIRECTORYISEMPTYTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

int DirectoryIsEmptyTask_Destroy(DirectoryIsEmptyTask **handle) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYISEMPTYTASK_MAGIC);
    DirectoryIsEmptyTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(DirectoryIsEmptyTask));
}

// DirectoryIsWritable (main thread only) --------------------------------------------

struct DirectoryIsWritableTask {
    // No FileTaskBase here: this type has no worker, so it needs neither a stored task id nor a
    // refused flag.
    ClassHeader Class;
    // Used directly by every method, also to unsubscribe, so the task must still exist when the
    // handler is destroyed.
    struct Task *Task;
    // Handed to the access check; off by default, unlike the recurse flag of DirectoryCopy.
    uint32_t Recurse;
};

// One path: the log line and the access check of this process's
// effective ids (a missing path with "recurse": its nearest folder).
static int DirectoryIsWritableTask_Check(DirectoryIsWritableTask *handler, const char *path) {
    Task_Print(handler->Task, "Checking if directory is writable (%s)", path);
    // Any nonzero answer becomes 1, which lets the caller use the result directly as its writable
    // flag.
    return Platform_CheckAccess(path, PLATFORM_ACCESS_WRITE, (int)handler->Recurse) != 0;
}

// Walks the list until the first failed check; progress after each pass.
static int DirectoryIsWritableTask_CheckList(DirectoryIsWritableTask *handler, int *writable) {
    // The flag behind writable is only ever lowered to 0 here, so the caller has to set it to 1
    // beforehand. A bad entry adds an error to the task, and that error decides the outcome
    // instead of the flag.
    Task *task = handler->Task;
    Dictionary *definition = NULL;
    Dictionary *list = NULL;
    int32_t count = 0;
    if (!Task_GetDefinition(task, &definition) || !Dictionary_GetList(definition, "path", &list))
        return 0;
    Dictionary_GetCount(list, &count);
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    // Ends at the last node or after count entries, whichever comes first. The body runs only when
    // count is above 0, so the division for the progress cannot be by zero.
    for (int32_t passed = 0; node != NULL && passed < count;) {
        const char *text = NULL;
        char path[FILETASK_PATHSIZE];
        // A cut path would check another folder.
        if (!Dictionary_GetNodeStringPtr(list, node, &text) || text == NULL ||
            String_Length(text) >= (int32_t)sizeof(path)) {
            Task_AddError(task, "%s", "Task_Error_InvalidArg");
            return 0;
        }
        // Expansion works in place, so it gets a copy and the text in the definition keeps its
        // variables for a later run. The length test above leaves room for the terminator: 319
        // characters fit, 320 are refused.
        String_Copy(path, text, (int32_t)sizeof(path));
        // Needed in addition to the length test, because a short text can grow past the buffer
        // when it is expanded.
        if (!Task_ExpandString(task, path, (int32_t)sizeof(path))) {
            Task_AddError(task, "%s", "Task_Error_InvalidArg");
            return 0;
        }
        if (!DirectoryIsWritableTask_Check(handler, path)) {
            *writable = 0;
            // Answers 1 because "not writable" is a valid result. The remaining paths are not
            // checked, since one failure settles the answer for the whole list.
            return 1;
        }
        passed++;
        // With four paths the progress is 0.25 after the first and 0.75 after the third. A path
        // that fails does not advance it.
        Task_SetProgress(task, (double)passed / (double)count);
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(list, node, &next);
        node = next;
    }
    return 1;
}

static int DirectoryIsWritableTask_OnStart(void *context, const char *type, const char *name,
                                           const char *sender, Dictionary *info) {
    (void)type;
    (void)name;
    (void)sender;
    (void)info;
    // The whole run happens inside this call: arguments, checks and the choice of the branch.
    // There is no start check or complete step as in the worker types.
    DirectoryIsWritableTask *handler = (DirectoryIsWritableTask *)context;
    CLASS_CHECK(handler, DIRECTORYISWRITABLETASK_MAGIC);
    Task *task = handler->Task;
    handler->Recurse = (uint32_t)FileTask_ReadFlag(task, "recurse", 0);
    Task_SetProgress(task, 0.0);
    int writable = 1;
    int32_t kind = 0;
    // The path argument may be a single text or a list. A list needs its own walk, because each
    // entry is expanded and checked separately.
    if (Task_GetArgumentType(task, "path", &kind) && kind == DICTIONARY_TYPE_LIST) {
        DirectoryIsWritableTask_CheckList(handler, &writable);
    } else if (Task_HasArgument(task, "path")) {
        char path[FILETASK_PATHSIZE];
        if (Task_GetPathArgument(task, "path", path, (int32_t)sizeof(path)))
            writable = DirectoryIsWritableTask_Check(handler, path);
    } else {
        Task_Print(task, "%s", "path argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
    }
    // Looked at before the flag, as writable may still be 1 when an argument was missing or
    // invalid. An error completes the task without running either branch.
    if (Task_HasError(task, NULL))
        return Task_Complete(task, NULL);
    Task_SetProgress(task, 1.0);
    return Task_RunSubAction(task, writable ? "writable" : "notWritable", handler,
                             Task_CompleteAfterSubAction);
}

int DirectoryIsWritableTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    // The task is dereferenced for its instance id while subscribing, so it is verified before
    // anything is allocated.
    CLASS_CHECK(task, TASK_MAGIC);
    DirectoryIsWritableTask *handler =
        (DirectoryIsWritableTask *)MEMORY_ALLOC(sizeof(DirectoryIsWritableTask), MEMORY_HEAP);
    Class_Begin(handler, DIRECTORYISWRITABLETASK_MAGIC, NULL);
    Class_SetDeleteFunction(handler, (ClassDeleteFunction)DirectoryIsWritableTask_Destroy);
    // Must be set before Subscribe, which reads the instance id through it; likewise Class_Begin
    // has to come first, because Subscribe checks the magic.
    handler->Task = task;
    DirectoryIsWritableTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// Observes only the Start of its own task, selected by the instance id, so starts of other tasks
// do not reach this handler.
int DirectoryIsWritableTask_Subscribe(DirectoryIsWritableTask *handler) {
    CLASS_CHECK(handler, DIRECTORYISWRITABLETASK_MAGIC);
    return NotificationCenter_AddInstanceObserver("Task", "Start", handler->Task->Class.InstanceId,
                                                  handler, DirectoryIsWritableTask_OnStart);
}

// Has to name the same event, instance, handler and function as Subscribe for the observer to be
// found.
int DirectoryIsWritableTask_Unsubscribe(DirectoryIsWritableTask *handler) {
    CLASS_CHECK(handler, DIRECTORYISWRITABLETASK_MAGIC);
    return NotificationCenter_RemoveInstanceObserver(
        "Task", "Start", handler->Task->Class.InstanceId, handler, DirectoryIsWritableTask_OnStart);
}

// The observer is removed first; otherwise a later Start could call into freed memory.
int DirectoryIsWritableTask_Destroy(DirectoryIsWritableTask **handle) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYISWRITABLETASK_MAGIC);
    DirectoryIsWritableTask_Unsubscribe(*handle);
    return Class_End(handle, (int32_t)sizeof(DirectoryIsWritableTask), MEMORY_HEAP, __FILE__,
                     __LINE__);
}

// DiskSpaceCheck --------------------------------------------------------------------

struct DiskSpaceCheckTask {
    FileTaskBase Base;
    char Path[FILETASK_PATHSIZE];
    // A double, as the number argument is read as one; compared with the free bytes only on
    // completion.
    double RequiredBytes;
    // Signed and capped by the work step, so it never holds a negative value.
    int64_t FreeBytes;
};

static int DiskSpaceCheckTask_OnStartCheck(WorkerTask *worker, void *context) {
    DiskSpaceCheckTask *handler = (DiskSpaceCheckTask *)context;
    FileTaskBase *base = &handler->Base;
    Task *task = base->Task;
    FileTask_BeginStart(base);
    // Both numbers are cleared before any argument is read, so an early return leaves no values of
    // an earlier run.
    handler->FreeBytes = 0;
    handler->RequiredBytes = 0;
    // Missing and unusable values end differently: a missing argument marks the run refused, while
    // one that is not a number leaves an error text on the worker. Either way the answer is 0 and
    // no work runs.
    if (!WorkerTask_RequireArgument(worker, "requiredBytes"))
        return FileTask_Refuse(base);
    if (!Task_GetNumberArgument(task, "requiredBytes", &handler->RequiredBytes)) {
        WorkerTask_SetError(worker, "%s", "Task_Error_InvalidArg");
        return 0;
    }
    // The path is optional. Without it the module directory is used, so the check applies to the
    // disk that holds it.
    if (Task_HasArgument(task, "path")) {
        if (!FileTask_RequirePath(base, "path", handler->Path))
            return 0;
    } else if (!Platform_GetModuleDirectory(NULL, handler->Path, (uint32_t)sizeof(handler->Path))) {
        FileTask_SetPlatformError(base, Platform_GetLastError());
        return 0;
    }
    Task_Print(task, "Checking free disk space (%s)", handler->Path);
    Task_Print(task, "Required bytes (%.2f)", handler->RequiredBytes);
    return 1;
}

static int DiskSpaceCheckTask_OnWork(WorkerTask *worker, void *context) {
    (void)worker;
    DiskSpaceCheckTask *handler = (DiskSpaceCheckTask *)context;
    uint64_t freeBytes = 0;
    if (!Platform_GetDiskSpaceFromPath(handler->Path, &freeBytes))
        return FileTask_SetPlatformError(&handler->Base, Platform_GetLastError());
    // The platform reports an unsigned count. Values above INT64_MAX are capped there, because a
    // plain cast would turn them negative and make a huge disk look full.
    handler->FreeBytes = freeBytes > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)freeBytes;
    return 1;
}

static int DiskSpaceCheckTask_OnComplete(WorkerTask *worker, void *context) {
    (void)worker;
    DiskSpaceCheckTask *handler = (DiskSpaceCheckTask *)context;
    Task *task = NULL;
    // Uses BeginFinish instead of Finish, since the free bytes have to be logged before the branch
    // runs. An answer of 0 means the task was already completed or is gone, so it must not be
    // touched.
    if (!FileTask_BeginFinish(&handler->Base, &task))
        return 1;
    Task_Print(task, "Free bytes (%lld)", (long long)handler->FreeBytes);
    // Equal is enough.
    const char *branch =
        handler->RequiredBytes > (double)handler->FreeBytes ? "notEnough" : "enough";
    // Example: 1000 required and 1000 free gives "enough", while 1000.5 required gives
    // "notEnough". The comparison is made in double, so free counts above 2^53 may be rounded
    // slightly.
    return Task_RunSubAction(task, branch, handler, Task_CompleteAfterSubAction);
}

int DiskSpaceCheckTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    FileTaskBase *base = NULL;
    FileTask_Begin(&base, (int32_t)sizeof(DiskSpaceCheckTask), DISKSPACECHECKTASK_MAGIC,
                   (ClassDeleteFunction)DiskSpaceCheckTask_Destroy, task);
    DiskSpaceCheckTask_Subscribe((DiskSpaceCheckTask *)base);
    *instance = base;
    return 1;
}

int DiskSpaceCheckTask_Subscribe(DiskSpaceCheckTask *handler) {
    CLASS_CHECK(handler, DISKSPACECHECKTASK_MAGIC);
    return FileTask_BindWorker(&handler->Base, DiskSpaceCheckTask_OnStartCheck,
                               DiskSpaceCheckTask_OnWork, DiskSpaceCheckTask_OnComplete);
}

int DiskSpaceCheckTask_Unsubscribe(DiskSpaceCheckTask *handler) {
    CLASS_CHECK(handler, DISKSPACECHECKTASK_MAGIC);
    return FileTask_ReleaseWorker(&handler->Base);
}

// Same order as the other worker types: release the worker, then drop the queued events and free
// the handler.
int DiskSpaceCheckTask_Destroy(DiskSpaceCheckTask **handle) {
    CLASS_CHECK_HANDLE(handle, DISKSPACECHECKTASK_MAGIC);
    DiskSpaceCheckTask_Unsubscribe(*handle);
    return FileTask_End(handle, (int32_t)sizeof(DiskSpaceCheckTask));
}

// Records -------------------------------------------------------------------------

const TaskInterface DirectoryCreateTaskInterface = {
    "DirectoryCreate",
    DirectoryCreateTask_Create,  // Create
    Class_RetainCallback,        // Retain
    Class_ReleaseCallback,       // Release: the last runs the handler's Destroy
};

// Retain and Release are the general class callbacks; they reach the right Destroy through the
// delete function that Create stored in the handler.
const TaskInterface DirectoryCopyTaskInterface = {
    "DirectoryCopy",
    DirectoryCopyTask_Create,  // Create
    Class_RetainCallback,      // Retain
    Class_ReleaseCallback,     // Release
};

const TaskInterface DirectoryMoveTaskInterface = {
    "DirectoryMove",
    DirectoryMoveTask_Create,  // Create
    Class_RetainCallback,      // Retain
    Class_ReleaseCallback,     // Release
};

const TaskInterface DirectoryDeleteTaskInterface = {
    "DirectoryDelete",
    DirectoryDeleteTask_Create,  // Create
    Class_RetainCallback,        // Retain
    Class_ReleaseCallback,       // Release
};

const TaskInterface DirectoryExistsTaskInterface = {
    "DirectoryExists",
    DirectoryExistsTask_Create,  // Create
    Class_RetainCallback,        // Retain
    Class_ReleaseCallback,       // Release
};

const TaskInterface DirectoryIsEmptyTaskInterface = {
    "DirectoryIsEmpty",
    DirectoryIsEmptyTask_Create,  // Create
    Class_RetainCallback,         // Retain
    Class_ReleaseCallback,        // Release
};

// The same general callbacks fit although this handler has no FileTaskBase, because it too starts
// with a ClassHeader and sets its delete function in Create.
const TaskInterface DirectoryIsWritableTaskInterface = {
    "DirectoryIsWritable",
    DirectoryIsWritableTask_Create,  // Create
    Class_RetainCallback,            // Retain
    Class_ReleaseCallback,           // Release
};

const TaskInterface DiskSpaceCheckTaskInterface = {
    "DiskSpaceCheck",
    DiskSpaceCheckTask_Create,  // Create
    Class_RetainCallback,       // Retain
    Class_ReleaseCallback,      // Release
};
