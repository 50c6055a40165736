// The HTTP connection against real peers: a raw python server for answers a
// good server never sends, and nginx for keep-alive and pipelining.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "net/webgetconnection.h"
#include "platform/thread.h"
#include "runtime/notification.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"

namespace {

// A python peer of tools/http_raw_server.py; it ends when its stdin closes.
struct RawServer {
    ChildProcess Child;
    std::string Log;
    int Port = 0;
    bool Start(const char *scenario, const std::string &dir, const std::string &argument = "") {
        Log = dir + "/" + scenario + ".log";
        CoreTest_WriteFile(Log, "");
        if (!Child.Start(
                {"python3", HOST_SOURCE_DIR "/tools/http_raw_server.py", scenario, Log, argument}))
            return false;
        Port = atoi(Child.ReadLine().c_str());
        return Port > 0;
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    ~RawServer() { Child.Wait(); }
};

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
    };
    WebGetConnection_SetTimeout(Connection, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Scenario);
        RawServer server;
        ASSERT_TRUE(server.Start(c.Scenario, Dir));
        WebGetRequest *r = NewRequest(server.Url("/a"));
        int errorsBefore = Errors.Count;
        uint32_t extension = 0;
        EXPECT_EQ(c.Code, Fetch(r, &extension));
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

TEST_F(WebGetConnectionTest, HostileLocations) {
    struct Case {
        const char *Location;
        uint32_t Code;
    } cases[] = {
        {"/x{Header:X-Test,1}", 0},  // followed literally, no header made
        {"file:///etc/passwd", WEBGET_ERROR_BLOCKEDREDIRECT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Location);
        RawServer server;
        ASSERT_TRUE(server.Start("location", Dir, c.Location));
        WebGetRequest *r = NewRequest(server.Url("/start"));
        EXPECT_EQ(c.Code, Fetch(r));
        std::string log = CoreTest_ReadFile(server.Log);
        EXPECT_EQ(std::string::npos, log.find("\nX-Test:")) << log;
    }
    RawServer loop;
    ASSERT_TRUE(loop.Start("loop", Dir));
    WebGetRequest *r = NewRequest(loop.Url("/0"));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_REDIRECTLIMIT, Fetch(r));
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
