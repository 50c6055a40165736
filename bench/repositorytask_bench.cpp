// The RepositorySync task as a workflow runs it, start to completion: a fresh
// install of version 1.0 of the repository "game" that
// bench/repository-task-vs-rsync.sh published and serves
// (HOST_BENCH_REPO_BASE, the server's base URL) into HOST_BENCH_REPO_DIR/tree,
// its metafile beside it; both are removed before each run so every run
// installs the whole tree. HOST_BENCH_REPO_REQUESTS sets "requests",
// HOST_BENCH_REPO_SYSTEMBUFFER=1 writes through the page cache.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/services.h"
#include "core/core.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "workflow/tasktypes.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

static const char *RepoBench_Env(const char *name) {
    const char *value = getenv(name);
    return value != NULL ? value : "";
}

static int RepoBench_Start(const char *dir) {
    static int started = 0;
    if (started)
        return started == 1;
    started = -1;
    HostServices_Start(0, NULL);
    if (!WorkflowApp_Create("host"))
        return 0;
    Config *config = NULL;
    if (!WorkflowApp_GetConfig(&config))
        return 0;
    char lock[PATH_MAX];
    snprintf(lock, sizeof(lock), "%s/lock/", dir);
    mkdir(lock, 0755);
    Config_SetOption(config, "Storage.LockDirectory", "%s", lock);
    // Written through (no page cache) unless the run asks for the system's.
    if (RepoBench_Env("HOST_BENCH_REPO_SYSTEMBUFFER")[0] == '1')
        Config_SetOption(config, "storage.systemBuffer", "%s", "true");
    // The documents are served unsigned over plain http.
    Authenticate_Disable();
    const TaskInterface *type = NULL;
    if (!Workflow_FindTaskType("RepositorySync", &type))
        TaskTypes_Start();
    started = 1;
    return 1;
}

static int RepoBench_OnDone(Workflow *workflow, void *context, Dictionary *result) {
    (void)workflow;
    int32_t successful = 0;
    Dictionary_GetBoolean(result, "successful", &successful);
    *(int *)context = successful ? 1 : -1;
    return 1;
}

// One run of the task "main", the main tick stepped without pause until it
// completed; 1 when it succeeded.
static int RepoBench_Run(const char *json) {
    Workflow *workflow = NULL;
    Workflow_Create(&workflow);
    Workflow_RegisterBuiltinTaskHandlers(workflow);
    Workflow_LoadText(workflow, json, (int32_t)strlen(json));
    int done = 0;
    if (Workflow_RunTask(workflow, "main", NULL, &done, RepoBench_OnDone)) {
        while (done == 0) WorkflowApp_Process();
    }
    // What the run still queued goes before its workflow.
    while (NotificationCenter_GetPendingFireCount() > 0 || EventQueue_GetPendingCount(NULL) > 0)
        WorkflowApp_Process();
    Class_Release(&workflow);
    return done == 1;
}

static int RepoBench_RemoveEntry(const char *path, const struct stat *st, int flag,
                                 struct FTW *ftw) {
    (void)st, (void)flag, (void)ftw;
    remove(path);
    return 0;
}

static void RepoBench_RemoveTree(const char *path) {
    nftw(path, RepoBench_RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

static int64_t RepoBench_TreeBytes = 0;

static int RepoBench_AddEntry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
    (void)path, (void)ftw;
    if (flag == FTW_F && S_ISREG(st->st_mode))
        RepoBench_TreeBytes += (int64_t)st->st_size;
    return 0;
}

static int64_t RepoBench_Bytes(const char *path) {
    RepoBench_TreeBytes = 0;
    nftw(path, RepoBench_AddEntry, 16, FTW_PHYS);
    return RepoBench_TreeBytes;
}

static void BM_RepositorySyncInstall(benchmark::State &state) {
    const char *base = RepoBench_Env("HOST_BENCH_REPO_BASE");
    const char *dir = RepoBench_Env("HOST_BENCH_REPO_DIR");
    const char *requests = RepoBench_Env("HOST_BENCH_REPO_REQUESTS");
    if (requests[0] == 0)
        requests = "8";
    if (!RepoBench_Start(dir)) {
        state.SkipWithError("the application did not start");
        return;
    }
    char tree[PATH_MAX], metafile[PATH_MAX];
    snprintf(tree, sizeof(tree), "%s/tree", dir);
    snprintf(metafile, sizeof(metafile), "%s/tree.json", dir);
    static char json[4 * PATH_MAX];
    const int length =
        snprintf(json, sizeof(json),
                 "{\"main\": {\"type\": \"RepositorySync\", \"repository\": \"game\", "
                 "\"metafile\": \"%s\", \"alias\": \"%salias.json\", \"catalog\": "
                 "\"%s1.0/catalog.json\", \"local\": {\"type\": \"file\", \"path\": \"%s/\"}, "
                 "\"requests\": %s}}",
                 metafile, base, base, tree, requests);
    if (length < 0 || length >= (int)sizeof(json)) {
        state.SkipWithError("the paths are too long");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RepoBench_RemoveTree(tree);
        unlink(metafile);
        sync();  // the last run's dirty pages are not this run's to write
        state.ResumeTiming();
        if (!RepoBench_Run(json)) {
            state.SkipWithError("the install failed");
            break;
        }
        state.PauseTiming();
        bytes += RepoBench_Bytes(tree);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
}
// One install a repetition: the script takes the median.
BENCHMARK(BM_RepositorySyncInstall)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

BENCHMARK_MAIN();
