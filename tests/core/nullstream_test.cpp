// Null stream: the high-water length, reads that touch nothing.
#include <gtest/gtest.h>

#include "support/stream_env.h"
#include <string.h>

#include "core/nullstream.h"

namespace {

TEST(NullStream, MeasuresHighWaterLength) {
    NullStream *ns = nullptr;
    ASSERT_EQ(1, NullStream_Create(&ns));
    Stream *s = nullptr;
    NullStream_GetStream(ns, &s);
    int32_t count = 0;
    // Each count is that of its own call, while the length follows the position: 3 + 4 + 5 = 12.
    EXPECT_EQ(1, Stream_Write(s, "abc", 3, &count));
    EXPECT_EQ(1, Stream_Write(s, "abcd", 4, &count));
    EXPECT_EQ(1, Stream_Write(s, "abcde", 5, &count));
    EXPECT_EQ(5, count);
    EXPECT_EQ(12, NullStream_GetLength(ns));
    // Writing 6 bytes from position 10 ends at 16, past the old end of 12, so the length grows by
    // 4 and not by 6.
    EXPECT_EQ(1, Stream_Seek(s, STREAM_SEEK_SET, 10));
    EXPECT_EQ(1, Stream_Write(s, "abcdef", 6, &count));
    EXPECT_EQ(16, NullStream_GetLength(ns));
    EXPECT_EQ(1, Stream_Seek(s, STREAM_SEEK_SET, 0));
    EXPECT_EQ(1, Stream_Write(s, "ab", 2, &count));  // a rewrite adds nothing
    EXPECT_EQ(16, NullStream_GetLength(ns));
    // The offset of 99 is ignored when seeking to the end; the position becomes the length, 16.
    EXPECT_EQ(1, Stream_Seek(s, STREAM_SEEK_END, 99));
    int64_t pos = 0;
    Stream_Tell(s, &pos);
    EXPECT_EQ(16, pos);
    EXPECT_EQ(1, Stream_Flush(s));
    EXPECT_EQ(1, Stream_IsOpen(s));
    EXPECT_EQ(1, Stream_Close(s));
    EXPECT_EQ(0, NullStream_GetLength(ns));
    char buffer[100];
    memset(buffer, 0x5a, sizeof(buffer));
    // Reading still succeeds after the close and reports all 100 bytes, but the buffer keeps its
    // fill, so callers must not expect zeros.
    EXPECT_EQ(1, Stream_Read(s, buffer, 100, &count));
    EXPECT_EQ(100, count);
    for (char c : buffer) ASSERT_EQ(0x5a, c);
    NullStream_Delete(&ns);
    EXPECT_EQ(nullptr, ns);
}

TEST(NullStreamDeathTest, BadOriginIsFatal) {
    // The threadsafe style runs the test binary anew for the dying statement instead of only
    // forking it. Note that NullStream_Seek takes the origin last, whereas Stream_Seek takes it
    // before the offset.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            NullStream *ns = nullptr;
            NullStream_Create(&ns);
            NullStream_Seek(ns, 0, 7);
        },
        "Invalid seek origin \\(7\\)");
}

}  // namespace
