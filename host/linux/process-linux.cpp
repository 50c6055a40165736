// process-linux.cpp - starting programs and the state of started ones.
//
// A start runs the opened program itself (execveat with AT_EMPTY_PATH), so
// the file checked is the file run. The child gets default signal
// dispositions and an empty mask, a process group of its own, its folder and
// no descriptor beyond 0-2 (a "#!" script keeps its own, which the
// interpreter reads as /dev/fd/N). Failures before the program runs come
// back through a close-on-exec pipe. Every started child is held by a pidfd;
// the live list lets Platform_ProcessTerminate keep its code for a child of
// ours, and closed handles stay on it until the reaper collects their exit.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core/text.h"
#include "linux/platform-linux.h"
#include "platform/process-os.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char **environ;

// Fixed absolute paths: PATH plays no part in which of these helpers runs.
static const char ProcessPkexec[] = "/usr/bin/pkexec";
static const char ProcessSudo[] = "/usr/bin/sudo";
static const char ProcessEnv[] = "/usr/bin/env";
static const char ProcessXdgOpen[] = "/usr/bin/xdg-open";

// The standard output and error the starts of this thread hand over.
static thread_local int ProcessStartOutput = -1;

// Guards the list and its Next links. It is also held around each call of Process_Collect, so two
// threads cannot both collect the same exit.
static pthread_mutex_t ProcessLock = PTHREAD_MUTEX_INITIALIZER;
static ProcessHandle *ProcessLive = NULL;  // every handle with a process, open or closed
// Takes the place of PROCESSHANDLE_MAGIC in a handle its owner has given up, which is how the
// reaper tells it from one still in use.
static const uint32_t ProcessClosedMagic = 0x7e0a11c5u;  // closed, waiting for the reaper

// The user a child becomes (from root).
typedef struct ProcessUser {
    uid_t Uid;
    gid_t Gid;
    gid_t Groups[256];
    int GroupCount;
} ProcessUser;

// What the child tells the parent when it could not run the program.
typedef struct ProcessChildFailure {
    // The step that failed: 1 the supplementary groups, 2 the group ids, 3 the user ids, 4 root
    // could be regained, 5 the folder, 6 the exec itself.
    int32_t Stage;
    int32_t Error;
} ProcessChildFailure;

// --- Descriptors ---------------------------------------------------------

int ProcessOS_OpenProgram(const char *path, int32_t *descriptor, uint32_t *executable) {
    *descriptor = -1;
    *executable = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_PATH | O_CLOEXEC);  // run-only programs
    if (fd < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    // Type and mode come from the open descriptor, not from the path, so they describe the very
    // file that will be run. A file without an execute bit is no failure here: the caller gets its
    // descriptor with *executable 0 and has to close it.
    struct stat info;
    if (fstat(fd, &info) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        close(fd);
        return 0;
    }
    *executable = S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
    *descriptor = fd;
    return 1;
}

int ProcessOS_CloseProgram(int32_t *descriptor) {
    if (*descriptor >= 0)
        close(*descriptor);
    *descriptor = -1;
    return 1;
}

// Reads at offset 0 without moving the file position. An O_PATH descriptor cannot be read, so a
// run-only program counts as no script.
static int Process_IsScript(int fd) {
    char magic[2];
    return pread(fd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

// The name (field 2, cut by the kernel at 15 bytes), the state (3), the
// parent (4) and the process group (5) of a process from its stat line,
// which every user may read. The name may hold anything, ')' too: the
// fields go on after the last one.
int PlatformLinux_ReadProcessStat(uint32_t processId, char *name, uint32_t capacity,
                                  ProcessStat *stat) {
    char path[64], line[1024];
    snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)processId);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t length = read(fd, line, sizeof line - 1);
    close(fd);
    if (length <= 0)
        return 0;
    line[length] = 0;
    // For "42 (a) b) S 1 42" the first '(' and the last ')' enclose the name "a) b", and the scan
    // behind it finds state S, parent 1 and group 42. Unless all three scan, the caller's name and
    // stat stay untouched.
    char *start = strchr(line, '(');
    char *end = strrchr(line, ')');
    char state = 0;
    unsigned parentId = 0;
    int group = 0;
    if (start == NULL || end == NULL || end < start ||
        sscanf(end + 1, " %c %u %d", &state, &parentId, &group) != 3)
        return 0;
    *end = 0;
    if (name != NULL)
        String_Copy(name, start + 1, (int32_t)capacity);
    stat->State = state;
    stat->Parent = parentId;
    stat->Group = group;
    return 1;
}

static int Process_ReadStat(uint32_t processId, char *name, uint32_t capacity, uint32_t *parent) {
    ProcessStat stat;
    if (!PlatformLinux_ReadProcessStat(processId, name, capacity, &stat))
        return 0;
    *parent = stat.Parent;
    return 1;
}

static int Process_IsId(const char *name);

// Living members of a group: a zombie writes no file and holds no lock.
static int32_t Process_CountGroup(pid_t group) {
    DIR *folder = opendir("/proc");
    if (folder == NULL)
        return 0;
    int32_t living = 0;
    struct dirent *item;
    while ((item = readdir(folder)) != NULL) {
        if (!Process_IsId(item->d_name))
            continue;
        ProcessStat stat;
        // A process that ends during the walk has no stat line left and is simply not counted.
        if (PlatformLinux_ReadProcessStat(String_ParseUInt32(item->d_name), NULL, 0, &stat) &&
            stat.Group == group && stat.State != 'Z' && stat.State != 'X')
            living++;
    }
    closedir(folder);
    return living;
}

int PlatformLinux_EndProcessGroup(int32_t group, int32_t timeoutMs) {
    // kill with -1 would reach every process we may signal, and with 0 our own group, so ids up to
    // 1 are refused before the minus sign is applied.
    if (group <= 1)
        return 0;
    // ESRCH means the group has no member left, not even a zombie. After any other failure the
    // count below decides.
    if (kill(-(pid_t)group, SIGKILL) != 0 && errno == ESRCH)
        return 1;
    struct timespec step = {0, 10 * 1000 * 1000};
    // Counts before it checks the limit: a timeout of 0 looks once, one of 25 looks at 0, 10, 20
    // and 30 and then gives up. The time spent on counting is not part of the sum.
    for (int32_t waited = 0;; waited += 10) {
        if (Process_CountGroup((pid_t)group) == 0)
            return 1;
        if (waited >= timeoutMs)
            return 0;
        nanosleep(&step, NULL);
    }
}

// --- The child -----------------------------------------------------------

[[noreturn]] static void Process_ChildFail(int report, int32_t stage) {
    // errno is taken first, before write can change it. The 8 bytes go through the pipe in one
    // atomic write, so the parent reads a whole record or none.
    ProcessChildFailure failure = {stage, errno};
    ssize_t ignored = write(report, &failure, sizeof failure);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written out a second time.
    _exit(127);
}

// Only async-signal-safe calls from here to the exec.
[[noreturn]] static void Process_Child(int report, int program, int keepProgram, char *const argv[],
                                       char *const envp[], const char *directory,
                                       const ProcessUser *user, int quiet) {
    // An exec resets handlers but keeps ignored signals ignored, such as the SIGPIPE of the
    // process hygiene, so the defaults are set by hand. This comes before the mask is emptied: a
    // signal let through then no longer runs a handler of the parent.
    struct sigaction standard;
    memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &standard, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    // The new group's id equals the child's pid, so PlatformLinux_EndProcessGroup can end the
    // child together with those descendants that stay in the group.
    setpgid(0, 0);
    if (user != NULL) {
        // Groups go first, then the group ids, and the user ids last: once root is given up, the
        // process may no longer change the others. Setting real, effective and saved ids together
        // leaves no old one to return to.
        if (setgroups((size_t)user->GroupCount, user->Groups) != 0)
            Process_ChildFail(report, 1);
        if (setresgid(user->Gid, user->Gid, user->Gid) != 0)
            Process_ChildFail(report, 2);
        if (setresuid(user->Uid, user->Uid, user->Uid) != 0)
            Process_ChildFail(report, 3);
        if (setresuid(0, 0, 0) == 0) {  // root must be gone for good
            // The call that had to fail went through, so errno holds no reason and one is supplied
            // for the report.
            errno = EPERM;
            Process_ChildFail(report, 4);
        }
    }
    // Done after the change of user, so the folder has to be reachable with that user's rights.
    // NULL and an empty string both keep the inherited folder.
    if (directory != NULL && directory[0] != 0 && chdir(directory) != 0)
        Process_ChildFail(report, 5);
    if (quiet >= 0) {
        dup2(quiet, 1);
        dup2(quiet, 2);
    }
    // Marks the descriptors instead of closing them, because report and program are still needed
    // up to the exec.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Has to follow the marking above, which covers this descriptor too. The interpreter of a
    // script opens the file by its descriptor after the exec, so a close-on-exec one would be gone
    // by then.
    if (keepProgram)
        fcntl(program, F_SETFD, 0);
    // Returns only on failure. On success the close-on-exec flag shuts the report pipe without a
    // record in it, which is how the parent learns that the program runs.
    syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
    Process_ChildFail(report, 6);
}

// --- Starting --------------------------------------------------------------

static int Process_MakeHandle(int pidfd, pid_t pid, ProcessHandle **process) {
    ProcessHandle *made =
        (ProcessHandle *)Memory_Alloc(sizeof(ProcessHandle), MEMORY_HEAP, __FILE__, __LINE__);
    // Fields not set here, such as Ended and Terminated, are later read as 0, so the block has to
    // come zeroed from Memory_Alloc.
    made->Class.Magic = PROCESSHANDLE_MAGIC;
    made->Process = pidfd;
    made->ProcessId = (uint32_t)pid;
    made->Program = -1;
    // An empty handle (pidfd -1) names no process: it stays off the list, and
    // Platform_ProcessClose frees it at once.
    if (pidfd >= 0) {
        pthread_mutex_lock(&ProcessLock);
        made->Next = ProcessLive;
        ProcessLive = made;
        pthread_mutex_unlock(&ProcessLock);
    }
    *process = made;
    return 1;
}

int ProcessOS_CreateEmptyHandle(ProcessHandle **process) {
    return Process_MakeHandle(-1, 0, process);
}

// Forks and runs program; 1 with a handle once the exec happened.
static int Process_Spawn(int program, char *const argv[], char *const envp[], const char *directory,
                         const ProcessUser *user, int quiet, ProcessHandle **process) {
    int keepProgram = Process_IsScript(program);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0)
        Process_Child(report[1], program, keepProgram, argv, envp, directory, user, quiet);
    // The parent's copy of the write end has to go before the read. While it is open the pipe
    // never ends, and the read would hang after every good start.
    close(report[1]);
    if (pid < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        close(report[0]);
        return 0;
    }
    ProcessChildFailure failure;
    ssize_t got;
    do {
        // Blocks until the child runs the program or gives up. No bytes mean the pipe closed
        // without a report; a whole record means the program never ran.
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == (ssize_t)sizeof failure) {
        // Reaps the failed child: it gets no handle, so nothing later would, and it would stay a
        // zombie.
        waitpid(pid, NULL, 0);
        Debug_Printf("Child could not start (%s, step %d): %s\n", argv[0], (int)failure.Stage,
                     strerror(failure.Error));
        PlatformLinux_SetLastErrorFromErrno(failure.Error);
        return 0;
    }
    // The child has not been waited for yet, so its pid still names it, even if the program has
    // ended by now.
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        // Kept aside because kill and waitpid may overwrite errno. A program without a pidfd could
        // not be tracked, so it is ended rather than left running.
        int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        PlatformLinux_SetLastErrorFromErrno(error);
        return 0;
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return Process_MakeHandle(pidfd, pid, process);
}

// Looks up the desktop user for a start from root; the environment the
// child gets is built in envp (entries in storage).
static int Process_PrepareDesktopUser(ProcessUser *user, char *storage, uint32_t capacity,
                                      char **envp, uint32_t slots) {
    uint32_t uid = 0;
    if (!PlatformLinux_GetDesktopUser(&uid)) {
        Debug_Printf("No desktop shell is present\n");
        Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
        return 0;
    }
    struct passwd entry, *found = NULL;
    char buffer[4096];
    if (getpwuid_r((uid_t)uid, &entry, buffer, sizeof buffer, &found) != 0 || found == NULL) {
        Debug_Printf("No desktop shell is present\n");
        Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
        return 0;
    }
    user->Uid = entry.pw_uid;
    user->Gid = entry.pw_gid;
    // Goes in as the room in Groups and comes out as the number filled. A user in more than 256
    // groups makes getgrouplist fail, and the start fails with it instead of running with groups
    // missing.
    user->GroupCount = (int)(sizeof user->Groups / sizeof user->Groups[0]);
    if (getgrouplist(entry.pw_name, entry.pw_gid, user->Groups, &user->GroupCount) < 0) {
        Platform_SetLastError(PLATFORM_ERROR_GEN_FAILURE);
        return 0;
    }
    char runtime[64];
    snprintf(runtime, sizeof runtime, "/run/user/%u", (unsigned)uid);
    struct stat info;
    // Passed on only when it is a folder owned by that user. Otherwise the child gets no
    // XDG_RUNTIME_DIR at all, as the inherited one is filtered out below in either case.
    int hasRuntime = stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid;
    const char *names[] = {"HOME=", "USER=", "LOGNAME=", "SHELL=", "XDG_RUNTIME_DIR="};
    uint32_t count = 0, used = 0;
    // Keeps room for the five values and the closing NULL. With 4096 slots the last variable is
    // copied at count 4089; five more then fill up to slot 4094, and the NULL takes 4095, the
    // last. Variables beyond that are dropped silently.
    for (char **e = environ; *e != NULL && count + 6 < slots; e++) {
        int replaced = 0;
        for (const char *name : names) replaced |= String_StartsWith(*e, name);
        if (!replaced)
            envp[count++] = *e;
    }
    // The strings of entry lie in the local buffer, so the variables are composed in the caller's
    // storage, which outlives this call.
    const char *values[] = {entry.pw_dir, entry.pw_name, entry.pw_name, entry.pw_shell,
                            hasRuntime ? runtime : NULL};
    for (uint32_t i = 0; i < 5; i++) {
        if (values[i] == NULL)
            continue;
        int32_t written =
            String_Print(storage + used, (int32_t)(capacity - used), "%s%s", names[i], values[i]);
        if (written < 0 || used + (uint32_t)written + 1 >= capacity) {
            Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        envp[count++] = storage + used;
        // Steps over the terminator too: "HOME=/home/a" has 12 characters, so the next entry
        // begins 13 bytes on.
        used += (uint32_t)written + 1;
    }
    envp[count] = NULL;
    return 1;
}

static int Process_IsExecutable(const char *path) {
    return access(path, X_OK) == 0;
}

// Waits for a started process to end; its exit code.
static uint32_t Process_WaitExit(ProcessHandle *process) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    while (waitid((idtype_t)P_PIDFD, (id_t)process->Process, &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    process->Ended = 1;
    // Exit code 3 gives 3, a death by signal 15 gives 128 + 15 = 143. If waitid itself fails, the
    // zeroed info gives 128, which the sudo check takes for a refusal.
    process->ExitCode =
        info.si_code == CLD_EXITED ? (uint32_t)info.si_status : 128u + (uint32_t)info.si_status;
    return process->ExitCode;
}

static int Process_Collect(ProcessHandle *process);

// Elevated through pkexec (with a display) or sudo -n: they run
// /usr/bin/env in the folder, which runs the program through this process's
// descriptor of it (kept open until the process ends).
static int Process_RunElevated(int32_t descriptor, const PlatformArguments *arguments,
                               const char *directory, ProcessHandle **process) {
    const char *display = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    int graphical = (display != NULL && display[0] != 0) || (wayland != NULL && wayland[0] != 0);
    const char *tool = NULL;
    // pkexec asks the user in a dialog, so it is tried only with a display; sudo serves the other
    // cases, also when pkexec is missing.
    if (graphical && Process_IsExecutable(ProcessPkexec))
        tool = ProcessPkexec;
    else if (Process_IsExecutable(ProcessSudo))
        tool = ProcessSudo;
    if (tool == NULL) {
        Debug_Printf("Neither pkexec nor sudo is present to elevate\n");
        Platform_SetLastError(PLATFORM_ERROR_ELEVATION_CANCELLED);
        return 0;
    }
    // A separate copy, numbered 3 or more, stays open whatever the caller does with its own
    // descriptor.
    int kept = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    char chdirOption[4200], target[64];
    // Names our process id and not /proc/self, because env opens this path in another process,
    // which holds no copy of the descriptor.
    snprintf(target, sizeof target, "/proc/%d/fd/%d", (int)getpid(), kept);
    if (String_Print(chdirOption, (int32_t)sizeof chdirOption, "--chdir=%s", directory) < 0) {
        close(kept);
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    // With 3 arguments and a folder, the sudo command takes 8 entries and a NULL, and the check's
    // copy one more for -l: 9 + 10 = 19 of the 22 slots.
    int32_t slots = 2 * (arguments->Count + 8);  // the command, then the check's copy
    char **argv =
        (char **)Memory_Alloc(slots * (int32_t)sizeof(char *), MEMORY_HEAP, __FILE__, __LINE__);
    int32_t count = 0;
    argv[count++] = (char *)tool;
    int checkArgument = 0;
    if (tool == ProcessSudo) {
        argv[count++] = (char *)"-n";
        // Remembers where "--" stands, so the check can put -l in front of it; behind it sudo
        // would take -l for the command.
        checkArgument = count;
        argv[count++] = (char *)"--";
    }
    argv[count++] = (char *)ProcessEnv;
    if (directory[0] != 0)
        argv[count++] = chdirOption;
    argv[count++] = target;
    // Starts at 1 because target already stands in the place of the program's own Argv[0].
    for (int32_t i = 1; i < arguments->Count; i++) argv[count++] = arguments->Argv[i];
    argv[count] = NULL;

    int32_t toolFd = -1;
    uint32_t executable = 0;
    int result = ProcessOS_OpenProgram(tool, &toolFd, &executable);
    // Silences the sudo question alone; the real start below passes -1 and keeps our output.
    int quiet = result ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (result && tool == ProcessSudo) {
        // sudo -n -l asks, without a prompt, whether this command may run.
        ProcessHandle *check = NULL;
        // Begins right behind the first command's NULL in the same block, so one Memory_Free
        // serves both.
        char **checkArgv = argv + count + 1;
        int32_t n = 0;
        for (int32_t i = 0; i < count; i++) {
            if (i == checkArgument)
                checkArgv[n++] = (char *)"-l";
            checkArgv[n++] = argv[i];
        }
        checkArgv[n] = NULL;
        result = Process_Spawn(toolFd, checkArgv, environ, NULL, NULL, quiet, &check);
        // A refusal has to be known before the real start: after it, an exit code of sudo's own
        // could not be told from one of the program.
        if (result && Process_WaitExit(check) != 0) {
            Debug_Printf("sudo refused to elevate\n");
            result = 0;
        }
        if (check != NULL)
            Platform_ProcessClose(&check);
        if (!result)
            Platform_SetLastError(PLATFORM_ERROR_ELEVATION_CANCELLED);
    }
    if (result)
        result = Process_Spawn(toolFd, argv, environ, NULL, NULL, -1, process);
    if (result && tool == ProcessPkexec) {
        // pkexec becomes the program once the user agreed: wait for that
        // (the user's answer) or for its end. Its name tells, as the
        // set-user-id program's other /proc entries are closed to us.
        for (;;) {
            char name[32];
            uint32_t parent = 0;
            // Process_Spawn returned after the exec, so the name is pkexec's own by now, and a
            // different one means the program has taken its place.
            if (Process_ReadStat((*process)->ProcessId, name, sizeof name, &parent) &&
                strcmp(name, "pkexec") != 0)
                break;
            pthread_mutex_lock(&ProcessLock);
            Process_Collect(*process);
            uint32_t ended = (*process)->Ended, code = (*process)->ExitCode;
            pthread_mutex_unlock(&ProcessLock);
            if (ended) {
                // pkexec ends with 126 or 127 when the request was dismissed or refused. With
                // another code the start counts as done, and the handle carries that code to the
                // caller.
                if (code == 126 || code == 127) {
                    Debug_Printf("pkexec refused to elevate (%u)\n", (unsigned)code);
                    Platform_ProcessClose(process);
                    Platform_SetLastError(PLATFORM_ERROR_ELEVATION_CANCELLED);
                    result = 0;
                }
                break;
            }
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
    if (quiet >= 0)
        close(quiet);
    ProcessOS_CloseProgram(&toolFd);
    Memory_Free(argv, slots * (int32_t)sizeof(char *), MEMORY_HEAP, __FILE__, __LINE__);
    // The handle takes over kept, and Process_Collect or Process_Free closes it: the file must
    // stay reachable through target while the program runs. After a failure no handle is left to
    // do so.
    if (result)
        (*process)->Program = kept;
    else
        close(kept);
    return result;
}

int ProcessOS_Run(int32_t descriptor, const PlatformArguments *arguments, const char *directory,
                  uint32_t route, ProcessHandle **process) {
    *process = NULL;
    Platform_ProcessReap();  // also between the host's ticks: starts add children
    if (route == PLATFORM_LAUNCH_RUNAS)
        return Process_RunElevated(descriptor, arguments, directory, process);
    // Without root there are no rights to give up, so this route then goes on as a normal start.
    if (route == PLATFORM_LAUNCH_DOWNGRADE && geteuid() == 0) {
        ProcessUser user;
        // envp points into storage, so both have to last until Process_Spawn returns; by then the
        // child has run the program or ended.
        char storage[8192];
        uint32_t slots = 4096;
        char **envp = (char **)Memory_Alloc((int32_t)(slots * sizeof(char *)), MEMORY_HEAP,
                                            __FILE__, __LINE__);
        int result = Process_PrepareDesktopUser(&user, storage, sizeof storage, envp, slots) &&
                     Process_Spawn(descriptor, arguments->Argv, envp, directory, &user,
                                   ProcessStartOutput, process);
        Memory_Free(envp, (int32_t)(slots * sizeof(char *)), MEMORY_HEAP, __FILE__, __LINE__);
        return result;
    }
    return Process_Spawn(descriptor, arguments->Argv, environ, directory, NULL, ProcessStartOutput,
                         process);
}

// Holds for the later starts of this thread until it is set again; -1 leaves the output inherited.
// The descriptor is not closed here and stays the caller's. Elevated starts do not use it.
void Platform_SetStartOutput(int32_t descriptor) {
    ProcessStartOutput = descriptor;
}

// --- Output of a child ---------------------------------------------------------

int Platform_OutputPipeCreate(int32_t *readEnd, int32_t *writeEnd) {
    CLASS_CHECK_OUT(readEnd);
    CLASS_CHECK_OUT(writeEnd);
    *readEnd = -1;
    *writeEnd = -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    // Only the reading end is non-blocking, so a reader can look without waiting; the child writes
    // to an ordinary blocking end.
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    *readEnd = ends[0];
    *writeEnd = ends[1];
    return 1;
}

// 1 with *count 0 means that nothing has arrived yet; 0 means the pipe has ended or failed. At a
// plain end, when all writers have closed, no error is set.
int Platform_OutputPipeRead(int32_t descriptor, void *buffer, int32_t size, int32_t *count) {
    CLASS_CHECK_POINTER(buffer);
    CLASS_CHECK_OUT(count);
    *count = 0;
    if (descriptor < 0 || size <= 0) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    ssize_t got;
    do {
        got = read(descriptor, buffer, (size_t)size);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        *count = (int32_t)got;
        return 1;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 1;
    if (got < 0)
        PlatformLinux_SetLastErrorFromErrno(errno);
    return 0;
}

int Platform_OutputPipeClose(int32_t *descriptor) {
    CLASS_CHECK_POINTER(descriptor);
    if (*descriptor >= 0)
        close(*descriptor);
    *descriptor = -1;
    return 1;
}

int ProcessOS_ShellOpen(const char *path) {
    if (path[0] == '-' || path[0] == 0) {  // xdg-open would take it for an option
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    int32_t program = -1;
    uint32_t executable = 0;
    if (!ProcessOS_OpenProgram(ProcessXdgOpen, &program, &executable))
        return 0;
    // The path goes as one argument, whatever it holds.
    char *argv[3] = {(char *)ProcessXdgOpen, (char *)path, NULL};
    PlatformArguments direct;
    memset(&direct, 0, sizeof direct);
    direct.Argv = argv;
    direct.Count = 2;
    ProcessHandle *opener = NULL;
    // Started from root, the opener runs as the desktop user, so whatever shows the file does not
    // get root's rights. The empty directory keeps the current folder.
    int result =
        ProcessOS_Run(program, &direct, "",
                      geteuid() == 0 ? PLATFORM_LAUNCH_DOWNGRADE : PLATFORM_LAUNCH_NORMAL, &opener);
    ProcessOS_CloseProgram(&program);
    if (result)
        Platform_ProcessClose(&opener);  // the reaper collects it
    return result;
}

// --- State -------------------------------------------------------------------

// Under ProcessLock: collects the exit once it happened.
static int Process_Collect(ProcessHandle *process) {
    // Ended is final, so the code found first stays, and later calls do not wait on a child that
    // is already reaped.
    if (process->Ended || process->Process < 0)
        return 1;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOHANG makes this a look and not a wait: while the child runs, the call succeeds and leaves
    // si_pid 0.
    if (waitid((idtype_t)P_PIDFD, (id_t)process->Process, &info, WEXITED | WNOHANG) != 0) {
        if (errno != ECHILD)
            return 0;
        process->Ended = 1;  // collected elsewhere: its code is lost
        process->ExitCode = 0;
    } else if (info.si_pid == 0) {
        return 1;  // still running
    } else if (info.si_code == CLD_EXITED) {
        process->Ended = 1;
        process->ExitCode = (uint32_t)info.si_status;
    } else {
        process->Ended = 1;
        // A kill by Platform_ProcessTerminate reports the code asked for there. Other signals give
        // 128 plus their number: 139 for signal 11, 137 for a SIGKILL from elsewhere.
        process->ExitCode = process->Terminated && info.si_status == SIGKILL
                                ? process->TerminateCode
                                : 128u + (uint32_t)info.si_status;
    }
    if (process->Program >= 0) {
        close(process->Program);
        process->Program = -1;
    }
    return 1;
}

uint32_t Platform_ProcessGetId(ProcessHandle *process) {
    CLASS_CHECK(process, PROCESSHANDLE_MAGIC);
    return process->ProcessId;
}

int Platform_ProcessIsRunning(ProcessHandle *process) {
    CLASS_CHECK(process, PROCESSHANDLE_MAGIC);
    if (process->Process < 0)
        return 0;
    pthread_mutex_lock(&ProcessLock);
    Process_Collect(process);
    // If the state could not be read, Ended stays 0 and the process counts as running.
    int running = !process->Ended;
    pthread_mutex_unlock(&ProcessLock);
    return running;
}

// An empty handle succeeds with code 0. A running process succeeds too, with
// PLATFORM_PROCESS_STILL_ACTIVE in place of a code.
int Platform_ProcessGetExitCode(ProcessHandle *process, uint32_t *code) {
    CLASS_CHECK(process, PROCESSHANDLE_MAGIC);
    CLASS_CHECK_OUT(code);
    *code = 0;
    if (process->Process < 0)
        return 1;
    pthread_mutex_lock(&ProcessLock);
    int result = Process_Collect(process);
    *code = process->Ended ? process->ExitCode : PLATFORM_PROCESS_STILL_ACTIVE;
    pthread_mutex_unlock(&ProcessLock);
    return result;
}

// Expects a handle that is off the list or was never on it. Closing the pidfd does not end the
// process it names.
static void Process_Free(ProcessHandle *process) {
    if (process->Process >= 0)
        close(process->Process);
    if (process->Program >= 0)
        close(process->Program);
    process->Class.Magic = 0;
    Memory_Free(process, sizeof(ProcessHandle), MEMORY_HEAP, __FILE__, __LINE__);
}

// Under ProcessLock.
static void Process_Unlink(ProcessHandle *process) {
    // link is the pointer that leads to the current entry, so taking out the head needs no case of
    // its own.
    for (ProcessHandle **link = &ProcessLive; *link != NULL; link = &(*link)->Next)
        if (*link == process) {
            *link = process->Next;
            return;
        }
}

// Closing does not end the process. An ended one is freed at once; one still running stays on the
// list under the closed magic until Platform_ProcessReap has collected its exit, so that it leaves
// no zombie.
int Platform_ProcessClose(ProcessHandle **process) {
    CLASS_CHECK_HANDLE(process, PROCESSHANDLE_MAGIC);
    ProcessHandle *closing = *process;
    *process = NULL;
    if (closing->Process < 0) {
        Process_Free(closing);
        return 1;
    }
    pthread_mutex_lock(&ProcessLock);
    Process_Collect(closing);
    if (closing->Ended) {
        Process_Unlink(closing);
        pthread_mutex_unlock(&ProcessLock);
        Process_Free(closing);
        return 1;
    }
    closing->Class.Magic = ProcessClosedMagic;  // the reaper's from now on
    pthread_mutex_unlock(&ProcessLock);
    return 1;
}

// Gives the number of closed handles whose process still runs. The ended ones move to a private
// list through their own Next links, and are closed and freed after the lock is released.
uint32_t Platform_ProcessReap(void) {
    uint32_t waiting = 0;
    ProcessHandle *ended = NULL;
    pthread_mutex_lock(&ProcessLock);
    for (ProcessHandle **link = &ProcessLive; *link != NULL;) {
        ProcessHandle *process = *link;
        if (process->Class.Magic == ProcessClosedMagic) {
            Process_Collect(process);
            if (process->Ended) {
                *link = process->Next;
                process->Next = ended;
                ended = process;
                // link stays where it is, as it now leads to the entry behind the one taken out.
                continue;
            }
            waiting++;
        }
        link = &process->Next;
    }
    pthread_mutex_unlock(&ProcessLock);
    while (ended != NULL) {
        ProcessHandle *next = ended->Next;
        Process_Free(ended);
        ended = next;
    }
    return waiting;
}

// Reaps what has ended, then frees the closed handles whose process still runs, without killing
// it. Handles still open stay on the list, because their owners hold pointers to them.
int ProcessOS_Deinit(void) {
    Platform_ProcessReap();
    ProcessHandle *running = NULL;
    pthread_mutex_lock(&ProcessLock);
    for (ProcessHandle **link = &ProcessLive; *link != NULL;) {
        ProcessHandle *process = *link;
        if (process->Class.Magic != ProcessClosedMagic) {
            link = &process->Next;
            continue;
        }
        *link = process->Next;
        process->Next = running;
        running = process;
    }
    pthread_mutex_unlock(&ProcessLock);
    while (running != NULL) {
        ProcessHandle *next = running->Next;
        Process_Free(running);
        running = next;
    }
    return 1;
}

int Platform_ProcessTerminate(uint32_t processId, uint32_t exitCode) {
    // pid_t is signed, so an id above 0x7fffffff would turn negative.
    if (processId == 0 || processId > 0x7fffffffu) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    pthread_mutex_lock(&ProcessLock);
    for (ProcessHandle *process = ProcessLive; process != NULL; process = process->Next) {
        // An ended entry is passed over because its pid may name a new process by now. A closed
        // handle matches as long as its process has not been collected.
        if (process->ProcessId != processId || process->Ended)
            continue;
        // The process may have ended unnoticed. Collecting first keeps its real exit code and
        // stops it from being marked as terminated.
        Process_Collect(process);
        int sent = 0;
        if (!process->Ended) {
            sent = syscall(SYS_pidfd_send_signal, process->Process, SIGKILL, NULL, 0) == 0;
            if (sent) {
                // Set under the lock, so whichever thread collects the exit afterwards finds the
                // code to report.
                process->Terminated = 1;
                process->TerminateCode = exitCode;
            } else {
                PlatformLinux_SetLastErrorFromErrno(errno);
            }
        } else {
            Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        }
        pthread_mutex_unlock(&ProcessLock);
        return sent;
    }
    pthread_mutex_unlock(&ProcessLock);
    // Not ours: a pidfd still names the process the id named when opened.
    int pidfd = (int)syscall(SYS_pidfd_open, (pid_t)processId, 0);
    if (pidfd < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    // exitCode goes unused here: a process that is not on the list just ends by SIGKILL.
    int sent = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, NULL, 0) == 0;
    if (!sent)
        PlatformLinux_SetLastErrorFromErrno(errno);
    close(pidfd);
    return sent;
}

// --- The process list --------------------------------------------------------

struct PlatformProcessSnapshot {
    ClassHeader Class;
    // Owned by the snapshot and sorted ascending. Count entries are filled, and Next is the index
    // of the one handed out next.
    uint32_t *Ids;
    uint32_t Count;
    uint32_t Capacity;
    uint32_t Next;
};

// 0 stands for no parent and also for a process whose stat line cannot be read.
uint32_t Platform_GetParentProcessId(uint32_t processId) {
    uint32_t parent = 0;
    return Process_ReadStat(processId, NULL, 0, &parent) ? parent : 0;
}

// A path that does not fit is not handed out cut.
static int Process_CopyPath(char *out, const char *path) {
    if (String_Length(path) >= PLATFORM_PROCESS_PATHSIZE)
        return 0;
    String_Copy(out, path, PLATFORM_PROCESS_PATHSIZE);
    return 1;
}

int Platform_ProcessGetImagePath(uint32_t processId, char *out) {
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/exe", (unsigned)processId);
    char target[PATH_MAX];
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length > 0) {
        target[length] = 0;
        static const char deleted[] = " (deleted)";
        // The kernel adds this to the link of a file that was removed: "/opt/app (deleted)" has 18
        // characters, and 18 - 10 = 8 leaves "/opt/app".
        if (String_EndsWith(target, deleted))
            target[length - (ssize_t)(sizeof deleted - 1)] = 0;
        return Process_CopyPath(out, target);
    }
    // No link to read (another user's process): an absolute argv[0].
    snprintf(path, sizeof path, "/proc/%u/cmdline", (unsigned)processId);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    length = read(fd, target, sizeof target - 1);
    close(fd);
    // The arguments are separated by NUL bytes, so target read as a string is argv[0] alone. A
    // relative one does not tell where the file is and is refused.
    if (length <= 0 || target[0] != '/')
        return 0;
    target[length] = 0;
    return Process_CopyPath(out, target);
}

// Succeeds for a process that has ended as well: the entry then holds the id, parent 0 and an
// empty path.
int Platform_ProcessFillEntry(ProcessEntry *entry, uint32_t processId) {
    CLASS_CHECK_OUT(entry);
    memset(entry, 0, sizeof *entry);
    entry->ProcessId = processId;
    entry->ParentProcessId = Platform_GetParentProcessId(processId);
    Platform_ProcessGetImagePath(processId, entry->ImagePath);
    return 1;
}

static int Process_IsId(const char *name) {
    // Ten digits hold the largest 32-bit id, 4294967295. Other entries of /proc, such as "self",
    // fail at their first letter.
    if (name[0] == 0 || String_Length(name) > 10)
        return 0;
    for (const char *c = name; *c; c++)
        if (*c < '0' || *c > '9')
            return 0;
    return 1;
}

static int Process_CompareIds(const void *a, const void *b) {
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    // Compares instead of subtracting, as a difference of unsigned ids would wrap: 5 and 9 give
    // -1, 9 and 5 give 1, equal ids give 0.
    return x < y ? -1 : x > y;
}

int Platform_ProcessEnumFirst(ProcessEntry *entry, PlatformProcessSnapshot **snapshot) {
    CLASS_CHECK_OUT(entry);
    CLASS_CHECK_OUT(snapshot);
    *snapshot = NULL;
    DIR *folder = opendir("/proc");
    if (folder == NULL) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    PlatformProcessSnapshot *made = (PlatformProcessSnapshot *)Memory_Alloc(
        sizeof(PlatformProcessSnapshot), MEMORY_HEAP, __FILE__, __LINE__);
    made->Class.Magic = PLATFORMPROCESSSNAPSHOT_MAGIC;
    struct dirent *item;
    while ((item = readdir(folder)) != NULL) {
        if (!Process_IsId(item->d_name))
            continue;
        if (made->Count == made->Capacity) {
            // The room grows 256, 512, 1024: the 257th id doubles it and copies the first 256
            // over.
            uint32_t capacity = made->Capacity ? made->Capacity * 2 : 256;
            uint32_t *ids = (uint32_t *)Memory_Alloc((int32_t)(capacity * sizeof(uint32_t)),
                                                     MEMORY_HEAP, __FILE__, __LINE__);
            if (made->Count)
                memcpy(ids, made->Ids, made->Count * sizeof(uint32_t));
            // Needs the old Capacity for the size, so it has to come before Capacity is raised.
            if (made->Ids != NULL)
                Memory_Free(made->Ids, (int32_t)(made->Capacity * sizeof(uint32_t)), MEMORY_HEAP,
                            __FILE__, __LINE__);
            made->Ids = ids;
            made->Capacity = capacity;
        }
        made->Ids[made->Count++] = String_ParseUInt32(item->d_name);
    }
    closedir(folder);
    qsort(made->Ids, made->Count, sizeof(uint32_t), Process_CompareIds);
    *snapshot = made;
    // The first entry comes the same way as the later ones. With no id to hand out, the snapshot
    // is closed again and *snapshot is NULL.
    if (Platform_ProcessEnumNext(made, entry))
        return 1;
    Platform_ProcessEnumClose(snapshot);
    return 0;
}

int Platform_ProcessEnumNext(PlatformProcessSnapshot *snapshot, ProcessEntry *entry) {
    CLASS_CHECK(snapshot, PLATFORMPROCESSSNAPSHOT_MAGIC);
    CLASS_CHECK_OUT(entry);
    if (snapshot->Next >= snapshot->Count)
        return 0;
    return Platform_ProcessFillEntry(entry, snapshot->Ids[snapshot->Next++]);
}

int Platform_ProcessEnumClose(PlatformProcessSnapshot **snapshot) {
    CLASS_CHECK_OUT(snapshot);
    if (*snapshot == NULL)
        return 1;
    CLASS_CHECK(*snapshot, PLATFORMPROCESSSNAPSHOT_MAGIC);
    if ((*snapshot)->Ids != NULL)
        Memory_Free((*snapshot)->Ids, (int32_t)((*snapshot)->Capacity * sizeof(uint32_t)),
                    MEMORY_HEAP, __FILE__, __LINE__);
    (*snapshot)->Class.Magic = 0;
    Memory_Free(*snapshot, sizeof(PlatformProcessSnapshot), MEMORY_HEAP, __FILE__, __LINE__);
    *snapshot = NULL;
    return 1;
}

// --- Peer checks -------------------------------------------------------------------------

int Platform_ProcessIsAncestor(uint32_t ancestor, uint32_t processId) {
    // 0 is what the walk gets for a missing parent, so it cannot be an ancestor.
    if (ancestor == 0)
        return 0;
    // A bounded walk: the chain ends at init, and a vanished parent ends it.
    for (int32_t depth = 0; depth < 256 && processId != 0; depth++) {
        // The first round compares processId itself, so a process counts as its own ancestor.
        if (processId == ancestor)
            return 1;
        processId = Platform_GetParentProcessId(processId);
    }
    return 0;
}

// stat follows the link to the file, so device and inode are compared and not paths: two hard
// links to one file match, two equal copies do not. If either link cannot be followed, the answer
// is 0.
int Platform_ProcessIsSameImage(uint32_t first, uint32_t second) {
    char path[64];
    struct stat a, b;
    snprintf(path, sizeof path, "/proc/%u/exe", (unsigned)first);
    if (stat(path, &a) != 0)
        return 0;
    snprintf(path, sizeof path, "/proc/%u/exe", (unsigned)second);
    if (stat(path, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
