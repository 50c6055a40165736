// Allocator: layout, guards, statistics, pools, tracking and its fatal checks.
#include <gtest/gtest.h>

#include "core/emu-core.h"
#include "core/hashtbl.h"
#include "core/pool.h"
#include "core_fixture.h"

using MemoryTest = CoreTest;

TEST_F(MemoryTest, BlocksAreZeroedAlignedAndCountedByRoundedSize) {
    struct Case {
        int32_t size;
        int64_t counted;  // R: the size raised to 4, plus the two guards
    };
    const Case cases[] = {{1, 12}, {4, 12}, {5, 16}, {8, 16}, {13, 24}, {4096, 4104}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        int64_t before = GlobalCore->BytesInUse;
        int64_t blocks = GlobalCore->BlockCount;
        uint8_t *p = (uint8_t *)MEMORY_ALLOC(c.size, MEMORY_HEAP);
        EXPECT_EQ(0u, (uintptr_t)p % 16);
        for (int32_t i = 0; i < c.size; i++) ASSERT_EQ(0, p[i]);
        EXPECT_EQ(before + c.counted, GlobalCore->BytesInUse);
        EXPECT_EQ(blocks + 1, GlobalCore->BlockCount);
        EXPECT_TRUE(Memory_IsValidAddress(p));
        memset(p, 0xAB, (size_t)c.size);  // every requested byte is the caller's
        EXPECT_EQ(nullptr, MEMORY_FREE(p, c.size, MEMORY_HEAP));
        EXPECT_EQ(before, GlobalCore->BytesInUse);
        EXPECT_EQ(blocks, GlobalCore->BlockCount);
    }
    EXPECT_GE(GlobalCore->PeakBytes, 4104);
}

TEST_F(MemoryTest, LocalKindBehavesLikeHeap) {
    uint8_t *p = (uint8_t *)MEMORY_ALLOC(100, MEMORY_LOCAL);
    EXPECT_EQ(0, p[99]);
    MEMORY_FREE(p, 100, MEMORY_LOCAL);
}

TEST_F(MemoryTest, PoolKindTakesOnePoolPerSize) {
    void *a = MEMORY_ALLOC(72, MEMORY_POOL);
    void *b = MEMORY_ALLOC(72, MEMORY_POOL);
    void *c = MEMORY_ALLOC(200, MEMORY_POOL);
    int32_t pools = 0;
    HashTable_GetCount(GlobalCore->PoolTable, &pools);
    EXPECT_EQ(2, pools);
    void *value = nullptr;
    ASSERT_TRUE(HashTable_Get(GlobalCore->PoolTable, (const void *)(uintptr_t)72, &value));
    int32_t live = 0;
    Pool_GetLiveCount((Pool *)value, &live);
    EXPECT_EQ(2, live);
    MEMORY_FREE(a, 72, MEMORY_POOL);
    // The member freed last is the next one handed out, holding its old bytes.
    memset(b, 0x5A, 72);
    MEMORY_FREE(b, 72, MEMORY_POOL);
    void *again = MEMORY_ALLOC(72, MEMORY_POOL);
    EXPECT_EQ(b, again);
    EXPECT_EQ(0x5A, ((uint8_t *)again)[71]);
    MEMORY_FREE(again, 72, MEMORY_POOL);
    MEMORY_FREE(c, 200, MEMORY_POOL);
}

TEST_F(MemoryTest, ConstantTimeCompareAndSearches) {
    EXPECT_TRUE(Memory_EqualsConstantTime("abc", "xyz", 0));
    EXPECT_TRUE(Memory_EqualsConstantTime("abc", "abc", 3));
    EXPECT_FALSE(Memory_EqualsConstantTime("abc", "abd", 3));
    EXPECT_FALSE(Memory_EqualsConstantTime("xbc", "abc", 3));

    struct FindCase {
        const char *data;
        const char *pattern;
        int found;
        int offset;
    };
    const FindCase cases[] = {
        {"abcabd", "abd", 1, 3}, {"abcab", "abd", 0, 0},  // starts in the last 2 bytes
        {"aaab", "aab", 1, 1},   {"", "a", 0, 0},        {"abc", "abc", 1, 0},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(c.data);
        const void *at = (const void *)1;
        EXPECT_EQ(c.found, Memory_Find(c.data, (int32_t)strlen(c.data), c.pattern,
                                       (int32_t)strlen(c.pattern), &at));
        if (c.found)
            EXPECT_EQ(c.data + c.offset, at);
        else
            EXPECT_EQ(nullptr, at);
    }
    const char hello[] = "hello";
    const void *at = nullptr;
    EXPECT_TRUE(Memory_FindByte(hello, 5, 'l', &at));
    EXPECT_EQ(hello + 2, at);
    EXPECT_FALSE(Memory_FindByte(hello, 5, 'z', &at));
    EXPECT_EQ(nullptr, at);
}
