// The skin web server against curl, gzip, unzip and ab: entries of folder
// and zip skins with ranges, gzip and If-Modified-Since; the names that
// must never be served (app.json in every spelling, encoded traversals);
// the peer check with signature checks on; the interop endpoint with its
// token, origin rule, statuses and a reply larger than the output buffer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "app/skinfile.h"
#include "app/skinwebserver.h"
#include "archive/unzipper.h"
#include "core/core.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"
#include "support/skinwebserver_support.h"

namespace {

const char kPassword[] = "skin-web-password";
const char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kAppJson[] = "{\"Name\":\"never-served-marker\"}";
const char kSecret[] = "secret-beside-the-skin";

int Shell(const std::string &command) {
    int status = system(("set -e; " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int g_WindowMarker = 0;
int LookupWindow(const char *instanceId, void **window) {
    if (strcmp(instanceId, "window-1") != 0)
        return 0;
    *window = &g_WindowMarker;
    return 1;
}

struct Reply {
    int Code = 0;
    std::string Headers;
    std::string Body;
    bool HasHeader(const std::string &line) const {
        return std::regex_search(Headers, std::regex("(^|\n)" + line + "\r?\n", std::regex::icase));
    }
};

class SkinWebServerTest : public CoreTest {
   protected:
    SkinWebServerTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        CoreTest::SetUp();
        if (!Checked) {
            ASSERT_EQ(1, Authenticate_Disable());
        }
        Dir = CoreTest_TempDir("skinweb");
        ASSERT_EQ(1, Config_Create(&Options));
        ASSERT_EQ(1, Unzipper_LoadOptions(Options));
        ASSERT_EQ(1, Config_SetOption(Options, "Unzipper.Password", "%s", kPassword));
        ASSERT_EQ(1, Interop_AddHostLibraries());
        ASSERT_EQ(1, SkinFileExtract_RegisterClasses());
        SkinFile_Init();
        const std::string skin = Dir + "/skin";
        Shell("mkdir -p '" + skin + "/css' '" + skin + "/x'");
        CoreTest_WriteFile(skin + "/index.html", "<html>skin page</html>\n");
        CoreTest_WriteFile(skin + "/empty.txt", "");
        CoreTest_WriteFile(skin + "/app.json", kAppJson);
        std::string css;
        for (int i = 0; i < 30000; i++) css += "p.c" + std::to_string(i) + " { margin: 0 }\n";
        CoreTest_WriteFile(skin + "/css/site.css", css);
        CoreTest_WriteFile(skin + "/big.bin", CoreTest_PatternBytes(1600 * 1024, 5));
        CoreTest_WriteFile(Dir + "/secret.txt", kSecret);
    }
    void TearDown() override {
        if (Server != nullptr)
            SkinWebServer_Delete(&Server);
        SkinFile_Deinit();
        SkinFileExtract_UnregisterClasses();
        Unzipper_LoadOptions(NULL);
        Config_Delete(&Options);
        CoreTest_RemoveAll(Dir);
        CoreTest::TearDown();
    }

    // zip: the skin zipped with those options (encrypted); else the folder,
    // or the archive given.
    void Serve(const char *zipOptions, const std::string &archive = "") {
        if (Server != nullptr) {
            SkinWebServer_Delete(&Server);
            SkinFile_Deinit();
            SkinFile_Init();
        }
        std::string skin = archive.empty() ? Dir + "/skin/" : archive;
        if (zipOptions != nullptr) {
            skin = Dir + "/skin.zip";
            ASSERT_EQ(0, Shell("cd '" + Dir + "/skin' && zip -q -r " + zipOptions + " -P " +
                               kPassword + " '" + skin + "' ."));
        }
        ASSERT_EQ(1, SkinFile_SetSkin(skin.c_str()));
        ASSERT_TRUE(SkinServerTest_Start(&Server, LookupWindow, kToken));
        Port = SkinWebServer_GetPort(Server);
        ASSERT_GT(Port, 0);
        char url[64];
        SkinWebServer_GetUrl(Server, url, sizeof(url));
        EXPECT_EQ("http://127.0.0.1:" + std::to_string(Port) + "/", url);
        SkinWebServer_SetContentUrl(Server, url);
    }

    // Steps the server (and the interop manager) on this thread until done.
    void Pump(const std::atomic<bool> &done, double seconds = 60) {
        for (int i = 0; i < (int)(seconds * 1000) && !done.load(); i++) {
            SkinWebServer_Process(Server);
            Interop_Process();
            NotificationCenter_Process();
            Thread_WaitForWakeFor(1);
        }
    }

    std::string Run(const std::string &command, int *status = nullptr) {
        std::atomic<bool> done{false};
        std::string output;
        int code = 0;
        std::thread worker([&] {
            output = CoreTest_RunCommand(command, &code);
            done = true;
        });
        Pump(done);
        worker.join();
        if (status != nullptr)
            *status = code;
        return output;
    }

    std::string Url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(Port) + path;
    }

    Reply Fetch(const std::string &path, const std::string &options = "") {
        Reply reply;
        const std::string body = Dir + "/body", headers = Dir + "/headers";
        unlink(body.c_str());
        unlink(headers.c_str());
        const std::string code = Run("curl -s --path-as-is -o '" + body + "' -D '" + headers +
                                     "' -w '%{http_code}' " + options + " '" + Url(path) + "'");
        reply.Code = atoi(code.c_str());
        reply.Headers = CoreTest_ReadFile(headers);
        reply.Body = CoreTest_ReadFile(body);
        return reply;
    }

    // The interop endpoint as the page bridge calls it.
    Reply Interop(const std::string &method, const std::string &path, const std::string &body,
                  const std::string &extra = std::string("-H 'X-ORB-Token: ") + kToken + "'") {
        CoreTest_WriteFile(Dir + "/request.json", body);
        std::string options = (method == "HEAD" ? std::string("-I") : "-X " + method) + " " + extra;
        if (!body.empty())
            options +=
                " -H 'Content-Type: application/json' --data-binary @'" + Dir + "/request.json'";
        return Fetch(path, options);
    }

    std::string UnzipSha(const std::string &entry) {
        return CoreTest_RunCommand("unzip -p -P " + std::string(kPassword) + " '" + Dir +
                                   "/skin.zip' '" + entry + "' | sha256sum");
    }

    bool Checked = false;
    std::string Dir;
    Config *Options = nullptr;
    SkinWebServer *Server = nullptr;
    int32_t Port = 0;
};

TEST_F(SkinWebServerTest, EntriesOfBothSkinFormsWithRangesAndDates) {
    for (const char *form : {"folder", "zip"}) {
        SCOPED_TRACE(form);
        Serve(strcmp(form, "zip") == 0 ? "-9" : nullptr);
        Reply page = Fetch("/index.html");
        EXPECT_EQ(200, page.Code);
        EXPECT_EQ("<html>skin page</html>\n", page.Body);
        EXPECT_TRUE(page.HasHeader("Content-Type: text/html")) << page.Headers;
        EXPECT_TRUE(page.HasHeader("Cache-Control: no-cache, no-store, must-revalidate"));
        EXPECT_TRUE(page.HasHeader("Pragma: no-cache"));
        std::smatch modified;
        ASSERT_TRUE(
            std::regex_search(page.Headers, modified, std::regex("Last-Modified: ([^\r\n]+)")));
        // Not modified since the time it gave: 304, no body.
        Reply same = Fetch("/index.html", "-H 'If-Modified-Since: " + modified[1].str() + "'");
        EXPECT_EQ(304, same.Code);
        EXPECT_EQ("", same.Body);
        EXPECT_TRUE(same.HasHeader("Content-Length: 0"));
        EXPECT_EQ(
            200,
            Fetch("/index.html", "-H 'If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT'").Code);
        // Ranges, also of a deflated entry: from the uncompressed bytes.
        const std::string css = CoreTest_ReadFile(Dir + "/skin/css/site.css");
        struct Row {
            const char *Path;
            const char *Range;
            int Code;
            std::string Body;
        } rows[] = {
            {"/index.html", "0-5", 206, "<html>"},
            {"/index.html", "6-", 206, "skin page</html>\n"},
            {"/css/site.css", "100000-100099", 206, css.substr(100000, 100)},
            {"/index.html", "23-", 416, ""},
            {"/index.html", "1000-2000", 416, ""},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.Path) + " " + row.Range);
            Reply reply =
                Fetch(row.Path, std::string("-H 'Accept-Encoding: gzip' -r ") + row.Range);
            EXPECT_EQ(row.Code, reply.Code);
            EXPECT_EQ(row.Body, reply.Body);
            EXPECT_FALSE(reply.HasHeader("Content-Encoding: gzip"));
        }
        EXPECT_TRUE(Fetch("/index.html", "-r 0-5").HasHeader("Content-Range: bytes 0-5/23"));
        Reply empty = Fetch("/empty.txt");
        EXPECT_EQ(200, empty.Code);
        EXPECT_EQ("", empty.Body);
        EXPECT_EQ(404, Fetch("/missing.html").Code);
        EXPECT_EQ(404, Fetch("/").Code);
        EXPECT_EQ(CoreTest_ReadFile(Dir + "/skin/big.bin"), Fetch("/big.bin").Body);
        // One kept-alive connection, entry after entry.
        EXPECT_EQ("<html>skin page</html>\n" + css + "<html>skin page</html>\n",
                  Run("curl -s '" + Url("/index.html") + "' '" + Url("/css/site.css") + "' '" +
                      Url("/index.html") + "'"));
    }
}

TEST_F(SkinWebServerTest, DeflatedZipEntriesGoOutAsGzip) {
    Serve("-9");
    Reply reply = Fetch("/css/site.css", "-H 'Accept-Encoding: deflate, GZIP'");
    EXPECT_EQ(200, reply.Code);
    EXPECT_TRUE(reply.HasHeader("Content-Encoding: gzip")) << reply.Headers;
    EXPECT_TRUE(reply.HasHeader("Connection: close")) << reply.Headers;
    EXPECT_EQ(std::string::npos, reply.Headers.find("Content-Length")) << reply.Headers;
    EXPECT_EQ(0, Shell("gzip -t '" + Dir + "/body'"));
    EXPECT_EQ(UnzipSha("css/site.css"),
              CoreTest_RunCommand("gzip -dc '" + Dir + "/body' | sha256sum"));
    // A stored entry goes out as it is.
    ASSERT_EQ(0, Shell("cd '" + Dir + "/skin' && zip -q -0 -P " + kPassword + " '" + Dir +
                       "/stored.zip' index.html"));
    Serve(nullptr, Dir + "/stored.zip");
    Reply stored = Fetch("/index.html", "-H 'Accept-Encoding: gzip'");
    EXPECT_EQ(200, stored.Code);
    EXPECT_FALSE(stored.HasHeader("Content-Encoding: gzip"));
    EXPECT_EQ("<html>skin page</html>\n", stored.Body);
}

// app.json in any spelling, and names that climb out of the skin once
// decoded, never give file bytes.
TEST_F(SkinWebServerTest, SettingsAndTraversalsAreNeverServed) {
    for (const char *form : {"folder", "zip"}) {
        SCOPED_TRACE(form);
        Serve(strcmp(form, "zip") == 0 ? "-9" : nullptr);
        struct Row {
            const char *Path;
            int Code;
        } rows[] = {
            {"/app.json", 403},
            {"/APP.JSON", 403},
            {"/x/../app.json", 403},
            {"/./app.json", 403},
            {"/app.json/", 403},
            {"/%61pp.json", 403},
            // Dot segments go first and take '\' as '/': still the settings.
            {"/.%5capp.json", 403},
            {"/x%5c..%5capp.json", 403},
            {"/..%5c..%5csecret.txt", 404},
            {"/..%5c..%5c..%5c..%5c..%5c..%5c..%5c..%5cetc%5cpasswd", 404},
            {"/%2e%2e/%2e%2e/etc/passwd", 404},
            {"/%2e%2e/secret.txt", 404},
            {"//etc/passwd", 404},
            {"/x/%2e%2e%2f%2e%2e%2fsecret.txt", 404},
            {"/index.html%00.png", 404},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.Path);
            Reply reply = Fetch(row.Path);
            EXPECT_EQ(row.Code, reply.Code);
            EXPECT_EQ("", reply.Body);
        }
    }
}

TEST_F(SkinWebServerTest, InteropEndpointCreatesCallsAndReleases) {
    Serve(nullptr);
    const std::string create =
        "{\"typename\":\"ORB.SkinFileExtract\",\"window\":\"window-1\",\"instanceId\":"
        "\"undefined\"}";
    Reply created = Interop("POST", "/instances/", create);
    ASSERT_EQ(201, created.Code);
    const std::string id = created.Body;
    ASSERT_EQ(32u, id.size());
    EXPECT_TRUE(created.HasHeader("Content-Length: 32"));
    EXPECT_TRUE(created.HasHeader("Content-Type: application/octet-stream"));
    EXPECT_EQ(200, Interop("HEAD", "/instances/" + id, "").Code);
    Reply set = Interop("POST", "/instances/" + id,
                        "{\"method\":\"setFilename\",\"filename\":\"big.bin\"}");
    EXPECT_EQ(200, set.Code);
    EXPECT_EQ("{\"returnValue\":true}", set.Body);
    EXPECT_EQ(200, Interop("POST", "/instances/" + id, "{\"method\":\"start\"}").Code);
    Reply position = Interop("POST", "/instances/" + id, "{\"method\":\"getCurrentPosition\"}");
    EXPECT_EQ("{\"returnValue\":" + std::to_string(1600 * 1024) + "}", position.Body);
    // About 2.1 MiB of Base64: more than the connection's output holds.
    Reply buffer = Interop("POST", "/instances/" + id,
                           "{\"method\":\"getBuffer\",\"offset\":0,\"length\":1638400}");
    EXPECT_EQ(200, buffer.Code);
    EXPECT_GT(buffer.Body.size(), 2u * 1024 * 1024);
    CoreTest_WriteFile(Dir + "/reply.json", buffer.Body);
    EXPECT_EQ(
        CoreTest_RunCommand("sha256sum < '" + Dir + "/skin/big.bin'"),
        CoreTest_RunCommand("python3 -c \"import json,base64,sys; "
                            "sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))"
                            "['returnValue']))\" '" +
                            Dir + "/reply.json' | sha256sum"));
    struct Row {
        const char *Method;
        std::string Path;
        std::string Body;
        int Code;
    } rows[] = {
        {"GET", "/instances/" + id, "", 500},
        {"POST", "/instances/", "[1,2]", 400},
        {"POST", "/instances/", "not json", 400},
        {"POST", "/instances/", "{\"typename\":\"ORB.SkinFileExtract\",\"window\":\"window-1\"}",
         400},
        {"POST", "/instances/",
         "{\"typename\":\"ORB.SkinFileExtract\",\"window\":\"window-9\",\"instanceId\":"
         "\"undefined\"}",
         400},
        {"POST", "/instances/",
         "{\"typename\":\"ORB.NoSuchClass\",\"window\":\"window-1\",\"instanceId\":\"undefined\"}",
         400},
        {"POST", "/instances/0000", "{\"method\":\"start\"}", 404},
        {"HEAD", "/instances/0000", "", 404},
        {"DELETE", "/instances/0000", "", 404},
        {"POST", "/instances/" + id, "{\"method\":", 400},
        {"DELETE", "/instances/" + id, "", 200},
        {"HEAD", "/instances/" + id, "", 404},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.Method) + " " + row.Path + " " + row.Body);
        EXPECT_EQ(row.Code, Interop(row.Method, row.Path, row.Body).Code);
    }
}

TEST_F(SkinWebServerTest, InteropNeedsTheTokenAndTheContentOrigin) {
    // With every trace on, the header dumps too: the secret never reaches the log.
    const std::string log = Dir + "/trace.log";
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    Debug_ParseVerbose("--verbose=8WebServer,8Connection,SkinWebServer");
    Serve(nullptr);
    const std::string create =
        "{\"typename\":\"ORB.SkinFileExtract\",\"window\":\"window-1\",\"instanceId\":"
        "\"undefined\"}";
    const std::string token = std::string("-H 'X-ORB-Token: ") + kToken + "' ";
    struct Row {
        const char *Name;
        std::string Headers;
        int Code;
    } rows[] = {
        {"no token", "", 403},
        {"wrong token", "-H 'X-ORB-Token: 0123' ", 403},
        {"token of the same length", std::string("-H 'X-ORB-Token: ") + std::string(64, 'f') + "' ",
         403},
        {"foreign origin", token + "-H 'Origin: https://evil.example' ", 403},
        {"other port", token + "-H 'Origin: http://127.0.0.1:1' ", 403},
        {"content origin", token + "-H 'Origin: http://127.0.0.1:" + std::to_string(Port) + "' ",
         201},
        {"no origin", token, 201},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(row.Code, Interop("POST", "/instances/", create, row.Headers).Code);
    }
    // The skin's files need neither.
    EXPECT_EQ(200, Fetch("/index.html", "-H 'Origin: https://evil.example'").Code);
    Debug_SetFlags(nullptr, 0);
    Debug_FreeVerbose();
    const std::string text = CoreTest_ReadFile(log);
    EXPECT_NE(std::string::npos, text.find("---- Header In Begin ----")) << text;
    EXPECT_NE(std::string::npos, text.find("X-ORB-Token: <hidden>")) << text;
    EXPECT_EQ(std::string::npos, text.find(kToken));
}

// The page bridge's digests: the body's bytes as they came (lone surrogates
// already encoded by the page), checked against sha256sum and md5sum; the
// token and origin rules of the interop endpoint; a body past the bound is
// refused, one at the bound is digested.
TEST_F(SkinWebServerTest, HashEndpointDigestsTheBodyUnderTheInteropRules) {
    Serve(nullptr);
    const std::string token = std::string("-H 'X-ORB-Token: ") + kToken + "' ";
    const std::string bound = Dir + "/bound.bin", over = Dir + "/over.bin";
    ASSERT_EQ(
        0, Shell("head -c " + std::to_string(SKINWEBSERVER_MAXBODY) + " /dev/urandom > '" + bound +
                 "' && cp '" + bound + "' '" + over + "' && printf x >> '" + over + "'"));
    CoreTest_WriteFile(Dir + "/abc.bin", "abc");
    CoreTest_WriteFile(Dir + "/surrogates.bin", "\xed\xa0\xbd\xed\xb8\x80");
    CoreTest_WriteFile(Dir + "/empty.bin", "");
    auto peer = [&](const std::string &tool, const std::string &file) {
        return CoreTest_RunCommand(tool + " < '" + Dir + "/" + file +
                                   "' | cut -d' ' -f1 | tr -d '\\n'");
    };
    struct Row {
        const char *Name;
        std::string Method;
        std::string Path;
        std::string File;
        std::string Headers;
        int Code;
        std::string Body;
    } rows[] = {
        {"md5 of abc", "POST", "/hash/MD5", "abc.bin", token, 200,
         "900150983cd24fb0d6963f7d28e17f72"},
        {"sha256 any case", "POST", "/hash/Sha256", "surrogates.bin", token, 200,
         peer("sha256sum", "surrogates.bin")},
        {"sha1 of nothing", "POST", "/hash/sha1", "empty.bin", token, 200,
         peer("sha1sum", "empty.bin")},
        {"at the bound", "POST", "/hash/sha256", "bound.bin", token, 200,
         peer("sha256sum", "bound.bin")},
        {"past the bound", "POST", "/hash/sha256", "over.bin", token, 400, ""},
        {"unknown algorithm", "POST", "/hash/crc99", "abc.bin", token, 404, ""},
        {"no algorithm", "POST", "/hash/", "abc.bin", token, 404, ""},
        {"not a POST", "GET", "/hash/md5", "", token, 400, ""},
        {"no token", "POST", "/hash/md5", "abc.bin", "", 403, ""},
        {"foreign origin", "POST", "/hash/md5", "abc.bin",
         token + "-H 'Origin: http://127.0.0.1:1' ", 403, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        std::string options = "-X " + row.Method + " " + row.Headers;
        if (!row.File.empty())
            options += " -H 'Content-Type: application/octet-stream' --data-binary @'" + Dir + "/" +
                       row.File + "'";
        Reply reply = Fetch(row.Path, options);
        EXPECT_EQ(row.Code, reply.Code);
        EXPECT_EQ(row.Body, reply.Body);
    }
    // An instance call past the bound is refused the same way.
    ASSERT_EQ(0, Shell("printf '{\"method\":\"' > '" + Dir + "/big.json' && cat '" + over +
                       "' >> '" + Dir + "/big.json'"));
    EXPECT_EQ(400, Fetch("/instances/", "-X POST " + token +
                                            "-H 'Content-Type: application/json' --data-binary @'" +
                                            Dir + "/big.json'")
                       .Code);
    unlink(bound.c_str());
    unlink(over.c_str());
    unlink((Dir + "/big.json").c_str());
}

TEST_F(SkinWebServerTest, KeepAliveUnderAbAllSucceed) {
    Serve("-9");
    const std::string out = Run("ab -k -n 1000 -c 4 '" + Url("/index.html") + "' 2>&1");
    EXPECT_NE(std::string::npos, out.find("Complete requests:      1000")) << out;
    EXPECT_NE(std::string::npos, out.find("Failed requests:        0")) << out;
    EXPECT_EQ(std::string::npos, out.find("Non-2xx responses")) << out;
    EXPECT_NE(std::string::npos, out.find("Keep-Alive requests:    1000")) << out;
}

class SkinWebServerCheckedTest : public SkinWebServerTest {
   protected:
    SkinWebServerCheckedTest() { Checked = true; }
};

TEST_F(SkinWebServerCheckedTest, OnlyThisProcessTreeIsServedWhileChecksAreOn) {
    ASSERT_EQ(1, Authenticate_Enabled());
    Serve(nullptr);
    // Started by us (through a shell): a descendant.
    EXPECT_EQ(200, Fetch("/index.html").Code);
    // Left behind by a shell that has ended: no longer one of ours.
    const std::string flag = Dir + "/orphan.code";
    std::atomic<bool> done{false};
    Run("sh -c \"(sleep 0.2; curl -s -o /dev/null -w '%{http_code}' '" + Url("/index.html") +
        "' > '" + flag + ".tmp'; mv '" + flag + ".tmp' '" + flag + "') > /dev/null 2>&1 &\"");
    std::thread watcher([&] {
        for (int i = 0; i < 300 && !CoreTest_FileExists(flag); i++) usleep(50000);
        done = true;
    });
    Pump(done);
    watcher.join();
    EXPECT_EQ("403", CoreTest_ReadFile(flag));
    // The rule itself: ourselves, not our parent, not pid 1.
    EXPECT_EQ(1, SkinWebServer_IsOwnProcessTree(Platform_GetCurrentProcessId()));
    EXPECT_EQ(0, SkinWebServer_IsOwnProcessTree((uint32_t)getppid()));
    EXPECT_EQ(0, SkinWebServer_IsOwnProcessTree(1));
    EXPECT_EQ(0, SkinWebServer_IsOwnProcessTree(0));
}

// The class factory learns the page's window from the endpoint, both as the
// instance's request context and as its creation context.
void *g_CreatedWith = nullptr;
int32_t WindowBound_Create(const char *, char *instanceId, int32_t size, void *creationContext,
                           InteropPostCallback, void **userContext) {
    g_CreatedWith = creationContext;
    Interop_GenerateInstanceId(instanceId, size);
    *userContext = creationContext;
    return 1;
}
int32_t WindowBound_Invoke(void *, Dictionary *, Dictionary *) {
    return 1;
}
const InteropClass kWindowBoundClass = {
    "Test.WindowBound",
    INTEROP_CLASSLIBRARY_HOST,
    WindowBound_Create,
    WindowBound_Invoke,
    NULL,
    NULL,
};

TEST_F(SkinWebServerTest, InteropEndpointHandsThePagesWindowToTheClassFactory) {
    ASSERT_EQ(1, Interop_RegisterClass(&kWindowBoundClass));
    Serve(nullptr);
    g_CreatedWith = nullptr;
    Reply created = Interop(
        "POST", "/instances/",
        "{\"typename\":\"Test.WindowBound\",\"window\":\"window-1\",\"instanceId\":\"undefined\"}");
    EXPECT_EQ(201, created.Code);
    EXPECT_EQ((void *)&g_WindowMarker, g_CreatedWith);
    EXPECT_EQ(1, Interop_IsContextInUse(&g_WindowMarker));
    EXPECT_EQ(200, Interop("DELETE", "/instances/" + created.Body, "").Code);
    Interop_Process();
    Interop_UnregisterClass(&kWindowBoundClass);
}

}  // namespace
