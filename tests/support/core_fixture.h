// core_fixture.h - a core per test, checked for leaks at the end, and helpers
// to read the developer log a test wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/core.h"

// A directory of its own under HOST_TEST_TMP for each test, named without the
// process id so that a death test's child (a new process) finds the same one.
inline std::string CoreTest_TempDir(const char *name) {
    const char *root = getenv("HOST_TEST_TMP");
    std::string base = root != nullptr && root[0] ? root : "/tmp/host-test";
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string suite = info != nullptr ? info->test_suite_name() : "none";
    std::string dir = base + "/" + suite + "." + name;
    std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (system(command.c_str()) != 0)
        ADD_FAILURE() << "cannot create " << dir;
    return dir;
}

inline std::string CoreTest_ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool CoreTest_FileExists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

class CoreTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void SetUp() override { ASSERT_EQ(1, Core_Init(0)); }
    // Core_Deinit frees the core's own tables and pools; whatever is left
    // after it is a leak of the test or of the code under test. The core
    // object is static, so its counters stay readable.
    void TearDown() override {
        Core *core = GlobalCore;
        if (core == nullptr)
            return;
        Core_Deinit();
        EXPECT_EQ(nullptr, GlobalCore);
        EXPECT_EQ(0, core->BlockCount) << "blocks left alive";
        EXPECT_EQ(0, core->BytesInUse);
    }
};
