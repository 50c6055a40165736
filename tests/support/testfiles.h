// testfiles.h - the files a test writes: a folder of its own under
// $HOST_TEST_TMP, removal that copes with folders a test made read-only,
// and reading files back.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Removes path and everything below it, first giving the owner back the
// rights a test took away (a read-only folder cannot be emptied).
inline bool CoreTest_RemoveQuietly(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        for (const fs::directory_entry &entry : fs::directory_iterator(path, error))
            CoreTest_RemoveQuietly(entry.path().string());
    }
    fs::remove_all(path, error);
    return !fs::exists(fs::symlink_status(path, error));
}

inline void CoreTest_RemoveAll(const std::string &path) {
    if (!CoreTest_RemoveQuietly(path))
        ADD_FAILURE() << "cannot remove " << path;
}

// The first test process of a run names itself here; the processes it
// starts (death tests, traced re-runs of a test) inherit the name and so
// know the folders they share are not theirs to remove.
inline const bool CoreTestOwnerNamed = [] {
    setenv("HOST_TEST_OWNER", std::to_string(getpid()).c_str(), 0);
    return true;
}();

// The folders this process made for its tests. They go once every test of
// the program passed: a suite run would otherwise leave each program's
// files (hundreds of MB in all) on the disk its later programs write to.
// A failing program keeps them for a look, as does HOST_TEST_KEEP=1.
struct CoreTestTempDirs : ::testing::EmptyTestEventListener {
    std::mutex Lock;
    std::vector<std::string> Dirs;
    void OnTestProgramEnd(const ::testing::UnitTest &unit) override {
        const char *owner = getenv("HOST_TEST_OWNER");
        if (!unit.Passed() || getenv("HOST_TEST_KEEP") != nullptr || owner == nullptr ||
            atoi(owner) != (int)getpid() || !GTEST_FLAG_GET(internal_run_death_test).empty())
            return;
        std::lock_guard<std::mutex> hold(Lock);
        for (const std::string &dir : Dirs) CoreTest_RemoveQuietly(dir);
        Dirs.clear();
    }
};

inline void CoreTest_NoteTempDir(const std::string &dir) {
    static CoreTestTempDirs *dirs = [] {
        CoreTestTempDirs *made = new CoreTestTempDirs;  // owned by gtest's listener list
        ::testing::UnitTest::GetInstance()->listeners().Append(made);
        return made;
    }();
    std::lock_guard<std::mutex> hold(dirs->Lock);
    dirs->Dirs.push_back(dir);
}

// A fresh, empty folder $HOST_TEST_TMP/<program>/<suite>.<test>/<name>.
// Named without the process id, so a death test's child (a new process
// running the same test) finds the same one; the program's name keeps
// suites of one name in programs that run side by side apart.
inline std::string CoreTest_TempDir(const char *name) {
    const char *root = getenv("HOST_TEST_TMP");
    std::string base = root != nullptr && root[0] ? root : "/tmp/host-test";
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test =
        info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    std::string dir = base + "/" + program_invocation_short_name + "/" + test + "/" + name;
    CoreTest_RemoveAll(dir);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        ADD_FAILURE() << "cannot create " << dir << ": " << error.message();
    CoreTest_NoteTempDir(dir);
    return dir;
}

// Bytes of a fixed pseudo-random pattern, different for each seed.
inline std::string CoreTest_PatternBytes(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        data[i] = (char)(seed >> 16);
    }
    return data;
}

inline std::string CoreTest_ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void CoreTest_WriteFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

// What a shell command prints on stdout.
inline std::string CoreTest_RunCommand(const std::string &command, int *status = nullptr) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == NULL)
        return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    int rc = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

// Bytes as lower-case hex text, and back (pairs of digits).
inline std::string CoreTest_Hex(const void *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        out += digits[((const uint8_t *)data)[i] >> 4];
        out += digits[((const uint8_t *)data)[i] & 15];
    }
    return out;
}

inline std::vector<uint8_t> CoreTest_FromHex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), NULL, 16));
    return out;
}

// What a python peer in tools/peers/ prints for the given input on its stdin.
inline std::string CoreTest_RunPeer(const std::string &script, const std::string &arguments,
                                    const std::string &input, int *status = nullptr) {
    const std::string in = CoreTest_TempDir("peer") + "/input";
    CoreTest_WriteFile(in, input);
    return CoreTest_RunCommand(std::string("/usr/bin/python3 ") + HOST_SOURCE_DIR +
                                   "/tools/peers/" + script + " " + arguments + " < " + in,
                               status);
}

inline bool CoreTest_FileExists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// The texts of a file that holds them each ended by a NUL (argument
// vectors that helper programs wrote).
inline std::vector<std::string> CoreTest_ReadNulList(const std::string &path) {
    std::string all = CoreTest_ReadFile(path);
    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == 0) {
            texts.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return texts;
}

// 1 when strace can trace here (installed, and ptrace allowed).
inline bool CoreTest_CanTrace() {
    return system("strace -f -o /dev/null true >/dev/null 2>&1") == 0;
}

// Runs this test program again under strace (every thread, the calls
// named) with only the test filter names, and childEnv ("NAME=1") set so
// the child tells itself apart; the trace's lines. *status: the child's
// exit status, *output what it printed.
inline std::vector<std::string> CoreTest_TraceSelf(const std::string &childEnv,
                                                   const std::string &calls,
                                                   const std::string &filter, int *status,
                                                   std::string *output = nullptr) {
    char self[4096] = {0};
    std::vector<std::string> lines;
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        return lines;
    std::string trace = CoreTest_TempDir("trace") + "/trace.txt";
    std::string printed = CoreTest_RunCommand(
        childEnv + " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=" + calls + " -o " + trace +
            " " + self + " --gtest_filter=" + filter + " 2>&1",
        status);
    if (output != nullptr)
        *output = printed;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
