// ProgramOpen/open, ProgramIsOpen and ProgramClose, run through a workflow
// against real processes: a renamed copy of sleep found by its image path
// and ended by id, and xdg-open handing a URL to a stub browser.
#include "workflow/programtasks.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/taskrun.h"

namespace {

// Runs program tasks through a workflow against live processes and tells from Mark tasks which
// branch was taken. Definition wires one Mark to each of the four branches, and TaskRun runs the
// JSON and reports marks, errors and status values. The process tests first start a uniquely named
// copy of sleep, so that a match cannot be another program. The open test instead replaces the
// browser through the environment and waits for the file it writes.
const std::vector<const TaskInterface *> kProgramTypes = {
    &ProgramOpenTaskInterface, &OpenTaskInterface, &ProgramIsOpenTaskInterface,
    &ProgramCloseTaskInterface};

class ProgramTaskTest : public CoreTest {
   protected:
    ProgramTaskTest() : CoreTest(0, "interop") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("programs");
    }
    // One task "run" with the members and the branches as Mark entries.
    static std::string Definition(const char *type, const std::string &members) {
        // Each branch leads to its own Mark, so comparing the whole list also shows that no other
        // branch ran. The members are spliced in before a comma and must not be empty, which is
        // why tests of a missing argument pass "x": 1.
        return "{\"run\": {\"type\": \"" + std::string(type) + "\", " + members +
               ", \"running\": \"isRunning\", \"notRunning\": \"isNotRunning\", "
               "\"closed\": \"isClosed\", \"notClosed\": \"isNotClosed\"}, "
               "\"isRunning\": {\"type\": \"Mark\"}, \"isNotRunning\": {\"type\": \"Mark\"}, "
               "\"isClosed\": {\"type\": \"Mark\"}, \"isNotClosed\": {\"type\": \"Mark\"}}";
    }
    // A copy of sleep under a name no other process has, running.
    bool StartSleeper(ChildProcess &child, std::string &path) {
        path = Dir + "/prgtest-sleeper-" + std::to_string(getpid());
        if (system(("cp /bin/sleep '" + path + "'").c_str()) != 0 ||
            !child.Start({path, "1234567"}))
            return false;
        // The link names the copy once the child has executed it. Without this wait a task could
        // look for the path too early and miss the process.
        std::string link = "/proc/" + std::to_string(child.Pid) + "/exe";
        for (int i = 0; i < 12000; i++) {
            // readlink adds no terminator, so one byte is held back and the zeroed buffer ends the
            // text.
            char target[512] = {0};
            if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && path == target)
                return true;
            usleep(500);
        }
        return false;
    }
    std::string Dir;
};

TEST_F(ProgramTaskTest, IsOpenFindsAProcessByImagePathIgnoringCase) {
    ChildProcess child;
    std::string path;
    ASSERT_TRUE(StartSleeper(child, path));
    std::string upper = path;
    // The directories are changed as well, so no file exists under this spelling and the match has
    // to come from comparing paths without case.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

    TaskRun found(kProgramTypes);
    ASSERT_TRUE(found.Run(Definition("ProgramIsOpen", "\"path\": \"" + upper + "\"")));
    EXPECT_TRUE(found.Successful());
    EXPECT_EQ(std::vector<std::string>{"isRunning"}, found.Marks());
    EXPECT_EQ(std::to_string(child.Pid), found.StatusText("processId"));

    TaskRun absent(kProgramTypes);
    // The running path is a prefix of this one, so a match on the beginning alone would wrongly
    // report it as open.
    ASSERT_TRUE(absent.Run(Definition("ProgramIsOpen", "\"path\": \"" + path + "-not-there\"")));
    // Not running is an answer, not a failure: the task succeeds and takes the other branch. A
    // missing argument, below, fails and takes none.
    EXPECT_TRUE(absent.Successful());
    EXPECT_EQ(std::vector<std::string>{"isNotRunning"}, absent.Marks());

    TaskRun missing(kProgramTypes);
    ASSERT_TRUE(missing.Run(Definition("ProgramIsOpen", "\"x\": 1")));
    EXPECT_FALSE(missing.Successful());
    EXPECT_TRUE(missing.HasError("Task_Error_MissingArg"));
    EXPECT_TRUE(missing.Marks().empty());
}

TEST_F(ProgramTaskTest, CloseEndsTheProcessGivenByIdText) {
    ChildProcess child;
    std::string path;
    ASSERT_TRUE(StartSleeper(child, path));
    pid_t pid = child.Pid;

    TaskRun close(kProgramTypes);
    ASSERT_TRUE(close.Run(Definition(
        "ProgramClose", "\"processId\": \"" + std::to_string(pid) + "\", \"exitCode\": 3")));
    EXPECT_TRUE(close.Successful());
    EXPECT_EQ(std::vector<std::string>{"isClosed"}, close.Marks());
    // The kill signal gives 137, and the requested exit code 3 has no effect on it. Waiting also
    // reaps the child, which has to happen before the next check because a zombie still answers
    // signal 0.
    EXPECT_EQ(128 + SIGKILL, child.Wait());
    EXPECT_NE(0, kill(pid, 0));
}

TEST_F(ProgramTaskTest, CloseOfNoProcessRunsNotClosedWithoutFailing) {
    // Text that is no number, zero, a negative, a value beyond 32 bits, and 4194304, which is
    // above the highest process id Linux hands out. For kill, zero and negative values would
    // address process groups, so they must count as no process.
    const char *ids[] = {"\"processId\": \"abc\"", "\"processId\": 0", "\"processId\": \"-5\"",
                         "\"processId\": \"99999999999\"", "\"processId\": 4194304"};
    for (const char *id : ids) {
        TaskRun run(kProgramTypes);
        ASSERT_TRUE(run.Run(Definition("ProgramClose", id))) << id;
        EXPECT_TRUE(run.Successful()) << id;
        EXPECT_EQ(std::vector<std::string>{"isNotClosed"}, run.Marks()) << id;
    }
    TaskRun missing(kProgramTypes);
    ASSERT_TRUE(missing.Run(Definition("ProgramClose", "\"x\": 1")));
    EXPECT_TRUE(missing.HasError("Task_Error_MissingArg"));
}

TEST_F(ProgramTaskTest, OpenHandsTheUrlToTheDesktopShellAsTheDesktopUser) {
    struct passwd *user = getpwnam("orbuser");
    if (access("/usr/bin/xdg-open", X_OK) != 0 || (geteuid() == 0 && user == NULL))
        GTEST_SKIP() << "needs xdg-open (and the user orbuser as root)";
    // When the test runs as root the stub browser runs as another user, who has to be able to
    // create files here.
    chmod(Dir.c_str(), 0777);
    std::string browser = Dir + "/browser";
    std::string said = Dir + "/opened";
    {
        // The stub writes a side file and renames it, so the polling below cannot see a
        // half-written result. The temporary stream closes at the end of the statement, before the
        // script is run.
        std::ofstream(browser) << "#!/bin/sh\necho \"$(id -u) $1\" > " << said << ".part && mv "
                               << said << ".part " << said << "\n";
    }
    chmod(browser.c_str(), 0755);
    setenv("BROWSER", browser.c_str(), 1);
    const char *saved = getenv("XDG_CURRENT_DESKTOP");
    // Copied because the pointer from getenv may not survive the unsetenv below. After that, saved
    // just tells whether the variable was set.
    std::string keep = saved != NULL ? saved : "";
    // With a desktop named here, xdg-open could choose that desktop's own opener instead of
    // BROWSER.
    unsetenv("XDG_CURRENT_DESKTOP");
    if (geteuid() == 0)
        setenv("SUDO_UID", std::to_string(user->pw_uid).c_str(), 1);

    TaskRun open(kProgramTypes);
    bool ran = open.Run(Definition("open", "\"path\": \"https://example.invalid/a b?c=1\""));
    // The task can finish before the browser has run, so the file gets about 15 seconds to appear.
    for (int i = 0; i < 3000 && !CoreTest_FileExists(said); i++) usleep(5000);
    TaskRun refused(kProgramTypes);
    // xdg-open would read this as an option and print its help, so it has to end as an error
    // rather than as something opened.
    bool refusedRan = refused.Run(Definition("ProgramOpen", "\"path\": \"--help\""));

    // The environment is restored before the first ASSERT, since a failed one leaves the test and
    // would pass these settings on to later tests.
    unsetenv("SUDO_UID");
    unsetenv("BROWSER");
    if (saved != NULL)
        setenv("XDG_CURRENT_DESKTOP", keep.c_str(), 1);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(open.Successful());
    std::string expected = geteuid() == 0 ? std::to_string(user->pw_uid) : std::to_string(getuid());
    // The stub prints its first argument alone, so the space and the query prove that the URL
    // arrived whole and unsplit.
    EXPECT_EQ(expected + " https://example.invalid/a b?c=1\n", CoreTest_ReadFile(said));
    ASSERT_TRUE(refusedRan);
    EXPECT_FALSE(refused.Successful());
    EXPECT_TRUE(refused.HasError("ProgramOpen_Error_Shell"));
}

}  // namespace
