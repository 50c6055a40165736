// Launch and the program tasks end to end: workflow documents run by
// tools/workflow_run, where the runner's own tick steps the process and
// reads its output; the notification trace read with jq.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/testfiles.h"

namespace {

// HOST_BINARY_DIR is a string macro set by the build; wrapping it in std::string lets the plus
// sign join the two parts.
const std::string RunnerPath = std::string(HOST_BINARY_DIR) + "/tools/workflow_run";

// Makes one shell word of the text. A single quote inside closes the word, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'. The jq filters need this for their double quotes,
// pipes and brackets.
std::string Quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

class LaunchE2ETest : public ::testing::Test {
   protected:
    void SetUp() override {
        // A missing runner stops the test here, before its body runs.
        ASSERT_TRUE(CoreTest_FileExists(RunnerPath)) << RunnerPath;
        Dir = CoreTest_TempDir("launch-run");
    }
    // Writes the document and runs it; the exit status and the trace file.
    int Run(const std::string &json) {
        std::string wf = Dir + "/wf.json";
        std::string err = Dir + "/stderr.txt";
        TracePath = Dir + "/trace.jsonl";
        CoreTest_WriteFile(wf, json);
        // Neither test expects -1, so a status that was never set cannot pass for a result.
        int status = -1;
        CoreTest_RunCommand(Quote(RunnerPath) + " " + Quote(wf) + " --trace=" + Quote(TracePath) +
                                " 2>" + Quote(err),
                            &status);
        // A sanitizer report fails the test even when the exit status is the expected one.
        EXPECT_EQ(std::string::npos, CoreTest_ReadFile(err).find("Sanitizer"))
            << CoreTest_ReadFile(err);
        return status;
    }
    // Each result line ends in a blank instead of a newline, so two names read "start second " and
    // no match gives an empty string.
    std::string Jq(const std::string &filter) {
        return CoreTest_RunCommand("jq -r " + Quote(filter) + " " + Quote(TracePath) +
                                   " | tr '\\n' ' '");
    }
    std::string Dir;
    std::string TracePath;
};

TEST_F(LaunchE2ETest, OutputMarkerThenExitCodeWarning) {
    // With exec the sleeper takes over the shell's process id, so the id in the trace is the one
    // to probe and kill below.
    int status = Run(R"({
      "start": {"type": "Launch", "elevationRights": "AsInvoker", "path": "/bin/sh",
                "arguments": ["-c", "echo ready; echo '**EOP**'; exec sleep 30"],
                "waitForExit": true, "successOutput": "ready", "success": "second"},
      "second": {"type": "Launch", "elevationRights": "AsInvoker", "path": "/bin/sh",
                 "arguments": ["-c", "exit 194"], "waitForExit": true, "successCode": 0,
                 "warningMap": {"194": "Second_Warning"}}})");
    // The sleeper outlives the run: the task decided on its output.
    std::string pids =
        Jq("select(.class == \"Task\" and .name == \"Status\" and .info.processId != null) | "
           ".info.processId");
    EXPECT_EQ(0, status);
    EXPECT_EQ("start second ",
              Jq("select(.class == \"Task\" and .name == \"Start\") | .info.name"));
    EXPECT_NE("", Jq("select(.class == \"Launch\" and .name == \"Output\") | .name"));
    EXPECT_NE(std::string::npos,
              Jq("select(.class == \"Task\" and .name == \"Status\") | .info.warnings[]?")
                  .find("Second_Warning"));
    // The ids stand in trace order, so the text before the first blank belongs to "start".
    size_t blank = pids.find(' ');
    ASSERT_NE(std::string::npos, blank) << pids;
    int first = std::stoi(pids.substr(0, blank));
    // Must hold before kill: an id of 0 would signal the test's own process group, and -1 every
    // process it may signal.
    ASSERT_GT(first, 0);
    EXPECT_EQ(0, kill(first, 0)) << "the first program still runs";
    kill(first, SIGKILL);
}

TEST_F(LaunchE2ETest, UnknownExitCodeFailsTheRun) {
    // Code 7 is in no list or map here, so the task fails and the runner exits with 1.
    EXPECT_EQ(1, Run(R"({"start": {"type": "Launch", "elevationRights": "AsInvoker",
                                    "path": "/bin/sh", "arguments": ["-c", "exit 7"],
                                    "waitForExit": true}})"));
    EXPECT_NE(std::string::npos, Jq("select(.class == \"Task\" and .name == \"Status\") | "
                                    ".info.errors[]?")
                                     .find("Launch_Error_UnknownCode"));
}

}  // namespace
