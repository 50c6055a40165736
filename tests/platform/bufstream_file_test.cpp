// Buffered stream over a real File, watched with strace: the system calls
// the buffers save are really saved.
#include <gtest/gtest.h>

#define STREAM_TEST_CORE_FLAGS DEBUG_CONSOLE
#include "support/stream_env.h"
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/bufstream.h"
#include "platform/file.h"

namespace {

// The scenario that runs under strace, in a child process of the test.
TEST(BufferedFileHelper, Run) {
    // TraceScenario sets both variables on the child's command line; in an ordinary run of the
    // binary they are unset and the test skips.
    const char *scenario = getenv("BUFSTREAM_SCENARIO");
    const char *path = getenv("BUFSTREAM_PATH");
    if (scenario == nullptr || path == nullptr)
        GTEST_SKIP() << "runs only under strace";
    File *file = nullptr;
    File_Create(&file);
    BufferedStream *bs = nullptr;
    BufferedStream_Create(&bs);
    Stream *inner = nullptr, *s = nullptr;
    File_GetStream(file, &inner);
    BufferedStream_SetInnerStream(bs, inner);
    BufferedStream_SetReadBufferSize(bs, 4096);
    BufferedStream_SetWriteBufferSize(bs, 4096);
    BufferedStream_GetStream(bs, &s);
    int32_t n = 0;
    std::string mode = scenario;
    // Ten bytes fit in the 4096-byte buffer, so it is the flush that issues the write. Nothing
    // follows the mark in the trace, because close finds the buffer empty.
    if (mode == "write10") {
        ASSERT_EQ(1, File_Open(file, path, FILE_WRITE | FILE_TRUNCATE));
        ASSERT_EQ(1, Stream_Write(s, "0123456789", 10, &n));
        ASSERT_EQ(1, Stream_Flush(s));
        (void)!write(-1, "MARK", 4);  // shows in the trace as the end of the scenario
        ASSERT_EQ(1, Stream_Close(s));
    } else if (mode == "write5000") {
        ASSERT_EQ(1, File_Open(file, path, FILE_WRITE | FILE_TRUNCATE));
        // 5000 is 4096 + 904: one full buffer goes out during the write, and the other 904 bytes
        // stay pending until the close after the mark.
        std::string d(5000, 'w');
        ASSERT_EQ(1, Stream_Write(s, d.data(), 5000, &n));
        (void)!write(-1, "MARK", 4);
        ASSERT_EQ(1, Stream_Close(s));
    } else if (mode == "read10050") {
        ASSERT_EQ(1, File_Open(file, path, FILE_READ));
        char buf[100];
        // The loop counts only full reads. 100 of them take 10000 bytes; the next gets the last
        // 50, answers 0 and leaves 50 in n.
        int reads = 0;
        while (Stream_Read(s, buf, 100, &n)) reads++;
        ASSERT_EQ(100, reads);
        ASSERT_EQ(50, n);
        (void)!write(-1, "MARK", 4);
        Stream_Close(s);
    }
    BufferedStream_Delete(&bs);
    File_Delete(&file);
}

// "w4096", "r1858", "MARK": the calls on the file's descriptor, in order.
std::vector<std::string> TraceScenario(const std::string &scenario, const std::string &path) {
    std::string log = path + ".strace";
    // The child runs this same binary, found through the parent's pid because /proc/self would
    // name strace's own process. Leak detection is off since LeakSanitizer does not work under
    // ptrace. The path stands in single quotes, so it must not contain one.
    std::string cmd =
        "ASAN_OPTIONS=detect_leaks=0 BUFSTREAM_SCENARIO=" + scenario + " BUFSTREAM_PATH='" + path +
        "' strace -qq -e trace=read,write,openat,close -e signal=none -o '" + log + "' /proc/" +
        std::to_string(getpid()) + "/exe --gtest_filter=BufferedFileHelper.Run >/dev/null 2>&1";
    // strace passes on the exit status of the traced program, so a failed assertion in the helper
    // shows up here too.
    EXPECT_EQ(0, system(cmd.c_str())) << cmd;
    std::ifstream in(log);
    std::string line;
    std::vector<std::string> calls;
    std::regex open("^openat\\(AT_FDCWD, \"" + path + "\", .*\\)\\s+=\\s+([0-9]+)");
    // Minus signs are accepted for the mark's descriptor -1 and for failed results. The open
    // pattern takes digits only, so a failed open is not followed.
    std::regex io("^(read|write)\\(([0-9-]+), .*\\)\\s+=\\s+([0-9-]+)");
    std::regex closing("^close\\(([0-9]+)\\)");
    // -2 means the file is not open and must differ from the mark's -1. Calls before the open and
    // after the close are ignored, since the same descriptor number may have served another file.
    int fd = -2;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, open)) {
            fd = std::stoi(m[1]);
        } else if (fd >= -1 && std::regex_search(line, m, io)) {
            int callFd = std::stoi(m[2]);
            if (callFd == -1)
                calls.push_back("MARK");
            if (callFd == fd)
                calls.push_back((m[1] == "read" ? "r" : "w") + m[3].str());
        } else if (fd >= 0 && std::regex_search(line, m, closing) && std::stoi(m[1]) == fd) {
            fd = -2;
        }
    }
    return calls;
}

TEST(BufferedFile, SystemCallCountsUnderStrace) {
    if (system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed or may not trace here";
    std::string dir = CoreTest_TempDir("files");
    struct Case {
        const char *Scenario;
        std::vector<std::string> Calls;
    };
    const Case cases[] = {
        {"write10", {"w10", "MARK"}},
        {"write5000", {"w4096", "MARK", "w904"}},
        {"read10050", {"r4096", "r4096", "r1858", "r0", "MARK"}},
    };
    {
        // 10050 is 4096 + 4096 + 1858, so the third system read comes back short and a fourth
        // returns 0 at the end of the file.
        std::ofstream out(dir + "/read10050.bin", std::ios::binary);
        for (int i = 0; i < 10050; i++) out.put((char)(i * 7));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Scenario);
        std::string path = dir + "/" + c.Scenario + ".bin";
        EXPECT_EQ(c.Calls, TraceScenario(c.Scenario, path));
    }
    // The trace gives sizes only; the contents show that the two writes join without loss.
    std::ifstream in(dir + "/write5000.bin", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(std::string(5000, 'w'), s.str());
}

// Closing a buffered stream over a full device with bytes pending must not
// pass for success.
TEST(BufferedFile, CloseOverDevFullWithPendingBytesFails) {
    File *file = nullptr;
    File_Create(&file);
    ASSERT_EQ(1, File_Open(file, "/dev/full", FILE_WRITE));
    BufferedStream *bs = nullptr;
    BufferedStream_Create(&bs);
    Stream *inner = nullptr, *s = nullptr;
    File_GetStream(file, &inner);
    BufferedStream_SetInnerStream(bs, inner);
    BufferedStream_SetWriteBufferSize(bs, 4096);
    BufferedStream_GetStream(bs, &s);
    int32_t n = 0;
    // Seven bytes fit in the buffer, so this succeeds although the device refuses data; the
    // failure first appears at close.
    ASSERT_EQ(1, Stream_Write(s, "pending", 7, &n));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, Stream_Close(s));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(964, Stream_GetErrorCode(inner));
    EXPECT_EQ(112u, Stream_GetErrorDetail(inner));
    EXPECT_EQ(0, File_IsOpen(file));  // closed all the same
    BufferedStream_Delete(&bs);
    File_Delete(&file);
}

}  // namespace
