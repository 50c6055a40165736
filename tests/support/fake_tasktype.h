// fake_tasktype.h - a task type whose behaviour its definition scripts, for
// tests of the task protocol and of whatever drives tasks (workflows, the
// application, the runner). Register FakeTaskType with a workflow
// (Workflow_AddTaskHandler) or the process (Workflow_RegisterTaskType).
//
// Keys it reads when "Task"/"Start" arrives:
//   "fakeErrors", "fakeWarnings": lists of ids added in order (as texts);
//   "fakeStatus": a status text set before completing;
//   "fakeSubTask": a task run as a sub-task; the task completes when its
//                  callback came;
//   "fakeWait": true: stays running until cancelled (or FakeTask_Finish);
//   "fakeDelayedCancel": true: takes a cancel itself: adds
//                  "Task_Error_Cancelled" and completes on "Task"/"Cancel".
// Otherwise it completes at once, with {"fake": true} as result.
#pragma once

#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "runtime/notification.h"
#include "workflow/task.h"

#define FAKETASK_MAGIC 0x6fa4e7a5u

typedef struct FakeTask {
    ClassHeader Class;
    Task *Owner;  // not retained: the task owns the handler
    int32_t Starts;
    int32_t Cancels;
} FakeTask;

// What the fakes did, in order ("start:<name>", "cancel:<name>",
// "callback:<name>", "release:<name>").
inline std::vector<std::string> FakeTaskLog;

inline int FakeTask_OnSubTaskDone(Task *task, void *, Dictionary *) {
    FakeTaskLog.push_back(std::string("callback:") + task->Name);
    return Task_Complete(task, NULL);
}

// Completes a waiting fake task the way its work would end.
inline int FakeTask_Finish(Task *task) {
    Dictionary *result = NULL;
    Dictionary_Create(&result);
    Dictionary_SetBoolean(result, "fake", 1);
    int done = Task_Complete(task, result);
    Dictionary_Delete(&result);
    return done;
}

inline void FakeTask_AddFromList(Task *task, const char *key, int errors) {
    Dictionary *definition = NULL;
    Dictionary *list = NULL;
    Task_GetDefinition(task, &definition);
    if (!Dictionary_GetList(definition, key, &list) || list == NULL)
        return;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        const char *text = NULL;
        if (!Dictionary_GetNodeValue(list, node, &text, NULL))
            continue;
        if (errors)
            Task_AddError(task, "%s", text);
        else
            Task_AddWarning(task, "%s", text);
    }
}

inline int FakeTask_OnStart(void *context, const char *, const char *, const char *, Dictionary *) {
    FakeTask *fake = (FakeTask *)context;
    CLASS_CHECK(fake, FAKETASK_MAGIC);
    Task *task = fake->Owner;
    fake->Starts++;
    FakeTaskLog.push_back(std::string("start:") + task->Name);
    FakeTask_AddFromList(task, "fakeErrors", 1);
    FakeTask_AddFromList(task, "fakeWarnings", 0);
    char text[TASK_TEXTSIZE];
    if (Task_GetStringArgument(task, "fakeStatus", text, sizeof(text)))
        Task_SetStatus(task, text);
    int32_t flag = 0;
    if (Task_GetBooleanArgument(task, "fakeWait", &flag) && flag)
        return 1;
    if (Task_GetStringArgument(task, "fakeSubTask", text, sizeof(text))) {
        Task_RunSubTask(task, text, NULL, fake, FakeTask_OnSubTaskDone);
        return 1;
    }
    return FakeTask_Finish(task);
}

inline int FakeTask_OnCancel(void *context, const char *, const char *, const char *,
                             Dictionary *) {
    FakeTask *fake = (FakeTask *)context;
    CLASS_CHECK(fake, FAKETASK_MAGIC);
    fake->Cancels++;
    FakeTaskLog.push_back(std::string("cancel:") + fake->Owner->Name);
    Task_AddError(fake->Owner, "Task_Error_Cancelled");
    return Task_Complete(fake->Owner, NULL);
}

inline int FakeTask_Destroy(FakeTask **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, FAKETASK_MAGIC);
    FakeTask *fake = *handle;
    const char *id = fake->Owner->Class.InstanceId;
    FakeTaskLog.push_back(std::string("release:") + fake->Owner->Name);
    if (GlobalNotificationCenter != NULL) {
        NotificationCenter_RemoveInstanceObserver("Task", "Start", id, fake, FakeTask_OnStart);
        NotificationCenter_RemoveInstanceObserver("Task", "Cancel", id, fake, FakeTask_OnCancel);
    }
    return Class_End(handle, sizeof(FakeTask), memoryFlags, __FILE__, __LINE__);
}

inline int FakeTask_Create(void **instance, Task *task) {
    FakeTask *fake = (FakeTask *)MEMORY_ALLOC(sizeof(FakeTask), MEMORY_HEAP);
    Class_Begin(fake, FAKETASK_MAGIC, (ClassDeleteFunctionEx)FakeTask_Destroy);
    fake->Owner = task;
    const char *id = task->Class.InstanceId;
    NotificationCenter_AddInstanceObserver("Task", "Start", id, fake, FakeTask_OnStart);
    int32_t flag = 0;
    if (Task_GetBooleanArgument(task, "fakeDelayedCancel", &flag) && flag) {
        Task_SetDelayedCancel(task, 1);
        NotificationCenter_AddInstanceObserver("Task", "Cancel", id, fake, FakeTask_OnCancel);
    }
    *instance = fake;
    return 1;
}

inline const TaskInterface FakeTaskType = {
    "Fake",
    FakeTask_Create,        // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};
