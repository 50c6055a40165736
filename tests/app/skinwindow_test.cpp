// Skin windows on the in-memory desktop with the recording browser engine:
// configuration and states, frames and sizes, the first-show DPI rule,
// icons, closing with page objects alive, painting and transparency, keys,
// the notification area, DPI changes and the taskbar.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "app/skinfile.h"
#include "app/skinwindow.h"
#include "browser/fakebrowser.h"
#include "browser/webbrowser.h"
#include "core/dictionary.h"
#include "docs/json.h"
#include "platform/nativewindow-mem.h"
#include "platform/nativewindow.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"

namespace {

// The frames of the in-memory desktop: "Normal" 3/26, "Resizable" 8/31.
const int32_t kNormalFrameWidth = 6, kNormalFrameHeight = 29;

// Points at the running fixture's Seen vector between SetUp and TearDown and is null otherwise.
// RecordEvent is a plain callback without a fixture pointer of its own type, so it reaches the
// list through here.
std::vector<std::string> *Events = nullptr;

// Turns one notification into one text line, the name followed by its info dictionary as JSON, for
// instance 'Close {"frameNotification":true}'. Tests compare these lines literally, so the spacing
// and the key order of the JSON are part of what they check.
int RecordEvent(void *, const char *, const char *name, const char *, Dictionary *info) {
    std::string line = name;
    if (info != nullptr) {
        JSON *json = nullptr;
        Json_Create(&json);
        Json_SetDictionary(json, info);
        char text[512];
        int32_t length = 0;
        // One byte of the buffer is held back because the terminator is written at text[length]
        // afterwards. When the JSON does not fit or cannot be written, the line keeps the bare
        // event name.
        if (Json_WriteBuffer(json, text, sizeof(text) - 1, &length)) {
            text[length] = 0;
            line += std::string(" {") + text + "}";
        }
        Json_Delete(&json);
    }
    // Events is null outside a running test, and a notification arriving then is dropped.
    if (Events != nullptr)
        Events->push_back(line);
    return 1;
}

// SetUp and TearDown both walk this list, so each observer added is also removed. An event missing
// here never reaches Seen, and the tests that compare the whole of Seen would not notice it.
const char *const kEventNames[] = {"Activate", "Deactivate", "MouseLeave", "Minimize",
                                   "Restore",  "Show",       "Hide",       "Close",
                                   "Size",     "Move",       "BeginMove",  "EndMove",
                                   "Shutdown", "Sleep",      "Wake",       "ContextMenuSelect"};

// Page objects bound to a window, as the interop manager counts them.
struct PageObject {
    int Alive;
};
// Interop instances hold raw pointers to these elements as their user context. The vector must
// therefore not reallocate while instances live, which is why SetUp reserves 16 places; the test
// that creates the most adds 0+1+2+3 = 6.
std::vector<PageObject> PageObjects;

int32_t PageObject_Invoke(void *, Dictionary *, Dictionary *) {
    return 1;
}
// The argument is the address of the caller's pointer, which is cleared here. The element stays in
// PageObjects until the next SetUp, so the pointers to the other elements keep their meaning.
int32_t PageObject_Release(void *handle) {
    *(PageObject **)handle = nullptr;
    return 0;
}
// Factory given to Interop_AddHostLibrary. On success it fills the id buffer and hands back the
// callbacks and the user context; there is no process callback, so that pointer is set to null.
int32_t PageObject_Create(const char *className, char *instanceId, int32_t size, void *,
                          InteropPostCallback, InteropInvokeFunction *invoke,
                          InteropReleaseFunction *release, InteropProcessFunction *process,
                          void **userContext) {
    // Returning 0 for a foreign class name declines it before anything is stored or any output is
    // written.
    if (strcmp(className, "Test.PageObject") != 0)
        return 0;
    PageObjects.push_back(PageObject{1});
    Interop_GenerateInstanceId(instanceId, size);
    *invoke = PageObject_Invoke;
    *release = PageObject_Release;
    *process = nullptr;
    *userContext = &PageObjects.back();
    return 1;
}
// Fills both parameterless callback places in the Interop_AddHostLibrary call, where nothing needs
// to be done.
int32_t PageObject_Nothing(void) {
    return 1;
}
int32_t PageObject_SetOverride(const char *, void *) {
    return 1;
}
int32_t PageObject_SetOption(const char *, const char *) {
    return 1;
}

// An 8-bit RGBA PNG of straight pixels (R, G, B, A per pixel), written
// without our own encoder.
std::string MakePng(int32_t width, int32_t height, const std::vector<uint8_t> &rgba) {
    // PNG compresses its scanlines as one stream, each preceded by a filter byte. A 64 by 32 image
    // gives 32 rows of 1 + 256 bytes, so raw grows to 8224 bytes.
    std::string raw;
    for (int32_t y = 0; y < height; y++) {
        // Filter type 0 means the row is stored unfiltered, so the pixel bytes can follow
        // unchanged.
        raw.push_back(0);
        // The vector must hold width * height * 4 bytes, as no length is checked here. The cast
        // makes the offset a size_t calculation instead of a 32-bit one.
        raw.append((const char *)&rgba[(size_t)y * width * 4], (size_t)width * 4);
    }
    // compressBound gives the largest size the result can have. compress then overwrites
    // packedSize with the real size, and the string is cut to that so no padding ends up in the
    // IDAT chunk.
    uLongf packedSize = compressBound(raw.size());
    std::string packed(packedSize, '\0');
    compress((Bytef *)&packed[0], &packedSize, (const Bytef *)raw.data(), raw.size());
    packed.resize(packedSize);
    // Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, while
    // the CRC covers type and data but not the length.
    auto chunk = [](const char *type, const std::string &data) {
        std::string out;
        uint32_t length = (uint32_t)data.size();
        // PNG integers are big-endian, so the highest byte goes first: a length of 13 becomes 00
        // 00 00 0D.
        for (int i = 3; i >= 0; i--) out.push_back((char)(length >> (8 * i)));
        std::string body = std::string(type, 4) + data;
        out += body;
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size());
        for (int i = 3; i >= 0; i--) out.push_back((char)(crc >> (8 * i)));
        return out;
    };
    std::string ihdr;
    for (uint32_t v : {(uint32_t)width, (uint32_t)height})
        for (int i = 3; i >= 0; i--) ihdr.push_back((char)(v >> (8 * i)));
    // Bit depth 8 and colour type 6 (RGBA), then three zero bytes for compression, filter and
    // interlace. The explicit length 5 is needed because a string built from the bare literal
    // would stop at the first zero byte.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) +
           chunk("IEND", "");
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Occurrences(const std::string &text, const std::string &part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Runs each test against the in-memory desktop, the recording browser and the manual clock, with a
// fresh skin folder and log. A test usually calls Open, sends messages through MemDesktop and then
// compares the recorded browser calls, the events in Seen, the log or the desktop's own state.
class SkinWindowTest : public CoreTest {
   protected:
    SkinWindowTest() : CoreTest(0, "interop") {}
    void SetUp() override {
        // The clock is switched to manual before the base class sets up. From then on time moves
        // only when a test advances it, in milliseconds, so timeouts and rate limits give the same
        // result on each run.
        ManualClock_Start(1000000);
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("skin");
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        // The backend is selected before the desktop, browser and window class are prepared, as
        // the tests fetch it later through NativeWindow_GetBackend.
        ASSERT_EQ(1, NativeWindow_SelectBackend("mem"));
        MemDesktop_Reset();
        FakeBrowser_Reset();
        ASSERT_EQ(1, WebBrowser_Init(FakeBrowser_GetInterface()));
        SkinFile_Init();
        ASSERT_EQ(1, SkinFile_SetSkin(Dir.c_str()));
        // The name matters beyond registration: the notification area test expects the window tag
        // to be the CRC of exactly this text.
        SkinWindow_RegisterClass("Test App");
        // Set before the observers are added, so an event cannot arrive while there is no list to
        // take it.
        Events = &Seen;
        for (const char *name : kEventNames)
            NotificationCenter_AddObserver("SkinWindow", name, this, RecordEvent);
        PageObjects.clear();
        // Reserved up front because PageObject_Create hands out addresses of elements; see
        // PageObjects.
        PageObjects.reserve(16);
        ASSERT_NE(nullptr, Interop_AddHostLibrary("pageobjects", PageObject_Nothing,
                                                  PageObject_Nothing, PageObject_Create,
                                                  PageObject_SetOverride, PageObject_SetOption));
    }
    void TearDown() override {
        // The instances were created with Window as their owner, so they are released and
        // processed while that window still exists.
        for (const std::string &id : Objects) Interop_ReleaseInstance(id.c_str());
        Interop_Process();
        // Covers tests that leave their window open and those that stopped early at a failed
        // ASSERT. The observers are still registered here, so events fired by the release are
        // recorded rather than lost.
        if (Window != nullptr)
            Class_Release(&Window);
        for (const char *name : kEventNames)
            NotificationCenter_RemoveObserver("SkinWindow", name, this, RecordEvent);
        // Seen is destroyed with the fixture, so the global pointer must not outlive it.
        Events = nullptr;
        SkinWindow_UnregisterClass();
        WebBrowser_Shutdown();
        SkinFile_Deinit();
        MemDesktop_Reset();
        // The first-show test finishes with a DPI of 0. Without going back to 96, the sizes
        // expected by the tests that follow would no longer hold.
        MemDesktop_SetDpi(96, 96);
        Debug_SetFlags(nullptr, 0);
        FakeBrowser_Reset();
        // The base class goes last, mirroring SetUp, since the shutdown calls above still work on
        // what it set up.
        CoreTest::TearDown();
    }

    // Returns the log of the whole test so far, not just the latest lines. Loops that look for a
    // message that can repeat must therefore count from a baseline or search for text unique to
    // the round.
    std::string Log() {
        char name[1024] = {0};
        Debug_GetLogFileName(name, sizeof(name));
        // The debug module is asked for the file it really writes to; LogPath serves only when it
        // reports no name.
        return CoreTest_ReadFile(name[0] != 0 ? name : LogPath);
    }
    void Write(const std::string &name, const std::string &data) {
        CoreTest_WriteFile(Dir + "/" + name, data);
    }
    // Steps until the window reaches state (or closes); the step count.
    int StepTo(int32_t state, int limit = 50) {
        // Each round advances the window's state machine once and then delivers the messages that
        // produced. The comparison is "at least", so a later state also ends the loop, and -1
        // means the limit ran out.
        for (int i = 1; i <= limit; i++) {
            SkinWindow_Step(Window);
            MemDesktop_Pump();
            if (SkinWindow_GetState(Window) >= state)
                return i;
        }
        return -1;
    }
    // A running window of the configuration.
    void Open(const std::string &config, int32_t state = SKINWINDOW_STATE_RUNNING) {
        // The ASSERT macros return from the function they stand in, so this helper has to stay
        // void. A failure here ends the helper but not the calling test.
        Write("main.json", config);
        ASSERT_EQ(1, SkinWindow_Create(&Window));
        ASSERT_EQ(1, SkinWindow_Open(Window, "main.json"));
        ASSERT_GT(StepTo(state), 0) << Log();
        // StepTo accepts any later state, so a window that closed instead of running would get
        // past the line above. The equality catches that and prints the log.
        ASSERT_EQ(state, SkinWindow_GetState(Window)) << Log();
        // A cached copy, taken once the state is reached. It goes stale when the window is
        // released or destroyed, until the next Open replaces it.
        Handle = SkinWindow_GetHandle(Window);
    }
    // Creates instances owned by Window and remembers their ids, so that the test or TearDown can
    // release them later. Needs a window to be open.
    void AddPageObjects(int count) {
        for (int i = 0; i < count; i++) {
            char id[INTEROP_INSTANCEIDSIZE] = "";
            ASSERT_EQ(1, Interop_NewInstance("Test.PageObject", id, 0, Window, nullptr));
            Objects.push_back(id);
        }
    }
    // Counts recorded events that begin with the prefix. "Shutdown" matches whatever info follows,
    // while "Activate" does not match "Deactivate" because only the start of the line is compared.
    int Count(const std::string &prefix) {
        int n = 0;
        for (const std::string &e : Seen) n += e.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // Outer rectangle in screen coordinates, frame included. It stays all zero if the backend does
    // not fill it.
    NativeRect Rect() {
        NativeRect rect = {0, 0, 0, 0};
        NativeWindow_GetBackend()->GetWindowRect(Handle, &rect);
        return rect;
    }
    // A client rectangle starts at 0,0, so the tests read Right as the width and Bottom as the
    // height.
    NativeRect Client() {
        NativeRect rect = {0, 0, 0, 0};
        NativeWindow_GetBackend()->GetClientRect(Handle, &rect);
        return rect;
    }
    std::string Frame() {
        char name[32] = "";
        SkinWindow_GetFrame(Window, name, sizeof(name));
        return name;
    }
    // Posts and pumps in one go, so the resulting browser call is already recorded when this
    // returns.
    void Key(uint32_t message, int32_t key, intptr_t lParam = 0) {
        MemDesktop_Post(Handle, message, (uintptr_t)key, lParam);
        MemDesktop_Pump();
    }

    std::string Dir, LogPath;
    SkinWindow *Window = nullptr;
    NativeWindow *Handle = nullptr;
    // Filled by RecordEvent through Events. Tests clear it when they want to judge only what comes
    // next.
    std::vector<std::string> Seen;
    // Ids of page objects not yet released. Whoever releases them must also clear the list, or
    // TearDown releases them again.
    std::vector<std::string> Objects;
};

// 429 * 144 / 96 is 643.5 and becomes 644, and the negative forms become -644, so halves move away
// from zero. A zero denominator and a result beyond 32 bits both give -1. INT32_MAX * 96 / 96 must
// still come out exact, which needs an intermediate product wider than 32 bits.
TEST(SkinWindowMulDiv, RoundsHalfAwayFromZero) {
    struct {
        int32_t Number, Numerator, Denominator, Result;
    } cases[] = {
        {429, 144, 96, 644},
        {-429, 144, 96, -644},
        {429, -144, 96, -644},
        {600, 144, 96, 900},
        {5, 1, 2, 3},
        {-5, 1, 2, -3},
        {7, 1, 3, 2},
        {-7, 1, 3, -2},
        {1, 1, 0, -1},
        {INT32_MAX, 2, 1, -1},
        {INT32_MAX, 96, 96, INT32_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.Result, SkinWindow_MulDiv(c.Number, c.Numerator, c.Denominator))
            << c.Number << "*" << c.Numerator << "/" << c.Denominator;
}

TEST_F(SkinWindowTest, WithoutSpriteSheetTheNativeWindowComesInTheParsingStepThenThePageLoads) {
    // The delay keeps the window in the embedding state long enough to look at it before the page
    // is loaded.
    FakeBrowser_SetEmbedDelay(2);
    Write("main.json", "{\"Title\":\"A &amp; B\",\"Url\":\"http://x/index.html\"}");
    ASSERT_EQ(1, SkinWindow_Create(&Window));
    ASSERT_EQ(1, SkinWindow_Open(Window, "main.json"));
    int steps = 0;
    // Stops at the first state after reading the configuration. The cap of 20 turns a window that
    // never gets on into a failed expectation instead of an endless loop.
    while (SkinWindow_GetState(Window) == SKINWINDOW_STATE_READCONFIG && steps < 20) {
        SkinWindow_Step(Window);
        steps++;
    }
    EXPECT_EQ(SKINWINDOW_STATE_EMBEDDING, SkinWindow_GetState(Window));
    Handle = SkinWindow_GetHandle(Window);
    ASSERT_NE(nullptr, Handle);
    EXPECT_EQ(1, MemDesktop_GetWindowCount());
    // Minimum client size plus the frame, centred on the primary screen.
    NativeRect rect = Rect();
    EXPECT_EQ(600 + kNormalFrameWidth, rect.Right - rect.Left);
    EXPECT_EQ(400 + kNormalFrameHeight, rect.Bottom - rect.Top);
    // With the frame the window is 606 by 429, so it sits at (1920 - 606) / 2 = 657 and, after
    // integer division, (1080 - 429) / 2 = 325.
    EXPECT_EQ((1920 - 606) / 2, rect.Left);
    EXPECT_EQ((1080 - 429) / 2, rect.Top);
    EXPECT_FALSE(NativeWindow_GetBackend()->IsVisible(Handle));
    // The window exists but is hidden, and nothing may be loaded until the browser has been
    // embedded.
    EXPECT_EQ(0, FakeBrowser_CountCalls("Navigate"));
    ASSERT_GT(StepTo(SKINWINDOW_STATE_RUNNING), 0);
    EXPECT_EQ(1, FakeBrowser_CountCalls("Navigate http://x/index.html"));
    // The browser gets the client size, not the outer 606 by 429.
    EXPECT_EQ(1, FakeBrowser_CountCalls("SetSize 600 400"));
    char title[64];
    NativeWindow_GetBackend()->GetTitle(Handle, title, sizeof(title));
    EXPECT_STREQ("A &amp; B", title);  // the configured title is not decoded
    // Unlike the configured title, one set by this call is decoded for the native window, while
    // SkinWindow_GetTitle still returns the text as it was passed in.
    SkinWindow_SetTitle(Window, "C &amp; D");
    NativeWindow_GetBackend()->GetTitle(Handle, title, sizeof(title));
    EXPECT_STREQ("C & D", title);
    SkinWindow_GetTitle(Window, title, sizeof(title));
    EXPECT_STREQ("C &amp; D", title);
}

// Each case breaks the start at a different point: no configuration, broken JSON, a missing sheet,
// a sheet that is no image, and a sheet named by a URL. All of them must end closed, without a
// native window and with their own log line.
TEST_F(SkinWindowTest, FailuresBeforeThePageCloseWithoutAWindow) {
    struct Case {
        const char *Config;
        const char *SpriteName;
        std::string Sprite;
        const char *Line;
    } cases[] = {
        {nullptr, nullptr, "", "Failed opening main.json\n"},
        {"{", nullptr, "", "Unable to parse main.json\n"},
        {"{\"SpriteSheet\":\"s.png\"}", nullptr, "", "Failed opening sprite sheet s.png\n"},
        {"{\"SpriteSheet\":\"s.png\"}", "s.png", "not an image",
         "Failed creating sprite sheet s.png\n"},
        {"{\"SpriteSheet\":\"http://elsewhere/s.png\"}", nullptr, "",
         "Failed opening sprite sheet http://elsewhere/s.png\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line);
        // The cases share one folder, so files of the previous round are removed first. Otherwise
        // the missing-file cases could find a leftover main.json or s.png.
        std::remove((Dir + "/main.json").c_str());
        std::remove((Dir + "/s.png").c_str());
        if (c.Config != nullptr)
            Write("main.json", c.Config);
        if (c.SpriteName != nullptr)
            Write(c.SpriteName, c.Sprite);
        ASSERT_EQ(1, SkinWindow_Create(&Window));
        // The result is left unchecked, since what counts is the state reached by stepping and the
        // logged line.
        SkinWindow_Open(Window, "main.json");
        EXPECT_GT(StepTo(SKINWINDOW_STATE_CLOSED), 0);
        // A closed window answers 0, which tells the caller to stop stepping it.
        EXPECT_EQ(0, SkinWindow_Step(Window));
        EXPECT_EQ(nullptr, SkinWindow_GetHandle(Window));
        EXPECT_EQ(0, MemDesktop_GetWindowCount());
        // The log still holds the lines of earlier cases. The search stays valid because every
        // case expects a different text.
        EXPECT_NE(std::string::npos, Log().find(c.Line)) << Log();
        Class_Release(&Window);
    }
}

// The timeout is given in seconds and applies only to a window that is neither shown nor marked as
// loaded. Zero switches it off.
TEST_F(SkinWindowTest, LoadTimeoutClosesAHiddenWindowOnlyWhenSet) {
    struct Case {
        const char *Config;
        bool Show, Loaded, Closes;
    } cases[] = {
        {"{\"LoadTimeout\":5}", false, false, true},
        {"{\"LoadTimeout\":0}", false, false, false},
        {"{\"LoadTimeout\":5}", true, false, false},
        {"{\"LoadTimeout\":5}", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Config + std::string(c.Show ? " shown" : "") + (c.Loaded ? " loaded" : ""));
        Open(c.Config);
        if (c.Show)
            SkinWindow_Show(Window);
        if (c.Loaded)
            SkinWindow_MarkLoaded(Window);
        // Taken as a baseline because the first case already writes the message into the same log;
        // later cases must add none.
        int boxes = Occurrences(Log(), "Host_WindowLoadTimeout");
        // 4000 ms is still inside the 5 seconds, so no case may have closed yet. The next advance
        // goes far past the limit.
        ManualClock_Advance(4000);
        SkinWindow_Step(Window);
        EXPECT_EQ(SKINWINDOW_STATE_RUNNING, SkinWindow_GetState(Window));
        ManualClock_Advance(1000000);
        SkinWindow_Step(Window);
        // Stepping a second time shows that the timeout is reported once and not again on each
        // step.
        SkinWindow_Step(Window);
        EXPECT_EQ(c.Closes, SkinWindow_GetState(Window) == SKINWINDOW_STATE_CLOSED);
        EXPECT_EQ(c.Closes ? 1 : 0, Occurrences(Log(), "Host_WindowLoadTimeout") - boxes);
        Class_Release(&Window);
        EXPECT_EQ(0, MemDesktop_GetWindowCount());
    }
}

// Frame names are matched without regard to case and an unknown name falls back to Normal. The
// client area stays 600 by 400 whatever frame surrounds it.
TEST_F(SkinWindowTest, FramesReadBackAndKeepTheClientAreaInPlace) {
    struct Case {
        const char *Configured, *ReadBack;
        bool Layered;
    } cases[] = {
        {"Normal", "Normal", false},        {"Resizable", "Resizable", false},
        {"Borderless", "Borderless", true}, {"Popup", "Popup", false},
        {"bOrDeRlEsS", "Borderless", true}, {"Fancy", "Normal", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Configured);
        Open(std::string("{\"WindowFrame\":\"") + c.Configured + "\"}");
        EXPECT_EQ(c.ReadBack, Frame());
        EXPECT_EQ(600, Client().Right);
        EXPECT_EQ(400, Client().Bottom);
        Class_Release(&Window);
    }
    Open("{\"WindowFrame\":\"Borderless\"}");
    // A borderless window has no frame, so its outer corner is also its client corner. That makes
    // this rectangle the reference for where the client area must remain after the frame changes.
    NativeRect before = Rect();
    ASSERT_EQ(1, SkinWindow_SetFrame(Window, "Resizable"));
    EXPECT_EQ("Resizable", Frame());
    NativeRect after = Rect();
    NativePoint origin = {0, 0};
    // Converts client 0,0 to the screen. The Resizable frame must grow outwards around that point:
    // 8 on each side makes 16 in width, and 31 above plus 8 below makes 39 in height.
    NativeWindow_GetBackend()->ClientToScreen(Handle, &origin);
    EXPECT_EQ(before.Left, origin.X);
    EXPECT_EQ(before.Top, origin.Y);
    EXPECT_EQ(600 + 16, after.Right - after.Left);
    EXPECT_EQ(400 + 39, after.Bottom - after.Top);
}

TEST_F(SkinWindowTest, FirstShowScalesByTheMonitorDpiCountingTheFrameTwice) {
    struct Case {
        const char *Frame;
        uint32_t Dpi;
        int32_t Width, Height;  // client after the first show
    } cases[] = {
        {"Borderless", 144, 900, 600},
        // MulDiv(606, 144, 96) = 909 and MulDiv(429, 144, 96) = 643.5 -> 644.
        {"Normal", 144, 909, 644},
        {"Normal", 96, 606, 429},
        {"Borderless", 0, 600, 400},  // no DPI to read: unchanged
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Frame) + " " + std::to_string(c.Dpi));
        // Set before Open so that the first show already meets this monitor DPI.
        MemDesktop_SetDpi(c.Dpi, c.Dpi);
        Open(std::string("{\"WindowFrame\":\"") + c.Frame + "\"}");
        // The first show scales the outer size and applies the result as the client size. So a
        // Normal window goes from 600 by 400 to 606 by 429 even at 96 DPI, while a borderless one
        // has no frame to add and only scales.
        SkinWindow_Show(Window);
        MemDesktop_Pump();
        EXPECT_TRUE(SkinWindow_IsVisible(Window));
        EXPECT_EQ(c.Width, Client().Right);
        EXPECT_EQ(c.Height, Client().Bottom);
        // Hiding and showing again proves that the scaling happens once; repeating it would
        // enlarge the window each time.
        SkinWindow_Hide(Window);
        SkinWindow_Show(Window);
        MemDesktop_Pump();
        EXPECT_EQ(c.Width, Client().Right);  // later shows keep it
        EXPECT_EQ(c.Height, Client().Bottom);
        Class_Release(&Window);
    }
}

// The sheet is 64 by 32. A rectangle is accepted only when it lies completely inside, and a
// refused one leaves the current icon alone.
TEST_F(SkinWindowTest, IconsAreCutFromInsideTheSpriteSheetOnly) {
    std::vector<uint8_t> pixels(64 * 32 * 4, 0x80);
    Write("sprites.png", MakePng(64, 32, pixels));
    Open("{\"SpriteSheet\":\"sprites.png\"}");
    int32_t width = 0, height = 0;
    EXPECT_EQ(1, SkinWindow_SetSmallIcon(Window, 0, 0, 16, 16));
    EXPECT_EQ(1, MemDesktop_GetIcon(Handle, NW_ICON_SMALL, &width, &height));
    EXPECT_EQ(16, width);
    // 56 + 16 = 72 is past the width of 64 and 24 + 16 = 40 past the height of 32. The entries
    // with INT32_MAX would wrap to a small or negative number if position and size were simply
    // added in 32 bits, and so look as if they fitted.
    struct {
        int32_t X, Y, Width, Height;
    } outside[] = {
        {56, 0, 16, 16},      {0, 24, 16, 16},      {-1, 0, 16, 16},          {64, 0, 1, 1},
        {INT32_MAX, 0, 2, 2}, {1, 1, INT32_MAX, 2}, {0, INT32_MAX - 1, 4, 4},
    };
    for (const auto &r : outside) {
        EXPECT_EQ(0, SkinWindow_SetSmallIcon(Window, r.X, r.Y, r.Width, r.Height));
        EXPECT_EQ(1, MemDesktop_GetIcon(Handle, NW_ICON_SMALL, &width, &height));
        // The icon set before the loop is still 16 wide, so the failed call replaced nothing.
        EXPECT_EQ(16, width) << r.X << "," << r.Y;
    }
    EXPECT_EQ(1, SkinWindow_SetBigIcon(Window, 32, 0, 32, 32));  // reaches the edge exactly
    EXPECT_EQ(1, MemDesktop_GetIcon(Handle, NW_ICON_BIG, &width, &height));
    // A zero width is a request to remove the icon, and counts as success rather than as an
    // invalid rectangle.
    EXPECT_EQ(1, SkinWindow_SetSmallIcon(Window, 0, 0, 0, 16));  // removes
    EXPECT_EQ(0, MemDesktop_GetIcon(Handle, NW_ICON_SMALL, &width, &height));
}

// The empty configuration leaves closing forbidden. A close from the desktop is then only
// reported, and the page may decide what to do with it.
TEST_F(SkinWindowTest, CloseWithCanCloseFalseOnlyFiresClose) {
    Open("{}");
    MemDesktop_Close(Handle);
    MemDesktop_Pump();
    EXPECT_EQ(1, Count("Close {\"frameNotification\":true}"));
    EXPECT_EQ(1, MemDesktop_GetWindowCount());
    EXPECT_EQ(SKINWINDOW_STATE_RUNNING, SkinWindow_GetState(Window));
}

TEST_F(SkinWindowTest, CloseWaitsForPageObjectsTellsThePageOnceThenLogsTheLeak) {
    for (int objects : {0, 1, 2, 3}) {
        SCOPED_TRACE(objects);
        // Events of the previous round would otherwise be added to the counts of this one.
        Seen.clear();
        Open("{}");
        // Closing has to be allowed first, or the window would only fire Close, as in the test
        // before.
        SkinWindow_SetPermission(Window, SKINWINDOW_CANCLOSE, 1);
        AddPageObjects(objects);
        MemDesktop_Close(Handle);
        MemDesktop_Pump();
        // With no page objects there is nothing to wait for: the window is gone within the same
        // pump and the page is never told to shut down.
        if (objects == 0) {
            EXPECT_EQ(0, MemDesktop_GetWindowCount());
            EXPECT_EQ(0, Count("Shutdown"));
        } else {
            // One Shutdown is sent however many objects are alive, and the window stays while a
            // timer retries the close.
            EXPECT_EQ(1, Count("Shutdown"));
            EXPECT_EQ(1, MemDesktop_GetWindowCount());
            EXPECT_EQ(1, MemDesktop_HasTimer(Handle, SKINWINDOW_CLOSETIMER));
            for (int i = 0; i < 40; i++) {  // 10 s of retries
                ManualClock_Advance(250);
                MemDesktop_Pump();
            }
            EXPECT_EQ(1, MemDesktop_GetWindowCount());
            EXPECT_EQ(1, Count("Shutdown"));
            // 10 s have passed so far; this brings it to 30.25 s and the next advance to 30.5 s.
            // The window must outlast the first mark and be gone by the last, with no second
            // Shutdown.
            ManualClock_Advance(20 * 1000 + 250);
            MemDesktop_Pump();
            ManualClock_Advance(250);
            MemDesktop_Pump();
            EXPECT_EQ(0, MemDesktop_GetWindowCount());
            EXPECT_EQ(1, Count("Shutdown"));
            // The number in the message is the number of objects still alive, which also makes the
            // line different in every round.
            std::string line = std::to_string(objects) + " native instance(s) leaked\n";
            EXPECT_NE(std::string::npos, Log().find(line)) << Log();
        }
        EXPECT_GT(StepTo(SKINWINDOW_STATE_CLOSED), 0);
        // The instances outlived their window and are released here. Clearing Objects afterwards
        // keeps the next round and TearDown from releasing the same ids twice.
        for (const std::string &id : Objects) Interop_ReleaseInstance(id.c_str());
        Objects.clear();
        Interop_Process();
        Class_Release(&Window);
    }
}

TEST_F(SkinWindowTest, FramesOfTheSameOrSmallerSizeReuseThePaintBuffer) {
    Open("{\"WindowFrame\":\"Borderless\"}");
    // The window publishes its browser as a property of the native window, which lets the test
    // paint into it directly.
    WebBrowser *browser =
        (WebBrowser *)NativeWindow_GetBackend()->GetProperty(Handle, "WebBrowserHandle");
    ASSERT_NE(nullptr, browser);
    // Sized for the largest frame used below, 1000 by 600, so that one zeroed buffer serves all
    // the paints.
    std::vector<uint8_t> frame(1000 * 600 * 4, 0);
    const uint8_t *buffer = nullptr;
    int32_t width = 0, height = 0;
    FakeBrowser_Paint(browser, frame.data(), 800, 600);
    EXPECT_EQ(1, SkinWindow_GetPaintBufferAllocations(Window));
    // Going down to 400 by 300 and back to 800 by 600 must not allocate. The buffer therefore
    // keeps its largest capacity instead of shrinking with the frame.
    FakeBrowser_Paint(browser, frame.data(), 400, 300);
    FakeBrowser_Paint(browser, frame.data(), 800, 600);
    EXPECT_EQ(1, SkinWindow_GetPaintBufferAllocations(Window));
    SkinWindow_GetPaintBuffer(Window, &buffer, &width, &height);
    EXPECT_EQ(800, width);
    EXPECT_EQ(600, height);
    // Wider than anything before, so this frame needs the second allocation. The reported size
    // follows the latest frame.
    FakeBrowser_Paint(browser, frame.data(), 1000, 600);
    EXPECT_EQ(2, SkinWindow_GetPaintBufferAllocations(Window));
    SkinWindow_GetPaintBuffer(Window, &buffer, &width, &height);
    EXPECT_EQ(1000, width);
    EXPECT_EQ(600, height);
}

TEST_F(SkinWindowTest, BorderlessIsLayeredWithPerPixelAlphaPopupIsOpaque) {
    struct Case {
        const char *Frame;
        int32_t Layered;
        uint8_t Alpha;  // of the transparent pixel on screen
    } cases[] = {{"Borderless", 1, 0}, {"Popup", 0, 255}, {"Normal", 0, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Frame);
        Open(std::string("{\"WindowFrame\":\"") + c.Frame + "\"}");
        SkinWindow_Show(Window);
        MemDesktop_Pump();
        WebBrowser *browser =
            (WebBrowser *)NativeWindow_GetBackend()->GetProperty(Handle, "WebBrowserHandle");
        std::vector<uint8_t> frame(600 * 400 * 4, 0);
        // Starts at 4 to leave the first pixel fully transparent; every other pixel is half
        // transparent. Bytes run blue, green, red, alpha, so i is blue and i + 3 is alpha.
        for (size_t i = 4; i < frame.size(); i += 4) {
            frame[i] = 0x40;  // half-transparent blue, premultiplied
            frame[i + 3] = 0x80;
        }
        FakeBrowser_Paint(browser, frame.data(), 600, 400);
        MemDesktop_Pump();
        const uint8_t *pixels = nullptr;
        int32_t width = 0, height = 0, layered = -1;
        ASSERT_EQ(1, MemDesktop_GetFrame(Handle, &pixels, &width, &height, &layered));
        uint32_t style = 0, exStyle = 0;
        NativeWindow_GetBackend()->GetStyle(Handle, &style, &exStyle);
        EXPECT_EQ(c.Layered, layered);
        EXPECT_EQ(c.Layered != 0, (exStyle & NW_WS_EX_LAYERED) != 0);
        // Byte 3 is the alpha of the clear first pixel and byte 7 that of its half-transparent
        // neighbour. A layered window passes both through as 0 and 0x80, while the others present
        // both as 255.
        EXPECT_EQ(c.Alpha, pixels[3]);
        EXPECT_EQ(c.Layered ? 0x80 : 0xff, pixels[7]);
        Class_Release(&Window);
    }
}

TEST_F(SkinWindowTest, KeysBecomeEditCommandsOrKeyEventsWithTheRealExtendedFlag) {
    Open("{}");
    // Calls are looked up by index from here on, so each key must produce the expected call first,
    // with nothing in front of it.
    int32_t before = FakeBrowser_GetCallCount();
    MemDesktop_SetKeyDown(NW_VK_CONTROL, 1);
    MemDesktop_SetKeyDown(NW_VK_SHIFT, 1);
    // Shift is held along with Control and the key still has to paste.
    Key(NW_WM_KEYDOWN, 'V');
    EXPECT_STREQ("Paste", FakeBrowser_GetCall(before));
    MemDesktop_SetKeyDown(NW_VK_SHIFT, 0);
    // Control combinations with an edit meaning become commands. 'B' has none and passes through
    // as a key event, with 32 as its modifier value for the held Control key.
    const struct {
        int32_t Key;
        const char *Call;
    } shortcuts[] = {{'C', "Copy"}, {'X', "Cut"},       {'Z', "Undo"},
                     {'Y', "Redo"}, {'A', "SelectAll"}, {'B', "KeyDown 66 0 0 32"}};
    for (const auto &s : shortcuts) {
        int32_t at = FakeBrowser_GetCallCount();
        Key(NW_WM_KEYDOWN, s.Key);
        EXPECT_STREQ(s.Call, FakeBrowser_GetCall(at));
    }
    MemDesktop_SetKeyDown(NW_VK_CONTROL, 0);
    // The third number of the call is the extended flag. It must be 1 when NW_KF_EXTENDED is set
    // and 0 when only bit 19 is.
    const struct {
        uint32_t Message;
        intptr_t LParam;
        const char *Call;
    } keys[] = {
        {NW_WM_KEYDOWN, NW_KF_EXTENDED | 1, "KeyDown 46 0 1 0"},
        {NW_WM_KEYDOWN, 1 << 19, "KeyDown 46 0 0 0"},  // bit 19 is no extended key
        {NW_WM_KEYUP, NW_KF_EXTENDED, "KeyUp 46 0 1 0"},
    };
    for (const auto &k : keys) {
        int32_t at = FakeBrowser_GetCallCount();
        Key(k.Message, NW_VK_DELETE, k.LParam);
        EXPECT_STREQ(k.Call, FakeBrowser_GetCall(at));
    }
    int32_t at = FakeBrowser_GetCallCount();
    // Character messages take their own path and arrive as Char; 113 is the code of 'q'.
    Key(NW_WM_CHAR, 'q');
    EXPECT_STREQ("Char 113 113 0 0", FakeBrowser_GetCall(at));
}

TEST_F(SkinWindowTest, MouseInputCarriesPositionsAndModifiers) {
    Open("{}");
    SkinWindow_Show(Window);
    MemDesktop_Pump();
    int32_t at = FakeBrowser_GetCallCount();
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEMOVE, 10, 20, NW_MK_LBUTTON | NW_MK_SHIFT);
    // Only the position is compared, so this move is dropped even though its modifier flags differ
    // from those of the first.
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEMOVE, 10, 20, NW_MK_LBUTTON);  // same spot: dropped
    MemDesktop_MouseMessage(Handle, NW_WM_RBUTTONDOWN, 11, 21, NW_MK_RBUTTON | NW_MK_CONTROL);
    // No flags are passed on release, yet the expected call carries 4. The button comes from the
    // message itself; on the press, Control added 32 to it and gave 36.
    MemDesktop_MouseMessage(Handle, NW_WM_RBUTTONUP, 11, 21, 0);
    // The wheel distance travels in the high 16 bits: -120 is 0xFF88, giving 0xFF880000. It has to
    // be read back as a signed value, or it would turn into 65416.
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEWHEEL, 12, 22, (uint32_t)(uint16_t)(-120) << 16);
    MemDesktop_Pump();
    std::vector<std::string> calls;
    for (int32_t i = at; i < FakeBrowser_GetCallCount(); i++)
        calls.push_back(FakeBrowser_GetCall(i));
    std::vector<std::string> expected = {"MouseMove 10 20 9 0", "MouseDown 11 21 36",
                                         "MouseUp 11 21 4", "MouseWheel 12 22 -120"};
    EXPECT_EQ(expected, calls);
}

TEST_F(SkinWindowTest, MinimizeToTheNotificationAreaAndBackByDoubleClick) {
    Open(
        "{\"Windows.UseNotificationArea\":true,\"Windows.MinimizeToNotificationArea\":true,"
        "\"Title\":\"Tray tip\"}");
    const char *tip = nullptr;
    // Without a text of its own the icon shows the window title as its tip.
    ASSERT_EQ(1, MemDesktop_GetTray(Handle, &tip, nullptr));
    EXPECT_STREQ("Tray tip", tip);
    SkinWindow_Show(Window);
    MemDesktop_Pump();
    SkinWindow_Minimize(Window);
    MemDesktop_Pump();
    EXPECT_FALSE(SkinWindow_IsVisible(Window));
    // Other code can ask through this message whether the window is hidden in the notification
    // area; minimising with the option on hides it instead of leaving it minimised.
    EXPECT_EQ(1, NativeWindow_GetBackend()->Send(Handle, SKINWINDOW_WM_GETHIDDEN, 0, 0));
    int32_t width = 0;
    SkinWindow_GetWidth(Window, &width);
    // While hidden like this the width is not a real size but the marker -2.
    EXPECT_EQ(-2, width);
    EXPECT_EQ(1, Count("Minimize {\"frameNotification\":false}"));
    // Plays the shell's callback for a double click. The restore comes from the user, so its event
    // says true, while the minimise called from code said false.
    MemDesktop_Post(Handle, SKINWINDOW_WM_TRAYICON, SKINWINDOW_TRAYICONID, NW_WM_LBUTTONDBLCLK);
    MemDesktop_Pump();
    EXPECT_TRUE(SkinWindow_IsVisible(Window));
    EXPECT_EQ(1, Count("Restore {\"frameNotification\":true}"));
    EXPECT_EQ(0, NativeWindow_GetBackend()->Send(Handle, SKINWINDOW_WM_GETHIDDEN, 0, 0));
    SkinWindow_GetWidth(Window, &width);
    EXPECT_EQ(606, width);  // the first show at 96 DPI added the frame once more
    EXPECT_EQ((intptr_t)SkinWindow_GetTag(),
              NativeWindow_GetBackend()->Send(Handle, SKINWINDOW_WM_GETTAG, 0, 0));
    // The tag is the CRC of the class name given in SetUp, over its 8 characters without the
    // terminator.
    EXPECT_EQ((intptr_t)crc32(0, (const Bytef *)"Test App", 8), (intptr_t)SkinWindow_GetTag());
}

TEST_F(SkinWindowTest, DpiChangesAreRateLimited) {
    Open("{}");
    MemDesktop_ChangeDpi(Handle, 120);
    MemDesktop_Pump();
    EXPECT_EQ(1, FakeBrowser_CountCalls("SetDpi 120"));
    // Only 50 ms after the accepted change, so the switch to 144 is ignored. It is not queued
    // either: at 250 ms a new message is needed and gives exactly one SetDpi call.
    ManualClock_Advance(50);
    MemDesktop_ChangeDpi(Handle, 144);
    MemDesktop_Pump();
    EXPECT_EQ(0, FakeBrowser_CountCalls("SetDpi 144"));
    ManualClock_Advance(200);
    MemDesktop_ChangeDpi(Handle, 144);
    MemDesktop_Pump();
    EXPECT_EQ(1, FakeBrowser_CountCalls("SetDpi 144"));
}

TEST_F(SkinWindowTest, TaskbarProgressTakesOnlyItsRange) {
    Open("{}");
    int32_t state = 0, value = 0;
    EXPECT_EQ(1, SkinWindow_SetTaskbarProgress(Window, 40));
    // Values outside the range are refused and leave both state and value as they were. Below zero
    // only -1 (indeterminate) and -2 (off) have a meaning.
    for (int32_t bad : {101, -3}) {
        EXPECT_EQ(0, SkinWindow_SetTaskbarProgress(Window, bad));
        MemDesktop_GetTaskbar(Handle, &state, &value, nullptr);
        EXPECT_EQ(NW_PROGRESS_NORMAL, state);
        EXPECT_EQ(40, value);
    }
    EXPECT_EQ(1, SkinWindow_SetTaskbarProgress(Window, -1));
    MemDesktop_GetTaskbar(Handle, &state, &value, nullptr);
    EXPECT_EQ(NW_PROGRESS_INDETERMINATE, state);
    EXPECT_EQ(1, SkinWindow_SetTaskbarProgress(Window, -2));
    MemDesktop_GetTaskbar(Handle, &state, &value, nullptr);
    EXPECT_EQ(NW_PROGRESS_OFF, state);
}

TEST_F(SkinWindowTest, ScriptChangesFireWithFrameNotificationFalseAndPermissionsHold) {
    Open("{}");
    SkinWindow_Show(Window);
    // Changes made through the SkinWindow functions are reported with frameNotification false, so
    // the page can tell them from those made by the user or the system.
    SkinWindow_SetOrigin(Window, 10, 20);
    SkinWindow_SetSize(Window, 100, 100);  // below the minimum: the minimum
    MemDesktop_Pump();
    EXPECT_EQ(1, Count("Show {\"frameNotification\":false}"));
    EXPECT_EQ(1, Count("Move {\"frameNotification\":false,\"x\":10,\"y\":20}"));
    // The first show adds the frame once more; the size below the minimum
    // gives the minimum.
    EXPECT_EQ(1, Count("Size {\"frameNotification\":false,\"width\":606,\"height\":429}"));
    EXPECT_EQ(1, Count("Size {\"frameNotification\":false,\"width\":600,\"height\":400}"));
    MemDesktop_Pump();
    Seen.clear();
    // Moving the native window directly stands for a move from outside and is reported with true.
    // The event is there without a pump, because SetPos delivers it at once.
    NativeWindow_GetBackend()->SetPos(Handle, 30, 40, 0, 0, NW_SWP_NOSIZE);
    EXPECT_EQ(1, Count("Move {\"frameNotification\":true,\"x\":30,\"y\":40}"));
    SkinWindow_SetPermission(Window, SKINWINDOW_CANMOVE, 0);
    // With moving forbidden the window has to stay at the earlier 30, although the backend was
    // asked for 50.
    NativeWindow_GetBackend()->SetPos(Handle, 50, 60, 0, 0, NW_SWP_NOSIZE);
    EXPECT_EQ(30, Rect().Left);
    SkinWindow_SetPermission(Window, SKINWINDOW_CANHIDE, 0);
    SkinWindow_Hide(Window);
    EXPECT_TRUE(SkinWindow_IsVisible(Window));
    SkinWindow_SetPermission(Window, SKINWINDOW_CANMINIMIZE, 0);
    SkinWindow_Minimize(Window);
    EXPECT_FALSE(NativeWindow_GetBackend()->IsMinimized(Handle));
    // Cleared so that the comparison below covers the complete list: three messages, three events,
    // in the order posted.
    Seen.clear();
    MemDesktop_Post(Handle, NW_WM_POWERBROADCAST, NW_PBT_APMSUSPEND, 0);
    MemDesktop_Post(Handle, NW_WM_POWERBROADCAST, NW_PBT_APMRESUMEAUTOMATIC, 0);
    MemDesktop_Post(Handle, NW_WM_COMMAND, 7, 0);
    MemDesktop_Pump();
    std::vector<std::string> expected = {"Sleep", "Wake", "ContextMenuSelect {\"id\":7}"};
    EXPECT_EQ(expected, Seen);
}

// Installed as the dispatch hook, it makes an event handler seem to take a full second without any
// real waiting.
void SlowDispatch(void) {
    ManualClock_Advance(1000);
}

TEST_F(SkinWindowTest, NotificationsReachThePageAndAStallIsLogged) {
    Open("{}");
    // The manual clock stands still during this dispatch, so it takes no time and must not be
    // reported as a stall.
    EXPECT_EQ(1, SkinWindow_Notify(Window, "abc", "{\"n\":1}", 0));
    EXPECT_EQ(1, FakeBrowser_CountCalls("DispatchEvent abc {\"n\":1}"));
    EXPECT_EQ(std::string::npos, Log().find("stalling"));
    FakeBrowser_SetDispatchHook(SlowDispatch);
    SkinWindow_Notify(Window, "abc", "{\"n\":2}", 0);
    // The warning names both the event and its data, so the slow callback can be found from the
    // log.
    EXPECT_NE(std::string::npos,
              Log().find("One of the javascript callbacks is stalling the ui thread (abc) "
                         "({\"n\":2})\n"));
}

TEST_F(SkinWindowTest, ContextMenuFromJsonWithSubmenusChecksAndTheTrayRightClick) {
    Open("{\"Windows.UseNotificationArea\":true}");
    EXPECT_EQ(0, SkinWindow_SetContextMenu(Window, "[{"));
    EXPECT_NE(std::string::npos, Log().find("Unable to parse json ContextMenu\n"));
    // Mixes valid entries with ones lacking an id or a text and one whose id is a string. The
    // valid ones must still form a menu.
    const char *menu =
        "[{\"id\":1,\"text\":\"Open &amp; go\",\"checked\":true},"
        "{\"id\":2,\"text\":\"-\"},"
        "{\"text\":\"no id\"},{\"id\":3},{\"id\":\"4\",\"text\":\"id as text\"},"
        "{\"id\":5,\"text\":\"More\",\"subMenu\":[{\"id\":6,\"text\":\"Deep\"}]}]";
    ASSERT_EQ(1, SkinWindow_SetContextMenu(Window, menu));
    // Item 6 sits in a submenu, so the search for an id has to go down into nested menus. Id 4 was
    // given as text and cannot be found, just like 99, which does not exist.
    EXPECT_EQ(1, SkinWindow_SetContextMenuCheck(Window, 6, 1));
    EXPECT_EQ(1, SkinWindow_SetContextMenuCheck(Window, 1, 0));
    EXPECT_EQ(0, SkinWindow_SetContextMenuCheck(Window, 4, 1));
    EXPECT_EQ(0, SkinWindow_SetContextMenuCheck(Window, 99, 1));
    MemDesktop_Post(Handle, SKINWINDOW_WM_TRAYICON, SKINWINDOW_TRAYICONID, NW_WM_RBUTTONDOWN);
    // The second message carries another icon id and must be ignored, so only one menu has been
    // opened in the end.
    MemDesktop_Post(Handle, SKINWINDOW_WM_TRAYICON, 7, NW_WM_RBUTTONDOWN);  // not our icon
    MemDesktop_Pump();
    EXPECT_EQ(1, MemDesktop_GetMenuCount(Handle));
}

TEST_F(SkinWindowTest, BalloonsOnlyWhileTheIconIsShown) {
    Open("{}");
    // The call reports success even without an icon, but no balloon appears. The counter starts at
    // -1 so that the 0 is known to have been written.
    EXPECT_EQ(1, SkinWindow_ShowBalloon(Window, 1, "Cap", "Msg"));
    int32_t balloons = -1;
    EXPECT_EQ(0, MemDesktop_GetTray(Handle, nullptr, &balloons));
    EXPECT_EQ(0, balloons);
    ASSERT_EQ(1, SkinWindow_SetNotificationArea(Window, 1));
    EXPECT_EQ(1, SkinWindow_GetNotificationArea(Window));
    EXPECT_EQ(1, SkinWindow_ShowBalloon(Window, 2, "Cap", "Msg"));
    EXPECT_EQ(1, MemDesktop_GetTray(Handle, nullptr, &balloons));
    EXPECT_EQ(1, balloons);
    ASSERT_EQ(1, SkinWindow_SetNotificationArea(Window, 0));
    EXPECT_EQ(0, MemDesktop_GetTray(Handle, nullptr, nullptr));
}

TEST_F(SkinWindowTest, MoveDragFollowsTheCursorAndEndsOnRelease) {
    Open("{\"WindowFrame\":\"Borderless\"}");
    SkinWindow_Show(Window);
    MemDesktop_Pump();
    NativeRect start = Rect();
    // The frame is borderless, so this screen point is client 100,50. The drag measures from where
    // the cursor is when BeginMove is called.
    MemDesktop_SetCursorPos(start.Left + 100, start.Top + 50);
    Seen.clear();
    ASSERT_EQ(1, SkinWindow_BeginMove(Window));
    // The capture keeps mouse messages coming to this window when the cursor leaves it, and must
    // be given back on release.
    EXPECT_EQ(Handle, NativeWindow_GetBackend()->GetCapture());
    // Mouse messages carry client coordinates. From 100,50 to 130,70 is 30 right and 20 down, and
    // the window moves by just that.
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEMOVE, 130, 70, NW_MK_LBUTTON);
    MemDesktop_Pump();
    EXPECT_EQ(start.Left + 30, Rect().Left);
    EXPECT_EQ(start.Top + 20, Rect().Top);
    // The window has moved by now, so client 100,50 is the screen point 130,70 from the starting
    // corner, which is what EndMove reports as x and y.
    MemDesktop_MouseMessage(Handle, NW_WM_LBUTTONUP, 100, 50, 0);
    MemDesktop_Pump();
    EXPECT_EQ(nullptr, NativeWindow_GetBackend()->GetCapture());
    std::vector<std::string> expected = {
        "BeginMove {\"x\":" + std::to_string(start.Left + 100) +
            ",\"y\":" + std::to_string(start.Top + 50) + "}",
        "Move {\"frameNotification\":true,\"x\":" + std::to_string(start.Left + 30) +
            ",\"y\":" + std::to_string(start.Top + 20) + "}",
        "EndMove {\"x\":" + std::to_string(start.Left + 130) + ",\"y\":" +
            std::to_string(start.Top + 70) + ",\"deltaX\":" + std::to_string(start.Left + 30) +
            ",\"deltaY\":" + std::to_string(start.Top + 20) + "}",
    };
    EXPECT_EQ(expected, Seen);
}

TEST_F(SkinWindowTest, SizeDragKeepsTheMinimum) {
    Open("{\"WindowFrame\":\"Borderless\"}");
    SkinWindow_Show(Window);
    MemDesktop_Pump();
    NativeRect start = Rect();
    // The grab point is client 590,390, ten pixels inside the corner. Sizes are worked out from
    // the distance to this point, so the window does not jump when the drag starts.
    MemDesktop_SetCursorPos(start.Left + 590, start.Top + 390);
    ASSERT_EQ(1, SkinWindow_BeginSize(Window));
    // 690 - 590 adds 100 to the width and 440 - 390 adds 50 to the height: 600 by 400 becomes 700
    // by 450.
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEMOVE, 690, 440, NW_MK_LBUTTON);
    MemDesktop_Pump();
    EXPECT_EQ(700, Client().Right);
    EXPECT_EQ(450, Client().Bottom);
    EXPECT_EQ(1, Count("Size {\"frameNotification\":true,\"width\":700,\"height\":450}"));
    // Dragging to 10,10 would leave 20 by 20, so the minimum of 600 by 400 applies.
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEMOVE, 10, 10, NW_MK_LBUTTON);
    MemDesktop_Pump();
    EXPECT_EQ(600, Client().Right);
    EXPECT_EQ(400, Client().Bottom);
    MemDesktop_MouseMessage(Handle, NW_WM_LBUTTONUP, 10, 10, 0);
    MemDesktop_Pump();
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEMOVE, 900, 900, 0);
    MemDesktop_Pump();
    EXPECT_EQ(600, Client().Right);  // the drag has ended
}

TEST_F(SkinWindowTest, CursorsByCssNameAndTheClientCursorKept) {
    Open("{}");
    // The window has not been shown yet, and the cursor of a hidden window is left alone.
    SkinWindow_SetCursor(Window, "pointer");  // hidden: nothing
    EXPECT_EQ(NW_CURSOR_ARROW, MemDesktop_GetCursorShape(Handle));
    SkinWindow_Show(Window);
    MemDesktop_Pump();
    // Names are compared without regard to case, and a name without a counterpart gives the arrow
    // and a log line.
    struct {
        const char *Name;
        int32_t Cursor;
    } cases[] = {{"pointer", NW_CURSOR_HAND},
                 {"TEXT", NW_CURSOR_IBEAM},
                 {"nwse-resize", NW_CURSOR_SIZENWSE},
                 {"wait", NW_CURSOR_WAIT},
                 {"grab", NW_CURSOR_ARROW}};
    for (const auto &c : cases) {
        EXPECT_EQ(1, SkinWindow_SetCursor(Window, c.Name));
        EXPECT_EQ(c.Cursor, MemDesktop_GetCursorShape(Handle)) << c.Name;
    }
    EXPECT_NE(std::string::npos, Log().find("Unsupported cursor (grab) using default instead.\n"));
    // Entering the client area sets the default once; asked again over the
    // client area the page's cursor stays.
    MemDesktop_Post(Handle, NW_WM_SETCURSOR, 0, NW_MAKELPARAM(NW_HTCLIENT, NW_WM_MOUSEMOVE));
    MemDesktop_Pump();
    EXPECT_EQ(NW_CURSOR_ARROW, MemDesktop_GetCursorShape(Handle));
    // The page chooses a cursor while the mouse is already inside. The next request from the
    // desktop must not put the default back over it.
    SkinWindow_SetCursor(Window, "pointer");
    MemDesktop_Post(Handle, NW_WM_SETCURSOR, 0, NW_MAKELPARAM(NW_HTCLIENT, NW_WM_MOUSEMOVE));
    MemDesktop_Pump();
    EXPECT_EQ(NW_CURSOR_HAND, MemDesktop_GetCursorShape(Handle));
}

TEST_F(SkinWindowTest, ActivationFocusAndMouseLeave) {
    Open("{}");
    SkinWindow_Show(Window);
    MemDesktop_Pump();
    EXPECT_EQ(1, Count("Activate"));
    // Two inactive messages in a row may give only one Deactivate. The third has a non-zero high
    // word, which marks a minimised window, and so does not count as an activation.
    MemDesktop_Post(Handle, NW_WM_ACTIVATE, NW_WA_INACTIVE, 0);
    MemDesktop_Post(Handle, NW_WM_ACTIVATE, NW_WA_INACTIVE, 0);
    MemDesktop_Post(Handle, NW_WM_ACTIVATE, NW_WA_ACTIVE | (1u << 16), 0);  // minimised
    MemDesktop_Pump();
    EXPECT_EQ(1, Count("Deactivate"));
    EXPECT_EQ(1, Count("Activate"));
    // The mouse first has to enter the client area, so that there is something to leave.
    MemDesktop_MouseMessage(Handle, NW_WM_MOUSEMOVE, 5, 5, 0);
    MemDesktop_Pump();
    MemDesktop_SetCursorPos(-50, -50);
    MemDesktop_Post(Handle, NW_WM_MOUSELEAVE, 0, 0);
    MemDesktop_Pump();
    EXPECT_EQ(1, Count("MouseLeave"));
    // Leaving is passed to the browser as a move to -1,-1 whose last number is 1; for an ordinary
    // move that number is 0.
    EXPECT_EQ(1, FakeBrowser_CountCalls("MouseMove -1 -1 1 1"));
    MemDesktop_MouseMessage(Handle, NW_WM_LBUTTONDOWN, 5, 5, NW_MK_LBUTTON);
    MemDesktop_Pump();
    // Clicking into the client area gives the browser the focus.
    EXPECT_EQ(1, FakeBrowser_CountCalls("Focus 0"));
}

TEST_F(SkinWindowTest, DesktopDumpWritesOperationsAndTheLastFrameWithStraightColour) {
    std::string dump = CoreTest_TempDir("dump");
    // Set before Open so that the creation of the window is written too. The quotes in the title
    // also test that the dump escapes its JSON, since the script parses every line.
    MemDesktop_SetDumpFolder(dump.c_str());
    Open("{\"WindowFrame\":\"Borderless\",\"Title\":\"Dump \\\"me\\\"\"}");
    SkinWindow_Show(Window);
    MemDesktop_Pump();
    WebBrowser *browser =
        (WebBrowser *)NativeWindow_GetBackend()->GetProperty(Handle, "WebBrowserHandle");
    std::vector<uint8_t> frame(600 * 400 * 4, 0);
    frame[0] = 0x20;  // blue 0x40 at half opacity, premultiplied
    frame[3] = 0x80;
    FakeBrowser_Paint(browser, frame.data(), 600, 400);
    MemDesktop_Pump();  // the paint presents the frame
    // Released before the files are read, so that the destroy operation is in them. Turning the
    // dump off next keeps later windows out of the folder.
    Class_Release(&Window);
    MemDesktop_SetDumpFolder(nullptr);
    int status = -1;
    // The script lists the operations, then walks the PNG chunks (12 bytes around each one's data)
    // and prints the first pixel, skipping the row's filter byte. It sits inside shell double
    // quotes, so it must not contain any itself. Needs python3 and pngcheck on the path; either
    // one failing makes the status non-zero.
    std::string out = CoreTest_RunCommand(
        "python3 -c \"import json,sys,zlib,struct\n"
        "ops=[json.loads(l)['op'] for l in open(sys.argv[1]+'/desktop.jsonl')]\n"
        "print(' '.join(sorted(set(ops))))\n"
        "d=open(sys.argv[1]+'/window-1.png','rb').read()\n"
        "i=8;idat=b''\n"
        "while i<len(d):\n"
        " n=struct.unpack('>I',d[i:i+4])[0];t=d[i+4:i+8]\n"
        " if t==b'IHDR': w,h=struct.unpack('>II',d[i+8:i+16])\n"
        " if t==b'IDAT': idat+=d[i+8:i+8+n]\n"
        " i+=12+n\n"
        "r=zlib.decompress(idat)\n"
        "print(w,h,list(r[1:5]))\" " +
            dump + " && pngcheck -q " + dump + "/window-1.png && echo pngcheck-ok",
        &status);
    EXPECT_EQ(0, status) << out;
    for (const char *op : {"create", "destroy", "present", "setpos", "show", "style"})
        EXPECT_NE(std::string::npos, out.find(op)) << op << out;
    // Premultiplied blue 0x20 at alpha 0x80 is divided out again: 32 * 255 / 128 = 63.75, rounded
    // to 64. The file stores red, green, blue, alpha.
    EXPECT_NE(std::string::npos, out.find("600 400 [0, 0, 64, 128]")) << out;
    EXPECT_NE(std::string::npos, out.find("pngcheck-ok")) << out;
}

TEST_F(SkinWindowTest, ActivationPermissionMinimumTrackingSizeAndOverlay) {
    std::vector<uint8_t> pixels(32 * 32 * 4, 0xff);
    Write("sprites.png", MakePng(32, 32, pixels));
    Open("{\"SpriteSheet\":\"sprites.png\"}");
    uint32_t style = 0, exStyle = 0;
    // The permission is mirrored in the native window style and must be undone when it is granted
    // again.
    SkinWindow_SetPermission(Window, SKINWINDOW_CANACTIVATE, 0);
    NativeWindow_GetBackend()->GetStyle(Handle, &style, &exStyle);
    EXPECT_NE(0u, exStyle & NW_WS_EX_NOACTIVATE);
    SkinWindow_SetPermission(Window, SKINWINDOW_CANACTIVATE, 1);
    NativeWindow_GetBackend()->GetStyle(Handle, &style, &exStyle);
    EXPECT_EQ(0u, exStyle & NW_WS_EX_NOACTIVATE);
    // The minimum is meant for the client area. The desktop asks for outer sizes, so the answer
    // has to include the frame: 706 by 529.
    SkinWindow_SetMinSize(Window, 700, 500);
    NativeMinMaxInfo info = {{0, 0}, {0, 0}};
    NativeWindow_GetBackend()->Send(Handle, NW_WM_GETMINMAXINFO, 0, (intptr_t)&info);
    EXPECT_EQ(700 + kNormalFrameWidth, info.MinTrackSize.X);
    EXPECT_EQ(500 + kNormalFrameHeight, info.MinTrackSize.Y);
    int32_t overlay = -1;
    // 20 + 16 = 36 lies past the 32 pixel sheet and is refused, while 16 + 16 = 32 touches the
    // edge and is accepted. As with the icons, an empty rectangle removes the overlay.
    EXPECT_EQ(0, SkinWindow_SetTaskbarOverlay(Window, 20, 20, 16, 16));  // past the edge
    MemDesktop_GetTaskbar(Handle, nullptr, nullptr, &overlay);
    EXPECT_EQ(0, overlay);
    EXPECT_EQ(1, SkinWindow_SetTaskbarOverlay(Window, 16, 16, 16, 16));
    MemDesktop_GetTaskbar(Handle, nullptr, nullptr, &overlay);
    EXPECT_EQ(1, overlay);
    EXPECT_EQ(1, SkinWindow_SetTaskbarOverlay(Window, 0, 0, 0, 0));
    MemDesktop_GetTaskbar(Handle, nullptr, nullptr, &overlay);
    EXPECT_EQ(0, overlay);
}

TEST_F(SkinWindowTest, ANativeWindowDestroyedWhileEmbeddingIsForgotten) {
    // With this delay embedding cannot finish during the test, so the window is destroyed before
    // it ever runs.
    FakeBrowser_SetEmbedDelay(1000);
    Open("{}", SKINWINDOW_STATE_EMBEDDING);
    MemDesktop_Close(Handle);  // the default procedure destroys it
    MemDesktop_Pump();
    EXPECT_EQ(0, MemDesktop_GetWindowCount());
    // The SkinWindow must drop its handle when the native window goes away by itself. Later calls
    // would otherwise work on a destroyed window.
    EXPECT_EQ(nullptr, SkinWindow_GetHandle(Window));
    // Without a native window showing and changing the frame report 0, whereas setting a cursor
    // still answers 1.
    EXPECT_EQ(0, SkinWindow_Show(Window));
    EXPECT_EQ(0, SkinWindow_SetFrame(Window, "Popup"));
    EXPECT_EQ(1, SkinWindow_SetCursor(Window, "pointer"));
    // Stepping must notice the loss and finish in the closed state rather than wait for the
    // embedding.
    EXPECT_GT(StepTo(SKINWINDOW_STATE_CLOSED), 0);
}

}  // namespace
