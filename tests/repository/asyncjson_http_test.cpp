// Documents fetched from nginx over http and https (a test CA the client
// trusts): which texts load by scheme and signature, status codes, the
// size limit at its edge, empty and cut bodies, python3-jwt's signatures,
// the retry state, and the alias, catalog and metafile on top.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "core/errors.h"
#include "platform/ioworker.h"
#include "repository/alias.h"
#include "repository/asyncjson.h"
#include "repository/catalog.h"
#include "repository/metafile.h"
#include "security/jws.h"
#include "security/tls1.h"
#include "support/asyncjson_support.h"
#include "support/codesign.h"
#include "support/peerservers.h"
#include "support/storage_support.h"

namespace {

// Writes files into the root of a local nginx and fetches them through the document types,
// comparing the codes and the content that come back. The suite makes one CA and leaf certificate,
// while SetUp starts a fresh server and document for each test. Serve stores a text, and Fetch
// starts a load, waits for it and returns the two codes, so a table's cases run one after another
// on the same document. The last test gives the alias, catalog and metafile their own loads and
// waits on the document inside each.
class AsyncJsonHttpTest : public CodeSignTest {
   protected:
    AsyncJsonHttpTest() : CodeSignTest("webget") {}
    // A failure here is kept in CaReady and reported by SetUp, which runs for each test. The leaf
    // is asked for only if the CA itself was made.
    static void SetUpTestSuite() {
        CodeSignTest::SetUpTestSuite();
        Ca = new PeerCa();
        CaReady = Ca->Create(CoreTest_TempDir("asyncjson-ca")) && Ca->Leaf("leaf");
    }
    static void TearDownTestSuite() {
        delete Ca;
        Ca = nullptr;
    }
    void SetUp() override {
        CodeSignTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(CaReady);
        // The server's CA for TLS; the code-signing CA stays trusted.
        Platform_ReleaseSystemTrust();
        Platform_SetSystemTrustBundle(Ca->Cert().c_str());
        TLS1_ResetSettings();
        TLS1_ApplyOptions(NULL);
        std::string dir = CoreTest_TempDir("asyncjson-http");
        Root = dir + "/root";
        mkdir(Root.c_str(), 0755);
        mkdir((dir + "/nginx").c_str(), 0755);
        // The helper's text is pairs of name and token parted by white space. A token in compact
        // form has no blanks, so >> reads it whole.
        std::istringstream lines(AsyncJsonTest_PeerTokens(CodeSign_Files().Dir));
        std::string name, token;
        while (lines >> name >> token) Tokens[name] = token;
        ASSERT_FALSE(Tokens.empty()) << "python3-jwt made no tokens";
        NginxConfig config;
        config.Root = Root;
        config.CertFile = Ca->LeafCert("leaf");
        config.KeyFile = Ca->LeafKey("leaf");
        ASSERT_TRUE(Nginx.Start(dir + "/nginx", config)) << Nginx.ErrorLog();
        ASSERT_EQ(1, AsyncJson_Create(&Doc));
        AsyncJson_SetValidateCallback(Doc, &Seen, AsyncJsonTest_Validate);
    }
    // Also runs when SetUp skipped or stopped early, hence the test for a document. The document
    // goes before the server it may be reading from.
    void TearDown() override {
        if (Doc != nullptr)
            AsyncJson_Delete(&Doc);
        Nginx.Stop();
        CodeSignTest::TearDown();
    }
    void Serve(const std::string &name, const std::string &text) {
        CoreTest_WriteFile(Root + "/" + name, text);
    }
    // Sets the limit on each call, 0 included, so that one case's limit does not carry over to the
    // next. A 404 comes back as {404, 0}, a broken text as the JSON code with the decoder's detail
    // second.
    std::pair<uint32_t, uint32_t> Fetch(const std::string &url, int32_t limit = 0) {
        AsyncJson_SetLimitSize(Doc, limit);
        EXPECT_EQ(1, AsyncJson_Load(Doc, url.c_str()));
        EXPECT_TRUE(AsyncJsonTest_Wait({Doc}));
        uint32_t code = 0, codeEx = 0;
        AsyncJson_GetError(Doc, &code, &codeEx);
        return {code, codeEx};
    }
    static PeerCa *Ca;
    static bool CaReady;
    std::string Root;
    NginxServer Nginx;
    std::map<std::string, std::string> Tokens;
    AsyncJson *Doc = nullptr;
    AsyncJsonSeen Seen;
};

PeerCa *AsyncJsonHttpTest::Ca = nullptr;
bool AsyncJsonHttpTest::CaReady = false;

TEST_F(AsyncJsonHttpTest, SchemeAndSignatureDecideWhatLoads) {
    // over.json is this text with one space added. It would still decode, so the size alone
    // decides: at a limit of exact.size() the one loads and the other is refused.
    std::string exact = "{\"doc\":\"exact\",\"pad\":\"" + std::string(5000, 'p') + "\"}";
    Serve("plain.json", "{\"doc\":\"plain\"}");
    Serve("signed.jws", Tokens["py-rs256"]);
    Serve("signed512.jws", Tokens["py-rs512"]);
    Serve("hmac.jws", Tokens["py-hs256"]);
    Serve("tls-leaf.jws", Tokens["py-server"]);
    Serve("exact.json", exact);
    Serve("over.json", exact + " ");
    Serve("empty.json", "");
    Serve("cut.json", "{\"doc\":\"cut\",\"a\":[");
    Serve("rejected.json", "{\"doc\":\"r\",\"reject\":true}");
    // Over https an unsigned text loads. Over http the same text fails with JWS_ERROR_FORMAT,
    // because only a signed document is taken there. A text that comes as a token has its
    // signature checked under both schemes: hmac.jws fails with JWS_ERROR_VERIFY either way.
    struct Case {
        const char *File;
        bool Https;
        int32_t Limit;
        uint32_t Code, CodeEx;
        // Empty where nothing may be loaded. The cases share Doc, so the second one also shows
        // that the "plain" loaded by the first is gone after a refusal.
        const char *Doc;
    } cases[] = {
        {"plain.json", true, 0, 0, 0, "plain"},
        {"plain.json", false, 0, WEBGET_ERROR_JSON, JWS_ERROR_FORMAT, ""},
        {"signed.jws", false, 0, 0, 0, "py-rs256"},
        {"signed512.jws", false, 0, 0, 0, "py-rs512"},
        {"signed.jws", true, 0, 0, 0, "py-rs256"},
        {"hmac.jws", true, 0, WEBGET_ERROR_JSON, JWS_ERROR_VERIFY, ""},
        {"hmac.jws", false, 0, WEBGET_ERROR_JSON, JWS_ERROR_VERIFY, ""},
        {"tls-leaf.jws", true, 0, WEBGET_ERROR_JSON, JWS_ERROR_VERIFY, ""},
        {"missing.json", true, 0, 404, 0, ""},
        {"missing.json", false, 0, 404, 0, ""},
        {"exact.json", true, (int32_t)exact.size(), 0, 0, "exact"},
        {"over.json", true, (int32_t)exact.size(), WEBGET_ERROR_SIZELIMIT, 0, ""},
        {"empty.json", true, 0, WEBGET_ERROR_JSON, JSON_ERROR_EMPTY, ""},
        {"cut.json", true, 0, WEBGET_ERROR_JSON, JSON_ERROR_TRUNCATED, ""},
        {"rejected.json", true, 0, WEBGET_ERROR_INVALIDCONTENT, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.File) + (c.Https ? " over https" : " over http"));
        auto codes = Fetch(Nginx.Url("/" + std::string(c.File), c.Https), c.Limit);
        EXPECT_EQ(c.Code, codes.first);
        EXPECT_EQ(c.CodeEx, codes.second);
        EXPECT_EQ(c.Doc, AsyncJsonTest_DocMember(Doc));
    }
    // The scheme's case does not matter.
    std::string upper = Nginx.Url("/plain.json", true);
    // Swaps the five letters of the scheme only. The unsigned plain.json loads over https but not
    // over http, so success means HTTPS was taken for https.
    upper.replace(0, 5, "HTTPS");
    EXPECT_EQ(0u, Fetch(upper).first);
    EXPECT_EQ("plain", AsyncJsonTest_DocMember(Doc));
    // Without at least one validation the zero on the next line would prove nothing.
    EXPECT_GT(Seen.Validations, 0);
    EXPECT_EQ(0, Seen.OnMainThread);
}

TEST_F(AsyncJsonHttpTest, WithChecksOffPlainHttpLoads) {
    Serve("plain.json", "{\"doc\":\"plain\"}");
    // Lifts the demand for a signature: the same unsigned text over http is refused in the test
    // above.
    Authenticate_Disable();
    EXPECT_EQ(0u, Fetch(Nginx.Url("/plain.json")).first);
    EXPECT_EQ("plain", AsyncJsonTest_DocMember(Doc));
}

TEST_F(AsyncJsonHttpTest, ASuccessAfterThreeFailuresClearsTheRetryState) {
    AsyncJsonRetries retries;
    AsyncJson_SetRetryCallback(Doc, &retries, AsyncJsonTest_Retry);
    // The URL stays the same throughout: it gives 404 until late.json is served below.
    for (int i = 0; i < 3; i++) EXPECT_EQ(404u, Fetch(Nginx.Url("/late.json", true)).first);
    int32_t count = 0;
    double resume = 0;
    AsyncJson_GetErrorCount(Doc, &count);
    EXPECT_EQ(3, count);
    Serve("late.json", "{\"doc\":\"late\"}");
    EXPECT_EQ(0u, Fetch(Nginx.Url("/late.json", true)).first);
    AsyncJson_GetErrorCount(Doc, &count);
    AsyncJson_GetResumeTime(Doc, &resume);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0.0, resume);
    // Reads 1 after a success too, so it means that no retry is due, not only that an owner gave
    // up.
    EXPECT_EQ(1, AsyncJson_IsRetryStopped(Doc));
    EXPECT_EQ(3u, retries.Calls.size());
}

// The repository's documents fetched and judged through the same path.
TEST_F(AsyncJsonHttpTest, AliasCatalogAndMetafileLoadFromTheServer) {
    Serve("alias.json", "{\"game.main\":\"v2\",\"other\":\"v1\"}");
    Serve("bad-alias.json", "{\"game.main\":\"../v2\"}");
    Serve("catalog.json", "{\"id\":\"v2\",\"metafile\":\"https://x/v2.meta\",\"config\":{}}");
    Serve("meta.json", StorageTest_MetaText({{"a", 5000, 0}, {"b", 10, 0}}, 4096));

    Alias *alias = nullptr;
    Alias_Create(&alias);
    Alias_SetName(alias, "game.main");
    // Set to the inner document of each object in turn. The lambda captures it by reference, so it
    // follows; after an object's Delete it is stale until the next GetDocument.
    AsyncJson *doc = nullptr;
    // The document's code once it has finished.
    auto finished = [&doc]() {
        uint32_t code = 990, codeEx = 0;
        EXPECT_TRUE(AsyncJsonTest_Wait({doc}));
        AsyncJson_GetError(doc, &code, &codeEx);
        return code;
    };
    Alias_GetDocument(alias, &doc);
    ASSERT_EQ(1, Alias_Load(alias, Nginx.Url("/alias.json", true).c_str()));
    char version[ALIAS_VERSIONSIZE] = "";
    EXPECT_EQ(0, Alias_GetVersion(alias, version, sizeof version));  // busy
    EXPECT_EQ(0u, finished());
    EXPECT_EQ(1, Alias_IsLoaded(alias));
    EXPECT_EQ(1, Alias_IsDone(alias));
    EXPECT_EQ(1, Alias_GetVersion(alias, version, sizeof version));
    EXPECT_STREQ("v2", version);
    // The same alias loads again after a success, so the refusal must also take back the "v2" read
    // above.
    ASSERT_EQ(1, Alias_Load(alias, Nginx.Url("/bad-alias.json", true).c_str()));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_INVALIDCONTENT, finished());
    EXPECT_EQ(0, Alias_GetVersion(alias, version, sizeof version));
    Alias_Delete(&alias);

    Catalog *catalog = nullptr;
    Catalog_Create(&catalog);
    Catalog_GetDocument(catalog, &doc);
    // A missing delta catalog is an answer: 404, and the delta mark stays
    // for the owner to drop.
    ASSERT_EQ(1, Catalog_Load(catalog, Nginx.Url("/v2/v1/catalog.json", true).c_str()));
    EXPECT_EQ(404u, finished());
    EXPECT_EQ(1, Catalog_GetDelta(catalog));
    Catalog_SetDelta(catalog, 0);
    ASSERT_EQ(1, Catalog_Load(catalog, Nginx.Url("/catalog.json", true).c_str()));
    EXPECT_EQ(0u, finished());
    EXPECT_EQ(1, Catalog_IsLoaded(catalog));
    char url[CATALOG_URLSIZE] = "";
    EXPECT_EQ(1, Catalog_GetMetafileUrl(catalog, url, sizeof url));
    EXPECT_STREQ("https://x/v2.meta", url);
    Catalog_Delete(&catalog);

    MetaFile *meta = nullptr;
    MetaFile_Create(&meta);
    MetaFile_GetDocument(meta, &doc);
    ASSERT_EQ(1, MetaFile_Load(meta, Nginx.Url("/meta.json", true).c_str()));
    EXPECT_EQ(0u, finished());
    EXPECT_EQ(1, MetaFile_IsDone(meta));
    Dictionary *statistics = nullptr;
    Dictionary_Create(&statistics);
    MetaFile_GetStatistics(meta, statistics);
    int64_t value = -1;
    Dictionary_GetInt64(statistics, "totalLength", &value);
    // 5000 + 10, the sizes of the two files in meta.json.
    EXPECT_EQ(5010, value);
    Dictionary_GetInt64(statistics, "errorCode", &value);
    EXPECT_EQ(0, value);
    Dictionary_Delete(&statistics);
    MetaFile_Delete(&meta);
}

}  // namespace
