// Notification center and event queue across threads: fires and posts from
// workers are delivered on the main thread only; a worker's fire returns
// after its observer ran; shutdown releases a worker still waiting; a
// configuration setter on a worker waits for its announcement.
#include <atomic>
#include <string>

#include "runtime/config.h"
#include "core/dictionary.h"
#include "support/eventqueue_env.h"

namespace {

// Drives the notification center, the event queue and a configuration object from worker threads
// while the test thread acts as their owner, then compares counters. Workers call
// NotificationCenter_Fire, EventQueue_Add or Config_SetOption; the test thread processes what they
// queued, and the callbacks it runs add to file-level atomics. Those atomics and MainId are shared
// between tests, so they are reset before the workers start. A worker that fires or sets an option
// stays blocked until the test thread processes or shuts down, so that thread must do so before an
// unbounded join.
constexpr int kThreads = 8;
constexpr int kFires = 1000;

std::atomic<int32_t> ObserverCalls{0};
std::atomic<int32_t> OffMainCalls{0};
// The slot number travels as the sender text: worker 3 fires with sender "3", and CountFire turns
// that back into slot 3.
std::atomic<int32_t> PerThread[kThreads];
std::atomic<int32_t> Finished{0};
std::atomic<int32_t> OutOfOrder{0};
// Not atomic: SetUp writes it before a test creates its workers, and from then on it is just read.
uint32_t MainId = 0;

int CountFire(void *, const char *, const char *, const char *sender, Dictionary *) {
    if (Thread_GetCurrentId() != MainId)
        OffMainCalls++;
    ObserverCalls++;
    PerThread[atoi(sender)]++;
    return 1;
}

uint32_t FireMany(void *argument) {
    // The index is carried in the pointer value itself, so nothing has to outlive the loop that
    // creates the threads.
    int index = (int)(intptr_t)argument;
    char sender[8];
    snprintf(sender, sizeof(sender), "%d", index);
    for (int i = 0; i < kFires; i++) {
        if (NotificationCenter_Fire("Load", "Tick", sender, NULL) != 1)
            OutOfOrder++;
        // The observer ran before the fire returned.
        if (PerThread[index].load() != i + 1)
            OutOfOrder++;
    }
    Finished++;
    return 0;
}

class NotificationThreadTest : public EventEnvTest {
   protected:
    void SetUp() override {
        EventEnvTest::SetUp();
        MainId = Thread_GetCurrentId();
        ObserverCalls = 0;
        OffMainCalls = 0;
        Finished = 0;
        OutOfOrder = 0;
        for (auto &count : PerThread) count = 0;
    }
};

TEST_F(NotificationThreadTest, FiresFromWorkersRunOnTheMainThreadBeforeReturning) {
    NotificationCenter_AddObserver("Load", "Tick", NULL, CountFire);
    ThreadRecord *threads[kThreads] = {};
    for (int i = 0; i < kThreads; i++)
        ASSERT_EQ(1, Thread_Create(&threads[i], (void *)(intptr_t)i, FireMany));
    // Joining here first would hang, since each worker waits inside its fire for this thread to
    // process.
    while (Finished.load() < kThreads) {
        Thread_WaitForWake();
        NotificationCenter_Process();
    }
    for (auto &thread : threads) EXPECT_EQ(1, Thread_Join(-1, &thread));
    EXPECT_EQ(kThreads * kFires, ObserverCalls.load());
    EXPECT_EQ(0, OffMainCalls.load());
    EXPECT_EQ(0, OutOfOrder.load());
    NotificationCenter_RemoveObserver("Load", "Tick", NULL, CountFire);
    NotificationCenter_Process();
}

std::atomic<int32_t> BlockedResult{-1};

uint32_t FireOnce(void *) {
    BlockedResult = NotificationCenter_Fire("Load", "Tick", "0", NULL);
    return 0;
}

TEST_F(NotificationThreadTest, ShutdownReleasesAWorkerWaitingInAFire) {
    BlockedResult = -1;
    ThreadRecord *thread = NULL;
    ASSERT_EQ(1, Thread_Create(&thread, NULL, FireOnce));
    // Wait until the fire is queued; the main thread never processes it.
    for (;;) {
        if (NotificationCenter_GetPendingFireCount() == 1)
            break;
        Thread_WaitForWake();
    }
    NotificationCenter_Shutdown();
    // The bounded wait turns a worker that is never released into a failed expectation instead of
    // a hung test.
    EXPECT_EQ(1, Thread_Join(30000, &thread)) << "the waiting worker was not released";
    EXPECT_EQ(0, BlockedResult.load()) << "a dropped fire reports 0";
    // Started again so that the fixture's own shutdown has a running center to close.
    ASSERT_EQ(1, NotificationCenter_Init());
}

// --- event queue ------------------------------------------------------

std::atomic<int32_t> EventsRun{0};
std::atomic<int32_t> EventsOffMain{0};
std::atomic<int32_t> PostsDone{0};

int CountEvent(void *, void *payload) {
    if (Thread_GetCurrentId() != MainId)
        EventsOffMain++;
    EventsRun += *(int32_t *)payload;
    return 1;
}

uint32_t PostMany(void *) {
    for (int i = 0; i < kFires; i++) {
        int32_t one = 1;
        // The payload is a local that has ended by the time a later drain runs, so the sums come
        // out right only if the queue took the bytes during this call.
        EventQueue_Add(NULL, NULL, &one, sizeof(one), CountEvent);
    }
    PostsDone++;
    return 0;
}

TEST_F(NotificationThreadTest, EventsFromWorkersRunOnTheMainThreadAndWakeIt) {
    EventsRun = 0;
    EventsOffMain = 0;
    PostsDone = 0;
    // The wake counter is not reset here, so the test measures growth: 8 workers times 1000 posts
    // must add 8000.
    int32_t wakes = EventTestWakes;
    ThreadRecord *threads[kThreads] = {};
    for (int i = 0; i < kThreads; i++) ASSERT_EQ(1, Thread_Create(&threads[i], NULL, PostMany));
    // Joining before the drain works here because a post, unlike a fire, does not wait for the
    // main thread.
    for (auto &thread : threads) EXPECT_EQ(1, Thread_Join(-1, &thread));
    EXPECT_EQ(0, EventsRun.load()) << "nothing runs before the drain";
    EXPECT_EQ(wakes + kThreads * kFires, EventTestWakes.load()) << "every due post woke the owner";
    EventQueue_SetTimeBudget(0);
    EXPECT_EQ(1, EventQueue_Process());
    EXPECT_EQ(kThreads * kFires, EventsRun.load());
    EXPECT_EQ(0, EventsOffMain.load());
}

// Posting and draining at the same time: nothing lost, nothing run twice.
TEST_F(NotificationThreadTest, DrainWhilePostingLosesNothing) {
    EventsRun = 0;
    PostsDone = 0;
    ThreadRecord *threads[kThreads] = {};
    for (int i = 0; i < kThreads; i++) ASSERT_EQ(1, Thread_Create(&threads[i], NULL, PostMany));
    // The order of the two reads matters. A worker raises PostsDone after its last post, so once
    // it reads 8 the pending count can no longer grow; read the other way round, a late post could
    // be missed.
    while (PostsDone.load() < kThreads || EventQueue_GetPendingCount(NULL) > 0) {
        Thread_WaitForWake();
        EventQueue_Process();
    }
    for (auto &thread : threads) EXPECT_EQ(1, Thread_Join(-1, &thread));
    EXPECT_EQ(kThreads * kFires, EventsRun.load());
}

// --- configuration from a worker ------------------------------------------

std::atomic<int32_t> Announced{0};
// Holds the value of Announced at the moment the setter returned: 1 means the announcement came
// first, 0 that it did not, and -1 that the worker never got that far.
std::atomic<int32_t> SetterReturned{0};

int CountOptionChanged(void *, const char *, const char *, const char *, Dictionary *info) {
    const char *key = NULL;
    Dictionary_GetStringPtr(info, "key", &key);
    if (key != NULL && strcmp(key, "Worker.Value") == 0 && Thread_GetCurrentId() == MainId)
        Announced++;
    return 1;
}

uint32_t SetFromWorker(void *argument) {
    Config *config = (Config *)argument;
    Config_SetOption(config, "Worker.Value", "%d", 42);
    SetterReturned = Announced.load();
    return 0;
}

TEST_F(NotificationThreadTest, SetterOnAWorkerWaitsForTheAnnouncement) {
    Announced = 0;
    SetterReturned = -1;
    Config *config = NULL;
    Config_Create(&config);
    NotificationCenter_AddObserver("Config", "OptionChanged", NULL, CountOptionChanged);
    ThreadRecord *thread = NULL;
    ASSERT_EQ(1, Thread_Create(&thread, config, SetFromWorker));
    // Polls with a zero wait, because the setter cannot finish until this thread processes its
    // announcement.
    while (Thread_Join(0, &thread) == 0) {
        Thread_WaitForWake();
        NotificationCenter_Process();
    }
    EXPECT_EQ(1, SetterReturned.load()) << "the setter returned before the main thread announced";
    NotificationCenter_RemoveObserver("Config", "OptionChanged", NULL, CountOptionChanged);
    NotificationCenter_Process();
    // The worker borrows this object through its argument, so deletion has to come after the join.
    Config_Delete(&config);
}

}  // namespace
