// The delta decoder: the code table, hand-made windows, and a table of
// malformed deltas that must fail cleanly (every one is decoded from a
// buffer of exactly its size, so a read past it is a sanitizer report).
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "repository/vcdiff-private.h"
#include "repository/vcdiff.h"
#include "support/core_fixture.h"
#include "support/testfiles.h"

using VCDiffTest = CoreTest;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes base-128 groups, most significant first, with the high bit set on all but the last. The
// groups come off the value lowest first, so they are collected and then emitted in reverse: 515
// is 4 * 128 + 3 and becomes 0x84 0x03.
void PutInteger(Bytes &out, uint64_t value) {
    // Ten groups of 7 bits hold 70 bits, enough for the full 64-bit range.
    uint8_t groups[10];
    int n = 0;
    // The loop body runs before the test so that zero still yields one group, a single 0x00 byte.
    do {
        groups[n++] = (uint8_t)(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back((uint8_t)(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

void Append(Bytes &out, const Bytes &more) {
    out.insert(out.end(), more.begin(), more.end());
}

// One window of the dialect; the integers are appended raw where a case
// needs a malformed one.
struct Window {
    // The defaults describe an empty window with no source, so a case sets only the fields it is
    // about.
    uint8_t indicator = 0;
    uint64_t sourceSize = 0;
    Bytes data, instructions, addresses;
    int32_t sourceIndex = 0, count = 0;
    uint64_t deltaIndicator = 0;

    // Lays the window out in the order the header decoder reads it: indicator, integers, the three
    // section lengths, the optional source pieces, then the sections themselves. The lengths are
    // taken from the vectors, so they fit the sections here; a delta with a wrong length has to be
    // built by hand or cut.
    Bytes Encode() const {
        Bytes out{indicator};
        PutInteger(out, sourceSize);
        PutInteger(out, 0);  // source segment position
        PutInteger(out, 0);  // the unused integer
        PutInteger(out, deltaIndicator);
        PutInteger(out, data.size());
        PutInteger(out, instructions.size());
        PutInteger(out, addresses.size());
        // The two extra integers exist only when the indicator bit is set. Without it the data
        // section starts right after the addresses length, so setting sourceIndex or count alone
        // changes nothing.
        if (indicator & VCDIFF_SOURCEPIECES) {
            PutInteger(out, (uint64_t)sourceIndex);
            PutInteger(out, (uint64_t)count);
        }
        Append(out, data);
        Append(out, instructions);
        Append(out, addresses);
        return out;
    }
};

// Opcodes of the default table.
uint8_t AddOp(int size) {
    // Opcode 0 is RUN, so ADD starts at 1. Size 0 means that the real size follows in the
    // instructions, as in AddOp(0), 40.
    return (uint8_t)(1 + size);  // 0 .. 17
}
// Each mode takes 16 opcodes: one with an explicit size, then sizes 4 to 18. CopyOp(18, 8) is 19 +
// 128 + 15 = 162. Sizes 1 to 3 have no opcode of their own and must go through CopyOp(0, mode);
// passing 3 here would give the explicit-size opcode, and 1 or 2 would land among the ADDs.
uint8_t CopyOp(int size, int mode) {
    return (uint8_t)(19 + 16 * mode + (size == 0 ? 0 : size - 3));  // 0 or 4 .. 18
}

// Both results start at -1, so a step that was never reached differs from one that failed with 0.
// When the header fails, window stays -1 and target stays empty.
struct Result {
    int header = -1, window = -1;
    std::string target;
    int32_t position = 0;
};

// Decodes delta (copied to a buffer of its exact size) with the source into
// capacity bytes that start with prefix.
Result Decode(VCDiffDecoder *decoder, const Bytes &delta, const std::string &source,
              int32_t capacity, const std::string &prefix = "") {
    // Runs the whole call order the decoder needs: delta and source first, then the header, and
    // the window only if the header was accepted.
    Result r;
    uint8_t *exact = (uint8_t *)malloc(delta.size());
    // An empty vector may hand out a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (!delta.empty())
        memcpy(exact, delta.data(), delta.size());
    char *sourceCopy = (char *)malloc(source.size());
    if (!source.empty())
        memcpy(sourceCopy, source.data(), source.size());
    VCDiffDecoder_SetDelta(decoder, exact, (int32_t)delta.size());
    VCDiffDecoder_SetSource(decoder, sourceCopy, (int32_t)source.size());
    r.header = VCDiffDecoder_DecodeWindowHeader(decoder);
    if (r.header) {
        // The target has exactly capacity bytes, so a write past the room given is caught just
        // like a read past the delta.
        uint8_t *target = (uint8_t *)malloc((size_t)capacity);
        if (!prefix.empty())
            memcpy(target, prefix.data(), prefix.size());
        // Position is both input and output: decoding starts behind the prefix and moves it to the
        // end of what was produced.
        r.position = (int32_t)prefix.size();
        r.window = VCDiffDecoder_DecodeWindow(decoder, target, capacity, &r.position);
        // The text includes the prefix, because it is taken from the start of the buffer up to the
        // final position.
        r.target.assign((const char *)target, (size_t)r.position);
        free(target);
    }
    // The buffers go away while the decoder lives on, so it has to be given a new delta and source
    // before it decodes again. Reading the source index and count afterwards is still expected to
    // work.
    free(sourceCopy);
    free(exact);
    return r;
}

// Gives each test a fresh decoder, so changes to its state or code table within one test start
// over in the next. Within a test the same decoder is reused for all its cases on purpose.
class DecoderTest : public VCDiffTest {
   protected:
    void SetUp() override {
        VCDiffTest::SetUp();
        ASSERT_EQ(1, VCDiffDecoder_Create(&decoder));
    }
    void TearDown() override {
        VCDiffDecoder_Delete(&decoder);
        // Delete takes the address of the pointer and must leave it null.
        EXPECT_EQ(nullptr, decoder);
        VCDiffTest::TearDown();
    }
    int32_t SourceIndex() {
        // Starting from -1 shows a getter that wrote nothing, since 0 is a real answer in these
        // tests.
        int32_t v = -1;
        VCDiffDecoder_GetSourceIndex(decoder, &v);
        return v;
    }
    int32_t SourceCount() {
        int32_t v = -1;
        VCDiffDecoder_GetSourceCount(decoder, &v);
        return v;
    }
    VCDiffDecoder *decoder = nullptr;
};

}  // namespace

// Checks the entries at the edges of each group of opcodes, where an error in the order of the
// building loops would show.
TEST_F(DecoderTest, DefaultCodeTable) {
    struct Case {
        int entry;
        uint8_t type1;
        int size1, mode1;
        uint8_t type2;
        int size2, mode2;
    };
    // From 163 the copy size varies fastest, then the add size, then the mode. Modes 0 to 5 take 4
    // add sizes times 3 copy sizes, 12 entries each: mode 1 starts at 175, and its ADD 2 with COPY
    // 4 is 178. Modes 6 to 8 have copy size 4 only, 4 entries each, from 235 to 246. The last nine
    // are COPY 4 then ADD 1, one for each mode.
    const Case cases[] = {
        {0, VCDIFF_RUN, 0, 0, VCDIFF_NOOP, 0, 0},   {1, VCDIFF_ADD, 0, 0, VCDIFF_NOOP, 0, 0},
        {18, VCDIFF_ADD, 17, 0, VCDIFF_NOOP, 0, 0}, {19, VCDIFF_COPY, 0, 0, VCDIFF_NOOP, 0, 0},
        {20, VCDIFF_COPY, 4, 0, VCDIFF_NOOP, 0, 0}, {34, VCDIFF_COPY, 18, 0, VCDIFF_NOOP, 0, 0},
        {35, VCDIFF_COPY, 0, 1, VCDIFF_NOOP, 0, 0}, {162, VCDIFF_COPY, 18, 8, VCDIFF_NOOP, 0, 0},
        {163, VCDIFF_ADD, 1, 0, VCDIFF_COPY, 4, 0}, {165, VCDIFF_ADD, 1, 0, VCDIFF_COPY, 6, 0},
        {166, VCDIFF_ADD, 2, 0, VCDIFF_COPY, 4, 0}, {178, VCDIFF_ADD, 2, 0, VCDIFF_COPY, 4, 1},
        {234, VCDIFF_ADD, 4, 0, VCDIFF_COPY, 6, 5}, {235, VCDIFF_ADD, 1, 0, VCDIFF_COPY, 4, 6},
        {246, VCDIFF_ADD, 4, 0, VCDIFF_COPY, 4, 8}, {247, VCDIFF_COPY, 4, 0, VCDIFF_ADD, 1, 0},
        {255, VCDIFF_COPY, 4, 8, VCDIFF_ADD, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        // An entry is a pair of instructions carried out in order; a single one has NOOP as its
        // second half.
        const VCDiffInstruction *h = decoder->CodeTable->Entries[c.entry];
        EXPECT_EQ(c.type1, h[0].Type);
        EXPECT_EQ(c.size1, h[0].Size);
        EXPECT_EQ(c.mode1, h[0].Mode);
        EXPECT_EQ(c.type2, h[1].Type);
        EXPECT_EQ(c.size2, h[1].Size);
        EXPECT_EQ(c.mode2, h[1].Mode);
    }
}

namespace {

// Byte i is the letter i % 26, so an expected copy can be worked out from its address: offset 10
// is 'k', and 515 is 21 past a multiple of 26, so 'v'.
std::string SourceOf(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += (char)('a' + i % 26);
    return s;
}

// Every hand case in one table: a window, the source, the capacity and
// prefix of the target, and what must come out.
struct HandCase {
    // The target is the whole expected text with its prefix, and it is compared only when the
    // window decodes. A header of 0 goes with a window_ok of -1, as the window is then not tried.
    const char *name;
    Window window;
    std::string source;
    int32_t capacity;
    std::string prefix;
    int header, window_ok;
    std::string target;
};

std::vector<HandCase> HandCases() {
    std::vector<HandCase> cases;
    {
        Window w;
        // Any value but zero would do to ask for something the decoder refuses; the refusal
        // belongs to the header, before a section is touched.
        w.deltaIndicator = 1;
        cases.push_back({"delta indicator 1", w, "", 10, "", 0, -1, ""});
    }
    {
        Window w;
        w.instructions = {0, 5, 0x41};  // RUN, size 5, its byte
        w.data = {0x42};                // never read for a RUN
        cases.push_back({"run of five", w, "", 10, "", 1, 1, "AAAAA"});
    }
    {
        // "xyz" already there; "ab" added; 10 bytes copied from one past
        // the window start while two bytes exist: the copy repeats them.
        Window w;
        // Addresses count through the 4 source bytes first and then the bytes this window has
        // produced. Address 5 is therefore the 'b' of "ab"; the prefix "xyz" has no address.
        // Copying from one byte behind the write position must go byte by byte, which gives ten
        // more 'b's.
        w.sourceSize = 4;
        w.data = {'a', 'b'};
        w.instructions = {AddOp(2), CopyOp(10, 0)};
        w.addresses = {4 + 1};
        cases.push_back({"overlapping target copy", w, "SRC!", 20, "xyz", 1, 1, "xyzabbbbbbbbbbb"});
    }
    {
        Window w;
        w.data = {'1', '2', '3', '4', '5', '6'};
        w.instructions = {AddOp(6)};
        // The same window is used on both sides of the limit: six bytes fail with room for five
        // and succeed with room for exactly six.
        cases.push_back({"add past the capacity", w, "", 5, "", 1, 0, ""});
        cases.push_back({"add to the capacity", w, "", 6, "", 1, 1, "123456"});
    }
    {
        // A COPY of 4 at 515 fills same[515]; opcode 255 copies 4 from
        // same[2 * 256 + 3] and adds one byte.
        Window w;
        w.sourceSize = 600;
        w.data = {'!'};
        // The first copy has to come first because it is what puts 515 into the same cache; opcode
        // 255 then needs one address byte instead of two.
        w.instructions = {CopyOp(4, 0), 255};
        w.addresses = {0x84, 0x03, 3};  // 515, then the same-cache byte
        std::string source = SourceOf(600);
        std::string four = source.substr(515, 4);
        cases.push_back({"opcode 255", w, source, 20, "", 1, 1, four + four + "!"});
    }
    {
        // here, near and same modes against the source.
        Window w;
        w.sourceSize = 26;
        // Each copy relies on the ones before it. The first leaves 10 in near[0], the third
        // resolves to 12 and so fills same[12], and the fourth can name that cell with the byte
        // 12. The offsets 10, 10, 12 and 12 give klmn, klmn, mnop and mnop.
        w.instructions = {CopyOp(4, 0), CopyOp(4, 1), CopyOp(4, 2), CopyOp(4, 6)};
        // self 10; here (26 + 4) - 20 = 10; near[0] (10) + 2 = 12; same[12]
        w.addresses = {10, 20, 2, 12};
        cases.push_back({"address modes", w, SourceOf(26), 16, "", 1, 1, "klmnklmnmnopmnop"});
    }
    {
        // Sizes past the table's read from the instructions, in 5 bytes.
        Window w;
        w.sourceSize = 26;
        // The 20 would be COPY 4 as an opcode, but after an opcode of size 0 it is read as the
        // size. The copy covers offsets 3 to 22, then two bytes are added.
        w.instructions = {CopyOp(0, 0), 20, AddOp(0), 2};
        w.addresses = {3};
        w.data = {'#', '#'};
        cases.push_back(
            {"explicit sizes", w, SourceOf(26), 30, "", 1, 1, SourceOf(26).substr(3, 20) + "##"});
    }
    return cases;
}

}  // namespace

TEST_F(DecoderTest, HandCases) {
    for (const HandCase &c : HandCases()) {
        SCOPED_TRACE(c.name);
        Result r = Decode(decoder, c.window.Encode(), c.source, c.capacity, c.prefix);
        EXPECT_EQ(c.header, r.header);
        EXPECT_EQ(c.window_ok, r.window);
        // After a failure the content of the target is left open, so only the return values count.
        if (r.window == 1) {
            EXPECT_EQ(c.target, r.target);
        }
    }
}

TEST_F(DecoderTest, SourcePiecesBelongToTheirHeader) {
    // Before any header has been read, both getters already answer zero.
    EXPECT_EQ(0, SourceIndex());
    EXPECT_EQ(0, SourceCount());
    Window with;
    with.indicator = VCDIFF_SOURCEPIECES;
    with.sourceIndex = 7;
    with.count = 3;
    // RUN of one byte: the smallest window that produces something without data or addresses.
    with.instructions = {0, 1, 'x'};
    EXPECT_EQ(1, Decode(decoder, with.Encode(), "", 4).window);
    EXPECT_EQ(7, SourceIndex());
    EXPECT_EQ(3, SourceCount());
    Window without;
    without.instructions = {0, 1, 'y'};
    EXPECT_EQ(1, Decode(decoder, without.Encode(), "", 4).window);
    EXPECT_EQ(0, SourceIndex());
    EXPECT_EQ(0, SourceCount());
    // A failed header does not keep them either.
    Decode(decoder, with.Encode(), "", 4);
    // The header ends after three bytes, long before the index and count. The earlier 7 and 3 must
    // be gone all the same, so they have to be reset before the header is parsed.
    EXPECT_EQ(0, Decode(decoder, Bytes{VCDIFF_SOURCEPIECES, 0, 0}, "", 4).header);
    EXPECT_EQ(0, SourceIndex());
    EXPECT_EQ(0, SourceCount());
}

// One header serves two window calls. That works only if each call starts again at the beginning
// of the three sections, not where the last call stopped.
TEST_F(DecoderTest, DecodingTwiceGivesTheSameBytes) {
    Window w;
    w.sourceSize = 26;
    w.data = {'+'};
    w.instructions = {CopyOp(5, 0), AddOp(1), CopyOp(4, 1)};
    // The first copy takes "bcdef" from offset 1. After the '+' six bytes exist, so here is 26 + 6
    // = 32 and the second address is 32 - 6 = 26, the first byte of this window: "bcde" comes from
    // the target.
    w.addresses = {1, 6};
    std::string source = SourceOf(26);
    Bytes delta = w.Encode();
    VCDiffDecoder_SetDelta(decoder, delta.data(), (int32_t)delta.size());
    VCDiffDecoder_SetSource(decoder, source.data(), (int32_t)source.size());
    ASSERT_EQ(1, VCDiffDecoder_DecodeWindowHeader(decoder));
    for (int i = 0; i < 2; i++) {
        uint8_t target[16];
        // Set back to zero each time; otherwise the second result would be appended to the first.
        int32_t position = 0;
        ASSERT_EQ(1, VCDiffDecoder_DecodeWindow(decoder, target, sizeof target, &position));
        EXPECT_EQ("bcdef+bcde", std::string((char *)target, (size_t)position));
    }
}

TEST_F(DecoderTest, MalformedDeltasFail) {
    struct Case {
        const char *name;
        Bytes delta;
        std::string source;
        int header, window;
    };
    // Builds a window that is well formed around one bad detail: the header must pass and the
    // failure must come from the instructions.
    auto window = [](auto edit) {
        Window w;
        w.sourceSize = 26;
        edit(w);
        return w.Encode();
    };
    // Joins bytes for headers that Encode cannot produce. The leading zeros place the bad integer:
    // after the indicator come source size, position, the unused integer, delta indicator, and the
    // data, instructions and addresses lengths. For example 0x88 0x80 0x80 0x80 0x00 is 8 * 2^28 =
    // 2^31, one more than an int32_t holds.
    auto raw = [](std::vector<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) Append(out, p);
        return out;
    };
    std::string source = SourceOf(26);
    const Case cases[] = {
        {"empty", {}, source, 0, -1},
        {"only the indicator", {0}, source, 0, -1},
        // Win, sss 2^64 - 1 in ten bytes, then an eleventh group.
        {"64-bit integer of eleven bytes", raw({{0}, Bytes(10, 0x81), {0x00}, {0, 0, 0, 0, 0, 0}}),
         source, 0, -1},
        {"64-bit integer past 2^64",
         raw({{0, 0x82}, Bytes(8, 0x80), {0x00}, {0, 0, 0, 0, 0, 0, 0}}), source, 0, -1},
        {"5-byte integer of six bytes",
         raw({{0, 0, 0, 0}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {0, 0, 0}}), source, 0, -1},
        {"instructions length past 2^31",
         raw({{0, 0, 0, 0, 0, 0}, {0x88, 0x80, 0x80, 0x80, 0x00}, {0}}), source, 0, -1},
        {"data length of 2^31", raw({{0, 0, 0, 0, 0}, {0x88, 0x80, 0x80, 0x80, 0x00}, {0, 0}}),
         source, 0, -1},
        {"copy past the source", window([](Window &w) {
             // 21 + 6 = 27, one byte past the 26 of the segment, with nothing produced yet that
             // could follow it.
             w.instructions = {CopyOp(6, 0)};
             w.addresses = {21};
         }),
         source, 1, 0},
        {"copy of a source shorter than its segment", window([](Window &w) {
             // The header promises 26 bytes but only 22 are supplied. The copy ends at 24, inside
             // the promise and outside the real buffer, so the check has to use the real size too.
             w.instructions = {CopyOp(4, 0)};
             w.addresses = {20};
         }),
         source.substr(0, 22), 1, 0},
        {"target copy at the bytes produced", window([](Window &w) {
             w.data = {'a', 'b'};
             w.instructions = {AddOp(2), CopyOp(4, 0)};
             // Two bytes exist at 26 and 27. Address 28 is the next one to be written, so even an
             // overlapping copy has nothing to start from.
             w.addresses = {26 + 2};
         }),
         source, 1, 0},
        {"target copy above the bytes produced", window([](Window &w) {
             w.instructions = {CopyOp(4, 0)};
             w.addresses = {26 + 100};
         }),
         source, 1, 0},
        {"wrapping here address", window([](Window &w) {
             // 26 - 27 would wrap round to a huge unsigned address, so the distance must be
             // compared with here before the subtraction counts.
             w.instructions = {CopyOp(4, 1)};
             w.addresses = {27};  // here is 26
         }),
         source, 1, 0},
        {"near address past 2^64", window([](Window &w) {
             // The first copy leaves 3 in near[0]. The second address is 2^64 - 1 in ten bytes,
             // and the sum wraps to 2, which looks like a good source offset; only a check for the
             // overflow itself can refuse it.
             w.instructions = {CopyOp(4, 0), CopyOp(4, 2)};
             w.addresses = {3, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
         }),
         source, 1, 0},
        {"add past the data", window([](Window &w) {
             w.data = {'a'};
             w.instructions = {AddOp(2)};
         }),
         source, 1, 0},
        {"run without its byte", window([](Window &w) {
             // The run's byte is expected in the instructions, right after its size, and the
             // section ends there.
             w.instructions = {0, 3};
         }),
         source, 1, 0},
        {"size cut off", window([](Window &w) { w.instructions = {AddOp(0)}; }), source, 1, 0},
        {"size past 2^31",
         window([](Window &w) { w.instructions = {AddOp(0), 0x88, 0x80, 0x80, 0x80, 0x00}; }),
         source, 1, 0},
        {"address cut off", window([](Window &w) { w.instructions = {CopyOp(4, 0)}; }), source, 1,
         0},
        {"same byte cut off", window([](Window &w) { w.instructions = {CopyOp(4, 7)}; }), source, 1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Apart from the size of 2^31, no case asks for more than a few bytes, so the 64 bytes of
        // room are not what makes it fail.
        Result r = Decode(decoder, c.delta, c.source, 64);
        EXPECT_EQ(c.header, r.header);
        if (r.header == 1) {
            EXPECT_EQ(c.window, r.window);
        }
    }
}

TEST_F(DecoderTest, ModeOutsideTheCacheFails) {
    // Opcode 20 is COPY 4 in mode 0. The default table uses modes 0 to 8, so mode 9 would index
    // past the near and same caches.
    decoder->CodeTable->Entries[20][0].Mode = 9;
    Window w;
    w.sourceSize = 26;
    w.instructions = {20};
    // The spare zero bytes keep the address section from running out, so the mode is the only
    // reason to fail.
    w.addresses = {0, 0, 0};
    Result r = Decode(decoder, w.Encode(), SourceOf(26), 8);
    EXPECT_EQ(1, r.header);
    EXPECT_EQ(0, r.window);
}

// A delta whose section is empty must not see the section or the cache of
// the delta before it (freed by then: a read would be reported).
TEST_F(DecoderTest, EmptySectionAfterALongerDelta) {
    Window longer;
    longer.sourceSize = 26;
    longer.data = Bytes(40, 'd');
    // Leaves plenty behind for a later delta to find by mistake: 40 data bytes, an address, and
    // the address 5 in the caches.
    longer.instructions = {AddOp(0), 40, CopyOp(4, 0)};
    longer.addresses = {5};
    Result first = Decode(decoder, longer.Encode(), SourceOf(26), 64);
    ASSERT_EQ(1, first.window);

    struct Case {
        const char *name;
        Bytes instructions;
    };
    const Case cases[] = {
        {"add with no data", {AddOp(3)}},
        {"copy with no addresses", {CopyOp(4, 0)}},
        {"copy from the same cache", {CopyOp(4, 6)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Decoded again before each case, so that every case directly follows the longer delta and
        // not the failure of the case before.
        Decode(decoder, longer.Encode(), SourceOf(26), 64);
        Window empty;
        empty.sourceSize = 26;
        empty.instructions = c.instructions;
        Result r = Decode(decoder, empty.Encode(), SourceOf(26), 64);
        EXPECT_EQ(1, r.header);
        EXPECT_EQ(0, r.window);
    }
}

// Twenty valid deltas cut at every length: each cut fails in the header
// (the section lengths no longer fit) and reads nothing past its end.
TEST_F(DecoderTest, CutDeltasFail) {
    // With a fixed seed the standard generator gives the same numbers everywhere, so a failing n
    // and cut can be repeated.
    std::mt19937 random(26);
    std::string source = SourceOf(300);
    for (int n = 0; n < 20; n++) {
        Window w;
        // Every second delta carries the source pieces, and an index such as 19000 takes several
        // bytes, so some cuts also fall inside those integers.
        w.indicator = (n % 2) ? VCDIFF_SOURCEPIECES : 0;
        w.sourceIndex = n * 1000;
        w.count = n;
        w.sourceSize = source.size();
        int32_t produced = 0;
        for (int i = 0; i < 8; i++) {
            int32_t size = 1 + (int32_t)(random() % 40);
            if (random() % 2) {
                w.instructions.push_back(AddOp(0));
                PutInteger(w.instructions, (uint64_t)size);
                for (int32_t k = 0; k < size; k++) w.data.push_back((uint8_t)random());
            } else {
                // Sizes 1 to 40 include ones without an opcode of their own, so the size is always
                // written out.
                w.instructions.push_back(CopyOp(0, 0));
                PutInteger(w.instructions, (uint64_t)size);
                // The remainder is below 300 - size, so address plus size stays inside the source
                // and the whole delta is valid.
                PutInteger(w.addresses, random() % (source.size() - (size_t)size));
            }
            produced += size;
        }
        Bytes delta = w.Encode();
        // The uncut delta must decode first, into exactly the bytes it needs; otherwise the
        // failures below would prove nothing about the cuts.
        Result whole = Decode(decoder, delta, source, produced);
        ASSERT_EQ(1, whole.window) << n;
        ASSERT_EQ(produced, whole.position);
        for (size_t cut = 0; cut < delta.size(); cut++) {
            Bytes part(delta.begin(), delta.begin() + (long)cut);
            Result r = Decode(decoder, part, source, produced);
            EXPECT_EQ(0, r.header) << n << " cut at " << cut;
        }
    }
}

// Pairs encoded by xdelta3 and transcoded into our dialect by
// tools/publish/vcdiff_transcode.py (which also checks that xdelta3 -d decodes the
// RFC twin of each one to its target): each decodes to its target.
TEST_F(DecoderTest, TranscodedPairsFromXdelta3) {
    // A missing tool skips the test instead of failing it, since the pairs cannot be made without
    // it.
    if (system("command -v xdelta3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdelta3 is not installed (scripts/packages.txt)";
    std::string dir = CoreTest_TempDir("vcdiff_pairs");
    const int pairs = 200;
    std::string command = "python3 " HOST_SOURCE_DIR "/tools/publish/vcdiff_transcode.py --pairs " +
                          std::to_string(pairs) + " --seed 26 --out " + dir;
    ASSERT_EQ(0, system(command.c_str())) << command;
    int decoded = 0;
    for (int i = 0; i < pairs; i++) {
        SCOPED_TRACE(i);
        std::string base = dir + "/" + std::to_string(i);
        std::string source = CoreTest_ReadFile(base + ".source");
        std::string target = CoreTest_ReadFile(base + ".target");
        std::string delta = CoreTest_ReadFile(base + ".delta");
        // The capacity is the exact length of the target, so a valid delta has no spare byte to
        // hide an overrun.
        Result r =
            Decode(decoder, Bytes(delta.begin(), delta.end()), source, (int32_t)target.size());
        ASSERT_EQ(1, r.header);
        // The expected index and count follow the pair number, so pair 9 has index 9 and count 1 +
        // 2 = 3. This shows that the source pieces belong to the delta just read.
        EXPECT_EQ(i, SourceIndex());
        EXPECT_EQ(1 + i % 7, SourceCount());
        ASSERT_EQ(1, r.window);
        ASSERT_EQ(target.size(), (size_t)r.position);
        EXPECT_TRUE(target == r.target);
        // One byte less room must fail, never write past it.
        if (!target.empty()) {
            Result shorter = Decode(decoder, Bytes(delta.begin(), delta.end()), source,
                                    (int32_t)target.size() - 1);
            EXPECT_EQ(0, shorter.window);
        }
        decoded++;
    }
    EXPECT_EQ(pairs, decoded);
    CoreTest_RemoveAll(dir);
}
