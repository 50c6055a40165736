// workflowrun.h - the "WorkflowRun" task type: fetches a workflow document
// (JSON, or a JSON Web Signature carrying JSON) and runs it as a nested
// Workflow, here or, when it asks to run elevated and this process is not,
// in an elevated worker (a second instance of the executable with
// "--wfworker") joined to this process through the notification end point.
// Every Workflow object of the program is created by this preparation.
// Threads: the main thread only; the remote-run counters are atomic.
#pragma once

#include <stdint.h>

#include "workflow/endpoint.h"
#include "workflow/task.h"

#define WORKFLOWRUN_MAGIC 0x42682e29u
#define WORKFLOWRUN_URLSIZE 2048
#define WORKFLOWRUN_NAMESIZE 120  // "start", "load", "unload" arguments

// The handler record the type registry holds.
extern const TaskInterface WorkflowRunTaskInterface;

int WorkflowRun_Create(void **out, Task *task);
// A WorkflowMacroResolver over the tracked tasks of the nested workflow:
// "<task name>.<rest>" expands "{<rest>}" with that task's resolver.
int WorkflowRun_ResolveMacro(void *context, const char *name, char *out, int32_t size);

// The worker side: "WorkflowRun"/"Start" and "Stop" from any sender
// (called by the workflow application's creation and destruction).
int WorkflowRun_RegisterRemoteObservers(void);
int WorkflowRun_UnregisterRemoteObservers(void);
// The process's end point, published by the workflow application (NULL at
// its destruction).
int WorkflowRun_SetEndPoint(NotificationEndPoint *endPoint);
// Remote runs in progress in this worker (the application's done test).
int WorkflowRun_GetRemoteRunCount(int32_t *count);
int WorkflowRun_GetRemoteRunTotal(int32_t *count);
