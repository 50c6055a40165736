// Buffered stream over a recording inner stream: how many inner calls of
// which size, positions across both buffers, in-buffer seeks, failures.
#include <gtest/gtest.h>

// Places the buffered stream on top of an in-memory device and checks what reaches that device. A
// test reads and writes through the fixture's S; the buffered stream passes whole buffers on to
// the callbacks of Inner, which log the byte count of each call. WriteLimit and Budget make the
// device take only part of a write or fill up, for the failure tests. The define has to stand
// before stream_env.h is included for that header to see it.
#define STREAM_TEST_CORE_FLAGS DEBUG_CONSOLE
#include "support/stream_env.h"
#include <string.h>

#include <string>
#include <vector>

#include "core/bufstream.h"

namespace {

// A file-like inner stream over a std::string that records every call.
struct Inner {
    std::string Data;
    int64_t Position = 0;
    std::vector<int32_t> Reads;   // bytes each read delivered
    std::vector<int32_t> Writes;  // bytes each write took
    int32_t WriteLimit = -1;      // bytes a write takes at most; 0 = device full
    int64_t Budget = -1;          // bytes the device holds in all; -1 unlimited
    // A counter, not a flag, so that a second close would be noticed.
    int Closed = 0;
    Stream *Face = nullptr;

    // The callbacks capture nothing and get the object through the context pointer. That pointer
    // is this, so an Inner must stay at its address while Face is in use.
    Inner() {
        Stream_Create(&Face);
        Stream_SetReadFunction(Face, this, [](void *c, void *b, int32_t n, int32_t *count) {
            Inner *in = (Inner *)c;
            int64_t left = (int64_t)in->Data.size() - in->Position;
            // Clamps to what is left, and to 0 when a seek went past the end.
            int32_t k = left < n ? (int32_t)(left < 0 ? 0 : left) : n;
            memcpy(b, in->Data.data() + in->Position, (size_t)k);
            in->Position += k;
            in->Reads.push_back(k);
            *count = k;
            // A short read still succeeds; only one that delivers nothing fails. With 6 bytes
            // left, a read of 16 returns 1 with count 6, and the next returns 0.
            return k > 0 ? 1 : 0;
        });
        Stream_SetWriteFunction(Face, this, [](void *c, const void *d, int32_t n, int32_t *count) {
            Inner *in = (Inner *)c;
            // WriteLimit caps each call afresh, while Budget is used up across calls. With Budget
            // 4, a write of 10 takes 4 and the next takes 0 and fails.
            int32_t k = in->WriteLimit >= 0 && in->WriteLimit < n ? in->WriteLimit : n;
            if (in->Budget >= 0 && k > in->Budget)
                k = (int32_t)in->Budget;
            if (in->Budget >= 0)
                in->Budget -= k;
            // Grows the data only when the write passes the end; bytes inside it are overwritten
            // in place.
            if (in->Data.size() < (size_t)(in->Position + k))
                in->Data.resize((size_t)(in->Position + k));
            memcpy(&in->Data[(size_t)in->Position], d, (size_t)k);
            in->Position += k;
            // Refused writes are logged too, as 0.
            in->Writes.push_back(k);
            *count = k;
            return k > 0 ? 1 : 0;
        });
        Stream_SetSeekFunction(Face, this, [](void *c, int64_t offset, int32_t origin) {
            Inner *in = (Inner *)c;
            if (origin == STREAM_SEEK_SET)
                in->Position = offset;
            if (origin == STREAM_SEEK_CUR)
                in->Position += offset;
            if (origin == STREAM_SEEK_END)
                in->Position = (int64_t)in->Data.size() + offset;
            return 1;
        });
        Stream_SetTellFunction(Face, this, [](void *c, int64_t *p) {
            *p = ((Inner *)c)->Position;
            return 1;
        });
        Stream_SetCloseFunction(Face, this, [](void *c) {
            ((Inner *)c)->Closed++;
            return 1;
        });
    }
    ~Inner() { Stream_Delete(&Face); }
};

struct Fixture {
    Inner In;
    BufferedStream *Bs = nullptr;
    Stream *S = nullptr;
    explicit Fixture(int32_t size = 4096) {
        BufferedStream_Create(&Bs);
        BufferedStream_SetInnerStream(Bs, In.Face);
        BufferedStream_SetReadBufferSize(Bs, size);
        BufferedStream_SetWriteBufferSize(Bs, size);
        BufferedStream_GetStream(Bs, &S);
    }
    // Runs before the member In is destroyed, so the buffered stream goes while its inner stream
    // still exists.
    ~Fixture() { BufferedStream_Delete(&Bs); }
    int64_t Tell() {
        int64_t p = -1;
        Stream_Tell(S, &p);
        return p;
    }
};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // The period of 23 does not divide the buffer sizes 16 and 4096, so a block put one buffer too
    // early or late does not match.
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + i % 23);
    return s;
}

TEST(BufferedStream, SmallWritesWaitForFlush) {
    Fixture f;
    int32_t count = 0;
    EXPECT_EQ(1, Stream_Write(f.S, "0123456789", 10, &count));
    EXPECT_EQ(10, count);
    EXPECT_TRUE(f.In.Writes.empty());
    EXPECT_EQ(10, f.Tell());
    EXPECT_EQ(1, Stream_Flush(f.S));
    EXPECT_EQ(std::vector<int32_t>({10}), f.In.Writes);
    // Flush returns 0 when there is nothing to write, so 0 alone does not mean lost data.
    EXPECT_EQ(0, Stream_Flush(f.S));  // nothing pending
    EXPECT_EQ("0123456789", f.In.Data);
}

TEST(BufferedStream, LargeWriteFlushesWholeBuffers) {
    Fixture f;
    std::string d = Pattern(5000);
    int32_t count = 0;
    EXPECT_EQ(1, Stream_Write(f.S, d.data(), 5000, &count));
    EXPECT_EQ(5000, count);
    // One full buffer goes out; the other 5000 - 4096 = 904 bytes wait for the close.
    EXPECT_EQ(std::vector<int32_t>({4096}), f.In.Writes);
    EXPECT_EQ(5000, f.Tell());
    EXPECT_EQ(1, Stream_Close(f.S));
    EXPECT_EQ(std::vector<int32_t>({4096, 904}), f.In.Writes);
    EXPECT_EQ(d, f.In.Data);
    EXPECT_EQ(1, f.In.Closed);
}

TEST(BufferedStream, ReadsInWholeBuffersAndFailsAtTheEnd) {
    Fixture f;
    f.In.Data = Pattern(10050);
    std::string got;
    char chunk[100];
    int32_t count = 0;
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(1, Stream_Read(f.S, chunk, 100, &count)) << i;
        ASSERT_EQ(100, count);
        got.append(chunk, 100);
    }
    // A read cut short by the end returns 0 but still delivers bytes, so the count matters even on
    // failure.
    EXPECT_EQ(0, Stream_Read(f.S, chunk, 100, &count));
    EXPECT_EQ(50, count);
    got.append(chunk, 50);
    EXPECT_EQ(f.In.Data, got);
    // 4096 + 4096 + 1858 = 10050; the final 0 is the inner read that finds the end.
    EXPECT_EQ(std::vector<int32_t>({4096, 4096, 1858, 0}), f.In.Reads);
}

TEST(BufferedStream, PositionsAndInBufferSeeks) {
    Fixture f(16);
    f.In.Data = Pattern(40);
    char b[8];
    int32_t count = 0;
    ASSERT_EQ(1, Stream_Read(f.S, b, 5, &count));
    // The logical position is the inner position less the unread bytes: 16 - 11 = 5.
    EXPECT_EQ(5, f.Tell());  // inner at 16, 11 unread
    // Back inside the read buffer: no inner call.
    size_t reads = f.In.Reads.size();
    ASSERT_EQ(1, Stream_Seek(f.S, STREAM_SEEK_SET, 2));
    ASSERT_EQ(1, Stream_Read(f.S, b, 3, &count));
    EXPECT_EQ(0, memcmp(b, f.In.Data.data() + 2, 3));
    ASSERT_EQ(1, Stream_Seek(f.S, STREAM_SEEK_CUR, 4));
    EXPECT_EQ(9, f.Tell());
    EXPECT_EQ(reads, f.In.Reads.size());
    // Switching to write goes back to the logical position in the inner stream.
    ASSERT_EQ(1, Stream_Write(f.S, "XY", 2, &count));
    // The read-ahead left the inner stream at 16, but the write belongs at 9, so it ends at 11.
    EXPECT_EQ(11, f.Tell());
    ASSERT_EQ(1, Stream_Seek(f.S, STREAM_SEEK_CUR, -1));
    // Position 10 still lies in the pending bytes, so Z replaces the Y before anything is written
    // out.
    ASSERT_EQ(1, Stream_Write(f.S, "Z", 1, &count));
    // With writes pending, the end is 11, although the inner stream holds 40 bytes.
    ASSERT_EQ(1, Stream_Seek(f.S, STREAM_SEEK_END, 0));  // end of the pending bytes
    EXPECT_EQ(11, f.Tell());
    ASSERT_EQ(1, Stream_Flush(f.S));
    std::string expect = Pattern(40);
    expect[9] = 'X';
    expect[10] = 'Z';
    EXPECT_EQ(expect, f.In.Data);
    // A target outside the buffers moves the inner stream.
    ASSERT_EQ(1, Stream_Seek(f.S, STREAM_SEEK_SET, 30));
    ASSERT_EQ(1, Stream_Read(f.S, b, 4, &count));
    EXPECT_EQ(0, memcmp(b, expect.data() + 30, 4));
    EXPECT_EQ(34, f.Tell());
    // Relative to the logical 34, not to the inner stream, which has read ahead: 34 - 20 = 14.
    ASSERT_EQ(1, Stream_Seek(f.S, STREAM_SEEK_CUR, -20));
    EXPECT_EQ(14, f.Tell());
    ASSERT_EQ(1, Stream_Read(f.S, b, 4, &count));
    EXPECT_EQ(0, memcmp(b, expect.data() + 14, 4));
}

TEST(BufferedStream, WithoutBuffersNothingMoves) {
    Fixture f(0);
    f.In.Data = "abc";
    char b[4];
    int32_t count = 0;
    EXPECT_EQ(0, Stream_Read(f.S, b, 1, &count));
    EXPECT_EQ(0, Stream_Write(f.S, "x", 1, &count));
    EXPECT_EQ(0, count);
    EXPECT_TRUE(f.In.Writes.empty());
}

TEST(BufferedStream, CloseReportsALostTail) {
    struct Case {
        int64_t Budget;  // bytes the device takes before it is full
        size_t Written;
        int Result;
    };
    const Case cases[] = {
        {0, 0, 0},    // full from the start
        {4, 4, 0},    // one partial write, then full: the tail is lost
        {-1, 10, 1},  // all written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Budget);
        Fixture f;
        int32_t count = 0;
        ASSERT_EQ(1, Stream_Write(f.S, "0123456789", 10, &count));
        // Set only after the write, which succeeded because its ten bytes fit the buffer; the
        // shortage first appears during the close.
        f.In.Budget = c.Budget;
        EXPECT_EQ(c.Result, Stream_Close(f.S));
        EXPECT_EQ(c.Written, f.In.Data.size());
        EXPECT_EQ(1, f.In.Closed);  // the inner stream is closed in any case
    }
}

TEST(BufferedStream, FailedFlushKeepsOnlyTheUnwrittenBytes) {
    Fixture f;
    int32_t count = 0;
    ASSERT_EQ(1, Stream_Write(f.S, "0123456789", 10, &count));
    f.In.WriteLimit = 0;
    EXPECT_EQ(0, Stream_Flush(f.S));
    f.In.WriteLimit = -1;
    // The retry delivers all ten bytes once: the failed flush neither dropped nor doubled any.
    EXPECT_EQ(1, Stream_Flush(f.S));
    EXPECT_EQ("0123456789", f.In.Data);
}

TEST(BufferedStream, CloseWithNothingPendingIsTheInnerResult) {
    Fixture f;
    // Flush would return 0 here, and close must not pass that on as a failure.
    EXPECT_EQ(1, Stream_Close(f.S));
    EXPECT_EQ(1, f.In.Closed);
}

}  // namespace

namespace {

TEST(BufferedStream, CloseReportsEfficiencyWhenTraced) {
    // Switched on before the stream is created and freed after the fixture has gone, so later
    // tests run without the trace.
    ASSERT_EQ(1, Debug_ParseVerbose("--verbose=BufferedStream"));
    std::string log;
    {
        Fixture f;
        f.In.WriteLimit = 1500;  // the closing flush takes three inner writes
        int32_t count = 0;
        // 1000 * 4 = 4000 bytes stay below the 4096-byte buffer, so no inner write happens before
        // the close.
        for (int i = 0; i < 1000; i++) ASSERT_EQ(1, Stream_Write(f.S, "abcd", 4, &count));
        // Capturing starts here, so the log holds only what the close prints.
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, Stream_Close(f.S));
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::vector<int32_t>({1500, 1500, 1000}), f.In.Writes);
    }
    Debug_FreeVerbose();
    EXPECT_NE(std::string::npos, log.find("BufferedStream."));
    // The 1000 calls cost three inner writes, about 0.3% of their number.
    EXPECT_NE(std::string::npos, log.find("Write efficiency 99.70%")) << log;
    // Nothing was read, so no read figure may appear.
    EXPECT_EQ(std::string::npos, log.find("Read efficiency"));
}

}  // namespace
