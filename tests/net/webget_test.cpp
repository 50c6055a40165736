// The HTTP client's registry: the redirect table and its matching, the
// whitelist against the host the connection would contact, the agent and
// the client's macros, the hand-over to plug-ins, and the header and
// parameter text functions (against Python's header parser).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "net/webget.h"
#include "runtime/interop.h"
#include "security/auth.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"

namespace {

// Exercises the redirect table, the host whitelist and the header and parameter text functions,
// mostly through tables of inputs and expected results. Tests that need the registry use this
// fixture, and the rules they add stay in force for the later calls of the same test, so the order
// of adding, matching and removing matters. The text functions work on plain buffers and run
// without the fixture. The last test feeds random header blocks both to these functions and to a
// Python process and compares the fields.
class WebGetTest : public CoreTest {
   protected:
    WebGetTest() : CoreTest(0, "webget") {}
};

// WebGet_Redirect rewrites its buffer in place, so the URL is first copied to one with room to
// grow. The result is dropped: a URL that no rule matches simply comes back unchanged.
std::string Redirected(const char *url) {
    char buffer[WEBGET_URLSIZE];
    snprintf(buffer, sizeof(buffer), "%s", url);
    WebGet_Redirect(buffer, sizeof(buffer));
    return buffer;
}

TEST_F(WebGetTest, RedirectRulesRewriteUrls) {
    ASSERT_EQ(1, WebGet_RedirectAdd(WEBGET_REDIRECT_REPLACE, "http://old.example/",
                                    "https://new.example/x"));
    // A pattern without a scheme matches behind any scheme, as the https and ftp rows show. The
    // slash at the end of a pattern marks where the host ends, which keeps old.example.evil from
    // matching old.example.
    ASSERT_EQ(1, WebGet_RedirectAdd(WEBGET_REDIRECT_APPEND, "cdn.example/", "?token=1"));
    ASSERT_EQ(1, WebGet_RedirectAdd(WEBGET_REDIRECT_MACRO, "CDN", "http://cdn.example/base/"));
    ASSERT_EQ(1, WebGet_RedirectAdd(7, "http://odd.example/", "http://never/"));
    struct Case {
        const char *Url;
        const char *Expected;
        int Matched;
    };
    const Case cases[] = {
        {"http://old.example/any/path?q", "https://new.example/x", 1},
        {"HTTP://OLD.EXAMPLE/a", "https://new.example/x", 1},
        {"http://old.example.evil/", "http://old.example.evil/", 0},
        {"https://cdn.example/f.bin", "https://cdn.example/f.bin?token=1", 1},
        {"ftp://cdn.example/f.bin", "ftp://cdn.example/f.bin?token=1", 1},
        {"{CDN}file.zip", "http://cdn.example/base/file.zip?token=1", 1},
        {"http://odd.example/a", "http://odd.example/a", 1},  // unknown type: unchanged
        {"http://other.example/", "http://other.example/", 0},
    };
    for (const Case &c : cases) {
        char buffer[WEBGET_URLSIZE];
        snprintf(buffer, sizeof(buffer), "%s", c.Url);
        EXPECT_EQ(c.Matched, WebGet_Redirect(buffer, sizeof(buffer))) << c.Url;
        EXPECT_STREQ(c.Expected, buffer) << c.Url;
    }
}

TEST_F(WebGetTest, AddingARuleThatTheTableMatchesUpdatesIt) {
    WebGet_RedirectAdd(WEBGET_REDIRECT_REPLACE, "http://a.example/", "http://one/");
    // This URL begins with the pattern of the first rule, so the table takes it for that rule and
    // changes its target instead of adding a second one. The old pattern stays, since /z still
    // matches below. Removal finds its rule in the same way, by a URL that the pattern matches.
    WebGet_RedirectAdd(WEBGET_REDIRECT_REPLACE, "http://a.example/deeper", "http://two/");
    EXPECT_EQ(1, WebGet_RedirectGetCount());
    EXPECT_EQ("http://two/", Redirected("http://a.example/z"));
    EXPECT_EQ(1, WebGet_RedirectRemove("http://a.example/zzz"));
    EXPECT_EQ(0, WebGet_RedirectGetCount());
    EXPECT_EQ(0, WebGet_RedirectRemove("http://a.example/"));
    WebGet_RedirectAdd(WEBGET_REDIRECT_APPEND, "b.example", "?x");
    WebGet_RedirectAdd(WEBGET_REDIRECT_APPEND, "c.example", "?y");
    EXPECT_EQ(1, WebGet_RedirectClearAll());
    EXPECT_EQ(0, WebGet_RedirectGetCount());
}

TEST_F(WebGetTest, AppendedTextIsCutToTheBuffer) {
    WebGet_RedirectAdd(WEBGET_REDIRECT_APPEND, "http://h/", "?0123456789");
    // The URL takes 9 characters and the buffer holds 15 and the terminator, so only "?01234" of
    // the appended text fits. The call still reports a match.
    char small[16] = "http://h/";
    EXPECT_EQ(1, WebGet_Redirect(small, sizeof(small)));
    EXPECT_EQ(15u, strlen(small));
}

TEST_F(WebGetTest, TextRulesReplaceEveryOccurrenceForNavigation) {
    WebGet_RedirectAdd(WEBGET_REDIRECT_TEXT, "http://skin.example/", "http://127.0.0.1:9/");
    // WebGet_RedirectReplace is given no size, so the buffer has the full URL size. Unlike the
    // other rules, a text rule also applies in the middle of the URL, here in the query.
    char url[WEBGET_URLSIZE] = "http://skin.example/a?back=http://skin.example/";
    EXPECT_EQ(1, WebGet_RedirectReplace(url));
    EXPECT_STREQ("http://127.0.0.1:9/a?back=http://127.0.0.1:9/", url);
    char other[WEBGET_URLSIZE] = "http://elsewhere/";
    EXPECT_EQ(0, WebGet_RedirectReplace(other));
    // The table's rewriting leaves text rules alone.
    EXPECT_EQ("http://skin.example/b", Redirected("http://skin.example/b"));
}

TEST_F(WebGetTest, AgentAndMacrosExpand) {
    char agent[WEBGET_AGENTSIZE];
    ASSERT_EQ(1, WebGet_GetSystemAgent(agent, sizeof(agent)));
    EXPECT_EQ(0, strncmp(agent, "(compatible; ", 13)) << agent;
    EXPECT_EQ(nullptr, strchr(agent, '{')) << agent;
    char expanded[WEBGET_URLSIZE];
    // The expansion is compared with what WebGet_GetSystemAgent gave, so the test does not depend
    // on the exact agent text.
    ASSERT_EQ(1, WebGet_ExpandUrl("Mozilla/4.0 {systemagent}", expanded, sizeof(expanded)));
    EXPECT_EQ(std::string("Mozilla/4.0 ") + agent, expanded);
}

TEST_F(WebGetTest, WhitelistJudgesTheHostTheConnectionContacts) {
    WebGet_AuthorizeAdd("*.good.com");
    WebGet_AuthorizeAdd("*.GOOD.com");  // present already
    struct Case {
        const char *Url;
        int Allowed;
    };
    const Case cases[] = {
        {"https://cdn.good.com/a", 1},
        {"https://CDN.Good.Com:8443/a", 1},
        {"http://good.com/", 0},
        {"http://evil.com?.good.com/", 0},
        {"http://evil.com#.good.com/", 0},
        {"http://evil.com\\.good.com/", 0},
        {"http://x.good.com@evil.com/", 0},
        {"http://evil.com/.good.com", 0},
        {"http://evil.com:80.good.com/", 0},
        {"http://172.20.1.1/", 1},
        {"http://172.16.0.1:8080/x", 1},
        {"http://172.31.255.255/", 1},
        {"http://172.32.1.1/", 0},
        {"http://172.15.1.1/", 0},
        {"http://10.1.2.3/", 1},
        {"http://127.0.0.1:1/", 1},
        {"http://0.1.2.3/", 1},
        {"http://192.168.1.1/", 1},
        {"http://169.254.9.9/", 1},
        {"http://192.0.2.7/", 1},
        {"http://192.0.3.7/", 0},
        {"http://10.1.2.3.evil.com/", 0},
        {"http://10.evil.com/", 0},
        {"http://10.1.2/", 0},
        {"http://10.1.2.300/", 0},
        {"http://127.0.0.1@evil.com/", 0},
        {"no-slashes.good.com", 0},
        {"http:///path", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.Allowed, WebGet_Authorize(c.Url)) << c.Url;
    // With the checks off every URL passes, a malformed one still not.
    Authenticate_Disable();
    // This has to follow the table, whose refused rows would pass once the checks are off.
    EXPECT_EQ(1, WebGet_Authorize("http://evil.com/"));
    EXPECT_EQ(0, WebGet_Authorize("evil.com"));
}

TEST_F(WebGetTest, PluginsReachTheRegistryThroughTheInteropRows) {
    int32_t (*add)(int32_t, const char *, const char *) = nullptr;
    int32_t (*redirect)(char *, int32_t) = nullptr;
    int32_t (*authorize)(const char *) = nullptr;
    // The rows are searched by name until an index is refused, so their order does not matter.
    // Each pointer is cast to the exact signature of its function, because a call through any
    // other type is undefined.
    for (int32_t i = 0;; i++) {
        const char *name = nullptr;
        void *function = nullptr;
        if (!Interop_GetHostFunction(i, &name, &function))
            break;
        if (strcmp(name, "WebGet_RedirectAdd") == 0)
            add = (int32_t(*)(int32_t, const char *, const char *))function;
        if (strcmp(name, "WebGet_Redirect") == 0)
            redirect = (int32_t(*)(char *, int32_t))function;
        if (strcmp(name, "WebGet_Authorize") == 0)
            authorize = (int32_t(*)(const char *))function;
    }
    ASSERT_NE(nullptr, add);
    ASSERT_NE(nullptr, redirect);
    ASSERT_NE(nullptr, authorize);
    EXPECT_EQ(1, add(WEBGET_REDIRECT_REPLACE, "http://p.example/", "http://q.example/"));
    char url[WEBGET_URLSIZE] = "http://p.example/a";
    EXPECT_EQ(1, redirect(url, sizeof(url)));
    EXPECT_STREQ("http://q.example/", url);
    EXPECT_EQ(1, authorize("http://10.0.0.1/"));
    // Added directly but asked through the row, which shows that both ways reach the same
    // whitelist.
    WebGet_AuthorizeAdd("plugin.example");
    EXPECT_EQ(1, authorize("http://plugin.example/"));
    // Once the registry stops the rows answer 0.
    CoreTest_StopServices();
    // The pointers a plug-in has kept stay callable after the stop, but even the address that
    // passed before is now refused.
    EXPECT_EQ(0, add(WEBGET_REDIRECT_REPLACE, "a", "b"));
    EXPECT_EQ(0, authorize("http://10.0.0.1/"));
}

// ---------------------------------------------------------------------------
// Header and parameter text

TEST(WebGetText, HeaderLinesAreFoundSetAndRemoved) {
    char block[128] = "HTTP/1.1 200 OK\r\nAccept: */*\r\nX-A: 1\r\n\r\n";
    const char *line = nullptr;
    ASSERT_EQ(1, WebGet_HeaderFind(block, "accept", &line));
    EXPECT_EQ(0, strncmp(line, "Accept: */*", 11));
    // A name has to match up to its colon, though in any case, so a mere beginning of it finds
    // nothing.
    EXPECT_EQ(0, WebGet_HeaderFind(block, "Accep", &line));
    // The last argument decides about a line that exists already: 0 keeps it and returns 0, while
    // 1 replaces it, with the name spelled as given.
    EXPECT_EQ(0, WebGet_HeaderSet(block, sizeof(block), "Accept", "text/html", 0));
    EXPECT_NE(nullptr, strstr(block, "Accept: */*\r\n"));
    EXPECT_EQ(1, WebGet_HeaderSet(block, sizeof(block), "ACCEPT", "text/html", 1));
    EXPECT_EQ(nullptr, strstr(block, "*/*"));
    EXPECT_NE(nullptr, strstr(block, "ACCEPT: text/html\r\n"));
    // A value with a line break would add lines of its own.
    EXPECT_EQ(0, WebGet_HeaderSet(block, sizeof(block), "X-B", "1\r\nEvil: 1", 1));
    EXPECT_EQ(0, WebGet_HeaderSet(block, sizeof(block), "X\r\nEvil", "1", 1));
    // A line that does not fit leaves the block as it was.
    std::string before = block;
    // The block holds 46 characters by now and the new line needs 110, which together exceed the
    // 128 bytes of the buffer.
    EXPECT_EQ(0,
              WebGet_HeaderSet(block, sizeof(block), "X-Long", std::string(100, 'v').c_str(), 1));
    EXPECT_EQ(before, block);
    ASSERT_EQ(1, WebGet_HeaderFind(block, "X-A", &line));
    // The line found is a const pointer into the block; its offset gives the same place as a
    // writable pointer.
    WebGet_HeaderRemoveLine(block + (line - block));
    EXPECT_EQ(0, WebGet_HeaderFind(block, "X-A", &line));
    EXPECT_NE(nullptr, strstr(block, "\r\n\r\n"));  // the empty line stays
}

TEST(WebGetText, ALastLineWithoutBreakIsNeverRead) {
    // Stepping to the unfinished line works, but finding it or reading its value does not. A
    // failed read empties the output, so the earlier "x" must be gone.
    const char *block = "A: 1\r\nB: 2";
    const char *line = nullptr, *next = nullptr;
    EXPECT_EQ(1, WebGet_HeaderFind(block, "A", &line));
    EXPECT_EQ(0, WebGet_HeaderFind(block, "B", &line));
    EXPECT_EQ(1, WebGet_HeaderNextLine(block, &next));
    EXPECT_STREQ("B: 2", next);
    EXPECT_EQ(0, WebGet_HeaderNextLine(next, &next));
    char value[8] = "x";
    EXPECT_EQ(0, WebGet_HeaderGetValue(block, "B", value, sizeof(value)));
    EXPECT_STREQ("", value);
}

TEST(WebGetText, StatusVersionAndSplitLines) {
    struct StatusCase {
        const char *Text;
        int Found;
        int32_t Code;
        double Version;
    };
    // The digits are read as far as they go, so "2" alone is a valid status. The version is read
    // independently of the status: "HTTP/1" has no code but still gives 1.0. The code starts at -1
    // and must stay there on failure, whereas the version is set to 0 when there is none.
    const StatusCase statuses[] = {
        {"HTTP/1.1 200 OK\r\n", 1, 200, 1.1},
        {"http/1.0 404 Not Found", 1, 404, 1.0},
        {"HTTP/1.1 2", 1, 2, 1.1},
        {"HTTP/1.1 ", 0, -1, 1.1},
        {"HTTP/1", 0, -1, 1.0},
        {"HTTP/", 0, -1, 0},
        {"no status", 0, -1, 0},
        {"HTTP/1.1 abc", 0, -1, 1.1},
    };
    for (const StatusCase &c : statuses) {
        int32_t code = -1;
        double version = -1;
        EXPECT_EQ(c.Found, WebGet_HeaderGetStatusCode(c.Text, &code)) << c.Text;
        EXPECT_EQ(c.Code, code) << c.Text;
        WebGet_HeaderGetVersion(c.Text, &version);
        EXPECT_DOUBLE_EQ(c.Version, version) << c.Text;
    }
    struct SplitCase {
        const char *Line;
        int32_t NameSize;
        int32_t ValueSize;
        int Ok;
        const char *Name;
        const char *Value;
    };
    // The sizes include the terminator, so 5 leaves 4 characters, and a cut name or value still
    // counts as success. The first colon separates the two, which keeps "b:c" whole, and the
    // search for it stops at the line end: the colon of the line after NoColon is not used. Blanks
    // before the name and the value are dropped.
    const SplitCase splits[] = {
        {"Content-Type: text/plain\r\nNext: 1\r\n", 64, 64, 1, "Content-Type", "text/plain"},
        {"  X:\t  v w\r\n", 64, 64, 1, "X", "v w"},
        {"X:\r\n", 64, 64, 1, "X", ""},
        {"Long-Name: long value\r\n", 5, 5, 1, "Long", "long"},
        {"NoColon\r\nX: 1\r\n", 64, 64, 0, "", ""},
        {"A: b:c", 64, 64, 1, "A", "b:c"},
    };
    for (const SplitCase &c : splits) {
        char name[64] = "", value[64] = "";
        EXPECT_EQ(c.Ok, WebGet_HeaderSplitLine(c.Line, name, c.NameSize, value, c.ValueSize))
            << c.Line;
        EXPECT_STREQ(c.Name, name) << c.Line;
        EXPECT_STREQ(c.Value, value) << c.Line;
    }
}

TEST(WebGetText, ParametersAreWalkedAndFound) {
    // Empty pieces between semicolons are skipped, and a key without an equals sign gets an empty
    // value. The walk stops at the line break, so c=3 is neither listed nor found.
    const char *text = " a=1; ; Secure;path=/x;  domain=.ex.com;empty=;b=2\r\nc=3";
    std::vector<std::pair<std::string, std::string>> pairs;
    char key[16], value[16];
    for (const char *cursor = text;
         WebGet_ParamNext(&cursor, key, sizeof(key), value, sizeof(value));)
        pairs.emplace_back(key, value);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1"},    {"Secure", ""}, {"path", "/x"}, {"domain", ".ex.com"},
        {"empty", ""}, {"b", "2"}};
    EXPECT_EQ(expected, pairs);
    char found[WEBGET_PARAMVALUESIZE];
    EXPECT_EQ(1, WebGet_ParamFind(text, "DOMAIN", found));
    EXPECT_STREQ(".ex.com", found);
    EXPECT_EQ(0, WebGet_ParamFind(text, "c", found));
    // Keys and values are cut to their buffers.
    const char *cursor = "abcdefgh=123456789";
    char shortKey[4], shortValue[4];
    ASSERT_EQ(
        1, WebGet_ParamNext(&cursor, shortKey, sizeof(shortKey), shortValue, sizeof(shortValue)));
    EXPECT_STREQ("abc", shortKey);
    EXPECT_STREQ("123", shortValue);
    EXPECT_EQ(
        0, WebGet_ParamNext(&cursor, shortKey, sizeof(shortKey), shortValue, sizeof(shortValue)));

    struct ValueCase {
        const char *Text;
        const char *Name;
        int Found;
        const char *Value;
    };
    // Either kind of quote is removed, blanks around the equals sign are allowed, a colon can
    // stand in for it, and a comma also ends an unquoted value. The name must match as a whole:
    // "filename*" is passed over for the later "filename". A quote that is never closed runs to
    // the end of the text.
    const ValueCase values[] = {
        {"attachment; filename=\"a b.bin\"", "filename", 1, "a b.bin"},
        {"attachment; filename='x.bin'; size=3", "FILENAME", 1, "x.bin"},
        {"attachment; filename = plain.bin; x", "filename", 1, "plain.bin"},
        {"realm: r1, nonce=n", "realm", 1, "r1"},
        {"filename*=UTF-8''a; filename=b", "filename", 1, "b"},
        {"filename=\"unterminated", "filename", 1, "unterminated"},
        {"nothing here", "filename", 0, ""},
        {"a=1\r\nb=2", "a", 1, "1"},
    };
    for (const ValueCase &c : values) {
        char out[32] = "x";
        EXPECT_EQ(c.Found, WebGet_ParamGetValue(c.Text, c.Name, out, sizeof(out))) << c.Text;
        EXPECT_STREQ(c.Value, out) << c.Text;
    }
}

// Blocks Python's parser reads the same way: every field in order.
TEST(WebGetText, FieldsMatchPythonsHeaderParser) {
    // The seed is fixed and the standard defines what this generator yields, so each run builds
    // the same blocks.
    std::mt19937 rng(22);
    const char *names[] = {"Content-Type",  "X-Custom", "Set-Cookie",
                           "Cache-Control", "ETag",     "Via"};
    const char *values[] = {"text/plain",
                            "a=1; Path=/",
                            "no-cache, max-age=0",
                            "\"abc\"",
                            "1.1 proxy",
                            "",
                            "v with  inner  blanks",
                            "x:y:z"};
    std::string all;
    std::vector<std::vector<std::pair<std::string, std::string>>> ours;
    for (int block = 0; block < 40; block++) {
        std::string text = "HTTP/1.1 200 OK\r\n";
        int count = (int)(rng() % 8);
        for (int i = 0; i < count; i++) {
            std::string name = names[rng() % 6];
            std::string value = values[rng() % 8];
            text += name + ":" + (rng() % 2 ? " " : "") + value + "\r\n";
        }
        text += "\r\n";
        all += text;
        std::vector<std::pair<std::string, std::string>> fields;
        const char *line = text.c_str();
        // Steps over the status line, which is not a field.
        WebGet_HeaderNextLine(line, &line);
        while (*line != 0) {
            char name[256], value[256];
            // The empty line that closes a block has no colon, so it fails to split and adds no
            // field.
            if (WebGet_HeaderSplitLine(line, name, sizeof(name), value, sizeof(value)))
                fields.emplace_back(name, value);
            if (!WebGet_HeaderNextLine(line, &line))
                break;
        }
        ours.push_back(fields);
    }
    std::string dir = CoreTest_TempDir("peer");
    CoreTest_WriteFile(dir + "/blocks", all);
    int status = -1;
    std::string output = ChildProcess_Run(
        "python3 " HOST_SOURCE_DIR "/tools/peers/header_peer.py " + dir + "/blocks", &status);
    ASSERT_EQ(0, status);
    // Starts with one open list. The peer prints a field as name, tab and value and ends a block
    // with "--", which opens the next list. After 40 blocks there are 41 lists, and the empty last
    // one is dropped before comparing.
    std::vector<std::vector<std::pair<std::string, std::string>>> theirs(1);
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line == "--") {
            theirs.emplace_back();
            continue;
        }
        size_t tab = line.find('\t');
        theirs.back().emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    theirs.pop_back();
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(theirs[i], ours[i]) << "block " << i;
}

}  // namespace
