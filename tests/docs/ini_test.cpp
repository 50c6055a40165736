/*
 * Feeds INI text to the reader and checks the tree it builds, the messages it logs and the bytes
 * the writer gives back. The fixture binds one Dictionary to one Ini, so a load fills the tree
 * that a later save writes out, and some tests edit that tree by hand in between. Text goes
 * through real files in a temporary folder, because reader and writer take paths. Loading adds to
 * what the tree already holds, so the tree must be cleared where a test needs a fresh start; the
 * log buffer likewise keeps earlier messages until it is cleared.
 */
#include "docs/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "support/core_fixture.h"
#include "support/docs_support.h"

class IniTest : public CoreTest {
   protected:
    Dictionary *Root = nullptr;
    Ini *Doc = nullptr;
    std::string Dir;
    std::string LogText;
    void SetUp() override {
        CoreTest::SetUp();
        Dictionary_Create(&Root);
        Ini_Create(&Doc);
        Ini_SetDictionary(Doc, Root);
        Ini_SetPrintCallback(Doc, &LogText, DictTest_CaptureLine);
        Dir = CoreTest_TempDir("ini");
    }
    void TearDown() override {
        // The Ini goes before the Dictionary it was bound to in SetUp.
        Ini_Delete(&Doc);
        Dictionary_Delete(&Root);
        CoreTest::TearDown();
    }
    // Binary mode keeps CR and LF exactly as given. A second call with the same name replaces the
    // file, so a test that needs two inputs at once must name one of them.
    std::string Put(const std::string &text, const std::string &name = "in.ini") {
        std::string path = Dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    // Clears tree and log first, so a result comes from this text alone. A test that wants to add
    // to a filled tree has to call Ini_LoadFile itself.
    int32_t Load(const std::string &text) {
        Dictionary_Clear(Root);
        LogText.clear();
        return Ini_LoadFile(Doc, Put(text).c_str());
    }
    // A failed save also gives "", so pass ok where failure and an empty file must be told apart.
    // The output stays in out.ini, which some tests read again by path.
    std::string Saved(int32_t *ok = nullptr) {
        std::string path = Dir + "/out.ini";
        int32_t result = Ini_SaveFile(Doc, path.c_str());
        if (ok != nullptr)
            *ok = result;
        return result ? CoreTest_ReadFile(path) : "";
    }
};

TEST_F(IniTest, ReadingTable) {
    struct Row {
        std::string text;
        // A bad line ends the load with 0, but what came before it stays: "a=1", then "[s", then
        // "b=2" leaves a and no b.
        int32_t ok;
        const char *shape;  // the tree as JSON
        const char *log;    // a message that must be logged, or ""
    } rows[] = {
        {"name=x\n[s]\nk=1\n", 1, "\"name\":\"x\",\"s\":{\"k\":\"1\"}", ""},
        {"key = value\n", 1, "\"key \":\" value\"", ""},
        {"p=E:\\\\new\\\\tab\n", 1, "\"p\":\"E:\\\\new\\\\tab\"", ""},
        {"path=E:\\new\n", 1, "\"path\":\"E:\\new\"", ""},
        {"a=\\\\n\\t\\:\\;\\x\n", 1, "\"a\":\"\\\\n\\t:;\\\\x\"", ""},
        {"k=\n=v\n", 1, "\"k\":\"\"", ""},
        {"   \n", 0, "", "Malformed key/value pair format [    @ Line 1]"},
        {"[s]\nk=1\n[t]\nj=2\n[s]\nm=3\n", 1, "\"s\":{\"k\":\"1\",\"m\":\"3\"},\"t\":{\"j\":\"2\"}",
         ""},
        {"[s]x\nk=1\nk=2\n", 1, "\"s\":{\"k\":\"1\",\"k\":\"2\"}", ""},
        {"a=1\n\n\r\n[s\nb=2\n", 0, "\"a\":\"1\"", "Malformed section header [[s @ Line 2]"},
        {"a=1\n\nb=2\nnoequals\n", 0, "\"a\":\"1\",\"b\":\"2\"",
         "Malformed key/value pair format [noequals @ Line 3]"},
        {"; top\n[s]\n;inner\nk=;v\n", 1, "\";\":\"; top\",\"s\":{\";\":\";inner\",\"k\":\";v\"}",
         ""},
        {"a=1\r\nb=2", 1, "\"a\":\"1\",\"b\":\"2\"", ""},
        {"a=1\n;c\n[a]\nk=2\n[;]\nj=3\n", 1,
         "\"a\":\"1\",\";\":\";c\",\"a\":{\"k\":\"2\"},\";\":{\"j\":\"3\"}", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.ok, Load(row.text));
        EXPECT_EQ(row.shape, DictTest_Write(Root));
        // An empty log column means the log is not looked at, not that it must be empty.
        if (row.log[0] != 0) {
            EXPECT_NE(std::string::npos, LogText.find(row.log)) << LogText;
        }
    }
}

TEST_F(IniTest, SectionNamesPastTheKeyLimitAreLookedUpCut) {
    // Both names are stored cut to the same key: one section, which reads
    // back from its save and saves the same.
    std::string stem(DICTIONARY_MAXKEYLENGTH, 's');
    // The two names differ only in the character past the limit. The [t] between them makes the
    // reader look the second name up again instead of just staying in the current section.
    ASSERT_EQ(1, Load("[" + stem + "a]\nk=1\n[t]\n[" + stem + "b]\nj=2\n"));
    EXPECT_EQ("\"" + stem + "\":{\"k\":\"1\",\"j\":\"2\"},\"t\":{}", DictTest_Write(Root));
    std::string first = Saved();
    ASSERT_EQ(1, Load(first));
    EXPECT_EQ(first, Saved());
}

TEST_F(IniTest, SectionsAlreadyBoundAreContinued) {
    // A file loaded into a tree that has a section of that name adds to the
    // first one; a root key of the name stays a key.
    ASSERT_EQ(1, Load("s=root\n[s]\na=1\n[s]\nb=2\n"));
    LogText.clear();
    // Called directly because Load would clear the tree this file must add to.
    ASSERT_EQ(1, Ini_LoadFile(Doc, Put("[s]\nc=3\n[t]\nd=4\n[t]\ne=5\n").c_str()));
    EXPECT_EQ(
        "\"s\":\"root\",\"s\":{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"},"
        "\"t\":{\"d\":\"4\",\"e\":\"5\"}",
        DictTest_Write(Root));
}

TEST_F(IniTest, LongestLine) {
    // 2 bytes of "k=" and 4095 of value make 4097, the longest line the reader takes, its line end
    // not counted.
    std::string line4097 = "k=" + std::string(4095, 'v');
    EXPECT_EQ(1, Load("a=1\n\n" + line4097 + "\n"));
    const char *value = nullptr;
    Dictionary_GetStringPtr(Root, "k", &value);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(4095u, strlen(value));
    EXPECT_EQ(0, Load("a=1\n\n" + line4097 + "v\n"));
    EXPECT_NE(std::string::npos, LogText.find("Line too long [4098 @ Line 2]")) << LogText;

    // A line the reader takes can grow when written (a backslash that
    // starts no escape is written as an escaped one): past the limit the
    // save fails and the file stays, at the limit it reads back.
    std::string path = Put("original", "kept.ini");
    auto unknownEscapes = [](int count) {
        std::string text;
        for (int i = 0; i < count; i++) text += "\\x";
        return text;
    };
    // "\x" is two bytes read and three written: 2 + 3 * 1366 > 4097.
    ASSERT_EQ(1, Load("k=" + unknownEscapes(1366) + "\n"));
    EXPECT_EQ(0, Ini_SaveFile(Doc, path.c_str()));
    EXPECT_EQ("original", CoreTest_ReadFile(path));
    EXPECT_NE(std::string::npos, LogText.find("Unable to write line longer than 4097 [k]"))
        << LogText;
    // 2 + 3 * 1365 is exactly 4097 once written, so this save must succeed where one more escape
    // failed.
    ASSERT_EQ(1, Load("k=" + unknownEscapes(1365) + "\n"));
    ASSERT_EQ(1, Ini_SaveFile(Doc, path.c_str()));
    EXPECT_EQ(4097u + 4, CoreTest_ReadFile(path).size());  // with CRLF and the blank line
    EXPECT_EQ(1, Ini_LoadFile(Doc, path.c_str()));
}

TEST_F(IniTest, WriterLayout) {
    ASSERT_EQ(1, Load("name=x\n[s]\nk=1\n"));
    EXPECT_EQ("name=x\r\n\r\n[s]\r\nk=1\r\n\r\n", Saved());
    // Escapes round trip; a Null writes null, Booleans true and false.
    Dictionary_Clear(Root);
    Dictionary *s = nullptr;
    Dictionary_AddDictionary(Root, "s", &s, nullptr);
    Dictionary_AddString(s, "p", "E:\\new\\tab", nullptr);
    Dictionary_AddString(s, "m", "a\tb\r\nc;d:e", nullptr);
    Dictionary_AddString(s, "key\nwith\\", "v", nullptr);
    Dictionary_AddNull(s, "n", nullptr);
    Dictionary_AddBoolean(s, "b", 1, nullptr);
    std::string text = Saved();
    EXPECT_EQ(
        "[s]\r\np=E:\\\\new\\\\tab\r\nm=a\\tb\\r\\nc;d:e\r\nkey\\nwith\\\\=v\r\nn=null\r\nb="
        "true\r\n\r\n",
        text);
    std::string before = DictTest_Write(Root);
    ASSERT_EQ(1, Load(text));
    // The file carries no types, so the Null and the Boolean come back as the strings "null" and
    // "true".
    EXPECT_EQ(
        "{\"s\":{\"p\":\"E:\\\\new\\\\tab\",\"m\":\"a\\tb\\r\\nc;d:e\",\"key\\nwith\\\\\":\"v\","
        "\"n\":\"null\",\"b\":\"true\"}}",
        "{" + DictTest_Write(Root) + "}");
    if (DocsTest_HasTool("od")) {
        // od -c gives each byte four columns, so a CR directly followed by LF shows as "\r", two
        // blanks and "\n".
        std::string dump = DocsTest_Run("od -c '" + Dir + "/out.ini'");
        EXPECT_NE(std::string::npos, dump.find("\\r  \\n")) << dump;
    }
}

TEST_F(IniTest, UnwritableKeysFailAndKeepTheFile) {
    // Read back, these would mean something else: "a=b" would end at its "=", "[a" would open a
    // section and ";a" would be a comment line.
    const char *keys[] = {"a=b", "[a", ";a"};
    std::string path = Put("keep=1\r\n", "keep.ini");
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        Dictionary_Clear(Root);
        Dictionary_AddString(Root, key, "v", nullptr);
        EXPECT_EQ(0, Ini_SaveFile(Doc, path.c_str())) << DictTest_Write(Root);
        EXPECT_EQ("keep=1\r\n", CoreTest_ReadFile(path));
    }
    const char *sections[] = {"a]b", "a\nb", "a\rb"};
    for (const char *section : sections) {
        Dictionary_Clear(Root);
        Dictionary_AddDictionary(Root, section, nullptr, nullptr);
        EXPECT_EQ(0, Ini_SaveFile(Doc, path.c_str()));
        EXPECT_EQ("keep=1\r\n", CoreTest_ReadFile(path));
    }
    // The refused saves must leave no temporary file beside keep.ini.
    EXPECT_EQ(1u, DocsTest_ListDir(Dir).size());
    EXPECT_NE(std::string::npos, LogText.find("Unable to write key [a=b]")) << LogText;
    Dictionary_Clear(Root);
    EXPECT_EQ(0, Ini_SaveFile(Doc, (Dir + "/none/x.ini").c_str()));
    EXPECT_NE(std::string::npos, LogText.find("Unable to open file (")) << LogText;
    EXPECT_EQ(0, Ini_LoadFile(Doc, (Dir + "/missing.ini").c_str()));
}

TEST_F(IniTest, OneValueChangeChangesOneLine) {
    // This text already has the writer's own layout, with CRLF line ends and an empty line after
    // each block; otherwise the save would change more than the edited line.
    std::string original =
        "; settings\r\ntop=1\r\nempty=\r\n\r\n[server]\r\n; the host name\r\nhost=a.example\r\n"
        "port=80\r\nspare=\r\n\r\n[client]\r\n;\r\nname=x y\r\n\r\n";
    std::string path = Put(original, "doc.ini");
    ASSERT_EQ(1, Ini_LoadFile(Doc, path.c_str()));
    Dictionary *server = nullptr;
    ASSERT_EQ(1, Dictionary_GetDictionary(Root, "server", &server));
    Dictionary_SetString(server, "port", "%s", "8080");
    ASSERT_EQ(1, Ini_SaveFile(Doc, path.c_str()));
    std::string changed = CoreTest_ReadFile(path);
    std::string expected = original;
    expected.replace(expected.find("port=80"), 7, "port=8080");
    EXPECT_EQ(expected, changed);
    if (DocsTest_HasTool("diff")) {
        std::string before = Put(original, "before.ini");
        std::string out = DocsTest_Run("diff '" + before + "' '" + path + "'");
        // port=80 is the eighth line of the file, counting the comments and the empty line, hence
        // 8c8.
        EXPECT_EQ("8c8\n< port=80\r\n---\n> port=8080\r\n", out);
    }
}

TEST_F(IniTest, ConfigparserReadsGeneratedFilesAlike) {
    std::string folder = std::string(HOST_SOURCE_DIR) + "/tests/docs/data/ini";
    int files = 0;
    for (const std::string &name : DocsTest_ListDir(folder)) {
        // The length test must come first: size() - 4 would wrap round for a shorter name and
        // substr would throw.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".ini")
            continue;
        SCOPED_TRACE(name);
        files++;
        Dictionary_Clear(Root);
        ASSERT_EQ(1, Ini_LoadFile(Doc, (folder + "/" + name).c_str()));
        std::string ours;
        DictionaryNode *section = nullptr;
        for (Dictionary_GetFirstNode(Root, &section); section != nullptr; section = section->Next) {
            DictionaryNode *key = nullptr;
            for (Dictionary_GetFirstNode(section->Child, &key); key != nullptr; key = key->Next) {
                // The reader stores comment lines under the key ";", and the expected lists hold
                // no comments.
                if (strcmp(key->Key, ";") == 0)
                    continue;
                const char *value = nullptr;
                Dictionary_GetNodeStringPtr(section->Child, key, &value);
                ours += std::string(section->Key) + "\t" + key->Key + "\t" + (value ? value : "") +
                        "\n";
            }
        }
        std::string expected =
            CoreTest_ReadFile(folder + "/" + name.substr(0, name.size() - 4) + ".expected");
        EXPECT_EQ(expected, ours);
        // The writer's file reads back to the same tree.
        std::string tree = DictTest_Write(Root);
        // Besides returning the text, this leaves out.ini behind for the load below. The second
        // save must then give the same bytes.
        std::string text = Saved();
        Dictionary_Clear(Root);
        ASSERT_EQ(1, Ini_LoadFile(Doc, (Dir + "/out.ini").c_str()));
        EXPECT_EQ(tree, DictTest_Write(Root));
        EXPECT_EQ(text, Saved());
    }
    // Without this, a missing or emptied data folder would let the test pass with nothing
    // compared.
    EXPECT_GE(files, 8);
}
