// The repository against nginx serving tools/publish/publish.py's output: the
// catalog URL each configuration asks, a fresh install and an update with
// their phase lines, state changes, statistics (checked by python's JSON
// reader) and saved metafile, staging in a pending storage, erasing,
// configuration errors that stall at once, failing pieces that back off
// and stall after 30 s, and pausing through the script class.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "repository/repository-private.h"
#include "repository/repository_support.h"
#include "repository/storage-private.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "support/interop_invoke.h"

namespace repositorytest {
namespace {

// Which catalog each configuration asks for, and that a delta catalog
// that is not there costs no error.
TEST_F(RepositoryTest, CatalogUrlFollowsTheConfigurationAndTheInstalledId) {
    const std::string base = TheSite->Base;
    struct Case {
        const char *Name;
        std::string Catalog;
        std::string LocalId;  // "" no local metafile
        std::vector<std::string> Expected;
        const char *Line;
    } cases[] = {
        {"json in any case", base + "v2.0/Catalog.Json", "", {"GET /v2.0/Catalog.Json"}, ""},
        {"base and version", base, "", {"GET /alias.json", "GET /v2.0/catalog.json"}, ""},
        {"base without its slash",
         base.substr(0, base.size() - 1),
         "",
         {"GET /alias.json", "GET /v2.0/catalog.json"},
         ""},
        {"delta from the installed id",
         base,
         "v1.0",
         {"GET /alias.json", "GET /v2.0/v1.0/catalog.json"},
         ""},
        {"installed id equal ignoring case",
         base,
         "V2.0",
         {"GET /alias.json", "GET /v2.0/catalog.json"},
         ""},
        {"unpublished delta falls back to the full catalog",
         base,
         "v0.9",
         {"GET /alias.json", "GET /v2.0/v0.9/catalog.json", "GET /v2.0/catalog.json"},
         ""},
        {"installed id unusable in a URL",
         base,
         "../x",
         {"GET /alias.json", "GET /v2.0/catalog.json"},
         "Local metafile id unusable in a URL: full catalog (game)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Renew();
        std::filesystem::remove_all(Dir + "/meta");
        if (!std::string(c.LocalId).empty())
            InstallV1(c.LocalId);
        size_t first = TheSite->Nginx.Log().size();
        ASSERT_EQ(1, Configure(ConfigText(c.Catalog)));
        Repository_SetActive(Repo, 1);
        ASSERT_TRUE(Refresh());
        EXPECT_NE(0u, State() & REPOSITORY_STATEFLAG_CATALOG);
        EXPECT_EQ(c.Expected, Requests(first, c.Expected.size()));
        EXPECT_EQ(0, Repo->ErrorCount);
        char id[134];
        Repository_GetRemoteId(Repo, id, sizeof id);
        EXPECT_STREQ("v2.0", id);
        if (c.Line[0] != 0) {
            EXPECT_TRUE(Logged(c.Line));
        }
    }
}

// A fresh install: phases in order with their lines, the state the driver
// sees after the refresh, every file, the metafile saved last, and the
// statistics in the log as one JSON document python reads, keys in order.
TEST_F(RepositoryTest, FreshInstallRunsBothPhasesAndSavesTheMetafileLast) {
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
    Repository_ResetStatistics(Repo);
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(Refresh());
    uint32_t afterRefresh = Changes.back().second;
    EXPECT_NE(0u, afterRefresh & REPOSITORY_STATEFLAG_NOLOCALID);
    EXPECT_EQ(0u, afterRefresh & REPOSITORY_STATEFLAG_OUTOFDATE);
    EXPECT_NE(0u, afterRefresh & REPOSITORY_STATEFLAG_CATALOG);
    EXPECT_FALSE(std::filesystem::exists(MetaPath));
    ASSERT_TRUE(Synchronize());
    EXPECT_EQ(TreeNames(2), ListTree(Tree));
    for (const std::string &name : TreeNames(2))
        EXPECT_EQ(TreeFile(2, name), CoreTest_ReadFile(Tree + "/" + name)) << name;
    ASSERT_TRUE(std::filesystem::exists(MetaPath));
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(MetaPath).find("\"v2.0\""));
    std::string log = CoreTest_ReadFile(Log);
    const char *lines[] = {"Refresh started (game)",    "Loading local metafile (",
                           "Refresh stopped (game) (",  "Synchronize started (game)",
                           "Loading remote metafile (", "Saving metafile (",
                           "Statistics (game)",         "Synchronize stopped (game) ("};
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = log.find(line, at);
        EXPECT_NE(std::string::npos, found) << line;
        if (found != std::string::npos)
            at = found;
    }
    // Nothing was out of date before the copy: the files of the tree are
    // all new, so no cleanup ran.
    EXPECT_EQ(std::string::npos, log.find(" - Cleaning"));

    // The dumped statistics: one JSON document python accepts, keys in the
    // table's order.
    size_t mark = log.find("Statistics (game)");
    ASSERT_NE(std::string::npos, mark);
    size_t open = log.find('{', mark), end = log.find('\n', open);
    ASSERT_NE(std::string::npos, open);
    std::string dumped = Dir + "/statistics.json";
    CoreTest_WriteFile(dumped, log.substr(open, end - open));
    int status = -1;
    std::string keys = CoreTest_RunCommand(
        "/usr/bin/python3 -m json.tool " + dumped +
            " >/dev/null && /usr/bin/python3 -c 'import json,sys; "
            "d=json.load(open(sys.argv[1])); print(\",\".join(d.keys())); "
            "print(d[\"piecesTotal\"], d[\"piecesComplete\"], d[\"piecesWritten\"])' " +
            dumped,
        &status);
    ASSERT_EQ(0, status) << keys;
    const std::string order =
        "name,actionFlags,stateFlags,localId,remoteId,deltaFailures,pendingRequests,"
        "piecesTotal,piecesSkipped,piecesWritten,piecesMasked,piecesComplete,pieceLength,"
        "pieceCompleteLastTime,pieceAverageTime,localMetaFileLoadTime,remoteMetaFileLoadTime,"
        "aliasLoadTime,catalogLoadTime,cleanTime,refreshTime,syncTime,eraseTime,stallTime,"
        "aliveTime,pauseTime,errorCount,lastErrorSource,lastErrorIndex,lastErrorType,"
        "lastErrorCode,lastErrorCodeEx,localReadBytes,localWriteBytes,localReadSpeed,"
        "localWriteSpeed,localMaxReadSpeed,localMaxWriteSpeed,remoteReadBytes,"
        "remoteWriteBytes,remoteReadSpeed,remoteWriteSpeed,remoteMaxReadSpeed,"
        "remoteMaxWriteSpeed,localMetaFile,remoteMetaFile,alias,catalog,copy,local,remote,"
        "delta,pending,synchronized,staged,configurationError";
    EXPECT_EQ(order, keys.substr(0, keys.find('\n')));
    int32_t total = 0;
    Repository_GetPiecesTotal(Repo, &total);
    EXPECT_GT(total, 10);
    EXPECT_NE(std::string::npos,
              keys.find("\n" + std::to_string(total) + " " + std::to_string(total) + " "));
}

// Without a local metafile the installed pieces are read back and verified
// only where the tree holds something: an empty tree costs no local read
// (each would fail and count an error of the local storage), a tree that
// already holds the version has every piece skipped.
TEST_F(RepositoryTest, FreshInstallReadsLocalPiecesOnlyFromATreeThatHoldsFiles) {
    struct Case {
        const char *what;
        bool filled;
        bool allSkipped;
    };
    const Case cases[] = {{"no tree", false, false}, {"the version already there", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Tree);
        std::filesystem::remove(MetaPath);
        if (c.filled)
            WriteTree(Tree, 2);
        Renew();
        ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
        Repository_SetActive(Repo, 1);
        ASSERT_TRUE(Refresh());
        ASSERT_TRUE(Synchronize());
        for (const std::string &name : TreeNames(2))
            EXPECT_EQ(TreeFile(2, name), CoreTest_ReadFile(Tree + "/" + name)) << name;
        int32_t total = 0, skipped = -1;
        Repository_GetPiecesTotal(Repo, &total);
        Repository_GetPiecesSkipped(Repo, &skipped);
        EXPECT_EQ(c.allSkipped ? total : 0, skipped);
        Dictionary *stats = nullptr, *local = nullptr;
        Dictionary_Create(&stats);
        ASSERT_EQ(1, Repository_GetStatistics(Repo, stats));
        ASSERT_EQ(1, Dictionary_GetDictionary(stats, "local", &local));
        int64_t errors = -1;
        Dictionary_GetInt64(local, "errorCount", &errors);
        EXPECT_EQ(0, errors);
        Dictionary_Delete(&stats);
    }
}

// Refresh and Synchronize asked together: the refresh steps run first, the
// synchronisation after the refresh cleared its own request.
TEST_F(RepositoryTest, RefreshRunsFirstWhenBothAreRequested) {
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
    Repository_SetActive(Repo, 1);
    Repository_SetRefresh(Repo, 1);
    ASSERT_TRUE(Synchronize());
    EXPECT_EQ(0u, State() & REPOSITORY_STATEFLAG_REFRESH);
    EXPECT_EQ(TreeNames(2), ListTree(Tree));
    std::string log = CoreTest_ReadFile(Log);
    size_t remote = log.find("Loading remote metafile (");
    ASSERT_NE(std::string::npos, remote);
    EXPECT_LT(log.find("Loading local metafile ("), remote);
    EXPECT_LT(log.find("Refresh started (game)"), remote);
    EXPECT_NE(std::string::npos, log.find("Refresh stopped (game) ("));
}

// Statistics of the live object: the types of the table, and a reset that
// zeroes counts and times but keeps the flags and the documents.
TEST_F(RepositoryTest, ResetStatisticsZeroesCountsAndTimesAndKeepsTheFlags) {
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base + "p500.json")));
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(Refresh());
    Repository_SetSynchronize(Repo, 1);
    ASSERT_TRUE(Pump([this] { return Repo->ErrorCount >= 2; }));
    Frozen = true;
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    ASSERT_EQ(1, Repository_GetStatistics(Repo, stats));
    struct Typed {
        const char *Key;
        int32_t Type;
    } typed[] = {
        {"name", DICTIONARY_TYPE_STRING},         {"stateFlags", DICTIONARY_TYPE_INT64},
        {"remoteId", DICTIONARY_TYPE_STRING},     {"errorCount", DICTIONARY_TYPE_INT64},
        {"syncTime", DICTIONARY_TYPE_FLOAT64},    {"pieceAverageTime", DICTIONARY_TYPE_FLOAT64},
        {"copy", DICTIONARY_TYPE_DICTIONARY},     {"remote", DICTIONARY_TYPE_DICTIONARY},
        {"localReadBytes", DICTIONARY_TYPE_INT64}};
    for (const Typed &t : typed) {
        int32_t type = -1;
        Dictionary_GetType(stats, t.Key, &type);
        EXPECT_EQ(t.Type, type) << t.Key;
    }
    Dictionary *copy = nullptr, *requests = nullptr, *first = nullptr;
    ASSERT_EQ(1, Dictionary_GetDictionary(stats, "copy", &copy));
    ASSERT_EQ(1, Dictionary_GetList(copy, "requests", &requests));
    ASSERT_EQ(1, Dictionary_GetDictionaryAt(requests, 0, &first));
    for (const char *key :
         {"index", "state", "allowVCDiff", "resumeTime", "errorCode", "errorCodeEx"})
        EXPECT_EQ(1, Dictionary_HasKey(first, key)) << key;
    int64_t code = 0;
    Dictionary_GetInt64(stats, "lastErrorCode", &code);
    EXPECT_EQ(500, code);
    uint32_t flags = State(), actions = Repository_GetActionFlags(Repo);
    EXPECT_GT(Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_SYNCHRONIZE), 0.0);

    ASSERT_EQ(1, Repository_ResetStatistics(Repo));
    Dictionary_Clear(stats);
    Repository_GetStatistics(Repo, stats);
    for (const char *key : {"errorCount", "lastErrorSource", "lastErrorCode", "deltaFailures",
                            "localReadBytes", "remoteReadBytes"}) {
        int64_t value = -1;
        Dictionary_GetInt64(stats, key, &value);
        EXPECT_EQ(0, value) << key;
    }
    for (const char *key : {"refreshTime", "syncTime", "aliveTime", "catalogLoadTime",
                            "aliasLoadTime", "localMetaFileLoadTime"}) {
        double value = -1;
        Dictionary_GetFloat64(stats, key, &value);
        EXPECT_EQ(0.0, value) << key;
    }
    EXPECT_EQ(flags, State());
    EXPECT_EQ(actions, Repository_GetActionFlags(Repo));
    char id[134];
    Repository_GetRemoteId(Repo, id, sizeof id);
    EXPECT_STREQ("v2.0", id);
    Dictionary_Delete(&stats);
    Frozen = false;
}

// An installed v1.0 brought to v2.0 with deltas: the file the new version
// drops is erased, and the saved metafile names v2.0.
TEST_F(RepositoryTest, UpdateAppliesDeltasCleansAndSavesTheNewMetafile) {
    InstallV1();
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base, ",\"readCache\":65536")));
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(Refresh());
    EXPECT_NE(0u, Changes.back().second & REPOSITORY_STATEFLAG_OUTOFDATE);
    ASSERT_TRUE(Synchronize());
    EXPECT_EQ(TreeNames(2), ListTree(Tree));
    for (const std::string &name : TreeNames(2))
        EXPECT_EQ(TreeFile(2, name), CoreTest_ReadFile(Tree + "/" + name)) << name;
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(MetaPath).find("\"v2.0\""));
    // The metafile is saved only once the cleanup ran.
    std::string log = CoreTest_ReadFile(Log);
    size_t cleaning = log.find(" - Cleaning\n"), saving = log.find("Saving metafile (");
    ASSERT_NE(std::string::npos, cleaning);
    EXPECT_LT(cleaning, saving);
    EXPECT_NE(0u, Repository_GetStateFlags(Repo) & REPOSITORY_STATEFLAG_VCDIFF);
    int32_t skipped = 0;
    Repository_GetPiecesSkipped(Repo, &skipped);
    EXPECT_GT(skipped, 0);
    EXPECT_EQ(0, Repo->DeltaFailures);
}

// Staged in a pending storage ("inplace" false): the pieces wait there,
// the installed tree stays v1.0 whole and the saved metafile still names
// v1.0, so the staged version can still be applied.
TEST_F(RepositoryTest, StagedSynchronizeLeavesTreeAndMetafileAlone) {
    InstallV1();
    std::string pending = Dir + "/pending";
    std::filesystem::create_directories(pending);
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base,
                                      ",\"inplace\":false,\"pending\":{\"type\":\"filePiece\","
                                      "\"pieceExtension\":\".piece\",\"path\":\"" +
                                          pending + "\"}")));
    Repository_SetAllowDelta(Repo, 0);
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(Refresh());
    ASSERT_TRUE(Synchronize());
    EXPECT_EQ(TreeNames(1), ListTree(Tree));
    for (const std::string &name : TreeNames(1))
        EXPECT_EQ(TreeFile(1, name), CoreTest_ReadFile(Tree + "/" + name)) << name;
    EXPECT_EQ(TheSite->V1Meta, CoreTest_ReadFile(MetaPath));
    int32_t total = 0;
    Repository_GetPiecesTotal(Repo, &total);
    EXPECT_GT(ListTree(pending).size(), 0u);
    EXPECT_FALSE(Logged(" - Cleaning Pending"));
    EXPECT_FALSE(Logged("Saving metafile ("));
    EXPECT_TRUE(Logged("Staged in the pending storage (game)"));
}

// Erase after an install: only what the ignore file names is left, the
// metafile goes, and no folder is left empty.
TEST_F(RepositoryTest, EraseLeavesOnlyIgnoredFilesAndNoMetafile) {
    std::string ignore = Dir + "/ignore.json";
    CoreTest_WriteFile(ignore, "[\"a.txt\"]");
    LocalExtra = ",\"ignore\":\"" + ignore + "\"";
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(Refresh());
    ASSERT_TRUE(Synchronize());
    ASSERT_TRUE(std::filesystem::exists(MetaPath));
    // Erased by a repository of its own, as its task makes one.
    Renew();
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(RunPhase(REPOSITORY_STATEFLAG_ERASE, Repository_SetErase));
    EXPECT_EQ(std::vector<std::string>{"a.txt"}, ListTree(Tree));
    EXPECT_FALSE(std::filesystem::exists(Tree + "/sub"));
    EXPECT_FALSE(std::filesystem::exists(MetaPath));
    EXPECT_FALSE(std::filesystem::exists(Dir + "/meta"));
    for (const char *line : {"Erase started (game)", " - Erasing\n", "Erasing MetaFile",
                             "Collapse directory (", "Erase stopped (game) ("})
        EXPECT_TRUE(Logged(line)) << line;
}

// Erase with nothing installed ends at once and touches nothing.
TEST_F(RepositoryTest, EraseWithoutLocalIdEndsAtOnce) {
    CoreTest_WriteFile(Tree + "/mine.txt", "user file");
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(RunPhase(REPOSITORY_STATEFLAG_ERASE, Repository_SetErase));
    EXPECT_EQ(std::vector<std::string>{"mine.txt"}, ListTree(Tree));
    EXPECT_FALSE(Logged(" - Erasing"));
}

// Configuration failures: recorded as source 9, code 986, and stalled at
// the first tick while active.
TEST_F(RepositoryTest, ConfigurationErrorsStallAtOnce) {
    struct Case {
        const char *Name;
        std::string Config;
        bool Sync;  // the failure shows in Synchronize
        const char *Line;
    } cases[] = {
        {"no repository", "{\"metafile\":\"x\"}", false,
         "Configuration dictionary missing repository"},
        {"catalog without config", "noconfig.json", true, "Catalog missing config"},
        {"stage mask naming no mask", "stagemask", true, "Invalid stage mask name (game) (nosuch)"},
        {"no local storage", "nolocal", true, "Configuration dictionary missing local"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        Renew();
        std::string text = c.Config;
        if (text == "noconfig.json")
            text = ConfigText(TheSite->Base + "noconfig.json");
        else if (text == "stagemask")
            text = ConfigText(TheSite->Base, ",\"stageMask\":\"nosuch\"");
        else if (text == "nolocal")
            text =
                "{\"repository\":\"game\",\"catalog\":\"" + TheSite->Base + "v2.0/catalog.json\"}";
        Repository_SetActive(Repo, 1);
        if (!c.Sync) {
            EXPECT_EQ(0, Configure(text));
            Round();
        } else {
            ASSERT_EQ(1, Configure(text));
            ASSERT_TRUE(Refresh());
            EXPECT_EQ(0u, State() & REPOSITORY_STATEFLAG_STALLED);
            ASSERT_TRUE(Synchronize());
            EXPECT_EQ(0, Repository_GetActionFlags(Repo) & REPOSITORY_ACTIONFLAG_SYNCHRONIZE);
        }
        int32_t source = 0, index = 0, type = 0;
        uint32_t code = 0;
        Repository_GetLastError(Repo, &source, &index, &type, &code, nullptr);
        EXPECT_EQ(9, source);
        EXPECT_EQ(-1, index);
        EXPECT_EQ(5, type);
        EXPECT_EQ(986u, code);
        EXPECT_NE(0u, State() & REPOSITORY_STATEFLAG_STALLED);
        EXPECT_TRUE(Logged(c.Line)) << c.Line;
        // Not active: not stalled.
        Repository_SetActive(Repo, 0);
        Round();
        EXPECT_EQ(0u, State() & REPOSITORY_STATEFLAG_STALLED);
    }
}

// Pieces answered 500: counted as remote failures, retried at once and
// then after the back-off, and the repository shows stalled once the
// last finished piece lies 30 s back.
TEST_F(RepositoryTest, FailingPiecesBackOffAndStallAfterThirtySeconds) {
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base + "p500.json")));
    Repository_SetActive(Repo, 1);
    ASSERT_TRUE(Refresh());
    Frozen = true;
    Repository_SetSynchronize(Repo, 1);
    // Every slot fails twice: at once, then it waits for its 15 s.
    ASSERT_TRUE(Pump([this] { return CountLogged("Response(4) Retry(15.00)") >= 4; }));
    EXPECT_GE(CountLogged("Error: Source(6) Index("), 8u);
    EXPECT_TRUE(Logged("Count(1) Type (1) Code(500) CodeEx(0) Response(4) Retry(0.00)"));
    EXPECT_NE(0u, State() & REPOSITORY_STATEFLAG_COPYING);
    EXPECT_EQ(0u, State() & REPOSITORY_STATEFLAG_STALLED);
    ManualClock_Advance(29000);
    Round();
    EXPECT_EQ(0u, State() & REPOSITORY_STATEFLAG_STALLED);
    // Seconds are milliseconds / 1000: one more keeps the difference clear
    // of rounding.
    ManualClock_Advance(1001);
    ASSERT_TRUE(Pump([this] { return (State() & REPOSITORY_STATEFLAG_STALLED) != 0; }, 100));
    // The back-off came due: the third tries go out and wait 30 s.
    ASSERT_TRUE(Pump([this] { return CountLogged("Response(4) Retry(30.00)") >= 4; }));
    int32_t source = 0;
    uint32_t code = 0;
    Repository_GetLastError(Repo, &source, nullptr, nullptr, &code, nullptr);
    EXPECT_EQ(6, source);
    EXPECT_EQ(500u, code);
    Frozen = false;
}

// "setActive" false, by the dispatcher and by page script through
// "ORB.Repository": Paused is set and every timer but the pause's stops;
// true resumes.
TEST_F(RepositoryTest, SetActiveFalsePausesAndStopsTimersButPauseTime) {
    ASSERT_EQ(1, Interop_AddHostLibraries());
    ASSERT_EQ(1, Configure(ConfigText(TheSite->Base)));
    Repository_SetActive(Repo, 1);
    Repository_SetRefresh(Repo, 1);
    Round();
    ASSERT_NE(0u, State() & REPOSITORY_STATEFLAG_REFRESH);
    char id[INTEROP_INSTANCEIDSIZE];
    String_Copy(id, Repo->Class.InstanceId, sizeof id);
    ASSERT_EQ(1, Interop_NewInstance(REPOSITORY_CLASSNAME, id, 0, nullptr, nullptr));
    EXPECT_STREQ(Repo->Class.InstanceId, id);
    Frozen = true;
    for (int way = 0; way < 2; way++) {
        SCOPED_TRACE(way == 0 ? "dispatcher" : "page script");
        if (way == 0) {
            Dictionary *binding = nullptr, *result = nullptr;
            Dictionary_Create(&binding);
            Dictionary_Create(&result);
            Dictionary_SetString(binding, "method", "setActive");
            Dictionary_SetBoolean(binding, "active", 0);
            EXPECT_EQ(1, Repository_Invoke(Repo, binding, result));
            int32_t answer = 0;
            EXPECT_EQ(1, Dictionary_GetBoolean(result, "returnValue", &answer));
            EXPECT_EQ(1, answer);
            Dictionary_Delete(&binding);
            Dictionary_Delete(&result);
        } else {
            int ok = 0;
            std::string reply =
                InteropTest_Invoke(id, "{\"method\":\"setActive\",\"active\":false}", &ok);
            EXPECT_EQ(1, ok) << reply;
            EXPECT_NE(std::string::npos, reply.find("\"returnValue\":true")) << reply;
        }
        Round();
        EXPECT_NE(0u, State() & REPOSITORY_STATEFLAG_PAUSED);
        EXPECT_NE(0u, State() & REPOSITORY_STATEFLAG_REFRESH);
        double refresh = Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_REFRESH);
        double alive = Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_ALIVE);
        double pause = Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_PAUSED);
        ManualClock_Advance(5000);
        for (int i = 0; i < 20; i++) Round();
        EXPECT_EQ(refresh, Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_REFRESH));
        EXPECT_EQ(alive, Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_ALIVE));
        EXPECT_DOUBLE_EQ(pause + 5.0, Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_PAUSED));
        Repository_SetActive(Repo, 1);
        Round();
        EXPECT_EQ(0u, State() & REPOSITORY_STATEFLAG_PAUSED);
        ManualClock_Advance(1000);
        EXPECT_DOUBLE_EQ(refresh + 1.0, Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_REFRESH));
        EXPECT_DOUBLE_EQ(pause + 5.0, Repository_GetTimer(Repo, REPOSITORY_STATEFLAG_PAUSED));
    }
    Frozen = false;
    EXPECT_EQ(1, Interop_ReleaseInstance(id));
    Interop_Process();
    ASSERT_TRUE(Refresh() || (State() & REPOSITORY_STATEFLAG_REFRESH) == 0);
}

// Only a live repository is reached by id: anything else is named in the
// log and gives no instance.
TEST_F(RepositoryTest, ScriptReachesOnlyRepositories) {
    ASSERT_EQ(1, Interop_AddHostLibraries());
    char id[INTEROP_INSTANCEIDSIZE];
    String_Copy(id, Repo->LocalStorage->Class.InstanceId, sizeof id);
    EXPECT_EQ(0, Interop_NewInstance(REPOSITORY_CLASSNAME, id, 0, nullptr, nullptr));
    EXPECT_TRUE(Logged(std::string("Instance ") + Repo->LocalStorage->Class.InstanceId +
                       " is not a type of ORB.Repository"));
    EXPECT_EQ(0, Interop_HasInstance(Repo->LocalStorage->Class.InstanceId));
    InteropInvokeFunction invoke = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropProcessFunction process = nullptr;
    void *context = nullptr;
    String_Copy(id, Repo->Class.InstanceId, sizeof id);
    EXPECT_EQ(0, Interop_CreateRepositoryInstance("ORB.Other", id, sizeof id, nullptr, nullptr,
                                                  &invoke, &release, &process, &context));
    EXPECT_EQ(nullptr, context);
    ASSERT_EQ(1, Interop_CreateRepositoryInstance(REPOSITORY_CLASSNAME, id, sizeof id, nullptr,
                                                  nullptr, &invoke, &release, &process, &context));
    EXPECT_EQ((void *)Repo, context);
    EXPECT_EQ(Repository_Invoke, invoke);
    EXPECT_EQ(nullptr, process);
    release(&context);
    EXPECT_EQ(nullptr, context);
}

}  // namespace
}  // namespace repositorytest

namespace repositorytest {
namespace {

struct Heard {
    std::vector<std::string> Names;
    std::string Info;
};

int OnHeard(void *context, const char *, const char *name, const char *, Dictionary *info) {
    Heard *heard = (Heard *)context;
    heard->Names.push_back(name);
    char text[64] = "";
    if (info != nullptr && Dictionary_GetString(info, "progress", text, sizeof text))
        heard->Info = text;
    return 1;
}

// "Status" waits for the next process step; the others reach observers at
// once. Page references on the instance id hold the repository.
TEST_F(RepositoryTest, NotificationsAndPageReferences) {
    const char *id = Repo->Class.InstanceId;
    Heard heard;
    for (const char *name : {"Status", "UpToDate", "OutOfDate", "Shutdown"})
        NotificationCenter_AddInstanceObserver("Repository", name, id, &heard, OnHeard);
    Dictionary *info = nullptr;
    Dictionary_Create(&info);
    Dictionary_SetString(info, "progress", "0.5");
    EXPECT_EQ(1, Repository_FireStatus(id, info));
    Dictionary_Delete(&info);
    EXPECT_EQ(1, Repository_FireUpToDate(id));
    EXPECT_EQ(1, Repository_FireOutOfDate(id));
    EXPECT_EQ(1, Repository_FireShutdown(id));
    EXPECT_EQ((std::vector<std::string>{"UpToDate", "OutOfDate", "Shutdown"}), heard.Names);
    NotificationCenter_Process();
    EXPECT_EQ((std::vector<std::string>{"UpToDate", "OutOfDate", "Shutdown", "Status"}),
              heard.Names);
    EXPECT_EQ("0.5", heard.Info);
    for (const char *name : {"Status", "UpToDate", "OutOfDate", "Shutdown"})
        NotificationCenter_RemoveInstanceObserver("Repository", name, id, &heard, OnHeard);

    uint32_t count = Repo->Class.ReferenceCount;
    NotificationCenter_FireWithJSONString("NotificationCenter", "Interop", id, "{\"addRef\":true}");
    EXPECT_EQ(count + 1, Repo->Class.ReferenceCount);
    NotificationCenter_FireWithJSONString("NotificationCenter", "Interop", id,
                                          "{\"addRef\":false}");
    EXPECT_EQ(count, Repo->Class.ReferenceCount);
}

}  // namespace
}  // namespace repositorytest
