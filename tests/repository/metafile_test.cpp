// Metafile validation and its two indexes: the file list (by name ignoring
// case, by stream offset through groups of 100) and the piece list (digests
// in piece order, found in constant time). Published-like metafiles come
// from tools/fixtures/gen_metafile.py, whose digests and lookups python computes on
// its own; every metafile the copy engine could not act on safely must give
// 976 and leave both lists empty.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "repository/docfields.h"
#include "repository/metafile-private.h"
#include "repository/metafile.h"
#include "support/document_fixture.h"
#include "support/fatal.h"

namespace {

// Feeds JSON text through the metafile validation and then questions the file and piece lists that
// it fills. Small builders assemble documents with a chosen file list, piece size and number of
// digests. Validate parses such a text and returns the verdict, and the lookup helpers turn the
// node a search finds into a plain index or name. One Meta serves a whole test, so validating
// again replaces what the previous document left, and the tables of cases rely on that. Meta is
// created after the base fixture is set up and deleted before it is torn down.
class MetaFileTest : public DocumentTest {
   protected:
    void SetUp() override {
        DocumentTest::SetUp();
        ASSERT_EQ(1, MetaFile_Create(&Meta));
    }
    void TearDown() override {
        MetaFile_Delete(&Meta);
        DocumentTest::TearDown();
    }

    // 1 or 0 from the validation, with its code.
    int Validate(const std::string &text, uint32_t *code = nullptr) {
        Dictionary *document = Parse(text);
        // An output that the validation leaves unwritten keeps 12345 and fails the comparison that
        // follows.
        uint32_t c = 12345, ex = 12345;
        int ok = MetaFile_Validate(Meta, document, &c, &ex);
        // The last output must come back as 0 for accepted and refused documents alike.
        EXPECT_EQ(0u, ex);
        if (code != nullptr)
            *code = c;
        return ok;
    }

    // Gives the index of the file found for a stream offset, or -1 when there is none. In that
    // case start keeps the value the caller gave it.
    int64_t FileAt(int64_t offset, int64_t *start = nullptr) {
        DictionaryNode *node = nullptr;
        int64_t streamOffset = -1;
        if (!FileList_FindByOffset(Meta->Files, &node, offset, &streamOffset))
            return -1;
        if (start != nullptr)
            *start = streamOffset;
        int32_t index = -1;
        // The search yields a node; its position in the list is what the tables of expected values
        // can name.
        Dictionary_GetNodeIndex(Meta->Files->Files, node, &index);
        return index;
    }

    std::string Name(DictionaryNode *node) {
        char name[METAFILE_NAMESIZE];
        FileList_GetFileName(Meta->Files->Files, node, name, sizeof name);
        return name;
    }

    MetaFile *Meta = nullptr;
};

// A metafile of piece size 4 and SHA-1 digests (all of "AAAA..."):
// files a (3 bytes) and b (5 bytes), 8 bytes, 2 pieces.
const char *const kZeroSha1 = "\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"";

// Both arguments are raw JSON, so a case can put a value of the wrong type in either place.
std::string Doc(const std::string &files, const std::string &pieces) {
    return "{\"id\":\"v1\",\"files\":" + files + ",\"pieces\":" + pieces + "}";
}

// A comma goes before each entry but the first, and a count of 0 gives a valid empty list.
std::string Digests(int count) {
    std::string list = "[";
    for (int i = 0; i < count; i++) list += (i ? "," : "") + std::string(kZeroSha1);
    return list + "]";
}

// The extra text replaces the default size member, so a case can leave the size out or add an
// algorithm. It must hold at least one member, because a comma follows it.
std::string Pieces(int count, const std::string &extra = "\"size\":4") {
    return "{" + extra + ",\"digests\":" + Digests(count) + "}";
}

const std::string kTwoFiles = R"([{"name":"a","size":3},{"name":"b","size":5}])";

// Makes names on both sides of the limit: 319 bytes are accepted and 320 refused.
std::string LongName(size_t length) {
    return std::string(length, 'n');
}

}  // namespace

TEST_F(MetaFileTest, UnusableMetafilesGive976AndEmptyLists) {
    struct Case {
        const char *what;
        // Limits are tried just beyond the last good value, such as 67108865 for the piece size.
        // Adding 1 to 9223372036854775807 no longer fits a signed 64-bit total, so that sum has to
        // be refused rather than wrap to a negative length.
        std::string text;
    };
    // Many rows keep the digest count right, so that the named rule alone decides. Sizes -1 and 9
    // add up to 8 bytes, which is two pieces, and so do 3, a pad of -1 and 6. A pad of 2 after 3
    // bytes ends at 5, beyond the piece end at 4; a pad of 5 after 4 bytes ends at 9, beyond 8.
    // Both totals still match their digests.
    const Case cases[] = {
        // The document's shape.
        {"a list, not an object", "[1,2]"},
        {"no files", "{\"pieces\":" + Pieces(0) + "}"},
        {"files an object", Doc("{}", Pieces(0))},
        {"no pieces", "{\"files\":[]}"},
        {"pieces a list", Doc("[]", "[]")},
        {"an entry that is a number", Doc("[5]", Pieces(0))},
        // Digests: each one a String of exactly the digest size.
        {"a number among the digests",
         Doc(kTwoFiles, "{\"size\":4,\"digests\":[" + std::string(kZeroSha1) + ",7]}")},
        {"a null digest",
         Doc(kTwoFiles, "{\"size\":4,\"digests\":[null," + std::string(kZeroSha1) + "]}")},
        {"19-byte digest",
         Doc(kTwoFiles, R"({"size":4,"digests":["AAAAAAAAAAAAAAAAAAAAAAAAAA==",)" +
                            std::string(kZeroSha1) + "]}")},
        {"21-byte digest",
         Doc(kTwoFiles, R"({"size":4,"digests":["AAAAAAAAAAAAAAAAAAAAAAAAAAAA",)" +
                            std::string(kZeroSha1) + "]}")},
        {"not Base64", Doc(kTwoFiles, R"({"size":4,"digests":["!!!!!!!!!!!!!!!!!!!!!!!!!!!=",)" +
                                          std::string(kZeroSha1) + "]}")},
        {"a SHA-256 digest under SHA1",
         Doc(R"([{"name":"a","size":4}])",
             R"({"size":4,"digests":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="]})")},
        {"no digests", Doc(kTwoFiles, "{\"size\":4}")},
        {"digests an object", Doc(kTwoFiles, "{\"size\":4,\"digests\":{}}")},
        {"unknown algorithm", Doc(kTwoFiles, Pieces(2, "\"size\":4,\"algorithm\":\"md6\""))},
        {"algorithm not a String", Doc(kTwoFiles, Pieces(2, "\"size\":4,\"algorithm\":1"))},
        {"too few digests", Doc(kTwoFiles, Pieces(1))},
        {"too many digests", Doc(kTwoFiles, Pieces(3))},
        {"digests for an empty stream", Doc("[]", Pieces(1))},
        // Piece size 1 B to 64 MiB, a whole number.
        {"piece size 0", Doc("[]", Pieces(0, "\"size\":0"))},
        {"piece size -4", Doc("[]", Pieces(0, "\"size\":-4"))},
        {"piece size 64 MiB + 1", Doc("[]", Pieces(0, "\"size\":67108865"))},
        {"no piece size", Doc("[]", Pieces(0, "\"algorithm\":\"sha1\""))},
        {"piece size 4.5", Doc("[]", Pieces(0, "\"size\":4.5"))},
        {"piece size a String", Doc("[]", Pieces(0, "\"size\":\"4\""))},
        {"piece size 2^64", Doc("[]", Pieces(0, "\"size\":18446744073709551616"))},
        // Sizes and pads.
        {"size -1", Doc(R"([{"name":"a","size":-1},{"name":"b","size":9}])", Pieces(2))},
        {"size 2.5", Doc(R"([{"name":"a","size":2.5}])", Pieces(1))},
        {"size a String", Doc(R"([{"name":"a","size":"3"}])", Pieces(1))},
        {"sizes adding past 2^63",
         Doc(R"([{"name":"a","size":9223372036854775807},{"name":"b","size":1}])", Pieces(1))},
        {"pad -1", Doc(R"([{"name":"a","size":3,"pad":-1},{"name":"b","size":6}])", Pieces(2))},
        {"pad 2^31", Doc(R"([{"name":"a","size":3,"pad":2147483648}])", Pieces(1))},
        {"pad crossing into the next piece",
         Doc(R"([{"name":"a","size":3,"pad":2},{"name":"b","size":3}])", Pieces(2))},
        {"pad of a whole piece after a boundary",
         Doc(R"([{"name":"a","size":4,"pad":5}])", Pieces(3))},
        // Names.
        {"no name", Doc(R"([{"size":3},{"name":"b","size":5}])", Pieces(2))},
        {"name a number", Doc(R"([{"name":1,"size":3},{"name":"b","size":5}])", Pieces(2))},
        {"empty name", Doc(R"([{"name":"","size":8}])", Pieces(2))},
        {"leading slash", Doc(R"([{"name":"/etc/x","size":8}])", Pieces(2))},
        {"leading backslash", Doc(R"([{"name":"\\x","size":8}])", Pieces(2))},
        {"drive", Doc(R"([{"name":"C:x","size":8}])", Pieces(2))},
        {"drive and backslash", Doc(R"([{"name":"d:\\x","size":8}])", Pieces(2))},
        {"parent first", Doc(R"([{"name":"../../x","size":8}])", Pieces(2))},
        {"parent inside", Doc(R"([{"name":"a/../../x","size":8}])", Pieces(2))},
        {"parent last", Doc(R"([{"name":"a/..","size":8}])", Pieces(2))},
        {"parent with backslashes", Doc(R"([{"name":"a\\..\\x","size":8}])", Pieces(2))},
        {"dot first", Doc(R"([{"name":"./a","size":8}])", Pieces(2))},
        {"dot inside", Doc(R"([{"name":"a/./b","size":8}])", Pieces(2))},
        {"control byte", Doc(R"([{"name":"a\u0001b","size":8}])", Pieces(2))},
        {"line feed", Doc(R"([{"name":"a\nb","size":8}])", Pieces(2))},
        {"delete byte", Doc(R"([{"name":"a\u007fb","size":8}])", Pieces(2))},
        {"320-byte name", Doc("[{\"name\":\"" + LongName(320) + "\",\"size\":8}]", Pieces(2))},
        {"names differing in case",
         Doc(R"([{"name":"Dir/File","size":3},{"name":"dir/FILE","size":5}])", Pieces(2))},
        {"the same name twice", Doc(R"([{"name":"a","size":3},{"name":"a","size":5}])", Pieces(2))},
        // Link targets.
        {"link to a parent", Doc(R"([{"name":"a","size":8,"link":"../x"}])", Pieces(2))},
        {"link deep to a parent", Doc(R"([{"name":"a","size":8,"link":"b/../../x"}])", Pieces(2))},
        {"absolute link", Doc(R"([{"name":"a","size":8,"link":"/etc/passwd"}])", Pieces(2))},
        {"link to a drive", Doc(R"([{"name":"a","size":8,"link":"C:\\x"}])", Pieces(2))},
        {"link not a String", Doc(R"([{"name":"a","size":8,"link":5}])", Pieces(2))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 0, so a refusal that writes no code cannot pass.
        uint32_t code = 0;
        EXPECT_EQ(0, Validate(c.text, &code));
        EXPECT_EQ((uint32_t)WEBGET_ERROR_INVALIDCONTENT, code);
        EXPECT_EQ(0, Meta->Files->Count);
        EXPECT_EQ(0, Meta->Pieces->TableCount);
        // A refused document leaves no table at all, so code must look at the count before it
        // reads an entry.
        EXPECT_EQ(nullptr, Meta->Pieces->Table);
        Dictionary *document = nullptr;
        // The refused document must not be handed out either.
        EXPECT_EQ(0, MetaFile_GetDictionary(Meta, &document));
    }
}

// The rules' edges that a real metafile may use.
TEST_F(MetaFileTest, MetafilesAtTheRulesEdgesAreAccepted) {
    struct Case {
        const char *what;
        std::string text;
        // Bytes per digest: 20 for SHA1, which is also taken when no algorithm is named, and 32
        // for SHA256.
        int32_t digestSize;
    };
    // Sizes and pads are added and rounded up to whole pieces: 5 bytes at piece size 4 need two
    // digests, and so do 4 bytes with a pad of 4. A pad may end exactly on a piece end, as 3 + 1
    // does. A missing size counts as 0 and an empty link is allowed. Dots are accepted inside a
    // longer name part, as in a..b, and a part of three dots passes too.
    const Case cases[] = {
        {"no files and no digests", Doc("[]", Pieces(0)), 20},
        {"only empty files", Doc(R"([{"name":"a"},{"name":"b","size":0}])", Pieces(0)), 20},
        {"pad up to the piece end",
         Doc(R"([{"name":"a","size":3,"pad":1},{"name":"b","size":4}])", Pieces(2)), 20},
        {"a whole pad after a boundary", Doc(R"([{"name":"a","size":4,"pad":4}])", Pieces(2)), 20},
        {"last piece partly stream", Doc(R"([{"name":"a","size":5}])", Pieces(2)), 20},
        {"piece size 1", Doc(R"([{"name":"a","size":3}])", Pieces(3, "\"size\":1")), 20},
        {"piece size 64 MiB", Doc(R"([{"name":"a","size":3}])", Pieces(1, "\"size\":67108864")),
         20},
        {"319-byte name", Doc("[{\"name\":\"" + LongName(319) + "\",\"size\":8}]", Pieces(2)), 20},
        {"dots inside names",
         Doc(R"([{"name":"a..b/...","size":4},{"name":".hidden/x.","size":4}])", Pieces(2)), 20},
        {"names in folders and case-distinct bytes",
         Doc(R"([{"name":"dir/a","size":4},{"name":"dir\\b","size":4}])", Pieces(2)), 20},
        {"links inside the tree",
         Doc(R"([{"name":"a","size":4,"link":"./b"},
                                          {"name":"c","size":4,"link":"sub/d"},
                                          {"name":"e","link":""}])",
             Pieces(2)),
         20},
        {"explicit SHA1 in any case",
         Doc(kTwoFiles, Pieces(2, "\"size\":4,\"algorithm\":\"Sha1\"")), 20},
        {"SHA256 in upper case",
         Doc(R"([{"name":"a","size":4}])",
             R"({"size":4,"algorithm":"SHA256","digests":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="]})"),
         32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 1, so the 0 expected for an accepted document has to be written by the call.
        uint32_t code = 1;
        EXPECT_EQ(1, Validate(c.text, &code));
        EXPECT_EQ(0u, code);
        EXPECT_EQ(c.digestSize, Meta->Pieces->DigestSize);
    }
}

// Published-like metafiles: what python computed from the same document.
TEST_F(MetaFileTest, GeneratedMetafilesResolveAsPythonComputes) {
    struct Case {
        const char *arguments;
        // Slots in the offset index. The rows fit count / 100 + 1: 250 files give 3 and 99 give 1,
        // while exactly 100 already give 2.
        int32_t indexSlots;
        // Two hex digits for each digest byte: 32, 20 and 16 bytes give 64, 40 and 32.
        size_t hexLength;
    };
    const Case cases[] = {
        {"--files 250 --piece-size 4096 --algorithm sha256", 3, 64},
        {"--files 250 --piece-size 1000 --algorithm sha1 --align --seed 7", 3, 40},
        {"--files 100 --piece-size 65536 --algorithm SHA256 --max-size 300", 2, 64},
        {"--files 99 --piece-size 333 --algorithm md5 --seed 3", 1, 32},
    };
    std::string dir = CoreTest_TempDir("generated");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        // Each case overwrites the two files of the one before. 2>&1 adds the error text to the
        // output, so a failed run prints its reason with the assertion below.
        std::string command =
            std::string("python3 " HOST_SOURCE_DIR "/tools/fixtures/gen_metafile.py ") +
            c.arguments + " --out " + dir + "/meta.json --expect " + dir + "/expect.json 2>&1";
        std::string output = CoreTest_RunCommand(command, &status);
        ASSERT_EQ(0, status) << output;
        uint32_t code = 1;
        // Ends the test on a refusal, since the comparisons below need filled lists.
        ASSERT_EQ(1, Validate(CoreTest_ReadFile(dir + "/meta.json"), &code));
        Dictionary *expect = nullptr;
        ASSERT_EQ(1, DocFields_GetObject(Parse(CoreTest_ReadFile(dir + "/expect.json")), &expect));
        FileList *files = Meta->Files;
        PieceList *pieces = Meta->Pieces;
        EXPECT_EQ(c.indexSlots, files->IndexCount);

        int64_t value = 0, total = -1;
        Dictionary_GetInt64(expect, "totalLength", &value);
        FileList_GetTotalLength(files, &total);
        EXPECT_EQ(value, total);
        Dictionary_GetInt64(expect, "totalPadding", &value);
        FileList_GetTotalPadding(files, &total);
        EXPECT_EQ(value, total);
        Dictionary *statistics = nullptr;
        Dictionary_Create(&statistics);
        MetaFile_GetStatistics(Meta, statistics);
        // The statistics must agree with the file list's own total, which was just compared with
        // the script's number.
        Dictionary_GetInt64(statistics, "totalPadding", &value);
        EXPECT_EQ(total, value);
        Dictionary_Delete(&statistics);

        // Every file by its name, also in other case, with its offset.
        Dictionary *list = nullptr;
        Dictionary_GetList(expect, "files", &list);
        int32_t count = 0;
        Dictionary_GetCount(list, &count);
        EXPECT_EQ(count, files->Count);
        for (int32_t i = 0; i < count; i++) {
            Dictionary *file = nullptr;
            Dictionary_GetDictionaryAt(list, i, &file);
            char name[METAFILE_NAMESIZE];
            int64_t offset = 0, found = -1;
            Dictionary_GetString(file, "name", name, sizeof name);
            Dictionary_GetInt64(file, "offset", &offset);
            DictionaryNode *node = nullptr;
            ASSERT_EQ(1, FileList_FindByName(files, name, &node, &found)) << name;
            EXPECT_EQ(offset, found) << name;
            // The node must lead back to the same name, so a match on a wrong entry would show
            // even if the offsets were equal, as they are for empty files.
            EXPECT_EQ(name, Name(node));
            // Changes the buffer in place, so the lookups in the original case have to come first.
            String_ToUpper(name);
            ASSERT_EQ(1, FileList_FindByName(files, name, &node, &found)) << name;
            EXPECT_EQ(offset, found) << name;
        }

        // Every probed offset gives python's file, through any group.
        Dictionary *probes = nullptr;
        Dictionary_GetList(expect, "probes", &probes);
        Dictionary_GetCount(probes, &count);
        for (int32_t i = 0; i < count; i++) {
            Dictionary *probe = nullptr;
            Dictionary_GetDictionaryAt(probes, i, &probe);
            int64_t offset = 0, file = 0;
            Dictionary_GetInt64(probe, "offset", &offset);
            Dictionary_GetInt64(probe, "file", &file);
            // Files are compared by index, so where several share an offset the choice among them
            // must match the script's too.
            EXPECT_EQ(file, FileAt(offset)) << "offset " << offset;
        }

        // Every digest in piece order, as python's hashlib wrote it.
        Dictionary *hexes = nullptr;
        Dictionary_GetList(expect, "pieceHex", &hexes);
        Dictionary_GetCount(hexes, &count);
        // Stops here on a mismatch, because the loop reads the table by the expected count and
        // asking for a digest outside it is fatal.
        ASSERT_EQ(count, pieces->TableCount);
        for (int32_t i = 0; i < count; i++) {
            char want[PIECELIST_HEXSIZE], got[PIECELIST_HEXSIZE];
            DictionaryNode *node = nullptr;
            Dictionary_GetNodeAt(hexes, i, nullptr, &node);
            Dictionary_GetNodeString(hexes, node, want, sizeof want);
            ASSERT_EQ(1, PieceList_GetDigestHex(pieces, i, got, sizeof got));
            EXPECT_STREQ(want, got) << "piece " << i;
            EXPECT_EQ(c.hexLength, strlen(got));
            // The first piece with these bytes.
            uint8_t digest[HASH_MAXDIGESTSIZE];
            PieceList_GetDigest(pieces, i, digest);
            int32_t index = -2;
            // Pieces with equal bytes have equal digests, so the answer may lie below i: if pieces
            // 2 and 5 were the same, both searches would give 2.
            ASSERT_EQ(1, PieceList_FindDigest(pieces, digest, &index));
            DictionaryNode *first = nullptr;
            // The first equal text in the script's list gives the expected index without using the
            // piece list's own lookup.
            Dictionary_FindNodeByValue(hexes, want, (int32_t)strlen(want), nullptr, &first);
            int32_t firstIndex = -1;
            Dictionary_GetNodeIndex(hexes, first, &firstIndex);
            EXPECT_EQ(firstIndex, index);
        }

        char id[METAFILE_IDSIZE], mask[METAFILE_MASKSIZE];
        EXPECT_EQ(1, MetaFile_GetId(Meta, id, sizeof id));
        // Masks are looked up by name; the next line checks that an unknown name returns 0.
        EXPECT_EQ(1, MetaFile_GetMask(Meta, "first", mask, sizeof mask));
        EXPECT_EQ(0, MetaFile_GetMask(Meta, "missing", mask, sizeof mask));
    }
    CoreTest_RemoveAll(dir);
}

// Offsets at the seams: an empty file at the offset comes before the file
// that holds the byte, pads belong to the file before them, and offsets
// past the stream find nothing unless an empty file starts there.
TEST_F(MetaFileTest, OffsetLookupAtTheSeams) {
    // The files start at 0, 0, 4, 4, 4, 8 and 10, since a takes 3 bytes and a pad of 1. The 10
    // bytes need three pieces of 4.
    ASSERT_EQ(1, Validate(Doc(R"([{"name":"e0"},{"name":"a","size":3,"pad":1},
                                  {"name":"e1"},{"name":"e2"},{"name":"b","size":4},
                                  {"name":"c","size":2},{"name":"e3"}])",
                              Pieces(3))));
    struct Probe {
        int64_t offset;
        int64_t file;
        int64_t start;
    };
    // Offset 3 is the pad of a and still gives file 1. Offset 4 is shared by e1, e2 and b, and the
    // first of them, index 2, wins; 5 lies inside b, index 4. Offset 10 is the end of the stream,
    // where e3 starts, and 11 finds nothing. For rows with file -1 the start is a filler and is
    // not compared.
    const Probe probes[] = {
        {0, 0, 0}, {1, 1, 0}, {3, 1, 0},   {4, 2, 4},   {5, 4, 4},   {7, 4, 4},
        {8, 5, 8}, {9, 5, 8}, {10, 6, 10}, {11, -1, 0}, {-1, -1, 0}, {INT64_MAX, -1, 0},
    };
    for (const Probe &p : probes) {
        int64_t start = -1;
        EXPECT_EQ(p.file, FileAt(p.offset, &start)) << "offset " << p.offset;
        if (p.file >= 0) {
            EXPECT_EQ(p.start, start) << "offset " << p.offset;
        }
    }
    DictionaryNode *node = nullptr;
    int64_t offset = -1;
    EXPECT_EQ(0, FileList_FindByName(Meta->Files, "missing", &node, &offset));
    EXPECT_EQ(nullptr, node);
}

// 250 files: three groups, and the group spans are the sums of their files.
TEST_F(MetaFileTest, GroupsOfAHundredCarryTheirSpans) {
    std::string files = "[";
    // File i has i % 3 bytes, so each third file is empty, the first and the last, f249, among
    // them.
    for (int i = 0; i < 250; i++)
        files += (i ? "," : "") + std::string("{\"name\":\"f") + std::to_string(i) +
                 "\",\"size\":" + std::to_string(i % 3) + "}";
    files += "]";
    // 0+1+2 repeated: 249 bytes, piece size 100: 3 pieces.
    ASSERT_EQ(1, Validate(Doc(files, Pieces(3, "\"size\":100"))));
    ASSERT_EQ(3, Meta->Files->IndexCount);
    // f0..f99 are 33 runs of 0, 1, 2 and the empty f99: 99 bytes. f100..f199 are 33 runs of 1, 2,
    // 0 and one more byte: 100. f200..f249 are 16 runs of 2, 0, 1, then 2 and 0: 50.
    const int64_t spans[] = {99, 100, 50};
    // Each start is the sum of the spans before it: 0, 99 and 99 + 100. Since f99 and the second
    // group both start at 99, a search that simply took the last group starting at or before an
    // offset would pass over f99.
    const int64_t starts[] = {0, 99, 199};
    for (int g = 0; g < 3; g++) {
        EXPECT_EQ(spans[g], Meta->Files->Index[g]->Span) << g;
        EXPECT_EQ(starts[g], Meta->Files->Index[g]->StreamOffset) << g;
    }
    EXPECT_EQ(248, FileAt(248));  // f248 (2 bytes at 247), through the third slot
    EXPECT_EQ(200, FileAt(199));  // where the third group starts
    EXPECT_EQ(198, FileAt(198));  // f198 is empty at 198, before f199 that holds it
    EXPECT_EQ(249, FileAt(249));  // f249 is empty at the stream's end
    // The stream is 249 bytes long and no empty file starts at 250, so nothing is found.
    EXPECT_EQ(-1, FileAt(250));
    // f99 is empty at 99, where the first group ends and f100 (1 byte)
    // starts the second: the empty file still comes first.
    EXPECT_EQ(99, FileAt(99));
}

TEST_F(MetaFileTest, EntryAccessorsReadTheDocument) {
    // 3 + 1 + 4 bytes make the two pieces. The first entry has a link but no completeIndex and the
    // second the reverse, so both the present and the missing form of each are read.
    ASSERT_EQ(1, Validate(Doc(R"([{"name":"dir/a","size":3,"pad":1,"mtime":1700000000.5,
                                   "attr":33,"link":"b"},{"name":"b","size":4,"completeIndex":1}])",
                              Pieces(2))));
    Dictionary *files = nullptr;
    // The entry accessors take the plain files dictionary and a node in it, not the file list that
    // Meta keeps.
    ASSERT_EQ(1, MetaFile_GetFiles(Meta, &files));
    DictionaryNode *a = nullptr, *b = nullptr, *none = nullptr;
    ASSERT_EQ(1, FileList_GetFirstFile(files, &a));
    ASSERT_EQ(1, FileList_GetNextFile(files, a, &b));
    // After the last entry the walk returns 0, which is what ends a loop over the files.
    EXPECT_EQ(0, FileList_GetNextFile(files, b, &none));
    const char *name = nullptr;
    ASSERT_EQ(1, FileList_GetFileNamePtr(files, a, &name));
    EXPECT_STREQ("dir/a", name);
    int64_t size = 0;
    int32_t pad = -1, attributes = 0, index = 0;
    double mtime = 0;
    char link[METAFILE_NAMESIZE];
    EXPECT_EQ(1, FileList_GetFileSize(files, a, &size));
    EXPECT_EQ(3, size);
    EXPECT_EQ(1, FileList_GetFilePad(files, a, &pad));
    EXPECT_EQ(1, pad);
    EXPECT_EQ(1, FileList_GetFileModifiedTime(files, a, &mtime));
    EXPECT_DOUBLE_EQ(1700000000.5, mtime);
    EXPECT_EQ(1, FileList_GetFileAttributes(files, a, &attributes));
    EXPECT_EQ(33, attributes);
    EXPECT_EQ(1, FileList_GetFileLink(files, a, link, sizeof link));
    EXPECT_STREQ("b", link);
    // A missing link is told by the return value.
    EXPECT_EQ(0, FileList_GetFileLink(files, b, link, sizeof link));
    // A missing completeIndex, unlike a missing link, still returns 1 and gives -1, so a caller
    // must look at the value to learn whether one is set.
    EXPECT_EQ(1, FileList_GetFileCompleteIndex(files, a, &index));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(1, FileList_GetFileCompleteIndex(files, b, &index));
    EXPECT_EQ(1, index);
    // Adds the value to an entry that had none. 0 is a real index and must read back as something
    // other than the -1 for missing.
    EXPECT_EQ(1, FileList_SetFileCompleteIndex(files, a, 0));
    EXPECT_EQ(1, FileList_GetFileCompleteIndex(files, a, &index));
    EXPECT_EQ(0, index);

    Dictionary *pieces = nullptr;
    ASSERT_EQ(1, MetaFile_GetPieces(Meta, &pieces));
    int32_t pieceSize = 0, count = 0, piece = -1;
    const HashInterface *algorithm = nullptr;
    EXPECT_EQ(1, PieceList_GetPieceSize(pieces, &pieceSize));
    EXPECT_EQ(4, pieceSize);
    EXPECT_EQ(1, PieceList_GetDigestCount(pieces, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(1, PieceList_GetAlgorithm(pieces, &algorithm));
    // The document names no algorithm, so this is the default. The address is compared, which also
    // shows that the shared interface object is returned and not a copy.
    EXPECT_EQ(&SHA1Interface, algorithm);
    // Byte 7 at piece size 4 lies in piece 7 / 4 = 1.
    EXPECT_EQ(1, PieceList_GetPieceIndex(pieceSize, &piece, 7));
    EXPECT_EQ(1, piece);
    // A piece size of 0 must return 0 and write index 0 instead of reaching a division by it.
    EXPECT_EQ(0, PieceList_GetPieceIndex(0, &piece, 7));
    EXPECT_EQ(0, piece);
}

TEST_F(MetaFileTest, DigestsAreFoundByValueOrNotAtAll) {
    // Two equal digests and one other: the first equal slot answers.
    ASSERT_EQ(1, Validate(Doc(R"([{"name":"a","size":12}])",
                              R"({"size":4,"digests":["AQEBAQEBAQEBAQEBAQEBAQEBAQE=",
                                  "AgICAgICAgICAgICAgICAgICAgI=","AgICAgICAgICAgICAgICAgICAgI="]})")));
    // 20 bytes is the SHA1 size, which applies because the document names no algorithm.
    uint8_t digest[20];
    memset(digest, 2, sizeof digest);
    int32_t index = -2;
    EXPECT_EQ(1, PieceList_FindDigest(Meta->Pieces, digest, &index));
    // Slots 1 and 2 both hold this digest, and the lower index is the answer.
    EXPECT_EQ(1, index);
    memset(digest, 1, sizeof digest);
    EXPECT_EQ(1, PieceList_FindDigest(Meta->Pieces, digest, &index));
    EXPECT_EQ(0, index);
    memset(digest, 0, sizeof digest);
    EXPECT_EQ(0, PieceList_FindDigest(Meta->Pieces, digest, &index));
    // No slot holds this digest, and the miss must write -1 over the 0 left by the search before
    // it.
    EXPECT_EQ(-1, index);
}

TEST_F(MetaFileTest, ResetAndRevalidationLeaveNoTrace) {
    ASSERT_EQ(1, Validate(Doc(kTwoFiles, Pieces(2))));
    EXPECT_EQ(2, Meta->Files->Count);
    // A refused document after a good one empties both lists.
    EXPECT_EQ(0, Validate(Doc(kTwoFiles, Pieces(1))));
    // The refused text still lists two files, so a count of 0 shows that neither the old entries
    // nor the new ones stay behind.
    EXPECT_EQ(0, Meta->Files->Count);
    // 3 + 1 bytes make one piece. The names are now A and c, so finding b would mean that an entry
    // of the first document had survived, while a has to match A because case is ignored.
    ASSERT_EQ(1, Validate(Doc(R"([{"name":"A","size":3},{"name":"c","size":1}])", Pieces(1))));
    DictionaryNode *node = nullptr;
    int64_t offset = -1;
    EXPECT_EQ(0, FileList_FindByName(Meta->Files, "b", &node, &offset));
    EXPECT_EQ(1, FileList_FindByName(Meta->Files, "a", &node, &offset));
    // Empties Meta without deleting it, so the calls below must still work on it and report that
    // nothing is there.
    MetaFile_Reset(Meta);
    EXPECT_EQ(0, FileList_FindByName(Meta->Files, "a", &node, &offset));
    char id[METAFILE_IDSIZE];
    EXPECT_EQ(0, MetaFile_GetId(Meta, id, sizeof id));
    EXPECT_EQ(-1, FileAt(0));
}

TEST_F(MetaFileTest, DigestOutsideTheTableIsFatal) {
    // Two digests have the indexes 0 and 1, so the 2 asked for below equals the count and is the
    // first index outside the table.
    ASSERT_EQ(1, Validate(Doc(kTwoFiles, Pieces(2))));
    CoreTest_ExpectFatal(
        "digest_bounds",
        [this](const char *) {
            // Room for the longest digest, so the index is the only thing wrong with the call.
            uint8_t digest[HASH_MAXDIGESTSIZE];
            PieceList_GetDigest(Meta->Pieces, 2, digest);
        },
        "Index out of bounds");
}
