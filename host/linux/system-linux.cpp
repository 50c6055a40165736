// system-linux.cpp - the core's operating-system services (core/system.h)
// on Linux: ids, sleeping, random bytes and GUIDs from getrandom(2), the
// CLOCK_MONOTONIC tick count, the log console on stderr with its control
// thread, the fatal end and locale text through iconv.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "core/system.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "core/sysfile.h"
#include "linux/system-linux.h"

// --- Ids, sleeping and the clock --------------------------------------------

static uint32_t ForkCount = 0;

// The id is asked for on every lock and wake, so each thread keeps it; a
// fork gives the surviving thread a new id, which the fork count tells.
static __thread uint32_t CachedThreadId = 0;
static __thread uint32_t CachedThreadForks = 0;

uint32_t Platform_GetCurrentThreadId(void) {
    uint32_t forks = __atomic_load_n(&ForkCount, __ATOMIC_RELAXED);
    if (CachedThreadId == 0 || CachedThreadForks != forks) {
        CachedThreadId = (uint32_t)gettid();
        CachedThreadForks = forks;
    }
    return CachedThreadId;
}

uint32_t Platform_GetCurrentProcessId(void) {
    return (uint32_t)getpid();
}

void Platform_Sleep(uint32_t milliseconds) {
    struct timespec wait = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

uint64_t System_GetTickCount64(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

// --- Random bytes -------------------------------------------------------------

// Loops over short reads (a request above 256 bytes may return fewer) and
// EINTR.
int Platform_GetRandomBytes(void *buffer, int32_t length) {
    if (length < 0 || (buffer == NULL && length > 0))
        return 0;
    uint8_t *p = (uint8_t *)buffer;
    int32_t done = 0;
    while (done < length) {
        ssize_t got = getrandom(p + done, (size_t)(length - done), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            PlatformLinux_SetLastErrorFromErrno(errno);
            return 0;
        }
        done += (int32_t)got;
    }
    return 1;
}

static void Platform_CountFork(void) {
    __atomic_add_fetch(&ForkCount, 1, __ATOMIC_RELAXED);
}

// Registered once, before main, so no buffered random byte can outlive a
// fork unnoticed.
__attribute__((constructor)) static void Platform_WatchForks(void) {
    pthread_atfork(NULL, NULL, Platform_CountFork);
}

uint32_t Platform_GetForkCount(void) {
    return __atomic_load_n(&ForkCount, __ATOMIC_RELAXED);
}

int Platform_CreateGuid(PlatformGuid *out) {
    if (out == NULL)
        return 0;
    uint8_t bytes[16];
    if (!Platform_GetRandomBytes(bytes, sizeof(bytes))) {
        memset(out, 0, sizeof(*out));
        return 0;
    }
    bytes[6] = (uint8_t)((bytes[6] & 0x0f) | 0x40);  // version 4: random
    bytes[8] = (uint8_t)((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    out->Data1 =
        (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    out->Data2 = (uint16_t)(bytes[4] << 8 | bytes[5]);
    out->Data3 = (uint16_t)(bytes[6] << 8 | bytes[7]);
    memcpy(out->Data4, bytes + 8, 8);
    return 1;
}

// --- Console ------------------------------------------------------------------

static pthread_t ConsoleThread;
static int ConsoleThreadRunning = 0;
// Sent to the console control thread to end it.
#define CONSOLE_STOP_SIGNAL (SIGRTMIN + 3)
// Hook slot of the host's console control callback; set once at start-up.
static PlatformConsoleCtrlCallback ConsoleCtrlCallback = NULL;

// The log console is stderr: there is nothing to open or close.
int Platform_AllocConsole(void) {
    return 1;
}

int Platform_FreeConsole(void) {
    return 1;
}

PlatformConsole Platform_GetStdOutput(void) {
    return (PlatformConsole)(intptr_t)STDERR_FILENO;
}

int Platform_WriteConsole(PlatformConsole console, const void *buffer, uint32_t length,
                          uint32_t *written) {
    if (written != NULL)
        *written = 0;
    // A part holds at most 2 GiB - 1: a longer text goes as several.
    SysFileBuffer parts[3];
    int32_t count = 0;
    for (uint32_t at = 0; at < length; count++) {
        uint32_t part = length - at < (uint32_t)INT32_MAX ? length - at : (uint32_t)INT32_MAX;
        parts[count].Data = (const char *)buffer + at;
        parts[count].Length = (int32_t)part;
        at += part;
    }
    uint32_t error = 0;
    if (!SysFile_Write((int32_t)(intptr_t)console, parts, count, &error))
        return 0;
    if (written != NULL)
        *written = length;
    return 1;
}

int Platform_SetConsoleTitle(const char *title) {
    if (title == NULL || !isatty(STDERR_FILENO))
        return 1;
    // Control characters would end the title sequence early; drop them.
    char clean[512];
    size_t used = 0;
    for (const unsigned char *p = (const unsigned char *)title; *p != 0 && used + 1 < sizeof(clean);
         p++)
        if (*p >= 0x20 && *p != 0x7f)
            clean[used++] = (char)*p;
    clean[used] = 0;
    char sequence[600];
    int length = snprintf(sequence, sizeof(sequence), "\033]0;%s\007", clean);
    uint32_t written;
    Platform_WriteConsole(Platform_GetStdOutput(), sequence, (uint32_t)length, &written);
    return 1;
}

static void ConsoleSignals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
}

// Waits for the control signals and hands them on as control events: the
// callback runs on an ordinary thread, never inside a signal handler.
static void *ConsoleThread_Main(void *) {
    sigset_t set;
    ConsoleSignals(&set);
    sigaddset(&set, CONSOLE_STOP_SIGNAL);
    for (;;) {
        siginfo_t info;
        int number = sigwaitinfo(&set, &info);
        if (number < 0)
            continue;  // EINTR
        if (number == CONSOLE_STOP_SIGNAL)
            break;
        uint32_t type = PLATFORM_CTRL_C_EVENT;
        if (number == SIGQUIT)
            type = PLATFORM_CTRL_BREAK_EVENT;
        if (number == SIGHUP)
            type = PLATFORM_CTRL_CLOSE_EVENT;
        if (number == SIGTERM)
            type = PLATFORM_CTRL_SHUTDOWN_EVENT;
        Platform_ConsoleCtrlHandler(type);
    }
    return NULL;
}

int Platform_SetConsoleCtrlCallback(PlatformConsoleCtrlCallback callback) {
    __atomic_store_n(&ConsoleCtrlCallback, callback, __ATOMIC_RELEASE);
    return 1;
}

int Platform_ConsoleCtrlHandler(uint32_t controlType) {
    PlatformConsoleCtrlCallback callback = __atomic_load_n(&ConsoleCtrlCallback, __ATOMIC_ACQUIRE);
    if (callback != NULL)
        callback(controlType);
    return 1;
}

int Platform_SetConsoleCtrlHandler(void) {
    if (ConsoleThreadRunning)
        return 1;
    // Blocked in this thread and so in every thread started after it; call
    // this before starting threads, or they may still take the default
    // action.
    sigset_t set;
    ConsoleSignals(&set);
    sigaddset(&set, CONSOLE_STOP_SIGNAL);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    if (pthread_create(&ConsoleThread, NULL, ConsoleThread_Main, NULL) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, NULL);
        return 0;
    }
    ConsoleThreadRunning = 1;
    return 1;
}

int System_EndConsoleCtrlHandler(void) {
    if (ConsoleThreadRunning) {
        pthread_kill(ConsoleThread, CONSOLE_STOP_SIGNAL);
        pthread_join(ConsoleThread, NULL);
        ConsoleThreadRunning = 0;
    }
    return 1;
}

// --- Fatal end ----------------------------------------------------------------

static SystemMessageBoxHook MessageBoxHook = NULL;

int System_SetMessageBoxHook(SystemMessageBoxHook hook) {
    __atomic_store_n(&MessageBoxHook, hook, __ATOMIC_RELEASE);
    return 1;
}

int System_WriteStandardError(const char *text) {
    if (text == NULL)
        return 0;
    uint32_t written = 0;
    return Platform_WriteConsole((PlatformConsole)(intptr_t)STDERR_FILENO, text,
                                 (uint32_t)strlen(text), &written);
}

int System_MessageBox(const char *text, const char *caption) {
    SystemMessageBoxHook hook = __atomic_load_n(&MessageBoxHook, __ATOMIC_ACQUIRE);
    if (hook != NULL)
        return hook(text, caption);
    // Before the platform installs its box (or after it left): the caption
    // and text go to stderr and the default button (OK, 1) is the answer.
    System_WriteStandardError(caption);
    System_WriteStandardError("\n");
    System_WriteStandardError(text);
    size_t length = strlen(text);
    if (length == 0 || text[length - 1] != '\n')
        System_WriteStandardError("\n");
    return 1;
}

int System_IsDebuggerAttached(void) {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char status[4096];
    ssize_t got = read(fd, status, sizeof(status) - 1);
    close(fd);
    if (got <= 0)
        return 0;
    status[got] = 0;
    const char *tracer = strstr(status, "TracerPid:");
    if (tracer == NULL)
        return 0;
    tracer += 10;
    while (*tracer == ' ' || *tracer == '\t') tracer++;
    return *tracer >= '1' && *tracer <= '9';
}

void System_BreakIntoDebugger(void) {
    raise(SIGTRAP);
}

void System_Exit(int32_t code) {
    _exit(code);
}

// --- Locale text ----------------------------------------------------------------

int32_t System_LocaleToUtf16(char16_t *dst, int32_t maxUnits, const char *src, int32_t count) {
    if (dst == NULL || src == NULL || maxUnits < 1)
        return 0;
    dst[0] = 0;
    size_t inLeft = 0;
    while ((int32_t)inLeft < count && src[inLeft]) inLeft++;
    iconv_t cd = iconv_open("UTF-16LE", nl_langinfo(CODESET));
    if (cd == (iconv_t)-1)
        return 0;
    char *in = (char *)src;
    char *out = (char *)dst;
    size_t outLeft = (size_t)(maxUnits - 1) * sizeof(char16_t);
    const size_t outSize = outLeft;
    const size_t done = iconv(cd, &in, &inLeft, &out, &outLeft);
    iconv_close(cd);
    // Too long, invalid or cut: convert nothing rather than half a text.
    if (done == (size_t)-1 || inLeft != 0) {
        dst[0] = 0;
        return 0;
    }
    const int32_t units = (int32_t)((outSize - outLeft) / sizeof(char16_t));
    dst[units] = 0;
    return units;
}

// --- Large zeroed blocks --------------------------------------------------------

void *System_AllocLargeBlock(int64_t size) {
    if (size <= 0)
        return NULL;
    // Populated at once: one call instead of a fault per page. Large pages
    // (MADV_HUGEPAGE) were faster on a quiet machine but, with the page cache
    // full, often three times slower.
    void *block = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED)
        return NULL;
    return block;
}

int System_PrefaultBlock(void *block, int64_t size) {
    if (block == NULL || size <= 0)
        return 0;
    return madvise(block, (size_t)size, MADV_POPULATE_WRITE) == 0;
}

void System_FreeLargeBlock(void *block, int64_t size) {
    if (block != NULL && size > 0)
        munmap(block, (size_t)size);
}
