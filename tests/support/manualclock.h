// manualclock.h - a tick source the test moves by hand, so timers, refills
// and due times happen exactly when a test says.
#pragma once

#include <atomic>

#include "core/ticks.h"

inline std::atomic<uint32_t> ManualClockTicks{0};  // milliseconds

inline uint32_t ManualClock_Read(void) {
    return ManualClockTicks.load();
}

// Installs the clock at start milliseconds. Called before the core starts,
// every service sees this clock only; the core's end takes it away again.
inline int ManualClock_Start(uint32_t start) {
    ManualClockTicks = start;
    EmuWin_Init();
    return Time_SetTickReader(ManualClock_Read);
}

inline void ManualClock_Advance(uint32_t milliseconds) {
    ManualClockTicks.fetch_add(milliseconds);
}
