// eventqueue.cpp - the event queue singleton and its walks.
//
// Every walk (flush, removal, drain) holds a reference on the event it is at
// and on its successor, so a callback that runs with the lock released may
// add and remove events without leaving the walk on a freed block. When the
// held successor was unlinked meanwhile, the walk starts again at the head:
// events already handled are gone from the list, so only passed-over ones
// are seen twice.
#include "runtime/eventqueue.h"

#include <string.h>

#include "core/sync.h"
#include "core/ticks.h"
#include "core/pool.h"
#include "platform/thread.h"

#define EVENTQUEUE_MAGIC 0xc97be418u
#define EVENTQUEUEEVENT_MAGIC 0x18c354dbu
#define EVENTQUEUE_BLOCKSPERCHUNK 5
#define EVENTQUEUE_DEFAULTBUDGET 0.1  // seconds

// One event, at the start of its block; the payload follows the fields.
typedef struct EventQueueEventStruct {
    ClassHeader Class;  // only Magic
    int32_t RefCount;   // atomic: 1 while listed, +1 per walker holding it
    uint32_t Listed;    // 1 while linked in Events
    struct EventQueueEventStruct *Next;
    struct EventQueueEventStruct *Prev;
    EventQueueCallback Callback;
    void *Instance;
    double DueTime;   // monotonic seconds from which it may run
    uint64_t Serial;  // posting order; a drain runs only events older than itself
    uint32_t PayloadSize;
    uint32_t Reserved;
} EventQueueEventStruct;

struct EventQueue {
    ClassHeader Class;
    uint32_t OwnerThreadId;
    double TimeBudget;  // seconds one drain may run; <= 0: no limit
    struct CriticalSection *Lock;
    struct Pool *EventBlockPool;  // guarded by Lock
    ClassList Events;             // EventQueueEventStruct, posting order
    int32_t PendingCount;         // atomic copy of Events.Count for the unlocked empty test
    uint64_t NextSerial;          // guarded by Lock
};

static_assert(sizeof(EventQueueEventStruct) == EVENTQUEUE_EVENTFIELDSIZE,
              "the largest payload is counted from the size of the fields");

EventQueue *GlobalEventQueue = NULL;

enum { EVENTQUEUE_WALK_FLUSH, EVENTQUEUE_WALK_REMOVE, EVENTQUEUE_WALK_DRAIN };

static EventQueue *EventQueue_Resolve(EventQueue *queue, const char *file, int32_t line) {
    if (queue == NULL)
        queue = GlobalEventQueue;
    Class_CheckAt(queue, EVENTQUEUE_MAGIC, file, line);
    return queue;
}

#define EVENTQUEUE_RESOLVE(queue) EventQueue_Resolve((queue), __FILE__, __LINE__)

static void EventQueue_Hold(EventQueueEventStruct *event) {
    __atomic_add_fetch(&event->RefCount, 1, __ATOMIC_ACQ_REL);
}

// Lock held: the block goes back to the pool with the last reference.
static void EventQueue_Drop(EventQueue *queue, EventQueueEventStruct *event) {
    if (__atomic_sub_fetch(&event->RefCount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    event->Class.Magic = 0;
    Pool_Free(queue->EventBlockPool, &event, EVENTQUEUE_MAXEVENTSIZE, __FILE__, __LINE__);
}

// Lock held: takes the event off the list and drops the list's reference.
static void EventQueue_Unlink(EventQueue *queue, EventQueueEventStruct *event) {
    CLASSLIST_REMOVE(&queue->Events, EVENTQUEUEEVENT_MAGIC, EventQueueEventStruct, event);
    event->Listed = 0;
    __atomic_sub_fetch(&queue->PendingCount, 1, __ATOMIC_ACQ_REL);
    EventQueue_Drop(queue, event);
}

int EventQueue_Create(EventQueue **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    EventQueue *queue = (EventQueue *)MEMORY_ALLOC(sizeof(EventQueue), MEMORY_HEAP);
    Class_Begin(queue, EVENTQUEUE_MAGIC, NULL);
    CriticalSection_Create(&queue->Lock);
    CLASSLIST_INIT(&queue->Events, EVENTQUEUEEVENT_MAGIC);
    Pool_Create(&queue->EventBlockPool, __FILE__, __LINE__);
    Pool_SetMemberSize(queue->EventBlockPool, EVENTQUEUE_MAXEVENTSIZE);
    Pool_SetChunkSize(queue->EventBlockPool, EVENTQUEUE_BLOCKSPERCHUNK);
    queue->OwnerThreadId = Thread_GetCurrentId();
    queue->TimeBudget = 0;
    *out = queue;
    return 1;
}

int EventQueue_Delete(EventQueue **handle) {
    CLASS_CHECK_HANDLE(handle, EVENTQUEUE_MAGIC);
    EventQueue *queue = *handle;
    CriticalSection_Enter(queue->Lock);
    EventQueueEventStruct *event = (EventQueueEventStruct *)queue->Events.First;
    while (event != NULL) {
        EventQueueEventStruct *next = event->Next;
        EventQueue_Unlink(queue, event);
        event = next;
    }
    CriticalSection_Leave(queue->Lock);
    Pool_Delete(&queue->EventBlockPool);
    CriticalSection_Delete(&queue->Lock);
    return Class_End(handle, sizeof(EventQueue), MEMORY_HEAP, __FILE__, __LINE__);
}

int EventQueue_Init(void) {
    if (GlobalEventQueue != NULL)
        return 1;
    EventQueue *queue = NULL;
    EventQueue_Create(&queue);
    queue->TimeBudget = EVENTQUEUE_DEFAULTBUDGET;
    GlobalEventQueue = queue;
    return 1;
}

int EventQueue_Deinit(void) {
    if (GlobalEventQueue == NULL)
        return 1;
    EventQueue *queue = GlobalEventQueue;
    GlobalEventQueue = NULL;
    return EventQueue_Delete(&queue);
}

int EventQueue_SetTimeBudget(double seconds) {
    EventQueue *queue = EVENTQUEUE_RESOLVE(NULL);
    queue->TimeBudget = seconds;
    return 1;
}

int32_t EventQueue_GetPendingCount(EventQueue *queue) {
    queue = EVENTQUEUE_RESOLVE(queue);
    return __atomic_load_n(&queue->PendingCount, __ATOMIC_ACQUIRE);
}

int EventQueue_Add(EventQueue *queue, void *instance, const void *data, int32_t size,
                   EventQueueCallback callback) {
    return EventQueue_AddAtTime(queue, instance, data, size, callback, Time_GetTickSeconds());
}

int EventQueue_AddAtTime(EventQueue *queue, void *instance, const void *data, int32_t size,
                         EventQueueCallback callback, double dueTime) {
    queue = EVENTQUEUE_RESOLVE(queue);
    // The size is the caller's duty; a negative one is as wrong as a huge one.
    uint32_t InternalEventSize = size < 0 ? (uint32_t)EVENTQUEUE_MAXEVENTSIZE : (uint32_t)size;
    CORE_ASSERT(sizeof(EventQueueEventStruct) + InternalEventSize < EVENTQUEUE_MAXEVENTSIZE,
                "Event exceed max size");
    if (InternalEventSize > 0)
        CLASS_CHECK_POINTER(data);

    CriticalSection_Enter(queue->Lock);
    EventQueueEventStruct *event = (EventQueueEventStruct *)Pool_Alloc(
        queue->EventBlockPool, EVENTQUEUE_MAXEVENTSIZE, __FILE__, __LINE__);
    memset(event, 0, sizeof(EventQueueEventStruct));
    event->Class.Magic = EVENTQUEUEEVENT_MAGIC;
    event->RefCount = 1;
    event->Listed = 1;
    event->DueTime = dueTime;
    event->Instance = instance;
    event->PayloadSize = InternalEventSize;
    event->Serial = queue->NextSerial++;
    if (InternalEventSize > 0)
        memcpy(event + 1, data, InternalEventSize);
    event->Callback = callback;
    CLASSLIST_APPEND(&queue->Events, EVENTQUEUEEVENT_MAGIC, EventQueueEventStruct, event);
    __atomic_add_fetch(&queue->PendingCount, 1, __ATOMIC_ACQ_REL);
    uint32_t owner = queue->OwnerThreadId;
    CriticalSection_Leave(queue->Lock);

    // Outside the lock: the wake hook may take locks of its own.
    if (Time_GetTickSeconds() >= dueTime)
        Thread_Wake(owner);
    return 1;
}

// Lock held on entry and on return; left around the callback.
static void EventQueue_Run(EventQueue *queue, EventQueueEventStruct *event) {
    EventQueue_Unlink(queue, event);  // the walker's reference keeps the block
    EventQueueCallback callback = event->Callback;
    CriticalSection_Leave(queue->Lock);
    if (callback != NULL)
        callback(event->Instance, event->PayloadSize > 0 ? (void *)(event + 1) : NULL);
    CriticalSection_Enter(queue->Lock);
}

// 1 when the walk reached the end, 0 when the drain's budget stopped it.
static int EventQueue_Walk(EventQueue *queue, int mode, void *instance) {
    double start = Time_GetTickSeconds();
    int result = 1;
    CriticalSection_Enter(queue->Lock);
    uint64_t serialLimit = queue->NextSerial;  // drain: events posted from now on wait
    EventQueueEventStruct *event = (EventQueueEventStruct *)queue->Events.First;
    if (event != NULL)
        EventQueue_Hold(event);
    while (event != NULL) {
        EventQueueEventStruct *next = event->Next;
        if (next != NULL)
            EventQueue_Hold(next);
        if (event->Listed) {
            if (mode == EVENTQUEUE_WALK_DRAIN) {
                if (event->Serial < serialLimit && event->DueTime <= start)
                    EventQueue_Run(queue, event);
            } else if (event->Instance == instance) {
                if (mode == EVENTQUEUE_WALK_FLUSH)
                    EventQueue_Run(queue, event);
                else
                    EventQueue_Unlink(queue, event);
            }
        }
        EventQueue_Drop(queue, event);
        event = next;
        // The successor was removed while a callback ran: start again at the head.
        if (event != NULL && !event->Listed) {
            EventQueue_Drop(queue, event);
            event = (EventQueueEventStruct *)queue->Events.First;
            if (event != NULL)
                EventQueue_Hold(event);
        }
        if (mode == EVENTQUEUE_WALK_DRAIN && queue->TimeBudget > 0 &&
            Time_GetTickSeconds() - start >= queue->TimeBudget) {
            if (event != NULL) {
                EventQueue_Drop(queue, event);
                result = 0;
            }
            break;
        }
    }
    uint32_t owner = queue->OwnerThreadId;
    CriticalSection_Leave(queue->Lock);
    if (result == 0)
        Thread_Wake(owner);  // the next main tick follows at once
    return result;
}

int EventQueue_FlushInstance(EventQueue *queue, void *instance) {
    queue = EVENTQUEUE_RESOLVE(queue);
    EventQueue_Walk(queue, EVENTQUEUE_WALK_FLUSH, instance);
    return 1;
}

int EventQueue_RemoveInstance(EventQueue *queue, void *instance) {
    queue = EVENTQUEUE_RESOLVE(queue);
    EventQueue_Walk(queue, EVENTQUEUE_WALK_REMOVE, instance);
    return 1;
}

int EventQueue_Process(void) {
    EventQueue *queue = EVENTQUEUE_RESOLVE(NULL);
    if (__atomic_load_n(&queue->PendingCount, __ATOMIC_ACQUIRE) == 0)
        return 1;
    return EventQueue_Walk(queue, EVENTQUEUE_WALK_DRAIN, NULL);
}
