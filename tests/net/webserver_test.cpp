// The local HTTP server against real clients: python raw sockets for split,
// malformed, oversized and smuggling requests and a slow reader, curl for
// keep-alive and ranges, nginx for the range answers, ss for the port;
// the header block helpers and the range reader as tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "net/webget.h"
#include "net/webserver.h"
#include "net/webservertestserver.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/peerservers.h"

namespace {

// Debian's own interpreter: a version manager's shim costs seconds a call.
std::string Python() {
    // When the fixed path is not executable, the bare name goes into the command and is looked up
    // through PATH.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The client is run straight from the source tree, unlike the peer program further down, which is
// taken from the binary directory.
std::string Tool() {
    return std::string(HOST_SOURCE_DIR) + "/tools/peers/http_raw_client.py";
}

// Wraps one argument for the shell so that every character in it stays literal. Backslashes pass
// unchanged too: a part written here with an escaped \r\n reaches the client as those four
// characters, while a part holding real line breaks keeps them.
std::string Quote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string opened again: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct RawResult {
    std::string Data;
    // The start value is neither of the two outcomes, so a result that was never filled in fails a
    // check for 0 as well as one for 3.
    int Status = -1;  // 0: the server closed, 3: still open
};

RawResult RawSend(int32_t port, const std::vector<std::string> &parts, int delayMs = 0,
                  double waitSeconds = 5, bool halfClose = false) {
    std::string command = Python() + " " + Quote(Tool()) + " send " + std::to_string(port) +
                          " --delay " + std::to_string(delayMs) + " --wait " +
                          std::to_string(waitSeconds) + (halfClose ? " --half-close" : "");
    // Each part stays one argument, even an empty one, which is passed as ''. The idle test
    // depends on that to name a part without any bytes.
    for (const std::string &part : parts) command += " " + Quote(part);
    RawResult result;
    result.Data = CoreTest_RunCommand(command, &result.Status);
    return result;
}

int CountOf(const std::string &text, const std::string &part) {
    int count = 0;
    // The search resumes one byte after the last hit, so overlapping hits count as well: "aa" is
    // found twice in "aaa". The status and header lines counted in these tests cannot overlap
    // themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// Runs the server inside the test process, with a root directory made by Serve. A test that needs
// other Config fields sets them before Serve, which writes only Root, KeepAlive and IdleTimeout
// and leaves the rest as it finds them.
class WebServerTest : public CoreTest {
   protected:
    WebServerTest() : CoreTest(0, "webget") {}
    // The server ends before the base fixture takes down what it set up. Finish is reached here
    // even when a test never started the server, as in the flood and wrk tests, or has already
    // finished it, as in the idle test, so it has to accept both states.
    void TearDown() override {
        TestServer_Finish(&Server);
        CoreTest::TearDown();
    }
    // Fills a new root and starts the server on it. A test that serves more than once has to
    // finish the server in between, as the curl reuse test does. The idle time is in seconds, and
    // 0 turns the timeout off.
    void Serve(int32_t keepAlive = 0, int32_t idle = 60) {
        Root = CoreTest_TempDir("root");
        std::string hundred;
        // The alphabet repeats every 26 bytes, so a range can be checked by eye: offset 0 is A,
        // offset 5 is F and the last one, 99, is V because 99 % 26 is 21.
        for (int i = 0; i < 100; i++) hundred += (char)('A' + i % 26);
        CoreTest_WriteFile(Root + "/hundred.txt", hundred);
        std::string big;
        // 13 has no factor in common with 256, so every run of 256 bytes holds each byte value
        // once, zero and line breaks among them. Code that treats the body as text, or sends it
        // shifted by a few bytes, shows up in a comparison.
        for (int i = 0; i < 1024 * 1024; i++) big += (char)(i * 13 % 256);
        CoreTest_WriteFile(Root + "/big.bin", big);
        Server.Config.Root = Root;
        Server.Config.KeepAlive = keepAlive;
        Server.Config.IdleTimeout = idle;
        ASSERT_TRUE(TestServer_Start(&Server));
        // Read only after the start, because the port is not known until the server listens.
        Port = Server.Port.load();
    }
    // The path has to bring its own leading slash.
    std::string Url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }
    // The server works while the test runs, so Seen and Traced are touched with Server.Lock held
    // or through TakeSeen, and the counters are read with load().
    TestServer Server;
    std::string Root;
    int32_t Port = 0;
};

// ---------------------------------------------------------------------------
// Header blocks and ranges as tables

TEST(WebServerRange, ReadsTheRangeFormsOfAHundredByteBody) {
    // First and Last are offsets, both inclusive. Of 100 bytes, "bytes=-30" means the last thirty
    // and gives 70 to 99, "bytes=0-1000" is cut to end at 99, and "bytes=100-" starts one past the
    // last byte and gives 0. In rows with any other result than 1 the two offsets are fillers.
    struct Row {
        const char *Value;
        int Result;
        int64_t First, Last;
    } rows[] = {
        {"bytes=0-0", 1, 0, 0},
        {"bytes=10-", 1, 10, 99},
        {"bytes=0-1000", 1, 0, 99},
        {"bytes=100-", 0, 0, 0},
        {"bytes=20-10", 0, 0, 0},
        {"items=0-5", WEBSERVER_RANGE_IGNORE, 0, 0},
        {"bytes=-30", 1, 70, 99},
        {"bytes=-500", 1, 0, 99},
        {"bytes=-0", 0, 0, 0},
        {"BYTES=5-6", 1, 5, 6},
        {"bytes=x-5", 0, 0, 0},
        {"bytes=5-y", 0, 0, 0},
        {"bytes=0-1,5-6", WEBSERVER_RANGE_IGNORE, 0, 0},
        {"bytes=0-5,10-20", WEBSERVER_RANGE_IGNORE, 0, 0},
        {"bytes=500-,0-1", WEBSERVER_RANGE_IGNORE, 0, 0},
        {"bytes 0-5", 0, 0, 0},
        {"bytes=", 0, 0, 0},
        {"bytes=99-99", 1, 99, 99},
        {"bytes=99999999999999999999-", 0, 0, 0},
    };
    for (const Row &row : rows) {
        // No row expects -7, so a call that reports 1 without storing its offsets fails the
        // comparison.
        int64_t first = -7;
        int64_t last = -7;
        int result = WebServer_ParseRange(row.Value, 100, &first, &last);
        EXPECT_EQ(row.Result, result) << row.Value;
        // The offsets mean something only for a usable range, and when the results already differ
        // a second failure would add nothing.
        if (row.Result == 1 && result == 1) {
            EXPECT_EQ(row.First, first) << row.Value;
            EXPECT_EQ(row.Last, last) << row.Value;
        }
    }
    int64_t first = 0;
    int64_t last = 0;
    // On 100 bytes a suffix longer than the body is cut to the whole body. A body of no bytes has
    // nothing to cut to, so the same form gives 0.
    EXPECT_EQ(0, WebServer_ParseRange("bytes=-5", 0, &first, &last)) << "empty body";
    // This value is 8 + 120 = 128 characters long. Its end lies past the body just as in
    // "bytes=0-1000", which is accepted, so here the length of the text makes the difference.
    EXPECT_EQ(0, WebServer_ParseRange((std::string("bytes=0-") + std::string(120, '1')).c_str(),
                                      100, &first, &last))
        << "too long";
}

// Takes the base fixture's setup without a server, and gives these tests a suite name of their
// own.
class WebGetHeaderDictionaryTest : public CoreTest {};

TEST_F(WebGetHeaderDictionaryTest, SplitsARequestBlockAndWritesItBackInOrder) {
    Dictionary *d = nullptr;
    ASSERT_EQ(1, Dictionary_Create(&d));
    const char *block =
        "GET /a?b HTTP/1.1\r\nHost:  x \r\nCookie: a=1;b=2\r\nNoColon\r\nX-Empty:\r\n"
        "Host: y\r\n\r\n";
    ASSERT_EQ(1, WebGet_HeadersToDictionary(block, d));
    Dictionary *words = nullptr;
    // The start line is kept as a list of its words, here GET, /a?b and HTTP/1.1. The list is
    // reached through d, and the test deletes d alone.
    ASSERT_EQ(1, Dictionary_GetList(d, WEBGET_STARTLINEKEY, &words));
    int32_t count = 0;
    Dictionary_GetCount(words, &count);
    EXPECT_EQ(3, count);
    // The expected nodes in the order of the block. The second Host stays a node of its own at the
    // end instead of replacing or joining the first. A null Value means that the node's text is
    // not compared.
    struct Row {
        const char *Key;
        int32_t Type;
        const char *Value;
    } rows[] = {{WEBGET_STARTLINEKEY, DICTIONARY_TYPE_LIST, nullptr},
                {"Host", DICTIONARY_TYPE_STRING, "x"},
                {"Cookie", DICTIONARY_TYPE_DICTIONARY, nullptr},
                {"NoColon", DICTIONARY_TYPE_STRING, nullptr},
                {"X-Empty", DICTIONARY_TYPE_STRING, nullptr},
                {"Host", DICTIONARY_TYPE_STRING, "y"}};
    DictionaryNode *node = nullptr;
    Dictionary_GetFirstNode(d, &node);
    // Rows and nodes advance together, so a missing, extra or moved node shifts everything after
    // it and fails there.
    for (const Row &row : rows) {
        ASSERT_NE(nullptr, node) << row.Key;
        const char *key = nullptr;
        int32_t type = 0;
        Dictionary_GetNodeKeyPtr(d, node, &key);
        Dictionary_GetNodeType(d, node, &type);
        EXPECT_STREQ(row.Key, key);
        EXPECT_EQ(row.Type, type) << row.Key;
        if (row.Value != nullptr) {
            const char *value = nullptr;
            Dictionary_GetNodeStringPtr(d, node, &value);
            EXPECT_STREQ(row.Value, value) << row.Key;
        }
        Dictionary_GetNextNode(d, node, &node);
    }
    // After the last row the walk must be at its end, otherwise the block produced more nodes than
    // it has lines.
    EXPECT_EQ(nullptr, node);
    // WebGet_DictionaryToHeaders is given no size, so the buffer has to hold WEBGET_HEADERSIZE
    // bytes.
    char out[WEBGET_HEADERSIZE];
    ASSERT_EQ(1, WebGet_DictionaryToHeaders(d, out));
    // The order survives the round trip but not every byte: the blanks around x are gone, each
    // cookie pair ends with a semicolon, and the line without a colon comes back with one and an
    // empty value.
    EXPECT_STREQ(
        "GET /a?b HTTP/1.1\r\nHost: x\r\nCookie: a=1;b=2;\r\nNoColon: \r\nX-Empty: \r\n"
        "Host: y\r\n\r\n",
        out);
    // A value with a line break would add a header of its own.
    Dictionary_AddString(d, "X-Bad", "a\r\nInjected: 1", nullptr);
    EXPECT_EQ(0, WebGet_DictionaryToHeaders(d, out));
    Dictionary_Clear(d);
    EXPECT_EQ(0, WebGet_HeadersToDictionary("GET / HTTP/1.1", d)) << "no line break";
    // Emptied first, so that the 9000-byte value alone can be the reason for the next refusal.
    Dictionary_Clear(d);
    Dictionary_AddString(d, "Big", std::string(9000, 'v').c_str(), nullptr);
    EXPECT_EQ(0, WebGet_DictionaryToHeaders(d, out)) << "over 8192 bytes";
    Dictionary_Delete(&d);
}

// ---------------------------------------------------------------------------
// Framing and the edge cases, over raw sockets

TEST_F(WebServerTest, AnswersOrDropsEachRequestShape) {
    // Keep-alive is off, so an answered request ends the connection as well. That lets the loop
    // below expect status 0 for answered and dropped rows alike.
    Serve();
    // Header blocks of exactly n bytes, terminator included.
    auto sized = [](size_t n) {
        std::string head = "GET /echo HTTP/1.1\r\nX-Pad: ";
        // The last 4 bytes are the two line ends. The head is 27 bytes long, so n = 8190 takes
        // 8190 - 27 - 4 = 8159 bytes of padding. The subtraction is unsigned, so n must be at
        // least 31.
        return head + std::string(n - head.size() - 4, 'p') + "\r\n\r\n";
    };
    // Each part is sent on its own, which lets a row cut a header name or a body in two. The 8190
    // and 8191 rows sit on either side of the size limit, and the two rows with a repeated
    // Content-Length show that equal values are accepted and different ones are not.
    struct Row {
        const char *Name;
        std::vector<std::string> Parts;
        int DelayMs;
        const char *Expect;  // nullptr: dropped without an answer
    } rows[] = {
        {"8190-byte header", {sized(8190)}, 0, "HTTP/1.1 200 OK\r\n"},
        {"8191-byte header", {sized(8191)}, 0, nullptr},
        {"split into single bytes",
         {"@split:GET /echo/split HTTP/1.1\\r\\n\\r\\n"},
         1,
         "GET /echo/split\n"},
        {"split header and body",
         {"POST /echo HTTP/1.1\\r\\nContent-Le", "ngth: 3\\r\\n\\r\\nab", "c"},
         50,
         "POST /echo\nabc"},
        {"GET with Content-Length 0",
         {"GET /echo HTTP/1.1\\r\\nContent-Length: 0\\r\\n\\r\\n"},
         0,
         "GET /echo\n"},
        {"POST with Content-Length 0",
         {"POST /echo HTTP/1.1\\r\\nContent-Length: 0\\r\\n\\r\\n"},
         0,
         "POST /echo\n"},
        {"no status set",
         {"GET /nostatus HTTP/1.1\\r\\n\\r\\n"},
         0,
         "HTTP/1.1 500 Response code not set\r\n"},
        {"empty path is the default document",
         {"GET ?q HTTP/1.1\\r\\n\\r\\n"},
         0,
         "HTTP/1.1 404 Object Not Found\r\n"},
        {"no protocol", {"GET /echo\\r\\n\\r\\n"}, 0, nullptr},
        {"protocol without slash", {"GET /echo HTTP1.1\\r\\n\\r\\n"}, 0, nullptr},
        {"empty request line", {"\\r\\n\\r\\n"}, 0, nullptr},
        {"NUL in header", {"GET /echo HTTP/1.1\\r\\nX: a\\x00b\\r\\n\\r\\n"}, 0, nullptr},
        {"Transfer-Encoding",
         {"POST /echo HTTP/1.1\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"},
         0,
         nullptr},
        {"Content-Length 5x",
         {"POST /echo HTTP/1.1\\r\\nContent-Length: 5x\\r\\n\\r\\nhello"},
         0,
         nullptr},
        {"negative Content-Length",
         {"POST /echo HTTP/1.1\\r\\nContent-Length: -1\\r\\n\\r\\n"},
         0,
         nullptr},
        {"two different lengths",
         {"POST /echo HTTP/1.1\\r\\nContent-Length: 5\\r\\nContent-Length: 6\\r\\n\\r\\nhello!"},
         0,
         nullptr},
        {"two equal lengths",
         {"POST /echo HTTP/1.1\\r\\nContent-Length: 5\\r\\ncontent-length: 5\\r\\n\\r\\nhello"},
         0,
         "POST /echo\nhello"},
        {"huge Content-Length",
         {"POST /echo HTTP/1.1\\r\\nContent-Length: 99999999999999999999\\r\\n\\r\\n"},
         0,
         nullptr},
        {"path too long", {"GET /" + std::string(400, 'x') + " HTTP/1.1\\r\\n\\r\\n"}, 0, nullptr},
    };
    for (const Row &row : rows) {
        RawResult result = RawSend(Port, row.Parts, row.DelayMs);
        EXPECT_EQ(0, result.Status) << row.Name << ": the server should end the connection";
        // A drop shows as no data at all. An answer is only searched for the expected text,
        // because its Date line changes from run to run.
        if (row.Expect == nullptr)
            EXPECT_EQ("", result.Data) << row.Name;
        else
            EXPECT_NE(std::string::npos, result.Data.find(row.Expect)) << row.Name << "\n"
                                                                       << result.Data;
    }
}

// What an owner reads of the request's headers: names without regard to
// case, the first of two, values without the blanks around them, a line
// without a colon as an empty value, a cookie header as empty (its value is
// pairs), lines ended by LF alone; a kept connection's next request starts
// with none of them.
TEST_F(WebServerTest, OwnersReadTheRequestHeadersAsSent) {
    // Both requests have to travel on one connection, so keep-alive is on and the first request
    // asks for it.
    Serve(1);
    const std::string first =
        "GET /headers/in HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\nhost:  example \\r\\n"
        "  X-Spaced \\t:\\t a b \\t\\r\\nNoColon\\r\\nX-Empty:\\r\\nCookie: a=1; b=2\\r\\n"
        "X-CASE: Upper\\r\\nX-Dup: one\\r\\nx-dup: two\\r\\nReferer: http://r/\\nX-Last: "
        "l\\r\\n\\r\\n";
    const std::string second =
        "GET /headers/in HTTP/1.1\\r\\nConnection: close\\r\\nX-Dup: again\\r\\n\\r\\n";
    // Both requests go out as one part, so the second can already be waiting in the server's
    // buffer while the first is handled. Leftovers from the first would then show in the second
    // answer.
    RawResult result = RawSend(Port, {first + second}, 0, 5);
    EXPECT_EQ(0, result.Status) << "the second request closes";
    // A name followed by = was found, even if its value is empty, and a name followed by - was
    // not. That separates "NoColon=" here, sent without a value, from "NoColon-" in the second
    // answer, not sent at all.
    const std::string expectFirst =
        "Host=example\nX-Spaced=a b\nNoColon=\nX-Empty=\nCookie=\nx-case=Upper\nX-Dup=one\n"
        "Missing-\nReferer=http://r/\nX-Last=l\n-\n";
    const std::string expectSecond =
        "Host-\nX-Spaced-\nNoColon-\nX-Empty-\nCookie-\nx-case-\nX-Dup=again\nMissing-\n"
        "Referer-\nX-Last-\n-\n";
    size_t at = result.Data.find(expectFirst);
    EXPECT_NE(std::string::npos, at) << result.Data;
    // The search starts where the first answer was found, so the answers have to arrive in the
    // order of the requests.
    EXPECT_NE(std::string::npos, result.Data.find(expectSecond, at)) << result.Data;
}

// A range the server does not understand or several ranges get the whole
// body; only a single byte range is cut or refused.
TEST_F(WebServerTest, AnswersTheWholeBodyForRangesItIgnores) {
    Serve();
    struct Row {
        const char *Range;
        const char *Status;
        size_t Length;
    } rows[] = {
        {"bytes=0-5", "206 Partial Content", 6},
        {"bytes=100-", "416 Requested Range Not Satisfiable", 0},
        {"bytes=0-5,10-20", "200 OK", 100},
        {"items=0-5", "200 OK", 100},
        {"bytes=100-,0-1", "200 OK", 100},
    };
    // Both ends of a range count, so 0-5 is 6 bytes. "bytes=100-" alone is refused with an empty
    // body, but with a second range behind it the header is ignored and all 100 bytes are sent.
    for (const Row &row : rows) {
        RawResult result = RawSend(
            Port,
            {"GET /hundred.txt HTTP/1.1\\r\\nRange: " + std::string(row.Range) + "\\r\\n\\r\\n"});
        // Position 0 means that the answer begins with this status line, not merely that it
        // contains it.
        EXPECT_EQ(0u, result.Data.find("HTTP/1.1 " + std::string(row.Status) + "\r\n"))
            << row.Range << "\n"
            << result.Data;
        size_t body = result.Data.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body) << row.Range;
        // What follows the blank line is the body, and the 4 is the length of that separator.
        EXPECT_EQ(row.Length, result.Data.size() - body - 4) << row.Range;
    }
}

// A client that ends its side right after the request (nc -N, HTTP/1.0
// tools) still gets every answer it asked for; then the connection ends.
TEST_F(WebServerTest, AnswersARequestFollowedByAHalfClose) {
    // With keep-alive on and an idle time of 60 s, a kept connection would outlast the client's 5
    // s wait. Status 0 in those rows therefore comes from the server noticing the half-close.
    Serve(1);
    struct Row {
        const char *Name;
        std::vector<std::string> Parts;
        // The number of 200 status lines expected. Requests that never become complete count 0:
        // one header lacks its blank line, and one body announces 9 bytes but brings 3.
        int Answers;
    } rows[] = {
        {"one request", {"GET /echo/a HTTP/1.1\\r\\n\\r\\n"}, 1},
        {"kept connection", {"GET /echo/a HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\n\\r\\n"}, 1},
        {"two pipelined",
         {"GET /echo/a HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\n\\r\\n"
          "GET /echo/b HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\n\\r\\n"},
         2},
        {"with a body", {"POST /echo/a HTTP/1.0\\r\\nContent-Length: 3\\r\\n\\r\\nabc"}, 1},
        {"a large file", {"GET /big.bin HTTP/1.0\\r\\n\\r\\n"}, 1},
        {"header never ended", {"GET /echo/a HTTP/1.1\\r\\n"}, 0},
        {"body cut short", {"POST /echo/a HTTP/1.1\\r\\nContent-Length: 9\\r\\n\\r\\nabc"}, 0},
    };
    for (const Row &row : rows) {
        RawResult result = RawSend(Port, row.Parts, 0, 5, true);
        EXPECT_EQ(0, result.Status) << row.Name << ": the server should end the connection";
        // The status line says HTTP/1.1 even when the request said HTTP/1.0, so one search text
        // serves all rows.
        EXPECT_EQ(row.Answers, CountOf(result.Data, "HTTP/1.1 200 OK\r\n")) << row.Name << "\n"
                                                                            << result.Data;
    }
    std::string out = CoreTest_RunCommand("curl -s --http1.0 " + Url("/echo/curl"));
    EXPECT_EQ("GET /echo/curl\n", out);
}

TEST_F(WebServerTest, WritesTheHeaderInItsFixedOrder) {
    Serve(1);
    RawResult result = RawSend(Port, {"GET /headers HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n"});
    // The pattern describes the answer from its first byte to its last. Together with regex_match,
    // which accepts no rest, it fails on a header that is added, missing or moved. The handler's
    // own headers belong between Content-Type and Content-Length.
    std::regex expected(
        "HTTP/1\\.1 200 OK\r\n"
        "Server: Doz-Edo \\(0\\.84\\)\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d "
        "GMT\r\n"
        "Content-Type: application/octet-stream\r\n"
        "X-First: 3\r\n"
        "X-Second: two\r\n"
        "Content-Length: 2\r\n"
        "Accept-Ranges: bytes\r\n"
        "Connection: close\r\n"
        "\r\n"
        "ok");
    EXPECT_TRUE(std::regex_match(result.Data, expected)) << result.Data;
    // The date is now, as python reads it.
    size_t at = result.Data.find("Date: ") + 6;
    // Takes the text between "Date: " and the end of its line. The 6 added above is the length of
    // that name with its colon and blank.
    std::string date = result.Data.substr(at, result.Data.find("\r\n", at) - at);
    // The age is taken as an absolute value and may be up to 300 seconds, which leaves room for a
    // slow machine but not for a wrong time zone.
    std::string age = CoreTest_RunCommand(
        Python() +
        " -c 'import email.utils,sys,time; "
        "print(abs(time.time()-email.utils.parsedate_to_datetime(sys.argv[1]).timestamp())<300)' " +
        Quote(date));
    EXPECT_EQ("True\n", age) << date;
    // A body of unknown length ends with the connection, whatever was asked.
    result = RawSend(Port, {"GET /unknown/1000 HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\n\\r\\n"});
    EXPECT_EQ(0, result.Status);
    EXPECT_NE(std::string::npos, result.Data.find("Connection: close\r\n")) << result.Data;
    EXPECT_EQ(std::string::npos, result.Data.find("Content-Length")) << result.Data;
    // No length was sent, so only the close marks the end of the body, and all 1000 bytes have to
    // be in by then.
    EXPECT_EQ(1000u, result.Data.size() - result.Data.find("\r\n\r\n") - 4);
    // A known type from the extension.
    result = RawSend(Port, {"GET /hundred.txt HTTP/1.1\\r\\n\\r\\n"});
    EXPECT_NE(std::string::npos, result.Data.find("Content-Type: text/plain\r\n")) << result.Data;
}

// Headers the handler sets again keep their first place and spelling
// whatever the new value's size; headers that cannot fit one block drop
// the answer. At the dump level the same bytes go out and the trace lists
// the same headers in order.
TEST_F(WebServerTest, ReplacesHeadersInPlaceAndDropsAnswersThatOutgrowTheBlock) {
    // Config is filled in before Serve starts the server, like the other settings in these tests.
    Server.Config.Trace = true;
    Serve(1);
    struct Row {
        const char *Path;
        std::vector<std::string> Headers;  // between Content-Type and Content-Length; none: dropped
    };
    // The value is 5000 bytes long, one 9 and 4999 v. One such header fits a block of 8192 bytes,
    // but two side by side do not.
    const std::string big = "9" + std::string(4999, 'v');
    const Row rows[] = {
        {"/headers/resized", {"X-A: mid", "X-B: ", "X-C: c"}},
        {"/headers/large/same", {"X-Big: " + big}},
        {"/headers/large/distinct", {}},
    };
    // The first pass runs without the dump and the second with it. The order matters, because the
    // level set in the second pass stays on until Debug_FreeVerbose.
    for (int dump = 0; dump < 2; dump++) {
        if (dump)
            Debug_ParseVerbose("--verbose=8WebServer");
        for (const Row &row : rows) {
            {
                // The lock covers the clearing alone. Held across RawSend, it could block a server
                // that wants to add a line while this thread waits for its answer.
                std::lock_guard<std::mutex> hold(Server.Lock);
                Server.Traced.clear();
            }
            RawResult result = RawSend(Port, {std::string("GET ") + row.Path +
                                              " HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n"});
            std::string name = std::string(row.Path) + (dump ? " (dump)" : "");
            EXPECT_EQ(0, result.Status) << name;
            if (row.Headers.empty()) {
                EXPECT_EQ("", result.Data) << name;
                continue;
            }
            // Only the end of the answer is built here, because the Date line ahead of it is
            // different each time.
            std::string expected = "Content-Type: application/octet-stream\r\n";
            for (const std::string &line : row.Headers) expected += line + "\r\n";
            expected += "Content-Length: 2\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\nok";
            // This has to stop the test before the substr below: the sizes are unsigned, and a
            // shorter answer would make the start position wrap around to a huge value.
            ASSERT_GT(result.Data.size(), expected.size()) << name;
            EXPECT_EQ(expected, result.Data.substr(result.Data.size() - expected.size()))
                << name << "\n"
                << result.Data;
            if (!dump)
                continue;
            std::string traced;
            {
                std::lock_guard<std::mutex> hold(Server.Lock);
                // Joined into one text, the lines can be searched with a single moving position.
                for (const std::string &line : Server.Traced) traced += line;
            }
            // Starting at this marker leaves out whatever was traced before the answer's headers.
            size_t at = traced.find("---- Header Out Begin ----");
            ASSERT_NE(std::string::npos, at) << name;
            // Each search begins at the previous hit, so a header listed out of order is not
            // found.
            for (const std::string &line : row.Headers) {
                // Trace lines are cut at a kilobyte: a long one by its start.
                at = traced.find(" - " + (line.size() < 200 ? line + "\n" : line.substr(0, 200)),
                                 at);
                EXPECT_NE(std::string::npos, at) << name << ": " << line.substr(0, 40) << "\n"
                                                 << traced.substr(0, 2000);
                // From a position of npos every later search would fail too, so the first miss
                // ends the row.
                if (at == std::string::npos)
                    break;
            }
        }
    }
    // The level is set for the whole process and not for this server, so it must not reach the
    // tests that follow.
    Debug_FreeVerbose();
}

// A traced connection's lines reach the owner's print callback in the
// object shape, the peer as the trace's sub-name.
TEST_F(WebServerTest, TracesAConnectionThroughTheOwnersPrinter) {
    Server.Config.Trace = true;
    Serve();
    RawResult result = RawSend(Port, {"GET /hundred.txt HTTP/1.1\\r\\n\\r\\n"});
    EXPECT_NE(std::string::npos, result.Data.find("200 OK")) << result.Data;
    // The name consists of the word, eight upper-case hex digits and the peer's address with its
    // port, joined by dots. The port is the client's own and differs per run, so any digits will
    // do.
    std::regex open(
        "Connection\\.[0-9A-F]{8}\\.127\\.0\\.0\\.1:\\d+ - Phase change - Open > "
        "RequestHeader\n");
    std::vector<std::string> lines;
    int opened = 0;
    // The line may reach the list later than the answer reaches the client, so the test looks up
    // to 200 times, 10 ms apart. It sleeps before taking the lock, which leaves the printer free
    // to add lines meanwhile.
    for (int i = 0; i < 200 && opened == 0; i++) {
        usleep(10000);
        std::lock_guard<std::mutex> hold(Server.Lock);
        lines = Server.Traced;
        // Every pass counts the whole list again, so without this reset a line could be counted
        // twice.
        opened = 0;
        for (const std::string &line : lines) opened += std::regex_match(line, open);
    }
    EXPECT_EQ(1, opened) << (lines.empty() ? "" : lines[0]);
}

// A body sent with any method or a lower-case length is read as a body, so
// nothing in it is taken for a second request.
TEST_F(WebServerTest, KeepsAKeptConnectionInStep) {
    Serve(1);
    struct Row {
        const char *Name;
        // GET /b is sent directly behind this text. If the five body bytes were left unread, the
        // next request would begin with "helloGET /b" and the connection would be out of step.
        std::string First;
        const char *SeenFirst;
    } rows[] = {
        {"lower-case length on POST",
         "POST /a HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\ncontent-length: 5\\r\\n\\r\\nhello",
         "POST /a hello"},
        {"length on GET",
         "GET /a HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\nContent-Length: 5\\r\\n\\r\\nhello",
         "GET /a hello"},
        {"pipelined without body", "GET /a HTTP/1.1\\r\\nConnection: keep-alive\\r\\n\\r\\n",
         "GET /a "},
    };
    for (const Row &row : rows) {
        {
            // Seen collects across requests, and each row expects exactly its own two entries.
            std::lock_guard<std::mutex> hold(Server.Lock);
            Server.Seen.clear();
        }
        RawResult result =
            RawSend(Port, {row.First + "GET /b HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n"});
        // Neither path exists in the root, so both requests get a 404 and counting those counts
        // the answers.
        EXPECT_EQ(2, CountOf(result.Data, "HTTP/1.1 404 ")) << row.Name << "\n" << result.Data;
        // Only the first answer keeps the connection open, because the second request asks for its
        // end. The server writes the value in lower case whichever spelling the request used.
        EXPECT_EQ(1, CountOf(result.Data, "Connection: keep-alive\r\n")) << row.Name;
        std::vector<std::string> seen = Server.TakeSeen();
        ASSERT_EQ(2u, seen.size()) << row.Name;
        // An entry is the method, the path and the body, separated by blanks. A request without a
        // body therefore ends in a blank, as in "GET /b ".
        EXPECT_EQ(row.SeenFirst, seen[0]) << row.Name;
        EXPECT_EQ("GET /b ", seen[1]) << row.Name;
    }
}

// Without a RequestBody callback the server reads the body itself and
// drops it: the next request on the connection is still found.
TEST_F(WebServerTest, DropsABodyNobodyReads) {
    Server.Config.ReadBodies = false;
    Serve(1);
    // The announced body is itself a full request: 29 bytes of "GET /echo/inside" with its line
    // ends, then five x, which makes 34. Skipping too little would leave bytes that can be read as
    // a request, and skipping too much would damage the real one behind it.
    RawResult result = RawSend(
        Port,
        {"POST /echo HTTP/1.1\\r\\nConnection: Keep-Alive\\r\\nContent-Length: 34\\r\\n\\r\\n",
         "GET /echo/inside HTTP/1.1\\r\\n\\r\\nxxxxx", "GET /echo/next HTTP/1.1\\r\\n\\r\\n"},
        50);
    // A third answer would mean that the request inside the body had been served.
    EXPECT_EQ(2, CountOf(result.Data, "HTTP/1.1 200 OK\r\n")) << result.Data;
    std::vector<std::string> seen = Server.TakeSeen();
    ASSERT_EQ(2u, seen.size()) << result.Data;
    // The entry ends after the path because no callback read the body.
    EXPECT_EQ("POST /echo ", seen[0]);
    EXPECT_EQ("GET /echo/next ", seen[1]);
}

// Hostile framing drops only its own connection: another client keeps
// being answered meanwhile.
TEST_F(WebServerTest, DropsAHeaderWithoutEndAtTheLimitWhileOthersAreServed) {
    // Keep-alive is on and the idle time is 0, so the size limit is the only thing left here to
    // end the unfinished header.
    Serve(1, 0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    // The thread uses the three atomics by reference, so it has to be joined before the test
    // leaves their scope.
    std::thread other([&] {
        while (!done.load()) {
            RawResult r = RawSend(Port, {"GET /echo/other HTTP/1.1\\r\\n\\r\\n"});
            if (r.Data.find("GET /echo/other") != std::string::npos)
                answered++;
            else
                failed++;
        }
    });
    // 1 MiB of header in pieces, never ended: dropped once 8191 bytes are in,
    // even though idle connections never time out here.
    RawResult result = RawSend(
        Port, {"GET /echo HTTP/1.1\\r\\nX: ", "@pad:4096", "@pad:4096", "@pad:1048576"}, 50);
    // The start is 23 bytes long. With the first pad that makes 4119 and with the second 8215, so
    // the limit is passed before the last megabyte is sent.
    EXPECT_EQ(0, result.Status);
    EXPECT_EQ("", result.Data);
    // Every answer costs a start of the python client, so the test waits up to 30 s for three of
    // them instead of counting what happened to finish by now.
    for (int i = 0; i < 3000 && answered.load() < 3; i++) usleep(10000);
    // Must be set before the join, because the thread's loop ends on nothing else.
    done = true;
    other.join();
    EXPECT_GE(answered.load(), 3);
    EXPECT_EQ(0, failed.load());
}

TEST_F(WebServerTest, ClosesIdleConnectionsOnlyWithATimeout) {
    Serve(0, 2);
    // The empty part opens a connection without sending a byte. The wait of 8 s is well above the
    // 2 s limit, so the client sees the close instead of giving up first.
    RawResult result = RawSend(Port, {""}, 0, 8);
    EXPECT_EQ(0, result.Status) << "closed by the 2 s idle timeout";
    TestServer_Finish(&Server);
    // TearDown finishes only the fixture's server, so this one has to be finished by the test
    // itself.
    TestServer second;
    second.Config.IdleTimeout = 0;
    ASSERT_TRUE(TestServer_Start(&second));
    // 3 s is longer than the 2 s after which the first server closed, so a connection still open
    // now shows that 0 means no timeout.
    result = RawSend(second.Port.load(), {""}, 0, 3);
    EXPECT_EQ(3, result.Status) << "no timeout: still open";
    TestServer_Finish(&second);
}

TEST_F(WebServerTest, ReportsTheSystemChosenPort) {
    Serve();
    // The port returned by the start and the one in ListenPort have to agree.
    EXPECT_EQ(Port, Server.ListenPort.load());
    // Asks the system instead of the server: listening TCP sockets on this port, as numbers and
    // without a title line.
    std::string listed = CoreTest_RunCommand("ss -ltnH 'sport = :" + std::to_string(Port) + "'");
    EXPECT_NE(std::string::npos, listed.find("127.0.0.1:" + std::to_string(Port))) << listed;
}

// The context handed to the listen callback. Each call adds one entry, so the size tells how often
// the server began to listen.
struct ListenLog {
    std::vector<int32_t> Ports;
};

int RecordListen(WebServer *, void *context, const uint32_t *address, int32_t port) {
    // The address arrives in network byte order, so the constant is converted before the
    // comparison. The port is in host order.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), *address);
    ((ListenLog *)context)->Ports.push_back(port);
    return 1;
}

// Stepped on the test's own thread: a busy port fails, is not retried
// before the wait, and a new setting is tried at the next pass.
TEST_F(WebServerTest, RetriesListeningOnlyAfterTheWaitOrANewSetting) {
    // Occupies a port for the server to fail on. The zeroed address leaves the choice of port to
    // the system, so the test does not depend on a fixed number being free.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(busy, (sockaddr *)&address, sizeof(address)));
    ASSERT_EQ(0, listen(busy, 1));
    // Only now is the chosen port known. It is stored in network byte order, hence the ntohs
    // below.
    getsockname(busy, (sockaddr *)&address, &length);
    const int32_t busyPort = ntohs(address.sin_port);
    ListenLog log;
    WebServer *server = nullptr;
    ASSERT_EQ(1, WebServer_Create(&server));
    WebServer_SetListenCallback(server, &log, RecordListen);
    WebServer_SetPort(server, busyPort);
    WebServer_Start(server);
    // Several passes in a row, with nothing else driving the server: none of them may listen or
    // call back while the port is taken.
    for (int i = 0; i < 3; i++) WebServer_Process(server);
    EXPECT_EQ(0, WebServer_IsListening(server));
    EXPECT_TRUE(log.Ports.empty());
    // From here on the port is free and an attempt would succeed. That the next pass still does
    // not listen shows that it made no attempt.
    close(busy);
    WebServer_Process(server);
    EXPECT_EQ(0, WebServer_IsListening(server)) << "retried before 30 s";
    // Port 0 differs from the setting that failed, so the next pass tries at once instead of
    // sitting out the wait.
    WebServer_SetPort(server, 0);
    WebServer_Process(server);
    ASSERT_EQ(1, WebServer_IsListening(server));
    int32_t port = 0;
    // The setting was 0, but the port reported here and to the callback is the real one, so it
    // must not be 0.
    WebServer_GetListenPort(server, &port);
    ASSERT_EQ(1u, log.Ports.size());
    EXPECT_EQ(port, log.Ports[0]);
    EXPECT_NE(0, port);
    // One more pass while listening must not open the port again or repeat the callback.
    WebServer_Process(server);
    EXPECT_EQ(1u, log.Ports.size()) << "listened once";
    // Stopped before it is deleted. Delete also clears the caller's pointer, which the last check
    // relies on.
    WebServer_Stop(server);
    WebServer_Delete(&server);
    EXPECT_EQ(nullptr, server);
}

// Out of descriptors, the server turns connections away for a while but
// keeps its listener: once the flood is gone it answers again at once.
TEST_F(WebServerTest, KeepsListeningThroughADescriptorFlood) {
    Root = CoreTest_TempDir("root");
    // The server runs as a process of its own because the descriptor limit applies to a whole
    // process, and 64 would starve the test as well.
    ChildProcess peer;
    ASSERT_TRUE(
        peer.Start({"prlimit", "--nofile=64:64",
                    std::string(HOST_BINARY_DIR) + "/tests/net/net_webserver_peer", Root, "0"}));
    // Waits for the peer's first line. The peer prints it once it listens, so the flood cannot
    // come too early.
    std::string line = peer.ReadLine();
    ASSERT_EQ(0u, line.rfind("PORT ", 0)) << line;
    // Drops the five characters of "PORT " and the line end: "PORT 40123\n" gives "40123".
    std::string port = line.substr(5, line.find_first_of("\r\n") - 5);
    // The flood asks for 100 connections against 64 descriptors. The second round shows that the
    // server got its descriptors back after the first.
    for (int round = 0; round < 2; round++) {
        // "refused status seconds"
        std::string out =
            CoreTest_RunCommand(Python() + " " + Quote(Tool()) + " flood " + port + " 100");
        std::istringstream in(out);
        int refused = -1;
        std::string status;
        // If the output ends before its third word this value stays, so a client that failed does
        // not pass for a fast one.
        double seconds = 99;
        in >> refused >> status >> seconds;
        EXPECT_EQ("200", status) << "round " << round << ": " << out;
        EXPECT_LT(seconds, 2.0) << "round " << round << ": " << out;
    }
    // The end of its standard input is what makes the peer leave its loop, finish the server and
    // exit.
    close(peer.In);
    // The old number may soon belong to another open file, so it must not be kept as if it were
    // still the pipe.
    peer.In = -1;
    EXPECT_EQ(0, peer.Wait());
}

// Opens a connection and sends nothing, so it simply takes up one place in the server. The caller
// closes the descriptor. A failed connect gives -1 and leaves nothing open.
int ConnectTo(int32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr *)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Past the connection limit a connection is closed at once, without
// disturbing those already open; room comes back as they end.
TEST_F(WebServerTest, ClosesConnectionsPastTheLimitAtOnce) {
    Server.Config.ConnectionLimit = 2;
    Serve(1);
    int held[2] = {ConnectTo(Port), ConnectTo(Port)};
    ASSERT_GE(held[0], 0);
    ASSERT_GE(held[1], 0);
    // connect returns once the system has completed the connection, which can be before the server
    // has accepted it. The limit is reached only when both are counted.
    for (int i = 0; i < 2000 && Server.Connections.load() < 2; i++) usleep(1000);
    ASSERT_EQ(2, Server.Connections.load());
    RawResult refused = RawSend(Port, {"GET /echo/third HTTP/1.1\\r\\n\\r\\n"}, 0, 2);
    EXPECT_EQ(0, refused.Status) << "closed at once";
    EXPECT_EQ("", refused.Data);
    std::string line = "GET /echo/held HTTP/1.1\r\n\r\n";
    // This goes straight to the socket and not through the client, so the line ends are real ones.
    ASSERT_EQ((ssize_t)line.size(), write(held[0], line.data(), line.size()));
    // Zeroed and read one byte short, so the text is terminated whatever arrives. The comparison
    // below covers the 15 characters of the status line.
    char answer[256] = {};
    ASSERT_GT(read(held[0], answer, sizeof(answer) - 1), 0);
    EXPECT_EQ(0, strncmp(answer, "HTTP/1.1 200 OK", 15)) << answer;
    close(held[0]);
    close(held[1]);
    // The server has to notice both closes first, otherwise the next connection would still be
    // over the limit.
    for (int i = 0; i < 2000 && Server.Connections.load() > 0; i++) usleep(1000);
    RawResult served = RawSend(Port, {"GET /echo/after HTTP/1.1\\r\\n\\r\\n"});
    EXPECT_NE(std::string::npos, served.Data.find("GET /echo/after")) << served.Data;
}

// ---------------------------------------------------------------------------
// curl and nginx

TEST_F(WebServerTest, CurlReusesTheConnectionOnlyWithOptionAndHeader) {
    // Option is the server's setting and Header says whether the client asks. Only both together
    // keep the connection: an HTTP/1.1 request without the header is closed after its answer.
    struct Row {
        int32_t Option;
        bool Header;
        bool Reused;
    } rows[] = {{1, true, true}, {1, false, false}, {0, true, false}, {0, false, false}};
    for (const Row &row : rows) {
        // Ends the previous row's server, so that the next one starts with the new option. In the
        // first row there is nothing to end yet.
        TestServer_Finish(&Server);
        Serve(row.Option);
        // Both addresses go to a single curl, since two processes could not share a connection.
        // curl writes its notes on connections to standard error, which is why that stream is
        // merged in.
        std::string command = "curl -sv --http1.1 " +
                              std::string(row.Header ? "-H 'Connection: Keep-Alive' " : "") +
                              Url("/echo/1") + " " + Url("/echo/2") + " 2>&1";
        std::string out = CoreTest_RunCommand(command);
        EXPECT_EQ(row.Reused, out.find("Re-using existing connection") != std::string::npos)
            << row.Option << row.Header << "\n"
            << out;
        EXPECT_NE(std::string::npos, out.find("GET /echo/2")) << out;
    }
}

TEST_F(WebServerTest, StreamsSixtyFourMebibytesToASlowReaderIntact) {
    Serve();
    const uint64_t size = 64ull << 20;
    // The client works out the expected result from the size alone, so the 64 MiB never have to be
    // held in this process, where they would spoil the memory figure.
    std::string expected =
        CoreTest_RunCommand(Python() + " " + Quote(Tool()) + " pattern " + std::to_string(size));
    ChildProcess reader;
    ASSERT_TRUE(reader.Start({Python(), Tool(), "slowread", std::to_string(Port),
                              "/stream/" + std::to_string(size), "65536", "10"}));
    std::atomic<bool> done{false};
    // A plain integer is enough: only the watching thread writes it, and it is read after the
    // join.
    int64_t most = 0;
    std::thread watch([&] {
        while (!done.load()) {
            // The server shares this process, so these figures include its buffers. A sample every
            // 20 ms while the reader dawdles catches data piling up on the write side.
            MemoryStatistics statistics;
            Memory_GetStatistics(&statistics);
            most = std::max<int64_t>(most, (int64_t)statistics.BytesInUse);
            usleep(20000);
        }
    });
    // Blocks until the reader has its result, so the samples span the transfer.
    std::string line = reader.ReadLine();
    done = true;
    watch.join();
    // The first 64 characters leave out the line end that the command printed.
    EXPECT_EQ("200 " + std::to_string(size) + " " + expected.substr(0, 64), line);
    // The write side holds at most 1 MiB; nothing else grows with the body.
    EXPECT_LT(most, 8ll << 20) << "bytes in use at most";
}

// One request on a fresh connection, answered until the server closes;
// empty when it dropped the connection without a word.
std::string AskOnce(int32_t port, const std::string &request) {
    // A socket in this process spares the start of a client for each request, which counts with
    // ten rounds of rows. The flag keeps the descriptor out of programs started meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no socket";
    // Limits each read to 10 s, so a connection the server wrongly keeps open fails the test
    // instead of hanging it.
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // MSG_NOSIGNAL turns a connection closed early into a failed send instead of a signal that
    // would end the test program. A short send counts as failed and leaves the answer empty.
    if (connect(fd, (sockaddr *)&address, sizeof(address)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
        char buffer[65536];
        // 0 means that the server closed and a negative value an error or the timeout. Both end
        // the loop, and what was read until then is returned.
        for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, n);
    }
    close(fd);
    return answer;
}

// Closed connections come back for later accepts: nothing of an earlier
// one (its headers, its answer's headers, bytes left in its buffers, a
// large body, a fault) shows in the next answer.
TEST_F(WebServerTest, AnswersEachConnectionAloneWhileClosedOnesAreReused) {
    Serve();
    std::string big = CoreTest_ReadFile(Root + "/big.bin");
    // The order of the rows matters: each comes after one that could leave something behind, such
    // as a plain file after a range or an echo after an answer with its own headers.
    struct Row {
        const char *Name;
        std::string Request;
        std::string Head;  // the answer starts so; empty: dropped unanswered
        std::string Body;
        const char *Absent;  // a header the answer must not carry, or nullptr
    } rows[] = {
        {"range", "GET /hundred.txt HTTP/1.1\r\nRange: bytes=0-5\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\n", "ABCDEF", nullptr},
        {"whole after a range", "GET /hundred.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ"
         "ABCDEFGHIJKLMNOPQRSTUV",
         "Content-Range"},
        {"own headers", "GET /headers HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "ok", nullptr},
        {"echo after own headers", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\n", "POST /echo\nabc", "X-First"},
        {"large body", "GET /big.bin HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", big, nullptr},
        {"dropped with bytes left",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nGET /echo/left HTTP/1.1\r\n\r\n",
         "", "", nullptr},
        {"after a drop", "GET /echo/after HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "GET /echo/after\n", nullptr},
    };
    // Repeating the list lets the first row follow the last as well, and gives closed connections
    // many chances to be used again.
    for (int round = 0; round < 10; round++) {
        for (const Row &row : rows) {
            std::string answer = AskOnce(Port, row.Request);
            if (row.Head.empty()) {
                EXPECT_EQ("", answer) << row.Name;
                continue;
            }
            EXPECT_EQ(0u, answer.find(row.Head)) << row.Name << "\n" << answer.substr(0, 300);
            size_t body = answer.find("\r\n\r\n");
            ASSERT_NE(std::string::npos, body) << row.Name;
            // Compared to the end of the answer, so extra bytes fail too. The check is on a truth
            // value, because a failed comparison of strings would print a megabyte.
            EXPECT_TRUE(answer.compare(body + 4, std::string::npos, row.Body) == 0)
                << row.Name << ": " << answer.size() - body - 4 << " body bytes";
            if (row.Absent != nullptr) {
                // Only the part before the blank line is searched, so the same text in a body
                // would not count.
                EXPECT_EQ(std::string::npos, answer.substr(0, body).find(row.Absent))
                    << row.Name << "\n"
                    << answer.substr(0, body);
            }
        }
    }
}

TEST_F(WebServerTest, AnswersRangesAsNginxDoes) {
    Serve();
    // nginx on a port of its own choosing: a guessed neighbour of ours may
    // be taken by another test's server.
    NginxServer nginx;
    NginxConfig config;
    config.Root = Root;
    ASSERT_TRUE(nginx.Start(CoreTest_TempDir("nginx"), config)) << nginx.ErrorLog();
    std::string nginxPort = std::to_string(nginx.Port);
    // The same range can mean different things for the two files: "100-" starts past the end of
    // the hundred bytes but inside the large file, and "-500" is longer than the small file only.
    const char *ranges[] = {"0-0", "10-", "0-1000", "-30", "-500", "100-", "99-99", "50-60"};
    for (const char *file : {"/hundred.txt", "/big.bin"}) {
        for (const char *range : ranges) {
            auto fetch = [&](const std::string &port) {
                std::string base =
                    "curl -s -r " + std::string(range) + " http://127.0.0.1:" + port + file;
                std::string head = CoreTest_RunCommand(
                    base +
                    " -o /dev/null -w '%{http_code} %{size_download} %header{content-range}'");
                // nginx explains a 416 in a page of its own: compare the rest.
                if (head.rfind("416 ", 0) == 0)
                    return "416 " + head.substr(head.find(' ', 4) + 1);
                // A second request for the same range, since the first threw its body away. The
                // checksum compares the bytes without printing them.
                std::string sha = CoreTest_RunCommand(base + " | sha256sum");
                return head + " " + sha;
            };
            EXPECT_EQ(fetch(nginxPort), fetch(std::to_string(Port))) << file << " " << range;
        }
    }
}

// The resident size of a process in KiB.
int64_t ResidentKiB(pid_t pid) {
    std::string status = CoreTest_ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // The number starts after the six characters of the name. stoll skips the blanks before it and
    // stops at the unit. Without such a line the result is -1.
    return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}

TEST_F(WebServerTest, ServesWrkOnKeptConnectionsWithoutErrorsOrGrowth) {
    if (access("/usr/bin/wrk", X_OK) != 0)
        GTEST_SKIP() << "wrk is not installed (scripts/packages.txt)";
    Root = CoreTest_TempDir("root");
    CoreTest_WriteFile(Root + "/kib.html", std::string(1024, 'k'));
    ChildProcess peer;
    // Freed blocks go back at once, so the resident size shows what is held.
    const char *asan = getenv("ASAN_OPTIONS");
    // The two settings are put behind whatever the environment already brings, so existing options
    // stay in force for the peer.
    std::string options = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ASSERT_TRUE(peer.Start(
        {std::string(HOST_BINARY_DIR) + "/tests/net/net_webserver_peer", Root, "0", "keepalive"},
        {options}));
    std::string line = peer.ReadLine();
    ASSERT_EQ(0u, line.rfind("PORT ", 0)) << line;
    std::string url =
        "http://127.0.0.1:" + line.substr(5, line.find_first_of("\r\n") - 5) + "/kib.html";
    // The peer answers each line with the bytes its allocator holds.
    auto inUse = [&peer]() -> int64_t {
        // One line end is a complete line to the peer and asks for one reply. It holds the reply
        // until the connections are gone or its wait is over.
        if (write(peer.In, "\n", 1) != 1)
            return -1;
        std::string reply = peer.ReadLine();
        // Every failure becomes -1, which the check for more than 0 after each run catches.
        return reply.rfind("INUSE ", 0) == 0 ? std::stoll(reply.substr(6)) : -1;
    };
    std::vector<int64_t> resident;
    // The first run's figure is the base for the later comparison. It already includes what the
    // server sets aside once for reuse, so only growth with further requests remains, and 64 KiB
    // of that is allowed between the first and third run.
    std::vector<int64_t> held;
    for (int run = 0; run < 3; run++) {
        std::string out = CoreTest_RunCommand(
            "wrk -t2 -c64 -d5s --timeout 30s -H 'Connection: Keep-Alive' " + url + " 2>&1");
        // wrk prints this line and the next one only when there was such a failure.
        EXPECT_EQ(std::string::npos, out.find("Socket errors")) << out;
        EXPECT_EQ(std::string::npos, out.find("Non-2xx")) << out;
        // Proves that wrk ran to its summary, since the two checks before it would also pass on
        // empty output.
        EXPECT_NE(std::string::npos, out.find("Requests/sec")) << out;
        // The resident size is only printed, because it also depends on what the allocator keeps
        // for itself. The test is decided by the allocated bytes.
        resident.push_back(ResidentKiB(peer.Pid));
        held.push_back(inUse());
        ASSERT_GT(held.back(), 0);
    }
    printf("after each run: resident %lld, %lld, %lld KiB; allocated %lld, %lld, %lld bytes\n",
           (long long)resident[0], (long long)resident[1], (long long)resident[2],
           (long long)held[0], (long long)held[1], (long long)held[2]);
    // The allocator's own count, which the sanitizers keep too, taken with
    // no connection open: what the server holds does not grow with the
    // requests served.
    EXPECT_LE(held[2] - held[0], 64 << 10) << held[0] << " " << held[2];
    // The peer sees the end of its input, finishes its server and exits, and its exit status is
    // checked last.
    close(peer.In);
    peer.In = -1;
    EXPECT_EQ(0, peer.Wait());
}

}  // namespace
