// Crash reports end to end: faulting programs leave the dump and the header
// in the private folder and start the report instance; the handler
// allocates nothing; the header as python3 reads it; the report mode of the
// host executable against a python3 crash sink, answered by a stand-in for
// the dialog program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/crash.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"

namespace fs = std::filesystem;

namespace {

// The test build's own host program; the build passes HOST_BINARY_DIR as a string literal, so the
// two literals join at compile time.
const std::string kHost = HOST_BINARY_DIR "/host/host";
// The sanitizer's own signal stacks off: a thread of ours must bring one.
const std::string kEnv = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:use_sigaltstack=0 ";

// Polls twenty times a second, so 10 seconds means up to 200 looks. The wait is needed because a
// faulting program can be gone while the process it started is still working. The look after the
// loop counts a file that appeared during the last sleep; with 0 seconds it is the single look.
bool WaitForFile(const std::string &path, int seconds) {
    for (int i = 0; i < seconds * 20 && !CoreTest_FileExists(path); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return CoreTest_FileExists(path);
}

// Uses lstat, so a link shows its own mode and not that of its target. A missing path gives 0,
// which fails any comparison with 0700 or 0600. The mask keeps the set-id and sticky bits too, so
// equality also proves that these are clear.
uint32_t Mode(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// Must spell the folder as the program under test does, since the tests both look in it and plant
// it beforehand. With temp "/t" and effective user 1000 it is "/t/host-crash-1000".
std::string DumpFolder(const std::string &temp) {
    return temp + "/host-crash-" + std::to_string(geteuid());
}

// Names in the folder with the extension, sorted.
std::vector<std::string> FilesWith(const std::string &folder, const std::string &extension) {
    std::vector<std::string> names;
    // With an error code the iterator does not throw for a folder that cannot be opened; the
    // result is then an empty list.
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == extension)
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(CrashHandler, AFaultLeavesPrivateFilesStartsTheReportAndExits255) {
    // The fatal-error path ("crash" from page script) leaves a report too;
    // with a log file the report instance logs as well.
    struct Case {
        // The fault and mode become the victim's first and second arguments. An empty mode
        // vanishes in the unquoted shell command, so the victim gets one argument and does not log
        // to a file.
        const char *fault;
        const char *mode;
    } cases[] = {{"segv", ""},      {"abort", ""},    {"fpe", ""},  {"fatal", ""},
                 {"segv", "debug"}, {"overflow", ""}, {"macro", ""}};
    for (const Case &c : cases) {
        // Joined, "segv" with "debug" gives "segvdebug", so the two segv cases ask for differently
        // named folders.
        std::string name = std::string(c.fault) + c.mode;
        SCOPED_TRACE(name);
        std::string temp = CoreTest_TempDir(name.c_str());
        int status = -1;
        // TMPDIR decides both where the dump folder is made and where the report instance, which
        // inherits it, writes its arguments. The victim's error output is joined in so that a
        // failed check can show it.
        std::string out =
            CoreTest_RunCommand(kEnv + "HOME='" + temp + "' TMPDIR='" + temp +
                                    "' '" CRASH_VICTIM "' " + c.fault + " " + c.mode + " 2>&1",
                                &status);
        EXPECT_EQ(255, status) << out;
        std::string folder = DumpFolder(temp);
        EXPECT_EQ(0700u, Mode(folder));
        std::vector<std::string> dumps = FilesWith(folder, ".dmp");
        // Has to stop the test on failure, because the first element is read below. Exactly one
        // dump also shows that the handler did not run twice.
        ASSERT_EQ(1u, dumps.size()) << out;
        // The lists hold names without extension, so equality means that the dump and the header
        // share one id.
        EXPECT_EQ(dumps, FilesWith(folder, ".hdr"));
        const std::string id = dumps[0];
        EXPECT_TRUE(Crash_IsValidId(id.c_str())) << id;
        EXPECT_EQ(0600u, Mode(folder + "/" + id + ".dmp"));
        EXPECT_EQ(0600u, Mode(folder + "/" + id + ".hdr"));
        std::string dump = CoreTest_ReadFile(folder + "/" + id + ".dmp");
        // A reverse search from position 0 can match only at the start, which makes it a prefix
        // test.
        EXPECT_EQ(0u, dump.rfind("HOSTDUMP1\n", 0));
        EXPECT_NE(std::string::npos, dump.find("REGS"));
        EXPECT_NE(std::string::npos, dump.find("crash_victim")) << "the maps name the program";
        // xxd, independently: the header's first twelve bytes.
        std::string head = CoreTest_RunCommand("xxd -l 12 -p '" + folder + "/" + id + ".hdr'");
        // The bytes are "ORB_" (4f52425f), "VER_" (5645525f), then "1.0" and a NUL (312e3000).
        EXPECT_EQ("4f52425f5645525f312e3000\n", head);
        // A macro added on any thread after start is in the header.
        EXPECT_EQ(
            name == "macro",
            CoreTest_ReadFile(folder + "/" + id + ".hdr").find("\"LateMacro\":\"added-late\"") !=
                std::string::npos);
        // The report instance writes "reported.tmp" and renames it at the end, so a file seen
        // under the final name is complete.
        ASSERT_TRUE(WaitForFile(temp + "/reported", 10));
        std::string reported = CoreTest_ReadFile(temp + "/reported");
        // The victim writes one argument per line, so this prefix fixes the order as well as the
        // values. The server switch is passed even with an empty value.
        EXPECT_EQ(0u, reported.rfind("--crashreport\n--server=\n--id=" + id + "\n--title=", 0))
            << reported;
        EXPECT_NE(std::string::npos, reported.find("\n--debugfileid=crash\n")) << reported;
        // The newlines on both sides keep "--debugfileid=crash" from being taken for "--debug".
        EXPECT_EQ(c.mode[0] != 0, reported.find("\n--debug\n") != std::string::npos) << reported;
    }
}

// The handler alone, in a program without sanitizers whose malloc family
// reports every call made after arming.
TEST(CrashHandler, TheHandlerAllocatesNothing) {
    std::string dir = CoreTest_TempDir("plain");
    int status = -1;
    std::string out = CoreTest_RunCommand("'" CRASH_PLAIN "' '" + dir + "' 2>&1", &status);
    EXPECT_EQ(255, status) << out;
    // Existence is checked apart from the content: the program creates this file just before
    // arming, so a missing file would mean that nothing was being recorded, not that nothing was
    // allocated.
    EXPECT_TRUE(CoreTest_FileExists(dir + "/allocations"));
    EXPECT_EQ("", CoreTest_ReadFile(dir + "/allocations"));
    EXPECT_EQ(0600u, Mode(dir + "/id.dmp"));
    // The length is given because the text has a NUL inside: 12 bytes of version with its NUL, 2
    // of "{}" and the final NUL make 15. Without it the string would end after 11.
    EXPECT_EQ(std::string("ORB_VER_1.0\0{}\0", 15), CoreTest_ReadFile(dir + "/id.hdr"));
    EXPECT_TRUE(WaitForFile(dir + "/started", 10));
}

// An id becomes part of a file name in the dump folder, so a separator or a dot could lead out of
// it: "../x" would name "x.dmp" one level up. The limit is tried on both sides, 64 characters
// accepted and 65 refused.
TEST(CrashIds, OnlyShortPlainNamesAreIds) {
    struct Case {
        std::string id;
        int valid;
    } cases[] = {
        {"0123abcdef", 1},
        {"A-b-9", 1},
        {std::string(64, 'a'), 1},
        {std::string(65, 'a'), 0},
        {"", 0},
        {"../x", 0},
        {"a/b", 0},
        {"a.b", 0},
        {"a b", 0},
        {"a\nb", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.valid, Crash_IsValidId(c.id.c_str()));
    }
}

class CrashHeaderTest : public CoreTest {
   protected:
    CrashHeaderTest() : CoreTest(0, "platform") {}
};

// Of the five macros, "customerid" fills the fixed key CustomerID, while "AppVersion" and "os"
// give way to the built-in entries: 9.9 is not shown and no second "os" key appears. "apiToken"
// keeps its key but loses its value, and "Quote" must survive JSON escaping. Keys without a fixed
// place come last.
TEST_F(CrashHeaderTest, KeysInOrderSpellingsVersionAndHiddenSecrets) {
    Dictionary *macros = NULL;
    ASSERT_EQ(1, Dictionary_Create(&macros));
    Dictionary_SetString(macros, "customerid", "%s", "c-1");
    Dictionary_SetString(macros, "AppVersion", "%s", "9.9");
    Dictionary_SetString(macros, "apiToken", "%s", "s3cret");
    Dictionary_SetString(macros, "os", "%s", "other");
    Dictionary_SetString(macros, "Quote", "%s", "a\"b\\c");
    char *bytes = NULL;
    int32_t length = 0;
    ASSERT_EQ(1, Crash_BuildHeader("/opt/app/host", macros, &bytes, &length));
    // Copied by length, since the NUL after the version would end a plain C string. The builder's
    // buffer belongs to the caller and is released with the same length and heap it came with.
    std::string header(bytes, (size_t)length);
    MEMORY_FREE(bytes, length, MEMORY_HEAP);
    Dictionary_Delete(&macros);
    ASSERT_EQ(0u, header.rfind(std::string("ORB_VER_1.0\0{", 13), 0));
    ASSERT_EQ('\0', header.back());
    std::string dir = CoreTest_TempDir("header");
    CoreTest_WriteFile(dir + "/h", header);
    int status = -1;
    // An independent JSON reader judges the bytes: the slice drops the 12 leading bytes and the
    // closing NUL. Loading keeps the keys in file order, so the printed list checks the order. The
    // script sits in single shell quotes and therefore uses only double quotes itself; a failed
    // assert ends python with a nonzero status.
    std::string out = CoreTest_RunCommand(
        "python3 -c 'import json,sys\n"
        "b = open(sys.argv[1], \"rb\").read()\n"
        "assert b[:12] == b\"ORB_VER_1.0\\0\" and b[-1:] == b\"\\0\"\n"
        "d = json.loads(b[12:-1].decode(\"utf-8\"))\n"
        "print(\",\".join(d.keys()))\n"
        "print(d[\"ModuleFilename\"], d[\"ModuleDirectory\"], d[\"AppVersion\"], "
        "d[\"CustomerID\"], d[\"apiToken\"], d[\"Quote\"])' '" +
            dir + "/h' 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    // The directory keeps its final slash: "/opt/app/host" gives "/opt/app/".
    EXPECT_EQ(
        "ModuleFilename,ModuleDirectory,OS,OSVersion,AppVersion,AppID,CustomerID,apiToken,Quote\n"
        "/opt/app/host /opt/app/ 5.1.9.54 c-1 (hidden) a\"b\\c\n",
        out);
}

// Shutdown gives the signals and the alternate stack back as they were.
TEST_F(CrashHeaderTest, ShutdownRestoresTheHandlersAndTheStack) {
    std::string temp = CoreTest_TempDir("restore");
    const char *old = getenv("TMPDIR");
    // The value is copied because setenv may make the pointer from getenv invalid. The pointer
    // itself is later only compared with null, to tell an unset variable from an empty one.
    std::string saved = old != nullptr ? old : "";
    // Has to come before enabling, so that the dump folder is made under the test's folder.
    setenv("TMPDIR", temp.c_str(), 1);
    struct sigaction before, during, after;
    stack_t stackBefore, stackDuring, stackAfter;
    // With NULL for the new setting both calls only read the present one.
    sigaction(SIGSEGV, NULL, &before);
    sigaltstack(NULL, &stackBefore);
    ASSERT_EQ(1, Crash_Enable());
    sigaction(SIGSEGV, NULL, &during);
    sigaltstack(NULL, &stackDuring);
    EXPECT_NE((void *)before.sa_sigaction, (void *)during.sa_sigaction);
    // A clear disable flag means that an alternate stack is in place; the handler needs one to run
    // at all after a thread has used up its own stack.
    EXPECT_FALSE(stackDuring.ss_flags & SS_DISABLE);
    EXPECT_EQ(1, Crash_Shutdown());
    sigaction(SIGSEGV, NULL, &after);
    sigaltstack(NULL, &stackAfter);
    EXPECT_EQ((void *)before.sa_sigaction, (void *)after.sa_sigaction);
    EXPECT_EQ(stackBefore.ss_sp, stackAfter.ss_sp);
    EXPECT_EQ(stackBefore.ss_flags & SS_DISABLE, stackAfter.ss_flags & SS_DISABLE);
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(CrashHeaderTest, WithoutTheChromiumEngineReportingStaysOff) {
    std::string dir = CoreTest_TempDir("log");
    ASSERT_EQ(1, Debug_SetFlags((dir + "/log.txt").c_str(), DEBUG_FILE));
    // The name is asked for and not assumed to be the one passed in, as the log may be opened
    // under another.
    char logName[CORE_PATHSIZE] = "";
    Debug_GetLogFileName(logName, sizeof(logName));
    EXPECT_EQ(0, Crash_Init());
    // Shutdown must succeed even though the start was refused, so callers need not remember which
    // happened.
    EXPECT_EQ(1, Crash_Shutdown());
    Debug_SetFlags(NULL, 0);
    EXPECT_NE(std::string::npos,
              CoreTest_ReadFile(logName).find("Crash reporting requires CEF to be enabled\n"));
}

// Report mode ------------------------------------------------------------------

namespace {

// Answers every POST with the status given, keeping the body and its type.
const char kSink[] =
    "import http.server, sys\n"
    "code, folder = int(sys.argv[1]), sys.argv[2]\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        n = int(self.headers.get('Content-Length', '0'))\n"
    "        open(folder + '/body', 'wb').write(self.rfile.read(n))\n"
    "        open(folder + '/type', 'w').write(self.headers.get('Content-Type', ''))\n"
    "        self.send_response(code)\n"
    "        self.send_header('Content-Length', '0')\n"
    "        self.end_headers()\n"
    "    def log_message(self, *a):\n"
    "        pass\n"
    "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
    "open(folder + '/port.tmp', 'w').write(str(s.server_address[1]))\n"
    "import os; os.rename(folder + '/port.tmp', folder + '/port')\n"
    "s.serve_forever()\n";

// Lays out a private folder tree with one stored report and a dialog program, then runs the real
// host against it. StartSink has to come before Report, which reads the server's address; without
// it the address is a loopback port where no sink of ours listens.
class CrashReportTest : public ::testing::Test {
   protected:
    void SetUp() override {
        Dir = CoreTest_TempDir("report");
        Temp = Dir + "/tmp";
        fs::create_directories(Temp);
        Folder = DumpFolder(Temp);
        fs::create_directories(Folder);
        // Sets 0700, the mode the crash handler gives the folder, whatever the umask left after
        // creation.
        fs::permissions(Folder, fs::perms::owner_all);
        CoreTest_WriteFile(Folder + "/" + Id + ".hdr", std::string("ORB_VER_1.0\0{}\0", 15));
        // With the header this makes a body of 70015 bytes, more than 64 KiB, so the later
        // comparison also covers a body beyond that size.
        CoreTest_WriteFile(Folder + "/" + Id + ".dmp", CoreTest_PatternBytes(70000, 7));
        CoreTest_WriteFile(Dir + "/sink.py", kSink);
        // The dialog program: records its arguments, answers by exit code.
        Zenity = Dir + "/zenity";
        CoreTest_WriteFile(Zenity,
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/asked\"\n"
                           "exit \"$(cat \"$(dirname \"$0\")/answer\")\"\n");
        // Without the execute bit the script could not be started as a program.
        fs::permissions(Zenity, fs::perms::owner_all);
    }
    void TearDown() override {
        // Tests that start no sink leave -1 here, and "kill -1" would signal every process the
        // user may reach.
        if (SinkPid > 0)
            CoreTest_RunCommand("kill " + std::to_string(SinkPid));
    }
    // The shell starts the sink in the background and prints its process id. Its output goes to
    // /dev/null, since it would otherwise hold the command's pipe open. The system picks a free
    // port, so parallel runs do not collide. The "port" file is renamed into place after the
    // server has bound, so once seen it is complete. Returns void because ASSERT_TRUE requires it.
    void StartSink(int code) {
        std::string pid =
            CoreTest_RunCommand("python3 '" + Dir + "/sink.py' " + std::to_string(code) + " '" +
                                Dir + "' >/dev/null 2>&1 & echo $!");
        SinkPid = std::stoi(pid);
        ASSERT_TRUE(WaitForFile(Dir + "/port", 10));
        Server = "http://127.0.0.1:" + CoreTest_ReadFile(Dir + "/port") + "/";
    }
    // The answer is the dialog program's exit code: "0" is yes and "1" is no. Both display
    // variables are emptied, so without the dialog switch there is nobody to ask. The id goes into
    // the command unquoted and must hold no shell characters.
    int Report(const std::string &answer, const std::string &id, bool withDialog = true) {
        CoreTest_WriteFile(Dir + "/answer", answer);
        int status = -1;
        Output = CoreTest_RunCommand(
            kEnv + "CI=1 DISPLAY= WAYLAND_DISPLAY= TMPDIR='" + Temp + "' '" + kHost +
                "' --crashreport --title=Crash '--message=Send it?' --server=" +
                (Server.empty() ? "http://127.0.0.1:9/" : Server) + " --id=" + id +
                (withDialog ? " --dialog-zenity=" + Zenity : "") + " 2>&1",
            &status);
        return status;
    }
    // Not the opposite of Gone: if just one of the two files is left, both return false, so a
    // half-done deletion fails either check.
    bool Kept() {
        return CoreTest_FileExists(Folder + "/" + Id + ".dmp") &&
               CoreTest_FileExists(Folder + "/" + Id + ".hdr");
    }
    bool Gone() {
        return !CoreTest_FileExists(Folder + "/" + Id + ".dmp") &&
               !CoreTest_FileExists(Folder + "/" + Id + ".hdr");
    }
    const std::string Id = "0123456789abcdef0123456789abcdef";
    std::string Dir, Temp, Folder, Zenity, Server, Output;
    int SinkPid = -1;
};

}  // namespace

TEST_F(CrashReportTest, YesPostsHeaderThenDumpAnd200DeletesBoth) {
    // Read before the run, because success deletes both files.
    std::string expected = CoreTest_ReadFile(Folder + "/" + Id + ".hdr") +
                           CoreTest_ReadFile(Folder + "/" + Id + ".dmp");
    StartSink(200);
    EXPECT_EQ(0, Report("0", Id)) << Output;
    EXPECT_TRUE(Gone());
    // Compared as a plain truth so that a mismatch does not print 70 KB of binary data.
    EXPECT_TRUE(CoreTest_ReadFile(Dir + "/body") == expected);
    EXPECT_EQ("binary/octet-stream", CoreTest_ReadFile(Dir + "/type"));
    std::string asked = CoreTest_ReadFile(Dir + "/asked");
    EXPECT_NE(std::string::npos, asked.find("--question")) << asked;
    EXPECT_NE(std::string::npos, asked.find("Send it?")) << asked;
}

TEST_F(CrashReportTest, AServerError500KeepsBoth) {
    StartSink(500);
    // The exit code is 0 although the server refused; the stored body proves that the report was
    // sent, and only the kept files show the refusal.
    EXPECT_EQ(0, Report("0", Id)) << Output;
    EXPECT_TRUE(CoreTest_FileExists(Dir + "/body"));
    EXPECT_TRUE(Kept());
}

TEST_F(CrashReportTest, NoDeletesBothWithoutSending) {
    EXPECT_EQ(0, Report("1", Id)) << Output;
    EXPECT_TRUE(Gone());
}

TEST_F(CrashReportTest, AMissingDumpSendsNothing) {
    // The sink runs so that a missing body means nothing was sent, not that nobody was listening.
    StartSink(200);
    fs::remove(Folder + "/" + Id + ".dmp");
    EXPECT_EQ(1, Report("0", Id)) << Output;
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/body"));
    EXPECT_TRUE(CoreTest_FileExists(Folder + "/" + Id + ".hdr"));
}

TEST_F(CrashReportTest, NobodyToAskIsNoConsentAndTouchesNothing) {
    // The stored answer is yes, yet it must have no effect, as no dialog program is there to give
    // it.
    EXPECT_EQ(1, Report("0", Id, false)) << Output;
    EXPECT_TRUE(Kept());
}

TEST_F(CrashReportTest, AnIdThatIsNoPlainNameEndsWith1TouchingNothing) {
    // From the dump folder "../x" leads to these files, and so does "a/../../x" when resolved by
    // name; "..%2Fx" would if it were decoded.
    CoreTest_WriteFile(Temp + "/x.dmp", "other");
    CoreTest_WriteFile(Temp + "/x.hdr", "other");
    for (const char *id : {"../x", "..%2Fx", "a/../../x"}) {
        SCOPED_TRACE(id);
        // Answering no deletes a report, so an accepted id would cost the files planted above.
        EXPECT_EQ(1, Report("1", id)) << Output;
        EXPECT_FALSE(CoreTest_FileExists(Dir + "/asked")) << "no question asked";
        EXPECT_EQ("other", CoreTest_ReadFile(Temp + "/x.dmp"));
        EXPECT_EQ("other", CoreTest_ReadFile(Temp + "/x.hdr"));
        EXPECT_TRUE(Kept());
    }
}

// The dump folder must be ours alone: a folder others can enter, or a link
// planted at its name, turns reporting off and nothing is written.
TEST(CrashHandler, AnOpenOrPlantedDumpFolderTurnsReportingOff) {
    struct Case {
        const char *what;
        bool link;
    } cases[] = {{"open folder", false}, {"planted link", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string temp = CoreTest_TempDir(c.link ? "link" : "open");
        std::string elsewhere = temp + "/elsewhere";
        fs::create_directories(elsewhere);
        if (c.link) {
            // The target is private itself, so only the link can be the reason for the refusal.
            fs::permissions(elsewhere, fs::perms::owner_all);
            fs::create_directory_symlink(elsewhere, DumpFolder(temp));
        } else {
            fs::create_directories(DumpFolder(temp));
            fs::permissions(DumpFolder(temp), fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
        }
        int status = -1;
        std::string out = CoreTest_RunCommand(
            kEnv + "TMPDIR='" + temp + "' '" CRASH_VICTIM "' segv 2>&1", &status);
        // The victim returns 3 when reporting cannot be enabled, before it reaches the fault; 255
        // would mean that the handler ran.
        EXPECT_EQ(3, status) << out;
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(FilesWith(DumpFolder(temp), ".dmp").empty());
    }
}
