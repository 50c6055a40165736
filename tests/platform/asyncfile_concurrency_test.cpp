// AsyncFile on the worker pool: many files and writes against a model,
// references held by outstanding requests, end of file, disk full, the
// descriptor that must not be reused while writes are queued, and the
// attributes of an open file.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "platform/asyncfile-os.h"
#include "platform/asyncfile.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "platform/ioworker.h"
#include "platform/thread.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Polls about once a millisecond, for two minutes at least, and asks once more at the end, so a
// condition that turns true during the last sleep still counts. The condition is evaluated many
// times and must not change anything.
template <typename F>
bool WaitFor(F done) {
    for (int i = 0; i < 120000 && !done(); i++) usleep(1000);
    return done();
}

// What the callbacks saw.
struct Results {
    // Raised last by Record, so a test that sees the expected count can read the other fields as
    // final. The workers write here through a plain pointer: a Results must outlive every request
    // queued with it.
    std::atomic<int> Done{0};
    std::atomic<int> Failed{0};
    std::atomic<uint32_t> LastError{0};
    std::atomic<uint64_t> Bytes{0};
};

// The completion callback for reads and writes alike; context is the Results handed over with the
// request. It runs on the pool, possibly for several requests at once, hence the atomics.
void Record(AsyncFile *file, void *context, uint32_t, uint32_t, void *, uint32_t transferred,
            uint32_t error) {
    Results *r = (Results *)context;
    uint32_t flags = 0;
    AsyncFile_GetOpenFlags(file, &flags);  // the file must still be alive here
    r->Bytes += transferred;
    if (error != 0) {
        r->Failed++;
        r->LastError = error;
    }
    // Must stay the last step. Counted any earlier, a waiting test could check the bytes and
    // errors, or leave and destroy the Results, while this call is still using them.
    r->Done++;
}

// Every service up to the async files, on four I/O workers.
class AsyncFileTest : public CoreTest {
   protected:
    AsyncFileTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        // Set before CoreTest::SetUp brings the services up, and put back to 0 after they are
        // down, so the count does not carry over into other fixtures.
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
    }
    void TearDown() override {
        // A deleted file lives on until its last request is done, so the count must reach zero
        // before the services go away. A handle that a test did not delete fails here, after the
        // full wait.
        EXPECT_TRUE(WaitFor([] { return AsyncFile_GetLiveCount() == 0; }));
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
};

// Each slot of a file is written at most once, so the result does not depend on the order in which
// the workers finish, and one model per file is enough.
TEST_F(AsyncFileTest, RandomWritesOfManyFilesMatchTheModel) {
    // 1,000 writes into 1,200 slots leave 200 slots per file unused, so most files get holes
    // between their blocks.
    const int files = 16, writes = 1000, slots = 1200, block = 4096;
    std::string dir = CoreTest_TempDir("model");
    // The fixed seed gives the same slots and bytes on each run, so a failure can be repeated.
    std::mt19937 rng(20261216);
    std::vector<AsyncFile *> handles(files);
    std::vector<std::vector<uint8_t>> model(files);
    std::vector<std::vector<uint8_t>> data(files);
    std::vector<std::vector<int>> orders(files);
    Results results;
    uint32_t osError = 0;
    for (int f = 0; f < files; f++) {
        ASSERT_EQ(1, AsyncFile_Create(&handles[(size_t)f]));
        std::string path = dir + "/f" + std::to_string(f) + ".bin";
        ASSERT_EQ(
            1, AsyncFile_Open(handles[(size_t)f], path.c_str(), FILE_READ | FILE_WRITE, &osError));
        std::vector<int> order(slots);
        for (int i = 0; i < slots; i++) order[(size_t)i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        orders[(size_t)f] = order;
        // The queued writes point into these buffers, so each is sized once, before the first
        // write is queued, and lives until all have completed.
        data[(size_t)f].resize((size_t)writes * block);
        int maxSlot = 0;
        for (int w = 0; w < writes; w++) maxSlot = std::max(maxSlot, order[(size_t)w]);
        // The file ends after the highest slot in use: if that is 1198, the model has 1,199
        // blocks. Slots below it that were never written stay zero, which is how a hole in a file
        // reads.
        model[(size_t)f].assign((size_t)(maxSlot + 1) * block, 0);
        for (int w = 0; w < writes; w++) {
            uint8_t *p = &data[(size_t)f][(size_t)w * block];
            for (int i = 0; i < block; i++) p[i] = (uint8_t)rng();
            int64_t offset = (int64_t)order[(size_t)w] * block;
            memcpy(&model[(size_t)f][(size_t)offset], p, block);
        }
    }
    // Queue everything at once: writes of all files interleave on the workers.
    for (int w = 0; w < writes; w++)
        for (int f = 0; f < files; f++)
            ASSERT_EQ(1, AsyncFile_Write(handles[(size_t)f], &data[(size_t)f][(size_t)w * block],
                                         (int64_t)orders[(size_t)f][(size_t)w] * block, block,
                                         &results, Record));
    ASSERT_TRUE(WaitFor([&] { return results.Done.load() == files * writes; }));
    EXPECT_EQ(0, results.Failed.load());
    // 16 * 1,000 * 4,096 = 65,536,000 bytes; a write cut short would lower the sum even if it
    // reported no error.
    EXPECT_EQ((uint64_t)files * writes * block, results.Bytes.load());
    // Read every file back in 4 KiB requests and compare; cmp checks the
    // files on disk against the model written by the test.
    for (int f = 0; f < files; f++) {
        SCOPED_TRACE(f);
        // A request counts as pending until its callback has returned, and
        // the callback is what counted it done: wait for the count to drop.
        EXPECT_TRUE(WaitFor([&] { return AsyncFile_GetPendingWrites(handles[(size_t)f]) == 0; }));
        // Filled with 0xee, so a block that no read has touched differs from the model even where
        // the model holds zeros.
        std::vector<uint8_t> back(model[(size_t)f].size(), 0xee);
        Results reads;
        int blocks = (int)(back.size() / block);
        for (int b = 0; b < blocks; b++)
            AsyncFile_Read(handles[(size_t)f], &back[(size_t)b * block], (int64_t)b * block, block,
                           &reads, Record);
        ASSERT_TRUE(WaitFor([&] { return reads.Done.load() == blocks; }));
        EXPECT_EQ(0, reads.Failed.load());
        EXPECT_TRUE(back == model[(size_t)f]);
        std::string modelPath = dir + "/model" + std::to_string(f) + ".bin";
        // The temporary stream is closed at the end of this statement, so the model file is
        // complete before cmp opens it.
        std::ofstream(modelPath, std::ios::binary)
            .write((const char *)model[(size_t)f].data(), (std::streamsize)model[(size_t)f].size());
        std::string path = dir + "/f" + std::to_string(f) + ".bin";
        EXPECT_EQ(0, system(("cmp -s '" + path + "' '" + modelPath + "'").c_str()));
        // The meter counts for this handle alone: 1,000 * 4,096 = 4,096,000 bytes written, and the
        // whole file read once, holes included.
        uint64_t metered = 0, written = 0;
        MeterRW *meter = nullptr;
        ASSERT_EQ(1, AsyncFile_GetMeter(handles[(size_t)f], &meter));
        MeterRW_GetBytes(meter, &metered, &written);
        EXPECT_EQ((uint64_t)writes * block, written);
        EXPECT_EQ((uint64_t)back.size(), metered);
        AsyncFile_Delete(&handles[(size_t)f]);
    }
}

// The owner lets go while up to 100 reads are still queued. Each request holds its own reference,
// so the file must last until the final callback, where Record still calls into it.
TEST_F(AsyncFileTest, OwnerReleaseWithReadsOutstandingIsSafe) {
    std::string dir = CoreTest_TempDir("release");
    std::string path = dir + "/r.bin";
    std::ofstream(path, std::ios::binary) << std::string(100 * 512, 'r');
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    ASSERT_EQ(1, AsyncFile_Open(file, path.c_str(), FILE_READ, &osError));
    std::vector<char> buffers(100 * 512);
    Results results;
    for (int i = 0; i < 100; i++)
        AsyncFile_Read(file, &buffers[(size_t)i * 512], i * 512, 512, &results, Record);
    AsyncFile_Delete(&file);  // the last reference of the owner
    EXPECT_EQ(nullptr, file);
    // The reads fill local buffers and count into a local Results, so the test must not leave
    // before all 100 callbacks have run.
    ASSERT_TRUE(WaitFor([&] { return results.Done.load() == 100; }));
    EXPECT_EQ(0, results.Failed.load());
    EXPECT_EQ(100u * 512, results.Bytes.load());
    EXPECT_EQ(std::string(100 * 512, 'r'), std::string(buffers.begin(), buffers.end()));
}

// Tells two cases apart: a read that starts behind the end and one that merely runs over it. Both
// complete without an error, and the byte count alone shows how much there was.
TEST_F(AsyncFileTest, ReadPastTheEndIsNoError) {
    std::string dir = CoreTest_TempDir("eof");
    std::string path = dir + "/e.bin";
    std::ofstream(path, std::ios::binary) << "0123456789";
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    ASSERT_EQ(1, AsyncFile_Open(file, path.c_str(), FILE_READ, &osError));
    char buf[64];
    Results past, partial;
    // Offset 1000 lies behind the 10 bytes of the file, so the callback gets 0 bytes and error 0.
    AsyncFile_Read(file, buf, 1000, 64, &past, Record);
    ASSERT_TRUE(WaitFor([&] { return past.Done.load() == 1; }));
    EXPECT_EQ(0u, past.Bytes.load());
    EXPECT_EQ(0, past.Failed.load());
    // From offset 4 there are 10 - 4 = 6 bytes left of the 64 asked for.
    AsyncFile_Read(file, buf, 4, 64, &partial, Record);
    ASSERT_TRUE(WaitFor([&] { return partial.Done.load() == 1; }));
    EXPECT_EQ(6u, partial.Bytes.load());  // what was there
    // Done is raised inside the callback, while the read still counts as pending, so the count is
    // polled before the plain check below.
    EXPECT_TRUE(WaitFor([&] { return AsyncFile_GetPendingReads(file) == 0; }));
    EXPECT_EQ(0, AsyncFile_HasPendingReads(file));
    AsyncFile_Delete(&file);
}

// Linux fails each write to /dev/full for lack of space, which AsyncFile reports as 112. The tmpfs
// part repeats this on a file system that takes some of the writes and then runs out.
TEST_F(AsyncFileTest, DiskFullIsError112) {
    // /dev/full, then a 64 KiB tmpfs filled past its end.
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    ASSERT_EQ(1, AsyncFile_Open(file, "/dev/full", FILE_WRITE, &osError));
    std::vector<char> block(4096, 'x');
    Results full;
    AsyncFile_Write(file, block.data(), 0, 4096, &full, Record);
    ASSERT_TRUE(WaitFor([&] { return full.Done.load() == 1; }));
    EXPECT_EQ(112u, full.LastError.load());
    EXPECT_EQ(0u, full.Bytes.load());
    // The same handle is opened again on another path below; closing ends the first file without
    // giving up the object.
    AsyncFile_Close(file);

    std::string dir = CoreTest_TempDir("tmpfs");
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        // GTEST_SKIP leaves the test at once, and TearDown waits for all files to be gone, so the
        // handle is deleted first.
        AsyncFile_Delete(&file);
        GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (needs root): " << strerror(errno);
    }
    std::string path = dir + "/fill.bin";
    ASSERT_EQ(1, AsyncFile_Open(file, path.c_str(), FILE_WRITE, &osError));
    Results fill;
    for (int i = 0; i < 32; i++)  // 128 KiB into 64 KiB
        AsyncFile_Write(file, block.data(), (int64_t)i * 4096, 4096, &fill, Record);
    ASSERT_TRUE(WaitFor([&] { return fill.Done.load() == 32; }));
    // At most 16 of the 32 blocks fit into 64 KiB. Which of them fail depends on how the workers
    // take turns, so the check asks for no particular number.
    EXPECT_GT(fill.Failed.load(), 0);
    EXPECT_EQ(112u, fill.LastError.load());
    EXPECT_EQ(0u, fill.Bytes.load() % 4096);  // only whole writes report bytes
    AsyncFile_Delete(&file);
    // umount fails while a descriptor on the mount is open, so the last reference must be gone
    // first, not just the owner's.
    ASSERT_TRUE(WaitFor([] { return AsyncFile_GetLiveCount() == 0; }));
    EXPECT_EQ(0, umount(dir.c_str()));
}

// Linux hands out the lowest free descriptor number, so the second file could get the number the
// first had. A write that kept the bare number would then land in the wrong file.
TEST_F(AsyncFileTest, QueuedWritesNeverReachAFileOpenedAfterClose) {
    std::string dir = CoreTest_TempDir("reuse");
    // Whether writes are still queued at the close is a matter of timing, so the case runs five
    // times with fresh names.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        AsyncFile *first = nullptr, *second = nullptr;
        AsyncFile_Create(&first);
        AsyncFile_Create(&second);
        uint32_t osError = 0;
        std::string a = dir + "/a" + std::to_string(round), b = dir + "/b" + std::to_string(round);
        ASSERT_EQ(1, AsyncFile_Open(first, a.c_str(), FILE_WRITE, &osError));
        std::vector<char> block(4096, 'A');
        Results results;
        for (int i = 0; i < 100; i++)
            AsyncFile_Write(first, block.data(), (int64_t)i * 4096, 4096, &results, Record);
        // Up to 100 writes may still be waiting here; the next open follows at once to leave them
        // as little time as possible.
        AsyncFile_Close(first);
        ASSERT_EQ(1, AsyncFile_Open(second, b.c_str(), FILE_WRITE, &osError));
        ASSERT_TRUE(WaitFor([&] { return results.Done.load() == 100; }));
        // Each write either finished before the close or fails with 6, the invalid-handle error.
        // Both kinds call back, so Done reaches 100 either way.
        if (results.Failed.load() > 0) {
            EXPECT_EQ(6u, results.LastError.load());
        }
        struct stat st;
        ASSERT_EQ(0, stat(b.c_str(), &st));
        // Nothing is ever written through the second handle, so any size above 0 can come only
        // from a write meant for the first.
        EXPECT_EQ(0, st.st_size);
        AsyncFile_Delete(&first);
        AsyncFile_Delete(&second);
    }
}

// Takes one handle through a series of opens. The order matters: the size, time and path checks
// build on the file that the steps before them left.
TEST_F(AsyncFileTest, OpenCases) {
    std::string dir = CoreTest_TempDir("open");
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    // Missing for reading: at once, not found, quiet when asked.
    EXPECT_EQ(
        0, AsyncFile_Open(file, (dir + "/none").c_str(), FILE_READ | FILE_QUIETMISSING, &osError));
    EXPECT_EQ(2u, osError);
    // Write alone empties an existing file; missing directories are made.
    std::string path = dir + "/x/y/w.bin";
    ASSERT_EQ(1, AsyncFile_Open(file, path.c_str(), FILE_WRITE, &osError));
    AsyncFile_Close(file);
    // Puts 12 bytes into the file from outside, so the size of 0 after the next open shows that
    // the open emptied it.
    std::ofstream(path, std::ios::binary) << "old contents";
    ASSERT_EQ(1, AsyncFile_Open(file, path.c_str(), FILE_WRITE, &osError));
    int64_t size = -1;
    EXPECT_EQ(1, AsyncFile_GetSize(file, &size, &osError));
    EXPECT_EQ(0, size);
    // Grows the empty file to 100 bytes without a write.
    EXPECT_EQ(1, AsyncFile_SetSize(file, &osError, 100));
    EXPECT_EQ(1, AsyncFile_GetSize(file, &size, &osError));
    EXPECT_EQ(100, size);
    EXPECT_EQ(1, AsyncFile_SetModifiedTime(file, &osError, 1234567890.5));
    double t = 0;
    EXPECT_EQ(1, AsyncFile_GetModifiedTime(file, &t, &osError));
    EXPECT_EQ(1234567890.0, t);  // whole seconds, through the calendar
    // One value is negative, one too large and one not a number. Each must be refused before the
    // file is touched; the time read back after the loop proves it.
    for (double bad : {-1.0, 253402300800.0, (double)NAN}) {
        EXPECT_EQ(0, AsyncFile_SetModifiedTime(file, &osError, bad));
        EXPECT_EQ(13u, osError);  // invalid data
    }
    EXPECT_EQ(1, AsyncFile_GetModifiedTime(file, &t, &osError));
    EXPECT_EQ(1234567890.0, t);  // left alone
    std::string moved = dir + "/moved.bin";
    EXPECT_EQ(1, AsyncFile_Move(file, moved.c_str(), &osError));
    char out[FILE_PATHSIZE];
    // The handle must follow its file: after the move it reports the new path, and the file is
    // found under that name.
    AsyncFile_GetPath(file, out, sizeof(out));
    EXPECT_EQ(moved, out);
    struct stat st;
    EXPECT_EQ(0, stat(moved.c_str(), &st));
    AsyncFile_Close(file);
    // Closed: operations fail with the invalid-handle error.
    EXPECT_EQ(0, AsyncFile_GetSize(file, &size, &osError));
    EXPECT_EQ(6u, osError);
    // Read+write+append needs an existing file.
    EXPECT_EQ(0,
              AsyncFile_Open(file, (dir + "/none2").c_str(),
                             FILE_READ | FILE_WRITE | FILE_APPEND | FILE_QUIETMISSING, &osError));
    EXPECT_EQ(2u, osError);
    // Appending needs an end to go to; a pipe has none: the open fails.
    std::string fifo = dir + "/pipe";
    // On Linux, opening a pipe for both reading and writing does not wait for a peer, so the open
    // below comes back instead of hanging.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(0,
              AsyncFile_Open(file, fifo.c_str(), FILE_READ | FILE_WRITE | FILE_APPEND, &osError));
    EXPECT_NE(0u, osError);
    // A failed open must leave the handle closed, not half open with a descriptor behind it.
    EXPECT_EQ(0, AsyncFile_IsOpen(file));
    AsyncFile_Delete(&file);
}

// A move is durable only when the folders that lost and gained the name are
// synced: strace watches this test's own moves from outside (the child run
// prints its folders), and every folder must see an fsync of a descriptor
// opened on it.
TEST_F(AsyncFileTest, MoveSyncsTheFoldersOfBothNames) {
    // The test runs twice: the outer run starts its own program under strace with a filter for
    // this one test, and the child makes the same moves on its own folders. What the parent checks
    // is the child's trace.
    std::string dir = CoreTest_TempDir("movesync");
    std::string a = dir + "/a", b = dir + "/b";
    uint32_t osError = 0;
    ASSERT_EQ(1, File_CreateDirectory(a.c_str(), 0, &osError));
    ASSERT_EQ(1, File_CreateDirectory(b.c_str(), 0, &osError));
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    ASSERT_EQ(1, AsyncFile_Open(file, (a + "/f.bin").c_str(), FILE_WRITE, &osError));
    EXPECT_EQ(1, AsyncFile_Move(file, (b + "/g.bin").c_str(), &osError)) << osError;  // two folders
    EXPECT_EQ(1, AsyncFile_Move(file, (b + "/h.bin").c_str(), &osError));             // one folder
    AsyncFile_Delete(&file);
    // In the child the work is done once the moves are made. It returns before the strace part, or
    // each run would start another one.
    if (getenv("ASYNCFILE_MOVE_CHILD") != NULL) {
        printf("FOLDERS %s %s\n", a.c_str(), b.c_str());
        return;
    }
    // Traces a trivial program first: strace may be installed and yet not be allowed to trace.
    // Either way the test is skipped, not failed.
    if (system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed or may not trace here";
    // readlink does not end the string; the zeros and the one byte held back do.
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string trace =
        CoreTest_TempDir("movesynctrace") + "/trace.txt";  // the child clears its own
    // With -f the worker threads are followed as well, and only the two calls the count needs are
    // logged. Leak detection is off because LeakSanitizer does not work under a tracer.
    std::string command =
        "ASYNCFILE_MOVE_CHILD=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,fsync "
        "-o " +
        trace + " " + self + " --gtest_filter=AsyncFileTest.MoveSyncsTheFoldersOfBothNames";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, child);
    std::string output;
    char line[4096];
    while (fgets(line, sizeof(line), child) != NULL) output += line;
    // The output is read to its end first, so the child cannot block on a full pipe. The status is
    // 0 only if the child's own checks passed.
    ASSERT_EQ(0, pclose(child)) << output;
    size_t at = output.find("FOLDERS ");
    ASSERT_NE(std::string::npos, at) << output;
    // Skips the 8 characters of "FOLDERS ". The two paths are split at white space, so the
    // temporary directory must not contain any.
    std::istringstream words(output.substr(at + 8));
    std::string childA, childB;
    words >> childA >> childB;
    // Count, per folder, fsyncs of descriptors opened on it.
    std::ifstream in(trace);
    std::map<std::string, std::string> openedAs;  // "pid fd" -> path
    std::map<std::string, int> synced;
    for (std::string t; std::getline(in, t);) {
        std::istringstream fields(t);
        std::string pid;
        fields >> pid;
        // A line such as 12 openat(AT_FDCWD, "/t/a", O_RDONLY) = 7 stores "/t/a" under "12 7": the
        // path starts 18 characters after the call's first letter, the result 4 after ") = ". A
        // failed open is stored under its error text, which no fsync matches.
        size_t open = t.find("openat(AT_FDCWD, \""), equals = t.rfind(") = ");
        if (open != std::string::npos && equals != std::string::npos) {
            size_t start = open + 18, end = t.find('"', start);
            // A descriptor number that is used again replaces its old path, so an fsync counts for
            // the folder opened last under that number.
            openedAs[pid + " " + t.substr(equals + 4)] = t.substr(start, end - start);
        }
        size_t sync = t.find("fsync(");
        if (sync != std::string::npos) {
            std::string fd = t.substr(sync + 6, t.find(')', sync) - sync - 6);
            // The key includes the thread, so an fsync counts only if the same thread opened the
            // folder. Unknown descriptors are passed over.
            auto known = openedAs.find(pid + " " + fd);
            if (known != openedAs.end())
                synced[known->second]++;
        }
    }
    // The first move goes from a to b and syncs both; the second stays within b and syncs it once
    // more. That makes 1 for a and 2 for b.
    EXPECT_EQ(1, synced[childA]) << "the folder that lost the name";
    EXPECT_EQ(2, synced[childB]) << "the folder that gained it, once per move";
}

// Hidden follows from a leading dot in the name and read-only from the write bits, so each step is
// checked twice: through the handle and, by stat, on the file itself.
TEST_F(AsyncFileTest, AttributesByHandle) {
    std::string dir = CoreTest_TempDir("attr");
    struct Case {
        const char *Name;
        uint32_t Hidden;  // what the name alone implies
    } cases[] = {{"plain.bin", 0}, {".dotted", PLATFORM_FILE_ATTRIBUTE_HIDDEN}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string path = dir + "/" + c.Name;
        AsyncFile *file = nullptr;
        AsyncFile_Create(&file);
        // Both start at 77, a value that none of the checks expects, so a call that leaves one of
        // them unset is noticed.
        uint32_t osError = 77, attributes = 77;
        ASSERT_EQ(1, AsyncFile_Open(file, path.c_str(), FILE_READ | FILE_WRITE, &osError));
        ASSERT_EQ(1, AsyncFile_GetAttributes(file, &attributes, &osError));
        EXPECT_EQ(0u, osError);
        EXPECT_EQ(c.Hidden, attributes);
        // Read-only takes every write bit away; clearing it gives the owner
        // write access back. The open descriptor keeps working either way.
        ASSERT_EQ(1, AsyncFile_SetAttributes(file, c.Hidden | PLATFORM_FILE_ATTRIBUTE_READONLY,
                                             &osError));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // 0222 covers the write bits of owner, group and others; all three must be gone.
        EXPECT_EQ(0u, st.st_mode & 0222);
        ASSERT_EQ(1, AsyncFile_GetAttributes(file, &attributes, &osError));
        EXPECT_EQ(c.Hidden | PLATFORM_FILE_ATTRIBUTE_READONLY, attributes);
        ASSERT_EQ(1, AsyncFile_SetAttributes(file, c.Hidden, &osError));
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_NE(0u, st.st_mode & S_IWUSR);
        ASSERT_EQ(1, AsyncFile_GetAttributes(file, &attributes, &osError));
        EXPECT_EQ(c.Hidden, attributes);
        // What Linux cannot express fails, says so, and changes nothing.
        const uint32_t refused[] = {c.Hidden | PLATFORM_FILE_ATTRIBUTE_SYSTEM,
                                    c.Hidden ^ PLATFORM_FILE_ATTRIBUTE_HIDDEN};
        // The second entry flips the hidden bit: it asks for hidden on plain.bin and for not
        // hidden on .dotted, and both contradict the name.
        for (uint32_t wanted : refused) {
            SCOPED_TRACE(wanted);
            // Console output is switched on just around the call, so the captured text can be
            // searched for the failure line with its path and error.
            Debug_SetFlags(nullptr, DEBUG_CONSOLE);
            testing::internal::CaptureStderr();
            EXPECT_EQ(0, AsyncFile_SetAttributes(file, wanted | PLATFORM_FILE_ATTRIBUTE_READONLY,
                                                 &osError));
            std::string log = testing::internal::GetCapturedStderr();
            Debug_SetFlags(nullptr, 0);
            EXPECT_EQ(50u, osError);
            EXPECT_NE(std::string::npos,
                      log.find("AsyncFile_SetAttributes(" + path + ") failed [LE: 50]"));
            ASSERT_EQ(0, stat(path.c_str(), &st));
            // Each refused request also asked for read-only. The owner's write bit still being
            // there shows that the possible half was not carried out either.
            EXPECT_NE(0u, st.st_mode & S_IWUSR);
        }
        // The attributes follow the file through a move.
        std::string moved = dir + "/moved-" + (c.Name[0] == '.' ? "dot" : "plain");
        ASSERT_EQ(1, AsyncFile_Move(file, moved.c_str(), &osError));
        ASSERT_EQ(1, AsyncFile_GetAttributes(file, &attributes, &osError));
        // Both new names begin with "moved", so even the dotted file is no longer hidden.
        EXPECT_EQ(0u, attributes);
        ASSERT_EQ(1, AsyncFile_SetAttributes(file, PLATFORM_FILE_ATTRIBUTE_READONLY, &osError));
        ASSERT_EQ(0, stat(moved.c_str(), &st));
        EXPECT_EQ(0u, st.st_mode & 0222);
        // Closed: both fail with the invalid-handle error and no result.
        AsyncFile_Close(file);
        attributes = 77;
        EXPECT_EQ(0, AsyncFile_GetAttributes(file, &attributes, &osError));
        EXPECT_EQ(6u, osError);
        // A failed query sets the result to 0 instead of leaving the 77 from above.
        EXPECT_EQ(0u, attributes);
        osError = 0;
        EXPECT_EQ(0, AsyncFile_SetAttributes(file, 0, &osError));
        EXPECT_EQ(6u, osError);
        AsyncFile_Delete(&file);
    }
}

// Aligned and unaligned writes of one uncached file from every worker at
// once: the unaligned ones race to make the cached twin (one must win,
// none may fail) and every byte lands where it was written.
TEST_F(AsyncFileTest, UnalignedWritesOfAnUncachedFileRaceToOneTwin) {
    std::string path = CoreTest_TempDir("twin") + "/data.bin";
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    ASSERT_EQ(1,
              AsyncFile_Open(file, path.c_str(), FILE_READ | FILE_WRITE | FILE_NOBUFFER, &osError));
    const uint32_t page = 4096, pages = 64;
    // The uncached path needs aligned memory as well as aligned offsets, so the buffer starts on a
    // page boundary and each even page stays aligned. aligned_alloc wants a size that is a
    // multiple of the alignment, as it is here.
    uint8_t *data = (uint8_t *)aligned_alloc(page, page * pages);
    std::mt19937 random(27);
    for (uint32_t i = 0; i < page * pages; i++) data[i] = (uint8_t)random();
    Results results;
    int queued = 0;
    // Even pages whole and aligned; odd pages in three unaligned parts.
    for (uint32_t p = 0; p < pages; p++) {
        uint32_t at = p * page;
        if (p % 2 == 0) {
            AsyncFile_Write(file, data + at, at, page, &results, Record);
            queued++;
            continue;
        }
        // The parts are 1,000, 1 and 3,095 bytes, 4,096 together. The first starts on a page
        // boundary but has an unaligned length.
        const uint32_t cuts[] = {0, 1000, 1001, page};
        for (int c = 0; c < 3; c++) {
            AsyncFile_Write(file, data + at + cuts[c], at + cuts[c], cuts[c + 1] - cuts[c],
                            &results, Record);
            queued++;
        }
    }
    // 32 whole pages and 32 * 3 parts make 128 requests.
    ASSERT_TRUE(WaitFor([&] { return results.Done == queued; }));
    EXPECT_EQ(0, results.Failed.load()) << results.LastError;
    EXPECT_EQ((uint64_t)page * pages, results.Bytes.load());
    AsyncFile_Delete(&file);
    std::string back = CoreTest_ReadFile(path);
    // Stops the test on a wrong size, so memcmp below never reads past either buffer.
    ASSERT_EQ((size_t)page * pages, back.size());
    EXPECT_EQ(0, memcmp(back.data(), data, back.size()));
    free(data);
}

// Linux refuses to open a running program for writing. The open must come back with 0 and error
// 32, and the handle is deleted all the same, since TearDown waits for every file to be gone.
TEST_F(AsyncFileTest, BusyExecutableIsRetriedThenFails) {
    BusyExecutable busy;
    ASSERT_TRUE(busy.Start(CoreTest_TempDir("busy")));
    const std::string &exe = busy.Path;
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    EXPECT_EQ(0, AsyncFile_Open(file, exe.c_str(), FILE_READ | FILE_WRITE, &osError));
    EXPECT_EQ(32u, osError);
    AsyncFile_Delete(&file);
}

}  // namespace

namespace {

// Calls in kept folders on several threads while another renames one of
// those folders back and forth and a third walks more folders than are
// kept: every file a call made is in the tree afterwards, once, in the
// folder it was made in (under whichever name that folder has now), and
// never in another.
TEST_F(AsyncFileTest, KeptFoldersUnderConcurrentRenames) {
    std::string root = CoreTest_TempDir("kept") + "/tree";
    AsyncFileTree *tree = nullptr;
    uint32_t osError = 0;
    ASSERT_EQ(1, AsyncFileTree_Create(root.c_str(), 1, &tree, &osError));
    for (const char *folder : {"a/s", "b/s"})
        ASSERT_EQ(1, AsyncFileTree_CreateFolders(tree, folder, &osError));
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                // Odd rounds use the folder that gets renamed, even rounds the one that does not.
                // Thread and round make the name unique: thread 2 in round 5 makes a/s/f2-5.
                std::string name = std::string(i % 2 ? "a" : "b") + "/s/f" + std::to_string(t) +
                                   "-" + std::to_string(i);
                uint32_t error = 0;
                int32_t handle = -1;
                AsyncFileTreeInfo info;
                // The file does not exist yet, so the answer is not looked at; the call is one
                // more lookup to run against the renames.
                AsyncFileTree_GetInfo(tree, name.c_str(), &info, &error);
                if (!AsyncFileTree_OpenFile(tree, (name + ".part").c_str(), FILE_READ | FILE_WRITE,
                                            SYSFILE_CREATE, &handle, &error))
                    continue;  // its folder was renamed away just then
                // Counted as soon as the file exists. Should the move below fail because the
                // folder was renamed, the file stays as ".part", so there is one file for each
                // count either way.
                made++;
                AsyncFileTree_MoveFile(tree, handle, (name + ".part").c_str(), name.c_str(),
                                       &error);
                SysFileTime when = {1500000000, 0};
                AsyncFileTree_SetModifiedTime(tree, name.c_str(), &when, &error);
                close(handle);
            }
        });
    std::thread renamer([&] {
        // Even rounds rename a to a2, odd rounds back. A rename that fails makes the next one fail
        // too, and the round after that fits again.
        for (int i = 0; !stop; i++) {
            uint32_t error = 0;
            AsyncFileTree_Rename(tree, i % 2 ? "a2" : "a", i % 2 ? "a" : "a2", &error);
        }
    });
    std::thread walker([&] {
        for (int i = 0; !stop; i++) {
            uint32_t error = 0;
            AsyncFileTreeInfo info;
            // Cycles through 40 folders, w/0 to w/39. They never hold a file, so none of them may
            // turn up in the count at the end.
            std::string folder = "w/" + std::to_string(i % 40);
            AsyncFileTree_CreateFolders(tree, folder.c_str(), &error);
            AsyncFileTree_GetInfo(tree, (folder + "/x").c_str(), &info, &error);
        }
    });
    // The workers are joined while the renamer and the walker are still busy; stopping those first
    // would take the contention away from the last calls.
    for (std::thread &worker : workers) worker.join();
    stop = true;
    renamer.join();
    walker.join();
    std::map<std::string, int> files;  // folder -> files
    // Runs after all threads have ended, so no rename can move a folder while the tree is being
    // walked.
    for (auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().parent_path().lexically_relative(root).string()]++;
    // The last rename may have left the folder under either name, so both are added. Looking up a
    // missing name inserts a 0, which the loop below accepts for these names.
    int inA = files["a/s"] + files["a2/s"], inB = files["b/s"];
    EXPECT_EQ(made.load(), inA + inB);
    // Four threads make 150 files each in b, 4 * 150 = 600.
    EXPECT_EQ(600, inB) << "b was never renamed: every call there made its file";
    for (auto &[folder, count] : files)
        EXPECT_TRUE(folder == "a/s" || folder == "a2/s" || folder == "b/s") << folder;
    AsyncFileTree_Delete(&tree);
}

}  // namespace
