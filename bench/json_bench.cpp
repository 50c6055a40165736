// JSON reader and writer on a generated catalog-like document (50 MB by
// default, HOST_BENCH_JSON_MB to change), python's json.loads/dumps on the
// same text for comparison, and the heap blocks a 200k-node build takes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "core/dictionary.h"
#include "core/core.h"
#include "docs/json.h"

static std::string Catalog;
static std::string CatalogPath;

static void JsonBench_Setup(void) {
    if (!Catalog.empty())
        return;
    Core_Init(0);
    const char *megabytes = getenv("HOST_BENCH_JSON_MB");
    size_t want = (size_t)(megabytes != NULL ? atoi(megabytes) : 50) << 20;
    Catalog = "{\"catalog\":[";
    char item[512];
    for (int i = 0; Catalog.size() < want; i++) {
        snprintf(item, sizeof item,
                 "%s{\"id\":%d,\"name\":\"Item %d \\u00e9\\ud83d\\ude00\",\"price\":%d.%02d,"
                 "\"tags\":[\"a\",\"b\",\"c\"],\"available\":%s,\"parent\":null,"
                 "\"description\":\"A line of text with \\\"quotes\\\" and a tab\\t.\"}",
                 i == 0 ? "" : ",", i, i, i % 1000, i % 100, i % 3 ? "true" : "false");
        Catalog += item;
    }
    Catalog += "]}";
    CatalogPath = "/tmp/host-json-bench.json";
    FILE *f = fopen(CatalogPath.c_str(), "wb");
    if (f != NULL) {
        fwrite(Catalog.data(), 1, Catalog.size(), f);
        fclose(f);
    }
}

static void BM_JsonParse(benchmark::State &state) {
    JsonBench_Setup();
    Dictionary *root = NULL;
    JSON *json = NULL;
    Dictionary_Create(&root);
    Json_Create(&json);
    Json_SetDictionary(json, root);
    for (auto _ : state)
        benchmark::DoNotOptimize(Json_ParseBuffer(json, Catalog.data(), (int32_t)Catalog.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Catalog.size());
    Json_Delete(&json);
    Dictionary_Delete(&root);
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_JsonWrite(benchmark::State &state) {
    JsonBench_Setup();
    Dictionary *root = NULL;
    JSON *json = NULL;
    Dictionary_Create(&root);
    Json_Create(&json);
    Json_SetDictionary(json, root);
    Json_ParseBuffer(json, Catalog.data(), (int32_t)Catalog.size());
    int64_t length = 0;
    Json_GetWriteLength(json, &length);
    std::string out((size_t)length, '\0');
    for (auto _ : state) {
        int32_t written = 0;
        benchmark::DoNotOptimize(Json_WriteBuffer(json, &out[0], (int32_t)length, &written));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * length);
    Json_Delete(&json);
    Dictionary_Delete(&root);
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same document through python's json module, timed inside python.
static void BM_PythonJsonLoadsDumps(benchmark::State &state) {
    JsonBench_Setup();
    for (auto _ : state) {
        std::string command = "/usr/bin/python3 -c \"import json,time;t=open('" + CatalogPath +
                              "','rb').read();a=time.perf_counter();d=json.loads(t);"
                              "b=time.perf_counter();json.dumps(d,ensure_ascii=True,"
                              "separators=(',',':'));c=time.perf_counter();"
                              "print(b-a,c-b)\"";
        FILE *pipe = popen(command.c_str(), "r");
        double loads = 0, dumps = 0;
        if (pipe == NULL || fscanf(pipe, "%lf %lf", &loads, &dumps) != 2) {
            state.SkipWithError("python3 did not answer");
            if (pipe != NULL)
                pclose(pipe);
            return;
        }
        pclose(pipe);
        state.SetIterationTime(loads + dumps);
        state.counters["loads_ms"] = loads * 1000;
        state.counters["dumps_ms"] = dumps * 1000;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)Catalog.size());
}
BENCHMARK(BM_PythonJsonLoadsDumps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// 200k nodes under one List: heap blocks taken stay near nodes/10 plus the
// text bytes / 20480 thanks to the pools.
static void BM_DictionaryBuild200k(benchmark::State &state) {
    JsonBench_Setup();
    int64_t blocks = 0, textBytes = 0;
    for (auto _ : state) {
        MemoryStatistics before;
        Memory_GetStatistics(&before);
        Dictionary *root = NULL;
        Dictionary_Create(&root);
        Dictionary *list = NULL;
        Dictionary_AddList(root, "items", &list, NULL);
        char text[32];
        textBytes = 0;
        for (int i = 0; i < 200000; i++) {
            int32_t n = snprintf(text, sizeof text, "value %d", i);
            textBytes += n + 1;
            Dictionary_AddString(list, NULL, text, NULL);
        }
        MemoryStatistics after;
        Memory_GetStatistics(&after);
        blocks = after.BlockCount - before.BlockCount;
        Dictionary_Delete(&root);
    }
    state.counters["heap_blocks"] = (double)blocks;
    state.counters["expected_about"] = 200000.0 / 10 + (double)textBytes / 20480;
}
BENCHMARK(BM_DictionaryBuild200k)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
