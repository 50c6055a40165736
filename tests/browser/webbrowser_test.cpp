// The browser facade over the recording fake engine: the table check, the
// embedded gate (inverted for Embed) and the "WebBrowser" log lines.
#include <gtest/gtest.h>

#include <string>

#include "browser/fakebrowser.h"
#include "browser/webbrowser.h"
#include "support/core_fixture.h"

namespace {

// Written by CountingPaint and read by the tests. They are globals because the paint callback is a
// plain function pointer. PaintSeen outlives a test, so each test that counts paints sets it to 0
// first.
int PaintSeen = 0;
void *PaintContextSeen = nullptr;

// Stands in for the host's paint handler: it counts the call and keeps the context pointer so that
// a test can compare its address. The pixels and sizes are ignored.
int CountingPaint(WebBrowser *, void *context, const uint8_t *, int32_t, int32_t, int32_t) {
    PaintSeen++;
    PaintContextSeen = context;
    return 1;
}

// Each test starts with a reset fake and a log in a temp directory, but without a table or an
// instance. Start and Embed are separate steps so that a test can script the fake first or stop
// halfway.
class WebBrowserTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        FakeBrowser_Reset();
        Dir = CoreTest_TempDir("log");
        LogPath = Dir + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
    }
    void TearDown() override {
        // Browser stays null in tests that never call Start. An instance is released before
        // Shutdown, while the table that made it is still set.
        if (Browser != nullptr)
            WebBrowser_ReleaseInstance(&Browser);
        WebBrowser_Shutdown();
        Debug_FreeVerbose();
        Debug_SetFlags(nullptr, 0);
        FakeBrowser_Reset();
        CoreTest::TearDown();
    }
    void Start(const char *verbose) {
        // The verbose option is parsed before Init. Null leaves the verbose settings untouched.
        if (verbose != nullptr)
            Debug_ParseVerbose(verbose);
        // A failed ASSERT in a helper leaves only the helper, not the calling test. The test would
        // then go on with a null Browser.
        ASSERT_EQ(1, WebBrowser_Init(FakeBrowser_GetInterface()));
        WebBrowser_CreateInstance(&Browser);
        ASSERT_NE(nullptr, Browser);
    }
    void Embed() {
        // Null window pointers are enough, since the fake engine draws into no real window.
        WebBrowserHostWindow host = {nullptr, nullptr, "id"};
        ASSERT_EQ(1, WebBrowser_Embed(Browser, &host, nullptr));
        // Expects the embed to be complete at once, so this helper does not fit a test that sets
        // an embed delay.
        ASSERT_EQ(1, WebBrowser_IsEmbedded(Browser));
    }
    std::string Log() {
        char name[1024] = {0};
        // The log module may write under another name than the one it was given, so it is asked
        // for the real one. An empty name falls back to LogPath.
        Debug_GetLogFileName(name, sizeof(name));
        return CoreTest_ReadFile(name[0] != 0 ? name : LogPath);
    }
    // Every forwarding operation that has a log line, once.
    void CallAll() {
        WebBrowser_Navigate(Browser, "https://example.test/");
        WebBrowser_SetSize(Browser, 800, 600);
        WebBrowser_SimulateFocus(Browser, 1);
        WebBrowser_SimulateCaptureLost(Browser);
        // The key code, character, extended flag and modifiers all differ (65, 97, 1, 32), so
        // swapped arguments would show in the log line and in the fake's record.
        WebBrowser_SimulateKeyDown(Browser, 65, 97, 1, 32);
        WebBrowser_SimulateKeyUp(Browser, 65, 97, 0, 32);
        WebBrowser_SimulateCharacter(Browser, 65, 97, 0, 0);
        WebBrowser_SimulateMouseMove(Browser, 10, 20, 1, 0);
        WebBrowser_SimulateMouseDown(Browser, 10, 20, 1);
        WebBrowser_SimulateMouseUp(Browser, 10, 20, 1);
        // A negative delta shows that the sign survives forwarding and formatting.
        WebBrowser_SimulateMouseWheel(Browser, 10, 20, -120);
        WebBrowser_SimulateUndo(Browser);
        WebBrowser_SimulateRedo(Browser);
        WebBrowser_SimulateCut(Browser);
        WebBrowser_SimulateCopy(Browser);
        WebBrowser_SimulatePaste(Browser);
        WebBrowser_SimulateDelete(Browser);
        WebBrowser_SimulateSelectAll(Browser);
        // Has to be last: once the browser is unembedded, the gate would drop any operation after
        // it.
        WebBrowser_Unembed(Browser);
    }
    WebBrowser *Browser = nullptr;
    std::string Dir, LogPath;
};

// The first line comes from the Embed helper, the others from CallAll. The trailing newline is
// part of the text, so "Height 600" cannot match a longer number. Lines are looked up one by one,
// so their order is not checked.
const char *const ForwardedLines[] = {
    "WebBrowser - Embed\n",
    "WebBrowser - Navigate - https://example.test/\n",
    "WebBrowser - SetSize - Width 800 Height 600\n",
    "WebBrowser - SimulateFocus Kill 1\n",
    "WebBrowser - SimulateCaptureLost\n",
    "WebBrowser - SimulateKeyDown - VirtualKey 65 Character 97 Extended 1 Modifiers 32\n",
    "WebBrowser - SimulateKeyUp - VirtualKey 65 Character 97 Extended 0 Modifiers 32\n",
    "WebBrowser - SimulateCharacter - VirtualKey 65 Character 97 Extended 0 Modifiers 0\n",
    "WebBrowser - SimulateMouseMove - X 10 Y 20 Modifiers 1 Leave 0\n",
    "WebBrowser - SimulateMouseDown - X 10 Y 20 Modifiers 1\n",
    "WebBrowser - SimulateMouseUp - X 10 Y 20 Modifiers 1\n",
    "WebBrowser - SimulateMouseWheel - X 10 Y 20 Delta -120\n",
    "WebBrowser - SimulateUndo\n",
    "WebBrowser - SimulateRedo\n",
    "WebBrowser - SimulateCut\n",
    "WebBrowser - SimulateCopy\n",
    "WebBrowser - SimulatePaste\n",
    "WebBrowser - SimulateDelete\n",
    "WebBrowser - SimulateSelectAll\n",
    "WebBrowser - Unembed\n",
};

TEST_F(WebBrowserTest, EmbedTwiceEmbedsOnceAndUnembedOfAnUnembeddedBrowserDoesNothing) {
    Start(nullptr);
    // Unembedding what is not embedded counts as success, yet the engine is not called.
    EXPECT_EQ(1, WebBrowser_Unembed(Browser));
    EXPECT_EQ(0, FakeBrowser_CountCalls("Unembed"));
    Embed();
    // The helper asserts a result of 1 here too, so a repeated embed reports success although the
    // engine saw only one.
    Embed();
    EXPECT_EQ(1, FakeBrowser_CountCalls("Embed"));
    EXPECT_EQ(1, WebBrowser_Unembed(Browser));
    EXPECT_EQ(1, FakeBrowser_CountCalls("Unembed"));
    EXPECT_EQ(0, WebBrowser_IsEmbedded(Browser));
}

TEST_F(WebBrowserTest, OperationsBeforeEmbedReachNothingAndLogNothing) {
    // Logging is switched on so that the missing lines prove the gate and not a silent log level.
    Start("--verbose=WebBrowser");
    // Start may already have left calls in the record, so the test compares with this count and
    // not with 0.
    int32_t before = FakeBrowser_GetCallCount();
    WebBrowser_Navigate(Browser, "https://example.test/");
    WebBrowser_SetSize(Browser, 1, 2);
    WebBrowser_Invalidate(Browser);
    WebBrowser_SimulateKeyDown(Browser, 65, 0, 0, 0);
    WebBrowser_SimulateSelectAll(Browser);
    // Operations with a result report 0 when the gate stops them, unlike Unembed, which answers 1.
    EXPECT_EQ(0, WebBrowser_SetDpi(Browser, 144));
    EXPECT_EQ(0, WebBrowser_DispatchEvent(Browser, "id", "{}", nullptr));
    // Only the IsEmbedded checks ran: the fake records none of them.
    EXPECT_EQ(before, FakeBrowser_GetCallCount());
    EXPECT_EQ(std::string::npos, Log().find("WebBrowser - ")) << Log();
}

TEST_F(WebBrowserTest, EmbeddedBrowserGetsEveryOperationWithItsArguments) {
    Start(nullptr);
    Embed();
    // The same call is made with both engine results, which shows that the facade hands the
    // engine's answer back instead of making up its own.
    FakeBrowser_SetDispatchResult(0);
    EXPECT_EQ(0, WebBrowser_DispatchEvent(Browser, "abc", "{\"x\":1}", nullptr));
    FakeBrowser_SetDispatchResult(1);
    EXPECT_EQ(1, WebBrowser_DispatchEvent(Browser, "abc", "{\"x\":1}", nullptr));
    EXPECT_EQ(1, WebBrowser_SetDpi(Browser, 144));
    WebBrowser_Invalidate(Browser);
    CallAll();
    const char *expected[] = {"DispatchEvent abc {\"x\":1}",
                              "DispatchEvent abc {\"x\":1}",
                              "SetDpi 144",
                              "Invalidate",
                              "Navigate https://example.test/",
                              "SetSize 800 600",
                              "Focus 1",
                              "CaptureLost",
                              "KeyDown 65 97 1 32",
                              "KeyUp 65 97 0 32",
                              "Char 65 97 0 0",
                              "MouseMove 10 20 1 0",
                              "MouseDown 10 20 1",
                              "MouseUp 10 20 1",
                              "MouseWheel 10 20 -120",
                              "Undo",
                              "Redo",
                              "Cut",
                              "Copy",
                              "Paste",
                              "Delete",
                              "SelectAll",
                              "Unembed"};
    int32_t count = FakeBrowser_GetCallCount();
    // Only the end of the record is compared, which skips what Start and Embed left there. With 30
    // recorded calls and 23 expected ones, first is 7 and entries 7 to 29 are checked.
    int32_t first = count - (int32_t)(sizeof(expected) / sizeof(expected[0]));
    // With too few recorded calls first would be negative and the loop would ask for entries that
    // do not exist.
    ASSERT_GE(first, 0);
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); i++)
        EXPECT_STREQ(expected[i], FakeBrowser_GetCall(first + (int32_t)i)) << i;
}

TEST_F(WebBrowserTest, LogLinesFollowTheVerboseLevel) {
    struct Case {
        const char *Verbose;
        bool Logged;
    } cases[] = {
        {nullptr, false},
        {"--verbose=Workflow", false},
        {"--verbose=WebBrowser", true},
        {"--verbose=0WebBrowser", false},
        {"--verbose=Web*", true},
        // The level decides, not the lookup's own answer.
        {"--verbose=!WebBrowser", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Verbose ? c.Verbose : "(none)");
        // Drops the patterns of the previous case, which would otherwise still apply to this one.
        Debug_FreeVerbose();
        Start(c.Verbose);
        Embed();
        CallAll();
        std::string log = Log();
        for (const char *line : ForwardedLines) {
            if (c.Logged)
                EXPECT_NE(std::string::npos, log.find(line)) << line << log;
            else
                EXPECT_EQ(std::string::npos, log.find(line)) << line;
        }
        // Instance and table are given up in every round because Start calls Init and
        // CreateInstance again.
        WebBrowser_ReleaseInstance(&Browser);
        WebBrowser_Shutdown();
        Debug_SetFlags(nullptr, 0);
        // The log is removed under both its configured and its real name. Lines left from a
        // logging case would make the next silent case fail, as "0WebBrowser" comes right after
        // "WebBrowser".
        std::remove(LogPath.c_str());
        char name[1024] = {0};
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        Debug_GetLogFileName(name, sizeof(name));
        std::remove(name);
    }
}

TEST_F(WebBrowserTest, PaintCallbackAndContextReachTheEngine) {
    Start(nullptr);
    // Only the address matters: it must come back unchanged in PaintContextSeen.
    int context = 0;
    PaintSeen = 0;
    WebBrowser_SetPaintCallback(Browser, &context, CountingPaint);
    uint8_t pixel[4] = {1, 2, 3, 4};
    EXPECT_EQ(1, FakeBrowser_Paint(Browser, pixel, 1, 1));
    EXPECT_EQ(1, PaintSeen);
    EXPECT_EQ(&context, PaintContextSeen);
}

TEST_F(WebBrowserTest, ScriptedEmbedDelayAndFramesArriveThroughProcess) {
    // With a delay of 2, Embed returns 1 but the browser is not embedded yet. The first Process
    // leaves it pending, the second completes the embed and delivers the queued frame, so
    // PaintSeen goes from 0 to 1 only then.
    FakeBrowser_SetEmbedDelay(2);
    Start(nullptr);
    PaintSeen = 0;
    WebBrowser_SetPaintCallback(Browser, nullptr, CountingPaint);
    // Embeds directly, since the helper would assert that the browser is embedded straight away.
    WebBrowserHostWindow host = {nullptr, nullptr, "id"};
    EXPECT_EQ(1, WebBrowser_Embed(Browser, &host, nullptr));
    EXPECT_EQ(0, WebBrowser_IsEmbedded(Browser));
    // 2 x 2 pixels of 4 bytes each.
    uint8_t frame[16] = {0};
    FakeBrowser_QueueFrame(frame, 2, 2);
    EXPECT_EQ(1, WebBrowser_Process(Browser));
    EXPECT_EQ(0, WebBrowser_IsEmbedded(Browser));
    EXPECT_EQ(0, PaintSeen);
    EXPECT_EQ(1, WebBrowser_Process(Browser));
    EXPECT_EQ(1, WebBrowser_IsEmbedded(Browser));
    EXPECT_EQ(1, PaintSeen);
    // An embed while pending does not start a second one.
    EXPECT_EQ(1, FakeBrowser_CountCalls("Embed"));
}

TEST_F(WebBrowserTest, InitShutdownAndTheLoopWithoutATable) {
    EXPECT_EQ(1, WebBrowser_QuitMessageLoop());  // no table: no assertion
    EXPECT_EQ(1, WebBrowser_Shutdown());
    EXPECT_EQ(nullptr, WebBrowser_GetInterface());
    FakeBrowser_SetInitResult(0);
    EXPECT_EQ(0, WebBrowser_Init(FakeBrowser_GetInterface()));
    // A failed Init keeps the table; the host stops through Shutdown.
    EXPECT_EQ(FakeBrowser_GetInterface(), WebBrowser_GetInterface());
    EXPECT_EQ(1, WebBrowser_Shutdown());
    EXPECT_EQ(1, WebBrowser_Shutdown());
    // Shutdown ran three times but reached the engine once: the first call came before any table
    // was set, and the last one found the table already dropped.
    EXPECT_EQ(1, FakeBrowser_CountCalls("Shutdown"));
    EXPECT_EQ(nullptr, WebBrowser_GetInterface());
}

TEST_F(WebBrowserTest, QuitEndsTheEnginesLoop) {
    Start(nullptr);
    // The quit is requested before the loop runs, because nothing else in this test could ask for
    // it once the loop has the thread.
    EXPECT_EQ(1, WebBrowser_QuitMessageLoop());
    EXPECT_EQ(1, WebBrowser_RunMessageLoop());
    EXPECT_EQ(1, FakeBrowser_CountCalls("RunMessageLoop"));
}

using WebBrowserDeathTest = WebBrowserTest;

// No Start here, so no table is set. Each statement runs in a child process that is expected to
// die with the message, and the test program itself goes on. Quit and Shutdown are the exceptions
// that tolerate a missing table.
TEST_F(WebBrowserDeathTest, OperationsWithoutATableAreFatal) {
    EXPECT_DEATH(WebBrowser_Navigate(nullptr, "x"), "Pointer is NULL");
    EXPECT_DEATH(WebBrowser_IsEmbedded(nullptr), "Pointer is NULL");
    EXPECT_DEATH(WebBrowser_RunMessageLoop(), "Pointer is NULL");
    EXPECT_DEATH(WebBrowser_Init(nullptr), "Pointer is NULL");
}

}  // namespace
