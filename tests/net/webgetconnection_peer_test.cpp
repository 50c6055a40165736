// The HTTP connection against real servers: nginx for keep-alive,
// pipelining, redirects and TLS with a root made for the test, openssl
// s_server for a certificate of another name, and squid for CONNECT
// tunnels and absolute targets. The servers' own logs say what reached them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/ticks.h"
#include "net/webgetconnection.h"
#include "net/webgetpeers.h"
#include "platform/thread.h"
#include "runtime/notification.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

int CountError(void *context, const char *, const char *, const char *, Dictionary *info) {
    int32_t code = 0;
    Dictionary_GetInt32(info, "errorCode", &code);
    ((std::vector<int32_t> *)context)->push_back(code);
    return 1;
}

// Waits, without pumping, until lines() holds count lines.
template <typename Lines>
bool WaitForLines(const Lines &lines, size_t count) {
    for (int i = 0; i < 6000; i++) {
        if (lines().size() >= count)
            return true;
        usleep(10000);
    }
    return lines().size() >= count;
}

class WebGetPeerTest : public CoreTest {
   protected:
    WebGetPeerTest() : CoreTest(0, "webget") {}

    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("peers");
        ASSERT_TRUE(Peers.Start(Dir)) << Peers.Nginx.ErrorLog();
        mkdir((Dir + "/squid").c_str(), 0755);
        ASSERT_EQ(1, WebGetConnection_Create(&Connection));
        NotificationCenter_AddObserver("WebGetConnection", "Error", &Errors, CountError);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver("WebGetConnection", "Error", &Errors, CountError);
        for (WebGetRequest *r : Requests) WebGetRequest_Delete(&r);
        if (Connection != nullptr)
            WebGetConnection_Delete(&Connection);
        Peers.Finish();
        CoreTest::TearDown();
    }

    void StartSquid() {
        SquidConfig config;
        config.ConnectPorts = {Nginx.TlsPort};
        ASSERT_TRUE(Squid.Start(Dir + "/squid", config)) << Squid.CacheLog();
        WebGetPeers_ProxyAnswer = Squid.ProxyUrl();
    }

    WebGetRequest *NewRequest(const std::string &url) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        WebGetRequest_SetUrl(r, url.c_str());
        WebGetRequest_SetDataToMemory(r);
        Requests.push_back(r);
        return r;
    }
    uint32_t Fetch(WebGetRequest *r) {
        WebGetConnection_AddRequest(Connection, r);
        WebGetConnection_WaitForRequest(Connection, r);
        uint32_t code = 0, ex = 0;
        WebGetRequest_GetError(r, &code, &ex);
        return code;
    }
    static std::string Body(WebGetRequest *r) {
        const uint8_t *data = nullptr;
        int64_t size = 0;
        WebGetRequest_GetBody(r, &data, &size);
        return std::string((const char *)data, (size_t)size);
    }
    bool PumpUntil(const std::function<bool()> &done) {
        for (int i = 0; i < 600000 && !done(); i++) {
            WebGetConnection_Process(Connection);
            Thread_WaitForWake();
        }
        return done();
    }
    static uint32_t Phase(WebGetRequest *r) {
        uint32_t phase = 0;
        WebGetRequest_GetPhase(r, &phase);
        return phase;
    }
    // Requests nginx logged for path, in order.
    std::vector<NginxLogLine> Served(const std::string &path = "") {
        std::vector<NginxLogLine> lines;
        for (const NginxLogLine &line : Nginx.Log())
            if (line.Request.find(" " + path) != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    WebGetPeers Peers;
    NginxServer &Nginx = Peers.Nginx;
    const std::string &Root = Peers.Root, &Small = Peers.Small, &Big = Peers.Big,
                      &Text = Peers.Text;
    std::string Dir;
    SquidServer Squid;
    WebGetConnection *Connection = nullptr;
    std::vector<WebGetRequest *> Requests;
    std::vector<int32_t> Errors;
};

// The second GET goes out as soon as the first answer's header is in: nginx
// serves and logs it on the same connection while the first, slow body has
// not yet been taken in. Without pumping, the connection takes no more of
// the first body, so only a request sent early can be logged by then.
TEST_F(WebGetPeerTest, SecondGetIsPipelinedOnTheKeptConnection) {
    WebGetRequest *slow = NewRequest(Nginx.Url("/slow/text.txt"));
    WebGetRequest *next = NewRequest(Nginx.Url("/small.bin"));
    WebGetConnection_AddRequest(Connection, slow);
    WebGetConnection_AddRequest(Connection, next);
    ASSERT_TRUE(PumpUntil([&] { return Phase(next) >= WEBGET_PHASE_POSTBUFFER; }));
    EXPECT_EQ((uint32_t)WEBGET_PHASE_BODY, Phase(slow));
    ASSERT_TRUE(WaitForLines([&] { return Served("/small.bin"); }, 1)) << Nginx.ErrorLog();
    EXPECT_FALSE(WebGetRequest_IsDone(slow));
    WebGetConnection_WaitForRequest(Connection, next);
    ASSERT_TRUE(WebGetRequest_IsSuccessful(slow));
    ASSERT_TRUE(WebGetRequest_IsSuccessful(next));
    EXPECT_TRUE(Body(slow) == Text);
    EXPECT_TRUE(Body(next) == Small);
    std::vector<NginxLogLine> log = Nginx.WaitLog(2);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("GET /slow/text.txt HTTP/1.1", log[0].Request);
    EXPECT_EQ("GET /small.bin HTTP/1.1", log[1].Request);
    EXPECT_EQ(log[0].Connection, log[1].Connection);
    EXPECT_EQ(1, log[0].Requests);
    EXPECT_EQ(2, log[1].Requests);
}

// Requests that went and whose answers have not ended: written in full,
// waiting for or reading their answer.
static int InFlight(const std::vector<WebGetRequest *> &requests) {
    int count = 0;
    for (WebGetRequest *r : requests) {
        uint32_t phase = 0;
        WebGetRequest_GetPhase(r, &phase);
        count += phase >= WEBGET_PHASE_POSTBUFFER && phase != WEBGET_PHASE_DONE;
    }
    return count;
}

static void RecordDone(WebGetRequest *request, void *context) {
    ((std::vector<WebGetRequest *> *)context)->push_back(request);
}

// The pipeline's depth bounds the requests on the wire (behind a slow first
// answer it fills up to it), while nginx gets them in the queue's order on
// one connection and the answers complete in that order, whole. Depth 1 is
// no pipelining at all.
TEST_F(WebGetPeerTest, PipelineDepthBoundsTheRequestsOnTheWireAndKeepsTheirOrder) {
    const int count = 6;
    for (int32_t depth : {1, 2, 4}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        size_t before = Nginx.Log().size();
        WebGetConnection_SetPipelineDepth(Connection, depth);
        std::vector<WebGetRequest *> queue, done;
        for (int i = 0; i < count; i++) {
            std::string path =
                i == 0 ? "/slow/text.txt?d=" + std::to_string(depth)
                       : "/small.bin?d=" + std::to_string(depth) + "&n=" + std::to_string(i);
            WebGetRequest *r = NewRequest(Nginx.Url(path));
            WebGetRequest_SetDoneCallback(r, &done, RecordDone);
            queue.push_back(r);
            WebGetConnection_AddRequest(Connection, r);
        }
        int most = 0;
        ASSERT_TRUE(PumpUntil([&] {
            most = std::max(most, InFlight(queue));
            return done.size() == (size_t)count;
        }));
        EXPECT_EQ(depth, most);
        EXPECT_TRUE(done == queue);
        EXPECT_TRUE(Body(queue[0]) == Text);
        for (int i = 1; i < count; i++) EXPECT_TRUE(Body(queue[i]) == Small) << i;
        std::vector<NginxLogLine> log = Nginx.WaitLog(before + count);
        ASSERT_EQ(before + count, log.size());
        for (int i = 0; i < count; i++) {
            std::string target = WebGetRequest_PeekUrl(queue[i]);
            target = target.substr(target.find('/', 8));
            EXPECT_EQ("GET " + target + " HTTP/1.1", log[before + i].Request);
            EXPECT_EQ(log[before].Connection, log[before + i].Connection);
            EXPECT_EQ(i + 1, log[before + i].Requests);
        }
        WebGetConnection_Reset(Connection);
    }
    EXPECT_TRUE(Errors.empty());
}

// Deep pipelines where the connection ends with requests on the wire: a
// server that closes after a few answers (saying so), once draining the
// requests it will not answer and once resetting on them (the reset throws
// away what it had not sent yet, the ends of answers in front included),
// and an answer that sends its own request again (a redirect) with requests
// behind it. What was not answered goes again on a new connection, and
// every request completes once, successfully and in the queue's order.
TEST_F(WebGetPeerTest, DeepPipelineSendsAgainWhatWasNotAnswered) {
    const std::vector<std::string> seven = {"/text.txt?n=1",  "/small.bin?n=2", "/text.txt?n=3",
                                            "/small.bin?n=4", "/text.txt?n=5",  "/small.bin?n=6",
                                            "/small.bin?n=7"};
    enum Check { Counts, Resets, Redirect };
    struct Case {
        const char *Name;
        const char *Extra;
        std::vector<std::string> Paths;
        Check How;
        std::vector<long> Requests;  // Counts: nginx's count on each answer's connection
    } cases[] = {
        {"closes after three",
         "keepalive_requests 3; lingering_close always;",
         seven,
         Counts,
         {1, 2, 3, 1, 2, 3, 1}},
        // How much of the answers in front the reset took is a race: a
        // request whose answer it cut goes again, once, and the last
        // time each went is in the queue's order.
        {"resets after three", "keepalive_requests 3; lingering_close off;", seven, Resets, {}},
        // The slow answer keeps the other two on the wire behind it. How
        // far the first connection got is a race: only the second's start
        // is pinned, the redirect alone on it.
        {"redirect behind the first",
         "keepalive_requests 3;",
         {"/slow/text.txt?n=1", "/old", "/small.bin?n=3"},
         Redirect,
         {}},
    };
    int started = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        NginxServer closing;
        NginxConfig config;
        config.Root = Root;
        config.Redirects = {{"/old", "/small.bin"}};
        config.Extra = c.Extra;
        config.SlowRate = "256k";
        std::string dir = Dir + "/nginx-closing-" + std::to_string(++started);
        mkdir(dir.c_str(), 0755);
        ASSERT_TRUE(closing.Start(dir, config)) << closing.ErrorLog();
        WebGetConnection_SetPipelineDepth(Connection, 4);
        std::vector<WebGetRequest *> queue, done;
        for (const std::string &path : c.Paths) {
            WebGetRequest *r = NewRequest(closing.Url(path));
            WebGetRequest_SetDoneCallback(r, &done, RecordDone);
            queue.push_back(r);
            WebGetConnection_AddRequest(Connection, r);
        }
        ASSERT_TRUE(PumpUntil([&] { return done.size() == queue.size(); }));
        EXPECT_TRUE(done == queue);
        for (size_t i = 0; i < queue.size(); i++) {
            SCOPED_TRACE(c.Paths[i]);
            EXPECT_TRUE(WebGetRequest_IsSuccessful(queue[i]));
            EXPECT_TRUE(Body(queue[i]) ==
                        (c.Paths[i].find("text") != std::string::npos ? Text : Small));
        }
        WebGetConnection_Reset(Connection);
        if (c.How == Counts) {
            std::vector<NginxLogLine> log = closing.WaitLog(c.Requests.size());
            ASSERT_EQ(c.Requests.size(), log.size());
            for (size_t i = 0; i < c.Requests.size(); i++)
                EXPECT_EQ(c.Requests[i], log[i].Requests) << log[i].Request;
        } else if (c.How == Resets) {
            std::vector<NginxLogLine> log = closing.WaitLog(c.Paths.size());
            std::vector<size_t> last;
            for (const std::string &path : c.Paths) {
                std::string line = "GET " + path + " HTTP/1.1";
                size_t count = 0, at = 0;
                for (size_t i = 0; i < log.size(); i++)
                    if (log[i].Request == line) {
                        count++;
                        at = i;
                    }
                EXPECT_TRUE(count == 1 || count == 2) << path << " " << count;
                last.push_back(at);
            }
            EXPECT_TRUE(std::is_sorted(last.begin(), last.end()));
        } else {
            std::vector<NginxLogLine> log = closing.WaitLog(4);
            auto again = std::find_if(log.begin() + 1, log.end(), [](auto &line) {
                return line.Request == "GET /old HTTP/1.1" && line.Requests == 1;
            });
            ASSERT_TRUE(again != log.end());
            ASSERT_TRUE(again + 1 != log.end());
            EXPECT_EQ("GET /small.bin HTTP/1.1", (again + 1)->Request);
            EXPECT_EQ(2, (again + 1)->Requests);
        }
    }
    EXPECT_TRUE(Errors.empty());
}

// A gzip answer comes chunked, without a length: the connection is not
// kept after it, so the next request opens a new one.
TEST_F(WebGetPeerTest, AnswerWithoutLengthMakesTheNextRequestReconnect) {
    WebGetRequest *packed = NewRequest(Nginx.Url("/gz/text.txt"));
    WebGetRequest_SetAcceptGzip(packed, 1);
    WebGetRequest *next = NewRequest(Nginx.Url("/small.bin"));
    EXPECT_EQ(0u, Fetch(packed));
    EXPECT_TRUE(WebGetRequest_IsChunked(packed));
    int gzip = 0;
    WebGetRequest_GetContentGzip(packed, &gzip);
    EXPECT_EQ(1, gzip);
    EXPECT_TRUE(Body(packed) == Text);
    EXPECT_EQ(0u, Fetch(next));
    EXPECT_TRUE(Body(next) == Small);
    std::vector<NginxLogLine> log = Nginx.WaitLog(2);
    ASSERT_EQ(2u, log.size());
    EXPECT_NE(log[0].Connection, log[1].Connection);
    EXPECT_EQ(1, log[1].Requests);
}

// The 302's body is read and dropped and the request goes again on the same
// connection with headers built anew: a header of the first URL is gone.
TEST_F(WebGetPeerTest, RedirectToTheSameHostFollowsOnTheSameConnection) {
    WebGetRequest *r = NewRequest(Nginx.Url("/old{Header:X-Test,first}"));
    EXPECT_EQ(0u, Fetch(r));
    int32_t status = 0;
    WebGetRequest_GetStatusCode(r, &status);
    EXPECT_EQ(200, status);
    EXPECT_TRUE(Body(r) == Small);
    std::vector<NginxLogLine> log = Nginx.WaitLog(2);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("GET /old HTTP/1.1", log[0].Request);
    EXPECT_EQ("first -", log[0].Rest);
    EXPECT_EQ("GET /small.bin HTTP/1.1", log[1].Request);
    EXPECT_EQ("- -", log[1].Rest);
    EXPECT_EQ(log[0].Connection, log[1].Connection);
    EXPECT_EQ(2, log[1].Requests);
}

// Over TLS with the test root trusted the file arrives whole into the file
// sink, byte for byte as sha256sum sees it.
TEST_F(WebGetPeerTest, HttpsWithTheTestRootReturnsTheFile) {
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        std::string out = Dir + "/out-" + host + ".bin";
        WebGetRequest *r = NewRequest(Nginx.Url("/big.bin", true, host));
        WebGetRequest_SetOutputFile(r, out.c_str());
        WebGetRequest_SetDataToFile(r);
        EXPECT_EQ(0u, Fetch(r));
        std::string sums = CoreTest_RunCommand("sha256sum '" + Root + "/big.bin' '" + out +
                                               "' | cut -d' ' -f1 | uniq | wc -l");
        EXPECT_EQ("1\n", sums);
        struct stat status = {};
        stat(out.c_str(), &status);
        EXPECT_EQ((off_t)Big.size(), status.st_size);
    }
    EXPECT_TRUE(Errors.empty());
}

// A server whose certificate names another host is refused in the
// handshake, even though the test root issued it.
TEST_F(WebGetPeerTest, CertificateForAnotherNameFailsTheHandshake) {
    OpenSslPeer server;
    ASSERT_TRUE(
        server.Start(Peers.Ca->LeafCert("other"), Peers.Ca->LeafKey("other"), {"-tls1_2", "-www"}));
    WebGetRequest *r = NewRequest("https://127.0.0.1:" + std::to_string(server.Port) + "/");
    EXPECT_EQ((uint32_t)WEBGET_ERROR_TLS1, Fetch(r));
    EXPECT_TRUE(WebGetRequest_IsDone(r));
    EXPECT_EQ(std::vector<int32_t>{WEBGET_ERROR_TLS1}, Errors);
    EXPECT_TRUE(Body(r).empty());
}

// close_notify is the authenticated end of the data: a body without a
// length ends with it at once, successfully, and the client closes the TCP
// connection the server left open.
TEST_F(WebGetPeerTest, CloseNotifyEndsABodyWithoutLength) {
    std::string der = Dir + "/leaf.der";
    int status = -1;
    CoreTest_RunCommand("openssl x509 -in '" + Peers.Ca->LeafCert("leaf") +
                            "' -outform DER -out '" + der + "' 2>&1",
                        &status);
    ASSERT_EQ(0, status);
    ChildProcess server;
    ASSERT_TRUE(
        server.Start({"python3", HOST_SOURCE_DIR "/tools/peers/tls_test_server.py", "--chain", der,
                      "--key", Peers.Ca->LeafKey("leaf"), "--scenario", "http_close_notify"}));
    std::string line = server.ReadLine();
    ASSERT_EQ(0u, line.rfind("PORT ", 0)) << line;
    WebGetRequest *r = NewRequest("https://127.0.0.1:" + line.substr(5) + "/notify");
    double start = Time_GetTickSeconds();
    EXPECT_EQ(0u, Fetch(r));
    EXPECT_LT(Time_GetTickSeconds() - start, 5.0);
    EXPECT_EQ("body without a length;ended by close_notify", Body(r));
    EXPECT_TRUE(Errors.empty());
    std::string said = server.ReadAll();
    EXPECT_NE(std::string::npos, said.find("REQUEST GET /notify HTTP/1.1")) << said;
    EXPECT_NE(std::string::npos, said.find("ALERT 1 0")) << said;  // answered
    EXPECT_NE(std::string::npos, said.find("CLIENT_CLOSED")) << said;
}

// Through squid: https goes in a CONNECT tunnel (nginx sees an origin-form
// request inside it), plain http as an absolute URL.
TEST_F(WebGetPeerTest, ProxyTunnelsHttpsAndForwardsHttp) {
    StartSquid();
    WebGetRequest *secure = NewRequest(Nginx.Url("/small.bin", true));
    EXPECT_EQ(0u, Fetch(secure));
    EXPECT_TRUE(Body(secure) == Small);
    WebGetRequest *plain = NewRequest(Nginx.Url("/text.txt"));
    EXPECT_EQ(0u, Fetch(plain));
    EXPECT_TRUE(Body(plain) == Text);
    WebGetConnection_Reset(Connection);  // squid logs a tunnel once it closed
    std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(Nginx.TlsPort) + " 200";
    ASSERT_TRUE(WaitForLines([&] { return Squid.Log(tunnel); }, 1)) << Squid.CacheLog();
    // The tunnel's line may come before the plain request's, logged later.
    std::string forwarded = "GET " + Nginx.Url("/text.txt") + " 200";
    ASSERT_TRUE(WaitForLines([&] { return Squid.Log(forwarded); }, 1)) << Squid.CacheLog();
    EXPECT_EQ(1u, Squid.Log(forwarded).size());
    std::vector<NginxLogLine> log = Nginx.WaitLog(2);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("GET /small.bin HTTP/1.1", log[0].Request);
    EXPECT_EQ("GET /text.txt HTTP/1.1", log[1].Request);  // squid's own form
}

// Two https hosts on one address never share a TLS connection, directly or
// through one proxy: each gets its own handshake (and its own tunnel).
TEST_F(WebGetPeerTest, EachHttpsHostGetsItsOwnConnection) {
    for (bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "via squid" : "direct");
        if (viaProxy)
            StartSquid();
        size_t before = Nginx.Log().size();
        for (const char *host : {"localhost", "127.0.0.1"}) {
            WebGetRequest *r = NewRequest(Nginx.Url("/small.bin", true, host));
            EXPECT_EQ(0u, Fetch(r)) << host;
        }
        std::vector<NginxLogLine> log = Nginx.WaitLog(before + 2);
        ASSERT_EQ(before + 2, log.size());
        EXPECT_NE(log[before].Connection, log[before + 1].Connection);
        EXPECT_EQ(1, log[before].Requests);
        EXPECT_EQ(1, log[before + 1].Requests);
        if (viaProxy) {
            WebGetConnection_Reset(Connection);
            std::string port = std::to_string(Nginx.TlsPort);
            ASSERT_TRUE(WaitForLines([&] { return Squid.Log("CONNECT "); }, 2));
            std::vector<std::string> tunnels = Squid.Log("CONNECT ");
            ASSERT_EQ(2u, tunnels.size());
            EXPECT_NE(std::string::npos, tunnels[0].find("CONNECT localhost:" + port + " 200"));
            EXPECT_NE(std::string::npos, tunnels[1].find("CONNECT 127.0.0.1:" + port + " 200"));
        }
    }
}

// The proxy's credentials go only on what the proxy reads: the CONNECT
// line and plain http through it, never into the tunnel or to a server
// reached directly.
TEST_F(WebGetPeerTest, ProxyCredentialsStayWithTheProxy) {
    StartSquid();
    const char *credentials = "Basic cHJveHl1c2VyOnNlY3JldA==";
    WebGetConnection_SetAuthValue(Connection, 1, credentials);
    struct Case {
        const char *Path;
        bool Https;
        bool ViaProxy;
        const char *SquidSees;  // the line squid logs, "" when it sees nothing
    } cases[] = {
        {"/small.bin", true, true, "CONNECT 127.0.0.1:"},
        {"/text.txt", false, true, "GET http://127.0.0.1:"},
        {"/big.bin", false, false, ""},
        {"/small.bin?direct", true, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Path);
        WebGetPeers_ProxyAnswer = c.ViaProxy ? Squid.ProxyUrl() : "";
        WebGetRequest *r = NewRequest(Nginx.Url(c.Path, c.Https));
        EXPECT_EQ(0u, Fetch(r));
        WebGetConnection_Reset(Connection);
        ASSERT_TRUE(WaitForLines([&] { return Served(c.Path); }, 1));
        std::vector<NginxLogLine> served = Served(c.Path);
        ASSERT_EQ(1u, served.size());
        EXPECT_EQ("- -", served[0].Rest) << "the origin got the proxy's credentials";
        if (c.SquidSees[0] != 0) {
            auto seen = [&] { return Squid.Log(c.SquidSees); };
            ASSERT_TRUE(WaitForLines(seen, 1));
            std::vector<std::string> lines = seen();
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find(std::string("\"") + credentials + "\""))
                << lines[0];
        }
    }
    EXPECT_EQ(2u, Squid.Log("\"Basic ").size());
}

}  // namespace
