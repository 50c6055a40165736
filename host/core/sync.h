// sync.h - recursive in-process locks, mutexes that lock across processes
// (plain and named) and events that wake threads.
//
// Owner: whoever created an object deletes it; Delete clears the caller's
// pointer. Threads: every operation may be called from any thread.
// The OS side of these primitives lives in linux/sync-linux.cpp.
#pragma once

#include <stdint.h>

// Opaque; a CriticalSection is a recursive lock: the owning thread may enter
// again and must leave as often as it entered.
typedef struct CriticalSection CriticalSection;
// A lock owned by a thread, optionally named (then shared across processes).
// A mutex whose owner thread ended is acquired as abandoned, which counts as
// acquired.
typedef struct Mutex Mutex;
// A named lock in the per-logon namespace, made on first lock.
typedef struct NamedMutex NamedMutex;
// An event: manual-reset (stays set until reset) or auto-reset (releases one
// wait and resets itself).
typedef struct Signal Signal;

#define CRITICALSECTION_MAGIC 0xff945dbcu
#define MUTEX_MAGIC 0x80047a29u
#define NAMEDMUTEX_MAGIC 0x783fa892u

#define NAMEDMUTEX_NAME_SIZE 120

// Critical sections (no class check on enter and leave: the hot path) ----
int CriticalSection_Create(CriticalSection **out);  // 0 when out is NULL
int CriticalSection_Delete(CriticalSection **cs);   // clears *cs
int CriticalSection_Enter(CriticalSection *cs);     // always 1
int CriticalSection_Leave(CriticalSection *cs);     // always 1
int CriticalSection_IsValid(const CriticalSection *cs);

// Mutexes ---------------------------------------------------------------
// name NULL: a lock of this process only; else one shared by every process
// of this user that uses the same name.
int Mutex_Create(Mutex **out, const char *name);
// timeoutMs < 0 waits without limit. 1 when acquired (also when found
// abandoned); 0 on time-out, failure or an invalid mutex.
int Mutex_Lock(Mutex *mutex, int32_t timeoutMs);
int Mutex_Unlock(Mutex *mutex);   // releases one ownership
int Mutex_Delete(Mutex **mutex);  // clears *mutex
int Mutex_IsValid(const Mutex *mutex);

// The lock file that stands for a mutex name (test and diagnostics aid).
int Mutex_GetLockPath(const char *name, char *out, uint32_t capacity);

// Named mutexes ---------------------------------------------------------
int NamedMutex_Create(NamedMutex **out);
int NamedMutex_SetName(NamedMutex *lock, const char *name);  // 119 chars max
int NamedMutex_Lock(NamedMutex *lock, int32_t timeoutMs);
// Adds one ownership without waiting and takes it away again: a thread that
// holds the lock keeps holding it until it ends.
int NamedMutex_Unlock(NamedMutex *lock);
// Gives up one ownership that NamedMutex_Lock took on this thread; 0 when the
// thread holds none.
int NamedMutex_Release(NamedMutex *lock);
int NamedMutex_Close(NamedMutex *lock);  // the name stays; a later lock reopens
int NamedMutex_Deinit(NamedMutex *lock);
int NamedMutex_Delete(NamedMutex **lock);  // clears *lock
int NamedMutex_GetFullName(NamedMutex *lock, char *out, uint32_t capacity);

// Signals ---------------------------------------------------------------
// The file and line arguments are the caller's, for the fatal messages; a
// NULL signal is fatal at that location.
#define SIGNAL_MANUALRESET 0u
#define SIGNAL_AUTORESET 1u
int Signal_Create(Signal **out);  // manual-reset, not set
int Signal_Delete(Signal **signal);
// state 1 sets, any other value resets; always 1.
int Signal_Set(Signal *signal, int32_t state, const char *file, uint32_t line);
// signalled is 1 when the event was set within timeoutMs (< 0: no limit).
// 0 only when the wait itself failed.
int Signal_Wait(Signal *signal, uint32_t *signalled, int32_t timeoutMs, const char *file,
                uint32_t line);
// Signal_Wait with time-out 0; on an auto-reset signal it consumes the set
// state.
int Signal_IsSet(Signal *signal, uint32_t *set);
// Turns the signal into an auto-reset one; a set state is lost. Always 1.
int Signal_SetAutoReset(Signal *signal);
