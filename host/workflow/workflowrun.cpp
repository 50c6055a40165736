// workflowrun.cpp - see workflowrun.h: the fetch, the preparation of the
// fetched document, the local run, the launch of the elevated worker with
// the exchange of the run over the end point, and the worker side.
#include "workflow/workflowrun.h"

#include <stddef.h>
#include <string.h>

#include "core/text.h"
#include "core/url.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "workflow/basictasks-private.h"
#include "workflow/launchtask.h"
#include "workflow/macrotask.h"
#include "workflow/workflow-private.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// Fetches a workflow document, prepares it and runs it in a nested workflow here or, when
// elevation is wanted and this process lacks it, in a worker process. The task's start begins the
// fetch, process ticks drive it, and WorkflowRun_Prepare picks the side. A local run ends with the
// nested "unload" event, a remote one with a "Complete" addressed to the task. The worker is sent
// the task's definition rather than the fetched document, so it builds a task of the same kind and
// fetches the document itself. The end point and two run counters are shared by all runs of the
// process.
#define WORKFLOWRUN_REMOTE_MAGIC 0x3f61a2c7u
#define WORKFLOWRUN_GUIDSIZE STRING_GUID_SIZE
// Room for a name, the dot, a GUID and the terminator, as in "load.<guid>".
#define WORKFLOWRUN_KEYSIZE (WORKFLOWRUN_NAMESIZE + WORKFLOWRUN_GUIDSIZE + 2)

// Works only in handlers whose parameters have exactly these names. It merely silences warnings,
// so a handler may still use one of them, as WorkflowRun_OnConnected does with sender.
#define WORKFLOWRUN_UNUSED() \
    do {                     \
        (void)type;          \
        (void)name;          \
        (void)sender;        \
        (void)info;          \
    } while (0)

// Belongs to one task and lives as long as its interface object, which is longer than the run:
// after completion the nested workflow stays available for macro lookups.
typedef struct WorkflowRun {
    ClassHeader Class;
    struct Task *Task;
    WebGetConnection *Connection;
    WebGetRequest *Request;
    Workflow *Nested;  // none until a local run starts
    // The address after macro expansion; the fetch, the signature rule and the "workflowUrl" macro
    // all use this one text.
    char Url[WORKFLOWRUN_URLSIZE];
    // Owned by the run. The root taken out of it is handed on without being freed separately.
    Dictionary *Document;
    Process *Worker;  // the launched worker, or none
    uint32_t Verify;  // the document must be a verified signature
    // Set exactly while the process observer is registered. The fetch and later the worker use the
    // same observer, one after the other.
    uint32_t Ticking;
    // Set while the "Connected" observer is registered, so that it is added and removed once.
    uint32_t WaitingConnected;
    uint32_t WaitingRunning;
    // Keeps a second cancel from queueing another "unload".
    uint32_t UnloadQueued;
    uint32_t Sent;  // the run went to the worker
    // A copy of the nested workflow's id. "WorkflowEvent" notifications of all workflows arrive
    // here, and this id picks out the right ones.
    char NestedId[CLASS_INSTANCEIDSIZE];
    // The worker process object's instance id, empty until a worker is created; while it is empty
    // there is nothing to observe.
    char WorkerSender[CLASS_INSTANCEIDSIZE];
    // The address made for this run's worker. It stays empty when the run uses a connection that
    // already exists.
    char WorkerUrl[NOTIFICATIONENDPOINT_URLSIZE];
} WorkflowRun;

// Process-wide state of the worker side.
static NotificationEndPoint *WorkflowRunEndPoint = NULL;
// Runs accepted by this process whose "Stop" has not been handled yet; it goes up in
// WorkflowRun_OnRemoteStart and down in WorkflowRun_OnRemoteStop.
static int32_t WorkflowRunRemoteCount = 0;
// Runs accepted since the process started; it never goes down.
static int32_t WorkflowRunRemoteTotal = 0;

static const char *WorkflowRun_EndPointId(void) {
    return WorkflowRunEndPoint != NULL ? Class_ConvertToInstanceId(WorkflowRunEndPoint) : NULL;
}

// ---------------------------------------------------------------------------
// The signature rule

int32_t WorkflowRun_IsSignatureRequired(const char *url, int32_t requested) {
    // The order of the tests matters: authentication switched off beats an explicit request, and a
    // request beats the scheme. An https address without a request gives 0, a file address gives
    // 1.
    if (!Authenticate_Enabled())
        return 0;
    if (requested)
        return 1;
    if (url == NULL)
        return 1;
    if (Url_HasScheme(url, "https"))
        return 0;
    // Only an address literal the client itself treats as private or
    // loopback; a whitelisted name still needs the signature (the document
    // launches programs, elevated ones too).
    char host[WORKFLOWRUN_NAMESIZE * 2];
    // Other schemes, and addresses whose host cannot be read into the buffer, need the signature.
    if (!Url_HasScheme(url, "http") || !Url_GetHost(url, host, (int32_t)sizeof(host)))
        return 1;
    return WebGet_IsPrivateHost(host) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Fetch

static int WorkflowRun_OnTick(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info);
static int WorkflowRun_Prepare(WorkflowRun *run, Dictionary *document);

static void WorkflowRun_StopTicking(WorkflowRun *run) {
    // Lets the fetch, a cancel, the completion and the destructor all call this without removing
    // the observer twice.
    if (!run->Ticking)
        return;
    run->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(Class_ConvertToInstanceId(run->Task), run,
                                             WorkflowRun_OnTick);
}

static int WorkflowRun_StartFetch(WorkflowRun *run) {
    if (run->Connection == NULL || run->Request == NULL)
        return 0;
    WebGetRequest_Reset(run->Request);
    WebGetRequest_SetUrl(run->Request, run->Url);
    WebGetRequest_SetDataToMemory(run->Request);
    // The body is collected in memory, so its size is capped.
    WebGetRequest_SetBodySizeLimit(run->Request, WORKFLOW_MAXDOCUMENTSIZE);
    if (!WebGetConnection_AddRequest(run->Connection, run->Request))
        return 0;
    // Ticking starts only after the connection has accepted the request; after a failure there is
    // no observer to take back.
    run->Ticking = 1;
    NotificationCenter_AddProcessObserver(Class_ConvertToInstanceId(run->Task), run,
                                          WorkflowRun_OnTick);
    return 1;
}

// The decoded root when it is one object; NULL otherwise.
static Dictionary *WorkflowRun_Root(Dictionary *document) {
    DictionaryNode *first = NULL;
    int32_t count = 0;
    int32_t type = 0;
    Dictionary_GetCount(document, &count);
    Dictionary_GetFirstNode(document, &first);
    // Exactly one entry, and that an object, counts as a document. A list or two entries at the
    // top give NULL, which the caller reports as a parse error.
    if (count != 1 || first == NULL || !Dictionary_GetNodeType(document, first, &type) ||
        type != DICTIONARY_TYPE_DICTIONARY)
        return NULL;
    Dictionary *root = NULL;
    Dictionary_Unwrap(document, &root);
    return root;
}

static void WorkflowRun_Fetched(WorkflowRun *run) {
    Task *task = run->Task;
    // Both have to be good: the connection without an error and the request with a successful
    // answer.
    if (!WebGetConnection_IsErrorFree(run->Connection) ||
        !WebGetRequest_IsSuccessful(run->Request)) {
        Task_AddError(task, "%s", "WorkflowRun_Error_Request");
        Task_Complete(task, NULL);
        return;
    }
    const uint8_t *body = NULL;
    int64_t size = 0;
    WebGetRequest_GetBody(run->Request, &body, &size);
    int32_t unverified = 0;
    // Reads the body that the request still owns, so it has to run before WebGetRequest_FreeBody.
    int ok = TaskDocument_Decode(body, size, (int32_t)run->Verify, run->Document, &unverified);
    WebGetRequest_FreeBody(run->Request);
    Dictionary *root = ok ? WorkflowRun_Root(run->Document) : NULL;
    // A document that fails its verification reports the authentication error; every other failure
    // up to here, a wrong root shape included, reports the parse error.
    if (root == NULL) {
        Task_AddError(task, "%s",
                      unverified ? "WorkflowRun_Error_Authenticate" : "WorkflowRun_Error_Parse");
        Task_Complete(task, NULL);
        return;
    }
    WorkflowRun_Prepare(run, root);
}

static int WorkflowRun_OnTick(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    if (!run->Ticking || run->Connection == NULL)
        return 1;
    // Once a worker exists the fetch is over, and the ticks serve the process object, whose
    // progress leads to its "Ready" and "Complete".
    if (run->Worker != NULL) {
        Process_Process(run->Worker);
        return 1;
    }
    WebGetConnection_Process(run->Connection);
    if (!WebGetRequest_IsDone(run->Request))
        return 1;
    // Must come before the next call, which can launch the worker and start ticking again;
    // stopping afterwards would cut the worker off from its ticks.
    WorkflowRun_StopTicking(run);
    WorkflowRun_Fetched(run);
    return 1;
}

// ---------------------------------------------------------------------------
// Preparation

// Copies "progressId" and "progressTaskName" of from into to.
static void WorkflowRun_CopyProgressKeys(Dictionary *to, Dictionary *from) {
    static const char *const keys[2] = {"progressId", "progressTaskName"};
    for (int32_t i = 0; i < 2; i++) {
        DictionaryNode *node = NULL;
        // A key that the source lacks leaves the target's own value alone.
        if (Dictionary_FindNode(from, keys[i], NULL, &node) && node != NULL)
            Dictionary_MergeNode(to, from, node, DICTIONARY_MERGE_OVERWRITE);
    }
}

// For each object entry of from whose name D also holds as an object, the
// two progress keys of from's entry go into D's.
static void WorkflowRun_MergeProgress(Dictionary *document, Dictionary *from) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(from, &node);
    for (; node != NULL; Dictionary_GetNextNode(from, node, &node)) {
        Dictionary *entry = NULL;
        Dictionary *target = NULL;
        if (node->Key == NULL || !Dictionary_IsNodeType(from, node, DICTIONARY_TYPE_DICTIONARY) ||
            !Dictionary_GetNodeDictionary(from, node, &entry) || entry == NULL)
            continue;
        // Only entries the document already has are touched; progress for unknown names creates
        // nothing.
        if (!Dictionary_GetDictionary(document, node->Key, &target) || target == NULL)
            continue;
        WorkflowRun_CopyProgressKeys(target, entry);
    }
}

// Renames D's entry key to to; 1 when there was one.
static int WorkflowRun_MoveEntry(Dictionary *document, const char *key, const char *to) {
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(document, key, NULL, &node) || node == NULL)
        return 0;
    // Only the key changes. WorkflowRun_ApplyEventArguments relies on that when it writes to an
    // entry it looked up before the rename.
    return Dictionary_SetNodeKey(document, node, to) ? 1 : 0;
}

// The entry may be set even when the result is 0, namely for an object of another type, so callers
// go by the return value.
static int WorkflowRun_IsMacroEntry(Dictionary *document, const char *key, Dictionary **entry) {
    *entry = NULL;
    const char *type = NULL;
    if (!Dictionary_GetDictionary(document, key, entry) || *entry == NULL)
        return 0;
    return Dictionary_GetStringPtr(*entry, "type", &type) && type != NULL &&
           String_EqualsNoCase(type, "macro");
}

// The "load" macro task of the run: the document's own when it is one,
// else a new one that runs the document's former "load" (moved to
// "load.<guid>") once the macros are set. Its "keyValuePairs" object is
// returned.
static Dictionary *WorkflowRun_PrepareLoad(Dictionary *document, const char *guid) {
    Dictionary *load = NULL;
    Dictionary *pairs = NULL;
    // The document's own macro task is extended in place, so its other settings, such as what it
    // runs on completion, are kept.
    if (WorkflowRun_IsMacroEntry(document, "load", &load)) {
        if (!Dictionary_GetDictionary(load, "keyValuePairs", &pairs) || pairs == NULL)
            Dictionary_SetDictionary(load, "keyValuePairs", NULL, &pairs);
        const char *key = NULL;
        DictionaryNode *value = NULL;
        // Turns the single form into a pair: key "color" with value "red" becomes "color": "red"
        // under "keyValuePairs". This way the value may be of any type.
        if (Dictionary_GetStringPtr(load, "key", &key) && key != NULL &&
            Dictionary_FindNode(load, "value", NULL, &value) && value != NULL) {
            char name[WORKFLOWRUN_NAMESIZE];
            String_Copy(name, key, sizeof(name));
            // The node arrives under its old key "value" and gets its real name in the next step.
            Dictionary_MergeNode(pairs, load, value, DICTIONARY_MERGE_OVERWRITE);
            DictionaryNode *moved = NULL;
            if (Dictionary_FindNode(pairs, "value", NULL, &moved) && moved != NULL)
                Dictionary_SetNodeKey(pairs, moved, name);
            // Both go once the pair exists, so the macro is defined in one place only.
            Dictionary_RemoveKey(load, "key");
            Dictionary_RemoveKey(load, "value");
        }
        return pairs;
    }
    char moved[WORKFLOWRUN_KEYSIZE];
    // The GUID keeps the new name from meeting an entry that the document already has.
    String_Print(moved, sizeof(moved), "load.%s", guid);
    int hadLoad = WorkflowRun_MoveEntry(document, "load", moved);
    Dictionary_SetDictionary(document, "load", NULL, &load);
    Dictionary_SetString(load, "type", "%s", "macro");
    // Without a former "load" the generated task sets the macros and runs nothing after them.
    if (hadLoad)
        Dictionary_SetString(load, "complete", "%s", moved);
    Dictionary_SetDictionary(load, "keyValuePairs", NULL, &pairs);
    return pairs;
}

// The order of the merges sets the precedence. Say the document has A=1, the parent A=2 and the
// task A=3: the first merge gives 2, the task's own gives 3, and with equal rights the last merge
// puts 2 back. With different rights 3 stays.
static void WorkflowRun_AddMacros(WorkflowRun *run, Dictionary *pairs, Workflow *parent,
                                  int32_t sameRights) {
    Task *task = run->Task;
    Dictionary *macros = NULL;
    if (parent != NULL && Workflow_GetMacros(parent, &macros) && macros != NULL)
        Dictionary_Merge(pairs, macros, 1);
    Dictionary *definition = NULL;
    Dictionary *own = NULL;
    Task_GetDefinition(task, &definition);
    // "_macros" is what a host sends along with a run; when it is present, the task's plain
    // "macros" is not looked at.
    if (definition != NULL &&
        ((Dictionary_GetDictionary(definition, "_macros", &own) && own != NULL) ||
         (Dictionary_GetDictionary(definition, "macros", &own) && own != NULL)))
        Dictionary_MergeNodes(pairs, own, NULL,
                              DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_INSERTFRONT);
    if (sameRights && parent != NULL && macros != NULL)
        Dictionary_Merge(pairs, macros, 1);
    // Set after all merges, so these names describe this document even if the parent has macros of
    // the same name.
    Dictionary_SetString(pairs, "workflowUrl", "%s", run->Url);
    if (String_StartsWithNoCase(run->Url, "file://")) {
        char path[PATH_CAPACITY];
        if (Path_FromFileUrl(run->Url, path)) {
            // Stored before the same buffer is cut down to the directory.
            Dictionary_SetString(pairs, "workflowPath", "%s", path);
            Path_RemoveFileName(path);
            Dictionary_SetString(pairs, "workflowDirectory", "%s", path);
        }
    }
}

// The "start", "load" and "unload" arguments name entries of the document
// that take those events' places. The generated "load" macro task keeps
// its place: its "complete" runs the named entry instead, so the run's
// macros are set either way.
static void WorkflowRun_ApplyEventArguments(Task *task, Dictionary *document, const char *guid) {
    // With "start" set to "setup" and GUID G, the document's "start" becomes "start.G" and "setup"
    // becomes "start". The index 1 below is "load", which is handled apart.
    static const char *const events[3] = {"start", "load", "unload"};
    for (int32_t i = 0; i < 3; i++) {
        if (!Task_HasArgument(task, events[i]))
            continue;
        char target[WORKFLOWRUN_NAMESIZE];
        Task_GetStringArgument(task, events[i], target, sizeof(target));
        char moved[WORKFLOWRUN_KEYSIZE];
        String_Print(moved, sizeof(moved), "%s.%s", events[i], guid);
        Dictionary *entry = NULL;
        if (i == 1) {
            Dictionary *load = NULL;
            if (!Dictionary_GetDictionary(document, "load", &load) || load == NULL)
                continue;
            // The document's former load was moved aside already; naming
            // "load" itself means that one.
            const char *complete = String_EqualsNoCase(target, "load") ? moved : target;
            if (Dictionary_GetDictionary(document, complete, &entry) && entry != NULL) {
                // Keeps the name that was asked for, since the entry now runs under another one.
                Dictionary_SetString(entry, "_name", "%s", target);
                Dictionary_SetString(load, "complete", "%s", complete);
            } else {
                Task_Print(task, "Cannot find task %s", target);
                // The macros are still set; only the task that would have followed them is
                // dropped.
                Dictionary_RemoveKey(load, "complete");
            }
            continue;
        }
        // Frees the event's name before the chosen entry takes it.
        WorkflowRun_MoveEntry(document, events[i], moved);
        // An argument that names the event itself means the entry that was just moved aside, so it
        // ends up back in its place.
        const char *from = String_EqualsNoCase(target, events[i]) ? moved : target;
        if (Dictionary_GetDictionary(document, from, &entry) && entry != NULL) {
            WorkflowRun_MoveEntry(document, from, events[i]);
            Dictionary_SetString(entry, "_name", "%s", target);
        } else {
            Task_Print(task, "Cannot find task %s", target);
        }
    }
}

static int WorkflowRun_RunLocal(WorkflowRun *run, Dictionary *document);
static int WorkflowRun_RunRemote(WorkflowRun *run);
static int WorkflowRun_ObserveEndPoint(WorkflowRun *run, int32_t on);

static int WorkflowRun_Prepare(WorkflowRun *run, Dictionary *document) {
    Task *task = run->Task;
    int32_t elevated = 0;
    Task_GetBooleanArgument(task, "elevated", &elevated);
    // Reduced to 0 or 1, because it is compared with the process state by equality below.
    elevated = elevated ? 1 : 0;
    uint32_t processElevated = 0;
    Platform_IsElevated(&processElevated);
    const int32_t isElevated = processElevated ? 1 : 0;
    Task_Print(task, "Is elevated (%s)", isElevated ? "true" : "false");
    Task_Print(task, "Run elevated (%s)", elevated ? "true" : "false");
    char guid[WORKFLOWRUN_GUIDSIZE];
    String_GenerateGuid(guid, sizeof(guid));

    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    Workflow *parent = NULL;
    Task_GetWorkflow(task, &parent);
    // Also false for a run that asks for no elevation inside an elevated process. Such a run stays
    // local but gets neither the parent's progress keys nor its macros a second time.
    const int32_t sameRights = elevated == isElevated;

    // Progress ids that came along from a host; in the worker they stand in for the parent
    // definition used below.
    Dictionary *progress = NULL;
    if (definition != NULL && Dictionary_GetDictionary(definition, "_progress", &progress) &&
        progress != NULL)
        WorkflowRun_MergeProgress(document, progress);
    Dictionary *parentDefinition = NULL;
    if (sameRights && parent != NULL && Workflow_GetDefinition(parent, &parentDefinition))
        WorkflowRun_MergeProgress(document, parentDefinition);

    // First of the three steps: the macros go into the pairs it returns, and the event arguments
    // change the "complete" of the "load" task it leaves behind.
    Dictionary *pairs = WorkflowRun_PrepareLoad(document, guid);
    WorkflowRun_AddMacros(run, pairs, parent, sameRights);
    WorkflowRun_ApplyEventArguments(task, document, guid);

    // The only case that needs the worker is wanted 1 and present 0. The document prepared above
    // is not sent; the worker repeats the preparation on its own copy.
    if (elevated && !isElevated)
        return WorkflowRun_RunRemote(run);
    return WorkflowRun_RunLocal(run, document);
}

// ---------------------------------------------------------------------------
// Local run

int WorkflowRun_ResolveMacro(Task *task, void *context, const char *name, char *out, int32_t size) {
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    if (size < 1)
        return 0;
    out[0] = 0;
    // Splits at the first dot: "copy.status.path" looks up the task "copy" and lets it expand
    // "{status.path}".
    const char *dot = strchr(name, '.');
    char taskName[WORKFLOWRUN_NAMESIZE];
    String_Copy(taskName, name, sizeof(taskName));
    if (dot != NULL && dot - name < (ptrdiff_t)sizeof(taskName))
        taskName[dot - name] = 0;
    Task *found = NULL;
    // An unknown task, a name without a dot or a run without a nested workflow gives an empty text
    // and still returns 1, after printing a message.
    if (dot == NULL || run->Nested == NULL ||
        !Workflow_FindTaskByName(run->Nested, taskName, &found) || found == NULL) {
        Task_Print(task != NULL ? task : run->Task, "Cannot find task %s for path evaluation",
                   taskName);
        return 1;
    }
    String_Print(out, size, "{%s}", dot + 1);
    // Expands in place: out is both the pattern and the result.
    Task_ExpandString(found, out, size);
    return 1;
}

static int WorkflowRun_OnEventComplete(void *context, const char *type, const char *name,
                                       const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    const char *workflow = NULL;
    const char *event = NULL;
    // Observed for every workflow in the process, so events of others are turned away here.
    if (run->Nested == NULL || info == NULL ||
        !Dictionary_GetStringPtr(info, "workflow", &workflow) || workflow == NULL ||
        !String_Equals(workflow, run->NestedId) || !Dictionary_GetStringPtr(info, "name", &event) ||
        event == NULL)
        return 1;
    // The end of "start" only collects errors and warnings; the task stays open until "unload" has
    // finished. The end of "load" is ignored.
    if (String_EqualsNoCase(event, "start")) {
        Task_AddErrorsFrom(run->Task, info);
        Task_AddWarningsFrom(run->Task, info);
    } else if (String_EqualsNoCase(event, "unload")) {
        Task_Print(run->Task, "Completed from unload event");
        Task_Complete(run->Task, NULL);
    }
    return 1;
}

static int WorkflowRun_RunLocal(WorkflowRun *run, Dictionary *document) {
    Task *task = run->Task;
    Dictionary_Dump(document);
    Workflow_Create(&run->Nested);
    Class_CopyInstanceId(run->Nested, run->NestedId, sizeof(run->NestedId));
    // Handlers are registered before the definition is loaded and before any task runs, so that
    // the document's task types are known by then.
    Workflow_RegisterBuiltinTaskHandlers(run->Nested);
    Workflow_FireRegisterTaskHandlers(run->Nested);
    const char *taskName = NULL;
    Task_GetNamePtr(task, &taskName);
    // The name that WorkflowRun_OnRemoteStart gives to the task of a run handed to this process.
    if (taskName != NULL && String_Equals(taskName, "global"))
        Workflow_SetGlobal(run->Nested, 1);
    // {this.<task>.<path>} on this task reads the nested workflow's tasks.
    Task_SetMacroResolver(task, run, WorkflowRun_ResolveMacro);

    // Tells observers which task and nested workflow belong together, with a copy of the task's
    // definition, before anything of the document is loaded or run.
    Dictionary *info = NULL;
    Dictionary_Create(&info);
    Dictionary_SetString(info, "task", "%s", Class_ConvertToInstanceId(task));
    Dictionary_SetString(info, "workflow", "%s", run->NestedId);
    Dictionary_SetString(info, "url", "%s", run->Url);
    Dictionary *arguments = NULL;
    Dictionary *definition = NULL;
    Dictionary_SetDictionary(info, "arguments", NULL, &arguments);
    if (Task_GetDefinition(task, &definition) && definition != NULL)
        Dictionary_Copy(arguments, definition, NULL, NULL);
    NotificationCenter_Fire("WorkflowRun", "Run", run->Class.InstanceId, info);
    Dictionary_Delete(&info);

    // A document that parsed can still fail to load; the task then ends with the same parse error.
    if (!Workflow_LoadDefinition(run->Nested, document, 1)) {
        Task_AddError(task, "%s", "WorkflowRun_Error_Parse");
        Task_Complete(task, NULL);
        return 0;
    }
    // Started directly and not queued. It sets the macros first and then runs the document's own
    // "load", if there is one.
    return Workflow_RunTask(run->Nested, "load", NULL, NULL, NULL);
}

// ---------------------------------------------------------------------------
// Remote run: the worker, started elevated, gets the run over the end point

int WorkflowRun_FormatWorkerArguments(Task *task, const char *endPointUrl, char *out,
                                      int32_t size) {
    CLASS_CHECK_POINTER(endPointUrl);
    CLASS_CHECK_OUT(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    // The Launch task's reading: quotes inside a list element stay inside it.
    if (!LaunchTask_ReadArguments(task, out, size))
        return 0;
    // The fixed text takes 50 characters, so 64 extra bytes hold it and the terminator beside the
    // longest address.
    char tail[NOTIFICATIONENDPOINT_URLSIZE + 64];
    String_Print(tail, sizeof(tail), " --debugfileid=elevated --wfendpoint=\"%s\" --wfworker",
                 endPointUrl);
    // Counts the terminator: with a size of 100, 99 characters fit and 100 are refused. Refusing
    // is better than cutting, as the address and the worker switch stand at the end.
    if (String_Length(out) + String_Length(tail) >= size)
        return 0;
    String_Append(out, tail, size);
    return 1;
}

// Copies source into to without the listed keys.
static void WorkflowRun_CopyWithout(Dictionary *to, Dictionary *source, const char *const *keys,
                                    int32_t count) {
    // Works on a copy, so the source keeps the listed keys.
    Dictionary_Copy(to, source, NULL, NULL);
    for (int32_t i = 0; i < count; i++) Dictionary_RemoveKey(to, keys[i]);
}

// "WorkflowRun"/"Start" to the worker: the task's definition, the parent's
// macros and the progress ids of the parent's entries.
static int WorkflowRun_SendRun(WorkflowRun *run) {
    Task *task = run->Task;
    Dictionary *info = NULL;
    Dictionary_Create(&info);
    // Makes WorkflowRun_OnRemoteStart of this process ignore the notification, which is meant for
    // the other side.
    Dictionary_SetBoolean(info, "canLocal", 0);
    Dictionary *remote = NULL;
    Dictionary *definition = NULL;
    Dictionary_SetDictionary(info, "_remote", NULL, &remote);
    // These follow-up actions stay with the host's task, which completes here when the result
    // comes back.
    static const char *const actions[3] = {"complete", "failure", "success"};
    if (Task_GetDefinition(task, &definition) && definition != NULL)
        WorkflowRun_CopyWithout(remote, definition, actions, 3);
    Workflow *parent = NULL;
    Dictionary *macros = NULL;
    Dictionary *copy = NULL;
    Dictionary_SetDictionary(info, "_macros", NULL, &copy);
    // These three describe the parent's document; the worker sets its own for the document it
    // runs.
    static const char *const local[3] = {"workflowUrl", "workflowPath", "workflowDirectory"};
    if (Task_GetWorkflow(task, &parent) && Workflow_GetMacros(parent, &macros) && macros != NULL)
        WorkflowRun_CopyWithout(copy, macros, local, 3);
    Dictionary *progress = NULL;
    Dictionary *parentDefinition = NULL;
    Dictionary_SetDictionary(info, "_progress", NULL, &progress);
    if (parent != NULL && Workflow_GetDefinition(parent, &parentDefinition)) {
        DictionaryNode *node = NULL;
        Dictionary_GetFirstNode(parentDefinition, &node);
        for (; node != NULL; Dictionary_GetNextNode(parentDefinition, node, &node)) {
            Dictionary *entry = NULL;
            Dictionary *ids = NULL;
            // Only entries with a "progressId" are worth sending, and of those only the two
            // progress keys go along.
            if (node->Key == NULL ||
                !Dictionary_IsNodeType(parentDefinition, node, DICTIONARY_TYPE_DICTIONARY) ||
                !Dictionary_GetNodeDictionary(parentDefinition, node, &entry) || entry == NULL ||
                !Dictionary_HasKey(entry, "progressId"))
                continue;
            Dictionary_SetDictionary(progress, node->Key, NULL, &ids);
            WorkflowRun_CopyProgressKeys(ids, entry);
        }
    }
    run->Sent = 1;
    Task_Print(task, "Sending run to the elevated worker");
    // The task's id is the sender. The worker keeps it and addresses the result to it, which is
    // how WorkflowRun_OnRemoteComplete is reached.
    NotificationCenter_Fire("WorkflowRun", "Start", Class_ConvertToInstanceId(task), info);
    Dictionary_Delete(&info);
    return 1;
}

static int WorkflowRun_OnConnected(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    if (!run->WaitingConnected)
        return 1;
    run->WaitingConnected = 0;
    // One connection sends the run once; a later reconnect must not start it again.
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Connected", sender, run,
                                              WorkflowRun_OnConnected);
    // The task may have been cancelled while the worker was starting.
    if (!Task_IsCompleted(run->Task))
        WorkflowRun_SendRun(run);
    return 1;
}

static int WorkflowRun_LaunchWorker(WorkflowRun *run);

static int WorkflowRun_OnRunning(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    if (!run->WaitingRunning)
        return 1;
    run->WaitingRunning = 0;
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", sender, run,
                                              WorkflowRun_OnRunning);
    // A task that ended during the wait no longer needs a worker.
    if (!Task_IsCompleted(run->Task))
        WorkflowRun_LaunchWorker(run);
    return 1;
}

static void WorkflowRun_FailLaunch(WorkflowRun *run) {
    // Withdraws the address made for this worker. It is empty when the attempt failed before one
    // was made.
    if (WorkflowRunEndPoint != NULL && run->WorkerUrl[0] != 0)
        NotificationEndPoint_RevokeUrl(WorkflowRunEndPoint, run->WorkerUrl);
    // The error is added before the completion, which also takes down the observers through
    // WorkflowRun_OnComplete.
    Task_AddError(run->Task, "%s", "Launch_Error_Run");
    Task_Complete(run->Task, NULL);
}

// "Process"/"Ready": the end point serves only this process and its
// children from now on.
static int WorkflowRun_OnWorkerReady(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    uint32_t processId = 0;
    // Without a process id the end point's peer is left as it was.
    if (run->Worker != NULL && Process_GetId(run->Worker, &processId) && processId != 0) {
        Task_SetStatusNumber(run->Task, "processId", (double)processId);
        if (WorkflowRunEndPoint != NULL)
            NotificationEndPoint_SetPeerProcessId(WorkflowRunEndPoint, processId);
    }
    return 1;
}

// "Process"/"Complete": a worker that ends before its result came back
// failed (for one, elevation was refused).
static int WorkflowRun_OnWorkerComplete(void *context, const char *type, const char *name,
                                        const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    int32_t exitCode = 0;
    if (info != NULL)
        Dictionary_GetInt32(info, "exitCode", &exitCode);
    Task_Print(run->Task, "Elevated worker ended (%d)", (int)exitCode);
    // The exit code is only printed. A task still open at this point fails whatever the code is, 0
    // included.
    if (!Task_IsCompleted(run->Task))
        WorkflowRun_FailLaunch(run);
    return 1;
}

static void WorkflowRun_ObserveWorker(WorkflowRun *run, int32_t on) {
    // Nothing was launched yet, so both the completion and the destructor may call this for a
    // local run too.
    if (run->WorkerSender[0] == 0)
        return;
    if (on) {
        NotificationCenter_AddInstanceObserver("Process", "Ready", run->WorkerSender, run,
                                               WorkflowRun_OnWorkerReady);
        NotificationCenter_AddInstanceObserver("Process", "Complete", run->WorkerSender, run,
                                               WorkflowRun_OnWorkerComplete);
        return;
    }
    NotificationCenter_RemoveInstanceObserver("Process", "Ready", run->WorkerSender, run,
                                              WorkflowRun_OnWorkerReady);
    NotificationCenter_RemoveInstanceObserver("Process", "Complete", run->WorkerSender, run,
                                              WorkflowRun_OnWorkerComplete);
}

static int WorkflowRun_LaunchWorker(WorkflowRun *run) {
    Task *task = run->Task;
    // The worker is this same program started again; the command line switches put it into its
    // role.
    char program[PLATFORM_PROCESS_PATHSIZE * 4];
    if (!Platform_GetModuleFileName(NULL, program, sizeof(program)))
        program[0] = 0;
    Task_Print(task, "Launching as elevated [%s]", program);
    char *arguments = (char *)MEMORY_ALLOC(PROCESS_ARGUMENTSSIZE, MEMORY_HEAP);
    // Each step needs the one before it: the address has to exist before it can be written into
    // the arguments, and the first failure skips the rest.
    int ok =
        program[0] != 0 &&
        NotificationEndPoint_MakeUrl(WorkflowRunEndPoint, run->WorkerUrl,
                                     (int32_t)sizeof(run->WorkerUrl)) &&
        WorkflowRun_FormatWorkerArguments(task, run->WorkerUrl, arguments, PROCESS_ARGUMENTSSIZE);
    if (ok) {
        char directory[PLATFORM_PROCESS_PATHSIZE * 4];
        String_Copy(directory, program, sizeof(directory));
        Path_RemoveFileName(directory);
        Process_Create(&run->Worker);
        String_Copy(run->WorkerSender, Class_ConvertToInstanceId(run->Worker),
                    sizeof(run->WorkerSender));
        // Subscribed before the launch, so that a quick "Ready" or an immediate end is not lost.
        WorkflowRun_ObserveWorker(run, 1);
        Process_SetApplicationName(run->Worker, program);
        Process_SetWorkingDirectory(run->Worker, directory);
        Process_SetArguments(run->Worker, arguments);
        Process_SetElevationRights(run->Worker, PROCESS_ELEVATION_ELEVATED);
        Process_SetShowWindow(run->Worker, 0);
        Task_SetStatusString(task, "path", program);
        Task_SetStatusString(task, "arguments", arguments);
        Task_Print(task, "Launching process");
        // The fetch has stopped the ticking, and without ticks the process object would not be
        // driven.
        if (!run->Ticking) {
            run->Ticking = 1;
            NotificationCenter_AddProcessObserver(Class_ConvertToInstanceId(task), run,
                                                  WorkflowRun_OnTick);
        }
        ok = Process_Launch(run->Worker);
    }
    MEMORY_FREE(arguments, PROCESS_ARGUMENTSSIZE, MEMORY_HEAP);
    // The end of the worker may already have been reported and handled during the launch; the task
    // must not fail twice.
    if (!ok && !Task_IsCompleted(task))
        WorkflowRun_FailLaunch(run);
    return ok;
}

// Three states of the end point: connected sends the run at once, running launches a worker and
// sends on "Connected", stopped is started first and launches on "Running".
static int WorkflowRun_RunRemote(WorkflowRun *run) {
    NotificationEndPoint *endPoint = WorkflowRunEndPoint;
    if (endPoint == NULL) {
        Task_Print(run->Task, "No notification end point to reach an elevated worker");
        WorkflowRun_FailLaunch(run);
        return 0;
    }
    // A worker that is already connected is used again, so no further process is started.
    if (NotificationEndPoint_IsConnected(endPoint))
        return WorkflowRun_SendRun(run);
    // Has to precede the launch, because the connection is the signal to send the run.
    WorkflowRun_ObserveEndPoint(run, 1);
    if (NotificationEndPoint_IsRunning(endPoint))
        return WorkflowRun_LaunchWorker(run);
    run->WaitingRunning = 1;
    // Subscribed before the start, which may report "Running" right away. If the start fails,
    // completing the task removes both observers.
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running",
                                           WorkflowRun_EndPointId(), run, WorkflowRun_OnRunning);
    if (!NotificationEndPoint_Start(endPoint)) {
        WorkflowRun_FailLaunch(run);
        return 0;
    }
    return 1;
}

// "WorkflowRun"/"Complete" from the task itself: the worker's result.
static int WorkflowRun_OnRemoteComplete(void *context, const char *type, const char *name,
                                        const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    // A result without info still completes the task, then without any errors.
    if (info != NULL) {
        Task_AddErrorsFrom(run->Task, info);
        Task_AddWarningsFrom(run->Task, info);
    }
    Task_Complete(run->Task, NULL);
    return 1;
}

// ---------------------------------------------------------------------------
// Start, cancel and completion of the task

static int WorkflowRun_OnStart(void *context, const char *type, const char *name,
                               const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    Task *task = run->Task;
    if (!BasicTask_RequireArguments(task, "url", NULL))
        return 1;
    // Ends the task without adding an error at this place.
    if (!Task_GetPathArgument(task, "url", run->Url, (int32_t)sizeof(run->Url))) {
        Task_Complete(task, NULL);
        return 1;
    }
    // Must come before the signature rule, since a macro may supply the scheme or the host.
    WorkflowApp_ExpandString(run->Url, run->Url, (int32_t)sizeof(run->Url));
    run->Verify =
        (uint32_t)WorkflowRun_IsSignatureRequired(run->Url, TaskDocument_GetRequested(task));
    if (!WorkflowRun_StartFetch(run)) {
        Task_AddError(task, "%s", "WorkflowRun_Error_Request");
        Task_Complete(task, NULL);
    }
    return 1;
}

static int WorkflowRun_OnCancel(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    Task *task = run->Task;
    if (Task_IsCompleted(task))
        return 1;
    // Cancelling may be asked for more than once; the error is listed once.
    if (!Task_HasError(task, "Task_Error_Cancelled"))
        Task_AddError(task, "%s", "Task_Error_Cancelled");
    if (run->Nested != NULL) {
        // The nested run ends through its own "unload".
        Workflow_CancelTasks(run->Nested);
        // Queued, so it waits until the cancelled tasks have ended. The task itself completes
        // later, when WorkflowRun_OnEventComplete sees the end of "unload".
        if (!run->UnloadQueued && !Workflow_IsTaskQueued(run->Nested, "unload")) {
            run->UnloadQueued = 1;
            Workflow_QueueTask(run->Nested, "unload", NULL, NULL, NULL);
        }
        return 1;
    }
    // A remote run: its workflow in the worker is the newest one the
    // parent tracks.
    Workflow *parent = NULL;
    DictionaryNode *last = NULL;
    if (Task_GetWorkflow(task, &parent) && parent->RemoteWorkflowIds != NULL)
        Dictionary_GetLastNode(parent->RemoteWorkflowIds, &last);
    // Without a tracked remote workflow, an end point or a worker address there is nobody to ask,
    // so the task completes here.
    if (last == NULL || last->Key == NULL || WorkflowRunEndPoint == NULL ||
        run->WorkerUrl[0] == 0) {
        WorkflowRun_StopTicking(run);
        Task_Complete(task, NULL);
        return 1;
    }
    // Only the request goes out now; the task stays open until the worker's result arrives or the
    // worker ends.
    char workflowId[CLASS_INSTANCEIDSIZE];
    String_Copy(workflowId, last->Key, sizeof(workflowId));
    NotificationCenter_Fire("Workflow", "Cancel", workflowId, NULL);
    return 1;
}

static int WorkflowRun_OnComplete(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRun *run = (WorkflowRun *)context;
    CLASS_CHECK(run, WORKFLOWRUN_MAGIC);
    // However the task ended, no tick, connection or worker event may act on it from here on. The
    // nested workflow is kept until the object goes.
    WorkflowRun_StopTicking(run);
    WorkflowRun_ObserveEndPoint(run, 0);
    WorkflowRun_ObserveWorker(run, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// Object

// On: wait for the end point's "Connected" to send the run. Off: stop
// waiting for it and for "Running".
static int WorkflowRun_ObserveEndPoint(WorkflowRun *run, int32_t on) {
    const char *id = WorkflowRun_EndPointId();
    if (on) {
        if (id != NULL && !run->WaitingConnected) {
            run->WaitingConnected = 1;
            NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Connected", id, run,
                                                   WorkflowRun_OnConnected);
        }
        return 1;
    }
    // The flags tell which observers exist, so this may be called from the completion and again
    // from the destructor.
    if (run->WaitingConnected && id != NULL)
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Connected", id, run,
                                                  WorkflowRun_OnConnected);
    if (run->WaitingRunning && id != NULL)
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", id, run,
                                                  WorkflowRun_OnRunning);
    run->WaitingConnected = 0;
    run->WaitingRunning = 0;
    return 1;
}

// On and off have to mirror each other: an observer left behind would be called with a freed run.
static int WorkflowRun_Observe(WorkflowRun *run, int32_t on) {
    Task *task = run->Task;
    const char *id = Class_ConvertToInstanceId(task);
    BasicTask_Observe(run, task, "Start", on, WorkflowRun_OnStart);
    BasicTask_Observe(run, task, "Cancel", on, WorkflowRun_OnCancel);
    BasicTask_Observe(run, task, "Complete", on, WorkflowRun_OnComplete);
    if (on) {
        // Not tied to a sender, because the nested workflow does not exist yet when the run is
        // created.
        NotificationCenter_AddObserver("WorkflowEvent", "Complete", run,
                                       WorkflowRun_OnEventComplete);
        NotificationCenter_AddInstanceObserver("WorkflowRun", "Complete", id, run,
                                               WorkflowRun_OnRemoteComplete);
    } else {
        NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", run,
                                          WorkflowRun_OnEventComplete);
        NotificationCenter_RemoveInstanceObserver("WorkflowRun", "Complete", id, run,
                                                  WorkflowRun_OnRemoteComplete);
    }
    return 1;
}

static int WorkflowRun_Destroy(WorkflowRun **handle) {
    CLASS_CHECK_HANDLE(handle, WORKFLOWRUN_MAGIC);
    WorkflowRun *run = *handle;
    // All sources of calls go first, before the objects that the handlers use are freed.
    WorkflowRun_StopTicking(run);
    WorkflowRun_ObserveEndPoint(run, 0);
    WorkflowRun_Observe(run, 0);
    void *context = NULL;
    TaskMacroResolver resolver = NULL;
    // Taken back only if it is still this run's; another owner's resolver is left in place.
    if (Task_GetMacroResolver(run->Task, &context, &resolver) && context == run)
        Task_SetMacroResolver(run->Task, NULL, NULL);
    if (run->Request != NULL)
        WebGetRequest_Delete(&run->Request);
    if (run->Connection != NULL)
        WebGetConnection_Delete(&run->Connection);
    if (run->Nested != NULL) {
        // Undoes the registrations of WorkflowRun_RunLocal in the opposite order, before the tasks
        // are reset.
        Workflow_FireUnregisterTaskHandlers(run->Nested);
        Workflow_UnregisterBuiltinTaskHandlers(run->Nested);
        Workflow_Reset(run->Nested);
        Class_Release(&run->Nested);
    }
    Dictionary_Delete(&run->Document);
    // Must come before the process object is deleted.
    WorkflowRun_ObserveWorker(run, 0);
    if (run->Worker != NULL)
        Process_Delete(&run->Worker);
    return Class_End(handle, sizeof(WorkflowRun), MEMORY_HEAP, __FILE__, __LINE__);
}

int WorkflowRun_Create(void **out, Task *task) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK(task, TASK_MAGIC);
    WorkflowRun *run = (WorkflowRun *)BasicTask_Begin(sizeof(WorkflowRun), WORKFLOWRUN_MAGIC, task,
                                                      (ClassDeleteFunction)WorkflowRun_Destroy);
    // A cancel does not end the task by itself: WorkflowRun_OnCancel may have to wait for the
    // nested "unload" or for the worker.
    Task_SetDelayedCancel(task, 1);
    Dictionary_Create(&run->Document);
    WebGetConnection_Create(&run->Connection);
    WebGetRequest_Create(&run->Request);
    // Last, so that no handler meets a run whose document, connection or request is not there yet.
    WorkflowRun_Observe(run, 1);
    *out = run;
    return 1;
}

// ---------------------------------------------------------------------------
// Worker side: runs handed over by the host

typedef struct WorkflowRunRemote {
    ClassHeader Class;
    // Holds the reference from Task_Create; it is given back when the task completes.
    struct Task *Task;  // the "global" task of the run
    // A copy, so the observer is removed under the same id it was added with, even if the
    // process's end point changes. Empty for none.
    char EndPointId[CLASS_INSTANCEIDSIZE];
} WorkflowRunRemote;

static int WorkflowRunRemote_OnDisconnected(void *context, const char *type, const char *name,
                                            const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRunRemote *remote = (WorkflowRunRemote *)context;
    CLASS_CHECK(remote, WORKFLOWRUN_REMOTE_MAGIC);
    Task_Print(remote->Task, "Disconnected");
    // Nobody is left to receive the result, so the run is cancelled; the record is freed by the
    // completion that follows.
    Task_Cancel(remote->Task);
    return 1;
}

static int WorkflowRunRemote_OnTaskComplete(void *context, const char *type, const char *name,
                                            const char *sender, Dictionary *info);

static void WorkflowRunRemote_Observe(WorkflowRunRemote *remote, int32_t on) {
    const char *taskId = Class_ConvertToInstanceId(remote->Task);
    if (on) {
        if (remote->EndPointId[0] != 0)
            NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected",
                                                   remote->EndPointId, remote,
                                                   WorkflowRunRemote_OnDisconnected);
        NotificationCenter_AddInstanceObserver("Task", "Complete", taskId, remote,
                                               WorkflowRunRemote_OnTaskComplete);
        return;
    }
    if (remote->EndPointId[0] != 0)
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected",
                                                  remote->EndPointId, remote,
                                                  WorkflowRunRemote_OnDisconnected);
    NotificationCenter_RemoveInstanceObserver("Task", "Complete", taskId, remote,
                                              WorkflowRunRemote_OnTaskComplete);
}

static int WorkflowRunRemote_OnTaskComplete(void *context, const char *type, const char *name,
                                            const char *sender, Dictionary *info) {
    WORKFLOWRUN_UNUSED();
    WorkflowRunRemote *remote = (WorkflowRunRemote *)context;
    CLASS_CHECK(remote, WORKFLOWRUN_REMOTE_MAGIC);
    // This handler frees the record at its end, so both observers have to be gone by then.
    WorkflowRunRemote_Observe(remote, 0);
    Task *task = remote->Task;
    Dictionary *result = NULL;
    Dictionary_Create(&result);
    // Keeps "Stop" inside this process. WorkflowRun_OnRemoteStop removes the key again before the
    // result goes out to the host.
    Dictionary_SetBoolean(result, "canRemote", 0);
    // Merged without overwriting, so the task's info cannot change the "canRemote" set above.
    if (info != NULL)
        Dictionary_Merge(result, info, 0);
    Dictionary *status = NULL;
    if (Task_GetStatus(task, &status) && status != NULL) {
        static const char *const lists[2] = {"errors", "warnings"};
        for (int32_t i = 0; i < 2; i++) {
            Dictionary *from = NULL;
            Dictionary *to = NULL;
            DictionaryNode *node = NULL;
            if (!Dictionary_GetList(status, lists[i], &from) || from == NULL)
                continue;
            // The info may have brought a list of its own; the status entries are then added
            // behind it.
            if (!Dictionary_GetList(result, lists[i], &to) || to == NULL) {
                Dictionary_RemoveKey(result, lists[i]);
                Dictionary_AddList(result, lists[i], &to, &node);
            }
            Dictionary_GetFirstNode(from, &node);
            for (; node != NULL; Dictionary_GetNextNode(from, node, &node)) {
                const char *text = NULL;
                DictionaryNode *added = NULL;
                if (Dictionary_GetNodeStringPtr(from, node, &text) && text != NULL)
                    Dictionary_AddString(to, NULL, text, &added);
            }
        }
    }
    Dictionary *definition = NULL;
    const char *hostTask = NULL;
    char target[CLASS_INSTANCEIDSIZE] = "";
    // Despite its name, this key holds the id of the task that sent "Start", as stored by
    // WorkflowRun_OnRemoteStart.
    if (Task_GetDefinition(task, &definition) && definition != NULL &&
        Dictionary_GetStringPtr(definition, "workflow", &hostTask) && hostTask != NULL)
        String_Copy(target, hostTask, sizeof(target));
    Dictionary_SetString(result, "workflow", "%s", target);
    NotificationCenter_FireAfterDelay("WorkflowRun", "Stop", target[0] != 0 ? target : NULL, 0,
                                      result);
    Dictionary_Delete(&result);
    // The result is complete and no longer needs the task, so the reference from its creation can
    // go, and the record after it.
    remote->Task = NULL;
    Class_Release(&task);
    Class_Release(&remote);
    return 1;
}

// Frees only the record: its observers and its task were already given up in the completion
// handler.
static int WorkflowRunRemote_Free(WorkflowRunRemote **handle) {
    CLASS_CHECK_HANDLE(handle, WORKFLOWRUN_REMOTE_MAGIC);
    return Class_End(handle, sizeof(WorkflowRunRemote), MEMORY_HEAP, __FILE__, __LINE__);
}

// "WorkflowRun"/"Start" from any sender: a run handed to this process, by
// the host over the end point or by a page of this process.
static int WorkflowRun_OnRemoteStart(void *context, const char *type, const char *name,
                                     const char *sender, Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    if (info == NULL)
        return 1;
    int32_t flag = 0;
    Dictionary *forwarded = NULL;
    // A forwarded start must carry the definition under "_remote". A start from this process is
    // taken as it is, unless "canLocal" is present and false, which marks one meant for the other
    // side.
    if (Dictionary_GetBoolean(info, "isRemote", &flag) && flag) {
        if (!Dictionary_GetDictionary(info, "_remote", &forwarded) || forwarded == NULL)
            return 1;
    } else if (Dictionary_GetBoolean(info, "canLocal", &flag) && !flag) {
        return 1;
    }
    // Counted only after the filters, so ignored notifications do not unbalance the count that
    // "Stop" lowers.
    __atomic_add_fetch(&WorkflowRunRemoteCount, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&WorkflowRunRemoteTotal, 1, __ATOMIC_SEQ_CST);

    // The definition: what the host sent, the rest of the info over it.
    Dictionary *document = NULL;
    Dictionary_Create(&document);
    Dictionary *definition = NULL;
    Dictionary_SetDictionary(document, "global", NULL, &definition);
    if (forwarded != NULL)
        Dictionary_Copy(definition, forwarded, NULL, NULL);
    // Lets "_macros" and "_progress" reach the definition, where the preparation looks for them.
    Dictionary_Merge(definition, info, 1);
    // Its content has already been spread into the definition, so the nested copy is not needed.
    Dictionary_RemoveKey(definition, "_remote");
    // Remembers whom to answer; the completion handler reads the id back from here.
    Dictionary_SetString(definition, "workflow", "%s", sender != NULL ? sender : "");
    Dictionary *macros = NULL;
    if (Dictionary_GetDictionary(info, "macros", &macros) && macros != NULL) {
        Dictionary *copy = NULL;
        Dictionary_SetDictionary(definition, "macros", NULL, &copy);
        Dictionary_Copy(copy, macros, NULL, NULL);
    }

    Task *task = NULL;
    Task_Create(&task);
    Task_SetTraceName(task, "global");
    DictionaryNode *entry = NULL;
    Dictionary_FindNode(document, "global", NULL, &entry);
    // Loaded before the document is deleted, and before the interface and the start, which both
    // need the definition.
    Task_LoadDefinition(task, document, entry);
    Dictionary_Delete(&document);
    // Makes it the same kind of task as on the host. In an elevated worker the wanted and the
    // present rights agree, so it takes the local way and launches nothing further.
    Task_SetInterface(task, &WorkflowRunTaskInterface);
    Task_DumpDefinition(task);

    WorkflowRunRemote *remote =
        (WorkflowRunRemote *)MEMORY_ALLOC(sizeof(WorkflowRunRemote), MEMORY_HEAP);
    Class_Begin(remote, WORKFLOWRUN_REMOTE_MAGIC, NULL);
    Class_SetDeleteFunction(remote, (ClassDeleteFunction)WorkflowRunRemote_Free);
    remote->Task = task;
    const char *endPointId = WorkflowRun_EndPointId();
    String_Copy(remote->EndPointId, endPointId != NULL ? endPointId : "",
                sizeof(remote->EndPointId));
    // Subscribed before the start, because a task without a usable address can complete at once.
    WorkflowRunRemote_Observe(remote, 1);
    Task_Start(task);
    return 1;
}

// "WorkflowRun"/"Stop": the run's result goes back to the host task.
static int WorkflowRun_OnRemoteStop(void *context, const char *type, const char *name,
                                    const char *sender, Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    char target[CLASS_INSTANCEIDSIZE] = "";
    const char *workflow = NULL;
    // An id named in the info wins over the sender, so the result can be addressed to another
    // object than the one that fired "Stop".
    if (info != NULL && Dictionary_GetStringPtr(info, "workflow", &workflow) && workflow != NULL &&
        workflow[0] != 0)
        String_Copy(target, workflow, sizeof(target));
    else if (sender != NULL)
        String_Copy(target, sender, sizeof(target));
    Dictionary *result = NULL;
    Dictionary_Create(&result);
    if (info != NULL)
        Dictionary_Copy(result, info, NULL, NULL);
    // Lifts the restriction set by the worker's completion handler, so that "Complete" can reach
    // the other process.
    Dictionary_RemoveKey(result, "canRemote");
    NotificationCenter_Fire("WorkflowRun", "Complete", target[0] != 0 ? target : NULL, result);
    Dictionary_Delete(&result);
    int32_t count = __atomic_load_n(&WorkflowRunRemoteCount, __ATOMIC_SEQ_CST);
    // Lowers the count by one but never below 0: with a count of 1 and two stops, the first makes
    // it 0 and the second leaves it. A failed exchange reloads the count and tries again. It comes
    // after "Complete" was fired, so a count of 0 means that no accepted result is still to be
    // sent.
    while (count > 0 && !__atomic_compare_exchange_n(&WorkflowRunRemoteCount, &count, count - 1, 0,
                                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return 1;
}

int WorkflowRun_RegisterRemoteObservers(void) {
    // Registered without a context, since these handlers use only the process-wide state. Removal
    // has to name the same handler and context.
    NotificationCenter_AddObserver("WorkflowRun", "Start", NULL, WorkflowRun_OnRemoteStart);
    NotificationCenter_AddObserver("WorkflowRun", "Stop", NULL, WorkflowRun_OnRemoteStop);
    return 1;
}

int WorkflowRun_UnregisterRemoteObservers(void) {
    NotificationCenter_RemoveObserver("WorkflowRun", "Start", NULL, WorkflowRun_OnRemoteStart);
    NotificationCenter_RemoveObserver("WorkflowRun", "Stop", NULL, WorkflowRun_OnRemoteStop);
    return 1;
}

int WorkflowRun_SetEndPoint(NotificationEndPoint *endPoint) {
    // No reference is taken, so the end point has to outlive its use here. While it is NULL, a run
    // that needs the worker fails as a launch error.
    WorkflowRunEndPoint = endPoint;
    return 1;
}

// Runs still in progress. It is read atomically, so it need not come from the thread that changes
// it.
int WorkflowRun_GetRemoteRunCount(int32_t *count) {
    CLASS_CHECK_OUT(count);
    *count = __atomic_load_n(&WorkflowRunRemoteCount, __ATOMIC_SEQ_CST);
    return 1;
}

// With the count above this tells a process that never got a run (total 0) from one whose runs are
// all done (total above 0, count 0).
int WorkflowRun_GetRemoteRunTotal(int32_t *count) {
    CLASS_CHECK_OUT(count);
    *count = __atomic_load_n(&WorkflowRunRemoteTotal, __ATOMIC_SEQ_CST);
    return 1;
}

// The entry by which tasks create and hold their run object; WorkflowRun_OnRemoteStart sets it on
// its task directly.
const TaskInterface WorkflowRunTaskInterface = {
    "WorkflowRun",
    WorkflowRun_Create,     // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};
