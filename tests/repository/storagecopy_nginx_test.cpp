// The piece copy engine end to end over the host's own storages: the tree
// is a "file" storage, pieces and deltas come from tools/publish/publish.py output
// served by nginx (its access log is the record of every fetch), delta
// sources are read through a "ref" to the tree or a "backup" over it. A
// fresh install equals the published tree (diff -r, find's sizes, times,
// modes and links); an up-to-date tree is neither fetched nor touched; an
// update fetches only the changed pieces, as deltas; a corrupt piece never
// reaches the tree; a delta from past the local pieces falls back to the
// whole piece; a file completes once, with its last piece; a stop ends the
// run at once; content moved over delta sources installs through the
// backup. Then the engine's answers to the policy: a retried or given-back
// file completion completes the file again, a local verification retried
// reads the piece again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/ioworker.h"
#include "repository/storagecopy-private.h"
#include "support/copy_nginx.h"
#include "support/core_fixture.h"

namespace {

class StorageCopyNginxTest : public CopyNginxTest {
   protected:
    static std::vector<CopyEntry> Mixed() { return CopyHarness_Mixed(true); }
    // Files of one piece each.
    static std::vector<CopyEntry> OnePieceFiles(int count, const std::vector<int> &changed = {}) {
        std::vector<CopyEntry> entries;
        for (int i = 0; i < count; i++) {
            std::string data = CopyHarness_Bytes(64, 10 + i);
            if (std::find(changed.begin(), changed.end(), i) != changed.end())
                data.replace(20, 5, "NEW!!");
            entries.push_back({"f" + std::to_string(i) + ".bin", data, ""});
        }
        return entries;
    }
    // a: pieces 0-3, b: pieces 4-6, c: piece 7.
    static std::vector<CopyEntry> FourToSix() {
        return {{"a", CopyHarness_Bytes(256, 1), ""},
                {"b", CopyHarness_Bytes(192, 2), ""},
                {"c", CopyHarness_Bytes(64, 3), ""}};
    }
    std::vector<std::string> AllPieces() {
        int32_t total = 0;
        StorageCopy_GetPiecesTotal(H->Copy, &total);
        std::vector<std::string> all;
        for (int32_t i = 0; i < total; i++) all.push_back("piece " + std::to_string(i));
        std::sort(all.begin(), all.end());
        return all;
    }
    // The installed tree is the version's to the byte, time, mode and link.
    void ExpectInstalled(const std::string &version) {
        EXPECT_EQ("",
                  CopyNginxHarness::Differences(H->Dir + "/trees/" + version, H->Dir + "/install"));
        EXPECT_EQ(CopyNginxHarness::Listing(H->Dir + "/trees/" + version),
                  CopyNginxHarness::Listing(H->Dir + "/install"));
    }
    // The copy's lines "File Complete - <request> - <piece>: <name>", from
    // the from-th such line on.
    size_t FileCompletions(const std::string &name, size_t from = 0) {
        size_t n = 0;
        std::vector<std::string> lines = PeerServers_LogLines(H->LogPath, "File Complete - ");
        for (size_t i = from; i < lines.size(); i++)
            n += lines[i].size() > name.size() + 2 &&
                 lines[i].compare(lines[i].size() - name.size() - 2, std::string::npos,
                                  ": " + name) == 0;
        return n;
    }
    size_t LogLines(const std::string &text) { return H->Logged(text); }
    int32_t Written() {
        int32_t written = 0;
        StorageCopy_GetPiecesWritten(H->Copy, &written);
        return written;
    }
};

TEST_F(StorageCopyNginxTest, AFreshInstallEqualsThePublishedTree) {
    const char *options[] = {"--piece-size 64 --attributes",
                             "--piece-size 64 --attributes --compress gzip",
                             "--piece-size 4096 --attributes --pads align --compress zlib"};
    for (const char *option : options) {
        SCOPED_TRACE(option);
        CopyRecorded.Clear();
        CoreTest_RemoveAll(H->Dir + "/install");
        ASSERT_TRUE(H->Publish({{"1", Mixed()}}, option));
        size_t from = H->LogSize();
        ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
        ASSERT_TRUE(H->Run());
        ExpectInstalled("1");
        EXPECT_EQ(AllPieces(), H->Fetches(from));  // each piece once, whole
        EXPECT_TRUE(CopyRecorded.ErrorsFrom(5).empty());
        int32_t total = 0;
        StorageCopy_GetPiecesTotal(H->Copy, &total);
        EXPECT_EQ(total, Written());
        StorageCopy_Reset(H->Copy);
    }
}

// An identical tree copied by cp -a: every piece verifies where it is, no
// fetch, and no entry is written, renamed, re-timed or re-linked.
TEST_F(StorageCopyNginxTest, AnUpToDateTreeIsNeitherFetchedNorTouched) {
    ASSERT_TRUE(H->Publish({{"1", Mixed()}}, "--piece-size 64 --attributes"));
    H->InstallExact("1");
    std::map<std::string, CopyNginxStat> before = CopyNginxHarness::Snapshot(H->Dir + "/install");
    size_t from = H->LogSize();
    ASSERT_TRUE(H->Configure("1", "1", 0x133, 2));
    ASSERT_TRUE(H->Run());
    EXPECT_TRUE(H->Fetches(from).empty());
    EXPECT_TRUE(before == CopyNginxHarness::Snapshot(H->Dir + "/install"));
    EXPECT_TRUE(CopyRecorded.ErrorsFrom(5).empty());
    int32_t skipped = 0;
    StorageCopy_GetPiecesSkipped(H->Copy, &skipped);
    EXPECT_EQ(6, skipped);
    EXPECT_EQ(0, Written());
    double average = -1;
    EXPECT_EQ(0, StorageCopy_GetAveragePieceTime(H->Copy, &average));
    EXPECT_EQ(1u, FileCompletions("d.bin"));  // state 14 still ran
    ExpectInstalled("1");
}

TEST_F(StorageCopyNginxTest, AnUpdateFetchesOnlyTheChangedPiecesAsDeltas) {
    ASSERT_TRUE(
        H->Publish({{"1", OnePieceFiles(8)}, {"2", OnePieceFiles(8, {2, 5})}}, "--piece-size 64"));
    H->InstallExact("1");
    size_t from = H->LogSize();
    ASSERT_TRUE(H->Configure("2", "1", 0x173, 2));
    ASSERT_TRUE(H->Run());
    EXPECT_EQ((std::vector<std::string>{"delta 2", "delta 5"}), H->Fetches(from));
    for (const NginxLogLine &line : H->Nginx.Log()) {
        if (line.Request.find(".brevodelta") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.Request.find("GET /pieces/1/")) << line.Request;
        }
    }
    ExpectInstalled("2");
    EXPECT_EQ(0, H->Policy.DeltaFailures);
    EXPECT_EQ(2, Written());
}

// The last piece (5, inside d.bin) has a flipped byte on the server: each
// fetch fails its digest and is fetched again, and its bytes never reach
// the file.
TEST_F(StorageCopyNginxTest, ACorruptServerPieceFailsItsDigestAndNeverReachesTheTree) {
    ASSERT_TRUE(H->Publish({{"1", Mixed()}}, "--piece-size 64 --break corrupt-piece"));
    std::string corrupt;
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    corrupt = CoreTest_ReadFile(H->PiecePath(5));
    ASSERT_EQ(60u, corrupt.size());  // d.bin's bytes 70 to 129
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    auto failures = [] {
        int n = 0;
        for (const auto &e : CopyRecorded.ErrorsFrom(5))
            n += e[0] == 5 && e[1] == 10 && e[2] == WEBGET_ERROR_HASHFAILURE;
        return n;
    };
    ASSERT_TRUE(H->RunUntil([&] { return failures() >= 3 && Written() == 5; }));
    StorageCopy_Stop(H->Copy);
    H->Drain();
    for (const auto &e : CopyRecorded.ErrorsFrom(5)) {
        EXPECT_EQ(5, e[0]);
        EXPECT_EQ(WEBGET_ERROR_HASHFAILURE, e[2]);
        EXPECT_EQ(4, e[3]);  // fetched again
    }
    EXPECT_FALSE(std::filesystem::exists(H->Dir + "/install/d.bin"));
    std::string partial = CoreTest_ReadFile(H->Dir + "/install/d.bin.part");
    EXPECT_EQ(CopyHarness_Bytes(130, 3).substr(0, 70), partial.substr(0, 70));
    if (partial.size() > 70) {
        EXPECT_EQ(std::string(partial.size() - 70, '\0'), partial.substr(70));
    }
    EXPECT_EQ(CoreTest_ReadFile(H->Dir + "/trees/1/a.bin"),
              CoreTest_ReadFile(H->Dir + "/install/a.bin"));
}

// The publisher names the old piece count as one delta's SourceIndex: the
// header state refuses it (988) before any source is read, the policy takes
// the delta away, and the whole piece comes.
TEST_F(StorageCopyNginxTest, ADeltaFromPastTheLocalPiecesGives988ThenTheWholePiece) {
    ASSERT_TRUE(H->Publish({{"1", OnePieceFiles(8)}, {"2", OnePieceFiles(8, {2, 5})}},
                           "--piece-size 64 --break delta-source-past-end"));
    H->InstallExact("1");
    size_t from = H->LogSize();
    ASSERT_TRUE(H->Configure("2", "1", 0x173, 2));
    ASSERT_TRUE(H->Run());
    std::vector<std::array<int32_t, 4>> errors = CopyRecorded.ErrorsFrom(5);
    ASSERT_EQ(1u, errors.size());
    int32_t piece = errors[0][0];
    EXPECT_EQ(7, errors[0][1]);
    EXPECT_EQ(WEBGET_ERROR_VCDIFF, errors[0][2]);
    EXPECT_EQ(3, errors[0][3]);
    EXPECT_EQ(1, H->Policy.DeltaFailures);
    int32_t other = piece == 2 ? 5 : 2;
    std::vector<std::string> expected = {"delta " + std::to_string(piece),
                                         "piece " + std::to_string(piece),
                                         "delta " + std::to_string(other)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, H->Fetches(from));
    ExpectInstalled("2");
}

// Piece 5 answers 404 until 4 and 6 are in place: then it finishes b, once.
TEST_F(StorageCopyNginxTest, AFileOverPiecesFourToSixCompletesOnceWithPieceFive) {
    ASSERT_TRUE(H->Publish({{"1", FourToSix()}}, "--piece-size 64"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    H->HidePiece(5);
    H->Policy.RetryScale = 0.0001;  // 404s retried within milliseconds
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    ASSERT_TRUE(H->RunUntil([this] {
        return PieceQueue_IsPieceComplete(H->Copy->Queue, 4) &&
               PieceQueue_IsPieceComplete(H->Copy->Queue, 6) && !CopyRecorded.ErrorsFrom(5).empty();
    }));
    EXPECT_EQ(-1, H->CompleteIndex("b"));
    EXPECT_EQ(0u, FileCompletions("b"));
    EXPECT_FALSE(std::filesystem::exists(H->Dir + "/install/b"));
    H->ShowPiece(5);
    ASSERT_TRUE(H->RunUntil([this] { return StorageCopy_IsDone(H->Copy); }));
    H->Drain();
    EXPECT_EQ(5, H->CompleteIndex("b"));
    EXPECT_EQ(1u, FileCompletions("b"));
    for (const auto &e : CopyRecorded.ErrorsFrom(5)) {
        EXPECT_EQ(5, e[0]);
        EXPECT_EQ(404, e[2]);
    }
    ExpectInstalled("1");
}

// A stop ends the run at once: the operations out drain, and nothing is
// fetched afterwards.
TEST_F(StorageCopyNginxTest, AStopEndsTheRunAtOnce) {
    ASSERT_TRUE(
        H->Publish({{"1", {{"big", CopyHarness_Bytes(64 * 200, 4), ""}}}}, "--piece-size 64"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    ASSERT_TRUE(H->RunUntil([this] { return Written() >= 10; }));
    StorageCopy_Stop(H->Copy);
    EXPECT_TRUE(StorageCopy_IsDone(H->Copy));
    EXPECT_FALSE(StorageCopy_IsRunning(H->Copy));
    H->Drain();
    EXPECT_EQ(0, StorageCopy_GetPendingCount(H->Copy));
    size_t fetched = H->Fetches().size();
    int32_t written = Written();
    EXPECT_LE(fetched, (size_t)written + 2);  // at most the two in flight
    for (int i = 0; i < 50; i++) H->Step();
    EXPECT_EQ(fetched, H->Fetches().size());
    EXPECT_EQ(written, Written());
    EXPECT_LT(written, 200);
    EXPECT_EQ(1, StorageCopy_Reset(H->Copy));
}

// f gains 32 bytes at its start, so every new piece of f is a delta from
// the old pieces of f, and writing new piece 0 overwrites bytes that the
// deltas of pieces 1 and on still read. One request, so the order is
// fixed. Through a backup the old pieces are kept before each write and
// every delta decodes; without it deltas read overwritten bytes, fail their
// digest and the pieces come whole.
TEST_F(StorageCopyNginxTest, ContentMovedOverDeltaSourcesInstallsThroughTheBackup) {
    std::string f = CopyHarness_Bytes(256, 5);
    std::vector<CopyEntry> v1 = {{"f", f, ""}, {"g", CopyHarness_Bytes(64, 6), ""}};
    std::vector<CopyEntry> v2 = {{"f", CopyHarness_Bytes(32, 7) + f, ""},
                                 {"g", CopyHarness_Bytes(64, 6), ""}};
    ASSERT_TRUE(H->Publish({{"1", v1}, {"2", v2}}, "--piece-size 64"));
    const struct {
        bool backup;
        uint32_t flags;
    } cases[] = {{true, 0x1F3}, {false, 0x173}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.backup ? "backup over ref" : "ref");
        CopyRecorded.Clear();
        H->Policy.DeltaFailures = 0;
        H->WithBackup = c.backup;
        CoreTest_RemoveAll(H->BackupDir());
        std::filesystem::create_directories(H->BackupDir());
        H->InstallExact("1");
        size_t from = H->LogSize();
        ASSERT_TRUE(H->Configure("2", "1", c.flags, 1));
        ASSERT_TRUE(H->Run());
        ExpectInstalled("2");
        std::vector<std::string> fetches = H->Fetches(from);
        size_t whole = std::count_if(fetches.begin(), fetches.end(),
                                     [](const std::string &s) { return s.rfind("piece", 0) == 0; });
        if (c.backup) {
            EXPECT_EQ(0, H->Policy.DeltaFailures);
            EXPECT_EQ(0u, whole);
            EXPECT_EQ((size_t)Written(), fetches.size());
            EXPECT_LE(4u, fetches.size());
            EXPECT_FALSE(std::filesystem::is_empty(H->BackupDir()));
        } else {
            EXPECT_LT(0, H->Policy.DeltaFailures);
            EXPECT_EQ((size_t)H->Policy.DeltaFailures, whole);
        }
        StorageCopy_Reset(H->Copy);
    }
}

// ---------------------------------------------------------------------------
// Answers to the policy

// b's completion fails (a folder stands at its name) and the test answers
// 3 or 4: either way "completeIndex" goes back to -1, so b is completed
// again, by piece 5; answered 3 the piece goes back to the queue and is
// then found right in the tree, not fetched again.
TEST_F(StorageCopyNginxTest, AFailedCompletionAnsweredThreeOrFourCompletesTheFileAgain) {
    for (int32_t answer : {3, 4}) {
        SCOPED_TRACE(answer);
        CopyRecorded.Clear();
        CoreTest_RemoveAll(H->Dir + "/install");
        ASSERT_TRUE(H->Publish({{"1", FourToSix()}}, "--piece-size 64"));
        ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
        size_t from = H->LogSize();
        size_t completions = LogLines("File Complete - "), skips = LogLines("Piece Skipped (5)");
        H->HidePiece(5);
        H->Policy.RetryScale = 0.0001;
        int32_t indexAtFailure = -9;
        H->Policy.Answer = [&](int32_t piece, int32_t state, uint32_t, int32_t response) {
            if (piece != 5 || state != 14)
                return response;
            indexAtFailure = H->CompleteIndex("b");
            CoreTest_RemoveAll(H->Dir + "/install/b");
            return answer;
        };
        ASSERT_TRUE(StorageCopy_Start(H->Copy));
        ASSERT_TRUE(H->RunUntil([this] {
            return PieceQueue_IsPieceComplete(H->Copy->Queue, 4) &&
                   PieceQueue_IsPieceComplete(H->Copy->Queue, 6) &&
                   !CopyRecorded.ErrorsFrom(5).empty();
        }));
        std::filesystem::create_directories(H->Dir + "/install/b/in-the-way");
        H->ShowPiece(5);
        ASSERT_TRUE(H->RunUntil([this] { return StorageCopy_IsDone(H->Copy); }));
        H->Drain();
        H->Policy.Answer = nullptr;
        std::vector<std::array<int32_t, 4>> failed, missing;
        for (const auto &e : CopyRecorded.ErrorsFrom(5))
            (e[1] == 14 ? failed : missing).push_back(e);
        ASSERT_EQ(1u, failed.size());
        EXPECT_EQ(WEBGET_ERROR_OS, failed[0][2]);
        EXPECT_EQ(answer, failed[0][3]);
        EXPECT_EQ(5, indexAtFailure);
        EXPECT_EQ(5, H->CompleteIndex("b"));
        EXPECT_EQ(2u, FileCompletions("b", completions));
        std::vector<std::string> fetches = H->Fetches(from);
        size_t five = std::count(fetches.begin(), fetches.end(), "piece 5");
        EXPECT_EQ(1u, five - missing.size());  // the one that was not a 404
        EXPECT_EQ(answer == 3 ? 1u : 0u, LogLines("Piece Skipped (5)") - skips);
        ExpectInstalled("1");
        StorageCopy_Reset(H->Copy);
    }
}

// One piece finishing five files: they are completed together, so when
// the middle one fails (a folder stands at its name) the two after it are
// already complete when the failure is answered; the failure is reported
// once, and the retry installs the tree.
TEST_F(StorageCopyNginxTest, TheFilesOfOnePieceCompleteTogetherAndOneFailureIsReportedOnce) {
    std::vector<CopyEntry> entries;
    for (int i = 0; i < 5; i++)
        entries.push_back({"s" + std::to_string(i), CopyHarness_Bytes(12, 40 + i), ""});
    entries.push_back({"t", CopyHarness_Bytes(64, 50), ""});
    ASSERT_TRUE(H->Publish({{"1", entries}}, "--piece-size 64"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    H->HidePiece(0);
    H->Policy.RetryScale = 0.0001;
    std::vector<size_t> completedAtFailure;
    H->Policy.Answer = [&](int32_t piece, int32_t state, uint32_t, int32_t response) {
        if (piece != 0 || state != 14)
            return response;
        for (int i = 0; i < 5; i++)
            completedAtFailure.push_back(FileCompletions("s" + std::to_string(i), 0));
        CoreTest_RemoveAll(H->Dir + "/install/s2");
        return 4;
    };
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    ASSERT_TRUE(H->RunUntil([this] { return PieceQueue_IsPieceComplete(H->Copy->Queue, 1); }));
    std::filesystem::create_directories(H->Dir + "/install/s2/in-the-way");
    H->ShowPiece(0);
    ASSERT_TRUE(H->RunUntil([this] { return StorageCopy_IsDone(H->Copy); }));
    H->Drain();
    H->Policy.Answer = nullptr;
    size_t failures = 0;
    for (const auto &e : CopyRecorded.ErrorsFrom(14)) failures += e[0] == 0;
    EXPECT_EQ(1u, failures);
    EXPECT_EQ(std::vector<size_t>(5, 1), completedAtFailure);
    ExpectInstalled("1");
    StorageCopy_Reset(H->Copy);
}

// The same failed completion answered 4 due a second later, and the copy
// stopped meanwhile: the answer starts nothing, but b's "completeIndex"
// still goes back to -1, so that a later run over the same metafile
// completes b.
TEST_F(StorageCopyNginxTest, AnAnswerDueAfterAStopStillUndoesTheFileCompletion) {
    ASSERT_TRUE(H->Publish({{"1", FourToSix()}}, "--piece-size 64"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    H->HidePiece(5);
    H->Policy.RetryScale = 0.0001;
    H->Policy.Answer = [this](int32_t piece, int32_t state, uint32_t, int32_t response) {
        if (piece == 5 && state == 14)
            H->Policy.RetryScale = 0.2;  // the rule's 5 s become 1 s
        return response;
    };
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    ASSERT_TRUE(H->RunUntil([this] {
        return PieceQueue_IsPieceComplete(H->Copy->Queue, 4) &&
               PieceQueue_IsPieceComplete(H->Copy->Queue, 6) && !CopyRecorded.ErrorsFrom(5).empty();
    }));
    std::filesystem::create_directories(H->Dir + "/install/b/in-the-way");
    H->ShowPiece(5);
    ASSERT_TRUE(H->RunUntil([] {
        for (const auto &e : CopyRecorded.ErrorsFrom(14)) {
            if (e[0] == 5 && e[3] == 4)
                return true;
        }
        return false;
    }));
    EXPECT_EQ(5, H->CompleteIndex("b"));  // the answer is not due yet
    StorageCopy_Stop(H->Copy);
    EXPECT_TRUE(H->RunUntil([this] { return H->CompleteIndex("b") == -1; }));
    H->Drain();
    H->Policy.Answer = nullptr;
    EXPECT_EQ(1u, FileCompletions("b"));  // nothing started after the stop
    EXPECT_EQ(0, EventQueue_GetPendingCount(nullptr));
    EXPECT_EQ(1, StorageCopy_Reset(H->Copy));
}

// Piece 3 of the tree is out of date and fails its verification; the test
// mends the file and answers 4: the engine reads the piece again (state 3)
// instead of checking the old bytes again, so it verifies and is skipped.
TEST_F(StorageCopyNginxTest, ALocalVerificationAnsweredFourReadsThePieceAgain) {
    ASSERT_TRUE(H->Publish({{"1", OnePieceFiles(8)}}, "--piece-size 64"));
    H->InstallExact("1");
    std::string good = CoreTest_ReadFile(H->Dir + "/install/f3.bin");
    CoreTest_WriteFile(H->Dir + "/install/f3.bin", std::string(64, 'x'));
    bool answered = false;
    H->Policy.Answer = [&](int32_t piece, int32_t state, uint32_t code, int32_t response) {
        if (!answered && piece == 3 && state == 4 && code == WEBGET_ERROR_HASHFAILURE) {
            answered = true;
            CoreTest_WriteFile(H->Dir + "/install/f3.bin", good);
            return 4;
        }
        return response;
    };
    size_t from = H->LogSize();
    ASSERT_TRUE(H->Configure("1", "1", 0x133, 2));
    ASSERT_TRUE(H->Run());
    H->Policy.Answer = nullptr;
    std::vector<std::array<int32_t, 4>> errors = CopyRecorded.ErrorsFrom(0);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(3, errors[0][0]);
    EXPECT_EQ(4, errors[0][1]);
    EXPECT_TRUE(H->Fetches(from).empty());
    int32_t skipped = 0;
    StorageCopy_GetPiecesSkipped(H->Copy, &skipped);
    EXPECT_EQ(8, skipped);
    EXPECT_EQ(1u, H->Logged("Piece Skipped (3)"));
    ExpectInstalled("1");
}

}  // namespace
