// The extension table: its rows against zlib's CRC-32 of the upper-cased
// extension, per-type counts, and lookups by path.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <set>
#include <string>

#include "net/mimetype.h"
#include "net/webget.h"
#include "support/core_fixture.h"

namespace {

// Checks the extension table from two directions: by index, where keys, order, lengths and counts
// are recomputed independently, and by path, where the lookup has to pick the right extension or
// fall back to a default. The tests on this fixture share its CoreTest setup, while the last test
// runs without it to see the lookup with no table.
class MimeTypeTest : public CoreTest {
   protected:
    MimeTypeTest() : CoreTest(0, "webget") {}
};

TEST_F(MimeTypeTest, RowsAreSortedByAnIndependentCrcAndCountedPerType) {
    ASSERT_EQ(189, MimeType_GetCount());
    std::map<std::string, int> perType;
    std::set<uint32_t> keys;
    uint32_t previous = 0;
    for (int32_t i = 0; i < MimeType_GetCount(); i++) {
        uint32_t key = 0;
        const char *extension = nullptr, *type = nullptr, *subtype = nullptr;
        ASSERT_EQ(1, MimeType_GetEntry(i, &key, &extension, &type, &subtype));
        std::string upper = extension;
        // The cast keeps toupper within its allowed range, as a negative char would be undefined.
        for (char &c : upper) c = (char)toupper((unsigned char)c);
        EXPECT_EQ(crc32(0, (const Bytef *)upper.data(), (uInt)upper.size()), key) << extension;
        EXPECT_LE(previous, key) << extension;
        // Strictly less, so that a buffer of this size also has room for the NUL.
        EXPECT_LT(strlen(extension), (size_t)MIMETYPE_EXTENSIONSIZE);
        EXPECT_LT(strlen(type), (size_t)MIMETYPE_TYPESIZE);
        EXPECT_LT(strlen(subtype), (size_t)MIMETYPE_SUBTYPESIZE);
        previous = key;
        keys.insert(key);
        perType[type]++;
    }
    // Together with the ascending order above, 189 distinct keys mean that no two rows share a
    // key.
    EXPECT_EQ(189u, keys.size());
    const std::map<std::string, int> expected = {
        {"text", 20},         {"image", 21},  {"audio", 22}, {"video", 16},
        {"application", 100}, {"message", 1}, {"model", 7},  {"font", 2},
    };
    EXPECT_EQ(expected, perType);
    EXPECT_EQ(0, MimeType_GetEntry(189, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(MimeTypeTest, LookupTakesTheLastExtensionOfTheLastSegment) {
    struct Case {
        const char *Path;
        int Known;
        const char *Type;
        const char *Subtype;
    };
    // A dot before the last slash or backslash belongs to a directory and does not count, so
    // "dir.html/readme" is unknown. A leading dot does start an extension, as in ".txt", while a
    // trailing one leaves it empty.
    const Case cases[] = {
        {"index.HTML", 1, "text", "html"},
        {"/srv/a/b.tar.gz", 1, "application", "x-gzip"},
        {"C:\\skin\\logo.Png", 1, "image", "png"},
        {"font.woff", 1, "application", "x-font-woff"},
        {"x.mp3url", 1, "audio", "x-mpegurl"},
        {"x.mime", 1, "message", "rfc822"},
        {"x.otf", 1, "font", "otf"},
        {"x.json", 0, "application", "octet-stream"},
        {"x.svg", 0, "application", "octet-stream"},
        {"x.woff2", 0, "application", "octet-stream"},
        {"dir.html/readme", 0, "application", "octet-stream"},
        {"dir.html\\readme", 0, "application", "octet-stream"},
        {"c:readme", 0, "application", "octet-stream"},
        {"trailing.", 0, "application", "octet-stream"},
        {"", 0, "application", "octet-stream"},
        {".txt", 1, "text", "plain"},
    };
    for (const Case &c : cases) {
        // Reset for each path, so the default type must come from the lookup itself and not from
        // an earlier row.
        const char *type = nullptr, *subtype = nullptr;
        EXPECT_EQ(c.Known, MimeType_Lookup(c.Path, &type, &subtype)) << c.Path;
        EXPECT_STREQ(c.Type, type) << c.Path;
        EXPECT_STREQ(c.Subtype, subtype) << c.Path;
    }
}

// Uses no fixture, so nothing here sets up the table. The result is 0, yet both pointers must
// still be filled in, so callers can use them without looking at the result.
TEST(MimeTypeFreed, LookupWithoutTheTableGivesTheDefault) {
    const char *type = nullptr, *subtype = nullptr;
    EXPECT_EQ(0, MimeType_Lookup("a.html", &type, &subtype));
    EXPECT_STREQ("application", type);
    EXPECT_STREQ("octet-stream", subtype);
}

}  // namespace
