// tools/workflow_run end to end with the Download type against nginx: a
// file fetched whole and checked with sha256sum, the transfer reported as
// "Download"/"Status" and mirrored as "Task"/"Status" in the trace (read
// with jq), and a missing file failing the run with the server's code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/peerservers.h"
#include "support/testfiles.h"

namespace {

// Runs the workflow_run binary as a child process on a one-task document and judges it from
// outside, by its exit status, stderr, the file it wrote and its JSON trace. Each test gets a
// fresh temporary folder with an nginx serving the "root" folder in it. Run leaves the trace and
// stderr in that folder and Jq reads the trace back, so Run has to come first.
const std::string kRunner = std::string(HOST_BINARY_DIR) + "/tools/workflow_run";

class DownloadRunTest : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!std::filesystem::exists(kRunner))
            GTEST_SKIP() << "workflow_run is not built";
        Dir = CoreTest_TempDir("run");
        mkdir((Dir + "/root").c_str(), 0755);
        mkdir((Dir + "/nginx").c_str(), 0755);
        // Starts at -1 so that a status that was never filled in fails the check below instead of
        // passing as 0.
        int status = -1;
        CoreTest_RunCommand("head -c 2000000 /dev/urandom > '" + Dir + "/root/big.bin'", &status);
        ASSERT_EQ(0, status);
        NginxConfig config;
        config.Root = Dir + "/root";
        ASSERT_TRUE(Nginx.Start(Dir + "/nginx", config)) << Nginx.ErrorLog();
    }
    void TearDown() override {
        Nginx.Stop();
        // TearDown also runs after a skip in SetUp, when no folder has been made yet and Dir is
        // still empty.
        if (!Dir.empty())
            CoreTest_RemoveAll(Dir);
    }
    int Run(const std::string &document) {
        CoreTest_WriteFile(Dir + "/wf.json", document);
        int status = -1;
        CoreTest_RunCommand("'" + kRunner + "' '" + Dir + "/wf.json' --trace=- >'" + Dir +
                                "/trace.jsonl' 2>'" + Dir + "/stderr'",
                            &status);
        // A sanitizer build prints its reports on stderr, so a memory error fails the test even
        // when the exit status is the expected one.
        EXPECT_EQ(std::string::npos, CoreTest_ReadFile(Dir + "/stderr").find("Sanitizer"))
            << CoreTest_ReadFile(Dir + "/stderr");
        return status;
    }
    // The grep keeps only lines that begin with a brace, so other output cannot break jq. With -s
    // the lines become one array, which is why the filters start with ".[]". The filter stands in
    // single quotes and must not contain one.
    std::string Jq(const std::string &filter) {
        std::string out =
            CoreTest_RunCommand("grep '^{' '" + Dir + "/trace.jsonl' | jq -s -c '" + filter + "'");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string Sha(const std::string &path) {
        return CoreTest_RunCommand("sha256sum < '" + path + "'").substr(0, 64);
    }
    std::string Start(const std::string &url, const std::string &output) {
        return "{\"start\":{\"type\":\"Download\",\"url\":\"" + url + "\",\"outputPath\":\"" +
               output + "\"}}";
    }
    std::string Dir;
    NginxServer Nginx;
};

TEST_F(DownloadRunTest, FetchesAFileAndReportsTheTransfer) {
    EXPECT_EQ(0, Run(Start(Nginx.Url("/big.bin"), Dir + "/got.bin")))
        << CoreTest_ReadFile(Dir + "/stderr");
    EXPECT_EQ(Sha(Dir + "/root/big.bin"), Sha(Dir + "/got.bin"));
    const std::string download =
        "[.[] | select(.class == \"Download\" and .name == \"Status\") | .info]";
    EXPECT_EQ("2000000", Jq(download + " | last | .totalBytes"));
    EXPECT_EQ("1", Jq(download + " | last | .progress"));
    EXPECT_EQ("\"big.bin\"", Jq(download + " | last | .name"));
    // Each report reaches the task's own status too.
    EXPECT_EQ("true", Jq("[.[] | select(.class == \"Task\" and .name == \"Status\" and "
                         ".info.totalBytes != null)] | length > 0"));
    // Compares the whole array, so a second status carrying "outputFilename" would fail this as
    // surely as none at all.
    EXPECT_EQ("[\"got.bin\"]", Jq("[.[] | select(.class == \"Task\" and .name == \"Status\" and "
                                  ".info.outputFilename != null) | .info.outputFilename]"));
}

TEST_F(DownloadRunTest, AMissingFileFailsTheRun) {
    EXPECT_EQ(1, Run(Start(Nginx.Url("/none.bin"), Dir + "/none.bin")));
    EXPECT_EQ("[\"WebGet_Error_404\"]",
              Jq("[.[] | select(.class == \"Task\" and .name == \"Error\") | .info.message]"));
    // Neither an empty file nor the body of the 404 answer may be left under the output name.
    EXPECT_FALSE(std::filesystem::exists(Dir + "/none.bin"));
}

}  // namespace
