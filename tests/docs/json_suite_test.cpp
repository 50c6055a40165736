// JSON against independent peers: the public JSONTestSuite parsing cases,
// python3's json module on every accepted case and on the generated
// fixtures, and jq on everything the writer produces.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "support/dict_support.h"

namespace {

const std::string kSuiteDir = std::string(HOST_TESTDATA_DIR) + "/JSONTestSuite/test_parsing";
const std::string kAllowList =
    std::string(HOST_SOURCE_DIR) + "/tests/docs/data/json_n_accepted.txt";
const std::string kFixtures = std::string(HOST_SOURCE_DIR) + "/tests/docs/data/json";
const char *const kPython = "/usr/bin/python3";

// A folder that cannot be opened gives an empty list, so callers need their own check on how many
// files they saw. The names are sorted because readdir promises no order, which keeps runs and
// failure messages repeatable.
std::vector<std::string> ListFiles(const std::string &dir, const char *suffix) {
    std::vector<std::string> names;
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr)
        return names;
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        // The strict ">" leaves out a file whose whole name is the suffix.
        if (name.size() > strlen(suffix) &&
            name.compare(name.size() - strlen(suffix), strlen(suffix), suffix) == 0)
            names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// The suite lives beside the repository; CI must have it, a local run may not.
bool SuiteMissing() {
    DIR *folder = opendir(kSuiteDir.c_str());
    if (folder != nullptr) {
        closedir(folder);
        return false;
    }
    // With CI set to "true" the failure is recorded here and the caller still skips; the test then
    // counts as failed, not as skipped.
    const char *ci = getenv("CI");
    if (ci != nullptr && strcmp(ci, "true") == 0)
        ADD_FAILURE() << "JSONTestSuite missing: " << kSuiteDir;
    return true;
}

// name -> rule, from the committed list of refused-by-the-suite cases that
// the reader's documented leniency accepts.
std::map<std::string, std::string> ReadAllowList() {
    std::map<std::string, std::string> entries;
    std::ifstream in(kAllowList);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The first blank ends the name and the rest is the rule, so "n_case.json  some rule"
        // gives "n_case.json" and "some rule". A line without a blank gets an empty rule, which
        // the parsing test reports.
        size_t blank = line.find(' ');
        std::string name = line.substr(0, blank);
        std::string rule = blank == std::string::npos ? "" : line.substr(blank + 1);
        // For a rule made of blanks alone, find_first_not_of gives npos, and erase then empties
        // the string.
        rule.erase(0, rule.find_first_not_of(' '));
        entries[name] = rule;
    }
    return entries;
}

// Holds one parser bound to one tree, plus a scratch folder for the files handed to the outside
// programs. Each parse replaces the tree, so a test must take what it needs from Root before it
// parses again.
class JsonSuiteTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, Dictionary_Create(&Root));
        Json_Create(&Json);
        Json_SetDictionary(Json, Root);
        // Leniency lines stay out of the test output.
        Json_SetPrintCallback(Json, &Log, DictTest_CaptureLine);
        Dir = CoreTest_TempDir("peers");
    }
    void TearDown() override {
        Json_Delete(&Json);
        Dictionary_Delete(&Root);
        CoreTest::TearDown();
    }
    // Passes the length, so NUL bytes inside a suite case reach the parser instead of ending the
    // text.
    int32_t Parse(const std::string &text) {
        Log.clear();
        return Json_ParseBuffer(Json, text.data(), (int32_t)text.size());
    }
    // Runs the peer script over a manifest of "original<TAB>ours" lines;
    // returns its report (empty when every pair matched).
    std::string Compare(const std::vector<std::pair<std::string, std::string>> &pairs) {
        std::string manifest = Dir + "/manifest.txt";
        std::ofstream out(manifest);
        for (const auto &p : pairs) out << p.first << "\t" << p.second << "\n";
        // The manifest must be closed, and so flushed, before the script opens it.
        out.close();
        // Error output is merged into the report, so a script that breaks off gives a non-empty
        // report and fails the comparison.
        std::string command = std::string(kPython) + " " + HOST_SOURCE_DIR +
                              "/tools/peers/json_peer_check.py " + manifest + " 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return "cannot run " + command;
        std::string report;
        char buffer[4096];
        while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) report.append(buffer, got);
        // A script that fails without printing would look like a full match; the status text turns
        // that into a failure.
        int status = pclose(pipe);
        if (status != 0 && report.empty())
            report = "peer check exited with " + std::to_string(status);
        return report;
    }
    std::string Save(const std::string &name, const std::string &text) {
        std::string path = Dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete when
        // its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Dictionary *Root = nullptr;
    JSON *Json = nullptr;
    std::string Log;
    std::string Dir;
};

// The first letter of a case's name decides what is expected: y must be accepted, n must be
// refused unless the allow list names it, and other cases may go either way as long as result and
// error code agree.
TEST_F(JsonSuiteTest, ParsingCasesAndTheLeniencyList) {
    if (SuiteMissing())
        GTEST_SKIP() << "JSONTestSuite not found at " << kSuiteDir;
    std::map<std::string, std::string> allowed = ReadAllowList();
    // An empty list most likely means its file was not found; stopping here avoids one misleading
    // failure for each lenient case.
    ASSERT_FALSE(allowed.empty()) << kAllowList;
    std::set<std::string> seen;
    int counts[3] = {0, 0, 0};
    for (const std::string &name : ListFiles(kSuiteDir, ".json")) {
        std::string text = CoreTest_ReadFile(kSuiteDir + "/" + name);
        int32_t ok = Parse(text);
        // Starts at -1 so that a code left unset cannot pass for 0, which stands for no error.
        int32_t error = -1;
        Json_GetError(Json, &error);
        EXPECT_EQ(ok != 0, error == 0) << name;
        if (name[0] == 'y') {
            counts[0]++;
            EXPECT_EQ(1, ok) << name << " error " << error;
        } else if (name[0] == 'n') {
            counts[1]++;
            auto entry = allowed.find(name);
            if (entry == allowed.end()) {
                EXPECT_EQ(0, ok) << name << " is accepted but not in the leniency list";
            } else {
                // Remembered so that the loop at the end can report entries whose case is gone
                // from the suite.
                seen.insert(name);
                EXPECT_EQ(1, ok) << name << " is listed (" << entry->second << ") but refused";
                EXPECT_FALSE(entry->second.empty()) << name << " needs its rule";
            }
        } else {
            counts[2]++;  // implementation-defined: either way, without a crash
        }
    }
    // Lower bounds, not exact counts: they catch a partly copied suite and let it grow.
    EXPECT_GT(counts[0], 90);
    EXPECT_GT(counts[1], 150);
    EXPECT_GT(counts[2], 20);
    for (const auto &entry : allowed)
        EXPECT_TRUE(seen.count(entry.first)) << entry.first << " listed but not in the suite";
}

// Every suite case, accepted or not, gives the same result and tree when it
// arrives one byte per step or in two pieces split anywhere.
TEST_F(JsonSuiteTest, SuiteCasesSplitAnywhere) {
    if (SuiteMissing())
        GTEST_SKIP() << "JSONTestSuite not found at " << kSuiteDir;
    int checked = 0;
    for (const std::string &name : ListFiles(kSuiteDir, ".json")) {
        std::string text = CoreTest_ReadFile(kSuiteDir + "/" + name);
        // The size limit keeps the run short: a text of n bytes is parsed n - 1 times for the cuts
        // alone, so the cost grows with the square of its length.
        if (text.empty() || text.size() > 512)
            continue;  // an empty stream is refused before any step
        checked++;
        // No cut offsets means a single piece. The dump is kept as text in the result, because the
        // Parse below fills the same tree again.
        PieceResult whole = ParsePieces(Json, Root, text, {});
        int32_t ok = Parse(text);
        int32_t error = -1;
        Json_GetError(Json, &error);
        ASSERT_EQ(ok, whole.Ok) << name;
        ASSERT_EQ(error, whole.Error) << name;
        ASSERT_EQ(DictTest_Dump(Root), whole.Dump) << name;
        // Cutting at 1 to size - 1 leaves pieces of one byte; a four-byte text gets the cuts 1, 2
        // and 3.
        std::vector<size_t> bytes;
        for (size_t i = 1; i < text.size(); i++) bytes.push_back(i);
        PieceResult each = ParsePieces(Json, Root, text, bytes);
        ASSERT_EQ(whole.Ok, each.Ok) << name;
        ASSERT_EQ(whole.Error, each.Error) << name;
        ASSERT_EQ(whole.Dump, each.Dump) << name;
        // Cuts at 0 and at the full size are left out, since they would make one piece empty.
        for (size_t cut = 1; cut < text.size(); cut++) {
            PieceResult two = ParsePieces(Json, Root, text, {cut});
            ASSERT_EQ(whole.Ok, two.Ok) << name << " cut at " << cut;
            ASSERT_EQ(whole.Error, two.Error) << name << " cut at " << cut;
            ASSERT_EQ(whole.Dump, two.Dump) << name << " cut at " << cut;
        }
    }
    EXPECT_GT(checked, 250);
}

// python's json.loads (pairs kept in order, duplicates too) of our compact
// output equals that of the original, for every accepted suite case and
// every generated fixture; jq accepts our output.
TEST_F(JsonSuiteTest, PythonReadsOurOutputAsTheOriginal) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> sources;
    for (const std::string &name : ListFiles(kFixtures, ".json"))
        sources.push_back(kFixtures + "/" + name);
    // Called once and remembered, so a missing suite is reported once and the test still checks
    // the fixtures.
    bool suite = !SuiteMissing();
    if (suite)
        for (const std::string &name : ListFiles(kSuiteDir, ".json"))
            if (name[0] == 'y')
                sources.push_back(kSuiteDir + "/" + name);
    ASSERT_GT(sources.size(), 20u);
    int index = 0;
    for (const std::string &source : sources) {
        std::string text = CoreTest_ReadFile(source);
        ASSERT_EQ(1, Parse(text)) << source;
        std::string ours = DictTest_Write(Root);
        ASSERT_FALSE(ours.empty()) << source;
        // Each source takes two numbers, so the first one gives ours0.json compact and ours1.json
        // indented, and no file overwrites another.
        pairs.emplace_back(source, Save("ours" + std::to_string(index++) + ".json", ours));
        // The indented form reads the same.
        pairs.emplace_back(
            source, Save("ours" + std::to_string(index++) + ".json", DictTest_Write(Root, true)));
    }
    // The pairs are gathered first so that the script is started once for the whole set.
    EXPECT_EQ("", Compare(pairs));
    if (!suite)
        GTEST_SKIP() << "checked the generated fixtures only; JSONTestSuite not found";
}

// Trees no document produces: everything the writer gives is still JSON to
// python and to jq.
TEST_F(JsonSuiteTest, HostileTreesStillWriteJson) {
    // A single unnamed node under Root is the document itself; the rest of the tree hangs below
    // it.
    Dictionary *top = nullptr;
    Dictionary_AddDictionary(Root, nullptr, &top, nullptr);
    DictionaryNode *node = nullptr;
    // These texts go into number nodes through SetNodeValue, past the checks the reader makes, so
    // the writer alone must keep them from breaking the JSON.
    const char *numbers[] = {".5", "-", "00", "nan", "inf", "1e", "-.e1", "0x1F", "1.", "+1", ""};
    for (const char *n : numbers) {
        Dictionary_AddNode(top, n, &node);
        Dictionary_SetNodeType(top, node, DICTIONARY_TYPE_FLOAT64);
        Dictionary_SetNodeValue(top, node, n, (int32_t)strlen(n));
    }
    Dictionary_AddNode(top, "untyped", &node);
    Dictionary_SetNodeValue(top, node, "raw text", 8);
    for (int i = 0; i < 3; i++) Dictionary_AddInt32(top, nullptr, i, nullptr);  // unnamed members
    std::string bytes;
    for (int c = 0; c < 256; c++) bytes += (char)c;
    Dictionary_AddNode(top, nullptr, &node);
    // Byte values 1 to 100 take in the control characters, the quote (34) and the backslash (92),
    // which must be escaped in a key just as in a value.
    Dictionary_SetNodeKeyLength(top, node, bytes.data() + 1, 100);
    Dictionary_SetNodeType(top, node, DICTIONARY_TYPE_STRING);
    Dictionary_SetNodeValue(top, node, bytes.data(), (int32_t)bytes.size());
    Dictionary *list = nullptr;
    Dictionary_AddList(top, "list", &list, nullptr);
    Dictionary_AddString(list, "named item", "x", nullptr);
    Dictionary_AddNull(list, "", nullptr);
    Dictionary *deep = list;
    // The call reads deep as the parent before it stores the new child there, so each round goes
    // one level down: 100 levels, far past what the reader accepts.
    for (int i = 0; i < 100; i++) Dictionary_AddDictionary(deep, "d", &deep, nullptr);
    Dictionary_AddFloat64(deep, "f", 1e300 * 1e300, nullptr);  // "inf"

    std::vector<std::pair<std::string, std::string>> pairs;
    std::string compact = Save("hostile.json", DictTest_Write(Root));
    std::string indented = Save("hostile-indented.json", DictTest_Write(Root, true));
    // There is no source document to compare with, so "-" takes the place of the original's path.
    pairs.emplace_back("-", compact);
    pairs.emplace_back("-", indented);
    EXPECT_EQ("", Compare(pairs));
    // jq reads it too.
    for (const std::string &path : {compact, indented}) {
        // jq's messages go to a file so that a failure can show them. A shell that finds no jq
        // returns more than 1, which fails as well.
        std::string command = "jq -e . " + path + " >/dev/null 2>" + Dir + "/jq.err";
        int status = system(command.c_str());
        // 0, or 1 for a last value of false or null: both mean it parsed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1)
            << path << ": " << CoreTest_ReadFile(Dir + "/jq.err");
    }
}

}  // namespace
