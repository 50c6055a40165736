// Children started, ended, closed and reaped from several threads at once:
// the list of live children stays whole and no child stays a zombie.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/reaper.h"
#include "support/registry_hives.h"

namespace {

class ProcessConcurrencyTest : public RegistryHivesTest {
   protected:
    ProcessConcurrencyTest() : RegistryHivesTest("registry") {}
};

TEST_F(ProcessConcurrencyTest, StartsClosesTerminatesAndReapsTogether) {
    const int threads = 4, rounds = 12;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; i++) {
                ProcessHandle *process = NULL;
                // Odd rounds: a child that runs on, ended by id; even: one
                // that ends at once and is closed perhaps before it ends.
                const char *arguments = i % 2 ? "60" : "0";
                if (!Platform_Execute("/bin/sleep", arguments, "", PLATFORM_EXECUTE_ASINVOKER,
                                      &process)) {
                    failures[t]++;
                    continue;
                }
                if (i % 2 && !Platform_ProcessTerminate(Platform_ProcessGetId(process), 5))
                    failures[t]++;
                Platform_ProcessIsRunning(process);
                Platform_ProcessClose(&process);
                Platform_ProcessReap();
            }
        });
    }
    for (std::thread &worker : workers) worker.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(0, failures[t]) << t;
    EXPECT_EQ(0u, Support_ReapAll());
    std::string listed = Support_ListChildren();
    EXPECT_EQ(std::string::npos, listed.find(" Z")) << listed;
}

}  // namespace
