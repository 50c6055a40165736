// Named mutexes across real processes: an flock(1) holder, kill -9 of the
// holder, two processes of ours, a child started while the lock is held,
// and ownership that outlives Unlock and Close until the thread ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "core/sync.h"
#include "linux/platform-linux.h"

namespace {

class NamedMutexTest : public CoreTest {
   protected:
    std::string Name(const char *what) {
        return std::string("namedmutex-") + what + "-" + std::to_string(getpid());
    }
    std::string LockPath(const std::string &name) {
        char path[512];
        EXPECT_EQ(1, Mutex_GetLockPath(("Local\\" + name).c_str(), path, sizeof(path)));
        return path;
    }
};

// Locks on a thread of its own, which then ends: whatever it held is given
// up with it, as when a holder thread ends.
int LockOnThread(const std::string &name, int32_t timeout) {
    int result = -1;
    std::thread worker([&] {
        NamedMutex *lock = NULL;
        NamedMutex_Create(&lock);
        NamedMutex_SetName(lock, name.c_str());
        result = NamedMutex_Lock(lock, timeout);
        NamedMutex_Delete(&lock);
    });
    worker.join();
    return result;
}

std::string Helper() {
    return PLATFORM_HELPER;
}

TEST_F(NamedMutexTest, FlockHolderExcludesUntilKilled) {
    std::string name = Name("flock");
    std::string path = LockPath(name);
    ChildProcess holder;
    // -o: the lock stays with flock itself, not with the command it runs.
    ASSERT_TRUE(
        holder.Start({"flock", "-o", path, "sh", "-c", "echo held; exec sleep 60"}, {}, true));
    ASSERT_EQ("held", holder.ReadLine());
    EXPECT_EQ(0, LockOnThread(name, 1000));
    EXPECT_EQ(0, LockOnThread(name, 0));
    kill(-holder.Pid, SIGKILL);  // the holder and its command
    holder.Wait();
    EXPECT_EQ(1, LockOnThread(name, 1000));
    // The lock file is private to this user.
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(getuid(), info.st_uid);
    unlink(path.c_str());
}

TEST_F(NamedMutexTest, TwoProcessesExcludeEachOther) {
    std::string name = Name("pair");
    ChildProcess first;
    ASSERT_TRUE(first.Start({Helper(), "lock", name, "0"}));
    ASSERT_EQ("locked 1", first.ReadLine());
    ChildProcess second;
    ASSERT_TRUE(second.Start({Helper(), "lock", name, "200"}));
    EXPECT_EQ("locked 0", second.ReadLine());
    EXPECT_EQ(0, second.Wait());
    EXPECT_EQ(0, LockOnThread(name, 0));
    EXPECT_EQ(0, first.Wait());  // its stdin closed: it lets go and ends
    EXPECT_EQ(1, LockOnThread(name, 0));
    unlink(LockPath(name).c_str());
}

TEST_F(NamedMutexTest, ChildStartedWhileHeldHoldsNothing) {
    std::string name = Name("child");
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({Helper(), "lock", name, "0", "spawn"}));
    std::string childLine = holder.ReadLine();
    ASSERT_EQ(0u, childLine.rfind("child ", 0)) << childLine;
    pid_t child = (pid_t)atoi(childLine.c_str() + 6);
    ASSERT_EQ("locked 1", holder.ReadLine());
    EXPECT_EQ(0, holder.Wait());
    // The holder is gone and its child still runs: the lock is free.
    EXPECT_EQ(0, kill(child, 0));
    EXPECT_EQ(1, LockOnThread(name, 0));
    kill(child, SIGKILL);
    unlink(LockPath(name).c_str());
}

TEST_F(NamedMutexTest, OwnershipOutlivesUnlockAndCloseUntilTheThreadEnds) {
    std::string name = Name("owner");
    int results[4] = {-1, -1, -1, -1};
    std::thread owner([&] {
        NamedMutex *lock = NULL;
        NamedMutex_Create(&lock);
        NamedMutex_SetName(lock, name.c_str());
        results[0] = NamedMutex_Lock(lock, 0);
        NamedMutex_Unlock(lock);
        ChildProcess other;
        other.Start({Helper(), "lock", name, "0"});
        results[1] = other.ReadLine() == "locked 1";
        other.Wait();
        NamedMutex_Close(lock);
        ChildProcess third;
        third.Start({Helper(), "lock", name, "0"});
        results[2] = third.ReadLine() == "locked 1";
        third.Wait();
        results[3] = NamedMutex_Lock(lock, 0);  // reopened by name
        NamedMutex_Delete(&lock);
    });
    owner.join();
    EXPECT_EQ(1, results[0]);
    EXPECT_EQ(0, results[1]);  // still held after Unlock
    EXPECT_EQ(0, results[2]);  // and after Close
    EXPECT_EQ(1, results[3]);
    ChildProcess after;
    ASSERT_TRUE(after.Start({Helper(), "lock", name, "0"}));
    EXPECT_EQ("locked 1", after.ReadLine());  // the owner thread has ended
    after.Wait();
    unlink(LockPath(name).c_str());
}

TEST_F(NamedMutexTest, LockFileNamesStayInsideTheRuntimeDirectory) {
    struct {
        const char *name;
        const char *file;
    } cases[] = {
        {"Local\\plain-name_1", "Local%5Cplain-name_1.lock"},
        {"Local\\../../etc/passwd", "Local%5C..%2F..%2Fetc%2Fpasswd.lock"},
        {"..", "%2E..lock"},
        {"a b\n", "a%20b%0A.lock"},
    };
    char directory[320];
    ASSERT_EQ(1, PlatformLinux_GetRuntimeDirectory(directory, sizeof(directory)));
    for (const auto &c : cases) {
        char path[512];
        ASSERT_EQ(1, Mutex_GetLockPath(c.name, path, sizeof(path)));
        EXPECT_EQ(std::string(directory) + c.file, path);
    }
    std::string longName(300, 'x');
    char path[512];
    ASSERT_EQ(1, Mutex_GetLockPath(longName.c_str(), path, sizeof(path)));
    EXPECT_LT(strlen(strrchr(path, '/')), 255u);  // fits a file name
}

}  // namespace
