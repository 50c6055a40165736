// Files beneath a tree root: names and planted links that lead out of the
// tree fail and leave the outside untouched, by openat2 and by our own
// walk alike; the tree's name calls; a busy program's file is "locked";
// and, watched by strace, O_DIRECT where the file system takes it, the
// cached fallback on tmpfs, the cached twin of unaligned
// transfers and the data-before-name order of a move.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "platform/asyncfile.h"
#include "platform/ioworker.h"
#include "platform/platform.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Carries a completion from the callback to the waiting test. The fields are atomic because the
// waiter polls them while the callback may run on another thread.
struct Done {
    std::atomic<int> Count{0};
    std::atomic<uint32_t> Error{0};
    std::atomic<uint32_t> Bytes{0};
};

// Completion callback for both reads and writes. It takes its Done from context and leaves the
// other arguments unused.
void OnDone(AsyncFile *, void *context, uint32_t, uint32_t, void *, uint32_t transferred,
            uint32_t error) {
    Done *done = (Done *)context;
    done->Bytes = transferred;
    done->Error = error;
    // Count goes last. The waiter polls it, so once it sees a nonzero count, Bytes and Error
    // already hold this transfer's results.
    done->Count++;
}

// One transfer, waited for; the error it ended with.
uint32_t Transfer(AsyncFile *file, bool write, void *buffer, int64_t offset, uint32_t size) {
    // The record lives on this stack frame and the callback writes into it, so the function has to
    // wait for the completion before it returns.
    Done done;
    if (write)
        AsyncFile_Write(file, buffer, offset, size, &done, OnDone);
    else
        AsyncFile_Read(file, buffer, offset, size, &done, OnDone);
    // Polls in steps of at least 1 ms, 60000 at most, so a lost completion ends as a failed
    // expectation after about a minute instead of a hang.
    for (int i = 0; i < 60000 && done.Count == 0; i++) usleep(1000);
    EXPECT_EQ(1, done.Count.load());
    // The byte count is checked only on success, where a short transfer counts as a failure. An
    // error goes back to the caller, who decides whether it was expected.
    if (done.Error == 0) {
        EXPECT_EQ(size, done.Bytes.load());
    }
    return done.Error;
}

// One way of resolving names. With Walk false the tree keeps the resolution it was created with;
// with true, MakeTree switches it to the walk. Tests that need just one way take Modes[0].
struct Mode {
    const char *Name;
    bool Walk;
} const Modes[] = {{"openat2", false}, {"walk", true}};

// Fixture for the tree tests. It holds the I/O workers' processor count at 2 for the whole test
// and checks at the end that no AsyncFile is left, so a test must delete the files it creates.
class AsyncFileTreeTest : public CoreTest {
   protected:
    AsyncFileTreeTest() : CoreTest(0, "asyncfiles") {}
    void SetUp() override {
        // Set before the base fixture starts, and changed back after the base has shut down, so
        // the base's whole life sees the same count.
        IOWorker_SetTestProcessorCount(2);
        CoreTest::SetUp();
    }
    void TearDown() override {
        // A deleted file may still be counted for a moment, so the check polls for up to about a
        // minute before it calls the file leaked. It runs before the base teardown.
        for (int i = 0; i < 60000 && AsyncFile_GetLiveCount() != 0; i++) usleep(1000);
        EXPECT_EQ(0, AsyncFile_GetLiveCount());
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }

    // Creates a tree at root and, for the walk mode, switches it over before a name is resolved. A
    // missing root folder is made too. Failure is a nonfatal expectation and the result is then
    // null, so callers assert on it; they also delete the tree.
    AsyncFileTree *MakeTree(const std::string &root, const Mode &mode) {
        AsyncFileTree *tree = nullptr;
        uint32_t osError = 0;
        EXPECT_EQ(1, AsyncFileTree_Create(root.c_str(), 1, &tree, &osError)) << osError;
        if (tree != nullptr && mode.Walk)
            AsyncFileTree_ResolveByWalk(tree);
        return tree;
    }

    // Opens name beneath tree; the open's error (0: opened, then written
    // with data and closed).
    uint32_t OpenAndWrite(AsyncFileTree *tree, const char *name, uint32_t flags,
                          const std::string &data) {
        AsyncFile *file = nullptr;
        AsyncFile_Create(&file);
        // Without this a failing open could be tried again for a while. The tests want the error
        // of a single attempt.
        AsyncFile_DisableOpenRetries(file);
        uint32_t osError = 0;
        if (AsyncFile_OpenBeneath(file, tree, name, flags, &osError)) {
            EXPECT_EQ(0u, osError);
            // Transfer takes a writable buffer, so the constant data is copied first.
            std::string copy = data;
            // A read-only open succeeds without a transfer. A failed write shows up as an
            // expectation here and not in the return value, which is the open's error alone.
            if (flags & FILE_WRITE) {
                EXPECT_EQ(0u, Transfer(file, true, copy.data(), 0, (uint32_t)copy.size()));
            }
        } else {
            // A refused open has to name a reason, because callers read a returned 0 as success.
            EXPECT_NE(0u, osError);
        }
        AsyncFile_Delete(&file);
        return osError;
    }
};

// A file outside the tree with a snapshot of its state. Tests create it before they act and call
// ExpectUntouched at the end. Its folder must exist already.
struct Canary {
    std::string Path, Bytes;
    struct stat Before;
    explicit Canary(const std::string &path) : Path(path), Bytes("CANARY\x01\x02 outside bytes") {
        CoreTest_WriteFile(path, Bytes);
        // Null times set the access and modified times to now. This comes before the stat, so the
        // snapshot holds the final times.
        utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
        stat(path.c_str(), &Before);
    }
    // The fields catch different kinds of harm: the inode number a file replaced under the same
    // name, the modified time a write of identical bytes, the mode a change of permissions. The
    // access time is left out, since reading the bytes here may move it.
    void ExpectUntouched() const {
        struct stat now;
        ASSERT_EQ(0, stat(Path.c_str(), &now));
        EXPECT_EQ(Bytes, CoreTest_ReadFile(Path));
        EXPECT_EQ(Before.st_ino, now.st_ino);
        EXPECT_EQ(Before.st_mtim.tv_sec, now.st_mtim.tv_sec);
        EXPECT_EQ(Before.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
        EXPECT_EQ(Before.st_mode, now.st_mode);
    }
};

// Plants links first, then opens names through them with several flag sets, and at last looks at
// the outside folder. Both modes must give the same error for the same name, and each works in its
// own temporary folder.
TEST_F(AsyncFileTreeTest, NamesAndPlantedLinksNeverLeadOut) {
    for (const Mode &mode : Modes) {
        SCOPED_TRACE(mode.Name);
        std::string base = CoreTest_TempDir(mode.Name);
        std::string root = base + "/tree", outside = base + "/outside";
        ASSERT_EQ(0, mkdir(root.c_str(), 0777));
        ASSERT_EQ(0, mkdir(outside.c_str(), 0777));
        ASSERT_EQ(0, mkdir((root + "/deep").c_str(), 0777));
        ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0777));
        Canary canary(outside + "/canary.bin");
        // Links an attacker (or a bad tree) could have planted.
        ASSERT_EQ(0, symlink(outside.c_str(), (root + "/abs").c_str()));
        // A relative target counts from the folder that holds the link: from tree, ../outside is
        // base/outside. The link in deep sits one level lower and needs ../../outside for the same
        // place.
        ASSERT_EQ(0, symlink("../outside", (root + "/rel").c_str()));
        ASSERT_EQ(0, symlink("../../outside", (root + "/deep/up").c_str()));
        ASSERT_EQ(0, symlink(canary.Path.c_str(), (root + "/file.bin").c_str()));
        ASSERT_EQ(0, symlink("../outside/canary.bin", (root + "/relfile.bin").c_str()));
        // This one starts inside and leaves midway: sub, back to tree, up to base, then outside. A
        // check of just the target's first part would let it through. The folder sub must exist
        // for the path to resolve.
        ASSERT_EQ(0, symlink("sub/../../outside", (root + "/twisty").c_str()));
        // The kernel resolves links of this kind in /proc straight to the object, not by walking
        // the link's text, so they need a case of their own.
        ASSERT_EQ(0, symlink("/proc/self/cwd", (root + "/magic").c_str()));
        ASSERT_EQ(0, symlink("sub", (root + "/inside").c_str()));  // stays in: fine
        AsyncFileTree *tree = MakeTree(root, mode);
        ASSERT_NE(nullptr, tree);
        struct Case {
            const char *Name;
            uint32_t Error;  // 0: opens beneath the tree
        } cases[] = {
            {"../outside/canary.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"sub/../../outside/canary.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"/etc/hostname", ASYNCFILE_ERROR_OUTSIDETREE},
            {"abs/canary.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"rel/canary.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"deep/up/canary.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"file.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"relfile.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"twisty/canary.bin", ASYNCFILE_ERROR_OUTSIDETREE},
            {"abs/new/made.bin", ASYNCFILE_ERROR_OUTSIDETREE},  // no folder made out there
            {"", PLATFORM_ERROR_INVALID_PARAMETER},
            {"inside/new.bin", 0},
            {"sub/./x/../kept.bin", 0},
        };
        // The last set asks for uncached access, so the 11 bytes of "inside data" are also an
        // unaligned transfer there.
        const uint32_t flagSets[] = {FILE_READ | FILE_WRITE, FILE_WRITE, FILE_READ,
                                     FILE_READ | FILE_WRITE | FILE_NOBUFFER};
        for (const Case &c : cases) {
            // The same name is opened once per flag set. For the good names the first set creates
            // the file and the later writing sets write the same bytes over it.
            for (uint32_t flags : flagSets) {
                SCOPED_TRACE(std::string(c.Name) + " flags " + std::to_string(flags));
                uint32_t error = OpenAndWrite(tree, c.Name, flags, "inside data");
                if (c.Error == 0 && flags == FILE_READ)
                    continue;  // a missing file may not open for reading: not the point
                EXPECT_EQ(c.Error, error);
            }
        }
        // The magic link is refused, whatever the resolution names it.
        EXPECT_NE(0u, OpenAndWrite(tree, "magic/x.bin", FILE_WRITE, "x"));
        canary.ExpectUntouched();
        // An open makes missing parent folders, so abs/new/made.bin would have left a folder here
        // if the link had been followed before the refusal.
        EXPECT_FALSE(std::filesystem::exists(outside + "/new"));
        // The name was inside/new.bin, so the file landing in sub shows that a link which stays in
        // the tree is followed.
        EXPECT_EQ("inside data", CoreTest_ReadFile(root + "/sub/new.bin"));
        // The name was sub/./x/../kept.bin. The test makes no folder x, yet the file must end up
        // directly in sub.
        EXPECT_EQ("inside data", CoreTest_ReadFile(root + "/sub/kept.bin"));
        AsyncFileTree_Delete(&tree);
    }
}

// Takes the calls that work on names without opening a file through the same outside folder. The
// tree changes step by step, and later checks rely on what earlier ones left in a and a/b.
TEST_F(AsyncFileTreeTest, NameCallsStayBeneath) {
    for (const Mode &mode : Modes) {
        SCOPED_TRACE(mode.Name);
        std::string base = CoreTest_TempDir(mode.Name);
        std::string root = base + "/tree", outside = base + "/outside";
        ASSERT_EQ(0, mkdir(outside.c_str(), 0777));
        Canary canary(outside + "/canary.bin");
        // The root folder does not exist yet, so the link can be planted in it only after this
        // call.
        AsyncFileTree *tree = MakeTree(root, mode);  // made with the tree
        ASSERT_NE(nullptr, tree);
        ASSERT_EQ(0, symlink(outside.c_str(), (root + "/abs").c_str()));
        uint32_t osError = 0;
        ASSERT_EQ(1, AsyncFileTree_CreateFolders(tree, "a/b/c", &osError)) << osError;
        struct stat st;
        EXPECT_EQ(0, stat((root + "/a/b/c").c_str(), &st));
        EXPECT_EQ(0, AsyncFileTree_CreateFolders(tree, "abs/made", &osError));
        EXPECT_EQ((uint32_t)ASYNCFILE_ERROR_OUTSIDETREE, osError);
        // Link targets: relative to the link's folder, never out of the tree.
        struct LinkCase {
            // Name is where the link is made and Target its text. Error is what CreateLink should
            // report, with 0 for a link that is made.
            const char *Name, *Target;
            uint32_t Error;
        } links[] = {
            {"a/b/up", "../../x.bin", 0},
            {"a/b/out", "../../../outside", ASYNCFILE_ERROR_OUTSIDETREE},
            {"a/abs", "/etc", ASYNCFILE_ERROR_OUTSIDETREE},
            {"a/b/c/folder", "../", 0},
            {"a/twist", "b/../../../outside", ASYNCFILE_ERROR_OUTSIDETREE},
            {"abs/planted", "canary.bin", ASYNCFILE_ERROR_OUTSIDETREE},
        };
        // Worked from the link's folder: a/b/up goes two levels up to the root and stays in, while
        // a/b/out goes up three and leaves. a/twist enters b, returns to a, reaches the root and
        // then steps out. For abs/planted the target is harmless but the link itself would lie
        // outside.
        for (const LinkCase &l : links) {
            SCOPED_TRACE(l.Name);
            // Reset for each case, because the value is compared with 0 after a success too.
            osError = 0;
            EXPECT_EQ(l.Error == 0 ? 1 : 0,
                      AsyncFileTree_CreateLink(tree, l.Name, l.Target, &osError));
            EXPECT_EQ(l.Error, osError);
            // Filled beforehand, so a read that reports success without writing the target fails
            // the comparison below.
            char target[256] = "junk";
            int read = AsyncFileTree_ReadLink(tree, l.Name, target, sizeof(target), &osError);
            EXPECT_EQ(l.Error == 0 ? 1 : 0, read);
            // The text must come back exactly as given, down to the trailing slash of "../". For a
            // refused link, lstat looks at the name itself; with abs/planted that path leads
            // through abs, so it shows nothing was made outside.
            if (l.Error == 0)
                EXPECT_STREQ(l.Target, target);
            else
                EXPECT_NE(0, lstat((root + "/" + l.Name).c_str(), &st)) << "nothing made";
        }
        // The information is of the name itself, a link too.
        AsyncFileTreeInfo info;
        // The target x.bin does not exist, so a call that followed the link would find nothing.
        // Success proves that the link itself was examined.
        ASSERT_EQ(1, AsyncFileTree_GetInfo(tree, "a/b/up", &info, &osError));
        EXPECT_EQ(1, info.IsLink);
        ASSERT_EQ(1, AsyncFileTree_GetInfo(tree, "a/b", &info, &osError));
        EXPECT_EQ(1, info.IsFolder);
        EXPECT_EQ(0, AsyncFileTree_GetInfo(tree, "a/none", &info, &osError));
        EXPECT_TRUE(Platform_IsErrorMissing(osError));
        EXPECT_EQ(0, AsyncFileTree_GetInfo(tree, "abs/canary.bin", &info, &osError));
        EXPECT_EQ((uint32_t)ASYNCFILE_ERROR_OUTSIDETREE, osError);
        // Times to the nanosecond, on the name and never through a link.
        CoreTest_WriteFile(root + "/a/x.bin", "x");
        // All nine digits of the nanoseconds are in use, so rounding to a coarser unit would show
        // in the comparison.
        SysFileTime when = {1500000000, 123456789};
        ASSERT_EQ(1, AsyncFileTree_SetModifiedTime(tree, "a/x.bin", &when, &osError));
        ASSERT_EQ(1, AsyncFileTree_GetInfo(tree, "a/x.bin", &info, &osError));
        EXPECT_EQ(when.Seconds, info.Modified.Seconds);
        EXPECT_EQ(when.Nanoseconds, info.Modified.Nanoseconds);
        EXPECT_EQ(0, AsyncFileTree_SetModifiedTime(tree, "abs/canary.bin", &when, &osError));
        ASSERT_EQ(1, AsyncFileTree_SetModifiedTime(tree, "abs", &when, &osError));  // the link
        // Renames and removals act on names in the tree only.
        ASSERT_EQ(1, AsyncFileTree_Rename(tree, "a/x.bin", "a/b/y.bin", &osError));
        EXPECT_EQ("x", CoreTest_ReadFile(root + "/a/b/y.bin"));
        // A rename has two names to check. Here the destination leads out; the next one has the
        // outside file as its source.
        EXPECT_EQ(0, AsyncFileTree_Rename(tree, "a/b/y.bin", "abs/y.bin", &osError));
        EXPECT_EQ((uint32_t)ASYNCFILE_ERROR_OUTSIDETREE, osError);
        EXPECT_EQ(0, AsyncFileTree_Rename(tree, "../outside/canary.bin", "a/stolen", &osError));
        EXPECT_EQ(0, AsyncFileTree_RemoveFile(tree, "abs/canary.bin", &osError));
        EXPECT_EQ((uint32_t)ASYNCFILE_ERROR_OUTSIDETREE, osError);
        // By now a/b holds the folder c, the link up and the moved y.bin.
        EXPECT_EQ(0, AsyncFileTree_RemoveFolder(tree, "a/b", &osError));  // not empty
        EXPECT_EQ((uint32_t)PLATFORM_ERROR_DIR_NOT_EMPTY, osError);
        ASSERT_EQ(1, AsyncFileTree_RemoveFile(tree, "abs", &osError));  // the link, not its target
        canary.ExpectUntouched();
        AsyncFileTree_Delete(&tree);
    }
}

// Folders stay open between a file's calls; a folder renamed or removed
// while kept (through the tree, or by another program) is never written
// into again: the same names then reach the folder now on the disk.
TEST_F(AsyncFileTreeTest, KeptFoldersFollowRenamesAndRemovals) {
    // One way for the folder a/b to go stale while the tree may still hold it open. Run gets the
    // tree, its root path and the error, and returns 1 on success. Moved is relative to the root
    // and may start with "..".
    struct Change {
        const char *Name;
        std::function<int(AsyncFileTree *, const std::string &, uint32_t *)> Run;
        const char *Moved;  // where the old file went, or null when removed
    } const changes[] = {
        {"rename the folder",
         [](AsyncFileTree *t, const std::string &, uint32_t *e) {
             return AsyncFileTree_Rename(t, "a/b", "a/old", e);
         },
         "a/old/one"},
        {"rename its parent",
         [](AsyncFileTree *t, const std::string &, uint32_t *e) {
             // The entry of b in its parent does not change here, only the name above it. A kept
             // a/b must go stale all the same.
             return AsyncFileTree_Rename(t, "a", "z", e);
         },
         "z/b/one"},
        {"rename over it",
         [](AsyncFileTree *t, const std::string &r, uint32_t *e) {
             // Empties the folder behind the tree's back, then puts a different folder under the
             // same name. The chain stops at the first failing step, and the last step removes the
             // file other, so that a/b is empty when the common checks begin.
             CoreTest_RemoveAll(r + "/a/b/one");
             mkdir((r + "/c").c_str(), 0777);
             CoreTest_WriteFile(r + "/c/other", "other");
             return AsyncFileTree_RemoveFolder(t, "a/b", e) &&
                    AsyncFileTree_Rename(t, "c", "a/b", e) &&
                    AsyncFileTree_RemoveFile(t, "a/b/other", e);
         },
         nullptr},
        {"remove the tree",
         [](AsyncFileTree *t, const std::string &, uint32_t *e) {
             return AsyncFileTree_RemoveTree(t, "a", e);
         },
         nullptr},
        {"remove the folder",
         [](AsyncFileTree *t, const std::string &, uint32_t *e) {
             // The file goes first, because a folder that is not empty cannot be removed.
             return AsyncFileTree_RemoveFile(t, "a/b/one", e) &&
                    AsyncFileTree_RemoveFolder(t, "a/b", e);
         },
         nullptr},
        {"another program removes it",
         [](AsyncFileTree *, const std::string &r, uint32_t *) {
             // The tree object is not told of this, so it has to notice from the disk that its
             // folder is gone.
             CoreTest_RemoveAll(r + "/a");
             return 1;
         },
         nullptr},
        {"move it into another tree",
         [](AsyncFileTree *t, const std::string &r, uint32_t *e) {
             // Root is base/tree, so the second tree is created at base/other, inside the folder
             // that is searched for stray files below.
             AsyncFileTree *other = nullptr;
             int done = AsyncFileTree_Create((r + "/../other").c_str(), 1, &other, e) &&
                        AsyncFileTree_RenameInto(t, "a/b", other, "b", e);
             AsyncFileTree_Delete(&other);
             return done;
         },
         "../other/b/one"},
    };
    int index = 0;
    for (const Change &change : changes) {
        SCOPED_TRACE(change.Name);
        std::string base = CoreTest_TempDir(("kept" + std::to_string(index++)).c_str());
        std::string root = base + "/tree";
        AsyncFileTree *tree = MakeTree(root, Modes[0]);
        ASSERT_NE(nullptr, tree);
        uint32_t osError = 0;
        ASSERT_EQ(1, AsyncFileTree_CreateFolders(tree, "a/b", &osError));
        // Writing the file and asking for its information make the tree use a/b before the change,
        // so there can be a kept folder to go stale.
        ASSERT_EQ(0u, OpenAndWrite(tree, "a/b/one", FILE_READ | FILE_WRITE, "one"));
        AsyncFileTreeInfo info;
        ASSERT_EQ(1, AsyncFileTree_GetInfo(tree, "a/b/one", &info, &osError));
        ASSERT_EQ(1, change.Run(tree, root, &osError)) << osError;
        // The name now means the folder on the disk, or nothing.
        EXPECT_EQ(0, AsyncFileTree_GetInfo(tree, "a/b/one", &info, &osError));
        EXPECT_TRUE(Platform_IsErrorMissing(osError)) << osError;
        // Must succeed both where a/b is gone and where the change left another folder of that
        // name, as "rename over it" does.
        ASSERT_EQ(1, AsyncFileTree_CreateFolders(tree, "a/b", &osError)) << osError;
        // From here the open, the time and the rename each reach a/b by name. One that used the
        // old folder would leave its file in the wrong place or fail.
        EXPECT_EQ(0u, OpenAndWrite(tree, "a/b/two", FILE_READ | FILE_WRITE, "two"));
        SysFileTime when = {1500000000, 5};
        EXPECT_EQ(1, AsyncFileTree_SetModifiedTime(tree, "a/b/two", &when, &osError)) << osError;
        EXPECT_EQ(1, AsyncFileTree_Rename(tree, "a/b/two", "a/b/three", &osError)) << osError;
        EXPECT_EQ("two", CoreTest_ReadFile(root + "/a/b/three"));
        struct stat st;
        ASSERT_EQ(0, stat((root + "/a/b/three").c_str(), &st));
        EXPECT_EQ(when.Seconds, (int64_t)st.st_mtim.tv_sec);
        // Searches base and not just the root, so a file written into a renamed folder or the
        // second tree is found too. After "rename its parent" the list must be exactly a/b/three
        // and z/b/one.
        std::vector<std::string> found;
        for (auto &entry : std::filesystem::recursive_directory_iterator(base))
            if (entry.is_regular_file())
                found.push_back(entry.path().lexically_relative(root).string());
        // Directory iteration has no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(found.begin(), found.end());
        std::vector<std::string> expected = {"a/b/three"};
        if (change.Moved != nullptr)
            expected.push_back(change.Moved);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, found);
        if (change.Moved != nullptr) {
            EXPECT_EQ("one", CoreTest_ReadFile(root + "/" + change.Moved));
        }
        AsyncFileTree_Delete(&tree);
    }
}

// ETXTBSY is the locked error: one attempt fails at once; with retries the
// open succeeds once the program has ended.
TEST_F(AsyncFileTreeTest, BusyProgramIsLockedThenRetried) {
    std::string root = CoreTest_TempDir("busy");
    BusyExecutable busy;
    ASSERT_TRUE(busy.Start(root));
    AsyncFileTree *tree = MakeTree(root, Modes[0]);
    ASSERT_NE(nullptr, tree);
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    // Needed for the first half: with retries on, the open would wait for the program instead of
    // failing at once.
    AsyncFile_DisableOpenRetries(file);
    uint32_t osError = 0;
    EXPECT_EQ(0, AsyncFile_OpenBeneath(file, tree, "sleeper", FILE_READ | FILE_WRITE, &osError));
    EXPECT_TRUE(Platform_IsErrorLocked(osError)) << osError;
    AsyncFile_Delete(&file);
    // A new file object, this time with its retries left on.
    AsyncFile_Create(&file);
    // Ends the program about 300 ms after the open below has begun, from a second thread because
    // that open blocks this one. The child is also waited for.
    std::thread ender([&] {
        usleep(300 * 1000);
        kill(busy.Child.Pid, SIGKILL);
        busy.Child.Wait();
    });
    EXPECT_EQ(1, AsyncFile_OpenBeneath(file, tree, "sleeper", FILE_READ | FILE_WRITE, &osError))
        << osError;
    // The thread uses busy by reference, so it must finish before this function's locals go away.
    ender.join();
    AsyncFile_Delete(&file);
    AsyncFileTree_Delete(&tree);
}

// Unaligned transfers on an uncached file go through its cached twin and
// read back what aligned ones wrote, and the other way round.
TEST_F(AsyncFileTreeTest, UnalignedTransfersOfAnUncachedFile) {
    std::string root = CoreTest_TempDir("unaligned");
    AsyncFileTree *tree = MakeTree(root, Modes[0]);
    ASSERT_NE(nullptr, tree);
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    ASSERT_EQ(1, AsyncFile_OpenBeneath(file, tree, "d/data.bin",
                                       FILE_READ | FILE_WRITE | FILE_NOBUFFER, &osError));
    const uint32_t page = 4096;
    // Uncached transfers want an aligned buffer, offset and size. The C library asks for a size
    // that is a multiple of the alignment, which four pages are.
    uint8_t *aligned = (uint8_t *)aligned_alloc(page, 4 * page);
    for (uint32_t i = 0; i < 4 * page; i++) aligned[i] = (uint8_t)(i * 7 + 1);
    EXPECT_EQ(0u, Transfer(file, true, aligned, 0, 4 * page));
    struct Case {
        // BufferShift moves the start of the data within its buffer, so the memory address can be
        // unaligned while Offset and Size are whole pages, as in the second case. The third writes
        // bytes 4095 and 4096, across a page boundary.
        int64_t Offset;
        uint32_t Size, BufferShift;
    } cases[] = {{100, 10, 0},
                 {page, page, 3},
                 {page - 1, 2, 0},
                 {3 * page, 1000, 0},
                 {4 * page, 77, 5}};  // the last one grows the file
    // What the file should hold, kept up to date beside it through the loop.
    std::string model(aligned, aligned + 4 * page);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Offset);
        std::vector<uint8_t> data(c.Size + c.BufferShift);
        for (uint32_t i = 0; i < c.Size; i++) data[c.BufferShift + i] = (uint8_t)(i ^ 0x5a);
        EXPECT_EQ(0u, Transfer(file, true, data.data() + c.BufferShift, c.Offset, c.Size));
        // Happens in the last case: 77 bytes at 16384 grow the model to 16461 bytes.
        if (model.size() < (size_t)c.Offset + c.Size)
            model.resize(c.Offset + c.Size);
        memcpy(&model[c.Offset], data.data() + c.BufferShift, c.Size);
        // One byte longer than needed, so that the read can start at an odd place in the buffer
        // too.
        std::vector<uint8_t> back(c.Size + 1);
        EXPECT_EQ(0u, Transfer(file, false, back.data() + 1, c.Offset, c.Size));
        EXPECT_EQ(0, memcmp(back.data() + 1, data.data() + c.BufferShift, c.Size));
    }
    // An aligned read sees what the unaligned writes left.
    EXPECT_EQ(0u, Transfer(file, false, aligned, 0, 4 * page));
    EXPECT_EQ(0, memcmp(aligned, model.data(), 4 * page));
    free(aligned);
    // Deleted before the file is read by its path. That comparison covers the length as well:
    // 16461 bytes, not rounded up to a page.
    AsyncFile_Delete(&file);
    EXPECT_EQ(model, CoreTest_ReadFile(root + "/d/data.bin"));
    AsyncFileTree_Delete(&tree);
}

// Threads of this process with the given name.
int CountThreadsNamed(const char *name) {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            count++;
    }
    return count;
}

// Writing past the mark syncs the changed file system ahead, on a thread
// of its own, and keeps the record: the sync before a saved document still
// runs. With the mark off nothing is synced ahead; stopping ends the thread.
TEST_F(AsyncFileTreeTest, WritesPastTheMarkAreSyncedAheadAndStillOwed) {
    std::string root = CoreTest_TempDir("ahead");
    uint32_t osError = 0;
    // The records are shared by the whole process, so they are cleared first; otherwise the counts
    // below would include other tests' writes.
    ASSERT_EQ(1, AsyncFileTree_SyncChanged(&osError));  // earlier tests' records
    ASSERT_EQ(0, AsyncFileTree_GetUnsyncedCount());
    AsyncFileTree *tree = MakeTree(root, Modes[0]);
    ASSERT_NE(nullptr, tree);
    const uint32_t mib = 1024 * 1024;
    std::vector<char> data(mib, 'a');
    // Writes 3 MiB in three transfers, well past the mark of 1 MiB. An assertion in here leaves
    // just this lambda, not the test.
    auto writeFile = [&](const char *name) {
        AsyncFile *file = nullptr;
        AsyncFile_Create(&file);
        ASSERT_EQ(1, AsyncFile_OpenBeneath(file, tree, name, FILE_READ | FILE_WRITE, &osError));
        for (int i = 0; i < 3; i++) EXPECT_EQ(0u, Transfer(file, true, data.data(), i * mib, mib));
        AsyncFile_Delete(&file);
    };
    struct Case {
        const char *Name;
        // Bytes written before a sync runs ahead; 0 turns it off. Ahead says whether one is
        // expected.
        int64_t Mark;
        bool Ahead;
    } cases[] = {{"on.bin", mib, true}, {"off.bin", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Ends the thread of the case before, so that the thread count below belongs to this case.
        AsyncFileTree_StopSyncAhead();
        AsyncFileTree_SetSyncAheadBytes(c.Mark);
        // The counter runs on across cases, so the test looks for a rise above this value.
        int32_t before = AsyncFileTree_GetSyncAheadCount();
        writeFile(c.Name);
        // The expected sync gets at least 10 seconds to appear. When none is expected, the wait is
        // about 300 ms, time for an unwanted one to show.
        for (int i = 0; i < (c.Ahead ? 10000 : 300) && AsyncFileTree_GetSyncAheadCount() == before;
             i++)
            usleep(1000);
        EXPECT_EQ(c.Ahead, AsyncFileTree_GetSyncAheadCount() > before);
        EXPECT_EQ(c.Ahead ? 1 : 0, CountThreadsNamed("syncahead"));
        // The count is 1 for three transfers, as it counts changed file systems. The sync ahead
        // must not clear it; the explicit sync below does.
        EXPECT_EQ(1, AsyncFileTree_GetUnsyncedCount()) << "synced ahead, still owed";
        ASSERT_EQ(1, AsyncFileTree_SyncChanged(&osError));
        EXPECT_EQ(0, AsyncFileTree_GetUnsyncedCount());
    }
    AsyncFileTree_SetSyncAheadBytes(mib);
    // Stops right after the writes, without waiting for a sync, so the thread has to end even when
    // work may be pending.
    writeFile("again.bin");
    AsyncFileTree_StopSyncAhead();
    EXPECT_EQ(0, CountThreadsNamed("syncahead"));
    AsyncFileTree_SetSyncAheadBytes(-1);
    ASSERT_EQ(1, AsyncFileTree_SyncChanged(&osError));
    AsyncFileTree_Delete(&tree);
}

// Modified times to the nanosecond through the open file; a closed file
// and nanoseconds out of range fail and change nothing.
TEST_F(AsyncFileTreeTest, ExactModifiedTimes) {
    std::string root = CoreTest_TempDir("times");
    AsyncFileTree *tree = MakeTree(root, Modes[0]);
    ASSERT_NE(nullptr, tree);
    AsyncFile *file = nullptr;
    AsyncFile_Create(&file);
    uint32_t osError = 0;
    ASSERT_EQ(1, AsyncFile_OpenBeneath(file, tree, "t.bin", FILE_READ | FILE_WRITE, &osError));
    // Covers the largest nanosecond value, the epoch itself, and 4102444800 seconds, which is
    // beyond the signed 32-bit limit of 2147483647.
    const SysFileTime times[] = {
        {1500000000, 1000}, {1700000000, 999999999}, {0, 0}, {4102444800, 500}, {86400, 1}};
    for (const SysFileTime &t : times) {
        SCOPED_TRACE(t.Seconds);
        ASSERT_EQ(1, AsyncFile_SetModifiedTimeExact(file, &t, &osError)) << osError;
        // No entry in the table is {7, 7}, so a call that reports success without filling the
        // result is caught.
        SysFileTime back = {7, 7};
        ASSERT_EQ(1, AsyncFile_GetModifiedTimeExact(file, &back, &osError));
        EXPECT_EQ(t.Seconds, back.Seconds);
        EXPECT_EQ(t.Nanoseconds, back.Nanoseconds);
        // Asks the system by path as well, so a time merely remembered in the file object would
        // not pass.
        struct stat st;
        ASSERT_EQ(0, stat((root + "/t.bin").c_str(), &st));
        EXPECT_EQ(t.Seconds, (int64_t)st.st_mtim.tv_sec);
        EXPECT_EQ(t.Nanoseconds, (int32_t)st.st_mtim.tv_nsec);
    }
    // The values just outside the allowed range of 0 to 999999999 on either side.
    const SysFileTime bad[] = {{1, -1}, {1, 1000000000}};
    for (const SysFileTime &t : bad) {
        EXPECT_EQ(0, AsyncFile_SetModifiedTimeExact(file, &t, &osError));
        EXPECT_EQ((uint32_t)PLATFORM_ERROR_INVALID_PARAMETER, osError);
    }
    AsyncFile_Close(file);
    SysFileTime back = {7, 7};
    EXPECT_EQ(0, AsyncFile_GetModifiedTimeExact(file, &back, &osError));
    EXPECT_EQ((uint32_t)PLATFORM_ERROR_INVALID_HANDLE, osError);
    // A failed call clears the result to zero and does not leave the caller's 7.
    EXPECT_EQ(0, back.Seconds);
    EXPECT_EQ(0, AsyncFile_SetModifiedTimeExact(file, &times[0], &osError));
    EXPECT_EQ((uint32_t)PLATFORM_ERROR_INVALID_HANDLE, osError);
    AsyncFile_Delete(&file);
    AsyncFileTree_Delete(&tree);
}

// What the system saw, from strace: the child run of this test opens,
// writes and moves files; the parent reads the trace.
TEST_F(AsyncFileTreeTest, SystemCallsSeenByStrace) {
    std::string ext = CoreTest_TempDir("disk");
    // /dev/shm is shared by all users of the machine, so the user id keeps their folders apart.
    std::string shm = "/dev/shm/host-asyncfiletree-" + std::to_string(getuid());
    // The test plays two parts. The parent starts this same test again under strace with the
    // variable set, and that run does the file work and returns before the checks on the trace.
    if (getenv("ASYNCFILETREE_CHILD") != NULL) {
        CoreTest_RemoveAll(shm);
        struct Place {
            std::string Root;
            const char *Name;
        } places[] = {{ext, "direct.bin"}, {shm, "shm.bin"}};
        for (const Place &p : places) {
            AsyncFileTree *tree = MakeTree(p.Root, Modes[0]);
            ASSERT_NE(nullptr, tree);
            AsyncFile *file = nullptr;
            AsyncFile_Create(&file);
            uint32_t osError = 0;
            ASSERT_EQ(1, AsyncFile_OpenBeneath(file, tree, p.Name,
                                               FILE_READ | FILE_WRITE | FILE_NOBUFFER, &osError));
            void *page = aligned_alloc(4096, 4096);
            memset(page, 'p', 4096);
            EXPECT_EQ(0u, Transfer(file, true, page, 0, 4096));
            // Unaligned in address and size, so for an uncached file it has to go through the
            // cached twin. It appends 100 bytes after the first page.
            EXPECT_EQ(0u, Transfer(file, true, (char *)page + 1, 4096, 100));  // unaligned
            free(page);
            std::string final = std::string(p.Name) + ".final";
            // Moved while still open, so the trace shows what is done to the descriptor before the
            // rename.
            EXPECT_EQ(1, AsyncFile_Move(file, final.c_str(), &osError));
            AsyncFile_Delete(&file);
            AsyncFileTree_Delete(&tree);
        }
        // A buffered file: moved without syncs, made durable by the
        // file system sync (one for both trees written on this disk).
        AsyncFileTree *tree = MakeTree(ext, Modes[0]);
        ASSERT_NE(nullptr, tree);
        AsyncFile *file = nullptr;
        AsyncFile_Create(&file);
        uint32_t osError = 0;
        ASSERT_EQ(
            1, AsyncFile_OpenBeneath(file, tree, "buffered.bin", FILE_READ | FILE_WRITE, &osError));
        char text[] = "buffered";
        EXPECT_EQ(0u, Transfer(file, true, text, 0, 8));
        EXPECT_EQ(1, AsyncFile_Move(file, "buffered.bin.final", &osError));
        AsyncFile_Delete(&file);
        AsyncFileTree_Delete(&tree);
        // The first call should issue the file system syncs and the second none. The return values
        // are the same, so the difference shows only in the parent's count of syncfs lines.
        EXPECT_EQ(1, AsyncFileTree_SyncChanged(&osError));
        EXPECT_EQ(1, AsyncFileTree_SyncChanged(&osError));  // nothing changed since: no sync
        CoreTest_RemoveAll(shm);
        return;
    }
    if (!CoreTest_CanTrace())
        GTEST_SKIP() << "strace is not installed or may not trace here";
    struct stat st;
    if (stat("/dev/shm", &st) != 0)
        GTEST_SKIP() << "no /dev/shm tmpfs here";
    int status = -1;
    std::string output;
    // Traces just the calls listed here, so a call that is looked for below must be in this list.
    std::vector<std::string> lines = CoreTest_TraceSelf(
        "ASYNCFILETREE_CHILD=1",
        "openat,openat2,fdatasync,fsync,renameat,renameat2,sync_file_range,syncfs",
        "AsyncFileTreeTest.SystemCallsSeenByStrace", &status, &output);
    ASSERT_EQ(0, status) << output;
    // Index of the first trace line at or after from that contains all of the first words and none
    // of the second; npos if there is none. Indexes can be compared to tell which call came first.
    auto find = [&](size_t from, std::initializer_list<const char *> all,
                    std::initializer_list<const char *> none = {}) -> size_t {
        for (size_t i = from; i < lines.size(); i++) {
            bool ok = true;
            for (const char *w : all) ok = ok && lines[i].find(w) != std::string::npos;
            for (const char *w : none) ok = ok && lines[i].find(w) == std::string::npos;
            if (ok)
                return i;
        }
        return std::string::npos;
    };
    // The text after the last "= " of a line: "5" for an open that gave descriptor 5, or "-1
    // EINVAL ..." for a failure. A first character that is a digit therefore means success.
    auto result = [&](size_t line) {
        return line == std::string::npos ? std::string("none")
                                         : lines[line].substr(lines[line].rfind("= ") + 2);
    };
    // The disk takes O_DIRECT, without a sync per write (no O_DSYNC).
    size_t direct = find(0, {"openat2(", "\"direct.bin\"", "O_DIRECT"});
    ASSERT_NE(std::string::npos, direct) << output;
    EXPECT_EQ(std::string::npos, lines[direct].find("O_DSYNC")) << lines[direct];
    std::string fd = result(direct);
    ASSERT_TRUE(isdigit((unsigned char)fd[0])) << lines[direct];
    // Its unaligned write went through a cached twin, no more synced than it.
    std::string twinName = "\"/proc/self/fd/" + fd + "\"";
    size_t twin = find(direct, {twinName.c_str()}, {"O_DIRECT"});
    ASSERT_NE(std::string::npos, twin);
    EXPECT_EQ(std::string::npos, lines[twin].find("O_DSYNC")) << lines[twin];
    // The twin's pages start for the disk before the new name, so the name
    // is ordered after its data; neither the file nor a folder syncs on its
    // own.
    size_t started = find(direct, {("sync_file_range(" + fd + ",").c_str()});
    size_t rename = find(direct, {"renameat", "\"direct.bin\"", "\"direct.bin.final\""});
    ASSERT_NE(std::string::npos, started) << output;
    ASSERT_NE(std::string::npos, rename);
    EXPECT_LT(started, rename);
    EXPECT_EQ(std::string::npos, find(direct, {("fdatasync(" + fd + ")").c_str()}));
    // Searches to the end of the trace, so it covers the later files too. The text does not match
    // syncfs( or fdatasync( lines.
    EXPECT_EQ(std::string::npos, find(direct, {"fsync("}));
    // The buffered file: the same, write-back started, renamed, no sync of
    // its own; then one sync per changed file system (the disk and
    // /dev/shm), none when nothing changed since.
    size_t buffered = find(0, {"openat2(", "\"buffered.bin\""}, {"O_DIRECT"});
    ASSERT_NE(std::string::npos, buffered) << output;
    std::string bfd = result(buffered);
    size_t bufferedStarted = find(buffered, {("sync_file_range(" + bfd + ",").c_str()});
    size_t moved = find(buffered, {"renameat", "\"buffered.bin.final\""});
    ASSERT_NE(std::string::npos, bufferedStarted) << output;
    ASSERT_NE(std::string::npos, moved);
    EXPECT_LT(bufferedStarted, moved);
    EXPECT_EQ(std::string::npos, find(buffered, {("fdatasync(" + bfd + ")").c_str()}));
    EXPECT_EQ(std::string::npos, find(moved + 1, {"fsync("}));
    struct stat disk, tmp;
    ASSERT_EQ(0, stat(ext.c_str(), &disk));
    ASSERT_EQ(0, stat("/dev/shm", &tmp));
    int systems = 0;
    // Counts from the buffered file's rename on. A second round of syncs from the repeated call
    // would raise the number and fail the test.
    for (size_t at = find(moved, {"syncfs("}); at != std::string::npos;
         at = find(at + 1, {"syncfs("}))
        systems++;
    // Equal device numbers mean that the temporary folder and /dev/shm are one file system, which
    // then needs a single sync.
    EXPECT_EQ(disk.st_dev == tmp.st_dev ? 1 : 2, systems) << output;
    // tmpfs refused O_DIRECT before Linux 6.6; then the file opens cached,
    // made durable by the same file system sync. Newer kernels take it like
    // the disk.
    size_t shmDirect = find(0, {"openat2(", "\"shm.bin\"", "O_DIRECT"});
    ASSERT_NE(std::string::npos, shmDirect);
    // Without EINVAL the kernel took the direct open, so there is no fallback to look for and the
    // test ends after checking the descriptor.
    if (result(shmDirect).find("EINVAL") == std::string::npos) {
        EXPECT_TRUE(isdigit((unsigned char)result(shmDirect)[0])) << lines[shmDirect];
        return;
    }
    // Starts after the refused attempt, so it finds the second open of the same name, which must
    // have dropped O_DIRECT without taking O_DSYNC in its place.
    size_t fallback = find(shmDirect + 1, {"openat2(", "\"shm.bin\""}, {"O_DIRECT", "O_DSYNC"});
    ASSERT_NE(std::string::npos, fallback);
    EXPECT_TRUE(isdigit((unsigned char)result(fallback)[0])) << lines[fallback];
}

}  // namespace
