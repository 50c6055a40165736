// Page script's HTTP requests through "ORB.HttpRequest" as the host's class
// library answers it, against nginx (static files with Last-Modified and
// If-Modified-Since, a slow location) and python3's http.server (no ranges;
// a POST handler of ours that answers how many bytes came): downloads into
// files and memory, the cache's 304, validation, busy starts, aborts, the
// byte-range mismatch, post data, header injection and the wait that must
// not wait for our own server.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/httprequest.h"
#include "app/skinapp.h"
#include "core/dictionary.h"
#include "platform/thread.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/interop_invoke.h"
#include "support/peerservers.h"
#include "support/testfiles.h"

namespace {

// SetUp subscribes to these names and TearDown unsubscribes from them, both by walking this one
// array, so a name added here is also removed again.
const char *const kNames[] = {"Start", "HeaderDone", "Validate", "Complete"};

// The codes start at -1 so that a key the notification did not carry can be told from a real zero:
// an aborted request completes with httpCode 0, while an event without a dictionary keeps -1.
struct Event {
    std::string Name;
    int32_t HttpCode = -1, ErrorCode = -1, ErrorCodeEx = -1;
};

// Record of what one request instance reported, in order of arrival. The fixture hands its address
// to the notification center, so the object must stay where it is while observers are registered;
// New() empties it by assignment instead of replacing it.
struct Events {
    std::string Sender;
    std::vector<Event> List;
    int Count(const char *name) const {
        int n = 0;
        for (const Event &e : List) n += e.Name == name;
        return n;
    }
    // Searches from the newest event back. The test i-- > 0 compares before it decrements, so an
    // empty list gives nullptr without the unsigned index wrapping into an access. The pointer
    // leads into List and is stale after the next push_back, so fetch it again after pumping.
    const Event *Last(const char *name) const {
        for (size_t i = List.size(); i-- > 0;)
            if (List[i].Name == name)
                return &List[i];
        return nullptr;
    }
};

// Observer for all four names; context is the fixture's Seen. It returns 1 whether or not it
// records the event.
int OnRequestEvent(void *context, const char *, const char *name, const char *sender,
                   Dictionary *info) {
    Events *events = (Events *)context;
    // The observers hear every instance of the class, so events are told apart by the sender's
    // instance ID. Once a test has made a second instance, late events of the first are dropped
    // here and cannot upset the counts.
    if (events->Sender != sender)
        return 1;
    Event e;
    e.Name = name;
    if (info != nullptr) {
        Dictionary_GetInt32(info, "httpCode", &e.HttpCode);
        Dictionary_GetInt32(info, "errorCode", &e.ErrorCode);
        Dictionary_GetInt32(info, "errorCodeEx", &e.ErrorCodeEx);
    }
    events->List.push_back(e);
    return 1;
}

std::string OwnServerUrl;  // what the test names as our own server

// Copies the URL, cut to size, and answers 0 while none is set. Being a plain function without a
// context argument, it takes the URL from a global, which TearDown has to clear.
int TestOwnServer(char *out, int32_t size) {
    snprintf(out, (size_t)size, "%s", OwnServerUrl.c_str());
    return !OwnServerUrl.empty();
}

// Run with the port as first argument and the directory to serve as second. A POST is answered
// with the body's length in decimal, a colon and the body in hex, so both count and content can be
// checked: the bytes 00 00 00 come back as "3:000000". GET is left to SimpleHTTPRequestHandler,
// which ignores a Range header and sends the whole file with 200.
const char kPythonServer[] =
    "import http.server, os, sys\n"
    "class Handler(http.server.SimpleHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))\n"
    "        reply = ('%d:%s' % (len(body), body.hex())).encode()\n"
    "        self.send_response(200)\n"
    "        self.send_header('Content-Length', str(len(reply)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(reply)\n"
    "    def log_message(self, *args):\n"
    "        pass\n"
    "os.chdir(sys.argv[2])\n"
    "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()\n";

// Each test gets a fresh directory, its own nginx and observers on the request events. A test
// makes an instance with New(), configures it with Set() and Call(), and drives it with Pump(),
// because completions arrive only while the main thread processes them or waits for the request.
// Python is started just by the test that needs it.
class HttpRequestTest : public CoreTest {
   protected:
    HttpRequestTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("httprequest");
        Root = Dir + "/root";
        mkdir(Root.c_str(), 0755);
        mkdir((Dir + "/nginx").c_str(), 0755);
        mkdir((Dir + "/out").c_str(), 0755);
        // Large enough that a download through the rate-limited location is still running when a
        // test starts it twice or aborts it. The tests repeat the size as a literal 200000, and
        // 199997 as the offset of the last three bytes, so change them together.
        Source = CoreTest_PatternBytes(200000, 7);
        CoreTest_WriteFile(Root + "/data.bin", Source);
        // A past time the copy must take over (Last-Modified).
        ASSERT_EQ(0,
                  system(("touch -d '2021-03-04 05:06:07 UTC' '" + Root + "/data.bin'").c_str()));
        NginxConfig config;
        config.Root = Root;
        config.SlowRate = "100k";
        ASSERT_TRUE(Nginx.Start(Dir + "/nginx", config)) << Nginx.ErrorLog();
        // The three host functions have to be in place while Interop_AddHostLibraries runs. They
        // are taken out again right after it, and the instances New() makes later work without
        // them.
        ASSERT_EQ(1, Interop_SetHostClassLibrary(Host_LoadClassLibrary, Host_UnloadClassLibrary,
                                                 Host_CreateClassInstance));
        ASSERT_EQ(1, Interop_AddHostLibraries());
        Interop_SetHostClassLibrary(NULL, NULL, NULL);
        for (const char *name : kNames)
            NotificationCenter_AddObserver("HttpRequest", name, &Seen, OnRequestEvent);
    }
    // The observers go first, so that whatever the released instances still report does not reach
    // Seen. Then the instances are released and processed, and only after that do the servers stop
    // and the directory they serve from disappear. The base class is torn down last, mirroring
    // SetUp.
    void TearDown() override {
        for (const char *name : kNames)
            NotificationCenter_RemoveObserver("HttpRequest", name, &Seen, OnRequestEvent);
        for (const std::string &id : Ids) Interop_ReleaseInstance(id.c_str());
        // Releasing an instance does not finish its end by itself; a few rounds of processing let
        // it complete, as the clean-up test at the bottom also relies on.
        for (int i = 0; i < 10; i++) Interop_Process();
        // The function is set for the whole process, not per instance, so it is taken back here
        // for the tests that follow.
        HttpRequest_SetOwnServerFunction(NULL);
        OwnServerUrl.clear();
        Nginx.Stop();
        PeerServers_Stop(Python);
        CoreTest_RemoveAll(Dir);
        CoreTest::TearDown();
    }
    // Makes an instance, notes its ID for TearDown and points Seen at it. The event counts
    // therefore restart at zero with each call, and a test that makes a second instance can no
    // longer observe the first.
    std::string New() {
        char id[INTEROP_INSTANCEIDSIZE] = "";
        EXPECT_EQ(1, Interop_NewInstance("ORB.HttpRequest", id, 0, nullptr, nullptr));
        Ids.push_back(id);
        Seen = Events();
        Seen.Sender = id;
        return id;
    }
    // Drops the ok flag, so a test sees just the JSON answer. EveryMethodAnswers calls
    // InteropTest_Invoke itself because it has to check the flag too.
    std::string Call(const std::string &id, const std::string &json) {
        int ok = 0;
        return InteropTest_Invoke(id.c_str(), json, &ok);
    }
    // Sends a method with a single argument, getters such as getHeaderValue included. jsonValue is
    // pasted in as JSON text: numbers and booleans go as they are, strings need their quotes, so
    // ("setType", "type", "2") becomes {"method":"setType","type":2}.
    std::string Set(const std::string &id, const char *method, const char *key,
                    const std::string &jsonValue) {
        return Call(
            id, std::string("{\"method\":\"") + method + "\",\"" + key + "\":" + jsonValue + "}");
    }
    // Adds quotes but escapes nothing, so the text must not contain quotes, backslashes or control
    // characters. The URLs and temporary paths used here have none.
    static std::string Quoted(const std::string &text) { return "\"" + text + "\""; }
    // Pumps as the main tick does until count "Complete" events came.
    void Pump(int count, const char *name = "Complete") {
        // count is the total since New(), not the number of further events: a second run on the
        // same instance needs Pump(2). The number of rounds is limited, so a request that never
        // reports fails the test instead of hanging it.
        for (int i = 0; i < 3000 && Seen.Count(name) < count; i++) {
            Interop_Process();
            Thread_WaitForWakeFor(10);
        }
        // Equality also catches a surplus event, such as two completions for one run. A failed
        // ASSERT leaves just this helper; the calling test goes on.
        ASSERT_EQ(count, Seen.Count(name));
    }
    // The port is chosen first, because it goes to the script as an argument. Waiting until the
    // server listens keeps the first request from being refused while Python is still starting.
    void StartPython() {
        PythonPort = PeerServers_FreePort();
        CoreTest_WriteFile(Dir + "/server.py", kPythonServer);
        ASSERT_TRUE(Python.Start(
            {"/usr/bin/python3", Dir + "/server.py", std::to_string(PythonPort), Root}));
        ASSERT_TRUE(PeerServers_WaitListening(PythonPort, Python));
    }
    // Modification time in whole seconds since 1970, as text. The trailing newline is removed so
    // that the result can be compared and also put into a "touch -d @" command.
    std::string Stat(const std::string &path) {
        std::string seconds = CoreTest_RunCommand("stat -c %Y '" + path + "'");
        while (!seconds.empty() && seconds.back() == '\n') seconds.pop_back();
        return seconds;
    }
    std::string Dir, Root, Source;
    NginxServer Nginx;
    ChildProcess Python;
    int PythonPort = 0;
    // Everything in this list is released by TearDown, so a test that releases an instance itself
    // has to take it out.
    std::vector<std::string> Ids;
    Events Seen;
};

// Three runs on one instance: a full download, one answered from the cache, and one with the cache
// off. The events add up across them, hence Pump(1), Pump(2) and Pump(3).
TEST_F(HttpRequestTest, AFileDownloadTakesLastModifiedAndTheCacheGets304) {
    const std::string id = New();
    const std::string out = Dir + "/out/data.bin";
    // A new instance has the cache on without being told, which the second run depends on.
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"getUseCache\"}"));
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "setUrl", "url", Quoted(Nginx.Url("/data.bin"))));
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "setFileName", "fileName", Quoted(out)));
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"start\"}"));
    Pump(1);
    const Event *complete = Seen.Last("Complete");
    EXPECT_EQ(200, complete->HttpCode);
    EXPECT_EQ(0, complete->ErrorCode);
    EXPECT_EQ(1, Seen.Count("Start"));
    EXPECT_EQ(200, Seen.Last("HeaderDone")->HttpCode);
    {
        std::string got = CoreTest_ReadFile(out);
        // Finds the first differing byte for the failure message. The comparison uses EXPECT_TRUE
        // because EXPECT_EQ would print both 200000-byte strings. If the file is merely cut short,
        // the position equals its size.
        size_t at = 0;
        while (at < got.size() && at < Source.size() && got[at] == Source[at]) at++;
        EXPECT_TRUE(Source == got) << "size " << got.size() << " differs at " << at;
    }
    EXPECT_FALSE(CoreTest_FileExists(out + ".partial"));
    EXPECT_EQ(Stat(Root + "/data.bin"), Stat(out));
    EXPECT_EQ("{\"returnValue\":200000}", Call(id, "{\"method\":\"getContentLength\"}"));

    // Unchanged on the server: 304, and our copy (marked, same time) stays.
    const std::string time = Stat(out);
    CoreTest_WriteFile(out, "marked");
    // Writing "marked" gave the file the current time. The old time has to be restored, since it
    // is what the request sends as If-Modified-Since and what nginx compares with its own file.
    ASSERT_EQ(0, system(("touch -d @" + time + " '" + out + "'").c_str()));
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"start\"}"));
    Pump(2);
    complete = Seen.Last("Complete");
    EXPECT_EQ(304, complete->HttpCode);
    EXPECT_EQ(0, complete->ErrorCode);
    // The marker differs from the server's content, so a needless download would show here even if
    // the codes looked right.
    EXPECT_EQ("marked", CoreTest_ReadFile(out));
    EXPECT_EQ(time, Stat(out));
    // The header went out in the form nginx compares.
    EXPECT_EQ("{\"returnValue\":\"Thu, 04 Mar 2021 05:06:07 GMT\"}",
              Set(id, "getHeaderValue", "name", "\"If-Modified-Since\""));
    // Without the cache the whole file comes again.
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "setUseCache", "useCache", "false"));
    // The marked copy still carries the matching time, so just the switched-off cache can make the
    // server send the whole file now.
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"start\"}"));
    Pump(3);
    EXPECT_EQ(200, Seen.Last("Complete")->HttpCode);
    {
        std::string got = CoreTest_ReadFile(out);
        size_t at = 0;
        while (at < got.size() && at < Source.size() && got[at] == Source[at]) at++;
        EXPECT_TRUE(Source == got)
            << "size " << got.size() << " differs at " << at << " " << got.substr(0, 8);
    }
}

TEST_F(HttpRequestTest, ValidationFalseErasesTheFileAndThePartialFile) {
    const std::string id = New();
    const std::string out = Dir + "/out/data.bin";
    // An existing file at the target shows that a rejected download removes that one as well, not
    // just the partial file.
    CoreTest_WriteFile(out, "an older copy");
    Set(id, "setUrl", "url", Quoted(Nginx.Url("/data.bin")));
    Set(id, "setFileName", "fileName", Quoted(out));
    // With the cache off, the older copy's time plays no part in the request and the body is sure
    // to be fetched.
    Set(id, "setUseCache", "useCache", "false");
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "setValidate", "validate", "true"));
    // Not waiting: refused, and nothing happens.
    EXPECT_EQ("{\"returnValue\":false}", Set(id, "validate", "successful", "true"));
    Call(id, "{\"method\":\"start\"}");
    // Here the download is finished but undecided: the data sits in the ".partial" file and
    // "Complete" is held back until script calls validate.
    Pump(1, "Validate");
    EXPECT_EQ(0, Seen.Count("Complete"));
    for (int i = 0; i < 20; i++) Interop_Process();
    EXPECT_EQ(0, Seen.Count("Complete"));  // waits for script
    EXPECT_TRUE(CoreTest_FileExists(out + ".partial"));
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "validate", "successful", "false"));
    // No pumping in between: validate delivers "Complete" before it returns.
    ASSERT_EQ(1, Seen.Count("Complete"));
    // The server did answer 200, yet a failed run reports 963 as its HTTP code, here as after a
    // refused connection or a range mismatch. The reason is in the error code, which is 964 for a
    // rejected validation.
    EXPECT_EQ(963, Seen.Last("Complete")->HttpCode);
    EXPECT_EQ(964, Seen.Last("Complete")->ErrorCode);
    EXPECT_FALSE(CoreTest_FileExists(out));
    EXPECT_FALSE(CoreTest_FileExists(out + ".partial"));
    // The decision is taken once; afterwards the request no longer waits and validate is refused
    // as it was before the start.
    EXPECT_EQ("{\"returnValue\":false}", Set(id, "validate", "successful", "true"));

    // validate(true) keeps it.
    Call(id, "{\"method\":\"start\"}");
    Pump(2, "Validate");
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "validate", "successful", "true"));
    EXPECT_EQ(200, Seen.Last("Complete")->HttpCode);
    EXPECT_TRUE(Source == CoreTest_ReadFile(out));
}

// The slow location keeps the first request running while the second start and the setters are
// tried.
TEST_F(HttpRequestTest, ASecondStartIsAnswered400AndTheFirstCompletes) {
    const std::string id = New();
    Set(id, "setUrl", "url", Quoted(Nginx.Url("/slow/data.bin")));
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"start\"}"));
    EXPECT_EQ("{\"returnValue\":false}", Call(id, "{\"method\":\"start\"}"));
    // The refused start reports its own "Complete" before it returns, without a "Start". The
    // running request's completion is therefore the second one, which explains the Pump(2) further
    // down.
    ASSERT_EQ(1, Seen.Count("Complete"));
    EXPECT_EQ(400, Seen.Last("Complete")->HttpCode);
    // What the running request reads stays as it is.
    EXPECT_EQ("{\"returnValue\":false}", Set(id, "setUrl", "url", "\"http://127.0.0.1:1/\""));
    EXPECT_EQ("{\"returnValue\":false}", Set(id, "appendPostData", "postData", "\"AAAA\""));
    Pump(2);
    EXPECT_EQ(200, Seen.Last("Complete")->HttpCode);
    EXPECT_EQ(1, Seen.Count("Start"));
    // No file name was set, so the body was collected in memory, where getBodySize and getBody can
    // reach it.
    EXPECT_EQ("{\"returnValue\":200000}", Call(id, "{\"method\":\"getBodySize\"}"));
    // Body slices in Base64: "getBody" at the end fails, a long one is cut.
    const std::string tail = Source.substr(199997);
    // The expected text comes from the base64 tool, so it does not depend on the encoder under
    // test. Each byte is passed to printf as an octal escape, because the pattern may hold zeros,
    // quotes or percent signs that would not survive in a shell command.
    const std::string expected = CoreTest_RunCommand("printf '" + [&] {
        std::string escaped;
        char hex[8];
        // The loop variable has to be unsigned: a signed byte 0xE9 would be widened to a negative
        // int and printed as 37777777751 instead of 351.
        for (unsigned char c : tail) {
            snprintf(hex, sizeof(hex), "\\%03o", c);
            escaped += hex;
        }
        return escaped;
    }() + "' | base64 | tr -d '\\n'");
    EXPECT_EQ("{\"returnValue\":\"" + expected + "\"}",
              Call(id, "{\"method\":\"getBody\",\"offset\":199997,\"length\":100}"));
    EXPECT_EQ("{\"returnValue\":\"\"}",
              Call(id, "{\"method\":\"getBody\",\"offset\":200000,\"length\":1}"));
    // An empty URL is answered 400 too; one that leaves no URL once its
    // macros are expanded, 403 after "Start".
    const std::string other = New();
    EXPECT_EQ("{\"returnValue\":false}", Call(other, "{\"method\":\"start\"}"));
    EXPECT_EQ(400, Seen.Last("Complete")->HttpCode);
    EXPECT_EQ(0, Seen.Count("Start"));
    Set(other, "setUrl", "url", "\"{Header:X-Test,1}\"");
    // The macro is expanded after "Start" has gone out, so unlike the empty URL above this failure
    // leaves one "Start" behind, although the call itself answers false.
    EXPECT_EQ("{\"returnValue\":false}", Call(other, "{\"method\":\"start\"}"));
    EXPECT_EQ(403, Seen.Last("Complete")->HttpCode);
    EXPECT_EQ(1, Seen.Count("Start"));
    EXPECT_EQ("{\"returnValue\":true}", Call(other, "{\"method\":\"reset\"}"));
}

TEST_F(HttpRequestTest, AbortEndsARunningRequest) {
    const std::string id = New();
    EXPECT_EQ("{\"returnValue\":false}", Call(id, "{\"method\":\"abort\"}"));
    Set(id, "setUrl", "url", Quoted(Nginx.Url("/slow/data.bin")));
    Call(id, "{\"method\":\"start\"}");
    // A few rounds let the request get under way, without enough time for the slow body to finish.
    for (int i = 0; i < 5; i++) Interop_Process();
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"abort\"}"));
    ASSERT_EQ(1, Seen.Count("Complete"));
    // A real zero from the notification, not the -1 of a missing key. An abort is recognized by
    // its error code 956.
    EXPECT_EQ(0, Seen.Last("Complete")->HttpCode);
    EXPECT_EQ(956, Seen.Last("Complete")->ErrorCode);
    // Idle again: it can run once more, and a failure (nothing listens on
    // port 1) leaves nothing behind for the run after it.
    Set(id, "setUrl", "url", "\"http://127.0.0.1:1/\"");
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"start\"}"));
    // The abort already counted as the first completion.
    Pump(2);
    EXPECT_EQ(963, Seen.Last("Complete")->HttpCode);
    EXPECT_NE(0, Seen.Last("Complete")->ErrorCode);  // the socket's or the connect's code
    Set(id, "setUrl", "url", Quoted(Nginx.Url("/data.bin")));
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"start\"}"));
    Pump(3);
    EXPECT_EQ(200, Seen.Last("Complete")->HttpCode)
        << Seen.Last("Complete")->ErrorCode << " " << Seen.Last("Complete")->ErrorCodeEx;
}

TEST_F(HttpRequestTest, PythonsServerAnswersNoRangeAndCountsThePostedBytes) {
    StartPython();
    const std::string base = "http://127.0.0.1:" + std::to_string(PythonPort);
    const std::string id = New();
    Set(id, "setUrl", "url", Quoted(base + "/data.bin"));
    EXPECT_EQ("{\"returnValue\":true}",
              Call(id, "{\"method\":\"setByteRange\",\"start\":10,\"end\":19}"));
    EXPECT_EQ("{\"returnValue\":false}",
              Call(id, "{\"method\":\"setByteRange\",\"start\":10,\"end\":9}"));
    // Python answers the request for bytes 10 to 19 with the entire file and 200. The request must
    // not pass that off as the range: it ends with error 954.
    Call(id, "{\"method\":\"start\"}");
    Pump(1);
    EXPECT_EQ(954, Seen.Last("Complete")->ErrorCode);
    EXPECT_EQ(963, Seen.Last("Complete")->HttpCode);

    // New() turns Seen to this instance and empties it, so the counting starts at one again.
    const std::string post = New();
    Set(post, "setUrl", "url", Quoted(base + "/echo"));
    // Type 2 is sent as a POST, as the answer from do_POST below shows; the refused 9 leaves it in
    // place.
    EXPECT_EQ("{\"returnValue\":true}", Set(post, "setType", "type", "2"));
    EXPECT_EQ("{\"returnValue\":false}", Set(post, "setType", "type", "9"));
    // Post data is given in Base64. Four characters carry 24 bits, so "AAAA" is three zero bytes;
    // a lone "A" carries 6 bits, not even one byte, and is refused without adding anything to the
    // body.
    EXPECT_EQ("{\"returnValue\":true}", Set(post, "appendPostData", "postData", "\"AAAA\""));
    EXPECT_EQ("{\"returnValue\":false}", Set(post, "appendPostData", "postData", "\"A\""));
    Call(post, "{\"method\":\"start\"}");
    Pump(1);
    EXPECT_EQ(200, Seen.Last("Complete")->HttpCode);
    // "3:000000" in Base64: three zero bytes arrived.
    EXPECT_EQ("{\"returnValue\":\"MzowMDAwMDA=\"}",
              Call(post, "{\"method\":\"getBody\",\"offset\":0,\"length\":100}"));
}

// Lines of script's own never reach the request: every case that would add
// one is refused, and the header that is accepted arrives as it was given.
TEST_F(HttpRequestTest, HeaderValuesThatWouldAddLinesAreRefused) {
    const std::string id = New();
    // The texts are pasted into the call unchanged, so "\\r" in C++ is the escape \r in JSON and
    // becomes a real carriage return only in the parser. The accepted case has to stay last,
    // because the code after the loop expects its value.
    struct Case {
        const char *Name, *Value;  // JSON texts
        const char *Answer;
    } cases[] = {
        {"\"X-Test\"", "\"a\\r\\nX-Injected: 1\"", "false"},
        {"\"X-Test\"", "\"a\\nb\"", "false"},
        {"\"X-Test\"", "\"a\\rb\"", "false"},
        {"\"X-Test\"", "\"a\\u0000b\"", "false"},
        {"\"X-Te\\u0000st\"", "\"a\"", "false"},
        {"\"X-Injected: 1\\r\\nX-Test\"", "\"a\"", "false"},
        {"\"X-Te:st\"", "\"a\"", "false"},
        {"\"\"", "\"a\"", "false"},
        {"\"X-Test\"", "\"kept value\"", "true"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::string("{\"returnValue\":") + c.Answer + "}",
                  Call(id, std::string("{\"method\":\"setHeaderValue\",\"name\":") + c.Name +
                               ",\"value\":" + c.Value + "}"))
            << c.Name << " " << c.Value;
    EXPECT_EQ("{\"returnValue\":\"kept value\"}", Set(id, "getHeaderValue", "name", "\"X-Test\""));
    Set(id, "setUrl", "url", Quoted(Nginx.Url("/data.bin")));
    Call(id, "{\"method\":\"start\"}");
    Pump(1);
    // nginx logs a request when it is done with it, which can be after the client has seen the
    // end, so the line is waited for.
    std::vector<NginxLogLine> log = Nginx.WaitLog(1);
    ASSERT_EQ(1u, log.size());
    // The first field is the header as script set it. nginx writes a dash for a variable without a
    // value, so the second field was not sent.
    EXPECT_EQ("kept value -", log[0].Rest);
    // After a run headerExists looks at what the server answered: Last-Modified is there, while
    // X-Test, which was merely sent, is not.
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "headerExists", "name", "\"Last-Modified\""));
    EXPECT_EQ("{\"returnValue\":false}", Set(id, "headerExists", "name", "\"X-Test\""));
}

// Waiting blocks the main thread, which is the one our own server answers
// on: such a wait is refused at once. Any other wait ends with the request.
TEST_F(HttpRequestTest, WaitForRequestRefusesOurOwnServer) {
    HttpRequest_SetOwnServerFunction(TestOwnServer);
    // nginx plays the part of our own server here. The loop names it by address and by
    // "localhost", and both must be recognized, so comparing the URLs as text would not do.
    OwnServerUrl = Nginx.Url("/");
    const std::string id = New();
    for (const std::string &url :
         {Nginx.Url("/slow/data.bin"), Nginx.Url("/slow/data.bin", false, "localhost")}) {
        SCOPED_TRACE(url);
        Set(id, "setUrl", "url", Quoted(url));
        // Starting such a request is allowed; just the blocking wait is refused.
        EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"start\"}"));
        EXPECT_EQ("{\"returnValue\":false}", Call(id, "{\"method\":\"waitForRequest\"}"));
        // The URL cannot be changed while a request runs, so it has to be ended before the next
        // round calls setUrl.
        EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"abort\"}"));
    }
    // Same address, different port: nginx no longer counts as our own server, and the wait goes
    // through.
    OwnServerUrl = "http://127.0.0.1:1/";
    Set(id, "setUrl", "url", Quoted(Nginx.Url("/data.bin")));
    Call(id, "{\"method\":\"start\"}");
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"waitForRequest\"}"));
    // Checked without Pump: the wait itself has processed the request up to its "Complete".
    EXPECT_EQ(200, Seen.Last("Complete")->HttpCode);
    // With validation on it returns once the request no longer runs.
    Set(id, "setValidate", "validate", "true");
    Call(id, "{\"method\":\"start\"}");
    // The wait must not hold out for "Complete" here. Script has to call validate for that, and it
    // cannot while this call blocks its thread.
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"waitForRequest\"}"));
    EXPECT_EQ(1, Seen.Count("Validate"));
    EXPECT_EQ("{\"returnValue\":true}", Set(id, "validate", "successful", "true"));
}

// Every method answers a "returnValue" of its type; one with an argument
// missing still answers (the zero value) and reports the call as failed.
TEST_F(HttpRequestTest, EveryMethodAnswers) {
    const std::string id = New();
    // The rows run in order on one instance, and each sees what the earlier ones left: getType
    // gives 1, then 5 after setType. Insert new rows with that in mind.
    struct Row {
        const char *Call;    // JSON members after "method"
        const char *Answer;  // the returnValue's JSON
        // Whether the call itself went through. A value that is refused, such as type 0, answers
        // false with 1 here; just the rows with a missing argument have 0.
        int Ok;
    } rows[] = {
        {"\"getUseCache\"", "true", 1},
        {"\"setUseCache\",\"useCache\":false", "true", 1},
        {"\"setUseCache\"", "false", 0},
        {"\"getValidate\"", "false", 1},
        {"\"setValidate\",\"validate\":false", "true", 1},
        {"\"getType\"", "1", 1},
        {"\"setType\",\"type\":5", "true", 1},
        {"\"getType\"", "5", 1},
        {"\"setType\",\"type\":0", "false", 1},
        {"\"getLimitBodySize\"", "0", 1},
        {"\"setLimitBodySize\",\"limitBodySize\":1000", "true", 1},
        {"\"getLimitBodySize\"", "1000", 1},
        {"\"setLimitBodySize\",\"limitBodySize\":-1", "false", 1},
        {"\"setUrl\",\"url\":\"http://127.0.0.1:1/a\"", "true", 1},
        {"\"getUrl\"", "\"http://127.0.0.1:1/a\"", 1},
        {"\"setFileName\",\"fileName\":\"x.bin\"", "true", 1},
        {"\"getFileName\"", "\"x.bin\"", 1},
        {"\"setFileName\"", "false", 0},
        {"\"getCleanup\"", "false", 1},
        {"\"setCleanup\",\"cleanup\":true", "true", 1},
        {"\"getCleanup\"", "true", 1},
        {"\"getTimeout\"", "15", 1},
        {"\"setTimeout\",\"timeout\":3", "true", 1},
        {"\"getTimeout\"", "3", 1},
        {"\"setTimeout\",\"timeout\":0", "false", 1},
        {"\"getHttpCode\"", "0", 1},
        {"\"getContentLength\"", "0", 1},
        {"\"getFilePosition\"", "0", 1},
        {"\"getBodySize\"", "0", 1},
        {"\"validate\",\"successful\":true", "false", 1},
        {"\"abort\"", "false", 1},
        {"\"clearPostData\"", "true", 1},
        {"\"appendPostData\",\"postData\":\"QUJD\"", "true", 1},
        {"\"appendPostData\"", "false", 0},
        {"\"setByteRange\",\"start\":5,\"end\":0", "true", 1},
        {"\"setByteRange\",\"start\":-1,\"end\":0", "false", 1},
        {"\"setByteRange\",\"start\":5", "false", 0},
        {"\"headerExists\",\"name\":\"Date\"", "false", 1},
        {"\"setHeaderValue\",\"name\":\"X-A\",\"value\":\"b\"", "true", 1},
        {"\"getHeaderValue\",\"name\":\"X-A\"", "\"b\"", 1},
        {"\"getHeaderSize\"", "8", 1},  // "X-A: b" CR LF
        {"\"getHeader\",\"offset\":0,\"length\":3", "\"WC1B\"", 1},
        {"\"getHeader\",\"offset\":8,\"length\":3", "\"\"", 1},
        {"\"getBody\",\"offset\":0,\"length\":3", "\"\"", 1},
        {"\"reset\"", "true", 1},
        {"\"getHeaderSize\"", "0", 1},
        {"\"waitForRequest\"", "true", 1},
    };
    // Slices are Base64: "WC1B" is "X-A", the first three bytes of the 8-byte header, and offset 8
    // is its end and gives an empty string. The later reset empties the header, so its size is 0
    // again.
    for (const Row &row : rows) {
        // Starts at a value that no row expects, so a call that leaves the flag untouched fails
        // the check.
        int ok = -1;
        EXPECT_EQ(std::string("{\"returnValue\":") + row.Answer + "}",
                  InteropTest_Invoke(id.c_str(), std::string("{\"method\":") + row.Call + "}", &ok))
            << row.Call;
        EXPECT_EQ(row.Ok, ok) << row.Call;
    }
}

// With clean-up on, the instance's end takes its file with it.
TEST_F(HttpRequestTest, CleanupErasesTheFileWithTheInstance) {
    const std::string id = New();
    const std::string out = Dir + "/out/clean.bin";
    Set(id, "setUrl", "url", Quoted(Nginx.Url("/data.bin")));
    Set(id, "setFileName", "fileName", Quoted(out));
    Set(id, "setCleanup", "cleanup", "true");
    Call(id, "{\"method\":\"start\"}");
    Pump(1);
    // Completion alone does not remove the file; script can still use it while the instance lives.
    EXPECT_TRUE(CoreTest_FileExists(out));
    EXPECT_EQ(1, Interop_ReleaseInstance(id.c_str()));
    // The instance was released by hand just above, so TearDown must not release the same ID
    // again.
    Ids.clear();
    for (int i = 0; i < 10; i++) Interop_Process();
    EXPECT_FALSE(CoreTest_FileExists(out));
}

}  // namespace
