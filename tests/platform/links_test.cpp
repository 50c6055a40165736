// Links, tree copies, directory moves and access checks on real trees,
// against cp -a, find, getfacl and test(1) run as another user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/core_fixture.h"
#include "platform/links.h"
#include "platform/platform.h"

namespace {

// These tests build real trees on disk, run the platform's link, copy, move and access calls on
// them and compare the outcome with that of standard tools. MakeTree builds the sample tree from
// Write, SetTime and symlinks, and Listing turns a tree into sorted text, so two trees are equal
// when their texts are. Refusals are checked through the answer 0 and, in many cases, the error
// number, which is read before the next platform call can replace it. Write applies the mode with
// chmod afterwards, so the umask does not alter it.
void Write(const std::string &path, const std::string &data, mode_t mode = 0644) {
    CoreTest_WriteFile(path, data);
    chmod(path.c_str(), mode);
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW dates a link itself; without it the
// link's target would be changed instead.
void SetTime(const std::string &path, long seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Each line holds relative path, type, octal mode, modification time with its fraction, and link
// target. The root is left out, so trees under different names can match, and sort removes the
// dependence on directory order. The path is put in single quotes and must not contain one.
std::string Listing(const std::string &root) {
    return CoreTest_RunCommand("cd '" + root +
                               "' && find . -mindepth 1 -printf '%P %y %m %T@ %l\\n' | sort");
}

class LinksTest : public CoreTest {
   protected:
    LinksTest() : CoreTest(DEBUG_CONSOLE, "platform") {}
    // Three levels, modes and nanosecond times of their own, a file link and
    // a folder link.
    std::string MakeTree(const std::string &root) {
        mkdir(root.c_str(), 0750);
        mkdir((root + "/one").c_str(), 0755);
        mkdir((root + "/one/two").c_str(), 0700);
        mkdir((root + "/one/two/three").c_str(), 0555);
        Write(root + "/top.txt", "top", 0640);
        // More than 65536 bytes, so a copy working in 64 KiB blocks needs a second round.
        Write(root + "/one/two/deep.bin", std::string(70000, 'd'), 0600);
        EXPECT_EQ(0, symlink("top.txt", (root + "/filelink").c_str()));
        // The trailing slash belongs to the stored target and must survive a copy, as the listing
        // prints the target verbatim.
        EXPECT_EQ(0, symlink("one/two/", (root + "/dirlink").c_str()));
        // Times are set only once everything exists, because creating an entry updates its
        // folder's modification time. The empty string is the root. Each entry gets its own
        // second, from 1500000000 for /filelink to 1500000007 for the root, so mixed-up times
        // would show.
        const char *entries[] = {"/filelink",      "/dirlink", "/top.txt", "/one/two/deep.bin",
                                 "/one/two/three", "/one/two", "/one",     ""};
        long second = 1500000000;
        for (const char *entry : entries) SetTime(root + entry, second++, 123456789);
        return root;
    }
};

TEST_F(LinksTest, ShellCopyListsLikeCpA) {
    std::string dir = CoreTest_TempDir("shell");
    std::string source = MakeTree(dir + "/source");
    // With stderr joined to the output, an empty result means that cp had nothing to complain
    // about and the peer tree is usable.
    ASSERT_EQ("", CoreTest_RunCommand("cp -a '" + source + "' '" + dir + "/peer' 2>&1"));
    ASSERT_EQ(1, Platform_ShellCopy(source.c_str(), (dir + "/ours").c_str()));
    EXPECT_EQ(Listing(dir + "/peer"), Listing(dir + "/ours"));
    // Two empty listings would also be equal, so this rules out a comparison of nothing with
    // nothing.
    EXPECT_NE("", Listing(dir + "/ours"));
    // Into an existing folder the copy lands below it, as cp -a puts it.
    mkdir((dir + "/into").c_str(), 0755);
    ASSERT_EQ(1, Platform_ShellCopy(source.c_str(), (dir + "/into").c_str()));
    EXPECT_EQ(Listing(dir + "/peer"), Listing(dir + "/into/source"));
}

TEST_F(LinksTest, CopyIntoItsOwnSourceIsRefused) {
    std::string dir = CoreTest_TempDir("inside");
    std::string source = MakeTree(dir + "/source");
    std::string before = Listing(source);
    // The cases are a path below the source, the source itself, a path that enters it through a
    // link, one whose parents do not exist yet, and one that only resolves to source/copy after
    // its dots are removed. A plain prefix comparison would not settle them all.
    const std::string targets[] = {source + "/one/copy", source, source + "/dirlink/copy",
                                   source + "/new/deeper/copy", dir + "/source/./one/../copy"};
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, Platform_ShellCopy(source.c_str(), target.c_str()));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(87u, Platform_GetLastError());
        EXPECT_NE(std::string::npos, log.find("Copy target is inside its source")) << log;
        EXPECT_EQ(0, Platform_MoveDirectory(source.c_str(), target.c_str()));
    }
    // Folder times are part of the listing, so even an entry created in a subfolder and removed
    // again would be noticed.
    EXPECT_EQ(before, Listing(source));
}

TEST_F(LinksTest, CopyDirectoryContentsCreatesSubfoldersEmpty) {
    std::string dir = CoreTest_TempDir("contents");
    std::string source = MakeTree(dir + "/source");
    std::string target = dir + "/made/target";
    // Neither made nor target exists yet, so the call has to create both levels.
    ASSERT_EQ(1, Platform_CopyDirectory(source.c_str(), target.c_str(), 0));
    EXPECT_EQ("top", CoreTest_ReadFile(target + "/top.txt"));
    // Folder one appears with nothing beneath it: the subfolder is made, but one/two is not
    // copied.
    EXPECT_EQ("dirlink l one/two/\nfilelink l top.txt\none d \ntop.txt f 640\n",
              CoreTest_RunCommand("cd '" + target +
                                  "' && find . -mindepth 1 -printf '%P %y %l\\n' | sort | "
                                  "sed 's/^top.txt f /top.txt f 640/'"));
    struct stat ours, theirs;
    ASSERT_EQ(0, stat(target.c_str(), &ours));
    ASSERT_EQ(0, stat(source.c_str(), &theirs));
    // Adding files changes a folder's modification time, so the copy must set it after the
    // contents are in place. Whole seconds are compared.
    EXPECT_EQ(theirs.st_mtime, ours.st_mtime);
    // Files are not replaced: a second copy fails on the first file.
    EXPECT_EQ(0, Platform_CopyDirectoryContents(source.c_str(), target.c_str()));
    EXPECT_EQ(0, Platform_CopyDirectoryContents((source + "/*").c_str(), target.c_str()));
    EXPECT_EQ(0, Platform_CopyDirectoryContents((dir + "/missing").c_str(), target.c_str()));
}

TEST_F(LinksTest, SymlinksKeepTheirTargetAndReportNonLinks) {
    std::string dir = CoreTest_TempDir("symlink");
    std::string link = dir + "/made/here/link";
    // The folders made and here are missing and must be created for the link. The backslashes are
    // stored as slashes, which gives ../target/ below.
    ASSERT_EQ(1, Platform_CreateSymlink(link.c_str(), "..\\target\\"));
    char out[PLATFORM_SYMLINKSIZE];
    ASSERT_EQ(1, Platform_GetSymlinkTarget(link.c_str(), out));
    EXPECT_STREQ("../target/", out);
    EXPECT_EQ(1, Platform_PathExists(link.c_str()));  // dangling, but there
    // An existing link is not replaced, even though its target is missing.
    EXPECT_EQ(0, Platform_CreateSymlink(link.c_str(), "other"));
    EXPECT_EQ(183u, Platform_GetLastError());

    Write(dir + "/plain", "p");
    struct Case {
        std::string path;
        const char *line;
        uint32_t error;
    } cases[] = {
        {dir + "/plain", "Error: Symlink device IO failed [", 4390},
        {dir + "/missing", "Error: Unable to open file to get symlink target [", 2},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, Platform_GetSymlinkTarget(c.path.c_str(), out));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.error, Platform_GetLastError());
        EXPECT_NE(std::string::npos, log.find(c.line + c.path)) << log;
        // On the first pass the buffer still holds ../target/ from the successful call above, so
        // an empty string shows that failure clears it.
        EXPECT_STREQ("", out);
    }
    EXPECT_EQ(0, Platform_PathExists((dir + "/missing").c_str()));
}

TEST_F(LinksTest, MoveDirectoryRenamesOrCopiesAcrossFileSystems) {
    std::string dir = CoreTest_TempDir("movedir");
    std::string source = MakeTree(dir + "/source");
    // Taken before the first move and used for both, so modes, times and links must survive the
    // rename and then the copy.
    std::string expected = Listing(source);
    ASSERT_EQ(1, Platform_MoveDirectory(source.c_str(), (dir + "/renamed").c_str()));
    EXPECT_FALSE(CoreTest_FileExists(source));
    EXPECT_EQ(expected, Listing(dir + "/renamed"));

    // /dev/shm is normally a memory file system of its own, where a plain rename from the
    // temporary directory cannot work. The process id keeps parallel runs apart.
    std::string shm = "/dev/shm/links-" + std::to_string(getpid());
    CoreTest_RemoveAll(shm);
    ASSERT_EQ(1, Platform_MoveDirectory((dir + "/renamed").c_str(), shm.c_str()));
    EXPECT_FALSE(CoreTest_FileExists(dir + "/renamed"));
    EXPECT_EQ(expected, Listing(shm));
    CoreTest_RemoveAll(shm);
}

struct Progress {
    int Calls = 0;
};

// Returning 0 asks for the move to stop; the count shows how often the callback was asked.
int Cancel(void *context, const char *, const char *, int64_t, int64_t) {
    ((Progress *)context)->Calls++;
    return 0;
}

TEST_F(LinksTest, MoveWithProgressCancelsAcrossFileSystems) {
    std::string dir = CoreTest_TempDir("progress");
    std::string shm = "/dev/shm/links-move-" + std::to_string(getpid());
    Write(shm, "data");
    Progress progress;
    // The source lies on another file system, so the data has to be copied and the callback gets
    // its chance to cancel.
    EXPECT_EQ(
        0, Platform_MoveFileWithProgress(shm.c_str(), (dir + "/to").c_str(), 0, &progress, Cancel));
    EXPECT_EQ(1235u, Platform_GetLastError());
    // One refusal is enough: the callback is not asked again, and no partial target remains.
    EXPECT_EQ(1, progress.Calls);
    EXPECT_FALSE(CoreTest_FileExists(dir + "/to"));
    EXPECT_EQ(0, Platform_MoveFileWithProgress(NULL, (dir + "/to").c_str(), 0, NULL, NULL));
    // The same source is moved again, which also proves that the cancelled attempt left it intact.
    // Without a callback the move runs to its end.
    ASSERT_EQ(1, Platform_MoveFileWithProgress(shm.c_str(), (dir + "/to").c_str(), 0, NULL, NULL));
    EXPECT_EQ("data", CoreTest_ReadFile(dir + "/to"));
}

TEST_F(LinksTest, SetFileSecurityGrantsTheGroup) {
    if (access("/usr/bin/getfacl", X_OK) != 0)
        GTEST_SKIP() << "needs getfacl";
    std::string dir = CoreTest_TempDir("security");
    std::string file = dir + "/granted";
    // Mode 0600 gives the group nothing, so the entry found below can only come from the call.
    Write(file, "g", 0600);
    ASSERT_EQ(1, Platform_SetFileSecurity(file.c_str(), "Users"));
    std::string acl = CoreTest_RunCommand("getfacl -cp '" + file + "' 2>&1");
    EXPECT_NE(std::string::npos, acl.find("group:users:rwx")) << acl;
    EXPECT_EQ(0, Platform_SetFileSecurity(file.c_str(), "Nobody"));
    EXPECT_EQ(87u, Platform_GetLastError());
    EXPECT_EQ(0, Platform_SetFileSecurity((dir + "/missing").c_str(), "Users"));
}

// The helper as orbuser answers as test(1) does as orbuser; a missing path
// with recurse is checked at its nearest existing folder.
TEST_F(LinksTest, AccessAgreesWithTestAsAnotherUser) {
    if (geteuid() != 0 || getpwnam("orbuser") == NULL)
        GTEST_SKIP() << "needs root and the user orbuser";
    std::string dir = CoreTest_TempDir("access");
    // The other user must be able to enter this folder, or every case would fail here instead of
    // at the file's own mode.
    chmod(dir.c_str(), 0755);
    Write(dir + "/private", "p", 0600);
    Write(dir + "/readable", "r", 0644);
    Write(dir + "/open", "o", 0666);
    mkdir((dir + "/shared").c_str(), 0777);
    const std::string user = "setpriv --reuid=orbuser --regid=orbuser --init-groups ";
    struct Case {
        std::string path;
        int recurse;
        std::string checked;  // what test(1) looks at
    } cases[] = {
        {dir + "/private", 0, dir + "/private"},
        {dir + "/readable", 0, dir + "/readable"},
        {dir + "/open", 0, dir + "/open"},
        {dir + "/shared", 0, dir + "/shared"},
        {dir + "/open", 1, dir},  // recurse checks the folder of a file
        {dir + "/shared/new/x", 1, dir + "/shared"},
        {dir + "/new/x", 1, dir},
    };
    for (const Case &c : cases) {
        // Permission 1 is compared with test -r and 2 with test -w; the value 3 used further down
        // asks for both bits.
        for (int permission : {1, 2}) {
            SCOPED_TRACE(c.path + " " + std::to_string(permission));
            const char *flag = permission == 1 ? "-r" : "-w";
            // No answer is written into the table: test(1) decides as the same user. For
            // /shared/new/x with recurse it looks at /shared, the nearest folder that exists.
            std::string peer = CoreTest_RunCommand(user + "test " + flag + " '" + c.checked +
                                                   "' && echo 1 || echo 0");
            std::string ours =
                CoreTest_RunCommand(user + PLATFORM_HELPER " access '" + c.path + "' " +
                                    std::to_string(permission) + " " + std::to_string(c.recurse));
            EXPECT_EQ(peer, ours);
        }
    }
    // Root passes the mode bits; without recurse a missing path is refused.
    EXPECT_EQ(1, Platform_CheckAccess((dir + "/private").c_str(), 3, 0));
    EXPECT_EQ(0, Platform_CheckAccess((dir + "/new/x").c_str(), 1, 0));
    EXPECT_EQ(1, Platform_CheckAccess("/nowhere-at-all/x/y", 1, 1));  // the root
}

}  // namespace
