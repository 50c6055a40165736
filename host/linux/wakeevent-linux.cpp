// wakeevent-linux.cpp - platform/wakeevent.h on a non-blocking eventfd.
#include "platform/wakeevent.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "linux/system-linux.h"

// A signal adds one to a kernel counter, which keeps the descriptor readable until a take reads
// the counter and resets it to zero, so signals that arrive before a take merge: three signals
// give one take of 3.
int WakeEvent_Create(int32_t *handle) {
    if (handle == NULL)
        return 0;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        *handle = WAKEEVENT_NONE;
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    *handle = fd;
    return 1;
}

int WakeEvent_Close(int32_t *handle) {
    if (handle == NULL || *handle == WAKEEVENT_NONE)
        return 0;
    close(*handle);
    *handle = WAKEEVENT_NONE;
    return 1;
}

int WakeEvent_Signal(int32_t handle) {
    if (handle == WAKEEVENT_NONE)
        return 0;
    uint64_t one = 1;
    ssize_t written;
    do {
        // A full counter (EAGAIN) still leaves the descriptor readable.
        written = write(handle, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
    return 1;
}

// Does not wait: with nothing signalled the read fails with EAGAIN and the answer is 0, the same
// as for WAKEEVENT_NONE.
uint64_t WakeEvent_Take(int32_t handle) {
    if (handle == WAKEEVENT_NONE)
        return 0;
    uint64_t count = 0;
    ssize_t got;
    do {
        got = read(handle, &count, sizeof(count));
    } while (got < 0 && errno == EINTR);
    return got == (ssize_t)sizeof(count) ? count : 0;
}
