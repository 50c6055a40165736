// Self-update, relaunch and self-removal on a stand-in executable in a test
// folder: the staged tree mirrored into place, refusals that move nothing,
// a failed move kept for the next start, and the removal script checked by
// sh -n and shellcheck and then run for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/hostupdate.h"
#include "core/core.h"
#include "platform/process.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"

namespace {

// With its folders.
void WriteFile(const std::string &path, const std::string &data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    CoreTest_WriteFile(path, data);
}

class HostUpdateTest : public CoreTest {
   protected:
    HostUpdateTest() : CoreTest(0, "platform") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("update");
        // The program sits one level down, in "app", so that Dir can also hold folders that lie
        // outside the program's own.
        Exe = Dir + "/app/host";
        WriteFile(Exe, "old program");
    }
    std::string Dir, Exe;
};

bool WaitFor(const std::function<bool()> &done, int seconds) {
    // Twenty polls of 50 ms make a second, so 10 seconds is 200 polls. It returns as soon as the
    // condition holds, and the last call after the loop covers a change during the final sleep.
    for (int i = 0; i < seconds * 20; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace

TEST_F(HostUpdateTest, StagedFilesReplaceTheirTargetsAndBothFoldersGo) {
    WriteFile(Dir + "/app/a/b.txt", "old");
    // The staging folder is the program's path plus ".update", and paths below it are taken
    // relative to the program's folder: host.update/a/b.txt lands on app/a/b.txt. The second
    // staged file needs n1/n2, which does not exist yet on the target side.
    WriteFile(Exe + ".update/a/b.txt", "new");
    WriteFile(Exe + ".update/n1/n2/c.txt", "nested");
    WriteFile(Exe + "_locked/x", "in use last time");
    EXPECT_EQ(1, HostUpdate_Apply(Exe.c_str()));
    EXPECT_EQ("new", CoreTest_ReadFile(Dir + "/app/a/b.txt"));
    EXPECT_EQ("nested", CoreTest_ReadFile(Dir + "/app/n1/n2/c.txt"));
    EXPECT_FALSE(CoreTest_FileExists(Exe + ".update"));
    EXPECT_FALSE(CoreTest_FileExists(Exe + "_locked"));
    // The program had no staged counterpart, so the update must leave it alone.
    EXPECT_EQ("old program", CoreTest_ReadFile(Exe));
    // Nothing staged: nothing changes.
    EXPECT_EQ(1, HostUpdate_Apply(Exe.c_str()));
    EXPECT_EQ("new", CoreTest_ReadFile(Dir + "/app/a/b.txt"));
}

TEST_F(HostUpdateTest, SourcesOutsideTheFolderAreRefusedAndNothingMoves) {
    WriteFile(Dir + "/other/f.txt", "f");
    // Differs from the program's folder only in case, so this test needs a file system that tells
    // "APP" from "app".
    WriteFile(Dir + "/APP/g.txt", "g");
    // Not a source in any case below; it shows that refusing the program's own folder leaves the
    // files under it in place.
    WriteFile(Dir + "/app/sub/h.txt", "h");
    struct Case {
        const char *what;
        std::string source;
    } cases[] = {
        {"outside", Dir + "/other/"},
        {"other case", Dir + "/APP/"},
        {"climbing out", Dir + "/app/../other/"},
        {"the folder itself", Dir + "/app/"},
        {"missing", Dir + "/app/missing/"},
    };
    std::string log = Dir + "/log.txt";
    ASSERT_EQ(1, Debug_SetFlags(log.c_str(), DEBUG_FILE));
    char logName[CORE_PATHSIZE] = "";
    // The log's real name is asked for rather than assumed to be the path given above.
    Debug_GetLogFileName(logName, sizeof(logName));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, HostUpdate_MoveDirectory(Exe.c_str(), c.source.c_str()));
    }
    // Logging is turned off before the log is read back, so the searches below work on a finished
    // file.
    Debug_SetFlags(NULL, 0);
    std::string text = CoreTest_ReadFile(logName);
    // Each refusal must quote the source exactly as it was passed, so the climbing path appears
    // with its ".." still in it. The three searches after this loop pin the full wording for an
    // outside folder, the program's own folder and a missing one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(std::string::npos, text.find("Source directory (" + c.source + ") must "))
            << text;
    }
    EXPECT_NE(std::string::npos,
              text.find("Source directory (" + Dir +
                        "/other/) must be a child of the executable directory\n\n"));
    EXPECT_NE(std::string::npos, text.find("Source directory (" + Dir +
                                           "/app/) must not be the executable directory\n\n"));
    EXPECT_NE(std::string::npos,
              text.find("Source directory (" + Dir + "/app/missing/) must exist\n\n"));
    EXPECT_EQ("f", CoreTest_ReadFile(Dir + "/other/f.txt"));
    EXPECT_EQ("g", CoreTest_ReadFile(Dir + "/APP/g.txt"));
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/app/f.txt"));
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/app/g.txt"));
    EXPECT_EQ("h", CoreTest_ReadFile(Dir + "/app/sub/h.txt"));
}

// A target that cannot be replaced (a folder that holds files, for root as
// for anyone) stops the move; what was not moved waits in the update folder.
TEST_F(HostUpdateTest, AFailedMoveKeepsTheRestForTheNextStart) {
    // The staged "b" is a plain file while the target "b" is a folder with a file in it, and a
    // rename cannot put a file over a folder.
    WriteFile(Dir + "/app/b/keep.txt", "busy");
    WriteFile(Exe + ".update/a.txt", "A");
    WriteFile(Exe + ".update/b", "cannot replace a folder");
    WriteFile(Exe + ".update/c.txt", "C");
    ASSERT_EQ(1, Debug_SetFlags((Dir + "/log.txt").c_str(), DEBUG_FILE));
    char logName[CORE_PATHSIZE] = "";
    Debug_GetLogFileName(logName, sizeof(logName));
    EXPECT_EQ(0, HostUpdate_MoveDirectory(Exe.c_str(), (Exe + ".update/").c_str()));
    Debug_SetFlags(NULL, 0);
    EXPECT_NE(std::string::npos,
              CoreTest_ReadFile(logName).find("Unable to move directory (" + Exe +
                                              ".update/) to (" + Dir + "/app/)\n\n"));
    // The expected state depends on entries being moved in name order: a.txt has already gone over
    // when b fails, and c.txt has not been tried. Files moved before the failure are not rolled
    // back.
    EXPECT_EQ("A", CoreTest_ReadFile(Dir + "/app/a.txt"));
    EXPECT_EQ("busy", CoreTest_ReadFile(Dir + "/app/b/keep.txt"));
    EXPECT_EQ("cannot replace a folder", CoreTest_ReadFile(Exe + ".update/b"));
    EXPECT_EQ("C", CoreTest_ReadFile(Exe + ".update/c.txt"));
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/app/c.txt"));
}

TEST_F(HostUpdateTest, RelaunchStartsTheProgramInItsFolderWithTheArguments) {
    std::string out = Dir + "/relaunched";
    WriteFile(Exe, "#!/bin/sh\nprintf '%s|' \"$PWD\" \"$@\" > '" + out + ".tmp'\nmv '" + out +
                       ".tmp' '" + out + "'\n");
    chmod(Exe.c_str(), 0755);
    ASSERT_EQ(1, HostUpdate_Relaunch(Exe.c_str(), "--skin=x \"two words\"", "AsInvoker"));
    ASSERT_TRUE(WaitFor([&] { return CoreTest_FileExists(out); }, 10));
    EXPECT_EQ(Dir + "/app|--skin=x|two words|", CoreTest_ReadFile(out));
}

TEST(ImplodeScript, PassesShellSyntaxAndShellcheck) {
    if (system("command -v shellcheck >/dev/null") != 0)
        GTEST_SKIP() << "shellcheck is not installed (scripts/packages.txt)";
    std::string dir = CoreTest_TempDir("script");
    for (int selfDelete = 0; selfDelete <= 1; selfDelete++) {
        SCOPED_TRACE(selfDelete);
        char text[IMPLODE_SCRIPTSIZE];
        ASSERT_EQ(1, Implode_FormatScript(text, sizeof(text), selfDelete));
        std::string path = dir + "/s" + std::to_string(selfDelete) + ".sh";
        WriteFile(path, text);
        int status = -1;
        std::string out = CoreTest_RunCommand("sh -n '" + path + "' 2>&1", &status);
        EXPECT_EQ(0, status) << out;
        out = CoreTest_RunCommand("shellcheck -s sh '" + path + "' 2>&1", &status);
        EXPECT_EQ(0, status) << out;
        // The marker must be in the self-deleting variant and absent from the other, which proves
        // that the flag changes the text.
        EXPECT_EQ(selfDelete != 0,
                  std::string(text).find("ImplodeSelfFileName") != std::string::npos);
    }
}

class ImplodeTest : public CoreTest {
   protected:
    ImplodeTest() : CoreTest(0, "platform") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("implode");
        Temp = Dir + "/tmp";
        mkdir(Temp.c_str(), 0755);
        const char *old = getenv("TMPDIR");
        OldTemp = old != nullptr ? old : "";
        // Kept apart from the value, because an unset TMPDIR and an empty one must be restored
        // differently.
        HadTemp = old != nullptr;
        setenv("TMPDIR", Temp.c_str(), 1);
        Target = Dir + "/install/bin/host";
        WriteFile(Target, "program");
        // Read-only on purpose: the removal has to succeed without write permission on the file
        // itself.
        chmod(Target.c_str(), 0444);
        // Planted where a predictable script name would go, and a victim.
        WriteFile(Dir + "/victim", "victim");
        symlink((Dir + "/victim").c_str(), (Temp + "/implode.sh").c_str());
    }
    void TearDown() override {
        if (HadTemp)
            setenv("TMPDIR", OldTemp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        Debug_ParseVerbose("");
        CoreTest::TearDown();
    }
    // The script's private folders in the temporary directory.
    std::vector<std::string> ScriptFolders() {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(Temp))
            if (entry.path().filename().string().rfind("implode-", 0) == 0)
                found.push_back(entry.path().string());
        return found;
    }
    std::string Dir, Temp, Target, OldTemp;
    bool HadTemp = false;
};

TEST_F(ImplodeTest, TheScriptRemovesTheFileItsFoldersAndItself) {
    ASSERT_EQ(1, Implode_Run(Target.c_str()));
    // Implode_Run returns before the removal has finished, so both results are polled for: the
    // install tree gone and the script's own folder cleaned up.
    ASSERT_TRUE(WaitFor(
        [&] { return !CoreTest_FileExists(Dir + "/install") && ScriptFolders().empty(); }, 15));
    EXPECT_TRUE(CoreTest_FileExists(Dir)) << "only the two empty folders go";
    // Writing the script through the planted link would have overwritten this file; the next check
    // shows that the link itself was not replaced either.
    EXPECT_EQ("victim", CoreTest_ReadFile(Dir + "/victim"));
    EXPECT_EQ(Dir + "/victim", std::filesystem::read_symlink(Temp + "/implode.sh").string());
}

TEST_F(ImplodeTest, VerboseKeepsThePrivateScriptAndFoldersThatHoldFilesStay) {
    WriteFile(Dir + "/install/other", "stays");
    ASSERT_EQ(1, Debug_ParseVerbose("--verbose=Implode"));
    ASSERT_EQ(1, Implode_Run(Target.c_str()));
    // Only "bin" becomes empty and goes; "install" still holds "other", so the removal has to stop
    // there.
    ASSERT_TRUE(WaitFor([&] { return !CoreTest_FileExists(Dir + "/install/bin"); }, 15));
    EXPECT_EQ("stays", CoreTest_ReadFile(Dir + "/install/other"));
    std::vector<std::string> folders = ScriptFolders();
    ASSERT_EQ(1u, folders.size());
    struct stat info;
    // lstat does not follow links, so a link in place of the folder or the script would fail these
    // checks. The 07777 mask includes the setuid, setgid and sticky bits, so the mode must be
    // exactly 0700.
    ASSERT_EQ(0, lstat(folders[0].c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    std::string script = folders[0] + "/implode.sh";
    ASSERT_EQ(0, lstat(script.c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_EQ("victim", CoreTest_ReadFile(Dir + "/victim"));
}

namespace {

struct LaunchRecord {
    int Count = 0;
    std::string Arguments;
    // Stays at -1 unless a launch is recorded.
    int32_t Rights = -1;
};

// Start hook that copies what a launch was asked to do into the record passed as its context. The
// arguments go into a string, so the checks do not rely on the process object afterwards.
void RecordLaunch(Process *process, void *context) {
    LaunchRecord *record = (LaunchRecord *)context;
    const char *arguments = NULL;
    Process_GetArguments(process, &arguments);
    record->Count++;
    record->Arguments = arguments != NULL ? arguments : "";
    Process_GetElevationRights(process, &record->Rights);
}

}  // namespace

// An elevated restart beats a plain one, which beats self-removal; the
// elevated one asks for elevation and carries " --elevated" once.
TEST_F(HostUpdateTest, TheExitActionFollowsItsPrecedence) {
    // A program that exits at once, so a restart that really runs it leaves nothing behind.
    CoreTest_WriteFile(Exe, "#!/bin/sh\nexit 0\n");
    chmod(Exe.c_str(), 0755);
    std::string temp = Dir + "/tmp";
    mkdir(temp.c_str(), 0755);
    const char *old = getenv("TMPDIR");
    std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", temp.c_str(), 1);
    // Named as the removal target in three rows, but it must go only in the "removal" row, where
    // no restart outranks it.
    std::string target = Dir + "/gone/bin/target";
    WriteFile(target, "x");
    struct Case {
        const char *what;
        const char *commandLine;
        int restart, restartElevated;
        std::string implode;
        int32_t action;
        const char *arguments;  // NULL: nothing launched
        int32_t rights;
    } cases[] = {
        {"all three", "/opt/app/host --skin=a", 1, 1, target, HOSTUPDATE_EXIT_RESTARTELEVATED,
         "--skin=a --elevated", PROCESS_ELEVATION_ELEVATED},
        {"already elevated", "\"/opt/my app/host\" --skin=a --elevated", 0, 1, "",
         HOSTUPDATE_EXIT_RESTARTELEVATED, "--skin=a --elevated", PROCESS_ELEVATION_ELEVATED},
        {"restart over removal", "host --skin=a", 1, 0, target, HOSTUPDATE_EXIT_RESTART, "--skin=a",
         PROCESS_ELEVATION_ASINVOKER},
        {"removal", "host --skin=a", 0, 0, target, HOSTUPDATE_EXIT_IMPLODE, NULL, -1},
        {"nothing", "host --skin=a", 0, 0, "", HOSTUPDATE_EXIT_NONE, NULL, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each row. The hook holds its address, so it is cleared before the
        // record goes out of scope.
        LaunchRecord record;
        Process_SetStartHook(RecordLaunch, &record);
        int32_t action = -1;
        // The program name is dropped from the command line, even when quoted with a space in it:
        // "/opt/my app/host" --skin=a --elevated becomes --skin=a --elevated, and the flag already
        // there is not added again.
        HostUpdate_RunExitAction(Exe.c_str(), c.commandLine, c.restart, c.restartElevated,
                                 c.implode.c_str(), &action);
        Process_SetStartHook(NULL, NULL);
        EXPECT_EQ(c.action, action);
        // The removal row belongs here too: its script must not be reported to the hook as a
        // launch.
        if (c.arguments == NULL) {
            EXPECT_EQ(0, record.Count);
            continue;
        }
        EXPECT_EQ(1, record.Count);
        EXPECT_EQ(c.arguments, record.Arguments);
        EXPECT_EQ(c.rights, record.Rights);
    }
    // Removal carries on after the exit action returns, so it is waited for before TMPDIR is put
    // back.
    EXPECT_TRUE(WaitFor([&] { return !CoreTest_FileExists(target); }, 15));
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}
