// The copy engine with eight requests in flight: a fresh install of a tree
// of many pieces into a pending piece-file storage and from there into the
// tree without a fetch, and an update with deltas and preservation whose
// pieces move; first over the tests' own tree and publisher types, then
// over the host's own file, piece-file, backup, ref and HTTP piece storages
// with nginx serving the pieces. Storage steps run on four I/O workers;
// every callback, gate grant and response stays on the main thread, and the
// trees come out equal to the published ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ioworker.h"
#include "support/copy_harness.h"
#include "support/copy_nginx.h"
#include "support/core_fixture.h"

namespace {

// Files of uneven sizes over about sixty pieces of 1 KiB; the second
// version changes some, grows one, drops one and adds one.
std::vector<CopyEntry> Tree(int version) {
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

// Publishes the first tree and fetches every piece, compressed, into a
// pending piece-file storage with eight requests; the number of pieces.
int32_t FetchIntoPendingPieces(CopyHarness *h) {
    EXPECT_TRUE(h->Publish({{"1", Tree(1)}}, "--piece-size 1024 --compress zlib"));
    EXPECT_TRUE(h->UsePending());
    EXPECT_TRUE(h->Configure("1", "", 0x333, 8, true));
    EXPECT_TRUE(h->Run());
    int32_t total = 0, written = 0;
    StorageCopy_GetPiecesTotal(h->Copy, &total);
    StorageCopy_GetPiecesWritten(h->Copy, &written);
    EXPECT_LT(50, total);
    EXPECT_EQ(total, written);
    return total;
}

class StorageCopyConcurrencyTest : public CopyHarnessTest<CopyHarness> {
   protected:
    StorageCopyConcurrencyTest() : CopyHarnessTest("asyncfiles") {}
};

TEST_F(StorageCopyConcurrencyTest, EightRequestsInstallThroughAPendingPieceStorage) {
    int32_t total = FetchIntoPendingPieces(H);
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

class StorageCopyNginxConcurrencyTest : public CopyNginxTest {};

TEST_F(StorageCopyNginxConcurrencyTest, EightRequestsInstallThroughPendingPieceFilesFromNginx) {
    int32_t total = FetchIntoPendingPieces(H);
    std::vector<std::string> fetches = H->Fetches();
    EXPECT_EQ((size_t)total, fetches.size());
    EXPECT_TRUE(std::filesystem::is_empty(H->Dir + "/install"));
    StorageCopy_Reset(H->Copy);
    ASSERT_TRUE(H->Configure("1", "", 0x10C, 8));
    ASSERT_TRUE(H->Run());
    EXPECT_EQ(fetches, H->Fetches());  // no fetch from the pending pieces on
    EXPECT_EQ("", CopyNginxHarness::Differences(H->Dir + "/trees/1", H->Dir + "/install"));
}

// With the old pieces kept in the backup, every delta finds its sources
// however the eight requests interleave.
TEST_F(StorageCopyNginxConcurrencyTest, EightRequestsUpdateFromNginxThroughABackupOverRef) {
    ASSERT_TRUE(H->Publish({{"1", Tree(1)}, {"2", Tree(2)}}, "--piece-size 2048"));
    H->InstallExact("1");
    H->UseBackupOverRef();
    ASSERT_TRUE(H->Configure("2", "1", 0x1F3, 8));
    ASSERT_TRUE(H->Run());
    EXPECT_EQ(0, H->Policy.DeltaFailures);
    CoreTest_RemoveAll(H->Dir + "/install/dir1/f7");  // dropped: the cleanup's work
    EXPECT_EQ("", CopyNginxHarness::Differences(H->Dir + "/trees/2", H->Dir + "/install"));
    EXPECT_EQ(CopyNginxHarness::Listing(H->Dir + "/trees/2"),
              CopyNginxHarness::Listing(H->Dir + "/install"));
}

}  // namespace
