// workflowapp.cpp - the application's lifecycle, its step of the main tick,
// statistics, the shutdown coordinator and the observers that keep the
// running-task record and the bandwidth limits.
#include "workflow/workflowapp-private.h"

#include "core/cmdline.h"
#include "core/meter.h"
#include "core/text.h"
#include "core/ticks.h"
#include "net/webget.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "runtime/eventqueue.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "workflow/analytics.h"
#include "workflow/endpoint.h"
#include "workflow/task.h"
#include "workflow/workflowrun.h"
#include "workflow/workflowscript.h"

// One global application object is built by WorkflowApp_Create, driven by WorkflowApp_Process on
// every tick and taken down by WorkflowApp_Destroy. In between, notifications do the work: task
// events maintain the running-task record, limit events adjust the meters, and a shutdown request
// either passes straight through or waits until that record holds nothing but "global" tasks. A
// lost end point sets ShutdownCompleting, which the tick turns into Done once no remote runs are
// left. Callbacks may end the application in the middle of a tick, so the pointer has to be
// fetched again after them.
WorkflowApp *GlobalWorkflowApp = NULL;

// Having no application is a normal answer, so only a pointer that is set gets its magic checked.
WorkflowApp *WorkflowApp_Get(void) {
    if (GlobalWorkflowApp != NULL)
        CLASS_CHECK(GlobalWorkflowApp, WORKFLOWAPP_MAGIC);
    return GlobalWorkflowApp;
}

// ---------------------------------------------------------------------------
// Status dictionary: any change sets the flag the step reads.

static void WorkflowApp_OnStatusRemoved(Dictionary *, DictionaryNode *, void *context,
                                        const char *) {
    ((WorkflowApp *)context)->StatusChanged = 1;
}

static void WorkflowApp_OnStatusKey(Dictionary *, DictionaryNode *, void *context, const char *,
                                    const char *) {
    ((WorkflowApp *)context)->StatusChanged = 1;
}

static void WorkflowApp_OnStatusValue(Dictionary *, DictionaryNode *, void *context, const char *,
                                      const char *, int32_t) {
    ((WorkflowApp *)context)->StatusChanged = 1;
}

// ---------------------------------------------------------------------------
// Bandwidth

static int WorkflowApp_CreateLimiter(MeterRW **out) {
    if (!MeterRW_Create(out))
        return 0;
    Meter *root = Meter_GetRoot();
    MeterRW_SetReadParent(*out, root);
    MeterRW_SetWriteParent(*out, root);
    return 1;
}

// The application keeps ownership of the limiter and deletes it in WorkflowApp_Free, so the
// pointer must not be used beyond that.
int WorkflowApp_GetLocalLimiter(MeterRW **out) {
    CLASS_CHECK_OUT(out);
    WorkflowApp *app = WorkflowApp_Get();
    *out = app != NULL ? app->LocalLimiter : NULL;
    return *out != NULL;
}

int WorkflowApp_GetRemoteLimiter(MeterRW **out) {
    CLASS_CHECK_OUT(out);
    WorkflowApp *app = WorkflowApp_Get();
    *out = app != NULL ? app->RemoteLimiter : NULL;
    return *out != NULL;
}

// One meter's own limit; the other meter of the pair keeps its own.
static int WorkflowApp_SetLimit(int remote, int write, int32_t bytesPerSecond) {
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    MeterRW *limiter = remote ? app->RemoteLimiter : app->LocalLimiter;
    if (limiter == NULL)
        return 0;
    // Every negative limit is brought to the single value -1 before it reaches the meter.
    if (bytesPerSecond < 0)
        bytesPerSecond = -1;
    return Meter_SetBandwidth(write ? limiter->WriteMeter : limiter->ReadMeter, bytesPerSecond);
}

// The two selectors are remote and write, so 0, 0 picks the ReadMeter of the local limiter. The
// three setters after this one cover the other combinations.
int WorkflowApp_SetLocalReadLimit(int32_t bytesPerSecond) {
    return WorkflowApp_SetLimit(0, 0, bytesPerSecond);
}

int WorkflowApp_SetLocalWriteLimit(int32_t bytesPerSecond) {
    return WorkflowApp_SetLimit(0, 1, bytesPerSecond);
}

int WorkflowApp_SetRemoteReadLimit(int32_t bytesPerSecond) {
    return WorkflowApp_SetLimit(1, 0, bytesPerSecond);
}

int WorkflowApp_SetRemoteWriteLimit(int32_t bytesPerSecond) {
    return WorkflowApp_SetLimit(1, 1, bytesPerSecond);
}

// The prefix forms the key: "local" gives "localReadBytes" and "remote" gives "remoteReadBytes".
// Each limiter adds eight keys, and the longest, "remoteWriteBandwidth" with 20 characters, fits
// the key buffer easily.
static void WorkflowApp_AddLimiterStatistics(Dictionary *dictionary, const char *prefix,
                                             MeterRW *limiter) {
    uint64_t readBytes = 0, writeBytes = 0;
    double readSpeed = 0, writeSpeed = 0, maxReadSpeed = 0, maxWriteSpeed = 0;
    int32_t readBandwidth = -1, writeBandwidth = -1;
    MeterRW_GetBytes(limiter, &readBytes, &writeBytes);
    MeterRW_GetSpeed(limiter, &readSpeed, &writeSpeed);
    MeterRW_GetMaxSpeed(limiter, &maxReadSpeed, &maxWriteSpeed);
    MeterRW_GetBandwidth(limiter, &readBandwidth, &writeBandwidth);
    char key[64];
    String_Print(key, sizeof(key), "%sReadBytes", prefix);
    Dictionary_SetInt64(dictionary, key, (int64_t)readBytes);
    String_Print(key, sizeof(key), "%sWriteBytes", prefix);
    Dictionary_SetInt64(dictionary, key, (int64_t)writeBytes);
    String_Print(key, sizeof(key), "%sReadSpeed", prefix);
    Dictionary_SetFloat64(dictionary, key, readSpeed);
    String_Print(key, sizeof(key), "%sWriteSpeed", prefix);
    Dictionary_SetFloat64(dictionary, key, writeSpeed);
    String_Print(key, sizeof(key), "%sMaxReadSpeed", prefix);
    Dictionary_SetFloat64(dictionary, key, maxReadSpeed);
    String_Print(key, sizeof(key), "%sMaxWriteSpeed", prefix);
    Dictionary_SetFloat64(dictionary, key, maxWriteSpeed);
    String_Print(key, sizeof(key), "%sReadBandwidth", prefix);
    Dictionary_SetInt32(dictionary, key, readBandwidth);
    String_Print(key, sizeof(key), "%sWriteBandwidth", prefix);
    Dictionary_SetInt32(dictionary, key, writeBandwidth);
}

// Keys are set in the caller's dictionary without clearing it first, so other entries survive. The
// tick uses this same method to fill Statistics.
int WorkflowApp_GetBandwidthStatistics(Dictionary *dictionary) {
    CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    WorkflowApp_AddLimiterStatistics(dictionary, "local", app->LocalLimiter);
    WorkflowApp_AddLimiterStatistics(dictionary, "remote", app->RemoteLimiter);
    return 1;
}

// "WorkflowApp"/"LocalLimit" and "WorkflowApp"/"RemoteLimit": a limit that
// is not a number leaves that limit as it is.
static int WorkflowApp_OnLimit(void *, const char *, const char *name, const char *,
                               Dictionary *info) {
    if (info == NULL)
        return 1;
    // One callback serves both notifications, so the name decides which limiter is meant.
    const int remote = String_Equals(name, "RemoteLimit");
    static const char *const keys[2] = {"readBandwidth", "writeBandwidth"};
    for (int write = 0; write < 2; write++) {
        int32_t type = 0;
        double limit = 0;
        if (!Dictionary_GetType(info, keys[write], &type))
            continue;
        // Only the low seven bits are compared with the type constants. A missing or non-numeric
        // key skips just this direction, so a notification with only "writeBandwidth" leaves the
        // read limit alone.
        type &= 0x7f;
        if (type != DICTIONARY_TYPE_FLOAT64 && type != DICTIONARY_TYPE_INT64)
            continue;
        Dictionary_GetFloat64(info, keys[write], &limit);
        // The value is capped before the cast, because converting a double outside the int32_t
        // range is undefined. So 5000000000 becomes 2147483647, 1500.7 becomes 1500 and -0.5
        // becomes -1.
        if (limit > 2147483647.0)
            limit = 2147483647.0;
        WorkflowApp_SetLimit(remote, write, limit < 0 ? -1 : (int32_t)limit);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Running tasks and the shutdown coordinator

static int WorkflowApp_IsRemote(Dictionary *info) {
    // Missing info or a missing "isRemote" counts as local.
    int32_t remote = 0;
    return info != NULL && Dictionary_GetBoolean(info, "isRemote", &remote) && remote;
}

static int WorkflowApp_OnTaskStart(void *context, const char *, const char *, const char *sender,
                                   Dictionary *info) {
    WorkflowApp *app = (WorkflowApp *)context;
    // The sender's instance id is the key of both task dictionaries, so an event without one
    // cannot be recorded.
    if (sender == NULL || sender[0] == 0)
        return 1;
    char name[WORKFLOWAPP_RUNNINGNAMESIZE] = "";
    if (info != NULL)
        Dictionary_GetString(info, "name", name, sizeof(name));
    // A task without a name is recorded with an empty one. It still holds a shutdown back, since
    // only the name "global" is exempt.
    Dictionary_SetString(app->RunningTasks, sender, "%s", name);
    // RemoteTasks serves as a set of ids: its keys tell WorkflowApp_OnEndPointDisconnected which
    // running tasks belonged to the peer.
    if (WorkflowApp_IsRemote(info))
        Dictionary_SetBoolean(app->RemoteTasks, sender, 1);
    return 1;
}

// The analytics event of a completed local task, named by its type.
static void WorkflowApp_ReportTask(const char *sender) {
    // The reference taken here keeps the task alive while its type, name, definition and status
    // are read through pointers. Each way out below this point must release it.
    Task *task = (Task *)Class_RetainFromInstanceId(sender);
    if (task == NULL)
        return;
    // An instance id may belong to an object of another class, so the kind is checked before any
    // task getter is used.
    if (!Task_IsTask(task)) {
        Class_Release(&task);
        return;
    }
    const char *type = NULL;
    const char *name = NULL;
    Dictionary *definition = NULL;
    Dictionary *status = NULL;
    double elapsed = 0;
    Task_GetType(task, &type);
    Task_GetNamePtr(task, &name);
    Task_GetDefinition(task, &definition);
    Task_GetStatus(task, &status);
    Task_GetTimeElapsed(task, &elapsed);
    Dictionary *event = NULL;
    Dictionary_Create(&event);
    Dictionary_SetString(event, "taskName", "%s", name != NULL ? name : "");
    Dictionary_SetFloat64(event, "elapsedTime", elapsed);
    Dictionary_SetBoolean(event, "cancelled", Task_IsCancelled(task) ? 1 : 0);
    Dictionary *arguments = NULL;
    Dictionary_SetDictionary(event, "arguments", NULL, &arguments);
    if (definition != NULL)
        Dictionary_Copy(arguments, definition, NULL, NULL);
    // Expansion works on the copy inside the event, so the task's own definition keeps its
    // unexpanded text.
    Task_ExpandDictionary(task, arguments);
    Dictionary *copy = NULL;
    Dictionary_SetDictionary(event, "status", NULL, &copy);
    if (status != NULL)
        Dictionary_Copy(copy, status, NULL, NULL);
    // The event is deleted right after this call, and the task is released only after that,
    // because type still points to text obtained from the task.
    Analytics_SendEvent(type != NULL ? type : "", event);
    Dictionary_Delete(&event);
    Class_Release(&task);
}

// "Task"/"Complete", and "Task"/"Delete": a task released without
// completing must not hold a shutdown back for ever.
static int WorkflowApp_OnTaskEnd(void *context, const char *, const char *name, const char *sender,
                                 Dictionary *info) {
    WorkflowApp *app = (WorkflowApp *)context;
    if (sender == NULL || sender[0] == 0)
        return 1;
    // Both records go before the report, whatever the outcome there. When a "Delete" follows a
    // "Complete", its removals find no entry and no second event is sent, as only "Complete"
    // reports.
    Dictionary_RemoveKey(app->RunningTasks, sender);
    Dictionary_RemoveKey(app->RemoteTasks, sender);
    if (String_Equals(name, "Complete") && !WorkflowApp_IsRemote(info))
        WorkflowApp_ReportTask(sender);
    return 1;
}

// "WebGetConnection"/"Error": one analytics event per server address and
// port within the HTTP client's report interval.
static int WorkflowApp_OnConnectionError(void *, const char *, const char *, const char *,
                                         Dictionary *info) {
    if (info == NULL || WorkflowApp_IsRemote(info))
        return 1;
    int32_t report = 0;
    const char *ip = NULL;
    int32_t type = 0;
    double port = 0;
    // The sender of the error must ask for the report; a missing or false "reportError" ends the
    // matter before anything is parsed.
    if (!Dictionary_GetBoolean(info, "reportError", &report) || !report)
        return 1;
    if (!Dictionary_GetStringPtr(info, "remoteIp", &ip) || ip == NULL)
        return 1;
    if (!Dictionary_GetType(info, "remotePort", &type) ||
        ((type & 0x7f) != DICTIONARY_TYPE_FLOAT64 && (type & 0x7f) != DICTIONARY_TYPE_INT64))
        return 1;
    Dictionary_GetFloat64(info, "remotePort", &port);
    uint32_t address = 0;
    int32_t ignored = 0;
    // Only an address that parses as IPv4 is reported, because the filter works on the 32-bit
    // number and not on the text.
    if (!String_ParseIPv4(ip, &address, &ignored))
        return 1;
    // The range test stands first because the port arrives as a double, and casting a value such
    // as 70000 to uint16_t would be undefined. The filter is asked last, so events rejected for
    // other reasons never reach it.
    if (port < 0 || port > 65535 || !WebGet_ErrorFilter(&address, (uint16_t)port))
        return 1;
    Analytics_SendEvent("WebGetError", info);
    return 1;
}

// 1 while a recorded task other than those named "global" runs.
static int WorkflowApp_IsTaskRunning(WorkflowApp *app) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(app->RunningTasks, &node);
    for (; node != NULL; Dictionary_GetNextNode(app->RunningTasks, node, &node)) {
        const char *name = NULL;
        Dictionary_GetNodeStringPtr(app->RunningTasks, node, &name);
        // A node without a readable name counts as running, so doubt delays the shutdown and does
        // not hasten it. With "global" and "copy" recorded the answer is 1; with "global" alone it
        // is 0.
        if (name == NULL || !String_Equals(name, "global"))
            return 1;
    }
    return 0;
}

// ShutdownSender stores a missing sender as an empty string. Turning it back into NULL here gives
// the same value when the tick observer is added and when it is removed, which keeps the two calls
// matched.
static const char *WorkflowApp_SenderOrNull(const char *sender) {
    return sender != NULL && sender[0] != 0 ? sender : NULL;
}

// Per tick while a non-forced shutdown waits: once no task holds it back,
// the request is fired again as forced.
static int WorkflowApp_OnShutdownTick(void *context, const char *, const char *, const char *,
                                      Dictionary *) {
    WorkflowApp *app = (WorkflowApp *)context;
    // Tasks started during the wait count as well, since the record is looked at afresh on each
    // tick.
    if (app->SavedShutdownInfo == NULL || WorkflowApp_IsTaskRunning(app))
        return 1;
    const char *sender = WorkflowApp_SenderOrNull(app->ShutdownSender);
    NotificationCenter_RemoveProcessObserver(sender, app, WorkflowApp_OnShutdownTick);
    Dictionary *info = app->SavedShutdownInfo;
    // The field is cleared before the notification is fired. The local pointer then owns the
    // dictionary, so if a callback destroys the application, WorkflowApp_Free does not delete it a
    // second time.
    app->SavedShutdownInfo = NULL;
    Dictionary_SetBoolean(info, "force", 1);
    // This also reaches WorkflowApp_OnShutdown, which returns at once because ShutdownRequested is
    // still set. The forced request therefore acts only on the other observers and starts no new
    // wait.
    NotificationCenter_Fire("WorkflowApp", "Shutdown", sender, info);
    Dictionary_Delete(&info);
    return 1;
}

static int WorkflowApp_OnShutdown(void *context, const char *, const char *, const char *sender,
                                  Dictionary *info) {
    WorkflowApp *app = (WorkflowApp *)context;
    // The first request wins: the flag is not reset in this code, so the exit code of a later
    // request is ignored here.
    if (app->ShutdownRequested)
        return 1;
    app->ShutdownRequested = 1;
    // A worker only notes the request. It ends through the loss of its end point, which leads to
    // Done in WorkflowApp_Process.
    if (app->Worker)
        return 1;
    int32_t type = 0;
    // Only a numeric "exitCode" is taken, so a string or a missing key leaves the current code
    // alone. It is set before the force test and so applies to waiting requests too.
    if (info != NULL && Dictionary_GetType(info, "exitCode", &type) &&
        ((type & 0x7f) == DICTIONARY_TYPE_FLOAT64 || (type & 0x7f) == DICTIONARY_TYPE_INT64)) {
        int32_t code = 0;
        Dictionary_GetInt32(info, "exitCode", &code);
        Core_SetExitCode(code);
    }
    int32_t force = 0;
    if (info != NULL)
        Dictionary_GetBoolean(info, "force", &force);
    if (force)
        return 1;  // the skin application acts on it
    // The request is copied because it must outlive this callback and is changed before it is
    // fired again. A set pointer also tells WorkflowApp_Free that the tick observer is still
    // registered.
    Dictionary_Create(&app->SavedShutdownInfo);
    if (info != NULL)
        Dictionary_Copy(app->SavedShutdownInfo, info, NULL, NULL);
    String_Copy(app->ShutdownSender, sender != NULL ? sender : "", sizeof(app->ShutdownSender));
    NotificationCenter_AddProcessObserver(WorkflowApp_SenderOrNull(app->ShutdownSender), app,
                                          WorkflowApp_OnShutdownTick);
    return 1;
}

// ---------------------------------------------------------------------------
// Observers of creation

typedef struct WorkflowAppObserverRow {
    const char *Type;
    const char *Name;
    // The application is passed as context to each callback, and the same rows serve for adding in
    // WorkflowApp_Create and removing in WorkflowApp_Free, so a new row is covered at both ends.
    NotificationCenterCallback Callback;
} WorkflowAppObserverRow;

// Any sender.
static const WorkflowAppObserverRow WorkflowAppObserverRows[] = {
    {"WorkflowApp", "Shutdown", WorkflowApp_OnShutdown},
    {"WorkflowApp", "LocalLimit", WorkflowApp_OnLimit},
    {"WorkflowApp", "RemoteLimit", WorkflowApp_OnLimit},
    {"Task", "Start", WorkflowApp_OnTaskStart},
    {"Task", "Complete", WorkflowApp_OnTaskEnd},
    {"Task", "Delete", WorkflowApp_OnTaskEnd},
    {"WebGetConnection", "Error", WorkflowApp_OnConnectionError},
};

static const int32_t WorkflowAppObserverRowCount =
    (int32_t)(sizeof(WorkflowAppObserverRows) / sizeof(WorkflowAppObserverRows[0]));

// ---------------------------------------------------------------------------
// The end point

// The other process is gone: its tasks will never report their end, so
// they must not hold a shutdown back.
static int WorkflowApp_OnEndPointDisconnected(void *context, const char *, const char *,
                                              const char *, Dictionary *) {
    WorkflowApp *app = (WorkflowApp *)context;
    // This does not end the loop by itself; WorkflowApp_Process sets Done later, when no remote
    // runs are left.
    app->ShutdownCompleting = 1;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(app->RemoteTasks, &node);
    // The walk goes over RemoteTasks while keys are removed from RunningTasks, so the current node
    // stays valid. RemoteTasks itself is cleared only after the loop.
    for (; node != NULL; Dictionary_GetNextNode(app->RemoteTasks, node, &node)) {
        const char *sender = NULL;
        if (Dictionary_GetNodeKeyPtr(app->RemoteTasks, node, &sender) && sender != NULL)
            Dictionary_RemoveKey(app->RunningTasks, sender);
    }
    Dictionary_Clear(app->RemoteTasks);
    return 1;
}

// The worker reaches its host once its own server runs.
static int WorkflowApp_OnEndPointRunning(void *context, const char *, const char *, const char *,
                                         Dictionary *) {
    WorkflowApp *app = (WorkflowApp *)context;
    char url[512] = "";
    // The address is read from the stored command line when the server reports that it runs.
    // Without a "wfendpoint" value no connection is attempted.
    if (app->EndPoint != NULL &&
        CmdLine_GetOptionValue(app->CommandLine, "wfendpoint", url, sizeof(url)) && url[0] != 0)
        NotificationEndPoint_Connect(app->EndPoint, url);
    return 1;
}

int WorkflowApp_GetEndPoint(NotificationEndPoint **out) {
    CLASS_CHECK_OUT(out);
    WorkflowApp *app = WorkflowApp_Get();
    *out = app != NULL ? app->EndPoint : NULL;
    return *out != NULL;
}

// ---------------------------------------------------------------------------
// Lifecycle

static int WorkflowApp_Free(void **handle, uint32_t memoryFlags);

int WorkflowApp_Create(const char *commandLine) {
    if (GlobalWorkflowApp != NULL) {
        Debug_Printf("Workflow application exists already\n");
        return 0;
    }
    WorkflowApp *app = (WorkflowApp *)MEMORY_ALLOC(sizeof(WorkflowApp), MEMORY_HEAP);
    Class_Begin(app, WORKFLOWAPP_MAGIC, WorkflowApp_Free);
    // The global is set before the members are built, so code called from here on can already get
    // the application, though its members are not complete until the end of this method.
    GlobalWorkflowApp = app;

    String_Copy(app->CommandLine, commandLine != NULL ? commandLine : "", sizeof(app->CommandLine));
    app->StartTime = Time_GetTickSeconds();
    app->Worker = CmdLine_HasOption(app->CommandLine, "wfworker") ? 1 : 0;
    // Starting at the creation time makes the first tick update the statistics without a wait of
    // one second.
    app->NextStatisticsTime = app->StartTime;

    Config_Create(&app->Config);
    // The defaults must be in place before the Config is handed to the plug-ins on the next
    // statement, or they would be given an empty one.
    WorkflowApp_LoadDefaults(app->Config);
    // Plug-ins loaded from now on get every option at their load.
    Interop_SetConfig(app->Config);

    Registry_AddWhitelistPath(0, "machine\\Software\\Microsoft\\Internet Explorer");
    Registry_AddWhitelistPath(0,
                              "user\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                              "Settings");

    Dictionary_Create(&app->Status);
    // The callbacks are attached while Status is still empty, so the first copy of statistics
    // already raises StatusChanged and leads to a first "Status" notification.
    Dictionary_SetRemoveCallback(app->Status, app, WorkflowApp_OnStatusRemoved);
    Dictionary_SetKeyCallback(app->Status, app, WorkflowApp_OnStatusKey);
    Dictionary_SetValueCallback(app->Status, app, WorkflowApp_OnStatusValue);
    Dictionary_Create(&app->Statistics);
    Dictionary_Create(&app->Macros);
    // These two settings come before any macro is stored, so names differing only in ASCII case
    // share one entry from the start.
    Dictionary_SetCaseSensitive(app->Macros, 0);
    Dictionary_SetAllowDuplicates(app->Macros, 0);
    Dictionary_Create(&app->RunningTasks);
    Dictionary_Create(&app->RemoteTasks);

    WorkflowApp_CreateLimiter(&app->LocalLimiter);
    WorkflowApp_CreateLimiter(&app->RemoteLimiter);

    Analytics_Create();
    Analytics_SetConfig(app->Config);
    // Analytics traffic is put under the remote limiter, so it is subject to the remote limits;
    // the limiter must exist by now.
    MeterRW *analyticsMeter = NULL;
    if (Analytics_GetMeter(&analyticsMeter))
        MeterRW_SetParent(analyticsMeter, app->RemoteLimiter);
    // The notification end point is created here and its "Disconnected"
    // and "Running" observed.
    NotificationEndPoint_Create(&app->EndPoint);
    NotificationEndPoint_SetWorker(app->EndPoint, (int32_t)app->Worker);
    // Both observers are bound to this end point's instance id and are added before the end point
    // is started, so an early "Running" cannot be missed.
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected",
                                           Class_ConvertToInstanceId(app->EndPoint), app,
                                           WorkflowApp_OnEndPointDisconnected);
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running",
                                           Class_ConvertToInstanceId(app->EndPoint), app,
                                           WorkflowApp_OnEndPointRunning);

    for (int32_t i = 0; i < WorkflowAppObserverRowCount; i++)
        NotificationCenter_AddObserver(WorkflowAppObserverRows[i].Type,
                                       WorkflowAppObserverRows[i].Name, app,
                                       WorkflowAppObserverRows[i].Callback);

    // The end point's local server starts here, the script task-handler
    // registry is created, remote runs ("WorkflowRun"/"Start" and "Stop")
    // are observed and the end point is published to them.
    NotificationEndPoint_Start(app->EndPoint);
    ScriptTaskHandlers_Create();
    WorkflowRun_RegisterRemoteObservers();
    WorkflowRun_SetEndPoint(app->EndPoint);
    return 1;
}

static int WorkflowApp_Free(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, WORKFLOWAPP_MAGIC);
    WorkflowApp *app = (WorkflowApp *)*handle;
    // Interactive HTTP requests are forbidden here, the remote-run
    // observers removed and the script task-handler registry torn down.
    WorkflowRun_UnregisterRemoteObservers();
    // The runs lose the end point first, before it is stopped and deleted further down.
    WorkflowRun_SetEndPoint(NULL);
    ScriptTaskHandlers_Destroy();
    // Notifications still queued are delivered now, while the observers and the members they use
    // are intact.
    NotificationCenter_Process();
    // The end point's server stops here.
    NotificationEndPoint_Stop(app->EndPoint);
    Interop_SetConfig(NULL);
    for (int32_t i = 0; i < WorkflowAppObserverRowCount; i++)
        NotificationCenter_RemoveObserver(WorkflowAppObserverRows[i].Type,
                                          WorkflowAppObserverRows[i].Name, app,
                                          WorkflowAppObserverRows[i].Callback);
    // This applies when the application ends during a deferred shutdown. The tick observer must
    // go, as its context would otherwise point to freed memory.
    if (app->SavedShutdownInfo != NULL) {
        NotificationCenter_RemoveProcessObserver(WorkflowApp_SenderOrNull(app->ShutdownSender), app,
                                                 WorkflowApp_OnShutdownTick);
        Dictionary_Delete(&app->SavedShutdownInfo);
    }
    // The end point's observers go and the end point is released here.
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected",
                                              Class_ConvertToInstanceId(app->EndPoint), app,
                                              WorkflowApp_OnEndPointDisconnected);
    NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running",
                                              Class_ConvertToInstanceId(app->EndPoint), app,
                                              WorkflowApp_OnEndPointRunning);
    NotificationEndPoint_Delete(&app->EndPoint);
    Dictionary_Delete(&app->RemoteTasks);
    Dictionary_Delete(&app->RunningTasks);
    Dictionary_Delete(&app->Statistics);
    // The callbacks write to the application through their context, so they are detached before
    // the deletion can trigger them.
    Dictionary_SetRemoveCallback(app->Status, NULL, NULL);
    Dictionary_SetKeyCallback(app->Status, NULL, NULL);
    Dictionary_SetValueCallback(app->Status, NULL, NULL);
    Dictionary_Delete(&app->Status);
    Dictionary_Delete(&app->Macros);
    MeterRW_Delete(&app->LocalLimiter);
    MeterRW_Delete(&app->RemoteLimiter);
    // The option observer goes before the Config it is attached to is deleted, and Analytics lets
    // go of the Config before that too.
    WorkflowApp_UnobserveOptions(app);
    Analytics_SetConfig(NULL);
    Analytics_Destroy();
    Config_Delete(&app->Config);
    // The global is cleared last, so code called during the teardown above still finds the
    // application.
    if (GlobalWorkflowApp == app)
        GlobalWorkflowApp = NULL;
    return Class_End(handle, sizeof(WorkflowApp), memoryFlags, __FILE__, __LINE__);
}

int WorkflowApp_Destroy(void) {
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    // The handle is a local copy, and the global is cleared inside WorkflowApp_Free. MEMORY_HEAP
    // matches the allocation in WorkflowApp_Create; a second call finds no application and gives
    // 0.
    return WorkflowApp_Free((void **)&app, MEMORY_HEAP);
}

// ---------------------------------------------------------------------------
// The step

static int WorkflowApp_UpdateStatistics(WorkflowApp *app, double now) {
    WorkflowApp_GetBandwidthStatistics(app->Statistics);
    // Copying onto Status lets its callbacks detect the difference, so observers are notified only
    // when the copy has raised the flag.
    Dictionary_Copy(app->Status, app->Statistics, NULL, NULL);
    if (app->StatusChanged) {
        NotificationCenter_FireAfterDelay("WorkflowApp", "Status", app->Class.InstanceId, 0,
                                          app->Status);
        app->StatusChanged = 0;
    }
    // The next update counts from this tick and not from the planned time: one due at 11.0 but run
    // at 11.4 is followed by one at 12.4, so delays cause no burst of updates.
    app->NextStatisticsTime = now + 1.0;
    // Statistics is emptied once Status holds the values, so the next round is built from nothing.
    Dictionary_Clear(app->Statistics);
    return 1;
}

int WorkflowApp_Process(void) {
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    const double now = Time_GetTickSeconds();
    // The statistics come before the queues are processed, so a "Status" notification queued here
    // can go out in the same tick.
    if (now >= app->NextStatisticsTime)
        WorkflowApp_UpdateStatistics(app, now);
    EventQueue_Process();
    Meter_Process();
    NotificationCenter_Process();
    Interop_Process();
    // The end point is stepped here.
    app = WorkflowApp_Get();
    if (app != NULL && app->EndPoint != NULL)
        NotificationEndPoint_Process(app->EndPoint);
    Analytics_Process();
    // NULL is possible from here on, so the old pointer must not be used for the test below.
    app = WorkflowApp_Get();  // a callback may have ended it
    int32_t remoteRuns = 0;
    WorkflowRun_GetRemoteRunCount(&remoteRuns);
    // A lost end point alone is not enough: with two remote runs active the flag stays set, and
    // Done follows on the first tick that counts zero.
    if (app != NULL && app->ShutdownCompleting && remoteRuns == 0) {
        // Forwarded remote runs still active keep the worker going here.
        app->ShutdownCompleting = 0;
        app->Done = 1;
    }
    return 1;
}

int WorkflowApp_Wait(void) {
    return Thread_WaitForWake();
}

int WorkflowApp_IsWorker(void) {
    WorkflowApp *app = WorkflowApp_Get();
    return app != NULL && app->Worker;
}

// Unlike the neighbouring getters this answers 1 when there is no application, so a loop that asks
// it also ends after WorkflowApp_Destroy.
int WorkflowApp_IsShutdown(void) {
    WorkflowApp *app = WorkflowApp_Get();
    return app == NULL || app->Done;
}

// This turns 1 with the first request, even while tasks still hold the shutdown back;
// WorkflowApp_IsShutdown tells when the loop may end.
int WorkflowApp_IsShuttingDown(void) {
    WorkflowApp *app = WorkflowApp_Get();
    return app != NULL && app->ShutdownRequested;
}

// The buffer must hold CLASS_INSTANCEIDSIZE bytes. The id is the sender of the "Status"
// notifications, so it can be used to observe them.
int WorkflowApp_GetInstanceId(char *out) {
    CLASS_CHECK_POINTER(out);
    out[0] = 0;
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    return Class_CopyInstanceId(app, out, CLASS_INSTANCEIDSIZE);
}
