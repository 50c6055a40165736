// Interop manager: real plug-ins (C shared objects) loaded and unloaded, the
// instance life cycle through the process step, method calls as JSON, the
// argument getters and the notification center class.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/apigen.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "core/sync.h"
#include "runtime/config.h"
#include "runtime/interop.h"
#include "runtime/notificationscript.h"
#include "runtime/notification.h"
#include "docs/json.h"
#include "core/memstream.h"
#include "platform/thread.h"
#include "support/core_fixture.h"
#include "support/interop_invoke.h"
#include "platform/platform.h"

// What the plug-ins report; their own memory goes with their module.
static std::mutex RecordLock;
// Filled on whichever thread a plug-in function runs, which for an unload is not the main one, so
// both the writer and TakeRecords hold RecordLock.
static std::vector<std::string> Records;

// Plug-ins find this function by name through dlsym, which is why it has C linkage and default
// visibility; otherwise the lookup would fail and their reports would be lost. The text is copied,
// since the caller's buffer is a local one.
extern "C" __attribute__((visibility("default"))) void InteropTestHost_Record(const char *event) {
    std::lock_guard<std::mutex> guard(RecordLock);
    Records.push_back(event);
}

// Swaps the list out under the lock, so the caller gets the events in order of arrival and the
// next call starts from empty. Called for its effect alone, it discards what earlier steps
// reported.
static std::vector<std::string> TakeRecords() {
    std::lock_guard<std::mutex> guard(RecordLock);
    std::vector<std::string> taken;
    taken.swap(Records);
    return taken;
}

// The maps list shows resolved paths, so the path is resolved first. One that cannot be resolved
// counts as not mapped.
static bool IsMapped(const char *path) {
    std::string maps = CoreTest_ReadFile("/proc/self/maps");
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr)
        return false;
    return maps.find(resolved) != std::string::npos;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
static size_t CountOf(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

class InteropTest : public CoreTest {
   protected:
    InteropTest() : CoreTest(0, "interop") {}
    std::string LogPath;
    void SetUp() override {
        CoreTest::SetUp();
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        // The host's own libraries make up the count of 4 that the tests take as their base; one
        // loaded plug-in makes it 5.
        ASSERT_EQ(1, Interop_AddHostLibraries());
        // Drops whatever an earlier test left in the shared list.
        TakeRecords();
    }
    void TearDown() override {
        // The manager shuts down while the log file is still set, so its last messages land in
        // this test's own file.
        Interop_Shutdown();
        NotificationCenter_Process();
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    // Runs process steps until the library count drops to want (unload
    // threads end on their own time; the bound only stops a hung test).
    void ProcessUntilLibraries(int32_t want) {
        for (int i = 0; i < 60000 && Interop_GetLibraryCount() != want; i++) {
            Interop_Process();
            usleep(1000);
        }
        // A failing ASSERT leaves only this helper; the calling test goes on to its next line.
        ASSERT_EQ(want, Interop_GetLibraryCount());
    }
    std::string Invoke(const char *id, const char *json, int *ok) {
        return InteropTest_Invoke(id, json, ok);
    }
};

TEST_F(InteropTest, PluginReceivesTheHostFunctionsInOrderThenLoad) {
    // The order is part of the check. The array takes its size from the host's count, so too many
    // names do not compile and too few leave null pointers at the end.
    static const char *const expected[INTEROP_HOSTFUNCTIONCOUNT] = {
        "Debug_Print",
        "Debug_Flags",
        "Class_ConvertFromInstanceId",
        "Class_ConvertToInstanceId",
        "Class_TrackInstance",
        "Class_UntrackInstance",
        "Authenticate_Enabled",
        "Registry_Authorize",
        "WebGet_RedirectAdd",
        "WebGet_RedirectRemove",
        "WebGet_Redirect",
        "WebGet_RedirectClearAll",
        "WebGet_ErrorFilter",
        "WebGet_Authorize",
        "EventQueue_Add",
        "EventQueue_FlushInstance",
        "Dictionary_Create",
        "Dictionary_Delete",
        "NotificationCenter_AddInstanceObserver",
        "NotificationCenter_RemoveInstanceObserver",
        "NotificationCenter_AssertInstance",
        "NotificationCenter_Fire",
        "NotificationCenter_FireAfterDelay",
        "NotificationCenter_FireWithJSON",
        "NotificationCenter_FireWithJSONV",
        "NotificationCenter_FireAfterDelayWithJSON",
        "NotificationCenter_FireAfterDelayWithJSONV",
        "Interop_GenerateInstanceId",
    };
    InteropLibrary *library = Interop_LoadLibrary(INTEROP_TEST_PLUGIN);
    ASSERT_NE(nullptr, library);
    std::vector<std::string> records = TakeRecords();
    // A lower bound only: the overrides and the load line must be there, and options may follow
    // them.
    ASSERT_GE(records.size(), (size_t)INTEROP_HOSTFUNCTIONCOUNT + 1);
    // The overrides fill places 0 to INTEROP_HOSTFUNCTIONCOUNT - 1, which puts the load line at
    // INTEROP_HOSTFUNCTIONCOUNT.
    for (int i = 0; i < INTEROP_HOSTFUNCTIONCOUNT; i++)
        EXPECT_EQ(std::string("override:") + expected[i], records[i]) << "entry " << i;
    // Checks stay on until the signature checks exist; other stand-ins do nothing.
    EXPECT_EQ("load:auth=1,registry=0", records[INTEROP_HOSTFUNCTIONCOUNT]);
    EXPECT_TRUE(IsMapped(INTEROP_TEST_PLUGIN));
}

TEST_F(InteropTest, PluginExportsExactlyTheFiveFunctions) {
    // nm lists the defined dynamic symbols, awk keeps the name column and sort fixes the order.
    // Comparing the whole text catches a stray Interop_ export as well as a missing one.
    std::string command = std::string("nm -D --defined-only '") + INTEROP_TEST_PLUGIN +
                          "' | awk '{print $3}' | grep '^Interop_' | sort";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string names;
    char line[256];
    while (fgets(line, sizeof(line), pipe) != nullptr) names += line;
    pclose(pipe);
    EXPECT_EQ(
        "Interop_CreateInstance\nInterop_Load\nInterop_SetOption\nInterop_SetOverride\n"
        "Interop_Unload\n",
        names);
}

TEST_F(InteropTest, PluginWithoutUnloadIsRefusedWithOneLineAndNotLeftMapped) {
    EXPECT_EQ(nullptr, Interop_LoadLibrary(INTEROP_TEST_PLUGIN_NOUNLOAD));
    std::string log = Log();
    // The short text counts the lines for any missing export, the next check the exact one. Both
    // being 1 means that Interop_Unload was the only one reported.
    EXPECT_EQ(1u, CountOf(log, "Failed to load interop:"));
    EXPECT_EQ(1u, CountOf(log, "Failed to load interop: Interop_Unload not found.\n"));
    // Only the missing export is named; the refusal itself names the path.
    EXPECT_EQ(1u, CountOf(log, std::string(INTEROP_TEST_PLUGIN_NOUNLOAD) +
                                   " failed to load for interop.\n"));
    EXPECT_FALSE(IsMapped(INTEROP_TEST_PLUGIN_NOUNLOAD));
    EXPECT_EQ(4, Interop_GetLibraryCount());
    EXPECT_TRUE(TakeRecords().empty());  // nothing was handed over or loaded
}

TEST_F(InteropTest, MissingModuleIsRefused) {
    EXPECT_EQ(nullptr, Interop_LoadLibrary("/nonexistent/plugin.so"));
    EXPECT_NE(std::string::npos,
              Log().find("/nonexistent/plugin.so failed to load for interop.\n"));
}

TEST_F(InteropTest, LoadedTwiceUnloadsOnceOffTheMainThreadAfterTheSecondRequest) {
    InteropLibrary *first = Interop_LoadLibrary(INTEROP_TEST_PLUGIN);
    InteropLibrary *second = Interop_LoadLibrary(INTEROP_TEST_PLUGIN);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    // The second load hands back the same library and raises its count from 1 to 2, so two unload
    // requests are needed.
    EXPECT_EQ(2, Interop_GetLibraryRefCount(first));
    TakeRecords();

    ASSERT_EQ(1, Interop_UnloadLibrary(INTEROP_TEST_PLUGIN));
    // The first request only brings the count back to 1. The steps give an unload that starts too
    // early the chance to show.
    for (int i = 0; i < 3; i++) Interop_Process();
    EXPECT_EQ(5, Interop_GetLibraryCount());
    EXPECT_TRUE(IsMapped(INTEROP_TEST_PLUGIN));

    ASSERT_EQ(1, Interop_UnloadLibrary(INTEROP_TEST_PLUGIN));
    ProcessUntilLibraries(4);
    std::vector<std::string> records = TakeRecords();
    ASSERT_EQ(1u, records.size());
    // rfind with position 0 matches only at the start of the text, so this is a test for the
    // prefix.
    ASSERT_EQ(0u, records[0].rfind("unload:", 0));
    // Skips the 7 characters of "unload:" to reach the thread id that the plug-in wrote.
    EXPECT_NE(Thread_GetMainId(), (uint32_t)atoi(records[0].c_str() + 7));
    // The first load's module reference was the only one kept.
    EXPECT_FALSE(IsMapped(INTEROP_TEST_PLUGIN));
    // The library has left the list, so one more request finds nothing and is refused.
    EXPECT_EQ(0, Interop_UnloadLibrary(INTEROP_TEST_PLUGIN));
}

TEST_F(InteropTest, LibraryWithALiveInstanceWaitsForIt) {
    ASSERT_NE(nullptr, Interop_LoadLibrary(INTEROP_TEST_PLUGIN));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("Test.Echo", id, 0, nullptr, nullptr));
    // The request is accepted at once, but the live instance still needs the plug-in's code, so
    // the module has to stay mapped until the instance is gone.
    ASSERT_EQ(1, Interop_UnloadLibrary(INTEROP_TEST_PLUGIN));
    for (int i = 0; i < 3; i++) Interop_Process();
    EXPECT_TRUE(IsMapped(INTEROP_TEST_PLUGIN));
    EXPECT_EQ(5, Interop_GetLibraryCount());
    ASSERT_EQ(1, Interop_ReleaseInstance(id));
    ProcessUntilLibraries(4);
    EXPECT_FALSE(IsMapped(INTEROP_TEST_PLUGIN));
}

TEST_F(InteropTest, EchoAnswersUntilTheProcessStepAfterTheLastRelease) {
    ASSERT_NE(nullptr, Interop_LoadLibrary(INTEROP_TEST_PLUGIN));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("Test.Echo", id, 0, nullptr, nullptr));
    EXPECT_STREQ("Test.Echo", id);  // a class without object is keyed by its name
    int ok = 0;
    EXPECT_EQ("{\"returnValue\":1.5}", Invoke(id, "{\"method\":\"echo\",\"x\":1.5}", &ok));
    EXPECT_EQ(1, ok);
    ASSERT_EQ(1, Interop_ReleaseInstance(id));
    // The last release does not take the instance away; the next process step does. A call in
    // between still gets its answer.
    EXPECT_EQ("{\"returnValue\":1.5}", Invoke(id, "{\"method\":\"echo\",\"x\":1.5}", &ok));
    EXPECT_EQ(1, ok);
    Interop_Process();
    EXPECT_EQ("", Invoke(id, "{\"method\":\"echo\",\"x\":1.5}", &ok));
    EXPECT_EQ(0, ok);
    EXPECT_NE(std::string::npos,
              Log().find("Unable to dispatch invoke. (Test.Echo not found) (echo)\n"));
}

TEST_F(InteropTest, InvokeRefusesTextThatIsNotJsonBeforeAnyLookup) {
    // Starts at 1, so the 0 expected below must come from the call.
    int ok = 1;
    EXPECT_EQ("", Invoke("nobody", "", &ok));
    EXPECT_EQ(0, ok);
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Invoker unable to parse method string as json ()\n"));
    // No instance "nobody" exists either. That no dispatch message appears shows that the text is
    // parsed before the id is looked up.
    EXPECT_EQ(std::string::npos, log.find("Unable to dispatch invoke"));
}

TEST_F(InteropTest, ReleasingTooOftenIsRefusedNotFatal) {
    ASSERT_NE(nullptr, Interop_LoadLibrary(INTEROP_TEST_PLUGIN));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("Test.Echo", id, 0, nullptr, nullptr));
    EXPECT_EQ(1, Interop_ReleaseInstance(id));
    // The count is already 0 but the record stays listed until a process step, so the refusal can
    // still name the instance. After that step the message changes to "not found".
    EXPECT_EQ(0, Interop_ReleaseInstance(id));
    EXPECT_EQ(0, Interop_ReleaseInstance(id));
    // The text searched for stops before the closing part of the message, and the two hits are the
    // two refused releases; the first release logs none.
    EXPECT_EQ(2u, CountOf(Log(), "Unable to release instance. (Test.Echo"));
    Interop_Process();
    EXPECT_EQ(0, Interop_HasInstance(id));
    EXPECT_EQ(0, Interop_ReleaseInstance(id));
    EXPECT_NE(std::string::npos, Log().find("Unable to release instance. (Test.Echo not found)\n"));
}

// A host library of the test: objects with ids, counted releases, and a
// process function that can run a nested process step.
struct Widget {
    // Counts the releases of this one widget, so that a double release shows even when the total
    // happens to be right.
    int Released;
    int NestedProcess;
};
// The total over all widgets; each test that uses them sets it back to 0 first.
static int WidgetReleases;
// Receives the address of the manager's pointer and clears it. Nothing is freed: the widgets
// belong to the test's vector, which is why their counters can still be read after the release.
static int32_t Widget_Release(void *handle) {
    Widget **widget = (Widget **)handle;
    (*widget)->Released++;
    WidgetReleases++;
    *widget = nullptr;
    return 0;
}
static int32_t Widget_Process(void *context) {
    Widget *widget = (Widget *)context;
    if (widget->NestedProcess) {
        // Cleared before the nested step, which may come to this same widget again and would
        // otherwise nest without end.
        widget->NestedProcess = 0;
        Interop_Process();  // removes other records, maybe the one the outer step goes to next
    }
    return 1;
}
static int32_t Widget_Invoke(void *, Dictionary *, Dictionary *) {
    return 1;
}
// Points to a local vector of the running test. It must be set before the first Widget_Create, and
// the vector must have room reserved, since element addresses are handed out as user context.
static std::vector<Widget> *Widgets;
static int32_t Widget_Create(const char *className, char *instanceId, int32_t size, void *,
                             InteropPostCallback, InteropInvokeFunction *invoke,
                             InteropReleaseFunction *release, InteropProcessFunction *process,
                             void **userContext) {
    if (strcmp(className, "Test.Widget") != 0)
        return 0;
    Widgets->push_back(Widget{0, 0});
    // Writing an id makes each widget an instance of its own, unlike a class that leaves the id
    // empty and is keyed by its name.
    Interop_GenerateInstanceId(instanceId, size);
    *invoke = Widget_Invoke;
    *release = Widget_Release;
    *process = Widget_Process;
    *userContext = &Widgets->back();
    return 1;
}
// Passed twice to Interop_AddHostLibrary, for two hooks that have nothing to do here.
static int32_t Widget_Nothing(void) {
    return 1;
}
static int32_t Widget_SetOverride(const char *, void *) {
    return 1;
}
static int32_t Widget_SetOption(const char *, const char *) {
    return 1;
}

TEST_F(InteropTest, InstanceLifeCycleAndCounts) {
    std::vector<Widget> widgets;
    // Keeps push_back from moving the widgets while the manager holds pointers to them. A test
    // that creates more than 64 has to raise this.
    widgets.reserve(64);
    Widgets = &widgets;
    WidgetReleases = 0;
    ASSERT_NE(nullptr, Interop_AddHostLibrary("widgets", Widget_Nothing, Widget_Nothing,
                                              Widget_Create, Widget_SetOverride, Widget_SetOption));
    int window = 0;
    char a[INTEROP_INSTANCEIDSIZE] = "undefined";
    ASSERT_EQ(1, Interop_NewInstance("Test.Widget", a, 0, &window, nullptr));
    EXPECT_EQ(32u, strlen(a));  // "undefined" asked for a new one
    char again[INTEROP_INSTANCEIDSIZE];
    String_Copy(again, a, sizeof(again));
    ASSERT_EQ(1, Interop_NewInstance("Any.Class", again, 0, &window, nullptr));
    EXPECT_STREQ(a, again);  // a live id wins whatever the class says
    int32_t count = 0;
    Interop_GetInstanceRefCount(a, &count);
    // Asking for a live id adds a reference instead of an object: 1 from the first call and 1 from
    // the second, so two releases are needed below.
    EXPECT_EQ(2, count);
    EXPECT_EQ(1, Interop_IsContextInUse(&window));

    char lower[INTEROP_INSTANCEIDSIZE] = "";
    // Class names are matched with their case: ORB.NotificationCenter is served, this spelling is
    // not.
    EXPECT_EQ(0, Interop_NewInstance("orb.notificationcenter", lower, 0, &window, nullptr));
    EXPECT_NE(std::string::npos, Log().find("Unhandled create instance (orb.notificationcenter:)"));

    EXPECT_EQ(1, Interop_ReleaseInstance(a));
    Interop_Process();
    // One of the two references is left, so the process step has to keep the instance.
    EXPECT_EQ(1, Interop_HasInstance(a));
    EXPECT_EQ(1, Interop_ReleaseInstance(a));
    EXPECT_EQ(1, Interop_IsContextInUse(&window));  // until a process step ran
    // Only this step calls Widget_Release and gives up the window; the release before it just
    // lowered the count to 0.
    Interop_Process();
    EXPECT_EQ(0, Interop_IsContextInUse(&window));
    EXPECT_EQ(1, WidgetReleases);
    Widgets = nullptr;
}

TEST_F(InteropTest, NestedProcessStepRemovingRecordsKeepsTheCursorValid) {
    std::vector<Widget> widgets;
    widgets.reserve(64);
    Widgets = &widgets;
    WidgetReleases = 0;
    ASSERT_NE(nullptr, Interop_AddHostLibrary("widgets", Widget_Nothing, Widget_Nothing,
                                              Widget_Create, Widget_SetOverride, Widget_SetOption));
    std::vector<std::string> ids;
    for (int i = 0; i < 40; i++) {
        char id[INTEROP_INSTANCEIDSIZE] = "";
        ASSERT_EQ(1, Interop_NewInstance("Test.Widget", id, 0, nullptr, nullptr));
        ids.push_back(id);
    }
    // Every one but the first is released; the first runs a nested step
    // that removes all the others, including whatever the outer step had
    // as its next entry.
    widgets[0].NestedProcess = 1;
    for (size_t i = 1; i < ids.size(); i++) ASSERT_EQ(1, Interop_ReleaseInstance(ids[i].c_str()));
    // The nested step inside the first of these removes the 39 released records. The outer step
    // and the two after it must then find nothing more to release.
    for (int i = 0; i < 3; i++) Interop_Process();
    EXPECT_EQ(39, WidgetReleases);
    // Exactly one release for each widget: the total of 39 alone could hide one released twice and
    // one left out.
    for (size_t i = 1; i < widgets.size(); i++) EXPECT_EQ(1, widgets[i].Released) << i;
    EXPECT_EQ(1, Interop_HasInstance(ids[0].c_str()));
    // The first widget must go before the test ends: TearDown shuts the manager down after the
    // local vector is gone, and a record still alive would point into it.
    ASSERT_EQ(1, Interop_ReleaseInstance(ids[0].c_str()));
    Interop_Process();
    EXPECT_EQ(40, WidgetReleases);
    Widgets = nullptr;
}

// ---------------------------------------------------------------------------
// Argument getters

class ApiGenTest : public CoreTest {
   protected:
    ApiGenTest() : CoreTest(0, "notifications") {}
    // The parser writes into this dictionary, so TearDown deletes the parser first.
    Dictionary *Root = nullptr;
    JSON *Parser = nullptr;
    std::string LogPath;
    void SetUp() override {
        CoreTest::SetUp();
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        Dictionary_Create(&Root);
        Json_Create(&Parser);
        Json_SetDictionary(Parser, Root);
    }
    void TearDown() override {
        Json_Delete(&Parser);
        Dictionary_Delete(&Root);
        NotificationCenter_Process();
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    // Returns the object inside Root, which stays the owner; callers do not delete it.
    Dictionary *Parse(const char *text) {
        Json_Reset(Parser);
        // Set again after the reset, so that the new text goes into Root.
        Json_SetDictionary(Parser, Root);
        // EXPECT is used here because a gtest ASSERT needs a function that returns void.
        EXPECT_EQ(1, Json_ParseBuffer(Parser, text, (int32_t)strlen(text))) << text;
        Dictionary *binding = nullptr;
        Dictionary_Unwrap(Root, &binding);
        return binding;
    }
};

TEST_F(ApiGenTest, IntegerArgumentsAreFiniteInRangeAndTruncated) {
    struct Case {
        const char *json;
        int ok32;
        int32_t value32;
        int ok64;
        int64_t value64;
    };
    // The fraction is cut off toward zero before the range is checked: 2147483647.9 becomes
    // 2147483647 and fits 32 bits, while 2147483648 fits only 64. In the same way -2147483648.5
    // becomes INT32_MIN. 1e20 is beyond 64 bits and 1e400 beyond a finite double.
    // -4611686018427387904 is -2^62, which a double holds exactly. Strings and booleans are
    // refused, not converted.
    static const Case cases[] = {
        {"{\"n\":2.9}", 1, 2, 1, 2},
        {"{\"n\":-2.9}", 1, -2, 1, -2},
        {"{\"n\":1e3}", 1, 1000, 1, 1000},
        {"{\"n\":2147483647.9}", 1, 2147483647, 1, 2147483647},
        {"{\"n\":2147483648}", 0, 0, 1, 2147483648LL},
        {"{\"n\":-2147483648.5}", 1, INT32_MIN, 1, -2147483648LL},
        {"{\"n\":-2147483649}", 0, 0, 1, -2147483649LL},
        {"{\"n\":1e20}", 0, 0, 0, 0},
        {"{\"n\":-4611686018427387904}", 0, 0, 1, -4611686018427387904LL},
        {"{\"n\":1e400}", 0, 0, 0, 0},
        {"{\"n\":\"5\"}", 0, 0, 0, 0},
        {"{\"n\":true}", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        Dictionary *binding = Parse(c.json);
        // 7 is not among the expected values, so a 0 after a refusal proves that the getter wrote
        // it and did not just leave the variable alone.
        int32_t v32 = 7;
        int64_t v64 = 7;
        EXPECT_EQ(c.ok32, ApiGen_GetParameterInt32(binding, "L", "m", "n", &v32));
        EXPECT_EQ(c.value32, v32);
        EXPECT_EQ(c.ok64, ApiGen_GetParameterInt64(binding, "L", "m", "n", &v64));
        EXPECT_EQ(c.value64, v64);
    }
    EXPECT_NE(std::string::npos,
              CoreTest_ReadFile(LogPath).find("Incorrect parameter type (L.m::n)\n"));
}

TEST_F(ApiGenTest, MethodAndTypedArguments) {
    const char *text = nullptr;
    // No method at all and a method that is a number both answer 0, but each leaves a message of
    // its own, checked at the end of the test.
    EXPECT_EQ(0, ApiGen_GetMethod(Parse("{\"x\":1}"), "L", &text));
    EXPECT_EQ(0, ApiGen_GetMethod(Parse("{\"method\":1}"), "L", &text));
    Dictionary *binding = Parse("{\"method\":\"go\",\"s\":\"t\",\"b\":false,\"f\":0.25}");
    ASSERT_EQ(1, ApiGen_GetMethod(binding, "L", &text));
    EXPECT_STREQ("go", text);
    EXPECT_EQ(1, ApiGen_GetParameterString(binding, "L", "go", "s", &text));
    EXPECT_STREQ("t", text);
    // Starts at 1 so that the false read from the text is seen to arrive.
    int32_t flag = 1;
    EXPECT_EQ(1, ApiGen_GetParameterBoolean(binding, "L", "go", "b", &flag));
    EXPECT_EQ(0, flag);
    double number = 0;
    EXPECT_EQ(1, ApiGen_GetParameterFloat64(binding, "L", "go", "f", &number));
    // 0.25 is exact in binary, so comparing for equality is fine here.
    EXPECT_EQ(0.25, number);
    // The name exists but holds a number, which gives the type message; the "S" below differs only
    // in case and gives the missing one.
    EXPECT_EQ(0, ApiGen_GetParameterString(binding, "L", "go", "f", &text));
    EXPECT_EQ(0, ApiGen_GetParameterString(binding, "L", "go", "S", &text));  // exact names
    std::string log = CoreTest_ReadFile(LogPath);
    EXPECT_NE(std::string::npos, log.find("Class invoker unable to find method (L)\n"));
    EXPECT_NE(std::string::npos, log.find("Method type is not a string (L)\n"));
    EXPECT_NE(std::string::npos, log.find("Incorrect parameter type (L.go::f)\n"));
    EXPECT_NE(std::string::npos, log.find("Parameter missing (L.go::S)\n"));
}

TEST_F(ApiGenTest, NotificationCenterDispatcherPattern) {
    struct Case {
        const char *json;
        int ok;
        const char *reply;  // result written as JSON; "" when nothing stored
        const char *logLine;
    };
    // Three outcomes are kept apart. An unknown method, here "Fire" with a capital, answers 1 and
    // stores nothing. A missing or mistyped argument answers 0, stores false and logs a line; a
    // delay of 1e12 counts as mistyped. Arguments of the right type whose action fails, such as
    // info text that is not JSON, answer 1 and store false.
    static const Case cases[] = {
        {"{\"method\":\"Fire\"}", 1, "", nullptr},
        {"{\"method\":\"fire\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\"}", 0,
         "{\"returnValue\":false}", "Parameter missing (NotificationCenter.fire::info)\n"},
        {"{\"method\":\"fire\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\","
         "\"info\":{}}",
         0, "{\"returnValue\":false}",
         "Incorrect parameter type (NotificationCenter.fire::info)\n"},
        {"{\"method\":\"fire\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\","
         "\"info\":\"nope\"}",
         1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"fireAfterDelay\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\","
         "\"delay\":1e12,\"info\":\"{}\"}",
         0, "{\"returnValue\":false}",
         "Incorrect parameter type (NotificationCenter.fireAfterDelay::delay)\n"},
        {"{\"method\":\"removeObserver\",\"type\":\"T\",\"notification\":\"N\","
         "\"callbackId\":424242}",
         1, "{\"returnValue\":false}", nullptr},
        {"{\"method\":\"addObserver\",\"type\":\"T\",\"notification\":\"N\"}", 0,
         "{\"returnValue\":false}",
         "Parameter missing (NotificationCenter.addObserver::callbackId)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        Dictionary *binding = Parse(c.json);
        Dictionary *result = nullptr;
        Dictionary_Create(&result);
        Dictionary *child = nullptr;
        // The dispatcher fills the child, while the JSON writer below is given the outer
        // dictionary that holds it, the same nesting that Parse unwraps.
        Dictionary_AddDictionary(result, nullptr, &child, nullptr);
        EXPECT_EQ(c.ok, NotificationCenterScript_Invoke(nullptr, binding, child));
        int32_t count = 0;
        Dictionary_GetCount(child, &count);
        // An empty reply in the table stands for an empty dictionary, which is checked by count
        // and not by text.
        if (c.reply[0] == 0) {
            EXPECT_EQ(0, count);
        } else {
            JSON *writer = nullptr;
            Json_Create(&writer);
            Json_SetDictionary(writer, result);
            char out[256];
            int32_t length = 0;
            // One byte is held back for the terminating zero, which is set from the returned
            // length.
            ASSERT_EQ(1, Json_WriteBuffer(writer, out, sizeof(out) - 1, &length));
            out[length] = 0;
            EXPECT_STREQ(c.reply, out);
            // The writer refers to the result dictionary, so it goes first.
            Json_Delete(&writer);
        }
        Dictionary_Delete(&result);
        if (c.logLine != nullptr) {
            EXPECT_NE(std::string::npos, CoreTest_ReadFile(LogPath).find(c.logLine));
        }
    }
}

// ---------------------------------------------------------------------------
// Options and the notification center class through the manager

TEST_F(InteropTest, PluginGetsEveryOptionAfterLoad) {
    Config *config = nullptr;
    ASSERT_EQ(1, Config_Create(&config));
    static const ConfigDefault defaults[] = {
        {CONFIG_TYPE_STRING, "Storage.Path", "C:\\data %d", 0, 0},
        {CONFIG_TYPE_NUMBER, "Storage.CacheSize", nullptr, 0, 1024},
    };
    Config_LoadDefaults(config, defaults, 2);
    // Name has no default, so it is registered after the two defaults and reaches the plug-in
    // last, although it is set before Storage.Path.
    Config_SetOption(config, "Name", "%s", "X");
    Config_SetOption(config, "Storage.Path", "%s", "/tmp/a b");
    // Must come before the load, because the plug-in is given its options while it is being
    // loaded.
    Interop_SetConfig(config);
    ASSERT_NE(nullptr, Interop_LoadLibrary(INTEROP_TEST_PLUGIN));
    std::vector<std::string> records = TakeRecords();
    // The 4 are the load line and three options: the two with defaults and Name.
    ASSERT_EQ((size_t)INTEROP_HOSTFUNCTIONCOUNT + 4, records.size());
    EXPECT_EQ(0u, records[INTEROP_HOSTFUNCTIONCOUNT].rfind("load:", 0));
    // Registration order; a value wins over the default.
    EXPECT_EQ("option:Storage.Path=/tmp/a b", records[INTEROP_HOSTFUNCTIONCOUNT + 1]);
    EXPECT_EQ("option:Storage.CacheSize=1024", records[INTEROP_HOSTFUNCTIONCOUNT + 2]);
    EXPECT_EQ("option:Name=X", records[INTEROP_HOSTFUNCTIONCOUNT + 3]);
    // Reaches a plug-in that is already loaded, and with this one option only; the earlier ones
    // are not sent again.
    Interop_SetOptionAll("Late", "1");
    records = TakeRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("option:Late=1", records[0]);
    // The manager is told to let go of the config before it is deleted.
    Interop_SetConfig(nullptr);
    Config_Delete(&config);
}

TEST_F(InteropTest, NotificationCenterClassThroughInvoke) {
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.NotificationCenter", id, 0, nullptr, nullptr));
    // This class makes an object for each request, so it gets a generated id of 32 characters and
    // not its name.
    EXPECT_EQ(32u, strlen(id));
    struct Case {
        const char *json;
        int ok;
        const char *reply;
    };
    // Through the manager, a dispatcher that stores nothing yields "{}". That differs from the
    // empty text given when the instance is not found, so the last row can show that the
    // dispatcher ran even though it answered 0.
    static const Case cases[] = {
        {"{\"method\":\"fire\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\"}", 0,
         "{\"returnValue\":false}"},
        {"{\"method\":\"Fire\"}", 1, "{}"},
        {"{\"method\":\"fire\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\","
         "\"info\":\"nope\"}",
         1, "{\"returnValue\":false}"},
        {"{\"method\":\"fire\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\","
         "\"info\":\"{}\"}",
         1, "{\"returnValue\":true}"},
        {"{\"method\":\"fireAfterDelay\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S\","
         "\"delay\":10.9,\"info\":\"{\\\"a\\\":1}\"}",
         1, "{\"returnValue\":true}"},
        {"{\"type\":\"T\"}", 0, "{}"},  // the dispatcher ran and stored nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // -1 is neither answer, so an ok that the call leaves unset fails the comparison.
        int ok = -1;
        EXPECT_EQ(c.reply, Invoke(id, c.json, &ok));
        EXPECT_EQ(c.ok, ok);
    }
    EXPECT_NE(std::string::npos, Log().find("Parameter missing (NotificationCenter.fire::info)\n"));
    EXPECT_NE(std::string::npos,
              Log().find("Class invoker unable to find method (NotificationCenter)\n"));
    ASSERT_EQ(1, Interop_ReleaseInstance(id));
    Interop_Process();
    EXPECT_EQ(0, Interop_HasInstance(id));
}

// Context and text of each post in order of arrival. It points to a local of the running test and
// must be set before RecordPost can be called.
static std::vector<std::pair<void *, std::string>> *Posted;
static int32_t RecordPost(void *context, const char *, const char *json, int32_t) {
    Posted->push_back({context, json});
    return 1;
}
static std::vector<std::string> *AddRefs;
static int OnInterop(void *, const char *, const char *, const char *sender, Dictionary *info) {
    // Without info the flag stays -1 and is written as ":?", so a missing value cannot pass for
    // false.
    int32_t flag = -1;
    if (info != nullptr)
        Dictionary_GetBoolean(info, "addRef", &flag);
    AddRefs->push_back(std::string(sender) + (flag == 1 ? ":true" : flag == 0 ? ":false" : ":?"));
    return 1;
}

TEST_F(InteropTest, TwoBoundWindowsCountTwoReferencesAndReleaseThem) {
    std::vector<std::pair<void *, std::string>> posted;
    std::vector<std::string> addRefs;
    Posted = &posted;
    AddRefs = &addRefs;
    Interop_SetPostCallback(RecordPost);
    NotificationCenter_AddInteropReferenceObserver("S1", nullptr, OnInterop);
    int windowA = 0, windowB = 0;
    char a[INTEROP_INSTANCEIDSIZE] = "", b[INTEROP_INSTANCEIDSIZE] = "";
    // Each instance is bound to the address of its own window variable; RecordPost gets that
    // address back as context, which tells the two posts apart.
    ASSERT_EQ(1, Interop_NewInstance("ORB.NotificationCenter", a, 0, &windowA, &windowA));
    ASSERT_EQ(1, Interop_NewInstance("ORB.NotificationCenter", b, 0, &windowB, &windowB));
    EXPECT_STRNE(a, b);
    int ok = 0;
    // The observer is added through the first instance alone, yet the fire below is posted to both
    // windows.
    Invoke(a, "{\"method\":\"addObserver\",\"type\":\"T\",\"notification\":\"N\",\"callbackId\":5}",
           &ok);
    ASSERT_EQ(1, ok);
    EXPECT_EQ("{\"returnValue\":true}",
              Invoke(a,
                     "{\"method\":\"fire\",\"type\":\"T\",\"notification\":\"N\",\"sender\":\"S1\","
                     "\"info\":\"[1,2]\"}",
                     &ok));
    ASSERT_EQ(2u, posted.size());
    EXPECT_EQ((void *)&windowA, posted[0].first);
    EXPECT_EQ((void *)&windowB, posted[1].first);
    // One reference for each window posted to. The observer hears of it only once, when the count
    // leaves 0, which is why addRefs holds a single entry.
    EXPECT_EQ(2, NotificationCenter_GetInteropReferenceCount("S1"));
    ASSERT_EQ(1u, addRefs.size());
    EXPECT_EQ("S1:true", addRefs[0]);

    // Each payload is JSON to an independent reader.
    std::string file = CoreTest_TempDir("payloads") + "/payloads.txt";
    FILE *out = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, out);
    // One payload to a line, because the reader below parses line by line.
    for (auto &p : posted) fprintf(out, "%s\n", p.second.c_str());
    fclose(out);
    // The \n is a real line break in the script: Python does not accept a for statement after an
    // import on the same line.
    std::string command =
        "python3 -c \"import json,sys\nfor l in open(sys.argv[1]): "
        "d=json.loads(l); assert d['callbackId']==5 and d['sender']=='S1'\" '" +
        file + "'";
    // A failed assert or a payload that does not parse makes python3 end with a status other than
    // 0.
    EXPECT_EQ(0, system(command.c_str()));

    static const char release[] = "{\"method\":\"releaseInteropReference\",\"instanceId\":\"S1\"}";
    // Both references are given back through the second window, so the count belongs to "S1" and
    // not to a window. The step from 2 to 1 is silent; only the one from 1 to 0 reports
    // "S1:false".
    Invoke(b, release, &ok);
    EXPECT_EQ(1u, addRefs.size());
    Invoke(b, release, &ok);
    ASSERT_EQ(2u, addRefs.size());
    EXPECT_EQ("S1:false", addRefs[1]);
    Invoke(b, release, &ok);  // nothing left to give back
    EXPECT_EQ(2u, addRefs.size());
    EXPECT_EQ(0, NotificationCenter_GetInteropReferenceCount("S1"));

    Invoke(a,
           "{\"method\":\"removeObserver\",\"type\":\"T\",\"notification\":\"N\",\"callbackId\":5}",
           &ok);
    // Has to happen while AddRefs is still set, since OnInterop writes through it.
    NotificationCenter_RemoveInteropReferenceObserver("S1", nullptr, OnInterop);
    Interop_ReleaseInstance(a);
    Interop_ReleaseInstance(b);
    // The releases only lower the counts; this step removes the instances, and windowA is no
    // longer in use.
    Interop_Process();
    EXPECT_EQ(0, Interop_IsContextInUse(&windowA));
    // The callback is withdrawn before Posted is cleared, because RecordPost uses that pointer
    // without a check.
    Interop_SetPostCallback(nullptr);
    Posted = nullptr;
    AddRefs = nullptr;
}
