// Developer log: file names, truncation and append, stamps, the error twin,
// the failed-open back-off, options, verbose categories, trace lines, hex
// dumps, the fatal path and the start banner's version lines.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/sync.h"
#include "core/ticks.h"
#include "support/core_fixture.h"
#include "support/fatal.h"
#include "support/manualclock.h"
#include "core/cmdline.h"
#include "core/text.h"
#include "core/system.h"

namespace {

// Gives today's local date as month.day.year with leading zeros, the form the DEBUG_PERDAY file
// names are expected to carry. The text is ten characters and a NUL, so the 16 bytes leave room.
std::string LocalDate() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char text[16];
    strftime(text, sizeof(text), "%m.%d.%Y", &tm);
    return text;
}

const std::regex kStamp("\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d ");

// Fixture that gives a test a folder of its own kind and one log path in it. Tests pass Path to
// Debug_SetFlags, write, call Debug_SetFlags(nullptr, 0) and then read the file back.
class LogTest : public CoreTest {
   protected:
    // The base set-up comes first because the Debug_ calls in the tests need the core it brings
    // up; ExitCodeIsKept shows that its teardown takes the core down again.
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("log");
        Path = Dir + "/host.developer.log";
    }
    // Outputs are switched off while the core still exists, in the reverse order of SetUp. It also
    // covers a test that left early through a failed ASSERT with its log still open.
    void TearDown() override {
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    std::string Dir;
    std::string Path;
};

}  // namespace

// Checks how id, date and process number are put between the base name and its extension. The
// order is date, id, process: with all three, "host.developer.log" becomes "host.developer.", the
// date, ".elevated.P", the pid and ".log". A base without an extension, such as "devlog", gets
// ".log", while "notes.txt" keeps its own.
TEST_F(LogTest, FileNameCarriesDateIdProcessAndExtension) {
    const std::string pid = std::to_string(getpid());
    const std::string date = LocalDate();
    struct Case {
        const char *base;  // under Dir
        uint32_t flags;
        const char *fileId;
        std::string expected;
    };
    // Both sets include DEBUG_APPEND. For the per-process flag it is required: without it
    // Debug_SetFlags ends the process, as the death test below shows.
    const uint32_t perday = DEBUG_FILE | DEBUG_APPEND | DEBUG_PERDAY;
    const uint32_t perprocess = DEBUG_FILE | DEBUG_APPEND | DEBUG_PERPROCESS;
    const Case cases[] = {
        {"host.developer.log", DEBUG_FILE, "", "host.developer.log"},
        {"host.developer.log", DEBUG_FILE, "elevated", "host.developer.elevated.log"},
        {"host.developer.log", perday, "elevated", "host.developer." + date + ".elevated.log"},
        {"host.developer.log", perprocess, "", "host.developer.P" + pid + ".log"},
        {"host.developer.log", perday | perprocess, "elevated",
         "host.developer." + date + ".elevated.P" + pid + ".log"},
        {"devlog", DEBUG_FILE, "", "devlog.log"},
        {"devlog", perprocess, "", "devlog.P" + pid + ".log"},
        {"notes.txt", perprocess, "", "notes.P" + pid + ".txt"},
        // The main thread's log carries no thread id.
        {"host.developer.log", DEBUG_FILE | DEBUG_APPEND | DEBUG_PERTHREAD, "",
         "host.developer.log"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // Several cases expect the same file name, and some of them append. A numbered folder for
        // every case keeps one case's line out of the next one's file.
        std::string sub = Dir + "/" + std::to_string(n++);
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));  // the host makes the log's folder
        // The id has to be in place before Debug_SetFlags, since the name is read back right after
        // that call and must already contain it.
        ASSERT_TRUE(Debug_SetFileId(c.fileId));
        ASSERT_TRUE(Debug_SetFlags((sub + "/" + c.base).c_str(), c.flags));
        char name[CORE_PATHSIZE];
        ASSERT_TRUE(Debug_GetLogFileName(name, sizeof(name)));
        EXPECT_EQ(sub + "/" + c.expected, name);
        Debug_Printf("text %d\n", 42);
        Debug_SetFlags(nullptr, 0);
        std::string content = CoreTest_ReadFile(sub + "/" + c.expected);
        // regex_match has to cover the whole content, so a second line, a missing stamp or
        // anything left over fails, which a search would let through.
        EXPECT_TRUE(std::regex_match(content, std::regex("\\d\\d/\\d\\d/\\d{4} "
                                                         "\\d\\d:\\d\\d:\\d\\d text 42\n")))
            << content;
    }
    // The id is set apart from the flags, and the TearDown above resets just the flags, so the
    // empty id is put back here for whatever runs next.
    Debug_SetFileId("");
}

// Runs the same steps with and without DEBUG_APPEND. The new line must be there both times; the
// old one survives with the flag alone.
TEST_F(LogTest, TruncatesUnlessAppendIsOn) {
    struct Case {
        uint32_t flags;
        bool keepsOld;
    };
    const Case cases[] = {{DEBUG_FILE, false}, {DEBUG_FILE | DEBUG_APPEND, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // Mode "w" starts the file afresh, so the second case sees one old line and nothing of
        // what the first case logged.
        FILE *old = fopen(Path.c_str(), "w");
        ASSERT_NE(nullptr, old);
        fputs("old line\n", old);
        fclose(old);
        Debug_SetFlags(Path.c_str(), c.flags);
        Debug_Print("new line\n");
        Debug_SetFlags(nullptr, 0);
        std::string content = CoreTest_ReadFile(Path);
        EXPECT_EQ(c.keepsOld, content.find("old line\n") != std::string::npos) << content;
        EXPECT_NE(std::string::npos, content.find("new line\n"));
    }
}

// A stamp belongs to a call, not to a line: "first\nsecond\n" is one text and gets one stamp,
// while the separator is a text of its own, 79 equals signs after a stamp.
TEST_F(LogTest, OneStampPerTextAndPlainLineFeeds) {
    Debug_SetFlags(Path.c_str(), DEBUG_FILE);
    Debug_Printf("first\nsecond\n");
    Debug_Print("third\n");
    Debug_PrintSeparator();
    Debug_Printf("%s", "");  // empty texts are not written
    Debug_SetFlags(nullptr, 0);
    std::string content = CoreTest_ReadFile(Path);
    EXPECT_EQ(std::string::npos, content.find('\r'));
    std::string stamp = "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d ";
    // Matching the whole content also proves that the empty text left nothing behind, not even a
    // stamp.
    EXPECT_TRUE(std::regex_match(
        content, std::regex(stamp + "first\nsecond\n" + stamp + "third\n" + stamp + "={79}\n")))
        << content;
}

// Errors go to a second file named after the log with ".error" added, and stay out of the log
// itself. The twin is filled beforehand to show that it is appended to even though neither case
// sets DEBUG_APPEND.
TEST_F(LogTest, ErrorTextsGoToTheAppendedTwin) {
    std::string twin = Path + ".error";
    FILE *old = fopen(twin.c_str(), "w");
    ASSERT_NE(nullptr, old);
    fputs("earlier\n", old);
    fclose(old);
    struct Case {
        uint32_t flags;
        bool logGetsNormalText;
    };
    // The twin is written even without the log itself.
    const Case cases[] = {{DEBUG_FILE | DEBUG_ERRORFILE, true}, {DEBUG_ERRORFILE, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        // Without this the second case, which has no DEBUG_FILE, would find the "normal" line that
        // the first case wrote and fail.
        unlink(Path.c_str());
        Debug_SetFlags(Path.c_str(), c.flags);
        Debug_Print("normal\n");
        // Debug_OutputFormatV takes a va_list, so a variadic lambda is needed to build one.
        // Prefix, file name and line are fixed here to make the expected text predictable.
        auto error = [](const char *format, ...) {
            va_list arguments;
            va_start(arguments, format);
            Debug_OutputFormatV(1, "E: ", "place.cpp", 12, format, arguments);
            va_end(arguments);
        };
        error("bad %d\n", 7);
        Debug_SetFlags(nullptr, 0);
        std::string log = CoreTest_ReadFile(Path);
        EXPECT_EQ(c.logGetsNormalText, log.find("normal\n") != std::string::npos) << log;
        EXPECT_EQ(std::string::npos, log.find("bad 7"));
    }
    std::string content = CoreTest_ReadFile(twin);
    // Position 0 means the earlier content is still at the very start, so both cases wrote behind
    // it.
    EXPECT_EQ(0u, content.find("earlier\n"));
    // An error is set off by two line feeds, and its place follows on a line indented by seven
    // blanks. The second search starts one past the first hit, so it can succeed only if the other
    // case wrote its error too.
    size_t first = content.find("\n\nE: bad 7\n       (place.cpp/12)\n");
    ASSERT_NE(std::string::npos, first) << content;
    EXPECT_NE(std::string::npos, content.find("\n\nE: bad 7\n", first + 1));
}

// A text longer than the format buffer is cut and a notice is added, rather than being dropped as
// a whole.
TEST_F(LogTest, TooLongTextIsCutAndFlagged) {
    Debug_SetFlags(Path.c_str(), DEBUG_FILE);
    std::string longText(5000, 'x');
    Debug_Printf("%s", longText.c_str());
    Debug_SetFlags(nullptr, 0);
    std::string content = CoreTest_ReadFile(Path);
    // The two searches fix the cut from both sides: a run of 4095 is found and a run of 4096 is
    // not, so 905 of the 5000 characters are gone.
    EXPECT_NE(std::string::npos, content.find(std::string(4095, 'x')));
    EXPECT_EQ(std::string::npos, content.find(std::string(4096, 'x')));
    EXPECT_NE(std::string::npos,
              content.find("\n\n***** Last string too large for debug buffer\n\n"));
}

// Steps through a failed open on a hand-driven clock. The open fails at tick 1000, the attempt at
// 5000 is still held back, and the one at 6500 succeeds. The wait is thus pinned to between 4000
// and 5500 ticks, not to an exact figure.
TEST_F(LogTest, FailedOpenWaitsBeforeTheNextAttempt) {
    ASSERT_TRUE(ManualClock_Start(1000));
    std::string blocker = Dir + "/sub";
    std::string path = blocker + "/host.developer.log";
    ASSERT_EQ(0, mkdir(blocker.c_str(), 0755));
    // The folder still exists at this point, so the path is accepted; it is broken afterwards to
    // make the open fail when a text is written.
    ASSERT_TRUE(Debug_SetFlags(path.c_str(), DEBUG_FILE | DEBUG_APPEND));
    // The folder becomes a plain file: every open fails with ENOTDIR.
    ASSERT_EQ(0, rmdir(blocker.c_str()));
    FILE *file = fopen(blocker.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fclose(file);
    // This is the failure that starts the wait. Debug_Output reports with 0 that the text reached
    // no output, and the last checks show that it is not kept for later either.
    EXPECT_EQ(0, Debug_Output("lost 1\n", 0));
    // The cause of the failure is removed before the clock moves, so that the next refusal can
    // come from the waiting time alone.
    unlink(blocker.c_str());
    ASSERT_EQ(0, mkdir(blocker.c_str(), 0755));
    ManualClock_Advance(4000);  // within the back-off: not even tried
    EXPECT_EQ(0, Debug_Output("lost 2\n", 0));
    EXPECT_FALSE(CoreTest_FileExists(path));
    // 4000 and 1500 make 5500 ticks since the failure, which is past the wait, so the file is
    // opened and the text written.
    ManualClock_Advance(1500);
    EXPECT_EQ(1, Debug_Output("kept 3\n", 0));
    Debug_SetFlags(nullptr, 0);
    // Takes the replaced tick reader out again; the TearDown above does nothing about the clock,
    // and a standing one would otherwise stay in force for later tests.
    EmuWin_SetTickReader(nullptr);
    std::string content = CoreTest_ReadFile(path);
    EXPECT_EQ(std::string::npos, content.find("lost"));
    EXPECT_NE(std::string::npos, content.find("kept 3\n"));
}

// Run only under strace by the test below: 1000 texts to an unopenable log.
TEST_F(LogTest, OpenAttemptsHelper) {
    // A normal run of all tests skips this body. The strace test sets the variable when it starts
    // the executable a second time.
    if (getenv("HOST_LOG_OPEN_HELPER") == nullptr)
        GTEST_SKIP() << "helper for the strace test";
    // A plain file stands where the path needs a folder, so the open fails whatever rights the
    // user has, root included.
    std::string blocker = Dir + "/blocked";
    FILE *file = fopen(blocker.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fclose(file);
    std::string path = blocker + "/host.developer.log";
    Debug_SetFlags(path.c_str(), DEBUG_FILE | DEBUG_APPEND);
    // One attempt per text would show up as 1000 opens in the trace, far above the three the
    // caller accepts.
    for (int i = 0; i < 1000; i++) Debug_Printf("text %d\n", i);
    Debug_SetFlags(nullptr, 0);
}

// Counts real system calls instead of trusting return values: the test runs its own executable
// under strace, limited to OpenAttemptsHelper, and counts how often the log's path appears in the
// trace. It needs strace to be installed.
TEST(LogStrace, UnopenableLogCostsFewOpenAttempts) {
    std::string self;
    {
        char buffer[4096];
        // readlink does not terminate what it writes, so one byte is held back for the NUL that is
        // set from the returned length.
        ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        ASSERT_GT(n, 0);
        buffer[n] = 0;
        self = buffer;
    }
    std::string out = CoreTest_TempDir("strace") + "/trace.txt";
    // The variable unlocks the helper. Leak detection is off because LeakSanitizer cannot work in
    // a process that is already traced. With -f the threads are followed too, and the trace goes
    // to its own file, away from the test's output.
    std::string command =
        "HOST_LOG_OPEN_HELPER=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o '" +
        out + "' '" + self + "' --gtest_filter=LogTest.OpenAttemptsHelper >/dev/null 2>&1";
    // strace hands on the exit code of the program it ran, so 0 also says that the helper itself
    // passed.
    ASSERT_EQ(0, system(command.c_str()));
    std::string trace = CoreTest_ReadFile(out);
    size_t attempts = 0;
    // Moving on by one character after a hit finds every occurrence, and a traced open of the log
    // contributes one.
    for (size_t at = trace.find("blocked/host.developer.log"); at != std::string::npos;
         at = trace.find("blocked/host.developer.log", at + 1))
        attempts++;
    // The lower limit guards the test itself: with no hit at all, the upper limit would pass
    // without the log having been tried.
    EXPECT_GE(attempts, 1u) << trace;
    EXPECT_LE(attempts, 3u) << trace;
}

// Options add up as bits. --perday gives 0x8E, which is 0x80 together with the 0x6 of --debug and
// the 0x8 of --append. Names ignore case, but "--debug=1" and a "--debug" inside the quoted title
// do not count.
TEST_F(LogTest, OptionsGiveTheirFlags) {
    struct Case {
        const char *line;
        uint32_t flags;
    };
    const Case cases[] = {
        {"host --debug", 0x6},
        {"host --perday", 0x8E},
        {"host --perthread", 0x10E},
        {"host --perprocess", 0x20E},
        {"host --window", 0x5},
        {"host --debugfile", 0x6},
        {"host --DEBUG", 0x6},
        {"host --debug=1", 0},
        {"host --debugfileid=elevated", 0},
        {"host --title=\"x --debug\"", 0},
        {"host --append --cmdline --memoryreport --externalprint", 0x8 | 0x10 | 0x400 | 0x800},
        {"host --memorytest --commit --memorytracking", 0x4000 | 0x10000 | 0x20000},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // All bits are set beforehand, so a parser that left the value alone, or merely added to
        // it, would fail, above all in the cases that expect 0.
        uint32_t flags = 0xFFFFFFFF;
        EXPECT_EQ(1, Debug_ParseCommandLine(&flags, c.line));
        EXPECT_EQ(c.flags, flags);
    }
}

// A list entry is an optional "!", an optional level digit and a name, which may end in "*". The
// last entry that fits wins: "!3Foo,Foo" leaves Foo on at level 1, while "!3Foo" alone leaves it
// off but still reports level 3. Names ignore case, and a missing digit means level 1.
TEST_F(LogTest, VerboseLastMatchDecides) {
    struct Lookup {
        const char *name;
        int enabled;
        int32_t level;
    };
    struct Case {
        const char *line;
        std::vector<Lookup> lookups;
    };
    const Case cases[] = {
        {"host --verbose=WebServer,3Dictionary,!Config",
         {{"WebServer", 1, 1}, {"dictionary", 1, 3}, {"Config", 0, 1}, {"JSON", 0, 0}}},
        {"host --verbose=*,!Dictionary", {{"Anything", 1, 1}, {"Dictionary", 0, 1}}},
        {"host --verbose=!3Foo,Foo", {{"Foo", 1, 1}}},
        {"host --verbose=!3Foo", {{"Foo", 0, 3}}},
        {"host --verbose=Web*,!WebGet", {{"WebServer", 1, 1}, {"WebGet", 0, 1}}},
        {"host --verbose=", {{"", 1, 1}, {"X", 0, 0}}},  // one entry, empty name
        {"host", {{"Anything", 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The result is 1 even for a line without the option; that just leaves an empty list, in
        // which nothing is verbose.
        ASSERT_EQ(1, Debug_ParseVerbose(c.line));
        for (const Lookup &l : c.lookups) {
            SCOPED_TRACE(l.name);
            // Starting from -1 shows that the level is written in the unmatched case as well,
            // where 0 is expected.
            int32_t level = -1;
            EXPECT_EQ(l.enabled, Debug_IsVerbose(l.name, &level));
            EXPECT_EQ(l.level, level);
        }
        // The parsed list outlives the call that made it, so it is released before the next line
        // is parsed.
        Debug_FreeVerbose();
    }
}

// The stored name is cut but the name asked for is not: the first 39 characters match, whereas the
// full 50 from the command line do not. The level pointer may be null.
TEST_F(LogTest, VerboseNamesAreCutTo39Characters) {
    std::string name(50, 'a');
    std::string line = "host --verbose=" + name;
    Debug_ParseVerbose(line.c_str());
    EXPECT_EQ(1, Debug_IsVerbose(name.substr(0, 39).c_str(), nullptr));
    EXPECT_EQ(0, Debug_IsVerbose(name.c_str(), nullptr));
    Debug_FreeVerbose();
}

namespace {

// Collects what a trace prints, one entry per call of the printer, so the tests can compare lines
// and count calls.
struct TraceCapture {
    std::vector<std::string> lines;
};

// Has the signature TraceContext expects of a PrintFunction; the context must point to a
// TraceCapture. It formats the line itself, and vsnprintf cuts anything beyond 4095 characters.
void CapturePrint(void *context, const char *format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    ((TraceCapture *)context)->lines.push_back(text);
}

}  // namespace

// A run of CR and LF counts as one break, so "one\r\n\r\ntwo" gives two lines with no empty one
// between. An empty message still prints its prefix, but a message of nothing but line breaks
// prints no line. An indent step is four blanks, which makes eight for the indent of 2.
TEST_F(LogTest, TraceLinesSplitAtLineBreakRuns) {
    struct Case {
        const char *message;
        int32_t indent;
        const char *subName;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one\r\n\r\ntwo", 0, nullptr, {"Config.9ABCDEF0 - one\n", "Config.9ABCDEF0 - two\n"}},
        {"", 0, nullptr, {"Config.9ABCDEF0 - \n"}},
        {"", 1, nullptr, {"Config.9ABCDEF0 -     \n"}},
        {"x\n", 2, "sub", {"Config.9ABCDEF0.sub -         x\n"}},
        {"\r\n", 0, nullptr, {}},
        {"a\rb\nc",
         0,
         nullptr,
         {"Config.9ABCDEF0 - a\n", "Config.9ABCDEF0 - b\n", "Config.9ABCDEF0 - c\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TraceCapture capture;
        TraceContext trace = {};
        trace.PrintFunction = CapturePrint;
        trace.PrintContext = &capture;
        trace.SubName = c.subName;
        // Only the low 32 bits of the address are printed.
        Trace_SetDefaults(&trace, "Config", (const void *)(uintptr_t)0x123456789ABCDEF0ull);
        // The message goes in as an argument rather than as the format, so the split is tested on
        // the formatted text.
        Trace_Print(&trace, c.indent, "%s", c.message);
        EXPECT_EQ(c.lines, capture.lines);
    }
}

// At four blanks a step, an indent of 1000 would ask for 4000; the printer stops at 79. The null
// object shows as eight zeros.
TEST_F(LogTest, TraceIndentStopsAt79Blanks) {
    TraceCapture capture;
    TraceContext trace = {};
    trace.PrintFunction = CapturePrint;
    trace.PrintContext = &capture;
    Trace_SetDefaults(&trace, "T", nullptr);
    Trace_Print(&trace, 1000, "x");
    ASSERT_EQ(1u, capture.lines.size());
    EXPECT_EQ("T.00000000 - " + std::string(79, ' ') + "x\n", capture.lines[0]);
}

// With "2Json" the levels 0 to 2 are on and 3 is off. Forced opens level 0 alone, whatever the
// list says: the negated Config and the unlisted Other are heard at 0 but not above it.
TEST_F(LogTest, TraceEnablingFollowsVerboseAndForced) {
    Debug_ParseVerbose("host --verbose=2Json,!Config");
    struct Case {
        const char *type;
        uint32_t forced;
        int32_t level;
        int expected;
    };
    const Case cases[] = {
        {"JSON", 0, 0, 1},   {"JSON", 0, 2, 1},  {"JSON", 0, 3, 0},  {"Config", 0, 0, 0},
        {"Config", 1, 0, 1},  // forced: negation does not silence it
        {"Config", 1, 2, 0}, {"Other", 1, 0, 1}, {"Other", 1, 1, 0}, {"Other", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.level));
        // The context must start zeroed, because LookedUp tells whether the category has been
        // looked up before; a stray value there would skip the lookup.
        TraceContext trace = {};
        trace.Forced = c.forced;
        Trace_SetDefaults(&trace, c.type, &trace);
        int first = Trace_IsEnabled(&trace, c.level);
        EXPECT_EQ(c.expected, first);
        // The first question stores its finding in the context, so the second has to give the same
        // answer from there.
        EXPECT_EQ(1, trace.LookedUp);
        EXPECT_EQ(first, Trace_IsEnabled(&trace, c.level));  // cached
    }
    Debug_FreeVerbose();
}

namespace {

// Counts evaluations of the argument below. It is a global because CountedArgument stands inside a
// macro's argument list and has no context to reach.
int TraceArgumentsRead = 0;

const char *CountedArgument(void) {
    TraceArgumentsRead++;
    return "argument";
}

}  // namespace

// A line nobody hears is neither formatted nor are its arguments evaluated;
// one that is heard reaches its printer exactly once.
TEST_F(LogTest, TracePrintFormatsOnlyLinesThatAreHeard) {
    // Json is heard up to level 3. Config is not listed, so its lines are heard through Forced or
    // TRACE_ALWAYS.
    Debug_ParseVerbose("host --verbose=3Json");
    struct Case {
        const char *what;
        const char *type;
        int routed;      // the owner's printer instead of the default one
        uint32_t flags;  // the log's outputs
        uint32_t forced;
        int32_t level;
        int heard;
    };
    // A line needs both a level that lets it through and somewhere to go. A routed context has its
    // own printer and is heard even with no log output, while the default printer needs one: the
    // same TRACE_ALWAYS line is heard with DEBUG_FILE and dropped with flags 0.
    const Case cases[] = {
        {"verbose at the level, routed", "Json", 1, 0, 0, 3, 1},
        {"above the verbose level", "Json", 1, DEBUG_FILE, 0, 4, 0},
        {"category not verbose", "Config", 1, DEBUG_FILE, 0, 0, 0},
        {"forced at level 0", "Config", 1, 0, 1, 0, 1},
        {"always, routed", "Config", 1, 0, 0, TRACE_ALWAYS, 1},
        {"always, default printer, log open", "Config", 0, DEBUG_FILE, 0, TRACE_ALWAYS, 1},
        {"always, default printer, no output", "Config", 0, 0, 0, TRACE_ALWAYS, 0},
        {"verbose, default printer, no output", "Json", 0, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Debug_SetFlags(c.flags != 0 ? Path.c_str() : nullptr, c.flags);
        TraceCapture capture;
        TraceContext trace = {};
        trace.Forced = c.forced;
        if (c.routed) {
            trace.PrintFunction = CapturePrint;
            trace.PrintContext = &capture;
        }
        Trace_SetDefaults(&trace, c.type, &trace);
        TraceArgumentsRead = 0;
        // This has to be the macro, not Trace_Print: a function call would evaluate
        // CountedArgument before anything could decide against the line.
        TRACE_PRINT(&trace, c.level, "%s %d", CountedArgument(), 7);
        // The heard field serves as a truth value and as a count, so an argument evaluated twice
        // fails just like one that is not evaluated at all.
        EXPECT_EQ(c.heard, TraceArgumentsRead);
        EXPECT_EQ(c.heard, Trace_Wants(&trace, c.level));
        if (c.routed) {
            EXPECT_EQ((size_t)c.heard, capture.lines.size());
        }
    }
    Debug_SetFlags(nullptr, 0);
    // With no output, even a direct print formats nothing and writes nothing.
    TraceContext quiet = {};
    Trace_SetDefaults(&quiet, "Json", &quiet);
    // Having no listener is not an error, so the direct call still answers 1.
    EXPECT_EQ(1, Trace_Print(&quiet, 0, "%s", "unheard"));
    Debug_FreeVerbose();
}

// With no PrintFunction set, the line goes to the developer log. The message has no line feed of
// its own; the trace adds it.
TEST_F(LogTest, TraceWritesThroughTheDefaultPrinter) {
    Debug_SetFlags(Path.c_str(), DEBUG_FILE);
    int object = 0;
    TraceContext trace = {};
    Trace_SetDefaults(&trace, "Dictionary", &object);
    Trace_Print(&trace, 0, "value %d", 5);
    Debug_SetFlags(nullptr, 0);
    char expected[64];
    // The prefix carries the low 32 bits of the object's address, so the expected text can only be
    // built at run time. It is searched for, not compared, because the log puts a stamp in front.
    snprintf(expected, sizeof(expected), "Dictionary.%08X - value 5\n",
             (uint32_t)(uintptr_t)&object);
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(Path).find(expected));
}

// Receives a finished line instead of a format with arguments; the context must be a vector of
// strings.
static void CaptureLine(void *context, const char *line) {
    ((std::vector<std::string> *)context)->push_back(line);
}

// Twenty bytes make one full row of 16 and a second of four, which is padded with 00 and dots to
// the same width. Offsets are hexadecimal, so the second row starts at 00000010.
TEST_F(LogTest, HexDumpLines) {
    uint8_t data[20];
    // The bytes run from 0x20 to 0x33. The percent sign at index 5 is shown as a dot in the text
    // column, like the unprintable 0x00 and 0x7F set below.
    for (int i = 0; i < 20; i++) data[i] = (uint8_t)(0x20 + i);  // includes '%' (0x25)
    data[0] = 0x00;
    data[19] = 0x7F;
    std::vector<std::string> lines;
    EXPECT_EQ(1, Debug_PrintHexDump(&lines, CaptureLine, data, 20));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("00000000: 00 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F [ .!\"#$.&'()*+,-./ ]\n",
              lines[0]);
    EXPECT_EQ("00000010: 30 31 32 7F 00 00 00 00 00 00 00 00 00 00 00 00 [ 012............. ]\n",
              lines[1]);
    lines.clear();
    // No data is a success without lines, whereas a missing print function is refused with 0.
    EXPECT_EQ(1, Debug_PrintHexDump(&lines, CaptureLine, data, 0));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0, Debug_PrintHexDump(&lines, nullptr, data, 20));
}

// The code is held by the core, may be negative, can be overwritten, and is what Core_Deinit
// returns.
TEST_F(LogTest, ExitCodeIsKept) {
    EXPECT_EQ(0, Core_GetExitCode());
    Core_SetExitCode(-7);
    EXPECT_EQ(-7, Core_GetExitCode());
    Core_SetExitCode(3);
    EXPECT_EQ(3, Core_Deinit());
    ASSERT_EQ(1, Core_Init(0));  // the fixture's teardown deinitialises it
}

using LogDeathTest = LogTest;

// Each way to a fatal end must exit with code 1 and leave its message in the log. GoogleTest runs
// suites whose name ends in DeathTest before the others, hence the alias for the fixture.
TEST_F(LogDeathTest, FatalPathsEndWithCodeOneAndLogTheMessage) {
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture anything; the log's path
        // has to come in as the parameter.
        void (*run)(const char *path);
        const char *message;
    };
    const Case cases[] = {
        {"perthread",
         [](const char *path) {
             // The first call sets up a valid log for the message to land in. The second asks for
             // a log per thread without DEBUG_APPEND, and that combination ends the process.
             Debug_SetFlags(path, DEBUG_FILE | DEBUG_CMDLINE);
             Debug_SetFlags(path, DEBUG_FILE | DEBUG_CMDLINE | DEBUG_PERTHREAD);
         },
         "Threaded logging requires append to be on"},
        {"perprocess",
         [](const char *path) {
             Debug_SetFlags(path, DEBUG_FILE | DEBUG_CMDLINE);
             Debug_SetFlags(path, DEBUG_FILE | DEBUG_CMDLINE | DEBUG_PERPROCESS);
         },
         "Process logging requires append to be on"},
        {"second init",
         [](const char *path) {
             // The fixture has already initialised the core, so this further Core_Init is the
             // second one and trips the assertion.
             Debug_SetFlags(path, DEBUG_FILE | DEBUG_CMDLINE);
             Core_Init(0);
         },
         "Assertion failed \\(GlobalCore == NULL\\)\nGlobal already initialized"},
        {"abort",
         [](const char *path) {
             Debug_SetFlags(path, DEBUG_FILE | DEBUG_CMDLINE);
             // The location is set just ahead of the abort and appears below the message as file
             // name and line, here "(where.cpp/77)".
             Debug_SetLocation("where.cpp", 77);
             Debug_Abort("stop %d\n", 5);
         },
         "stop 5\n       \\(where.cpp/77\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The message serves as a regular expression twice, for the fatal output and for the log
        // content returned here, which is why the brackets in the table are escaped.
        std::string content = CoreTest_ExpectFatal(c.name, c.run, c.message);
        EXPECT_TRUE(std::regex_search(content, std::regex(std::string("\n\nABORT: ") + c.message)))
            << content;
    }
}

// The body runs in a child process, so the abort ends that one and not the test run. In the box
// the caption comes first, and "ABORT:" follows without the two empty line feeds the log has
// before it.
TEST_F(LogDeathTest, AbortShowsTheBoxUnlessCommandLine) {
    // Without "cmdline" the message box (stderr here) shows the caption.
    EXPECT_EXIT(
        {
            Debug_SetLocation("box.cpp", 1);
            Debug_Abort("boxed\n");
        },
        ::testing::ExitedWithCode(1), "Internal error...\nABORT: boxed\n       \\(box.cpp/1\\)");
}

// Writes with one direct call to descriptor 2, so the line is out before the dying process ends
// and no stream buffer is involved. The square brackets mark where caption and text begin and end.
static int RecordingMessageBox(const char *text, const char *caption) {
    std::string line = std::string("hook saw [") + caption + "] [" + text + "]\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
    return 1;
}

// The brackets written by the hook make the exact text visible: it starts at "ABORT:" with no line
// feed before it and ends with the single one after the location.
TEST_F(LogDeathTest, MessageBoxHookSeesCaptionAndTextWithoutLeadingLineFeeds) {
    EXPECT_EXIT(
        {
            System_SetMessageBoxHook(RecordingMessageBox);
            Debug_SetLocation("hook.cpp", 3);
            Debug_Abort("hooked %s\n", "text");
        },
        ::testing::ExitedWithCode(1),
        "hook saw \\[Internal error...\\] \\[ABORT: hooked text\n       \\(hook.cpp/3\\)\n\\]");
}

// Run only by the test below, with and without a tracer attached.
TEST_F(LogTest, BreakOnAbortHelper) {
    // In a normal run this would end the whole test program, so it stays skipped unless the tracer
    // test below has set the variable.
    if (getenv("HOST_ABORT_HELPER") == nullptr)
        GTEST_SKIP() << "helper for the tracer test";
    // DEBUG_CMDLINE keeps the message box away, leaving the break as the one thing that can differ
    // between the two runs.
    Debug_SetFlags(nullptr, DEBUG_CMDLINE | DEBUG_BREAKONABORT);
    Debug_SetLocation(__FILE__, __LINE__);
    Debug_Abort("stop\n");
}

// Runs the helper twice, plain and under strace. The same abort must end with exit code 1 when
// nobody is tracing and with SIGTRAP when a tracer is attached.
TEST(LogTracer, BreakOnAbortTrapsOnlyUnderATracer) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The command is kept in two halves so that "strace ..." can be put between the variables and
    // the quoted path of the executable.
    std::string run = std::string("HOST_ABORT_HELPER=1 ASAN_OPTIONS=detect_leaks=0 ");
    std::string helper =
        std::string("'") + self + "' --gtest_filter=LogTest.BreakOnAbortHelper >/dev/null 2>&1";
    int plain = system((run + helper).c_str());
    // The exit status has a meaning only if the process exited by itself, so this must hold before
    // the code is looked at.
    ASSERT_TRUE(WIFEXITED(plain));
    EXPECT_EQ(1, WEXITSTATUS(plain));
    // strace is a tracer: the abort breaks with SIGTRAP, which strace hands
    // on to the process and then takes for itself.
    int traced = system((run + "strace -f -qq -o /dev/null " + helper).c_str());
    EXPECT_FALSE(WIFEXITED(traced) && WEXITSTATUS(traced) == 1) << traced;
    // Two forms are accepted, as the shell started by system() may be replaced by strace and die
    // of the signal itself, or may stay and report it as 128 + 5 = 133. A missing strace gives 127
    // and fails here.
    EXPECT_TRUE((WIFSIGNALED(traced) && WTERMSIG(traced) == SIGTRAP) ||
                (WIFEXITED(traced) && WEXITSTATUS(traced) == 128 + SIGTRAP))
        << traced;
}

// Uses no fixture, because Core_Init has to run after the command line is set. In the file id both
// kinds of slash become "_", so "../../etc/x\y" turns into ".._.._etc_x_y" and cannot lead to
// another folder.
TEST(LogStartup, CoreReadsItsOptionsFromTheKeptCommandLine) {
    struct Case {
        const char *line;
        const char *fileId;
        const char *verboseName;
    };
    const Case cases[] = {
        {"host --debug --debugfileid=elevated", "elevated", nullptr},
        {"host --debugfile --verbose=Json", "", "JSON"},
        {"host --debugfileid=\"../../etc/x\\y\"", ".._.._etc_x_y", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // This must come before Core_Init, which takes the file id and the verbose list from the
        // stored line. The teardown below goes in reverse order.
        CmdLine_InitUtf8(c.line);
        ASSERT_EQ(1, Core_Init(0));
        char fileId[CORE_PATHSIZE], logPath[CORE_PATHSIZE];
        ASSERT_EQ(1, Debug_GetFileId(fileId, sizeof(fileId)));
        EXPECT_STREQ(c.fileId, fileId);
        // The log has no path until the host hands it down.
        ASSERT_EQ(1, Debug_GetLogPath(logPath, sizeof(logPath), nullptr));
        EXPECT_STREQ("", logPath);
        if (c.verboseName != nullptr) {
            EXPECT_EQ(1, Debug_IsVerbose(c.verboseName, nullptr));
        }
        Core_Deinit();
        CmdLine_Deinit();
    }
}

// With DEBUG_FILE but no path, texts are held back instead of lost, and there is no file name to
// report yet.
TEST_F(LogTest, TextsBeforeThePathWaitAndComeFirst) {
    const std::string stamp = "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d ";
    Debug_SetFlags(nullptr, DEBUG_FILE);
    Debug_Printf("early %d\n", 1);
    Debug_Print("early 2\n");
    EXPECT_FALSE(CoreTest_FileExists(Path));
    char name[CORE_PATHSIZE];
    EXPECT_EQ(0, Debug_GetLogFileName(name, sizeof(name)));
    // Handing down the path writes what waited at once, before anything newer.
    Debug_SetFlags(Path.c_str(), DEBUG_FILE);
    // The file is read while logging is still on, which proves that handing down the path wrote
    // the waiting texts without needing a newer one.
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(Path).find("early 2\n"));
    Debug_Printf("late\n");
    Debug_SetFlags(nullptr, 0);
    std::string content = CoreTest_ReadFile(Path);
    // The full match shows that each waiting text has a stamp of its own, keeps its place and is
    // written once.
    EXPECT_TRUE(std::regex_match(
        content, std::regex(stamp + "early 1\n" + stamp + "early 2\n" + stamp + "late\n")))
        << content;
}

namespace {

// The version texts a banner test hands the core, by key.
struct BannerTexts {
    const char *Key;
    const char *Text;
};
// The version function has no context parameter, so the list it answers from is passed through
// this global. A null pointer counts as an empty list.
const BannerTexts *BannerAnswers = nullptr;

// Answers from the current list with 1 and the text, cut to the capacity. For an unknown key it
// gives 0 and an empty text, so the caller's buffer is terminated either way.
int BannerVersion(const char *path, const char *key, char *out, uint32_t capacity) {
    EXPECT_EQ(nullptr, path);  // the running executable
    for (const BannerTexts *t = BannerAnswers; t != nullptr && t->Key != nullptr; t++)
        if (strcmp(t->Key, key) == 0) {
            String_Copy(out, t->Text, (int32_t)capacity);
            return 1;
        }
    out[0] = 0;
    return 0;
}

}  // namespace

// The banner names what the executable's version data holds: the company
// only beside a rights notice, the product line only with both texts.
TEST(LogBanner, LinesFollowTheVersionTexts) {
    // This set holds every text the banner's lines depend on, so all of them must appear.
    const BannerTexts full[] = {{"FileVersion", "5.1.9.54"}, {"ProductName", "Orbit"},
                                {"ProductVersion", "5.1"},   {"Company", "Orbit Labs"},
                                {"Copyright", "(c) Orbit"},  {nullptr, nullptr}};
    const BannerTexts noRights[] = {{"FileVersion", "5.1.9.54"},
                                    {"ProductVersion", "5.1"},
                                    {"Company", "Orbit Labs"},
                                    {nullptr, nullptr}};
    struct Case {
        const BannerTexts *Texts;
        bool Reader;
        std::vector<std::string> Present, Absent;
    } cases[] = {
        {full,
         true,
         {"File Version: 5.1.9.54\n", "Product Version: Orbit 5.1\n", "Company: Orbit Labs\n"},
         {}},
        {noRights, true, {"File Version: 5.1.9.54\n"}, {"Product Version:", "Company:"}},
        {full, false, {"Version: "}, {"File Version:", "Product Version:", "Company:"}},
    };
    std::string dir = CoreTest_TempDir("banner");
    for (const Case &c : cases) {
        BannerAnswers = c.Texts;
        // The version function must be set before the services start, since the start is what
        // produces the banner. Without a reader, the last case expects the general "Version: "
        // text and none of the three lines.
        Core_SetVersionFunction(c.Reader ? BannerVersion : nullptr);
        // All files found in the folder are joined further down, so a file left by the previous
        // case would bring in lines that should be absent.
        CoreTest_RemoveAll(dir);
        mkdir(dir.c_str(), 0700);
        // Services start with DEBUG_FILE but no path, so the banner waits in memory until the path
        // is handed down.
        ASSERT_EQ(1, Support_StartServices(DEBUG_FILE, "core"));
        // The waiting banner goes out; the file's name may carry the id of
        // the command line an earlier test left.
        Debug_SetFlags((dir + "/banner.log").c_str(), DEBUG_FILE);
        Debug_SetFlags(nullptr, 0);
        CoreTest_StopServices();
        Core_SetVersionFunction(nullptr);
        std::string content;
        // The file is found by listing the folder, because its name may carry an id the test does
        // not know.
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            content += CoreTest_ReadFile(entry.path().string());
        for (const std::string &line : c.Present)
            EXPECT_NE(std::string::npos, content.find(line)) << line << content;
        for (const std::string &line : c.Absent)
            EXPECT_EQ(std::string::npos, content.find(line)) << line << content;
    }
}
