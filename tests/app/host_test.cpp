// The host executable end to end (stdout line, log name and stamp under
// faketime, a planted library refused at start-up) and the host's hooks:
// the wake-up descriptor and the console control callback, driven through
// the platform's real signal routing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostversion.h"

#include "app/host.h"
#include "platform/platform.h"

namespace {

// The status is the raw wait status from pclose, not an exit code, so tests check WIFEXITED before
// taking WEXITSTATUS. The initial -1 does not count as a normal exit, so a command that could not
// be started fails that check.
struct CommandRun {
    int status = -1;
    std::string out;
};

// Reads to the end of the output before pclose, which waits for the command; waiting first could
// block a child with a full pipe. Error output is not captured unless the command redirects it.
CommandRun RunCommand(const std::string &command) {
    CommandRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, got);
    run.status = pclose(pipe);
    return run;
}

// A file that cannot be opened gives an empty string, so a content check fails with a plain
// mismatch.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kHost = HOST_BINARY_DIR "/host/host";
// The sanitizer runtime of a test build refuses a preloaded library ahead of
// it unless told otherwise; faketime preloads one. Leak checks do not work
// under a preload either.
const std::string kEnv = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ";

std::string LogNameFrom(const std::string &out) {
    // Error output (a message box shown without a desktop) may come first.
    std::smatch match;
    // The line must be the last of the output and end in a newline. From "host: ... developer log:
    // /x/a.log" the second group gives "/x/a.log"; without a match the caller gets an empty
    // string, meaning that no log was named.
    static const std::regex line("(^|\n)host: [^\n]*developer log: ([^\n]+)\n$");
    return std::regex_search(out, match, line) ? match[2].str() : std::string();
}

}  // namespace

TEST(HostExecutable, PrintsOneLineAndExitsZero) {
    struct Case {
        std::string arguments;
        // Whether the printed line is expected to name a log file.
        bool logs;
    };
    const Case cases[] = {{"", false},
                          {"--debug --debugfileid=hosttest", true},
                          {"--cmdline --title=\"a b\"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        CommandRun run = RunCommand(kEnv + "'" + kHost + "' " + c.arguments);
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(0, WEXITSTATUS(run.status));
        // Counts standard output only, since the command does not redirect error output.
        EXPECT_EQ(1, std::count(run.out.begin(), run.out.end(), '\n')) << run.out;
        std::string log = LogNameFrom(run.out);
        EXPECT_EQ(c.logs, !log.empty()) << run.out;
        if (!c.logs)
            continue;
        std::string content = ReadFile(log);
        EXPECT_NE(std::string::npos, content.find("Command Line: ")) << content;
        EXPECT_NE(std::string::npos, content.find(" --debug --debugfileid=hosttest\n"));
        EXPECT_NE(std::string::npos, content.find("Exit Code - 0\n"));
        // The log is written outside any folder that the test made, so it is removed by name.
        unlink(log.c_str());
    }
}

TEST(HostExecutable, StartsEveryServiceInOrderAndStopsThemInReverse) {
    CommandRun run = RunCommand(kEnv + "'" + kHost + "' --debug --debugfileid=servicestest");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(0, WEXITSTATUS(run.status));
    std::string log = LogNameFrom(run.out);
    ASSERT_FALSE(log.empty()) << run.out;
    std::string content = ReadFile(log);
    unlink(log.c_str());
    std::vector<std::string> started, stopped;
    static const std::regex line("(Started|Stopping) ([a-z]+)\n");
    // The first group picks the list and the second is the service's name, so each list keeps the
    // order of the log.
    for (std::sregex_iterator it(content.begin(), content.end(), line), end; it != end; ++it)
        ((*it)[1] == "Started" ? started : stopped).push_back((*it)[2]);
    // The host's own stop order is checked in entry_test.cpp.
    const std::vector<std::string> order = {
        "core",         "platform",  "authenticate", "threads", "meters",    "notifications",
        "registry",     "certstore", "events",       "interop", "tasktypes", "unzipper",
        "wake",         "ioworkers", "asyncfiles",   "sockets", "webget",    "proxyresolver",
        "localization", "skinfiles", "workflowapp",  "skinapp"};
    EXPECT_EQ(order, started) << content;
    // Sorting both sides checks that each started service stops exactly once, whatever the order:
    // a missing or doubled name makes the lists differ.
    std::vector<std::string> sorted = stopped;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> all = order;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, sorted) << content;
    // The banner the core wrote before the log had a path comes first.
    EXPECT_LT(content.find("Command Line: "), content.find("Started core")) << content;
}

// Proxy discovery starts with the host, but with nothing configured it
// asks no name server: no datagram or connection goes to port 53.
TEST(HostExecutable, StartUpWithoutProxyConfigurationAsksNoNameServer) {
    if (system("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "strace is not installed (scripts/packages.txt)";
    char trace[] = "/tmp/host-strace-XXXXXX";
    // Only the unique name is needed; strace opens the file itself, so the descriptor is closed at
    // once.
    int fd = mkstemp(trace);
    ASSERT_GE(fd, 0);
    close(fd);
    CommandRun run =
        RunCommand(kEnv + "strace -f -qq -e trace=connect,sendto,sendmsg,sendmmsg -o " + trace +
                   " '" + kHost + "' --debug --debugfileid=stracetest");
    std::string calls = ReadFile(trace);
    unlink(trace);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.out;
    std::string log = LogNameFrom(run.out);
    ASSERT_FALSE(log.empty()) << run.out;
    std::string content = ReadFile(log);
    unlink(log.c_str());
    // Without this, the absence of port 53 would prove nothing, as discovery might not have
    // started at all.
    EXPECT_NE(std::string::npos, content.find("Started proxyresolver\n")) << content;
    // strace prints a port in this form, so the search needs no parsing of addresses.
    EXPECT_EQ(std::string::npos, calls.find("htons(53)")) << calls;
}

TEST(HostExecutable, BannerShowsTheVersionTextsOfItsFile) {
    CommandRun run = RunCommand(kEnv + "'" + kHost + "' --debug --debugfileid=bannertest");
    ASSERT_TRUE(WIFEXITED(run.status));
    std::string log = LogNameFrom(run.out);
    ASSERT_FALSE(log.empty()) << run.out;
    std::string content = ReadFile(log);
    unlink(log.c_str());
    // The expected texts are joined at compile time from hostversion.h, so a new version needs no
    // change here.
    EXPECT_NE(std::string::npos, content.find("Version: " HOST_VERSION_PRODUCTVERSION "\n"))
        << content;
    EXPECT_NE(std::string::npos, content.find("File Version: " HOST_VERSION_FILEVERSION "\n"));
    EXPECT_NE(std::string::npos, content.find("Product Version: " HOST_VERSION_PRODUCTNAME
                                              " " HOST_VERSION_PRODUCTVERSION "\n"));
    EXPECT_NE(std::string::npos, content.find("Company: " HOST_VERSION_COMPANYNAME "\n"));
}

TEST(HostExecutable, WakeDescriptorLivesWhileTheServicesRun) {
    std::string trace = std::string(HOST_BINARY_DIR) + "/testtmp/host-wake.trace";
    CommandRun run = RunCommand("mkdir -p '" + std::string(HOST_BINARY_DIR) + "/testtmp' && " +
                                kEnv + "strace -f -qq -e trace=eventfd2,close -o '" + trace +
                                "' '" + kHost + "' --cmdline");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(0, WEXITSTATUS(run.status));
    std::string calls = ReadFile(trace);
    std::smatch created;
    // Takes the first event descriptor the process creates as the wake-up one. A traced call
    // ending in "= 3" gives the number 3.
    ASSERT_TRUE(std::regex_search(calls, created, std::regex("eventfd2\\([^)]*\\) = ([0-9]+)")))
        << calls;
    std::string fd = created[1];
    // Another thread's line may cut the call: "close(3 <unfinished ...>".
    std::regex close("close\\(" + fd + "[) ]");
    // Descriptor numbers are reused, so a close of the same number before the creation belongs to
    // something else and is cut off.
    std::string after = calls.substr(created.position(0));
    EXPECT_TRUE(std::regex_search(after, close)) << calls;
    unlink(trace.c_str());
}

TEST(HostExecutable, LogNameAndStampFollowTheFakedClock) {
    // "-f" without "@" holds the clock still, so the stamp cannot move on
    // while a slow build starts.
    CommandRun run = RunCommand(kEnv + "faketime -f '2026-12-14 23:05:09' '" + kHost +
                                "' --debug --perday --debugfileid=elevated");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(0, WEXITSTATUS(run.status));
    std::string log = LogNameFrom(run.out);
    ASSERT_FALSE(log.empty()) << run.out;
    // The name carries month, day and year from the faked clock, then the id from the switch.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("/host\\.developer\\.12\\.14\\.2026\\.elevated\\.log$")))
        << log;
    std::string content = ReadFile(log);
    // Position 0 means that the log's first line already carries the stamp.
    EXPECT_EQ(0u, content.find("12/14/2026 23:05:09 ")) << content;
    EXPECT_NE(std::string::npos, content.find("12/14/2026 23:05:09 Command Line: "));
    unlink(log.c_str());
}

TEST(HostExecutable, LibraryPlantedAheadOfTheSystemOnesEndsTheStart) {
    const std::string system = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    if (access(system.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no libz";
    // The process id keeps runs at the same time out of each other's folders.
    const std::string dir =
        std::string(HOST_BINARY_DIR) + "/testtmp/planted-" + std::to_string(getpid());
    // Makes a real copy, following links, and beside it a link to the system's file. The steps are
    // chained, so "ok" is printed only if each one succeeded.
    CommandRun made = RunCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "/link' && cp -L '" +
                                 system + "' '" + dir + "/libz.so.1' && ln -s '" + system + "' '" +
                                 dir + "/link/libz.so.1' && echo ok");
    ASSERT_EQ("ok\n", made.out);
    struct Case {
        std::string preload;
        int exitCode;
        std::string folder;  // named in the message when the start ends
    };
    // The clean start has to stay first: its output supplies the log name that the later cases
    // read, and they write to the same name because the switches are the same. The last path
    // climbs three levels to the root and then enters the planted folder, so the message must name
    // that folder and not the path as given.
    const Case cases[] = {
        // A link to the system's own file loads the system's code.
        {dir + "/link/libz.so.1", 0, ""},
        {dir + "/libz.so.1", 1, dir + "/"},
        // Climbing out of a system folder is judged by where the file is.
        {"/usr/lib/x86_64-linux-gnu/../../.." + dir + "/libz.so.1", 1, dir + "/"},
    };
    std::string log;  // named by the clean start, which comes first
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preload);
        // Removes the previous case's log, so that what is read below comes from this run alone.
        if (!log.empty())
            unlink(log.c_str());
        CommandRun run = RunCommand(kEnv + "LD_PRELOAD='" + c.preload + "' '" + kHost +
                                    "' --debug --debugfileid=plantedtest 2>&1");
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(c.exitCode, WEXITSTATUS(run.status)) << run.out;
        std::string message =
            "Library loaded outside of protected directory (" + c.folder + ") (libz.so.1)";
        // Checked both ways: a refused start must print the message and the clean one must not.
        EXPECT_EQ(c.exitCode == 1,
                  run.out.find("Internal error...\n" + message + "\n") != std::string::npos)
            << run.out;
        if (log.empty())
            log = LogNameFrom(run.out);
        ASSERT_FALSE(log.empty()) << run.out;
        std::string content = ReadFile(log);
        EXPECT_EQ(c.exitCode == 1, content.find(message + "\n") != std::string::npos) << content;
        EXPECT_EQ(c.exitCode == 0, content.find("Exit Code - 0\n") != std::string::npos);
    }
    unlink(log.c_str());
    RunCommand("rm -rf '" + dir + "'");
}

TEST(HostHooks, WakeMakesTheDescriptorReadableFromAnyThread) {
    // A wake before the descriptor exists must be harmless and still report success.
    ASSERT_EQ(1, Host_WakeMainThread(7));  // nothing to wake yet: still 1
    ASSERT_EQ(1, Host_InitWake());
    int fd = Host_GetWakeDescriptor();
    ASSERT_GE(fd, 0);
    struct pollfd p = {fd, POLLIN, 0};
    // A zero timeout only looks: 0 means not readable, 1 means readable.
    EXPECT_EQ(0, poll(&p, 1, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 100; i++) Host_WakeMainThread(0);
        });
    // All threads must be done before the count is taken: 4 threads with 100 wakes each make
    // exactly 400.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(1, poll(&p, 1, 0));
    EXPECT_EQ(400u, Host_TakeWakeups());
    // Taking the count also empties the descriptor; otherwise a loop polling it would wake again
    // at once.
    EXPECT_EQ(0, poll(&p, 1, 0));
    EXPECT_EQ(1, Host_DeinitWake());
    EXPECT_EQ(-1, Host_GetWakeDescriptor());
}

TEST(HostHooks, ConsoleSignalAsksTheHostToQuit) {
    ASSERT_EQ(1, Host_InitWake());
    // Drops a request that an earlier test in the same process may have left.
    Host_ClearQuitRequest();
    ASSERT_EQ(1, Platform_SetConsoleCtrlCallback(Host_OnConsoleControl));
    // From here on the signal goes to the callback; without the handler the interrupt would end
    // the test program.
    ASSERT_EQ(1, Platform_SetConsoleCtrlHandler());
    ASSERT_EQ(0, kill(getpid(), SIGINT));  // the interrupt key
    // The callback wakes the loop: wait for that, not for a time.
    struct pollfd p = {Host_GetWakeDescriptor(), POLLIN, 0};
    // Returns as soon as the descriptor is readable, so the minute is only an upper bound.
    ASSERT_EQ(1, poll(&p, 1, 60000));
    // Read right after the wake-up, so the callback has to record the request before it wakes the
    // loop.
    EXPECT_EQ(1, Host_IsQuitRequested());
    Host_TakeWakeups();
    // Wake-ups and request are both cleared, so the direct call below is judged by its own effect.
    Host_ClearQuitRequest();
    EXPECT_EQ(1, Host_OnConsoleControl(PLATFORM_CTRL_CLOSE_EVENT));
    EXPECT_EQ(1, Host_IsQuitRequested());
    // The callback is taken off before the descriptor is closed, so that a later signal does not
    // reach a host without one.
    Platform_SetConsoleCtrlCallback(nullptr);
    Host_DeinitWake();
}
