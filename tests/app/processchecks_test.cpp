// The Process object with the host's file checks: SHA-1 digests against
// sha1sum's (any case; a separate target file), signatures made by
// tools/publish/sign-file, and a file renamed over the program between the checks
// and the start, which never runs: the checked file does.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry-os.h"
#include "support/codesign.h"
#include "support/process_notices.h"
#include "support/reaper.h"

namespace {

// Launches small shell scripts through a Process object and judges each launch by two separate
// signs: the notices it sends and the mark file a script leaves when it really runs. The fixture
// creates the scripts and one object that all cases of a test share, so every case sets again the
// checks it varies and clears the old notices and marks. LaunchAndWait then steps the object until
// it is idle and hands back the log. The last test adds a start hook that swaps files after the
// checks have passed.
std::vector<std::string> &Notices = ProcessNotices();

const std::vector<std::string> kRan = {"Process/Start", "Process/Ready",
                                       "Process/Complete {\"successful\":true,\"exitCode\":0}"};
// A refusal also reports exit code 0, so the missing Ready notice and the false "successful" are
// what tell it from a normal run.
const std::vector<std::string> kRefused = {
    "Process/Start", "Process/Complete {\"successful\":false,\"exitCode\":0}"};

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

class ProcessChecksTest : public CodeSignTest {
   protected:
    void SetUp() override {
        // A skip in the base class returns only from the base SetUp, so it has to be tested for
        // here. TearDown still runs after a skip, which is why it accepts a null Object.
        CodeSignTest::SetUp();
        if (IsSkipped())
            return;
        Dir = CoreTest_TempDir("checked");
        // Both registry hives move into the test's own folder; TearDown sets the roots back to
        // null.
        RegistryOS_SetHiveRoots((Dir + "/machine").c_str(), (Dir + "/user").c_str());
        Notices.clear();
        Process_SetNotifyFunction(ProcessNotices_Record);
        // Each program leaves its own mark when it runs.
        Program = Program_Write("program.sh", "program");
        Other = Program_Write("other.sh", "other");
        ASSERT_EQ(1, Process_Create(&Object));
        // As this process: run as root, the default would be the desktop user.
        Process_SetElevationRights(Object, PROCESS_ELEVATION_ASINVOKER);
        Process_SetApplicationName(Object, Program.c_str());
    }
    void TearDown() override {
        if (Object != nullptr)
            Process_Delete(&Object);
        // The hook's context points to an array local to a test's loop, so the hook must not
        // outlive the test.
        Process_SetStartHook(nullptr, nullptr);
        EXPECT_EQ(0u, Support_ReapAll());
        RegistryOS_SetHiveRoots(NULL, NULL);
        CodeSignTest::TearDown();
    }
    // The script touches ran-<mark> and exits 0, which gives the exit code that kRan expects. It
    // needs the execute bit to be started as a program.
    std::string Program_Write(const std::string &name, const std::string &mark) {
        std::string path = Dir + "/" + name;
        CoreTest_WriteFile(path, "#!/bin/sh\ntouch '" + Dir + "/ran-" + mark + "'\nexit 0\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    // The first 40 characters of sha1sum's output are the digest, and the file name after them is
    // dropped.
    std::string Sha1(const std::string &path) {
        return CoreTest_RunCommand("sha1sum '" + path + "' | cut -c1-40 | tr -d '\\n'");
    }
    bool Ran(const std::string &mark) { return access((Dir + "/ran-" + mark).c_str(), F_OK) == 0; }
    // Launches and steps until idle (bounded); the log of it all.
    std::string LaunchAndWait() {
        // Capture starts before the launch so that a refusal logged during the launch itself is
        // included. It has to be ended on every path, so nothing returns early in between.
        testing::internal::CaptureStderr();
        Process_Launch(Object);
        int32_t state = -1;
        // With a sleep of 1 ms per round, 30000 rounds allow at least 30 seconds before the idle
        // check below fails instead of hanging.
        for (int i = 0; i < 30000; i++) {
            Process_GetState(Object, &state);
            if (state == PROCESS_STATE_IDLE)
                break;
            Process_Process(Object);
            usleep(1000);
        }
        EXPECT_EQ(PROCESS_STATE_IDLE, state);
        return CodeSign_CaptureEnd();
    }
    Process *Object = nullptr;
    std::string Dir, Program, Other;
};

TEST_F(ProcessChecksTest, DigestsDecideWhetherTheProgramRuns) {
    // An empty target means the program itself is hashed; otherwise the digest belongs to the
    // target file and the program runs on the strength of it. The wrong digest changes only the
    // last of the 40 digits, '0' to '1' or anything else to '0', so it always differs and is still
    // valid hex.
    struct Case {
        const char *Name;
        std::string Digest, Target;
        bool Runs;
        std::string LogLine;  // empty: none asked for
    } cases[] = {
        {"same digest", Sha1(Program), "", true, ""},
        {"upper case", Upper(Sha1(Program)), "", true, ""},
        {"one digit off", Sha1(Program).substr(0, 39) + (Sha1(Program)[39] == '0' ? "1" : "0"), "",
         false, "SHA1 failed (/proc/self/fd/"},
        {"the target's own", Sha1(Other), Other, true, ""},
        {"the program's for a target", Sha1(Program), Other, false,
         "SHA1 failed (" + Other + ") Expected ("},
        {"missing target", Sha1(Program), Dir + "/none", false, "Unable to hash ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // A mark left by an earlier case would make a refused program look as if it had run.
        unlink((Dir + "/ran-program").c_str());
        Notices.clear();
        Process_SetSHA1(Object, c.Digest.c_str());
        Process_SetSHA1Target(Object, c.Target.c_str());
        std::string log = LaunchAndWait();
        EXPECT_EQ(c.Runs ? kRan : kRefused, Notices);
        EXPECT_EQ(c.Runs, Ran("program"));
        if (!c.LogLine.empty()) {
            EXPECT_NE(std::string::npos, log.find(c.LogLine)) << log;
        }
    }
}

TEST_F(ProcessChecksTest, SignaturesDecideWhetherTheProgramRuns) {
    std::string signedProgram = Dir + "/signed.sh", rogue = Dir + "/rogue.sh";
    ASSERT_EQ("", CodeSign_SignFile(Program, signedProgram));
    ASSERT_EQ("", CodeSign_SignFile(Program, rogue, "rogue"));
    chmod(signedProgram.c_str(), 0755);
    chmod(rogue.c_str(), 0755);
    // The signed copies run the same script as the plain program, so every row looks for the same
    // mark. An empty digest leaves the SHA-1 check out, and a signed target vouches for a program
    // that is itself unsigned.
    struct Case {
        std::string Program, Target, Digest;
        bool Runs;
    } cases[] = {
        {signedProgram, "", "", true},
        {signedProgram, "", Sha1(signedProgram), true},  // both checks
        {Program, "", "", false},                        // unsigned
        {rogue, "", "", false},                          // not a trusted signer
        {Program, signedProgram, "", true},              // a signed target file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Program + " " + c.Target);
        unlink((Dir + "/ran-program").c_str());
        Notices.clear();
        Process_SetApplicationName(Object, c.Program.c_str());
        Process_SetAuthenticateTarget(Object, c.Target.c_str());
        Process_SetSHA1(Object, c.Digest.c_str());
        Process_SetAuthenticateType(Object, 1);
        std::string log = LaunchAndWait();
        EXPECT_EQ(c.Runs ? kRan : kRefused, Notices);
        EXPECT_EQ(c.Runs, Ran("program"));
        if (!c.Runs) {
            EXPECT_NE(std::string::npos, log.find("Authentication failed (")) << log;
        }
    }
}

// The hook renames the other program over the checked one's path just
// before the start.
void RenameOver(Process *process, void *context) {
    (void)process;
    // The first path is the replacement and the second the checked program. rename only changes
    // which file the name leads to; a file already open under the old name keeps its content.
    const std::string *paths = (const std::string *)context;
    EXPECT_EQ(0, rename(paths[0].c_str(), paths[1].c_str()));
}

TEST_F(ProcessChecksTest, AFileRenamedOverTheProgramAfterTheChecksNeverRuns) {
    std::string signedProgram = Dir + "/signed.sh", signedOther = Dir + "/signed-other.sh";
    ASSERT_EQ("", CodeSign_SignFile(Program, signedProgram));
    ASSERT_EQ("", CodeSign_SignFile(Other, signedOther));
    chmod(signedProgram.c_str(), 0755);
    chmod(signedOther.c_str(), 0755);
    struct Case {
        const char *Name;
        std::string Digest;
        int32_t Type;
    } cases[] = {
        {"digest", Sha1(signedProgram), 0},
        {"signature", "", 1},
        {"no check", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string target = Dir + "/target.sh", swap = Dir + "/swap.sh";
        // Each round needs fresh copies, because the rename used up swap.sh and replaced
        // target.sh. The -p option keeps the execute bits.
        ASSERT_EQ(0, system(("cp -p '" + signedProgram + "' '" + target + "' && cp -p '" +
                             signedOther + "' '" + swap + "'")
                                .c_str()));
        unlink((Dir + "/ran-program").c_str());
        unlink((Dir + "/ran-other").c_str());
        Notices.clear();
        // The hook gets a bare pointer to this array, so it must live until LaunchAndWait returns.
        std::string paths[2] = {swap, target};
        Process_SetStartHook(RenameOver, paths);
        Process_SetApplicationName(Object, target.c_str());
        Process_SetSHA1(Object, c.Digest.c_str());
        Process_SetAuthenticateType(Object, c.Type);
        LaunchAndWait();
        EXPECT_EQ(kRan, Notices);
        EXPECT_TRUE(Ran("program"));
        // The missing mark proves something only if the rename took place, which the digest
        // comparison after it confirms.
        EXPECT_FALSE(Ran("other"));
        // The path now names the other file.
        EXPECT_EQ(Sha1(signedOther), Sha1(target));
    }
}

}  // namespace
