// socketowner.h - an owner of AsyncSockets for the tests: thread-safe
// callbacks that keep what arrived, feed what is to be sent, count closes
// and connects and keep accepted sockets; polling waits; the python peers.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "net/asyncsocket.h"
#include "security/hash.h"

// Records what the callbacks of an AsyncSocket deliver and supplies what they ask for, so that a
// test can drive a socket and then poll for the outcome. SocketOwner_Attach registers the
// functions below with the owner as their context, and they reach it through that raw pointer, so
// the owner must outlive the socket or be detached first. Strings, sets and vectors are guarded by
// Lock, while the plain counters and switches are atomic and read without it.
struct SocketOwner {
    std::mutex Lock;
    std::string Received;
    std::string Outgoing;
    // Offset into Outgoing of the first byte not yet handed over, so it must not pass the size of
    // Outgoing. More data can be appended at any time under Lock; replacing the text needs this
    // reset.
    size_t Sent = 0;
    size_t LargestReceive = 0;      // the most one receive callback brought
    std::set<long> ReceiveThreads;  // the threads that brought bytes
    // Returned as it stands by the space callback; arriving bytes do not lower it.
    std::atomic<int32_t> Space{1 << 20};
    std::atomic<int> Closes{0};
    std::atomic<int> Ends{0};  // 0-byte receives: the peer's side ended
    std::atomic<int> Connects{0};
    // Stays -1 until a connect callback has run, then holds the success value it brought.
    std::atomic<int> ConnectSuccess{-1};
    std::atomic<int> KeepAccepted{1};
    std::vector<AsyncSocket *> Accepted;  // a reference each
    std::vector<uint16_t> AcceptedPorts;

    size_t ReceivedSize() {
        std::lock_guard<std::mutex> hold(Lock);
        return Received.size();
    }
    // Returns a copy and leaves Received as it is, so a later call brings the same bytes again
    // with any newer ones behind them.
    std::string TakeReceived() {
        std::lock_guard<std::mutex> hold(Lock);
        return Received;
    }
    size_t AcceptedCount() {
        std::lock_guard<std::mutex> hold(Lock);
        return Accepted.size();
    }
    // The close callback is cleared before the close, so this close is not reported through it.
    // Accepted is walked without Lock, so no accept callback may still be running when the owner
    // goes.
    ~SocketOwner() {
        for (AsyncSocket *s : Accepted) {
            AsyncSocket_SetCloseCallback(s, nullptr, nullptr);
            AsyncSocket_Close(s);
            AsyncSocket_Delete(&s);
        }
    }
};

inline int32_t SocketOwner_Space(AsyncSocket *, void *context) {
    return ((SocketOwner *)context)->Space.load();
}
inline void SocketOwner_Receive(AsyncSocket *, void *context, const uint8_t *data, int32_t bytes) {
    SocketOwner *o = (SocketOwner *)context;
    if (bytes == 0) {
        o->Ends++;
        return;
    }
    std::lock_guard<std::mutex> hold(o->Lock);
    o->ReceiveThreads.insert((long)syscall(SYS_gettid));
    o->Received.append((const char *)data, (size_t)bytes);
    o->LargestReceive = std::max(o->LargestReceive, (size_t)bytes);
}
inline int32_t SocketOwner_SendAvailable(AsyncSocket *, void *context) {
    SocketOwner *o = (SocketOwner *)context;
    std::lock_guard<std::mutex> hold(o->Lock);
    return (int32_t)(o->Outgoing.size() - o->Sent);
}
// Counts the remaining bytes again, because Lock was free since SocketOwner_SendAvailable
// answered. With 10 bytes in Outgoing, Sent at 4 and max 4, it copies 4 and moves Sent to 8; the
// next call copies the last 2.
inline int32_t SocketOwner_Send(AsyncSocket *, void *context, uint8_t *buffer, int32_t max) {
    SocketOwner *o = (SocketOwner *)context;
    std::lock_guard<std::mutex> hold(o->Lock);
    size_t n = std::min((size_t)max, o->Outgoing.size() - o->Sent);
    memcpy(buffer, o->Outgoing.data() + o->Sent, n);
    o->Sent += n;
    return (int32_t)n;
}
inline void SocketOwner_Close(AsyncSocket *, void *context) {
    ((SocketOwner *)context)->Closes++;
}
inline void SocketOwner_Connect(AsyncSocket *, void *context, int32_t success) {
    SocketOwner *o = (SocketOwner *)context;
    // Stored before the counter goes up, so a test that waits for Connects finds the result
    // already there.
    o->ConnectSuccess = success;
    o->Connects++;
}
inline int32_t SocketOwner_Accept(AsyncSocket *, void *context, AsyncSocket *accepted) {
    SocketOwner *o = (SocketOwner *)context;
    if (!o->KeepAccepted)
        return 0;
    uint32_t address = 0;
    uint16_t port = 0;
    AsyncSocket_GetAddress(accepted, &address, &port);
    // Both vectors grow under one lock, so the same index in each belongs to the same connection.
    std::lock_guard<std::mutex> hold(o->Lock);
    o->Accepted.push_back(accepted);
    o->AcceptedPorts.push_back(port);
    return 1;
}

// Sets every callback to the owner's, or (detach) clears them all: once
// that returned none of them runs.
inline void SocketOwner_Attach(AsyncSocket *s, SocketOwner *o, bool detach = false) {
    AsyncSocket_SetReceiveSpaceCallback(s, o, detach ? nullptr : SocketOwner_Space);
    AsyncSocket_SetReceiveCallback(s, o, detach ? nullptr : SocketOwner_Receive);
    AsyncSocket_SetSendAvailableCallback(s, o, detach ? nullptr : SocketOwner_SendAvailable);
    AsyncSocket_SetSendCallback(s, o, detach ? nullptr : SocketOwner_Send);
    AsyncSocket_SetCloseCallback(s, o, detach ? nullptr : SocketOwner_Close);
    AsyncSocket_SetConnectCallback(s, o, detach ? nullptr : SocketOwner_Connect);
    AsyncSocket_SetAcceptCallback(s, o, detach ? nullptr : SocketOwner_Accept);
}

inline void SocketOwner_Detach(AsyncSocket *s) {
    SocketOwner_Attach(s, nullptr, true);
}

// Polls a condition; generous for a loaded CI machine, never a timing claim.
template <typename F>
bool SocketTest_WaitFor(F done) {
    // Sleeps 1 ms between tries, so it gives up after a minute or more. The condition is evaluated
    // once again for the result and must therefore bear repeated calls.
    for (int i = 0; i < 60000 && !done(); i++) usleep(1000);
    return done();
}

// A listening socket on 127.0.0.1 with an ephemeral port.
inline AsyncSocket *SocketTest_Listen(SocketOwner *owner, uint16_t *port) {
    // The callbacks are attached before accepting starts, so the first connection already finds
    // them. Binding to port 0 lets the system choose, which is why the port can be read only after
    // the bind. The caller has to close and delete the socket.
    AsyncSocket *s = nullptr;
    AsyncSocket_Create(&s);
    SocketOwner_Attach(s, owner);
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(1, AsyncSocket_Open(s));
    EXPECT_EQ(1, AsyncSocket_Bind(s, &loopback, 0));
    EXPECT_EQ(1, AsyncSocket_Listen(s));
    uint32_t address = 0;
    EXPECT_EQ(1, AsyncSocket_GetLocalAddress(s, &address, port));
    EXPECT_EQ(1, AsyncSocket_Accept(s));
    return s;
}

inline std::string SocketTest_Sha256(const std::string &data) {
    const HashInterface *sha = nullptr;
    Hash_GetInterfaceByName("SHA256", &sha);
    char hex[129] = "";
    Hash_ComputeBufferHex(sha, data.data(), (int32_t)data.size(), hex, sizeof(hex));
    return hex;
}

// The count includes the descriptor that opendir itself holds, so it is meant for comparing two
// calls, not as an exact number.
inline int SocketTest_OpenDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

inline std::string SocketTest_Peer() {
    return HOST_SOURCE_DIR "/tools/peers/socket_peer.py";
}
