// The platform layer: error kinds (also of real failed system calls),
// Winsock names, identity, atomics, console control, the planted-library
// guard and the version section.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "hostversion.h"
#include "linux/platform-linux.h"
#include "platform/platform.h"

namespace {

class PlatformTest : public CoreTest {};
// gtest runs suites whose names end in DeathTest ahead of the others, which keeps the processes
// they fork clear of threads started by ordinary tests.
class PlatformTestDeathTest : public CoreTest {};

TEST_F(PlatformTest, PlatformErrorsKindsOfWin32Codes) {
    struct {
        uint32_t code;
        const char *kind;
    } cases[] = {
        {0, "None"},
        {2, "Missing"},
        {3, "Missing"},
        {5, "AccessDenied"},
        {19, "AccessDenied"},
        {4, "AccessInvalid"},
        {80, "AccessInvalid"},
        {183, "AccessInvalid"},
        {39, "NotEnoughSpace"},
        {112, "NotEnoughSpace"},
        {32, "Locked"},
        {33, "Locked"},
        {108, "Locked"},
        {50, "NotSupported"},
        {1630, "NotSupported"},
        {6, "Unknown"},
        {31, "Unknown"},
        {0xffffffffu, "Unknown"},
    };
    // Several codes fold into one kind, and a code without a kind of its own gives "Unknown". That
    // includes 6 and 31, which the errno mapping below does produce, so "Unknown" does not mean
    // that the code itself is invalid.
    for (const auto &c : cases) EXPECT_STREQ(c.kind, Platform_GetErrorName(c.code)) << c.code;
}

TEST_F(PlatformTest, PlatformErrorsSocketErrorNames) {
    struct {
        int32_t code;
        const char *name;
    } cases[] = {
        {10111, "Cancelled"},  {10103, "Cancelled"},      {12345, "Unknown Error"},
        {-1, "Unknown Error"}, {0, "No Error"},           {10061, "Connection refused"},
        {1460, "Timeout"},     {11001, "Host not found"}, {10110, "No more"},
    };
    // Codes outside the table, such as -1 and 12345, get the fallback text rather than a null
    // pointer, and 0 has a name of its own.
    for (const auto &c : cases) EXPECT_STREQ(c.name, Platform_GetSocketErrorName(c.code)) << c.code;
}

TEST_F(PlatformTest, PlatformErrorsErrnoMapping) {
    struct {
        int error;
        uint32_t code;
    } cases[] = {
        {ENOENT, 2},         {ENOTDIR, 3},     {EMFILE, 4},   {EACCES, 5},   {EPERM, 5},
        {EISDIR, 5},         {EBADF, 6},       {EROFS, 19},   {ETXTBSY, 32}, {EBUSY, 32},
        {EAGAIN, 33},        {ENOSPC, 112},    {EDQUOT, 112}, {EEXIST, 183}, {EINVAL, 87},
        {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EXDEV, 17},   {ENOTSUP, 50}, {ENOSYS, 120},
        {ECANCELED, 1235},   {EIO, 31},        {ELOOP, 31},
    };
    // The mapping loses detail: EACCES, EPERM and EISDIR all become 5, so the original errno
    // cannot be recovered from the code.
    for (const auto &c : cases)
        EXPECT_EQ(c.code, PlatformLinux_ErrorFromErrno(c.error, 0)) << c.error;
    // The second argument changes the answer for EEXIST, 80 instead of 183. Both codes belong to
    // the kind "AccessInvalid", so callers that look at the kind see no difference.
    EXPECT_EQ(80u, PlatformLinux_ErrorFromErrno(EEXIST, 1));
    // getaddrinfo reports its failures in a number space of its own, so they go through a separate
    // mapping and not through the errno one.
    EXPECT_EQ(11001, PlatformLinux_SocketErrorFromGai(EAI_NONAME, 0));
    EXPECT_EQ(10061, PlatformLinux_SocketErrorFromErrno(ECONNREFUSED));
}

TEST_F(PlatformTest, PlatformErrorsNtStatusesAndListingOrder) {
    struct {
        uint32_t status, code;
    } cases[] = {{0, 0},
                 {0xC0000034u, 2},
                 {0xC0000022u, 5},
                 {0xC0000043u, 32},
                 {0xC000007Fu, 112},
                 {0x12345678u, 317}};
    for (const auto &c : cases) {
        // The translated code is both returned and stored as the last error. A status outside the
        // table, 0x12345678 here, becomes 317 and is not passed through.
        EXPECT_EQ(c.code, Platform_SetLastErrorFromNtStatus(c.status));
        EXPECT_EQ(c.code, Platform_GetLastError());
    }
    // Sorted case-blind first, then bytewise: a total order.
    const char *sorted[] = {"A", "a", "ab", "B", "b.txt", "Zeta", "zeta", "~x"};
    // Each neighbouring pair is compared in both directions, so the sign must flip with the
    // arguments. "ab" before "B" shows that case is ignored at first; "A" before "a" shows the
    // byte values, 0x41 and 0x61, deciding between names that are otherwise equal.
    for (size_t i = 0; i + 1 < sizeof(sorted) / sizeof(sorted[0]); i++) {
        EXPECT_LT(Platform_CompareListingNames(sorted[i], sorted[i + 1]), 0) << sorted[i];
        EXPECT_GT(Platform_CompareListingNames(sorted[i + 1], sorted[i]), 0) << sorted[i];
    }
    EXPECT_EQ(0, Platform_CompareListingNames("same", "same"));
}

// Real failed system calls, classified the way callers classify them.
TEST_F(PlatformTest, PlatformErrorsInducedFailuresReachTheirKinds) {
    std::string dir = CoreTest_TempDir("files");
    // A missing file.
    EXPECT_LT(open((dir + "/no/such/file").c_str(), O_RDONLY), 0);
    // errno is handed over before another system call can replace it.
    EXPECT_STREQ("Missing", Platform_GetErrorName(PlatformLinux_SetLastErrorFromErrno(errno)));
    // A full disk.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // /dev/full can be opened like any device, but writing to it fails with ENOSPC, so no real
    // disk has to be filled.
    EXPECT_LT(write(full, "x", 1), 0);
    close(full);
    EXPECT_STREQ("NotEnoughSpace",
                 Platform_GetErrorName(PlatformLinux_SetLastErrorFromErrno(errno)));
    EXPECT_EQ(112u, Platform_GetLastError());
    // Writing a program that runs.
    std::string copy = dir + "/sleep-copy";
    ChildProcess cp;
    ASSERT_TRUE(cp.Start({"cp", "/bin/sleep", copy}));
    // The copy must be finished before it is started: executing a file that is still open for
    // writing fails.
    ASSERT_EQ(0, cp.Wait());
    ChildProcess running;
    ASSERT_TRUE(running.Start({copy, "60"}));
    // Wait until the child runs the copy (its exe link names it) without
    // opening the file for writing meanwhile: that would fail its exec.
    std::string exeLink = "/proc/" + std::to_string(running.Pid) + "/exe";
    // Until the child has executed the copy, its exe link names another program. readlink does not
    // end the text with a zero, so its length builds the string. 6000 rounds of 5 ms bound the
    // wait at about thirty seconds.
    for (int i = 0; i < 6000; i++) {
        char target[4096];
        ssize_t length = readlink(exeLink.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target, (size_t)length) == copy)
            break;
        usleep(5000);
    }
    // The kernel refuses to open a running program for writing, with ETXTBSY, even for root. That
    // maps to 32 and so to the kind "Locked".
    int busy = open(copy.c_str(), O_WRONLY);
    if (busy >= 0)
        close(busy);
    EXPECT_LT(busy, 0);
    EXPECT_STREQ("Locked", Platform_GetErrorName(PlatformLinux_SetLastErrorFromErrno(errno)));
    // A refused connection on 127.0.0.1: a port bound but not listening.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reports. Keeping the
    // socket bound prevents another program from listening there, so the connect is refused.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(holder, (sockaddr *)&address, sizeof(address)));
    socklen_t length = sizeof(address);
    getsockname(holder, (sockaddr *)&address, &length);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(0, connect(client, (sockaddr *)&address, sizeof(address)));
    EXPECT_EQ(10061, PlatformLinux_SetSocketLastErrorFromErrno(errno));
    EXPECT_STREQ("Connection refused", Platform_GetSocketErrorName(Platform_GetSocketLastError()));
    close(client);
    close(holder);
}

TEST_F(PlatformTest, PlatformErrorsAccessDeniedAsAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch users";
    std::string file = CoreTest_TempDir("files") + "/closed";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    // Mode 0 does not stop root from opening the file, which is why the open has to be done as
    // another user.
    chmod(file.c_str(), 0);
    ChildProcess child;
    ASSERT_TRUE(
        child.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat", file}));
    child.Wait();
    // The switch of user cannot be undone, so it happens in a forked child and leaves the test
    // process as root.
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first: once the user id is no longer root's, setgid would be
        // refused. Exit code 9 tells a failed switch apart from a wrong error kind, which gives 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(9);
        int fd = open(file.c_str(), O_RDONLY);
        // An open that succeeds gives code 0, whose name is "None", so the child then exits with 1
        // and the test fails.
        uint32_t code = fd < 0 ? PlatformLinux_SetLastErrorFromErrno(errno) : 0;
        _exit(strcmp(Platform_GetErrorName(code), "AccessDenied") == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PlatformTest, PlatformBasicsIdentityAndAtomics) {
    char text[320];
    EXPECT_EQ(1, Platform_GetSystemName(text, sizeof(text)));
    EXPECT_STREQ("Linux", text);
    char shortName[8192];
    EXPECT_EQ(1, Platform_GetSystemShortName(shortName));
    EXPECT_STREQ("linux", shortName);
    // The start value 7 is neither of the two possible answers, so a call that stored nothing
    // would be noticed.
    uint32_t bitness = 0, pageSize = 0, elevated = 7;
    Platform_GetSystemBitness(&bitness);
    EXPECT_EQ(64u, bitness);
    EXPECT_EQ(1, Platform_GetPageSize(&pageSize));
    EXPECT_EQ((uint32_t)sysconf(_SC_PAGESIZE), pageSize);
    EXPECT_EQ(1, Platform_IsElevated(&elevated));
    EXPECT_EQ(geteuid() == 0 ? 1u : 0u, elevated);
    // The version string holds the kernel release's numbers.
    struct utsname name;
    uname(&name);
    unsigned major = 0, minor = 0, patch = 0;
    sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    Platform_GetSystemVersionString(text, sizeof(text));
    EXPECT_EQ(
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + ".0",
        text);
    // Just the low 16 bits take part: 0x5678 becomes 0x7856, and the upper half, 0x1234, is
    // dropped.
    EXPECT_EQ(0x7856, Platform_ByteSwap16(0x12345678u));
    volatile int32_t value = 5;
    // Increment and decrement return the new value, whereas compare-exchange returns the one it
    // found. Its arguments are the target, the new value and the expected value: 5 matches, so 9
    // is stored and 5 returned; the next call expects 5, finds 9 and changes nothing.
    EXPECT_EQ(6, Platform_InterlockedIncrement(&value));
    EXPECT_EQ(5, Platform_InterlockedDecrement(&value));
    EXPECT_EQ(5, Platform_InterlockedCompareExchange(&value, 9, 5));
    EXPECT_EQ(9, value);
    EXPECT_EQ(9, Platform_InterlockedCompareExchange(&value, 1, 5));  // no match: kept
    EXPECT_EQ(9, value);
    PlatformGuid a, b;
    ASSERT_EQ(1, Platform_CreateGuid(&a));
    ASSERT_EQ(1, Platform_CreateGuid(&b));
    EXPECT_EQ(0x4000, a.Data3 & 0xf000);  // version 4
    EXPECT_EQ(0x80, a.Data4[0] & 0xc0);   // RFC 4122 variant
    EXPECT_NE(0, memcmp(&a, &b, sizeof(a)));
    EXPECT_EQ(1, Platform_ConsoleCtrlHandler(0));  // handled, with no callback too
}

TEST_F(PlatformTestDeathTest, UnalignedInterlockedIsFatal) {
    // With the array aligned to 8, bytes + 1 is certain to be misaligned for a 32-bit value. The
    // call runs in a child process, which must exit with 1 and print the text; returning from the
    // call would fail the test.
    alignas(8) char bytes[8] = {0};
    EXPECT_EXIT(Platform_InterlockedIncrement((volatile int32_t *)(bytes + 1)),
                testing::ExitedWithCode(1), "Unaligned value");
}

TEST_F(PlatformTest, PlatformBasicsDesktopUserOfAnElevatedProcess) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the desktop user is asked for by root processes";
    struct {
        const char *pkexec, *sudo;
        int answer;
        const char *text;
    } cases[] = {
        {"65534", "0", 1, "65534"},   // pkexec first
        {NULL, "65534", 1, "65534"},  // else sudo
        {"12x", NULL, 0, ""},         // not a number
        {NULL, "4000000", 0, ""},     // no passwd entry
        {NULL, NULL, 0, ""},
    };
    // Both variables are set or removed in each round, so that no case sees a value left by the
    // one before.
    for (const auto &c : cases) {
        c.pkexec != NULL ? setenv("PKEXEC_UID", c.pkexec, 1) : unsetenv("PKEXEC_UID");
        c.sudo != NULL ? setenv("SUDO_UID", c.sudo, 1) : unsetenv("SUDO_UID");
        char out[320];
        EXPECT_EQ(c.answer, Platform_GetDesktopUserSid(out));
        // The buffer is not initialised, so the failing cases also show that the call stores an
        // empty string when it has no answer.
        EXPECT_STREQ(c.text, out);
    }
    // Left set, they could make later tests in this process act for that user.
    unsetenv("PKEXEC_UID");
    unsetenv("SUDO_UID");
}

TEST_F(PlatformTest, PlatformThreadsCreateWaitAndBackgroundMode) {
    struct Probe {
        static uint32_t Run(void *argument) {
            *(uint32_t *)argument = Platform_GetCurrentThreadId();
            return 0;
        }
    };
    uint32_t seen = 0, id = 0;
    PlatformThread *thread = NULL;
    ASSERT_EQ(1, Platform_CreateThread(Probe::Run, &seen, &id, &thread));
    // The wait comes before seen is read, since the thread writes it at a time of its own.
    ASSERT_EQ(1, Platform_WaitThread(thread));
    EXPECT_EQ(seen, id);  // the id handed out is the thread's own
    EXPECT_NE(Platform_GetCurrentThreadId(), id);
    // Ids are kept per thread; a forked child's thread has its own.
    uint32_t parent = Platform_GetCurrentThreadId();
    EXPECT_EQ((uint32_t)gettid(), parent);
    // fork copies the thread's memory along with any id remembered there. The child is a different
    // thread to the kernel, so it must report its own id and not the parent's.
    pid_t child = fork();
    if (child == 0)
        _exit(Platform_GetCurrentThreadId() == (uint32_t)gettid() &&
                      Platform_GetCurrentThreadId() != parent
                  ? 0
                  : 1);
    int childStatus = -1;
    ASSERT_EQ(child, waitpid(child, &childStatus, 0));
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
    // The thread has already ended, but its record stays valid until Platform_DeleteThread, so
    // both calls still succeed. Deleting also sets the caller's pointer to null.
    EXPECT_EQ(1, Platform_SetThreadBackground(thread, 1));
    EXPECT_EQ(1, Platform_EndThreadBackground(thread));
    EXPECT_EQ(1, Platform_DeleteThread(&thread));
    EXPECT_EQ(nullptr, thread);
    // A missing thread function is refused, and the id is reset to 0 rather than keeping that of
    // the thread before.
    EXPECT_EQ(0, Platform_CreateThread(NULL, NULL, &id, &thread));
    EXPECT_EQ(0u, id);
}

std::string Helper() {
    // The tests start this program with a mode as its first argument: "processors", "console" or
    // "guard".
    return PLATFORM_HELPER;
}

TEST_F(PlatformTest, PlatformProcessProcessorCountFollowsTheAffinityMask) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    // The helper must be able to get both processors, or the count could not be 2. taskset passes
    // the mask on to the helper, which on a machine with eight processors must still answer 2.
    if (!CPU_ISSET(0, &allowed) || !CPU_ISSET(1, &allowed))
        GTEST_SKIP() << "processors 0 and 1 are not both ours";
    ChildProcess child;
    ASSERT_TRUE(child.Start({"taskset", "-c", "0,1", Helper(), "processors"}));
    EXPECT_EQ("2", child.ReadLine());
    EXPECT_EQ(0, child.Wait());
}

TEST_F(PlatformTest, PlatformProcessInterruptReachesTheConsoleCallback) {
    struct {
        int signal;
        const char *line;
    } cases[] = {{SIGINT, "control 0"},
                 {SIGQUIT, "control 1"},
                 {SIGHUP, "control 2"},
                 {SIGTERM, "control 6"}};
    for (const auto &c : cases) {
        // Each signal gets a new helper, because the helper exits after its callback has run.
        ChildProcess child;
        ASSERT_TRUE(child.Start({Helper(), "console"}));
        // A signal sent before the helper is ready could meet the default action and end it
        // without a line of output.
        ASSERT_EQ("ready", child.ReadLine());
        kill(child.Pid, c.signal);
        EXPECT_EQ(c.line, child.ReadLine());
        // Exit code 0 shows that the helper finished by itself and was not killed by the signal.
        EXPECT_EQ(0, child.Wait()) << c.line;
    }
}

TEST_F(PlatformTest, PlatformProcessPlantedLibraryEndsTheProcess) {
    const char *system = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    if (access(system, R_OK) != 0)
        GTEST_SKIP() << "no libz";
    std::string planted = CoreTest_TempDir("files") + "/planted";
    mkdir(planted.c_str(), 0755);
    ChildProcess cp;
    // With -L the file behind the link is copied. Copying the link itself would put another link
    // in the folder and no library of its own.
    ASSERT_TRUE(cp.Start({"cp", "-L", system, planted + "/libz.so.1"}));
    ASSERT_EQ(0, cp.Wait());
    // The sanitizer runtime wants to come first; it does not matter here.
    std::vector<std::string> env = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    // The control run: the same mode without the planted copy must print "loaded" and exit with 0,
    // so the failures below come from the copy and not from the helper or the library.
    ChildProcess clean;
    ASSERT_TRUE(clean.Start({Helper(), "guard", "libz.so.1"}, env));
    EXPECT_EQ("loaded", clean.ReadLine());
    EXPECT_EQ(0, clean.Wait());
    env.push_back("LD_PRELOAD=" + planted + "/libz.so.1");
    ChildProcess guarded;
    ASSERT_TRUE(guarded.Start({Helper(), "guard", "libz.so.1"}, env));
    std::string output = guarded.ReadAll();
    EXPECT_NE(std::string::npos, output.find("Library loaded outside of protected directory (" +
                                             planted + "/) (libz.so.1)"))
        << output;
    // The error text also contains the word "loaded", so the newline is part of the search. Its
    // absence shows that the process ended before it reached the line the control run prints.
    EXPECT_EQ(std::string::npos, output.find("loaded\n"));
    EXPECT_EQ(1, guarded.Wait());
    // The real library is loaded too and found first: the copy still counts.
    env.pop_back();
    ChildProcess beside;
    ASSERT_TRUE(beside.Start({Helper(), "guard", "libz.so.1", planted + "/libz.so.1"}, env));
    output = beside.ReadAll();
    EXPECT_NE(std::string::npos, output.find("Library loaded outside of protected directory"))
        << output;
    EXPECT_EQ(1, beside.Wait());
}

TEST_F(PlatformTest, PlatformModulesModulePathsAndLookups) {
    char path[4096], directory[4096];
    ASSERT_EQ(1, Platform_GetModuleFileName(NULL, path, sizeof(path)));
    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    // readlink does not end the text with a zero.
    exe[length] = 0;
    EXPECT_STREQ(exe, path);
    // The platform code is linked into this executable.
    char own[4096];
    ASSERT_EQ(1, Platform_GetModuleFileName(Platform_GetCurrentModule(), own, sizeof(own)));
    EXPECT_STREQ(exe, own);
    ASSERT_EQ(1, Platform_GetModuleDirectory(NULL, directory, sizeof(directory)));
    std::string expected(exe);
    // The directory keeps its trailing slash: for /a/b/test the expected result is /a/b/, so a
    // file name can be appended directly.
    EXPECT_EQ(expected.substr(0, expected.rfind('/') + 1), directory);
    // Four bytes cannot hold this path with its ending zero, and the call fails instead of
    // returning a shortened path.
    EXPECT_EQ(0, Platform_GetModuleFileName(NULL, path, 4));  // does not fit
    PlatformModule libc = Platform_GetModuleHandle("libc.so.6");
    ASSERT_NE(nullptr, libc);
    EXPECT_NE(nullptr, Platform_GetProcAddress(libc, "getpid"));
    EXPECT_EQ(nullptr, Platform_GetProcAddress(libc, "no_such_function_here"));
    EXPECT_EQ(nullptr, Platform_GetModuleHandle("libnot-loaded.so.9"));
    EXPECT_EQ(nullptr, Platform_LoadLibrary("/no/such/library.so"));
}

TEST_F(PlatformTest, PlatformLifeCycleAndHygiene) {
    // A descriptor a child would otherwise inherit.
    int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    // The flag must be clear at the start, or finding it set after Platform_Init would prove
    // nothing.
    ASSERT_EQ(0, fcntl(inherited, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(1, Platform_Init());
    EXPECT_NE(0, fcntl(inherited, F_GETFD) & FD_CLOEXEC);
    close(inherited);
    struct sigaction action;
    sigaction(SIGPIPE, NULL, &action);
    EXPECT_EQ(SIG_IGN, action.sa_handler);
    EXPECT_EQ(1, Platform_Deinit());
    EXPECT_EQ(1, Platform_Deinit());  // once down, a second call does nothing
    // Platform_Deinit is not relied on to undo the ignored SIGPIPE; the default comes back here
    // for the tests that follow.
    signal(SIGPIPE, SIG_DFL);
}

TEST_F(PlatformTest, ClosedStandardDescriptorsAreReopened) {
    // The work is done in a child, since closing these descriptors here would cut off the test
    // program's own input and error output.
    pid_t pid = fork();
    if (pid == 0) {
        close(0);
        close(2);
        PlatformLinux_ProcessHygiene();
        char target[64] = {0};
        ssize_t length = readlink("/proc/self/fd/2", target, sizeof(target) - 1);
        // The verdict travels in the exit code, because a gtest failure recorded in the child
        // would not reach the parent's results.
        int ok = fcntl(0, F_GETFD) != -1 && length > 0 && strcmp(target, "/dev/null") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PlatformTest, BackgroundModeLowersCpuAndIoPriority) {
    struct Observed {
        long ioBefore, ioDuring;
        int niceBefore, niceDuring, niceAfter;
        PlatformThread *self;
    };
    struct Probe {
        static uint32_t Run(void *argument) {
            Observed *o = (Observed *)argument;
            pid_t tid = gettid();
            o->ioBefore = syscall(SYS_ioprio_get, 1, tid);
            // On Linux the nice value belongs to a single thread, so asking with the thread id
            // leaves the rest of the process out.
            o->niceBefore = getpriority(PRIO_PROCESS, (id_t)tid);
            // The record is the creator's; here only its flag is used.
            Platform_SetThreadBackground(o->self, 1);
            o->ioDuring = syscall(SYS_ioprio_get, 1, tid);
            o->niceDuring = getpriority(PRIO_PROCESS, (id_t)tid);
            Platform_EndThreadBackground(o->self);
            o->niceAfter = getpriority(PRIO_PROCESS, (id_t)tid);
            return 0;
        }
    };
    // The probe gets a record of its own to flag.
    Observed observed = {};
    uint32_t dummyId = 0;
    PlatformThread *record = NULL;
    struct Idle {
        static uint32_t Run(void *) { return 0; }
    };
    ASSERT_EQ(1, Platform_CreateThread(Idle::Run, NULL, &dummyId, &record));
    // Once the idle thread has ended, the probe is the sole user of its record. The probe cannot
    // count on its own record, whose pointer may not be stored yet when it starts to run.
    Platform_WaitThread(record);
    observed.self = record;
    PlatformThread *probe = NULL;
    ASSERT_EQ(1, Platform_CreateThread(Probe::Run, &observed, &dummyId, &probe));
    // observed lives on this stack and is written by the probe, so it is read, and goes out of
    // scope, after the probe has ended.
    ASSERT_EQ(1, Platform_WaitThread(probe));
    Platform_DeleteThread(&probe);
    Platform_DeleteThread(&record);
    // The I/O class sits above the low 13 bits, so 3 << 13 = 24576 gives 3 again. A failed query
    // returns -1, which stays -1 after the shift and fails here.
    EXPECT_EQ(3, (int)(observed.ioDuring >> 13));  // the idle I/O class
    // A higher nice value means a lower priority.
    EXPECT_GT(observed.niceDuring, observed.niceBefore);
    // Lowering a nice value again generally needs privileges, so the return to the old value is
    // checked for root alone.
    if (geteuid() == 0) {
        EXPECT_EQ(observed.niceBefore, observed.niceAfter);  // restored where allowed
    }
}

}  // namespace
