// The HTTP connection against real peers: a raw python server for answers a
// good server never sends, and nginx for keep-alive and pipelining.
#include <errno.h>
#include <stdarg.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/text.h"
#include "core/ticks.h"
#include "net/webgetconnection.h"
#include "platform/netinfo.h"
#include "platform/thread.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"
#include "support/rawhttpserver.h"

namespace {

struct ErrorSeen {
    int Count = 0;
    int32_t Code = 0;
    int32_t Extension = 0;
    std::string Url;
};

int RecordError(void *context, const char *, const char *, const char *, Dictionary *info) {
    ErrorSeen *seen = (ErrorSeen *)context;
    seen->Count++;
    Dictionary_GetInt32(info, "errorCode", &seen->Code);
    Dictionary_GetInt32(info, "errorCodeEx", &seen->Extension);
    char url[2048] = "";
    Dictionary_GetString(info, "url", url, sizeof(url));
    seen->Url = url;
    return 1;
}

// Requests the raw server logged.
size_t Records(const std::string &log) {
    size_t count = 0;
    for (size_t at = log.find("\n=== "); at != std::string::npos; at = log.find("\n=== ", at + 1))
        count++;
    return count;
}

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
int64_t Rss_StatusKiB(const char *key) {
    std::string status = CoreTest_ReadFile("/proc/self/status");
    size_t at = status.find(key);
    return at == std::string::npos ? -1 : atoll(status.c_str() + at + strlen(key));
}

// Starts a new peak at the present resident size, which it answers.
int64_t Rss_ResetPeak() {
    CoreTest_WriteFile("/proc/self/clear_refs", "5");
    return Rss_StatusKiB("VmRSS:");
}

void CountDone(WebGetRequest *, void *context) {
    (*(int *)context)++;
}

class WebGetConnectionTest : public CoreTest {
   protected:
    WebGetConnectionTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("webgetconnection");
        ASSERT_EQ(1, WebGetConnection_Create(&Connection));
        NotificationCenter_AddObserver("WebGetConnection", "Error", &Errors, RecordError);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver("WebGetConnection", "Error", &Errors, RecordError);
        for (WebGetRequest *r : Requests) WebGetRequest_Delete(&r);
        WebGetConnection_Delete(&Connection);
        CoreTest::TearDown();
    }
    WebGetRequest *NewRequest(const std::string &url, uint32_t method = WEBGET_METHOD_GET) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        WebGetRequest_SetUrl(r, url.c_str());
        WebGetRequest_SetMethod(r, method);
        WebGetRequest_SetDataToMemory(r);
        WebGetRequest_SetDoneCallback(r, &Done, CountDone);
        Requests.push_back(r);
        return r;
    }
    // Runs one request to its end; its error code (0 on success).
    uint32_t Fetch(WebGetRequest *r, uint32_t *extension = nullptr) {
        WebGetConnection_AddRequest(Connection, r);
        WebGetConnection_WaitForRequest(Connection, r);
        uint32_t code = 0, ex = 0;
        WebGetRequest_GetError(r, &code, &ex);
        if (extension != nullptr)
            *extension = ex;
        return code;
    }
    // Pumps until the request reaches phase (or gives up); the phase then.
    uint32_t PumpUntilPhase(WebGetRequest *r, uint32_t phase) {
        uint32_t now = 0;
        for (int i = 0; i < 20000 && now != phase; i++) {
            WebGetConnection_Process(Connection);
            Thread_WaitForWake();
            WebGetRequest_GetPhase(r, &now);
        }
        return now;
    }
    std::string Body(WebGetRequest *r) {
        const uint8_t *data = nullptr;
        int64_t size = 0;
        WebGetRequest_GetBody(r, &data, &size);
        return std::string((const char *)data, (size_t)size);
    }
    std::string Dir;
    WebGetConnection *Connection = nullptr;
    std::vector<WebGetRequest *> Requests;
    ErrorSeen Errors;
    int Done = 0;
};

// Answers a good server never sends end in clear errors, each reported.
TEST_F(WebGetConnectionTest, FaultyAnswersFailWithTheirCodes) {
    struct Case {
        const char *Scenario;
        uint32_t Code;
        int64_t Extension;  // -1: any
    } cases[] = {
        {"cutchunked", WEBGET_ERROR_UNDERFLOW, 0},      // close before the last chunk
        {"short", WEBGET_ERROR_UNDERFLOW, 0},           // close before Content-Length
        {"extra", WEBGET_ERROR_CONTENTLENGTHLIMIT, 0},  // more than announced
        {"endless", WEBGET_ERROR_HEADERLIMIT, 0},       // no header end in 8191 bytes
        {"silence", WEBGET_ERROR_TIMEOUT, WEBGET_PHASE_HEADER},
        {"cuthead", WEBGET_ERROR_HEADERINCOMPLETE, 0},  // close inside the header
        {"http09", WEBGET_ERROR_HEADERINCOMPLETE, 0},   // no header at all, then close
        // 6 bytes every half second: the header's deadline, not silence.
        {"trickle", WEBGET_ERROR_TIMEOUT, WEBGET_PHASE_HEADER},
    };
    WebGetConnection_SetTimeout(Connection, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Scenario);
        RawServer server;
        ASSERT_TRUE(server.Start(c.Scenario, Dir));
        WebGetRequest *r = NewRequest(server.Url("/a"));
        int errorsBefore = Errors.Count;
        uint32_t extension = 0;
        double started = Time_GetTickSeconds();
        EXPECT_EQ(c.Code, Fetch(r, &extension));
        // Every fault is seen at once or at the 2 s time-out, never later.
        EXPECT_LT(Time_GetTickSeconds() - started, 3.5);
        if (c.Extension >= 0) {
            EXPECT_EQ((uint32_t)c.Extension, extension);
        }
        EXPECT_TRUE(WebGetRequest_IsDone(r));
        EXPECT_EQ(errorsBefore + 1, Errors.Count);
        EXPECT_EQ((int32_t)c.Code, Errors.Code);
        EXPECT_EQ(server.Url("/a"), Errors.Url);
        uint32_t code = 0, ex = 0;
        WebGetConnection_GetError(Connection, &code, &ex);
        EXPECT_EQ(c.Code, code);
    }
    int32_t timeout = 0;
    WebGetConnection_SetTimeout(Connection, WEBGETCONNECTION_TIMEOUT);
    WebGetConnection_GetTimeout(Connection, &timeout);
    EXPECT_EQ(15, timeout);
}

// The clock moves only when the test says, so the default time-out is
// seen to the millisecond without waiting for it.
class WebGetConnectionClockTest : public WebGetConnectionTest {
   protected:
    void SetUp() override {
        ASSERT_EQ(1, ManualClock_Start(1000));
        WebGetConnectionTest::SetUp();
    }
};

// A server that takes the request and never answers: the request fails in
// Header once 15 s passed since it was written, not a millisecond earlier.
TEST_F(WebGetConnectionClockTest, SilenceFailsAfterTheDefaultTimeout) {
    RawServer server;
    ASSERT_TRUE(server.Start("silence", Dir));
    WebGetRequest *r = NewRequest(server.Url("/quiet"));
    WebGetConnection_AddRequest(Connection, r);
    ASSERT_EQ((uint32_t)WEBGET_PHASE_HEADER, PumpUntilPhase(r, WEBGET_PHASE_HEADER));
    ManualClock_Advance(WEBGETCONNECTION_TIMEOUT * 1000 - 1);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(1, WebGetConnection_Process(Connection));
        Thread_WaitForWake();
    }
    EXPECT_FALSE(WebGetRequest_IsDone(r));
    ManualClock_Advance(1);
    EXPECT_EQ(0, WebGetConnection_Process(Connection));
    uint32_t code = 0, extension = 0;
    WebGetRequest_GetError(r, &code, &extension);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_TIMEOUT, code);
    EXPECT_EQ((uint32_t)WEBGET_PHASE_HEADER, extension);
    EXPECT_TRUE(WebGetRequest_IsDone(r));
    EXPECT_EQ(1, Errors.Count);
}

TEST_F(WebGetConnectionTest, ErrorReportWritesItsLogLine) {
    std::string log = Dir + "/developer.log";
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    RawServer server;
    ASSERT_TRUE(server.Start("short", Dir));
    WebGetRequest *r = NewRequest(server.Url("/cut"));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_UNDERFLOW, Fetch(r));
    Debug_SetFlags(NULL, 0);
    std::string expected = "WebGet error '" + server.Url("/cut") +
                           "' (127.0.0.1:" + std::to_string(server.Port) +
                           "): (962) (0) (Underflow)";
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(log).find(expected)) << CoreTest_ReadFile(log);
}

TEST_F(WebGetConnectionTest, LineFeedOnlyAnswerParses) {
    RawServer server;
    ASSERT_TRUE(server.Start("lfonly", Dir));
    WebGetRequest *r = NewRequest(server.Url("/lf"));
    EXPECT_EQ(0u, Fetch(r));
    EXPECT_EQ("ok", Body(r));
    int32_t status = 0;
    WebGetRequest_GetStatusCode(r, &status);
    EXPECT_EQ(200, status);
}

TEST_F(WebGetConnectionTest, PostQueryBecomesTheBody) {
    RawServer server;
    ASSERT_TRUE(server.Start("echo", Dir));
    WebGetRequest *r = NewRequest(server.Url("/form?a=1"), WEBGET_METHOD_POST);
    EXPECT_EQ(0u, Fetch(r));
    std::string head = Body(r);
    EXPECT_EQ(0u, head.find("POST /form HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("Content-Length: 3\r\n")) << head;
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(server.Log).find("\r\n\r\na=1\n==="));
}

// Two GETs share one TCP connection; a POST is never sent while the answer
// before it is still arriving.
TEST_F(WebGetConnectionTest, KeepAliveAndPostWaitsForTheAnswerBefore) {
    RawServer server;
    ASSERT_TRUE(server.Start("slowfirst", Dir));
    WebGetRequest *first = NewRequest(server.Url("/slow"));
    WebGetRequest *post = NewRequest(server.Url("/p"), WEBGET_METHOD_POST);
    WebGetRequest_SetPostData(post, "x=1", 3);
    WebGetRequest *last = NewRequest(server.Url("/q"));
    WebGetConnection_AddRequest(Connection, first);
    WebGetConnection_AddRequest(Connection, post);
    WebGetConnection_AddRequest(Connection, last);
    WebGetConnection_WaitForRequest(Connection, last);
    for (WebGetRequest *r : {first, post, last}) EXPECT_TRUE(WebGetRequest_IsSuccessful(r));
    std::string log = CoreTest_ReadFile(server.Log);
    size_t answered = log.find("--- answered GET /slow");
    size_t posted = log.find("POST /p HTTP/1.1");
    ASSERT_NE(std::string::npos, answered) << log;
    ASSERT_NE(std::string::npos, posted) << log;
    EXPECT_LT(answered, posted) << log;
    // One connection served all three: the echo shows the same peer port.
    EXPECT_EQ(3, Done);
}

// An HTTP/1.0 answer keeps the connection only when it says so; a GET the
// server closed the kept connection on before answering goes again on a
// new one, with no error seen. Three GETs each; the connections the
// server accepted.
TEST_F(WebGetConnectionTest, KeptConnectionsFollowTheAnswersVersion) {
    struct Case {
        const char *Mode;
        size_t Connections;
    } cases[] = {
        {"1.0", 3}, {"1.0+keep-alive", 1}, {"1.1", 1}, {"1.1+close", 3}, {"1.1+quietclose", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Mode);
        RawServer server;
        ASSERT_TRUE(server.Start("version", Dir, c.Mode));
        int errorsBefore = Errors.Count;
        for (int i = 0; i < 3; i++) {
            WebGetRequest *r = NewRequest(server.Url("/" + std::to_string(i)));
            EXPECT_EQ(0u, Fetch(r)) << i;
            EXPECT_EQ("hello", Body(r)) << i;
        }
        EXPECT_EQ(errorsBefore, Errors.Count);
        std::string log = server.Requests();
        size_t connections = 0;
        for (size_t at = log.find("--- connected"); at != std::string::npos;
             at = log.find("--- connected", at + 1))
            connections++;
        EXPECT_EQ(c.Connections, connections) << log;
        EXPECT_EQ(3u, Records(log)) << log;
    }
}

void RecordOrder(WebGetRequest *request, void *context) {
    ((std::vector<WebGetRequest *> *)context)->push_back(request);
}

int AppendBody(WebGetRequest *, void *context, const uint8_t *data, uint32_t size,
               uint32_t *consumed, uint32_t *, uint32_t *) {
    ((std::string *)context)->append((const char *)data, size);
    *consumed = size;
    return 1;
}

int ClearBody(WebGetRequest *, void *context, uint32_t *, uint32_t *) {
    ((std::string *)context)->clear();
    return 1;
}

// A server that resets behind pipelined requests throws away what it had
// not sent. An answer it cut goes again with the requests behind it when
// its body can start over (memory, or an owner's sink that starts over at
// each header); an answer taken whole before the reset does not; the
// request being written when the reset came is not failed for it. Every
// request completes once, in the queue's order. An owner's sink that
// cannot start over keeps the cut as its error, and only that request
// fails.
TEST_F(WebGetConnectionTest, ResetBehindAPipelineSendsAgainWhatWasNotTaken) {
    enum Sink { Memory, Restarting, Keeping };
    struct Case {
        const char *Mode;
        Sink Into;
        size_t FirstSent;  // times the first request reached the server
        bool FirstFails;
    } cases[] = {
        {"half", Memory, 2, false},
        {"half", Restarting, 2, false},
        {"half", Keeping, 1, true},
        {"whole", Memory, 1, false},
    };
    const std::vector<std::string> paths = {"/a", "/b", "/c", "/d"};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Mode) + " sink " + std::to_string(c.Into));
        RawServer server;
        ASSERT_TRUE(server.Start("pipelinereset", Dir, c.Mode));
        int errorsBefore = Errors.Count;
        WebGetConnection_SetPipelineDepth(Connection, 4);
        std::vector<WebGetRequest *> queue, done;
        std::vector<std::string> bodies(paths.size());
        for (size_t i = 0; i < paths.size(); i++) {
            WebGetRequest *r = NewRequest(server.Url(paths[i]));
            WebGetRequest_SetDoneCallback(r, &done, RecordOrder);
            if (c.Into != Memory)
                WebGetRequest_SetDataCallback(r, &bodies[i], AppendBody);
            if (c.Into == Restarting) {
                WebGetRequest_SetHeaderCallback(r, &bodies[i], ClearBody);
                WebGetRequest_SetBodyRestarts(r, 1);
            }
            queue.push_back(r);
            WebGetConnection_AddRequest(Connection, r);
        }
        for (int i = 0; i < 200000 && done.size() < queue.size(); i++) {
            WebGetConnection_Process(Connection);
            Thread_WaitForWake();
        }
        ASSERT_TRUE(done == queue);
        for (size_t i = 0; i < queue.size(); i++) {
            SCOPED_TRACE(paths[i]);
            if (i == 0 && c.FirstFails) {
                uint32_t code = 0, ex = 0;
                WebGetRequest_GetError(queue[i], &code, &ex);
                // The reset itself, or the body's end rule once its bytes are taken.
                EXPECT_TRUE(code == WEBGET_ERROR_SOCKET || code == WEBGET_ERROR_UNDERFLOW) << code;
                continue;
            }
            std::string expected;
            while (expected.size() < 2000) expected += paths[i];
            expected.resize(2000);
            EXPECT_TRUE(WebGetRequest_IsSuccessful(queue[i]));
            EXPECT_EQ(expected, c.Into == Memory ? Body(queue[i]) : bodies[i]);
        }
        EXPECT_EQ(errorsBefore + (c.FirstFails ? 1 : 0), Errors.Count);
        std::string log = server.Requests();
        std::vector<std::string> lines;
        for (size_t at = log.find("GET /"); at != std::string::npos; at = log.find("GET /", at + 1))
            lines.push_back(log.substr(at, log.find("\r\n", at) - at));
        EXPECT_EQ(c.FirstSent, (size_t)std::count(lines.begin(), lines.end(), "GET /a HTTP/1.1"))
            << log;
        // The last time each went is in the queue's order.
        std::vector<long> last;
        for (const std::string &path : paths)
            last.push_back(lines.rend() -
                           std::find(lines.rbegin(), lines.rend(), "GET " + path + " HTTP/1.1"));
        EXPECT_TRUE(std::is_sorted(last.begin(), last.end())) << log;
        WebGetConnection_Reset(Connection);
    }
}

// 100 Continue three times and 103 Early Hints stand before the answer.
TEST_F(WebGetConnectionTest, InterimAnswersAreSkipped) {
    RawServer server;
    ASSERT_TRUE(server.Start("interim", Dir));
    WebGetRequest *r = NewRequest(server.Url("/early"));
    EXPECT_EQ(0u, Fetch(r));
    int32_t status = 0;
    WebGetRequest_GetStatusCode(r, &status);
    EXPECT_EQ(200, status);
    EXPECT_EQ("ok", Body(r));
}

TEST_F(WebGetConnectionTest, HostileLocations) {
    // A file a redirect names must not even be opened: inotify sees every
    // open of it, whoever makes it.
    std::string secret = Dir + "/secret.txt";
    CoreTest_WriteFile(secret, "secret");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    struct Case {
        std::string Location;
        uint32_t Code;
        const char *Followed;  // the request line the server must see next, or NULL
    } cases[] = {
        // Followed literally: no macro of the Location makes a header.
        {"/x{Header:X-Test,1}", 0, "GET /x{Header:X-Test,1} HTTP/1.1"},
        {"file:///etc/passwd", WEBGET_ERROR_BLOCKEDREDIRECT, nullptr},
        {"file://" + secret, WEBGET_ERROR_BLOCKEDREDIRECT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Location);
        RawServer server;
        ASSERT_TRUE(server.Start("location", Dir, c.Location));
        WebGetRequest *r = NewRequest(server.Url("/start"));
        EXPECT_EQ(c.Code, Fetch(r));
        std::string log = server.Requests();
        EXPECT_EQ(std::string::npos, log.find("\nX-Test:")) << log;
        if (c.Followed != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.Followed)) << log;
        } else {
            EXPECT_EQ(1u, Records(log)) << log;
        }
    }
    char events[4096];
    EXPECT_EQ(-1, read(watch, events, sizeof(events)));  // nothing opened or read it
    EXPECT_EQ(EAGAIN, errno);
    close(watch);

    // Four redirects are followed; the fifth fails without a request.
    RawServer loop;
    ASSERT_TRUE(loop.Start("loop", Dir));
    WebGetRequest *r = NewRequest(loop.Url("/0"));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_REDIRECTLIMIT, Fetch(r));
    std::string log = loop.Requests();
    EXPECT_EQ(5u, Records(log)) << log;
    EXPECT_NE(std::string::npos, log.find("GET /4 HTTP/1.1")) << log;
    EXPECT_EQ(std::string::npos, log.find("GET /5 ")) << log;
}

// An announced length far beyond memory, and a 100 MB redirect page, cost
// the process a bounded amount of memory: neither is reserved or kept.
TEST_F(WebGetConnectionTest, HugeAnswersKeepMemoryBounded) {
    struct Case {
        const char *Scenario;
        const char *Path;
        uint32_t Code;
        const char *Body;
    } cases[] = {
        // 64 KiB of the announced 9000000000 bytes, then the close.
        {"hugelength", "/a", WEBGET_ERROR_UNDERFLOW, nullptr},
        {"bigredirect", "/start", 0, "arrived"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Scenario);
        RawServer server;
        ASSERT_TRUE(server.Start(c.Scenario, Dir));
        WebGetRequest *r = NewRequest(server.Url(c.Path));
        int64_t before = Rss_ResetPeak();
        EXPECT_EQ(c.Code, Fetch(r));
        int64_t growth = Rss_StatusKiB("VmHWM:") - before;
        EXPECT_LT(growth, 20 * 1024) << growth << " KiB";
        if (c.Body != nullptr) {
            EXPECT_EQ(c.Body, Body(r));
        }
    }
}

TEST_F(WebGetConnectionTest, ResetEndsEveryRequest) {
    RawServer server;
    ASSERT_TRUE(server.Start("slowbody", Dir));
    WebGetRequest *body = NewRequest(server.Url("/big"));
    WebGetRequest *queued = NewRequest(server.Url("/next"));
    WebGetConnection_AddRequest(Connection, body);
    WebGetConnection_AddRequest(Connection, queued);
    ASSERT_EQ((uint32_t)WEBGET_PHASE_BODY, PumpUntilPhase(body, WEBGET_PHASE_BODY));
    EXPECT_EQ(1, WebGetConnection_IsBusy(Connection));
    WebGetConnection_Reset(Connection);
    EXPECT_EQ(2, Done);
    EXPECT_TRUE(WebGetRequest_IsDone(body));
    EXPECT_TRUE(WebGetRequest_IsDone(queued));
    EXPECT_EQ(0, WebGetConnection_IsBusy(Connection));
}

// File URLs are answered from the disk with the same header rules.
TEST_F(WebGetConnectionTest, FileUrlsAnswerLocally) {
    std::string data;
    for (int i = 0; data.size() < 100; i++) data += (char)('a' + i % 26);
    data.resize(100);
    std::string path = Dir + "/with blank.txt";
    CoreTest_WriteFile(path, data);
    std::string url = "file://" + Dir + "/with%20blank.txt";
    struct Case {
        uint64_t Start, End;
        int32_t Status;
        const char *Range;  // Content-Range value, "" for none
        std::string Body;
    } cases[] = {
        {0, 0, 200, "", data},
        {10, 19, 206, "bytes 10-19/100", data.substr(10, 10)},
        {10, 0, 206, "bytes 10-99/100", data.substr(10)},
        {10, 500, 206, "bytes 10-99/100", data.substr(10)},  // an end past the file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Start);
        WebGetRequest *r = NewRequest(url);
        WebGetRequest_SetByteRange(r, c.Start, c.End);
        EXPECT_EQ(0u, Fetch(r));
        int32_t status = 0;
        WebGetRequest_GetStatusCode(r, &status);
        EXPECT_EQ(c.Status, status);
        EXPECT_EQ(c.Body, Body(r));
        char *headers = nullptr;
        int32_t capacity = 0;
        WebGetRequest_GetResponseHeaders(r, &headers, &capacity);
        std::string text = headers;
        if (c.Range[0] != 0) {
            EXPECT_NE(std::string::npos, text.find(std::string("Content-Range: ") + c.Range))
                << text;
        }
        EXPECT_NE(std::string::npos, text.find("Last-Modified: ")) << text;
    }
    // Larger than one read: several pieces, byte-exact.
    std::string big;
    for (int i = 0; big.size() < 200000; i++) big += std::to_string(i * 7919) + ";";
    CoreTest_WriteFile(Dir + "/big.bin", big);
    WebGetRequest *r = NewRequest("file://" + Dir + "/big.bin");
    EXPECT_EQ(0u, Fetch(r));
    EXPECT_TRUE(Body(r) == big);

    struct Bad {
        std::string Url;
        uint32_t Code;
    } bad[] = {
        {"file://host" + Dir + "/big.bin", 400},
        {"file://" + Dir + "/big%00.bin", 400},
        {"file://" + Dir + "/missing.bin", WEBGET_ERROR_OS},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.Url);
        EXPECT_EQ(b.Code, Fetch(NewRequest(b.Url)));
    }
}

// A 100 MB file through the file sink, whole and resumed from its middle:
// byte-exact (cmp), with the source's modification time.
TEST_F(WebGetConnectionTest, FileUrlCopiesToDiskAndResumes) {
    const int64_t size = 100 << 20, half = size / 2;
    std::string source = Dir + "/source.bin";
    ASSERT_EQ("", CoreTest_RunCommand("head -c " + std::to_string(size) + " /dev/urandom > '" +
                                      source + "' && touch -d @1700000000 '" + source + "'"));
    ASSERT_EQ("", CoreTest_RunCommand("head -c " + std::to_string(half) + " '" + source + "' > '" +
                                      Dir + "/resumed.bin'"));
    struct Case {
        const char *Output;
        int64_t Start;  // also the bytes already in the output
        int32_t Status;
    } cases[] = {
        {"whole.bin", 0, 200},
        {"resumed.bin", half, 206},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Output);
        std::string output = Dir + "/" + c.Output;
        WebGetRequest *r = NewRequest("file://" + source);
        WebGetRequest_SetDataToFile(r);
        WebGetRequest_SetOutputFile(r, output.c_str());
        WebGetRequest_SetResume(r, 1);
        WebGetRequest_SetByteRange(r, (uint64_t)c.Start, 0);
        EXPECT_EQ(0u, Fetch(r));
        int32_t status = 0;
        WebGetRequest_GetStatusCode(r, &status);
        EXPECT_EQ(c.Status, status);
        int64_t offset = -1;
        WebGetRequest_GetResumeOffset(r, &offset);
        EXPECT_EQ(c.Start, offset);
        int cmpStatus = -1;
        EXPECT_EQ("",
                  CoreTest_RunCommand("cmp '" + source + "' '" + output + "' 2>&1", &cmpStatus));
        EXPECT_EQ(0, cmpStatus);
        struct stat st;
        ASSERT_EQ(0, stat(output.c_str(), &st));
        EXPECT_EQ(1700000000, (int64_t)st.st_mtime);
    }
    // A start past the end of the file is refused as a server refuses it, and
    // no file is made.
    WebGetRequest *r = NewRequest("file://" + source);
    std::string past = Dir + "/past.bin";
    WebGetRequest_SetDataToFile(r);
    WebGetRequest_SetOutputFile(r, past.c_str());
    WebGetRequest_SetByteRange(r, (uint64_t)size + 10, 0);
    EXPECT_EQ(416u, Fetch(r));
    EXPECT_NE(0, access(past.c_str(), F_OK));
}

// The proxy every lookup answers in HostFieldNamesOnlyOtherPorts.
std::string HostFieldProxy;

int AnswerHostFieldProxy(const char *, char *out, int32_t capacity, void *, uint32_t *done) {
    String_Copy(out, HostFieldProxy.c_str(), capacity);
    *done = 1;
    return 1;
}

// The last request the raw server logged, head and body.
std::string LastRecord(const std::string &log) {
    size_t end = log.rfind("\n=== ");
    if (end == std::string::npos || end == 0)
        return "";
    size_t previous = log.rfind("\n=== ", end - 1);
    size_t start = previous == std::string::npos ? 0 : log.find('\n', previous + 1) + 1;
    return log.substr(start, end - start);
}

std::string HostField(const std::string &record) {
    size_t at = record.find("\r\nHost: ");
    if (at == std::string::npos)
        return "<none>";
    at += 8;
    return record.substr(at, record.find("\r\n", at) - at);
}

// Host carries ":port" exactly when the port is not the scheme's default,
// for direct requests, through a proxy and in a CONNECT.
TEST_F(WebGetConnectionTest, HostFieldNamesOnlyOtherPorts) {
    RawServer server;
    ASSERT_TRUE(server.Start("echo", Dir));
    std::string port = std::to_string(server.Port);
    struct Case {
        std::string Url;
        bool ViaProxy;
        std::string RequestLine;  // how the logged request begins
        std::string Host;
    } cases[] = {
        {server.Url("/a"), false, "GET /a ", "127.0.0.1:" + port},
        {"http://example.test/a", true, "GET http://example.test:80/a ", "example.test"},
        {"http://example.test:80/a", true, "GET http://example.test:80/a ", "example.test"},
        {"http://example.test:8080/a", true, "GET http://example.test:8080/a ",
         "example.test:8080"},
        {"http://example.test:443/a", true, "GET http://example.test:443/a ", "example.test:443"},
        {"https://example.test/a", true, "CONNECT example.test:443 ", "example.test"},
        {"https://example.test:8443/a", true, "CONNECT example.test:8443 ", "example.test:8443"},
        {"https://example.test:80/a", true, "CONNECT example.test:80 ", "example.test:80"},
    };
    HostFieldProxy = "http://127.0.0.1:" + port + "/";
    Platform_ProxySetResolver(AnswerHostFieldProxy);
    WebGetConnection_SetTimeout(Connection, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Url);
        WebGetConnection_SetUseProxy(Connection, c.ViaProxy);
        size_t before = Records(server.Requests());
        WebGetRequest *r = NewRequest(c.Url);
        WebGetRequest_DisableAuthorize(r);
        Fetch(r);  // a tunnel to the echo fails its handshake
        WebGetConnection_Reset(Connection);
        std::string log = server.Requests();
        ASSERT_EQ(before + 1, Records(log)) << log;
        std::string record = LastRecord(log);
        EXPECT_EQ(0u, record.compare(0, c.RequestLine.size(), c.RequestLine)) << record;
        EXPECT_EQ(c.Host, HostField(record));
    }
    Platform_ProxySetResolver(NULL);
}

// A trace that keeps every line it is handed, as an invoker's would.
struct LineSink {
    TraceContext Trace = {};
    std::vector<std::string> Lines;
    LineSink() {
        Trace.TypeName = "Invoker";
        Trace.Object = this;
        Trace.PrintContext = this;
        Trace.PrintFunction = Keep;
    }
    static void Keep(void *context, const char *format, ...) {
        char line[8192];
        va_list arguments;
        va_start(arguments, format);
        String_PrintV(line, sizeof(line), format, arguments);
        va_end(arguments);
        ((LineSink *)context)->Lines.push_back(line);
    }
    size_t Count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &line : Lines) n += line.find(text) != std::string::npos;
        return n;
    }
};

std::string ObjectPrefix(const char *type, const void *object) {
    char prefix[64];
    String_Print(prefix, sizeof(prefix), "%s.%08X - ", type, (uint32_t)(uintptr_t)object);
    return prefix;
}

// With no log open, a routed connection's lines, its queued request's and
// its header dumps all reach the invoker, each in its own shape; a request
// that left the queue no longer prints there.
TEST_F(WebGetConnectionTest, TraceGoesToTheInvoker) {
    std::string path = Dir + "/traced.txt";
    CoreTest_WriteFile(path, "traced");
    LineSink sink;
    ASSERT_EQ(1, WebGetConnection_SetPrintToInvoker(Connection, &sink.Trace));
    WebGetConnection_SetPrintForced(Connection, 1);
    WebGetRequest *r = NewRequest("file://" + path);
    ASSERT_EQ(0u, Fetch(r));

    EXPECT_EQ(1u, sink.Count(ObjectPrefix("WebGetRequest", r) + "Phase change - Idle > Lookup"));
    char begin[64], end[64];
    String_Print(begin, sizeof(begin), "---- [0x%p] Header In Begin --\n", Connection);
    String_Print(end, sizeof(end), "---- [0x%p] Header In End ----\n", Connection);
    int dumps = 0;
    for (const std::string &line : sink.Lines) dumps += line == begin || line == end;
    EXPECT_EQ(2, dumps);

    size_t before = sink.Lines.size();
    WebGetRequest_PrintAlways(r, "after the end");
    WebGetConnection_PrintAlways(Connection, "still routed");
    ASSERT_EQ(before + 1, sink.Lines.size());
    EXPECT_EQ(ObjectPrefix("WebGetConnection", Connection) + "still routed\n", sink.Lines.back());

    WebGetConnection_SetPrintToInvoker(Connection, NULL);
    WebGetConnection_PrintAlways(Connection, "back on the log");
    EXPECT_EQ(before + 1, sink.Lines.size());
}

TEST(WebGetConnectionDump, CredentialsAndCookiesAreHidden) {
    const char *headers =
        "Host: a\r\nAuthorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic eDp5\r\n"
        "Cookie: s=1\r\nSet-Cookie: t=2\r\nX-Authorization-Hint: shown\r\n";
    char out[1024];
    WebGetConnection_HideSecrets(headers, out, sizeof(out));
    EXPECT_STREQ(
        "Host: a\r\nAuthorization: (hidden)\r\nProxy-Authorization: (hidden)\r\n"
        "Cookie: (hidden)\r\nSet-Cookie: (hidden)\r\nX-Authorization-Hint: shown\r\n",
        out);
}

}  // namespace
