// The basic task types run in a workflow: which branches run in which
// order, the errors and log lines, the wait, the status targets and the
// exit code.
#include "workflow/basictasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/system.h"
#include "workflow/basic_support.h"

// Loads small JSON workflows into the fixture's Flow, runs one task by name and checks which tasks
// started, which errors were recorded and what was logged. Two observers, registered in SetUp,
// write the status and shutdown notifications into globals that the test bodies read afterwards.
// Most checks go through Run, which carries a task to the end of its run. The sleep tests start
// tasks themselves and drive the queues with Pass or Pump, because they need to look at a task
// while it is still waiting. Table tests reset Flow and add its handlers again for each row.
typedef std::vector<std::string> Names;

// Status infos seen, as "task:key=value" for the key "k".
inline std::vector<std::string> BasicStatusSeen;

// The sender decides the name that is stored, so a status aimed at another task shows under the
// target: "inner" sending to "parent:outer" gives "outer:k=up". Infos that are null or have no "k"
// leave no entry.
inline int BasicTest_OnStatus(void *, const char *, const char *, const char *sender,
                              Dictionary *info) {
    char value[64] = "";
    if (info != nullptr && Dictionary_GetString(info, "k", value, (int32_t)sizeof(value)))
        BasicStatusSeen.push_back(TaskRun_NameOf(sender) + ":k=" + value);
    return 1;
}

// Both codes start at -1, which differs from the 0 that SetUp puts into the process exit code, so
// a value that was not delivered cannot pass for a delivered one.
struct ShutdownSeen {
    int Count = 0;
    int32_t ExitCodeThen = -1;
    int32_t InfoExitCode = -1;
};
inline ShutdownSeen BasicShutdownSeen;

// Records the exit code twice: as the process holds it at this moment, and as the notification
// carries it.
inline int BasicTest_OnShutdown(void *, const char *, const char *, const char *,
                                Dictionary *info) {
    BasicShutdownSeen.Count++;
    // Read inside the observer, not after the run, since only here does the value show whether the
    // code was set before the notification arrived.
    BasicShutdownSeen.ExitCodeThen = Core_GetExitCode();
    if (info != nullptr)
        Dictionary_GetInt32(info, "exitCode", &BasicShutdownSeen.InfoExitCode);
    return 1;
}

// The observers are registered with the fixture object as their context, and googletest makes a
// new object for each test, so registration and removal must use the same four arguments and stay
// paired.
class BasicTasksTest : public WorkflowRunTest {
   protected:
    // The base set-up goes first and its tear-down last, so everything added here lives within the
    // base fixture's lifetime.
    void SetUp() override {
        WorkflowRunTest::SetUp();
        static const TaskInterface *const records[] = {
            &ErrorTaskInterface,          &EndTaskInterface,
            &ShutdownTaskInterface,       &ImplodeTaskInterface,
            &SleepTaskInterface,          &LogTaskInterface,
            &StatusTaskInterface,         &StringContainsTaskInterface,
            &StringCompareTaskInterface,  &NumberCompareTaskInterface,
            &VersionCompareTaskInterface,
        };
        for (const TaskInterface *record : records) Add(record);
        // These globals outlive a single test; without the clearing, a test would see entries left
        // by an earlier one.
        BasicStatusSeen.clear();
        BasicShutdownSeen = ShutdownSeen();
        NotificationCenter_AddObserver("Task", "Status", this, BasicTest_OnStatus);
        NotificationCenter_AddObserver("WorkflowApp", "Shutdown", this, BasicTest_OnShutdown);
        // The exit code belongs to the process. Starting from 0 makes a later 7 or 3 attributable
        // to the task under test, and TearDown puts it back for the tests that follow.
        Core_SetExitCode(0);
    }
    void TearDown() override {
        // Removed before the fixture object goes away; an observer left behind would keep a
        // pointer to a destroyed object.
        NotificationCenter_RemoveObserver("Task", "Status", this, BasicTest_OnStatus);
        NotificationCenter_RemoveObserver("WorkflowApp", "Shutdown", this, BasicTest_OnShutdown);
        Core_SetExitCode(0);
        WorkflowRunTest::TearDown();
    }
    // A task "cmp" of the type with the operands, every branch naming a Log
    // task of the branch's short name.
    void LoadCompare(const std::string &type, const std::string &operands) {
        // The operands are pasted in as they are, so they must be one or more complete JSON
        // members with no comma at either end. All six branches are named whatever the type, so a
        // task that takes a wrong branch shows up in Started instead of passing unnoticed.
        Load(R"({"cmp": {"type": ")" + type + R"(", )" + operands +
             R"(, "equalTo": "eq", "notEqualTo": "ne", "greaterThan": "gt", "lessThan": "lt",
                  "found": "found", "notFound": "notFound"},
              "eq": {"type": "Log", "message": "eq"}, "ne": {"type": "Log", "message": "ne"},
              "gt": {"type": "Log", "message": "gt"}, "lt": {"type": "Log", "message": "lt"},
              "found": {"type": "Log", "message": "found"},
              "notFound": {"type": "Log", "message": "notFound"}})");
    }
    // One pass of the main tick's two queues.
    void Pass() {
        // Notifications come before events, and each queue is processed once.
        // SleepZeroEndsOnTheNextTick counts on this being one step, so it must not become a loop
        // that runs until something is done.
        NotificationCenter_Process();
        EventQueue_Process();
    }
    bool Contains(const Names &names, const std::string &name) {
        for (const std::string &n : names)
            if (n == name)
                return true;
        return false;
    }
};

// A difference runs "notEqualTo" first and then the direction, while equality runs "equalTo"
// alone. For 10 and 9 the started tasks are therefore cmp, ne, gt.
TEST_F(BasicTasksTest, ComparisonsRunTheirBranchesInOrder) {
    // The rows pick operands where a simpler comparison would go wrong. "1.2.10" is above "1.2.9"
    // because 10 > 9 as numbers, though '1' sorts before '9' as text. "abc" is above "ABC" because
    // lower-case letters have the higher character codes. Commas and dots both separate version
    // parts, and a number may be given as text, as in "-2.5" against -3.
    static const struct {
        const char *Type;
        const char *Operands;
        Names Branches;  // after "cmp"
    } cases[] = {
        {"NumberCompare", R"("numberOne": 10, "numberTwo": 9)", {"ne", "gt"}},
        {"NumberCompare", R"("numberOne": 9, "numberTwo": 10)", {"ne", "lt"}},
        {"NumberCompare", R"("numberOne": 10, "numberTwo": 10.0)", {"eq"}},
        {"NumberCompare", R"("numberOne": "-2.5", "numberTwo": -3)", {"ne", "gt"}},
        {"StringCompare", R"("stringOne": "abc", "stringTwo": "ABC")", {"ne", "gt"}},
        {"StringCompare", R"("stringOne": "abc", "stringTwo": "ABC", "ignoreCase": true)", {"eq"}},
        {"StringCompare", R"("stringOne": "ab", "stringTwo": "abc")", {"ne", "lt"}},
        {"VersionCompare", R"("versionOne": "1.2.10", "versionTwo": "1.2.9")", {"ne", "gt"}},
        {"VersionCompare", R"("versionOne": "1,2,3,4", "versionTwo": "1.2.3.4")", {"eq"}},
        {"StringContains", R"("stringOne": "hello world", "stringTwo": "WORLD")", {"notFound"}},
        {"StringContains",
         R"("stringOne": "hello world", "stringTwo": "WORLD", "ignoreCase": true)",
         {"found"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Operands);
        // One Flow serves all rows, so it is reset and given its handlers again before the next
        // definition is loaded.
        Workflow_Reset(Flow);
        for (const TaskInterface *record :
             {&LogTaskInterface, &NumberCompareTaskInterface, &StringCompareTaskInterface,
              &VersionCompareTaskInterface, &StringContainsTaskInterface})
            Add(record);
        LoadCompare(c.Type, c.Operands);
        ASSERT_TRUE(Run("cmp"));
        Names expected = {"cmp"};
        expected.insert(expected.end(), c.Branches.begin(), c.Branches.end());
        EXPECT_EQ(expected, Started());
        EXPECT_TRUE(Record.RunSucceeded);
    }
    // Checked after the loop because the log still holds the lines of the earlier rows. The result
    // is logged as a number: 1 for a greater first operand, 0 for a text that was not found.
    EXPECT_NE(std::string::npos, Log().find("Compare string abc to ABC = 1")) << Log();
    EXPECT_NE(std::string::npos, Log().find("Compare version 1.2.10 to 1.2.9 = 1"));
    EXPECT_NE(std::string::npos, Log().find("Compare number 10.000000000000 to 9.000000000000"));
    EXPECT_NE(std::string::npos, Log().find("String hello world contains WORLD = 0"));
}

// An operand that is absent gives Task_Error_MissingArg; one that is present but unusable gives
// Task_Error_InvalidArg. An empty text counts as present, so "numberTwo": "" is the second kind.
TEST_F(BasicTasksTest, BadOperandsFailBeforeAnyBranch) {
    // The version rows cover a letter in the second and in the fourth part, a fifth part and an
    // empty part between two dots.
    static const struct {
        const char *Type;
        const char *Operands;
        const char *Error;
        const char *Line;
    } cases[] = {
        {"NumberCompare", R"("numberOne": 1)", "Task_Error_MissingArg",
         "\"numberTwo\" argument not defined"},
        {"NumberCompare", R"("numberOne": "abc", "numberTwo": 1)", "Task_Error_InvalidArg",
         "numberOne argument is not numeric"},
        {"NumberCompare", R"("numberOne": 1, "numberTwo": "1.2.3")", "Task_Error_InvalidArg",
         "numberTwo argument is not numeric"},
        {"NumberCompare", R"("numberOne": 1, "numberTwo": "")", "Task_Error_InvalidArg",
         "numberTwo argument is not numeric"},
        {"VersionCompare", R"("versionOne": "1.x", "versionTwo": "1.0")", "Task_Error_InvalidArg",
         "versionOne or versionTwo has incorrect format"},
        {"VersionCompare", R"("versionOne": "1.2.3.x", "versionTwo": "1.0")",
         "Task_Error_InvalidArg", "versionOne or versionTwo has incorrect format"},
        {"VersionCompare", R"("versionOne": "1.2.3.4.5", "versionTwo": "1.0")",
         "Task_Error_InvalidArg", "versionOne or versionTwo has incorrect format"},
        {"VersionCompare", R"("versionOne": "1..2", "versionTwo": "1.0")", "Task_Error_InvalidArg",
         "versionOne or versionTwo has incorrect format"},
        {"VersionCompare", R"("versionTwo": "1.0")", "Task_Error_MissingArg",
         "\"versionOne\" argument not defined"},
        {"StringCompare", R"("stringTwo": "a")", "Task_Error_MissingArg",
         "\"stringOne\" argument not defined"},
        {"StringContains", R"("stringOne": "a")", "Task_Error_MissingArg",
         "\"stringTwo\" argument not defined"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Operands);
        Workflow_Reset(Flow);
        for (const TaskInterface *record :
             {&LogTaskInterface, &NumberCompareTaskInterface, &StringCompareTaskInterface,
              &VersionCompareTaskInterface, &StringContainsTaskInterface})
            Add(record);
        LoadCompare(c.Type, c.Operands);
        // Run reports that the run came to its end, not that the task succeeded; success is in
        // Record.RunSucceeded, which must be false here.
        ASSERT_TRUE(Run("cmp"));
        // Not even "notEqualTo" may run: operands that cannot be read are neither equal nor
        // different.
        EXPECT_EQ(Names({"cmp"}), Started());
        EXPECT_TRUE(HasError("cmp", c.Error));
        EXPECT_FALSE(Record.RunSucceeded);
        EXPECT_NE(std::string::npos, Log().find(c.Line));
    }
}

// Versions of only numbers order as dpkg orders them.
TEST_F(BasicTasksTest, VersionOrderAgreesWithDpkg) {
    // Parts compare as numbers, so "7.01" equals "7.1" and "2.0" is below "10.0". The pair 65536.1
    // and 65535.9 straddles the 16-bit limit: a part cut to 16 bits would turn 65536 into 0 and
    // reverse the order.
    static const char *const pairs[][2] = {
        {"1.2.10", "1.2.9"}, {"1.10", "1.9"},        {"2.0", "10.0"}, {"1.0.0.1", "1.0.0.0"},
        {"3.4.5", "3.4.5"},  {"0.9.9.9", "1.0.0.0"}, {"7.01", "7.1"}, {"65536.1", "65535.9"},
    };
    for (const auto &pair : pairs) {
        SCOPED_TRACE(std::string(pair[0]) + " vs " + pair[1]);
        std::string expected;
        // dpkg answers through its exit status, 0 when the relation holds, so the three relations
        // are tried until one fits. Their names are also the names of the branch tasks, which lets
        // the answer be compared directly with a started task.
        for (const char *relation : {"gt", "lt", "eq"}) {
            int status = -1;
            CoreTest_RunCommand(
                std::string("dpkg --compare-versions ") + pair[0] + " " + relation + " " + pair[1],
                &status);
            if (status == 0) {
                expected = relation;
                break;
            }
        }
        // Without this stop, a machine where dpkg cannot run would report a wrong order instead of
        // the real cause.
        ASSERT_FALSE(expected.empty()) << "dpkg gave no order";
        Workflow_Reset(Flow);
        Add(&LogTaskInterface);
        Add(&VersionCompareTaskInterface);
        LoadCompare("VersionCompare", std::string(R"("versionOne": ")") + pair[0] +
                                          R"(", "versionTwo": ")" + pair[1] + "\"");
        ASSERT_TRUE(Run("cmp"));
        Names started = Started();
        // Calling back() on an empty vector is undefined, hence the fatal check first.
        ASSERT_FALSE(started.empty());
        // The direction is the last task to start: "gt" or "lt" follows "ne", and "eq" comes
        // straight after "cmp".
        EXPECT_EQ(expected, started.back());
    }
}

// The order of the runs matters. "end" sets the exit code to 7, and the later End tasks are
// checked by that 7 still being there; "shutdown" then replaces it with 3.
TEST_F(BasicTasksTest, ErrorEndAndShutdown) {
    Load(R"({"error": {"type": "Error", "message": "50%s%n"},
             "errorPlain": {"type": "Error"},
             "end": {"type": "End", "error": "Install_Error_Disk", "exitCode": 7},
             "endPlain": {"type": "End"},
             "endText": {"type": "End", "exitCode": "9"},
             "endHuge": {"type": "End", "exitCode": 1e20},
             "shutdown": {"type": "Shutdown", "exitCode": 3, "force": true},
             "brk": {"type": "Error", "break": true}})");
    ASSERT_TRUE(Run("error"));
    // The message has to come back unchanged, percent signs included, which shows that it is
    // handled as data and not as a format string.
    EXPECT_TRUE(HasError("error", "50%s%n"));
    EXPECT_FALSE(Record.RunSucceeded);

    // With no message there is no error to add, so an Error task by itself does not fail the run.
    ASSERT_TRUE(Run("errorPlain"));
    EXPECT_TRUE(Record.RunSucceeded);

    ASSERT_TRUE(Run("end"));
    EXPECT_TRUE(HasError("end", "Install_Error_Disk"));
    EXPECT_EQ(7, Core_GetExitCode());

    ASSERT_TRUE(Run("endPlain"));
    EXPECT_TRUE(Record.RunSucceeded);

    // Only a number sets the exit code.
    ASSERT_TRUE(Run("endText"));
    // The 7 is left over from "end"; the text "9" must not be converted.
    EXPECT_EQ(7, Core_GetExitCode());
    ASSERT_TRUE(Run("endHuge"));
    // 1e20 is a number, but it lies far beyond the largest 32-bit value, 2147483647, so it is
    // ignored and not cut down to fit.
    EXPECT_EQ(7, Core_GetExitCode());

    ASSERT_TRUE(Run("shutdown"));
    // The notification may arrive after the run is done, so the queues are pumped until the
    // observer has counted it.
    ASSERT_TRUE(Pump([] { return BasicShutdownSeen.Count > 0; }));
    EXPECT_EQ(1, BasicShutdownSeen.Count);
    EXPECT_EQ(3, BasicShutdownSeen.ExitCodeThen) << "set before the application acts";
    EXPECT_EQ(3, BasicShutdownSeen.InfoExitCode);
    EXPECT_TRUE(Record.RunSucceeded);

    // Without a debugger the request only logs; the process goes on.
    ASSERT_FALSE(System_IsDebuggerAttached());
    ASSERT_TRUE(Run("brk"));
    EXPECT_TRUE(Record.RunSucceeded);
    EXPECT_NE(std::string::npos, Log().find("Break requested, no debugger attached"));
}

// The macro is added after Load and still takes effect, so "{n}" is replaced when the task runs,
// not when the document is read.
TEST_F(BasicTasksTest, LogWritesItsMessage) {
    Load(R"({"log": {"type": "Log", "message": "copied {n} files"},
             "bare": {"type": "Log"}})");
    Workflow_AddMacro(Flow, "n", "12");
    ASSERT_TRUE(Run("log"));
    EXPECT_TRUE(Record.RunSucceeded);
    EXPECT_NE(std::string::npos, Log().find("copied 12 files"));
    ASSERT_TRUE(Run("bare"));
    EXPECT_TRUE(HasError("bare", "Task_Error_MissingArg"));
    EXPECT_NE(std::string::npos, Log().find("\"message\" argument not defined"));
}

// With no target a status belongs to the task itself, "workflow" sends it to the workflow, and
// "parent:" with a name looks for that task among the parents. "outer" compares 1 with 1 so that
// its equal branch starts "inner" beneath it.
TEST_F(BasicTasksTest, StatusGoesToItsTarget) {
    Load(R"({"own": {"type": "Status", "k": "own"},
             "flow": {"type": "Status", "target": "workflow", "k": "flow"},
             "outer": {"type": "NumberCompare", "numberOne": 1, "numberTwo": 1,
                       "equalTo": "inner"},
             "inner": {"type": "Status", "target": "parent:outer", "k": "up"},
             "nope": {"type": "Status", "target": "parent:Nope", "k": "lost"}})");
    ASSERT_TRUE(Run("own"));
    EXPECT_TRUE(Record.RunSucceeded);
    ASSERT_TRUE(Run("flow"));
    EXPECT_TRUE(Record.RunSucceeded);
    Dictionary *status = nullptr;
    ASSERT_EQ(1, Workflow_GetStatus(Flow, &status));
    char value[32] = "";
    EXPECT_EQ(1, Dictionary_GetString(status, "k", value, (int32_t)sizeof(value)));
    EXPECT_STREQ("flow", value);
    ASSERT_TRUE(Run("outer"));
    EXPECT_TRUE(Record.RunSucceeded);
    ASSERT_TRUE(Run("nope"));
    EXPECT_TRUE(HasError("nope", "Task_Error_InvalidArg"));
    EXPECT_NE(std::string::npos, Log().find("Cannot locate target"));
    // The exact list also proves an absence: "flow" went to the workflow and "lost" nowhere, so
    // neither was seen as a task's status.
    EXPECT_EQ(std::vector<std::string>({"own:k=own", "outer:k=up"}), BasicStatusSeen);
}

// Even a wait of zero seconds must not complete within the pass that starts it. Run would hide
// this, so the task is started by hand and the passes are counted.
TEST_F(BasicTasksTest, SleepZeroEndsOnTheNextTick) {
    Load(R"({"s": {"type": "Sleep", "seconds": 0}})");
    Record = TaskRunRecord();
    Workflow_RunTask(Flow, "s", NULL, &Record, TaskRun_OnRunDone);
    // Stops right after the pass in which "s" started; the bound of 100 keeps a task that never
    // starts from hanging the test.
    for (int i = 0; i < 100 && !Contains(Record.Started, "s"); i++) Pass();
    ASSERT_TRUE(Contains(Record.Started, "s"));
    Task *task = nullptr;
    ASSERT_EQ(1, Workflow_FindTaskByName(Flow, "s", &task));
    EXPECT_FALSE(task->Completing) << "not in the pass that started it";
    Pass();
    // Either state will do, since one pass may begin the completion or carry it through.
    EXPECT_TRUE(task->Completing || Task_IsCompleted(task));
    ASSERT_TRUE(Pump([this] { return Record.RunDone; }));
    EXPECT_TRUE(Record.RunSucceeded);
    EXPECT_NE(std::string::npos, Log().find("Waiting 0.00 seconds - "));
    EXPECT_NE(std::string::npos, Log().find("Wait completed - "));
}

TEST_F(BasicTasksTest, SleepWaitsAndCanBeCancelled) {
    Load(R"({"short": {"type": "Sleep", "seconds": 0.3},
             "long": {"type": "Sleep", "seconds": 30},
             "bare": {"type": "Sleep"}})");
    double began = Time_GetTickSeconds();
    ASSERT_TRUE(Run("short"));
    // Only the lower bound is checked, because a busy machine can make the wait longer but never
    // shorter.
    EXPECT_GE(Time_GetTickSeconds() - began, 0.3);
    EXPECT_TRUE(Record.RunSucceeded);

    Record = TaskRunRecord();
    // Not started with Run, which would sit through the whole 30 seconds.
    Workflow_RunTask(Flow, "long", NULL, &Record, TaskRun_OnRunDone);
    ASSERT_TRUE(Pump([this] { return Contains(Record.Started, "long"); }));
    // The condition is never true, so this pumps for 0.05 seconds and its result means nothing. It
    // lets the wait get under way before the cancel.
    Pump([] { return false; }, 0.05);
    Workflow_CancelTasks(Flow);
    // Five seconds is well short of the 30 asked for, so a run that ends in time was ended by the
    // cancel.
    ASSERT_TRUE(Pump([this] { return Record.RunDone; }, 5));
    EXPECT_TRUE(HasError("long", "Task_Error_Cancelled"));
    EXPECT_NE(std::string::npos, Log().find("Wait cancelled - ")) << Log();

    // Also shows that the workflow accepts new runs after its tasks were cancelled.
    ASSERT_TRUE(Run("bare"));
    EXPECT_TRUE(HasError("bare", "Task_Error_MissingArg"));
    EXPECT_NE(std::string::npos, Log().find("\"seconds\" argument not defined"));
}

TEST_F(BasicTasksTest, ImplodeCompletes) {
    Load(R"({"implode": {"type": "Implode"}})");
    ASSERT_TRUE(Run("implode"));
    EXPECT_TRUE(Record.RunSucceeded);
}

// The layer's start-up row (started with the services) registers every
// basic type, so a workflow's built-in handlers find them by name, in any
// case.
TEST_F(BasicTasksTest, TheStartUpRowRegistersTheTypes) {
    // "end" and "versioncompare" are in lower case on purpose, to exercise the lookup that ignores
    // case.
    for (const char *name :
         {"Error", "end", "Shutdown", "Implode", "Sleep", "Log", "Status", "StringContains",
          "StringCompare", "NumberCompare", "versioncompare"}) {
        const TaskInterface *record = nullptr;
        EXPECT_EQ(1, Workflow_FindTaskType(name, &record)) << name;
    }
    // SetUp added its handlers to the old Flow by hand. A new one, holding just the built-in
    // handlers, shows that the types are reached through the registration alone.
    Class_Release(&Flow);
    ASSERT_EQ(1, Workflow_Create(&Flow));
    ASSERT_EQ(1, Workflow_RegisterBuiltinTaskHandlers(Flow));
    LoadCompare("NumberCompare", R"("numberOne": 2, "numberTwo": 1)");
    ASSERT_TRUE(Run("cmp"));
    EXPECT_EQ(Names({"cmp", "ne", "gt"}), Started());
}
