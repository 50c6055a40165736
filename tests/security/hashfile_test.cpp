// The stepped file digest against sha1sum and sha256sum: step counts at
// the buffer's edges, open and read failures, a file read through a
// descriptor's /proc path, and runs that follow one another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "security/hashfile.h"
#include "support/core_fixture.h"

namespace {

// Each test drives one HashFile through a start, repeated steps and a completion callback. The
// callbacks only record into Starts and Results, so a test reads there what happened and how
// often.
class HashFileTest : public CoreTest {
   protected:
    HashFileTest() : CoreTest(DEBUG_CONSOLE | DEBUG_CMDLINE, "platform") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("hashfile");
        HashFile_Create(&Hf);
        HashFile_SetStartCallback(Hf, this,
                                  [](HashFile *, void *user) { ((HashFileTest *)user)->Starts++; });
        HashFile_SetCompleteCallback(Hf, this, [](HashFile *, void *user, int32_t result) {
            HashFileTest *t = (HashFileTest *)user;
            t->Results.push_back(result);
        });
    }
    void TearDown() override {
        // DeleteDuringARunClosesTheFile deletes Hf itself, which leaves it NULL here.
        if (Hf != NULL)
            HashFile_Delete(&Hf);
        CoreTest::TearDown();
    }
    // Steps until the completion callback; the number of steps taken.
    int Run() {
        // Results may hold entries from earlier runs in the same test, so the end of this run is
        // seen as growth, not as a non-empty list.
        size_t before = Results.size();
        int steps = 0;
        // The cap ends the loop if the callback never comes, so such a run fails the test instead
        // of hanging it.
        while (Results.size() == before && steps < 100000) {
            EXPECT_EQ(1, HashFile_Process(Hf));
            steps++;
        }
        EXPECT_EQ(0, HashFile_Process(Hf)) << "a run still in progress after its callback";
        return steps;
    }
    std::string Digest() {
        char text[2 * HASH_MAXDIGESTSIZE + 1] = {0};
        EXPECT_EQ(1, HashFile_GetDigestString(Hf, text, sizeof(text)));
        return text;
    }
    std::string Peer(const char *tool, const std::string &path) {
        std::string out = CoreTest_RunCommand(std::string(tool) + " '" + path + "'");
        return out.substr(0, out.find(' '));
    }
    std::string MakeFile(const std::string &name, size_t size) {
        std::string data(size, 0);
        // i * 131 alone repeats every 256 bytes; i >> 9 adds one for each 512 bytes. Offset 65536
        // therefore holds 128 where offset 0 holds 0, so the first two buffers differ and mixing
        // them up changes the digest.
        for (size_t i = 0; i < size; i++) data[i] = (char)(i * 131 + (i >> 9));
        std::string path = Dir + "/" + name;
        CoreTest_WriteFile(path, data);
        return path;
    }
    std::string Dir;
    HashFile *Hf = NULL;
    int Starts = 0;
    std::vector<int32_t> Results;
};

TEST_F(HashFileTest, StepsAndDigestsAgreeWithTheCoreutils) {
    struct Case {
        size_t Size;
        // Steps are the size divided by 65536 and rounded up, but at least one: 65537 gives 2 and
        // 3 * 65536 + 17 gives 4. Exactly 65536 bytes must finish in one step, without another to
        // find the end.
        int Steps;
        const HashInterface *Hi;
        const char *Peer;
    } cases[] = {
        {0, 1, &SHA1Interface, "sha1sum"},  // the first step finishes an empty file
        {1, 1, &SHA1Interface, "sha1sum"},
        {65535, 1, &SHA1Interface, "sha1sum"},
        {65536, 1, &SHA1Interface, "sha1sum"},
        {65537, 2, &SHA1Interface, "sha1sum"},
        {65537, 2, &SHA256Interface, "sha256sum"},
        {3 * 65536 + 17, 4, &SHA256Interface, "sha256sum"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.Size) + " bytes, " + c.Peer);
        std::string path = MakeFile("f" + std::to_string(c.Size), c.Size);
        ASSERT_EQ(1, HashFile_Reset(Hf));
        ASSERT_EQ(1, HashFile_SetHashInterface(Hf, c.Hi));
        ASSERT_EQ(1, HashFile_SetPath(Hf, path.c_str()));
        ASSERT_EQ(1, HashFile_Start(Hf));
        EXPECT_EQ(c.Steps, Run());
        EXPECT_EQ(1, Results.back());
        EXPECT_EQ(Peer(c.Peer, path), Digest());
        uint32_t code = 99;
        EXPECT_EQ(1, HashFile_GetErrorCode(Hf, &code));
        EXPECT_EQ(0u, code);
    }
    // Callbacks are set once in SetUp, so seven starts for seven cases also show that
    // HashFile_Reset keeps them.
    EXPECT_EQ(7, Starts);
}

// The completion callback comes from within HashFile_Start here, before any step, and the start
// callback stays silent.
TEST_F(HashFileTest, ARunThatCannotStartCallsBackWithZero) {
    std::string missing = Dir + "/missing";
    struct Case {
        const char *Name;
        std::string Path;
        std::string Line;
        // An empty path fails with code 0, the same code as a good run, so only the return value
        // and the callback tell them apart.
        uint32_t Error;
    } cases[] = {
        {"empty path", "", "Path is empty.", 0},
        {"missing file", missing, "Unable to open file (" + missing + ").", 2},
        {"folder", Dir, "Unable to open file (" + Dir + ").", HASHFILE_ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Results.clear();
        HashFile_SetPath(Hf, c.Path.c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, HashFile_Start(Hf));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find(c.Line)) << log;
        ASSERT_EQ(1u, Results.size());
        EXPECT_EQ(0, Results[0]);
        uint32_t code = 0;
        HashFile_GetErrorCode(Hf, &code);
        EXPECT_EQ(c.Error, code);
        EXPECT_EQ(0, HashFile_Process(Hf));
    }
    EXPECT_EQ(0, Starts);
}

TEST_F(HashFileTest, SecondStartWhileRunningChangesNothing) {
    std::string path = MakeFile("twice", 65537);
    HashFile_SetPath(Hf, path.c_str());
    ASSERT_EQ(1, HashFile_Start(Hf));
    ASSERT_EQ(1, HashFile_Process(Hf));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, HashFile_Start(Hf));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Already running."));
    EXPECT_EQ(1, Starts);
    // 65537 bytes take two steps and one is already done. A second start that began the file again
    // would make this two.
    EXPECT_EQ(1, Run());
    EXPECT_EQ(Peer("sha1sum", path), Digest());
}

// Each start is a new digest, whatever the run before it left behind.
TEST_F(HashFileTest, RunsOneAfterAnotherWithoutResetGiveEachFilesDigest) {
    // 1000 bytes fit one step; 70000 need two, 65536 and then 4464, which leaves a point in
    // between to cut the file.
    std::string first = MakeFile("first", 1000), second = MakeFile("second", 70000);
    HashFile_SetPath(Hf, first.c_str());
    ASSERT_EQ(1, HashFile_Start(Hf));
    Run();
    HashFile_SetPath(Hf, second.c_str());
    ASSERT_EQ(1, HashFile_Start(Hf));
    ASSERT_EQ(1, HashFile_Process(Hf));  // half of it, then the file is lost
    // The next read begins at 65536, beyond the new end at 10, so it finds no data where 4464
    // bytes are due.
    ASSERT_EQ(0, truncate(second.c_str(), 10));
    Run();
    ASSERT_EQ(2u, Results.size());
    EXPECT_EQ(0, Results[1]);
    uint32_t code = 0;
    HashFile_GetErrorCode(Hf, &code);
    EXPECT_EQ((uint32_t)HASHFILE_ERROR_HANDLE_EOF, code);
    MakeFile("second", 70000);
    // The path is still set from before. The failed run had already hashed 65536 bytes, which must
    // not carry over into this digest.
    ASSERT_EQ(1, HashFile_Start(Hf));
    Run();
    EXPECT_EQ(1, Results.back());
    EXPECT_EQ(Peer("sha1sum", second), Digest());
}

TEST_F(HashFileTest, ADescriptorsProcPathHashesThatFile) {
    std::string path = MakeFile("byfd", 65537);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now leads elsewhere; the descriptor still holds the file.
    std::string moved = MakeFile("other", 5);
    ASSERT_EQ(0, rename(moved.c_str(), path.c_str()));
    std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
    HashFile_SetPath(Hf, viaFd.c_str());
    ASSERT_EQ(1, HashFile_Start(Hf));
    // Two steps fit the 65537 bytes behind the descriptor; the 5 byte file now at the name would
    // take one.
    EXPECT_EQ(2, Run());
    EXPECT_EQ(1, Results.back());
    // The peer is another process: it reaches our descriptor by our pid.
    EXPECT_EQ(Peer("sha1sum", "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd)),
              Digest());
    EXPECT_NE(Peer("sha1sum", path), Digest());
    char back[HASHFILE_PATHSIZE];
    HashFile_GetPath(Hf, back, sizeof(back));
    EXPECT_EQ(viaFd, back);
    close(fd);
}

TEST_F(HashFileTest, DeleteDuringARunClosesTheFile) {
    // 200000 bytes need four steps, so after one the run is still in progress when the object
    // goes.
    std::string path = MakeFile("gone", 200000);
    HashFile_SetPath(Hf, path.c_str());
    ASSERT_EQ(1, HashFile_Start(Hf));
    ASSERT_EQ(1, HashFile_Process(Hf));
    HashFile_Delete(&Hf);
    EXPECT_EQ(nullptr, Hf);
    // Deleting the object does not count as completing the run, so no result is reported.
    EXPECT_TRUE(Results.empty());
}

}  // namespace
