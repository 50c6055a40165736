// tools/workflow_run end to end with the Progress, Queue and Unzip types:
// a "start" that unpacks an archive three times under one progress bar,
// its trace read back with jq and its output compared with unzip's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/testfiles.h"

namespace {

const std::string kRunner = std::string(HOST_BINARY_DIR) + "/tools/workflow_run";
const std::string kStartEnd =
    "[.[] | select(.class == \"WorkflowEvent\" and .name == \"Complete\" and "
    ".info.name == \"start\") | .info.successful]";

class ProgressRunTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!std::filesystem::exists(kRunner))
            GTEST_SKIP() << "workflow_run is not built";
        Dir = CoreTest_TempDir("run");
        int status = -1;
        CoreTest_RunCommand("cd '" + Dir +
                                "' && mkdir -p src/d && printf one > src/one.txt && "
                                "seq 1 50000 > src/d/two.txt && cd src && zip -q -r ../a.zip . && "
                                "cd .. && unzip -q a.zip -d ref",
                            &status);
        ASSERT_EQ(0, status);
    }
    void TearDown() override {
        if (!Dir.empty())
            CoreTest_RemoveAll(Dir);
    }
    // Runs the document; the trace is left in Dir/trace.jsonl. The runs are
    // judged by the "start" event's end in the trace; the runner's report
    // must hold no sanitizer finding.
    int Run(const std::string &document) {
        CoreTest_WriteFile(Dir + "/wf.json", document);
        int status = -1;
        CoreTest_RunCommand("'" + kRunner + "' '" + Dir + "/wf.json' --trace=- >'" + Dir +
                                "/trace.jsonl' 2>'" + Dir + "/stderr'",
                            &status);
        EXPECT_EQ(std::string::npos, CoreTest_ReadFile(Dir + "/stderr").find("Sanitizer"))
            << CoreTest_ReadFile(Dir + "/stderr");
        return status;
    }
    std::string Jq(const std::string &filter) {
        // The zip reader's retry notes share standard output with the trace.
        std::string out =
            CoreTest_RunCommand("grep '^{' '" + Dir + "/trace.jsonl' | jq -s -c '" + filter + "'");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string Unpack(const std::string &name, const std::string &archive) {
        return "\"" + name + "\":{\"type\":\"Unzip\",\"path\":\"" + Dir + "/" + archive +
               "\",\"outputDirectory\":\"" + Dir + "/" + name + "\"}";
    }
    std::string Dir;
};

TEST_F(ProgressRunTest, UnpacksUnderOneProgressBar) {
    const std::string document =
        "{\"start\":{\"type\":\"Progress\",\"actions\":[\"u1\",\"more\"]},"
        "\"more\":{\"type\":\"Queue\",\"progressWeight\":0,\"actions\":[\"u2\",\"u3\"]}," +
        Unpack("u1", "a.zip") + "," + Unpack("u2", "a.zip") + "," + Unpack("u3", "a.zip") + "}";
    Run(document);
    ASSERT_EQ("[true]", Jq(kStartEnd)) << CoreTest_ReadFile(Dir + "/stderr");
    const std::string overall =
        "[.[] | select(.class == \"Task\" and .name == \"Status\" and "
        ".info.overallProgress != null) | .info.overallProgress]";
    EXPECT_EQ("1", Jq(overall + " | last"));
    // Each unpack ends its third of the bar.
    EXPECT_EQ("true", Jq(overall + " | (index(1) != null) and all(. >= 0 and . <= 1)"));
    EXPECT_EQ("[true,true,true,true,true]",
              Jq("[.[] | select(.class == \"Task\" and .name == \"Complete\") | "
                 ".info.successful]"));
    for (const char *name : {"u1", "u2", "u3"}) {
        int status = -1;
        CoreTest_RunCommand("diff -r '" + Dir + "/ref' '" + Dir + "/" + name + "'", &status);
        EXPECT_EQ(0, status) << name;
    }
}

TEST_F(ProgressRunTest, MissingArchiveStopsTheQueue) {
    const std::string document = "{\"start\":{\"type\":\"Queue\",\"actions\":[\"u1\",\"u2\"]}," +
                                 Unpack("u1", "missing.zip") + "," + Unpack("u2", "a.zip") + "}";
    Run(document);
    EXPECT_EQ("[false]", Jq(kStartEnd));
    EXPECT_EQ("[0]", Jq("[.[] | select(.class == \"Task\" and .name == \"Status\" and "
                        ".info.progress != null) | .info.progress] | .[-1:]"));
    EXPECT_EQ("true", Jq("any(.[]; .class == \"Task\" and .name == \"Error\" and "
                         ".info.message == \"Unzip_Error_Extract\")"));
    EXPECT_FALSE(std::filesystem::exists(Dir + "/u2"));
}

}  // namespace
