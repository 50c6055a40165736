// The host executable on the WebKit engine over a folder skin on Xvfb: with
// "Cef.Enabled" false, and with it true while no browser executable is
// there (the host says so and falls back), the skin's page runs in the
// host (its deliberate script error reaches the developer log), and after
// the host ends none of WebKit's helper processes is left.
// Skipped when Xvfb is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/hostprocess.h"
#include "support/testfiles.h"
#include "support/xvfb.h"

namespace {

const std::string kHost = HOST_BINARY_DIR "/host/host";

// The processes whose parent is pid.
std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> children;
    for (const std::string &line :
         HostTest_Lines(CoreTest_RunCommand("pgrep -P " + std::to_string(pid))))
        children.push_back((pid_t)atoi(line.c_str()));
    return children;
}

struct WebKitHostTest : ::testing::TestWithParam<const char *> {
    XvfbServer Server;
    std::string Dir, Skin, Id;
    pid_t Pid = -1;

    void SetUp() override {
        if (!Server.Start())
            GTEST_SKIP() << "Xvfb is not installed";
        Dir = CoreTest_TempDir("webkit-e2e");
        Skin = Dir + "/skin";
        mkdir(Skin.c_str(), 0700);
        // A name of its own: a host of the same name elsewhere on the
        // machine would be asked to take over and this one would end. No
        // usable browser executable: a path that is not there.
        CoreTest_WriteFile(Skin + "/app.json",
                           std::string("{\"Name\": \"webkit-e2e-") + GetParam() + "-" +
                               std::to_string(getpid()) + "\", \"Cef.Enabled\": " + GetParam() +
                               ", \"CEF.BrowserPath\": \"" + Dir + "/no-chromium\"}");
        CoreTest_WriteFile(Skin + "/main.json", "{\"Url\": \"{ContentUrl}index.html\"}");
        CoreTest_WriteFile(Skin + "/index.html",
                           "<html><body>skin<script>setTimeout(function(){"
                           "throw new Error('skin page ran');},100);</script></body></html>");
        Id = std::string("webkit-") + GetParam() + "-" + std::to_string(getpid());
        unlink(HostTest_LogPath(Id).c_str());
    }

    void Spawn() {
        // WebKit's and GTK's own caches are never freed; the host's blocks
        // are checked by its own tracker.
        Pid = HostTest_Spawn({kHost, "--debug", "--debugfileid=" + Id, "--disablesecurity",
                              "--skin=" + Skin, "--desktop=x11"},
                             {"ASAN_OPTIONS=detect_leaks=0", "DISPLAY=" + Server.Display,
                              "XDG_CACHE_HOME=" + Dir + "/cache"});
    }

    void TearDown() override {
        if (Pid > 0 && waitpid(Pid, nullptr, WNOHANG) == 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        if (!Id.empty())
            unlink(HostTest_LogPath(Id).c_str());
        Server.Stop();
    }
};

TEST_P(WebKitHostTest, SkinRunsOnWebKitAndLeavesNoHelperBehind) {
    Spawn();
    ASSERT_GT(Pid, 0);
    std::string log = HostTest_LogPath(Id);
    ASSERT_TRUE(HostTest_WaitForText(log, "Script error: errorMessage (Error: skin page ran)", 120))
        << CoreTest_ReadFile(log);
    std::string text = CoreTest_ReadFile(log);
    EXPECT_NE(std::string::npos, text.find("WebKit 2.")) << text;
    bool fallback = std::string(GetParam()) == "true";
    EXPECT_EQ(fallback, text.find("Cef.Enabled: no usable browser executable, falling back to "
                                  "WebKit") != std::string::npos)
        << text;
    std::vector<pid_t> helpers = Children(Pid);
    EXPECT_FALSE(helpers.empty());

    kill(Pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(Pid, waitpid(Pid, &status, 0));
    Pid = -1;
    // WebKit's helpers end with the host.
    for (int i = 0; i < 100; i++) {
        bool alive = false;
        for (pid_t helper : helpers) alive = alive || kill(helper, 0) == 0;
        if (!alive)
            break;
        usleep(100000);
    }
    for (pid_t helper : helpers) EXPECT_NE(0, kill(helper, 0)) << "helper " << helper << " left";
}

INSTANTIATE_TEST_SUITE_P(CefEnabled, WebKitHostTest, ::testing::Values("false", "true"));

}  // namespace
