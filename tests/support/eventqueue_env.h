// eventqueue_env.h - a core, the thread registry with a counting wake hook,
// a tick clock moved by hand and the event queue singleton.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "core/core.h"
#include "core/sync.h"
#include "core/ticks.h"
#include "runtime/eventqueue.h"
#include "platform/thread.h"

inline std::atomic<uint32_t> EventTestTicks{5000};  // milliseconds
inline std::atomic<int32_t> EventTestWakes{0};

inline uint32_t EventTest_ReadTicks(void) {
    return EventTestTicks.load();
}

inline void EventTest_Advance(uint32_t milliseconds) {
    EventTestTicks.fetch_add(milliseconds);
}

inline int EventTest_WakeHook(uint32_t) {
    EventTestWakes.fetch_add(1);
    return 1;
}

class EventEnvTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void SetUp() override {
        ASSERT_EQ(1, Core_Init(0));
        EventTestTicks = 5000;
        EventTestWakes = 0;
        ASSERT_EQ(1, EmuWin_SetTickReader(EventTest_ReadTicks));
        ASSERT_EQ(1, Thread_Init());
        Thread_SetWakeHook(EventTest_WakeHook);
        ASSERT_EQ(1, EventQueue_Init());
    }
    void TearDown() override {
        EventQueue_Deinit();
        EXPECT_EQ(nullptr, GlobalEventQueue);
        Thread_SetWakeHook(NULL);
        Thread_Deinit();
        EmuWin_SetTickReader(NULL);
        Core *core = GlobalCore;
        if (core == nullptr)
            return;
        Core_Deinit();
        EXPECT_EQ(0, core->BlockCount) << "blocks left alive";
        EXPECT_EQ(0, core->BytesInUse);
    }
};
