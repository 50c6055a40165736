// filetasks-private.h - what the file and directory task types share: the
// first fields of every worker-based handler and the steps of their
// lifecycle, argument reading and completion.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "workflow/task.h"
#include "workflow/workertask.h"

#define FILETASK_PATHSIZE 320

// The first fields of every worker-based handler.
typedef struct FileTaskBase {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
    WorkerTask *Worker;
    // The task's id: the work may outlive the task (a reset deletes it
    // while the work runs), and a deleted task no longer answers to it.
    char TaskId[CLASS_INSTANCEIDSIZE];
    uint32_t Refused;  // the start check ended the run before any work
} FileTaskBase;

// Allocates the zero-filled handler of size bytes, begins its class with
// the one-argument delete function and stores the task. 1.
int FileTask_Begin(FileTaskBase **out, int32_t size, uint32_t magic, ClassDeleteFunction destroy,
                   Task *task);
// Creates the worker, binds it to the task and the handler (which the work
// keeps alive) and sets the four callbacks with the handler as context.
int FileTask_BindWorker(FileTaskBase *base, WorkerTaskCallback startCheck, WorkerTaskCallback work,
                        WorkerTaskCallback complete);
int FileTask_ReleaseWorker(FileTaskBase *base);
// Drops the handler's queued events, then ends and frees it.
int FileTask_End(void *handle, int32_t size);

// The task when it still lives and is still served by this handler, else
// NULL (nothing is left to complete).
Task *FileTask_GetLiveTask(FileTaskBase *base);

// Start-check steps. RequirePath: the argument must exist ("%s argument not
// defined" and "Task_Error_MissingArg" otherwise) and fit in
// FILETASK_PATHSIZE after expansion ("Task_Error_InvalidArg"). Either
// failure marks the run refused; answers 1 when out holds the path.
int FileTask_BeginStart(FileTaskBase *base);
int FileTask_RequirePath(FileTaskBase *base, const char *name, char *out);
int FileTask_Refuse(FileTaskBase *base);  // 0, for "return FileTask_Refuse(base)"
int32_t FileTask_ReadFlag(Task *task, const char *name, int32_t byDefault);

// Work step: "Platform_Error_<kind>" of a system error code.
int FileTask_SetPlatformError(FileTaskBase *base, uint32_t code);

// The cancel of every worker-based type: "Task_Error_Cancelled", and the
// work ends by itself (1).
int FileTask_OnCancel(WorkerTask *worker, void *context);
// The completion pattern: a cancelled task completes; an error text is
// added and the task completes; a refused run completes; otherwise the
// branch runs (NULL: none) and the task completes after it.
int FileTask_Finish(FileTaskBase *base, const char *branch);
// 1 when the run ended well and the caller decides the outcome; otherwise
// the task has been completed (or is gone) and nothing is left to do.
int FileTask_BeginFinish(FileTaskBase *base, Task **task);
