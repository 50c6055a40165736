// AsyncSocket against python3 socket peers: accepting without re-arming,
// refused and closed connections, receive space holding bytes in the
// kernel, a raised receive size, sending on workers and inline, the
// bandwidth limit, shutdown waiting for I/O, and a peer's half-close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/meter.h"
#include "net/asyncsocket.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "net/socketowner.h"

namespace {

class AsyncSocketTest : public CoreTest {
   protected:
    AsyncSocketTest() : CoreTest(0, "sockets") {}
};

uint32_t Loopback() {
    return htonl(INADDR_LOOPBACK);
}

// An open client socket with the owner's callbacks, connected to port.
AsyncSocket *ConnectTo(SocketOwner *owner, uint16_t port) {
    AsyncSocket *s = nullptr;
    AsyncSocket_Create(&s);
    SocketOwner_Attach(s, owner);
    EXPECT_EQ(1, AsyncSocket_Open(s));
    uint32_t address = Loopback();
    EXPECT_EQ(1, AsyncSocket_Connect(s, &address, port));
    EXPECT_TRUE(SocketTest_WaitFor([&] { return owner->Connects.load() == 1; }));
    return s;
}

TEST_F(AsyncSocketTest, AcceptsSequentialClientsWithoutRearmingEachWithItsAddress) {
    SocketOwner owner;
    uint16_t port = 0;
    AsyncSocket *listener = SocketTest_Listen(&owner, &port);
    ASSERT_NE(0, port);
    ChildProcess peer;
    ASSERT_TRUE(peer.Start({"python3", SocketTest_Peer(), "clients", std::to_string(port), "20"}));
    std::set<uint16_t> clientPorts;
    for (int i = 0; i < 20; i++) {
        std::string line = peer.ReadLine();
        ASSERT_FALSE(line.empty()) << "client " << i;
        clientPorts.insert((uint16_t)std::stoi(line));
        // Each client waits for our close before the next one connects.
        ASSERT_TRUE(SocketTest_WaitFor([&] { return owner.AcceptedCount() == (size_t)i + 1; }));
        std::lock_guard<std::mutex> hold(owner.Lock);
        AsyncSocket *accepted = owner.Accepted.back();
        uint32_t address = 0;
        uint16_t peerPort = 0;
        EXPECT_EQ(1, AsyncSocket_GetAddress(accepted, &address, &peerPort));
        EXPECT_EQ(Loopback(), address);
        EXPECT_EQ(1, AsyncSocket_IsConnected(accepted));
        AsyncSocket_SetCloseCallback(accepted, nullptr, nullptr);
        AsyncSocket_Close(accepted);
    }
    EXPECT_EQ(0, peer.Wait());
    std::set<uint16_t> acceptedPorts(owner.AcceptedPorts.begin(), owner.AcceptedPorts.end());
    EXPECT_EQ(clientPorts, acceptedPorts);
    AsyncSocket_Close(listener);
    AsyncSocket_Delete(&listener);
}

TEST_F(AsyncSocketTest, RefusedConnectReportsFailureAndTheConnectionRefusedError) {
    SocketOwner owner;
    AsyncSocket *s = ConnectTo(&owner, 1);
    EXPECT_EQ(0, owner.ConnectSuccess.load());
    EXPECT_EQ(10061, AsyncSocket_GetError(s));
    EXPECT_EQ(0, AsyncSocket_IsOpen(s));
    EXPECT_EQ(1, owner.Closes.load());
    // The socket opens again after a failure, and the error stays until cleared.
    EXPECT_EQ(1, AsyncSocket_Open(s));
    EXPECT_EQ(10061, AsyncSocket_GetError(s));
    AsyncSocket_ClearError(s);
    EXPECT_EQ(0, AsyncSocket_GetError(s));
    AsyncSocket_Close(s);
    AsyncSocket_Delete(&s);
}

TEST_F(AsyncSocketTest, PeerCloseDeliversTheBytesThenTheCloseCallbackWithoutError) {
    ChildProcess peer;
    ASSERT_TRUE(peer.Start({"python3", SocketTest_Peer(), "serve-close", "hello, socket"}));
    uint16_t port = (uint16_t)std::stoi(peer.ReadLine());
    SocketOwner owner;
    AsyncSocket *s = ConnectTo(&owner, port);
    EXPECT_EQ(1, owner.ConnectSuccess.load());
    EXPECT_EQ(1, AsyncSocket_StartReceive(s));
    ASSERT_TRUE(SocketTest_WaitFor([&] { return owner.Closes.load() == 1; }));
    EXPECT_EQ("hello, socket", owner.TakeReceived());
    EXPECT_EQ(0, AsyncSocket_GetError(s));
    EXPECT_EQ(0, AsyncSocket_IsConnected(s));
    EXPECT_EQ(0, peer.Wait());
    AsyncSocket_Delete(&s);
}

// Our socket connected to a plain loopback listener of the test: *peer is
// the accepted end (-1 when the connect failed), *listener to be closed.
AsyncSocket *ConnectToPlainPeer(SocketOwner *owner, int *listener, int *peer) {
    *listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback();
    socklen_t length = sizeof(address);
    if (bind(*listener, (sockaddr *)&address, sizeof(address)) != 0 || listen(*listener, 1) != 0)
        return nullptr;
    getsockname(*listener, (sockaddr *)&address, &length);
    AsyncSocket *s = ConnectTo(owner, ntohs(address.sin_port));
    *peer = accept(*listener, nullptr, nullptr);
    return s;
}

// A peer that ends its sending side: with half-close on, only receiving
// ends (the owner hears a 0-byte receive) and an answer still reaches the
// peer; off, the socket closes as for any end.
TEST_F(AsyncSocketTest, PeerHalfCloseEndsOnlyReceivingWhenAsked) {
    for (int halfClose : {1, 0}) {
        SocketOwner owner;
        int listener = -1, peer = -1;
        AsyncSocket *s = ConnectToPlainPeer(&owner, &listener, &peer);
        ASSERT_GE(peer, 0);
        AsyncSocket_SetHalfClose(s, halfClose);
        EXPECT_EQ(1, AsyncSocket_StartReceive(s));
        ASSERT_EQ(5, write(peer, "hello", 5));
        shutdown(peer, SHUT_WR);
        ASSERT_TRUE(SocketTest_WaitFor([&] { return owner.Ends.load() + owner.Closes.load() > 0; }))
            << halfClose;
        EXPECT_EQ("hello", owner.TakeReceived()) << halfClose;
        EXPECT_EQ(halfClose, owner.Ends.load());
        EXPECT_EQ(1 - halfClose, owner.Closes.load());
        EXPECT_EQ(halfClose, AsyncSocket_IsConnected(s));
        if (halfClose) {
            EXPECT_EQ(1, AsyncSocket_StartReceive(s)) << "starts nothing";
            {
                std::lock_guard<std::mutex> hold(owner.Lock);
                owner.Outgoing = "reply";
            }
            EXPECT_EQ(1, AsyncSocket_StartSend(s));
            char answer[16] = {};
            EXPECT_EQ(5, recv(peer, answer, 5, MSG_WAITALL));
            EXPECT_STREQ("reply", answer);
            AsyncSocket_Close(s);
            EXPECT_EQ(1, owner.Ends.load()) << "told once";
        }
        close(peer);
        close(listener);
        AsyncSocket_Delete(&s);
    }
}

// The peer's end right behind its bytes, landing while our receive waits
// in the reactor: a short read does not empty a socket whose end is still
// to be read, so the end is seen (half-close: a 0-byte receive; off: the
// close) however the bytes and the end arrive, together or apart.
TEST_F(AsyncSocketTest, PeerEndRightBehindTheBytesIsSeenWhileTheReceiveWaits) {
    struct Row {
        const char *Name;
        int HalfClose;
        int Bursts;
        int PauseUs;  // between the bursts and before the end
    } rows[] = {
        {"bytes and end at once, half-close", 1, 1, 0},
        {"bytes and end at once, closing", 0, 1, 0},
        {"two bursts then the end", 1, 2, 0},
        {"the end apart from the bytes", 1, 2, 3000},
    };
    auto waitFor = [](auto done) {
        for (int i = 0; i < 10000 && !done(); i++) usleep(1000);
        return done();
    };
    for (int onReactor = 0; onReactor < 2; onReactor++)
        for (const Row &row : rows) {
            for (int round = 0; round < 20; round++) {
                SocketOwner owner;
                int listener = -1, peer = -1;
                AsyncSocket *s = ConnectToPlainPeer(&owner, &listener, &peer);
                ASSERT_GE(peer, 0);
                AsyncSocket_SetHalfClose(s, row.HalfClose);
                AsyncSocket_SetReceiveOnReactor(s, onReactor);
                EXPECT_EQ(1, AsyncSocket_StartReceive(s));
                usleep(20000);  // the receive finds nothing and waits in the reactor
                for (int burst = 0; burst < row.Bursts; burst++) {
                    ASSERT_EQ(5, write(peer, "hello", 5));
                    usleep(row.PauseUs);
                }
                shutdown(peer, SHUT_WR);
                bool seen = waitFor([&] { return owner.Ends.load() + owner.Closes.load() > 0; });
                std::string expected;
                for (int burst = 0; burst < row.Bursts; burst++) expected += "hello";
                EXPECT_EQ(expected, owner.TakeReceived())
                    << row.Name << ", round " << round << (onReactor ? ", on the reactor" : "");
                close(peer);
                close(listener);
                AsyncSocket_Close(s);
                AsyncSocket_Delete(&s);
                ASSERT_TRUE(seen) << row.Name << ", round " << round
                                  << (onReactor ? ", on the reactor" : "") << ": the end was lost";
            }
        }
}

// Bytes a waiting receive gets from the reactor reach the owner on the
// reactor itself when asked: every parked receive's bytes come from one
// thread that is not ours, in order; a large stream still arrives whole.
TEST_F(AsyncSocketTest, ReceivesTheReactorFinishedReachTheOwnerThereWhenAsked) {
    SocketOwner owner;
    int listener = -1, peer = -1;
    AsyncSocket *s = ConnectToPlainPeer(&owner, &listener, &peer);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(1, AsyncSocket_SetReceiveOnReactor(s, 1));
    EXPECT_EQ(1, AsyncSocket_StartReceive(s));
    usleep(20000);  // the receive finds nothing and waits in the reactor
    std::string expected;
    for (int i = 0; i < 20; i++) {
        std::string piece = "piece" + std::to_string(i) + ";";
        ASSERT_EQ((ssize_t)piece.size(), write(peer, piece.data(), piece.size()));
        expected += piece;
        ASSERT_TRUE(SocketTest_WaitFor([&] { return owner.ReceivedSize() == expected.size(); }));
        usleep(2000);  // the next receive waits in the reactor again
    }
    EXPECT_EQ(expected, owner.TakeReceived());
    {
        std::lock_guard<std::mutex> hold(owner.Lock);
        EXPECT_EQ(1u, owner.ReceiveThreads.size());
        EXPECT_EQ(0u, owner.ReceiveThreads.count((long)syscall(SYS_gettid)));
    }
    // A stream larger than the inline rounds move: some buffers go through
    // the workers, and every byte arrives once, in order.
    std::string big(6 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + (i >> 13));
    std::thread writer([&] {
        for (size_t at = 0; at < big.size();) {
            ssize_t n = write(peer, big.data() + at, big.size() - at);
            if (n <= 0)
                break;
            at += (size_t)n;
        }
    });
    ASSERT_TRUE(
        SocketTest_WaitFor([&] { return owner.ReceivedSize() == expected.size() + big.size(); }));
    writer.join();
    EXPECT_TRUE(owner.TakeReceived() == expected + big);
    close(peer);
    close(listener);
    AsyncSocket_Close(s);
    AsyncSocket_Delete(&s);
}

// Starts a python3 peer that connects to the listener on port and sends
// bytes (it prints their digest first); the accepted connection, or NULL.
AsyncSocket *AcceptSender(SocketOwner *server, uint16_t port, int bytes, const char *seed,
                          ChildProcess *peer, std::string *digest) {
    if (!peer->Start({"python3", SocketTest_Peer(), "send", std::to_string(port),
                      std::to_string(bytes), seed}))
        return nullptr;
    *digest = peer->ReadLine();
    if (!SocketTest_WaitFor([&] { return server->AcceptedCount() == 1; }))
        return nullptr;
    std::lock_guard<std::mutex> hold(server->Lock);
    return server->Accepted[0];
}

// The receive queue of our accepted connection as ss reports it.
long RecvQueue(uint16_t localPort) {
    std::string out = ChildProcess_Run(
        "ss -tnH state established '( sport = :" + std::to_string(localPort) + " )'");
    return out.empty() ? -1 : std::stol(out);
}

TEST_F(AsyncSocketTest, ZeroReceiveSpaceLeavesBytesInTheKernelUntilStartedAgain) {
    SocketOwner server;
    server.Space = 0;
    uint16_t port = 0;
    AsyncSocket *listener = SocketTest_Listen(&server, &port);
    const int kBytes = 4 << 20;
    ChildProcess peer;
    std::string digest;
    AsyncSocket *accepted = AcceptSender(&server, port, kBytes, "7", &peer, &digest);
    ASSERT_NE(nullptr, accepted);
    ASSERT_EQ(64u, digest.size()) << digest;
    SocketOwner_Attach(accepted, &server);
    EXPECT_EQ(1, AsyncSocket_StartReceive(accepted));
    EXPECT_EQ(1, AsyncSocket_StartReceive(accepted));
    ASSERT_TRUE(SocketTest_WaitFor([&] { return RecvQueue(port) > 0; }));
    EXPECT_EQ(0u, server.ReceivedSize());
    server.Space = 1 << 20;
    EXPECT_EQ(1, AsyncSocket_StartReceive(accepted));
    ASSERT_TRUE(SocketTest_WaitFor([&] { return server.ReceivedSize() == (size_t)kBytes; }));
    EXPECT_EQ(digest, SocketTest_Sha256(server.TakeReceived()));
    uint64_t read = 0;
    MeterRW *meter = nullptr;
    AsyncSocket_GetMeter(accepted, &meter);
    MeterRW_GetBytes(meter, &read, nullptr);
    EXPECT_EQ((uint64_t)kBytes, read);
    AsyncSocket_Close(accepted);
    EXPECT_EQ(0, peer.Wait());
    AsyncSocket_Close(listener);
    AsyncSocket_Delete(&listener);
}

// A receive size above the default: every byte arrives, no receive brings
// more than the size, and sizes outside the allowed span are refused.
TEST_F(AsyncSocketTest, ReceiveSizeBoundsEveryReceive) {
    AsyncSocket *unused = nullptr;
    AsyncSocket_Create(&unused);
    EXPECT_EQ(0, AsyncSocket_SetReceiveSize(unused, ASYNCSOCKET_BUFFERSIZE - 1));
    EXPECT_EQ(0, AsyncSocket_SetReceiveSize(unused, (1 << 20) + 1));
    AsyncSocket_Delete(&unused);
    const int32_t size = 256 * 1024;  // what the HTTP client asks for
    SocketOwner server;
    server.Space = 2 << 20;
    uint16_t port = 0;
    AsyncSocket *listener = SocketTest_Listen(&server, &port);
    const int kBytes = 2 << 20;
    ChildProcess peer;
    std::string digest;
    AsyncSocket *accepted = AcceptSender(&server, port, kBytes, "5", &peer, &digest);
    ASSERT_NE(nullptr, accepted);
    EXPECT_EQ(1, AsyncSocket_SetReceiveSize(accepted, size));
    SocketOwner_Attach(accepted, &server);
    EXPECT_EQ(1, AsyncSocket_StartReceive(accepted));
    ASSERT_TRUE(SocketTest_WaitFor([&] { return server.ReceivedSize() == (size_t)kBytes; }));
    EXPECT_EQ(digest, SocketTest_Sha256(server.TakeReceived()));
    EXPECT_LE(server.LargestReceive, (size_t)size);
    AsyncSocket_Close(accepted);
    EXPECT_EQ(0, peer.Wait());
    AsyncSocket_Close(listener);
    AsyncSocket_Delete(&listener);
}

void SendAll(int inlineSend) {
    ChildProcess peer;
    ASSERT_TRUE(peer.Start({"python3", SocketTest_Peer(), "sink"}));
    uint16_t port = (uint16_t)std::stoi(peer.ReadLine());
    SocketOwner owner;
    std::string data(3 * 1000 * 1000 + 17, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 131 + (i >> 12));
    owner.Outgoing = data;
    AsyncSocket *s = ConnectTo(&owner, port);
    EXPECT_EQ(1, AsyncSocket_EnableNoDelay(s));
    EXPECT_EQ(1, AsyncSocket_SetSendInline(s, inlineSend));
    EXPECT_EQ(1, AsyncSocket_StartSend(s));
    if (inlineSend) {
        std::lock_guard<std::mutex> hold(owner.Lock);
        EXPECT_GT(owner.Sent, 0u);
    }
    ASSERT_TRUE(SocketTest_WaitFor([&] {
        std::lock_guard<std::mutex> hold(owner.Lock);
        return owner.Sent == owner.Outgoing.size() && !AsyncSocket_IsSending(s);
    }));
    EXPECT_EQ(1, AsyncSocket_Shutdown(s));
    EXPECT_EQ(std::to_string(data.size()) + " " + SocketTest_Sha256(data), peer.ReadLine());
    EXPECT_EQ(0, peer.Wait());
    MeterRW *meter = nullptr;
    AsyncSocket_GetMeter(s, &meter);
    uint64_t written = 0;
    MeterRW_GetBytes(meter, nullptr, &written);
    EXPECT_EQ((uint64_t)data.size(), written);
    AsyncSocket_Close(s);
    AsyncSocket_Delete(&s);
}

// Run on the workers or started on the caller's thread, the send loop
// delivers every byte; started inline, the first buffer left before
// StartSend returned.
TEST_F(AsyncSocketTest, SendLoopDeliversEveryByteAndStopsWhenNothingIsLeft) {
    for (int inlineSend = 0; inlineSend < 2; inlineSend++) {
        SCOPED_TRACE(inlineSend ? "inline" : "on workers");
        SendAll(inlineSend);
    }
}

// The owner's tick: meters and a restart of the receive loop, as the main
// tick does for a limited download.
TEST_F(AsyncSocketTest, ReadLimitOfOneMebibytePerSecondPacesFiveMebibytes) {
    SocketOwner server;
    uint16_t port = 0;
    AsyncSocket *listener = SocketTest_Listen(&server, &port);
    const int kBytes = 5 << 20;
    ChildProcess peer;
    std::string digest;
    AsyncSocket *accepted = AcceptSender(&server, port, kBytes, "9", &peer, &digest);
    ASSERT_NE(nullptr, accepted);
    MeterRW *meter = nullptr;
    AsyncSocket_GetMeter(accepted, &meter);
    // Under the root, which the tick's Meter_Process walks.
    MeterRW_SetReadParent(meter, Meter_GetRoot());
    MeterRW_SetBandwidth(meter, 1 << 20, -1);
    SocketOwner_Attach(accepted, &server);
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(60);
    while (server.ReceivedSize() < (size_t)kBytes && std::chrono::steady_clock::now() < deadline) {
        Meter_Process();
        AsyncSocket_StartReceive(accepted);
        usleep(10000);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ((size_t)kBytes, server.ReceivedSize());
    EXPECT_EQ(digest, SocketTest_Sha256(server.TakeReceived()));
    // Stated window, widened: the credit starts at 0 and each refill gives
    // at most 1.05 MiB, so five refills a second apart are needed (> 4 s).
    EXPECT_GE(seconds, 4.0);
    EXPECT_LE(seconds, 7.0);
    AsyncSocket_Close(accepted);
    EXPECT_EQ(0, peer.Wait());
    AsyncSocket_Close(listener);
    AsyncSocket_Delete(&listener);
}

TEST_F(AsyncSocketTest, ShutdownWaitsForAReceiveStillInFlight) {
    ChildProcess peer;
    ASSERT_TRUE(peer.Start({"python3", SocketTest_Peer(), "sink"}));
    uint16_t port = (uint16_t)std::stoi(peer.ReadLine());
    SocketOwner owner;
    AsyncSocket *s = ConnectTo(&owner, port);
    EXPECT_EQ(1, AsyncSocket_StartReceive(s));
    ASSERT_TRUE(SocketTest_WaitFor([] { return AsyncSocket_GetInFlightCount() == 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        usleep(200000);
        closed = true;
        AsyncSocket_Close(s);
    });
    EXPECT_EQ(1, AsyncSocket_Deinitialize());
    EXPECT_TRUE(closed.load());
    closer.join();
    EXPECT_EQ(0, AsyncSocket_GetInFlightCount());
    EXPECT_EQ(1, owner.Closes.load());
    EXPECT_EQ(0, AsyncSocket_GetError(s));
    EXPECT_EQ(1, AsyncSocket_Initialize());  // for the services' own stop
    AsyncSocket_Delete(&s);
    EXPECT_EQ(0, peer.Wait());
}

TEST_F(AsyncSocketTest, LingeringCloseDeliversEverythingAndReleasesTheDescriptor) {
    ChildProcess peer;
    ASSERT_TRUE(peer.Start({"python3", SocketTest_Peer(), "sink"}));
    uint16_t port = (uint16_t)std::stoi(peer.ReadLine());
    SocketOwner owner;
    owner.Outgoing = std::string(1 << 20, 'L');
    AsyncSocket *s = ConnectTo(&owner, port);
    int open = SocketTest_OpenDescriptors();  // the reactor's are there by now
    EXPECT_EQ(1, AsyncSocket_SetLinger(s));
    EXPECT_EQ(1, AsyncSocket_StartSend(s));
    ASSERT_TRUE(SocketTest_WaitFor([&] {
        std::lock_guard<std::mutex> hold(owner.Lock);
        return owner.Sent == owner.Outgoing.size() && !AsyncSocket_IsSending(s);
    }));
    AsyncSocket_Close(s);
    AsyncSocket_Delete(&s);
    EXPECT_EQ(std::to_string(owner.Outgoing.size()) + " " + SocketTest_Sha256(owner.Outgoing),
              peer.ReadLine());
    ASSERT_TRUE(SocketTest_WaitFor([] { return AsyncSocket_GetInFlightCount() == 0; }));
    EXPECT_EQ(open - 1, SocketTest_OpenDescriptors());
    EXPECT_EQ(0, peer.Wait());
}

// One record sets every pair: a pair left out of it, or every pair for no
// record, is cleared, so its callback no longer runs.
TEST_F(AsyncSocketTest, CallbacksRecordSetsEveryPairAndClearsTheOnesItLeavesOut) {
    static const AsyncSocketCallbacks kOwner = {
        SocketOwner_Accept, SocketOwner_Space, SocketOwner_Receive, SocketOwner_SendAvailable,
        SocketOwner_Send,   SocketOwner_Close, SocketOwner_Connect,
    };
    AsyncSocketCallbacks noClose = kOwner;
    noClose.Close = nullptr;
    SocketOwner server;
    uint16_t port = 0;
    AsyncSocket *listener = SocketTest_Listen(&server, &port);
    SocketOwner client;
    AsyncSocket *s = nullptr;
    AsyncSocket_Create(&s);
    AsyncSocket_SetCloseCallback(s, &server, SocketOwner_Close);  // replaced by the record
    EXPECT_EQ(1, AsyncSocket_SetCallbacks(s, &kOwner, &client));
    ASSERT_EQ(1, AsyncSocket_Open(s));
    uint32_t address = Loopback();
    ASSERT_EQ(1, AsyncSocket_Connect(s, &address, port));
    ASSERT_TRUE(SocketTest_WaitFor([&] { return client.Connects.load() == 1; }));
    EXPECT_EQ(1, client.ConnectSuccess.load());
    ASSERT_TRUE(SocketTest_WaitFor([&] { return server.AcceptedCount() == 1; }));
    AsyncSocket *accepted = server.Accepted[0];
    SocketOwner peer;
    peer.Outgoing = "pong";
    AsyncSocket_SetCallbacks(accepted, &kOwner, &peer);
    AsyncSocket_StartReceive(accepted);
    AsyncSocket_StartSend(accepted);
    client.Outgoing = "ping";
    AsyncSocket_StartReceive(s);
    AsyncSocket_StartSend(s);
    ASSERT_TRUE(SocketTest_WaitFor([&] { return peer.ReceivedSize() == 4; }));
    ASSERT_TRUE(SocketTest_WaitFor([&] { return client.ReceivedSize() == 4; }));
    EXPECT_EQ("ping", peer.TakeReceived());
    EXPECT_EQ("pong", client.TakeReceived());

    AsyncSocket_SetCallbacks(accepted, nullptr, nullptr);
    AsyncSocket_SetCallbacks(s, &noClose, &client);
    AsyncSocket_Close(s);
    // The accepted side sees the peer's close with no callback left to tell.
    ASSERT_TRUE(SocketTest_WaitFor([&] { return AsyncSocket_IsOpen(accepted) == 0; }));
    ASSERT_TRUE(SocketTest_WaitFor([] { return AsyncSocket_GetInFlightCount() == 1; }));
    EXPECT_EQ(0, client.Closes.load());
    EXPECT_EQ(0, peer.Closes.load());
    EXPECT_EQ(0, server.Closes.load());
    AsyncSocket_Delete(&s);
    AsyncSocket_Close(listener);
    AsyncSocket_Delete(&listener);
}

TEST_F(AsyncSocketTest, QueriesOfAClosedSocket) {
    AsyncSocket *s = nullptr;
    AsyncSocket_Create(&s);
    uint32_t address = 1;
    uint16_t port = 1;
    EXPECT_EQ(0, AsyncSocket_IsOpen(s));
    EXPECT_EQ(0, AsyncSocket_GetAddress(s, &address, &port));
    EXPECT_EQ(0u, address);
    EXPECT_EQ(0, AsyncSocket_GetLocalAddress(s, &address, &port));
    EXPECT_EQ(0, AsyncSocket_Connect(s, &address, 80));
    EXPECT_EQ(1, AsyncSocket_StartReceive(s));  // nothing to do
    EXPECT_EQ(0, AsyncSocket_GetInFlightCount());
    EXPECT_EQ(1, AsyncSocket_Close(s));
    AsyncSocket_Delete(&s);
}

TEST_F(AsyncSocketTest, OpeningAnOpenSocketIsFatal) {
    EXPECT_DEATH(
        {
            AsyncSocket *s = nullptr;
            AsyncSocket_Create(&s);
            AsyncSocket_Open(s);
            AsyncSocket_Open(s);
        },
        "Attempted to open an in-use socket");
}

}  // namespace
