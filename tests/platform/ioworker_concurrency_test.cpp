// IOWorker: worker counts (seen in /proc/self/task), exactly-once delivery
// from many posting threads, key-0 packets, the stop protocol, and the
// reactor on socketpairs and pipes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/ticks.h"
#include "platform/ioworker.h"
#include "platform/thread.h"
#include "support/core_fixture.h"

namespace {

int TaskCount() {
    // A sanitizer may start a helper thread of its own with the first
    // thread of the process; start one first so it is already counted.
    std::thread([] {}).join();
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Polls a condition; generous for a loaded CI machine, never a timing claim.
template <typename F>
bool WaitFor(F done) {
    for (int i = 0; i < 60000 && !done(); i++) usleep(1000);
    return done();
}

// The services up to the thread registry; each test starts the workers.
class IOWorkerTest : public CoreTest {
   protected:
    IOWorkerTest() : CoreTest(0, "threads") {}
    void TearDown() override {
        if (IOWorker_GetThreadCount() > 0)
            IOWorker_Deinit();
        IOWorker_SetTestProcessorCount(0);
        CoreTest::TearDown();
    }
};

TEST_F(IOWorkerTest, WorkerCountFollowsProcessorsClamped) {
    const struct {
        int32_t Processors, Workers;
    } cases[] = {{2, 4}, {8, 8}, {32, 16}, {1, 4}, {16, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Processors);
        int before = TaskCount();
        IOWorker_SetTestProcessorCount(c.Processors);
        ASSERT_EQ(1, IOWorker_Init());
        EXPECT_EQ(c.Workers, IOWorker_GetThreadCount());
        int extra = TaskCount() - before - c.Workers;
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer may start its background thread at any time: at
        // most one thread more, and it stays.
        EXPECT_TRUE(extra == 0 || extra == 1) << extra;
        int helper = extra == 1 ? 1 : 0;
#else
        EXPECT_EQ(0, extra);
        int helper = 0;
#endif
        ASSERT_EQ(1, IOWorker_Deinit());
        // The sanitizer's thread may also start while the workers end.
        const int late = helper;
#if defined(__SANITIZE_THREAD__)
        helper = 1;
#endif
        EXPECT_TRUE(WaitFor([&] {
            int count = TaskCount();
            return count >= before + late && count <= before + helper;
        }));
    }
}

// Run in a child under taskset: the system's count decides.
TEST_F(IOWorkerTest, SystemCountHelper) {
    const char *expect = getenv("IOWORKER_EXPECT");
    if (expect == nullptr)
        GTEST_SKIP() << "runs only as a child of TasksetClamp";
    int before = TaskCount();
    ASSERT_EQ(1, IOWorker_Init());
    EXPECT_EQ(atoi(expect), IOWorker_GetThreadCount());
    EXPECT_EQ(before + atoi(expect), TaskCount());
}

TEST_F(IOWorkerTest, TasksetClamp) {
    if (system("taskset -c 0 true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no taskset";
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "one processor";
    std::string cmd = "IOWORKER_EXPECT=4 taskset -c 0,1 /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=IOWorkerTest.SystemCountHelper >/dev/null 2>&1";
    EXPECT_EQ(0, system(cmd.c_str()));
}

struct CountedPacket {
    IOWorkerPacket Packet;
    uint32_t Index;
    std::atomic<int> *Counts;
    std::atomic<int> *Total;
};

int CountCompletion(void *key, IOWorkerPacket *packet) {
    (void)key;
    CountedPacket *p = (CountedPacket *)packet;
    p->Counts[p->Index].fetch_add(1);
    p->Total->fetch_add(1);
    return 1;
}

TEST_F(IOWorkerTest, HundredThousandPacketsCompleteExactlyOnce) {
    const int total = 100000, posters = 8;
    IOWorker_SetTestProcessorCount(8);
    ASSERT_EQ(1, IOWorker_Init());
    std::vector<CountedPacket> packets(total);
    std::vector<std::atomic<int>> counts(total);
    std::atomic<int> done{0};
    int key = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; t++) {
        threads.emplace_back([&, t] {
            for (int i = t; i < total; i += posters) {
                CountedPacket &p = packets[(size_t)i];
                memset(&p.Packet, 0, sizeof(p.Packet));
                p.Packet.Completion = CountCompletion;
                p.Index = (uint32_t)i;
                p.Counts = counts.data();
                p.Total = &done;
                ASSERT_EQ(1, IOWorker_Post(nullptr, &key, &p.Packet));
            }
        });
    }
    for (auto &t : threads) t.join();
    ASSERT_TRUE(WaitFor([&] { return done.load() >= total; }));
    ASSERT_EQ(1, IOWorker_Deinit());
    EXPECT_EQ(total, done.load());
    for (int i = 0; i < total; i++) ASSERT_EQ(1, counts[(size_t)i].load()) << i;
}

// One packet at a time after idle gaps below, around and above the time an
// idle worker polls before it sleeps, so posts meet a polling worker, one
// just leaving its poll, and sleeping ones. A post whose wake is lost waits
// for a worker's periodic refresh (IOWORKER_WAITMS): the bound is a fifth
// of that, far above any scheduling delay.
TEST_F(IOWorkerTest, EveryPostReachesAWorkerWhetherItPollsOrSleeps) {
    IOWorker_SetTestProcessorCount(4);
    ASSERT_EQ(1, IOWorker_Init());
    const useconds_t gaps[] = {0, 20, 45, 50, 55, 80, 300, 2000};
    std::atomic<int> done{0};
    std::atomic<int> counts[1] = {};
    CountedPacket p;
    int key = 0;
    double worst = 0;
    for (int round = 0; round < 1600; round++) {
        memset(&p.Packet, 0, sizeof(p.Packet));
        p.Packet.Completion = CountCompletion;
        p.Index = 0;
        p.Counts = counts;
        p.Total = &done;
        usleep(gaps[round % 8]);
        double start = Time_GetTickSeconds();
        ASSERT_EQ(1, IOWorker_Post(nullptr, &key, &p.Packet));
        while (done.load() == round) {
            ASSERT_LT(Time_GetTickSeconds() - start, IOWORKER_WAITMS / 5000.0) << round;
            sched_yield();
        }
        worst = std::max(worst, Time_GetTickSeconds() - start);
    }
    EXPECT_EQ(1600, counts[0].load());
    RecordProperty("worst_seconds", std::to_string(worst));
}

std::atomic<int> KeyZeroRuns{0};
int KeyZeroCompletion(void *, IOWorkerPacket *) {
    KeyZeroRuns++;
    return 1;
}

TEST_F(IOWorkerTest, KeyZeroPacketNeverRuns) {
    ASSERT_EQ(1, IOWorker_Init());
    IOWorkerPacket zero;
    memset(&zero, 0, sizeof(zero));
    zero.Completion = KeyZeroCompletion;
    ASSERT_EQ(1, IOWorker_Post(nullptr, nullptr, &zero));
    // Packets behind it in the queue run; it was taken before them.
    std::vector<CountedPacket> fence(32);
    std::vector<std::atomic<int>> counts(32);
    std::atomic<int> done{0};
    int key = 0;
    for (int i = 0; i < 32; i++) {
        memset(&fence[(size_t)i].Packet, 0, sizeof(IOWorkerPacket));
        fence[(size_t)i].Packet.Completion = CountCompletion;
        fence[(size_t)i].Index = (uint32_t)i;
        fence[(size_t)i].Counts = counts.data();
        fence[(size_t)i].Total = &done;
        IOWorker_Post(nullptr, &key, &fence[(size_t)i].Packet);
    }
    ASSERT_TRUE(WaitFor([&] { return done.load() == 32; }));
    IOWorker_Deinit();
    EXPECT_EQ(0, KeyZeroRuns.load());
}

struct SlowPacket {
    IOWorkerPacket Packet;
    std::atomic<int> Started{0};
    std::atomic<int> Finished{0};
};

int SlowCompletion(void *, IOWorkerPacket *packet) {
    SlowPacket *p = (SlowPacket *)packet;
    p->Started = 1;
    sleep(2);
    p->Finished = 1;
    return 1;
}

TEST_F(IOWorkerTest, DeinitWaitsForARunningCompletion) {
    ASSERT_EQ(1, IOWorker_Init());
    SlowPacket slow;
    memset(&slow.Packet, 0, sizeof(slow.Packet));
    slow.Packet.Completion = SlowCompletion;
    int key = 0;
    IOWorker_Post(nullptr, &key, &slow.Packet);
    ASSERT_TRUE(WaitFor([&] { return slow.Started.load() == 1; }));
    ASSERT_EQ(1, IOWorker_Deinit());
    EXPECT_EQ(1, slow.Finished.load());
    EXPECT_EQ(0, IOWorker_GetThreadCount());
}

struct IoPacket {
    IOWorkerPacket Packet;
    std::atomic<int> Done{0};
    uint32_t Status = 0, Bytes = 0;
    uint32_t Thread = 0;
    void *Key = nullptr;
};

int IoCompletion(void *key, IOWorkerPacket *packet) {
    IoPacket *p = (IoPacket *)packet;
    p->Status = packet->Overlapped.Status;
    p->Bytes = packet->Overlapped.Bytes;
    p->Key = key;
    p->Thread = Thread_GetCurrentId();
    p->Done = 1;
    return 1;
}

void InitIo(IoPacket &p) {
    memset(&p.Packet, 0, sizeof(p.Packet));
    p.Packet.Completion = IoCompletion;
}

TEST_F(IOWorkerTest, ReceiveParksUntilThePeerWrites) {
    ASSERT_EQ(1, IOWorker_Init());
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int key = 0;
    ASSERT_EQ(1, IOWorker_AddHandle(sv[0], &key));
    char buf[64] = {0};
    IoPacket first, second, third;
    InitIo(first);
    InitIo(second);
    InitIo(third);
    ASSERT_EQ(1, IOWorker_Receive(sv[0], buf, 5, &first.Packet));
    ASSERT_EQ(1, IOWorker_Receive(sv[0], buf + 5, 59, &second.Packet));
    EXPECT_EQ(0, first.Done.load());  // nothing was sent yet
    ASSERT_EQ(11, write(sv[1], "hello world", 11));
    ASSERT_TRUE(WaitFor([&] { return first.Done.load() && second.Done.load(); }));
    EXPECT_EQ(0u, first.Status);
    EXPECT_EQ(5u, first.Bytes);
    EXPECT_EQ(6u, second.Bytes);  // in order: the rest went to the second
    EXPECT_EQ(0, memcmp(buf, "hello world", 11));
    EXPECT_EQ(&key, first.Key);
    EXPECT_NE(Thread_GetCurrentId(), first.Thread);  // ran on a worker
    // Data already waiting: the receive succeeds at once but still completes
    // on a worker.
    ASSERT_EQ(3, write(sv[1], "abc", 3));
    usleep(1000);
    ASSERT_EQ(1, IOWorker_Receive(sv[0], buf, 64, &third.Packet));
    ASSERT_TRUE(WaitFor([&] { return third.Done.load() == 1; }));
    EXPECT_EQ(3u, third.Bytes);
    EXPECT_NE(Thread_GetCurrentId(), third.Thread);
    // The peer closes: a receive ends with 0 bytes and no error.
    IoPacket eof;
    InitIo(eof);
    close(sv[1]);
    ASSERT_EQ(1, IOWorker_Receive(sv[0], buf, 64, &eof.Packet));
    ASSERT_TRUE(WaitFor([&] { return eof.Done.load() == 1; }));
    EXPECT_EQ(0u, eof.Bytes);
    EXPECT_EQ(0u, eof.Status);
    IOWorker_RemoveHandle(sv[0]);
    close(sv[0]);
}

TEST_F(IOWorkerTest, PipeSendLargerThanThePipeAndAbortOnRemove) {
    ASSERT_EQ(1, IOWorker_Init());
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int key = 0;
    ASSERT_EQ(1, IOWorker_AddHandle(fds[1], &key));
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 31 + 7);
    IoPacket send;
    InitIo(send);
    ASSERT_EQ(1, IOWorker_Send(fds[1], data.data(), (uint32_t)data.size(), &send.Packet));
    std::vector<uint8_t> got;
    uint8_t chunk[65536];
    while (got.size() < data.size()) {
        ssize_t n = read(fds[0], chunk, sizeof(chunk));
        ASSERT_GT(n, 0);
        got.insert(got.end(), chunk, chunk + n);
    }
    ASSERT_TRUE(WaitFor([&] { return send.Done.load() == 1; }));
    EXPECT_EQ(0u, send.Status);
    EXPECT_EQ((uint32_t)data.size(), send.Bytes);
    EXPECT_TRUE(got == data);

    // A receive waiting on the read end is aborted when the handle goes.
    ASSERT_EQ(1, IOWorker_AddHandle(fds[0], &key));
    IoPacket parked;
    InitIo(parked);
    ASSERT_EQ(1, IOWorker_Receive(fds[0], chunk, 10, &parked.Packet));
    ASSERT_EQ(1, IOWorker_RemoveHandle(fds[0]));
    ASSERT_TRUE(WaitFor([&] { return parked.Done.load() == 1; }));
    EXPECT_EQ((uint32_t)IOWORKER_ERROR_OPERATION_ABORTED, parked.Status);
    // A descriptor that is not watched is refused.
    IoPacket refused;
    InitIo(refused);
    EXPECT_EQ(0, IOWorker_Receive(fds[0], chunk, 10, &refused.Packet));
    IOWorker_RemoveHandle(fds[1]);
    close(fds[0]);
    close(fds[1]);
}

// Handles are found by descriptor, also past the first table's size and
// with holes: each receive completes with its own key, a removed one leaves
// the others watched, a descriptor added twice or a negative one is refused.
TEST_F(IOWorkerTest, ManyHandlesEachCompleteWithTheirOwnKey) {
    ASSERT_EQ(1, IOWorker_Init());
    struct Pair {
        int Ours = -1, Peer = -1;
        int Key = 0;
        char Buffer[8] = {};
        IoPacket Packet;
    };
    std::vector<Pair> pairs(40);
    const int high[] = {300, 1000, 4097};
    for (size_t i = 0; i < pairs.size(); i++) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        pairs[i].Ours = sv[0];
        pairs[i].Peer = sv[1];
        if (i < 3) {  // far past the descriptors in use
            ASSERT_EQ(high[i], dup3(sv[0], high[i], O_CLOEXEC)) << strerror(errno);
            close(sv[0]);
            pairs[i].Ours = high[i];
        }
        pairs[i].Key = (int)i;
        ASSERT_EQ(1, IOWorker_AddHandle(pairs[i].Ours, &pairs[i].Key));
    }
    EXPECT_EQ(0, IOWorker_AddHandle(pairs[5].Ours, &pairs[5].Key)) << "added twice";
    EXPECT_EQ(0, IOWorker_AddHandle(-1, &pairs[5].Key));
    EXPECT_EQ(0, IOWorker_RemoveHandle(4096));
    // One in the middle and one far out go; the rest still receive.
    ASSERT_EQ(1, IOWorker_RemoveHandle(pairs[7].Ours));
    ASSERT_EQ(1, IOWorker_RemoveHandle(pairs[1].Ours));
    for (size_t i = 0; i < pairs.size(); i++) {
        InitIo(pairs[i].Packet);
        const int expected = i == 7 || i == 1 ? 0 : 1;
        EXPECT_EQ(expected,
                  IOWorker_Receive(pairs[i].Ours, pairs[i].Buffer, 4, &pairs[i].Packet.Packet))
            << i;
    }
    for (size_t i = pairs.size(); i-- > 0;) {
        char text[4] = {'k', (char)('0' + i / 10), (char)('0' + i % 10), '.'};
        ASSERT_EQ(4, write(pairs[i].Peer, text, 4));
    }
    for (size_t i = 0; i < pairs.size(); i++) {
        if (i == 7 || i == 1)
            continue;
        ASSERT_TRUE(WaitFor([&] { return pairs[i].Packet.Done.load() == 1; })) << i;
        EXPECT_EQ(&pairs[i].Key, pairs[i].Packet.Key) << i;
        EXPECT_EQ(4u, pairs[i].Packet.Bytes) << i;
        EXPECT_EQ(pairs[i].Buffer[1] - '0', (int)i / 10) << i;
        EXPECT_EQ(pairs[i].Buffer[2] - '0', (int)i % 10) << i;
    }
    // A removed descriptor can be added again.
    ASSERT_EQ(1, IOWorker_AddHandle(pairs[7].Ours, &pairs[7].Key));
    IoPacket again;
    InitIo(again);
    char buffer[8] = {};
    ASSERT_EQ(1, IOWorker_Receive(pairs[7].Ours, buffer, 4, &again.Packet));
    ASSERT_TRUE(WaitFor([&] { return again.Done.load() == 1; }));
    EXPECT_EQ(&pairs[7].Key, again.Key);
    EXPECT_EQ(0, memcmp(buffer, "k07.", 4));
    for (Pair &pair : pairs) {
        if (&pair != &pairs[1])
            IOWorker_RemoveHandle(pair.Ours);
        close(pair.Ours);
        close(pair.Peer);
    }
}

TEST_F(IOWorkerTest, DoubleInitIsFatal) {
    EXPECT_DEATH(
        {
            IOWorker_Init();
            IOWorker_Init();
        },
        "IOWorker already initialized");
}

}  // namespace
