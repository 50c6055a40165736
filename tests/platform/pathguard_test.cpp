// The folders a tree erase must never take: the root, the home folder, the
// program's folder, everything above them, and texts that cannot be judged.
#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"
#include "platform/pathguard.h"
#include "platform/platform.h"
#include "support/core_fixture.h"

namespace {

class PathGuardTest : public CoreTest {
   protected:
    PathGuardTest() : CoreTest(0, "platform") {}
    void SetUp() override {
        CoreTest::SetUp();
        char folder[PATH_CAPACITY];
        ASSERT_EQ(1, Platform_GetSpecialFolder(PLATFORM_FOLDER_USERHOME, folder, sizeof(folder)));
        Home = folder;
        ASSERT_EQ(1, Platform_GetModuleDirectory(0, folder, sizeof(folder)));
        Module = folder;
        Dir = CoreTest_TempDir("pathguard");
    }
    std::string Home;    // ends with '/'
    std::string Module;  // ends with '/'
    std::string Dir;
};

TEST_F(PathGuardTest, RefusesRootHomeModuleTheirAncestorsAndUnjudgedTexts) {
    const std::string homeParent = Home.substr(0, Home.find_last_of('/', Home.size() - 2) + 1);
    const std::string moduleParent =
        Module.substr(0, Module.find_last_of('/', Module.size() - 2) + 1);
    const std::string refused[] = {
        "/",
        "//",
        "/.",
        "/tmp/..",
        Home,
        Home.substr(0, Home.size() - 1),  // without the trailing separator
        Home + "x/..",
        "~",
        "~/",
        homeParent,
        Module,
        Module + "sub/../",
        moduleParent,
        "relative/_lock/",  // would depend on the working folder
        "",
        std::string(PATH_CAPACITY + 10, 'a'),  // cannot be normalised whole
    };
    for (const std::string &path : refused)
        EXPECT_EQ(1, Path_IsProtectedDirectory(path.c_str())) << path;
}

TEST_F(PathGuardTest, AllowsFoldersBelowThem) {
    const std::string allowed[] = {
        Home + "_lock/",
        Home + ".cache/app/_lock",
        "~/_lock/",
        Module + "_lock/",
        Dir + "/_lock/",
        Home.substr(0, Home.size() - 1) + "x/",  // a sibling that shares the prefix
    };
    for (const std::string &path : allowed)
        EXPECT_EQ(0, Path_IsProtectedDirectory(path.c_str())) << path;
}

}  // namespace
