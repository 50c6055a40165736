// The HTTP storages against real servers: tools/publish/publish.py writes two
// versions, nginx serves them (byte ranges, a gzip twin through
// gzip_static, a 302 that moves the pieces), a python server answers
// chunked. Pieces and deltas are fetched by their exact URLs (nginx's
// access log), then inflated, decoded, padded and verified against the
// publisher's digests; the http type reads byte ranges of the published
// files. Failures: 404 of a missing delta, a body over the buffer, a
// closed storage, settings that are missing or could lead elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/ioworker.h"
#include "repository/metafile-private.h"
#include "repository/storage_testtype.h"
#include "repository/storagehttp-private.h"
#include "repository/storagehttp.h"
#include "repository/storagerequest-private.h"
#include "support/core_fixture.h"
#include "support/peerservers.h"
#include "support/storage_support.h"

namespace {

// The stream of 20000 + 300 bytes gives 20 pieces. Piece 19 starts at 19456 and holds the last 544
// bytes of a.bin and the 300 of b.txt, 844 in all, which leaves 180 bytes of padding.
const int32_t kPieceSize = 1024;

// a.bin (20000 bytes, piece 7 changed in 2.0), b.txt (300), c.empty.
std::string TreeFile(int version, const std::string &name) {
    // The contents depend on nothing but version and name, so tests can compute the expected bytes
    // again instead of reading them back from the server's directory.
    if (name == "b.txt") {
        std::string text;
        while (text.size() < 300) text += "the quick brown fox jumps over the lazy dog. ";
        return text.substr(0, 300);
    }
    if (name == "c.empty")
        return "";
    std::string bytes = CoreTest_PatternBytes(20000, 12345);
    if (version == 2)
        for (size_t i = 7300; i < 7400; i++) bytes[i] = 'Z';
    return bytes;
}

std::string PublishedStream(int version) {
    // c.empty adds no bytes and is left out. The result has no padding at the end; callers resize
    // it to whole pieces.
    return TreeFile(version, "a.bin") + TreeFile(version, "b.txt");
}

// The published site and its two servers, built once for the suite because publishing and starting
// them is slow. Ok stays false until nginx runs, and SetUp refuses each test while it is false.
// Tests that change files below Out have to restore them or use names no other test reads.
struct Published {
    std::string Out;
    NginxServer Nginx;
    ChildProcess Chunked;
    int ChunkedPort = 0;
    bool Ok = false;
};

Published *Site = nullptr;

// Fixture that runs storages against the shared site. A test makes a storage with PieceStore or
// Make, binds pieces to Request with Build, and starts an operation with Run, which pumps the
// event loop until the callback has come. Finish then takes fetched data through to the digest
// check, and LogCount tells which URLs nginx was really asked for.
class StorageHTTPTest : public CoreTest {
   protected:
    StorageHTTPTest() : CoreTest(0, "webget") {}

    static void SetUpTestSuite() {
        Site = new Published;
        std::string root = CoreTest_TempDir("storagehttp-site");
        for (int v = 1; v <= 2; v++)
            std::filesystem::create_directories(root + "/v" + std::to_string(v));
        for (int v = 1; v <= 2; v++)
            for (const char *name : {"a.bin", "b.txt", "c.empty"})
                CoreTest_WriteFile(root + "/v" + std::to_string(v) + "/" + name, TreeFile(v, name));
        Site->Out = root + "/out";
        // Starts as a failure, so a command that never sets it is not taken for success.
        int status = -1;
        // The base URL only fills the publisher's argument: nginx has not started yet, and the
        // tests build their URLs from its real port. Errors are merged into the output so that a
        // failed run can be shown.
        std::string output = CoreTest_RunCommand(
            std::string("/usr/bin/python3 ") + HOST_SOURCE_DIR +
                "/tools/publish/publish.py publish --out " + Site->Out +
                " --base-url http://127.0.0.1:1/ --repository game --piece-size " +
                std::to_string(kPieceSize) + " --version 1.0=" + root +
                "/v1 --version 2.0=" + root + "/v2 2>&1",
            &status);
        if (status != 0) {
            ADD_FAILURE() << output;
            return;
        }
        // A plain copy of version 2.0 for the http type, which reads whole files by range instead
        // of pieces. It has to follow the publishing step, which is given Out as its output
        // directory.
        CoreTest_RunCommand("cp -r " + root + "/v2 " + Site->Out + "/tree");
        CoreTest_RunCommand("mkdir -p " + Site->Out + "/big");
        NginxConfig config;
        config.Root = Site->Out;
        // Under /gzip/ nginx sends the .gz file beside a piece whether or not the client says it
        // accepts gzip. Under /moved/ it answers with a redirect that keeps the rest of the path,
        // so the target still ends with the piece's name.
        config.Extra = "location /gzip/ { alias " + Site->Out +
                       "/pieces/; gzip_static always; }\n"
                       "location ~ ^/moved/(.*)$ { return 302 /pieces/$1; }\n";
        std::filesystem::create_directories(root + "/nginx");
        Site->Ok = Site->Nginx.Start(root + "/nginx", config);
        EXPECT_TRUE(Site->Ok) << Site->Nginx.ErrorLog();
        std::string line;
        if (Site->Chunked.Start(
                {"/usr/bin/python3",
                 std::string(HOST_SOURCE_DIR) + "/tools/peers/chunked_file_server.py", Site->Out,
                 "100"}))
            Site->ChunkedPort = atoi(Site->Chunked.ReadLine().c_str());
        EXPECT_GT(Site->ChunkedPort, 0);
    }
    static void TearDownTestSuite() {
        delete Site;
        Site = nullptr;
    }

    void SetUp() override {
        // Set before the base class starts up and put back to 0 after it has shut down, so the
        // count covers the fixture's whole life.
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        ASSERT_TRUE(Site != nullptr && Site->Ok);
        ASSERT_TRUE(New.Load(CoreTest_ReadFile(Site->Out + "/2.0/metafile.json")));
        ASSERT_TRUE(Old.Load(CoreTest_ReadFile(Site->Out + "/1.0/metafile.json")));
        StorageRequest_Create(&Request);
        // The access log is shared by the suite. Remembering its length lets LogCount pass over
        // the requests of earlier tests.
        LogStart = Site->Nginx.Log().size();
    }
    void TearDown() override {
        // A pending operation still refers to its request and will still call back. The loop
        // therefore runs until no storage has one, and only then are storages, request and
        // metafiles deleted, in that order.
        EXPECT_TRUE(Pump([this] {
            for (Storage *s : Stores)
                if (Storage_GetPendingCount(s) > 0)
                    return false;
            return true;
        }));
        for (Storage *&s : Stores) Storage_Delete(&s);
        StorageRequest_Delete(&Request);
        New.Free();
        Old.Free();
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }

    // The main thread's loop: events, every storage's tick, a wake-up.
    bool Pump(const std::function<bool()> &done) {
        // The condition is tested before the first round, so work that is already finished costs
        // no wait. The limit on rounds turns a hang into a false result. As done is called once
        // more at the end, it should only look at state and not change it.
        for (int i = 0; i < 120000 && !done(); i++) {
            EventQueue_Process();
            for (Storage *s : Stores) Storage_Tick(s);
            Thread_WaitForWake();
        }
        return done();
    }

    Dictionary *Settings(const std::string &type, const std::string &url) {
        // One set of keys serves both types: httpPiece needs all of them, while http does without
        // the extensions. Tests take keys out or overwrite them to make the case they want.
        Dictionary *dict = nullptr;
        Dictionary_Create(&dict);
        Dictionary_SetString(dict, "type", "%s", type.c_str());
        Dictionary_SetString(dict, "url", "%s", url.c_str());
        Dictionary_SetString(dict, "pieceExtension", ".brevopiece");
        Dictionary_SetString(dict, "deltaExtension", ".brevodelta");
        Dictionary_SetBoolean(dict, "httpPipeline", 1);
        Dictionary_SetBoolean(dict, "httpPersistent", 1);
        return dict;
    }

    // A configured storage (dict taken, config only read); 0 when
    // Configure failed.
    Storage *Make(Dictionary *dict, uint32_t *capabilities = nullptr, Config *config = nullptr) {
        Storage *store = nullptr;
        Storage_Create(&store);
        uint32_t caps = 0;
        int ok = Storage_Configure(store, config, dict, &caps);
        Dictionary_Delete(&dict);
        if (capabilities != nullptr)
            *capabilities = caps;
        // Failed storages are kept too, so that TearDown deletes them although the caller only
        // gets a null pointer.
        Stores.push_back(store);
        return ok ? store : nullptr;
    }

    Storage *PieceStore(const std::string &path, const char *source = nullptr, int flags = 0,
                        Storage **out = nullptr) {
        Dictionary *dict = Settings("httpPiece", Site->Nginx.Url(path));
        // Without a source the key is left out rather than set empty. The storage then offers no
        // deltas, whatever the flags say.
        if (source != nullptr)
            Dictionary_SetString(dict, "source", "%s", source);
        Dictionary_SetInt32(dict, "flags", flags);
        Storage *store = Make(dict);
        if (out != nullptr)
            *out = store;
        return store;
    }

    void Build(StorageTestMeta &meta, StorageRequest *request, std::vector<int32_t> pieces) {
        // Binding comes first, because pieces are looked up in the bound metafile, and the buffer
        // last, because its size depends on the pieces added. The same request is bound again for
        // each fetch, sometimes to another metafile.
        meta.Bind(request);
        for (int32_t piece : pieces) ASSERT_EQ(1, StorageRequest_BuildPiece(request, piece));
        ASSERT_EQ(1, StorageRequest_AllocBuffer(request));
    }

    TestCallResult Run(Storage *store,
                       int (*operation)(Storage *, StorageRequest *, void *, StorageCallback),
                       StorageRequest *request) {
        TestCallResult result;
        // A return of 1 only means that the operation was accepted; its outcome arrives through
        // the callback. The callback writes into the local result, so Run has to pump until that
        // has happened.
        EXPECT_EQ(1, operation(store, request, &result, TestType_Callback));
        EXPECT_TRUE(Pump([&] { return result.Calls > 0; }));
        return result;
    }

    // Inflate, pad and verify, as the copy engine does after a fetch.
    uint32_t Finish(Storage *store, StorageRequest *request) {
        // The order matters: a delta can be decoded only once it is inflated, padding goes after
        // the real bytes, and the digest covers the padded piece. Steps that have nothing to do
        // for a piece are run as well and must report 0. The first failure ends the sequence.
        for (auto op : {Storage_Inflate, Storage_ApplyDelta, Storage_Pad, Storage_Verify}) {
            TestCallResult result = Run(store, op, request);
            if (result.Code != 0)
                return result.Code;
        }
        return 0;
    }

    std::string Hex(StorageTestMeta &meta, int32_t index) {
        char hex[PIECELIST_HEXSIZE];
        PieceList_GetDigestHex(meta.Meta->Pieces, index, hex, sizeof hex);
        return hex;
    }

    // Requests nginx logged during this test.
    // nginx writes its log line after the answer has gone out, so the
    // count waits a while for the lines the caller expects.
    int LogCount(const std::string &request, int expected) {
        // Waits at most 500 times 10 ms, about five seconds. It stops as soon as enough lines are
        // there but returns the real count, so surplus requests already logged still fail an
        // equality check. With 0 expected it looks once and does not wait.
        int count = 0;
        for (int tries = 0; tries < 500; tries++) {
            std::vector<NginxLogLine> lines = Site->Nginx.Log();
            count = 0;
            for (size_t i = LogStart; i < lines.size(); i++)
                if (lines[i].Request == request)
                    count++;
            if (count >= expected)
                break;
            usleep(10000);
        }
        return count;
    }

    StorageTestMeta New, Old;
    StorageRequest *Request = nullptr;
    std::vector<Storage *> Stores;
    size_t LogStart = 0;
};

}  // namespace

TEST_F(StorageHTTPTest, RedirectRebasesOnlyWhenTheTargetEndsWithTheName) {
    struct Case {
        const char *target, *name, *base;  // base nullptr: no rebase
    };
    const Case cases[] = {
        {"http://other/x/a/b.bin", "a/b.bin", "http://other/x/"},
        {"http://other/x/a/b.bin?q=1", "a/b.bin", "http://other/x/"},
        {"http://other/x/a/b.bin#f", "a/b.bin", "http://other/x/#f"},
        {"http://h/p/1.0/ab.brevodelta", "1.0/ab.brevodelta", "http://h/p/"},
        {"http://other/zz/c.bin", "a/b.bin", nullptr},  // another name
        {"b.bin", "a/b.bin", nullptr},                  // shorter than the name
        {"http://other/xa/b.bin", "a/b.bin", nullptr},  // no separator before it
    };
    for (const Case &c : cases) {
        char base[STORAGEHTTP_URLSIZE] = "";
        EXPECT_EQ(c.base != nullptr, StorageHTTP_RebaseUrl(c.target, c.name, base) == 1)
            << c.target;
        if (c.base != nullptr) {
            EXPECT_STREQ(c.base, base) << c.target;
        }
    }
}

TEST_F(StorageHTTPTest, SettingsAreRequiredAndNamesCannotLeadElsewhere) {
    std::string log = CoreTest_TempDir("log") + "/host.developer.log";
    ASSERT_TRUE(Debug_SetFlags(log.c_str(), DEBUG_FILE));
    struct Case {
        const char *type, *remove, *key, *value;
        int ok;
    };
    // A row either removes a key or sets one. Source and extensions become part of the request
    // path, as in /pieces/1.0/ plus digest plus .brevodelta, so a slash in an extension or a ".."
    // in the source could lead out of the base URL and is refused.
    const Case cases[] = {
        {"httpPiece", nullptr, nullptr, nullptr, 1},
        {"http", "pieceExtension", nullptr, nullptr, 1},  // not the http type's
        {"http", "url", nullptr, nullptr, 0},
        {"http", "httpPipeline", nullptr, nullptr, 0},
        {"httpPiece", "httpPersistent", nullptr, nullptr, 0},
        {"httpPiece", "pieceExtension", nullptr, nullptr, 0},
        {"httpPiece", "deltaExtension", nullptr, nullptr, 0},
        {"httpPiece", nullptr, "deltaExtension", "/../x", 0},
        {"httpPiece", nullptr, "pieceExtension", ".a/b", 0},
        {"httpPiece", nullptr, "source", "1.0", 1},
        {"httpPiece", nullptr, "source", "..", 0},
        {"httpPiece", nullptr, "source", "1.0/../..", 0},
    };
    for (const Case &c : cases) {
        Dictionary *dict = Settings(c.type, Site->Nginx.Url("/pieces/"));
        if (c.remove != nullptr)
            Dictionary_RemoveKey(dict, c.remove);
        if (c.key != nullptr)
            Dictionary_SetString(dict, c.key, "%s", c.value);
        EXPECT_EQ(c.ok, Make(dict) != nullptr)
            << c.type << " " << (c.remove ? c.remove : "") << (c.key ? c.key : "");
    }
    // Deltas are offered only with a source.
    struct Caps {
        const char *source;
        int flags;
        uint32_t capabilities;
    };
    // Flags 6 with a source give the capability; 6 without a source and 2 with one do not. So both
    // the source and the bit of value 4 are needed.
    for (const Caps &c : {Caps{"1.0", 6, 1}, Caps{nullptr, 6, 0}, Caps{"1.0", 2, 0}}) {
        Dictionary *dict = Settings("httpPiece", Site->Nginx.Url("/pieces/"));
        if (c.source != nullptr)
            Dictionary_SetString(dict, "source", "%s", c.source);
        Dictionary_SetInt32(dict, "flags", c.flags);
        uint32_t capabilities = 9;
        ASSERT_NE(nullptr, Make(dict, &capabilities));
        EXPECT_EQ(c.capabilities, capabilities);
    }
    // The options stand in for the dictionary's keys, not for "url".
    Config *config = nullptr;
    Config_Create(&config);
    Config_SetOption(config, "storage.httpPipeline", "%s", "false");
    Config_SetOption(config, "storage.httpPersistent", "%s", "true");
    Dictionary *dict = Settings("http", Site->Nginx.Url("/tree/"));
    // Both required keys are taken out, so Make can only succeed by finding them as options. The
    // config is deleted before the storage is used, which works because the settings are read
    // during configuration.
    Dictionary_RemoveKey(dict, "httpPipeline");
    Dictionary_RemoveKey(dict, "httpPersistent");
    Storage *store = Make(dict, nullptr, config);
    Config_Delete(&config);
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(Site->Nginx.Url("/tree/"), TestType_StatText(store, "url"));
    EXPECT_EQ("http", TestType_StatText(store, "type"));
    EXPECT_EQ(0, TestType_StatNumber(store, "lastError"));
    std::string text2 = CoreTest_ReadFile(log);
    // Logging to the file ends before the checks, and the text has been read by then. Each name in
    // the list belongs to a row above that removed that key.
    Debug_SetFlags(nullptr, 0);
    for (const char *name :
         {"url", "httpPipeline", "httpPersistent", "pieceExtension", "deltaExtension"})
        EXPECT_NE(std::string::npos,
                  text2.find(std::string("Configuration dictionary missing ") + name))
            << name;
}

// "httpPipelineDepth" is optional: the dictionary's, else the option, else
// the connection's default; out-of-range values are clamped.
TEST_F(StorageHTTPTest, PipelineDepthComesFromTheDictionaryOrTheOption) {
    struct Case {
        const char *dict, *option;
        int32_t depth;
    };
    // The values are texts so that nullptr can mean "not set". With "6" in the dictionary and "3"
    // as the option the dictionary wins; 0 is raised to 1 and 1000 lowered to the maximum.
    const Case cases[] = {
        {nullptr, nullptr, WEBGETCONNECTION_PIPELINEDEPTH},
        {"4", nullptr, 4},
        {nullptr, "3", 3},
        {"6", "3", 6},
        {"0", nullptr, 1},
        {"1000", nullptr, WEBGETCONNECTION_PIPELINEMAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dict ? c.dict : "-") + " " + (c.option ? c.option : "-"));
        Config *config = nullptr;
        Config_Create(&config);
        if (c.option != nullptr)
            Config_SetOption(config, "storage.httpPipelineDepth", "%s", c.option);
        Dictionary *dict = Settings("httpPiece", Site->Nginx.Url("/pieces/"));
        if (c.dict != nullptr)
            Dictionary_SetInt32(dict, "httpPipelineDepth", atoi(c.dict));
        Storage *store = Make(dict, nullptr, config);
        Config_Delete(&config);
        ASSERT_NE(nullptr, store);
        void *impl = nullptr;
        ASSERT_EQ(1, Storage_GetTypeInstance(store, &impl));
        int32_t depth = 0;
        // The depth is read from the connection itself, which shows that the setting got past the
        // storage. The cast relies on the type being httpPiece.
        WebGetConnection_GetPipelineDepth(((StorageHTTP *)impl)->Connection, &depth);
        EXPECT_EQ(c.depth, depth);
    }
}

TEST_F(StorageHTTPTest, PieceSevenPlainAndAsDeltaByTheirExactUrls) {
    Storage *plain = PieceStore("/pieces/");
    Storage *delta = PieceStore("/pieces/", "1.0", 4);
    ASSERT_TRUE(plain != nullptr && delta != nullptr);
    std::string hex = Hex(New, 7);

    Build(New, Request, {7});
    TestCallResult result = Run(plain, Storage_Read, Request);
    ASSERT_EQ(0u, result.Code) << result.CodeEx;
    // A plain piece arrives neither padded nor as a delta. Piece 7 lies wholly inside a.bin, so
    // its length is the full 1024 bytes even before padding.
    EXPECT_FALSE(StorageRequest_HasFlags(Request, STORAGEREQUEST_PADDED | STORAGEREQUEST_VCDIFF));
    int32_t length = 0;
    StorageRequest_GetDataLength(Request, &length);
    EXPECT_EQ(kPieceSize, length);
    EXPECT_EQ(0u, Finish(plain, Request));
    EXPECT_EQ(1, LogCount("GET /pieces/" + hex + ".brevopiece HTTP/1.1", 1));

    // The delta builds the new piece from the old version's pieces.
    Build(New, Request, {7});
    ASSERT_EQ(0u, Run(delta, Storage_Read, Request).Code);
    EXPECT_TRUE(StorageRequest_HasFlags(Request, STORAGEREQUEST_VCDIFF));
    EXPECT_EQ(1, LogCount("GET /pieces/1.0/" + hex + ".brevodelta HTTP/1.1", 1));
    int32_t index = -1, count = -1;
    // The header names the range of old pieces the delta was made from. It has to be decoded after
    // the read and before Finish, because the source request can only be built once the range is
    // known.
    ASSERT_EQ(1, StorageRequest_DecodeVCDiffHeader(Request, &index, &count));
    ASSERT_GE(index, 0);
    ASSERT_GT(count, 0);
    StorageRequest *source = nullptr;
    StorageRequest_Create(&source);
    // Binds the request to the old version without any pieces. The loop adds the range, and the
    // second AllocBuffer then makes a buffer of the right size.
    Build(Old, source, {});
    for (int32_t i = index; i < index + count; i++) StorageRequest_BuildPiece(source, i);
    StorageRequest_AllocBuffer(source);
    std::string old = PublishedStream(1);
    // Cuts or zero-fills the old stream to the end of the range, so the copy stays within it. For
    // index 7 and count 1 that is 8192 bytes, of which 7168 to 8191 are copied.
    old.resize((size_t)(index + count) * kPieceSize, '\0');
    memcpy(source->Buffer, old.data() + (size_t)index * kPieceSize, (size_t)count * kPieceSize);
    // The bytes were copied in by hand, so no read has set the length; it must be set before the
    // decoder uses this request as its source.
    StorageRequest_SetDataLength(source, count * kPieceSize);
    StorageRequest_SetSourceRequest(Request, source);
    EXPECT_EQ(0u, Finish(delta, Request));

    // Not allowed for this piece: the whole piece, from the same storage.
    Build(New, Request, {7});
    StorageRequest_SetDeltaAllowed(Request, 0);
    ASSERT_EQ(0u, Run(delta, Storage_Read, Request).Code);
    EXPECT_EQ(0u, Finish(delta, Request));
    // Two in this test: one from the plain storage at the start, one from the delta storage just
    // now. The earlier delta fetch did not ask for the whole piece.
    EXPECT_EQ(2, LogCount("GET /pieces/" + hex + ".brevopiece HTTP/1.1", 2));

    // An unchanged piece has no delta.
    Build(New, Request, {0});
    result = Run(delta, Storage_Read, Request);
    EXPECT_EQ(404u, result.Code);
    EXPECT_EQ(1, LogCount("GET /pieces/1.0/" + Hex(New, 0) + ".brevodelta HTTP/1.1", 1));
    // The earlier reads through this storage succeeded, so the 404 is the only error counted.
    EXPECT_EQ(1, Storage_GetErrorCount(delta));
}

TEST_F(StorageHTTPTest, GzipTwinInflatesAndChunkedAnswersCount) {
    std::string hex = Hex(New, 7);
    std::string file = Site->Out + "/pieces/" + hex + ".brevopiece";
    int status = -1;
    // Keeping the original matters, since other tests fetch the same piece uncompressed.
    // Overwriting lets the command succeed when a twin already exists.
    CoreTest_RunCommand("gzip -k -f " + file, &status);
    ASSERT_EQ(0, status);
    Storage *gzip = PieceStore("/gzip/");
    Build(New, Request, {7});
    ASSERT_EQ(0u, Run(gzip, Storage_Read, Request).Code);
    EXPECT_TRUE(StorageRequest_HasFlags(Request, STORAGEREQUEST_ZLIB));
    int32_t length = 0;
    StorageRequest_GetDataLength(Request, &length);
    // Before Finish the request holds the compressed bytes, so the length is that of the .gz file
    // and not 1024.
    EXPECT_EQ((int32_t)CoreTest_ReadFile(file + ".gz").size(), length);
    EXPECT_EQ(0u, Finish(gzip, Request));

    // No Content-Length: the bytes received are the data.
    Dictionary *dict =
        Settings("httpPiece", "http://127.0.0.1:" + std::to_string(Site->ChunkedPort) + "/pieces/");
    Storage *chunked = Make(dict);
    for (int32_t piece : {7, 19}) {
        Build(New, Request, {piece});
        ASSERT_EQ(0u, Run(chunked, Storage_Read, Request).Code) << piece;
        StorageRequest_GetDataLength(Request, &length);
        // Compared with the file on disk and not with kPieceSize, because piece 19 has only 844
        // bytes of content.
        EXPECT_EQ(
            (int32_t)CoreTest_ReadFile(Site->Out + "/pieces/" + Hex(New, piece) + ".brevopiece")
                .size(),
            length);
        EXPECT_EQ(0u, Finish(chunked, Request)) << piece;
    }
}

TEST_F(StorageHTTPTest, ARedirectMovesTheBaseUrl) {
    Storage *moved = PieceStore("/moved/");
    // Piece 7 is redirected to /pieces/, and as the target ends with the piece's name the storage
    // takes the new base. Piece 8 must then go straight there. Both are verified, so the
    // redirected body counts as data like any other.
    for (int32_t piece : {7, 8}) {
        Build(New, Request, {piece});
        ASSERT_EQ(0u, Run(moved, Storage_Read, Request).Code) << piece;
        EXPECT_EQ(0u, Finish(moved, Request)) << piece;
    }
    // Only the first went through the redirect.
    EXPECT_EQ(1, LogCount("GET /moved/" + Hex(New, 7) + ".brevopiece HTTP/1.1", 1));
    EXPECT_EQ(1, LogCount("GET /pieces/" + Hex(New, 7) + ".brevopiece HTTP/1.1", 1));
    EXPECT_EQ(1, LogCount("GET /pieces/" + Hex(New, 8) + ".brevopiece HTTP/1.1", 1));
    // This check does not wait for lines. It comes last because the one before it has already
    // waited for piece 8's request to be logged.
    EXPECT_EQ(0, LogCount("GET /moved/" + Hex(New, 8) + ".brevopiece HTTP/1.1", 0));
    EXPECT_EQ(Site->Nginx.Url("/pieces/"), TestType_StatText(moved, "url"));
}

TEST_F(StorageHTTPTest, BodiesOverTheRoomFail) {
    // A piece file larger than the request's buffer.
    std::string hex = Hex(New, 3);
    // The request has room for one piece of 1024 bytes, and the server offers 20000. The read has
    // to fail instead of writing past the buffer.
    CoreTest_WriteFile(Site->Out + "/big/" + hex + ".brevopiece", std::string(20000, 'x'));
    Storage *big = PieceStore("/big/");
    Build(New, Request, {3});
    TestCallResult result = Run(big, Storage_Read, Request);
    EXPECT_EQ((uint32_t)WEBGET_ERROR_SIZELIMIT, result.Code);
    // The same storage goes on working.
    Build(New, Request, {4});
    // Piece 4 is not in this directory yet, so a 404 shows that the storage still talks to the
    // server after the oversized body. Once the file is there, the same request is read again
    // without a new Build, so a failed read must leave it usable.
    EXPECT_EQ(404u, Run(big, Storage_Read, Request).Code);
    CoreTest_WriteFile(Site->Out + "/big/" + Hex(New, 4) + ".brevopiece",
                       CoreTest_ReadFile(Site->Out + "/pieces/" + Hex(New, 4) + ".brevopiece"));
    ASSERT_EQ(0u, Run(big, Storage_Read, Request).Code);
    EXPECT_EQ(0u, Finish(big, Request));
}

TEST_F(StorageHTTPTest, FilesAreReadInByteRanges) {
    Storage *files = Make(Settings("http", Site->Nginx.Url("/tree/")));
    ASSERT_NE(nullptr, files);
    // Piece 19: the end of a.bin, all of b.txt, the empty c.empty; then
    // pieces 0 and 7 in one request.
    for (std::vector<int32_t> pieces : {std::vector<int32_t>{19}, std::vector<int32_t>{0, 7}}) {
        Build(New, Request, pieces);
        TestCallResult result = Run(files, Storage_Read, Request);
        ASSERT_EQ(0u, result.Code) << result.CodeEx;
        EXPECT_TRUE(StorageRequest_HasFlags(Request, STORAGEREQUEST_PADDED));
        std::string stream = PublishedStream(2);
        stream.resize(20 * kPieceSize, '\0');
        // Pieces are packed in request order: piece 7 is the second and sits at offset 1024, not
        // at 7168. Each turn takes the data up to the end of slot i and cuts off the slots before
        // it.
        for (size_t i = 0; i < pieces.size(); i++)
            EXPECT_EQ(
                stream.substr((size_t)pieces[i] * kPieceSize, kPieceSize),
                StorageTest_Data(Request, (int32_t)(i + 1) * kPieceSize).substr(i * kPieceSize))
                << pieces[i];
        // Verify is enough here: the ranges come from plain files and the request is already
        // marked as padded.
        EXPECT_EQ(0u, Run(files, Storage_Verify, Request).Code);
    }
    // A server file shorter than its entry leaves no hole: 962.
    std::string b = CoreTest_ReadFile(Site->Out + "/tree/b.txt");
    // The metafile still says 300 bytes, so the server can deliver only 200 of the range asked
    // for. The file is put back right after the read, as the next read and other tests need it
    // whole.
    CoreTest_WriteFile(Site->Out + "/tree/b.txt", b.substr(0, 200));
    Build(New, Request, {19});
    EXPECT_EQ((uint32_t)WEBGET_ERROR_UNDERFLOW, Run(files, Storage_Read, Request).Code);
    CoreTest_WriteFile(Site->Out + "/tree/b.txt", b);
    // A file that is not there, and operations the type does not offer.
    CoreTest_RunCommand("mv " + Site->Out + "/tree/b.txt " + Site->Out + "/tree/b.moved");
    Build(New, Request, {19});
    EXPECT_EQ(404u, Run(files, Storage_Read, Request).Code);
    CoreTest_RunCommand("mv " + Site->Out + "/tree/b.moved " + Site->Out + "/tree/b.txt");
    for (auto op : {Storage_Write, Storage_Exists})
        EXPECT_EQ((uint32_t)STORAGE_CODE_NOTSUPPORTED, Run(files, op, Request).Code);
}

TEST_F(StorageHTTPTest, ClosingEndsADownloadWithTheClosedCode) {
    Storage *plain = PieceStore("/slow/pieces/");
    Build(New, Request, {5});
    TestCallResult result;
    // Called directly and not through Run, which would wait for the end. No event is processed
    // between the read and the close, so the operation is still pending when the storage closes.
    // Its callback must come all the same, carrying the closed codes.
    ASSERT_EQ(1, Storage_Read(plain, Request, &result, TestType_Callback));
    Storage_Close(plain);
    ASSERT_TRUE(Pump([&] { return result.Calls > 0; }));
    EXPECT_EQ((uint32_t)WEBGET_ERROR_STORAGE, result.Code);
    EXPECT_EQ((uint32_t)STORAGE_CLOSED_CODEEX, result.CodeEx);
}

TEST_F(StorageHTTPTest, AOneByteSegmentAtAFilesStartIsARangeToo) {
    // Piece 0 ends one byte into y: that byte alone, asked as bytes 0-0.
    std::vector<std::string> contents = {std::string(1023, 'x'), "Y" + std::string(999, 'y')};
    std::string stream;
    StorageTestMeta meta;
    ASSERT_TRUE(meta.Load(
        StorageTest_MetaTextOf({{"x.bin", 0, 0}, {"y.bin", 0, 0}}, contents, 1024, &stream)));
    std::filesystem::create_directories(Site->Out + "/tree2");
    CoreTest_WriteFile(Site->Out + "/tree2/x.bin", contents[0]);
    CoreTest_WriteFile(Site->Out + "/tree2/y.bin", contents[1]);
    Storage *files = Make(Settings("http", Site->Nginx.Url("/tree2/")));
    Build(meta, Request, {0});
    ASSERT_EQ(0u, Run(files, Storage_Read, Request).Code);
    EXPECT_EQ(stream.substr(0, 1024), StorageTest_Data(Request, 1024));
    EXPECT_EQ(0u, Run(files, Storage_Verify, Request).Code);
    // This metafile belongs to the test and not to the fixture, so TearDown would not free it.
    meta.Free();
}
