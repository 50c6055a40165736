// workflow_run - one workflow definition run headless, the way the host's
// worker runs it, for tests of task types and whole workflows:
//   workflow_run PATH|URL [--trace=FILE] [--debug ...]
// PATH: a workflow document (JSON). The workflow gets the built-in task
// handlers and the workflow application's macros as fallback; then its
// events "load", "start" and "unload" run one after the other (an absent
// one is skipped; none at all is an error). The configuration is the
// workflow application's defaults.
// URL (http, https or file): the runner fires "WorkflowRun"/"Start" {"url"}
// as a page does; the WorkflowRun task fetches, checks and prepares the
// document and runs it, its events chained as in the host's worker. The
// run fails when its result carries errors.
// --wfworker: the elevated worker (started by a WorkflowRun task with
// "elevated"), until its end point is gone and no handed-over run is left.
// --trace=FILE ("-": standard output) writes one JSON line per notification
// the main thread delivers (app/wftrace.h).
// Exit status: the exit code a task set, when one set a code other than 0;
// else 0 when every event that ran succeeded, 1 when one failed, the
// document did not load or holds no event; 2 for a bad command line. The
// first SIGINT or SIGTERM cancels the running tasks and runs "unload"; a
// second ends the run with 1.
#include <stdio.h>
#include <string.h>

#include "app/entry.h"
#include "app/host.h"
#include "app/hostloop.h"
#include "app/services.h"
#include "app/wftrace.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/system.h"
#include "core/text.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowrun.h"

#define RUN_EXIT_DONE 0
#define RUN_EXIT_FAILED 1
#define RUN_EXIT_USAGE 2
#define RUN_EVENTCOUNT 3

static const char *const RunEvents[RUN_EVENTCOUNT] = {"load", "start", "unload"};

typedef struct RunnerState {
    Workflow *Flow;
    char WorkflowId[128];
    int Present[RUN_EVENTCOUNT];  // the definition holds that event
    int Queued[RUN_EVENTCOUNT];
    int Failed;      // an event that ran completed unsuccessfully
    int Done;        // the last event completed
    int Interrupts;  // console quit requests taken
} RunnerState;

static RunnerState Run;

static int Run_IndexOf(const char *name) {
    for (int32_t i = 0; i < RUN_EVENTCOUNT; i++)
        if (String_EqualsNoCase(name, RunEvents[i]))
            return i;
    return -1;
}

// Queues the first present event from index on; 0 when none is left.
static int Run_QueueFrom(int32_t index) {
    for (int32_t i = index; i < RUN_EVENTCOUNT; i++) {
        if (!Run.Present[i])
            continue;
        if (!Run.Queued[i]) {
            Run.Queued[i] = 1;
            Workflow_QueueTask(Run.Flow, RunEvents[i], NULL, NULL, NULL);
        }
        return 1;
    }
    return 0;
}

// An event of our workflow completed: the next one runs, as the worker
// chains them; after an interrupt only "unload" is left.
static int Run_OnEventComplete(void *context, const char *type, const char *name,
                               const char *sender, Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    (void)sender;
    char eventName[WORKFLOW_NAMESIZE];
    char workflowId[128];
    int32_t remote = 0;
    if (info == NULL || (Dictionary_GetBoolean(info, "isRemote", &remote) && remote) ||
        Dictionary_GetString(info, "name", eventName, sizeof(eventName)) <= 0 ||
        Dictionary_GetString(info, "workflow", workflowId, sizeof(workflowId)) <= 0 ||
        !String_EqualsNoCase(workflowId, Run.WorkflowId))
        return 1;
    int32_t index = Run_IndexOf(eventName);
    if (index < 0)
        return 1;
    int32_t successful = 0;
    if (!Dictionary_GetBoolean(info, "successful", &successful) || !successful)
        Run.Failed = 1;
    Debug_Printf("workflow_run: %s completed (%s)\n", RunEvents[index],
                 successful ? "successful" : "failed");
    int32_t next = Run.Interrupts > 0 ? 2 : index + 1;
    if (index == 2 || !Run_QueueFrom(next))
        Run.Done = 1;
    return 1;
}

static int Run_IsDone(void) {
    return Run.Done;
}

// First request: cancel what runs and go on to "unload"; second: stop.
static int Run_OnQuitRequest(void) {
    Run.Interrupts++;
    if (Run.Interrupts > 1) {
        fputs("workflow_run: interrupted twice; stopping\n", stderr);
        Run.Failed = 1;
        Core_SetExitCode(RUN_EXIT_FAILED);
        return 0;
    }
    fputs("workflow_run: interrupted; cancelling tasks and running unload\n", stderr);
    Workflow_CancelTasks(Run.Flow);
    if (!Run_QueueFrom(2))
        return 0;
    return 1;
}

static int Run_Usage(void) {
    fputs("usage: workflow_run PATH|URL [--trace=FILE] | --wfworker --wfendpoint=URL\n", stderr);
    return RUN_EXIT_USAGE;
}

// ---------------------------------------------------------------------------
// A URL: the run goes through a WorkflowRun task, started as a page starts one

#define RUN_SENDER "workflow_run"

typedef struct UrlRunState {
    char NestedId[128];  // the run's workflow, from "WorkflowRun"/"Run"
    int Done;
    int Failed;
    int Interrupts;
} UrlRunState;

static UrlRunState UrlRun;

static int UrlRun_OnRun(void *context, const char *type, const char *name, const char *sender,
                        Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    (void)sender;
    const char *workflow = NULL;
    if (info != NULL && Dictionary_GetStringPtr(info, "workflow", &workflow) && workflow != NULL)
        String_Copy(UrlRun.NestedId, workflow, sizeof(UrlRun.NestedId));
    return 1;
}

static int UrlRun_OnComplete(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    (void)sender;
    Dictionary *errors = NULL;
    int32_t count = 0;
    if (info != NULL && Dictionary_GetList(info, "errors", &errors) && errors != NULL)
        Dictionary_GetCount(errors, &count);
    if (info != NULL)
        Dictionary_Dump(info);
    UrlRun.Failed = count > 0;
    UrlRun.Done = 1;
    fprintf(stderr, "workflow_run: run completed (%s)\n", count > 0 ? "failed" : "successful");
    return 1;
}

static int UrlRun_IsDone(void) {
    return UrlRun.Done;
}

// First request: the run's workflow cancels its tasks and its "unload"
// follows; second: stop.
static int UrlRun_OnQuitRequest(void) {
    UrlRun.Interrupts++;
    if (UrlRun.Interrupts > 1 || UrlRun.NestedId[0] == 0) {
        fputs("workflow_run: interrupted; stopping\n", stderr);
        UrlRun.Failed = 1;
        Core_SetExitCode(RUN_EXIT_FAILED);
        return 0;
    }
    fputs("workflow_run: interrupted; cancelling the run\n", stderr);
    NotificationCenter_Fire("Workflow", "Cancel", UrlRun.NestedId, NULL);
    return 1;
}

typedef struct RunObserverRow {
    const char *Type;
    const char *Name;
    NotificationCenterCallback Callback;
} RunObserverRow;

// The host's own observers: fallback macros and chained events of nested
// workflows.
static const RunObserverRow RunHostRows[] = {
    {"Workflow", "RegisterTaskHandlers", Host_OnRegisterTaskHandlers},
    {"Workflow", "UnregisterTaskHandlers", Host_OnUnregisterTaskHandlers},
    {"WorkflowEvent", "Complete", Host_OnWorkflowEvent},
};

static void Run_ObserveHost(int on) {
    for (size_t i = 0; i < sizeof(RunHostRows) / sizeof(RunHostRows[0]); i++) {
        if (on)
            NotificationCenter_AddObserver(RunHostRows[i].Type, RunHostRows[i].Name, NULL,
                                           RunHostRows[i].Callback);
        else
            NotificationCenter_RemoveObserver(RunHostRows[i].Type, RunHostRows[i].Name, NULL,
                                              RunHostRows[i].Callback);
    }
}

static int Run_Loop(int (*isDone)(void), int (*onQuit)(void)) {
    // No skin application here: the workflow step alone.
    HostLoop_SetSteps(WorkflowApp_Process, NULL);
    HostLoop_SetQuitHandler(onQuit);
    HostLoop_RunWorker(isDone);
    HostLoop_SetQuitHandler(NULL);
    HostLoop_SetSteps(NULL, NULL);
    HostLoop_Close();
    return 1;
}

static int32_t UrlRun_Run(const char *url) {
    Run_ObserveHost(1);
    NotificationCenter_AddObserver("WorkflowRun", "Run", NULL, UrlRun_OnRun);
    NotificationCenter_AddInstanceObserver("WorkflowRun", "Complete", RUN_SENDER, NULL,
                                           UrlRun_OnComplete);
    NotificationCenter_FireWithJSON("WorkflowRun", "Start", RUN_SENDER, "{\"url\":\"%js\"}", url);
    Run_Loop(UrlRun_IsDone, UrlRun_OnQuitRequest);
    NotificationCenter_RemoveInstanceObserver("WorkflowRun", "Complete", RUN_SENDER, NULL,
                                              UrlRun_OnComplete);
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", NULL, UrlRun_OnRun);
    // What the run left queued (its task's release) goes before the end.
    for (int i = 0; i < 10; i++) WorkflowApp_Process();
    Run_ObserveHost(0);
    return UrlRun.Done && !UrlRun.Failed ? RUN_EXIT_DONE : RUN_EXIT_FAILED;
}

// The elevated worker: runs handed over through the end point.
static int32_t WorkerRun_Run(void) {
    Run_ObserveHost(1);
    Run_Loop(WorkflowApp_IsShutdown, NULL);
    for (int i = 0; i < 10; i++) WorkflowApp_Process();
    Run_ObserveHost(0);
    return RUN_EXIT_DONE;
}

static int Run_IsUrl(const char *text) {
    return String_StartsWithNoCase(text, "http://") || String_StartsWithNoCase(text, "https://") ||
           String_StartsWithNoCase(text, "file://");
}

int main(int argc, char **argv) {
    static char commandLine[CMDLINE_MAXLENGTH];
    CmdLine_JoinArguments(argc, (const char *const *)argv, commandLine, sizeof(commandLine));
    CmdLine_InitUtf8(commandLine);
    CmdLine_Get(commandLine, sizeof(commandLine));
    const char *path = NULL;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) != 0) {
            if (path != NULL)
                return Run_Usage();
            path = argv[i];
        }
    }
    const int worker = CmdLine_HasOption(commandLine, "wfworker");
    // A worker without its host's URL would wait for ever.
    char endPoint[CORE_PATHSIZE] = "";
    if (worker)
        CmdLine_GetOptionValue(commandLine, "wfendpoint", endPoint, sizeof(endPoint));
    if ((path == NULL && !worker) || (worker && endPoint[0] == 0))
        return Run_Usage();
    char tracePath[CORE_PATHSIZE] = "";
    CmdLine_GetOptionValue(commandLine, "trace", tracePath, sizeof(tracePath));

    // Before any thread: only the console thread takes the signals.
    Platform_SetConsoleCtrlCallback(Host_OnConsoleControl);
    Platform_SetConsoleCtrlHandler();
    uint32_t flags = 0;
    Debug_ParseCommandLine(&flags, commandLine);
    if (!HostServices_Start(flags, NULL)) {
        fputs("workflow_run: start-up failed\n", stderr);
        return RUN_EXIT_FAILED;
    }
    int32_t exitCode = RUN_EXIT_FAILED;
    char logName[CORE_PATHSIZE];
    if (Debug_GetLogFileName(logName, sizeof(logName)))
        fprintf(stderr, "workflow_run: developer log: %s\n", logName);
    int traced = tracePath[0] == 0 || WorkflowTrace_Open(tracePath);
    if (!traced)
        fprintf(stderr, "workflow_run: cannot write the trace (%s)\n", tracePath);
    // Honoured only by an unsigned build, as in the host.
    if (CmdLine_HasOption(commandLine, "disablesecurity"))
        Authenticate_ApplyCommandLine(commandLine);
    if (traced && (worker || Run_IsUrl(path)) && WorkflowApp_Create(commandLine)) {
        exitCode = worker ? WorkerRun_Run() : UrlRun_Run(path);
        int32_t coreCode = Core_GetExitCode();
        if (coreCode != 0)
            exitCode = coreCode;
        WorkflowApp_Destroy();
    } else if (traced && WorkflowApp_Create(commandLine)) {
        Workflow_Create(&Run.Flow);
        Class_CopyInstanceId(Run.Flow, Run.WorkflowId, sizeof(Run.WorkflowId));
        Workflow_RegisterBuiltinTaskHandlers(Run.Flow);
        Workflow_SetMacroResolver(Run.Flow, NULL, WorkflowApp_ResolveMacro);
        int events = 0;
        if (!Workflow_LoadFile(Run.Flow, path)) {
            fprintf(stderr, "workflow_run: cannot load the workflow (%s)\n", path);
        } else {
            for (int32_t i = 0; i < RUN_EVENTCOUNT; i++) {
                Run.Present[i] = Workflow_CanCreateTask(Run.Flow, RunEvents[i]);
                events += Run.Present[i];
            }
            if (events == 0)
                fprintf(stderr, "workflow_run: no load, start or unload in (%s)\n", path);
        }
        if (events > 0) {
            NotificationCenter_AddObserver("WorkflowEvent", "Complete", NULL, Run_OnEventComplete);
            Run_QueueFrom(0);
            Run_Loop(Run_IsDone, Run_OnQuitRequest);
            NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", NULL,
                                              Run_OnEventComplete);
            exitCode = Run.Done && !Run.Failed ? RUN_EXIT_DONE : RUN_EXIT_FAILED;
        }
        int32_t coreCode = Core_GetExitCode();
        if (coreCode != 0)
            exitCode = coreCode;
        Workflow_CancelTasks(Run.Flow);
        Workflow_UnregisterBuiltinTaskHandlers(Run.Flow);
        Workflow_Reset(Run.Flow);
        Class_Release(&Run.Flow);
        WorkflowApp_Destroy();
    }
    WorkflowTrace_Close();
    HostServices_Stop();
    CmdLine_Deinit();
    return exitCode;
}
