// Registry writers in other processes: a writer killed at any moment
// leaves a value file that reads whole (the old or the new one), and two
// processes writing one key at once lose none of each other's values.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "platform/registry-os.h"
#include "platform/registry.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/registry_hives.h"

class RegistryProcesses : public RegistryHivesTest {
   protected:
    RegistryProcesses() : RegistryHivesTest("platform") {}
    // The values of the user key, or -1 when it does not read.
    int32_t CountValues(const char *path) {
        PlatformRegistryKey *key = NULL;
        if (!Platform_RegistryOpenKey(&key, 0, 1, path, PLATFORM_REGISTRYMODE_READ))
            return -1;
        char name[REGISTRY_PATHSIZE];
        uint8_t data[REGISTRY_ENUMDATASIZE];
        uint32_t size = 0, type = 0;
        int32_t count = 0;
        while (Platform_RegistryEnumValue(key, (uint32_t)count, name, data, &size, &type)) count++;
        Platform_RegistryCloseKey(&key);
        return count;
    }
};

TEST_F(RegistryProcesses, WriterKilledAtRandomMomentsLeavesReadableFiles) {
    srand(16);
    for (int round = 0; round < 200; round++) {
        ChildProcess writer;
        ASSERT_TRUE(writer.Start({PLATFORM_HELPER, "regloop", Hives, "Crash"}));
        ASSERT_EQ("ready", writer.ReadLine());
        struct timespec pause = {0, (long)(rand() % 20000) * 1000};
        nanosleep(&pause, NULL);
        kill(writer.Pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, writer.Wait());
        ASSERT_GE(CountValues("Crash"), 0) << "round " << round;
    }
}

TEST_F(RegistryProcesses, TwoWritersOfOneKeyLoseNothing) {
    // 2,000 synced replacements: in memory where there is a tmpfs, as the
    // lock and not the disk is under test here.
    char shared[] = "/dev/shm/registry-test-XXXXXX";
    if (mkdtemp(shared) != NULL)
        UseHives(shared);
    ChildProcess first, second;
    ASSERT_TRUE(first.Start({PLATFORM_HELPER, "regset", Hives, "Shared", "a", "1000"}));
    ASSERT_TRUE(second.Start({PLATFORM_HELPER, "regset", Hives, "Shared", "b", "1000"}));
    EXPECT_EQ("failed 0", first.ReadLine());
    EXPECT_EQ("failed 0", second.ReadLine());
    EXPECT_EQ(0, first.Wait());
    EXPECT_EQ(0, second.Wait());
    EXPECT_EQ(2000, CountValues("Shared"));
    if (Hives == shared)
        CoreTest_RemoveAll(Hives);
}
