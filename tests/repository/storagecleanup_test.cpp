// The storage cleanup: the files an old metafile has and the new one drops
// are erased once, or every file when nothing is kept; a running cleanup
// is not started twice; a failed erase follows its retry callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ioworker.h"
#include "repository/storagecleanup-private.h"
#include "repository/storagecleanup.h"
#include "support/copy_harness.h"
#include "support/core_fixture.h"

namespace {

// Runs a StorageCleanup against a real installed tree built by a CopyHarness. The fixture
// publishes two small versions, installs the first and gives the cleanup the local storage with
// both metafiles. A test then starts the cleanup and pumps the harness loop through RunUntil until
// the cleanup is done or no longer running. Results are read from the global CopyRecorded, the
// installed tree and the cleanup's own getters. To provoke a failure, a test swaps in the
// harness's remote storage, and a Retry record supplies the answer and keeps what the callback
// saw.
class StorageCleanupTest : public CoreTest {
   protected:
    StorageCleanupTest() : CoreTest(0, "ioworkers") {}
    void SetUp() override {
        // Set before the base fixture starts and put back to 0 only after its TearDown, so the
        // override spans the base fixture's whole life.
        IOWorker_SetTestProcessorCount(2);
        CoreTest::SetUp();
        H = new CopyHarness(CoreTest_TempDir("cleanup"));
        // Only b/c and d exist in the first version alone. The file a is in both with different
        // bytes, and e is new, so neither counts as dropped.
        std::vector<CopyEntry> v1 = {{"a", "aaaa", ""}, {"b/c", "cc", ""}, {"d", "d", ""}};
        std::vector<CopyEntry> v2 = {{"a", "AAAA", ""}, {"e", "e", ""}};
        ASSERT_TRUE(H->Publish({{"1", v1}, {"2", v2}}, "--piece-size 64 --no-deltas"));
        H->Install("1");
        ASSERT_TRUE(H->Configure("2", "1", 0x133, 1));
        ASSERT_EQ(1, StorageCleanup_Create(&Cleanup));
        StorageCleanup_SetStorage(Cleanup, H->Local);
        StorageCleanup_SetOldMetaFile(Cleanup, H->LocalMeta.Meta);
        StorageCleanup_SetNewMetaFile(Cleanup, H->RemoteMeta.Meta);
    }
    void TearDown() override {
        // A test may end with an erase still under way, so it is drained first. The cleanup then
        // goes before H, which owns the storage and metafiles it was given.
        H->RunUntil([this] { return !Cleanup->Running; });
        StorageCleanup_Delete(&Cleanup);
        delete H;
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
    std::vector<std::string> Erased() {
        std::vector<std::string> erased = CopyRecorded.Erased;
        // Sorted so that the comparisons do not depend on the order of the erases.
        std::sort(erased.begin(), erased.end());
        return erased;
    }
    struct Retry {
        int32_t Response;
        double Time;
        int32_t Calls = 0;
        // Stays -1 if the callback never ran, which no real count would match.
        int32_t LastCount = -1;
        uint32_t LastCode = 0;
    };
    static int32_t OnRetry(Storage *, void *context, int32_t errorCount, uint32_t code, uint32_t,
                           double *retryTime) {
        Retry *retry = (Retry *)context;
        retry->Calls++;
        retry->LastCount = errorCount;
        retry->LastCode = code;
        *retryTime = retry->Time;
        return retry->Response;
    }
    CopyHarness *H = nullptr;
    StorageCleanup *Cleanup = nullptr;
};

TEST_F(StorageCleanupTest, ErasesTheFilesTheNewVersionDrops) {
    ASSERT_EQ(1, StorageCleanup_Start(Cleanup));
    EXPECT_TRUE(StorageCleanup_IsRunning(Cleanup));
    EXPECT_EQ(0, StorageCleanup_Start(Cleanup));  // running: nothing changes
    ASSERT_TRUE(H->RunUntil([this] { return StorageCleanup_IsDone(Cleanup); }));
    EXPECT_FALSE(StorageCleanup_IsRunning(Cleanup));
    EXPECT_EQ((std::vector<std::string>{"b/c", "d"}), Erased());
    std::map<std::string, std::string> tree = H->InstalledTree();
    // Kept because the new version still lists the name, although its content differs there.
    EXPECT_EQ(1u, tree.count("a"));
    EXPECT_EQ(0u, tree.count("d"));
}

TEST_F(StorageCleanupTest, KeepingNothingErasesEveryFileOfTheOldVersion) {
    StorageCleanup_SetKeepNothing(Cleanup);
    ASSERT_EQ(1, StorageCleanup_Start(Cleanup));
    ASSERT_TRUE(H->RunUntil([this] { return StorageCleanup_IsDone(Cleanup); }));
    // The new metafile is still set, yet a goes too.
    EXPECT_EQ((std::vector<std::string>{"a", "b/c", "d"}), Erased());
}

// An erase the storage cannot do fails (501); the callback's answer decides.
TEST_F(StorageCleanupTest, AFailedEraseFollowsItsRetryCallback) {
    StorageCleanup_SetStorage(Cleanup, H->Remote);  // erase not offered
    // The error count carries over from case to case: response 5 leaves it at 0, then 4 and 3
    // raise it to 1 and 2.
    const struct {
        int32_t response;
        double time;
        int32_t errors;
    } cases[] = {{5, 0, 0}, {4, 1234.5, 1}, {3, 99.0, 2}};
    // Taken once, so the response 5 case must come before those that change the resume time.
    double before = StorageCleanup_GetResumeTime(Cleanup);
    for (const auto &c : cases) {
        Retry retry{c.response, c.time};
        StorageCleanup_SetRetryCallback(Cleanup, &retry, OnRetry);
        ASSERT_EQ(1, StorageCleanup_Start(Cleanup));
        // Waits for the end of the run, not for done, which a failed cleanup does not reach.
        ASSERT_TRUE(H->RunUntil([this] { return !Cleanup->Running; }));
        EXPECT_EQ(1, retry.Calls);
        EXPECT_EQ(STORAGE_CODE_NOTSUPPORTED, retry.LastCode);
        EXPECT_EQ(c.errors, StorageCleanup_GetErrorCount(Cleanup)) << c.response;
        // The callback is given the count before its own failure is added: 0, 0 and 1 for the
        // three cases.
        EXPECT_EQ(c.errors - (c.response != 5), retry.LastCount);
        EXPECT_FALSE(StorageCleanup_IsDone(Cleanup));
        EXPECT_FALSE(StorageCleanup_IsRunning(Cleanup));
        EXPECT_EQ(c.response == 5 ? before : c.time, StorageCleanup_GetResumeTime(Cleanup));
    }
    // A success clears the count.
    StorageCleanup_SetStorage(Cleanup, H->Local);
    ASSERT_EQ(1, StorageCleanup_Start(Cleanup));
    ASSERT_TRUE(H->RunUntil([this] { return StorageCleanup_IsDone(Cleanup); }));
    EXPECT_EQ(0, StorageCleanup_GetErrorCount(Cleanup));
}

// A new phase resets a cleanup that is done or failing, never a running one.
TEST_F(StorageCleanupTest, ResetMakesItNotDoneUnlessRunning) {
    Retry retry{4, 1234.5};
    StorageCleanup_SetRetryCallback(Cleanup, &retry, OnRetry);
    StorageCleanup_SetStorage(Cleanup, H->Remote);  // erase not offered
    ASSERT_EQ(1, StorageCleanup_Start(Cleanup));
    // Refused, as the loop has not been pumped since the start.
    EXPECT_EQ(0, StorageCleanup_Reset(Cleanup));
    ASSERT_TRUE(H->RunUntil([this] { return !Cleanup->Running; }));
    EXPECT_EQ(1, StorageCleanup_GetErrorCount(Cleanup));
    ASSERT_EQ(1, StorageCleanup_Reset(Cleanup));
    EXPECT_EQ(0, StorageCleanup_GetErrorCount(Cleanup));
    // The 1234.5 from the callback no longer holds the cleanup back: the resume time is not in the
    // future.
    EXPECT_LE(StorageCleanup_GetResumeTime(Cleanup), Time_GetTickSeconds());
    StorageCleanup_SetStorage(Cleanup, H->Local);
    ASSERT_EQ(1, StorageCleanup_Start(Cleanup));
    ASSERT_TRUE(H->RunUntil([this] { return StorageCleanup_IsDone(Cleanup); }));
    ASSERT_EQ(1, StorageCleanup_Reset(Cleanup));
    EXPECT_FALSE(StorageCleanup_IsDone(Cleanup));
}

}  // namespace
