// eventqueue_env.h - the host's services up to the event queue (the thread
// registry, the meters and the notification center with it), a tick clock
// moved by hand and a wake hook that counts.
#pragma once

#include <atomic>

#include "platform/thread.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"

inline std::atomic<int32_t> EventTestWakes{0};

inline int EventTest_WakeHook(uint32_t) {
    EventTestWakes.fetch_add(1);
    return 1;
}

class EventEnvTest : public CoreTest {
   protected:
    EventEnvTest() : CoreTest(0, "events") {}
    void SetUp() override {
        EventTestWakes = 0;
        ASSERT_EQ(1, ManualClock_Start(5000));
        CoreTest::SetUp();
        Thread_SetWakeHook(EventTest_WakeHook);
    }
    void TearDown() override {
        Thread_SetWakeHook(NULL);
        CoreTest::TearDown();
        EXPECT_EQ(nullptr, GlobalEventQueue);
        EXPECT_EQ(nullptr, GlobalNotificationCenter);
    }
};
