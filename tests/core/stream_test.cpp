// Stream dispatch, Stream_Copy chunking and failure paths, the small readers.
#include <gtest/gtest.h>

#include "support/stream_env.h"
#include <string.h>

#include <string>
#include <vector>

#include "core/memstream.h"
#include "core/stream.h"

namespace {

// A source of Size bytes (value = index & 0xff) that records every read
// request; ZeroSuccess makes it "succeed" with nothing once exhausted.
struct FakeSource {
    // Size and Offset are 64-bit while a single request is 32-bit. Asked also records requests
    // that get nothing, so a test sees how often the source was called.
    int64_t Size = 0;
    int64_t Offset = 0;
    bool ZeroSuccess = false;
    std::vector<int32_t> Asked;
};

// Gives min(left, length) bytes, and a partial read still succeeds. With 10 bytes left and 20
// asked it returns 1 with a count of 10; the next call has nothing left and returns ZeroSuccess.
int FakeRead(void *context, void *buffer, int32_t length, int32_t *count) {
    FakeSource *src = (FakeSource *)context;
    src->Asked.push_back(length);
    int64_t left = src->Size - src->Offset;
    int32_t k = left < length ? (int32_t)left : length;
    for (int32_t i = 0; i < k; i++) ((uint8_t *)buffer)[i] = (uint8_t)(src->Offset + i);
    src->Offset += k;
    *count = k;
    return k > 0 || src->ZeroSuccess;
}

struct FakeSink {
    std::string Data;
    int32_t Limit = -1;  // accept at most this many bytes per write
};

// Reports success even when it takes fewer bytes than offered, so the caller has to look at the
// count to notice a short write.
int FakeWrite(void *context, const void *data, int32_t length, int32_t *count) {
    FakeSink *sink = (FakeSink *)context;
    int32_t k = sink->Limit >= 0 && sink->Limit < length ? sink->Limit : length;
    sink->Data.append((const char *)data, (size_t)k);
    *count = k;
    return 1;
}

// The streams keep the addresses of Src and Dst as their contexts, so a Pair must stay where it
// was built and not be copied. The destructor deletes the streams while both contexts still exist.
struct Pair {
    Stream *Source = nullptr;
    Stream *Sink = nullptr;
    FakeSource Src;
    FakeSink Dst;
    Pair() {
        Stream_Create(&Source);
        Stream_Create(&Sink);
        Stream_SetReadFunction(Source, &Src, FakeRead);
        Stream_SetWriteFunction(Sink, &Dst, FakeWrite);
    }
    ~Pair() {
        Stream_Delete(&Source);
        Stream_Delete(&Sink);
    }
};

TEST(Stream, UnregisteredOperationsFailAndClearOutputs) {
    Stream *s = nullptr;
    ASSERT_EQ(1, Stream_Create(&s));
    uint8_t buf[4];
    // The outputs start at values other than 0, so the checks show that failing calls clear them.
    int32_t count = 77;
    EXPECT_EQ(0, Stream_Read(s, buf, 4, &count));
    EXPECT_EQ(0, count);
    count = 77;
    EXPECT_EQ(0, Stream_Write(s, buf, 4, &count));
    EXPECT_EQ(0, count);
    int64_t v = 99;
    EXPECT_EQ(0, Stream_Tell(s, &v));
    EXPECT_EQ(0, v);
    v = 99;
    EXPECT_EQ(0, Stream_GetSize(s, &v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(0, Stream_Seek(s, STREAM_SEEK_SET, 0));
    EXPECT_EQ(0, Stream_Flush(s));
    EXPECT_EQ(0, Stream_IsOpen(s));
    EXPECT_EQ(0, Stream_Close(s));
    EXPECT_EQ(0, Stream_HasRead(s) + Stream_HasWrite(s) + Stream_HasSeek(s) + Stream_HasTell(s));
    Stream_Delete(&s);
    EXPECT_EQ(nullptr, s);
}

TEST(Stream, ErrorCodeAndDetail) {
    Stream *s = nullptr;
    Stream_Create(&s);
    EXPECT_EQ(0, Stream_HasError(s));
    Stream_SetError(s, -1, 5);
    EXPECT_EQ(0, Stream_HasError(s));  // only codes above 0 count
    Stream_SetError(s, 964, 28);
    EXPECT_EQ(1, Stream_HasError(s));
    // The first cause stays when a later layer reports its own.
    EXPECT_EQ(0, Stream_SetErrorIfNone(s, 987, 3));
    // Code and detail are kept together: the refused call changed neither.
    EXPECT_EQ(964, Stream_GetErrorCode(s));
    EXPECT_EQ(28u, Stream_GetErrorDetail(s));
    // Code 0 clears the error, after which Stream_SetErrorIfNone can record a new one.
    Stream_SetError(s, 0, 0);
    EXPECT_EQ(1, Stream_SetErrorIfNone(s, 987, 3));
    EXPECT_EQ(987, Stream_GetErrorCode(s));
    Stream_Delete(&s);
}

// Asked lists the read sizes expected from Stream_Copy in order, and Written the bytes that reach
// the sink even when the copy fails.
struct CopyCase {
    int64_t SourceSize;
    int64_t Count;
    bool ZeroSuccess;
    int Result;
    std::vector<int32_t> Asked;
    size_t Written;
};

TEST(Stream, CopyChunksAndFailures) {
    // Each request is the smaller of 16384 and what remains: 40000 gives 16384, 16384 and 7232.
    // When 20 are wanted and 10 arrive, those 10 are written and the next request is for the
    // remaining 10. A count of 0 succeeds without a read; a negative one fails without a read.
    const CopyCase cases[] = {
        {40000, 40000, false, 1, {16384, 16384, 7232}, 40000},
        {0, 0, false, 1, {}, 0},
        {10, 20, false, 0, {20, 10}, 10},  // ends early: fails after the 10 bytes
        {10, 20, true, 0, {20, 10}, 10},   // "succeeds" with 0 bytes: no endless loop
        {100, -1, false, 0, {}, 0},        // negative count
        {16384, 16384, false, 1, {16384}, 16384},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.SourceSize << " / " << c.Count);
        Pair p;
        p.Src.Size = c.SourceSize;
        p.Src.ZeroSuccess = c.ZeroSuccess;
        EXPECT_EQ(c.Result, Stream_Copy(p.Sink, p.Source, c.Count));
        EXPECT_EQ(c.Asked, p.Src.Asked);
        ASSERT_EQ(c.Written, p.Dst.Data.size());
        for (size_t i = 0; i < p.Dst.Data.size(); i++)
            ASSERT_EQ((uint8_t)i, (uint8_t)p.Dst.Data[i]) << i;
    }
}

TEST(Stream, CopyFailsOnShortWrite) {
    Pair p;
    p.Src.Size = 100;
    p.Dst.Limit = 60;
    EXPECT_EQ(0, Stream_Copy(p.Sink, p.Source, 100));
    EXPECT_EQ(60u, p.Dst.Data.size());
    // The copy gives up at once: the 40 bytes not taken are neither offered again nor put back
    // into the source.
    EXPECT_EQ(1u, p.Src.Asked.size());
}

TEST(Stream, SmallReadersAndWriters) {
    MemoryStream *ms = nullptr;
    MemoryStream_Create(&ms);
    // The stream was created without a size, so it has to grow as the writes come in.
    MemoryStream_SetAutoGrow(ms);
    Stream *s = nullptr;
    ASSERT_EQ(1, MemoryStream_GetStream(ms, &s));
    int32_t count = 0;
    EXPECT_EQ(1, Stream_WriteByte(s, 'A', &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(1, Stream_WriteString(s, "bcdef", &count));
    EXPECT_EQ(5, count);
    EXPECT_EQ(1, Stream_Printf(s, "%d-%s-%lld", 42, "x", (long long)-7000000000LL));
    EXPECT_EQ(1, Stream_Seek(s, STREAM_SEEK_SET, 0));
    uint32_t u = 0;
    EXPECT_EQ(1, Stream_ReadUInt32(s, &u, &count));
    EXPECT_EQ(4, count);
    uint32_t expect;
    memcpy(&expect, "Abcd", 4);  // not reordered
    EXPECT_EQ(expect, u);
    int64_t size = 0;
    Stream_GetSize(s, &size);
    // Stream_WriteString and Stream_Printf write no terminating zero: 6 bytes from the first two
    // calls and 16 from the third make 22.
    EXPECT_EQ((int64_t)strlen("Abcdef42-x--7000000000"), size);
    // Three bytes left: a four-byte read fails and says how many came.
    EXPECT_EQ(1, Stream_Seek(s, STREAM_SEEK_SET, size - 3));
    int32_t i = 0;
    // The failed read still uses up the three bytes, which is why the byte read after it finds
    // nothing.
    EXPECT_EQ(0, Stream_ReadInt32(s, &i, &count));
    EXPECT_EQ(3, count);
    uint8_t b = 0;
    EXPECT_EQ(0, Stream_ReadByte(s, &b, &count));
    EXPECT_EQ(0, count);
    // The stream s was obtained from the memory stream and is not deleted separately.
    MemoryStream_Delete(&ms);
}

TEST(Stream, PrintfLongerThanAnyLocalBuffer) {
    MemoryStream *ms = nullptr;
    MemoryStream_Create(&ms);
    MemoryStream_SetAutoGrow(ms);
    Stream *s = nullptr;
    MemoryStream_GetStream(ms, &s);
    std::string big(5000, 'q');
    EXPECT_EQ(1, Stream_Printf(s, "<%s>", big.c_str()));
    // 5000 characters and the two brackets: the text is neither cut nor followed by a zero.
    EXPECT_EQ(5002, MemoryStream_GetLength(ms));
    MemoryStream_Delete(&ms);
}

}  // namespace
