// probe_tasktype.h - a "Probe" task type for tests that need to look inside
// a running workflow: when its task starts it calls the test's
// ProbeTask_Started (defined once by the including test, at file scope),
// then completes the task.
#pragma once

#include "core/core.h"
#include "runtime/notification.h"
#include "workflow/task.h"

#define PROBETASK_MAGIC 0x70726f62u

typedef struct ProbeTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
} ProbeTask;

// What the probe records of its task; the test defines it.
void ProbeTask_Started(Task *task);

inline int ProbeTask_OnStart(void *context, const char *, const char *, const char *,
                             Dictionary *) {
    ProbeTask *probe = (ProbeTask *)context;
    ProbeTask_Started(probe->Task);
    return Task_Complete(probe->Task, NULL);
}

inline int ProbeTask_Destroy(ProbeTask **handle) {
    NotificationCenter_RemoveInstanceObserver(
        "Task", "Start", Class_ConvertToInstanceId((*handle)->Task), *handle, ProbeTask_OnStart);
    return Class_End(handle, (int32_t)sizeof(ProbeTask), MEMORY_HEAP, __FILE__, __LINE__);
}

inline int ProbeTask_Create(void **instance, Task *task) {
    ProbeTask *probe =
        (ProbeTask *)Memory_Alloc(sizeof(ProbeTask), MEMORY_HEAP, __FILE__, __LINE__);
    probe->Class.Magic = PROBETASK_MAGIC;
    probe->Task = task;
    Class_Retain(probe);
    Class_GenerateInstanceId(probe);
    Class_TrackInstance(probe, probe->Class.InstanceId);
    Class_SetDeleteFunction(probe, (ClassDeleteFunction)ProbeTask_Destroy);
    NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), probe,
                                           ProbeTask_OnStart);
    *instance = probe;
    return 1;
}

inline const TaskInterface ProbeTaskInterface = {"Probe", ProbeTask_Create, Class_RetainCallback,
                                                 Class_ReleaseCallback};
