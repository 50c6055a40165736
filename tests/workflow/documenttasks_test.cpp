// Document tasks, run through a workflow and checked with independent
// readers: python3 json, plistlib and configparser, xmllint, sha256sum.
#include "workflow/documenttasks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "docs/ini.h"
#include "platform/filequery.h"
#include "support/taskrun.h"
#include "workflow/tasktypes.h"

namespace {

// Runs a single document task per workflow, then checks the file it wrote with an independent
// reader, or the status and branch that a read produced. Definition builds the JSON for a task
// named "run", and a fresh TaskRun, given this list of types, executes it and keeps its errors,
// status texts and marks. Files live in a directory made for each test and are prepared with
// WriteText before the run. Tables reuse file names between rows, so a row that needs a missing
// file removes it first.
const std::vector<const TaskInterface *> kDocumentTypes = {
    &JsonReadTaskInterface, &JsonWriteTaskInterface, &XmlReadTaskInterface,
    &XmlWriteTaskInterface, &PlistReadTaskInterface, &PlistWriteTaskInterface,
    &IniReadTaskInterface,  &IniWriteTaskInterface};

class DocumentTaskTest : public CoreTest {
   protected:
    DocumentTaskTest() : CoreTest(0, "interop") {}
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("docs");
    }
    std::string PathOf(const char *name) { return Dir + "/" + name; }
    // Binary mode keeps the bytes as given, which the comparisons with ReadText depend on. The
    // stream is a temporary, so the file is closed by the end of the statement and complete before
    // a task opens it.
    static void WriteText(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened also gives an empty text, so compare the result with a text
    // that is not empty.
    static std::string ReadText(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The output of a command, trailing line break dropped.
    static std::string Peer(const std::string &command) {
        // Starts at -1 so that a command which never sets a status counts as failed.
        int status = -1;
        std::string out = ChildProcess_Run(command, &status);
        // A failed command is recorded but does not end the test, and its output is still
        // returned. Paths are put into commands without quotes, so file names in these tests must
        // not contain spaces.
        EXPECT_EQ(0, status) << command << "\n" << out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // One task "run" of the type with the arguments (JSON members), and the
    // branches "read"/"notRead" as Mark entries.
    static std::string Definition(const char *type, const std::string &arguments) {
        // The arguments are pasted in unescaped and followed by a comma, so they must be at least
        // one complete JSON member without a trailing comma. Both branches are defined every time;
        // run.Marks() then tells which one was taken.
        return "{\"run\": {\"type\": \"" + std::string(type) + "\", " + arguments +
               ", \"read\": \"gotRead\", \"notRead\": \"gotNotRead\"}, "
               "\"gotRead\": {\"type\": \"Mark\"}, \"gotNotRead\": {\"type\": \"Mark\"}}";
    }
    std::string Dir;
};

// The same word can be a boolean or a text, and the file must keep them apart. Python's repr shows
// the difference: true reads back as True, "true" as 'true'.
TEST_F(DocumentTaskTest, JsonWriteTypesValuesByTheirJsonType) {
    // The value -5000000000 lies below the 32-bit minimum of -2147483648, so it would come back
    // changed if integers were narrowed on the way.
    struct Case {
        const char *value;
        const char *python;  // repr of what python3 reads back at a.b.c
    } cases[] = {
        {"true", "True"},   {"\"true\"", "'true'"},         {"false", "False"},
        {"7", "7"},         {"-5000000000", "-5000000000"}, {"1.5", "1.5"},
        {"\"hi\"", "'hi'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string path = PathOf("new.json");
        // Each row begins without a file, so the write also has to create the file and the objects
        // "a" and "b" around "c".
        std::remove(path.c_str());
        // A new run per row keeps errors and marks of earlier rows out of the checks.
        TaskRun run(kDocumentTypes);
        ASSERT_TRUE(run.Run(Definition(
            "JSONWrite", "\"path\": \"" + path + "\", \"key\": \"a.b.c\", \"value\": " + c.value)));
        EXPECT_TRUE(run.Successful());
        EXPECT_EQ(c.python,
                  Peer("python3 -c 'import json,sys; print(repr(json.load(open(sys.argv[1]))"
                       "[\"a\"][\"b\"][\"c\"]))' " +
                       path));
    }
}

// A write merges into the document that is there: "a.y" joins "x" inside "a", and "keep" is
// untouched. Pairs whose value is an object or null are passed over without failing the task.
TEST_F(DocumentTaskTest, JsonWritePairsKeepOtherMembersAndSkipContainers) {
    std::string path = PathOf("pairs.json");
    WriteText(path, "{\"keep\": [1, 2], \"a\": {\"x\": 1}}");
    TaskRun run(kDocumentTypes);
    ASSERT_TRUE(run.Run(Definition(
        "JSONWrite", "\"path\": \"" + path +
                         "\", \"keyValuePairs\": {\"a.y\": \"two\", \"skipped\": {\"o\": 1}, "
                         "\"nothing\": null, \"n\": 3}")));
    EXPECT_TRUE(run.Successful());
    // Python prints members in file order, so this also checks that old members keep their places
    // and that "n" is added at the end.
    EXPECT_EQ("{'keep': [1, 2], 'a': {'x': 1, 'y': 'two'}, 'n': 3}",
              Peer("python3 -c 'import json,sys; print(json.load(open(sys.argv[1])))' " + path));
}

// Keys and string values are macro-expanded; other values are not texts.
TEST_F(DocumentTaskTest, MacrosExpandInKeysAndStringValues) {
    std::string path = PathOf("macros.json");
    TaskRun run(kDocumentTypes);
    // Added before the run, because the names are replaced while the task runs.
    ASSERT_EQ(1, Workflow_AddMacro(run.Flow, "Who", "Orb"));
    ASSERT_TRUE(run.Run(
        Definition("JSONWrite", "\"path\": \"" + path +
                                    "\", \"keyValuePairs\": {\"{Who}.name\": \"{Who} here\", "
                                    "\"raw\": \"{nosuch}\"}")));
    EXPECT_TRUE(run.Successful());
    // Expansion comes before the key is split: "{Who}.name" becomes "Orb.name" and then a "name"
    // inside "Orb". A macro that is not defined stays in the text as it was written.
    EXPECT_EQ("{'Orb': {'name': 'Orb here'}, 'raw': '{nosuch}'}",
              Peer("python3 -c 'import json,sys; print(json.load(open(sys.argv[1])))' " + path));
}

// A file that exists but does not load is never written over.
TEST_F(DocumentTaskTest, JsonWriteOnCorruptFileFailsAndLeavesIt) {
    std::string path = PathOf("corrupt.json");
    WriteText(path, "{\"a\": [1, 2");
    // The digest is taken before the run, so even a rewrite that only changed the layout would be
    // noticed.
    std::string before = Peer("sha256sum " + path);
    TaskRun run(kDocumentTypes);
    ASSERT_TRUE(run.Run(
        Definition("JSONWrite", "\"path\": \"" + path + "\", \"key\": \"a\", \"value\": 1")));
    EXPECT_FALSE(run.Successful());
    EXPECT_TRUE(run.HasError("Json_Error_Open"));
    // The absence of the save error shows that the task gave up at loading and never got as far as
    // writing.
    EXPECT_FALSE(run.HasError("Json_Error_Save"));
    EXPECT_EQ(before, Peer("sha256sum " + path));
}

// A write that cannot be made fails with the form's save error, and the
// file stays as it was.
TEST_F(DocumentTaskTest, FailedWritesLeaveTheFile) {
    // The text is a std::string because the ini row builds its line at run time, ten characters
    // past INI_MAXLINE. In "g.json" the root is an array, which has no named members to set. In
    // the XML row "root.x" comes first and could be set by itself, but "root[0].y" cannot, and one
    // failed pair must keep the whole document from being saved.
    struct Case {
        const char *type;
        const char *file;
        std::string text;
        const char *pairs;
        const char *error;
    } cases[] = {
        // A line longer than the reader takes: the file does not load.
        {"IniWrite", "long.ini", "[s]\nk=v\nlong=" + std::string(INI_MAXLINE + 10, 'x') + "\n",
         "{\"k\": \"w\"}", "Ini_Error_Open"},
        // "a" holds a text, so "a.b" has no object to go into.
        {"JSONWrite", "f.json", "{\"a\": \"text\"}", "{\"a.b\": 1}", "Json_Error_Save"},
        {"JSONWrite", "g.json", "[1, 2]", "{\"a\": 1}", "Json_Error_Save"},
        {"XMLWrite", "f.xml", "<root><item>x</item></root>", "{\"root.x\": 1, \"root[0].y\": 2}",
         "Xml_Error_Save"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = PathOf(c.file);
        WriteText(path, c.text);
        TaskRun run(kDocumentTypes);
        ASSERT_TRUE(run.Run(
            Definition(c.type, "\"path\": \"" + path + "\", \"keyValuePairs\": " + c.pairs)));
        EXPECT_FALSE(run.Successful());
        EXPECT_TRUE(run.HasError(c.error));
        // Compared byte for byte, so neither a partial change nor a reformatted copy would pass.
        EXPECT_EQ(c.text, ReadText(path));
    }
}

// A component that begins with "-" names an attribute, so "root.item.-id" is the id of item. The
// rows reach the same final document from different starts and in both orders of text and
// attribute, since setting one must not lose the other.
TEST_F(DocumentTaskTest, XmlWriteSetsAttributesAndTexts) {
    struct Case {
        const char *name;
        const char *start;  // file text, or NULL for a missing file
        const char *pairs;
    } cases[] = {
        {"missing file", NULL, "{\"root.item.-id\": 7, \"root.item\": \"hi\"}"},
        // item holds only a text, so it reads as a string: the attribute
        // makes it an element again and keeps the text until it is set.
        {"text element first", "<root><item>old</item><other a=\"1\"/></root>",
         "{\"root.item\": \"hi\", \"root.item.-id\": 7}"},
        {"attribute on a text element", "<root><item>hi</item></root>",
         "{\"root.item.-id\": 7, \"root.skip\": null, \"root.list\": [1]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = PathOf("doc.xml");
        // All rows use the same path; without the removal the "missing file" row could find a file
        // from before.
        std::remove(path.c_str());
        if (c.start != NULL)
            WriteText(path, c.start);
        TaskRun run(kDocumentTypes);
        ASSERT_TRUE(run.Run(
            Definition("XMLWrite", "\"path\": \"" + path + "\", \"keyValuePairs\": " + c.pairs)));
        EXPECT_TRUE(run.Successful());
        EXPECT_EQ("7", Peer("xmllint --xpath 'string(/root/item/@id)' " + path));
        EXPECT_EQ("hi", Peer("xmllint --xpath 'string(/root/item)' " + path));
        // Null and array values create no element, not even an empty one. The path union counts
        // both names in one query.
        EXPECT_EQ("0", Peer("xmllint --xpath 'count(/root/skip|/root/list)' " + path));
        // Only the row whose start text has an "other" element can check that a neighbour and its
        // attribute survive the write.
        if (c.start != NULL && strstr(c.start, "other") != NULL) {
            EXPECT_EQ("1", Peer("xmllint --xpath 'string(/root/other/@a)' " + path));
        }
    }
}

// XML has no value types, so booleans and numbers become their plain text, in elements and
// attributes alike. 0.25 has an exact binary form, which keeps rounding out of the expected text.
TEST_F(DocumentTaskTest, XmlWriteBooleansAndRealsAsText) {
    std::string path = PathOf("values.xml");
    TaskRun run(kDocumentTypes);
    ASSERT_TRUE(run.Run(
        Definition("XMLWrite", "\"path\": \"" + path +
                                   "\", \"keyValuePairs\": {\"r.flag\": true, \"r.ratio\": 0.25, "
                                   "\"r.-on\": false}")));
    EXPECT_TRUE(run.Successful());
    EXPECT_EQ("true 0.25 false", Peer("xmllint --xpath 'concat(/r/flag, \" \", /r/ratio, \" \", "
                                      "/r/@on)' " +
                                      path));
}

// Unlike in JSON and XML, a dot does not split the key when a plist is written: "a.b" becomes one
// entry with that name. Numbers and booleans keep their types, so plistlib gives 3, 1.5 and True
// and not texts.
TEST_F(DocumentTaskTest, PlistWriteReadsBackInPlistlib) {
    std::string path = PathOf("info.plist");
    TaskRun run(kDocumentTypes);
    ASSERT_TRUE(run.Run(
        Definition("PlistWrite", "\"path\": \"" + path +
                                     "\", \"keyValuePairs\": {\"name\": \"Orb\", \"count\": 3, "
                                     "\"ratio\": 1.5, \"on\": true, \"a.b\": \"dotted\"}")));
    EXPECT_TRUE(run.Successful());
    // Sorted by key, so the check does not depend on the order of the entries in the file.
    EXPECT_EQ("[('a.b', 'dotted'), ('count', 3), ('name', 'Orb'), ('on', True), ('ratio', 1.5)]",
              Peer("python3 -c 'import plistlib,sys; "
                   "print(sorted(plistlib.load(open(sys.argv[1], \"rb\")).items()))' " +
                   path));
}

// An ini value is only text, so null is written as the word "null" here, while JSON and XML pairs
// with null are skipped.
TEST_F(DocumentTaskTest, IniWriteAddsSectionReadByConfigparser) {
    std::string path = PathOf("settings.ini");
    WriteText(path, "top=1\n[old]\na=1\n");
    TaskRun run(kDocumentTypes);
    ASSERT_TRUE(run.Run(
        Definition("IniWrite", "\"path\": \"" + path +
                                   "\", \"section\": \"fresh\", \"keyValuePairs\": {\"k\": \"v\", "
                                   "\"flag\": true, \"n\": 12, \"none\": null}")));
    EXPECT_TRUE(run.Successful());
    // configparser refuses entries ahead of the first section, and this file starts with "top=1",
    // so a "[top]" line is put in front of the text it parses. The final 1 comes from "[old]" and
    // shows that the existing section was kept.
    EXPECT_EQ("v true 12 null 1",
              Peer("python3 -c 'import configparser,sys; c=configparser.ConfigParser(); "
                   "c.read_string(\"[top]\\n\"+open(sys.argv[1]).read()); f=c[\"fresh\"]; "
                   "print(f[\"k\"], f[\"flag\"], f[\"n\"], f[\"none\"], c[\"old\"][\"a\"])' " +
                   path));
}

// Reading: the branch, and the status key each form uses.
TEST_F(DocumentTaskTest, ReadsPutValuesIntoTheStatus) {
    // The tasks below only read these files, so they are written once and shared by the rows.
    WriteText(PathOf("r.json"), "{\"a\": {\"b\": {\"c\": \"deep\"}}, \"n\": 5}");
    WriteText(PathOf("r.xml"), "<root><item id=\"7\">hi</item></root>");
    WriteText(PathOf("r.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>a</key><dict><key>b</key><dict><key>c</key><integer>9</integer></dict>"
              "</dict></dict></plist>\n");
    WriteText(PathOf("r.ini"), "[s]\nk=v\n");
    // One missing key is enough for "notRead", yet values that were found are still reported: "n"
    // gives 5 although "a.b.missing" is not there. When a plist is read, "a.b.c" does lead through
    // the nested dictionaries. For ini, a missing key gives an empty text, while a missing section
    // gives no status entry, which StatusText shows as "<absent>".
    struct Case {
        const char *type;
        const char *file;
        const char *keys;
        const char *statusKey;
        const char *statusText;
        const char *branch;
    } cases[] = {
        // JSON and XML: the last component; plist: the whole key text.
        {"JSONRead", "r.json", "\"key\": \"a.b.c\"", "c", "deep", "gotRead"},
        {"JSONRead", "r.json", "\"keys\": [\"n\", \"a.b.missing\"]", "n", "5", "gotNotRead"},
        {"PlistRead", "r.plist", "\"key\": \"a.b.c\"", "a.b.c", "9", "gotRead"},
        {"XMLRead", "r.xml", "\"keys\": [\"root.item.-id\", \"root.nope\"]", "-id", "7",
         "gotNotRead"},
        // A key the section lacks reads as an empty text; the task succeeds.
        {"IniRead", "r.ini", "\"section\": \"s\", \"keys\": [\"k\", \"gone\"]", "gone", "",
         "gotNotRead"},
        {"IniRead", "r.ini", "\"section\": \"s\", \"key\": \"k\"", "k", "v", "gotRead"},
        {"IniRead", "r.ini", "\"section\": \"nosuch\", \"key\": \"k\"", "k", "<absent>",
         "gotNotRead"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.keys);
        TaskRun run(kDocumentTypes);
        ASSERT_TRUE(run.Run(
            Definition(c.type, "\"path\": \"" + PathOf(c.file) + "\", " + std::string(c.keys))));
        // A key that is not found is an answer, not a failure, so the rows that end in "notRead"
        // succeed as well.
        EXPECT_TRUE(run.Successful());
        EXPECT_EQ(c.statusText, run.StatusText(c.statusKey));
        // Comparing the whole list makes sure that the other branch did not run too.
        EXPECT_EQ(std::vector<std::string>{c.branch}, run.Marks());
    }
}

// For a read, a missing file is an open error; for a write it is not, which is why the "w.json"
// and "w.ini" rows fail for other reasons.
TEST_F(DocumentTaskTest, MissingArgumentsAndUnloadableFiles) {
    WriteText(PathOf("bad.json"), "not json");
    WriteText(PathOf("bad.plist"), "<plist><dict><key>a</key><date>x</date></dict></plist>");
    // The "bad.json" row gives no key either, and the expected open error shows that loading comes
    // before the key is asked for. A path of 400 characters and a path given as an array are both
    // invalid arguments, not missing ones. A null under "value" fails the write, while a null
    // inside "keyValuePairs" is skipped.
    struct Case {
        const char *type;
        std::string arguments;
        const char *error;
        bool branch;  // IniRead runs "notRead" even when failing
    } cases[] = {
        {"JSONRead", "\"key\": \"a\"", "Task_Error_MissingArg", false},
        {"XMLWrite", "\"key\": \"a\", \"value\": 1", "Task_Error_MissingArg", false},
        {"JSONRead", "\"path\": \"" + PathOf("bad.json") + "\"", "Json_Error_Open", false},
        {"JSONRead", "\"path\": \"" + PathOf("none.json") + "\", \"key\": \"a\"", "Json_Error_Open",
         false},
        {"PlistRead", "\"path\": \"" + PathOf("bad.plist") + "\", \"key\": \"a\"",
         "Plist_Error_Open", false},
        {"PlistWrite", "\"path\": \"" + PathOf("bad.plist") + "\", \"key\": \"a\", \"value\": 1",
         "Plist_Error_Open", false},
        {"JSONWrite", "\"path\": \"" + PathOf("w.json") + "\"", "Task_Error_MissingArg", false},
        {"IniRead", "\"path\": \"" + PathOf("none.ini") + "\", \"key\": \"a\"", "Ini_Error_Open",
         true},
        {"IniWrite", "\"path\": \"" + PathOf("w.ini") + "\"", "Task_Error_MissingArg", false},
        {"JSONWrite", "\"path\": \"" + std::string(400, 'p') + "\", \"key\": \"a\", \"value\": 1",
         "Task_Error_InvalidArg", false},
        {"XMLRead", "\"path\": [\"a.xml\"], \"key\": \"a\"", "Task_Error_InvalidArg", false},
        // A single "value" without a value of its own is a failed write.
        {"JSONWrite", "\"path\": \"" + PathOf("w.json") + "\", \"key\": \"a\", \"value\": null",
         "Json_Error_Save", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.arguments);
        TaskRun run(kDocumentTypes);
        ASSERT_TRUE(run.Run(Definition(c.type, c.arguments)));
        EXPECT_FALSE(run.Successful());
        EXPECT_TRUE(run.HasError(c.error));
        // A failing task runs neither branch, with IniRead as the exception: there the count must
        // be exactly one.
        EXPECT_EQ(c.branch ? 1u : 0u, run.Marks().size());
    }
    // The failed writes used these two names, so no file may have been created along the way, not
    // even an empty one.
    EXPECT_FALSE(File_Exists(PathOf("w.json").c_str()));
    EXPECT_FALSE(File_Exists(PathOf("w.ini").c_str()));
}

// The layer's start-up row registers every type under its name.
TEST_F(DocumentTaskTest, TypesAreRegisteredByTheirNames) {
    // Stopped again at the end of the test. The checks in the loop are non-fatal so that a type
    // that is not found cannot skip that stop.
    ASSERT_EQ(1, TaskTypes_Start());
    for (const TaskInterface *type : kDocumentTypes) {
        const TaskInterface *found = NULL;
        EXPECT_EQ(1, Workflow_FindTaskType(type->TypeName, &found)) << type->TypeName;
        // Compares addresses: the lookup has to return the very record from the list, not an equal
        // one.
        EXPECT_EQ(type, found) << type->TypeName;
    }
    TaskTypes_Stop();
}

}  // namespace
