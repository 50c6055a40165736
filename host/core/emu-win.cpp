// emu-win.cpp - the tick count service and named mutexes. The OS side of
// critical sections, mutexes and signals is in linux/emu-win-linux.cpp.
#include "core/emu-win.h"

#include <stdio.h>
#include <string.h>

#include "linux/emu-platform-linux.h"
#include "linux/emu-seam.h"

struct GlobalEmuWinState {
    uint32_t Magic;
    uint64_t TickCount;        // the emulated 64-bit millisecond count
    uint64_t PreviousReading;  // previous 32-bit reading
    uint64_t CurrentReading;   // latest 32-bit reading
    uint64_t (*GetTickCount64)(void);
};

struct NamedMutex {
    uint32_t Magic;
    char Name[NAMEDMUTEX_NAME_SIZE];
    char FullName[NAMEDMUTEX_NAME_SIZE];
    struct Mutex *Mutex;
};

static GlobalEmuWinState *GlobalEmuWin = NULL;
static EmuWin_TickReader TickReader = NULL;
// seam: the emulated count is kept under the core lock once the core lands.
static CriticalSection *TickLock = NULL;

int EmuWin_Init(void) {
    if (GlobalEmuWin != NULL)
        return 1;
    GlobalEmuWin = (GlobalEmuWinState *)Seam_Alloc(sizeof(GlobalEmuWinState), __FILE__, __LINE__);
    GlobalEmuWin->Magic = EMUWIN_MAGIC;
    // Nothing to load here: the system's 64-bit count is CLOCK_MONOTONIC.
    GlobalEmuWin->GetTickCount64 = EmuWinLinux_GetTickCount64;
    if (TickLock == NULL)
        CriticalSection_Create(&TickLock);
    return 1;
}

int EmuWin_Deinit(void) {
    if (GlobalEmuWin == NULL)
        return 1;
    GlobalEmuWin->Magic = 0;
    GlobalEmuWin =
        (GlobalEmuWinState *)Seam_Free(GlobalEmuWin, sizeof(GlobalEmuWinState), __FILE__, __LINE__);
    CriticalSection_Delete(&TickLock);
    return 1;
}

int EmuWin_SetTickReader(EmuWin_TickReader reader) {
    if (GlobalEmuWin == NULL)
        return 0;
    CriticalSection_Enter(TickLock);
    TickReader = reader;
    GlobalEmuWin->GetTickCount64 = reader != NULL ? NULL : EmuWinLinux_GetTickCount64;
    GlobalEmuWin->TickCount = 0;
    GlobalEmuWin->PreviousReading = 0;
    GlobalEmuWin->CurrentReading = 0;
    CriticalSection_Leave(TickLock);
    return 1;
}

uint64_t Time_GetTickCount(void) {
    GlobalEmuWinState *global = GlobalEmuWin;
    if (global == NULL)
        return EmuWinLinux_GetTickCount64();
    CriticalSection_Enter(TickLock);
    if (global->GetTickCount64 != NULL) {
        CriticalSection_Leave(TickLock);
        return global->GetTickCount64();
    }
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
    CriticalSection_Leave(TickLock);
    return count;
}

double Time_GetTickSeconds(void) {
    return (double)Time_GetTickCount() / 1000.0;
}

// --- Named mutexes ---------------------------------------------------------

static NamedMutex *NamedMutex_Check(NamedMutex *lock, const char *file, int line) {
    if (lock == NULL)
        Seam_Fatal(file, line, "Pointer is NULL\n");
    if (lock->Magic != NAMEDMUTEX_MAGIC)
        Seam_Fatal(file, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)\n",
                   (void *)lock, NAMEDMUTEX_MAGIC, lock->Magic);
    return lock;
}

int NamedMutex_Create(NamedMutex **out) {
    if (out == NULL)
        Seam_Fatal(__FILE__, __LINE__, "Pointer is NULL\n");
    NamedMutex *lock = (NamedMutex *)Seam_Alloc(sizeof(NamedMutex), __FILE__, __LINE__);
    lock->Magic = NAMEDMUTEX_MAGIC;
    *out = lock;
    return 1;
}

int NamedMutex_SetName(NamedMutex *lock, const char *name) {
    NamedMutex_Check(lock, __FILE__, __LINE__);
    snprintf(lock->Name, sizeof(lock->Name), "%s", name != NULL ? name : "");
    return 1;
}

int NamedMutex_GetFullName(NamedMutex *lock, char *out, uint32_t capacity) {
    NamedMutex_Check(lock, __FILE__, __LINE__);
    if (out == NULL || capacity == 0)
        return 0;
    snprintf(out, capacity, "Local\\%s", lock->Name);
    return 1;
}

int NamedMutex_Lock(NamedMutex *lock, int32_t timeoutMs) {
    NamedMutex_Check(lock, __FILE__, __LINE__);
    if (lock->Mutex == NULL) {
        NamedMutex_GetFullName(lock, lock->FullName, sizeof(lock->FullName));
        if (!Mutex_Create(&lock->Mutex, lock->FullName))
            return 0;
    }
    return Mutex_Lock(lock->Mutex, timeoutMs);
}

int NamedMutex_Unlock(NamedMutex *lock) {
    NamedMutex_Check(lock, __FILE__, __LINE__);
    if (lock->Mutex == NULL)
        return 1;
    if (Mutex_Lock(lock->Mutex, 0))
        Mutex_Unlock(lock->Mutex);
    return 1;
}

int NamedMutex_Close(NamedMutex *lock) {
    NamedMutex_Check(lock, __FILE__, __LINE__);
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
    if (handle == NULL)
        Seam_Fatal(__FILE__, __LINE__, "Pointer is NULL\n");
    NamedMutex *lock = NamedMutex_Check(*handle, __FILE__, __LINE__);
    NamedMutex_Close(lock);
    memset(lock, 0, sizeof(*lock));
    Seam_Free(lock, sizeof(NamedMutex), __FILE__, __LINE__);
    *handle = NULL;
    return 1;
}
