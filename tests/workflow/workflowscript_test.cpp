// The workflow script classes through the interop manager, as page script
// calls them: every method with a good binding and with an argument
// missing, the three names of the application's class, objects of the
// wrong kind, the script task-handler registry driving a task of its own
// type to completion, the credential store and the crash path.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "core/text.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/fatal.h"
#include "support/interop_invoke.h"
#include "support/manualclock.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowscript.h"

namespace {

// One call: the binding ("$T" stands for the task's id, "$W" for the
// workflow's), the interop manager's answer, the reply (a regular
// expression when it starts with "~") and a line the call must have logged.
struct ScriptCase {
    // Sent after the "$" tokens are replaced. The application test also uses "$L" and "$P" and
    // replaces those itself before RunCases sees the text.
    const char *Json;
    // 1 means the call was dispatched with a usable binding, even when the method then reports
    // failure. Asking hasTask about the workflow's own id gives 1 with a reply of false, while
    // leaving instanceId out gives 0.
    int Ok;
    // Compared as a whole, so a reply with anything extra before or after fails. In the "~" form
    // the braces of the JSON need escaping, since they are operators in a regular expression.
    const char *Reply;
    // Null when the log does not matter for the case. It is looked for as plain text, so percent
    // signs in it stand for themselves.
    const char *LogLine;
};

// Task "t" carries one argument for each kind of conversion: "yes" as a boolean, "42" as a number,
// "many" as text that is no number, and "x{m}y" with a macro. Its "then" argument names task "u",
// which the tests can run without touching "t".
const char *const Definition =
    "{\"t\":{\"type\":\"Log\",\"message\":\"hi\",\"flag\":\"yes\",\"count\":\"42\","
    "\"word\":\"many\",\"text\":\"x{m}y\",\"then\":\"u\"},"
    "\"u\":{\"type\":\"Log\",\"message\":\"sub\"}}";

// Sets up a clock that moves by hand, a log file that can be read back, an application and the
// interop classes, and counts what the workflows report. Tests get their workflows from
// NewWorkflow and their script instances from Bind. Both helpers record what they hand out, and
// TearDown releases it in a fixed order, so a test does no cleanup of its own unless it destroys
// the application.
class WorkflowScriptTest : public CoreTest {
   protected:
    WorkflowScriptTest() : CoreTest(0, "tasktypes") {}
    void SetUp() override {
        // The clock has to stand at 5000 ms before the application is created. The application
        // test expects a start time and a current time of 5 seconds and a running time of 0, which
        // holds because nothing advances the clock until TearDown.
        ASSERT_EQ(1, ManualClock_Start(5000));
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("workflowscript");
        LogPath = Dir + "/host.developer.log";
        // Logging to the file starts before the application exists, so lines from its creation
        // onward can be found through Log(). The file name's ending is also what the
        // getDebugFilename case matches.
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        // The application cases expect this command line back word for word, and look up "field"
        // in it to get "value". Changing it here means changing those replies too.
        ASSERT_EQ(1, WorkflowApp_Create("host --debugfile --field=value"));
        ASSERT_EQ(1, Interop_AddHostLibraries());
        NotificationCenter_AddObserver("Task", "Start", this, OnTaskStart);
    }
    // The order matters: first the observer, then the script instances, then the workflows, then
    // the application, and the log and the base fixture last. What is released early may still
    // queue work that needs the later ones, which is why the queues are pumped between the steps.
    void TearDown() override {
        // The observer holds a bare pointer to this fixture, so it has to go before the fixture
        // does. Removing it first also keeps the pumping below from adding to Started.
        NotificationCenter_RemoveObserver("Task", "Start", this, OnTaskStart);
        // Bind stores one entry for each successful call, so this gives one release for each
        // instance taken. Refused bindings never enter the list.
        for (const std::string &id : Instances) Interop_ReleaseInstance(id.c_str());
        // The manager's step gives the objects' references back.
        Interop_Process();
        // Queued runs wait their turn a second at a time.
        for (int i = 0; i < 10; i++) {
            // Pumping alone leaves the clock where it is, so work that waits for a time would
            // never come due. Ten steps of 1000 ms give such runs ten seconds to finish before
            // their workflows are reset.
            ManualClock_Advance(1000);
            Pump();
        }
        // The loop variable is a reference to the pointer in the vector because Class_Release
        // takes the pointer's address. The reset comes first and is pumped, so that what it queues
        // is handled while this fixture still holds its reference.
        for (Workflow *&flow : Flows) {
            Workflow_Reset(flow);
            Pump();
            Class_Release(&flow);
        }
        // Whatever the last releases queued is handled while the application still exists.
        Pump();
        // The result is not checked, as the tests have already made their checks. The test that
        // destroys the application itself creates a new one before it ends, so there is one to
        // destroy here.
        WorkflowApp_Destroy();
        Pump();
        // The log stays open through all the pumping above and is switched off just before the
        // base fixture goes.
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    // Runs a fixed number of rounds instead of waiting for empty queues, because handling a
    // notification can queue an event and the event can fire another notification. The bound also
    // lets a test pump while a task is deliberately left waiting for the page. Work that needs
    // more than 50 such hops needs a larger count.
    static void Pump(int rounds = 50) {
        for (int i = 0; i < rounds; i++) {
            NotificationCenter_Process();
            EventQueue_Process();
        }
    }
    // Records the sender of the start notification, which is the id a test later binds "ORB.Task"
    // to. It is static because the notification center calls a plain function, so the fixture
    // comes in through the context. A null sender is stored as "", since a std::string cannot be
    // built from a null pointer.
    static int OnTaskStart(void *context, const char *, const char *, const char *sender,
                           Dictionary *) {
        ((WorkflowScriptTest *)context)->Started.push_back(sender != nullptr ? sender : "");
        return 1;
    }
    // Completion callback for Workflow_RunTask, which needs the fixture passed as its context.
    // Runs share one counter, so a test with two runs expects 1 after the first and 2 after the
    // second.
    static int OnRunDone(Workflow *, void *context, Dictionary *) {
        ((WorkflowScriptTest *)context)->RunsDone++;
        return 1;
    }
    // A workflow with the built-in types, the script types taken on
    // "RegisterTaskHandlers" (as a run prepares one) and a definition.
    Workflow *NewWorkflow(const char *definition) {
        // The checks here are EXPECT and not ASSERT because gtest's fatal assertions return
        // without a value and so cannot be used in a function that returns a pointer.
        Workflow *flow = nullptr;
        EXPECT_EQ(1, Workflow_Create(&flow));
        // The script types are fixed at this point: a name registered after this call does not
        // reach the workflow until its registration is fired again. A test that needs a script
        // type therefore registers it before calling NewWorkflow.
        Workflow_RegisterBuiltinTaskHandlers(flow);
        Workflow_FireRegisterTaskHandlers(flow);
        EXPECT_EQ(1, Workflow_LoadText(flow, definition, (int32_t)strlen(definition)));
        // From here TearDown resets and releases the workflow, so a caller must not release the
        // pointer it gets.
        Flows.push_back(flow);
        return flow;
    }
    // The class's instance for an id ("" for a shared one); "" when refused.
    std::string Bind(const char *className, const std::string &id) {
        // The manager takes the id in a writable buffer and the name of the instance is read back
        // from the same place. An empty id for "ORB.App" comes back as "ORB.App", while a
        // workflow's id comes back unchanged.
        char buffer[INTEROP_INSTANCEIDSIZE];
        String_Copy(buffer, id.c_str(), sizeof(buffer));
        if (!Interop_NewInstance(className, buffer, 0, nullptr, nullptr))
            return "";
        // Reached only when the binding succeeded. This entry is what makes TearDown release the
        // instance, also when a failed assertion leaves the test early.
        Instances.push_back(buffer);
        return buffer;
    }
    // Reads the whole file again on each call, so the result holds everything logged there since
    // SetUp. It finds new lines only while logging goes to LogPath.
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    // Works on a copy of the text and replaces every occurrence. The search goes on behind the
    // inserted value, so a value that contains the token is not expanded again. With "$T,$T" and
    // the value "ab", the first hit at 0 gives "ab,$T", and the search from 2 finds the second at
    // 3.
    static std::string Replace(std::string text, const char *token, const std::string &value) {
        for (size_t at = text.find(token); at != std::string::npos;
             at = text.find(token, at + value.size()))
            text.replace(at, strlen(token), value);
        return text;
    }
    // Runs the cases in table order on one instance, and what a case changes stays for the ones
    // after it, so reordering a table can change its replies. The checks do not stop the test, so
    // one wrong reply still lets the remaining cases run and report.
    void RunCases(const std::string &instance, const ScriptCase *cases, size_t count) {
        for (size_t i = 0; i < count; i++) {
            const ScriptCase &c = cases[i];
            // TaskId and FlowId must be set before a table that uses these tokens is run. Tests
            // whose tables hold neither token leave both empty.
            std::string json = Replace(Replace(c.Json, "$T", TaskId), "$W", FlowId);
            // Traces the text after replacement, so a failure shows the ids that were really sent.
            SCOPED_TRACE(json);
            // Starts at a value no case expects, so an answer that was never written shows up as a
            // mismatch.
            int ok = -1;
            std::string reply = InteropTest_Invoke(instance.c_str(), json, &ok);
            // The "~" itself is skipped with the + 1, and regex_match has to cover the entire
            // reply, not just a part of it.
            if (c.Reply[0] == '~') {
                EXPECT_TRUE(std::regex_match(reply, std::regex(c.Reply + 1))) << reply;
            } else {
                EXPECT_EQ(c.Reply, reply);
            }
            EXPECT_EQ(c.Ok, ok);
            if (c.LogLine != nullptr) {
                // A message such as "page says %s" has to be found with its percent sign intact,
                // which shows that text from the page was not used as a format.
                EXPECT_NE(std::string::npos, Log().find(c.LogLine)) << c.LogLine;
            }
        }
    }
    // TaskId and FlowId feed the "$T" and "$W" tokens in RunCases; LogPath is the file that Log()
    // reads.
    std::string Dir, LogPath, TaskId, FlowId;
    // Instances holds ids that TearDown releases. Started holds task ids in the order their start
    // notifications arrived.
    std::vector<std::string> Instances, Started;
    // Each pointer here stands for one reference owned by the fixture.
    std::vector<Workflow *> Flows;
    int RunsDone = 0;
};

// ---------------------------------------------------------------------------
// The methods

TEST_F(WorkflowScriptTest, WorkflowMethodsActOnTheBoundWorkflow) {
    Workflow *flow = NewWorkflow(Definition);
    Task *task = nullptr;
    // The task is created but not run. That is why hasTask finds it while isActivated still
    // answers false until the runTask case.
    ASSERT_EQ(1, Workflow_CreateTask(flow, "t", nullptr, nullptr, &task));
    TaskId = Class_ConvertToInstanceId(task);
    FlowId = Class_ConvertToInstanceId(flow);
    std::string id = Bind("ORB.Workflow", FlowId);
    ASSERT_EQ(FlowId, id) << "the instance keeps the workflow's own id";
    // The order carries meaning. addMacro defines "m" before expandString turns "a{m}b" into
    // "aMb", and isActivated is asked once before runTask and once after. A missing parameter
    // gives 0 with the method's empty value, which is false for most and "" for expandString. A
    // number sent as the text "3" is refused and not converted. A method name that matches nothing
    // still gives 1, with an empty object as the reply.
    static const ScriptCase cases[] = {
        {"{\"method\":\"isGlobal\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"hasTask\",\"instanceId\":\"$T\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"hasTask\",\"instanceId\":\"$W\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"hasTask\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.hasTask::instanceId)\n"},
        {"{\"method\":\"hasRemoteTask\",\"instanceId\":\"$T\"}", 1, "{\"returnValue\":false}",
         nullptr},
        {"{\"method\":\"hasRemoteTask\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.hasRemoteTask::instanceId)\n"},
        {"{\"method\":\"hasRemoteWorkflow\",\"instanceId\":\"$W\"}", 1, "{\"returnValue\":false}",
         nullptr},
        {"{\"method\":\"hasRemoteWorkflow\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.hasRemoteWorkflow::instanceId)\n"},
        {"{\"method\":\"setStatus\",\"status\":\"busy\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"setStatus\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.setStatus::status)\n"},
        {"{\"method\":\"setStatusNumber\",\"key\":\"n\",\"value\":3}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"setStatusNumber\",\"key\":\"n\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.setStatusNumber::value)\n"},
        {"{\"method\":\"setStatusNumber\",\"key\":\"n\",\"value\":\"3\"}", 0,
         "{\"returnValue\":false}", "Incorrect parameter type (Workflow.setStatusNumber::value)\n"},
        {"{\"method\":\"setStatusString\",\"key\":\"s\",\"value\":\"v\"}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"setStatusString\",\"value\":\"v\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.setStatusString::key)\n"},
        {"{\"method\":\"addMacro\",\"key\":\"m\",\"value\":\"M\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"addMacro\",\"key\":\"m\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.addMacro::value)\n"},
        {"{\"method\":\"expandString\",\"expand\":\"a{m}b\"}", 1, "{\"returnValue\":\"aMb\"}",
         nullptr},
        {"{\"method\":\"expandString\"}", 0, "{\"returnValue\":\"\"}",
         "Parameter missing (Workflow.expandString::expand)\n"},
        {"{\"method\":\"canCreateTask\",\"name\":\"u\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"canCreateTask\",\"name\":\"none\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"canCreateTask\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.canCreateTask::name)\n"},
        {"{\"method\":\"isActivated\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"isTaskRunning\",\"name\":\"u\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"isTaskRunning\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.isTaskRunning::name)\n"},
        {"{\"method\":\"isTaskQueued\",\"name\":\"u\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"isTaskQueued\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.isTaskQueued::name)\n"},
        {"{\"method\":\"runTask\",\"name\":\"u\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"runTask\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.runTask::name)\n"},
        {"{\"method\":\"isActivated\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"queueTask\",\"name\":\"u\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"queueTask\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Workflow.queueTask::name)\n"},
        {"{\"method\":\"cancelTasks\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"clearTasks\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"complete\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"reset\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"IsGlobal\"}", 1, "{}", nullptr},  // names compare exactly
    };
    // These cases end with cancelTasks, clearTasks, complete and reset, so whatever runTask and
    // queueTask started is cleared away before TearDown.
    RunCases(id, cases, sizeof(cases) / sizeof(cases[0]));
}

// Takes one task through its life as a page would: questions before the start, arguments and
// statuses while it runs, errors and warnings, a sub action, then cancel and complete. The replies
// depend on that order, as the counts are 0 at first and 1 after an entry has been added.
TEST_F(WorkflowScriptTest, TaskMethodsActOnTheBoundTask) {
    // A script type: nothing but the page acts on the task.
    ASSERT_EQ(1, ScriptTaskHandlers_Register("PageStep"));
    // The arguments are all texts in the definition, and the method asked decides the conversion:
    // "yes" becomes 1, "42" becomes 42, and "many" becomes 0 because it is no number. The type has
    // to be registered before this call for the workflow to know it.
    Workflow *flow = NewWorkflow(
        "{\"t\":{\"type\":\"PageStep\",\"flag\":\"yes\",\"count\":\"42\","
        "\"word\":\"many\",\"text\":\"x{m}y\",\"then\":\"u\"},"
        "\"u\":{\"type\":\"Log\",\"message\":\"sub\"}}");
    // The macro belongs to the workflow, yet the task's getStringArgument expands it, turning
    // "x{m}y" into "xMy".
    Workflow_AddMacro(flow, "m", "M");
    Task *task = nullptr;
    ASSERT_EQ(1, Workflow_CreateTask(flow, "t", nullptr, nullptr, &task));
    TaskId = Class_ConvertToInstanceId(task);
    std::string id = Bind("ORB.Task", TaskId);
    ASSERT_EQ(TaskId, id);
    // getBooleanArgument answers with the numbers 1 and 0, while hasArgument answers true and
    // false. An argument that does not exist, or an error index outside the list such as 99 or -1,
    // is no failed call: the answer is 1 with an empty value. runSubAction is given the argument's
    // name "then", whose value "u" names the task, and not the task's name itself. The elapsed
    // time is matched by pattern because just its being a number matters.
    static const ScriptCase cases[] = {
        {"{\"method\":\"getName\"}", 1, "{\"returnValue\":\"t\"}", nullptr},
        {"{\"method\":\"getType\"}", 1, "{\"returnValue\":\"PageStep\"}", nullptr},
        {"{\"method\":\"getErrorCount\"}", 1, "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"getWarningCount\"}", 1, "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"isCancelled\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"isCompleted\"}", 1, "{\"returnValue\":false}", nullptr},
        // Started, the task keeps the statuses it reports.
        {"{\"method\":\"start\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"getTimeElapsed\"}", 1, "~\\{\"returnValue\":[0-9.e+-]+\\}", nullptr},
        {"{\"method\":\"hasArgument\",\"name\":\"flag\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"hasArgument\",\"name\":\"none\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"hasArgument\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.hasArgument::name)\n"},
        {"{\"method\":\"getStringArgument\",\"name\":\"text\"}", 1, "{\"returnValue\":\"xMy\"}",
         nullptr},
        {"{\"method\":\"getStringArgument\",\"name\":\"none\"}", 1, "{\"returnValue\":\"\"}",
         nullptr},
        {"{\"method\":\"getStringArgument\"}", 0, "{\"returnValue\":\"\"}",
         "Parameter missing (Task.getStringArgument::name)\n"},
        {"{\"method\":\"getBooleanArgument\",\"name\":\"flag\"}", 1, "{\"returnValue\":1}",
         nullptr},
        {"{\"method\":\"getBooleanArgument\",\"name\":\"none\"}", 1, "{\"returnValue\":0}",
         nullptr},
        {"{\"method\":\"getBooleanArgument\"}", 0, "{\"returnValue\":0}",
         "Parameter missing (Task.getBooleanArgument::name)\n"},
        {"{\"method\":\"getNumberArgument\",\"name\":\"count\"}", 1, "{\"returnValue\":42}",
         nullptr},
        {"{\"method\":\"getNumberArgument\",\"name\":\"word\"}", 1, "{\"returnValue\":0}", nullptr},
        {"{\"method\":\"getNumberArgument\"}", 0, "{\"returnValue\":0}",
         "Parameter missing (Task.getNumberArgument::name)\n"},
        {"{\"method\":\"setStatus\",\"status\":\"busy\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"setStatus\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.setStatus::status)\n"},
        {"{\"method\":\"setStatusString\",\"name\":\"s\",\"value\":\"v\"}", 1,
         "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"setStatusString\",\"name\":\"s\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.setStatusString::value)\n"},
        {"{\"method\":\"setStatusNumber\",\"name\":\"n\",\"value\":2}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"setStatusNumber\",\"value\":2}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.setStatusNumber::name)\n"},
        {"{\"method\":\"setProgress\",\"progress\":50}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"setProgress\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.setProgress::progress)\n"},
        {"{\"method\":\"print\",\"message\":\"from the page %s%n\"}", 1, "{\"returnValue\":true}",
         "from the page %s%n"},
        {"{\"method\":\"print\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.print::message)\n"},
        // Ids are texts: a format in one stays as it is.
        {"{\"method\":\"addError\",\"message\":\"Page_Error_%s\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"addError\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.addError::message)\n"},
        {"{\"method\":\"hasError\",\"errorId\":\"Page_Error_%s\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"hasError\",\"errorId\":\"Other\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"hasError\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.hasError::errorId)\n"},
        {"{\"method\":\"getError\",\"index\":0}", 1, "{\"returnValue\":\"Page_Error_%s\"}",
         nullptr},
        {"{\"method\":\"getError\",\"index\":99}", 1, "{\"returnValue\":\"\"}", nullptr},
        {"{\"method\":\"getError\",\"index\":-1}", 1, "{\"returnValue\":\"\"}", nullptr},
        {"{\"method\":\"getError\"}", 0, "{\"returnValue\":\"\"}",
         "Parameter missing (Task.getError::index)\n"},
        {"{\"method\":\"getErrorCount\"}", 1, "{\"returnValue\":1}", nullptr},
        {"{\"method\":\"addWarning\",\"message\":\"Page_Warning\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"addWarning\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.addWarning::message)\n"},
        {"{\"method\":\"hasWarning\",\"warningId\":\"Page_Warning\"}", 1, "{\"returnValue\":true}",
         nullptr},
        {"{\"method\":\"hasWarning\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.hasWarning::warningId)\n"},
        {"{\"method\":\"getWarning\",\"index\":0}", 1, "{\"returnValue\":\"Page_Warning\"}",
         nullptr},
        {"{\"method\":\"getWarning\",\"index\":99}", 1, "{\"returnValue\":\"\"}", nullptr},
        {"{\"method\":\"getWarning\"}", 0, "{\"returnValue\":\"\"}",
         "Parameter missing (Task.getWarning::index)\n"},
        {"{\"method\":\"getWarningCount\"}", 1, "{\"returnValue\":1}", nullptr},
        {"{\"method\":\"runSubAction\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (Task.runSubAction::name)\n"},
        {"{\"method\":\"runSubAction\",\"name\":\"then\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"cancel\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"isCancelled\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"complete\"}", 1, "{\"returnValue\":true}", nullptr},
    };
    RunCases(id, cases, sizeof(cases) / sizeof(cases[0]));
    // Completion is checked only after the queues have been worked off, so that anything the calls
    // above left pending is done by then.
    Pump();
    int ok = -1;
    EXPECT_EQ("{\"returnValue\":true}",
              InteropTest_Invoke(id.c_str(), "{\"method\":\"isCompleted\"}", &ok));
}

// The three names reach the same application, so what one round changes is still there in the
// next. The table therefore puts the exit code, the command line and the log file back before it
// ends. The macro "page" stays, which does no harm as the next round sets it to the same value.
TEST_F(WorkflowScriptTest, ApplicationMethodsUnderEachOfItsThreeNames) {
    // Set through the application and not through a script call, so the expandString case shows
    // that the page sees macros the host defined.
    WorkflowApp_AddMacro("am", "AM");
    // Gives the rounds a known exit code to start from; each round sets 7, reads it back and
    // returns to 0.
    ASSERT_EQ(1, WorkflowApp_SetExitCode(0));
    for (const char *className : {"ORB.WorkflowApp", "ORB.WorkflowManager", "ORB.App"}) {
        SCOPED_TRACE(className);
        // An empty id asks for the shared instance. This class needs no object of its own to bind
        // to, unlike "ORB.Task" and "ORB.Workflow", which refuse an empty id.
        std::string id = Bind(className, "");
        ASSERT_EQ(className, id) << "one shared instance named after the class";
        // The logged parameter errors say "WorkflowApp" whichever of the three names was bound.
        // Values that depend on the machine, such as isElevated, are matched by pattern. The
        // character U+00E9 is 233 in decimal, so it becomes "&#233;", and on the way back the
        // reply escapes it with capital digits. Flags of -1 are refused with false and leave the
        // log where it is.
        static const ScriptCase cases[] = {
            {"{\"method\":\"getConfig\",\"key\":\"Storage.Requests\",\"defaultValue\":\"d\"}", 1,
             "{\"returnValue\":\"2\"}", nullptr},
            {"{\"method\":\"getConfig\",\"key\":\"No.Such\",\"defaultValue\":\"d\"}", 1,
             "{\"returnValue\":\"d\"}", nullptr},
            {"{\"method\":\"getConfig\",\"key\":\"No.Such\"}", 0, "{\"returnValue\":\"\"}",
             "Parameter missing (WorkflowApp.getConfig::defaultValue)\n"},
            {"{\"method\":\"getConfigJSON\"}", 1,
             "~\\{\"returnValue\":\"\\{.*LocalStorage.*\\}\"\\}", nullptr},
            {"{\"method\":\"getSecurityEnabled\"}", 1, "~\\{\"returnValue\":(true|false)\\}",
             nullptr},
            {"{\"method\":\"getDebugFilename\"}", 1,
             "~\\{\"returnValue\":\".*host.developer.log\"\\}", nullptr},
            {"{\"method\":\"getDebugFlags\"}", 1, "~\\{\"returnValue\":[0-9]+\\}", nullptr},
            {"{\"method\":\"setExitCode\",\"exitCode\":7}", 1, "{\"returnValue\":true}", nullptr},
            {"{\"method\":\"getExitCode\"}", 1, "{\"returnValue\":7}", nullptr},
            {"{\"method\":\"setExitCode\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.setExitCode::exitCode)\n"},
            {"{\"method\":\"setExitCode\",\"exitCode\":0}", 1, "{\"returnValue\":true}", nullptr},
            {"{\"method\":\"getStartTime\"}", 1, "{\"returnValue\":5}", nullptr},
            {"{\"method\":\"getCurrentTime\"}", 1, "{\"returnValue\":5}", nullptr},
            {"{\"method\":\"getRunningTime\"}", 1, "{\"returnValue\":0}", nullptr},
            {"{\"method\":\"getCommandLine\"}", 1,
             "{\"returnValue\":\"host --debugfile --field=value\"}", nullptr},
            {"{\"method\":\"isCommandFieldSet\",\"commandField\":\"field\"}", 1,
             "{\"returnValue\":true}", nullptr},
            {"{\"method\":\"isCommandFieldSet\",\"commandField\":\"other\"}", 1,
             "{\"returnValue\":false}", nullptr},
            {"{\"method\":\"isCommandFieldSet\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.isCommandFieldSet::commandField)\n"},
            {"{\"method\":\"getCommandFieldByName\",\"commandField\":\"field\"}", 1,
             "{\"returnValue\":\"value\"}", nullptr},
            {"{\"method\":\"getCommandFieldByName\"}", 0, "{\"returnValue\":\"\"}",
             "Parameter missing (WorkflowApp.getCommandFieldByName::commandField)\n"},
            {"{\"method\":\"setCommandLine\",\"commandLine\":\"host --other=1\"}", 1,
             "{\"returnValue\":true}", nullptr},
            {"{\"method\":\"getCommandFieldByName\",\"commandField\":\"other\"}", 1,
             "{\"returnValue\":\"1\"}", nullptr},
            {"{\"method\":\"setCommandLine\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.setCommandLine::commandLine)\n"},
            {"{\"method\":\"setCommandLine\",\"commandLine\":\"host --debugfile --field=value\"}",
             1, "{\"returnValue\":true}", nullptr},
            {"{\"method\":\"isElevated\"}", 1, "~\\{\"returnValue\":(true|false)\\}", nullptr},
            {"{\"method\":\"expandString\",\"expand\":\"<{am}|{AppVersion}>\"}", 1,
             "{\"returnValue\":\"<AM|5.1.9.54>\"}", nullptr},
            {"{\"method\":\"expandString\"}", 0, "{\"returnValue\":\"\"}",
             "Parameter missing (WorkflowApp.expandString::expand)\n"},
            {"{\"method\":\"convertToEntitizedString\",\"utf8string\":\"a\\u00e9b\"}", 1,
             "{\"returnValue\":\"a&#233;b\"}", nullptr},
            {"{\"method\":\"convertToEntitizedString\"}", 0, "{\"returnValue\":\"\"}",
             "Parameter missing (WorkflowApp.convertToEntitizedString::utf8string)\n"},
            {"{\"method\":\"convertFromEntitizedString\",\"entitizedString\":\"a&#233;b\"}", 1,
             "{\"returnValue\":\"a\\u00E9b\"}", nullptr},
            {"{\"method\":\"convertFromEntitizedString\"}", 0, "{\"returnValue\":\"\"}",
             "Parameter missing (WorkflowApp.convertFromEntitizedString::entitizedString)\n"},
            {"{\"method\":\"addMacro\",\"key\":\"page\",\"value\":\"P\"}", 1,
             "{\"returnValue\":true}", nullptr},
            {"{\"method\":\"addMacro\",\"key\":\"page\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.addMacro::value)\n"},
            {"{\"method\":\"expandString\",\"expand\":\"{page}\"}", 1, "{\"returnValue\":\"P\"}",
             nullptr},
            {"{\"method\":\"debugPrint\",\"message\":\"page says %s\"}", 1,
             "{\"returnValue\":true}", "page says %s"},
            {"{\"method\":\"debugPrint\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.debugPrint::message)\n"},
            {"{\"method\":\"setDebugLogging\",\"filename\":\"$L\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.setDebugLogging::flags)\n"},
            {"{\"method\":\"setDebugLogging\",\"filename\":\"$L\",\"flags\":-1}", 1,
             "{\"returnValue\":false}", nullptr},
            {"{\"method\":\"getCredential\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.getCredential::target)\n"},
            {"{\"method\":\"setCredential\",\"target\":\"x\",\"username\":\"u\"}", 0,
             "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.setCredential::password)\n"},
            {"{\"method\":\"removeCredential\"}", 0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.removeCredential::target)\n"},
            {"{\"method\":\"getWebCredential\",\"host\":\"h\",\"realm\":\"r\"}", 0,
             "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.getWebCredential::accessType)\n"},
            {"{\"method\":\"setWebCredential\",\"accessType\":1,\"host\":\"h\",\"realm\":\"r\","
             "\"username\":\"u\"}",
             0, "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.setWebCredential::password)\n"},
            {"{\"method\":\"removeWebCredential\",\"accessType\":1,\"host\":\"h\"}", 0,
             "{\"returnValue\":false}",
             "Parameter missing (WorkflowApp.removeWebCredential::realm)\n"},
            {"{\"method\":\"implode\"}", 1, "{\"returnValue\":true}", nullptr},
            // The log moves and comes back.
            {"{\"method\":\"setDebugLogging\",\"filename\":\"$L\",\"flags\":2}", 1,
             "{\"returnValue\":true}", nullptr},
            {"{\"method\":\"getDebugFilename\"}", 1, "~\\{\"returnValue\":\".*other.log\"\\}",
             nullptr},
            {"{\"method\":\"setDebugLogging\",\"filename\":\"$P\",\"flags\":2}", 1,
             "{\"returnValue\":true}", nullptr},
            // An access type is 0 or 1.
            {"{\"method\":\"setWebCredential\",\"accessType\":2,\"host\":\"h\",\"realm\":\"r\","
             "\"username\":\"u\",\"password\":\"p\"}",
             1, "{\"returnValue\":false}", nullptr},
        };
        // Cases are run one by one because the file paths become known only at run time and
        // RunCases replaces no other tokens than "$T" and "$W". No case expects a log line while
        // logging goes to other.log, since Log() would not read that file.
        for (const ScriptCase &c : cases) {
            // The table is constant and serves all three rounds, so the expanded text goes into a
            // copy.
            ScriptCase copy = c;
            std::string json = Replace(Replace(c.Json, "$L", Dir + "/other.log"), "$P", LogPath);
            // The copy borrows the buffer of json, which lives until the end of this iteration.
            // The call has to happen inside the loop body for that reason.
            copy.Json = json.c_str();
            RunCases(id, &copy, 1);
        }
    }
}

// Sends awkward texts to methods that look up, store, expand, convert or print them. The values in
// the replies are not checked, because the point is that each call returns a well-formed answer
// and the process lives on.
TEST_F(WorkflowScriptTest, OddTextsFromThePageNeverEndTheProcess) {
    ASSERT_EQ(1, ScriptTaskHandlers_Register("PageStep"));
    // The task has no arguments besides its type, and the script type does nothing by itself, so
    // the calls below are the only thing that acts on it.
    Workflow *flow = NewWorkflow("{\"t\":{\"type\":\"PageStep\"}}");
    Task *task = nullptr;
    ASSERT_EQ(1, Workflow_CreateTask(flow, "t", nullptr, nullptr, &task));
    std::string flowId = Bind("ORB.Workflow", Class_ConvertToInstanceId(flow));
    std::string taskId = Bind("ORB.Task", Class_ConvertToInstanceId(task));
    std::string app = Bind("ORB.App", "");
    std::string handlers = Bind("ORB.ScriptTaskHandler", "");
    // The texts are an empty one, a very long one, macro braces that never close, printf
    // directives, an entity number above the Unicode limit of 1114111, and a JSON escape for the
    // NUL character. They are pasted into the JSON unescaped, so a new entry must not contain a
    // bare quote or a backslash that starts no valid escape.
    const std::string texts[] = {
        "", std::string(100000, 'x'), "{{{{", "%s%n%x", "&#99999999;", "\\u0000"};
    // Names lists all the parameters the method needs, since the check below expects the binding
    // to be accepted. Instance is a reference to one of the id strings above, which outlive this
    // array.
    struct {
        const std::string &Instance;
        const char *Method;
        std::vector<const char *> Names;
    } methods[] = {
        {flowId, "hasTask", {"instanceId"}},
        {flowId, "setStatusString", {"key", "value"}},
        {flowId, "runTask", {"name"}},
        {flowId, "addMacro", {"key", "value"}},
        {flowId, "expandString", {"expand"}},
        {taskId, "getStringArgument", {"name"}},
        {taskId, "setStatusString", {"name", "value"}},
        {taskId, "runSubAction", {"name"}},
        {taskId, "print", {"message"}},
        {taskId, "addError", {"message"}},
        {app, "getConfig", {"key", "defaultValue"}},
        {app, "getCommandFieldByName", {"commandField"}},
        {app, "expandString", {"expand"}},
        {app, "convertToEntitizedString", {"utf8string"}},
        {app, "convertFromEntitizedString", {"entitizedString"}},
        {app, "addMacro", {"key", "value"}},
        {app, "debugPrint", {"message"}},
        {handlers, "register", {"name"}},
    };
    // 18 methods with 6 texts make 108 calls on the same objects. Changes add up on the way: the
    // workflow's expandString runs after addMacro has stored macros with these odd keys and
    // values.
    for (const auto &m : methods) {
        for (const std::string &text : texts) {
            // Every parameter of a method gets the same text. For addMacro with "{{{{" this builds
            // {"method":"addMacro","key":"{{{{","value":"{{{{"}.
            std::string json = std::string("{\"method\":\"") + m.Method + "\"";
            for (const char *name : m.Names)
                json += std::string(",\"") + name + "\":\"" + text + "\"";
            json += "}";
            // Cut to 120 characters so that a failure with the 100000-character text stays
            // readable.
            SCOPED_TRACE(json.substr(0, 120));
            int ok = -1;
            std::string reply = InteropTest_Invoke(m.Instance.c_str(), json, &ok);
            // All parameters are present and are texts, so even an empty or senseless one must
            // count as a valid binding.
            EXPECT_EQ(1, ok);
            // A position of 0 means the reply starts with the return value; false and "" are as
            // acceptable as any other value.
            EXPECT_EQ(0u, reply.find("{\"returnValue\":")) << reply.substr(0, 120);
        }
    }
    // Tasks and notifications the odd texts may have queued are handled here, so trouble they
    // cause later still shows up within this test.
    Pump();
}

// Puts one very long option into the live configuration and checks that the page gets it back in
// one piece.
TEST_F(WorkflowScriptTest, ConfigJsonComesBackWholeBeyondTheAnswerArea) {
    // A value longer than the dispatcher's text area is not cut.
    Config *config = nullptr;
    ASSERT_EQ(1, WorkflowApp_GetConfig(&config));
    // That is 24576 characters. The configuration arrives as JSON quoted inside a JSON string, and
    // a run of plain letters needs no escaping there, so it can be searched for unchanged.
    std::string longValue(3 * 8192, 'v');
    ConfigOption *option = nullptr;
    ASSERT_EQ(1, Config_AddOption(config, "Page.Long", longValue.c_str(), 0, &option));
    std::string id = Bind("ORB.App", "");
    int ok = -1;
    std::string reply = InteropTest_Invoke(id.c_str(), "{\"method\":\"getConfigJSON\"}", &ok);
    EXPECT_EQ(1, ok);
    // On failure the size is printed and not the text, which tells how much arrived without
    // flooding the output.
    EXPECT_NE(std::string::npos, reply.find(longValue)) << reply.size();
    // Finding the value does not prove that the rest came through, so the closing brace of the
    // reply is checked as well.
    EXPECT_EQ('}', reply.back());
}

// Walks a plain credential and then a web credential through store, read and removal, each read
// showing the effect of the step before it. It uses the real user keyring and removes what it
// stored.
TEST_F(WorkflowScriptTest, CredentialsReachTheStoreAndComeBackWithTheAnswer) {
    // Asks the kernel for the id of the user keyring, with the final 1 allowing it to be created.
    // The call fails where the kernel or a container does not permit it, and then there is nothing
    // to test. It goes through syscall because the C library offers no wrapper for keyctl.
    if (syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -4 /* user keyring */, 1) < 0)
        GTEST_SKIP() << "no kernel user keyring here";
    // The user keyring is shared by the user's processes, so the process id keeps test runs at the
    // same time from reading or removing each other's entries.
    std::string target = "workflowscript-" + std::to_string(getpid());
    std::string host = target + ".example";
    std::string id = Bind("ORB.WorkflowApp", "");
    // The first read must find nothing, which shows that the later hit comes from the set call. A
    // miss is a valid call that answers false with both texts empty. The web credential is stored
    // for access type 1 and then asked for with 0, which must miss: the access type is part of
    // what identifies an entry. Reordering the steps breaks these expectations.
    struct {
        std::string Json;
        const char *Reply;
    } cases[] = {
        {"{\"method\":\"getCredential\",\"target\":\"" + target + "\"}",
         "{\"username\":\"\",\"password\":\"\",\"returnValue\":false}"},
        {"{\"method\":\"setCredential\",\"target\":\"" + target +
             "\",\"username\":\"alice\",\"password\":\"s3cret\"}",
         "{\"returnValue\":true}"},
        {"{\"method\":\"getCredential\",\"target\":\"" + target + "\"}",
         "{\"username\":\"alice\",\"password\":\"s3cret\",\"returnValue\":true}"},
        {"{\"method\":\"removeCredential\",\"target\":\"" + target + "\"}",
         "{\"returnValue\":true}"},
        {"{\"method\":\"getCredential\",\"target\":\"" + target + "\"}",
         "{\"username\":\"\",\"password\":\"\",\"returnValue\":false}"},
        {"{\"method\":\"setWebCredential\",\"accessType\":1,\"host\":\"" + host +
             "\",\"realm\":\"R\",\"username\":\"bob\",\"password\":\"pw\"}",
         "{\"returnValue\":true}"},
        {"{\"method\":\"getWebCredential\",\"accessType\":1,\"host\":\"" + host +
             "\",\"realm\":\"R\"}",
         "{\"username\":\"bob\",\"password\":\"pw\",\"returnValue\":true}"},
        {"{\"method\":\"getWebCredential\",\"accessType\":0,\"host\":\"" + host +
             "\",\"realm\":\"R\"}",
         "{\"username\":\"\",\"password\":\"\",\"returnValue\":false}"},
        {"{\"method\":\"removeWebCredential\",\"accessType\":1,\"host\":\"" + host +
             "\",\"realm\":\"R\"}",
         "{\"returnValue\":true}"},
        {"{\"method\":\"getWebCredential\",\"accessType\":1,\"host\":\"" + host +
             "\",\"realm\":\"R\"}",
         "{\"username\":\"\",\"password\":\"\",\"returnValue\":false}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Json);
        int ok = -1;
        EXPECT_EQ(c.Reply, InteropTest_Invoke(id.c_str(), c.Json, &ok));
        EXPECT_EQ(1, ok);
    }
    // All the web calls above name the same host and realm, so the expected values are the same
    // whichever of them recorded the target last.
    char lastHost[WORKFLOWAPP_CREDENTIALTEXTSIZE], lastRealm[WORKFLOWAPP_CREDENTIALTEXTSIZE];
    ASSERT_EQ(1, WorkflowApp_GetLastWebCredentialTarget(lastHost, lastRealm));
    EXPECT_EQ(host, lastHost);
    EXPECT_STREQ("R", lastRealm);
}

// The instance is bound outside the guarded part, so the fatal end can come only from the crash
// call and not from a failed binding.
TEST_F(WorkflowScriptTest, CrashEndsTheProcessThroughTheFatalPath) {
    std::string id = Bind("ORB.App", "");
    // The invocation is not expected to return, so neither its reply nor ok is looked at; the
    // check is that the process ends with the text "Crashing".
    CoreTest_ExpectFatal(
        "workflowscript-crash",
        [&](const char *) {
            int ok = 0;
            InteropTest_Invoke(id.c_str(), "{\"method\":\"crash\"}", &ok);
        },
        "Crashing");
}

// ---------------------------------------------------------------------------
// Binding

TEST_F(WorkflowScriptTest, AnIdOfAnotherKindIsRefused) {
    // Both objects are real and alive, so a refusal below is about their kind and not about an id
    // that leads nowhere.
    Workflow *flow = NewWorkflow(Definition);
    Task *task = nullptr;
    ASSERT_EQ(1, Workflow_CreateTask(flow, "t", nullptr, nullptr, &task));
    std::string flowId = Class_ConvertToInstanceId(flow);
    std::string taskId = Class_ConvertToInstanceId(task);
    // The four cases are a workflow offered as a task, a task offered as a workflow, an id with
    // the right shape but no object behind it, and no id at all. The last is refused because these
    // classes have no shared instance to fall back on.
    struct {
        const char *ClassName;
        std::string Id;
    } cases[] = {
        {"ORB.Task", flowId},
        {"ORB.Workflow", taskId},
        {"ORB.Task", "0123456789abcdef0123456789abcdef"},
        {"ORB.Workflow", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ClassName) + " " + c.Id);
        // An empty result also means that nothing was added to Instances, so TearDown will not try
        // to release a binding that was never made.
        EXPECT_EQ("", Bind(c.ClassName, c.Id));
        EXPECT_NE(std::string::npos,
                  Log().find("Instance " + c.Id + " is not a type of " + c.ClassName + "\n"));
    }
    // The refusals took no reference: the objects go when their owners let go.
    EXPECT_EQ(0, Interop_HasInstance(flowId.c_str()));
    EXPECT_EQ(0, Interop_HasInstance(taskId.c_str()));
    // The resolver itself: its classes and no other.
    InteropInvokeFunction invoke = nullptr;
    // All three outputs start as null, so the checks can tell what the resolver filled in.
    InteropReleaseFunction release = nullptr;
    void *instance = nullptr;
    EXPECT_EQ(0, WorkflowScript_GetClass("ORB.Other", "", &invoke, &release, &instance));
    EXPECT_EQ(nullptr, invoke);
    // The application's class gives a function to call but no object, because its shared instance
    // stands for no particular object.
    EXPECT_EQ(1, WorkflowScript_GetClass("ORB.App", "", &invoke, &release, &instance));
    EXPECT_NE(nullptr, invoke);
    EXPECT_EQ(nullptr, instance);
    // With a matching id the resolver returns the task itself, together with the function that has
    // to be called to give it back.
    EXPECT_EQ(1, WorkflowScript_GetClass("ORB.Task", taskId.c_str(), &invoke, &release, &instance));
    EXPECT_EQ((void *)task, instance);
    // Stops the test here if the function is missing, as the next line calls through it.
    ASSERT_NE(nullptr, release);
    // The resolver was called directly, so no manager entry exists that would give the object back
    // in TearDown. The test has to do it, and the release also clears the pointer.
    release(&instance);
    EXPECT_EQ(nullptr, instance);
}

// The task-type row registers the classes; without an application they
// answer, with nothing to give.
TEST_F(WorkflowScriptTest, ClassesComeWithTheTaskTypesAndAnswerWithoutAnApplication) {
    // Collects the workflow library's classes in the manager's own order. Comparing the whole list
    // catches a missing, an added and a moved class alike, so a new class has to be entered here
    // too.
    std::vector<std::string> names;
    for (int32_t i = 0; i < Interop_GetClassCount(); i++)
        if (Interop_GetClass(i)->Library == INTEROP_CLASSLIBRARY_WORKFLOW)
            names.push_back(Interop_GetClass(i)->Name);
    EXPECT_EQ((std::vector<std::string>{"ORB.Workflow", "ORB.Task", "ORB.ScriptTaskHandler",
                                        "ORB.WorkflowManager", "ORB.WorkflowApp", "ORB.App"}),
              names);
    // Both instances are bound while the application still exists and stay bound after it is gone,
    // which is the situation the calls below test.
    std::string app = Bind("ORB.App", "");
    std::string handlers = Bind("ORB.ScriptTaskHandler", "");
    // The application is normally destroyed in TearDown; destroying it here obliges the test to
    // create another at its end.
    ASSERT_EQ(1, WorkflowApp_Destroy());
    // Each call still counts as well bound, so ok is 1, but texts come back empty and actions
    // answer false. getConfig gives "" here and not the "d" passed as its default. Registering a
    // task type fails in the same way.
    struct {
        const std::string &Instance;
        const char *Json, *Reply;
    } cases[] = {
        {app, "{\"method\":\"getConfig\",\"key\":\"Storage.Requests\",\"defaultValue\":\"d\"}",
         "{\"returnValue\":\"\"}"},
        {app, "{\"method\":\"getCommandLine\"}", "{\"returnValue\":\"\"}"},
        {app, "{\"method\":\"getConfigJSON\"}", "{\"returnValue\":\"\"}"},
        {app, "{\"method\":\"addMacro\",\"key\":\"k\",\"value\":\"v\"}", "{\"returnValue\":false}"},
        {app, "{\"method\":\"getCredential\",\"target\":\"t\"}",
         "{\"username\":\"\",\"password\":\"\",\"returnValue\":false}"},
        {handlers, "{\"method\":\"register\",\"name\":\"MyStep\"}", "{\"returnValue\":false}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Json);
        int ok = -1;
        EXPECT_EQ(c.Reply, InteropTest_Invoke(c.Instance.c_str(), c.Json, &ok));
        EXPECT_EQ(1, ok);
    }
    // Gives TearDown an application to work with while it releases the instances and destroys it
    // as usual.
    ASSERT_EQ(1, WorkflowApp_Create("host"));
}

// ---------------------------------------------------------------------------
// Script task handlers

TEST_F(WorkflowScriptTest, AScriptTypeStartsAndThePageCompletesIt) {
    // The registry is one shared instance, so a name registered through it reaches workflows that
    // have not been tied to any page.
    std::string handlers = Bind("ORB.ScriptTaskHandler", "");
    ASSERT_EQ("ORB.ScriptTaskHandler", handlers);
    // A workflow made before the registration keeps what it had.
    Workflow *before = NewWorkflow("{\"run\":{\"type\":\"MyStep\"}}");
    // The name "Log" is accepted even though a built-in type has it; what that means is checked
    // further down. An empty name and one of 42 characters are refused with false, as is the
    // removal of a name that was never registered.
    static const ScriptCase cases[] = {
        {"{\"method\":\"register\",\"name\":\"MyStep\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"register\",\"name\":\"Log\"}", 1, "{\"returnValue\":true}", nullptr},
        {"{\"method\":\"register\",\"name\":\"\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"register\",\"name\":\"ThisTypeNameIsLongerThanAnyWorkflowMatches\"}", 1,
         "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"register\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (ScriptTaskHandler.register::name)\n"},
        {"{\"method\":\"unregister\"}", 0, "{\"returnValue\":false}",
         "Parameter missing (ScriptTaskHandler.unregister::name)\n"},
        {"{\"method\":\"unregister\",\"name\":\"Never\"}", 1, "{\"returnValue\":false}", nullptr},
    };
    RunCases(handlers, cases, sizeof(cases) / sizeof(cases[0]));
    // Receives the handler that a lookup finds. The lookup in the earlier workflow must fail,
    // although its definition names the type and was loaded without complaint.
    const TaskInterface *record = nullptr;
    EXPECT_EQ(0, Workflow_FindTaskHandler(before, "MyStep", &record));

    // Made after the registration, so this workflow takes "MyStep" along with the built-in types.
    Workflow *flow = NewWorkflow(
        "{\"run\":{\"type\":\"MyStep\",\"flag\":\"yes\"},"
        "\"log\":{\"type\":\"Log\",\"message\":\"built-in\"}}");
    // The type was registered as "MyStep" and is found as "mystep": lookups ignore case.
    ASSERT_EQ(1, Workflow_FindTaskHandler(flow, "mystep", &record));
    // The fixture goes along as context so that OnRunDone can count. The callback comes when the
    // run has finished, which for this type needs the page.
    ASSERT_EQ(1, Workflow_RunTask(flow, "run", nullptr, this, OnRunDone));
    Pump();
    // Checked with ASSERT because the first entry is read just below. Fifty rounds of pumping
    // without a completion show that the script handler leaves the task open.
    ASSERT_EQ(1u, Started.size()) << "the task started and waits for the page";
    EXPECT_EQ(0, RunsDone);
    // The page learns the id from the start notification and binds to the running task with it,
    // the same way a real page would take over.
    std::string task = Bind("ORB.Task", Started[0]);
    ASSERT_EQ(Started[0], task);
    // The task must still be open right before complete, so that the finish counted afterwards can
    // be credited to that call.
    static const ScriptCase drive[] = {
        {"{\"method\":\"getType\"}", 1, "{\"returnValue\":\"MyStep\"}", nullptr},
        {"{\"method\":\"getBooleanArgument\",\"name\":\"flag\"}", 1, "{\"returnValue\":1}",
         nullptr},
        {"{\"method\":\"isCompleted\"}", 1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"complete\"}", 1, "{\"returnValue\":true}", nullptr},
    };
    RunCases(task, drive, sizeof(drive) / sizeof(drive[0]));
    // The run's callback is expected after the queues have been processed, so RunsDone is read
    // only after this pump.
    Pump();
    EXPECT_EQ(1, RunsDone);

    // The built-in "Log" keeps its name: the run completes by itself.
    ASSERT_EQ(1, Workflow_RunTask(flow, "log", nullptr, this, OnRunDone));
    Pump();
    // The counter still holds the first run, so this run brings it to 2. No page took part: had
    // the script type replaced the built-in one, the run would be waiting as the first did.
    EXPECT_EQ(2, RunsDone);
    EXPECT_NE(std::string::npos, Log().find("built-in"));

    // Unregistering the handlers takes the script types out again.
    Workflow_FireUnregisterTaskHandlers(flow);
    EXPECT_EQ(0, Workflow_FindTaskHandler(flow, "MyStep", &record));
    // "Log" is in the script registry as well, so taking the script types out must not remove the
    // built-in handler of the same name.
    ASSERT_EQ(1, Workflow_FindTaskHandler(flow, "Log", &record));

    // Unregistered by the page, the type reaches no later workflow.
    int ok = -1;
    // Registered as "MyStep" and removed as "mystep", so the registry ignores case as well.
    EXPECT_EQ("{\"returnValue\":true}",
              InteropTest_Invoke(handlers.c_str(),
                                 "{\"method\":\"unregister\",\"name\":\"mystep\"}", &ok));
    EXPECT_EQ(1, ok);
    // Loading a definition with an unknown type succeeds, so the missing handler shows only when
    // it is looked up.
    Workflow *after = NewWorkflow("{\"run\":{\"type\":\"MyStep\"}}");
    EXPECT_EQ(0, Workflow_FindTaskHandler(after, "MyStep", &record));
}

// Works on the registry's functions and the notifications directly, so that the moments when a
// workflow takes and drops script types can be chosen one by one.
TEST_F(WorkflowScriptTest, RegistryIgnoresInteropInfosAndForgetsUnregisteredNames) {
    ASSERT_EQ(1, ScriptTaskHandlers_Register("MyStep"));
    ASSERT_EQ(1, ScriptTaskHandlers_Register("mystep")) << "one name, any case";
    // Created by hand and not through NewWorkflow, which would fire the registration at once and
    // leave nothing to observe.
    Workflow *flow = nullptr;
    ASSERT_EQ(1, Workflow_Create(&flow));
    // Entered here so that TearDown resets and releases it like the others.
    Flows.push_back(flow);
    const char *id = Class_ConvertToInstanceId(flow);
    // A library's handlers are its own business.
    ASSERT_EQ(1,
              NotificationCenter_FireWithJSONString("Workflow", "RegisterTaskHandlers", id,
                                                    "{\"interop\":\"lib\",\"canRemote\":false}"));
    const TaskInterface *record = nullptr;
    // The notification was delivered, yet the type is absent: a payload with an "interop" entry
    // announces a library's handlers and must not pull in the script types.
    EXPECT_EQ(0, Workflow_FindTaskHandler(flow, "MyStep", &record));
    ASSERT_EQ(1, Workflow_FireRegisterTaskHandlers(flow));
    ASSERT_EQ(1, Workflow_FindTaskHandler(flow, "MyStep", &record));
    // The name keeps the spelling of its first registration; the later "mystep" was accepted but
    // did not replace it.
    EXPECT_STREQ("MyStep", record->TypeName);
    // Unregistered after the workflow took it: the workflow drops it all
    // the same when told to.
    ASSERT_EQ(1, ScriptTaskHandlers_Unregister("MYSTEP"));
    // Two registrations made one entry, so a single removal empties it and the second one has
    // nothing left to remove.
    EXPECT_EQ(0, ScriptTaskHandlers_Unregister("MyStep"));
    ASSERT_EQ(1, NotificationCenter_FireWithJSONString("Workflow", "UnregisterTaskHandlers", id,
                                                       "{\"interop\":\"lib\"}"));
    // The type is still found although the registry no longer lists it, so a workflow keeps what
    // it took until it is told to drop it.
    EXPECT_EQ(1, Workflow_FindTaskHandler(flow, "MyStep", &record)) << "interop info ignored";
    // The name has already left the registry at this point. Dropping handlers therefore cannot go
    // by the names currently registered alone, or this type would stay behind in the workflow.
    ASSERT_EQ(1, Workflow_FireUnregisterTaskHandlers(flow));
    EXPECT_EQ(0, Workflow_FindTaskHandler(flow, "MyStep", &record));
    ASSERT_EQ(1, Workflow_FireRegisterTaskHandlers(flow));
    // The same notification that brought the type in earlier adds nothing now, since the name is
    // no longer registered.
    EXPECT_EQ(0, Workflow_FindTaskHandler(flow, "MyStep", &record));
    // A sender that is no workflow changes nothing.
    EXPECT_EQ(1, NotificationCenter_FireWithJSONString("Workflow", "RegisterTaskHandlers",
                                                       "0123456789abcdef0123456789abcdef", "{}"));
}

}  // namespace
