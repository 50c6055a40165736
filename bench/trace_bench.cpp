// A trace line of a category that is not verbose, heard by its owner's
// printer (so the line would be written if it were enabled): formatted
// unconditionally (Trace_Print), behind a verbose lookup per call (as the
// net printers were), and behind the guard (TRACE_PRINT).
#include "core/core.h"

#include <benchmark/benchmark.h>

namespace {

int32_t LinesHeard = 0;

void Discard(void *, const char *, ...) {
    LinesHeard++;
}

void Trace_Prepare(TraceContext *trace) {
    *trace = {};
    trace->PrintFunction = Discard;
    Trace_SetDefaults(trace, "WebGetRequest", trace);
}

const char *Url = "https://downloads.example.com/content/pack-0001/manifest.json";

}  // namespace

static void BM_TraceLine_FormattedAlways(benchmark::State &state) {
    TraceContext trace;
    Trace_Prepare(&trace);
    int32_t heard = LinesHeard;
    int32_t phase = 3;
    for (auto _ : state) {
        Trace_Print(&trace, 0, "Phase change - %s > %s (%.2f) [%s] %d/%d", "Lookup", "Connect",
                    0.25, Url, phase, 12);
        benchmark::ClobberMemory();
    }
    // Lines that reached the printer per call: 1 formatted, 0 skipped.
    state.counters["heard"] =
        benchmark::Counter(LinesHeard - heard, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TraceLine_FormattedAlways);

static void BM_TraceLine_VerboseLookupPerLine(benchmark::State &state) {
    TraceContext trace;
    Trace_Prepare(&trace);
    int32_t heard = LinesHeard;
    int32_t phase = 3;
    for (auto _ : state) {
        int32_t level = 0;
        if (trace.Forced || Debug_IsVerbose("WebGetRequest", &level))
            Trace_Print(&trace, 0, "Phase change - %s > %s (%.2f) [%s] %d/%d", "Lookup", "Connect",
                        0.25, Url, phase, 12);
        benchmark::ClobberMemory();
    }
    // Lines that reached the printer per call: 1 formatted, 0 skipped.
    state.counters["heard"] =
        benchmark::Counter(LinesHeard - heard, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TraceLine_VerboseLookupPerLine);

static void BM_TraceLine_Guarded(benchmark::State &state) {
    TraceContext trace;
    Trace_Prepare(&trace);
    int32_t heard = LinesHeard;
    int32_t phase = 3;
    for (auto _ : state) {
        TRACE_PRINT(&trace, 0, "Phase change - %s > %s (%.2f) [%s] %d/%d", "Lookup", "Connect",
                    0.25, Url, phase, 12);
        benchmark::ClobberMemory();
    }
    // Lines that reached the printer per call: 1 formatted, 0 skipped.
    state.counters["heard"] =
        benchmark::Counter(LinesHeard - heard, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TraceLine_Guarded);

int main(int argc, char **argv) {
    Core_Init(0);
    // A verbose list like a developer's: other categories on, this one not.
    Debug_ParseVerbose("host --verbose=Json,Storage*,3Repository,!WebGetRequest");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Debug_FreeVerbose();
    Core_Deinit();
    return 0;
}
