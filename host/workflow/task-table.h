/* task-table.h - the operation table every Task carries.
 *
 * Task handlers written as plug-ins or in script reach a task only through
 * task->Operations; the slot order is an ABI and never changes (a new
 * operation would go at the end). Plain C, so a plug-in written in C
 * compiles against it unchanged. Operations take the task first and answer
 * 1 or 0 unless noted; out-parameters are cleared first. Main thread only.
 *
 * From C, a Task pointer is read through TaskObjectHead: the object's first
 * TASK_OBJECTHEADSIZE bytes are the host's own, the table follows them
 * (((TaskObjectHead *)task)->Operations.Complete(task, NULL)). The host
 * checks the offset when it is built. */
#ifndef HOST_WORKFLOW_TASK_TABLE_H
#define HOST_WORKFLOW_TASK_TABLE_H

#include <stdarg.h>
#include <stdint.h>

#include "core/dictionary-interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Task Task;
typedef struct Workflow Workflow;

#define TASK_NAMESIZE 120 /* a task's name with its terminator */
#define TASK_OPERATIONCOUNT 49

/* Runs once when a sub-action, sub-task or completion event ends; the
 * result may be NULL and is valid for the call only. */
typedef int (*TaskEventCallback)(Task *task, void *context, Dictionary *result);
/* A handler's resolver for macros that name its task ({this.X}); 1 when it
 * wrote the value of key into out (size bytes with the terminator). */
typedef int (*TaskMacroResolver)(Task *task, void *context, const char *key, char *out,
                                 int32_t size);

typedef struct TaskTable {
    int (*Nothing)(Task *task); /* answers 1 */
    int (*CompleteAfterSubAction)(Task *task, void *context, Dictionary *result);
    int (*IsCompleted)(Task *task);
    int (*IsCancelled)(Task *task);
    int (*GetType)(Task *task, const char **typeName);
    int (*GetTimeElapsed)(Task *task, double *seconds);
    int (*GetName)(Task *task, char *out, int32_t size);
    int (*GetNamePtr)(Task *task, const char **name);
    int (*HasArgument)(Task *task, const char *name);
    int (*GetArgumentRaw)(Task *task, const char *name, const char **text);
    int (*GetArgumentType)(Task *task, const char *name, int32_t *type);
    int (*GetStringArgument)(Task *task, const char *name, char *out, int32_t size);
    int (*GetArgumentList)(Task *task, const char *name, char *out, int32_t size);
    int (*GetBooleanArgument)(Task *task, const char *name, int32_t *flag);
    int (*GetNumberArgument)(Task *task, const char *name, double *value);
    int (*SetStatus)(Task *task, const char *text);
    int (*SetStatusString)(Task *task, const char *key, const char *text);
    int (*SetStatusNumber)(Task *task, const char *key, double value);
    int (*FireStatus)(Task *task, Dictionary *status);
    int (*SetProgress)(Task *task, double progress);
    int (*RunSubAction)(Task *task, const char *key, void *context, TaskEventCallback callback);
    int (*RunSubTask)(Task *task, const char *name, Dictionary *arguments, void *context,
                      TaskEventCallback callback);
    int (*Start)(Task *task);
    int (*Complete)(Task *task, Dictionary *result);
    int (*Cancel)(Task *task);
    int (*DumpDefinition)(Task *task);
    int (*Print)(Task *task, const char *format, ...);
    int (*PrintV)(Task *task, int32_t indent, const char *format, va_list arguments);
    int (*Trace)(Task *task, const char *format, ...);
    int (*ExpandString)(Task *task, char *buffer, int32_t size);
    int (*LoadDefinition)(Task *task, Dictionary *workflowDefinition, DictionaryNode *entry);
    int (*HasError)(Task *task, const char *id);
    int (*HasWarning)(Task *task, const char *id);
    int32_t (*GetErrorCount)(Task *task);
    int32_t (*GetWarningCount)(Task *task);
    int (*AddError)(Task *task, const char *format, ...);
    int (*AddErrorCode)(Task *task, int32_t code, const char *defaultId);
    int (*GetError)(Task *task, int32_t index, char *out, int32_t size);
    int (*AddWarning)(Task *task, const char *format, ...);
    int (*GetWarning)(Task *task, int32_t index, char *out, int32_t size);
    int (*ClearErrors)(Task *task);
    int (*ClearWarnings)(Task *task);
    int (*SetDelayedCancel)(Task *task, int32_t flag);
    int (*GetDelayedCancel)(Task *task, int32_t *flag);
    int (*GetWorkflow)(Task *task, Workflow **workflow);
    int (*GetDefinition)(Task *task, Dictionary **definition);
    int (*GetStatus)(Task *task, Dictionary **status);
    int (*SetMacroResolver)(Task *task, void *context, TaskMacroResolver resolver);
    int (*GetMacroResolver)(Task *task, void **context, TaskMacroResolver *resolver);
} TaskTable;

/* The start of every Task as a plug-in may read it. */
#define TASK_OBJECTHEADSIZE 64
typedef struct TaskObjectHead {
    unsigned char Head[TASK_OBJECTHEADSIZE]; /* the host's; not to be touched */
    TaskTable Operations;
} TaskObjectHead;

#ifdef __cplusplus
}
#endif

#endif
