// SysFile: the retrying open shared by File and AsyncFile (what is retried,
// created and reported), positional reads and writes, times kept to the
// nanosecond, and uncached opens where the file system refuses them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/sysfile.h"
#include "core/system.h"
#include "support/core_fixture.h"

namespace {

// What the retrying open told its caller.
struct Calls {
    // Numbers as the open hands them over, in order; the refused-open test shows that the first
    // try counts as 0.
    std::vector<int32_t> Attempts;
    // Grows together with Attempts, so the same index in both belongs to one report.
    std::vector<uint32_t> Errors;
    int Creates = 0;
};

// Receives the address of the test's Calls as context, the last member set in SysFileRetry. It
// just records, so a test can compare the whole sequence of reports once the open has returned.
void OnRetry(void *context, const char *, int32_t attempt, uint32_t error) {
    Calls *calls = (Calls *)context;
    calls->Attempts.push_back(attempt);
    calls->Errors.push_back(error);
}

void OnCreate(void *context, const char *) {
    ((Calls *)context)->Creates++;
}

class SysFileTest : public CoreTest {
   protected:
    // The base fixture is set up first, then the folder is requested, so each test begins with Dir
    // filled in and builds its paths below it.
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("sysfile");
    }
    std::string Dir;
};

TEST_F(SysFileTest, RetryingOpenCreatesOnlyWhatItMayAndNeverRetriesAMissingFile) {
    struct Case {
        const char *Name;
        bool Exists;  // holds "abcdef" beforehand
        uint32_t Flags;
        uint32_t How;
        uint32_t Error;  // 0: opens
        int Creates;     // calls of the Creating step
        int64_t Size;    // reported size
        bool After;      // the file exists afterwards
    };
    // Both emptying rows expect a Size of 6 although the file ends up empty: the open reports the
    // size it found before emptying. The last row passes FILE_TEXT with neither reading nor
    // writing, which is refused with 87 and leaves the existing file in place.
    const Case cases[] = {
        {"read-missing", false, FILE_READ, 0, 2, 0, 0, false},
        {"write-missing", false, FILE_WRITE, SYSFILE_CREATE, 0, 1, 0, true},
        {"truncate-existing", true, FILE_WRITE | FILE_TRUNCATE, SYSFILE_CREATE, 0, 0, 6, true},
        {"empty-existing", true, FILE_WRITE, SYSFILE_CREATE | SYSFILE_EMPTY, 0, 0, 6, true},
        {"neither", true, FILE_TEXT, SYSFILE_CREATE, 87, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row works on a file named after itself, so no row sees what an earlier one created
        // or emptied.
        std::string path = Dir + "/" + c.Name;
        if (c.Exists) {
            ASSERT_EQ(0, system(("printf abcdef > '" + path + "'").c_str()));
        }
        Calls calls;
        // Up to three tries with a wait of 1 between them, then the two callbacks and the context
        // both receive. The short wait costs little should a row retry by mistake.
        SysFileRetry retry = {3, 1, OnRetry, OnCreate, &calls};
        // These starting values differ from each expected result, so the checks below prove that
        // handle, size and error are written on failure as well as on success.
        int32_t handle = 77;
        int64_t size = -1;
        uint32_t error = 77;
        EXPECT_EQ(c.Error == 0, SysFile_OpenRetrying(path.c_str(), c.Flags, c.How, &retry, &handle,
                                                     &size, &error) == 1);
        EXPECT_EQ(c.Error, error);
        EXPECT_EQ(c.Creates, calls.Creates);
        EXPECT_TRUE(calls.Attempts.empty());  // nothing here is worth a retry
        EXPECT_EQ(c.Size, size);
        EXPECT_EQ(c.After, CoreTest_FileExists(path));
        // A refused open must reset the handle and leave the same number in the thread's last
        // error. There is nothing to close, hence the jump to the next row.
        if (c.Error != 0) {
            EXPECT_EQ(SYSFILE_NONE, handle);
            EXPECT_EQ(c.Error, Platform_GetLastError());
            continue;
        }
        // Asks the open handle rather than trusting the reported size: for "truncate-existing" the
        // open said 6, while the file itself must now hold 0 bytes.
        SysFileInfo info;
        ASSERT_EQ(1, SysFile_GetInfo(handle, &info, &error));
        EXPECT_EQ(0, info.Size);  // truncated or created empty
        EXPECT_EQ(1, SysFile_Close(&handle));
    }
}

// An existing file that refuses the open (here a folder opened for
// writing) is tried Tries times and reported between tries, which wait.
TEST_F(SysFileTest, RefusedOpenIsTriedAgainAndReportedBetweenTries) {
    Calls calls;
    // The wait is in milliseconds: three tries have two gaps, and 2 * 500 ms is the 1.0 second
    // checked at the end.
    SysFileRetry retry = {3, 500, OnRetry, OnCreate, &calls};
    int32_t handle = SYSFILE_NONE;
    uint32_t error = 0;
    struct timespec start, end;
    // The monotonic clock is used because a change of the system date during the waits would
    // falsify the measured time.
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(0, SysFile_OpenRetrying(Dir.c_str(), FILE_WRITE, SYSFILE_CREATE, &retry, &handle,
                                      nullptr, &error));
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond difference may be negative, which the sum absorbs: from 5.9 s to 7.0 s gives
    // 2 - 0.9 = 1.1.
    double seconds = (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_EQ(5u, error);
    EXPECT_EQ(SYSFILE_NONE, handle);
    // Three tries give two reports, 0 and 1. The third failure comes back through the return value
    // and error instead, without a callback.
    EXPECT_EQ((std::vector<int32_t>{0, 1}), calls.Attempts);
    EXPECT_EQ((std::vector<uint32_t>{5, 5}), calls.Errors);
    // SYSFILE_CREATE was passed, but the path exists, so the creating step must not be reached.
    EXPECT_EQ(0, calls.Creates);
    EXPECT_GE(seconds, 1.0);  // both waits happened (how long beyond is the machine's)
}

TEST_F(SysFileTest, PositionalReadsAndWritesLeaveThePositionAlone) {
    std::string path = Dir + "/positional.bin";
    int32_t handle = SYSFILE_NONE;
    uint32_t error = 0;
    ASSERT_EQ(1, SysFile_Open(path.c_str(), FILE_READ | FILE_WRITE, SYSFILE_CREATE, 0600, &handle,
                              &error));
    // Written back to front on purpose. Once both writes are done the file has 14 bytes: "head" at
    // 0 to 3, zeros at 4 to 9 and "tail" at 10 to 13.
    ASSERT_EQ(1, SysFile_WriteAt(handle, "tail", 4, 10, &error));  // past the end: a hole
    ASSERT_EQ(1, SysFile_WriteAt(handle, "head", 4, 0, &error));
    int64_t position = -1;
    // Moving by 0 from the current position changes nothing and reports where the handle stands.
    // It must still be 0 after two writes elsewhere.
    ASSERT_EQ(1, SysFile_Seek(handle, 0, 1, &position, &error));
    EXPECT_EQ(0, position);
    char buffer[32];
    uint32_t read = 0;
    // Asks for 32 bytes from offset 2 of 14, so 12 arrive. A short read at the end is a success,
    // and the count tells the caller how much of the buffer is valid.
    ASSERT_EQ(1, SysFile_ReadAt(handle, buffer, sizeof(buffer), 2, &read, &error));
    EXPECT_EQ(std::string("ad\0\0\0\0\0\0tail", 12), std::string(buffer, read));  // to the end
    // Offset 100 lies beyond the end: this too succeeds, with a count of 0 rather than an error.
    ASSERT_EQ(1, SysFile_ReadAt(handle, buffer, 8, 100, &read, &error));
    EXPECT_EQ(0u, read);
    EXPECT_EQ(0, SysFile_Seek(handle, 0, 3, nullptr, &error));
    EXPECT_EQ(87u, error);
    EXPECT_EQ(1, SysFile_Close(&handle));

    // Linux answers each write to /dev/full with "no space left on device", which gives a full
    // disk without filling one. The call must report that as 112.
    ASSERT_EQ(1, SysFile_Open("/dev/full", FILE_WRITE, 0, 0, &handle, &error));
    EXPECT_EQ(0, SysFile_WriteAt(handle, "x", 1, 0, &error));
    EXPECT_EQ(112u, error);
    EXPECT_EQ(1, SysFile_Close(&handle));
}

TEST_F(SysFileTest, TimesAreSetAndReadToTheNanosecond) {
    std::string path = Dir + "/times.bin";
    int32_t handle = SYSFILE_NONE;
    uint32_t error = 0;
    ASSERT_EQ(1, SysFile_Open(path.c_str(), FILE_WRITE, SYSFILE_CREATE, 0640, &handle, &error));
    // The two times differ in seconds and in nanoseconds, so swapped arguments show up, and all
    // nine digits are used, so rounding to microseconds would fail too.
    const SysFileTime accessed = {1000000000, 123456789}, modified = {1200000000, 987654321};
    ASSERT_EQ(1, SysFile_SetTimes(handle, &accessed, &modified, &error));
    SysFileInfo info;
    ASSERT_EQ(1, SysFile_GetInfo(handle, &info, &error));
    EXPECT_EQ(accessed.Seconds, info.Accessed.Seconds);
    EXPECT_EQ(accessed.Nanoseconds, info.Accessed.Nanoseconds);
    EXPECT_EQ(modified.Seconds, info.Modified.Seconds);
    EXPECT_EQ(modified.Nanoseconds, info.Modified.Nanoseconds);
    EXPECT_EQ(0640u & ~(uint32_t)umask(umask(0)), info.Mode);
    EXPECT_EQ(0, info.IsFolder);
    // Without an access time only the modified time moves.
    const SysFileTime later = {1300000000, 0};
    ASSERT_EQ(1, SysFile_SetTimes(handle, nullptr, &later, &error));
    ASSERT_EQ(1, SysFile_GetInfo(handle, &info, &error));
    EXPECT_EQ(accessed.Seconds, info.Accessed.Seconds);
    EXPECT_EQ(later.Seconds, info.Modified.Seconds);
    EXPECT_EQ(1, SysFile_Close(&handle));
}

// Uncached I/O is asked for; where the file system refuses it (tmpfs
// before Linux 6.6, for one) the file is written through instead, and a
// line says so.
TEST_F(SysFileTest, UncachedOpenFallsBackToWriteThroughWhereRefused) {
    // The process number keeps test runs going on at the same time out of each other's folder.
    std::string dir = "/dev/shm/host-sysfile." + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0700) != 0)
        GTEST_SKIP() << "no /dev/shm here: " << strerror(errno);
    std::string probe = dir + "/probe", path = dir + "/uncached.bin";
    // Asks the file system directly whether it takes O_DIRECT. The answer decides what the checks
    // below expect, so the test holds on kernels of either kind.
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
    const bool refused = fd < 0 && errno == EINVAL;
    if (fd >= 0)
        close(fd);
    // Console output has to be switched on before the open, since the fallback line is looked for
    // in the captured stderr. The flags are cleared again afterwards.
    Debug_SetFlags(nullptr, DEBUG_CONSOLE);
    testing::internal::CaptureStderr();
    int32_t handle = SYSFILE_NONE;
    uint32_t error = 0;
    EXPECT_EQ(1, SysFile_Open(path.c_str(), FILE_WRITE | FILE_NOBUFFER, SYSFILE_CREATE, 0600,
                              &handle, &error));
    std::string log = testing::internal::GetCapturedStderr();
    Debug_SetFlags(nullptr, 0);
    // Compares two truths, so it fails in both directions: when the line is missing after a
    // refusal and when it appears although uncached I/O worked.
    EXPECT_EQ(refused, log.find("Unbuffered I/O not supported for [" + path +
                                "]; using write-through") != std::string::npos);
    int flags = fcntl(handle, F_GETFL);
    // Write-through is expected in both cases; O_DIRECT comes on top of it where the file system
    // allows it.
    EXPECT_EQ(O_DSYNC, flags & O_DSYNC);
    EXPECT_EQ(refused ? 0 : O_DIRECT, flags & O_DIRECT);
    EXPECT_EQ(1, SysFile_Close(&handle));
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

TEST_F(SysFileTest, FolderSyncNeedsTheFolder) {
    uint32_t error = 77;
    // The named file need not exist, because it is the folder part of the path that gets synced.
    // The error starts at 77 to show that success sets it to 0.
    EXPECT_EQ(1, SysFile_SyncFolderOf((Dir + "/not-yet-there").c_str(), &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(1, SysFile_SyncFolderOf("relative-name", &error));  // the working folder
    EXPECT_EQ(0, SysFile_SyncFolderOf((Dir + "/missing/file").c_str(), &error));
    EXPECT_EQ(2u, error);
}

}  // namespace
