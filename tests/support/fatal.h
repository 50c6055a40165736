// fatal.h - fatal cases, each run in a death test with a developer log of
// its own, which is read back for what only the log shows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "core/core.h"
#include "support/testfiles.h"

// Runs run in a death-test child whose developer log is
// <CoreTest_TempDir(name)>/host.developer.log, switched on (DEBUG_FILE |
// DEBUG_CMDLINE) before run starts; run gets that path. The child must end
// with code 1 showing message (a regular expression) on stderr, and the log
// must hold it too. Returns the text of every file the child left in the
// folder (a per-process log is named after the child).
inline std::string CoreTest_ExpectFatal(const char *name,
                                        const std::function<void(const char *logPath)> &run,
                                        const char *message) {
    // The child runs the test again from its start instead of sharing the
    // parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir = CoreTest_TempDir(name);
    std::string path = dir + "/host.developer.log";
    EXPECT_EXIT(
        {
            Debug_SetFlags(path.c_str(), DEBUG_FILE | DEBUG_CMDLINE);
            run(path.c_str());
        },
        ::testing::ExitedWithCode(1), message);
    std::string logs;
    std::error_code error;
    for (const std::filesystem::directory_entry &entry :
         std::filesystem::directory_iterator(dir, error))
        logs += CoreTest_ReadFile(entry.path().string());
    EXPECT_TRUE(std::regex_search(logs, std::regex(message))) << logs;
    return logs;
}
