// host.h - the host application's hooks that lower layers call: the
// console-control callback and the main-thread wake-up.
// Threads: both hooks run on whatever thread calls them; they take no lock
// and allocate nothing.
#pragma once

#include <stdint.h>

// Creates the wake-up descriptor (an eventfd the main loop polls). 1 on success.
int Host_InitWake(void);
int Host_DeinitWake(void);
// The descriptor to poll for readability; -1 before Host_InitWake.
int Host_GetWakeDescriptor(void);
// Reads and clears pending wake-ups; the count of wake-ups taken.
uint64_t Host_TakeWakeups(void);

// The wake hook: ignores its argument and makes the main loop's poll return.
int Host_WakeMainThread(uint32_t threadId);

// The console-control callback: any control event asks the host to quit.
int Host_OnConsoleControl(uint32_t controlType);
int Host_IsQuitRequested(void);
int Host_ClearQuitRequest(void);
