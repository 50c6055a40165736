// core_fixture.h - the services a test runs on (the core, and above the core
// layer the host's rows up to a name), started for each test by CoreTest or
// once for a whole program by CoreEnvironment, and checked for leaks once
// the core ended.
#pragma once

#include <gtest/gtest.h>

#include "core/core.h"
#include "support/services.h"
#include "support/testfiles.h"

inline MemoryStatistics CoreTest_GetMemoryStatistics(void) {
    MemoryStatistics statistics;
    Memory_GetStatistics(&statistics);
    return statistics;
}

// The threads of this process now. A thread leaves the count only once it
// has ended completely, after the last of its own code.
inline int CoreTest_CountThreads(void) {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        count++;
    }
    return count;
}

// Stops the services. The core frees its own tables and pools as it ends,
// so a block still counted after it is a leak of the test or of the code
// under test. A test that ended the core itself is not checked.
inline void CoreTest_StopServices(void) {
    bool running = Core_IsInitialized();
    Support_StopServices();
    EXPECT_FALSE(Core_IsInitialized());
    if (!running)
        return;
    MemoryStatistics ended = CoreTest_GetMemoryStatistics();
    EXPECT_EQ(0, ended.BlockCount) << "blocks left alive";
    EXPECT_EQ(0, ended.BytesInUse);
}

// A fixture that needs more than the core names the last row it needs and
// the flags in its constructor.
class CoreTest : public ::testing::Test {
   protected:
    explicit CoreTest(uint32_t flags = 0, const char *upTo = "core") : Flags(flags), UpTo(upTo) {}
    // A death test's child runs the test again from its start instead of
    // sharing the parent's threads.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void SetUp() override { ASSERT_EQ(1, Support_StartServices(Flags, UpTo)); }
    void TearDown() override { CoreTest_StopServices(); }
    uint32_t Flags;
    const char *UpTo;
};

// The same services once for every test of a program; register it with
// ::testing::AddGlobalTestEnvironment.
class CoreEnvironment : public ::testing::Environment {
   public:
    explicit CoreEnvironment(uint32_t flags = 0, const char *upTo = "core")
        : Flags(flags), UpTo(upTo) {}
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(1, Support_StartServices(Flags, UpTo));
    }
    void TearDown() override { CoreTest_StopServices(); }

   private:
    uint32_t Flags;
    const char *UpTo;
};

// The services up to the platform and a fresh folder of the test's own.
class PlatformFolderTest : public CoreTest {
   protected:
    explicit PlatformFolderTest(const char *folder) : CoreTest(0, "platform"), Folder(folder) {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir(Folder);
    }
    const char *Folder;
    std::string Dir;
};
