// workflow-private.h - the Workflow object and the helpers its files share
// (workflow.cpp: object, registry, loading, macros, tasks; workflowevent.cpp:
// runs of top-level tasks; workflow-tracking.cpp: the id sets and their
// observers). Main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/workflow.h"

// One registered task type of a workflow: a copy of the record and of its
// name, so a record's text may change or go after it was added.
typedef struct WorkflowHandlerNode {
    TaskInterface Record;
    char Name[TASKINTERFACE_NAMESIZE];
    struct WorkflowHandlerNode *Next;
    struct WorkflowHandlerNode *Prev;
} WorkflowHandlerNode;

// One task the workflow created; it holds the creation reference.
typedef struct WorkflowTaskNode {
    Workflow *Owner;
    Task *Tracked;
    struct WorkflowTaskNode *Parent;  // the node of the task that ran it as a sub-task
    struct WorkflowTaskNode *Next;
    struct WorkflowTaskNode *Prev;
} WorkflowTaskNode;

struct Workflow {
    ClassHeader Class;
    WorkflowTable Operations;           // a copy of the table, made at creation
    TraceContext Trace;                 // "Workflow"
    char Sender[CLASS_INSTANCEIDSIZE];  // the "sender" of Activate/Deactivate; nothing sets it
    uint32_t Cancelling;                // leaf tasks were cancelled and not yet let go
    Dictionary *Definition;
    uint32_t ActiveEvents;
    int32_t ReadyEvents;
    WorkflowHandlerNode *FirstHandler;
    WorkflowHandlerNode *LastHandler;
    // Removed handler nodes stay until the workflow goes: a task still held
    // elsewhere keeps pointing at its record copy.
    WorkflowHandlerNode *RetiredHandlers;
    WorkflowTaskNode *FirstTask;
    WorkflowTaskNode *LastTask;
    Dictionary *EventQueue;  // names of waiting events, in arrival order
    Dictionary *Status;
    Dictionary *Macros;  // ASCII case-insensitive names
    Dictionary *LocalTaskIds;
    Dictionary *RemoteWorkflowIds;
    Dictionary *RemoteTaskIds;
    uint32_t Global;
    void *MacroResolverContext;
    WorkflowMacroResolver MacroResolver;
};

#define WORKFLOW_CHECK(workflow) CLASS_CHECK(workflow, WORKFLOW_MAGIC)

// workflow.cpp
WorkflowTaskNode *Workflow_FindTaskNode(Workflow *workflow, Task *task);
// Unlinks the task's node and every node below it, releasing their tasks.
int Workflow_DropTaskTree(Workflow *workflow, Task *task);

// workflow-tracking.cpp
int Workflow_AddTrackingObservers(Workflow *workflow);
int Workflow_RemoveTrackingObservers(Workflow *workflow);
int Workflow_ClearTrackedIds(Workflow *workflow);
int Workflow_TrackId(Workflow *workflow, Dictionary *set, const char *id, const char *format);
