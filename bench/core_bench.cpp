// Allocator and pools against malloc, and the hash table against
// std::unordered_map. Release build: cmake -DHOST_BENCH=ON.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "core/hashtbl.h"
#include "core/pool.h"

// Each benchmark repeats one small piece of work inside the state loop, and the pairs share sizes
// and counts so that their rows can be set side by side. The single-block cases free what they
// have just allocated, the many-live ones hold a whole array first, and the table cases fill, look
// up and empty a container in every pass. The project's allocator, pool and table are used between
// Core_Init and Core_Deinit in main.
static void BM_MemoryAllocFree(benchmark::State &state) {
    int32_t size = (int32_t)state.range(0);
    for (auto _ : state) {
        void *p = MEMORY_ALLOC(size, MEMORY_HEAP);
        benchmark::DoNotOptimize(p);
        MEMORY_FREE(p, size, MEMORY_HEAP);
    }
}
BENCHMARK(BM_MemoryAllocFree)->Arg(16)->Arg(256)->Arg(4096);

static void BM_MallocFree(benchmark::State &state) {
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        // calloc, not malloc, so the cost of handing out zeroed memory is part of this figure.
        void *p = calloc(1, size);
        // Letting the pointer escape keeps the compiler from dropping an allocation whose result
        // is never used.
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096);

static void BM_MemoryPoolKind(benchmark::State &state) {
    int32_t size = (int32_t)state.range(0);
    for (auto _ : state) {
        void *p = MEMORY_ALLOC(size, MEMORY_POOL);
        benchmark::DoNotOptimize(p);
        MEMORY_FREE(p, size, MEMORY_POOL);
    }
}
BENCHMARK(BM_MemoryPoolKind)->Arg(72)->Arg(200);

// Many live members at once: the live table's buckets are walked on free.
static void BM_PoolManyLive(benchmark::State &state) {
    Pool *pool = nullptr;
    Pool_Create(&pool, __FILE__, __LINE__);
    Pool_SetMemberSize(pool, 64);
    Pool_SetChunkSize(pool, 64);
    // The slots are allocated before the timed loop, so growing the vector is not measured.
    std::vector<void *> held((size_t)state.range(0));
    for (auto _ : state) {
        for (void *&m : held) m = Pool_Alloc(pool, 64, __FILE__, __LINE__);
        // Freeing starts only when every slot is filled, and goes in allocation order. With an
        // argument of 5000, the first free happens with 5000 members live.
        for (void *&m : held) Pool_Free(pool, &m, 64, __FILE__, __LINE__);
    }
    // One item is an allocation together with its free, not each call on its own.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    Pool_Delete(&pool);
}
BENCHMARK(BM_PoolManyLive)->Arg(100)->Arg(5000);

static void BM_MallocManyLive(benchmark::State &state) {
    std::vector<void *> held((size_t)state.range(0));
    for (auto _ : state) {
        for (void *&m : held) m = malloc(64);
        for (void *m : held) free(m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MallocManyLive)->Arg(100)->Arg(5000);

static std::vector<std::string> Keys(size_t count) {
    std::vector<std::string> keys;
    // The longest key for 5000 entries is "Category.Option4999", 19 characters, well within the
    // key size of 64 set on the table.
    for (size_t i = 0; i < count; i++) keys.push_back("Category.Option" + std::to_string(i));
    return keys;
}

static void BM_HashTableSetGet(benchmark::State &state) {
    std::vector<std::string> keys = Keys((size_t)state.range(0));
    HashTable *table = nullptr;
    HashTable_Create(&table);
    HashTable_SetKeySize(table, 64);
    int value = 0;
    for (auto _ : state) {
        for (const std::string &k : keys) HashTable_Set(table, k.c_str(), &value);
        void *found = nullptr;
        for (const std::string &k : keys) HashTable_Get(table, k.c_str(), &found);
        benchmark::DoNotOptimize(found);
        // Clearing is inside the timed loop, so each pass inserts into an emptied table and the
        // item rate includes the cost of emptying it.
        HashTable_Clear(table);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    HashTable_Delete(&table);
}
BENCHMARK(BM_HashTableSetGet)->Arg(100)->Arg(5000);

static void BM_UnorderedMapSetGet(benchmark::State &state) {
    std::vector<std::string> keys = Keys((size_t)state.range(0));
    std::unordered_map<std::string, void *> map;
    int value = 0;
    for (auto _ : state) {
        for (const std::string &k : keys) map[k] = &value;
        void *found = nullptr;
        // The result of find is used without a check against end() because the loop above has just
        // inserted every one of these keys.
        for (const std::string &k : keys) found = map.find(k)->second;
        benchmark::DoNotOptimize(found);
        map.clear();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedMapSetGet)->Arg(100)->Arg(5000);

int main(int argc, char **argv) {
    Core_Init(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Core_Deinit();
    return 0;
}
