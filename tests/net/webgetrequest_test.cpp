// The request and its response half, driven without a connection the way a
// connection drives them: header parser, body steps over arbitrarily split
// input, body end. Real nginx answers (tools/fixtures/capture_http_answers.sh) fed
// whole, byte by byte and split at every offset; gzip's own multi-member
// output; tables of header, range, cookie and redirect cases; the memory
// and file sinks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "net/webget.h"
#include "net/webgetrequest.h"
#include "platform/ioworker.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Adjacent literals join at compile time, so HOST_SOURCE_DIR has to be a string literal macro. The
// trailing slash lets tests append a bare name: "body.txt" is the decoded body to expect, and the
// captured answers are found as a name plus ".http".
const std::string kHttpData = HOST_SOURCE_DIR "/tests/net/data/http/";

// What one exchange left behind.
struct Outcome {
    // The result of the last step that ran, header parse through body end. Error and ErrorEx hold
    // that step's codes only when this is 0; after a success Exchange leaves both at 0.
    int Ok = 0;
    uint32_t Error = 0;
    uint32_t ErrorEx = 0;
    int32_t Status = 0;
    std::string Body;  // the in-memory body
    // Set once the end of a chunked body has been read. It stays 0 for a body framed by length or
    // by close, and also for a chunked one that stops early, which can still have Ok 1.
    int ChunkedComplete = 0;
    // Body bytes the request counted, which can exceed Body.size(): a long error page is counted
    // whole but kept only in part.
    int64_t Received = 0;
    // Compares every field, so a split run must agree with the whole run in codes and counters
    // too, not only in its bytes. A field added to Outcome has to be added here, or differences in
    // it pass unnoticed.
    bool operator==(const Outcome &o) const {
        return Ok == o.Ok && Error == o.Error && ErrorEx == o.ErrorEx && Status == o.Status &&
               Body == o.Body && ChunkedComplete == o.ChunkedComplete && Received == o.Received;
    }
};

// Lets gtest print an Outcome when a comparison fails. The body appears as its size only, because
// bodies here can be binary or many kilobytes long.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << "{ok " << o.Ok << " error " << o.Error << "/" << o.ErrorEx << " status "
               << o.Status << " body " << o.Body.size() << " bytes, complete " << o.ChunkedComplete
               << ", received " << o.Received << "}";
}

// Polls once a millisecond for up to 20000 rounds, so it gives up after about 20 seconds rather
// than hanging the run. The result comes from a fresh check after the loop, so a write that lands
// during the last sleep still counts as done.
bool WaitForWrites(WebGetRequest *request) {
    for (int i = 0; i < 20000 && WebGetRequest_HasPendingWrites(request); i++) usleep(1000);
    return !WebGetRequest_HasPendingWrites(request);
}

// Feeds an answer in the given pieces as a connection would: the header
// once it parses, then body steps over what is buffered, keeping what a
// step did not consume for the next one.
Outcome Exchange(WebGetRequest *request, const std::string &answer,
                 const std::vector<size_t> &cuts) {
    Outcome out;
    std::string pending;
    size_t next = 0;
    // Cuts are ascending offsets into the answer. Appending its size makes the last piece run to
    // the end, so an empty list means one piece, and {3} on a 10-byte answer gives bytes 0-2 and
    // then 3-9. An offset below the one before it would make end - next wrap around.
    std::vector<size_t> ends = cuts;
    ends.push_back(answer.size());
    bool headerDone = false;
    uint32_t code = 0, extension = 0;
    int ok = 1;
    for (size_t end : ends) {
        pending += answer.substr(next, end - next);
        next = end;
        if (!headerDone) {
            // The parser is given everything from the first byte again on each try, since nothing
            // is erased from pending until a complete header has parsed.
            ok = WebGetRequest_ParseResponseHeader(request, (const uint8_t *)pending.data(),
                                                   (int32_t)pending.size(), &code, &extension);
            // An incomplete header only means "wait" while more input follows. On the last piece
            // the same code falls through to the break and becomes the outcome, as it does for an
            // answer that ends inside its header.
            if (!ok && code == WEBGET_ERROR_HEADERINCOMPLETE && end < answer.size())
                continue;
            if (!ok)
                break;
            int32_t length = 0;
            // The piece that completes the header can also hold the start of the body. Dropping
            // exactly the header's length leaves pending at the first body byte.
            WebGetRequest_GetResponseHeaderLength(request, &length);
            pending.erase(0, (size_t)length);
            headerDone = true;
            // This has to come between the parsed header and the first body step. A failure here
            // ends the exchange with its own codes before any body byte is offered.
            ok = WebGetRequest_HeaderDone(request, 0, &code, &extension);
            if (!ok)
                break;
            // For an answer without a body the remaining bytes stay unread. The break leaves ok at
            // 1 and headerDone set, so FinishBody below still runs and the exchange ends as a
            // normal success.
            if (!WebGetRequest_ExpectsBody(request))
                break;
        }
        // One step may take less than it was offered, so the rest is offered again. A step that
        // takes nothing needs more input or has reached the body's end; the break then moves on to
        // the next piece, where repeating the same call would loop forever.
        while (ok && !pending.empty()) {
            uint32_t used = 0;
            ok = WebGetRequest_ReceiveBody(request, (const uint8_t *)pending.data(),
                                           (uint32_t)pending.size(), &used, &code, &extension);
            // Waiting here keeps one step's file writes from still being in flight when the next
            // step starts, so the backlog bound does not influence these exchanges.
            // GzipIntoAFileWaitsForTheDisk drives the request itself for that reason.
            EXPECT_TRUE(WaitForWrites(request));
            pending.erase(0, used);
            if (used == 0)
                break;
        }
        if (!ok)
            break;
    }
    // Ends the body only after an exchange that went well so far. Some faults can show only here:
    // a gzip stream that stops inside a member looks like one still waiting for bytes until the
    // input is known to be over.
    if (ok && headerDone)
        ok = WebGetRequest_FinishBody(request, 0, &code, &extension);
    // Ending the body can queue writes as well. They have to land before the results are read and
    // before Run deletes the request.
    EXPECT_TRUE(WaitForWrites(request));
    out.Ok = ok;
    // After a success the variable may still hold the incomplete-header code from an earlier
    // piece. Zeroing it lets a byte by byte run compare equal to a run fed in one piece.
    out.Error = ok ? 0 : code;
    out.ErrorEx = ok ? 0 : extension;
    WebGetRequest_GetStatusCode(request, &out.Status);
    const uint8_t *data = nullptr;
    int64_t size = 0;
    WebGetRequest_GetBody(request, &data, &size);
    // The bytes are copied because the pointer belongs to the request, which Run deletes right
    // after this returns.
    out.Body.assign((const char *)data, (size_t)size);
    out.ChunkedComplete = WebGetRequest_IsChunkedComplete(request);
    WebGetRequest_GetBodyReceived(request, &out.Received);
    return out;
}

// Sets up one request per test with a URL that many expectations depend on. Tests either drive
// Request directly, which shows what survives from one answer to the next, or call Run, which uses
// a separate request and takes only the URL from this one.
class WebGetRequestTest : public CoreTest {
   protected:
    WebGetRequestTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, WebGetRequest_Create(&Request));
        // The folder "/dir/" is the base for relative redirects, and "file.bin" is the name the
        // file sink falls back to when the server offers no usable one.
        WebGetRequest_SetUrl(Request, "http://files.example/dir/file.bin");
    }
    void TearDown() override {
        // Request is still null when SetUp stopped before creating it.
        if (Request != nullptr)
            WebGetRequest_Delete(&Request);
        CoreTest::TearDown();
    }
    // A fresh request of the same URL for each run.
    Outcome Run(const std::string &answer, const std::vector<size_t> &cuts = {},
                const std::function<void(WebGetRequest *)> &configure = nullptr) {
        WebGetRequest *request = nullptr;
        WebGetRequest_Create(&request);
        char url[WEBGETREQUEST_URLSIZE];
        // The URL is read at the time of the call, so a test that first changes Request's URL
        // changes it for the following runs as well. The file name test relies on this.
        WebGetRequest_GetUrl(Request, url);
        WebGetRequest_SetUrl(request, url);
        // Settings such as method, sink, limit and byte range must be in place before the header
        // is parsed, because parsing and the steps after it act on them.
        if (configure)
            configure(request);
        Outcome out = Exchange(request, answer, cuts);
        WebGetRequest_Delete(&request);
        return out;
    }
    WebGetRequest *Request = nullptr;
};

// Frames each string as one chunk with its size in hex and closes with an empty trailer. {"hello",
// " world"} becomes 5, hello, 6, " world", 0 and an empty line, each ended by CRLF. An empty
// string would come out as a chunk of size 0 and end the body early.
std::string Chunked(const std::vector<std::string> &chunks) {
    std::string out;
    char size[32];
    for (const std::string &chunk : chunks) {
        snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// ---------------------------------------------------------------------------
// The request object

TEST_F(WebGetRequestTest, AFreshRequestHasItsDefaults) {
    uint32_t method = 0;
    double version = 0;
    // The starting values differ from the expected ones, so a getter that writes nothing cannot
    // pass by luck.
    int32_t limit = -1, redirects = 0;
    int on = 0;
    WebGetRequest_GetMethod(Request, &method);
    EXPECT_EQ((uint32_t)WEBGET_METHOD_GET, method);
    WebGetRequest_GetHttpVersion(Request, &version);
    EXPECT_DOUBLE_EQ(1.1, version);
    WebGetRequest_GetRedirectLimit(Request, &redirects);
    EXPECT_EQ(4, redirects);
    WebGetRequest_GetBodySizeLimit(Request, &limit);
    // Zero stands for no limit: the bodies in the other tests arrive in full under this default.
    EXPECT_EQ(0, limit);
    WebGetRequest_GetDecompression(Request, &on);
    EXPECT_EQ(1, on);
    WebGetRequest_GetAuthorize(Request, &on);
    EXPECT_EQ(1, on);
    EXPECT_EQ(1, WebGetRequest_IsIdle(Request));
    EXPECT_EQ(1, WebGetRequest_GetKeepAlive(Request));
    const uint8_t *data = nullptr;
    int64_t size = -1;
    ASSERT_EQ(1, WebGetRequest_GetBody(Request, &data, &size));
    // An empty body still has a valid pointer with size 0, so callers can pass the pair on without
    // a null check, as Exchange does.
    EXPECT_NE(nullptr, data);
    EXPECT_EQ(0, size);
    char host[64];
    WebGetRequest_GetHostPort(Request, host, sizeof(host));
    EXPECT_STREQ("files.example", host);
}

TEST_F(WebGetRequestTest, UrlMacrosSetCookiesAndHeadersAndVanish) {
    // Macros are taken out at the front and at the end of the URL. The last one names a header but
    // has no comma and value, so it disappears from the URL and adds no line, which is why only
    // X-Test remains below.
    WebGetRequest_SetUrl(Request, "{Cookie:a,b}http://h.example/x{Header:X-Test,1}{header:Bad}");
    char url[WEBGETREQUEST_URLSIZE];
    WebGetRequest_GetUrl(Request, url);
    EXPECT_STREQ("http://h.example/x", url);
    ASSERT_EQ(1, WebGetRequest_GetCookieCount(Request));
    const char *name = nullptr, *value = nullptr;
    WebGetRequest_GetCookie(Request, 0, &name, &value, nullptr, nullptr);
    EXPECT_STREQ("a", name);
    EXPECT_STREQ("b", value);
    char *headers = nullptr;
    int32_t capacity = 0;
    // This hands out the request's own header buffer, not a copy. Other tests write into it
    // through the pointer and read it again after BuildHeaders, so text must stay within the
    // returned capacity.
    WebGetRequest_GetRequestHeaders(Request, &headers, &capacity);
    EXPECT_EQ(8192, capacity);
    EXPECT_STREQ("X-Test: 1\r\n", headers);
}

TEST_F(WebGetRequestTest, StandardHeadersComeInOrderAndKeepTheOwners) {
    struct Case {
        uint32_t Method;
        // An End of 0 leaves the range open: 100 and 0 become "bytes=100-", while 0 and 999 become
        // "bytes=0-999". Both at 0 ask for no range and add no line.
        uint64_t Start, End;
        const char *Post;
        const char *Url;
        int Gzip;
        // Header text the owner put in the buffer before BuildHeaders runs.
        const char *Preset;
        const char *Expected;
    };
    // An owner's "accept" line suppresses the standard Accept whatever its case, but an owner's
    // Range gives way to the one set by SetByteRange. A POST without data counts the URL's query
    // as its body, so "x=1&y=2" gives length 7. Given data wins over the query: "12345" with "?q"
    // gives 5. Data on a GET adds a Content-Length but no Content-Type.
    const Case cases[] = {
        {WEBGET_METHOD_GET, 0, 0, nullptr, "http://h/", 0, "",
         "Accept: */*\r\nAccept-Language: en-us\r\n"},
        {WEBGET_METHOD_GET, 100, 0, nullptr, "http://h/", 1, "Range: bytes=1-2\r\n",
         "Accept: */*\r\nAccept-Language: en-us\r\nRange: bytes=100-\r\nAccept-Encoding: gzip\r\n"},
        {WEBGET_METHOD_GET, 0, 999, "abc", "http://h/", 0, "accept: text/html\r\n",
         "accept: text/html\r\nAccept-Language: en-us\r\nRange: bytes=0-999\r\n"
         "Content-Length: 3\r\n"},
        {WEBGET_METHOD_POST, 0, 0, nullptr, "http://h/a?x=1&y=2", 0, "",
         "Accept: */*\r\nAccept-Language: en-us\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"},
        {WEBGET_METHOD_POST, 0, 0, nullptr, "http://h/a", 0, "",
         "Accept: */*\r\nAccept-Language: en-us\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n"},
        {WEBGET_METHOD_POST, 0, 0, "12345", "http://h/a?q", 0, "",
         "Accept: */*\r\nAccept-Language: en-us\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n"},
    };
    for (const Case &c : cases) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        WebGetRequest_SetUrl(r, c.Url);
        WebGetRequest_SetMethod(r, c.Method);
        WebGetRequest_SetByteRange(r, c.Start, c.End);
        WebGetRequest_SetAcceptGzip(r, c.Gzip);
        if (c.Post != nullptr)
            WebGetRequest_SetPostData(r, c.Post, (uint32_t)strlen(c.Post));
        char *headers = nullptr;
        int32_t capacity = 0;
        WebGetRequest_GetRequestHeaders(r, &headers, &capacity);
        // Written straight into the request's buffer, which is how an owner presets headers.
        // BuildHeaders then adds to the same buffer, so the pointer fetched here also shows the
        // finished text.
        snprintf(headers, (size_t)capacity, "%s", c.Preset);
        WebGetRequest_BuildHeaders(r);
        EXPECT_STREQ(c.Expected, headers) << c.Url << " method " << c.Method;
        WebGetRequest_Delete(&r);
    }
}

TEST_F(WebGetRequestTest, ResetKeepsTheSettingsAndClearsTheAnswer) {
    WebGetRequest_SetByteRange(Request, 5, 9);
    WebGetRequest_SetCookie(Request, "c", "1", "", "", 0);
    char *headers = nullptr;
    int32_t capacity = 0;
    WebGetRequest_GetRequestHeaders(Request, &headers, &capacity);
    snprintf(headers, (size_t)capacity, "X: 1\r\n");
    Outcome o = Run("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
    EXPECT_EQ(404, o.Status);
    // This answer is parsed on Request itself, while Run above worked on a request of its own. It
    // leaves a status, a version and a closed connection for Reset to deal with.
    const char *answer = "HTTP/1.0 500 Oops\r\nConnection: close\r\n\r\n";
    uint32_t code = 0, extension = 0;
    WebGetRequest_ParseResponseHeader(Request, (const uint8_t *)answer, (int32_t)strlen(answer),
                                      &code, &extension);
    WebGetRequest_SetError(Request, 961, 3);
    WebGetRequest_Reset(Request);
    int32_t status = -1;
    WebGetRequest_GetStatusCode(Request, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, WebGetRequest_GetError(Request, nullptr, nullptr));
    uint64_t start = 1, end = 1;
    WebGetRequest_GetByteRange(Request, &start, &end);
    // The byte range belongs to one exchange: 5-9 is gone after Reset, while the header text, the
    // cookie and the URL stay. An owner who reuses a request has to set its range again each time.
    // Both parts being zero is checked through their sum.
    EXPECT_EQ(0u, start + end);
    double version = 0;
    WebGetRequest_GetResponseVersion(Request, &version);
    EXPECT_DOUBLE_EQ(1.0, version);
    // Keep-alive is back at 1 although the parsed answer asked for the connection to close.
    EXPECT_EQ(1, WebGetRequest_GetKeepAlive(Request));
    EXPECT_STREQ("X: 1\r\n", headers);
    EXPECT_EQ(1, WebGetRequest_GetCookieCount(Request));
    char url[WEBGETREQUEST_URLSIZE];
    WebGetRequest_GetUrl(Request, url);
    EXPECT_STREQ("http://files.example/dir/file.bin", url);
}

TEST_F(WebGetRequestTest, PhasesChangeOnceAndSuccessNeedsDoneAnd2xx) {
    // SetPhase returns 1 only for a real change, so setting the same phase again gives 0. The
    // changed flag stays up until the owner clears it, so polling it without clearing would report
    // the same change repeatedly.
    EXPECT_EQ(1, WebGetRequest_SetPhase(Request, WEBGET_PHASE_LOOKUP));
    EXPECT_EQ(0, WebGetRequest_SetPhase(Request, WEBGET_PHASE_LOOKUP));
    EXPECT_EQ(1, WebGetRequest_GetPhaseChanged(Request));
    WebGetRequest_SetPhaseChanged(Request, 0);
    EXPECT_EQ(0, WebGetRequest_GetPhaseChanged(Request));
    Outcome o = Exchange(Request, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", {});
    EXPECT_EQ(1, o.Ok);
    EXPECT_EQ("", o.Body);  // 204 carries no body
    // The status is already 204, yet the request does not count as successful until its phase is
    // done. Both conditions are needed.
    EXPECT_EQ(0, WebGetRequest_IsSuccessful(Request));
    WebGetRequest_SetPhase(Request, WEBGET_PHASE_DONE);
    EXPECT_EQ(1, WebGetRequest_IsDone(Request));
    EXPECT_EQ(1, WebGetRequest_IsSuccessful(Request));
    int called = 0;
    // The callback is a plain function pointer, so the lambda can capture nothing. The counter
    // travels through the context pointer, which has to stay valid until the callback has run.
    WebGetRequest_SetDoneCallback(Request, &called,
                                  [](WebGetRequest *, void *context) { ++*(int *)context; });
    WebGetRequest_CallDoneCallback(Request);
    EXPECT_EQ(1, called);
}

// ---------------------------------------------------------------------------
// Response header

TEST_F(WebGetRequestTest, HeaderBlocksParseOrFailWithTheirCodes) {
    struct Case {
        std::string Block;
        uint32_t Error;  // 0: parses
        // Checked on failures too, where it shows how far parsing got: 0 when the block was
        // refused as a whole or at its status line, 200 when the status line was accepted and a
        // later field failed.
        int32_t Status;
        // In the rows that parse, 1 appears only together with a usable length, because without
        // one the connection's end may be what ends the body. In the rows that fail it stays at
        // the default of 1.
        int KeepAlive;
        int Chunked;
        int Gzip;
        int64_t Length;  // -1: none
    };
    // The fixed text is 17 bytes of status line, 3 of "X: " and 4 of line ends, 24 together. This
    // block is therefore 8191 bytes and is refused, while the next one has 8190 and is the longest
    // that parses.
    const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(8191 - 24, 'a') + "\r\n\r\n";
    const std::string fits = "HTTP/1.1 200 OK\r\nX: " + std::string(8190 - 24, 'a') + "\r\n\r\n";
    // Each interim block is 25 bytes, so the loop stops after 328 of them at 8200 bytes. The valid
    // answer that follows is never reached, because skipped interim blocks count towards the same
    // header limit.
    std::string interims;
    while (interims.size() < 8191) interims += "HTTP/1.1 100 Continue\r\n\r\n";
    interims += "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    // Lines may end in a bare LF. A repeated Content-Length passes when the values agree and fails
    // for 5 and 6. A 101 is final although it is a 1xx, so the 200 after it is not read. Gzip as
    // both transfer and content coding is refused. The row with an embedded NUL gives its length,
    // 46, because a plain C string would end at that byte.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 200, 1, 0, 0, 5},
        {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", 0, 200, 1, 0, 0, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Close\r\n\r\n", 0, 200, 0, 0, 0, 5},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close, x\r\n\r\n", 0, 200, 1, 0, 0,
         5},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 200, 0, 1, 0, -1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 7\r\n\r\n", 0, 200, 0, 1,
         0, -1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, 200, 0, 1, 0, -1},
        // The transfer codings as a list: "chunked" last frames the body,
        // gzip is undone, a coding the client does not know fails.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked \r\n\r\n", 0, 200, 0, 1, 0, -1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 9\r\n\r\n", 0, 200, 0, 0, 0,
         -1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 9\r\n\r\n", 0, 200, 1,
         0, 0, 9},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: br, chunked\r\n\r\n", WEBGET_ERROR_CONTENTENCODING,
         200, 1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         WEBGET_ERROR_CONTENTENCODING, 200, 1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Encoding: gzip\r\n\r\n",
         WEBGET_ERROR_CONTENTENCODING, 200, 1, 1, 0, -1},
        // HTTP/1.0 keeps the connection only when it says so.
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", 0, 200, 0, 0, 0, 5},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\n", 0, 200, 1, 0, 0,
         5},
        // Interim answers before the final one are skipped, within the limit.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n"
         "\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         0, 200, 1, 0, 0, 5},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 404 No\r\n"
         "Content-Length: 2\r\n\r\n",
         0, 404, 1, 0, 0, 2},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 0, 101, 0, 0, 0, -1},
        {"HTTP/1.1 100 Continue\r\n\r\n", WEBGET_ERROR_HEADERINCOMPLETE, 0, 1, 0, 0, -1},
        {interims, WEBGET_ERROR_HEADERLIMIT, 0, 1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\nContent-Length: 1\r\n\r\n", 0, 200, 1, 0,
         1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 0, 200, 1, 0, 0, 5},
        {"HTTP/1.1 200 OK\r\nContent-Length:  5 \r\n\r\n", 0, 200, 1, 0, 0, 5},
        {"HTTP/1.0 304 Not Modified\r\n\r\n", 0, 304, 0, 0, 0, -1},
        {fits, 0, 200, 0, 0, 0, -1},
        {big, WEBGET_ERROR_HEADERLIMIT, 0, 1, 0, 0, -1},
        {std::string(9000, 'a'), WEBGET_ERROR_HEADERLIMIT, 0, 1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", WEBGET_ERROR_HEADERINCOMPLETE, 0, 1, 0, 0, -1},
        {"", WEBGET_ERROR_HEADERINCOMPLETE, 0, 1, 0, 0, -1},
        {"garbage\r\n\r\n", WEBGET_ERROR_HEADERCORRUPT, 0, 1, 0, 0, -1},
        {"X-Y: HTTP/1.1 200 OK\r\n\r\n", WEBGET_ERROR_HEADERCORRUPT, 0, 1, 0, 0, -1},
        {"HTTP/1.1 abc\r\n\r\n", WEBGET_ERROR_HEADERCORRUPT, 0, 1, 0, 0, -1},
        {"HTTP/\r\n\r\n", WEBGET_ERROR_HEADERCORRUPT, 0, 1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", WEBGET_ERROR_HEADERCORRUPT, 200, 1, 0, 0,
         -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", WEBGET_ERROR_HEADERCORRUPT, 200, 1, 0, 0,
         -1},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", WEBGET_ERROR_HEADERCORRUPT, 200, 1, 0, 0,
         -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         WEBGET_ERROR_HEADERCORRUPT, 200, 1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         WEBGET_ERROR_HEADERCORRUPT, 200, 1, 0, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n\r\n", WEBGET_ERROR_CONTENTENCODING, 200,
         1, 0, 0, -1},
        {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 2\r\n\r\n", 46),
         WEBGET_ERROR_HEADERCORRUPT, 0, 1, 0, 0, -1},
    };
    for (const Case &c : cases) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        uint32_t code = 0, extension = 0;
        // Pointer and size are passed instead of a C string, so the NUL row reaches the parser in
        // full.
        int ok = WebGetRequest_ParseResponseHeader(r, (const uint8_t *)c.Block.data(),
                                                   (int32_t)c.Block.size(), &code, &extension);
        // Some blocks are over 8000 bytes long, so failure messages show only the beginning.
        std::string shown = c.Block.substr(0, 60);
        EXPECT_EQ(c.Error == 0, ok == 1) << shown;
        if (!ok) {
            EXPECT_EQ(c.Error, code) << shown;
        }
        int32_t status = 0;
        WebGetRequest_GetStatusCode(r, &status);
        EXPECT_EQ(c.Status, status) << shown;
        EXPECT_EQ(c.KeepAlive, WebGetRequest_GetKeepAlive(r)) << shown;
        EXPECT_EQ(c.Chunked, WebGetRequest_IsChunked(r)) << shown;
        int gzip = 0;
        WebGetRequest_GetContentGzip(r, &gzip);
        EXPECT_EQ(c.Gzip, gzip) << shown;
        int64_t length = 0;
        int has = WebGetRequest_GetContentLength(r, &length);
        EXPECT_EQ(c.Length, has ? length : -1) << shown;
        WebGetRequest_Delete(&r);
    }
}

TEST_F(WebGetRequestTest, SomeAnswersNeverCarryABody) {
    // One combination of request method and status line, with whether a body is to be read for it.
    struct Case {
        uint32_t Method;
        const char *Status;
        int Expects;
    };
    const Case cases[] = {
        {WEBGET_METHOD_GET, "200 OK", 1},    {WEBGET_METHOD_HEAD, "200 OK", 0},
        {WEBGET_METHOD_GET, "204 None", 0},  {WEBGET_METHOD_GET, "304 Same", 0},
        {WEBGET_METHOD_GET, "101 Go on", 0}, {WEBGET_METHOD_POST, "404 Missing", 1},
    };
    for (const Case &c : cases) {
        // The answers all announce and carry the same four bytes, so a difference in the received
        // count can only come from the method or the status.
        std::string answer =
            std::string("HTTP/1.1 ") + c.Status + "\r\nContent-Length: 4\r\n\r\nbody";
        Outcome o =
            Run(answer, {}, [&c](WebGetRequest *r) { WebGetRequest_SetMethod(r, c.Method); });
        EXPECT_EQ(1, o.Ok) << c.Status;
        EXPECT_EQ(c.Expects ? 4 : 0, o.Received) << c.Status << " method " << c.Method;
    }
}

TEST_F(WebGetRequestTest, ByteRangesMatchOrFail) {
    struct Case {
        // The range asked for, inclusive at both ends. An End of 0 means up to the end of the
        // resource, and 0 with 0 means that no range was asked for.
        uint64_t Start, End;
        const char *Answer;
        uint32_t Error;
        // Lets an owner tell a range failure from others without comparing codes. In this table it
        // is set exactly where an error is expected.
        int Mismatch;
    };
    // A 200 fails for a range from 100, since its body starts at byte 0, but passes for 0-999.
    // With no range asked, a 206 passes whatever it covers, and a 404 is not checked against the
    // range. For 10-500, "10-99/100" passes because 99 is the last of 100 bytes. "10-98/100" stops
    // one byte short, and without a known total the early end cannot be justified.
    const Case cases[] = {
        {100, 0, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-999/1000\r\n\r\n", 0, 0},
        {100, 0, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-999/1000\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {100, 0, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", WEBGET_ERROR_RANGENOTSUPPORTED,
         1},
        {0, 999, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 0, 0},
        {0, 999, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-500/1000\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 20, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-20/100\r\n\r\n", 0, 0},
        {10, 20, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 20-10/100\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 20, "HTTP/1.1 206 Partial\r\n\r\n", WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 20, "HTTP/1.1 206 Partial\r\nContent-Range: items 10-20\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 20, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {0, 0, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 5-9/10\r\n\r\n", 0, 0},
        // An end past the resource is answered up to its last byte.
        {10, 500, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-99/100\r\n\r\n", 0, 0},
        {10, 500, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-98/100\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 500, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-99/*\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 500, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-99\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 500, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-499/100\r\n\r\n",
         WEBGET_ERROR_BADBYTERANGE, 1},
        {10, 20, "HTTP/1.1 404 Nope\r\n\r\n", 0, 0},
    };
    for (const Case &c : cases) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        WebGetRequest_SetByteRange(r, c.Start, c.End);
        uint32_t code = 0, extension = 0;
        int ok = WebGetRequest_ParseResponseHeader(r, (const uint8_t *)c.Answer,
                                                   (int32_t)strlen(c.Answer), &code, &extension);
        EXPECT_EQ(c.Error == 0, ok == 1) << c.Answer << " " << c.Start << "-" << c.End;
        if (!ok) {
            EXPECT_EQ(c.Error, code) << c.Answer;
        }
        EXPECT_EQ(c.Mismatch, WebGetRequest_IsByteRangeMismatch(r)) << c.Answer;
        WebGetRequest_Delete(&r);
    }
}

// Cookies an answer from one host sets, and the Cookie line each later
// request gets.
TEST_F(WebGetRequestTest, CookiesStayWithTheirDomains) {
    // The steps share one request, so cookies pile up from row to row and a row's expectation
    // depends on those before it. Rows cannot be reordered or removed on their own.
    struct Step {
        const char *Url;
        const char *SetCookies;  // header lines, or "" to only send
        const char *Sent;        // the Cookie value built next, "" for none
    };
    const Step steps[] = {
        {"http://a.com/", "Set-Cookie: s=1\r\n", "s=1;"},
        {"http://evila.com/", "", ""},
        {"http://www.a.com:8080/", "", "s=1;"},
        {"http://a.com/", "set-cookie: lower=1\r\n", "s=1;"},
        {"http://a.com/", "Set-Cookie: sec=1; Path=/p; Secure\r\n", "s=1;"},
        {"http://evil.com/", "Set-Cookie: planted=1; Domain=a.com\r\n", ""},
        {"http://a.com/", "", "s=1;"},
        {"http://www.a.com/", "Set-Cookie: dot=1; domain=.a.com\r\n", "s=1; dot=1;"},
        {"http://a.com/", "", "s=1;"},
        {"http://x.www.a.com/", "", "s=1; dot=1;"},
        {"http://www.a.com/", "Set-Cookie: s=2; Domain=a.com\r\n", "s=2; dot=1;"},  // replaced
        {"http://a.com/", "Set-Cookie: s=3\r\n", "s=3;"},
        {"http://b.a.com/", "Set-Cookie: wide=1; Domain=com\r\n", "s=3; dot=1;"},
        {"http://b.a.com/", "Set-Cookie: wide=1; Domain=.com\r\n", "s=3; dot=1;"},
    };
    WebGetRequest *r = nullptr;
    WebGetRequest_Create(&r);
    for (const Step &s : steps) {
        WebGetRequest_SetUrl(r, s.Url);
        std::string answer = std::string("HTTP/1.1 200 OK\r\n") + s.SetCookies + "\r\n";
        uint32_t code = 0, extension = 0;
        ASSERT_EQ(1, WebGetRequest_ParseResponseHeader(r, (const uint8_t *)answer.data(),
                                                       (int32_t)answer.size(), &code, &extension));
        char *headers = nullptr;
        int32_t capacity = 0;
        WebGetRequest_GetRequestHeaders(r, &headers, &capacity);
        // Empties the header text left by the previous step, so the Cookie line read below is the
        // one built for this URL.
        headers[0] = 0;
        WebGetRequest_BuildHeaders(r);
        // Starts empty so that a missing Cookie line compares equal to an expected "". The size
        // leaves room for the longest cookie line the request builds, 511 characters.
        char cookie[600] = "";
        WebGet_HeaderGetValue(headers, "Cookie", cookie, sizeof(cookie));
        EXPECT_STREQ(s.Sent, cookie) << s.Url << " " << s.SetCookies;
    }
    // The secure cookie is stored, never sent.
    int secure = 0;
    const char *name = nullptr;
    bool found = false;
    // GetCookie returns 0 past the last entry, which ends the loop. Outputs that are not needed
    // may be null.
    for (int32_t i = 0; WebGetRequest_GetCookie(r, i, &name, nullptr, nullptr, &secure); i++)
        if (strcmp(name, "sec") == 0)
            found = secure == 1;
    EXPECT_TRUE(found);
    WebGetRequest_ClearCookies(r);
    EXPECT_EQ(0, WebGetRequest_GetCookieCount(r));
    WebGetRequest_Delete(&r);
}

TEST_F(WebGetRequestTest, TheCookieLineHoldsWholeCookiesOnly) {
    // Forty cookies of 16 or 17 characters plus separators come to over 700 characters, well
    // beyond the 511 a cookie line may have, so some have to be left out.
    for (int i = 0; i < 40; i++) {
        std::string name = "name" + std::to_string(i);
        WebGetRequest_SetCookie(Request, name.c_str(), "0123456789", "", "", 0);
    }
    WebGetRequest_BuildHeaders(Request);
    char *headers = nullptr;
    int32_t capacity = 0;
    WebGetRequest_GetRequestHeaders(Request, &headers, &capacity);
    char cookie[1024] = "";
    // Has to be an ASSERT: the check below steps back two characters from the end of the string,
    // which would point before the buffer if no line was found.
    ASSERT_EQ(1, WebGet_HeaderGetValue(headers, "Cookie", cookie, sizeof(cookie)));
    EXPECT_LE(strlen(cookie), 511u);
    // Each value ends in 9, so a line ending in "9;" was cut between cookies and not inside one.
    EXPECT_STREQ("9;", cookie + strlen(cookie) - 2) << cookie;
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(WebGetRequestTest, RedirectsFollowTheirLocationSafely) {
    struct Case {
        const char *Location;  // nullptr: no Location line
        uint32_t Error;
        // The URL the request holds afterwards. When the redirect is refused it must still be the
        // old one.
        const char *Url;  // after the step
    };
    // Relative targets resolve against "/dir/", and "//cdn.example/x" takes over the scheme.
    // Schemes are compared without case and only http and https are followed; a redirect to the
    // same URL counts as a loop. Braces in the server's text remain plain characters: if they were
    // expanded as in SetUrl, a server could set headers on the next request.
    const Case cases[] = {
        {"http://other.example/new", 0, "http://other.example/new"},
        {"/abs/path?q=1", 0, "http://files.example/abs/path?q=1"},
        {"sibling.bin", 0, "http://files.example/dir/sibling.bin"},
        {"../up.bin", 0, "http://files.example/up.bin"},
        {"//cdn.example/x", 0, "http://cdn.example/x"},
        {"HTTPS://secure.example/", 0, "HTTPS://secure.example/"},
        {"{Header:X,1}/a", 0, "http://files.example/dir/{Header:X,1}/a"},
        {"http://h.example/{SystemAgent}", 0, "http://h.example/{SystemAgent}"},
        {"file:///etc/passwd", WEBGET_ERROR_BLOCKEDREDIRECT, "http://files.example/dir/file.bin"},
        {"ftp://h.example/x", WEBGET_ERROR_BLOCKEDREDIRECT, "http://files.example/dir/file.bin"},
        {"javascript:alert(1)", WEBGET_ERROR_BLOCKEDREDIRECT, "http://files.example/dir/file.bin"},
        {"http://files.example/dir/file.bin", WEBGET_ERROR_REDIRECTLOOPDETECTED,
         "http://files.example/dir/file.bin"},
        {nullptr, WEBGET_ERROR_REDIRECTHEADERNOTFOUND, "http://files.example/dir/file.bin"},
    };
    for (const Case &c : cases) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        WebGetRequest_SetUrl(r, "http://files.example/dir/file.bin");
        std::string answer = "HTTP/1.1 302 Found\r\n";
        if (c.Location != nullptr)
            answer += std::string("Location: ") + c.Location + "\r\n";
        answer += "\r\n";
        uint32_t code = 0, extension = 0;
        ASSERT_EQ(1, WebGetRequest_ParseResponseHeader(r, (const uint8_t *)answer.data(),
                                                       (int32_t)answer.size(), &code, &extension));
        // Takes the target from the header parsed just before, so the parse has to come first. On
        // success it puts the new URL into the request.
        int ok = WebGetRequest_HandleRedirect(r, &code, &extension);
        const char *shown = c.Location != nullptr ? c.Location : "(none)";
        EXPECT_EQ(c.Error == 0, ok == 1) << shown;
        if (!ok) {
            EXPECT_EQ(c.Error, code) << shown;
        }
        char url[WEBGETREQUEST_URLSIZE];
        WebGetRequest_GetUrl(r, url);
        EXPECT_STREQ(c.Url, url) << shown;
        // The server's text set no header and no cookie.
        char *headers = nullptr;
        int32_t capacity = 0;
        WebGetRequest_GetRequestHeaders(r, &headers, &capacity);
        EXPECT_STREQ("", headers) << shown;
        EXPECT_EQ(0, WebGetRequest_GetCookieCount(r)) << shown;
        WebGetRequest_Delete(&r);
    }
}

TEST_F(WebGetRequestTest, RedirectsCountTheLimitTheTableAndTheOwner) {
    // An owner's rule: a redirect to this address gets the text appended. Unlike the server's
    // Location, the rule's own text may contain macros, which are expanded.
    WebGet_RedirectAdd(WEBGET_REDIRECT_APPEND, "mirror.example/", "?k={SystemAgent}");
    const char *answers[] = {"http://mirror.example/1", "http://b.example/2", "http://c.example/3",
                             "http://d.example/4", "http://e.example/5"};
    uint32_t code = 0, extension = 0;
    // Nothing is reset between the rounds, so the redirects add up on one request. With the
    // default limit of 4, rounds 0 to 3 succeed and round 4 fails.
    for (int i = 0; i < 5; i++) {
        std::string answer =
            std::string("HTTP/1.1 301 Moved\r\nLocation: ") + answers[i] + "\r\n\r\n";
        WebGetRequest_ParseResponseHeader(Request, (const uint8_t *)answer.data(),
                                          (int32_t)answer.size(), &code, &extension);
        int ok = WebGetRequest_HandleRedirect(Request, &code, &extension);
        EXPECT_EQ(i < 4, ok == 1) << i;
        if (i == 0) {
            char url[WEBGETREQUEST_URLSIZE], agent[WEBGET_AGENTSIZE];
            WebGetRequest_GetUrl(Request, url);
            WebGet_GetSystemAgent(agent, sizeof(agent));
            // The owner's rule expands; the server's part did not.
            EXPECT_EQ(std::string("http://mirror.example/1?k=") + agent, url);
        }
    }
    EXPECT_EQ((uint32_t)WEBGET_ERROR_REDIRECTLIMIT, code);
    // Starts from a cleared answer, so that the refusal below comes from the callback and not from
    // the limit reached above.
    WebGetRequest_ResetResponse(Request);
    WebGetRequest_SetRedirectCallback(Request, nullptr,
                                      [](WebGetRequest *, void *, const char *) { return 0; });
    std::string answer = "HTTP/1.1 307 Temporary\r\nLocation: /x\r\n\r\n";
    WebGetRequest_ParseResponseHeader(Request, (const uint8_t *)answer.data(),
                                      (int32_t)answer.size(), &code, &extension);
    EXPECT_EQ(0, WebGetRequest_HandleRedirect(Request, &code, &extension));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_BLOCKEDREDIRECT, code);
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(WebGetRequestTest, CapturedAnswersDecodeTheSameHoweverTheyAreSplit) {
    const std::string body = CoreTest_ReadFile(kHttpData + "body.txt");
    ASSERT_FALSE(body.empty());
    // Covers chunked framing alone, several gzip members in a body that is not chunked, and the
    // two codings together.
    for (const char *name : {"chunked", "gzip-members", "chunked-gzip"}) {
        SCOPED_TRACE(name);
        const std::string answer = CoreTest_ReadFile(kHttpData + name + ".http");
        ASSERT_FALSE(answer.empty());
        // The answer in one piece is checked against the known body first and then serves as the
        // reference for all the split runs.
        Outcome whole = Run(answer);
        EXPECT_EQ(1, whole.Ok) << whole;
        EXPECT_EQ(200, whole.Status);
        // Compared as a bool so that a mismatch prints two sizes instead of two complete bodies.
        EXPECT_TRUE(whole.Body == body) << whole.Body.size() << " of " << body.size();
        EXPECT_EQ(strcmp(name, "gzip-members") != 0, whole.ChunkedComplete);
        // Offsets 1 to size - 1, to which Exchange adds the end, so each piece is a single byte.
        std::vector<size_t> bytes;
        for (size_t i = 1; i < answer.size(); i++) bytes.push_back(i);
        EXPECT_EQ(whole, Run(answer, bytes)) << "byte by byte";
        // One request reused through Reset for every split, as owners do.
        for (size_t cut = 1; cut < answer.size(); cut++) {
            // Without this, the state of the previous round would carry over into the next one.
            // The loop therefore also checks that Reset clears all that an exchange leaves behind.
            WebGetRequest_Reset(Request);
            Outcome split = Exchange(Request, answer, {cut});
            // Compared by hand so the loop can stop at the first bad offset. One fault in the
            // decoder would otherwise fail at a great many offsets and flood the log.
            if (!(split == whole)) {
                ADD_FAILURE() << "split at " << cut << ": " << split;
                break;
            }
        }
    }
}

TEST_F(WebGetRequestTest, GzipsOwnMultiMemberOutputInflatesWhole) {
    std::string dir = CoreTest_TempDir("gzip");
    // The first text shrinks to almost nothing and the second hardly repeats itself, so the two
    // members differ greatly in size and most of the compressed bytes belong to the second.
    std::string first(70000, 'a'), second;
    for (int i = 0; i < 5000; i++) second += std::to_string(i * 7919) + ",";
    CoreTest_WriteFile(dir + "/one", first);
    CoreTest_WriteFile(dir + "/two", second);
    int status = -1;
    // Gzip members written one after the other form a valid gzip file that decodes to both texts
    // joined. The request has to start a new member when the first one ends, or it would deliver
    // only the 70000 letters.
    ChildProcess_Run("gzip -c " + dir + "/one > " + dir + "/body.gz && gzip -c " + dir +
                         "/two >> " + dir + "/body.gz",
                     &status);
    ASSERT_EQ(0, status);
    std::string gz = CoreTest_ReadFile(dir + "/body.gz");
    std::string plain = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(gz.size()) + "\r\n\r\n" + gz;
    // The chunk boundary at byte 1000 falls inside the compressed data, so inflation has to
    // continue across the framing.
    std::string chunked =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        Chunked({gz.substr(0, 1000), gz.substr(1000)});
    for (const std::string &answer : {plain, chunked}) {
        Outcome whole = Run(answer);
        EXPECT_EQ(1, whole.Ok) << whole;
        EXPECT_TRUE(whole.Body == first + second) << whole.Body.size();
        std::vector<size_t> cuts;
        // Starting at 7 and stepping by 997 puts the cuts at uneven places in the header, the
        // framing and the compressed data, with far fewer steps than byte by byte.
        for (size_t i = 7; i < answer.size(); i += 997) cuts.push_back(i);
        EXPECT_EQ(whole, Run(answer, cuts));
    }
    // A body cut inside a member is an error, not a short success.
    std::string half = gz.substr(0, gz.size() / 3);
    // There is no length and the connection closes, so the framing cannot reveal that two thirds
    // are missing. Only the unfinished gzip member does.
    Outcome cut =
        Run("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + half);
    EXPECT_EQ(0, cut.Ok);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_COMPRESSION, cut.Error);
    // The second code carries zlib's own result. Z_BUF_ERROR is negative, so it is compared in its
    // unsigned form.
    EXPECT_EQ((uint32_t)Z_BUF_ERROR, cut.ErrorEx);
    // Not gzip at all.
    Outcome bad =
        Run("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ((uint32_t)WEBGET_ERROR_COMPRESSION, bad.Error);
    // Decompression off: the bytes as sent.
    Outcome raw = Run(plain, {}, [](WebGetRequest *r) { WebGetRequest_DisableDecompression(r); });
    EXPECT_TRUE(raw.Body == gz);
}

// Compresses in a single call. A window setting of 31 is 15 plus 16, which makes zlib write a gzip
// header and trailer instead of its own format. The output starts at zlib's upper bound plus 32
// bytes, so one call with Z_FINISH has room to complete, and is then cut to the bytes really
// written.
std::string GzipOf(const std::string &plain) {
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain.size()) + 32, 0);
    z.next_in = (Bytef *)plain.data();
    z.avail_in = (uInt)plain.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Transfer-Encoding is a list of codings in the order applied: "chunked"
// last frames the body, gzip is undone even with decompression off (it is
// the transfer's, not the content's), a coding the client cannot undo
// fails instead of delivering the coded bytes.
TEST_F(WebGetRequestTest, TransferCodingsFrameAndDecodeTheBody) {
    const std::string gz = GzipOf("hello world");
    struct Case {
        // Header lines without the final line end, which the loop adds. A row can hold two fields
        // by joining them with CRLF.
        std::string Head;
        std::string Body;
        uint32_t Error;
        std::string Decoded;
        int Complete;
    };
    // In the third row the chunks split the gzip data after 5 bytes, inside its own header. With
    // gzip as transfer coding the Content-Length of 3 is ignored and the whole stream is decoded.
    // With identity the length holds, so "EXTRA" is cut off. Chunked before gzip fails because
    // chunked has to come last to frame the body.
    const Case cases[] = {
        {"Transfer-Encoding: chunked", Chunked({"hello", " world"}), 0, "hello world", 1},
        {"Transfer-Encoding: Chunked ", Chunked({"hello", " world"}), 0, "hello world", 1},
        {"Transfer-Encoding: gzip, chunked", Chunked({gz.substr(0, 5), gz.substr(5)}), 0,
         "hello world", 1},
        {"Transfer-Encoding: gzip\r\nContent-Length: 3", gz, 0, "hello world", 0},
        {"Transfer-Encoding: identity\r\nContent-Length: 11", "hello worldEXTRA", 0, "hello world",
         0},
        {"Transfer-Encoding: br, chunked", Chunked({"hello"}), WEBGET_ERROR_CONTENTENCODING, "", 0},
        {"Transfer-Encoding: chunked, gzip", gz, WEBGET_ERROR_CONTENTENCODING, "", 0},
    };
    for (const Case &c : cases) {
        std::string answer = "HTTP/1.1 200 OK\r\n" + c.Head + "\r\n\r\n" + c.Body;
        std::vector<size_t> bytes;
        for (size_t i = 1; i < answer.size(); i++) bytes.push_back(i);
        // Each row runs with content decompression on and off, and each of those both whole and
        // byte by byte. The expectations are the same for all four.
        for (int raw = 0; raw < 2; raw++) {
            for (const std::vector<size_t> &cuts : {std::vector<size_t>{}, bytes}) {
                Outcome o = Run(answer, cuts, [raw](WebGetRequest *r) {
                    if (raw)
                        WebGetRequest_DisableDecompression(r);
                });
                std::string shown =
                    c.Head + (cuts.empty() ? " whole" : " bytes") + (raw ? " raw" : "");
                EXPECT_EQ(c.Error, o.Error) << shown;
                EXPECT_EQ(c.Decoded, o.Body) << shown;
                EXPECT_EQ(c.Complete, o.ChunkedComplete) << shown;
            }
        }
    }
}

TEST_F(WebGetRequestTest, ChunkFramingFaultsFailWithTheirCodes) {
    // Each field is only 11 bytes long, but 800 of them make 8800, so this fails only if the
    // trailer's fields are counted together.
    std::string many;  // trailer fields over the header limit together
    for (int i = 0; i < 800; i++) many += "X-Many: 1\r\n";
    struct Case {
        std::string Body;
        uint32_t Error;
        std::string Decoded;
        int Complete;
    };
    // Chunk extensions are ignored, and bytes after the final empty line are left for the next
    // answer. A size of 80000000 is refused, as are an empty size line and one that never ends.
    // When a later part is faulty the body keeps what was decoded before it. "5\r\nhel" ends short
    // without an error and with Complete 0, so an owner has to check IsChunkedComplete to notice a
    // cut body.
    const Case cases[] = {
        {Chunked({"hello", " world"}), 0, "hello world", 1},
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", 0, "hello", 1},
        {"5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", 0, "hello", 1},
        {"5\r\nhelloXY0\r\n\r\n", WEBGET_ERROR_CHUNKED, "hello", 0},
        {"80000000\r\nx", WEBGET_ERROR_CHUNKEDSIZE, "", 0},
        {"fffffffff\r\nx", WEBGET_ERROR_CHUNKEDSIZE, "", 0},
        {"zz\r\nhello\r\n", WEBGET_ERROR_CHUNKEDSIZE, "", 0},
        {"\r\n", WEBGET_ERROR_CHUNKEDSIZE, "", 0},
        {std::string(2000, '1'), WEBGET_ERROR_CHUNKEDSIZE, "", 0},
        {"5\r\nhel", 0, "hel", 0},
        // Trailer fields are read to the empty line and dropped.
        {"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n", 0, "hello", 1},
        {"5\r\nhello\r\n0\r\nX-Checksum: abc\r\nX-Other: d\r\n\r\nHTTP/1.1 2", 0, "hello", 1},
        {"5\r\nhello\r\n0\nX-Lf: 1\n\n", 0, "hello", 1},
        {"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n", 0, "hello", 0},
        {"5\r\nhello\r\n0\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", WEBGET_ERROR_HEADERLIMIT,
         "hello", 0},
        {"5\r\nhello\r\n0\r\n" + many + "\r\n", WEBGET_ERROR_HEADERLIMIT, "hello", 0},
    };
    for (const Case &c : cases) {
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.Body;
        std::vector<size_t> bytes;
        for (size_t i = 1; i < answer.size(); i++) bytes.push_back(i);
        for (const std::vector<size_t> &cuts : {std::vector<size_t>{}, bytes}) {
            Outcome o = Run(answer, cuts);
            std::string shown = c.Body.substr(0, 30) + (cuts.empty() ? " whole" : " bytes");
            EXPECT_EQ(c.Error, o.Error) << shown;
            EXPECT_EQ(c.Decoded, o.Body) << shown;
            EXPECT_EQ(c.Complete, o.ChunkedComplete) << shown;
        }
    }
    // The final chunk alone in a batch ends the body.
    WebGetRequest *r = nullptr;
    // Driven by hand because Exchange does not show the consumed count or the state between two
    // steps.
    WebGetRequest_Create(&r);
    std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    uint32_t code = 0, extension = 0, used = 0;
    WebGetRequest_ParseResponseHeader(r, (const uint8_t *)header.data(), (int32_t)header.size(),
                                      &code, &extension);
    WebGetRequest_HeaderDone(r, 0, &code, &extension);
    ASSERT_EQ(1, WebGetRequest_ReceiveBody(r, (const uint8_t *)"3\r\nabc\r\n", 8, &used, &code,
                                           &extension));
    // Three bytes of size line, three of data and two of line end: the whole batch is consumed,
    // and the body still counts as unfinished.
    EXPECT_EQ(8u, used);
    EXPECT_EQ(0, WebGetRequest_IsChunkedComplete(r));
    ASSERT_EQ(
        1, WebGetRequest_ReceiveBody(r, (const uint8_t *)"0\r\n\r\n", 5, &used, &code, &extension));
    // The consumed count tells the connection where the next answer starts, so the final chunk has
    // to be taken up to its last byte and no further.
    EXPECT_EQ(5u, used);
    EXPECT_EQ(1, WebGetRequest_IsChunkedComplete(r));
    WebGetRequest_Delete(&r);
}

TEST_F(WebGetRequestTest, ContentLengthCutsTheBodyAndTheLimitHolds) {
    Outcome o = Run("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT ANSWER");
    EXPECT_EQ("hello", o.Body);
    // Bytes beyond the announced length are neither delivered nor counted, since they belong to
    // the next answer on the connection.
    EXPECT_EQ(5, o.Received);
    // Chunked body of 25 bytes, limit 10: the sink gets 10, then 959.
    std::string got;
    Outcome limited = Run("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              Chunked({"0123456789abcdefghijklmno"}),
                          {}, [&got](WebGetRequest *r) {
                              // With chunked framing no total is announced, so the limit can only
                              // take effect as the data arrives: the sink first gets what still
                              // fits, and then the step fails.
                              WebGetRequest_SetBodySizeLimit(r, 10);
                              WebGetRequest_SetDataCallback(
                                  r, &got,
                                  [](WebGetRequest *, void *context, const uint8_t *data,
                                     uint32_t size, uint32_t *consumed, uint32_t *, uint32_t *) {
                                      ((std::string *)context)->append((const char *)data, size);
                                      *consumed = size;
                                      // Returning 1 accepts the data, and consumed reports how
                                      // much of it the sink took.
                                      return 1;
                                  });
                          });
    EXPECT_EQ("0123456789", got);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_SIZELIMIT, limited.Error);
    // An announced length over the limit fails before any byte.
    Outcome announced = Run("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n01234567890", {},
                            [](WebGetRequest *r) { WebGetRequest_SetBodySizeLimit(r, 10); });
    EXPECT_EQ((uint32_t)WEBGET_ERROR_SIZELIMIT, announced.Error);
    EXPECT_EQ("", announced.Body);
    // The owner's sink refusing fails with its own codes.
    Outcome refused =
        Run("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", {}, [](WebGetRequest *r) {
            WebGetRequest_SetDataCallback(r, nullptr,
                                          [](WebGetRequest *, void *, const uint8_t *, uint32_t,
                                             uint32_t *, uint32_t *code, uint32_t *extension) {
                                              *code = 976;
                                              *extension = 7;
                                              // Returning 0 makes the step fail, and the two codes
                                              // the callback set reach the caller unchanged.
                                              return 0;
                                          });
        });
    EXPECT_EQ(976u, refused.Error);
    EXPECT_EQ(7u, refused.ErrorEx);
}

TEST_F(WebGetRequestTest, MemoryGrowsByTheRuleAndStaysBounded) {
    struct Case {
        const char *Header;
        int64_t Bytes;
        // Memory reserved once all bytes are in. With a known length of 1000 it is exactly 1000;
        // without one it is larger than the body.
        int64_t Capacity;  // at the end
        // Bytes readable in the end, which for an error page can be fewer than were sent.
        int64_t Kept;
    };
    const int64_t MiB = 1048576;
    // 12/10 of a MiB is 1258291 bytes. The announced 9000000000 must not be reserved up front: 20
    // MiB arrive and the buffer ends at 25. The 500 page sends 3 MiB, of which only the first is
    // kept.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", MiB * 12 / 10, 3 * MiB, MiB * 12 / 10},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 1000, 1000, 1000},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\n\r\n", 20 * MiB, 25 * MiB, 20 * MiB},
        {"HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", 3 * MiB, MiB, MiB},
    };
    for (const Case &c : cases) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        uint32_t code = 0, extension = 0, used = 0;
        ASSERT_EQ(1,
                  WebGetRequest_ParseResponseHeader(r, (const uint8_t *)c.Header,
                                                    (int32_t)strlen(c.Header), &code, &extension));
        ASSERT_EQ(1, WebGetRequest_HeaderDone(r, 0, &code, &extension));
        std::string piece(65536, 'x');
        for (int64_t sent = 0; sent < c.Bytes;) {
            // The last piece can be smaller: 1258291 bytes are 19 full pieces and one of 13107.
            uint32_t n = (uint32_t)std::min<int64_t>((int64_t)piece.size(), c.Bytes - sent);
            ASSERT_EQ(1, WebGetRequest_ReceiveBody(r, (const uint8_t *)piece.data(), n, &used,
                                                   &code, &extension));
            // Bytes beyond what is kept are still consumed, so a connection can read a long error
            // page to its end.
            ASSERT_EQ(n, used);
            sent += n;
            int64_t capacity = 0;
            WebGetRequest_GetBodyCapacity(r, &capacity);
            // True only after the first piece, while the total still equals that piece.
            if (sent == n) {
                EXPECT_LE(capacity, 16 * MiB) << c.Header;  // the first reservation
            }
        }
        int64_t capacity = 0, received = 0;
        WebGetRequest_GetBodyCapacity(r, &capacity);
        EXPECT_EQ(c.Capacity, capacity) << c.Header;
        const uint8_t *data = nullptr;
        int64_t size = 0;
        WebGetRequest_GetBody(r, &data, &size);
        EXPECT_EQ(c.Kept, size) << c.Header;
        WebGetRequest_GetBodyReceived(r, &received);
        EXPECT_EQ(c.Bytes, received) << c.Header;
        // Succeeds in the 9000000000 row too, although only 20 MiB came. Ending the body does not
        // compare the count with the announced length, so that check is left to the caller.
        EXPECT_EQ(1, WebGetRequest_FinishBody(r, 0, &code, &extension));
        WebGetRequest_Delete(&r);
    }
}

// ---------------------------------------------------------------------------
// The file sink

class WebGetFileTest : public WebGetRequestTest {
   protected:
    // Adds to each test a temporary folder with an empty "out" in it. The base class runs first,
    // since it prepares the request and the core.
    void SetUp() override {
        WebGetRequestTest::SetUp();
        Dir = CoreTest_TempDir("files");
        ASSERT_EQ(0, mkdir((Dir + "/out").c_str(), 0755));
    }
    // One exchange into the file sink with the given output path.
    Outcome ToFile(const std::string &answer, const std::string &output, bool resume = false,
                   uint64_t start = 0) {
        // Capturing by reference is fine here because Run calls the function before it returns. A
        // start of 0 asks for no range, and any other start asks for everything from that byte on.
        return Run(answer, {}, [&](WebGetRequest *r) {
            WebGetRequest_SetDataToFile(r);
            WebGetRequest_SetOutputFile(r, output.c_str());
            WebGetRequest_SetResume(r, resume);
            WebGetRequest_SetByteRange(r, start, 0);
        });
    }
    std::vector<std::string> Listing(const std::string &dir) {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // Directory entries come in no particular order, so they are sorted to make the lists
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Dir;
};

TEST_F(WebGetFileTest, ServerFileNamesStayInsideTheFolder) {
    struct Case {
        const char *Disposition;  // the Content-Disposition value, or nullptr
        const char *Written;      // the file that appears, or nullptr for none
        uint32_t Error;
    };
    // Only the part after the last separator is used, and a backslash counts as one on every
    // platform. A name with a drive prefix, "..", a control character or nothing after the last
    // slash is not repaired; the name from the URL is used in its place.
    const Case cases[] = {
        {"attachment; filename=a.bin", "a.bin", 0},
        {"attachment; filename=\"../../x\"", "x", 0},
        {"attachment; filename=\"/etc/x\"", "x", 0},
        {"attachment; filename=\"..\\\\..\\\\y\"", "y", 0},
        {"attachment; filename=\"C:evil\"", "file.bin", 0},
        {"attachment; filename=\"..\"", "file.bin", 0},
        {"attachment; filename=\"a\tb\"", "file.bin", 0},
        {"attachment; filename=\"dir/\"", "file.bin", 0},
        {nullptr, "file.bin", 0},
    };
    for (const Case &c : cases) {
        // A new folder for each row, so the listing shows exactly what this one answer created.
        std::string out = CoreTest_TempDir("case");
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
        if (c.Disposition != nullptr)
            answer += std::string("Content-Disposition: ") + c.Disposition + "\r\n";
        answer += "\r\ndata";
        // A path ending in a slash names only the folder and leaves the file name to the answer or
        // the URL.
        Outcome o = ToFile(answer, out + "/");
        const char *shown = c.Disposition != nullptr ? c.Disposition : "(none)";
        EXPECT_EQ(1, o.Ok) << shown << " " << o;
        EXPECT_EQ(std::vector<std::string>{c.Written}, Listing(out)) << shown;
        EXPECT_EQ("data", CoreTest_ReadFile(out + "/" + c.Written)) << shown;
    }
    // No output path: the name alone, in the working folder.
    std::string here = CoreTest_TempDir("here");
    // The working folder belongs to the whole process, so it is put back right after the exchange,
    // before the result is checked. A failing check then cannot leave later tests in the wrong
    // place.
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    ASSERT_EQ(0, chdir(here.c_str()));
    Outcome named = ToFile(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
        "Content-Disposition: attachment; filename=a.bin\r\n\r\nok",
        "");
    EXPECT_EQ(0, chdir(previous));
    EXPECT_EQ(1, named.Ok) << named;
    EXPECT_EQ("ok", CoreTest_ReadFile(here + "/a.bin"));
    // No usable name at all: 964 with "invalid parameter", nothing written.
    WebGetRequest_SetUrl(Request, "http://files.example/dir/");
    std::string out = CoreTest_TempDir("none");
    // Both sources of a name fail here: the URL set above ends in a slash, and the server's ".."
    // is refused.
    Outcome o = ToFile(
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"
        "Content-Disposition: attachment; filename=\"..\"\r\n\r\ndata",
        out + "/");
    EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, o.Error);
    EXPECT_EQ(87u, o.ErrorEx);
    EXPECT_TRUE(Listing(out).empty());
}

TEST_F(WebGetFileTest, LargeBodiesAreWrittenInPiecesWithTheServersTime) {
    std::string body;
    // The lines all differ, so a piece written at the wrong offset changes the content and cannot
    // go unnoticed. Together they come to 168890 bytes.
    for (int i = 0; i < 30000; i++) body += std::to_string(i) + "\n";
    std::string path = Dir + "/out/big.bin";
    Outcome o = ToFile("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\n" + body,
                       path);
    EXPECT_EQ(1, o.Ok) << o;
    EXPECT_TRUE(CoreTest_ReadFile(path) == body);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The Last-Modified time above in seconds since 1970, in UTC. The check also fails if the date
    // is read as local time on a machine in another zone.
    EXPECT_EQ(784887151, st.st_mtime);
    // A 404 page goes to memory even with the file sink.
    Outcome missing =
        ToFile("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", Dir + "/out/missing.bin");
    EXPECT_EQ(1, missing.Ok);
    EXPECT_EQ("gone", missing.Body);
    EXPECT_FALSE(std::filesystem::exists(Dir + "/out/missing.bin"));
    // An output folder that cannot be made.
    CoreTest_WriteFile(Dir + "/plainfile", "x");
    // The parent of the wanted folder is a plain file, so creating the folder fails whatever
    // rights the test runs with. The second code then holds the system's error.
    Outcome blocked =
        ToFile("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", Dir + "/plainfile/sub/name.bin");
    EXPECT_EQ((uint32_t)WEBGET_ERROR_OS, blocked.Error);
    EXPECT_NE(0u, blocked.ErrorEx);
}

TEST_F(WebGetFileTest, ResumeContinuesOnlyWhereTheFileEnds) {
    const std::string path = Dir + "/out/part.bin";
    // The file holds bytes 0 to 999, so a continuation has to start at exactly 1000.
    const std::string existing(1000, 'e');
    struct Case {
        const char *Answer;
        uint64_t Start;
        uint32_t Error;
        // What the file holds afterwards. After a refused answer it must be unchanged, so that a
        // later resume is still possible.
        std::string After;
    };
    // The third row asks for 500 and is answered from 500, so the header matches the request. It
    // fails because the file ends at 1000, and writing there would overwrite good data. In the
    // last row a 200 brings the whole file, so the old 1000 bytes are replaced and nothing is
    // appended.
    const Case cases[] = {
        {"HTTP/1.1 206 Partial\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 1000-1003/1004\r\n"
         "Content-Length: 4\r\n\r\nTAIL",
         1000, 0, existing + "TAIL"},
        // nginx leaves Accept-Ranges out of a 206; the asked range still holds.
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-1003/1004\r\n"
         "Content-Length: 4\r\n\r\nTAIL",
         1000, 0, existing + "TAIL"},
        // The server answers another range than the file needs.
        {"HTTP/1.1 206 Partial\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 500-503/1004\r\n"
         "Content-Length: 4\r\n\r\nMIDL",
         500, WEBGET_ERROR_BADBYTERANGE, existing},
        // The whole file again: it starts over.
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nNEW!", 0, 0, "NEW!"},
    };
    for (const Case &c : cases) {
        // Restored for each row because the one before may have changed it.
        CoreTest_WriteFile(path, existing);
        Outcome o = ToFile(c.Answer, path, true, c.Start);
        EXPECT_EQ(c.Error, o.Error) << c.Answer;
        EXPECT_EQ(c.After, CoreTest_ReadFile(path)) << c.Answer;
    }
    // Nothing on disk yet: a 206 from 0 creates it.
    std::filesystem::remove(path);
    Outcome fresh = ToFile(
        "HTTP/1.1 206 Partial\r\nAccept-Ranges: bytes\r\n"
        "Content-Range: bytes 0-3/8\r\nContent-Length: 4\r\n\r\nHEAD",
        path, true, 0);
    EXPECT_EQ(1, fresh.Ok) << fresh;
    // The range covers 4 of 8 bytes, so the file holds just the first half, ready to be continued.
    EXPECT_EQ("HEAD", CoreTest_ReadFile(path));
}

// Every I/O worker held on a packet of its own until Release, so file
// writes queued meanwhile land late, all at once.
struct WorkerHold {
    struct Blocker {
        // Has to stay the first member: Wait gets a pointer to the packet and casts it back to the
        // Blocker around it.
        IOWorkerPacket Packet;
        WorkerHold *Hold;
    };
    // Read by the worker threads while the test thread changes it, hence atomic.
    std::atomic<bool> Held{false};
    std::atomic<int> Running{0};
    // The workers hold pointers into this vector, so it must not grow or shrink between Start and
    // the end of Release.
    std::vector<Blocker> Blockers;
    static int Wait(void *, IOWorkerPacket *packet) {
        WorkerHold *hold = ((Blocker *)packet)->Hold;
        while (hold->Held.load()) usleep(1000);
        // Tells Release that this worker is finished with the hold. Nothing after it may touch the
        // hold, which can be gone as soon as the count reaches 0.
        hold->Running--;
        return 1;
    }
    void Start() {
        // Set before the first packet is posted, or a quick worker would find it false and leave
        // at once.
        Held = true;
        // One blocker for each worker thread. With fewer, a free worker would go on writing. The
        // vector gets its full size before the first packet is posted, so the addresses stay
        // valid.
        Blockers.assign((size_t)IOWorker_GetThreadCount(), Blocker{});
        for (Blocker &b : Blockers) {
            memset(&b.Packet, 0, sizeof(b.Packet));
            b.Packet.Completion = Wait;
            b.Hold = this;
            // Counted before posting, because the packet may already be running when the call
            // returns.
            Running++;
            ASSERT_EQ(1, IOWorker_Post(nullptr, this, &b.Packet));
        }
    }
    void Release() {
        Held = false;
        // Waits until the workers have left Wait, so that the hold and its packets can go out of
        // scope. The wait has a bound like that in WaitForWrites.
        for (int i = 0; i < 20000 && Running.load() > 0; i++) usleep(1000);
    }
};

// A small gzip body of 40 MiB of zeros into a file whose writes land late:
// inflation stops while the writes in flight would pass the backlog bound,
// and the rest follows once they landed. The file ends whole.
TEST_F(WebGetFileTest, GzipIntoAFileWaitsForTheDisk) {
    const size_t size = 40u << 20;
    std::string gz = GzipOf(std::string(size, '\0'));
    // The compressed input is tiny, so a step that leaves part of it unread was stopped by the
    // size of its output and not by the amount of input.
    ASSERT_LT(gz.size(), 100000u);
    std::string path = Dir + "/out/zeros.bin";
    WebGetRequest *r = nullptr;
    ASSERT_EQ(1, WebGetRequest_Create(&r));
    WebGetRequest_SetUrl(r, "http://files.example/zeros.bin");
    WebGetRequest_SetDataToFile(r);
    WebGetRequest_SetOutputFile(r, path.c_str());
    std::string header = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(gz.size()) + "\r\n\r\n";
    uint32_t code = 0, extension = 0;
    ASSERT_EQ(1, WebGetRequest_ParseResponseHeader(r, (const uint8_t *)header.data(),
                                                   (int32_t)header.size(), &code, &extension));
    ASSERT_EQ(1, WebGetRequest_HeaderDone(r, 0, &code, &extension));
    size_t sent = 0;
    int rounds = 0;
    int64_t most = 0;
    // The limit on rounds ends the test when no progress is made. The size check after the loop
    // then reports it.
    while (sent < gz.size() && rounds < 1000) {
        WorkerHold hold;
        hold.Start();
        uint32_t used = 0;
        // The step may take only part of the input once the backlog is full, so the next round
        // continues at the first byte not consumed.
        EXPECT_EQ(
            1, WebGetRequest_ReceiveBody(r, (const uint8_t *)gz.data() + sent,
                                         (uint32_t)(gz.size() - sent), &used, &code, &extension));
        int64_t pending = 0;
        // Read while the workers are still held. No write can land, so this is everything the step
        // queued and therefore its peak.
        WebGetRequest_GetPendingWriteBytes(r, &pending);
        most = std::max(most, pending);
        // Has to come before the wait below, since the writes cannot land while the workers are
        // blocked.
        hold.Release();
        ASSERT_TRUE(WaitForWrites(r));
        sent += used;
        rounds++;
    }
    EXPECT_EQ(gz.size(), sent);
    EXPECT_LE(most, (int64_t)WEBGETREQUEST_WRITEBACKLOG);
    // No round may queue more than the backlog and all writes land before the next one, so 40 MiB
    // need at least size divided by backlog rounds. Fewer would mean that the bound was passed.
    EXPECT_GE(rounds, (int)(size / WEBGETREQUEST_WRITEBACKLOG));  // it was held back
    EXPECT_EQ(1, WebGetRequest_FinishBody(r, 0, &code, &extension)) << code << "/" << extension;
    // Ending the body can queue the last part of the output, so the pending count is 0 only after
    // another wait.
    ASSERT_TRUE(WaitForWrites(r));
    int64_t pending = -1;
    WebGetRequest_GetPendingWriteBytes(r, &pending);
    EXPECT_EQ(0, pending);
    WebGetRequest_Delete(&r);
    // Compared as a bool, because a mismatch would otherwise print 40 MiB twice.
    EXPECT_TRUE(CoreTest_ReadFile(path) == std::string(size, '\0'));
}

}  // namespace
