// progress.cpp - the "Progress" task type: one overall figure for a chain
// of tasks, with shares that move on when a chained task never runs.
#include "workflow/progress.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/text.h"
#include "core/ticks.h"
#include "runtime/notification.h"
#include "workflow/workflow.h"

// Works out one overall figure for a chain of tasks and sends it as a "Task" "Status"
// notification. When the handler's own task starts, the workflow definition is walked from that
// task and each weighted step gets an entry in Bounds, in chain order. A chained task's start ties
// its instance id to its entry; its status reports, a timed estimate and its completion then all
// pass through Progress_Update. That method stores the fraction, moves the shares of skipped tasks
// forward and fires the result. Bounds is rebuilt at each start of the own task, so reports count
// only after that start.
#define PROGRESS_CHECK(progress) CLASS_CHECK((progress), PROGRESS_MAGIC)

// Declared ahead because Progress_Subscribe and Progress_Unsubscribe name these observers before
// their bodies appear.
static int Progress_OnTaskStart(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info);
static int Progress_OnTaskStatus(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info);
static int Progress_OnTaskComplete(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info);
static int Progress_OnTogglePause(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info);
static int Progress_OnTick(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info);

static int ProgressTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    return Progress_Create((Progress **)instance, task);
}

const TaskInterface ProgressTaskInterface = {
    "Progress",
    ProgressTask_Create,    // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// With duplicates off a key stands for one entry, which the sets of names and the lookups by id
// rely on.
static Dictionary *Progress_CreateUniqueDictionary(void) {
    Dictionary *dictionary = NULL;
    Dictionary_Create(&dictionary);
    Dictionary_SetAllowDuplicates(dictionary, 0);
    return dictionary;
}

// Builds the handler in dependency order: the three dictionaries and the default maximum exist
// before Progress_Subscribe, because the observers use them as soon as a notification arrives. The
// handler is given out last; until then *out is NULL.
int Progress_Create(Progress **out, Task *task) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK(task, TASK_MAGIC);
    *out = NULL;
    Progress *progress = (Progress *)MEMORY_ALLOC(sizeof(Progress), MEMORY_HEAP);
    Class_Begin(progress, PROGRESS_MAGIC, Progress_Destroy);
    Trace_SetDefaults(&progress->Trace, "Progress", progress);
    progress->Task = task;
    // A copy of the task's instance id. The observers compare it with the sender to tell the own
    // task's events from those of the chained tasks.
    String_Copy(progress->TaskId, task->Class.InstanceId, sizeof(progress->TaskId));
    Dictionary *definition = NULL;
    if (Task_GetDefinition(task, &definition))
        Dictionary_SetInt32(definition, "concurrentTasks", 1);
    progress->Bounds = Progress_CreateUniqueDictionary();
    progress->Incomplete = Progress_CreateUniqueDictionary();
    progress->Ticking = Progress_CreateUniqueDictionary();
    // Scales the whole figure, which runs from 0 to 1: with 100 a finished chain reports 1.0, with
    // 50 it reports 0.5.
    progress->MaxPercentage = 100.0;
    if (Task_HasArgument(task, "maxPercentage"))
        Task_GetNumberArgument(task, "maxPercentage", &progress->MaxPercentage);
    Progress_Subscribe(progress);
    Queue_Create(&progress->Queue, task);
    *out = progress;
    return 1;
}

// The three "Task" observers name no instance, so they hear tasks of other workflows too and must
// filter with Progress_IsOwnSender. "TogglePause" is bound to this handler's instance id and needs
// no such filter.
int Progress_Subscribe(Progress *progress) {
    PROGRESS_CHECK(progress);
    NotificationCenter_AddObserver("Task", "Start", progress, Progress_OnTaskStart);
    NotificationCenter_AddObserver("Task", "Status", progress, Progress_OnTaskStatus);
    NotificationCenter_AddObserver("Task", "Complete", progress, Progress_OnTaskComplete);
    NotificationCenter_AddInstanceObserver("Progress", "TogglePause", progress->Class.InstanceId,
                                           progress, Progress_OnTogglePause);
    return 1;
}

// One per-tick observer serves every task whose estimate runs (the center
// names no sender to a per-tick observer).
static void Progress_StopAllTicks(Progress *progress) {
    // The set is emptied even when no observer is registered. Code that walks Ticking must stop
    // after this call, since its nodes are gone.
    Dictionary_Clear(progress->Ticking);
    if (!progress->TickObserved)
        return;
    progress->TickObserved = 0;
    NotificationCenter_RemoveProcessObserver(progress->Class.InstanceId, progress, Progress_OnTick);
}

// Undoes Progress_Subscribe pair by pair, then ends the estimates and deletes the queue. The queue
// is made in Progress_Create, not in Progress_Subscribe, so subscribing again does not bring it
// back.
int Progress_Unsubscribe(Progress *progress) {
    PROGRESS_CHECK(progress);
    NotificationCenter_RemoveObserver("Task", "Start", progress, Progress_OnTaskStart);
    NotificationCenter_RemoveObserver("Task", "Status", progress, Progress_OnTaskStatus);
    NotificationCenter_RemoveObserver("Task", "Complete", progress, Progress_OnTaskComplete);
    NotificationCenter_RemoveInstanceObserver("Progress", "TogglePause", progress->Class.InstanceId,
                                              progress, Progress_OnTogglePause);
    Progress_StopAllTicks(progress);
    if (progress->Queue != NULL)
        Queue_Delete(&progress->Queue);
    return 1;
}

int Progress_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, PROGRESS_MAGIC);
    Progress *progress = (Progress *)*handle;
    // Must come before the dictionaries are deleted: the observers read them, and stopping the
    // ticks clears Ticking.
    Progress_Unsubscribe(progress);
    Dictionary_Delete(&progress->Bounds);
    Dictionary_Delete(&progress->Incomplete);
    Dictionary_Delete(&progress->Ticking);
    return Class_End(handle, sizeof(Progress), memoryFlags, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Helpers

static int Progress_IsNumber(Dictionary *dictionary, const char *key) {
    // Goes by the stored type, so a string such as "0.5" does not count as a number and a missing
    // key leaves the type at 0.
    int32_t type = 0;
    Dictionary_GetType(dictionary, key, &type);
    return type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64;
}

// The fallback covers a missing key, a value of another type and a failed read, so callers can
// tell "not given" by choosing a value outside the valid range, such as -1 for a weight.
static double Progress_GetNumber(Dictionary *dictionary, const char *key, double fallback) {
    double value = fallback;
    if (!Progress_IsNumber(dictionary, key) || !Dictionary_GetFloat64(dictionary, key, &value))
        return fallback;
    return value;
}

static int Progress_GetWorkflow(Progress *progress, Workflow **workflow) {
    return Task_GetWorkflow(progress->Task, workflow);
}

// Reports count only from tasks of our own workflow.
static int Progress_IsOwnSender(Progress *progress, const char *sender) {
    Workflow *workflow = NULL;
    // A null sender is refused here. The observers rely on that when they pass the sender to
    // strcmp right after this check.
    if (sender == NULL || !Progress_GetWorkflow(progress, &workflow))
        return 0;
    return Workflow_HasLocalTask(workflow, sender) || Workflow_HasRemoteTask(workflow, sender);
}

static int Progress_IsVerbose(Progress *progress) {
    int32_t verbose = 0;
    Task_GetVerbose(progress->Task, &verbose);
    return verbose;
}

// The bound a running task reports to, found by the instance id its start
// stored.
static Dictionary *Progress_FindBoundByTask(Progress *progress, const char *taskId,
                                            const char **progressId) {
    // A linear search in chain order. Bounds whose task has not started hold no "progressTask" and
    // are passed over. The id handed back points at the key inside Bounds, so it is good only
    // until Bounds is cleared or rebuilt.
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(progress->Bounds, &node);
    while (node != NULL) {
        Dictionary *bound = NULL;
        const char *running = NULL;
        if (Dictionary_GetNodeDictionary(progress->Bounds, node, &bound) &&
            Dictionary_GetStringPtr(bound, "progressTask", &running) && running != NULL &&
            strcmp(running, taskId) == 0) {
            if (progressId != NULL)
                Dictionary_GetNodeKeyPtr(progress->Bounds, node, progressId);
            return bound;
        }
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(progress->Bounds, node, &next);
        node = next;
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Chain walk

typedef struct ProgressWalk {
    // Borrowed from the workflow and not deleted after the walk. The walk writes into its entries;
    // see "progressId" in Progress_Walk.
    Dictionary *Definition;
    Dictionary *Chain;    // names in chain order
    Dictionary *Visited;  // every name walked, so a loop of "complete" keys ends
    // Stays NULL when the own definition has no "taskChainParameter" list; the walk then follows
    // only "actions" and "complete".
    Dictionary *ChainParameters;
    const char *OwnName;
} ProgressWalk;

// Declared ahead because the two walk functions call each other.
static int Progress_Walk(Progress *progress, ProgressWalk *walk, const char *rawName);

// Walks the text entries of a list in order and skips other types. A stop ends this list only:
// Progress_Walk ignores the result and goes on with the entry's parameters and its "complete" key.
static int Progress_WalkList(Progress *progress, ProgressWalk *walk, Dictionary *list) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    while (node != NULL) {
        const char *text = NULL;
        if (Dictionary_IsNodeType(list, node, DICTIONARY_TYPE_STRING) &&
            Dictionary_GetNodeStringPtr(list, node, &text) && text != NULL &&
            !Progress_Walk(progress, walk, text))
            return 0;
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(list, node, &next);
        node = next;
    }
    return 1;
}

// 0 = "stop", 1 = "go on".
static int Progress_Walk(Progress *progress, ProgressWalk *walk, const char *rawName) {
    // Expansion works in place, so it needs a buffer of its own rather than the definition's
    // string. All later lookups use the expanded name.
    char name[PROGRESS_NAMESIZE];
    String_Copy(name, rawName, sizeof(name));
    Task_ExpandString(progress->Task, name, sizeof(name));
    if (Dictionary_HasKey(walk->Visited, name))
        return 1;
    // Marked before going deeper, which is what ends a loop: if A completes into B and B into A,
    // the second visit to A returns at once. That return is 1, so a repeated name does not stop
    // the list it stands in.
    Dictionary_SetBoolean(walk->Visited, name, 1);
    Dictionary *entry = NULL;
    if (!Dictionary_GetDictionary(walk->Definition, name, &entry)) {
        Task_Trace(progress->Task, "Cannot find task %s", name);
        Task_AddError(progress->Task, "Task_Error_MissingArg");
        return 0;
    }
    char guid[STRING_GUID_SIZE];
    String_GenerateGuid(guid, sizeof(guid));
    // Written into the workflow's definition under a new id for each walk. Progress_OnTaskStart
    // reads it back from the definition in the start info to find the bound, so an id from an
    // earlier walk no longer matches.
    Dictionary_SetString(entry, "progressId", "%s", guid);
    Dictionary_SetString(entry, "progressTaskName", "%s", name);
    // The own task is walked but gets no share. A numeric weight of 0 or less also keeps a task
    // out, though its followers are still walked. Names are added before their followers, which
    // makes the order of Chain the order of the bar.
    if (!String_EqualsNoCase(name, walk->OwnName) && !Dictionary_HasKey(walk->Chain, name) &&
        (!Progress_IsNumber(entry, "progressWeight") ||
         Progress_GetNumber(entry, "progressWeight", 0) > 0))
        Dictionary_SetBoolean(walk->Chain, name, 1);
    // The ending task itself is already in the chain at this point; only what would follow it is
    // left out. This and a missing definition are the only cases that return 0, since a stop from
    // deeper down is not passed up.
    int32_t end = 0;
    if (Dictionary_GetBoolean(entry, "taskChainEnd", &end) && end)
        return 0;
    Dictionary *actions = NULL;
    if (Dictionary_GetList(entry, "actions", &actions))
        Progress_WalkList(progress, walk, actions);
    if (walk->ChainParameters != NULL) {
        DictionaryNode *node = NULL;
        Dictionary_GetFirstNode(walk->ChainParameters, &node);
        while (node != NULL) {
            // Each text in the list names a key whose string value is a further task: with
            // "running" in the list and "running": "ShowMain" in the entry, ShowMain is walked.
            // "actions" is left out because it was walked as a list above.
            const char *key = NULL, *value = NULL;
            int32_t type = 0;
            if (Dictionary_IsNodeType(walk->ChainParameters, node, DICTIONARY_TYPE_STRING) &&
                Dictionary_GetNodeStringPtr(walk->ChainParameters, node, &key) && key != NULL &&
                !String_EqualsNoCase(key, "actions") && Dictionary_GetType(entry, key, &type) &&
                type == DICTIONARY_TYPE_STRING && Dictionary_GetStringPtr(entry, key, &value) &&
                value != NULL) {
                char next[PROGRESS_NAMESIZE];
                String_Copy(next, value, sizeof(next));
                // A stop ends the remaining parameters, but "complete" below is still followed.
                if (!Progress_Walk(progress, walk, next))
                    break;
            }
            DictionaryNode *after = NULL;
            Dictionary_GetNextNode(walk->ChainParameters, node, &after);
            node = after;
        }
    }
    // Walked last, so the follow-on task comes after the tasks of all branches in the chain. A
    // "complete" that is not a string is ignored.
    const char *complete = NULL;
    int32_t type = 0;
    if (Dictionary_GetType(entry, "complete", &type) && type == DICTIONARY_TYPE_STRING &&
        Dictionary_GetStringPtr(entry, "complete", &complete) && complete != NULL) {
        char next[PROGRESS_NAMESIZE];
        String_Copy(next, complete, sizeof(next));
        Progress_Walk(progress, walk, next);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Bounds

static void Progress_BuildBounds(Progress *progress) {
    Task *task = progress->Task;
    Workflow *workflow = NULL;
    Dictionary *definition = NULL, *own = NULL;
    // Everything from the previous run goes before the first return, so a failed lookup leaves no
    // bounds and no running estimate rather than old ones.
    Dictionary_Clear(progress->Incomplete);
    Dictionary_Clear(progress->Bounds);
    Progress_StopAllTicks(progress);
    if (!Progress_GetWorkflow(progress, &workflow) ||
        !Workflow_GetDefinition(workflow, &definition))
        return;
    ProgressWalk walk = {};
    walk.Definition = definition;
    walk.Chain = Progress_CreateUniqueDictionary();
    walk.Visited = Progress_CreateUniqueDictionary();
    const char *ownName = NULL;
    Task_GetNamePtr(task, &ownName);
    walk.OwnName = ownName;
    if (Task_GetDefinition(task, &own))
        Dictionary_GetList(own, "taskChainParameter", &walk.ChainParameters);
    // Starts at the own task, which is marked as visited but kept out of Chain. The result is not
    // needed: whatever was collected before a stop is the chain.
    Progress_Walk(progress, &walk, ownName);

    // The part of the bar not claimed by a weight from 0 to 1. With weights 0.5, none and none,
    // 0.5 remains and the second pass gives 0.25 to each of the other two.
    double remaining = 1.0;
    int32_t unweighted = 0;
    Dictionary *unweightedNames = Progress_CreateUniqueDictionary();
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(walk.Chain, &node);
    while (node != NULL) {
        const char *name = NULL, *progressId = NULL;
        Dictionary *entry = NULL, *bound = NULL;
        Dictionary_GetNodeKeyPtr(walk.Chain, node, &name);
        if (name == NULL || !Dictionary_GetDictionary(definition, name, &entry) ||
            !Dictionary_GetStringPtr(entry, "progressId", &progressId) || progressId == NULL) {
            Task_AddError(task, "Unknown task in chain: %s", name != NULL ? name : "");
        } else {
            // Bounds are added in chain order. Progress_GetRange, Progress_Redistribute and
            // Progress_GetLastBound depend on that order.
            Dictionary_AddDictionary(progress->Bounds, progressId, &bound, NULL);
            // -1 stands for "no weight given". A weight above 1 is treated the same way: it claims
            // nothing here and is replaced by an equal share below.
            const double weight = Progress_GetNumber(entry, "progressWeight", -1.0);
            Dictionary_SetFloat64(bound, "progressWeight", weight);
            if (Progress_IsNumber(entry, "progressWaitTime")) {
                int32_t paused = 0;
                Dictionary_GetBoolean(entry, "progressWaitPaused", &paused);
                Dictionary_SetFloat64(bound, "progressWaitTime",
                                      Progress_GetNumber(entry, "progressWaitTime", 0));
                Dictionary_SetFloat64(bound, "progressWaitInterval",
                                      Progress_GetNumber(entry, "progressWaitInterval", 0));
                Dictionary_SetFloat64(bound, "progressWaitLimit",
                                      Progress_GetNumber(entry, "progressWaitLimit", 1.0));
                Dictionary_SetBoolean(bound, "progressWaitPaused", paused);
            } else {
                // A wait time of 0 means no estimate; Progress_OnTaskStart starts the tick only
                // for a time above 0.
                Dictionary_SetFloat64(bound, "progressWaitTime", 0);
                Dictionary_SetFloat64(bound, "progressWaitInterval", 0);
                Dictionary_SetFloat64(bound, "progressWaitLimit", 1.0);
                Dictionary_SetBoolean(bound, "progressWaitPaused", 0);
            }
            const char *taskName = NULL;
            if (Dictionary_GetStringPtr(entry, "progressTaskName", &taskName) && taskName != NULL)
                Dictionary_SetString(bound, "progressTaskName", "%s", taskName);
            if (weight >= 0 && weight <= 1.0)
                remaining -= weight;
            else {
                unweighted++;
                Dictionary_SetBoolean(unweightedNames, name, 1);
            }
            Dictionary_SetString(progress->Incomplete, name, "%s", progressId);
        }
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(walk.Chain, node, &next);
        node = next;
    }
    if (unweighted > 0) {
        // When the weighted tasks use the whole bar, the others get none
        // rather than a negative share.
        const double share = remaining > 0 ? remaining / unweighted : 0;
        Dictionary_GetFirstNode(progress->Bounds, &node);
        while (node != NULL) {
            Dictionary *bound = NULL;
            Dictionary_GetNodeDictionary(progress->Bounds, node, &bound);
            const double weight = Progress_GetNumber(bound, "progressWeight", -1.0);
            // The same test as in the first pass, so exactly the bounds counted in "unweighted"
            // are filled in.
            if (!(weight >= 0 && weight <= 1.0))
                Dictionary_SetFloat64(bound, "progressWeight", share);
            DictionaryNode *next = NULL;
            Dictionary_GetNextNode(progress->Bounds, node, &next);
            node = next;
        }
    }
    if (Progress_IsVerbose(progress)) {
        Trace_Print(&progress->Trace, 0, "Task name chain:\n");
        Dictionary_Dump(walk.Chain);
        Trace_Print(&progress->Trace, 0, "All tasks:\n");
        Dictionary_Dump(walk.Visited);
        Trace_Print(&progress->Trace, 0, "Unweighted tasks:\n");
        Dictionary_Dump(unweightedNames);
        Trace_Print(&progress->Trace, 0, "Incomplete tasks:\n");
        Dictionary_Dump(progress->Incomplete);
        Trace_Print(&progress->Trace, 0, "Bounds:\n");
        Dictionary_Dump(progress->Bounds);
    }
    // Only the three dictionaries made here are deleted; the definition and the parameter list
    // belong to others.
    Dictionary_Delete(&unweightedNames);
    Dictionary_Delete(&walk.Chain);
    Dictionary_Delete(&walk.Visited);
}

// Adds up the weights before the target: with 0.2, 0.3 and 0.5 the second bound gets 0.2 to 0.5.
// The target is compared by pointer, so it must be the dictionary inside Bounds and not a copy. If
// it is not found, both ends stay 0.
static void Progress_GetRange(Progress *progress, Dictionary *target, double *min, double *max) {
    double sum = 0;
    *min = *max = 0;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(progress->Bounds, &node);
    while (node != NULL) {
        Dictionary *bound = NULL;
        Dictionary_GetNodeDictionary(progress->Bounds, node, &bound);
        const double weight = Progress_GetNumber(bound, "progressWeight", 0);
        if (bound == target) {
            *min = sum;
            *max = sum + weight;
            return;
        }
        sum += weight;
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(progress->Bounds, node, &next);
        node = next;
    }
}

// Shares of earlier tasks that never reported (another branch ran) move in
// equal parts to this bound and every later one, so the figure has no gap.
static void Progress_Redistribute(Progress *progress, Dictionary *target) {
    double unused = 0;
    int32_t count = 0, index = 0, position = -1;
    Dictionary_GetCount(progress->Bounds, &count);
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(progress->Bounds, &node);
    while (node != NULL) {
        Dictionary *bound = NULL;
        const char *id = NULL;
        Dictionary_GetNodeDictionary(progress->Bounds, node, &bound);
        Dictionary_GetNodeKeyPtr(progress->Bounds, node, &id);
        if (bound == target) {
            position = index;
            // Nothing to move. Repeated reports of the same task end here, because the skipped
            // weights were set to 0 the first time.
            if (unused == 0)
                return;
        }
        const double weight = Progress_GetNumber(bound, "progressWeight", 0);
        if (position < 0) {
            // "percent" marks a task that has reported at least once, even with 0. Such a task
            // keeps its share, whether or not it finished.
            if (!Dictionary_HasKey(bound, "percent")) {
                if (Progress_IsVerbose(progress))
                    Trace_Print(&progress->Trace, 0, "%s - Unused progress weight %.02f from %s\n",
                                id, weight, id);
                unused += weight;
                Dictionary_SetFloat64(bound, "progressWeight", 0);
            }
        } else {
            // Four tasks of 0.25, the first has reported, the second was skipped and the third
            // reports now: 0.25 / (4 - 2) = 0.125, so the third and fourth get 0.375 each and the
            // sum stays 1. The target counts among the receivers, so the divisor is at least 1.
            const double share = unused / (double)(count - position);
            if (Progress_IsVerbose(progress))
                Trace_Print(&progress->Trace, 0,
                            "%s (%d/%d)- Redistributing weight (%.02f + %.02f -> %.02f)\n", id,
                            index + 1, count, weight, share, weight + share);
            Dictionary_SetFloat64(bound, "progressWeight", weight + share);
        }
        index++;
        DictionaryNode *next = NULL;
        Dictionary_GetNextNode(progress->Bounds, node, &next);
        node = next;
    }
}

// The single way a fraction enters the figure: status reports, estimate steps and completions all
// end here. It must run on a bound inside Bounds, since the range is found by pointer.
static void Progress_Update(Progress *progress, Dictionary *bound, const char *progressId,
                            double fraction) {
    // An indeterminate (-1) or broken report says nothing about the figure.
    if (!isfinite(fraction) || fraction < 0 || fraction > 1.0)
        return;
    const char *taskId = NULL;
    // A bound that was never started has no task id, as when the last bound is marked complete;
    // the report then goes out in the name of the own task.
    if (!Dictionary_GetStringPtr(bound, "progressTask", &taskId) || taskId == NULL)
        taskId = progress->TaskId;
    char sender[CLASS_INSTANCEIDSIZE];
    String_Copy(sender, taskId, sizeof(sender));
    double known = 0;
    // A fraction equal to the stored one changes nothing and sends no notification.
    if (Progress_IsNumber(bound, "percent") && Dictionary_GetFloat64(bound, "percent", &known) &&
        known == fraction)
        return;
    // Stored before the range is known, so the task counts as having reported even if its share is
    // empty and nothing is sent.
    Dictionary_SetFloat64(bound, "percent", fraction);
    Progress_Redistribute(progress, bound);
    double min = 0, max = 0;
    Progress_GetRange(progress, bound, &min, &max);
    if (Progress_IsVerbose(progress))
        Trace_Print(&progress->Trace, 0, "%s - Percent min %.2f max %.2f\n", progressId, min, max);
    // A bound without a share cannot move the figure. Written as a negated comparison so that a
    // NaN also leaves here.
    if (!(max - min > 0))
        return;
    // Range 0.2 to 0.5 and fraction 0.5 give 0.35; with a maximum of 50 the overall figure is
    // 0.175.
    const double value = min + fraction * (max - min);
    // Weights are kept as text of 12 digits, so three thirds add up to
    // 0.999999999999; the figure is exact to nine places.
    const double overall = round(progress->MaxPercentage / 100.0 * value * 1e9) / 1e9;
    if (Progress_IsVerbose(progress))
        Trace_Print(&progress->Trace, 0, "Overall progress - %.2f\n", overall);
    Workflow *workflow = NULL;
    int remote = 0;
    if (Progress_GetWorkflow(progress, &workflow))
        remote = Workflow_HasRemoteTask(workflow, sender);
    Dictionary *info = NULL, *copy = NULL;
    Dictionary_Create(&info);
    Dictionary_SetBoolean(info, "isRemote", remote);
    // This key is also how Progress_OnTaskStatus recognises our own report and drops it; without
    // it the figure could loop back.
    Dictionary_SetFloat64(info, "overallProgress", overall);
    Dictionary_AddDictionary(info, "progressBounds", &copy, NULL);
    // Receivers get a copy of the bounds, so nothing they do to it reaches the handler's own set.
    Dictionary_Copy(copy, progress->Bounds, NULL, NULL);
    NotificationCenter_Fire("Task", "Status", sender, info);
    Dictionary_Delete(&info);
}

// ---------------------------------------------------------------------------
// Observers

static void Progress_StartTick(Progress *progress, const char *taskId) {
    // Keyed by task id, so starting the same task again does not add a second estimate.
    Dictionary_SetBoolean(progress->Ticking, taskId, 1);
    if (progress->TickObserved)
        return;
    progress->TickObserved = 1;
    NotificationCenter_AddProcessObserver(progress->Class.InstanceId, progress, Progress_OnTick);
}

static void Progress_StopTick(Progress *progress, const char *taskId) {
    // The process observer is shared, so it goes only when the last running estimate has ended.
    Dictionary_RemoveKey(progress->Ticking, taskId);
    int32_t count = 0;
    Dictionary_GetCount(progress->Ticking, &count);
    if (count == 0)
        Progress_StopAllTicks(progress);
}

static int Progress_OnTaskStart(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    (void)type, (void)name;
    Progress *progress = (Progress *)context;
    PROGRESS_CHECK(progress);
    if (!Progress_IsOwnSender(progress, sender))
        return 1;
    // The own start rebuilds everything. Chained tasks are matched against the new ids, so this
    // must have happened before their start arrives.
    if (strcmp(sender, progress->TaskId) == 0) {
        Progress_BuildBounds(progress);
        return 1;
    }
    // The start info holds the task's definition under its name.
    const char *taskName = NULL, *progressId = NULL;
    Dictionary *definition = NULL, *bound = NULL;
    // A task that lacks any of these is not part of the chain, such as one with weight 0, and is
    // left alone without an error.
    if (info == NULL || !Dictionary_GetStringPtr(info, "name", &taskName) || taskName == NULL ||
        !Dictionary_GetDictionary(info, taskName, &definition) ||
        !Dictionary_GetStringPtr(definition, "progressId", &progressId) || progressId == NULL ||
        !Dictionary_GetDictionary(progress->Bounds, progressId, &bound))
        return 1;
    // From here on the bound is found by instance id. A later start under the same progress id
    // replaces it, and reports of the earlier instance no longer match.
    Dictionary_SetString(bound, "progressTask", "%s", sender);
    const double waitTime = Progress_GetNumber(bound, "progressWaitTime", 0);
    if (Progress_GetNumber(bound, "progressWeight", 0) > 0 && waitTime > 0) {
        // Clock, interval and pause state are held once per handler, so this start sets them for
        // every estimate that is running.
        progress->LastWaitTime = Time_GetTickSeconds();
        const double interval = Progress_GetNumber(bound, "progressWaitInterval", 0);
        // Without a positive interval one second is used, which also keeps the division in
        // Progress_StepEstimate away from zero.
        progress->WaitInterval = interval > 0 ? interval : 1.0;
        int32_t paused = 0;
        Dictionary_GetBoolean(bound, "progressWaitPaused", &paused);
        progress->Paused = paused ? 1 : 0;
        Progress_StartTick(progress, sender);
    }
    return 1;
}

// Advances the estimate of one task; 0 when it has reached its limit.
static int Progress_StepEstimate(Progress *progress, const char *taskId) {
    const char *progressId = NULL;
    Dictionary *bound = Progress_FindBoundByTask(progress, taskId, &progressId);
    if (bound == NULL)
        return 0;
    // Real reports and the estimate share this value, so the estimate goes on from the last
    // report.
    const double percent = Progress_GetNumber(bound, "percent", 0);
    const double limit = Progress_GetNumber(bound, "progressWaitLimit", 1.0);
    const double waitTime = Progress_GetNumber(bound, "progressWaitTime", 0);
    if (percent >= limit || !(waitTime > 0))
        return 0;
    // Sized so that the limit is reached after the wait time: limit 0.9, time 10 and interval 2
    // give steps of 0.18, five of them in 10 seconds. The last step may pass the limit by less
    // than one step.
    double next = percent + limit / (waitTime / progress->WaitInterval);
    // Progress_Update drops a fraction above 1, so the step is capped instead of lost.
    if (next > 1.0)
        next = 1.0;
    Progress_Update(progress, bound, progressId, next);
    return 1;
}

static int Progress_OnTick(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    Progress *progress = (Progress *)context;
    PROGRESS_CHECK(progress);
    // The clock is not moved while paused, so the first tick after a long pause may step at once,
    // but by one step only.
    if (progress->Paused)
        return 1;
    const double now = Time_GetTickSeconds();
    // The observer runs every tick; this lets a step through once per interval. A late tick makes
    // one step and does not catch up on missed ones.
    if (now - progress->LastWaitTime < progress->WaitInterval)
        return 1;
    progress->LastWaitTime = now;
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(progress->Ticking, &node);
    while (node != NULL) {
        DictionaryNode *next = NULL;
        // The next node is read first, since Progress_StopTick may remove the current one.
        Dictionary_GetNextNode(progress->Ticking, node, &next);
        // The id is copied out of the node because Progress_StopTick removes the key it would
        // otherwise point to.
        char taskId[CLASS_INSTANCEIDSIZE] = "";
        Dictionary_GetNodeKey(progress->Ticking, node, taskId, sizeof(taskId));
        if (!Progress_StepEstimate(progress, taskId)) {
            Progress_StopTick(progress, taskId);
            if (!progress->TickObserved)
                break;  // the set was emptied with it
        }
        node = next;
    }
    return 1;
}

static int Progress_OnTaskStatus(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info) {
    (void)type, (void)name;
    Progress *progress = (Progress *)context;
    PROGRESS_CHECK(progress);
    // Our own figure comes back here too; it is never fed back.
    if (info == NULL || !Progress_IsNumber(info, "progress") ||
        Dictionary_HasKey(info, "overallProgress") || !Progress_IsOwnSender(progress, sender))
        return 1;
    const char *progressId = NULL;
    Dictionary *bound = Progress_FindBoundByTask(progress, sender, &progressId);
    // No bound means the task is not in the chain or its start was not seen since the last
    // rebuild.
    if (bound == NULL)
        return 1;
    // Numbers travel as text; "inf" or "nan" must not read as some figure.
    const char *text = NULL;
    int32_t length = 0;
    if (!Dictionary_GetValue(info, "progress", &text, &length) || text == NULL)
        return 1;
    char *end = NULL;
    const double fraction = strtod(text, &end);
    // The whole text must be a number: "" and "0.5x" end here. strtod does accept "inf" and "nan",
    // which Progress_Update then drops as not finite.
    if (end == text || *end != 0)
        return 1;
    Progress_Update(progress, bound, progressId, fraction);
    return 1;
}

static Dictionary *Progress_GetLastBound(Progress *progress, const char **progressId) {
    DictionaryNode *node = NULL;
    Dictionary *bound = NULL;
    // An empty chain gives NULL and leaves the id untouched, so callers must test the result
    // before they use the id.
    if (!Dictionary_GetLastNode(progress->Bounds, &node) || node == NULL ||
        !Dictionary_GetNodeDictionary(progress->Bounds, node, &bound))
        return NULL;
    Dictionary_GetNodeKeyPtr(progress->Bounds, node, progressId);
    return bound;
}

static int Progress_OnTaskComplete(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info) {
    (void)type, (void)name;
    Progress *progress = (Progress *)context;
    PROGRESS_CHECK(progress);
    if (!Progress_IsOwnSender(progress, sender))
        return 1;
    // Completion without info counts as not successful.
    int32_t successful = 0;
    if (info != NULL)
        Dictionary_GetBoolean(info, "successful", &successful);
    const char *progressId = NULL;
    if (strcmp(sender, progress->TaskId) == 0) {
        Progress_StopAllTicks(progress);
        Dictionary *last = Progress_GetLastBound(progress, &progressId);
        // If the chain's last task never reported, it is marked full. Progress_Redistribute then
        // gives it all skipped shares, so with three thirds and only the first reported it gets
        // two thirds and the figure reaches its end. After a failure the figure stays where it
        // was.
        if (successful && last != NULL && !Dictionary_HasKey(last, "percent")) {
            if (Progress_IsVerbose(progress))
                Trace_Print(&progress->Trace, 0, "%s - Marking last bound as complete\n",
                            progressId);
            Progress_Update(progress, last, progressId, 1.0);
        }
        return 1;
    }
    Dictionary *bound = Progress_FindBoundByTask(progress, sender, &progressId);
    if (bound == NULL)
        return 1;
    // The estimate ends before the final update, so no later tick adds to a finished task.
    if (Progress_GetNumber(bound, "progressWaitTime", 0) > 0)
        Progress_StopTick(progress, sender);
    const char *taskName = NULL;
    if (Dictionary_GetStringPtr(bound, "progressTaskName", &taskName) && taskName != NULL)
        Dictionary_RemoveKey(progress->Incomplete, taskName);
    // A failed task sends no figure. If it had reported before, its share stays with it; if not,
    // the share moves on at the next update of a later task.
    if (successful)
        Progress_Update(progress, bound, progressId, 1.0);
    return 1;
}

static int Progress_OnTogglePause(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    Progress *progress = (Progress *)context;
    PROGRESS_CHECK(progress);
    // Only holds the estimates; real reports still count. The start of a task with a wait time
    // sets the state anew from its own "progressWaitPaused".
    progress->Paused = progress->Paused ? 0 : 1;
    return 1;
}
