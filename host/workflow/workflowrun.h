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
// The task's macro resolver (a TaskMacroResolver; context: the handler),
// installed when the nested workflow is created: "<task name>.<rest>"
// expands "{<rest>}" with the resolver of the first tracked task of that
// name in the nested workflow. An unknown name is logged and expands to "".
int WorkflowRun_ResolveMacro(Task *task, void *context, const char *name, char *out, int32_t size);
// 1 when a document fetched from url must be a verified signature: always
// while checks are on, unless the URL is https or its host is an address
// literal the HTTP client treats as private or loopback. requested (the
// "authenticateJson" argument) can only turn the requirement on.
int32_t WorkflowRun_IsSignatureRequired(const char *url, int32_t requested);
// The elevated worker's argument text: the task's "arguments" (a list is
// quoted element by element as the Launch task quotes them, a text taken as
// it stands) and the worker's own switches with endPointUrl. 0 when it does
// not fit in size.
int WorkflowRun_FormatWorkerArguments(Task *task, const char *endPointUrl, char *out, int32_t size);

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
