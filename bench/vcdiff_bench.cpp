// Decoding the deltas of a folder of pairs written by
// tools/publish/vcdiff_transcode.py --pairs (VCDIFF_BENCH_DIR), all of them per
// iteration, in target bytes per second; compared with `xdelta3 -d` of
// their RFC twins by bench/vcdiff-vs-xdelta3.sh.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "benchfiles.h"
#include "core/core.h"
#include "repository/vcdiff.h"

namespace {

struct Pair {
    std::string source, delta;
    size_t targetSize;
};

std::vector<Pair> LoadPairs() {
    const char *dir = getenv("VCDIFF_BENCH_DIR");
    std::vector<Pair> pairs;
    if (dir == NULL)
        return pairs;
    std::ifstream list(std::string(dir) + "/pairs.txt");
    std::string name;
    while (std::getline(list, name)) {
        std::string base = std::string(dir) + "/" + name;
        pairs.push_back({Bench_ReadFile(base + ".source"), Bench_ReadFile(base + ".delta"),
                         Bench_ReadFile(base + ".target").size()});
    }
    return pairs;
}

void BM_DecodeDeltas(benchmark::State &state) {
    std::vector<Pair> pairs = LoadPairs();
    if (pairs.empty()) {
        state.SkipWithError("VCDIFF_BENCH_DIR names no folder of pairs");
        return;
    }
    size_t largest = 0, total = 0;
    for (const Pair &p : pairs) {
        largest = p.targetSize > largest ? p.targetSize : largest;
        total += p.targetSize;
    }
    std::vector<uint8_t> target(largest);
    VCDiffDecoder *decoder = NULL;
    VCDiffDecoder_Create(&decoder);
    for (auto _ : state) {
        for (const Pair &p : pairs) {
            VCDiffDecoder_SetDelta(decoder, p.delta.data(), (int32_t)p.delta.size());
            VCDiffDecoder_SetSource(decoder, p.source.data(), (int32_t)p.source.size());
            int32_t position = 0;
            if (!VCDiffDecoder_DecodeWindowHeader(decoder) ||
                !VCDiffDecoder_DecodeWindow(decoder, target.data(), (int32_t)p.targetSize,
                                            &position)) {
                state.SkipWithError("a delta did not decode");
                break;
            }
            benchmark::DoNotOptimize(target.data());
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
    VCDiffDecoder_Delete(&decoder);
}

}  // namespace

BENCHMARK(BM_DecodeDeltas);

int main(int argc, char **argv) {
    Core_Init(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Core_Deinit();
    return 0;
}
