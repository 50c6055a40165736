// pollset-linux.cpp - platform/pollset.h on epoll and a non-blocking timerfd.
#include "platform/pollset.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "linux/system-linux.h"

int PollSet_Create(int32_t *handle) {
    if (handle == NULL)
        return 0;
    *handle = epoll_create1(EPOLL_CLOEXEC);
    if (*handle < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        *handle = POLLSET_NONE;
        return 0;
    }
    return 1;
}

// A handle that is NULL or already POLLSET_NONE gives 0. The reset after close keeps a second call
// from closing a descriptor number that has been reused meanwhile.
int PollSet_Close(int32_t *handle) {
    if (handle == NULL || *handle == POLLSET_NONE)
        return 0;
    close(*handle);
    *handle = POLLSET_NONE;
    return 1;
}

int PollSet_Add(int32_t handle, int32_t fd, uint64_t key) {
    if (handle == POLLSET_NONE || fd < 0)
        return 0;
    struct epoll_event event = {};
    // Level-triggered: a descriptor left unread is reported again by the next wait. A hang-up or
    // an error is reported too, without being asked for.
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (epoll_ctl(handle, EPOLL_CTL_ADD, fd, &event) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    return 1;
}

int PollSet_Remove(int32_t handle, int32_t fd) {
    if (handle == POLLSET_NONE || fd < 0)
        return 0;
    if (epoll_ctl(handle, EPOLL_CTL_DEL, fd, NULL) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    return 1;
}

int PollSet_Wait(int32_t handle, int32_t timeoutMs, uint64_t *keys, int32_t capacity,
                 int32_t *count) {
    if (count != NULL)
        *count = 0;
    if (handle == POLLSET_NONE || keys == NULL || capacity < 1 || count == NULL)
        return 0;
    struct epoll_event events[16];
    // One turn hands out at most 16 keys: a capacity of 4 asks for 4, one of 100 asks for 16.
    // Whatever else is ready stays so for the next call.
    int32_t wanted = capacity < 16 ? capacity : 16;
    int ready = epoll_wait(handle, events, wanted, timeoutMs);
    if (ready < 0) {
        // A signal cut the wait short: an empty turn, not a failure.
        if (errno == EINTR)
            return 1;
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    for (int i = 0; i < ready; i++) keys[i] = events[i].data.u64;
    *count = ready;
    return 1;
}

int PollTimer_Create(int32_t periodMs, int32_t *handle) {
    if (handle == NULL)
        return 0;
    *handle = POLLSET_NONE;
    if (periodMs < 1)
        return 0;
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    struct itimerspec spec = {};
    spec.it_interval.tv_sec = periodMs / 1000;
    // 1500 ms splits into 1 second and 500 * 1000000 = 500000000 ns; the kernel refuses a full
    // second or more in this field.
    spec.it_interval.tv_nsec = (long)(periodMs % 1000) * 1000000L;
    // The first tick comes after one full period; a zero value here would leave the timer
    // disarmed.
    spec.it_value = spec.it_interval;
    if (timerfd_settime(fd, 0, &spec, NULL) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        close(fd);
        return 0;
    }
    *handle = fd;
    return 1;
}

int PollTimer_Close(int32_t *handle) {
    return PollSet_Close(handle);
}

// Gives the ticks since the last read, which resets the kernel's counter: three periods slept
// through come back as one 3. With no tick yet the non-blocking read fails and the result is 0.
uint64_t PollTimer_Take(int32_t handle) {
    if (handle == POLLSET_NONE)
        return 0;
    uint64_t count = 0;
    ssize_t got;
    do {
        got = read(handle, &count, sizeof(count));
    } while (got < 0 && errno == EINTR);
    return got == (ssize_t)sizeof(count) ? count : 0;
}
