// A written-through install (the default write mode, "systemBuffer" false)
// or update saves its local metafile only once its files are durable: the
// file system sync that makes the tree's changes durable runs while the
// metafile does not name the new version yet, and the install records no
// change after it. Files are not synced one by one, so this sync is the
// only thing between the metafile and a tree a power loss would cut short.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/asyncfile.h"
#include "repository/repository_support.h"

namespace repositorytest {
namespace {

// What the metafile said at each file system sync, seen from the syncing
// thread.
struct SyncsSeen {
    std::mutex Lock;
    std::string MetaPath;
    std::vector<bool> NamedTheNewVersion;
};

void OnSync(void *context) {
    SyncsSeen *seen = (SyncsSeen *)context;
    std::string text;
    if (std::filesystem::exists(seen->MetaPath))
        text = CoreTest_ReadFile(seen->MetaPath);
    std::lock_guard<std::mutex> hold(seen->Lock);
    seen->NamedTheNewVersion.push_back(text.find("\"v2.0\"") != std::string::npos);
}

TEST_F(RepositoryTest, WrittenThroughInstallSavesItsMetafileAfterItsFilesAreDurable) {
    struct Case {
        const char *Name;
        bool Update;  // from an installed v1.0, else a fresh install
    } cases[] = {{"fresh install", false}, {"update from v1.0", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Config_SetOption(Options, "storage.systemBuffer", "%s", "false");
        Renew();
        std::filesystem::remove_all(Tree);
        std::filesystem::remove_all(Dir + "/meta");
        std::filesystem::create_directories(Tree);
        if (c.Update)
            InstallV1();
        // Whatever an earlier step left unsynced is not this install's.
        uint32_t osError = 0;
        ASSERT_EQ(1, AsyncFileTree_SyncChanged(&osError));
        SyncsSeen seen;
        seen.MetaPath = MetaPath;
        AsyncFileTree_SetSyncObserver(OnSync, &seen);
        ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
        Repository_SetActive(Repo, 1);
        bool done = Refresh() && Synchronize();
        AsyncFileTree_SetSyncObserver(nullptr, nullptr);
        ASSERT_TRUE(done);
        EXPECT_EQ(TreeNames(2), ListTree(Tree));
        for (const std::string &name : TreeNames(2))
            EXPECT_EQ(TreeFile(2, name), CoreTest_ReadFile(Tree + "/" + name)) << name;
        ASSERT_NE(std::string::npos, CoreTest_ReadFile(MetaPath).find("\"v2.0\""));
        // The last sync ran before the metafile named v2.0, and nothing in
        // the tree changed after it.
        std::lock_guard<std::mutex> hold(seen.Lock);
        ASSERT_FALSE(seen.NamedTheNewVersion.empty()) << "no file system sync before the save";
        EXPECT_FALSE(seen.NamedTheNewVersion.back()) << "synced after the metafile was saved";
        EXPECT_EQ(0, AsyncFileTree_GetUnsyncedCount()) << "changes the last sync did not cover";
    }
}

}  // namespace
}  // namespace repositorytest
