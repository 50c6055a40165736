// thread.cpp - the thread registry.
//
// A record carries two references: one for the creator's handle, one for
// the running thread. Lookups by id take a third for the time of the
// operation, so a record never vanishes under a waker.
#include "platform/thread.h"

#include <string.h>

#include "core/sync.h"
#include "core/ticks.h"
#include "core/pool.h"
#include "core/core.h"
#include "platform/platform.h"

struct ThreadRecord {
    ClassHeader Class;  // only Magic
    Signal *Wake;       // auto-reset
    Signal *Stop;       // manual-reset; never reset
    Signal *Done;       // manual-reset; set when the entry has returned
    volatile int32_t RefCount;
    uint32_t ThreadId;
    double ActivityTime;
    PlatformThread *Thread;
    void *Argument;
    ThreadEntry Entry;
    ThreadRecord *Next;
    ThreadRecord *Prev;
};

struct GlobalThreadState {
    ClassHeader Class;  // only Magic
    uint32_t MainThreadId;
    Pool *RecordPool;       // ThreadRecord members, 10 per chunk
    Signal *MainWake;       // auto-reset: every thread without a record
    Signal *MainStop;       // manual-reset: the main thread only
    CriticalSection *Lock;  // guards the record list
    ThreadWakeHook WakeHook;
    ClassList Records;  // live registry threads in start order
};

static GlobalThreadState *GlobalThread = NULL;

static GlobalThreadState *Thread_Global(void) {
    if (GlobalThread == NULL)
        CLASS_CHECK_POINTER(NULL);
    return GlobalThread;
}

int Thread_Init(void) {
    if (GlobalThread != NULL) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Assertion failed (GlobalThread == NULL)\nGlobal already initialized");
    }
    GlobalThreadState *global = (GlobalThreadState *)Memory_Alloc(
        (int32_t)sizeof(GlobalThreadState), MEMORY_HEAP, __FILE__, __LINE__);
    global->Class.Magic = THREADGLOBAL_MAGIC;
    global->MainThreadId = Platform_GetCurrentThreadId();
    Pool_Create(&global->RecordPool, __FILE__, __LINE__);
    Pool_SetMemberSize(global->RecordPool, sizeof(ThreadRecord));
    Pool_SetChunkSize(global->RecordPool, 10);
    CLASSLIST_INIT(&global->Records, THREADRECORD_MAGIC);
    if (Signal_Create(&global->MainWake))
        Signal_SetAutoReset(global->MainWake);
    Signal_Create(&global->MainStop);
    CriticalSection_Create(&global->Lock);
    GlobalThread = global;
    return 1;
}

int Thread_Deinit(void) {
    GlobalThreadState *global = GlobalThread;
    if (global == NULL)
        return 1;
    GlobalThread = NULL;
    Signal_Delete(&global->MainWake);
    Signal_Delete(&global->MainStop);
    CriticalSection_Delete(&global->Lock);
    Pool_Delete(&global->RecordPool);  // reports records still in use
    global->Class.Magic = 0;
    Memory_Free(global, (int32_t)sizeof(GlobalThreadState), MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

int Thread_SetWakeHook(ThreadWakeHook hook) {
    Thread_Global()->WakeHook = hook;
    return 1;
}

uint32_t Thread_GetCurrentId(void) {
    return Platform_GetCurrentThreadId();
}

uint32_t Thread_GetMainId(void) {
    return GlobalThread != NULL ? GlobalThread->MainThreadId : 0;
}

static void ThreadRecord_Unlink(GlobalThreadState *global, ThreadRecord *record) {
    ThreadRecord *first = (ThreadRecord *)global->Records.First;
    if (record->Prev == NULL && first != record)
        return;  // not listed
    CLASSLIST_REMOVE(&global->Records, THREADRECORD_MAGIC, ThreadRecord, record);
}

static void ThreadRecord_Release(ThreadRecord *record) {
    if (Platform_InterlockedDecrement(&record->RefCount) != 0)
        return;
    Signal_Delete(&record->Wake);
    Signal_Delete(&record->Stop);
    Signal_Delete(&record->Done);
    if (record->Thread != NULL)
        Platform_DeleteThread(&record->Thread);
    GlobalThreadState *global = Thread_Global();
    CriticalSection_Enter(global->Lock);
    memset(record, 0, sizeof(*record));
    Pool_Free(global->RecordPool, &record, sizeof(ThreadRecord), __FILE__, __LINE__);
    CriticalSection_Leave(global->Lock);
}

// The listed record of that id with one more reference, or NULL. The main
// thread never has one (records are made for the threads Thread_Create
// starts, and a live thread's id is its own): its many waits and wakes
// skip the lock and the walk.
static ThreadRecord *ThreadRecord_Find(uint32_t threadId) {
    GlobalThreadState *global = Thread_Global();
    if (threadId == global->MainThreadId)
        return NULL;
    CriticalSection_Enter(global->Lock);
    ThreadRecord *record = (ThreadRecord *)global->Records.First;
    while (record != NULL && record->ThreadId != threadId) record = record->Next;
    if (record != NULL)
        Platform_InterlockedIncrement(&record->RefCount);
    CriticalSection_Leave(global->Lock);
    return record;
}

static uint32_t Thread_StartRoutine(void *argument) {
    ThreadRecord *record = (ThreadRecord *)argument;
    GlobalThreadState *global = Thread_Global();
    // Wait until the creator has listed the record and left Thread_Create.
    CriticalSection_Enter(global->Lock);
    CriticalSection_Leave(global->Lock);
    Platform_SetThreadBackground(record->Thread, 0);  // registry threads run normally
    uint32_t result = record->Entry(record->Argument);
    CriticalSection_Enter(global->Lock);
    ThreadRecord_Unlink(global, record);
    CriticalSection_Leave(global->Lock);
    Platform_EndThreadBackground(record->Thread);
    Signal_Set(record->Done, 1, __FILE__, __LINE__);
    ThreadRecord_Release(record);
    return result;
}

int Thread_Create(ThreadRecord **thread, void *argument, ThreadEntry entry) {
    if (thread == NULL || entry == NULL)
        CLASS_CHECK_POINTER(NULL);
    *thread = NULL;
    GlobalThreadState *global = Thread_Global();
    CriticalSection_Enter(global->Lock);
    ThreadRecord *record =
        (ThreadRecord *)Pool_Alloc(global->RecordPool, sizeof(ThreadRecord), __FILE__, __LINE__);
    memset(record, 0, sizeof(*record));  // a reused member keeps old bytes
    record->Class.Magic = THREADRECORD_MAGIC;
    record->Entry = entry;
    record->Argument = argument;
    record->ActivityTime = Time_GetTickSeconds();
    record->RefCount = 2;
    if (Signal_Create(&record->Wake))
        Signal_SetAutoReset(record->Wake);
    Signal_Create(&record->Stop);
    Signal_Create(&record->Done);
    if (!Platform_CreateThread(Thread_StartRoutine, record, &record->ThreadId, &record->Thread)) {
        record->RefCount = 1;
        CriticalSection_Leave(global->Lock);
        ThreadRecord_Release(record);
        return 0;
    }
    CLASSLIST_APPEND(&global->Records, THREADRECORD_MAGIC, ThreadRecord, record);
    *thread = record;
    CriticalSection_Leave(global->Lock);
    return 1;
}

int Thread_CreateEx(ThreadEntry entry, void *argument, ThreadRecord **thread) {
    return Thread_Create(thread, argument, entry);
}

uint32_t Thread_GetId(ThreadRecord *thread) {
    return thread != NULL ? thread->ThreadId : 0;
}

int Thread_Join(int32_t timeoutMs, ThreadRecord **thread) {
    if (thread == NULL || *thread == NULL)
        CLASS_CHECK_POINTER(NULL);
    ThreadRecord *record = *thread;
    CLASS_CHECK(record, THREADRECORD_MAGIC);
    uint32_t signalled = 0;
    if (record->Done != NULL) {
        Signal_Wait(record->Done, &signalled, timeoutMs, __FILE__, __LINE__);
    } else if (timeoutMs < 0) {
        signalled = 1;  // no signal to wait on: the system wait below decides
    }
    if (!signalled)
        return 0;
    int result = Platform_WaitThread(record->Thread);
    if (result) {
        *thread = NULL;
        ThreadRecord_Release(record);
    }
    return result;
}

int Thread_Release(ThreadRecord **thread) {
    if (thread == NULL || *thread == NULL)
        CLASS_CHECK_POINTER(NULL);
    ThreadRecord *record = *thread;
    CLASS_CHECK(record, THREADRECORD_MAGIC);
    *thread = NULL;
    ThreadRecord_Release(record);
    return 1;
}

int Thread_Wake(uint32_t threadId) {
    ThreadRecord *record = ThreadRecord_Find(threadId);
    if (record != NULL) {
        if (record->Wake != NULL)
            Signal_Set(record->Wake, 1, __FILE__, __LINE__);
        ThreadRecord_Release(record);
        return 1;
    }
    GlobalThreadState *global = Thread_Global();
    if (global->MainWake != NULL)
        Signal_Set(global->MainWake, 1, __FILE__, __LINE__);
    ThreadWakeHook hook = global->WakeHook;
    if (hook != NULL)
        hook(threadId);
    return 1;
}

int Thread_RequestStop(uint32_t threadId) {
    ThreadRecord *record = ThreadRecord_Find(threadId);
    if (record != NULL) {
        if (record->Stop != NULL)
            Signal_Set(record->Stop, 1, __FILE__, __LINE__);
        ThreadRecord_Release(record);
    } else {
        // A stop for an ended worker must not stop the main thread: only
        // the main thread's own id reaches its stop signal.
        GlobalThreadState *global = Thread_Global();
        if (threadId == global->MainThreadId && global->MainStop != NULL)
            Signal_Set(global->MainStop, 1, __FILE__, __LINE__);
    }
    return Thread_Wake(threadId);
}

// Waits on the calling thread's signal (wake or stop), or sleeps for the
// time-out when that signal could not be made.
static int Thread_WaitOwn(int stop, int32_t timeoutMs) {
    ThreadRecord *record = ThreadRecord_Find(Thread_GetCurrentId());
    GlobalThreadState *global = Thread_Global();
    Signal *signal = record != NULL ? (stop ? record->Stop : record->Wake)
                                    : (stop ? global->MainStop : global->MainWake);
    uint32_t signalled = 0;
    if (signal != NULL)
        Signal_Wait(signal, &signalled, timeoutMs, __FILE__, __LINE__);
    else if (timeoutMs > 0)
        Platform_Sleep((uint32_t)timeoutMs);
    if (record != NULL)
        ThreadRecord_Release(record);
    return signalled == 1;
}

int Thread_WaitForWake(void) {
    return Thread_WaitOwn(0, 1);
}

int Thread_WaitForWakeFor(int32_t timeoutMs) {
    return Thread_WaitOwn(0, timeoutMs);
}

// Both sides are read-modify-writes: the owner's take reads the flag a
// skipped waker saw set, so it also sees what that waker wrote before.
int Thread_WakeOnce(int32_t *pending, uint32_t threadId) {
    CLASS_CHECK_POINTER(pending);
    if (__atomic_exchange_n(pending, 1, __ATOMIC_ACQ_REL) != 0)
        return 0;
    return Thread_Wake(threadId);
}

int Thread_TakeWake(int32_t *pending) {
    CLASS_CHECK_POINTER(pending);
    return __atomic_exchange_n(pending, 0, __ATOMIC_ACQ_REL) != 0;
}

int Thread_WaitForStop(int32_t timeoutMs) {
    return Thread_WaitOwn(1, timeoutMs);
}

int Thread_UpdateActivityTime(void) {
    ThreadRecord *record = ThreadRecord_Find(Thread_GetCurrentId());
    if (record == NULL)
        return 1;
    record->ActivityTime = Time_GetTickSeconds();
    ThreadRecord_Release(record);
    return 1;
}

int32_t Thread_GetRecordCount(void) {
    GlobalThreadState *global = Thread_Global();
    CriticalSection_Enter(global->Lock);
    int32_t count = global->Records.Count;
    CriticalSection_Leave(global->Lock);
    return count;
}
