// Skin windows on the X11 desktop with the recording browser engine: a skin
// folder's main.json opens a real X window on Xvfb, and what the X tools
// see and do (xwininfo, xprop, xdotool, xwd, trayer) is checked against the
// configuration, the engine's recorded input and the window's events.
// Skipped when Xvfb is not installed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/testfiles.h"
#include "support/xvfb.h"
#include "app/skinfile.h"
#include "app/skinwindow.h"
#include "browser/fakebrowser.h"
#include "browser/webbrowser.h"
#include "core/ticks.h"
#include "linux/x11-linux.h"
#include "platform/nativewindow.h"
#include "runtime/notification.h"

namespace {

// Each test writes a main.json into its own folder, opens it as a skin window on the X11 backend
// and then acts on it from outside with command line tools, while FakeBrowser records what the
// engine was asked to do. The X server is shared by the suite; window, observers and engine live
// for one test. The test thread is also the host loop: Tick moves X messages, the window's step
// and notifications forward, so a check that follows an outside action waits in PumpUntil. Window
// events come back through OnEvent into the global Events list, which EventCount reads.
XvfbServer Server;
std::vector<std::string> Events;

// The name is copied into a std::string, so the list does not depend on how long the sender keeps
// its text.
int OnEvent(void *context, const char *type, const char *name, const char *sender,
            struct Dictionary *info) {
    (void)context;
    (void)type;
    (void)sender;
    (void)info;
    Events.push_back(name);
    return 1;
}

// SetUp and TearDown both walk this list, so a name added here is observed and removed again.
// EventCount stays 0 for a name that is missing here.
const char *const EventNames[] = {"Close", "Restore",  "Minimize",
                                  "Show",  "Shutdown", "ContextMenuSelect"};

class SkinWindowX11Test : public CoreTest {
   protected:
    SkinWindowX11Test() : CoreTest(0, "interop") {}

    // A Pid that is still negative after Start means there is no server, and SetUp then skips each
    // test.
    static void SetUpTestSuite() {
        CoreTest::SetUpTestSuite();
        if (Server.Pid < 0)
            Server.Start();
    }
    static void TearDownTestSuite() { Server.Stop(); }

    // The skip comes before CoreTest::SetUp, so a skipped test has set up nothing. GoogleTest
    // still calls TearDown after a skip, which is why that method starts with the same Pid check.
    void SetUp() override {
        if (Server.Pid < 0)
            GTEST_SKIP() << "Xvfb is not installed";
        CoreTest::SetUp();
        // Set before the backend is selected; child processes started from here on inherit it too.
        setenv("DISPLAY", Server.Display.c_str(), 1);
        // Events is global and outlives the fixture. Without this an earlier test's Close would
        // already satisfy a wait for the first Close.
        Events.clear();
        ASSERT_EQ(1, NativeWindow_SelectBackend("x11"));
        ASSERT_EQ(1, WebBrowser_Init(FakeBrowser_GetInterface()));
        FakeBrowser_Reset();
        Dir = CoreTest_TempDir("skinx11");
        SkinFile_Init();
        for (const char *name : EventNames)
            NotificationCenter_AddObserver("SkinWindow", name, this, OnEvent);
        ASSERT_EQ(1, SkinWindow_RegisterClass("X11Test"));
    }

    // Undoes SetUp roughly backwards: the window goes first, while its class, the browser engine
    // and the native backend still exist.
    void TearDown() override {
        if (Server.Pid < 0)
            return;
        // Window is still NULL when a test stopped before Open had created it.
        if (Window != NULL)
            Class_Release(&Window);
        for (const char *name : EventNames)
            NotificationCenter_RemoveObserver("SkinWindow", name, this, OnEvent);
        SkinWindow_UnregisterClass();
        SkinFile_Deinit();
        WebBrowser_Shutdown();
        NativeWindow_GetBackend()->Shutdown();
        Tray.Stop();
        CoreTest::TearDown();
    }

    // Opens main.json of a folder skin and steps until the page runs.
    void Open(const std::string &config) {
        CoreTest_WriteFile(Dir + "/main.json", config);
        // The skin folder is passed with a trailing slash, which Dir itself does not have.
        ASSERT_EQ(1, SkinFile_SetSkin((Dir + "/").c_str()));
        ASSERT_EQ(1, SkinWindow_Create(&Window));
        ASSERT_EQ(1, SkinWindow_Open(Window, "main.json"));
        ASSERT_TRUE(PumpUntil([&] {
            return SkinWindow_GetState(Window) == SKINWINDOW_STATE_RUNNING;
        })) << "state "
            << SkinWindow_GetState(Window);
        Handle = SkinWindow_GetHandle(Window);
        ASSERT_NE(nullptr, Handle);
    }

    // The host's tick: native messages, the window's step, notifications.
    void Tick() {
        // The native queue is emptied first, then the window steps once, and notifications come
        // last, so what the first two posted can be delivered in the same tick.
        const NativeWindowBackend *backend = NativeWindow_GetBackend();
        NativeMessage message;
        while (backend->Get(&message, 0) == 1) backend->Dispatch(&message);
        if (Window != NULL)
            SkinWindow_Step(Window);
        NotificationCenter_Process();
        // Two milliseconds leave time to the X server and the tools, and keep PumpUntil from
        // spinning.
        usleep(2000);
    }

    // The condition is tested before the first tick, so one that already holds costs nothing. The
    // five second limit is looked at only between ticks, so a slow condition can overrun it.
    bool PumpUntil(const std::function<bool()> &done) {
        uint64_t end = Time_GetTickCount() + 5000;
        while (!done()) {
            if (Time_GetTickCount() > end)
                return false;
            Tick();
        }
        return true;
    }

    // Waits by giving PumpUntil a condition on the clock, so its five second limit applies here as
    // well: a longer time would be cut short.
    void PumpFor(uint32_t milliseconds) {
        uint64_t end = Time_GetTickCount() + milliseconds;
        PumpUntil([&] { return Time_GetTickCount() >= end; });
    }

    // Asks for the id on each call, because the X window behind the same Handle can be replaced,
    // as the windowclose test shows.
    std::string Id() { return Xvfb_Hex(X11Window_GetXid(Handle)); }

    // X gives the input focus only to a viewable window, so the wait must come before SetFocus.
    // The last 100 ms let the focus change settle, as there is no condition to poll for it.
    void ShowAndFocus() {
        ASSERT_EQ(1, SkinWindow_Show(Window));
        ASSERT_TRUE(PumpUntil([&] { return Xvfb_IsViewable(X11Window_GetXid(Handle)); }));
        ASSERT_EQ(1, NativeWindow_GetBackend()->SetFocus(Handle));
        PumpFor(100);
    }

    // Adds 1 for each exact match. Tests wait for a count of exactly 1, so an event sent twice
    // within one tick makes the wait fail.
    size_t EventCount(const std::string &name) {
        size_t count = 0;
        for (const std::string &event : Events) count += event == name;
        return count;
    }

    std::string Dir;
    // Owned by the fixture: Open creates it and TearDown releases it.
    SkinWindow *Window = NULL;
    // Obtained from Window in Open and not released here.
    NativeWindow *Handle = NULL;
    TrayServer Tray;
};

TEST_F(SkinWindowX11Test, TheConfigurationShapesTheXWindow) {
    Open(R"({"Title":"Skin \u00dc X11","WindowFrame":"Borderless","MinWidth":320,)"
         R"("MinHeight":240,"Url":"http://skin.test/"})");
    ShowAndFocus();
    std::string info = Xvfb_Shell("xwininfo -id " + Id());
    // The frame is the window manager's, outside our window: none to add.
    EXPECT_EQ(320, Xvfb_InfoValue(info, "Width")) << info;
    EXPECT_EQ(240, Xvfb_InfoValue(info, "Height"));
    std::string props = Xvfb_Shell("xprop -id " + Id());
    EXPECT_NE(std::string::npos, props.find("_NET_WM_NAME(UTF8_STRING) = \"Skin \xC3\x9C X11\""))
        << props;
    EXPECT_NE(std::string::npos, props.find("program specified minimum size: 320 by 240"));
    // In the Motif hints the first word holds the flags, where 2 marks the decorations field as
    // valid, and the third word is that field: 0 asks for no frame.
    EXPECT_NE(std::string::npos,
              Xvfb_Shell("xprop -id " + Id() + " _MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"));
    EXPECT_EQ(1, FakeBrowser_CountCalls("Navigate http://skin.test/"));
}

TEST_F(SkinWindowX11Test, ClicksAndShortcutsReachTheEngine) {
    Open(R"({"WindowFrame":"Borderless","MinWidth":400,"MinHeight":300})");
    ShowAndFocus();
    int32_t x = 0, y = 0;
    ASSERT_EQ(1, SkinWindow_GetX(Window, &x));
    ASSERT_EQ(1, SkinWindow_GetY(Window, &y));
    // xdotool takes screen coordinates and the engine gets window coordinates. With the window at
    // 100, 50 the pointer goes to 223, 127 and the engine must see 123, 77. Two different offsets
    // would also reveal swapped axes.
    Xvfb_Shell("xdotool mousemove " + std::to_string(x + 123) + " " + std::to_string(y + 77) +
               " click 1");
    std::string down = "MouseDown 123 77 1";
    ASSERT_TRUE(PumpUntil([&] { return FakeBrowser_CountCalls(down.c_str()) == 1; }))
        << FakeBrowser_GetCall(FakeBrowser_GetCallCount() - 1);
    ASSERT_TRUE(PumpUntil([&] { return FakeBrowser_CountCalls("MouseUp 123 77 1") == 1; }));

    Xvfb_Shell("xdotool key ctrl+a");
    ASSERT_TRUE(PumpUntil([&] { return FakeBrowser_CountCalls("SelectAll") == 1; }));
    EXPECT_EQ(0, FakeBrowser_CountCalls("KeyDown 65 "));  // the shortcut, not a key
    // The counterpart to Ctrl+A: 66 is the code of B, and this combination must still arrive as a
    // key press.
    Xvfb_Shell("xdotool key ctrl+b");
    ASSERT_TRUE(PumpUntil([&] { return FakeBrowser_CountCalls("KeyDown 66 0 0 32") == 1; }));
}

TEST_F(SkinWindowX11Test, AClosedXWindowAsksThePageAndStays) {
    Open(R"({"WindowFrame":"Normal","MinWidth":300,"MinHeight":200})");
    ShowAndFocus();
    // The configuration grants no permission to close, which is the precondition for the window
    // staying open below.
    ASSERT_EQ(0, SkinWindow_GetPermission(Window, SKINWINDOW_CANCLOSE));
    unsigned long first = X11Window_GetXid(Handle);
    // windowclose destroys the X window outright instead of asking the client to close. The window
    // can stay only by getting a new X window, so the old id is kept for the comparison at the
    // end.
    Xvfb_Shell("xdotool windowclose " + Xvfb_Hex(first));
    ASSERT_TRUE(PumpUntil([&] { return EventCount("Close") == 1; }));
    PumpFor(100);
    EXPECT_EQ(SKINWINDOW_STATE_RUNNING, SkinWindow_GetState(Window));
    EXPECT_TRUE(Xvfb_IsViewable(X11Window_GetXid(Handle)));
    EXPECT_NE(first, X11Window_GetXid(Handle));
}

TEST_F(SkinWindowX11Test, ABorderlessWindowKeepsTheFramesAlpha) {
    Open(R"({"WindowFrame":"Borderless","MinWidth":64,"MinHeight":32})");
    ShowAndFocus();
    std::vector<uint8_t> frame(64 * 32 * 4, 0);
    for (size_t i = 0; i < frame.size(); i += 4) frame[i] = frame[i + 3] = 0xFF;  // blue
    // Row 5, column 7 of a 64 pixel wide frame is pixel 327, at byte 1308. The bytes run blue,
    // green, red, alpha.
    uint8_t *translucent = &frame[(5 * 64 + 7) * 4];
    translucent[0] = 0, translucent[2] = 0x40, translucent[3] = 0x80;  // premultiplied red
    ASSERT_EQ(1, FakeBrowser_QueueFrame(frame.data(), 64, 32));
    // xwd can read only a viewable window, so the capture waits for the layered style and for the
    // window to be mapped.
    ASSERT_TRUE(PumpUntil([&] {
        uint32_t style = 0, exStyle = 0;
        NativeWindow_GetBackend()->GetStyle(Handle, &style, &exStyle);
        return (exStyle & NW_WS_EX_LAYERED) != 0 && Xvfb_IsViewable(X11Window_GetXid(Handle));
    }));
    PumpFor(100);
    std::string shot = Dir + "/shot.xwd";
    int status = -1;
    Xvfb_Shell("xwd -silent -id " + Id() + " -out " + shot, &status);
    ASSERT_EQ(0, status);
    std::string xwd = CoreTest_ReadFile(shot);
    // An xwd header is made of big-endian 32-bit words, so the bytes 00 00 00 20 read as 32.
    auto word = [&](int index) {
        const uint8_t *p = (const uint8_t *)xwd.data() + index * 4;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    };
    ASSERT_GE(xwd.size(), 100u);
    ASSERT_EQ(32u, word(3));
    // Word 0 is the header size including the window name, word 19 the number of 12-byte colour
    // entries that follow it, and word 12 the bytes per row. Pixels start after both blocks, and
    // rows are stepped by word 12 because they may be padded.
    size_t data = word(0) + (size_t)word(19) * 12, line = word(12);
    ASSERT_GE(xwd.size(), data + line * 32);
    const uint8_t *pixel = (const uint8_t *)xwd.data() + data + 5 * line + 7 * 4;
    EXPECT_EQ(0x80, pixel[3]);
    EXPECT_EQ(0x40, pixel[2]);
    // The first pixel was opaque blue, so its full alpha shows that alpha is kept per pixel and
    // not for the window as a whole.
    EXPECT_EQ(0xFF, ((const uint8_t *)xwd.data() + data)[3]);
}

TEST_F(SkinWindowX11Test, TheTrayIconDocksRestoresOnADoubleClickAndShowsTheMenu) {
    // Started before Open, so a tray is already there when the window makes its icon.
    if (!Tray.Start(Server.Display))
        GTEST_SKIP() << "no trayer";
    Open(R"({"WindowFrame":"Borderless","MinWidth":300,"MinHeight":200,)"
         R"("Windows":{"UseNotificationArea":true,"MinimizeToNotificationArea":true}})");
    ShowAndFocus();
    std::string icon = Xvfb_Hex(X11Window_GetTrayXid(Handle));
    ASSERT_NE("0x0", icon);
    // Docking means the tray has taken the icon into its own window: the icon's top-level window
    // is then no longer the icon itself.
    ASSERT_TRUE(PumpUntil([&] {
        std::string top = Xvfb_TopLevel(icon);
        return !top.empty() && top != icon && Xvfb_IsViewable(X11Window_GetTrayXid(Handle));
    }));

    ASSERT_EQ(1, SkinWindow_Minimize(Window));
    ASSERT_TRUE(PumpUntil([&] { return EventCount("Minimize") == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return !Xvfb_IsViewable(X11Window_GetXid(Handle)); }));

    std::string info = Xvfb_Shell("xwininfo -id " + icon);
    // The icon's centre on the screen: a left edge at 1000 and a width of 24 give 1012.
    int x = Xvfb_InfoValue(info, "Absolute upper-left X") + Xvfb_InfoValue(info, "Width") / 2;
    int y = Xvfb_InfoValue(info, "Absolute upper-left Y") + Xvfb_InfoValue(info, "Height") / 2;
    Xvfb_Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
               " click --repeat 2 --delay 80 1");
    ASSERT_TRUE(PumpUntil([&] { return EventCount("Restore") == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return Xvfb_IsViewable(X11Window_GetXid(Handle)); }));

    // A right press on the icon opens the page's context menu at the
    // cursor; the item chosen reaches the page.
    ASSERT_EQ(
        1, SkinWindow_SetContextMenu(Window, R"([{"id":5,"text":"Open"},{"id":6,"text":"Quit"}])"));
    Xvfb_Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    int width = 0, height = 0;
    ASSERT_TRUE(PumpUntil([&] { return Xvfb_WindowAt(x, y, &width, &height); }));
    // The menu has a one pixel border at top and bottom and two equal items. A height of 42 gives
    // 20 per item, and the click lands 1 + 20 + 10 = 31 below the cursor, in the middle of the
    // second item.
    int line = (height - 2) / 2;
    Xvfb_Shell("xdotool mousemove " + std::to_string(x + 10) + " " +
               std::to_string(y + 1 + line + line / 2) + " click 1");
    ASSERT_TRUE(PumpUntil([&] { return EventCount("ContextMenuSelect") == 1; }));

    ASSERT_EQ(1, SkinWindow_SetNotificationArea(Window, 0));
    // There is no tick in between, so the icon must be gone by the time the call returns.
    EXPECT_EQ(None, X11Window_GetTrayXid(Handle));
}

}  // namespace
