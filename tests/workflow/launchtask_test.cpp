// Launch, run through a workflow against real programs (sh, python3): the
// exit-code judgement, the argument list arriving element by element, the
// early completion without waiting, and the captured output with its
// end marker and size bound.
#include "workflow/launchtask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/core_fixture.h"
#include "support/taskrun.h"

namespace {

// Each TaskRun below takes this list, so Launch is the one task type these workflows are given.
const std::vector<const TaskInterface *> kLaunchTypes = {&LaunchTaskInterface};

// The largest kept output and the bytes let go, seen at every read.
struct OutputSeen {
    // Highest OutputLength met at a notification, to be compared with LAUNCHTASK_OUTPUTLIMIT.
    int32_t Largest = 0;
    // The latest OutputDropped, not a sum over the notifications.
    int64_t Dropped = 0;
    int Reads = 0;
};

// Observer for the "Launch" "Output" notification. It turns the sender's instance id back into the
// handler and copies its output counters into the OutputSeen passed as context.
int LaunchTest_OnOutput(void *context, const char *, const char *, const char *sender,
                        Dictionary *) {
    OutputSeen *seen = (OutputSeen *)context;
    LaunchTask *handler = (LaunchTask *)Class_ConvertFromInstanceId(sender);
    // The id may convert to null or to an object of another class, so the null test comes first
    // and the Magic is compared before any LaunchTask field is used.
    if (handler == nullptr || handler->Class.Magic != LAUNCHTASK_MAGIC)
        return 1;
    seen->Reads++;
    if (handler->OutputLength > seen->Largest)
        seen->Largest = handler->OutputLength;
    seen->Dropped = handler->OutputDropped;
    return 1;
}

// {this.Path} and {this.Arguments} of a Launch as it completes.
struct MacrosSeen {
    std::string Path = "<none>";
    std::string Arguments = "<none>";
    std::string Other = "<none>";
};

// Observer for "Task" "Complete". The macros are resolved here, while the notification is being
// delivered and the sender can still be converted to its task.
int LaunchTest_OnComplete(void *context, const char *, const char *, const char *sender,
                          Dictionary *) {
    MacrosSeen *seen = (MacrosSeen *)context;
    Task *task = (Task *)Class_ConvertFromInstanceId(sender);
    if (task == nullptr || !Task_IsTask(task))
        return 1;
    char out[512] = "";
    // "PATH" and "arguments" differ in case from {this.Path} and {this.Arguments}, yet both are
    // expected to resolve.
    if (Task_ResolveMacro(task, "this.PATH", out, (int32_t)sizeof(out)))
        seen->Path = out;
    if (Task_ResolveMacro(task, "this.arguments", out, (int32_t)sizeof(out)))
        seen->Arguments = out;
    if (!Task_ResolveMacro(task, "this.Unknown", out, (int32_t)sizeof(out)))
        seen->Other = "";
    return 1;
}

class LaunchTaskTest : public CoreTest {
   protected:
    LaunchTaskTest() : CoreTest(0, "interop") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("launch");
    }
    // A Launch of /bin/sh -c script with the further members. The tests
    // may run as root, where a "User" start would go to the desktop user.
    static std::string Shell(const std::string &script, const std::string &members) {
        // The script goes into the JSON text unescaped, so callers must write it already escaped
        // for JSON. The members come without a leading comma, which is added here unless they are
        // empty.
        return "{\"run\": {\"type\": \"Launch\", \"elevationRights\": \"asinvoker\", "
               "\"path\": \"/bin/sh\", \"arguments\": [\"-c\", \"" +
               script + "\"]" + (members.empty() ? "" : ", " + members) + "}}";
    }
    // Searches the "warnings" list of the task's status for the exact id. A status without that
    // list counts as having no warning, and entries without a value are skipped.
    static bool HasWarning(TaskRun &run, const char *id) {
        Dictionary *items = NULL;
        if (!Dictionary_GetList(run.Status, "warnings", &items) || items == NULL)
            return false;
        for (DictionaryNode *n = items->Nodes.First; n != NULL; n = n->Next)
            if (n->Value != NULL && strcmp(n->Value, id) == 0)
                return true;
        return false;
    }
    // 1 while the process exists and has not ended (a zombie has ended).
    static bool IsAlive(uint32_t pid) {
        // The line reads like "12 (sleep) S ...". The name in brackets may itself hold blanks or
        // brackets, so the last ')' is taken and the state letter stands two characters after it.
        // A text without ')' gives false.
        std::string stat = CoreTest_ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    std::string Dir;
};

TEST_F(LaunchTaskTest, ExitCodesAreJudgedInOrder) {
    // The rows fix the order of judgement. Exit 5 has bit 4 set (5 & 4 = 4), so the error flag "E"
    // wins over the errorMap entry for 5. Exit 6 has bit 2 set, so the warning "WF" wins over its
    // errorMap entry and the task succeeds. Exit 0 without a "successCode" is an unknown code, and
    // without "waitForExit" exit 3 is not judged at all.
    struct Case {
        const char *Script;
        const char *Members;
        bool Success;
        const char *Error;    // expected error, or NULL
        const char *Warning;  // expected warning, or NULL
        // Names the id that a later rule would have reported, which shows that judging stopped at
        // the earlier one.
        const char *Absent;   // an id that must not be reported
    } cases[] = {
        // Exit codes are eight bits here: 3010 would arrive as 194.
        {"exit 194", "\"waitForExit\": true, \"successCode\": [0, 194]", true, NULL, NULL, NULL},
        {"exit 194", "\"waitForExit\": true, \"successCode\": \"194\"", true, NULL, NULL, NULL},
        {"exit 194", "\"waitForExit\": true, \"successCode\": 0, \"warningMap\": {\"194\": \"W\"}",
         true, NULL, "W", NULL},
        {"exit 5",
         "\"waitForExit\": true, \"errorFlagsMap\": {\"0x4\": \"E\"}, \"errorMap\": {\"5\": \"M\"}",
         false, "E", NULL, "M"},
        {"exit 6",
         "\"waitForExit\": true, \"warningFlagsMap\": {\"2\": \"WF\"}, \"errorMap\": {\"6\": "
         "\"M\"}",
         true, NULL, "WF", "M"},
        {"exit 9", "\"waitForExit\": true, \"errorMap\": {\"9\": \"M9\"}", false, "M9", NULL, NULL},
        {"exit 9", "\"waitForExit\": true, \"errorMap\": {\"9\": 5}", true, NULL, NULL,
         "Launch_Error_UnknownCode"},
        {"exit 7", "\"waitForExit\": true, \"successCode\": 0", false, "Launch_Error_UnknownCode",
         NULL, NULL},
        {"exit 0", "\"waitForExit\": true", false, "Launch_Error_UnknownCode", NULL, NULL},
        {"exit 3", "\"waitForExit\": true, \"successCode\": [\"x3\", \"\", 3.0]", true, NULL, NULL,
         NULL},
        {"exit 3", "", true, NULL, NULL, "Launch_Error_UnknownCode"},
    };
    for (const Case &c : cases) {
        // A new run for each row keeps errors and warnings of one case out of the next.
        TaskRun run(kLaunchTypes);
        std::string definition = Shell(c.Script, c.Members);
        ASSERT_TRUE(run.Run(definition)) << definition;
        EXPECT_EQ(c.Success, run.Successful()) << definition;
        if (c.Error != NULL) {
            EXPECT_TRUE(run.HasError(c.Error)) << definition;
        }
        if (c.Warning != NULL) {
            EXPECT_TRUE(HasWarning(run, c.Warning)) << definition;
        }
        if (c.Absent != NULL) {
            EXPECT_FALSE(run.HasError(c.Absent) || HasWarning(run, c.Absent)) << definition;
        }
        // The process id is expected in failed cases too, because the program did start and only
        // its exit code was rejected.
        EXPECT_NE("<absent>", run.StatusText("processId")) << definition;
        EXPECT_EQ("/bin/sh", run.StatusText("path"));
    }
}

TEST_F(LaunchTaskTest, MissingOrUnstartableProgramFails) {
    TaskRun missing(kLaunchTypes);
    // Run returns true although the task fails: it tells that the workflow ran, while Successful
    // gives the task's own result.
    ASSERT_TRUE(missing.Run("{\"run\": {\"type\": \"Launch\", \"waitForExit\": true}}"));
    EXPECT_FALSE(missing.Successful());
    EXPECT_TRUE(missing.HasError("Task_Error_MissingArg"));

    TaskRun absent(kLaunchTypes);
    std::string definition = "{\"run\": {\"type\": \"Launch\", \"path\": \"" + Dir +
                             "/no-such-program\", \"waitForExit\": true, \"successCode\": 0}}";
    ASSERT_TRUE(absent.Run(definition));
    EXPECT_FALSE(absent.Successful());
    // A path that names no program passes the argument check and fails at the start, hence a
    // different error from the one for a missing path.
    EXPECT_TRUE(absent.HasError("Launch_Error_Run"));
}

// Quotes and backslashes inside list elements must not split or merge them.
TEST_F(LaunchTaskTest, QuotedArgumentsSplitBackIntoTheSameValues) {
    // Covers the hard spots of command line quoting: an empty value, backslashes before a quote,
    // backslashes at the end, and leading blanks or tabs.
    const char *values[] = {"",     "plain",       "a b",          "c\"d",  "e\\",
                            "\\\"", "x\\\\\"y",    "tab\there",    "\"\"",  "\\\\server\\share\\",
                            "\\",   "end quote\"", "  lead blank", "a\\b c"};
    // Must start as an empty string, since each LaunchTask_QuoteArgument call appends its value to
    // what the buffer already holds.
    char text[4096] = "";
    for (const char *value : values)
        ASSERT_EQ(1, LaunchTask_QuoteArgument(value, text, (int32_t)sizeof(text)));
    PlatformArguments *argv = NULL;
    ASSERT_EQ(1, Platform_ArgumentsCreate("/bin/true", text, &argv));
    // The program path takes Argv[0], which explains the extra one here and the i + 1 below. This
    // has to be an ASSERT, because the loop would index past a shorter list.
    ASSERT_EQ((int32_t)(sizeof(values) / sizeof(values[0])) + 1, argv->Count) << text;
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++)
        EXPECT_STREQ(values[i], argv->Argv[i + 1]) << text;
    Platform_ArgumentsDelete(&argv);

    // The value does not fit into 8 bytes, so the call must report 0 and not pass off a cut
    // argument as complete.
    char small[8] = "";
    EXPECT_EQ(0, LaunchTask_QuoteArgument("too long for it", small, (int32_t)sizeof(small)));
}

TEST_F(LaunchTaskTest, ListArgumentsArriveAsExactlyThoseValues) {
    std::string out = Dir + "/argv.json";
    // python3 writes what it was given as JSON, with its own quoting.
    std::string definition =
        "{\"run\": {\"type\": \"Launch\", \"elevationRights\": \"AsInvoker\", "
        "\"path\": \"/usr/bin/python3\", \"waitForExit\": true, "
        "\"successCode\": 0, \"arguments\": [\"-c\", \"import sys, json; "
        "open(sys.argv[1], 'w').write(json.dumps(sys.argv[2:]))\", \"" +
        out + "\", \"a b\", \"c\\\"d\", \"e\\\\\"]}}";
    TaskRun run(kLaunchTypes);
    // Python sees the output file as sys.argv[1] and writes the elements from sys.argv[2:] on, so
    // just the three values after the file name appear in the result.
    ASSERT_TRUE(run.Run(definition)) << definition;
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ("[\"a b\", \"c\\\"d\", \"e\\\\\"]", CoreTest_ReadFile(out));
}

TEST_F(LaunchTaskTest, WorkingDirectoryIsTheProgramsFolder) {
    TaskRun run(kLaunchTypes);
    // The script writes to a relative name, so finding wd.txt in Dir and reading Dir inside it
    // both depend on the working directory being applied.
    ASSERT_TRUE(run.Run(Shell("pwd > wd.txt",
                              "\"waitForExit\": true, \"successCode\": 0, "
                              "\"workingDirectory\": \"" +
                                  Dir + "\"")));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ(Dir + "\n", CoreTest_ReadFile(Dir + "/wd.txt"));

    // The directory is 401 characters long. It is refused as an invalid argument before anything
    // starts, hence no process id in the status.
    TaskRun tooLong(kLaunchTypes);
    ASSERT_TRUE(tooLong.Run(Shell(
        "exit 0", "\"successCode\": 0, \"workingDirectory\": \"/" + std::string(400, 'd') + "\"")));
    EXPECT_FALSE(tooLong.Successful());
    EXPECT_TRUE(tooLong.HasError("Task_Error_InvalidArg"));
    EXPECT_EQ("<absent>", tooLong.StatusText("processId"));
}

TEST_F(LaunchTaskTest, WithoutWaitingItCompletesWhileTheProgramRuns) {
    TaskRun run(kLaunchTypes);
    // With exec the reported id is that of sleep itself, so the terminate call below ends it and
    // leaves no child of a shell behind.
    ASSERT_TRUE(run.Run(Shell("exec sleep 30", "")));
    EXPECT_TRUE(run.Successful());
    uint32_t pid = (uint32_t)std::stoul(run.StatusText("processId"));
    ASSERT_GT(pid, 0u);
    // Completion did not depend on the exit: the sleeper has most of its 30 seconds left when the
    // task is done.
    EXPECT_TRUE(IsAlive(pid));
    EXPECT_EQ(1, Platform_ProcessTerminate(pid, 0));
}

TEST_F(LaunchTaskTest, OutputMarkerDecidesBeforeTheProgramEnds) {
    // Both scripts sleep for 30 seconds after the marker, so a live process after the run means
    // that the output decided. The second row splits the marker over two reads, which a search of
    // each read by itself would miss.
    struct Case {
        const char *Script;
    } cases[] = {
        {"echo ready; echo '**EOP**'; exec sleep 30"},
        // The marker comes in two writes a second apart.
        {"printf 'ready **E'; sleep 1; printf 'OP** after'; exec sleep 30"},
    };
    for (const Case &c : cases) {
        TaskRun run(kLaunchTypes);
        OutputSeen seen;
        NotificationCenter_AddObserver("Launch", "Output", &seen, LaunchTest_OnOutput);
        // One match in the list is enough: "nothing" is not in the output, "ready" is.
        std::string definition =
            Shell(c.Script, "\"waitForExit\": true, \"successOutput\": [\"nothing\", \"ready\"]");
        ASSERT_TRUE(run.Run(definition)) << definition;
        NotificationCenter_RemoveObserver("Launch", "Output", &seen, LaunchTest_OnOutput);
        EXPECT_TRUE(run.Successful()) << definition;
        EXPECT_GE(seen.Reads, 1);
        uint32_t pid = (uint32_t)std::stoul(run.StatusText("processId"));
        EXPECT_TRUE(IsAlive(pid)) << definition;
        // Ends the sleeper, which would otherwise outlive the test.
        Platform_ProcessTerminate(pid, 0);
    }
}

TEST_F(LaunchTaskTest, OutputWithoutMarkerIsJudgedAtTheEnd) {
    // Without the marker the text is searched once the program has ended, and what came on stderr
    // counts as well. In the fourth row "nope" does not match but "bad" does, so its id Out_Bad is
    // reported instead of the general Launch_Error_Run. In the last row a match in errorOutputMap
    // beats an accepted exit code.
    struct Case {
        const char *Script;
        const char *Members;
        bool Success;
        const char *Error;
    } cases[] = {
        {"echo all fine", "\"successOutput\": \"fine\"", true, NULL},
        {"echo all fine >&2", "\"successOutput\": \"fine\"", true, NULL},
        {"echo something else", "\"successOutput\": \"fine\"", false, "Launch_Error_Run"},
        {"echo it went bad",
         "\"successOutput\": \"fine\", \"errorOutputMap\": {\"nope\": \"X\", \"bad\": \"Out_Bad\"}",
         false, "Out_Bad"},
        // Without "successOutput" the exit code decides; the marker too.
        {"echo bad; echo '**EOP**'; exit 0",
         "\"successCode\": 0, \"errorOutputMap\": {\"bad\": \"Out_Bad\"}", false, "Out_Bad"},
    };
    for (const Case &c : cases) {
        TaskRun run(kLaunchTypes);
        std::string definition =
            Shell(c.Script, std::string("\"waitForExit\": true, ") + c.Members);
        ASSERT_TRUE(run.Run(definition)) << definition;
        EXPECT_EQ(c.Success, run.Successful()) << definition;
        if (c.Error != NULL) {
            EXPECT_TRUE(run.HasError(c.Error)) << definition;
        }
    }
}

TEST_F(LaunchTaskTest, LargeOutputKeepsTheNewestMegabyte) {
    // The same mark is looked for at either end of the output. Printed last it is among the kept
    // bytes and the task succeeds; printed first it has been dropped by the end and the task
    // fails.
    struct Case {
        const char *Mark;  // printed before or after 5 MB
        // The backslashes are halved by C++ and again by JSON, so tr receives '\0' and turns the
        // zero bytes into x.
        const char *Script;
        bool Success;
    } cases[] = {
        {"tail-mark", "head -c 5000000 /dev/zero | tr '\\\\0' x; echo tail-mark", true},
        {"head-mark", "echo head-mark; head -c 5000000 /dev/zero | tr '\\\\0' x", false},
    };
    for (const Case &c : cases) {
        TaskRun run(kLaunchTypes);
        OutputSeen seen;
        NotificationCenter_AddObserver("Launch", "Output", &seen, LaunchTest_OnOutput);
        std::string definition = Shell(
            c.Script, std::string("\"waitForExit\": true, \"successOutput\": \"") + c.Mark + "\"");
        ASSERT_TRUE(run.Run(definition)) << definition;
        NotificationCenter_RemoveObserver("Launch", "Output", &seen, LaunchTest_OnOutput);
        EXPECT_EQ(c.Success, run.Successful()) << definition;
        EXPECT_LE(seen.Largest, LAUNCHTASK_OUTPUTLIMIT);
        // Equality shows that the limit was really reached; staying below it would also be true of
        // a buffer that lost too much.
        EXPECT_EQ(LAUNCHTASK_OUTPUTLIMIT, seen.Largest);
        // The script prints 5000010 bytes with the mark and its newline, so at least 5000000 less
        // the limit must have gone.
        EXPECT_GE(seen.Dropped, 5000000 - LAUNCHTASK_OUTPUTLIMIT);
    }
}

TEST_F(LaunchTaskTest, PathAndArgumentsMacrosNameTheProcess) {
    TaskRun run(kLaunchTypes);
    MacrosSeen seen;
    NotificationCenter_AddObserver("Task", "Complete", &seen, LaunchTest_OnComplete);
    // The result is kept and asserted after the observer is removed, because a failing ASSERT
    // returns at once and would leave the observer with a pointer to the dead local seen.
    bool ran = run.Run(Shell("exit 0", "\"waitForExit\": true, \"successCode\": 0"));
    NotificationCenter_RemoveObserver("Task", "Complete", &seen, LaunchTest_OnComplete);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ("/bin/sh", seen.Path);
    // Each argument is quoted and followed by a blank, so the blank at the end belongs to the
    // expected value.
    EXPECT_EQ("\"-c\" \"exit 0\" ", seen.Arguments);
    EXPECT_EQ("\"-c\" \"exit 0\" ", run.StatusText("arguments"));
    EXPECT_EQ("", seen.Other);
}

}  // namespace
