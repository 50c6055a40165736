// BufferIO as a pipe between two threads: a producer appends 64 KiB chunks
// while a consumer takes up to 64 KiB at a time, 256 MiB in all (BUFFERIO_MB
// sets another amount). bufferio-vs-pipe.sh compares it with dd through cat.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "core/bufferio.h"
#include "core/core.h"

namespace {

int64_t TotalBytes() {
    const char *mb = getenv("BUFFERIO_MB");
    return (int64_t)(mb ? atoi(mb) : 256) << 20;
}

void BM_BufferIOPipe(benchmark::State &state) {
    const int32_t chunkSize = (int32_t)state.range(0);
    const int64_t total = TotalBytes();
    for (auto _ : state) {
        BufferIO *b = nullptr;
        BufferIO_Create(&b);
        std::thread producer([&] {
            std::vector<uint8_t> chunk((size_t)chunkSize, 7);
            for (int64_t done = 0; done < total; done += chunkSize)
                while (!BufferIO_Write(b, chunk.data(), chunkSize)) sched_yield();
        });
        std::vector<uint8_t> in((size_t)chunkSize);
        for (int64_t got = 0; got < total;) {
            int32_t n = 0;
            BufferIO_Read(b, in.data(), chunkSize, &n);
            if (n == 0)
                sched_yield();
            got += n;
        }
        producer.join();
        BufferIO_Delete(&b);
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_BufferIOPipe)->Arg(65536)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
    Core_Init(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return Core_Deinit();
}
