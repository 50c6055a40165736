// The thread registry with real threads: start and join cycles, wakes,
// stops, and where a stop for an id without a record goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/core_fixture.h"
#include "core/sync.h"
#include "core/system.h"
#include "core/ticks.h"
#include "platform/thread.h"

namespace {

std::atomic<int> HookCalls{0};
std::atomic<uint32_t> HookId{0};
int CountingHook(uint32_t threadId) {
    HookId = threadId;
    HookCalls++;
    return 1;
}

class ThreadRegistry : public CoreTest {
   protected:
    ThreadRegistry() : CoreTest(0, "threads") {}
    void SetUp() override {
        CoreTest::SetUp();
        HookCalls = 0;
    }
    void TearDown() override {
        EXPECT_EQ(0, Thread_GetRecordCount());
        CoreTest::TearDown();
    }
};

uint32_t ReturnArgument(void *argument) {
    return (uint32_t)(uintptr_t)argument;
}

TEST_F(ThreadRegistry, ThousandCreateJoinCyclesLeaveNothingBehind) {
    // A first cycle lets runtimes start their own helper threads (the
    // thread sanitizer starts one at the first thread creation).
    ThreadRecord *warmUp = NULL;
    ASSERT_EQ(1, Thread_Create(&warmUp, NULL, ReturnArgument));
    ASSERT_EQ(1, Thread_Join(-1, &warmUp));
    int tasksBefore = CoreTest_CountThreads();
    for (int i = 0; i < 1000; i++) {
        ThreadRecord *thread = NULL;
        ASSERT_EQ(1, Thread_Create(&thread, (void *)(uintptr_t)i, ReturnArgument));
        ASSERT_NE(0u, Thread_GetId(thread));
        ASSERT_EQ(1, Thread_Join(-1, &thread));
        ASSERT_EQ(nullptr, thread);
    }
    EXPECT_EQ(0, Thread_GetRecordCount());
    EXPECT_EQ(tasksBefore, CoreTest_CountThreads());
}

struct Gate {
    Signal *Go;
    std::atomic<int> Woken{0};
    std::atomic<int> Stopped{0};
};

uint32_t WaitForGoThenStop(void *argument) {
    Gate *gate = (Gate *)argument;
    uint32_t signalled = 0;
    Signal_Wait(gate->Go, &signalled, -1, __FILE__, __LINE__);
    // The stop was requested before this first wait: it must be seen at once.
    gate->Stopped = Thread_WaitForStop(0);
    return 7;
}

TEST_F(ThreadRegistry, StopRequestedBeforeFirstWaitIsSeen) {
    Gate gate;
    ASSERT_EQ(1, Signal_Create(&gate.Go));
    ThreadRecord *thread = NULL;
    ASSERT_EQ(1, Thread_Create(&thread, &gate, WaitForGoThenStop));
    EXPECT_EQ(0, Thread_Join(0, &thread));  // still running: handle stays
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(1, Thread_RequestStop(Thread_GetId(thread)));
    Signal_Set(gate.Go, 1, __FILE__, __LINE__);
    ASSERT_EQ(1, Thread_Join(-1, &thread));
    EXPECT_EQ(nullptr, thread);
    EXPECT_EQ(1, gate.Stopped.load());
    Signal_Delete(&gate.Go);
}

// A handle given back while its thread runs: the thread still ends on its
// own, and its record and system thread go with it.
TEST_F(ThreadRegistry, AReleasedHandleLetsTheThreadEndOnItsOwn) {
    const int tasksBefore = CoreTest_CountThreads();
    Gate gate;
    ASSERT_EQ(1, Signal_Create(&gate.Go));
    ThreadRecord *thread = NULL;
    ASSERT_EQ(1, Thread_Create(&thread, &gate, WaitForGoThenStop));
    ASSERT_EQ(1, Thread_Release(&thread));
    EXPECT_EQ(nullptr, thread);
    EXPECT_EQ(1, Thread_GetRecordCount());
    Signal_Set(gate.Go, 1, __FILE__, __LINE__);
    while (CoreTest_CountThreads() > tasksBefore) Platform_Sleep(1);
    EXPECT_EQ(0, Thread_GetRecordCount());
    Signal_Delete(&gate.Go);
}

uint32_t LoopUntilStopped(void *argument) {
    Gate *gate = (Gate *)argument;
    while (!Thread_WaitForStop(5)) {
        if (Thread_WaitForWake())
            gate->Woken = 1;
        Thread_UpdateActivityTime();
    }
    return 0;
}

TEST_F(ThreadRegistry, WakeReachesTheThreadByItsId) {
    Gate gate;
    ThreadRecord *thread = NULL;
    ASSERT_EQ(1, Thread_Create(&thread, &gate, LoopUntilStopped));
    Thread_SetWakeHook(CountingHook);
    while (gate.Woken.load() == 0) {
        Thread_Wake(Thread_GetId(thread));
        Thread_WaitForStop(1);  // the main thread's own stop: never set here
    }
    // A registry thread's wake does not go through the main-thread hook.
    EXPECT_EQ(0, HookCalls.load());
    Thread_RequestStop(Thread_GetId(thread));
    ASSERT_EQ(1, Thread_Join(-1, &thread));
    Thread_SetWakeHook(NULL);
}

TEST_F(ThreadRegistry, IdsWithoutRecordWakeTheMainThread) {
    Thread_SetWakeHook(CountingHook);
    struct {
        const char *name;
        uint32_t id;
    } cases[] = {
        {"main thread", Thread_GetMainId()},
        {"not a registry thread", 0x7ffffff0u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HookCalls = 0;
        EXPECT_EQ(1, Thread_Wake(c.id));
        EXPECT_EQ(1, HookCalls.load());
        EXPECT_EQ(c.id, HookId.load());
        EXPECT_EQ(1, Thread_WaitForWake());
        EXPECT_EQ(0, Thread_WaitForWake());  // auto-reset: one wait released
    }
    Thread_SetWakeHook(NULL);
    EXPECT_EQ(0u, Thread_GetId(NULL));
    EXPECT_EQ(Thread_GetCurrentId(), Thread_GetMainId());
}

TEST_F(ThreadRegistry, StopForAnEndedWorkerLeavesTheMainThreadRunning) {
    ThreadRecord *thread = NULL;
    ASSERT_EQ(1, Thread_Create(&thread, NULL, ReturnArgument));
    uint32_t id = Thread_GetId(thread);
    ASSERT_EQ(1, Thread_Join(-1, &thread));
    EXPECT_EQ(1, Thread_RequestStop(id));
    EXPECT_EQ(0, Thread_WaitForStop(0));
    // The main thread's own id still stops it, for good.
    EXPECT_EQ(1, Thread_RequestStop(Thread_GetMainId()));
    EXPECT_EQ(1, Thread_WaitForStop(0));
    EXPECT_EQ(1, Thread_WaitForStop(0));
}

// Wakers bump a count and wake the owner through one coalescing flag; the
// owner takes the flag, reads the count and waits with a long limit. A wake
// lost to the flag would leave the owner waiting out that limit with the
// last bumps unseen.
struct WakeStress {
    int32_t Pending = 0;
    std::atomic<int64_t> Made{0};
    std::atomic<int64_t> Woke{0};
    int64_t Target = 0;
    int Lost = 0;
};

uint32_t DrainWakes(void *argument) {
    WakeStress *s = (WakeStress *)argument;
    for (;;) {
        Thread_TakeWake(&s->Pending);
        if (s->Made.load(std::memory_order_relaxed) == s->Target)
            return 0;
        if (!Thread_WaitForWakeFor(60000)) {
            s->Lost = 1;
            return 1;
        }
    }
}

TEST_F(ThreadRegistry, CoalescedWakesNeverLeaveTheOwnerWaiting) {
    const int wakers = 4, each = 20000;
    for (int onMain = 0; onMain < 2; onMain++) {
        SCOPED_TRACE(onMain ? "main thread" : "registry thread");
        WakeStress s;
        s.Target = (int64_t)wakers * each;
        ThreadRecord *owner = NULL;
        uint32_t ownerId = Thread_GetMainId();
        if (!onMain) {
            ASSERT_EQ(1, Thread_Create(&owner, &s, DrainWakes));
            ownerId = Thread_GetId(owner);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < wakers; t++)
            threads.emplace_back([&s, ownerId, each] {
                for (int i = 0; i < each; i++) {
                    s.Made.fetch_add(1, std::memory_order_relaxed);
                    s.Woke += Thread_WakeOnce(&s.Pending, ownerId);
                }
            });
        if (onMain)
            DrainWakes(&s);
        for (std::thread &thread : threads) thread.join();
        if (owner != NULL) {
            ASSERT_EQ(1, Thread_Join(-1, &owner));
        }
        EXPECT_EQ(0, s.Lost);
        EXPECT_GE(s.Woke.load(), 1);
        EXPECT_LE(s.Woke.load(), s.Target);
        Thread_TakeWake(&s.Pending);
        Thread_WaitForWakeFor(0);  // a wake left over for the next case
    }
}

}  // namespace
