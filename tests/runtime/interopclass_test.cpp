// The script-class registry: the interop row registers the runtime's classes
// in the built-in order, a class a test registers is created through its
// host pseudo-library and gone once unregistered, a taken name or a bad
// record is refused, an unknown name creates nothing, and the HTTP client's
// host functions refuse every URL until a record is registered.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/platformscript.h"
#include "support/core_fixture.h"
#include "support/interop_invoke.h"

namespace {

int32_t TestCreates = 0;
int32_t TestReleases = 0;
int32_t TestObject = 0;  // the native object a test class hands out

int32_t TestInvoke(void *, Dictionary *, Dictionary *result) {
    Dictionary_AddBoolean(result, "returnValue", 1, NULL);
    return 1;
}

int32_t TestCreate(const char *, char *instanceId, int32_t instanceIdSize, void *,
                   InteropPostCallback, void **userContext) {
    TestCreates++;
    snprintf(instanceId, (size_t)instanceIdSize, "test-%d", TestCreates);
    *userContext = &TestObject;
    return 1;
}

int32_t TestCreateFails(const char *, char *, int32_t, void *, InteropPostCallback,
                        void **userContext) {
    *userContext = &TestObject;  // a half-made answer must not leak out
    return 0;
}

int32_t TestRelease(void *handle) {
    TestReleases++;
    *(void **)handle = nullptr;
    return 1;
}

const InteropClass TestShared = {
    "ORB.TestShared", INTEROP_CLASSLIBRARY_CORE, nullptr, TestInvoke, nullptr, nullptr};
const InteropClass TestOwning = {
    "ORB.TestOwning", INTEROP_CLASSLIBRARY_CORE, TestCreate, TestInvoke, TestRelease, nullptr};
const InteropClass TestWorkflow = {
    "ORB.TestWorkflow", INTEROP_CLASSLIBRARY_WORKFLOW, nullptr, TestInvoke, nullptr, nullptr};
const InteropClass TestFailing = {"ORB.TestFailing", INTEROP_CLASSLIBRARY_CORE,
                                  TestCreateFails,   TestInvoke,
                                  TestRelease,       nullptr};

class InteropClassTest : public CoreTest {
   protected:
    InteropClassTest() : CoreTest(0, "interop") {}
    std::string LogPath;
    void SetUp() override {
        CoreTest::SetUp();
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        ASSERT_EQ(1, Interop_AddHostLibraries());
        TestCreates = TestReleases = 0;
    }
    void TearDown() override {
        for (const InteropClass *c : {&TestShared, &TestOwning, &TestWorkflow, &TestFailing})
            Interop_UnregisterClass(c);
        Interop_Shutdown();
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    static std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (int32_t i = 0; i < Interop_GetClassCount(); i++)
            names.push_back(Interop_GetClass(i)->Name);
        return names;
    }
};

TEST_F(InteropClassTest, TheInteropRowRegistersTheBuiltInOrder) {
    std::vector<std::string> want = {"ORB.Process",    "ORB.Pipe",     "ORB.Registry",
                                     "ORB.FileSystem", "ORB.Platform", "ORB.NotificationCenter",
                                     "ORB.Repository"};
    EXPECT_EQ(want, Names());
    EXPECT_EQ(nullptr, Interop_GetClass(Interop_GetClassCount()));
    EXPECT_EQ(nullptr, Interop_GetClass(-1));
}

// Registration order is the listing order; an unregistered record leaves
// the others in theirs and comes back last.
TEST_F(InteropClassTest, RecordsKeepRegistrationOrder) {
    int32_t before = Interop_GetClassCount();
    ASSERT_EQ(1, Interop_RegisterClass(&TestShared));
    ASSERT_EQ(1, Interop_RegisterClass(&TestOwning));
    ASSERT_EQ(1, Interop_RegisterClass(&TestWorkflow));
    EXPECT_EQ(&TestShared, Interop_GetClass(before));
    EXPECT_EQ(&TestOwning, Interop_GetClass(before + 1));
    EXPECT_EQ(&TestWorkflow, Interop_GetClass(before + 2));
    ASSERT_EQ(1, Interop_UnregisterClass(&TestShared));
    EXPECT_EQ(0, Interop_UnregisterClass(&TestShared));  // only once
    EXPECT_EQ(&TestOwning, Interop_GetClass(before));
    EXPECT_EQ(&TestWorkflow, Interop_GetClass(before + 1));
    ASSERT_EQ(1, Interop_RegisterClass(&TestShared));
    EXPECT_EQ(&TestShared, Interop_GetClass(before + 2));
    EXPECT_EQ(before + 3, Interop_GetClassCount());
}

// A class a layer registers is created by page script like a built-in one:
// a shared instance named after the class, or an owning one with its own id
// and release; once unregistered it is unknown again.
TEST_F(InteropClassTest, RegisteredClassesAreCreatedUntilUnregistered) {
    ASSERT_EQ(1, Interop_RegisterClass(&TestShared));
    ASSERT_EQ(1, Interop_RegisterClass(&TestOwning));
    char shared[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.TestShared", shared, 0, nullptr, nullptr));
    EXPECT_STREQ("ORB.TestShared", shared);
    char owning[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.TestOwning", owning, 0, nullptr, nullptr));
    EXPECT_STREQ("test-1", owning);
    int ok = 0;
    std::string reply = InteropTest_Invoke(owning, "{\"method\":\"any\"}", &ok);
    EXPECT_EQ(1, ok);
    EXPECT_NE(std::string::npos, reply.find("\"returnValue\":true")) << reply;
    EXPECT_EQ(1, Interop_ReleaseInstance(owning));
    EXPECT_EQ(1, Interop_ReleaseInstance(shared));
    Interop_Process();
    EXPECT_EQ(1, TestReleases);
    ASSERT_EQ(1, Interop_UnregisterClass(&TestOwning));
    char again[INTEROP_INSTANCEIDSIZE] = "";
    EXPECT_EQ(0, Interop_NewInstance("ORB.TestOwning", again, 0, nullptr, nullptr));
    EXPECT_NE(std::string::npos, Log().find("Unhandled create instance (ORB.TestOwning:)"));
    EXPECT_EQ(1, TestCreates);
}

// Each pseudo-library answers only its own records, exactly by name, and an
// unknown name, a failed Create or another library's class gives nothing.
TEST_F(InteropClassTest, EachLibraryAnswersItsOwnRecordsExactly) {
    ASSERT_EQ(1, Interop_RegisterClass(&TestWorkflow));
    ASSERT_EQ(1, Interop_RegisterClass(&TestFailing));
    struct Case {
        int32_t Library;
        const char *Name;
        int32_t Answer;
        InteropInvokeFunction Invoke;
    };
    const Case cases[] = {
        {INTEROP_CLASSLIBRARY_CORE, "ORB.Registry", 1, RegistryScript_Invoke},
        {INTEROP_CLASSLIBRARY_CORE, "ORB.registry", 0, nullptr},  // case matters
        {INTEROP_CLASSLIBRARY_CORE, "ORB.Nothing", 0, nullptr},
        {INTEROP_CLASSLIBRARY_CORE, nullptr, 0, nullptr},
        {INTEROP_CLASSLIBRARY_CORE, "ORB.TestWorkflow", 0, nullptr},
        {INTEROP_CLASSLIBRARY_WORKFLOW, "ORB.TestWorkflow", 1, TestInvoke},
        {INTEROP_CLASSLIBRARY_HOST, "ORB.TestWorkflow", 0, nullptr},
        {INTEROP_CLASSLIBRARY_WORKFLOW, "ORB.Registry", 0, nullptr},
        {INTEROP_CLASSLIBRARY_CORE, "ORB.TestFailing", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Library << " " << (c.Name ? c.Name : "(null)"));
        char id[INTEROP_INSTANCEIDSIZE] = "";
        InteropInvokeFunction invoke = TestInvoke;  // stale outputs must be cleared
        InteropReleaseFunction release = TestRelease;
        InteropProcessFunction process = (InteropProcessFunction)TestRelease;
        void *context = &TestObject;
        EXPECT_EQ(c.Answer,
                  Interop_CreateClassInstance(c.Library, c.Name, id, sizeof id, nullptr, nullptr,
                                              &invoke, &release, &process, &context));
        EXPECT_EQ(c.Invoke, invoke);
        EXPECT_EQ(nullptr, release);
        EXPECT_EQ(nullptr, process);
        EXPECT_EQ(nullptr, context);
        EXPECT_STREQ("", id);
    }
}

// A taken name is refused whichever library asks for it, and the first
// record keeps answering; so are records that could never be created.
TEST_F(InteropClassTest, TakenNamesAndBadRecordsAreRefused) {
    const InteropClass impostor = {
        "ORB.Process", INTEROP_CLASSLIBRARY_HOST, nullptr, TestInvoke, nullptr, nullptr};
    const InteropClass nameless = {nullptr, INTEROP_CLASSLIBRARY_CORE, nullptr, TestInvoke, nullptr,
                                   nullptr};
    const InteropClass mute = {"ORB.Mute", INTEROP_CLASSLIBRARY_CORE, nullptr, nullptr, nullptr,
                               nullptr};
    const InteropClass nowhere = {
        "ORB.Nowhere", INTEROP_CLASSLIBRARY_COUNT, nullptr, TestInvoke, nullptr, nullptr};
    int32_t before = Interop_GetClassCount();
    EXPECT_EQ(0, Interop_RegisterClass(&impostor));
    EXPECT_EQ(0, Interop_RegisterClass(&ProcessScriptClass));  // the same record twice
    EXPECT_EQ(0, Interop_RegisterClass(&nameless));
    EXPECT_EQ(0, Interop_RegisterClass(&mute));
    EXPECT_EQ(0, Interop_RegisterClass(&nowhere));
    EXPECT_EQ(0, Interop_RegisterClass(nullptr));
    EXPECT_EQ(before, Interop_GetClassCount());
    EXPECT_NE(std::string::npos,
              Log().find("Script class already registered or no room (ORB.Process)"));
    InteropInvokeFunction invoke = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropProcessFunction process = nullptr;
    void *context = nullptr;
    EXPECT_EQ(0, Interop_CreateHostInstance("ORB.Process", nullptr, 0, nullptr, nullptr, &invoke,
                                            &release, &process, &context));
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_CreateCoreInstance("ORB.Process", id, sizeof id, nullptr, nullptr, &invoke,
                                            &release, &process, &context));
    EXPECT_EQ(ProcessScript_Invoke, invoke);
    EXPECT_EQ(ProcessScript_Process, process);
    release(&context);
}

// The table fills up at INTEROP_MAXCLASSES and refuses the next record.
TEST_F(InteropClassTest, AFullTableRefusesTheNextRecord) {
    int32_t room = INTEROP_MAXCLASSES - Interop_GetClassCount();
    ASSERT_GT(room, 0);
    std::vector<std::string> names((size_t)room + 1);
    std::vector<InteropClass> records((size_t)room + 1);
    for (int32_t i = 0; i <= room; i++) {
        names[(size_t)i] = "ORB.Fill" + std::to_string(i);
        records[(size_t)i] = {names[(size_t)i].c_str(),
                              INTEROP_CLASSLIBRARY_HOST,
                              nullptr,
                              TestInvoke,
                              nullptr,
                              nullptr};
    }
    for (int32_t i = 0; i < room; i++)
        ASSERT_EQ(1, Interop_RegisterClass(&records[(size_t)i])) << i;
    EXPECT_EQ(0, Interop_RegisterClass(&records[(size_t)room]));
    EXPECT_EQ(INTEROP_MAXCLASSES, Interop_GetClassCount());
    for (int32_t i = 0; i < room; i++) EXPECT_EQ(1, Interop_UnregisterClass(&records[(size_t)i]));
}

// Without a registered HTTP client every URL is refused and no rule is
// added; with one the plug-ins' host functions reach it, and a second
// record waits for the first to go.
int32_t FakeAuthorizeCalls = 0;
int32_t FakeRedirectAdd(int32_t, const char *, const char *) {
    return 1;
}
int32_t FakeRedirectRemove(const char *) {
    return 1;
}
int32_t FakeRedirect(char *, int32_t) {
    return 1;
}
int32_t FakeRedirectClearAll(void) {
    return 1;
}
int32_t FakeAuthorize(const char *) {
    FakeAuthorizeCalls++;
    return 1;
}
int32_t FakeErrorFilter(const void *, uint16_t) {
    return 0;
}

TEST_F(InteropClassTest, WebGetHostFunctionsRefuseUntilRegistered) {
    void *function = nullptr;
    ASSERT_EQ(1, Interop_GetHostFunction(INTEROP_HOST_WEBGET_AUTHORIZE, nullptr, &function));
    InteropWebGetAuthorizeFunction authorize = (InteropWebGetAuthorizeFunction)function;
    ASSERT_EQ(1, Interop_GetHostFunction(INTEROP_HOST_WEBGET_REDIRECTADD, nullptr, &function));
    InteropWebGetRedirectAddFunction add = (InteropWebGetRedirectAddFunction)function;
    ASSERT_EQ(1, Interop_GetHostFunction(INTEROP_HOST_WEBGET_ERRORFILTER, nullptr, &function));
    InteropWebGetErrorFilterFunction filter = (InteropWebGetErrorFilterFunction)function;
    EXPECT_EQ(0, authorize("http://example.com/"));
    EXPECT_EQ(0, add(0, "a", "b"));
    EXPECT_EQ(1, filter(nullptr, 80));  // every report may be shown
    const InteropWebGetFunctions fake = {FakeRedirectAdd,      FakeRedirectRemove, FakeRedirect,
                                         FakeRedirectClearAll, FakeAuthorize,      FakeErrorFilter};
    const InteropWebGetFunctions other = fake;
    FakeAuthorizeCalls = 0;
    ASSERT_EQ(1, Interop_RegisterWebGetFunctions(&fake));
    EXPECT_EQ(0, Interop_RegisterWebGetFunctions(&other));
    EXPECT_EQ(0, Interop_UnregisterWebGetFunctions(&other));  // not the registered one
    EXPECT_EQ(1, authorize("http://example.com/"));
    EXPECT_EQ(1, FakeAuthorizeCalls);
    EXPECT_EQ(1, add(0, "a", "b"));
    EXPECT_EQ(0, filter(nullptr, 80));
    ASSERT_EQ(1, Interop_UnregisterWebGetFunctions(&fake));
    EXPECT_EQ(0, authorize("http://example.com/"));
    EXPECT_EQ(1, FakeAuthorizeCalls);
}

}  // namespace
