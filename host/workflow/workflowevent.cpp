// workflowevent.cpp - one run ("event") of a named top-level task: it waits
// its turn when queued, creates and starts the task, and reports the result
// to its callback and as "WorkflowEvent"/"Complete". Every step is a
// notification with delay 0 (or 1000 ms while waiting), so a run never
// advances inside the call that caused it.
#include <string.h>

#include "core/core.h"
#include "core/datetime.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "core/ticks.h"
#include "runtime/notification.h"
#include "workflow/task.h"
#include "workflow/workflow-private.h"
#include "workflow/workflow.h"

// Carries one task run through a chain of notifications addressed to the run's own instance id: an
// optional Wait that polls for its turn, then Ready, Start, the task's Complete and finally the
// run's own Complete. Each stage subscribes to what follows before it fires, and each handler
// drops its own subscription when its stage is over. The runs of a workflow share its EventQueue,
// ReadyEvents and ActiveEvents, which decide whose turn it is and when the workflow is announced
// as active or idle. Nobody gets a handle to a run: it holds the only reference to itself and
// releases it in the last step.
#define WORKFLOWEVENT_WAITMS 1000

// Passed as the context of every observer the run adds, so none of them may still be registered
// when the event is freed.
typedef struct WorkflowEvent {
    ClassHeader Class;
    Workflow *Owner;  // retained from start to completion
    // A copy of the caller's text; it is both the key in the EventQueue and the name of the task
    // to create.
    char Name[WORKFLOW_EVENTNAMESIZE];
    uint32_t Queued;
    // Tick seconds taken when the run becomes ready, so the reported duration leaves out the time
    // spent waiting in the queue.
    double StartTime;
    double EndTime;
    // Stored without taking a reference and first used when the Start notification creates the
    // task, so it has to be alive until then.
    Task *Parent;
    void *Context;
    // May be NULL. Otherwise it is called once, before "Complete" is fired, also when the task
    // could not be created.
    WorkflowEventCallback Callback;
    // Held from creation until the event goes, so the task outlives the
    // completion call that reported it even when the run drops it.
    Task *Run;
    // Stays empty when no task was created; the last step uses that to tell whether there are task
    // observers to remove.
    char TaskId[CLASS_INSTANCEIDSIZE];
} WorkflowEvent;

// Handlers get the event as a bare pointer, so each one checks the magic before it reads a field.
#define WORKFLOWEVENT_CHECK(event) CLASS_CHECK(event, WORKFLOWEVENT_MAGIC)

static int WorkflowEvent_OnWait(void *context, const char *, const char *, const char *,
                                Dictionary *);
static int WorkflowEvent_OnReady(void *context, const char *, const char *, const char *,
                                 Dictionary *);
static int WorkflowEvent_OnStart(void *context, const char *, const char *, const char *,
                                 Dictionary *);
static int WorkflowEvent_OnComplete(void *context, const char *, const char *, const char *,
                                    Dictionary *);

// Reached through the last Class_Release. The workflow is not released here, because the final
// step has already done that and cleared Owner.
static int WorkflowEvent_Destroy(WorkflowEvent **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WORKFLOWEVENT_MAGIC);
    WorkflowEvent *event = *handle;
    if (event->Run != NULL)
        Class_Release(&event->Run);
    // The notification centre can already be gone when the process ends, hence the test.
    if (GlobalNotificationCenter != NULL)
        NotificationCenter_AssertInstance(event);
    return Class_End(handle, sizeof(WorkflowEvent), memoryFlags, __FILE__, __LINE__);
}

// Gives the caller the single reference. It stores the workflow without retaining it;
// WorkflowEvent_Start does that. Fields not set here, such as Run and TaskId, are read later as
// zero or empty.
static int WorkflowEvent_Create(Workflow *workflow, Task *parent, void *context,
                                WorkflowEventCallback callback, WorkflowEvent **out) {
    WorkflowEvent *event = (WorkflowEvent *)MEMORY_ALLOC(sizeof(WorkflowEvent), MEMORY_HEAP);
    Class_Begin(event, WORKFLOWEVENT_MAGIC, (ClassDeleteFunctionEx)WorkflowEvent_Destroy);
    event->Owner = workflow;
    event->Parent = parent;
    event->Context = context;
    event->Callback = callback;
    *out = event;
    return 1;
}

// Used as the sender of the run's notifications, so two runs of the same task name do not hear
// each other.
static const char *WorkflowEvent_Id(WorkflowEvent *event) {
    return event->Class.InstanceId;
}

// Reads the workflow's id through Owner, so it may only be called before the final step clears
// that field.
static int WorkflowEvent_FireInfo(WorkflowEvent *event, const char *name, int32_t delayMs) {
    return NotificationCenter_FireAfterDelayWithJSON(
        "WorkflowEvent", name, WorkflowEvent_Id(event), delayMs,
        "{\"name\":\"%js\",\"workflow\":\"%js\"}", event->Name, event->Owner->Class.InstanceId);
}

// Sends a single notification, not a repeating timer: whoever handles "Wait" must call this again
// or the polling stops.
static int WorkflowEvent_QueueWait(WorkflowEvent *event) {
    return NotificationCenter_FireAfterDelayWithJSON(
        "WorkflowEvent", "Wait", WorkflowEvent_Id(event), WORKFLOWEVENT_WAITMS,
        "{\"name\":\"%js\",\"canRemote\":false}", event->Name);
}

static int WorkflowEvent_Ready(WorkflowEvent *event) {
    Workflow *workflow = event->Owner;
    // Counts the run from its go-ahead until WorkflowEvent_OnStart, a time in which ActiveEvents
    // does not include it yet.
    workflow->ReadyEvents++;
    Workflow_Trace(workflow, "Event %s ready", event->Name);
    return WorkflowEvent_FireInfo(event, "Ready", 0);
}

static int WorkflowEvent_Start(WorkflowEvent *event, const char *name) {
    String_Copy(event->Name, name, sizeof(event->Name));
    NotificationCenter_AddInstanceObserver("WorkflowEvent", "Ready", WorkflowEvent_Id(event), event,
                                           WorkflowEvent_OnReady);
    // Keeps the workflow alive while the run waits or works; WorkflowEvent_OnComplete gives this
    // reference back.
    Class_Retain(event->Owner);
    // A run that is not queued never enters the EventQueue and starts beside whatever is already
    // running.
    if (!event->Queued)
        return WorkflowEvent_Ready(event);
    Workflow *workflow = event->Owner;
    Workflow_Trace(workflow, "Event %s waiting", event->Name);
    // The entry has no value, since only its key and position matter. Turns are decided by name,
    // so of two waiting runs with the same name the one that polls first takes the turn.
    Dictionary_AddNull(workflow->EventQueue, event->Name, NULL);
    NotificationCenter_AddInstanceObserver("WorkflowEvent", "Wait", WorkflowEvent_Id(event), event,
                                           WorkflowEvent_OnWait);
    return WorkflowEvent_QueueWait(event);
}

// Calls back, then announces the result; the run's task is dropped by the
// caller once this returns.
static int WorkflowEvent_Complete(WorkflowEvent *event, Dictionary *result) {
    Workflow *workflow = event->Owner;
    event->EndTime = Time_GetTickSeconds();
    // The callback sees the result before "name" and "workflow" are added. The same dictionary is
    // announced afterwards, so keys it adds go out with "Complete".
    if (event->Callback != NULL)
        event->Callback(workflow, event->Context, result);
    Dictionary_SetString(result, "name", "%s", event->Name);
    Dictionary_SetString(result, "workflow", "%s", workflow->Class.InstanceId);
    char duration[64];
    Time_FormatDuration(duration, sizeof(duration), event->EndTime - event->StartTime);
    int32_t successful = 0;
    Dictionary_GetBoolean(result, "successful", &successful);
    Workflow_Trace(workflow, "Event %s completed in %s (%d)", event->Name,
                   duration[0] != 0 ? duration : "0s", successful ? 1 : 0);
    // Has to be delayed: the handler releases the event, while WorkflowEvent_OnTaskComplete still
    // has work to do after this returns.
    return NotificationCenter_FireAfterDelay("WorkflowEvent", "Complete", WorkflowEvent_Id(event),
                                             0, result);
}

static int WorkflowEvent_OnWait(void *context, const char *, const char *, const char *,
                                Dictionary *) {
    WorkflowEvent *event = (WorkflowEvent *)context;
    WORKFLOWEVENT_CHECK(event);
    Workflow *workflow = event->Owner;
    // A running "load" holds every queued event back.
    if (Workflow_IsTaskRunning(workflow, "load"))
        return WorkflowEvent_QueueWait(event);
    // Two conditions give the turn: the workflow is idle and this name heads the queue. With
    // "install" and "unload" queued, the poll of "unload" finds "install" in front and waits
    // another 1000 ms.
    if (!Workflow_IsActivated(workflow)) {
        DictionaryNode *first = NULL;
        const char *firstName = NULL;
        Dictionary_GetFirstNode(workflow->EventQueue, &first);
        if (first != NULL)
            Dictionary_GetNodeKeyPtr(workflow->EventQueue, first, &firstName);
        // An empty queue also lets the run go on; otherwise a waiting run whose entry was removed
        // would poll forever.
        if (first == NULL || (firstName != NULL && String_EqualsNoCase(firstName, event->Name))) {
            // A cancel that was meant for the earlier runs must not carry over to this one.
            workflow->Cancelling = 0;
            NotificationCenter_RemoveInstanceObserver(
                "WorkflowEvent", "Wait", WorkflowEvent_Id(event), event, WorkflowEvent_OnWait);
            // Makes the next name the head of the queue; that run still has to wait until the
            // workflow is idle again.
            if (first != NULL)
                Dictionary_RemoveNode(workflow->EventQueue, &first);
            return WorkflowEvent_Ready(event);
        }
    }
    // A waiting "unload" keeps cancelling what runs until the workflow is
    // idle.
    if (String_EqualsNoCase(event->Name, "unload"))
        Workflow_CancelTasks(workflow);
    return WorkflowEvent_QueueWait(event);
}

static int WorkflowEvent_OnReady(void *context, const char *, const char *, const char *,
                                 Dictionary *) {
    WorkflowEvent *event = (WorkflowEvent *)context;
    WORKFLOWEVENT_CHECK(event);
    const char *id = WorkflowEvent_Id(event);
    NotificationCenter_RemoveInstanceObserver("WorkflowEvent", "Ready", id, event,
                                              WorkflowEvent_OnReady);
    NotificationCenter_AddInstanceObserver("WorkflowEvent", "Start", id, event,
                                           WorkflowEvent_OnStart);
    // Subscribed this early because the Start step fires "Complete" itself when the task cannot be
    // created.
    NotificationCenter_AddInstanceObserver("WorkflowEvent", "Complete", id, event,
                                           WorkflowEvent_OnComplete);
    event->StartTime = Time_GetTickSeconds();
    return WorkflowEvent_FireInfo(event, "Start", 0);
}

// Does nothing but drop its own subscription. If the task never starts, the final step removes it
// instead.
static int WorkflowEvent_OnTaskStart(void *context, const char *, const char *, const char *sender,
                                     Dictionary *) {
    WorkflowEvent *event = (WorkflowEvent *)context;
    WORKFLOWEVENT_CHECK(event);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", sender, event,
                                              WorkflowEvent_OnTaskStart);
    return 1;
}

// Adds to a list that the result already holds: "errors" with a in the result and b in the status
// become a, b. Duplicates stay, entries without text are skipped, and a missing status or list
// counts as success.
static int WorkflowEvent_AppendList(Dictionary *result, Dictionary *status, const char *key) {
    Dictionary *from = NULL;
    if (status == NULL || !Dictionary_GetList(status, key, &from) || from == NULL)
        return 1;
    Dictionary *to = NULL;
    if (!Dictionary_GetList(result, key, &to) || to == NULL) {
        DictionaryNode *node = NULL;
        // The key may be present with another type; it is removed so that the new list does not
        // stand beside it.
        Dictionary_RemoveKey(result, key);
        Dictionary_AddList(result, key, &to, &node);
    }
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(from, &node);
    for (; node != NULL; Dictionary_GetNextNode(from, node, &node)) {
        const char *text = NULL;
        DictionaryNode *added = NULL;
        if (Dictionary_GetNodeStringPtr(from, node, &text) && text != NULL)
            Dictionary_AddString(to, NULL, text, &added);
    }
    return 1;
}

static int WorkflowEvent_OnTaskComplete(void *context, const char *, const char *,
                                        const char *sender, Dictionary *info) {
    WorkflowEvent *event = (WorkflowEvent *)context;
    WORKFLOWEVENT_CHECK(event);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", sender, event,
                                              WorkflowEvent_OnTaskComplete);
    Task *task = event->Run;
    Dictionary *result = NULL;
    Dictionary_Create(&result);
    if (info != NULL)
        Dictionary_Copy(result, info, NULL, NULL);
    // Overrides any "successful" in the task's own info: 3 warnings and no error give 1, a single
    // error gives 0.
    Dictionary_SetBoolean(result, "successful", Task_GetErrorCount(task) == 0);
    Dictionary *status = NULL;
    Task_GetStatus(task, &status);
    WorkflowEvent_AppendList(result, status, "errors");
    WorkflowEvent_AppendList(result, status, "warnings");
    Workflow *workflow = event->Owner;
    WorkflowEvent_Complete(event, result);
    Dictionary_Delete(&result);
    // Comes after the callback, so the callback can still find the task in the workflow.
    Workflow_DropTaskTree(workflow, task);
    return 1;
}

static int WorkflowEvent_OnStart(void *context, const char *, const char *, const char *,
                                 Dictionary *) {
    WorkflowEvent *event = (WorkflowEvent *)context;
    WORKFLOWEVENT_CHECK(event);
    Workflow *workflow = event->Owner;
    NotificationCenter_RemoveInstanceObserver("WorkflowEvent", "Start", WorkflowEvent_Id(event),
                                              event, WorkflowEvent_OnStart);
    // Only the first of several overlapping runs resets the tracked ids and announces the
    // activation; later ones join it.
    if (workflow->ActiveEvents == 0) {
        Workflow_ClearTrackedIds(workflow);
        NotificationCenter_FireWithJSON("Workflow", "Activate", workflow->Class.InstanceId,
                                        "{\"sender\":\"%js\"}", workflow->Sender);
    }
    // Raised before ReadyEvents is lowered, so the sum of both never shows 0 while this run
    // changes over.
    workflow->ActiveEvents++;
    workflow->ReadyEvents--;
    Task *task = NULL;
    // A name without a task still goes through the normal completion, so the callback is called
    // and the counter and the workflow reference are given back.
    if (!Workflow_CreateTask(workflow, event->Name, NULL, event->Parent, &task)) {
        Dictionary *result = NULL;
        Dictionary_Create(&result);
        Dictionary_SetBoolean(result, "successful", 0);
        WorkflowEvent_Complete(event, result);
        Dictionary_Delete(&result);
        return 1;
    }
    event->Run = (Task *)Class_Retain(task);
    String_Copy(event->TaskId, task->Class.InstanceId, sizeof(event->TaskId));
    // Both subscriptions come before Task_Start, because the task may report its start or even its
    // end during that call.
    NotificationCenter_AddInstanceObserver("Task", "Start", event->TaskId, event,
                                           WorkflowEvent_OnTaskStart);
    NotificationCenter_AddInstanceObserver("Task", "Complete", event->TaskId, event,
                                           WorkflowEvent_OnTaskComplete);
    Task_Start(task);
    return 1;
}

static int WorkflowEvent_OnComplete(void *context, const char *, const char *, const char *,
                                    Dictionary *) {
    WorkflowEvent *event = (WorkflowEvent *)context;
    WORKFLOWEVENT_CHECK(event);
    Workflow *workflow = event->Owner;
    NotificationCenter_RemoveInstanceObserver("WorkflowEvent", "Complete", WorkflowEvent_Id(event),
                                              event, WorkflowEvent_OnComplete);
    // The task's own "Start" observer is gone once the task started; a run
    // whose task never started still has it.
    if (event->TaskId[0] != 0)
        NotificationCenter_RemoveInstanceObserver("Task", "Start", event->TaskId, event,
                                                  WorkflowEvent_OnTaskStart);
    if (workflow->ActiveEvents > 0)
        workflow->ActiveEvents--;
    // The counterpart of "Activate", fired when the last overlapping run ends. It reads the
    // workflow, so it comes before the release below.
    if (workflow->ActiveEvents == 0)
        NotificationCenter_FireWithJSON("Workflow", "Deactivate", workflow->Class.InstanceId,
                                        "{\"sender\":\"%js\"}", workflow->Sender);
    // The workflow is released through the local pointer, then the run gives up its own reference;
    // the event must not be touched after that.
    event->Owner = NULL;
    Class_Release(&workflow);
    Class_Release(&event);
    return 1;
}

// A return of 1 means only that the run was set going; its result arrives later through the
// callback. A NULL name gives 0 and calls nothing back.
static int Workflow_StartEvent(Workflow *workflow, const char *name, Task *parent, void *context,
                               WorkflowEventCallback callback, int queued) {
    WORKFLOW_CHECK(workflow);
    if (name == NULL)
        return 0;
    WorkflowEvent *event = NULL;
    WorkflowEvent_Create(workflow, parent, context, callback, &event);
    // Must be set before WorkflowEvent_Start, which chooses between the queue and the direct way
    // by it.
    event->Queued = queued ? 1 : 0;
    WorkflowEvent_Start(event, name);
    return 1;
}

int Workflow_RunTask(Workflow *workflow, const char *name, Task *parent, void *context,
                     WorkflowEventCallback callback) {
    return Workflow_StartEvent(workflow, name, parent, context, callback, 0);
}

// The first check comes after 1000 ms, so a queued run starts late even when the workflow is idle.
int Workflow_QueueTask(Workflow *workflow, const char *name, Task *parent, void *context,
                       WorkflowEventCallback callback) {
    return Workflow_StartEvent(workflow, name, parent, context, callback, 1);
}
