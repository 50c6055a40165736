// chromiumprocess-linux.cpp - fork and exec of the browser with its pipe
// pair. The child's pipe ends are moved to 3 and 4 after the fork; every
// other descriptor of ours is close-on-exec, so nothing else leaks into it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "browser/chromium/chromiumprocess.h"
#include "core/core.h"
#include "core/text.h"
#include "linux/platform-linux.h"

struct ChromiumProcess {
    ClassHeader Class;  // only Magic
    pid_t Pid;
    int WriteFd;  // its fd 3
    int ReadFd;   // its fd 4
    int Exited;
};

#define CHROMIUMPROCESS_MAGIC 0x2c81e04bu
#define CHROMIUMPROCESS_GROUPMS 5000

int ChromiumProcess_CheckBinary(const char *path, char *reason, int32_t size) {
    CLASS_CHECK_POINTER(reason);
    reason[0] = 0;
    if (path == NULL || path[0] != '/') {
        String_Print(reason, size, "not an absolute path");
        return 0;
    }
    struct stat info;
    if (stat(path, &info) != 0) {
        String_Print(reason, size, "%s", strerror(errno));
        return 0;
    }
    if (!S_ISREG(info.st_mode)) {
        String_Print(reason, size, "not a regular file");
        return 0;
    }
    if (info.st_uid != 0) {
        String_Print(reason, size, "not owned by root");
        return 0;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        String_Print(reason, size, "writable by group or others");
        return 0;
    }
    if ((info.st_mode & S_IXUSR) == 0) {
        String_Print(reason, size, "not executable");
        return 0;
    }
    return 1;
}

// In the child, before exec: only async-signal-safe calls.
[[noreturn]] static void Child_Exec(const char *path, const char *const *argv, int commandsIn,
                                    int messagesOut, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);  // its helpers join this group, to be ended with it
    if (getppid() != parent)
        _exit(127);  // the parent already died
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    // Above 4 first, so moving one cannot overwrite the other.
    int in = fcntl(commandsIn, F_DUPFD, 5);
    int out = fcntl(messagesOut, F_DUPFD, 5);
    if (in < 0 || out < 0 || dup2(in, 3) != 3 || dup2(out, 4) != 4)
        _exit(127);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    // Close-on-exec takes the rest; dup2 cleared it on 0 to 4.
    execv(path, (char *const *)argv);
    _exit(127);
}

int ChromiumProcess_Start(const char *path, const char *const *argv, ChromiumProcess **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(argv);
    int commands[2], messages[2];
    if (pipe2(commands, O_CLOEXEC) != 0)
        return 0;
    if (pipe2(messages, O_CLOEXEC) != 0) {
        close(commands[0]);
        close(commands[1]);
        return 0;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        Child_Exec(path, argv, commands[0], messages[1], parent);
    if (pid > 0)
        setpgid(pid, pid);  // either side may run first
    close(commands[0]);
    close(messages[1]);
    if (pid < 0) {
        close(commands[1]);
        close(messages[0]);
        return 0;
    }
    fcntl(commands[1], F_SETFL, O_NONBLOCK);
    fcntl(messages[0], F_SETFL, O_NONBLOCK);
    ChromiumProcess *process =
        (ChromiumProcess *)MEMORY_ALLOC(sizeof(ChromiumProcess), MEMORY_HEAP);
    process->Class.Magic = CHROMIUMPROCESS_MAGIC;
    process->Pid = pid;
    process->WriteFd = commands[1];
    process->ReadFd = messages[0];
    *out = process;
    return 1;
}

static int Process_Reap(ChromiumProcess *process, int options) {
    if (process->Exited)
        return 1;
    int status = 0;
    pid_t done;
    do done = waitpid(process->Pid, &status, options);
    while (done < 0 && errno == EINTR);
    if (done == process->Pid || (done < 0 && errno == ECHILD))
        process->Exited = 1;
    return process->Exited;
}

int ChromiumProcess_HasExited(ChromiumProcess *process) {
    CLASS_CHECK(process, CHROMIUMPROCESS_MAGIC);
    return Process_Reap(process, WNOHANG);
}

int ChromiumProcess_WaitOrKill(ChromiumProcess *process, int32_t timeoutMs) {
    CLASS_CHECK(process, CHROMIUMPROCESS_MAGIC);
    struct timespec step = {0, 10 * 1000 * 1000};
    for (int32_t waited = 0; waited <= timeoutMs; waited += 10) {
        if (Process_Reap(process, WNOHANG))
            return 1;
        nanosleep(&step, NULL);
    }
    kill(process->Pid, SIGKILL);
    Process_Reap(process, 0);
    return 0;
}

int ChromiumProcess_Delete(ChromiumProcess **handle) {
    CLASS_CHECK_POINTER(handle);
    ChromiumProcess *process = *handle;
    if (process == NULL)
        return 1;
    CLASS_CHECK(process, CHROMIUMPROCESS_MAGIC);
    if (!Process_Reap(process, WNOHANG)) {
        kill(process->Pid, SIGKILL);
        Process_Reap(process, 0);
    }
    // The browser's helpers (zygotes, GPU, network and storage services)
    // outlive a killed browser for a while and still write into the
    // profile: none may run once the profile is erased.
    if (!PlatformLinux_EndProcessGroup(process->Pid, CHROMIUMPROCESS_GROUPMS))
        Debug_Printf("Chromium's helpers did not end within %d ms\n", CHROMIUMPROCESS_GROUPMS);
    if (process->WriteFd >= 0)
        close(process->WriteFd);
    if (process->ReadFd >= 0)
        close(process->ReadFd);
    process->Class.Magic = 0;
    MEMORY_FREE(process, sizeof(ChromiumProcess), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

int ChromiumProcess_GetId(ChromiumProcess *process) {
    CLASS_CHECK(process, CHROMIUMPROCESS_MAGIC);
    return (int)process->Pid;
}

int ChromiumProcess_GetReadFd(ChromiumProcess *process) {
    CLASS_CHECK(process, CHROMIUMPROCESS_MAGIC);
    return process->ReadFd;
}

int ChromiumProcess_Write(void *context, const void *data, int32_t size, int32_t *written) {
    ChromiumProcess *process = (ChromiumProcess *)context;
    CLASS_CHECK(process, CHROMIUMPROCESS_MAGIC);
    *written = 0;
    // MSG_NOSIGNAL does not exist for pipes: a broken pipe must not raise
    // SIGPIPE, so it is blocked around the write and a pending one dropped.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    ssize_t n;
    do n = write(process->WriteFd, data, (size_t)size);
    while (n < 0 && errno == EINTR);
    int broken = n < 0 && errno == EPIPE;
    if (broken) {
        struct timespec now = {0, 0};
        sigtimedwait(&pipeSignal, NULL, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (n < 0)
        return !broken && errno == EAGAIN;
    *written = (int32_t)n;
    return 1;
}

int ChromiumProcess_Read(void *context, void *buffer, int32_t size, int32_t *got) {
    ChromiumProcess *process = (ChromiumProcess *)context;
    CLASS_CHECK(process, CHROMIUMPROCESS_MAGIC);
    *got = 0;
    ssize_t n;
    do n = read(process->ReadFd, buffer, (size_t)size);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN;
    if (n == 0)
        return 0;
    *got = (int32_t)n;
    return 1;
}

int ChromiumProcess_IsRoot(void) {
    return geteuid() == 0;
}

int ChromiumProcess_MakeProfileFolder(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    const char *base = getenv("TMPDIR");
    if (base == NULL || base[0] != '/')
        base = "/tmp";
    if (String_Print(out, size, "%s/host-chromium-XXXXXX", base) >= size - 1)
        return 0;
    return mkdtemp(out) != NULL;
}
