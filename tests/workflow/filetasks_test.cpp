// The file and directory task types run from workflow definitions, checked
// against the system's own tools: the digest programs, cp -a and diff, df,
// systemd-tmpfiles, and the access of another user.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/platform-os.h"
#include "security/auth.h"
#include "workflow/filetasks_fixture.h"
#include "workflow/workertask.h"

namespace {

// Runs the file, directory and disk space tasks through small workflow definitions and compares
// the results with what system tools and the file system say. A test prepares files below Dir,
// Definition wraps the arguments into a task named main plus marker tasks for its branches, and
// Run returns once the workflow ended. The outcome is then read from main's record, the captured
// log lines and the list of started tasks. All three describe the latest Run alone, so checks
// belong directly after the Run they are about.
std::string Trim(const std::string &text) {
    size_t end = text.find_last_not_of(" \n\r\t");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

std::string Upper(std::string text) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char &c : text) c = (char)toupper((unsigned char)c);
    return text;
}

// The first word a command printed.
std::string FirstWord(const std::string &command) {
    std::string out = CoreTest_RunCommand(command);
    // Without a space or newline the whole output is the word. A command that printed nothing
    // gives an empty text, which the caller has to check.
    return out.substr(0, out.find_first_of(" \n"));
}

class FileTasksTest : public FileTaskTest {
   protected:
    void SetUp() override {
        FileTaskTest::SetUp();
        Dir = CoreTest_TempDir("files");
    }

    std::string Write(const std::string &name, const std::string &data, mode_t mode = 0644) {
        std::string path = Dir + "/" + name;
        CoreTest_WriteFile(path, data);
        // An explicit chmod gives exactly this mode, whatever the umask is and whatever mode a
        // file of that name had before.
        chmod(path.c_str(), mode);
        return path;
    }

    // {"main": {"type": type, <arguments>}, plus marker tasks}
    std::string Definition(const std::string &type, const std::string &arguments,
                           const std::vector<std::string> &markers = {}) {
        // The arguments come without a leading comma. Type "FileDelete" with the argument "path":
        // "/x" and the marker "a" gives {"main": {"type": "FileDelete", "path": "/x"}, "a":
        // {...}}.
        std::string body = "\"type\": " + Quote(type);
        if (!arguments.empty())
            body += ", " + arguments;
        return "{\"main\": {" + body + "}" + Markers(markers) + "}";
    }

    // True for exactly one completion, without success, with the given id among the errors.
    // Further errors do not matter here; a test that cares counts them itself.
    bool Failed(const char *error) {
        FileTaskRecord &main = Of();
        return main.Completed == 1 && !main.Successful &&
               std::find(main.Errors.begin(), main.Errors.end(), error) != main.Errors.end();
    }

    std::string Dir;
};

// FileHash -------------------------------------------------------------------

struct DigestCase {
    // The name as written in the definition; the table mixes upper and lower case, so both
    // spellings must be accepted.
    const char *Algorithm;
    std::string Peer;  // prints the digest as its first word; {} is the file
};

TEST_F(FileTasksTest, FileHashAgreesWithTheDigestTools) {
    // Past several 64 KiB reads, and not a multiple of any block size.
    const std::string file = Write("data.bin", CoreTest_PatternBytes(3 * 65536 + 1234, 7));
    // The size is 197842 bytes: three full 64 KiB pieces and 1234 more, which leaves 18 bytes over
    // in 64-byte blocks. The crc peer prints eight digits with leading zeros, the form the task
    // has to report. MD4 needs OpenSSL's legacy provider, and -r puts the digest first on the
    // line.
    const DigestCase cases[] = {
        {"md5", "md5sum {}"},
        {"sha1", "sha1sum {}"},
        {"sha224", "sha224sum {}"},
        {"sha256", "sha256sum {}"},
        {"SHA384", "sha384sum {}"},
        {"sha512", "sha512sum {}"},
        {"md4", "openssl dgst -md4 -provider legacy -provider default -r {}"},
        {"crc",
         "python3 -c 'import sys,zlib; print(\"%08x\" % "
         "zlib.crc32(open(sys.argv[1],\"rb\").read()))' "
         "{}"},
    };
    for (const DigestCase &c : cases) {
        SCOPED_TRACE(c.Algorithm);
        std::string command = c.Peer;
        command.replace(command.find("{}"), 2, "'" + file + "'");
        // Error text is dropped, so a tool that is missing or refuses yields an empty word. The
        // next line then stops with the command's name instead of comparing against nothing.
        const std::string expected = FirstWord(command + " 2>/dev/null");
        ASSERT_FALSE(expected.empty()) << command;
        // An upper-case expected digest still matches.
        ASSERT_TRUE(
            Run(Definition("FileHash",
                           "\"path\": " + Quote(file) + ", \"algorithm\": " + Quote(c.Algorithm) +
                               ", \"expectedDigest\": " + Quote(Upper(expected)) +
                               ", \"equalTo\": \"same\", \"notEqualTo\": \"differ\"",
                           {"same", "differ"})));
        // The computed digest is reported in lower case, while the expected one comes back as it
        // was given, here in upper case. The comparison must therefore ignore case.
        EXPECT_EQ(expected, Of().Status["actualDigest"]);
        EXPECT_EQ(Upper(expected), Of().Status["expectedDigest"]);
        EXPECT_TRUE(WasStarted("same"));
        EXPECT_FALSE(WasStarted("differ"));
        EXPECT_TRUE(Of().Successful);
        EXPECT_TRUE(HasLine("Actual digest - " + expected));
    }
}

TEST_F(FileTasksTest, FileHashMd2MatchesTheReferenceStrings) {
    // Fixed texts and digests stand in for a peer program here. The lengths cover the padding: the
    // empty text is padding alone, and the last text has 80 characters, five full 16-byte blocks,
    // so a whole block of padding follows.
    const struct {
        const char *Text;
        const char *Digest;
    } cases[] = {
        {"", "8350e5a3e24c153df2275c9f80692773"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "da33def2a42df13975352846c30338cd"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        // The same name is written again for each text, so the task must read the new content each
        // time.
        const std::string file = Write("md2.txt", c.Text);
        ASSERT_TRUE(
            Run(Definition("FileHash",
                           "\"path\": " + Quote(file) +
                               ", \"algorithm\": \"MD2\", \"expectedDigest\": " + Quote(c.Digest) +
                               ", \"equalTo\": \"same\", \"notEqualTo\": "
                               "\"differ\"",
                           {"same", "differ"})));
        EXPECT_EQ(c.Digest, Of().Status["actualDigest"]);
        EXPECT_TRUE(WasStarted("same"));
    }
}

TEST_F(FileTasksTest, FileHashBranchesAndFailures) {
    const std::string file = Write("abc.txt", "abc");
    // Without an expected digest: no branch, the digest in the status.
    ASSERT_TRUE(Run(Definition(
        "FileHash",
        "\"path\": " + Quote(file) + ", \"equalTo\": \"same\", \"notEqualTo\": \"differ\"",
        {"same", "differ"})));
    // The definition names no algorithm, so this value also pins SHA-1 as the default.
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Of().Status["actualDigest"]);  // sha1
    EXPECT_FALSE(WasStarted("same"));
    EXPECT_FALSE(WasStarted("differ"));
    EXPECT_TRUE(Of().Successful);

    ASSERT_TRUE(Run(Definition("FileHash",
                               "\"path\": " + Quote(file) +
                                   ", \"expectedDigest\": \"00\", \"equalTo\": "
                                   "\"same\", \"notEqualTo\": \"differ\"",
                               {"same", "differ"})));
    // "00" is too short to equal a digest, so the other branch must run. A mismatch is an answer
    // and not a failure, which is why the task still succeeds.
    EXPECT_TRUE(WasStarted("differ"));
    EXPECT_TRUE(Of().Successful);

    // A missing file: the platform's error, no branch.
    ASSERT_TRUE(Run(Definition("FileHash",
                               "\"path\": " + Quote(Dir + "/none") +
                                   ", \"expectedDigest\": \"00\", \"notEqualTo\": "
                                   "\"differ\"",
                               {"differ"})));
    // The branch for a mismatch must not run either: without a digest there was nothing to
    // compare.
    EXPECT_TRUE(Failed("Platform_Error_Missing")) << ::testing::PrintToString(Of().Errors);
    EXPECT_FALSE(WasStarted("differ"));

    // A name no digest has: refused before the file is read.
    const int64_t posts = WorkerTask_GetPostCount();
    // The count was taken just before. If it is unchanged after the run, the name was refused on
    // the main thread and no work reached a worker.
    ASSERT_TRUE(
        Run(Definition("FileHash", "\"path\": " + Quote(file) + ", \"algorithm\": \"sha3\"")));
    EXPECT_TRUE(Failed("Task_Error_InvalidArg"));
    EXPECT_EQ(posts, WorkerTask_GetPostCount());
    EXPECT_TRUE(Of().Status["actualDigest"].empty());
}

// The child of the next test: one FileHash with an unknown algorithm.
TEST_F(FileTasksTest, UnknownAlgorithmChild) {
    // The variable is set by the parent test alone, so an ordinary run of the whole suite skips
    // this one.
    const char *path = getenv("FILETASKS_SHA3_PATH");
    if (path == NULL)
        GTEST_SKIP() << "runs as the child of FileHashUnknownAlgorithmNeverOpensTheFile";
    ASSERT_TRUE(
        Run(Definition("FileHash", "\"path\": " + Quote(path) + ", \"algorithm\": \"sha3\"")));
    EXPECT_TRUE(Failed("Task_Error_InvalidArg"));
}

TEST_F(FileTasksTest, FileHashUnknownAlgorithmNeverOpensTheFile) {
    if (!CoreTest_CanTrace())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string file = Write("never-opened-by-sha3.bin", "data");
    int status = -1;
    std::string output;
    // Starts this test program again under strace, limited to the child test, with the path handed
    // over in the environment. The result is the list of traced calls that open a file or query
    // its status.
    std::vector<std::string> lines = CoreTest_TraceSelf(
        "FILETASKS_SHA3_PATH='" + file + "'", "open,openat,openat2,stat,newfstatat,statx",
        "FileTasksTest.UnknownAlgorithmChild", &status, &output);
    ASSERT_EQ(0, status) << output;
    // The exit status would be 0 for a skipped child as well. The OK line proves that the child
    // got the path and really ran the task.
    ASSERT_NE(std::string::npos, output.find("[       OK ]")) << output;
    // With an empty trace the loop below would pass without having looked at anything.
    ASSERT_FALSE(lines.empty());
    for (const std::string &line : lines) {
        // The file's own name contains "open", so a status call that names it gets through this
        // condition as well. The test thus allows neither an open nor a status query of the file.
        if (line.find("open") != std::string::npos) {
            EXPECT_EQ(std::string::npos, line.find("never-opened-by-sha3")) << line;
        }
    }
}

// FileCopy and FileMove ----------------------------------------------------------

TEST_F(FileTasksTest, FileCopyCopiesWithProgressAndMakesTheTargetFolder) {
    // 5 MiB and 17 bytes: large enough to be copied in pieces, with a short remainder that must
    // not be lost.
    const std::string data = CoreTest_PatternBytes(5 * 1024 * 1024 + 17, 3);
    // 0640 is no usual default for a new file, so finding it on the target shows that the mode was
    // copied.
    const std::string source = Write("source.bin", data, 0640);
    // None of the three folders exists yet; the task has to make them.
    const std::string target = Dir + "/made/for/it/target.bin";
    ASSERT_TRUE(Run(Definition(
        "FileCopy", "\"sourcePath\": " + Quote(source) + ", \"targetPath\": " + Quote(target))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_EQ(data, CoreTest_ReadFile(target));
    EXPECT_EQ(data, CoreTest_ReadFile(source));
    ASSERT_FALSE(Of().Progress.empty());
    // The last report must be exactly 1, and the loop below keeps the others within 0 and 1.
    EXPECT_DOUBLE_EQ(1.0, Of().Progress.back());
    for (double value : Of().Progress) EXPECT_TRUE(value >= 0 && value <= 1.0) << value;
    EXPECT_TRUE(HasLine("Copying file (" + source + " -> " + target + ")"));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);

    // "move" true turns the copy into a move.
    const std::string moved = Dir + "/moved.bin";
    // The first run left the source in place, so it can serve again here. This time it has to be
    // gone afterwards.
    ASSERT_TRUE(
        Run(Definition("FileCopy", "\"sourcePath\": " + Quote(source) +
                                       ", \"targetPath\": " + Quote(moved) + ", \"move\": true")));
    EXPECT_TRUE(HasLine("Moving file ("));
    EXPECT_FALSE(CoreTest_FileExists(source));
    EXPECT_EQ(data, CoreTest_ReadFile(moved));
}

TEST_F(FileTasksTest, FileMoveReplacesATargetAndCrossesFileSystems) {
    const std::string data = CoreTest_PatternBytes(300000, 9);
    const std::string source = Write("source.bin", data);
    // A second file with the same bytes, since the move takes the source away and something must
    // be left to compare with.
    const std::string reference = Write("reference.bin", data);
    // The target exists with other, shorter content, so the comparison fails if the move does not
    // replace it.
    const std::string target = Write("target.bin", "old target");
    ASSERT_TRUE(Run(Definition(
        "FileMove", "\"sourcePath\": " + Quote(source) + ", \"targetPath\": " + Quote(target))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Moving file (" + source + " -> " + target + ")"));
    EXPECT_FALSE(CoreTest_FileExists(source));
    EXPECT_EQ(0, system(("cmp -s '" + reference + "' '" + target + "'").c_str()));

    // To /dev/shm and back: another file system each way.
    const std::string shm = "/dev/shm/filetasks-" + std::to_string(getpid()) + ".bin";
    // A rename cannot cross file systems, so the data has to be copied and the source removed
    // afterwards. The checks cover both halves. The process id in the name keeps runs side by side
    // from sharing the file.
    ASSERT_TRUE(Run(Definition(
        "FileMove", "\"sourcePath\": " + Quote(target) + ", \"targetPath\": " + Quote(shm))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_FALSE(CoreTest_FileExists(target));
    EXPECT_EQ(0, system(("cmp -s '" + reference + "' '" + shm + "'").c_str()));
    ASSERT_TRUE(Run(Definition(
        "FileMove", "\"sourcePath\": " + Quote(shm) + ", \"targetPath\": " + Quote(target))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_FALSE(CoreTest_FileExists(shm));
    EXPECT_EQ(0, system(("cmp -s '" + reference + "' '" + target + "'").c_str()));
    // Clears the file if the move back left it there; after a good run there is nothing to remove
    // and the result is of no interest.
    unlink(shm.c_str());

    // "move" false turns the move into a copy.
    const std::string copy = Dir + "/copy.bin";
    ASSERT_TRUE(
        Run(Definition("FileMove", "\"sourcePath\": " + Quote(target) +
                                       ", \"targetPath\": " + Quote(copy) + ", \"move\": false")));
    EXPECT_TRUE(CoreTest_FileExists(target));
    EXPECT_EQ(0, system(("cmp -s '" + reference + "' '" + copy + "'").c_str()));
}

TEST_F(FileTasksTest, FileCopyFailures) {
    const std::string source = Write("source.txt", "s");
    // Line is the log text a refused argument must give. NULL means that no text is expected and
    // that the number of posts is not compared.
    struct Case {
        std::string Arguments;
        const char *Error;
        const char *Line;
    } cases[] = {
        {"\"sourcePath\": " + Quote(Dir + "/none") + ", \"targetPath\": " + Quote(Dir + "/t"),
         "Platform_Error_Missing", NULL},
        {"\"targetPath\": " + Quote(Dir + "/t"), "Task_Error_MissingArg",
         "sourcePath argument not defined"},
        {"\"sourcePath\": " + Quote(source), "Task_Error_MissingArg",
         "targetPath argument not defined"},
        // A path that would have to be cut.
        {"\"sourcePath\": " + Quote(source) +
             ", \"targetPath\": " + Quote(Dir + "/" + std::string(400, 'x')),
         "Task_Error_InvalidArg", NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Arguments);
        const int64_t posts = WorkerTask_GetPostCount();
        ASSERT_TRUE(Run(Definition("FileCopy", c.Arguments)));
        EXPECT_TRUE(Failed(c.Error)) << ::testing::PrintToString(Of().Errors);
        // One cause must give one error; a second id would mean that the failure was reported
        // twice.
        EXPECT_EQ(1u, Of().Errors.size()) << ::testing::PrintToString(Of().Errors);
        if (c.Line != NULL) {
            EXPECT_TRUE(HasLine(c.Line));
            EXPECT_EQ(posts, WorkerTask_GetPostCount());  // nothing posted
        }
        EXPECT_FALSE(CoreTest_FileExists(Dir + "/t"));
    }
}

// FileDelete ----------------------------------------------------------------------

TEST_F(FileTasksTest, FileDeleteErasesAndReportsMissingFiles) {
    const std::string file = Write("victim.txt", "x");
    ASSERT_TRUE(Run(Definition("FileDelete", "\"path\": " + Quote(file))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_FALSE(CoreTest_FileExists(file));
    EXPECT_TRUE(HasLine("Erasing file (" + file + ")"));

    ASSERT_TRUE(Run(Definition("FileDelete", "\"path\": " + Quote(file))));
    EXPECT_TRUE(Of().Successful);  // already gone
    ASSERT_TRUE(
        Run(Definition("FileDelete", "\"path\": " + Quote(file) + ", \"failIfMissing\": true")));
    // The same missing file that just counted as success is an error once "failIfMissing" is set.
    EXPECT_TRUE(Failed("Platform_Error_AccessInvalid"));
}

TEST_F(FileTasksTest, FileDeleteOnRebootLeavesAnEntrySystemdTmpfilesCarriesOut) {
    if (access("/usr/bin/systemd-tmpfiles", X_OK) != 0)
        GTEST_SKIP() << "no systemd-tmpfiles";
    // A folder of its own, so that the one entry counted below can come from nothing but this
    // task.
    const std::string conf = CoreTest_TempDir("tmpfiles.d");
    // The spaces in the name check that the entry is escaped in the way systemd-tmpfiles reads it.
    const std::string victim = Write("doomed at boot.txt", "x");
    const std::string keeper = Write("keeper.txt", "k");
    // Sends the entries to the test's folder in place of the system's. The nullptr after the run
    // takes this setting back, so later tests are not affected.
    PlatformOS_SetRebootDeleteDirectory(conf.c_str());
    ASSERT_TRUE(
        Run(Definition("FileDelete", "\"path\": " + Quote(victim) + ", \"waitForReboot\": true")));
    PlatformOS_SetRebootDeleteDirectory(nullptr);
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Erasing file on reboot (" + victim + ")"));
    EXPECT_TRUE(CoreTest_FileExists(victim));  // nothing before the boot

    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(conf))
        entries.push_back(entry.path().string());
    // The entry's file name is not fixed, so it is taken from the listing, which must hold exactly
    // one.
    ASSERT_EQ(1u, entries.size());
    ASSERT_EQ(
        0,
        system(
            ("/usr/bin/systemd-tmpfiles --remove '" + entries[0] + "' >/dev/null 2>&1").c_str()));
    // Running the entry by hand does what the boot would do. The keeper beside the victim shows
    // that the entry covers that one path and not the folder.
    EXPECT_FALSE(CoreTest_FileExists(victim));
    EXPECT_TRUE(CoreTest_FileExists(keeper));
}

// Tests with branches --------------------------------------------------------------

TEST_F(FileTasksTest, ExistenceAndEmptinessChooseTheirBranches) {
    const std::string file = Write("file.txt", "x");
    const std::string empty = Dir + "/empty";
    const std::string full = Dir + "/full";
    mkdir(empty.c_str(), 0755);
    mkdir(full.c_str(), 0755);
    // One file is enough to make this folder count as not empty.
    CoreTest_WriteFile(full + "/inside", "i");
    const std::string missing = Dir + "/missing";
    struct Case {
        const char *Type;
        std::string Path;
        const char *Branch;
        const char *Extra;
    } cases[] = {
        {"FileExists", file, "exists", ""},
        {"FileExists", empty, "exists", ""},  // a directory counts
        {"FileExists", missing, "missing", ""},
        {"DirectoryExists", empty, "exists", ""},
        {"DirectoryExists", file, "missing", ""},
        {"DirectoryExists", missing, "missing", ""},
        {"DirectoryIsEmpty", empty, "empty", ""},
        {"DirectoryIsEmpty", full, "notEmpty", ""},
        {"DirectoryIsEmpty", missing, "empty", ""},  // a missing one counts as empty
    };
    // Every case names all four branches, also those its type does not know. A task that starts a
    // wrong or an additional branch is then caught.
    const std::vector<std::string> branches = {"exists", "missing", "empty", "notEmpty"};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Path);
        std::string arguments = "\"path\": " + Quote(c.Path) + c.Extra;
        for (const std::string &branch : branches)
            arguments += ", " + Quote(branch) + ": " + Quote(branch);
        ASSERT_TRUE(Run(Definition(c.Type, arguments, branches)));
        EXPECT_TRUE(Of().Successful);
        // Exactly the expected marker may have started: for an empty folder under DirectoryIsEmpty
        // that is "empty", and the other three must be absent.
        for (const std::string &branch : branches)
            EXPECT_EQ(branch == c.Branch, WasStarted(branch)) << branch;
    }
    ASSERT_TRUE(Run(Definition("DirectoryIsEmpty",
                               "\"path\": " + Quote(missing) +
                                   ", \"failIfMissing\": true, \"empty\": "
                                   "\"empty\"",
                               {"empty"})));
    // With "failIfMissing" the missing folder no longer counts as empty: the task fails and takes
    // no branch.
    EXPECT_TRUE(Failed("Platform_Error_AccessInvalid"));
    EXPECT_FALSE(WasStarted("empty"));
    EXPECT_TRUE(HasLine("Checking if directory is empty (" + missing + ")"));
}

TEST_F(FileTasksTest, FileAuthenticateOfAnUnsignedFile) {
    const std::string file = Write("unsigned.bin", CoreTest_PatternBytes(4096, 2));
    ASSERT_TRUE(Run(Definition("FileAuthenticate",
                               "\"path\": " + Quote(file) +
                                   ", \"valid\": \"valid\", \"notValid\": "
                                   "\"notValid\"",
                               {"valid", "notValid"})));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Authenticating file (" + file + ")"));
    // With the checks switched off every file passes.
    const bool checked = Authenticate_Enabled() != 0;
    EXPECT_EQ(checked, WasStarted("notValid"));
    EXPECT_EQ(!checked, WasStarted("valid"));
}

TEST_F(FileTasksTest, WorkerTypeWithoutPathPostsNothing) {
    const char *types[] = {"FileDelete",       "FileExists",      "FileHash",
                           "FileAuthenticate", "DirectoryCreate", "DirectoryDelete",
                           "DirectoryExists",  "DirectoryIsEmpty"};
    for (const char *type : types) {
        SCOPED_TRACE(type);
        const int64_t posts = WorkerTask_GetPostCount();
        // The branches offered are those a check could wrongly choose for an absent path, for
        // example "empty" from DirectoryIsEmpty. The list of started tasks must hold main and
        // nothing else.
        ASSERT_TRUE(Run(
            Definition(type, "\"exists\": \"exists\", \"empty\": \"empty\"", {"exists", "empty"})));
        EXPECT_TRUE(Failed("Task_Error_MissingArg"));
        EXPECT_TRUE(HasLine("path argument not defined"));
        EXPECT_EQ(posts, WorkerTask_GetPostCount());
        EXPECT_EQ(1u, Started.size());  // no branch
    }
}

// Directories -----------------------------------------------------------------------

// "<relative path> <mode> <mtime>" of every entry below root, sorted.
std::string TreeListing(const std::string &root) {
    // The listing also shows the entry's type, between path and mode. Root itself is left out, so
    // its own mode and time have to be compared separately.
    return CoreTest_RunCommand("cd '" + root +
                               "' && find . -mindepth 1 -printf '%P %y %m %T@\\n' | sort");
}

void SetTime(const std::string &path, time_t seconds) {
    // lutimes changes a symbolic link itself; utimes would follow it and set the time of the file
    // it points to.
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    lutimes(path.c_str(), times);
}

TEST_F(FileTasksTest, DirectoryCopyEqualsCpArchive) {
    const std::string source = Dir + "/source";
    mkdir(source.c_str(), 0750);
    mkdir((source + "/sub").c_str(), 0700);
    mkdir((source + "/sub/deeper").c_str(), 0755);
    CoreTest_WriteFile(source + "/top.txt", "top");
    CoreTest_WriteFile(source + "/sub/run.sh", "#!/bin/sh\n");
    CoreTest_WriteFile(source + "/sub/deeper/big.bin", CoreTest_PatternBytes(200000, 5));
    chmod((source + "/top.txt").c_str(), 0600);
    chmod((source + "/sub/run.sh").c_str(), 0755);
    // The link is relative to its own folder and leads to source/top.txt. A copy has to keep it as
    // a link with the same text.
    ASSERT_EQ(0, symlink("../top.txt", (source + "/sub/link").c_str()));
    // Times are set after the whole tree is built, because adding an entry to a folder changes
    // that folder's time. The distinct values in the past show whether the copy carried each one
    // over or just left the current time.
    SetTime(source + "/top.txt", 1000000000);
    SetTime(source + "/sub/run.sh", 1100000000);
    SetTime(source + "/sub/deeper/big.bin", 1200000000);
    SetTime(source + "/sub/link", 1250000000);
    SetTime(source + "/sub/deeper", 1300000000);
    SetTime(source + "/sub", 1400000000);
    SetTime(source, 1500000000);

    const std::string target = Dir + "/target";
    const std::string peer = Dir + "/peer";
    ASSERT_TRUE(Run(Definition("DirectoryCopy", "\"sourcePath\": " + Quote(source) +
                                                    ", \"targetPath\": " + Quote(target))));
    EXPECT_TRUE(Of().Successful) << ::testing::PrintToString(Of().Errors);
    EXPECT_TRUE(HasLine("Copying directory (" + source + " -> " + target + ")"));
    // The peer must not exist yet: cp would otherwise put the source inside it, and the two trees
    // would be one level apart.
    ASSERT_EQ(0, system(("cp -a '" + source + "' '" + peer + "'").c_str()));
    EXPECT_EQ("",
              CoreTest_RunCommand("diff -r --no-dereference '" + peer + "' '" + target + "' 2>&1"));
    // diff looks at names and contents only. Modes and modification times of the entries are
    // compared through this listing.
    EXPECT_EQ(TreeListing(peer), TreeListing(target));
    struct stat a, b;
    ASSERT_EQ(0, stat(peer.c_str(), &a));
    ASSERT_EQ(0, stat(target.c_str(), &b));
    // The listing does not cover the top folder, so its mode and time are checked here.
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_mtime, b.st_mtime);

    // An existing target: logged, left alone, no error.
    CoreTest_WriteFile(target + "/top.txt", "changed");
    // The target now differs from the source in one file. Should the task copy again, "changed"
    // would turn back into "top".
    ASSERT_TRUE(Run(Definition("DirectoryCopy", "\"sourcePath\": " + Quote(source) +
                                                    ", \"targetPath\": " + Quote(target))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Target directory already exists"));
    EXPECT_EQ("changed", CoreTest_ReadFile(target + "/top.txt"));

    // Without "recurse": the top level's files, its folders empty.
    const std::string flat = Dir + "/flat";
    ASSERT_TRUE(Run(Definition("DirectoryCopy", "\"sourcePath\": " + Quote(source) +
                                                    ", \"targetPath\": " + Quote(flat) +
                                                    ", \"recurse\": false")));
    EXPECT_TRUE(Of().Successful) << ::testing::PrintToString(Of().Errors);
    EXPECT_EQ("top", CoreTest_ReadFile(flat + "/top.txt"));
    // The folder "sub" is there but nothing below it: run.sh, link and deeper would show up as
    // further lines.
    EXPECT_EQ(
        "sub d\ntop.txt f\n",
        CoreTest_RunCommand("cd '" + flat + "' && find . -mindepth 1 -printf '%P %y\\n' | sort"));

    ASSERT_TRUE(Run(Definition("DirectoryCopy", "\"sourcePath\": " + Quote(Dir + "/none") +
                                                    ", \"targetPath\": " + Quote(Dir + "/t2"))));
    EXPECT_FALSE(Of().Successful);
    ASSERT_EQ(1u, Of().Errors.size());
    // rfind with position 0 tests for a prefix. Which platform error it is stays open; it has to
    // be exactly one.
    EXPECT_EQ(0u, Of().Errors[0].rfind("Platform_Error_", 0)) << Of().Errors[0];
}

TEST_F(FileTasksTest, DirectoryCreateMoveAndDelete) {
    const std::string made = Dir + "/a/b/c";
    // Neither a nor a/b exists, so the task has to create the parents as well.
    ASSERT_TRUE(Run(Definition("DirectoryCreate", "\"path\": " + Quote(made))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Creating directory (" + made + ")"));
    EXPECT_TRUE(std::filesystem::is_directory(made));
    ASSERT_TRUE(Run(Definition("DirectoryCreate", "\"path\": " + Quote(made))));
    EXPECT_TRUE(Of().Successful);  // already there
    const std::string file = Write("plain", "p");
    // A file is in the way. That must fail, unlike the folder that was already there.
    ASSERT_TRUE(Run(Definition("DirectoryCreate", "\"path\": " + Quote(file))));
    EXPECT_FALSE(Of().Successful);

    CoreTest_WriteFile(made + "/f.txt", "f");
    const std::string moved = Dir + "/moved";
    // Moves the top of the tree made above, so the file is then found at moved/b/c/f.txt.
    ASSERT_TRUE(Run(Definition("DirectoryMove", "\"sourcePath\": " + Quote(Dir + "/a") +
                                                    ", \"targetPath\": " + Quote(moved))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Moving directory (" + Dir + "/a -> " + moved + ")"));
    EXPECT_FALSE(CoreTest_FileExists(Dir + "/a"));
    EXPECT_EQ("f", CoreTest_ReadFile(moved + "/b/c/f.txt"));

    // An existing target: logged, nothing moved, no error.
    mkdir((Dir + "/other").c_str(), 0755);
    // The mv program would put the folder inside an existing target. This task leaves it where it
    // is, which the last two checks of this step confirm.
    ASSERT_TRUE(Run(Definition("DirectoryMove", "\"sourcePath\": " + Quote(Dir + "/other") +
                                                    ", \"targetPath\": " + Quote(moved))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Target directory already exists"));
    EXPECT_TRUE(CoreTest_FileExists(Dir + "/other"));
    EXPECT_FALSE(CoreTest_FileExists(moved + "/other"));

    // Not empty with "onlyIfEmpty": logged and kept.
    ASSERT_TRUE(Run(
        Definition("DirectoryDelete", "\"path\": " + Quote(moved) + ", \"onlyIfEmpty\": true")));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Erasing directory if empty (" + moved + ")"));
    EXPECT_TRUE(HasLine("Directory is not empty"));
    EXPECT_TRUE(CoreTest_FileExists(moved + "/b/c/f.txt"));
    // Without "onlyIfEmpty" the folder goes with everything below it.
    ASSERT_TRUE(Run(Definition("DirectoryDelete", "\"path\": " + Quote(moved))));
    EXPECT_TRUE(Of().Successful);
    EXPECT_TRUE(HasLine("Erasing directory (" + moved + ")"));
    EXPECT_FALSE(CoreTest_FileExists(moved));
    // Deleting a folder that is already gone succeeds, unless "failIfMissing" asks for an error as
    // in the next run.
    ASSERT_TRUE(Run(Definition("DirectoryDelete", "\"path\": " + Quote(moved))));
    EXPECT_TRUE(Of().Successful);
    ASSERT_TRUE(Run(
        Definition("DirectoryDelete", "\"path\": " + Quote(moved) + ", \"failIfMissing\": true")));
    EXPECT_TRUE(Failed("Platform_Error_AccessInvalid"));
}

// Runs the next workflow with the effective ids of orbuser (the check is
// by effective ids), restored when it goes out of scope.
class AsUser {
   public:
    explicit AsUser(const struct passwd *user) {
        // The group has to change first: once the user id is no longer root's, the process may not
        // change its group. If the group change fails, the user id is left alone.
        Switched = setegid(user->pw_gid) == 0 && seteuid(user->pw_uid) == 0;
    }
    ~AsUser() {
        // The reverse order, since the group can be set back only after root's user id is in
        // effect again. If that fails the process ends, as the tests that follow would otherwise
        // run under the wrong ids. This fits a caller that was root before, which the test below
        // checks.
        if (seteuid(0) != 0 || setegid(0) != 0)
            abort();
    }
    bool Switched;
};

TEST_F(FileTasksTest, DirectoryIsWritableStopsAtTheFirstReadOnlyPath) {
    const std::string a = Dir + "/a", ro = Dir + "/ro", c = Dir + "/c";
    mkdir(a.c_str(), 0777);
    mkdir(ro.c_str(), 0555);
    mkdir(c.c_str(), 0777);
    // mkdir applies the umask: with 022 the mode 0777 would become 0755, and the other user could
    // not write there. chmod sets the full modes.
    chmod(a.c_str(), 0777);
    chmod(ro.c_str(), 0555);
    chmod(c.c_str(), 0777);
    // The read-only folder stands in the middle: the first path must pass, the second decides, and
    // the third must not be looked at.
    const std::string list = "\"path\": [" + Quote(a) + ", " + Quote(ro) + ", " + Quote(c) +
                             "], \"writable\": \"yes\", \"notWritable\": \"no\"";
    const struct passwd *user = getpwnam("orbuser");
    if (geteuid() == 0 && user != NULL) {
        {
            // The inner block ends the switch right after the run, so the checks and the later
            // runs have root's ids again. The records outlive the block.
            AsUser as(user);
            ASSERT_TRUE(as.Switched);
            ASSERT_TRUE(Run(Definition("DirectoryIsWritable", list, {"yes", "no"})));
        }
        EXPECT_TRUE(WasStarted("no"));
        EXPECT_FALSE(WasStarted("yes"));
        EXPECT_TRUE(HasLine("Checking if directory is writable (" + ro + ")"));
        EXPECT_FALSE(HasLine("Checking if directory is writable (" + c + ")"));  // stopped
        const std::vector<double> progress = Of().Progress;
        // Three reports: 0 at the start, 1/3 after the first of three paths, and 1 at the end.
        // There is no 2/3, because the check stopped at the second path.
        ASSERT_EQ(3u, progress.size()) << ::testing::PrintToString(progress);
        EXPECT_DOUBLE_EQ(0.0, progress[0]);
        EXPECT_NEAR(1.0 / 3.0, progress[1], 1e-5);
        EXPECT_DOUBLE_EQ(1.0, progress[2]);
    } else {
        fprintf(stderr, "orbuser part skipped: needs root and the user orbuser\n");
    }

    // This process may write all three (root passes the mode bits).
    if (geteuid() == 0) {
        // The same list now takes the other branch, and the third path is reached because nothing
        // stopped the check before it.
        ASSERT_TRUE(Run(Definition("DirectoryIsWritable", list, {"yes", "no"})));
        EXPECT_TRUE(WasStarted("yes"));
        EXPECT_TRUE(HasLine("Checking if directory is writable (" + c + ")"));
    }

    // One text; "recurse" checks the nearest folder of a missing path.
    ASSERT_TRUE(Run(Definition("DirectoryIsWritable",
                               "\"path\": " + Quote(a + "/new/deeper") +
                                   ", \"recurse\": true, \"writable\": "
                                   "\"yes\", \"notWritable\": \"no\"",
                               {"yes", "no"})));
    // Neither a/new nor a/new/deeper exists; the nearest folder that does is a, and that one is
    // writable.
    EXPECT_TRUE(WasStarted("yes"));
    ASSERT_TRUE(Run(Definition("DirectoryIsWritable",
                               "\"path\": " + Quote(a + "/new/deeper") +
                                   ", \"writable\": \"yes\", "
                                   "\"notWritable\": \"no\"",
                               {"yes", "no"})));
    // Without "recurse" the missing path itself is judged, and it counts as not writable. That is
    // a branch, not an error.
    EXPECT_TRUE(WasStarted("no"));

    ASSERT_TRUE(Run(Definition("DirectoryIsWritable", "\"writable\": \"yes\"", {"yes"})));
    EXPECT_TRUE(Failed("Task_Error_MissingArg"));
    EXPECT_TRUE(HasLine("path argument not defined"));
    EXPECT_FALSE(WasStarted("yes"));
}

// Disk space --------------------------------------------------------------------------

TEST_F(FileTasksTest, DiskSpaceCheckAgainstAFixedSizeTmpfs) {
    const std::string mountPoint = CoreTest_TempDir("tmpfs");
    // The ids are tested first, so without root no mount is tried. A small file system of its own
    // keeps other programs from changing the free space between the call of df and the task's
    // check.
    if (geteuid() != 0 || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root (and the right to mount here)";
    // Uses up part of the space, so that the free bytes differ from the total and a mix-up of the
    // two would show.
    CoreTest_WriteFile(mountPoint + "/some", CoreTest_PatternBytes(100000, 1));
    const std::string available =
        Trim(CoreTest_RunCommand("df -B1 --output=avail '" + mountPoint + "' | tail -n 1"));
    ASSERT_FALSE(available.empty());
    const std::string branches = ", \"enough\": \"enough\", \"notEnough\": \"notEnough\"";
    // Exactly the free amount is asked for, which must still be enough. EXPECT_TRUE does not leave
    // the test on failure, so the unmount at the end is still reached.
    EXPECT_TRUE(Run(Definition(
        "DiskSpaceCheck",
        "\"path\": " + Quote(mountPoint) + ", \"requiredBytes\": " + available + branches,
        {"enough", "notEnough"})));
    EXPECT_TRUE(WasStarted("enough"));
    EXPECT_FALSE(WasStarted("notEnough"));
    EXPECT_TRUE(HasLine("Checking free disk space (" + mountPoint + ")"));
    // The required amount is logged with two decimals and the free amount as a whole number, hence
    // the ".00" here alone.
    EXPECT_TRUE(HasLine("Required bytes (" + available + ".00)"));
    EXPECT_TRUE(HasLine("Free bytes (" + available + ")"));

    // One byte above the limit takes the other branch: with 4000000 bytes free, 4000000 is enough
    // and 4000001 is not.
    const std::string more = std::to_string(std::stoll(available) + 1);
    EXPECT_TRUE(
        Run(Definition("DiskSpaceCheck",
                       "\"path\": " + Quote(mountPoint) + ", \"requiredBytes\": " + more + branches,
                       {"enough", "notEnough"})));
    EXPECT_TRUE(WasStarted("notEnough"));
    // MNT_DETACH takes the mount out of the tree at once, even if something still uses it.
    umount2(mountPoint.c_str(), MNT_DETACH);
}

TEST_F(FileTasksTest, DiskSpaceCheckArguments) {
    const std::string branches = ", \"enough\": \"enough\", \"notEnough\": \"notEnough\"";
    // Without "path": the program's own folder.
    ASSERT_TRUE(Run(
        Definition("DiskSpaceCheck", "\"requiredBytes\": 0" + branches, {"enough", "notEnough"})));
    // Zero bytes fit on any disk, so the branch is certain and the log line below is what shows
    // the folder used.
    EXPECT_TRUE(WasStarted("enough"));
    char self[4096] = {0};
    // readlink adds no closing zero. The zeroed buffer and the byte held back from the size supply
    // it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // parent_path has no slash at its end, but the logged folder does, so one is added.
    std::string folder = std::filesystem::path(self).parent_path().string() + "/";
    EXPECT_TRUE(HasLine("Checking free disk space (" + folder + ")"));

    struct Case {
        std::string Arguments;
        const char *Error;
    } cases[] = {
        {"\"path\": " + Quote(Dir), "Task_Error_MissingArg"},
        {"\"requiredBytes\": \"lots\"", "Task_Error_InvalidArg"},
    };
    // The first case has no "requiredBytes" at all, the second has a text that is no number. Both
    // must fail with their own error and take neither branch, not even "notEnough".
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Arguments);
        ASSERT_TRUE(
            Run(Definition("DiskSpaceCheck", c.Arguments + branches, {"enough", "notEnough"})));
        EXPECT_TRUE(Failed(c.Error)) << ::testing::PrintToString(Of().Errors);
        EXPECT_FALSE(WasStarted("enough"));
        EXPECT_FALSE(WasStarted("notEnough"));
    }
}

}  // namespace
