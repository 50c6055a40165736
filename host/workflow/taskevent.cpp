// taskevent.cpp - one pending sub-action, sub-task or completion of a task.
// The event holds its task from start until its callback ran, and frees
// itself once its own "TaskEvent"/"Complete" has come back through the
// queue, so the callback always runs on a later step than the completion.
#include "core/text.h"
#include "runtime/notification.h"
#include "workflow/task-private.h"
#include "workflow/task.h"

// Ties work that ends later to a callback. A caller creates an event, gives it a task and a
// callback, starts it and later completes it with an optional result. Starting announces the event
// under the task's id and under its own, and observes its own completion; completing merges the
// result and queues the notification that brings TaskEvent_OnComplete to run the callback and
// release the event. Started and Completed keep that order: each step succeeds once, and
// completion is refused before the start. Info, with the task id and name, travels with the
// notifications, while Result stays in the event until it is destroyed.
static int TaskEvent_Destroy(TaskEvent **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, TASKEVENT_MAGIC);
    TaskEvent *event = *handle;
    if (GlobalNotificationCenter != NULL)
        NotificationCenter_AssertInstance(event);
    // Before the start, Task is a borrowed pointer; only TaskEvent_Start takes the reference
    // released here.
    if (event->Started && event->Task != NULL)
        Class_Release(&event->Task);
    if (event->Result != NULL)
        Dictionary_Delete(&event->Result);
    Dictionary_Delete(&event->Info);
    return Class_End(handle, sizeof(TaskEvent), memoryFlags, __FILE__, __LINE__);
}

int TaskEvent_Create(TaskEvent **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    TaskEvent *event = (TaskEvent *)MEMORY_ALLOC(sizeof(TaskEvent), MEMORY_HEAP);
    Class_Begin(event, TASKEVENT_MAGIC, (ClassDeleteFunctionEx)TaskEvent_Destroy);
    Dictionary_Create(&event->Info);
    *out = event;
    return 1;
}

int TaskEvent_Delete(TaskEvent **event) {
    CLASS_CHECK_HANDLE(event, TASKEVENT_MAGIC);
    Class_Release(event);
    return 1;
}

int TaskEvent_SetTask(TaskEvent *event, Task *task) {
    TASKEVENT_CHECK(event);
    CLASS_CHECK(task, TASK_MAGIC);
    if (event->Started)
        return 0;  // the reference taken at start belongs to the first task
    event->Task = task;
    return 1;
}

int TaskEvent_SetCallback(TaskEvent *event, void *context, TaskEventCallback callback) {
    TASKEVENT_CHECK(event);
    // The callback is read when the completion is delivered, so it can be replaced until then; the
    // context is a bare pointer and must stay valid as long.
    event->Context = context;
    event->Callback = callback;
    return 1;
}

static int TaskEvent_OnComplete(void *context, const char *, const char *, const char *,
                                Dictionary *) {
    TaskEvent *event = (TaskEvent *)context;
    TASKEVENT_CHECK(event);
    Task *task = event->Task;
    // Result is NULL when nothing was merged. It is deleted with the event, so a callback that
    // needs it later must copy it.
    if (event->Callback != NULL)
        event->Callback(task, event->Context, event->Result);
    Task_Trace(task, "Event %s completed", event->Name);
    // The observer holds a bare event pointer, so it goes before the release that may free the
    // event.
    NotificationCenter_RemoveInstanceObserver("TaskEvent", "Complete", event->Class.InstanceId,
                                              event, TaskEvent_OnComplete);
    TaskEvent_Delete(&event);
    return 1;
}

int TaskEvent_Start(TaskEvent *event, const char *name) {
    TASKEVENT_CHECK(event);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK(event->Task, TASK_MAGIC);
    if (event->Started)
        return 0;
    String_Copy(event->Name, name, sizeof(event->Name));
    // Started must be set along with this reference: TaskEvent_Destroy releases the task by that
    // flag.
    Class_Retain(event->Task);
    event->Started = 1;
    const char *taskId = event->Task->Class.InstanceId;
    Dictionary_SetString(event->Info, "task", "%s", taskId);
    Dictionary_SetString(event->Info, "name", "%s", event->Name);
    Task_Trace(event->Task, "%s ready", event->Name);
    NotificationCenter_FireAfterDelay("Task", "SubActionStart", taskId, 0, event->Info);
    // Observed before the event's own "Start" is queued, so a listener that completes the event in
    // answer is heard.
    NotificationCenter_AddInstanceObserver("TaskEvent", "Complete", event->Class.InstanceId, event,
                                           TaskEvent_OnComplete);
    NotificationCenter_FireAfterDelay("TaskEvent", "Start", event->Class.InstanceId, 0,
                                      event->Info);
    return 1;
}

int TaskEvent_MergeResult(TaskEvent *event, Dictionary *result) {
    TASKEVENT_CHECK(event);
    if (result == NULL)
        return 1;
    // Created at the first non-null result; later ones merge into the same dictionary.
    if (event->Result == NULL)
        Dictionary_Create(&event->Result);
    Dictionary_Merge(event->Result, result, 1);
    return 1;
}

int TaskEvent_Complete(TaskEvent *event, Dictionary *result) {
    TASKEVENT_CHECK(event);
    // Before its start nobody listens for the completion; after the first
    // the callback is already on its way.
    if (!event->Started || event->Completed)
        return 0;
    event->Completed = 1;
    TaskEvent_MergeResult(event, result);
    NotificationCenter_FireAfterDelay("TaskEvent", "Complete", event->Class.InstanceId, 0,
                                      event->Info);
    NotificationCenter_FireAfterDelay("Task", "SubActionComplete", event->Task->Class.InstanceId, 0,
                                      event->Info);
    return 1;
}

// Lends the event's own dictionary, which the caller must not delete; answers 0 while there is
// none.
int TaskEvent_GetResult(TaskEvent *event, Dictionary **result) {
    TASKEVENT_CHECK(event);
    CLASS_CHECK_OUT(result);
    *result = event->Result;
    return event->Result != NULL;
}
