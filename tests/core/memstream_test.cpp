// Memory stream: growth arithmetic, attached buffers, borrowed pointers,
// seeks and the size limits.
#include <gtest/gtest.h>

#include "support/stream_env.h"
#include <limits.h>
#include <string.h>

#include <string>

#include "core/memstream.h"

namespace {

// Owns one stream per test; the destructor also runs when an ASSERT leaves the test early.
struct Fixture {
    MemoryStream *Ms = nullptr;
    Fixture() { MemoryStream_Create(&Ms); }
    ~Fixture() {
        if (Ms)
            MemoryStream_Delete(&Ms);
    }
    // Copies the bytes out while the buffer is borrowed, then gives the borrow back, since one
    // left open makes a later Close fatal. The stream's position does not move.
    std::string Contents() {
        uint8_t *p = nullptr;
        MemoryStream_LockBuffer(Ms, &p);
        std::string s((const char *)p, (size_t)MemoryStream_GetLength(Ms));
        MemoryStream_UnlockBuffer(Ms, &p);
        return s;
    }
};

int64_t Tell(MemoryStream *ms) {
    int64_t p = -1;
    MemoryStream_Tell(ms, &p);
    return p;
}

// A new stream has no buffer and may not make one, so the write fails and resets count from 5 to
// 0. Once growth is allowed, the same write reserves a whole 4096-byte step for its 10 bytes.
TEST(MemoryStream, NewStreamRefusesWritesUntilItMayGrow) {
    Fixture f;
    int32_t count = 5;
    EXPECT_EQ(0, MemoryStream_Write(f.Ms, "0123456789", 10, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, MemoryStream_IsOpen(f.Ms));
    MemoryStream_SetAutoGrow(f.Ms);
    EXPECT_EQ(1, MemoryStream_Write(f.Ms, "0123456789", 10, &count));
    EXPECT_EQ(10, count);
    EXPECT_EQ(4096, MemoryStream_GetCapacity(f.Ms));
    EXPECT_EQ(4096, MemoryStream_GetAllocatedSize(f.Ms));
    EXPECT_EQ(10, MemoryStream_GetLength(f.Ms));
    EXPECT_EQ(10, Tell(f.Ms));
    EXPECT_EQ(1, MemoryStream_IsOpen(f.Ms));
    EXPECT_EQ(0, MemoryStream_Write(f.Ms, "x", 0, &count));  // 0 bytes fails
}

TEST(MemoryStream, GrowthArithmetic) {
    Fixture f;
    MemoryStream_SetAutoGrow(f.Ms);
    std::string a(4000, 'a'), b(5000, 'b');
    int32_t count = 0;
    ASSERT_EQ(1, MemoryStream_Write(f.Ms, a.data(), 4000, &count));
    ASSERT_EQ(4096, MemoryStream_GetCapacity(f.Ms));
    ASSERT_EQ(1, MemoryStream_Write(f.Ms, b.data(), 5000, &count));
    EXPECT_EQ(5000, count);
    // The two writes need 4000 + 5000 = 9000 bytes, 4904 more than the capacity. That is over the
    // 4096 step, so the capacity becomes exactly 9000, and the block gets a tenth extra: 9000 +
    // 900 = 9900.
    EXPECT_EQ(9000, MemoryStream_GetCapacity(f.Ms));
    EXPECT_EQ(9900, MemoryStream_GetAllocatedSize(f.Ms));
    EXPECT_EQ(a + b, f.Contents());
    // Full: a small shortfall still grows by a whole step.
    std::string c(10, 'c');
    ASSERT_EQ(1, MemoryStream_Write(f.Ms, c.data(), 10, &count));
    EXPECT_EQ(9000 + 4096, MemoryStream_GetCapacity(f.Ms));
    // Integer division drops the fraction: 13096 + 1309 = 14405.
    EXPECT_EQ(9000 + 4096 + (9000 + 4096) / 10, MemoryStream_GetAllocatedSize(f.Ms));
    EXPECT_EQ(a + b + c, f.Contents());
}

// Capacity is what a write may use, Allocated the real size of the block. Shrinking lowers the
// first and keeps the block; growing past the block gives a larger one with a tenth to spare.
TEST(MemoryStream, ReserveTable) {
    struct Case {
        int32_t First, Second, Mode;
        int32_t Capacity, Allocated, Length;
    };
    // Start: 50 bytes written into a first reservation, position 50.
    const Case cases[] = {
        {4096, 1000, MEMORYSTREAM_RESERVE_KEEP, 1000, 4096, 50},  // block kept
        {4096, 8000, MEMORYSTREAM_RESERVE_KEEP, 8000, 8800, 50},  // S + S/10
        {4096, 8000, MEMORYSTREAM_RESERVE_EMPTY, 8000, 8800, 0},
        {4096, 20, MEMORYSTREAM_RESERVE_KEEP, 20, 4096, 20},  // cut to the new size
        {4096, 20, MEMORYSTREAM_RESERVE_EMPTY, 20, 4096, 0},
        {100, 0, MEMORYSTREAM_RESERVE_KEEP, 0, 0, 0},  // 0 frees
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.First << " -> " << c.Second << " mode " << c.Mode);
        Fixture f;
        ASSERT_EQ(1, MemoryStream_Reserve(f.Ms, c.First, 0, __FILE__, __LINE__));
        EXPECT_EQ(c.First, MemoryStream_GetAllocatedSize(f.Ms));  // first block: exactly S
        std::string d(50, 'd');
        int32_t count = 0;
        ASSERT_EQ(1, MemoryStream_Write(f.Ms, d.data(), 50, &count));
        ASSERT_EQ(1, MemoryStream_Reserve(f.Ms, c.Second, c.Mode, __FILE__, __LINE__));
        EXPECT_EQ(c.Capacity, MemoryStream_GetCapacity(f.Ms));
        EXPECT_EQ(c.Allocated, MemoryStream_GetAllocatedSize(f.Ms));
        EXPECT_EQ(c.Length, MemoryStream_GetLength(f.Ms));
        // A cut to 20 has to pull the position back from 50 as well, or it would lie beyond the
        // data.
        EXPECT_LE(Tell(f.Ms), MemoryStream_GetLength(f.Ms));
        EXPECT_GE(MemoryStream_GetFreeSpace(f.Ms), 0);
        if (c.Second > 0) {
            // After a cut the next write still lands inside the block.
            int32_t room = MemoryStream_GetFreeSpace(f.Ms);
            MemoryStream_Seek(f.Ms, 0, STREAM_SEEK_END);
            std::string e((size_t)room + 5, 'e');
            // Asks for 5 bytes more than fit. Going from 4096 to 1000 leaves room = 1000 - 50 =
            // 950, so 950 are taken although the block is larger. After the cut to 20 with its
            // data kept, room is 0 and the write fails.
            EXPECT_EQ(room > 0 ? 1 : 0, MemoryStream_Write(f.Ms, e.data(), room + 5, &count));
            EXPECT_EQ(room, count);
        }
    }
}

TEST(MemoryStream, SizesPastInt32AreRefused) {
    Fixture f;
    ASSERT_EQ(1, MemoryStream_Reserve(f.Ms, 4096, 0, __FILE__, __LINE__));
    int32_t count = 0;
    ASSERT_EQ(1, MemoryStream_Write(f.Ms, "abc", 3, &count));
    // S + S/10 would wrap: refused, nothing changed.
    EXPECT_EQ(0, MemoryStream_Reserve(f.Ms, INT32_MAX - 10, 1, __FILE__, __LINE__));
    EXPECT_EQ(0, MemoryStream_Reserve(f.Ms, -5, 1, __FILE__, __LINE__));
    EXPECT_EQ(4096, MemoryStream_GetCapacity(f.Ms));
    EXPECT_EQ(3, MemoryStream_GetLength(f.Ms));
    EXPECT_EQ("abc", f.Contents());
    // A declared direct append past the capacity is refused too.
    EXPECT_EQ(0, MemoryStream_AddLength(f.Ms, 5000));
    // 3 + INT32_MAX does not fit in 32 bits; a check that wrapped to a negative sum would let this
    // through.
    EXPECT_EQ(0, MemoryStream_AddLength(f.Ms, INT32_MAX));
    EXPECT_EQ(3, MemoryStream_GetLength(f.Ms));
}

TEST(MemoryStream, WriteWithoutGrowthTakesWhatFits) {
    Fixture f;
    ASSERT_EQ(1, MemoryStream_Reserve(f.Ms, 100, 0, __FILE__, __LINE__));
    std::string d(150, 'z');
    int32_t count = 0;
    // A short write still returns 1, so callers have to look at count to learn that 100 of the 150
    // bytes went in.
    EXPECT_EQ(1, MemoryStream_Write(f.Ms, d.data(), 150, &count));
    EXPECT_EQ(100, count);
    EXPECT_EQ(100, MemoryStream_GetLength(f.Ms));
    EXPECT_EQ(0, MemoryStream_Write(f.Ms, d.data(), 1, &count));  // no room at all
    EXPECT_EQ(0, count);
}

// Runs with growth off and on: the memory belongs to the caller, so SetAutoGrow must not lift the
// 16-byte limit. Writing from position 5 therefore takes 11 of the 20 bytes.
TEST(MemoryStream, AttachedBufferIsNeverGrown) {
    char buffer[16] = "hello";
    for (int autoGrow = 0; autoGrow < 2; autoGrow++) {
        SCOPED_TRACE(autoGrow);
        Fixture f;
        if (autoGrow)
            MemoryStream_SetAutoGrow(f.Ms);
        ASSERT_EQ(1, MemoryStream_AttachBuffer(f.Ms, buffer, 5, 16));
        EXPECT_EQ(0, MemoryStream_Reserve(f.Ms, 100, 1, __FILE__, __LINE__));
        ASSERT_EQ(1, MemoryStream_Seek(f.Ms, 5, STREAM_SEEK_SET));
        int32_t count = 0;
        EXPECT_EQ(1, MemoryStream_Write(f.Ms, "ABCDEFGHIJKLMNOPQRST", 20, &count));
        EXPECT_EQ(11, count);
        EXPECT_EQ(16, MemoryStream_GetLength(f.Ms));
        EXPECT_EQ(0, memcmp(buffer, "helloABCDEFGHIJK", 16));
        // Restores the text for the second round; the bytes after it may stay, since the next
        // attach declares a length of 5.
        memcpy(buffer, "hello", 6);
    }
    // Deleting leaves the caller's memory alone (ASan would catch a free).
}

TEST(MemoryStream, SeekReadAndRemove) {
    Fixture f;
    MemoryStream_SetAutoGrow(f.Ms);
    int32_t count = 0;
    MemoryStream_Write(f.Ms, "abcdef", 6, &count);
    // Seeking to the end ignores the offset and lands on the length, 6.
    EXPECT_EQ(1, MemoryStream_Seek(f.Ms, 12345, STREAM_SEEK_END));
    EXPECT_EQ(6, Tell(f.Ms));
    // Positions run from 0 to the length: 7 lies past 6, and 6 - 7 is below 0. The third call uses
    // an unknown mode. A refused seek leaves the position where it was.
    EXPECT_EQ(0, MemoryStream_Seek(f.Ms, 7, STREAM_SEEK_SET));
    EXPECT_EQ(0, MemoryStream_Seek(f.Ms, -7, STREAM_SEEK_CUR));
    EXPECT_EQ(0, MemoryStream_Seek(f.Ms, 0, 3));
    EXPECT_EQ(6, Tell(f.Ms));
    char buf[10];
    EXPECT_EQ(0, MemoryStream_Read(f.Ms, buf, 10, &count));
    EXPECT_EQ(0, count);
    MemoryStream_Seek(f.Ms, 2, STREAM_SEEK_SET);
    EXPECT_EQ(1, MemoryStream_Read(f.Ms, buf, 10, &count));
    EXPECT_EQ(4, count);
    EXPECT_EQ(0, memcmp(buf, "cdef", 4));
    MemoryStream_Seek(f.Ms, 5, STREAM_SEEK_SET);
    EXPECT_EQ(1, MemoryStream_RemoveHead(f.Ms, 3));
    EXPECT_EQ("def", f.Contents());
    // The position was 5 and is now the new length 3: it is cut to the remaining data, not moved
    // back by the 3 removed bytes to 2.
    EXPECT_EQ(3, Tell(f.Ms));
    // Removing more than the 3 bytes left empties the stream and succeeds; removing from an empty
    // stream, below, fails.
    EXPECT_EQ(1, MemoryStream_RemoveTail(f.Ms, 10));
    EXPECT_EQ(0, MemoryStream_GetLength(f.Ms));
    EXPECT_EQ(0, MemoryStream_RemoveHead(f.Ms, 1));
}

TEST(MemoryStream, DirectAppendThroughBorrowedEnd) {
    Fixture f;
    ASSERT_EQ(1, MemoryStream_Reserve(f.Ms, 32, 0, __FILE__, __LINE__));
    int32_t count = 0;
    MemoryStream_Write(f.Ms, "ab", 2, &count);
    uint8_t *end = nullptr;
    ASSERT_EQ(1, MemoryStream_LockBufferEnd(f.Ms, &end));
    memcpy(end, "cd", 2);
    MemoryStream_UnlockBuffer(f.Ms, &end);
    EXPECT_EQ(nullptr, end);
    // The copied bytes lie past the length and are not part of the stream until AddLength counts
    // them in.
    EXPECT_EQ(1, MemoryStream_AddLength(f.Ms, 2));
    EXPECT_EQ("abcd", f.Contents());
    EXPECT_EQ(1, MemoryStream_Close(f.Ms));
    EXPECT_EQ(0, MemoryStream_Read(f.Ms, &count, 1, &count));  // no block, Length left
}

// The buffer is locked and not given back, so one borrow is open when Close runs, and the message
// ends in [1].
TEST(MemoryStreamDeathTest, CloseWithBorrowedPointerIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MemoryStream *ms = nullptr;
            MemoryStream_Create(&ms);
            MemoryStream_Reserve(ms, 10, 0, __FILE__, __LINE__);
            uint8_t *p = nullptr;
            MemoryStream_LockBuffer(ms, &p);
            MemoryStream_Close(ms);
        },
        "Reference to buffer not released before being reset \\[1\\]");
}

}  // namespace
