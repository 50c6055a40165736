// The skin application over a folder skin and a recording window table:
// app.json read and applied (or refused without a box), windows stepped
// and leaving one per step, the exit wishes, the script class and the
// host's class library, log expiry and the local-storage guard. Single
// instance runs across processes: copies of this program take the lock,
// answer activation, and end each other only when the executable is the
// same file.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/localization.h"
#include "app/skinapp.h"
#include "app/skinfile.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "platform/dialog.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "support/dict_support.h"
#include "support/interop_invoke.h"
#include "support/services.h"
#include "support/testfiles.h"

// POSIX leaves this declaration to the program. SpawnHelper copies these entries and adds its
// SKINAPP_ settings behind them, which is how a spawned copy learns what it has to do.
extern char **environ;

namespace {

// --- A recording window table -------------------------------------------

#define FAKEWINDOW_MAGIC 0x5a17e0a1u

// The application sees this only as an opaque SkinWindow pointer. Class has to stay the first
// member: the same address goes to Class_Begin, Class_CopyInstanceId and Class_Release as an
// object with a class header, and is cast back to FakeWindow in the functions below.
// FakeWindow_Create writes only the header and Url, so a new field with a start value of its own
// has to be set there.
struct FakeWindow {
    ClassHeader Class;
    char Url[256];
    int Steps;
    int Closed;
    int Activated;
    int EndAfterSteps;  // 0: runs until closed
};

std::vector<std::string> OpenedUrls;
// Goes up in FakeWindow_Create and down in FakeWindow_Delete, so it counts windows to which
// somebody still holds a reference. TearDown expects zero, which makes a forgotten Class_Release
// after SkinApp_FindWindow fail the test that forgot it.
int FakeWindowsAlive = 0;
std::string ActivatedMarker;  // a file written at the first activation (helpers)

// Handed to Class_Begin as the destructor, so it runs when the last reference goes and is not
// called by the tests themselves.
int FakeWindow_Delete(void **handle, uint32_t flags) {
    FakeWindowsAlive--;
    return Class_End(handle, sizeof(FakeWindow), flags, __FILE__, __LINE__);
}

// The caller owns the reference handed out through out and gives it back through
// FakeWindow_Release. OpenedUrls takes the url in full, while the Url field has room for 255
// characters and the terminator, so tests compare against OpenedUrls.
int FakeWindow_Create(const char *url, SkinWindow **out) {
    FakeWindow *window = (FakeWindow *)MEMORY_ALLOC(sizeof(FakeWindow), MEMORY_HEAP);
    Class_Begin(window, FAKEWINDOW_MAGIC, FakeWindow_Delete);
    String_Copy(window->Url, url, sizeof(window->Url));
    OpenedUrls.push_back(url);
    FakeWindowsAlive++;
    *out = (SkinWindow *)window;
    return 1;
}

int FakeWindow_GetInstanceId(SkinWindow *window, char *out, int32_t size) {
    return Class_CopyInstanceId(window, out, size);
}

// Returns 1 while the window wants further steps and 0 once it has ended. FakeWindow_Close only
// sets Closed, so a closed window ends at its next step and not inside the close call. With
// EndAfterSteps at 3, the first two steps return 1 and the third returns 0.
int FakeWindow_Step(SkinWindow *handle) {
    FakeWindow *window = (FakeWindow *)handle;
    window->Steps++;
    if (window->EndAfterSteps > 0 && window->Steps >= window->EndAfterSteps)
        return 0;
    return !window->Closed;
}

int FakeWindow_Close(SkinWindow *handle) {
    ((FakeWindow *)handle)->Closed = 1;
    return 1;
}

int FakeWindow_Activate(SkinWindow *handle) {
    FakeWindow *window = (FakeWindow *)handle;
    window->Activated++;
    // ActivatedMarker is set only in a "holder" helper, so activation in the test process writes
    // nothing. The file carries the news between processes: the holder's own loop ends on it, and
    // the test that spawned the holder looks for it.
    if (!ActivatedMarker.empty())
        CoreTest_WriteFile(ActivatedMarker, "activated");
    return 1;
}

// Gives back one reference only. A window that a test still holds from SkinApp_FindWindow outlives
// this call.
int FakeWindow_Release(SkinWindow **window) {
    Class_Release(window);
    return 1;
}

// The entries are positional, so their order has to follow the members of SkinAppWindowInterface.
// The NULL ones are operations this table does without.
const SkinAppWindowInterface FakeWindows = {
    "fake",
    FakeWindow_Create,         // Create
    FakeWindow_GetInstanceId,  // GetInstanceId
    FakeWindow_Step,           // Step
    FakeWindow_Close,          // Close
    FakeWindow_Activate,       // Activate
    NULL,                      // PreTranslateMessage
    FakeWindow_Release,        // Release
    NULL,                      // RegisterClass
    NULL,                      // UnregisterClass
};

// --- Message boxes ----------------------------------------------------------

std::vector<std::string> Boxes;

// Answers a box at once with button 1 instead of showing it, and keeps its text. A request without
// text is recorded as an empty string, so that it still counts in Boxes. The list belongs to one
// process: a box raised in a spawned helper does not show up in the test's list.
int RecordBox(const PlatformDialogRequest *request, int32_t *button, char *path, int32_t capacity) {
    (void)path;
    (void)capacity;
    Boxes.push_back(request->Text != NULL ? request->Text : "");
    *button = 1;
    return 1;
}

// --- An application over a folder skin --------------------------------------

Config *AppConfig = nullptr;
// Set as soon as the services run, so that StopApplication also cleans up after a StartApplication
// that a failed ASSERT ended halfway. It is cleared before the teardown calls, which makes a
// second stop do nothing.
bool ApplicationStarted = false;

// The callback has no context argument, so the target has to be reachable as the file-level
// AppConfig. StartApplication therefore creates that Config before it installs this function.
int LoadIntoConfig(Dictionary *appConfig) {
    return Config_LoadDictionary(AppConfig, appConfig);
}

// The process id keeps two runs of this program on one machine from meeting on the same
// single-instance lock, and the word keeps the tests of one run apart. In process 1234, "kill"
// gives "skinapp-test-kill-1234". A helper must receive the finished name through its app.json,
// because its own process id would give a different one.
std::string UniqueName(const char *what) {
    return std::string("skinapp-test-") + what + "-" + std::to_string(getpid());
}

// Starts services, the skin and the application; app.json as given
// (nullptr: none in the skin).
void StartApplication(const std::string &skinDir, const char *appJson) {
    // A failed ASSERT returns from this function only. The calling test goes on, so its next check
    // has to notice that nothing was started.
    ASSERT_EQ(1, Support_StartServices(0, nullptr));
    ApplicationStarted = true;
    if (appJson != nullptr)
        CoreTest_WriteFile(skinDir + "/app.json", appJson);
    CoreTest_WriteFile(skinDir + "/main.json", "{}");
    SkinFile_Init();
    ASSERT_EQ(1, SkinFile_SetSkin(skinDir.c_str()));
    Localization_Init();
    // The order matters from here on: LoadIntoConfig writes into AppConfig and
    // SkinApp_RegisterConfig takes it, so it comes first. The callback and the window table are in
    // place before a test asks for app.json with SkinApp_WaitForAppConfig.
    ASSERT_EQ(1, Config_Create(&AppConfig));
    ASSERT_EQ(1, SkinApp_Create());
    SkinApp_SetAppConfigCallback(LoadIntoConfig);
    SkinApp_SetWindowInterface(&FakeWindows);
    ASSERT_EQ(1, SkinApp_RegisterConfig(AppConfig));
}

void StopApplication() {
    if (!ApplicationStarted)
        return;
    ApplicationStarted = false;
    // The reverse of StartApplication. The application goes first, while the config, the
    // localization, the skin and the services it was started over still exist, and the services go
    // last.
    SkinApp_Destroy();
    Config_Delete(&AppConfig);
    Localization_Deinit();
    SkinFile_Deinit();
    Support_StopServices();
}

struct SkinAppTest : ::testing::Test {
    std::string dir, skin, logPath;

    void SetUp() override {
        dir = CoreTest_TempDir("app");
        skin = dir + "/skin";
        mkdir(skin.c_str(), 0700);
        logPath = dir + "/host.developer.log";
        // These two lists are file-level and outlive the fixture object, which GoogleTest creates
        // anew for each test. Without clearing, a box or url from an earlier test would show up in
        // this one.
        Boxes.clear();
        OpenedUrls.clear();
        Platform_SetDialogScript(RecordBox);
    }

    void Start(const std::string &appJson) {
        StartApplication(skin, appJson.c_str());
        // The log goes to the file only after StartApplication has returned, so Log() holds what
        // later calls such as SkinApp_WaitForAppConfig write, not the lines of the start itself.
        Debug_SetFlags(logPath.c_str(), DEBUG_FILE);
    }

    std::string Log() { return CoreTest_ReadFile(logPath); }

    void TearDown() override {
        StopApplication();
        Platform_SetDialogScript(NULL);
        // Checked after StopApplication because a test may end with windows still in the
        // application. The url test, for one, calls SkinApp_CloseAllWindows without a step after
        // it, so its windows go only when the application is destroyed.
        EXPECT_EQ(0, FakeWindowsAlive);
    }
};

// --- app.json -------------------------------------------------------------------

TEST_F(SkinAppTest, BrokenOrMissingAppJsonEndsStartUpWithALogLineAndNoBox) {
    struct Case {
        const char *appJson;  // nullptr: no app.json in the skin
        const char *logLine;
    };
    const Case cases[] = {
        {"{", "Unable to parse app.json\n"},
        {"", "Unable to parse app.json\n"},
        {nullptr, "Failed loading app.json\n"},
    };
    bool first = true;
    // Each case needs an application of its own, since a finished one answers 0 to both
    // SkinApp_Process and SkinApp_Start and does not load again. The loop stops the previous
    // application before it starts the next, and the last one is left to TearDown.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.appJson != nullptr ? c.appJson : "(none)");
        if (!first)
            StopApplication();
        first = false;
        // StartApplication leaves app.json alone when it gets nullptr. Without this the third case
        // would find the empty file of the second one and log a parse error instead of a load
        // error.
        unlink((skin + "/app.json").c_str());
        StartApplication(skin, c.appJson);
        Debug_SetFlags(logPath.c_str(), DEBUG_FILE);
        EXPECT_EQ(0, SkinApp_WaitForAppConfig());
        EXPECT_EQ(SKINAPP_STATE_FINISHED, SkinApp_GetState());
        EXPECT_EQ(0, SkinApp_Process());
        EXPECT_EQ(0, SkinApp_Start());
        Debug_SetFlags(NULL, 0);
        EXPECT_NE(std::string::npos, Log().find(c.logLine)) << Log();
        EXPECT_TRUE(Boxes.empty()) << Boxes[0];
        // The first two cases expect the same line, so a log left in place would let the second
        // pass on the line of the first.
        unlink(logPath.c_str());
    }
}

TEST_F(SkinAppTest, AppJsonIsAppliedAndTheOptionsRegistered) {
    // This test does not allow multiple instances, so the application takes the single-instance
    // lock. Under a fixed name, a second run of the tests on the machine could hold that lock, and
    // SkinApp_WaitForAppConfig would then return 0.
    Start("{\"Name\": \"" + UniqueName("apply") +
          "\", \"Cef\": {\"Enabled\": true}, \"Greeting\": \"hi\"}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    EXPECT_EQ(SKINAPP_STATE_WAITFORSTART, SkinApp_GetState());
    EXPECT_EQ(1, SkinApp_IsCefEnabled());
    char text[256];
    ASSERT_EQ(1, Config_GetString(AppConfig, "Greeting", text, sizeof(text)));
    EXPECT_STREQ("hi", text);
    // Defaults of the registered options.
    ASSERT_EQ(1, Config_GetString(AppConfig, "StartupWindowConfig", text, sizeof(text)));
    EXPECT_STREQ("{ContentUrl}main.json", text);
    // Starts at 1 so that the 0 expected below has to come from the registered default and not
    // from the variable itself.
    int32_t flag = 1;
    ASSERT_EQ(1, Config_GetBoolean(AppConfig, "AllowMultiple", &flag));
    EXPECT_EQ(0, flag);
    ASSERT_EQ(1, Config_GetString(AppConfig, "CrashServerUrl", text, sizeof(text)));
    EXPECT_STREQ("", text);
    EXPECT_EQ(1, SkinApp_Start());
    EXPECT_EQ(SKINAPP_STATE_RUNNING, SkinApp_GetState());
}

TEST_F(SkinAppTest, WithoutNameTheDefaultNamesTheLock) {
    // Without a name of its own; another host of the default name on the
    // machine must not take this one's place.
    Start("{\"AllowMultipleInstances\": true}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    char text[256];
    ASSERT_EQ(1, Config_GetString(AppConfig, "Name", text, sizeof(text)));
    EXPECT_STREQ("Quorvane Host", text);
}

// --- Windows --------------------------------------------------------------------

TEST_F(SkinAppTest, WindowUrlsAreEntryNamesOrBehindTheContentUrl) {
    Start("{\"AllowMultipleInstances\": true}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    struct Case {
        const char *url;
        int opens;
        const char *entry;
    };
    // The {ContentUrl} prefix is matched in either case and cut off, so
    // "{contenturl}sub/other.json" reaches the window table as "sub/other.json". A bare entry name
    // passes unchanged. Other schemes are refused, and so is the prefix with no entry behind it.
    const Case cases[] = {
        {"{ContentUrl}main.json", 1, "main.json"},
        {"{contenturl}sub/other.json", 1, "sub/other.json"},
        {"main.json", 1, "main.json"},
        {"http://example.com/main.json", 0, ""},
        {"file:///etc/passwd", 0, ""},
        {"{ContentUrl}", 0, ""},
    };
    Debug_SetFlags(logPath.c_str(), DEBUG_FILE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        OpenedUrls.clear();
        // Filled with "x" so that the empty string expected after a refusal proves that
        // SkinApp_OpenWindow clears the id and does not just leave it alone.
        char id[SKINAPP_INSTANCEIDSIZE] = "x";
        EXPECT_EQ(c.opens, SkinApp_OpenWindow(c.url, id, sizeof(id)));
        if (c.opens) {
            ASSERT_EQ(1u, OpenedUrls.size());
            EXPECT_EQ(c.entry, OpenedUrls[0]);
            EXPECT_EQ(32u, strlen(id));
        } else {
            EXPECT_TRUE(OpenedUrls.empty());
            EXPECT_STREQ("", id);
            EXPECT_NE(std::string::npos, Log().find(std::string("Failed opening ") + c.url + "\n"));
        }
    }
    Debug_SetFlags(NULL, 0);
    SkinApp_CloseAllWindows();
}

TEST_F(SkinAppTest, WindowsLeaveOnePerStepAndTheLastEndsTheApplication) {
    Start("{\"AllowMultipleInstances\": true}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    char ids[3][SKINAPP_INSTANCEIDSIZE];
    for (auto &id : ids) ASSERT_EQ(1, SkinApp_OpenWindow("main.json", id, sizeof(id)));
    ASSERT_EQ(1, SkinApp_Start());
    SkinWindow *found = nullptr;
    // SkinApp_FindWindow hands out a reference that the caller has to release. A NULL id finds the
    // window opened first, and an unknown id returns 0.
    ASSERT_EQ(1, SkinApp_FindWindow(ids[1], &found));
    EXPECT_EQ(0, strcmp(ids[1], Class_ConvertToInstanceId(found)));
    Class_Release(&found);
    ASSERT_EQ(1, SkinApp_FindWindow(NULL, &found));
    EXPECT_EQ(0, strcmp(ids[0], Class_ConvertToInstanceId(found)));
    Class_Release(&found);
    EXPECT_EQ(0, SkinApp_FindWindow("no-such-window", &found));

    // All three end in the same tick: they leave on three steps.
    SkinApp_CloseAllWindows();
    // The counts are 2, 1 and 0. The step that removes the last window still returns 1, although
    // the state is finished by then, and only the step after it returns 0. A loop that runs on the
    // return value therefore makes one step more than there are windows.
    for (int32_t left = 2; left >= 0; left--) {
        EXPECT_EQ(1, SkinApp_Process());
        EXPECT_EQ(left, SkinApp_GetWindowCount());
    }
    EXPECT_EQ(SKINAPP_STATE_FINISHED, SkinApp_GetState());
    EXPECT_EQ(0, SkinApp_Process());
}

TEST_F(SkinAppTest, CloseRequestsArePostedAndForcedShutdownKeepsTheWishes) {
    Start("{\"AllowMultipleInstances\": true}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    char id[SKINAPP_INSTANCEIDSIZE];
    ASSERT_EQ(1, SkinApp_OpenWindow("main.json", id, sizeof(id)));
    ASSERT_EQ(1, SkinApp_Start());

    // Without "force" nothing changes.
    NotificationCenter_FireWithJSON("WorkflowApp", "Shutdown", "x",
                                    "{\"restart\": true, \"removeLocalStorage\": true}");
    // The queue and a step both run here, in the order in which a posted close would take effect.
    // A count still at 1 after that shows that no close was posted at all.
    EventQueue_Process();
    SkinApp_Process();
    EXPECT_EQ(1, SkinApp_GetWindowCount());
    EXPECT_EQ(0, SkinApp_GetRestart());
    EXPECT_EQ(0, SkinApp_GetRemoveLocalStorage());

    NotificationCenter_FireWithJSON("WorkflowApp", "Shutdown", "x",
                                    "{\"force\": true, \"restartElevated\": true}");
    // The refused notification above asked for a restart and this one does not mention it, so a 1
    // here would mean that wishes from a notification without "force" were kept for later.
    EXPECT_EQ(0, SkinApp_GetRestart());
    EXPECT_EQ(1, SkinApp_GetRestartElevated());
    // The close comes from the event queue, not from the observer.
    SkinApp_Process();
    EXPECT_EQ(1, SkinApp_GetWindowCount());
    // The queue delivers the posted close, which only marks the window. The following step finds
    // the window ended and removes it, and the step after that returns 0 because the application
    // has finished.
    EventQueue_Process();
    SkinApp_Process();
    EXPECT_EQ(0, SkinApp_GetWindowCount());
    EXPECT_EQ(0, SkinApp_Process());
}

TEST_F(SkinAppTest, ConsoleQuitBecomesAPostedCloseAtTheNextStep) {
    Start("{\"AllowMultipleInstances\": true}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    char id[SKINAPP_INSTANCEIDSIZE];
    ASSERT_EQ(1, SkinApp_OpenWindow("main.json", id, sizeof(id)));
    ASSERT_EQ(1, SkinApp_Start());
    // This only notes the request, so the queue run on the next line has nothing to deliver and
    // the window stays. The first step turns the request into a posted event, the second queue run
    // delivers it, and the second step removes the window.
    SkinApp_RequestCloseAllWindowsLater();
    EventQueue_Process();
    EXPECT_EQ(1, SkinApp_GetWindowCount());
    SkinApp_Process();  // posts
    EventQueue_Process();
    SkinApp_Process();
    EXPECT_EQ(0, SkinApp_GetWindowCount());
}

// --- Script class and the host's class library ------------------------------------

TEST_F(SkinAppTest, ScriptClassReadsAndSetsTheWishes) {
    Start("{\"AllowMultipleInstances\": true}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    ASSERT_EQ(1, Host_LoadClassLibrary());
    InteropInvokeFunction invoke = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropProcessFunction process = nullptr;
    void *context = nullptr;
    char id[64] = "";
    ASSERT_EQ(1, Host_CreateClassInstance("ORB.SkinApp", id, sizeof(id), nullptr, nullptr, &invoke,
                                          &release, &process, &context));
    EXPECT_EQ((InteropInvokeFunction)SkinAppScript_Invoke, invoke);
    EXPECT_EQ(nullptr, process);
    // The variable invoke still holds the function from the successful call above. The null
    // expected below therefore shows that a failed creation clears its outputs.
    EXPECT_EQ(0, Host_CreateClassInstance("ORB.NoSuchClass", id, sizeof(id), nullptr, nullptr,
                                          &invoke, &release, &process, &context));
    EXPECT_EQ(nullptr, invoke);

    // The value is pasted into the request as it stands, so a JSON string has to bring its own
    // quotes. The ok column is the result of the invoke call, which is separate from the value
    // that goes back to the script.
    struct Call {
        const char *method, *parameter, *value;  // value: JSON text
        const char *returnValue;                 // JSON text of "returnValue", or nullptr
        int ok;
    };
    // The rows run in order against one application, and a getter sees what the setters before it
    // left. A mistyped or missing parameter gives ok 0 and a returnValue of false. An unknown
    // method gives ok 1 and no returnValue at all. A refused openWindow is still a successful call
    // and returns an empty id.
    const Call calls[] = {
        {"setRestart", "restart", "true", "true", 1},
        {"getRestart", nullptr, nullptr, "true", 1},
        {"setRestartElevated", "restartElevated", "1", "false", 0},  // mistyped
        {"getRestartElevated", nullptr, nullptr, "false", 1},
        {"setRemoveLocalStorage", "removeLocalStorage", "true", "true", 1},
        {"getRemoveLocalStorage", nullptr, nullptr, "true", 1},
        {"setLogExpirationDays", "logExpirationDays", "0", "true", 1},
        {"getLogExpirationDays", nullptr, nullptr, "0", 1},
        {"setLanguage", "language", "\"pt-br\"", "true", 1},
        {"getLanguage", nullptr, nullptr, "\"br\"", 1},
        {"setCountry", "country", "\"pt-br\"", "true", 1},
        {"getLanguage", nullptr, nullptr, "\"pt\"", 1},
        {"getCountry", nullptr, nullptr, "\"br\"", 1},
        {"localizeString", "expand", "\"NoSuchKey\"", "\"NoSuchKey\"", 1},
        {"openWindow", "windowConfigUrl", "\"http://elsewhere/main.json\"", "\"\"", 1},
        {"setLanguage", nullptr, nullptr, "false", 0},  // missing parameter
        {"noSuchMethod", nullptr, nullptr, nullptr, 1},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.method);
        // Row one becomes {"method":"setRestart","restart":true}. A row without a parameter gets
        // the method alone.
        std::string json = std::string("{\"method\":\"") + c.method + "\"";
        if (c.parameter != nullptr)
            json += std::string(",\"") + c.parameter + "\":" + c.value;
        json += "}";
        // Both dictionaries are new for each row. A returnValue left over from the row before
        // would hide that "noSuchMethod" sets none.
        Dictionary *document = nullptr;
        Dictionary *result = nullptr;
        Dictionary_Create(&document);
        Dictionary_Create(&result);
        ASSERT_EQ(1, DictTest_Parse(document, json));
        // The first argument is null because the wishes belong to the application and not to a
        // script instance. The checks after the loop read them back through SkinApp itself.
        EXPECT_EQ(c.ok, SkinAppScript_Invoke(nullptr, DictTest_Top(document), result));
        const char *text = nullptr;
        int32_t length = 0;
        int has = Dictionary_GetValue(result, "returnValue", &text, &length);
        if (c.returnValue == nullptr) {
            EXPECT_EQ(0, has);
        } else {
            ASSERT_EQ(1, has);
            std::string expected = c.returnValue;
            // The result holds a string without its JSON quotes, so they are taken off the
            // expected text as well: "\"pt\"" is compared as pt, while true and 0 are compared as
            // they stand.
            if (expected.size() >= 2 && expected[0] == '"')
                expected = expected.substr(1, expected.size() - 2);
            EXPECT_EQ(expected, std::string(text != nullptr ? text : "", length));
        }
        Dictionary_Delete(&document);
        Dictionary_Delete(&result);
    }
    EXPECT_EQ(1, SkinApp_GetRestart());
    EXPECT_EQ(1, SkinApp_GetRemoveLocalStorage());
    Host_UnloadClassLibrary();
}

// The host slot of the interop manager's pseudo-libraries: page script
// creates "ORB.SkinApp" by name and calls it; the class leaves with the
// interop manager.
TEST_F(SkinAppTest, HostLibraryAnswersTheSkinAppClassToPageScript) {
    Start("{\"AllowMultipleInstances\": true}");
    ASSERT_EQ(1, SkinApp_WaitForAppConfig());
    ASSERT_EQ(1, Interop_SetHostClassLibrary(Host_LoadClassLibrary, Host_UnloadClassLibrary,
                                             Host_CreateClassInstance));
    ASSERT_EQ(1, Interop_AddHostLibraries());
    // The library stays available after the slot is emptied, as the creation below shows. Emptying
    // it here keeps this host out of later tests that add the host libraries.
    Interop_SetHostClassLibrary(NULL, NULL, NULL);
    char id[INTEROP_INSTANCEIDSIZE] = "";
    ASSERT_EQ(1, Interop_NewInstance("ORB.SkinApp", id, 0, nullptr, nullptr));
    int ok = 0;
    SkinApp_SetRestart(1);
    std::string reply = InteropTest_Invoke(id, R"({"method": "getRestart"})", &ok);
    EXPECT_EQ(1, ok);
    EXPECT_NE(std::string::npos, reply.find("\"returnValue\":true")) << reply;
    char other[INTEROP_INSTANCEIDSIZE] = "";
    EXPECT_EQ(0, Interop_NewInstance("ORB.NoSuchClass", other, 0, nullptr, nullptr));
    Interop_ReleaseInstance(id);
}

// --- Log expiry and the local-storage guard ------------------------------------

void SetAge(const std::string &path, time_t now, int64_t seconds) {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = now - (time_t)seconds;
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(0, utimes(path.c_str(), times)) << path;
}

bool Exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST_F(SkinAppTest, LogsExpireByAgeDirectlyInLocalStorageOnly) {
    Start("{\"AllowMultipleInstances\": true}");
    Debug_SetFlags(NULL, 0);
    std::string storage = dir + "/storage";
    mkdir(storage.c_str(), 0700);
    mkdir((storage + "/sub").c_str(), 0700);
    const int64_t day = 86400;
    time_t now = time(nullptr);
    struct File {
        const char *name;
        int64_t age;
    };
    // Each name stands for one rule: old enough, too young, old but in a subfolder, and old but
    // not a .log file. The last two have to survive in each case below.
    const File files[] = {{"old.log", 8 * day},
                          {"young.log", 6 * day},
                          {"sub/old.log", 8 * day},
                          {"old.txt", 8 * day}};
    for (const File &f : files) {
        CoreTest_WriteFile(storage + "/" + f.name, "log");
        SetAge(storage + "/" + f.name, now, f.age);
    }
    ASSERT_EQ(1, SkinApp_SetLocalStorage(storage.c_str()));
    struct Case {
        int32_t days;
        int64_t later;  // seconds after now
        const char *gone;
    };
    const Case cases[] = {
        {0, 0, ""},                         // never
        {7, 0, "old.log"},                  // 8 days old: at or before the limit
        {7, 2 * day, "old.log young.log"},  // two days on, the 6-day-old one too
    };
    // The cases build on each other, since a deleted file stays deleted, so gone lists the total
    // and names old.log again in the third. With 7 days and no shift, the limit lies 7 days back:
    // 8 days is past it, 6 is not. Two days later the limit lies 5 days before now, and the
    // 6-day-old file goes too.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.days);
        SCOPED_TRACE(c.later);
        ASSERT_EQ(1, SkinApp_SetLogExpirationDays(c.days));
        // An expiry of one day or more also switches the log to DEBUG_PERDAY, and 0 switches that
        // off again.
        EXPECT_EQ(c.days >= 1, (Debug_Flags() & DEBUG_PERDAY) != 0);
        EXPECT_EQ(1, SkinApp_DeleteExpiredLogsAt((int64_t)now + c.later));
        std::string gone = c.gone;
        for (const File &f : files) {
            // The spaces around both texts make this a match of whole names. For an empty gone the
            // searched text is two spaces, in which no name is found.
            bool expectGone =
                (" " + gone + " ").find(std::string(" ") + f.name + " ") != std::string::npos;
            EXPECT_EQ(!expectGone, Exists(storage + "/" + f.name)) << f.name;
        }
    }
    SkinApp_SetLogExpirationDays(0);
    EXPECT_EQ(0u, Debug_Flags() & DEBUG_PERDAY);
}

TEST_F(SkinAppTest, RemovingLocalStorageTakesTheTreeOnlyWhenAsked) {
    Start("{\"AllowMultipleInstances\": true}");
    std::string storage = dir + "/storage";
    mkdir(storage.c_str(), 0700);
    mkdir((storage + "/a").c_str(), 0700);
    CoreTest_WriteFile(storage + "/a/b.txt", "x");
    ASSERT_EQ(1, SkinApp_SetLocalStorage(storage.c_str()));
    // Without the wish the call reports success and leaves the folder alone. The return value
    // therefore cannot tell whether anything was removed, and the test has to look at the file.
    EXPECT_EQ(1, SkinApp_RemoveLocalStorage());
    EXPECT_TRUE(Exists(storage + "/a/b.txt"));
    SkinApp_SetRemoveLocalStorage(1);
    EXPECT_EQ(1, SkinApp_RemoveLocalStorage());
    EXPECT_FALSE(Exists(storage));
    // Not absolute: nothing can be judged safe.
    ASSERT_EQ(1, SkinApp_SetLocalStorage("storage"));
    EXPECT_EQ(0, SkinApp_RemoveLocalStorage());
}

// --- Other processes ------------------------------------------------------------

std::string SelfPath() {
    char path[4096];
    // On Linux this link names the file of the running program, whatever argv[0] or the working
    // directory say. readlink writes no terminator and returns the length, so one byte of the
    // buffer is kept back for the zero added below.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return "";
    path[length] = 0;
    return path;
}

// This program (or a copy) running one helper below with extra environment.
pid_t SpawnHelper(const std::string &program, const std::vector<std::string> &settings) {
    // This vector owns the strings and envp only points into them. The pointers are taken after
    // the last push_back, because growing the vector moves the strings and would leave earlier
    // pointers dangling.
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; e++) environment.push_back(*e);
    for (const std::string &setting : settings) environment.push_back(setting);
    std::vector<char *> envp;
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child runs only SkinAppHelper.Run, which leaves through _exit. The parent therefore
    // reads the exit code of the helper mode and not GoogleTest's own.
    std::string filter = "--gtest_filter=SkinAppHelper.Run";
    char *argv[] = {(char *)program.c_str(), filter.data(), nullptr};
    pid_t pid = -1;
    // Callers have to check for a pid above 0 before they use it. For kill, -1 addresses every
    // process the user may signal, and for waitpid it means any child.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

// Blocks until the child has ended and collects it, so it works once per pid. A normal exit gives
// its own code, such as 5 from the "remove" helper, and a signal gives 128 plus its number as in a
// shell, so SIGKILL gives 137. A failed wait gives -1.
int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls every 10 ms, a hundred times per second asked for: 60 seconds are 6000 polls. It returns
// as soon as the file is there, so a long limit costs time only when the helper fails.
bool WaitForFile(const std::string &path, int seconds) {
    for (int i = 0; i < seconds * 100; i++) {
        if (Exists(path))
            return true;
        usleep(10000);
    }
    return false;
}

// Writes app.json only. The helper passes nullptr to StartApplication, which leaves this file as
// it is and adds main.json.
std::string HelperSkin(const std::string &dir, const std::string &appJson) {
    mkdir(dir.c_str(), 0700);
    CoreTest_WriteFile(dir + "/app.json", appJson);
    return dir;
}

// The developer log written inside local storage moves to the temporary
// folder first and goes on there.
TEST_F(SkinAppTest, RemovingLocalStorageMovesTheLogOutFirst) {
    Start("{\"AllowMultipleInstances\": true}");
    std::string storage = dir + "/storage";
    std::string temp = dir + "/temp";
    mkdir(storage.c_str(), 0700);
    mkdir(temp.c_str(), 0700);
    // A later setenv may invalidate the pointer that getenv returned, so the value is copied
    // first. The pointer is then used only to tell an unset variable from an empty one, so that
    // TMPDIR can be unset again at the end.
    const char *savedTemp = getenv("TMPDIR");
    std::string saved = savedTemp != nullptr ? savedTemp : "";
    setenv("TMPDIR", temp.c_str(), 1);
    std::string inside = storage + "/host.developer.log";
    ASSERT_EQ(1, Debug_SetFlags(inside.c_str(), DEBUG_FILE));
    Debug_Printf("before the move\n");
    SkinApp_SetLocalStorage(storage.c_str());
    SkinApp_SetRemoveLocalStorage(1);
    EXPECT_EQ(1, SkinApp_RemoveLocalStorage());
    Debug_Printf("after the move\n");
    Debug_SetFlags(NULL, 0);
    if (savedTemp != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_FALSE(Exists(storage));
    std::string moved = CoreTest_ReadFile(temp + "/host.developer.log");
    EXPECT_NE(std::string::npos, moved.find("before the move\n")) << moved;
    EXPECT_NE(std::string::npos, moved.find("after the move\n")) << moved;
}

// The local-storage path comes from a macro: a wrong one must never take
// the program's folder or one above it. A copy of this program in a folder
// of the test's own is asked to remove that folder and its parent.
TEST_F(SkinAppTest, RemovingLocalStorageSparesTheProgramsFolderAndAbove) {
    std::string prog = dir + "/prog";
    mkdir(prog.c_str(), 0700);
    std::string host = prog + "/host";
    // cp prints nothing when it succeeds, and 2>&1 puts its errors into the output, so an empty
    // string means that the copy is there.
    ASSERT_EQ("", CoreTest_RunCommand("cp '" + SelfPath() + "' '" + host + "' 2>&1"));
    CoreTest_WriteFile(prog + "/keep.txt", "keep");
    // The three paths are the program's folder, its parent, and the folder again by a detour
    // through ".." with a slash at the end. Comparing the third one as plain text would not
    // recognise it as the program's folder.
    for (const std::string &storage : {prog, dir, prog + "/../prog/"}) {
        SCOPED_TRACE(storage);
        pid_t pid = SpawnHelper(host, {"SKINAPP_HELPER=remove", "SKINAPP_STORAGE=" + storage});
        ASSERT_GT(pid, 0);
        // 5 is the helper's code for a refused removal. 0 would mean that the removal reported
        // success, and 2 that the helper could not start.
        EXPECT_EQ(5, WaitExit(pid));
        EXPECT_TRUE(Exists(prog + "/keep.txt"));
    }
    unlink(host.c_str());
}

TEST_F(SkinAppTest, SecondInstanceActivatesTheFirstAndEndsWithoutABox) {
    std::string name = UniqueName("single");
    std::string marker = dir + "/marker";
    mkdir(marker.c_str(), 0700);
    std::string first = HelperSkin(dir + "/first", "{\"Name\": \"" + name + "\"}");
    pid_t holder = SpawnHelper(
        SelfPath(), {"SKINAPP_HELPER=holder", "SKINAPP_SKIN=" + first, "SKINAPP_MARKER=" + marker});
    ASSERT_GT(holder, 0);
    // The holder writes "ready" after it has its configuration and its window, so by then the lock
    // is taken. Without this wait either process could come first, and the roles would be left to
    // chance.
    ASSERT_TRUE(WaitForFile(marker + "/ready", 60));

    Start("{\"Name\": \"" + name + "\"}");
    EXPECT_EQ(0, SkinApp_WaitForAppConfig());
    EXPECT_EQ(SKINAPP_STATE_FINISHED, SkinApp_GetState());
    EXPECT_TRUE(Boxes.empty());
    // The holder leaves its loop when it sees the marker file. It would return 3 if its loop ran
    // out without an activation.
    EXPECT_EQ(0, WaitExit(holder));  // 0: its window was activated
    EXPECT_TRUE(Exists(marker + "/activated"));
}

TEST_F(SkinAppTest, SecondInstanceWithNoWindowToActivateShowsTheBox) {
    std::string name = UniqueName("nowindow");
    std::string marker = dir + "/marker";
    mkdir(marker.c_str(), 0700);
    std::string first = HelperSkin(dir + "/first", "{\"Name\": \"" + name + "\"}");
    // With SKINAPP_NOWINDOW the helper takes the lock and runs its loop but opens no window.
    // Nothing then writes "activated", so it has to be ended with a signal below.
    pid_t holder = SpawnHelper(SelfPath(), {"SKINAPP_HELPER=holder", "SKINAPP_SKIN=" + first,
                                            "SKINAPP_MARKER=" + marker, "SKINAPP_NOWINDOW=1"});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(WaitForFile(marker + "/ready", 60));
    Start("{\"Name\": \"" + name + "\"}");
    EXPECT_EQ(0, SkinApp_WaitForAppConfig());
    ASSERT_EQ(1u, Boxes.size());
    EXPECT_EQ("Host_SingleInstance", Boxes[0]);
    // The holder would otherwise keep the lock for about a minute more. Waiting for it afterwards
    // collects the child, so it does not stay behind as a zombie.
    kill(holder, SIGTERM);
    WaitExit(holder);
}

TEST_F(SkinAppTest, AllowMultipleInstancesTakesNoLock) {
    std::string name = UniqueName("multiple");
    std::string marker = dir + "/marker";
    mkdir(marker.c_str(), 0700);
    std::string first = HelperSkin(dir + "/first", "{\"Name\": \"" + name + "\"}");
    pid_t holder = SpawnHelper(
        SelfPath(), {"SKINAPP_HELPER=holder", "SKINAPP_SKIN=" + first, "SKINAPP_MARKER=" + marker});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(WaitForFile(marker + "/ready", 60));
    Start("{\"Name\": \"" + name + "\", \"AllowMultipleInstances\": true}");
    EXPECT_EQ(1, SkinApp_WaitForAppConfig());
    // The holder runs with the same name and a window, so this shows that the second instance did
    // not turn to it but simply started beside it.
    EXPECT_FALSE(Exists(marker + "/activated"));
    kill(holder, SIGTERM);
    WaitExit(holder);
}

// ".../host" ends the other ".../host" holding the lock, then takes it;
// ".../host2", whose path merely begins with ours, keeps running.
TEST_F(SkinAppTest, KillOtherInstancesEndsOnlyTheSameExecutable) {
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0700);
    std::string host = bin + "/host";
    std::string host2 = bin + "/host2";
    ASSERT_EQ("", CoreTest_RunCommand("cp '" + SelfPath() + "' '" + host + "' && cp '" +
                                      SelfPath() + "' '" + host2 + "' 2>&1"));
    std::string name = UniqueName("kill");
    std::string marker = dir + "/marker";
    mkdir(marker.c_str(), 0700);
    std::string first = HelperSkin(dir + "/first", "{\"Name\": \"" + name + "\"}");
    std::string killer =
        HelperSkin(dir + "/killer", "{\"Name\": \"" + name + "\", \"KillOtherInstances\": true}");
    pid_t holder = SpawnHelper(
        host, {"SKINAPP_HELPER=holder", "SKINAPP_SKIN=" + first, "SKINAPP_MARKER=" + marker});
    // This copy only sleeps and holds no lock. What matters is its path, which has the whole path
    // of host as its beginning.
    pid_t other = SpawnHelper(host2, {"SKINAPP_HELPER=sleep"});
    ASSERT_GT(holder, 0);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(WaitForFile(marker + "/ready", 60));

    pid_t second = SpawnHelper(host, {"SKINAPP_HELPER=start", "SKINAPP_SKIN=" + killer});
    ASSERT_GT(second, 0);
    EXPECT_EQ(0, WaitExit(second));  // it took the lock and got ready
    // 137 shows that the holder was killed and did not leave by itself. Collecting it here is also
    // needed for the next line, because kill with signal 0 still succeeds on a zombie.
    EXPECT_EQ(128 + SIGKILL, WaitExit(holder));
    EXPECT_EQ(-1, kill(holder, 0));
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a child that still runs and its pid for one that has
    // ended. The check with kill alone could not tell a running process from a zombie.
    EXPECT_EQ(0, waitpid(other, &status, WNOHANG));
    EXPECT_EQ(0, kill(other, 0));
    kill(other, SIGKILL);
    WaitExit(other);
    unlink(host.c_str());
    unlink(host2.c_str());
}

// What the spawned copies run; skipped in a normal run.
TEST(SkinAppHelper, Run) {
    const char *mode = getenv("SKINAPP_HELPER");
    if (mode == nullptr)
        GTEST_SKIP() << "run by the other tests only";
    std::string how = mode;
    if (how == "sleep") {
        // The test kills this helper. The 120 seconds only limit how long it stays if the test
        // ends before it gets that far.
        sleep(120);
        _exit(0);
    }
    if (how == "remove") {
        // Asked to remove its own program's folder, or one above it.
        if (Support_StartServices(0, nullptr) != 1 || !SkinApp_Create())
            _exit(2);
        // This mode needs only the services and the application, so it does without
        // StartApplication, a skin and a config. The storage path comes from the parent through
        // the environment.
        SkinApp_SetLocalStorage(getenv("SKINAPP_STORAGE"));
        SkinApp_SetRemoveLocalStorage(1);
        int removed = SkinApp_RemoveLocalStorage();
        SkinApp_Destroy();
        Support_StopServices();
        _exit(removed ? 0 : 5);
    }
    // Installed in the helper as well, so that a box raised here is answered at once and does not
    // leave the process waiting.
    Platform_SetDialogScript(RecordBox);
    const char *skin = getenv("SKINAPP_SKIN");
    StartApplication(skin != nullptr ? skin : "", nullptr);
    // Each helper's developer log, beside its skin.
    std::string log = std::string(skin != nullptr ? skin : ".") + "/helper-" + how + ".log";
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    int ready = SkinApp_WaitForAppConfig();
    // Reports whether the application got past the lock and its configuration: 0 if so, 2 if not.
    // It is stopped before _exit, which runs no destructors.
    if (how == "start") {
        StopApplication();
        _exit(ready ? 0 : 2);
    }
    // "holder": one window (unless none is asked for), then answer.
    std::string marker = getenv("SKINAPP_MARKER") != nullptr ? getenv("SKINAPP_MARKER") : "";
    if (!ready || !SkinApp_Start())
        _exit(2);
    char id[SKINAPP_INSTANCEIDSIZE];
    if (getenv("SKINAPP_NOWINDOW") == nullptr) {
        // Set before the window opens, so that an activation arriving right after that already
        // finds a path to write to.
        ActivatedMarker = marker + "/activated";
        SkinApp_OpenWindow("main.json", id, sizeof(id));
    }
    CoreTest_WriteFile(marker + "/ready", "ready");
    int code = 3;
    // 60000 turns with a sleep of 1 ms take at least a minute, which also ends a holder whose test
    // has gone. Each turn serves both the application and the event queue, since work posted to
    // the queue takes effect only when it runs. The code stays 3 unless the marker appears.
    for (int i = 0; i < 60000; i++) {
        SkinApp_Process();
        EventQueue_Process();
        if (Exists(marker + "/activated")) {
            code = 0;
            break;
        }
        usleep(1000);
    }
    SkinApp_CloseAllWindows();
    // Closed windows leave during steps, and the holder has one at most. The first step removes it
    // and returns 1, and the second returns 0 and ends the loop, so ten is only an upper limit.
    for (int i = 0; i < 10 && SkinApp_Process(); i++) {
    }
    StopApplication();
    _exit(code);
}

}  // namespace
