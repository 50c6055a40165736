// The browser table against Debian's chromium: frames painted as
// premultiplied BGRA and acked, size and DPI reaching the frame, and input
// arriving in a page that records what it sees in its title (read back
// through the browser's target list). The pure tables (keys, buttons, DPI)
// are checked without a browser.
#include <math.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "browser/chromium/chromiumbrowser.h"
#include "browser/chromium/chromiumruntime.h"
#include "support/chromium_support.h"
#include "support/core_fixture.h"

namespace {

TEST(ChromiumBrowserTables, KeysButtonsAndDpiScales) {
    struct KeyCase {
        int32_t VirtualKey;
        const char *Key;
        const char *Code;
    } keys[] = {{0x0D, "Enter", "Enter"},
                {'A', "a", "KeyA"},
                {'Z', "z", "KeyZ"},
                {'7', "7", "Digit7"},
                {0x08, "Backspace", "Backspace"},
                {0x25, "ArrowLeft", "ArrowLeft"},
                {0x7B, "F12", "F12"},
                {0xE5, nullptr, nullptr}};
    // A null Key marks a code the table must not know: for 0xE5 the lookup has to return something
    // other than 1 and leave both pointers null. The "-" stands in for null on either side,
    // because a std::string must not be built from a null pointer.
    for (const KeyCase &c : keys) {
        const char *key = nullptr, *code = nullptr;
        EXPECT_EQ(c.Key != nullptr, ChromiumBrowser_LookupKey(c.VirtualKey, &key, &code) == 1);
        EXPECT_EQ(std::string(c.Key ? c.Key : "-"), std::string(key ? key : "-"));
        EXPECT_EQ(std::string(c.Code ? c.Code : "-"), std::string(code ? code : "-"));
    }
    struct ButtonCase {
        uint32_t Modifiers;
        const char *Button;
    } buttons[] = {
        {WEBBROWSER_MODIFIER_LEFTBUTTON | WEBBROWSER_MODIFIER_RIGHTBUTTON, "left"},
        {WEBBROWSER_MODIFIER_RIGHTBUTTON | WEBBROWSER_MODIFIER_MIDDLEBUTTON, "right"},
        {WEBBROWSER_MODIFIER_MIDDLEBUTTON | WEBBROWSER_MODIFIER_SHIFT, "middle"},
        {WEBBROWSER_MODIFIER_ALT, nullptr},
        {0, nullptr},
    };
    // When several buttons are held, left goes before right and right before middle, so LEFT |
    // RIGHT gives "left". Shift does not disturb the choice, and Alt alone or no bits at all gives
    // null.
    for (const ButtonCase &c : buttons) {
        const char *button = ChromiumBrowser_GetButton(c.Modifiers);
        EXPECT_EQ(std::string(c.Button ? c.Button : "-"), std::string(button ? button : "-"));
    }
    // 96 and 100 both have to give exactly 1.0. The larger values are powers of 1.2: 120 gives
    // about 1.254, 144 about 1.504 and 168 about 1.760. The exponents are float literals widened
    // to double; writing 1.24 instead of (double)1.24f would differ by more than EXPECT_DOUBLE_EQ
    // tolerates.
    EXPECT_DOUBLE_EQ(1.0, ChromiumBrowser_GetDpiScale(96));
    EXPECT_DOUBLE_EQ(1.0, ChromiumBrowser_GetDpiScale(100));
    EXPECT_DOUBLE_EQ(pow(1.2, (double)1.24f), ChromiumBrowser_GetDpiScale(120));
    EXPECT_DOUBLE_EQ(pow(1.2, (double)2.24f), ChromiumBrowser_GetDpiScale(144));
    EXPECT_DOUBLE_EQ(pow(1.2, (double)3.1f), ChromiumBrowser_GetDpiScale(168));
}

// A window deleted after the engine's shutdown no longer reaches the table:
// the shutdown gives back every browser still there (the fixture's leak
// check at the end sees none).
class ChromiumBrowserShutdownTest : public CoreTest {};

TEST_F(ChromiumBrowserShutdownTest, ShutdownReleasesBrowsersStillAlive) {
    const WebBrowserInterface *table = ChromiumBrowser_GetInterface();
    ASSERT_EQ(1, table->Init());
    WebBrowser *first = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_EQ(1, table->CreateInstance(&first));
    ASSERT_EQ(1, table->CreateInstance(&second));
    ASSERT_EQ(1, table->CreateInstance(&third));
    // One is released by hand and must come back as null; the browsers created before and after it
    // are left for Shutdown to give back.
    ASSERT_EQ(1, table->ReleaseInstance(&second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1, table->Shutdown());
}

// The last frame painted, plus the number of frames so far. Pixels holds four bytes per pixel, row
// after row.
struct Frame {
    int32_t Width = 0, Height = 0;
    std::vector<uint8_t> Pixels;
    int Count = 0;
};

// Copies the pixels into the Frame given as context, so that a test can look at them after the
// callback has returned. Each call replaces the previous frame and raises Count.
int KeepFrame(WebBrowser *, void *context, const uint8_t *pixels, int32_t size, int32_t width,
              int32_t height) {
    Frame *frame = (Frame *)context;
    frame->Count++;
    frame->Width = width;
    frame->Height = height;
    frame->Pixels.assign(pixels, pixels + size);
    return 1;
}

struct Titles {
    bool Done = false;
    std::string Title;
};

// Takes a title that starts with "L:" or is exactly "start" and passes over other targets, such as
// a blank page. If several match, the last one stays. Done is set even when none matched, so that
// the wait in Title() ends with an empty string.
void TakeTitle(void *context, const DevToolsReply *reply) {
    Titles *titles = (Titles *)context;
    titles->Done = true;
    ChromiumTest_ForEachTarget(reply, [&](Dictionary *info) {
        std::string title = ChromiumTest_TargetText(info, "title");
        if (title.rfind("L:", 0) == 0 || title == "start")
            titles->Title = title;
    });
}

class ChromiumBrowserTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        if (access(CHROMIUM_DEFAULTPATH, X_OK) != 0)
            GTEST_SKIP() << "Debian's chromium is not installed";
        const char *root = getenv("HOST_TEST_TMP");
        // The process id in the path keeps test processes that run side by side out of each
        // other's directory.
        Tmp = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/cb" +
              std::to_string(getpid());
        std::filesystem::create_directories(Tmp);
        // Has to come before Init, so that whatever asks for the temporary directory from then on
        // gets this test's own one.
        setenv("TMPDIR", Tmp.c_str(), 1);
        Table = ChromiumBrowser_GetInterface();
        ASSERT_EQ(1, Table->Init());
        ASSERT_EQ(1, Table->CreateInstance(&Browser));
        // The callback and the size are set before Embed, so that there is a place to keep the
        // first frame and a size for it when the page comes up.
        Table->SetPaintCallback(Browser, &Painted, KeepFrame);
        Table->SetSize(Browser, 200, 100);
        WebBrowserHostWindow window = {nullptr, nullptr, "id"};
        ASSERT_EQ(1, Table->Embed(Browser, &window, nullptr));
        // A 1 from Embed means no more than that the embedding was started; the page is created
        // while the browser is pumped, and IsEmbedded tells when it is there.
        ASSERT_TRUE(Pump([&] { return Table->IsEmbedded(Browser) == 1; }));
    }
    // GoogleTest runs this even when SetUp skipped or failed half way, hence the checks on
    // Browser, Table and Tmp. The order matters: the browser goes before the engine, and the
    // directory is removed after the shutdown, when the engine no longer needs it.
    void TearDown() override {
        if (Browser != nullptr) {
            Table->Unembed(Browser);
            Table->ReleaseInstance(&Browser);
        }
        if (Table != nullptr)
            Table->Shutdown();
        unsetenv("TMPDIR");
        if (!Tmp.empty())
            std::filesystem::remove_all(Tmp);
        CoreTest::TearDown();
    }
    // Waits until done() holds or the seconds run out, and tells which it was. Process is called
    // on the fixture's browser meanwhile, so waiting is also what moves the browser forward.
    template <typename Done>
    bool Pump(Done done, int seconds = 20) {
        return ChromiumTest_Pump(done, seconds, 20, [&](bool, int) { Table->Process(Browser); });
    }
    std::string Title() {
        Titles titles;
        DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets", nullptr,
                            &titles, TakeTitle, nullptr);
        Pump([&] { return titles.Done; });
        return titles.Title;
    }
    // Each check asks for the target list afresh and pumps until the reply is there, so one Pump
    // runs inside another. The inner wait has its own limit of 20 seconds besides the 10 given
    // here.
    bool WaitTitle(const std::string &part) {
        return Pump([&] { return Title().find(part) != std::string::npos; }, 10);
    }
    void Open(const char *hash = "") {
        std::string url =
            std::string("file://") + HOST_SOURCE_DIR + "/tests/browser/pages/record.html" + hash;
        ASSERT_EQ(1, Table->Navigate(Browser, url.c_str()));
        ASSERT_TRUE(WaitTitle("start"));
    }
    // The pixel at (x, y) of the last frame as B, G, R, A.
    std::vector<int> Pixel(int32_t x, int32_t y) {
        // Four bytes per pixel and no padding between rows: in a frame 200 wide, (10, 50) starts
        // at (50 * 200 + 10) * 4 = 40040. Before the first frame Pixels is empty, so the result is
        // an empty vector, which equals no colour.
        size_t at = ((size_t)y * (size_t)Painted.Width + (size_t)x) * 4;
        if (at + 4 > Painted.Pixels.size())
            return {};
        return {Painted.Pixels[at], Painted.Pixels[at + 1], Painted.Pixels[at + 2],
                Painted.Pixels[at + 3]};
    }
    bool WaitPixel(int32_t x, int32_t y, std::vector<int> bgra) {
        return Pump([&] { return Painted.Count > 0 && Pixel(x, y) == bgra; }, 10);
    }
    const WebBrowserInterface *Table = nullptr;
    WebBrowser *Browser = nullptr;
    Frame Painted;
    std::string Tmp;
};

// Premultiplied blue of 255 at alpha 128 is stored as 255 * 128 / 255 = 128, so the pixel reads
// {128, 0, 0, 128}; with straight alpha the first byte would be 255.
TEST_F(ChromiumBrowserTest, FramesArePremultipliedBgraOfTheClientSizeAndEveryOneIsAcked) {
    Open();
    // Half-transparent blue over a transparent page; nothing elsewhere.
    ASSERT_TRUE(WaitPixel(10, 50, {128, 0, 0, 128}));
    EXPECT_EQ(200, Painted.Width);
    EXPECT_EQ(100, Painted.Height);
    EXPECT_EQ(0, Pixel(150, 80)[3]);

    int before = Painted.Count;
    std::string url =
        std::string("file://") + HOST_SOURCE_DIR + "/tests/browser/pages/record.html#flash";
    // Going straight from record.html to record.html#flash would change just the fragment and keep
    // the document. The blank page in between forces a real load.
    Table->Navigate(Browser, "about:blank");
    Table->Navigate(Browser, url.c_str());
    // Here the condition is the clock itself: frames are collected for 2.6 seconds, and the limit
    // of 10 seconds lies well beyond that.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2600);
    Pump([&] { return std::chrono::steady_clock::now() > end; }, 10);
    EXPECT_GE(Painted.Count - before, 10);
    int32_t painted = 0, acked = 0;
    ChromiumBrowser_GetFrameCounts(Browser, &painted, &acked);
    // The browser's own count has to agree with the number of callbacks. Acks may run ahead of the
    // painted frames but must not fall behind them.
    EXPECT_EQ(painted, Painted.Count);
    EXPECT_GE(acked, painted);

    // A new size is the frame's size; the same size again sends nothing.
    std::string log = Tmp + "/host.developer.log";
    // Logging starts here and not earlier, so that the size set in SetUp does not add to the count
    // below.
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    Debug_ParseVerbose("--verbose=WebBrowser");
    Table->SetSize(Browser, 300, 150);
    Table->SetSize(Browser, 300, 150);
    ASSERT_TRUE(Pump([&] { return Painted.Width == 300 && Painted.Height == 150; }, 10));
    char name[1024] = {0};
    // The log may be written under another name than the one asked for, so the name is read back;
    // the requested path serves when none is reported.
    Debug_GetLogFileName(name, sizeof(name));
    std::string text = CoreTest_ReadFile(name[0] != 0 ? name : log);
    size_t overrides = 0;
    // Stepping one past each match lets find move on; without it the same match would be found
    // forever.
    for (size_t at = 0;
         (at = text.find("Emulation.setDeviceMetricsOverride", at)) != std::string::npos; at++)
        overrides++;
    EXPECT_EQ(1u, overrides) << text;
    Debug_FreeVerbose();
    Debug_SetFlags(nullptr, 0);
}

// DPI 144 zooms the page (the 50 px box grows past 60 px) in a frame that
// keeps the window's size; a new document keeps the zoom; 96 undoes it.
TEST_F(ChromiumBrowserTest, DpiZoomsThePageInAFrameOfTheWindowsSize) {
    Open();
    ASSERT_TRUE(WaitPixel(10, 50, {128, 0, 0, 128}));
    EXPECT_EQ(0, Pixel(60, 50)[3]);
    // At 144 the scale is about 1.504, so the 50 px box becomes about 75 px wide. That is why x =
    // 60 turns from empty to blue while x = 90 stays empty.
    EXPECT_EQ(1, Table->SetDpi(Browser, 144));
    EXPECT_TRUE(WaitPixel(60, 50, {128, 0, 0, 128}));
    EXPECT_EQ(200, Painted.Width);
    EXPECT_EQ(100, Painted.Height);
    EXPECT_EQ(0, Pixel(90, 50)[3]);
    // Leaves the document first, as a mere change of fragment would not load a new one and so
    // would not show that the zoom is kept.
    Table->Navigate(Browser, "about:blank");
    Open("#reloaded");
    EXPECT_TRUE(WaitPixel(60, 50, {128, 0, 0, 128}));
    EXPECT_EQ(1, Table->SetDpi(Browser, 96));
    // Pixel may return an empty vector, so its size is checked before the alpha byte is read.
    EXPECT_TRUE(Pump([&] { return Pixel(60, 50).size() == 4 && Pixel(60, 50)[3] == 0; }, 10));
}

TEST_F(ChromiumBrowserTest, KeysCharactersMouseWheelAndEditCommandsReachThePage) {
    Open();
    // Waits for the paint and not just for the title, because input counts on a page that has been
    // painted.
    ASSERT_TRUE(WaitPixel(10, 50, {128, 0, 0, 128}));
    Table->SimulateKeyDown(Browser, 0x0D, 0x0D, 0, 0);
    EXPECT_TRUE(WaitTitle("kd:Enter:13"));
    // The key down carries the virtual key ('A' is 65) and the character call carries the text
    // ('a' is hex 61). The input must hold one character afterwards: the key down may not insert a
    // second one.
    Table->SimulateKeyDown(Browser, 'A', 'a', 0, 0);
    Table->SimulateCharacter(Browser, 'A', 'a', 0, 0);
    Table->SimulateKeyUp(Browser, 'A', 'a', 0, 0);
    EXPECT_TRUE(WaitTitle("kd:a:65|in:1:61"));
    // One emoji sent as two UTF-16 halves: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The page has
    // to see a single new character after the "a", not two broken halves.
    Table->SimulateCharacter(Browser, 0, 0xD83D, 0, 0);
    Table->SimulateCharacter(Browser, 0, 0xDE00, 0, 0);
    EXPECT_TRUE(WaitTitle("in:2:61,1f600")) << Title();
    // The selection is counted in UTF-16 units: one for "a" and two for the emoji make 3.
    Table->SimulateSelectAll(Browser);
    EXPECT_TRUE(WaitTitle("sel:3")) << Title();
    // The sign turns round on the way: a positive 120 here has to reach the page as a negative
    // delta.
    Table->SimulateMouseWheel(Browser, 20, 20, 120);
    EXPECT_TRUE(WaitTitle("wh:neg")) << Title();
    // Alt names no button, so there is nothing to press and the call returns 0.
    EXPECT_EQ(0, Table->SimulateMouseDown(Browser, 20, 20, WEBBROWSER_MODIFIER_ALT));
    EXPECT_EQ(
        1, Table->SimulateMouseDown(
               Browser, 20, 20, WEBBROWSER_MODIFIER_LEFTBUTTON | WEBBROWSER_MODIFIER_RIGHTBUTTON));
    Table->SimulateMouseUp(Browser, 20, 20,
                           WEBBROWSER_MODIFIER_LEFTBUTTON | WEBBROWSER_MODIFIER_RIGHTBUTTON);
    EXPECT_TRUE(WaitTitle("md:0")) << Title();
    // In the DOM, button 0 is left and 2 is right. This is checked after "md:0" has arrived, as
    // the absence of "md:2" would mean nothing before the click was recorded.
    EXPECT_EQ(std::string::npos, Title().find("md:2"));
}

// The renderers under the browser process (the parent chain reaches it).
std::vector<int> Renderers(int browser) {
    std::vector<int> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        // atoi gives 0 for names that are not numbers, such as "self", and those are skipped.
        int pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        // The arguments in cmdline are separated by NUL bytes. Reading through iterators keeps
        // them all in the string, so the search goes past the first argument. A process that has
        // ended meanwhile gives an empty text and is skipped.
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
        if (text.find("--type=renderer") == std::string::npos)
            continue;
        // A renderer need not be a direct child of the browser, so the walk goes up through the
        // parents. It stops at process 1 or after eight steps.
        for (int at = pid, hops = 0; at > 1 && hops < 8; hops++) {
            std::ifstream stat("/proc/" + std::to_string(at) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The process name stands in parentheses and may contain spaces or a ")" itself, so
            // the last ")" is the one that ends it. In "4711 (name) S 4700", close + 2 lands on
            // the state S, and the parent 4700 follows.
            size_t close = line.rfind(')');
            if (close == std::string::npos)
                break;
            std::istringstream rest(line.substr(close + 2));
            char state;
            int parent = 0;
            rest >> state >> parent;
            if (parent == browser) {
                found.push_back(pid);
                break;
            }
            at = parent;
        }
    }
    closedir(proc);
    return found;
}

TEST_F(ChromiumBrowserTest, AKilledRendererIsLoggedAndClosesTheBrowser) {
    std::string log = Tmp + "/host.developer.log";
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    Open();
    std::vector<int> renderers = Renderers(ChromiumRuntime_GetProcessId());
    ASSERT_FALSE(renderers.empty());
    // The list does not tell which renderer shows the page, so all that were found are killed.
    for (int pid : renderers) kill(pid, SIGKILL);
    EXPECT_TRUE(Pump([&] { return Table->IsEmbedded(Browser) == 0; }, 10));
    char name[1024] = {0};
    Debug_GetLogFileName(name, sizeof(name));
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(name[0] != 0 ? name : log).find(" crashed"));
    // Losing the renderer closes the browser object but must leave the engine's process running,
    // unlike the next test, where the process itself is killed.
    EXPECT_TRUE(ChromiumRuntime_IsRunning());
    Debug_SetFlags(nullptr, 0);
}

TEST_F(ChromiumBrowserTest, AKilledBrowserClosesEveryBrowserWithoutHanging) {
    Open();
    Table->Navigate(Browser, "about:blank");
    ASSERT_EQ(0, kill(ChromiumRuntime_GetProcessId(), SIGKILL));
    EXPECT_TRUE(Pump([&] { return !ChromiumRuntime_IsRunning(); }, 10));
    EXPECT_EQ(0, Table->IsEmbedded(Browser));
    // With the process gone a navigation has to be refused, while Unembed still succeeds. Browser
    // stays set, so TearDown calls Unembed a second time and that has to be harmless too.
    EXPECT_EQ(0, Table->Navigate(Browser, "about:blank"));
    EXPECT_EQ(1, Table->Unembed(Browser));
}

struct PageCount {
    bool Done = false;
    int Pages = 0;
};

// Counts just the targets of type "page", so that other kinds coming and going do not change the
// result.
void CountPageTargets(void *context, const DevToolsReply *reply) {
    PageCount *count = (PageCount *)context;
    count->Done = true;
    ChromiumTest_ForEachTarget(reply, [&](Dictionary *info) {
        if (ChromiumTest_TargetText(info, "type") == "page")
            count->Pages++;
    });
}

TEST_F(ChromiumBrowserTest, APageOpenedByScriptIsClosedAndLogged) {
    std::string log = Tmp + "/host.developer.log";
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    Open("#popup");
    auto pages = [&] {
        PageCount count;
        DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets", nullptr,
                            &count, CountPageTargets, nullptr);
        Pump([&] { return count.Done; });
        return count.Pages;
    };
    // The engine drops input that reaches a page before its first frame, and
    // the title "start" comes with the head: wait for the page to be painted,
    // and click again should a click still be lost on a loaded machine.
    ASSERT_TRUE(WaitPixel(10, 50, {128, 0, 0, 128}));
    // Has to be taken before the click, as it is the number the count must return to once the
    // opened page is closed.
    int before = pages();
    bool clicked = false;
    // Up to four clicks with four seconds each for the page to record one. The next click is sent
    // only when the previous one has not shown up in the title.
    for (int attempt = 0; attempt < 4 && !clicked; attempt++) {
        Table->SimulateMouseDown(Browser, 20, 20, WEBBROWSER_MODIFIER_LEFTBUTTON);
        Table->SimulateMouseUp(Browser, 20, 20, WEBBROWSER_MODIFIER_LEFTBUTTON);
        clicked = Pump([&] { return Title().find("md:0") != std::string::npos; }, 4);
    }
    ASSERT_TRUE(clicked) << Title();
    char name[1024] = {0};
    Debug_GetLogFileName(name, sizeof(name));
    std::string path = name[0] != 0 ? name : log;
    // The log line is awaited before the pages are counted: the count also equals its old value
    // while the new page has not been opened yet, so on its own it would prove nothing.
    EXPECT_TRUE(Pump(
        [&] {
            return CoreTest_ReadFile(path).find("closed a page opened by script (") !=
                   std::string::npos;
        },
        10))
        << CoreTest_ReadFile(path);
    EXPECT_TRUE(Pump([&] { return pages() == before; }, 10));
    // Just the opened page may be closed; the browser that opened it stays embedded.
    EXPECT_EQ(1, Table->IsEmbedded(Browser));
    Debug_SetFlags(nullptr, 0);
}

TEST_F(ChromiumBrowserTest, ABrowserReleasedBeforeItsPageExistedLeavesNoPage) {
    auto pages = [&] {
        PageCount count;
        DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets", nullptr,
                            &count, CountPageTargets, nullptr);
        Pump([&] { return count.Done; });
        return count.Pages;
    };
    int before = pages();
    WebBrowser *second = nullptr;
    ASSERT_EQ(1, Table->CreateInstance(&second));
    WebBrowserHostWindow window = {nullptr, nullptr, "second"};
    ASSERT_EQ(1, Table->Embed(second, &window, nullptr));
    Table->ReleaseInstance(&second);  // the page is still being created
    EXPECT_TRUE(Pump([&] { return pages() == before; }, 10));
    // The count can match simply because the second page does not exist yet. So the test also
    // waits until no command is left without a reply, and then counts again. Starting at -1 keeps
    // a value that was never filled in from passing as 0.
    int32_t pending = -1;
    EXPECT_TRUE(Pump(
        [&] {
            DevToolsClient_GetPendingCount(ChromiumRuntime_GetClient(), &pending);
            return pending == 0;
        },
        10));
    // A second look after the closing settled.
    EXPECT_EQ(before, pages());
}

}  // namespace
