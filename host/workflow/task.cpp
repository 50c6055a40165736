// task.cpp - the Task's life: creation and deletion, its operation table,
// the definition and handler binding, start, completion with its result
// sub-actions, sub-tasks and cancellation.
#include "workflow/task.h"

#include <stddef.h>

#include "core/text.h"
#include "core/ticks.h"
#include "runtime/notification.h"
#include "workflow/task-private.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static int Task_Nothing(Task *task) {
    TASK_CHECK(task);
    return 1;
}

// Slot order is the plug-in ABI; the asserts below pin it.
static const TaskTable TaskOperations = {
    Task_Nothing,                 // 0
    Task_CompleteAfterSubAction,  // 1
    Task_IsCompleted,             // 2
    Task_IsCancelled,             // 3
    Task_GetType,                 // 4
    Task_GetTimeElapsed,          // 5
    Task_GetName,                 // 6
    Task_GetNamePtr,              // 7
    Task_HasArgument,             // 8
    Task_GetArgumentRaw,          // 9
    Task_GetArgumentType,         // 10
    Task_GetStringArgument,       // 11
    Task_GetArgumentList,         // 12
    Task_GetBooleanArgument,      // 13
    Task_GetNumberArgument,       // 14
    Task_SetStatus,               // 15
    Task_SetStatusString,         // 16
    Task_SetStatusNumber,         // 17
    Task_FireStatus,              // 18
    Task_SetProgress,             // 19
    Task_RunSubAction,            // 20
    Task_RunSubTask,              // 21
    Task_Start,                   // 22
    Task_Complete,                // 23
    Task_Cancel,                  // 24
    Task_DumpDefinition,          // 25
    Task_Print,                   // 26
    Task_PrintV,                  // 27
    Task_Trace,                   // 28
    Task_ExpandString,            // 29
    Task_LoadDefinition,          // 30
    Task_HasError,                // 31
    Task_HasWarning,              // 32
    Task_GetErrorCount,           // 33
    Task_GetWarningCount,         // 34
    Task_AddError,                // 35
    Task_AddErrorCode,            // 36
    Task_GetError,                // 37
    Task_AddWarning,              // 38
    Task_GetWarning,              // 39
    Task_ClearErrors,             // 40
    Task_ClearWarnings,           // 41
    Task_SetDelayedCancel,        // 42
    Task_GetDelayedCancel,        // 43
    Task_GetWorkflow,             // 44
    Task_GetDefinition,           // 45
    Task_GetStatus,               // 46
    Task_SetMacroResolver,        // 47
    Task_GetMacroResolver,        // 48
};

// With 8-byte pointers the table takes 49 * 8 = 392 bytes and slot 20 lies at byte 160. The
// asserts catch an added or dropped slot and a shift of the pinned ones. Swapping two neighbours
// of the same signature, such as HasError and HasWarning, still compiles, so that order must be
// kept by hand.
static_assert(sizeof(TaskTable) == TASK_OPERATIONCOUNT * sizeof(void *), "Task table size");
static_assert(offsetof(TaskTable, Nothing) == 0, "Task table slot 0");
static_assert(offsetof(TaskTable, RunSubAction) == 20 * sizeof(void *), "Task table slot 20");
static_assert(offsetof(TaskTable, LoadDefinition) == 30 * sizeof(void *), "Task table slot 30");
static_assert(offsetof(TaskTable, GetMacroResolver) == 48 * sizeof(void *), "Task table slot 48");
// Plug-ins in C find the table through TaskObjectHead.
static_assert(offsetof(Task, Operations) == TASK_OBJECTHEADSIZE, "Task head size");
// Compares against the real layout of the C struct, so padding between its head and its table
// would show up here as well.
static_assert(offsetof(Task, Operations) == offsetof(TaskObjectHead, Operations),
              "Task table where TaskObjectHead puts it");

// This id is the sender of the task's notifications and the key its observers register under. The
// pointer leads into the task and lives no longer than it does.
static const char *Task_Id(Task *task) {
    return task->Class.InstanceId;
}

// ---------------------------------------------------------------------------
// Life

// Script references retain and release the task like any tracked object.
static int Task_OnInteropReference(void *context, const char *, const char *, const char *,
                                   Dictionary *info) {
    // The context is a plain pointer, which is why Task_Destroy has to remove this observer before
    // the memory goes.
    Task *task = (Task *)context;
    TASK_CHECK(task);
    int32_t addRef = 0;
    if (info != NULL && Dictionary_GetBoolean(info, "addRef", &addRef) && addRef) {
        Class_Retain(task);
        return 1;
    }
    // Anything but a true "addRef" counts as a release, even a NULL info. The last release
    // destroys the task right here, so nothing may touch it afterwards.
    Class_Release(&task);
    return 1;
}

static int Task_Destroy(Task **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, TASK_MAGIC);
    Task *task = *handle;
    // The handler goes first, while the definition, the status and the observers it may still use
    // in its Release are in place.
    Task_SetInterface(task, NULL);
    // Without a notification center there is nothing to unregister from, but the dictionaries and
    // the object are still freed.
    if (GlobalNotificationCenter != NULL) {
        NotificationCenter_RemoveInteropReferenceObserver(Task_Id(task), task,
                                                          Task_OnInteropReference);
        // A task released while running still observes its own status.
        NotificationCenter_RemoveInstanceObserver("Task", "Status", Task_Id(task), task,
                                                  Task_OnStatus);
        // Whoever recorded the task (a running-task list) drops it now, even
        // when it never completed.
        NotificationCenter_Fire("Task", "Delete", Task_Id(task), NULL);
        NotificationCenter_AssertInstance(task);
    }
    Dictionary_Delete(&task->Status);
    Dictionary_Delete(&task->Definition);
    return Class_End(handle, sizeof(Task), memoryFlags, __FILE__, __LINE__);
}

int Task_Create(Task **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    // Name, EndTime, Interface, Handler and the cancel flags are not set in this function, yet
    // later calls read them as zero, so the new object has to start zeroed.
    Task *task = (Task *)MEMORY_ALLOC(sizeof(Task), MEMORY_HEAP);
    // The header comes first, because the observer and the "Create" notification below are
    // addressed by the instance id.
    Class_Begin(task, TASK_MAGIC, (ClassDeleteFunctionEx)Task_Destroy);
    // Each task carries the whole table by value, so a plug-in finds it at a fixed offset inside
    // the object without another pointer to follow.
    task->Operations = TaskOperations;
    Trace_SetDefaults(&task->Trace, "Task", task);
    Dictionary_Create(&task->Definition);
    Dictionary_SetPrintCallback(task->Definition, task, Task_PrintDictionaryLine);
    Dictionary_Create(&task->Status);
    Dictionary_SetPrintCallback(task->Status, task, Task_PrintDictionaryLine);
    if (GlobalNotificationCenter != NULL) {
        NotificationCenter_AddInteropReferenceObserver(Task_Id(task), task,
                                                       Task_OnInteropReference);
        // Observers of "Create" run before the caller has its pointer. The task has no name,
        // definition or handler yet.
        NotificationCenter_Fire("Task", "Create", Task_Id(task), NULL);
    }
    *out = task;
    return 1;
}

// Reads the header behind the pointer, so the argument must be NULL or a live object that begins
// with a ClassHeader.
int Task_IsTask(const void *pointer) {
    return pointer != NULL && ((const ClassHeader *)pointer)->Magic == TASK_MAGIC;
}

// The workflow is not retained. Both the pointer and its id are kept, so that Task_GetLiveWorkflow
// can later tell whether the pointer is still good. NULL clears both.
int Task_SetWorkflow(Task *task, Workflow *workflow) {
    TASK_CHECK(task);
    task->Workflow = workflow;
    String_Copy(task->WorkflowId, workflow != NULL ? Class_ConvertToInstanceId(workflow) : "",
                sizeof(task->WorkflowId));
    return 1;
}

// The workflow while it lives: a task kept by a pending event may outlast
// it, and then must not reach into freed memory.
Workflow *Task_GetLiveWorkflow(Task *task) {
    if (task->Workflow == NULL || task->WorkflowId[0] == 0)
        return NULL;
    // The stored pointer is only compared, never followed, until its id resolves to the same
    // object; a freed workflow cannot be recognised from the pointer alone.
    if (Class_ConvertFromInstanceId(task->WorkflowId) != (void *)task->Workflow)
        return NULL;
    return task->Workflow;
}

int Task_GetWorkflow(Task *task, Workflow **workflow) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(workflow);
    *workflow = Task_GetLiveWorkflow(task);
    return *workflow != NULL;
}

int Task_LoadDefinition(Task *task, Dictionary *workflowDefinition, DictionaryNode *entry) {
    TASK_CHECK(task);
    CLASS_CHECK(workflowDefinition, DICTIONARY_MAGIC);
    CLASS_CHECK_POINTER(entry);
    const char *key = NULL;
    Dictionary *object = NULL;
    // The entry needs a key and an object as its value. "save": {"type": "x"} names the task
    // "save" and merges {"type": "x"} into its definition. On anything else the task is left as it
    // was.
    if (!Dictionary_GetNodeKeyPtr(workflowDefinition, entry, &key) || key == NULL)
        return 0;
    if (!Dictionary_IsNodeType(workflowDefinition, entry, DICTIONARY_TYPE_DICTIONARY) ||
        !Dictionary_GetNodeDictionary(workflowDefinition, entry, &object) || object == NULL)
        return 0;
    String_Copy(task->Name, key, TASK_NAMESIZE);
    // SubName points at the Name buffer rather than a copy, so it follows a later load. A trace
    // name of the task's own takes precedence.
    if (task->TraceName[0] == 0)
        task->Trace.SubName = task->Name;
    // This merges instead of replacing: after a second load, keys that the new object lacks are
    // still there.
    Dictionary_Merge(task->Definition, object, 1);
    // Read only after the merge, since the argument comes from the definition. Without a "verbose"
    // argument the current setting stays.
    int32_t verbose = 0;
    if (Task_GetBooleanArgument(task, "verbose", &verbose))
        Task_SetVerbose(task, verbose);
    return 1;
}

int Task_SetInterface(Task *task, const TaskInterface *record) {
    TASK_CHECK(task);
    // The old handler must be released through the record that created it, so this comes before
    // the fields are cleared. A NULL record stops after that and leaves the task unbound, which is
    // how Task_Destroy uses it.
    if (task->Interface != NULL && task->Handler != NULL && task->Interface->Release != NULL)
        task->Interface->Release(&task->Handler);
    task->Handler = NULL;
    task->Interface = NULL;
    task->TypeName[0] = 0;
    if (record == NULL)
        return 1;
    // A copy of our own: the record handed in may be a workflow's list entry.
    task->InterfaceRecord = *record;
    // The type name is copied as text too, because the record only points to it. Task_GetType
    // hands out this copy.
    String_Copy(task->TypeName, record->TypeName != NULL ? record->TypeName : "",
                sizeof(task->TypeName));
    // Bound before Create runs, so the handler can already ask the task for its type while it is
    // being made.
    task->Interface = &task->InterfaceRecord;
    // The answer is Create's own. If it fails, the interface stays bound, and Release is called
    // later only if Create left a Handler.
    if (record->Create != NULL)
        return record->Create(&task->Handler, task);
    return 1;
}

int Task_GetInterface(Task *task, const TaskInterface **record) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(record);
    *record = task->Interface;
    return task->Interface != NULL;
}

int Task_GetType(Task *task, const char **typeName) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(typeName);
    *typeName = NULL;
    // A missing interface is a programming error here, not a plain 0. Task_Start comes through
    // this call, so Task_SetInterface must have bound a record before a task is started.
    CORE_CHECK(task->Interface != NULL,
               "Assertion failed (Task->Interface != NULL)\nTask interface is not set");
    *typeName = task->TypeName;
    return 1;
}

int Task_GetName(Task *task, char *out, int32_t size) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(out);
    String_Copy(out, task->Name, size);
    return 1;
}

// Lends the task's own buffer: it is valid while the task lives and changes with the next
// Task_LoadDefinition.
int Task_GetNamePtr(Task *task, const char **name) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(name);
    *name = task->Name;
    return 1;
}

// This is the live definition, not a copy. A change made through it affects later argument reads
// and sub-actions.
int Task_GetDefinition(Task *task, Dictionary **definition) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(definition);
    *definition = task->Definition;
    return task->Definition != NULL;
}

// ---------------------------------------------------------------------------
// Start

// Copies a text argument (the first element of a list) into out and
// expands it; 0 when there is none.
static int Task_GetExpandedFirst(Task *task, const char *key, char *out, int32_t size) {
    out[0] = 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(task->Definition, key, NULL, &node) || node == NULL)
        return 0;
    Dictionary *owner = task->Definition;
    // A list such as ["Saving", "Saved"] gives "Saving" here; Task_Complete shows the second text
    // on success. An empty list counts as no text.
    if (Dictionary_IsNodeType(owner, node, DICTIONARY_TYPE_LIST)) {
        Dictionary *list = NULL;
        Dictionary_GetNodeDictionary(owner, node, &list);
        node = NULL;
        if (list == NULL || !Dictionary_GetFirstNode(list, &node) || node == NULL)
            return 0;
        // The node now belongs to the inner list, so its value has to be read through that list
        // and not through the definition.
        owner = list;
    }
    const char *text = NULL;
    if (!Dictionary_GetNodeValue(owner, node, &text, NULL))
        return 0;
    String_Copy(out, text, size);
    Task_ExpandString(task, out, size);
    return 1;
}

int Task_Start(Task *task) {
    TASK_CHECK(task);
    const char *typeName = NULL;
    Task_GetType(task, &typeName);
    task->StartTime = Time_GetTickSeconds();
    // An EndTime of 0 is what marks a task as not completed, so a task started again can complete
    // again.
    task->EndTime = 0;
    // One status observer, however often the task is started.
    NotificationCenter_RemoveInstanceObserver("Task", "Status", Task_Id(task), task, Task_OnStatus);
    // Registered before "Start" is queued, so that whatever the handler reports from its first
    // step on is merged into the status.
    NotificationCenter_AddInstanceObserver("Task", "Status", Task_Id(task), task, Task_OnStatus);

    Dictionary *info = NULL;
    Dictionary_Create(&info);
    // The info carries a copy of the definition under the task's name, so a task named "save"
    // gives {"save": {...}, "type": ..., "name": "save"}. A task without a name gets no such copy.
    if (task->Name[0] != 0) {
        Dictionary *copy = NULL;
        Dictionary_SetDictionary(info, task->Name, NULL, &copy);
        if (copy != NULL)
            Dictionary_Merge(copy, task->Definition, 1);
    }
    Dictionary_SetString(info, "type", "%s", typeName != NULL ? typeName : "");
    Dictionary_SetString(info, "name", "%s", task->Name);
    // A "workflow" text in the definition wins over the id of the live workflow. With neither, the
    // key is left out.
    const char *workflowName = NULL;
    if (Dictionary_GetStringPtr(task->Definition, "workflow", &workflowName))
        Dictionary_SetString(info, "workflow", "%s", workflowName);
    else if (Task_GetLiveWorkflow(task) != NULL)
        Dictionary_SetString(info, "workflow", "%s", task->WorkflowId);
    char text[TASK_TEXTSIZE];
    const char *title = NULL;
    if (Dictionary_GetValue(task->Definition, "title", &title, NULL)) {
        String_Copy(text, title, sizeof(text));
        Task_ExpandString(task, text, sizeof(text));
        Dictionary_SetString(info, "title", "%s", text);
    }
    // The opening text travels in the "Start" info only; this function does not put it into
    // task->Status.
    if (Task_GetExpandedFirst(task, "status", text, sizeof(text)))
        Dictionary_SetString(info, "status", "%s", text);
    // Never inside this call: the handler starts on a later step.
    NotificationCenter_FireAfterDelay("Task", "Start", Task_Id(task), 0, info);
    Dictionary_Delete(&info);
    // A 1 means that the start is queued, not that the handler has run.
    return 1;
}

// ---------------------------------------------------------------------------
// Completion

static int Task_FinishCompletion(Task *task, TaskEvent *event) {
    // EndTime is set before Completing is dropped and before "Complete" fires, so Task_Complete
    // stays closed throughout and observers already see the task as completed.
    task->EndTime = Time_GetTickSeconds();
    task->Completing = 0;
    Dictionary *result = NULL;
    TaskEvent_GetResult(event, &result);
    NotificationCenter_Fire("Task", "Complete", Task_Id(task), result);
    // Removed only after "Complete" was fired, so a status set by one of its observers is still
    // merged.
    NotificationCenter_RemoveInstanceObserver("Task", "Status", Task_Id(task), task, Task_OnStatus);
    // The event retains the task from its start until its callback ran. Ending it may drop the
    // last reference, so it comes last and the task is not touched afterwards.
    TaskEvent_Complete(event, NULL);
    return 1;
}

// Last link of the chain: "success" or "failure", then "complete", then the finish. The completion
// event travels through it as context, and the results of the sub-actions are not used.
static int Task_OnCompleteActionDone(Task *task, void *context, Dictionary *) {
    return Task_FinishCompletion(task, (TaskEvent *)context);
}

static int Task_OnResultActionDone(Task *task, void *context, Dictionary *) {
    return Task_RunSubAction(task, "complete", context, Task_OnCompleteActionDone);
}

int Task_Complete(Task *task, Dictionary *result) {
    TASK_CHECK(task);
    // A repeated call answers 1 and does nothing, also while the result sub-actions are still
    // running.
    if (task->Completing || Task_IsCompleted(task))
        return 1;
    // Completing bridges the time until Task_FinishCompletion, which may come much later. Until
    // then EndTime stays 0 and Task_IsCompleted answers 0.
    task->Completing = 1;
    task->EndTime = 0;
    // The outcome is settled once, here. Errors that the result sub-actions add later reach the
    // status but no longer change "successful" or the action chosen.
    int cancelled = Task_IsCancelled(task);
    int successful = Task_GetErrorCount(task) == 0 && !cancelled;
    if (successful) {
        Dictionary *list = NULL;
        DictionaryNode *second = NULL;
        const char *text = NULL;
        // Index 1 is the second text: ["Saving", "Saved"] shows "Saved". A plain text or a list of
        // one leaves the status as it is.
        if (Dictionary_GetList(task->Definition, "status", &list) && list != NULL &&
            Dictionary_GetNodeAt(list, 1, NULL, &second) && second != NULL &&
            Dictionary_GetNodeValue(list, second, &text, NULL)) {
            char status[TASK_TEXTSIZE];
            String_Copy(status, text, sizeof(status));
            Task_ExpandString(task, status, sizeof(status));
            Task_SetStatus(task, status);
        }
    }

    TaskEvent *event = NULL;
    TaskEvent_Create(&event);
    TaskEvent_SetTask(event, task);
    if (result != NULL)
        TaskEvent_MergeResult(event, result);
    Dictionary *flags = NULL;
    Dictionary_Create(&flags);
    Dictionary_SetBoolean(flags, "successful", successful);
    Dictionary_SetBoolean(flags, "cancelled", cancelled);
    TaskEvent_MergeResult(event, flags);
    Dictionary_Delete(&flags);
    // From here the event holds the task, which must outlive this call because the sub-actions may
    // end later.
    TaskEvent_Start(event, task->Name);

    // A cancelled task runs none of "success", "failure" and "complete"; it finishes within this
    // call.
    if (cancelled) {
        Task_Trace(task, "Cancelled");
        return Task_FinishCompletion(task, event);
    }
    Task_Trace(task, "Completed");
    // The definition need not have the key: Task_RunSubAction then runs an empty event whose
    // callback still carries the chain on. One error and no cancel, for example, picks "failure".
    Task_RunSubAction(task, successful ? "success" : "failure", event, Task_OnResultActionDone);
    return 1;
}

// Has the shape of a TaskEventCallback, so a handler can pass it to Task_RunSubAction to end its
// task along with the sub-action. The sub-action's result is dropped.
int Task_CompleteAfterSubAction(Task *task, void *, Dictionary *) {
    return Task_Complete(task, NULL);
}

int Task_IsCompleted(Task *task) {
    TASK_CHECK(task);
    return task->EndTime != 0;
}

// Cancellation has no flag of its own; it is an error id in the status. A delayed request that
// only set CancelRequested does not count yet.
int Task_IsCancelled(Task *task) {
    return Task_HasError(task, "Task_Error_Cancelled");
}

int Task_GetTimeElapsed(Task *task, double *seconds) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(seconds);
    // The time stands still once the task has completed: started at 10.0 and ended at 12.5, it
    // stays 2.5. While the result sub-actions run it still grows.
    double end = Task_IsCompleted(task) ? task->EndTime : Time_GetTickSeconds();
    *seconds = end - task->StartTime;
    return 1;
}

// ---------------------------------------------------------------------------
// Sub-actions and sub-tasks

static int Task_OnSubTaskDelete(void *context, const char *, const char *, const char *sender,
                                Dictionary *);

static void Task_StopWatchingSubTask(TaskEvent *event, const char *sender);

static int Task_OnSubTaskComplete(void *context, const char *, const char *, const char *sender,
                                  Dictionary *info) {
    TaskEvent *event = (TaskEvent *)context;
    TASKEVENT_CHECK(event);
    // Both observers go before the event ends, since they hold it as a plain pointer and the
    // sub-task's later "Delete" must not reach an event that may be gone.
    Task_StopWatchingSubTask(event, sender);
    // Only the id arrives with the notification. If it no longer resolves to a task, the lists are
    // skipped but the event still ends.
    Task *subTask = (Task *)Class_ConvertFromInstanceId(sender);
    if (Task_IsTask(subTask) && event->Task != NULL) {
        // Straight into the parent's lists: no "Task"/"Error", no filter.
        Task_AppendStatusList(event->Task->Status, subTask->Status, "errors");
        // The errors now count for the parent as well. A cancelled sub-task hands over
        // "Task_Error_Cancelled" with them, after which Task_IsCancelled is true for the parent
        // too.
        Task_AppendStatusList(event->Task->Status, subTask->Status, "warnings");
    }
    // Comes after the merge because the callback may complete the parent, as
    // Task_CompleteAfterSubAction does, and the sub-task's errors must be in place to make that a
    // failure.
    TaskEvent_Complete(event, info);
    return 1;
}

// A sub-task released before it completed still ends its event, so the
// caller's callback runs and the parent is not held forever.
static int Task_OnSubTaskDelete(void *context, const char *, const char *, const char *sender,
                                Dictionary *) {
    TaskEvent *event = (TaskEvent *)context;
    TASKEVENT_CHECK(event);
    Task_StopWatchingSubTask(event, sender);
    // Ends without a result, and nothing is merged into the parent's lists on this path.
    TaskEvent_Complete(event, NULL);
    return 1;
}

// Takes off both observers, whichever of the two fired, so that one sub-task ends its event by one
// path only.
static void Task_StopWatchingSubTask(TaskEvent *event, const char *sender) {
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", sender, event,
                                              Task_OnSubTaskComplete);
    NotificationCenter_RemoveInstanceObserver("Task", "Delete", sender, event,
                                              Task_OnSubTaskDelete);
}

// An event that runs nothing: the callback still comes, with no result,
// after the event's queued notifications.
static int Task_RunEmptySubAction(Task *task, const char *name, void *context,
                                  TaskEventCallback callback) {
    TaskEvent *event = NULL;
    TaskEvent_Create(&event);
    TaskEvent_SetTask(event, task);
    TaskEvent_SetCallback(event, context, callback);
    TaskEvent_Start(event, name);
    TaskEvent_Complete(event, NULL);
    return 1;
}

int Task_RunSubAction(Task *task, const char *key, void *context, TaskEventCallback callback) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(key);
    DictionaryNode *node = NULL;
    Dictionary_FindNode(task->Definition, key, NULL, &node);
    // A plain text names the task to run: "success": "notify" runs "notify" without arguments.
    if (node != NULL && Dictionary_IsNodeType(task->Definition, node, DICTIONARY_TYPE_STRING)) {
        const char *name = NULL;
        Dictionary_GetNodeStringPtr(task->Definition, node, &name);
        Task_RunSubTask(task, name, NULL, context, callback);
        // Answers 1 even if Task_RunSubTask refused, because the callback comes in that case as
        // well.
        return 1;
    }
    Dictionary *object = NULL;
    const char *action = NULL;
    if (node != NULL && Dictionary_IsNodeType(task->Definition, node, DICTIONARY_TYPE_DICTIONARY) &&
        Dictionary_GetNodeDictionary(task->Definition, node, &object) && object != NULL &&
        Dictionary_GetStringPtr(object, "action", &action)) {
        // {"action": "notify", "level": 2} runs "notify" with {"level": 2}. The object is copied
        // first, since removing "action" in place would change the definition for the next run.
        Dictionary *arguments = NULL;
        Dictionary_Create(&arguments);
        Dictionary_Merge(arguments, object, 1);
        Dictionary_RemoveKey(arguments, "action");
        Task_RunSubTask(task, action, arguments, context, callback);
        Dictionary_Delete(&arguments);
        return 1;
    }
    // Reached for a missing key, a list, or an object without "action".
    return Task_RunEmptySubAction(task, key, context, callback);
}

int Task_RunSubTask(Task *task, const char *name, Dictionary *arguments, void *context,
                    TaskEventCallback callback) {
    TASK_CHECK(task);
    CLASS_CHECK_POINTER(name);
    // Expansion writes into its buffer, and name may point straight into the definition, so it
    // works on a copy.
    char expanded[TASK_SUBTASKNAMESIZE];
    String_Copy(expanded, name, sizeof(expanded));
    Task_ExpandString(task, expanded, sizeof(expanded));
    Task_Trace(task, "Running subtask %s", expanded);

    // The event is started before anything can fail, so each refusal below ends it and the
    // callback still comes. An answer of 0 means that no sub-task was started, and the caller must
    // not call its callback itself.
    TaskEvent *event = NULL;
    TaskEvent_Create(&event);
    TaskEvent_SetTask(event, task);
    TaskEvent_SetCallback(event, context, callback);
    TaskEvent_Start(event, expanded);

    // While the application shuts down only "unload" and what it runs may
    // start more work.
    if (WorkflowApp_IsShuttingDown() && !String_EqualsNoCase(task->Name, "unload")) {
        Task *ancestor = NULL;
        // Without a live workflow no "unload" ancestor can be looked up, so the sub-task is
        // refused.
        if (Task_GetLiveWorkflow(task) == NULL ||
            !Workflow_FindAncestorTask(Task_GetLiveWorkflow(task), task, "unload", &ancestor)) {
            Task_Trace(task, "Shutdown prevented subtask from running (%s)", expanded);
            TaskEvent_Complete(event, NULL);
            return 0;
        }
    }

    Task *subTask = NULL;
    if (Task_GetLiveWorkflow(task) == NULL ||
        !Workflow_CreateTask(Task_GetLiveWorkflow(task), expanded, arguments, task, &subTask) ||
        subTask == NULL) {
        // The error goes to the parent, which then completes with "failure" unless its
        // "ignoreError" covers this id.
        Task_AddError(task, "Task_Error_MissingSubTask");
        TaskEvent_Complete(event, NULL);
        return 0;
    }
    // Both observers are in place before Task_Start, so no end of the sub-task can be missed.
    NotificationCenter_AddInstanceObserver("Task", "Complete", Task_Id(subTask), event,
                                           Task_OnSubTaskComplete);
    NotificationCenter_AddInstanceObserver("Task", "Delete", Task_Id(subTask), event,
                                           Task_OnSubTaskDelete);
    Task_Start(subTask);
    return 1;
}

// ---------------------------------------------------------------------------
// Cancellation

int Task_Cancel(Task *task) {
    TASK_CHECK(task);
    // A completed task, one already cancelled and one with a request pending all answer 0, so
    // "Cancel" is fired at most once per request.
    if (Task_IsCompleted(task) || Task_IsCancelled(task) || task->CancelRequested)
        return 0;
    // Here the request is only recorded and announced. The task keeps running, and it is up to
    // whoever handles "Cancel" to wind it up and complete it.
    if (task->DelayedCancel) {
        Task_Trace(task, "Delayed cancel");
        task->CancelRequested = 1;
        NotificationCenter_Fire("Task", "Cancel", Task_Id(task), NULL);
        return 1;
    }
    Task_Trace(task, "Immediate cancel");
    // The error must come before Task_Complete, which recognises a cancellation by finding this id
    // among the errors and then skips the result sub-actions.
    Task_AddError(task, "Task_Error_Cancelled");
    Task_Complete(task, NULL);
    return 1;
}

int Task_SetDelayedCancel(Task *task, int32_t flag) {
    TASK_CHECK(task);
    // Any nonzero flag is stored as 1. It is read when Task_Cancel is called, so it has to be set
    // before then.
    task->DelayedCancel = flag != 0;
    return 1;
}

int Task_GetDelayedCancel(Task *task, int32_t *flag) {
    TASK_CHECK(task);
    CLASS_CHECK_OUT(flag);
    *flag = (int32_t)task->DelayedCancel;
    return 1;
}
