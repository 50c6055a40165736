// thread.h - the thread registry: the main thread and every thread started
// through it, each with a wake, a stop and a done signal, addressed by the
// system thread id from any thread.
//
// Owner: Thread_Create hands out a handle that the creator must give back
// with Thread_Join. Threads: Thread_Init, Thread_Deinit and
// Thread_SetWakeHook on the main thread; everything else from any thread.
// An id without a record (the main thread, a thread not started here, or a
// registry thread whose entry has returned) addresses the main thread's
// wake signal; only the main thread's own id reaches its stop signal.
#pragma once

#include <stdint.h>

#define THREADGLOBAL_MAGIC 0x8b68c676u
#define THREADRECORD_MAGIC 0x25b3fa47u

typedef struct ThreadRecord ThreadRecord;
// The thread's function: takes the argument, returns the exit code.
typedef uint32_t (*ThreadEntry)(void *argument);
// Called after the main thread's wake signal was set, on the waking thread.
typedef int (*ThreadWakeHook)(uint32_t threadId);

int Thread_Init(void);  // the calling thread becomes the main thread
int Thread_Deinit(void);
int Thread_SetWakeHook(ThreadWakeHook hook);  // NULL removes it
uint32_t Thread_GetCurrentId(void);
uint32_t Thread_GetMainId(void);
// Starts entry(argument) on a new thread; *thread is the handle.
int Thread_Create(ThreadRecord **thread, void *argument, ThreadEntry entry);
int Thread_CreateEx(ThreadEntry entry, void *argument, ThreadRecord **thread);
uint32_t Thread_GetId(ThreadRecord *thread);  // 0 for NULL
// Waits up to timeoutMs (< 0: no limit) for the thread's end. 0 when it
// has not ended (the handle stays valid); else the handle is released and
// *thread cleared.
int Thread_Join(int32_t timeoutMs, ThreadRecord **thread);
// Gives the handle back without waiting; *thread is cleared. A thread still
// running ends on its own and its record goes with it.
int Thread_Release(ThreadRecord **thread);
int Thread_Wake(uint32_t threadId);
int Thread_RequestStop(uint32_t threadId);
int Thread_WaitForWake(void);                  // up to 1 ms; 1 when woken
int Thread_WaitForWakeFor(int32_t timeoutMs);  // 1 when woken
// Coalesced wakes through a flag the owner keeps: only the first
// Thread_WakeOnce since the owner's last Thread_TakeWake wakes threadId,
// later ones find the flag set and stop there. The owner takes the flag
// before it looks at what wakers changed, so what a waker changed before
// its Thread_WakeOnce is seen by that look or by the one its wake brings.
int Thread_WakeOnce(int32_t *pending, uint32_t threadId);  // 1 when it woke the thread
int Thread_TakeWake(int32_t *pending);                     // 1 when a wake was pending
int Thread_WaitForStop(int32_t timeoutMs);                 // 1 when a stop was requested
int Thread_UpdateActivityTime(void);
// Test and diagnostics aid: records listed now.
int32_t Thread_GetRecordCount(void);
