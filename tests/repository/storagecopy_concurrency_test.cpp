// The copy engine with eight requests in flight: a fresh install of a tree
// of many pieces into a pending piece-file storage and from there into the
// tree without a fetch, and an update with deltas and preservation whose
// pieces move. Storage steps run on four I/O workers; every callback, gate
// grant and response stays on the main thread, and the trees come out
// equal to the published ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ioport.h"
#include "support/copy_harness.h"
#include "support/core_fixture.h"

namespace {

class StorageCopyConcurrencyTest : public CoreTest {
   protected:
    StorageCopyConcurrencyTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        H = new CopyHarness(CoreTest_TempDir("copy"));
    }
    void TearDown() override {
        delete H;
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }
    // Files of uneven sizes over about sixty pieces of 1 KiB; the second
    // version changes some, grows one, drops one and adds one.
    static std::vector<CopyEntry> Tree(int version) {
        std::vector<CopyEntry> entries;
        for (int i = 0; i < 24; i++) {
            if (version == 2 && i == 7)
                continue;
            size_t size = (size_t)(i * 977 % 5000) + (i % 5 == 0 ? 0 : 1);
            std::string data = CopyHarness_Bytes(size, 100 + i);
            if (version == 2 && i % 4 == 1 && size > 40)
                data.replace(size / 2, 8, "changed!");
            if (version == 2 && i == 10)
                data += CopyHarness_Bytes(1500, 7);
            entries.push_back({"dir" + std::to_string(i % 3) + "/f" + std::to_string(i), data, ""});
        }
        if (version == 2)
            entries.push_back({"new", CopyHarness_Bytes(2048, 9), ""});
        entries.push_back({"zlink", "", "dir0/f3"});
        return entries;
    }
    CopyHarness *H = nullptr;
};

TEST_F(StorageCopyConcurrencyTest, EightRequestsInstallThroughAPendingPieceStorage) {
    ASSERT_TRUE(H->Publish({{"1", Tree(1)}}, "--piece-size 1024 --compress zlib"));
    ASSERT_TRUE(H->UsePending());
    ASSERT_TRUE(H->Configure("1", "", 0x333, 8, true));  // fetched into the pending storage
    ASSERT_TRUE(H->Run());
    int32_t total = 0, written = 0;
    StorageCopy_GetPiecesTotal(H->Copy, &total);
    StorageCopy_GetPiecesWritten(H->Copy, &written);
    EXPECT_LT(50, total);
    EXPECT_EQ(total, written);
    EXPECT_TRUE(CopyRecorded.Writes.empty());  // nothing in the tree yet
    size_t fetches = CopyRecorded.FetchCount();
    EXPECT_EQ((size_t)total, fetches);
    StorageCopy_Reset(H->Copy);
    // From the pending pieces into the tree: no fetch at all.
    ASSERT_TRUE(H->Configure("1", "", 0x10C, 8, true));
    ASSERT_TRUE(H->Run());
    EXPECT_EQ(fetches, CopyRecorded.FetchCount());
    EXPECT_EQ(H->VersionTree("1"), H->InstalledTree());
}

TEST_F(StorageCopyConcurrencyTest, EightRequestsUpdateWithDeltasAndPreservation) {
    // Larger pieces: the publisher makes a delta for every piece that moved.
    ASSERT_TRUE(H->Publish({{"1", Tree(1)}, {"2", Tree(2)}}, "--piece-size 2048"));
    H->Install("1");
    ASSERT_TRUE(H->UseBackup());
    ASSERT_TRUE(H->Configure("2", "1", 0x1F3, 8));
    ASSERT_TRUE(H->Run());
    // Moved content may have been overwritten before a delta read it (the
    // test backup keeps no copies): such pieces come whole.
    std::map<std::string, std::string> expected = H->VersionTree("2");
    std::map<std::string, std::string> installed = H->InstalledTree();
    installed.erase("dir1/f7");  // dropped by the new version: the cleanup's work
    EXPECT_EQ(expected, installed);
    EXPECT_FALSE(CopyRecorded.Preserved.empty());
}

}  // namespace
