// A phase asked for while the last one's piece requests are still in
// flight on the I/O workers: it waits for every storage to call back, then
// starts with a copy reset and storages unbound that nothing uses any
// more (clean under ThreadSanitizer).
#include <gtest/gtest.h>

#include "repository/repository-private.h"
#include "repository/repository_support.h"

namespace repositorytest {
namespace {

TEST_F(RepositoryTest, RefreshAfterAStopWaitsForPieceRequestsToDrain) {
    // Pieces come at 2 KiB/s: several are in flight when the copy stops.
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base + "slow.json")));
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(Refresh());
    Repository_SetSynchronize(Repo, 1);
    ASSERT_TRUE(Pump([this] { return Repository_GetPendingCount(Repo) >= 2; }));
    Repository_SetSynchronize(Repo, 0);
    Repository_SetRefresh(Repo, 1);
    size_t from = Changes.size();
    int waited = 0, pendingAtStart = -1;
    ASSERT_TRUE(Pump([&] {
        if (!(State() & REPOSITORY_STATEFLAG_REFRESH)) {
            if (Repository_GetPendingCount(Repo) > 0)
                waited++;
            return false;
        }
        if (pendingAtStart < 0)
            pendingAtStart = Repository_GetPendingCount(Repo);
        return true;
    }));
    EXPECT_GT(waited, 0);
    EXPECT_EQ(0, pendingAtStart);
    // The refresh that started runs to its end, and the stopped copy's
    // phase ends with it.
    ASSERT_TRUE(Pump([this] { return (State() & kPhaseFlags) == 0; }));
    bool refreshed = false;
    for (size_t i = from; i < Changes.size(); i++)
        refreshed = refreshed || (Changes[i].second & REPOSITORY_STATEFLAG_REFRESH);
    EXPECT_TRUE(refreshed);
    EXPECT_NE(0u, State() & REPOSITORY_STATEFLAG_CATALOG);
    EXPECT_FALSE(Logged("Unbind refused"));
    EXPECT_FALSE(Logged("Reset refused"));
    EXPECT_FALSE(Logged("Saving metafile ("));
    EXPECT_TRUE(Logged("Synchronize stopped (game) ("));
    EXPECT_EQ(0, StorageCopy_GetPendingCount(Repo->Copy));
}

}  // namespace
}  // namespace repositorytest
