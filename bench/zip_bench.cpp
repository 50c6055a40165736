// Extraction speed of the zip reader: every entry of the archives that
// bench/zip-vs-unzip.sh made (HOST_BENCH_ZIP_DIR: stored.zip, deflated.zip,
// encrypted.zip) read from the file and delivered to a sink that drops the
// bytes, as `unzip -p` does to /dev/null.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "archive/unzipper.h"
#include "core/core.h"
#include "runtime/config.h"

// Opens an archive, walks its entries and extracts them step by step into ZipBench_Drop, which
// accepts every byte and keeps none. ZipBench_Start prepares the library and the optional password
// before the first archive is opened, and does so once for all the registered archives.
static int ZipBench_Drop(void *context, const void *data, int32_t size, int32_t *accepted) {
    (void)context;
    benchmark::DoNotOptimize(data);
    *accepted = size;
    return 1;
}

static void ZipBench_Start(void) {
    static bool started = false;
    if (started)
        return;
    started = true;
    Core_Init(0);
    Unzipper_Init();
    // This Config is not deleted here; it stays allocated after the function returns.
    static Config *options = NULL;
    Config_Create(&options);
    Unzipper_LoadOptions(options);
    const char *password = getenv("HOST_BENCH_ZIP_PASSWORD");
    // Passing the password through "%s" keeps a percent sign in it from being read as a format.
    if (password != NULL)
        Config_SetOption(options, "Unzipper.Password", "%s", password);
}

static void BM_Extract(benchmark::State &state, const char *name) {
    ZipBench_Start();
    const char *dir = getenv("HOST_BENCH_ZIP_DIR");
    const std::string path = std::string(dir != NULL ? dir : ".") + "/" + name;
    Unzipper *zip = NULL;
    Unzipper_Create(&zip);
    int64_t bytes = 0;
    for (auto _ : state) {
        // Opening is inside the loop, so its cost is part of the measured time.
        if (!Unzipper_OpenFile(zip, path.c_str())) {
            state.SkipWithError("archive does not open");
            break;
        }
        Unzipper_SetOutputSink(zip, ZipBench_Drop, NULL);
        for (int more = Unzipper_FirstEntry(zip); more; more = Unzipper_NextEntry(zip)) {
            int32_t done = 0;
            // The step returns 0 while work remains; once it returns nonzero, done tells success
            // from failure.
            while (!Unzipper_ExtractStep(zip, &done)) {
            }
            if (!done) {
                state.SkipWithError("an entry failed");
                // Leaves only the entry loop, so the archive is still closed below.
                break;
            }
            uint64_t size = 0;
            Unzipper_GetEntryUncompressedSize(zip, &size);
            // Counts the entry's uncompressed size, not what the sink saw: entries of 1000 and 500
            // bytes add 1500 per iteration.
            bytes += (int64_t)size;
        }
        Unzipper_Close(zip);
    }
    state.SetBytesProcessed(bytes);
    Unzipper_Delete(&zip);
}

BENCHMARK_CAPTURE(BM_Extract, stored, "stored.zip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, deflated, "deflated.zip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, encrypted, "encrypted.zip")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
