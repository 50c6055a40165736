// The page bridge of the Chromium engine end to end: a skin page served by
// the skin web server in Debian's chromium creates, calls and observes
// native objects, hashes through the server, and gets the documented
// exceptions; a frame of another origin (python3's http.server) gets no
// NativeInterop and is refused by the server; a type name cannot add keys
// to the creation body; the failure counter stops after five refused
// connections. The pure script builders are checked without a browser.
// Skipped when /usr/lib/chromium/chromium is missing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "app/skinfile.h"
#include "app/skinwebserver.h"
#include "browser/chromium/chromiumbrowser.h"
#include "browser/chromium/chromiumruntime.h"
#include "core/core.h"
#include "core/text.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"

namespace {

const char kToken[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::set<std::string> g_LookedUp;
int g_WindowOne = 0, g_WindowTwo = 0;
int LookupWindow(const char *instanceId, void **window) {
    g_LookedUp.insert(instanceId);
    if (strcmp(instanceId, "window-1") == 0)
        *window = &g_WindowOne;
    else if (strcmp(instanceId, "window-2") == 0)
        *window = &g_WindowTwo;
    else
        return 0;
    return 1;
}

std::string g_Server;
int BridgeSource(char *server, int32_t serverSize, char *token, int32_t tokenSize) {
    if (g_Server.empty())
        return 0;
    String_Copy(server, g_Server.c_str(), serverSize);
    String_Copy(token, kToken, tokenSize);
    return 1;
}

const WebBrowserInterface *g_Table = nullptr;
WebBrowser *g_Browser = nullptr;
int32_t PostToPage(void *context, const char *instanceId, const char *json, int32_t) {
    return context == &g_WindowOne && g_Browser != nullptr
               ? g_Table->DispatchEvent(g_Browser, instanceId, json, nullptr)
               : 0;
}

std::string g_Fired;
int OnFired(void *, const char *, const char *, const char *sender, Dictionary *) {
    g_Fired = sender != nullptr ? sender : "";
    return 1;
}

struct Titles {
    bool Done = false;
    std::string Title;
};

void TakeTitle(void *context, const DevToolsReply *reply) {
    Titles *titles = (Titles *)context;
    titles->Done = true;
    Dictionary *infos = nullptr;
    if (reply->Result == nullptr || !Dictionary_GetList(reply->Result, "targetInfos", &infos))
        return;
    Dictionary *info = nullptr;
    for (int32_t i = 0; Dictionary_GetDictionaryAt(infos, i, &info); i++) {
        const char *title = nullptr;
        if (Dictionary_GetStringPtr(info, "title", &title) && title != nullptr &&
            std::string(title).rfind("R:", 0) == 0)
            titles->Title = title + 2;
    }
}

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(s, (sockaddr *)&address, sizeof(address));
    getsockname(s, (sockaddr *)&address, &length);
    close(s);
    return ntohs(address.sin_port);
}

class ChromiumBridgeScriptTest : public CoreTest {};

TEST_F(ChromiumBridgeScriptTest, BuildersQuoteEveryTextAndRefuseWhatDoesNotFit) {
    char script[16384];
    ASSERT_EQ(1, ChromiumBridge_BuildScript("http://127.0.0.1:8080/", "t\"ok", "win\"dow", script,
                                            sizeof(script)));
    const std::string text = script;
    EXPECT_NE(std::string::npos, text.find("\"http://127.0.0.1:8080/\",\"http://127.0.0.1:8080\""));
    EXPECT_NE(std::string::npos, text.find("\"t\\\"ok\",\"win\\\"dow\""));
    struct Row {
        const char *Server, *Token, *Window;
        int32_t Size;
    } refused[] = {
        {"", "t", "w", 16384},
        {"http://127.0.0.1:1/", "", "w", 16384},
        {"no-scheme", "t", "w", 16384},
        {"http://127.0.0.1:1/", "t", "w", 64},
    };
    for (const Row &row : refused) {
        SCOPED_TRACE(row.Server);
        EXPECT_EQ(0,
                  ChromiumBridge_BuildScript(row.Server, row.Token, row.Window, script, row.Size));
        EXPECT_STREQ("", script);
    }
    char dispatch[256];
    ASSERT_EQ(1, ChromiumBridge_BuildDispatch("id\"1", "{\"a\":\"</script>\\n\"}", dispatch,
                                              sizeof(dispatch)));
    EXPECT_NE(std::string::npos,
              std::string(dispatch).find("(\"id\\\"1\",\"{\\\"a\\\":\\\"</script>\\\\n\\\"}\")"))
        << dispatch;
    EXPECT_EQ(0, ChromiumBridge_BuildDispatch("id", std::string(300, 'x').c_str(), dispatch,
                                              sizeof(dispatch)));
}

class ChromiumBridgeTest : public CoreTest {
   protected:
    ChromiumBridgeTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        if (access(CHROMIUM_DEFAULTPATH, X_OK) != 0)
            GTEST_SKIP() << "Debian's chromium is not installed";
        ASSERT_EQ(1, Authenticate_Disable());
        // Chromium's socket path must stay short.
        const char *root = getenv("HOST_TEST_TMP");
        Tmp = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/br" +
              std::to_string(getpid());
        std::filesystem::create_directories(Tmp + "/skin");
        std::filesystem::create_directories(Tmp + "/other");
        setenv("TMPDIR", Tmp.c_str(), 1);
        const std::string pages = std::string(HOST_SOURCE_DIR) + "/tests/browser/pages/";
        std::filesystem::copy_file(pages + "bridge.html", Tmp + "/skin/bridge.html");
        std::filesystem::copy_file(pages + "bridge-frame.html", Tmp + "/other/frame.html");
        ASSERT_EQ(1, Interop_AddHostLibraries());
        SkinFile_Init();
        ASSERT_EQ(1, SkinFile_SetSkin((Tmp + "/skin/").c_str()));
        Log = Tmp + "/trace.log";
        Debug_SetFlags(Log.c_str(), DEBUG_FILE);
        Debug_ParseVerbose("--verbose=SkinWebServer");
        ASSERT_EQ(1, SkinWebServer_Create(&Server));
        SkinWebServer_SetPort(Server, 0);
        SkinWebServer_SetWindowLookup(Server, LookupWindow);
        SkinWebServer_SetInteropToken(Server, kToken);
        ASSERT_EQ(1, SkinWebServer_Start(Server));
        for (int i = 0; i < 2000 && !SkinWebServer_IsListening(Server); i++) {
            SkinWebServer_Process(Server);
            usleep(1000);
        }
        ASSERT_EQ(1, SkinWebServer_IsListening(Server));
        char url[64];
        SkinWebServer_GetUrl(Server, url, sizeof(url));
        SkinWebServer_SetContentUrl(Server, url);
        g_Server = url;
        g_LookedUp.clear();
        g_Fired.clear();
        Interop_SetPostCallback(PostToPage);
        NotificationCenter_AddObserver("T", "Fired", nullptr, OnFired);

        OtherPort = FreePort();
        Other = fork();
        if (Other == 0) {
            execlp("python3", "python3", "-m", "http.server", std::to_string(OtherPort).c_str(),
                   "--bind", "127.0.0.1", "--directory", (Tmp + "/other").c_str(), (char *)nullptr);
            _exit(127);
        }

        g_Table = ChromiumBrowser_GetInterface();
        ChromiumBrowser_SetBridgeSource(BridgeSource);
        ASSERT_EQ(1, g_Table->Init());
        ASSERT_EQ(1, g_Table->CreateInstance(&g_Browser));
        g_Table->SetSize(g_Browser, 200, 100);
        WebBrowserHostWindow window = {&g_WindowOne, nullptr, "window-1"};
        ASSERT_EQ(1, g_Table->Embed(g_Browser, &window, nullptr));
        ASSERT_TRUE(Pump([&] { return g_Table->IsEmbedded(g_Browser) == 1; }));
    }
    void TearDown() override {
        if (g_Browser != nullptr) {
            g_Table->Unembed(g_Browser);
            g_Table->ReleaseInstance(&g_Browser);
        }
        if (g_Table != nullptr)
            g_Table->Shutdown();
        ChromiumBrowser_SetBridgeSource(nullptr);
        g_Table = nullptr;
        g_Server.clear();
        if (Other > 0) {
            kill(Other, SIGTERM);
            waitpid(Other, nullptr, 0);
        }
        NotificationCenter_RemoveObserver("T", "Fired", nullptr, OnFired);
        Interop_SetPostCallback(nullptr);
        Interop_Process();
        if (Server != nullptr)
            SkinWebServer_Delete(&Server);
        SkinFile_Deinit();
        Debug_FreeVerbose();
        Debug_SetFlags(nullptr, 0);
        unsetenv("TMPDIR");
        if (!Tmp.empty())
            std::filesystem::remove_all(Tmp);
        CoreTest::TearDown();
    }
    // Steps the browser's pipe, the skin server and the interop manager on
    // this thread, as the host's main loop does.
    template <typename Done>
    bool Pump(Done done, int seconds = 30) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            int fd = ChromiumRuntime_GetReadFd();
            if (fd < 0)
                return false;
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 5);
            g_Table->Process(g_Browser);
            if (Server != nullptr)
                SkinWebServer_Process(Server);
            Interop_Process();
            NotificationCenter_Process();
        }
        return true;
    }
    std::string Title() {
        Titles titles;
        DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets", nullptr,
                            &titles, TakeTitle, nullptr);
        Pump([&] { return titles.Done; });
        return titles.Title;
    }
    // A value of the page's report, as JSON text (python3 reads it).
    std::string Value(const std::string &report, const std::string &key) {
        CoreTest_WriteFile(Tmp + "/report.json", report);
        return CoreTest_RunCommand(
            "python3 -c \"import json,sys\nv=json.load(open(sys.argv[1]))\n"
            "for k in sys.argv[2].split('.'):\n"
            " v=(v[int(k)] if int(k)<len(v) else None) if isinstance(v,list) else "
            "(v.get(k) if isinstance(v,dict) else None)\n"
            "sys.stdout.write(json.dumps(v))\" '" +
            Tmp + "/report.json' '" + key + "'");
    }
    std::string WaitReport(const std::string &key, int seconds = 30) {
        std::string report;
        Pump(
            [&] {
                report = Title();
                return !report.empty() && Value(report, key) != "null";
            },
            seconds);
        return report;
    }
    std::string Page(const std::string &query) {
        return g_Server + "bridge.html?frame=" + std::to_string(OtherPort) + query;
    }
    std::string Tmp, Log;
    SkinWebServer *Server = nullptr;
    pid_t Other = -1;
    int OtherPort = 0;
};

TEST_F(ChromiumBridgeTest, SkinPageReachesNativeObjectsWithTheDocumentedAnswers) {
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, Page("").c_str()));
    std::string report = WaitReport("frame");
    ASSERT_NE("null", Value(report, "frame")) << report;
    EXPECT_EQ("\"object\"", Value(report, "hasNative"));
    EXPECT_EQ("\"window-1\"", Value(report, "instanceId"));
    EXPECT_EQ("\"window-1\"", Value(report, "instanceIdAfter"));
    const std::string id = Value(report, "id");
    EXPECT_TRUE(std::regex_match(id, std::regex("\"[0-9a-fA-F]{32}\""))) << report;
    EXPECT_EQ("true", Value(report, "has"));
    EXPECT_EQ("false", Value(report, "nope"));
    EXPECT_EQ("\"900150983cd24fb0d6963f7d28e17f72\"", Value(report, "md5"));
    EXPECT_EQ("\"" +
                  CoreTest_RunCommand("printf '\\355\\240\\275\\355\\270\\200' | sha256sum | "
                                      "cut -d' ' -f1 | tr -d '\\n'") +
                  "\"",
              Value(report, "sha256"));
    EXPECT_EQ("\"E:Unsupported hash algorithm\"", Value(report, "unsupported"));
    EXPECT_EQ("\"E:Invalid argument format\"", Value(report, "tooLong"));
    EXPECT_EQ("\"E:Invalid argument format\"", Value(report, "badArgs"));
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(0u, Value(report, "missing." + std::to_string(i))
                          .rfind("\"E:Unexpected response - Object Not Found - nope - ", 0))
            << report;
    EXPECT_EQ("true", Value(report, "afterMissing"));
    EXPECT_EQ("\"{\\\"returnValue\\\":true}\"", Value(report, "fire"));
    EXPECT_EQ("page", g_Fired);
    // The odd type name stays a type name: no other window was asked for.
    EXPECT_EQ(0u, Value(report, "injected").rfind("\"E:Unexpected response - ", 0)) << report;
    EXPECT_EQ(0u, g_LookedUp.count("window-2"));
    // The other origin's frame: no bridge, and its own request refused.
    EXPECT_EQ("\"undefined\"", Value(report, "frame.native"));
    EXPECT_EQ("\"undefined\"", Value(report, "frame.instanceId"));
    EXPECT_EQ(0u, g_LookedUp.count("window-3"));
    EXPECT_NE(std::string::npos,
              CoreTest_ReadFile(Log).find("Interop request refused (403) (instances/)"));

    // A native notification reaches the page's observer.
    ASSERT_EQ(1, NotificationCenter_FireWithJSON("T", "N", "native", "{\"b\":2}"));
    report = WaitReport("events.0");
    EXPECT_NE("null", Value(report, "events.0.0")) << report;
    const std::string payload = Value(report, "events.0.1");
    EXPECT_NE(std::string::npos, payload.find("\\\"callbackId\\\":7")) << payload;
    EXPECT_NE(std::string::npos, payload.find("\\\"sender\\\":\\\"native\\\"")) << payload;

    // A new document: the same instance id, and a fresh failure count.
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, Page("&second").c_str()));
    report = WaitReport("id");
    Pump([&] {
        report = Title();
        return Value(report, "phase") == "2";
    });
    ASSERT_EQ("2", Value(report, "phase")) << report;
    EXPECT_EQ("\"window-1\"", Value(report, "instanceIdAfter"));

    // The server gone: five failed connections, then no more tries.
    SkinWebServer_Delete(&Server);
    ASSERT_EQ(1, g_Table->DispatchEvent(g_Browser, "any", "offline", nullptr));
    report = WaitReport("offline");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(0u,
                  Value(report, "offline." + std::to_string(i)).rfind("\"E:Connection failed (", 0))
            << report;
    EXPECT_EQ("\"E:Connection skipped - too many failures\"", Value(report, "offline.5"));
}

}  // namespace
