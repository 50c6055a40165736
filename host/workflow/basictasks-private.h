// basictasks-private.h - the steps the basic task types share.
#pragma once

#include <stdint.h>

#include "runtime/notification.h"
#include "workflow/basictasks.h"

// The common creation: zero-filled object of size bytes, magic, first
// reference, tracked id, the one-argument delete function and the task.
void *BasicTask_Begin(int32_t size, uint32_t magic, Task *task, ClassDeleteFunction destroy);
// Adds (on 1) or removes (on 0) an observer of the task's notification
// name ("Start", "Complete"), the task as sender.
int BasicTask_Observe(void *handler, Task *task, const char *name, int32_t on,
                      NotificationCenterCallback callback);
// The fixed report of a missing required argument: "\"name\" argument not
// defined", "Task_Error_MissingArg", completion. Always 0.
int BasicTask_FailMissing(Task *task, const char *name);
// The first required argument of the list that is missing, reported as
// above (0); 1 when all are present.
int BasicTask_RequireArguments(Task *task, const char *first, const char *second);
// Runs "equalTo" for order 0, else "notEqualTo" and after it "greaterThan"
// (order > 0) or "lessThan", then completes. order points into the handler,
// which lives as long as its task.
int BasicTask_RunOrderBranches(Task *task, int32_t *order);
