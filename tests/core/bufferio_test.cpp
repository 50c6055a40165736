// BufferIO: growth table, the size limit, formatted appends, transactions,
// reads, peeks and moves; DupStream forwarding.
#include <gtest/gtest.h>

#include "support/stream_env.h"
#include <string.h>

#include <string>

#include "core/bufferio.h"
#include "core/dupstream.h"

namespace {

struct Buf {
    BufferIO *B = nullptr;
    Buf() { BufferIO_Create(&B); }
    ~Buf() { BufferIO_Delete(&B); }
    int32_t Length() {
        int32_t n = -1;
        BufferIO_GetLength(B, &n);
        return n;
    }
    std::string Take(int32_t n) {
        std::string s((size_t)n, '\0');
        int32_t got = 0;
        BufferIO_Read(B, &s[0], n, &got);
        s.resize((size_t)got);
        return s;
    }
};

TEST(BufferIO, GrowthTable) {
    const struct {
        int32_t Required, Size;
    } cases[] = {
        {1, 4096},          {4096, 6144 / 4096 * 4096},
        {4097, 12288},      {5000, 12288},
        {8192, 12288},      {8193, 16384},
        {12289, 24576},     {700000, 1048576},
        {1048576, 1048576}, {1048577, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.Size, BufferIO_GetGrowthSize(c.Required)) << c.Required;
    // The block really takes those sizes.
    Buf b;
    EXPECT_EQ(1, BufferIO_Write(b.B, "", 0));
    EXPECT_EQ(0, BufferIO_GetCapacity(b.B));  // nothing allocated for 0 bytes
    EXPECT_EQ(1, BufferIO_Write(b.B, "x", 1));
    EXPECT_EQ(4096, BufferIO_GetCapacity(b.B));
    std::string d(4999, 'd');
    EXPECT_EQ(1, BufferIO_Write(b.B, d.data(), 4999));
    EXPECT_EQ(12288, BufferIO_GetCapacity(b.B));
    EXPECT_EQ(5000, b.Length());
    // Reads never shrink it.
    b.Take(5000);
    EXPECT_EQ(12288, BufferIO_GetCapacity(b.B));
}

TEST(BufferIO, MaximumSizeIsExact) {
    Buf b;
    std::string big(BUFFERIO_MAXSIZE, 'm');
    EXPECT_EQ(1, BufferIO_Write(b.B, big.data(), BUFFERIO_MAXSIZE));
    EXPECT_EQ(BUFFERIO_MAXSIZE, b.Length());
    EXPECT_EQ(0, BufferIO_Write(b.B, "y", 1));
    EXPECT_EQ(BUFFERIO_MAXSIZE, b.Length());
    int32_t space = -1;
    BufferIO_GetSpace(b.B, &space);
    EXPECT_EQ(0, space);
    Buf c;
    EXPECT_EQ(1, BufferIO_Write(c.B, big.data(), 10));
    EXPECT_EQ(0, BufferIO_Write(c.B, big.data(), BUFFERIO_MAXSIZE - 9));  // refused whole
    EXPECT_EQ(10, c.Length());
    BufferIO_GetSpace(c.B, &space);
    EXPECT_EQ(BUFFERIO_MAXSIZE - 10, space);  // not the room in the block
}

TEST(BufferIO, FormattedTextNeedsRoomForItsNul) {
    Buf b;
    std::string big(BUFFERIO_MAXSIZE - 6, 'm');
    ASSERT_EQ(1, BufferIO_Write(b.B, big.data(), (int32_t)big.size()));
    EXPECT_EQ(0, BufferIO_WritePrintf(b.B, "%s", "abcdef"));
    EXPECT_EQ(BUFFERIO_MAXSIZE - 6, b.Length());
    EXPECT_EQ(1, BufferIO_WritePrintf(b.B, "%d%s", 12, "abc"));
    EXPECT_EQ(BUFFERIO_MAXSIZE - 1, b.Length());
    EXPECT_EQ(1, BufferIO_WritePrintf(b.B, "%s", ""));  // empty: nothing to do
    b.Take((int32_t)big.size());
    EXPECT_EQ("12abc", b.Take(100));
}

TEST(BufferIO, ReadsPeeksAndMoves) {
    Buf b;
    uint8_t *p = (uint8_t *)1;
    int32_t n = 5;
    EXPECT_EQ(0, BufferIO_Peek(b.B, &p, &n));  // never held data
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, n);
    EXPECT_EQ("", b.Take(10));
    BufferIO_Write(b.B, "hello world", 11);
    int32_t got = 0;
    EXPECT_EQ(1, BufferIO_Read(b.B, nullptr, 6, &got));  // discards
    EXPECT_EQ(6, got);
    EXPECT_EQ("wor", b.Take(3));
    EXPECT_EQ("ld", b.Take(100));
    EXPECT_EQ(1, BufferIO_Peek(b.B, &p, &n));  // drained: block, length 0
    EXPECT_EQ(0, n);
    BufferIO_Release(b.B, &p);
    EXPECT_EQ(nullptr, p);

    Buf dst, src;
    EXPECT_EQ(1, BufferIO_Move(dst.B, src.B));  // empty source
    std::string full(BUFFERIO_MAXSIZE - 4, 'f');
    BufferIO_Write(dst.B, full.data(), (int32_t)full.size());
    BufferIO_Write(src.B, "0123456789", 10);
    EXPECT_EQ(1, BufferIO_Move(dst.B, src.B));  // only 4 fit
    EXPECT_EQ(BUFFERIO_MAXSIZE, dst.Length());
    EXPECT_EQ("456789", src.Take(100));
    BufferIO_Write(src.B, "ab", 2);
    EXPECT_EQ(1, BufferIO_Move(dst.B, src.B));  // full destination: nothing moves
    EXPECT_EQ("ab", src.Take(100));
    dst.Take((int32_t)full.size());
    EXPECT_EQ("0123", dst.Take(100));
}

// Reads leave the rest where it is; an append whose tail is too short moves
// it down first, in the same block. Every path must keep the byte order.
TEST(BufferIO, PartialReadsThenAppendsKeepOrderAndBlock) {
    Buf b;
    std::string sent, got;
    auto send = [&](int32_t n, bool printf) {
        std::string part;
        for (int32_t i = 0; i < n; i++) part += (char)('a' + (sent.size() + (size_t)i) % 26);
        if (printf)
            ASSERT_EQ(1, BufferIO_WritePrintf(b.B, "%s", part.c_str()));
        else
            ASSERT_EQ(1, BufferIO_Write(b.B, part.data(), n));
        sent += part;
    };
    send(3000, false);
    got += b.Take(2000);
    send(2000, false);  // 1,096 bytes of tail: moves the 1,000 held down first
    EXPECT_EQ(4096, BufferIO_GetCapacity(b.B));
    got += b.Take(2500);
    send(3000, true);  // formatted text needs its NUL behind the tail too
    EXPECT_EQ(4096, BufferIO_GetCapacity(b.B));
    uint8_t *p = nullptr;
    int32_t n = 0;
    ASSERT_EQ(1, BufferIO_Peek(b.B, &p, &n));  // the oldest held byte first
    EXPECT_EQ(sent.substr(got.size()), std::string((const char *)p, (size_t)n));
    BufferIO_Release(b.B, &p);
    send(1000, false);  // past the block: grows, keeping the held bytes
    EXPECT_EQ(12288, BufferIO_GetCapacity(b.B));
    got += b.Take(100000);
    EXPECT_EQ(sent, got);
    // A drained buffer starts at the front again: a full block fits.
    std::string full(12288, 'z');
    EXPECT_EQ(1, BufferIO_Write(b.B, full.data(), (int32_t)full.size()));
    EXPECT_EQ(12288, BufferIO_GetCapacity(b.B));
    EXPECT_EQ(full, b.Take(20000));
}

TEST(BufferIO, TransactionsRollBackOnlyTheirOwnBytes) {
    for (int rollback = 0; rollback < 2; rollback++) {
        Buf b;
        BufferIO_Write(b.B, "old", 3);
        BufferIO_BeginTransaction(b.B);
        BufferIO_Write(b.B, "new", 3);
        BufferIO_WritePrintf(b.B, "%d", 42);
        std::string big(BUFFERIO_MAXSIZE, 'x');
        EXPECT_EQ(0, BufferIO_Write(b.B, big.data(), (int32_t)big.size()));  // fails half-way
        BufferIO_EndTransaction(b.B, rollback);
        EXPECT_EQ(rollback ? "old" : "oldnew42", b.Take(100));
    }
}

// The owner may read inside its own transaction: a rollback drops the bytes
// appended since the beginning and nothing else, and never brings back the
// places of bytes already taken (they would read as stale copies).
TEST(BufferIO, RollbackAfterReadsInsideTheTransaction) {
    const struct {
        const char *Before;
        int32_t ReadFirst;
        const char *Append;
        int32_t ReadAfter;
        bool MoveAll;  // then the rest moves out to another buffer
        const char *Taken, *RolledBack, *Committed;
    } cases[] = {
        {"old", 0, "new", 0, false, "", "old", "oldnew"},
        {"old", 2, "new", 0, false, "ol", "d", "dnew"},
        {"old", 3, "", 0, false, "old", "", ""},
        {"old", 3, "new", 0, false, "old", "", "new"},
        {"old", 0, "new", 5, false, "oldne", "", "w"},
        {"old", 1, "new", 1, false, "ol", "d", "dnew"},
        {"", 0, "new", 0, false, "", "", "new"},
        {"", 0, "new", 2, false, "ne", "", "w"},
        {"old", 1, "new", 0, true, "o", "", ""},
    };
    for (const auto &c : cases) {
        for (int rollback = 0; rollback < 2; rollback++) {
            Buf b, other;
            BufferIO_Write(b.B, c.Before, (int32_t)strlen(c.Before));
            BufferIO_BeginTransaction(b.B);
            std::string taken = b.Take(c.ReadFirst);
            BufferIO_Write(b.B, c.Append, (int32_t)strlen(c.Append));
            taken += b.Take(c.ReadAfter);
            if (c.MoveAll) {
                EXPECT_EQ(1, BufferIO_Move(other.B, b.B));
            }
            BufferIO_EndTransaction(b.B, rollback);
            std::string what =
                std::string(c.Before) + "|" + c.Append + " rollback " + std::to_string(rollback);
            EXPECT_EQ(c.Taken, taken) << what;
            EXPECT_EQ(rollback ? c.RolledBack : c.Committed, b.Take(100)) << what;
        }
    }
}

TEST(BufferIODeathTest, ProgrammingErrorsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            BufferIO *b = nullptr;
            BufferIO_Create(&b);
            BufferIO_BeginTransaction(b);
            BufferIO_BeginTransaction(b);
        },
        "Buffer already in transaction");
    EXPECT_DEATH(
        {
            BufferIO *b = nullptr;
            BufferIO_Create(&b);
            BufferIO_EndTransaction(b, 1);
        },
        "Buffer not in transaction");
    EXPECT_DEATH(
        {
            BufferIO *b = nullptr;
            BufferIO_Create(&b);
            BufferIO_BeginTransaction(b);
            BufferIO_Reset(b);
        },
        "Unable to reset during transaction");
    EXPECT_DEATH(
        {
            BufferIO *b = nullptr;
            BufferIO_Create(&b);
            BufferIO_Write(b, "x", 1);
            uint8_t *p = nullptr;
            int32_t n = 0;
            BufferIO_Peek(b, &p, &n);
            BufferIO_Delete(&b);
        },
        "Reference to buffer i/o not released before being reset \\[1\\]");
    EXPECT_DEATH(
        {
            BufferIO *b = nullptr;
            BufferIO_Create(&b);
            BufferIO_Write(b, nullptr, 3);
        },
        "Pointer is NULL");
}

TEST(DupStream, SidesAndMoves) {
    DupStream *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, DupStream_Create(&a));
    ASSERT_EQ(1, DupStream_Create(&b));
    // Read-side transaction that fails half-way leaves the waiting bytes.
    DupStream_AppendRead(a, "keep", 4);
    DupStream_BeginReadTransaction(a);
    EXPECT_EQ(1, DupStream_AppendReadPrintf(a, "%s", "drop"));
    std::string big(BUFFERIO_MAXSIZE, 'x');
    EXPECT_EQ(0, DupStream_AppendRead(a, big.data(), (int32_t)big.size()));
    DupStream_EndReadTransaction(a, 1);
    char out[16];
    int32_t n = 0;
    int32_t len = 0;
    DupStream_GetReadLength(a, &len);
    EXPECT_EQ(4, len);
    // Move only what fits into the destination's read side.
    std::string fill(BUFFERIO_MAXSIZE - 2, 'f');
    DupStream_AppendRead(b, fill.data(), (int32_t)fill.size());
    EXPECT_EQ(1, DupStream_MoveRead(b, a));
    DupStream_GetReadLength(b, &len);
    EXPECT_EQ(BUFFERIO_MAXSIZE, len);
    DupStream_Read(a, out, 16, &n);
    EXPECT_EQ("ep", std::string(out, (size_t)n));
    // Write side is separate.
    DupStream_Write(a, "GET ", 4);
    DupStream_WritePrintf(a, "%s HTTP/1.1", "/");
    DupStream_GetWriteLength(a, &len);
    EXPECT_EQ(14, len);
    DupStream_GetWriteSpace(a, &len);
    EXPECT_EQ(BUFFERIO_MAXSIZE - 14, len);
    EXPECT_EQ(1, DupStream_MoveWrite(b, a));
    DupStream_TakeWrite(b, out, 16, &n);
    EXPECT_EQ("GET / HTTP/1.1", std::string(out, (size_t)n));
    // Peek in place, then Reset empties both sides.
    uint8_t *p = nullptr;
    EXPECT_EQ(1, DupStream_PeekRead(b, &p, &len));
    EXPECT_EQ(BUFFERIO_MAXSIZE, len);
    EXPECT_EQ('e', p[len - 1]);
    DupStream_ReleaseRead(b, &p);
    DupStream_Write(b, "w", 1);
    DupStream_Reset(b);
    DupStream_GetReadLength(b, &len);
    EXPECT_EQ(0, len);
    DupStream_GetWriteLength(b, &len);
    EXPECT_EQ(0, len);
    DupStream_Delete(&a);
    DupStream_Delete(&b);
    EXPECT_EQ(nullptr, a);
}

}  // namespace
