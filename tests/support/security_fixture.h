// security_fixture.h - a core per test with the log on the console, so a
// test can capture the messages on stderr; leaks are checked at the end.
#pragma once

#include <gtest/gtest.h>

#include "core/core.h"

class SecurityTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void SetUp() override { ASSERT_EQ(1, Core_Init(DEBUG_CONSOLE | DEBUG_CMDLINE)); }
    void TearDown() override {
        Core *core = GlobalCore;
        if (core == nullptr)
            return;
        Core_Deinit();
        EXPECT_EQ(0, core->BlockCount) << "blocks left alive";
        EXPECT_EQ(0, core->BytesInUse);
    }
};
