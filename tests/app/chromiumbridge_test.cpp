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
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "app/skinfile.h"
#include "app/skinwebserver.h"
#include "browser/chromium/chromiumbrowser.h"
#include "browser/chromium/chromiumruntime.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/dialog.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "net/webget.h"
#include "workflow/workflowapp.h"
#include "support/chromium_support.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/peerservers.h"
#include "support/testfiles.h"
#include "support/skinwebserver_support.h"

namespace {

// The server is started with this token and BridgeSource hands the same one to the browser, so
// both sides have to keep using this constant.
const char kToken[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Holds each instance id the server asked about, known or not, because LookupWindow records before
// it compares. A count of zero therefore shows that no lookup took place, not merely that one
// failed.
std::set<std::string> g_LookedUp;
int g_WindowOne = 0, g_WindowTwo = 0;
// The addresses of the two ints serve as distinct window handles; their values are not used. An id
// other than these two returns 0 and leaves *window untouched.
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
// Answers 0 while g_Server is empty, so SetUp must fill in the address before the browser is
// initialised and embedded.
int BridgeSource(char *server, int32_t serverSize, char *token, int32_t tokenSize) {
    if (g_Server.empty())
        return 0;
    String_Copy(server, g_Server.c_str(), serverSize);
    String_Copy(token, kToken, tokenSize);
    return 1;
}

const WebBrowserInterface *g_Table = nullptr;
WebBrowser *g_Browser = nullptr;
// The context is compared with the handle LookupWindow gives for "window-1", so events for the
// second window return 0 instead of ending up in the first window's page.
int32_t PostToPage(void *context, const char *instanceId, const char *json, int32_t) {
    return context == &g_WindowOne && g_Browser != nullptr
               ? g_Table->DispatchEvent(g_Browser, instanceId, json, nullptr)
               : 0;
}

std::string g_Fired;
// A null sender is stored as empty text, which keeps the std::string assignment valid.
int OnFired(void *, const char *, const char *, const char *sender, Dictionary *) {
    g_Fired = sender != nullptr ? sender : "";
    return 1;
}

// Done separates "the reply came but no page had a report" from "no reply yet"; Title is empty in
// both cases.
struct Titles {
    bool Done = false;
    std::string Title;
};

// Pages publish results as a document title that starts with "R:". The prefix is cut off, so
// "R:{\"ok\":1000}" leaves {"ok":1000}. Other titles are skipped, and if several targets carry a
// report the last one in the reply wins.
void TakeTitle(void *context, const DevToolsReply *reply) {
    Titles *titles = (Titles *)context;
    titles->Done = true;
    ChromiumTest_ForEachTarget(reply, [&](Dictionary *info) {
        std::string title = ChromiumTest_TargetText(info, "title");
        if (title.rfind("R:", 0) == 0)
            titles->Title = title.substr(2);
    });
}

// Binding to port 0 makes the kernel choose a port. The socket is closed before returning so that
// the child process can bind the same number itself.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(s, (sockaddr *)&address, sizeof(address));
    // The chosen port is known only after the bind, so the address is read back; it arrives in
    // network byte order, hence the ntohs below.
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
    // The server address is passed twice, as the full URL and without its trailing slash, which is
    // the form an origin has.
    EXPECT_NE(std::string::npos, text.find("\"http://127.0.0.1:8080/\",\"http://127.0.0.1:8080\""));
    EXPECT_NE(std::string::npos, text.find("\"t\\\"ok\",\"win\\\"dow\""));
    // The first three rows each spoil one text: an empty server, an empty token, a URL without a
    // scheme. The fourth has good texts but tells the builder that the buffer holds just 64 bytes.
    struct Row {
        const char *Server, *Token, *Window;
        int32_t Size;
    } refused[] = {
        {"", "t", "w", 16384},
        {"http://127.0.0.1:1/", "", "w", 16384},
        {"no-scheme", "t", "w", 16384},
        {"http://127.0.0.1:1/", "t", "w", 64},
    };
    // The buffer still holds the successful script when the loop starts, so the empty string
    // expected after the first row proves that a refusal clears the output.
    for (const Row &row : refused) {
        SCOPED_TRACE(row.Server);
        EXPECT_EQ(0,
                  ChromiumBridge_BuildScript(row.Server, row.Token, row.Window, script, row.Size));
        EXPECT_STREQ("", script);
    }
    char dispatch[256];
    // The JSON is passed as a string literal, not as an object, so its quotes gain a backslash and
    // the backslash of its \n is doubled. The closing script tag comes through unchanged.
    ASSERT_EQ(1, ChromiumBridge_BuildDispatch("id\"1", "{\"a\":\"</script>\\n\"}", dispatch,
                                              sizeof(dispatch)));
    EXPECT_NE(std::string::npos,
              std::string(dispatch).find("(\"id\\\"1\",\"{\\\"a\\\":\\\"</script>\\\\n\\\"}\")"))
        << dispatch;
    // 300 characters cannot fit the 256-byte buffer, so the builder must refuse rather than cut
    // the text short.
    EXPECT_EQ(0, ChromiumBridge_BuildDispatch("id", std::string(300, 'x').c_str(), dispatch,
                                              sizeof(dispatch)));
}

// The scripted dialog backend: OK for alerts, Cancel for confirms; every
// box asked for is recorded as "caption|text|type".
std::vector<std::string> g_Asked;
// Taken both by the dialog callback and by the test that reads g_Asked, so the record holds up
// whichever thread the callback runs on.
std::mutex g_AskedLock;
// The type is masked before it is recorded or compared, so further flag bits in Type change
// neither the text nor the answer. An OK box with caption "A" and text "b" is recorded as "A|b|"
// followed by the value of PLATFORM_MB_OK.
int AnswerDialog(const PlatformDialogRequest *request, int32_t *button, char *, int32_t) {
    std::lock_guard<std::mutex> hold(g_AskedLock);
    g_Asked.push_back(std::string(request->Caption) + "|" + request->Text + "|" +
                      std::to_string(request->Type & PLATFORM_MB_TYPEMASK));
    *button = (request->Type & PLATFORM_MB_TYPEMASK) == PLATFORM_MB_OKCANCEL ? PLATFORM_ID_CANCEL
                                                                             : PLATFORM_ID_OK;
    return 1;
}

// Runs the whole chain for each test: the skin server, a second origin in a python3 child, and a
// browser embedded in the first window. The skin server comes first because the bridge needs its
// address, and it is deleted after the browser has been shut down.
class ChromiumBridgeTest : public CoreTest {
   protected:
    ChromiumBridgeTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        // Skipping returns from SetUp here, yet gtest still calls TearDown. Server is then null,
        // Other is -1 and Tmp is empty, and TearDown tests all three.
        if (access(CHROMIUM_DEFAULTPATH, X_OK) != 0)
            GTEST_SKIP() << "Debian's chromium is not installed";
        ASSERT_EQ(1, Authenticate_Disable());
        // Chromium's socket path must stay short.
        const char *root = getenv("HOST_TEST_TMP");
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the path, so each has to remove it at the end.
        Tmp = std::string(root != nullptr && root[0] ? root : "/tmp/host-test") + "/br" +
              std::to_string(getpid());
        std::filesystem::create_directories(Tmp + "/skin");
        std::filesystem::create_directories(Tmp + "/other");
        // The environment is inherited when a child is started, so this has to come before the
        // browser is launched.
        setenv("TMPDIR", Tmp.c_str(), 1);
        const std::string pages = std::string(HOST_SOURCE_DIR) + "/tests/browser/pages/";
        // copy_file throws if the target already exists, so a directory left over from an earlier
        // test in this process would stop SetUp here.
        std::filesystem::copy_file(pages + "bridge.html", Tmp + "/skin/bridge.html");
        std::filesystem::copy_file(pages + "bridge-frame.html", Tmp + "/other/frame.html");
        ASSERT_EQ(1, Interop_AddHostLibraries());
        SkinFile_Init();
        ASSERT_EQ(1, SkinFile_SetSkin((Tmp + "/skin/").c_str()));
        Log = Tmp + "/trace.log";
        // The trace goes to a file because tests search it for refusals and for option messages
        // that no return value carries.
        Debug_SetFlags(Log.c_str(), DEBUG_FILE);
        Debug_ParseVerbose("--verbose=SkinWebServer");
        ASSERT_TRUE(SkinServerTest_Start(&Server, LookupWindow, kToken));
        char url[64];
        // The address is read from the running server, so it can be passed on as the content URL
        // only after the start.
        SkinWebServer_GetUrl(Server, url, sizeof(url));
        SkinWebServer_SetContentUrl(Server, url);
        g_Server = url;
        g_LookedUp.clear();
        g_Fired.clear();
        Interop_SetPostCallback(PostToPage);
        NotificationCenter_AddObserver("T", "Fired", nullptr, OnFired);

        // A different port on the same host is already another origin, which is all the frame test
        // needs.
        OtherPort = FreePort();
        // The child replaces itself with python3. If that fails it leaves through _exit, so the
        // copied test program runs no exit handlers and flushes none of the parent's buffered
        // output a second time.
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
        // Handle and id are the pair LookupWindow returns for "window-1", so the server,
        // PostToPage and the browser all mean the same window.
        WebBrowserHostWindow window = {&g_WindowOne, nullptr, "window-1"};
        ASSERT_EQ(1, g_Table->Embed(g_Browser, &window, nullptr));
        // Embed merely starts the work. The view is ready once the pipe has been pumped until
        // IsEmbedded answers 1, and navigation in the tests relies on that.
        ASSERT_TRUE(Pump([&] { return g_Table->IsEmbedded(g_Browser) == 1; }));
    }
    void TearDown() override {
        // The instance is released before Shutdown ends the runtime it belongs to, and both happen
        // before the server that its page calls is deleted.
        if (g_Browser != nullptr) {
            g_Table->Unembed(g_Browser);
            g_Table->ReleaseInstance(&g_Browser);
        }
        if (g_Table != nullptr)
            g_Table->Shutdown();
        ChromiumBrowser_SetBridgeSource(nullptr);
        g_Table = nullptr;
        g_Server.clear();
        // The check matters: Other is still -1 after a skipped SetUp, and kill with -1 would
        // signal every process this user may signal. waitpid then reaps the child, so no zombie
        // stays behind.
        if (Other > 0) {
            kill(Other, SIGTERM);
            waitpid(Other, nullptr, 0);
        }
        NotificationCenter_RemoveObserver("T", "Fired", nullptr, OnFired);
        Interop_SetPostCallback(nullptr);
        // The post callback is already gone, so this last step cannot reach the released browser
        // through PostToPage.
        Interop_Process();
        // One test deletes the server itself, so it may be gone by now.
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
        // The page's synchronous calls are answered from this loop, so a test has to wait through
        // Pump; a plain sleep would leave both page and server standing. It may be nested: a
        // condition that calls Title() starts another Pump inside this one.
        return ChromiumTest_Pump(done, seconds, 5, [&](bool, int) {
            // Stepping the first browser also moves a second window forward; the test that embeds
            // one waits for it through this same call.
            g_Table->Process(g_Browser);
            if (Server != nullptr)
                SkinWebServer_Process(Server);
            Interop_Process();
            NotificationCenter_Process();
            EventQueue_Process();
        });
    }
    // Asks the browser for its target list rather than running script in the page, so nothing is
    // added to the page under test. An empty result means that no page carries a report yet.
    std::string Title() {
        Titles titles;
        DevToolsClient_Send(ChromiumRuntime_GetClient(), nullptr, "Target.getTargets", nullptr,
                            &titles, TakeTitle, nullptr);
        Pump([&] { return titles.Done; });
        return titles.Title;
    }
    // A value of the page's report, as JSON text (python3 reads it).
    std::string Value(const std::string &report, const std::string &key) {
        // The key is walked step by step: "offline.5" takes member offline, then list element 5. A
        // step that leads nowhere gives null, just like a real JSON null. Strings keep their
        // quotes, so expected values are written as "\"object\"". If the report is not JSON,
        // python3 fails with its error output dropped and the result is empty text, not "null".
        CoreTest_WriteFile(Tmp + "/report.json", report);
        return CoreTest_RunCommand(
            "python3 -c \"import json,sys\nv=json.load(open(sys.argv[1]))\n"
            "for k in sys.argv[2].split('.'):\n"
            " v=(v[int(k)] if int(k)<len(v) else None) if isinstance(v,list) else "
            "(v.get(k) if isinstance(v,dict) else None)\n"
            "sys.stdout.write(json.dumps(v))\" '" +
            Tmp + "/report.json' '" + key + "' 2>/dev/null");
    }
    // Waits until the key has a value other than null, so a key that is rightly null cannot be
    // waited for. On timeout the last report is returned, which lets the caller's assertion print
    // it.
    std::string WaitReport(const std::string &key, int seconds = 30) {
        std::string report;
        Pump(
            [&] {
                report = Title();
                // The empty check is needed because Value gives empty text for an empty report,
                // and that would pass the comparison with "null".
                return !report.empty() && Value(report, key) != "null";
            },
            seconds);
        return report;
    }
    // The query is appended after an existing parameter, so it has to start with "&": "&second"
    // gives "bridge.html?frame=<port>&second".
    std::string Page(const std::string &query) {
        return g_Server + "bridge.html?frame=" + std::to_string(OtherPort) + query;
    }
    std::string Tmp, Log;
    SkinWebServer *Server = nullptr;
    // Stays -1 until SetUp has forked the second server.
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
    // The expected digest comes from the sha256sum tool over raw bytes, so it does not depend on
    // the code being tested. The newline is removed because the digest is compared inside quotes.
    EXPECT_EQ("\"" +
                  CoreTest_RunCommand("printf '\\355\\240\\275\\355\\270\\200' | sha256sum | "
                                      "cut -d' ' -f1 | tr -d '\\n'") +
                  "\"",
              Value(report, "sha256"));
    EXPECT_EQ("\"E:Unsupported hash algorithm\"", Value(report, "unsupported"));
    EXPECT_EQ("\"E:Invalid argument format\"", Value(report, "tooLong"));
    EXPECT_EQ("\"E:Invalid argument format\"", Value(report, "badArgs"));
    // rfind with position 0 is a prefix test: it returns 0 if the text starts that way. Six
    // refusals are one more than the five failed connections that end the tries further down, so
    // "afterMissing" being true shows that an answered error does not count as a failed
    // connection.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(0u, Value(report, "missing." + std::to_string(i))
                          .rfind("\"E:Unexpected response - Object Not Found - nope - ", 0))
            << report;
    EXPECT_EQ("true", Value(report, "afterMissing"));
    EXPECT_EQ("\"{\\\"returnValue\\\":true}\"", Value(report, "fire"));
    EXPECT_EQ("page", g_Fired);
    // The odd type name stays a type name: no other window was asked for.
    EXPECT_EQ(0u, Value(report, "injected").rfind("\"E:Unexpected response - ", 0)) << report;
    // LookupWindow knows "window-2", so a key smuggled in through the type name would have found a
    // window. The zero shows the server did not ask for it.
    EXPECT_EQ(0u, g_LookedUp.count("window-2"));
    // The other origin's frame: no bridge, and its own request refused.
    EXPECT_EQ("\"undefined\"", Value(report, "frame.native"));
    EXPECT_EQ("\"undefined\"", Value(report, "frame.instanceId"));
    // Unknown ids are recorded too, so the zero means the frame's request was turned down before
    // its window was looked up.
    EXPECT_EQ(0u, g_LookedUp.count("window-3"));
    EXPECT_NE(std::string::npos,
              CoreTest_ReadFile(Log).find("Interop request refused (403) (instances/)"));

    // A native notification reaches the page's observer.
    ASSERT_EQ(1, NotificationCenter_FireWithJSON("T", "N", "native", "{\"b\":2}"));
    report = WaitReport("events.0");
    EXPECT_NE("null", Value(report, "events.0.0")) << report;
    // The event is JSON text held as a string in the report and is encoded once more by Value,
    // which is why its quotes appear here with a backslash.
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
    // Events travel through the browser's pipe and not through the skin server, so this one still
    // arrives after the server has been deleted.
    ASSERT_EQ(1, g_Table->DispatchEvent(g_Browser, "any", "offline", nullptr));
    report = WaitReport("offline");
    // Entries 0 to 4 are real connection attempts that fail; entry 5 is refused in the page
    // without a try.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(0u,
                  Value(report, "offline." + std::to_string(i)).rfind("\"E:Connection failed (", 0))
            << report;
    EXPECT_EQ("\"E:Connection skipped - too many failures\"", Value(report, "offline.5"));
}

// Dialogs hold the page until answered: the platform's box answers alert
// and confirm (scripted here), a prompt is dismissed. A page behind Basic
// authentication (python3) shows with the stored credential, and its 401
// answer without one.
TEST_F(ChromiumBridgeTest, DialogsAndCredentialsAreAnswered) {
    g_Asked.clear();
    // Installed before navigating, because the page opens its boxes while it loads.
    Platform_SetDialogScript(AnswerDialog);
    // The comma expression yields 'after' once alert has returned, which proves the script went
    // on. The title is set last, so a report exists only when all three dialogs have been
    // answered.
    CoreTest_WriteFile(Tmp + "/skin/dialogs.html",
                       "<html><body><script>var out={};"
                       "out.alert=(alert('hello \"there\"'),'after');"
                       "out.confirm=confirm('sure?');out.prompt=prompt('name?','x');"
                       "document.title='R:'+JSON.stringify(out);</script></body></html>");
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, (g_Server + "dialogs.html").c_str()));
    // The wait is on "confirm" since a dismissed prompt yields null, which WaitReport takes for
    // absent.
    std::string report = WaitReport("confirm");
    Platform_SetDialogScript(nullptr);
    EXPECT_EQ("\"after\"", Value(report, "alert")) << report;
    EXPECT_EQ("false", Value(report, "confirm"));
    EXPECT_EQ("null", Value(report, "prompt"));
    {
        std::lock_guard<std::mutex> hold(g_AskedLock);
        // Two entries for three dialogs: the prompt did not reach the platform's box. The
        // assertion also protects the two index accesses below.
        ASSERT_EQ(2u, g_Asked.size());
        EXPECT_EQ("JavaScript Alert|hello \"there\"|" + std::to_string(PLATFORM_MB_OK), g_Asked[0]);
        EXPECT_EQ("JavaScript Confirm|sure?|" + std::to_string(PLATFORM_MB_OKCANCEL), g_Asked[1]);
    }

    // The page reports in its title for a 200 and a 401 alike, so a refusal can be read the same
    // way as a success. It also echoes the path, which tells one load from the next.
    CoreTest_WriteFile(
        Tmp + "/auth.py",
        "import base64, http.server, json, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def log_message(self, *a): pass\n"
        "    def do_GET(self):\n"
        "        want = 'Basic ' + base64.b64encode(b'alice:s3cret').decode()\n"
        "        ok = self.headers.get('Authorization') == want\n"
        "        page = json.dumps({'page': 'secret' if ok else 'refused', 'path': self.path})\n"
        "        body = ('<title>R:' + page + '</title>').encode()\n"
        "        self.send_response(200 if ok else 401)\n"
        "        if not ok: self.send_header('WWW-Authenticate', 'Basic realm=\"skin\"')\n"
        "        self.send_header('Content-Type', 'text/html')\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
    ChildProcess auth;
    const int port = PeerServers_FreePort();
    ASSERT_TRUE(auth.Start({"python3", Tmp + "/auth.py", std::to_string(port)}));
    ASSERT_TRUE(PeerServers_WaitListening(port, auth));
    ASSERT_EQ(1, WorkflowApp_Create("host"));
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // Clears an entry an earlier run may have stored, so the first request goes out without a
    // credential. The result is not checked, as there may be nothing to remove.
    WorkflowApp_RemoveWebCredential(0, target.c_str(), "skin");
    const std::string url = "http://" + target + "/secret.html";
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, url.c_str()));
    report = WaitReport("page");
    EXPECT_EQ("\"refused\"", Value(report, "page")) << report;
    // Each call uses its own query and waits until the page echoes it, so the title of the page
    // before cannot be taken for the new answer. EXPECT is used inside because a fatal ASSERT
    // needs a function returning void.
    auto load = [&](const std::string &query) {
        EXPECT_EQ(1, g_Table->Navigate(g_Browser, (url + query).c_str()));
        Pump([&] {
            report = Title();
            return Value(report, "path") == "\"/secret.html" + query + "\"";
        });
        return Value(report, "page");
    };
    // A wrong stored credential is tried once, then the 401 answer shows.
    ASSERT_EQ(1, WorkflowApp_SetWebCredential(0, target.c_str(), "skin", "alice", "wrong"));
    EXPECT_EQ("\"refused\"", load("?wrong")) << report;
    // Same target and realm as the wrong entry, so the right password takes its place.
    ASSERT_EQ(1, WorkflowApp_SetWebCredential(0, target.c_str(), "skin", "alice", "s3cret"));
    EXPECT_EQ("\"secret\"", load("?again")) << report;
    WorkflowApp_RemoveWebCredential(0, target.c_str(), "skin");
    WorkflowApp_Destroy();
    PeerServers_Stop(auth);
}

// Sub-frames are announced to the main frame: a same-origin one, a data:
// frame whose URL keeps its quotes, and a cross-site one (its own target).
TEST_F(ChromiumBridgeTest, SubFramesAreAnnouncedToTheMainFrame) {
    CoreTest_WriteFile(Tmp + "/skin/sub.html", "<html><body>sub</body></html>");
    // As plain text the URL holds two quotes and one backslash, the characters that must survive
    // the announcement.
    const std::string data = "data:text/html,<p>\"quoted\" \\ end</p>";
    const std::string cross = "http://localhost:" + std::to_string(OtherPort) + "/frame.html";
    // The data URL goes into the page as a JSON string.
    std::string quoted = "\"";
    // Puts a backslash before each quote and backslash. That is enough for a valid JSON string
    // here because the URL contains no control characters.
    for (char c : data)
        quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    quoted += "\"";
    // The listener is added before the frames are created, so no announcement is lost, and it
    // takes only messages whose source is the main window itself. The title is rewritten for each
    // frame.
    const std::string page =
        "<html><body><script>var out={frames:[]};"
        "addEventListener('message',function(e){"
        "if(e.data&&e.data.type==='frame'&&e.source===window){"
        "out.frames.push({id:e.data.id,location:e.data.location});"
        "document.title='R:'+JSON.stringify(out);}});"
        "['sub.html'," +
        quoted + ",'" + cross +
        "?server=x'].forEach(function(u){"
        "var f=document.createElement('iframe');"
        "f.src=u;document.body.appendChild(f);});</script></body></html>";
    CoreTest_WriteFile(Tmp + "/skin/frames.html", page);
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, (g_Server + "frames.html").c_str()));
    std::string report = WaitReport("frames.2");
    // Sets are used because the three frames may be announced in any order; three distinct ids
    // also rule out a shared one.
    std::set<std::string> locations, ids;
    for (int i = 0; i < 3; i++) {
        locations.insert(Value(report, "frames." + std::to_string(i) + ".location"));
        ids.insert(Value(report, "frames." + std::to_string(i) + ".id"));
    }
    EXPECT_EQ(1u, locations.count("\"" + g_Server + "sub.html\"")) << report;
    // Value prints strings with python3's json.dumps, which escapes quotes and backslashes the way
    // the loop above did, so the same text serves as page source and as expected value.
    EXPECT_EQ(1u, locations.count(quoted)) << report;
    EXPECT_EQ(1u, locations.count("\"" + cross + "?server=x\"")) << report;
    EXPECT_EQ(3u, ids.size()) << report;
    EXPECT_EQ("null", Value(report, "frames.3")) << report;
}

// Web security and WebGL are the whole browser's: the first window's
// configuration starts the browser with them, a later window asking for
// others is told so in the log. Local storage is each window's own, off
// unless asked for.
TEST_F(ChromiumBridgeTest, WebSecurityAndWebGlFollowTheFirstWindowLocalStorageEachWindow) {
    // A refused cross-origin request throws and is reported as 'blocked', so status has a value
    // either way and can be waited for. Storage that throws is reported as null.
    CoreTest_WriteFile(
        Tmp + "/skin/xhr.html",
        "<html><body><script>var out={};try{var x=new XMLHttpRequest();"
        "x.open('GET','http://127.0.0.1:" +
            std::to_string(OtherPort) +
            "/frame.html',false);x.send();out.status=x.status;}"
            "catch(e){out.status='blocked';}"
            "out.webgl=!!document.createElement('canvas').getContext('webgl');"
            "try{localStorage.setItem('k','v');out.storage=localStorage.getItem('k');}"
            "catch(e){out.storage=null;}"
            "document.title='R:'+JSON.stringify(out);</script></body></html>");
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, (g_Server + "xhr.html").c_str()));
    std::string report = WaitReport("status");
    EXPECT_EQ("\"blocked\"", Value(report, "status")) << report;

    // Local storage is off by default: the page sees none.
    EXPECT_EQ("null", Value(report, "storage")) << report;

    Config *options = nullptr;
    ASSERT_EQ(1, Config_Create(&options));
    ASSERT_EQ(1, Config_AddOption(options, "CEF.EnableWebSecurity", "FALSE", 0, nullptr));
    ASSERT_EQ(1, Config_AddOption(options, "CEF.EnableWebGL", "FALSE", 0, nullptr));
    ASSERT_EQ(1, Config_AddOption(options, "CEF.EnableLocalStorage", "TRUE", 0, nullptr));
    WebBrowser *second = nullptr;
    ASSERT_EQ(1, g_Table->CreateInstance(&second));
    WebBrowserHostWindow window = {&g_WindowTwo, nullptr, "window-2"};
    // The browser is already running for the first window, so the differing options cannot change
    // it and show up as log lines instead.
    ASSERT_EQ(1, g_Table->Embed(second, &window, options));
    ASSERT_TRUE(Pump([&] { return g_Table->IsEmbedded(second) == 1; }));
    const std::string log = CoreTest_ReadFile(Log);
    for (const char *name : {"CEF.EnableWebSecurity", "CEF.EnableWebGL"})
        EXPECT_NE(std::string::npos,
                  log.find(std::string("Chromium: ") + name + " of window window-2 differs"))
            << log;
    g_Table->Unembed(second);
    g_Table->ReleaseInstance(&second);

    // A browser started for a first window that turns both off.
    g_Table->Unembed(g_Browser);
    g_Table->ReleaseInstance(&g_Browser);
    g_Table->Shutdown();
    ASSERT_EQ(1, g_Table->CreateInstance(&g_Browser));
    g_Table->SetSize(g_Browser, 200, 100);
    WebBrowserHostWindow first = {&g_WindowOne, nullptr, "window-1"};
    ASSERT_EQ(1, g_Table->Embed(g_Browser, &first, options));
    ASSERT_TRUE(Pump([&] { return g_Table->IsEmbedded(g_Browser) == 1; }));
    // Arguments in /proc cmdline are separated by NUL bytes. Searching with the NUL attached
    // matches the end of an argument, so a longer switch with the same beginning would not pass.
    const std::string line =
        CoreTest_ReadFile("/proc/" + std::to_string(ChromiumRuntime_GetProcessId()) + "/cmdline");
    EXPECT_NE(std::string::npos, line.find(std::string("--disable-web-security") + '\0'));
    EXPECT_NE(std::string::npos, line.find(std::string("--disable-webgl") + '\0'));
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, (g_Server + "xhr.html?off").c_str()));
    report = WaitReport("status");
    // The same request that was blocked before now returns the other origin's answer.
    EXPECT_EQ("200", Value(report, "status")) << report;
    EXPECT_EQ("false", Value(report, "webgl")) << report;
    EXPECT_EQ("\"v\"", Value(report, "storage")) << report;
    // Kept until here because both Embed calls were given these options.
    Config_Delete(&options);
}

// The page blocks in a synchronous call for every request while the host
// keeps resizing the view and sending it events: the main thread never
// waits for the browser, so a thousand calls finish.
TEST_F(ChromiumBridgeTest, ThousandSynchronousCallsFinishWhileTheHostResizesAndNotifies) {
    // The timeout lets the document finish loading before the loop blocks it. Script runs on one
    // thread, so the title with the count can appear only after all thousand calls have returned.
    CoreTest_WriteFile(Tmp + "/skin/many.html",
                       "<html><body><script>var out={events:0};"
                       "function DispatchInteropCallback(){out.events++;}"
                       "var id=NativeInterop.createInstance('ORB.NotificationCenter');"
                       "NativeInterop.invoke(id,JSON.stringify({method:'addObserver',type:'T',"
                       "notification:'N',callbackId:1}));"
                       "setTimeout(function(){var ok=0;for(var i=0;i<1000;i++)"
                       "if(NativeInterop.hasInstance(id))ok++;out.ok=ok;"
                       "document.title='R:'+JSON.stringify(out);},0);"
                       "</script></body></html>");
    ASSERT_EQ(1, g_Table->Navigate(g_Browser, (g_Server + "many.html").c_str()));
    std::string report;
    int32_t step = 0;
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pump(
        [&] {
            if (std::chrono::steady_clock::now() >= next) {
                // Adds to the planned time instead of the current one, so after a slow round the
                // steps catch up rather than being dropped.
                next += std::chrono::milliseconds(10);
                step++;
                // Sizes cycle through 200 to 249 by 100 to 129, so consecutive steps ask for
                // different sizes.
                g_Table->SetSize(g_Browser, 200 + step % 50, 100 + step % 30);
                NotificationCenter_FireWithJSON("T", "N", "native", "{\"step\":%d}", step);
                // Reading the title pumps until the browser replies, so it is done on every
                // twentieth step, about every 200 ms, and not each round.
                if (step % 20 == 0)
                    report = Title();
            }
            return !report.empty() && Value(report, "ok") != "null";
        },
        120))
        << report;
    EXPECT_EQ("1000", Value(report, "ok"));
    // Shows that the host really was resizing and notifying during the calls, not merely that the
    // calls finished.
    EXPECT_GT(step, 10);
}

// A URL a server redirected to is rewritten by the HTTP client's redirect
// rules: python3's http.server redirects "/sub" to "/sub/", a rule sends
// that on to a second origin. A URL asked for directly is left alone, and
// nothing is rewritten once the rule is gone.
TEST_F(ChromiumBridgeTest, ServerRedirectsAreRewrittenOnlyWhileRulesExist) {
    std::filesystem::create_directories(Tmp + "/other/sub");
    std::filesystem::create_directories(Tmp + "/third/sub");
    CoreTest_WriteFile(Tmp + "/other/sub/index.html", "<title>R:{\"from\":\"first\"}</title>");
    CoreTest_WriteFile(Tmp + "/third/sub/index.html", "<title>R:{\"from\":\"second\"}</title>");
    ChildProcess third;
    const int thirdPort = PeerServers_FreePort();
    ASSERT_TRUE(third.Start({"python3", "-m", "http.server", std::to_string(thirdPort), "--bind",
                             "127.0.0.1", "--directory", Tmp + "/third"}));
    ASSERT_TRUE(PeerServers_WaitListening(thirdPort, third));
    const std::string first = "127.0.0.1:" + std::to_string(OtherPort);
    const std::string second = "127.0.0.1:" + std::to_string(thirdPort);
    struct Case {
        const char *Name;
        bool Rule;
        const char *Path;
        const char *From;
    };
    // The rows run in order and share one rule list: the rule from the second row is still in
    // place for the third, and the fourth clears it.
    const Case cases[] = {
        {"no rule: the redirect is followed", false, "/sub", "first"},
        {"a rule rewrites the redirect", true, "/sub", "second"},
        {"a rule leaves a direct request alone", true, "/sub/", "first"},
        {"the rule removed", false, "/sub", "first"},
    };
    // The rules belong to the process, not to the fixture, so any left by earlier code are dropped
    // first.
    WebGet_RedirectClearAll();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Rule)
            ASSERT_EQ(1, WebGet_RedirectAdd(WEBGET_REDIRECT_TEXT, (first + "/sub/").c_str(),
                                            (second + "/sub/").c_str()));
        else
            WebGet_RedirectClearAll();
        // Two rows in a row may expect the same text, so the old report has to vanish before the
        // next load; otherwise WaitReport would return it at once.
        ASSERT_EQ(1, g_Table->Navigate(g_Browser, "about:blank"));
        ASSERT_TRUE(Pump([&] { return Title().find("from") == std::string::npos; }));
        ASSERT_EQ(1, g_Table->Navigate(g_Browser, ("http://" + first + c.Path).c_str()));
        std::string report = WaitReport("from");
        EXPECT_EQ(std::string("\"") + c.From + "\"", Value(report, "from")) << report;
    }
    // Removes the rules again so that later tests in this process see unchanged redirects.
    WebGet_RedirectClearAll();
    PeerServers_Stop(third);
}

}  // namespace
