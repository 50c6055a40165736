// Streams, buffers and asynchronous files against plain system calls and
// stdio. The file size defaults to 64 MiB; STREAM_BENCH_MB sets another
// (1024 for the 1 GiB runs). Files go to STREAM_BENCH_DIR or /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bufferio.h"
#include "core/bufstream.h"
#include "core/core.h"
#include "core/meter.h"
#include "platform/asyncfile.h"
#include "platform/file.h"
#include "platform/ioworker.h"
#include "platform/thread.h"

namespace {

// Compares the program's buffered streams, BufferIO, I/O workers and asynchronous files with
// stdio, pipes, pread and dd. Each row does its own transfer and reports a rate; the file rows get
// their paths from BenchPath. Rows that need a second thread start a producer and consume on the
// benchmark thread, while the worker and asynchronous file rows post requests and wait on an
// atomic counter that the completions change. main brings up the layers these rows rely on and
// removes the files at the end.
int64_t FileBytes() {
    const char *mb = getenv("STREAM_BENCH_MB");
    return (int64_t)(mb ? atoi(mb) : 64) << 20;
}

std::string BenchPath(const char *name) {
    const char *dir = getenv("STREAM_BENCH_DIR");
    return std::string(dir ? dir : "/tmp") + "/stream_bench_" + name;
}

void BM_BufferedStreamSmallWrites(benchmark::State &state) {
    std::string path = BenchPath("buffered");
    // Fifteen characters and the terminating zero make 16 bytes; 65536 records are 1 MiB a pass,
    // and 256 of them fill the 4096-byte buffer.
    const char record[16] = "0123456789abcde";
    for (auto _ : state) {
        File *file = nullptr;
        File_Create(&file);
        File_Open(file, path.c_str(), FILE_WRITE | FILE_TRUNCATE);
        BufferedStream *bs = nullptr;
        BufferedStream_Create(&bs);
        Stream *inner = nullptr, *s = nullptr;
        File_GetStream(file, &inner);
        BufferedStream_SetInnerStream(bs, inner);
        BufferedStream_SetWriteBufferSize(bs, 4096);
        BufferedStream_GetStream(bs, &s);
        int32_t n = 0;
        for (int i = 0; i < 65536; i++) Stream_Write(s, record, 16, &n);
        // The buffered stream writes into the file's own stream, so it is closed and deleted while
        // the file still exists.
        Stream_Close(s);
        BufferedStream_Delete(&bs);
        File_Delete(&file);
    }
    state.SetBytesProcessed(state.iterations() * 65536 * 16);
}
BENCHMARK(BM_BufferedStreamSmallWrites);

void BM_StdioSmallWrites(benchmark::State &state) {
    std::string path = BenchPath("stdio");
    const char record[16] = "0123456789abcde";
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "wb");
        // Same buffer size as the BufferedStream row. setvbuf has to come before the first write
        // on the stream.
        setvbuf(f, nullptr, _IOFBF, 4096);
        for (int i = 0; i < 65536; i++) fwrite(record, 1, 16, f);
        fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * 65536 * 16);
}
BENCHMARK(BM_StdioSmallWrites);

void BM_BufferIOProducerConsumer(benchmark::State &state) {
    const int64_t total = 64LL << 20;
    for (auto _ : state) {
        BufferIO *b = nullptr;
        BufferIO_Create(&b);
        std::thread producer([&] {
            std::vector<uint8_t> chunk(16384, 7);
            for (int64_t done = 0; done < total; done += (int64_t)chunk.size())
                while (!BufferIO_Write(b, chunk.data(), (int32_t)chunk.size())) sched_yield();
        });
        std::vector<uint8_t> in(262144);
        // The consumer stops by count, not by an end mark: 64 MiB arrive as 4096 chunks of 16 KiB,
        // and an empty read adds nothing to got.
        for (int64_t got = 0; got < total;) {
            int32_t n = 0;
            BufferIO_Read(b, in.data(), (int32_t)in.size(), &n);
            if (n == 0)
                sched_yield();
            got += n;
        }
        producer.join();
        BufferIO_Delete(&b);
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_BufferIOProducerConsumer)->UseRealTime();

// BufferIO as a pipe between two threads: a producer appends 64 KiB chunks
// while a consumer takes up to 64 KiB (or 4 KiB) at a time, 256 MiB in all
// (BUFFERIO_MB sets another amount). bufferio-vs-pipe.sh compares it with
// BM_PipeThreads.
int64_t PipeBytes() {
    const char *mb = getenv("BUFFERIO_MB");
    return (int64_t)(mb ? atoi(mb) : 256) << 20;
}

// Until counter moves on from seen.
void Pipe_WaitFor(std::atomic<uint32_t> &counter, uint32_t seen) {
    // A short spin catches a partner that is about to move without the cost of sleeping. After
    // that the atomic wait sleeps, and it returns at once if the counter already differs from
    // seen.
    for (int i = 0; i < 2000; i++) {
        if (counter.load(std::memory_order_acquire) != seen)
            return;
        __builtin_ia32_pause();
    }
    counter.wait(seen, std::memory_order_acquire);
}

void BM_BufferIOPipe(benchmark::State &state) {
    const int32_t chunkSize = (int32_t)state.range(0);  // each write
    const int32_t readSize = (int32_t)state.range(1);   // each read at most
    const int64_t total = PipeBytes();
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
            // PipeBytes is a whole number of MiB and a chunk is 64 KiB, so the chunks add up to
            // total exactly: 256 MiB is 4096 writes.
            for (int64_t done = 0; done < total; done += chunkSize) {
                for (;;) {
                    // Taken before the attempt so that no wakeup is lost. If seen is 5, the write
                    // is refused and the consumer then moves reads to 6, Pipe_WaitFor finds 6 and
                    // returns at once. Loading it after the refusal could pick up the 6 and sleep
                    // with space already free.
                    uint32_t seen = reads.load(std::memory_order_acquire);
                    if (BufferIO_Write(b, chunk.data(), chunkSize))
                        break;
                    Pipe_WaitFor(reads, seen);
                }
                // The counter changes before the notify, because a sleeper that wakes to an
                // unchanged value goes back to sleep.
                writes.fetch_add(1, std::memory_order_release);
                writes.notify_one();
            }
        });
        std::vector<uint8_t> in((size_t)readSize);
        for (int64_t got = 0; got < total;) {
            // The mirror of the producer's order: load writes first, then try to read, so a chunk
            // added after an empty read still ends the wait.
            uint32_t seen = writes.load(std::memory_order_acquire);
            int32_t n = 0;
            BufferIO_Read(b, in.data(), readSize, &n);
            if (n == 0) {
                Pipe_WaitFor(writes, seen);
                continue;
            }
            got += n;
            reads.fetch_add(1, std::memory_order_release);
            reads.notify_one();
        }
        // The producer's lambda refers to b, writes and reads, so it has to finish before the
        // buffer is deleted and the counters go out of scope.
        producer.join();
        BufferIO_Delete(&b);
    }
    state.SetBytesProcessed(state.iterations() * total);
}
// The second row reads in small pieces, as a protocol parser does, so the
// buffer holds a backlog most of the time.
BENCHMARK(BM_BufferIOPipe)->Args({65536, 65536})->Args({65536, 4096})->UseRealTime()->Iterations(1);

// total bytes through pipe(2) from a producer thread writing chunkSize at a
// time to this thread reading readSize at a time; false when no pipe.
static bool PipeTransfer(int64_t total, size_t chunkSize, size_t readSize) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::thread producer([&] {
        std::vector<uint8_t> chunk(chunkSize, 7);
        for (int64_t done = 0; done < total; done += (int64_t)chunkSize) {
            // write may accept only part of a chunk; put tracks how much went in, and the rest is
            // sent before the next chunk starts.
            for (size_t put = 0; put < chunkSize;) {
                ssize_t n = write(fds[1], chunk.data() + put, chunkSize - put);
                if (n <= 0)
                    return;
                put += (size_t)n;
            }
        }
    });
    std::vector<uint8_t> in(readSize);
    // Ends on the byte count, since this process keeps the write end open until after the join and
    // read would therefore not report end of file.
    for (int64_t got = 0; got < total;) {
        ssize_t n = read(fds[0], in.data(), readSize);
        if (n <= 0)
            break;
        got += n;
    }
    producer.join();
    close(fds[0]);
    close(fds[1]);
    return true;
}

// The peer of BM_BufferIOPipe: the same transfer through pipe(2) between two
// threads of one process, so neither side pays for starting a program.
void BM_PipeThreads(benchmark::State &state) {
    const int64_t total = PipeBytes();
    for (auto _ : state) {
        if (!PipeTransfer(total, (size_t)state.range(0), (size_t)state.range(1))) {
            state.SkipWithError("pipe");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_PipeThreads)->Args({65536, 65536})->Args({65536, 4096})->UseRealTime()->Iterations(1);

void BM_PipeProducerConsumer(benchmark::State &state) {
    const int64_t total = 64LL << 20;
    for (auto _ : state) {
        // The chunk and read sizes of BM_BufferIOProducerConsumer, so that the two rows can be
        // compared.
        if (!PipeTransfer(total, 16384, 262144)) {
            state.SkipWithError("pipe");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_PipeProducerConsumer)->UseRealTime();

// Packet must stay the first member: CountCompletion gets the address of Packet and casts it back
// to the CountPacket around it to reach Done.
struct CountPacket {
    IOWorkerPacket Packet;
    std::atomic<int64_t> *Done;
};

int CountCompletion(void *, IOWorkerPacket *packet) {
    ((CountPacket *)packet)->Done->fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void BM_IOWorkerPostToCompletion(benchmark::State &state) {
    const int batch = 100000;
    // Allocated once and posted again on each pass, so the timing covers posting and completion
    // but not building the packets. A pass ends when done has reached all 100000.
    std::vector<CountPacket> packets(batch);
    std::atomic<int64_t> done{0};
    int key = 0;
    for (auto &p : packets) {
        memset(&p.Packet, 0, sizeof(p.Packet));
        p.Packet.Completion = CountCompletion;
        p.Done = &done;
    }
    for (auto _ : state) {
        done = 0;
        for (auto &p : packets) IOWorker_Post(nullptr, &key, &p.Packet);
        while (done.load(std::memory_order_relaxed) < batch) sched_yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IOWorkerPostToCompletion)->UseRealTime();

// Requests issued by AsyncFileRun and not yet completed. The issuing thread raises Left and
// CountDown lowers it, possibly on another thread.
struct Pending {
    std::atomic<int64_t> Left{0};
};

void CountDown(AsyncFile *, void *context, uint32_t, uint32_t, void *, uint32_t, uint32_t) {
    ((Pending *)context)->Left.fetch_sub(1);
}

// Sequential or random 1 MiB (sequential) / 4 KiB (random) requests, 16
// outstanding at a time.
void AsyncFileRun(benchmark::State &state, bool write, bool random) {
    std::string path = BenchPath("async");
    const int64_t bytes = FileBytes();
    const uint32_t block = random ? 4096 : (1 << 20);
    // With the default 64 MiB this is 64 sequential requests of 1 MiB or 16384 random ones of 4
    // KiB.
    const int64_t blocks = bytes / block;
    std::vector<uint8_t> buffer((size_t)block * 16, 0x5a);
    // The fixed seed gives each run of the function the same sequence of offsets. The generator
    // lives outside the pass loop, so a second pass continues the sequence instead of repeating
    // it.
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        AsyncFile *file = nullptr;
        AsyncFile_Create(&file);
        uint32_t error = 0;
        AsyncFile_Open(file, path.c_str(), write ? FILE_READ | FILE_WRITE : FILE_READ, &error);
        Pending pending;
        for (int64_t i = 0; i < blocks; i++) {
            while (pending.Left.load() >= 16) sched_yield();
            // Random offsets are drawn with repetition: some blocks can come up twice and others
            // not at all, but the number of requests, and so the bytes reported, stays the same.
            int64_t at = random ? (int64_t)(rng() % (uint64_t)blocks) : i;
            // Raised before the request is issued, as its completion may run before the call
            // returns; counting afterwards would let Left drop below zero.
            pending.Left++;
            uint8_t *p = &buffer[(size_t)(i % 16) * block];
            if (write)
                AsyncFile_Write(file, p, at * block, block, &pending, CountDown);
            else
                AsyncFile_Read(file, p, at * block, block, &pending, CountDown);
        }
        while (pending.Left.load() > 0) sched_yield();
        // Left is back to 0 here, so each request has reported to pending before the file is
        // deleted and pending goes out of scope.
        AsyncFile_Delete(&file);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_AsyncFileSequentialWrite(benchmark::State &s) {
    AsyncFileRun(s, true, false);
}
void BM_AsyncFileSequentialRead(benchmark::State &s) {
    AsyncFileRun(s, false, false);
}
void BM_AsyncFileRandomWrite(benchmark::State &s) {
    AsyncFileRun(s, true, true);
}
void BM_AsyncFileRandomRead(benchmark::State &s) {
    AsyncFileRun(s, false, true);
}
// The order matters: rows run as registered, and these four and BM_PlainPreadLoop share the file
// "async". The read rows work on what the write rows left there, so a filter that picks only reads
// depends on an existing file.
BENCHMARK(BM_AsyncFileSequentialWrite)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AsyncFileSequentialRead)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AsyncFileRandomWrite)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AsyncFileRandomRead)->UseRealTime()->Iterations(2);

void BM_PlainPreadLoop(benchmark::State &state) {
    std::string path = BenchPath("async");
    const int64_t bytes = FileBytes();
    std::vector<uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // One 1 MiB request at a time, the block size of the sequential asynchronous row but
        // without its 16 outstanding requests.
        for (int64_t at = 0; at < bytes; at += (int64_t)buffer.size())
            (void)!pread(fd, buffer.data(), buffer.size(), at);
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PlainPreadLoop)->UseRealTime()->Iterations(2);

void BM_DdWrite(benchmark::State &state) {
    std::string path = BenchPath("dd");
    const int64_t mb = FileBytes() >> 20;
    // conv=notrunc keeps an existing file's blocks, so the second pass overwrites the first one's
    // data instead of allocating again. The time includes starting the shell and dd.
    std::string cmd = "dd if=/dev/zero of='" + path + "' bs=1M count=" + std::to_string(mb) +
                      " conv=notrunc status=none";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("dd failed");
    state.SetBytesProcessed(state.iterations() * (mb << 20));
}
BENCHMARK(BM_DdWrite)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char **argv) {
    // The layers start from the core upwards, with the workers before the asynchronous files, and
    // shut down in exactly the reverse order once the benchmarks are done.
    Core_Init(0);
    Thread_Init();
    Meter_Init();
    IOWorker_Init();
    AsyncFile_Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    AsyncFile_Deinitialize();
    IOWorker_Deinit();
    Meter_Deinit();
    Thread_Deinit();
    Core_Deinit();
    // Covers the names passed to BenchPath in this program. A row that was filtered out may have
    // left no file; unlink then just fails and the result is ignored.
    for (const char *name : {"buffered", "stdio", "async", "dd"}) unlink(BenchPath(name).c_str());
    return 0;
}
