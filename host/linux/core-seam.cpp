// core-seam.cpp - temporary stand-ins for services of modules that are not
// built yet; see core-seam.h.
#include "linux/core-seam.h"

#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int CoreSeam_Copy(char *destination, const char *source, int32_t size) {
    if (size < 1)
        return 0;
    size_t length = strlen(source);
    if (length > (size_t)size - 1)
        length = (size_t)size - 1;
    memcpy(destination, source, length);
    destination[length] = 0;
    return 1;
}

int CoreSeam_Append(char *destination, const char *source, int32_t size) {
    size_t used = strnlen(destination, (size_t)size);
    if ((int32_t)used >= size)
        return 0;
    return CoreSeam_Copy(destination + used, source, size - (int32_t)used);
}

int CoreSeam_EqualsNoCase(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

int32_t CoreSeam_FormatV(char *buffer, int32_t size, const char *format, va_list arguments) {
    // seam: the libc formatter until the program's own engine lands.
    if (size < 1)
        return 0;
    int written = vsnprintf(buffer, (size_t)size, format, arguments);
    if (written < 0) {
        buffer[0] = 0;
        return 0;
    }
    return written < size ? written : size - 1;
}

int CoreSeam_MatchPatternNoCase(const char *text, const char *pattern) {
    return fnmatch(pattern, text, FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

int CoreSeam_GenerateGuid(char *out, int32_t size) {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        got += (size_t)n;
    }
    static const char kHex[] = "0123456789abcdef";
    char text[33];
    for (int i = 0; i < 16; i++) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 15];
    }
    text[32] = 0;
    return CoreSeam_Copy(out, text, size);
}

static char SeamCommandLine[4096];

int CoreSeam_SetCommandLine(const char *commandLine) {
    return CoreSeam_Copy(SeamCommandLine, commandLine, sizeof(SeamCommandLine));
}

int CoreSeam_GetCommandLine(char *out, int32_t size) {
    return CoreSeam_Copy(out, SeamCommandLine, size);
}

int CoreSeam_HasOption(const char *commandLine, const char *name) {
    // Presence: a blank-separated token that equals "--name" (quotes removed).
    size_t nameLength = strlen(name);
    const char *p = commandLine;
    while (*p) {
        while (*p && (unsigned char)*p <= ' ') p++;
        const char *start = p;
        int quoted = 0;
        while (*p && (quoted || (unsigned char)*p > ' ')) {
            if (*p == '"')
                quoted = !quoted;
            p++;
        }
        size_t length = (size_t)(p - start);
        if (length == nameLength + 2 && start[0] == '-' && start[1] == '-' &&
            strncasecmp(start + 2, name, nameLength) == 0)
            return 1;
    }
    return 0;
}

int CoreSeam_GetOptionValue(const char *commandLine, const char *name, char *out, int32_t max) {
    size_t nameLength = strlen(name);
    if (max > 0)
        out[0] = 0;
    const char *p = commandLine;
    while (*p) {
        while (*p && (unsigned char)*p <= ' ') p++;
        const char *start = p;
        int quoted = 0;
        while (*p && (quoted || (unsigned char)*p > ' ')) {
            if (*p == '"')
                quoted = !quoted;
            p++;
        }
        if ((size_t)(p - start) > nameLength + 2 && start[0] == '-' && start[1] == '-' &&
            strncasecmp(start + 2, name, nameLength) == 0 && start[nameLength + 2] == '=') {
            int32_t used = 0;
            for (const char *v = start + nameLength + 3; v < p && used < max - 1; v++) {
                if (*v == '"') {
                    if (v + 1 < p && v[1] == '"') {
                        out[used++] = '"';
                        v++;
                    }
                    continue;
                }
                out[used++] = *v;
            }
            if (max > 0)
                out[used] = 0;
            return 1;
        }
    }
    return 0;
}

int CoreSeam_GetModuleLogDirectory(char *out, int32_t size) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return CoreSeam_Copy(out, "./", size);
    path[n] = 0;
    char *slash = strrchr(path, '/');
    if (slash != NULL)
        slash[1] = 0;
    return CoreSeam_Copy(out, path, size);
}

int CoreSeam_GetDesktopDirectory(char *out, int32_t size) {
    const char *home = getenv("HOME");
    CoreSeam_Copy(out, home != NULL && home[0] ? home : "/tmp", size);
    return CoreSeam_Append(out, "/Desktop/", size);
}

int CoreSeam_CreateDirectoryOfPath(const char *path) {
    char buffer[PATH_MAX];
    CoreSeam_Copy(buffer, path, sizeof(buffer));
    char *slash = strrchr(buffer, '/');
    if (slash == NULL || slash == buffer)
        return 1;
    *slash = 0;
    for (char *p = buffer + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(buffer, 0755);
        *p = '/';
    }
    return mkdir(buffer, 0755) == 0 || errno == EEXIST;
}

const char *CoreSeam_FindExtension(const char *path) {
    const char *dot = strrchr(path, '.');
    if (dot == NULL)
        return NULL;
    if (strchr(dot, '/') != NULL || strchr(dot, '\\') != NULL)
        return NULL;
    return dot;
}

static int CoreSeam_LocalTime(struct tm *out) {
    time_t now = time(NULL);
    return localtime_r(&now, out) != NULL;
}

static void CoreSeam_PutDigits(char *out, int value, int digits) {
    for (int i = digits - 1; i >= 0; i--) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
}

int CoreSeam_FormatDate(char *out, int32_t size) {
    // seam: localtime_r until the program's date functions land.
    struct tm tm;
    if (size < 11 || !CoreSeam_LocalTime(&tm))
        return 0;
    CoreSeam_PutDigits(out, tm.tm_mon + 1, 2);
    out[2] = '.';
    CoreSeam_PutDigits(out + 3, tm.tm_mday, 2);
    out[5] = '.';
    CoreSeam_PutDigits(out + 6, tm.tm_year + 1900, 4);
    out[10] = 0;
    return 1;
}

int CoreSeam_FormatStamp(char *out, int32_t size) {
    struct tm tm;
    if (size < 21 || !CoreSeam_LocalTime(&tm))
        return 0;
    CoreSeam_PutDigits(out, tm.tm_mon + 1, 2);
    out[2] = '/';
    CoreSeam_PutDigits(out + 3, tm.tm_mday, 2);
    out[5] = '/';
    CoreSeam_PutDigits(out + 6, tm.tm_year + 1900, 4);
    out[10] = ' ';
    CoreSeam_PutDigits(out + 11, tm.tm_hour, 2);
    out[13] = ':';
    CoreSeam_PutDigits(out + 14, tm.tm_min, 2);
    out[16] = ':';
    CoreSeam_PutDigits(out + 17, tm.tm_sec, 2);
    out[19] = ' ';
    out[20] = 0;
    return 1;
}

static CoreSeamMessageBoxHook SeamMessageBoxHook = NULL;

int CoreSeam_SetMessageBoxHook(CoreSeamMessageBoxHook hook) {
    __atomic_store_n(&SeamMessageBoxHook, hook, __ATOMIC_RELEASE);
    return 1;
}

int CoreSeam_MessageBox(const char *text, const char *caption) {
    // seam: no dialogs yet; the text goes to stderr and the default button
    // (OK, 1) is the answer.
    CoreSeamMessageBoxHook hook = __atomic_load_n(&SeamMessageBoxHook, __ATOMIC_ACQUIRE);
    if (hook != NULL)
        return hook(text, caption);
    size_t captionLength = strlen(caption);
    size_t textLength = strlen(text);
    ssize_t ignored = write(2, caption, captionLength);
    ignored = write(2, "\n", 1);
    ignored = write(2, text, textLength);
    if (textLength == 0 || text[textLength - 1] != '\n')
        ignored = write(2, "\n", 1);
    (void)ignored;
    return 1;
}
