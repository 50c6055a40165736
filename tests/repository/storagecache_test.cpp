// The block pool (first fit in whole blocks, resizing only while empty,
// freeing what was never handed out is fatal) and the cache storage in
// front of the tests' own type (which counts the reads that reach it) or a
// real piece-file storage: hits and misses, least recently used eviction,
// a segment larger than the cache, the flush after an error, and a piece
// served from memory only when all its segments are there.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "core/errors.h"
#include "repository/blockpool-private.h"
#include "repository/blockpool.h"
#include "repository/storage_fixture.h"
#include "repository/storagecache.h"
#include "repository/storagerequest-private.h"
#include "support/core_fixture.h"
#include "support/fatal.h"
#include "support/storage_support.h"

namespace {

class BlockPoolTest : public CoreTest {};

class StorageCacheTest : public StorageTypeTest {
   protected:
    void TearDown() override {
        for (StorageTestMeta &m : Metas) m.Free();
        StorageTypeTest::TearDown();
    }
    // A cache of size bytes over child settings (type "file" by default).
    int Configure(const char *size, Dictionary *child = nullptr) {
        Dictionary *dict = nullptr;
        Dictionary_Create(&dict);
        Dictionary_SetString(dict, "type", "cache");
        if (size != nullptr)
            Dictionary_SetString(dict, "size", "%s", size);
        Dictionary *inner = nullptr;
        Dictionary_SetDictionary(dict, "storage", nullptr, &inner);
        Dictionary_SetString(inner, "type", "file");
        if (child != nullptr) {
            Dictionary_Merge(inner, child, 1);
            Dictionary_Delete(&child);
        }
        uint32_t capabilities = 0;
        int ok = Storage_Configure(Store, nullptr, dict, &capabilities);
        Dictionary_Delete(&dict);
        return ok;
    }
    StorageTestMeta &Load(const std::string &text) {
        Metas.emplace_back();
        EXPECT_TRUE(Metas.back().Load(text));
        return Metas.back();
    }
    // Reads the pieces; the reads that reached the child.
    size_t ReadCalls(StorageTestMeta &meta, std::vector<int32_t> pieces, uint32_t code = 0) {
        size_t before = TestType.CallCount();
        Build(meta, pieces);
        EXPECT_EQ(code, Run(Store, Storage_Read).Code);
        return TestType.CallCount() - before;
    }
    int64_t Stat(const char *key) { return TestType_StatNumber(Store, key); }

    std::deque<StorageTestMeta> Metas;
};

}  // namespace

TEST_F(BlockPoolTest, FirstFitInWholeBlocksAndResizingOnlyWhenEmpty) {
    BlockPool *pool = nullptr;
    ASSERT_EQ(1, BlockPool_Create(&pool, __FILE__, __LINE__));
    ASSERT_EQ(1, BlockPool_SetSize(pool, 5 * 4096 - 100));  // five blocks
    EXPECT_EQ(5, BlockPool_GetBlockCount(pool));
    EXPECT_EQ(0u, (uintptr_t)pool->Base % 4096);
    uint8_t *zero = nullptr, *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    EXPECT_EQ(1, BlockPool_Alloc(pool, 0, &zero));
    EXPECT_EQ(pool->Base, zero);
    EXPECT_EQ(0, BlockPool_GetUsedBlocks(pool));
    struct Step {
        uint8_t **pointer;
        int64_t size;
        int32_t block;  // -1: none free
    };
    const Step steps[] = {{&a, 1, 0}, {&b, 4097, 1}, {&c, 4096, 3}, {&d, 8192, -1}};
    for (const Step &s : steps) {
        EXPECT_EQ(s.block >= 0, BlockPool_Alloc(pool, s.size, s.pointer) == 1) << s.size;
        if (s.block >= 0)
            EXPECT_EQ(pool->Base + s.block * 4096, *s.pointer) << s.size;
        else
            EXPECT_EQ(nullptr, *s.pointer);
    }
    EXPECT_EQ(4, BlockPool_GetUsedBlocks(pool));
    // Resizing with blocks in use keeps the region.
    uint8_t *base = pool->Base;
    EXPECT_EQ(0, BlockPool_SetSize(pool, 8 * 4096));
    EXPECT_EQ(base, pool->Base);
    // The hole of a and the last block do not make two in a row; b's do.
    BlockPool_Free(pool, 1, &a);
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(0, BlockPool_Alloc(pool, 8192, &d));
    BlockPool_Free(pool, 4097, &b);
    EXPECT_EQ(1, BlockPool_Alloc(pool, 8192, &d));
    EXPECT_EQ(pool->Base, d);
    BlockPool_Free(pool, 8192, &d);
    BlockPool_Free(pool, 4096, &c);
    EXPECT_EQ(0, BlockPool_GetUsedBlocks(pool));
    EXPECT_EQ(1, BlockPool_SetSize(pool, 8 * 4096));
    EXPECT_EQ(8, BlockPool_GetBlockCount(pool));
    BlockPool_Delete(&pool);
    EXPECT_EQ(nullptr, pool);
}

// Runs that start, end or lie inside 64-block words, in a pool whose block
// count is no multiple of 64: the pool finds the same first fit as a walk
// over a plain array of flags.
TEST_F(BlockPoolTest, FirstFitMatchesABlockByBlockWalkAcrossWords) {
    const int32_t blocks = 300;
    BlockPool *pool = nullptr;
    ASSERT_EQ(1, BlockPool_Create(&pool, __FILE__, __LINE__));
    ASSERT_EQ(1, BlockPool_SetSize(pool, (int64_t)blocks * 4096));
    std::vector<bool> used((size_t)blocks, false);
    auto firstFit = [&](int32_t need) {
        int32_t run = 0;
        for (int32_t i = 0; i < blocks; i++) {
            run = used[(size_t)i] ? 0 : run + 1;
            if (run == need)
                return i - need + 1;
        }
        return -1;
    };
    struct Held {
        uint8_t *pointer;
        int64_t size;
    };
    std::vector<Held> held;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int step = 0; step < 2000; step++) {
        SCOPED_TRACE(step);
        if (!held.empty() && next(3) == 0) {
            size_t k = next((uint32_t)held.size());
            int32_t start = (int32_t)((held[k].pointer - pool->Base) / 4096);
            int32_t count = (int32_t)((held[k].size + 4095) / 4096);
            for (int32_t i = start; i < start + count; i++) used[(size_t)i] = false;
            BlockPool_Free(pool, held[k].size, &held[k].pointer);
            held.erase(held.begin() + (std::ptrdiff_t)k);
            continue;
        }
        // Mostly small runs, sometimes one longer than a word.
        int32_t need = next(4) == 0 ? 60 + (int32_t)next(80) : 1 + (int32_t)next(9);
        int64_t size = (int64_t)need * 4096 - (int64_t)next(4000);
        int32_t expected = firstFit(need);
        uint8_t *pointer = nullptr;
        ASSERT_EQ(expected >= 0, BlockPool_Alloc(pool, size, &pointer) == 1) << need;
        if (expected < 0)
            continue;
        ASSERT_EQ(pool->Base + (int64_t)expected * 4096, pointer) << need;
        for (int32_t i = expected; i < expected + need; i++) used[(size_t)i] = true;
        held.push_back({pointer, size});
    }
    for (Held &h : held) BlockPool_Free(pool, h.size, &h.pointer);
    EXPECT_EQ(0, BlockPool_GetUsedBlocks(pool));
    BlockPool_Delete(&pool);
}

// Blocks are mapped ahead of the first fit a few megabytes at a time: the
// pages up to there are resident at once, what earlier blocks hold stays,
// and new blocks come zeroed, across a resize that makes a new region.
TEST_F(BlockPoolTest, BlocksMappedAheadAreResidentKeepTheirBytesAndComeZeroed) {
    const int64_t page = sysconf(_SC_PAGESIZE);
    auto resident = [&](uint8_t *at, int64_t size) {
        std::vector<unsigned char> pages((size_t)((size + page - 1) / page));
        EXPECT_EQ(0, mincore(at, (size_t)size, pages.data()));
        size_t count = 0;
        for (unsigned char p : pages) count += p & 1;
        return count == pages.size();
    };
    auto zeroed = [](const uint8_t *at, int64_t size) {
        for (int64_t i = 0; i < size; i++)
            if (at[i] != 0)
                return false;
        return true;
    };
    BlockPool *pool = nullptr;
    ASSERT_EQ(1, BlockPool_Create(&pool, __FILE__, __LINE__));
    for (int64_t total : {(int64_t)9 << 20, (int64_t)3 << 20}) {
        SCOPED_TRACE(total);
        ASSERT_EQ(1, BlockPool_SetSize(pool, total));
        uint8_t *first = nullptr;
        ASSERT_EQ(1, BlockPool_Alloc(pool, 4096, &first));
        EXPECT_TRUE(resident(pool->Base, std::min<int64_t>(total, (int64_t)4 << 20)));
        memset(first, 0xA5, 4096);
        // The rest of the pool in 1 MiB runs, mapping further as it goes.
        std::vector<uint8_t *> runs;
        for (uint8_t *run = nullptr; BlockPool_Alloc(pool, (int64_t)1 << 20, &run); run = nullptr) {
            EXPECT_TRUE(zeroed(run, (int64_t)1 << 20));
            memset(run, 0x5A, (size_t)1 << 20);
            runs.push_back(run);
        }
        EXPECT_EQ((size_t)((total - 4096) >> 20), runs.size());
        for (int i = 0; i < 4096; i++) ASSERT_EQ(0xA5, first[i]) << i;
        for (uint8_t *&run : runs) BlockPool_Free(pool, (int64_t)1 << 20, &run);
        BlockPool_Free(pool, 4096, &first);
    }
    BlockPool_Delete(&pool);
}

TEST_F(BlockPoolTest, FreeingBlocksNotInUseIsFatal) {
    CoreTest_ExpectFatal(
        "free",
        [](const char *) {
            BlockPool *pool = nullptr;
            BlockPool_Create(&pool, __FILE__, __LINE__);
            BlockPool_SetSize(pool, 4 * 4096);
            uint8_t *a = nullptr;
            BlockPool_Alloc(pool, 4096, &a);
            uint8_t *wrong = a + 4096;
            BlockPool_Free(pool, 4096, &wrong);
        },
        "Attempt to free unallocated memory");
}

TEST_F(StorageCacheTest, SettingsAndStatistics) {
    EXPECT_EQ(0, Configure(nullptr));  // no size, no option
    Dictionary *failing = nullptr;
    Dictionary_Create(&failing);
    Dictionary_SetBoolean(failing, "fail", 1);
    EXPECT_EQ(0, Configure("16384", failing));
    Dictionary *dict = nullptr;
    Dictionary_Create(&dict);
    Dictionary_SetString(dict, "type", "cache");
    Dictionary_SetString(dict, "size", "4096");
    uint32_t capabilities = 0;
    EXPECT_EQ(0, Storage_Configure(Store, nullptr, dict, &capabilities));  // no "storage"
    // The option stands in for "size"; the child's capabilities pass.
    Config *config = nullptr;
    Config_Create(&config);
    Config_SetOption(config, "storage.cacheSize", "%s", "8192");
    Dictionary *inner = nullptr;
    Dictionary_RemoveKey(dict, "size");
    Dictionary_SetDictionary(dict, "storage", nullptr, &inner);
    Dictionary_SetString(inner, "type", "file");
    Dictionary_SetInt32(inner, "capabilities", 1);
    EXPECT_EQ(1, Storage_Configure(Store, config, dict, &capabilities));
    EXPECT_EQ(1u, capabilities);
    Config_Delete(&config);
    Dictionary_Delete(&dict);
    Dictionary *stats = nullptr;
    Dictionary_Create(&stats);
    Storage_GetStatistics(Store, stats);
    Dictionary *childStats = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionary(stats, "storage", &childStats));
    char text[64] = "";
    Dictionary_GetString(childStats, "type", text, sizeof text);
    EXPECT_STREQ("file", text);
    int32_t key = 0;
    EXPECT_TRUE(Dictionary_GetInt32(childStats, "testKey", &key));
    Dictionary_Delete(&stats);
    EXPECT_EQ(0, Stat("hits"));
    EXPECT_EQ(0, Stat("used"));
    std::string log = CoreTest_ReadFile(Log);
    for (const char *name : {"storage.cacheSize", "storage"})
        EXPECT_NE(std::string::npos,
                  log.find(std::string("Configuration dictionary missing ") + name))
            << name;
}

// The repository writes "size" as a number and the defaults table registers
// "storage.cacheSize" as a number; both are sizes like their texts.
TEST_F(StorageCacheTest, SizesGivenAsNumbers) {
    Dictionary *dict = nullptr;
    Dictionary_Create(&dict);
    Dictionary_SetString(dict, "type", "cache");
    Dictionary *inner = nullptr;
    Dictionary_SetDictionary(dict, "storage", nullptr, &inner);
    Dictionary_SetString(inner, "type", "file");
    Dictionary_SetInt32(dict, "size", 12288);
    uint32_t capabilities = 0;
    EXPECT_EQ(1, Storage_Configure(Store, nullptr, dict, &capabilities));
    Dictionary_RemoveKey(dict, "size");
    Config *config = nullptr;
    Config_Create(&config);
    static const ConfigDefault rows[] = {
        {CONFIG_TYPE_NUMBER, "Storage.CacheSize", nullptr, 0, 8192}};
    Config_LoadDefaults(config, rows, 1);
    EXPECT_EQ(1, Storage_Configure(Store, config, dict, &capabilities));
    Config_Delete(&config);
    Dictionary_Delete(&dict);
    EXPECT_EQ(std::string::npos,
              CoreTest_ReadFile(Log).find("Configuration dictionary missing storage.cacheSize"));
}

TEST_F(StorageCacheTest, HitsMissesEvictionAndOversizedSegments) {
    // Three pieces of 8192 bytes, one file each; a cache of two.
    StorageTestMeta &meta =
        Load(StorageTest_MetaText({{"a", 8192, 0}, {"b", 8192, 0}, {"c", 8192, 0}}, 8192));
    ASSERT_EQ(1, Configure("16384"));
    struct Case {
        int32_t piece;
        size_t childReads;
    };
    const Case cases[] = {{0, 1}, {0, 0}, {1, 1}, {2, 1}, {0, 1} /* evicted */, {2, 0}, {1, 1}};
    for (const Case &c : cases) EXPECT_EQ(c.childReads, ReadCalls(meta, {c.piece})) << c.piece;
    // The bytes come back as the child gave them ('A' for the first segment).
    EXPECT_EQ(std::string(8192, 'A'), StorageTest_Data(Request, 8192));
    EXPECT_EQ(2, Stat("hits"));
    EXPECT_EQ(5, Stat("misses"));
    EXPECT_EQ(16384, Stat("used"));
    // Larger than the whole cache: read every time, never cached, nothing
    // evicted for it.
    StorageTestMeta &big = Load(StorageTest_MetaText({{"big", 20000, 0}}, 20000));
    EXPECT_EQ(1u, ReadCalls(big, {0}));
    EXPECT_EQ(1u, ReadCalls(big, {0}));
    EXPECT_EQ(0u, ReadCalls(meta, {2}));
    EXPECT_EQ(16384, Stat("used"));
    EXPECT_NE(std::string::npos,
              CoreTest_ReadFile(Log).find("Unable to clear enough cache space (20000)"));
}

TEST_F(StorageCacheTest, AnErrorFlushesEveryEntryAtTheNextRead) {
    StorageTestMeta &meta = Load(StorageTest_MetaText({{"a", 4096, 0}, {"b", 4096, 0}}, 4096));
    ASSERT_EQ(1, Configure("65536"));
    EXPECT_EQ(1u, ReadCalls(meta, {0}));
    EXPECT_EQ(0u, ReadCalls(meta, {0}));
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        TestType.ReadCodes[0] = WEBGET_ERROR_OS;
    }
    EXPECT_EQ(1u, ReadCalls(meta, {1}, WEBGET_ERROR_OS));
    {
        std::lock_guard<std::mutex> hold(TestType.Lock);
        TestType.ReadCodes.clear();
    }
    EXPECT_EQ(1u, ReadCalls(meta, {0}));  // flushed
    EXPECT_EQ(0u, ReadCalls(meta, {0}));  // cached again, no new error
}

TEST_F(StorageCacheTest, APieceHitsOnlyWithAllItsSegments) {
    // Piece 0: the end of a (1000 bytes) and the start of b (7192, more
    // than the cache): its first segment is cached, its second never. A
    // piece-file child fills the whole piece at its first segment only.
    std::string dir = CoreTest_TempDir("pieces");
    std::vector<std::string> contents = {std::string(1000, 'a'), std::string(9000, 'b')};
    StorageTestMeta &meta =
        Load(StorageTest_MetaTextOf({{"a", 0, 0}, {"b", 0, 0}}, contents, 8192));
    Dictionary *child = nullptr;
    Dictionary_Create(&child);
    Dictionary_SetString(child, "type", "filePiece");
    Dictionary_SetString(child, "pieceExtension", ".piece");
    Dictionary_SetBoolean(child, "systemBuffer", 1);
    Dictionary_SetString(child, "path", "%s", dir.c_str());
    ASSERT_EQ(1, Configure("4096", child));
    Build(meta, {0});
    std::string stream = contents[0] + contents[1];
    memcpy(Request->Buffer, stream.data(), 8192);
    ASSERT_EQ(0u, Run(Store, Storage_Write).Code);  // through the cache to the child
    for (int round = 0; round < 3; round++) {
        Build(meta, {0});
        ASSERT_EQ(0u, Run(Store, Storage_Read).Code) << round;
        EXPECT_EQ(stream.substr(0, 8192), StorageTest_Data(Request, 8192)) << round;
        EXPECT_EQ(0u, Run(Store, Storage_Verify).Code) << round;
    }
    EXPECT_EQ(0, Stat("hits"));
    EXPECT_EQ(1000, Stat("used"));
}
