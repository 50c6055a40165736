// aggregatetask.h - the "Aggregate" task type: takes a JSON document (given
// in the definition or fetched by URL) that names tasks and their arguments,
// and runs them through a queue of its own.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/queue.h"
#include "workflow/task.h"

#define AGGREGATETASK_MAGIC 0x5c81e3a2u

#define AGGREGATETASK_URLSIZE 2048
#define AGGREGATETASK_SOURCESIZE 120
#define AGGREGATETASK_TARGETSIZE 240
#define AGGREGATETASK_CONTENTLIMIT 16383  // characters of a "content" text

struct WebGetConnection;
struct WebGetRequest;

typedef struct AggregateTask {
    ClassHeader Class;
    struct Task *Task;
    Queue *ActionQueue;  // attached: it starts when this handler fires "Queue"/"Start"
    struct WebGetConnection *Connection;
    struct WebGetRequest *Request;
    uint32_t Authenticate;  // the fetched document must be signed
    uint32_t Ticking;
} AggregateTask;

extern const TaskInterface AggregateTaskInterface;

int AggregateTask_Create(void **instance, Task *task);
int AggregateTask_Subscribe(AggregateTask *handler);
int AggregateTask_Unsubscribe(AggregateTask *handler);
int AggregateTask_Destroy(AggregateTask **handle);
// Fills the queue from content as the "target" argument says (see the type's
// description in aggregatetask.cpp); 1 always.
int AggregateTask_BuildActions(AggregateTask *handler, Dictionary *content);
