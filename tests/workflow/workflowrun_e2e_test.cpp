// WorkflowRun with "elevated" end to end: tools/workflow_run runs as the
// user orbuser (setpriv) and starts itself again as the elevated worker
// through `sudo -n`, allowed by a sudoers drop-in that lives only as long as
// each test. The workflow documents come from python3's http.server on
// 127.0.0.1; the host's notification trace (JSON lines) shows what came
// back over the end point. Without root, orbuser or sudo the tests skip.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/peerservers.h"
#include "support/testfiles.h"

namespace {

const std::string RunnerPath = std::string(HOST_BINARY_DIR) + "/tools/workflow_run";
const char *const DropIn = "/etc/sudoers.d/orb-workflowrun-test";

std::string Shell(const std::string &command, int *status = nullptr) {
    return CoreTest_RunCommand(command + " 2>&1", status);
}

// The developer log the worker writes as root.
std::vector<std::string> ElevatedLogPaths() {
    std::vector<std::string> paths;
    for (const char *home : {"/root", "/home/orbuser"})
        paths.push_back(std::string(home) +
                        "/.local/share/Orbit Labs/Orbit Host/host.developer.elevated.log");
    return paths;
}

std::string ReadElevatedLog() {
    std::string all;
    for (const std::string &path : ElevatedLogPaths()) all += CoreTest_ReadFile(path);
    return all;
}

class WorkflowRunElevatedTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (the worker is started through sudo -n)";
        if (getpwnam("orbuser") == nullptr)
            GTEST_SKIP() << "needs the user orbuser";
        if (access("/usr/bin/sudo", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs sudo and setpriv";
        Dir = CoreTest_TempDir("workflowrun-e2e");
        chmod(Dir.c_str(), 0755);
        Mark = "m" + std::to_string(getpid()) + "x" + std::to_string(rand());
        for (const std::string &path : ElevatedLogPaths()) unlink(path.c_str());
        Port = PeerServers_FreePort();
        ASSERT_TRUE(Server.Start({"python3", "-m", "http.server", std::to_string(Port), "--bind",
                                  "127.0.0.1", "--directory", Dir}));
        ASSERT_TRUE(PeerServers_WaitListening(Port, Server));
    }
    void TearDown() override {
        unlink(DropIn);
        if (!Mark.empty())
            Shell("pkill -9 -f -- '--testmar[k]=" + Mark + "'");
        PeerServers_Stop(Server);
    }
    void AllowSudo() {
        { std::ofstream(DropIn) << "orbuser ALL=(root) NOPASSWD: /usr/bin/env\n"; }
        chmod(DropIn, 0440);
    }
    std::string Url(const std::string &name) const {
        return "http://127.0.0.1:" + std::to_string(Port) + "/" + name;
    }
    // The host's document: its "start" runs inner.json elevated; "unload"
    // is given.
    void ServeHost(const std::string &unload = R"({"type": "Log", "message": "host unload"})") {
        CoreTest_WriteFile(Dir + "/host.json",
                           R"({"start": {"type": "WorkflowRun", "url": ")" + Url("inner.json") +
                               R"(", "elevated": true, "arguments": ["--debug", "--testmark=)" +
                               Mark + R"("]}, "unload": )" + unload + "}");
    }
    // The host as orbuser, without a display (so sudo, not pkexec).
    bool StartHost() {
        return Host.Start({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "setpriv",
                           "--reuid=orbuser", "--regid=orbuser", "--init-groups", RunnerPath,
                           Url("host.json"), "--trace=-"});
    }
    // Reads the host's trace until a line holds all the given texts; every
    // line read is kept.
    bool ReadUntil(const std::vector<std::string> &parts) {
        for (;;) {
            std::string line = Host.ReadLine();
            if (line.empty() && feof(Host.Out))
                return false;
            Trace += line + "\n";
            bool all = true;
            for (const std::string &p : parts) all = all && line.find(p) != std::string::npos;
            if (all)
                return true;
        }
    }
    bool WorkerRunning() {
        int status = -1;
        Shell("pgrep -f -- '--testmar[k]=" + Mark + "'", &status);
        return status == 0;
    }
    bool WaitWorkerGone(int seconds) {
        for (int i = 0; i < seconds * 10 && WorkerRunning(); i++) usleep(100 * 1000);
        return !WorkerRunning();
    }
    std::string Dir, Mark, Trace;
    int Port = 0;
    ChildProcess Server, Host;
};

TEST_F(WorkflowRunElevatedTest, RemoteRunCompletesWithTheWorkersErrors) {
    CoreTest_WriteFile(Dir + "/inner.json", R"({"load": {"type": "Log", "message": "worker load"},
                                               "start": {"type": "Error", "message": "E-remote"}})");
    ServeHost();
    AllowSudo();
    ASSERT_TRUE(StartHost());
    Trace += Host.ReadAll();
    EXPECT_EQ(1, Host.Wait()) << Trace;
    unlink(DropIn);
    // The worker's tasks reach the host marked as remote, with their ids.
    EXPECT_NE(std::string::npos, Trace.find("\"isRemote\":true")) << Trace;
    size_t remoteStart = std::string::npos;
    for (size_t at = Trace.find("\"class\":\"Task\",\"name\":\"Start\""); at != std::string::npos;
         at = Trace.find("\"class\":\"Task\",\"name\":\"Start\"", at + 1)) {
        size_t end = Trace.find('\n', at);
        std::string line = Trace.substr(at, end - at);
        if (line.find("\"isRemote\":true") != std::string::npos &&
            line.find("\"name\":\"global\"") != std::string::npos)
            remoteStart = at;
    }
    EXPECT_NE(std::string::npos, remoteStart) << Trace;
    // The result: the worker's error, in the task's completion.
    size_t complete = Trace.find("\"class\":\"WorkflowRun\",\"name\":\"Complete\"");
    ASSERT_NE(std::string::npos, complete) << Trace;
    EXPECT_NE(std::string::npos, Trace.find("E-remote", complete)) << Trace;
    // Nothing the host sent came back: one Start each from the runner and
    // from the task, none marked remote.
    int starts = 0;
    for (size_t at = Trace.find("\"class\":\"WorkflowRun\",\"name\":\"Start\"");
         at != std::string::npos;
         at = Trace.find("\"class\":\"WorkflowRun\",\"name\":\"Start\"", at + 1)) {
        starts++;
        std::string line = Trace.substr(at, Trace.find('\n', at) - at);
        EXPECT_EQ(std::string::npos, line.find("\"isRemote\":true")) << line;
    }
    EXPECT_EQ(2, starts) << Trace;
    // The worker ran as root, logged, and ended with its host.
    EXPECT_TRUE(WaitWorkerGone(20));
    std::string log = ReadElevatedLog();
    EXPECT_NE(std::string::npos, log.find("worker load")) << log;
    EXPECT_NE(std::string::npos, log.find("Error - E-remote")) << log;
}

TEST_F(WorkflowRunElevatedTest, KilledHostLeavesAWorkerThatCancelsAndEnds) {
    CoreTest_WriteFile(Dir + "/inner.json",
                       R"({"start": {"type": "Sleep", "seconds": 120},
                           "unload": {"type": "Log", "message": "worker unload"}})");
    ServeHost();
    AllowSudo();
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(ReadUntil({"\"class\":\"Task\"", "\"isRemote\":true", "\"name\":\"start\""}))
        << Trace;
    unlink(DropIn);
    ASSERT_TRUE(WorkerRunning());
    kill(Host.Pid, SIGKILL);
    Host.ReadAll();
    Host.Wait();
    EXPECT_TRUE(WaitWorkerGone(20)) << ReadElevatedLog();
    std::string log = ReadElevatedLog();
    EXPECT_NE(std::string::npos, log.find("Disconnected")) << log;
    EXPECT_NE(std::string::npos, log.find("worker unload")) << log;
}

TEST_F(WorkflowRunElevatedTest, CancelReachesTheWorkersWorkflow) {
    CoreTest_WriteFile(Dir + "/inner.json",
                       R"({"start": {"type": "Sleep", "seconds": 120},
                           "unload": {"type": "Log", "message": "worker unload"}})");
    ServeHost();
    AllowSudo();
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(ReadUntil({"\"class\":\"Task\"", "\"isRemote\":true", "\"name\":\"start\""}))
        << Trace;
    unlink(DropIn);
    kill(Host.Pid, SIGTERM);
    Trace += Host.ReadAll();
    EXPECT_EQ(1, Host.Wait()) << Trace;
    EXPECT_NE(std::string::npos, Trace.find("\"class\":\"Workflow\",\"name\":\"Cancel\"")) << Trace;
    size_t complete = Trace.find("\"class\":\"WorkflowRun\",\"name\":\"Complete\"");
    ASSERT_NE(std::string::npos, complete) << Trace;
    EXPECT_NE(std::string::npos, Trace.find("Task_Error_Cancelled", complete)) << Trace;
    EXPECT_TRUE(WaitWorkerGone(20));
    EXPECT_NE(std::string::npos, ReadElevatedLog().find("worker unload"));
}

// Without the drop-in (and without a display) the worker cannot start: the
// task fails and the URL it was given no longer opens an exchange.
TEST_F(WorkflowRunElevatedTest, RefusedElevationFailsAndRevokesTheUrl) {
    CoreTest_WriteFile(Dir + "/inner.json", R"({"start": {"type": "Log", "message": "never"}})");
    ServeHost(R"({"type": "Sleep", "seconds": 8})");
    unlink(DropIn);
    ASSERT_TRUE(StartHost());
    ASSERT_TRUE(ReadUntil({"Launch_Error_Run"})) << Trace;
    const std::string marker = "--wfendpoint=\\\"";
    size_t at = Trace.find(marker);
    ASSERT_NE(std::string::npos, at) << Trace;
    at += marker.size();
    std::string url = Trace.substr(at, Trace.find("\\\"", at) - at);
    ASSERT_EQ(0u, url.find("http://127.0.0.1:")) << url;
    std::string code = Shell(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H 'EndPoint-ID: t' '" + url + "'");
    EXPECT_EQ("403", code) << url;
    Trace += Host.ReadAll();
    EXPECT_EQ(1, Host.Wait()) << Trace;
    EXPECT_FALSE(WorkerRunning());
}

}  // namespace
