// Macro expansion: the engine with a resolver of names that are never
// built in, hostile texts (loops, deep nesting, texts and results that do
// not fit), and the built-in names against Python-computed numbers.
#include <gtest/gtest.h>

#include <strings.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/macro.h"
#include "support/core_fixture.h"

namespace {

using MacroEngine = CoreTest;
using MacroBuiltins = CoreTest;

// The context handed to Resolve: the names it knows and a count of its calls, by which the tests
// measure how much work an expansion caused.
struct Resolver {
    std::map<std::string, std::string> values;
    int calls = 0;
    int chainLength = 0;  // "qC<n>" answers "{qC<n+1>}" up to this, then "end"
};

// The callback for String_Expand. It answers 1 with a value for a known name and 0 for an unknown
// one. The capacity it is offered is STRING_EXPAND_SIZE even when the caller's own buffer is much
// smaller, so a value can be delivered that later does not fit.
int Resolve(void *context, const char *name, char *value, int32_t capacity) {
    Resolver *r = (Resolver *)context;
    r->calls++;
    EXPECT_EQ(STRING_EXPAND_SIZE, capacity);
    std::string n = name;
    // rfind with position 0 looks at the start alone, so this is a prefix test.
    if (n.rfind("qC", 0) == 0) {
        int i = atoi(n.c_str() + 2);
        // Builds a chain of chosen length. With chainLength 2, qC0 gives {qC1}, qC1 gives {qC2}
        // and qC2 gives "end", so the text changes three times, one more than chainLength.
        std::string v = i < r->chainLength ? "{qC" + std::to_string(i + 1) + "}" : "end";
        strcpy(value, v.c_str());
        return 1;
    }
    if (n == "qTwo") {
        strcpy(value, "never used");
        return 2;  // only 1 means "known"
    }
    auto it = r->values.find(n);
    if (it == r->values.end())
        return 0;
    strcpy(value, it->second.c_str());
    return 1;
}

// Besides plain values the table holds the awkward ones: qSelf gives its own macro text, qPing and
// qPong give each other, qLong is longer than most buffers here, and "Upper:abc" competes with a
// built-in function.
Resolver MakeResolver() {
    Resolver r;
    r.values = {
        {"qTool", ".exe"},
        {"qWin", "win"},
        {"qSelf", "{qSelf}"},
        {"qPing", "{qPong}"},
        {"qPong", "{qPing}"},
        {"qMid", "Tool"},
        {"qDir", "C:\\dir\\"},
        {"qLong", std::string(200, 'L')},
        {"Upper:abc", "resolver"},
        {"qList", "a,b"},
        {"qEmpty", ""},
    };
    return r;
}

// Text before, expected return value and text after an expansion.
struct ExpandCase {
    const char *in;
    int ok;
    const char *out;
};

// Inner macros go first, and their values become part of the outer text, so "{q{qMid}}" turns into
// "{qTool}" and then ".exe". A name nobody knows stays as it is and is no failure; inside Upper it
// is upper-cased like other text. A value equal to its own macro, as with qSelf, ends the
// expansion there, unlike the two-name loop tested below. An unclosed outer macro does not keep
// the inner one from being expanded.
const ExpandCase kEngine[] = {
    {"abc{", 1, "abc{"},
    {"abc}", 1, "abc}"},
    {"}{qTool", 1, "}{qTool"},
    {"{ qTool}", 1, "{ qTool}"},
    {"{}", 1, "{}"},
    {"{-x}", 1, "{-x}"},
    {"{qNobody}", 1, "{qNobody}"},
    {"pre{qNobody}post{qTool}", 1, "pre{qNobody}post.exe"},
    {"{Upper:{qWin}}", 1, "WIN"},
    {"{Upper:{Nothing}x}", 1, "{NOTHING}X"},
    {"{qSelf}", 1, "{qSelf}"},
    {"a{qTool}b{qTool}", 1, "a.exeb.exe"},
    {"{{qTool}}", 1, "{.exe}"},
    {"{q{qMid}}", 1, ".exe"},  // the inner value completes the outer name
    {"{Upper:{a{b}c}}", 1, "{A{B}C}"},
    {"{Upper:{qDir}{qNobody}}", 1, "C:\\DIR\\{QNOBODY}"},
    {"{Upper:abc}", 1, "ABC"},  // built-in names come before the resolver
    {"{qTwo}", 1, "{qTwo}"},
    {"[{qEmpty}]", 1, "[]"},
    {"{Copy:{qList},c}", 1, "a,b,c"},
    {"{qTool", 1, "{qTool"},
    {"{Lower:{qTool}", 1, "{Lower:.exe"},
};

TEST_F(MacroEngine, Table) {
    for (const ExpandCase &c : kEngine) {
        SCOPED_TRACE(c.in);
        Resolver r = MakeResolver();
        char buffer[256];
        strcpy(buffer, c.in);
        EXPECT_EQ(c.ok, String_Expand(buffer, sizeof(buffer), &r, Resolve));
        EXPECT_STREQ(c.out, buffer);
    }
}

// The resolver is optional: built-in names still work without one, and other names are left in the
// text.
TEST_F(MacroEngine, WithoutResolver) {
    char buffer[64] = "{Upper:x}{qTool}";
    EXPECT_TRUE(String_Expand(buffer, sizeof(buffer), NULL, NULL));
    EXPECT_STREQ("X{qTool}", buffer);
}

// Fills the whole buffer so that a write past the terminator shows too.
void Fill(char *buffer, size_t size, const std::string &text) {
    memset(buffer, 0x5A, size);
    memcpy(buffer, text.c_str(), text.size() + 1);
}

// A failed expansion must leave no trace. In "x{qTool}{qLong}" the first macro would fit and the
// second does not, yet not even the first may show in the buffer.
TEST_F(MacroEngine, ValueTooLongLeavesBufferByteIdentical) {
    Resolver r = MakeResolver();
    const std::string cases[] = {"ab{qLong}cd", "{Upper:{qLong}}", "x{qTool}{qLong}"};
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        char buffer[64], before[64];
        Fill(buffer, sizeof(buffer), text);
        memcpy(before, buffer, sizeof(buffer));
        EXPECT_FALSE(String_Expand(buffer, sizeof(buffer), &r, Resolve));
        EXPECT_EQ(0, memcmp(before, buffer, sizeof(buffer)));
    }
    // One byte less than the room fits: the limit is exact.
    char buffer[205];  // "a" + 200 + "b" + NUL = 203 bytes
    strcpy(buffer, "a{qLong}b");
    // The size passed is the limit, not the array's real size: 203 takes the result with its NUL,
    // 202 refuses it and the text stays.
    EXPECT_TRUE(String_Expand(buffer, 203, &r, Resolve));
    strcpy(buffer, "a{qLong}b");
    EXPECT_FALSE(String_Expand(buffer, 202, &r, Resolve));
    EXPECT_STREQ("a{qLong}b", buffer);
}

// The input of 297 characters fits into 320 bytes, but the result would need 490 and a NUL.
TEST_F(MacroEngine, ResultOutgrowingPathBufferIsRefused) {
    Resolver r = MakeResolver();
    char path[320], before[320];
    // Built in a named string: g++ 12 at -O2 warns falsely on the temporary.
    const std::string text = std::string(290, 'p') + "{qLong}";
    Fill(path, sizeof(path), text);
    memcpy(before, path, sizeof(path));
    EXPECT_FALSE(String_Expand(path, sizeof(path), &r, Resolve));
    EXPECT_EQ(0, memcmp(before, path, sizeof(path)));
}

// The text of 10247 characters fits into its own buffer and is refused all the same, because the
// engine's work area is smaller. Zero resolver calls show that this is decided before anything is
// expanded.
TEST_F(MacroEngine, TextLongerThanWorkAreaIsRefused) {
    Resolver r = MakeResolver();
    std::vector<char> buffer(16384), before;
    std::string text = "{qTool}" + std::string(10240, 't');
    Fill(buffer.data(), buffer.size(), text);
    before = buffer;
    EXPECT_FALSE(String_Expand(buffer.data(), (int32_t)buffer.size(), &r, Resolve));
    EXPECT_EQ(before, buffer);
    EXPECT_EQ(0, r.calls);
    // An unterminated buffer is never read past its size.
    char raw[8];
    // Eight characters without a NUL: the engine has to notice that no terminator lies within the
    // size given.
    memset(raw, 'x', sizeof(raw));
    EXPECT_FALSE(String_Expand(raw, sizeof(raw), &r, Resolve));
}

// Two names that give each other never come to rest, at the top level or inside a function. The
// expansion has to give up and leave the text as it was.
TEST_F(MacroEngine, LoopsEndWithFailure) {
    Resolver r = MakeResolver();
    const char *loops[] = {"{qPing}", "x{Upper:{qPing}}y"};
    for (const char *text : loops) {
        SCOPED_TRACE(text);
        r.calls = 0;
        char buffer[128];
        strcpy(buffer, text);
        EXPECT_FALSE(String_Expand(buffer, sizeof(buffer), &r, Resolve));
        EXPECT_STREQ(text, buffer);
        // Bounded work: the repeat limit stops it, not the buffer size.
        EXPECT_LE(r.calls, 2 * STRING_EXPAND_MAX_REPEAT);
    }
}

TEST_F(MacroEngine, RepeatLimitIsExact) {
    Resolver r = MakeResolver();
    char buffer[64];
    // A chain makes one change more than chainLength, so this value stays one below the limit and
    // the next one, at the limit, must fail.
    r.chainLength = STRING_EXPAND_MAX_REPEAT - 2;  // qC0 .. qC62 -> end: 63 changes
    strcpy(buffer, "<{qC0}>");
    EXPECT_TRUE(String_Expand(buffer, sizeof(buffer), &r, Resolve));
    EXPECT_STREQ("<end>", buffer);
    r.chainLength = STRING_EXPAND_MAX_REPEAT - 1;  // 64 changes at one position
    strcpy(buffer, "<{qC0}>");
    EXPECT_FALSE(String_Expand(buffer, sizeof(buffer), &r, Resolve));
    EXPECT_STREQ("<{qC0}>", buffer);
    // The same chain nested inside another macro.
    strcpy(buffer, "{Upper:{qC0}}");
    EXPECT_FALSE(String_Expand(buffer, sizeof(buffer), &r, Resolve));
    // The buffer is not filled again: the failed call above left "{Upper:{qC0}}" in it, and the
    // shorter chain now lets the same text through.
    r.chainLength = STRING_EXPAND_MAX_REPEAT - 2;
    EXPECT_TRUE(String_Expand(buffer, sizeof(buffer), &r, Resolve));
    EXPECT_STREQ("END", buffer);
}

// Repeats the opening text, then the inner text, then as many closing braces: "{a" with 2 levels
// and an empty inner text gives "{a{a}}".
std::string Nest(const char *open, int levels, const char *inner) {
    std::string s;
    for (int i = 0; i < levels; i++) s += open;
    s += inner;
    for (int i = 0; i < levels; i++) s += "}";
    return s;
}

// Copy returns its text unchanged, so any number of levels around "x" comes down to "x" and the
// depth is the one thing that varies. The maximum passes and one level more is refused.
TEST_F(MacroEngine, NestingDepth) {
    Resolver r = MakeResolver();
    std::vector<char> buffer(16384);
    std::string ok = Nest("{Copy:", STRING_EXPAND_MAX_DEPTH, "x");
    strcpy(buffer.data(), ok.c_str());
    EXPECT_TRUE(String_Expand(buffer.data(), (int32_t)buffer.size(), &r, Resolve));
    EXPECT_STREQ("x", buffer.data());
    std::string deep = Nest("{Copy:", STRING_EXPAND_MAX_DEPTH + 1, "x");
    strcpy(buffer.data(), deep.c_str());
    EXPECT_FALSE(String_Expand(buffer.data(), (int32_t)buffer.size(), &r, Resolve));
    EXPECT_EQ(deep, buffer.data());
    // Thousands of levels: refused without exhausting the stack.
    std::string hostile = Nest("{a", 2000, "");
    strcpy(buffer.data(), hostile.c_str());
    EXPECT_FALSE(String_Expand(buffer.data(), (int32_t)buffer.size(), &r, Resolve));
    EXPECT_EQ(hostile, buffer.data());
    std::string unclosed(4000, 'x');
    // Puts a brace at every second position, 2000 openings with a single closing brace after them,
    // so unclosed levels must be limited as well.
    for (size_t i = 0; i < unclosed.size(); i += 2) unclosed[i] = '{';
    unclosed += "}";
    strcpy(buffer.data(), unclosed.c_str());
    EXPECT_FALSE(String_Expand(buffer.data(), (int32_t)buffer.size(), &r, Resolve));
}

TEST_F(MacroEngine, NextMacroAtPosition) {
    Resolver r = MakeResolver();
    char buffer[64] = "{qTool}-{qTool}";
    // The first macro and the dash take up 8 characters, so position 8 is the second "{". That one
    // is expanded and the first stays.
    EXPECT_TRUE(String_ExpandNextMacro(buffer, sizeof(buffer), 8, &r, Resolve));
    EXPECT_STREQ("{qTool}-.exe", buffer);
    EXPECT_TRUE(String_ExpandNextMacro(buffer, sizeof(buffer), 3, &r, Resolve));  // not a "{"
    // A position beyond the end is treated like one without a brace: success, and the text stays
    // as it is.
    EXPECT_TRUE(String_ExpandNextMacro(buffer, sizeof(buffer), 99, &r, Resolve));
    EXPECT_STREQ("{qTool}-.exe", buffer);
    char small[12] = "{qLong}";
    EXPECT_FALSE(String_ExpandNextMacro(small, sizeof(small), 0, &r, Resolve));
    EXPECT_STREQ("{qLong}", small);
}

// Expands the strings in a tree in place, through nested dictionaries and lists, and leaves the
// numbers and flags with their types.
TEST_F(MacroEngine, ExpandDictionaryStringsOnly) {
    Resolver r = MakeResolver();
    Dictionary *root = NULL;
    ASSERT_TRUE(Dictionary_Create(&root));
    Dictionary *a = NULL, *b = NULL, *list = NULL;
    Dictionary_AddDictionary(root, "a", &a, NULL);
    Dictionary_AddDictionary(a, "b", &b, NULL);
    Dictionary_AddString(b, "tool", "setup{qTool}", NULL);
    Dictionary_AddInt64(b, "count", 5, NULL);
    Dictionary_AddBoolean(b, "flag", 1, NULL);
    Dictionary_AddString(b, "plain", "{ not a macro }", NULL);
    Dictionary_AddList(root, "list", &list, NULL);
    Dictionary_AddString(list, NULL, "{Upper:{qWin}}", NULL);
    // The two long strings lie on either side of the work area's limit: 3000 characters and a
    // macro pass, 9000 are refused.
    std::string big = std::string(3000, 'x') + "{qTool}";
    Dictionary_AddString(root, "big", big.c_str(), NULL);
    std::string huge = std::string(9000, 'y') + "{qTool}";
    Dictionary_AddString(root, "huge", huge.c_str(), NULL);
    Dictionary_AddString(root, "loop", "{qPing}", NULL);
    // Added after the strings that fail, so finding ".exe" here proves that a failure does not
    // stop the walk.
    Dictionary_AddString(root, "last", "{qTool}", NULL);

    // The oversized and looping strings fail; everything else is expanded.
    EXPECT_FALSE(String_ExpandDictionary(root, &r, Resolve));
    char text[STRING_EXPAND_SIZE];
    EXPECT_TRUE(Dictionary_GetString(b, "tool", text, sizeof(text)));
    EXPECT_STREQ("setup.exe", text);
    int64_t count = 0;
    int32_t flag = 0, type = 0;
    EXPECT_TRUE(Dictionary_GetInt64(b, "count", &count));
    EXPECT_EQ(5, count);
    Dictionary_GetType(b, "count", &type);
    EXPECT_EQ(DICTIONARY_TYPE_INT64, type);
    EXPECT_TRUE(Dictionary_GetBoolean(b, "flag", &flag));
    EXPECT_EQ(1, flag);
    Dictionary_GetType(b, "flag", &type);
    EXPECT_EQ(DICTIONARY_TYPE_BOOLEAN, type);
    Dictionary_GetString(b, "plain", text, sizeof(text));
    EXPECT_STREQ("{ not a macro }", text);
    DictionaryNode *item = NULL;
    Dictionary_GetFirstNode(list, &item);
    const char *value = NULL;
    Dictionary_GetNodeStringPtr(list, item, &value);
    EXPECT_STREQ("WIN", value);
    const char *ptr = NULL;
    // Compared through a pointer to the stored string, so the whole text is checked without a copy
    // that might cut it.
    Dictionary_GetStringPtr(root, "big", &ptr);
    EXPECT_EQ(std::string(3000, 'x') + ".exe", ptr);
    Dictionary_GetStringPtr(root, "huge", &ptr);
    EXPECT_EQ(huge, ptr);
    Dictionary_GetStringPtr(root, "loop", &ptr);
    EXPECT_STREQ("{qPing}", ptr);
    Dictionary_GetStringPtr(root, "last", &ptr);
    EXPECT_STREQ(".exe", ptr);
    Dictionary_Delete(&root);
}

TEST_F(MacroEngine, ExpandDictionarySucceedsWhenAllFit) {
    Resolver r = MakeResolver();
    Dictionary *root = NULL;
    ASSERT_TRUE(Dictionary_Create(&root));
    Dictionary *child = root;
    // The variable is both the parent and the place for the new child, so every round goes one
    // level down and it ends at the innermost of 200.
    for (int i = 0; i < 200; i++) Dictionary_AddDictionary(child, "n", &child, NULL);
    Dictionary_AddString(child, "deep", "{qTool}", NULL);
    EXPECT_TRUE(String_ExpandDictionary(root, &r, Resolve));
    const char *ptr = NULL;
    Dictionary_GetStringPtr(child, "deep", &ptr);
    EXPECT_STREQ(".exe", ptr);
    Dictionary *empty = NULL;
    Dictionary_Create(&empty);
    EXPECT_TRUE(String_ExpandDictionary(empty, &r, Resolve));
    Dictionary_Delete(&empty);
    Dictionary_Delete(&root);
}

struct BuiltinCase {
    const char *text;
    const char *out;
};

// A built-in that cannot compute gives an empty text, as with a remainder by 0 or a missing
// argument. Add and Subtract wrap around at 64 bits. Int32ToHex writes the lowest byte first, so
// 255 is FF000000. SubCopy takes a start and an end that is not included: 1 and 3 in "abcxyz" give
// "bc", and -1 means up to the end. Versions compare part by part, so 1.2 is below 1.10. In Copy,
// SubCopy and If, commas in the last argument belong to the text.
const BuiltinCase kBuiltins[] = {
    {"{Add:2,3}", "5"},
    {"{Add:5}", "5"},
    {"{Add:9223372036854775807,1}", "-9223372036854775808"},
    {"{Subtract:-9223372036854775808,1}", "9223372036854775807"},
    {"{Mod:-7,3}", "-1"},
    {"{Mod:5,0}", ""},
    {"{Mod:5}", ""},
    {"{Mod:-9223372036854775808,-1}", ""},
    {"{Int32ToHex:255}", "FF000000"},
    {"{Int32ToHex:1}", "01000000"},
    {"{UInt32ToHex:-5}", "00000000"},
    {"{Int64Compare:-1,<,0}", "1"},
    {"{Int64Compare:1,!=,2}", "0"},
    {"{Int64Compare:1,<}", ""},
    {"{UInt64Compare:1,<,2}", "1"},
    {"{UInt64Compare:18446744073709551615,>,1}", "1"},
    {"{VersionCompare:1.2,>=,1.10}", "0"},
    {"{VersionCompare:1.10,>,1.9.9.9}", "1"},
    {"{VersionCompare:x,=,1}", ""},
    {"{Copy:a,b}", "a,b"},
    {"{copy:x}", "x"},
    {"[{Copy:}]", "[]"},
    {"{SubCopy:1,3,abcxyz}", "bc"},
    {"{SubCopy:2,-1,abcxyz}", "cxyz"},
    {"{SubCopy:9,12,abc}", ""},
    {"{SubCopy:-5,2,abc}", ""},
    {"{SubCopy:1,100,abc}", "bc"},
    {"{SubCopy:2,1,abc}", ""},
    {"{SubCopy:0,2,a,b,c}", "a,"},
    {"{Replace:a,xy,banana}", "bxynxynxy"},
    {"{Replace:,x,abc}", "abc"},
    {"{Replace:a,b}", ""},
    {"{FromBase64:TWFu}", "Man"},
    {"{FromBase64:TQ==}", "M"},
    {"{FromBase64:====}", ""},
    {"{FromBase64:TW*u}", ""},
    {"{ToBase64:Man}", "TWFu"},
    {"{FromHex:414243}", "ABC"},
    {"{ToHex:AB}", "4142"},
    {"{Limit:3,abcxyz}", "abc"},
    {"{Limit:0,abc}", ""},
    {"{Limit:-1,abc}", ""},
    {"{Limit:10,abc}", "abc"},
    {"{Limit:abc}", ""},
    {"{Trim:xy,xxhixy}", "hi"},
    {"{Upper:aBc1}", "ABC1"},
    {"{Lower:AbC1}", "abc1"},
    {"{Capitalize:abc}", "Abc"},
    {"{Uncapitalize:ABC}", "aBC"},
    {"{If:yes,A,B}", "A"},
    {"{If:maybe,A,B}", "B"},
    {"{If:0,A}", ""},
    {"{If:0,A,B,C}", "B,C"},
    {"{If:yes}", ""},
    {"{IndexOf:c,abc}", "2"},
    {"{IndexOf:x,abc}", "-1"},
    {"{Equals:a,a}", "1"},
    {"{Equals:a,A}", "0"},
    {"abc/{This}", "abc/abc/"},
    {"{This}", ""},
    {"http://h/a/b/{ThisUrlPath}", "http://h/a/b//a/b/"},
    {"http://h?x=/y{ThisUrlPath}", "http://h?x=/yh?x=/y"},
    {"{Thisx}", "{Thisx}"},
    {"{Random:}", "{Random:}"},
};

TEST_F(MacroBuiltins, Table) {
    // The expansion counts as a success in every row, including those with an empty result and
    // those where the name is unknown and stays.
    for (const BuiltinCase &c : kBuiltins) {
        SCOPED_TRACE(c.text);
        char buffer[256];
        strcpy(buffer, c.text);
        EXPECT_TRUE(String_Expand(buffer, sizeof(buffer), NULL, NULL));
        EXPECT_STREQ(c.out, buffer);
    }
}

// Called directly, without braces. The 1 with an empty value tells "known, but no result" apart
// from the 0 for an unknown name; the engine needs this to decide whether the macro is removed or
// left in place.
TEST_F(MacroBuiltins, AnswerOneEvenWhenEmpty) {
    char value[STRING_EXPAND_SIZE];
    EXPECT_EQ(1, String_ExpandMacro("", "Mod:5,0", value));
    EXPECT_STREQ("", value);
    EXPECT_EQ(1, String_ExpandMacro("", "LIMIT:2,abc", value));
    EXPECT_STREQ("ab", value);
    EXPECT_EQ(0, String_ExpandMacro("", "qNobody", value));
    EXPECT_EQ(0, String_ExpandMacro("", "Upper", value));  // function names need the colon
}

// Functions are matched by the start of the text, so an earlier function name that begins a later
// name would catch it first. All pairs are compared, ignoring case as the lookup does.
TEST_F(MacroBuiltins, TableOrderPutsPlainNamesBeforeTheirExtensions) {
    int32_t count = 0;
    const StringMacroName *names = String_GetMacroNames(&count);
    ASSERT_GT(count, 0);
    for (int32_t i = 0; i < count; i++) {
        for (int32_t j = i + 1; j < count; j++) {
            // A later entry must never be hidden by an earlier function prefix.
            if (names[i].IsFunction) {
                EXPECT_NE(0, strncasecmp(names[j].Name, names[i].Name, strlen(names[i].Name)))
                    << names[i].Name << " hides " << names[j].Name;
            }
        }
    }
}

// Random gives 119 characters from a set of 35, and the second and third value must differ from
// the first. Guid gives 32 lower-case hexadecimal digits without hyphens.
TEST_F(MacroBuiltins, RandomAndGuid) {
    const std::string symbols = "acegikmoqsuwyBDFHJLNPRTVXZ123456789";
    ASSERT_EQ(35u, symbols.size());
    char value[STRING_EXPAND_SIZE];
    std::string first;
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(1, String_ExpandMacro("", "random", value));
        ASSERT_EQ(119u, strlen(value));
        for (const char *c = value; *c; c++) EXPECT_NE(std::string::npos, symbols.find(*c)) << *c;
        if (round == 0) {
            first = value;
        } else {
            EXPECT_NE(first, value);
        }
    }
    ASSERT_EQ(1, String_ExpandMacro("", "Guid", value));
    ASSERT_EQ(32u, strlen(value));
    for (const char *c = value; *c; c++) EXPECT_TRUE(isxdigit(*c) && !isupper(*c)) << value;
}

// Every row of the data file holds a macro text, a tab and the expected result, which must come
// out character for character.
TEST_F(MacroBuiltins, NumbersEqualPython) {
    std::ifstream in(std::string(HOST_SOURCE_DIR) + "/tests/core/data/macro_numbers.tsv");
    ASSERT_TRUE(in.good());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        // The line is split at its first tab; a row without one stops the test instead of being
        // skipped.
        size_t tab = line.find('\t');
        ASSERT_NE(std::string::npos, tab);
        std::string text = line.substr(0, tab), expected = line.substr(tab + 1);
        char buffer[128];
        strcpy(buffer, text.c_str());
        EXPECT_TRUE(String_Expand(buffer, sizeof(buffer), NULL, NULL)) << text;
        EXPECT_EQ(expected, buffer) << text;
        rows++;
    }
    // Guards against a data file that is empty or cut short, with which the loop would pass after
    // checking little or nothing.
    EXPECT_GT(rows, 1000);
}

}  // namespace
