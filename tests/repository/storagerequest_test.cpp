// The storage request: segments built from a metafile's files, pads and
// piece boundaries; padding and unpadding in place (a short last piece and
// left-over bytes behind the data end as zeros); inflation of zlib and gzip
// made by python's modules; deltas of our dialect decoded against source
// pieces, and the publisher's real pieces and deltas rebuilt and hashed
// against their digests.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "repository/docfields.h"
#include "repository/metafile-private.h"
#include "repository/storagerequest-private.h"
#include "repository/storagerequest.h"
#include "support/core_fixture.h"
#include "support/fatal.h"
#include "support/storage_support.h"

namespace {

// Each test gets one fresh request and one metafile holder. The request knows no files or piece
// size until Load, or Bind on another metafile, hands them over, so a test must do that before it
// builds a piece.
class StorageRequestTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, StorageRequest_Create(&Request));
    }
    // Takes things down in the reverse order of their making: the request first, then the metafile
    // it was bound to, and the base fixture last.
    void TearDown() override {
        StorageRequest_Delete(&Request);
        Meta.Free();
        CoreTest::TearDown();
    }
    // Turns a table of files (name, size, pad) into metafile text, parses it and binds it to the
    // request. Calling it again within one test starts over, and the request then holds no
    // segments of the earlier files. The assert returns from this helper only, so after a failed
    // load Bind is skipped.
    void Load(const std::vector<StorageTestFile> &files, int32_t pieceSize) {
        ASSERT_TRUE(Meta.Load(StorageTest_MetaText(files, pieceSize)));
        Meta.Bind(Request);
    }

    StorageRequest *Request = nullptr;
    StorageTestMeta Meta;
};

// One segment as the table expects it.
struct Seg {
    int32_t file;
    // stream counts through all files and their pads laid end to end, fileOffset from the start of
    // this one file. With a 5-byte file in front of it, byte 3 of the second file has stream 8 and
    // fileOffset 3.
    int64_t stream, fileOffset;
    // packed is the offset with the pads left out, buffer the offset with them in. pad is the
    // number of zeros behind the segment. first and last are the pieces touched by the whole file,
    // not just by this segment: a 20-byte file at stream 0 with pieces of 8 gives 0..2 in each of
    // its segments.
    int32_t piece, packed, buffer, length, pad, first, last;
};

// Lets EXPECT_EQ compare whole vectors of segments. A field added to Seg must be added here too,
// or a difference in it passes unnoticed.
bool operator==(const Seg &a, const Seg &b) {
    return a.file == b.file && a.stream == b.stream && a.fileOffset == b.fileOffset &&
           a.piece == b.piece && a.packed == b.packed && a.buffer == b.buffer &&
           a.length == b.length && a.pad == b.pad && a.first == b.first && a.last == b.last;
}

// gtest finds this by the type of its argument and prints a readable segment on a mismatch;
// without it the failure would show raw bytes.
std::ostream &operator<<(std::ostream &out, const Seg &s) {
    return out << "{file " << s.file << " stream " << s.stream << " at " << s.fileOffset
               << " piece " << s.piece << " packed " << s.packed << " buffer " << s.buffer
               << " length " << s.length << " pad " << s.pad << " pieces " << s.first << ".."
               << s.last << "}";
}

// Copies the request's segment list into plain values by walking it from the first segment until
// the next one comes back null. A request without segments gives an empty vector.
std::vector<Seg> Segments(StorageRequest *request, StorageTestMeta &meta) {
    std::vector<Seg> out;
    StorageSegment *s = nullptr;
    for (StorageRequest_GetFirstSegment(request, &s); s != nullptr;
         StorageRequest_GetNextSegment(request, s, &s)) {
        Seg seg{};
        // The segment's file becomes its position in the metafile, so meta has to be the metafile
        // that the request was built from.
        seg.file = meta.FileIndex(s);
        seg.stream = s->StreamOffset;
        seg.fileOffset = s->FileOffset;
        seg.piece = s->PieceIndex;
        seg.packed = s->PackedOffset;
        seg.buffer = s->BufferOffset;
        seg.length = s->Length;
        seg.pad = s->Pad;
        seg.first = s->FirstPiece;
        seg.last = s->LastPiece;
        out.push_back(seg);
    }
    return out;
}

// Positional shorthand that keeps the table rows short; the arguments follow the field order of
// Seg.
Seg S(int32_t file, int64_t stream, int64_t fileOffset, int32_t piece, int32_t packed,
      int32_t buffer, int32_t length, int32_t pad, int32_t first, int32_t last) {
    return Seg{file, stream, fileOffset, piece, packed, buffer, length, pad, first, last};
}

}  // namespace

TEST_F(StorageRequestTest, BuildPieceCutsTheStreamIntoSegments) {
    struct Case {
        const char *what;
        std::vector<StorageTestFile> files;
        std::vector<int32_t> pieces;
        std::vector<Seg> segments;
    };
    // All rows use pieces of 8 bytes. In the first, piece 1 covers stream bytes 8 to 15 of a
    // 20-byte file, so stream and file offset are 8 while packed and buffer offset start at 0. In
    // the second, the pad behind \"a\" moves \"b\" to buffer offset 4 although its packed offset
    // is 3, and the pad behind \"c\" fills the piece up to 8.
    const Case cases[] = {
        {"inside one file", {{"a", 20, 0}}, {1}, {S(0, 8, 8, 1, 0, 0, 8, 0, 0, 2)}},
        {"three files with pads",
         {{"a", 3, 1}, {"b", 2, 0}, {"c", 1, 1}},
         {0},
         {S(0, 0, 0, 0, 0, 0, 3, 1, 0, 0), S(1, 4, 0, 0, 3, 4, 2, 0, 0, 0),
          S(2, 6, 0, 0, 5, 6, 1, 1, 0, 0)}},
        {"an empty file between two",
         {{"a", 4, 0}, {"e", 0, 0}, {"b", 4, 0}},
         {0},
         {S(0, 0, 0, 0, 0, 0, 4, 0, 0, 0), S(1, 4, 0, 0, 4, 4, 0, 0, 0, 0),
          S(2, 4, 0, 0, 4, 4, 4, 0, 0, 0)}},
        // Its last piece comes from its start, not from the byte before.
        {"an empty file starting a piece",
         {{"a", 8, 0}, {"e", 0, 0}, {"b", 8, 0}},
         {1},
         {S(1, 8, 0, 1, 0, 0, 0, 0, 1, 1), S(2, 8, 0, 1, 0, 0, 8, 0, 1, 1)}},
        {"two pieces in one request",
         {{"a", 20, 0}},
         {0, 1},
         {S(0, 0, 0, 0, 0, 0, 8, 0, 0, 2), S(0, 8, 8, 1, 8, 8, 8, 0, 0, 2)}},
        {"pads of two pieces continue the offsets",
         {{"a", 6, 2}, {"b", 5, 3}},
         {0, 1},
         {S(0, 0, 0, 0, 0, 0, 6, 2, 0, 0), S(1, 8, 0, 1, 6, 8, 5, 3, 1, 1)}},
        // The files run out: the rest of the piece is zeros.
        {"a short last piece", {{"a", 5, 0}, {"b", 6, 2}}, {1}, {S(1, 8, 3, 1, 0, 0, 3, 2, 0, 1)}},
        // The next piece starts at its own place, not behind the data.
        {"a short last piece, then the first",
         {{"a", 5, 0}, {"b", 6, 2}},
         {1, 0},
         {S(1, 8, 3, 1, 0, 0, 3, 2, 0, 1), S(0, 0, 0, 0, 3, 8, 5, 0, 0, 0),
          S(1, 5, 0, 0, 8, 13, 3, 0, 0, 1)}},
        {"a file over three pieces",
         {{"a", 2, 0}, {"b", 20, 0}, {"c", 2, 0}},
         {2},
         {S(1, 16, 14, 2, 0, 0, 6, 0, 0, 2), S(2, 22, 0, 2, 6, 6, 2, 0, 2, 2)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.files, 8);
        // Pieces are appended in the order of the calls, not sorted. The row with {1, 0} depends
        // on this: piece 0 lands at buffer offset 8, behind the full room of piece 1, while its
        // packed offset goes on from 3.
        for (int32_t piece : c.pieces) ASSERT_EQ(1, StorageRequest_BuildPiece(Request, piece));
        EXPECT_EQ(c.segments, Segments(Request, Meta));
        int32_t expected = 0, index = -1;
        StorageRequest_GetExpectedLength(Request, &expected);
        // Each piece counts with its full size, even where the files end early. The short last
        // piece has 3 bytes and a pad of 2, yet 8 are expected.
        EXPECT_EQ(8 * (int32_t)c.pieces.size(), expected);
        StorageRequest_GetPieceIndex(Request, &index);
        // The request reports the piece that was built first, which need not be the lowest: for
        // {1, 0} it is 1.
        EXPECT_EQ(c.pieces[0], index);
        StorageSegment *first = nullptr;
        StorageRequest_GetFirstSegment(Request, &first);
        // This holds for an empty file as well: in the row where it starts piece 1, the segment of
        // length 0 is the one that begins the piece.
        EXPECT_EQ(1, StorageRequest_IsSegmentPieceStart(Request, first));
    }
}

TEST_F(StorageRequestTest, PiecesThatCannotBeBuiltAddNothing) {
    Load({{"a", 8, 0}, {"b", 4, 0}}, 8);
    // The one build that succeeds. Its segment and its 8 expected bytes must be all that is left
    // after the failures below.
    ASSERT_EQ(1, StorageRequest_BuildPiece(Request, 0));
    // The stream is 8 + 4 = 12 bytes long, so it has pieces 0 and 1; piece 2 would start at byte
    // 16.
    EXPECT_EQ(0, StorageRequest_BuildPiece(Request, 2)) << "past the stream";
    // A pad over a piece boundary (a list no metafile check has seen): the
    // next piece would start inside it.
    StorageTestMeta crossing;
    // The pad covers bytes 6 to 9 and so crosses the boundary at 8. The load must refuse this, but
    // the parsed document under Root is still used below to build the file list by hand.
    ASSERT_FALSE(crossing.Load(StorageTest_MetaText({{"a", 6, 4}}, 8)));
    FileList *list = nullptr;
    FileList_Create(&list);
    Dictionary *object = nullptr, *files = nullptr;
    DocFields_GetObject(crossing.Root, &object);
    Dictionary_GetList(object, "files", &files);
    ASSERT_TRUE(files != nullptr);
    ASSERT_EQ(1, FileList_Build(list, files));
    StorageRequest_SetFiles(Request, files);
    StorageRequest_SetFileList(Request, list);
    // Piece 1 starts at byte 8, which belongs to the pad and to no file's data.
    EXPECT_EQ(0, StorageRequest_BuildPiece(Request, 1)) << "a piece starting in a pad";
    // Without the piece list there is no piece size, so even piece 0, which built before, has to
    // fail.
    StorageRequest_SetPieces(Request, nullptr);
    EXPECT_EQ(0, StorageRequest_BuildPiece(Request, 0)) << "no piece size";
    int32_t count = 0, expected = 0;
    StorageRequest_GetSegmentCount(Request, &count);
    StorageRequest_GetExpectedLength(Request, &expected);
    // A failed build must not leave a half-added segment or raise the expected length; both still
    // describe the first build alone.
    EXPECT_EQ(1, count);
    EXPECT_EQ(8, expected);
    FileList_Delete(&list);
    crossing.Free();
}

TEST_F(StorageRequestTest, BufferIsPageAlignedWithSlackAndKeptWhileLargeEnough) {
    Load({{"a", 100000, 0}}, 16384);
    StorageRequest_BuildPiece(Request, 0);
    ASSERT_EQ(1, StorageRequest_AllocBuffer(Request));
    uint8_t *first = Request->Buffer;
    EXPECT_EQ(0u, (uintptr_t)first % 4096);
    int32_t capacity = 0;
    StorageRequest_GetBufferCapacity(Request, &capacity);
    // One piece of 16384 bytes plus 8192 bytes of slack, 24576 in all.
    EXPECT_EQ(16384 + 8192, capacity);
    // Marks every byte, slack included, so that the check for zeros below can only pass if the
    // block was really cleared.
    memset(first, 0x5A, (size_t)capacity);
    // Smaller next piece: same block, cleared.
    Meta.Bind(Request);
    StorageRequest_BuildPiece(Request, 1);
    ASSERT_EQ(1, StorageRequest_AllocBuffer(Request));
    EXPECT_EQ(first, Request->Buffer);
    EXPECT_EQ(std::string(16384 + 8192, '\0'), StorageTest_Data(Request, 16384 + 8192));
    // Two pieces no longer fit.
    StorageRequest_BuildPiece(Request, 2);
    // There was no Bind since piece 1, so piece 2 joins it in the same request. The two need 32768
    // + 8192 = 40960 bytes, more than the 24576 at hand, and a larger block has to be made.
    ASSERT_EQ(1, StorageRequest_AllocBuffer(Request));
    StorageRequest_GetBufferCapacity(Request, &capacity);
    EXPECT_EQ(2 * 16384 + 8192, capacity);
    EXPECT_EQ(0u, (uintptr_t)Request->Buffer % 4096);
    uint8_t *pointer = nullptr;
    // Acquiring counts a reference and gives a pointer at the asked offset. Releasing takes that
    // same pointer, though it isn't the start of the buffer, sets it to null and lowers the count
    // again.
    EXPECT_EQ(1, StorageRequest_AcquireBufferAt(Request, 10, &pointer));
    EXPECT_EQ(Request->Buffer + 10, pointer);
    EXPECT_EQ(1, Request->BufferRefCount);
    StorageRequest_ReleaseBuffer(Request, &pointer);
    EXPECT_EQ(nullptr, pointer);
    EXPECT_EQ(0, Request->BufferRefCount);
}

// A kept block handed to a piece about to be filled is cleared only behind
// the segments' padded end: the tail of a short piece and the slack, which
// nothing fills, are zeros; the bytes its reads or Pad write are left.
TEST_F(StorageRequestTest, APieceBufferIsClearedOnlyBehindWhatFillingItWrites) {
    struct Case {
        std::vector<StorageTestFile> files;
        int32_t pieceSize, piece, filled;  // filled: the padded end
    };
    // Six pieces of 16384 are 98304 bytes, so piece 6 holds only the last 1696. In the third row 3
    // data bytes and a pad of 5 make the full 8: the pad counts as written, since Pad fills it
    // later.
    const Case cases[] = {
        {{{"a", 100000, 0}}, 16384, 0, 16384},
        {{{"a", 100000, 0}}, 16384, 6, 100000 - 6 * 16384},  // short last piece
        {{{"a", 3, 5}, {"b", 8, 0}}, 8, 0, 8},               // a file and its pad
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.piece);
        Load(c.files, c.pieceSize);
        ASSERT_EQ(1, StorageRequest_BuildPiece(Request, 0));
        ASSERT_EQ(1, StorageRequest_AllocBuffer(Request));
        memset(Request->Buffer, 0x5A, (size_t)Request->BufferCapacity);  // an earlier piece's
        // Binding again drops the segments but leaves the marked block in place, which is the kept
        // buffer this test is about.
        Meta.Bind(Request);
        ASSERT_EQ(1, StorageRequest_BuildPiece(Request, c.piece));
        ASSERT_EQ(1, StorageRequest_AllocPieceBuffer(Request));
        int32_t capacity = 0;
        StorageRequest_GetBufferCapacity(Request, &capacity);
        std::string data = StorageTest_Data(Request, capacity);
        // The old marks must still be there: they show that the part about to be overwritten
        // wasn't cleared for nothing. From the padded end to the end of the capacity everything
        // must be zero.
        EXPECT_EQ(std::string((size_t)c.filled, '\x5A'), data.substr(0, (size_t)c.filled));
        EXPECT_EQ(std::string((size_t)(capacity - c.filled), '\0'), data.substr((size_t)c.filled));
        // The plain form clears it all.
        ASSERT_EQ(1, StorageRequest_AllocBuffer(Request));
        EXPECT_EQ(std::string((size_t)capacity, '\0'), StorageTest_Data(Request, capacity));
        // Rebinding empties the request first, so no segment built from this row's files remains
        // when the metafile is freed.
        Meta.Bind(Request);
        Meta.Free();
    }
}

TEST_F(StorageRequestTest, PadAndUnpadMoveInPlaceAndLeaveOnlyZerosBehind) {
    struct Case {
        const char *what;
        std::vector<StorageTestFile> files;
        int32_t piece;
        std::string packed;  // DataLength bytes; garbage follows them
        std::string padded;  // the piece up to ExpectedLength
        std::string unpadded;
    };
    const std::string z1(1, '\0'), z2(2, '\0');
    // In the first row \"bb\" moves from 3 to 4 and \"c\" from 5 to 6. Padding in place has to
    // begin with the last segment, as \"bb\" would otherwise cover the \"c\" still waiting at 5;
    // unpadding has to go from the front for the same reason.
    const Case cases[] = {
        {"three files with pads",
         {{"a", 3, 1}, {"b", 2, 0}, {"c", 1, 1}},
         0,
         "aaabbc",
         "aaa" + z1 + "bbc" + z1,
         "aaabbc" + z2},
        {"a short last piece",
         {{"a", 5, 0}, {"b", 6, 2}},
         1,
         "bbb",
         "bbb" + std::string(5, '\0'),
         "bbb" + std::string(5, '\0')},
        // An answer shorter than the piece's data: the rest is no part of it.
        {"data shorter than the segments",
         {{"a", 3, 1}, {"b", 4, 0}},
         0,
         "aa",
         "aa" + std::string(6, '\0'),
         "aa" + std::string(6, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.files, 8);
        ASSERT_EQ(1, StorageRequest_BuildPiece(Request, c.piece));
        // The 64 bytes of 0xEE lie behind the data, where the pads and the tail of the piece will
        // be. A zero found there must therefore have been written by Pad or Unpad.
        ASSERT_TRUE(StorageTest_Fill(Request, c.packed + std::string(64, '\xEE'), 0));
        // Has to follow the fill, which counts the whole input as data; this cuts the length back
        // to the packed bytes.
        StorageRequest_SetDataLength(Request, (int32_t)c.packed.size());
        ASSERT_EQ(1, StorageRequest_Pad(Request));
        EXPECT_EQ(c.padded, StorageTest_Data(Request, 8));
        EXPECT_EQ(1, StorageRequest_HasFlags(Request, STORAGEREQUEST_PADDED));
        int32_t length = 0;
        StorageRequest_GetDataLength(Request, &length);
        int32_t packedEnd = 0, paddedEnd = 0;
        // After the loop both values belong to the last segment and give the end of the piece in
        // either form. For the short last piece that is 3 packed and 3 + 2 = 5 padded, although 8
        // bytes are compared.
        for (const Seg &s : Segments(Request, Meta)) {
            packedEnd = s.packed + s.length;
            paddedEnd = s.buffer + s.length + s.pad;
        }
        EXPECT_EQ(paddedEnd, length);
        // Padding twice changes nothing.
        ASSERT_EQ(1, StorageRequest_Pad(Request));
        // The flag tells Pad that the bytes are already spread out. Moving them a second time
        // would tear the segments apart.
        EXPECT_EQ(c.padded, StorageTest_Data(Request, 8));
        ASSERT_EQ(1, StorageRequest_Unpad(Request));
        EXPECT_EQ(c.unpadded, StorageTest_Data(Request, 8));
        StorageRequest_GetDataLength(Request, &length);
        // The length comes from the segments, not from what was put in: in the last row 2 bytes
        // went in, and Unpad reports 3 + 4 = 7.
        EXPECT_EQ(packedEnd, length);
        EXPECT_EQ(0, StorageRequest_HasFlags(Request, STORAGEREQUEST_PADDED));
        ASSERT_EQ(1, StorageRequest_Unpad(Request));
        StorageRequest_GetDataLength(Request, &length);
        EXPECT_EQ(packedEnd, length);
    }
}

TEST_F(StorageRequestTest, ResetKeepsBuffersAndClearsThePiece) {
    Load({{"a", 20, 0}}, 8);
    StorageRequest *source = nullptr;
    StorageRequest_Create(&source);
    StorageRequest_SetSourceRequest(Request, source);
    Meta.Bind(source);
    // Gives the source a segment of its own, so that the check below can see the reset reach it.
    StorageRequest_BuildPiece(source, 1);
    StorageRequest_BuildPiece(Request, 0);
    StorageRequest_AllocBuffer(Request);
    // From here on each setting is moved away from the value it has after a reset; one left at
    // that value would prove nothing.
    StorageRequest_SetMasked(Request);
    StorageRequest_SetDeltaAllowed(Request, 0);
    StorageRequest_SetState(Request, 7);
    StorageRequest_SetSourcePieceIndex(Request, 3);
    StorageRequest_SetErrorCode(Request, 979, 2);
    StorageRequest_SetFlags(Request, STORAGEREQUEST_ZLIB);
    uint8_t *buffer = Request->Buffer;
    ASSERT_EQ(1, StorageRequest_Reset(Request));
    int32_t value = -1;
    uint32_t code = 1, codeEx = 1;
    StorageRequest_GetSegmentCount(Request, &value);
    EXPECT_EQ(0, value);
    StorageRequest_GetSegmentCount(source, &value);
    EXPECT_EQ(0, value) << "the source request is reset too";
    StorageRequest_GetMasked(Request, &value);
    EXPECT_EQ(0, value);
    StorageRequest_GetDeltaAllowed(Request, &value);
    EXPECT_EQ(1, value);
    StorageRequest_GetState(Request, &value);
    EXPECT_EQ(0, value);
    StorageRequest_GetSourcePieceIndex(Request, &value);
    // The exception among these settings: the source piece index outlives a reset, so whoever
    // reuses the request has to set it anew.
    EXPECT_EQ(3, value);
    StorageRequest_GetErrorCode(Request, &code, &codeEx);
    EXPECT_EQ(0u, code + codeEx);
    // Flags are compared as a whole: ZLIB must be gone, and PADDED is set even though there is no
    // data yet.
    EXPECT_EQ(STORAGEREQUEST_PADDED, Request->Flags);
    StorageRequest_GetExpectedLength(Request, &value);
    EXPECT_EQ(0, value);
    StorageRequest_GetPieceIndex(Request, &value);
    // No piece is -1, because 0 is a valid index.
    EXPECT_EQ(-1, value);
    // The same pointer, so the reset neither freed nor replaced the block and the next piece can
    // use it again.
    EXPECT_EQ(buffer, Request->Buffer);
}

TEST_F(StorageRequestTest, UnreleasedBufferIsFatalAtResetAndBuild) {
    Load({{"a", 20, 0}}, 8);
    // A pointer still held while the request is reset could be written through after the buffer
    // went to another piece, so this ends in a fatal error and not in a return value. The brackets
    // are escaped because the text is matched as a pattern.
    CoreTest_ExpectFatal(
        "reset",
        [this](const char *) {
            uint8_t *pointer = nullptr;
            StorageRequest_AllocBuffer(Request);
            StorageRequest_AcquireBuffer(Request, &pointer);
            StorageRequest_Reset(Request);
        },
        "Reference to buffer not released before being reset \\[1\\]");
    CoreTest_ExpectFatal(
        "build",
        [this](const char *) {
            uint8_t *pointer = nullptr;
            StorageRequest_AcquireBuffer(Request, &pointer);
            StorageRequest_BuildPiece(Request, 0);
        },
        "Reference to buffer not released");
    // A negative index is a caller's mistake and fatal, whereas an index past the end of the
    // stream just makes BuildPiece return 0.
    CoreTest_ExpectFatal(
        "index", [this](const char *) { StorageRequest_BuildPiece(Request, -1); },
        "Invalid index -1");
}

namespace {

// python's zlib and gzip modules compress what the test wrote.
std::string Python(const std::string &script, const std::string &path) {
    int status = -1;
    // The script is wrapped in single quotes for the shell, so it must not contain any itself. The
    // path reaches it as sys.argv[1].
    std::string out =
        CoreTest_RunCommand("/usr/bin/python3 -c '" + script + "' '" + path + "'", &status);
    // An EXPECT, since gtest's fatal asserts can't be used in a function that returns a value.
    // After a failure the caller goes on with whatever was printed.
    EXPECT_EQ(0, status) << script;
    return out;
}

// Repeatable pseudo-random bytes: the same seed and length give the same data on each run. With
// text set only the letters a to g occur, which compresses well; without it the bytes hardly
// compress at all.
std::string Noise(uint32_t seed, size_t n, bool text = false) {
    std::string out(n, '\0');
    // The state must not start at 0, because the shifts and XORs below would then give 0 forever.
    // The small seeds used in these tests don't lead there.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = text ? (char)('a' + x % 7) : (char)(x & 0xFF);
    }
    return out;
}

}  // namespace

TEST_F(StorageRequestTest, InflateTakesZlibAndGzipAndKeepsTheFlagOnFailure) {
    Load({{"a", 4096, 0}, {"b", 4096, 0}}, 4096);
    std::string dir = CoreTest_TempDir("zlib");
    // longer is a single byte above the piece size, the smallest output that has to be refused.
    std::string piece = Noise(1, 4096, true), longer = Noise(2, 4097, true);
    CoreTest_WriteFile(dir + "/piece", piece);
    CoreTest_WriteFile(dir + "/longer", longer);
    const char *script =
        "import sys, zlib, gzip\n"
        "p = sys.argv[1]\n"
        "for n in (\"piece\", \"longer\"):\n"
        "    d = open(p + \"/\" + n, \"rb\").read()\n"
        "    open(p + \"/\" + n + \".z\", \"wb\").write(zlib.compress(d, 9))\n"
        "    open(p + \"/\" + n + \".gz\", \"wb\").write(gzip.compress(d))\n";
    Python(script, dir);
    std::string z = CoreTest_ReadFile(dir + "/piece.z"), gz = CoreTest_ReadFile(dir + "/piece.gz");
    ASSERT_GT(z.size(), 10u);
    // The header and trailer of gzip alone take 10 + 8 bytes. More than that means there is real
    // content, and the edits below stay inside the string.
    ASSERT_GT(gz.size(), 18u);
    std::string badHeader = z, badCheck = gz;
    // The low four bits of zlib's first byte name the method and must be 8 for deflate; 0 is
    // refused before any data is read.
    badHeader[0] = 0x00;
    // gzip ends with four bytes of CRC-32 and four of length, so the sixth byte from the end lies
    // in the CRC. The data itself still inflates, and only the final check can notice the change.
    badCheck[badCheck.size() - 6] ^= 0x40;  // the CRC-32 of the data
    struct Case {
        const char *what;
        std::string input;
        uint32_t flags;
        bool ok;
    };
    // One flag stands for both formats; Inflate has to tell them apart by the data. The output of
    // 4097 bytes would fit into the buffer with its slack, yet it must fail, since the limit is
    // the piece size of 4096.
    const Case cases[] = {
        {"zlib", z, STORAGEREQUEST_ZLIB, true},
        {"gzip", gz, STORAGEREQUEST_ZLIB, true},
        {"flag clear: nothing to do", z, 0, true},
        {"corrupt header", badHeader, STORAGEREQUEST_ZLIB, false},
        {"corrupt check value", badCheck, STORAGEREQUEST_ZLIB, false},
        {"stream without its end", z.substr(0, z.size() / 2), STORAGEREQUEST_ZLIB, false},
        {"output above the piece size", CoreTest_ReadFile(dir + "/longer.z"), STORAGEREQUEST_ZLIB,
         false},
        {"empty input", "", STORAGEREQUEST_ZLIB, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Meta.Bind(Request);
        ASSERT_EQ(1, StorageRequest_BuildPiece(Request, 0));
        ASSERT_TRUE(StorageTest_Fill(Request, c.input, c.flags));
        // Here 0 means success, unlike the calls around it, which return 1.
        int result = StorageRequest_Inflate(Request);
        int32_t length = -1;
        StorageRequest_GetDataLength(Request, &length);
        if (!c.ok) {
            EXPECT_NE(0, result);
            // A failure leaves the flag and the length as they were, so the request still says
            // that it holds compressed data of the original size.
            EXPECT_EQ(1, StorageRequest_HasFlags(Request, STORAGEREQUEST_ZLIB));
            EXPECT_EQ((int32_t)c.input.size(), length);
            continue;
        }
        EXPECT_EQ(0, result);
        EXPECT_EQ(0, StorageRequest_HasFlags(Request, STORAGEREQUEST_ZLIB));
        if (c.flags == 0) {
            // With the flag clear the input isn't looked at: even valid zlib data stays compressed
            // and the call succeeds.
            EXPECT_EQ(c.input, StorageTest_Data(Request, length));
            continue;
        }
        EXPECT_EQ(4096, length);
        EXPECT_EQ(piece, StorageTest_Data(Request, length));
    }
    // The corrupt data returns a negative code of zlib's own.
    Meta.Bind(Request);
    StorageRequest_BuildPiece(Request, 0);
    StorageTest_Fill(Request, badHeader, STORAGEREQUEST_ZLIB);
    EXPECT_EQ(Z_DATA_ERROR, StorageRequest_Inflate(Request));
}

namespace {

// Writes an integer in groups of seven bits, highest group first, with the top bit set on all
// bytes but the last. 30000 is 1 * 16384 + 106 * 128 + 48 and becomes 0x81 0xEA 0x30.
void PutInteger(std::string &out, uint64_t value) {
    // Ten groups of seven bits are enough for 64 bits. The loop runs at least once, so 0 becomes
    // one zero byte and not an empty string.
    uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = (uint8_t)(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back((char)(groups[--n] | 0x80));
    out.push_back((char)groups[0]);
}

// A window of our dialect naming its source pieces.
std::string Delta(uint64_t sourceSize, int32_t sourceIndex, int32_t count, const std::string &data,
                  const std::string &instructions, const std::string &addresses,
                  uint64_t deltaIndicator = 0) {
    // Builds the window header field by field, and the order must be kept, as the fields carry no
    // names. The three section sizes come first, then the index and count of the source pieces,
    // and then the sections in the same order as their sizes.
    std::string out(1, (char)0x08);
    PutInteger(out, sourceSize);
    PutInteger(out, 0);
    PutInteger(out, 0);
    PutInteger(out, deltaIndicator);
    PutInteger(out, data.size());
    PutInteger(out, instructions.size());
    PutInteger(out, addresses.size());
    PutInteger(out, (uint64_t)sourceIndex);
    PutInteger(out, (uint64_t)count);
    return out + data + instructions + addresses;
}

}  // namespace

TEST_F(StorageRequestTest, DeltasDecodeAgainstTheirSourcePieces) {
    // The 3 bytes of \"a\" and the pad of 5 are piece 0, the target; the 8 bytes of \"b\" are
    // piece 1, the source. A delta for piece 0 thus yields three packed bytes, and Pad adds the
    // rest.
    Load({{"a", 3, 5}, {"b", 8, 0}}, 8);
    const std::string add3 = "\x04";               // ADD 3 from the data section
    const std::string copy4 = std::string(1, 20);  // COPY 4, mode 0 (address in its section)
    std::string address;
    // The copy starts at offset 2 of the source.
    PutInteger(address, 2);
    struct Case {
        const char *what;
        std::string delta;
        bool withSource;  // piece 1 ("b") as the source
        bool headerOk, applyOk;
        int32_t index, count;
        std::string piece;  // padded, up to ExpectedLength
    };
    // In the last row the instruction bytes are an ADD without a built-in size, followed by the
    // size 0x14 = 20. Twenty bytes would fit into the slack of the buffer but not into the piece
    // of 8, so the header is accepted and the decoding fails.
    const Case cases[] = {
        {"count 0, no source request", Delta(0, 0, 0, "abc", add3, ""), false, true, true, 0, 0,
         "abc" + std::string(5, '\0')},
        {"count 0, an empty source request", Delta(0, 0, 0, "xyz", add3, ""), true, true, true, 0,
         0, "xyz" + std::string(5, '\0')},
        // The ADD after the copy has no size.
        {"a copy, then a broken ADD", Delta(8, 1, 1, "", copy4 + "\x01", address), true, true,
         false, 1, 1, ""},
        {"secondary compression", Delta(0, 0, 0, "abc", add3, "", 1), false, false, false, 0, 0,
         ""},
        {"output past the piece", Delta(0, 0, 0, std::string(20, 'q'), "\x01\x14", ""), false, true,
         false, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StorageRequest *source = nullptr;
        if (c.withSource) {
            StorageRequest_Create(&source);
            StorageRequest_SetSourceRequest(Request, source);
        } else {
            // Takes away the source request of the row before, so that this row really runs
            // without one.
            StorageRequest_SetSourceRequest(Request, nullptr);
        }
        Meta.Bind(Request);
        ASSERT_EQ(1, StorageRequest_BuildPiece(Request, 0));
        ASSERT_TRUE(StorageTest_Fill(Request, c.delta, STORAGEREQUEST_VCDIFF));
        int32_t index = -1, count = -1;
        // The header is decoded first because it names the source pieces; only then can the caller
        // build and fill the source request, and only after that apply the delta.
        ASSERT_EQ(c.headerOk ? 1 : 0, StorageRequest_DecodeVCDiffHeader(Request, &index, &count));
        if (!c.headerOk)
            continue;
        EXPECT_EQ(c.index, index);
        EXPECT_EQ(c.count, count);
        if (source != nullptr && count > 0) {
            Meta.Bind(source);
            for (int32_t i = index; i < index + count; i++)
                ASSERT_EQ(1, StorageRequest_BuildPiece(source, i));
            // Piece 1 has no pad, so its padded and packed forms are the same eight bytes.
            ASSERT_TRUE(StorageTest_Fill(source, "BBBBBBBB", STORAGEREQUEST_PADDED));
        }
        // Read after the header was decoded, so that a failed ApplyVCDiff can be shown to change
        // neither this length nor the flag.
        int32_t before = -1, after = -1;
        StorageRequest_GetDataLength(Request, &before);
        if (!c.applyOk) {
            EXPECT_EQ(0, StorageRequest_ApplyVCDiff(Request));
            EXPECT_EQ(1, StorageRequest_HasFlags(Request, STORAGEREQUEST_VCDIFF));
            StorageRequest_GetDataLength(Request, &after);
            EXPECT_EQ(before, after);
            if (source != nullptr) {
                // The copy had already succeeded when the ADD broke, so the way out through the
                // error has to release the source too. A reference left behind would be fatal at
                // the next reset of the source.
                EXPECT_EQ(0, source->BufferRefCount) << "the source buffer is given back";
            }
            continue;
        }
        ASSERT_EQ(1, StorageRequest_ApplyVCDiff(Request));
        EXPECT_EQ(0, StorageRequest_HasFlags(Request, STORAGEREQUEST_VCDIFF));
        // ApplyVCDiff leaves the piece in packed form; the pads are not part of the delta.
        ASSERT_EQ(1, StorageRequest_Pad(Request));
        EXPECT_EQ(c.piece, StorageTest_Data(Request, 8));
    }
    // The same copy with its data byte: four bytes of the source and one added.
    StorageRequest *source = nullptr;
    StorageRequest_Create(&source);
    StorageRequest_SetSourceRequest(Request, source);
    Meta.Bind(Request);
    StorageRequest_BuildPiece(Request, 0);
    // Instruction 247 is a COPY of 4 with mode 0 followed by an ADD of 1. The copy takes \"2345\"
    // from offset 2 of the source, and the ADD takes \"!\" from the data section.
    StorageTest_Fill(Request, Delta(8, 1, 1, "!", std::string(1, (char)247), address),
                     STORAGEREQUEST_VCDIFF);
    int32_t index = -1, count = -1;
    ASSERT_EQ(1, StorageRequest_DecodeVCDiffHeader(Request, &index, &count));
    Meta.Bind(source);
    StorageRequest_BuildPiece(source, index);
    StorageTest_Fill(source, "0123456789abcdef", STORAGEREQUEST_PADDED);
    // Cuts the sixteen bytes back to the eight of piece 1, which is also the source size that the
    // delta states.
    StorageRequest_SetDataLength(source, 8);
    ASSERT_EQ(1, StorageRequest_ApplyVCDiff(Request));
    int32_t length = 0;
    StorageRequest_GetDataLength(Request, &length);
    // Five bytes come out although the file in this piece has only three: the decoder is bounded
    // by the piece size, not by the segments' packed length.
    EXPECT_EQ("2345!", StorageTest_Data(Request, length));
}

namespace {

// Two versions of a tree: a file edited in the middle and grown, an empty
// file, zeros, small files several to a piece, and a new file (whose pieces
// have no source when files start pieces).
void WriteTrees(const std::string &root) {
    // The seeds are fixed, so each run publishes the same trees and gets the same pieces and
    // deltas.
    std::string big = Noise(1, 14000);
    for (const char *tree : {"v1", "v2"}) {
        std::string t = root + "/" + tree;
        std::filesystem::create_directories(t + "/docs");
        CoreTest_WriteFile(t + "/empty.txt", "");
        CoreTest_WriteFile(t + "/zeros.bin", std::string(9000, '\0'));
        CoreTest_WriteFile(t + "/docs/a.txt", "first small file\n");
        CoreTest_WriteFile(t + "/docs/b.txt", Noise(4, 300, true));
        CoreTest_WriteFile(t + "/docs/c.txt", "third\n");
    }
    CoreTest_WriteFile(root + "/v1/big.bin", big);
    CoreTest_WriteFile(root + "/v1/old.txt", "dropped in v2\n");
    // 5000 old bytes, 60 replaced ones, the old rest from 5060 and 3000 new ones: 17000 bytes in
    // all. The replaced bytes keep the length, so everything up to 14000 stays at its old offset.
    CoreTest_WriteFile(root + "/v2/big.bin", big.substr(0, 5000) + std::string(60, 'E') +
                                                 big.substr(5060) + Noise(2, 3000));
    CoreTest_WriteFile(root + "/v2/new.bin", Noise(3, 9000));
}

// The digest in hex is also the name of the piece's file and of the delta that makes it, which is
// how the test below finds both.
std::string PieceHex(StorageTestMeta &meta, int32_t index) {
    char hex[PIECELIST_HEXSIZE];
    PieceList_GetDigestHex(meta.Meta->Pieces, index, hex, sizeof hex);
    return hex;
}

}  // namespace

// The publisher (python's hashlib and zlib, xdelta3 for the deltas) makes
// pieces in packed form and deltas against runs of old packed pieces: each
// must come out as the padded piece its digest names.
TEST_F(StorageRequestTest, PublishedPiecesAndDeltasRebuildEveryPiece) {
    struct Case {
        const char *pads, *compress;
    };
    // Each kind of padding runs once with and once without compression, and both compressed
    // formats occur.
    const Case cases[] = {{"none", "none"}, {"align", "zlib"}, {"none", "gzip"}, {"align", "none"}};
    std::string root = CoreTest_TempDir("published");
    WriteTrees(root);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pads) + " " + c.compress);
        std::string out = root + "/out-" + c.pads + "-" + c.compress;
        int status = -1;
        std::string log = CoreTest_RunCommand(
            std::string("/usr/bin/python3 ") + HOST_SOURCE_DIR +
                "/tools/publish/publish.py publish --out " + out +
                " --base-url http://127.0.0.1:1/ --repository game --version 1.0=" + root +
                "/v1 --version 2.0=" + root + "/v2 --piece-size 4096 --pads " + c.pads +
                " --compress " + c.compress +
                " --piece-extension .piece --delta-extension .delta 2>&1",
            &status);
        ASSERT_EQ(0, status) << log;
        bool compressed = std::string(c.compress) != "none";
        // The same flag serves zlib and gzip, because Inflate recognizes the format itself.
        uint32_t zlib = compressed ? STORAGEREQUEST_ZLIB : 0;
        StorageTestMeta v1, v2;
        ASSERT_TRUE(v1.Load(CoreTest_ReadFile(out + "/1.0/metafile.json")));
        ASSERT_TRUE(v2.Load(CoreTest_ReadFile(out + "/2.0/metafile.json")));
        // A piece file as the packed bytes of piece i of a version.
        auto packed = [&](StorageTestMeta &meta, int32_t i) {
            // Works on a request of its own, so the piece being rebuilt in Request is left alone.
            // It inflates but doesn't pad, as the deltas were made against packed bytes.
            StorageRequest *r = nullptr;
            StorageRequest_Create(&r);
            meta.Bind(r);
            StorageRequest_BuildPiece(r, i);
            StorageTest_Fill(r, CoreTest_ReadFile(out + "/pieces/" + PieceHex(meta, i) + ".piece"),
                             zlib);
            EXPECT_EQ(0, StorageRequest_Inflate(r));
            std::string bytes = StorageTest_Data(r, r->DataLength);
            StorageRequest_Delete(&r);
            return bytes;
        };
        std::map<std::string, int32_t> indexOf;
        for (int32_t i = 0; i < v2.Meta->Pieces->TableCount; i++) {
            // Delta files are named after the piece they produce, so this map leads from a file
            // name back to the piece index. If two pieces share a digest, the later index stays.
            indexOf[PieceHex(v2, i)] = i;
            v2.Bind(Request);
            ASSERT_EQ(1, StorageRequest_BuildPiece(Request, i));
            ASSERT_TRUE(StorageTest_Fill(
                Request, CoreTest_ReadFile(out + "/pieces/" + PieceHex(v2, i) + ".piece"), zlib));
            ASSERT_EQ(0, StorageRequest_Inflate(Request));
            ASSERT_EQ(1, StorageRequest_Pad(Request));
            // The digest covers the padded form, so the hash is checked only after Inflate and
            // Pad, in that order.
            EXPECT_TRUE(StorageTest_PieceVerifies(Request)) << "piece " << i;
        }
        int deltas = 0, empty = 0;
        for (const auto &entry : std::filesystem::directory_iterator(out + "/pieces/1.0")) {
            std::string hex = entry.path().stem().string();
            ASSERT_TRUE(indexOf.count(hex)) << hex;
            StorageRequest *source = nullptr;
            StorageRequest_Create(&source);
            StorageRequest_SetSourceRequest(Request, source);
            v2.Bind(Request);
            ASSERT_EQ(1, StorageRequest_BuildPiece(Request, indexOf[hex]));
            // Both flags are set together when the publisher compressed the delta as well; Inflate
            // then has to run before the header can be read.
            ASSERT_TRUE(StorageTest_Fill(Request, CoreTest_ReadFile(entry.path().string()),
                                         zlib | STORAGEREQUEST_VCDIFF));
            ASSERT_EQ(0, StorageRequest_Inflate(Request));
            int32_t index = -1, count = -1;
            ASSERT_EQ(1, StorageRequest_DecodeVCDiffHeader(Request, &index, &count));
            v1.Bind(source);
            std::string run;
            for (int32_t i = index; i < index + count; i++) {
                // The source request gets the same pieces whose bytes are joined in run, in the
                // same order, so its segments match the data. With a count of 0 the loop is
                // skipped and the source stays empty.
                ASSERT_EQ(1, StorageRequest_BuildPiece(source, i));
                run += packed(v1, i);
            }
            // No PADDED flag: run holds the pieces in packed form, one directly behind the other.
            ASSERT_TRUE(StorageTest_Fill(source, run, 0));
            ASSERT_EQ(1, StorageRequest_ApplyVCDiff(Request)) << hex;
            ASSERT_EQ(1, StorageRequest_Pad(Request));
            EXPECT_TRUE(StorageTest_PieceVerifies(Request)) << "delta for piece " << indexOf[hex];
            deltas++;
            // Counts the deltas that name no source piece at all.
            empty += count == 0;
        }
        // Keeps the loop from passing without having tested much, for example if the publisher had
        // written no deltas.
        EXPECT_GT(deltas, 2);
        if (std::string(c.pads) == "align") {
            // With aligned files the new file starts a piece of its own, so there are pieces
            // without any old data to refer to.
            EXPECT_GT(empty, 0) << "pieces of the new file have no source";
        }
        v1.Free();
        v2.Free();
    }
}

// A request that grew after its buffer was made: no transformation writes
// past the buffer.
TEST_F(StorageRequestTest, TransformationsNeverRunPastTheBuffer) {
    Load({{"a", 3 * 16384, 0}}, 16384);
    std::string dir = CoreTest_TempDir("grown");
    Python(
        "import sys, zlib\n"
        "open(sys.argv[1] + \"/z\", \"wb\").write(zlib.compress(b\"a\" * 40000))\n",
        dir);
    std::string z = CoreTest_ReadFile(dir + "/z");
    // A RUN of 30000 bytes (its size and byte in the instructions section).
    std::string size;
    PutInteger(size, 30000);
    // Instruction 0 is a RUN whose size follows it, so a few bytes of delta ask for 30000 bytes of
    // output.
    std::string add = Delta(0, 0, 0, "", std::string(1, '\0') + size + "q", "");
    struct Case {
        const char *what;
        std::string input;
        uint32_t flags;
    };
    const Case cases[] = {{"inflate", z, STORAGEREQUEST_ZLIB},
                          {"delta", add, STORAGEREQUEST_VCDIFF},
                          {"pad", "aaaa", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Meta.Bind(Request);
        ASSERT_EQ(1, StorageRequest_BuildPiece(Request, 0));
        ASSERT_TRUE(StorageTest_Fill(Request, c.input, c.flags));
        // Added after the fill, these two raise the expected length to 49152 while the buffer was
        // sized for one piece, 16384 + 8192 = 24576. The outputs of 40000 and 30000 bytes pass a
        // check against the expected length, so only a check against the buffer's capacity can
        // stop them.
        StorageRequest_BuildPiece(Request, 1);
        StorageRequest_BuildPiece(Request, 2);
        int32_t index = 0, count = 0;
        if (c.flags == STORAGEREQUEST_ZLIB) {
            EXPECT_NE(0, StorageRequest_Inflate(Request));
        } else if (c.flags == STORAGEREQUEST_VCDIFF) {
            // The header itself is valid and names no source; the refusal has to come from
            // ApplyVCDiff when it sees the size of the output.
            ASSERT_EQ(1, StorageRequest_DecodeVCDiffHeader(Request, &index, &count));
            EXPECT_EQ(0, StorageRequest_ApplyVCDiff(Request));
        } else {
            // Pad would have to write the three whole pieces, zeros included, although only four
            // bytes of data came in.
            EXPECT_EQ(0, StorageRequest_Pad(Request));
        }
    }
}
