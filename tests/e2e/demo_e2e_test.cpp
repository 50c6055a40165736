// The demo launcher end to end, once per value of "Cef.Enabled" in its skin:
// the test build's host packed with the demo skin (tools/demo/pack_skin.py)
// installs the demo program from nginx serving the signed content of
// tools/demo/content.py, starts it, shows its progress and closes; a second
// run finds it up to date and starts it again; with the alias at 2.0 a third
// run updates it by deltas. Checked against the peers: the --wftrace trace
// (jq), the installed tree (sha256sum), nginx's access log, the window's
// titles and last frame (headless Chromium on the in-memory desktop's dump;
// WebKit on Xvfb through xwininfo and import), python3-pil on that frame and
// the processes left (pgrep). Skipped without nginx (and Xvfb for WebKit).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/hostprocess.h"
#include "support/peerservers.h"
#include "support/testfiles.h"
#include "support/xvfb.h"

namespace {

const std::string kSource = HOST_SOURCE_DIR;
const std::string kHost = HOST_BINARY_DIR "/host/host";
const std::string kTools = kSource + "/tools/demo";
// The bar's colour (style.css) and a point inside its right end: the bar
// is 640 x 24 px from (40, 200) of the 720 x 440 window.
const char kBarColour[] = "27b36a";
const int kBarRightX = 678, kBarMiddleY = 212;
const int kRunSeconds = 120;

std::string Quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The processes whose command line holds text, the shell that runs pgrep
// aside (its pattern is written so as not to match itself).
std::string ProcessesWith(const std::string &text) {
    std::string pattern = "[" + text.substr(0, 1) + "]" + text.substr(1);
    return CoreTest_RunCommand("pgrep -af " + Quote(pattern));
}

// What one run of the launcher left to look at.
struct DemoRun {
    int Exit = -1;
    std::string Output;   // the launcher's stdout and stderr
    std::string Trace;    // path of its --wftrace file
    std::string Screens;  // the x11 run's screenshots, or the in-memory desktop's dump
    std::string Frame;    // the window's last frame
    std::vector<std::string> Titles;
    std::set<pid_t> Helpers;         // its child processes seen while it ran
    std::set<std::string> Profiles;  // their --user-data-dir folders
    std::string Log;                 // its developer log
    size_t LogMark = 0;              // access log lines before the run
};

struct DemoE2eTest : ::testing::TestWithParam<const char *> {
    XvfbServer Server;
    std::string Dir, Content, Site, ServerDir, Local, Launcher;
    int Port = 0;
    int Runs = 0;
    bool ServerStarted = false;

    // "Cef.Enabled" true: the Chromium engine (Debian's chromium is there).
    bool Chromium() const { return std::string(GetParam()) == "true"; }

    std::string Shell(const std::string &command, int *status = nullptr) {
        return CoreTest_RunCommand(command, status);
    }

    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0)
            GTEST_SKIP() << "nginx is not installed";
        if (!Chromium()) {
            if (!Server.Start())
                GTEST_SKIP() << "Xvfb is not installed";
        }
        Dir = CoreTest_TempDir("demo");
        Content = Dir + "/content";
        Site = Content + "/site";
        ServerDir = Dir + "/server";
        Local = Dir + "/local/";
        Launcher = Dir + "/demo-launcher";
        int status = -1;
        std::string out =
            Shell("sh " + Quote(kTools + "/make_keys.sh") + " " + Quote(Dir + "/keys") + " 2>&1",
                  &status);
        ASSERT_EQ(0, status) << out;
        Port = PeerServers_FreePort();
        std::string base = "http://127.0.0.1:" + std::to_string(Port) + "/";
        out = Shell(Quote(kTools + "/content.py") + " publish " + Quote(Content) + " --base-url " +
                        base + " --key " + Quote(Dir + "/keys/signer.key") + " --chain " +
                        Quote(Dir + "/keys/chain.pem") + " 2>&1",
                    &status);
        ASSERT_EQ(0, status) << out;
        out = Shell(Quote(kTools + "/pack_skin.py") + " --skin " + Quote(kSource + "/demo/skin") +
                        " --host " + Quote(kHost) + " --build-dir " + Quote(HOST_BINARY_DIR) +
                        " --content-server " + base + " --ca " + Quote(Dir + "/keys/ca.der") +
                        " --out " + Quote(Launcher) + " --cef " + GetParam() + " --local-storage " +
                        Quote(Local) + " 2>&1",
                    &status);
        ASSERT_EQ(0, status) << out;
        // Requests paced so that the bar shows several steps.
        out = Shell("sh " + Quote(kTools + "/nginx.sh") + " start " + Quote(ServerDir) + " " +
                        Quote(Site) + " " + std::to_string(Port) + " 20 2>&1",
                    &status);
        ASSERT_EQ(0, status) << out;
        ServerStarted = true;
    }

    void TearDown() override {
        if (ServerStarted) {
            Shell("sh " + Quote(kTools + "/nginx.sh") + " stop " + Quote(ServerDir));
            // No nginx of ours is left.
            EXPECT_EQ("", ProcessesWith(ServerDir + "/nginx.conf"));
        }
        Server.Stop();
        // The content trees and the installed program are large.
        if (!Dir.empty()) {
            CoreTest_RemoveAll(Content);
            CoreTest_RemoveAll(Dir + "/local");
            unlink(Launcher.c_str());
        }
    }

    std::string AccessLog() { return ServerDir + "/logs/access.log"; }

    std::vector<std::string> AccessLinesSince(size_t mark) {
        std::vector<std::string> lines = HostTest_Lines(CoreTest_ReadFile(AccessLog()));
        if (mark >= lines.size())
            return {};
        return std::vector<std::string>(lines.begin() + (long)mark, lines.end());
    }

    // A browser helper's --user-data-dir, when it names one.
    static void NoteProfile(DemoRun &run, pid_t helper) {
        std::string arguments = CoreTest_ReadFile("/proc/" + std::to_string(helper) + "/cmdline");
        const std::string option = "--user-data-dir=";
        for (size_t at = 0; at < arguments.size();) {
            size_t end = arguments.find('\0', at);
            if (end == std::string::npos)
                end = arguments.size();
            if (arguments.compare(at, option.size(), option) == 0)
                run.Profiles.insert(arguments.substr(at + option.size(), end - at - option.size()));
            at = end + 1;
        }
    }

    DemoRun Run() {
        DemoRun run;
        std::string name = "run" + std::to_string(++Runs);
        run.Trace = Dir + "/" + name + ".jsonl";
        run.Screens = Dir + "/" + name + "-screens";
        run.LogMark = HostTest_Lines(CoreTest_ReadFile(AccessLog())).size();
        std::string outPath = Dir + "/" + name + ".out";
        // Headless Chromium draws into the in-memory desktop, which dumps
        // titles and the last frame; WebKit needs X: Xvfb, watched from
        // outside for titles and screenshots.
        pid_t watcherPid = -1;
        if (Chromium()) {
            mkdir(run.Screens.c_str(), 0700);
        } else {
            watcherPid = (pid_t)atoi(Shell("DISPLAY=" + Server.Display + " sh " +
                                           Quote(kTools + "/screens.sh") + " " +
                                           Quote(run.Screens) + " >/dev/null 2>&1 & echo $!")
                                         .c_str());
        }

        std::string id = "demo-e2e-" + std::string(GetParam()) + "-" + std::to_string(getpid());
        std::vector<std::string> arguments = {Launcher, "--debug", "--debugfileid=" + id,
                                              "--wftrace=" + run.Trace};
        if (Chromium()) {
            arguments.push_back("--desktop=mem");
            arguments.push_back("--desktop-dump=" + run.Screens);
        } else {
            arguments.push_back("--desktop=x11");
        }
        // The engine's own caches are never freed; the host's blocks are
        // checked by its own tracker.
        std::vector<std::string> environment = {"ASAN_OPTIONS=detect_leaks=0",
                                                "XDG_CACHE_HOME=" + Dir + "/cache", "DISPLAY"};
        if (!Chromium())
            environment.back() = "DISPLAY=" + Server.Display;
        pid_t pid = HostTest_Spawn(arguments, environment, outPath);
        if (pid > 0) {
            int status = 0;
            bool ended = false;
            for (int i = 0; i < kRunSeconds * 10 && !ended; i++) {
                for (const std::string &child :
                     HostTest_Lines(Shell("pgrep -P " + std::to_string(pid)))) {
                    pid_t helper = (pid_t)atoi(child.c_str());
                    run.Helpers.insert(helper);
                    // Read on every look: a child caught between its fork
                    // and its exec still shows the launcher's command line.
                    NoteProfile(run, helper);
                }
                ended = waitpid(pid, &status, WNOHANG) == pid;
                if (!ended)
                    usleep(100000);
            }
            if (!ended) {
                ADD_FAILURE() << "the launcher did not end within " << kRunSeconds << " s";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // The watcher ends once the window has gone.
        for (int i = 0; watcherPid > 0 && i < 100 && kill(watcherPid, 0) == 0; i++) usleep(100000);
        if (watcherPid > 0)
            kill(watcherPid, SIGTERM);
        run.Output = CoreTest_ReadFile(outPath);
        const char *home = getenv("HOME");
        std::string log = std::string(home != nullptr ? home : "/root") +
                          "/.local/share/Orbit Labs/Orbit Host/host.developer." + id + ".log";
        run.Log = CoreTest_ReadFile(log);
        unlink(log.c_str());
        if (Chromium()) {
            // The titles the window had, each once in a row.
            for (const std::string &title :
                 HostTest_Lines(Shell("jq -r 'select(.op==\"title\") | .title' " +
                                      Quote(run.Screens + "/desktop.jsonl"))))
                if (run.Titles.empty() || run.Titles.back() != title)
                    run.Titles.push_back(title);
            run.Frame = run.Screens + "/window-1.png";
        } else {
            run.Titles = HostTest_Lines(CoreTest_ReadFile(run.Screens + "/titles.txt"));
            run.Frame = run.Screens + "/3-end.png";
        }
        return run;
    }

    // Names of the tasks that started, in order.
    std::vector<std::string> StartedTasks(const DemoRun &run) {
        return HostTest_Lines(
            Shell("jq -r 'select(.class==\"Task\" and .name==\"Start\") | .info.name' " +
                  Quote(run.Trace)));
    }

    // "<task name> <successful>" per completed task.
    std::vector<std::string> CompletedTasks(const DemoRun &run) {
        return HostTest_Lines(
            Shell("jq -rs '[.[] | select(.class==\"Task\")] as $t | "
                  "([$t[] | select(.name==\"Start\") | {(.sender): .info.name}] | add) as $n | "
                  "$t[] | select(.name==\"Complete\") | \"\\($n[.sender] // \"?\") "
                  "\\(.info.successful)\"' " +
                  Quote(run.Trace)));
    }

    std::vector<double> OverallProgress(const DemoRun &run) {
        std::vector<double> values;
        for (const std::string &line :
             HostTest_Lines(Shell("jq -r 'select(.class==\"Task\" and .name==\"Status\" and "
                                  "(.info.overallProgress != null)) | .info.overallProgress' " +
                                  Quote(run.Trace))))
            values.push_back(atof(line.c_str()));
        return values;
    }

    // sha256sum lines of every file of a tree, by relative name; the
    // program's own last-run.txt is not content.
    std::string Digests(const std::string &tree) {
        return Shell("cd " + Quote(tree) +
                     " && find . -type f ! -path ./bin/last-run.txt | LC_ALL=C sort | "
                     "xargs sha256sum");
    }

    std::string Published(const char *version) { return Content + "/trees/" + version; }
    std::string Installed() { return Local + "DemoApp"; }

    // The checks every run shares: exit 0, the WorkflowRun and Launch tasks
    // succeed, progress never falls and ends whole, the installed tree is
    // the version's, the program ran and noted its line, nothing is left.
    void ExpectRanVersion(const DemoRun &run, const char *version) {
        ASSERT_EQ(0, run.Exit) << run.Output;
        std::vector<std::string> completed = CompletedTasks(run);
        for (const char *task : {"global true", "Run true", "Sync true", "start true"})
            EXPECT_NE(completed.end(), std::find(completed.begin(), completed.end(), task))
                << task << " in\n"
                << ::testing::PrintToString(completed);
        std::vector<double> progress = OverallProgress(run);
        ASSERT_FALSE(progress.empty());
        for (size_t i = 1; i < progress.size(); i++)
            EXPECT_GE(progress[i], progress[i - 1]) << "progress fell at report " << i;
        EXPECT_EQ(1.0, progress.back());
        EXPECT_EQ(Digests(Published(version)), Digests(Installed()));
        std::string line = std::string("Demo App ") + version + " is running";
        EXPECT_EQ(line + "\n", CoreTest_ReadFile(Installed() + "/bin/last-run.txt"));
        EXPECT_NE(std::string::npos, run.Output.find(line + "\n")) << run.Output;
        ASSERT_FALSE(run.Titles.empty());
        EXPECT_EQ("Demo Launcher – 100%", run.Titles.back());
        // Every helper process of the engine ends with the launcher: the
        // engine's helpers see its end on their own, a moment later under
        // load (gone, or ended and not yet reaped).
        for (pid_t helper : run.Helpers) {
            auto ended = [helper] {
                if (kill(helper, 0) != 0)
                    return true;
                std::string stat = CoreTest_ReadFile("/proc/" + std::to_string(helper) + "/stat");
                size_t end = stat.rfind(')');
                return end == std::string::npos || (end + 2 < stat.size() && stat[end + 2] == 'Z');
            };
            for (int i = 0; i < 100 && !ended(); i++) usleep(100 * 1000);
            EXPECT_TRUE(ended()) << "helper " << helper << " left";
        }
        EXPECT_EQ("", ProcessesWith(Launcher));
        // The engine asked for ran, and its private profile went with it.
        bool chromium = Chromium();
        EXPECT_NE(std::string::npos, run.Log.find(chromium ? "Chromium Chrome/" : "WebKit 2."));
        EXPECT_EQ(chromium, !run.Profiles.empty());
        for (const std::string &profile : run.Profiles)
            EXPECT_FALSE(CoreTest_FileExists(profile)) << profile;
    }
};

TEST_P(DemoE2eTest, InstallsRunsAgainAndUpdatesByDeltas) {
    // 1. The first run installs 1.0.
    DemoRun first = Run();
    ExpectRanVersion(first, "1.0");
    if (HasFatalFailure())
        return;
    std::vector<std::string> started = StartedTasks(first);
    EXPECT_NE(started.end(), std::find(started.begin(), started.end(), "SyncInstall"));
    // The page showed the progress: at least three percentages, rising.
    std::set<int> percents;
    int last = -1;
    for (const std::string &title : first.Titles) {
        size_t dash = title.find("– ");
        if (dash == std::string::npos)
            continue;
        int percent = atoi(title.c_str() + dash + strlen("– "));
        EXPECT_GE(percent, last) << title;
        last = percent;
        percents.insert(percent);
    }
    EXPECT_GE(percents.size(), 3u) << ::testing::PrintToString(first.Titles);
    // The last frame has the bar's colour at its right end.
    std::string frame = first.Frame;
    ASSERT_TRUE(CoreTest_FileExists(frame));
    EXPECT_EQ(kBarColour, Shell("/usr/bin/python3 -c 'import sys; from PIL import Image; "
                                "p = Image.open(sys.argv[1]).convert(\"RGB\").getpixel((" +
                                std::to_string(kBarRightX) + ", " + std::to_string(kBarMiddleY) +
                                ")); print(\"%02x%02x%02x\" % p, end=\"\")' " + Quote(frame)));
    std::vector<std::string> fetched = AccessLinesSince(first.LogMark);
    EXPECT_GT(
        std::count_if(fetched.begin(), fetched.end(),
                      [](const std::string &l) { return l.find("/pieces/") != std::string::npos; }),
        0);

    // 2. Again: up to date, no piece asked for, the program runs again.
    unlink((Installed() + "/bin/last-run.txt").c_str());
    DemoRun second = Run();
    ExpectRanVersion(second, "1.0");
    if (HasFatalFailure())
        return;
    started = StartedTasks(second);
    EXPECT_NE(started.end(), std::find(started.begin(), started.end(), "SyncUpToDate"));
    for (const std::string &line : AccessLinesSince(second.LogMark))
        EXPECT_EQ(std::string::npos, line.find("/pieces/")) << line;

    // 3. The alias names 2.0: an update by deltas, far smaller than 2.0.
    int status = -1;
    std::string out =
        Shell(Quote(kTools + "/content.py") + " alias " + Quote(Content) + " 2.0 2>&1", &status);
    ASSERT_EQ(0, status) << out;
    DemoRun third = Run();
    ExpectRanVersion(third, "2.0");
    if (HasFatalFailure())
        return;
    started = StartedTasks(third);
    EXPECT_NE(started.end(), std::find(started.begin(), started.end(), "SyncUpdate"));
    long long sent = 0;
    int deltas = 0;
    for (const std::string &line : AccessLinesSince(third.LogMark)) {
        // ... "GET /x HTTP/1.1" 200 <body bytes> "<range>"
        size_t range = line.rfind(" \"");
        size_t bytes = range == std::string::npos ? range : line.rfind(' ', range - 1);
        if (bytes != std::string::npos)
            sent += atoll(line.c_str() + bytes + 1);
        deltas += line.find(".brevodelta") != std::string::npos;
    }
    EXPECT_GT(deltas, 0);
    long long size = atoll(Shell("du -sb " + Quote(Published("2.0"))).c_str());
    EXPECT_LT(sent * 10, size) << sent << " bytes sent for " << size;
    // The renamed file went with its old name.
    EXPECT_FALSE(CoreTest_FileExists(Installed() + "/docs/guide-05.txt"));
}

INSTANTIATE_TEST_SUITE_P(CefEnabled, DemoE2eTest, ::testing::Values("true", "false"));

}  // namespace
