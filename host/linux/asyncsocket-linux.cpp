// asyncsocket-linux.cpp - net/asyncsocket-os.h: the TCP descriptor calls
// of the asynchronous sockets. Moves never block (MSG_DONTWAIT) and retry
// on EINTR; sends never raise SIGPIPE. errno is mapped to Winsock numbers.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "linux/platform-linux.h"
#include "net/asyncsocket-os.h"

// Wraps the IPv4 TCP socket calls so that each failure path yields 0 and an error number, while
// success yields 1. Open creates a non-blocking descriptor that the other calls take as a plain
// number; nothing is kept here between calls, so the caller owns it until Close. Addresses pass
// through in network byte order, ports in host order. For Receive and Send, 1 with a moved count
// of 0 means "try again later", not failure.
static int AsyncSocketOS_Fail(int32_t *error, int code) {
    *error = PlatformLinux_SetSocketLastErrorFromErrno(code);
    return 0;
}

int AsyncSocketOS_Open(int32_t *descriptor, int32_t *error) {
    // Setting both flags in socket() itself leaves no gap in which another thread's fork and exec
    // could inherit the descriptor. On failure *descriptor stays untouched.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return AsyncSocketOS_Fail(error, errno);
    *descriptor = fd;
    return 1;
}

int AsyncSocketOS_Close(int32_t descriptor) {
    // Not retried on EINTR: Linux has already released the number by then, and a second close
    // could hit a descriptor another thread just opened.
    close(descriptor);
    return 1;
}

int AsyncSocketOS_Abort(int32_t descriptor) {
    // Ends both directions but keeps the descriptor allocated, so its number cannot be reused
    // until Close is called as well.
    shutdown(descriptor, SHUT_RDWR);
    return 1;
}

int AsyncSocketOS_ShutdownSend(int32_t descriptor, int32_t *error) {
    if (shutdown(descriptor, SHUT_WR) != 0)
        return AsyncSocketOS_Fail(error, errno);
    return 1;
}

int AsyncSocketOS_PutAddress(void *buffer, uint32_t capacity, uint32_t address, uint16_t port,
                             uint32_t *size) {
    *size = 0;
    if (capacity < sizeof(struct sockaddr_in))
        return 0;
    struct sockaddr_in *at = (struct sockaddr_in *)buffer;
    memset(at, 0, sizeof(*at));
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = address;
    // Only the port is swapped: 80 (0x0050) is stored as the bytes 00 50, whereas the address must
    // already be in network order.
    at->sin_port = htons(port);
    *size = sizeof(*at);
    return 1;
}

int AsyncSocketOS_GetPeer(const void *buffer, uint32_t size, uint32_t *address, uint16_t *port) {
    const struct sockaddr_in *peer = (const struct sockaddr_in *)buffer;
    // The size test comes first so that a short buffer is rejected before any field is read.
    if (size < sizeof(struct sockaddr_in) || peer->sin_family != AF_INET || peer->sin_port == 0)
        return 0;
    *address = peer->sin_addr.s_addr;
    *port = ntohs(peer->sin_port);
    return 1;
}

int AsyncSocketOS_Bind(int32_t descriptor, uint32_t address, uint16_t port, int32_t *error) {
    struct sockaddr_in at;
    uint32_t size = 0;
    // The result can be ignored because the capacity is exactly the size needed. Port 0 lets the
    // kernel choose one, which GetLocalAddress can then read.
    AsyncSocketOS_PutAddress(&at, sizeof(at), address, port, &size);
    if (bind(descriptor, (const struct sockaddr *)&at, size) != 0)
        return AsyncSocketOS_Fail(error, errno);
    return 1;
}

int AsyncSocketOS_Listen(int32_t descriptor, int32_t backlog, int32_t *error) {
    if (listen(descriptor, backlog) != 0)
        return AsyncSocketOS_Fail(error, errno);
    return 1;
}

int AsyncSocketOS_SetNoDelay(int32_t descriptor, int32_t on, int32_t *error) {
    int value = on ? 1 : 0;
    if (setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0)
        return AsyncSocketOS_Fail(error, errno);
    return 1;
}

int AsyncSocketOS_SetLinger(int32_t descriptor, int32_t seconds, int32_t *error) {
    struct linger linger;
    // Lingering is always switched on; with 0 seconds, close drops unsent data and resets the
    // connection.
    linger.l_onoff = 1;
    linger.l_linger = seconds;
    if (setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger)) != 0)
        return AsyncSocketOS_Fail(error, errno);
    return 1;
}

int AsyncSocketOS_GetLocalAddress(int32_t descriptor, uint32_t *address, uint16_t *port,
                                  int32_t *error) {
    struct sockaddr_in local;
    socklen_t length = sizeof(local);
    if (getsockname(descriptor, (struct sockaddr *)&local, &length) != 0 ||
        local.sin_family != AF_INET)
        return AsyncSocketOS_Fail(error, errno);
    *address = local.sin_addr.s_addr;
    *port = ntohs(local.sin_port);
    return 1;
}

int AsyncSocketOS_Receive(int32_t descriptor, void *buffer, int32_t size, int32_t *moved,
                          int32_t *error) {
    *moved = 0;
    ssize_t got;
    do got = recv(descriptor, buffer, (size_t)size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        *moved = (int32_t)got;
        return 1;
    }
    // A zero-byte request also gets 0 from recv, so size must be positive for this to mean end of
    // stream.
    if (got == 0) {
        *error = 0;  // the peer closed its side
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 1;
    return AsyncSocketOS_Fail(error, errno);
}

int AsyncSocketOS_Send(int32_t descriptor, const void *data, int32_t size, int32_t *moved,
                       int32_t *error) {
    *moved = 0;
    ssize_t sent;
    do sent = send(descriptor, data, (size_t)size, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // The count may be less than size; the caller must send the remainder itself.
    if (sent >= 0) {
        *moved = (int32_t)sent;
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 1;
    return AsyncSocketOS_Fail(error, errno);
}

int AsyncSocketOS_IsAcceptTransient(int32_t systemError) {
    // The cases are raw errno values, so test the code before MapError converts it.
    switch (systemError) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPERM:  // a firewall rule refused this one connection
            return 1;
        default:
            return 0;
    }
}

int32_t AsyncSocketOS_MapError(int32_t systemError) {
    return PlatformLinux_SocketErrorFromErrno(systemError);
}
