// Loopback TCP throughput: an AsyncSocket pair on the worker pool (the
// sender's loop copies from the owner into its 32 KiB buffer, the
// receiver's loop hands each read to the owner) against a plain loop: a
// thread that sends 32 KiB blocks and an edge-triggered epoll reader.
// Both move the same bytes over 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/services.h"
#include "core/core.h"
#include "net/asyncsocket.h"

namespace {

// Moves 512 MiB over loopback TCP in two ways and reports bytes per second for each. In the
// AsyncSocket row the callbacks do the transfer and count progress in two Side objects, while the
// benchmark thread only sets up, polls the counters and tears down. The plain row sends from a
// thread of its own and reads on the benchmark thread through epoll. Connecting and closing are
// kept out of the timing in both, and both send from the same SendBlock.
const int64_t kTotal = 512ll << 20;
const int32_t kBlock = 32768;
uint8_t SendBlock[kBlock];

// Progress of one end, written by socket callbacks and polled by the benchmark thread, hence the
// atomics. On the server Moved counts received bytes. On the client it starts at -2 while
// connecting, becomes 0 on success or -1 on failure, and from then on counts the bytes handed to
// the socket.
struct Side {
    std::atomic<int64_t> Moved{0};
    std::atomic<AsyncSocket *> Accepted{nullptr};
};

// Offers at most one block and reaches 0 once all of kTotal was handed over: 536870912 bytes are
// 16384 full blocks, and the next call returns 0.
int32_t Bench_SendAvailable(AsyncSocket *, void *context) {
    int64_t left = kTotal - ((Side *)context)->Moved.load(std::memory_order_relaxed);
    return left > kBlock ? kBlock : (int32_t)left;
}
int32_t Bench_Send(AsyncSocket *, void *context, uint8_t *buffer, int32_t max) {
    Side *side = (Side *)context;
    int64_t left = kTotal - side->Moved.load(std::memory_order_relaxed);
    int32_t n = left < max ? (int32_t)left : max;
    memcpy(buffer, SendBlock, (size_t)n);
    // Counted as soon as the bytes are copied out, so the next Bench_SendAvailable already sees
    // the smaller remainder.
    side->Moved.fetch_add(n, std::memory_order_relaxed);
    return n;
}
int32_t Bench_Space(AsyncSocket *, void *) {
    return kBlock;
}
void Bench_Receive(AsyncSocket *, void *context, const uint8_t *, int32_t bytes) {
    ((Side *)context)->Moved.fetch_add(bytes, std::memory_order_release);
}
int32_t Bench_Accept(AsyncSocket *, void *context, AsyncSocket *accepted) {
    ((Side *)context)->Accepted = accepted;
    return 1;
}
void Bench_Connected(AsyncSocket *, void *context, int32_t success) {
    ((Side *)context)->Moved = success ? 0 : -1;
}

void BM_AsyncSocketLoopback(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        Side server, client;
        // Marks the connect as pending. It must be set before AsyncSocket_Connect, or it could
        // overwrite the result that Bench_Connected stores.
        client.Moved = -2;
        AsyncSocket *listener = nullptr, *sender = nullptr;
        AsyncSocket_Create(&listener);
        AsyncSocket_Create(&sender);
        uint32_t loopback = htonl(INADDR_LOOPBACK), address = 0;
        uint16_t port = 0;
        AsyncSocket_SetAcceptCallback(listener, &server, Bench_Accept);
        AsyncSocket_Open(listener);
        AsyncSocket_Bind(listener, &loopback, 0);
        AsyncSocket_Listen(listener);
        // The listener was bound to port 0, so the system chose the port; it has to be read back
        // before the sender can connect.
        AsyncSocket_GetLocalAddress(listener, &address, &port);
        AsyncSocket_Accept(listener);
        AsyncSocket_SetConnectCallback(sender, &client, Bench_Connected);
        AsyncSocket_SetSendAvailableCallback(sender, &client, Bench_SendAvailable);
        AsyncSocket_SetSendCallback(sender, &client, Bench_Send);
        AsyncSocket_Open(sender);
        AsyncSocket_Connect(sender, &loopback, port);
        while (server.Accepted.load() == nullptr || client.Moved.load() == -2) usleep(100);
        AsyncSocket *receiver = server.Accepted.load();
        // The accepted socket exists only now, so its callbacks are set here, before
        // AsyncSocket_StartReceive can need them.
        AsyncSocket_SetReceiveSpaceCallback(receiver, &server, Bench_Space);
        AsyncSocket_SetReceiveCallback(receiver, &server, Bench_Receive);
        state.ResumeTiming();
        AsyncSocket_StartReceive(receiver);
        AsyncSocket_StartSend(sender);
        while (server.Moved.load(std::memory_order_acquire) < kTotal) usleep(50);
        state.PauseTiming();
        // The callbacks hold pointers to server and client, which end with this pass. The wait
        // after the loop lets the in-flight count drop to zero before that happens.
        for (AsyncSocket *s : {receiver, sender, listener}) {
            AsyncSocket_Close(s);
            AsyncSocket_Delete(&s);
        }
        while (AsyncSocket_GetInFlightCount() > 0) usleep(100);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_AsyncSocketLoopback)->UseRealTime()->Iterations(3);

// A connected TCP pair over loopback: [0] the accepted end, [1] the client.
void LoopbackPair(int pair[2]) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(at);
    bind(listener, (struct sockaddr *)&at, sizeof(at));
    listen(listener, 1);
    getsockname(listener, (struct sockaddr *)&at, &length);
    pair[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting before accepting works on one thread: the kernel completes the handshake from the
    // listen backlog, and accept4 then picks up the finished connection.
    connect(pair[1], (struct sockaddr *)&at, sizeof(at));
    // Only the accepted end is non-blocking, because the reader drains it until read fails. The
    // client end blocks, so send waits when the socket buffer is full.
    pair[0] = accept4(listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);
}

void BM_PlainEpollLoopback(benchmark::State &state) {
    std::vector<uint8_t> buffer(kBlock);
    for (auto _ : state) {
        state.PauseTiming();
        int pair[2];
        LoopbackPair(pair);
        int epoll = epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event event = {};
        // Edge-triggered: epoll reports new arrivals, not data left over from before. The reader
        // therefore has to read until nothing remains; stopping early could leave bytes waiting
        // with no further event.
        event.events = EPOLLIN | EPOLLET;
        event.data.fd = pair[0];
        epoll_ctl(epoll, EPOLL_CTL_ADD, pair[0], &event);
        state.ResumeTiming();
        std::thread sender([&] {
            for (int64_t sent = 0; sent < kTotal;) {
                int64_t left = kTotal - sent;
                ssize_t n =
                    send(pair[1], SendBlock, left < kBlock ? (size_t)left : kBlock, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                // send may take less than a block, so progress follows its result and the next
                // length is worked out from what is left.
                sent += n;
            }
        });
        int64_t received = 0;
        while (received < kTotal) {
            struct epoll_event ready;
            if (epoll_wait(epoll, &ready, 1, 1000) <= 0)
                continue;
            for (;;) {
                ssize_t n = read(pair[0], buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                received += n;
            }
        }
        sender.join();
        state.PauseTiming();
        close(epoll);
        close(pair[0]);
        close(pair[1]);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_PlainEpollLoopback)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
    HostServices_Start(0, "sockets");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    HostServices_Stop();
    return 0;
}
