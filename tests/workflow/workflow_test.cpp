// Workflow: the process task-type registry and the workflow's handler list,
// definitions that load or are refused whole, macros, task creation and
// the tree a run drops, and runs ("events") on a hand-moved clock: their
// turn-taking, the waiting "unload" that cancels, the "load" that blocks,
// and infos that stay valid JSON whatever the names hold.
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/macro.h"
#include "core/text.h"
#include "support/eventqueue_env.h"
#include "support/fake_workflow.h"
#include "support/testfiles.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

namespace {

// Drives a Workflow through its calls on a clock that the tests move by hand, and records what
// comes back. WorkflowTest makes one workflow with a fake task type and a log of its own; a test
// loads a definition, starts or queues runs, and calls Pump, which delivers queued notifications
// and moves time. Results arrive in a RunRecord through OnRunComplete, notifications in a list of
// Seen through RecordSeen. Tasks with mode hold stay open until a test completes them or they are
// cancelled. The registry test stands outside the fixture and starts the services itself.
struct RunRecord {
    // Counts up on every callback, so a run that reported twice would show as 2.
    int Calls = 0;
    // Stays -1 when the result has no such flag, which tells an absent flag from one that is
    // false. The same goes for Cancelled.
    int Successful = -1;
    int Cancelled = -1;
    uint32_t At = 0;  // clock at the callback
    // The error ids in list order with a semicolon after each, such as "Fake_Error_Failed;".
    std::string Errors;
};

// Copies what the tests need out of the result into the record given as context. The result may be
// NULL; then just the count and the time are noted.
int OnRunComplete(Workflow *, void *context, Dictionary *result) {
    RunRecord *record = (RunRecord *)context;
    record->Calls++;
    record->At = ManualClock_Read();
    int32_t flag = 0;
    if (result != NULL && Dictionary_GetBoolean(result, "successful", &flag))
        record->Successful = flag ? 1 : 0;
    if (result != NULL && Dictionary_GetBoolean(result, "cancelled", &flag))
        record->Cancelled = flag ? 1 : 0;
    Dictionary *errors = NULL;
    if (result != NULL && Dictionary_GetList(result, "errors", &errors) && errors != NULL) {
        DictionaryNode *node = NULL;
        for (Dictionary_GetFirstNode(errors, &node); node != NULL;
             Dictionary_GetNextNode(errors, node, &node)) {
            const char *text = NULL;
            Dictionary_GetNodeStringPtr(errors, node, &text);
            record->Errors += std::string(text != NULL ? text : "") + ";";
        }
    }
    return 1;
}

// Every notification of the given type, as "name|sender|info as JSON-ish".
struct Seen {
    std::string Name;
    std::string Sender;
    std::string InfoName;
    std::string InfoSender;
    // Tells a notification without info from one whose info has empty names.
    int HasInfo = 0;
    // -1 when the info does not carry the flag, otherwise 0 or 1.
    int CanRemote = -1;
};

// Appends one entry to the list given as context. The texts are copied into strings, so the entry
// does not depend on the info after the call.
int RecordSeen(void *context, const char *, const char *name, const char *sender,
               Dictionary *info) {
    std::vector<Seen> *seen = (std::vector<Seen> *)context;
    Seen entry;
    entry.Name = name;
    entry.Sender = sender;
    if (info != NULL) {
        entry.HasInfo = 1;
        const char *text = NULL;
        if (Dictionary_GetStringPtr(info, "name", &text) && text != NULL)
            entry.InfoName = text;
        if (Dictionary_GetStringPtr(info, "sender", &text) && text != NULL)
            entry.InfoSender = text;
        int32_t flag = 0;
        if (Dictionary_GetBoolean(info, "canRemote", &flag))
            entry.CanRemote = flag ? 1 : 0;
    }
    seen->push_back(entry);
    return 1;
}

class WorkflowTest : public EventEnvTest {
   protected:
    void SetUp() override {
        EventEnvTest::SetUp();
        // The counters are shared by all tests of the process, so each test starts them at 0.
        FakeHandlersAlive = 0;
        FakeTasksStarted = 0;
        Dir = CoreTest_TempDir("wf");
        LogPath = Dir + "/host.developer.log";
        // Several tests look for messages of the workflow in this log, so file output and the
        // verbose group are on before the workflow is made.
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        Debug_ParseVerbose("--verbose=Workflow");
        ASSERT_EQ(1, Workflow_Create(&Flow));
        ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, &FakeTaskType));
    }
    // The tasks are cleared and the workflow released first, then Pump delivers what is still
    // queued. After that no fake handler may be left, which makes every test of the fixture check
    // for leaked tasks as well. The log is switched off last, so messages from the release still
    // reach it.
    void TearDown() override {
        if (Flow != NULL) {
            Workflow_ClearTasks(Flow);
            Class_Release(&Flow);
        }
        Pump(0);
        EXPECT_EQ(0, FakeHandlersAlive);
        Debug_SetFlags(nullptr, 0);
        EventEnvTest::TearDown();
    }

    // Moves the clock in 50 ms steps, delivering what is due at each.
    void Pump(uint32_t milliseconds) {
        uint32_t moved = 0;
        do {
            // Several passes at the same clock time let notifications that were queued by a
            // delivery go out before the clock moves on.
            for (int i = 0; i < 8; i++) NotificationCenter_Process();
            if (moved >= milliseconds)
                break;
            ManualClock_Advance(50);
            moved += 50;
        } while (true);
    }

    // A refused definition is recorded as a failure with its text, but the assert returns from
    // this helper alone; the test itself goes on.
    void Load(const char *json) {
        ASSERT_EQ(1, Workflow_LoadText(Flow, json, String_Length(json))) << json;
    }

    std::string Log() {
        // Asks for the name of the log in use and reads that; the path set in SetUp serves when no
        // name is given.
        char name[1024] = {0};
        Debug_GetLogFileName(name, sizeof(name));
        return CoreTest_ReadFile(name[0] != 0 ? name : LogPath);
    }

    static void Observe(const char *type, std::initializer_list<const char *> names,
                        std::vector<Seen> *seen) {
        for (const char *name : names) NotificationCenter_AddObserver(type, name, seen, RecordSeen);
    }
    // Takes the observers away with the same type, names, list and function that Observe passed.
    // The lists are local to the tests, so this comes before they go out of scope.
    static void Unobserve(const char *type, std::initializer_list<const char *> names,
                          std::vector<Seen> *seen) {
        for (const char *name : names)
            NotificationCenter_RemoveObserver(type, name, seen, RecordSeen);
    }

    // Gives the task of that name, or NULL when the workflow has none. Tests use it to get hold of
    // a task that a run created, in order to complete it.
    Task *Running(const char *name) {
        Task *task = NULL;
        Workflow_FindTaskByName(Flow, name, &task);
        return task;
    }

    // NULL until SetUp has made the workflow; TearDown checks for that.
    Workflow *Flow = NULL;
    std::string Dir;
    std::string LogPath;
};

// ---------------------------------------------------------------------------
// Registry

TEST(WorkflowRegistryTest, RefusesTakenNamesMissingNamesAndAFullTable) {
    ASSERT_EQ(1, Support_StartServices(0, "core"));
    // A record without a name and one with an empty name are both useless for a lookup and must be
    // refused.
    static const TaskInterface Unnamed = {NULL, FakeHandler_Create, Class_RetainCallback,
                                          Class_ReleaseCallback};
    static const TaskInterface Empty = {"", FakeHandler_Create, Class_RetainCallback,
                                        Class_ReleaseCallback};
    EXPECT_EQ(0, Workflow_RegisterTaskType(NULL));
    EXPECT_EQ(0, Workflow_RegisterTaskType(&Unnamed));
    EXPECT_EQ(0, Workflow_RegisterTaskType(&Empty));

    ASSERT_EQ(1, Workflow_RegisterTaskType(&FakeTaskType));
    EXPECT_EQ(0, Workflow_RegisterTaskType(&FakeTaskTypeTwin)) << "a taken name, other case";
    const TaskInterface *found = NULL;
    EXPECT_EQ(1, Workflow_FindTaskType("FAKE", &found));
    // The process table answers with the very record that was registered, unlike the workflow,
    // which keeps a copy. A record therefore has to stay alive while it is registered.
    EXPECT_EQ(&FakeTaskType, found);

    // Fill the table: some slot count is refused, and the first keep answering.
    static TaskInterface Many[140];
    static char Names[140][16];
    int registered = 0;
    int refused = 0;
    for (int i = 0; i < 140; i++) {
        // The longest name, Filler139, has 9 characters and fits in the 16 with its end mark.
        // Names and records are static because the table refers to them.
        snprintf(Names[i], sizeof(Names[i]), "Filler%d", i);
        Many[i] = FakeTaskType;
        Many[i].TypeName = Names[i];
        if (Workflow_RegisterTaskType(&Many[i]))
            registered++;
        else
            refused++;
    }
    EXPECT_GT(refused, 0);
    // One place is already taken by the fake type, so 127 more means at most 128 types in total.
    EXPECT_LE(registered, 127);
    EXPECT_EQ(1, Workflow_FindTaskType("Filler0", &found));
    // Runs over all 140, including the refused ones; for those the answer does not matter and is
    // not looked at.
    for (int i = 0; i < 140; i++) Workflow_UnregisterTaskType(&Many[i]);
    EXPECT_EQ(1, Workflow_UnregisterTaskType(&FakeTaskType));
    EXPECT_EQ(0, Workflow_UnregisterTaskType(&FakeTaskType));
    EXPECT_EQ(0, Workflow_FindTaskType("Fake", &found));
    // The pointer still held Filler0 from the lookup above, so this shows that a failed lookup
    // clears it.
    EXPECT_EQ(nullptr, found);
    // The services were started in this test and not by a fixture, so it has to stop them itself.
    Support_StopServices();
}

TEST_F(WorkflowTest, BuiltinOrderAddsRegisteredNamesAndSkipsTheRest) {
    const char *const *names = NULL;
    int32_t count = 0;
    ASSERT_EQ(1, Workflow_GetBuiltinTaskTypeNames(&names, &count));
    // The count and a few positions are pinned, so adding, removing or moving a built-in name
    // means changing these lines too.
    ASSERT_EQ(65, count);
    EXPECT_STREQ("InteropLoad", names[0]);
    EXPECT_STREQ("open", names[36]);
    EXPECT_STREQ("WorkflowRun", names[count - 1]);
    // Compares each pair once, 65 * 64 / 2 = 2080 pairs. Lookups ignore case, so two names that
    // differ just in case would hide one another.
    for (int32_t i = 0; i < count; i++)
        for (int32_t j = i + 1; j < count; j++)
            EXPECT_FALSE(String_EqualsNoCase(names[i], names[j])) << names[i];

    // Two of the names under our fake; whatever else the build registered
    // is added too, and only registered names are found.
    TaskInterface log = FakeTaskType;
    log.TypeName = "Log";
    TaskInterface sleep = FakeTaskType;
    sleep.TypeName = "Sleep";
    const TaskInterface *existing = NULL;
    // Depending on what is linked in, Log and Sleep may already be registered. The test adds its
    // own record only where none is found, and later removes only those.
    bool ownLog = !Workflow_FindTaskType("Log", &existing);
    bool ownSleep = !Workflow_FindTaskType("Sleep", &existing);
    if (ownLog) {
        ASSERT_EQ(1, Workflow_RegisterTaskType(&log));
    }
    if (ownSleep) {
        ASSERT_EQ(1, Workflow_RegisterTaskType(&sleep));
    }
    // Registered in the process but not in the built-in list, so the workflow must not pick it up.
    TaskInterface stray = FakeTaskType;
    stray.TypeName = "NotBuiltIn";
    ASSERT_EQ(1, Workflow_RegisterTaskType(&stray));

    ASSERT_EQ(1, Workflow_RegisterBuiltinTaskHandlers(Flow));
    const TaskInterface *record = NULL;
    EXPECT_EQ(1, Workflow_FindTaskHandler(Flow, "log", &record));
    EXPECT_EQ(1, Workflow_FindTaskHandler(Flow, "SLEEP", &record));
    EXPECT_EQ(0, Workflow_FindTaskHandler(Flow, "NotBuiltIn", &record));
    for (int32_t i = 0; i < count; i++) {
        bool registered = Workflow_FindTaskType(names[i], &existing) != 0;
        // The two lookups must agree for each name: found in the workflow exactly when the process
        // table has it.
        EXPECT_EQ(registered, Workflow_FindTaskHandler(Flow, names[i], &record) != 0) << names[i];
    }
    ASSERT_EQ(1, Workflow_UnregisterBuiltinTaskHandlers(Flow));
    for (int32_t i = 0; i < count; i++)
        EXPECT_EQ(0, Workflow_FindTaskHandler(Flow, names[i], &record)) << names[i];
    EXPECT_EQ(1, Workflow_FindTaskHandler(Flow, "Fake", &record)) << "not a built-in: stays";

    // These records are local variables, so they must leave the process table before the test
    // returns.
    Workflow_UnregisterTaskType(&stray);
    if (ownSleep)
        Workflow_UnregisterTaskType(&sleep);
    if (ownLog)
        Workflow_UnregisterTaskType(&log);
}

TEST_F(WorkflowTest, SameRecordTwiceIsOneNodeAndASecondRecordOfTheNameWaitsItsTurn) {
    ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, &FakeTaskType));  // a second time
    ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, &FakeTaskTypeTwin));
    const TaskInterface *record = NULL;
    ASSERT_EQ(1, Workflow_FindTaskHandler(Flow, "FAKE", &record));
    // This compares the addresses of the two name texts, not their characters. The copy keeps the
    // pointer, which tells whether it came from the fake type or from its twin, although their
    // names match without case.
    EXPECT_EQ(FakeTaskType.TypeName, record->TypeName) << "the first added answers";
    EXPECT_NE(&FakeTaskType, record) << "the workflow keeps its own copy";

    // One removal takes the only node of the record: the twin answers now.
    ASSERT_EQ(1, Workflow_RemoveTaskHandler(Flow, &FakeTaskType));
    ASSERT_EQ(1, Workflow_FindTaskHandler(Flow, "Fake", &record));
    EXPECT_EQ(FakeTaskTypeTwin.TypeName, record->TypeName);
    ASSERT_EQ(1, Workflow_RemoveTaskHandler(Flow, &FakeTaskTypeTwin));
    EXPECT_EQ(0, Workflow_FindTaskHandler(Flow, "Fake", &record));
    // With its node gone, removing the record again answers 0.
    EXPECT_EQ(0, Workflow_RemoveTaskHandler(Flow, &FakeTaskTypeTwin));
}

// The host and script add their types when the workflow asks, on the
// sender they are given; the reverse call takes them away.
int AddOrRemoveOther(void *context, const char *, const char *name, const char *sender,
                     Dictionary *info) {
    // The sender is the instance id of the workflow that asks, and this turns it back into a
    // pointer, NULL if there is no such object.
    Workflow *workflow = (Workflow *)Class_ConvertFromInstanceId(sender);
    // Starts as 1, and the handler goes on only when the info holds the flag and it is false. A
    // request that may come from elsewhere, or that does not say, is turned down with 0.
    int32_t canRemote = 1;
    if (workflow == NULL || info == NULL || !Dictionary_GetBoolean(info, "canRemote", &canRemote) ||
        canRemote)
        return 0;
    // One function serves both notifications; the name decides whether the type in the context is
    // added or removed.
    if (strcmp(name, "RegisterTaskHandlers") == 0)
        return Workflow_AddTaskHandler(workflow, (const TaskInterface *)context);
    return Workflow_RemoveTaskHandler(workflow, (const TaskInterface *)context);
}

TEST_F(WorkflowTest, ObserversAddTheirTypesWhenAskedAndTakeThemAway) {
    TaskInterface other = FakeTaskType;
    other.TypeName = "Other";
    NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", &other, AddOrRemoveOther);
    NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", &other, AddOrRemoveOther);
    const TaskInterface *record = NULL;
    // There is no Pump between the call and the lookup: the caller needs the types as soon as the
    // call returns, so the observers must have run inside it.
    ASSERT_EQ(1, Workflow_FireRegisterTaskHandlers(Flow));
    EXPECT_EQ(1, Workflow_FindTaskHandler(Flow, "other", &record)) << "delivered at once";
    ASSERT_EQ(1, Workflow_FireUnregisterTaskHandlers(Flow));
    EXPECT_EQ(0, Workflow_FindTaskHandler(Flow, "other", &record));
    // The observers hold a pointer to a local record, so they have to go before the test ends.
    NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", &other, AddOrRemoveOther);
    NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", &other,
                                      AddOrRemoveOther);
}

TEST_F(WorkflowTest, TypeNamesPastThirtyNineCharactersNeverMatch) {
    static const char kLong[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";  // 43
    TaskInterface longType = FakeTaskType;
    longType.TypeName = kLong;
    ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, &longType));
    const TaskInterface *record = NULL;
    // The workflow keeps 39 of the 43 characters, so the full name finds nothing while its first
    // 39 do.
    EXPECT_EQ(0, Workflow_FindTaskHandler(Flow, kLong, &record));
    std::string cut(kLong, 39);
    EXPECT_EQ(1, Workflow_FindTaskHandler(Flow, cut.c_str(), &record)) << "the copy is cut";
    EXPECT_EQ(0, Workflow_RegisterTaskType(&longType)) << "the process table refuses it";
    Workflow_RemoveTaskHandler(Flow, &longType);
}

TEST_F(WorkflowTest, RemovingAHandlerReleasesTheTasksMadeThroughIt) {
    // The definition names type Other before any handler for it exists: loading does not check
    // types, creating a task does.
    Load("{\"a\":{\"type\":\"Fake\"},\"b\":{\"type\":\"Other\"},\"c\":{\"type\":\"Fake\"}}");
    TaskInterface other = FakeTaskType;
    other.TypeName = "Other";
    ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, &other));
    Task *a = NULL;
    Task *b = NULL;
    Task *c = NULL;
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "a", NULL, NULL, &a));
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "b", NULL, NULL, &b));
    // c is given a as its parent, yet both are made by the same handler record, so both must go
    // with it.
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "c", NULL, a, &c));
    // The ids are copied as text because the tasks that hold them are about to be deleted.
    std::string idA = a->Class.InstanceId;
    std::string idC = c->Class.InstanceId;
    EXPECT_EQ(3, FakeHandlersAlive);

    ASSERT_EQ(1, Workflow_RemoveTaskHandler(Flow, &FakeTaskType));
    EXPECT_EQ(1, FakeHandlersAlive) << "a and c went with their record";
    // An id stops resolving once its object is gone, so this checks the deletion without touching
    // the old pointer.
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(idA.c_str()));
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(idC.c_str()));
    Task *found = NULL;
    EXPECT_EQ(0, Workflow_FindTaskByName(Flow, "a", &found));
    EXPECT_EQ(1, Workflow_FindTaskByName(Flow, "b", &found));
    // The task of the other type is still the same object, so the removal took just the tasks of
    // its own record.
    EXPECT_EQ(b, found);
    EXPECT_NE(std::string::npos, Log().find("Removing task - " + idA)) << Log();
}

// ---------------------------------------------------------------------------
// Definitions

TEST_F(WorkflowTest, DocumentsThatAreNotTaskObjectsAreRefusedWholeAndMergeNothing) {
    // Loaded first and looked for after each refusal, to show that the definition in place was not
    // touched.
    Load("{\"keep\":{\"type\":\"Fake\"}}");
    // The padding alone is 10 << 20 = 10485760 characters, and the JSON around it comes on top.
    std::string big =
        "{\"big\":{\"type\":\"Fake\",\"pad\":\"" + std::string(10 << 20, 'x') + "\"}}";
    // Several of these documents also hold an entry named bad, in one case a valid one next to a
    // wrong one. If entries were merged one by one before the whole was checked, it could be
    // created afterwards.
    struct Case {
        const char *Label;
        std::string Text;
    } cases[] = {
        {"root list", "[{\"type\":\"Fake\"}]"},
        {"string entry", "{\"bad\":{\"type\":\"Fake\"},\"s\":\"text\"}"},
        {"numeric type", "{\"bad\":{\"type\":12}}"},
        {"list type", "{\"bad\":{\"type\":[\"Fake\"]}}"},
        {"root scalar", "\"bad\""},
        {"not json", "{\"bad\":"},
        {"10 MB document", big},
    };
    for (const Case &item : cases) {
        EXPECT_EQ(0, Workflow_LoadText(Flow, item.Text.data(), (int32_t)item.Text.size()))
            << item.Label;
        std::string path = Dir + "/doc.json";
        CoreTest_WriteFile(path, item.Text);
        // The same text goes in a second time through a file, as both ways must refuse it.
        EXPECT_EQ(0, Workflow_LoadFile(Flow, path.c_str())) << item.Label;
        EXPECT_EQ(0, Workflow_CanCreateTask(Flow, "bad")) << item.Label;
        EXPECT_EQ(0, Workflow_CanCreateTask(Flow, "big")) << item.Label;
        EXPECT_EQ(1, Workflow_CanCreateTask(Flow, "keep")) << item.Label;
    }
    char value[64];
    EXPECT_EQ(0, Workflow_ResolveMacro(Flow, "workflowPath", value, sizeof(value)))
        << "a refused file adds no macros";
    EXPECT_EQ(0, Workflow_LoadFile(Flow, (Dir + "/missing.json").c_str()));
    // The device never reaches an end, so a loader that read until the end of the file would not
    // come back.
    EXPECT_EQ(0, Workflow_LoadFile(Flow, "/dev/zero")) << "read no further than the limit";
    EXPECT_NE(std::string::npos, Log().find("Workflow document too large (/dev/zero)"));
    EXPECT_EQ(1, Workflow_CanCreateTask(Flow, "keep"));
}

TEST_F(WorkflowTest, LoadFileMergesAndNamesThePathAndItsDirectory) {
    Load("{\"first\":{\"type\":\"Fake\"},\"start\":{\"type\":\"Fake\",\"mode\":\"a\"}}");
    std::string path = Dir + "/workflow.json";
    // start comes with a new mode and second has no type at all. An entry without a type is
    // accepted here; it fails later, when a task is created from it.
    CoreTest_WriteFile(path, "{\"start\":{\"type\":\"Fake\",\"mode\":\"b\"},\"second\":{}}");
    ASSERT_EQ(1, Workflow_LoadFile(Flow, path.c_str()));
    EXPECT_EQ(1, Workflow_CanCreateTask(Flow, "first")) << "appended";
    EXPECT_EQ(1, Workflow_CanCreateTask(Flow, "second"));
    Dictionary *definition = NULL;
    ASSERT_EQ(1, Workflow_GetDefinition(Flow, &definition));
    Dictionary *start = NULL;
    ASSERT_EQ(1, Dictionary_GetDictionary(definition, "start", &start));
    char mode[8];
    ASSERT_EQ(1, Dictionary_GetString(start, "mode", mode, sizeof(mode)));
    // The first document said a, so b shows that the later document wins for a key that both have.
    EXPECT_STREQ("b", mode) << "merged with overwrite";

    char out[STRING_EXPAND_SIZE];
    ASSERT_EQ(1, Workflow_ExpandStringCopy(Flow, "{workflowPath}", out));
    EXPECT_EQ(path, out);
    ASSERT_EQ(1, Workflow_ExpandStringCopy(Flow, "{WORKFLOWDIRECTORY}x", out));
    // The directory macro already ends in a slash, so text can follow it directly. The name is
    // also written in another case than the macro, which must not matter.
    EXPECT_EQ(Dir + "/x", out);

    // Append 0 starts over.
    Dictionary *only = NULL;
    Dictionary_Create(&only);
    Dictionary *entry = NULL;
    Dictionary_SetDictionary(only, "only", NULL, &entry);
    Dictionary_SetString(entry, "type", "%s", "Fake");
    ASSERT_EQ(1, Workflow_LoadDefinition(Flow, only, 0));
    // The caller's dictionary is deleted before the checks, so the workflow must not depend on it
    // after the load.
    Dictionary_Delete(&only);
    // first came from the earlier loads and must have gone with them.
    EXPECT_EQ(0, Workflow_CanCreateTask(Flow, "first"));
    EXPECT_EQ(1, Workflow_CanCreateTask(Flow, "only"));
}

TEST_F(WorkflowTest, MacrosIgnoreCaseReplaceAndFallBackToTheResolver) {
    ASSERT_EQ(1, Workflow_AddMacro(Flow, "Name", "one"));
    ASSERT_EQ(1, Workflow_AddMacro(Flow, "NAME", "two"));
    char value[64];
    ASSERT_EQ(1, Workflow_ResolveMacro(Flow, "name", value, sizeof(value)));
    EXPECT_STREQ("two", value);
    Dictionary *macros = NULL;
    ASSERT_EQ(1, Workflow_GetMacros(Flow, &macros));
    int32_t count = 0;
    Dictionary_GetCount(macros, &count);
    // Two spellings of one name make one macro, not two, and the later value stays.
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, Workflow_ResolveMacro(Flow, "other", value, sizeof(value)));
    // The buffer held "two" before, so a failed lookup empties it instead of leaving the old
    // value.
    EXPECT_STREQ("", value);

    // The resolver is a plain function pointer, so its lambda cannot capture anything; a static
    // counter can be used without that.
    static int asked = 0;
    WorkflowMacroResolver resolver = [](void *context, const char *name, char *out,
                                        int32_t size) -> int {
        asked++;
        if (strcmp(name, "other") != 0)
            return 0;
        // The text given when the resolver was set comes back as the context, which proves that
        // the pointer is passed through.
        String_Copy(out, (const char *)context, size);
        return 1;
    };
    ASSERT_EQ(1, Workflow_SetMacroResolver(Flow, (void *)"fallback", resolver));
    ASSERT_EQ(1, Workflow_ResolveMacro(Flow, "other", value, sizeof(value)));
    EXPECT_STREQ("fallback", value);
    // Set back to 0 so that the next check counts just the lookup of a name the workflow has
    // itself.
    asked = 0;
    ASSERT_EQ(1, Workflow_ResolveMacro(Flow, "name", value, sizeof(value)));
    EXPECT_EQ(0, asked) << "own macros first";
    char text[STRING_EXPAND_SIZE] = "{name}/{other}";
    ASSERT_EQ(1, Workflow_ExpandString(Flow, text, sizeof(text)));
    // One expansion mixes both sources: name comes from the macros of the workflow and other from
    // the resolver.
    EXPECT_STREQ("two/fallback", text);
    void *context = NULL;
    WorkflowMacroResolver got = NULL;
    ASSERT_EQ(1, Workflow_GetMacroResolver(Flow, &context, &got));
    EXPECT_EQ(resolver, got);
    EXPECT_NE(std::string::npos, Log().find("Adding macro NAME=two"));
}

TEST_F(WorkflowTest, StatusMergesWhatIsFired) {
    // The three calls write into one dictionary. The last replaces Working with Done under the key
    // status, and progress, set in between, must survive that.
    ASSERT_EQ(1, Workflow_SetStatus(Flow, "Working"));
    ASSERT_EQ(1, Workflow_SetStatusNumber(Flow, "progress", 0.5));
    ASSERT_EQ(1, Workflow_SetStatusString(Flow, "status", "Done"));
    Dictionary *status = NULL;
    ASSERT_EQ(1, Workflow_GetStatus(Flow, &status));
    char text[32];
    ASSERT_EQ(1, Dictionary_GetString(status, "status", text, sizeof(text)));
    EXPECT_STREQ("Done", text);
    double progress = 0;
    ASSERT_EQ(1, Dictionary_GetFloat64(status, "progress", &progress));
    EXPECT_EQ(0.5, progress);
    EXPECT_EQ(0, Workflow_IsGlobal(Flow));
    // Any non-zero value counts as set and is read back as 1.
    Workflow_SetGlobal(Flow, 7);
    EXPECT_EQ(1, Workflow_IsGlobal(Flow));
}

// ---------------------------------------------------------------------------
// Creating tasks

TEST_F(WorkflowTest, CreationFailuresAreLoggedAndNamesAreExpandedFirst) {
    Load(
        "{\"start\":{\"type\":\"Fake\"},\"untyped\":{\"mode\":\"x\"},"
        "\"unknown\":{\"type\":\"NoSuchType\"}}");
    Task *task = NULL;
    // Three different reasons to fail: no such name, an entry without a type, and a type nobody
    // handles. Each has its own log line, and the task pointer stays NULL.
    EXPECT_EQ(0, Workflow_CreateTask(Flow, "absent", NULL, NULL, &task));
    EXPECT_EQ(0, Workflow_CreateTask(Flow, "untyped", NULL, NULL, &task));
    EXPECT_EQ(0, Workflow_CreateTask(Flow, "unknown", NULL, NULL, &task));
    EXPECT_EQ(nullptr, task);
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Cannot find task absent")) << log;
    EXPECT_NE(std::string::npos, log.find("Task has no type property (untyped)")) << log;
    EXPECT_NE(std::string::npos, log.find("Cannot find task handler for task type (NoSuchType)"));

    Workflow_AddMacro(Flow, "which", "start");
    Dictionary *extra = NULL;
    Dictionary_Create(&extra);
    Dictionary_SetString(extra, "mode", "%s", "hold");
    // The name is a macro here, expanded to start before the definition is searched, and the task
    // then carries the expanded name.
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "{which}", extra, NULL, &task));
    // The arguments are deleted right after the call, yet mode is read below, so the task cannot
    // depend on the caller's dictionary.
    Dictionary_Delete(&extra);
    const char *name = NULL;
    ASSERT_EQ(1, Task_GetNamePtr(task, &name));
    EXPECT_STREQ("start", name);
    char mode[16];
    ASSERT_EQ(1, Task_GetStringArgument(task, "mode", mode, sizeof(mode)));
    EXPECT_STREQ("hold", mode) << "extra arguments merged in";
    EXPECT_EQ(1, Workflow_HasLocalTask(Flow, task->Class.InstanceId));
    Task *found = NULL;
    ASSERT_EQ(1, Workflow_FindTaskByInstanceId(Flow, task->Class.InstanceId, &found));
    EXPECT_EQ(task, found);
}

TEST_F(WorkflowTest, ParentsAndAncestorsFollowTheTasksThatRanThem) {
    Load(
        "{\"unload\":{\"type\":\"Fake\"},\"mid\":{\"type\":\"Fake\"},"
        "\"leaf\":{\"type\":\"Fake\"}}");
    Task *top = NULL;
    Task *mid = NULL;
    Task *leaf = NULL;
    // Builds a chain of three, unload above mid above leaf, where each parent is the task passed
    // at creation.
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "unload", NULL, NULL, &top));
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "mid", NULL, top, &mid));
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "leaf", NULL, mid, &leaf));
    Task *parent = NULL;
    // A task created without a parent has none to report.
    EXPECT_EQ(0, Workflow_GetParentTask(Flow, top, &parent));
    ASSERT_EQ(1, Workflow_GetParentTask(Flow, leaf, &parent));
    EXPECT_EQ(mid, parent);
    Task *ancestor = NULL;
    // The search climbs two steps, from leaf over mid to unload, and ignores case.
    ASSERT_EQ(1, Workflow_FindAncestorTask(Flow, leaf, "UNLOAD", &ancestor));
    EXPECT_EQ(top, ancestor);
    EXPECT_EQ(0, Workflow_FindAncestorTask(Flow, leaf, "leaf", &ancestor)) << "from the parent up";
    EXPECT_EQ(0, Workflow_FindAncestorTask(Flow, top, "unload", &ancestor));
}

// ---------------------------------------------------------------------------
// Runs

TEST_F(WorkflowTest, ARunCompletesWithItsResultAndDropsItsTaskTree) {
    // Both tasks use the mode hold, so nothing completes until the test says so.
    Load(
        "{\"start\":{\"type\":\"Fake\",\"mode\":\"hold\"},\"child\":{\"type\":\"Fake\","
        "\"mode\":\"hold\"}}");
    std::vector<Seen> flow;
    std::vector<Seen> events;
    Observe("Workflow", {"Activate", "Deactivate"}, &flow);
    Observe("WorkflowEvent", {"Wait", "Ready", "Start", "Complete"}, &events);
    RunRecord run;
    ASSERT_EQ(1, Workflow_RunTask(Flow, "start", NULL, &run, OnRunComplete));
    // The start is still queued at this point, but the workflow must already count as busy.
    EXPECT_EQ(1, Workflow_IsActivated(Flow)) << "ready counts as activated";
    EXPECT_EQ(0, FakeTasksStarted) << "nothing runs inside the call";
    Pump(0);
    Task *start = Running("start");
    ASSERT_NE(nullptr, start);
    EXPECT_EQ(1, FakeTasksStarted);
    EXPECT_EQ(1, Workflow_IsTaskRunning(Flow, "START"));
    Task *child = NULL;
    // The child is created and never started, so only the end of the run can remove it.
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "child", NULL, start, &child));
    // Both ids are copied before the completion, because the run deletes the tasks that hold them.
    std::string childId = child->Class.InstanceId;
    std::string startId = start->Class.InstanceId;

    // A warning on its own must not turn the run into a failure: successful is still 1 below.
    Task_AddWarning(start, "%s", "Fake_Warning_Noted");
    Task_Complete(start, NULL);
    Pump(0);
    // A single Pump(0) has to be enough: completion, callback and removal of the tasks need no
    // clock time.
    EXPECT_EQ(1, run.Calls);
    EXPECT_EQ(1, run.Successful);
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(startId.c_str()));
    EXPECT_EQ(nullptr, Class_ConvertFromInstanceId(childId.c_str())) << "descendants go too";
    EXPECT_EQ(0, FakeHandlersAlive);
    EXPECT_EQ(0, Workflow_IsActivated(Flow));

    ASSERT_EQ(2u, flow.size());
    EXPECT_EQ("Activate", flow[0].Name);
    EXPECT_EQ("Deactivate", flow[1].Name);
    EXPECT_EQ(1, flow[0].HasInfo) << "{\"sender\":\"\"}";
    EXPECT_EQ("", flow[0].InfoSender);
    std::vector<std::string> order;
    for (const Seen &seen : events) order.push_back(seen.Name + ":" + seen.InfoName);
    // Wait is observed too, and its absence here shows that a run started directly does not go
    // through the queue.
    EXPECT_EQ((std::vector<std::string>{"Ready:start", "Start:start", "Complete:start"}), order);
    Unobserve("Workflow", {"Activate", "Deactivate"}, &flow);
    Unobserve("WorkflowEvent", {"Wait", "Ready", "Start", "Complete"}, &events);
}

TEST_F(WorkflowTest, ErrorsMakeARunUnsuccessfulAndReachItsResult) {
    // The mode fail makes the fake task add an error, and that alone makes the run unsuccessful.
    Load("{\"start\":{\"type\":\"Fake\",\"mode\":\"fail\"}}");
    RunRecord run;
    ASSERT_EQ(1, Workflow_RunTask(Flow, "start", NULL, &run, OnRunComplete));
    Pump(0);
    ASSERT_EQ(1, run.Calls);
    EXPECT_EQ(0, run.Successful);
    EXPECT_EQ("Fake_Error_Failed;", run.Errors);
}

TEST_F(WorkflowTest, AnUnknownTypeCompletesTheRunUnsuccessful) {
    Load("{\"start\":{\"type\":\"NoSuchType\"}}");
    RunRecord run;
    // The call itself answers 1 although no task can be created; the failure comes through the
    // callback, so a caller always hears of the end.
    ASSERT_EQ(1, Workflow_RunTask(Flow, "start", NULL, &run, OnRunComplete));
    Pump(0);
    ASSERT_EQ(1, run.Calls);
    EXPECT_EQ(0, run.Successful);
    EXPECT_EQ(0, Workflow_IsActivated(Flow));
    EXPECT_NE(std::string::npos, Log().find("Cannot find task handler for task type (NoSuchType)"));
}

TEST_F(WorkflowTest, NamesWithQuotesAndBackslashesKeepEveryInfoValid) {
    // The name holds a quote and a backslash followed by r. Written into JSON without escaping, it
    // would end the string early or change its meaning.
    static const char kName[] = "st\"a\\rt";
    Dictionary *definition = NULL;
    Dictionary_Create(&definition);
    Dictionary *entry = NULL;
    // The definition is built as a dictionary and not as text, so the test does not have to escape
    // the name itself.
    Dictionary_SetDictionary(definition, kName, NULL, &entry);
    Dictionary_SetString(entry, "type", "%s", "Fake");
    ASSERT_EQ(1, Workflow_LoadDefinition(Flow, definition, 1));
    Dictionary_Delete(&definition);
    std::vector<Seen> events;
    Observe("WorkflowEvent", {"Wait", "Ready", "Start", "Complete"}, &events);
    RunRecord run;
    ASSERT_EQ(1, Workflow_QueueTask(Flow, kName, NULL, &run, OnRunComplete));
    // A queued run is looked at for the first time after about a second, so 1500 ms covers that
    // check and the run.
    Pump(1500);
    ASSERT_EQ(1, run.Calls);
    EXPECT_EQ(1, run.Successful);
    ASSERT_EQ(4u, events.size()) << "wait, ready, start, complete";
    // Each info must give back exactly the original name, which fails if any of the four is put
    // together without escaping.
    for (const Seen &seen : events) EXPECT_EQ(kName, seen.InfoName) << seen.Name;
    Unobserve("WorkflowEvent", {"Wait", "Ready", "Start", "Complete"}, &events);
}

TEST_F(WorkflowTest, TwoQueuedStartsRunOneAfterTheOther) {
    Load("{\"start\":{\"type\":\"Fake\",\"mode\":\"hold\"}}");
    RunRecord first;
    RunRecord second;
    // Both runs are queued before any time passes, so their order is the order of these calls.
    ASSERT_EQ(1, Workflow_QueueTask(Flow, "start", NULL, &first, OnRunComplete));
    ASSERT_EQ(1, Workflow_QueueTask(Flow, "start", NULL, &second, OnRunComplete));
    EXPECT_EQ(1, Workflow_IsTaskQueued(Flow, "START"));
    EXPECT_EQ(0, Workflow_IsActivated(Flow));
    // The two waits narrow down the first check: nothing has started after 900 ms, one task has
    // after 1100 ms.
    Pump(900);
    EXPECT_EQ(0, FakeTasksStarted) << "a queued run waits for its first check";
    Pump(200);
    EXPECT_EQ(1, FakeTasksStarted);
    Pump(3000);
    EXPECT_EQ(1, FakeTasksStarted) << "the second waits while the first runs";
    EXPECT_EQ(1, Workflow_IsTaskQueued(Flow, "start"));
    // The held task ends only here, so the 3000 ms before gave the second run several checks at
    // which it had to stay back.
    Task_Complete(Running("start"), NULL);
    Pump(0);
    EXPECT_EQ(1, first.Calls);
    // The end of the first run does not start the second at once; it has to wait for its own next
    // check, within the following 1000 ms.
    EXPECT_EQ(0, second.Calls);
    Pump(1000);
    EXPECT_EQ(2, FakeTasksStarted);
    EXPECT_EQ(0, Workflow_IsTaskQueued(Flow, "start"));
    Task_Complete(Running("start"), NULL);
    Pump(0);
    EXPECT_EQ(1, second.Calls);
    EXPECT_EQ(1, second.Successful);
}

TEST_F(WorkflowTest, AQueuedUnloadCancelsTheRunningLeafWithinASecond) {
    // start is held open, while unload has no mode and completes by itself.
    Load("{\"start\":{\"type\":\"Fake\",\"mode\":\"hold\"},\"unload\":{\"type\":\"Fake\"}}");
    RunRecord start;
    RunRecord unload;
    ASSERT_EQ(1, Workflow_RunTask(Flow, "start", NULL, &start, OnRunComplete));
    Pump(0);
    ASSERT_NE(nullptr, Running("start"));
    uint32_t queued = ManualClock_Read();
    ASSERT_EQ(1, Workflow_QueueTask(Flow, "unload", NULL, &unload, OnRunComplete));
    // One check interval of a second plus some steps: enough for the waiting unload to notice the
    // running task, not enough for its own next check.
    Pump(1100);
    ASSERT_EQ(1, start.Calls) << "cancelled by the waiting unload";
    // The limit is 1000 ms for the check plus one 50 ms step of the clock.
    EXPECT_LE(start.At - queued, 1050u);
    // A cancelled run reports both flags: not successful, and cancelled.
    EXPECT_EQ(0, start.Successful);
    EXPECT_EQ(1, start.Cancelled);
    EXPECT_EQ(0, unload.Calls) << "it runs at its next check";
    Pump(1000);
    ASSERT_EQ(1, unload.Calls);
    EXPECT_EQ(1, unload.Successful);
}

TEST_F(WorkflowTest, ARunningLoadHoldsQueuedRunsAndRefusesCancelling) {
    Load("{\"load\":{\"type\":\"Fake\",\"mode\":\"hold\"},\"start\":{\"type\":\"Fake\"}}");
    RunRecord load;
    RunRecord start;
    // There is no Pump before the second run is queued, so load counts as busy from this call on.
    ASSERT_EQ(1, Workflow_RunTask(Flow, "load", NULL, &load, OnRunComplete));
    ASSERT_EQ(1, Workflow_QueueTask(Flow, "start", NULL, &start, OnRunComplete));
    // Three checks pass in this time, and start must stay queued at each of them.
    Pump(3100);
    EXPECT_EQ(0, start.Calls);
    EXPECT_EQ(1, Workflow_IsTaskQueued(Flow, "start"));
    // A name alone protects the task: while load runs, cancelling is refused with 0 and a log
    // line.
    EXPECT_EQ(0, Workflow_CancelTasks(Flow));
    EXPECT_NE(std::string::npos, Log().find("Cannot cancel load/unload tasks"));
    // Once load is complete, the queued run gets its turn at the next check.
    Task_Complete(Running("load"), NULL);
    Pump(1000);
    EXPECT_EQ(1, load.Calls);
    EXPECT_EQ(1, start.Calls);
    EXPECT_EQ(1, start.Successful);
}

TEST_F(WorkflowTest, CancelTakesOnlyLeavesAndOnlyOnceUntilTheNextTurn) {
    Load(
        "{\"start\":{\"type\":\"Fake\",\"mode\":\"hold\"},\"child\":{\"type\":\"Fake\","
        "\"mode\":\"hold\"}}");
    RunRecord run;
    ASSERT_EQ(1, Workflow_RunTask(Flow, "start", NULL, &run, OnRunComplete));
    Pump(0);
    Task *start = Running("start");
    ASSERT_NE(nullptr, start);
    Task *child = NULL;
    // The child makes start an inner task of the tree, which leaves the child as the one leaf to
    // cancel.
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "child", NULL, start, &child));
    Task_Start(child);
    Pump(0);
    ASSERT_EQ(1, Workflow_CancelTasks(Flow));
    Pump(0);
    EXPECT_EQ(1, Task_IsCompleted(child));
    EXPECT_EQ(0, Task_IsCompleted(start)) << "it has a child: not a leaf";
    // The child is complete by now, and still the second call does not go on to start. It answers
    // 1 because a cancel is already under way.
    ASSERT_EQ(1, Workflow_CancelTasks(Flow)) << "already cancelling";
    EXPECT_EQ(0, Task_IsCompleted(start));
    EXPECT_EQ(0, run.Calls);
    // The run ends when its first task does, so the test completes that one by hand.
    Task_Complete(start, NULL);
    Pump(0);
    EXPECT_EQ(1, run.Calls);
}

TEST_F(WorkflowTest, TasksRunElsewhereAreTrackedByTheirNotifications) {
    Load("{\"run\":{\"type\":\"Fake\"}}");
    // This task stands for the local end of a run elsewhere; notifications that carry its id are
    // the ones the workflow listens to.
    Task *run = NULL;
    ASSERT_EQ(1, Workflow_CreateTask(Flow, "run", NULL, NULL, &run));
    const char *runId = run->Class.InstanceId;
    // From here on the effects are checked without a Pump, so the workflow must take these
    // notifications in during the call.
    NotificationCenter_FireWithJSON("WorkflowRun", "Start", runId, "{}");
    EXPECT_EQ(1, Workflow_HasRemoteTask(Flow, runId));
    // The task id in the info ties the other workflow to this one. Its id is then known, and the
    // tasks it reports are followed too.
    NotificationCenter_FireWithJSON("WorkflowRun", "Run", "anything",
                                    "{\"task\":\"%js\",\"workflow\":\"w-remote\"}", runId);
    EXPECT_EQ(1, Workflow_HasRemoteWorkflow(Flow, "w-remote"));
    // Three tasks start: one marked as remote in the known workflow, one there without the mark,
    // and one in a workflow nobody announced. They end up as remote, local and not tracked.
    NotificationCenter_FireWithJSON("Task", "Start", "t-remote",
                                    "{\"workflow\":\"w-remote\",\"isRemote\":true}");
    NotificationCenter_FireWithJSON("Task", "Start", "t-local", "{\"workflow\":\"w-remote\"}");
    NotificationCenter_FireWithJSON("Task", "Start", "t-other", "{\"workflow\":\"w-other\"}");
    EXPECT_EQ(1, Workflow_HasRemoteTask(Flow, "t-remote"));
    EXPECT_EQ(1, Workflow_HasLocalTask(Flow, "t-local"));
    EXPECT_EQ(0, Workflow_HasLocalTask(Flow, "t-other"));
    EXPECT_EQ(0, Workflow_HasRemoteTask(Flow, "t-other"));
    // The task in this info does not belong to the workflow, so the workflow it names must not be
    // taken on.
    NotificationCenter_FireWithJSON("WorkflowRun", "Run", "x",
                                    "{\"task\":\"stranger\",\"workflow\":\"w-2\"}");
    EXPECT_EQ(0, Workflow_HasRemoteWorkflow(Flow, "w-2"));
}

TEST_F(WorkflowTest, CompleteQueuesTheResultWithCanRemoteFalse) {
    std::vector<Seen> flow;
    NotificationCenter_AddObserver("Workflow", "Complete", &flow, RecordSeen);
    Dictionary *result = NULL;
    Dictionary_Create(&result);
    Dictionary_SetString(result, "name", "%s", "done");
    ASSERT_EQ(1, Workflow_Complete(Flow, result));
    // The result is deleted before it is delivered, and its name still arrives, so the queued
    // notification does not need the caller's dictionary.
    Dictionary_Delete(&result);
    EXPECT_TRUE(flow.empty()) << "queued";
    Pump(0);
    ASSERT_EQ(1u, flow.size());
    EXPECT_EQ("done", flow[0].InfoName);
    EXPECT_EQ(Class_ConvertToInstanceId(Flow), flow[0].Sender);
    // The test did not put this flag into the result; the workflow added it.
    EXPECT_EQ(0, flow[0].CanRemote);
    NotificationCenter_RemoveObserver("Workflow", "Complete", &flow, RecordSeen);
}

}  // namespace
