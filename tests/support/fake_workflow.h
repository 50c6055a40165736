// fake_workflow.h - a task type for workflow tests. Its handler starts on
// the task's "Task"/"Start" and then, by the entry's "mode":
//   "complete" (default)  completes at once;
//   "fail"                adds "Fake_Error_Failed", then completes;
//   "hold"                does nothing: the test (or a cancel) completes it.
// It counts live handlers and started tasks, so a test can see that a
// released task took its handler with it.
#pragma once

#include <string.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "runtime/notification.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

#define FAKEHANDLER_MAGIC 0x6a3f0e51u

inline int32_t FakeHandlersAlive = 0;
inline int32_t FakeTasksStarted = 0;

struct FakeHandler {
    ClassHeader Class;
    Task *Owner;  // not retained: the task owns its handler
    char TaskId[CLASS_INSTANCEIDSIZE];
};

inline int FakeHandler_OnStart(void *context, const char *, const char *, const char *,
                               Dictionary *) {
    FakeHandler *handler = (FakeHandler *)context;
    CLASS_CHECK(handler, FAKEHANDLER_MAGIC);
    FakeTasksStarted++;
    char mode[32];
    if (!Task_GetStringArgument(handler->Owner, "mode", mode, sizeof(mode)))
        strcpy(mode, "complete");
    if (strcmp(mode, "hold") == 0)
        return 1;
    if (strcmp(mode, "fail") == 0)
        Task_AddError(handler->Owner, "%s", "Fake_Error_Failed");
    Task_Complete(handler->Owner, NULL);
    return 1;
}

inline int FakeHandler_Destroy(FakeHandler **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, FAKEHANDLER_MAGIC);
    FakeHandler *handler = *handle;
    NotificationCenter_RemoveInstanceObserver("Task", "Start", handler->TaskId, handler,
                                              FakeHandler_OnStart);
    FakeHandlersAlive--;
    return Class_End(handle, sizeof(FakeHandler), memoryFlags, __FILE__, __LINE__);
}

inline int FakeHandler_Create(void **instance, Task *task) {
    FakeHandler *handler = (FakeHandler *)MEMORY_ALLOC(sizeof(FakeHandler), MEMORY_HEAP);
    Class_Begin(handler, FAKEHANDLER_MAGIC, (ClassDeleteFunctionEx)FakeHandler_Destroy);
    handler->Owner = task;
    Class_CopyInstanceId(task, handler->TaskId, sizeof(handler->TaskId));
    NotificationCenter_AddInstanceObserver("Task", "Start", handler->TaskId, handler,
                                           FakeHandler_OnStart);
    FakeHandlersAlive++;
    *instance = handler;
    return 1;
}

inline const TaskInterface FakeTaskType = {
    "Fake",
    FakeHandler_Create,
    Class_RetainCallback,
    Class_ReleaseCallback,
};

// The same handler under another record, for the registry's equality rules.
inline const TaskInterface FakeTaskTypeTwin = {
    "fake",
    FakeHandler_Create,
    Class_RetainCallback,
    Class_ReleaseCallback,
};
