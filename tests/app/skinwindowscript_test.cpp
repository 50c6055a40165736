// The script class "ORB.SkinWindow" over a running skin window: every method
// with its arguments and with one missing, the edge cases of sizes, the
// notification area, images and menus, the events' texts, the dialogs
// through the window and the class factory. The suite runs once per browser
// engine built here: the recording one and Debian's chromium on the
// in-memory desktop, WebKit on a private Xvfb with trayer as its tray (a
// real engine is skipped when its program is missing). What only the
// recording engine can tell (the calls it saw) and what only the in-memory
// desktop answers (taskbar progress) are checked there alone.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/skinapp.h"
#include "app/skinfile.h"
#include "app/skinwindow.h"
#include "app/skinwindowscript.h"
#include "browser/chromium/chromiumbrowser.h"
#include "browser/chromium/chromiumruntime.h"
#include "browser/fakebrowser.h"
#include "browser/webkit/webkitbrowser.h"
#include "browser/webbrowser.h"
#include "core/dictionary.h"
#include "platform/dialog.h"
#include "platform/nativewindow-mem.h"
#include "platform/nativewindow.h"
#include "runtime/eventqueue.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/dict_support.h"
#include "support/xvfb.h"

// GTK, fontconfig, D-Bus and JavaScriptCore keep process-wide caches they
// never free; the host's own blocks are judged by the core's tracker.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its C name and ignores a leak when a pattern matches a
    // module or function in its stack. Patterns match as substrings, so "libpango" covers the
    // libraries whose names start that way.
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
           "leak:libgio-2.0.so\nleak:libgobject-2.0.so\nleak:libpango\nleak:libharfbuzz\n"
           "leak:libglib-2.0.so\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libatk\nleak:"
           "libcairo\n";
}

namespace {

// The engines a window can run on in this build.
struct Engine {
    // Also the ending of the test names, so it must be unique and made of letters, digits or
    // underscores.
    const char *Name;
    const WebBrowserInterface *(*GetInterface)(void);
    const char *Binary;   // the program the engine runs, nullptr for none
    // Handed to NativeWindow_SelectBackend as it stands; "mem" is the in-memory desktop.
    const char *Desktop;  // "x11": on a private Xvfb
};
const Engine kRecording = {"recording", FakeBrowser_GetInterface, nullptr, "mem"};
const Engine kChromium = {"chromium", ChromiumBrowser_GetInterface, CHROMIUM_DEFAULTPATH, "mem"};
// The program checked for here is the X server, not a browser; the tray program is checked
// separately in SetUp.
const Engine kWebKit = {"webkit", WebKitBrowser_GetInterface, "/usr/bin/Xvfb", "x11"};
// The engines on the in-memory desktop, and every engine (WebKit draws into
// X windows: it runs on a private Xvfb).
const Engine kMemEngines[] = {kRecording, kChromium};
const Engine kEngines[] = {kRecording, kChromium, kWebKit};

// GTK starts once per process: the display stays up for the program's rest.
XvfbServer Display;
TrayServer Tray;         // the notification area
std::string DisplayTmp;  // WebKit's caches, kept while its helpers may run
// GoogleTest runs this TearDown once, after the last test. The fixture cannot stop the display
// itself, because later tests go on using the same GTK connection.
class DisplayEnvironment : public ::testing::Environment {
   public:
    void TearDown() override {
        if (Display.Pid >= 0) {
            // The backend lets go of the display before the server stops: GTK ends the process
            // when its X connection breaks. The caches go last, when their users are gone.
            NativeWindow_GetBackend()->Shutdown();
            Tray.Stop();
            Display.Stop();
            std::filesystem::remove_all(DisplayTmp);
        }
    }
};
// Registered while statics are initialized, before main runs the tests. GoogleTest owns the object
// and deletes it, so it must not be deleted here.
const ::testing::Environment *const kDisplayEnvironment =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

struct Event {
    std::string Name, Info;  // Info: the info written back as JSON, "" without
    Dictionary *Parsed = nullptr;
};
// Points at the running test's Seen, and is null between tests; RecordEvent then drops what
// arrives.
std::vector<Event> *Events = nullptr;

// One observer for all the events, told apart by name. Name and info are copied into strings, so a
// test can compare them long after the notification has ended.
int RecordEvent(void *, const char *, const char *name, const char *, Dictionary *info) {
    Event event;
    event.Name = name;
    if (info != nullptr)
        event.Info = "{" + DictTest_Write(info) + "}";
    if (Events != nullptr)
        Events->push_back(event);
    return 1;
}

// Used both to add and to remove the observers, so the two stay in step. An event that is not
// listed here does not show up in Seen.
const char *const kEventNames[] = {"Activate",
                                   "Deactivate",
                                   "MouseLeave",
                                   "Minimize",
                                   "Restore",
                                   "Show",
                                   "Hide",
                                   "Close",
                                   "Size",
                                   "Move",
                                   "BeginMove",
                                   "EndMove",
                                   "Shutdown",
                                   "Sleep",
                                   "Wake",
                                   "Message",
                                   "ContextMenuSelect",
                                   "MessageBoxResponse",
                                   "BrowseForFolderResponse",
                                   "BrowseForFileResponse"};

// Outlives a single test, so SetUp puts it back to Yes.
int32_t DialogButton = PLATFORM_ID_YES;
// Stands in for the dialog programs. Returning 0 means cancelled, so a folder request ends as
// "successful":false with an empty path; a message box is answered with DialogButton.
int AnswerDialog(const PlatformDialogRequest *request, int32_t *button, char *, int32_t) {
    if (request->Kind != PLATFORM_DIALOG_MESSAGEBOX)
        return 0;  // pickers cancelled
    *button = DialogButton;
    return 1;
}

// Declared early because CallMethods takes a pointer to it, while the struct and its tables follow
// the fixture.
struct MethodCase;

class SkinWindowTest : public CoreTest {
   protected:
    explicit SkinWindowTest(const Engine &engine) : CoreTest(0, "interop"), Used(engine) {}
    void SetUp() override {
        CoreTest::SetUp();
        // The skips come before anything global is changed, so that a skipped test leaves nothing
        // for TearDown to undo.
        if (Used.Binary != nullptr && access(Used.Binary, X_OK) != 0)
            GTEST_SKIP() << Used.Binary << " is not installed";
        if (std::string(Used.Desktop) == "x11" && access("/usr/bin/trayer", X_OK) != 0)
            GTEST_SKIP() << "trayer is not installed";
        // A real engine keeps its profile and temporary files here; its
        // socket path must stay short.
        if (Used.Binary != nullptr) {
            // The process id keeps test programs running side by side apart: with HOST_TEST_TMP
            // unset, process 4321 gets "/tmp/host-test/sw4321".
            const char *root = getenv("HOST_TEST_TMP");
            EngineTmp = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/sw" +
                        std::to_string(getpid());
            std::filesystem::create_directories(EngineTmp);
            // Set before WebBrowser_Init, so that the engine and the programs it starts inherit
            // it.
            setenv("TMPDIR", EngineTmp.c_str(), 1);
        }
        if (std::string(Used.Desktop) == "x11") {
            // The first test on X starts the display and the tray; later ones find Pid set and
            // reuse both. DISPLAY must be set before the X backend is selected below.
            if (Display.Pid < 0) {
                ASSERT_TRUE(Display.Start());
                setenv("DISPLAY", Display.Display.c_str(), 1);
                ASSERT_TRUE(Tray.Start(Display.Display));
                // Beside EngineTmp and not inside it: TearDown removes EngineTmp after each test,
                // but these caches have to last as long as the display.
                DisplayTmp = EngineTmp + "-display";
                setenv("XDG_CACHE_HOME", DisplayTmp.c_str(), 1);
            }
        }
        // From here on TearDown does the full cleanup. Set after the last skip, because a skipped
        // test has neither an engine nor a window class to shut down.
        Started = true;
        Dir = CoreTest_TempDir("skin");
        Out = CoreTest_TempDir("out");
        // The name asked for; the log may be written under another, which Log() looks up.
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        // The desktop is chosen before the engine starts and before a window exists. The two
        // resets after it drop what an earlier test left in the process-wide desktop and recorder.
        ASSERT_EQ(1, NativeWindow_SelectBackend(Used.Desktop));
        MemDesktop_Reset();
        FakeBrowser_Reset();
        ASSERT_EQ(1, WebBrowser_Init(Used.GetInterface()));
        SkinFile_Init();
        ASSERT_EQ(1, SkinFile_SetSkin(Dir.c_str()));
        SkinWindow_RegisterClass("Test App");
        // The observers are in place before the window is created, so Seen also holds the events
        // of its opening. Tests that count their own events clear it first.
        Events = &Seen;
        for (const char *name : kEventNames)
            NotificationCenter_AddObserver("SkinWindow", name, this, RecordEvent);
        DialogButton = PLATFORM_ID_YES;
        Platform_SetDialogScript(AnswerDialog);
        // Gives no size, so the window starts at 600 by 400, which is also its minimum at first.
        // Custom is there for getConfig to find.
        CoreTest_WriteFile(
            Dir + "/main.json",
            "{\"Title\":\"Main\",\"Url\":\"http://x/index.html\",\"Custom\":\"c1\"}");
        ASSERT_EQ(1, SkinWindow_Create(&Window));
        ASSERT_EQ(1, SkinWindow_Open(Window, "main.json"));
        // A real engine embeds once its browser answered: steps for a while.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The first 50 turns run without a pause, which suits an engine that answers at once.
        // After them each turn sleeps 2 ms, and the loop gives up when 30 seconds have passed
        // since its start.
        for (int i = 0; SkinWindow_GetState(Window) < SKINWINDOW_STATE_RUNNING &&
                        (i < 50 || std::chrono::steady_clock::now() < end);
             i++) {
            SkinWindow_Step(Window);
            Turn();
            if (i >= 50)
                usleep(2000);
        }
        // The log is added to the failure, since the state alone does not tell why an engine
        // failed to start.
        ASSERT_EQ(SKINWINDOW_STATE_RUNNING, SkinWindow_GetState(Window)) << Log();
        // Belongs to the window, so it must not be used once the window is released.
        Handle = SkinWindow_GetHandle(Window);
    }
    void TearDown() override {
        if (!Started) {  // skipped: nothing to undo
            CoreTest::TearDown();
            return;
        }
        // Null when a test has given the reference away itself, as the class factory test does.
        // The window goes first, while its engine, its class and the observers are still there.
        if (Window != nullptr)
            Class_Release(&Window);
        // Let GTK see the window go before the engine does.
        for (int i = 0; std::string(Used.Desktop) == "x11" && i < 20; i++) Turn();
        Platform_SetDialogScript(nullptr);
        // Removed with the same name, owner and function as they were added with. This follows the
        // window's release, so events sent by that release still find their observer.
        for (const char *name : kEventNames)
            NotificationCenter_RemoveObserver("SkinWindow", name, this, RecordEvent);
        Events = nullptr;
        SkinWindow_UnregisterClass();
        // Comes after the window's release, since the window's browser runs on this engine.
        WebBrowser_Shutdown();
        SkinFile_Deinit();
        MemDesktop_Reset();
        Debug_SetFlags(nullptr, 0);
        FakeBrowser_Reset();
        unsetenv("TMPDIR");
        // Removed after the engine has shut down, because its profile lies in here. EngineTmp is
        // empty for the recording engine.
        if (!EngineTmp.empty())
            std::filesystem::remove_all(EngineTmp);
        CoreTest::TearDown();
    }
    // One turn of the desktop's queue, and on a display of its messages and
    // of WebKit's loop.
    void Turn() {
        // Runs on both desktops. On X the loop below then empties the backend's queue without
        // waiting, and WebKit gets its turn last, after the window messages it may depend on.
        MemDesktop_Pump();
        if (std::string(Used.Desktop) != "x11")
            return;
        const NativeWindowBackend *backend = NativeWindow_GetBackend();
        NativeMessage message;
        while (backend->Get(&message, 0) == 1) backend->Dispatch(&message);
        WebKitBrowser_Pump(5);
    }
    std::string Log() {
        // Asks the logger for the file it really writes, and falls back to LogPath when it names
        // none.
        char name[1024] = {0};
        Debug_GetLogFileName(name, sizeof(name));
        return CoreTest_ReadFile(name[0] != 0 ? name : LogPath);
    }
    // Calls method with the arguments (a JSON object's members, "" for
    // none): the dispatcher's answer, and "returnValue" as text (nullptr
    // when it stored none).
    int Call(const std::string &method, const std::string &arguments, std::string *returnValue,
             bool *hasReturnValue) {
        // The arguments are pasted in unescaped, so the caller writes valid JSON members:
        // "setOrigin" with "x":10,"y":20 becomes {"method":"setOrigin","x":10,"y":20}.
        std::string json = "{\"method\":\"" + method + "\"";
        if (!arguments.empty())
            json += "," + arguments;
        json += "}";
        Dictionary *document = nullptr, *result = nullptr;
        Dictionary_Create(&document);
        Dictionary_Create(&result);
        EXPECT_EQ(1, DictTest_Parse(document, json)) << json;
        // Goes straight to the script class's dispatcher and not through a page, so the same call
        // works on every engine.
        int ok = SkinWindowScript_Invoke(Window, DictTest_Top(document), result);
        const char *text = nullptr;
        int32_t length = 0;
        *hasReturnValue = Dictionary_GetValue(result, "returnValue", &text, &length) == 1;
        *returnValue = *hasReturnValue ? std::string(text != nullptr ? text : "", length) : "";
        // The text has been copied into returnValue by now; the pointer and length came from
        // result, which goes away here.
        Dictionary_Delete(&document);
        Dictionary_Delete(&result);
        // Delivers what the call has queued, so that the caller can check events and window state
        // right away.
        Turn();
        return ok;
    }
    // For calls that must succeed and answer: a refusal or a missing "returnValue" fails the test
    // but does not stop it. Use Call where either of them is expected.
    std::string Value(const std::string &method, const std::string &arguments = "") {
        std::string value;
        bool has = false;
        EXPECT_EQ(1, Call(method, arguments, &value, &has)) << method;
        EXPECT_TRUE(has) << method;
        return value;
    }
    // Returns copies in the order of arrival, so back() is the latest event and stays valid when
    // Seen is cleared.
    std::vector<Event> Named(const std::string &name) {
        std::vector<Event> found;
        for (const Event &e : Seen)
            if (e.Name == name)
                found.push_back(e);
        return found;
    }
    // Hands the window a frame as an engine would, at four bytes a pixel: 16 by 8 makes 512 bytes.
    // The grey content does not matter, just the size.
    void Paint(int32_t width, int32_t height) {
        std::vector<uint8_t> pixels((size_t)width * height * 4, 0x80);
        SkinWindow_OnPaint(nullptr, Window, pixels.data(), (int32_t)pixels.size(), width, height);
    }
    // The option -b leaves the file name out, so the type stands at the start of the answer. The
    // path is put in single quotes and must not contain one.
    std::string FileType(const std::string &path) {
        std::string type = CoreTest_RunCommand("file -b '" + path + "'");
        return type;
    }

    // Every method of cases with all its arguments and without its last.
    void CallMethods(const MethodCase *cases, size_t count);

    const Engine Used;
    bool Started = false;
    std::string Dir, Out, LogPath, EngineTmp;
    SkinWindow *Window = nullptr;
    NativeWindow *Handle = nullptr;
    std::vector<Event> Seen;
};

class SkinWindowScriptTest : public SkinWindowTest, public ::testing::WithParamInterface<Engine> {
   protected:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam can be used this
    // early.
    SkinWindowScriptTest() : SkinWindowTest(GetParam()) {}
};

// Answers of the in-memory desktop's own features (its taskbar's progress;
// X has none): on the engines that run on it.
class SkinWindowMemDesktopTest : public SkinWindowScriptTest {};

// Fixed to the recording engine instead of parameterized: its tests read the recorded calls or
// paint their own frames.
class SkinWindowRecordingTest : public SkinWindowTest {
   protected:
    SkinWindowRecordingTest() : SkinWindowTest(kRecording) {}
};

// Method, its arguments, and the "returnValue" expected with all of them
// (nullptr: any value); the last argument is then left out.
struct MethodCase {
    const char *Method;
    // The members of a JSON object without the braces. LastArgument must name the last one,
    // because CallMethods cuts the text from there to the end.
    const char *Arguments;
    // Compared as text, so numbers and booleans are written as "600" and "true".
    const char *ReturnValue;
    const char *LastArgument;  // nullptr for methods without arguments
};

// One sequence on one window, so the order counts: getWidth answers 600 before setSize and 700
// after it, setContextMenu has to precede the selection of its item 7, isVisible expects "0"
// before show, and close comes last. A new row must fit the state left by the rows above it.
const MethodCase kMethods[] = {
    {"getX", "", nullptr, nullptr},
    {"getY", "", nullptr, nullptr},
    {"getWidth", "", "600", nullptr},
    {"getHeight", "", "400", nullptr},
    {"getMinWidth", "", "600", nullptr},
    {"getMinHeight", "", "400", nullptr},
    {"getUseNotificationArea", "", "false", nullptr},
    {"setUseNotificationArea", "\"useNotificationArea\":false", "true", "useNotificationArea"},
    {"setMinimizeToNotificationArea", "\"minimizeToNotificationArea\":true", "true",
     "minimizeToNotificationArea"},
    {"getMinimizeToNotificationArea", "", "true", nullptr},
    {"setCanActivate", "\"canActivate\":true", "true", "canActivate"},
    {"getCanActivate", "", "true", nullptr},
    {"getCanClose", "", "false", nullptr},
    {"setCanClose", "\"canClose\":true", "true", "canClose"},
    {"getCanClose", "", "true", nullptr},
    {"setCanMove", "\"canMove\":true", "true", "canMove"},
    {"getCanMove", "", "true", nullptr},
    {"setCanShow", "\"canShow\":true", "true", "canShow"},
    {"getCanShow", "", "true", nullptr},
    {"setCanHide", "\"canHide\":true", "true", "canHide"},
    {"getCanHide", "", "true", nullptr},
    {"setCanMinimize", "\"canMinimize\":true", "true", "canMinimize"},
    {"getCanMinimize", "", "true", nullptr},
    {"setCanRestore", "\"canRestore\":true", "true", "canRestore"},
    {"getCanRestore", "", "true", nullptr},
    {"getWindowFrame", "", "Normal", nullptr},
    {"setWindowFrame", "\"windowFrame\":\"Resizable\"", "true", "windowFrame"},
    {"getWindowFrame", "", "Resizable", nullptr},
    {"setTitle", "\"title\":\"A &amp; B\"", "true", "title"},
    {"getTitle", "", "A &amp; B", nullptr},
    {"isVisible", "", "0", nullptr},
    {"setOrigin", "\"x\":10,\"y\":20", "true", "y"},
    {"getX", "", "10", nullptr},
    {"getY", "", "20", nullptr},
    {"setSize", "\"width\":700,\"height\":500", "true", "height"},
    {"getWidth", "", "700", nullptr},
    {"getHeight", "", "500", nullptr},
    {"setMinSize", "\"width\":300,\"height\":200", "true", "height"},
    {"getMinWidth", "", "300", nullptr},
    {"getMinHeight", "", "200", nullptr},
    {"setTaskbarOverlay", "\"x\":0,\"y\":0,\"width\":0,\"height\":0", nullptr, "height"},
    {"setSmallIcon", "\"x\":0,\"y\":0,\"width\":0,\"height\":0", "true", "height"},
    {"setBigIcon", "\"x\":0,\"y\":0,\"width\":0,\"height\":0", "true", "height"},
    {"setNotificationAreaIcon", "\"x\":0,\"y\":0,\"width\":0,\"height\":0", "true", "height"},
    {"browseForFolder", "\"text\":\"Folder\",\"startPath\":\"\"", "true", "startPath"},
    {"browseForFile",
     "\"text\":\"File\",\"fileTypeDesc\":\"Text\",\"fileTypeExt\":\"*.txt\",\"startPath\":\"\","
     "\"startFile\":\"\"",
     "true", "startFile"},
    {"messageBox", "\"text\":\"Box\",\"caption\":\"Caption\",\"type\":12", "true", "type"},
    {"setCursor", "\"cursor\":\"pointer\"", "true", "cursor"},
    {"sendMessage", "\"message\":\"hello\"", "true", "message"},
    {"center", "", "true", nullptr},
    {"show", "", "true", nullptr},
    {"hide", "", "true", nullptr},
    {"minimize", "", "true", nullptr},
    {"restore", "", "true", nullptr},
    {"loaded", "", "true", nullptr},
    {"getConfig", "\"key\":\"Custom\",\"defaultValue\":\"none\"", "c1", "defaultValue"},
    {"getConfig", "\"key\":\"NoSuchKey\",\"defaultValue\":\"none\"", "none", "defaultValue"},
    {"setContextMenu", "\"menu\":\"[{\\\"id\\\":7,\\\"text\\\":\\\"Seven\\\"}]\"", "true", "menu"},
    {"setContextMenuSelect", "\"id\":7,\"select\":true", "true", "select"},
    {"setContextMenuSelect", "\"id\":99,\"select\":true", "false", "select"},
    {"saveImage", "\"filename\":\"/nonexistent/none.png\"", "false", "filename"},
    {"simulateKeyDown", "\"virtualKey\":65,\"character\":0,\"extended\":0,\"modifier\":0", "true",
     "modifier"},
    {"simulateKeyUp", "\"virtualKey\":65,\"character\":0,\"extended\":0,\"modifier\":0", "true",
     "modifier"},
    {"simulateCharacter", "\"virtualKey\":65,\"character\":97,\"extended\":0,\"modifier\":0",
     "true", "modifier"},
    {"simulateMouseMove", "\"x\":5,\"y\":6,\"modifiers\":0,\"leave\":false", "true", "leave"},
    {"simulateMouseDown", "\"x\":5,\"y\":6,\"modifiers\":0", "true", "modifiers"},
    {"simulateMouseUp", "\"x\":5,\"y\":6,\"modifiers\":0", "true", "modifiers"},
    {"simulateMouseWheel", "\"x\":5,\"y\":6,\"delta\":120", "true", "delta"},
    {"simulateUndo", "", "true", nullptr},
    {"simulateRedo", "", "true", nullptr},
    {"simulateCut", "", "true", nullptr},
    {"simulateCopy", "", "true", nullptr},
    {"simulatePaste", "", "true", nullptr},
    {"simulateDelete", "", "true", nullptr},
    {"simulateSelectAll", "", "true", nullptr},
    {"notify", "\"type\":0,\"caption\":\"c\",\"message\":\"m\"", "true", "message"},
    {"beginMove", "", "true", nullptr},
    {"beginSize", "", "true", nullptr},
    {"close", "", "true", nullptr},
};

// Kept out of kMethods because that table also runs on X, where there is no taskbar progress to
// set.
const MethodCase kMemDesktopMethods[] = {
    {"setTaskbarProgress", "\"value\":50", "true", "value"},
};

// Uses EXPECT throughout, so one failing method does not hide the rest; the trace names the row at
// fault.
void SkinWindowTest::CallMethods(const MethodCase *cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const MethodCase &c = cases[i];
        SCOPED_TRACE(std::string(c.Method) + " " + c.Arguments);
        std::string value;
        bool has = false;
        EXPECT_EQ(1, Call(c.Method, c.Arguments, &value, &has));
        EXPECT_TRUE(has);
        // Nullptr leaves the value open, as for the first getX and getY, whose answers depend on
        // where the desktop puts the window.
        if (c.ReturnValue != nullptr) {
            EXPECT_EQ(c.ReturnValue, value);
        }
        if (c.LastArgument == nullptr)
            continue;
        // The same call without its last argument: refused, logged with the
        // class name, nothing done.
        std::string arguments = c.Arguments;
        // The leading comma is part of the search: "x":10,"y":20 with "y" is cut to "x":10. A
        // single argument has no comma before it, is not found, and leaves no arguments at all.
        // The search runs from the end, so the last match counts.
        size_t cut = arguments.rfind(std::string(",\"") + c.LastArgument + "\":");
        arguments = cut == std::string::npos ? "" : arguments.substr(0, cut);
        EXPECT_EQ(0, Call(c.Method, arguments, &value, &has));
        // For setSize without its height this is "Parameter missing (SkinWindow.setSize::height)".
        std::string line =
            std::string("Parameter missing (SkinWindow.") + c.Method + "::" + c.LastArgument + ")";
        EXPECT_NE(std::string::npos, Log().find(line)) << line;
    }
}

TEST_P(SkinWindowMemDesktopTest, TheTaskbarTakesTheProgress) {
    CallMethods(kMemDesktopMethods, sizeof(kMemDesktopMethods) / sizeof(kMemDesktopMethods[0]));
}

TEST_P(SkinWindowScriptTest, EveryMethodWithItsArgumentsAndWithOneMissing) {
    CallMethods(kMethods, sizeof(kMethods) / sizeof(kMethods[0]));
    // One of the wrong type.
    std::string value;
    bool has = false;
    // The height is present and valid, so the refusal can come from the width's type alone.
    EXPECT_EQ(0, Call("setSize", "\"width\":\"wide\",\"height\":1", &value, &has));
    EXPECT_NE(std::string::npos,
              Log().find("Incorrect parameter type (SkinWindow.setSize::width)"));
    // An unknown method is no error and answers nothing.
    EXPECT_EQ(1, Call("noSuchMethod", "\"x\":1", &value, &has));
    // This is how a caller tells an unknown method from a known one that answered with an empty
    // value.
    EXPECT_FALSE(has);
}

TEST_F(SkinWindowRecordingTest, SimulatedInputReachesTheEngineOnce) {
    CallMethods(kMethods, sizeof(kMethods) / sizeof(kMethods[0]));
    // The simulated input reached the engine through the facade.
    EXPECT_EQ(1, FakeBrowser_CountCalls("KeyDown 65"));
    // The table's second round sends the key calls again without "modifier". A count of one
    // therefore also shows that a refused call does not reach the engine.
    EXPECT_EQ(1, FakeBrowser_CountCalls("KeyUp 65"));
    EXPECT_GE(FakeBrowser_CountCalls("MouseWheel 5 6 120"), 1);
}

TEST_P(SkinWindowScriptTest, SizesClampToTheMinimumAndAreHiddenInTheNotificationArea) {
    // The size asked for lies below the minimum of 600 by 400. The call still succeeds, and the
    // window takes the minimum instead.
    EXPECT_EQ("true", Value("setSize", "\"width\":10,\"height\":10"));
    EXPECT_EQ("600", Value("getWidth"));
    EXPECT_EQ("400", Value("getHeight"));
    EXPECT_EQ("true", Value("setUseNotificationArea", "\"useNotificationArea\":true"));
    EXPECT_EQ("true", Value("getUseNotificationArea"));
    EXPECT_EQ("true",
              Value("setMinimizeToNotificationArea", "\"minimizeToNotificationArea\":true"));
    EXPECT_EQ("true", Value("show"));
    std::string shown = Value("getWidth");  // the first show's DPI rule may add the frame
    EXPECT_EQ("true", Value("minimize"));
    // Both sizes read -2 while the window is minimized into the notification area, in place of the
    // pixel sizes. This needs both settings made above.
    EXPECT_EQ("-2", Value("getWidth"));
    EXPECT_EQ("-2", Value("getHeight"));
    EXPECT_EQ("true", Value("restore"));
    // Compared with the width read after show and not with 600, since showing the window may have
    // changed it.
    EXPECT_EQ(shown, Value("getWidth"));
}

// The frames are the test's own only where the engine paints none: a real
// one paints its page as soon as it runs.
TEST_F(SkinWindowRecordingTest, SaveImageWritesBitmapOnlyForBmpNames) {
    // Without a frame there is nothing to save.
    std::string none = Out + "/none.png";
    // This must come before Paint: once a frame has arrived, the window has something to save.
    EXPECT_EQ("false", Value("saveImage", "\"filename\":\"" + none + "\""));
    EXPECT_NE(std::string::npos,
              Log().find("Unable to generate image from web browser (" + none + ")\n"));
    EXPECT_FALSE(CoreTest_FileExists(none));
    Paint(16, 8);
    // The ending ".bmp" decides, in upper or lower case. "bmp" lacks the dot and "x.bmp.gif" ends
    // otherwise, so both become PNG, as does "x.jpg" whatever its name says.
    struct {
        const char *Name, *Type;
    } cases[] = {
        {"x.BMP", "PC bitmap"},      {"y.bmp", "PC bitmap"},    {"x.jpg", "PNG image data"},
        {"x.png", "PNG image data"}, {"bmp", "PNG image data"}, {"x.bmp.gif", "PNG image data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string path = Out + "/" + c.Name;
        EXPECT_EQ("true", Value("saveImage", "\"filename\":\"" + path + "\""));
        std::string type = FileType(path);
        // Position 0 is asked for, so the type must open the answer and not just occur somewhere
        // in it.
        EXPECT_EQ(0u, type.find(c.Type)) << type;
    }
    // Unequal sides show that the painted width and height reach the file unswapped.
    EXPECT_NE(std::string::npos, FileType(Out + "/x.BMP").find("16 x 8"));
}

TEST_P(SkinWindowScriptTest, EventInfosParseWithTrueAndFalseWords) {
    // Drops the events of the window's opening, so that the first Show, Minimize and Restore below
    // come from this test's own calls.
    Seen.clear();
    EXPECT_EQ("true", Value("show"));
    EXPECT_EQ("true", Value("setOrigin", "\"x\":30,\"y\":40"));
    EXPECT_EQ("true", Value("setSize", "\"width\":800,\"height\":600"));
    EXPECT_EQ("true", Value("minimize"));
    EXPECT_EQ("true", Value("restore"));
    // The same message twice: as the observer should read it after parsing, and as it has to stand
    // in the JSON that Call pastes together. The two escaped bytes are one UTF-8 letter, which
    // needs no JSON escape.
    std::string text = "quote \" back \\ line\n tab\t \xc3\xa9 <b>";
    std::string escaped = "quote \\\" back \\\\ line\\n tab\\t \xc3\xa9 <b>";
    EXPECT_EQ("true", Value("sendMessage", "\"message\":\"" + escaped + "\""));
    // Script-initiated changes say so.
    for (const char *name : {"Show", "Minimize", "Restore"}) {
        SCOPED_TRACE(name);
        std::vector<Event> events = Named(name);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ("{\"frameNotification\":false}", events[0].Info);
    }
    std::vector<Event> moves = Named("Move");
    ASSERT_FALSE(moves.empty());
    // A call may send more than one Move, so the last one is compared; it must carry the final
    // position.
    EXPECT_EQ("{\"frameNotification\":false,\"x\":30,\"y\":40}", moves.back().Info);
    std::vector<Event> sizes = Named("Size");
    ASSERT_FALSE(sizes.empty());
    // Just the beginning is compared, which leaves the height open.
    EXPECT_EQ(0u, sizes.back().Info.find("{\"frameNotification\":false,\"width\":800,\"height\":"))
        << sizes.back().Info;
    std::vector<Event> messages = Named("Message");
    ASSERT_EQ(1u, messages.size());
    Dictionary *document = nullptr;
    Dictionary_Create(&document);
    // Parsing the info again tests the way back: had the quote, the backslash or the line break
    // been left unescaped, this would fail or give another text.
    ASSERT_EQ(1, DictTest_Parse(document, messages[0].Info)) << messages[0].Info;
    char message[256] = "";
    Dictionary_GetString(DictTest_Top(document), "message", message, sizeof(message));
    EXPECT_EQ(text, message);
    Dictionary_Delete(&document);
    // The window's own changes afterwards are the user's again.
    Seen.clear();
    MemDesktop_Pump();
    // Moves the window through the backend, past the script class, as a user's drag would.
    // NW_SWP_NOSIZE makes the two zeros for the size count for nothing. No queue is turned
    // afterwards, so the Move must be sent before SetPos returns.
    NativeWindow_GetBackend()->SetPos(Handle, 50, 60, 0, 0, NW_SWP_NOSIZE | NW_SWP_NOACTIVATE);
    moves = Named("Move");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ("{\"frameNotification\":true,\"x\":50,\"y\":60}", moves.back().Info);
}

TEST_P(SkinWindowScriptTest, DialogsAnswerAsWindowEventsAndEndWithTheWindow) {
    std::string value;
    // Set before the request, so that it holds whenever the box is answered.
    DialogButton = PLATFORM_ID_NO;
    EXPECT_EQ("true", Value("messageBox", "\"text\":\"Sure?\",\"caption\":\"Q\",\"type\":12"));
    EXPECT_EQ("true", Value("browseForFolder", "\"text\":\"Where\",\"startPath\":\"\""));
    // The folder was asked for last, so its answer ends the wait. The box's answer must have
    // arrived by then, which also shows that the two come in order.
    for (int i = 0; i < 20000 && Named("BrowseForFolderResponse").empty(); i++) {
        EventQueue_Process();
        usleep(1000);
    }
    std::vector<Event> boxes = Named("MessageBoxResponse");
    ASSERT_EQ(1u, boxes.size());
    // No comes back to the script as 8, whatever number the platform uses for its button.
    EXPECT_EQ("{\"successful\":true,\"result\":8}", boxes[0].Info);
    std::vector<Event> folders = Named("BrowseForFolderResponse");
    ASSERT_EQ(1u, folders.size());
    EXPECT_EQ("{\"successful\":false,\"path\":\"\"}", folders[0].Info);
    // A closed window's service takes no more requests.
    SkinWindow_Close(Window);
    // The fixture still holds its reference, so the closed window can be called: the method runs
    // and answers "false" instead of being refused.
    EXPECT_EQ("false", Value("messageBox", "\"text\":\"Late\",\"caption\":\"Q\",\"type\":0"));
}

// A box nobody answers does not keep a closing window: the close ends the
// box program and no answer follows.
TEST_P(SkinWindowScriptTest, ClosingTheWindowEndsAnOpenBox) {
    // Takes away the scripted answers from SetUp; with them in place the program below would not
    // be started.
    Platform_SetDialogScript(nullptr);
    std::string pidFile = Out + "/pid";
    std::string zenity = Out + "/zenity";
    // The script writes its process id under a temporary name and renames it, so the test cannot
    // read a half-written file. With exec, sleep takes over the shell's process, and the id stays
    // that of the program to be ended.
    CoreTest_WriteFile(zenity, "#!/bin/sh\necho $$ > '" + pidFile + ".tmp'; mv '" + pidFile +
                                   ".tmp' '" + pidFile + "'\nexec sleep 600\n");
    chmod(zenity.c_str(), 0700);
    Platform_SetDialogPrograms(zenity.c_str(), nullptr, nullptr);
    EXPECT_EQ("true", Value("messageBox", "\"text\":\"Wait\",\"caption\":\"Q\",\"type\":12"));
    // Sleeps without turning the event queue, so the box program has to start without the queue's
    // help.
    for (int i = 0; i < 20000 && !CoreTest_FileExists(pidFile); i++) usleep(1000);
    ASSERT_TRUE(CoreTest_FileExists(pidFile));
    pid_t child = (pid_t)std::stoi(CoreTest_ReadFile(pidFile));
    // SIGALRM's default action ends the process, so a close that waits for the box fails after 10
    // seconds and not after the program's 600.
    alarm(10);  // a hang here ends the test program
    SkinWindow_Close(Window);
    alarm(0);
    Platform_SetDialogPrograms(nullptr, nullptr, nullptr);
    errno = 0;
    // Signal 0 sends nothing and just asks whether the process exists. ESRCH also shows that it
    // was waited for, since a zombie would still be found.
    EXPECT_EQ(-1, kill(child, 0));
    EXPECT_EQ(ESRCH, errno);
    // Gives an answer that might still be queued the chance to arrive before its absence is
    // checked.
    for (int i = 0; i < 20; i++) EventQueue_Process();
    EXPECT_TRUE(Named("MessageBoxResponse").empty());
}

TEST_P(SkinWindowScriptTest, TheClassFactoryHandsOutThePagesOwnWindow) {
    // Paired with Host_UnloadClassLibrary at the end, which must follow the release of the
    // instance.
    ASSERT_EQ(1, Host_LoadClassLibrary());
    InteropInvokeFunction invoke = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropProcessFunction process = nullptr;
    void *context = nullptr;
    char id[64] = "";
    // Without a window to belong to, the class makes no instance; the same call with the window
    // succeeds below.
    EXPECT_EQ(0, Host_CreateClassInstance("ORB.SkinWindow", id, sizeof(id), nullptr, nullptr,
                                          &invoke, &release, &process, &context));
    ASSERT_EQ(1, Host_CreateClassInstance("ORB.SkinWindow", id, sizeof(id), Window, nullptr,
                                          &invoke, &release, &process, &context));
    char own[64] = "";
    Class_CopyInstanceId(Window, own, sizeof(own));
    // The id and the context are those of the existing window, so the factory has not created a
    // second one.
    EXPECT_STREQ(own, id);
    EXPECT_EQ((void *)Window, context);
    EXPECT_EQ((InteropInvokeFunction)SkinWindowScript_Invoke, invoke);
    EXPECT_EQ(nullptr, process);
    ASSERT_NE(nullptr, release);
    // The instance holds its own reference: the window outlives the
    // application's release until the script lets go.
    SkinWindow *mine = Window;
    // Cleared so that TearDown does not release the same reference again.
    Window = nullptr;
    Class_Release(&mine);
    Dictionary *document = nullptr, *result = nullptr;
    Dictionary_Create(&document);
    Dictionary_Create(&result);
    ASSERT_EQ(1, DictTest_Parse(document, "{\"method\":\"getMinWidth\"}"));
    // Called through the function and context that the factory gave, as the script side would. A
    // right answer shows that the window is still alive after the application's release.
    EXPECT_EQ(1, invoke(context, DictTest_Top(document), result));
    int32_t minWidth = 0;
    EXPECT_EQ(1, Dictionary_GetInt32(result, "returnValue", &minWidth));
    EXPECT_EQ(600, minWidth);
    Dictionary_Delete(&document);
    Dictionary_Delete(&result);
    // Gives back the instance's reference and clears the caller's pointer; the context must not be
    // used after it.
    release(&context);
    EXPECT_EQ(nullptr, context);
    Host_UnloadClassLibrary();
}

// Names the runs after their engine, as in "Engines/SkinWindowScriptTest.<test>/webkit", where a
// plain index would otherwise stand.
std::string EngineName(const ::testing::TestParamInfo<Engine> &info) {
    return info.param.Name;
}
// Runs each test of the suite three times, once per engine. A new engine is added to kEngines, and
// to kMemEngines as well if it runs on the in-memory desktop.
INSTANTIATE_TEST_SUITE_P(Engines, SkinWindowScriptTest, ::testing::ValuesIn(kEngines), EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, SkinWindowMemDesktopTest, ::testing::ValuesIn(kMemEngines),
                         EngineName);

}  // namespace
