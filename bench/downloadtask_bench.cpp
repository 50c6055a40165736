// The Download task as a workflow runs it, start to completion: the URL
// bench/download-task-vs-curl.sh serves (HOST_BENCH_DOWNLOAD_URL) into the
// file HOST_BENCH_DOWNLOAD_OUT, removed before each run so none resumes (the
// last one stays for the script to compare).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/services.h"
#include "core/core.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "workflow/tasktypes.h"
#include "workflow/workflow.h"

static void DownloadBench_Start(void) {
    static bool started = false;
    if (started)
        return;
    started = true;
    HostServices_Start(0, NULL);
    const TaskInterface *type = NULL;
    if (!Workflow_FindTaskType("Download", &type))
        TaskTypes_Start();
}

static int DownloadBench_OnDone(Workflow *workflow, void *context, Dictionary *result) {
    (void)workflow;
    int32_t successful = 0;
    Dictionary_GetBoolean(result, "successful", &successful);
    *(int *)context = successful ? 1 : -1;
    return 1;
}

// One run of the task "main" of the definition, the main thread's queues
// pumped without pause (the transfer moves on their ticks) until it
// completed; 1 when it succeeded.
static int DownloadBench_Run(const std::string &json) {
    Workflow *workflow = NULL;
    Workflow_Create(&workflow);
    Workflow_RegisterBuiltinTaskHandlers(workflow);
    Workflow_LoadText(workflow, json.c_str(), (int32_t)json.size());
    int done = 0;
    if (Workflow_RunTask(workflow, "main", NULL, &done, DownloadBench_OnDone)) {
        while (done == 0) {
            NotificationCenter_Process();
            EventQueue_Process();
        }
    }
    // What the run still queued goes before its workflow.
    while (NotificationCenter_GetPendingFireCount() > 0 || EventQueue_GetPendingCount(NULL) > 0) {
        NotificationCenter_Process();
        EventQueue_Process();
    }
    Class_Release(&workflow);
    return done == 1;
}

static std::string DownloadBench_Env(const char *name) {
    const char *value = getenv(name);
    return value != NULL ? value : "";
}

static int64_t DownloadBench_Size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : 0;
}

static void BM_Download(benchmark::State &state) {
    DownloadBench_Start();
    const std::string url = DownloadBench_Env("HOST_BENCH_DOWNLOAD_URL");
    const std::string out = DownloadBench_Env("HOST_BENCH_DOWNLOAD_OUT");
    const std::string json = "{\"main\": {\"type\": \"Download\", \"url\": \"" + url +
                             "\", \"outputPath\": \"" + out + "\"}}";
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
        if (!DownloadBench_Run(json)) {
            state.SkipWithError("the download failed");
            break;
        }
        bytes += DownloadBench_Size(out);
    }
    state.SetBytesProcessed(bytes);
}
// One download a repetition, five of them: the script takes the median.
BENCHMARK(BM_Download)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

BENCHMARK_MAIN();
