// workertask.h - blocking work of a task handler: a start check on the main
// thread, the work on an I/O worker thread, the completion back on the main
// thread through the event queue. Bound to its task's "Task"/"Start" and
// "Task"/"Cancel" (binding sets the task's delayed cancel).
// Threads: everything on the main thread except the work callback, which
// writes only its handler's result fields and the error text.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "platform/ioworker.h"
#include "workflow/task.h"

#define WORKERTASK_ERRORSIZE 320

typedef struct WorkerTask WorkerTask;
// Start check, work, cancel and complete: fn(worker, context).
typedef int (*WorkerTaskCallback)(WorkerTask *worker, void *context);

int WorkerTask_Create(WorkerTask **out);
int WorkerTask_Release(WorkerTask **worker);
int WorkerTask_SetTask(WorkerTask *worker, Task *task);
int WorkerTask_GetTask(WorkerTask *worker, Task **task);
int WorkerTask_SetStartCheck(WorkerTask *worker, void *context, WorkerTaskCallback callback);
int WorkerTask_SetWork(WorkerTask *worker, void *context, WorkerTaskCallback callback);
int WorkerTask_SetCancel(WorkerTask *worker, void *context, WorkerTaskCallback callback);
int WorkerTask_SetComplete(WorkerTask *worker, void *context, WorkerTaskCallback callback);
// The handler the posted work keeps alive until its finish event ran:
// retained when the work is posted, released after the complete callback
// (or when the finish event is dropped). A task deleted meanwhile is found
// gone at the finish: the complete callback is then skipped, so a handler
// kept this way must not touch its task in its delete function.
int WorkerTask_SetHandler(WorkerTask *worker, void *handler);
int WorkerTask_SetError(WorkerTask *worker, const char *format, ...);
int WorkerTask_GetError(WorkerTask *worker, char *out);  // WORKERTASK_ERRORSIZE bytes
int WorkerTask_RequireArgument(WorkerTask *worker, const char *name);
// Test aid: how many works were posted to the I/O pool since start-up.
int64_t WorkerTask_GetPostCount(void);
