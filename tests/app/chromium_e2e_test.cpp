// The host executable on Debian's chromium with the in-memory desktop: a
// skin page served by the skin web server reaches its own window through
// NativeInterop (it marks itself loaded and saves the window's picture);
// then the browser or one of its renderers is killed. The window closes,
// the host ends by itself within the engine's five seconds, and no
// browser process, private profile or debugging listener is left.
// Skipped when /usr/lib/chromium/chromium is missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/hostprocess.h"
#include "support/testfiles.h"

namespace {

const std::string kHost = HOST_BINARY_DIR "/host/host";
const char kChromium[] = "/usr/lib/chromium/chromium";

bool WaitFor(const std::function<bool()> &done, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        usleep(50000);
    }
    return true;
}

// Processes whose command line holds text (pgrep -f), as pids.
std::vector<pid_t> Find(const std::string &text) {
    std::vector<pid_t> found;
    // "[x]yz" matches "xyz" but not the shell that runs pgrep.
    std::string out =
        CoreTest_RunCommand("pgrep -f -- '[" + text.substr(0, 1) + "]" + text.substr(1) + "'");
    for (const std::string &line : HostTest_Lines(out)) found.push_back((pid_t)atoi(line.c_str()));
    return found;
}

// The renderers of one browser: processes with "--type=renderer" whose
// parent chain reaches it (other programs may run chromium too).
std::vector<pid_t> Renderers(pid_t browser) {
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = (pid_t)atoi(entry.path().filename().c_str());
        if (pid <= 0 ||
            CoreTest_ReadFile(entry.path().string() + "/cmdline").find("--type=renderer") ==
                std::string::npos)
            continue;
        for (pid_t up = pid; up > 1;) {
            const std::string stat = CoreTest_ReadFile("/proc/" + std::to_string(up) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                break;
            up = (pid_t)atoi(stat.c_str() + close + 4);  // ") S <ppid>"
            if (up == browser) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

struct ChromiumHostTest : ::testing::TestWithParam<const char *> {
    std::string Dir, Skin, Temp, Id, Shot;
    pid_t Pid = -1;

    void SetUp() override {
        if (access(kChromium, X_OK) != 0)
            GTEST_SKIP() << "Debian's chromium is not installed";
        Dir = CoreTest_TempDir("chromium-e2e");
        Skin = Dir + "/skin";
        mkdir(Skin.c_str(), 0700);
        // Chromium's own socket path must stay short.
        const char *root = getenv("HOST_TEST_TMP");
        Temp = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/ce" +
               std::to_string(getpid());
        std::filesystem::create_directories(Temp);
        Shot = Dir + "/shot.png";
        // A name of its own: a host of the same name elsewhere on the
        // machine would be asked to take over and this one would end.
        CoreTest_WriteFile(Skin + "/app.json",
                           "{\"Name\": \"chromium-e2e-" + std::string(GetParam()) + "-" +
                               std::to_string(getpid()) + "\", \"Cef.Enabled\": true}");
        CoreTest_WriteFile(
            Skin + "/main.json",
            "{\"Url\": \"{ContentUrl}index.html\", \"Width\": 200, \"Height\": 100}");
        CoreTest_WriteFile(
            Skin + "/index.html",
            "<html><body style=\"margin:0;background:transparent\">"
            "<div style=\"width:50px;height:100px;background:rgba(0,0,255,.5)\"></div><script>"
            "var w=NativeInterop.createInstance('ORB.SkinWindow',window.instanceId);"
            "NativeInterop.invoke(w,'{\"method\":\"loaded\"}');"
            "setTimeout(function(){NativeInterop.invoke(w,JSON.stringify({method:'saveImage',"
            "filename:'" +
                Shot + "'}));},1000);</script></body></html>");
        Id = std::string("chromium-") + GetParam() + "-" + std::to_string(getpid());
        unlink(HostTest_LogPath(Id).c_str());
    }

    void Spawn() {
        Pid = HostTest_Spawn({kHost, "--debug", "--debugfileid=" + Id, "--disablesecurity",
                              "--skin=" + Skin + "/", "--desktop=mem"},
                             {"TMPDIR=" + Temp, "DISPLAY"});
    }

    void TearDown() override {
        if (Pid > 0 && waitpid(Pid, nullptr, WNOHANG) == 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        for (pid_t left : Find(Temp + "/")) kill(left, SIGKILL);
        if (!Id.empty())
            unlink(HostTest_LogPath(Id).c_str());
        if (!Temp.empty())
            std::filesystem::remove_all(Temp);
    }
};

TEST_P(ChromiumHostTest, SkinPageRunsAndAnEngineDeathEndsTheHost) {
    Spawn();
    ASSERT_GT(Pid, 0);
    const std::string log = HostTest_LogPath(Id);
    ASSERT_TRUE(WaitFor([&] { return access(Shot.c_str(), F_OK) == 0; }, 60))
        << CoreTest_ReadFile(log);
    // The page was painted: the saved picture is a real PNG.
    EXPECT_EQ("PNG", CoreTest_ReadFile(Shot).substr(1, 3));
    // The browser's processes carry the private profile under our TMPDIR.
    std::vector<pid_t> browser =
        Find(std::string(kChromium) + " --headless .*--user-data-dir=" + Temp);
    ASSERT_FALSE(browser.empty());
    // None of its processes listens (other programs may run a chromium of
    // their own).
    const std::string listeners = CoreTest_RunCommand("ss -ltnpH");
    for (pid_t ours : Find(Temp + "/"))
        EXPECT_EQ(std::string::npos, listeners.find("pid=" + std::to_string(ours) + ","))
            << listeners;

    const bool renderer = std::string(GetParam()) == "renderer";
    std::vector<pid_t> victims = renderer ? Renderers(browser[0]) : std::vector<pid_t>{browser[0]};
    ASSERT_FALSE(victims.empty());
    for (pid_t victim : victims) kill(victim, SIGKILL);

    // The host ends within 5 s: its last log line. The exit itself may come
    // later under load, after the sanitizer's leak scan of the process.
    EXPECT_TRUE(WaitFor(
        [&] { return CoreTest_ReadFile(log).find("Stopping core\n") != std::string::npos; }, 5))
        << "the host did not end within 5 s\n"
        << CoreTest_ReadFile(log);
    int status = 0;
    pid_t ended = 0;
    WaitFor([&] { return (ended = waitpid(Pid, &status, WNOHANG)) == Pid; }, 60);
    ASSERT_EQ(Pid, ended) << "the host did not exit\n" << CoreTest_ReadFile(log);
    Pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    const std::string text = CoreTest_ReadFile(log);
    EXPECT_NE(std::string::npos, text.find(renderer ? "crashed" : "Chromium ended")) << text;
    if (renderer) {
        EXPECT_NE(std::string::npos, text.find("Web browser of window ")) << text;
    }
    // Nothing of the browser is left: no process, no private profile.
    EXPECT_TRUE(WaitFor([&] { return Find(Temp + "/").empty(); }, 5));
    for (const auto &entry : std::filesystem::directory_iterator(Temp))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("host-chromium-"))
            << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Killed, ChromiumHostTest, ::testing::Values("browser", "renderer"));

}  // namespace
