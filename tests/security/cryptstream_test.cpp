// The encrypting stream over a memory stream, against openssl's rc4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memstream.h"
#include "security/cryptstream.h"
#include "security/rc4.h"
#include "support/security_fixture.h"
#include "security/testvectors.h"

using testvectors::ToHex;
using CryptStreamTest = SecurityTest;

namespace {

const char kKey[] = "0123456789abcdef";  // 16 bytes: openssl's rc4 key length

// An RC4 stream keyed with kKey over a memory stream. Without an argument the Pipe creates a
// growing memory stream and owns it; with one it only borrows it and Memory stays NULL, which
// tells the destructor to leave it alone. Each Pipe starts its key stream at byte 0.
struct Pipe {
    MemoryStream *Memory = NULL;
    Stream *Inner = NULL;
    CryptStream *Crypt = NULL;
    Stream *Outer = NULL;
    explicit Pipe(MemoryStream *shared = NULL) {
        if (shared == NULL) {
            MemoryStream_Create(&Memory);
            MemoryStream_SetAutoGrow(Memory);
            shared = Memory;
        }
        MemoryStream_GetStream(shared, &Inner);
        CryptStream_Create(&Crypt);
        // The cipher is chosen before the key is set, so that the key has a cipher to go to.
        EXPECT_EQ(1, CryptStream_SetCipherRC4(Crypt));
        EXPECT_EQ(1, CryptStream_SetKey(Crypt, kKey, 16));
        EXPECT_EQ(1, CryptStream_SetInnerStream(Crypt, Inner));
        EXPECT_EQ(1, CryptStream_GetStream(Crypt, &Outer));
    }
    ~Pipe() {
        // The encrypting stream goes first, while the inner stream it was given still exists.
        CryptStream_Delete(&Crypt);
        if (Memory != NULL)
            MemoryStream_Delete(&Memory);
    }
    // Works only on a Pipe that owns its memory stream, since Memory is NULL in one that borrows.
    // The hex text is a copy, so it stays good after the buffer is unlocked.
    std::string InnerHex() {
        uint8_t *p = NULL;
        MemoryStream_LockBuffer(Memory, &p);
        std::string hex = ToHex(p, (size_t)MemoryStream_GetLength(Memory));
        MemoryStream_UnlockBuffer(Memory, &p);
        return hex;
    }
};

}  // namespace

TEST_F(CryptStreamTest, WritesEqualOpensslAndReadBackInAnySplit) {
    testvectors::Rng rng(5);
    auto data = rng.Bytes(300);
    auto original = data;
    Pipe writer;
    // Pieces of 5, 11, then odd sizes; the caller's buffer stays as it was.
    int32_t at = 0, count = 0;
    // The sizes add up to the 300 bytes of data, and the write position passes 5, 16, 17, 80 and
    // 145 on the way.
    for (int32_t n : {5, 11, 1, 63, 65, 155}) {
        ASSERT_EQ(1, Stream_Write(writer.Outer, data.data() + at, n, &count));
        EXPECT_EQ(n, count);
        at += n;
    }
    ASSERT_EQ(300, at);
    // The encryption must work on a buffer of its own and not in the one the caller passed.
    EXPECT_EQ(ToHex(original), ToHex(data));

    std::string dir = CoreTest_TempDir("peers");
    ASSERT_TRUE(testvectors::WriteFile(dir + "/cs.in", data.data(), data.size()));
    bool ok = false;
    testvectors::Run("openssl enc -rc4 -provider legacy -provider default -K " +
                         ToHex((const uint8_t *)kKey, 16) + " -in '" + dir + "/cs.in' -out '" +
                         dir + "/cs.out'",
                     &ok);
    ASSERT_TRUE(ok);
    std::string expected = testvectors::Run("cat '" + dir + "/cs.out'");
    EXPECT_EQ(ToHex((const uint8_t *)expected.data(), expected.size()), writer.InnerHex());

    for (std::vector<int32_t> split : {std::vector<int32_t>{300}, {1, 2, 3, 294}, {7, 100, 193}}) {
        Stream *inner = NULL;
        MemoryStream_GetStream(writer.Memory, &inner);
        // The writes, and later each round of reads, leave the shared stream at its end, and Pipe
        // does not rewind it.
        ASSERT_EQ(1, Stream_Seek(inner, STREAM_SEEK_SET, 0));
        // A new Pipe for each split starts the key stream afresh; the writer's own has moved on by
        // 300 bytes.
        Pipe reader(writer.Memory);
        std::vector<uint8_t> back(300);
        int32_t got = 0;
        for (int32_t n : split) {
            ASSERT_EQ(1, Stream_Read(reader.Outer, back.data() + got, n, &count));
            got += count;
        }
        // Taking got as the length makes a short read show up as a mismatch.
        EXPECT_EQ(ToHex(original), ToHex(back.data(), (size_t)got));
    }
}

TEST_F(CryptStreamTest, WriteAndReadShareOneKeyStream) {
    Pipe pipe;
    const uint8_t first[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    int32_t count = 0;
    ASSERT_EQ(1, Stream_Write(pipe.Outer, first, 10, &count));
    // Bytes read now are decrypted with key stream bytes 10 onwards.
    const uint8_t plain[6] = {'s', 'e', 'c', 'r', 'e', 't'};
    void *rc4 = NULL;
    RC4_Create(&rc4);
    RC4_SetKey(rc4, kKey, 16);
    uint8_t skip[10], cipher[6];
    // This encryption only moves the reference cipher on by ten bytes, as the write above did to
    // the pipe. The next call then uses key stream bytes 10 to 15.
    RC4_Encrypt(rc4, first, skip, 10);
    RC4_Encrypt(rc4, plain, cipher, 6);
    RC4_Delete(&rc4);
    int32_t written = 0;
    // Goes straight to the memory stream, so the bytes are not encrypted a second time and the
    // pipe's key stream does not move.
    MemoryStream_Write(pipe.Memory, cipher, 6, &written);  // appended after the first ten
    Stream *inner = pipe.Inner;
    // The write has moved the position to 16, so it is put back to where the six bytes begin.
    ASSERT_EQ(1, Stream_Seek(inner, STREAM_SEEK_SET, 10));
    uint8_t back[6];
    ASSERT_EQ(1, Stream_Read(pipe.Outer, back, 6, &count));
    EXPECT_EQ(6, count);
    EXPECT_EQ(0, memcmp(plain, back, 6));
}

TEST_F(CryptStreamTest, InnerStreamWithoutOperations) {
    Stream *bare = NULL;
    Stream_Create(&bare);  // no operation registered
    CryptStream *cs = NULL;
    CryptStream_Create(&cs);
    CryptStream_SetCipherRC4(cs);
    CryptStream_SetKey(cs, kKey, 16);
    CryptStream_SetInnerStream(cs, bare);
    Stream *outer = NULL;
    CryptStream_GetStream(cs, &outer);
    uint8_t buffer[4] = {1, 2, 3, 4};
    // 99 here and 77 below are values that a failing call must replace with 0, so a caller never
    // sees a stale count or position.
    int32_t count = 99;
    EXPECT_EQ(0, Stream_Write(outer, buffer, 4, &count));
    EXPECT_EQ(0, count);
    count = 99;
    EXPECT_EQ(0, Stream_Read(outer, buffer, 4, &count));
    EXPECT_EQ(0, count);
    int64_t position = 77;
    EXPECT_EQ(0, Stream_Tell(outer, &position));
    EXPECT_EQ(0, position);
    EXPECT_EQ(0, Stream_Seek(outer, STREAM_SEEK_SET, 0));
    EXPECT_EQ(0, Stream_Flush(outer));
    CryptStream_Delete(&cs);
    EXPECT_EQ(nullptr, cs);
    // The inner stream stays the caller's to delete; deleting the CryptStream does not take it
    // along.
    Stream_Delete(&bare);
}
