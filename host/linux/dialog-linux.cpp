// dialog-linux.cpp - the OS half of platform/dialog.h: running the helper
// programs (zenity, kdialog, notify-send, systemctl) from an argument
// vector, process capabilities and the systemd idle inhibitor.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "linux/platform-linux.h"
#include "platform/dialog.h"

// Runs helper programs straight from an argument vector, with no shell between, and collects their
// output and exit code. A run spawns the child, reads its output to the end and then waits for it;
// a token set for the thread lets another thread stop it, with the token's lock ordering the two.
// The idle inhibitor uses the same spawn and wait without a token and keeps its child in file-wide
// state. Separately, permitted capabilities can be made effective.
extern char **environ;

// Starts argv[0] with stdin on /dev/null, stdout on outputFd (or
// /dev/null), stderr on /dev/null and the default signal mask.
static int DialogLinux_Spawn(const char *const *argv, int outputFd, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so the child keeps the pipe as
    // its stdout although the original end closes at exec.
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    // Ignored signals stay ignored across exec. The full set puts them back to their defaults, so
    // an ignored SIGPIPE does not reach the helper.
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The error number is the return value, not errno. argv[0] is taken as a path, without a
    // search in PATH.
    int error = posix_spawn(pid, argv[0], &actions, &attributes, (char *const *)argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        Debug_Printf("Cannot start %s (%d)\n", argv[0], error);
        return 0;
    }
    return 1;
}

// Reaps the child and answers its exit code, 0 to 255, or -1 when the wait failed or a signal
// ended it, as a cancel by SIGTERM normally does.
static int32_t DialogLinux_Wait(pid_t pid) {
    int status = 0;
    pid_t done;
    do done = waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    if (done != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Cancel tokens ---------------------------------------------------------------------
// The child is recorded from its start until it has ended and before it is
// reaped, so a cancel never signals a process id the system has reused.
struct PlatformDialogCancel {
    // Guards the two fields below, which the running and the cancelling thread share.
    pthread_mutex_t Lock;
    pid_t Child;  // 0 when none runs
    // Stays 1 once set, so a cancelled token refuses later runs as well.
    int32_t Cancelled;
};

// Borrowed, not owned: the thread must be given another token or NULL before this one is deleted.
static thread_local PlatformDialogCancel *DialogLinuxThreadCancel = NULL;

int PlatformDialogCancel_Create(PlatformDialogCancel **out) {
    CLASS_CHECK_OUT(out);
    PlatformDialogCancel *token =
        (PlatformDialogCancel *)MEMORY_ALLOC(sizeof(PlatformDialogCancel), MEMORY_HEAP);
    pthread_mutex_init(&token->Lock, NULL);
    token->Child = 0;
    token->Cancelled = 0;
    *out = token;
    return 1;
}

int PlatformDialogCancel_Delete(PlatformDialogCancel **token) {
    CLASS_CHECK_OUT(token);
    if (*token == NULL)
        return 0;
    pthread_mutex_destroy(&(*token)->Lock);
    MEMORY_FREE(*token, sizeof(PlatformDialogCancel), MEMORY_HEAP);
    *token = NULL;
    return 1;
}

// Works at either moment: before a start the flag makes the spawn refuse, during a run the child
// gets SIGTERM. It does not wait for the child to end.
int PlatformDialogCancel_Cancel(PlatformDialogCancel *token) {
    CLASS_CHECK_POINTER(token);
    pthread_mutex_lock(&token->Lock);
    token->Cancelled = 1;
    if (token->Child > 0)
        kill(token->Child, SIGTERM);
    pthread_mutex_unlock(&token->Lock);
    return 1;
}

int Platform_SetThreadDialogCancel(PlatformDialogCancel *token) {
    DialogLinuxThreadCancel = token;
    return 1;
}

int Platform_IsThreadDialogCancelled(void) {
    PlatformDialogCancel *token = DialogLinuxThreadCancel;
    if (token == NULL)
        return 0;
    pthread_mutex_lock(&token->Lock);
    int cancelled = token->Cancelled;
    pthread_mutex_unlock(&token->Lock);
    return cancelled;
}

// Starts the program under the thread's token: refused once it is
// cancelled, recorded otherwise.
static int DialogLinux_SpawnTracked(const char *const *argv, int outputFd, pid_t *pid) {
    PlatformDialogCancel *token = DialogLinuxThreadCancel;
    if (token == NULL)
        return DialogLinux_Spawn(argv, outputFd, pid);
    pthread_mutex_lock(&token->Lock);
    // The lock is held over the test, the spawn and the recording. Otherwise a cancel in between
    // would find Child still 0 and signal nothing, and the program would run on.
    int started = !token->Cancelled && DialogLinux_Spawn(argv, outputFd, pid);
    if (started)
        token->Child = *pid;
    pthread_mutex_unlock(&token->Lock);
    return started;
}

// Waits for the end without reaping, forgets the child, then reaps it.
static int32_t DialogLinux_WaitTracked(pid_t pid) {
    PlatformDialogCancel *token = DialogLinuxThreadCancel;
    if (token != NULL) {
        siginfo_t info;
        int done;
        do done = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
        while (done < 0 && errno == EINTR);
        pthread_mutex_lock(&token->Lock);
        // A cancel that came after the child's end but before this line signalled a zombie, which
        // has no effect.
        token->Child = 0;
        pthread_mutex_unlock(&token->Lock);
    }
    return DialogLinux_Wait(pid);
}

// Answers 1 when the program was started and waited for, whatever its exit code; a failure to
// start gives 0 and leaves *exitCode at -1. A NULL output sends the child's stdout to /dev/null.
int PlatformOS_RunProgram(const char *const *argv, char *output, int32_t capacity,
                          int32_t *exitCode) {
    *exitCode = -1;
    if (output != NULL && capacity > 0)
        output[0] = 0;
    int pipeFds[2] = {-1, -1};
    if (output != NULL && pipe2(pipeFds, O_CLOEXEC) != 0)
        return 0;
    pid_t pid = 0;
    int started = DialogLinux_SpawnTracked(argv, pipeFds[1], &pid);
    // The parent's write end must go before the reading starts: while it is open, read would not
    // report the end of the output.
    if (pipeFds[1] >= 0)
        close(pipeFds[1]);
    if (started && pipeFds[0] >= 0) {
        // Read to the end; what does not fit is drained, so the child never
        // blocks on a full pipe.
        int32_t length = 0;
        char drain[256];
        for (;;) {
            char *into = length < capacity - 1 ? output + length : drain;
            // One byte is kept for the NUL. With a capacity of 8, up to 7 bytes go to output; once
            // length is 7, reads go to drain.
            size_t room = length < capacity - 1 ? (size_t)(capacity - 1 - length) : sizeof(drain);
            ssize_t got = read(pipeFds[0], into, room);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            if (into != drain)
                length += (int32_t)got;
        }
        output[length] = 0;
    }
    if (pipeFds[0] >= 0)
        close(pipeFds[0]);
    if (!started)
        return 0;
    *exitCode = DialogLinux_WaitTracked(pid);
    return 1;
}

int PlatformOS_IsProgramPresent(const char *path) {
    return access(path, X_OK) == 0;
}

// All or nothing: the kernel is asked for the change only after the whole list was found in the
// permitted set.
int PlatformOS_EnableCapabilities(const int32_t *capabilities, int32_t count) {
    struct __user_cap_header_struct header;
    struct __user_cap_data_struct data[2];
    memset(&header, 0, sizeof(header));
    memset(data, 0, sizeof(data));
    // Version 3 of this interface spreads 64 capability bits over two 32-bit records, hence
    // data[2].
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (syscall(SYS_capget, &header, data) != 0) {
        Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
        return 0;
    }
    for (int32_t i = 0; i < count; i++) {
        // Capability 38, for example, is bit 6 of word 1.
        int32_t word = capabilities[i] / 32;
        uint32_t bit = 1u << (capabilities[i] % 32);
        if (!(data[word].permitted & bit)) {
            Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
            return 0;
        }
        data[word].effective |= bit;
    }
    if (syscall(SYS_capset, &header, data) != 0) {
        Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
        return 0;
    }
    return 1;
}

// The inhibitor: `systemd-inhibit ... sleep 60`, replaced when older than
// half its time. Only the main thread touches it.
static pid_t DialogInhibitor = 0;
static uint64_t DialogInhibitorStart = 0;

// Waits after the signal so that no zombie is left. With nothing held it still answers 1.
int PlatformOS_EndIdleInhibitor(void) {
    if (DialogInhibitor > 0) {
        kill(DialogInhibitor, SIGTERM);
        DialogLinux_Wait(DialogInhibitor);
        DialogInhibitor = 0;
    }
    return 1;
}

// Meant to be called again and again while work goes on. A child started at tick 100000 is kept up
// to 129999 and replaced from 130000 on; if the calls stop, the sleep runs out and the inhibitor
// ends by itself.
int PlatformOS_HoldIdleInhibitor(void) {
    if (DialogInhibitor > 0) {
        int status = 0;
        // WNOHANG gives 0 while the child still runs; if it has ended, this call also reaps it.
        pid_t done = waitpid(DialogInhibitor, &status, WNOHANG);
        if (done == DialogInhibitor)
            DialogInhibitor = 0;  // ended (or could not inhibit): start anew
        else if (System_GetTickCount64() - DialogInhibitorStart < 30000)
            return 1;
    }
    PlatformOS_EndIdleInhibitor();
    static const char *const argv[] = {"/usr/bin/systemd-inhibit",
                                       "--what=idle:sleep",
                                       "--who=host",
                                       "--why=Work in progress",
                                       "--mode=block",
                                       "/bin/sleep",
                                       "60",
                                       NULL};
    pid_t pid = 0;
    if (!DialogLinux_Spawn(argv, -1, &pid))
        return 0;
    DialogInhibitor = pid;
    DialogInhibitorStart = System_GetTickCount64();
    return 1;
}
