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

// Keeps one parser, its tree and its log per test. Error describes the latest parse and Written
// shows the tree as it is now, so both belong directly after the Parse they are meant to check.
class JsonTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, Dictionary_Create(&Root));
        ASSERT_EQ(1, Json_Create(&Json));
        Json_SetDictionary(Json, Root);
        // Accepted oddities, such as a missing comma, are reported here while the parse still
        // succeeds, so tests that care must look at the log as well as the result.
        Json_SetPrintCallback(Json, &JsonLog, DictTest_CaptureLine);
    }
    void TearDown() override {
        Json_Delete(&Json);
        Dictionary_Delete(&Root);
        CoreTest::TearDown();
    }
    // The length goes along with the text, so an embedded NUL does not end it. The log is cleared
    // to keep messages from two parses apart.
    int32_t Parse(const std::string &text) {
        JsonLog.clear();
        return Json_ParseBuffer(Json, text.data(), (int32_t)text.size());
    }
    // Starts at -1, which no row expects, so a call that stores nothing is noticed.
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

// Pins both what the reader tolerates and what it refuses. Missing or surplus commas, a missing
// colon and the wrong closing bracket are accepted and come out corrected; comments, a byte order
// mark and the words NaN and Infinity are refused.
TEST_F(JsonTest, EdgeTable) {
    struct Row {
        std::string text;
        int32_t ok;
        // Where the input stops decides the code: "[1e+" is truncated because a list is still
        // open, while a bare "1e+" is a bad number, since at the top level the end of input also
        // ends the number.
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
        // Values containing a NUL are built with an explicit length, as a plain literal would be
        // cut at the NUL.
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
    // Positions are row and column, both from 0: the 2 in "[1 2]" is at column 3.
    EXPECT_NE(std::string::npos, JsonLog.find("Comma expected [2 @ 0:3]")) << JsonLog;
    Parse("[1,2,]");
    // A trailing comma shows up only when the closing bracket arrives, so the column is that of
    // the bracket, 5, and not that of the comma, 4.
    EXPECT_NE(std::string::npos, JsonLog.find("Comma not expected [, @ 0:5]")) << JsonLog;
    Parse("[\"a\\nb\", 1 2]");
    EXPECT_NE(std::string::npos, JsonLog.find("Comma expected [2 @ 1:")) << JsonLog;

    // 31 nested lists are the deepest accepted document; the 32nd opening bracket fails with the
    // depth error.
    for (int depth : {31, 32}) {
        std::string text = std::string((size_t)depth, '[') + std::string((size_t)depth, ']');
        EXPECT_EQ(depth == 31 ? 1 : 0, Parse(text)) << depth;
        EXPECT_EQ(depth == 31 ? 0 : JSON_ERROR_DEPTH, Error());
    }

    std::string logDir = CoreTest_TempDir("keys");
    std::string logPath = logDir + "/host.developer.log";
    // The message about cut keys goes to the debug log and not to the parser's callback, so file
    // logging is switched on for this part and off again before the file is read.
    Debug_SetFlags(logPath.c_str(), DEBUG_FILE);
    // Key length has two limits. Above 119 characters the stored key is cut and a message is
    // logged, but the parse goes on; from 319 characters the parse fails. So 150 is cut, 318 still
    // passes, and 319 and 400 are refused.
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
    // 9 is the length without the terminating NUL, which must not reach the parser as input.
    MemoryStream_AttachBuffer(memory, (void *)text, 9, 9);
    Stream *stream = nullptr;
    MemoryStream_GetStream(memory, &stream);
    EXPECT_EQ(0, Json_ParseStream(Json, stream));
    // The failure can also be seen on the stream: a general code saying that JSON failed, with the
    // parser's own code as the detail.
    EXPECT_EQ(JSON_STREAMERROR, Stream_GetErrorCode(stream));
    EXPECT_EQ((uint32_t)JSON_ERROR_TRUNCATED, Stream_GetErrorDetail(stream));
    // What was stored before the end stays.
    EXPECT_EQ("{\"a\":[1]}", Written());
    MemoryStream_Delete(&memory);

    // %js writes its argument as the inside of a JSON string, so the quote in q" arrives escaped
    // and does not end the value early.
    EXPECT_EQ(1, Json_ParseFormat(Json, "{\"n\":%d,\"s\":\"%js\"}", 7, "q\""));
    EXPECT_EQ("{\"n\":7,\"s\":\"q\\\"\"}", Written());
    EXPECT_EQ(1, Json_ParseFormat(Json, "%d", 42));  // the terminator ends the number
    EXPECT_EQ("42", Written());
    // Unlike a number, an open list is not completed by the terminator, so this is refused.
    EXPECT_EQ(0, Json_ParseFormat(Json, "[%d", 1));
}

// Shows the three calls of a stepwise read: Json_Reset before a new document, Json_ParseStep for
// each piece, and Json_ParseFinish to say that no more input will come.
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
        // 1 means the document can still go on. The digit counts as consumed although no value has
        // been stored yet.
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
    // 0 means the step is over, by success or by failure, so the error code must be asked to tell
    // the two apart. Here "[1]" is complete after 3 of the 7 bytes.
    EXPECT_EQ(0, Json_ParseStep(Json, stream, &consumed));
    EXPECT_EQ(3, consumed);
    EXPECT_EQ(0, Error());
    MemoryStream_Delete(&memory);
}

// Every text parsed one byte per step and split in two at every offset
// gives the result of the whole parse.
std::vector<std::string> SplitFixtures() {
    // Together these put a cut inside a number, a literal, an escape, a surrogate pair and a
    // string, and also cover lenient input and input that fails or ends early.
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
    // If the folder is missing, just the nine built-in texts are returned; the split test asks for
    // more than 12 and so notices.
    if (folder != nullptr) {
        std::vector<std::string> names;
        while (dirent *entry = readdir(folder))
            if (strstr(entry->d_name, ".json") != nullptr)
                names.push_back(entry->d_name);
        closedir(folder);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string text = CoreTest_ReadFile(dir + "/" + name);
            // Long files are left out because the split test parses a text once for each offset in
            // it.
            if (text.size() <= 4096)
                texts.push_back(text);
        }
    }
    return texts;
}

// A stream with only a read and a size: it cannot give bytes back.
int ReadOnly_Read(void *context, void *buffer, int32_t length, int32_t *count) {
    // The context is the MemoryStream below, so both kinds of stream move the same read position
    // and the test can compare them.
    return MemoryStream_Read((MemoryStream *)context, buffer, length, count);
}
int ReadOnly_Size(void *context, int64_t *size) {
    return MemoryStream_GetSize((MemoryStream *)context, size);
}

struct StepResult {
    // The step's return value: 1 while the document can go on, 0 once it is complete or has
    // failed.
    int32_t Open;
    // Bytes that became part of the document. This can be one less than Position when the parser
    // had to look at a further byte to decide.
    int32_t Consumed;
    int64_t Position;  // of the stream after the step
    std::string Dump;
};

// Runs a single step over the text, either on the memory stream itself or through a wrapper
// without seek, and reports how far the parser and the stream got. Json_ParseFinish is not called,
// so an unfinished document stays open.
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
    // Asks the memory stream even when the parser was given the wrapper, because that is where the
    // bytes are taken from.
    MemoryStream_Tell(memory, &r.Position);
    r.Dump = DictTest_Dump(root);
    // The wrapper goes first, since its read and size functions use the memory stream.
    if (readOnly != nullptr)
        Stream_Delete(&readOnly);
    MemoryStream_Delete(&memory);
    return r;
}

// Streams that can seek are read in blocks and get back what the value did
// not read; others are read byte by byte. Both end where the byte-by-byte
// reader ends: after the last byte it looked at.
TEST_F(JsonTest, StepLeavesTheBytesAfterTheValueInTheStream) {
    // 70007 bytes in all: 2 for the opening, 40000 of x, 4 for the escape, quote and comma, 30000
    // digits and the closing bracket. One string and one number therefore each run over tens of
    // thousands of bytes.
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
        // Both kinds of stream are held to the same numbers, so a reader that takes a block must
        // put the surplus back.
        for (bool seekable : {true, false}) {
            StepResult r = StepOnce(Json, Root, row.text, seekable);
            EXPECT_EQ(row.open, r.Open) << row.text.substr(0, 20) << " seekable " << seekable;
            EXPECT_EQ(row.consumed, r.Consumed)
                << row.text.substr(0, 20) << " seekable " << seekable;
            EXPECT_EQ(row.position, r.Position)
                << row.text.substr(0, 20) << " seekable " << seekable;
        }
        // The whole parse ignores text after the value and keeps what was stored before a failure,
        // so its tree must equal the one left by a single step, even for "[1,x]" and "[1,2".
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
    // Each round adds 12 bytes: characters of two, three and four bytes, a control character, a
    // quote and a backslash. 200 rounds make 2400 bytes, and since the escapes change the output
    // length, piece borders can fall at many different places.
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
    // AddString takes no length, so the node is added empty and then given its value with the NUL
    // inside.
    Dictionary_SetNodeValue(Root, node, withNul.data(), (int32_t)withNul.size());
    EXPECT_EQ("\"" + once + "\\u0000" + once + "\"", Written());
}

TEST_F(JsonTest, SplitAnywhereGivesTheWholeParse) {
    std::vector<std::string> texts = SplitFixtures();
    // Nine texts are built in, so this needs at least four from the fixture folder.
    EXPECT_GT(texts.size(), 12u) << "generated fixtures missing";
    for (const std::string &text : texts) {
        int32_t ok = Parse(text);
        // Result, error and dump are saved before the next parse, which goes into the same parser
        // and tree.
        PieceResult whole{ok, Error(), DictTest_Dump(Root)};
        std::vector<size_t> bytes;
        for (size_t i = 1; i < text.size(); i++) bytes.push_back(i);
        PieceResult each = ParsePieces(Json, Root, text, bytes);
        EXPECT_EQ(whole.Ok, each.Ok) << text;
        EXPECT_EQ(whole.Error, each.Error) << text;
        EXPECT_EQ(whole.Dump, each.Dump) << text;
        // This loop stops at the first difference, since one broken offset would otherwise repeat
        // its message for many others.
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
    // Empty containers are part of the layout check: compact they are [] and {}, while indented
    // the closing bracket gets a line of its own.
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
    // Exactly the announced length, with no room for a terminator. The write must fit here and
    // must fail with one byte less, which also proves the announced length right.
    std::vector<char> buffer(compact.size());
    int32_t written = -1;
    EXPECT_EQ(1, Json_WriteBuffer(Json, buffer.data(), (int32_t)buffer.size(), &written));
    EXPECT_EQ(compact, std::string(buffer.data(), (size_t)written));
    EXPECT_EQ(0, Json_WriteBuffer(Json, buffer.data(), (int32_t)buffer.size() - 1, &written));

    // Members of nothing: named nodes of the bound Dictionary without braces.
    EXPECT_EQ("\"a\":\"xy\",\"b\":true,\"l\":[1,[]],\"e\":{}", DictTest_Write(top));
    Dictionary_Clear(Root);
    int32_t result = -1;
    // An empty tree is no document, so the write reports 0 as well as giving no text.
    EXPECT_EQ("", DictTest_Write(Root, false, &result));
    EXPECT_EQ(0, result);
}

TEST_F(JsonTest, WriterTurnsHostileTreesIntoJson) {
    Dictionary *top = nullptr;
    Dictionary_AddDictionary(Root, nullptr, &top, nullptr);
    DictionaryNode *node = nullptr;
    Dictionary_AddNode(top, "untyped", nullptr);
    // Number nodes hold text, and the writer repairs what it can: ".5" gets a leading zero, "5." a
    // trailing one, and "007" becomes 7. What is still no JSON number, such as "nan", "0x10" or "1
    // ", is written as null.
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
    // Grows alongside the tree, so a new row in the table needs no second edit. The repeated name
    // "n" relies on duplicates being written in order.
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
    // Five bytes: quote, backslash, NUL, 1F and FF. FF is not valid UTF-8 and is written as
    // U+FFFD.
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
    // The first document is deliberately longer than the second: a save that wrote over the old
    // file without shortening it would leave its tail behind.
    ASSERT_EQ(1, Parse("{\"a\":[1,2,3],\"b\":\"long text that makes the old file longer\"}"));
    ASSERT_EQ(1, Json_SaveFile(Json, path.c_str()));
    // A new file put in place of the old one would get default permissions, so an unusual mode
    // shows whether the old one is carried over.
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
    // lstat looks at the link itself; stat would follow it and could not tell whether the link had
    // been replaced by a plain file.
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
    // Removed so that the count below covers just doc.json and link.json.
    unlink(cut.c_str());
    // No temporary file is left behind.
    DIR *folder = opendir(dir.c_str());
    int entries = 0;
    // Skips "." and ".." but still counts hidden files with longer names, as a temporary file
    // might be one.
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
    // A tiny file system of its own gives a real out-of-space error without filling the machine's
    // disk. Mounting needs rights that an ordinary run lacks, hence the skip.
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
    // 100 texts of 1000 characters are more than the 65536 bytes of the file system, so the save
    // has to fail while writing.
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

// ---------------------------------------------------------------------------
// Containers a whole-document read finished are kept packed until a getter
// hands them out; a stepwise read keeps every container a Dictionary.

// Parses text through one Json_ParseStep (nothing packed) into root.
static int32_t JsonTest_ParseStepwise(Dictionary *root, const std::string &text) {
    // Uses a parser of its own, so the fixture's parser stays bound to its own tree.
    JSON *json = nullptr;
    Json_Create(&json);
    Json_SetDictionary(json, root);
    PieceResult r = ParsePieces(json, root, text, {});
    Json_Delete(&json);
    EXPECT_EQ(0, r.Error);
    return r.Ok;
}

// Counts the child Dictionaries that exist right now. A tree read whole gives 0, so the root is
// not included, and a rising count shows which containers have been turned into Dictionaries.
static int32_t JsonTest_LiveChildren(Dictionary *root) {
    int32_t live = -1;
    Pool_GetLiveCount(root->DictionaryPool, &live);
    return live;
}

// Records each removal as its path from the watching root.
static void JsonTest_OnRemove(Dictionary *, DictionaryNode *, void *context, const char *path) {
    ((std::vector<std::string> *)context)->push_back(path);
}

// Every way a caller reads a packed tree gives what the same tree read
// stepwise gives: text, dump, paths, copies, merges and removal reports.
TEST_F(JsonTest, PackedTreesReadAsStepwiseTrees) {
    // As deep as the reader goes, Lists and Dictionaries in turn.
    std::string deep = "\"core\"", deepPath;
    // Builds from the inside out, adding text and path together. With two levels left, i = 1 gives
    // {"k":"core"} with the path .k, then i = 0 gives [0,{"k":"core"},[]] with the path [1].k.
    for (int i = JSON_MAXDEPTH - 3; i >= 0; i--) {
        deep = i % 2 ? "{\"k\":" + deep + "}" : "[0," + deep + ",[]]";
        deepPath = (i % 2 ? ".k" : "[1]") + deepPath;
    }
    const std::string rows[] = {
        "{\"a\":[1,{\"b\":[true,null,{}]},[]],\"c\":{\"d\":\"e\"},\"a\":{\"x\":[[[]]]}}",
        "[[1,[2,[3,[4]]]],{},[{\"\":{\"\":[]}}]]",
        deep,
    };
    // Each reads a tree fresh from the reader, so nothing asked for it before.
    struct Operation {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing.
        std::string (*run)(Dictionary *tree);
    } operations[] = {
        {"write", [](Dictionary *tree) { return DictTest_Write(tree, true); }},
        {"dump", [](Dictionary *tree) { return DictTest_Dump(tree); }},
        {"copy",
         [](Dictionary *tree) {
             Dictionary *copy = nullptr;
             Dictionary_Create(&copy);
             Dictionary_Copy(copy, tree, nullptr, nullptr);
             std::string text = DictTest_Write(copy);
             Dictionary_Delete(&copy);
             return text;
         }},
        {"merge",
         [](Dictionary *tree) {
             Dictionary *merge = nullptr;
             Dictionary_Create(&merge);
             DictTest_Parse(merge, "{\"a\":{\"z\":1},\"c\":[9]}");
             // The target already has an "a" and a "c", so the merge has to go into containers on
             // both sides and not just copy them over.
             Dictionary_Merge(DictTest_Top(merge), DictTest_Top(tree), 1);
             std::string text = DictTest_Write(merge);
             Dictionary_Delete(&merge);
             return text;
         }},
        {"remove reports",
         [](Dictionary *tree) {
             std::vector<std::string> removed;
             Dictionary_SetRemoveCallback(tree, &removed, JsonTest_OnRemove);
             DictionaryNode *top = tree->Nodes.First;
             Dictionary_RemoveNode(tree, &top);
             // The vector ends with this function while the tree is deleted later, so the callback
             // must be taken off before it could write to a dead vector.
             Dictionary_SetRemoveCallback(tree, nullptr, nullptr);
             std::string text;
             for (const std::string &path : removed) text += path + "\n";
             return text;
         }},
    };
    for (bool duplicates : {true, false}) {
        for (const std::string &text : rows) {
            for (const Operation &operation : operations) {
                SCOPED_TRACE(text + (duplicates ? " " : " without duplicates ") + operation.name);
                std::string results[2];
                // Round 0 reads stepwise and round 1 reads whole. Both get a new tree, because
                // running an operation can itself unpack containers.
                for (int packed = 0; packed < 2; packed++) {
                    Dictionary *tree = nullptr;
                    ASSERT_EQ(1, Dictionary_Create(&tree));
                    Dictionary_SetAllowDuplicates(tree, duplicates);
                    if (packed)
                        EXPECT_EQ(1, DictTest_Parse(tree, text));
                    else
                        EXPECT_EQ(1, JsonTest_ParseStepwise(tree, text));
                    results[packed] = operation.run(tree);
                    Dictionary_Delete(&tree);
                }
                EXPECT_EQ(results[0], results[1]);
                // Keeps two equally empty results from passing as a match.
                EXPECT_GT(results[1].size(), 20u);
            }
        }
    }
    // A deep path through packed levels reaches the innermost text.
    ASSERT_EQ(1, Parse(deep));
    // Must come before the lookup: it proves that the path really starts from packed levels.
    EXPECT_EQ(0, JsonTest_LiveChildren(Root));
    Dictionary *owner = nullptr;
    DictionaryNode *node = nullptr;
    const char *core = nullptr;
    ASSERT_EQ(1, Dictionary_FindNodeByPath(Root, ("[0]" + deepPath).c_str(), &owner, &node));
    EXPECT_EQ(1, owner->Interface.GetNodeStringPtr(owner, node, &core));
    EXPECT_STREQ("core", core);
    // The lookup unpacks the containers on its way, one for each of the JSON_MAXDEPTH - 2 levels,
    // and leaves the sibling lists packed.
    EXPECT_EQ(JSON_MAXDEPTH - 2, JsonTest_LiveChildren(Root));
}

// The whole read keeps only the Dictionaries of the containers still open;
// each getter hands out a full Dictionary a plug-in can call through, the
// same one every time, linked to its parent.
TEST_F(JsonTest, EveryGetterHandsOutACallableChild) {
    std::string text = "[";
    for (int i = 0; i < 100; i++)
        text += (i ? "," : "") + std::string("{\"l\":[1,2,[3]],\"d\":{\"x\":1,\"y\":2}}");
    text += "]";
    Dictionary *stepwise = nullptr;
    Dictionary_Create(&stepwise);
    ASSERT_EQ(1, JsonTest_ParseStepwise(stepwise, text));
    // One outer list plus four containers in each of the 100 items: the item itself, l, the inner
    // [3] and d.
    EXPECT_EQ(401, JsonTest_LiveChildren(stepwise));
    Dictionary_Delete(&stepwise);
    ASSERT_EQ(1, Parse(text));
    EXPECT_EQ(0, JsonTest_LiveChildren(Root));

    struct Getter {
        const char *name;
        // Called twice with the same arguments; the second call must find the child the first one
        // made.
        Dictionary *(*get)(Dictionary *root, int32_t item);
        int32_t count;  // members of what it hands out
        // The members without outer brackets, or null where the text is too long to be worth
        // spelling out.
        const char *written;
    } getters[] = {
        {"GetNodeDictionary",
         [](Dictionary *root, int32_t) {
             Dictionary *c = nullptr;
             Dictionary_GetNodeDictionary(root, root->Nodes.First, &c);
             return c;
         },
         100, nullptr},
        {"Unwrap", [](Dictionary *root, int32_t) { return DictTest_Top(root); }, 100, nullptr},
        {"GetDictionaryAt",
         [](Dictionary *root, int32_t item) {
             Dictionary *c = nullptr;
             Dictionary_GetDictionaryAt(DictTest_Top(root), item, &c);
             return c;
         },
         2, "\"l\":[1,2,[3]],\"d\":{\"x\":1,\"y\":2}"},
        {"GetList",
         [](Dictionary *root, int32_t item) {
             Dictionary *d = nullptr, *c = nullptr;
             Dictionary_GetDictionaryAt(DictTest_Top(root), item, &d);
             Dictionary_GetList(d, "l", &c);
             return c;
         },
         3, "1,2,[3]"},
        {"GetListAt",
         [](Dictionary *root, int32_t item) {
             Dictionary *c = nullptr;
             char path[64];
             // The path leads to the list l; its third entry, [3], is then fetched by index.
             snprintf(path, sizeof path, "[0][%d].l", item);
             Dictionary *owner = nullptr;
             DictionaryNode *node = nullptr;
             Dictionary_FindNodeByPath(root, path, &owner, &node);
             Dictionary *list = nullptr;
             Dictionary_GetNodeDictionary(owner, node, &list);
             Dictionary_GetListAt(list, 2, &c);
             return c;
         },
         1, "3"},
        {"GetDictionary through the table",
         [](Dictionary *root, int32_t item) {
             Dictionary *top = DictTest_Top(root), *d = nullptr, *c = nullptr;
             top->Interface.GetDictionaryAt(top, item, &d);
             d->Interface.GetDictionary(d, "d", &c);
             return c;
         },
         2, "\"x\":1,\"y\":2"},
        {"FindNodeByPath owner",
         [](Dictionary *root, int32_t item) {
             char path[64];
             snprintf(path, sizeof path, "[0][%d].d.y", item);
             Dictionary *owner = nullptr;
             DictionaryNode *node = nullptr;
             Dictionary_FindNodeByPath(root, path, &owner, &node);
             // Here the owner of the found node is what gets handed out, so the lookup of y has to
             // unpack d.
             return owner;
         },
         2, "\"x\":1,\"y\":2"},
        {"CreatePath",
         [](Dictionary *root, int32_t item) {
             char path[64];
             snprintf(path, sizeof path, "[0].[%d].d", item);
             Dictionary *c = nullptr;
             Dictionary_CreatePath(root, path, &c);
             return c;
         },
         2, "\"x\":1,\"y\":2"},
        {"SetDictionary",
         [](Dictionary *root, int32_t item) {
             Dictionary *d = nullptr, *c = nullptr;
             Dictionary_GetDictionaryAt(DictTest_Top(root), item, &d);
             // Setting with no source returns the child that is already there; the count of 2
             // shows that its members were not dropped.
             Dictionary_SetDictionary(d, "d", nullptr, &c);
             return c;
         },
         2, "\"x\":1,\"y\":2"},
        {"SetListAt",
         [](Dictionary *root, int32_t item) {
             Dictionary *l = nullptr, *c = nullptr, *d = nullptr;
             Dictionary_GetDictionaryAt(DictTest_Top(root), item, &d);
             Dictionary_GetList(d, "l", &l);
             Dictionary_SetListAt(l, 2, nullptr, &c);
             return c;
         },
         1, "3"},
    };
    int32_t item = 0;
    for (const Getter &g : getters) {
        SCOPED_TRACE(g.name);
        // Steps of 7 take the ten getters up to item 70. The list has 100 items, so more than 14
        // getters would run past its end.
        item += 7;  // a child not yet asked for
        Dictionary *child = g.get(Root, item);
        ASSERT_NE(nullptr, child);
        int32_t count = -1;
        EXPECT_EQ(1, child->Interface.GetCount(child, &count));
        EXPECT_EQ(g.count, count);
        // Callers may keep the pointer, so asking again must not build a second Dictionary for the
        // same node.
        EXPECT_EQ(child, g.get(Root, item));
        Dictionary *parent = nullptr;
        DictionaryNode *parentNode = nullptr;
        ASSERT_EQ(1, child->Interface.GetParent(child, &parent, &parentNode));
        Dictionary *again = nullptr;
        // Goes up to the parent and down again, which checks that the links in both directions
        // belong together.
        EXPECT_EQ(1, parent->Interface.GetNodeDictionary(parent, parentNode, &again));
        EXPECT_EQ(child, again);
        if (g.written != nullptr) {
            EXPECT_EQ(g.written, DictTest_Write(child));
        }
    }
}

// Removing or retyping a packed container that nobody watches frees all of
// it at once: every node, text and list, with texts on the heap too.
TEST_F(JsonTest, UnwatchedPackedSubtreesAreFreedWhole) {
    const std::string text = "{\"a\":[{\"x\":[1,\"t\"]},{\"y\":{\"z\":\"u\"}}],\"b\":{\"c\":[[]]}}";
    for (bool stringPool : {true, false}) {
        SCOPED_TRACE(stringPool ? "string pool" : "texts on the heap");
        Dictionary *tree = nullptr;
        ASSERT_EQ(1, Dictionary_Create(&tree));
        // Set before the parse, so that the texts are stored the chosen way from the start.
        Dictionary_SetUseStringPool(tree, stringPool);
        ASSERT_EQ(1, DictTest_Parse(tree, text));
        Dictionary *top = DictTest_Top(tree);
        DictionaryNode *a = nullptr, *b = nullptr;
        ASSERT_EQ(1, Dictionary_FindNode(top, "a", nullptr, &a));
        ASSERT_EQ(1, Dictionary_FindNode(top, "b", nullptr, &b));
        ASSERT_EQ(1, Dictionary_RemoveNode(top, &a));
        // Retyping must free the old content just as removal does; the node itself stays with its
        // name.
        ASSERT_EQ(1, Dictionary_SetNodeType(top, b, DICTIONARY_TYPE_NULL));
        int32_t nodes = -1;
        Pool_GetLiveCount(tree->NodePool, &nodes);
        EXPECT_EQ(2, nodes);  // the top node and b
        // The one left is the top container, which DictTest_Top handed out; a and b were dropped
        // without becoming Dictionaries.
        EXPECT_EQ(1, JsonTest_LiveChildren(tree));
        EXPECT_EQ("{\"b\":null}", DictTest_Write(tree));
        Dictionary_Delete(&tree);
    }
}

// Dictionaries handed out stay the caller's through edits; a packed child
// moved to another Dictionary and asked for afterwards hangs under its new
// parent.
TEST_F(JsonTest, HandedOutChildrenSurviveEditsAndMoves) {
    ASSERT_EQ(1, Parse("{\"a\":[{\"x\":[1]},{\"y\":{\"z\":2}}],\"b\":{},\"c\":[[3]]}"));
    Dictionary *top = DictTest_Top(Root), *held = nullptr;
    ASSERT_EQ(1, Dictionary_GetDictionary(top, "b", &held));
    // Adds enough nodes to both levels that storage which moved while growing would leave the held
    // pointer stale.
    for (int i = 0; i < 500; i++) {
        Dictionary_AddInt32(top, "n", i, nullptr);
        Dictionary_AddList(held, "l", nullptr, nullptr);
    }
    Dictionary *other = nullptr;
    Dictionary_Create(&other);
    DictTest_Parse(other, "[{\"p\":[1,2,3]},{\"q\":{}}]");
    DictionaryNode *aNode = nullptr, *cNode = nullptr;
    ASSERT_EQ(1, Dictionary_FindNode(top, "a", nullptr, &aNode));
    // Moves a from the top into b while it is still packed, so it gets its parent link only when
    // it is asked for below.
    ASSERT_EQ(1, Dictionary_MoveNode(held, nullptr, top, aNode));
    ASSERT_EQ(1, Dictionary_FindNode(top, "c", nullptr, &cNode));
    DictionaryNode *removed = nullptr;
    ASSERT_EQ(1, Dictionary_FindNode(top, "n", nullptr, &removed));
    ASSERT_EQ(1, Dictionary_RemoveNode(top, &removed));

    int32_t count = 0;
    EXPECT_EQ(1, held->Interface.GetCount(held, &count));
    // The 500 lists added in the loop plus the moved a.
    EXPECT_EQ(501, count);
    Dictionary *a = nullptr;
    ASSERT_EQ(1, held->Interface.GetList(held, "a", &a));
    Dictionary *parent = nullptr;
    DictionaryNode *parentNode = nullptr;
    ASSERT_EQ(1, Dictionary_GetParent(a, &parent, &parentNode));
    EXPECT_EQ(held, parent);
    // The move keeps the node itself, so the old pointer still names it under the new parent.
    EXPECT_EQ(aNode, parentNode);
    // A change deep under the moved node reports the path it has now.
    std::vector<std::string> events;
    Dictionary_SetValueCallback(
        Root, &events,
        [](Dictionary *, DictionaryNode *, void *context, const char *path, const char *, int32_t) {
            ((std::vector<std::string> *)context)->push_back(path);
        });
    Dictionary *owner = nullptr;
    DictionaryNode *z = nullptr;
    ASSERT_EQ(1, Dictionary_FindNodeByPath(Root, "[0].b.a[1].y.z", &owner, &z));
    Dictionary_SetNodeInt32(owner, z, 7);
    // Exactly one event is expected, with the path through b where a now hangs.
    EXPECT_EQ(std::vector<std::string>{"[0].b.a[1].y.z"}, events);
    EXPECT_EQ("{\"x\":[1]},{\"y\":{\"z\":7}}", DictTest_Write(a));
    Dictionary *c = nullptr;
    ASSERT_EQ(1, Dictionary_GetList(top, "c", &c));
    EXPECT_EQ("[3]", DictTest_Write(c));
    Dictionary_Delete(&other);
}

// A stepwise read packs nothing: a container asked for between two steps
// is still the caller's when it closes. A whole read into a watched tree
// packs nothing either: a callback may have kept the Dictionaries it saw.
TEST_F(JsonTest, HeldOrWatchedContainersStayDictionaries) {
    // The cut falls inside the list y, after a digit that may still go on, so both a and y are
    // open between the two steps.
    const std::string pieces[] = {"{\"a\":{\"x\":1,\"y\":[1,2", "]},\"b\":{\"z\":[3]}}"};
    Json_Reset(Json);
    Dictionary *held = nullptr;
    for (const std::string &piece : pieces) {
        MemoryStream *memory = nullptr;
        MemoryStream_Create(&memory);
        MemoryStream_AttachBuffer(memory, (void *)piece.data(), (int32_t)piece.size(),
                                  (int32_t)piece.size());
        Stream *stream = nullptr;
        MemoryStream_GetStream(memory, &stream);
        int32_t consumed = 0;
        Json_ParseStep(Json, stream, &consumed);
        MemoryStream_Delete(&memory);
        if (held == nullptr) {
            // Asked for while a is still open; the second piece then has to fill this same
            // Dictionary.
            ASSERT_EQ(1, Dictionary_GetDictionary(DictTest_Top(Root), "a", &held));
        }
    }
    ASSERT_EQ(1, Json_ParseFinish(Json));
    EXPECT_EQ("\"x\":1,\"y\":[1,2]", DictTest_Write(held));
    Dictionary *a = nullptr;
    Dictionary_GetDictionary(DictTest_Top(Root), "a", &a);
    EXPECT_EQ(held, a);

    struct Seen {
        std::vector<std::pair<std::string, Dictionary *>> Owners;
    } seen;
    Dictionary_SetValueCallback(Root, &seen,
                                [](Dictionary *level, DictionaryNode *, void *context,
                                   const char *path, const char *, int32_t) {
                                    // Looks the owner up during the read, as a caller keeping
                                    // pointers might. Had that container been packed later, the
                                    // pointer stored here would go stale.
                                    Dictionary *owner = nullptr;
                                    DictionaryNode *node = nullptr;
                                    if (Dictionary_FindNodeByPath(level, path, &owner, &node))
                                        ((Seen *)context)->Owners.push_back({path, owner});
                                });
    ASSERT_EQ(1, Parse("[{\"a\":[1,{\"b\":2}]},{\"c\":{\"d\":3}},{\"e\":[4]}]"));
    EXPECT_GT(JsonTest_LiveChildren(Root), 4);
    // The document holds four numbers, so at least four reports must have arrived for the
    // comparison below to mean anything.
    ASSERT_GE(seen.Owners.size(), 4u);
    for (const auto &[path, owner] : seen.Owners) {
        Dictionary *now = nullptr;
        DictionaryNode *node = nullptr;
        ASSERT_EQ(1, Dictionary_FindNodeByPath(Root, path.c_str(), &now, &node)) << path;
        // The same address proves that the container was neither packed nor rebuilt after the
        // callback saw it.
        EXPECT_EQ(owner, now) << path;
    }
}

}  // namespace
