// childprocess.h - starts a real child with pipes on stdin and stdout (and
// stderr into stdout), reads its lines and waits for its exit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testfiles.h"

extern char **environ;

struct ChildProcess {
    pid_t Pid = -1;
    int In = -1;       // its stdin
    FILE *Out = NULL;  // its stdout and stderr

    // argv[0] is searched on PATH; extraEnv entries are "NAME=value".
    bool Start(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {},
               bool newGroup = false) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Children start with the default signal mask, whatever ours is.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGMASK;
        if (newGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);
        std::vector<std::string> env;
        for (char **e = environ; *e != NULL; e++) {
            std::string entry = *e;
            bool replaced = false;
            for (const std::string &extra : extraEnv)
                if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0)
                    replaced = true;
            if (!replaced)
                env.push_back(entry);
        }
        for (const std::string &extra : extraEnv) env.push_back(extra);
        std::vector<char *> args, envp;
        for (const std::string &a : argv) args.push_back((char *)a.c_str());
        args.push_back(NULL);
        for (const std::string &e : env) envp.push_back((char *)e.c_str());
        envp.push_back(NULL);
        int result = posix_spawnp(&Pid, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(in[0]);
        close(out[1]);
        In = in[1];
        Out = fdopen(out[0], "r");
        return result == 0;
    }

    // The next line without its line feed; "" at the end of the output.
    std::string ReadLine() {
        char line[4096];
        if (Out == NULL || fgets(line, sizeof(line), Out) == NULL)
            return "";
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    std::string ReadAll() {
        std::string all, line;
        char buffer[4096];
        size_t got;
        while (Out != NULL && (got = fread(buffer, 1, sizeof(buffer), Out)) > 0)
            all.append(buffer, got);
        return all;
    }

    void CloseInput() {
        if (In >= 0)
            close(In);
        In = -1;
    }

    // The exit code, or 128 + signal.
    int Wait() {
        CloseInput();
        int status = 0;
        if (Pid > 0 && waitpid(Pid, &status, 0) == Pid) {
            Pid = -1;
            if (Out != NULL)
                fclose(Out);
            Out = NULL;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return -1;
    }

    ~ChildProcess() {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            Wait();
        }
        if (Out != NULL)
            fclose(Out);
    }
};

// A copy of sleep(1) in dir, running: its file cannot be opened for writing
// while it runs (ETXTBSY), the way a busy program's file is held. Killed
// when this ends.
struct BusyExecutable {
    ChildProcess Child;
    std::string Path;

    bool Start(const std::string &dir) {
        Path = dir + "/sleeper";
        if (system(("cp /bin/sleep '" + Path + "'").c_str()) != 0 || !Child.Start({Path, "600"}))
            return false;
        // Until the child runs the copy (its exe link names it).
        std::string link = "/proc/" + std::to_string(Child.Pid) + "/exe";
        for (int i = 0; i < 12000; i++) {
            char target[512] = {0};
            if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && Path == target)
                return true;
            usleep(5000);
        }
        return false;
    }
};

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string ChildProcess_Run(const std::string &command, int *status = nullptr) {
    return CoreTest_RunCommand(command, status);
}
