// ticks.h - the program's monotonic clock in milliseconds and seconds, with
// a test hook that emulates a system whose tick count wraps at 32 bits.
// Threads: any. The clock works before the core exists and after it is gone.
#pragma once

#include <stdint.h>

#define EMUWIN_MAGIC 0xfc835255u

int EmuWin_Init(void);    // Core_Init calls it
int EmuWin_Deinit(void);  // Core_Deinit calls it
// Milliseconds since the system started (monotonic, never goes back).
uint64_t Time_GetTickCount(void);
// Time_GetTickCount() / 1000.0: the program's monotonic clock in seconds.
double Time_GetTickSeconds(void);

// Test hook: with a reading function installed, Time_GetTickCount behaves
// as on a system without a 64-bit tick count and emulates one from the
// 32-bit readings (carrying the wrap after ~49.7 days). NULL restores the
// normal source and forgets the emulated count.
typedef uint32_t (*TimeTickReader)(void);
int Time_SetTickReader(TimeTickReader reader);
