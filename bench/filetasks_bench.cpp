// The file task types as a workflow runs them, start to completion: FileHash
// (SHA-256) and FileCopy of the file bench/filetasks-vs-coreutils.sh made
// (HOST_BENCH_FILETASKS_FILE), the copy into HOST_BENCH_FILETASKS_DIR.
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

// Both benchmarks call this first; the static flag lets the services start once per process.
static void FileTasksBench_Start(void) {
    static bool started = false;
    if (started)
        return;
    started = true;
    HostServices_Start(0, NULL);
    const TaskInterface *type = NULL;
    // The task types are registered only if FileCopy is not known yet, so they are not registered
    // twice when the services already did it.
    if (!Workflow_FindTaskType("FileCopy", &type))
        TaskTypes_Start();
}

// The context is the address of the done variable in FileTasksBench_Run. It receives 1 or -1, so
// that 0 can go on meaning still running.
static int FileTasksBench_OnDone(Workflow *workflow, void *context, Dictionary *result) {
    (void)workflow;
    int32_t successful = 0;
    Dictionary_GetBoolean(result, "successful", &successful);
    *(int *)context = successful ? 1 : -1;
    return 1;
}

// One run of the task "main" of the definition, the main thread's queues
// pumped until it completed; 1 when it succeeded.
static int FileTasksBench_Run(const std::string &json) {
    Workflow *workflow = NULL;
    Workflow_Create(&workflow);
    Workflow_RegisterBuiltinTaskHandlers(workflow);
    Workflow_LoadText(workflow, json.c_str(), (int32_t)json.size());
    // 0 while running, 1 on success, -1 on failure. If the task cannot be started the loop is
    // skipped, and a value still at 0 is reported as a failure.
    int done = 0;
    if (Workflow_RunTask(workflow, "main", NULL, &done, FileTasksBench_OnDone)) {
        while (done == 0) {
            NotificationCenter_Process();
            EventQueue_Process();
            // The second check spares a finished run one more sleep of 100 microseconds, which
            // would count in its time.
            if (done == 0)
                usleep(100);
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

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer.
static std::string FileTasksBench_Env(const char *name) {
    const char *value = getenv(name);
    return value != NULL ? value : "";
}

static int64_t FileTasksBench_Size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : 0;
}

static void BM_FileHashSha256(benchmark::State &state) {
    FileTasksBench_Start();
    const std::string file = FileTasksBench_Env("HOST_BENCH_FILETASKS_FILE");
    // The path is pasted into the JSON text as it is, so it must hold no quotes or backslashes.
    const std::string json =
        "{\"main\": {\"type\": \"FileHash\", \"algorithm\": \"sha256\", "
        "\"path\": \"" +
        file + "\"}}";
    for (auto _ : state) {
        if (!FileTasksBench_Run(json)) {
            state.SkipWithError("the hash failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * FileTasksBench_Size(file));
}
// Wall-clock time, because the main thread sleeps between its passes and its CPU time would leave
// those waits out.
BENCHMARK(BM_FileHashSha256)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

static void BM_FileCopy(benchmark::State &state) {
    FileTasksBench_Start();
    const std::string file = FileTasksBench_Env("HOST_BENCH_FILETASKS_FILE");
    const std::string target = FileTasksBench_Env("HOST_BENCH_FILETASKS_DIR") + "/ours.bin";
    const std::string json = "{\"main\": {\"type\": \"FileCopy\", \"sourcePath\": \"" + file +
                             "\", \"targetPath\": \"" + target + "\"}}";
    for (auto _ : state) {
        if (!FileTasksBench_Run(json)) {
            state.SkipWithError("the copy failed");
            break;
        }
        // The copy is removed off the clock, so the next round creates its target anew and no copy
        // stays behind after the last one.
        state.PauseTiming();
        unlink(target.c_str());
        state.ResumeTiming();
    }
    // The size is that of the source, as the copy is already gone here.
    state.SetBytesProcessed(state.iterations() * FileTasksBench_Size(file));
}
BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
