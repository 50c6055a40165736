// The host executable as two instances of one application over a folder
// skin, on the in-memory desktop with the recording engine: a broken
// app.json ends start-up without a box; a second instance asks the first
// to activate its window and stops at once; with "KillOtherInstances" it
// ends the first instead and runs, while a copy at ".../host2" keeps
// running.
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

namespace {

// Runs real host processes against small skin folders and judges them by exit status, developer
// log and the desktop dump. Start spawns an instance and records it, so that TearDown can end
// whatever still runs and remove its log. Instances find each other through the "Name" in
// app.json, which carries the test's process id to keep parallel test runs apart. Tests with
// several instances wait for the earlier ones to be up before starting the next, since the outcome
// depends on who came first.
const std::string kHost = HOST_BINARY_DIR "/host/host";

struct Instance {
    pid_t pid = -1;
    std::string id;  // the developer log's file id
};

// The test's process id becomes part of the log id, so runs side by side write separate logs. An
// old log of the same name is removed first, or its text could satisfy a later search.
Instance Spawn(const std::string &program, const std::string &id, const std::string &skin,
               const std::string &dump) {
    Instance instance;
    instance.id = id + "-" + std::to_string(getpid());
    unlink(HostTest_LogPath(instance.id).c_str());
    std::vector<std::string> arguments = {program,
                                          "--debug",
                                          "--debugfileid=" + instance.id,
                                          "--disablesecurity",
                                          "--skin=" + skin,
                                          "--desktop=mem",
                                          "--fake-browser",
                                          "--desktop-dump=" + dump};
    // Leak detection is switched off because in a sanitizer build a leak report would change the
    // exit status that the tests compare.
    instance.pid = HostTest_Spawn(arguments, {"ASAN_OPTIONS=detect_leaks=0"});
    return instance;
}

// Blocks until the child ends and reaps it. A normal end gives the exit code and a signal gives
// 128 plus its number, so SIGKILL (9) gives 137; -1 means the wait itself failed, as it does for a
// child already reaped.
int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct SkinAppHostTest : ::testing::Test {
    std::string dir, skin, dump;
    std::vector<Instance> started;

    void SetUp() override {
        dir = CoreTest_TempDir("e2e");
        skin = dir + "/skin";
        dump = dir + "/dump";
        mkdir(skin.c_str(), 0700);
        mkdir(dump.c_str(), 0700);
        CoreTest_WriteFile(skin + "/main.json", "{}");
        CoreTest_WriteFile(skin + "/index.html", "<html></html>");
    }

    // The instance is recorded before the caller checks its pid, so cleanup also covers a test
    // that stops at a failed assertion.
    Instance Start(const std::string &program, const std::string &id, const std::string &skinDir) {
        Instance instance = Spawn(program, id, skinDir, dump);
        started.push_back(instance);
        return instance;
    }

    std::string Log(const Instance &instance) {
        return CoreTest_ReadFile(HostTest_LogPath(instance.id));
    }

    void TearDown() override {
        for (Instance &instance : started) {
            // The pid must be positive, because kill with -1 would signal every process this user
            // may signal. A wait result of 0 means the child still runs; one that a test has
            // already reaped gives -1 and is left alone, as its number may belong to another
            // process by now.
            if (instance.pid > 0 && waitpid(instance.pid, nullptr, WNOHANG) == 0) {
                kill(instance.pid, SIGKILL);
                waitpid(instance.pid, nullptr, 0);
            }
            unlink(HostTest_LogPath(instance.id).c_str());
        }
    }
};

TEST_F(SkinAppHostTest, BrokenAppJsonEndsStartUpWithoutABox) {
    CoreTest_WriteFile(skin + "/app.json", "{");
    Instance host = Start(kHost, "broken", skin);
    ASSERT_GT(host.pid, 0);
    // The host ends with 0 even though the file is broken, so only the log shows why it stopped.
    EXPECT_EQ(0, WaitExit(host.pid));
    std::string log = Log(host);
    EXPECT_NE(std::string::npos, log.find("Unable to parse app.json\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Host_AppConfigFail")) << log;
    EXPECT_EQ(std::string::npos, log.find("Started browser")) << log;
}

// The first instance's window is not shown yet (nothing has asked for it),
// so it answers that none was activated and the second shows its box.
TEST_F(SkinAppHostTest, SecondInstanceAsksTheFirstAndStops) {
    std::string name = "skinapp-e2e-" + std::to_string(getpid());
    CoreTest_WriteFile(skin + "/app.json", "{\"Name\": \"" + name + "\"}");
    Instance first = Start(kHost, "first", skin);
    ASSERT_GT(first.pid, 0);
    // The first instance must have created its window before the second starts, or the two would
    // race over which one is first.
    ASSERT_TRUE(HostTest_WaitForText(dump + "/desktop.jsonl", "\"op\":\"create\"", 120));
    Instance second = Start(kHost, "second", skin);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(0, WaitExit(second.pid));
    std::string log = Log(second);
    EXPECT_NE(std::string::npos, log.find("Host_SingleInstance\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Started browser")) << log;
    // This polls the log instead of reading it once, because the first instance may write its line
    // after the second has exited.
    EXPECT_TRUE(HostTest_WaitForText(HostTest_LogPath(first.id),
                                     "Activation requested by another instance", 10))
        << Log(first);
    EXPECT_EQ(0, waitpid(first.pid, nullptr, WNOHANG));  // still running
}

TEST_F(SkinAppHostTest, KillOtherInstancesEndsTheFirstButNotHost2) {
    // The test runs its own copies so that the two programs differ only in file name. Since "host"
    // is the beginning of "host2", matching running programs by prefix would end the wrong one
    // too.
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0700);
    std::string host = bin + "/host";
    std::string host2 = bin + "/host2";
    ASSERT_EQ("", CoreTest_RunCommand("cp '" + kHost + "' '" + host + "' && cp '" + kHost + "' '" +
                                      host2 + "' 2>&1"));
    std::string name = "skinapp-e2e-kill-" + std::to_string(getpid());
    CoreTest_WriteFile(skin + "/app.json", "{\"Name\": \"" + name + "\"}");
    std::string killing = dir + "/killing";
    mkdir(killing.c_str(), 0700);
    CoreTest_WriteFile(killing + "/main.json", "{}");
    CoreTest_WriteFile(killing + "/app.json",
                       "{\"Name\": \"" + name + "\", \"KillOtherInstances\": true}");
    std::string other = dir + "/other";
    mkdir(other.c_str(), 0700);
    CoreTest_WriteFile(other + "/main.json", "{}");
    // The different name keeps the host2 instance from counting as a second instance of the first
    // application.
    CoreTest_WriteFile(other + "/app.json", "{\"Name\": \"" + name + "-other\"}");

    Instance first = Start(host, "killfirst", skin);
    Instance running2 = Start(host2, "killhost2", other);
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(running2.pid, 0);
    ASSERT_TRUE(HostTest_WaitForText(HostTest_LogPath(first.id), "Started browser", 120))
        << Log(first);
    ASSERT_TRUE(HostTest_WaitForText(HostTest_LogPath(running2.id), "Started browser", 120))
        << Log(running2);

    // This uses the same program file and application name as the first instance; only the skin
    // with "KillOtherInstances" differs.
    Instance second = Start(host, "killsecond", killing);
    ASSERT_GT(second.pid, 0);
    ASSERT_TRUE(HostTest_WaitForText(HostTest_LogPath(second.id), "Started browser", 120))
        << Log(second);
    EXPECT_EQ(128 + SIGKILL, WaitExit(first.pid));
    // Signal 0 sends nothing and only tests whether the process exists. WaitExit has to reap the
    // child first, since an unreaped one would still count as existing.
    EXPECT_EQ(-1, kill(first.pid, 0));
    EXPECT_EQ(0, waitpid(running2.pid, nullptr, WNOHANG));
    EXPECT_EQ(0, kill(running2.pid, 0));
    std::string log = Log(second);
    EXPECT_NE(std::string::npos, log.find("Ended other instance (" + std::to_string(first.pid)))
        << log;
    EXPECT_EQ(std::string::npos,
              log.find("Ended other instance (" + std::to_string(running2.pid) + ")"))
        << log;
    // The host2 and second instances still run here and are ended in TearDown. Linux lets a
    // running program's file be unlinked and keeps its content until the last use ends.
    unlink(host.c_str());
    unlink(host2.c_str());
}

}  // namespace
