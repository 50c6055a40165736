// Meter_Reserve plus Meter_Add pairs per second on one chain, with 1 and 8
// threads: every I/O completion pays this lock.
#include <benchmark/benchmark.h>

#include "core/core.h"
#include "core/meter.h"
#include "core/ticks.h"

// Times a reserve and an add on the leaf of a four-level chain: root, global, storage, BenchLeaf.
// MeterBench_Setup builds the chain once in main, before the benchmark library starts its threads,
// so the threads share one leaf and its parents.
static Meter *BenchLeaf = NULL;

static void MeterBench_Setup(void) {
    Core_Init(0);
    EmuWin_Init();
    Meter_Init();
    Meter *global = NULL, *storage = NULL;
    Meter_Create(&global);
    Meter_SetParent(global, Meter_GetRoot());
    Meter_Create(&storage);
    Meter_SetParent(storage, global);
    Meter_Create(&BenchLeaf);
    Meter_SetParent(BenchLeaf, storage);
}

static void BM_MeterReserveAdd(benchmark::State &state) {
    for (auto _ : state) {
        // Set anew on each pass: Meter_Reserve takes it by pointer, and Meter_Add gets whatever it
        // holds afterwards.
        int32_t bytes = 65536;
        Meter_Reserve(BenchLeaf, &bytes);
        Meter_Add(BenchLeaf, bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterReserveAdd)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char **argv) {
    MeterBench_Setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
