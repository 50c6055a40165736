// JSON reader and writer: the edge table, error codes, pieces split at every
// offset, the writer's byte-exact forms and the atomic save.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/memstream.h"
#include "support/core_fixture.h"
#include "support/dict_support.h"

namespace {

class JsonTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, Dictionary_Create(&Root));
        ASSERT_EQ(1, Json_Create(&Json));
        Json_SetDictionary(Json, Root);
        Json_SetPrintCallback(Json, &JsonLog, DictTest_CaptureLine);
    }
    void TearDown() override {
        Json_Delete(&Json);
        Dictionary_Delete(&Root);
        CoreTest::TearDown();
    }
    int32_t Parse(const std::string &text) {
        JsonLog.clear();
        return Json_ParseBuffer(Json, text.data(), (int32_t)text.size());
    }
    int32_t Error() {
        int32_t code = -1;
        Json_GetError(Json, &code);
        return code;
    }
    std::string Written() { return DictTest_Write(Root); }
    Dictionary *Root = nullptr;
    JSON *Json = nullptr;
    std::string JsonLog;
};

TEST_F(JsonTest, EdgeTable) {
    struct Row {
        std::string text;
        int32_t ok;
        int32_t error;
        std::string written;  // compact output; "" when nothing is written
    } rows[] = {
        {"{\"a\":1,\"a\":2}", 1, 0, "{\"a\":1,\"a\":2}"},
        {"{\"a\" 1}", 1, 0, "{\"a\":1}"},
        {"[1 2]", 1, 0, "[1,2]"},
        {"[1,2,]", 1, 0, "[1,2]"},
        {"[1,2}", 1, 0, "[1,2]"},
        {"{\"a\":1]", 1, 0, "{\"a\":1}"},
        {"[1,/*c*/2]", 0, JSON_ERROR_UNKNOWNFIELD, "[1]"},
        {"\xEF\xBB\xBF[1]", 0, JSON_ERROR_UNKNOWNFIELD, ""},
        {"[1e0,1e05,-0,0.5,1E+5,2.5e-3]", 1, 0, "[1e0,1e05,-0,0.5,1E+5,2.5e-3]"},
        {"[01]", 0, JSON_ERROR_NUMBER, "[]"},
        {"[1.]", 0, JSON_ERROR_NUMBER, "[]"},
        {"[1e]", 0, JSON_ERROR_NUMBER, "[]"},
        {"[+1]", 0, JSON_ERROR_UNKNOWNFIELD, "[]"},
        // No NaN nor infinity words: a document brings no NaN.
        {"[NaN]", 0, JSON_ERROR_UNKNOWNFIELD, "[]"},
        {"[-Infinity]", 0, JSON_ERROR_UNKNOWNFIELD, "[null]"},
        {"[--1]", 0, JSON_ERROR_NUMBER, "[]"},
        // Accepted by the reader, written as JSON.
        {"[-.5,.5,00,-]", 1, 0, "[-0.5,0.5,0,null]"},
        {"[1.50,1E+3]", 1, 0, "[1.50,1E+3]"},
        {"[\"\\u00e9\"]", 1, 0, "[\"\\u00E9\"]"},
        {"[\"\\x\"]", 0, JSON_ERROR_ESCAPE, "[]"},
        {"[\"\\u12G4\"]", 0, JSON_ERROR_ESCAPE, "[]"},
        {"[\"a\tb\nc\"]", 1, 0, "[\"a\\tb\\nc\"]"},
        {"42", 1, 0, "42"},
        {"42\n", 1, 0, "42"},
        {"-", 1, 0, "null"},
        {"{} trailing [", 1, 0, "{}"},
        {"{\"a\":[1,2", 0, JSON_ERROR_TRUNCATED, "{\"a\":[1]}"},
        {"{\"a\":\"x", 0, JSON_ERROR_TRUNCATED, "{}"},
        {"   ", 0, JSON_ERROR_TRUNCATED, ""},
        {"", 0, JSON_ERROR_EMPTY, ""},
        {"\"ab", 0, JSON_ERROR_TRUNCATED, ""},
        {"[1e+", 0, JSON_ERROR_TRUNCATED, "[]"},
        {"1e+", 0, JSON_ERROR_NUMBER, ""},
        {"true", 1, 0, "true"},
        {"nul", 0, JSON_ERROR_LITERAL, ""},
        {"[trux,1]", 0, JSON_ERROR_LITERAL, "[]"},
        {"[tru]", 0, JSON_ERROR_TRUNCATED, "[]"},
        {"[nulx]", 0, JSON_ERROR_LITERAL, "[]"},
        {"[truex]", 0, JSON_ERROR_UNKNOWNFIELD, "[true]"},
        {"]", 0, JSON_ERROR_UNBALANCED, ""},
        {"{\"x\\\\y\":1}", 1, 0, "{\"x\\\\y\":1}"},
        {"[\"\\ud83d\\ude00\"]", 1, 0, "[\"\\uD83D\\uDE00\"]"},
        {"[\"\\ud83dx\",\"\\ude00\",\"\\ud83d\\u0041\"]", 1, 0,
         "[\"\\uFFFDx\",\"\\uFFFD\",\"\\uFFFDA\"]"},
        {"{\"a\\u0000b\":\"c\\u0000d\"}", 1, 0, "{\"a\\u0000b\":\"c\\u0000d\"}"},
        {"{1:2}", 1, 0, "{\"\":1,\"\":2}"},
        {"{\"a\":1 \"b\":2}", 1, 0, "{\"a\":1,\"b\":2}"},
        {"{\"a\":}", 1, 0, "{}"},
        {"[\"\\/\\b\\f\\r\"]", 1, 0, "[\"/\\b\\f\\r\"]"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.ok, Parse(row.text)) << row.text;
        EXPECT_EQ(row.error, Error()) << row.text;
        EXPECT_EQ(row.written, Written()) << row.text;
    }
}

// Escapes are stored as UTF-8: pairs combined, lone halves as U+FFFD, keys
// and values over their whole length.
TEST_F(JsonTest, EscapesAreStoredAsUtf8Bytes) {
    struct {
        const char *text;
        std::string key, value;
    } rows[] = {
        {"{\"k\":\"\\u00e9\"}", "k", "\xC3\xA9"},
        {"{\"k\":\"\\ud83d\\ude00\"}", "k", "\xF0\x9F\x98\x80"},
        {"{\"k\":\"\\uD834\\uDD1E|\"}", "k", "\xF0\x9D\x84\x9E|"},
        {"{\"k\":\"\\ud83d\"}", "k", "\xEF\xBF\xBD"},
        {"{\"k\":\"\\ude00\\ud83d\\ude00\"}", "k", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"{\"x\\\\y\":\"\\\\\"}", "x\\y", "\\"},
        {"{\"a\\u0000b\":\"c\\u0000d\"}", std::string("a\0b", 3), std::string("c\0d", 3)},
        {"{\"\\u0041\\/\":\"\\t\x01\x7f\xff\"}", "A/", "\t\x01\x7f\xff"},
    };
    for (const auto &row : rows) {
        ASSERT_EQ(1, Parse(row.text)) << row.text;
        DictionaryNode *node = DictTest_Top(Root)->Nodes.First;
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(row.key, std::string(node->Key, node->KeyLength)) << row.text;
        EXPECT_EQ(row.value, std::string(node->Value, node->ValueLength)) << row.text;
    }
}

TEST_F(JsonTest, LoggedLeniencyAndLimits) {
    Parse("[1 2]");
    EXPECT_NE(std::string::npos, JsonLog.find("Comma expected [2 @ 0:3]")) << JsonLog;
    Parse("[1,2,]");
    EXPECT_NE(std::string::npos, JsonLog.find("Comma not expected [, @ 0:5]")) << JsonLog;
    Parse("[\"a\\nb\", 1 2]");
    EXPECT_NE(std::string::npos, JsonLog.find("Comma expected [2 @ 1:")) << JsonLog;

    for (int depth : {31, 32}) {
        std::string text = std::string((size_t)depth, '[') + std::string((size_t)depth, ']');
        EXPECT_EQ(depth == 31 ? 1 : 0, Parse(text)) << depth;
        EXPECT_EQ(depth == 31 ? 0 : JSON_ERROR_DEPTH, Error());
    }

    std::string logDir = CoreTest_TempDir("keys");
    std::string logPath = logDir + "/host.developer.log";
    Debug_SetFlags(logPath.c_str(), DEBUG_FILE);
    const std::string key150(150, 'k');
    EXPECT_EQ(1, Parse("{\"" + key150 + "\":1}"));
    Dictionary *top = DictTest_Top(Root);
    ASSERT_NE(nullptr, top->Nodes.First);
    EXPECT_EQ(std::string(119, 'k'), top->Nodes.First->Key);
    EXPECT_EQ(0, Parse("{\"" + std::string(400, 'k') + "\":1}"));
    EXPECT_EQ(JSON_ERROR_KEYLENGTH, Error());
    EXPECT_EQ(1, Parse("{\"" + std::string(318, 'k') + "\":1}"));
    EXPECT_EQ(0, Parse("{\"" + std::string(319, 'k') + "\":1}"));
    Debug_SetFlags(nullptr, 0);
    std::string log = CoreTest_ReadFile(logPath);
    EXPECT_NE(std::string::npos, log.find("Key exceeds maximum length " + key150 + " (150 > 119)"))
        << log;
}

TEST_F(JsonTest, FailedParseMarksTheStreamOnce) {
    MemoryStream *memory = nullptr;
    MemoryStream_Create(&memory);
    const char text[] = "{\"a\":[1,2";
    MemoryStream_AttachBuffer(memory, (void *)text, 9, 9);
    Stream *stream = nullptr;
    MemoryStream_GetStream(memory, &stream);
    EXPECT_EQ(0, Json_ParseStream(Json, stream));
    EXPECT_EQ(JSON_STREAMERROR, Stream_GetErrorCode(stream));
    EXPECT_EQ((uint32_t)JSON_ERROR_TRUNCATED, Stream_GetErrorDetail(stream));
    // What was stored before the end stays.
    EXPECT_EQ("{\"a\":[1]}", Written());
    MemoryStream_Delete(&memory);

    EXPECT_EQ(1, Json_ParseFormat(Json, "{\"n\":%d,\"s\":\"%js\"}", 7, "q\""));
    EXPECT_EQ("{\"n\":7,\"s\":\"q\\\"\"}", Written());
    EXPECT_EQ(1, Json_ParseFormat(Json, "%d", 42));  // the terminator ends the number
    EXPECT_EQ("42", Written());
    EXPECT_EQ(0, Json_ParseFormat(Json, "[%d", 1));
}

TEST_F(JsonTest, StepKeepsItsIncrementalContract) {
    const char *pieces[] = {"4", "2"};
    Json_Reset(Json);
    for (const char *piece : pieces) {
        MemoryStream *memory = nullptr;
        MemoryStream_Create(&memory);
        MemoryStream_AttachBuffer(memory, (void *)piece, 1, 1);
        Stream *stream = nullptr;
        MemoryStream_GetStream(memory, &stream);
        int32_t consumed = 0;
        EXPECT_EQ(1, Json_ParseStep(Json, stream, &consumed));
        EXPECT_EQ(1, consumed);
        MemoryStream_Delete(&memory);
    }
    int32_t count = -1;
    Dictionary_GetCount(Root, &count);
    EXPECT_EQ(0, count);  // a number completes only when the next byte or the end comes
    EXPECT_EQ(1, Json_ParseFinish(Json));
    EXPECT_EQ("42", Written());

    // A complete value stops the step: the bytes after it stay unread.
    Json_Reset(Json);
    MemoryStream *memory = nullptr;
    MemoryStream_Create(&memory);
    MemoryStream_AttachBuffer(memory, (void *)"[1] [2]", 7, 7);
    Stream *stream = nullptr;
    MemoryStream_GetStream(memory, &stream);
    int32_t consumed = 0;
    EXPECT_EQ(0, Json_ParseStep(Json, stream, &consumed));
    EXPECT_EQ(3, consumed);
    EXPECT_EQ(0, Error());
    MemoryStream_Delete(&memory);
}

// Every text parsed one byte per step and split in two at every offset
// gives the result of the whole parse.
std::vector<std::string> SplitFixtures() {
    std::vector<std::string> texts = {
        "{\"a\":[1,2.50,-3e+2,{\"b\":\"x\\u00e9\\ud83d\\ude00\"}],\"c\":true,\"d\":null}",
        "[\"\\\\\\\"\\/\\b\\f\\n\\r\\t\",\"\\ud83d\",\"\\u0000\"]",
        "{\"k\" 1 \"l\" [1 2,] ,\"m\":{}}",
        "123",
        "-",
        "true",
        "[1,{\"a\":tru]",
        "{\"a\":[1,2",
        "\"str",
    };
    std::string dir = std::string(HOST_SOURCE_DIR) + "/tests/docs/data/json";
    DIR *folder = opendir(dir.c_str());
    if (folder != nullptr) {
        std::vector<std::string> names;
        while (dirent *entry = readdir(folder))
            if (strstr(entry->d_name, ".json") != nullptr)
                names.push_back(entry->d_name);
        closedir(folder);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string text = CoreTest_ReadFile(dir + "/" + name);
            if (text.size() <= 4096)
                texts.push_back(text);
        }
    }
    return texts;
}

// A stream with only a read and a size: it cannot give bytes back.
int ReadOnly_Read(void *context, void *buffer, int32_t length, int32_t *count) {
    return MemoryStream_Read((MemoryStream *)context, buffer, length, count);
}
int ReadOnly_Size(void *context, int64_t *size) {
    return MemoryStream_GetSize((MemoryStream *)context, size);
}

struct StepResult {
    int32_t Open;
    int32_t Consumed;
    int64_t Position;  // of the stream after the step
    std::string Dump;
};

StepResult StepOnce(JSON *json, Dictionary *root, const std::string &text, bool seekable) {
    Json_Reset(json);
    MemoryStream *memory = nullptr;
    MemoryStream_Create(&memory);
    MemoryStream_AttachBuffer(memory, (void *)text.data(), (int32_t)text.size(),
                              (int32_t)text.size());
    Stream *stream = nullptr, *readOnly = nullptr;
    MemoryStream_GetStream(memory, &stream);
    if (!seekable) {
        Stream_Create(&readOnly);
        Stream_SetReadFunction(readOnly, memory, ReadOnly_Read);
        Stream_SetSizeFunction(readOnly, memory, ReadOnly_Size);
        stream = readOnly;
    }
    StepResult r;
    r.Consumed = -1;
    r.Open = Json_ParseStep(json, stream, &r.Consumed);
    MemoryStream_Tell(memory, &r.Position);
    r.Dump = DictTest_Dump(root);
    if (readOnly != nullptr)
        Stream_Delete(&readOnly);
    MemoryStream_Delete(&memory);
    return r;
}

// Streams that can seek are read in blocks and get back what the value did
// not read; others are read byte by byte. Both end where the byte-by-byte
// reader ends: after the last byte it looked at.
TEST_F(JsonTest, StepLeavesTheBytesAfterTheValueInTheStream) {
    const std::string big =
        "[\"" + std::string(40000, 'x') + "\\n\"," + std::string(30000, '7') + "]";
    struct Row {
        std::string text;
        int32_t open, consumed;
        int64_t position;
    } rows[] = {
        {"[1] [2]", 0, 3, 3}, {"{\"a\":\"b\"}tail", 0, 9, 9},
        {"42 tail", 0, 2, 3},  // the blank that ended the number was read
        {"[1,x]", 0, 3, 4},    // so was the byte that failed
        {"[1,2", 1, 4, 4},    {big + " more", 0, (int32_t)big.size(), (int64_t)big.size()},
    };
    for (const Row &row : rows) {
        for (bool seekable : {true, false}) {
            StepResult r = StepOnce(Json, Root, row.text, seekable);
            EXPECT_EQ(row.open, r.Open) << row.text.substr(0, 20) << " seekable " << seekable;
            EXPECT_EQ(row.consumed, r.Consumed)
                << row.text.substr(0, 20) << " seekable " << seekable;
            EXPECT_EQ(row.position, r.Position)
                << row.text.substr(0, 20) << " seekable " << seekable;
        }
        int32_t ok = Parse(row.text);
        std::string whole = DictTest_Dump(Root);
        EXPECT_EQ(whole, StepOnce(Json, Root, row.text, true).Dump) << ok;
    }
}

// Texts past the formatter's piece size, with escapes, UTF-8 of every length,
// broken sequences and NUL bytes, come out as the formatter's JSON escape of
// the whole text.
TEST_F(JsonTest, WriterEscapesLongTextsAsTheFormatterDoes) {
    std::string text;
    for (int i = 0; i < 200; i++) text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x01\"\\";
    text += "plain";
    text += std::string(300, '\xe9');  // Latin-1 bytes: no UTF-8 at all
    text += "tail\x80\xbf";
    std::string withNul = text + std::string(1, '\0') + text;
    std::vector<char> escaped(64 * text.size() + 16);
    int32_t length = String_Print(escaped.data(), (int32_t)escaped.size(), "%js", text.c_str());
    std::string once(escaped.data(), (size_t)length);
    Dictionary_AddString(Root, nullptr, "", nullptr);
    DictionaryNode *node = Root->Nodes.First;
    Dictionary_SetNodeValue(Root, node, withNul.data(), (int32_t)withNul.size());
    EXPECT_EQ("\"" + once + "\\u0000" + once + "\"", Written());
}

TEST_F(JsonTest, SplitAnywhereGivesTheWholeParse) {
    std::vector<std::string> texts = SplitFixtures();
    EXPECT_GT(texts.size(), 12u) << "generated fixtures missing";
    for (const std::string &text : texts) {
        int32_t ok = Parse(text);
        PieceResult whole{ok, Error(), DictTest_Dump(Root)};
        std::vector<size_t> bytes;
        for (size_t i = 1; i < text.size(); i++) bytes.push_back(i);
        PieceResult each = ParsePieces(Json, Root, text, bytes);
        EXPECT_EQ(whole.Ok, each.Ok) << text;
        EXPECT_EQ(whole.Error, each.Error) << text;
        EXPECT_EQ(whole.Dump, each.Dump) << text;
        for (size_t cut = 1; cut < text.size(); cut++) {
            PieceResult two = ParsePieces(Json, Root, text, {cut});
            ASSERT_EQ(whole.Ok, two.Ok) << text << " cut at " << cut;
            ASSERT_EQ(whole.Error, two.Error) << text << " cut at " << cut;
            ASSERT_EQ(whole.Dump, two.Dump) << text << " cut at " << cut;
        }
    }
}

TEST_F(JsonTest, WriterFormsAreByteExact) {
    // One unnamed Dictionary node with a String a and a true Boolean b.
    Dictionary *top = nullptr;
    Dictionary_AddDictionary(Root, nullptr, &top, nullptr);
    Dictionary_AddString(top, "a", "xy", nullptr);
    Dictionary_AddBoolean(top, "b", 1, nullptr);
    EXPECT_EQ("{\"a\":\"xy\",\"b\":true}", Written());
    Dictionary *list = nullptr, *empty = nullptr;
    Dictionary_AddList(top, "l", &list, nullptr);
    Dictionary_AddInt32(list, nullptr, 1, nullptr);
    Dictionary_AddList(list, nullptr, &empty, nullptr);
    Dictionary_AddDictionary(top, "e", &empty, nullptr);
    EXPECT_EQ(
        "{\n    \"a\": \"xy\",\n    \"b\": true,\n    \"l\": [\n        1,\n        [\n"
        "        ]\n    ],\n    \"e\": {\n    }\n}\n",
        DictTest_Write(Root, true));

    int64_t length = 0;
    EXPECT_EQ(1, Json_GetWriteLength(Json, &length));
    const std::string compact = Written();
    EXPECT_EQ((int64_t)compact.size(), length);
    std::vector<char> buffer(compact.size());
    int32_t written = -1;
    EXPECT_EQ(1, Json_WriteBuffer(Json, buffer.data(), (int32_t)buffer.size(), &written));
    EXPECT_EQ(compact, std::string(buffer.data(), (size_t)written));
    EXPECT_EQ(0, Json_WriteBuffer(Json, buffer.data(), (int32_t)buffer.size() - 1, &written));

    // Members of nothing: named nodes of the bound Dictionary without braces.
    EXPECT_EQ("\"a\":\"xy\",\"b\":true,\"l\":[1,[]],\"e\":{}", DictTest_Write(top));
    Dictionary_Clear(Root);
    int32_t result = -1;
    EXPECT_EQ("", DictTest_Write(Root, false, &result));
    EXPECT_EQ(0, result);
}

TEST_F(JsonTest, WriterTurnsHostileTreesIntoJson) {
    Dictionary *top = nullptr;
    Dictionary_AddDictionary(Root, nullptr, &top, nullptr);
    DictionaryNode *node = nullptr;
    Dictionary_AddNode(top, "untyped", nullptr);
    struct {
        int32_t type;
        const char *text;
        const char *written;
    } numbers[] = {
        {DICTIONARY_TYPE_FLOAT64, ".5", "0.5"},    {DICTIONARY_TYPE_FLOAT64, "-.5", "-0.5"},
        {DICTIONARY_TYPE_FLOAT64, "5.", "5.0"},    {DICTIONARY_TYPE_FLOAT64, "007", "7"},
        {DICTIONARY_TYPE_FLOAT64, "-", "null"},    {DICTIONARY_TYPE_FLOAT64, "nan", "null"},
        {DICTIONARY_TYPE_INT64, "0x10", "null"},   {DICTIONARY_TYPE_INT64, "", "null"},
        {DICTIONARY_TYPE_FLOAT64, "1e", "null"},   {DICTIONARY_TYPE_FLOAT64, "1e+05", "1e+05"},
        {DICTIONARY_TYPE_FLOAT64, "-0.0", "-0.0"}, {DICTIONARY_TYPE_FLOAT64, "1 ", "null"}};
    std::string expected = "{\"untyped\":null";
    for (const auto &n : numbers) {
        Dictionary_AddNode(top, "n", &node);
        Dictionary_SetNodeType(top, node, n.type);
        Dictionary_SetNodeValue(top, node, n.text, (int32_t)strlen(n.text));
        expected += std::string(",\"n\":") + n.written;
    }
    Dictionary_AddNode(top, nullptr, &node);  // an unnamed member
    Dictionary_SetNodeType(top, node, DICTIONARY_TYPE_NULL);
    expected += ",\"\":null";
    Dictionary_AddNode(top, nullptr, &node);
    Dictionary_SetNodeKeyLength(top, node, "k\0\x01", 3);
    Dictionary_SetNodeType(top, node, DICTIONARY_TYPE_STRING);
    Dictionary_SetNodeValue(top, node, "\"\\\0\x1f\xff", 5);
    expected += ",\"k\\u0000\\u0001\":\"\\\"\\\\\\u0000\\u001F\\uFFFD\"";
    Dictionary *list = nullptr;
    Dictionary_AddList(top, "l", &list, nullptr);
    Dictionary_AddInt32(list, "named", 1, nullptr);  // a key inside a List is not written
    expected += ",\"l\":[1]}";
    EXPECT_EQ(expected, Written());
}

// The save replaces the file whole or not at all.
TEST_F(JsonTest, SaveReplacesAtomicallyAndKeepsLinks) {
    std::string dir = CoreTest_TempDir("save");
    std::string path = dir + "/doc.json";
    ASSERT_EQ(1, Parse("{\"a\":[1,2,3],\"b\":\"long text that makes the old file longer\"}"));
    ASSERT_EQ(1, Json_SaveFile(Json, path.c_str()));
    chmod(path.c_str(), 0640);
    ASSERT_EQ(1, Parse("{\"a\":1}"));
    ASSERT_EQ(1, Json_SaveFile(Json, path.c_str()));
    EXPECT_EQ("{\"a\":1}", CoreTest_ReadFile(path));
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 0777);
    // Through a symbolic link: the target changes, the link stays.
    std::string link = dir + "/link.json";
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    ASSERT_EQ(1, Parse("[true]"));
    ASSERT_EQ(1, Json_SaveFile(Json, link.c_str()));
    ASSERT_EQ(0, lstat(link.c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ("[true]", CoreTest_ReadFile(path));
    // Read back through the loader.
    EXPECT_EQ(1, Json_LoadFile(Json, link.c_str()));
    EXPECT_EQ("[true]", Written());
    EXPECT_EQ(0, Json_LoadFile(Json, (dir + "/missing.json").c_str()));
    EXPECT_NE(0, Error());
    std::string cut = dir + "/cut.json";
    FILE *f = fopen(cut.c_str(), "wb");
    fputs("{\"a\":[1,", f);
    fclose(f);
    EXPECT_EQ(0, Json_LoadFile(Json, cut.c_str()));  // a cut download is no document
    EXPECT_EQ(JSON_ERROR_TRUNCATED, Error());
    unlink(cut.c_str());
    // No temporary file is left behind.
    DIR *folder = opendir(dir.c_str());
    int entries = 0;
    while (dirent *entry = readdir(folder))
        if (entry->d_name[0] != '.' || strlen(entry->d_name) > 2)
            entries++;
    closedir(folder);
    EXPECT_EQ(2, entries);
    // A folder that does not exist: 0, nothing created.
    EXPECT_EQ(0, Json_SaveFile(Json, (dir + "/none/doc.json").c_str()));
}

TEST_F(JsonTest, FullDiskLeavesTheOriginalByteIdentical) {
    std::string dir = CoreTest_TempDir("tmpfs");
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (needs root): " << strerror(errno);
    std::string path = dir + "/doc.json";
    ASSERT_EQ(1, Parse("{\"small\":[1,2,3]}"));
    ASSERT_EQ(1, Json_SaveFile(Json, path.c_str()));
    const std::string original = CoreTest_ReadFile(path);
    Dictionary *top = DictTest_Top(Root);
    Dictionary *list = nullptr;
    Dictionary_GetList(top, "small", &list);
    const std::string text(1000, 'x');
    for (int i = 0; i < 100; i++) Dictionary_AddString(list, nullptr, text.c_str(), nullptr);
    EXPECT_EQ(0, Json_SaveFile(Json, path.c_str()));
    EXPECT_EQ(original, CoreTest_ReadFile(path));
    DIR *folder = opendir(dir.c_str());
    int entries = 0;
    while (dirent *entry = readdir(folder))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            entries++;
    closedir(folder);
    EXPECT_EQ(1, entries) << "the temporary file stayed";
    EXPECT_EQ(0, umount(dir.c_str()));
}

}  // namespace
