/* interop_plugin.c - a plug-in written against the plain C interface only, as
 * a third party would. It reports everything the host does to it through
 * InteropTestHost_Record, a function the test executable exports; the
 * plug-in's own memory goes away when the host unmaps it.
 * Built twice: INTEROP_TEST_NO_UNLOAD leaves out Interop_Unload alone.
 * The full build also offers the task type "PluginStep" to every workflow
 * that asks for task handlers; it reaches tasks and workflows only through
 * their tables. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/interop-plugin.h"
#include "workflow/task-table.h"
#include "workflow/workflow-table.h"

/* Serves a host that calls the exported functions in a fixed order. Interop_SetOverride first
   hands over host functions one by one, and the ones needed later are kept in static pointers;
   Interop_Load then uses them to start observing workflows. When a workflow announces itself,
   PluginStep_OnRegister gives it PluginStepInterface, whose steps wait for the Start notification
   of their own task. Interop_CreateInstance separately offers the class Test.Echo, answered by
   Echo_Invoke. Interop_Unload takes the workflow observers back. */
#define EXPORT __attribute__((visibility("default")))

typedef void (*RecordFunction)(const char *event);

static void Record(const char *event) {
    /* Looked up by name on each call, so the module needs nothing from the test executable at link
       time. In a host without the function the event is dropped. */
    RecordFunction record = (RecordFunction)dlsym(RTLD_DEFAULT, "InteropTestHost_Record");
    if (record != NULL)
        record(event);
}

/* These pointers stay NULL until Interop_SetOverride receives the function of the matching name. */
static InteropAuthenticateEnabledFunction AuthenticateEnabled;
static InteropRegistryAuthorizeFunction RegistryAuthorize;
static InteropClassConvertFromInstanceIdFunction ConvertFromInstanceId;
static InteropClassConvertToInstanceIdFunction ConvertToInstanceId;
static InteropNotificationAddInstanceObserverFunction AddInstanceObserver;
static InteropNotificationRemoveInstanceObserverFunction RemoveInstanceObserver;

/* ------------------------------------------------------------------------
 * "PluginStep": sets the status "pluginStep" to "ran" and completes. */

typedef struct PluginStep {
    /* Starts at 1 for the creator; PluginStep_Release frees the step when it reaches 0. */
    int32_t References;
    Task *Task;
    char TaskId[INTEROP_INSTANCEIDSIZE];
} PluginStep;

static int PluginStep_OnStart(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info) {
    PluginStep *step = (PluginStep *)context;
    Task *task = step->Task;
    /* The task is used through the table at its head, so the module links against no task
       function. */
    const TaskTable *ops = &((TaskObjectHead *)task)->Operations;
    (void)type;
    (void)name;
    (void)sender;
    (void)info;
    ops->SetStatusString(task, "pluginStep", "ran");
    /* Completing may release the step: nothing of it is used after. */
    return ops->Complete(task, NULL);
}

static int PluginStep_Create(void **instance, Task *task) {
    PluginStep *step = NULL;
    /* ConvertToInstanceId is called without a check: a workflow gets this handler only after
       PluginStep_Observe has found all four host functions present. */
    const char *id = ConvertToInstanceId(task);
    *instance = NULL;
    /* The id is the sender to listen for, so without it the step would have no Start to wait for.
       On each failure *instance stays NULL. */
    if (id == NULL || AddInstanceObserver == NULL)
        return 0;
    step = (PluginStep *)calloc(1, sizeof(PluginStep));
    if (step == NULL)
        return 0;
    step->References = 1;
    step->Task = task;
    snprintf(step->TaskId, sizeof(step->TaskId), "%s", id);
    /* The id limits the calls to this one task, and the step itself comes back as context.
       PluginStep_Release has to repeat the same five arguments. */
    AddInstanceObserver("Task", "Start", step->TaskId, step, PluginStep_OnStart);
    *instance = step;
    return 1;
}

static void *PluginStep_Retain(void *instance) {
    ((PluginStep *)instance)->References++;
    return instance;
}

/* Takes the address of the caller's handle and clears it, so a second release through the same
   handle finds NULL and answers 0. Otherwise the result is the number of references left. */
static int32_t PluginStep_Release(void *instanceHandle) {
    PluginStep **handle = (PluginStep **)instanceHandle;
    PluginStep *step = *handle;
    int32_t left = 0;
    if (step == NULL)
        return 0;
    *handle = NULL;
    left = --step->References;
    if (left == 0) {
        /* The observer goes before the memory; the other way round a Start in between would arrive
           with a freed context. */
        RemoveInstanceObserver("Task", "Start", step->TaskId, step, PluginStep_OnStart);
        free(step);
    }
    return left;
}

/* Workflows are given the address of this table, and removal passes the same address, so it must
   last as long as the module. */
static const TaskInterface PluginStepInterface = {"PluginStep", PluginStep_Create,
                                                  PluginStep_Retain, PluginStep_Release};

/* The sender of both notifications is the workflow's instance id. */
static int PluginStep_OnRegister(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info) {
    Workflow *workflow = (Workflow *)ConvertFromInstanceId(sender);
    (void)context;
    (void)type;
    (void)info;
    if (workflow == NULL)
        return 0;
    /* Only two names are observed, so whatever is not RegisterTaskHandlers is taken as the request
       to unregister. */
    if (strcmp(name, "RegisterTaskHandlers") == 0)
        return ((WorkflowObjectHead *)workflow)
            ->Operations.AddTaskHandler(workflow, &PluginStepInterface);
    return ((WorkflowObjectHead *)workflow)
        ->Operations.RemoveTaskHandler(workflow, &PluginStepInterface);
}

/* Observing needs Interop_Unload to stop again before the module goes. */
static void PluginStep_Observe(int add) {
#ifndef INTEROP_TEST_NO_UNLOAD
    const char *names[] = {"RegisterTaskHandlers", "UnregisterTaskHandlers"};
    int i;
    /* All or nothing: with only some of the functions at hand, a handler could be registered that
       cannot start its steps or be taken back. */
    if (AddInstanceObserver == NULL || RemoveInstanceObserver == NULL ||
        ConvertFromInstanceId == NULL || ConvertToInstanceId == NULL)
        return;
    /* No sender is given, since the workflows are not known yet; PluginStep_OnRegister finds the
       workflow from the sender it receives. */
    for (i = 0; i < 2; i++) {
        if (add)
            AddInstanceObserver("Workflow", names[i], NULL, NULL, PluginStep_OnRegister);
        else
            RemoveInstanceObserver("Workflow", names[i], NULL, NULL, PluginStep_OnRegister);
    }
#else
    (void)add;
    (void)PluginStep_OnRegister;
#endif
}

static int32_t Echo_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    const DictionaryInterface *ops = &binding->Interface;
    const char *method = NULL;
    DictionaryNode *node = NULL;
    double x = 0;
    (void)userContext;
    if (!ops->GetStringPtr(binding, "method", &method))
        return 0;
    /* An unknown method counts as handled: the answer is 1 and no returnValue is stored. */
    if (strcmp(method, "echo") != 0)
        return 1;
    if (!ops->FindNode(binding, "x", NULL, &node) || !ops->GetNodeFloat64(binding, node, &x)) {
        /* A missing x, or one that is no number, still stores a returnValue of 0 beside the
           failure result. With x 1.5 the stored value is 1.5. */
        ops->AddFloat64(result, "returnValue", 0, NULL);
        return 0;
    }
    ops->AddFloat64(result, "returnValue", x, NULL);
    return 1;
}

/* Answers 0 for a class it does not serve. For Test.Echo the instanceId is left as it came, and
   there is neither a release nor a process function because the instance has no state. */
EXPORT int32_t Interop_CreateInstance(const char *className, char *instanceId,
                                      int32_t instanceIdSize, void *creationContext,
                                      InteropPostCallback postCallback,
                                      InteropInvokeFunction *invoke,
                                      InteropReleaseFunction *release,
                                      InteropProcessFunction *process, void **userContext) {
    (void)instanceId;
    (void)instanceIdSize;
    (void)creationContext;
    (void)postCallback;
    if (strcmp(className, "Test.Echo") != 0)
        return 0;
    *invoke = Echo_Invoke;
    *release = NULL;
    *process = NULL;
    *userContext = NULL;
    return 1;
}

/* Records each name, kept or not, so that the test can check the whole list and its order. */
EXPORT int32_t Interop_SetOverride(const char *name, void *function) {
    char event[160];
    snprintf(event, sizeof(event), "override:%s", name);
    Record(event);
    if (strcmp(name, "Authenticate_Enabled") == 0)
        AuthenticateEnabled = (InteropAuthenticateEnabledFunction)function;
    if (strcmp(name, "Registry_Authorize") == 0)
        RegistryAuthorize = (InteropRegistryAuthorizeFunction)function;
    if (strcmp(name, "Class_ConvertFromInstanceId") == 0)
        ConvertFromInstanceId = (InteropClassConvertFromInstanceIdFunction)function;
    if (strcmp(name, "Class_ConvertToInstanceId") == 0)
        ConvertToInstanceId = (InteropClassConvertToInstanceIdFunction)function;
    if (strcmp(name, "NotificationCenter_AddInstanceObserver") == 0)
        AddInstanceObserver = (InteropNotificationAddInstanceObserverFunction)function;
    if (strcmp(name, "NotificationCenter_RemoveInstanceObserver") == 0)
        RemoveInstanceObserver = (InteropNotificationRemoveInstanceObserverFunction)function;
    return 1;
}

EXPORT int32_t Interop_SetOption(const char *name, const char *value) {
    /* snprintf cuts a longer option to 399 characters and the terminating zero. */
    char event[400];
    snprintf(event, sizeof(event), "option:%s=%s", name, value);
    Record(event);
    return 1;
}

EXPORT int32_t Interop_Load(void) {
    char event[80];
    /* -1 stands for a function that was not handed over, so "auth=1,registry=0" proves that both
       arrived and could be called. */
    snprintf(event, sizeof(event), "load:auth=%d,registry=%d",
             AuthenticateEnabled ? (int)AuthenticateEnabled() : -1,
             RegistryAuthorize ? (int)RegistryAuthorize(0, 0, "Software") : -1);
    Record(event);
    PluginStep_Observe(1);
    return 1;
}

#ifndef INTEROP_TEST_NO_UNLOAD
EXPORT int32_t Interop_Unload(void) {
    char event[80];
    snprintf(event, sizeof(event), "unload:%d", (int)gettid());
    /* The observers must be gone before the host unmaps the module, or the next workflow
       notification would jump to code that is no longer there. */
    PluginStep_Observe(0);
    Record(event);
    return 1;
}
#endif
