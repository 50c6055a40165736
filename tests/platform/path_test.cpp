// Path texts (normalising, names, extensions, file URLs) and file queries on
// a real folder.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/core_fixture.h"
#include "platform/platform.h"
#include "platform/filequery.h"
#include "platform/path.h"

namespace {

// Checks two groups of functions: those that work on path text alone, and those that ask the
// system about real files and folders. The text tests mostly walk tables of inputs and expected
// results, and convert back and forth where an inverse exists. The file tests build what they need
// below a temporary folder that is made for each test and removed afterwards. Output variables are
// often seeded with values no correct call would leave, so a result that was never written shows
// up. Failures are checked for both the return value and what is left in the output.
class PathTest : public CoreTest {
   protected:
    // The folder is made after the base fixture is up and removed before it goes down, so both
    // helpers run while the base is live.
    void SetUp() override {
        CoreTest::SetUp();
        dir = CoreTest_TempDir("path");
    }
    void TearDown() override {
        CoreTest_RemoveAll(dir);
        CoreTest::TearDown();
    }
    std::string dir;
};

// Path_Normalize edits its buffer in place, so the text is copied first. The 'q' fill exposes a
// lost terminator: with capacity 4, writing "/" over the end of "abc" would return "abc/qqq..."
// instead of stopping by chance at a zero byte.
std::string Normalize(const std::string &in, int trailing, char separator, int *result = nullptr,
                      int32_t capacity = PATH_CAPACITY) {
    char buffer[PATH_CAPACITY + 8];
    memset(buffer, 'q', sizeof(buffer));
    snprintf(buffer, sizeof(buffer), "%s", in.c_str());
    const int r = Path_Normalize(buffer, capacity, trailing, separator);
    if (result)
        *result = r;
    return buffer;
}

TEST_F(PathTest, NormalizeTable) {
    struct Case {
        const char *in;
        int trailing;
        char separator;
        const char *out;
    };
    // A ".." removes the part before it, but is kept when a relative path has nothing left to
    // remove: "a/b/../../.." gives "..". Trailing 0 strips the last separator except from a root,
    // and 1 adds one. "a/.." with trailing 1 becomes "./" because a lone "/" would mean the root;
    // empty input stays empty.
    const Case cases[] = {
        {"C:\\a\\..\\b", 0, '\\', "C:\\b"},
        {"a/./b//c", 0, '\\', "a\\b\\c"},
        {"C:\\a\\\\b\\..\\c", 0, '\\', "C:\\a\\c"},
        {"..\\x", 0, '\\', "..\\x"},
        {"../../x/..", 0, '/', "../.."},
        {"a/../c", 0, '/', "c"},
        {"a/b/../../..", 0, '/', ".."},
        {"C:/Users//x/./y/../z", 1, '\\', "C:\\Users\\x\\z\\"},
        {"\\\\server\\share\\dir\\..\\f", 0, '\\', "\\\\server\\share\\f"},
        {"\\\\.\\pipe\\x\\..\\y", 0, '\\', "\\\\.\\pipe\\y"},
        {"/a/../..", 0, '/', "/"},
        {"/", 0, '/', "/"},
        {"/tmp/x/", 0, '/', "/tmp/x"},
        {"/tmp/x", 1, '/', "/tmp/x/"},
        {"./", 1, '/', "./"},
        {"a/..", 0, '/', ""},
        {"a/..", 1, '/', "./"},
        {"", 1, '/', ""},
        {"C:\\..\\x", 0, '\\', "C:\\..\\x"},  // never climbs over the drive
    };
    for (const Case &c : cases) {
        int result = 0;
        EXPECT_EQ(Normalize(c.in, c.trailing, c.separator, &result), c.out) << c.in;
        EXPECT_EQ(result, 1) << c.in;
    }
    // The capacity includes the terminator: "abc" takes exactly 4 bytes, "abc/" would take 5. The
    // result starts at the opposite of the expected value each time.
    int result = 1;
    EXPECT_EQ(Normalize("abc", 1, '/', &result, 4), "abc");  // "abc/" does not fit: unchanged
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Normalize("abc", 0, '/', &result, 4), "abc");
    EXPECT_EQ(result, 1);
    // Capacity 0 has no room even for a terminator, so the call must fail without writing; the
    // argument is a literal, and writing to it would be undefined.
    EXPECT_EQ(Path_Normalize((char *)"x", 0, 0, '/'), 0);
}

TEST_F(PathTest, ExpandUsesTheHomeFolder) {
    char home[PATH_CAPACITY];
    ASSERT_EQ(Platform_GetSpecialFolder(PLATFORM_FOLDER_USERHOME, home, sizeof(home)), 1);
    std::string bare = home;
    // The home folder comes with a trailing '/', while "~" expands without one. Expansion keeps
    // the ending of its input: "~/docs/" keeps its separator and "~" gains none.
    ASSERT_EQ(bare.back(), '/');
    bare.pop_back();
    char out[PATH_CAPACITY];
    ASSERT_EQ(Path_Expand("~", out, sizeof(out)), 1);
    EXPECT_EQ(std::string(out), bare);
    ASSERT_EQ(Path_Expand("~/docs/", out, sizeof(out)), 1);
    EXPECT_EQ(std::string(out), bare + "/docs/");
    ASSERT_EQ(Path_Expand("~\\a\\..\\b", out, sizeof(out)), 1);
    EXPECT_EQ(std::string(out), bare + "/b");
    ASSERT_EQ(Path_Expand("/x//y/", out, sizeof(out)), 1);
    EXPECT_EQ(std::string(out), "/x/y/");
    ASSERT_EQ(Path_Expand("~user", out, sizeof(out)), 1);  // not our home
    EXPECT_EQ(std::string(out), "~user");
    // One character longer than PATH_CAPACITY before the terminator. Failure must also clear the
    // output, which still holds "~user" from the call before.
    const std::string longPath = "/" + std::string(PATH_CAPACITY, 'a');
    EXPECT_EQ(Path_Expand(longPath.c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    EXPECT_STREQ(out, "");
}

TEST_F(PathTest, NamesAndExtensions) {
    // Both separators compare as equal, but letter case and length count.
    EXPECT_TRUE(Path_Equals("a/b\\c", "a\\b/c"));
    EXPECT_FALSE(Path_Equals("a/B", "a/b"));
    EXPECT_FALSE(Path_Equals("a/b", "a/bc"));

    struct Case {
        const char *path;
        int32_t fileName;
        int found;
        int32_t dot;
        const char *extension;
    };
    // Only a dot inside the file name counts, and the last one wins: in "/a/b/name.tar.gz" the
    // name starts at 5 and the dot is at 13. The dot in "dir.old" is ignored, a drive colon ends
    // the folder part, and a leading dot starts an extension. A path ending in a separator has its
    // name position at the text's length.
    const Case cases[] = {
        {"/a/b/name.tar.gz", 5, 1, 13, ".gz"}, {"dir.old\\name", 8, 0, -1, ""},
        {"C:file.txt", 2, 1, 6, ".txt"},       {"noext", 0, 0, -1, ""},
        {"/a/.hidden", 3, 1, 3, ".hidden"},    {"/a/b/", 5, 0, -1, ""},
    };
    for (const Case &c : cases) {
        // -2 is neither a valid index nor the -1 that stands for no extension. The variable then
        // holds the name position, so a missing extension must actively set it to -1.
        int32_t position = -2;
        Path_FindFileName(c.path, &position);
        EXPECT_EQ(position, c.fileName) << c.path;
        EXPECT_EQ(Path_FindExtension(c.path, 1, &position), c.found) << c.path;
        EXPECT_EQ(position, c.dot) << c.path;
        if (c.found) {
            // With 0 instead of 1 the position is that of the first character after the dot, 14
            // rather than 13 for "name.tar.gz".
            Path_FindExtension(c.path, 0, &position);
            EXPECT_EQ(position, c.dot + 1);
        }
        char out[PATH_CAPACITY];
        // Having no extension is still a success, with an empty output.
        EXPECT_EQ(Path_GetExtension(c.path, out), 1);
        EXPECT_STREQ(out, c.extension);
        char copy[PATH_CAPACITY];
        strcpy(copy, c.path);
        EXPECT_EQ(Path_RemoveExtension(copy), c.found);
        if (c.found) {
            EXPECT_EQ(std::string(copy), std::string(c.path, (size_t)c.dot));
        }
    }
    char out[PATH_CAPACITY];
    ASSERT_EQ(Path_GetFileName("/a/b/name.txt", out, sizeof(out)), 1);
    EXPECT_STREQ(out, "name.txt");
    EXPECT_EQ(Path_GetFileName("/a/b/name.txt", out, 8), 0);  // would cut to "name.tx"
    EXPECT_STREQ(out, "");
    ASSERT_EQ(Path_GetDirectory("/a/b/name.txt", out), 1);
    EXPECT_STREQ(out, "/a/b/");
    // There is no separator, so the folder part would be empty, yet the call fails: the length of
    // the whole input counts.
    const std::string longPath = std::string(PATH_CAPACITY, 'a');
    EXPECT_EQ(Path_GetDirectory(longPath.c_str(), out), 0);
    char removed[] = "C:\\x\\y.txt";
    Path_RemoveFileName(removed);
    EXPECT_STREQ(removed, "C:\\x\\");
}

TEST_F(PathTest, FileUrls) {
    struct Case {
        const char *path, *url;
    };
    // Each UTF-8 byte is escaped separately, so C3 A9 becomes "%C3%A9". '#' and '%' must be
    // escaped because a URL reads them as a fragment and an escape. A drive path gains a slash
    // before the drive, which the way back drops again.
    const Case cases[] = {
        {"/tmp/a b/\xC3\xA9#%.txt", "file:///tmp/a%20b/%C3%A9%23%25.txt"},
        {"/usr/lib/x86_64-linux-gnu/", "file:///usr/lib/x86_64-linux-gnu/"},
        {"C:/x/y.txt", "file:///C:/x/y.txt"},
    };
    for (const Case &c : cases) {
        static char url[PATH_URLCAPACITY];
        ASSERT_EQ(Path_ToFileUrl(c.path, url), 1);
        EXPECT_STREQ(url, c.url);
        char back[PATH_CAPACITY];
        ASSERT_EQ(Path_FromFileUrl(url, back), 1) << url;
        EXPECT_STREQ(back, c.path);
    }
    struct Back {
        const char *url;
        int result;
        const char *path;
    };
    // The scheme must be lower case, while the host may be empty or "localhost" in any case. A
    // cut-off escape is refused, and so is "%00", which would end the path early as a C string.
    // "%2f" decodes to an ordinary separator.
    const Back backs[] = {
        {"file://localhost/C:/x/y.txt", 1, "C:/x/y.txt"},
        {"FILE:///x", 0, ""},
        {"http://host/x", 0, ""},
        {"file://LocalHost/home/u", 1, "/home/u"},
        {"file://otherhost/share", 0, ""},
        {"file:///a%2", 0, ""},
        {"file:///a%00b", 0, ""},
        {"file:///a%2fb", 1, "/a/b"},
    };
    for (const Back &b : backs) {
        // The "junk" seed proves that a refused URL clears the output.
        char path[PATH_CAPACITY] = "junk";
        EXPECT_EQ(Path_FromFileUrl(b.url, path), b.result) << b.url;
        EXPECT_STREQ(path, b.path) << b.url;
    }
    const std::string longUrl = "file:///" + std::string(PATH_CAPACITY, 'a');
    char path[PATH_CAPACITY];
    EXPECT_EQ(Path_FromFileUrl(longUrl.c_str(), path), 0);
}

TEST_F(PathTest, FileQueries) {
    const std::string file = dir + "/f.txt";
    FILE *f = fopen(file.c_str(), "w");
    fputs("12345", f);
    fclose(f);
    EXPECT_TRUE(File_Exists(file.c_str()));
    // There is no folder "x", so the system itself would fail on this path; it works because the
    // text is normalised before the query.
    EXPECT_TRUE(File_Exists((dir + "//x/../f.txt").c_str()));
    EXPECT_FALSE(File_Exists((dir + "/none").c_str()));
    EXPECT_FALSE(File_IsDirectory(file.c_str()));
    EXPECT_TRUE(File_IsDirectory(dir.c_str()));
    EXPECT_TRUE(File_ExistsAsDirectory((dir + "/").c_str()));
    int64_t size = -1;
    EXPECT_EQ(File_GetPathSize(file.c_str(), &size), 1);
    EXPECT_EQ(size, 5);
    // Failure resets the size, which still holds 5 from the call before.
    EXPECT_EQ(File_GetPathSize((dir + "/none").c_str(), &size), 0);
    EXPECT_EQ(size, 0);

    const std::string empty = dir + "/empty";
    mkdir(empty.c_str(), 0755);
    EXPECT_TRUE(File_IsDirectoryEmpty(empty.c_str()));
    // A missing folder counts as empty, so a true result does not prove that the folder exists.
    EXPECT_TRUE(File_IsDirectoryEmpty((dir + "/none").c_str()));
    EXPECT_FALSE(File_IsDirectoryEmpty(dir.c_str()));

    uint32_t mode = 0, lastError = 99;
    ASSERT_EQ(File_SetMode(file.c_str(), 0600, &lastError), 1);
    EXPECT_EQ(lastError, 0u);
    ASSERT_EQ(File_GetMode(file.c_str(), &mode, &lastError), 1);
    // Only the permission bits are returned, without the file type bits that stat puts in the same
    // field.
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(File_GetMode((dir + "/none").c_str(), &mode, &lastError), 0);
    EXPECT_EQ(lastError, 2u);
    EXPECT_EQ(File_SetMode((dir + "/none").c_str(), 0600, &lastError), 0);
    EXPECT_EQ(lastError, 2u);

    uint32_t attributes = 99;
    // The file stays read-only from here on. Setting its time below still works, since that needs
    // ownership rather than write permission.
    ASSERT_EQ(File_SetAttributes(file.c_str(), PLATFORM_FILE_ATTRIBUTE_READONLY, &lastError), 1);
    ASSERT_EQ(File_GetAttributes(file.c_str(), &attributes, &lastError), 1);
    EXPECT_EQ(attributes, (uint32_t)PLATFORM_FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(File_GetAttributes((dir + "/none").c_str(), &attributes, &lastError), 0);
    EXPECT_EQ(lastError, 2u);

    // Times are seconds since 1970 held in a double, which stores this whole number exactly, so
    // comparing with EXPECT_EQ is sound.
    const double when = 1000000000;  // 2001-09-09 01:46:40
    ASSERT_EQ(File_SetModifiedTime(file.c_str(), &lastError, when), 1);
    double got = 0;
    ASSERT_EQ(File_GetModifiedTime(file.c_str(), &got, &lastError), 1);
    EXPECT_EQ(got, when);
    struct stat st;
    stat(file.c_str(), &st);
    EXPECT_EQ((double)st.st_mtime, when);
    ASSERT_EQ(File_GetCreationTime(file.c_str(), &got, &lastError), 1);
    // The file was made just now, so its creation time must be later than the modified time set
    // back to 2001.
    EXPECT_GT(got, when);
    EXPECT_EQ(File_GetModifiedTime((dir + "/none").c_str(), &got, &lastError), 0);
    EXPECT_EQ(got, 0.0);
    EXPECT_EQ(lastError, 2u);
    EXPECT_EQ(File_SetModifiedTime((dir + "/none").c_str(), &lastError, when), 0);
    EXPECT_FALSE(File_Exists((dir + "/none").c_str()));  // never created

    const std::string longPath = dir + "/" + std::string(PATH_CAPACITY, 'a');
    EXPECT_FALSE(File_Exists(longPath.c_str()));
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(File_GetMode(longPath.c_str(), &mode, &lastError), 0);
    EXPECT_EQ(lastError, (uint32_t)PLATFORM_ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(PathTest, Links) {
    const std::string target = dir + "/target.txt";
    FILE *f = fopen(target.c_str(), "w");
    fclose(f);
    mkdir((dir + "/sub").c_str(), 0755);
    // A relative target counts from the folder holding the link: "two" leads to "sub/one", and
    // "../target.txt" from "sub" leads back to the target in dir.
    ASSERT_EQ(symlink("../target.txt", (dir + "/sub/one").c_str()), 0);
    ASSERT_EQ(symlink("sub/one", (dir + "/two").c_str()), 0);
    // symlink does not check its target, so the first half of the loop can be made before the
    // second exists.
    ASSERT_EQ(symlink("loop-b", (dir + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (dir + "/loop-b").c_str()), 0);

    EXPECT_TRUE(File_IsLink((dir + "/two").c_str()));
    EXPECT_FALSE(File_IsLink(target.c_str()));
    char out[PATH_CAPACITY];
    ASSERT_EQ(File_ReadLink((dir + "/two").c_str(), out, sizeof(out)), 1);
    EXPECT_STREQ(out, "sub/one");
    EXPECT_EQ(File_ReadLink((dir + "/two").c_str(), out, 4), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    // File_ReadLink returned the stored text of one link; this follows the whole chain and gives a
    // full path. A loop must end in failure, and a plain file resolves to itself.
    ASSERT_EQ(File_ResolveLink((dir + "/two").c_str(), out), 1);
    EXPECT_EQ(std::string(out), target);
    EXPECT_EQ(File_ResolveLink((dir + "/loop-a").c_str(), out), 0);
    EXPECT_EQ(File_ResolveLink(target.c_str(), out), 1);
    EXPECT_EQ(std::string(out), target);
}

TEST_F(PathTest, CreateDirectoryTree) {
    uint32_t lastError = 99;
    const std::string deep = dir + "/a/b/c";
    // With these flags the last part is taken as a file name: the folders down to "c" are made,
    // but not "file.txt".
    ASSERT_EQ(File_CreateDirectoryTree((deep + "/file.txt").c_str(), 1, 1, &lastError), 1);
    EXPECT_TRUE(File_IsDirectory(deep.c_str()));
    EXPECT_FALSE(File_Exists((deep + "/file.txt").c_str()));
    // The text is normalised first, so "y" is never made, while the missing parent "x" is created
    // along with "z".
    ASSERT_EQ(File_CreateDirectory((dir + "/x\\y\\..\\z").c_str(), 0, &lastError), 1);
    EXPECT_EQ(lastError, 0u);
    EXPECT_TRUE(File_IsDirectory((dir + "/x/z").c_str()));
    EXPECT_FALSE(File_Exists((dir + "/x/y").c_str()));
    // A bare drive succeeds without making anything; here "C:" would otherwise become a folder in
    // the working directory.
    EXPECT_EQ(File_CreateDirectory("C:", 0, &lastError), 1);
    EXPECT_FALSE(File_Exists("C:"));

    // A file in the way.
    FILE *f = fopen((dir + "/plain").c_str(), "w");
    fclose(f);
    EXPECT_EQ(File_CreateDirectory((dir + "/plain/below").c_str(), 0, &lastError), 0);
    EXPECT_EQ(lastError, 3u);

    char pipes[PATH_CAPACITY];
    if (Platform_GetSpecialFolder(PLATFORM_FOLDER_PIPEPATH, pipes, sizeof(pipes)) && pipes[0]) {
        // Paths below the pipe folder also report success and create nothing. The process id keeps
        // the name from matching another run's.
        const std::string inPipes = std::string(pipes) + "never-made-" + std::to_string(getpid());
        EXPECT_EQ(File_CreateDirectory(inPipes.c_str(), 0, &lastError), 1);
        EXPECT_FALSE(File_Exists(inPipes.c_str()));
    }
    const std::string longPath = dir + "/" + std::string(PATH_CAPACITY, 'a');
    EXPECT_EQ(File_CreateDirectory(longPath.c_str(), 0, &lastError), 0);
    EXPECT_EQ(lastError, (uint32_t)PLATFORM_ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
