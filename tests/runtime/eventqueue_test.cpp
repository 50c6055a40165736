// Event queue: due times, flush and removal by instance, the drain's time
// budget, walks that survive callbacks changing the list, payload limits.
#include <string.h>

#include <string>
#include <vector>

#include "support/eventqueue_env.h"

namespace {

// Exercises the event queue through its public calls, on a clock that the tests advance by hand.
// Post wraps a Record and queues it; when a drain or a flush calls LogEvent, the instance name and
// the value go into RunLog, which leaves an ordered trace such as A1, B2 to compare. The fixture
// clears RunLog before each test, and wake-ups of the owner are read from EventTestWakes as a
// difference. Other callbacks repost, remove or flush from inside a drain, so that the list
// changes under the walk.
struct Record {
    char Label;
    int32_t Value;
};

struct Instance {
    std::vector<std::string> *Log;
    char Name;
};

std::vector<std::string> RunLog;

int LogEvent(void *instance, void *payload) {
    Instance *self = (Instance *)instance;
    Record *record = (Record *)payload;
    // The letter comes from the instance pointer and the number from the payload, so "A1" shows
    // that both reached the callback together.
    RunLog.push_back(std::string(1, self->Name) + std::to_string(record->Value));
    return 1;
}

// A negative dueTime, the default, queues the event without a time. Zero or more is an absolute
// time in seconds on the Time_GetTickSeconds clock, not a delay. The record lives on this stack
// frame, so this relies on the queue copying it during the call.
void Post(Instance *instance, int32_t value, double dueTime = -1) {
    Record record = {instance->Name, value};
    if (dueTime < 0)
        EventQueue_Add(NULL, instance, &record, sizeof(record), LogEvent);
    else
        EventQueue_AddAtTime(NULL, instance, &record, sizeof(record), LogEvent, dueTime);
}

class EventQueueTest : public EventEnvTest {
   protected:
    void SetUp() override {
        EventEnvTest::SetUp();
        RunLog.clear();
    }
    Instance A{&RunLog, 'A'};
    Instance B{&RunLog, 'B'};
};

TEST_F(EventQueueTest, EmptyDrainAnswersAtOnce) {
    EXPECT_EQ(1, EventQueue_Process());
    EXPECT_TRUE(RunLog.empty());
}

TEST_F(EventQueueTest, LaterEventNeitherRunsNorWakesEarly) {
    int32_t wakes = EventTestWakes;
    Post(&A, 1, Time_GetTickSeconds() + 2.0);
    EXPECT_EQ(wakes, EventTestWakes.load()) << "a post due later must not wake the owner";
    // The clock stands at 0, 1000 and 1999 ms after the post, each still short of 2 s. The zero
    // step drains at the very moment of posting.
    for (uint32_t step : {0u, 1000u, 999u}) {
        ManualClock_Advance(step);
        EXPECT_EQ(1, EventQueue_Process());
        EXPECT_TRUE(RunLog.empty()) << "ran early after " << step;
    }
    ManualClock_Advance(1);  // exactly 2 s after the post
    EXPECT_EQ(1, EventQueue_Process());
    EXPECT_EQ(std::vector<std::string>({"A1"}), RunLog);

    Post(&B, 2);
    EXPECT_EQ(wakes + 1, EventTestWakes.load()) << "a due post wakes the owner";
}

TEST_F(EventQueueTest, RemoveInstanceDropsOnlyItsEvents) {
    Post(&A, 1);
    Post(&A, 2);
    Post(&A, 3);
    Post(&B, 4);
    // Three events go, yet the answer is 1: the result is a success flag, not a count.
    EXPECT_EQ(1, EventQueue_RemoveInstance(NULL, &A));
    EXPECT_EQ(1, EventQueue_GetPendingCount(NULL));
    EXPECT_EQ(1, EventQueue_Process());
    EXPECT_EQ(std::vector<std::string>({"B4"}), RunLog);
    EXPECT_EQ(0, EventQueue_GetPendingCount(NULL));
}

TEST_F(EventQueueTest, FlushRunsPendingEventsOfInstanceInOrderDueOrNot) {
    double now = Time_GetTickSeconds();
    // A1 is due at 50 s and A4 at 10 s, yet A1 runs first: a flush follows the order of posting,
    // not the due times.
    Post(&A, 1, now + 50);
    Post(&B, 2);
    Post(&A, 3);
    Post(&A, 4, now + 10);
    EXPECT_EQ(1, EventQueue_FlushInstance(NULL, &A));
    EXPECT_EQ(std::vector<std::string>({"A1", "A3", "A4"}), RunLog);
    EXPECT_EQ(1, EventQueue_GetPendingCount(NULL));
}

// Costs 60 ms of the manual clock and no real time, so the budget tests do not depend on the speed
// of the machine.
int SlowEvent(void *, void *) {
    RunLog.push_back("slow");
    ManualClock_Advance(60);
    return 1;
}

TEST_F(EventQueueTest, BudgetStopsDrainAfterTheEventThatUsedItUp) {
    for (int i = 0; i < 5; i++) EventQueue_Add(NULL, &A, NULL, 0, SlowEvent);
    int32_t wakes = EventTestWakes;
    struct Step {
        int result;
        size_t total;
    };
    // Each row is one drain: its result and the events run so far. One event (60 ms) does not use
    // up the budget and two (120 ms) do, so five events run as 2, 2 and 1. A drain that stops
    // early answers 0, the one that finishes answers 1.
    const Step steps[] = {{0, 2}, {0, 4}, {1, 5}};
    for (const Step &step : steps) {
        EXPECT_EQ(step.result, EventQueue_Process());
        EXPECT_EQ(step.total, RunLog.size());
    }
    EXPECT_EQ(wakes + 2, EventTestWakes.load()) << "a stopped drain wakes the owner";
}

TEST_F(EventQueueTest, UnlimitedBudgetRunsEverything) {
    // Zero means no limit: all five events, 300 ms together, run in a single drain.
    EventQueue_SetTimeBudget(0);
    for (int i = 0; i < 5; i++) EventQueue_Add(NULL, &A, NULL, 0, SlowEvent);
    EXPECT_EQ(1, EventQueue_Process());
    EXPECT_EQ(5u, RunLog.size());
}

// Callbacks that change the list while the walk stands on it.
int RepostEvent(void *instance, void *payload) {
    LogEvent(instance, payload);
    // The new event goes to LogEvent, not back to RepostEvent, so the chain ends after one repost.
    // Adding 10 turns 1 into 11 and tells the two runs apart.
    Post((Instance *)instance, ((Record *)payload)->Value + 10);
    return 1;
}

int RemoveBEvent(void *instance, void *payload) {
    LogEvent(instance, payload);
    Instance *b = *(Instance **)((char *)payload + sizeof(Record));
    EventQueue_RemoveInstance(NULL, b);
    return 1;
}

// The flush is a second walk inside the drain's own: B's events run to their end before the outer
// walk goes on.
int FlushBEvent(void *instance, void *payload) {
    LogEvent(instance, payload);
    Instance *b = *(Instance **)((char *)payload + sizeof(Record));
    EventQueue_FlushInstance(NULL, b);
    return 1;
}

// RemoveBEvent and FlushBEvent find Target by stepping sizeof(Record) past the payload, so Head
// must stay first with no padding after it. Record takes 8 bytes (a char, 3 of padding, an
// int32_t), which suits the alignment of a pointer.
struct WithTarget {
    Record Head;
    Instance *Target;
};

TEST_F(EventQueueTest, EventsPostedDuringDrainWaitForTheNext) {
    Record record = {'A', 1};
    EventQueue_Add(NULL, &A, &record, sizeof(record), RepostEvent);
    Post(&B, 2);
    EXPECT_EQ(1, EventQueue_Process());
    EXPECT_EQ(std::vector<std::string>({"A1", "B2"}), RunLog);
    EXPECT_EQ(1, EventQueue_Process());
    EXPECT_EQ(std::vector<std::string>({"A1", "B2", "A11"}), RunLog);
}

TEST_F(EventQueueTest, CallbackRemovingOrFlushingTheNextEventKeepsWalkSound) {
    struct Case {
        const char *name;
        EventQueueCallback callback;
        std::vector<std::string> expected;
    };
    // The list is A1, B2, A3, B4. Removing B inside A1 leaves only A3; flushing B there runs B2
    // and B4 before A1 returns, so both come ahead of A3.
    const Case cases[] = {
        {"remove", RemoveBEvent, {"A1", "A3"}},
        {"flush", FlushBEvent, {"A1", "B2", "B4", "A3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunLog.clear();
        WithTarget first = {{'A', 1}, &B};
        EventQueue_Add(NULL, &A, &first, sizeof(first), c.callback);
        Post(&B, 2);
        Post(&A, 3);
        Post(&B, 4);
        EXPECT_EQ(1, EventQueue_Process());
        EXPECT_EQ(c.expected, RunLog);
        EXPECT_EQ(0, EventQueue_GetPendingCount(NULL));
    }
}

std::string Received;

// Reads the payload as a C string, so the size queued has to include the terminating zero.
int CopyPayload(void *, void *payload) {
    Received.assign((const char *)payload);
    return 1;
}

TEST_F(EventQueueTest, LargestPayloadIsCopiedWhole) {
    // One character short of the limit, because the zero byte that c_str() supplies fills the last
    // place.
    std::string text(EVENTQUEUE_MAXPAYLOADSIZE - 1, 'x');
    text[0] = 'a';
    text[text.size() - 1] = 'z';
    EXPECT_EQ(1, EventQueue_Add(NULL, &A, text.c_str(), EVENTQUEUE_MAXPAYLOADSIZE, CopyPayload));
    text.assign(text.size(), '-');  // the queue holds its own copy
    EXPECT_EQ(1, EventQueue_Process());
    ASSERT_EQ((size_t)EVENTQUEUE_MAXPAYLOADSIZE - 1, Received.size());
    EXPECT_EQ('a', Received.front());
    EXPECT_EQ('z', Received.back());
}

TEST_F(EventQueueTest, OneByteOverTheLargestPayloadIsFatal) {
    static char block[EVENTQUEUE_MAXEVENTSIZE];
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run itself.
    EXPECT_EXIT(EventQueue_Add(NULL, &A, block, EVENTQUEUE_MAXPAYLOADSIZE + 1, CopyPayload),
                ::testing::ExitedWithCode(1), "Event exceed max size");
}

TEST_F(EventQueueTest, DeleteDropsPendingEventsUnrun) {
    Post(&A, 1);
    Post(&B, 2, Time_GetTickSeconds() + 100);
    EventQueue_Deinit();
    EXPECT_TRUE(RunLog.empty());
    EXPECT_EQ(1, EventQueue_Init());  // the fixture deletes it again
}

}  // namespace
