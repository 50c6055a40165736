// crashdump-linux.cpp - the fatal-signal handler that writes the dump and
// the header and starts the report instance (app/crash.h, OS half).
//
// The handler runs in a broken process: it allocates nothing, takes no
// lock and calls only async-signal-safe functions (open, write, read,
// close, _Fork, execve, _exit). Everything it needs was prepared by
// CrashOS_Install and CrashOS_SetHeader.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "app/crash.h"

extern char **environ;

#define CRASHOS_STACKCOPY (64 * 1024)  // bytes of the faulting stack kept
#define CRASHOS_ALTSTACKSIZE (64 * 1024)

typedef struct CrashOSHeader {
    const char *Bytes;
    int32_t Length;
} CrashOSHeader;

static const int CrashOSSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
#define CRASHOS_SIGNALCOUNT ((int)(sizeof(CrashOSSignals) / sizeof(CrashOSSignals[0])))

static CrashOSSetup CrashOSActive;
static CrashOSHeader CrashOSHeaders[2];
static std::atomic<int> CrashOSHeaderIndex{-1};
static std::atomic<int> CrashOSEntered{0};
static int CrashOSInstalled = 0;
static struct sigaction CrashOSPrevious[CRASHOS_SIGNALCOUNT];
static void *CrashOSAltStack = NULL;
static stack_t CrashOSPreviousStack;

// The system call itself: a sanitizer's write() would check the bytes it
// sends, and the stack copy is meant to read past what is in use.
static ssize_t CrashOS_Write(int fd, const void *data, size_t length) {
    return (ssize_t)syscall(SYS_write, fd, data, length);
}

static void CrashOS_WriteAll(int fd, const void *data, size_t length) {
    const char *p = (const char *)data;
    while (length > 0) {
        ssize_t n = CrashOS_Write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // EFAULT ends a copy of memory that is not mapped
        p += n;
        length -= (size_t)n;
    }
}

// One record: a 4-byte tag, a 4-byte length, the bytes.
static void CrashOS_WriteRecord(int fd, const char tag[4], const void *data, uint32_t length) {
    CrashOS_WriteAll(fd, tag, 4);
    CrashOS_WriteAll(fd, &length, sizeof(length));
    CrashOS_WriteAll(fd, data, length);
}

// The readable part of the stack from sp up, one page at a time: write()
// answers EFAULT for an unmapped page instead of faulting again.
static void CrashOS_WriteStack(int fd, uintptr_t sp) {
    uintptr_t start = sp & ~(uintptr_t)15;
    uint32_t length = CRASHOS_STACKCOPY;
    CrashOS_WriteAll(fd, "STAK", 4);
    uint64_t address = start;
    CrashOS_WriteAll(fd, &address, sizeof(address));
    // The length is patched below when the copy ends early.
    off_t lengthAt = lseek(fd, 0, SEEK_CUR);
    CrashOS_WriteAll(fd, &length, sizeof(length));
    uint32_t copied = 0;
    while (copied < length) {
        uintptr_t page = 4096 - ((start + copied) & 4095);
        uint32_t chunk = page < length - copied ? (uint32_t)page : length - copied;
        ssize_t n = CrashOS_Write(fd, (const void *)(start + copied), chunk);
        if (n <= 0)
            break;
        copied += (uint32_t)n;
    }
    if (lengthAt >= 0 && copied != length) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (lseek(fd, lengthAt, SEEK_SET) == lengthAt)
            CrashOS_WriteAll(fd, &copied, sizeof(copied));
        lseek(fd, end, SEEK_SET);
    }
}

static void CrashOS_WriteMaps(int fd) {
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    CrashOS_WriteAll(fd, "MAPS", 4);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(maps, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        CrashOS_WriteAll(fd, buffer, (size_t)n);
    }
    close(maps);
}

static void CrashOS_WriteDump(int fd, int signal, siginfo_t *info, void *context) {
    CrashOS_WriteAll(fd, "HOSTDUMP1\n", 10);
    int32_t numbers[3] = {signal, info != NULL ? info->si_code : 0, (int32_t)getpid()};
    CrashOS_WriteRecord(fd, "SIGN", numbers, sizeof(numbers));
    uint64_t address = info != NULL ? (uint64_t)(uintptr_t)info->si_addr : 0;
    CrashOS_WriteRecord(fd, "ADDR", &address, sizeof(address));
    uintptr_t sp = 0;
    if (context != NULL) {
        const ucontext_t *uc = (const ucontext_t *)context;
        CrashOS_WriteRecord(fd, "REGS", &uc->uc_mcontext, sizeof(uc->uc_mcontext));
#if defined(__x86_64__)
        sp = (uintptr_t)uc->uc_mcontext.gregs[REG_RSP];
#elif defined(__aarch64__)
        sp = (uintptr_t)uc->uc_mcontext.sp;
#endif
    }
    if (sp == 0)
        sp = (uintptr_t)&sp;
    CrashOS_WriteStack(fd, sp);
    CrashOS_WriteMaps(fd);  // last: it runs to the end of the file
}

static void CrashOS_Handler(int signal, siginfo_t *info, void *context) {
    // A second fault, on this thread or another, ends the process at once.
    if (CrashOSEntered.exchange(1) != 0)
        _exit(255);
    const CrashOSSetup *setup = &CrashOSActive;
    int dump = open(setup->DumpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dump >= 0) {
        CrashOS_WriteDump(dump, signal, info, context);
        close(dump);
        int index = CrashOSHeaderIndex.load();
        int header = index >= 0 ? open(setup->HeaderPath,
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                                : -1;
        if (header >= 0) {
            CrashOS_WriteAll(header, CrashOSHeaders[index].Bytes,
                             (size_t)CrashOSHeaders[index].Length);
            close(header);
            pid_t child = _Fork();
            if (child == 0) {
                execve(setup->Program, setup->Arguments, setup->Environment);
                _exit(127);
            }
        }
    }
    _exit(255);
}

int CrashOS_Install(const CrashOSSetup *setup) {
    if (CrashOSInstalled || setup == NULL)
        return 0;
    CrashOSActive = *setup;
    CrashOSEntered.store(0);
    // A stack overflow leaves no room on the faulting stack.
    CrashOSAltStack = malloc(CRASHOS_ALTSTACKSIZE);
    if (CrashOSAltStack == NULL)
        return 0;
    stack_t stack;
    memset(&stack, 0, sizeof(stack));
    stack.ss_sp = CrashOSAltStack;
    stack.ss_size = CRASHOS_ALTSTACKSIZE;
    if (sigaltstack(&stack, &CrashOSPreviousStack) != 0) {
        free(CrashOSAltStack);
        CrashOSAltStack = NULL;
        return 0;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = CrashOS_Handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < CRASHOS_SIGNALCOUNT; i++)
        sigaction(CrashOSSignals[i], &action, &CrashOSPrevious[i]);
    CrashOSInstalled = 1;
    return 1;
}

int CrashOS_SetHeader(const char *bytes, int32_t length) {
    // The handler reads the slot the index names; fill the other one first.
    int next = CrashOSHeaderIndex.load() == 0 ? 1 : 0;
    CrashOSHeaders[next].Bytes = bytes;
    CrashOSHeaders[next].Length = length;
    CrashOSHeaderIndex.store(bytes != NULL ? next : -1);
    return 1;
}

int CrashOS_Remove(void) {
    if (!CrashOSInstalled)
        return 1;
    for (int i = 0; i < CRASHOS_SIGNALCOUNT; i++)
        sigaction(CrashOSSignals[i], &CrashOSPrevious[i], NULL);
    // The previous stack, or none again (its flags say SS_DISABLE).
    sigaltstack(&CrashOSPreviousStack, NULL);
    free(CrashOSAltStack);
    CrashOSAltStack = NULL;
    CrashOSHeaderIndex.store(-1);
    memset(&CrashOSActive, 0, sizeof(CrashOSActive));
    CrashOSInstalled = 0;
    return 1;
}

int CrashOS_PreparePrivateFolder(const char *folder) {
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        return 0;
    struct stat info;
    if (lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0)
        return 0;
    return 1;
}

void CrashOS_RaiseAbort(void) {
    raise(SIGABRT);
}

uint32_t CrashOS_GetUserId(void) {
    return (uint32_t)geteuid();
}

char *const *CrashOS_GetEnvironment(void) {
    return environ;
}
