// Decoding deltas, two ways.
// As a benchmark: the deltas of a folder of pairs written by
// tools/publish/vcdiff_transcode.py --pairs (VCDIFF_BENCH_DIR), all of them per
// iteration, in target bytes per second, in memory.
// As a command, `vcdiff_bench --decode SOURCE DELTAS TARGET`: one large file
// rebuilt as `xdelta3 -d -s SOURCE TWIN TARGET` rebuilds it, reading the
// source and the deltas and writing the target, for
// bench/vcdiff-vs-xdelta3.sh. DELTAS starts with the largest window's target
// size, then holds each window's delta after its length (both 4 bytes, little
// endian); every window reads the whole source and writes its target after
// the previous one's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchfiles.h"
#include "core/core.h"
#include "repository/vcdiff.h"

namespace {

struct Pair {
    std::string source, delta;
    size_t targetSize;
};

std::vector<Pair> LoadPairs() {
    const char *dir = getenv("VCDIFF_BENCH_DIR");
    std::vector<Pair> pairs;
    if (dir == NULL)
        return pairs;
    std::ifstream list(std::string(dir) + "/pairs.txt");
    std::string name;
    while (std::getline(list, name)) {
        std::string base = std::string(dir) + "/" + name;
        pairs.push_back({Bench_ReadFile(base + ".source"), Bench_ReadFile(base + ".delta"),
                         Bench_ReadFile(base + ".target").size()});
    }
    return pairs;
}

void BM_DecodeDeltas(benchmark::State &state) {
    std::vector<Pair> pairs = LoadPairs();
    if (pairs.empty()) {
        state.SkipWithError("VCDIFF_BENCH_DIR names no folder of pairs");
        return;
    }
    size_t largest = 0, total = 0;
    for (const Pair &p : pairs) {
        largest = p.targetSize > largest ? p.targetSize : largest;
        total += p.targetSize;
    }
    std::vector<uint8_t> target(largest);
    VCDiffDecoder *decoder = NULL;
    VCDiffDecoder_Create(&decoder);
    for (auto _ : state) {
        for (const Pair &p : pairs) {
            VCDiffDecoder_SetDelta(decoder, p.delta.data(), (int32_t)p.delta.size());
            VCDiffDecoder_SetSource(decoder, p.source.data(), (int32_t)p.source.size());
            int32_t position = 0;
            if (!VCDiffDecoder_DecodeWindowHeader(decoder) ||
                !VCDiffDecoder_DecodeWindow(decoder, target.data(), (int32_t)p.targetSize,
                                            &position)) {
                state.SkipWithError("a delta did not decode");
                break;
            }
            benchmark::DoNotOptimize(target.data());
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
    VCDiffDecoder_Delete(&decoder);
}

// The whole file at path into *out (malloc'd, *length bytes).
int Decode_ReadWhole(const char *path, uint8_t **out, size_t *length) {
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    uint8_t *data = (uint8_t *)malloc(st.st_size > 0 ? (size_t)st.st_size : 1);
    size_t got = 0;
    while (got < (size_t)st.st_size) {
        ssize_t n = read(fd, data + got, (size_t)st.st_size - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got != (size_t)st.st_size) {
        free(data);
        return 0;
    }
    *out = data;
    *length = got;
    return 1;
}

uint32_t Decode_Le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int Decode_WriteAll(int fd, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0)
            return 0;
        data += n;
        length -= (size_t)n;
    }
    return 1;
}

int Decode_File(const char *sourcePath, const char *deltasPath, const char *targetPath) {
    uint8_t *source = NULL, *deltas = NULL;
    size_t sourceLength = 0, deltasLength = 0;
    if (!Decode_ReadWhole(sourcePath, &source, &sourceLength) || sourceLength > INT32_MAX ||
        !Decode_ReadWhole(deltasPath, &deltas, &deltasLength) || deltasLength < 4) {
        fprintf(stderr, "vcdiff_bench: cannot read %s (at most 2 GiB) or %s (at least 4 bytes)\n",
                sourcePath, deltasPath);
        free(source);
        free(deltas);
        return 0;
    }
    int fd = open(targetPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    uint32_t capacity = Decode_Le32(deltas);
    uint8_t *target = (uint8_t *)malloc(capacity > 0 ? capacity : 1);
    VCDiffDecoder *decoder = NULL;
    VCDiffDecoder_Create(&decoder);
    int ok = fd >= 0 && capacity <= INT32_MAX;
    for (size_t at = 4; ok && at < deltasLength;) {
        uint32_t length = deltasLength - at >= 4 ? Decode_Le32(deltas + at) : UINT32_MAX;
        if (length > deltasLength - at - 4 || length > INT32_MAX) {
            ok = 0;
            break;
        }
        VCDiffDecoder_SetDelta(decoder, deltas + at + 4, (int32_t)length);
        VCDiffDecoder_SetSource(decoder, source, (int32_t)sourceLength);
        int32_t position = 0;
        ok = VCDiffDecoder_DecodeWindowHeader(decoder) &&
             VCDiffDecoder_DecodeWindow(decoder, target, (int32_t)capacity, &position) &&
             Decode_WriteAll(fd, target, (size_t)position);
        at += 4 + (size_t)length;
    }
    if (fd >= 0 && close(fd) != 0)
        ok = 0;
    if (!ok)
        fprintf(stderr, "vcdiff_bench: %s did not decode into %s\n", deltasPath, targetPath);
    VCDiffDecoder_Delete(&decoder);
    free(target);
    free(deltas);
    free(source);
    return ok;
}

}  // namespace

BENCHMARK(BM_DecodeDeltas);

int main(int argc, char **argv) {
    Core_Init(0);
    if (argc == 5 && strcmp(argv[1], "--decode") == 0) {
        int ok = Decode_File(argv[2], argv[3], argv[4]);
        Core_Deinit();
        return ok ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Core_Deinit();
    return 0;
}
