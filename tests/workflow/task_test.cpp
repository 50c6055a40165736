// Task: the operation table (also as C sees it), start and completion over
// the scripted fake task type, sub-actions and sub-tasks, cancellation, the
// shutdown rule, the argument readers, accumulating errors and warnings
// with ids that hold JSON's special characters (every info checked by
// python3's json module), the macro prefix walk and path arguments.
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/macro.h"
#include "core/text.h"
#include "docs/json.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"
#include "support/fake_tasktype.h"
#include "support/testfiles.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// Drives tasks through a real workflow with a fake task type and compares return values with what
// was announced, traced and logged. RecordNote stores task notifications as JSON text,
// CaptureTrace stores trace lines and the fake type writes to FakeTaskLog; SetUp empties these
// shared lists. Starts and callbacks are queued, so a typical test loads a definition, makes and
// starts a task, and pumps before it checks. Infos are parsed by Python, which keeps the JSON
// checks independent of the writer under test.
extern "C" const size_t TablesC_Offsets[];
// The array is declared without a size on this side, so its length cannot be worked out here and
// has to come from the C file.
extern "C" const int TablesC_OffsetCount;

namespace {

// Owns copies of the texts, so a note can still be read after the task and info it came from are
// gone.
struct Note {
    std::string Type;
    std::string Name;
    std::string Sender;
    std::string Json;  // the info as a JSON object; empty without info
};

// Global because the observer and the trace function are plain functions. Some tests empty the
// lists again halfway to look at a single step.
std::vector<Note> Notes;
std::vector<std::string> TraceLines;

// The writer produces the members without the outer braces, which are added at the end. A null
// info gives "" while an empty dictionary gives "{}", so the two can be told apart.
std::string InfoJson(Dictionary *info) {
    if (info == NULL)
        return "";
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, info);
    int64_t length = 0;
    Json_GetWriteLength(json, &length);
    // One byte more than the length, for the terminator; the resize below cuts the text to what
    // was written.
    std::string text((size_t)length + 1, '\0');
    int32_t written = 0;
    if (length > 0)
        Json_WriteBuffer(json, text.data(), (int32_t)text.size(), &written);
    text.resize((size_t)written);
    // The dictionary belongs to the caller, so it is detached before the JSON object is deleted.
    Json_SetDictionary(json, NULL);
    Json_Delete(&json);
    return "{" + text + "}";
}

// Registered without a filter, so it is called for other services' notifications too and sorts
// them out here. Notes are stored in order of delivery, which some tests compare.
int RecordNote(void *, const char *type, const char *name, const char *sender, Dictionary *info) {
    if (strcmp(type, "Task") != 0 && strcmp(type, "TaskEvent") != 0)
        return 1;
    Notes.push_back({type, name, sender != NULL ? sender : "", InfoJson(info)});
    return 1;
}

void CaptureTrace(void *, const char *format, ...) {
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(line, sizeof(line), format, arguments);
    va_end(arguments);
    TraceLines.push_back(line);
}

int CountCalls = 0;
// The context is optional and, when given, must be a std::string. It receives the result as JSON,
// or "" without a result, which overwrites a marker the caller put there.
int CountCallback(Task *, void *context, Dictionary *result) {
    CountCalls++;
    if (context != NULL)
        *(std::string *)context = InfoJson(result);
    return 1;
}

// Answers a single key with the text passed as context. Returning 0 for other keys lets the macro
// lookup go on elsewhere.
int ResolveCustom(Task *, void *context, const char *key, char *out, int32_t size) {
    if (!String_Equals(key, "custom"))
        return 0;
    String_Copy(out, (const char *)context, size);
    return 1;
}

// The services up to the interop row, which the workflow application
// needs; a tick clock moved by hand.
class TaskTest : public CoreTest {
   protected:
    TaskTest() : CoreTest(0, "interop") {}
    Workflow *Flow = NULL;

    void SetUp() override {
        ASSERT_EQ(1, ManualClock_Start(5000));
        // The clock is already under the test's control here, so the services start with
        // hand-moved time. The lists are emptied afterwards, which drops what starting up may have
        // added.
        CoreTest::SetUp();
        Notes.clear();
        TraceLines.clear();
        FakeTaskLog.clear();
        CountCalls = 0;
        // Added before the workflow and its tasks are made, so that "Create" notifications are
        // recorded as well.
        NotificationCenter_AddInstanceObserver(NULL, NULL, NULL, this, RecordNote);
        ASSERT_EQ(1, Workflow_Create(&Flow));
        ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, &FakeTaskType));
    }

    void TearDown() override {
        // Just the shutdown test makes the application object; it is taken down before the
        // workflow and the services it depends on.
        if (GlobalWorkflowApp != NULL)
            WorkflowApp_Destroy();
        Pump();
        // Tasks go before the workflow, and the pump after the release delivers what is still
        // queued while the observer is in place. The observer is then removed with the same values
        // it was added with.
        Workflow_ClearTasks(Flow);
        Class_Release(&Flow);
        Pump();
        NotificationCenter_RemoveInstanceObserver(NULL, NULL, NULL, this, RecordNote);
        NotificationCenter_Process();
        // Puts the exit code back to 0 so that a value set during a test does not carry over to
        // the next one.
        Core_SetExitCode(0);
        CoreTest::TearDown();
    }

    void Load(const char *json) {
        ASSERT_EQ(1, Workflow_LoadText(Flow, json, (int32_t)strlen(json)));
    }

    // A fresh definition for the next row of a table (loading merges).
    void Reload(const char *json) {
        // The old tasks are cleared and their notifications delivered before the reset. The fake
        // type is then added again, because the new definition's tasks need its handler.
        Workflow_ClearTasks(Flow);
        Pump();
        Workflow_Reset(Flow);
        ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, &FakeTaskType));
        Load(json);
    }

    // Delivers queued notifications until none is left.
    void Pump() {
        // Limited to 200 rounds, so a task that keeps firing fails its test instead of hanging it.
        for (int i = 0; i < 200 && NotificationCenter_GetPendingFireCount() > 0; i++)
            NotificationCenter_Process();
        // Runs even when nothing was pending, so a call to Pump makes at least one step.
        NotificationCenter_Process();
    }

    // Returns NULL on failure, because an ASSERT cannot be used in a function with a result;
    // callers check it. The workflow holds the task, so tests do not release it, and one that
    // needs it after Workflow_ClearTasks retains it first.
    Task *Make(const char *name, Task *parent = NULL) {
        Task *task = NULL;
        EXPECT_EQ(1, Workflow_CreateTask(Flow, name, NULL, parent, &task));
        if (task != NULL) {
            // Set after creation, so lines a task prints while it is being created do not reach
            // TraceLines.
            task->Trace.PrintFunction = CaptureTrace;
            task->Trace.PrintContext = NULL;
        }
        return task;
    }

    // A started fake task that waits, so its status takes what is added.
    Task *MakeRunning(const char *name) {
        Task *task = Make(name);
        if (task != NULL) {
            Task_Start(task);
            Pump();
        }
        return task;
    }

    // Returns the infos of matching notes in order of delivery; a null sender matches all senders.
    // A note without info still counts, as an empty string.
    std::vector<std::string> Names(const char *type, const char *name, const char *sender) {
        std::vector<std::string> found;
        for (const Note &n : Notes)
            if (n.Type == type && n.Name == name && (sender == NULL || n.Sender == sender))
                found.push_back(n.Json);
        return found;
    }

    std::string StatusJson(Task *task) {
        // The dictionary is the task's own, so it is read and not deleted.
        Dictionary *status = NULL;
        Task_GetStatus(task, &status);
        return InfoJson(status);
    }
};

// Runs python3 over lines of JSON; each must parse as an object. Returns
// what the script prints for every line: the program text gets `d`.
std::string PythonOverLines(const std::vector<std::string> &lines, const std::string &expression) {
    std::string dir = CoreTest_TempDir("json");
    std::string path = dir + "/lines.txt";
    std::string data;
    for (const std::string &line : lines) data += line + "\n";
    CoreTest_WriteFile(path, data);
    std::string script = dir + "/check.py";
    CoreTest_WriteFile(script,
                       "import json, sys\n"
                       "for line in open(sys.argv[1], encoding='utf-8'):\n"
                       "    d = json.loads(line)\n"
                       "    assert isinstance(d, dict)\n"
                       "    print(" +
                           expression + ")\n");
    int status = -1;
    std::string out = CoreTest_RunCommand("/usr/bin/python3 " + script + " " + path, &status);
    EXPECT_EQ(0, status) << out;
    return out;
}

// ---------------------------------------------------------------------------
// The table

TEST_F(TaskTest, TableSlotsMatchInCAndCppAndHoldTheOperations) {
    // The entries must stand in the same order as in the C array, because the two are compared by
    // index.
    const size_t expected[] = {
        offsetof(TaskTable, Nothing),
        offsetof(TaskTable, RunSubAction),
        offsetof(TaskTable, LoadDefinition),
        offsetof(TaskTable, GetMacroResolver),
        sizeof(TaskTable),
        offsetof(WorkflowTable, FindTaskByInstanceId),
        offsetof(WorkflowTable, AddMacro),
        offsetof(WorkflowTable, GetDefinition),
        sizeof(WorkflowTable),
        offsetof(TaskInterface, Release),
        sizeof(TaskInterface),
    };
    // Stops the test on a different length, since the loop below indexes both arrays.
    ASSERT_EQ((int)(sizeof(expected) / sizeof(expected[0])), TablesC_OffsetCount);
    for (int i = 0; i < TablesC_OffsetCount; i++) EXPECT_EQ(expected[i], TablesC_Offsets[i]) << i;
    // Slot numbers times the pointer size: with 8-byte pointers slot 20 is at byte 160 and slot 48
    // at byte 384.
    EXPECT_EQ(20 * sizeof(void *), offsetof(TaskTable, RunSubAction));
    EXPECT_EQ(48 * sizeof(void *), offsetof(TaskTable, GetMacroResolver));

    Load(R"({"a":{"type":"Fake","fakeWait":true}})");
    Task *task = Make("a");
    ASSERT_NE(nullptr, task);
    // Every slot is filled, and a few land on the operation they name.
    void *const *slots = (void *const *)&task->Operations;
    for (int i = 0; i < TASK_OPERATIONCOUNT; i++) EXPECT_NE(nullptr, slots[i]) << i;
    EXPECT_EQ(1, task->Operations.Nothing(task));
    EXPECT_EQ((void *)Task_RunSubAction, (void *)task->Operations.RunSubAction);
    EXPECT_EQ((void *)Task_Start, (void *)task->Operations.Start);
    EXPECT_EQ((void *)Task_GetMacroResolver, (void *)task->Operations.GetMacroResolver);
    const char *name = NULL;
    EXPECT_EQ(1, task->Operations.GetNamePtr(task, &name));
    EXPECT_STREQ("a", name);
    EXPECT_EQ(1, Task_IsTask(task));
    // Another kind of object and a null pointer are both answered with 0, so the check can be used
    // on a pointer of unknown kind.
    EXPECT_EQ(0, Task_IsTask(Flow));
    EXPECT_EQ(0, Task_IsTask(NULL));
}

// ---------------------------------------------------------------------------
// Start and completion

TEST_F(TaskTest, StartQueuesTheHandlerAndCarriesTheStartInfo) {
    Load(R"({"a":{"type":"Fake","title":"T {x}","status":["first {x}","second"],
              "workflow":"wf-1","k":"v"}})");
    // Added after loading and still applied, so the title and status texts are expanded later than
    // the definition is read.
    Workflow_AddMacro(Flow, "x", "X");
    Task *task = Make("a");
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(1, Task_Start(task));
    // Never inside the call.
    EXPECT_TRUE(FakeTaskLog.empty());
    EXPECT_TRUE(Names("Task", "Start", task->Class.InstanceId).empty());
    Pump();
    EXPECT_EQ(std::vector<std::string>({"start:a"}), FakeTaskLog);
    std::vector<std::string> starts = Names("Task", "Start", task->Class.InstanceId);
    ASSERT_EQ(1u, starts.size());
    // The task's own definition travels in the info under the task's name, hence d['a']['k']. Of
    // the two status texts the start carries the first.
    std::string out = PythonOverLines(
        starts, "d['type'], d['name'], d['workflow'], d['title'], d['status'], d['a']['k']");
    EXPECT_EQ("Fake a wf-1 T X first X v\n", out);
}

TEST_F(TaskTest, CompletionWithoutSubActionsRunsOnceAndReportsSuccess) {
    Load(R"({"a":{"type":"Fake","fakeWait":true,"status":["first","second"]}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(0, Task_IsCompleted(task));
    double before = 0, later = 0, after = 0, fixed = 0;
    Task_GetTimeElapsed(task, &before);
    ManualClock_Advance(250);
    Task_GetTimeElapsed(task, &later);
    EXPECT_GT(later, before);

    // The fake type's completion is the one that counts. The repeated calls return 1 as well, yet
    // a single "Complete" is recorded below.
    EXPECT_EQ(1, FakeTask_Finish(task));
    EXPECT_EQ(1, Task_Complete(task, NULL));  // a second call changes nothing
    // "success" and "complete" are absent: each completes on a later step.
    EXPECT_EQ(0, Task_IsCompleted(task));
    Pump();
    EXPECT_EQ(1, Task_IsCompleted(task));
    EXPECT_EQ(1, Task_Complete(task, NULL));
    Pump();
    std::vector<std::string> completes = Names("Task", "Complete", task->Class.InstanceId);
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("True False True\n",
              PythonOverLines(completes, "d['successful'], d['cancelled'], d['fake']"));
    // The second status text after a successful run.
    EXPECT_NE(std::string::npos, StatusJson(task).find("\"status\":\"second\""));
    // The sub-action events were announced in order, named after the task
    // and its sub-actions.
    std::vector<std::string> starts = Names("Task", "SubActionStart", task->Class.InstanceId);
    // The definition names no sub-actions, but the task's own name, "success" and "complete" are
    // still announced in this order, so observers see the same steps for a task without them.
    EXPECT_EQ("a\nsuccess\ncomplete\n", PythonOverLines(starts, "d['name']"));
    EXPECT_EQ(3u, Names("Task", "SubActionComplete", task->Class.InstanceId).size());

    // After completion the elapsed time stands still: moving the clock by another 500 gives the
    // same value.
    Task_GetTimeElapsed(task, &after);
    ManualClock_Advance(500);
    Task_GetTimeElapsed(task, &fixed);
    EXPECT_EQ(after, fixed);
}

TEST_F(TaskTest, FailedRunKeepsTheFirstStatusAndRunsFailure) {
    Load(R"({"a":{"type":"Fake","fakeErrors":["E1"],"status":["first","second"],
              "success":"s","failure":"f","complete":"c"},
             "s":{"type":"Fake"},"f":{"type":"Fake"},"c":{"type":"Fake"}})");
    Task *task = Make("a");
    ASSERT_NE(nullptr, task);
    Task_Start(task);
    Pump();
    // "f" follows "a" directly, so "success" was passed over, and "complete" runs after the
    // failure action.
    EXPECT_EQ(std::vector<std::string>({"start:a", "start:f", "start:c"}),
              std::vector<std::string>(FakeTaskLog.begin(), FakeTaskLog.begin() + 3));
    // The second status text belongs to a successful run, so a failed one must not show it.
    EXPECT_EQ(std::string::npos, StatusJson(task).find("second"));
    std::vector<std::string> completes = Names("Task", "Complete", task->Class.InstanceId);
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("False False\n", PythonOverLines(completes, "d['successful'], d['cancelled']"));
}

// ---------------------------------------------------------------------------
// Sub-actions

TEST_F(TaskTest, SubActionsRunWhatTheirEntryNames) {
    struct Case {
        const char *definition;
        std::vector<std::string> started;  // fake tasks started, in order
        // NULL in the rows where "b" must not start.
        const char *bValue;                // "b"'s "k" when it ran
    };
    // The entry can be a task name, or an object whose "action" names the task and whose other
    // members override that task's own. An object without "action" and a number start nothing, and
    // the run still counts as successful.
    const Case cases[] = {
        {R"({"a":{"type":"Fake","success":"b"},"b":{"type":"Fake","k":"own"}})",
         {"start:a", "start:b"},
         "own"},
        {R"({"a":{"type":"Fake","success":{"action":"b","k":"given"}},
             "b":{"type":"Fake","k":"own"}})",
         {"start:a", "start:b"},
         "given"},
        {R"({"a":{"type":"Fake","success":{"k":"given"}},"b":{"type":"Fake"}})", {"start:a"}, NULL},
        {R"({"a":{"type":"Fake","success":7},"b":{"type":"Fake"}})", {"start:a"}, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.definition);
        Reload(c.definition);
        FakeTaskLog.clear();
        Notes.clear();
        Task *task = Make("a");
        ASSERT_NE(nullptr, task);
        Task_Start(task);
        Pump();
        std::vector<std::string> started;
        // The fake type also logs callbacks and releases, which are left out of this comparison.
        for (const std::string &line : FakeTaskLog)
            if (line.rfind("start:", 0) == 0)
                started.push_back(line);
        EXPECT_EQ(c.started, started);
        if (c.bValue != NULL) {
            // The sub-task's instance id is not known to the test, so its start is found by the
            // name in the info.
            std::vector<std::string> bStarts;
            for (const Note &n : Notes)
                if (n.Type == "Task" && n.Name == "Start" &&
                    n.Json.find("\"name\":\"b\"") != std::string::npos)
                    bStarts.push_back(n.Json);
            ASSERT_EQ(1u, bStarts.size());
            EXPECT_EQ(std::string(c.bValue) + "\n", PythonOverLines(bStarts, "d['b']['k']"));
        }
        std::vector<std::string> completes = Names("Task", "Complete", task->Class.InstanceId);
        ASSERT_EQ(1u, completes.size());
        EXPECT_EQ("True\n", PythonOverLines(completes, "d['successful']"));
    }
}

TEST_F(TaskTest, FailingSuccessSubTaskLeavesTheRunSuccessfulAndHandsOverItsErrors) {
    Load(R"({"a":{"type":"Fake","success":"b"},
             "b":{"type":"Fake","fakeErrors":["B_Error_One"],"fakeWarnings":["B_Warn"]}})");
    Task *task = Make("a");
    ASSERT_NE(nullptr, task);
    Task_Start(task);
    Pump();
    std::vector<std::string> completes = Names("Task", "Complete", task->Class.InstanceId);
    ASSERT_EQ(1u, completes.size());
    // Success was settled before the "success" action ran, so the errors handed over afterwards do
    // not change it.
    EXPECT_EQ("True\n", PythonOverLines(completes, "d['successful']"));
    EXPECT_EQ(1, Task_HasError(task, "B_Error_One"));
    EXPECT_EQ(1, Task_HasWarning(task, "B_Warn"));
    // Straight into the status: the parent fired no "Task"/"Error".
    EXPECT_TRUE(Names("Task", "Error", task->Class.InstanceId).empty());
}

TEST_F(TaskTest, MissingSubTaskAddsAnErrorAndStillCallsBack) {
    // Four ways to miss: a name without an entry, an entry without a type, a type without a
    // handler and an empty name.
    const char *cases[] = {"nosuch", "notype", "unknowntype", ""};
    Load(R"({"a":{"type":"Fake","fakeWait":true},"notype":{"k":1},
             "unknowntype":{"type":"NoSuchType"}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    for (const char *name : cases) {
        SCOPED_TRACE(name);
        CountCalls = 0;
        // Emptied for each row, so the error found below comes from this row and not an earlier
        // one.
        Task_ClearErrors(task);
        // A marker: the callback turns a missing result into "", so a text still reading "unset"
        // would mean it did not write.
        std::string result = "unset";
        // The 0 says that no sub-task started, but the callback is queued all the same. A caller
        // can therefore continue in its callback and need not treat this result as a separate
        // path.
        EXPECT_EQ(0, Task_RunSubTask(task, name, NULL, &result, CountCallback));
        EXPECT_EQ(0, CountCalls);  // never inside the call
        Pump();
        EXPECT_EQ(1, CountCalls);
        EXPECT_EQ("", result);  // no result
        EXPECT_EQ(1, Task_HasError(task, "Task_Error_MissingSubTask"));
    }
    FakeTask_Finish(task);
}

TEST_F(TaskTest, AnEventKeepsItsTaskUntilTheCallbackRan) {
    Load(R"({"a":{"type":"Fake","fakeWait":true}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    // Our own reference keeps the pointer usable after the workflow clears its tasks, long enough
    // to read the id below.
    Class_Retain(task);
    Task_RunSubAction(task, "nothing", NULL, CountCallback);
    // The workflow lets go of the task and so do we: the event still holds it.
    Workflow_ClearTasks(Flow);
    // Copied before the release, because the notes are searched by id after the task is gone.
    std::string id = task->Class.InstanceId;
    Class_Release(&task);
    EXPECT_TRUE(Names("Task", "Delete", id.c_str()).empty());
    Pump();
    EXPECT_EQ(1, CountCalls);
    // Released with the event, without ever completing.
    EXPECT_EQ(1u, Names("Task", "Delete", id.c_str()).size());
    EXPECT_TRUE(Names("Task", "Complete", id.c_str()).empty());
}

// ---------------------------------------------------------------------------
// Cancellation and shutdown

TEST_F(TaskTest, ImmediateCancelCompletesCancelledWithoutSubActions) {
    Load(R"({"a":{"type":"Fake","fakeWait":true,"failure":"f","complete":"c"},
             "f":{"type":"Fake"},"c":{"type":"Fake"}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    // Drops the notes of the start, so that the order checked below begins with the cancellation.
    Notes.clear();
    EXPECT_EQ(1, Task_Cancel(task));
    EXPECT_EQ(1, Task_IsCancelled(task));
    EXPECT_EQ(1, Task_IsCompleted(task));  // at once
    // A second cancel returns 0 since the task has already completed.
    EXPECT_EQ(0, Task_Cancel(task));
    EXPECT_EQ(1, FakeTask_Finish(task));  // the handler finishing late changes nothing
    Pump();
    std::vector<std::string> order;
    for (const Note &n : Notes)
        if (n.Sender == task->Class.InstanceId &&
            (n.Name == "Status" || n.Name == "Error" || n.Name == "Complete"))
            order.push_back(n.Name + " " + n.Json);
    // The status change comes first, then the error, then the completion. An observer that waits
    // for "Complete" has therefore seen the reason for it.
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ("Status {\"errors\":[\"Task_Error_Cancelled\"]}", order[0]);
    EXPECT_EQ("Error {\"message\":\"Task_Error_Cancelled\"}", order[1]);
    std::vector<std::string> completes = Names("Task", "Complete", task->Class.InstanceId);
    EXPECT_EQ("False True\n", PythonOverLines(completes, "d['successful'], d['cancelled']"));
    EXPECT_EQ(std::vector<std::string>({"start:a"}),
              std::vector<std::string>(FakeTaskLog.begin(), FakeTaskLog.begin() + 1));
    // Neither "failure" nor "complete" runs after an immediate cancel, although the definition
    // names both.
    for (const std::string &line : FakeTaskLog) EXPECT_EQ(std::string::npos, line.find("start:f"));
    for (const std::string &line : FakeTaskLog) EXPECT_EQ(std::string::npos, line.find("start:c"));
}

TEST_F(TaskTest, CancelThatIgnoreErrorCoversCompletesAsSuccessful) {
    Load(R"({"a":{"type":"Fake","fakeWait":true,"ignoreError":["Task_Error_Cancelled"],
              "success":"s"},"s":{"type":"Fake"}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    // The call is accepted, but its error is ignored, so the task is not marked as cancelled. It
    // completes as a success and its "success" action runs.
    EXPECT_EQ(1, Task_Cancel(task));
    EXPECT_EQ(0, Task_IsCancelled(task));
    Pump();
    std::vector<std::string> completes = Names("Task", "Complete", task->Class.InstanceId);
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("True False\n", PythonOverLines(completes, "d['successful'], d['cancelled']"));
    // at() throws if the second start is missing, so the test fails cleanly instead of reading
    // past the end.
    EXPECT_EQ("start:s", FakeTaskLog.at(1));
}

TEST_F(TaskTest, SubTaskReleasedBeforeCompletingStillEndsTheParentsEvent) {
    Load(R"({"a":{"type":"Fake","fakeSubTask":"b"},"b":{"type":"Fake","fakeWait":true}})");
    Task *task = Make("a");
    ASSERT_NE(nullptr, task);
    // Copied now because the task is deleted during the second pump, and the notes are looked up
    // after that.
    std::string id = task->Class.InstanceId;
    Task_Start(task);
    Pump();
    EXPECT_EQ(std::vector<std::string>({"start:a", "start:b"}), FakeTaskLog);
    // The run is dropped with the sub-task still waiting.
    Workflow_ClearTasks(Flow);
    Pump();
    // The release of "b" stands in for its completion: "a" still gets its callback and can
    // complete. Without this "a" would wait for good, held by its own event.
    EXPECT_EQ(std::vector<std::string>({"start:a", "start:b", "release:b", "callback:a"}),
              std::vector<std::string>(FakeTaskLog.begin(), FakeTaskLog.begin() + 4));
    EXPECT_EQ(1u, Names("Task", "Complete", id.c_str()).size());
    EXPECT_EQ(1u, Names("Task", "Delete", id.c_str()).size());
}

TEST_F(TaskTest, DelayedCancelIsAnnouncedOnceAndTheHandlerCompletes) {
    Load(R"({"a":{"type":"Fake","fakeWait":true,"fakeDelayedCancel":true}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    int32_t delayed = 0;
    Task_GetDelayedCancel(task, &delayed);
    EXPECT_EQ(1, delayed);
    // With delayed cancel the call just announces the request and leaves completing to the
    // handler. The second call returns 0, so a single "Cancel" is recorded, and so does the one
    // made after completion.
    EXPECT_EQ(1, Task_Cancel(task));
    EXPECT_EQ(0, Task_Cancel(task));
    Pump();
    EXPECT_EQ(1u, Names("Task", "Cancel", task->Class.InstanceId).size());
    std::vector<std::string> completes = Names("Task", "Complete", task->Class.InstanceId);
    ASSERT_EQ(1u, completes.size());
    EXPECT_EQ("False True\n", PythonOverLines(completes, "d['successful'], d['cancelled']"));
    EXPECT_EQ(0, Task_Cancel(task));
}

TEST_F(TaskTest, DuringShutdownOnlyUnloadAndWhatItRunsStartSubTasks) {
    Load(R"({"unload":{"type":"Fake","fakeSubTask":"cleanup"},
             "cleanup":{"type":"Fake","fakeSubTask":"x"},
             "other":{"type":"Fake","fakeSubTask":"x"},
             "x":{"type":"Fake"}})");
    ASSERT_EQ(1, WorkflowApp_Create("host"));
    EXPECT_EQ(0, WorkflowApp_IsShuttingDown());
    Dictionary *request = NULL;
    Dictionary_Create(&request);
    Dictionary_SetBoolean(request, "force", 1);
    // Handled inside the call: the request is deleted right after it and the state is checked
    // without a pump.
    NotificationCenter_Fire("WorkflowApp", "Shutdown", "skin", request);
    Dictionary_Delete(&request);
    ASSERT_EQ(1, WorkflowApp_IsShuttingDown());
    Task *unload = Make("unload");
    ASSERT_NE(nullptr, unload);
    Task_Start(unload);
    Pump();
    // Permission passes down the chain: "unload" may start "cleanup", which may start "x". The
    // callbacks return from the inside out.
    EXPECT_EQ(std::vector<std::string>({"start:unload", "start:cleanup", "start:x",
                                        "callback:cleanup", "callback:unload"}),
              std::vector<std::string>(FakeTaskLog.begin(), FakeTaskLog.begin() + 5));

    FakeTaskLog.clear();
    Task *other = Make("other");
    ASSERT_NE(nullptr, other);
    // Without this the trace line looked for below might not be printed.
    other->Trace.Forced = 1;  // the refusal is a trace line
    Task_Start(other);
    Pump();
    // "x" did not start, but the callback still arrived, so a refused sub-task does not leave its
    // parent waiting.
    EXPECT_EQ(std::vector<std::string>({"start:other", "callback:other"}), FakeTaskLog);
    EXPECT_EQ(0, Task_GetErrorCount(other));  // refused, not missing
    bool traced = false;
    for (const std::string &line : TraceLines)
        traced |= line.find("Shutdown prevented subtask from running (x)") != std::string::npos;
    EXPECT_TRUE(traced);
}

// ---------------------------------------------------------------------------
// Errors and warnings

TEST_F(TaskTest, ErrorsAndWarningsAccumulate) {
    Load(R"({"a":{"type":"Fake","fakeWait":true}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    // A null id asks whether there is any error at all.
    EXPECT_EQ(0, Task_HasError(task, NULL));
    Task_AddError(task, "One_Error_%d", 1);
    Task_AddError(task, "Two_Error_%s", "x");
    Task_AddError(task, "Three");
    Task_AddWarning(task, "W1");
    Task_AddWarning(task, "W2");
    EXPECT_EQ(3, Task_GetErrorCount(task));
    EXPECT_EQ(2, Task_GetWarningCount(task));
    EXPECT_EQ(1, Task_HasError(task, NULL));
    EXPECT_EQ(1, Task_HasError(task, "Two_Error_x"));
    // Ids are compared whole, so the beginning of one does not match.
    EXPECT_EQ(0, Task_HasError(task, "Two_Error"));
    char id[64];
    const char *expected[] = {"One_Error_1", "Two_Error_x", "Three"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(1, Task_GetError(task, i, id, sizeof(id)));
        EXPECT_STREQ(expected[i], id);
    }
    // An index past the end returns 0 and empties the buffer, so the id of the previous call
    // cannot be taken for a result.
    EXPECT_EQ(0, Task_GetError(task, 3, id, sizeof(id)));
    EXPECT_STREQ("", id);
    EXPECT_EQ(1, Task_GetWarning(task, 1, id, sizeof(id)));
    EXPECT_STREQ("W2", id);
    // Each "Task"/"Status" carried only the new id.
    std::vector<std::string> statuses = Names("Task", "Status", task->Class.InstanceId);
    EXPECT_EQ("['One_Error_1']\n['Two_Error_x']\n['Three']\n['W1']\n['W2']\n",
              PythonOverLines(statuses, "d.get('errors', d.get('warnings'))"));
    // The two lists are separate: clearing the errors leaves both warnings in place.
    Task_ClearErrors(task);
    EXPECT_EQ(0, Task_GetErrorCount(task));
    EXPECT_EQ(2, Task_GetWarningCount(task));
    Task_ClearWarnings(task);
    EXPECT_EQ(0, Task_GetWarningCount(task));
    FakeTask_Finish(task);
}

TEST_F(TaskTest, IdsWithQuotesAndBackslashesSurviveIntoStatusAndInfos) {
    Load(R"({"a":{"type":"Fake","fakeWait":true}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    // A quote, a backslash and closing brackets: pasted into JSON without escaping, they would end
    // the string and the object early.
    const char *id = "Bad\"Id\\x\"}]";
    Task_AddError(task, "%s", id);
    Task_AddWarning(task, "%s", id);
    char out[64];
    EXPECT_EQ(1, Task_GetError(task, 0, out, sizeof(out)));
    EXPECT_STREQ(id, out);
    EXPECT_EQ(1, Task_HasWarning(task, id));
    // An outside id is text, never a format.
    Task_AddError(task, "%s", "100%s%n");
    EXPECT_EQ(1, Task_HasError(task, "100%s%n"));

    std::vector<std::string> infos;
    // Notes without info are left out because an empty line would fail the parse.
    for (const Note &n : Notes)
        if (!n.Json.empty())
            infos.push_back(n.Json);
    infos.push_back(StatusJson(task));
    // Takes the first error, or else the first warning, or else the message, so one expression
    // fits the different infos. An info with none of them prints None.
    std::string out2 =
        PythonOverLines(infos, "repr(d.get('errors', d.get('warnings', [d.get('message')]))[0])");
    // Python's repr doubles the backslash, so \x in the id is looked for as \\x.
    EXPECT_NE(std::string::npos, out2.find("'Bad\"Id\\\\x\"}]'")) << out2;
    std::vector<std::string> status = {StatusJson(task)};
    EXPECT_EQ("True True\n",
              PythonOverLines(status, std::string("d['errors'][0] == ") + "'Bad\"Id\\\\x\"}]', " +
                                          "d['warnings'] == ['Bad\"Id\\\\x\"}]']"));
    FakeTask_Finish(task);
}

TEST_F(TaskTest, IgnoreErrorDecidesWhatReachesTheStatus) {
    struct Case {
        const char *ignore;  // the "ignoreError" JSON value; NULL: absent
        int32_t count;       // errors kept of "E1" and "E2"
        bool ignoredLine;    // a trace line ends in " (Ignored)"
    };
    // Text is read as a flag, so "false" ignores nothing and "yes" ignores both errors. A list
    // ignores the ids it names, which leaves E2 of the two; an object and null ignore nothing.
    const Case cases[] = {
        {NULL, 2, false},
        {"true", 0, true},
        {"false", 2, false},
        {"\"false\"", 2, false},
        {"\"yes\"", 0, true},
        {"[\"E1\"]", 1, true},
        {"{\"E1\":true}", 2, false},
        {"null", 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ignore != NULL ? c.ignore : "absent");
        std::string json = std::string(R"({"a":{"type":"Fake","fakeWait":true)") +
                           (c.ignore != NULL ? std::string(",\"ignoreError\":") + c.ignore : "") +
                           "}}";
        Reload(json.c_str());
        TraceLines.clear();
        Task *task = MakeRunning("a");
        ASSERT_NE(nullptr, task);
        Task_AddError(task, "E1");
        Task_AddError(task, "E2");
        EXPECT_EQ(c.count, Task_GetErrorCount(task));
        bool ignored = false, plain = false;
        for (const std::string &line : TraceLines) {
            ignored |= line.find("Error - E1 (Ignored)") != std::string::npos;
            // The line break right after the id tells a plain line from one that ends in "
            // (Ignored)".
            plain |= line.find("Error - E2\n") != std::string::npos;
        }
        EXPECT_EQ(c.ignoredLine, ignored);
        // In each row that keeps an error E2 is among the kept ones, so its plain line has to
        // appear exactly in those rows.
        EXPECT_EQ(c.count > 0, plain);
        FakeTask_Finish(task);
    }
}

TEST_F(TaskTest, ErrorMapTurnsCodesIntoIds) {
    struct Case {
        const char *map;  // "errorMap" JSON; NULL: absent
        int32_t code;
        const char *defaultId;
        const char *expected;  // NULL: no error
    };
    // The keys are decimal texts, including negative ones. When a map is present a code it lacks
    // adds no error, even with a default id; the default is used when there is no map.
    const Case cases[] = {
        {R"({"1603":"Install_Error_Fatal"})", 1603, "Default_Error", "Install_Error_Fatal"},
        {R"({"1603":"Install_Error_Fatal"})", 5, "Default_Error", NULL},
        {NULL, 5, "Default_Error", "Default_Error"},
        {NULL, 5, NULL, NULL},
        {R"({"-2":"Neg_Error"})", -2, NULL, "Neg_Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::string json = std::string(R"({"a":{"type":"Fake","fakeWait":true)") +
                           (c.map != NULL ? std::string(",\"errorMap\":") + c.map : "") + "}}";
        Reload(json.c_str());
        Task *task = MakeRunning("a");
        ASSERT_NE(nullptr, task);
        // Returns 1 even when no error is added, so the result does not tell whether the code was
        // mapped.
        EXPECT_EQ(1, Task_AddErrorCode(task, c.code, c.defaultId));
        EXPECT_EQ(c.expected != NULL ? 1 : 0, Task_GetErrorCount(task));
        if (c.expected != NULL) {
            EXPECT_EQ(1, Task_HasError(task, c.expected));
        }
        FakeTask_Finish(task);
    }
}

TEST_F(TaskTest, ErrorsAndWarningsFromAnotherStatusAreAddedAsTexts) {
    Load(R"({"a":{"type":"Fake","fakeWait":true}})");
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    Dictionary *remote = NULL;
    Dictionary_Create(&remote);
    const char *text = R"({"errors":["R_Error_%s","R2"],"warnings":["RW",3]})";
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, remote);
    ASSERT_EQ(1, Json_ParseBuffer(json, text, (int32_t)strlen(text)));
    Json_SetDictionary(json, NULL);
    Json_Delete(&json);
    // Starts as the outer dictionary, so it is valid even if unwrapping leaves it alone. It is
    // used within the lifetime of remote, which is deleted after both calls.
    Dictionary *root = remote;
    Dictionary_Unwrap(remote, &root);
    Task_AddErrorsFrom(task, root);
    Task_AddWarningsFrom(task, root);
    EXPECT_EQ(2, Task_GetErrorCount(task));
    // The "%s" has to arrive as it stands: a text from another status must not be used as a
    // format.
    EXPECT_EQ(1, Task_HasError(task, "R_Error_%s"));
    EXPECT_EQ(1, Task_GetWarningCount(task));  // the number is not a text
    Dictionary_Delete(&remote);
    // Its own status as the source doubles the lists once, and ends.
    Dictionary *own = NULL;
    Task_GetStatus(task, &own);
    Task_AddErrorsFrom(task, own);
    EXPECT_EQ(4, Task_GetErrorCount(task));
    // Firing the task's own status does not add its errors a second time, so the count stays at 4.
    Task_FireStatus(task, own);
    EXPECT_EQ(4, Task_GetErrorCount(task));
    FakeTask_Finish(task);
}

// ---------------------------------------------------------------------------
// Arguments

TEST_F(TaskTest, ArgumentReaders) {
    Load(R"({"a":{"type":"Fake","fakeWait":true,"s":"v {m}","n":"-2.5","e":"1e3","empty":"",
              "i":42,"b":"Yes","bf":false,"z":null,"l":["a {m}","b c",7,{"o":1}],"el":[],
              "o":{"k":"v"}}})");
    Workflow_AddMacro(Flow, "m", "M");
    // The task is made but not started: the readers need just its definition.
    Task *task = Make("a");
    ASSERT_NE(nullptr, task);
    char out[64];
    const char *raw = NULL;
    // The raw reader leaves macros unexpanded, unlike the string reader further down. It refuses
    // an object but gives null as the text "null".
    EXPECT_EQ(1, Task_GetArgumentRaw(task, "s", &raw));
    EXPECT_STREQ("v {m}", raw);
    EXPECT_EQ(0, Task_GetArgumentRaw(task, "o", &raw));
    EXPECT_EQ(1, Task_GetArgumentRaw(task, "z", &raw));
    EXPECT_STREQ("null", raw);
    EXPECT_EQ(1, Task_HasArgument(task, "o"));
    EXPECT_EQ(0, Task_HasArgument(task, "missing"));

    struct TypeCase {
        const char *name;
        int32_t type;
    };
    const TypeCase types[] = {{"bf", 2}, {"s", 5}, {"l", 6}, {"o", 7}, {"missing", 0}};
    for (const TypeCase &t : types) {
        int32_t type = -1;
        // A missing argument returns 0 and also sets the type to 0, so the -1 put there beforehand
        // does not survive.
        EXPECT_EQ(t.type != 0 ? 1 : 0, Task_GetArgumentType(task, t.name, &type)) << t.name;
        EXPECT_EQ(t.type, type) << t.name;
    }

    int32_t numberType = -1;
    EXPECT_EQ(1, Task_GetArgumentType(task, "i", &numberType));
    EXPECT_TRUE(numberType == DICTIONARY_TYPE_INT64 || numberType == DICTIONARY_TYPE_FLOAT64);

    struct StringCase {
        const char *name;
        int result;
        const char *text;
    };
    const StringCase strings[] = {
        {"s", 1, "v M"}, {"i", 1, "42"}, {"bf", 1, "false"}, {"o", 0, ""}, {"missing", 0, ""}};
    for (const StringCase &c : strings) {
        // Filled beforehand to show that a failed read empties the buffer and does not leave old
        // text in it.
        strcpy(out, "junk");
        EXPECT_EQ(c.result, Task_GetStringArgument(task, c.name, out, sizeof(out))) << c.name;
        EXPECT_STREQ(c.text, out) << c.name;
    }
    // Cut to the buffer.
    EXPECT_EQ(1, Task_GetStringArgument(task, "s", out, 3));
    EXPECT_STREQ("v ", out);

    // Items of a list are expanded, put in quotes and followed by a blank; the number becomes text
    // and the object is left out. A plain string is returned without quotes, and an empty list
    // counts as no result.
    const StringCase lists[] = {
        {"l", 1, "\"a M\" \"b c\" \"7\" "}, {"s", 1, "v M"}, {"el", 0, ""}, {"missing", 0, ""}};
    for (const StringCase &c : lists) {
        EXPECT_EQ(c.result, Task_GetArgumentList(task, c.name, out, sizeof(out))) << c.name;
        EXPECT_STREQ(c.text, out) << c.name;
    }

    struct NumberCase {
        const char *name;
        int result;
        double value;
    };
    // An empty text is a valid 0, while "1e3" is refused because the exponent form is not
    // accepted. A refused or missing argument sets the value to 0 in place of the 99.
    const NumberCase numbers[] = {{"n", 1, -2.5}, {"e", 0, 0},       {"empty", 1, 0},
                                  {"i", 1, 42},   {"missing", 0, 0}, {"s", 0, 0}};
    for (const NumberCase &c : numbers) {
        double value = 99;
        EXPECT_EQ(c.result, Task_GetNumberArgument(task, c.name, &value)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
    }

    struct BoolCase {
        const char *name;
        int result;
        int32_t flag;
    };
    // A text that is not a yes, such as "v M", reads successfully as 0. A missing argument or an
    // object returns 0 and also clears the flag.
    const BoolCase booleans[] = {
        {"b", 1, 1}, {"bf", 1, 0}, {"s", 1, 0}, {"missing", 0, 0}, {"o", 0, 0}};
    for (const BoolCase &c : booleans) {
        int32_t flag = 7;
        EXPECT_EQ(c.result, Task_GetBooleanArgument(task, c.name, &flag)) << c.name;
        EXPECT_EQ(c.flag, flag) << c.name;
    }
}

TEST_F(TaskTest, PathArgumentIsRefusedRatherThanCut) {
    std::string fits(15, 'p');  // 15 bytes and the terminator fill 16
    std::string json = R"({"a":{"type":"Fake","fakeWait":true,"fits":")" + fits + R"(","over":")" +
                       fits + R"(q","grows":"{long}","absent2":null}})";
    Load(json.c_str());
    Workflow_AddMacro(Flow, "long", "0123456789abcdef");  // 16 bytes once expanded
    Task *task = MakeRunning("a");
    ASSERT_NE(nullptr, task);
    char out[16];
    EXPECT_EQ(1, Task_GetPathArgument(task, "fits", out, sizeof(out)));
    EXPECT_EQ(fits, out);
    EXPECT_EQ(0, Task_GetErrorCount(task));

    // "over" is too long as written. "grows" is just six characters in the definition but needs 17
    // bytes once expanded, so the length has to be checked after expansion.
    const char *refused[] = {"over", "grows"};
    for (const char *name : refused) {
        SCOPED_TRACE(name);
        Task_ClearErrors(task);
        // Filled beforehand: a refused path must leave an empty buffer, so that a caller who
        // overlooks the result does not use a shortened or old path.
        strcpy(out, "junk");
        EXPECT_EQ(0, Task_GetPathArgument(task, name, out, sizeof(out)));
        EXPECT_STREQ("", out);
        EXPECT_EQ(1, Task_GetErrorCount(task));
        EXPECT_EQ(1, Task_HasError(task, "Task_Error_InvalidArg"));
    }
    // The plain reader cuts the same text.
    EXPECT_EQ(1, Task_GetStringArgument(task, "over", out, sizeof(out)));
    EXPECT_EQ(fits, out);
    // Absent: 0 and no error.
    Task_ClearErrors(task);
    EXPECT_EQ(0, Task_GetPathArgument(task, "missing", out, sizeof(out)));
    EXPECT_EQ(0, Task_GetErrorCount(task));
    FakeTask_Finish(task);
}

// ---------------------------------------------------------------------------
// Macros

TEST_F(TaskTest, MacroPrefixWalk) {
    Load(R"({"Install":{"type":"Fake","target":"lower","Both":"upper","both":"lower"},
             "child":{"type":"Fake","path":"/p/{x}","n":{"deep":"D"}},
             "grandchild":{"type":"Fake"}})");
    Workflow_AddMacro(Flow, "x", "X");
    Workflow_AddMacro(Flow, "workflowDirectory", "/wd");
    // Names that look like task prefixes but are known to the workflow alone; they show when a
    // lookup is passed on to it and under which name.
    Workflow_AddMacro(Flow, "this.args.zz", "from-workflow");
    Workflow_AddMacro(Flow, "args.q", "workflow-args");
    Workflow_SetStatus(Flow, "flow-busy");
    // Builds a chain of three, Install, child and grandchild, so that the parent steps have more
    // than one level to climb.
    Task *install = Make("Install");
    Task *child = Make("child", install);
    Task *grandchild = Make("grandchild", child);
    ASSERT_NE(nullptr, grandchild);
    // Written straight into the status dictionaries, so no status notification is needed for the
    // macros to find them.
    Dictionary_SetString(install->Status, "progress", "%s", "0.5");
    Dictionary_SetString(child->Status, "status", "%s", "child-status");
    Task_SetMacroResolver(child, (void *)"custom-value", ResolveCustom);

    struct Case {
        Task *task;
        const char *text;
        const char *expected;
    };
    // Argument names are tried as written first and then with a lower-case first letter: "Target"
    // finds "target", while "Both" finds its own entry before "both". Names after "parent:" ignore
    // case, so "install" finds Install. A macro nobody resolves stays in the text with its braces.
    const Case cases[] = {
        {child, "{this.name}", "child"},
        {child, "{THIS.Name}", "child"},
        {child, "{this.args.path}", "/p/X"},  // the argument's text, then expanded in turn
        {child, "{this.args.Path}", "/p/X"},  // first letter retried in lower case
        {child, "{this.args.n.deep}", "D"},
        {child, "{this.args.N.deep}", "D"},
        {child, "{this.this.args.args.path}", "/p/X"},  // later prefix words skipped
        {child, "{this.status.status}", "child-status"},
        {child, "{this.custom}", "custom-value"},  // the handler's resolver
        {child, "{parent.status.progress}", "0.5"},
        {child, "{parent.name}", "Install"},
        {grandchild, "{parent.parent.name}", "Install"},
        {grandchild, "{parent:install.args.Target}", "lower"},
        {grandchild, "{parent:Install.args.Both}", "upper"},
        {grandchild, "{parent:child.custom}", "custom-value"},
        {child, "{workflow.status.status}", "flow-busy"},
        {child, "{workflowDirectory}", "/wd"},
        {child, "{this.args.zz}", "from-workflow"},   // not found: the workflow gets the whole name
        {child, "{args.q}", "workflow-args"},         // "args" without a subject ends the walk
        {install, "{parent.name}", "{parent.name}"},  // no parent, and nobody else knows it
        {grandchild, "{parent:nobody.name}", "{parent:nobody.name}"},
        {child, "{this.args.absent}", "{this.args.absent}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[256];
        String_Copy(buffer, c.text, sizeof(buffer));
        // Returns 1 in the rows with an unknown macro too, so the result does not show whether all
        // were replaced.
        EXPECT_EQ(1, Task_ExpandString(c.task, buffer, sizeof(buffer)));
        EXPECT_STREQ(c.expected, buffer);
    }

    // Prefix words alone name nothing, and the workflow is not asked either
    // ({this} as a whole text is the core's own built-in name).
    Workflow_AddMacro(Flow, "this", "wf-this");
    Workflow_AddMacro(Flow, "this.args", "wf-this-args");
    Workflow_AddMacro(Flow, "this.this", "wf-this-this");
    const char *prefixOnly[] = {"this", "this.args", "{this}", "this.this", "parent"};
    for (const char *key : prefixOnly) {
        char out[64] = "junk";
        // The workflow knows three of these keys through the macros just added, so a 0 with an
        // emptied buffer shows that it was not asked.
        EXPECT_EQ(0, Task_ResolveMacro(child, key, out, sizeof(out))) << key;
        EXPECT_STREQ("", out) << key;
    }
    char value[64];
    // A key may be passed with its braces as well as without them.
    EXPECT_EQ(1, Task_ResolveMacro(child, "{this.name}", value, sizeof(value)));
    EXPECT_STREQ("child", value);

    // Malformed names resolve to nothing and leave the text alone.
    const char *odd[] = {"",
                         ".",
                         "..",
                         "this..",
                         "this.args.",
                         "parent:",
                         "parent:.x",
                         "{",
                         "}",
                         "this.args.n[99999999999]",
                         "this.args.l[-1]",
                         "status",
                         "args",
                         "this.args.n.deep.deeper.than"};
    for (const char *key : odd) {
        char out[64] = "junk";
        EXPECT_EQ(0, Task_ResolveMacro(grandchild, key, out, sizeof(out))) << key;
        EXPECT_STREQ("", out) << key;
    }

    // The same resolver through String_Expand.
    char buffer[64] = "[{this.name}]";
    EXPECT_EQ(1, String_Expand(buffer, sizeof(buffer), child, Task_ResolveMacroCallback));
    EXPECT_STREQ("[child]", buffer);

    struct TargetCase {
        const char *key;
        int32_t kind;
        void *object;
    };
    // A target is the object itself, not a copy: the dictionary rows compare addresses with the
    // task's own definition and status. "parent" is one step up, while "parent:Install" climbs
    // until the name fits.
    const TargetCase targets[] = {
        {"this", TASK_MACROTARGET_TASK, grandchild},
        {"parent", TASK_MACROTARGET_TASK, child},
        {"parent:Install", TASK_MACROTARGET_TASK, install},
        {"this.args", TASK_MACROTARGET_DICTIONARY, grandchild->Definition},
        {"parent.status", TASK_MACROTARGET_DICTIONARY, child->Status},
        {"workflow", TASK_MACROTARGET_WORKFLOW, Flow},
        {"other", TASK_MACROTARGET_NONE, NULL},
    };
    for (const TargetCase &t : targets) {
        int32_t kind = -1;
        // Starts as a non-null pointer, so the last row can show that an unknown key resets it to
        // NULL.
        void *object = (void *)&kind;
        EXPECT_EQ(t.kind != TASK_MACROTARGET_NONE ? 1 : 0,
                  Task_ResolveMacroTarget(grandchild, t.key, &kind, &object))
            << t.key;
        EXPECT_EQ(t.kind, kind) << t.key;
        EXPECT_EQ(t.object, object) << t.key;
    }
}

TEST_F(TaskTest, VerboseArgumentForcesTraceOutput) {
    Load(R"({"quiet":{"type":"Fake","fakeWait":true},
             "loud":{"type":"Fake","fakeWait":true,"verbose":"{v}"}})");
    Workflow_AddMacro(Flow, "v", "yes");
    Task *quiet = Make("quiet");
    Task *loud = Make("loud");
    ASSERT_NE(nullptr, loud);
    int32_t flag = -1;
    // The "verbose" value of the other task is a macro that expands to "yes", so the flag is read
    // after expansion.
    Task_GetVerbose(quiet, &flag);
    EXPECT_EQ(0, flag);
    Task_GetVerbose(loud, &flag);
    EXPECT_EQ(1, flag);
    TraceLines.clear();
    Task_Trace(quiet, "hidden");
    Task_Trace(loud, "shown");
    Task_Print(quiet, "always");
    // Task_Trace prints nothing for the quiet task, while Task_Print does so without the flag;
    // that leaves one line from each task.
    ASSERT_EQ(2u, TraceLines.size());
    EXPECT_NE(std::string::npos, TraceLines[0].find("Task."));
    EXPECT_NE(std::string::npos, TraceLines[0].find(".loud - shown"));
    EXPECT_NE(std::string::npos, TraceLines[1].find(".quiet - always"));
    // The label takes the place of the task's name in the printed lines.
    Task_SetTraceName(quiet, "label");
    Task_Print(quiet, "named");
    EXPECT_NE(std::string::npos, TraceLines.back().find(".label - named"));
    // The definition dump goes where the task's lines go.
    TraceLines.clear();
    Task_DumpDefinition(loud);
    bool dumped = false;
    for (const std::string &line : TraceLines) dumped |= line.find("fakeWait") != std::string::npos;
    EXPECT_TRUE(dumped);
}

TEST_F(TaskTest, CreateAndDeleteAreAnnounced) {
    Load(R"({"a":{"type":"Fake","fakeWait":true}})");
    Task *task = Make("a");
    ASSERT_NE(nullptr, task);
    std::string id = task->Class.InstanceId;
    // No pump comes before this check, so "Create" is delivered within Workflow_CreateTask;
    // "Delete" below is likewise seen right after the tasks are cleared.
    EXPECT_EQ(1u, Names("Task", "Create", id.c_str()).size());
    EXPECT_TRUE(Names("Task", "Delete", id.c_str()).empty());
    Task_Start(task);
    Pump();
    // Released while running: the status observer goes with it (no report
    // of an observer that still names the task), and "Task"/"Delete" says so.
    Workflow_ClearTasks(Flow);
    EXPECT_EQ(1u, Names("Task", "Delete", id.c_str()).size());
    // The id no longer leads to an object, so code that kept the id can find out that the task is
    // gone.
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(id.c_str()));
    // The handler is released without a completion entry, so releasing a running task does not run
    // its actions.
    EXPECT_EQ(std::vector<std::string>({"start:a", "release:a"}), FakeTaskLog);
}

}  // namespace
