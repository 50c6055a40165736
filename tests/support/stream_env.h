// stream_env.h - one core for the whole test program of a stream test,
// checked for leaked blocks when the program ends. Define
// STREAM_TEST_CORE_FLAGS before including it to route the log (for
// example DEBUG_CONSOLE to read log lines from stderr).
#pragma once

#include <gtest/gtest.h>

#include "core/core.h"

#ifndef STREAM_TEST_CORE_FLAGS
#define STREAM_TEST_CORE_FLAGS 0
#endif

class StreamCoreEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(1, Core_Init(STREAM_TEST_CORE_FLAGS | DEBUG_CMDLINE));
    }
    void TearDown() override {
        Core *core = GlobalCore;
        if (core == nullptr)
            return;
        Core_Deinit();
        EXPECT_EQ(0, core->BlockCount) << "blocks left alive";
    }
};

inline ::testing::Environment *const StreamCoreEnv =
    ::testing::AddGlobalTestEnvironment(new StreamCoreEnvironment);
