// "ORB.WebGet" through the interop manager as page script calls it (JSON in,
// "returnValue" out), the redirect table it edits, and fetches from nginx
// that follow the table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "net/webget.h"
#include "net/webgetconnection.h"
#include "runtime/interop.h"
#include "support/core_fixture.h"
#include "support/interop_invoke.h"
#include "support/peerservers.h"

namespace {

class WebGetScriptTest : public CoreTest {
   protected:
    WebGetScriptTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("webgetscript");
        LogPath = Dir + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        ASSERT_EQ(1, Interop_AddHostLibraries());
        ASSERT_EQ(1, Interop_NewInstance("ORB.WebGet", Id, 0, nullptr, nullptr));
        ASSERT_EQ(1, WebGetConnection_Create(&Connection));
    }
    void TearDown() override {
        WebGetConnection_Delete(&Connection);
        WebGet_RedirectClearAll();
        Interop_Shutdown();
        Debug_SetFlags(nullptr, 0);
        CoreTest::TearDown();
    }
    std::string Invoke(const std::string &json, int *ok) {
        return InteropTest_Invoke(Id, json, ok);
    }
    // Fetches url to memory: the body, or "error <code>".
    std::string Fetch(const std::string &url) {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        WebGetRequest_SetUrl(r, url.c_str());
        WebGetRequest_SetDataToMemory(r);
        WebGetConnection_AddRequest(Connection, r);
        WebGetConnection_WaitForRequest(Connection, r);
        uint32_t code = 0, ex = 0;
        WebGetRequest_GetError(r, &code, &ex);
        const uint8_t *data = nullptr;
        int64_t size = 0;
        WebGetRequest_GetBody(r, &data, &size);
        std::string body = code != 0 ? "error " + std::to_string(code)
                                     : std::string((const char *)data, (size_t)size);
        WebGetRequest_Delete(&r);
        return body;
    }
    char Id[INTEROP_INSTANCEIDSIZE] = "";
    std::string Dir, LogPath;
    WebGetConnection *Connection = nullptr;
};

TEST_F(WebGetScriptTest, MethodsEditTheTableAndBadBindingsLeaveIt) {
    EXPECT_STREQ("ORB.WebGet", Id);  // one shared instance, no native object
    struct Case {
        const char *Json;
        int Ok;
        const char *Reply;
        int32_t Rules;        // rules in the table afterwards
        const char *LogLine;  // a line the call must have logged, or NULL
    } cases[] = {
        {R"({"method":"redirectAdd","type":1,"key":"http://a.test/","value":"http://b.test/"})", 1,
         R"({"returnValue":true})", 1, nullptr},
        // The same key (a longer URL under it) updates the rule it finds.
        {R"({"method":"redirectAdd","type":0,"key":"http://a.test/x","value":"?q=1"})", 1,
         R"({"returnValue":true})", 1, nullptr},
        {R"({"method":"redirectAdd","type":0,"key":"cdn.test/","value":"?v=2"})", 1,
         R"({"returnValue":true})", 2, nullptr},
        {R"({"method":"redirectAdd","type":1,"value":"http://c.test/"})", 0,
         R"({"returnValue":false})", 2, "Parameter missing (WebGet.redirectAdd::key)"},
        {R"({"method":"redirectAdd","type":"1","key":"http://d.test/","value":"x"})", 0,
         R"({"returnValue":false})", 2, "Incorrect parameter type (WebGet.redirectAdd::type)"},
        {R"({"method":"redirectAdd","type":1e12,"key":"http://d.test/","value":"x"})", 0,
         R"({"returnValue":false})", 2, "Incorrect parameter type (WebGet.redirectAdd::type)"},
        {R"({"method":"redirectAdd","type":1,"key":"http://d.test/"})", 0,
         R"({"returnValue":false})", 2, "Parameter missing (WebGet.redirectAdd::value)"},
        {R"({"method":"redirectRemove"})", 0, R"({"returnValue":false})", 2,
         "Parameter missing (WebGet.redirectRemove::key)"},
        {R"({"method":"redirectRemove","key":"http://nothing.test/"})", 1,
         R"({"returnValue":false})", 2, nullptr},
        // Found by the table's own matching: a URL under a scheme-less key.
        {R"({"method":"redirectRemove","key":"https://cdn.test/file.bin"})", 1,
         R"({"returnValue":true})", 1, nullptr},
        {R"({"method":"redirectClear"})", 1, "{}", 1, nullptr},  // not a method: nothing stored
        {R"({"method":"redirectClearAll"})", 1, R"({"returnValue":true})", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Json);
        int ok = -1;
        EXPECT_EQ(c.Reply, Invoke(c.Json, &ok));
        EXPECT_EQ(c.Ok, ok);
        EXPECT_EQ(c.Rules, WebGet_RedirectGetCount());
        if (c.LogLine != nullptr) {
            EXPECT_NE(std::string::npos, CoreTest_ReadFile(LogPath).find(c.LogLine)) << c.LogLine;
        }
    }
}

// A rule added by script sends a later fetch to the new URL (nginx's log);
// a binding that failed changes nothing on the wire; removing the rule
// restores the old URL.
TEST_F(WebGetScriptTest, RedirectAddSendsLaterFetchesToTheNewUrl) {
    std::string root = Dir + "/root";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    CoreTest_WriteFile(root + "/new.txt", "new");
    CoreTest_WriteFile(root + "/old.txt", "old");
    NginxServer nginx;
    NginxConfig config;
    config.Root = root;
    ASSERT_TRUE(nginx.Start(Dir, config)) << nginx.ErrorLog();
    // nginx writes its log line after the answer: wait for the count.
    auto served = [&nginx](size_t count) {
        std::string lines;
        for (const NginxLogLine &line : nginx.WaitLog(count)) lines += line.Request + "\n";
        return lines;
    };
    int ok = 0;
    std::string add = R"({"method":"redirectAdd","type":1,"key":")" + nginx.Url("/old") +
                      R"(","value":")" + nginx.Url("/new.txt") + "\"}";
    EXPECT_EQ(R"({"returnValue":true})", Invoke(add, &ok));
    EXPECT_EQ("new", Fetch(nginx.Url("/old.txt")));
    EXPECT_EQ("GET /new.txt HTTP/1.1\n", served(1));

    std::string bad =
        R"({"method":"redirectAdd","type":1,"value":")" + nginx.Url("/old.txt") + "\"}";
    EXPECT_EQ(R"({"returnValue":false})", Invoke(bad, &ok));
    EXPECT_EQ(0, ok);
    EXPECT_EQ("new", Fetch(nginx.Url("/old.txt")));

    std::string remove = R"({"method":"redirectRemove","key":")" + nginx.Url("/old") + "\"}";
    EXPECT_EQ(R"({"returnValue":true})", Invoke(remove, &ok));
    EXPECT_EQ("old", Fetch(nginx.Url("/old.txt")));
    EXPECT_EQ("GET /new.txt HTTP/1.1\nGET /new.txt HTTP/1.1\nGET /old.txt HTTP/1.1\n", served(3));
}

}  // namespace
