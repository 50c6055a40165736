// Wake-ups from many threads while they post events: the main loop runs
// every event once and does not stall.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/host.h"
#include "app/hostloop.h"
#include "runtime/eventqueue.h"
#include "support/services.h"

namespace {

const int kThreads = 8;
// Keep this a multiple of kEventsPerThread: 10000 / 500 = 20, so a thread posts an event on each
// 20th wake-up, at i = 0, 20, ... 9980, which makes exactly 500.
const int kWakes = 10000;
const int kEventsPerThread = 500;

// One slot per event, so a lost event (0) and a repeated one (2) show up separately instead of
// cancelling out in a total.
std::atomic<int> RunCounts[kThreads * kEventsPerThread];
std::atomic<int> ThreadsDone;
int EventsRun = 0;  // main thread only

int CountEvent(void *, void *payload) {
    int index = *(int *)payload;
    RunCounts[index].fetch_add(1);
    EventsRun++;
    return 1;
}

int DrainEvents() {
    EventQueue_Process();
    return 1;
}

// Ends the loop once every thread is done and every event ran.
int UntilAllRan() {
    // Zero ends the loop. Both halves are needed: a finished thread may still have events queued.
    return !(ThreadsDone.load() == kThreads && EventsRun == kThreads * kEventsPerThread);
}

}  // namespace

TEST(HostLoopConcurrency, WakeUpsFromEightThreadsRunEachEventOnce) {
    ASSERT_EQ(1, Support_StartServices(0, "wake"));
    for (auto &count : RunCounts) count.store(0);
    ThreadsDone.store(0);
    EventsRun = 0;
    HostLoop_SetSteps(DrainEvents, UntilAllRan);
    ASSERT_EQ(1, Host_CreateWindow());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kWakes; i++) {
                Host_WakeMainThread(0);
                if (i % (kWakes / kEventsPerThread) == 0) {
                    // Each thread owns a block of 500 slots: t = 2, i = 40 gives 2 * 500 + 40 / 20
                    // = 1002.
                    int index = t * kEventsPerThread + i / (kWakes / kEventsPerThread);
                    EventQueue_Add(nullptr, nullptr, &index, sizeof(index), CountEvent);
                }
            }
            // Counted only after the thread's last post; the wake-up that follows makes the loop
            // test its end condition again.
            ThreadsDone.fetch_add(1);
            Host_WakeMainThread(0);
        });
    EXPECT_EQ(1, HostLoop_Run());
    // The loop can end while a thread is still in its final wake-up, so join before closing the
    // loop.
    for (std::thread &thread : threads) thread.join();
    int wrong = 0;
    for (auto &count : RunCounts) wrong += count.load() != 1;
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(kThreads * kEventsPerThread, EventsRun);
    HostLoop_Close();
    HostLoop_SetSteps(nullptr, nullptr);
    Support_StopServices();
}
