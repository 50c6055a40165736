// Credentials and client certificates asked of the page and answered by
// notifications, against real servers: nginx auth_basic, apache2
// mod_auth_digest, squid with basic_ncsa_auth, digest_file_auth and
// ntlm_fake_auth, a python server checking Digest auth-int over the body it
// received, and openssl s_server asking for a client certificate. Also the
// error-report filter on a clock the test moves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "platform/credential.h"
#include "platform/netinfo.h"
#include "platform/thread.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/hash.h"
#include "security/systemtrust.h"
#include "security/tls1.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"
#include "support/peerservers.h"
#include "net/webgetpeers.h"

namespace {

// One "CredentialRequest" or "ClientCertificateRequest" as fired.
struct Question {
    std::string Sender, Host, Realm, User, Password, Ip;
    // Type and Retry start at -1 because 0 is a real value for both: a question from a server, and
    // a first try.
    int32_t Type = -1, Port = 0, Retry = -1;
    bool HasPassword = false;
};

// Serves both observers. The context pointer is the vector to append to, so the fixture decides at
// registration where each kind of question is collected.
int RecordQuestion(void *context, const char *, const char *, const char *sender,
                   Dictionary *info) {
    Question q;
    char text[2048] = "";
    q.Sender = sender;
    if (Dictionary_GetString(info, "host", text, sizeof(text)))
        q.Host = text;
    if (Dictionary_GetString(info, "realm", text, sizeof(text)))
        q.Realm = text;
    if (Dictionary_GetString(info, "username", text, sizeof(text)))
        q.User = text;
    // Presence is kept apart from the text, because a password that is there but empty must be
    // told from one that is missing.
    q.HasPassword = Dictionary_GetString(info, "password", text, sizeof(text)) != 0;
    q.Password = text;
    if (Dictionary_GetString(info, "ip", text, sizeof(text)))
        q.Ip = text;
    Dictionary_GetInt32(info, "type", &q.Type);
    Dictionary_GetInt32(info, "port", &q.Port);
    Dictionary_GetBoolean(info, "retry", &q.Retry);
    ((std::vector<Question> *)context)->push_back(q);
    return 1;
}

std::string Md5Hex(const std::string &text) {
    // 32 hex digits for the 16 bytes of an MD5, plus the terminator.
    char hex[33];
    Hash_ComputeBufferHex(&MD5Interface, text.data(), (int32_t)text.size(), hex, sizeof(hex));
    return hex;
}

// Gives each test a directory with one small file to serve, records the questions asked, and owns
// the connections and requests made through NewConnection and Add until TearDown.
class CredentialTest : public CoreTest {
   protected:
    CredentialTest() : CoreTest(0, "webget") {}

    void SetUp() override {
        CoreTest::SetUp();
        // The proxy answer is a global that outlives a single test, so a proxy set by an earlier
        // one must not leak into this one.
        WebGetPeers_ProxyAnswer.clear();
        Platform_ProxySetResolver(WebGetPeers_AnswerProxy);
        // The address of the member vector is the observer's context. Removal passes the same
        // pointer again, and it has to happen before the fixture is destroyed.
        NotificationCenter_AddObserver("WebGetConnection", "CredentialRequest", &Asked,
                                       RecordQuestion);
        NotificationCenter_AddObserver("WebGetConnection", "ClientCertificateRequest",
                                       &CertificateAsked, RecordQuestion);
        Dir = CoreTest_TempDir("credential");
        // Open to other users, so that a server process running under another account can still
        // reach the files.
        chmod(Dir.c_str(), 0755);
        Root = Dir + "/root";
        mkdir(Root.c_str(), 0755);
        CoreTest_WriteFile(Root + "/a.txt", "protected text\n");
        chmod((Root + "/a.txt").c_str(), 0644);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver("WebGetConnection", "CredentialRequest", &Asked,
                                          RecordQuestion);
        NotificationCenter_RemoveObserver("WebGetConnection", "ClientCertificateRequest",
                                          &CertificateAsked, RecordQuestion);
        // Requests go before the connections they were added to. Delete gets the address of the
        // loop's copy, so the vectors keep their old pointers, which nothing reads afterwards.
        for (WebGetRequest *r : Requests) WebGetRequest_Delete(&r);
        for (WebGetConnection *c : Connections) WebGetConnection_Delete(&c);
        Platform_ProxySetResolver(NULL);
        CoreTest::TearDown();
    }

    WebGetConnection *NewConnection() {
        WebGetConnection *c = nullptr;
        WebGetConnection_Create(&c);
        Connections.push_back(c);
        return c;
    }
    WebGetRequest *Add(WebGetConnection *c, const std::string &url,
                       uint32_t method = WEBGET_METHOD_GET, const char *post = "") {
        WebGetRequest *r = nullptr;
        WebGetRequest_Create(&r);
        // The request is fully set up before it is handed to the connection at the end. Post data
        // is set only when there is some, which leaves a POST without it to send its query
        // instead. The post text must outlive the request; the callers here pass string literals.
        WebGetRequest_SetUrl(r, url.c_str());
        WebGetRequest_SetMethod(r, method);
        if (post[0] != 0)  // the request keeps the caller's bytes
            WebGetRequest_SetPostData(r, post, (uint32_t)strlen(post));
        // Keeps the answer in memory, where Body reads it.
        WebGetRequest_SetDataToMemory(r);
        Requests.push_back(r);
        WebGetConnection_AddRequest(c, r);
        return r;
    }
    // Pumps every connection and the notifications until done says so.
    bool Pump(const std::function<bool()> &done) {
        // The number of passes is bounded, so a condition that stays false ends in a failed
        // assertion in the caller. done runs up to twice in a pass and once more at the end, so it
        // must be free of side effects.
        for (int i = 0; i < 300000 && !done(); i++) {
            for (WebGetConnection *c : Connections) WebGetConnection_Process(c);
            NotificationCenter_Process();
            // Asked again before waiting, because the notifications just processed may have met
            // the condition and no other wake need follow.
            if (!done())
                Thread_WaitForWake();
        }
        return done();
    }
    static bool IsDone(WebGetRequest *r) { return WebGetRequest_IsDone(r) != 0; }
    static uint32_t Error(WebGetRequest *r) {
        uint32_t code = 0, ex = 0;
        WebGetRequest_GetError(r, &code, &ex);
        return code;
    }
    static int32_t Status(WebGetRequest *r) {
        int32_t status = 0;
        WebGetRequest_GetStatusCode(r, &status);
        return status;
    }
    static std::string Body(WebGetRequest *r) {
        const uint8_t *data = nullptr;
        int64_t size = 0;
        WebGetRequest_GetBody(r, &data, &size);
        // Built from pointer and size, so the text does not depend on a terminator.
        return std::string((const char *)data, (size_t)size);
    }
    // Answers a question the way page script does.
    static void Answer(const Question &q, const std::string &user, const std::string &password,
                       const std::string &realm) {
        // The realm comes as a separate argument, so that tests can answer in another case than
        // the question used. The tests also send a backslash and a double quote, which would break
        // the JSON if they went in unescaped.
        NotificationCenter_FireWithJSON(
            "WebGetConnection", "CredentialResponse", q.Sender.c_str(),
            "{\"type\":%d,\"host\":\"%js\",\"realm\":\"%js\",\"username\":\"%js\","
            "\"password\":\"%js\"}",
            q.Type, q.Host.c_str(), realm.c_str(), user.c_str(), password.c_str());
    }
    static void Cancel(const Question &q) {
        // Sender, type, host and realm are taken from the question so that the cancel reaches the
        // request that asked; user and password are left out.
        NotificationCenter_FireWithJSON("WebGetConnection", "CredentialResponse", q.Sender.c_str(),
                                        "{\"type\":%d,\"host\":\"%js\",\"realm\":\"%js\","
                                        "\"cancel\":true}",
                                        q.Type, q.Host.c_str(), q.Realm.c_str());
    }
    static void Forget(uint32_t kind, const std::string &host, const std::string &realm) {
        // A null user and password remove the entry. Tests call this before a run so that a stored
        // answer cannot suppress the question, and after it to leave nothing behind.
        Platform_SetCredential(kind, host.c_str(), realm.c_str(), NULL, NULL);
    }
    // The port is part of the host text, the same form in which questions carry it and credentials
    // are stored.
    std::string HostOf(int port) { return "127.0.0.1:" + std::to_string(port); }

    std::string Dir, Root;
    std::vector<WebGetConnection *> Connections;
    std::vector<WebGetRequest *> Requests;
    std::vector<Question> Asked, CertificateAsked;
};

// One answer of page script: a user and password, a cancel, or a reply
// missing its realm (ignored: the request keeps waiting).
struct Reply {
    enum { Give, Cancel, NoRealm } Kind;
    // User and Password are read for Give only; the NoRealm branch sends fixed text of its own.
    const char *User;
    const char *Password;
};

// nginx auth_basic: the question, its retry after a wrong password, a user
// text with a domain, a cancel, and answers that must be ignored.
TEST_F(CredentialTest, BasicServerAsksOncePerAttempt) {
    std::string htpasswd = Dir + "/htpasswd";
    int status = -1;
    // The password holds a colon, the character Basic puts between user and password. Only the
    // first colon may split the pair, so the rest has to arrive intact.
    CoreTest_RunCommand("htpasswd -cbB '" + htpasswd + "' alice 's3cret:x' 2>&1", &status);
    ASSERT_EQ(0, status);
    struct Case {
        const char *Name;
        // Replies are given in order, and Code is the error the request must end with, 0 for
        // success.
        std::vector<Reply> Replies;
        uint32_t Code;
    };
    // In "right" the first reply is ignored, so two replies belong to one question. In "domain"
    // the password file knows only the bare user name, so the request can succeed only if the
    // domain part is not sent with it. In "retry" the wrong password brings a second question.
    const Case cases[] = {
        {"right", {{Reply::NoRealm, "alice", "s3cret:x"}, {Reply::Give, "alice", "s3cret:x"}}, 0},
        {"domain", {{Reply::Give, "CORP\\alice", "s3cret:x"}}, 0},
        {"retry", {{Reply::Give, "alice", "wrong"}, {Reply::Give, "alice", "s3cret:x"}}, 0},
        {"cancel", {{Reply::Cancel, "", ""}}, WEBGET_ERROR_AUTHREQUESTCANCEL},
    };
    std::string locations;
    // Each case gets its own path and realm on one server, such as /c0/ with "Realm right", so an
    // answer kept for one case does not serve another. The alias maps them all to the same
    // directory.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        locations += "location /c" + std::to_string(i) + "/ { alias " + Root +
                     "/; auth_basic \"Realm " + cases[i].Name + "\"; auth_basic_user_file " +
                     htpasswd + "; }\n";
    NginxConfig config;
    config.Root = Root;
    config.Extra = locations;
    NginxServer nginx;
    mkdir((Dir + "/nginx").c_str(), 0755);
    ASSERT_TRUE(nginx.Start(Dir + "/nginx", config)) << nginx.ErrorLog();
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.Name);
        std::string realm = std::string("Realm ") + c.Name;
        Forget(WEBGET_CREDENTIAL_SERVER, HostOf(nginx.Port), realm);
        Asked.clear();
        WebGetConnection *connection = NewConnection();
        WebGetRequest *r = Add(connection, nginx.Url("/c" + std::to_string(i) + "/a.txt"));
        // Counts questions and not replies: a NoRealm reply leaves it as it is, so the next reply
        // goes to the same open question.
        size_t answered = 0;  // questions answered so far
        std::string lastUser;
        for (const Reply &reply : c.Replies) {
            // Pumps only when no question is open. After a NoRealm reply one question is recorded
            // and none answered, so waiting for another would be waiting in vain.
            if (Asked.size() == answered) {
                ASSERT_TRUE(Pump([&] { return Asked.size() > answered || IsDone(r); }));
            }
            ASSERT_EQ(answered + 1, Asked.size());
            // A copy, since a later question appended to the vector may move its elements.
            const Question q = Asked.back();
            EXPECT_EQ(0, q.Type);
            EXPECT_EQ(HostOf(nginx.Port), q.Host);
            EXPECT_EQ(realm, q.Realm);
            // Page script never sees a password; "retry" tells a second try.
            EXPECT_TRUE(q.HasPassword);
            EXPECT_EQ("", q.Password);
            // In "retry" the second question comes with answered at 1, so it must carry the retry
            // mark; a first question must not.
            EXPECT_EQ(answered > 0 ? 1 : 0, q.Retry);
            // A repeated question names the user of the previous answer. It is empty on the first
            // question and "alice" on the second one of "retry".
            EXPECT_EQ(lastUser, q.User);
            if (reply.Kind == Reply::Give) {
                Answer(q, reply.User, reply.Password, q.Realm);
                lastUser = reply.User;
                answered++;
            } else if (reply.Kind == Reply::Cancel) {
                Cancel(q);
                answered++;
            } else {
                NotificationCenter_FireWithJSON(
                    "WebGetConnection", "CredentialResponse", q.Sender.c_str(),
                    "{\"type\":0,\"host\":\"%js\",\"username\":\"a\",\"password\":\"b\"}",
                    q.Host.c_str());
                // A fixed number of passes instead of Pump, because the point is that nothing
                // happens and there is no event to wait for.
                for (int k = 0; k < 50; k++) {
                    WebGetConnection_Process(connection);
                    NotificationCenter_Process();
                }
                EXPECT_FALSE(IsDone(r));
                // The ignored answer must not have taken the request off the waiting list, or the
                // reply that follows would resume nobody.
                EXPECT_EQ(1, WebGet_CredentialWaitCount());
            }
        }
        ASSERT_TRUE(Pump([&] { return IsDone(r); }));
        EXPECT_EQ(c.Code, Error(r));
        if (c.Code == 0) {
            EXPECT_EQ(200, Status(r));
            EXPECT_EQ("protected text\n", Body(r));
        }
        // Checked after a cancel as well as after success: either way the wait must be gone.
        EXPECT_EQ(0, WebGet_CredentialWaitCount());
        Forget(WEBGET_CREDENTIAL_SERVER, HostOf(nginx.Port), realm);
    }
}

// Where asking is not possible the challenge fails at once, unasked.
TEST_F(CredentialTest, NoQuestionWhereAskingIsOff) {
    std::string htpasswd = Dir + "/htpasswd";
    int status = -1;
    CoreTest_RunCommand("htpasswd -cb '" + htpasswd + "' alice secret 2>&1", &status);
    ASSERT_EQ(0, status);
    NginxConfig config;
    config.Root = Root;
    config.Extra = "location /p/ { alias " + Root + "/; auth_basic \"Off\"; auth_basic_user_file " +
                   htpasswd + "; }\n";
    NginxServer nginx;
    mkdir((Dir + "/nginx").c_str(), 0755);
    ASSERT_TRUE(nginx.Start(Dir + "/nginx", config)) << nginx.ErrorLog();
    // A stored credential would answer the challenge without a question, and the request would
    // then succeed instead of failing.
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(nginx.Port), "Off");
    struct Case {
        const char *Name;
        std::function<void(WebGetConnection *)> TurnOff;
    } cases[] = {
        {"connection", [](WebGetConnection *c) { WebGetConnection_DisablePrompts(c); }},
        {"process", [](WebGetConnection *) { WebGet_DisableUserRequests(); }},
    };
    // The order of the cases matters. The process-wide switch takes no connection and is not
    // turned back on here, so if it ran first the connection's own switch would no longer be
    // tested.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        WebGetConnection *connection = NewConnection();
        // Prompts go off before the request is added, so that no challenge can arrive earlier.
        c.TurnOff(connection);
        WebGetRequest *r = Add(connection, nginx.Url("/p/a.txt"));
        ASSERT_TRUE(Pump([&] { return IsDone(r); }));
        EXPECT_EQ((uint32_t)WEBGET_ERROR_AUTHREQUESTCANCEL, Error(r));
        // Asked is not cleared between the cases, as it has to stay empty through both.
        EXPECT_TRUE(Asked.empty());
    }
}

// Challenges that cannot be answered end at once with their code, nobody
// asked: proxy credentials wanted by a server that is no proxy of ours, no
// challenge line, a scheme we do not speak, a Digest challenge without its
// nonce.
TEST_F(CredentialTest, UnanswerableChallenges) {
    struct Case {
        // Handed to the peer script as it stands: the status before the bar and the header line
        // after it, with nothing after the bar for an answer that has no challenge.
        const char *Answer;
        uint32_t Code;
    } cases[] = {
        {"407|Proxy-Authenticate: Basic realm=\"p\"", WEBGET_ERROR_PROXYDISABLED},
        {"401|", WEBGET_ERROR_AUTHHEADERNOTFOUND},
        {"401|WWW-Authenticate: Bearer realm=\"b\"", WEBGET_ERROR_AUTHNOTSUPPORTED},
        {"401|WWW-Authenticate: Digest realm=\"d\", qop=\"auth\"", WEBGET_ERROR_AUTHNOTSUPPORTED},
    };
    // The servers start side by side: python takes a while to start.
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    // One process for each case, in an array sized by the constant count; the first loop starts
    // them all and the second reads their ports.
    ChildProcess servers[count];
    std::string log = Dir + "/raw.log";
    CoreTest_WriteFile(log, "");
    for (size_t i = 0; i < count; i++)
        ASSERT_TRUE(servers[i].Start({"python3", HOST_SOURCE_DIR "/tools/peers/http_raw_server.py",
                                      "challenge", log, cases[i].Answer}));
    for (size_t i = 0; i < count; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.Answer);
        // The script prints its port as its first line. Text that is no number gives 0, which the
        // next check catches.
        int port = atoi(servers[i].ReadLine().c_str());
        ASSERT_GT(port, 0);
        WebGetRequest *r = Add(NewConnection(), "http://" + HostOf(port) + "/x");
        ASSERT_TRUE(Pump([&] { return IsDone(r); }));
        EXPECT_EQ(c.Code, Error(r));
        EXPECT_TRUE(Asked.empty());
        EXPECT_EQ(0, WebGet_CredentialWaitCount());
    }
}

// A reset while a question is open ends the request and leaves the wait;
// a late answer then finds nobody to resume.
TEST_F(CredentialTest, ResetWhileWaiting) {
    NginxConfig config;
    config.Root = Root;
    // No password file is made under this name. The test needs only the first challenge, sent to a
    // request that brings no credentials.
    config.Extra = "location /p/ { alias " + Root +
                   "/; auth_basic \"Reset\"; auth_basic_user_file " + Dir + "/none; }\n";
    NginxServer nginx;
    mkdir((Dir + "/nginx").c_str(), 0755);
    ASSERT_TRUE(nginx.Start(Dir + "/nginx", config)) << nginx.ErrorLog();
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(nginx.Port), "Reset");
    WebGetConnection *connection = NewConnection();
    WebGetRequest *r = Add(connection, nginx.Url("/p/a.txt"));
    ASSERT_TRUE(Pump([&] { return !Asked.empty() || IsDone(r); }));
    ASSERT_EQ(1u, Asked.size());
    EXPECT_EQ(1, WebGet_CredentialWaitCount());
    // The request must be done as soon as this returns, without another pass of the pump.
    WebGetConnection_Reset(connection);
    EXPECT_TRUE(IsDone(r));
    EXPECT_EQ(0, WebGet_CredentialWaitCount());
    EXPECT_FALSE(WebGetConnection_IsBusy(connection));
    // Goes to the sender and realm of the closed question. The single pass that follows shows that
    // the answer did not bring the request back to life.
    Answer(Asked[0], "alice", "secret", Asked[0].Realm);
    NotificationCenter_Process();
    EXPECT_EQ(1, WebGetConnection_Process(connection));
    EXPECT_FALSE(WebGetConnection_IsBusy(connection));
    // Clears what the late answer may have stored although nobody was waiting for it.
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(nginx.Port), "Reset");
}

// apache2 mod_auth_digest: answered Digest passes; a realm answered in
// other case still resumes the request; a wrong password is asked again.
TEST_F(CredentialTest, DigestServer) {
    const std::string realm = "Digest Realm";
    // An htdigest line is user, realm and the MD5 of "user:realm:password", so the realm here must
    // equal the AuthName below to the letter. The password holds a double quote, which also has to
    // survive the JSON of the answer.
    CoreTest_WriteFile(Dir + "/htdigest",
                       "bob:" + realm + ":" + Md5Hex("bob:" + realm + ":pa\"ss") + "\n");
    chmod((Dir + "/htdigest").c_str(), 0644);
    ApacheServer apache;
    mkdir((Dir + "/apache").c_str(), 0777);
    ASSERT_TRUE(apache.Start(Dir + "/apache", Root,
                             "<Location /d/>\nAuthType Digest\nAuthName \"" + realm +
                                 "\"\nAuthDigestDomain /d/\nAuthUserFile " + Dir +
                                 "/htdigest\nRequire valid-user\n</Location>\n"))
        << apache.ErrorLog();
    // The protected location maps to this directory under the root. Apache looks the file up when
    // it is requested, so it can be written after the start.
    mkdir((Root + "/d").c_str(), 0755);
    CoreTest_WriteFile(Root + "/d/a.txt", "digest text\n");
    chmod((Root + "/d/a.txt").c_str(), 0644);
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(apache.Port), realm);
    WebGetConnection *connection = NewConnection();
    // Digest hashes the request target, so the query has to go into the hash along with the path
    // for the server to accept it.
    WebGetRequest *r = Add(connection, apache.Url("/d/a.txt?x=1"));
    ASSERT_TRUE(Pump([&] { return !Asked.empty() || IsDone(r); }));
    ASSERT_EQ(1u, Asked.size());
    EXPECT_EQ(realm, Asked[0].Realm);
    // Two things at once: the realm in capitals must still find the waiting request, and the wrong
    // password must lead to a second question marked as a retry.
    Answer(Asked[0], "bob", "wrong", "DIGEST REALM");
    ASSERT_TRUE(Pump([&] { return Asked.size() > 1 || IsDone(r); }));
    ASSERT_EQ(2u, Asked.size());
    EXPECT_EQ(1, Asked[1].Retry);
    EXPECT_EQ("bob", Asked[1].User);
    Answer(Asked[1], "bob", "pa\"ss", "digest realm");
    ASSERT_TRUE(Pump([&] { return IsDone(r); }));
    EXPECT_EQ(0u, Error(r));
    EXPECT_EQ(200, Status(r));
    EXPECT_EQ("digest text\n", Body(r));
    // Clears the server's spelling of the realm and both spellings the answers used.
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(apache.Port), realm);
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(apache.Port), "digest realm");
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(apache.Port), "DIGEST REALM");
}

// qop auth-int hashes the body the request really sends: its post data, or
// the query a POST without post data sends as its body.
TEST_F(CredentialTest, DigestAuthIntCoversTheBodySent) {
    std::string log = Dir + "/digest.log";
    CoreTest_WriteFile(log, "");
    ChildProcess server;
    ASSERT_TRUE(server.Start({"python3", HOST_SOURCE_DIR "/tools/peers/digest_server.py", "carol",
                              "pw", "Int Realm", log}));
    int port = atoi(server.ReadLine().c_str());
    ASSERT_GT(port, 0);
    Forget(WEBGET_CREDENTIAL_SERVER, HostOf(port), "Int Realm");
    // Echo is the body the server must have received and sent back. The second case has no post
    // data, so what follows the question mark, "a=1&b=2", becomes the body and is what the hash
    // must cover.
    struct Case {
        const char *Path;
        const char *Post;
        const char *Echo;
    } cases[] = {
        {"/form", "name=value&more=1", "name=value&more=1"},
        {"/query?a=1&b=2", "", "a=1&b=2"},
    };
    WebGetConnection *connection = NewConnection();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Path);
        // Makes Asked[0] the question of this case and not of the one before.
        Asked.clear();
        WebGetRequest *r =
            Add(connection, "http://" + HostOf(port) + c.Path, WEBGET_METHOD_POST, c.Post);
        ASSERT_TRUE(Pump([&] { return !Asked.empty() || IsDone(r); }));
        // The second case may go through unasked, because its host and realm are those already
        // answered in the first. Both ways are accepted here; the status and the echoed body
        // decide.
        if (!Asked.empty())
            Answer(Asked[0], "carol", "pw", Asked[0].Realm);
        ASSERT_TRUE(Pump([&] { return IsDone(r); }));
        EXPECT_EQ(0u, Error(r));
        EXPECT_EQ(200, Status(r));
        EXPECT_EQ(c.Echo, Body(r));
    }
    // The server's own log has to show each POST accepted under the user's name, with the path
    // given without its query.
    std::string lines = CoreTest_ReadFile(log);
    EXPECT_NE(std::string::npos, lines.find("POST /form 200 carol")) << lines;
    EXPECT_NE(std::string::npos, lines.find("POST /query 200 carol")) << lines;
}

}  // namespace

// squid asking for proxy credentials: two connections waiting for the same
// proxy and realm make one question, and one answer (its realm in other
// case) resumes both; digest_file_auth and ntlm_fake_auth let the answered
// user through. squid's log names the user of every request.
class ProxyCredentialTest : public CredentialTest {
   protected:
    void StartServers(const std::string &authLines) {
        NginxConfig config;
        config.Root = Root;
        mkdir((Dir + "/nginx").c_str(), 0755);
        ASSERT_TRUE(Nginx.Start(Dir + "/nginx", config)) << Nginx.ErrorLog();
        SquidConfig squid;
        // Appended directly, so the lines passed in must end with a newline of their own.
        squid.Extra = authLines + "acl authed proxy_auth REQUIRED\n";
        // Turns away every request without an accepted user, which is what makes squid ask for
        // proxy credentials.
        squid.Access = "http_access deny !authed\n";
        mkdir((Dir + "/squid").c_str(), 0777);
        ASSERT_TRUE(Squid.Start(Dir + "/squid", squid)) << Squid.CacheLog();
        // Set last, once squid runs and its port is known. Requests added after this go through
        // the proxy.
        WebGetPeers_ProxyAnswer = Squid.ProxyUrl();
    }
    // squid logs a request once its answer went out, so maybe after we
    // read the answer: true once count lines hold part.
    bool Logged(const std::string &part, size_t count) {
        // At most 6000 waits of 10 ms, about a minute, before giving up.
        for (int i = 0; i < 6000 && Squid.Log(part).size() < count; i++) usleep(10000);
        return Squid.Log(part).size() >= count;
    }
    std::string Password(const std::string &name, const std::string &text) {
        // Lies in squid's directory, which the caller must have made beforehand.
        std::string path = Dir + "/squid/" + name;
        CoreTest_WriteFile(path, text);
        chmod(path.c_str(), 0644);
        return path;
    }
    NginxServer Nginx;
    SquidServer Squid;
};

TEST_F(ProxyCredentialTest, OneQuestionResumesEveryWaitingConnection) {
    int status = -1;
    std::string htpasswd = Dir + "/squid/htpasswd";
    // Made here because the password file is written before StartServers runs; the mkdir there
    // then finds the directory present and its result is not looked at.
    mkdir((Dir + "/squid").c_str(), 0777);
    CoreTest_RunCommand("htpasswd -cb '" + htpasswd + "' alice secret 2>&1", &status);
    ASSERT_EQ(0, status);
    chmod(htpasswd.c_str(), 0644);
    StartServers("auth_param basic program /usr/lib/squid/basic_ncsa_auth " + htpasswd +
                 "\nauth_param basic realm Proxy Realm\n");
    Forget(WEBGET_CREDENTIAL_PROXY, HostOf(Squid.Port), "Proxy Realm");
    WebGetRequest *first = Add(NewConnection(), Nginx.Url("/a.txt"));
    // The query makes the two targets differ while nginx serves the same file for both.
    WebGetRequest *second = Add(NewConnection(), Nginx.Url("/a.txt?2"));
    // Waits for both connections to be parked, not for the first question. Only then does a single
    // recorded question show that the second connection joined the first one's wait.
    ASSERT_TRUE(Pump([&] { return WebGet_CredentialWaitCount() == 2 || IsDone(first); }));
    ASSERT_EQ(1u, Asked.size());
    EXPECT_EQ(1, Asked[0].Type);
    EXPECT_EQ(HostOf(Squid.Port), Asked[0].Host);
    EXPECT_EQ("Proxy Realm", Asked[0].Realm);
    EXPECT_EQ("", Asked[0].Password);
    Answer(Asked[0], "alice", "secret", "proxy REALM");
    ASSERT_TRUE(Pump([&] { return IsDone(first) && IsDone(second); }));
    for (WebGetRequest *r : {first, second}) {
        EXPECT_EQ(0u, Error(r));
        EXPECT_EQ(200, Status(r));
        EXPECT_EQ("protected text\n", Body(r));
    }
    // Still one after both have finished, so resuming the second connection did not ask again.
    EXPECT_EQ(1u, Asked.size());
    EXPECT_TRUE(Logged(" 200 alice ", 2));
    // The wait above is satisfied by two or more lines; this one demands exactly two, one for each
    // request.
    EXPECT_EQ(2u, Squid.Log(" 200 alice ").size()) << CoreTest_ReadFile(Dir + "/squid/access.log");
    Forget(WEBGET_CREDENTIAL_PROXY, HostOf(Squid.Port), "Proxy Realm");
    Forget(WEBGET_CREDENTIAL_PROXY, HostOf(Squid.Port), "proxy REALM");
}

TEST_F(ProxyCredentialTest, DigestAndNtlmProxies) {
    struct Case {
        const char *Name;
        std::string Lines;
        const char *Realm;
        const char *User;
    };
    // Must precede the table below, whose first entry writes its password file into this directory
    // while the array is being built.
    mkdir((Dir + "/squid").c_str(), 0777);
    const Case cases[] = {
        {"digest",
         "auth_param digest program /usr/lib/squid/digest_file_auth " +
             Password("digestpw", "dave:pass word\n") + "\nauth_param digest realm Digest Proxy\n",
         "Digest Proxy", "dave"},
        {"ntlm", "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n", "", "CORP\\erin"},
    };
    // Both servers are started afresh in each round, since the authentication lines are part of
    // squid's configuration, and stopped at its end so that the same members can be started again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Asked.clear();
        StartServers(c.Lines);
        Forget(WEBGET_CREDENTIAL_PROXY, HostOf(Squid.Port), c.Realm);
        WebGetRequest *r = Add(NewConnection(), Nginx.Url("/a.txt"));
        ASSERT_TRUE(Pump([&] { return !Asked.empty() || IsDone(r); }));
        ASSERT_EQ(1u, Asked.size());
        // An NTLM challenge carries no realm, so the question, the answer and the stored entry all
        // use an empty one in that case.
        EXPECT_EQ(c.Realm, Asked[0].Realm);
        // The digest helper compares this password with its file, while ntlm_fake_auth accepts
        // whatever it is given.
        Answer(Asked[0], c.User, "pass word", Asked[0].Realm);
        ASSERT_TRUE(Pump([&] { return IsDone(r); }));
        EXPECT_EQ(0u, Error(r));
        EXPECT_EQ(200, Status(r));
        // For NTLM only the bare name is looked for, which matches whether or not the log puts the
        // domain in front of it.
        const char *user = c.Name[0] == 'n' ? "erin" : " 200 dave ";
        EXPECT_TRUE(Logged(user, 1)) << CoreTest_ReadFile(Dir + "/squid/access.log");
        EXPECT_EQ(1u, Asked.size());
        Forget(WEBGET_CREDENTIAL_PROXY, HostOf(Squid.Port), c.Realm);
        Squid.Stop();
        Nginx.Stop();
    }
}

// openssl s_server -Verify 1 asks for a client certificate: the question
// names the server's address and port; a PKCS #12 answer with a wrong
// password is asked again, the right one completes the handshake, and a
// cancel ends the request with 973.
TEST_F(CredentialTest, ClientCertificateAskedByAddressAndPort) {
    // This authority signs both the server's certificate and the client's, so each side can verify
    // the other.
    PeerCa ca;
    std::string caDir = Dir + "/ca";
    mkdir(caDir.c_str(), 0755);
    ASSERT_TRUE(ca.Create(caDir) && ca.Leaf("server") &&
                ca.Leaf("client", "Test Client", "DNS:client.test", "clientAuth"));
    std::string p12 = caDir + "/client.p12";
    int status = -1;
    // Packs certificate, key and issuer into one PKCS #12 file under a password. OpenSSL needs
    // -legacy for the RC4 encryption chosen here.
    CoreTest_RunCommand(
        "openssl pkcs12 -export -legacy -keypbe PBE-SHA1-RC4-128 -certpbe "
        "PBE-SHA1-RC4-128 -macalg sha1 -in '" +
            ca.LeafCert("client") + "' -inkey '" + ca.LeafKey("client") + "' -certfile '" +
            ca.Cert() + "' -passout pass:p12pass -out '" + p12 + "' 2>&1",
        &status);
    ASSERT_EQ(0, status);
    std::string der = CoreTest_ReadFile(p12);
    // Base64 turns 3 bytes into 4 characters, so twice the size plus 8 is ample: 3000 bytes need
    // 4000 characters and get 6008. The string is cut to the written length afterwards.
    std::string base64(der.size() * 2 + 8, '\0');
    int32_t written = 0;
    ASSERT_EQ(1, Base64_Encode(der.data(), (int32_t)der.size(), base64.data(),
                               (int32_t)base64.size(), &written));
    base64.resize((size_t)written);
    Platform_ReleaseSystemTrust();
    // Makes the test's own authority the trusted one. Without it the server's certificate would
    // not verify and the request would end before any question about a client certificate
    // mattered.
    Platform_SetSystemTrustBundle(ca.Cert().c_str());
    TLS1_ResetSettings();
    TLS1_ApplyOptions(NULL);
    OpenSslPeer server;
    // -Verify demands a client certificate and -verify_return_error makes a bad one end the
    // handshake. With TLS 1.2 the certificate is judged before the handshake completes. -www
    // answers with a status page that describes the client's certificate, which is where the test
    // later finds "Test Client".
    ASSERT_TRUE(server.Start(
        ca.LeafCert("server"), ca.LeafKey("server"),
        {"-Verify", "1", "-verify_return_error", "-CAfile", ca.Cert(), "-www", "-tls1_2"}));
    std::string url = "https://127.0.0.1:" + std::to_string(server.Port) + "/";

    WebGetRequest *r = Add(NewConnection(), url);
    ASSERT_TRUE(Pump([&] { return !CertificateAsked.empty() || IsDone(r); }));
    ASSERT_EQ(1u, CertificateAsked.size());
    EXPECT_EQ("127.0.0.1", CertificateAsked[0].Ip);
    EXPECT_EQ(server.Port, CertificateAsked[0].Port);
    // Kept as a copy, since the second answer uses it after the vector has grown.
    const std::string sender = CertificateAsked[0].Sender;
    // This answer carries the certificate itself in base64, while the next one gives a path to the
    // file, so both forms are tried. The wrong password makes the file unreadable, which must lead
    // to a new question and not to an error.
    NotificationCenter_FireWithJSON(
        "WebGetConnection", "ClientCertificateResponse", sender.c_str(),
        "{\"ip\":\"127.0.0.1\",\"port\":%d,\"password\":\"wrong\",\"certificate\":\"%js\"}",
        server.Port, base64.c_str());
    ASSERT_TRUE(Pump([&] { return CertificateAsked.size() > 1 || IsDone(r); }));
    ASSERT_EQ(2u, CertificateAsked.size());
    EXPECT_FALSE(IsDone(r));
    NotificationCenter_FireWithJSON(
        "WebGetConnection", "ClientCertificateResponse", sender.c_str(),
        "{\"ip\":\"127.0.0.1\",\"port\":%d,\"password\":\"p12pass\",\"certificatePath\":\"%js\"}",
        server.Port, p12.c_str());
    ASSERT_TRUE(Pump([&] { return IsDone(r); }));
    EXPECT_EQ(0u, Error(r));
    EXPECT_EQ(200, Status(r));
    // Shows that the certificate really reached the server, not merely that the request succeeded.
    EXPECT_NE(std::string::npos, Body(r).find("Test Client")) << Body(r);

    // Kept for the server: another connection is not asked again.
    WebGetRequest *again = Add(NewConnection(), url);
    ASSERT_TRUE(Pump([&] { return IsDone(again); }));
    EXPECT_EQ(0u, Error(again));
    // Still the two questions of the first request, the one with the wrong password included.
    EXPECT_EQ(2u, CertificateAsked.size());

    // In network byte order, the form in which the certificate calls take an address.
    uint32_t address = htonl(INADDR_LOOPBACK);
    // A null certificate drops the one kept for this address and port; otherwise the next request
    // would use it and not ask.
    WebGet_ClientCertificateSet(&address, (uint32_t)server.Port, NULL, 0, NULL);
    WebGetRequest *cancelled = Add(NewConnection(), url);
    ASSERT_TRUE(Pump([&] { return CertificateAsked.size() > 2 || IsDone(cancelled); }));
    ASSERT_EQ(3u, CertificateAsked.size());
    NotificationCenter_FireWithJSON(
        "WebGetConnection", "ClientCertificateResponse", CertificateAsked[2].Sender.c_str(),
        "{\"ip\":\"127.0.0.1\",\"port\":%d,\"cancel\":true}", server.Port);
    ASSERT_TRUE(Pump([&] { return IsDone(cancelled); }));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_CERTREQUESTCANCEL, Error(cancelled));
    // The cancel must also take the request off the list of those waiting for a certificate.
    EXPECT_EQ(0, WebGet_CertificateWaitCount());

    // A certificate the server refuses ends in a TLS error, and is dropped
    // so that the next attempt asks again.
    PeerCa stranger;
    std::string strangerDir = Dir + "/stranger";
    mkdir(strangerDir.c_str(), 0755);
    // A second authority that the server's -CAfile does not contain, so the certificate is well
    // formed but cannot be verified there.
    ASSERT_TRUE(stranger.Create(strangerDir) &&
                stranger.Leaf("client", "Stranger", "DNS:stranger.test", "clientAuth"));
    CoreTest_RunCommand(
        "openssl pkcs12 -export -legacy -keypbe PBE-SHA1-RC4-128 -certpbe "
        "PBE-SHA1-RC4-128 -macalg sha1 -in '" +
            stranger.LeafCert("client") + "' -inkey '" + stranger.LeafKey("client") +
            "' -passout pass:x -out '" + strangerDir + "/client.p12' 2>&1",
        &status);
    ASSERT_EQ(0, status);
    std::string refused = CoreTest_ReadFile(strangerDir + "/client.p12");
    // Stored directly instead of through an answer, so no question is due. The password is right
    // and the call succeeds, which leaves the refusal entirely to the server.
    ASSERT_EQ(1, WebGet_ClientCertificateSet(&address, (uint32_t)server.Port, refused.data(),
                                             (int32_t)refused.size(), "x"));
    WebGetRequest *tlsError = Add(NewConnection(), url);
    ASSERT_TRUE(Pump([&] { return IsDone(tlsError); }));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_TLS1, Error(tlsError));
    char kept[WEBGET_CERTIFICATEPASSWORDSIZE];
    // Nothing may be found any more: a refused certificate left in place would be sent again on
    // each attempt.
    EXPECT_EQ(0, WebGet_ClientCertificateGet(&address, (uint32_t)server.Port, kept, NULL));
    // The third question was the cancelled one, so the refused attempt asked nothing itself.
    EXPECT_EQ(3u, CertificateAsked.size());
    // Undoes the process-wide trust setting made above.
    Platform_SetSystemTrustBundle(NULL);
}

// The error filter lets a server's failure be shown once an hour, on the
// monotonic clock; plug-ins reach it through their host function row.
class ErrorFilterTest : public CoreTest {
   protected:
    ErrorFilterTest() : CoreTest(0, "webget") {}
    void SetUp() override {
        // The clock is replaced before the base fixture sets up, so whatever reads the time during
        // that setup already sees the manual one.
        ASSERT_EQ(1, ManualClock_Start(5000));
        CoreTest::SetUp();
    }
};

TEST_F(ErrorFilterTest, OnceAnHourPerServer) {
    int32_t (*filter)(const void *, uint16_t) = nullptr;
    // Walks the table of functions offered to plug-ins until an index is refused, and picks the
    // filter by name, since its position is not fixed here.
    for (int32_t i = 0;; i++) {
        const char *name = nullptr;
        void *function = nullptr;
        if (!Interop_GetHostFunction(i, &name, &function))
            break;
        if (strcmp(name, "WebGet_ErrorFilter") == 0)
            filter = (int32_t(*)(const void *, uint16_t))function;
    }
    ASSERT_NE(nullptr, filter);
    // Two different servers, in network byte order.
    uint32_t a = htonl(0x0a000001), b = htonl(0x0a000002);
    // Address and port together form the key: port 80 is allowed right after port 443 was refused.
    // At 3599999 ms the first server is still refused, and 1 ms later, at 3600000, it is allowed.
    // A refusal at 3601000 does not restart the hour, as the next call is allowed at 7200000, one
    // hour after the last allowed one.
    struct Step {
        uint32_t AdvanceMs;
        const uint32_t *Address;
        uint16_t Port;
        int32_t Allowed;
    } steps[] = {
        {0, &a, 443, 1},       {0, &a, 443, 0}, {0, &a, 80, 1},     {0, &b, 443, 1},
        {3599999, &a, 443, 0}, {1, &a, 443, 1}, {1000, &a, 443, 0}, {3599000, &a, 443, 1},
        {0, &b, 443, 1},       {0, &b, 443, 0},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        // The clock moves before the call, so AdvanceMs is the time since the previous step.
        ManualClock_Advance(steps[i].AdvanceMs);
        // Even steps through the plug-ins' row, odd ones directly.
        int32_t allowed = i % 2 == 0 ? filter(steps[i].Address, steps[i].Port)
                                     : WebGet_ErrorFilter(steps[i].Address, steps[i].Port);
        EXPECT_EQ(steps[i].Allowed, allowed) << "step " << i;
    }
}
