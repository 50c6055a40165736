// workflow.h - a workflow definition with its task-handler registry, its
// macros, the tasks it created and the runs ("events") of its top-level
// tasks; and the process-wide list of task types the layers register.
// Threads: the main thread only; all timing is by delayed notifications.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/task-table.h"
#include "workflow/workflow-table.h"

#define WORKFLOW_MAGIC 0x4b2c3068u
#define WORKFLOWEVENT_MAGIC 0x28615826u
#define WORKFLOW_NAMESIZE 512  // task names before lookup, after expansion

// An event's task name with its terminator.
#define WORKFLOW_EVENTNAMESIZE 120
// Workflow documents larger than this (8 MiB) are refused; a file is read
// no further than one byte past it.
#define WORKFLOW_MAXDOCUMENTSIZE (8 * 1024 * 1024)

// The Workflow object is private to this layer (workflow-private.h); it
// begins with its class header and its copy of the Workflow table.

// Task types of the process. A layer registers its const records from its
// start-up row, kept in registration order; a taken name, a full table or
// a record without a name is refused (0, one log line). The record outlives
// its registration; its layer unregisters it from its stop row.
int Workflow_RegisterTaskType(const TaskInterface *type);
int Workflow_UnregisterTaskType(const TaskInterface *type);
// The registered record of that type name (ASCII case-insensitive).
int Workflow_FindTaskType(const char *typeName, const TaskInterface **type);

int Workflow_Create(Workflow **out);
int Workflow_IsWorkflow(const void *pointer);

int Workflow_FindTaskByInstanceId(Workflow *workflow, const char *instanceId, Task **task);
int Workflow_FindTaskByName(Workflow *workflow, const char *name, Task **task);
int Workflow_GetParentTask(Workflow *workflow, Task *task, Task **parent);
int Workflow_FindAncestorTask(Workflow *workflow, Task *task, const char *name, Task **ancestor);
int Workflow_FindTaskHandler(Workflow *workflow, const char *typeName,
                             const TaskInterface **record);
int Workflow_AddTaskHandler(Workflow *workflow, const TaskInterface *record);
int Workflow_RemoveTaskHandler(Workflow *workflow, const TaskInterface *record);
// Adds the registered built-in types in their fixed order (types not
// registered in this build are skipped); Unregister removes them in reverse.
int Workflow_RegisterBuiltinTaskHandlers(Workflow *workflow);
int Workflow_UnregisterBuiltinTaskHandlers(Workflow *workflow);
// The fixed order of the built-in type names (tests and diagnostics).
int Workflow_GetBuiltinTaskTypeNames(const char *const **names, int32_t *count);
int Workflow_FireRegisterTaskHandlers(Workflow *workflow);
int Workflow_FireUnregisterTaskHandlers(Workflow *workflow);

int Workflow_CanCreateTask(Workflow *workflow, const char *name);
int Workflow_CreateTask(Workflow *workflow, const char *name, Dictionary *arguments, Task *parent,
                        Task **task);
int Workflow_RunTask(Workflow *workflow, const char *name, Task *parent, void *context,
                     WorkflowEventCallback callback);
int Workflow_QueueTask(Workflow *workflow, const char *name, Task *parent, void *context,
                       WorkflowEventCallback callback);
int Workflow_CancelTasks(Workflow *workflow);
int Workflow_ClearTasks(Workflow *workflow);
int Workflow_Reset(Workflow *workflow);
int Workflow_IsTaskRunning(Workflow *workflow, const char *name);
int Workflow_IsTaskQueued(Workflow *workflow, const char *name);
int Workflow_IsActivated(Workflow *workflow);
int Workflow_Complete(Workflow *workflow, Dictionary *result);

int Workflow_HasLocalTask(Workflow *workflow, const char *instanceId);
int Workflow_HasRemoteTask(Workflow *workflow, const char *instanceId);
int Workflow_HasRemoteWorkflow(Workflow *workflow, const char *instanceId);

// A document whose root is not one object, a task entry that is not an
// object, a "type" that is not a text or a document over
// WORKFLOW_MAXDOCUMENTSIZE is refused (0, one log line, nothing merged).
// LoadFile then adds the macros "workflowPath" and "workflowDirectory".
int Workflow_LoadFile(Workflow *workflow, const char *path);
int Workflow_LoadText(Workflow *workflow, const char *text, int32_t length);
int Workflow_LoadDefinition(Workflow *workflow, Dictionary *definition, int32_t append);
int Workflow_GetDefinition(Workflow *workflow, Dictionary **definition);
int Workflow_GetMacros(Workflow *workflow, Dictionary **macros);
int Workflow_GetStatus(Workflow *workflow, Dictionary **status);

int Workflow_AddMacro(Workflow *workflow, const char *name, const char *value);
int Workflow_ExpandString(Workflow *workflow, char *buffer, int32_t size);
int Workflow_ExpandStringCopy(Workflow *workflow, const char *in, char *out);  // 8192 bytes
int Workflow_ResolveMacro(Workflow *workflow, const char *name, char *out, int32_t size);
int Workflow_SetMacroResolver(Workflow *workflow, void *context, WorkflowMacroResolver resolver);
int Workflow_GetMacroResolver(Workflow *workflow, void **context, WorkflowMacroResolver *resolver);

int Workflow_SetStatus(Workflow *workflow, const char *text);
int Workflow_SetStatusString(Workflow *workflow, const char *key, const char *text);
int Workflow_SetStatusNumber(Workflow *workflow, const char *key, double value);
int Workflow_FireStatus(Workflow *workflow, Dictionary *status);
int Workflow_SetGlobal(Workflow *workflow, int32_t flag);
int Workflow_IsGlobal(Workflow *workflow);

int Workflow_Print(Workflow *workflow, const char *format, ...);
int Workflow_Trace(Workflow *workflow, const char *format, ...);
