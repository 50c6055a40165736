// The alias and the catalog: which version the server publishes and where
// its metafile lies. The version goes into catalog URLs, so only a plain
// version id is taken; every document without what the repository needs
// gives 976.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "repository/alias-private.h"
#include "repository/alias.h"
#include "repository/catalog-private.h"
#include "repository/catalog.h"
#include "repository/metafile-private.h"
#include "repository/metafile.h"
#include "support/document_fixture.h"

namespace {

// Hands parsed documents straight to the alias and catalog validators and reads back what they
// kept, with no file or server involved. Each fixture makes one object in SetUp and deletes it in
// TearDown, so within a test the same object judges one document after another, and a refusal has
// to hide what an earlier acceptance left. The tables pair a document with its expected outcome.
// Further tests route traces to an owner and build catalog URLs from version ids.
class AliasTest : public DocumentTest {
   protected:
    void SetUp() override {
        DocumentTest::SetUp();
        ASSERT_EQ(1, Alias_Create(&Alias_));
        ASSERT_EQ(1, Alias_SetName(Alias_, "game.main"));
    }
    void TearDown() override {
        Alias_Delete(&Alias_);
        DocumentTest::TearDown();
    }
    Alias *Alias_ = nullptr;
};

class CatalogTest : public DocumentTest {
   protected:
    void SetUp() override {
        DocumentTest::SetUp();
        ASSERT_EQ(1, Catalog_Create(&Catalog_));
    }
    void TearDown() override {
        Catalog_Delete(&Catalog_);
        DocumentTest::TearDown();
    }
    Catalog *Catalog_ = nullptr;
};

// Puts one formatted trace line into the vector that context points to. vsnprintf keeps at most
// 511 characters plus the terminator, so a longer line arrives shortened.
static void CaptureTraceLine(void *context, const char *format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    ((std::vector<std::string> *)context)->push_back(line);
}

// A document routed to its owner's trace writes its lines through the
// owner's print function, still named as itself; before the routing they
// do not reach the owner.
TEST_F(DocumentTest, DocumentsWriteThroughTheirOwnersTrace) {
    struct Case {
        const char *name;
        // Fills the pointer and returns the address of the Trace inside the new object, so the
        // result is good only until destroy runs.
        std::function<TraceContext *(void **)> create;  // the document's trace
        std::function<int(TraceContext *)> route;
        std::function<void(void **)> destroy;
    };
    // Declared ahead of the table because the route lambdas capture it by reference and read it
    // when called, by which time create has stored the current object in it.
    void *doc = nullptr;
    const Case cases[] = {
        {"Alias",
         [](void **out) {
             Alias_Create((Alias **)out);
             return &((Alias *)*out)->Trace;
         },
         [&doc](TraceContext *parent) { return Alias_SetTraceParent((Alias *)doc, parent); },
         [](void **out) { Alias_Delete((Alias **)out); }},
        {"Catalog",
         [](void **out) {
             Catalog_Create((Catalog **)out);
             return &((Catalog *)*out)->Trace;
         },
         [&doc](TraceContext *parent) { return Catalog_SetTraceParent((Catalog *)doc, parent); },
         [](void **out) { Catalog_Delete((Catalog **)out); }},
        {"MetaFile",
         [](void **out) {
             MetaFile_Create((MetaFile **)out);
             return &((MetaFile *)*out)->Trace;
         },
         [&doc](TraceContext *parent) { return MetaFile_SetTraceParent((MetaFile *)doc, parent); },
         [](void **out) { MetaFile_Delete((MetaFile **)out); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        TraceContext owner = {};
        Trace_SetDefaults(&owner, "Owner", &owner);
        owner.PrintContext = &lines;
        owner.PrintFunction = CaptureTraceLine;
        TraceContext *trace = c.create(&doc);
        TRACE_PRINT(trace, TRACE_ALWAYS, "before %d", 1);
        EXPECT_TRUE(lines.empty());
        ASSERT_EQ(1, c.route(&owner));
        TRACE_PRINT(trace, TRACE_ALWAYS, "after %d", 2);
        // One line, not two: "before 1" is not delivered later when the route is made.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find(std::string(c.name) + "."));
        EXPECT_NE(std::string::npos, lines[0].find(" - after 2\n"));
        // Runs while owner and lines still exist, since the document's trace is routed to them and
        // both end with this pass of the loop.
        c.destroy(&doc);
    }
}

}  // namespace

TEST_F(AliasTest, OnlyPlainVersionIdsAreTaken) {
    struct Case {
        const char *what;
        std::string document;
        const char *version;  // NULL: refused with 976
    };
    // 133 digits make the longest accepted id; one more is refused. The table keeps
    // longest.c_str(), so this string must live as long as the table.
    const std::string longest(133, '7');
    // The dots show where the rule cuts: "..." is taken, while "." and ".." are refused although
    // they hold only allowed characters. The JSON decoder resolves the escapes in the raw strings,
    // so 1\\2 reaches the validator with one backslash and 1\n ends in a real line feed.
    const Case cases[] = {
        {"dotted", R"({"game.main":"1.0.2"})", "1.0.2"},
        {"every allowed character", R"({"game.main":"Az09._-"})", "Az09._-"},
        {"three dots", R"({"game.main":"..."})", "..."},
        {"133 characters", "{\"game.main\":\"" + longest + "\"}", longest.c_str()},
        {"among other names", R"({"other":"x","game.main":"v7","game":"v8"})", "v7"},
        {"empty", R"({"game.main":""})", nullptr},
        {"dot", R"({"game.main":"."})", nullptr},
        {"dot dot", R"({"game.main":".."})", nullptr},
        {"up a folder", R"({"game.main":"../x"})", nullptr},
        {"query", R"({"game.main":"?x"})", nullptr},
        {"fragment", R"({"game.main":"1#x"})", nullptr},
        {"slash", R"({"game.main":"1/2"})", nullptr},
        {"backslash", R"({"game.main":"1\\2"})", nullptr},
        {"blank", R"({"game.main":"1 2"})", nullptr},
        {"percent escape", R"({"game.main":"%2e%2e"})", nullptr},
        {"line feed", R"({"game.main":"1\n"})", nullptr},
        {"not ASCII", R"({"game.main":"v\u00e9"})", nullptr},
        {"134 characters", "{\"game.main\":\"" + longest + "7\"}", nullptr},
        {"a number", R"({"game.main":5})", nullptr},
        {"null", R"({"game.main":null})", nullptr},
        {"an object", R"({"game.main":{"v":"1"}})", nullptr},
        {"name missing", R"({"game":"1"})", nullptr},
        {"name in other case", R"({"Game.Main":"1"})", nullptr},
        {"a path, not a key", R"({"game":{"main":"1"}})", nullptr},
        {"a list", R"(["game.main","1"])", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both start at 7 so that a 0 afterwards was written by the validator, on success as well
        // as for codeEx on refusal.
        uint32_t code = 7, codeEx = 7;
        // The old text shows whether a failed read empties the buffer: a refused case must leave
        // "" here, not "stale" and not the version taken in an earlier case.
        char version[ALIAS_VERSIONSIZE] = "stale";
        int ok = Alias_Validate(Alias_, Parse(c.document), &code, &codeEx);
        EXPECT_EQ(0u, codeEx);
        if (c.version != nullptr) {
            EXPECT_EQ(1, ok);
            EXPECT_EQ(0u, code);
            EXPECT_EQ(1, Alias_GetVersion(Alias_, version, sizeof version));
            EXPECT_STREQ(c.version, version);
        } else {
            EXPECT_EQ(0, ok);
            EXPECT_EQ((uint32_t)WEBGET_ERROR_INVALIDCONTENT, code);
            EXPECT_EQ(0, Alias_GetVersion(Alias_, version, sizeof version));
            EXPECT_STREQ("", version);
        }
    }
}

TEST_F(AliasTest, NameAndResetRules) {
    // 319 characters is the longest name taken. At 320 the call fails and the name set before
    // stays in force.
    EXPECT_EQ(0, Alias_SetName(Alias_, std::string(320, 'n').c_str()));
    EXPECT_STREQ("game.main", Alias_->Name);
    EXPECT_EQ(1, Alias_SetName(Alias_, std::string(319, 'n').c_str()));
    ASSERT_EQ(1, Alias_SetName(Alias_, "[0]"));
    uint32_t code = 0, codeEx = 0;
    // "[0]" is a key like any other, not the first member.
    EXPECT_EQ(0, Alias_Validate(Alias_, Parse(R"({"a":"1"})"), &code, &codeEx));
    EXPECT_EQ(1, Alias_Validate(Alias_, Parse(R"({"a":"1","[0]":"2"})"), &code, &codeEx));
    char version[ALIAS_VERSIONSIZE];
    EXPECT_EQ(1, Alias_GetVersion(Alias_, version, sizeof version));
    EXPECT_STREQ("2", version);
    // A size of 1 holds only the terminator, while "2" needs two bytes.
    EXPECT_EQ(0, Alias_GetVersion(Alias_, version, 1));  // no room
    // Reset drops the validated version but keeps this mark.
    Alias_SetNotNeeded(Alias_);
    Alias_Reset(Alias_);
    EXPECT_EQ(0, Alias_GetVersion(Alias_, version, sizeof version));
    EXPECT_EQ(1, Alias_IsNotNeeded(Alias_));
}

// An object with both strings within their lengths passes, and config may be absent. After a
// refusal the getters fail as well, even for a part that was fine by itself, such as the id in
// {"id":"v2"}.
TEST_F(CatalogTest, CatalogsNeedIdAndMetafile) {
    struct Case {
        const char *what;
        std::string document;
        int ok;
    };
    // 2047 characters plus the terminator still fit; the refused case appends one more "u".
    const std::string url(2047, 'u');
    const Case cases[] = {
        {"full", R"({"id":"v2","metafile":"https://h/v2/metafile.json","config":{"mask":"m"}})", 1},
        {"without config", R"({"id":"v2","metafile":"m.json"})", 1},
        {"2047-character URL", "{\"id\":\"v2\",\"metafile\":\"" + url + "\"}", 1},
        {"133-character id", "{\"id\":\"" + std::string(133, 'i') + "\",\"metafile\":\"m\"}", 1},
        {"no metafile", R"({"id":"v2"})", 0},
        {"no id", R"({"metafile":"m.json"})", 0},
        {"metafile a number", R"({"id":"v2","metafile":5})", 0},
        {"id a list", R"({"id":["v2"],"metafile":"m.json"})", 0},
        {"2048-character URL", "{\"id\":\"v2\",\"metafile\":\"" + url + "u\"}", 0},
        {"134-character id", "{\"id\":\"" + std::string(134, 'i') + "\",\"metafile\":\"m\"}", 0},
        {"a String document", R"("v2")", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t code = 7, codeEx = 7;
        EXPECT_EQ(c.ok, Catalog_Validate(Catalog_, Parse(c.document), &code, &codeEx));
        EXPECT_EQ(c.ok ? 0u : (uint32_t)WEBGET_ERROR_INVALIDCONTENT, code);
        EXPECT_EQ(0u, codeEx);
        char id[CATALOG_IDSIZE], metafile[CATALOG_URLSIZE];
        EXPECT_EQ(c.ok, Catalog_GetId(Catalog_, id, sizeof id));
        EXPECT_EQ(c.ok, Catalog_GetMetafileUrl(Catalog_, metafile, sizeof metafile));
        // The four accepted documents come first in the table, so a 0 for the next one also shows
        // that the earlier dictionary is no longer handed out.
        Dictionary *document = nullptr;
        EXPECT_EQ(c.ok, Catalog_GetDictionary(Catalog_, &document));
    }
}

TEST_F(CatalogTest, ConfigAndDeltaMark) {
    uint32_t code = 0, codeEx = 0;
    ASSERT_EQ(1, Catalog_Validate(Catalog_,
                                  Parse(R"({"id":"v2","metafile":"m.json","config":{"mask":"x"}})"),
                                  &code, &codeEx));
    Dictionary *config = nullptr;
    ASSERT_EQ(1, Catalog_GetConfig(Catalog_, &config));
    char mask[8];
    EXPECT_EQ(1, Dictionary_GetString(config, "mask", mask, sizeof mask));
    EXPECT_STREQ("x", mask);
    char id[CATALOG_IDSIZE];
    EXPECT_EQ(1, Catalog_GetId(Catalog_, id, sizeof id));
    EXPECT_STREQ("v2", id);

    // A delta catalog may be missing: its fetch reports no errors.
    EXPECT_EQ(1, Catalog_GetDelta(Catalog_));
    // Follows the delta mark in reverse: mark 1 gives 0, mark 0 gives 1.
    EXPECT_EQ(0, Catalog_GetReportErrors(Catalog_));
    Catalog_SetDelta(Catalog_, 0);
    EXPECT_EQ(0, Catalog_GetDelta(Catalog_));
    EXPECT_EQ(1, Catalog_GetReportErrors(Catalog_));
    // Unlike the alias's not-needed mark, the delta mark does not keep the value given to it:
    // Reset puts it back to 1 and forgets the document.
    Catalog_Reset(Catalog_);
    EXPECT_EQ(1, Catalog_GetDelta(Catalog_));
    EXPECT_EQ(0, Catalog_GetConfig(Catalog_, &config));
    EXPECT_EQ(0, Catalog_GetId(Catalog_, id, sizeof id));
    // The buffer still held "v2" from the read above, so the failed read must have emptied it.
    EXPECT_STREQ("", id);
}

TEST_F(CatalogTest, CatalogUrlsTakeOnlyVersionIds) {
    struct Case {
        const char *version;
        // Null leaves the segment out. A version here is put after the first one, as in
        // app/v2/v1.9, and has to pass the id rule too.
        const char *installed;
        // Counts the terminator: the URL with v2 is 31 characters long, so 32 is enough and 31 is
        // refused.
        int32_t size;
        const char *url;  // NULL: refused
    };
    const Case cases[] = {
        {"v2", nullptr, 256, "https://cdn/app/v2/catalog.json"},
        {"v2", "v1.9", 256, "https://cdn/app/v2/v1.9/catalog.json"},
        {"v2", nullptr, 32, "https://cdn/app/v2/catalog.json"},  // exactly fits
        {"v2", nullptr, 31, nullptr},
        {"../v2", nullptr, 256, nullptr},
        {"v2", "..", 256, nullptr},
        {"v2?x=1", nullptr, 256, nullptr},
        {"", nullptr, 256, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + (c.installed ? c.installed : "-"));
        char url[256] = "stale";
        EXPECT_EQ(c.url != nullptr ? 1 : 0,
                  Catalog_FormatUrl("https://cdn/app/", c.version, c.installed, url, c.size));
        EXPECT_STREQ(c.url != nullptr ? c.url : "", url);
    }
}
