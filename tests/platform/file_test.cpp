// File: opens (missing, created, locked, append), reads and writes on real
// files, disk-full on /dev/full and on a small tmpfs, descriptor 0, caller
// errors.
#include <gtest/gtest.h>

#define STREAM_TEST_CORE_FLAGS DEBUG_CONSOLE
#include "support/stream_env.h"
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/childprocess.h"
#include "platform/file.h"
#include "platform/filequery.h"

namespace {

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

struct F {
    File *File_ = nullptr;
    F() { File_Create(&File_); }
    ~F() { File_Delete(&File_); }
};

TEST(File, MissingPathFailsAtOnceAndLogsUnlessQuiet) {
    std::string dir = CoreTest_TempDir("missing");
    for (uint32_t quiet : {0u, (uint32_t)FILE_QUIETMISSING}) {
        SCOPED_TRACE(quiet);
        F f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, File_Open(f.File_, (dir + "/nothing.txt").c_str(), FILE_READ | quiet));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(2u, File_GetLastError(f.File_));  // not found
        EXPECT_EQ(0, File_IsOpen(f.File_));
        EXPECT_EQ(std::string::npos, log.find("Retrying"));
        EXPECT_EQ(quiet == 0, log.find("Unable to open (") != std::string::npos);
        Stream *s = nullptr;
        File_GetStream(f.File_, &s);
        EXPECT_EQ(964, Stream_GetErrorCode(s));
        EXPECT_EQ(2u, Stream_GetErrorDetail(s));
    }
}

TEST(File, OpenModesTable) {
    std::string dir = CoreTest_TempDir("modes");
    struct Case {
        const char *Name;
        bool Exists;
        uint32_t Flags;
        int Opens;
        const char *After;  // file contents after writing "XY" (NULL: no write)
        int64_t Position;   // right after the open
    };
    const Case cases[] = {
        {"rw-existing", true, FILE_READ | FILE_WRITE, 1, "XYcdef", 0},
        {"rw-missing", false, FILE_READ | FILE_WRITE, 1, "XY", 0},
        {"rw-append-missing", false, FILE_READ | FILE_WRITE | FILE_APPEND, 0, nullptr, 0},
        {"rw-append-existing", true, FILE_READ | FILE_WRITE | FILE_APPEND, 1, "abcdefXY", 6},
        {"w-existing", true, FILE_WRITE, 1, "XYcdef", 0},  // no truncation without the flag
        {"w-truncate", true, FILE_WRITE | FILE_TRUNCATE, 1, "XY", 0},
        {"w-shared", true, FILE_WRITE | FILE_SHAREREAD | FILE_SHAREWRITE, 1, "XYcdef", 0},
        {"r-existing", true, FILE_READ | FILE_TEXT, 1, nullptr, 0},
        {"w-two-levels", false, FILE_WRITE, 1, "XY", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string path =
            dir + "/" + c.Name + (strcmp(c.Name, "w-two-levels") ? "" : "/a/b") + "/f.bin";
        if (strcmp(c.Name, "w-two-levels"))
            path = dir + "/" + c.Name + ".bin";
        if (c.Exists)
            WriteAll(path, "abcdef");
        F f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.Opens, File_Open(f.File_, path.c_str(), c.Flags));
        testing::internal::GetCapturedStderr();
        if (!c.Opens)
            continue;
        int64_t pos = -1;
        EXPECT_EQ(1, File_Tell(f.File_, &pos));
        EXPECT_EQ(c.Position, pos);
        int64_t statSize = -1;
        File_GetStatSize(f.File_, &statSize);
        EXPECT_EQ(c.Exists ? 6 : 0, statSize);  // before any truncation
        if (c.After) {
            int32_t written = 0;
            EXPECT_EQ(1, File_Write(f.File_, "XY", 2, &written));
            EXPECT_EQ(2, written);
            EXPECT_EQ(1, File_Close(f.File_));
            EXPECT_EQ(c.After, ReadAll(path));
        } else {
            int32_t written = 0;
            testing::internal::CaptureStderr();
            EXPECT_EQ(0, File_Write(f.File_, "XY", 2, &written));  // read-only
            EXPECT_NE(std::string::npos,
                      testing::internal::GetCapturedStderr().find("Failed to write"));
            EXPECT_EQ(6u, File_GetLastError(f.File_));  // EBADF: invalid handle
        }
    }
}

TEST(File, ReadSeekSizeAndTruncate) {
    std::string dir = CoreTest_TempDir("rw");
    std::string path = dir + "/data.bin";
    WriteAll(path, "0123456789");
    F f;
    ASSERT_EQ(1, File_Open(f.File_, path.c_str(), FILE_READ | FILE_WRITE));
    char buf[16];
    int32_t n = 0;
    ASSERT_EQ(1, File_Seek(f.File_, 4, 0));
    int64_t size = 0;
    EXPECT_EQ(1, File_GetSize(f.File_, &size));
    EXPECT_EQ(10, size);
    int64_t pos = 0;
    File_Tell(f.File_, &pos);
    EXPECT_EQ(4, pos);  // GetSize leaves the position
    EXPECT_EQ(1, File_Read(f.File_, buf, 16, &n));
    EXPECT_EQ(6, n);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, File_Read(f.File_, buf, 16, &n));  // end of file: quiet
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, n);
    EXPECT_EQ(0u, File_GetLastError(f.File_));
    ASSERT_EQ(1, File_Seek(f.File_, -3, 2));
    EXPECT_EQ(1, File_Truncate(f.File_));
    EXPECT_EQ(1, File_Flush(f.File_));
    EXPECT_EQ(1, File_Close(f.File_));
    EXPECT_EQ(1, File_Close(f.File_));  // closing a closed file is success
    EXPECT_EQ("0123456", ReadAll(path));
    // Without a file every operation says so and fails.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, File_Read(f.File_, buf, 4, &n));
    EXPECT_EQ(0, File_Seek(f.File_, 0, 0));
    EXPECT_EQ(0, File_Flush(f.File_));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("No file handle is open - cannot read"));
    EXPECT_NE(std::string::npos, log.find("No file handle is open - cannot seek"));
    EXPECT_NE(std::string::npos, log.find("No file handle is open - cannot flush"));
}

// Handle times are time values that pass through the calendar: whole
// seconds from 1970 to 9999; anything else fails with 13 (invalid data) and
// leaves the file's time alone.
TEST(File, HandleTimesTable) {
    std::string path = CoreTest_TempDir("times") + "/t.bin";
    WriteAll(path, "x");
    const struct {
        double Set;
        int Ok;
        double Got;  // what the file then holds
    } cases[] = {
        {1000000000.0, 1, 1000000000.0},  // 2001-09-09 01:46:40
        {0.0, 1, 0.0},
        {1.75, 1, 1.0},                      // the calendar keeps whole seconds
        {13574606400.0, 1, 13574606400.0},   // 2400-02-29 12:00:00
        {253402300800.0, 0, 13574606400.0},  // after 9999-12-31 23:59:59
        {-1.0, 0, 13574606400.0},
        {NAN, 0, 13574606400.0},
        {INFINITY, 0, 13574606400.0},
    };
    F f;
    ASSERT_EQ(1, File_Open(f.File_, path.c_str(), FILE_READ | FILE_WRITE));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Set);
        EXPECT_EQ(c.Ok, File_SetHandleModifiedTime(f.File_, c.Set));
        EXPECT_EQ(c.Ok ? 0u : 13u, File_GetLastError(f.File_));
        double got = -5;
        EXPECT_EQ(1, File_GetHandleModifiedTime(f.File_, &got));
        EXPECT_EQ(c.Got, got);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ((time_t)c.Got, st.st_mtime);
    }
    // A time before 1970 set by another program cannot be given as a time
    // value: 0 and error 13, by handle as by path.
    struct timespec before[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), before, 0));
    double got = -5;
    EXPECT_EQ(0, File_GetHandleModifiedTime(f.File_, &got));
    EXPECT_EQ(0.0, got);
    EXPECT_EQ(13u, File_GetLastError(f.File_));
    uint32_t lastError = 0;
    EXPECT_EQ(0, File_GetModifiedTime(path.c_str(), &got, &lastError));
    EXPECT_EQ(13u, lastError);
    EXPECT_EQ(0, File_SetModifiedTime(path.c_str(), &lastError, -1.0));
    EXPECT_EQ(13u, lastError);
    // Creation time: a value from this run, or 50 where it is not recorded.
    double created = 0;
    if (File_GetHandleCreationTime(f.File_, &created))
        EXPECT_GT(created, 1000000000.0);
    else
        EXPECT_EQ(50u, File_GetLastError(f.File_));
    File_Close(f.File_);
    EXPECT_EQ(0, File_GetHandleModifiedTime(f.File_, &got));  // nothing open
}

// Appending needs a position at the end; where there is none (a pipe) the
// open fails with the seek's error and leaves nothing open.
TEST(File, AppendOpenFailsWhenTheEndCannotBeReached) {
    std::string path = CoreTest_TempDir("fifo") + "/pipe";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    F f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, File_Open(f.File_, path.c_str(), FILE_READ | FILE_WRITE | FILE_APPEND));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, File_IsOpen(f.File_));
    EXPECT_NE(0u, File_GetLastError(f.File_));
    EXPECT_NE(std::string::npos, log.find("Unable to open (" + path + ")"));
    // Without the flag the same pipe opens: only the seek failed.
    EXPECT_EQ(1, File_Open(f.File_, path.c_str(), FILE_READ | FILE_WRITE));
    EXPECT_EQ(1, File_Close(f.File_));
}

TEST(File, DiskFullSetsTheOsError) {
    F f;
    ASSERT_EQ(1, File_Open(f.File_, "/dev/full", FILE_WRITE));
    Stream *s = nullptr;
    File_GetStream(f.File_, &s);
    int32_t written = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, Stream_Write(s, "abc", 3, &written));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to write"));
    EXPECT_EQ(0, written);
    EXPECT_EQ(112u, File_GetLastError(f.File_));
    EXPECT_EQ(964, Stream_GetErrorCode(s));
    EXPECT_EQ(112u, Stream_GetErrorDetail(s));
    File_Close(f.File_);
}

// A real file system that runs full part-way through one write.
class FileTmpfs : public ::testing::Test {
   protected:
    void SetUp() override {
        Dir = CoreTest_TempDir("tmpfs");
        if (mount("none", Dir.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (needs root): " << strerror(errno);
        Mounted = true;
    }
    void TearDown() override {
        if (Mounted) {
            EXPECT_EQ(0, umount(Dir.c_str()));
        }
    }
    std::string Dir;
    bool Mounted = false;
};

TEST_F(FileTmpfs, WritePastTheEndOfTheDiskFailsWith112AndCloses) {
    std::string path = Dir + "/fill.bin";
    std::string data(128 * 1024, 'z');  // twice what fits
    F f;
    ASSERT_EQ(1, File_Open(f.File_, path.c_str(), FILE_WRITE));
    Stream *s = nullptr;
    File_GetStream(f.File_, &s);
    int32_t written = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, File_Write(f.File_, data.data(), (int32_t)data.size(), &written));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to write"));
    EXPECT_EQ(0, written);
    EXPECT_EQ(112u, File_GetLastError(f.File_));
    EXPECT_EQ(964, Stream_GetErrorCode(s));
    EXPECT_EQ(112u, Stream_GetErrorDetail(s));
    // A full disk still lets the file close (so the mount can go).
    EXPECT_EQ(1, File_Close(f.File_));
    EXPECT_EQ(0, File_IsOpen(f.File_));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_LE(st.st_size, 64 * 1024);
}

// A running program's file cannot be opened for writing (ETXTBSY): retried.
TEST(File, BusyExecutableIsRetried) {
    BusyExecutable busy;
    ASSERT_TRUE(busy.Start(CoreTest_TempDir("busy")));
    const std::string &exe = busy.Path;
    F f;
    File_SetRetryCount(f.File_, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, File_Open(f.File_, exe.c_str(), FILE_WRITE));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(32u, File_GetLastError(f.File_));  // sharing violation
    EXPECT_NE(std::string::npos, log.find("Retrying open file (" + exe + ") (0) [Err: 32]"));
    EXPECT_NE(std::string::npos, log.find("Retrying open file (" + exe + ") (1) [Err: 32]"));
    EXPECT_EQ(std::string::npos, log.find(") (2)"));  // no sleep after the last attempt
    EXPECT_NE(std::string::npos, log.find("Unable to open (" + exe + ")"));

    File_SetNoRetry(f.File_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, File_Open(f.File_, exe.c_str(), FILE_WRITE));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, log.find("Retrying"));
}

// A link to a missing file is a missing file: reading fails at once, with
// no retries, and writing creates the file the link names.
TEST(File, DanglingLinkCountsAsMissing) {
    std::string dir = CoreTest_TempDir("dangling");
    std::string link = dir + "/link", target = dir + "/target.txt";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    F f;
    File_SetRetryCount(f.File_, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, File_Open(f.File_, link.c_str(), FILE_READ));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2u, File_GetLastError(f.File_));
    EXPECT_EQ(std::string::npos, log.find("Retrying"));
    ASSERT_EQ(1, File_Open(f.File_, link.c_str(), FILE_WRITE));
    int32_t written = 0;
    EXPECT_EQ(1, File_Write(f.File_, "XY", 2, &written));
    EXPECT_EQ(1, File_Close(f.File_));
    EXPECT_EQ("XY", ReadAll(target));
}

// With descriptor 0 closed the first open gets descriptor 0, which is a
// real file, not "no file".
TEST(File, WorksWithStandardInputClosed) {
    std::string dir = CoreTest_TempDir("fd0");
    std::string path = dir + "/zero.txt";
    EXPECT_EXIT(
        {
            close(0);
            File *f = nullptr;
            File_Create(&f);
            int ok = File_Open(f, path.c_str(), FILE_READ | FILE_WRITE);
            ok = ok && File_IsOpen(f);
            int32_t n = 0;
            ok = ok && File_Write(f, "hello", 5, &n) && File_Seek(f, 0, 0);
            char buf[8] = {0};
            ok = ok && File_Read(f, buf, 8, &n) && n == 5 && memcmp(buf, "hello", 5) == 0;
            ok = ok && File_Close(f) && !File_IsOpen(f);
            ok = ok && fcntl(0, F_GETFD) == -1;  // descriptor 0 really closed again
            ok = ok && File_Open(f, path.c_str(), FILE_READ) && File_Close(f);
            File_Delete(&f);
            _exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileDeathTest, CallerErrorsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir = CoreTest_TempDir("death");
    std::string path = dir + "/x";
    EXPECT_DEATH(
        {
            File *f = nullptr;
            File_Create(&f);
            File_Open(f, path.c_str(), FILE_WRITE | FILE_NOBUFFER);
        },
        "Unbuffered I/O not supported in synchronous files");
    EXPECT_DEATH(
        {
            File *f = nullptr;
            File_Create(&f);
            File_Open(f, path.c_str(), FILE_WRITE);
            File_Open(f, path.c_str(), FILE_WRITE);
        },
        "must be closed before opening");
    EXPECT_DEATH(
        {
            File *f = nullptr;
            File_Create(&f);
            File_Open(f, path.c_str(), FILE_TEXT);
        },
        "Unknown mode \\[4\\]");
}

}  // namespace
