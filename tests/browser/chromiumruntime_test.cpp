// The browser process against Debian's chromium: the launch line, the
// binary check, a start that answers over the pipe with no listening
// socket, the shutdown that leaves no process and no profile, and a killed
// browser that ends the client instead of hanging it.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "browser/chromium/chromiumprocess.h"
#include "browser/chromium/chromiumruntime.h"
#include "support/chromium_support.h"
#include "support/core_fixture.h"

namespace {

// Runs a command through the shell and returns its whole standard output. The exit status is
// dropped, so a failed popen and a command that prints nothing both give an empty string; the
// pgrep checks read that as "no match".
std::string Shell(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Gives each test its own TMPDIR and its own log file. Both are settings of the whole process, so
// TearDown has to put them back or they would leak into the next test.
class ChromiumRuntimeTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("runtime");
        // The browser puts its singleton socket in TMPDIR, whose path must
        // fit a socket address: a short folder of the test root.
        const char *root = getenv("HOST_TEST_TMP");
        // An empty variable counts as unset. The process id keeps parallel runs apart: without
        // HOST_TEST_TMP, process 4242 uses /tmp/host-test/cr4242.
        Tmp = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/cr" +
              std::to_string(getpid());
        std::filesystem::create_directories(Tmp);
        const char *old = getenv("TMPDIR");
        OldTmp = old != nullptr ? old : "";
        // Kept beside OldTmp because an unset and an empty TMPDIR both leave OldTmp empty, yet one
        // has to be removed again and the other set to the empty string.
        HadTmp = old != nullptr;
        setenv("TMPDIR", Tmp.c_str(), 1);
        LogPath = Dir + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
    }
    void TearDown() override {
        // Comes first so that a browser left over from a failed assertion is stopped while the log
        // is still on and before its temporary folder is erased. Tests that never started a
        // browser, or already shut it down, reach this call too.
        ChromiumRuntime_Shutdown();
        Debug_SetFlags(nullptr, 0);
        if (HadTmp)
            setenv("TMPDIR", OldTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::filesystem::remove_all(Tmp);
        CoreTest::TearDown();
    }
    // Reads the file the logger itself names and falls back to LogPath when it reports none.
    std::string Log() {
        char name[1024] = {0};
        Debug_GetLogFileName(name, sizeof(name));
        return CoreTest_ReadFile(name[0] != 0 ? name : LogPath);
    }
    // Turns the reader like the host loop does until done() or 20 s.
    template <typename Done>
    bool Pump(Done done) {
        // Only a readable descriptor is passed to the runtime. The result goes back to the caller,
        // so a test can assert that done() came true before the time ran out.
        return ChromiumTest_Pump(done, 20, 100, [](bool readable, int fd) {
            if (readable)
                ChromiumRuntime_OnReadable(nullptr, fd);
        });
    }
    bool HaveChromium() { return access(CHROMIUM_DEFAULTPATH, X_OK) == 0; }
    std::string Dir, LogPath, OldTmp, Tmp;
    bool HadTmp = false;
};

// Turns the argument array into a vector for comparison. Count leaves out the closing null
// pointer, which exec needs to find the end, so the entry right after the last argument is checked
// here.
std::vector<std::string> Line(const ChromiumArguments &arguments) {
    std::vector<std::string> line;
    for (int32_t i = 0; i < arguments.Count; i++) line.push_back(arguments.Argv[i]);
    EXPECT_EQ(nullptr, arguments.Argv[arguments.Count]);
    return line;
}

TEST_F(ChromiumRuntimeTest, TheLaunchLineIsFixedAndTheSandboxGoesOnlyForRoot) {
    ChromiumArguments arguments;
    const char *proxy[] = {"--proxy-server=http://127.0.0.1:3128"};
    // The space in the profile path has to survive inside one argument without quotes, because the
    // line is passed as an array and no shell splits it. Extra switches belong after the fixed
    // ones and before the start page.
    ASSERT_EQ(1, ChromiumRuntime_BuildArguments("/usr/lib/chromium/chromium", "/p r/x", proxy, 1, 0,
                                                &arguments));
    std::vector<std::string> expected = {"/usr/lib/chromium/chromium",
                                         "--headless",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=/p r/x",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-extensions",
                                         "--disable-default-apps",
                                         "--mute-audio",
                                         "--proxy-server=http://127.0.0.1:3128",
                                         "about:blank"};
    EXPECT_EQ(expected, Line(arguments));
    // The struct still holds the previous line, so the builder has to start over and not append.
    // The twelve fixed entries fill 0 to 11, which puts the sandbox switch at 12 and the start
    // page at 13.
    ASSERT_EQ(1, ChromiumRuntime_BuildArguments("/b", "/p", nullptr, 0, 1, &arguments));
    std::vector<std::string> line = Line(arguments);
    ASSERT_EQ(14u, line.size());
    EXPECT_EQ("--no-sandbox", line[12]);
    EXPECT_EQ("about:blank", line[13]);
    // A debugging port would open a listening socket; the browser is to be reached over the
    // inherited pipe alone.
    for (const std::string &argument : line)
        EXPECT_EQ(std::string::npos, argument.find("remote-debugging-port"));
    // The path alone is as long as CHROMIUM_ARGUMENTSIZE, so it cannot fit behind its switch name.
    // The call has to fail, since a shortened path would name a different profile folder.
    std::string longPath(CHROMIUM_ARGUMENTSIZE, 'p');
    EXPECT_EQ(0, ChromiumRuntime_BuildArguments("/b", longPath.c_str(), nullptr, 0, 0, &arguments));
}

TEST_F(ChromiumRuntimeTest, ProxySwitchesNameEachProtocolAndAlwaysBypassTheLoopback) {
    // An empty Server marks a row where the call returns 0 and leaves both outputs empty: a bypass
    // list without a proxy gives no switches. In the last row a null Https acts like an empty one,
    // and the closing semicolon of "a;b;" must not produce an empty entry before localhost.
    struct Case {
        const char *Http, *Https, *Bypass;
        const char *Server, *BypassSwitch;
    } cases[] = {
        {"", "", "*.corp", "", ""},
        {"p:3128", "", "", "--proxy-server=http=p:3128", "--proxy-bypass-list=localhost;127.0.0.1"},
        {"", "s:443", "", "--proxy-server=https=s:443", "--proxy-bypass-list=localhost;127.0.0.1"},
        {"p:3128", "s:443", "*.corp", "--proxy-server=http=p:3128;https=s:443",
         "--proxy-bypass-list=*.corp;localhost;127.0.0.1"},
        {"p:1", nullptr, "a;b;", "--proxy-server=http=p:1",
         "--proxy-bypass-list=a;b;localhost;127.0.0.1"},
    };
    for (const Case &c : cases) {
        char server[128], bypass[128];
        int ok = ChromiumRuntime_BuildProxySwitches(c.Http, c.Https, c.Bypass, server,
                                                    sizeof(server), bypass, sizeof(bypass));
        EXPECT_EQ(c.Server[0] != 0, ok == 1) << c.Server;
        EXPECT_STREQ(c.Server, server);
        EXPECT_STREQ(c.BypassSwitch, bypass);
    }
    // The switch name "--proxy-server=" takes 15 characters plus the ending zero, which fills the
    // 16 bytes before any of the address. The output must then be empty, not a switch cut in half.
    char small[16], bypass[128];
    EXPECT_EQ(0, ChromiumRuntime_BuildProxySwitches("long.proxy.example:3128", "", "", small,
                                                    sizeof(small), bypass, sizeof(bypass)));
    EXPECT_STREQ("", small);
}

TEST_F(ChromiumRuntimeTest, OnlyAnAbsoluteRootOwnedFileNobodyElseMayWriteIsRun) {
    std::string file = Dir + "/browser";
    std::ofstream(file) << "#!/bin/sh\n";
    // Mode 0 marks the rows that leave the file as it is, because their path is refused for
    // another reason. An empty Reason marks the accepted row. 0775 lets the group write and 0757
    // lets others write, while 0644 has no execute bit at all.
    struct Case {
        std::string Path;
        mode_t Mode;
        uid_t Owner;
        const char *Reason;
    } cases[] = {
        {"chromium", 0, 0, "not an absolute path"},
        {Dir + "/missing", 0, 0, "No such file or directory"},
        {Dir, 0, 0, "not a regular file"},
        {file, 0775, 0, "writable by group or others"},
        {file, 0757, 0, "writable by group or others"},
        {file, 0644, 0, "not executable"},
        {file, 0755, 65534, "not owned by root"},
        {file, 0755, 0, ""},
    };
    for (const Case &c : cases) {
        if (c.Mode != 0) {
            chmod(file.c_str(), c.Mode);
            if (chown(file.c_str(), c.Owner, 0) != 0 && (c.Owner != 0 || geteuid() != 0)) {
                if (geteuid() != 0)
                    GTEST_SKIP() << "changing the owner needs root";
            }
            if (geteuid() != 0 && c.Owner == 0)
                continue;  // a file of ours is never root's
        }
        char reason[256];
        int ok = ChromiumProcess_CheckBinary(c.Path.c_str(), reason, sizeof(reason));
        EXPECT_EQ(c.Reason[0] == 0, ok == 1) << c.Path << " " << c.Mode;
        EXPECT_STREQ(c.Reason, reason) << c.Path << " " << c.Mode;
    }
    // Start has to apply the same check: the refusal goes to the log with the path, and no process
    // id is left behind.
    std::string missing = Dir + "/missing";
    ChromiumRuntimeOptions options = {missing.c_str(), nullptr, nullptr, 0, 0};
    EXPECT_EQ(0, ChromiumRuntime_Start(&options));
    EXPECT_NE(std::string::npos, Log().find("Chromium binary refused (" + Dir + "/missing)"));
    EXPECT_EQ(0, ChromiumRuntime_GetProcessId());
}

// The tally that CountPages fills. Its address is the context of a command, so it has to outlive
// the reply.
struct Targets {
    int Replies = 0;
    int Pages = 0;
    bool Ended = false;
};

void CountPages(void *context, const DevToolsReply *reply) {
    Targets *targets = (Targets *)context;
    targets->Replies++;
    // Tells a reply made up because the connection ended from one the browser sent. A later reply
    // overwrites it, while Replies and Pages add up.
    targets->Ended = reply->Ended != 0;
    ChromiumTest_ForEachTarget(reply, [&](Dictionary *info) {
        if (ChromiumTest_TargetText(info, "type") == "page")
            targets->Pages++;
    });
}

TEST_F(ChromiumRuntimeTest, ARealBrowserAnswersOnThePipeAndLeavesNothingBehind) {
    if (!HaveChromium())
        GTEST_SKIP() << "Debian's chromium is not installed";
    ChromiumRuntimeOptions options = {nullptr, nullptr, nullptr, 0, 1};
    ASSERT_EQ(1, ChromiumRuntime_Start(&options));
    int pid = ChromiumRuntime_GetProcessId();
    // Copied before the shutdown, because the checks after it still need the old id and folder.
    std::string profile = ChromiumRuntime_GetProfile();
    ASSERT_GT(pid, 0);
    // A reverse search limited to position 0 is a "starts with" test: the profile has to lie below
    // the TMPDIR set by the fixture.
    EXPECT_EQ(0u, profile.rfind(Tmp + "/", 0)) << profile;
    Targets targets;
    ASSERT_EQ(1, DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets",
                                     nullptr, &targets, CountPages, nullptr));
    ASSERT_TRUE(Pump([&] { return targets.Replies > 0; }));
    EXPECT_FALSE(targets.Ended);
    EXPECT_GE(targets.Pages, 1) << "the start page";
    // The version line may reach the log later than the reply above, so it is waited for and not
    // read once.
    ASSERT_TRUE(Pump([&] { return Log().find("Chromium Chrome/") != std::string::npos; })) << Log();
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("CEF.EnableDeveloperTools is not supported"));
    if (geteuid() == 0) {
        EXPECT_NE(std::string::npos, log.find("without its sandbox"));
    }
    // No process of this browser listens (other programs on the machine may
    // run a chromium of their own).
    std::string listeners = Shell("ss -ltnpH 2>/dev/null");
    // pgrep -f also sees the shell that runs it, whose command line holds the pattern. The
    // brackets prevent a match there: "[-]-user" matches the text "--user" but not its own
    // spelling.
    std::istringstream ours(Shell("pgrep -f -- '[-]-user-data-dir=" + profile + "'"));
    int count = 0;
    for (std::string line; std::getline(ours, line); count++)
        EXPECT_EQ(std::string::npos, listeners.find("pid=" + line + ",")) << listeners;
    // Without this, a pattern that matched nothing would skip the loop and pass unnoticed.
    EXPECT_GT(count, 0);
    EXPECT_EQ(std::string::npos, listeners.find("pid=" + std::to_string(pid) + ","));

    ChromiumRuntime_Shutdown();
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still exists, so
    // the failure shows that the exit status was collected too.
    EXPECT_EQ(-1, kill(pid, 0)) << "the browser was reaped";
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_EQ("", Shell("pgrep -f -- '[-]-user-data-dir=" + profile + "'")) << "no process remains";
    EXPECT_EQ(std::string::npos, Log().find("was killed"));
}

// Lives at namespace scope because RecordUnwatch gets no context to write through. The test clears
// it before it installs the two functions.
std::vector<std::string> Watches;

int RecordWatch(int32_t fd, void *, ChromiumFdCallback callback) {
    Watches.push_back("watch " + std::to_string(fd) +
                      (callback == ChromiumRuntime_OnReadable ? " reader" : " other"));
    return 1;
}

int RecordUnwatch(int32_t fd) {
    Watches.push_back("unwatch " + std::to_string(fd));
    return 1;
}

TEST_F(ChromiumRuntimeTest, AKilledBrowserEndsTheClientAndCompletesItsCommands) {
    if (!HaveChromium())
        GTEST_SKIP() << "Debian's chromium is not installed";
    Watches.clear();
    ChromiumRuntime_SetFdWatcher(RecordWatch, RecordUnwatch);
    ChromiumRuntimeOptions options = {nullptr, nullptr, nullptr, 0, 0};
    ASSERT_EQ(1, ChromiumRuntime_Start(&options));
    std::string fd = std::to_string(ChromiumRuntime_GetReadFd());
    // Taking the watcher away while the pipe is being watched must not add an entry: the list
    // still holds just the one from the start.
    ChromiumRuntime_SetFdWatcher(nullptr, nullptr);
    ASSERT_EQ(1u, Watches.size());
    EXPECT_EQ("watch " + fd + " reader", Watches[0]);
    ChromiumRuntime_SetFdWatcher(RecordWatch, RecordUnwatch);
    std::string profile = ChromiumRuntime_GetProfile();
    // A first answer proves that the browser is up, so the kill below hits a working connection
    // and not a start in progress.
    Targets first;
    DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets", nullptr, &first,
                        CountPages, nullptr);
    ASSERT_TRUE(Pump([&] { return first.Replies > 0; }));
    Targets pending;
    DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets", nullptr,
                        &pending, CountPages, nullptr);
    ASSERT_EQ(0, kill(ChromiumRuntime_GetProcessId(), SIGKILL));
    ASSERT_TRUE(Pump([&] { return !ChromiumRuntime_IsRunning(); }));
    EXPECT_NE(std::string::npos, Log().find("Chromium ended: the pipe closed"));
    EXPECT_EQ(1, pending.Replies);
    // The browser may have answered just before the signal arrived, so a real reply and an ended
    // one are both right. What counts is that exactly one came.
    EXPECT_TRUE(pending.Ended || pending.Pages > 0);
    // The ended pipe would poll readable for ever: the loop lets go of it.
    std::vector<std::string> expected = {"watch " + fd + " reader", "unwatch " + fd};
    EXPECT_EQ(expected, Watches);
    // The browser is already gone, but the profile still has to be erased. A second unwatch could
    // hit an unrelated file that was given the same descriptor number.
    ChromiumRuntime_Shutdown();
    EXPECT_EQ(expected, Watches) << "unwatched once";
    ChromiumRuntime_SetFdWatcher(nullptr, nullptr);
    EXPECT_FALSE(std::filesystem::exists(profile));
    // The helpers of the killed browser are gone with it, not on their own
    // time, when they might still write into an erased profile.
    EXPECT_EQ("", Shell("pgrep -f -- '[-]-user-data-dir=" + profile + "'")) << "no process remains";
}

// A living member of a process: not gone and not a zombie.
bool IsRunning(pid_t pid) {
    std::string stat = CoreTest_ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may contain spaces or a ')' itself, so the last
    // one is searched for. In "42 (sh) S 1" it is at 6 and the state letter at 8. Empty text has
    // no ')' and counts as gone.
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST_F(ChromiumRuntimeTest, DeletingTheProcessEndsTheHelpersAKilledBrowserLeftWriting) {
    // A stand-in browser whose helper writes into its folder for ever and
    // survives its parent, as chromium's services do for a while.
    const std::string helperFile = Dir + "/helper";
    const std::string script = "(while :; do echo x > '" + Dir + "/scratch'; sleep 0.01; done) & " +
                               "echo $! > '" + helperFile + "'; exec sleep 100";
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    ChromiumProcess *process = nullptr;
    ASSERT_EQ(1, ChromiumProcess_Start("/bin/sh", argv, &process));
    pid_t helper = 0;
    // Waits up to 500 times 10 ms, about five seconds. A file that is still empty reads as 0 and
    // is tried again.
    for (int i = 0; i < 500 && helper <= 0; i++) {
        helper = (pid_t)atoi(CoreTest_ReadFile(helperFile).c_str());
        if (helper <= 0)
            usleep(10 * 1000);
    }
    ASSERT_GT(helper, 0);
    // A positive id signals that one process and not its group, so the helper is left running as
    // an orphan.
    ASSERT_EQ(0, kill(ChromiumProcess_GetId(process), SIGKILL));
    while (!ChromiumProcess_HasExited(process)) usleep(1000);
    EXPECT_TRUE(IsRunning(helper)) << "the helper outlives the browser";
    ASSERT_EQ(1, ChromiumProcess_Delete(&process));
    EXPECT_EQ(nullptr, process);
    EXPECT_FALSE(IsRunning(helper)) << "Delete ended the browser's process group";
    // The helper writes about every 10 ms, so within the 50 ms wait a living one would create the
    // file again several times.
    std::filesystem::remove(Dir + "/scratch");
    usleep(50 * 1000);
    EXPECT_FALSE(std::filesystem::exists(Dir + "/scratch")) << "nothing writes any more";
}

}  // namespace
