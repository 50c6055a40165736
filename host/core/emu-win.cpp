// emu-win.cpp - the tick count service and named mutexes. The OS side of
// critical sections, mutexes and signals is in linux/emu-win-linux.cpp.
#include "core/emu-win.h"

#include <stdio.h>
#include <string.h>

#include "linux/emu-platform-linux.h"
#include "core/emu-core.h"

struct GlobalEmuWinState {
    ClassHeader Class;         // only Magic
    uint64_t TickCount;        // the emulated 64-bit millisecond count
    uint64_t PreviousReading;  // previous 32-bit reading
    uint64_t CurrentReading;   // latest 32-bit reading
    uint64_t (*GetTickCount64)(void);
};

struct NamedMutex {
    ClassHeader Class;
    char Name[NAMEDMUTEX_NAME_SIZE];
    char FullName[NAMEDMUTEX_NAME_SIZE];
    struct Mutex *Mutex;
};

static GlobalEmuWinState *GlobalEmuWin = NULL;
static EmuWin_TickReader TickReader = NULL;

// The singleton is static, like the core object: the tick service works
// before the core exists and after it is gone, and allocates nothing.
static GlobalEmuWinState EmuWinState;

int EmuWin_Init(void) {
    if (GlobalEmuWin != NULL)
        return 1;
    memset(&EmuWinState, 0, sizeof(EmuWinState));
    EmuWinState.Class.Magic = EMUWIN_MAGIC;
    // Nothing to load here: the system's 64-bit count is CLOCK_MONOTONIC.
    EmuWinState.GetTickCount64 = EmuWinLinux_GetTickCount64;
    GlobalEmuWin = &EmuWinState;
    return 1;
}

int EmuWin_Deinit(void) {
    if (GlobalEmuWin == NULL)
        return 1;
    GlobalEmuWin = NULL;
    TickReader = NULL;
    memset(&EmuWinState, 0, sizeof(EmuWinState));
    return 1;
}

int EmuWin_SetTickReader(EmuWin_TickReader reader) {
    if (GlobalEmuWin == NULL)
        return 0;
    Core_Lock();
    TickReader = reader;
    __atomic_store_n(&GlobalEmuWin->GetTickCount64,
                     reader != NULL ? NULL : EmuWinLinux_GetTickCount64, __ATOMIC_RELEASE);
    GlobalEmuWin->TickCount = 0;
    GlobalEmuWin->PreviousReading = 0;
    GlobalEmuWin->CurrentReading = 0;
    Core_Unlock();
    return 1;
}

uint64_t Time_GetTickCount(void) {
    GlobalEmuWinState *global = GlobalEmuWin;
    if (global == NULL)
        return EmuWinLinux_GetTickCount64();
    // The 64-bit source is the hot path and needs no lock; only the test
    // hook switches it.
    uint64_t (*source)(void) = __atomic_load_n(&global->GetTickCount64, __ATOMIC_ACQUIRE);
    if (source != NULL)
        return source();
    Core_Lock();
    global->PreviousReading = global->CurrentReading;
    global->CurrentReading =
        TickReader != NULL ? TickReader() : (uint32_t)EmuWinLinux_GetTickCount64();
    if (global->PreviousReading == 0) {
        global->TickCount = global->CurrentReading;
    } else {
        // The 32-bit difference carries the wrap after about 49.7 days.
        global->TickCount += (uint32_t)(global->CurrentReading - global->PreviousReading);
    }
    uint64_t count = global->TickCount;
    Core_Unlock();
    return count;
}

double Time_GetTickSeconds(void) {
    return (double)Time_GetTickCount() / 1000.0;
}

// --- Named mutexes ---------------------------------------------------------

static int NamedMutex_Destroy(NamedMutex **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, NAMEDMUTEX_MAGIC);
    NamedMutex_Close(*handle);
    return Class_End(handle, (int32_t)sizeof(NamedMutex), memoryFlags, __FILE__, __LINE__);
}

int NamedMutex_Create(NamedMutex **out) {
    CLASS_CHECK_OUT(out);
    NamedMutex *lock =
        (NamedMutex *)Memory_Alloc((int32_t)sizeof(NamedMutex), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(lock, NAMEDMUTEX_MAGIC, (ClassDeleteFunctionEx)NamedMutex_Destroy);
    *out = lock;
    return 1;
}

int NamedMutex_SetName(NamedMutex *lock, const char *name) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    snprintf(lock->Name, sizeof(lock->Name), "%s", name != NULL ? name : "");
    return 1;
}

int NamedMutex_GetFullName(NamedMutex *lock, char *out, uint32_t capacity) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (out == NULL || capacity == 0)
        return 0;
    snprintf(out, capacity, "Local\\%s", lock->Name);
    return 1;
}

int NamedMutex_Lock(NamedMutex *lock, int32_t timeoutMs) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (lock->Mutex == NULL) {
        NamedMutex_GetFullName(lock, lock->FullName, sizeof(lock->FullName));
        if (!Mutex_Create(&lock->Mutex, lock->FullName))
            return 0;
    }
    return Mutex_Lock(lock->Mutex, timeoutMs);
}

int NamedMutex_Unlock(NamedMutex *lock) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (lock->Mutex == NULL)
        return 1;
    if (Mutex_Lock(lock->Mutex, 0))
        Mutex_Unlock(lock->Mutex);
    return 1;
}

int NamedMutex_Close(NamedMutex *lock) {
    CLASS_CHECK(lock, NAMEDMUTEX_MAGIC);
    if (lock->Mutex != NULL) {
        NamedMutex_Unlock(lock);
        Mutex_Delete(&lock->Mutex);
    }
    return 1;
}

int NamedMutex_Deinit(NamedMutex *lock) {
    return NamedMutex_Close(lock);
}

int NamedMutex_Delete(NamedMutex **handle) {
    return NamedMutex_Destroy(handle, MEMORY_HEAP);
}
