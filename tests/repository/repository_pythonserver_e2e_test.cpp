// The repository installs from python's own http.server: HTTP/1.0 answers
// that close after each one, without saying so. The install must count no
// error and fetch every piece once.
#include <gtest/gtest.h>

#include <string>

#include "support/repository_fixture.h"

namespace {

// Publishes one version into a folder that a child python server already serves, runs the install
// driver against it, then compares the installed tree, metafile id and error count. The server
// must start first, because its port goes into the base URL handed to the publisher.
TEST(RepositoryPythonServerE2e, AnInstallFromHttpServerCountsNoError) {
    if (!RepoTest_DriverBuilt())
        GTEST_SKIP() << "tools/repository_run is not built";
    RepoSite site;
    ASSERT_TRUE(site.Start(CoreTest_TempDir("site")));
    ChildProcess server;
    // Port 0 lets the system pick a free port, -u gets the line naming it through the pipe without
    // buffering, and exec puts python in the shell's place, so the child process is the server
    // itself.
    ASSERT_TRUE(server.Start({"sh", "-c",
                              "exec /usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 "
                              "--directory '" +
                                  site.Www + "' 2>/dev/null"}));
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    std::string line = server.ReadLine();
    size_t at = line.find(" port ");
    ASSERT_NE(std::string::npos, at) << line;
    // " port " is six characters, so at + 6 is the first digit and atoi stops at the following
    // space: "port 8123 (" gives 8123.
    std::string base = "http://127.0.0.1:" + std::to_string(atoi(line.c_str() + at + 6)) + "/p1/";
    int status = -1;
    std::string out = CoreTest_RunCommand("/usr/bin/python3 " HOST_SOURCE_DIR
                                          "/tools/publish/publish.py publish --out '" +
                                              site.Www + "/p1' --base-url '" + base +
                                              "' --repository game --piece-size 65536 "
                                              "--attributes --version 1.0=" +
                                              site.Trees + "/v1 2>&1",
                                          &status);
    ASSERT_EQ(0, status) << out;

    RepoInstall install;
    install.Make(CoreTest_TempDir("install"));
    install.Alias = base + "alias.json";
    install.Catalog = base;
    RepoRunResult run = install.Run();
    ASSERT_EQ(0, run.Exit) << run.Output;
    EXPECT_EQ(RepoTest_VersionListing(site, "v1"), install.Listing());
    EXPECT_EQ("1.0", install.MetaFileId());
    // A piece that failed and was retried could still leave a complete tree, so the count is
    // checked separately.
    EXPECT_EQ(0, RepoTest_StatInt(run.Stats, "errorCount")) << run.Stats;
}

}  // namespace
