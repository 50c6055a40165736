// task.h - one run of one named entry of a workflow definition: its
// macro-expanded arguments, status, errors and warnings, the start and
// completion protocol with its notifications, result sub-actions,
// sub-tasks, cancellation and tracing. The handler record of its type does
// the work; handlers reach the task through these functions (or, from a
// plug-in, the copy of the table the task carries).
// Threads: the main thread only; blocking work of a handler goes through a
// worker task, which completes back on the main thread.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/task-table.h"
#include "workflow/workflow-table.h"

#define TASK_MAGIC 0xbfff2674u
#define TASKEVENT_MAGIC 0x071c8536u
#define TASK_TEXTSIZE 1024  // ids, titles and status texts after expansion

struct Task {
    ClassHeader Class;
    TaskTable Operations;  // a copy of the table, made at creation
    TraceContext Trace;    // "Task", labelled with the name
    const TaskInterface *Interface;
    void *Handler;
    char Name[TASK_NAMESIZE];
    uint32_t Completing;
    double StartTime;
    double EndTime;  // non-zero exactly when the task has completed
    uint32_t DelayedCancel;
    uint32_t CancelRequested;
    Dictionary *Definition;
    Dictionary *Status;
    struct Workflow *Workflow;
    void *MacroResolverContext;
    TaskMacroResolver MacroResolver;
    uint32_t Verbose;
    char TraceName[TASK_NAMESIZE];  // the trace label when it is not the name
    // The task's own copy of its handler record and type name: a task held
    // by a pending event can outlive the workflow whose list it came from.
    TaskInterface InterfaceRecord;
    char TypeName[TASKINTERFACE_NAMESIZE];
    // The workflow is held weakly, by id: once it is gone the task sees none.
    char WorkflowId[CLASS_INSTANCEIDSIZE];
};

// Lifecycle. Create fires "Task"/"Create"; the last release deletes, and
// deleting fires "Task"/"Delete" (at once, no info) while the id still names
// the task, so whoever recorded it can drop it even when it never completed.
int Task_Create(Task **out);
int Task_IsTask(const void *pointer);
int Task_SetWorkflow(Task *task, Workflow *workflow);
int Task_GetWorkflow(Task *task, Workflow **workflow);
int Task_LoadDefinition(Task *task, Dictionary *workflowDefinition, DictionaryNode *entry);
int Task_SetInterface(Task *task, const TaskInterface *record);
int Task_GetInterface(Task *task, const TaskInterface **record);
int Task_GetType(Task *task, const char **typeName);
int Task_GetName(Task *task, char *out, int32_t size);
int Task_GetNamePtr(Task *task, const char **name);
int Task_GetDefinition(Task *task, Dictionary **definition);

// Start, completion, sub-actions, sub-tasks and cancellation.
int Task_Start(Task *task);
int Task_Complete(Task *task, Dictionary *result);
int Task_CompleteAfterSubAction(Task *task, void *context, Dictionary *result);
// Both call back exactly once, whatever happens; RunSubTask answers 1 when
// the sub-task started, 0 when it was refused or is missing.
int Task_RunSubAction(Task *task, const char *key, void *context, TaskEventCallback callback);
int Task_RunSubTask(Task *task, const char *name, Dictionary *arguments, void *context,
                    TaskEventCallback callback);
int Task_Cancel(Task *task);
int Task_SetDelayedCancel(Task *task, int32_t flag);
int Task_GetDelayedCancel(Task *task, int32_t *flag);
int Task_IsCompleted(Task *task);
int Task_IsCancelled(Task *task);
int Task_GetTimeElapsed(Task *task, double *seconds);

// Arguments (absent: 0 with out emptied).
int Task_HasArgument(Task *task, const char *name);
int Task_GetArgumentRaw(Task *task, const char *name, const char **text);
int Task_GetArgumentType(Task *task, const char *name, int32_t *type);
int Task_GetStringArgument(Task *task, const char *name, char *out, int32_t size);
int Task_GetArgumentList(Task *task, const char *name, char *out, int32_t size);
int Task_GetBooleanArgument(Task *task, const char *name, int32_t *flag);
int Task_GetNumberArgument(Task *task, const char *name, double *value);
// For paths, URLs and ids: like Task_GetStringArgument, but a text that
// does not fit in size after expansion is refused (0, out emptied) and the
// task gets "Task_Error_InvalidArg": a cut path could name another file.
// An absent argument answers 0 and adds nothing.
int Task_GetPathArgument(Task *task, const char *name, char *out, int32_t size);

// Status.
int Task_SetStatus(Task *task, const char *text);
int Task_SetStatusString(Task *task, const char *key, const char *text);
int Task_SetStatusNumber(Task *task, const char *key, double value);
int Task_FireStatus(Task *task, Dictionary *status);
int Task_SetProgress(Task *task, double progress);
int Task_GetStatus(Task *task, Dictionary **status);

// Errors and warnings; they accumulate in the status lists "errors" and
// "warnings". Ids from outside are passed as ("%s", text), never as formats.
int Task_AddError(Task *task, const char *format, ...);
int Task_AddErrorCode(Task *task, int32_t code, const char *defaultId);
int Task_AddWarning(Task *task, const char *format, ...);
int Task_HasError(Task *task, const char *id);
int Task_HasWarning(Task *task, const char *id);
int32_t Task_GetErrorCount(Task *task);
int32_t Task_GetWarningCount(Task *task);
int Task_GetError(Task *task, int32_t index, char *out, int32_t size);
int Task_GetWarning(Task *task, int32_t index, char *out, int32_t size);
int Task_ClearErrors(Task *task);
int Task_ClearWarnings(Task *task);
int Task_AddErrorsFrom(Task *task, Dictionary *status);
int Task_AddWarningsFrom(Task *task, Dictionary *status);

// Macros and tracing.
int Task_ExpandString(Task *task, char *buffer, int32_t size);
int Task_ExpandDictionary(Task *task, Dictionary *dictionary);
int Task_ResolveMacro(Task *task, const char *key, char *out, int32_t size);
// A StringMacroResolver whose context is the task.
int Task_ResolveMacroCallback(void *task, const char *key, char *out, int32_t size);
#define TASK_MACROTARGET_NONE 0
#define TASK_MACROTARGET_WORKFLOW 1
#define TASK_MACROTARGET_TASK 2
#define TASK_MACROTARGET_DICTIONARY 3
int Task_ResolveMacroTarget(Task *task, const char *key, int32_t *kind, void **object);
int Task_SetMacroResolver(Task *task, void *context, TaskMacroResolver resolver);
int Task_GetMacroResolver(Task *task, void **context, TaskMacroResolver *resolver);
int Task_Print(Task *task, const char *format, ...);
int Task_PrintV(Task *task, int32_t indent, const char *format, va_list arguments);
int Task_Trace(Task *task, const char *format, ...);
int Task_DumpDefinition(Task *task);
int Task_SetTraceName(Task *task, const char *label);
int Task_SetVerbose(Task *task, int32_t flag);
int Task_GetVerbose(Task *task, int32_t *flag);

// One pending sub-action, sub-task or completion of a task.
typedef struct TaskEvent TaskEvent;
int TaskEvent_Create(TaskEvent **out);
int TaskEvent_Delete(TaskEvent **event);
int TaskEvent_SetTask(TaskEvent *event, Task *task);
int TaskEvent_SetCallback(TaskEvent *event, void *context, TaskEventCallback callback);
int TaskEvent_Start(TaskEvent *event, const char *name);
int TaskEvent_MergeResult(TaskEvent *event, Dictionary *result);
int TaskEvent_Complete(TaskEvent *event, Dictionary *result);
int TaskEvent_GetResult(TaskEvent *event, Dictionary **result);
