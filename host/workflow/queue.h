// queue.h - runs named tasks of a workflow as sub-tasks of one task, a
// fixed number at a time, and stops starting new ones after the first
// error. It is the "Queue" task type's handler, and other handlers own one
// (Queue_CreateAttached) and fill and start it themselves.
//
// Owner: the Task through the record, or the handler that created it
// (Queue_Delete). Threads: main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/task.h"

#define QUEUE_MAGIC 0xe5e1b632u
#define QUEUE_EXPANDSIZE 320

typedef struct QueueAction {
    char Name[TASK_NAMESIZE];
    Dictionary *Arguments;  // owned copy, or NULL
} QueueAction;

typedef struct Queue {
    ClassHeader Class;
    struct Task *Task;                  // not retained
    char TaskId[CLASS_INSTANCEIDSIZE];  // outlives the task in observer removal
    int32_t Concurrency;                // 1 unless "concurrentTasks" says otherwise
    int32_t NextIndex;
    int32_t Running;
    QueueAction *Actions;
    int32_t ActionCount;
    int32_t ActionCapacity;
    uint32_t ObservesStart;  // created by Queue_Create, not attached
    int32_t ErrorsBefore;    // the task's errors when the queue started
} Queue;

extern const TaskInterface QueueTaskInterface;

int Queue_Create(Queue **out, Task *task);
// Without the task's "Task"/"Start" observer: the owner fills the actions
// and calls Queue_FireStart itself.
int Queue_CreateAttached(Queue **out, Task *task);
int Queue_Delete(Queue **queue);
int Queue_Subscribe(Queue *queue);
int Queue_Unsubscribe(Queue *queue);
int Queue_Destroy(void **handle, uint32_t memoryFlags);

// name: at most 119 characters; arguments (copied) may be NULL.
int Queue_AddAction(Queue *queue, const char *name, Dictionary *arguments);
// Appends each text element of the task's "actions" list, macro-expanded.
int Queue_LoadActions(Queue *queue);
// Errors the owner added before the start do not stop the actions; only
// errors added while they run do.
int Queue_FireStart(Queue *queue);
int32_t Queue_GetActionCount(Queue *queue);
