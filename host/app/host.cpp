// host.cpp - the host's hooks for lower layers: the main loop's wake-up
// and the console-control callback.
#include "app/host.h"

#include "platform/wakeevent.h"

// Keeps two process-wide atomics, the wake-up descriptor and a quit flag, through which other
// threads reach the main loop. A console event sets the flag first and signals the descriptor
// second, so a loop woken by that signal finds the request. The flag stays set until
// Host_ClearQuitRequest, while Host_TakeWakeups empties the descriptor.
static int32_t HostWakeEvent = WAKEEVENT_NONE;
static int HostQuitRequested = 0;

int Host_InitWake(void) {
    if (__atomic_load_n(&HostWakeEvent, __ATOMIC_ACQUIRE) != WAKEEVENT_NONE)
        return 1;
    int32_t handle = WAKEEVENT_NONE;
    if (!WakeEvent_Create(&handle))
        return 0;
    __atomic_store_n(&HostWakeEvent, handle, __ATOMIC_RELEASE);
    return 1;
}

int Host_DeinitWake(void) {
    // The exchange hides the descriptor before it is closed, so later callers of
    // Host_GetWakeDescriptor get WAKEEVENT_NONE.
    int32_t handle = __atomic_exchange_n(&HostWakeEvent, WAKEEVENT_NONE, __ATOMIC_ACQ_REL);
    return WakeEvent_Close(&handle);
}

int Host_GetWakeDescriptor(void) {
    return __atomic_load_n(&HostWakeEvent, __ATOMIC_ACQUIRE);
}

uint64_t Host_TakeWakeups(void) {
    return WakeEvent_Take(Host_GetWakeDescriptor());
}

int Host_WakeMainThread(uint32_t threadId) {
    (void)threadId;
    int32_t handle = Host_GetWakeDescriptor();
    if (handle != WAKEEVENT_NONE)
        WakeEvent_Signal(handle);
    return 1;  // no loop to wake yet is not a failure
}

int Host_OnConsoleControl(uint32_t controlType) {
    (void)controlType;
    __atomic_store_n(&HostQuitRequested, 1, __ATOMIC_RELEASE);
    Host_WakeMainThread(0);
    return 1;
}

int Host_IsQuitRequested(void) {
    return __atomic_load_n(&HostQuitRequested, __ATOMIC_ACQUIRE);
}

int Host_ClearQuitRequest(void) {
    __atomic_store_n(&HostQuitRequested, 0, __ATOMIC_RELEASE);
    return 1;
}
