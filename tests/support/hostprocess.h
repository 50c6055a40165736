// hostprocess.h - the host executable (or a copy of it) as a process of its
// own for end-to-end tests: started with the test's environment, some
// variables replaced or dropped, output to a file or nowhere; the developer
// log a run with --debugfileid writes; waiting for a line in it; the lines
// a command printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testfiles.h"

extern char **environ;

// The developer log of a host run with --debugfileid=id.
inline std::string HostTest_LogPath(const std::string &id) {
    const char *home = getenv("HOME");
    std::string base = home != nullptr ? home : "/root";
    return base + "/.local/share/Orbit Labs/Orbit Host/host.developer." + id + ".log";
}

inline bool HostTest_WaitForText(const std::string &path, const std::string &text, int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
        if (CoreTest_ReadFile(path).find(text) != std::string::npos)
            return true;
        usleep(50000);
    }
    return false;
}

// The non-empty lines of text.
inline std::vector<std::string> HostTest_Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Starts arguments[0] with arguments. Each entry of changes is "NAME=value"
// (replacing NAME) or "NAME" (dropping it). Standard output and error go to
// output, or nowhere when it is empty. Returns the pid, -1 on failure.
inline pid_t HostTest_Spawn(const std::vector<std::string> &arguments,
                            const std::vector<std::string> &changes,
                            const std::string &output = "") {
    std::vector<std::string> args = arguments;
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool changed = false;
        for (const std::string &change : changes) {
            std::string name = change.substr(0, change.find('='));
            changed = changed || entry.rfind(name + "=", 0) == 0;
        }
        if (!changed)
            environment.push_back(entry);
    }
    for (const std::string &change : changes)
        if (change.find('=') != std::string::npos)
            environment.push_back(change);
    std::vector<char *> envp;
    for (std::string &e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}
