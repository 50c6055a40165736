// BufferIO as a pipe between two threads: a producer appends 64 KiB chunks
// while a consumer takes up to 64 KiB at a time, 256 MiB in all (BUFFERIO_MB
// sets another amount). bufferio-vs-pipe.sh compares it with dd through cat.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/bufferio.h"
#include "core/core.h"

namespace {

int64_t TotalBytes() {
    const char *mb = getenv("BUFFERIO_MB");
    return (int64_t)(mb ? atoi(mb) : 256) << 20;
}

// Until counter moves on from seen.
void Pipe_WaitFor(std::atomic<uint32_t> &counter, uint32_t seen) {
    for (int i = 0; i < 2000; i++) {
        if (counter.load(std::memory_order_acquire) != seen)
            return;
        __builtin_ia32_pause();
    }
    counter.wait(seen, std::memory_order_acquire);
}

void BM_BufferIOPipe(benchmark::State &state) {
    const int32_t chunkSize = (int32_t)state.range(0);
    const int64_t total = TotalBytes();
    for (auto _ : state) {
        BufferIO *b = nullptr;
        BufferIO_Create(&b);
        // A side that can make no progress spins briefly, then sleeps until
        // the other one moved, as a pipe's reader and writer sleep (spinning
        // on alone would measure the scheduler whenever another program
        // shares the two cores).
        std::atomic<uint32_t> writes{0}, reads{0};
        std::thread producer([&] {
            std::vector<uint8_t> chunk((size_t)chunkSize, 7);
            for (int64_t done = 0; done < total; done += chunkSize) {
                for (;;) {
                    uint32_t seen = reads.load(std::memory_order_acquire);
                    if (BufferIO_Write(b, chunk.data(), chunkSize))
                        break;
                    Pipe_WaitFor(reads, seen);
                }
                writes.fetch_add(1, std::memory_order_release);
                writes.notify_one();
            }
        });
        std::vector<uint8_t> in((size_t)chunkSize);
        for (int64_t got = 0; got < total;) {
            uint32_t seen = writes.load(std::memory_order_acquire);
            int32_t n = 0;
            BufferIO_Read(b, in.data(), chunkSize, &n);
            if (n == 0) {
                Pipe_WaitFor(writes, seen);
                continue;
            }
            got += n;
            reads.fetch_add(1, std::memory_order_release);
            reads.notify_one();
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
