// Interop unloading across threads: a plug-in loaded and unloaded several
// times runs its Interop_Unload on a thread of its own each time, the main
// thread frees the module only after that thread ended, and nothing of it
// stays mapped. Also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/interop.h"
#include "runtime/notification.h"
#include "platform/thread.h"
#include "support/core_fixture.h"

static std::mutex RecordLock;
static std::vector<std::string> Records;

extern "C" __attribute__((visibility("default"))) void InteropTestHost_Record(const char *event) {
    std::lock_guard<std::mutex> guard(RecordLock);
    Records.push_back(event);
}

static bool IsMapped(const char *path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr)
        return false;
    return CoreTest_ReadFile("/proc/self/maps").find(resolved) != std::string::npos;
}

class InteropUnload : public CoreTest {
   protected:
    InteropUnload() : CoreTest(0, "interop") {}
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, Interop_AddHostLibraries());
    }
};

TEST_F(InteropUnload, EachCycleUnloadsOnItsOwnThreadAndUnmaps) {
    for (int cycle = 0; cycle < 3; cycle++) {
        SCOPED_TRACE(cycle);
        {
            std::lock_guard<std::mutex> guard(RecordLock);
            Records.clear();
        }
        ASSERT_NE(nullptr, Interop_LoadLibrary(INTEROP_TEST_PLUGIN));
        char id[INTEROP_INSTANCEIDSIZE] = "";
        ASSERT_EQ(1, Interop_NewInstance("Test.Echo", id, 0, nullptr, nullptr));
        ASSERT_EQ(1, Interop_UnloadLibrary(INTEROP_TEST_PLUGIN));
        ASSERT_EQ(1, Interop_ReleaseInstance(id));
        // The bound only stops a hung test; the thread ends when it ends.
        for (int i = 0; i < 60000 && Interop_GetLibraryCount() != 4; i++) {
            Interop_Process();
            usleep(1000);
        }
        ASSERT_EQ(4, Interop_GetLibraryCount());
        EXPECT_FALSE(IsMapped(INTEROP_TEST_PLUGIN));
        std::lock_guard<std::mutex> guard(RecordLock);
        int unloads = 0;
        for (const std::string &r : Records) {
            if (r.rfind("unload:", 0) == 0) {
                unloads++;
                EXPECT_NE(Thread_GetMainId(), (uint32_t)atoi(r.c_str() + 7));
            }
        }
        EXPECT_EQ(1, unloads);
    }
}
