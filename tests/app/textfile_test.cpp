// Text files through page script's classes, as the host's class library
// answers them: the reader's chunks and events, its text against python3's
// own UTF-8 decoding (NULs, characters cut by a chunk, bytes that are no
// UTF-8), its buffer sizes and failures; the writer's open, write and cut.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/skinapp.h"
#include "app/textfile.h"
#include "core/dictionary.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/interop_invoke.h"
#include "support/testfiles.h"

namespace {

// What the observer gathers for the reader under test. Read() replaces it before each run, so
// names and chunks of an earlier run don't leak into the next comparison.
struct Events {
    std::string Sender;
    std::vector<std::string> Names;
    std::vector<std::string> Texts;  // of each "Read", whole (NULs kept)
    std::string Successful;          // of the last "Complete"
};

int OnReaderEvent(void *context, const char *, const char *name, const char *sender,
                  Dictionary *info) {
    Events *events = (Events *)context;
    // Observers are registered by class and event name, not by instance, so an event of another
    // reader would land here too. Readers of earlier Read() calls stay in Ids until TearDown;
    // their sender differs from the current one and is skipped.
    if (events->Sender != sender)
        return 1;
    events->Names.push_back(name);
    if (strcmp(name, "Read") == 0) {
        DictionaryNode *node = nullptr;
        // The text stays "?" when the info or its "text" is missing, so such an event shows up as
        // a wrong chunk. A node with a null value counts as an empty chunk instead. ValueLength
        // sets the length, because a NUL inside the text must not end it.
        std::string text = "?";
        if (info != nullptr && Dictionary_FindNode(info, "text", nullptr, &node) && node != nullptr)
            text = node->Value != nullptr ? std::string(node->Value, node->ValueLength) : "";
        events->Texts.push_back(text);
    }
    if (strcmp(name, "Complete") == 0) {
        // Starts at neither 0 nor 1, so a "Complete" whose flag isn't stored gives "?" and fails
        // both the "true" and the "false" comparisons.
        int32_t flag = -1;
        Dictionary_GetBoolean(info, "successful", &flag);
        events->Successful = flag == 1 ? "true" : flag == 0 ? "false" : "?";
    }
    return 1;
}

const char *const kNames[] = {"Start", "Read", "Complete"};

class TextFileTest : public CoreTest {
   protected:
    TextFileTest() : CoreTest(0, "interop") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("textfile");
        // The host functions are in place just around Interop_AddHostLibraries and are taken out
        // again straight after it, so they don't stay set for the tests themselves.
        ASSERT_EQ(1, Interop_SetHostClassLibrary(Host_LoadClassLibrary, Host_UnloadClassLibrary,
                                                 Host_CreateClassInstance));
        ASSERT_EQ(1, Interop_AddHostLibraries());
        Interop_SetHostClassLibrary(NULL, NULL, NULL);
        for (const char *name : kNames)
            NotificationCenter_AddObserver("TextFileReader", name, &Seen, OnReaderEvent);
    }
    void TearDown() override {
        // The observers go first: their context is the address of Seen, a member of this fixture,
        // and the releases and processing passes below could still fire events. The folder is
        // removed last, after those passes.
        for (const char *name : kNames)
            NotificationCenter_RemoveObserver("TextFileReader", name, &Seen, OnReaderEvent);
        for (const std::string &id : Ids) Interop_ReleaseInstance(id.c_str());
        for (int i = 0; i < 10; i++) Interop_Process();
        CoreTest_RemoveAll(Dir);
        CoreTest::TearDown();
    }
    std::string New(const char *className) {
        char id[INTEROP_INSTANCEIDSIZE] = "";
        EXPECT_EQ(1, Interop_NewInstance(className, id, 0, nullptr, nullptr)) << className;
        // Kept so that TearDown can release the instance. A failed creation is recorded by the
        // expectation but doesn't end the test.
        Ids.push_back(id);
        return id;
    }
    std::string Call(const std::string &id, const std::string &json) {
        int ok = 0;
        return InteropTest_Invoke(id.c_str(), json, &ok);
    }
    // A reader of path with that buffer size, run to its end.
    void Read(const std::string &path, int bufferSize) {
        std::string id = New("ORB.TextFileReader");
        // Must come before the start: OnReaderEvent compares the sender with this id, and with an
        // old id it would drop the events of the new reader.
        Seen = Events();
        Seen.Sender = id;
        EXPECT_EQ("{\"returnValue\":true}",
                  Call(id, "{\"method\":\"setBufferSize\",\"bufferSize\":" +
                               std::to_string(bufferSize) + "}"));
        EXPECT_EQ("{\"returnValue\":true}",
                  Call(id, "{\"method\":\"setFileName\",\"fileName\":\"" + path + "\"}"));
        Call(id, "{\"method\":\"start\"}");
        // One pass at a time until the last event is "Complete". The limit of 100000 passes makes
        // a reader that doesn't finish fail the caller's expectations instead of hanging the test.
        for (int i = 0; i < 100000 && (Seen.Names.empty() || Seen.Names.back() != "Complete"); i++)
            Interop_Process();
        Reader = id;
    }
    std::string Dir;
    std::vector<std::string> Ids;
    std::string Reader;
    Events Seen;
};

TEST_F(TextFileTest, ChunksAreTheBufferSizeLessOne) {
    const std::string path = Dir + "/ten-thousand.txt";
    CoreTest_WriteFile(path, std::string(10000, 'x'));
    Read(path, 4096);
    ASSERT_EQ((std::vector<std::string>{"Start", "Read", "Read", "Read", "Complete"}), Seen.Names);
    // With a buffer of 4096 a chunk holds 4095 bytes, so 10000 bytes come as 4095 + 4095 + 1810.
    EXPECT_EQ(4095u, Seen.Texts[0].size());
    EXPECT_EQ(4095u, Seen.Texts[1].size());
    EXPECT_EQ(1810u, Seen.Texts[2].size());
    EXPECT_EQ("true", Seen.Successful);
    EXPECT_EQ("{\"returnValue\":10000}", Call(Reader, "{\"method\":\"getFileSize\"}"));
    EXPECT_EQ("{\"returnValue\":0}", Call(Reader, "{\"method\":\"getBytesLeft\"}"));
    // A reader runs once: its file stays open.
    EXPECT_EQ("{\"returnValue\":false}", Call(Reader, "{\"method\":\"start\"}"));
    // Gives the refused start a pass in which it could still fire something; the count must stay
    // at the five events from before.
    Interop_Process();
    EXPECT_EQ(5u, Seen.Names.size());
}

// The chunks joined are the file as python3 decodes it, whatever the buffer
// size: a NUL stays, a character cut by a chunk comes whole in the next,
// bytes that are no UTF-8 (a stray continuation, a surrogate, a character
// cut by the end of the file) are U+FFFD each.
TEST_F(TextFileTest, ChunksJoinedAreTheFileAsPythonDecodesIt) {
    // The first text needs its explicit length of 5, since a plain literal would end at the NUL.
    // The second holds characters of three, four and two bytes for the chunks to cut. The third
    // holds a byte that can't start a character, a stray continuation, a surrogate, an overlong
    // form and a character cut short.
    const std::string files[] = {
        std::string("ab\0cd", 5) + "\xe2\x82\xac" + "\"quote\" back\\slash\n\ttab\x01",
        "\xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9 end",
        "ok \xff \x80 \xed\xa0\x80 \xc0\xaf x \xe2\x82",
    };
    // A chunk is one byte smaller than the buffer, so size 2 leaves a single byte and a three-byte
    // character has to be gathered over several reads. Size 4 fits such a character exactly but
    // still cuts one of four bytes, and 4096 takes each file at once.
    const int sizes[] = {2, 3, 4, 5, 8, 4096};
    for (size_t f = 0; f < sizeof(files) / sizeof(files[0]); f++) {
        const std::string path = Dir + "/text" + std::to_string(f);
        CoreTest_WriteFile(path, files[f]);
        // python3 decodes the whole file in one go, so no chunk border can affect the reference.
        // It writes through sys.stdout.buffer, which keeps the bytes free of newline or locale
        // conversion.
        const std::string expected = CoreTest_RunCommand(
            "python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1], \"rb\").read()"
            ".decode(\"utf-8\", \"replace\").encode(\"utf-8\"))' '" +
            path + "'");
        ASSERT_FALSE(expected.empty());
        for (int size : sizes) {
            SCOPED_TRACE(testing::Message() << "file " << f << " buffer " << size);
            Read(path, size);
            std::string joined;
            for (const std::string &text : Seen.Texts) joined += text;
            EXPECT_EQ(expected, joined);
            EXPECT_EQ("true", Seen.Successful);
        }
    }
}

TEST_F(TextFileTest, BufferSizesOutsideTheRangeAreRefused) {
    const std::string id = New("ORB.TextFileReader");
    EXPECT_EQ("{\"returnValue\":4096}", Call(id, "{\"method\":\"getBufferSize\"}"));
    struct Case {
        const char *Size;
        const char *Answer;
    } cases[] = {
        {"0", "false"},        {"1", "false"},       {"-5", "false"},
        {"16777217", "false"}, {"16777216", "true"}, {"2", "true"},
    };
    // All cases run on one reader, in order. The accepted range is 2 to 16777216 with both ends
    // included, and as 2 comes last it is the size that getBufferSize must report afterwards.
    for (const Case &c : cases)
        EXPECT_EQ(
            std::string("{\"returnValue\":") + c.Answer + "}",
            Call(id, std::string("{\"method\":\"setBufferSize\",\"bufferSize\":") + c.Size + "}"))
            << c.Size;
    EXPECT_EQ("{\"returnValue\":2}", Call(id, "{\"method\":\"getBufferSize\"}"));
}

TEST_F(TextFileTest, AMissingOrUnnamedFileCompletesFalseWithoutStart) {
    // Read() expects setFileName to answer true for both names, the empty one included. The
    // failure therefore appears after the start, as a lone "Complete" with "successful" false.
    for (const std::string &name : {Dir + "/absent.txt", std::string()}) {
        SCOPED_TRACE(name);
        Read(name, 4096);
        EXPECT_EQ((std::vector<std::string>{"Complete"}), Seen.Names);
        EXPECT_EQ("false", Seen.Successful);
    }
}

TEST_F(TextFileTest, TheWriterCutsTheFileWhereItsTextEnds) {
    const std::string path = Dir + "/ten.txt";
    CoreTest_WriteFile(path, "0123456789");
    const std::string id = New("ORB.TextFileWriter");
    // Without an open file a write reports 0 bytes and a close reports false.
    EXPECT_EQ("{\"returnValue\":0}", Call(id, "{\"method\":\"write\",\"value\":\"abc\"}"));
    EXPECT_EQ("{\"returnValue\":false}", Call(id, "{\"method\":\"close\"}"));
    EXPECT_EQ("{\"returnValue\":true}",
              Call(id, "{\"method\":\"open\",\"fileName\":\"" + path + "\"}"));
    // A writer that already has a file open refuses a second open, even of the same path.
    EXPECT_EQ("{\"returnValue\":false}",
              Call(id, "{\"method\":\"open\",\"fileName\":\"" + path + "\"}"));
    // Not cut at the open: the old bytes are there until close.
    EXPECT_EQ("0123456789", CoreTest_ReadFile(path));
    EXPECT_EQ("{\"returnValue\":3}", Call(id, "{\"method\":\"write\",\"value\":\"abc\"}"));
    // The three bytes overwrite the start of the ten, and the close cuts the file at the position
    // behind them. Without that cut the file would read "abc3456789".
    EXPECT_EQ("{\"returnValue\":true}", Call(id, "{\"method\":\"close\"}"));
    EXPECT_EQ("abc", CoreTest_ReadFile(path));
}

}  // namespace
