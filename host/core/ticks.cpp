// ticks.cpp - the tick count service: the system's 64-bit monotonic count,
// or (test hook) one emulated from 32-bit readings that wrap.
#include "core/ticks.h"

#include <string.h>

#include "core/core.h"
#include "core/system.h"

struct GlobalEmuWinState {
    ClassHeader Class;         // only Magic
    uint64_t TickCount;        // the emulated 64-bit millisecond count
    uint64_t PreviousReading;  // previous 32-bit reading
    uint64_t CurrentReading;   // latest 32-bit reading
    uint64_t (*GetTickCount64)(void);
};

static GlobalEmuWinState *GlobalEmuWin = NULL;
static TimeTickReader TickReader = NULL;

// The singleton is static, like the core object: the tick service works
// before the core exists and after it is gone, and allocates nothing.
static GlobalEmuWinState EmuWinState;

int EmuWin_Init(void) {
    if (GlobalEmuWin != NULL)
        return 1;
    memset(&EmuWinState, 0, sizeof(EmuWinState));
    EmuWinState.Class.Magic = EMUWIN_MAGIC;
    // Nothing to load here: the system's 64-bit count is CLOCK_MONOTONIC.
    EmuWinState.GetTickCount64 = System_GetTickCount64;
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

int Time_SetTickReader(TimeTickReader reader) {
    if (GlobalEmuWin == NULL)
        return 0;
    Core_Lock();
    TickReader = reader;
    __atomic_store_n(&GlobalEmuWin->GetTickCount64, reader != NULL ? NULL : System_GetTickCount64,
                     __ATOMIC_RELEASE);
    GlobalEmuWin->TickCount = 0;
    GlobalEmuWin->PreviousReading = 0;
    GlobalEmuWin->CurrentReading = 0;
    Core_Unlock();
    return 1;
}

uint64_t Time_GetTickCount(void) {
    GlobalEmuWinState *global = GlobalEmuWin;
    if (global == NULL)
        return System_GetTickCount64();
    // The 64-bit source is the hot path and needs no lock; only the test
    // hook switches it.
    uint64_t (*source)(void) = __atomic_load_n(&global->GetTickCount64, __ATOMIC_ACQUIRE);
    if (source != NULL)
        return source();
    Core_Lock();
    global->PreviousReading = global->CurrentReading;
    global->CurrentReading = TickReader != NULL ? TickReader() : (uint32_t)System_GetTickCount64();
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
