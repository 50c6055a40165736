// The repository end to end: tools/repository_run drives one repository
// against tools/publish/publish.py output served by nginx, over http (checks off)
// and https (a test CA). Installs, updates through the delta catalog and its
// fall-backs, interruptions by SIGKILL, staging into the pending storage,
// and outside input that tries to leave the tree.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/codesign.h"
#include "support/repository_fixture.h"

namespace {

// Lines of output that hold part.
size_t RepoTest_CountLines(const std::string &output, const std::string &part) {
    size_t count = 0;
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos)
            end = output.size();
        if (output.substr(at, end - at).find(part) != std::string::npos)
            count++;
        at = end + 1;
    }
    return count;
}

class RepositoryE2eTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!RepoTest_DriverBuilt())
            GTEST_SKIP() << "tools/repository_run is not built";
        ASSERT_TRUE(Site.Start(CoreTest_TempDir("site")));
        V1 = RepoTest_VersionListing(Site, "v1");
        V2 = RepoTest_VersionListing(Site, "v2");
        ASSERT_NE(V1, V2);
    }
    // A tree with v1 installed from the output named name (published with
    // v1 alone when first).
    void InstallV1(RepoInstall &install, const std::string &dir, const std::string &name = "p1",
                   const std::string &extra = "") {
        if (!CoreTest_FileExists(Site.Www + "/" + name)) {
            ASSERT_TRUE(Site.Publish(name, {"1.0"}, "--pads align " + extra));
        }
        install.Make(CoreTest_TempDir(dir.c_str()));
        install.From(Site, name);
        RepoRunResult run = install.Run();
        ASSERT_EQ(0, run.Exit) << run.Output;
        ASSERT_EQ(V1, install.Listing());
        ASSERT_EQ("1.0", install.MetaFileId());
    }
    // accepted installs v1 while refused, run beside it, gives up (with
    // lastErrorCode code when not empty, and the line told when not empty)
    // and writes nothing.
    void ExpectOneAcceptedOneRefused(RepoInstall &accepted, RepoInstall &refused,
                                     const std::string &code, const std::string &told = "") {
        ChildProcess refusedChild;
        ASSERT_TRUE(refused.Start(refusedChild));
        RepoRunResult run = accepted.Run();
        ASSERT_EQ(0, run.Exit) << run.Output;
        EXPECT_EQ(V1, accepted.Listing());
        EXPECT_EQ("1.0", accepted.MetaFileId());
        RepoRunResult failed = RepoInstall::Finish(refusedChild);
        EXPECT_EQ(1, failed.Exit) << failed.Output;
        if (!code.empty()) {
            EXPECT_EQ(code, RepoTest_Stat(failed.Stats, "lastErrorCode"));
        }
        if (!told.empty()) {
            EXPECT_EQ(1u, RepoTest_CountLines(failed.Output, told)) << failed.Output;
        }
        EXPECT_EQ("false", RepoTest_Stat(failed.Stats, "synchronized"));
        EXPECT_EQ("", refused.MetaFileId());
        EXPECT_EQ("", refused.Written());
    }
    // The user's files and the ignore-listed one are as Make left them.
    void ExpectUserFilesKept(const RepoInstall &install) {
        EXPECT_EQ("the user's own notes\n", CoreTest_ReadFile(install.Tree + "/user.txt"));
        EXPECT_EQ("saved game\n", CoreTest_ReadFile(install.Tree + "/saves/profile.dat"));
    }
    // Starts install's driver on the output named name and lets it write
    // killAt pieces before it dies; the tree then holds part of the
    // output's version.
    void KillMidway(RepoInstall &install, const std::string &name, int killAt) {
        install.From(Site, name);
        ChildProcess child;
        ASSERT_TRUE(install.Start(child, {"HOST_TEST_KILL_AT_WRITE=" + std::to_string(killAt)}));
        RepoRunResult run = RepoInstall::Finish(child);
        ASSERT_EQ(128 + SIGKILL, run.Exit) << run.Output;
    }
    RepoSite Site;
    std::string V1, V2;
};

TEST_F(RepositoryE2eTest, AFreshInstallEqualsV1AndASecondRunWritesNothing) {
    ASSERT_TRUE(Site.Publish("p1", {"1.0"}));
    RepoInstall install;
    install.Make(CoreTest_TempDir("install"));
    install.From(Site, "p1");
    RepoRunResult first = install.Run();
    ASSERT_EQ(0, first.Exit) << first.Output;
    EXPECT_EQ(V1, install.Listing());
    EXPECT_EQ("1.0", install.MetaFileId());
    EXPECT_EQ(0, RepoTest_StatInt(first.Stats, "errorCount"));
    // Every piece written was fetched once, and nothing else was.
    long long written = RepoTest_StatInt(first.Stats, "piecesWritten");
    EXPECT_GT(written, 0);
    Site.Settle();
    EXPECT_EQ((size_t)written, Site.PieceFetches());
    EXPECT_FALSE(CoreTest_FileExists(install.Tree + "/dropped.txt.brevopartial"));
    ExpectUserFilesKept(install);
    // diff's own verdict, links compared as links: the folder link's text
    // may lose its trailing "/" (the listing resolves both the same).
    std::string diff = CoreTest_RunCommand("diff -r --no-dereference -x user.txt -x saves '" +
                                           Site.Trees + "/v1' '" + install.Tree +
                                           "' 2>&1 | grep -v '^Symbolic links .*/links/deep and '");
    EXPECT_EQ("", diff);

    auto before = install.Inodes();
    size_t mark = Site.Settle();
    RepoRunResult second = install.Run();
    ASSERT_EQ(0, second.Exit) << second.Output;
    Site.Settle();
    EXPECT_EQ(0, RepoTest_StatInt(second.Stats, "piecesWritten"));
    EXPECT_EQ(before, install.Inodes());
    EXPECT_EQ(V1, install.Listing());
    std::vector<std::string> fetched = Site.Requests("", mark);
    EXPECT_EQ(3u, fetched.size());
    for (const std::string &request : fetched)
        EXPECT_TRUE(request.find("/p1/alias.json") != std::string::npos ||
                    request.find("/p1/1.0/catalog.json") != std::string::npos ||
                    request.find("/p1/1.0/metafile.json") != std::string::npos)
            << request;
}

TEST_F(RepositoryE2eTest, V1ToV2ComesAsDeltasAndLeavesTheUsersFiles) {
    RepoInstall install;
    InstallV1(install, "install");
    // The ignore-listed v1 file is still listed by v1: it is in the tree.
    ASSERT_TRUE(CoreTest_FileExists(install.Tree + "/" + RepoTest_IgnoredV1File));
    ASSERT_TRUE(Site.Publish("p2", {"1.0", "2.0"}, "--pads align"));
    install.From(Site, "p2");
    auto before = install.Inodes();
    size_t mark = Site.Settle();
    RepoRunResult run = install.Run();
    ASSERT_EQ(0, run.Exit) << run.Output;
    Site.Settle();
    EXPECT_EQ(V2, install.Listing());
    EXPECT_EQ("2.0", install.MetaFileId());
    // The statistics carry the id now on disk.
    EXPECT_EQ("2.0", RepoTest_Stat(run.Stats, "localId"));
    EXPECT_EQ("true", RepoTest_Stat(run.Stats, "synchronized"));
    EXPECT_EQ(0, RepoTest_StatInt(run.Stats, "deltaFailures"));
    EXPECT_EQ(1u, Site.Requests("/p2/2.0/1.0/catalog.json", mark).size());
    EXPECT_EQ(0u, Site.Requests("/p2/2.0/catalog.json", mark).size());
    EXPECT_EQ(0u, Site.Requests(".brevopiece", mark).size());
    EXPECT_GT(Site.Requests(".brevodelta", mark).size(), 0u);
    EXPECT_FALSE(CoreTest_FileExists(install.Tree + "/dropped.txt"));
    // Kept by the ignore file although v2 dropped it; the user's files as
    // they were, down to the inode.
    auto after = install.Inodes();
    for (const char *name : {RepoTest_IgnoredV1File, "user.txt", "saves/profile.dat"})
        EXPECT_EQ(before[name], after[name]) << name;
    ExpectUserFilesKept(install);
    for (const char *name : {"small.txt", "data/mid.bin", "deep/a/b/c/d/e/leaf.txt", "ro.cfg"})
        EXPECT_EQ(before[name], after[name]) << name << " is the same in both versions";
}

TEST_F(RepositoryE2eTest, WithoutTheDeltaCatalogTheFullCatalogServes) {
    RepoInstall install;
    InstallV1(install, "install");
    ASSERT_TRUE(Site.Publish("p3", {"1.0", "2.0"}, "--pads align"));
    ASSERT_EQ(0, unlink((Site.Www + "/p3/2.0/1.0/catalog.json").c_str()));
    install.From(Site, "p3");
    size_t mark = Site.Settle();
    RepoRunResult run = install.Run();
    ASSERT_EQ(0, run.Exit) << run.Output;
    EXPECT_EQ(0, RepoTest_StatInt(run.Stats, "errorCount"));
    EXPECT_EQ(V2, install.Listing());
    Site.Settle();
    EXPECT_EQ(1u, Site.StatusLines("/p3/2.0/1.0/catalog.json", 404));
    EXPECT_EQ(1u, Site.Requests("/p3/2.0/catalog.json", mark).size());
    ExpectUserFilesKept(install);
}

TEST_F(RepositoryE2eTest, AMissingDeltaDisablesVcdiffForThatPieceOnly) {
    RepoInstall install;
    InstallV1(install, "install");
    ASSERT_TRUE(Site.Publish("p4", {"1.0", "2.0"}, "--pads align --break missing-delta"));
    install.From(Site, "p4");
    size_t mark = Site.Settle();
    RepoRunResult run = install.Run();
    Site.Settle();
    EXPECT_EQ(V2, install.Listing()) << run.Output;
    // A recovered error is counted, not fatal: the tree reached 2.0.
    EXPECT_EQ(0, run.Exit) << run.Output;
    EXPECT_GT(RepoTest_StatInt(run.Stats, "errorCount"), 0) << run.Stats;
    EXPECT_EQ("true", RepoTest_Stat(run.Stats, "synchronized"));
    EXPECT_EQ("2.0", RepoTest_Stat(run.Stats, "localId"));
    EXPECT_EQ(1, RepoTest_StatInt(run.Stats, "deltaFailures")) << run.Stats;
    EXPECT_NE(std::string::npos, install.DeveloperLog().find("Disabling vcdiff"));
    // The piece whose delta is gone comes whole, once.
    EXPECT_EQ(1u, Site.Requests(".brevopiece", mark).size());
    EXPECT_EQ(1u, Site.StatusLines(".brevodelta", 404));
    ExpectUserFilesKept(install);
}

TEST_F(RepositoryE2eTest, KilledAtRandomMomentsTheUpdateResumesAndEndsAtV2) {
    const char *many = getenv("HOST_TEST_REPOSITORY_KILLS");
    int kills = many != nullptr && atoi(many) > 0 ? atoi(many) : 10;
    const int requests = 2;
    const std::string cache = ", \"readCache\": 1048576";
    // Small pieces: enough of them that the kills land before the end.
    const std::string small = "--piece-size 16384";
    // One uninterrupted update gives the count to compare with.
    RepoInstall once;
    InstallV1(once, "once", "pk1", small);
    ASSERT_TRUE(Site.Publish("pk2", {"1.0", "2.0"}, "--pads align " + small));
    once.From(Site, "pk2");
    once.Extra =
        cache + ", \"backup\": {\"type\": \"filePiece\", \"path\": \"" + once.Dir + "/backup/\"}";
    size_t mark = Site.Settle();
    RepoRunResult whole = once.Run();
    ASSERT_EQ(0, whole.Exit) << whole.Output;
    ASSERT_EQ(V2, once.Listing());
    Site.Settle();
    size_t uninterrupted = Site.PieceFetches(mark);

    RepoInstall install;
    InstallV1(install, "killed", "pk1", small);
    install.From(Site, "pk2");
    install.Extra = cache + ", \"backup\": {\"type\": \"filePiece\", \"path\": \"" + install.Dir +
                    "/backup/\"}";
    auto v1Files = install.Inodes();
    mark = Site.Settle();
    std::mt19937 rng(20261217u + (unsigned)kills);
    int killed = 0;
    for (int round = 0; round < kills; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProcess child;
        std::vector<std::string> env;
        if (round % 2 == 0)
            env.push_back("HOST_TEST_KILL_AT_WRITE=" + std::to_string(1 + round % 3));
        ASSERT_TRUE(install.Start(child, env));
        if (round % 2 == 1) {
            // Once the run has its documents, at a random moment of the copy,
            // the cleanups or the save.
            for (int i = 0; i < 2000 && install.DeveloperLog().find("Loading remote metafile") ==
                                            std::string::npos;
                 i++)
                usleep(10000);
            struct timespec delay = {0, (long)(rng() % 150) * 1000000L};
            nanosleep(&delay, nullptr);
            kill(child.Pid, SIGKILL);
        }
        RepoRunResult run = RepoInstall::Finish(child);
        if (run.Exit == 128 + SIGKILL)
            killed++;
        // At every stop: a metafile that parses and names a version, and
        // with v2 named, v2 in the tree.
        std::string id = install.MetaFileId();
        ASSERT_TRUE(id == "1.0" || id == "2.0") << id << "\n" << run.Output;
        if (id == "2.0") {
            EXPECT_EQ(V2, install.Listing());
        }
        ExpectUserFilesKept(install);
        auto now = install.Inodes();
        for (const char *name : {"small.txt", "data/mid.bin", "deep/a/b/c/d/e/leaf.txt", "ro.cfg",
                                 RepoTest_IgnoredV1File, "user.txt", "saves/profile.dat"})
            EXPECT_EQ(v1Files[name], now[name]) << name;
        for (const char *name : {"small.txt", "data/mid.bin", "deep/a/b/c/d/e/leaf.txt", "ro.cfg"})
            EXPECT_EQ(CoreTest_ReadFile(Site.Trees + "/v1/" + name),
                      CoreTest_ReadFile(install.Tree + "/" + name))
                << name;
        if (run.Exit == 0)
            break;
    }
    RepoRunResult last = install.Run();
    ASSERT_EQ(0, last.Exit) << last.Output;
    EXPECT_EQ(V2, install.Listing());
    EXPECT_EQ("2.0", install.MetaFileId());
    int status = -1;
    std::string diff = CoreTest_RunCommand(
        "diff -r -x user.txt -x saves -x gone '" + Site.Trees + "/v2' '" + install.Tree + "' 2>&1",
        &status);
    EXPECT_EQ(0, status) << diff;
    Site.Settle();
    EXPECT_LE(Site.PieceFetches(mark), uninterrupted + (size_t)(requests * killed))
        << killed << " kills";
    EXPECT_GT(killed, 0);
    RecordProperty("kills", killed);
}

TEST_F(RepositoryE2eTest, StagedIntoPendingThenAppliedWithoutFetching) {
    RepoInstall install;
    InstallV1(install, "install");
    ASSERT_TRUE(Site.Publish("p2", {"1.0", "2.0"}, "--pads align"));
    install.From(Site, "p2");
    std::string pending =
        ", \"pending\": {\"type\": \"filePiece\", \"path\": \"" + install.Dir + "/pending/\"}";
    install.Extra = pending + ", \"inplace\": false";
    auto before = install.Inodes();
    RepoRunResult staged = install.Run();
    ASSERT_EQ(0, staged.Exit) << staged.Output;
    EXPECT_EQ("true", RepoTest_Stat(staged.Stats, "staged"));
    EXPECT_EQ("false", RepoTest_Stat(staged.Stats, "synchronized"));
    EXPECT_EQ("1.0", RepoTest_Stat(staged.Stats, "localId"));
    EXPECT_EQ(V1, install.Listing());
    EXPECT_EQ(before, install.Inodes());
    EXPECT_EQ("1.0", install.MetaFileId());

    install.Extra = pending + ", \"inplace\": true";
    size_t mark = Site.Settle();
    RepoRunResult applied = install.Run();
    ASSERT_EQ(0, applied.Exit) << applied.Output;
    EXPECT_EQ(V2, install.Listing());
    EXPECT_EQ("2.0", install.MetaFileId());
    EXPECT_EQ(0u, Site.PieceFetches(mark));
    ExpectUserFilesKept(install);
}

// Documents and trees that try to reach outside the installed tree. The
// drivers run side by side: each waits out the stall before it gives up.
TEST_F(RepositoryE2eTest, MetafilesNamingPathsOutsideTheTreeAreRefused) {
    struct Case {
        const char *Name;
        const char *Break;
        RepoInstall Install;
        ChildProcess Child;
    } cases[] = {
        {"dotdot", "--break name", {}, {}},
        {"absolute", "--break name=/etc/x", {}, {}},
        {"link", "--break link", {}, {}},
    };
    for (Case &c : cases) {
        std::string out = std::string("bad-") + c.Name;
        ASSERT_TRUE(Site.Publish(out, {"1.0"}, c.Break));
        c.Install.Make(CoreTest_TempDir(out.c_str()), false);
        c.Install.From(Site, out);
        ASSERT_TRUE(c.Install.Start(c.Child));
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.Name);
        RepoRunResult run = RepoInstall::Finish(c.Child);
        EXPECT_EQ(1, run.Exit) << run.Output;
        EXPECT_EQ("976", RepoTest_Stat(run.Stats, "lastErrorCode")) << run.Stats;
        EXPECT_EQ("", c.Install.MetaFileId());
        EXPECT_EQ("", c.Install.Written());
        EXPECT_FALSE(CoreTest_FileExists(c.Install.Dir + "/x"));
    }
}

TEST_F(RepositoryE2eTest, ALinkPlantedInTheTreeDoesNotLeadWritesOutside) {
    ASSERT_TRUE(Site.Publish("p1", {"1.0"}, "--pads align"));
    RepoInstall install;
    install.Make(CoreTest_TempDir("install"));
    install.From(Site, "p1");
    std::string outside = install.Dir + "/outside";
    mkdir(outside.c_str(), 0755);
    CoreTest_WriteFile(outside + "/big.bin", "canary\n");
    ASSERT_EQ(0, symlink(outside.c_str(), (install.Tree + "/data").c_str()));
    RepoRunResult run = install.Run();
    EXPECT_EQ(1, run.Exit) << run.Output;
    EXPECT_EQ("canary\n", CoreTest_ReadFile(outside + "/big.bin"));
    EXPECT_EQ("big.bin\n", CoreTest_RunCommand("ls '" + outside + "'"));
    EXPECT_NE("1.0", install.MetaFileId());
    EXPECT_GT(RepoTest_StatInt(run.Stats, "errorCount"), 0);
    EXPECT_EQ("false", RepoTest_Stat(run.Stats, "synchronized"));
}

TEST_F(RepositoryE2eTest, APartialExtensionThatClimbsIsAConfigurationError) {
    std::string extra = CoreTest_TempDir("extra") + "/config.json";
    CoreTest_WriteFile(extra, "{\"local\": {\"partialExtension\": \"/../x\"}}");
    ASSERT_TRUE(Site.Publish("p1", {"1.0"}, "--config-json '" + extra + "'"));
    RepoInstall install;
    install.Make(CoreTest_TempDir("install"), false);
    install.From(Site, "p1");
    RepoRunResult run = install.Run();
    EXPECT_EQ(2, run.Exit) << run.Output;  // a configuration the repository refused
    EXPECT_EQ("986", RepoTest_Stat(run.Stats, "lastErrorCode")) << run.Stats;
    EXPECT_EQ("", install.Written());
    EXPECT_FALSE(CoreTest_FileExists(install.Dir + "/x"));
}

TEST_F(RepositoryE2eTest, ErasingRemovesTheListedFilesOnly) {
    RepoInstall install;
    InstallV1(install, "install");
    RepoRunResult run = install.Run({"--erase"});
    ASSERT_EQ(0, run.Exit) << run.Output;
    EXPECT_EQ("", install.MetaFileId());
    EXPECT_FALSE(CoreTest_FileExists(install.Tree + "/small.txt"));
    EXPECT_FALSE(CoreTest_FileExists(install.Tree + "/data"));
    // The ignore file keeps its v1 file; the user's files stay.
    EXPECT_TRUE(CoreTest_FileExists(install.Tree + "/" + RepoTest_IgnoredV1File));
    ExpectUserFilesKept(install);
}

// Over plain http with the checks on, only signed documents load: the
// same install signed by the test code-signing CA the driver trusts, and
// refused unsigned.
TEST_F(RepositoryE2eTest, OverHttpTheDocumentsMustBeSigned) {
    const CodeSignFiles &keys = CodeSign_Files();
    ASSERT_TRUE(keys.Error.empty()) << keys.Error;
    ASSERT_TRUE(Site.Publish("signed", {"1.0"},
                             "--sign-key '" + CodeSign_Path("signer.key") + "' --sign-chain '" +
                                 CodeSign_Path("chain.pem") + "'"));
    ASSERT_TRUE(Site.Publish("p1", {"1.0"}));
    RepoInstall signedInstall, plain;
    signedInstall.Make(CoreTest_TempDir("signed"));
    signedInstall.From(Site, "signed");
    plain.Make(CoreTest_TempDir("plain"), false);
    plain.From(Site, "p1");
    for (RepoInstall *install : {&signedInstall, &plain})
        install->Args = {"--trust", CodeSign_Path("ca.der")};
    // not a JWS, told once, as soon as it is refused
    ExpectOneAcceptedOneRefused(signedInstall, plain, "987",
                                "repository_run: refused the alias: not signed, and a signature "
                                "is required over http");
}

// An update killed part way, then the alias names another version: back
// to the installed one, or on to a third. What the interrupted version
// wrote (files, partial files, a link, folders of its own) goes; the tree
// equals the target.
TEST_F(RepositoryE2eTest, AnInterruptedUpdateThenAnotherTargetEndsAtThatTreeExactly) {
    ASSERT_TRUE(Site.Publish("p2", {"1.0", "2.0"}, "--pads align"));
    ASSERT_TRUE(Site.Publish("p3", {"1.0", "2.0", "3.0"}, "--pads align"));
    const std::string v3 = RepoTest_VersionListing(Site, "v3");
    struct Case {
        const char *Name;
        const char *Output;
        const std::string *Listing;
        const char *Id;
    } cases[] = {
        {"back to 1.0", "p1", &V1, "1.0"},
        {"on to 3.0", "p3", &v3, "3.0"},
    };
    for (const Case &c : cases)
        for (int killAt : {1, 4, 8}) {
            SCOPED_TRACE(std::string(c.Name) + ", killed at write " + std::to_string(killAt));
            RepoInstall install;
            InstallV1(install, std::string("withdrawn-") + c.Id + "-" + std::to_string(killAt));
            KillMidway(install, "p2", killAt);
            ASSERT_EQ("1.0", install.MetaFileId());
            ASSERT_NE(V1, install.Listing()) << "nothing of 2.0 was written";
            install.From(Site, c.Output);
            RepoRunResult run = install.Run();
            ASSERT_EQ(0, run.Exit) << run.Output;
            EXPECT_EQ(*c.Listing, install.Listing());
            EXPECT_EQ(c.Id, install.MetaFileId());
            EXPECT_FALSE(CoreTest_FileExists(install.MetaFile + ".pending"));
            ExpectUserFilesKept(install);
            // Nothing stays behind for a later run either.
            RepoRunResult again = install.Run();
            ASSERT_EQ(0, again.Exit) << again.Output;
            EXPECT_EQ(0, RepoTest_StatInt(again.Stats, "piecesWritten"));
            EXPECT_EQ(*c.Listing, install.Listing());
        }
}

// An erase after a killed first install (no local metafile yet) or a
// killed update removes all the repository wrote, partial files too.
TEST_F(RepositoryE2eTest, ErasingAfterAKillLeavesNothingTheRepositoryWrote) {
    ASSERT_TRUE(Site.Publish("p1", {"1.0"}, "--pads align"));
    ASSERT_TRUE(Site.Publish("p2", {"1.0", "2.0"}, "--pads align"));
    struct Case {
        const char *Name;
        bool Installed;  // 1.0 installed whole before the killed run
    } cases[] = {{"first install", false}, {"update", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        RepoInstall install;
        install.Make(CoreTest_TempDir((std::string("erase-") + (c.Installed ? "u" : "f")).c_str()),
                     false);
        if (c.Installed) {
            install.From(Site, "p1");
            RepoRunResult run = install.Run();
            ASSERT_EQ(0, run.Exit) << run.Output;
        }
        KillMidway(install, c.Installed ? "p2" : "p1", 3);
        ASSERT_NE("", install.Written());
        RepoRunResult run = install.Run({"--erase"});
        ASSERT_EQ(0, run.Exit) << run.Output;
        // The ignore file keeps its 1.0 file, and the folders above it.
        EXPECT_EQ(
            c.Installed ? "deep\ndeep/a\ndeep/a/b\ndeep/a/b/gone\ndeep/a/b/gone/old.bin\n" : "",
            CoreTest_RunCommand("cd '" + install.Tree +
                                "' 2>/dev/null && find . -mindepth 1 -printf '%P\\n' | sort"));
        EXPECT_EQ("", install.MetaFileId());
        EXPECT_FALSE(CoreTest_FileExists(install.MetaFile + ".pending"));
    }
}

// What a new user meets: one line naming what is wrong.
TEST_F(RepositoryE2eTest, TheDriverNamesAMissingKeyAndAWrongRepositoryName) {
    ASSERT_TRUE(Site.Publish("p1", {"1.0"}));
    RepoInstall nolocal, misnamed;
    nolocal.Make(CoreTest_TempDir("nolocal"), false);
    nolocal.From(Site, "p1");
    misnamed.Make(CoreTest_TempDir("misnamed"), false);
    misnamed.From(Site, "p1");
    misnamed.Name = "nosuch";
    // Without "local": a configuration the repository refuses.
    std::string config = nolocal.ConfigText();
    size_t local = config.find(", \"local\"");
    size_t end = config.find('}', local);
    ASSERT_NE(std::string::npos, local);
    config.erase(local, end + 1 - local);
    CoreTest_WriteFile(nolocal.Dir + "/nolocal.json", config);
    ChildProcess child;
    ASSERT_TRUE(child.Start({REPOSITORY_RUN_PATH, nolocal.Dir + "/nolocal.json", "--stall-exit",
                             "3", "--disablesecurity"}));
    RepoRunResult refused = RepoInstall::Finish(child);
    EXPECT_EQ(2, refused.Exit) << refused.Output;
    EXPECT_EQ(
        1u, RepoTest_CountLines(refused.Output, "repository_run: configuration: missing \"local\""))
        << refused.Output;
    RepoRunResult wrong = misnamed.Run();
    EXPECT_EQ(1, wrong.Exit) << wrong.Output;
    EXPECT_EQ(1u,
              RepoTest_CountLines(wrong.Output, "no version under the repository name \"nosuch\""))
        << wrong.Output;
    EXPECT_EQ("", misnamed.Written());
}

TEST_F(RepositoryE2eTest, TheDriverRefusesABadCommandLineOrConfiguration) {
    std::string dir = CoreTest_TempDir("driver");
    CoreTest_WriteFile(dir + "/broken.json", "{\"repository\": {");
    CoreTest_WriteFile(dir + "/list.json", "[1]");
    CoreTest_WriteFile(dir + "/norepo.json", "{\"options\": {}}");
    CoreTest_WriteFile(dir + "/noname.json", "{\"repository\": {\"metafile\": \"m.json\"}}");
    CoreTest_WriteFile(dir + "/badoptions.json", "{\"repository\": {}, \"options\": 3}");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {dir + "/missing.json"},
        {dir + "/broken.json"},
        {dir + "/list.json"},
        {dir + "/norepo.json"},
        {dir + "/noname.json"},  // the repository's own refusal: no "repository"
        {dir + "/badoptions.json"},
        {dir + "/noname.json", "--stall-exit", "soon"},
        {dir + "/noname.json", "--unknown"},
        {dir + "/noname.json", dir + "/noname.json"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::vector<std::string> argv = {REPOSITORY_RUN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child;
        ASSERT_TRUE(child.Start(argv));
        RepoRunResult run = RepoInstall::Finish(child);
        EXPECT_EQ(2, run.Exit) << (args.empty() ? "" : args.back()) << "\n" << run.Output;
    }
}

// Trees where 2.0 renames a large file, edits the small files beside it
// and adds a one-byte file equal to another (make-moves). Every piece of the
// update must come as the one delta published for it: no second download,
// no delta refused, nothing asked for that the publisher did not make.
class RepositoryMovesTest : public RepositoryE2eTest {
   protected:
    void SetUp() override {
        if (!RepoTest_DriverBuilt())
            GTEST_SKIP() << "tools/repository_run is not built";
        std::string dir = CoreTest_TempDir("site"), trees = dir + "/trees";
        mkdir(trees.c_str(), 0755);
        int status = -1;
        std::string out = CoreTest_RunCommand("/usr/bin/python3 " HOST_SOURCE_DIR
                                              "/tools/fixtures/repository_trees.py make-moves '" +
                                                  trees + "' 2>&1",
                                              &status);
        ASSERT_EQ(0, status) << out;
        // The even pieces of data/log.bin (the first file, so at the same
        // place with either pads) come slowly: the odd piece after each is
        // written before the even one reads its source, unless it waits.
        std::string slow = CoreTest_RunCommand(
            "/usr/bin/python3 -c 'import hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
            "print(\"|\".join(hashlib.sha1(d[k*65536:(k+1)*65536]).hexdigest() for k in "
            "range(0,7,2)))' '" +
            trees + "/m2/data/log.bin'");
        while (!slow.empty() && slow.back() == '\n') slow.pop_back();
        ASSERT_FALSE(slow.empty());
        Site.NginxExtra = "location ~ (" + slow + ")\\.brevodelta$ { limit_rate 200k; }\n";
        ASSERT_TRUE(Site.Start(dir));
        M1 = RepoTest_VersionListing(Site, "m1");
        M2 = RepoTest_VersionListing(Site, "m2");
    }
    // 1.0 (trees/m1) alone as name1, 1.0 and 2.0 (trees/m2) as name2.
    void PublishBoth(const std::string &name, const std::string &pads) {
        for (int both = 0; both < 2; both++) {
            std::string out = name + (both ? "2" : "1");
            if (CoreTest_FileExists(Site.Www + "/" + out))
                continue;
            std::string command = "/usr/bin/python3 " HOST_SOURCE_DIR
                                  "/tools/publish/publish.py publish --out '" +
                                  Site.Www + "/" + out + "' --base-url '" + Site.Base(out) +
                                  "' --repository game --piece-size 65536 --attributes --pads " +
                                  pads + " --version 1.0=" + Site.Trees + "/m1";
            if (both)
                command += " --version 2.0=" + Site.Trees + "/m2";
            int status = -1;
            std::string text = CoreTest_RunCommand(command + " 2>&1", &status);
            ASSERT_EQ(0, status) << command << ": " << text;
        }
    }
    // Installs 1.0 from name1, then updates to 2.0 from name2 and checks
    // that the server sent each published delta once and nothing else.
    void InstallAndUpdate(const std::string &name, int requests, bool backup) {
        RepoInstall install;
        install.Make(CoreTest_TempDir(("moves-" + name + "-" + std::to_string(requests) +
                                       (backup ? "-backup" : ""))
                                          .c_str()),
                     false);
        install.Requests = requests;
        // No read cache: the delta sources are read from the tree (or the
        // backup) as each delta needs them, not from an earlier read.
        install.Extra = ", \"readCache\": 0";
        // The backup's piece folder has a bounded path length, which a
        // test folder below a deep checkout can pass: it gets a short one.
        std::string backupDir;
        if (backup) {
            char folder[] = "/tmp/orb-backup-XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(folder));
            backupDir = folder;
            install.Extra +=
                ", \"backup\": {\"type\": \"filePiece\", \"path\": \"" + backupDir + "/\"}";
        }
        struct BackupRemover {
            const std::string &Dir;
            ~BackupRemover() {
                if (!Dir.empty())
                    CoreTest_RemoveAll(Dir);
            }
        } remover{backupDir};
        install.From(Site, name + "1");
        RepoRunResult first = install.Run();
        ASSERT_EQ(0, first.Exit) << first.Output;
        ASSERT_EQ(M1, install.Listing());
        install.From(Site, name + "2");
        size_t mark = Site.Settle();
        size_t statusMark = PeerServers_LogLines(Site.Dir + "/nginx/status.log", "").size();
        RepoRunResult run = install.Run();
        EXPECT_EQ(0, run.Exit) << "lastErrorCode " << RepoTest_Stat(run.Stats, "lastErrorCode");
        EXPECT_EQ(M2, install.Listing());
        EXPECT_EQ("2.0", install.MetaFileId());
        EXPECT_EQ(0, RepoTest_StatInt(run.Stats, "errorCount"));
        EXPECT_EQ(0, RepoTest_StatInt(run.Stats, "deltaFailures"));
        EXPECT_EQ(std::string::npos, install.DeveloperLog().find("Disabling vcdiff"));
        Site.Settle();
        EXPECT_EQ(0u, Site.Requests(".brevopiece", mark).size());
        // Each answer of the update, by the combined log: 200 and the
        // delta file's own size, each delta asked for once.
        std::set<std::string> asked;
        long long sent = 0, published = 0;
        size_t answers = 0;
        std::vector<std::string> all = PeerServers_LogLines(Site.Dir + "/nginx/status.log", "");
        for (size_t i = statusMark; i < all.size(); i++) {
            const std::string &line = all[i];
            size_t get = line.find("\"GET /" + name + "2/pieces/");
            if (get == std::string::npos)
                continue;
            answers++;
            size_t path = get + 5, end = line.find(' ', path);
            std::string file = line.substr(path, end - path);
            size_t after = line.find("\" ", end);
            ASSERT_NE(std::string::npos, after) << line;
            int code = 0;
            long long bytes = 0;
            sscanf(line.c_str() + after + 2, "%d %lld", &code, &bytes);
            EXPECT_EQ(200, code) << line;
            EXPECT_TRUE(asked.insert(file).second) << "asked twice: " << file;
            struct stat st;
            ASSERT_EQ(0, stat((Site.Www + file).c_str(), &st)) << file;
            sent += bytes;
            published += st.st_size;
        }
        EXPECT_GT(answers, 0u);
        EXPECT_EQ(published, sent);
    }
    std::string M1, M2;
};

// Without a backup the delta sources are the live tree: a piece a pending
// delta still reads is not overwritten before that delta has read it.
TEST_F(RepositoryMovesTest, AnUpdateWithRenamesAndEditsBesideThemNeedsEachDeltaOnce) {
    for (const char *pads : {"none", "align"}) {
        PublishBoth(std::string("mv") + pads, pads);
        for (bool backup : {false, true})
            for (int requests : {1, 2, 8}) {
                SCOPED_TRACE(std::string("pads ") + pads + (backup ? ", backup" : ", no backup") +
                             ", requests " + std::to_string(requests));
                InstallAndUpdate(std::string("mv") + pads, requests, backup);
            }
    }
}

// A renamed file and a file equal to another hold pieces whose digests
// the old version has at other indexes: the client asks for their deltas,
// so the publisher makes them (small ones, copying the old piece).
TEST_F(RepositoryMovesTest, PiecesTheOldVersionHoldsElsewhereComeAsSmallDeltas) {
    PublishBoth("dup", "align");
    InstallAndUpdate("dup", 2, true);
    EXPECT_EQ(0u, Site.StatusLines("/dup2/pieces/", 404));
}

class RepositoryE2eHttpsTest : public RepositoryE2eTest {
   protected:
    void SetUp() override {
        if (!RepoTest_DriverBuilt())
            GTEST_SKIP() << "tools/repository_run is not built";
        std::string dir = CoreTest_TempDir("ca");
        ASSERT_TRUE(Ca.Create(dir) && Ca.Leaf("leaf"));
        ASSERT_TRUE(Site.Start(CoreTest_TempDir("site"), &Ca));
        V1 = RepoTest_VersionListing(Site, "v1");
    }
    PeerCa Ca;
};

TEST_F(RepositoryE2eHttpsTest, AFullInstallOverHttpsWithTheTestCa) {
    ASSERT_TRUE(Site.Publish("p1", {"1.0"}));
    RepoInstall install;
    install.Make(CoreTest_TempDir("install"));
    install.From(Site, "p1");
    // Signature checks stay on: plain documents are taken over https only.
    // Without the CA the same install does not start (run beside it: it
    // waits out the stall).
    RepoInstall untrusted;
    untrusted.Make(CoreTest_TempDir("untrusted"), false);
    untrusted.From(Site, "p1");
    untrusted.Args = {"--ca", "/nonexistent/no-roots.pem"};
    install.Args = {"--ca", Ca.Cert()};
    ExpectOneAcceptedOneRefused(install, untrusted, "");
}

}  // namespace
