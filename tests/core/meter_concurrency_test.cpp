// Eight threads reserve and count on one limited chain while the main
// thread steps the clock and runs Meter_Process: no count is lost and the
// limited parent never moves more than its limit allows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/meter_env.h"

namespace {

using MeterThreads = MeterEnvTest;

TEST_F(MeterThreads, CountsAddUpAndLimitHolds) {
    const int threads = 8;
    const int32_t limit = 1000000;
    Meter *parent = NULL;
    ASSERT_EQ(1, Meter_Create(&parent));
    Meter_SetParent(parent, Meter_GetRoot());
    Meter_SetBandwidth(parent, limit);
    std::vector<Meter *> leaves(threads);
    for (int i = 0; i < threads; i++) {
        Meter_Create(&leaves[i]);
        Meter_SetParent(leaves[i], parent);
    }
    // One leaf of its own limit: its credit and the parent's both apply.
    Meter_SetBandwidth(leaves[0], limit / 4);

    std::vector<std::atomic<uint64_t>> added(threads);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); i++) {
                int32_t bytes = 1000 + (i % 7) * 500;
                if (Meter_Reserve(leaves[t], &bytes)) {
                    // Every third transfer moves less than it reserved.
                    int32_t moved = (i % 3 == 0) ? bytes / 2 : bytes;
                    Meter_Add(leaves[t], moved);
                    added[t].fetch_add((uint64_t)moved);
                } else {
                    Meter_Add(leaves[t], 0);
                }
            }
        });
    }
    // Virtual time: at least 300 steps of 10 ms, and on until every thread
    // has moved bytes (a loaded machine may start some threads late).
    double elapsed = 0;
    for (int step = 0; step < 1000000; step++) {
        Tick(0.01);
        elapsed += 0.01;
        std::this_thread::yield();
        if (step < 300)
            continue;
        bool all = true;
        for (auto &a : added) all = all && a.load() > 0;
        if (all)
            break;
    }
    stop = true;
    for (auto &w : workers) w.join();

    uint64_t sum = 0, total = 0;
    for (int t = 0; t < threads; t++) {
        Meter_GetBytes(leaves[t], &total);
        EXPECT_GT(added[t].load(), 0u) << "thread " << t;
        EXPECT_EQ(added[t].load(), total) << "thread " << t;
        sum += added[t].load();
    }
    Meter_GetBytes(parent, &total);
    EXPECT_EQ(sum, total);
    Meter_GetBytes(Meter_GetRoot(), &total);
    EXPECT_EQ(sum, total);
    // Credit starts at 0 and only refills add to it; give-backs return
    // reserved bytes, never more.
    double allowed = (double)limit * (elapsed + 0.001) + (double)limit * 1.05;
    EXPECT_LE((double)sum, allowed);
    EXPECT_GE(parent->Credit, 0);
    EXPECT_LE(parent->Credit, (int32_t)(limit * 1.05f));

    for (Meter *&leaf : leaves) Meter_Delete(&leaf);
    Meter_Delete(&parent);
}

}  // namespace
