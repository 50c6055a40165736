// String_Expand of a typical path with three macros: one built-in and two
// from a resolver.
#include <benchmark/benchmark.h>
#include <string.h>

#include "core/core.h"
#include "core/macro.h"

// Resolver for the two names the path asks for. Any other name gets 0, so Lower is left to
// String_Expand itself.
static int BenchResolve(void *, const char *name, char *value, int32_t) {
    if (strcmp(name, "AppDataDir") == 0) {
        strcpy(value, "/home/user/.local/share/orbit");
        return 1;
    }
    if (strcmp(name, "ProductId") == 0) {
        strcpy(value, "game-client");
        return 1;
    }
    return 0;
}

static void BM_ExpandPath(benchmark::State &state) {
    const char *path = "{AppDataDir}/{Lower:CACHE}/{ProductId}/pieces/data.bin";
    char buffer[320];
    for (auto _ : state) {
        // The expansion works in place, so the template is copied back each round; otherwise later
        // rounds would find no macros left to expand.
        strcpy(buffer, path);
        String_Expand(buffer, sizeof(buffer), NULL, BenchResolve);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpandPath);

// Its own main, because Core_Init has to run before the first benchmark.
int main(int argc, char **argv) {
    Core_Init(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
