// tools/workflow_run end to end: the events of a document run in turn,
// their failures and a document without events give 1, every trace line is
// JSON to jq and python3, and SIGTERM cancels and runs "unload" (twice:
// stops at once). The runner leaves no child behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/peerservers.h"
#include "support/testfiles.h"

namespace {

const std::string kRunner = WORKFLOW_RUN;
// Goes in front of a shell command, hence the trailing space. It turns on leak detection in a
// runner built with AddressSanitizer and has no effect on one built without.
const std::string kEnv = "ASAN_OPTIONS=detect_leaks=1 ";

struct RunnerResult {
    int exitCode = -1;
    std::string trace;  // stdout: the trace lines
    std::string err;
    std::string log;
};

// Returns what stands between the marker and the end of its line, or "" when the runner named no
// log. If the line has no newline, end is npos and the length is so large that substr stops at the
// end of the text.
std::string LogPathFrom(const std::string &err) {
    const std::string marker = "workflow_run: developer log: ";
    size_t at = err.find(marker);
    if (at == std::string::npos)
        return "";
    size_t end = err.find('\n', at);
    return err.substr(at + marker.size(), end - at - marker.size());
}

// Writes the document to dir, runs the runner on it and collects its exit code and three outputs.
// The arguments go into the shell line unquoted, so several can be passed in one string. The trace
// field holds stdout, and so the trace lines just when the arguments send the trace there, as the
// default does.
RunnerResult RunRunner(const std::string &dir, const std::string &document,
                       const std::string &arguments = "--trace=-") {
    RunnerResult result;
    CoreTest_WriteFile(dir + "/wf.json", document);
    std::string errFile = dir + "/stderr";
    result.trace =
        CoreTest_RunCommand(kEnv + "'" + kRunner + "' '" + dir + "/wf.json' " + arguments +
                                " --debug --debugfileid=wfrun 2>'" + errFile + "'",
                            &result.exitCode);
    result.err = CoreTest_ReadFile(errFile);
    // The log's path is known from the runner's own stderr, so stderr has to be read first.
    std::string log = LogPathFrom(result.err);
    if (!log.empty()) {
        result.log = CoreTest_ReadFile(log);
        // The log is wherever the runner reported it, which need not be below dir, so it is
        // removed here once its text is held.
        unlink(log.c_str());
    }
    return result;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A newline at the end adds no empty line, and a last line without one still counts: "a\nb\n"
    // and "a\nb" both give two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each line on its own through jq -e . and python3's json module.
void ExpectEveryLineIsJson(const std::string &dir, const std::string &trace) {
    std::vector<std::string> lines = Lines(trace);
    // Both checks below would find nothing wrong in an empty trace, so that case is ruled out
    // first. The assertion ends this helper, not the test that called it.
    ASSERT_FALSE(lines.empty());
    std::string file = dir + "/trace.jsonl";
    CoreTest_WriteFile(file, trace);
    int status = -1;
    // IFS= and -r hand each line to jq unchanged, with its blanks and backslashes. jq reads one
    // line per process, so a record spread over two lines can't pass as one value. With -e a bare
    // null or false fails as well.
    std::string jq = CoreTest_RunCommand(
        "while IFS= read -r line; do printf '%s' \"$line\" | jq -e -c . >/dev/null || echo BAD; "
        "done < '" +
            file + "'",
        &status);
    EXPECT_EQ(std::string::npos, jq.find("BAD")) << trace;
    // The key set must match exactly. json.loads gives an int for a number without fraction or
    // exponent, so "t" has to be written with one to pass as a float. "ok" is printed after the
    // last line, so one failed assertion leaves the output empty.
    std::string python = CoreTest_RunCommand(
        "python3 -c 'import json,sys\n"
        "for l in open(sys.argv[1]):\n"
        "    d = json.loads(l)\n"
        "    assert set(d) == {\"t\", \"class\", \"name\", \"sender\", \"info\"}, l\n"
        "    assert isinstance(d[\"t\"], float) and isinstance(d[\"info\"], (dict, list)), l\n"
        "print(\"ok\")' '" +
            file + "'",
        &status);
    EXPECT_EQ("ok\n", python) << trace;
}

// The "WorkflowEvent"/"Complete" lines: event name and "successful".
std::vector<std::string> Completions(const std::string &dir, const std::string &trace) {
    std::string file = dir + "/completions.jsonl";
    CoreTest_WriteFile(file, trace);
    // Gives one "name=successful" text per completion, such as "load=false". jq keeps the order of
    // the trace, so comparing the list also checks the order in which the events ended.
    std::string out = CoreTest_RunCommand(
        "jq -r 'select(.class == \"WorkflowEvent\" and .name == \"Complete\") | "
        ".info.name + \"=\" + (.info.successful | tostring)' '" +
        file + "'");
    return Lines(out);
}

}  // namespace

TEST(WorkflowRun, UnknownTaskTypesFailTheirEventsInTurn) {
    std::string dir = CoreTest_TempDir("unknown");
    // In the raw string the backslash belongs to the JSON, so the second type is Other"Type. Its
    // quote has to appear plainly in the log and escaped in the trace.
    RunnerResult run = RunRunner(dir, R"({"load": {"type": "NoSuchType"},
                                          "start": {"type": "Other\"Type"},
                                          "unload": {"type": "NoSuchType"}})");
    EXPECT_EQ(1, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos,
              run.log.find("Cannot find task handler for task type (NoSuchType)\n"))
        << run.log;
    EXPECT_NE(std::string::npos,
              run.log.find("Cannot find task handler for task type (Other\"Type)"))
        << run.log;
    ExpectEveryLineIsJson(dir, run.trace);
    // A failed event doesn't stop the ones after it: all three complete, in the order load, start,
    // unload.
    const std::vector<std::string> expected = {"load=false", "start=false", "unload=false"};
    EXPECT_EQ(expected, Completions(dir, run.trace)) << run.trace;
}

// Absent events are skipped; a document without any, or one that does not
// load, fails cleanly.
TEST(WorkflowRun, DocumentsWithoutEventsOrUnreadableFail) {
    struct Case {
        const char *what;
        std::string document;
        const char *message;
    };
    // The messages separate two failures: a document that loads but names no event, and one that
    // doesn't load. The list fails although its element would be a valid document by itself, since
    // the root has to be an object.
    const Case cases[] = {
        {"no event", R"({"other": {"type": "NoSuchType"}})", "no load, start or unload"},
        {"a root list", R"([{"load": {"type": "NoSuchType"}}])", "cannot load the workflow"},
        {"not JSON", "{\"load\": ", "cannot load the workflow"},
        {"empty", "", "cannot load the workflow"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = CoreTest_TempDir("noevents");
        RunnerResult run = RunRunner(dir, c.document);
        EXPECT_EQ(1, run.exitCode) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
        EXPECT_TRUE(Completions(dir, run.trace).empty()) << run.trace;
    }
    // One event is enough for a run. The exit code is 1 here because of the unknown task type, not
    // because "load" and "start" are absent.
    std::string dir = CoreTest_TempDir("onlyunload");
    RunnerResult run = RunRunner(dir, R"({"unload": {"type": "NoSuchType"}})");
    EXPECT_EQ(1, run.exitCode);
    EXPECT_EQ(std::vector<std::string>{"unload=false"}, Completions(dir, run.trace));
}

TEST(WorkflowRun, BadCommandLineAndTraceFile) {
    int status = -1;
    // A call without a document gives 2, which keeps a wrong command line apart from the 1 of a
    // failed run.
    CoreTest_RunCommand(kEnv + "'" + kRunner + "' 2>/dev/null", &status);
    EXPECT_EQ(2, status);
    std::string dir = CoreTest_TempDir("tracefile");
    // The folder doesn't exist, so the trace file can't be created and the runner has to say so.
    RunnerResult run = RunRunner(dir, R"({"unload": {"type": "NoSuchType"}})",
                                 "--trace=" + dir + "/no/such/folder/trace");
    EXPECT_EQ(1, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("cannot write the trace")) << run.err;
    run =
        RunRunner(dir, R"({"unload": {"type": "NoSuchType"}})", "--trace=" + dir + "/trace.jsonl");
    // The trace could be written this time; the 1 comes from the unknown task type. The trace went
    // to the file, so the check reads that file and not run.trace.
    EXPECT_EQ(1, run.exitCode);
    ExpectEveryLineIsJson(dir, CoreTest_ReadFile(dir + "/trace.jsonl"));
}

// The queued "load" waits a second before it starts; a SIGTERM in that
// time cancels and leaves only "unload" to run. Two stop at once.
TEST(WorkflowRun, TermCancelsAndRunsUnloadASecondStops) {
    struct Case {
        int signals;
        std::vector<std::string> completions;
    };
    // One signal ends the waiting "load" as failed, leaves "start" out and still runs "unload".
    // With two, not even a completion for "load" is written.
    const Case cases[] = {
        {1, {"load=false", "unload=false"}},
        {2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signals);
        std::string dir = CoreTest_TempDir("term");
        CoreTest_WriteFile(dir + "/wf.json", R"({"load": {"type": "NoSuchType"},
                                                  "start": {"type": "NoSuchType"},
                                                  "unload": {"type": "NoSuchType"}})");
        ChildProcess child;
        ASSERT_TRUE(child.Start({kRunner, dir + "/wf.json", "--trace=-"}));
        // The first line: the loop runs and the signals go to its thread.
        std::string first = child.ReadLine();
        ASSERT_NE(std::string::npos, first.find("\"class\":\"WorkflowApp\"")) << first;
        for (int i = 0; i < c.signals; i++) {
            ASSERT_EQ(0, kill(child.Pid, SIGTERM));
            // Pending signals of the same number don't queue, so two sent back to back could
            // arrive as one. The pause separates them, and two pauses take 200 ms, well inside the
            // second that "load" waits.
            usleep(100 * 1000);
        }
        std::string rest = child.ReadAll();
        // Copied before Wait, because pgrep needs the number after the child has ended.
        pid_t pid = child.Pid;
        EXPECT_EQ(1, child.Wait()) << rest;
        EXPECT_NE(std::string::npos,
                  rest.find(c.signals == 1 ? "interrupted; cancelling" : "interrupted twice"))
            << rest;
        std::string trace;
        // The output read from the child holds messages next to trace lines, and jq would stop at
        // a message. Just the lines that begin with a brace are kept, with the line read earlier
        // put back in front.
        for (const std::string &line : Lines(first + "\n" + rest))
            if (!line.empty() && line[0] == '{')
                trace += line + "\n";
        EXPECT_EQ(c.completions, Completions(dir, trace)) << trace;
        int status = -1;
        CoreTest_RunCommand("pgrep -P " + std::to_string(pid), &status);
        // pgrep exits with 1 when it finds no process with that parent; 0 would mean it found one.
        EXPECT_EQ(1, status);  // no child left
    }
}

// A URL goes through a WorkflowRun task: fetched from python3's http.server
// on 127.0.0.1 (no signature needed there), its events chained as in the
// worker, the generated "load" macro task first; the run's errors fail it.
TEST(WorkflowRun, UrlRunsThroughTheWorkflowRunTask) {
    std::string dir = CoreTest_TempDir("url");
    // "load" logs a fixed text that marks its place in the log, and "start" logs a macro that has
    // to be replaced by the URL of the document.
    CoreTest_WriteFile(dir + "/ok.json", R"({"load": {"type": "Log", "message": "in load"},
                                             "start": {"type": "Log", "message": "{workflowUrl}"}})");
    CoreTest_WriteFile(dir + "/fails.json", R"({"start": {"type": "Error", "message": "E7"}})");
    CoreTest_WriteFile(dir + "/page.html", "<html></html>");
    ChildProcess server;
    int port = PeerServers_FreePort();
    ASSERT_TRUE(server.Start({"python3", "-m", "http.server", std::to_string(port), "--bind",
                              "127.0.0.1", "--directory", dir}));
    // The server needs a moment to start; without this wait the first fetch could be refused and
    // look like a failure of the runner.
    ASSERT_TRUE(PeerServers_WaitListening(port, server));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    struct Case {
        std::string name;
        int exitCode;
        const char *logText;  // in the developer log
    };
    // One case for each way a run can end: success, an error raised by a task of the document, a
    // page that is fetched but isn't JSON, and a name for which the server answers 404.
    const Case cases[] = {
        {"ok.json", 0, "Adding macro workflowUrl="},
        {"fails.json", 1, "Error - E7"},
        {"page.html", 1, "WorkflowRun_Error_Parse"},
        {"none.json", 1, "WorkflowRun_Error_Request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string errFile = dir + "/stderr";
        int status = -1;
        std::string trace =
            CoreTest_RunCommand(kEnv + "'" + kRunner + "' '" + base + c.name +
                                    "' --trace=- --debug --debugfileid=wfurl 2>'" + errFile + "'",
                                &status);
        std::string err = CoreTest_ReadFile(errFile);
        std::string logPath = LogPathFrom(err);
        std::string log = logPath.empty() ? "" : CoreTest_ReadFile(logPath);
        if (!logPath.empty())
            unlink(logPath.c_str());
        EXPECT_EQ(c.exitCode, status) << err;
        EXPECT_NE(std::string::npos, log.find(c.logText)) << "log:\n" << log << "stderr:\n" << err;
        // Required in the failing cases too: the task has to report its end even when the fetch or
        // the parse failed.
        EXPECT_NE(std::string::npos, trace.find("\"class\":\"WorkflowRun\",\"name\":\"Complete\""))
            << trace;
        ExpectEveryLineIsJson(dir, trace);
        if (c.exitCode == 0) {
            // The macros are set before the document's own load runs.
            size_t macro = log.find("Adding macro workflowUrl=");
            size_t load = log.find(" - in load\n");
            // Has to be checked before the comparison: npos is the largest size_t, so a missing
            // load line would make the macro seem to come first.
            ASSERT_NE(std::string::npos, load) << log;
            EXPECT_LT(macro, load);
            EXPECT_NE(std::string::npos, log.find(base + "ok.json")) << log;
        }
    }
    PeerServers_Stop(server);
}
