// The image digest of a 200 MB PE32+ file (one section of raw data) by
// PEFile_HashImage with SHA-256, beside sha256sum of the same file in the
// same run: compare the two rows' bytes per second. PEFILE_BENCH_MB sets
// another size, PEFILE_BENCH_DIR the folder (default /tmp).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/services.h"
#include "core/core.h"
#include "docs/pefile.h"
#include "platform/file.h"
#include "security/hash.h"

namespace {

// Writes a synthetic PE32+ file and times two ways of hashing it: in process through
// PEFile_HashImage, and by running sha256sum. Whichever row runs first creates the file through
// ImagePath, and the other reuses it. Both rows report only the section's bytes, leaving out the
// 512 bytes of headers. main starts the host services before the rows run and removes the file
// after stopping them.
uint32_t SectionBytes() {
    const char *mb = getenv("PEFILE_BENCH_MB");
    return (uint32_t)(mb ? atoi(mb) : 200) << 20;
}

// Little-endian, lowest byte first: Put(headers, 0x84, 0x8664, 2) stores 0x64 at 0x84 and 0x86 at
// 0x85. The caller keeps at + width within the vector.
void Put(std::vector<uint8_t> &bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; i++) bytes[at + i] = (uint8_t)(value >> (8 * i));
}

// Headers of a PE32+ image with one section of size bytes at 0x200.
std::string WriteImage(uint32_t size) {
    const char *dir = getenv("PEFILE_BENCH_DIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/pefile_bench.exe";
    std::vector<uint8_t> headers(0x200, 0);
    headers[0] = 'M';
    headers[1] = 'Z';
    Put(headers, 60, 0x80, 4);
    memcpy(headers.data() + 0x80, "PE\0\0", 4);
    Put(headers, 0x84, 0x8664, 2);  // x86-64
    Put(headers, 0x86, 1, 2);       // one section
    // The optional header starts at 0x98: 0x80 plus the 4-byte signature and the 20-byte file
    // header. Its 240 bytes are 112 fixed ones and 16 directories of 8, which stay zero.
    Put(headers, 0x94, 240, 2);     // optional header size
    Put(headers, 0x98, 0x20B, 2);   // PE32+
    Put(headers, 0x98 + 16, 0x1000, 4);
    Put(headers, 0x98 + 24, 0x140000000ull, 8);
    Put(headers, 0x98 + 32, 0x1000, 4);
    Put(headers, 0x98 + 36, 0x200, 4);
    // SizeOfImage: one 0x1000 page for the headers plus the section rounded up to whole pages. The
    // default size, 0xC800000, is already a multiple and gives 0xC801000.
    Put(headers, 0x98 + 56, 0x1000 + ((size + 0xFFF) & ~0xFFFu), 4);
    Put(headers, 0x98 + 60, 0x200, 4);  // SizeOfHeaders
    Put(headers, 0x98 + 108, 16, 4);    // data directories
    // The section table follows at 0x188; its single 40-byte entry ends at 0x1B0, inside the 0x200
    // bytes of headers.
    size_t section = 0x98 + 240;
    memcpy(headers.data() + section, ".text", 5);
    Put(headers, section + 8, size, 4);
    Put(headers, section + 12, 0x1000, 4);
    Put(headers, section + 16, size, 4);
    Put(headers, section + 20, 0x200, 4);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(headers.data(), 1, headers.size(), f);
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = (uint8_t)(i * 2654435761u >> 13);
    for (uint32_t done = 0; done < size; done += (uint32_t)block.size())
        fwrite(block.data(), 1, size - done < block.size() ? size - done : block.size(), f);
    fclose(f);
    return path;
}

// Lets main tell whether a row asked for the file. Without it, a run whose filter picks no row
// would write the whole image in ImagePath just to remove it.
bool ImageWritten = false;

const std::string &ImagePath() {
    static std::string path = WriteImage(SectionBytes());
    ImageWritten = true;
    return path;
}

// Adapts Hash_Process to the callback PEFile_HashImage expects; context is the Hash passed beside
// it.
int HashProcess(void *context, const void *data, int32_t length) {
    int32_t processed = 0;
    return Hash_Process((Hash *)context, data, length, &processed);
}

void BM_PEFileHashImageSha256(benchmark::State &state) {
    const std::string &path = ImagePath();
    for (auto _ : state) {
        File *file = nullptr;
        Stream *stream = nullptr;
        Hash *hash = nullptr;
        File_Create(&file);
        File_Open(file, path.c_str(), FILE_READ);
        File_GetStream(file, &stream);
        Hash_Create(&hash);
        Hash_SetInterface(hash, &SHA256Interface);
        if (!PEFile_HashImage(stream, hash, HashProcess) || !Hash_Generate(hash))
            state.SkipWithError("hash failed");
        Hash_Delete(&hash);
        File_Delete(&file);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)SectionBytes());
}
BENCHMARK(BM_PEFileHashImageSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumPeer(benchmark::State &state) {
    const std::string command = "sha256sum " + ImagePath();
    for (auto _ : state) {
        FILE *pipe = popen(command.c_str(), "r");
        char line[256];
        // fgets blocks until sha256sum prints its digest, so the time covers the whole hash as
        // well as starting the shell and the program.
        if (pipe == nullptr || fgets(line, sizeof(line), pipe) == nullptr)
            state.SkipWithError("sha256sum failed");
        if (pipe != nullptr)
            pclose(pipe);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)SectionBytes());
}
BENCHMARK(BM_Sha256sumPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    HostServices_Start(0, "platform");
    benchmark::RunSpecifiedBenchmarks();
    HostServices_Stop();
    if (ImageWritten)
        remove(ImagePath().c_str());
    return 0;
}
