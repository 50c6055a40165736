// Dictionary: path lookup, change reports, typed getters, copy and merge,
// clearing, delimited text and path creation.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/dict_support.h"

namespace {

class DictionaryTest : public CoreTest {
   protected:
    // The base fixture is set up first and torn down last, so Root is created and deleted while
    // that fixture is active.
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, Dictionary_Create(&Root));
    }
    void TearDown() override {
        // A test may delete Root itself and leave it null. Dictionary_Delete takes the address of
        // the pointer and clears it, which the check below confirms.
        if (Root != nullptr)
            Dictionary_Delete(&Root);
        EXPECT_EQ(nullptr, Root);
        CoreTest::TearDown();
    }
    // Parses text into Root and returns its top-level container.
    Dictionary *Load(const std::string &text) {
        // Loading again replaces what Root held, which the table-driven tests depend on, so
        // pointers into the earlier tree must not be used afterwards. A parse error is recorded
        // without stopping, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(1, DictTest_Parse(Root, text)) << text;
        return DictTest_Top(Root);
    }
    Dictionary *Root = nullptr;
};

// "path#index=value" of a found node, "-" when nothing is found.
std::string Describe(Dictionary *d, const char *path) {
    Dictionary *owner = nullptr;
    DictionaryNode *node = nullptr;
    // A failed lookup has to leave both outputs null as well as return 0.
    if (!Dictionary_FindNodeByPath(d, path, &owner, &node)) {
        EXPECT_EQ(nullptr, owner);
        EXPECT_EQ(nullptr, node);
        return "-";
    }
    char where[DICTIONARY_MAXPATH];
    // The path is built back from the node that was found, relative to d, and is not an echo of
    // the argument. Different spellings thus meet in one form: "a\b[2]" and "a.b[2]" are both
    // described as "a.b[2]".
    Dictionary_GetNodePath(owner, node, d, where, sizeof where);
    int32_t index = -1;
    Dictionary_GetNodeIndex(owner, node, &index);
    // A container has no value text, so value stays null and the description ends in "=", as in
    // "a.b#0=".
    const char *value = nullptr;
    int32_t length = 0;
    Dictionary_GetNodeValue(owner, node, &value, &length);
    return std::string(where) + "#" + std::to_string(index) + "=" +
           std::string(value != nullptr ? value : "", (size_t)length);
}

TEST_F(DictionaryTest, PathLookupTable) {
    // 119 bytes is the longest key a node keeps, so this one is stored whole and anything appended
    // to it is cut off.
    const std::string longKey(119, 'k');
    // The expected indexes follow from this order: a is 0, x is 1, the two items are 2 and 3, the
    // two dups are 4 and 5, Name is 6 and the long key is 7. "item[next]" therefore resolves to
    // index 3.
    Dictionary *top = Load(
        "{\"a\":{\"b\":[10,20,30],\"c\":1},"
        "\"x\":[{\"name\":\"p\",\"size\":1},{\"size\":2,\"name\":\"q\"}],"
        "\"item\":{\"name\":\"a\",\"size\":5},\"item\":{\"size\":6,\"name\":\"b\"},"
        "\"dup\":1,\"dup\":{\"k\":2},\"Name\":\"n\",\"" +
        longKey + "\":{\"v\":3}}");
    ASSERT_NE(nullptr, top);
    // A selector after a key chooses among siblings with that key: "item[name=b]" passes over the
    // first item, whose name is "a". After an index it tests the node already chosen, so
    // "x[0][name=q]" finds nothing. An empty index means the first child, and -1 or last-child the
    // last.
    struct Row {
        std::string path;
        std::string expected;
    } rows[] = {
        {"a.b", "a.b#0="},
        {"a.b[1]", "a.b[1]#1=20"},
        {"a..b[1]", "a.b[1]#1=20"},
        {"a\\b[2]", "a.b[2]#2=30"},
        {"a.b.[0]", "a.b[0]#0=10"},
        {"a.b[-1]", "a.b[2]#2=30"},
        {"a.b[last-child]", "a.b[2]#2=30"},
        {"a.b[LAST-CHILD]", "a.b[2]#2=30"},
        {"a.b[]", "a.b[0]#0=10"},
        {"a.b[3]", "-"},
        {"[0]", "a#0="},
        {"[0].c", "a.c#1=1"},
        {"", "-"},
        {"a.c.z", "-"},          // through a scalar
        {"dup.k", "dup.k#0=2"},  // the first dup is a scalar: the second resolves
        {"x[1].name", "x[1].name#1=q"},
        {"x[1][name=q].size", "x[1].size#0=2"},
        {"x[0][name=q]", "-"},
        {"item[name=b].size", "item.size#0=6"},  // member order inside the item differs
        {"item[name=a][next]", "item#3="},
        {"item[name=c]", "-"},
        {"item[next].name", "item.name#1=b"},
        {"item[next].zzz", "-"},
        {"Name", "Name#6=n"},
        {"NAME", "-"},
        {longKey + ".v", longKey + ".v#0=3"},
        {longKey + std::string(40, 'z') + ".v", longKey + ".v#0=3"},  // cut to 119
        {std::string(118, 'k') + ".v", "-"},
        {"a.b[x]", "-"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(row.expected, Describe(top, row.path.c_str())) << row.path;

    // Selectors that need an owner find nothing on a root.
    EXPECT_EQ("-", Describe(Root, "[next]"));
    EXPECT_EQ("-", Describe(Root, "[name=a]"));
    // The option affects lookups among nodes that already exist, and the stored spelling is kept,
    // so "NAME" is described as "Name".
    Dictionary_SetCaseSensitive(top, 0);
    EXPECT_EQ("Name#6=n", Describe(top, "NAME"));
}

TEST_F(DictionaryTest, FindNodeTakesPositionsAndExactValues) {
    Dictionary *top = Load("{\"a\":\"ab\",\"b\":\"abcd\",\"c\":\"\",\"d\":\"abc\",\"e\":1}");
    DictionaryNode *node = nullptr;
    ASSERT_EQ(1, Dictionary_FindNode(top, "[2]", nullptr, &node));
    EXPECT_STREQ("c", node->Key);
    // FindNode treats a position that is not a number as 0 and returns the first node. The path
    // lookup differs: there "a.b[x]" finds nothing.
    ASSERT_EQ(1, Dictionary_FindNode(top, "[x]", nullptr, &node));
    EXPECT_STREQ("a", node->Key);
    DictionaryNode *b = nullptr;
    Dictionary_FindNode(top, "b", nullptr, &b);
    ASSERT_EQ(1, Dictionary_FindNode(top, "[1]", b, &node));  // counted from the start node
    EXPECT_STREQ("c", node->Key);
    // node still points at "c" from the call before, so the null below shows that a miss clears
    // the output.
    EXPECT_EQ(0, Dictionary_FindNode(top, "zz", nullptr, &node));
    EXPECT_EQ(nullptr, node);

    // Equal length and equal bytes: neither a prefix nor an empty text matches.
    ASSERT_EQ(1, Dictionary_FindNodeByValue(top, "abc", 3, nullptr, &node));
    EXPECT_STREQ("d", node->Key);
    // The empty text matches the empty value of "c" and is not taken as a prefix of "ab", which
    // comes earlier.
    ASSERT_EQ(1, Dictionary_FindNodeByValue(top, "", 0, nullptr, &node));
    EXPECT_STREQ("c", node->Key);
    EXPECT_EQ(0, Dictionary_FindNodeByValue(top, "abcde", 5, nullptr, &node));
    EXPECT_EQ(0, Dictionary_FindNodeByValue(top, "a", 1, nullptr, &node));
}

TEST_F(DictionaryTest, NodePathsAndPathTexts) {
    Dictionary *top = Load("{\"a\":{\"b\":[1,2]},\"x\":[{\"c\":1}],\"o\":[[1,[5,6]]],\"d.e\":1}");
    Dictionary *owner = nullptr;
    DictionaryNode *node = nullptr;
    char path[256];
    ASSERT_EQ(1, Dictionary_FindNodeByPath(top, "a.b[1]", &owner, &node));
    EXPECT_EQ(1, Dictionary_GetNodePath(owner, node, top, path, sizeof path));
    EXPECT_STREQ("a.b[1]", path);
    ASSERT_EQ(1, Dictionary_FindNodeByPath(top, "x[0].c", &owner, &node));
    Dictionary_GetNodePath(owner, node, top, path, sizeof path);
    EXPECT_STREQ("x[0].c", path);
    // This is the inner list [5,6]: o[0] is [1,[5,6]] and its element 1 is that list. Measured
    // from the list "o" instead of from top, the path loses its first key and reads "[0][1]".
    ASSERT_EQ(1, Dictionary_FindNodeByPath(top, "o[0][1]", &owner, &node));
    Dictionary *outer = nullptr;
    Dictionary_GetList(top, "o", &outer);
    EXPECT_EQ(1, Dictionary_GetNodePath(owner, node, outer, path, sizeof path));
    EXPECT_STREQ("[0][1]", path);
    // Up to a Dictionary that is no ancestor: the whole path and 0.
    Dictionary *a = nullptr;
    Dictionary_GetDictionary(top, "a", &a);
    EXPECT_EQ(0, Dictionary_GetNodePath(owner, node, a, path, sizeof path));
    // The key itself contains a dot, so it is looked up as a literal key; a path lookup would
    // split it into "d" and "e". The path text made from it does not show the difference.
    ASSERT_EQ(1, Dictionary_FindNode(top, "d.e", nullptr, &node));
    Dictionary_GetNodePath(top, node, top, path, sizeof path);
    EXPECT_STREQ("d.e", path);
    DictionaryNode *unnamed = nullptr;
    // Root already holds the parsed container at index 0, so the five unnamed nodes take 1 to 5. A
    // node without a key is described by its index, here "[5]".
    for (int i = 0; i < 5; i++) Dictionary_AddNode(Root, nullptr, &unnamed);
    Dictionary_GetNodePath(Root, unnamed, Root, path, sizeof path);
    EXPECT_STREQ("[5]", path);

    // Both separators and an opening bracket end the parent part. An empty parent, as in ".b",
    // counts as none: the function returns 0 and clears the text.
    struct {
        const char *path, *leaf, *parent;
        int32_t hasParent;
    } texts[] = {{"a.b[2]", "[2]", "a.b", 1},
                 {"a.b", "b", "a", 1},
                 {"a\\b", "b", "a", 1},
                 {"ab", "ab", "", 0},
                 {".b", "b", "", 0}};
    for (const auto &t : texts) {
        char leaf[64], parent[64];
        EXPECT_EQ(1, Dictionary_GetPathLeaf(t.path, leaf, sizeof leaf));
        EXPECT_STREQ(t.leaf, leaf) << t.path;
        EXPECT_EQ(t.hasParent, Dictionary_GetPathParent(t.path, parent, sizeof parent)) << t.path;
        EXPECT_STREQ(t.parent, parent) << t.path;
    }
}

TEST_F(DictionaryTest, CreatePathReusesOrAppendsLevels) {
    Dictionary *first = nullptr, *again = nullptr, *result = nullptr;
    ASSERT_EQ(1, Dictionary_CreatePath(Root, "a.b", &first));
    ASSERT_EQ(1, Dictionary_CreatePath(Root, "a.b", &again));
    EXPECT_EQ(first, again);
    // A trailing "~" forces a new last level even if the key exists, while the levels before it
    // are reused. After two such calls the single "a" holds three members named "b".
    ASSERT_EQ(1, Dictionary_CreatePath(Root, "a.b~", &result));
    ASSERT_EQ(1, Dictionary_CreatePath(Root, "a.b~", &again));
    EXPECT_NE(result, again);
    EXPECT_EQ("\"a\":{\"b\":{},\"b\":{},\"b\":{}}", DictTest_Write(Root));
    ASSERT_EQ(1, Dictionary_CreatePath(Root, "", &result));
    EXPECT_EQ(Root, result);
    // "s" is a String and cannot hold members, so a path through it fails. The failed call also
    // clears result, which pointed at Root.
    Dictionary_SetString(first, "s", "text");
    EXPECT_EQ(0, Dictionary_CreatePath(Root, "a.b.s.t", &result));
    EXPECT_EQ(nullptr, result);
    // A field may carry a selector.
    ASSERT_EQ(1, Dictionary_CreatePath(Root, "a[1].m", &result));
    Dictionary *owner = nullptr;
    DictionaryNode *node = nullptr;
    ASSERT_EQ(1, Dictionary_FindNodeByPath(Root, "a[1].m", &owner, &node));
    EXPECT_EQ(result, node->Child);
}

// Records every report as "<level>:<kind> <path> <old>".
struct Recorder {
    std::vector<std::string> Events;
    // Two dictionaries of one tree can report the same change, so the label tells which of them
    // the event came from.
    std::string Label;
};

// The context is the Recorder passed in Listen. The path is copied into a string, so the event
// stays readable after the callback has returned.
void OnRemove(Dictionary *, DictionaryNode *, void *context, const char *path) {
    Recorder *r = (Recorder *)context;
    r->Events.push_back(r->Label + ":remove " + path);
}
void OnKey(Dictionary *, DictionaryNode *, void *context, const char *path, const char *oldKey) {
    Recorder *r = (Recorder *)context;
    r->Events.push_back(r->Label + ":key " + path + " " + (oldKey ? oldKey : "(none)"));
}
// The old value comes with a length and is copied by it rather than up to a terminator. A null
// pointer means that there was no earlier text.
void OnValue(Dictionary *, DictionaryNode *, void *context, const char *path, const char *old,
             int32_t oldLength) {
    Recorder *r = (Recorder *)context;
    r->Events.push_back(r->Label + ":value " + path + " " +
                        (old ? std::string(old, (size_t)oldLength) : "(none)"));
}

// All three kinds of report go into one Recorder, so the tests can check the order between
// removals, keys and values.
void Listen(Dictionary *d, Recorder *r) {
    Dictionary_SetRemoveCallback(d, r, OnRemove);
    Dictionary_SetKeyCallback(d, r, OnKey);
    Dictionary_SetValueCallback(d, r, OnValue);
}

TEST_F(DictionaryTest, ChangeReportsReachEveryLevelWithRelativePaths) {
    Dictionary *top = Load("{\"l\":[1,2,3],\"d\":{\"a\":{\"x\":1,\"y\":2},\"b\":3},\"s\":\"v\"}");
    Dictionary *list = nullptr;
    Dictionary_GetList(top, "l", &list);
    Recorder atTop{{}, "top"}, atList{{}, "list"};
    Listen(top, &atTop);
    Listen(list, &atList);

    DictionaryNode *front = nullptr;
    // A null predecessor inserts at the front. The new node has no key and is not reported, but
    // the three items behind it move up, and each is reported as a key change under its new index.
    Dictionary_InsertNodeAfter(list, nullptr, nullptr, &front);
    EXPECT_EQ((std::vector<std::string>{"list:key [1] (none)", "list:key [2] (none)",
                                        "list:key [3] (none)"}),
              atList.Events);
    EXPECT_EQ((std::vector<std::string>{"top:key l[1] (none)", "top:key l[2] (none)",
                                        "top:key l[3] (none)"}),
              atTop.Events);
    atTop.Events.clear();
    atList.Events.clear();
    // The removal is reported at the old index [0], and the remaining items follow with their new
    // indexes 0 to 2. The caller's pointer is cleared, so it cannot be used by mistake.
    Dictionary_RemoveNode(list, &front);
    EXPECT_EQ(nullptr, front);
    EXPECT_EQ((std::vector<std::string>{"list:remove [0]", "list:key [0] (none)",
                                        "list:key [1] (none)", "list:key [2] (none)"}),
              atList.Events);
    atTop.Events.clear();

    // Descendants first, deepest and latest first, then the node itself.
    DictionaryNode *d = nullptr;
    Dictionary_FindNode(top, "d", nullptr, &d);
    Dictionary_RemoveNode(top, &d);
    EXPECT_EQ((std::vector<std::string>{"top:remove d.b", "top:remove d.a.y", "top:remove d.a.x",
                                        "top:remove d.a", "top:remove d"}),
              atTop.Events);
    atTop.Events.clear();

    // Equal values and empty texts are quiet; a repeated key is not.
    Dictionary_SetString(top, "s", "v");
    // The empty text is stored even though nothing is reported. The change to "w" below therefore
    // reports "(none)" as the old value and not "v".
    Dictionary_SetString(top, "s", "");
    EXPECT_TRUE(atTop.Events.empty());
    Dictionary_SetString(top, "s", "w");
    DictionaryNode *s = nullptr;
    Dictionary_FindNode(top, "s", nullptr, &s);
    Dictionary_SetNodeKey(top, s, "s");
    Dictionary_SetNodeKey(top, s, nullptr);  // unnamed: no report
    // The first call creates the member and reports its key before its value. The second stores
    // the same number and adds no event.
    Dictionary_SetInt64(top, "n", 5);
    Dictionary_SetInt64(top, "n", 5);
    Dictionary_SetBoolean(top, "b", 1);  // Booleans never report values
    EXPECT_EQ((std::vector<std::string>{"top:value s (none)", "top:key s s", "top:key n (none)",
                                        "top:value n (none)", "top:key b (none)"}),
              atTop.Events);
    atTop.Events.clear();

    // A string set on a container discards its subtree with reports.
    Dictionary *sub = nullptr;
    Dictionary_SetDictionary(top, "k", nullptr, &sub);
    Dictionary_AddInt32(sub, "i", 1, nullptr);
    atTop.Events.clear();
    // The container held no text, so the old value is "(none)". sub belonged to the discarded
    // subtree and must not be used after this call.
    Dictionary_SetString(top, "k", "flat");
    EXPECT_EQ((std::vector<std::string>{"top:remove k.i", "top:value k (none)"}), atTop.Events);
    int32_t type = 0;
    Dictionary_GetType(top, "k", &type);
    EXPECT_EQ(DICTIONARY_TYPE_STRING, type);
}

// A cleared root keeps a little of each pool: the next small tree takes no
// new heap block, and a large tree's memory goes back when it is cleared.
TEST_F(DictionaryTest, ClearedRootReusesALittleAndReturnsTheRest) {
    // The tree has one list node and three nodes for each item, the dictionary with its name and
    // size. 20000 items make 60001 nodes, enough to need many pool blocks.
    auto build = [this](int items) {
        Dictionary *list = nullptr;
        Dictionary_AddList(Root, "items", &list, nullptr);
        for (int i = 0; i < items; i++) {
            Dictionary *item = nullptr;
            Dictionary_AddDictionary(list, nullptr, &item, nullptr);
            Dictionary_AddString(item, "name", ("item " + std::to_string(i)).c_str(), nullptr);
            Dictionary_AddInt32(item, "size", i, nullptr);
        }
    };
    auto blocks = []() { return CoreTest_GetMemoryStatistics().BlockCount; };
    auto bytes = []() { return CoreTest_GetMemoryStatistics().BytesInUse; };
    int64_t empty = bytes();
    build(5);
    // The first build and clear fill the pools up to what a cleared root keeps. Only then is the
    // block count taken, so the identical second build must get by without a new block.
    Dictionary_Clear(Root);
    int64_t kept = blocks();
    build(5);
    EXPECT_EQ(kept, blocks());
    // The 36 characters reach just past the first item. They show that reused memory carries the
    // new content and no remains of the earlier tree.
    EXPECT_EQ("\"items\":[{\"name\":\"item 0\",\"size\":0},", DictTest_Write(Root).substr(0, 36));
    Dictionary_Clear(Root);
    build(20000);
    int64_t large = blocks();
    EXPECT_GT(large, kept);
    Dictionary *list = nullptr;
    ASSERT_EQ(1, Dictionary_GetList(Root, "items", &list));
    int32_t count = 0;
    Dictionary_GetCount(list, &count);
    EXPECT_EQ(20000, count);
    Dictionary_Clear(Root);
    // Fewer than a quarter of the blocks of the large tree may remain, so clearing has to release
    // memory and not merely reset the counters.
    EXPECT_LT(blocks() * 4, large);
    EXPECT_LE(bytes() - empty, 3 * 65536);  // at most 64 KiB kept per pool
    EXPECT_EQ(0u, Root->Nodes.Count);
}

TEST_F(DictionaryTest, ClearReportsOnlyWithoutTheStringPool) {
    Recorder r{{}, "root"};
    Listen(Root, &r);
    Dictionary_AddInt32(Root, "a", 1, nullptr);
    Dictionary_AddList(Root, "l", nullptr, nullptr);
    r.Events.clear();
    // With the string pool in use, clearing drops the whole tree without a single removal report.
    // A listener that must learn about every node cannot rely on this callback here.
    Dictionary_Clear(Root);
    EXPECT_TRUE(r.Events.empty());
    int32_t count = -1;
    Dictionary_GetCount(Root, &count);
    EXPECT_EQ(0, count);

    Dictionary *heap = nullptr;
    Dictionary_Create(&heap);
    // The pool can be switched only while the root is empty, so this comes before the first node
    // is added.
    EXPECT_EQ(1, Dictionary_SetUseStringPool(heap, 0));
    Listen(heap, &r);
    Dictionary *list = nullptr;
    Dictionary_AddList(heap, "l", &list, nullptr);
    Dictionary_AddString(list, nullptr, "x", nullptr);
    Dictionary_AddInt32(heap, "a", 1, nullptr);
    EXPECT_EQ(0, Dictionary_SetUseStringPool(heap, 1));  // not on a filled root
    r.Events.clear();
    // Without the pool every node is reported, the last member first and contents before their
    // container: "a", then "l[0]", then "l". The label reads "root" because the same Recorder is
    // used again.
    Dictionary_Clear(heap);
    EXPECT_EQ((std::vector<std::string>{"root:remove a", "root:remove l[0]", "root:remove l"}),
              r.Events);
    Dictionary_Delete(&heap);
}

TEST_F(DictionaryTest, GettersAreStrictByType) {
    struct Row {
        const char *json;  // member "v" of an object
        // One flag serves both integer getters, because they accept the same nodes: numbers, but
        // not strings that look like numbers.
        int32_t intOk;
        // Fractions are cut toward zero, so 2.9 gives 2 and -7.9 gives -7. Values outside the
        // range stop at its ends: 1e+20 gives INT64_MAX and -1e30 gives INT64_MIN.
        int64_t int64;
        // This is the low half of the 64-bit result and is not limited to its own range.
        // 4294967298 is 2^32 + 2 and gives 2, INT64_MAX gives -1 and INT64_MIN gives 0.
        int32_t int32;
        int32_t floatOk;
        double real;
        int32_t boolOk, boolean, stringOk;
        const char *value;  // GetValue; nullptr when it returns 0
    } rows[] = {
        {"null", 0, 0, 0, 0, 0, 0, 0, 0, "null"},
        {"true", 0, 0, 0, 0, 0, 1, 1, 0, "true"},
        {"false", 0, 0, 0, 0, 0, 1, 0, 0, "false"},
        {"42", 1, 42, 42, 1, 42, 0, 0, 0, "42"},
        {"2.9", 1, 2, 2, 1, 2.9, 0, 0, 0, "2.9"},
        {"-7.9", 1, -7, -7, 1, -7.9, 0, 0, 0, "-7.9"},
        {"1e3", 1, 1000, 1000, 1, 1000, 0, 0, 0, "1e3"},
        {"2.5E+2", 1, 250, 250, 1, 250, 0, 0, 0, "2.5E+2"},
        {"1e+20", 1, INT64_MAX, -1, 1, 1e20, 0, 0, 0, "1e+20"},
        {"-1e30", 1, INT64_MIN, 0, 1, -1e30, 0, 0, 0, "-1e30"},
        {"4294967298", 1, 4294967298LL, 2, 1, 4294967298.0, 0, 0, 0, "4294967298"},
        {"\"42\"", 0, 0, 0, 0, 0, 0, 0, 1, "42"},
        {"\"\"", 0, 0, 0, 0, 0, 0, 0, 1, ""},
        {"[1]", 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
        {"{}", 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    };
    for (const Row &row : rows) {
        Dictionary *top = Load(std::string("{\"v\":") + row.json + "}");
        // The outputs start at values that no row expects, so a getter that fails without writing
        // its zero is noticed.
        int64_t i64 = 99;
        int32_t i32 = 99, b = 99;
        double real = 99;
        char text[16] = "junk";
        const char *value = "junk";
        int32_t length = -1;
        EXPECT_EQ(row.intOk, Dictionary_GetInt64(top, "v", &i64)) << row.json;
        EXPECT_EQ(row.int64, i64) << row.json;
        EXPECT_EQ(row.intOk, Dictionary_GetInt32(top, "v", &i32)) << row.json;
        EXPECT_EQ(row.int32, i32) << row.json;
        EXPECT_EQ(row.floatOk, Dictionary_GetFloat64(top, "v", &real)) << row.json;
        EXPECT_DOUBLE_EQ(row.real, real) << row.json;
        EXPECT_EQ(row.boolOk, Dictionary_GetBoolean(top, "v", &b)) << row.json;
        EXPECT_EQ(row.boolean, b) << row.json;
        EXPECT_EQ(row.stringOk, Dictionary_GetString(top, "v", text, sizeof text)) << row.json;
        if (!row.stringOk) {
            EXPECT_STREQ("", text) << row.json;
        }
        // GetValue reads the text of every scalar, including null and Booleans, and fails only for
        // containers. It is the way to see a number as it was written, such as "1e3".
        EXPECT_EQ(row.value != nullptr, Dictionary_GetValue(top, "v", &value, &length)) << row.json;
        if (row.value != nullptr) {
            EXPECT_EQ(row.value, std::string(value, (size_t)length)) << row.json;
        }
        // A missing key clears every output too.
        i64 = 5;
        EXPECT_EQ(0, Dictionary_GetInt64(top, "missing", &i64));
        EXPECT_EQ(0, i64);
    }
    // Setters store text; a Boolean set with anything but 1 is false.
    Dictionary_SetBoolean(Root, "b", 2);
    int32_t b = 5;
    EXPECT_EQ(1, Dictionary_GetBoolean(Root, "b", &b));
    EXPECT_EQ(0, b);
    Dictionary_SetInt32(Root, "i", -5);
    Dictionary_SetFloat64(Root, "f", 1e20);
    const char *text = nullptr;
    Dictionary_GetValue(Root, "i", &text, nullptr);
    EXPECT_STREQ("-5", text);
    Dictionary_GetValue(Root, "f", &text, nullptr);
    EXPECT_STREQ("1e+20", text);
    // NaN, set or stored as text, reads back as NaN (it read as 0); the
    // integer getters read it as 0.
    Dictionary_SetFloat64(Root, "nan", NAN);
    DictionaryNode *node = nullptr;
    // The node is created as a number and afterwards given other text by SetNodeValue. Its type
    // stays Float64, so the number getters go on reading whatever the text says.
    Dictionary_AddFloat64(Root, "text", 0, &node);
    for (const char *nan : {"nan", "-nan", "NaN", "+NAN"}) {
        SCOPED_TRACE(nan);
        Dictionary_SetNodeValue(Root, node, nan, (int32_t)strlen(nan));
        // "nan" was stored by the setter from a double and "text" holds the raw spelling, so both
        // ways into the reader are covered.
        for (const char *key : {"nan", "text"}) {
            double real = 0;
            EXPECT_EQ(1, Dictionary_GetFloat64(Root, key, &real));
            EXPECT_TRUE(isnan(real)) << key << " " << real;
            int64_t i64 = 5;
            EXPECT_EQ(1, Dictionary_GetInt64(Root, key, &i64));
            EXPECT_EQ(0, i64);
        }
    }
    // Texts that only begin like NaN stay numbers of the plain reader.
    for (const char *text : {"nanx", "na", "1nan"}) {
        Dictionary_SetNodeValue(Root, node, text, (int32_t)strlen(text));
        double real = 5;
        EXPECT_EQ(1, Dictionary_GetFloat64(Root, "text", &real));
        EXPECT_FALSE(isnan(real)) << text;
    }
}

TEST_F(DictionaryTest, MissingKeyClearsEveryOutput) {
    // SetString takes a format with arguments, so text that may contain a percent sign has to be
    // passed through "%s".
    Dictionary_SetString(Root, "present", "%s", "x");
    int32_t i32 = 5, b = 5, type = 5, length = 5;
    int64_t i64 = 5;
    double real = 5;
    char text[4] = "abc";
    const char *pointer = "junk", *value = "junk";
    // Both start at a valid dictionary so that the null checks below prove a write.
    Dictionary *list = Root, *dictionary = Root;
    EXPECT_EQ(0, Dictionary_GetInt32(Root, "missing", &i32));
    EXPECT_EQ(0, Dictionary_GetInt64(Root, "missing", &i64));
    EXPECT_EQ(0, Dictionary_GetFloat64(Root, "missing", &real));
    EXPECT_EQ(0, Dictionary_GetBoolean(Root, "missing", &b));
    EXPECT_EQ(0, Dictionary_GetType(Root, "missing", &type));
    EXPECT_EQ(0, Dictionary_GetString(Root, "missing", text, sizeof text));
    EXPECT_EQ(0, Dictionary_GetStringPtr(Root, "missing", &pointer));
    EXPECT_EQ(0, Dictionary_GetValue(Root, "missing", &value, &length));
    EXPECT_EQ(0, Dictionary_GetList(Root, "missing", &list));
    // A null key is treated like a missing one.
    EXPECT_EQ(0, Dictionary_GetDictionary(Root, nullptr, &dictionary));
    EXPECT_EQ(0, i32);
    EXPECT_EQ(0, i64);
    EXPECT_EQ(0.0, real);
    EXPECT_EQ(0, b);
    EXPECT_EQ(0, type);
    EXPECT_STREQ("", text);
    EXPECT_STREQ("bc", text + 1);  // only the first byte is touched
    // The two text getters differ on a miss: GetStringPtr gives an empty string that can be read
    // at once, while GetValue gives null with length 0.
    EXPECT_STREQ("", pointer);
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(0, length);
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(nullptr, dictionary);
}

TEST_F(DictionaryTest, IsListOnlyForTheItemsOfAList) {
    Dictionary *items = nullptr, *members = nullptr, *inner = nullptr;
    DictionaryNode *node = nullptr;
    Dictionary_AddList(Root, "l", &items, &node);
    Dictionary_AddDictionary(Root, "d", &members, nullptr);
    Dictionary_AddList(members, "inner", &inner, nullptr);
    EXPECT_EQ(0, Dictionary_IsList(Root));
    EXPECT_EQ(1, Dictionary_IsList(items));
    EXPECT_EQ(0, Dictionary_IsList(members));
    EXPECT_EQ(1, Dictionary_IsList(inner));
    // Retyped, the node gets a new child that holds members.
    Dictionary_SetNodeType(Root, node, DICTIONARY_TYPE_DICTIONARY);
    // The child has to be fetched again, because the pointer obtained from AddList belongs to the
    // list that the retyping replaced.
    Dictionary_GetNodeDictionary(Root, node, &items);
    EXPECT_EQ(0, Dictionary_IsList(items));
}

TEST_F(DictionaryTest, OptionsDuplicatesAndCaseInheritance) {
    DictionaryNode *first = nullptr, *second = nullptr;
    Dictionary_AddInt32(Root, "x", 1, &first);
    Dictionary_AddInt32(Root, "x", 2, &second);
    EXPECT_NE(first, second);
    // From here on an Add with a known key reuses the first match, even across types: the first
    // "x" changes from a number to a string. Duplicates made earlier stay, so the second "x" keeps
    // its 2.
    Dictionary_SetAllowDuplicates(Root, 0);
    DictionaryNode *third = nullptr;
    Dictionary_AddString(Root, "x", "s", &third);
    EXPECT_EQ(first, third);
    EXPECT_EQ("\"x\":\"s\",\"x\":2", DictTest_Write(Root));

    Dictionary *before = nullptr, *after = nullptr;
    Dictionary_AddDictionary(Root, "before", &before, nullptr);
    // A child takes over the option when it is created. "before" therefore remains case-sensitive,
    // "after" does not, and Root itself changes at once.
    Dictionary_SetCaseSensitive(Root, 0);
    Dictionary_AddDictionary(Root, "after", &after, nullptr);
    Dictionary_AddInt32(before, "NAME", 1, nullptr);
    Dictionary_AddInt32(after, "NAME", 1, nullptr);
    EXPECT_EQ(0, Dictionary_HasKey(before, "Name"));
    EXPECT_EQ(1, Dictionary_HasKey(after, "Name"));
    EXPECT_EQ(1, Dictionary_HasKey(Root, "BEFORE"));

    DictionaryNode *node = nullptr;
    Dictionary *child = nullptr;
    // "after" has one member at index 0, so nodes 1 to 3 are added to reach the position. They
    // have no type until something is stored in them, and SetListAt below turns the one at index 1
    // into a list.
    ASSERT_EQ(1, Dictionary_EnsureNodeAt(after, 3, &node));
    int32_t count = 0, type = -1;
    Dictionary_GetCount(after, &count);
    EXPECT_EQ(4, count);
    Dictionary_GetNodeType(after, node, &type);
    EXPECT_EQ(DICTIONARY_TYPE_UNKNOWN, type);
    ASSERT_EQ(1, Dictionary_SetListAt(after, 1, &node, &child));
    Dictionary_AddInt32(child, nullptr, 7, nullptr);
    ASSERT_EQ(1, Dictionary_SetListAt(after, 1, &node, &child));  // kept with its items
    Dictionary_GetCount(child, &count);
    EXPECT_EQ(1, count);
    EXPECT_EQ(1, Dictionary_GetListAt(after, 1, &child));
    // The node exists but is a List, so the getter for the other container kind fails and clears
    // its output.
    EXPECT_EQ(0, Dictionary_GetDictionaryAt(after, 1, &child));
    EXPECT_EQ(nullptr, child);
}

struct MergeCase {
    // Bit 1 lets source values replace those under an equal key, and bit 4 keeps existing list
    // items and adds the new ones to them. Bit 2 puts each new node in front, which reverses their
    // order: 1 and then 2 placed before 9 give [2,1,9].
    int32_t flags;
    const char *expected;
};

TEST_F(DictionaryTest, MergeByFlags) {
    const MergeCase cases[] = {
        {0, "{\"a\":0,\"l\":[1,2],\"b\":2}"},
        {1, "{\"a\":1,\"l\":[1,2],\"b\":2}"},
        {4, "{\"a\":0,\"l\":[9,1,2],\"b\":2}"},
        {4 | 2, "{\"a\":0,\"l\":[2,1,9],\"b\":2}"},
        {2, "{\"n\":true,\"a\":0,\"l\":[2,1],\"b\":2}"},
    };
    for (const MergeCase &c : cases) {
        Dictionary *source = nullptr;
        Dictionary_Create(&source);
        // The row with flag 2 alone gets the extra member "n", which the target lacks, to show
        // that new members also go to the front.
        DictTest_Parse(source,
                       c.flags == 2 ? "{\"a\":1,\"l\":[1,2],\"n\":true}" : "{\"a\":1,\"l\":[1,2]}");
        Dictionary *top = Load("{\"a\":0,\"l\":[9],\"b\":2}");
        Dictionary_MergeNodes(top, DictTest_Top(source), nullptr, c.flags);
        EXPECT_EQ(c.expected, DictTest_Write(Root)) << c.flags;
        Dictionary_Delete(&source);
    }
    // Merge(overwrite) takes flag 1 only for exactly 1.
    Dictionary *source = nullptr;
    Dictionary_Create(&source);
    DictTest_Parse(source, "{\"a\":1}");
    Dictionary *top = Load("{\"a\":0}");
    Dictionary_Merge(top, DictTest_Top(source), 2);
    EXPECT_EQ("{\"a\":0}", DictTest_Write(Root));
    Dictionary_Merge(top, DictTest_Top(source), 1);
    EXPECT_EQ("{\"a\":1}", DictTest_Write(Root));
    Dictionary_Delete(&source);
}

TEST_F(DictionaryTest, CopyChangesOnlyWhatDiffers) {
    struct Case {
        const char *source, *destination;
        // Equal nodes produce no events. A surplus item is removed at its index, and a new list
        // item reports a value only, since it has no key. A new named member reports its key first
        // and then its value.
        std::vector<std::string> events;
    } cases[] = {
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", {"dst:remove b"}},
        {"{\"a\":1,\"l\":[1,{\"x\":\"y\"}],\"t\":true}",
         "{\"a\":1,\"l\":[1,{\"x\":\"y\"}],\"t\":true}",
         {}},
        {"{\"l\":[1,2]}", "{\"l\":[1,2,3]}", {"dst:remove l[2]"}},
        {"{\"l\":[1,2,3]}", "{\"l\":[1,2]}", {"dst:value l[2] (none)"}},
        {"{\"a\":\"x\",\"b\":2}",
         "{\"a\":\"y\"}",
         {"dst:value a y", "dst:key b (none)", "dst:value b (none)"}},
    };
    for (const Case &c : cases) {
        Dictionary *source = nullptr;
        Dictionary_Create(&source);
        DictTest_Parse(source, c.source);
        Dictionary *top = Load(c.destination);
        Recorder r{{}, "dst"};
        // Listening starts after the destination has been loaded, so the events of parsing are not
        // mixed with those of the copy.
        Listen(top, &r);
        EXPECT_EQ(1, Dictionary_Copy(top, DictTest_Top(source), nullptr, nullptr));
        EXPECT_EQ(c.events, r.Events) << c.source << " onto " << c.destination;
        EXPECT_EQ(DictTest_Write(source), DictTest_Write(Root)) << c.source;
        Dictionary_Delete(&source);
    }
}

// Nonzero means that the node is copied. Nodes without a key are accepted before strcmp, which
// must not be given a null pointer.
int32_t SkipKeyB(Dictionary *, void *, Dictionary *, DictionaryNode *node) {
    return node->Key == nullptr || strcmp(node->Key, "b") != 0;
}

TEST_F(DictionaryTest, CopyFilterSkipsNodesButKeepsCounterparts) {
    Dictionary *source = nullptr;
    Dictionary_Create(&source);
    DictTest_Parse(source, "{\"a\":1,\"b\":2,\"c\":{\"b\":5,\"d\":6}}");
    Dictionary *top = Load("{\"b\":0,\"z\":9}");
    // The filter stops a node from being copied but does not make it count as missing. "b" keeps
    // its 0 because the source has a "b" as well, while "z" has no counterpart and is removed. The
    // filter also applies inside "c", so only "d" arrives there.
    Dictionary_Copy(top, DictTest_Top(source), nullptr, SkipKeyB);
    EXPECT_EQ("{\"b\":0,\"a\":1,\"c\":{\"d\":6}}", DictTest_Write(Root));
    Dictionary_Delete(&source);
}

TEST_F(DictionaryTest, UnwrapDelimitedAndDump) {
    Dictionary *top = nullptr;
    // Unwrap steps into a root whose single member is a container. A second member, or a single
    // member that is a scalar, makes it return the root itself.
    Dictionary_AddDictionary(Root, "x", nullptr, nullptr);
    Dictionary_Unwrap(Root, &top);
    EXPECT_NE(Root, top);
    Dictionary_AddString(Root, "s", "t", nullptr);
    Dictionary_Unwrap(Root, &top);
    EXPECT_EQ(Root, top);
    Dictionary_Clear(Root);
    Dictionary_AddString(Root, nullptr, "t", nullptr);
    Dictionary_Unwrap(Root, &top);
    EXPECT_EQ(Root, top);
    Dictionary_Clear(Root);

    struct {
        const char *text;
        // An assign character of 0 turns off the split into key and value, so "p=q" stays one text
        // and is written back as it was.
        char assign, separator;
        // Repeated assign characters count as one, and so do separators inside the text, but an
        // empty first field is kept. The space in "a=1; b=2" belongs to the second key; the writer
        // adds none of its own.
        const char *formatted;
    } delimited[] = {
        {"a=1; b=2", '=', ';', "a=1; b=2;"},
        {"a==b", '=', ';', "a=b;"},
        {";x;;y", '=', ';', ";x;y;"},
        {"p=q;r", 0, ';', "p=q;r;"},
    };
    for (const auto &c : delimited) {
        Dictionary_Clear(Root);
        EXPECT_EQ(1, Dictionary_ParseDelimited(Root, c.text, (int32_t)strlen(c.text), c.assign,
                                               c.separator));
        char out[64];
        EXPECT_EQ(1, Dictionary_FormatDelimited(Root, out, sizeof out, c.assign, c.separator));
        EXPECT_STREQ(c.formatted, out) << c.text;
    }
    Dictionary_Clear(Root);
    Dictionary_ParseDelimited(Root, "a=1;b=2", 7, '=', ';');
    // A number contributes only its separator and none of its text, which explains the second
    // semicolon at the end.
    Dictionary_AddInt32(Root, "n", 5, nullptr);
    char out[16];
    EXPECT_EQ(1, Dictionary_FormatDelimited(Root, out, sizeof out, '=', ';'));
    EXPECT_STREQ("a=1;b=2;;", out);
    // A cut text is a failure, and stays terminated inside the buffer.
    EXPECT_EQ(0, Dictionary_FormatDelimited(Root, out, 6, '=', ';'));
    EXPECT_LT(strlen(out), 6u);
    // The full text has nine characters, so nine bytes leave no room for the terminator and the
    // call has to fail.
    EXPECT_EQ(0, Dictionary_FormatDelimited(Root, out, 9, '=', ';'));

    Dictionary_Clear(Root);
    // Each level indents by four spaces, and a node without a key begins directly with "=". Parsed
    // numbers have the type Float64 even if they are written as integers.
    DictTest_Parse(Root, "{\"port\":8080,\"l\":[true,null,\"s\"]}");
    EXPECT_EQ(
        " (Dictionary)\n    port=8080 (Float64)\n    l (List)\n        =true (Boolean)\n"
        "        =null (Null)\n        =s (String)\n",
        DictTest_Dump(Root));
}

TEST_F(DictionaryTest, PluginTableIsEveryRootsAndChildsOwn) {
    Dictionary *child = nullptr;
    // The table holds plain function pointers, so the dictionary has to be passed again as the
    // first argument.
    Root->Interface.AddList(Root, "l", &child, nullptr);
    ASSERT_NE(nullptr, child);
    // Each dictionary carries its own copy of the table, and a child's copy must match the shared
    // one byte for byte. The casts below check single entries of the root's table, so a function
    // placed in the wrong slot is noticed.
    EXPECT_EQ(0, memcmp(&child->Interface, &DictionaryOperations, sizeof(DictionaryInterface)));
    EXPECT_EQ((void *)Dictionary_GetParent, (void *)Root->Interface.GetParent);
    EXPECT_EQ((void *)Dictionary_GetNodeValue, (void *)Root->Interface.GetNodeValue);
    EXPECT_EQ((void *)Dictionary_GetValueCallback, (void *)Root->Interface.GetValueCallback);
    Dictionary *parent = nullptr;
    DictionaryNode *parentNode = nullptr;
    EXPECT_EQ(1, child->Interface.GetParent(child, &parent, &parentNode));
    EXPECT_EQ(Root, parent);
    EXPECT_EQ(0, Root->Interface.GetParent(Root, &parent, &parentNode));
}

TEST_F(DictionaryTest, KeysAreCutAt119AndKeepEveryByte) {
    DictionaryNode *node = nullptr;
    std::string key(150, 'q');
    Dictionary_AddNode(Root, key.c_str(), &node);
    EXPECT_EQ(119u, node->KeyLength);
    EXPECT_EQ(std::string(119, 'q'), node->Key);
    // A setter with the long key finds the node it made.
    Dictionary_SetString(Root, key.c_str(), "one");
    Dictionary_SetString(Root, key.c_str(), "two");
    int32_t count = 0;
    Dictionary_GetCount(Root, &count);
    EXPECT_EQ(1, count);
    EXPECT_EQ(std::string("two"), node->Value);
    // This setter takes a byte count, so a key may contain a NUL. Comparing four bytes also covers
    // the terminator after the third, and code that uses strlen on such a key would see just "a".
    Dictionary_SetNodeKeyLength(Root, node, "a\0b", 3);
    EXPECT_EQ(3u, node->KeyLength);
    EXPECT_EQ(0, memcmp("a\0b", node->Key, 4));
}

}  // namespace

// Building in place: a node moves with its subtree inside one tree, never
// into its own subtree or another tree; a container changes kind keeping
// its members.
TEST_F(DictionaryTest, MoveNodeAndSetContainerTypeKeepSubtrees) {
    Dictionary *top = Load("{\"a\":{\"b\":{\"c\":[1,2]}},\"d\":\"x\"}");
    Dictionary *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, Dictionary_GetDictionary(top, "a", &a));
    ASSERT_EQ(1, Dictionary_GetDictionary(a, "b", &b));
    DictionaryNode *bNode = nullptr, *aNode = nullptr, *dNode = nullptr;
    Dictionary_FindNode(a, "b", nullptr, &bNode);
    Dictionary_FindNode(top, "a", nullptr, &aNode);
    Dictionary_FindNode(top, "d", nullptr, &dNode);

    // The arguments are the target dictionary, the node to insert after, and then the current
    // owner with the node to move. "b" lies inside aNode, so the move would cut the subtree off
    // from the root in a loop of its own.
    EXPECT_EQ(0, Dictionary_MoveNode(b, nullptr, top, aNode));  // into its own subtree
    EXPECT_EQ(0, Dictionary_MoveNode(top, aNode, top, aNode));
    Dictionary *other = nullptr;
    Dictionary_Create(&other);
    EXPECT_EQ(0, Dictionary_MoveNode(other, nullptr, a, bNode));  // another tree
    Dictionary_Delete(&other);

    // The node leaves "a", which stays behind empty, and lands after "d" in top. The container b
    // is the same object as before, and just its parent link changes.
    ASSERT_EQ(1, Dictionary_MoveNode(top, dNode, a, bNode));
    EXPECT_EQ("\"a\":{},\"d\":\"x\",\"b\":{\"c\":[1,2]}", DictTest_Write(top));
    Dictionary *parent = nullptr;
    DictionaryNode *parentNode = nullptr;
    ASSERT_EQ(1, Dictionary_GetParent(b, &parent, &parentNode));
    EXPECT_EQ(top, parent);
    EXPECT_EQ(bNode, parentNode);
    int32_t count = -1;
    Dictionary_GetCount(a, &count);
    EXPECT_EQ(0, count);
    Dictionary_GetCount(top, &count);
    EXPECT_EQ(3, count);
    // A null predecessor moves the node to the front, and this works within a single dictionary
    // too.
    ASSERT_EQ(1, Dictionary_MoveNode(top, nullptr, top, bNode));
    EXPECT_EQ("\"b\":{\"c\":[1,2]},\"a\":{},\"d\":\"x\"", DictTest_Write(top));

    EXPECT_EQ(0, Dictionary_SetContainerType(top, dNode, DICTIONARY_TYPE_LIST));  // a String
    EXPECT_EQ(0, Dictionary_SetContainerType(top, bNode, DICTIONARY_TYPE_STRING));
    // Unlike Dictionary_SetNodeType, which gives the node a new child, this call keeps the child
    // and everything in it. The pointer b stays valid, and as a list item the member "c" is
    // written without its key.
    ASSERT_EQ(1, Dictionary_SetContainerType(top, bNode, DICTIONARY_TYPE_LIST));
    EXPECT_EQ(1, Dictionary_IsList(b));
    Dictionary *same = nullptr;
    Dictionary_GetNodeDictionary(top, bNode, &same);
    EXPECT_EQ(b, same);
    EXPECT_EQ("\"b\":[[1,2]],\"a\":{},\"d\":\"x\"", DictTest_Write(top));
}
