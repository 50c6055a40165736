// The host executable's modes end to end: the start and stop order each
// mode logs, the exit codes, and the modes that must start no child and
// show no dialog (strace shows every program the process runs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/testfiles.h"

namespace {

const std::string kHost = HOST_BINARY_DIR "/host/host";
// Leak checks do not work under strace; the sanitizer's link-order check
// refuses nothing here but stays off as in the other host tests.
const std::string kEnv = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ";

typedef std::vector<std::string> Names;

struct HostRun {
    int exitCode = -1;
    std::string log;  // the developer log's text
    Names started, stopped;
    std::string trace;  // strace's, when asked for
};

HostRun RunHost(const std::string &arguments, const std::string &id, bool traceExec = false) {
    HostRun run;
    std::string dir = CoreTest_TempDir(id.c_str());
    std::string traceFile = dir + "/strace";
    std::string prefix =
        traceExec ? "strace -f -qq -e trace=execve,clone3,clone,fork,vfork -o '" + traceFile + "' "
                  : "";
    std::string out = CoreTest_RunCommand(
        kEnv + prefix + "'" + kHost + "' --debug --debugfileid=" + id + " " + arguments,
        &run.exitCode);
    std::smatch match;
    static const std::regex line("^host: .*developer log: (.+)\n$");
    if (std::regex_match(out, match, line)) {
        run.log = CoreTest_ReadFile(match[1].str());
        unlink(match[1].str().c_str());
    }
    static const std::regex step("(Started|Stopping) ([a-z]+)\n");
    for (std::sregex_iterator it(run.log.begin(), run.log.end(), step), end; it != end; ++it)
        ((*it)[1] == "Started" ? run.started : run.stopped).push_back((*it)[2]);
    if (traceExec)
        run.trace = CoreTest_ReadFile(traceFile);
    return run;
}

// The rows every mode starts, in order: the singletons, then the main
// thread's wake-up. Where ours differ from the reference order: "tasktypes"
// (the workflow layer's task types, after the interop manager) is ours; the
// HTTP client's row starts with the I/O rows (its script class follows the
// interop manager's own classes), so the browser sub-process does without
// it; the zip reader also stops, beside the interop manager.
const Names kCommonStart = {"core",          "platform", "authenticate", "threads", "meters",
                            "notifications", "registry", "certstore",    "events",  "interop",
                            "tasktypes",     "unzipper", "wake"};
const Names kIOStart = {"ioworkers", "asyncfiles", "sockets", "webget", "proxyresolver"};
const Names kIOStop = {"proxyresolver", "sockets", "asyncfiles", "ioworkers"};
// Every mode ends the same way: the wake hook first, then the registry
// whitelist, interop and the rest, the core last.
const Names kCommonStop = {"wake",    "registry",     "tasktypes", "interop",       "unzipper",
                           "events",  "webget",       "certstore", "notifications", "meters",
                           "threads", "authenticate", "platform",  "core"};

// Without the I/O rows the HTTP client's row never ran.
const Names kCommonStopNoIO = {"wake",         "registry",  "tasktypes",     "interop", "unzipper",
                               "events",       "certstore", "notifications", "meters",  "threads",
                               "authenticate", "platform",  "core"};

Names Join(std::initializer_list<Names> parts) {
    Names all;
    for (const Names &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

TEST(HostModes, EachModeStartsAndStopsInItsOrder) {
    struct Case {
        const char *mode;
        std::string arguments;
        int exitCode;
        Names started, stopped;
        const char *logLine;
    };
    // The test build carries no skin: the host and the worker stop after
    // the skin application, each with its log line.
    const Names hostStart = {"localization", "skinfiles", "workflowapp", "skinapp"};
    const Names hostStop = {"skinapp", "workflowapp", "skinfiles", "localization"};
    const Case cases[] = {
        {"host", "", 0, Join({kCommonStart, kIOStart, hostStart}),
         Join({hostStop, kIOStop, kCommonStop}), "Unable to load skin\n"},
        {"worker", "--wfworker", 0, Join({kCommonStart, kIOStart, hostStart}),
         Join({hostStop, kIOStop, kCommonStop}), "Unable to load skin\n"},
        {"crash report", "--crashreport --title=t --message=m --server=http://127.0.0.1:9/ --id=d",
         1, Join({kCommonStart, kIOStart}), Join({kIOStop, kCommonStop}),
         "Crash report: nobody to ask; the report stays\n"},
        {"browser sub-process", "--cefworker --type=renderer", 0, kCommonStart, kCommonStopNoIO,
         "Browser sub-process: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        HostRun run = RunHost(c.arguments, "modes");
        EXPECT_EQ(c.exitCode, run.exitCode);
        EXPECT_EQ(c.started, run.started) << run.log;
        EXPECT_EQ(c.stopped, run.stopped) << run.log;
        EXPECT_NE(std::string::npos, run.log.find(c.logLine)) << run.log;
    }
}

// A missing switch shows no dialog and ends with 1; so does the complete
// set with nobody to ask. The browser sub-process mode
// ends with 0. Neither runs another program.
TEST(HostModes, CrashReportAndBrowserSubProcessStartNoChild) {
    if (system("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
    struct Case {
        std::string arguments;
        int exitCode;
        const char *logLine;
    };
    const Case cases[] = {
        {"--crashreport --title=a", 1, "Crash report: a switch is missing"},
        {"--crashreport --title=a --message=b --server=c", 1, "Crash report: a switch is missing"},
        {"--cefworker", 0, "Browser sub-process: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        HostRun run = RunHost(c.arguments, "nochild", true);
        EXPECT_EQ(c.exitCode, run.exitCode);
        EXPECT_NE(std::string::npos, run.log.find(c.logLine)) << run.log;
        // One execve: strace starting the host itself.
        size_t execs = 0;
        for (size_t at = run.trace.find("execve("); at != std::string::npos;
             at = run.trace.find("execve(", at + 1))
            execs++;
        EXPECT_EQ(1u, execs) << run.trace;
        EXPECT_NE(std::string::npos, run.trace.find(kHost)) << run.trace;
    }
}

// Test builds take the notification trace on the command line too; the
// host opens it before anything fires and closes it at shutdown.
TEST(HostModes, TestBuildsWriteTheNotificationTrace) {
    std::string dir = CoreTest_TempDir("wftrace");
    std::string trace = dir + "/trace.jsonl";
    HostRun run = RunHost("--wftrace='" + trace + "'", "wftrace");
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(0, access(trace.c_str(), R_OK)) << run.log;
}
