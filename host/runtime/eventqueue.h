// eventqueue.h - how work done on any thread comes back to the main thread:
// small payloads copied into fixed blocks, each with a callback and the
// instance it belongs to, run by the main thread's drain once they are due.
//
// Owner: the host creates the singleton (EventQueue_Init) on the main thread,
// which becomes the owner that is woken for due events, and deletes it at
// shutdown; pending events are then dropped without running.
// Threads: Add, AddAtTime, FlushInstance and RemoveInstance from any thread;
// EventQueue_Process only on the owner thread. Callbacks run with the queue's
// lock released, so they may post, flush and remove events.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define EVENTQUEUE_MAXEVENTSIZE 4096   // one block: the event's fields plus its payload
#define EVENTQUEUE_EVENTFIELDSIZE 128  // the fields at the start of every block
// The largest payload: the fields and the payload must stay below one block.
#define EVENTQUEUE_MAXPAYLOADSIZE \
    ((int32_t)(EVENTQUEUE_MAXEVENTSIZE - EVENTQUEUE_EVENTFIELDSIZE - 1))

// Runs on the draining (or flushing) thread with the event's instance and its
// payload copy, which lives only for the call. The result is not used.
typedef int (*EventQueueCallback)(void *instance, void *payload);

typedef struct EventQueue EventQueue;

extern EventQueue *GlobalEventQueue;

int EventQueue_Init(void);    // creates the singleton once; budget 0.1 s
int EventQueue_Deinit(void);  // deletes it when there is one
int EventQueue_Create(EventQueue **out);
int EventQueue_Delete(EventQueue **queue);  // drops pending events unrun
int EventQueue_SetTimeBudget(double seconds);

// queue NULL means the singleton (fatal when there is none). A payload of
// more than EVENTQUEUE_MAXPAYLOADSIZE bytes is fatal. 1.
int EventQueue_Add(EventQueue *queue, void *instance, const void *data, int32_t size,
                   EventQueueCallback callback);
int EventQueue_AddAtTime(EventQueue *queue, void *instance, const void *data, int32_t size,
                         EventQueueCallback callback, double dueTime);
// Runs every pending event of the instance now, due or not, in posting order,
// on the calling thread.
int EventQueue_FlushInstance(EventQueue *queue, void *instance);
// Drops every pending event of the instance without running it.
int EventQueue_RemoveInstance(EventQueue *queue, void *instance);
// The main-thread drain: runs the events due when it began. 1 when it
// reached the end of the list, 0 when the time budget stopped it first.
int EventQueue_Process(void);
// Events pending now (tests and diagnostics).
int32_t EventQueue_GetPendingCount(EventQueue *queue);
