// JSON reader and writer on a generated catalog-like document (50 MB by
// default, HOST_BENCH_JSON_MB to change), python's json.loads/dumps on the
// same text for comparison, and the heap blocks a 200k-node build takes.
// The *File and *Small rows read the documents bench/gen_bench_docs.py wrote
// (HOST_BENCH_JSON_FILE, HOST_BENCH_JSON_SMALL) and time themselves, so
// bench/json-*-vs-python.sh compares them with python on the same bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/core.h"
#include "docs/json.h"

// The core once per process, whichever benchmark runs first.
static void JsonBench_Core(void) {
    // The flag is needed because rows reach this both directly and through JsonBench_Setup.
    static bool started = false;
    if (!started)
        Core_Init(0);
    started = true;
}

// The generated text and the path of its copy on disk, both filled by JsonBench_Setup. The
// benchmarks only read them, so python and the rows here work on the same bytes.
static std::string Catalog;
static std::string CatalogPath;

// A reader bound to a root of its own, for the rows that keep one.
static void JsonBench_Open(JSON **json, Dictionary **root) {
    Json_Create(json);
    Dictionary_Create(root);
    Json_SetDictionary(*json, *root);
}

// The reader goes before the root it is bound to. Rows that set up the pair by hand close it here
// too.
static void JsonBench_Close(JSON **json, Dictionary **root) {
    Json_Delete(json);
    Dictionary_Delete(root);
}

static void JsonBench_Setup(void) {
    // A filled Catalog marks the setup as done, so the text is generated for the first row that
    // needs it and kept for the rest.
    if (!Catalog.empty())
        return;
    JsonBench_Core();
    const char *megabytes = getenv("HOST_BENCH_JSON_MB");
    // The shift turns mebibytes into bytes: 50 becomes 52428800. The parser is given an int32_t
    // length, so the variable has to stay below 2048. A value that atoi reads as 0 gives an empty
    // catalog list.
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
    // Only the python row reads this copy; the other rows use Catalog in memory.
    FILE *f = fopen(CatalogPath.c_str(), "wb");
    if (f != NULL) {
        fwrite(Catalog.data(), 1, Catalog.size(), f);
        fclose(f);
    }
}

// Every round parses into the same root, so from the second one on the time includes whatever the
// parse does about the tree already there. BM_JsonLoadFile gives each round a new root instead.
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
    JsonBench_Close(&json, &root);
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_JsonWrite(benchmark::State &state) {
    JsonBench_Setup();
    Dictionary *root = NULL;
    JSON *json = NULL;
    Dictionary_Create(&root);
    Json_Create(&json);
    Json_SetDictionary(json, root);
    // Parsed once before the loop, so the rounds measure writing alone.
    Json_ParseBuffer(json, Catalog.data(), (int32_t)Catalog.size());
    int64_t length = 0;
    // The writer is asked for the length first, so that the buffer holds the whole text without
    // growing during the rounds.
    Json_GetWriteLength(json, &length);
    std::string out((size_t)length, '\0');
    for (auto _ : state) {
        int32_t written = 0;
        benchmark::DoNotOptimize(Json_WriteBuffer(json, &out[0], (int32_t)length, &written));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * length);
    JsonBench_Close(&json, &root);
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same document through python's json module, timed inside python.
static void BM_PythonJsonLoadsDumps(benchmark::State &state) {
    JsonBench_Setup();
    for (auto _ : state) {
        // The shell sees the script in double quotes, so the python code keeps to single ones.
        // Both durations are taken inside the script, which leaves the interpreter's start and the
        // reading of the file out. The separators without blanks make python write compact JSON.
        std::string command = "/usr/bin/python3 -c \"import json,time;t=open('" + CatalogPath +
                              "','rb').read();a=time.perf_counter();d=json.loads(t);"
                              "b=time.perf_counter();json.dumps(d,ensure_ascii=True,"
                              "separators=(',',':'));c=time.perf_counter();"
                              "print(b-a,c-b)\"";
        FILE *pipe = popen(command.c_str(), "r");
        double loads = 0, dumps = 0;
        // Anything but two numbers, an error in the script included, ends the run as skipped. The
        // pipe is closed on this path too, but only if it was opened.
        if (pipe == NULL || fscanf(pipe, "%lf %lf", &loads, &dumps) != 2) {
            state.SkipWithError("python3 did not answer");
            if (pipe != NULL)
                pclose(pipe);
            return;
        }
        pclose(pipe);
        // The round's time is loading plus dumping. The counters give each part in milliseconds,
        // so 0.25 seconds of loading shows as 250.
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
        // Taken before the root is created, so the difference also covers the root and the list
        // node. The second reading has to come before the root is deleted.
        Memory_GetStatistics(&before);
        Dictionary *root = NULL;
        Dictionary_Create(&root);
        Dictionary *list = NULL;
        Dictionary_AddList(root, "items", &list, NULL);
        char text[32];
        // Started again each round, so the expected figure below describes one build and not the
        // sum of three.
        textBytes = 0;
        for (int i = 0; i < 200000; i++) {
            int32_t n = snprintf(text, sizeof text, "value %d", i);
            // The terminator is counted with the text: "value 0" adds 8 bytes.
            textBytes += n + 1;
            Dictionary_AddString(list, NULL, text, NULL);
        }
        MemoryStatistics after;
        Memory_GetStatistics(&after);
        blocks = after.BlockCount - before.BlockCount;
        Dictionary_Delete(&root);
    }
    state.counters["heap_blocks"] = (double)blocks;
    // The texts come to 2488890 bytes, so this is 20000 + 121.5, about 20122 blocks. A heap_blocks
    // value far above it means the nodes or texts no longer share blocks as expected.
    state.counters["expected_about"] = 200000.0 / 10 + (double)textBytes / 20480;
}
BENCHMARK(BM_DictionaryBuild200k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Seconds on the monotonic clock, which does not jump when the system time is set. Only the
// difference of two readings has a meaning.
static double JsonBench_Seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// The whole file named by the variable, or false when it is unset or unreadable.
static bool JsonBench_ReadFile(const char *variable, std::string *text) {
    const char *path = getenv(variable);
    if (path == NULL)
        return false;
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return false;
    char block[65536];
    size_t got;
    // Cleared only once the file is open, so a false return leaves the caller's string as it was.
    text->clear();
    while ((got = fread(block, 1, sizeof block, f)) > 0) text->append(block, got);
    fclose(f);
    return true;
}

// One document per line; the benchmark is skipped without the file.
static bool JsonBench_ReadLines(benchmark::State &state, const char *variable,
                                std::vector<std::string> *lines) {
    std::string text;
    if (!JsonBench_ReadFile(variable, &text)) {
        state.SkipWithError("no documents: set HOST_BENCH_JSON_SMALL");
        return false;
    }
    lines->clear();
    size_t start = 0;
    // A line counts only when a line feed ends it: "a\nb\n" gives a and b, while "a\nb" gives a
    // alone. The file must therefore end with a line feed.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines->push_back(text.substr(start, end - start));
    return true;
}

// A fresh root for each round; the round times the parse only.
static void BM_JsonLoadFile(benchmark::State &state) {
    JsonBench_Core();
    std::string text;
    if (!JsonBench_ReadFile("HOST_BENCH_JSON_FILE", &text)) {
        state.SkipWithError("HOST_BENCH_JSON_FILE not set");
        return;
    }
    JSON *json = NULL;
    // One reader serves all rounds and only the root changes.
    Json_Create(&json);
    for (auto _ : state) {
        Dictionary *root = NULL;
        Dictionary_Create(&root);
        Json_SetDictionary(json, root);
        double start = JsonBench_Seconds();
        if (!Json_ParseBuffer(json, text.data(), (int32_t)text.size()))
            state.SkipWithError("parse failed");
        state.SetIterationTime(JsonBench_Seconds() - start);
        // The reader lets go of the root before it is deleted, so it is never left bound to a dead
        // tree.
        Json_SetDictionary(json, NULL);
        Dictionary_Delete(&root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    Json_Delete(&json);
}
BENCHMARK(BM_JsonLoadFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Every small document into the same root, as a client reading replies does.
static void BM_JsonLoadSmall(benchmark::State &state) {
    JsonBench_Core();
    std::vector<std::string> lines;
    if (!JsonBench_ReadLines(state, "HOST_BENCH_JSON_SMALL", &lines))
        return;
    JSON *json = NULL;
    Dictionary *root = NULL;
    JsonBench_Open(&json, &root);
    for (auto _ : state) {
        // One reading spans the whole pass, so the figure is for the full set of documents and not
        // for a single one.
        double start = JsonBench_Seconds();
        for (const std::string &line : lines)
            if (!Json_ParseBuffer(json, line.data(), (int32_t)line.size()))
                state.SkipWithError("parse failed");
        state.SetIterationTime(JsonBench_Seconds() - start);
    }
    JsonBench_Close(&json, &root);
}
BENCHMARK(BM_JsonLoadSmall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Writes the parsed tree into a buffer of its length; the round times the write.
static double JsonBench_TimeWrite(JSON *json, std::string *out) {
    int64_t length = 0;
    Json_GetWriteLength(json, &length);
    // The buffer is sized and filled before the clock starts, which keeps its allocation out of
    // the write time.
    out->assign((size_t)length, '\0');
    int32_t written = 0;
    double start = JsonBench_Seconds();
    int32_t ok = Json_WriteBuffer(json, &(*out)[0], (int32_t)length, &written);
    double seconds = JsonBench_Seconds() - start;
    // -1.0 stands for failure, as no real duration is negative, and callers test for a value below
    // zero. A write that ends at another length than Json_GetWriteLength announced fails as well.
    return ok && written == length ? seconds : -1.0;
}

static void BM_JsonWriteFile(benchmark::State &state) {
    JsonBench_Core();
    std::string text, out;
    if (!JsonBench_ReadFile("HOST_BENCH_JSON_FILE", &text)) {
        state.SkipWithError("HOST_BENCH_JSON_FILE not set");
        return;
    }
    JSON *json = NULL;
    Dictionary *root = NULL;
    JsonBench_Open(&json, &root);
    // The tree is built once, outside the rounds, and each round writes it again.
    Json_ParseBuffer(json, text.data(), (int32_t)text.size());
    for (auto _ : state) {
        double seconds = JsonBench_TimeWrite(json, &out);
        if (seconds < 0)
            state.SkipWithError("write failed");
        state.SetIterationTime(seconds);
    }
    // The size of the buffer from the last round, which is the announced length of the compared
    // text.
    state.counters["written_bytes"] = (double)out.size();
    JsonBench_Close(&json, &root);
}
BENCHMARK(BM_JsonWriteFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

static void BM_JsonWriteSmall(benchmark::State &state) {
    JsonBench_Core();
    std::vector<std::string> lines;
    if (!JsonBench_ReadLines(state, "HOST_BENCH_JSON_SMALL", &lines))
        return;
    JSON *json = NULL;
    Dictionary *root = NULL;
    JsonBench_Open(&json, &root);
    // Kept across documents, so its storage can be used again by the next one.
    std::string out;
    for (auto _ : state) {
        double total = 0;
        for (const std::string &line : lines) {
            // Each document has to be parsed before it can be written, but only the seconds
            // returned by JsonBench_TimeWrite enter the total.
            Json_ParseBuffer(json, line.data(), (int32_t)line.size());
            double seconds = JsonBench_TimeWrite(json, &out);
            if (seconds < 0)
                state.SkipWithError("write failed");
            total += seconds;
        }
        state.SetIterationTime(total);
    }
    JsonBench_Close(&json, &root);
}
BENCHMARK(BM_JsonWriteSmall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Heap blocks and bytes a load of 200k nodes takes: 20k objects of ten nodes
// each (the object, six members and three list items).
static void BM_JsonLoadAllocations(benchmark::State &state) {
    JsonBench_Core();
    std::string text = "{\"items\":[";
    char item[256];
    for (int i = 0; i < 20000; i++) {
        // Object 2 reads id 2, name "value 2" and size 74. The numbers and names differ from
        // object to object, while the tags are the same three everywhere.
        snprintf(item, sizeof item,
                 "%s{\"id\":%d,\"name\":\"value %d\",\"ok\":true,\"size\":%d,\"parent\":null,"
                 "\"tags\":[\"a\",\"b\",\"c\"]}",
                 i == 0 ? "" : ",", i, i, i * 37);
        text += item;
    }
    text += "]}";
    JSON *json = NULL;
    Json_Create(&json);
    for (auto _ : state) {
        Dictionary *root = NULL;
        Dictionary_Create(&root);
        Json_SetDictionary(json, root);
        MemoryStatistics before, after;
        // Read after the root was created, so the counters show what the parse itself added;
        // BM_DictionaryBuild200k counts its root in.
        Memory_GetStatistics(&before);
        if (!Json_ParseBuffer(json, text.data(), (int32_t)text.size()))
            state.SkipWithError("parse failed");
        // The second reading comes while the tree is still alive, since deleting it first would
        // hide what the load holds.
        Memory_GetStatistics(&after);
        state.counters["heap_blocks"] = (double)(after.BlockCount - before.BlockCount);
        state.counters["heap_bytes"] = (double)(after.BytesInUse - before.BytesInUse);
        Json_SetDictionary(json, NULL);
        Dictionary_Delete(&root);
    }
    Json_Delete(&json);
}
BENCHMARK(BM_JsonLoadAllocations)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
