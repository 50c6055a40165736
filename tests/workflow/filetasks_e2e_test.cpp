// The file task types end to end: workflow documents run by
// tools/workflow_run, their notification trace read back with jq.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/testfiles.h"

namespace {

// Runs whole workflow documents through the workflow_run program and judges them by its exit
// status and by the notification trace it prints. SetUp finds the program and a temporary folder,
// and skips the test if the program or jq is not there. Run writes the document into that folder
// and leaves the trace beside it; Jq and JqAll then query that trace. A query therefore speaks of
// the latest Run, and a test has to call Run first.
class FileTasksEndToEndTest : public ::testing::Test {
   protected:
    void SetUp() override {
        Runner = std::string(HOST_BINARY_DIR) + "/tools/workflow_run";
        if (access(Runner.c_str(), X_OK) != 0)
            GTEST_SKIP() << "tools/workflow_run is not built";
        if (system("jq --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs jq";
        Dir = CoreTest_TempDir("e2e");
    }

    // Runs the document; its exit status, the trace in Dir/trace.json.
    int Run(const std::string &json) {
        CoreTest_WriteFile(Dir + "/wf.json", json);
        int status = -1;
        // The cd lets the document, the trace and stderr.txt be named relative to Dir. Standard
        // error goes to its own file, so that stray messages do not break the JSON that jq reads.
        CoreTest_RunCommand(
            "cd '" + Dir + "' && '" + Runner + "' wf.json --trace=- >trace.json 2>stderr.txt",
            &status);
        return status;
    }

    // The filter stands between single quotes in the shell command, so it may hold double quotes
    // but no single quote. jq applies it to one trace object after the other and ends each result
    // with a newline, hence the "\n" in the expected texts.
    std::string Jq(const std::string &filter) {
        return CoreTest_RunCommand("jq -r '" + filter + "' '" + Dir + "/trace.json'");
    }

    // The filter over all lines at once (an array).
    std::string JqAll(const std::string &filter) {
        return CoreTest_RunCommand("jq -s -r '" + filter + "' '" + Dir + "/trace.json'");
    }

    std::string Runner;
    std::string Dir;
};

TEST_F(FileTasksEndToEndTest, HashThenCopyOnEqualDigest) {
    CoreTest_WriteFile(Dir + "/source.bin", CoreTest_PatternBytes(1000003, 11));
    const std::string digest =
        CoreTest_RunCommand("sha256sum '" + Dir + "/source.bin' | cut -d' ' -f1");
    // 64 hex digits and the newline that cut leaves make 65. The newline must go before the digest
    // is put into the JSON text.
    ASSERT_EQ(65u, digest.size()) << digest;
    const std::string expected = digest.substr(0, 64);
    ASSERT_EQ(0, Run("{\"start\": {\"type\": \"FileHash\", \"path\": "
                     "\"{workflowDirectory}source.bin\", \"algorithm\": \"SHA256\", "
                     "\"expectedDigest\": \"" +
                     expected +
                     "\", \"equalTo\": \"copy\", \"notEqualTo\": \"stop\"},"
                     " \"copy\": {\"type\": \"FileCopy\", \"sourcePath\": "
                     "\"{workflowDirectory}source.bin\", \"targetPath\": "
                     "\"{workflowDirectory}out/copy.bin\"},"
                     " \"stop\": {\"type\": \"Error\", \"message\": \"digest differs\"}}"));
    EXPECT_EQ(
        expected + "\n",
        Jq("select(.class == \"Task\" and .name == \"Status\") | .info.actualDigest // empty"));
    EXPECT_EQ("start\ncopy\n",
              Jq("select(.class == \"Task\" and .name == \"Start\") | .info.name"));
    // The lines have to be one array here, because "last" picks the final progress value among
    // them.
    EXPECT_EQ("1\n", JqAll("[.[] | select(.class == \"Task\" and .name == \"Status\") | "
                           ".info.progress // empty] | last"));
    EXPECT_EQ(
        "true\n",
        Jq("select(.class == \"WorkflowEvent\" and .name == \"Complete\") | .info.successful"));
    EXPECT_EQ(0, system(("cmp -s '" + Dir + "/source.bin' '" + Dir + "/out/copy.bin'").c_str()));
}

TEST_F(FileTasksEndToEndTest, UnknownAlgorithmFailsTheRun) {
    CoreTest_WriteFile(Dir + "/source.bin", "data");
    EXPECT_EQ(1, Run("{\"start\": {\"type\": \"FileHash\", \"path\": "
                     "\"{workflowDirectory}source.bin\", \"algorithm\": \"sha3\"}}"));
    EXPECT_EQ("Task_Error_InvalidArg\n",
              Jq("select(.class == \"Task\" and .name == \"Error\") | .info.message"));
    EXPECT_EQ(
        "false\n",
        Jq("select(.class == \"WorkflowEvent\" and .name == \"Complete\") | .info.successful"));
}

}  // namespace
