// The piece copy engine against publisher output: a fresh install, an
// up-to-date tree left alone, an update fetching only the changed pieces as
// deltas, a corrupt published piece never reaching the tree, delta sources
// outside the local pieces refused before anything is read, a file
// completed once by its last piece, masked pieces leaving their file
// partial, entries no piece holds completed at the end, a stop that ends a
// run at once; and the engine's own rules: configuration, the trimmed mean,
// statistics, no restart while callbacks are due.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/errors.h"
#include "platform/ioworker.h"
#include "repository/piecequeue-private.h"
#include "repository/storagecopy-private.h"
#include "support/copy_harness.h"
#include "support/core_fixture.h"
#include "support/fatal.h"

namespace {

class StorageCopyTest : public CopyHarnessTest<CopyHarness> {
   protected:
    StorageCopyTest() : CopyHarnessTest("ioworkers") {}
    static std::vector<CopyEntry> Mixed() { return CopyHarness_Mixed(); }
    // Eight files of one piece each.
    static std::vector<CopyEntry> Eight(const std::vector<int> &changed = {}) {
        std::vector<CopyEntry> entries;
        for (int i = 0; i < 8; i++) {
            std::string data = CopyHarness_Bytes(64, 10 + i);
            for (int c : changed)
                if (c == i)
                    data.replace(20, 5, "NEW!!");
            entries.push_back({"f" + std::to_string(i), data, ""});
        }
        return entries;
    }
    // The failures from the remote read on: those of the local piece
    // (missing or out of date) are ignored by the policy.
    std::vector<std::array<int32_t, 4>> Errors() { return CopyRecorded.ErrorsFrom(5); }
    // In name order: pieces in flight together finish in any order.
    std::vector<std::string> Fetches() {
        std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
        std::vector<std::string> fetches = CopyRecorded.Fetches;
        std::sort(fetches.begin(), fetches.end());
        return fetches;
    }
};

TEST_F(StorageCopyTest, AFreshInstallEqualsThePublishedTree) {
    const char *options[] = {"--piece-size 64", "--piece-size 64 --compress zlib",
                             "--piece-size 64 --compress gzip", "--piece-size 64 --pads align"};
    for (const char *option : options) {
        SCOPED_TRACE(option);
        CopyRecorded.Clear();
        CoreTest_RemoveAll(H->Dir + "/install");
        ASSERT_TRUE(H->Publish({{"1", Mixed()}}, option));
        bool compressed = strstr(option, "compress") != nullptr;
        ASSERT_TRUE(H->Configure("1", "", 0x133, 2, compressed));
        ASSERT_TRUE(H->Run());
        EXPECT_EQ(H->VersionTree("1"), H->InstalledTree());
        for (const CopyEntry &e : Mixed()) EXPECT_EQ(1, CopyRecorded.Completions[e.Name]) << e.Name;
        EXPECT_TRUE(Errors().empty());
        // The local reads of pieces with files failed (nothing installed
        // yet) and were ignored; none of those pieces was then verified:
        // there was nothing read to verify.
        std::set<int32_t> readFailed;
        for (const auto &e : CopyRecorded.ErrorsFrom(3))
            if (e[1] == 3)
                readFailed.insert(e[0]);
        EXPECT_FALSE(readFailed.empty());
        for (const auto &e : CopyRecorded.ErrorsFrom(4))
            EXPECT_FALSE(e[1] == 4 && readFailed.count(e[0]))
                << "piece " << e[0] << " verified after its read failed";
        int32_t written = 0, total = 0;
        StorageCopy_GetPiecesWritten(H->Copy, &written);
        StorageCopy_GetPiecesTotal(H->Copy, &total);
        EXPECT_EQ(total, written);
        H->Drain();
        StorageCopy_Reset(H->Copy);
    }
}

TEST_F(StorageCopyTest, AnUpToDateTreeIsNeitherFetchedNorWritten) {
    ASSERT_TRUE(H->Publish({{"1", Mixed()}}, "--piece-size 64"));
    H->Install("1");
    ASSERT_TRUE(H->Configure("1", "1", 0x133, 2));
    ASSERT_TRUE(H->Run());
    EXPECT_TRUE(Fetches().empty());
    EXPECT_TRUE(CopyRecorded.Writes.empty());
    EXPECT_TRUE(Errors().empty());
    int32_t skipped = 0, written = -1, total = 0, complete = 0;
    StorageCopy_GetPiecesSkipped(H->Copy, &skipped);
    StorageCopy_GetPiecesWritten(H->Copy, &written);
    StorageCopy_GetPiecesTotal(H->Copy, &total);
    StorageCopy_GetPiecesComplete(H->Copy, &complete);
    EXPECT_EQ(6, total);
    EXPECT_EQ(6, skipped);
    EXPECT_EQ(6, complete);
    EXPECT_EQ(0, written);
    double average = -1;
    EXPECT_EQ(0, StorageCopy_GetAveragePieceTime(H->Copy, &average));
    EXPECT_EQ(0.0, average);
    EXPECT_EQ(5u, CopyRecorded.Completions.size());  // state 14 ran for every piece
    EXPECT_EQ(H->VersionTree("1"), H->InstalledTree());
}

// Both versions keep one file per piece, so each delta's source is the
// same piece of the old tree.
TEST_F(StorageCopyTest, AnUpdateFetchesOnlyTheChangedPiecesAsDeltas) {
    ASSERT_TRUE(H->Publish({{"1", Eight()}, {"2", Eight({2, 5})}}, "--piece-size 64"));
    H->Install("1");
    ASSERT_TRUE(H->Configure("2", "1", 0x173, 2));
    ASSERT_TRUE(H->Run());
    EXPECT_EQ((std::vector<std::string>{"delta 2", "delta 5"}), Fetches());
    EXPECT_EQ(H->VersionTree("2"), H->InstalledTree());
    EXPECT_EQ(0, H->Policy.DeltaFailures);
    int32_t written = 0;
    StorageCopy_GetPiecesWritten(H->Copy, &written);
    EXPECT_EQ(2, written);
}

TEST_F(StorageCopyTest, ACorruptPublishedPieceNeverReachesTheTreeAndAStopEndsTheRunAtOnce) {
    ASSERT_TRUE(H->Publish({{"1", Mixed()}}, "--piece-size 64 --break corrupt-piece"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    auto failures = [this] {
        int n = 0;
        for (const auto &e : Errors())
            n += e[0] == 5 && e[1] == 10 && e[2] == WEBGET_ERROR_HASHFAILURE;
        return n;
    };
    // The good file's last piece may land after the third failure when the
    // machine is busy: the stop comes once both happened.
    ASSERT_TRUE(H->RunUntil([&] {
        auto done = CopyRecorded.Completions.find("a.bin");
        return failures() >= 3 && done != CopyRecorded.Completions.end() && done->second >= 1;
    }));
    for (const auto &e : Errors())
        EXPECT_TRUE(e[2] != WEBGET_ERROR_HASHFAILURE || e[3] == 4);  // fetched again
    StorageCopy_Stop(H->Copy);
    EXPECT_TRUE(StorageCopy_IsDone(H->Copy));
    EXPECT_FALSE(StorageCopy_IsRunning(H->Copy));
    H->Drain();
    size_t fetches = CopyRecorded.FetchCount();
    for (int i = 0; i < 50; i++) H->Step();
    EXPECT_EQ(fetches, CopyRecorded.FetchCount());  // no state started after the stop
    for (int32_t piece : CopyRecorded.Writes) EXPECT_NE(5, piece);
    EXPECT_EQ(0u, CopyRecorded.Completions.count("d.bin"));
    EXPECT_EQ(1, CopyRecorded.Completions["a.bin"]);
    // A stopped copy with nothing pending can be reset and run again.
    EXPECT_EQ(1, StorageCopy_Reset(H->Copy));
}

// A fetched piece goes on to its verify and write on the workers: the main
// thread, not draining its queue here, sees the run only at its end. A stop
// halts a run between its operations: the fetched piece is not written.
TEST_F(StorageCopyTest, AFetchedPieceIsVerifiedAndWrittenWithoutTheMainThread) {
    ASSERT_TRUE(H->Publish({{"1", Eight()}}, "--piece-size 64"));
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "running");
        CopyRecorded.Clear();
        CoreTest_RemoveAll(H->Dir + "/install");
        ASSERT_TRUE(H->Configure("1", "", 0x130, 1));
        CopyRecorded.HoldPiece = 0;
        ASSERT_TRUE(StorageCopy_Start(H->Copy));
        ASSERT_TRUE(H->RunUntil([] { return CopyRecorded.Held.load() != nullptr; }));
        PieceQueueSlot *slot = nullptr;
        ASSERT_TRUE(StorageCopy_GetNextBusySlot(H->Copy, nullptr, &slot));
        if (stop)
            StorageCopy_Stop(H->Copy);
        H->ReleaseHeld();
        auto written = [] {
            std::lock_guard<std::mutex> hold(CopyRecorded.Lock);
            return !CopyRecorded.Writes.empty();
        };
        if (!stop) {
            for (int i = 0; i < 10000 && !written(); i++) usleep(1000);
            ASSERT_TRUE(written());
            int32_t state = -1, working = -1;
            StorageRequest_GetState(slot->Request, &state);
            StorageCopy_GetWorkingState(slot->Request, &working);
            EXPECT_EQ(STORAGECOPY_STATE_READREMOTE, state) << "the main thread saw nothing yet";
            EXPECT_EQ(STORAGECOPY_STATE_WRITE, working);
            ASSERT_TRUE(H->RunUntil([this] { return StorageCopy_IsDone(H->Copy); }));
            H->Drain();
            EXPECT_EQ(H->VersionTree("1"), H->InstalledTree());
            int32_t written = 0;
            StorageCopy_GetPiecesWritten(H->Copy, &written);
            EXPECT_EQ(8, written);
        } else {
            H->Drain();
            EXPECT_FALSE(written());
            EXPECT_EQ(0, StorageCopy_GetPendingCount(H->Copy));
        }
        StorageCopy_Stop(H->Copy);
        EXPECT_EQ(1, StorageCopy_Reset(H->Copy));
    }
}

// A delta whose source run leaves the local pieces (or is too large) is
// refused with 988 in its header state, before any source is read; the
// policy then takes the whole piece.
TEST_F(StorageCopyTest, DeltaSourcesOutsideTheLocalPiecesAreRefusedThenThePieceComesWhole) {
    ASSERT_TRUE(H->Publish({{"1", Eight()}, {"2", Eight({2})}}, "--piece-size 64 --no-deltas"));
    // Window header of our dialect: indicator 0x08, three integers, delta
    // indicator 0, three empty sections, then SourceIndex and Count.
    auto header = [](std::vector<uint8_t> tail) {
        std::string bytes = std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8);
        return bytes + std::string(tail.begin(), tail.end());
    };
    const struct {
        const char *name;
        std::string delta;
        bool refused;
    } cases[] = {
        {"index = local count", header({8, 1}), true},
        {"index + count past the end", header({7, 2}), true},
        {"count beyond 31 bits of pieces", header({0, 0x87, 0xFF, 0xFF, 0xFF, 0x7F}), true},
        {"undecodable", std::string("\x08\x00", 2), true},
        {"inside", header({2, 1}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CopyRecorded.Clear();
        H->Install("1");
        CopyRecorded.Forced[2] = {c.delta, STORAGEREQUEST_VCDIFF};
        ASSERT_TRUE(H->Configure("2", "1", 0x173, 2));
        ASSERT_TRUE(H->Run());
        std::vector<std::array<int32_t, 4>> errors = Errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(2, errors[0][0]);
        EXPECT_EQ(c.refused, errors[0][1] == 7 && errors[0][2] == WEBGET_ERROR_VCDIFF);
        EXPECT_EQ(3, errors[0][3]);
        EXPECT_EQ((std::vector<std::string>{"forced 2", "piece 2"}), Fetches());
        EXPECT_EQ(H->VersionTree("2"), H->InstalledTree());
        StorageCopy_Reset(H->Copy);
    }
}

// Past the local pieces by the publisher's own hand.
TEST_F(StorageCopyTest, APublishedDeltaFromPastTheLastLocalPieceGives988ThenTheWholePiece) {
    ASSERT_TRUE(H->Publish({{"1", Eight()}, {"2", Eight({2, 5})}},
                           "--piece-size 64 --break delta-source-past-end"));
    H->Install("1");
    ASSERT_TRUE(H->Configure("2", "1", 0x173, 2));
    ASSERT_TRUE(H->Run());
    std::vector<std::array<int32_t, 4>> errors = Errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(7, errors[0][1]);
    EXPECT_EQ(WEBGET_ERROR_VCDIFF, errors[0][2]);
    int32_t piece = errors[0][0];
    std::vector<std::string> fetches = Fetches();
    EXPECT_EQ(1, std::count(fetches.begin(), fetches.end(), "piece " + std::to_string(piece)));
    EXPECT_EQ(1, H->Policy.DeltaFailures);
    EXPECT_EQ(H->VersionTree("2"), H->InstalledTree());
}

// Pieces 4 and 6 complete while 5 is held: 5 then finishes the file, once.
TEST_F(StorageCopyTest, AFileOverPiecesFourToSixCompletesOnceWithItsLastPiece) {
    std::vector<CopyEntry> tree = {{"a", CopyHarness_Bytes(256, 1), ""},
                                   {"b", CopyHarness_Bytes(192, 2), ""},
                                   {"c", CopyHarness_Bytes(64, 3), ""}};
    ASSERT_TRUE(H->Publish({{"1", tree}}, "--piece-size 64"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    CopyRecorded.HoldPiece = 5;
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    ASSERT_TRUE(H->RunUntil([this] {
        return CopyRecorded.Held.load() != nullptr &&
               PieceQueue_IsPieceComplete(H->Copy->Queue, 4) &&
               PieceQueue_IsPieceComplete(H->Copy->Queue, 6);
    }));
    EXPECT_EQ(0u, CopyRecorded.Completions.count("b"));
    EXPECT_EQ(-1, H->CompleteIndex("b"));
    H->ReleaseHeld();
    ASSERT_TRUE(H->RunUntil([this] { return StorageCopy_IsDone(H->Copy); }));
    H->Drain();
    EXPECT_EQ(1, CopyRecorded.Completions["b"]);
    EXPECT_EQ(5, H->CompleteIndex("b"));
    EXPECT_EQ(H->VersionTree("1"), H->InstalledTree());
}

// With preservation each old piece a changed piece overwrites (and the old
// tail a shorter file cuts off) goes to the backup before the write.
TEST_F(StorageCopyTest, PreservationHandsTheBackupEveryOldPieceAboutToBeOverwritten) {
    std::vector<CopyEntry> v2 = Eight({2, 5});
    v2[7].Data.resize(40);  // shorter: its old tail is cut off
    ASSERT_TRUE(H->Publish({{"1", Eight()}, {"2", v2}}, "--piece-size 64"));
    H->Install("1");
    ASSERT_TRUE(H->UseBackup());
    ASSERT_TRUE(H->Configure("2", "1", 0x1F3, 3));
    ASSERT_TRUE(H->Run());
    std::vector<int32_t> preserved = CopyRecorded.Preserved;
    std::sort(preserved.begin(), preserved.end());
    EXPECT_EQ((std::vector<int32_t>{2, 5, 7}), preserved);
    // Piece 7 keeps its first 40 bytes, so it verifies locally: only its
    // old tail is preserved before the file is cut.
    EXPECT_EQ((std::vector<std::string>{"delta 2", "delta 5"}), Fetches());
    EXPECT_EQ(H->VersionTree("2"), H->InstalledTree());
}

// A retry due later waits in the event queue; a reset drops it.
TEST_F(StorageCopyTest, AResponseDueLaterWaitsInTheEventQueue) {
    ASSERT_TRUE(H->Publish({{"1", Mixed()}}, "--piece-size 64 --break corrupt-piece"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    H->Policy.RetryScale = 1000;  // the second failure waits 15000 s
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    auto failures = [this] { return Errors().size(); };
    ASSERT_TRUE(H->RunUntil([&] { return failures() == 2 && CopyRecorded.Writes.size() >= 5; }));
    for (int i = 0; i < 50; i++) H->Step();
    EXPECT_EQ(2u, failures());  // the piece waits for its time
    EXPECT_LE(1, EventQueue_GetPendingCount(nullptr));
    EXPECT_TRUE(StorageCopy_IsRunning(H->Copy));
    StorageCopy_Stop(H->Copy);
    H->Drain();
    EXPECT_EQ(1, StorageCopy_Reset(H->Copy));
    EXPECT_EQ(0, EventQueue_GetPendingCount(nullptr));
}

// A masked piece leaves a hole: its file stays partial until a run covers
// it.
TEST_F(StorageCopyTest, AFileWithAMaskedPieceStaysPartialUntilARunCoversIt) {
    ASSERT_TRUE(H->Publish({{"1", Mixed()}}, "--piece-size 64"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    BitField *mask = nullptr;
    BitField_Create(&mask);
    BitField_Resize(mask, 6);
    BitField_SetBit(mask, 1);  // inside a.bin (pieces 0 to 3)
    StorageCopy_SetMask(H->Copy, mask);
    ASSERT_TRUE(H->Run());
    EXPECT_EQ(0u, CopyRecorded.Completions.count("a.bin"));
    EXPECT_EQ(-1, H->CompleteIndex("a.bin"));
    EXPECT_EQ(1, CopyRecorded.Completions["d.bin"]);
    int32_t complete = 0;
    StorageCopy_GetPiecesComplete(H->Copy, &complete);
    EXPECT_EQ(5, complete);  // the masked piece is not counted
    for (int32_t piece : CopyRecorded.Writes) EXPECT_NE(1, piece);
    // The next run, unmasked, fetches the hole and finishes the file.
    StorageCopy_Reset(H->Copy);
    StorageCopy_SetMask(H->Copy, nullptr);
    CopyRecorded.Clear();
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    ASSERT_TRUE(H->Run());
    EXPECT_EQ((std::vector<std::string>{"piece 1"}), Fetches());
    EXPECT_EQ(1, CopyRecorded.Completions["a.bin"]);
    EXPECT_EQ(H->VersionTree("1"), H->InstalledTree());
    BitField_Delete(&mask);
}

// Empty files and links after the last piece's end, or in an empty stream,
// belong to no piece: they are completed when the copy completes.
TEST_F(StorageCopyTest, EntriesNoPieceHoldsAreCompletedAtTheEnd) {
    const struct {
        const char *name;
        std::vector<CopyEntry> tree;
        int32_t pieces;
    } cases[] = {
        {"on a piece boundary",
         {{"a.bin", CopyHarness_Bytes(128, 1), ""}, {"z_empty", "", ""}, {"z_link", "", "a.bin"}},
         2},
        {"an empty stream", {{"empty", "", ""}, {"link", "", "empty"}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CopyRecorded.Clear();
        CoreTest_RemoveAll(H->Dir + "/install");
        ASSERT_TRUE(H->Publish({{"1", c.tree}}, "--piece-size 64"));
        ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
        ASSERT_TRUE(H->Run());
        EXPECT_EQ(H->VersionTree("1"), H->InstalledTree());
        for (const CopyEntry &e : c.tree) {
            EXPECT_EQ(1, CopyRecorded.Completions[e.Name]) << e.Name;
            if (e.Data.empty()) {
                EXPECT_EQ(c.pieces, H->CompleteIndex(e.Name)) << e.Name;
            }
        }
        StorageCopy_Reset(H->Copy);
    }
}

// ---------------------------------------------------------------------------
// The engine's own rules

TEST_F(StorageCopyTest, ConfigureTakesRequestsFromTheDictionaryOrTheOption) {
    Config *config = nullptr;
    Config_Create(&config);
    Dictionary *dict = nullptr;
    Dictionary_Create(&dict);
    EXPECT_EQ(0, StorageCopy_Configure(H->Copy, config, dict));  // neither
    Config_SetOption(config, "storage.requests", "3");
    EXPECT_EQ(1, StorageCopy_Configure(H->Copy, config, dict));
    EXPECT_EQ(3, H->Copy->Requests);
    const struct {
        int32_t requests;
        int expected;
    } cases[] = {{1, 1}, {8, 1}, {256, 1}, {0, 0}, {-2, 0}, {257, 0}};
    for (const auto &c : cases) {
        Dictionary_SetInt32(dict, "requests", c.requests);
        EXPECT_EQ(c.expected, StorageCopy_Configure(H->Copy, config, dict)) << c.requests;
    }
    Dictionary_Delete(&dict);
    Config_Delete(&config);
}

TEST_F(StorageCopyTest, TheAveragePieceTimeIsATrimmedMean) {
    const struct {
        int32_t samples;
        int result;
        double average;
    } cases[] = {
        {19, 0, 0.0},   {20, 1, 10.5},  // 1 .. 20, plain mean
        {69, 1, 35.0},                  // 1 .. 69, plain mean
        {70, 1, 35.5},                  // 26 .. 45 of 1 .. 70
        {100, 1, 50.5},                 // 26 .. 75
        {130, 1, 80.5},                 // the last 100 (31 .. 130): 56 .. 105
    };
    for (const auto &c : cases) {
        StorageCopy_Reset(H->Copy);
        // Out of order (a stride of 11), so only a sort finds the ends;
        // 130 in order, so the ring's wrap mixes them.
        for (int32_t i = 0; i < c.samples; i++)
            StorageCopy_AddPieceTime(H->Copy, c.samples > 100 ? i + 1 : (i * 11) % c.samples + 1);
        double average = -1;
        EXPECT_EQ(c.result, StorageCopy_GetAveragePieceTime(H->Copy, &average)) << c.samples;
        EXPECT_DOUBLE_EQ(c.average, average) << c.samples;
    }
}

TEST_F(StorageCopyTest, StatisticsShowThePiecesInFlight) {
    ASSERT_TRUE(H->Publish({{"1", Eight()}}, "--piece-size 64"));
    ASSERT_TRUE(H->Configure("1", "", 0x133, 2));
    CopyRecorded.HoldPiece = 0;
    ASSERT_TRUE(StorageCopy_Start(H->Copy));
    ASSERT_TRUE(H->RunUntil([] { return CopyRecorded.Held.load() != nullptr; }));
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    StorageCopy_GetStatistics(H->Copy, stats);
    int32_t total = 0, state = -1, piece = -1;
    Dictionary_GetInt32(stats, "piecesTotal", &total);
    Dictionary *list = nullptr, *first = nullptr;
    ASSERT_TRUE(Dictionary_GetList(stats, "requests", &list));
    ASSERT_TRUE(Dictionary_GetDictionaryAt(list, 0, &first));
    Dictionary_GetInt32(first, "piece", &piece);
    Dictionary_GetInt32(first, "state", &state);
    EXPECT_EQ(8, total);
    EXPECT_EQ(0, piece);
    EXPECT_EQ(5, state);
    Dictionary_Delete(&stats);
    // Stopped with the read still out: nothing may be restarted or reset
    // until its callback came.
    StorageCopy_Stop(H->Copy);
    EXPECT_EQ(0, StorageCopy_Reset(H->Copy));
    EXPECT_EQ(0, StorageCopy_Start(H->Copy));
    H->ReleaseHeld();
    H->Drain();
    EXPECT_EQ(1, StorageCopy_Reset(H->Copy));
}

// Trace lines name the states: every state has its own name, and a number
// outside the table reads as "?" rather than past its end.
TEST(StorageCopyStateNames, EachStateHasItsOwnNameAndStrangersAreMarked) {
    std::set<std::string> names;
    for (int32_t state = 0; state < STORAGECOPY_STATECOUNT; state++) {
        const char *name = StorageCopy_GetStateName(state);
        ASSERT_NE(nullptr, name);
        EXPECT_NE(std::string("?"), name) << state;
        names.insert(name);
    }
    EXPECT_EQ((size_t)STORAGECOPY_STATECOUNT, names.size());
    EXPECT_STREQ("Setup", StorageCopy_GetStateName(STORAGECOPY_STATE_SETUP));
    EXPECT_STREQ("CompleteFiles", StorageCopy_GetStateName(STORAGECOPY_STATE_COMPLETEFILES));
    for (int32_t stranger : {-1, (int32_t)STORAGECOPY_STATECOUNT, 1000})
        EXPECT_STREQ("?", StorageCopy_GetStateName(stranger)) << stranger;
}

}  // namespace
