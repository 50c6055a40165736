// sysinfo-linux.cpp - machine facts from the system's own files: passwd,
// the locale variables, /proc/meminfo and /proc/cpuinfo, cpufreq, the DRM
// cards of /sys with the pci.ids names, the block devices of /sys and the
// udev database, and OpenGL through EGL in a child process. Every file is
// read under the system root, which test builds may move to a fixture tree.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.h"
#include "core/datetime.h"
#include "core/text.h"
#include "core/ticks.h"
#include "linux/platform-linux.h"
#include "platform/sysinfo.h"

// --- The system root ---------------------------------------------------------

#ifdef HOST_TEST_HOOKS
static char SystemRoot[PATH_MAX];
#endif

// Stores the prefix for system paths; NULL clears it. Trailing slashes go because those paths
// start with one: /tmp/tree/ becomes /tmp/tree, and / alone becomes empty. A root that is too long
// returns 0 and leaves the old one in force.
int PlatformOS_SetSystemRoot(const char *root) {
#ifdef HOST_TEST_HOOKS
    if (root == NULL) {
        SystemRoot[0] = 0;
        return 1;
    }
    size_t length = strlen(root);
    while (length > 0 && root[length - 1] == '/') length--;
    if (length >= sizeof(SystemRoot))
        return 0;
    memcpy(SystemRoot, root, length);
    SystemRoot[length] = 0;
    return 1;
#else
    (void)root;
    return 0;
#endif
}

// snprintf returns the length it wanted, so a result of capacity or more means the path was cut.
// That returns 0, and the caller must then not open what is in out.
int PlatformLinux_SystemPath(const char *path, char *out, uint32_t capacity) {
#ifdef HOST_TEST_HOOKS
    const char *root = SystemRoot;
#else
    const char *root = "";
#endif
    int written = snprintf(out, capacity, "%s%s", root, path);
    return written >= 0 && (uint32_t)written < capacity;
}

// Reads until the buffer is full or the data ends, since files in /proc and /sys report no usable
// size beforehand. A longer file is cut at capacity - 1 bytes and a read error keeps what came;
// both still return 1. capacity must be at least 1, as out is terminated even when the open fails.
static int SysInfo_ReadFile(const char *fullPath, char *out, uint32_t capacity) {
    out[0] = 0;
    int fd = open(fullPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint32_t used = 0;
    while (used + 1 < capacity) {
        ssize_t got = read(fd, out + used, capacity - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += (uint32_t)got;
    }
    close(fd);
    out[used] = 0;
    return 1;
}

int PlatformLinux_ReadSystemFile(const char *path, char *out, uint32_t capacity) {
    char full[PATH_MAX];
    if (capacity == 0)
        return 0;
    out[0] = 0;
    return PlatformLinux_SystemPath(path, full, sizeof(full)) &&
           SysInfo_ReadFile(full, out, capacity);
}

// The value of the first line "<key> <separator> <value>" (blanks around
// the separator allowed) of a system file, trimmed. 1 when found.
static int SysInfo_FindField(const char *path, const char *key, char separator, char *out,
                             uint32_t capacity) {
    char full[PATH_MAX];
    out[0] = 0;
    if (!PlatformLinux_SystemPath(path, full, sizeof(full)))
        return 0;
    FILE *file = fopen(full, "re");
    if (file == NULL)
        return 0;
    char line[1024];
    size_t keyLength = strlen(key);
    int found = 0;
    while (!found && fgets(line, sizeof(line), file) != NULL) {
        // A prefix match is not enough: the separator must follow after blanks, so the key "model"
        // does not stop at a "model name" line. The first hit wins, which in /proc/cpuinfo is the
        // first processor listed.
        if (strncmp(line, key, keyLength) != 0)
            continue;
        const char *cursor = line + keyLength;
        while (*cursor == ' ' || *cursor == '\t') cursor++;
        if (*cursor != separator)
            continue;
        cursor++;
        // An empty value still counts as found, which is why the CPU vendor and description calls
        // also test out[0].
        String_Copy(out, cursor, (int32_t)capacity);
        String_TrimWhitespace(out);
        found = 1;
    }
    fclose(file);
    return found;
}

// --- User and locale -----------------------------------------------------------

int Platform_GetUserName(char *out) {
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    struct passwd entry, *found = NULL;
    char buffer[4096];
    // Looks up the effective user, and falls back to its number as text when passwd has no entry
    // or the lookup fails.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != NULL)
        String_Copy(out, found->pw_name, PLATFORM_FACT_SIZE);
    else
        String_Print(out, PLATFORM_FACT_SIZE, "%u", (unsigned)geteuid());
    return 1;
}

// The locale name the messages follow: the first of the variables set.
static const char *SysInfo_GetLocaleName(void) {
    static const char *const names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *name : names) {
        const char *value = getenv(name);
        // An empty variable counts as unset. LC_ALL overrides LC_MESSAGES, which overrides LANG,
        // the same precedence setlocale uses.
        if (value != NULL && value[0] != 0)
            return value;
    }
    return NULL;
}

// part 0: the language before '_'; part 1: the country after it. Both end
// at '.', '@' or the end; "C" and "POSIX" name no language.
static int SysInfo_GetLocalePart(int part, char *out, uint32_t capacity) {
    CLASS_CHECK_OUT(out);
    if (capacity > 0)
        out[0] = 0;
    const char *locale = SysInfo_GetLocaleName();
    if (locale == NULL || capacity == 0)
        return 0;
    // de_DE.UTF-8 splits at offset 2 into de and, past the underscore, DE; de@euro has no country.
    // C.UTF-8 gives a length of 1 and is refused as C, without a look at the next variable.
    size_t languageLength = strcspn(locale, "_.@");
    if ((languageLength == 1 && locale[0] == 'C') ||
        (languageLength == 5 && strncmp(locale, "POSIX", 5) == 0))
        return 0;
    const char *start = locale;
    size_t length = languageLength;
    if (part == 1) {
        if (locale[languageLength] != '_')
            return 0;
        start = locale + languageLength + 1;
        length = strcspn(start, ".@");
    }
    // A part that does not fit fails as a whole and is not cut, since half a code could name
    // something else; out stays empty.
    if (length == 0 || length >= capacity)
        return 0;
    for (size_t i = 0; i < length; i++)
        if (!isalpha((unsigned char)start[i]))
            return 0;
    memcpy(out, start, length);
    out[length] = 0;
    return 1;
}

int Platform_GetUserLanguage(char *out, uint32_t capacity) {
    return SysInfo_GetLocalePart(0, out, capacity);
}

int Platform_GetUserCountry(char *out, uint32_t capacity) {
    return SysInfo_GetLocalePart(1, out, capacity);
}

// --- Memory and processor ------------------------------------------------------

int Platform_GetSystemMemory(uint64_t *bytes) {
    CLASS_CHECK_OUT(bytes);
    *bytes = 0;
    char value[64];
    // A MemTotal of 2048 kB gives 2048 * 1024 = 2097152 bytes. A value that parses to 0 is
    // reported as a failure.
    if (!SysInfo_FindField("/proc/meminfo", "MemTotal", ':', value, sizeof(value)))
        return 0;
    *bytes = String_ParseUInt64(value) * 1024;  // the kernel counts kB
    return *bytes != 0;
}

int Platform_GetCPUSpeed(uint32_t *megahertz) {
    CLASS_CHECK_OUT(megahertz);
    *megahertz = 0;
    char value[64];
    // cpufreq gives the maximum speed, while cpu MHz in /proc/cpuinfo can be the momentary clock,
    // so it serves as the fallback. 3600000 kHz gives 3600; below 1000 the division would give 0,
    // so the fallback is tried.
    if (PlatformLinux_ReadSystemFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", value,
                                     sizeof(value)) &&
        String_ParseUInt64(value) >= 1000) {
        *megahertz = (uint32_t)(String_ParseUInt64(value) / 1000);  // kHz
        return 1;
    }
    if (!SysInfo_FindField("/proc/cpuinfo", "cpu MHz", ':', value, sizeof(value)))
        return 0;
    double speed = strtod(value, NULL);
    // The negated range makes NaN fail too. The upper bound keeps the rounded sum within uint32_t,
    // beyond which the conversion would be undefined. 2893.6 gives 2894.
    if (!(speed >= 1.0 && speed < 4294967295.0))
        return 0;
    *megahertz = (uint32_t)(speed + 0.5);
    return 1;
}

int Platform_GetCPUVendor(char *out) {
    CLASS_CHECK_OUT(out);
    return SysInfo_FindField("/proc/cpuinfo", "vendor_id", ':', out, PLATFORM_FACT_SIZE) &&
           out[0] != 0;
}

int Platform_GetCPUDescription(char *out) {
    CLASS_CHECK_OUT(out);
    return SysInfo_FindField("/proc/cpuinfo", "model name", ':', out, PLATFORM_FACT_SIZE) &&
           out[0] != 0;
}

// --- Display adapters ------------------------------------------------------------

// The DRM cards ("card" and digits only: not their connectors), by number.
static int SysInfo_CompareCards(const void *a, const void *b) {
    // Skips the four letters of "card" and compares numbers, so card2 sorts before card10; plain
    // text order would swap them.
    long left = strtol((const char *)a + 4, NULL, 10);
    long right = strtol((const char *)b + 4, NULL, 10);
    return left < right ? -1 : left > right;
}

#define SYSINFO_MAX_CARDS 64
typedef char SysInfoCardName[32];

static int SysInfo_ListCards(SysInfoCardName *cards, int32_t *count) {
    char full[PATH_MAX];
    *count = 0;
    if (!PlatformLinux_SystemPath("/sys/class/drm", full, sizeof(full)))
        return 0;
    DIR *dir = opendir(full);
    if (dir == NULL)
        return 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL && *count < SYSINFO_MAX_CARDS) {
        const char *name = entry->d_name;
        // Connector entries such as card0-HDMI-A-1 fail the digits test. A name of 32 characters
        // or more would not fit SysInfoCardName with its terminator.
        if (strncmp(name, "card", 4) != 0 || name[4] == 0 ||
            strspn(name + 4, "0123456789") != strlen(name + 4) || strlen(name) >= 32)
            continue;
        String_Copy(cards[(*count)++], name, 32);
    }
    closedir(dir);
    qsort(cards, (size_t)*count, sizeof(SysInfoCardName), SysInfo_CompareCards);
    return 1;
}

// A file of a card's PCI device, under the system root.
static int SysInfo_ReadCardFile(const char *card, const char *file, char *out, uint32_t capacity) {
    char path[PATH_MAX];
    snprintf(path, sizeof(path), "/sys/class/drm/%s/device/%s", card, file);
    if (!PlatformLinux_ReadSystemFile(path, out, capacity))
        return 0;
    String_TrimWhitespace(out);
    return 1;
}

// The card the firmware booted on is the primary display device.
static int SysInfo_IsPrimaryCard(const char *card) {
    char value[16];
    return SysInfo_ReadCardFile(card, "boot_vga", value, sizeof(value)) &&
           String_Equals(value, "1");
}

// "<vendor name> <device name>" from pci.ids for ids like "0x1002"; the
// vendor's name alone when the device is not listed. 0 for an unknown
// vendor.
static int SysInfo_LookupPciNames(const char *vendorId, const char *deviceId, char *out,
                                  uint32_t capacity) {
    char full[PATH_MAX];
    out[0] = 0;
    // The ids must be 0x plus four characters: the list stores them without the prefix, and the
    // comparisons below look at exactly four.
    if (strncmp(vendorId, "0x", 2) != 0 || strncmp(deviceId, "0x", 2) != 0 ||
        strlen(vendorId) != 6 || strlen(deviceId) != 6)
        return 0;
    if (!PlatformLinux_SystemPath("/usr/share/misc/pci.ids", full, sizeof(full)))
        return 0;
    FILE *file = fopen(full, "re");
    if (file == NULL)
        return 0;
    char line[512];
    int inVendor = 0;
    while (fgets(line, sizeof(line), file) != NULL) {
        line[strcspn(line, "\r\n")] = 0;
        if (line[0] == '#' || line[0] == 0)
            continue;
        if (line[0] != '\t') {
            // A vendor's devices stand right under its line, so the next unindented line ends the
            // search; out then holds the vendor's name alone.
            if (inVendor)
                break;  // past the vendor's devices
            if (strncasecmp(line, vendorId + 2, 4) == 0 && line[4] == ' ') {
                inVendor = 1;
                String_Copy(out, line + 4, (int32_t)capacity);
                String_TrimWhitespace(out);
            }
            continue;
        }
        // Devices are indented once; their subsystems twice.
        if (inVendor && line[1] != '\t' && strncasecmp(line + 1, deviceId + 2, 4) == 0 &&
            line[5] == ' ') {
            char device[400];
            String_Copy(device, line + 5, sizeof(device));
            String_TrimWhitespace(device);
            String_AppendPrint(out, (int32_t)capacity, " %s", device);
            break;
        }
    }
    fclose(file);
    return out[0] != 0;
}

int Platform_GetVideoCardType(int32_t index, char *out, uint32_t capacity) {
    CLASS_CHECK_OUT(out);
    if (capacity == 0)
        return 0;
    out[0] = 0;
    SysInfoCardName cards[SYSINFO_MAX_CARDS];
    int32_t count = 0;
    SysInfo_ListCards(cards, &count);
    for (int32_t i = 0; i < count; i++) {
        char vendor[32], device[32];
        if (!SysInfo_IsPrimaryCard(cards[i]) ||
            !SysInfo_ReadCardFile(cards[i], "vendor", vendor, sizeof(vendor)) ||
            !SysInfo_ReadCardFile(cards[i], "device", device, sizeof(device)) ||
            !SysInfo_LookupPciNames(vendor, device, out, capacity))
            continue;
        // index counts only cards that passed all the checks above: 0 returns the first of them, 1
        // the second. A name passed over stays in out, hence the clearing after the loop.
        if (--index < 0)
            return 1;
    }
    out[0] = 0;
    return 0;
}

int Platform_GetVideoCardMemory(uint64_t *bytes) {
    CLASS_CHECK_OUT(bytes);
    *bytes = 0;
    SysInfoCardName cards[SYSINFO_MAX_CARDS];
    int32_t count = 0;
    SysInfo_ListCards(cards, &count);
    for (int32_t i = 0; i < count; i++) {
        char value[64];
        if (!SysInfo_IsPrimaryCard(cards[i]) ||
            !SysInfo_ReadCardFile(cards[i], "mem_info_vram_total", value, sizeof(value)) ||
            value[0] == 0)
            continue;
        *bytes = String_ParseUInt64(value);
        return 1;
    }
    return 0;
}

// --- OpenGL ---------------------------------------------------------------------

// The few EGL names used, declared here: the library is loaded at run time
// and its headers are not needed to build.
typedef void *SysInfoEglDisplay;
typedef void *SysInfoEglContext;
typedef void (*SysInfoEglProc)(void);
typedef SysInfoEglProc (*SysInfoEglGetProcAddress)(const char *);
typedef SysInfoEglDisplay (*SysInfoEglGetPlatformDisplay)(uint32_t, void *, const intptr_t *);
typedef unsigned (*SysInfoEglInitialize)(SysInfoEglDisplay, int32_t *, int32_t *);
typedef unsigned (*SysInfoEglBindApi)(uint32_t);
typedef SysInfoEglContext (*SysInfoEglCreateContext)(SysInfoEglDisplay, void *, SysInfoEglContext,
                                                     const int32_t *);
typedef unsigned (*SysInfoEglMakeCurrent)(SysInfoEglDisplay, void *, void *, SysInfoEglContext);
typedef unsigned (*SysInfoEglDestroyContext)(SysInfoEglDisplay, SysInfoEglContext);
typedef unsigned (*SysInfoEglTerminate)(SysInfoEglDisplay);
typedef const unsigned char *(*SysInfoGlGetString)(uint32_t);

#define SYSINFO_EGL_PLATFORM_SURFACELESS 0x31DD
#define SYSINFO_EGL_OPENGL_API 0x30A2
#define SYSINFO_EGL_NONE 0x3038
#define SYSINFO_GL_VERSION 0x1F02
#define SYSINFO_GL_SECONDS 5

// In the child: a default OpenGL context on the surfaceless platform, its
// GL_VERSION written to fd. 1 when written.
static int SysInfo_QueryOpenGL(int fd) {
    // The early returns release nothing: the child process ends right after this function, and its
    // memory goes with it.
    PlatformModule egl = Platform_LoadSystemLibrary("libEGL.so.1");
    if (egl == NULL)
        return 0;
    SysInfoEglGetProcAddress getProc =
        (SysInfoEglGetProcAddress)Platform_GetProcAddress(egl, "eglGetProcAddress");
    if (getProc == NULL)
        return 0;
    SysInfoEglGetPlatformDisplay getDisplay =
        (SysInfoEglGetPlatformDisplay)getProc("eglGetPlatformDisplay");
    SysInfoEglInitialize initialize = (SysInfoEglInitialize)getProc("eglInitialize");
    SysInfoEglBindApi bindApi = (SysInfoEglBindApi)getProc("eglBindAPI");
    SysInfoEglCreateContext createContext = (SysInfoEglCreateContext)getProc("eglCreateContext");
    SysInfoEglMakeCurrent makeCurrent = (SysInfoEglMakeCurrent)getProc("eglMakeCurrent");
    SysInfoEglDestroyContext destroyContext =
        (SysInfoEglDestroyContext)getProc("eglDestroyContext");
    SysInfoEglTerminate terminate = (SysInfoEglTerminate)getProc("eglTerminate");
    if (getDisplay == NULL || initialize == NULL || bindApi == NULL || createContext == NULL ||
        makeCurrent == NULL || destroyContext == NULL || terminate == NULL)
        return 0;
    SysInfoEglDisplay display = getDisplay(SYSINFO_EGL_PLATFORM_SURFACELESS, NULL, NULL);
    int32_t major = 0, minor = 0;
    if (display == NULL || !initialize(display, &major, &minor))
        return 0;
    int written = 0;
    static const int32_t attributes[] = {SYSINFO_EGL_NONE};
    SysInfoEglContext context = NULL;
    // EGL keeps the chosen API per thread and starts with OpenGL ES, so OpenGL must be bound
    // before the context is created.
    if (bindApi(SYSINFO_EGL_OPENGL_API))
        context = createContext(display, NULL, NULL, attributes);
    // glGetString needs a current context, so the order is create, make current, query, then
    // release and destroy. No surface is attached because nothing is drawn.
    if (context != NULL && makeCurrent(display, NULL, NULL, context)) {
        SysInfoGlGetString getString = (SysInfoGlGetString)getProc("glGetString");
        const unsigned char *version = getString != NULL ? getString(SYSINFO_GL_VERSION) : NULL;
        if (version != NULL) {
            // Capped at what the parent's buffer takes and sent without a terminator, which the
            // parent adds. A partial write counts as failure.
            size_t length = strnlen((const char *)version, PLATFORM_FACT_SIZE - 1);
            written = write(fd, version, length) == (ssize_t)length;
        }
        makeCurrent(display, NULL, NULL, NULL);
    }
    if (context != NULL)
        destroyContext(display, context);
    terminate(display);
    return written;
}

// The driver runs in a child: a driver that crashes or hangs costs the
// child, never the host, and what it leaves allocated goes with it.
int Platform_GetOpenGLVersion(char *out) {
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    int channel[2];
    int child = 0;
    if (!PlatformLinux_StartChild(channel, &child))
        return 0;
    // Both processes come out of PlatformLinux_StartChild. The child must leave here through
    // _exit, which runs no atexit handlers and flushes no stdio buffers copied from the parent;
    // its exit code carries the result to PlatformLinux_EndChild.
    if (child == 0)
        _exit(SysInfo_QueryOpenGL(channel[1]) ? 0 : 1);
    uint32_t used = 0;
    // One deadline covers the whole exchange: each round polls only for the time left, so a child
    // sending byte by byte cannot stretch the 5 seconds.
    int64_t deadline = (int64_t)Time_GetTickCount() + SYSINFO_GL_SECONDS * 1000;
    for (;;) {
        int64_t left = deadline - (int64_t)Time_GetTickCount();
        struct pollfd watch = {channel[0], POLLIN, 0};
        if (left <= 0 || (poll(&watch, 1, (int)left) < 0 && errno != EINTR))
            break;
        // Nothing ready means a timeout or EINTR, which leaves revents at its initial 0; the next
        // round works out the time left again.
        if (watch.revents == 0)
            continue;
        ssize_t got = read(channel[0], out + used, PLATFORM_FACT_SIZE - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += (uint32_t)got;
        if (used >= PLATFORM_FACT_SIZE - 1)
            break;
    }
    close(channel[0]);
    // PlatformLinux_EndChild stands first so that the child is reaped even when nothing was read.
    // The text counts only if the child also exited with 0; otherwise out is emptied.
    int ok = PlatformLinux_EndChild(child) && used > 0;
    out[ok ? used : 0] = 0;
    return ok;
}

// --- Children -----------------------------------------------------------------

int PlatformLinux_StartChild(int channel[2], int *child) {
    *child = -1;
    // After success the parent uses channel[0] and owes a PlatformLinux_EndChild, while the child
    // sees *child 0 and uses channel[1]. After a failure *child is -1 and no descriptor stays
    // open.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    // fork copies only the calling thread. Holding the zone lock across it means no other thread
    // can own it at that moment, which would leave it locked for good in the child. Parent and
    // child each release their own copy.
    Time_LockZone();
    pid_t pid = fork();
    Time_UnlockZone();
    if (pid < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        close(channel[0]);
        close(channel[1]);
        return 0;
    }
    // Each process drops the end it does not use. If the parent kept channel[1], its read would
    // never see the end of the stream.
    close(channel[pid == 0 ? 0 : 1]);
    *child = (int)pid;
    return 1;
}

// Ends and reaps the child: a normal exit with code 0 gives 1, death by a signal gives 0. Pass
// only the pid of a successful PlatformLinux_StartChild, since kill with -1 would reach every
// process the user may signal.
int PlatformLinux_EndChild(int child) {
    // An exited child stays a zombie until waitpid, so its pid cannot have been reused and the
    // signal does not change its exit code. Killing first keeps the wait from hanging.
    kill((pid_t)child, SIGKILL);  // gone already unless it hung or overran
    int status = 0;
    while (waitpid((pid_t)child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- Antivirus and disks ------------------------------------------------------------

int Platform_GetAntiVirus(int32_t index, char *out, uint32_t capacity) {
    CLASS_CHECK_OUT(out);
    (void)index;
    if (capacity > 0)
        out[0] = 0;
    Debug_Printf("Platform_GetAntiVirus: this system keeps no register of antivirus products\n");
    Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
    return 0;
}

int Platform_GetDiskImageFromPath(const char *path, char *out) {
    (void)path;
    if (out != NULL)
        out[0] = 0;
    Debug_Printf("Not Implemented - %s\n", "Platform_GetDiskImageFromPath");
    return 0;
}

// Letters and digits of a serial text, the rest dropped.
static void SysInfo_KeepAlphanumeric(const char *serial, char *out) {
    int32_t used = 0;
    // The bound leaves room for the terminator, as out must hold PLATFORM_FACT_SIZE bytes. "WD-12
    // 34" becomes "WD1234".
    for (; *serial && used < PLATFORM_FACT_SIZE - 1; serial++)
        if (isalnum((unsigned char)*serial))
            out[used++] = *serial;
    out[used] = 0;
}

int Platform_GetDiskSerial(const char *path, char *out) {
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    if (path == NULL || path[0] != '/')
        return 0;
    struct stat info;
    if (stat(path, &info) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    // The block device of the file system, then its whole disk: a
    // partition's folder sits inside its disk's.
    char device[64], link[PATH_MAX], disk[PATH_MAX];
    snprintf(device, sizeof(device), "/sys/dev/block/%u:%u", major(info.st_dev),
             minor(info.st_dev));
    // The entry in /sys/dev/block is a link named by device number, such as 8:1; realpath turns it
    // into the device's real folder, so disk already contains the system root.
    if (!PlatformLinux_SystemPath(device, link, sizeof(link)) || realpath(link, disk) == NULL) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        Debug_Printf("Failed to open drive (%s) (%d)\n", device, (int)Platform_GetLastError());
        return 0;
    }
    char probe[PATH_MAX + 16];
    snprintf(probe, sizeof(probe), "%s/partition", disk);
    // Partitions have this file and whole disks do not. Cutting the last component takes
    // .../sda/sda1 to .../sda, the folder the probes below need.
    if (access(probe, F_OK) == 0) {
        char *slash = strrchr(disk, '/');
        if (slash != NULL && slash != disk)
            *slash = 0;
    }
    char serial[1024];
    snprintf(probe, sizeof(probe), "%s/device/serial", disk);
    if (SysInfo_ReadFile(probe, serial, sizeof(serial)))
        String_TrimWhitespace(serial);
    // SysInfo_ReadFile empties serial when the file cannot be opened, so this test covers both a
    // missing and a blank serial.
    if (serial[0] == 0) {
        char number[32], record[64];
        snprintf(probe, sizeof(probe), "%s/dev", disk);
        if (SysInfo_ReadFile(probe, number, sizeof(number))) {
            String_TrimWhitespace(number);
            // udev names a block device's record by its number: a dev file holding 8:0 leads to
            // /run/udev/data/b8:0. The path goes in without the system root because
            // SysInfo_FindField adds it.
            snprintf(record, sizeof(record), "/run/udev/data/b%s", number);
            SysInfo_FindField(record, "E:ID_SERIAL_SHORT", '=', serial, sizeof(serial));
        }
    }
    // Finding no serial is not a failure: out is then empty and the result still 1, so a caller
    // must check the text.
    SysInfo_KeepAlphanumeric(serial, out);
    return 1;
}
