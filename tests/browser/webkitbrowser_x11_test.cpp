// The WebKitGTK engine on Xvfb: pages load in a borderless X window, what
// the screen shows is read back with ImageMagick's import, page script
// reaches native objects through NativeInterop, and python3's http.server
// gives the page a second origin. Skipped when Xvfb is not installed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/peerservers.h"
#include "support/testfiles.h"
#include "support/xvfb.h"
#include "browser/webbrowser.h"
#include "browser/webkit/webkitbridge.h"
#include "browser/webkit/webkitbrowser.h"
#include "core/ticks.h"
#include "linux/x11-linux.h"
#include "platform/nativewindow.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "workflow/workflowapp.h"

// GTK, fontconfig, D-Bus and JavaScriptCore keep process-wide caches they
// never free; the leak check judges the host's own blocks (the core's
// tracker checks those) and the test's. GLib's allocator is built without
// frame pointers, so its blocks show no caller to tell them apart.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name, so nothing here calls it. Each "leak:" line
    // is a pattern matched against the frames of an allocation's stack. "libpango" has no version,
    // so it covers every library whose name starts that way.
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
           "leak:libgio-2.0.so\nleak:libgobject-2.0.so\nleak:libpango\nleak:libharfbuzz\n"
           "leak:libglib-2.0.so\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libatk\nleak:"
           "libcairo\n";
}

namespace {

// Filled by the environment and read by the tests. A negative Pid means that no X server runs,
// which is how the fixture knows to skip and the environment knows what not to shut down.
XvfbServer Server;
ChildProcess Http;  // python3's http.server over the pages, on every address
int HttpPort = 0;
// One log serves the whole program and is not emptied between tests.
std::string LogPath;
std::string PageDir;

// The display, the services, the log and the engine, once for the program:
// GTK starts once per process.
class WebKitEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(1, Support_StartServices(0, "interop"));
        ASSERT_EQ(1, Interop_AddHostLibraries());
        // Without Xvfb the setup ends here, with only the services and the interop libraries
        // started. TearDown tests Server.Pid to undo just that much.
        if (!Server.Start())
            return;
        // Has to be set before the window backend and the engine start, since they find the
        // display through the environment.
        setenv("DISPLAY", Server.Display.c_str(), 1);
        std::string dir = CoreTest_TempDir("webkit");
        // Keeps the engine's cache in the temp directory and out of the user's own.
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        PageDir = dir + "/pages";
        CoreTest_RunCommand("mkdir -p '" + PageDir + "'");
        HttpPort = PeerServers_FreePort();
        ASSERT_TRUE(Http.Start({"python3", "-m", "http.server", "--bind", "0.0.0.0",
                                std::to_string(HttpPort), "--directory", PageDir}));
        // The process has started but may not have bound its port yet. Loading a page too early
        // would fail to connect.
        ASSERT_TRUE(PeerServers_WaitListening(HttpPort, Http));
        LogPath = dir + "/host.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE | DEBUG_COMMIT);
        ASSERT_EQ(1, WorkflowApp_Create("host"));
        ASSERT_EQ(1, NativeWindow_SelectBackend("x11"));
        ASSERT_EQ(1, WebBrowser_Init(WebKitBrowser_GetInterface()));
    }

    void TearDown() override {
        // Engine, backend and application exist only when the X server started. The engine is shut
        // down first, while the window backend it was started on is still there.
        if (Server.Pid >= 0) {
            WebBrowser_Shutdown();
            NativeWindow_GetBackend()->Shutdown();
            WorkflowApp_Destroy();
        }
        Interop_Shutdown();
        NotificationCenter_Process();
        Debug_SetFlags(nullptr, 0);
        CoreTest_StopServices();
        PeerServers_Stop(Http);
        Server.Stop();
    }
};

// Registered during static initialization, before the tests run, so main needs no knowledge of it.
// googletest owns the object and deletes it.
const ::testing::Environment *const Environment =
    ::testing::AddGlobalTestEnvironment(new WebKitEnvironment);

// Handles nothing itself: each message goes to the backend's default procedure.
intptr_t WindowProc(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return NativeWindow_GetBackend()->DefProc(window, message, wParam, lParam);
}

// Gives everything logged since the program started, including lines from earlier tests. A test
// should therefore look for text that only it can cause.
std::string LogText() {
    return CoreTest_ReadFile(LogPath);
}

// Each test gets its own window and browser on the engine the environment started. Nothing runs in
// the background for them: X messages, page loads and notifications advance only when a test calls
// Turn, directly or through the pump helpers.
class WebKitBrowserTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (Server.Pid < 0)
            GTEST_SKIP() << "Xvfb is not installed";
        const NativeWindowBackend *backend = NativeWindow_GetBackend();
        // Position 20,20 and size 400 x 300 are relied on further down, by the screenshot checks
        // and by the right click's screen coordinates.
        NativeWindowCreate create = {NW_WS_POPUP, 0, 20, 20, 400, 300, "webkit", WindowProc, NULL};
        ASSERT_EQ(1, backend->Create(&create, &Handle));
        backend->Show(Handle, NW_SW_SHOW);
        // Showing a window on X is asynchronous, so the test waits until the server reports it
        // viewable before the engine is embedded in it.
        ASSERT_TRUE(PumpUntil([&] { return Xvfb_IsViewable(X11Window_GetXid(Handle)); }));
        WebBrowser_CreateInstance(&Browser);
        ASSERT_NE(nullptr, Browser);
        WebBrowserHostWindow host = {this, Handle, "0123456789abcdef0123456789abcdef"};
        ASSERT_EQ(1, WebBrowser_Embed(Browser, &host, nullptr));
        ASSERT_EQ(1, WebBrowser_IsEmbedded(Browser));
    }

    void TearDown() override {
        // googletest runs TearDown even after a skip or a failed SetUp, so either pointer may
        // still be null.
        if (Browser != nullptr) {
            // The browser leaves the window before the window is destroyed beneath it.
            WebBrowser_Unembed(Browser);
            WebBrowser_ReleaseInstance(&Browser);
        }
        if (Handle != nullptr)
            NativeWindow_GetBackend()->Destroy(Handle);
        // Gives the messages caused by the teardown a chance to be handled now and not in the next
        // test.
        PumpFor(50);
    }

    // One turn of everything the host loop would run.
    static void Turn() {
        const NativeWindowBackend *backend = NativeWindow_GetBackend();
        // First empties the window queue, then lets the engine work, then delivers notifications,
        // so that what the first two steps posted can go out in the same turn.
        NativeMessage message;
        while (backend->Get(&message, 0) == 1) backend->Dispatch(&message);
        WebKitBrowser_Pump(5);
        NotificationCenter_Process();
    }

    // The condition is checked before the deadline, so one that already holds succeeds without a
    // single turn. The limit is not exact: a condition that evaluates script or runs a shell
    // command can overrun it by its own duration.
    static bool PumpUntil(const std::function<bool()> &done, uint32_t milliseconds = 15000) {
        uint64_t end = Time_GetTickCount() + milliseconds;
        while (!done()) {
            if (Time_GetTickCount() > end)
                return false;
            Turn();
        }
        return true;
    }

    static void PumpFor(uint32_t milliseconds) {
        uint64_t end = Time_GetTickCount() + milliseconds;
        // The inner limit is a second longer than the wait, so the condition ends the loop and not
        // the timeout. For 200 ms the condition holds at 200 and the limit would be 1200.
        PumpUntil([&] { return Time_GetTickCount() >= end; }, milliseconds + 1000);
    }

    int32_t Loads() {
        int32_t count = 0;
        WebKitBrowser_GetLoadCount(Browser, &count);
        return count;
    }

    // Navigates and waits for the load to finish.
    void Load(const std::string &url) {
        // The count is taken before navigating, so a load that finishes quickly is still seen as
        // an increase.
        int32_t before = Loads();
        WebBrowser_Navigate(Browser, url.c_str());
        ASSERT_TRUE(PumpUntil([&] { return Loads() > before; })) << url;
    }

    std::string Page(const std::string &name, const std::string &html) {
        CoreTest_WriteFile(PageDir + "/" + name, html);
        return "file://" + PageDir + "/" + name;
    }

    std::string Eval(const std::string &script) {
        // The answer comes back as text, so the tests compare with strings such as "500" or
        // "false".
        char out[4096];
        EXPECT_EQ(1, WebKitBrowser_EvaluateScript(Browser, script.c_str(), out, sizeof(out), 10000))
            << script;
        return out;
    }

    // What the screen shows in the skin window, through ImageMagick: the
    // size and the colours of one row as "r,g,b" per pixel.
    std::string Screenshot(int row, std::vector<std::string> *pixels) {
        // Each screenshot overwrites the previous one.
        std::string png = PageDir + "/shot.png";
        std::string id = Xvfb_Hex(X11Window_GetXid(Handle));
        Xvfb_Shell("import -window " + id + " '" + png + "'");
        std::string size = CoreTest_RunCommand("convert '" + png + "' -format '%w %h' info:");
        if (pixels != nullptr) {
            pixels->clear();
            // The crop keeps one full-width row of height 1. ImageMagick's txt format prints a
            // heading and then one line per pixel, and tail drops the heading.
            std::string text =
                CoreTest_RunCommand("convert '" + png + "' -crop x1+0+" + std::to_string(row) +
                                    " -depth 8 txt:- | tail -n +2");
            size_t at = 0;
            // Takes the text between each pair of brackets: "0,0: (255,0,0) #FF0000 red" gives
            // "255,0,0".
            while ((at = text.find('(', at)) != std::string::npos) {
                size_t end = text.find(')', at);
                pixels->push_back(text.substr(at + 1, end - at - 1));
                at = end;
            }
        }
        return size;
    }

    static int Count(const std::vector<std::string> &pixels, const std::string &colour) {
        int count = 0;
        // The comparison is exact, so a blended or slightly different colour is not counted. Each
        // match adds 1.
        for (const std::string &pixel : pixels) count += pixel == colour;
        return count;
    }

    NativeWindow *Handle = nullptr;
    WebBrowser *Browser = nullptr;
};

// With no margin the red box fills the top left 100 x 20 pixels on blue. Pixel row 10 crosses it,
// so the row's colours show both the box and the background.
const char *const BoxPage =
    "<html><body style='margin:0;background:rgb(0,0,255)'>"
    "<div id='box' style='width:100px;height:20px;background:rgb(255,0,0)'></div>"
    "</body></html>";

TEST_F(WebKitBrowserTest, PageShowsAtWindowSizeAndZoomsWithDpi) {
    Load(Page("box.html", BoxPage));
    std::vector<std::string> row;
    // "Load finished" is not "painted": wait for the page's colours.
    ASSERT_TRUE(PumpUntil([&] {
        Screenshot(10, &row);
        return Count(row, "255,0,0") == 100;
    })) << Screenshot(10, nullptr);
    EXPECT_EQ("400 300", Screenshot(10, &row));
    // The window is 400 pixels wide and the box takes 100, so 300 are left for the background.
    EXPECT_EQ(300, Count(row, "0,0,255"));

    // 96 dpi is 100 percent, so 144 gives 144 * 100 / 96 = 150, and the 100 pixel box must become
    // 150 pixels wide on the screen.
    EXPECT_EQ(1, WebBrowser_SetDpi(Browser, 144));
    int32_t zoom = 0;
    WebKitBrowser_GetZoom(Browser, &zoom);
    EXPECT_EQ(150, zoom);
    EXPECT_TRUE(PumpUntil([&] {
        Screenshot(10, &row);
        return Count(row, "255,0,0") == 150;
    })) << Count(row, "255,0,0");

    struct {
        int32_t Dpi, Percent;
    } const kZooms[] = {{96, 100}, {120, 125}, {168, 175}, {144, 150}};
    // The values follow the same rule, for example 120 * 100 / 96 = 125. Going back down to 96
    // first shows that the zoom is set from the dpi and does not build up on the previous value.
    for (const auto &c : kZooms) {
        WebBrowser_SetDpi(Browser, c.Dpi);
        WebKitBrowser_GetZoom(Browser, &zoom);
        EXPECT_EQ(c.Percent, zoom) << c.Dpi;
    }
}

TEST_F(WebKitBrowserTest, SetSizeWithTheSameSizeResizesOnce) {
    Load(Page("size.html", BoxPage));
    int32_t before = 0, after = 0;
    WebKitBrowser_GetResizeCount(Browser, &before);
    // 500 x 350 differs from the window's 400 x 300, so the first call is a real resize. The
    // second changes nothing and must not be counted.
    WebBrowser_SetSize(Browser, 500, 350);
    WebBrowser_SetSize(Browser, 500, 350);
    WebKitBrowser_GetResizeCount(Browser, &after);
    EXPECT_EQ(before + 1, after);
    std::string info;
    EXPECT_TRUE(PumpUntil([&] {
        // Asks the X server through a separate client, so the answer is the real window size and
        // not the engine's own idea of it.
        info = Xvfb_Shell("xwininfo -id " + Xvfb_Hex(X11Window_GetXid(Handle)));
        return Xvfb_InfoValue(info, "Width") == 500 && Xvfb_InfoValue(info, "Height") == 350;
    })) << info;
    // The view follows: the page sees the new size.
    EXPECT_TRUE(PumpUntil([&] { return Eval("window.innerWidth") == "500"; }));
}

// DispatchInteropCallback is the function the native side calls in the page. Each call is kept as
// a pair in window.got, which the test reads back later.
const char *const BridgePage =
    "<html><body><script>window.got=[];"
    "function DispatchInteropCallback(t,p){window.got.push([t,p]);}"
    "</script></body></html>";

int OnFired(void *context, const char *type, const char *name, const char *sender,
            struct Dictionary *info) {
    (void)type;
    (void)name;
    (void)info;
    ((std::vector<std::string> *)context)->push_back(sender);
    return 1;
}

TEST_F(WebKitBrowserTest, BridgeReachesInteropManagerAndBack) {
    Load(Page("bridge.html", BridgePage));
    std::string id = Eval("NativeInterop.createInstance('ORB.NotificationCenter')");
    ASSERT_EQ(32u, id.size()) << id;
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdefABCDEF")) << id;

    std::vector<std::string> fired;
    // The observer is added before the page fires, otherwise the notification could pass unseen.
    NotificationCenter_AddObserver("WebKitTest", "Fired", &fired, OnFired);
    std::string reply = Eval("NativeInterop.invoke('" + id +
                             "',JSON.stringify({method:'fire',type:'WebKitTest',"
                             "notification:'Fired',sender:'page',info:'{}'}))");
    EXPECT_NE(std::string::npos, reply.find("returnValue")) << reply;
    // The page's reply does not prove delivery. The observer may run only in a later turn, so the
    // test keeps turning until it has.
    EXPECT_TRUE(PumpUntil([&] { return !fired.empty(); }));
    // The observer holds a pointer to the local vector, so it has to be gone before the test
    // returns.
    NotificationCenter_RemoveObserver("WebKitTest", "Fired", &fired, OnFired);
    // The check above does not stop the test when it fails, and reading the first element of an
    // empty vector would be undefined.
    if (!fired.empty()) {
        EXPECT_EQ("page", fired[0]);
    }

    // Each script runs in the page and its answer is compared as text. %ID% stands for the
    // instance id, which is known only at run time. A hash of a number or with an unknown
    // algorithm gives null and not a script error.
    struct {
        const char *Script, *Answer;
    } const kCalls[] = {
        {"String(NativeInterop.hasInstance('nope'))", "false"},
        {"String(NativeInterop.hasInstance('"
         "%ID%"
         "'))",
         "true"},
        {"NativeInterop.hash('MD5','abc')", "900150983cd24fb0d6963f7d28e17f72"},
        {"String(NativeInterop.hash('MD5',7))", "null"},
        {"String(NativeInterop.hash('nope','abc'))", "null"},
        // Instance ids are 40 bytes at most, terminator included.
        {"String(NativeInterop.hasInstance('x'.repeat(40)))", "null"},
        {"String(NativeInterop.invoke('x'.repeat(39),'{}'))", "null"},
        {"String(NativeInterop.releaseInstance('"
         "%ID%"
         "'))",
         "null"},
    };
    for (const auto &c : kCalls) {
        std::string script = c.Script;
        size_t at = script.find("%ID%");
        // 4 is the length of "%ID%". Scripts without it run as they are.
        if (at != std::string::npos)
            script.replace(at, 4, id);
        EXPECT_EQ(c.Answer, Eval(script)) << script;
    }
    // 40 characters plus the terminator make the 41 in the message.
    EXPECT_NE(std::string::npos,
              LogText().find("Parameter exceeds maximum string length (41 >= 40)\n"));

    // Native to page: handed over, never waited for.
    EXPECT_EQ(1, WebBrowser_DispatchEvent(Browser, id.c_str(), "{\"a\":\"\\u2028\\\"\"}", nullptr));
    std::string got;
    // The event is handed to the page without waiting, so the first evaluations may still find an
    // empty list.
    EXPECT_TRUE(PumpUntil([&] {
        got = Eval("JSON.stringify(window.got)");
        return got != "[]";
    }));
    EXPECT_EQ("[[\"" + id + "\",\"{\\\"a\\\":\\\"\\\\u2028\\\\\\\"\\\"}\"]]", got);
}

TEST_F(WebKitBrowserTest, BridgeAnswersOnlyTheRegisteredPageOnce) {
    // Both addresses reach the same server, but the host differs, so the browser sees two origins.
    std::string main = "http://127.0.0.1:" + std::to_string(HttpPort) + "/";
    std::string other = "http://127.0.0.2:" + std::to_string(HttpPort) + "/";
    // A frame of another origin that the page hands NativeInterop to, and
    // that calls the scheme itself.
    Page("frame.html",
         "<html><body><script>var x=new XMLHttpRequest();"
         "try{x.open('GET','orbinterop://bridge/hasInstance?t0=s&a0=nope',false);x.send();"
         "parent.postMessage('frame:'+x.status,'*');}catch(e){parent.postMessage('frame:error',"
         "'*');}</script></body></html>");
    Page("outer.html",
         "<html><body><script>window.msgs=[];"
         "addEventListener('message',function(e){window.msgs.push(String(e.data));});"
         "</script><iframe src='" +
             other + "frame.html'></iframe></body></html>");
    // The page is opened with a query and a fragment, and the bridge must still accept it as the
    // registered page.
    Load(main + "outer.html?x=1#top");
    // "false" means that the bridge answered: there is no such instance. A closed bridge gives
    // "null", as the end of this test shows.
    EXPECT_EQ("false", Eval("String(NativeInterop.hasInstance('nope'))"));
    // The frame's own request is refused, which is visible in the log as status 403 together with
    // the origin it came from.
    ASSERT_TRUE(PumpUntil([&] { return LogText().find("(403)") != std::string::npos; }));
    EXPECT_NE(std::string::npos, LogText().find("from (http://127.0.0.2:"));

    // A page outside the skin's origins opens nothing in the view.
    Eval("location.href='" + other + "frame.html';'ok'");
    EXPECT_TRUE(PumpUntil([&] {
        return LogText().find("navigation refused (" + other + "frame.html)") != std::string::npos;
    }));
    // The refused navigation must leave the current page in place.
    EXPECT_NE(std::string::npos, Eval("location.href").find("outer.html"));

    // A second navigation of the same browser does not open the bridge again.
    Page("second.html", BridgePage);
    // This page has the skin's origin, so it does load, but its bridge stays closed.
    Load(main + "second.html");
    EXPECT_EQ("null", Eval("String(NativeInterop.hasInstance('nope'))"));
}

TEST_F(WebKitBrowserTest, ScriptErrorsAreLoggedAndThePageGoesOn) {
    Page("error.html",
         "<html><body><script>window.after=0;"
         "setTimeout(function(){throw new Error('boom');},10);"
         "setTimeout(function(){window.after=1;},200);"
         "console.error('console says','no');</script></body></html>");
    // The load counts as finished without regard to the timers, which is why the test then waits
    // for window.after.
    Load("http://127.0.0.1:" + std::to_string(HttpPort) + "/error.html");
    // The error is thrown after 10 ms and the flag is set after 200 ms, so reading 1 proves that
    // the page went on after the error.
    ASSERT_TRUE(PumpUntil([&] { return Eval("String(window.after)") == "1"; }));
    std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("Script error: errorMessage (Error: boom)\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Script error: errorLine (1)\n"));
    EXPECT_NE(std::string::npos, log.find("Script error: errorCode (0)\n"));
    // The two arguments of console.error are joined with a space.
    EXPECT_NE(std::string::npos, log.find("Script error: errorMessage (console says no)\n"));
    EXPECT_NE(std::string::npos, log.find("Script error: errorUrl (http://127.0.0.1:"));
    // A new window gives none.
    EXPECT_EQ("true", Eval("String(window.open('about:blank')===null)"));
}

// A page behind Basic authentication shows with the credential the
// workflow application stored last for access type 1.
TEST_F(WebKitBrowserTest, BasicAuthUsesTheStoredCredential) {
    // A small server that answers 401 with a Basic challenge for the realm "skin" until the
    // expected Authorization header arrives, and only then sends the page.
    CoreTest_WriteFile(
        PageDir + "/auth.py",
        "import base64, http.server, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        want = 'Basic ' + base64.b64encode(b'alice:s3cret').decode()\n"
        "        if self.headers.get('Authorization') != want:\n"
        "            self.send_response(401)\n"
        "            self.send_header('WWW-Authenticate', 'Basic realm=\"skin\"')\n"
        "            self.end_headers()\n"
        "            return\n"
        "        body = b'<html><body>secret content</body></html>'\n"
        "        self.send_response(200)\n"
        "        self.send_header('Content-Type', 'text/html')\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
    ChildProcess server;
    int port = PeerServers_FreePort();
    ASSERT_TRUE(server.Start({"python3", PageDir + "/auth.py", std::to_string(port)}));
    ASSERT_TRUE(PeerServers_WaitListening(port, server));
    // Stored before the load, so that it is there when the challenge comes. Host and realm have to
    // match what the server sends.
    ASSERT_EQ(1, WorkflowApp_SetWebCredential(1, "127.0.0.1", "skin", "alice", "s3cret"));
    Load("http://127.0.0.1:" + std::to_string(port) + "/secret.html");
    EXPECT_TRUE(PumpUntil([&] { return Eval("document.body.textContent") == "secret content"; }))
        << Eval("document.body ? document.body.textContent : ''");
    // The application object is shared by the whole program, so the credential must not stay
    // behind for other tests.
    WorkflowApp_RemoveWebCredential(1, "127.0.0.1", "skin");
    PeerServers_Stop(server);
}

// Runs a shell command in the background while the engine keeps turning
// (an X client such as xclip waits for this process to answer) and gives
// its output.
std::string ShellWhilePumping(const std::string &command, const std::string &dir,
                              const std::function<void()> &turn) {
    // The marker is a file of its own, touched after the command has ended, so its presence means
    // that the output is complete.
    std::string out = dir + "/bg.out", done = dir + "/bg.done";
    // A marker left from an earlier call would end the wait at once and give half-written output.
    unlink(done.c_str());
    // The command runs in the background with all its output redirected, so RunCommand returns
    // without waiting for it.
    CoreTest_RunCommand("(" + command + " > '" + out + "' 2>&1; touch '" + done +
                        "') > /dev/null 2>&1 &");
    // After 15 seconds the wait ends and whatever output there is gets returned. The caller's own
    // check then fails.
    uint64_t end = Time_GetTickCount() + 15000;
    while (!CoreTest_FileExists(done) && Time_GetTickCount() < end) turn();
    return CoreTest_ReadFile(out);
}

TEST_F(WebKitBrowserTest, EditingCommandsKeysAndClipboard) {
    Load(Page("edit.html",
              "<html><body><p id='p'>plain words here</p><input id='i' value='start'>"
              "<script>window.keys=0;document.addEventListener('keydown',function(){"
              "window.keys++;});</script></body></html>"));
    // The argument is logged as "Kill", so 0 gives the focus and 1 takes it away.
    WebBrowser_SimulateFocus(Browser, 0);
    PumpFor(200);
    // Position 5 is the end of "start", so typing abc there must give "startabc".
    Eval("var i=document.getElementById('i');i.focus();i.setSelectionRange(5,5);'ok'");
    // Keys typed on the X server reach the focused input.
    ShellWhilePumping("xdotool type --delay 20 abc", PageDir, Turn);
    EXPECT_TRUE(PumpUntil([&] { return Eval("document.getElementById('i').value") == "startabc"; }))
        << Eval("document.getElementById('i').value");
    // The listener on the document counts key events, which shows that the text came in as real
    // keystrokes.
    EXPECT_NE("0", Eval("String(window.keys)"));
    // Undo after typing restores the text.
    WebBrowser_SimulateUndo(Browser);
    // A single undo takes back all three typed letters.
    EXPECT_TRUE(PumpUntil([&] { return Eval("document.getElementById('i').value") == "start"; }))
        << Eval("document.getElementById('i').value");
    WebBrowser_SimulateRedo(Browser);
    EXPECT_TRUE(
        PumpUntil([&] { return Eval("document.getElementById('i').value") == "startabc"; }));

    // Select-all and copy outside the input put the page's text on the
    // clipboard, as another X client reads it.
    Eval("document.activeElement.blur();'ok'");
    WebBrowser_SimulateSelectAll(Browser);
    PumpFor(200);
    WebBrowser_SimulateCopy(Browser);
    std::string clip;
    EXPECT_TRUE(PumpUntil([&] {
        // On X the clipboard's owner has to hand the text over itself. Waiting for xclip without
        // turning the engine would leave its request unanswered until the 5 second timeout.
        clip = ShellWhilePumping("timeout 5 xclip -o -selection clipboard", PageDir, Turn);
        return clip.find("plain words here") != std::string::npos;
    })) << clip
        << " selection: " << Eval("String(getSelection())");

    // A right click opens no menu: no new window appears on the screen.
    std::string before = Xvfb_Shell("xwininfo -root -children | grep -c '^ *0x'");
    // Screen coordinates: the window's corner at 20,20 plus a point 30,10 inside it.
    std::string where = std::to_string(20 + 30) + " " + std::to_string(20 + 10);
    ShellWhilePumping("xdotool mousemove " + where + " click 3", PageDir, Turn);
    PumpFor(500);
    // A menu would be a top-level window of its own and raise the count of the root's children.
    EXPECT_EQ(before, Xvfb_Shell("xwininfo -root -children | grep -c '^ *0x'"));
}

// The main thread never waits for the page: synchronous bridge calls go on
// while the host resizes the view and sends the page events.
TEST_F(WebKitBrowserTest, SynchronousCallsWhileResizingAndDispatching) {
    Load(Page("busy.html",
              "<html><body><script>window.done=0;window.events=0;"
              "function DispatchInteropCallback(){window.events++;}"
              "function run(){for(var i=0;i<1000;i++){"
              "if(NativeInterop.hasInstance('nope')!==false)return;window.done++;}}"
              "</script></body></html>"));
    // The loop is started through a timer so that this evaluation returns before the page becomes
    // busy.
    Eval("setTimeout(run,0);'started'");
    uint64_t next = 0;
    int32_t turn = 0;
    int32_t done = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Resizes and sends an event about every 10 ms while the page makes its calls.
            if (Time_GetTickCount() >= next) {
                next = Time_GetTickCount() + 10;
                turn++;
                // The width alternates between 420 and 400, so every call is a real change. A
                // repeated size would be skipped and test nothing.
                WebBrowser_SetSize(Browser, 400 + (turn % 2) * 20, 300);
                EXPECT_EQ(1, WebBrowser_DispatchEvent(Browser, "target", "{}", nullptr));
            }
            // Only the page's own answer says when the loop ended.
            return false ||
                   (turn % 50 == 0 && (done = atoi(Eval("String(window.done)").c_str())) >= 1000);
        },
        120000))
        << done;
    // Page script runs on one thread, so events sent during the loop are handled only after it
    // ends. That is why the test keeps turning here.
    EXPECT_TRUE(PumpUntil([&] { return Eval("String(window.events)") != "0"; }));
}

// Page input never ends the host: a text beyond 32-bit lengths is refused
// before anything reads it.
TEST(WebKitBridgeTest, HashRefusesWhatItCannotMeasure) {
    char out[129];
    // The published MD5 test value for "abc", so the result is checked against the standard and
    // not against the code itself.
    EXPECT_EQ(1, WebKitBridge_Hash("MD5", "abc", 3, out, sizeof(out)));
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", out);
    EXPECT_EQ(1, WebKitBridge_Hash("SHA1", "", 0, out, sizeof(out)));
    EXPECT_STREQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", out);
    // The buffer holds only 3 characters while the length claims 2147483648, one more than a
    // signed 32-bit length can hold. Reading anything before refusing would run past the buffer.
    // The refusal also leaves the output empty.
    EXPECT_EQ(0, WebKitBridge_Hash("MD5", "abc", (size_t)INT32_MAX + 1, out, sizeof(out)));
    EXPECT_STREQ("", out);
    EXPECT_EQ(0, WebKitBridge_Hash("NOPE", "abc", 3, out, sizeof(out)));
}

TEST(WebKitBridgeTest, UrlRules) {
    struct {
        const char *Url, *Cut, *Origin;
    } const kCases[] = {
        {"http://127.0.0.1:8080/a/b.html?x=1#y", "http://127.0.0.1:8080/a/b.html",
         "http://127.0.0.1:8080"},
        {"HTTP://Host/p#f?q", "HTTP://Host/p", "http://host:80"},
        {"file:///tmp/a.html?q", "file:///tmp/a.html", "file://"},
    };
    for (const auto &c : kCases) {
        char out[256];
        WebKitBridge_CutUrl(c.Url, out, sizeof(out));
        EXPECT_STREQ(c.Cut, out);
        EXPECT_EQ(1, WebKitBridge_GetOrigin(c.Url, out, sizeof(out)));
        EXPECT_STREQ(c.Origin, out);
    }
    char out[64];
    // Text without a scheme has no origin, and the call reports that with 0.
    EXPECT_EQ(0, WebKitBridge_GetOrigin("not a url", out, sizeof(out)));
}

}  // namespace
