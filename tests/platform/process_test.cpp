// Launching and processes: the split of argument texts (against python's
// own joining), the route rules and what Platform_Execute picks, real
// children (exit codes, signals, termination, the reaper, the desktop user
// from root, elevation through sudo), the process list against pgrep and
// ps, and the window search against xmessage windows under Xvfb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/process-os.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/childprocess.h"
#include "support/reaper.h"
#include "support/registry_hives.h"
#include "support/testfiles.h"

namespace {

// Compares the process layer's answers with outside tools and with what started programs wrote to
// files. A test with a child usually goes from Platform_Execute to WaitEnded, then reads the exit
// code or the written file, then closes the handle. ProcessTest gives its tests a fresh folder;
// its teardown takes spies out of the launch table and reaps children, so neither reaches the next
// test. Environment variables such as DISPLAY and SUDO_UID belong to the whole process, so tests
// set them just around the calls that need them. Tests that need root, a certain user or an
// outside program skip without it.
std::string RunCommand(const std::string &command) {
    return CoreTest_RunCommand(command);
}

// Blank lines are kept, but the newline at the end adds no empty line: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends at the text's end; start then becomes size + 1, which
        // stops the loop.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The value of "key ..." in a dump of the helper.
std::string DumpField(const std::string &dump, const std::string &key) {
    // The blank after the key is part of the match, so a longer key that starts the same way is
    // not taken. The first match wins.
    for (const std::string &line : SplitLines(dump))
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            return line.substr(key.size() + 1);
    // Tells a missing key from a key with an empty value, which gives "".
    return "<none>";
}

// Keeps the order of the dump; an empty argument is the line "arg " and comes back as "".
std::vector<std::string> DumpArguments(const std::string &dump) {
    std::vector<std::string> arguments;
    for (const std::string &line : SplitLines(dump))
        if (line.compare(0, 4, "arg ") == 0)
            arguments.push_back(line.substr(4));
    return arguments;
}

// Polls until the process ended (bounded: a hung child fails the test).
bool WaitEnded(ProcessHandle *process) {
    // 3000 rounds of 5 ms, so the wait gives up after about 15 seconds.
    for (int i = 0; i < 3000; i++) {
        if (!Platform_ProcessIsRunning(process))
            return true;
        usleep(5000);
    }
    return false;
}

// These tests call the splitter directly and start nothing through Platform_Execute, so they need
// neither the hives nor the folder of ProcessTest.
class ProcessArguments : public CoreTest {};

// Platform_Execute looks up compatibility layers in the user's registry, as the route test shows,
// so even plain starts run on the registry fixture.
class ProcessTest : public RegistryHivesTest {
   protected:
    ProcessTest() : RegistryHivesTest("registry") {}
    void SetUp() override {
        RegistryHivesTest::SetUp();
        // Children of other users write here: a folder every user reaches.
        char folder[] = "/tmp/orb-process-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a literal.
        ASSERT_NE(nullptr, mkdtemp(folder));
        Dir = folder;
        // mkdtemp makes the folder with mode 0700. Without this, a child that runs as orbuser
        // could not write its dump here.
        chmod(Dir.c_str(), 0777);
    }
    void TearDown() override {
        // The route test leaves its spies installed. If they stayed, later calls of
        // Platform_Execute would answer 1 without starting anything.
        Platform_SetLaunchTable(NULL);
        // Children are reaped before the folder goes, as one may still be using files in it.
        Support_ReapAll();
        if (!Dir.empty())
            CoreTest_RemoveAll(Dir);
        RegistryHivesTest::TearDown();
    }
    // Starts the dumper as this process with arguments; its dump.
    std::string DumpStart(const std::string &arguments, uint32_t flags, int *answer) {
        // The path goes into the argument text without quotes, which works because Dir holds no
        // blanks or quotes.
        std::string out = Dir + "/dump.txt";
        // Removes the dump of an earlier start in the same test, so a child that writes nothing
        // cannot pass with old text.
        unlink(out.c_str());
        ProcessHandle *process = NULL;
        *answer = Platform_Execute(PROCESS_HELPER, ("dump " + out + " " + arguments).c_str(),
                                   Dir.c_str(), flags, &process);
        // A refused start gives an empty dump, so callers check the answer before they read
        // fields.
        if (!*answer)
            return "";
        // EXPECT and not ASSERT: a fatal assertion needs a void function, and the handle must
        // still be closed after a timeout.
        EXPECT_TRUE(WaitEnded(process));
        Platform_ProcessClose(&process);
        return CoreTest_ReadFile(out);
    }
    // Stays empty until mkdtemp has succeeded; TearDown removes the folder only when this is set.
    std::string Dir;
};

// A round trip: list2cmdline joins each list by the Windows quoting rules, and splitting the
// result must give the same list back. The joined texts come back one per line, so no case may
// hold a newline.
TEST_F(ProcessArguments, SplitGivesWhatPythonJoined) {
    std::vector<std::vector<std::string>> cases = {
        {"a", "b c", "d\"e"},
        {""},
        {"", "x", ""},
        {"back\\slash", "end\\", "two\\\\", "\\\"q"},
        {"tab\there", "  lead", "trail  "},
        {"\"", "\"\"", "a\\\\\"b"},
        {"é ü", "%PATH%", "$HOME", "`x`", ";|&"},
    };
    // The JSON is written by hand and escapes just quotes, backslashes and tabs. A case with
    // another control character would need its own escape here.
    std::string json = "[";
    for (size_t i = 0; i < cases.size(); i++) {
        json += i ? ",[" : "[";
        for (size_t j = 0; j < cases[i].size(); j++) {
            std::string escaped;
            for (char c : cases[i][j]) {
                // For example d"e is written as d\"e, and a lone backslash becomes two.
                if (c == '"' || c == '\\')
                    escaped += '\\';
                if (c == '\t')
                    escaped += "\\t";
                else
                    escaped += c;
            }
            json += (j ? ",\"" : "\"") + escaped + "\"";
        }
        json += "]";
    }
    json += "]";
    std::string input = CoreTest_TempDir("cases") + "/cases.json";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before python reads it.
    std::ofstream(input) << json;
    // The real newline after the import is needed: Python does not accept a for statement after a
    // semicolon on the same line.
    std::string joined = RunCommand(
        "python3 -c 'import json,subprocess,sys\n"
        "for a in json.load(open(sys.argv[1])): print(subprocess.list2cmdline(a))' " +
        input);
    std::vector<std::string> lines = SplitLines(joined);
    // Fatal, because the loop below reads lines[i] for each case.
    ASSERT_EQ(cases.size(), lines.size()) << joined;
    for (size_t i = 0; i < cases.size(); i++) {
        PlatformArguments *list = NULL;
        ASSERT_EQ(1, Platform_ArgumentsCreate("prog", lines[i].c_str(), &list));
        // Argv[0] is the program and Count includes it, so the split arguments are entries 1 to
        // Count - 1.
        std::vector<std::string> got(list->Argv + 1, list->Argv + list->Count);
        EXPECT_EQ(cases[i], got) << lines[i];
        EXPECT_STREQ("prog", list->Argv[0]);
        // The entry after the last one is NULL, the end mark that the exec functions need.
        EXPECT_EQ(NULL, list->Argv[list->Count]);
        Platform_ArgumentsDelete(&list);
        EXPECT_EQ(NULL, list);
    }
    unlink(input.c_str());
}

TEST_F(ProcessArguments, TextsOverTheLimitAreRefused) {
    std::string huge(PLATFORM_ARGUMENTS_MAXLENGTH + 1, 'a');
    // A non-null junk value, never followed; it shows that a refusal sets the caller's pointer to
    // NULL.
    PlatformArguments *list = (PlatformArguments *)&huge;
    EXPECT_EQ(0, Platform_ArgumentsCreate("p", huge.c_str(), &list));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(206u, Platform_GetLastError());
    // One character less is exactly PLATFORM_ARGUMENTS_MAXLENGTH, so the limit itself is still
    // accepted.
    huge.pop_back();
    ASSERT_EQ(1, Platform_ArgumentsCreate("p", huge.c_str(), &list));
    // The program and the one long argument.
    EXPECT_EQ(2, list->Count);
    Platform_ArgumentsDelete(&list);
}

// Backslashes are special just before a quote: 2n of them give n and the quote opens or closes, 2n
// + 1 give n and a literal quote. A blank text gives no argument, while a pair of quotes gives one
// empty argument.
TEST_F(ProcessArguments, WindowsRulesOfHandWrittenTexts) {
    struct {
        const char *text;
        std::vector<std::string> argv;
    } cases[] = {
        {"a \"b c\" d\\\"e", {"a", "b c", "d\"e"}},
        {"", {}},
        {"   \t ", {}},
        {"\"\"", {""}},
        {"\"a\"\"b\"", {"a\"b"}},                 // "" inside quotes
        {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},       // 4 backslashes, quote: 2 and a quote opens
        {"a\\\\\\\"b", {"a\\\"b"}},               // 3 backslashes, quote: 1 and a literal
        {"c:\\dir\\ x\\", {"c:\\dir\\", "x\\"}},  // no quote after: literal
        {"\"open", {"open"}},                     // an unclosed quote runs to the end
        {"x\"y z\"w", {"xy zw"}},
    };
    for (const auto &c : cases) {
        PlatformArguments *list = NULL;
        ASSERT_EQ(1, Platform_ArgumentsCreate("p", c.text, &list));
        // With no arguments Count is 1, both ends of the range meet and the list is empty.
        std::vector<std::string> got(list->Argv + 1, list->Argv + list->Count);
        EXPECT_EQ(c.argv, got) << c.text;
        Platform_ArgumentsDelete(&list);
    }
}

// The cases fix the order of the rules. A failed query gives NORMAL whatever else is set. 0x10
// also gives NORMAL and wins over 0x08, as 0x18 shows. 0x08 alone gives RUNAS unless the process
// is already elevated, and an elevated process with neither flag is downgraded. The bits 0x01 and
// 0x02 change nothing.
TEST(ProcessRoute, RulesOfFlagsAndElevation) {
    struct {
        uint32_t flags;
        // 0 stands for an elevation query that failed; the value of elevated then has no effect.
        int queried;
        uint32_t elevated;
        uint32_t route;
    } cases[] = {
        {0x00, 1, 1, PLATFORM_LAUNCH_DOWNGRADE}, {0x10, 1, 1, PLATFORM_LAUNCH_NORMAL},
        {0x08, 1, 1, PLATFORM_LAUNCH_NORMAL},    {0x08, 1, 0, PLATFORM_LAUNCH_RUNAS},
        {0x00, 1, 0, PLATFORM_LAUNCH_NORMAL},    {0x18, 1, 0, PLATFORM_LAUNCH_NORMAL},
        {0x08, 0, 0, PLATFORM_LAUNCH_NORMAL},    {0x00, 0, 1, PLATFORM_LAUNCH_NORMAL},
        {0x03, 1, 1, PLATFORM_LAUNCH_DOWNGRADE}, {0x09, 1, 0, PLATFORM_LAUNCH_RUNAS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.route, Platform_ChooseLaunchRoute(c.flags, c.queried, c.elevated))
            << std::hex << c.flags << " " << c.queried << c.elevated;
}

// What the spy routes saw.
struct LaunchSeen {
    // Counted so a test can tell one call from none or from two.
    int Calls;
    uint32_t Route;
    // The flags as the route received them, which may differ from the caller's after a
    // compatibility layer was applied.
    uint32_t Flags;
};
// Global because the launch table holds plain function pointers with no context argument. Tests
// clear it before each call they check.
LaunchSeen Seen;

// One table entry serves both the normal and the elevated start; runAs tells them apart. The
// handle is left untouched, so callers keep their NULL although the answer is 1.
int SpyNormal(const char *, const char *, const char *, uint32_t flags, ProcessHandle **,
              uint32_t runAs) {
    Seen = {Seen.Calls + 1,
            runAs ? (uint32_t)PLATFORM_LAUNCH_RUNAS : (uint32_t)PLATFORM_LAUNCH_NORMAL, flags};
    return 1;
}

int SpyDowngrade(const char *, const char *, const char *, uint32_t flags, ProcessHandle **) {
    Seen = {Seen.Calls + 1, PLATFORM_LAUNCH_DOWNGRADE, flags};
    return 1;
}

TEST_F(ProcessTest, ExecuteTakesTheRouteOfFlagsAndCompatLayers) {
    // Static because the table stays installed until TearDown, after the locals of this test are
    // gone.
    static const PlatformLaunchTable spy = {SpyNormal, SpyDowngrade};
    Platform_SetLaunchTable(&spy);
    uint32_t elevated = 0;
    // The expected route depends on who runs the tests, so the cases carry one column for an
    // elevated process and one for a normal one.
    ASSERT_EQ(1, Platform_IsElevated(&elevated));
    const char *path = "/opt/Tool/Setup.bin";
    struct {
        uint32_t flags;
        uint32_t asRoot, asUser;
    } cases[] = {
        {0x00, PLATFORM_LAUNCH_DOWNGRADE, PLATFORM_LAUNCH_NORMAL},
        {0x10, PLATFORM_LAUNCH_NORMAL, PLATFORM_LAUNCH_NORMAL},
        {0x08, PLATFORM_LAUNCH_NORMAL, PLATFORM_LAUNCH_RUNAS},
        {0x01 | 0x02, PLATFORM_LAUNCH_DOWNGRADE, PLATFORM_LAUNCH_NORMAL},
    };
    for (const auto &c : cases) {
        Seen = {};
        ProcessHandle *process = NULL;
        EXPECT_EQ(1, Platform_Execute(path, "", "", c.flags, &process));
        EXPECT_EQ(1, Seen.Calls);
        EXPECT_EQ(elevated ? c.asRoot : c.asUser, Seen.Route) << std::hex << c.flags;
        EXPECT_EQ(c.flags, Seen.Flags);
    }
    // A user layer naming the program in another case turns AsInvoker into
    // an elevated start.
    PlatformRegistryKey *key = NULL;
    ASSERT_EQ(1, Platform_RegistryCreateKey(
                     &key, PLATFORM_REGISTRYVIEW_DEFAULT, PLATFORM_REGISTRYCLASS_USER,
                     "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers"));
    // The value's name is the program path and differs from it in case alone, so the lookup must
    // ignore case to find it.
    ASSERT_EQ(1, Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, "/opt/tool/SETUP.bin",
                                           "~ RUNASADMIN", 0));
    Platform_RegistryCloseKey(&key);
    Seen = {};
    ProcessHandle *process = NULL;
    EXPECT_EQ(1, Platform_Execute(path, "", "", 0x10, &process));
    // The layer replaces 0x10 with 0x08 and does not add to it: 0x18 would choose the normal
    // route, and the program would not be elevated.
    EXPECT_EQ(0x08u, Seen.Flags);
    EXPECT_EQ(elevated ? (uint32_t)PLATFORM_LAUNCH_NORMAL : (uint32_t)PLATFORM_LAUNCH_RUNAS,
              Seen.Route);
    // Another program is untouched.
    Seen = {};
    EXPECT_EQ(1, Platform_Execute("/opt/tool/other", "", "", 0x10, &process));
    EXPECT_EQ(0x10u, Seen.Flags);
}

TEST_F(ProcessTest, ArgumentsArriveAsTheRulesSplitThem) {
    int answer = 0;
    std::string dump = DumpStart("a \"b c\" d\\\"e", PLATFORM_EXECUTE_ASINVOKER, &answer);
    ASSERT_EQ(1, answer);
    EXPECT_EQ((std::vector<std::string>{"a", "b c", "d\"e"}), DumpArguments(dump));
    // DumpStart passes Dir as the working folder, so this also checks that the child starts there.
    EXPECT_EQ(Dir, DumpField(dump, "cwd"));
}

TEST_F(ProcessTest, ExitCodeIsStillActiveUntilTheChildEnds) {
    // The child blocks on this pipe until the test writes to it, so the checks made while it runs
    // need no sleep and cannot race with its end.
    std::string fifo = Dir + "/gate";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ProcessHandle *process = NULL;
    // The quotes make the whole script one argument after -c; unquoted, sh would take just "read"
    // as its script.
    ASSERT_EQ(1, Platform_Execute("/bin/sh", ("-c \"read x < " + fifo + "; exit 7\"").c_str(), "",
                                  PLATFORM_EXECUTE_ASINVOKER, &process));
    ASSERT_NE(nullptr, process);
    EXPECT_NE(0u, Platform_ProcessGetId(process));
    uint32_t code = 0;
    EXPECT_EQ(1, Platform_ProcessGetExitCode(process, &code));
    // A child's own exit status lies between 0 and 255, so 259 cannot be mistaken for one.
    EXPECT_EQ(259u, code);
    EXPECT_EQ(1, Platform_ProcessIsRunning(process));
    // Opening for writing blocks until the shell has opened its end, so the write below finds a
    // reader.
    int gate = open(fifo.c_str(), O_WRONLY);
    ASSERT_EQ(2, write(gate, "x\n", 2));
    close(gate);
    ASSERT_TRUE(WaitEnded(process));
    EXPECT_EQ(1, Platform_ProcessGetExitCode(process, &code));
    EXPECT_EQ(7u, code);
    // The kernel hands out an exit status once, so the second answer must come from what the
    // handle kept.
    EXPECT_EQ(1, Platform_ProcessGetExitCode(process, &code));  // cached
    EXPECT_EQ(7u, code);
    EXPECT_EQ(1, Platform_ProcessClose(&process));
    EXPECT_EQ(nullptr, process);
}

TEST_F(ProcessTest, SignalDeathAndTerminateCodes) {
    ProcessHandle *process = NULL;
    ASSERT_EQ(1, Platform_Execute("/bin/sh", "-c \"kill -TERM $$\"", "", 0x10, &process));
    ASSERT_TRUE(WaitEnded(process));
    uint32_t code = 0;
    Platform_ProcessGetExitCode(process, &code);
    // Death by a signal is reported as a shell does it, 128 plus the signal number: 128 + 15 = 143
    // for SIGTERM.
    EXPECT_EQ(128u + SIGTERM, code);
    Platform_ProcessClose(&process);

    // A child of ours keeps the code it was ended with.
    ASSERT_EQ(1, Platform_Execute("/bin/sleep", "60", "", 0x10, &process));
    // The kernel reports just the signal that killed a child, so the 42 has to be remembered on
    // this side.
    EXPECT_EQ(1, Platform_ProcessTerminate(Platform_ProcessGetId(process), 42));
    ASSERT_TRUE(WaitEnded(process));
    Platform_ProcessGetExitCode(process, &code);
    EXPECT_EQ(42u, code);
    EXPECT_EQ(0, Platform_ProcessTerminate(Platform_ProcessGetId(process), 1));  // already ended
    Platform_ProcessClose(&process);

    // Another process is ended by id.
    ChildProcess other;
    // Started outside Platform_Execute, so the process layer has no handle for it, and the test
    // reaps it itself.
    ASSERT_TRUE(other.Start({"sleep", "60"}));
    EXPECT_EQ(1, Platform_ProcessTerminate((uint32_t)other.Pid, 3));
    int status = 0;
    ASSERT_EQ(other.Pid, waitpid(other.Pid, &status, 0));
    // The code 3 has nowhere to go for such a process; its parent sees a plain SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(0, Platform_ProcessTerminate((uint32_t)other.Pid, 3));  // gone
    // Id 0 must be refused: kill() with 0 signals the caller's whole process group, which would
    // include the test.
    EXPECT_EQ(0, Platform_ProcessTerminate(0, 3));
}

TEST_F(ProcessTest, ClosedChildrenThatEndLaterLeaveNoZombie) {
    // The children loop until this file exists, so they surely outlive their handles.
    std::string gate = Dir + "/gate";
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; i++) {
        ProcessHandle *process = NULL;
        ASSERT_EQ(
            1, Platform_Execute("/bin/sh",
                                ("-c \"while [ ! -e " + gate + " ]; do sleep 0.01; done\"").c_str(),
                                "", 0x10, &process));
        // The id is read first, because closing sets the handle to NULL.
        ids.push_back(Platform_ProcessGetId(process));
        Platform_ProcessClose(&process);
    }
    // The answer is the number of closed children that still run, here the three waiting for the
    // gate.
    EXPECT_EQ(3u, Platform_ProcessReap());
    { std::ofstream(gate) << "open\n"; }
    EXPECT_EQ(0u, Support_ReapAll());
    std::string states = Support_ListChildren();
    for (uint32_t id : ids)
        EXPECT_EQ(std::string::npos, states.find(std::to_string(id) + " ")) << states;
    EXPECT_EQ(std::string::npos, states.find(" Z")) << states;
}

TEST_F(ProcessTest, ShutdownLetsGoOfClosedChildrenStillRunning) {
    ProcessHandle *process = NULL;
    ASSERT_EQ(1, Platform_Execute("/bin/sleep", "60", "", 0x10, &process));
    pid_t pid = (pid_t)Platform_ProcessGetId(process);
    Platform_ProcessClose(&process);
    EXPECT_EQ(1u, Platform_ProcessReap());
    // Drops the records of closed children without ending the children themselves.
    EXPECT_EQ(1, ProcessOS_Deinit());
    EXPECT_EQ(0u, Platform_ProcessReap());  // its record is gone, the child runs on
    // Signal 0 is not delivered; it just checks that the process exists.
    EXPECT_EQ(0, kill(pid, 0));
    kill(pid, SIGKILL);
    // With the record gone the test has to reap the child itself. That waitpid still gets the pid
    // shows that nobody else had reaped it.
    EXPECT_EQ(pid, waitpid(pid, NULL, 0));
}

TEST_F(ProcessTest, StartsThatCannotRunFailCleanly) {
    std::string garbage = Dir + "/garbage";
    {
        // The literal is split because a hex escape takes as many hex digits as follow, and the E
        // would be read as part of it.
        std::ofstream(garbage) << "\x7f"
                                  "ELFnot really";
    }
    // Executable, so the start fails on the content and not on the permissions.
    chmod(garbage.c_str(), 0755);
    struct {
        std::string path;
        // 0 means that the error code is not compared, just the failure itself.
        uint32_t error;
    } cases[] = {
        {Dir + "/missing", 2}, {garbage, 0},  // the exec itself fails (ENOEXEC)
    };
    std::string huge(PLATFORM_ARGUMENTS_MAXLENGTH + 1, 'a');
    ProcessHandle *process = NULL;
    EXPECT_EQ(0, Platform_Execute("/bin/true", huge.c_str(), "", 0x10, &process));
    EXPECT_EQ(206u, Platform_GetLastError());
    for (const auto &c : cases) {
        // A junk address, never followed; a failed start must overwrite it with NULL.
        process = (ProcessHandle *)&Seen;
        EXPECT_EQ(0, Platform_Execute(c.path.c_str(), "", "", 0x10, &process)) << c.path;
        EXPECT_EQ(nullptr, process);
        if (c.error != 0) {
            EXPECT_EQ(c.error, Platform_GetLastError());
        }
    }
    // A folder that does not exist fails the start before the program runs.
    EXPECT_EQ(0, Platform_Execute("/bin/true", "", (Dir + "/nowhere").c_str(), 0x10, &process));
    EXPECT_EQ(2u, Platform_GetLastError());
    std::string states = Support_ListChildren();
    EXPECT_EQ(std::string::npos, states.find(" Z")) << states;
}

TEST_F(ProcessTest, ScriptsRunFromTheirOpenedFile) {
    std::string script = Dir + "/tool.sh";
    {
        // The block closes the stream before the start. Otherwise the text might still sit in the
        // buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$1\" > \"" << Dir << "/said\"\n";
    }
    chmod(script.c_str(), 0755);
    ProcessHandle *process = NULL;
    ASSERT_EQ(1, Platform_Execute(script.c_str(), "\"hello there\"", "", 0x10, &process));
    ASSERT_TRUE(WaitEnded(process));
    // Preset to 1, so the 0 below must come from the child.
    uint32_t code = 1;
    Platform_ProcessGetExitCode(process, &code);
    EXPECT_EQ(0u, code);
    Platform_ProcessClose(&process);
    EXPECT_EQ("hello there\n", CoreTest_ReadFile(Dir + "/said"));
}

TEST_F(ProcessTest, TheOpenedDescriptorRunsNotWhatThePathNamesLater) {
    std::string program = Dir + "/program";
    std::string impostor = Dir + "/impostor";
    {
        std::ofstream(program) << "#!/bin/sh\necho checked > \"" << Dir << "/ran\"\n";
        std::ofstream(impostor) << "#!/bin/sh\necho impostor > \"" << Dir << "/ran\"\n";
    }
    chmod(program.c_str(), 0755);
    chmod(impostor.c_str(), 0755);
    // A script's interpreter opens the script again through the descriptor, so a start that left
    // it close-on-exec in the child would fail.
    int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor still refers to the first file although the name now leads to the other one.
    // A start by path would write "impostor".
    ASSERT_EQ(0, rename(impostor.c_str(), program.c_str()));  // swapped after the check
    ProcessHandle *process = NULL;
    ASSERT_EQ(1, Platform_ExecuteDescriptor(fd, program.c_str(), "", "", 0x10, &process));
    ASSERT_TRUE(WaitEnded(process));
    Platform_ProcessClose(&process);
    close(fd);
    EXPECT_EQ("checked\n", CoreTest_ReadFile(Dir + "/ran"));
    // A bad descriptor is refused although the path names a runnable file: there is no falling
    // back to the path.
    EXPECT_EQ(0, Platform_ExecuteDescriptor(-1, program.c_str(), "", "", 0x10, &process));
}

TEST_F(ProcessTest, FromRootFlagsZeroRunAsTheDesktopUserAlone) {
    struct passwd *user = getpwnam("orbuser");
    if (geteuid() != 0 || user == NULL)
        GTEST_SKIP() << "needs root and the user orbuser";
    std::string groups = RunCommand("id -G orbuser");
    groups.erase(groups.find_last_not_of("\n") + 1);
    std::vector<std::string> sorted;
    // Splits at single blanks; for the last group find gives npos, and substr then takes the rest.
    for (size_t at = 0; at < groups.size();) {
        size_t end = groups.find(' ', at);
        sorted.push_back(groups.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? groups.size() : end + 1;
    }
    // Sorted as numbers, because as text "1000" would come before "27".
    std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
        return atoi(a.c_str()) < atoi(b.c_str());
    });
    std::string expected;
    for (const std::string &g : sorted) expected += (expected.empty() ? "" : " ") + g;

    // Without a desktop user nothing starts (never as root instead).
    unsetenv("PKEXEC_UID");
    // With both variables gone there is no desktop user to be found, even when the tests
    // themselves were started through sudo.
    unsetenv("SUDO_UID");
    int answer = 1;
    DumpStart("x", 0, &answer);
    EXPECT_EQ(0, answer);

    // Signals this process ignores or blocks are not the child's.
    struct sigaction ignore = {}, old = {};
    // Ignored signals and the blocked mask survive an exec, unlike handlers, so the start has to
    // reset both for the child.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
    setenv("SUDO_UID", std::to_string(user->pw_uid).c_str(), 1);
    std::string dump = DumpStart("one", 0, &answer);
    // The changes are undone before the ASSERT below, which would leave the function and pass them
    // on to later tests.
    unsetenv("SUDO_UID");
    close(leaked);
    pthread_sigmask(SIG_SETMASK, &oldMask, NULL);
    sigaction(SIGUSR1, &old, NULL);
    ASSERT_EQ(1, answer);
    std::string uid = std::to_string(user->pw_uid);
    EXPECT_EQ(uid + " " + uid, DumpField(dump, "uid"));
    EXPECT_EQ(expected, DumpField(dump, "groups"));
    // 16 hex digits, one bit for each of 64 signals: none is blocked.
    EXPECT_EQ("0000000000000000", DumpField(dump, "sigblk"));
    EXPECT_EQ("0000000000000000", DumpField(dump, "sigign"));
    // The descriptor opened above would show up as a further number.
    EXPECT_EQ("0 1 2", DumpField(dump, "fds"));
    // Home and user come from the account's entry, not from root's environment.
    EXPECT_EQ(std::string(user->pw_dir), DumpField(dump, "home"));
    EXPECT_EQ("orbuser", DumpField(dump, "user"));
}

TEST_F(ProcessTest, ElevatedStartThroughSudoAsAnotherUser) {
    if (geteuid() != 0 || getpwnam("orbuser") == NULL || access("/usr/bin/sudo", X_OK) != 0)
        GTEST_SKIP() << "needs root, the user orbuser and sudo";
    std::string out = Dir + "/dump.txt";
    // The helper runs as orbuser and asks for a start with flag 8, which chooses RUNAS for a
    // process that is not elevated. The program started that way is the helper again, this time in
    // dump mode.
    std::string run =
        "env -u DISPLAY -u WAYLAND_DISPLAY setpriv --reuid=orbuser --regid=orbuser "
        "--init-groups " PROCESS_HELPER " execute 8 " PROCESS_HELPER " 'dump " +
        out + " up' " + Dir;
    // sudo skips files in this folder whose names contain a dot, so the name has none.
    std::string dropIn = "/etc/sudoers.d/orb-process-test";
    // A rule left by a run that broke off would let the start succeed where a refusal is expected.
    unlink(dropIn.c_str());
    // Without a rule sudo -n refuses: the start fails, nothing runs.
    std::string refused = RunCommand(run + " 2>/dev/null");
    EXPECT_EQ("0 1223\n", refused);
    EXPECT_FALSE(CoreTest_FileExists(out));

    { std::ofstream(dropIn) << "orbuser ALL=(root) NOPASSWD: /usr/bin/env\n"; }
    // sudo does not accept a rule file that others may write to.
    chmod(dropIn.c_str(), 0440);
    // Error output is kept here to explain a failure; the refused run drops it because its output
    // is compared exactly.
    std::string started = RunCommand(run + " 2>&1");
    // Removed before the checks, so a failed one cannot leave the rule on the system.
    unlink(dropIn.c_str());
    EXPECT_EQ("1 ", started.substr(0, 2)) << started;
    EXPECT_NE(std::string::npos, started.find("\nexit 0\n")) << started;
    std::string dump = CoreTest_ReadFile(out);
    // Takes the second number of the uid line, which must be root's 0.
    EXPECT_EQ("0", DumpField(dump, "uid").substr(DumpField(dump, "uid").find(' ') + 1)) << dump;
    EXPECT_EQ((std::vector<std::string>{"up"}), DumpArguments(dump));
}

TEST_F(ProcessTest, ParentAndImageOfProcesses) {
    EXPECT_EQ((uint32_t)getppid(), Platform_GetParentProcessId((uint32_t)getpid()));
    // Far above the largest process id Linux gives out (4194304), so no process can have it.
    EXPECT_EQ(0u, Platform_GetParentProcessId(0x7ffffff0u));
    char image[PLATFORM_PROCESS_PATHSIZE];
    char self[4096];
    // readlink writes no end mark, so one byte is kept free for the zero set below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    EXPECT_EQ(1, Platform_ProcessGetImagePath((uint32_t)getpid(), image));
    EXPECT_STREQ(self, image);
    EXPECT_EQ(0, Platform_ProcessGetImagePath(0x7ffffff0u, image));
    EXPECT_STREQ("", image);
    // A program whose file is gone keeps its path, without the kernel's
    // mark; a ')' in its name does not shift the fields of its stat line.
    std::string copy = Dir + "/orb) R 1 (gone";
    // The name has 14 characters and fits the 15 the kernel keeps, so the stat line holds "(orb) R
    // 1 (gone)". A reader that stopped at the first ')' would take R as the state and 1 as the
    // parent.
    ASSERT_EQ(0, system(("cp /bin/sleep '" + copy + "'").c_str()));
    ProcessHandle *process = NULL;
    ASSERT_EQ(1, Platform_Execute(copy.c_str(), "60", "", 0x10, &process));
    // From here on the kernel adds " (deleted)" to the link that names the program.
    unlink(copy.c_str());
    EXPECT_EQ(1, Platform_ProcessGetImagePath(Platform_ProcessGetId(process), image));
    EXPECT_EQ(copy, image);
    EXPECT_EQ((uint32_t)getpid(), Platform_GetParentProcessId(Platform_ProcessGetId(process)));
    Platform_ProcessTerminate(Platform_ProcessGetId(process), 0);
    WaitEnded(process);
    Platform_ProcessClose(&process);
    // A path longer than the entry's text is not handed out cut.
    std::string deep = Dir + "/" + std::string(150, 'd') + "/" + std::string(150, 'e');
    ASSERT_EQ(0, system(("mkdir -p " + deep + " && cp /bin/sleep " + deep + "/s").c_str()));
    ASSERT_EQ(1, Platform_Execute((deep + "/s").c_str(), "60", "", 0x10, &process));
    EXPECT_EQ(0, Platform_ProcessGetImagePath(Platform_ProcessGetId(process), image));
    EXPECT_STREQ("", image);
    Platform_ProcessTerminate(Platform_ProcessGetId(process), 0);
    WaitEnded(process);
    Platform_ProcessClose(&process);
    // No device paths here.
    EXPECT_EQ(0, Platform_ConvertDevicePath("\\Device\\HarddiskVolume1\\x", image));
    EXPECT_STREQ("", image);
}

TEST_F(ProcessTest, WalkIsOrderedAndFindAgreesWithPgrep) {
    // At most nine characters, within the 15 the kernel keeps of a process name, so pgrep -x can
    // match it whole.
    std::string name = "orbf" + std::to_string(getpid() % 100000);
    std::string copy = Dir + "/" + name;
    ASSERT_EQ(0, system(("cp /bin/sleep " + copy).c_str()));
    ProcessHandle *process = NULL;
    ASSERT_EQ(1, Platform_Execute(copy.c_str(), "60", "", 0x10, &process));

    ProcessEntry entry;
    PlatformProcessSnapshot *snapshot = NULL;
    ASSERT_EQ(1, Platform_ProcessEnumFirst(&entry, &snapshot));
    uint32_t last = 0, count = 0;
    bool sawSelf = false;
    do {
        // Strictly rising from 0, which rules out duplicates and the id 0 as well as a wrong
        // order.
        EXPECT_GT(entry.ProcessId, last);
        last = entry.ProcessId;
        count++;
        if (entry.ProcessId == (uint32_t)getpid()) {
            sawSelf = true;
            EXPECT_EQ((uint32_t)getppid(), entry.ParentProcessId);
        }
    } while (Platform_ProcessEnumNext(snapshot, &entry));
    EXPECT_EQ(1, Platform_ProcessEnumClose(&snapshot));
    EXPECT_EQ(nullptr, snapshot);
    EXPECT_TRUE(sawSelf);
    EXPECT_GT(count, 1u);

    // Searching in capitals shows that the search ignores case.
    std::string upper = name;
    String_ToUpper(upper.data());
    uint64_t found = 0;
    EXPECT_EQ(1, Platform_ProcessFind(upper.c_str(), &found));
    std::string pgrep = RunCommand("pgrep -x " + name);
    // pgrep prints one id per line, so this also shows that just one process has the name.
    EXPECT_EQ(std::to_string(found) + "\n", pgrep);
    EXPECT_EQ(Platform_ProcessGetId(process), (uint32_t)found);
    EXPECT_EQ(0, Platform_ProcessFind("no-such-program-anywhere", &found));
    EXPECT_EQ(0u, found);
    // An empty name finds nothing: page script must not reach an arbitrary
    // process (and the close-process task terminate it) by asking for "".
    found = 7;
    // Preset to 7 above, so the 0 below shows that a failed search clears the result.
    EXPECT_EQ(0, Platform_ProcessFind("", &found));
    EXPECT_EQ(0u, found);

    Platform_ProcessTerminate(Platform_ProcessGetId(process), 0);
    WaitEnded(process);
    Platform_ProcessClose(&process);
}

TEST_F(ProcessTest, HandleWithoutProcessIsNotRunning) {
    // A document goes to xdg-open and hands back a handle without a process.
    if (access("/usr/bin/xdg-open", X_OK) != 0)
        GTEST_SKIP() << "needs xdg-open";
    std::string document = Dir + "/note.txt";
    { std::ofstream(document) << "text\n"; }
    // xdg-open may hand the document to this program, which ends at once and shows nothing.
    setenv("BROWSER", "/bin/true", 1);
    struct passwd *user = getpwnam("orbuser");
    // Root needs a named desktop user here, since documents are not opened as root.
    if (geteuid() == 0 && user != NULL)
        setenv("SUDO_UID", std::to_string(user->pw_uid).c_str(), 1);
    ProcessHandle *process = NULL;
    int answer = Platform_Execute(document.c_str(), "", "", 0x10, &process);
    unsetenv("SUDO_UID");
    unsetenv("BROWSER");
    if (geteuid() == 0 && user == NULL)
        GTEST_SKIP() << "needs the user orbuser as root";
    ASSERT_EQ(1, answer);
    EXPECT_EQ(0u, Platform_ProcessGetId(process));
    // The start succeeded but there is no process to follow, so the handle counts as ended with
    // exit code 0.
    EXPECT_EQ(0, Platform_ProcessIsRunning(process));
    uint32_t code = 9;
    EXPECT_EQ(1, Platform_ProcessGetExitCode(process, &code));
    EXPECT_EQ(0u, code);
    Platform_ProcessClose(&process);
}

TEST_F(ProcessTest, NoXServerFindsNoWindow) {
    const char *saved = getenv("DISPLAY");
    // Copied, because the text getenv points to may be gone once the variable is changed.
    std::string keep = saved != NULL ? saved : "";
    uint64_t window = 5;
    unsetenv("DISPLAY");
    EXPECT_EQ(0, Platform_FindWindow(NULL, "anything", 0, &window));
    EXPECT_EQ(0u, window);
    EXPECT_EQ(50u, Platform_GetLastError());
    for (const char *display : {":7931", "remote.example:0", ":"}) {
        setenv("DISPLAY", display, 1);
        // The result pointer may be NULL when just the answer matters.
        EXPECT_EQ(0, Platform_FindWindow("x", "y", 0, NULL)) << display;
    }
    if (saved != NULL)
        setenv("DISPLAY", keep.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

// Xvfb on a free display, reached only with the cookie of its own
// authority file, which the test writes.
class WindowTest : public ProcessTest {
   protected:
    void SetUp() override {
        // Comes first because the authority file is written into Dir. After a skip below, TearDown
        // still runs, hence its checks of the pids and of Started.
        ProcessTest::SetUp();
        if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xmessage", X_OK) != 0 ||
            access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb, xmessage and xdotool";
        // Starts between 100 and 499 depending on the process id, so runs side by side seldom try
        // the same number. A display counts as free when neither its socket nor its lock file
        // exists.
        for (Number = 100 + getpid() % 400; Number < 1000; Number++)
            if (access(("/tmp/.X11-unix/X" + std::to_string(Number)).c_str(), F_OK) != 0 &&
                access(("/tmp/.X" + std::to_string(Number) + "-lock").c_str(), F_OK) != 0)
                break;
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        std::string number = std::to_string(Number);
        std::string record;
        // Fields of an authority file have a two-byte length, high byte first, and then the bytes:
        // "100" becomes 00 03 31 30 30.
        auto counted = [&record](const std::string &field) {
            record += (char)(field.size() >> 8);
            record += (char)(field.size() & 0xff);
            record += field;
        };
        // The family is the two-byte number 0x0100. The bytes are added as characters, because a
        // string literal holding just a zero would add nothing.
        record += '\x01';
        record += '\x00';  // family local
        counted(host);
        counted(number);
        counted("MIT-MAGIC-COOKIE-1");
        std::string cookie;
        for (int i = 0; i < 16; i++) cookie += (char)(rand() & 0xff);
        counted(cookie);
        Authority = Dir + "/Xauthority";
        std::ofstream(Authority, std::ios::binary) << record;
        if (!Server.Start({"Xvfb", ":" + number, "-auth", Authority, "-nolisten", "tcp"}))
            GTEST_SKIP() << "Xvfb cannot start";
        std::string socket = "/tmp/.X11-unix/X" + number;
        // Waits up to about 10 seconds for the socket, which shows that the server has started.
        for (int i = 0; i < 2000 && access(socket.c_str(), F_OK) != 0; i++) usleep(5000);
        if (access(socket.c_str(), F_OK) != 0)
            GTEST_SKIP() << "Xvfb did not start: " << Server.ReadLine();
        const char *saved = getenv("DISPLAY");
        SavedDisplay = saved != NULL ? saved : "";
        // Kept apart from the text, so a variable that was unset is not put back as an empty one.
        HadDisplay = saved != NULL;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv("XAUTHORITY", Authority.c_str(), 1);
        // Set last, so TearDown touches the environment only if it was changed here.
        Started = true;
    }
    void TearDown() override {
        // The window's program ends before its server, and both are reaped here so they do not
        // stay zombies.
        if (Message.Pid > 0) {
            kill(Message.Pid, SIGTERM);
            waitpid(Message.Pid, NULL, 0);
        }
        if (Server.Pid > 0) {
            kill(Server.Pid, SIGTERM);
            waitpid(Server.Pid, NULL, 0);
        }
        if (Started) {
            if (HadDisplay)
                setenv("DISPLAY", SavedDisplay.c_str(), 1);
            else
                unsetenv("DISPLAY");
            unsetenv("XAUTHORITY");
        }
        // Comes last because it removes Dir, which holds the server's authority file.
        ProcessTest::TearDown();
    }
    int Number = 0;
    std::string Authority, SavedDisplay;
    bool HadDisplay = false, Started = false;
    ChildProcess Server, Message;
};

TEST_F(WindowTest, FindsXmessageWindowsByClassAndTitle) {
    std::string name = "orbwin" + std::to_string(getpid());
    std::string title = "Orb Title " + std::to_string(getpid());
    ASSERT_TRUE(Message.Start({"xmessage", "-name", name, "-title", title, "hello"}));
    // --sync waits until the window exists; without it the search could run before xmessage has
    // opened one.
    std::string ids = RunCommand("xdotool search --sync --classname " + name);
    ASSERT_FALSE(ids.empty());
    uint64_t expected = strtoull(ids.c_str(), NULL, 10);

    uint64_t window = 0;
    // The first text is the title and the second the class, with NULL for no condition. The class
    // text matches the instance name given with -name as well as the class itself, as the search
    // for "Xmessage" shows.
    EXPECT_EQ(1, Platform_FindWindow(NULL, name.c_str(), 1, &window));
    EXPECT_EQ(expected, window);
    EXPECT_EQ(1, Platform_FindWindow(title.c_str(), NULL, 1, &window));
    EXPECT_EQ(expected, window);
    EXPECT_EQ(1, Platform_FindWindow(NULL, "Xmessage", 1, NULL));
    EXPECT_EQ(0, Platform_FindWindow("No such title", "no-such-class", 0, &window));
    EXPECT_EQ(0u, window);

    // An unmapped window is found only when hidden ones count.
    RunCommand("xdotool windowunmap --sync " + std::to_string(expected));
    // With 1 as the third argument just mapped windows count; with 0 the same window is found
    // again.
    EXPECT_EQ(0, Platform_FindWindow(NULL, name.c_str(), 1, &window));
    EXPECT_EQ(1, Platform_FindWindow(NULL, name.c_str(), 0, &window));
    EXPECT_EQ(expected, window);

    // Without the display's cookie the server refuses us.
    std::string wrong = Dir + "/wrong";
    // An empty file holds no cookie, so the connection is refused although the window still
    // exists.
    std::ofstream(wrong) << "";
    setenv("XAUTHORITY", wrong.c_str(), 1);
    EXPECT_EQ(0, Platform_FindWindow(NULL, name.c_str(), 0, &window));
    setenv("XAUTHORITY", Authority.c_str(), 1);
}

TEST_F(ProcessTest, ShellOpenHandsTheTextToXdgOpenAsTheDesktopUser) {
    struct passwd *user = getpwnam("orbuser");
    if (access("/usr/bin/xdg-open", X_OK) != 0 || (geteuid() == 0 && user == NULL))
        GTEST_SKIP() << "needs xdg-open (and the user orbuser as root)";
    // The browser xdg-open picks from BROWSER records who it ran as and what.
    std::string browser = Dir + "/browser";
    std::string said = Dir + "/opened";
    {
        // Written under another name and then renamed, so the loop that waits for the file cannot
        // read it half written.
        std::ofstream(browser) << "#!/bin/sh\necho \"$(id -u) $1\" > " << said << ".part && mv "
                               << said << ".part " << said << "\n";
    }
    chmod(browser.c_str(), 0755);
    setenv("BROWSER", browser.c_str(), 1);
    const char *saved = getenv("XDG_CURRENT_DESKTOP");
    std::string keep = saved != NULL ? saved : "";
    // Without a known desktop xdg-open takes its generic way, which uses BROWSER.
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    if (geteuid() == 0) {  // no desktop user: nothing runs as root instead
        EXPECT_EQ(0, Platform_ShellOpen("https://example.invalid/a b?c=1;d"));
    }
    // A text that starts with a dash would be an option to xdg-open, so it is refused, and so is
    // an empty one.
    EXPECT_EQ(0, Platform_ShellOpen("--help"));
    EXPECT_EQ(0, Platform_ShellOpen(""));
    if (geteuid() == 0)
        setenv("SUDO_UID", std::to_string(user->pw_uid).c_str(), 1);
    // The blank, the question mark and the semicolon would be split or interpreted by a shell;
    // they must arrive unchanged as one argument.
    int answer = Platform_ShellOpen("https://example.invalid/a b?c=1;d");
    unsetenv("SUDO_UID");
    // The call does not wait for the browser, so the test polls for its file for up to about 15
    // seconds.
    for (int i = 0; i < 3000 && !CoreTest_FileExists(said); i++) usleep(5000);
    unsetenv("BROWSER");
    if (saved != NULL)
        setenv("XDG_CURRENT_DESKTOP", keep.c_str(), 1);
    EXPECT_EQ(1, answer);
    std::string expected = geteuid() == 0 ? std::to_string(user->pw_uid) : std::to_string(getuid());
    EXPECT_EQ(expected + " https://example.invalid/a b?c=1;d\n", CoreTest_ReadFile(said));
}

}  // namespace
