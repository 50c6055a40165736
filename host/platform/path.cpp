// path.cpp - path texts and file queries on top of the file-system
// primitives.
#include "platform/path.h"

#include <string.h>
#include <strings.h>

#include "core/core.h"
#include "core/text.h"
#include "core/datetime.h"
#include "platform/platform.h"
#include "platform/filesystem.h"
#include "platform/platform-os.h"

static int Path_IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Copies src into out (capacity bytes); 0 and an empty out when it would cut.
static int Path_CopyWhole(char *out, int32_t capacity, const char *src) {
    if (capacity < 1)
        return 0;
    const size_t length = strlen(src);
    if (length >= (size_t)capacity) {
        out[0] = 0;
        return 0;
    }
    memmove(out, src, length + 1);
    return 1;
}

int Path_Normalize(char *path, int32_t capacity, int trailingSeparator, char separator) {
    CLASS_CHECK_POINTER(path);
    if (capacity < 1)
        return 0;
    const size_t length = strnlen(path, (size_t)capacity);
    if (length >= (size_t)capacity)
        return 0;  // not a text of this capacity
    if (length == 0)
        return 1;
    const int32_t size = (int32_t)length + 3;
    char *out = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    size_t in = 0, at = 0, root = 0;
    if (length >= 4 && Path_IsSeparator(path[0]) && Path_IsSeparator(path[1]) && path[2] == '.' &&
        Path_IsSeparator(path[3])) {
        out[0] = out[1] = out[3] = separator;  // device prefix
        out[2] = '.';
        in = at = root = 4;
    } else if (length >= 2 && Path_IsSeparator(path[0]) && Path_IsSeparator(path[1])) {
        out[0] = out[1] = separator;  // network prefix
        in = at = root = 2;
    } else if (Path_IsSeparator(path[0])) {
        out[0] = separator;
        in = at = root = 1;
    }
    while (in < length) {
        while (in < length && Path_IsSeparator(path[in])) in++;
        const size_t start = in;
        while (in < length && !Path_IsSeparator(path[in])) in++;
        const size_t count = in - start;
        if (count == 0 || (count == 1 && path[start] == '.'))
            continue;
        if (count == 2 && path[start] == '.' && path[start + 1] == '.') {
            size_t last = at;
            while (last > root && out[last - 1] != separator) last--;
            const size_t lastCount = at - last;
            const int lastIsParent = lastCount == 2 && out[last] == '.' && out[last + 1] == '.';
            const int lastIsDrive = last == 0 && lastCount > 0 && out[at - 1] == ':';
            if (lastCount > 0 && !lastIsParent && !lastIsDrive) {
                at = last > root ? last - 1 : last;  // the component and its separator go
                continue;
            }
            if (root > 0 && lastCount == 0)
                continue;  // never above the root
        }
        if (at > root)
            out[at++] = separator;
        memcpy(out + at, path + start, count);
        at += count;
    }
    if (trailingSeparator) {
        if (at == 0)
            out[at++] = '.';
        if (out[at - 1] != separator)
            out[at++] = separator;
    }
    out[at] = 0;
    int result = 0;
    if (at < (size_t)capacity) {  // else the caller's text stays as it was
        memcpy(path, out, at + 1);
        result = 1;
    }
    MEMORY_FREE(out, size, MEMORY_HEAP);
    return result;
}

int Path_Expand(const char *path, char *out, int32_t capacity) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(out);
    if (capacity < 1)
        return 0;
    out[0] = 0;
    const char *rest = path;
    char home[PATH_CAPACITY] = "";
    if (path[0] == '~' && (path[1] == 0 || Path_IsSeparator(path[1]))) {
        if (!Platform_GetSpecialFolder(PLATFORM_FOLDER_USERHOME, home, sizeof(home)))
            return 0;
        rest = path[1] ? path + 2 : path + 1;
    }
    const size_t restLength = strlen(rest);
    const int trailing = restLength > 0 && Path_IsSeparator(rest[restLength - 1]);
    const size_t homeLength = strlen(home);
    if (homeLength + restLength >= (size_t)capacity) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(out, home, homeLength);
    memcpy(out + homeLength, rest, restLength + 1);
    if (!Path_Normalize(out, capacity, trailing, '/')) {
        out[0] = 0;
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

int Path_Equals(const char *a, const char *b) {
    CLASS_CHECK_POINTER(a);
    CLASS_CHECK_POINTER(b);
    for (;; a++, b++) {
        if (Path_IsSeparator(*a) && Path_IsSeparator(*b))
            continue;
        if (*a != *b)
            return 0;
        if (*a == 0)
            return 1;
    }
}

int Path_FindFileName(const char *path, int32_t *position) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(position);
    int32_t found = 0;
    for (int32_t i = 0; path[i]; i++)
        if (Path_IsSeparator(path[i]) || path[i] == ':')
            found = i + 1;
    *position = found;
    return 1;
}

int Path_GetFileName(const char *path, char *out, int32_t capacity) {
    CLASS_CHECK_POINTER(out);
    int32_t position = 0;
    Path_FindFileName(path, &position);
    return Path_CopyWhole(out, capacity, path + position);
}

int Path_RemoveFileName(char *path) {
    int32_t position = 0;
    Path_FindFileName(path, &position);
    path[position] = 0;
    return 1;
}

int Path_GetDirectory(const char *path, char *out) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(out);
    if (!Path_CopyWhole(out, PATH_CAPACITY, path))
        return 0;
    return Path_RemoveFileName(out);
}

int Path_FindExtension(const char *path, int includeDot, int32_t *position) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(position);
    *position = -1;
    for (int32_t i = (int32_t)strlen(path) - 1; i >= 0; i--) {
        if (Path_IsSeparator(path[i]) || path[i] == ':')
            return 0;
        if (path[i] == '.') {
            *position = includeDot ? i : i + 1;
            return 1;
        }
    }
    return 0;
}

int Path_GetExtension(const char *path, char *out) {
    CLASS_CHECK_POINTER(out);
    out[0] = 0;
    int32_t position = 0;
    if (!Path_FindExtension(path, 1, &position))
        return 1;
    return Path_CopyWhole(out, PATH_EXTENSIONCAPACITY, path + position);
}

int Path_RemoveExtension(char *path) {
    int32_t position = 0;
    if (!Path_FindExtension(path, 1, &position))
        return 0;
    path[position] = 0;
    return 1;
}

static int Path_IsUrlSafe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

int Path_ToFileUrl(const char *path, char *url) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(url);
    static const char hex[] = "0123456789ABCDEF";
    const int32_t capacity = PATH_URLCAPACITY;
    // A drive path ("C:/x") gets the extra '/' of an empty host.
    const char *prefix = Path_IsSeparator(path[0]) ? "file://" : "file:///";
    int32_t at = (int32_t)strlen(prefix);
    memcpy(url, prefix, (size_t)at + 1);
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        const unsigned char c = *p == '\\' ? '/' : *p;
        const int32_t need = Path_IsUrlSafe(c) ? 1 : 3;
        if (at + need >= capacity) {
            url[0] = 0;
            return 0;
        }
        if (need == 1) {
            url[at++] = (char)c;
        } else {
            url[at++] = '%';
            url[at++] = hex[c >> 4];
            url[at++] = hex[c & 15];
        }
    }
    url[at] = 0;
    return 1;
}

int Path_FromFileUrl(const char *url, char *path) {
    CLASS_CHECK_POINTER(url);
    CLASS_CHECK_POINTER(path);
    path[0] = 0;
    if (strncmp(url, "file://", 7) != 0)
        return 0;
    const char *p = url + 7;
    if (strncasecmp(p, "localhost", 9) == 0 && (p[9] == '/' || p[9] == 0))
        p += 9;
    if (*p != '/')
        return 0;  // another host: not a local file
    // "/C:/x" names a drive path.
    if (((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z')) && p[2] == ':' &&
        (p[3] == '/' || p[3] == 0))
        p++;
    int32_t at = 0;
    for (; *p; p++) {
        char c = *p;
        if (c == '%') {
            const int high = String_HexDigitValue(p[1]),
                      low = high < 0 ? -1 : String_HexDigitValue(p[2]);
            if (low < 0 || (high == 0 && low == 0)) {  // malformed, or a NUL inside
                path[0] = 0;
                return 0;
            }
            c = (char)(high * 16 + low);
            p += 2;
        }
        if (at + 1 >= PATH_CAPACITY) {
            path[0] = 0;
            Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        path[at++] = c;
    }
    path[at] = 0;
    return 1;
}

/* ---- File queries ----------------------------------------------------- */

// Expands and normalises into out (PATH_CAPACITY); 206 when it would cut.
static int File_PreparePath(const char *path, char *out) {
    if (path == NULL) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!Path_Expand(path, out, PATH_CAPACITY)) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

int File_Stat(const char *path, PlatformFileStat *stat) {
    CLASS_CHECK_POINTER(stat);
    memset(stat, 0, sizeof(*stat));
    char full[PATH_CAPACITY];
    if (!File_PreparePath(path, full))
        return 0;
    return Platform_GetFileStat(full, stat);
}

int File_Exists(const char *path) {
    PlatformFileStat stat;
    return File_Stat(path, &stat);
}

int File_IsDirectory(const char *path) {
    PlatformFileStat stat;
    return File_Stat(path, &stat) && (stat.Mode & PLATFORM_MODE_DIRECTORY) != 0;
}

int File_ExistsAsDirectory(const char *path) {
    return File_IsDirectory(path);
}

int File_IsDirectoryEmpty(const char *path) {
    char pattern[PATH_CAPACITY + 2];
    if (path == NULL || !Path_Expand(path, pattern, PATH_CAPACITY))
        return 1;
    const size_t length = strlen(pattern);
    if (length == 0 || pattern[length - 1] != '/')
        strcat(pattern, "/");
    strcat(pattern, "*");
    PlatformFindEntry entry;
    PlatformFind *find = NULL;
    if (!Platform_FindFirstFile(pattern, &entry, &find))
        return 1;
    int empty = 1;
    do {
        if (strcmp(entry.Name, ".") != 0 && strcmp(entry.Name, "..") != 0) {
            empty = 0;
            break;
        }
    } while (Platform_FindNextFile(find, &entry));
    Platform_FindClose(&find);
    return empty;
}

int File_IsLink(const char *path) {
    uint32_t attributes = 0;
    return Platform_GetFileAttributes(0, path, &attributes) &&
           (attributes & PLATFORM_FILE_ATTRIBUTE_REPARSE) != 0;
}

int File_ReadLink(const char *path, char *out, int32_t capacity) {
    return PlatformOS_ReadLink(path, out, capacity);
}

int File_ResolveLink(const char *path, char *out) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(out);
    char current[PATH_CAPACITY];
    out[0] = 0;
    if (!Path_CopyWhole(current, PATH_CAPACITY, path)) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    for (int32_t step = 0; File_IsLink(current); step++) {
        if (step == 25) {                 // a loop of links, or a chain too long to trust
            Platform_SetLastError(1921);  // the name cannot be resolved
            return 0;
        }
        char target[PATH_CAPACITY];
        if (!PlatformOS_ReadLink(current, target, PATH_CAPACITY))
            return 0;
        if (target[0] != '/') {  // relative to the link's folder
            char joined[2 * PATH_CAPACITY];
            int32_t position = 0;
            Path_FindFileName(current, &position);
            memcpy(joined, current, (size_t)position);
            strcpy(joined + position, target);
            if (!Path_CopyWhole(target, PATH_CAPACITY, joined)) {
                Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
                return 0;
            }
        }
        if (!Path_Normalize(target, PATH_CAPACITY, 0, '/'))
            return 0;
        memcpy(current, target, sizeof(current));
    }
    memcpy(out, current, sizeof(current));
    return 1;
}

int File_GetPathSize(const char *path, int64_t *size) {
    CLASS_CHECK_POINTER(size);
    PlatformFileStat stat;
    const int result = File_Stat(path, &stat);
    *size = result ? stat.Size : 0;
    return result;
}

// Stores the failure and logs it with the operation's name; answers 0.
static int File_QueryFailed(const char *operation, const char *path, uint32_t *lastError) {
    *lastError = Platform_GetLastError();
    Debug_Printf("%s(%s) failed [LE: %d]\n", operation, path != NULL ? path : "",
                 (int32_t)*lastError);
    return 0;
}

int File_GetMode(const char *path, uint32_t *mode, uint32_t *lastError) {
    CLASS_CHECK_POINTER(mode);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    *mode = 0;
    PlatformFileStat stat;
    if (!File_Stat(path, &stat))
        return File_QueryFailed("GetMode", path, lastError);
    *mode = stat.Mode;
    return 1;
}

int File_SetMode(const char *path, uint32_t mode, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY];
    PlatformFileStat stat;
    if (!File_PreparePath(path, full) || !Platform_GetFileStat(full, &stat) ||
        !Platform_SetFileMode(full, mode))
        return File_QueryFailed("SetMode", path, lastError);
    return 1;
}

int File_GetAttributes(const char *path, uint32_t *attributes, uint32_t *lastError) {
    CLASS_CHECK_POINTER(attributes);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    *attributes = 0;
    char full[PATH_CAPACITY];
    if (!File_PreparePath(path, full) || !Platform_GetFileAttributes(0, full, attributes))
        return File_QueryFailed("GetAttributes", path, lastError);
    return 1;
}

int File_SetAttributes(const char *path, uint32_t attributes, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY];
    if (!File_PreparePath(path, full) || !Platform_SetFileAttributes(0, full, attributes))
        return File_QueryFailed("SetAttributes", path, lastError);
    return 1;
}

static int File_GetTime(const char *operation, const char *path, int creation, double *time,
                        uint32_t *lastError) {
    CLASS_CHECK_POINTER(time);
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    *time = 0;
    char full[PATH_CAPACITY];
    struct tm when;
    PlatformFileStat stat;
    if (!File_PreparePath(path, full) || !Platform_GetFileStat(full, &stat) ||
        !Platform_GetFileTime(full, 0, 0, creation ? &when : NULL, NULL, creation ? NULL : &when) ||
        !Time_ConvertFromTm(&when, time))
        return File_QueryFailed(operation, path, lastError);
    return 1;
}

int File_GetCreationTime(const char *path, double *time, uint32_t *lastError) {
    return File_GetTime("GetCreationTime", path, 1, time, lastError);
}

int File_GetModifiedTime(const char *path, double *time, uint32_t *lastError) {
    return File_GetTime("GetModifiedTime", path, 0, time, lastError);
}

int File_SetModifiedTime(const char *path, uint32_t *lastError, double time) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    char full[PATH_CAPACITY];
    struct tm when;
    PlatformFileStat stat;
    if (!File_PreparePath(path, full) || !Platform_GetFileStat(full, &stat))
        return File_QueryFailed("SetModifiedTime", path, lastError);
    if (!Time_ConvertToTm(&when, time)) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return File_QueryFailed("SetModifiedTime", path, lastError);
    }
    if (!Platform_SetFileTime(full, 0, 0, NULL, NULL, &when))
        return File_QueryFailed("SetModifiedTime", path, lastError);
    return 1;
}

static int File_CreateLevels(char *path, int verbose, uint32_t *lastError) {
    if (path[0] == 0)
        return 1;
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && path[2] == 0)
        return 1;  // a bare drive
    PlatformFileStat stat;
    if (Platform_GetFileStat(path, &stat))
        return 1;
    char *slash = strrchr(path, '/');
    if (slash != NULL && slash > path) {
        *slash = 0;
        const int parent = File_CreateLevels(path, verbose, lastError);
        *slash = '/';
        if (!parent)
            return 0;
    }
    if (Platform_CreateDirectory(path)) {
        if (verbose)
            Debug_Printf("Create directory [%s]\n", path);
        return 1;
    }
    const uint32_t error = Platform_GetLastError();
    if (error == PLATFORM_ERROR_ALREADY_EXISTS && Platform_GetFileStat(path, &stat) &&
        (stat.Mode & PLATFORM_MODE_DIRECTORY))
        return 1;  // made meanwhile by someone else
    *lastError = error;
    Debug_Printf("Unable to create directory (%s) [LE: %d:%.8X]\n", path, (int32_t)error, error);
    return 0;
}

int File_CreateDirectoryTree(const char *path, int pathIsFile, int verbose, uint32_t *lastError) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(lastError);
    char pipes[PATH_CAPACITY];
    if (Platform_GetSpecialFolder(PLATFORM_FOLDER_PIPEPATH, pipes, sizeof(pipes)) && pipes[0] &&
        strncasecmp(path, pipes, strlen(pipes)) == 0)
        return 1;
    char full[PATH_CAPACITY];
    if (!Path_Expand(path, full, PATH_CAPACITY)) {
        *lastError = PLATFORM_ERROR_FILENAME_EXCED_RANGE;
        Platform_SetLastError(*lastError);
        return 0;
    }
    if (pathIsFile)
        Path_RemoveFileName(full);
    if (full[0] && !Path_Normalize(full, PATH_CAPACITY, 0, '/'))
        return 0;
    if (verbose)
        Debug_Printf("Check directory [%s]\n", full);
    return File_CreateLevels(full, verbose, lastError);
}

int File_CreateDirectory(const char *path, int pathIsFile, uint32_t *lastError) {
    CLASS_CHECK_POINTER(lastError);
    *lastError = 0;
    return File_CreateDirectoryTree(path, pathIsFile, 0, lastError);
}
