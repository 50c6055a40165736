// host.cpp - the host's hooks for lower layers.
#include "app/host.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

static int HostWakeDescriptor = -1;
static int HostQuitRequested = 0;

int Host_InitWake(void) {
    if (__atomic_load_n(&HostWakeDescriptor, __ATOMIC_ACQUIRE) >= 0)
        return 1;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return 0;
    __atomic_store_n(&HostWakeDescriptor, fd, __ATOMIC_RELEASE);
    return 1;
}

int Host_DeinitWake(void) {
    int fd = __atomic_exchange_n(&HostWakeDescriptor, -1, __ATOMIC_ACQ_REL);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

int Host_GetWakeDescriptor(void) {
    return __atomic_load_n(&HostWakeDescriptor, __ATOMIC_ACQUIRE);
}

uint64_t Host_TakeWakeups(void) {
    int fd = Host_GetWakeDescriptor();
    if (fd < 0)
        return 0;
    uint64_t count = 0;
    ssize_t got;
    do {
        got = read(fd, &count, sizeof(count));
    } while (got < 0 && errno == EINTR);
    return got == (ssize_t)sizeof(count) ? count : 0;
}

int Host_WakeMainThread(uint32_t threadId) {
    (void)threadId;
    int fd = Host_GetWakeDescriptor();
    if (fd < 0)
        return 1;  // no loop to wake yet
    uint64_t one = 1;
    ssize_t written;
    do {
        // A full counter (EAGAIN) still leaves the descriptor readable.
        written = write(fd, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
    return 1;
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
