// The X11 native windows against a real X server (Xvfb on a free display)
// and the X tools that read what a window manager would read: xwininfo for
// geometry and depth, xprop for title and decoration hints, xdotool for
// input, import and xwd for pixels, and trayer as the system tray. Skipped when
// Xvfb is not installed.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/testfiles.h"
#include "support/xvfb.h"
#include "core/system.h"
#include "core/ticks.h"
#include "linux/x11-linux.h"
#include "platform/dialog.h"
#include "platform/nativewindow.h"

namespace {

// Tests call this table directly, so they don't depend on which backend the program has selected.
// Only the test of the Platform_ tray calls has to select one by name.
const NativeWindowBackend *const Backend = &NativeWindowX11Backend;

// One X server serves a whole test suite. A negative Pid means it isn't running, and SetUp and
// TearDown both test for that.
XvfbServer Server;

// One message as TestProc saw it. LParam is kept raw: for NW_WM_WINDOWPOSCHANGING and
// NW_WM_GETMINMAXINFO it is a pointer to the sender's struct, so tests don't follow it afterwards.
struct Received {
    uint32_t Message;
    uintptr_t WParam;
    intptr_t LParam;
    bool Control;  // IsKeyDown(VK_CONTROL) while it was handled
};

// Messages in the order they were handled. Tests clear the list just before the action they want
// to observe. Clearing or growing it invalidates the pointers that Find returned.
std::vector<Received> Messages;
bool RefuseMoves = false;
bool CloseToDefault = false;

// Records the message before acting on it, so messages that are refused or swallowed below still
// count.
intptr_t TestProc(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    Messages.push_back({message, wParam, lParam, Backend->IsKeyDown(NW_VK_CONTROL) != 0});
    // The refusal travels in the struct the sender passed, not in the return value. The message
    // still goes on to DefProc.
    if (message == NW_WM_WINDOWPOSCHANGING && RefuseMoves)
        ((NativeWindowPos *)lParam)->Flags |= NW_SWP_NOMOVE;
    // The minimum set here comes back in FramesGiveGeometryTitleHintsAndDepth as the size hint
    // "600 by 400" that xprop prints.
    if (message == NW_WM_GETMINMAXINFO) {
        ((NativeMinMaxInfo *)lParam)->MinTrackSize.X = 600;
        ((NativeMinMaxInfo *)lParam)->MinTrackSize.Y = 400;
        return 0;
    }
    if (message == NW_WM_CLOSE && !CloseToDefault)
        return 0;  // the page decides
    return Backend->DefProc(window, message, wParam, lParam);
}

// Nothing is pumped while a command runs. The events it causes wait until the test next calls
// PumpUntil or PumpFor.
std::string Shell(const std::string &command, int *status = nullptr) {
    return Xvfb_Shell(command, status);
}

std::string Hex(unsigned long xid) {
    return Xvfb_Hex(xid);
}

int InfoValue(const std::string &info, const std::string &key) {
    return Xvfb_InfoValue(info, key);
}

// Gives each test a freshly initialised backend on the shared server. The helpers pump messages on
// the test's own thread, so TestProc and the test body never run at the same time.
class X11WindowTest : public CoreTest {
   protected:
    X11WindowTest() : CoreTest(0, "platform") {}

    static void SetUpTestSuite() {
        CoreTest::SetUpTestSuite();
        if (Server.Pid < 0)
            Server.Start();
    }
    static void TearDownTestSuite() { Server.Stop(); }

    // GTEST_SKIP leaves SetUp early, but gtest still runs TearDown. TearDown therefore repeats the
    // Pid check; without it, Shutdown would run with no Init before it.
    void SetUp() override {
        if (Server.Pid < 0)
            GTEST_SKIP() << "Xvfb is not installed";
        CoreTest::SetUp();
        // This has to come before Init, which fails when DISPLAY is unset, as the X11NoDisplay
        // test shows.
        setenv("DISPLAY", Server.Display.c_str(), 1);
        // These globals outlive a test, so whatever the previous one left in them is reset before
        // the backend can send anything.
        Messages.clear();
        RefuseMoves = false;
        CloseToDefault = false;
        ASSERT_EQ(1, Backend->Init());
    }

    void TearDown() override {
        if (Server.Pid < 0)
            return;
        // Undoes SetUp in reverse order: the backend goes down while the core services still run.
        // Several tests leave their window open, so Shutdown can meet live windows.
        Backend->Shutdown();
        CoreTest::TearDown();
    }

    // Opens a window with a 600x400 client area; AdjustRect adds whatever the frame needs. x and y
    // place the outer window. With the default 0,0, a borderless window's client points equal
    // screen points, which the mouse test relies on. On failure it records a test failure and
    // returns NULL.
    NativeWindow *Open(uint32_t style, uint32_t exStyle, const char *title, int32_t x = 0,
                       int32_t y = 0) {
        NativeRect rect = {0, 0, 600, 400};
        Backend->AdjustRect(&rect, style, exStyle);
        NativeWindowCreate create = {
            style, exStyle,  x,   y, rect.Right - rect.Left, rect.Bottom - rect.Top,
            title, TestProc, NULL};
        NativeWindow *window = NULL;
        EXPECT_EQ(1, Backend->Create(&create, &window));
        return window;
    }

    // Pumps messages until done() holds or five seconds have passed.
    bool PumpUntil(const std::function<bool()> &done) {
        uint64_t end = Time_GetTickCount() + 5000;
        // The condition is tested before the clock, so one that comes true during the last wait
        // still counts. It runs again after every Get, and a condition that calls Shell starts a
        // process each time.
        while (!done()) {
            if (Time_GetTickCount() > end)
                return false;
            NativeMessage message;
            // The 20 ms limit on Get lets the condition be tested again even when no message
            // arrives. A result of 0 (nothing) or -1 (quit) just goes round the loop, so a quit
            // picked up here is dropped.
            if (Backend->Get(&message, 20) == 1)
                Backend->Dispatch(&message);
        }
        return true;
    }

    // Built on PumpUntil, so its five-second limit applies here too: a longer wait would end
    // early, with no sign of it. The longest wait used below is 300 ms.
    void PumpFor(uint32_t milliseconds) {
        uint64_t end = Time_GetTickCount() + milliseconds;
        PumpUntil([&] { return Time_GetTickCount() >= end; });
    }

    // Asks the server through a separate client instead of asking the backend, so a true result
    // means the map request really took effect there.
    bool Viewable(NativeWindow *window) {
        return Shell("xwininfo -id " + Hex(X11Window_GetXid(window))).find("IsViewable") !=
               std::string::npos;
    }

    // Shown, mapped and focused, so xdotool's keys reach it.
    void ShowAndFocus(NativeWindow *window) {
        Backend->Show(window, NW_SW_SHOW);
        // X refuses to focus a window that isn't viewable yet, so the wait must come before
        // SetFocus. An ASSERT that fails in this helper leaves only the helper; the calling test
        // carries on.
        ASSERT_TRUE(PumpUntil([&] { return Viewable(window); }));
        ASSERT_EQ(1, Backend->SetFocus(window));
        // Lets the messages caused by showing and focusing arrive now, so that a Messages.clear()
        // in the test removes them too.
        PumpFor(100);
    }

    size_t Count(uint32_t message) {
        size_t count = 0;
        for (const Received &received : Messages) count += received.Message == message;
        return count;
    }

    // Returns the nth match, counting from zero, or NULL. nth goes down only on a matching message
    // because && stops early: with nth 1, the first match compares 1 and the second compares 0 and
    // is returned. The pointer leads into Messages, so use it before pumping or clearing again.
    const Received *Find(uint32_t message, size_t nth = 0) {
        for (const Received &received : Messages)
            if (received.Message == message && nth-- == 0)
                return &received;
        return NULL;
    }
};

// --- Without a display -------------------------------------------------------

TEST(X11NoDisplay, InitFailsWithALogLineInsteadOfAborting) {
    // This is a plain TEST because the fixture's SetUp would demand a working Init. The services
    // the fixture normally starts are started and stopped by hand.
    ASSERT_EQ(1, Support_StartServices(0, "platform"));
    const char *saved = getenv("DISPLAY");
    // The value is copied because the pointer from getenv need not stay valid once the environment
    // changes. After this, saved only tells whether the variable was set.
    std::string keep = saved != NULL ? saved : "";
    unsetenv("DISPLAY");
    EXPECT_EQ(0, NativeWindowX11Backend.Init());
    EXPECT_EQ((uint32_t)PLATFORM_ERROR_NOT_SUPPORTED, Platform_GetLastError());
    NativeWindowCreate create = {0, 0, 0, 0, 10, 10, "x", TestProc, NULL};
    NativeWindow *window = NULL;
    // Create must also fail cleanly after a failed Init, leaving the output pointer NULL.
    EXPECT_EQ(0, NativeWindowX11Backend.Create(&create, &window));
    EXPECT_EQ(NULL, window);
    if (saved != NULL)
        setenv("DISPLAY", keep.c_str(), 1);
    CoreTest_StopServices();
}

// --- Keyboard mapping ------------------------------------------------------------

TEST(X11Keys, KeysymsMapToVirtualKeysWithTheExtendedFlag) {
    // The extended flag tells twin keys apart, and which twin carries it varies: keypad Enter has
    // it and the main Enter doesn't, while the main Left has it and keypad Left doesn't.
    struct Row {
        KeySym Keysym;
        uint32_t VirtualKey;
        int Extended;
    } rows[] = {
        {XK_a, 'A', 0},
        {XK_Z, 'Z', 0},
        {XK_7, '7', 0},
        {XK_F1, NW_VK_F1, 0},
        {XK_F12, NW_VK_F1 + 11, 0},
        {XK_Return, NW_VK_RETURN, 0},
        {XK_KP_Enter, NW_VK_RETURN, 1},
        {XK_Left, NW_VK_LEFT, 1},
        {XK_KP_Left, NW_VK_LEFT, 0},
        {XK_Delete, NW_VK_DELETE, 1},
        {XK_Control_L, NW_VK_CONTROL, 0},
        {XK_Control_R, NW_VK_CONTROL, 1},
        {XK_Alt_R, NW_VK_MENU, 1},
        {XK_Shift_R, NW_VK_SHIFT, 0},
        {XK_KP_5, NW_VK_NUMPAD0 + 5, 0},
        {XK_KP_Divide, NW_VK_DIVIDE, 1},
        {XK_semicolon, NW_VK_OEM_1, 0},
        {XK_apostrophe, NW_VK_OEM_7, 0},
        {XK_dead_acute, 0, 0},
    };
    for (const Row &row : rows) {
        // Starting at -1 shows whether the function writes the flag at all. Even XK_dead_acute,
        // which maps to no key, has to set it to 0.
        int extended = -1;
        EXPECT_EQ(row.VirtualKey, X11Keys_ToVirtualKey(row.Keysym, &extended)) << row.Keysym;
        EXPECT_EQ(row.Extended, extended) << row.Keysym;
    }
    EXPECT_EQ((uint32_t)'a', X11Keys_ToCharacter(XK_a));
    EXPECT_EQ(0xE9u, X11Keys_ToCharacter(XK_eacute));
    // Unicode keysyms are 0x1000000 plus the code point, so 0x10020AC must give 0x20AC.
    EXPECT_EQ(0x20ACu, X11Keys_ToCharacter(0x10020AC));  // a Unicode keysym
    EXPECT_EQ(0x0Du, X11Keys_ToCharacter(XK_KP_Enter));
    EXPECT_EQ(0u, X11Keys_ToCharacter(XK_Left));
}

// --- Windows as the window manager sees them ----------------------------------------

TEST_F(X11WindowTest, FramesGiveGeometryTitleHintsAndDepth) {
    // Decorated and Resizable are what the Motif hints should say. Of the two decorated rows, only
    // NW_WS_OVERLAPPEDWINDOW includes the thick frame that allows resizing.
    struct Row {
        const char *Name;
        uint32_t Style, ExStyle;
        bool Decorated;
        bool Resizable;
    } rows[] = {
        {"Borderless", NW_WS_POPUP | NW_WS_SYSMENU | NW_WS_MINIMIZEBOX, 0, false, false},
        {"Popup", NW_WS_POPUP, NW_WS_EX_TOOLWINDOW, false, false},
        {"Resizable", NW_WS_OVERLAPPEDWINDOW, 0, true, true},
        {"Normal", NW_WS_CAPTION | NW_WS_SYSMENU | NW_WS_MINIMIZEBOX, 0, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        // The title holds a two-byte UTF-8 character, which must survive both in _NET_WM_NAME and
        // on the way back through GetTitle.
        std::string title = std::string("Skin \xC3\x9C ") + row.Name;
        NativeWindow *window = Open(row.Style, row.ExStyle, title.c_str(), 30, 40);
        ASSERT_NE(nullptr, window);
        Backend->Show(window, NW_SW_SHOW);
        ASSERT_TRUE(PumpUntil([&] { return Viewable(window); }));
        std::string id = Hex(X11Window_GetXid(window));

        // Repeats the calculation made in Open, so the size check holds whatever AdjustRect adds
        // for the style.
        NativeRect frame = {0, 0, 600, 400};
        Backend->AdjustRect(&frame, row.Style, row.ExStyle);
        std::string info = Shell("xwininfo -id " + id);
        EXPECT_EQ(frame.Right - frame.Left, InfoValue(info, "Width")) << info;
        EXPECT_EQ(frame.Bottom - frame.Top, InfoValue(info, "Height")) << info;
        EXPECT_EQ(30, InfoValue(info, "Absolute upper-left X"));
        EXPECT_EQ(40, InfoValue(info, "Absolute upper-left Y"));
        EXPECT_EQ(24, InfoValue(info, "Depth"));

        std::string props = Shell("xprop -id " + id);
        EXPECT_NE(std::string::npos, props.find("_NET_WM_NAME(UTF8_STRING) = \"" + title + "\""))
            << props;
        EXPECT_NE(std::string::npos, props.find("program specified minimum size: 600 by 400"))
            << props;
        EXPECT_NE(std::string::npos, props.find("WM_DELETE_WINDOW")) << props;
        std::string motif = Shell("xprop -id " + id + " _MOTIF_WM_HINTS");
        // In the Motif hints, a flags word of 0x2 means that only the decorations field counts.
        // "0x2, 0x0, 0x0" therefore asks for no decorations, and a decorated window must not carry
        // it.
        if (row.Decorated) {
            EXPECT_EQ(std::string::npos, motif.find("= 0x2, 0x0, 0x0")) << motif;
            // functions word: resize (0x2) only for a thick frame
            unsigned long flags = 0, functions = 0;
            sscanf(motif.c_str(), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x%lx, 0x%lx", &flags,
                   &functions);
            EXPECT_EQ(row.Resizable, (functions & 0x2) != 0) << motif;
        } else {
            EXPECT_NE(std::string::npos, motif.find("= 0x2, 0x0, 0x0")) << motif;
        }
        bool utility = props.find("_NET_WM_WINDOW_TYPE_UTILITY") != std::string::npos;
        EXPECT_EQ(row.ExStyle == NW_WS_EX_TOOLWINDOW, utility);

        char read[64];
        ASSERT_EQ(1, Backend->GetTitle(window, read, sizeof(read)));
        EXPECT_EQ(title, read);
        EXPECT_EQ(1, Backend->Destroy(window));
        // The handle has already been destroyed here; IsWindow has to answer 0 for such a stale
        // handle.
        EXPECT_EQ(0, Backend->IsWindow(window));
    }
}

TEST_F(X11WindowTest, LayeredWindowsUseArgbAndKeepTranslucentPixels) {
    NativeWindow *window = Open(NW_WS_POPUP, 0, "layered");
    ASSERT_NE(nullptr, window);
    Backend->Show(window, NW_SW_SHOW);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(window); }));
    // The NativeWindow handle survives the style change but the X window behind it doesn't. An id
    // read earlier is useless afterwards and has to be fetched again.
    unsigned long before = X11Window_GetXid(window);
    uint32_t style, exStyle;
    ASSERT_EQ(1, Backend->GetStyle(window, &style, &exStyle));
    ASSERT_EQ(1, Backend->SetStyle(window, style, exStyle | NW_WS_EX_LAYERED));
    unsigned long after = X11Window_GetXid(window);
    EXPECT_NE(before, after);  // a visual is chosen once per X window
    // Show isn't called again: the replacement X window must take over the visible state of the
    // old one.
    ASSERT_TRUE(PumpUntil([&] { return Viewable(window); }));
    std::string info = Shell("xwininfo -id " + Hex(after));
    EXPECT_EQ(32, InfoValue(info, "Depth")) << info;
    EXPECT_EQ(600, InfoValue(info, "Width"));

    // Opaque blue, one transparent pixel and one half-transparent red one
    // (premultiplied: red 0x80 at alpha 0x80).
    std::vector<uint8_t> frame(600 * 400 * 4);
    // Pixels are four bytes in the order B, G, R, A. Setting bytes 0 and 3 gives opaque blue.
    for (size_t i = 0; i < frame.size(); i += 4) {
        frame[i] = 0xFF;
        frame[i + 3] = 0xFF;
    }
    auto set = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
        // Rows are 600 pixels wide with no padding, so pixel (20, 10) starts at byte (10 * 600 +
        // 20) * 4 = 24080.
        uint8_t *p = &frame[(size_t)(y * 600 + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    };
    set(10, 10, 0, 0, 0, 0);
    set(20, 10, 0, 0, 0x80, 0x80);
    ASSERT_EQ(1, Backend->Present(window, frame.data(), 600, 400, 600 * 4));
    PumpFor(100);

    // import reads the colours (it drops alpha on this ImageMagick); xwd
    // dumps the window's own 32-bit pixels, alpha included.
    std::string dir = CoreTest_TempDir("x11import");
    // Starts as a failure value, so a status that was never written can't pass for success.
    int status = -1;
    std::string out =
        Shell("import -window " + Hex(after) + " -depth 8 rgb:" + dir + "/shot.rgb", &status);
    ASSERT_EQ(0, status) << out;
    std::string rgb = CoreTest_ReadFile(dir + "/shot.rgb");
    // Raw RGB has no header: exactly 720000 bytes means the whole 600x400 window was captured at
    // three bytes a pixel.
    ASSERT_EQ((size_t)600 * 400 * 3, rgb.size());
    auto colour = [&](int x, int y) {
        const uint8_t *p = (const uint8_t *)rgb.data() + (size_t)(y * 600 + x) * 3;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ((std::vector<int>{0, 0, 0xFF}), colour(0, 0));
    EXPECT_EQ((std::vector<int>{0x80, 0, 0}), colour(20, 10));  // not blended to black

    out = Shell("xwd -silent -id " + Hex(after) + " -out " + dir + "/shot.xwd", &status);
    ASSERT_EQ(0, status) << out;
    std::string xwd = CoreTest_ReadFile(dir + "/shot.xwd");
    // The fixed part of an xwd header is 25 words of four bytes. This check covers the word()
    // reads below, whose highest index is 19.
    ASSERT_GE(xwd.size(), 100u);
    // The header words are stored with the most significant byte first, whatever the byte order of
    // the pixels.
    auto word = [&](int index) {
        const uint8_t *p = (const uint8_t *)xwd.data() + index * 4;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    };
    ASSERT_EQ(32u, word(3));  // depth
    ASSERT_EQ(0u, word(7));   // least significant byte first: B, G, R, A
    // The pixels follow the header, whose size is in word 0 and includes the window name, and then
    // the colour table with 12 bytes for each of the word 19 entries. Word 12 is the length of a
    // row in bytes.
    size_t data = word(0) + (size_t)word(19) * 12, line = word(12);
    ASSERT_GE(xwd.size(), data + line * 400);
    // Uses the row length from the file rather than assuming 600 * 4. Alpha is the last of the
    // four bytes, hence the 3.
    auto alpha = [&](int x, int y) { return (uint8_t)xwd[data + (size_t)y * line + x * 4 + 3]; };
    EXPECT_EQ(0xFF, alpha(0, 0));
    EXPECT_EQ(0, alpha(10, 10));
    EXPECT_EQ(0x80, alpha(20, 10));

    // A popup that stays unlayered keeps the 24-bit visual.
    NativeWindow *popup = Open(NW_WS_POPUP, NW_WS_EX_TOOLWINDOW, "popup");
    Backend->Show(popup, NW_SW_SHOW);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(popup); }));
    EXPECT_EQ(24, InfoValue(Shell("xwininfo -id " + Hex(X11Window_GetXid(popup))), "Depth"));
}

// --- Input --------------------------------------------------------------------------------

TEST_F(X11WindowTest, ClicksAndWheelArriveAsMouseMessagesAtTheirClientPoint) {
    NativeWindow *window = Open(NW_WS_POPUP, 0, "mouse");
    ShowAndFocus(window);
    Messages.clear();
    Shell("xdotool mousemove 123 77 click 1");
    // The release comes last, so once it is there the press has been recorded as well.
    ASSERT_TRUE(PumpUntil([&] { return Find(NW_WM_LBUTTONUP) != NULL; }));
    const Received *down = Find(NW_WM_LBUTTONDOWN);
    ASSERT_NE(nullptr, down);
    EXPECT_EQ(123, NW_GET_X_LPARAM(down->LParam));
    EXPECT_EQ(77, NW_GET_Y_LPARAM(down->LParam));
    // A press reports its own button as already down, while the matching release below reports it
    // as already up.
    EXPECT_EQ((uintptr_t)NW_MK_LBUTTON, down->WParam & (NW_MK_LBUTTON | NW_MK_RBUTTON));
    EXPECT_EQ(0u, Find(NW_WM_LBUTTONUP)->WParam & NW_MK_LBUTTON);
    EXPECT_NE(nullptr,
              Find(NW_WM_SETCURSOR));  // before the mouse messages, as the page's cursor needs

    Messages.clear();
    // X delivers the wheel as buttons: 4 is a notch up and 5 a notch down. The backend has to turn
    // them into wheel messages with deltas of opposite sign.
    Shell("xdotool mousemove 200 100 click 3 click 4 click 5");
    ASSERT_TRUE(PumpUntil([&] { return Count(NW_WM_MOUSEWHEEL) == 2; }));
    const Received *right = Find(NW_WM_RBUTTONDOWN);
    ASSERT_NE(nullptr, right);
    EXPECT_EQ((uintptr_t)NW_MK_RBUTTON, right->WParam & NW_MK_RBUTTON);
    EXPECT_EQ(NW_WHEEL_DELTA, NW_GET_WHEEL_DELTA_WPARAM(Find(NW_WM_MOUSEWHEEL, 0)->WParam));
    EXPECT_EQ(-NW_WHEEL_DELTA, NW_GET_WHEEL_DELTA_WPARAM(Find(NW_WM_MOUSEWHEEL, 1)->WParam));
    EXPECT_EQ(200, NW_GET_X_LPARAM(Find(NW_WM_MOUSEWHEEL)->LParam));  // screen position
    EXPECT_EQ(0u, Count(NW_WM_LBUTTONDOWN));                          // a wheel notch is no click
}

TEST_F(X11WindowTest, KeysArriveWithTheControlStateOfTheirMoment) {
    NativeWindow *window = Open(NW_WS_POPUP, 0, "keys");
    Shell("xdotool mousemove 50 50");
    ShowAndFocus(window);
    Messages.clear();
    Shell("xdotool key ctrl+a");
    // Two releases are expected, A and Ctrl. Waiting for both also makes the later check that Ctrl
    // is up meaningful.
    ASSERT_TRUE(PumpUntil([&] { return Count(NW_WM_KEYUP) == 2; }));
    const Received *a = NULL;
    // The first key press in the list is Ctrl itself, so Find(NW_WM_KEYDOWN) would return the
    // wrong one.
    for (const Received &received : Messages)
        if (received.Message == NW_WM_KEYDOWN && received.WParam == 'A')
            a = &received;
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(a->Control);  // Ctrl was released only after, in the queue
    const Received *character = Find(NW_WM_CHAR);
    ASSERT_NE(nullptr, character);
    EXPECT_EQ(1u, character->WParam);  // Ctrl+A types 0x01
    EXPECT_EQ(0, Backend->IsKeyDown(NW_VK_CONTROL));

    struct Row {
        const char *Key;
        uintptr_t VirtualKey;
        bool Extended;
        uintptr_t Character;  // 0: none
    } rows[] = {
        {"Left", NW_VK_LEFT, true, 0},         {"KP_Enter", NW_VK_RETURN, true, 0x0D},
        {"Return", NW_VK_RETURN, false, 0x0D}, {"F5", NW_VK_F1 + 4, false, 0},
        {"shift+b", 'B', false, 'B'},          {"Delete", NW_VK_DELETE, true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Key);
        Messages.clear();
        Shell(std::string("xdotool key ") + row.Key);
        // Waits for the release of this particular key: "shift+b" also produces a release for
        // Shift, which mustn't end the wait.
        ASSERT_TRUE(PumpUntil([&] {
            for (const Received &received : Messages)
                if (received.Message == NW_WM_KEYUP && received.WParam == row.VirtualKey)
                    return true;
            return false;
        }));
        const Received *down = NULL;
        for (const Received &received : Messages)
            if (received.Message == NW_WM_KEYDOWN && received.WParam == row.VirtualKey)
                down = &received;
        ASSERT_NE(nullptr, down);
        EXPECT_EQ(row.Extended, (down->LParam & NW_KF_EXTENDED) != 0);
        // Messages was cleared for this row, so a character found here belongs to this key. Keys
        // such as Left and F5 must produce none, which compares as 0.
        const Received *typed = Find(NW_WM_CHAR);
        EXPECT_EQ(row.Character, typed != NULL ? typed->WParam : 0);
    }
}

// --- Close -----------------------------------------------------------------------------------

TEST_F(X11WindowTest, CloseRequestsReachTheProcedureWhichMayKeepTheWindow) {
    NativeWindow *window = Open(NW_WS_CAPTION | NW_WS_SYSMENU, 0, "closing");
    ShowAndFocus(window);
    unsigned long first = X11Window_GetXid(window);

    // The window manager's close button: WM_DELETE_WINDOW.
    Display *peer = XOpenDisplay(Server.Display.c_str());
    ASSERT_NE(nullptr, peer);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = first;
    event.xclient.message_type = XInternAtom(peer, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(peer, "WM_DELETE_WINDOW", False);
    // With an empty event mask, X sends the event to the client that created the window, whatever
    // events that client selected.
    XSendEvent(peer, first, False, NoEventMask, &event);
    XFlush(peer);
    XCloseDisplay(peer);
    ASSERT_TRUE(PumpUntil([&] { return Count(NW_WM_CLOSE) == 1; }));
    EXPECT_EQ(1, Backend->IsWindow(window));

    // xdotool destroys the X window outright: the procedure is asked as for
    // a close and, refusing, keeps a window on the screen.
    Shell("xdotool windowclose " + Hex(first));
    // Messages isn't cleared between the two requests, so this count includes the first close.
    ASSERT_TRUE(PumpUntil([&] { return Count(NW_WM_CLOSE) == 2; }));
    EXPECT_EQ(1, Backend->IsWindow(window));
    // The same handle now stands for a new X window. The search by name below shows that the new
    // window kept its title.
    EXPECT_NE(first, X11Window_GetXid(window));
    ASSERT_TRUE(PumpUntil([&] { return Viewable(window); }));
    std::string found = Shell("xdotool search --name '^closing$'");
    EXPECT_NE(std::string::npos, found.find(std::to_string(X11Window_GetXid(window)))) << found;

    // Passed on to the default procedure, a close destroys the window.
    CloseToDefault = true;
    // The id has to be fetched again, since the X window behind "first" no longer exists.
    Shell("xdotool windowclose " + Hex(X11Window_GetXid(window)));
    ASSERT_TRUE(PumpUntil([&] { return Count(NW_WM_DESTROY) == 1; }));
    EXPECT_EQ(0, Backend->IsWindow(window));
}

// --- Placement ------------------------------------------------------------------------------

TEST_F(X11WindowTest, AMoveFromOutsideIsOfferedAndUndoneWhenRefused) {
    NativeWindow *window = Open(NW_WS_POPUP, 0, "moving", 10, 20);
    ShowAndFocus(window);
    std::string id = Hex(X11Window_GetXid(window));

    Messages.clear();
    Shell("xdotool windowmove " + id + " 300 200");
    // The move message is sent after the offer, so waiting for it guarantees that the changing
    // message can be found as well.
    ASSERT_TRUE(PumpUntil([&] { return Find(NW_WM_MOVE) != NULL; }));
    const Received *changing = Find(NW_WM_WINDOWPOSCHANGING);
    ASSERT_NE(nullptr, changing);
    NativeRect rect;
    ASSERT_EQ(1, Backend->GetWindowRect(window, &rect));
    EXPECT_EQ(300, rect.Left);
    EXPECT_EQ(200, rect.Top);

    RefuseMoves = true;
    Messages.clear();
    Shell("xdotool windowmove " + id + " 500 400");
    ASSERT_TRUE(PumpUntil([&] { return Find(NW_WM_WINDOWPOSCHANGING) != NULL; }));
    // Gives a wrongly accepted move time to show up before the test claims there was none. The
    // position must still be the 300, 200 of the previous move.
    PumpFor(200);
    EXPECT_EQ(nullptr, Find(NW_WM_MOVE));
    std::string info = Shell("xwininfo -id " + id);
    EXPECT_EQ(300, InfoValue(info, "Absolute upper-left X")) << info;
    EXPECT_EQ(200, InfoValue(info, "Absolute upper-left Y"));

    // A burst of our own moves: the server's reports of the earlier ones
    // arrive late and must not be taken for moves from outside.
    RefuseMoves = false;
    Messages.clear();
    // Every step changes both position and size. The last one, i = 20, ends at x = 300 + 100 = 400
    // with a width of 620.
    for (int i = 1; i <= 20; i++)
        ASSERT_EQ(1, Backend->SetPos(window, 300 + i * 5, 200, 600 + i, 400 + i,
                                     NW_SWP_NOZORDER | NW_SWP_NOACTIVATE));
    // Time for the server's late reports to come in. If one were taken for an outside move, it
    // would push the counts below past 20 or pull the window back.
    PumpFor(300);
    EXPECT_EQ(20u, Count(NW_WM_WINDOWPOSCHANGING));
    EXPECT_EQ(20u, Count(NW_WM_SIZE));
    info = Shell("xwininfo -id " + id);
    EXPECT_EQ(400, InfoValue(info, "Absolute upper-left X")) << info;
    EXPECT_EQ(620, InfoValue(info, "Width"));

    // Our own placement: offered first, then applied with WM_SIZE.
    RefuseMoves = false;
    Messages.clear();
    ASSERT_EQ(1, Backend->SetPos(window, 40, 50, 700, 450, NW_SWP_NOACTIVATE));
    // Nothing has been pumped since SetPos, so this also shows that the size message is delivered
    // inside the call and doesn't wait in the queue.
    ASSERT_NE(nullptr, Find(NW_WM_SIZE));
    // A size message carries the width in the low half of LParam, where a mouse message has x, so
    // the same macro reads it.
    EXPECT_EQ(700, NW_GET_X_LPARAM(Find(NW_WM_SIZE)->LParam));
    PumpFor(100);
    info = Shell("xwininfo -id " + id);
    EXPECT_EQ(700, InfoValue(info, "Width"));
    EXPECT_EQ(40, InfoValue(info, "Absolute upper-left X"));
}

// --- Messages, timers, DPI -------------------------------------------------------------------

TEST_F(X11WindowTest, PostedMessagesTimersAndQuitComeInOrder) {
    NativeWindow *window = Open(NW_WS_POPUP, 0, "queue");
    ASSERT_EQ(1, Backend->Post(window, NW_WM_USER + 7, 1, 2));
    ASSERT_EQ(1, Backend->Post(window, NW_WM_USER + 8, 3, 4));
    ASSERT_EQ(1, Backend->SetTimer(window, 1001, 20));
    // Post only queues, so this drops the messages from creating the window but not the two posted
    // ones, which must then come first.
    Messages.clear();
    ASSERT_TRUE(PumpUntil([&] { return Count(NW_WM_TIMER) >= 2; }));
    ASSERT_GE(Messages.size(), 4u);
    EXPECT_EQ(NW_WM_USER + 7, Messages[0].Message);
    EXPECT_EQ(NW_WM_USER + 8, Messages[1].Message);
    EXPECT_EQ(1001u, Find(NW_WM_TIMER)->WParam);
    ASSERT_EQ(1, Backend->KillTimer(window, 1001));
    Messages.clear();
    // Five periods of the 20 ms timer, so a timer that was still alive would have fired.
    PumpFor(100);
    EXPECT_EQ(0u, Count(NW_WM_TIMER));

    ASSERT_EQ(1, Backend->PostQuit(0));
    NativeMessage message;
    // The quit is reported once as -1. The next Get finds the queue empty and returns 0.
    EXPECT_EQ(-1, Backend->Get(&message, 1000));
    EXPECT_EQ(0, Backend->Get(&message, 0));

    // Destroyed windows take their queued messages with them.
    ASSERT_EQ(1, Backend->Post(window, NW_WM_USER + 9, 0, 0));
    ASSERT_EQ(1, Backend->Destroy(window));
    // Removes what Destroy itself sent. The posted message must then not turn up while pumping.
    Messages.clear();
    PumpFor(50);
    EXPECT_EQ(0u, Count(NW_WM_USER + 9));
    EXPECT_EQ(0, Backend->Post(window, NW_WM_USER, 0, 0));
}

TEST_F(X11WindowTest, DpiComesFromXftDpiElse96) {
    uint32_t dpiX = 0, dpiY = 0;
    NativeWindow *window = Open(NW_WS_POPUP, 0, "dpi");
    ASSERT_EQ(1, Backend->GetDpi(window, &dpiX, &dpiY));
    EXPECT_EQ(96u, dpiX);
    EXPECT_EQ(96u, dpiY);

    Display *peer = XOpenDisplay(Server.Display.c_str());
    ASSERT_NE(nullptr, peer);
    // Xft.dpi is deliberately not the first entry: the reader has to find it by name among other
    // resources.
    const char *resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
    XChangeProperty(peer, DefaultRootWindow(peer), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, (const unsigned char *)resources, (int)strlen(resources));
    // Ensures the server has the property before the next connection is opened.
    XSync(peer, False);
    // Xlib fetches the resource string when a connection is opened, so only a connection made
    // after the change is certain to see it.
    Display *fresh = XOpenDisplay(Server.Display.c_str());
    EXPECT_EQ(144, X11Display_ReadDpi(fresh));
    XCloseDisplay(fresh);
    // Later tests may use the same server, where a leftover value would spoil the expected default
    // of 96.
    XDeleteProperty(peer, DefaultRootWindow(peer), XA_RESOURCE_MANAGER);
    XCloseDisplay(peer);
}

TEST_F(X11WindowTest, IconsBecomeNetWmIconWithStraightAlpha) {
    NativeWindow *window = Open(NW_WS_POPUP, 0, "icons");
    // The input is premultiplied and in B, G, R, A order. Undoing it for red gives 0x40 * 255 /
    // 0x80 = 127.5, rounded to 0x80, so the ARGB value is 0x80800000, or 2155872256 in decimal.
    uint8_t pixels[2 * 1 * 4] = {0, 0, 0x40, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};  // half red, white
    NativeIcon icon = {2, 1, pixels};
    ASSERT_EQ(1, Backend->SetIcon(window, NW_ICON_SMALL, &icon));
    std::string props =
        Shell("xprop -id " + Hex(X11Window_GetXid(window)) + " -notype 32c _NET_WM_ICON");
    // width, height, then ARGB: red 0x40 at alpha 0x80 is 0x80 straight.
    EXPECT_NE(std::string::npos, props.find("2, 1, 2155872256, 4294967295")) << props;
    // Passing no icon must delete the property, not leave an empty one behind.
    ASSERT_EQ(1, Backend->SetIcon(window, NW_ICON_SMALL, NULL));
    props = Shell("xprop -id " + Hex(X11Window_GetXid(window)) + " _NET_WM_ICON");
    EXPECT_NE(std::string::npos, props.find("not found")) << props;
}

// --- Popup menus ------------------------------------------------------------------------

bool PopupAt(int x, int y, int *width, int *height) {
    return Xvfb_WindowAt(x, y, width, height);
}

TEST_F(X11WindowTest, PopupMenusReportTheChosenItemAsACommand) {
    // The owner sits well away from 100, 100, where the menus open, so PopupAt can't mistake it
    // for a menu.
    NativeWindow *window = Open(NW_WS_POPUP, 0, "menu owner", 500, 500);
    ShowAndFocus(window);
    NativeMenu *inner = NULL, *menu = NULL;
    ASSERT_EQ(1, NativeMenu_Create(&inner));
    NativeMenu_Append(inner, 21, "Inner", 0, NULL);
    ASSERT_EQ(1, NativeMenu_Create(&menu));
    NativeMenu_Append(menu, 11, "First", 0, NULL);
    NativeMenu_Append(menu, 0, NULL, 0, NULL);
    NativeMenu_Append(menu, 12, "Second \xC3\xA9", 1, NULL);
    // The submenu goes along with its item: from here on the test deletes only the outer menu.
    NativeMenu_Append(menu, 13, "More", 0, inner);

    ASSERT_EQ(1, Backend->TrackMenu(window, menu, 100, 100));
    NativeMenu_Delete(&menu);  // the open menu is a copy
    int width = 0, height = 0;
    ASSERT_TRUE(PumpUntil([&] { return PopupAt(100, 100, &width, &height); }));
    // Takes off 2 pixels of border and 7 for the separator, then splits the rest among three
    // items. A height of 69 would give lines of 20.
    int line = (height - 2 - 7) / 3;  // three items and a separator
    ASSERT_GT(line, 8);
    // Gives the screen y of an item's middle; index 1 is the separator. With lines of 20, index 2
    // gives 100 + 1 + 20 + 7 + 10 = 138 and index 3 gives 158.
    auto itemY = [&](int index) {
        return 100 + 1 + (index >= 2 ? (index - 1) * line + 7 : index * line) + line / 2;
    };
    Messages.clear();
    Shell("xdotool mousemove 110 " + std::to_string(itemY(2)) + " click 1");
    ASSERT_TRUE(PumpUntil([&] { return Find(NW_WM_COMMAND) != NULL; }));
    EXPECT_EQ(12u, Find(NW_WM_COMMAND)->WParam);
    ASSERT_TRUE(PumpUntil([&] { return !PopupAt(100, 100, &width, &height); }));

    // A submenu opens on hover, to the right of its item.
    ASSERT_EQ(1, NativeMenu_Create(&menu));
    NativeMenu_Create(&inner);
    NativeMenu_Append(inner, 21, "Inner", 0, NULL);
    NativeMenu_Append(menu, 11, "First", 0, NULL);
    NativeMenu_Append(menu, 0, NULL, 0, NULL);
    NativeMenu_Append(menu, 12, "Second", 1, NULL);
    NativeMenu_Append(menu, 13, "More", 0, inner);
    ASSERT_EQ(1, Backend->TrackMenu(window, menu, 100, 100));
    ASSERT_TRUE(PumpUntil([&] { return PopupAt(100, 100, &width, &height); }));
    Messages.clear();
    Shell("xdotool mousemove 110 " + std::to_string(itemY(3)));
    int subWidth = 0, subHeight = 0;
    // The submenu should overlap its parent's right edge by two pixels and start level with the
    // top of the item. Taking half a line off the middle gives that top: 158 - 10 = 148 with lines
    // of 20.
    int subX = 100 + width - 2, subY = itemY(3) - line / 2;
    ASSERT_TRUE(PumpUntil([&] { return PopupAt(subX, subY, &subWidth, &subHeight); }));
    Shell("xdotool mousemove " + std::to_string(subX + 10) + " " + std::to_string(subY + line / 2) +
          " click 1");
    ASSERT_TRUE(PumpUntil([&] { return Find(NW_WM_COMMAND) != NULL; }));
    EXPECT_EQ(21u, Find(NW_WM_COMMAND)->WParam);

    // A press outside and Escape dismiss without a command.
    for (const char *dismiss : {"mousemove 700 700 click 1", "key Escape"}) {
        SCOPED_TRACE(dismiss);
        ASSERT_EQ(1, Backend->TrackMenu(window, menu, 100, 100));
        ASSERT_TRUE(PumpUntil([&] { return PopupAt(100, 100, &width, &height); }));
        Messages.clear();
        Shell(std::string("xdotool ") + dismiss);
        ASSERT_TRUE(PumpUntil([&] { return !PopupAt(100, 100, &width, &height); }));
        // A command sent just after the popup disappeared would be caught here.
        PumpFor(50);
        EXPECT_EQ(nullptr, Find(NW_WM_COMMAND));
    }
    NativeMenu_Delete(&menu);
}

// --- Tray -------------------------------------------------------------------------------------

class X11TrayTest : public X11WindowTest {
   protected:
    void TearDown() override {
        // Runs even for tests that never started a tray, and before the base class shuts the
        // backend down.
        Tray.Stop();
        X11WindowTest::TearDown();
    }
    bool StartTray() { return Tray.Start(Server.Display); }
    std::string TopLevel(const std::string &id) { return Xvfb_TopLevel(id); }
    TrayServer Tray;
};

TEST_F(X11TrayTest, WithoutATrayIconsAreNotSupported) {
    NativeWindow *window = Open(NW_WS_POPUP, 0, "no tray");
    uint8_t pixels[4] = {0, 0, 0xFF, 0xFF};
    NativeIcon icon = {1, 1, pixels};
    // Clears the last error first, so the code checked below must come from this call.
    Platform_SetLastError(0);
    EXPECT_EQ(0, Backend->TrayIcon(window, NW_TRAY_ADD, 128, NW_WM_USER + 2, &icon, "tip"));
    EXPECT_EQ((uint32_t)PLATFORM_ERROR_NOT_SUPPORTED, Platform_GetLastError());
    EXPECT_EQ(0, Backend->TrayIcon(window, NW_TRAY_DELETE, 128, 0, NULL, NULL));
}

TEST_F(X11TrayTest, AnIconDocksReportsClicksAndUndocks) {
    if (!StartTray())
        GTEST_SKIP() << "no trayer";
    NativeWindow *window = Open(NW_WS_POPUP, 0, "tray owner");
    std::vector<uint8_t> pixels(16 * 16 * 4, 0xFF);  // opaque white
    NativeIcon icon = {16, 16, pixels.data()};
    ASSERT_EQ(1, Backend->TrayIcon(window, NW_TRAY_ADD, 128, NW_WM_USER + 2, &icon, "tip"));
    PumpFor(300);

    // Our icon window now sits in the tray's tree: its top-level ancestor
    // is trayer's window, whose tree lists it, and it is viewable there.
    std::string iconId = Hex(X11Window_GetTrayXid(window));
    std::string top;
    // Docking takes place in another process, so the tree is polled. Until then the icon window is
    // its own top-level window, which is why top must differ from it. The final value of top is
    // used further down.
    ASSERT_TRUE(PumpUntil([&] {
        top = TopLevel(iconId);
        return !top.empty() && top != iconId &&
               Shell("xwininfo -id " + iconId).find("IsViewable") != std::string::npos;
    })) << Shell("xwininfo -root -tree");
    EXPECT_NE(std::string::npos, Shell("xprop -id " + top + " WM_CLASS").find("\"trayer\""));
    // The space after the id stops it from matching a longer id that begins with the same digits.
    EXPECT_NE(std::string::npos, Shell("xwininfo -tree -id " + top).find(iconId + " "));

    // Clicks at its centre arrive as the window's tray messages.
    std::string info = Shell("xwininfo -id " + iconId);
    int x = InfoValue(info, "Absolute upper-left X") + InfoValue(info, "Width") / 2;
    int y = InfoValue(info, "Absolute upper-left Y") + InfoValue(info, "Height") / 2;
    Messages.clear();
    // The 0.7 second pause keeps the single click from pairing with the next one, while the 80 ms
    // gap makes the following two a double click.
    Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
          " click 1 sleep 0.7 click --repeat 2 --delay 80 1 click 3");
    // Eight messages: two for the single click, four for the double click and two for the right
    // click.
    ASSERT_TRUE(PumpUntil([&] { return Count(NW_WM_USER + 2) >= 8; }));
    std::vector<intptr_t> mouse;
    for (const Received &received : Messages)
        if (received.Message == NW_WM_USER + 2) {
            EXPECT_EQ(128u, received.WParam);
            mouse.push_back(received.LParam);
        }
    // These are the Win32 mouse codes. The second press of the double click arrives as 0x203 in
    // place of another 0x201, and its release is an ordinary 0x202.
    EXPECT_EQ((std::vector<intptr_t>{0x201, 0x202, 0x201, 0x202, 0x203, 0x202, 0x204, 0x205}),
              mouse);

    // A new image keeps the icon docked; removing it undocks.
    std::vector<uint8_t> red(8 * 8 * 4, 0);
    // Bytes 2 and 3 are red and alpha, so this is opaque red. The image also changes size, from
    // 16x16 to 8x8.
    for (size_t i = 0; i < red.size(); i += 4) red[i + 2] = red[i + 3] = 0xFF;
    NativeIcon other = {8, 8, red.data()};
    EXPECT_EQ(1, Backend->TrayIcon(window, NW_TRAY_MODIFY, 128, 0, &other, "tip"));
    ASSERT_EQ(1, Backend->TrayIcon(window, NW_TRAY_DELETE, 128, 0, NULL, NULL));
    ASSERT_TRUE(PumpUntil([&] {
        return Shell("xwininfo -tree -id " + top).find(iconId + " ") == std::string::npos;
    }));
}

// The platform's calls go to the chosen desktop: the window's title is the
// tip, and without an icon of its own the window still gets one.
TEST_F(X11TrayTest, PlatformCallsDockTheWindowsIconOnTheX11Desktop) {
    // The Platform_ calls take no backend argument, so the one they use must be selected first.
    ASSERT_EQ(1, NativeWindow_SelectBackend("x11"));
    NativeWindow *window = Open(NW_WS_POPUP, 0, "platform tray");
    Platform_SetLastError(0);
    // Runs before StartTray on purpose: the failed attempt must not stop the later one from
    // succeeding.
    EXPECT_EQ(0, Platform_AddTrayIcon(window, NULL));  // no tray yet
    EXPECT_EQ((uint32_t)PLATFORM_ERROR_NOT_SUPPORTED, Platform_GetLastError());
    if (!StartTray())
        GTEST_SKIP() << "no trayer";
    ASSERT_EQ(1, Platform_AddTrayIcon(window, NULL));
    std::string iconId = Hex(X11Window_GetTrayXid(window));
    ASSERT_TRUE(PumpUntil([&] {
        std::string top = TopLevel(iconId);
        return !top.empty() && top != iconId;
    }));
    EXPECT_NE(std::string::npos,
              Shell("xprop -id " + iconId + " _NET_WM_NAME").find("\"platform tray\""));
    // The refused second call must leave the first icon in place, since the removal below still
    // succeeds.
    EXPECT_EQ(0, Platform_AddTrayIcon(window, NULL));  // one icon per window
    ASSERT_EQ(1, Platform_RemoveTrayIcon(window));
    // Removal must also forget the icon's X window, and a second removal then has nothing to
    // remove and fails.
    EXPECT_EQ(None, X11Window_GetTrayXid(window));
    EXPECT_EQ(0, Platform_RemoveTrayIcon(window));
}

}  // namespace
