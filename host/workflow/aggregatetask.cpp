// aggregatetask.cpp - see aggregatetask.h. The document's top-level keys name
// tasks of the workflow: an object value is merged into that task's
// definition and run once, a list runs it once per object element. With
// "target" ("Task" or "Task.key") the whole document is merged into that one
// task's definition (or into its object key) instead.
#include "workflow/aggregatetask.h"

#include <string.h>

#include "core/text.h"
#include "docs/json.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "runtime/notification.h"
#include "workflow/basictasks-private.h"
#include "workflow/macrotask.h"
#include "workflow/workflow.h"

// Turns a JSON document, fetched from a URL or given inline, into actions on a queue attached to
// the task, then starts that queue. The "Start" notification chooses the source: inline content is
// queued at once, while a URL starts a request that a process observer drives tick by tick until
// it is done. Both routes meet in AggregateTask_StartQueue, which empties the queue, builds the
// actions and fires it. The handler carries the connection, request, ticking flag and queue
// between callbacks, so ticking has to stop before those objects are deleted. Failures complete
// the task here, whereas a started queue is left to run.
#define AGGREGATETASK_UNUSED() \
    do {                       \
        (void)type;            \
        (void)name;            \
        (void)sender;          \
        (void)info;            \
    } while (0)

// A copy of the workflow's definition of the named task (empty when there is
// none) merged with extra.
static Dictionary *AggregateTask_TaskArguments(Task *task, const char *taskName) {
    // The caller gets a dictionary to delete in either case. Working on a copy keeps the merge
    // from changing the workflow's own definition. An unknown task name is only printed, so its
    // action is still queued with just the document's values.
    Dictionary *arguments = NULL;
    Dictionary_Create(&arguments);
    Workflow *workflow = NULL;
    Dictionary *definitions = NULL;
    Dictionary *entry = NULL;
    if (Task_GetWorkflow(task, &workflow) && Workflow_GetDefinition(workflow, &definitions) &&
        definitions != NULL && Dictionary_GetDictionary(definitions, taskName, &entry) &&
        entry != NULL)
        Dictionary_Copy(arguments, entry, NULL, NULL);
    else
        Task_Print(task, "Cannot find task in workflow - %s", taskName);
    return arguments;
}

static void AggregateTask_Dump(Task *task, Dictionary *dictionary) {
    int32_t verbose = 0;
    if (Task_GetBooleanArgument(task, "verbose", &verbose) && verbose)
        Dictionary_Dump(dictionary);
}

// Each call starts from a new copy of the task's definition, so list elements for the same task do
// not see each other's values.
static void AggregateTask_AddAction(AggregateTask *handler, const char *taskName,
                                    Dictionary *object) {
    Dictionary *arguments = AggregateTask_TaskArguments(handler->Task, taskName);
    Dictionary_Merge(arguments, object, 1);
    AggregateTask_Dump(handler->Task, arguments);
    Queue_AddAction(handler->ActionQueue, taskName, arguments);
    Dictionary_Delete(&arguments);
}

// Only appends to the queue; AggregateTask_StartQueue clears it beforehand, so a direct caller
// adds to whatever is already there.
int AggregateTask_BuildActions(AggregateTask *handler, Dictionary *content) {
    CLASS_CHECK(handler, AGGREGATETASK_MAGIC);
    Task *task = handler->Task;
    AggregateTask_Dump(task, content);
    char target[AGGREGATETASK_TARGETSIZE];
    if (Task_GetStringArgument(task, "target", target, (int32_t)sizeof(target)) && target[0]) {
        // The split is at the first dot and cuts the buffer in place, leaving target as the bare
        // task name for the calls below. "Build.env" gives the task "Build" and the key "env";
        // "Build" and "Build." both merge into the whole definition.
        char *point = strchr(target, '.');
        if (point != NULL)
            *point++ = 0;
        Dictionary *arguments = AggregateTask_TaskArguments(task, target);
        Dictionary *into = arguments;
        if (point != NULL && point[0] != 0) {
            into = NULL;
            // When the key is missing or holds no dictionary, one is requested under it. If that
            // gives nothing, the merge is skipped but the action is still queued.
            if (!Dictionary_GetDictionary(arguments, point, &into) || into == NULL)
                Dictionary_SetDictionary(arguments, point, NULL, &into);
        }
        if (into != NULL)
            Dictionary_Merge(into, content, 1);
        AggregateTask_Dump(task, arguments);
        Queue_AddAction(handler->ActionQueue, target, arguments);
        Dictionary_Delete(&arguments);
        return 1;
    }
    for (DictionaryNode *node = content->Nodes.First; node != NULL; node = node->Next) {
        if (node->Key == NULL)
            continue;
        Dictionary *value = NULL;
        // Plain values such as numbers and strings name no action and are passed over without an
        // error.
        if (!Dictionary_GetNodeDictionary(content, node, &value) || value == NULL)
            continue;
        if (!Dictionary_IsList(value)) {
            AggregateTask_AddAction(handler, node->Key, value);
            continue;
        }
        // Actions follow the order of the list. For "Copy": [{...}, 3, {...}] two Copy actions are
        // queued, since the number is skipped; nested lists are skipped too, and an empty list
        // queues nothing.
        for (DictionaryNode *item = value->Nodes.First; item != NULL; item = item->Next) {
            Dictionary *object = NULL;
            if (Dictionary_GetNodeDictionary(value, item, &object) && object != NULL &&
                !Dictionary_IsList(object))
                AggregateTask_AddAction(handler, node->Key, object);
        }
    }
    return 1;
}

// Resetting the index along with the count makes the next run begin at its first action. The
// Actions array itself is kept for reuse.
static void AggregateTask_ClearActions(Queue *queue) {
    for (int32_t i = 0; i < queue->ActionCount; i++)
        if (queue->Actions[i].Arguments != NULL)
            Dictionary_Delete(&queue->Actions[i].Arguments);
    queue->ActionCount = 0;
    queue->NextIndex = 0;
}

// Clearing first keeps a second start from repeating the actions of the previous one. Callers that
// parsed a document delete it as soon as this returns, so queued actions must not depend on it.
// Content without usable entries still fires the queue, with no actions.
static void AggregateTask_StartQueue(AggregateTask *handler, Dictionary *content) {
    AggregateTask_ClearActions(handler->ActionQueue);
    AggregateTask_BuildActions(handler, content);
    Queue_FireStart(handler->ActionQueue);
}

// Declared early because the observer is removed with the same function pointer that
// AggregateTask_StartRequest registers.
static int AggregateTask_OnTick(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info);

// The flag makes repeated calls harmless: both the finished tick and AggregateTask_Unsubscribe
// come through here, and only the first removes the observer.
static void AggregateTask_StopTicking(AggregateTask *handler) {
    if (!handler->Ticking)
        return;
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(Class_ConvertToInstanceId(handler->Task), handler,
                                             AggregateTask_OnTick);
}

// 1 when the queue was started; 0 after an error was added.
static int AggregateTask_Fetched(AggregateTask *handler) {
    Task *task = handler->Task;
    WebGetRequest *request = handler->Request;
    // Both tests must pass: the request has to report success and the connection has to be free of
    // errors.
    if (!WebGetRequest_IsSuccessful(request) ||
        !WebGetConnection_IsErrorFree(handler->Connection)) {
        Task_AddError(task, "%s", "Aggregate_Error_Request");
        return 0;
    }
    const uint8_t *body = NULL;
    int64_t size = 0;
    WebGetRequest_GetBody(request, &body, &size);
    Dictionary *document = NULL;
    Dictionary_Create(&document);
    int32_t unverified = 0;
    int ok = TaskDocument_Decode(body, size, (int32_t)handler->Authenticate, document, &unverified);
    // The body is released before the result is examined, so success and failure both free it.
    // From here on only the decoded document is used.
    WebGetRequest_FreeBody(request);
    if (!ok) {
        // The decoder's unverified flag separates a document refused for its signature from one
        // that could not be read.
        Task_AddError(task, "%s",
                      unverified ? "Aggregate_Error_Authenticate" : "Aggregate_Error_Parse");
        Dictionary_Delete(&document);
        return 0;
    }
    Dictionary *root = NULL;
    // root and content refer to data held by document, so document is deleted only after the queue
    // has been built, or on an error return. Without an inner root the document itself is used.
    Dictionary_Unwrap(document, &root);
    if (root == NULL)
        root = document;
    Dictionary *content = root;
    char source[AGGREGATETASK_SOURCESIZE];
    // An absent or empty "source" keeps the whole root; a path that cannot be found is an error,
    // not an empty run.
    if (Task_GetStringArgument(task, "source", source, (int32_t)sizeof(source)) && source[0]) {
        Dictionary *owner = NULL;
        DictionaryNode *node = NULL;
        if (!Dictionary_FindNodeByPath(root, source, &owner, &node) || owner == NULL) {
            Task_Print(task, "Failed to find source path - %s", source);
            Task_AddError(task, "%s", "Aggregate_Error_Merge");
            Dictionary_Delete(&document);
            return 0;
        }
        content = owner;
    }
    AggregateTask_StartQueue(handler, content);
    Dictionary_Delete(&document);
    return 1;
}

static int AggregateTask_OnTick(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    AGGREGATETASK_UNUSED();
    AggregateTask *handler = (AggregateTask *)context;
    CLASS_CHECK(handler, AGGREGATETASK_MAGIC);
    // A tick that arrives after ticking has stopped, or without a connection, does nothing.
    if (!handler->Ticking || handler->Connection == NULL)
        return 1;
    WebGetConnection_Process(handler->Connection);
    if (!WebGetRequest_IsDone(handler->Request))
        return 1;
    // Ticking stops before the result is handled, so a finished request is processed once. Only a
    // failure completes the task here, because on success the queue has just been started.
    AggregateTask_StopTicking(handler);
    if (!AggregateTask_Fetched(handler))
        Task_Complete(handler->Task, NULL);
    return 1;
}

// The observer is added only after the fetch has begun, so a failed start leaves nothing to remove
// and the first tick finds a connection to process.
static int AggregateTask_StartRequest(AggregateTask *handler, const char *url) {
    if (!TaskDocument_StartFetch(&handler->Connection, &handler->Request, url))
        return 0;
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(Class_ConvertToInstanceId(handler->Task), handler,
                                          AggregateTask_OnTick);
    return 1;
}

static int AggregateTask_OnStart(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info) {
    AGGREGATETASK_UNUSED();
    AggregateTask *handler = (AggregateTask *)context;
    CLASS_CHECK(handler, AGGREGATETASK_MAGIC);
    Task *task = handler->Task;
    // A "url" argument takes precedence: once present, "content" is not consulted, even if the
    // request cannot be started.
    if (Task_HasArgument(task, "url")) {
        char *url = (char *)MEMORY_ALLOC(AGGREGATETASK_URLSIZE, MEMORY_HEAP);
        int ok = Task_GetPathArgument(task, "url", url, AGGREGATETASK_URLSIZE);
        if (ok) {
            // Decided before the request starts and kept in the handler, since the answer is
            // needed only when the body is decoded in a later tick.
            handler->Authenticate =
                (uint32_t)TaskDocument_IsSignatureRequired(url, TaskDocument_GetRequested(task));
            ok = AggregateTask_StartRequest(handler, url);
            if (!ok)
                Task_AddError(task, "%s", "Aggregate_Error_Request");
        }
        MEMORY_FREE(url, AGGREGATETASK_URLSIZE, MEMORY_HEAP);
        if (!ok)
            Task_Complete(task, NULL);
        return 1;
    }
    // Content written as an object in the task's definition is already parsed and goes straight to
    // the queue. A list or a string falls through to the text route below.
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    Dictionary *object = NULL;
    if (definition != NULL && Dictionary_GetDictionary(definition, "content", &object) &&
        object != NULL && !Dictionary_IsList(object)) {
        AggregateTask_StartQueue(handler, object);
        return 1;
    }
    const char *text = NULL;
    if (!Task_HasArgument(task, "content") || !Task_GetArgumentRaw(task, "content", &text) ||
        text == NULL) {
        Task_Print(task, "\"content\" argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        Task_Complete(task, NULL);
        return 1;
    }
    // Parsed as plain JSON text, never used as a format.
    int32_t length = String_Length(text);
    Dictionary *document = NULL;
    Dictionary_Create(&document);
    JSON *reader = NULL;
    Json_Create(&reader);
    Json_SetDictionary(reader, document);
    // The length is tested first, so text over the limit never reaches the parser and is reported
    // as a parse error.
    int ok = length <= AGGREGATETASK_CONTENTLIMIT && Json_ParseBuffer(reader, text, length);
    // The document is detached before the reader is deleted, because it is still read below.
    Json_SetDictionary(reader, NULL);
    Json_Delete(&reader);
    Dictionary *root = NULL;
    if (ok)
        Dictionary_Unwrap(document, &root);
    // A list at the top level is refused, since its elements carry no keys to name tasks.
    if (!ok || root == NULL || Dictionary_IsList(root)) {
        Task_AddError(task, "%s", "Aggregate_Error_Parse");
        Task_Complete(task, NULL);
    } else {
        AggregateTask_StartQueue(handler, root);
    }
    Dictionary_Delete(&document);
    return 1;
}

// The queue is created only when there is none, so subscribing again keeps the existing one.
int AggregateTask_Subscribe(AggregateTask *handler) {
    CLASS_CHECK(handler, AGGREGATETASK_MAGIC);
    if (handler->ActionQueue == NULL)
        Queue_CreateAttached(&handler->ActionQueue, handler->Task);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, AggregateTask_OnStart);
}

// The observers go first, as their callbacks use the request, connection and queue deleted below.
// The NULL tests let this run on a handler that never fetched anything.
int AggregateTask_Unsubscribe(AggregateTask *handler) {
    CLASS_CHECK(handler, AGGREGATETASK_MAGIC);
    AggregateTask_StopTicking(handler);
    BasicTask_Observe(handler, handler->Task, "Start", 0, AggregateTask_OnStart);
    if (handler->Request != NULL)
        WebGetRequest_Delete(&handler->Request);
    if (handler->Connection != NULL)
        WebGetConnection_Delete(&handler->Connection);
    if (handler->ActionQueue != NULL)
        Queue_Delete(&handler->ActionQueue);
    return 1;
}

// Unsubscribing has to come before the memory is released, because the observers hold the handler
// as their context.
int AggregateTask_Destroy(AggregateTask **handle) {
    CLASS_CHECK_HANDLE(handle, AGGREGATETASK_MAGIC);
    AggregateTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(AggregateTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int AggregateTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    AggregateTask *handler =
        (AggregateTask *)BasicTask_Begin(sizeof(AggregateTask), AGGREGATETASK_MAGIC, task,
                                         (ClassDeleteFunction)AggregateTask_Destroy);
    // Signature checking is on by default, and AggregateTask_OnStart replaces the value for each
    // URL. Inline content does not use it.
    handler->Authenticate = 1;
    AggregateTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// AggregateTask_Destroy is not listed because AggregateTask_Create hands it to BasicTask_Begin as
// the delete function.
const TaskInterface AggregateTaskInterface = {
    "Aggregate",
    AggregateTask_Create,   // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};
