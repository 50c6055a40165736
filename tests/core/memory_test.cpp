// Allocator: layout, guards, statistics, pools, tracking and its fatal checks.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/core_fixture.h"
#include "support/fatal.h"

using MemoryTest = CoreTest;

// Counts are compared as deltas, since the core's own tables are already in use when the test
// starts. Size 5 is raised to 8 and gains 8 guard bytes, giving 16; size 13 is raised to 16,
// giving 24.
TEST_F(MemoryTest, BlocksAreZeroedAlignedAndCountedByRoundedSize) {
    struct Case {
        int32_t size;
        int64_t counted;  // R: the size raised to 4, plus the two guards
    };
    const Case cases[] = {{1, 12}, {4, 12}, {5, 16}, {8, 16}, {13, 24}, {4096, 4104}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        int64_t before = CoreTest_GetMemoryStatistics().BytesInUse;
        int64_t blocks = CoreTest_GetMemoryStatistics().BlockCount;
        uint8_t *p = (uint8_t *)MEMORY_ALLOC(c.size, MEMORY_HEAP);
        EXPECT_EQ(0u, (uintptr_t)p % 16);
        for (int32_t i = 0; i < c.size; i++) ASSERT_EQ(0, p[i]);
        EXPECT_EQ(before + c.counted, CoreTest_GetMemoryStatistics().BytesInUse);
        EXPECT_EQ(blocks + 1, CoreTest_GetMemoryStatistics().BlockCount);
        EXPECT_TRUE(Memory_IsValidAddress(p));
        memset(p, 0xAB, (size_t)c.size);  // every requested byte is the caller's
        EXPECT_EQ(nullptr, MEMORY_FREE(p, c.size, MEMORY_HEAP));
        EXPECT_EQ(before, CoreTest_GetMemoryStatistics().BytesInUse);
        EXPECT_EQ(blocks, CoreTest_GetMemoryStatistics().BlockCount);
    }
    // The peak outlives the frees. The core's own blocks add an unknown amount to the 4104 bytes,
    // so a lower bound is tested.
    EXPECT_GE(CoreTest_GetMemoryStatistics().PeakBytes, 4104);
}

// The fixture's core already runs without tracking, so the request is refused with 0 and the flag
// stays clear. This is why RestartCore hands its flags to Core_Init.
TEST_F(MemoryTest, TrackingCannotStartOnceBlocksExist) {
    ASSERT_GT(CoreTest_GetMemoryStatistics().BlockCount, 0);  // the core's own tables
    EXPECT_EQ(0, Memory_EnableTracking());
    EXPECT_EQ(0u, CoreTest_GetMemoryStatistics().TrackingEnabled);
}

TEST_F(MemoryTest, LocalKindBehavesLikeHeap) {
    uint8_t *p = (uint8_t *)MEMORY_ALLOC(100, MEMORY_LOCAL);
    EXPECT_EQ(0, p[99]);
    MEMORY_FREE(p, 100, MEMORY_LOCAL);
}

// A pool is keyed by its member size and made on first use: two blocks of 72 and one of 200 give
// two pools.
TEST_F(MemoryTest, PoolKindTakesOnePoolPerSize) {
    void *a = MEMORY_ALLOC(72, MEMORY_POOL);
    void *b = MEMORY_ALLOC(72, MEMORY_POOL);
    void *c = MEMORY_ALLOC(200, MEMORY_POOL);
    EXPECT_EQ(2, CoreTest_GetMemoryStatistics().PoolCount);
    int32_t live = 0;
    ASSERT_TRUE(Memory_GetPoolLiveCount(72, &live));
    EXPECT_EQ(2, live);
    // live still holds 2 here, so the 0 checked next shows that a failed lookup writes its output.
    // Size 73 is not served by the 72 pool.
    EXPECT_FALSE(Memory_GetPoolLiveCount(73, &live));
    EXPECT_EQ(0, live);
    // a goes back before b, so a pool that reused its oldest free member would hand out a below
    // and fail the comparison with b.
    MEMORY_FREE(a, 72, MEMORY_POOL);
    // The member freed last is the next one handed out, holding its old bytes.
    memset(b, 0x5A, 72);
    MEMORY_FREE(b, 72, MEMORY_POOL);
    void *again = MEMORY_ALLOC(72, MEMORY_POOL);
    EXPECT_EQ(b, again);
    // Unlike a heap block, a reused member is not cleared: the caller gets what the last owner
    // left in it. Byte 71 is the last one of the member.
    EXPECT_EQ(0x5A, ((uint8_t *)again)[71]);
    MEMORY_FREE(again, 72, MEMORY_POOL);
    MEMORY_FREE(c, 200, MEMORY_POOL);
}

// Checks results, not timing. A zero length compares equal whatever the bytes are, and the
// differing byte is tried both last and first.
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
    // In aaab the try at offset 0 matches aa and fails on the third byte. The search has to resume
    // at offset 1, since skipping the bytes already matched would miss the hit there.
    const FindCase cases[] = {
        {"abcabd", "abd", 1, 3}, {"abcab", "abd", 0, 0},  // starts in the last 2 bytes
        {"aaab", "aab", 1, 1},   {"", "a", 0, 0},        {"abc", "abc", 1, 0},
    };
    for (const FindCase &c : cases) {
        SCOPED_TRACE(c.data);
        // Starts as a non-null dummy, so the null expected on a miss must have been written by
        // Memory_Find.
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

namespace {

// Restarts the core with the given flags, logging to path.
void RestartCore(uint32_t flags, const std::string &path) {
    // The running core already owns blocks, and tracking is refused once blocks exist. So that
    // core is torn down first and the flags go into Core_Init, where tracking can start ahead of
    // the new core's blocks.
    Core_Deinit();
    Core_Init(flags);
    Debug_SetFlags(path.c_str(), flags | DEBUG_FILE | DEBUG_CMDLINE);
}

// Blocks the leak test hands to nobody; kept reachable for the leak checker.
void *LeakedBlocks[2];

}  // namespace

TEST_F(MemoryTest, TrackingReportsBlocksLeftAtShutdown) {
    std::string path = CoreTest_TempDir("leak") + "/host.developer.log";
    RestartCore(DEBUG_MEMORYTRACKING | DEBUG_MEMORY, path);
    LeakedBlocks[0] = MEMORY_ALLOC(10, MEMORY_HEAP);
    LeakedBlocks[1] = MEMORY_ALLOC(20, MEMORY_LOCAL);
    Memory_CheckAll();
    Core_Deinit();
    // The ended core's counters are what a leak check reads.
    MemoryStatistics ended = CoreTest_GetMemoryStatistics();
    EXPECT_EQ(2, ended.BlockCount);
    // Size 10 is raised to 12 and size 20 stays 20; with 8 guard bytes on both that is 20 + 28 =
    // 48. The core's own tables were released by Core_Deinit and no longer count.
    EXPECT_EQ(48, ended.BytesInUse);
    EXPECT_EQ(0, ended.PoolCount);
    std::string content = CoreTest_ReadFile(path);
    EXPECT_NE(std::string::npos, content.find("Not all memory was free'd (2 / 48b)")) << content;
    size_t lines = 0;
    for (size_t at = content.find("Memory Tracking: "); at != std::string::npos;
         at = content.find("Memory Tracking: ", at + 1))
        lines++;
    EXPECT_EQ(2u, lines) << content;
    // Newest first, with the allocating line and the kind.
    size_t local = content.find("] [20/0x00000002]");
    size_t heap = content.find("] [10/0x00000001]");
    EXPECT_NE(std::string::npos, local);
    EXPECT_LT(local, heap);
    EXPECT_NE(std::string::npos, content.find("memory_test.cpp]"));
    Core_Init(0);  // for the fixture; the leaked blocks belong to the old core
}

TEST_F(MemoryTest, ReportLinesPerAllocationAndFree) {
    std::string path = CoreTest_TempDir("report") + "/host.developer.log";
    // DEBUG_MEMORYTEST is fatal without tracking, so the two flags are set together.
    RestartCore(DEBUG_MEMORYREPORT | DEBUG_MEMORYTRACKING | DEBUG_MEMORYTEST, path);
    void *p = MEMORY_ALLOC(33, MEMORY_HEAP);
    MEMORY_FREE(p, 33, MEMORY_HEAP);
    Debug_SetFlags(nullptr, 0);
    std::string content = CoreTest_ReadFile(path);
    // The logged size is the requested 33, padded to ten columns, not the 44 bytes counted for the
    // block (36 plus 8).
    EXPECT_TRUE(
        std::regex_search(content, std::regex("-- Alloc 0x[0-9A-Fa-fx]+ 0x[0-9A-Fa-fx]+: "
                                              "        33 \\[.*memory_test.cpp / [0-9]+\\]")))
        << content;
    EXPECT_TRUE(
        std::regex_search(content, std::regex("-- Free  0x[0-9A-Fa-fx]+ 0x[0-9A-Fa-fx]+: "
                                              "        33 \\[.*memory_test.cpp / [0-9]+\\]")))
        << content;
}

using MemoryDeathTest = MemoryTest;

TEST_F(MemoryDeathTest, BrokenBlocksAndMisuseAreFatal) {
    struct Case {
        const char *name;
        uint32_t flags;
        void (*run)();
        // The last entry has a second job: it is also the pattern handed to CoreTest_ExpectFatal,
        // so the abort line belongs at the end of the list.
        std::vector<const char *> messages;  // each must be in the log
    };
    const Case cases[] = {
        {"after",
         0,
         [] {
             uint8_t *p = (uint8_t *)MEMORY_ALLOC(8, MEMORY_HEAP);
             // The ninth byte, first of the trailing guard, flipped: a plain 0
             // equals the guard itself for one block address in sixteen.
             p[8] ^= 0xFF;
             MEMORY_FREE(p, 8, MEMORY_HEAP);
         },
         {"Memory corrupt \\(8\\) <Addr:0x[0-9A-Fa-fx]+ Before:0 After:1 Max:4>",
          "Expected:( [0-9A-F]{2}){4}\n", "After corruption:( [0-9A-F]{2}){4}\n",
          "ABORT: Memory corrupt \\(8\\)"}},
        {"before",
         0,
         [] {
             uint8_t *p = (uint8_t *)MEMORY_ALLOC(8, MEMORY_HEAP);
             // These two bytes are the end of the leading guard. Flipping all their bits changes
             // them whatever they hold, which gives Before:2 with After:0.
             p[-1] ^= 0xFF;
             p[-2] ^= 0xFF;
             MEMORY_FREE(p, 8, MEMORY_HEAP);
         },
         {"Prior corruption:( [0-9A-F]{2}){8}\n",
          "ABORT: Memory corrupt \\(8\\) .*Before:2 After:0"}},
        {"memorytest without tracking",
         DEBUG_MEMORYTEST,
         [] { MEMORY_ALLOC(8, MEMORY_HEAP); },
         {"ABORT: Memory tracking must be enabled\n"}},
        {"memorytest finds corruption",
         DEBUG_MEMORYTEST | DEBUG_MEMORYTRACKING,
         [] {
             uint8_t *p = (uint8_t *)MEMORY_ALLOC(4, MEMORY_HEAP);
             p[5] = 1;
             // No free is involved: under DEBUG_MEMORYTEST this second allocation runs the check
             // and stops on the block above, whose trailing guard starts at offset 4 and was hit
             // at offset 5.
             MEMORY_ALLOC(4, MEMORY_HEAP);
         },
         {"ABORT: Failure in internal memory check \\(1 blocks failed\\)"}},
        {"size 0", 0, [] { MEMORY_ALLOC(0, MEMORY_HEAP); }, {"ABORT: Invalid Memory Size \\(0\\)"}},
        {"free null",
         0,
         [] { MEMORY_FREE(nullptr, 8, MEMORY_HEAP); },
         {"ABORT: No Memory address to free \\(8 / 16\\)"}},
        {"pool not found",
         0,
         [] { MEMORY_FREE((void *)16, 77, MEMORY_POOL); },
         {"ABORT: Memory pool not found \\(77\\)"}},
        {"wrong size",
         DEBUG_MEMORYTRACKING,
         [] {
             void *p = MEMORY_ALLOC(8, MEMORY_HEAP);
             MEMORY_FREE(p, 7, MEMORY_HEAP);  // same R, so the tracker is where it looks
         },
         {"ABORT: Memory tracking mismatch \\(7 / 8\\)"}},
        {"limit",
         0,
         [] {
             // Leaves room for 100 more bytes. The request for 200 counts as 208 with its guards,
             // and that is the figure the message shows.
             Memory_SetLimit(CoreTest_GetMemoryStatistics().BytesInUse + 100);
             MEMORY_ALLOC(200, MEMORY_HEAP);
         },
         {"ABORT: Memory exceeds limit \\(\\([0-9]+ \\+ 208\\) / [0-9]+\\)"}},
        {"pool double free",
         0,
         [] {
             void *p = MEMORY_ALLOC(24, MEMORY_POOL);
             void *copy = p;
             MEMORY_FREE(p, 24, MEMORY_POOL);
             // The member is already back in its pool, so the search for it fails. The pattern
             // wants a non-zero digit in the second bracket, so a null address there would not
             // match.
             MEMORY_FREE(copy, 24, MEMORY_POOL);
         },
         {"ABORT: Unable to find member to free \\[0x[0-9A-Fa-fx]+\\] "
          "\\[0x[0-9A-Fa-fx]*[1-9A-Fa-f][0-9A-Fa-f]*\\]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = CoreTest_ExpectFatal(
            c.name,
            [&c](const char *path) {
                RestartCore(c.flags, path);
                c.run();
            },
            c.messages.back());
        for (const char *message : c.messages)
            EXPECT_TRUE(std::regex_search(content, std::regex(message))) << message << "\n"
                                                                         << content;
    }
}

TEST_F(MemoryTest, ShutdownReportsEachPoolAndThePeak) {
    std::string path = CoreTest_TempDir("pools") + "/host.developer.log";
    RestartCore(DEBUG_MEMORY, path);
    void *members[3];
    // Three members live at once set this pool's peak to 3. They are freed before shutdown, so the
    // 3 in the log is the maximum and not the current count.
    for (void *&m : members) m = MEMORY_ALLOC(72, MEMORY_POOL);
    for (void *&m : members) MEMORY_FREE(m, 72, MEMORY_POOL);
    void *kept = MEMORY_ALLOC(200, MEMORY_POOL);  // still in use at shutdown
    (void)kept;
    Core_Deinit();
    std::string content = CoreTest_ReadFile(path);
    EXPECT_NE(std::string::npos, content.find("Pool (Size: 72) - Maximum Memory in use (3 / 0k)\n"))
        << content;
    EXPECT_NE(std::string::npos,
              content.find("Pool (Size: 200) - Maximum Memory in use (1 / 1k)\n"));
    EXPECT_TRUE(std::regex_search(
        content,
        std::regex("Not all pool memory was freed \\(1\\) for \\(.*memory_test.cpp/[0-9]+\\)")))
        << content;
    EXPECT_TRUE(
        std::regex_search(content, std::regex("Maximum Memory in use \\([0-9]+ / [0-9]+k\\)\n")));
    // The pool's chunk went back with it: nothing is left.
    EXPECT_EQ(std::string::npos, content.find("Not all memory was free'd"));
    Core_Init(0);
}
