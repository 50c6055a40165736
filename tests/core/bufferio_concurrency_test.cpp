// BufferIO between threads: a producer and a consumer move 256 MB through
// one buffer; transactions from two threads never interleave.
#include <gtest/gtest.h>

#include "support/stream_env.h"
#include <sched.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include "core/bufferio.h"
#include "core/dupstream.h"

namespace {

// Puts real threads on both ends of the buffers and checks the outcome by arithmetic instead of
// timing. The first test sends pseudo-random bytes in uneven chunks and compares a CRC taken on
// each side, so a lost, repeated or reordered byte shows up. The second lets two writers compete
// for one stream's write side and inspects what is left after both have finished.
TEST(BufferIOConcurrency, ProducerConsumerCrcMatches) {
    const int64_t total = 256LL * 1024 * 1024;
    BufferIO *b = nullptr;
    BufferIO_Create(&b);
    uLong sent = crc32(0L, Z_NULL, 0), received = crc32(0L, Z_NULL, 0);
    std::thread producer([&] {
        std::vector<uint8_t> chunk(16384 + 7);
        uint32_t x = 12345;
        int64_t done = 0;
        while (done < total) {
            // Chunks run from 11392 to 16391 bytes, so they keep shifting against the 300000-byte
            // reads.
            int32_t n = (int32_t)(chunk.size() - (x % 5000));
            if (n > total - done)
                n = (int32_t)(total - done);
            for (int32_t i = 0; i < n; i++) {
                x = x * 1103515245u + 12345u;
                chunk[(size_t)i] = (uint8_t)(x >> 16);
            }
            while (!BufferIO_Write(b, chunk.data(), n)) sched_yield();  // full: wait
            // Counted only after the write was accepted; a refused chunk is offered again
            // unchanged.
            sent = crc32(sent, chunk.data(), (uInt)n);
            done += n;
        }
    });
    std::vector<uint8_t> in(300000);
    int64_t got = 0;
    while (got < total) {
        int32_t n = 0;
        BufferIO_Read(b, in.data(), (int32_t)in.size(), &n);
        if (n == 0) {
            sched_yield();
            continue;
        }
        received = crc32(received, in.data(), (uInt)n);
        got += n;
    }
    // The join also makes the producer's last update of sent visible to this thread.
    producer.join();
    EXPECT_EQ(total, got);
    EXPECT_EQ(sent, received);
    BufferIO_Delete(&b);
}

TEST(BufferIOConcurrency, TransactionsAreSerialised) {
    // Each thread appends records of 4 equal bytes inside a transaction, one
    // byte per call; rolled-back records must vanish and kept ones stay whole.
    DupStream *d = nullptr;
    DupStream_Create(&d);
    auto worker = [&](uint8_t tag) {
        for (int i = 0; i < 2000; i++) {
            DupStream_BeginWriteTransaction(d);
            for (int k = 0; k < 4; k++) DupStream_Write(d, &tag, 1);
            DupStream_EndWriteTransaction(d, i % 3 == 0);
        }
    };
    std::thread t1(worker, (uint8_t)'A'), t2(worker, (uint8_t)'B');
    t1.join();
    t2.join();
    int32_t len = 0;
    DupStream_GetWriteLength(d, &len);
    // i % 3 == 0 holds for 667 of the 2000 rounds, so each thread keeps 1333 records: 2 * 1333 * 4
    // = 10664 bytes.
    EXPECT_EQ(2 * (2000 - 667) * 4, len);
    std::vector<uint8_t> all((size_t)len);
    int32_t n = 0;
    DupStream_TakeWrite(d, all.data(), len, &n);
    for (int32_t i = 0; i < n; i += 4)
        for (int k = 1; k < 4; k++) ASSERT_EQ(all[(size_t)i], all[(size_t)(i + k)]) << i;
    DupStream_Delete(&d);
}

}  // namespace
