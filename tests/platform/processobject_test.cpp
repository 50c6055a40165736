// The Process object without file checks: the order of its notifications
// for real children (one that ends before the first step too), refusals
// that complete with false and start nothing, quoted names and folders,
// a second launch while the first runs (the first goes to the reaper, no
// zombie stays), and its options.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/process_notices.h"
#include "support/reaper.h"
#include "support/registry_hives.h"
#include "support/testfiles.h"

namespace {

// A reference, not a copy, so what ProcessNotices_Record adds during a launch or a step can be
// compared here at once. The list outlives a single test, which is why SetUp empties it.
std::vector<std::string> &Notices = ProcessNotices();

// Notices are compared as whole strings, so the order of the members and the lack of spaces in
// this text matter.
const char kDone7[] = "Process/Complete {\"successful\":true,\"exitCode\":7}";
const char kRefused[] = "Process/Complete {\"successful\":false,\"exitCode\":0}";

// Gives the tests a new Process object with the recorder attached and no check table. A test
// writes a small shell script, launches it, then drives the object by hand with Process_Process,
// since the end of a child is noticed in a step. Scripts that wait for a file named "go" let the
// test decide when the child ends, rather than relying on timing.
class ProcessObjectTest : public RegistryHivesTest {
   protected:
    ProcessObjectTest() : RegistryHivesTest("platform") {}
    void SetUp() override {
        RegistryHivesTest::SetUp();
        Dir = CoreTest_TempDir("process object");
        Notices.clear();
        Process_SetNotifyFunction(ProcessNotices_Record);
        // With no table installed, a launch that asks for a digest or signature check is refused,
        // which two of the refusal cases count on.
        Process_SetCheckTable(nullptr);
        ASSERT_EQ(1, Process_Create(&Object));
        // As this process: run as root, the default would be the desktop user.
        Process_SetElevationRights(Object, PROCESS_ELEVATION_ASINVOKER);
    }
    void TearDown() override {
        // TearDown also runs when the assertion on Process_Create stopped SetUp, and after the
        // test that deletes the object itself, so the pointer may be null here.
        if (Object != nullptr)
            Process_Delete(&Object);
        Process_SetNotifyFunction(nullptr);
        // Comes after the delete, because deleting an object whose child still runs hands that
        // child to the reaper. Zero means that no child is left over for the next test.
        EXPECT_EQ(0u, Support_ReapAll());
        RegistryHivesTest::TearDown();
    }
    // An executable shell script in the test's folder.
    std::string Script(const std::string &name, const std::string &body) {
        std::string path = Dir + "/" + name;
        CoreTest_WriteFile(path, "#!/bin/sh\n" + body + "\n");
        // The mode is set explicitly because the script is launched directly by its path, which
        // needs the execute bit.
        chmod(path.c_str(), 0755);
        return path;
    }
    // Steps until the object is idle again (bounded).
    void StepUntilIdle() {
        // Starts at a value that isn't the idle state, so a getter that wrote nothing can't end
        // the loop early.
        int32_t state = -1;
        // 20000 rounds of 1 ms sleep give a child at least 20 seconds. Running out adds a failure
        // but doesn't stop the calling test.
        for (int i = 0; i < 20000; i++) {
            Process_Process(Object);
            Process_GetState(Object, &state);
            if (state == PROCESS_STATE_IDLE)
                return;
            usleep(1000);
        }
        ADD_FAILURE() << "still in state " << state;
    }
    bool Exists(const std::string &name) { return access((Dir + "/" + name).c_str(), F_OK) == 0; }
    Process *Object = nullptr;
    std::string Dir;
};

TEST_F(ProcessObjectTest, AChildThatRunsGivesStartReadyAndCompleteWithItsCode) {
    // It waits for the test's word, so the first step finds it running.
    std::string program = Script("wait.sh", "while [ ! -e \"$1\" ]; do sleep 0.01; done\nexit 7");
    ASSERT_EQ(1, Process_SetApplicationName(Object, program.c_str()));
    // The inner quotes keep the path one argument even with a space in the folder's name, so the
    // script sees all of it as $1.
    ASSERT_EQ(1, Process_SetArguments(Object, ("\"" + Dir + "/go\"").c_str()));
    ASSERT_EQ(1, Process_Launch(Object));
    uint32_t pid = 0;
    Process_GetId(Object, &pid);
    EXPECT_NE(0u, pid);
    Process_Process(Object);
    EXPECT_EQ((std::vector<std::string>{"Process/Start", "Process/Ready"}), Notices);
    double before = 0, after = 0;
    Process_GetRunningTime(Object, &before);
    // Creating the file ends the script's loop, and it then exits with 7.
    CoreTest_WriteFile(Dir + "/go", "");
    StepUntilIdle();
    EXPECT_EQ((std::vector<std::string>{"Process/Start", "Process/Ready", kDone7}), Notices);
    Process_GetId(Object, &pid);
    EXPECT_EQ(0u, pid);
    // Fixed once the launch completed.
    Process_GetRunningTime(Object, &after);
    EXPECT_GE(after, before);
    // Long enough that a clock still running would give a different value, so the exact comparison
    // of doubles below is meant.
    usleep(20000);
    double later = 0;
    Process_GetRunningTime(Object, &later);
    EXPECT_EQ(after, later);
}

TEST_F(ProcessObjectTest, AChildThatEndedBeforeTheFirstStepStillGivesReadyFirst) {
    ASSERT_EQ(1, Process_SetApplicationName(Object, Script("quick.sh", "exit 7").c_str()));
    ASSERT_EQ(1, Process_Launch(Object));
    uint32_t pid = 0;
    // Taken before any step, because the id reads 0 once the launch has completed.
    Process_GetId(Object, &pid);
    ASSERT_NE(0u, pid);
    // Ended, not yet collected: its state in /proc turns to Z.
    std::string stat;
    for (int i = 0; i < 10000; i++) {
        stat = CoreTest_ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // search is for the last one. In "123 (quick.sh) Z 1" it is at index 13 and the state
        // letter at 15, two further on.
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            break;
        usleep(1000);
    }
    Process_Process(Object);
    EXPECT_EQ((std::vector<std::string>{"Process/Start", "Process/Ready", kDone7}), Notices);
}

TEST_F(ProcessObjectTest, RefusedLaunchesCompleteWithFalseAndStartNothing) {
    // If this script ever ran it would leave a file behind, which the last check of the test looks
    // for.
    std::string marks = Script("marks.sh", "touch '" + Dir + "/marks.sh.ran'");
    struct Case {
        const char *Name;
        std::string Program;
        const char *Digest;
        int32_t AuthenticateType;
        const char *LogLine;
    } cases[] = {
        {"empty name", "", "", 0, "Application name is empty"},
        {"missing program", Dir + "/none.sh", "", 0, "Unable to open ("},
        // Without the host's checks installed a check never passes.
        {"digest without checks", marks, "da39a3ee5e6b4b0d3255bfef95601890afd80709", 0,
         "No file checks are installed ("},
        {"signature without checks", marks, "", 1, "No file checks are installed ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Notices.clear();
        // One object serves all the cases, so each sets all three options again. Otherwise the
        // digest of the third case would still be in force in the fourth.
        Process_SetApplicationName(Object, c.Program.c_str());
        Process_SetSHA1(Object, c.Digest);
        Process_SetAuthenticateType(Object, c.AuthenticateType);
        testing::internal::CaptureStderr();
        // Console output is on only while stderr is captured, so the reason for the refusal lands
        // in the log being searched.
        Debug_SetFlags(nullptr, DEBUG_CONSOLE);
        EXPECT_EQ(0, Process_Launch(Object));
        Debug_SetFlags(nullptr, 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find(c.LogLine)) << log;
        EXPECT_EQ((std::vector<std::string>{"Process/Start", kRefused}), Notices);
        int32_t state = -1;
        Process_GetState(Object, &state);
        EXPECT_EQ(PROCESS_STATE_IDLE, state);
        // A further step must add nothing: the count stays at the two notices the launch itself
        // gave.
        Process_Process(Object);
        EXPECT_EQ(2u, Notices.size());
    }
    EXPECT_FALSE(Exists("marks.sh.ran"));
}

TEST_F(ProcessObjectTest, QuotesAroundTheNameAndFolderAreDropped) {
    ASSERT_EQ(0, mkdir((Dir + "/work dir").c_str(), 0755));
    // The script writes the folder it was started in to its first argument, which shows whether
    // the working directory arrived without its quotes.
    std::string program = Script("my prog.sh", "pwd > \"$1\"\nexit 7");
    Process_SetApplicationName(Object, ("\"" + program + "\"").c_str());
    Process_SetWorkingDirectory(Object, ("\"" + Dir + "/work dir\"").c_str());
    Process_SetArguments(Object, ("\"" + Dir + "/cwd\"").c_str());
    Process_SetShowWindow(Object, 0);
    ASSERT_EQ(1, Process_Launch(Object));
    StepUntilIdle();
    EXPECT_EQ(kDone7, Notices.back());
    EXPECT_EQ(Dir + "/work dir\n", CoreTest_ReadFile(Dir + "/cwd"));
    char name[PROCESS_SHORTNAMESIZE];
    ASSERT_EQ(1, Process_GetShortApplicationName(Object, name));
    EXPECT_STREQ("my prog.sh", name);
}

TEST_F(ProcessObjectTest, ASecondLaunchWhileRunningIsRefusedAndTheFirstIsReaped) {
    std::string program = Script("wait.sh", "while [ ! -e \"$1\" ]; do sleep 0.01; done");
    Process_SetApplicationName(Object, program.c_str());
    Process_SetArguments(Object, ("\"" + Dir + "/go\"").c_str());
    ASSERT_EQ(1, Process_Launch(Object));
    uint32_t first = 0;
    Process_GetId(Object, &first);
    ASSERT_NE(0u, first);
    // This step brings the Ready notice of the first child, so the list below has a fixed order.
    Process_Process(Object);
    EXPECT_EQ(0, Process_Launch(Object));
    // The first child gets no Complete notice of its own; the only one belongs to the refused
    // launch.
    EXPECT_EQ(
        (std::vector<std::string>{"Process/Start", "Process/Ready", "Process/Start", kRefused}),
        Notices);
    int32_t state = -1;
    // Starts at 1 so that the 0 expected below must have been written by the getter.
    uint32_t pid = 1;
    Process_GetState(Object, &state);
    Process_GetId(Object, &pid);
    EXPECT_EQ(PROCESS_STATE_IDLE, state);
    EXPECT_EQ(0u, pid);
    // The first goes on unwatched; once it ends the reaper collects it.
    EXPECT_EQ(0, kill((pid_t)first, 0));
    CoreTest_WriteFile(Dir + "/go", "");
    // The script may need another round of its loop to see the file, so this relies on the reaper
    // waiting for the child to end.
    EXPECT_EQ(0u, Support_ReapAll());
    EXPECT_EQ(std::string::npos, Support_ListChildren().find(std::to_string(first)));
    // And the object launches again.
    Notices.clear();
    // The "go" file still exists, so the script's loop is never entered and it ends at once with
    // code 0.
    ASSERT_EQ(1, Process_Launch(Object));
    StepUntilIdle();
    EXPECT_EQ("Process/Complete {\"successful\":true,\"exitCode\":0}", Notices.back());
}

TEST_F(ProcessObjectTest, DeletingWhileRunningLeavesTheProgramToTheReaper) {
    std::string program = Script("wait.sh", "while [ ! -e \"$1\" ]; do sleep 0.01; done");
    Process_SetApplicationName(Object, program.c_str());
    Process_SetArguments(Object, ("\"" + Dir + "/go\"").c_str());
    ASSERT_EQ(1, Process_Launch(Object));
    uint32_t pid = 0;
    // The id has to be read before the delete, as there is no object to ask afterwards.
    Process_GetId(Object, &pid);
    ASSERT_EQ(1, Process_Delete(&Object));
    // Signal 0 delivers nothing and only tests that the process exists, so this shows that the
    // delete didn't end the program.
    EXPECT_EQ(0, kill((pid_t)pid, 0));
    CoreTest_WriteFile(Dir + "/go", "");
    EXPECT_EQ(0u, Support_ReapAll());
}

TEST_F(ProcessObjectTest, OptionsAndTheirNames) {
    uint32_t pid = 1;
    int32_t value = -1;
    const char *text = nullptr;
    EXPECT_EQ(1, Process_GetId(Object, &pid));
    EXPECT_EQ(0u, pid);
    EXPECT_EQ(1, Process_GetShowWindow(Object, &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(1, Process_GetApplicationName(Object, &text));
    EXPECT_STREQ("", text);
    Process_SetArguments(Object, "a \"b c\"");
    char copy[4];
    // Four bytes hold three characters and the terminator, so the text is cut to a, space and
    // quote, and the call still answers 1.
    EXPECT_EQ(1, Process_CopyArguments(Object, copy, sizeof copy));
    EXPECT_STREQ("a \"", copy);
    struct {
        int32_t Value;
        const char *Name;
    } names[] = {{0, "User"}, {1, "Elevated"}, {2, "AsInvoker"}, {7, "User"}, {-1, "User"}};
    // Values outside 0 to 2, here 7 and -1, fall back to "User".
    for (const auto &n : names) EXPECT_STREQ(n.Name, Process_GetElevationRightsName(n.Value));
    struct {
        const char *Name;
        int32_t Value;
    } values[] = {{"elevated", 1}, {"ASINVOKER", 2}, {"User", 0}, {"root", 0}, {"", 0}};
    // Letter case is ignored, and an unknown or empty name gives 0, the value of "User".
    for (const auto &v : values)
        EXPECT_EQ(v.Value, Process_GetElevationRightsFromName(v.Name)) << v.Name;

    Process_SetApplicationName(Object, "/bin/true");
    Process_SetElevationRights(Object, 2);
    Process_SetSHA1(Object, "ABC");
    testing::internal::CaptureStderr();
    Debug_SetFlags(nullptr, DEBUG_CONSOLE);
    Process_PrintOptions(Object);
    Debug_SetFlags(nullptr, 0);
    std::string log = testing::internal::GetCapturedStderr();
    for (const char *line : {"ApplicationName - /bin/true", "Arguments - a \"b c\"",
                             "ElevationRights - AsInvoker", "SHA1 - ABC"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    // The working directory was never set in this test, and an option left empty gets no line in
    // the print.
    EXPECT_EQ(std::string::npos, log.find("WorkingDirectory"));
}

}  // namespace
