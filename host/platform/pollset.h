// pollset.h - the descriptors the main loop waits on, and the periodic timer
// that paces it. A set and a timer are descriptors themselves (on Linux an
// epoll set and a timerfd); a timer polls readable once a period passed.
// Owner: whoever created them closes them. Threads: one thread waits on a
// set; adding and removing is done by that same thread.
#pragma once

#include <stdint.h>

#define POLLSET_NONE (-1)

int PollSet_Create(int32_t *handle);  // 1 on success; *handle POLLSET_NONE on failure
int PollSet_Close(int32_t *handle);   // sets *handle to POLLSET_NONE
// Watches fd for readability; a ready descriptor is reported by its key.
int PollSet_Add(int32_t handle, int32_t fd, uint64_t key);
int PollSet_Remove(int32_t handle, int32_t fd);
// Waits up to timeoutMs (-1: no limit) for a ready descriptor; fills up to
// capacity keys and their count (0 when the time ran out). 0 on failure.
int PollSet_Wait(int32_t handle, int32_t timeoutMs, uint64_t *keys, int32_t capacity,
                 int32_t *count);

// A timer that fires every periodMs from now on.
int PollTimer_Create(int32_t periodMs, int32_t *handle);
int PollTimer_Close(int32_t *handle);
// The periods passed since the last take (0 when none; never blocks).
uint64_t PollTimer_Take(int32_t handle);
