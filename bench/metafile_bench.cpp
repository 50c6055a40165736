// Loading a published metafile: the JSON text decoded as a fetched or read
// document is (a signed document tried first, then plain JSON in 32 KiB
// pieces) into a fresh tree and validated, which builds the file list (names hashed, offsets
// grouped) and the piece list (every digest decoded). bench/metafile-vs-python.sh runs it beside
// python's json.loads of the same bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "docs/json.h"
#include "repository/asyncjson.h"
#include "repository/metafile-private.h"
#include "repository/metafile.h"

static double MetaBench_Seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static bool MetaBench_ReadFile(const char *variable, std::string *text) {
    const char *path = getenv(variable);
    FILE *f = path != NULL ? fopen(path, "rb") : NULL;
    if (f == NULL)
        return false;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0) text->append(block, got);
    fclose(f);
    return true;
}

static void BM_MetafileLoadValidate(benchmark::State &state) {
    static bool started = false;
    if (!started)
        Core_Init(0);
    started = true;
    std::string text;
    if (!MetaBench_ReadFile("HOST_BENCH_METAFILE", &text)) {
        state.SkipWithError("HOST_BENCH_METAFILE not set");
        return;
    }
    JSON *json = NULL;
    MetaFile *meta = NULL;
    Json_Create(&json);
    MetaFile_Create(&meta);
    for (auto _ : state) {
        Dictionary *root = NULL;
        Dictionary_Create(&root);
        // As a document's tree is set up to take a whole metafile.
        Dictionary_SetPoolChunkCount(root, ASYNCJSON_POOLCHUNK);
        Json_SetDictionary(json, root);
        uint32_t code = 0, codeEx = 0;
        double start = MetaBench_Seconds();
        if (!AsyncJson_Decode(json, (const uint8_t *)text.data(), (int64_t)text.size(), 0, 0, &code,
                              &codeEx) ||
            !MetaFile_Validate(meta, root, &code, &codeEx))
            state.SkipWithError("metafile refused");
        state.SetIterationTime(MetaBench_Seconds() - start);
        state.counters["files"] = meta->Files->Count;
        MetaFile_Reset(meta);
        Json_SetDictionary(json, NULL);
        Dictionary_Delete(&root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    MetaFile_Delete(&meta);
    Json_Delete(&json);
}
BENCHMARK(BM_MetafileLoadValidate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
