// Meters with a hand-moved clock: limits along the chain, credit caps,
// give-back, speeds, resets, deleted parents, and long transfers through
// unlimited meters.
#include <gtest/gtest.h>

#include "core/meterrw.h"
#include "support/meter_env.h"

namespace {

using Meters = MeterEnvTest;

// A meter under parent (the root when NULL) with a limit.
Meter *NewMeter(Meter *parent, int32_t limit) {
    // Both pointers must be real meters: NULL is replaced by the root here, so a test that wants a
    // detached meter has to call Meter_SetParent itself. A limit of -1 means unlimited, while 0 is
    // a real limit that never earns credit. The checks are EXPECT because gtest's ASSERT macros
    // return no value and so can't be used in a function that returns a pointer. The caller
    // deletes the meter.
    Meter *m = NULL;
    EXPECT_EQ(1, Meter_Create(&m));
    EXPECT_EQ(1, Meter_SetParent(m, parent != NULL ? parent : Meter_GetRoot()));
    EXPECT_EQ(1, Meter_SetBandwidth(m, limit));
    return m;
}

TEST_F(Meters, ReservationIsCutByEveryLimitedAncestor) {
    Meter *parent = NewMeter(NULL, 500);
    Meter *child = NewMeter(parent, 1000);
    int32_t limit = 0;
    // The limit read back is the smallest on the way to the root: min(1000, 500) = 500, although
    // the child's own Limit is 1000.
    Meter_GetBandwidth(child, &limit);
    EXPECT_EQ(500, limit);
    // A newly limited meter has no credit before the first refill.
    int32_t bytes = 800;
    EXPECT_EQ(0, Meter_Reserve(child, &bytes));
    EXPECT_EQ(0, bytes);
    Tick(1.0);
    EXPECT_EQ(1000, child->Credit);
    EXPECT_EQ(500, parent->Credit);
    bytes = 800;
    // The request of 800 fits the child's credit of 1000 but not the parent's 500, so it is cut to
    // 500. Both meters then pay the final 500, not the 800 asked for: the child keeps 1000 - 500 =
    // 500 and the parent 0.
    EXPECT_EQ(1, Meter_Reserve(child, &bytes));
    EXPECT_EQ(500, bytes);
    EXPECT_EQ(500, child->Credit);
    EXPECT_EQ(0, parent->Credit);
    EXPECT_EQ(0, Meter_GetRoot()->Credit);  // the unlimited root never pays
    Meter_Delete(&child);
    Meter_Delete(&parent);
}

// The expected cap equals (int32_t)(limit * 1.05f). For 1000 the product rounds to 1050, but for
// 100 it stays just under 105 and truncates to 104. Two seconds at 1000 would earn 2000 and are
// cut to 1050. The largest limit has no room for a twentieth more in 32 bits, so its credit stops
// at 2147483647.
TEST_F(Meters, CreditCarriesOverAtMostATwentieth) {
    struct {
        int32_t limit;
        double seconds;
        int32_t credit;
    } cases[] = {
        {1000, 2.0, 1050}, {100, 2.0, 104}, {1000, 0.5, 0},
        {1000, 1.5, 1050}, {0, 5.0, 0},     {2147483647, 3.0, 2147483647},
    };
    // A new meter for each case starts with no credit, so one case can't feed the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        Meter *m = NewMeter(NULL, c.limit);
        Tick(c.seconds);
        EXPECT_EQ(c.credit, m->Credit);
        Meter_Delete(&m);
    }
    // Refills below a second wait: two half seconds give one full refill.
    Meter *m = NewMeter(NULL, 1000);
    // This pass comes too early to refill and must not restart the waiting time. If it did, the
    // second half second would be too short as well and the credit would stay 0.
    Tick(0.5);
    EXPECT_EQ(0, m->Credit);
    Tick(0.5);
    EXPECT_EQ(1000, m->Credit);
    Meter_Delete(&m);
}

TEST_F(Meters, UnusedReservationGoesBackOnce) {
    Meter *parent = NewMeter(NULL, 1000);
    Meter *child = NewMeter(parent, -1);
    Tick(1.0);
    int32_t bytes = 400;
    EXPECT_EQ(1, Meter_Reserve(child, &bytes));
    EXPECT_EQ(400, bytes);
    EXPECT_EQ(600, parent->Credit);
    // 400 were reserved and 100 moved, so 300 go back to the limited parent: 600 + 300 = 900.
    // Clearing Reserved in the same call is what keeps a later count from returning them again.
    EXPECT_EQ(1, Meter_Add(child, 100));
    EXPECT_EQ(900, parent->Credit);
    EXPECT_EQ(0, child->Reserved);
    // A second count without a new reservation gives nothing back.
    EXPECT_EQ(1, Meter_Add(child, 50));
    // The 50 bytes are not charged either: credit is taken by Meter_Reserve, while Meter_Add
    // counts bytes and settles an open reservation.
    EXPECT_EQ(900, parent->Credit);
    uint64_t total = 0;
    for (Meter *m : {child, parent, Meter_GetRoot()}) {
        Meter_GetBytes(m, &total);
        EXPECT_EQ(150u, total);
    }
    // A count that meets the reservation settles it too.
    bytes = 200;
    // Reserving takes 900 - 200 = 700. The count of 300 is 100 over the reservation, yet the
    // excess is not charged, so the credit stays at 700.
    Meter_Reserve(child, &bytes);
    Meter_Add(child, 300);
    EXPECT_EQ(0, child->Reserved);
    EXPECT_EQ(700, parent->Credit);
    Meter_Delete(&child);
    Meter_Delete(&parent);
}

TEST_F(Meters, UnlimitedChainLeavesBytesAlone) {
    Meter *m = NewMeter(NULL, -1);
    int32_t bytes = 12345;
    EXPECT_EQ(1, Meter_Reserve(m, &bytes));
    EXPECT_EQ(12345, bytes);
    // No meter on this chain has paid, so there is nothing to remember for a give-back.
    EXPECT_EQ(0, m->Reserved);
    bytes = 0;
    // Requests of zero or less fail even without a limit, and the caller's value is left as it
    // was.
    EXPECT_EQ(0, Meter_Reserve(m, &bytes));
    bytes = -5;
    EXPECT_EQ(0, Meter_Reserve(m, &bytes));
    EXPECT_EQ(-5, bytes);
    int32_t limit = 0;
    Meter_GetBandwidth(m, &limit);
    EXPECT_EQ(-1, limit);
    Meter_Delete(&m);
}

TEST_F(Meters, SpeedsOncePerSecondAndPeakStays) {
    Meter *m = NewMeter(NULL, -1);
    Meter_Add(m, 5000);
    Tick(0.5);  // not yet a second
    // Both start at -1, a value no speed can have, so a getter that wrote nothing would be
    // noticed.
    double speed = -1, peak = -1;
    Meter_GetSpeed(m, &speed);
    EXPECT_EQ(0.0, speed);
    Tick(0.5);
    Meter_GetSpeed(m, &speed);
    EXPECT_DOUBLE_EQ(5000.0, speed);
    Meter_GetSpeed(Meter_GetRoot(), &speed);
    EXPECT_DOUBLE_EQ(5000.0, speed);
    // A second without traffic measures 0 bytes, which replaces the speed but not the peak of
    // 5000.
    Tick(1.0);
    Meter_GetSpeed(m, &speed);
    Meter_GetMaxSpeed(m, &peak);
    EXPECT_EQ(0.0, speed);
    EXPECT_DOUBLE_EQ(5000.0, peak);
    Meter_Delete(&m);
}

TEST_F(Meters, ResetCoversTheSubtree) {
    Meter *parent = NewMeter(NULL, 700);
    Meter *child = NewMeter(parent, 300);
    Meter *grandchild = NewMeter(child, 100);
    Meter_Add(grandchild, 42);
    // This pass turns the 42 bytes into a speed, so that the peaks have something to lose in the
    // reset.
    Tick(1.0);
    Meter_ResetTotals(parent);
    uint64_t total = 1;
    double peak = 1;
    for (Meter *m : {parent, child, grandchild}) {
        Meter_GetBytes(m, &total);
        Meter_GetMaxSpeed(m, &peak);
        EXPECT_EQ(0u, total);
        EXPECT_EQ(0.0, peak);
    }
    // Meter_ResetTotals clears counts and peaks but keeps limits; Meter_Reset below also puts each
    // limit in the subtree back to -1.
    EXPECT_EQ(100, grandchild->Limit);
    Meter_Add(grandchild, 42);
    Meter_Reset(parent);
    for (Meter *m : {parent, child, grandchild}) {
        Meter_GetBytes(m, &total);
        EXPECT_EQ(0u, total);
        EXPECT_EQ(-1, m->Limit);
    }
    Meter_GetBytes(Meter_GetRoot(), &total);
    EXPECT_EQ(84u, total);  // above the reset subtree nothing changes
    Meter_Delete(&grandchild);
    Meter_Delete(&child);
    Meter_Delete(&parent);
}

TEST_F(Meters, ChildrenOfADeletedParentCountOn) {
    Meter *parent = NewMeter(NULL, 10);
    Meter *a = NewMeter(parent, -1);
    Meter *b = NewMeter(parent, -1);
    Meter *c = NewMeter(b, -1);
    // The children are detached, not handed to the grandparent. They become tops of their own
    // chains, which is why the root sees none of the later bytes and has no children left.
    Meter_Delete(&parent);
    EXPECT_EQ(nullptr, parent);
    EXPECT_EQ(nullptr, a->Parent);
    EXPECT_EQ(nullptr, b->Parent);
    EXPECT_EQ(b, c->Parent);  // subtrees stay whole
    int32_t bytes = 5000, limit = 0;
    EXPECT_EQ(1, Meter_Reserve(c, &bytes));  // the old parent's limit is gone
    EXPECT_EQ(5000, bytes);
    Meter_GetBandwidth(c, &limit);
    EXPECT_EQ(-1, limit);
    // The count climbs from c to b and ends there, since b has no parent now.
    Meter_Add(c, 70);
    uint64_t total = 0;
    Meter_GetBytes(b, &total);
    EXPECT_EQ(70u, total);
    Meter_GetBytes(Meter_GetRoot(), &total);
    EXPECT_EQ(0u, total);
    EXPECT_EQ(0, Meter_GetRoot()->Children.Count);
    Meter_Delete(&c);
    Meter_Delete(&b);
    Meter_Delete(&a);
}

TEST_F(Meters, ParentChangesKeepListsWhole) {
    Meter *a = NewMeter(NULL, -1);
    Meter *b = NewMeter(NULL, -1);
    Meter *c = NewMeter(NULL, -1);
    Meter *root = Meter_GetRoot();
    EXPECT_EQ(3, root->Children.Count);
    // Moving b takes it out of the middle of the root's list a, b, c. The list must close up as a,
    // c, with First, Last and NextSibling all agreeing.
    EXPECT_EQ(1, Meter_SetParent(b, a));
    EXPECT_EQ(a, root->Children.First);
    EXPECT_EQ(c, root->Children.Last);
    EXPECT_EQ(c, a->NextSibling);
    EXPECT_EQ(0, Meter_SetParent(a, b));  // a cycle is refused
    EXPECT_EQ(root, a->Parent);
    // A NULL parent detaches the meter; it does not mean the root, as it does in NewMeter.
    EXPECT_EQ(1, Meter_SetParent(c, NULL));
    EXPECT_EQ(1, root->Children.Count);
    EXPECT_EQ(nullptr, a->NextSibling);
    // Here a goes while b is still its child, so b is detached first and then deleted on its own.
    Meter_Delete(&a);
    Meter_Delete(&b);
    Meter_Delete(&c);
}

TEST_F(Meters, LongTransferThroughUnlimitedChildThenLimitIt) {
    const int32_t parentLimit = 100 * 1000 * 1000;
    Meter *parent = NewMeter(NULL, parentLimit);
    Meter *child = NewMeter(parent, -1);
    const uint64_t target = 3ull << 30;  // 3 GiB
    uint64_t moved = 0;
    while (moved < target) {
        Tick(1.0);
        // Drains the credit of one second. With 100000000 bytes the first request gets 67108864,
        // the second the remaining 32891136, and the third fails and ends the loop.
        for (;;) {
            int32_t bytes = 64 << 20;
            if (!Meter_Reserve(child, &bytes))
                break;
            Meter_Add(child, bytes);
            moved += (uint64_t)bytes;
        }
    }
    // Had the child been charged for the more than 3 GiB moved, its credit would have run past the
    // lower end of 32 bits.
    EXPECT_EQ(0, child->Credit);  // an unlimited meter never paid
    uint64_t total = 0;
    Meter_GetBytes(child, &total);
    EXPECT_EQ(moved, total);
    // A limit set now works from the next refill on.
    Meter_SetBandwidth(child, 1000);
    Tick(1.0);
    // The parent has far more than 5000 after its refill, so the cut to 1000 comes from the
    // child's new limit.
    int32_t bytes = 5000;
    EXPECT_EQ(1, Meter_Reserve(child, &bytes));
    EXPECT_EQ(1000, bytes);
    Meter_Delete(&child);
    Meter_Delete(&parent);
}

TEST_F(Meters, MoreThanTwoGigabytesInOneInterval) {
    Meter *m = NewMeter(NULL, -1);
    // The bytes of one interval add up to 3 * 2^30 + 2^33 = 11811160064, which needs a 64-bit
    // counter. A double holds this number exactly, so the speed over one second can be compared
    // directly.
    for (int i = 0; i < 3; i++) Meter_Add(m, 1ll << 30);
    Meter_Add(m, 1ll << 33);  // one count beyond 32 bits
    Tick(1.0);
    double speed = 0;
    Meter_GetSpeed(m, &speed);
    EXPECT_DOUBLE_EQ((double)((3ll << 30) + (1ll << 33)), speed);
    Meter_Delete(&m);
}

using MeterPairs = MeterEnvTest;

TEST_F(MeterPairs, ReadAndWriteChainSeparately) {
    MeterRW *global = NULL, *socket = NULL;
    ASSERT_EQ(1, MeterRW_Create(&global));
    ASSERT_EQ(1, MeterRW_Create(&socket));
    // The top pair is tied to single meters, one call per direction. MeterRW_SetParent below takes
    // a whole pair and links read to read and write to write.
    MeterRW_SetReadParent(global, Meter_GetRoot());
    MeterRW_SetWriteParent(global, Meter_GetRoot());
    MeterRW_SetParent(socket, global);
    MeterRW_SetBandwidth(global, 2000, -1);
    int32_t readLimit = 0, writeLimit = 0;
    MeterRW_GetBandwidth(socket, &readLimit, &writeLimit);
    EXPECT_EQ(2000, readLimit);
    EXPECT_EQ(-1, writeLimit);
    Tick(1.0);
    // Equal requests show that the directions don't share credit: the read is cut to the global
    // 2000, the write passes whole.
    int32_t r = 5000, w = 5000;
    EXPECT_EQ(1, MeterRW_ReserveRead(socket, &r));
    EXPECT_EQ(1, MeterRW_ReserveWrite(socket, &w));
    EXPECT_EQ(2000, r);
    EXPECT_EQ(5000, w);
    MeterRW_AddRead(socket, 1500);
    MeterRW_AddWrite(socket, 4000);
    uint64_t read = 0, write = 0;
    MeterRW_GetBytes(global, &read, &write);
    EXPECT_EQ(1500u, read);
    EXPECT_EQ(4000u, write);
    // Either output may be NULL when the caller wants one direction.
    MeterRW_GetBytes(socket, NULL, &write);
    EXPECT_EQ(4000u, write);
    Tick(1.0);
    double rs = 0, ws = 0;
    MeterRW_GetSpeed(global, &rs, &ws);
    EXPECT_DOUBLE_EQ(1500.0, rs);
    EXPECT_DOUBLE_EQ(4000.0, ws);
    // Resetting the global pair reaches the socket's meters too, so the inherited read limit of
    // 2000 is gone and the socket's peaks are cleared.
    MeterRW_Reset(global);
    MeterRW_GetBandwidth(socket, &readLimit, NULL);
    EXPECT_EQ(-1, readLimit);
    MeterRW_GetMaxSpeed(socket, &rs, &ws);
    EXPECT_EQ(0.0, rs);
    MeterRW_Delete(&global);
    // Deleting a pair detaches the meters below it, as deleting a single meter does.
    EXPECT_EQ(nullptr, socket->ReadMeter->Parent);
    MeterRW_Delete(&socket);
    EXPECT_EQ(0, Meter_GetRoot()->Children.Count);
}

}  // namespace
