#include "docs/xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "support/core_fixture.h"
#include "support/docs_support.h"

class XmlTest : public CoreTest {
   protected:
    Dictionary *Root = nullptr;
    void SetUp() override {
        CoreTest::SetUp();
        Dictionary_Create(&Root);
    }
    void TearDown() override {
        Dictionary_Delete(&Root);
        CoreTest::TearDown();
    }
    // The tree as JSON text: keys, order and types in one line.
    std::string Shape() { return DictTest_Write(Root); }
    std::string Parsed(const std::string &text) {
        EXPECT_EQ(1, DocsTest_XmlParse(Root, text)) << text;
        return Shape();
    }
};

TEST_F(XmlTest, MappingTable) {
    struct Row {
        const char *text;
        const char *shape;    // the tree as JSON
        const char *written;  // compact output; nullptr when the write must fail
    } rows[] = {
        {"<a x=\"1\">hi</a>", "\"a\":{\"-x\":\"1\",\"#text\":\"hi\"}", "<a x=\"1\">hi</a>"},
        {"<a>hi</a>", "\"a\":\"hi\"", "<a>hi</a>"},
        {"<a></a>", "\"a\":{}", "<a></a>"},
        {"<a/><a />", "\"a\":{},\"a\":{}", "<a></a><a></a>"},
        {"<r><i>1</i><i>2</i></r>", "\"r\":{\"i\":\"1\",\"i\":\"2\"}", "<r><i>1</i><i>2</i></r>"},
        {"<a>x<b/>y</a>", "\"a\":{\"#text\":\"x\",\"b\":{},\"#text\":\"y\"}", "<a>x<b></b>y</a>"},
        {"<a>  hello world \n</a>", "\"a\":\"hello world\"", "<a>hello world</a>"},
        // References: the five entities and numeric ones decoded, others kept.
        {"<a>&amp;</a>", "\"a\":\"&\"", "<a>&amp;</a>"},
        {"<a>&lt;&gt;&quot;&apos;&#65;&#x42;&#xe9;</a>", "\"a\":\"<>\\\"'AB\\u00E9\"",
         "<a>&lt;&gt;\"'AB\xc3\xa9</a>"},
        // Every '&' is written escaped: a kept "&name;" and a decoded one are
        // the same text, and an undeclared entity is not well-formed.
        {"<a>&nbsp;&#0;&bogus</a>", "\"a\":\"&nbsp;&#0;&bogus\"",
         "<a>&amp;nbsp;&amp;#0;&amp;bogus</a>"},
        {"<b>&amp;x;</b>", "\"b\":\"&x;\"", "<b>&amp;x;</b>"},
        // A carriage return is written as a reference: readers turn one
        // written as it is into a line feed.
        {"<a>x&#13;y&#13;&#10;z</a>", "\"a\":\"x\\ry\\r\\nz\"", "<a>x&#13;y&#13;\nz</a>"},
        {"<a k=\"&amp;x;\" n=\"&x;\"/>", "\"a\":{\"-k\":\"&x;\",\"-n\":\"&x;\"}",
         "<a k=\"&amp;x;\" n=\"&amp;x;\"></a>"},
        {"<a>&#6a;&#X41;</a>", "\"a\":\"&#6a;&#X41;\"", "<a>&amp;#6a;&amp;#X41;</a>"},
        {"<a t=\"x&amp;y&lt;\">v</a>", "\"a\":{\"-t\":\"x&y<\",\"#text\":\"v\"}",
         "<a t=\"x&amp;y&lt;\">v</a>"},
        // Mismatched closing tag: an unnamed String that cannot be written.
        {"<r><a>x</b></r>", "\"r\":{\"\":\"x\"}", nullptr},
        {"<input disabled>", "\"input\":{\"-disabled\":null}", "<input disabled></input>"},
        // Blanks around '=' as XML allows them.
        {"<a x = \"1\">", "\"a\":{\"-x\":\"1\"}", "<a x=\"1\"></a>"},
        {"<a x\n=\t'1' y =2 z w= \"3\" v =>t</a>",
         "\"a\":{\"-x\":\"1\",\"-y\":\"2\",\"-z\":null,\"-w\":\"3\",\"-v\":\"\",\"#text\":\"t\"}",
         "<a x=\"1\" y=\"2\" z w=\"3\" v=\"\">t</a>"},
        {"<a x = \"1\" />", "\"a\":{\"-x\":\"1\"}", "<a x=\"1\"></a>"},
        {"<?xml version = \"1.0\" ?>", "\"?xml\":{\"-version\":\"1.0\",\"-?\":null}",
         "<?xml version=\"1.0\"?>"},
        {"<?xml version=\"1.0\"?><a/>", "\"?xml\":{\"-version\":\"1.0\",\"-?\":null},\"a\":{}",
         "<?xml version=\"1.0\"?><a></a>"},
        // The '?' closing a declaration is its own word wherever it stands.
        {"<?pi?>", "\"?pi\":{\"-?\":null}", "<?pi?>"},
        {"<?pi data?>", "\"?pi\":{\"-data\":null,\"-?\":null}", "<?pi data?>"},
        {"<?pi v=1?>", "\"?pi\":{\"-v\":\"1\",\"-?\":null}", "<?pi v=\"1\"?>"},
        {"<!x y?>", "\"!x\":{\"-y?\":null}", "<!x y?>"},
        {"<!x ?>", "\"!x\":{\"-?\":null}", "<!x ?>"},
        // Apostrophes quote values like quotation marks.
        {"<a x='a b' y=\"it's\"/>", "\"a\":{\"-x\":\"a b\",\"-y\":\"it's\"}",
         "<a x=\"a b\" y=\"it's\"></a>"},
        {"<a q='say \"hi\"'/>", "\"a\":{\"-q\":\"say \\\"hi\\\"\"}",
         "<a q=\"say &quot;hi&quot;\"></a>"},
        // Comments and CDATA are read whole.
        {"<a><!-- x > y <b> --></a>", "\"a\":{\"!--\":\" x > y <b> \"}",
         "<a><!-- x > y <b> --></a>"},
        {"<a><![CDATA[ <b> & ]] ]]></a>", "\"a\":\" <b> & ]] \"",
         "<a>&#32;&lt;b&gt; &amp; ]]&#32;</a>"},
        {"<!DOCTYPE html><html lang=en>t</html>",
         "\"!DOCTYPE\":{\"-html\":null},\"html\":{\"-lang\":\"en\",\"#text\":\"t\"}",
         "<!DOCTYPE html><html lang=\"en\">t</html>"},
        {"<a x=1>t</a>", "\"a\":{\"-x\":\"1\",\"#text\":\"t\"}", "<a x=\"1\">t</a>"},
        {"<a\n  x=\"1\"\n  y=\"2\"/>", "\"a\":{\"-x\":\"1\",\"-y\":\"2\"}",
         "<a x=\"1\" y=\"2\"></a>"},
        {"stray < text <a>1</a>", "\"#text\":\"stray\",\"text\":{\"-<a\":null,\"#text\":\"1\"}",
         nullptr},
        // Text next to a CDATA section is one run; text at either end is kept.
        {"\xef\xbb\xbf<a>x <![CDATA[y]]> z</a>tail",
         "\"#text\":\"\\uFEFF\",\"a\":\"xyz\",\"#text\":\"tail\"", "\xef\xbb\xbf<a>xyz</a>tail"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.shape, Parsed(row.text));
        int32_t ok = 0;
        std::string written = DocsTest_XmlWrite(Root, false, &ok);
        EXPECT_EQ(row.written != nullptr, ok == 1);
        if (row.written != nullptr) {
            EXPECT_EQ(row.written, written);
            // Written text reads back to the same tree.
            EXPECT_EQ(row.shape, Parsed(written));
        }
    }
}

TEST_F(XmlTest, WhatIsWrittenReadsBackAndWritesTheSame) {
    // Malformed inputs whose trees the writer once wrote in a form that read
    // back differently. The writer either refuses the tree or its text reads
    // back to a tree that writes the same text.
    struct Row {
        std::string text;
        const char *shape;
        bool writable;
    } rows[] = {
        // A '?' after an element name joined the name when written.
        {"<\"UTF-8\"?>", "\"UTF-8\":{\"-?\":null}", true},
        {"<a ?>x</a>", "\"a\":{\"-?\":null,\"#text\":\"x\"}", true},
        // A declaration word beginning with '?' joined the word before it.
        {"<?a b ?c>", "\"?a\":{\"-b\":null,\"-?c\":null}", true},
        // Declaration names that read back as a comment or as two words.
        {"<\"!--\"2\x14", "\"!--\":{}", false},
        {"/<\"!--k\"x", "\"#text\":\"/\",\"!--k\":{}", false},
        {"<\"!a b\">", "\"!a b\":{}", false},
        // A declaration word holding a blank or '>' (a quoted word keeps its marks).
        {"<?a \"b c\" 'd>e'?>", "\"?a\":{\"-\\\"b c\\\"\":null,\"-'d>e'\":null,\"-?\":null}", true},
        {"<?a x=\"1\" ?\"y\"?>", nullptr, true},
        // An element called like text read back as text.
        {"<#text>= >A>", "\"#text\":{\"#text\":\"= >A>\"}", false},
        // An element whose only member is an element named like text is no text.
        {std::string("<p><#text\0></x></p>", 19), "\"p\":{\"#text\":{}}", false},
        // An apostrophe in a name would begin a quoted word.
        {"<a b'c/>", "\"a\":{\"-b'c\":null}", false},
        // A value without a name after a word would read back as that
        // word's value.
        {std::string("<?=\x8d \0=>", 8), "\"?\":{\"-\\uFFFD\":null,\"-\":\"\"}", false},
        {"<?a b =\"v\" =\"w\"?>", "\"?a\":{\"-b\":\"v\",\"-\":\"w\",\"-?\":null}", false},
        // A '?' with words after it is written apart from the word before.
        {"<?a ? b>", "\"?a\":{\"-?\":null,\"-b\":null}", true},
        // Names and words at and past the key limit: cut once when read, then
        // written and read back without being cut again.
        {"<?" + std::string(117, 'n') + " ?>", nullptr, true},
        {"<?" + std::string(118, 'n') + " ?>", nullptr, true},
        {"<?" + std::string(200, 'n') + " ?>", nullptr, true},
        {"<?a " + std::string(117, 'w') + " ?>", nullptr, true},
        {"<?a " + std::string(118, 'w') + " ? x>", nullptr, true},
        {"<?a " + std::string(200, 'w') + " ? x>", nullptr, true},
        {"<!" + std::string(200, 'n') + " ?>", nullptr, true},
        {"<!a \"" + std::string(116, 'q') + "\" ?>", nullptr, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::string shape = Parsed(row.text);
        if (row.shape != nullptr) {
            EXPECT_EQ(row.shape, shape);
        }
        for (bool indented : {false, true}) {
            int32_t ok = 0;
            std::string first = DocsTest_XmlWrite(Root, indented, &ok);
            EXPECT_EQ(row.writable, ok == 1) << first;
            if (ok != 1)
                continue;
            Parsed(first);
            EXPECT_EQ(first, DocsTest_XmlWrite(Root, indented, &ok));
            EXPECT_EQ(1, ok);
            Parsed(row.text);
        }
    }
}

TEST_F(XmlTest, FailuresMarkTheStream) {
    struct Row {
        std::string text;
        int32_t error;
    } rows[] = {
        {"", XML_ERROR_EMPTY},
        {std::string(30 * 3, ' '), XML_ERROR_NONE},
        {"<!DOCTYPE x [ <!ENTITY a \"b\"> ]><x/>", XML_ERROR_SUBSET},
        {"<" + std::string(319, 'n') + ">", XML_ERROR_NAME},
        {"<?" + std::string(318, 'n') + "?>", XML_ERROR_NAME},
        {"<" + std::string(318, 'n') + "/>", XML_ERROR_NONE},
    };
    std::string nested30, nested31;
    for (int i = 0; i < 30; i++) nested30 += "<e>";
    nested31 = nested30 + "<e>";
    std::vector<Row> all(std::begin(rows), std::end(rows));
    all.push_back({nested30 + "x", XML_ERROR_NONE});
    all.push_back({nested31 + "x", XML_ERROR_DEPTH});
    all.push_back({"<?a?>" + nested30, XML_ERROR_NONE});
    for (const Row &row : all) {
        SCOPED_TRACE(row.text);
        XML *xml = nullptr;
        Xml_Create(&xml);
        Xml_SetDictionary(xml, Root);
        MemoryStream *memory = nullptr;
        MemoryStream_Create(&memory);
        if (!row.text.empty())
            MemoryStream_AttachBuffer(memory, (void *)row.text.data(), (int32_t)row.text.size(),
                                      (int32_t)row.text.size());
        Stream *stream = nullptr;
        MemoryStream_GetStream(memory, &stream);
        EXPECT_EQ(row.error == 0 ? 1 : 0, Xml_ParseStream(xml, stream));
        int32_t error = -1;
        Xml_GetError(xml, &error);
        EXPECT_EQ(row.error, error);
        EXPECT_EQ(row.error == 0 ? 0 : XML_STREAMERROR, Stream_GetErrorCode(stream));
        if (row.error != 0) {
            EXPECT_EQ((uint32_t)row.error, Stream_GetErrorDetail(stream));
        }
        MemoryStream_Delete(&memory);
        Xml_Delete(&xml);
    }
}

TEST_F(XmlTest, LongNamesAreCutWhenStoredOrRefused) {
    // A name of up to 318 bytes (an attribute's with its "-") is read whole
    // and compared whole with its closing tag; it is stored under the key cut
    // to the Dictionary's length, which logs the cut. A longer name fails the
    // parse naming the limit: dropping it lost the element and all below it.
    struct Row {
        int32_t length;
        bool attribute;
        int32_t error;
    } rows[] = {
        {119, false, XML_ERROR_NONE}, {120, false, XML_ERROR_NONE},  {318, false, XML_ERROR_NONE},
        {319, false, XML_ERROR_NAME}, {5000, false, XML_ERROR_NAME}, {118, true, XML_ERROR_NONE},
        {317, true, XML_ERROR_NONE},  {318, true, XML_ERROR_NAME},
    };
    for (const Row &row : rows) {
        std::string name(row.length, 'n');
        std::string text = row.attribute ? "<r><a " + name + "=\"v\">t</a></r>"
                                         : "<r><" + name + ">t</" + name + "></r>";
        SCOPED_TRACE(text.substr(0, 16) + " " + std::to_string(row.length));
        std::string log;
        XML *xml = nullptr;
        Xml_Create(&xml);
        Xml_SetDictionary(xml, Root);
        Xml_SetPrintCallback(xml, &log, DictTest_CaptureLine);
        EXPECT_EQ(row.error == XML_ERROR_NONE ? 1 : 0,
                  Xml_ParseBuffer(xml, text.data(), (int32_t)text.size()));
        int32_t error = -1;
        Xml_GetError(xml, &error);
        Xml_Delete(&xml);
        EXPECT_EQ(row.error, error);
        if (row.error != XML_ERROR_NONE) {
            EXPECT_NE(std::string::npos, log.find("Name exceeds maximum length of 318 bytes"))
                << log;
            continue;
        }
        std::string key = (row.attribute ? "-" : "") + name;
        key.resize(std::min<size_t>(key.size(), DICTIONARY_MAXKEYLENGTH));
        std::string shape = row.attribute ? "\"r\":{\"a\":{\"" + key + "\":\"v\",\"#text\":\"t\"}}"
                                          : "\"r\":{\"" + key + "\":\"t\"}";
        EXPECT_EQ(shape, Shape());
        int32_t ok = 0;
        std::string written = DocsTest_XmlWrite(Root, false, &ok);
        EXPECT_EQ(1, ok);
        EXPECT_EQ(shape, Parsed(written));
    }
    // The cut is logged, by the Dictionary that stores the key.
    std::string log;
    Dictionary_SetPrintCallback(Root, &log, DictTest_CaptureLine);
    std::string name(200, 'n');
    EXPECT_EQ("\"" + name.substr(0, DICTIONARY_MAXKEYLENGTH) + "\":\"t\"",
              Parsed("<" + name + ">t</" + name + ">"));
    EXPECT_NE(std::string::npos, log.find("Key exceeds maximum length")) << log;
    // A closing tag equal to the cut key, not to the name, does not match.
    EXPECT_EQ("\"t\"", Parsed("<" + name + ">t</" + name.substr(0, DICTIONARY_MAXKEYLENGTH) + ">"));
    Dictionary_SetPrintCallback(Root, nullptr, nullptr);
}

TEST_F(XmlTest, DeclarationWordsAreKeptWholeOrRefused) {
    // Every word of a DOCTYPE, a processing instruction or the XML
    // declaration follows the element rule: read whole (and stored under the
    // Dictionary's key, cut and logged as element names are), or the
    // document fails with a log line. A word dropped in silence wrote
    // "<!DOCTYPE a SYSTEM>", which no reader accepts. A quoted word keeps
    // its marks, so it must fit the key whole.
    struct Row {
        std::string text;
        int32_t error;
        const char *log;      // a line of a refused document
        std::string written;  // compact output of an accepted one
        bool lint;            // xmllint reads the written text
    } rows[] = {
        {"<!DOCTYPE a SYSTEM \"" + std::string(116, 'x') + "\"><a/>", XML_ERROR_NONE, nullptr,
         "<!DOCTYPE a SYSTEM \"" + std::string(116, 'x') + "\"><a></a>", true},
        {"<!DOCTYPE a SYSTEM \"" + std::string(117, 'x') + "\"><a/>", XML_ERROR_NAME,
         "Quoted word exceeds maximum length of 116 bytes", "", false},
        {"<!DOCTYPE a PUBLIC '" + std::string(300, 'p') + "' \"s\"><a/>", XML_ERROR_NAME,
         "Quoted word exceeds maximum length of 116 bytes", "", false},
        {"<?pi " + std::string(116, 'w') + "?><a/>", XML_ERROR_NONE, nullptr,
         "<?pi " + std::string(116, 'w') + "?><a></a>", true},
        {"<?pi " + std::string(317, 'w') + "?><a/>", XML_ERROR_NONE, nullptr,
         "<?pi " + std::string(118, 'w') + "?><a></a>", true},
        {"<?pi " + std::string(318, 'w') + "?><a/>", XML_ERROR_NAME,
         "Name exceeds maximum length of 318 bytes", "", false},
        {"<?pi a " + std::string(5000, 'w') + " b?><a/>", XML_ERROR_NAME,
         "Name exceeds maximum length of 318 bytes", "", false},
        {"<?xml version=\"1.0\" " + std::string(400, 'n') + "=\"x\"?><a/>", XML_ERROR_NAME,
         "Name exceeds maximum length of 318 bytes", "", false},
        {"<?xml version=\"1.0\" " + std::string(400, 'n') + "?><a/>", XML_ERROR_NAME,
         "Name exceeds maximum length of 318 bytes", "", false},
        {"<!DOCTYPE " + std::string(318, 'n') + "><a/>", XML_ERROR_NAME,
         "Name exceeds maximum length of 318 bytes", "", false},
        // Values are texts, not keys: any length is kept.
        {"<?xml version=\"" + std::string(400, '1') + "\"?><a/>", XML_ERROR_NONE, nullptr,
         "<?xml version=\"" + std::string(400, '1') + "\"?><a></a>", false},
    };
    bool lint = DocsTest_HasTool("xmllint");
    std::string dir = CoreTest_TempDir("declarations");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text.substr(0, 24) + " " + std::to_string(row.text.size()));
        std::string log;
        XML *xml = nullptr;
        Xml_Create(&xml);
        Xml_SetDictionary(xml, Root);
        Xml_SetPrintCallback(xml, &log, DictTest_CaptureLine);
        EXPECT_EQ(row.error == XML_ERROR_NONE ? 1 : 0,
                  Xml_ParseBuffer(xml, row.text.data(), (int32_t)row.text.size()));
        int32_t error = -1;
        Xml_GetError(xml, &error);
        Xml_Delete(&xml);
        EXPECT_EQ(row.error, error);
        if (row.error != XML_ERROR_NONE) {
            EXPECT_NE(std::string::npos, log.find(row.log)) << log;
            continue;
        }
        int32_t ok = 0;
        std::string written = DocsTest_XmlWrite(Root, false, &ok);
        EXPECT_EQ(1, ok);
        EXPECT_EQ(row.written, written);
        if (lint && row.lint) {
            std::string path = dir + "/doc.xml";
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(nullptr, f);
            fwrite(written.data(), 1, written.size(), f);
            fclose(f);
            int status = -1;
            std::string out = DocsTest_Run("xmllint --noout '" + path + "' 2>&1", &status);
            EXPECT_EQ(0, status) << out;
        }
    }
}

TEST_F(XmlTest, EmptyTreeFailsTheSaveAndKeepsTheFile) {
    // A tree that writes no byte is no document: the write fails, and a
    // save keeps the file it would have replaced by an empty one.
    std::string dir = CoreTest_TempDir("empty");
    std::string path = dir + "/doc.xml";
    const std::string original = "<keep>me</keep>";
    for (int row = 0; row < 4; row++) {
        SCOPED_TRACE(row);
        Dictionary_Clear(Root);
        if (row == 1)
            Dictionary_AddNull(Root, "n", nullptr);
        if (row == 2)
            Dictionary_AddString(Root, "#text", "", nullptr);
        if (row == 3)
            Dictionary_AddString(Root, "-attribute", "v", nullptr);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(original.data(), 1, original.size(), f);
        fclose(f);
        int32_t ok = 1;
        EXPECT_EQ("", DocsTest_XmlWrite(Root, false, &ok));
        EXPECT_EQ(0, ok);
        std::string log;
        XML *xml = nullptr;
        Xml_Create(&xml);
        Xml_SetDictionary(xml, Root);
        Xml_SetPrintCallback(xml, &log, DictTest_CaptureLine);
        EXPECT_EQ(0, Xml_SaveFile(xml, path.c_str()));
        Xml_Delete(&xml);
        EXPECT_NE(std::string::npos, log.find("Unable to write an empty document")) << log;
        EXPECT_EQ(original, CoreTest_ReadFile(path));
        EXPECT_EQ(1u, DocsTest_ListDir(dir).size());
    }
}

// A document of about 20 KB with every construct the reader knows.
static std::string XmlTest_Document() {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r SYSTEM \"r.dtd\">\n<r>\n";
    for (int i = 0; text.size() < 20000; i++) {
        char item[512];
        snprintf(item, sizeof item,
                 "  <item id='%d' flag name=\"n&amp;%d\">\n    <!-- note %d > -->\n"
                 "    <v>value %d &lt; &#x263A;</v><c><![CDATA[a<b>%d]]></c>\n"
                 "    text %d<br/>more\n  </item>\n",
                 i, i, i, i, i, i);
        text += item;
    }
    return text + "</r>\n";
}

// About 20 KB in few nodes: long texts, attribute values, comments and CDATA
// bodies, with every construct present, so that every cut can be tried.
static std::string XmlTest_SparseDocument() {
    std::string filler;
    for (int i = 0; filler.size() < 1900; i++)
        filler += "word" + std::to_string(i) + (i % 7 == 0 ? "\n\t" : " ");
    std::string text =
        "<?xml version=\"1.0\" encoding='UTF-8'?>\n<!DOCTYPE r SYSTEM \"r.dtd\">\n"
        "<!-- " +
        filler + " > -- -> -->\n<r>\n";
    text += "  <a long=\"" + filler + " &amp; &lt; &#x263A;\" quoted='it is " + filler +
            "' flag>\n    " + filler + " &amp; &#65; &nbsp; text\n";
    text += "    <b/><c x=1 /><!--" + filler + "<b>--><![CDATA[" + filler + " <b> & ]] ]]>\n";
    text += "    " + filler + "\n  </a>\n";
    text += "  <i>" + filler + "</i>\n  <i>&lt;" + filler + "&gt;</i>\n";
    text += "  <d><![CDATA[" + filler + filler + "]]></d>\n";
    text += "  <e>" + filler + "<f>" + filler + "</f>tail</e>\n";
    return text + "</r>\n";
}

// Same type and same value text (a Boolean's text is its truth).
static bool XmlTest_SameValue(Dictionary *a, DictionaryNode *x, Dictionary *b, DictionaryNode *y) {
    int32_t xType = 0, yType = 0, xLength = 0, yLength = 0;
    const char *xText = nullptr, *yText = nullptr;
    Dictionary_GetNodeType(a, x, &xType);
    Dictionary_GetNodeType(b, y, &yType);
    Dictionary_GetNodeValue(a, x, &xText, &xLength);
    Dictionary_GetNodeValue(b, y, &yText, &yLength);
    return xType == yType && xLength == yLength &&
           (xLength == 0 || memcmp(xText, yText, (size_t)xLength) == 0);
}

// Keys, types, values and order of two trees alike (cheaper than writing
// both out for every cut).
static bool XmlTest_SameTree(Dictionary *a, Dictionary *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    DictionaryNode *x = a->Nodes.First, *y = b->Nodes.First;
    for (; x != nullptr && y != nullptr; x = x->Next, y = y->Next) {
        if (!XmlTest_SameValue(a, x, b, y) || (x->Key == nullptr) != (y->Key == nullptr) ||
            (x->Key != nullptr && strcmp(x->Key, y->Key) != 0) ||
            !XmlTest_SameTree(x->Child, y->Child))
            return false;
    }
    return x == nullptr && y == nullptr;
}

// Parses text in two steps cut at cut into root.
static void XmlTest_TwoSteps(XML *xml, const std::string &text, size_t cut) {
    Xml_Reset(xml);
    size_t pieces[2][2] = {{0, cut}, {cut, text.size()}};
    for (auto &piece : pieces) {
        if (piece[1] == piece[0])
            continue;
        MemoryStream *memory = nullptr;
        MemoryStream_Create(&memory);
        MemoryStream_AttachBuffer(memory, (void *)(text.data() + piece[0]),
                                  (int32_t)(piece[1] - piece[0]), (int32_t)(piece[1] - piece[0]));
        Stream *stream = nullptr;
        MemoryStream_GetStream(memory, &stream);
        int32_t consumed = 0;
        EXPECT_EQ(1, Xml_ParseStep(xml, stream, &consumed));
        EXPECT_EQ((int32_t)(piece[1] - piece[0]), consumed);
        MemoryStream_Delete(&memory);
    }
}

TEST_F(XmlTest, AnySplitGivesTheSameTree) {
    // Every cut of a dense document holding each construct several times,
    // and every cut of a 20 KB one made of few long nodes (building a tree
    // per cut is what costs).
    std::string big = XmlTest_Document();
    std::string dense = big.substr(0, big.find("<item id='6'")) + "</r>";
    std::string sparse = XmlTest_SparseDocument();
    ASSERT_GE(sparse.size(), 20000u);
    XML *xml = nullptr;
    Xml_Create(&xml);
    Xml_SetDictionary(xml, Root);
    std::string whole = Parsed(dense);
    ASSERT_NE(std::string::npos, whole.find("\"v\":\"value 3 < \\u263A\""));
    ASSERT_NE(std::string::npos, whole.find("\"!--\":\" note 3 > \""));
    for (size_t cut = 0; cut <= dense.size(); cut++) {
        XmlTest_TwoSteps(xml, dense, cut);
        ASSERT_EQ(whole, Shape()) << "cut at " << cut;
    }
    whole = Parsed(sparse);
    for (const char *part :
         {"\"-flag\":null", "\"-x\":\"1\"", "\"b\":{}", " <b> & ]] word0", "\"i\":\"<word0",
          "\"#text\":\"tail\"", "\"-?\":null", "\"!--\":\" word0", "\"-quoted\":\"it is word0"})
        ASSERT_NE(std::string::npos, whole.find(part)) << part;
    Dictionary *reference = nullptr;
    Dictionary_Create(&reference);
    ASSERT_EQ(1, DocsTest_XmlParse(reference, sparse));
    for (size_t cut = 0; cut <= sparse.size(); cut++) {
        XmlTest_TwoSteps(xml, sparse, cut);
        if (!XmlTest_SameTree(reference, Root)) {
            ADD_FAILURE() << "cut at " << cut;
            break;
        }
    }
    // The comparison itself tells trees apart.
    DictionaryNode *last = nullptr;
    Dictionary_GetLastNode(Root->Nodes.Last->Child, &last);
    Dictionary_SetNodeString(Root->Nodes.Last->Child, last, "%s", "tail!");
    EXPECT_FALSE(XmlTest_SameTree(reference, Root));
    Dictionary_Delete(&reference);
    Xml_Delete(&xml);
}

TEST_F(XmlTest, IndentedLayoutAndLists) {
    Dictionary *plist = nullptr;
    Xml_AddDeclaration(Root, nullptr);
    Xml_AddPlistDoctype(Root, nullptr);
    Xml_SetElement(Root, "plist", nullptr, &plist);
    Xml_SetVersionAttribute(plist);
    Dictionary_AddString(plist, "key", "a", nullptr);
    Dictionary *list = nullptr;
    Dictionary_AddList(plist, "item", &list, nullptr);
    Dictionary *one = nullptr, *two = nullptr;
    Dictionary_AddDictionary(list, nullptr, &one, nullptr);
    Dictionary_AddString(one, "-n", "1", nullptr);
    Dictionary_AddDictionary(list, nullptr, &two, nullptr);
    Dictionary_AddString(two, "#text", "t", nullptr);
    Dictionary_AddInt64(plist, "skipped", 5, nullptr);
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
        "<plist version=\"1.0\"><key>a</key><item n=\"1\"></item><item>t</item></plist>",
        DocsTest_XmlWrite(Root));
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "    <key>a</key>\n"
        "    <item n=\"1\">\n"
        "    </item>\n"
        "    <item>t</item>\n"
        "</plist>\n",
        DocsTest_XmlWrite(Root, true));
    // The helpers do not duplicate what is there.
    Xml_AddDeclaration(Root, nullptr);
    Xml_AddPlistDoctype(Root, nullptr);
    int32_t count = 0;
    Dictionary_GetCount(Root, &count);
    EXPECT_EQ(3, count);
}

TEST_F(XmlTest, OnlyTreesTheReaderCanOpenAreWritten) {
    // The reader opens 30 nested elements; the writer writes as deep and no
    // deeper, whether the innermost is a text element or an empty one.
    std::string open29, close29;
    for (int i = 0; i < 29; i++) open29 += "<e>", close29 += "</e>";
    for (const std::string inner : {"<i>x</i>", "<i/>"}) {
        SCOPED_TRACE(inner);
        std::string document = open29 + inner + close29;
        std::string shape = Parsed(document);
        int32_t ok = 0;
        std::string written = DocsTest_XmlWrite(Root, false, &ok);
        ASSERT_EQ(1, ok);
        EXPECT_EQ(shape, Parsed(written));
        // The same below one more element: the write is refused.
        Dictionary_Clear(Root);
        Dictionary *outer = nullptr;
        Dictionary_AddDictionary(Root, "o", &outer, nullptr);
        ASSERT_EQ(1, DocsTest_XmlParse(outer, document));
        DocsTest_XmlWrite(Root, false, &ok);
        EXPECT_EQ(0, ok);
    }
}

TEST_F(XmlTest, NamesThatCannotBeTagsFailTheSave) {
    std::string dir = CoreTest_TempDir("names");
    std::string path = dir + "/doc.xml";
    const std::string original = "<keep>me</keep>";
    const char *names[] = {"", "a b", "a<b", "a>b", "a&b", "a\"b", "a=b", "a/b", "a\nb"};
    for (int attribute = 0; attribute < 2; attribute++) {
        for (const char *name : names) {
            SCOPED_TRACE(std::string(attribute ? "attribute " : "element ") + name);
            FILE *f = fopen(path.c_str(), "wb");
            ASSERT_NE(nullptr, f);
            fwrite(original.data(), 1, original.size(), f);
            fclose(f);
            Dictionary_Clear(Root);
            Dictionary *e = nullptr;
            if (attribute) {
                Dictionary_AddDictionary(Root, "e", &e, nullptr);
                Dictionary_AddString(e, (std::string("-") + name).c_str(), "v", nullptr);
            } else {
                Dictionary_AddString(Root, name, "v", nullptr);
            }
            XML *xml = nullptr;
            Xml_Create(&xml);
            Xml_SetDictionary(xml, Root);
            EXPECT_EQ(0, Xml_SaveFile(xml, path.c_str()));
            Xml_Delete(&xml);
            EXPECT_EQ(original, CoreTest_ReadFile(path));
            EXPECT_EQ(1u, DocsTest_ListDir(dir).size());
        }
    }
    // A comment text that would end the comment early.
    Dictionary_Clear(Root);
    Dictionary_AddString(Root, "!--", "a --> b", nullptr);
    int32_t ok = 1;
    DocsTest_XmlWrite(Root, false, &ok);
    EXPECT_EQ(0, ok);
}

TEST_F(XmlTest, ConfigFileKeepsItsStructureForIndependentReaders) {
    if (!DocsTest_HasTool("xmllint") || !DocsTest_HasTool("python3"))
        GTEST_SKIP() << "xmllint or python3 missing";
    std::string source = std::string(HOST_SOURCE_DIR) + "/tests/docs/data/config.xml";
    std::string peer = std::string(HOST_SOURCE_DIR) + "/tools/peers/xml_peer.py";
    std::string dir = CoreTest_TempDir("config");
    std::string saved = dir + "/config.xml";
    XML *xml = nullptr;
    Xml_Create(&xml);
    Xml_SetDictionary(xml, Root);
    Xml_SetCompact(xml, 0);
    ASSERT_EQ(1, Xml_LoadFile(xml, source.c_str()));
    ASSERT_EQ(1, Xml_SaveFile(xml, saved.c_str()));
    int status = -1;
    DocsTest_Run("xmllint --noout '" + saved + "' 2>&1", &status);
    EXPECT_EQ(0, status) << CoreTest_ReadFile(saved);
    std::string expected = DocsTest_Run("python3 '" + peer + "' '" + source + "'");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, DocsTest_Run("python3 '" + peer + "' '" + saved + "'"));
    // Comments survive as written.
    std::string text = CoreTest_ReadFile(saved);
    EXPECT_NE(std::string::npos, text.find("<!-- settings of the launcher; here a > b holds -->"));
    EXPECT_NE(std::string::npos, text.find("    <!-- the servers, tried in order -->\n"));
    // A value with markup characters is escaped and reads back unchanged.
    Dictionary *owner = nullptr;
    DictionaryNode *node = nullptr;
    ASSERT_EQ(1, Dictionary_FindNodeByPath(Root, "config.title", &owner, &node));
    Dictionary_SetNodeString(owner, node, "%s", "a<b&c");
    ASSERT_EQ(1, Xml_SaveFile(xml, saved.c_str()));
    DocsTest_Run("xmllint --noout '" + saved + "' 2>&1", &status);
    EXPECT_EQ(0, status);
    std::string changed = DocsTest_Run("python3 '" + peer + "' '" + saved + "'");
    EXPECT_NE(std::string::npos, changed.find("1 title [] 'a<b&c' ''"));
    // Load, save, load, save: the same file twice.
    ASSERT_EQ(1, Xml_LoadFile(xml, saved.c_str()));
    ASSERT_EQ(1, Xml_SaveFile(xml, (saved + ".2").c_str()));
    EXPECT_EQ(CoreTest_ReadFile(saved), CoreTest_ReadFile(saved + ".2"));
    EXPECT_EQ(0, Xml_LoadFile(xml, (dir + "/missing.xml").c_str()));
    Xml_Delete(&xml);
}

TEST_F(XmlTest, SavedReferencesAndAttributesReadTheSameElsewhere) {
    // Texts and values holding "&name;" (decoded from "&amp;name;") and
    // attributes written with blanks around '=': what is saved is
    // well-formed and ElementTree reads from it what it reads from the source.
    if (!DocsTest_HasTool("xmllint") || !DocsTest_HasTool("python3"))
        GTEST_SKIP() << "xmllint or python3 missing";
    std::string peer = std::string(HOST_SOURCE_DIR) + "/tools/peers/xml_peer.py";
    std::string dir = CoreTest_TempDir("references");
    std::string source = dir + "/source.xml";
    FILE *f = fopen(source.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs(
        "<r k = \"&amp;x;\" q\n=\n'a&amp;b;c' empty= \"\">\n"
        "  <b>&amp;x;</b>\n  <c>Fish&amp;Chips;</c>\n  <d t =\"&amp;lt;\">&amp;lt;&amp;#65;</d>\n"
        "  <e>&amp;&amp;amp;&lt;&gt;</e>\n</r>\n",
        f);
    fclose(f);
    std::string expected = DocsTest_Run("python3 '" + peer + "' '" + source + "'");
    ASSERT_NE(std::string::npos, expected.find("1 c [] 'Fish&Chips;' ''")) << expected;
    ASSERT_NE(std::string::npos, expected.find("k='&x;'")) << expected;
    for (int compact = 0; compact < 2; compact++) {
        SCOPED_TRACE(compact);
        std::string saved = dir + "/saved.xml";
        XML *xml = nullptr;
        Xml_Create(&xml);
        Xml_SetDictionary(xml, Root);
        Xml_SetCompact(xml, compact);
        ASSERT_EQ(1, Xml_LoadFile(xml, source.c_str()));
        ASSERT_EQ(1, Xml_SaveFile(xml, saved.c_str()));
        Xml_Delete(&xml);
        int status = -1;
        std::string lint = DocsTest_Run("xmllint --noout '" + saved + "' 2>&1", &status);
        EXPECT_EQ(0, status) << lint << CoreTest_ReadFile(saved);
        EXPECT_EQ(expected, DocsTest_Run("python3 '" + peer + "' '" + saved + "'"));
    }
}
