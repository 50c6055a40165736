// sync-linux.cpp - the OS side of the locks and events of core/sync.h on
// pthreads, flock and CLOCK_MONOTONIC.
//
// Critical sections are recursive pthread mutexes. Mutexes follow the
// Windows model: a thread owns one (recursively); when it ends while owning
// one, the next lock finds it abandoned and counts that as acquired. All
// mutex bookkeeping sits under one process-wide lock (they are rare and
// coarse); waiters sleep on one monotonic condition variable. A named mutex
// is in addition an flock on "<runtime dir>/<escaped name>.lock": the kernel
// drops it when the holding process dies, so a dead holder's lock is
// acquired (abandoned). One in-process entry per name holds the descriptor.
#include "core/sync.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "linux/system-linux.h"
#include "core/core.h"

struct CriticalSection {
    ClassHeader Class;   // only Magic
    uint32_t Unmanaged;  // 1: made while no core existed, so not from Memory_Alloc
    pthread_mutex_t Mutex;
};

// One per mutex object of the system: shared by every Mutex handle that
// opened the same name.
struct MutexState {
    MutexState *Next;
    MutexState *Prev;
    char LockPath[512];  // empty for a mutex without a name
    int Fd;              // the lock file, -1 without a name
    pid_t Owner;         // owning thread, 0 when free
    uint32_t Count;      // recursion depth of the owner
    uint32_t Handles;    // Mutex objects that refer to this state
};

struct Mutex {
    ClassHeader Class;  // only Magic
    MutexState *State;
};

struct Signal {
    uint32_t Type;  // SIGNAL_MANUALRESET or SIGNAL_AUTORESET
    uint32_t State;
    pthread_mutex_t Lock;
    pthread_cond_t Cond;
};

// A named mutex held by another process is polled at this interval.
#define MUTEX_POLL_MS 10

static pthread_mutex_t MutexTableLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t MutexTableCond;
static MutexState *MutexStates = NULL;
static pthread_once_t MutexOnce = PTHREAD_ONCE_INIT;
static pthread_key_t MutexThreadKey;

// --- Monotonic deadlines ----------------------------------------------------

static void SyncLinux_Deadline(struct timespec *deadline, int64_t timeoutMs) {
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += (time_t)(timeoutMs / 1000);
    deadline->tv_nsec += (long)((timeoutMs % 1000) * 1000000);
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec++;
        deadline->tv_nsec -= 1000000000L;
    }
}

static int SyncLinux_IsPast(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec != deadline->tv_sec)
        return now.tv_sec > deadline->tv_sec;
    return now.tv_nsec >= deadline->tv_nsec;
}

static void SyncLinux_InitMonotonicCond(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// --- Critical sections ---------------------------------------------------

// A lock may be needed before the core exists or after it is gone (by code
// that runs without one); it then comes from the C heap.
int CriticalSection_Create(CriticalSection **out) {
    if (out == NULL)
        return 0;
    CriticalSection *cs;
    if (Core_IsInitialized()) {
        cs = (CriticalSection *)Memory_Alloc((int32_t)sizeof(CriticalSection), MEMORY_HEAP,
                                             __FILE__, __LINE__);
    } else {
        cs = (CriticalSection *)calloc(1, sizeof(CriticalSection));
        if (cs == NULL)
            return 0;
        cs->Unmanaged = 1;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    cs->Class.Magic = CRITICALSECTION_MAGIC;
    *out = cs;
    return 1;
}

int CriticalSection_Delete(CriticalSection **cs) {
    if (cs == NULL || !CriticalSection_IsValid(*cs))
        return 0;
    CriticalSection *section = *cs;
    *cs = NULL;
    pthread_mutex_destroy(&section->Mutex);
    section->Class.Magic = 0;
    if (section->Unmanaged)
        free(section);
    else
        Memory_Free(section, (int32_t)sizeof(CriticalSection), MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

int CriticalSection_Enter(CriticalSection *cs) {
    pthread_mutex_lock(&cs->Mutex);
    return 1;
}

int CriticalSection_Leave(CriticalSection *cs) {
    pthread_mutex_unlock(&cs->Mutex);
    return 1;
}

int CriticalSection_IsValid(const CriticalSection *cs) {
    return cs != NULL && cs->Class.Magic == CRITICALSECTION_MAGIC;
}

// --- Mutexes --------------------------------------------------------------

static void MutexState_ReleaseAll(MutexState *state) {
    state->Owner = 0;
    state->Count = 0;
    if (state->Fd >= 0)
        flock(state->Fd, LOCK_UN);
}

static void MutexState_Unlink(MutexState *state) {
    if (state->Prev != NULL)
        state->Prev->Next = state->Next;
    else
        MutexStates = state->Next;
    if (state->Next != NULL)
        state->Next->Prev = state->Prev;
    if (state->Fd >= 0)
        close(state->Fd);
    Memory_Free(state, (int32_t)sizeof(MutexState), MEMORY_HEAP, __FILE__, __LINE__);
}

// Runs when a thread that ever owned a mutex ends: whatever it still owns
// becomes abandoned, which the next lock in any process counts as acquired.
static void Mutex_OnThreadExit(void *) {
    pid_t self = gettid();
    pthread_mutex_lock(&MutexTableLock);
    MutexState *state = MutexStates;
    while (state != NULL) {
        MutexState *next = state->Next;
        if (state->Owner == self) {
            MutexState_ReleaseAll(state);
            if (state->Handles == 0)
                MutexState_Unlink(state);
        }
        state = next;
    }
    pthread_cond_broadcast(&MutexTableCond);
    pthread_mutex_unlock(&MutexTableLock);
}

static void Mutex_InitOnce(void) {
    SyncLinux_InitMonotonicCond(&MutexTableCond);
    pthread_key_create(&MutexThreadKey, Mutex_OnThreadExit);
}

// The lock file name: characters outside [A-Za-z0-9_-] (and a leading '.')
// are escaped as %XX so that no name reaches outside the runtime directory;
// a very long name keeps a prefix and a hash of the whole.
int Mutex_GetLockPath(const char *name, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    if (name == NULL || name[0] == 0)
        return 0;
    char directory[320];
    if (!PlatformLinux_GetRuntimeDirectory(directory, sizeof(directory)))
        return 0;
    char escaped[256];
    size_t used = 0;
    const size_t limit = 180;
    for (const unsigned char *p = (const unsigned char *)name; *p != 0 && used < limit; p++) {
        unsigned char c = *p;
        int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || (c == '.' && p != (const unsigned char *)name);
        if (plain) {
            escaped[used++] = (char)c;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            escaped[used++] = '%';
            escaped[used++] = hex[c >> 4];
            escaped[used++] = hex[c & 15];
        }
    }
    escaped[used] = 0;
    if (strlen(name) * 3 > limit) {
        uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the whole name
        for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++)
            hash = (hash ^ *p) * 0x100000001b3ull;
        snprintf(escaped + used, sizeof(escaped) - used, "~%016llx", (unsigned long long)hash);
    }
    int written = snprintf(out, capacity, "%s%s.lock", directory, escaped);
    if (written < 0 || (uint32_t)written >= capacity) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

int Mutex_Create(Mutex **out, const char *name) {
    if (out == NULL)
        return 0;
    *out = NULL;
    pthread_once(&MutexOnce, Mutex_InitOnce);
    char path[512] = {0};
    int fd = -1;
    if (name != NULL) {
        if (!Mutex_GetLockPath(name, path, sizeof(path))) {
            Platform_SetLastError(PlatformLinux_RuntimeDirectoryError());
            Debug_PrintfAlways("Failed to create mutex [(%d) %s @ Line %u]\n",
                               (int)Platform_GetLastError(), __FILE__, (unsigned)__LINE__);
            return 0;
        }
    }
    pthread_mutex_lock(&MutexTableLock);
    MutexState *state = NULL;
    if (name != NULL) {
        for (state = MutexStates; state != NULL; state = state->Next)
            if (strcmp(state->LockPath, path) == 0)
                break;
    }
    if (state == NULL) {
        if (name != NULL) {
            // O_NOFOLLOW: a planted symlink must not make us create or lock
            // another file; O_CLOEXEC: children never inherit the lock.
            do {
                fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) {
                PlatformLinux_SetLastErrorFromErrno(errno);
                pthread_mutex_unlock(&MutexTableLock);
                Debug_PrintfAlways("Failed to create mutex [(%d) %s @ Line %u]\n",
                                   (int)Platform_GetLastError(), __FILE__, (unsigned)__LINE__);
                return 0;
            }
        }
        state = (MutexState *)Memory_Alloc((int32_t)sizeof(MutexState), MEMORY_HEAP, __FILE__,
                                           __LINE__);
        memcpy(state->LockPath, path, sizeof(state->LockPath));
        state->Fd = fd;
        state->Next = MutexStates;
        if (MutexStates != NULL)
            MutexStates->Prev = state;
        MutexStates = state;
    }
    state->Handles++;
    pthread_mutex_unlock(&MutexTableLock);
    Mutex *mutex = (Mutex *)Memory_Alloc((int32_t)sizeof(Mutex), MEMORY_HEAP, __FILE__, __LINE__);
    mutex->Class.Magic = MUTEX_MAGIC;
    mutex->State = state;
    *out = mutex;
    return 1;
}

int Mutex_IsValid(const Mutex *mutex) {
    return mutex != NULL && mutex->Class.Magic == MUTEX_MAGIC;
}

// Called with MutexTableLock held; 1 when the calling thread now owns it,
// 0 when another holds it, -1 on a failed system call.
static int MutexState_TryAcquire(MutexState *state, pid_t self) {
    if (state->Owner == self) {
        state->Count++;
        return 1;
    }
    if (state->Owner != 0)
        return 0;
    if (state->Fd >= 0) {
        int result;
        do {
            result = flock(state->Fd, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            if (errno == EWOULDBLOCK)
                return 0;
            PlatformLinux_SetLastErrorFromErrno(errno);
            return -1;
        }
    }
    state->Owner = self;
    state->Count = 1;
    pthread_setspecific(MutexThreadKey, (void *)1);
    return 1;
}

int Mutex_Lock(Mutex *mutex, int32_t timeoutMs) {
    if (!Mutex_IsValid(mutex))
        return 0;
    MutexState *state = mutex->State;
    pid_t self = gettid();
    struct timespec deadline;
    if (timeoutMs > 0)
        SyncLinux_Deadline(&deadline, timeoutMs);
    pthread_mutex_lock(&MutexTableLock);
    int result = 0;
    for (;;) {
        int got = MutexState_TryAcquire(state, self);
        if (got != 0) {
            result = got > 0;
            break;
        }
        if (timeoutMs == 0 || (timeoutMs > 0 && SyncLinux_IsPast(&deadline))) {
            Platform_SetLastError(PLATFORM_ERROR_TIMEOUT);
            break;
        }
        if (state->Owner == 0) {
            // Held by another process: poll, but wake at once on a release
            // inside this process.
            struct timespec step;
            SyncLinux_Deadline(&step, MUTEX_POLL_MS);
            if (timeoutMs > 0 &&
                (step.tv_sec > deadline.tv_sec ||
                 (step.tv_sec == deadline.tv_sec && step.tv_nsec > deadline.tv_nsec)))
                step = deadline;
            pthread_cond_timedwait(&MutexTableCond, &MutexTableLock, &step);
        } else if (timeoutMs < 0) {
            pthread_cond_wait(&MutexTableCond, &MutexTableLock);
        } else {
            pthread_cond_timedwait(&MutexTableCond, &MutexTableLock, &deadline);
        }
    }
    pthread_mutex_unlock(&MutexTableLock);
    return result;
}

int Mutex_Unlock(Mutex *mutex) {
    if (!Mutex_IsValid(mutex))
        return 0;
    MutexState *state = mutex->State;
    pthread_mutex_lock(&MutexTableLock);
    int owned = state->Owner == gettid() && state->Count > 0;
    if (owned && --state->Count == 0) {
        MutexState_ReleaseAll(state);
        pthread_cond_broadcast(&MutexTableCond);
    }
    pthread_mutex_unlock(&MutexTableLock);
    if (!owned) {
        Platform_SetLastError(PLATFORM_ERROR_NOT_OWNER);
        Debug_PrintfAlways("Failed to release mutex [(%d), %s @ Line %u]\n",
                           (int)PLATFORM_ERROR_NOT_OWNER, __FILE__, (unsigned)__LINE__);
        return 0;
    }
    return 1;
}

int Mutex_Delete(Mutex **handle) {
    if (handle == NULL || !Mutex_IsValid(*handle))
        return 0;
    Mutex *mutex = *handle;
    *handle = NULL;
    // An attempt without waiting that succeeds adds one ownership; release
    // exactly that one, so an owner keeps what it held before.
    if (Mutex_Lock(mutex, 0))
        Mutex_Unlock(mutex);
    MutexState *state = mutex->State;
    pthread_mutex_lock(&MutexTableLock);
    state->Handles--;
    // A named mutex stays owned after its last handle closes: its owner
    // thread releases it when it ends. One without a name cannot be reached
    // any more and goes now.
    if (state->Handles == 0 && (state->Owner == 0 || state->Fd < 0)) {
        if (state->Owner != 0)
            MutexState_ReleaseAll(state);
        MutexState_Unlink(state);
    }
    pthread_mutex_unlock(&MutexTableLock);
    mutex->Class.Magic = 0;
    Memory_Free(mutex, (int32_t)sizeof(Mutex), MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

// --- Signals --------------------------------------------------------------

int Signal_Create(Signal **out) {
    if (out == NULL)
        return 0;
    Signal *signal =
        (Signal *)Memory_Alloc((int32_t)sizeof(Signal), MEMORY_HEAP, __FILE__, __LINE__);
    signal->Type = SIGNAL_MANUALRESET;
    pthread_mutex_init(&signal->Lock, NULL);
    SyncLinux_InitMonotonicCond(&signal->Cond);
    *out = signal;
    return 1;
}

int Signal_Delete(Signal **handle) {
    if (handle == NULL || *handle == NULL)
        return 0;
    Signal *signal = *handle;
    *handle = NULL;
    pthread_cond_destroy(&signal->Cond);
    pthread_mutex_destroy(&signal->Lock);
    Memory_Free(signal, (int32_t)sizeof(Signal), MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

int Signal_Set(Signal *signal, int32_t state, const char *file, uint32_t line) {
    if (signal == NULL)
        Class_FailNull(file, (int32_t)line);
    pthread_mutex_lock(&signal->Lock);
    signal->State = state == 1;
    if (signal->State) {
        if (signal->Type == SIGNAL_AUTORESET)
            pthread_cond_signal(&signal->Cond);
        else
            pthread_cond_broadcast(&signal->Cond);
    }
    pthread_mutex_unlock(&signal->Lock);
    return 1;
}

int Signal_Wait(Signal *signal, uint32_t *signalled, int32_t timeoutMs, const char *file,
                uint32_t line) {
    if (signal == NULL || signalled == NULL)
        Class_FailNull(file, (int32_t)line);
    *signalled = 0;
    struct timespec deadline;
    if (timeoutMs > 0)
        SyncLinux_Deadline(&deadline, timeoutMs);
    pthread_mutex_lock(&signal->Lock);
    while (!signal->State && timeoutMs != 0) {
        int result = timeoutMs < 0
                         ? pthread_cond_wait(&signal->Cond, &signal->Lock)
                         : pthread_cond_timedwait(&signal->Cond, &signal->Lock, &deadline);
        if (result == ETIMEDOUT)
            break;
        if (result != 0) {
            pthread_mutex_unlock(&signal->Lock);
            if (timeoutMs < 0) {
                Debug_SetLocation(file, (int32_t)line);
                Debug_Abort("Unable to get signal (%d 0x%.8X)\n", result, (unsigned)result);
            }
            return 0;
        }
    }
    if (signal->State) {
        *signalled = 1;
        if (signal->Type == SIGNAL_AUTORESET)
            signal->State = 0;
    }
    pthread_mutex_unlock(&signal->Lock);
    return 1;
}

int Signal_IsSet(Signal *signal, uint32_t *set) {
    return Signal_Wait(signal, set, 0, __FILE__, __LINE__);
}

int Signal_SetAutoReset(Signal *signal) {
    if (signal == NULL)
        CLASS_CHECK_POINTER(NULL);
    pthread_mutex_lock(&signal->Lock);
    if (signal->Type != SIGNAL_AUTORESET) {
        // A fresh event replaces the manual one: its set state is lost.
        signal->Type = SIGNAL_AUTORESET;
        signal->State = 0;
    }
    pthread_mutex_unlock(&signal->Lock);
    return 1;
}
