// Formatter against glibc snprintf on typical log lines, and the wildcard
// matcher on a pattern that makes a naive recursive matcher backtrack.
#include "core/text.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>

// Prints "Storage.0012AB40 - read piece 17: 65536 bytes (ok)". BM_SnprintfLogLine uses the same
// format and arguments; change both together or the comparison no longer holds.
static void BM_FormatLogLine(benchmark::State &state) {
    char buffer[256];
    for (auto _ : state) {
        int32_t length =
            String_Print(buffer, sizeof(buffer), "%s.%08X - read piece %u: %d bytes (%s)",
                         "Storage", 0x12AB40u, 17u, 65536, "ok");
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_FormatLogLine);

static void BM_SnprintfLogLine(benchmark::State &state) {
    char buffer[256];
    for (auto _ : state) {
        int length = snprintf(buffer, sizeof(buffer), "%s.%08X - read piece %u: %d bytes (%s)",
                              "Storage", 0x12AB40u, 17u, 65536, "ok");
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(BM_SnprintfLogLine);

static void BM_FormatFloat(benchmark::State &state) {
    char buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            String_Print(buffer, sizeof(buffer), "%.3f %g", 1234.5678, 0.000123));
}
BENCHMARK(BM_FormatFloat);

static void BM_SnprintfFloat(benchmark::State &state) {
    char buffer[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), "%.3f %g", 1234.5678, 0.000123));
}
BENCHMARK(BM_SnprintfFloat);

static void BM_FormatJsonString(benchmark::State &state) {
    char buffer[512];
    // Backslashes, quotes, a line feed and two-byte UTF-8 letters give %js a mix of characters to
    // handle. The t ends the hex escape before it; a letter from a to f there would be read as
    // part of it.
    const char *text = "C:\\Program Files\\Orbit \"Host\"\n\xC3\xA9t\xC3\xA9";
    for (auto _ : state)
        benchmark::DoNotOptimize(String_Print(buffer, sizeof(buffer), "{\"path\":\"%js\"}", text));
}
BENCHMARK(BM_FormatJsonString);

// The text is a run of a's closed by a c, while the pattern must end in b. No match exists, so a
// naive matcher would try every placing of the stars before giving up.
static void BM_MatchPatternBacktracking(benchmark::State &state) {
    std::string text((size_t)state.range(0), 'a');
    text += 'c';
    for (auto _ : state) benchmark::DoNotOptimize(String_MatchPattern(text.c_str(), "*a*a*a*b"));
    state.SetComplexityN(state.range(0));
}
// Runs at 16, 64, 256, 1024 and 4096 letters, from which the library fits a growth curve.
BENCHMARK(BM_MatchPatternBacktracking)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

// Only the last of the three patterns fits the name, and only with case ignored.
static void BM_MatchPatternList(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(String_MatchPatternListNoCase("Setup.EXE", "*.dll; *.sys; *.exe"));
}
BENCHMARK(BM_MatchPatternList);

BENCHMARK_MAIN();
