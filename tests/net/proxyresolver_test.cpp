// The proxy resolver: the WPAD names and TXT records it follows, its
// lookup rules over the stored settings, scripts good and hostile, fetches
// and stops against a python HTTP peer (tools/peers/wpad_http_server.py), and
// whole discoveries inside a network namespace with dnsmasq.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/ticks.h"
#include "net/proxyresolver.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "platform/netinfo.h"
#include "platform/registry-os.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Exercises the proxy resolver at three levels: name building and TXT parsing as plain calls, the
// resolver running in this process, and a separate peer program inside a namespace. Fixture tests
// write settings to a registry kept in a temporary directory, start the resolver, wait for
// discovery and then ask which proxy a URL gets. Scripts come from a python HTTP peer, whose
// request log doubles as evidence of what was fetched. Resolver, evaluator and limits are global
// to the process, so TearDown stops and resets them. The variables listed here are unset during
// fixture tests so that the machine's own proxies cannot change a result.
const char *const ProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "ftp_proxy",  "FTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                      "no_proxy",   "NO_PROXY"};

// Each higher index drops one more label from the left of the host name. With no domain the walk
// ends while two labels remain, so "a.b.c.d" stops at wpad.c.d and "single" gives nothing. When
// the host lies inside the domain, the domain itself is the last name. That comparison ignores
// case but the host's spelling is kept: "A.B.TEST" equals "a.b.test" and gives the one name
// wpad.A.B.TEST.
TEST(ProxyResolverNames, WpadNamesStopAtTheMachinesDomain) {
    struct {
        std::string host;
        const char *domain;
        std::vector<std::string> names;
    } cases[] = {
        {"a.b.c.d", "", {"wpad.a.b.c.d", "wpad.b.c.d", "wpad.c.d"}},
        {"x.corp.example.co.uk",
         "corp.example.co.uk",
         {"wpad.x.corp.example.co.uk", "wpad.corp.example.co.uk"}},
        {"x.a.b.test", "a.b.test", {"wpad.x.a.b.test", "wpad.a.b.test"}},
        {"A.B.TEST", "a.b.test", {"wpad.A.B.TEST"}},
        // Outside the domain (also a name merely ending in its letters).
        {"xa.b.c", "a.b.c", {"wpad.xa.b.c", "wpad.b.c"}},
        {"host.other.org", "a.b.test", {"wpad.host.other.org", "wpad.other.org"}},
        {"single", "", {}},
        {"", "", {}},
        // A name too long to ask is skipped, the shorter ones still asked.
        {std::string(116, 'l') + ".ab.cd", "", {"", "wpad.ab.cd"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<std::string> names;
        char name[PROXYRESOLVER_NAMESIZE];
        // A zero return ends the list, while a nonzero return with an empty name means this index
        // is to be passed over. The 116-letter label would need 5 + 116 + 6 = 127 characters, so
        // index 0 gives "" and index 1 still gives wpad.ab.cd.
        for (int32_t i = 0;
             ProxyResolver_GetWpadName(c.host.c_str(), c.domain, i, name, sizeof(name)); i++) {
            names.push_back(name);
            // Bounds the walk, so a resolver that stopped returning zero would fail here instead
            // of looping for ever.
            ASSERT_LT(i, 20);
        }
        EXPECT_EQ(c.names, names);
    }
}

TEST(ProxyResolverNames, TxtRecordsNameTheirUrl) {
    struct {
        std::string data;  // the record's data: length-prefixed strings
        const char *url;
    } cases[] = {
        {std::string("\x1d") + "service: wpad:!http://h/p.pac", "http://h/p.pac"},
        {std::string("\x1c") + "SERVICE: WPAD:!!!https://h/x", "https://h/x"},
        {std::string("\x17") + "service:wpad:http://h/x", "http://h/x"},
        // Strings are joined.
        {std::string("\x0b") + "service: wp" + "\x0f" + "ad:!http://h/y ", "http://h/y"},
        // "wpad:" is looked for only from eight characters after "service:".
        {std::string("\x13") + "service:wpad:!http:", ""},
        // Never a file of this machine.
        {std::string("\x21") + "service: wpad:!file:///etc/passwd", ""},
        {std::string("\x0b") + "v=spf1 -all", ""},
        // A length past the data.
        {std::string("\x40") + "service: wpad:!http://h/", ""},
        // A NUL ends the text.
        {std::string("\x1c") + "service: wpad:!http://h/" + std::string(1, '\0') + "bad",
         "http://h/"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        // Starts out non-empty so that the rejected records also prove the parser clears the
        // buffer: they expect "", not the "x" left behind.
        char url[PROXYRESOLVER_URLSIZE] = "x";
        int found = ProxyResolver_ParseTxt((const uint8_t *)c.data.data(), (int32_t)c.data.size(),
                                           url, sizeof(url));
        EXPECT_EQ(c.url[0] != 0, found == 1);
        EXPECT_STREQ(c.url, url);
    }
}

// The HTTP peer on an ephemeral port of 127.0.0.1, serving Root.
struct HttpPeer {
    ChildProcess Child;
    std::string Root, Log;
    int Port = 0;

    // Serves dir/www and returns true once the peer has reported its port. The child picks the
    // port and prints it as its first line, so "PORT 41234" gives 41234 from offset 5; another
    // first line or a zero port counts as a failed start. Files may be added to Root afterwards,
    // as the tests do.
    bool Start(const std::string &dir) {
        Root = dir + "/www";
        Log = dir + "/http.log";
        std::filesystem::create_directories(Root);
        // The log exists before the child runs, so Requests and WaitForText have a file to read
        // even when no request has arrived.
        CoreTest_WriteFile(Log, "");
        if (!Child.Start({"/usr/bin/python3", HOST_SOURCE_DIR "/tools/peers/wpad_http_server.py",
                          Root, "--log", Log}))
            return false;
        std::string line = Child.ReadLine();
        if (line.rfind("PORT ", 0) != 0)
            return false;
        Port = atoi(line.c_str() + 5);
        return Port > 0;
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    std::string Requests() const { return CoreTest_ReadFile(Log); }
};

class ProxyResolverTest : public CoreTest {
   protected:
    ProxyResolverTest() : CoreTest(DEBUG_CONSOLE, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        // Only variables that were set are remembered, with their values copied before unsetenv;
        // the others need no restoring because they were absent to begin with.
        for (const char *name : ProxyVariables) {
            const char *value = getenv(name);
            if (value != NULL)
                Saved.push_back({name, value});
            unsetenv(name);
        }
        Dir = CoreTest_TempDir("resolver");
        // The hive roots must be moved before the key is created, otherwise the settings would be
        // written to the default registry location and not to this test's directory.
        RegistryOS_SetHiveRoots((Dir + "/machine").c_str(), (Dir + "/user").c_str());
        ASSERT_EQ(1,
                  Platform_RegistryCreateKey(&Key, PLATFORM_REGISTRYVIEW_DEFAULT,
                                             PLATFORM_REGISTRYCLASS_USER, "Software\\ORB\\Proxy"));
    }
    void TearDown() override {
        // The resolver stops first, while the evaluator, limits, key and hives it may be using are
        // still in place. Some tests have already called Deinit themselves, so this call must also
        // work on a resolver that is stopped.
        ProxyResolver_Deinit();
        ProxyResolver_SetEvaluator(NULL);
        ProxyResolver_SetLimits(PROXYRESOLVER_FETCHSECONDS, PROXYRESOLVER_DISCOVERYSECONDS);
        Platform_RegistryCloseKey(&Key);
        RegistryOS_SetHiveRoots(NULL, NULL);
        for (const auto &saved : Saved) setenv(saved.first.c_str(), saved.second.c_str(), 1);
        CoreTest::TearDown();
    }
    // An ASSERT macro returns from the function it stands in, so these helpers have to be void,
    // and a failure leaves the helper but does not by itself end the test body.
    void SetText(const char *name, const std::string &value) {
        ASSERT_EQ(1, Platform_RegistrySetValue(Key, REGISTRY_TYPE_SZ, name, value.c_str(), 0));
    }
    void SetFlag(const char *name) {
        uint32_t one = 1;
        ASSERT_EQ(1, Platform_RegistrySetValue(Key, REGISTRY_TYPE_DWORD, name, &one, sizeof(one)));
    }
    // Callers write these values before starting the resolver. The server may be one "host:port"
    // for all schemes or a list such as "http=p1:3128;https=p2:3129"; an empty bypass exempts no
    // names.
    void StaticProxy(const std::string &server, const std::string &bypass) {
        SetFlag("ProxyEnable");
        SetText("ProxyServer", server);
        SetText("ProxyOverride", bypass);
    }
    void InitAndWait() {
        // The polling has no limit of its own and relies on discovery ending by success, failure
        // or its time bound. The main thread does nothing but sleep meanwhile, so discovery must
        // not depend on work delivered to this thread.
        ASSERT_EQ(1, ProxyResolver_Init());
        while (!ProxyResolver_IsFinished()) usleep(1000);
    }
    // Asks the resolver directly and expects a final answer, so discovery must be over. An empty
    // result means a direct connection. The odd starting values "untouched" and 7 show that the
    // call really wrote both outputs. Unlike Platform_ProxyGetForURL, this call brings back a
    // script's answer the first time it is asked.
    std::string Lookup(const std::string &url, int localProxy = 0) {
        char out[512] = "untouched";
        uint32_t notReady = 7;
        EXPECT_EQ(
            1, ProxyResolver_GetProxyForUrl(url.c_str(), out, sizeof(out), localProxy, &notReady));
        EXPECT_EQ(0u, notReady);
        return out;
    }
    std::string Script() {
        // One byte more than the largest script leaves room for the terminator, so a script of
        // exactly the maximum length comes back whole. The buffer is static to keep it off the
        // stack, and the return copies it into a string.
        static char script[PROXYRESOLVER_SCRIPTMAX + 1];
        ProxyResolver_GetScript(script, sizeof(script));
        return script;
    }
    static bool WaitForText(const std::string &path, const std::string &text) {
        // 6000 rounds of 5 ms give about 30 seconds before the text counts as missing.
        for (int i = 0; i < 6000; i++) {
            if (CoreTest_ReadFile(path).find(text) != std::string::npos)
                return true;
            usleep(5000);
        }
        return false;
    }
    std::vector<std::pair<std::string, std::string>> Saved;
    std::string Dir;
    PlatformRegistryKey *Key = NULL;
};

TEST_F(ProxyResolverTest, LookupFollowsTheStaticSettingsAndTheBypassList) {
    StaticProxy("http=p1:3128;https=p2:3129", "*.corp.example; <local>");
    InitAndWait();
    struct {
        const char *url;
        int localProxy;
        const char *proxy;
    } cases[] = {
        {"http://www.example.com/a", 0, "http://p1:3128/"},
        {"https://www.example.com/", 0, "http://p2:3129/"},
        {"http://a.corp.example:8080/x", 0, ""},
        {"http://A.CORP.EXAMPLE/", 0, ""},
        {"http://corp.example.org/", 0, "http://p1:3128/"},
        {"http://intranet/", 0, ""},
        {"http://localhost:8080/", 0, ""},
        {"http://127.0.0.1/", 0, ""},
        // Asked for the local host too: the list still decides.
        {"http://127.0.0.1/", 1, "http://p1:3128/"},
        {"http://localhost/", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.proxy, Lookup(c.url, c.localProxy));
    }
    // The connections' hook is the resolver's.
    char out[512] = "";
    // Here 1 means the answer is final, the opposite sense of notReady in
    // ProxyResolver_GetProxyForUrl. Without a script nothing has to be evaluated, so the first
    // call is already done.
    uint32_t done = 0;
    EXPECT_EQ(1, Platform_ProxyGetForURL("http://www.example.com/", out, NULL, &done));
    EXPECT_EQ(1u, done);
    EXPECT_STREQ("http://p1:3128/", out);
}

TEST_F(ProxyResolverTest, NoConfigurationMeansNoDiscoveryAndDirectAnswers) {
    // The capture starts before Init so that it covers the whole discovery; a lookup attempted at
    // any point would leave one of the two phrases in the log.
    testing::internal::CaptureStderr();
    InitAndWait();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, log.find("Retrieving wpad")) << log;
    EXPECT_EQ(std::string::npos, log.find("auto-detect")) << log;
    EXPECT_EQ("", Lookup("http://www.example.com/"));
    EXPECT_EQ("", Script());
}

TEST_F(ProxyResolverTest, OnlyANonEmptySuccessfulBodyBecomesTheScript) {
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Dir));
    CoreTest_WriteFile(peer.Root + "/good.pac",
                       "function FindProxyForURL(u, h) { return 'DIRECT'; }");
    CoreTest_WriteFile(peer.Root + "/empty.pac", "");
    CoreTest_WriteFile(peer.Root + "/big.pac", std::string(PROXYRESOLVER_SCRIPTMAX + 1, ' '));
    CoreTest_WriteFile(peer.Root + "/limit.pac", std::string(PROXYRESOLVER_SCRIPTMAX, '/'));
    InitAndWait();
    // The rows depend on their order, because a refused fetch leaves the earlier script in place.
    // After good.pac stores its 51 characters, the empty and the oversized body must both still
    // show 51. The size limit is inclusive: PROXYRESOLVER_SCRIPTMAX bytes are stored, one more is
    // refused.
    struct {
        const char *path;
        int stored;
        size_t length;  // of the script afterwards
    } cases[] = {
        {"/missing.pac", 0, 0},  // a 404 page is not a script
        {"/good.pac", 1, 51},   {"/empty.pac", 0, 51},
        {"/big.pac", 0, 51},    {"/limit.pac", 1, PROXYRESOLVER_SCRIPTMAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.stored, ProxyResolver_FetchScript(peer.Url(c.path).c_str(), "System"));
        EXPECT_EQ(c.length, Script().size());
    }
    // Shows that the first row failed on the 404 status and not because the request never reached
    // the peer.
    EXPECT_NE(std::string::npos, peer.Requests().find("GET /missing.pac HTTP/1.1 404"));
}

TEST_F(ProxyResolverTest, ScriptAnswersWinAndFailingScriptsGiveTheStaticProxy) {
    StaticProxy("static:8080", "<local>");
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Dir));
    // The static proxy differs from the script's proxies, so the result tells which source
    // answered: "" for d.example is the script's DIRECT, while static:8080 means the script gave
    // nothing usable. A SOCKS answer counts as unusable too. The last two scripts never finish by
    // themselves, one doubling a string and the other looping, so the lookup returns only if the
    // evaluation is cut off.
    struct {
        const char *script;
        const char *url;
        const char *proxy;
    } cases[] = {
        {"function FindProxyForURL(u, h) { return h == 'd.example' ? 'DIRECT' : "
         "'PROXY  s1:81; PROXY s2:82'; }",
         "http://d.example/", ""},
        {"function FindProxyForURL(u, h) { return 'PROXY s1:81'; }", "http://p.example/",
         "http://s1:81/"},
        // The bypass list applies to the script's proxy too.
        {"function FindProxyForURL(u, h) { return 'PROXY s1:81'; }", "http://dotless/", ""},
        {"function FindProxyForURL(u, h) { throw new Error('no'); }", "http://p.example/",
         "http://static:8080/"},
        {"function FindProxyForURL(u, h) { return 'SOCKS s:1'; }", "http://p.example/",
         "http://static:8080/"},
        {"this is not a script", "http://p.example/", "http://static:8080/"},
        {"function FindProxyForURL(u, h) { var s = 'x'; while (true) s += s; }",
         "http://p.example/", "http://static:8080/"},
        {"function FindProxyForURL(u, h) { for (;;) {} }", "http://p.example/",
         "http://static:8080/"},
    };
    InitAndWait();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        CoreTest_WriteFile(peer.Root + "/s.pac", c.script);
        // Storing succeeds even for text that is not a script, since the contents are judged only
        // when a lookup runs them. Each fetch also drops the answers kept for the previous script;
        // without that, p.example would go on getting s1:81 in the later rows.
        ASSERT_EQ(1, ProxyResolver_FetchScript(peer.Url("/s.pac").c_str(), "System"));
        EXPECT_EQ(c.proxy, Lookup(c.url));
    }
}

// A connection asks the resolver: the static proxy gets the absolute URL,
// the local host is reached directly.
TEST_F(ProxyResolverTest, ConnectionsUseTheProxyTheLookupNames) {
    // Only the origin has the file /page, so the status alone tells who answered: 200 from the
    // origin, 404 from the peer acting as proxy.
    HttpPeer proxy, origin;
    ASSERT_TRUE(proxy.Start(Dir + "/proxy"));
    ASSERT_TRUE(origin.Start(Dir + "/origin"));
    CoreTest_WriteFile(origin.Root + "/page", "origin page");
    StaticProxy("127.0.0.1:" + std::to_string(proxy.Port), "<local>");
    InitAndWait();
    const std::string viaProxy = "http://www.example.com/page";
    // The name localhost has no dot, so the "<local>" entry makes this URL direct despite its
    // explicit port.
    const std::string direct = "http://localhost:" + std::to_string(origin.Port) + "/page";
    for (const std::string &url : {viaProxy, direct}) {
        WebGetConnection *connection = NULL;
        WebGetRequest *request = NULL;
        ASSERT_EQ(1, WebGetConnection_Create(&connection));
        ASSERT_EQ(1, WebGetRequest_Create(&request));
        WebGetRequest_DisableAuthorize(request);
        WebGetRequest_SetDataToMemory(request);
        ASSERT_EQ(1, WebGetRequest_SetUrl(request, url.c_str()));
        ASSERT_EQ(1, WebGetConnection_AddRequest(connection, request));
        WebGetConnection_WaitForRequest(connection, request);
        int32_t status = 0;
        // The status has to be read after the wait and before the request is deleted.
        WebGetRequest_GetStatusCode(request, &status);
        EXPECT_EQ(url == direct ? 200 : 404, status) << url;
        WebGetRequest_Delete(&request);
        WebGetConnection_Delete(&connection);
    }
    // The proxy sees the absolute URL, its port made explicit.
    EXPECT_NE(std::string::npos,
              proxy.Requests().find("GET http://www.example.com:80/page HTTP/1.1"))
        << proxy.Requests();
    EXPECT_EQ(std::string::npos, proxy.Requests().find("localhost")) << proxy.Requests();
    EXPECT_NE(std::string::npos, origin.Requests().find("GET /page HTTP/1.1 200"))
        << origin.Requests();
}

// A script evaluator that counts its calls, notes the thread it ran on and
// takes a while, as a script does; it answers EvaluatorProxy.
std::atomic<int> Evaluated{0};
// Atomic, like the counter, because the evaluator writes them on a worker thread while the test
// reads them on its own.
std::atomic<uint32_t> EvaluatedOn{0};
// A plain string shared with the workers: it is set before the evaluator is installed and only
// read from then on. Changing it while an evaluation may be running would be a data race.
std::string EvaluatorProxy;

int CountingEvaluator(const char *, uint32_t, const char *, char *out, int32_t size,
                      uint32_t *answered) {
    Evaluated++;
    EvaluatedOn = Thread_GetCurrentId();
    // The 200 ms pause is longer than the 0.1 second the test allows a lookup, so a lookup that
    // waited for the script would be noticed.
    usleep(200000);
    snprintf(out, (size_t)size, "%s", EvaluatorProxy.c_str());
    *answered = 1;
    return 1;
}

// The connections' lookup never runs a script on the asking thread: it
// answers "not ready" at once, a worker evaluates, the asking thread is
// woken. An answer is kept per scheme and host for the script's life.
TEST_F(ProxyResolverTest, ScriptsRunOnWorkersAndAnswersAreKeptPerSchemeAndHost) {
    HttpPeer scripts, proxy;
    ASSERT_TRUE(scripts.Start(Dir + "/scripts"));
    ASSERT_TRUE(proxy.Start(Dir + "/proxy"));
    // The script itself says DIRECT, so an answer naming the proxy can only have come from
    // CountingEvaluator.
    CoreTest_WriteFile(scripts.Root + "/s.pac",
                       "function FindProxyForURL(u, h) { return 'DIRECT'; }");
    InitAndWait();
    ASSERT_EQ(1, ProxyResolver_FetchScript(scripts.Url("/s.pac").c_str(), "System"));
    // The counters are globals and would otherwise carry over when the test is repeated in the
    // same process.
    Evaluated = 0;
    EvaluatedOn = 0;
    EvaluatorProxy = "http://127.0.0.1:" + std::to_string(proxy.Port) + "/";
    ProxyResolver_SetEvaluator(CountingEvaluator);
    const uint32_t self = Thread_GetCurrentId();
    struct {
        const char *Url;
        // A running total, not a count per row. The third row stays at 1 because the port is not
        // part of what an answer is kept under; the last stays at 3 because asking about another
        // host in between does not push out the https answer.
        int Evaluations;  // after the lookup
    } cases[] = {
        {"http://www.example.com/a", 1},
        {"http://WWW.Example.com/b?c=d", 1},  // the same scheme and host: kept
        {"http://www.example.com:8080/", 1},
        {"https://www.example.com/", 2},  // another scheme
        {"http://other.example.com/", 3},
        {"https://www.example.com/x", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Url);
        // Must be taken before the lookup. Row one finds 0 where 1 is expected, so an evaluation
        // is due and done must be 0; row two finds 1 already, so the answer must be there at once.
        bool cached = Evaluated.load() == c.Evaluations;
        char out[512] = "";
        uint32_t done = 7;
        double start = Time_GetTickSeconds();
        EXPECT_EQ(1, Platform_ProxyGetForURL(c.Url, out, NULL, &done));
        EXPECT_LT(Time_GetTickSeconds() - start, 0.1);  // never waits for the script
        EXPECT_EQ(cached ? 1u : 0u, done);
        // The wake only says that asking again is worthwhile; the answer comes from repeating the
        // call. Asking again must not start another evaluation, which the count after the loop
        // checks. The 100 ms wait and the 10 second limit keep a lost wake from hanging the test.
        while (!done && Time_GetTickSeconds() - start < 10) {
            Thread_WaitForWakeFor(100);
            EXPECT_EQ(1, Platform_ProxyGetForURL(c.Url, out, NULL, &done));
        }
        EXPECT_EQ(1u, done);
        EXPECT_EQ(EvaluatorProxy, out);
        EXPECT_EQ(c.Evaluations, Evaluated.load());
    }
    EXPECT_NE(0u, EvaluatedOn.load());
    EXPECT_NE(self, EvaluatedOn.load());
    // A connection waits in its Lookup step for a host not asked yet, and
    // goes through the proxy the script named.
    for (const char *url : {"http://www.example.com/page", "http://new.example.org/page"}) {
        WebGetConnection *connection = NULL;
        WebGetRequest *request = NULL;
        ASSERT_EQ(1, WebGetConnection_Create(&connection));
        ASSERT_EQ(1, WebGetRequest_Create(&request));
        WebGetRequest_DisableAuthorize(request);
        WebGetRequest_SetDataToMemory(request);
        ASSERT_EQ(1, WebGetRequest_SetUrl(request, url));
        ASSERT_EQ(1, WebGetConnection_AddRequest(connection, request));
        WebGetConnection_WaitForRequest(connection, request);
        int32_t status = 0;
        WebGetRequest_GetStatusCode(request, &status);
        EXPECT_EQ(404, status) << url;  // the proxy peer serves no such file
        WebGetRequest_Delete(&request);
        WebGetConnection_Delete(&connection);
    }
    EXPECT_EQ(4, Evaluated.load());
    EXPECT_NE(self, EvaluatedOn.load());
    EXPECT_NE(std::string::npos, proxy.Requests().find("GET http://new.example.org:80/page"))
        << proxy.Requests();
    // A new script starts with no answers.
    ASSERT_EQ(1, ProxyResolver_FetchScript(scripts.Url("/s.pac").c_str(), "System"));
    // The same URL was answered without an evaluation before the fetch, so the count going from 4
    // to 5 shows that the kept answers went with the old script.
    EXPECT_EQ(EvaluatorProxy, Lookup("http://www.example.com/"));
    EXPECT_EQ(5, Evaluated.load());
    ProxyResolver_SetEvaluator(NULL);
}

// A fetch that fails on the discovery thread while the main thread only
// waits for discovery: the failure fires nothing the main thread must
// deliver, so discovery still ends.
TEST_F(ProxyResolverTest, FailedFetchOnTheDiscoveryThreadEndsDiscovery) {
    StaticProxy("static:8080", "");
    // Nothing is expected to listen on port 1 of the local host, so the fetch fails without an
    // HTTP answer.
    SetText("AutoConfigURL", "http://127.0.0.1:1/wpad.dat");
    testing::internal::CaptureStderr();
    InitAndWait();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("No wpad script from url [http://127.0.0.1:1/wpad.dat]"))
        << log;
    EXPECT_EQ("http://static:8080/", Lookup("http://a.example/"));
}

// While a trickling server holds the fetch, connections wait; a stop ends
// it at once and later lookups answer direct.
TEST_F(ProxyResolverTest, TricklingServerNeitherAnswersLookupsNorHoldsTheStop) {
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Dir));
    StaticProxy("static:8080", "");
    SetText("AutoConfigURL", peer.Url("/trickle/wpad.dat"));
    ASSERT_EQ(1, ProxyResolver_Init());
    // Waits until the request is in the peer's log, so the checks below really meet a fetch in
    // progress and not one about to start.
    ASSERT_TRUE(WaitForText(peer.Log, "GET /trickle/wpad.dat"));
    char out[512] = "";
    // Both start at the value opposite to the one expected, so a call that left its flag alone
    // would fail.
    uint32_t notReady = 0, done = 1;
    EXPECT_EQ(1, ProxyResolver_GetProxyForUrl("http://a.example/", out, sizeof(out), 0, &notReady));
    EXPECT_EQ(1u, notReady);
    EXPECT_EQ(1, Platform_ProxyGetForURL("http://a.example/", out, NULL, &done));
    EXPECT_EQ(0u, done);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(1, ProxyResolver_Deinit());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Once the resolver is stopped, the hook reports done and leaves the buffer as it was. A
    // caller therefore reads "direct" only if it emptied its buffer before asking.
    strcpy(out, "untouched");
    EXPECT_EQ(1, Platform_ProxyGetForURL("http://a.example/", out, NULL, &done));
    EXPECT_EQ(1u, done);
    EXPECT_STREQ("untouched", out);
}

// A fetch and the whole discovery each end at their bound; the lookup then
// answers with what was found: the static settings.
TEST_F(ProxyResolverTest, FetchAndDiscoveryEndAtTheirBounds) {
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Dir));
    StaticProxy("static:8080", "");
    SetText("AutoConfigURL", peer.Url("/trickle/wpad.dat"));
    struct {
        int32_t fetchSeconds, discoverySeconds;
    } cases[] = {{1, 600}, {600, 1}};
    // Each row sets one limit to 1 second and the other far away, so the first ends by the fetch
    // bound and the second by the discovery bound. The limits are set before Init.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fetchSeconds);
        ProxyResolver_SetLimits(c.fetchSeconds, c.discoverySeconds);
        testing::internal::CaptureStderr();
        InitAndWait();
        std::string log = testing::internal::GetCapturedStderr();
        // Status 200 shows that the headers had arrived and only the body was outstanding. The
        // part received by then must not become the script, so Script is empty.
        EXPECT_NE(std::string::npos, log.find("(out of time, status 200")) << log;
        EXPECT_EQ("", Script());
        EXPECT_EQ("http://static:8080/", Lookup("http://a.example/"));
        // Stops the resolver so that the next round starts a fresh discovery under its own limits.
        ProxyResolver_Deinit();
    }
}

// --- Whole discoveries in a namespace of their own ------------------------------------------

struct NamespaceCase {
    const char *title;
    const char *hostname;
    const char *resolvDomain;  // the resolv.conf "domain" line, or ""
    std::vector<std::string> dnsmasqOptions;
    // Not the script's text but a key: "wpad" and "txt" select one of the two texts served, and ""
    // means that no script may be found.
    const char *script;                          // the script found
    std::vector<std::string> logged, notLogged;  // in the peer's output
    // An empty list is a check as well: the HTTP peer must then have had no request at all.
    std::vector<std::string> served;             // the HTTP peer's lines, in order
    std::vector<std::string> asked, notAsked;    // in the name server's log
    // The file name and its arguments, separated by spaces; the path of the log is added as the
    // last argument. When this is set, dnsmasqOptions is not used.
    std::string nameServer;                      // instead of dnsmasq: a command of tools/peers/
    // Each line must bring its own newline, since the text is appended as it stands.
    std::string hosts;                           // more lines of /etc/hosts
};

// Makes one shell word of any text. A quote inside closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ProxyResolverNamespace, DiscoveryByDnsNames) {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0)
        GTEST_SKIP() << "dnsmasq is not installed (scripts/packages.txt)";
    int status = 0;
    // Tries the namespaces the cases need: network for ports 53 and 80 and the loopback, UTS for
    // the host name, mount for the files bound over /etc. With these the machine's own settings
    // stay unchanged.
    ChildProcess_Run("unshare -n -u -m true", &status);
    if (status != 0)
        GTEST_SKIP() << "unshare -n -u -m is not permitted here (needs root or user namespaces)";
    const std::string peerProgram = HOST_BINARY_DIR "/tests/net/net_proxyresolver_peer";
    // The two texts differ so that the script found tells which URL it came from.
    const std::string wpad = "function FindProxyForURL(u, h) { return 'PROXY from-wpad-dat:1'; }";
    const std::string txt = "function FindProxyForURL(u, h) { return 'PROXY from-txt:1'; }";
    // Host a.b.test without a domain gives the names wpad.a.b.test and wpad.b.test. A usable TXT
    // record on the first ends the search; a 404 moves on to the second. In the text record case
    // wpad.b.test must still be resolved to fetch txt.pac, so notAsked rules out only the
    // discovery's own query of type ANY. With domain a.b.test, host x.a.b.test stops at
    // wpad.a.b.test, although wpad.b.test would have an address.
    const NamespaceCase cases[] = {
        {"address record",
         "a.b.test",
         "",
         {"--address=/wpad.b.test/127.0.0.1"},
         "wpad",
         {"Retrieving wpad script from url [DNS / http://wpad.b.test/wpad.dat]",
          "Internet proxy is set to auto-detect",
          "Internet proxy retrieved wpad from url [http://wpad.b.test/wpad.dat]"},
         {},
         {"GET /wpad.dat HTTP/1.1 200"},
         {"query[ANY] wpad.a.b.test from", "query[ANY] wpad.b.test from"},
         {},
         "",
         ""},
        {"text record first",
         "a.b.test",
         "",
         {"--address=/wpad.b.test/127.0.0.1",
          "--txt-record=wpad.a.b.test,service: wpad:!http://wpad.b.test/txt.pac"},
         "txt",
         {"Retrieving wpad script from url [DNS / http://wpad.b.test/txt.pac]"},
         {"wpad.dat"},
         {"GET /txt.pac HTTP/1.1 200"},
         {"query[ANY] wpad.a.b.test from"},
         {"query[ANY] wpad.b.test from"},
         "",
         ""},
        {"404 then the next name",
         "a.b.test",
         "",
         {"--address=/wpad.b.test/127.0.0.1",
          "--txt-record=wpad.a.b.test,service: wpad:!http://wpad.b.test/missing.pac"},
         "wpad",
         {"Retrieving wpad script from url [DNS / http://wpad.b.test/missing.pac]",
          "Retrieving wpad script from url [DNS / http://wpad.b.test/wpad.dat]"},
         {},
         {"GET /missing.pac HTTP/1.1 404", "GET /wpad.dat HTTP/1.1 200"},
         {"query[ANY] wpad.b.test from"},
         {},
         "",
         ""},
        {"never above the domain",
         "x.a.b.test",
         "a.b.test",
         {"--address=/wpad.b.test/127.0.0.1"},
         "",
         {},
         {"Retrieving wpad script"},
         {},
         {"query[ANY] wpad.x.a.b.test from", "query[ANY] wpad.a.b.test from"},
         {"query[ANY] wpad.b.test from"},
         "",
         ""},
        // Forged replies (another id, no reply bit, another question) come
        // first and point elsewhere: only the genuine one counts.
        {"forged replies",
         "a.b.test",
         "",
         {},
         "wpad",
         {"Retrieving wpad script from url [DNS / http://wpad.b.test/wpad.dat]",
          "Ignoring a DNS message that does not answer the query"},
         {"evil.pac"},
         {"GET /wpad.dat HTTP/1.1 200"},
         // Type ANY in class IN, no flags.
         {" wpad.a.b.test 255 1 0\n", " wpad.b.test 255 1 0\n"},
         {},
         "dns_forging_peer.py 127.0.0.1 wpad.b.test",
         "127.0.0.1 wpad.b.test\n"},
    };
    int index = 0;
    for (const NamespaceCase &c : cases) {
        SCOPED_TRACE(c.title);
        // Each case has its own directory, so the logs, files and hives of one cannot satisfy the
        // checks of another.
        const std::string dir = CoreTest_TempDir(("case" + std::to_string(index++)).c_str());
        std::filesystem::create_directories(dir + "/www");
        CoreTest_WriteFile(dir + "/www/wpad.dat", wpad);
        CoreTest_WriteFile(dir + "/www/txt.pac", txt);
        std::string resolv = "nameserver 127.0.0.1\n";
        if (c.resolvDomain[0] != 0)
            resolv += std::string("domain ") + c.resolvDomain + "\n";
        CoreTest_WriteFile(dir + "/resolv.conf", resolv);
        // The host name resolves from this file, without a question to the name server that would
        // appear in its log.
        CoreTest_WriteFile(dir + "/hosts", std::string("127.0.0.1 localhost\n127.0.1.1 ") +
                                               c.hostname + "\n" + c.hosts);
        // Configuration file, resolv.conf and hosts are shut out, so answers come from the case's
        // options alone. Staying in the foreground keeps the pid taken from $! valid for the kill
        // at the end, and --log-queries writes the "query[ANY] name from" lines that asked and
        // notAsked search for.
        std::string dnsmasq =
            "/usr/sbin/dnsmasq --conf-file=/dev/null --keep-in-foreground --no-resolv "
            "--no-hosts --no-poll --listen-address=127.0.0.1 --bind-interfaces --user=root "
            "--pid-file= --log-queries --log-facility=" +
            Quote(dir + "/dns.log");
        // Quoting is needed because the TXT options contain a space after "service:".
        for (const std::string &option : c.dnsmasqOptions) dnsmasq += " " + Quote(option);
        // The command is left unquoted so that the shell splits it into file name and arguments;
        // only the log path is quoted.
        if (!c.nameServer.empty())
            dnsmasq = "/usr/bin/python3 " HOST_SOURCE_DIR "/tools/peers/" + c.nameServer + " " +
                      Quote(dir + "/dns.log");
        // Everything started here ends with the namespace's shell.
        std::string script =
            "set -e\n"
            "ip link set lo up\n"
            "hostname " +
            std::string(c.hostname) +
            "\n"
            "mount --bind " +
            Quote(dir + "/resolv.conf") +
            " /etc/resolv.conf\n"
            "mount --bind " +
            Quote(dir + "/hosts") + " /etc/hosts\n" + dnsmasq +
            " &\n"
            "dns=$!\n"
            "/usr/bin/python3 " HOST_SOURCE_DIR "/tools/peers/wpad_http_server.py " +
            Quote(dir + "/www") + " --port 80 --log " + Quote(dir + "/http.log") + " > " +
            Quote(dir + "/http.out") +
            " &\n"
            "web=$!\n"
            "trap 'kill $dns $web 2>/dev/null; wait' EXIT\n"
            "for i in $(seq 1 500); do\n"
            "  grep -q PORT " +
            Quote(dir + "/http.out") +
            " 2>/dev/null && "
            "ss -Hlun 'sport = :53' | grep -q . && break\n"
            "  sleep 0.02\n"
            "done\n" +
            Quote(peerProgram) + " " + Quote(dir + "/hives") + " 2>&1\n";
        // The script's order matters. A new network namespace has its loopback down, so that comes
        // up first, and the files are bound before the servers start. The loop waits up to 500 ×
        // 0.02 = 10 seconds for the HTTP port line and a UDP socket on port 53. The peer program
        // runs last so that its exit status becomes the script's, and 2>&1 puts its log into the
        // output checked below.
        CoreTest_WriteFile(dir + "/run.sh", script);
        std::string out =
            ChildProcess_Run("unshare -n -u -m /bin/bash " + Quote(dir + "/run.sh"), &status);
        EXPECT_EQ(0, status) << out;
        std::string found;
        size_t begin = out.find("SCRIPT-BEGIN\n"), end = out.find("\nSCRIPT-END");
        ASSERT_NE(std::string::npos, begin) << out;
        ASSERT_NE(std::string::npos, end) << out;
        // The begin marker with its newline is 13 characters. For an empty script the end marker's
        // newline follows directly, so end equals begin + 13 and the length is 0. Both markers are
        // asserted first because substr would throw on a missing one.
        found = out.substr(begin + 13, end - begin - 13);
        std::string expected = std::string(c.script) == "wpad"  ? wpad
                               : std::string(c.script) == "txt" ? txt
                                                                : "";
        EXPECT_EQ(expected, found) << out;
        for (const std::string &line : c.logged)
            EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
        for (const std::string &line : c.notLogged)
            EXPECT_EQ(std::string::npos, out.find(line)) << line << "\n" << out;
        std::string served = CoreTest_ReadFile(dir + "/http.log");
        // The search resumes after the previous match, so the lines must appear in the listed
        // order. After a miss the position stays where it was, and the remaining lines are still
        // checked.
        size_t at = 0;
        for (const std::string &line : c.served) {
            size_t next = served.find(line, at);
            EXPECT_NE(std::string::npos, next) << line << "\n" << served;
            at = next == std::string::npos ? at : next + line.size();
        }
        if (c.served.empty()) {
            EXPECT_EQ("", served);
        }
        std::string asked = CoreTest_ReadFile(dir + "/dns.log");
        for (const std::string &line : c.asked)
            EXPECT_NE(std::string::npos, asked.find(line)) << line << "\n" << asked;
        // The "query[ANY] " in front and " from" behind pin the whole name, so a question for
        // wpad.a.b.test is not taken for one about wpad.b.test.
        for (const std::string &line : c.notAsked)
            EXPECT_EQ(std::string::npos, asked.find(line)) << line << "\n" << asked;
    }
}

}  // namespace
