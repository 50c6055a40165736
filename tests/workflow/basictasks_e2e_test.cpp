// The basic task types end to end: workflow documents run by
// tools/workflow_run, their notification traces read with jq, the exit code
// and the developer log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "support/testfiles.h"

extern char **environ;

namespace {

const std::string RunnerPath = std::string(HOST_BINARY_DIR) + "/tools/workflow_run";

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

class BasicTasksE2ETest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(CoreTest_FileExists(RunnerPath)) << RunnerPath;
        Dir = CoreTest_TempDir("run");
        // A log of this run's own: the log folder is the user's, shared.
        FileId = "basicE2E" + std::to_string(getpid());
    }
    void TearDown() override {
        if (!LogPath.empty())
            unlink(LogPath.c_str());
    }
    // Writes the document and runs it; the trace's lines and the status.
    int Run(const std::string &json, std::string *trace) {
        std::string wf = Dir + "/wf.json";
        std::string err = Dir + "/stderr.txt";
        CoreTest_WriteFile(wf, json);
        int status = -1;
        *trace = CoreTest_RunCommand(
            Quote(RunnerPath) + " " + Quote(wf) + " --trace=- 2>" + Quote(err), &status);
        EXPECT_EQ(std::string::npos, CoreTest_ReadFile(err).find("Sanitizer"))
            << CoreTest_ReadFile(err);
        return status;
    }
    // The names of the tasks started, in order, from a trace.
    std::string StartedNames(const std::string &trace) {
        std::string path = Dir + "/trace.jsonl";
        CoreTest_WriteFile(path, trace);
        return CoreTest_RunCommand(
            "jq -r 'select(.class == \"Task\" and .name == \"Start\") | .info.name' " +
            Quote(path) + " | tr '\\n' ' '");
    }
    bool EveryLineParses(const std::string &trace) {
        std::string path = Dir + "/trace-check.jsonl";
        CoreTest_WriteFile(path, trace);
        int status = -1;
        CoreTest_RunCommand("jq -e . " + Quote(path) + " >/dev/null", &status);
        return status == 0;
    }
    // The developer log the runner named on its standard error.
    std::string ReadLog(const std::string &stderrText) {
        const std::string marker = "developer log: ";
        size_t at = stderrText.find(marker);
        if (at == std::string::npos)
            return "";
        size_t end = stderrText.find('\n', at);
        LogPath = stderrText.substr(at + marker.size(), end - at - marker.size());
        return CoreTest_ReadFile(LogPath);
    }

    std::string Dir;
    std::string FileId;
    std::string LogPath;
};

const char *const Branches = R"("equalTo": "eq", "notEqualTo": "ne", "greaterThan": "gt",
    "lessThan": "lt"},
  "eq": {"type": "Log", "message": "eq"}, "ne": {"type": "Log", "message": "ne"},
  "gt": {"type": "Log", "message": "gt"}, "lt": {"type": "Log", "message": "lt"}})";

TEST_F(BasicTasksE2ETest, ComparisonBranchesInTheTrace) {
    static const struct {
        const char *Type;
        const char *Operands;
        const char *Started;
        int Exit;
    } cases[] = {
        {"NumberCompare", R"("numberOne": 10, "numberTwo": 9)", "start ne gt ", 0},
        {"NumberCompare", R"("numberOne": 9, "numberTwo": 10)", "start ne lt ", 0},
        {"NumberCompare", R"("numberOne": 10, "numberTwo": 10.0)", "start eq ", 0},
        {"StringCompare", R"("stringOne": "abc", "stringTwo": "ABC")", "start ne gt ", 0},
        {"StringCompare", R"("stringOne": "abc", "stringTwo": "ABC", "ignoreCase": true)",
         "start eq ", 0},
        {"VersionCompare", R"("versionOne": "1.2.10", "versionTwo": "1.2.9")", "start ne gt ", 0},
        {"VersionCompare", R"("versionOne": "1.x", "versionTwo": "1.2.9")", "start ", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Operands);
        std::string trace;
        int status = Run(
            std::string(R"({"start": {"type": ")") + c.Type + "\", " + c.Operands + ", " + Branches,
            &trace);
        EXPECT_EQ(c.Exit, status);
        EXPECT_EQ(c.Started, StartedNames(trace));
        EXPECT_TRUE(EveryLineParses(trace));
    }
}

TEST_F(BasicTasksE2ETest, ShutdownExitCodeIsTheProcessExitCode) {
    std::string trace;
    EXPECT_EQ(3, Run(R"({"start": {"type": "Shutdown", "exitCode": 3}})", &trace));
    // The request carries the task's definition; the application, once no
    // task holds it back, fires it again as forced.
    std::string path = Dir + "/shutdown.jsonl";
    CoreTest_WriteFile(path, trace);
    EXPECT_EQ(
        "3 false\n3 true\n",
        CoreTest_RunCommand("jq -r 'select(.class == \"WorkflowApp\" and .name == "
                            "\"Shutdown\") | \"\\(.info.exitCode) \\(.info.force == true)\"' " +
                            Quote(path)));
}

// Runs the workflow and sends SIGTERM once the named type's task started;
// the exit status (-1 when the runner did not exit) and its stderr.
int RunAndTerminate(const std::string &wf, const std::string &dir, const std::string &fileId,
                    const char *type, std::string *errors) {
    std::string tracePath = dir + "/term-trace.jsonl";
    std::string errPath = dir + "/term-stderr.txt";
    std::string traceOption = "--trace=" + tracePath;
    std::string idOption = "--debugfileid=" + fileId;
    unlink(tracePath.c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const char *argv[] = {RunnerPath.c_str(), wf.c_str(),       traceOption.c_str(),
                          "--debug",          idOption.c_str(), nullptr};
    pid_t pid = -1;
    int spawned =
        posix_spawn(&pid, RunnerPath.c_str(), &actions, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    // The task's start is in the trace once it began.
    std::string started = std::string("\"type\":\"") + type + "\"";
    for (int i = 0; i < 200; i++) {
        if (CoreTest_ReadFile(tracePath).find(started) != std::string::npos)
            break;
        usleep(50000);
    }
    usleep(100000);
    kill(pid, SIGTERM);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    *errors = CoreTest_ReadFile(errPath);
    return WEXITSTATUS(status);
}

// SIGTERM while a Sleep waits: the runner cancels it, and the wait says so.
TEST_F(BasicTasksE2ETest, TerminatedDuringSleep) {
    std::string wf = Dir + "/sleep.json";
    CoreTest_WriteFile(wf, R"({"start": {"type": "Sleep", "seconds": 30},
                               "unload": {"type": "Log", "message": "unloading"}})");
    std::string errors;
    int status = RunAndTerminate(wf, Dir, FileId, "Sleep", &errors);
    EXPECT_EQ(1, status) << "the cancelled start failed";
    EXPECT_EQ(std::string::npos, errors.find("Sanitizer")) << errors;
    std::string log = ReadLog(errors);
    EXPECT_NE(std::string::npos, log.find("Waiting 30.00 seconds - ")) << log;
    EXPECT_NE(std::string::npos, log.find("Wait cancelled - ")) << log;
    EXPECT_NE(std::string::npos, log.find("unloading"));
}

}  // namespace
