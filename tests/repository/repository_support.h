// repository_support.h - the repository tests' site and driver: two
// versions published by tools/publish/publish.py and served by nginx (with extra
// catalogs that break one rule each, and a location answering 500), the
// options the storages read, and a main-thread loop that ticks one
// repository on a clock the test moves (1 ms a round unless frozen).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "docs/json.h"
#include "platform/ioworker.h"
#include "platform/thread.h"
#include "repository/repository.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"
#include "support/peerservers.h"

namespace repositorytest {

const int32_t kPieceSize = 4096;
const uint32_t kPhaseFlags =
    REPOSITORY_STATEFLAG_SYNCHRONIZE | REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_ERASE;

// v1.0: a.txt, old.txt, sub/b.bin; v1.0 -> v2.0: a.txt changed, old.txt
// gone, a run of sub/b.bin changed, sub/c.txt new.
inline std::string TreeFile(int version, const std::string &name) {
    if (name == "a.txt")
        return version == 1 ? "first version\n" : "second version, longer\n";
    if (name == "old.txt")
        return "only in the first version\n";
    if (name == "sub/c.txt")
        return "new in the second version\n";
    std::string bytes = CoreTest_PatternBytes(65536, 2024);
    if (version == 2)
        for (size_t i = 20000; i < 20100; i++) bytes[i] = 'Z';
    return bytes;
}

inline std::vector<std::string> TreeNames(int version) {
    if (version == 1)
        return {"a.txt", "old.txt", "sub/b.bin"};
    return {"a.txt", "sub/b.bin", "sub/c.txt"};
}

inline void WriteTree(const std::string &root, int version) {
    for (const std::string &name : TreeNames(version)) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
        CoreTest_WriteFile(root + "/" + name, TreeFile(version, name));
    }
}

// The relative names of the regular files under root, sorted.
inline std::vector<std::string> ListTree(const std::string &root) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file())
            names.push_back(std::filesystem::relative(it->path(), root).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Site {
    std::string Out;     // served: the published v1.0 -> v2.0
    std::string V1Meta;  // v1.0's metafile text, as an installed v1.0 keeps it
    std::string Base;    // "http://127.0.0.1:<port>/"
    NginxServer Nginx;
    bool Ok = false;
};

inline Site *TheSite = nullptr;

inline std::string Publish(const std::string &out, const std::string &base,
                           const std::string &versions) {
    int status = -1;
    std::string output = CoreTest_RunCommand(
        std::string("/usr/bin/python3 ") + HOST_SOURCE_DIR +
            "/tools/publish/publish.py publish --out " + out + " --base-url " + base +
            " --repository game --piece-size " + std::to_string(kPieceSize) +
            " --mask core=sub/* " + versions + " 2>&1",
        &status);
    return status == 0 ? "" : output;
}

// A catalog of v2.0 whose "config" is text (empty: none).
inline std::string CatalogText(const std::string &base, const std::string &config) {
    std::string text = "{\"id\":\"v2.0\",\"metafile\":\"" + base + "v2.0/metafile.json\"";
    if (!config.empty())
        text += ",\"config\":" + config;
    return text + "}";
}

inline std::string RemoteConfig(const std::string &url) {
    return "{\"remote\":{\"type\":\"httpPiece\",\"url\":\"" + url +
           "\",\"pieceExtension\":\".brevopiece\",\"deltaExtension\":\".brevodelta\","
           "\"flags\":0}}";
}

inline void SetUpSite() {
    TheSite = new Site;
    std::string root = CoreTest_TempDir("repository-site");
    for (int v = 1; v <= 2; v++) WriteTree(root + "/v" + std::to_string(v), v);
    TheSite->Out = root + "/out";
    std::filesystem::create_directories(TheSite->Out);
    std::filesystem::create_directories(root + "/nginx");
    NginxConfig config;
    config.Root = TheSite->Out;
    config.SlowRate = "2k";
    config.Extra = "location /p500/ { return 500; }\n";
    if (!TheSite->Nginx.Start(root + "/nginx", config)) {
        ADD_FAILURE() << TheSite->Nginx.ErrorLog();
        return;
    }
    std::string base = TheSite->Nginx.Url("/");
    TheSite->Base = base;
    std::string failed = Publish(TheSite->Out, base,
                                 "--version v1.0=" + root + "/v1 --version v2.0=" + root + "/v2");
    if (failed.empty())
        failed = Publish(root + "/only1", base, "--version v1.0=" + root + "/v1");
    if (!failed.empty()) {
        ADD_FAILURE() << failed;
        return;
    }
    TheSite->V1Meta = CoreTest_ReadFile(root + "/only1/v1.0/metafile.json");
    const std::string out = TheSite->Out;
    CoreTest_WriteFile(out + "/v2.0/Catalog.Json", CoreTest_ReadFile(out + "/v2.0/catalog.json"));
    CoreTest_WriteFile(out + "/noconfig.json", CatalogText(base, ""));
    CoreTest_WriteFile(out + "/p500.json", CatalogText(base, RemoteConfig(base + "p500/")));
    CoreTest_WriteFile(out + "/slow.json", CatalogText(base, RemoteConfig(base + "slow/pieces/")));
    TheSite->Ok = true;
}

inline void TearDownSite() {
    delete TheSite;
    TheSite = nullptr;
}

// One repository driven as its task would, with what it logged and the
// state changes it reported.
class RepositoryTest : public CoreTest {
   protected:
    RepositoryTest() : CoreTest(0, "webget") {}
    static void SetUpTestSuite() {
        CoreTest::SetUpTestSuite();
        SetUpSite();
    }
    static void TearDownTestSuite() { TearDownSite(); }

    void SetUp() override {
        ASSERT_EQ(1, ManualClock_Start(1000000));
        IOWorker_SetTestProcessorCount(4);
        CoreTest::SetUp();
        ASSERT_TRUE(TheSite != nullptr && TheSite->Ok);
        Log = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(Log.c_str(), DEBUG_FILE);
        // Plain JSON over http: the documents' signature rule is another
        // suite's matter.
        Authenticate_Disable();
        Dir = CoreTest_TempDir("repository");
        Tree = Dir + "/tree";
        MetaPath = Dir + "/meta/local.json";
        std::filesystem::create_directories(Tree);
        Config_Create(&Options);
        const char *options[][2] = {
            {"storage.lockDirectory", ""},     {"storage.partialExtension", ".brevopartial"},
            {"storage.systemBuffer", "true"},  {"storage.selfUpdate", "false"},
            {"storage.requests", "4"},         {"storage.cacheSize", "1048576"},
            {"storage.httpPipeline", "false"}, {"storage.httpPersistent", "true"},
        };
        for (auto &option : options) Config_SetOption(Options, option[0], "%s", option[1]);
        Renew();
    }
    void TearDown() override {
        if (Repo != nullptr) {
            Repository_Shutdown(Repo);
            EXPECT_TRUE(Pump([this] { return Repository_IsShutdownComplete(Repo) != 0; }));
            Repository_Delete(&Repo);
        }
        Config_Delete(&Options);
        CoreTest::TearDown();
        IOWorker_SetTestProcessorCount(0);
    }

    // A new repository in place of the last one, as a new task makes it.
    void Renew() {
        if (Repo != nullptr) {
            Repository_Shutdown(Repo);
            EXPECT_TRUE(Pump([this] { return Repository_IsShutdownComplete(Repo) != 0; }));
            Repository_Delete(&Repo);
        }
        ASSERT_EQ(1, Repository_Create(&Repo));
        Repository_SetConfig(Repo, Options);
        Repository_SetStateCallback(Repo, this, OnState);
    }
    static void OnState(Repository *, void *context, uint32_t oldFlags, uint32_t newFlags) {
        ((RepositoryTest *)context)->Changes.push_back({oldFlags, newFlags});
    }

    // The configuration as the task would hand it over; extra: more
    // members, each starting with a comma.
    std::string ConfigText(const std::string &catalog, const std::string &extra = "",
                           bool metafile = true) {
        return "{\"repository\":\"game\",\"alias\":\"" + TheSite->Base + "alias.json\"," +
               "\"catalog\":\"" + catalog + "\"" +
               (metafile ? ",\"metafile\":\"" + MetaPath + "\"" : std::string()) +
               ",\"local\":{\"type\":\"file\",\"path\":\"" + Tree + "\"" + LocalExtra + "}" +
               extra + "}";
    }
    int Configure(const std::string &text) {
        Dictionary *dict = nullptr;
        Dictionary_Create(&dict);
        JSON *json = nullptr;
        Json_Create(&json);
        Json_SetDictionary(json, dict);
        EXPECT_EQ(1, Json_ParseBuffer(json, text.data(), (int32_t)text.size())) << text;
        Json_Delete(&json);
        int ok = Repository_Configure(Repo, dict);
        Dictionary_Delete(&dict);
        return ok;
    }
    // An installed v1.0: its tree and its saved metafile (id replaced when
    // given).
    void InstallV1(const std::string &id = "") {
        WriteTree(Tree, 1);
        std::string meta = TheSite->V1Meta;
        if (!id.empty()) {
            size_t at = meta.find("\"v1.0\"");
            meta.replace(at, 6, "\"" + id + "\"");
        }
        std::filesystem::create_directories(Dir + "/meta");
        CoreTest_WriteFile(MetaPath, meta);
    }

    // One main-thread round: events, notifications, the repository.
    void Round() {
        EventQueue_Process();
        NotificationCenter_Process();
        Repository_Tick(Repo);
        Thread_WaitForWake();
        if (!Frozen)
            ManualClock_Advance(1);
    }
    bool Pump(const std::function<bool()> &done, int rounds = 120000) {
        for (int i = 0; i < rounds && !done(); i++) Round();
        return done();
    }
    uint32_t State() { return Repository_GetStateFlags(Repo); }
    // Requests a phase and runs until it started and ended.
    bool RunPhase(uint32_t stateBit, int (*request)(Repository *, int32_t)) {
        size_t from = Changes.size();
        request(Repo, 1);
        return Pump([&] {
            bool started = false;
            for (size_t i = from; i < Changes.size(); i++)
                started = started || (Changes[i].second & stateBit);
            return started && !(State() & stateBit);
        });
    }
    bool Refresh() { return RunPhase(REPOSITORY_STATEFLAG_REFRESH, Repository_SetRefresh); }
    bool Synchronize() {
        return RunPhase(REPOSITORY_STATEFLAG_SYNCHRONIZE, Repository_SetSynchronize);
    }
    bool Logged(const std::string &text) {
        return CoreTest_ReadFile(Log).find(text) != std::string::npos;
    }
    size_t CountLogged(const std::string &text) {
        std::string log = CoreTest_ReadFile(Log);
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            count++;
        return count;
    }
    // The request lines nginx logged from line first on, "GET /x".
    std::vector<std::string> Requests(size_t first, size_t atLeast) {
        std::vector<std::string> lines;
        auto log = TheSite->Nginx.WaitLog(first + atLeast);
        for (size_t i = first; i < log.size(); i++) {
            std::string request = log[i].Request;
            size_t space = request.rfind(' ');
            lines.push_back(space != std::string::npos && request.find(" HTTP/") == space
                                ? request.substr(0, space)
                                : request);
        }
        return lines;
    }

    Repository *Repo = nullptr;
    Config *Options = nullptr;
    std::string Log, Dir, Tree, MetaPath;
    std::string LocalExtra;  // more members of "local", each after a comma
    std::vector<std::pair<uint32_t, uint32_t>> Changes;
    bool Frozen = false;
};

}  // namespace repositorytest
