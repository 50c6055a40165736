// hostupdate-linux.cpp - the removal script's file and its detached start
// (app/hostupdate.h, OS half).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/hostupdate.h"

// /tmp is shared: the script lives in a folder only we can enter, and is
// made new there, so a planted name or link never becomes our script.
int ImplodeOS_WriteScript(const char *tempDirectory, const char *text, int32_t length, char *path,
                          int32_t capacity) {
    char folder[4096];
    size_t base = strlen(tempDirectory);
    const char *slash = base > 0 && tempDirectory[base - 1] == '/' ? "" : "/";
    if (snprintf(folder, sizeof(folder), "%s%simplode-XXXXXX", tempDirectory, slash) >=
            (int)sizeof(folder) ||
        mkdtemp(folder) == NULL)
        return 0;
    if (snprintf(path, (size_t)capacity, "%s/implode.sh", folder) >= capacity) {
        rmdir(folder);
        path[0] = 0;
        return 0;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        rmdir(folder);
        path[0] = 0;
        return 0;
    }
    int32_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, text + written, (size_t)(length - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += (int32_t)n;
    }
    // Only a whole script may run.
    if (close(fd) != 0 || written != length) {
        unlink(path);
        rmdir(folder);
        path[0] = 0;
        return 0;
    }
    return 1;
}

int ImplodeOS_SetVariable(const char *name, const char *value) {
    return setenv(name, value, 1) == 0;
}

// Double fork: the shell belongs to no one here and outlives us without
// leaving a zombie behind.
int ImplodeOS_StartDetached(const char *script, const char *directory) {
    pid_t child = fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        if (setsid() < 0)
            _exit(127);
        pid_t grandchild = fork();
        if (grandchild != 0)
            _exit(grandchild < 0 ? 127 : 0);
        int null = open("/dev/null", O_RDWR);
        if (null < 0)
            _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
        signal(SIGHUP, SIG_IGN);
        if (chdir(directory) != 0 && chdir("/") != 0)
            _exit(127);
        execl("/bin/sh", "sh", script, (char *)NULL);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
