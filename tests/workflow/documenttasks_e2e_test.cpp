// Document tasks end to end: a workflow document run by tools/workflow_run,
// its notification trace read with jq and its files with python3 and
// xmllint.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/childprocess.h"
#include "support/testfiles.h"

namespace {

const std::string RunnerPath = std::string(HOST_BINARY_DIR) + "/tools/workflow_run";

class DocumentTasksE2ETest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(CoreTest_FileExists(RunnerPath)) << RunnerPath;
        Dir = CoreTest_TempDir("run");
    }
    // The output of a command, trailing line break dropped.
    static std::string Output(const std::string &command, int *status = nullptr) {
        int code = -1;
        std::string out = ChildProcess_Run(command, &code);
        if (status != nullptr)
            *status = code;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string Dir;
};

// Writes a JSON and an XML document, then reads the JSON one back: the
// read value shows in the trace as the task's status, and the files read
// back in independent readers.
TEST_F(DocumentTasksE2ETest, WriteThenReadThroughTheRunner) {
    std::string json = Dir + "/out.json", xml = Dir + "/out.xml", wf = Dir + "/wf.json";
    std::ofstream(wf) << "{\n"
                         "  \"start\": {\"type\": \"JSONWrite\", \"path\": \"" +
                             json +
                             "\", \"keyValuePairs\": {\"a.b.c\": true, \"s\": \"true\"}, "
                             "\"success\": \"writeXml\"},\n"
                             "  \"writeXml\": {\"type\": \"XMLWrite\", \"path\": \"" +
                             xml +
                             "\", \"keyValuePairs\": {\"root.item.-id\": 7, \"root.item\": "
                             "\"hi\"}, \"success\": \"readBack\"},\n"
                             "  \"readBack\": {\"type\": \"JSONRead\", \"path\": \"" +
                             json + "\", \"keys\": [\"a.b.c\", \"s\", \"nope\"]}\n}\n";
    std::string trace = Dir + "/trace.txt", errors = Dir + "/stderr.txt";
    int status = -1;
    Output(RunnerPath + " " + wf + " --trace=- > " + trace + " 2> " + errors, &status);
    EXPECT_EQ(0, status) << Output("cat " + errors);
    EXPECT_EQ("true", Output("jq -e . " + trace + " > /dev/null && echo true"));
    EXPECT_EQ("{\"c\":true}\n{\"s\":\"true\"}",
              Output("jq -c 'select(.class == \"Task\" and .name == \"Status\") | .info | "
                     "select(has(\"c\") or has(\"s\"))' " +
                     trace));
    EXPECT_EQ("true", Output("jq -c 'select(.class == \"WorkflowEvent\" and .name == "
                             "\"Complete\") | .info.successful' " +
                             trace));
    EXPECT_EQ("True 'true'", Output("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                    "print(repr(d[\"a\"][\"b\"][\"c\"]), repr(d[\"s\"]))' " +
                                    json));
    EXPECT_EQ("7 hi", Output("xmllint --xpath 'concat(/root/item/@id, \" \", /root/item)' " + xml));
}

}  // namespace
