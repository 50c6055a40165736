/*
 * Checks the plist reader and writer by loading small documents into a Dictionary, looking at the
 * resulting tree as JSON and at the captured log, and saving the tree again. The fixture binds one
 * Plist to one Dictionary and one log text, and the tests clear these between documents where
 * leftovers would matter. Saved files are compared byte for byte, loaded a second time, or given
 * to a python script that compares them with their source. The last test loads the same files by
 * two internal routes and requires equal results.
 */
#include "docs/plist.h"

#include <gtest/gtest.h>
#include <math.h>
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/docs_support.h"

class PlistTest : public CoreTest {
   protected:
    // The tree that List fills and saves. The top-level dict of a document is a child node of this
    // Dictionary, not the Dictionary itself, which is why tests that build a tree by hand first
    // add a dictionary or list to it.
    Dictionary *Root = nullptr;
    Plist *List = nullptr;
    std::string Dir;
    void SetUp() override {
        CoreTest::SetUp();
        Dictionary_Create(&Root);
        Plist_Create(&List);
        Plist_SetDictionary(List, Root);
        // From here on the Plist's messages are appended to LogText, which is passed as the
        // callback's context.
        Plist_SetPrintCallback(List, &LogText, DictTest_CaptureLine);
        Dir = CoreTest_TempDir("plist");
    }
    void TearDown() override {
        // The Plist goes first, while the Dictionary it is bound to still exists.
        Plist_Delete(&List);
        Dictionary_Delete(&Root);
        CoreTest::TearDown();
    }
    // Writes by length, so a text may hold any byte, and returns the full path for the load or
    // comparison that follows.
    std::string Write(const std::string &name, const std::string &text) {
        std::string path = Dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return path;
    }
    // Wraps a body in the XML header and plist element and loads it into an emptied Root. The
    // document stays behind as "in.plist", which the plistlib comparison uses as its source, until
    // the next call overwrites it.
    int32_t Load(const std::string &body) {
        Dictionary_Clear(Root);
        return Plist_LoadFile(
            List,
            Write("in.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>")
                .c_str());
    }
    // Grows for the whole test unless it is cleared, so messages can be searched for after a loop
    // over many documents.
    std::string LogText;
    std::string Log() { return LogText; }
};

TEST_F(PlistTest, ElementsAndTheirTypes) {
    // A failed load keeps what was read before the failure: the key without a value leaves
    // {"a":"x"}, and a refused integer leaves the dict that was already open. An empty plist
    // element is accepted and gives an empty tree.
    struct Row {
        const char *body;
        int32_t ok;
        const char *shape;  // the loaded tree as JSON
    } rows[] = {
        {"<dict><key>CFBundleVersion</key><string>1.2</string></dict>", 1,
         "{\"CFBundleVersion\":\"1.2\"}"},
        {"<dict><key>a</key><integer>0x10</integer><key>b</key><real>1.5</real></dict>", 1,
         "{\"a\":16,\"b\":1.5}"},
        {"<dict><key>l</key><array><string>a</string><integer>1</integer></array></dict>", 1,
         "{\"l\":[\"a\",1]}"},
        {"<dict><key>t</key><true/><key>f</key><false></false><key>e</key><string/>"
         "<key>e2</key><string></string></dict>",
         1, "{\"t\":true,\"f\":false,\"e\":\"\",\"e2\":\"\"}"},
        {"<dict><key>a</key><!-- c --><string>x</string></dict>", 1, "{\"a\":\"x\"}"},
        {"<dict><key>d</key><date>2020-01-01T00:00:00Z</date></dict>", 0, "{}"},
        {"<dict><key>i</key><integer></integer></dict>", 0, "{}"},
        {"<dict><key>r</key><real/></dict>", 0, "{}"},
        {"<dict><key>a</key><string>x</string><key>last</key></dict>", 0, "{\"a\":\"x\"}"},
        // Strings and keys keep every character; blanks between elements
        // are layout.
        {"<dict><key> a </key><string>\t b \n</string><key>s</key><string>   </string></dict>", 1,
         "{\" a \":\"\\t b \\n\",\"s\":\"   \"}"},
        {"\n <dict>\n\t<key>a</key> <!-- c -->\n\t<string>x</string>\n\t<key>l</key><array>\n"
         "</array>\n<key>d</key><dict> </dict><key>i</key><integer> 5 </integer>\n</dict>\n",
         1, "{\"a\":\"x\",\"l\":[],\"d\":{},\"i\":5}"},
        {"<dict><key></key><integer>1</integer></dict>", 1, "{\"\":1}"},
        // Integers of the 64-bit signed range only.
        {"<dict><key>max</key><integer>9223372036854775807</integer><key>min</key>"
         "<integer>-9223372036854775808</integer><key>h</key><integer>0x7FFFFFFFFFFFFFFF</integer>"
         "<key>n</key><integer> -12 </integer></dict>",
         1,
         "{\"max\":9223372036854775807,\"min\":-9223372036854775808,"
         "\"h\":9223372036854775807,\"n\":-12}"},
        {"<dict><key>i</key><integer>9223372036854775808</integer></dict>", 0, "{}"},
        {"<dict><key>i</key><integer>18446744073709551615</integer></dict>", 0, "{}"},
        {"<dict><key>i</key><integer>-9223372036854775809</integer></dict>", 0, "{}"},
        {"<dict><key>i</key><integer>0x8000000000000000</integer></dict>", 0, "{}"},
        {"<dict><key>i</key><integer>99999999999999999999999999</integer></dict>", 0, "{}"},
        // A sign before a hexadecimal integer is refused, as plistlib refuses it:
        // it once read "-0x10" as 16.
        {"<dict><key>i</key><integer>-0x10</integer></dict>", 0, "{}"},
        {"<dict><key>i</key><integer>+0x10</integer></dict>", 0, "{}"},
        {"<dict><key>i</key><integer>-0X0</integer></dict>", 0, "{}"},
        {"<dict><key>i</key><integer>-16</integer><key>h</key><integer>0X10</integer></dict>", 1,
         "{\"i\":-16,\"h\":16}"},
        // The top level is one dict.
        {"<array><string>a</string></array>", 0, ""},
        {"<string>a</string>", 0, ""},
        {"<dict/><dict/>", 0, ""},
        {"", 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(row.ok, Load(row.body));
        EXPECT_EQ(row.shape, DictTest_Write(Root));
    }
    // The messages of all the rows above are still in the log, so one search per kind of error is
    // enough after the loop.
    EXPECT_NE(std::string::npos, Log().find("Unsupported data type encountered [date]"));
    EXPECT_NE(std::string::npos, Log().find("Error while trying to parse plist"));
    EXPECT_NE(std::string::npos, Log().find("Integer out of range [18446744073709551615]"));
    EXPECT_NE(std::string::npos, Log().find("Invalid integer [-0x10]"));
    EXPECT_NE(std::string::npos, Log().find("Top level of a plist must be one dict [array]"));
    // This comes from the row with two dicts: the second one is the excess element, and neither
    // stays in the tree.
    EXPECT_NE(std::string::npos, Log().find("Top level of a plist must be one dict [dict]"));
    Dictionary_Clear(Root);
    // Well-formed XML with no plist element is refused with its own message.
    EXPECT_EQ(0, Plist_LoadFile(List, Write("x.plist", "<a>b</a>").c_str()));
    EXPECT_NE(std::string::npos, Log().find("Failed to find plist doctype ["));
    EXPECT_EQ(0, Plist_LoadFile(List, (Dir + "/missing.plist").c_str()));
}

// Pins indentation, header and key order down to the byte. Layout is four blanks per level, and a
// boolean is written as an opening and a closing tag on separate lines.
TEST_F(PlistTest, SavedLayoutIsExact) {
    ASSERT_EQ(1, Load("<dict><key>a</key><string>x</string><key>b</key><integer>2</integer>"
                      "<key>c</key><true/></dict>"));
    std::string path = Dir + "/out.plist";
    ASSERT_EQ(1, Plist_SaveFile(List, path.c_str()));
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "    <dict>\n"
        "        <key>a</key>\n"
        "        <string>x</string>\n"
        "        <key>b</key>\n"
        "        <integer>2</integer>\n"
        "        <key>c</key>\n"
        "        <true>\n"
        "        </true>\n"
        "    </dict>\n"
        "</plist>\n",
        CoreTest_ReadFile(path));
}

TEST_F(PlistTest, PlistlibFixtureRoundTrips) {
    if (!DocsTest_HasTool("python3"))
        GTEST_SKIP() << "python3 missing";
    std::string source = std::string(HOST_SOURCE_DIR) + "/tests/docs/data/sample.plist";
    std::string peer = std::string(HOST_SOURCE_DIR) + "/tools/peers/plist_peer.py";
    ASSERT_EQ(1, Plist_LoadFile(List, source.c_str()));
    char text[64];
    // The digits come back as they stand in the file, because a plain number keeps its text
    // instead of being printed from a double.
    ASSERT_EQ(1, Plist_GetString(List, "Pi", text, sizeof text));
    EXPECT_STREQ("3.141592653589793", text);
    // Dots in the path step down through nested dicts: Nested, then Inner, then the key Deep.
    ASSERT_EQ(1, Plist_GetString(List, "Nested.Inner.Deep", text, sizeof text));
    EXPECT_STREQ("x", text);
    std::string saved = Dir + "/saved.plist";
    ASSERT_EQ(1, Plist_SaveFile(List, saved.c_str()));
    // Starts as a failure, so a status that is not set cannot pass for the 0 expected below.
    int status = -1;
    std::string diff =
        DocsTest_Run("python3 '" + peer + "' '" + source + "' '" + saved + "'", &status);
    EXPECT_EQ(0, status) << diff;
    if (DocsTest_HasTool("xmllint")) {
        DocsTest_Run("xmllint --noout '" + saved + "' 2>&1", &status);
        EXPECT_EQ(0, status);
    }
    // Saved twice: the same bytes.
    Dictionary_Clear(Root);
    ASSERT_EQ(1, Plist_LoadFile(List, saved.c_str()));
    ASSERT_EQ(1, Plist_SaveFile(List, (saved + ".2").c_str()));
    // The first save may change the layout of the source, but its own output must be a fixed
    // point: loading and saving it gives the same bytes.
    EXPECT_EQ(CoreTest_ReadFile(saved), CoreTest_ReadFile(saved + ".2"));
    // A fixture with a date fails naming it.
    Dictionary_Clear(Root);
    // The result alone would not tell a date from a missing file, so the log is checked for the
    // type as well.
    EXPECT_EQ(0, Plist_LoadFile(
                     List, (std::string(HOST_SOURCE_DIR) + "/tests/docs/data/date.plist").c_str()));
    EXPECT_NE(std::string::npos, Log().find("Unsupported data type encountered [date]"));
}

TEST_F(PlistTest, RealsReadBackAsTheSameNumber) {
    // A plain number keeps its text; any other text is stored in a form
    // that a save writes and a load reads back to the same real.
    struct Row {
        std::string text;
        // The text expected in the tree after loading. "2.718281828459045x" is not a plain number,
        // so it is parsed and printed with 17 significant digits, ending in 0451, which is enough
        // to read back the same double.
        const char *stored;
        // The real expected for the text; HUGE_VAL stands for infinity, which "1e400" reaches by
        // overflowing a double.
        double value;
    } rows[] = {
        {"3.141592653589793", "3.141592653589793", 3.141592653589793},
        {"1e400", "1e400", HUGE_VAL},
        {"1.5x", "1.5", 1.5},
        {"2.718281828459045x", "2.7182818284590451", 2.718281828459045},
        {"inf", "1e999", HUGE_VAL},
        {"-Infinity", "-1e999", -HUGE_VAL},
        // NaN is kept as plistlib writes it.
        {"nan", "nan", NAN},
        {"-NaN", "nan", NAN},
        {"500e00000000111111111111111111111111111100000000000000000001610000000\x86", "1e999",
         HUGE_VAL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::string saved = Dir + "/real.plist";
        // Pass 0 loads the row's text and pass 1 loads the file that pass 0 saved. Both must give
        // the same stored text and value, so a form that changed on its way through a save would
        // fail in the second pass.
        for (int pass = 0; pass < 2; pass++) {
            if (pass == 0) {
                ASSERT_EQ(1, Load("<dict><key>r</key><real>" + row.text + "</real></dict>"));
            } else {
                Dictionary_Clear(Root);
                ASSERT_EQ(1, Plist_LoadFile(List, saved.c_str()));
            }
            char text[64];
            ASSERT_EQ(1, Plist_GetString(List, "r", text, sizeof text));
            EXPECT_STREQ(row.stored, text);
            double value = 0;
            // Reads the number past the Plist, from the children of Root's first node, which is
            // the top-level dict.
            ASSERT_EQ(1, Dictionary_GetFloat64(Root->Nodes.First->Child, "r", &value));
            // NaN reads as NaN, not as the 0 of the plain number reader.
            if (isnan(row.value)) {
                EXPECT_TRUE(isnan(value)) << value;
            } else {
                EXPECT_EQ(row.value, value);
            }
            // The file written in pass 0 is the input of pass 1, so the save has to come last in
            // the loop.
            ASSERT_EQ(1, Plist_SaveFile(List, saved.c_str()));
        }
    }
    // Set, an infinity is written so that it reads back as one.
    ASSERT_EQ(1, Load("<dict/>"));
    EXPECT_EQ(1, Plist_SetReal(List, "big", -HUGE_VAL));
    char text[64];
    ASSERT_EQ(1, Plist_GetString(List, "big", text, sizeof text));
    EXPECT_STREQ("-1e999", text);
}

// Setting an existing key can change its type or keep it, depending on the value. The JSON below
// shows the outcome for each pair, with new keys following the old ones.
TEST_F(PlistTest, KeyPathSetters) {
    ASSERT_EQ(1, Load("<dict><key>n</key><integer>5</integer><key>s</key><string>7</string>"
                      "<key>r</key><real>2.5</real><key>d</key><dict><key>x</key><string>1</"
                      "string></dict></dict>"));
    // A string replaces the integer 5 and its type too.
    EXPECT_EQ(1, Plist_SetString(List, "n", "five"));
    // The key held a string and stays one: the tree shows "12" in quotes, not the number 12.
    EXPECT_EQ(1, Plist_SetInteger(List, "s", 12));
    EXPECT_EQ(1, Plist_SetReal(List, "r", 3.141592653589793));
    // The path leads into the dict d, whose string x turns into a boolean.
    EXPECT_EQ(1, Plist_SetBoolean(List, "d.x", 1));
    // There is no dict named a, so this does not create one: the whole text "a.b" becomes a single
    // key at the top level.
    EXPECT_EQ(1, Plist_SetString(List, "a.b", "new"));
    EXPECT_EQ(1, Plist_SetInteger(List, "i", 9));
    EXPECT_EQ(1, Plist_SetReal(List, "half", 0.5));
    EXPECT_EQ(
        "{\"n\":\"five\",\"s\":\"12\",\"r\":3.1415926535897931,\"d\":{\"x\":true},"
        "\"a.b\":\"new\",\"i\":9,\"half\":0.5}",
        DictTest_Write(Root));
    char text[8];
    EXPECT_EQ(0, Plist_GetString(List, "missing", text, sizeof text));
    // A Plist without a Dictionary has nowhere to store or read values, so setting and saving both
    // return 0.
    Plist *unbound = nullptr;
    Plist_Create(&unbound);
    EXPECT_EQ(0, Plist_SetString(unbound, "a", "b"));
    EXPECT_EQ(0, Plist_SaveFile(unbound, (Dir + "/u.plist").c_str()));
    Plist_Delete(&unbound);
}

TEST_F(PlistTest, UnsupportedTreeFailsTheSaveAndKeepsTheFile) {
    struct Row {
        bool list;  // the top level a list instead of a dictionary
        const char *line;
    } rows[] = {
        {false, "Unsupported data type encountered [1]"},
        {true, "Top level of a plist must be one dict [array]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // The target exists before the save with content that no plist save would write, so any
        // change to it would show.
        std::string path = Write("keep.plist", "original");
        Dictionary_Clear(Root);
        Dictionary *top = nullptr;
        if (row.list) {
            Dictionary_AddList(Root, nullptr, &top, nullptr);
            Dictionary_AddString(top, nullptr, "b", nullptr);
        } else {
            // The trees are built through the Dictionary, since no document could load into them:
            // XML plists have no null, and the loader refuses a list at the top.
            Dictionary_AddDictionary(Root, nullptr, &top, nullptr);
            Dictionary_AddString(top, "a", "b", nullptr);
            Dictionary_AddNull(top, "n", nullptr);
        }
        EXPECT_EQ(0, Plist_SaveFile(List, path.c_str()));
        EXPECT_NE(std::string::npos, Log().find(row.line));
        EXPECT_EQ("original", CoreTest_ReadFile(path));
        // The directory holds the original and nothing else, so a refused save leaves no partial
        // file beside it.
        EXPECT_EQ(1u, DocsTest_ListDir(Dir).size());
    }
}

TEST_F(PlistTest, PlistlibReadsWhatIsSavedAsWhatWasLoaded) {
    // Loaded from a file plistlib reads, saved, and read by plistlib again:
    // the same values of the same types. plistlib, not xmllint: xmllint
    // accepts these files through their external DTD and proves nothing.
    if (!DocsTest_HasTool("python3"))
        GTEST_SKIP() << "python3 missing";
    std::string peer = std::string(HOST_SOURCE_DIR) + "/tools/peers/plist_peer.py";
    // Each body holds something a save could lose: entities that decode to other entities, empty
    // keys, blanks at the ends of strings, the integer limits and NaN. A carriage return must go
    // out as a reference, because XML parsers turn a raw one into a newline.
    const char *bodies[] = {
        // Text decoded from "&amp;": a save must not turn it into a reference.
        "<dict><key>s</key><string>Fish&amp;Chips;</string><key>k&amp;x;</key>"
        "<string>&amp;lt; &amp;#65; &amp;&amp;</string></dict>",
        "<dict><key></key><integer>1</integer><key>n</key><dict><key></key><true/></dict></dict>",
        "<dict><key> a </key><string>\t b \n</string><key>s</key><string>   </string>"
        "<key>cr</key><string>a&#13;b&#13;</string><key>\n</key><string> </string></dict>",
        "<dict><key>max</key><integer>9223372036854775807</integer><key>min</key>"
        "<integer>-9223372036854775808</integer><key>hex</key><integer>0x10</integer></dict>",
        "<dict><key>n</key><real>nan</real><key>l</key><array><real>nan</real></array></dict>",
    };
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        ASSERT_EQ(1, Load(body)) << Log();
        // Load has just written this file, so the script compares the save with the very document
        // it came from.
        std::string source = Dir + "/in.plist";
        std::string saved = Dir + "/saved.plist";
        ASSERT_EQ(1, Plist_SaveFile(List, saved.c_str()));
        int status = -1;
        std::string diff =
            DocsTest_Run("python3 '" + peer + "' '" + source + "' '" + saved + "' 2>&1", &status);
        EXPECT_EQ(0, status) << diff << CoreTest_ReadFile(saved);
    }
    // An empty key set through the Dictionary is written as one.
    Dictionary_Clear(Root);
    Dictionary *top = nullptr;
    Dictionary_AddDictionary(Root, nullptr, &top, nullptr);
    Dictionary_AddInt64(top, "", 1, nullptr);
    std::string saved = Dir + "/empty-key.plist";
    ASSERT_EQ(1, Plist_SaveFile(List, saved.c_str()));
    // Written by hand, as this tree came from no file that could serve as the source of the
    // comparison.
    std::string expected =
        Write("expected.plist", "<plist><dict><key></key><integer>1</integer></dict></plist>");
    int status = -1;
    std::string diff =
        DocsTest_Run("python3 '" + peer + "' '" + expected + "' '" + saved + "' 2>&1", &status);
    EXPECT_EQ(0, status) << diff << CoreTest_ReadFile(saved);
}

// A Dictionary nobody watches is read in place; one with a callback is read
// through a separate XML tree. Both give the same result, tree and log.
TEST_F(PlistTest, ReadInPlaceMatchesReadThroughAnXmlTree) {
    const std::string longKey(130, 'k');
    // Valid and broken documents are mixed without expected results, because what counts is that
    // both ways of reading agree, on failures and their messages too.
    const std::string bodies[] = {
        "<dict><key>a</key><string>x &amp; &#65;</string><key>c</key>"
        "<string><![CDATA[<raw>]]></string></dict>",
        "<dict><key>l</key><array><array><integer>1</integer><real>2.50</real></array>"
        "<dict/><true/><string/></array><key>e</key><dict></dict></dict>",
        "<!-- top --><dict>\n <key>a</key>\n <!-- c -->\n <integer> 7 </integer>\n</dict>\n ",
        "<dict><key>k</key><string>x</strin></dict>",
        "<dict><key>k</key><string a=\"1\">x</string></dict>",
        "<dict><array><key>in</key><string>list</string></array></dict>",
        "<dict><key>k</key><string>x</string><key>" + longKey + "</key><integer>1</integer></dict>",
        "<dict><key>k</key><real>1e999</real><key>n</key><real>nan</real></dict>",
        "<dict><key>a</key><dict><key>b</key><date>x</date></dict></dict>",
        "<dict><key>a</key><integer>x</integer></dict>",
        "<dict> text </dict>",
        "<dict><key>k</key><array> x </array></dict>",
        "<DICT></DICT>",
        "<dict/> <!-- after -->",
    };
    // Collects the bodies, the fuzz corpus and the data files as paths, so that one loop treats
    // them all alike. A file added to either folder takes part without a change here.
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizeof bodies / sizeof bodies[0]; i++)
        paths.push_back(
            Write("body" + std::to_string(i) + ".plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\">" + bodies[i] + "</plist>"));
    // The fuzzer's seeds and the fixtures, as files.
    for (const char *folder : {"/fuzz/corpus/plist", "/tests/docs/data"}) {
        std::string dir = std::string(HOST_SOURCE_DIR) + folder;
        DIR *listing = opendir(dir.c_str());
        ASSERT_NE(nullptr, listing) << dir;
        for (struct dirent *entry; (entry = readdir(listing)) != nullptr;) {
            std::string name = entry->d_name;
            // The second character tells the folders apart: 'f' is the fuzz corpus, where any file
            // name is taken, while the data folder gives only names containing ".plist". Names
            // with a leading dot are passed over, "." and ".." among them.
            if (name[0] != '.' && (folder[1] == 'f' || name.find(".plist") != std::string::npos))
                paths.push_back(dir + "/" + name);
        }
        closedir(listing);
    }
    // Does nothing when called. Having a callback set is what moves the loader to the separate XML
    // tree.
    auto watch = [](Dictionary *, DictionaryNode *, void *, const char *, const char *, int32_t) {};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        LogText.clear();
        Dictionary_Clear(Root);
        int32_t inPlace = Plist_LoadFile(List, path.c_str());
        // Copied now, because the second load reuses both Root and LogText.
        std::string inPlaceShape = DictTest_Write(Root), inPlaceLog = Log();
        LogText.clear();
        Dictionary_Clear(Root);
        // Set after the clear and removed right after the load, so the next path's first load
        // finds an unwatched Dictionary again.
        Dictionary_SetValueCallback(Root, nullptr, watch);
        int32_t translated = Plist_LoadFile(List, path.c_str());
        Dictionary_SetValueCallback(Root, nullptr, nullptr);
        EXPECT_EQ(translated, inPlace);
        EXPECT_EQ(DictTest_Write(Root), inPlaceShape);
        EXPECT_EQ(Log(), inPlaceLog);
        // Texts on the heap instead of the string pool: the same, freed one by one.
        Dictionary *heap = nullptr;
        Dictionary_Create(&heap);
        // Set while the Dictionary is still empty, so the texts of this load are all stored the
        // same way.
        Dictionary_SetUseStringPool(heap, 0);
        Plist_SetDictionary(List, heap);
        EXPECT_EQ(inPlace, Plist_LoadFile(List, path.c_str()));
        EXPECT_EQ(inPlaceShape, DictTest_Write(heap));
        // List is bound to Root again before heap is deleted, so it does not keep a pointer to a
        // freed Dictionary into the next round.
        Plist_SetDictionary(List, Root);
        Dictionary_Delete(&heap);
    }
}
