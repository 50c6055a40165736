// childreport.h - runs a function in a forked child (say, one that enters
// network namespaces of its own) and collects what it prints to a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

// The child's report, or "" when it did not exit with 0.
template <typename F>
std::string SocketTest_RunInChild(F report) {
    int pipes[2];
    if (pipe(pipes) != 0)
        return "";
    fflush(NULL);
    pid_t child = fork();
    if (child < 0)
        return "";
    if (child == 0) {
        close(pipes[0]);
        report(pipes[1]);
        _exit(0);
    }
    close(pipes[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipes[0], buffer, sizeof(buffer))) > 0) text.append(buffer, (size_t)got);
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}
