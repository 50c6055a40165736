// queue.cpp - the Queue object and the "Queue" task type.
#include "workflow/queue.h"

#include <string.h>

#include "core/text.h"
#include "runtime/notification.h"

// Runs a list of named actions as sub-tasks of one task, driven by notifications instead of a
// loop. The task's start loads the "actions" list and posts the queue's own "Start", whose handler
// settles the concurrency and fires "NextTask" once per slot. A "NextTask" starts at most one
// action, and that action's completion callback posts the next, so a slot stays busy until the
// list is used up or an error appears. NextIndex, Running and ErrorsBefore are the shared state
// that decides when the task completes. An attached queue skips the first step: its owner adds
// actions and then calls Queue_FireStart.
#define QUEUE_CHECK(queue) CLASS_CHECK((queue), QUEUE_MAGIC)

static int Queue_OnTaskStart(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info);
static int Queue_OnStart(void *context, const char *type, const char *name, const char *sender,
                         Dictionary *info);
static int Queue_OnNextTask(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info);

static int QueueTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    return Queue_Create((Queue **)instance, task);
}

// A const object at namespace scope is internal to its file in C++; the extern declaration in
// queue.h is what lets other files link to this table.
const TaskInterface QueueTaskInterface = {
    "Queue",
    QueueTask_Create,       // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// Shared by both constructors. Fields not set here, such as NextIndex, Running and Actions, are
// expected to start at zero.
static int Queue_CreateWith(Queue **out, Task *task, int observeStart) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK(task, TASK_MAGIC);
    *out = NULL;
    Queue *queue = (Queue *)MEMORY_ALLOC(sizeof(Queue), MEMORY_HEAP);
    Class_Begin(queue, QUEUE_MAGIC, Queue_Destroy);
    queue->Task = task;
    String_Copy(queue->TaskId, task->Class.InstanceId, sizeof(queue->TaskId));
    queue->Concurrency = 1;
    // Has to be set before Queue_Subscribe reads it and stay unchanged afterwards, because
    // Queue_Unsubscribe uses the same flag to decide which observers to remove.
    queue->ObservesStart = observeStart ? 1 : 0;
    Task_Trace(task, "Created queue - %s", queue->Class.InstanceId);
    Queue_Subscribe(queue);
    *out = queue;
    return 1;
}

int Queue_Create(Queue **out, Task *task) {
    return Queue_CreateWith(out, task, 1);
}

int Queue_CreateAttached(Queue **out, Task *task) {
    return Queue_CreateWith(out, task, 0);
}

int Queue_Delete(Queue **queue) {
    CLASS_CHECK_HANDLE(queue, QUEUE_MAGIC);
    // Drops only the owner's reference. A sub-task still running holds another one, taken in
    // Queue_OnNextTask, so the queue can live on until that callback has run.
    Class_Release(queue);
    *queue = NULL;
    return 1;
}

int Queue_Subscribe(Queue *queue) {
    QUEUE_CHECK(queue);
    if (queue->ObservesStart)
        NotificationCenter_AddInstanceObserver("Task", "Start", queue->TaskId, queue,
                                               Queue_OnTaskStart);
    NotificationCenter_AddInstanceObserver("Queue", "Start", queue->Class.InstanceId, queue,
                                           Queue_OnStart);
    NotificationCenter_AddInstanceObserver("Queue", "NextTask", queue->Class.InstanceId, queue,
                                           Queue_OnNextTask);
    return 1;
}

// Mirrors Queue_Subscribe: an observer added there needs its removal here, with the same sender id
// and callback.
int Queue_Unsubscribe(Queue *queue) {
    QUEUE_CHECK(queue);
    if (queue->ObservesStart)
        NotificationCenter_RemoveInstanceObserver("Task", "Start", queue->TaskId, queue,
                                                  Queue_OnTaskStart);
    NotificationCenter_RemoveInstanceObserver("Queue", "Start", queue->Class.InstanceId, queue,
                                              Queue_OnStart);
    NotificationCenter_RemoveInstanceObserver("Queue", "NextTask", queue->Class.InstanceId, queue,
                                              Queue_OnNextTask);
    return 1;
}

int Queue_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, QUEUE_MAGIC);
    Queue *queue = (Queue *)*handle;
    // Observers go first, so that no notification is delivered to a queue whose actions are
    // already freed.
    Queue_Unsubscribe(queue);
    for (int32_t i = 0; i < queue->ActionCount; i++)
        if (queue->Actions[i].Arguments != NULL)
            Dictionary_Delete(&queue->Actions[i].Arguments);
    // The size passed is that of the allocation, so it follows the capacity and not the number of
    // actions in use.
    if (queue->Actions != NULL)
        MEMORY_FREE(queue->Actions, sizeof(QueueAction) * queue->ActionCapacity, MEMORY_HEAP);
    return Class_End(handle, sizeof(Queue), memoryFlags, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Actions

int Queue_AddAction(Queue *queue, const char *name, Dictionary *arguments) {
    QUEUE_CHECK(queue);
    CLASS_CHECK_POINTER(name);
    // The array grows when full: 8 entries at first, then doubled, so the ninth action moves the
    // list to 16. A QueueAction pointer taken earlier is stale after that.
    if (queue->ActionCount == queue->ActionCapacity) {
        const int32_t capacity = queue->ActionCapacity == 0 ? 8 : queue->ActionCapacity * 2;
        QueueAction *actions =
            (QueueAction *)MEMORY_ALLOC(sizeof(QueueAction) * capacity, MEMORY_HEAP);
        if (queue->Actions != NULL) {
            // A plain byte copy hands the Arguments pointers over to the new block, so only the
            // old block is freed, not the dictionaries.
            memcpy(actions, queue->Actions, sizeof(QueueAction) * queue->ActionCount);
            MEMORY_FREE(queue->Actions, sizeof(QueueAction) * queue->ActionCapacity, MEMORY_HEAP);
        }
        queue->Actions = actions;
        queue->ActionCapacity = capacity;
    }
    QueueAction *action = &queue->Actions[queue->ActionCount++];
    String_Copy(action->Name, name, sizeof(action->Name));
    // NULL marks an action without arguments; Queue_Destroy deletes any other value it finds here.
    action->Arguments = NULL;
    Task_Trace(queue->Task, "New action %s", action->Name);
    if (arguments != NULL) {
        Dictionary_Create(&action->Arguments);
        Dictionary_Copy(action->Arguments, arguments, NULL, NULL);
        Dictionary_Print(action->Arguments, "Arguments");
    }
    return 1;
}

int Queue_LoadActions(Queue *queue) {
    QUEUE_CHECK(queue);
    Dictionary *definition = NULL, *actions = NULL;
    if (!Task_GetDefinition(queue->Task, &definition) ||
        !Dictionary_GetList(definition, "actions", &actions))
        return 0;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(actions, &node);
    while (node != NULL) {
        const char *text = NULL;
        // Elements that are not text are skipped without an error. Since the list is only appended
        // to, a second call would queue the same actions again.
        if (Dictionary_IsNodeType(actions, node, DICTIONARY_TYPE_STRING) &&
            Dictionary_GetNodeStringPtr(actions, node, &text) && text != NULL) {
            // Expansion works in place, so the buffer leaves room for macros that grow;
            // Queue_AddAction then cuts the result to the size of the Name field.
            char name[QUEUE_EXPANDSIZE];
            String_Copy(name, text, sizeof(name));
            Task_ExpandString(queue->Task, name, sizeof(name));
            Queue_AddAction(queue, name, NULL);
        }
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(actions, node, &next);
        node = next;
    }
    return 1;
}

int Queue_FireStart(Queue *queue) {
    QUEUE_CHECK(queue);
    return NotificationCenter_FireAfterDelay("Queue", "Start", queue->Class.InstanceId, 0, NULL);
}

int32_t Queue_GetActionCount(Queue *queue) {
    QUEUE_CHECK(queue);
    return queue->ActionCount;
}

// ---------------------------------------------------------------------------
// Running

static int Queue_OnTaskStart(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    Queue *queue = (Queue *)context;
    QUEUE_CHECK(queue);
    // Without the argument nothing would ever start, so the task is completed here with the error
    // instead of being left open.
    if (!Task_HasArgument(queue->Task, "actions")) {
        Task_Trace(queue->Task, "\"actions\" argument not defined");
        Task_AddError(queue->Task, "Task_Error_MissingArg");
        return Task_Complete(queue->Task, NULL);
    }
    Queue_LoadActions(queue);
    // An empty list is posted as well; the later handlers find nothing to run and complete the
    // task.
    return Queue_FireStart(queue);
}

static int Queue_OnStart(void *context, const char *type, const char *name, const char *sender,
                         Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    Queue *queue = (Queue *)context;
    QUEUE_CHECK(queue);
    Task *task = queue->Task;
    // Taken before the first action starts. Later checks compare for equality: with 2 errors here,
    // a third one stops new actions.
    queue->ErrorsBefore = Task_GetErrorCount(task);
    int32_t argumentType = 0;
    Task_GetArgumentType(task, "concurrentTasks", &argumentType);
    // An absent or non-numeric argument leaves the concurrency set at creation, which is 1.
    if (argumentType == DICTIONARY_TYPE_INT64 || argumentType == DICTIONARY_TYPE_FLOAT64) {
        // The negated comparison below also catches NaN, and the upper limit keeps the conversion
        // to int32_t defined.
        double value = 0;
        Task_GetNumberArgument(task, "concurrentTasks", &value);
        // Below -1 nothing would ever start and the task would never end.
        if (!(value >= -1.0) || value > 2147483647.0) {
            Task_AddError(task, "Task_Error_InvalidArg");
            return Task_Complete(task, NULL);
        }
        int32_t concurrency = (int32_t)value;
        // -1 means one slot per action. With 3 actions, both -1 and 5 give 3 slots, while 2 stays
        // 2.
        if (concurrency == -1 || concurrency > queue->ActionCount)
            concurrency = queue->ActionCount;
        queue->Concurrency = concurrency;
    }
    Task_Trace(task, "Running %d concurrent tasks", queue->Concurrency);
    if (queue->Concurrency == 0)
        return Task_Complete(task, NULL);
    const char *id = queue->Class.InstanceId;
    // One notification per slot; from then on each slot renews itself through Queue_OnSubTaskDone.
    for (int32_t i = 0; i < queue->Concurrency; i++)
        NotificationCenter_Fire("Queue", "NextTask", id, NULL);
    return 1;
}

static int Queue_OnSubTaskDone(Task *task, void *context, Dictionary *result) {
    (void)task, (void)result;
    Queue *queue = (Queue *)context;
    QUEUE_CHECK(queue);
    queue->Running--;
    // The next round is posted even when no action is left, because Queue_OnNextTask is what
    // completes the task on success. After an error nothing more is posted, and the last running
    // sub-task completes the task.
    if (Task_GetErrorCount(queue->Task) == queue->ErrorsBefore && !Task_IsCompleted(queue->Task))
        NotificationCenter_FireAfterDelay("Queue", "NextTask", queue->Class.InstanceId, 0, NULL);
    else if (queue->Running == 0)
        Task_Complete(queue->Task, NULL);
    Class_Release(&queue);  // taken when the sub-task was started
    return 1;
}

static int Queue_OnNextTask(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    Queue *queue = (Queue *)context;
    QUEUE_CHECK(queue);
    // With 3 actions and 2 slots, the first to finish starts the third action. The second finds
    // the list used up while Running is 1 and does nothing; the third brings Running to 0 and the
    // task completes.
    if (queue->NextIndex < queue->ActionCount &&
        Task_GetErrorCount(queue->Task) == queue->ErrorsBefore && !Task_IsCompleted(queue->Task)) {
        QueueAction *action = &queue->Actions[queue->NextIndex++];
        // Counted before the sub-task is started, so the decrement in the callback matches even if
        // the callback comes before Task_RunSubTask returns.
        queue->Running++;
        // The callback may come after the task dropped its handler.
        Class_Retain(queue);
        Task_RunSubTask(queue->Task, action->Name, action->Arguments, queue, Queue_OnSubTaskDone);
    }
    if (queue->Running == 0)
        Task_Complete(queue->Task, NULL);
    return 1;
}
