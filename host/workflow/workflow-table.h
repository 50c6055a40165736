/* workflow-table.h - the operation table every Workflow carries, and the
 * task-handler record a task type is made of.
 *
 * Like the Task table, the slot order is an ABI for plug-ins and script;
 * plain C. Operations take the workflow first and answer 1 or 0;
 * out-parameters are cleared first. Main thread only.
 *
 * From C, a Workflow pointer is read through WorkflowObjectHead the same way
 * (((WorkflowObjectHead *)workflow)->Operations.AddTaskHandler(...)); the
 * host checks the offset when it is built. */
#ifndef HOST_WORKFLOW_WORKFLOW_TABLE_H
#define HOST_WORKFLOW_WORKFLOW_TABLE_H

#include <stdarg.h>
#include <stdint.h>

#include "core/dictionary-interface.h"
#include "workflow/task-table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WORKFLOW_OPERATIONCOUNT 29
#define TASKINTERFACE_NAMESIZE 40 /* a registered type name is matched within 39 characters */

/* A task type: its name (matched against an entry's "type", ASCII
 * case-insensitively) and the life of the handler object made for one task.
 * Create stores the handler in *instance; Release takes the address of the
 * instance pointer and clears it. Built-in types use the class system's
 * retain and release. */
typedef struct TaskInterface {
    const char *TypeName;
    int (*Create)(void **instance, Task *task);
    void *(*Retain)(void *instance);
    int32_t (*Release)(void *instanceHandle);
} TaskInterface;

/* Called once when a run of a top-level task has completed. */
typedef int (*WorkflowEventCallback)(Workflow *workflow, void *context, Dictionary *result);
/* A workflow's fallback for macro names it does not hold. */
typedef int (*WorkflowMacroResolver)(void *context, const char *name, char *out, int32_t size);

typedef struct WorkflowTable {
    int (*FindTaskByInstanceId)(Workflow *workflow, const char *instanceId, Task **task);
    int (*FindTaskByName)(Workflow *workflow, const char *name, Task **task);
    int (*GetParentTask)(Workflow *workflow, Task *task, Task **parent);
    int (*FindTaskHandler)(Workflow *workflow, const char *typeName, const TaskInterface **record);
    int (*AddTaskHandler)(Workflow *workflow, const TaskInterface *record);
    int (*RemoveTaskHandler)(Workflow *workflow, const TaskInterface *record);
    int (*CanCreateTask)(Workflow *workflow, const char *name);
    int (*CreateTask)(Workflow *workflow, const char *name, Dictionary *arguments, Task *parent,
                      Task **task);
    int (*RunTask)(Workflow *workflow, const char *name, Task *parent, void *context,
                   WorkflowEventCallback callback);
    int (*QueueTask)(Workflow *workflow, const char *name, Task *parent, void *context,
                     WorkflowEventCallback callback);
    int (*CancelTasks)(Workflow *workflow);
    int (*ClearTasks)(Workflow *workflow);
    int (*IsTaskRunning)(Workflow *workflow, const char *name);
    int (*IsTaskQueued)(Workflow *workflow, const char *name);
    int (*IsActivated)(Workflow *workflow);
    int (*Complete)(Workflow *workflow, Dictionary *result);
    int (*Reset)(Workflow *workflow);
    int (*AddMacro)(Workflow *workflow, const char *name, const char *value);
    int (*ExpandString)(Workflow *workflow, char *buffer, int32_t size);
    int (*LoadFile)(Workflow *workflow, const char *path);
    int (*LoadText)(Workflow *workflow, const char *text, int32_t length);
    int (*LoadDefinition)(Workflow *workflow, Dictionary *definition, int32_t append);
    int (*RegisterBuiltinTaskHandlers)(Workflow *workflow);
    int (*UnregisterBuiltinTaskHandlers)(Workflow *workflow);
    int (*Print)(Workflow *workflow, const char *format, ...);
    int (*SetMacroResolver)(Workflow *workflow, void *context, WorkflowMacroResolver resolver);
    int (*GetMacroResolver)(Workflow *workflow, void **context, WorkflowMacroResolver *resolver);
    int (*GetMacros)(Workflow *workflow, Dictionary **macros);
    int (*GetDefinition)(Workflow *workflow, Dictionary **definition);
} WorkflowTable;

/* The start of every Workflow as a plug-in may read it. */
#define WORKFLOW_OBJECTHEADSIZE 64
typedef struct WorkflowObjectHead {
    unsigned char Head[WORKFLOW_OBJECTHEADSIZE]; /* the host's; not to be touched */
    WorkflowTable Operations;
} WorkflowObjectHead;

#ifdef __cplusplus
}
#endif

#endif
