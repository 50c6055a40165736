// File-system primitives on real files: status against stat(2), copies with
// progress and cancel, moves across file systems, deletion at boot through
// systemd-tmpfiles, free space against statvfs, wildcard searches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/core_fixture.h"
#include "core/datetime.h"
#include "platform/platform.h"
#include "platform/filesystem.h"
#include "platform/platform-os.h"

namespace {

class FileSystemTest : public CoreTest {
   protected:
    // The base fixture goes up first and comes down last, so the folder is made and removed while
    // the base is in place.
    void SetUp() override {
        CoreTest::SetUp();
        dir = CoreTest_TempDir("filesystem");
    }
    void TearDown() override {
        CoreTest_RemoveAll(dir);
        CoreTest::TearDown();
    }
    // Creates or overwrites a file in the test folder and returns its full path. The folder part
    // of the name must exist already, as with "d/f" further down.
    std::string Write(const std::string &name, const std::string &content, mode_t mode = 0644) {
        const std::string path = dir + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        // The mode given to open is reduced by the umask and ignored for an existing file; chmod
        // sets exactly the bits the test asks for.
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

// Lists a folder through the search functions under test, "." and ".." included. A search that
// cannot start gives an empty list, so callers that index the result check its size first.
std::vector<std::string> FolderNames(const std::string &dir) {
    std::vector<std::string> names;
    PlatformFindEntry entry;
    PlatformFind *find = nullptr;
    if (!Platform_FindFirstFile((dir + "/*").c_str(), &entry, &find))
        return names;
    // The first search call has already filled the entry, so it is stored before the next one is
    // fetched.
    do names.push_back(entry.Name);
    while (Platform_FindNextFile(find, &entry));
    Platform_FindClose(&find);
    return names;
}

TEST_F(FileSystemTest, StatAndAttributesAgreeWithStat) {
    const std::string file = Write("plain.bin", std::string(1234, 'x'), 0640);
    const std::string readOnly = Write("locked.txt", "ro", 0444);
    const std::string hidden = Write(".profile", "h", 0600);
    const std::string folder = dir + "/sub";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink("plain.bin", link.c_str()), 0);
    const std::string dangling = dir + "/dangling";
    ASSERT_EQ(symlink("nothing-here", dangling.c_str()), 0);

    struct Case {
        std::string path;
        uint16_t mode;
        int64_t size;
        uint32_t attributes;
    };
    // Regular files carry only permission bits in the mode, while folders add a flag and report
    // size 0. A dangling link has nothing to follow and is described itself: its size is the
    // length of its target text, 12 bytes here.
    const Case cases[] = {
        {file, 0640, 1234, 0},
        {readOnly, 0444, 2, PLATFORM_FILE_ATTRIBUTE_READONLY},
        {hidden, 0600, 1, PLATFORM_FILE_ATTRIBUTE_HIDDEN},
        {folder, PLATFORM_MODE_DIRECTORY | 0755, 0, PLATFORM_FILE_ATTRIBUTE_DIRECTORY},
        {link, 0640, 1234, PLATFORM_FILE_ATTRIBUTE_REPARSE},  // stat follows, attributes do not
        {dangling, 0777, (int64_t)strlen("nothing-here"), PLATFORM_FILE_ATTRIBUTE_REPARSE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        PlatformFileStat st;
        ASSERT_EQ(Platform_GetFileStat(c.path.c_str(), &st), 1);
        EXPECT_EQ(st.Mode, c.mode);
        EXPECT_EQ(st.Size, c.size);
        // Expected for the folder as well, although file systems such as ext4 report 2 for an
        // empty one.
        EXPECT_EQ(st.LinkCount, 1);
        struct stat peer;
        // Follows the link if it can and falls back to the link itself, so the dangling case has
        // times to compare with.
        ASSERT_EQ(stat(c.path.c_str(), &peer) == 0 ? 0 : lstat(c.path.c_str(), &peer), 0);
        EXPECT_EQ(st.ModificationTime, (int64_t)peer.st_mtime);
        EXPECT_EQ(st.AccessTime, (int64_t)peer.st_atime);
        // Only an upper bound: the reported value need not equal st_ctime, which the chmod in
        // Write also moves forward.
        EXPECT_LE(st.ChangeTime, (int64_t)peer.st_ctime);
        // Starts at a value that no case expects, so the plain file's 0 must have been written by
        // the call.
        uint32_t attributes = 99;
        ASSERT_EQ(Platform_GetFileAttributes(0, c.path.c_str(), &attributes), 1);
        EXPECT_EQ(attributes, c.attributes);
    }

    // With a null path the attributes come from the open descriptor; the calls above pass 0 as the
    // descriptor and go by path.
    const int fd = open(readOnly.c_str(), O_RDONLY);
    uint32_t attributes = 0;
    ASSERT_EQ(Platform_GetFileAttributes(fd, nullptr, &attributes), 1);
    EXPECT_EQ(attributes, (uint32_t)PLATFORM_FILE_ATTRIBUTE_READONLY);
    close(fd);

    struct Missing {
        std::string path;
        uint32_t error;
    };
    // A missing last name gives 2. A path that runs through a regular file gives 3, and so does an
    // empty path.
    const Missing missing[] = {{dir + "/none", 2}, {file + "/below", 3}, {"", 3}};
    for (const Missing &m : missing) {
        PlatformFileStat st;
        EXPECT_EQ(Platform_GetFileStat(m.path.c_str(), &st), 0) << m.path;
        EXPECT_EQ(Platform_GetLastError(), m.error) << m.path;
    }
    EXPECT_EQ(Platform_GetFileAttributes(0, file.c_str(), nullptr), 0);
}

TEST_F(FileSystemTest, OnlyReadOnlyCanBeSet) {
    // Starts with group write set, to show what is lost: making it read-only gives 0444, and
    // clearing that gives 0644, because only the owner's write bit returns.
    const std::string file = Write("a.txt", "a", 0664);
    ASSERT_EQ(Platform_SetFileAttributes(0, file.c_str(), PLATFORM_FILE_ATTRIBUTE_READONLY), 1);
    struct stat st;
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(Platform_SetFileAttributes(0, file.c_str(), 0), 1);
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Being hidden follows from a leading dot in the name, so it cannot be switched on for a.txt.
    // For .h below, the same request succeeds because it already holds.
    EXPECT_EQ(Platform_SetFileAttributes(0, file.c_str(), PLATFORM_FILE_ATTRIBUTE_HIDDEN), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_NOT_SUPPORTED);
    const std::string hidden = Write(".h", "h");
    EXPECT_EQ(Platform_SetFileAttributes(0, hidden.c_str(), PLATFORM_FILE_ATTRIBUTE_HIDDEN), 1);
    ASSERT_EQ(Platform_SetFileMode(file.c_str(), 0600), 1);
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileSystemTest, FileTimes) {
    const std::string file = Write("t.txt", "t");
    struct tm when = {};
    when.tm_year = 2001 - 1900;
    // Months count from 0, so this is 3 February 2001, 04:05:06.
    when.tm_mon = 1;
    when.tm_mday = 3;
    when.tm_hour = 4;
    when.tm_min = 5;
    when.tm_sec = 6;
    // Null stands for a time that is not to be set; only the last one, the modification time, is
    // given.
    ASSERT_EQ(Platform_SetFileTime(file.c_str(), 0, 0, nullptr, nullptr, &when), 1);
    struct stat st;
    stat(file.c_str(), &st);
    // timegm reads the fields as UTC, so the result does not depend on the time zone of the
    // machine.
    EXPECT_EQ((int64_t)st.st_mtime, (int64_t)timegm(&when));
    struct tm back = {}, created = {};
    ASSERT_EQ(Platform_GetFileTime(file.c_str(), 0, 0, &created, nullptr, &back), 1);
    EXPECT_EQ(timegm(&back), timegm(&when));
    EXPECT_GE(created.tm_year, 2020 - 1900);  // birth time: now, not the set mtime
    // Asking for no time at all still succeeds on an existing file, and so does setting none
    // further down.
    EXPECT_EQ(Platform_GetFileTime(file.c_str(), 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Platform_GetFileTime((dir + "/none").c_str(), 0, 0, nullptr, nullptr, &back), 0);
    EXPECT_EQ(Platform_GetLastError(), 2u);
    EXPECT_EQ(Platform_SetFileTime(file.c_str(), 0, 0, nullptr, nullptr, nullptr), 1);

    const int fd = open(file.c_str(), O_RDWR);
    // The file holds one byte, so this call makes it longer.
    ASSERT_EQ(Platform_SetFileSize(fd, 10, 0), 1);
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_size, 10);
    // SetEndOfFile cuts at the current position, so the seek decides the new size: 10 bytes become
    // 4.
    lseek(fd, 4, SEEK_SET);
    ASSERT_EQ(Platform_SetEndOfFile(fd), 1);
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_size, 4);
    close(fd);
}

TEST_F(FileSystemTest, CopyKeepsModeAndTimeAndRefusesToReplaceWhenAsked) {
    const std::string from = Write("from.txt", "payload", 0640);
    // A fixed time in the past (September 2001) for access and modification, so that a copy
    // stamped with the current time would be noticed.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, from.c_str(), times, 0);
    const std::string to = dir + "/to.txt";
    // The last argument 1 refuses to replace an existing file. The target does not exist yet, so
    // the copy goes through.
    ASSERT_EQ(Platform_CopyFile(from.c_str(), to.c_str(), 1), 1);
    EXPECT_EQ(CoreTest_ReadFile(to), "payload");
    struct stat st;
    stat(to.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtime, 1000000000);

    // Changes the source, so the content of the target shows whether the refused copy touched it.
    Write("from.txt", "second", 0640);
    EXPECT_EQ(Platform_CopyFile(from.c_str(), to.c_str(), 1), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_FILE_EXISTS);
    EXPECT_EQ(CoreTest_ReadFile(to), "payload");
    ASSERT_EQ(Platform_CopyFile(from.c_str(), to.c_str(), 0), 1);
    EXPECT_EQ(CoreTest_ReadFile(to), "second");
    EXPECT_EQ(Platform_CopyFile((dir + "/none").c_str(), to.c_str(), 0), 0);
    EXPECT_EQ(Platform_GetLastError(), 2u);
    // Neither the refused copy nor the one with a missing source may leave an extra file behind.
    EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{".", "..", "from.txt", "to.txt"}));
}

struct Progress {
    int calls = 0;
    // Calls are counted from 1, so -1 is never reached and the copy is not cancelled.
    int stopAt = -1;
    int64_t last = 0, total = 0;
    bool monotonic = true;
};

int OnProgress(void *context, const char *, const char *, int64_t transferred, int64_t total) {
    Progress *p = (Progress *)context;
    p->calls++;
    // The amount must grow with each call. As last starts at 0, a first report of 0 bytes would
    // count as a violation too.
    if (transferred <= p->last)
        p->monotonic = false;
    p->last = transferred;
    p->total = total;
    // Answers 0, which cancels, on the call whose number equals stopAt.
    return p->calls != p->stopAt;
}

TEST_F(FileSystemTest, CopyWithProgressAndCancel) {
    const std::string from = dir + "/big.bin";
    {
        std::string chunk(1 << 20, '\0');
        // As 7 is odd, the low byte takes all 256 values before it repeats, so data shifted by a
        // few bytes would not compare equal.
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (char)(i * 7);
        const int fd = open(from.c_str(), O_WRONLY | O_CREAT, 0644);
        // 50 blocks of 1 MiB make 52428800 bytes, enough for the copy to report more than once.
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(write(fd, chunk.data(), chunk.size()), (ssize_t)chunk.size());
        close(fd);
    }
    const std::string to = dir + "/copy.bin";
    Progress cancel;
    // Cancels at the very first report.
    cancel.stopAt = 1;
    EXPECT_EQ(Platform_CopyFileWithProgress(from.c_str(), to.c_str(), OnProgress, &cancel), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_CANCELLED);
    EXPECT_EQ(cancel.calls, 1);
    EXPECT_FALSE(CoreTest_FileExists(to));
    EXPECT_EQ(FolderNames(dir), (std::vector<std::string>{".", "..", "big.bin"}));  // no leftovers

    Progress full;
    ASSERT_EQ(Platform_CopyFileWithProgress(from.c_str(), to.c_str(), OnProgress, &full), 1);
    EXPECT_GT(full.calls, 1);
    EXPECT_TRUE(full.monotonic);
    // The last report must cover the whole file, and total must name the same size.
    EXPECT_EQ(full.last, 50 << 20);
    EXPECT_EQ(full.total, 50 << 20);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents of 50 MiB.
    EXPECT_TRUE(CoreTest_ReadFile(to) == CoreTest_ReadFile(from));
    EXPECT_EQ(Platform_CopyFileWithProgress(nullptr, to.c_str(), OnProgress, &full), 0);
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsNeedsCopyAllowed) {
    const std::string shm = "/dev/shm/host-move-test." + std::to_string(getpid());
    const std::string local = dir + "/moved.txt";
    FILE *f = fopen(shm.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("across", f);
    fclose(f);

    // A rename cannot cross file systems, and without the copy flag the move has to fail and leave
    // both sides as they were.
    EXPECT_EQ(Platform_MoveFile(0, shm.c_str(), local.c_str(), 0), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_NOT_SAME_DEVICE);
    EXPECT_TRUE(CoreTest_FileExists(shm));
    EXPECT_FALSE(CoreTest_FileExists(local));

    const std::string existing = Write("existing.txt", "old");
    // Permission to copy is not permission to replace: the existing target stops the move, and
    // both files stay.
    EXPECT_EQ(Platform_MoveFile(0, shm.c_str(), existing.c_str(), PLATFORM_MOVE_COPYALLOWED), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(CoreTest_ReadFile(existing), "old");
    EXPECT_TRUE(CoreTest_FileExists(shm));
    ASSERT_EQ(Platform_MoveFile(0, shm.c_str(), local.c_str(), PLATFORM_MOVE_COPYALLOWED), 1);
    EXPECT_FALSE(CoreTest_FileExists(shm));
    EXPECT_EQ(CoreTest_ReadFile(local), "across");
    // Back to the first name, which the move above has left free, now with both flags combined.
    ASSERT_EQ(Platform_MoveFile(0, local.c_str(), shm.c_str(),
                                PLATFORM_MOVE_COPYALLOWED | PLATFORM_MOVE_WRITETHROUGH),
              1);
    EXPECT_EQ(CoreTest_ReadFile(shm), "across");
    unlink(shm.c_str());

    // Same file system: no replace without 0x2.
    const std::string a = Write("a", "A"), b = Write("b", "B");
    EXPECT_EQ(Platform_MoveFile(0, a.c_str(), b.c_str(), 0), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(CoreTest_ReadFile(b), "B");
    // A descriptor opened only for reading is enough to name the source; the path is null here, so
    // the move has to find the file through the descriptor.
    const int fd = open(a.c_str(), O_RDONLY);
    ASSERT_EQ(Platform_MoveFile(fd, nullptr, b.c_str(), PLATFORM_MOVE_REPLACE), 1);  // by handle
    close(fd);
    EXPECT_EQ(CoreTest_ReadFile(b), "A");
    EXPECT_FALSE(CoreTest_FileExists(a));
    // The source went away with the move above, so the missing file is reported although the
    // target exists.
    EXPECT_EQ(Platform_MoveFile(0, a.c_str(), b.c_str(), PLATFORM_MOVE_REPLACE), 0);
    EXPECT_EQ(Platform_GetLastError(), 2u);
}

TEST_F(FileSystemTest, DeleteOnRebootEntryIsCarriedOutBySystemdTmpfiles) {
    if (access("/usr/bin/systemd-tmpfiles", X_OK) != 0)
        GTEST_SKIP() << "no systemd-tmpfiles";
    const std::string conf = dir + "/tmpfiles";
    // Sends the entries to a folder of this test instead of the system's own. The setting outlasts
    // the call, so it is reset with null after use.
    PlatformOS_SetRebootDeleteDirectory(conf.c_str());
    // In a tmpfiles.d line a blank ends a field and % starts a specifier, so this name only works
    // if both are escaped.
    const std::string victim = Write("doomed file%1.txt", "x");
    // This is the victim's name cut off at the blank. An entry that was not escaped could remove
    // this file instead.
    const std::string keeper = Write("doomed", "keep");
    ASSERT_EQ(Platform_DeleteFileOnReboot(victim.c_str()), 1);
    PlatformOS_SetRebootDeleteDirectory(nullptr);
    EXPECT_TRUE(CoreTest_FileExists(victim));  // nothing happens before the boot

    std::vector<std::string> entries = FolderNames(conf);
    // ".", ".." and the one new entry, which is therefore at index 2. The test did not make the
    // folder itself, so the call above must have.
    ASSERT_EQ(entries.size(), 3u);
    // Only the one entry file is passed, so no other cleanup rules of the machine are carried out.
    const std::string command =
        "/usr/bin/systemd-tmpfiles --remove '" + conf + "/" + entries[2] + "' >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_FALSE(CoreTest_FileExists(victim));
    EXPECT_TRUE(CoreTest_FileExists(keeper));
    EXPECT_EQ(FolderNames(conf).size(), 2u);  // the entry removed itself

    PlatformOS_SetRebootDeleteDirectory(conf.c_str());
    const std::string odd = Write("line\nbreak", "x");
    EXPECT_EQ(Platform_DeleteFileOnReboot(odd.c_str()), 0);  // would split the entry
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_NOT_SUPPORTED);
    PlatformOS_SetRebootDeleteDirectory(nullptr);
    // The refused name must not leave a partly written entry behind.
    EXPECT_EQ(FolderNames(conf).size(), 2u);
    EXPECT_EQ(Platform_DeleteFileOnReboot((dir + "/none").c_str()), 0);
    EXPECT_EQ(Platform_GetLastError(), 2u);
}

TEST_F(FileSystemTest, FreeSpaceIsWhatUnprivilegedUsersMayUse) {
    uint64_t space = 0;
    ASSERT_EQ(Platform_GetDiskSpaceFromPath(dir.c_str(), &space), 1);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
    // f_bavail leaves out the blocks reserved for root, which f_bfree would include, and f_frsize
    // is the unit they are counted in.
    const uint64_t peer = (uint64_t)vfs.f_bavail * vfs.f_frsize;
    const uint64_t slack = 512ull << 20;  // other writers share the disk
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    EXPECT_LT(space > peer ? space - peer : peer - space, slack);
    uint64_t below = 0;
    // None of these folders exist, so the answer has to come from an existing folder further up,
    // which is on the same file system.
    ASSERT_EQ(Platform_GetDiskSpaceFromPath((dir + "/not/yet/made").c_str(), &below), 1);
    EXPECT_LT(below > peer ? below - peer : peer - below, slack);
    ASSERT_EQ(Platform_GetDiskSpaceFromPath("/dev/shm", &space), 1);
}

TEST_F(FileSystemTest, FindWithWildcardsSorted) {
    // A.txt and a.TXT differ only in case, so this needs a file system that keeps them as two
    // files.
    for (const char *name : {"b.txt", "A.txt", "a.TXT", "c.dat", ".hidden", "noext", "x1.dat"})
        Write(name, "1");
    mkdir((dir + "/sub").c_str(), 0755);
    struct Case {
        const char *pattern;
        std::vector<std::string> names;
    };
    // "*.*" also matches names without a dot, such as noext, and an empty pattern lists the same
    // names. Case is ignored, and "?" stands for one character, so "?.dat" finds c.dat but not
    // x1.dat.
    const Case cases[] = {
        {"*.*",
         {".", "..", ".hidden", "A.txt", "a.TXT", "b.txt", "c.dat", "noext", "sub", "x1.dat"}},
        {"*.txt", {"A.txt", "a.TXT", "b.txt"}},
        {"?.dat", {"c.dat"}},
        {"x?.*", {"x1.dat"}},
        {"", {".", "..", ".hidden", "A.txt", "a.TXT", "b.txt", "c.dat", "noext", "sub", "x1.dat"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> names;
        PlatformFindEntry entry;
        PlatformFind *find = nullptr;
        ASSERT_EQ(Platform_FindFirstFile((dir + "/" + c.pattern).c_str(), &entry, &find), 1)
            << c.pattern;
        do {
            names.push_back(entry.Name);
            if (names.back() == "sub") {
                EXPECT_EQ(entry.Attributes, (uint32_t)PLATFORM_FILE_ATTRIBUTE_DIRECTORY);
            }
            if (names.back() == "c.dat") {
                EXPECT_EQ(entry.Size, 1u);
            }
        } while (Platform_FindNextFile(find, &entry));
        // Running out of entries is reported as 18, which sets the normal end of a search apart
        // from the errors below. It is read before the close, which could change it.
        EXPECT_EQ(Platform_GetLastError(), 18u);
        EXPECT_EQ(Platform_FindClose(&find), 1);
        // Close clears the caller's pointer, so a finished search cannot be used again by mistake.
        EXPECT_EQ(find, nullptr);
        EXPECT_EQ(names, c.names) << c.pattern;
    }
    PlatformFindEntry entry;
    PlatformFind *find = nullptr;
    // An existing folder without a match gives 2, while a missing folder gives 3.
    EXPECT_EQ(Platform_FindFirstFile((dir + "/*.none").c_str(), &entry, &find), 0);
    EXPECT_EQ(Platform_GetLastError(), 2u);
    EXPECT_EQ(Platform_FindFirstFile((dir + "/nodir/*").c_str(), &entry, &find), 0);
    EXPECT_EQ(Platform_GetLastError(), 3u);
    EXPECT_EQ(Platform_FindClose(nullptr), 0);
}

TEST_F(FileSystemTest, DirectoriesAndDeletes) {
    const std::string sub = dir + "/d";
    ASSERT_EQ(Platform_CreateDirectory(sub.c_str()), 1);
    EXPECT_EQ(Platform_CreateDirectory(sub.c_str()), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_ALREADY_EXISTS);
    // Only the last level is created, so a missing parent is an error.
    EXPECT_EQ(Platform_CreateDirectory((dir + "/x/y").c_str()), 0);
    EXPECT_EQ(Platform_GetLastError(), 3u);
    Write("d/f", "f");
    EXPECT_EQ(Platform_RemoveDirectory(sub.c_str()), 0);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_DIR_NOT_EMPTY);
    // DeleteFile is for files; a folder is refused with 5, whatever it contains.
    EXPECT_EQ(Platform_DeleteFile(nullptr, sub.c_str()), 0);
    EXPECT_EQ(Platform_GetLastError(), 5u);
    // RemovePath takes files as well as folders. The file has to go first, because the folder must
    // be empty.
    EXPECT_EQ(Platform_RemovePath((sub + "/f").c_str()), 1);
    EXPECT_EQ(Platform_RemovePath(sub.c_str()), 1);
    EXPECT_EQ(Platform_RemovePath(sub.c_str()), 0);
    EXPECT_EQ(Platform_GetLastError(), 2u);

    // The mode is passed as 0, yet the file is expected to end up with 0600 below.
    const int32_t fd =
        Platform_OpenFileDescriptor((dir + "/new").c_str(), O_RDWR | O_CREAT | O_EXCL, 0);
    ASSERT_GT(fd, 2);
    // The flag was not asked for in the open call, so the function adds it, and the descriptor
    // does not leak into programs started later.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);
    // O_EXCL refuses the file that now exists. The error differs from the one CreateDirectory
    // gives for an existing folder.
    EXPECT_EQ(Platform_OpenFileDescriptor((dir + "/new").c_str(), O_RDWR | O_CREAT | O_EXCL, 0),
              -1);
    EXPECT_EQ(Platform_GetLastError(), (uint32_t)PLATFORM_ERROR_FILE_EXISTS);
    struct stat st;
    stat((dir + "/new").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Plain value conversions that touch no files, so no fixture is needed.
TEST(FileSystemConversions, AttributesAndFileTimes) {
    // Pairs of input and expected output. 0x1, 0x2, 0x4 and 0x10 stay, 0x400 becomes 0x20, and
    // 0x20 and 0x80 are dropped. Combined, 0x417 is 0x400 + 0x17 and turns into 0x20 + 0x17 =
    // 0x37.
    const uint32_t cases[][2] = {{0x1, 0x1}, {0x2, 0x2},    {0x4, 0x4}, {0x10, 0x10},
                                 {0x20, 0},  {0x400, 0x20}, {0x80, 0},  {0x417, 0x37}};
    for (auto &c : cases) {
        uint32_t out = 99;
        ASSERT_EQ(Platform_ConvertFileAttributes(c[0], &out), 1);
        EXPECT_EQ(out, c[1]) << c[0];
    }
    // 1994-11-06 08:49:37 UTC as a FILETIME.
    const uint64_t ticks = (784111777ULL + 11644473600ULL) * 10000000ULL;
    // The 64-bit count is split: the cast keeps the lower 32 bits and the shift yields the upper
    // ones.
    PlatformFileTime ft = {(uint32_t)ticks, (uint32_t)(ticks >> 32)};
    struct tm tm;
    ASSERT_EQ(Platform_ConvertFileTimeToTm(&ft, &tm), 1);
    EXPECT_EQ(timegm(&tm), 784111777);
    PlatformFileTime back = {};
    ASSERT_EQ(Platform_ConvertTmToFileTime(&tm, &back), 1);
    EXPECT_EQ(back.LowDateTime, ft.LowDateTime);
    EXPECT_EQ(back.HighDateTime, ft.HighDateTime);
    // Months run from 0 to 11. timegm would carry 12 over into the next January, but the
    // conversion has to refuse it.
    tm.tm_mon = 12;
    EXPECT_EQ(Platform_ConvertTmToFileTime(&tm, &back), 0);
}

}  // namespace
