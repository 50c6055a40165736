// PNG decoding of one file (HOST_BENCH_IMAGE, made by image-vs-pil.sh with
// PIL so both sides read the same bytes): Image_LoadFromMemory, and the
// same with the pixels taken, as a skin window takes a frame.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/core.h"
#include "docs/image.h"

// The encoded file, read once by ImageBench_Setup and shared by both benchmarks; empty means
// nothing could be read.
static std::string ImageBench_Bytes;

// Returns 0 after marking the run as skipped, and the caller must then return at once. The started
// flag is set even when the read gave nothing, so a later benchmark does not try again but is
// skipped as well.
static int ImageBench_Setup(benchmark::State &state) {
    static bool started = false;
    if (!started) {
        Core_Init(0);
        const char *path = getenv("HOST_BENCH_IMAGE");
        std::ifstream in(path != NULL ? path : "", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        ImageBench_Bytes = bytes.str();
        started = true;
    }
    if (ImageBench_Bytes.empty()) {
        state.SkipWithError("HOST_BENCH_IMAGE names no file");
        return 0;
    }
    return 1;
}

static void BM_ImageDecodePng(benchmark::State &state) {
    if (!ImageBench_Setup(state))
        return;
    Image *image = NULL;
    Image_Create(&image);
    // One Image serves all rounds, so creating and deleting it stays out of the figure and each
    // load replaces the picture before it.
    for (auto _ : state) {
        if (!Image_LoadFromMemory(image, ImageBench_Bytes.data(), (int32_t)ImageBench_Bytes.size()))
            state.SkipWithError("decode failed");
    }
    // The rate counts the compressed bytes of the file, not the decoded pixels.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)ImageBench_Bytes.size());
    Image_Delete(&image);
}
BENCHMARK(BM_ImageDecodePng)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_ImageDecodePngAndPixels(benchmark::State &state) {
    if (!ImageBench_Setup(state))
        return;
    Image *image = NULL;
    Image_Create(&image);
    for (auto _ : state) {
        uint8_t *pixels = NULL;
        int32_t count = 0;
        if (!Image_LoadFromMemory(image, ImageBench_Bytes.data(),
                                  (int32_t)ImageBench_Bytes.size()) ||
            !Image_GetPixels(image, &pixels, &count))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels[count - 1]);
        // The pixels are handed back before the next load, and this is part of the measured time.
        Image_ReleasePixels(image, &pixels, &count);
    }
    Image_Delete(&image);
}
BENCHMARK(BM_ImageDecodePngAndPixels)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
