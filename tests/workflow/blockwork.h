// blockwork.h - a worker-based task type for the tests, "BlockWork": it
// requires "path", and its work waits until the test lets it go (or its
// cancel flag is set), then writes a result into its handler. Counters show
// what ran, and how often, from every thread.
#pragma once

#include <unistd.h>

#include <atomic>

#include "workflow/task.h"
#include "workflow/workertask.h"

#define BLOCKWORK_MAGIC 0x6c0ffee5u

struct BlockWorkState {
    std::atomic<int> Running{0};  // the work has begun
    std::atomic<int> Release{0};  // the test lets the work end
    std::atomic<int> WorkEnded{0};
    std::atomic<int> Completes{0};  // complete callbacks
    std::atomic<int> Destroyed{0};
    int StopOnCancel = 0;  // the cancel callback also sets the handler's flag
};

inline BlockWorkState BlockWork;

struct BlockWorkTask {
    ClassHeader Class;
    struct Task *Task;
    WorkerTask *Worker;
    int32_t CancelFlag;  // set 0 -> 1 by the main thread, polled by the work
    int64_t Result;      // written by the work
};

inline int BlockWork_StartCheck(WorkerTask *worker, void *context) {
    (void)context;
    return WorkerTask_RequireArgument(worker, "path");
}

inline int BlockWork_Work(WorkerTask *worker, void *context) {
    (void)worker;
    BlockWorkTask *handler = (BlockWorkTask *)context;
    BlockWork.Running = 1;
    while (!BlockWork.Release && !__atomic_load_n(&handler->CancelFlag, __ATOMIC_ACQUIRE))
        usleep(1000);
    usleep(2000);          // a little more after the release: the main thread goes on meanwhile
    handler->Result = 42;  // the handler must still be alive here
    BlockWork.WorkEnded = 1;
    return 1;
}

inline int BlockWork_Cancel(WorkerTask *worker, void *context) {
    (void)worker;
    BlockWorkTask *handler = (BlockWorkTask *)context;
    Task_AddError(handler->Task, "%s", "Task_Error_Cancelled");
    if (BlockWork.StopOnCancel) {
        int32_t expected = 0;
        __atomic_compare_exchange_n(&handler->CancelFlag, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    return 1;
}

inline int BlockWork_Complete(WorkerTask *worker, void *context) {
    BlockWorkTask *handler = (BlockWorkTask *)context;
    BlockWork.Completes++;
    Task *task = handler->Task;
    char error[WORKERTASK_ERRORSIZE];
    if (Task_IsCancelled(task))
        return Task_Complete(task, NULL);
    if (WorkerTask_GetError(worker, error)) {
        Task_AddError(task, "%s", error);
        return Task_Complete(task, NULL);
    }
    return Task_RunSubAction(task, "done", handler, Task_CompleteAfterSubAction);
}

inline int BlockWork_Destroy(BlockWorkTask **handle) {
    CLASS_CHECK_HANDLE(handle, BLOCKWORK_MAGIC);
    // Never the task here: it may be gone while the work held us.
    WorkerTask_Release(&(*handle)->Worker);
    BlockWork.Destroyed++;
    return Class_End(handle, sizeof(BlockWorkTask), MEMORY_HEAP, __FILE__, __LINE__);
}

inline int BlockWork_Create(void **instance, Task *task) {
    BlockWorkTask *handler = (BlockWorkTask *)MEMORY_ALLOC(sizeof(BlockWorkTask), MEMORY_HEAP);
    Class_Begin(handler, BLOCKWORK_MAGIC, NULL);
    Class_SetDeleteFunction(handler, (ClassDeleteFunction)BlockWork_Destroy);
    handler->Task = task;
    WorkerTask_Create(&handler->Worker);
    WorkerTask_SetTask(handler->Worker, task);
    WorkerTask_SetHandler(handler->Worker, handler);
    WorkerTask_SetStartCheck(handler->Worker, handler, BlockWork_StartCheck);
    WorkerTask_SetWork(handler->Worker, handler, BlockWork_Work);
    WorkerTask_SetCancel(handler->Worker, handler, BlockWork_Cancel);
    WorkerTask_SetComplete(handler->Worker, handler, BlockWork_Complete);
    *instance = handler;
    return 1;
}

inline void BlockWork_Reset(void) {
    BlockWork.Running = 0;
    BlockWork.Release = 0;
    BlockWork.WorkEnded = 0;
    BlockWork.Completes = 0;
    BlockWork.Destroyed = 0;
    BlockWork.StopOnCancel = 0;
}

inline const TaskInterface BlockWorkInterface = {
    "BlockWork",
    BlockWork_Create,       // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};
