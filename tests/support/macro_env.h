// macro_env.h - a core for the duration of each test of the macro, URL and
// meter tests, checked for leaked blocks at the end.
#pragma once

#include <gtest/gtest.h>

#include "core/core.h"

class CoreEnvTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(1, Core_Init(0)); }
    void TearDown() override {
        Core *core = GlobalCore;
        if (core == nullptr) return;
        Core_Deinit();
        EXPECT_EQ(0, core->BlockCount) << "blocks left alive";
        EXPECT_EQ(0, core->BytesInUse);
    }
};
