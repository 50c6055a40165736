// Extraction speed of the "Unzip" task type: one workflow task extracts
// HOST_BENCH_UNZIP_DIR/archive.zip into a fresh folder there, its steps
// driven by main ticks run back to back, as bench/unzip-task-vs-unzip.sh
// times `unzip -d` on the same archive.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "app/services.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "workflow/unziptask.h"
#include "workflow/workflow.h"

// Runs a one-task workflow per iteration and pumps the main-thread queues until it ends. Two
// callbacks report back: UnzipBench_OnRunDone sets the file-wide flag that stops the pump, and
// UnzipBench_OnComplete stores the task's success through its context pointer, a local of
// BM_UnzipTask. Both values have to be cleared before a run starts, or the previous result would
// be taken for the new one.
static int UnzipBench_Done = 0;

static int UnzipBench_OnRunDone(Workflow *workflow, void *context, Dictionary *result) {
    (void)workflow, (void)context, (void)result;
    UnzipBench_Done = 1;
    return 1;
}

static int UnzipBench_OnComplete(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info) {
    (void)type, (void)name, (void)sender;
    int32_t successful = 0;
    // A notification without a dictionary leaves the value at 0, so it counts as a failure.
    if (info != NULL)
        Dictionary_GetBoolean(info, "successful", &successful);
    *(int *)context = successful;
    return 1;
}

static void BM_UnzipTask(benchmark::State &state) {
    // The library may call this function more than once, as with repetitions; the services start
    // only on the first call.
    static bool started = false;
    if (!started) {
        started = true;
        HostServices_Start(0, "unzipper");
    }
    const char *dir = getenv("HOST_BENCH_UNZIP_DIR");
    const std::string base = dir != NULL ? dir : ".";
    const std::string archive = base + "/archive.zip", output = base + "/task-out";
    const std::string json = "{\"U\":{\"type\":\"Unzip\",\"path\":\"" + archive +
                             "\",\"outputDirectory\":\"" + output + "\"}}";
    const char *bytesText = getenv("HOST_BENCH_UNZIP_BYTES");
    // Unset, the size is 0: times are still measured, but the byte rate reads zero.
    const int64_t total = bytesText != NULL ? strtoll(bytesText, NULL, 10) : 0;
    int64_t bytes = 0, ticks = 0;
    int successful = 0;
    NotificationCenter_AddObserver("Task", "Complete", &successful, UnzipBench_OnComplete);
    for (auto _ : state) {
        // Deleting the last output and building the workflow stay outside the measured time.
        state.PauseTiming();
        std::error_code error;
        std::filesystem::remove_all(output, error);
        Workflow *workflow = NULL;
        Workflow_Create(&workflow);
        Workflow_AddTaskHandler(workflow, &UnzipTaskInterface);
        Workflow_LoadText(workflow, json.c_str(), (int32_t)json.size());
        UnzipBench_Done = 0;
        successful = 0;
        state.ResumeTiming();
        Workflow_RunTask(workflow, "U", NULL, NULL, UnzipBench_OnRunDone);
        // The loop never sleeps, so ticks counts passes, not elapsed time; 3000 passes over 3
        // iterations report 1000.
        while (!UnzipBench_Done) {
            NotificationCenter_Process();
            EventQueue_Process();
            ticks++;
        }
        state.PauseTiming();
        if (!successful)
            state.SkipWithError("the task failed");
        Class_Release(&workflow);
        NotificationCenter_Process();
        bytes += total;
        state.ResumeTiming();
    }
    // The observer holds the address of a local, so it must go before this function returns.
    NotificationCenter_RemoveObserver("Task", "Complete", &successful, UnzipBench_OnComplete);
    state.SetBytesProcessed(bytes);
    state.counters["ticks"] = benchmark::Counter((double)ticks, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_UnzipTask)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
