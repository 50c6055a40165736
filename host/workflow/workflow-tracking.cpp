// workflow-tracking.cpp - which task and workflow ids belong to a workflow:
// its own tasks, and those another process runs on its behalf, whose
// notifications come back marked "isRemote". Progress and script ask these
// sets whether a task notification is this workflow's.
#include "core/core.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "runtime/notification.h"
#include "workflow/workflow-private.h"
#include "workflow/workflow.h"

// Keeps three sets of ids per workflow, filled as notifications arrive, so that a task
// notification can be matched to the workflow it belongs to. The observers build on each other's
// results: a known task that runs a workflow elsewhere adds that workflow's id, and a task that
// starts under a known remote id is added in turn, so deeper levels are followed when their
// notifications arrive in order. Workflow_TrackId refuses null and empty ids and counts an id
// already present as success. An id stays after its task has ended, until Workflow_ClearTrackedIds
// empties the sets.
int Workflow_TrackId(Workflow *workflow, Dictionary *set, const char *id, const char *format) {
    if (id == NULL || id[0] == 0)
        return 0;
    if (Dictionary_HasKey(set, id))
        return 1;
    Workflow_Trace(workflow, format, id);
    return Dictionary_AddNull(set, id, NULL) ? 1 : 0;
}

// Empties the sets but keeps the dictionaries, so observers still registered can go on filling
// them.
int Workflow_ClearTrackedIds(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    Dictionary_Clear(workflow->LocalTaskIds);
    Dictionary_Clear(workflow->RemoteWorkflowIds);
    Dictionary_Clear(workflow->RemoteTaskIds);
    return 1;
}

// Remote tasks count too, because a task run elsewhere can itself start a further workflow.
static int Workflow_IsTaskId(Workflow *workflow, const char *id) {
    return id != NULL && id[0] != 0 &&
           (Dictionary_HasKey(workflow->LocalTaskIds, id) ||
            Dictionary_HasKey(workflow->RemoteTaskIds, id));
}

// "WorkflowRun"/"Run": a task of ours runs a workflow elsewhere.
static int Workflow_OnWorkflowRunRun(void *context, const char *, const char *, const char *,
                                     Dictionary *info) {
    Workflow *workflow = (Workflow *)context;
    WORKFLOW_CHECK(workflow);
    const char *task = NULL;
    const char *runWorkflow = NULL;
    // The observer hears runs of other workflows as well. Those are passed over with 1, so an
    // unrelated notification is not reported as a failure.
    if (info == NULL || !Dictionary_GetStringPtr(info, "task", &task) ||
        !Workflow_IsTaskId(workflow, task) ||
        !Dictionary_GetStringPtr(info, "workflow", &runWorkflow))
        return 1;
    Workflow_TrackId(workflow, workflow->RemoteWorkflowIds, runWorkflow,
                     "Tracking remote workflow - %s");
    return 1;
}

// "WorkflowRun"/"Start": a WorkflowRun task of ours started.
static int Workflow_OnWorkflowRunStart(void *context, const char *, const char *,
                                       const char *sender, Dictionary *) {
    Workflow *workflow = (Workflow *)context;
    WORKFLOW_CHECK(workflow);
    // A local task's id ends up in both task sets here. That lets Workflow_OnTaskStart accept
    // tasks that name this task as their workflow.
    if (Workflow_IsTaskId(workflow, sender))
        Workflow_TrackId(workflow, workflow->RemoteTaskIds, sender, "Tracking remote task - %s");
    return 1;
}

// "Task"/"Start" of any task: one that names a workflow we run elsewhere,
// or a task of ours run elsewhere, is ours too.
static int Workflow_OnTaskStart(void *context, const char *, const char *, const char *sender,
                                Dictionary *info) {
    Workflow *workflow = (Workflow *)context;
    WORKFLOW_CHECK(workflow);
    const char *owner = NULL;
    if (info == NULL || !Dictionary_GetStringPtr(info, "workflow", &owner) || owner == NULL ||
        owner[0] == 0)
        return 1;
    // LocalTaskIds is not asked: a task this workflow creates itself is entered there by
    // Workflow_CreateTask and needs no match here.
    if (!Dictionary_HasKey(workflow->RemoteTaskIds, owner) &&
        !Dictionary_HasKey(workflow->RemoteWorkflowIds, owner))
        return 1;
    // Starts at 0, so a task without the mark counts as local.
    int32_t isRemote = 0;
    Dictionary_GetBoolean(info, "isRemote", &isRemote);
    if (isRemote)
        Workflow_TrackId(workflow, workflow->RemoteTaskIds, sender, "Tracking remote task - %s");
    else
        Workflow_TrackId(workflow, workflow->LocalTaskIds, sender, "Tracking local task - %s");
    return 1;
}

// Not bound to one sender, since the ids to learn are not known beforehand. Each registration
// needs its counterpart in Workflow_RemoveTrackingObservers with the same context and function, or
// a notification could reach a workflow already freed.
int Workflow_AddTrackingObservers(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    NotificationCenter_AddObserver("Task", "Start", workflow, Workflow_OnTaskStart);
    NotificationCenter_AddObserver("WorkflowRun", "Run", workflow, Workflow_OnWorkflowRunRun);
    NotificationCenter_AddObserver("WorkflowRun", "Start", workflow, Workflow_OnWorkflowRunStart);
    return 1;
}

int Workflow_RemoveTrackingObservers(Workflow *workflow) {
    WORKFLOW_CHECK(workflow);
    NotificationCenter_RemoveObserver("Task", "Start", workflow, Workflow_OnTaskStart);
    NotificationCenter_RemoveObserver("WorkflowRun", "Run", workflow, Workflow_OnWorkflowRunRun);
    NotificationCenter_RemoveObserver("WorkflowRun", "Start", workflow,
                                      Workflow_OnWorkflowRunStart);
    return 1;
}

int Workflow_HasLocalTask(Workflow *workflow, const char *instanceId) {
    WORKFLOW_CHECK(workflow);
    return instanceId != NULL && Dictionary_HasKey(workflow->LocalTaskIds, instanceId);
}

int Workflow_HasRemoteTask(Workflow *workflow, const char *instanceId) {
    WORKFLOW_CHECK(workflow);
    return instanceId != NULL && Dictionary_HasKey(workflow->RemoteTaskIds, instanceId);
}

int Workflow_HasRemoteWorkflow(Workflow *workflow, const char *instanceId) {
    WORKFLOW_CHECK(workflow);
    return instanceId != NULL && Dictionary_HasKey(workflow->RemoteWorkflowIds, instanceId);
}
