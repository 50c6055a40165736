// workertask.cpp - see workertask.h.
#include "workflow/workertask.h"

#include <stdarg.h>
#include <string.h>

#include "core/text.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"

#define WORKERTASK_MAGIC 0x5d1e7a93u

struct WorkerTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler that owns us
    char ErrorText[WORKERTASK_ERRORSIZE];
    void *StartCheckContext;
    WorkerTaskCallback StartCheck;
    void *WorkContext;
    WorkerTaskCallback Work;
    void *CancelContext;
    WorkerTaskCallback Cancel;
    void *CompleteContext;
    WorkerTaskCallback Complete;
    IOWorkerPacket Packet;
    // The bound task's id, copied: the observers are removed by it, and a
    // finish that comes after the task was deleted finds it gone.
    char TaskId[CLASS_INSTANCEIDSIZE];
    void *Handler;      // kept alive by the work in flight, not owned
    void *HeldHandler;  // the reference the work in flight holds
    uint32_t Busy;      // posted, finish event not yet run (main thread)
};

#define WORKERTASK_CHECK(worker) CLASS_CHECK(worker, WORKERTASK_MAGIC)

static int64_t WorkerTaskPostCount = 0;

static int WorkerTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info);
static int WorkerTask_OnCancel(void *context, const char *type, const char *name,
                               const char *sender, Dictionary *info);
static int WorkerTask_ThreadMain(void *key, IOWorkerPacket *packet);

// ---------------------------------------------------------------------------
// Life

// May run on an I/O thread (the work's own reference can be the last one),
// so it touches neither the task nor the handler's fields.
static int WorkerTask_Destroy(WorkerTask **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WORKERTASK_MAGIC);
    WorkerTask *worker = *handle;
    WorkerTask_SetTask(worker, NULL);
    if (GlobalEventQueue != NULL)
        EventQueue_RemoveInstance(NULL, worker);
    // A finish event dropped before it ran still owes the handler its release.
    if (worker->HeldHandler != NULL)
        Class_Release(&worker->HeldHandler);
    return Class_End(handle, sizeof(WorkerTask), memoryFlags, __FILE__, __LINE__);
}

int WorkerTask_Create(WorkerTask **out) {
    CLASS_CHECK_OUT(out);
    WorkerTask *worker = (WorkerTask *)MEMORY_ALLOC(sizeof(WorkerTask), MEMORY_HEAP);
    Class_Begin(worker, WORKERTASK_MAGIC, (ClassDeleteFunctionEx)WorkerTask_Destroy);
    worker->Packet.Completion = WorkerTask_ThreadMain;
    *out = worker;
    return 1;
}

int WorkerTask_Release(WorkerTask **worker) {
    CLASS_CHECK_HANDLE(worker, WORKERTASK_MAGIC);
    Class_Release(worker);
    return 1;
}

// ---------------------------------------------------------------------------
// Binding

int WorkerTask_SetTask(WorkerTask *worker, Task *task) {
    WORKERTASK_CHECK(worker);
    if (worker->TaskId[0] != 0) {
        NotificationCenter_RemoveInstanceObserver("Task", "Cancel", worker->TaskId, worker,
                                                  WorkerTask_OnCancel);
        NotificationCenter_RemoveInstanceObserver("Task", "Start", worker->TaskId, worker,
                                                  WorkerTask_OnStart);
    }
    worker->Task = task;
    worker->TaskId[0] = 0;
    if (task == NULL)
        return 1;
    String_Copy(worker->TaskId, task->Class.InstanceId, (int32_t)sizeof(worker->TaskId));
    // Cancelling now announces "Task"/"Cancel" and leaves completion to us.
    Task_SetDelayedCancel(task, 1);
    NotificationCenter_AddInstanceObserver("Task", "Start", worker->TaskId, worker,
                                           WorkerTask_OnStart);
    NotificationCenter_AddInstanceObserver("Task", "Cancel", worker->TaskId, worker,
                                           WorkerTask_OnCancel);
    return 1;
}

int WorkerTask_GetTask(WorkerTask *worker, Task **task) {
    WORKERTASK_CHECK(worker);
    CLASS_CHECK_OUT(task);
    *task = worker->Task;
    return worker->Task != NULL;
}

int WorkerTask_SetStartCheck(WorkerTask *worker, void *context, WorkerTaskCallback callback) {
    WORKERTASK_CHECK(worker);
    worker->StartCheckContext = context;
    worker->StartCheck = callback;
    return 1;
}

int WorkerTask_SetWork(WorkerTask *worker, void *context, WorkerTaskCallback callback) {
    WORKERTASK_CHECK(worker);
    worker->WorkContext = context;
    worker->Work = callback;
    return 1;
}

int WorkerTask_SetCancel(WorkerTask *worker, void *context, WorkerTaskCallback callback) {
    WORKERTASK_CHECK(worker);
    worker->CancelContext = context;
    worker->Cancel = callback;
    return 1;
}

int WorkerTask_SetComplete(WorkerTask *worker, void *context, WorkerTaskCallback callback) {
    WORKERTASK_CHECK(worker);
    worker->CompleteContext = context;
    worker->Complete = callback;
    return 1;
}

int WorkerTask_SetHandler(WorkerTask *worker, void *handler) {
    WORKERTASK_CHECK(worker);
    worker->Handler = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Errors and arguments

int WorkerTask_SetError(WorkerTask *worker, const char *format, ...) {
    WORKERTASK_CHECK(worker);
    CLASS_CHECK_POINTER(format);
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(worker->ErrorText, (int32_t)sizeof(worker->ErrorText), format, arguments);
    va_end(arguments);
    return 1;
}

int WorkerTask_GetError(WorkerTask *worker, char *out) {
    WORKERTASK_CHECK(worker);
    CLASS_CHECK_OUT(out);
    String_Copy(out, worker->ErrorText, WORKERTASK_ERRORSIZE);
    return out[0] != 0;
}

int WorkerTask_RequireArgument(WorkerTask *worker, const char *name) {
    WORKERTASK_CHECK(worker);
    CLASS_CHECK_POINTER(name);
    if (worker->Task == NULL)
        return 0;
    if (Task_HasArgument(worker->Task, name))
        return 1;
    Task_Print(worker->Task, "%s argument not defined", name);
    WorkerTask_SetError(worker, "%s", "Task_Error_MissingArg");
    return 0;
}

int64_t WorkerTask_GetPostCount(void) {
    return __atomic_load_n(&WorkerTaskPostCount, __ATOMIC_ACQUIRE);
}

// ---------------------------------------------------------------------------
// Running

// The complete callback, unless the task is gone or already ended (a cancel
// callback that did not take over completed it); the task is held for the
// call, so a complete callback that ends the run cannot free it under us.
static void WorkerTask_Finish(WorkerTask *worker) {
    if (worker->Complete == NULL || worker->TaskId[0] == 0)
        return;
    Task *task = (Task *)Class_RetainFromInstanceId(worker->TaskId);
    if (task == NULL)
        return;
    if (task == worker->Task && !task->Completing && !Task_IsCompleted(task))
        worker->Complete(worker, worker->CompleteContext);
    Class_Release(&task);
}

static int WorkerTask_OnFinishEvent(void *instance, void *payload) {
    (void)payload;
    WorkerTask *worker = (WorkerTask *)instance;
    WORKERTASK_CHECK(worker);
    // Held across the callbacks: the handler may drop the worker meanwhile.
    Class_Retain(worker);
    void *handler = worker->HeldHandler;
    worker->HeldHandler = NULL;
    worker->Busy = 0;
    WorkerTask_Finish(worker);
    if (handler != NULL)
        Class_Release(&handler);
    Class_Release(&worker);
    return 1;
}

static int WorkerTask_ThreadMain(void *key, IOWorkerPacket *packet) {
    (void)packet;
    WorkerTask *worker = (WorkerTask *)key;
    WORKERTASK_CHECK(worker);
    if (worker->Work != NULL)
        worker->Work(worker, worker->WorkContext);
    EventQueue_Add(NULL, worker, NULL, 0, WorkerTask_OnFinishEvent);
    Class_Release(&worker);
    return 1;
}

static int WorkerTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info) {
    (void)type;
    (void)name;
    (void)sender;
    (void)info;
    WorkerTask *worker = (WorkerTask *)context;
    WORKERTASK_CHECK(worker);
    if (worker->Busy) {
        // The packet is still in the pool: a second post would corrupt it.
        Task_Print(worker->Task, "Work already running");
        return 1;
    }
    worker->ErrorText[0] = 0;
    if (worker->StartCheck != NULL && !worker->StartCheck(worker, worker->StartCheckContext)) {
        WorkerTask_Finish(worker);
        return 1;
    }
    worker->Busy = 1;
    if (worker->Handler != NULL)
        worker->HeldHandler = Class_Retain(worker->Handler);
    Class_Retain(worker);
    __atomic_add_fetch(&WorkerTaskPostCount, 1, __ATOMIC_ACQ_REL);
    if (!IOWorker_Post(NULL, worker, &worker->Packet)) {
        Class_Release(&worker);  // still held by its handler
        worker = (WorkerTask *)context;
        worker->Busy = 0;
        if (worker->HeldHandler != NULL)
            Class_Release(&worker->HeldHandler);
        WorkerTask_SetError(worker, "%s", "Task_Error_Internal");
        WorkerTask_Finish(worker);
    }
    return 1;
}

static int WorkerTask_OnCancel(void *context, const char *type, const char *name,
                               const char *sender, Dictionary *info) {
    (void)type;
    (void)name;
    (void)sender;
    (void)info;
    WorkerTask *worker = (WorkerTask *)context;
    WORKERTASK_CHECK(worker);
    if (worker->Cancel != NULL && worker->Cancel(worker, worker->CancelContext) == 1)
        return 1;
    if (worker->Task == NULL)
        return 1;
    Task_AddError(worker->Task, "%s", "Task_Error_Cancelled");
    Task_Complete(worker->Task, NULL);
    return 1;
}
