// wakeevent.h - a counter that any thread can raise and the main loop
// drains: the main loop's wake-up. The handle is a descriptor that polls
// readable while the count is above 0 (on Linux an eventfd).
// Threads: WakeEvent_Signal from any thread, even one that holds locks: it
// takes none and allocates nothing.
#pragma once

#include <stdint.h>

#define WAKEEVENT_NONE (-1)

int WakeEvent_Create(int32_t *handle);    // 1 on success; *handle WAKEEVENT_NONE on failure
int WakeEvent_Close(int32_t *handle);     // sets *handle to WAKEEVENT_NONE
int WakeEvent_Signal(int32_t handle);     // adds 1; a full count stays raised
uint64_t WakeEvent_Take(int32_t handle);  // the count, which drops to 0 (0 when none)
