// Walks and the retrying file operations on real trees: visit order against
// find, links never entered, over-long paths skipped, the retry lines as
// another user who may not write the folder, cancels and moves that fail.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "platform/dirlist.h"
#include "platform/fileops.h"
#include "platform/links.h"

namespace {

// Supplies the tree that the walk and erase tests share. Tests that check log lines capture stderr
// around the call they examine and search the captured text.
class FileOpsTest : public CoreTest {
   protected:
    FileOpsTest() : CoreTest(DEBUG_CONSOLE, "platform") {}
    // root/{b/{c/f3.log, e/}, d.log, x.txt, flink -> x.txt, dlink -> outside}
    std::string MakeTree(const std::string &root, const std::string &outside) {
        // Each folder is made before what goes into it, and the folder that holds root must exist
        // already. The mkdir answers are not looked at; a failure shows up later, in the links or
        // in the expected lists.
        mkdir(root.c_str(), 0755);
        mkdir((root + "/b").c_str(), 0755);
        mkdir((root + "/b/c").c_str(), 0755);
        mkdir((root + "/b/e").c_str(), 0755);
        CoreTest_WriteFile(root + "/b/c/f3.log", "3");
        CoreTest_WriteFile(root + "/d.log", "d");
        CoreTest_WriteFile(root + "/x.txt", "x");
        // The target is relative, so it resolves inside root. EXPECT is used because ASSERT needs
        // a function that returns void.
        EXPECT_EQ(0, symlink("x.txt", (root + "/flink").c_str()));
        // A walk that entered this link would report the files of the outside folder, and an erase
        // that followed it would remove them.
        EXPECT_EQ(0, symlink(outside.c_str(), (root + "/dlink").c_str()));
        return root;
    }
};

// The context that Walk hands to Record: it carries the settings in and the collected visits out.
struct Visit {
    std::vector<std::string> Paths;
    // Length of the root path plus one for the slash. For the root "/t/root" it is 8, so
    // "/t/root/b/" is recorded as "b/".
    size_t Prefix = 0;
    int PruneB = 0;
};

// Stores one line per visit, the depth and the path below root, such as "1 b/c/". Folders arrive
// with a trailing slash, which is how the tests tell them from files and links.
int Record(DirectoryList *list, void *context, int32_t depth, const char *path) {
    (void)list;
    Visit *visit = (Visit *)context;
    visit->Paths.push_back(std::to_string(depth) + " " + std::string(path).substr(visit->Prefix));
    // Answers 0 only for "b/" when pruning is on. The pruned case below expects that to skip what
    // is inside b while the walk goes on with the other entries.
    return !(visit->PruneB && std::string(path).substr(visit->Prefix) == "b/");
}

// Runs one full walk and returns the visits in the order they came. The options and the callback
// are set before the enumeration, and visit lives on this stack, so the list must not call Record
// after this function has returned.
std::vector<std::string> Walk(const std::string &root, int childrenFirst, const char *patterns,
                              int pruneB = 0, int *result = nullptr) {
    DirectoryList *list = NULL;
    DirectoryList_Create(&list);
    Visit visit;
    visit.Prefix = root.size() + 1;
    visit.PruneB = pruneB;
    DirectoryList_DisableTraceForce(list);
    if (childrenFirst)
        DirectoryList_SetChildrenFirst(list);
    DirectoryList_SetCallback(list, &visit, Record);
    int answer = DirectoryList_Enumerate(list, root.c_str(), patterns);
    // The walk's own answer is optional, since some callers only want the visits.
    if (result != nullptr)
        *result = answer;
    DirectoryList_Delete(&list);
    return visit.Paths;
}

TEST_F(FileOpsTest, WalksVisitLevelsInOrderAndNeverEnterLinks) {
    std::string dir = CoreTest_TempDir("walk");
    std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0755);
    CoreTest_WriteFile(outside + "/keep", "k");
    std::string root = MakeTree(dir + "/root", outside);

    // Depth 0 is an entry directly in root, and root itself is not reported. The "*.LOG" case
    // shows that patterns ignore case and filter files and links but not folders: b/e/ is still
    // visited although nothing in it matches.
    struct Case {
        int childrenFirst;
        const char *patterns;
        int prune;
        std::vector<std::string> expected;
    } cases[] = {
        {0,
         nullptr,
         0,
         {"0 b/", "1 b/c/", "2 b/c/f3.log", "1 b/e/", "0 d.log", "0 dlink", "0 flink", "0 x.txt"}},
        {1,
         nullptr,
         0,
         {"2 b/c/f3.log", "1 b/c/", "1 b/e/", "0 b/", "0 d.log", "0 dlink", "0 flink", "0 x.txt"}},
        {0, "*.LOG", 0, {"0 b/", "1 b/c/", "2 b/c/f3.log", "1 b/e/", "0 d.log"}},
        {0, nullptr, 1, {"0 b/", "0 d.log", "0 dlink", "0 flink", "0 x.txt"}},
    };
    for (const Case &c : cases) {
        // The patterns pointer may be null, and adding a null char pointer to a std::string is
        // undefined, so an empty text takes its place.
        SCOPED_TRACE(std::to_string(c.childrenFirst) + (c.patterns ? c.patterns : "") +
                     std::to_string(c.prune));
        int result = 0;
        EXPECT_EQ(c.expected, Walk(root, c.childrenFirst, c.patterns, c.prune, &result));
        // Holds for the pruned case too: a callback that turns a folder down does not make the
        // walk fail.
        EXPECT_EQ(1, result);
    }

    // The same entries as find reports, with links as files.
    std::set<std::string> ours, peer;
    // The depth is cut off at the first space, and a folder's trailing slash is dropped because
    // find prints folders without one.
    for (const std::string &visit : Walk(root, 0, nullptr)) {
        std::string path = visit.substr(visit.find(' ') + 1);
        ours.insert(path.back() == '/' ? path.substr(0, path.size() - 1) : path);
    }
    // -mindepth 1 leaves out root itself and %P prints paths relative to it, which matches what
    // Record stores. By default find does not follow links, so dlink is a single name here as
    // well.
    std::string listing = CoreTest_RunCommand("find '" + root + "' -mindepth 1 -printf '%P\\n'");
    for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
        peer.insert(listing.substr(at, end - at));
    // Sets compare names only, so order and repeated visits would go unnoticed here; the exact
    // lists above cover those.
    EXPECT_EQ(peer, ours);
    // find -depth puts every folder after its contents, as children-first does.
    std::vector<std::string> depth = Walk(root, 1, nullptr);
    // For each folder, no later visit may begin with its path. With "b/c/" at index 1, the later
    // "b/e/" and "b/" do not start with it; a late "b/c/f3.log" would give position 0 and fail.
    for (size_t i = 0; i < depth.size(); i++) {
        std::string path = depth[i].substr(depth[i].find(' ') + 1);
        for (size_t j = i + 1; path.back() == '/' && j < depth.size(); j++)
            EXPECT_NE(0u, depth[j].substr(depth[j].find(' ') + 1).find(path)) << path;
    }
}

TEST_F(FileOpsTest, OpenWithPatternListsOnlyMatchingNames) {
    std::string dir = CoreTest_TempDir("pattern");
    CoreTest_WriteFile(dir + "/a.der", "a");
    CoreTest_WriteFile(dir + "/b.pem", "b");
    CoreTest_WriteFile(dir + "/c.DER", "c");
    DirectoryList *list = NULL;
    DirectoryList_Create(&list);
    std::vector<std::string> names;
    // Open already stands on the first match, so the name is read before Next is called. With no
    // match the loop body does not run.
    for (int more = DirectoryList_Open(list, 1, (dir + "/*.der").c_str()); more;
         more = DirectoryList_Next(list)) {
        char name[DIRECTORYLIST_PATHSIZE];
        DirectoryList_GetName(list, name);
        names.push_back(name);
    }
    char base[DIRECTORYLIST_PATHSIZE];
    // Asked after the listing has run out: the base path is still there, with the pattern removed
    // and the slash kept.
    DirectoryList_GetBasePath(list, base);
    EXPECT_EQ(dir + "/", base);
    // "*.der" also finds c.DER, and the comparison fixes the order of the names as well.
    EXPECT_EQ((std::vector<std::string>{"a.der", "c.DER"}), names);
    // The same list object is opened again after a finished listing, this time on a folder that
    // does not exist.
    EXPECT_EQ(0, DirectoryList_Open(list, 0, (dir + "/missing/").c_str()));
    DirectoryList_Delete(&list);
}

TEST_F(FileOpsTest, EraseTreeRemovesLinksAndLeavesTheirTargets) {
    std::string dir = CoreTest_TempDir("erase");
    std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0555);
    CoreTest_WriteFile(outside + "/keep", "k");
    chmod((outside + "/keep").c_str(), 0444);
    std::string root = MakeTree(dir + "/root", outside);
    chmod((root + "/x.txt").c_str(), 0444);  // read-only files go too
    // stat fails on this link because its target is missing, so the erase has to treat the link
    // itself as the entry or root could not be emptied.
    EXPECT_EQ(0, symlink("nowhere", (root + "/b/dangling").c_str()));
    // Starts at a value that is not expected, so the 0 checked below must have been written by the
    // call.
    uint32_t error = 99;
    EXPECT_EQ(1, File_EraseTree(root.c_str(), 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_FALSE(CoreTest_FileExists(root));
    EXPECT_EQ("k", CoreTest_ReadFile(outside + "/keep"));
    struct stat st;
    ASSERT_EQ(0, stat((outside + "/keep").c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 0777);  // the target was not made writable

    // A link at the top is removed as a link.
    std::string top = dir + "/top";
    ASSERT_EQ(0, symlink(outside.c_str(), top.c_str()));
    EXPECT_EQ(1, File_EraseTree(top.c_str(), 1, &error));
    // The link's target still exists, so a link left behind would be seen whether or not the check
    // follows links.
    EXPECT_FALSE(CoreTest_FileExists(top));
    EXPECT_EQ("k", CoreTest_ReadFile(outside + "/keep"));
    // A file is not a tree; a missing path is already erased.
    EXPECT_EQ(0, File_EraseTree((outside + "/keep").c_str(), 1, &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(1, File_EraseTree((dir + "/missing").c_str(), 1, &error));
    // Gives the owner the write bit back, since without it only a privileged user could remove the
    // file inside during clean-up.
    chmod(outside.c_str(), 0755);
}

TEST_F(FileOpsTest, EntriesWhosePathIsTooLongAreSkippedAndFailTheWalk) {
    std::string dir = CoreTest_TempDir("long");
    std::string root = dir + "/r";
    // Leaves room for at least one more folder name before the path reaches 280 bytes.
    if (root.size() > 270)
        GTEST_SKIP() << "the test folder's own path is too long";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    // Folders that still fit, then a file whose path is 330 bytes.
    std::string deep = root;
    // Each step adds a slash and up to 100 letters, and the loop ends at 280 or 281 bytes. A root
    // of 30 bytes grows to 131, 232 and 281; the file name then gets 330 - 282 = 48 letters.
    while (deep.size() < 280) {
        deep += "/" + std::string(std::min<size_t>(100, 280 - deep.size()), 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0755)) << deep;
    }
    std::string name(330 - (deep.size() + 1), 'f');
    std::string longFile = deep + "/" + name;
    ASSERT_EQ(330u, longFile.size());
    CoreTest_WriteFile(longFile, "long");
    CoreTest_WriteFile(root + "/short", "s");

    testing::internal::CaptureStderr();
    // Set to 1 beforehand so that the 0 expected below can only come from the walk.
    int result = 1;
    std::vector<std::string> visits = Walk(root, 1, nullptr, 0, &result);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, result);
    EXPECT_NE(std::string::npos, log.find("path is too long [" + longFile + "]")) << log;
    // Folder names here consist of the letter d and the other file is called "short", so "fff" can
    // only stem from the long file, even from a shortened form of its path.
    EXPECT_EQ(visits.end(), std::find_if(visits.begin(), visits.end(), [](const std::string &v) {
                  return v.find("fff") != std::string::npos;
              }));

    uint32_t error = 0;
    // The tree cannot be erased completely when an entry is skipped, so the answer is 0 and the
    // long file must still be there with its content.
    EXPECT_EQ(0, File_EraseTree(root.c_str(), 1, &error));
    EXPECT_EQ("long", CoreTest_ReadFile(longFile));
}

TEST_F(FileOpsTest, EraseFileEdgeCases) {
    std::string dir = CoreTest_TempDir("edges");
    std::string readOnly = dir + "/ro", dangling = dir + "/dangling";
    CoreTest_WriteFile(readOnly, "r");
    chmod(readOnly.c_str(), 0444);
    ASSERT_EQ(0, symlink("nowhere", dangling.c_str()));
    // A missing file counts as erased, and a dangling link is erased as a link. With 0 tries
    // nothing is attempted, which gives answer 0 with error 0. A folder is turned down with error
    // 5 without using its 3 tries.
    struct Case {
        std::string path;
        int tries;
        int answer;
        uint32_t error;
        const char *line;  // in the log
    } cases[] = {
        {dir + "/missing", 3, 1, 0, nullptr},
        {readOnly, 1, 1, 0, nullptr},
        {dangling, 1, 1, 0, nullptr},
        {dir + "/other", 0, 0, 0, "failed [LE: 0]"},
        {dir, 3, 0, 5, "Unable to get info to erase"},
    };
    // The table holds only this path; the file has to exist before the loop so that the 0-tries
    // case meets a real file.
    CoreTest_WriteFile(dir + "/other", "o");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        uint32_t error = 77;
        // One capture per case, ended before the next begins, because googletest allows only one
        // stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.answer, File_EraseFile(c.path.c_str(), c.tries, &error));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(std::string::npos, log.find("Retrying")) << log;
        if (c.line != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        }
        struct stat st;
        if (c.answer == 1) {
            // lstat looks at the link itself; stat would fail on the dangling link even if it had
            // not been erased.
            EXPECT_NE(0, lstat(c.path.c_str(), &st));
        }
    }
    EXPECT_TRUE(CoreTest_FileExists(dir + "/other"));
}

// Erasing a file in a folder the user may not write: every attempt fails
// with 5, one retry line per sleep, then the failure line.
TEST_F(FileOpsTest, EraseRetriesAsAnotherUserWhoMayNotWriteTheFolder) {
    // Only root can switch to the other user with setpriv, and that user must exist on the
    // machine.
    if (geteuid() != 0 || getpwnam("orbuser") == NULL)
        GTEST_SKIP() << "needs root and the user orbuser";
    std::string dir = CoreTest_TempDir("locked");
    // Others may enter the folder but not write to it. Removing a file needs write permission on
    // its folder, so the mode of the file does not matter.
    chmod(dir.c_str(), 0755);
    std::string file = dir + "/held";
    CoreTest_WriteFile(file, "h");
    // The erase runs in a separate process so that this one keeps its rights. Sending stderr to
    // stdout puts the log lines and the helper's own result into one text.
    std::string output = CoreTest_RunCommand(
        "setpriv --reuid=orbuser --regid=orbuser --init-groups " PLATFORM_HELPER " erase '" + file +
        "' 3 2>&1");
    EXPECT_NE(std::string::npos, output.find("Retrying EraseFile(" + file + ") [LE: 5 Try: 0/3]\n"))
        << output;
    EXPECT_NE(std::string::npos, output.find("Retrying EraseFile(" + file + ") [LE: 5 Try: 1/3]\n"))
        << output;
    // Tries count from 0 and the last one is not followed by a sleep, so three attempts give two
    // retry lines.
    EXPECT_EQ(std::string::npos, output.find("Try: 2/3")) << output;
    EXPECT_NE(std::string::npos, output.find("EraseFile(" + file + ") failed [LE: 5]\n")) << output;
    // Picks the last line: the search starts before the final newline, finds the one ahead of it
    // and takes what follows.
    EXPECT_EQ("0 5\n", output.substr(output.rfind('\n', output.size() - 2) + 1));
    EXPECT_EQ("h", CoreTest_ReadFile(file));
}

struct Progress {
    int Calls = 0;
    int Answer = 0;
};

// Passes back the answer the test has chosen: 0 cancels the operation and 1 lets it go on.
int CountProgress(void *context, const char *, const char *, int64_t, int64_t) {
    Progress *progress = (Progress *)context;
    progress->Calls++;
    return progress->Answer;
}

// A cancel ends the operation at once: one attempt, no sleep, no retry line;
// a move that fails leaves an existing destination as it was.
TEST_F(FileOpsTest, CancelledCopiesAndMovesStopAtOnceAndKeepTheDestination) {
    std::string dir = CoreTest_TempDir("cancel");
    std::string source = dir + "/source", destination = dir + "/sub/destination";
    CoreTest_WriteFile(source, std::string(100000, 's'));
    Progress progress;
    uint32_t error = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        0, File_CopyFile(source.c_str(), destination.c_str(), 5, &error, CountProgress, &progress));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1235u, error);
    EXPECT_EQ(1, progress.Calls);
    EXPECT_EQ(std::string::npos, log.find("Retrying")) << log;
    EXPECT_NE(std::string::npos,
              log.find("CopyFile(" + source + ", " + destination + ") failed [LE: 1235]"));
    EXPECT_FALSE(CoreTest_FileExists(destination));

    // Across file systems a move is a copy, which the callback cancels.
    std::string shm = "/dev/shm/fileops-" + std::to_string(getpid());
    CoreTest_WriteFile(shm, std::string(100000, 'm'));
    CoreTest_WriteFile(destination, "old");
    // The same struct serves both operations, so the count from the copy must not carry over.
    progress.Calls = 0;
    EXPECT_EQ(
        0, File_MoveFileEx(shm.c_str(), destination.c_str(), 5, &error, CountProgress, &progress));
    EXPECT_EQ(1235u, error);
    EXPECT_EQ(1, progress.Calls);
    // The cancel comes in the middle of a copy, so the old content survives only if the new data
    // is not written straight over it.
    EXPECT_EQ("old", CoreTest_ReadFile(destination));
    EXPECT_TRUE(CoreTest_FileExists(shm));
    // Let it through: the destination is replaced, the source gone.
    progress.Answer = 1;
    EXPECT_EQ(
        1, File_MoveFileEx(shm.c_str(), destination.c_str(), 1, &error, CountProgress, &progress));
    EXPECT_EQ(std::string(100000, 'm'), CoreTest_ReadFile(destination));
    EXPECT_FALSE(CoreTest_FileExists(shm));
    // Has nothing to remove after a successful move; after a failed check it clears the file,
    // which is not in the test folder.
    unlink(shm.c_str());
}

TEST_F(FileOpsTest, MovesAndCopiesMakeFoldersAndReplace) {
    std::string dir = CoreTest_TempDir("move");
    // Two folder levels are missing, and the copy has to make both.
    std::string a = dir + "/a", b = dir + "/new/deeper/b";
    CoreTest_WriteFile(a, "one");
    uint32_t error = 0;
    EXPECT_EQ(1, File_CopyFile(a.c_str(), b.c_str(), 1, &error, NULL, NULL));
    EXPECT_EQ("one", CoreTest_ReadFile(b));
    // New content, so that the check after the move can tell the moved file from the earlier copy.
    CoreTest_WriteFile(a, "two");
    EXPECT_EQ(1, File_MoveFile(a.c_str(), b.c_str(), 1, &error));
    EXPECT_EQ("two", CoreTest_ReadFile(b));
    EXPECT_FALSE(CoreTest_FileExists(a));
    // A missing source fails before anything is made.
    std::string c = dir + "/never/c";
    testing::internal::CaptureStderr();
    // The move above took the source away. Three tries are allowed, yet the call ends with error 2
    // and must leave no folder behind.
    EXPECT_EQ(0, File_MoveFile(a.c_str(), c.c_str(), 3, &error));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2u, error);
    EXPECT_NE(std::string::npos, log.find("MoveFile(" + a + ", " + c + ") source does not exist"));
    EXPECT_FALSE(CoreTest_FileExists(dir + "/never"));
    // An empty folder; then a non-empty one fails.
    mkdir((dir + "/empty").c_str(), 0755);
    EXPECT_EQ(1, File_ErasePath((dir + "/empty").c_str(), 1, &error));
    // This folder still holds deeper/b, so it cannot be removed as an empty one.
    EXPECT_EQ(0, File_ErasePath((dir + "/new").c_str(), 1, &error));
    EXPECT_EQ(145u, error);
}

}  // namespace
