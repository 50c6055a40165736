// The piece queue: pieces handed out lowest first to idle slots, requeued
// pieces first again (whole once their delta permission is gone), slots
// made and freed by Start, the all-complete report once, complete counts
// with and without a mask, error counts and their index check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/metafile-private.h"
#include "repository/piecequeue-private.h"
#include "repository/piecequeue.h"
#include "support/core_fixture.h"
#include "support/fatal.h"
#include "support/storage_support.h"

namespace {

// Each test drives a real piece queue by hand: a metafile is loaded, Start opens a run with a
// number of slots, and Tick hands pieces out through the request callback. That callback only
// records, so a piece stays in flight until the test passes its slot to Complete or Requeue.
// Handed, Allowed and Slots grow together, one entry per hand-out, and a new Start does not clear
// them.
class PieceQueueTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, PieceQueue_Create(&Queue));
        // The fixture is its own callback context: the static callbacks cast it back to reach
        // their records.
        PieceQueue_SetRequestCallback(Queue, this, OnRequest);
        PieceQueue_SetCompleteCallback(Queue, this, OnComplete);
    }
    void TearDown() override {
        // The queue goes while the metafile objects Load gave it still exist, so no pointer it may
        // hold dangles.
        PieceQueue_Delete(&Queue);
        Meta.Free();
        CoreTest::TearDown();
    }
    // pieces pieces of 4 bytes in one file.
    void Load(int32_t pieces) {
        // Load(5) describes a file of 20 bytes, which makes pieces 0 to 4. A failed assertion here
        // leaves only Load, not the calling test.
        ASSERT_TRUE(Meta.Load(StorageTest_MetaText({{"f", pieces * 4, 0}}, 4)));
        Dictionary *files = nullptr, *piecesObject = nullptr;
        MetaFile_GetFiles(Meta.Meta, &files);
        MetaFile_GetPieces(Meta.Meta, &piecesObject);
        PieceQueue_SetFiles(Queue, files);
        PieceQueue_SetFileList(Queue, Meta.Meta->Files);
        PieceQueue_SetPieces(Queue, piecesObject);
        PieceQueue_SetPieceList(Queue, Meta.Meta->Pieces);
    }
    static void OnRequest(PieceQueue *, void *context, PieceQueueSlot *slot) {
        PieceQueueTest *test = (PieceQueueTest *)context;
        // -1 is neither a piece index nor a permission, so a getter that wrote nothing would show
        // in the records.
        int32_t index = -1, allowed = -1;
        StorageRequest_GetPieceIndex(slot->Request, &index);
        StorageRequest_GetDeltaAllowed(slot->Request, &allowed);
        EXPECT_EQ(index, slot->PieceIndex);
        test->Handed.push_back(index);
        test->Allowed.push_back(allowed);
        test->Slots.push_back(slot);
    }
    static void OnComplete(PieceQueue *, void *context) { ((PieceQueueTest *)context)->Reports++; }
    // Searches from the newest hand-out, because a requeued piece is recorded again: with {0, 1,
    // 2, 0}, piece 0 gives Slots[3]. Null if the piece was never handed out. Use it only for slots
    // of the current run, since Start can free slots.
    PieceQueueSlot *SlotOf(int32_t piece) {
        for (size_t i = Handed.size(); i-- > 0;)
            if (Handed[i] == piece)
                return Slots[i];
        return nullptr;
    }
    int32_t SlotCount() {
        int32_t count = 0;
        PieceQueueSlot *slot = nullptr;
        // slot is both position and output, so the walk ends when a call leaves it null.
        for (PieceQueue_GetFirstSlot(Queue, &slot); slot != nullptr;
             PieceQueue_GetNextSlot(Queue, slot, &slot))
            count++;
        return count;
    }
    PieceQueue *Queue = nullptr;
    StorageTestMeta Meta;
    std::vector<int32_t> Handed, Allowed;
    std::vector<PieceQueueSlot *> Slots;
    int32_t Reports = 0;
};

TEST_F(PieceQueueTest, HandsOutTheLowestWantedPieceToEachIdleSlot) {
    Load(5);
    ASSERT_EQ(1, PieceQueue_Start(Queue, 2, 0));
    PieceQueue_Tick(Queue);
    EXPECT_EQ((std::vector<int32_t>{0, 1}), Handed);
    PieceQueue_Tick(Queue);  // both busy: nothing more
    EXPECT_EQ(2u, Handed.size());
    // Only one slot becomes idle, as piece 0 is still in flight, so the next tick adds just piece
    // 2.
    PieceQueue_Complete(Queue, SlotOf(1));
    PieceQueue_Tick(Queue);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), Handed);
    // A requeued piece 0 comes before piece 3.
    PieceQueue_Requeue(Queue, SlotOf(0));
    PieceQueue_Tick(Queue);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 0}), Handed);
    EXPECT_EQ(1, PieceQueue_IsPieceComplete(Queue, 1));
    // Being handed out twice does not make a piece complete.
    EXPECT_EQ(0, PieceQueue_IsPieceComplete(Queue, 0));
    EXPECT_EQ(0, PieceQueue_IsPieceComplete(Queue, 99));
    StorageRequest *request = nullptr;
    ASSERT_EQ(1, PieceQueue_GetSlotRequest(SlotOf(2), &request));
    PieceQueueSlot *found = nullptr;
    ASSERT_EQ(1, PieceQueue_FindSlot(Queue, request, &found));
    EXPECT_EQ(SlotOf(2), found);
}

TEST_F(PieceQueueTest, APieceThatLostItsDeltaPermissionIsHandedOutWhole) {
    Load(3);
    ASSERT_EQ(1, PieceQueue_Start(Queue, 1, 1));
    PieceQueue_Tick(Queue);
    ASSERT_EQ((std::vector<int32_t>{1}), Allowed);
    // Requeued with the permission kept: still a delta.
    PieceQueue_Requeue(Queue, SlotOf(0));
    PieceQueue_Tick(Queue);
    // The permission is cleared on the request before the slot is given back, and the piece's next
    // hand-out carries the 0.
    StorageRequest_SetDeltaAllowed(SlotOf(0)->Request, 0);
    PieceQueue_Requeue(Queue, SlotOf(0));
    PieceQueue_Tick(Queue);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), Handed);
    EXPECT_EQ((std::vector<int32_t>{1, 1, 0}), Allowed);
    // Another piece keeps its own.
    PieceQueue_Complete(Queue, SlotOf(0));
    // The single slot moves on to piece 1, which shows that the loss was piece 0's alone.
    PieceQueue_Tick(Queue);
    EXPECT_EQ(1, Allowed.back());
    // Without allDeltaAllowed no piece may be a delta.
    ASSERT_EQ(1, PieceQueue_Start(Queue, 1, 0));
    PieceQueue_Tick(Queue);
    EXPECT_EQ(0, Allowed.back());
}

TEST_F(PieceQueueTest, StartMakesAndFreesSlots) {
    Load(5);
    const struct {
        int32_t slots, expected;
    } cases[] = {{2, 2}, {3, 3}, {1, 1}, {0, 0}, {-1, 0}, {4, 4}};
    // The rows share one queue, so each resizes what the last one left: 2 to 3 grows, 3 to 1
    // shrinks, and a negative number gives no slots.
    for (const auto &c : cases) {
        ASSERT_EQ(1, PieceQueue_Start(Queue, c.slots, 0));
        EXPECT_EQ(c.expected, SlotCount()) << c.slots;
    }
    PieceQueue_Reset(Queue);
    EXPECT_EQ(0, SlotCount());
}

TEST_F(PieceQueueTest, ReportsCompleteOnceWhenEveryPieceIs) {
    Load(2);
    ASSERT_EQ(1, PieceQueue_Start(Queue, 2, 0));
    PieceQueue_Tick(Queue);
    EXPECT_EQ(0, PieceQueue_CheckComplete(Queue));
    PieceQueue_Complete(Queue, SlotOf(0));
    PieceQueue_Complete(Queue, SlotOf(1));
    // Complete does not report by itself; the report comes from the next Tick.
    EXPECT_EQ(0, Reports);
    PieceQueue_Tick(Queue);
    PieceQueue_Tick(Queue);
    EXPECT_EQ(1, Reports);
    EXPECT_EQ(2u, Handed.size());
    // A new run reports again.
    ASSERT_EQ(1, PieceQueue_Start(Queue, 2, 0));
    // Start has forgotten the completed pieces, so the run counts as unfinished.
    EXPECT_EQ(0, PieceQueue_CheckComplete(Queue));
}

TEST_F(PieceQueueTest, AMetafileWithoutPiecesIsCompleteAtOnce) {
    ASSERT_TRUE(Meta.Load("{\"id\":\"e\",\"files\":[],\"pieces\":{\"size\":4,\"digests\":[]}}"));
    Dictionary *pieces = nullptr;
    MetaFile_GetPieces(Meta.Meta, &pieces);
    // Load is bypassed because its metafile has a file in it; here the queue gets only the empty
    // piece dictionary.
    PieceQueue_SetPieces(Queue, pieces);
    ASSERT_EQ(1, PieceQueue_Start(Queue, 2, 0));
    PieceQueue_Tick(Queue);
    EXPECT_EQ(1, Reports);
    EXPECT_TRUE(Handed.empty());
    int32_t count = -1;
    PieceQueue_GetPieceCount(Queue, &count);
    EXPECT_EQ(0, count);
}

TEST_F(PieceQueueTest, CountsCompletePiecesOutsideTheMask) {
    Load(5);
    // As many slots as pieces, so one tick puts all five in flight and SlotOf finds each.
    ASSERT_EQ(1, PieceQueue_Start(Queue, 5, 0));
    PieceQueue_Tick(Queue);
    for (int32_t piece : {0, 2, 3}) PieceQueue_Complete(Queue, SlotOf(piece));
    BitField *mask = nullptr, *other = nullptr;
    BitField_Create(&mask);
    BitField_Resize(mask, 5);
    BitField_SetBit(mask, 2);
    BitField_SetBit(mask, 4);
    BitField_Create(&other);  // a mask of another size counts bit by bit
    BitField_Resize(other, 1);
    BitField_SetBit(other, 0);
    int32_t count = -1;
    PieceQueue_CountComplete(Queue, nullptr, &count);
    EXPECT_EQ(3, count);
    // Of the complete pieces 0, 2 and 3 the mask takes out 2. Its bit 4 changes nothing, as piece
    // 4 is not complete.
    PieceQueue_CountComplete(Queue, mask, &count);
    EXPECT_EQ(2, count);
    // Bit 0 takes out piece 0; pieces 2 and 3 lie past the mask's end and still count.
    PieceQueue_CountComplete(Queue, other, &count);
    EXPECT_EQ(2, count);
    BitField_Delete(&mask);
    BitField_Delete(&other);
}

TEST_F(PieceQueueTest, CountsErrorsPerPieceAndRefusesIndexesOutsideTheRun) {
    Load(3);
    ASSERT_EQ(1, PieceQueue_Start(Queue, 1, 0));
    // No tick has run, so errors are counted by piece index without the piece being handed out.
    PieceQueue_AddError(Queue, 2);
    PieceQueue_AddError(Queue, 2);
    uint32_t count = 9;
    PieceQueue_GetErrorCount(Queue, 2, &count);
    EXPECT_EQ(2u, count);
    PieceQueue_GetErrorCount(Queue, 0, &count);
    EXPECT_EQ(0u, count);
    ASSERT_EQ(1, PieceQueue_Start(Queue, 1, 0));  // a new run starts from 0
    PieceQueue_GetErrorCount(Queue, 2, &count);
    EXPECT_EQ(0u, count);
    // The nearest indexes on either side of the valid 0 to 2.
    for (int32_t index : {-1, 3}) {
        CoreTest_ExpectFatal(
            "piecequeue-index",
            [&](const char *) {
                uint32_t n = 0;
                PieceQueue_GetErrorCount(Queue, index, &n);
            },
            "Index out of range");
    }
}

}  // namespace
