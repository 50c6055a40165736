// Member pools: chunks and strides, reuse order, string mode, leaks and the
// fatal misuses.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/pool.h"
#include "support/core_fixture.h"
#include "support/fatal.h"

using PoolTest = CoreTest;

namespace {

// The sizes are set before any member is taken, because a later change of stride releases the
// chunks. The creator recorded for these pools is this helper, not the calling test, so a test
// that checks the creator's name has to call Pool_Create itself.
Pool *NewPool(uint32_t memberSize, uint32_t perChunk) {
    Pool *pool = nullptr;
    Pool_Create(&pool, __FILE__, __LINE__);
    Pool_SetMemberSize(pool, memberSize);
    Pool_SetChunkSize(pool, perChunk);
    return pool;
}

// The total covers whole chunks, with their overhead and unused members, so the tests compare
// totals with each other instead of with fixed numbers.
int64_t TotalSize(Pool *pool) {
    int64_t total = 0;
    Pool_GetTotalSize(pool, &total);
    return total;
}

}  // namespace

TEST_F(PoolTest, ChunksHoldStrideRoundedMembers) {
    Pool *odd = NewPool(13, 4);
    Pool *even = NewPool(8, 4);
    void *a = Pool_Alloc(odd, 13, __FILE__, __LINE__);
    void *b = Pool_Alloc(even, 8, __FILE__, __LINE__);
    // 13 takes a stride of 16, 8 one of 8: four members differ by 32 bytes.
    EXPECT_EQ(TotalSize(odd) - TotalSize(even), 32);
    // The size of one chunk of four, taken while a single member is in use: later members from the
    // same chunk must not change it.
    int64_t one = TotalSize(odd);
    void *members[4] = {a};
    std::set<void *> distinct = {a};
    for (int i = 1; i < 4; i++) {
        members[i] = Pool_Alloc(odd, 13, __FILE__, __LINE__);
        distinct.insert(members[i]);
        EXPECT_EQ(0u, (uintptr_t)members[i] % 8);
        // Handed out in address order from a fresh chunk.
        EXPECT_EQ((uint8_t *)members[i - 1] + 16, members[i]);
    }
    EXPECT_EQ(one, TotalSize(odd));
    void *fifth = Pool_Alloc(odd, 13, __FILE__, __LINE__);  // a second chunk
    // Both chunks have the same size here, because a tracked pool doesn't grow its chunks. Compare
    // the untracked pool further down.
    EXPECT_EQ(2 * one, TotalSize(odd));
    int32_t live = 0, peak = 0;
    Pool_GetLiveCount(odd, &live);
    Pool_GetPeakCount(odd, &peak);
    EXPECT_EQ(5, live);
    EXPECT_EQ(5, peak);
    // The loop variable is a copy, so Pool_Free clears the copy and the array keeps its old
    // addresses. The size passed must be the member size of 13, not the stride of 16.
    for (void *m : members) Pool_Free(odd, &m, 13, __FILE__, __LINE__);
    Pool_Free(odd, &fifth, 13, __FILE__, __LINE__);
    EXPECT_EQ(nullptr, fifth);
    Pool_Free(even, &b, 8, __FILE__, __LINE__);
    Pool_Delete(&odd);
    Pool_Delete(&even);
    EXPECT_EQ(nullptr, odd);
}

TEST_F(PoolTest, FreedMemberIsNextAndKeepsItsBytes) {
    Pool *pool = NewPool(24, 3);
    void *a = Pool_Alloc(pool, 24, __FILE__, __LINE__);
    EXPECT_EQ(0, ((uint8_t *)a)[23]);  // fresh from a new chunk: zero
    memset(a, 0x77, 24);
    // Pool_Free sets the caller's pointer to NULL, so the address is kept for the comparison.
    void *keep = a;
    Pool_Free(pool, &a, 24, __FILE__, __LINE__);
    void *again = Pool_Alloc(pool, 24, __FILE__, __LINE__);
    EXPECT_EQ(keep, again);
    // A reused member is not cleared, unlike one from a new chunk. Callers that need zeros must
    // write them.
    EXPECT_EQ(0x77, ((uint8_t *)again)[23]);
    void *null = nullptr;
    EXPECT_EQ(1, Pool_Free(pool, &null, 24, __FILE__, __LINE__));  // ignored
    Pool_Free(pool, &again, 24, __FILE__, __LINE__);
    Pool_Delete(&pool);
}

TEST_F(PoolTest, FreeAllReusesTheFirstChunk) {
    Pool *pool = NewPool(16, 2);
    void *first = Pool_Alloc(pool, 16, __FILE__, __LINE__);
    // With the first member this makes six, which fill three chunks of two.
    for (int i = 0; i < 5; i++) Pool_Alloc(pool, 16, __FILE__, __LINE__);
    int64_t total = TotalSize(pool);
    Pool_FreeAll(pool);
    int32_t live = -1, peak = -1;
    Pool_GetLiveCount(pool, &live);
    Pool_GetPeakCount(pool, &peak);
    EXPECT_EQ(0, live);
    // Pool_FreeAll starts the peak again as well, not just the live count.
    EXPECT_EQ(0, peak);
    void *again = Pool_Alloc(pool, 16, __FILE__, __LINE__);
    EXPECT_EQ(first, again);
    // Six members again need all three chunks, so an unchanged total shows that the later chunks
    // were kept for reuse too, not just the first.
    for (int i = 0; i < 5; i++) Pool_Alloc(pool, 16, __FILE__, __LINE__);
    EXPECT_EQ(total, TotalSize(pool));  // no new chunk
    Pool_FreeAll(pool);
    Pool_Delete(&pool);
}

TEST_F(PoolTest, StringModeBumpsThroughChunks) {
    Pool *pool = NewPool(20480, 1);
    // String mode needs a pool with one member per chunk; the member size then acts as the chunk's
    // room for texts of differing lengths.
    Pool_SetStringMode(pool);
    char *a = (char *)Pool_Alloc(pool, 10000, __FILE__, __LINE__);
    int64_t one = TotalSize(pool);
    char *b = (char *)Pool_Alloc(pool, 10000, __FILE__, __LINE__);
    // Each text of 10000 takes 10004 bytes. Two use 20008 of the 20480, and the 472 left are too
    // few for a third, which opens a new chunk.
    EXPECT_EQ(a + 10004, b);  // the same chunk
    EXPECT_EQ(one, TotalSize(pool));
    char *c = (char *)Pool_Alloc(pool, 10000, __FILE__, __LINE__);
    EXPECT_EQ(2 * one, TotalSize(pool));  // a new chunk
    // Filling the texts to their full length would touch memory outside the chunks if the room
    // were counted too small.
    memset(a, 'a', 10000);
    memset(c, 'c', 10000);
    // A text longer than a member gets a chunk of its own size.
    char *big = (char *)Pool_Alloc(pool, 50000, __FILE__, __LINE__);
    memset(big, 'b', 50000);
    EXPECT_GT(TotalSize(pool), 2 * one + 50000);
    // The pointer is cleared, but the bytes are not reused until the whole pool is freed or
    // recycled.
    Pool_Free(pool, &c, 10000, __FILE__, __LINE__);  // no per-member work
    EXPECT_EQ(nullptr, c);
    Pool_FreeAll(pool);  // string mode: the chunks go
    EXPECT_EQ(0, TotalSize(pool));
    Pool_Delete(&pool);
}

TEST_F(PoolTest, NewStrideReleasesChunks) {
    Pool *pool = NewPool(8, 4);
    void *a = Pool_Alloc(pool, 8, __FILE__, __LINE__);
    (void)a;
    // Sizes 7 and 8 both round up to a stride of 8, while 9 needs 16. Chunks cut for 8 can't serve
    // that, so they are released although a member is still in use; its pointer is dangling from
    // then on.
    Pool_SetMemberSize(pool, 7);  // same stride: chunks stay
    EXPECT_GT(TotalSize(pool), 0);
    Pool_SetMemberSize(pool, 9);
    EXPECT_EQ(0, TotalSize(pool));
    Pool_Delete(&pool);
}

TEST_F(PoolTest, DeleteWithMembersInUseNamesTheCreator) {
    std::string path = CoreTest_TempDir("leak") + "/host.developer.log";
    Debug_SetFlags(path.c_str(), DEBUG_FILE);
    Pool *pool = nullptr;
    // The message names the file and line handed to Pool_Create, not those of the allocations that
    // were left over.
    int creatorLine = __LINE__ + 1;
    Pool_Create(&pool, "creator.cpp", creatorLine);
    Pool_SetMemberSize(pool, 40);
    Pool_SetChunkSize(pool, 2);
    for (int i = 0; i < 3; i++) Pool_Alloc(pool, 40, __FILE__, __LINE__);
    // Members still in use are reported with their count, 3, but the deletion goes on and the
    // program is not aborted.
    Pool_Delete(&pool);
    // File logging ends before the file is read, and no later test writes to this log.
    Debug_SetFlags(nullptr, 0);
    std::string expected =
        "Not all pool memory was freed (3) for (creator.cpp/" + std::to_string(creatorLine) + ")\n";
    EXPECT_NE(std::string::npos, CoreTest_ReadFile(path).find(expected));
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, MisuseIsFatal) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas below capture nothing; each
        // builds its own pool.
        void (*run)();
        const char *message;
    };
    const Case cases[] = {
        {"double free",
         [] {
             Pool *pool = NewPool(16, 4);
             void *m = Pool_Alloc(pool, 16, __FILE__, __LINE__);
             // The first free clears m. Freeing m again would be the ignored NULL case, so the
             // second free needs a copy of the address.
             void *copy = m;
             Pool_Free(pool, &m, 16, __FILE__, __LINE__);
             Pool_Free(pool, &copy, 16, __FILE__, __LINE__);
         },
         // the second value is the member's free record, never NULL here
         "Unable to find member to free \\[0x[0-9A-Fa-fx]+\\] \\[0x[0-9A-Fa-fx]*[1-9A-Fa-f]"},
        {"foreign free",
         [] {
             Pool *pool = NewPool(16, 4);
             Pool_Alloc(pool, 16, __FILE__, __LINE__);
             // This address lies in none of the pool's chunks, so no record is found and the
             // second value is NULL. The pattern accepts the different ways in which printf's %p
             // may show that.
             static char foreign[16];
             void *m = foreign;
             Pool_Free(pool, &m, 16, __FILE__, __LINE__);
         },
         "Unable to find member to free \\[0x[0-9A-Fa-fx]+\\] \\[(0x0*|\\(nil\\)|0x\\(nil\\))\\]"},
        {"wrong size",
         [] {
             Pool *pool = NewPool(16, 4);
             // 15 would fit the same stride of 16, but the size must match the member size
             // exactly.
             Pool_Alloc(pool, 15, "caller.cpp", 9);
         },
         "Invalid pool member size \\(15 != 16\\) from \\(caller.cpp/9\\)"},
        {"string mode",
         [] {
             Pool *pool = NewPool(16, 4);
             Pool_SetStringMode(pool);
         },
         "Member chunk size must be 1 to use String Mode \\(4 != 1\\)"},
        {"no file",
         [] {
             Pool *pool = NewPool(16, 4);
             Pool_Alloc(pool, 16, nullptr, 0);
         },
         "Pointer is NULL"},
        {"not a pool",
         [] {
             // The zero-filled array has no valid type mark, so the check stops the call before
             // the memory is used as a pool.
             int32_t notPool[32] = {};
             Pool_FreeAll((Pool *)notPool);
         },
         "Class mismatch pointer .*expected 0x90654776 but was 0x00000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = CoreTest_ExpectFatal(
            c.name, [&c](const char *) { c.run(); }, c.message);
        // The helper's returned text is searched again, this time for the message right behind its
        // ABORT prefix.
        EXPECT_TRUE(std::regex_search(content, std::regex(std::string("ABORT: ") + c.message)));
    }
}

TEST_F(PoolTest, UntrackedPoolsGrowTheirChunksAndRecycle) {
    Pool *pool = NewPool(24, 2);
    // This must come before the first allocation; afterwards the call is refused.
    ASSERT_EQ(1, Pool_SetUntracked(pool));
    std::set<void *> members;
    void *first = Pool_Alloc(pool, 24, __FILE__, __LINE__);
    members.insert(first);
    members.insert(Pool_Alloc(pool, 24, __FILE__, __LINE__));
    // The first chunk is full with two members, so its overhead is one - 2 * 24. The second chunk
    // has the same overhead and room for twice as many, and the total after six members is the sum
    // of both.
    int64_t one = TotalSize(pool);
    for (int i = 0; i < 4; i++) members.insert(Pool_Alloc(pool, 24, __FILE__, __LINE__));
    EXPECT_EQ(one + (one - 2 * 24) + 4 * 24, TotalSize(pool));  // the second chunk holds four
    // Six members fill the chunks of two and four, so this one opens a third.
    void *seventh = Pool_Alloc(pool, 24, __FILE__, __LINE__);
    members.insert(seventh);
    EXPECT_EQ(7u, members.size());
    for (void *member : members) EXPECT_EQ(0u, (uintptr_t)member % 8);
    int32_t live = 0;
    Pool_GetLiveCount(pool, &live);
    EXPECT_EQ(7, live);

    // A freed member is the next one handed out.
    void *again = seventh;
    Pool_Free(pool, &seventh, 24, __FILE__, __LINE__);
    EXPECT_EQ(nullptr, seventh);
    EXPECT_EQ(again, Pool_Alloc(pool, 24, __FILE__, __LINE__));

    // Recycling keeps the oldest chunks within the bound, every member free.
    Pool_Recycle(pool, one);
    // The bound is in bytes and equals the first chunk alone, so the two later chunks are
    // released. All earlier member pointers are invalid now, even those into the chunk that stays.
    EXPECT_EQ(one, TotalSize(pool));
    Pool_GetLiveCount(pool, &live);
    EXPECT_EQ(0, live);
    EXPECT_EQ(first, Pool_Alloc(pool, 24, __FILE__, __LINE__));
    // A bound of 0 keeps no chunk and also drops the member just taken, so the pool can be deleted
    // with nothing in use.
    Pool_Recycle(pool, 0);
    EXPECT_EQ(0, TotalSize(pool));
    Pool_Delete(&pool);
}

TEST_F(PoolTest, UntrackedOnlyBeforeTheFirstMemberAndNotForTexts) {
    Pool *used = NewPool(16, 4);
    Pool_Alloc(used, 16, __FILE__, __LINE__);
    // The refusal returns 0 and the pool goes on working as a tracked one.
    EXPECT_EQ(0, Pool_SetUntracked(used));
    Pool_FreeAll(used);
    Pool_Delete(&used);
    Pool *texts = NewPool(20480, 1);
    Pool_SetStringMode(texts);
    EXPECT_EQ(0, Pool_SetUntracked(texts));
    Pool_Delete(&texts);
}

TEST_F(PoolTest, RecycledStringPoolStartsAgainAtItsOldestChunk) {
    Pool *pool = NewPool(20480, 1);
    Pool_SetStringMode(pool);
    char *a = (char *)Pool_Alloc(pool, 10000, __FILE__, __LINE__);
    int64_t one = TotalSize(pool);
    // Two texts fit a chunk, so six take three chunks.
    for (int i = 0; i < 5; i++) Pool_Alloc(pool, 10000, __FILE__, __LINE__);
    EXPECT_EQ(3 * one, TotalSize(pool));
    // Unlike Pool_FreeAll, which releases all chunks in string mode, recycling keeps those within
    // the bound and starts filling them from the beginning.
    Pool_Recycle(pool, one);
    EXPECT_EQ(one, TotalSize(pool));
    EXPECT_EQ(a, Pool_Alloc(pool, 10000, __FILE__, __LINE__));
    EXPECT_EQ(a + 10004, Pool_Alloc(pool, 10000, __FILE__, __LINE__));
    Pool_Delete(&pool);
}

// A large tree: past its first chunks a pool's chunks grow to a few large
// ones (some straight from the system), every member stays its own, and
// recycling returns them.
TEST_F(PoolTest, LargePoolsGrowToFewLargeChunksAndRecycleThem) {
    struct Case {
        const char *name;
        uint32_t size, perChunk;
        bool texts;
    } cases[] = {{"members", 56, 10, false}, {"texts", 20480, 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pool *pool = NewPool(c.size, c.perChunk);
        if (c.texts)
            Pool_SetStringMode(pool);
        else
            ASSERT_EQ(1, Pool_SetUntracked(pool));
        // Texts may be shorter than the member size in string mode; member pools must be asked for
        // exactly their size.
        const uint32_t each = c.texts ? 1000 : c.size;
        const int64_t want = 48ll << 20;
        std::vector<uint32_t *> members;
        for (int64_t taken = 0; taken < want; taken += each) {
            uint32_t *member = (uint32_t *)Pool_Alloc(pool, each, __FILE__, __LINE__);
            // The first and last words hold the index and its complement, for 56 bytes the words 0
            // and 13. Two members that overlapped would overwrite each other's marks, which the
            // loop below would find once all are written.
            member[0] = (uint32_t)members.size();
            member[each / 4 - 1] = ~(uint32_t)members.size();
            members.push_back(member);
        }
        for (size_t i = 0; i < members.size(); i++) {
            ASSERT_EQ((uint32_t)i, members[i][0]);
            ASSERT_EQ(~(uint32_t)i, members[i][each / 4 - 1]);
        }
        EXPECT_GE(TotalSize(pool), want);
        EXPECT_LT(pool->ChunkCount, 100u);  // small chunks would need over a thousand
        // The addresses in the vector must not be used after this. The early chunks are small
        // enough to stay within the bound, the large ones go.
        Pool_Recycle(pool, 65536);
        EXPECT_LE(TotalSize(pool), 65536);
        EXPECT_NE(nullptr, Pool_Alloc(pool, each, __FILE__, __LINE__));
        Pool_Delete(&pool);
    }
}
