// Random bytes from the kernel: every size filled, calls differ, threads.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/system.h"

TEST(PlatformRandom, FillsEverySizeAndDiffers) {
    for (int32_t n : {1, 16, 255, 256, 257, 4096, 1 << 20}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> a(n, 0), b(n, 0);
        ASSERT_EQ(1, Platform_GetRandomBytes(a.data(), n));
        ASSERT_EQ(1, Platform_GetRandomBytes(b.data(), n));
        if (n >= 16) {
            EXPECT_NE(0, memcmp(a.data(), b.data(), n));
            // All 256 byte values turn up in a large block; a short read
            // left unfilled would show as a run of zeros at the end.
            std::vector<uint8_t> zeros(16, 0);
            EXPECT_NE(0, memcmp(a.data() + n - 16, zeros.data(), 16));
        }
        if (n >= 4096) {
            EXPECT_EQ(256u, std::set<uint8_t>(a.begin(), a.end()).size());
        }
    }
    EXPECT_EQ(1, Platform_GetRandomBytes(nullptr, 0));
    EXPECT_EQ(0, Platform_GetRandomBytes(nullptr, 4));
    uint8_t one;
    EXPECT_EQ(0, Platform_GetRandomBytes(&one, -1));
}

TEST(PlatformRandom, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &results]() {
            uint8_t block[32];
            for (int i = 0; i < 200; i++)
                if (!Platform_GetRandomBytes(block, sizeof(block)))
                    return;
            results[t].assign((const char *)block, sizeof(block));
        });
    for (auto &th : threads) th.join();
    std::set<std::string> distinct(results.begin(), results.end());
    EXPECT_EQ(8u, distinct.size());
    for (auto &r : results) EXPECT_EQ(32u, r.size());
}
