// progress.h - the "Progress" task type: runs its actions one at a time
// (through a Queue) and turns the progress of a whole chain of tasks into
// one figure. At its start it walks the workflow definition from its own
// entry along "actions", "complete" and the "taskChainParameter" keys,
// marks every entry it visits with "progressId" and "progressTaskName",
// gives each chained task a share of the bar, and fires "overallProgress"
// as the chained tasks report, complete or (for tasks that report nothing)
// as their time-based estimate advances.
//
// Owner: the Task through the record. Threads: main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/queue.h"
#include "workflow/task.h"

#define PROGRESS_MAGIC 0x18dab567u
#define PROGRESS_NAMESIZE 512

typedef struct Progress {
    ClassHeader Class;
    TraceContext Trace;  // "Progress"
    struct Task *Task;   // not retained
    struct Queue *Queue;
    Dictionary *Bounds;      // progress id -> bound, in chain order
    Dictionary *Incomplete;  // task name -> progress id
    Dictionary *Ticking;     // ids of tasks whose time estimate runs per tick
    double MaxPercentage;
    uint32_t Paused;
    double WaitInterval;
    double LastWaitTime;
    uint32_t TickObserved;
    char TaskId[CLASS_INSTANCEIDSIZE];
} Progress;

extern const TaskInterface ProgressTaskInterface;

int Progress_Create(Progress **out, Task *task);
int Progress_Subscribe(Progress *progress);
int Progress_Unsubscribe(Progress *progress);
int Progress_Destroy(void **handle, uint32_t memoryFlags);
