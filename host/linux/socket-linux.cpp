// socket-linux.cpp - the blocking socket's system calls: a close-on-exec
// UDP descriptor, poll(2) for the waits, and getaddrinfo for lookups
// (IPv4 only, so "localhost" is never ::1).
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "core/text.h"
#include "linux/platform-linux.h"
#include "net/socket-os.h"

// Wraps the socket calls behind one convention: 1 for success, 0 for failure, with the translated
// error code stored through error where the function takes one. A descriptor from SocketOS_OpenUdp
// is connected to a peer and then used to send and receive, with SocketOS_Poll waiting on several
// at once. Connect, send and receive repeat a call that a signal interrupted, while a poll ends
// early instead. No state is kept here apart from the last socket error that failures set.
static int SocketOS_Fail(int32_t *error, int code) {
    *error = PlatformLinux_SetSocketLastErrorFromErrno(code);
    return 0;
}

int SocketOS_OpenUdp(int32_t *descriptor, int32_t *error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return SocketOS_Fail(error, errno);
    *descriptor = fd;
    return 1;
}

// Setting the descriptor to -1 makes a second call harmless, where closing the old number again
// could hit a descriptor opened since.
int SocketOS_Close(int32_t *descriptor) {
    if (*descriptor >= 0)
        close(*descriptor);
    *descriptor = -1;
    return 1;
}

int SocketOS_SetBlocking(int32_t descriptor, int32_t blocking, int32_t *error) {
    // The current flags are read first so that changing O_NONBLOCK keeps the others.
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0)
        return SocketOS_Fail(error, errno);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(descriptor, F_SETFL, flags) != 0)
        return SocketOS_Fail(error, errno);
    return 1;
}

int SocketOS_Connect(int32_t descriptor, uint32_t address, uint16_t port, int32_t *pending,
                     int32_t *error) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    // The address is already in network byte order, as SocketOS_Lookup returns it; the port comes
    // in host order and is swapped.
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    *pending = 0;
    int result;
    do result = connect(descriptor, (const struct sockaddr *)&to, sizeof(to));
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return 1;
    // Still in progress counts as success with pending set. Once the descriptor polls writable,
    // SocketOS_GetPendingError tells how the attempt ended.
    if (errno == EINPROGRESS || errno == EAGAIN) {
        *pending = 1;
        return 1;
    }
    return SocketOS_Fail(error, errno);
}

int SocketOS_GetPendingError(int32_t descriptor, int32_t *error) {
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Reading SO_ERROR also clears it, so a pending error is reported once.
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return SocketOS_Fail(error, errno);
    if (pending != 0)
        return SocketOS_Fail(error, pending);
    return 1;
}

int SocketOS_Send(int32_t descriptor, const void *data, int32_t size, int32_t *sent,
                  int32_t *error) {
    *sent = 0;
    ssize_t n;
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that could
    // end the process.
    do n = send(descriptor, data, (size_t)size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return SocketOS_Fail(error, errno);
    *sent = (int32_t)n;
    return 1;
}

int SocketOS_Receive(int32_t descriptor, void *buffer, int32_t size, int32_t dontWait, int32_t *got,
                     int32_t *error) {
    *got = 0;
    ssize_t n;
    // MSG_DONTWAIT affects this one call and leaves the descriptor's own mode alone. On a UDP
    // socket, 0 bytes is an empty datagram, and one longer than size is cut off.
    do n = recv(descriptor, buffer, (size_t)size, dontWait ? MSG_DONTWAIT : 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return SocketOS_Fail(error, errno);
    *got = (int32_t)n;
    return 1;
}

int SocketOS_Poll(SocketPollEntry *entries, int32_t count, int32_t timeoutMs, int32_t *ready,
                  int32_t *error, char *text, int32_t textSize) {
    struct pollfd fds[64];
    // The count must fit the fixed fds array.
    CORE_ASSERT(count >= 0 && count <= 64, "Too many descriptors to wait on");
    for (int32_t i = 0; i < count; i++) {
        fds[i].fd = entries[i].Descriptor;
        fds[i].events = (short)(((entries[i].Want & SOCKETOS_WANT_READ) ? POLLIN : 0) |
                                ((entries[i].Want & SOCKETOS_WANT_WRITE) ? POLLOUT : 0));
        // Cleared so that an interrupted poll, which goes on to the loop below, reports nothing
        // ready.
        fds[i].revents = 0;
        entries[i].Got = 0;
    }
    int n = poll(fds, (nfds_t)count, timeoutMs);
    if (n < 0 && errno == EINTR)
        n = 0;  // a signal only shortens this slice
    if (n < 0) {
        String_Copy(text, strerror(errno), textSize);
        return SocketOS_Fail(error, errno);
    }
    *ready = 0;
    for (int32_t i = 0; i < count; i++) {
        uint32_t got = 0;
        short r = fds[i].revents;
        // A hangup counts as readable, so a reader wakes and learns of it from its next receive.
        if ((r & (POLLIN | POLLHUP)) && (entries[i].Want & SOCKETOS_WANT_READ))
            got |= SOCKETOS_WANT_READ;
        if ((r & POLLOUT) && (entries[i].Want & SOCKETOS_WANT_WRITE))
            got |= SOCKETOS_WANT_WRITE;
        // poll reports these conditions unasked; they are passed on only to entries that want
        // errors.
        if ((r & (POLLERR | POLLNVAL)) && (entries[i].Want & SOCKETOS_WANT_ERROR))
            got |= SOCKETOS_WANT_ERROR;
        entries[i].Got = got;
        // Counts entries, not conditions: one that is both readable and writable adds 1.
        if (got != 0)
            (*ready)++;
    }
    return 1;
}

int SocketOS_GetHostName(char *out, int32_t size) {
    char name[256];
    if (gethostname(name, sizeof(name)) != 0)
        return 0;
    // A truncated host name may come back without its terminator.
    name[sizeof(name) - 1] = 0;
    String_Copy(out, name, size);
    return 1;
}

int SocketOS_Lookup(const char *name, uint32_t *address, char *canonical, int32_t size,
                    int32_t *error) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *found = NULL;
    int result = getaddrinfo(name, NULL, &hints, &found);
    // errno goes along because getaddrinfo leaves the real reason there when it returns
    // EAI_SYSTEM.
    if (result != 0 || found == NULL) {
        *error = PlatformLinux_SocketErrorFromGai(result, errno);
        Platform_SetSocketLastError(*error);
        return 0;
    }
    *address = ((const struct sockaddr_in *)found->ai_addr)->sin_addr.s_addr;
    // Only the first result is used. The canonical name lives in the result list, so it is copied
    // before the list is freed.
    String_Copy(canonical, found->ai_canonname != NULL ? found->ai_canonname : name, size);
    freeaddrinfo(found);
    return 1;
}
