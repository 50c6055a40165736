// Special folders: the fixed kinds, module paths, the temporary directory,
// the XDG user folders as xdg-user-dir reads them, the root rule and the
// runtime directory checks.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "hostversion.h"
#include "linux/platform-linux.h"
#include "platform/platform.h"

namespace {

// The tests ask for special folders by kind number and compare each answer with what the system
// itself reports. Folder calls the platform code inside this process, while RunAsUser starts the
// helper program as a child with an environment chosen by the test, so that rules about HOME can
// be tried without root's exception. Several tests set environment variables of the whole process,
// which later calls in the same process would see, so TMPDIR, XDG_DATA_HOME and XDG_RUNTIME_DIR
// are unset again after use.
class FoldersTest : public CoreTest {};

// Returns the buffer whatever the call answered, so a failing kind must still leave a terminated
// string; kind 8 is expected to give an empty one with the answer 0.
std::string Folder(int32_t kind, int *answer = NULL) {
    char out[4096];
    int result = Platform_GetSpecialFolder(kind, out, sizeof(out));
    if (answer != NULL)
        *answer = result;
    return out;
}

std::string Exe() {
    char path[4096];
    // readlink does not terminate its result, so one byte is held back for the zero written next.
    // A failure returns -1, which puts that zero at index 0 and yields an empty string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[length > 0 ? length : 0] = 0;
    return path;
}

TEST_F(FoldersTest, FixedAndModuleKinds) {
    std::string exe = Exe();
    // The + 1 keeps the slash, because folders are answered with one at the end: /a/b/tests
    // becomes /a/b/.
    std::string exeDir = exe.substr(0, exe.rfind('/') + 1);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    char runtime[320];
    ASSERT_EQ(1, PlatformLinux_GetRuntimeDirectory(runtime, sizeof(runtime)));
    struct {
        int32_t kind;
        std::string folder;
    } cases[] = {
        {2, "/usr/local/share/applications/"},
        {3, "/opt/"},
        {4, "/opt/"},
        {11, "/var/lib/"},
        {13, "/var/tmp/"},
        {14, "/usr/lib/x86_64-linux-gnu/"},
        {15, "/"},
        {16, exe},
        {17, exeDir},
        {18, exe},
        {19, exeDir},
        {20, exe},  // the platform code lives in this executable
        {21, exeDir},
        {22, std::string(runtime) + "pipe/"},
        {23, std::string(cwd) + "/"},
    };
    for (const auto &c : cases) {
        int answer = -1;
        EXPECT_EQ(c.folder, Folder(c.kind, &answer)) << c.kind;
        EXPECT_EQ(1, answer) << c.kind;
    }
    struct stat info;
    // Asking for kind 22 must also leave the directory on disk, open to its owner alone. The mask
    // drops the file type bits before the comparison.
    ASSERT_EQ(0, lstat(Folder(22).c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
    // No desktop shared by all users, no Windows directory.
    int answer = -1;
    EXPECT_EQ("", Folder(8, &answer));
    EXPECT_EQ(0, answer);
    // Filled beforehand, so the empty string checked below proves that the call clears the buffer
    // even when it answers 0.
    char windows[64] = "x";
    EXPECT_EQ(0, Platform_GetWindowsDirectory(windows, sizeof(windows)));
    EXPECT_STREQ("", windows);
    // Kinds outside the table answer the desktop.
    EXPECT_EQ(Folder(7), Folder(0));
    EXPECT_EQ(Folder(7), Folder(25));
    // Room for seven characters and the terminator, too little for the path of this executable, so
    // the call must answer 0.
    char small[8];
    EXPECT_EQ(0, Platform_GetSpecialFolder(16, small, sizeof(small)));
}

TEST_F(FoldersTest, TempDirectoryIsRecreated) {
    // The test never creates the last level itself; the stat below succeeds because the call made
    // it.
    std::string base = CoreTest_TempDir("temp") + "/gone";
    // Two trailing slashes go in and exactly one is expected back.
    setenv("TMPDIR", (base + "//").c_str(), 1);
    char out[4096];
    EXPECT_EQ(1, Platform_GetTempDirectory(out, sizeof(out)));
    EXPECT_EQ(base + "/", out);
    struct stat info;
    EXPECT_EQ(0, stat(base.c_str(), &info));
    EXPECT_EQ(base + "/", Folder(12));
    unsetenv("TMPDIR");
    EXPECT_EQ("/tmp/", Folder(12));
    rmdir(base.c_str());
}

// Runs the helper and xdg-user-dir as user 65534 when we are root (a root
// process ignores HOME by design), else as ourselves.
std::string RunAsUser(std::vector<std::string> argv, const std::vector<std::string> &env) {
    // The prefix goes in front, so setpriv becomes the program and the original command its
    // arguments.
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ChildProcess child;
    if (!child.Start(argv, env))
        return "(not started)";
    std::string line = child.ReadLine();
    child.Wait();
    return line;
}

TEST_F(FoldersTest, UserFoldersFollowUserDirsLikeXdgUserDir) {
    std::string home = "/tmp/h-" + std::to_string(getpid());
    mkdir(home.c_str(), 0755);
    mkdir((home + "/.config").c_str(), 0755);
    FILE *dirs = fopen((home + "/.config/user-dirs.dirs").c_str(), "w");
    ASSERT_NE(nullptr, dirs);
    // After C escaping the file holds $HOME literally and a backslash before the inner quote. The
    // reader has to expand the first and drop the second. Documents is left out on purpose to
    // reach the fallback.
    fprintf(dirs,
            "# written by a test\n"
            "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
            "XDG_DOWNLOAD_DIR=\"/srv/T\u00e9l\\\"chargements\"\n");
    fclose(dirs);
    // Empty XDG values must count as unset: kinds 9 and 10 are expected at their defaults below
    // the home.
    std::vector<std::string> env = {
        "HOME=" + home,     "XDG_CONFIG_HOME=",   "XDG_DATA_HOME=",
        "XDG_DESKTOP_DIR=", "XDG_DOCUMENTS_DIR=", "ASAN_OPTIONS=detect_leaks=0"};
    std::string helper = PLATFORM_HELPER;
    struct {
        int32_t kind;
        const char *xdgName;  // xdg-user-dir's answer, when it has one
        std::string expected;
    } cases[] = {
        {7, "DESKTOP", "1 " + home + "/Bureau/"},
        {6, "DOCUMENTS", "1 " + home + "/"},  // no entry: the home, as xdg-user-dir says
        {24, "DOWNLOAD", "1 /srv/T\u00e9l\"chargements/"},
        {5, NULL, "1 " + home + "/"},
        {9, NULL, "1 " + home + "/.local/share/"},
        {10, NULL, "1 " + home + "/.config/"},
        {1, NULL, "1 " + home + "/.local/share/applications/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // The helper prints the answer, a space and the folder, so one string comparison covers
        // both.
        std::string line = RunAsUser({helper, "folder", std::to_string(c.kind)}, env);
        EXPECT_EQ(c.expected, line);
        if (c.xdgName != NULL) {
            // xdg-user-dir prints the bare path; /tmp/h-42/Bureau has to match the helper's "1
            // /tmp/h-42/Bureau/".
            std::string peer = RunAsUser({"xdg-user-dir", c.xdgName}, env);
            EXPECT_EQ(line, "1 " + peer + "/");
        }
    }
    // The developer log's folder: UserAppData, company, product.
    EXPECT_EQ(home + "/.local/share/" HOST_VERSION_COMPANYNAME "/" HOST_VERSION_PRODUCTNAME "/",
              RunAsUser({helper, "logdir"}, env));
    // Without the file, the desktop defaults to ~/Desktop and downloads fall
    // back to the documents folder with the answer 0.
    unlink((home + "/.config/user-dirs.dirs").c_str());
    EXPECT_EQ("1 " + home + "/Desktop/", RunAsUser({helper, "folder", "7"}, env));
    EXPECT_EQ("0 " + home + "/", RunAsUser({helper, "folder", "24"}, env));
    rmdir((home + "/.config").c_str());
    rmdir(home.c_str());
}

TEST_F(FoldersTest, RootTakesItsFoldersFromPasswd) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the rule is for root processes";
    struct passwd *root = getpwuid(0);
    ASSERT_NE(nullptr, root);
    // Copied at once, since getpwuid returns static storage that a later lookup may overwrite.
    std::string home = std::string(root->pw_dir) + "/";
    // Both variables point to decoys, and neither may show up in a root process's answers.
    setenv("HOME", "/tmp/not-root-home", 1);
    setenv("XDG_DATA_HOME", "/tmp/not-root-data", 1);
    EXPECT_EQ(home, Folder(5));
    EXPECT_EQ(home + ".local/share/", Folder(9));
    unsetenv("XDG_DATA_HOME");
}

TEST_F(FoldersTest, RuntimeDirectoryMustBeAPrivateDirectory) {
    std::string base = CoreTest_TempDir("runtime");
    std::string good = base + "/good", open = base + "/open", link = base + "/link";
    mkdir(good.c_str(), 0700);
    // mkdir's mode is reduced by the umask; chmod sets the exact bits the check depends on.
    chmod(good.c_str(), 0700);
    mkdir(open.c_str(), 0755);
    chmod(open.c_str(), 0755);
    // The link leads to the directory accepted below, so only being a link can rule it out.
    symlink(good.c_str(), link.c_str());
    char out[320];
    setenv("XDG_RUNTIME_DIR", good.c_str(), 1);
    ASSERT_EQ(1, PlatformLinux_GetRuntimeDirectory(out, sizeof(out)));
    EXPECT_EQ(good + "/", out);
    for (const std::string &refused : {open, link, std::string("relative/dir")}) {
        setenv("XDG_RUNTIME_DIR", refused.c_str(), 1);
        // Both failing and falling back to another directory are accepted; only an answer naming
        // the refused path is an error.
        if (PlatformLinux_GetRuntimeDirectory(out, sizeof(out))) {
            EXPECT_NE(refused + "/", out) << refused;
        }
    }
    unsetenv("XDG_RUNTIME_DIR");
    unlink(link.c_str());
    rmdir(good.c_str());
    rmdir(open.c_str());
}

}  // namespace
