// Four threads take any one of two pieces through one gate, over and over:
// most requests wait and are granted on whichever thread unlocks, and no
// piece is ever held by two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "repository/bitfieldgate-private.h"
#include "repository/bitfieldgate.h"
#include "support/core_fixture.h"

namespace {

using BitFieldGateThreads = CoreTest;

struct Waiting {
    std::atomic<int32_t> bit{-2};  // -2 until granted
};

void Granted(BitFieldGate *, void *user, BitField *, int32_t bit) {
    ((Waiting *)user)->bit.store(bit);
}

TEST_F(BitFieldGateThreads, AnyOneBitIsExclusive) {
    const int threads = 4, rounds = 2000;
    BitFieldGate *gate = nullptr;
    ASSERT_EQ(1, BitFieldGate_Create(&gate));
    BitFieldGate_Resize(gate, 2);
    BitField *both = nullptr;
    BitField_Create(&both);
    BitField_Resize(both, 2);
    BitField_SetAll(both);
    std::atomic<int> holder[2] = {-1, -1};
    std::atomic<int> clashes{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                Waiting waiting;
                BitFieldGate_LockAny(gate, both, &waiting, Granted);
                while (waiting.bit.load() == -2) std::this_thread::yield();
                int32_t bit = waiting.bit.load();
                int expected = -1;
                if (!holder[bit].compare_exchange_strong(expected, t))
                    clashes++;
                std::this_thread::yield();
                holder[bit].store(-1);
                BitFieldGate_Unlock(gate, bit);
            }
        });
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(0, clashes.load());
    EXPECT_EQ(0, gate->PendingList.Count);
    EXPECT_EQ(1, BitField_IsEmpty(gate->Locked));
    BitFieldGate_Delete(&gate);
    BitField_Delete(&both);
}

}  // namespace
