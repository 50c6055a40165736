// TempFile: whatever happens to a commit, the folder ends up holding the
// target (old or new) and never the temporary file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/sysfile.h"
#include "core/system.h"
#include "platform/filesystem.h"
#include "platform/tempfile.h"
#include "support/core_fixture.h"

namespace {

// Creates a temporary file beside a target, writes to it and then commits or discards it, checking
// the folder's names after each outcome. Each test works below Dir, a folder of its own made in
// SetUp. Put prepares old targets, and Names lists what is left, hidden files included, so a
// forgotten temporary file shows up as an extra name.
class TempFileTest : public CoreTest {
   protected:
    void SetUp() override {
        CoreTest::SetUp();
        Dir = CoreTest_TempDir("tempfile");
    }
    std::string Dir;
};

// Leaves out "." and "..". A folder that cannot be searched also gives an empty list, so an empty
// result does not prove that the folder exists.
std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    PlatformFindEntry entry;
    PlatformFind *find = nullptr;
    if (!Platform_FindFirstFile((dir + "/*").c_str(), &entry, &find))
        return names;
    do
        if (strcmp(entry.Name, ".") != 0 && strcmp(entry.Name, "..") != 0)
            names.push_back(entry.Name);
    while (Platform_FindNextFile(find, &entry));
    Platform_FindClose(&find);
    return names;
}

// A failed ASSERT here returns from this helper only; the calling test is marked as failed but
// goes on.
void Put(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

TEST_F(TempFileTest, CommitReplacesOrLeavesTheOldTargetAndNothingElse) {
    struct Case {
        const char *Name;
        const char *Before;  // NULL: no target; "/": a folder holding a file
        uint32_t How;
        uint32_t Error;     // 0: committed
        const char *After;  // the target's text afterwards (NULL: a folder)
    };
    // Without TEMPFILE_REPLACE an existing target stays and the commit reports 183. With it a file
    // is replaced, but a folder still stands in the way and gives 5.
    const Case cases[] = {
        {"new", nullptr, 0, 0, "new text"},
        {"replaced", "old text", TEMPFILE_REPLACE, 0, "new text"},
        {"synced", "old text", TEMPFILE_REPLACE | TEMPFILE_SYNCFOLDER, 0, "new text"},
        {"kept", "old text", 0, 183, "old text"},
        {"folder", "/", TEMPFILE_REPLACE, 5, nullptr},  // a rename cannot replace a folder
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string folder = Dir + "/" + c.Name;
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        std::string target = folder + "/target";
        if (c.Before != nullptr && strcmp(c.Before, "/") == 0) {
            ASSERT_EQ(0, mkdir(target.c_str(), 0700));
            Put(target + "/inside", "x");
        } else if (c.Before != nullptr) {
            Put(target, c.Before);
        }
        TempFile temp;
        // No call here is expected to give 77, so finding it later means that an output was never
        // set. Success has to store 0 in both.
        uint32_t error = 77, folderError = 77;
        ASSERT_EQ(1, TempFile_CreateBeside(target.c_str(), 0600, &temp, &error));
        EXPECT_EQ(folder, temp.Folder);
        // The temporary file always counts for one name. The other is the old target, or the 1
        // added when there is none.
        EXPECT_EQ(2u, Names(folder).size() + (c.Before == nullptr));  // hidden beside it
        SysFileBuffer text = {"new text", 8};
        ASSERT_EQ(1, SysFile_Write(temp.Handle, &text, 1, &error));
        // Both sides are truth values, so one line covers rows that commit and rows that must
        // fail.
        EXPECT_EQ(c.Error == 0,
                  TempFile_Commit(&temp, target.c_str(), c.How, &error, &folderError) == 1);
        EXPECT_EQ(c.Error, error);
        EXPECT_EQ(0u, folderError);
        // A failed commit also closes the handle and removes the temporary file, so the caller has
        // nothing to clean up on either path.
        EXPECT_EQ(SYSFILE_NONE, temp.Handle);
        EXPECT_EQ(0, temp.Exists);
        EXPECT_EQ(std::vector<std::string>{"target"}, Names(folder));
        if (c.After != nullptr) {
            EXPECT_EQ(c.After, CoreTest_ReadFile(target));
        }
        EXPECT_EQ(1, TempFile_Discard(&temp));  // after a commit: nothing to do
        EXPECT_EQ(std::vector<std::string>{"target"}, Names(folder));
    }
}

TEST_F(TempFileTest, FailedCreatesLeaveNothingToDiscard) {
    // A name that cannot fit: 206, no name tried.
    std::string longName(TEMPFILE_PATHSIZE - 20, 'n');
    TempFile temp;
    uint32_t error = 0;
    EXPECT_EQ(0, TempFile_CreateBeside((Dir + "/" + longName).c_str(), 0600, &temp, &error));
    EXPECT_EQ(206u, error);
    // The empty path shows that it gave up before choosing a name.
    EXPECT_STREQ("", temp.Path);
    // A missing folder: the open's error, and the name it tried.
    std::string missing = Dir + "/missing/target";
    EXPECT_EQ(0, TempFile_CreateBeside(missing.c_str(), 0600, &temp, &error));
    EXPECT_EQ(2u, error);
    // Position 0 makes this a prefix test: the temporary name is a dot, the target's name, another
    // dot and a varying rest, in the target's own folder.
    EXPECT_EQ(0u, std::string(temp.Path).find(Dir + "/missing/.target."));
    // Committing a file that was never created is refused with 6, and the folder error may be left
    // out.
    EXPECT_EQ(0, TempFile_Commit(&temp, missing.c_str(), 0, &error, nullptr));
    EXPECT_EQ(6u, error);
    EXPECT_EQ(1, TempFile_Discard(&temp));
    EXPECT_TRUE(Names(Dir).empty());
}

// Discard is called on the way out of a failure, so its own closing and deleting must not replace
// the error the caller is about to report.
TEST_F(TempFileTest, DiscardRemovesTheFileAndKeepsTheLastError) {
    std::string target = Dir + "/target";
    TempFile temp;
    uint32_t error = 0;
    ASSERT_EQ(1, TempFile_CreateBeside(target.c_str(), 0600, &temp, &error));
    struct stat info;
    ASSERT_EQ(0, stat(temp.Path, &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    Platform_SetLastError(112);  // the failure the caller is leaving with
    EXPECT_EQ(1, TempFile_Discard(&temp));
    EXPECT_EQ(112u, Platform_GetLastError());
    EXPECT_EQ(SYSFILE_NONE, temp.Handle);
    EXPECT_TRUE(Names(Dir).empty());
    EXPECT_FALSE(CoreTest_FileExists(target));
}

}  // namespace
