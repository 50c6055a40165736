// folders-linux.cpp - the well-known folders: the XDG base and user
// directories, the system folders and the temporary, working and pipe
// directories. A root process takes its user folders from passwd, never
// from an inherited HOME or XDG_* variable, so that a caller cannot point
// it at folders of its choosing.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux/platform-linux.h"
#include "platform/path.h"

static int Folder_Copy(char *out, uint32_t capacity, const char *first, const char *second) {
    int written = snprintf(out, capacity, "%s%s", first, second != NULL ? second : "");
    if (written < 0 || (uint32_t)written >= capacity) {
        out[0] = 0;
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

static int Folder_Append(char *out, uint32_t capacity, const char *tail) {
    size_t used = strlen(out);
    size_t length = strlen(tail);
    if (used + length + 1 > capacity) {
        out[0] = 0;
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(out + used, tail, length + 1);
    return 1;
}

static int Folder_IsDirectory(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// An inherited variable counts only for a process that is not root.
static const char *Folder_UserVariable(const char *name) {
    if (geteuid() == 0)
        return NULL;
    const char *value = getenv(name);
    return value != NULL && value[0] == '/' ? value : NULL;
}

int PlatformLinux_GetHomeDirectory(char *out, uint32_t capacity) {
    const char *home = Folder_UserVariable("HOME");
    if (home != NULL)
        return Folder_Copy(out, capacity, home, "/");
    struct passwd entry, *found = NULL;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 || found == NULL ||
        found->pw_dir == NULL || found->pw_dir[0] != '/') {
        out[0] = 0;
        Platform_SetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
        return 0;
    }
    return Folder_Copy(out, capacity, found->pw_dir, "/");
}

// $XDG_DATA_HOME or $XDG_CONFIG_HOME, else the default under the home.
static int Folder_Base(const char *variable, const char *fallback, char *out, uint32_t capacity) {
    const char *value = Folder_UserVariable(variable);
    if (value != NULL)
        return Folder_Copy(out, capacity, value, "/");
    char home[4096];
    if (!PlatformLinux_GetHomeDirectory(home, sizeof(home))) {
        out[0] = 0;
        return 0;
    }
    return Folder_Copy(out, capacity, home, fallback);
}

// One entry of user-dirs.dirs, read as xdg-user-dir reads it: a line
// XDG_<NAME>_DIR="value" whose value is "$HOME/..." or an absolute path.
// Without the entry, the variable of that name (not as root).
static int Folder_UserDir(const char *name, char *out, uint32_t capacity) {
    out[0] = 0;
    char home[4096], config[4096];
    if (!PlatformLinux_GetHomeDirectory(home, sizeof(home)))
        return 0;
    char variable[64];
    snprintf(variable, sizeof(variable), "XDG_%s_DIR", name);
    int found = 0;
    if (Folder_Base("XDG_CONFIG_HOME", ".config/", config, sizeof(config))) {
        char path[4200];
        snprintf(path, sizeof(path), "%suser-dirs.dirs", config);
        FILE *file = fopen(path, "re");
        if (file != NULL) {
            char line[4096];
            size_t variableLength = strlen(variable);
            while (fgets(line, sizeof(line), file) != NULL) {
                const char *p = line;
                while (*p == ' ' || *p == '\t') p++;
                if (strncmp(p, variable, variableLength) != 0 || p[variableLength] != '=')
                    continue;
                p += variableLength + 1;
                if (*p != '"')
                    continue;
                p++;
                char value[4096];
                size_t used = 0;
                while (*p != 0 && *p != '"' && used + 1 < sizeof(value)) {
                    // As the shell reads a double-quoted word: a backslash
                    // escapes only $ ` " \\ and stays before anything else.
                    if (*p == '\\' && p[1] != 0 && strchr("$`\"\\", p[1]) != NULL)
                        p++;
                    value[used++] = *p++;
                }
                value[used] = 0;
                if (*p != '"')
                    continue;
                if (strncmp(value, "$HOME", 5) == 0 && (value[5] == '/' || value[5] == 0)) {
                    found = Folder_Copy(out, capacity, home, value + 5);
                } else if (value[0] == '/') {
                    found = Folder_Copy(out, capacity, value, NULL);
                }
            }
            fclose(file);
        }
    }
    if (!found) {
        const char *value = Folder_UserVariable(variable);
        if (value != NULL)
            found = Folder_Copy(out, capacity, value, NULL);
    }
    if (found)
        return 1;
    out[0] = 0;
    return 0;
}

int PlatformOS_GetShellFolder(int32_t kind, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    switch (kind) {
        case PLATFORM_FOLDER_USERSTARTMENU:
            return Folder_Base("XDG_DATA_HOME", ".local/share/", out, capacity) &&
                   Folder_Append(out, capacity, "applications/");
        case PLATFORM_FOLDER_COMMONSTARTMENU:
            return Folder_Copy(out, capacity, "/usr/local/share/applications/", NULL);
        case PLATFORM_FOLDER_PROGRAMFILES:
        case PLATFORM_FOLDER_PROGRAMFILES64:
            return Folder_Copy(out, capacity, "/opt/", NULL);
        case PLATFORM_FOLDER_USERHOME:
            return PlatformLinux_GetHomeDirectory(out, capacity);
        case PLATFORM_FOLDER_USERDOCUMENTS:
            if (Folder_UserDir("DOCUMENTS", out, capacity))
                return 1;
            return PlatformLinux_GetHomeDirectory(out, capacity);
        case PLATFORM_FOLDER_USERDESKTOP:
            if (Folder_UserDir("DESKTOP", out, capacity))
                return 1;
            return PlatformLinux_GetHomeDirectory(out, capacity) &&
                   Folder_Append(out, capacity, "Desktop/");
        case PLATFORM_FOLDER_COMMONDESKTOP:
            Platform_SetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
            return 0;  // no desktop shared by all users here
        case PLATFORM_FOLDER_USERAPPDATA:
            return Folder_Base("XDG_DATA_HOME", ".local/share/", out, capacity);
        case PLATFORM_FOLDER_USERAPPDATAROAMING:
            return Folder_Base("XDG_CONFIG_HOME", ".config/", out, capacity);
        case PLATFORM_FOLDER_COMMONAPPDATA:
            return Folder_Copy(out, capacity, "/var/lib/", NULL);
        case PLATFORM_FOLDER_ADMINTEMP:
            return Folder_Copy(out, capacity, "/var/tmp/", NULL);
        case PLATFORM_FOLDER_USERDOWNLOADS:
            if (Folder_UserDir("DOWNLOAD", out, capacity))
                return 1;
            // Fall back to the documents folder; the answer stays 0.
            if (!Folder_UserDir("DOCUMENTS", out, capacity))
                PlatformLinux_GetHomeDirectory(out, capacity);
            return 0;
        default:
            return 0;
    }
}

int Platform_GetTempDirectory(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    const char *variable = getenv("TMPDIR");
    if (variable != NULL && variable[0] == '/') {
        char path[4096];
        if (Folder_Copy(path, sizeof(path), variable, NULL) &&
            Path_Normalize(path, (int32_t)sizeof(path), 1, '/')) {
            // Recreated when it was deleted, private to this user.
            if (Folder_IsDirectory(path) || mkdir(path, 0700) == 0 || errno == EEXIST)
                if (Folder_IsDirectory(path))
                    return Folder_Copy(out, capacity, path, NULL);
        }
    }
    if (!Folder_IsDirectory("/tmp")) {
        Platform_SetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
        return 0;
    }
    return Folder_Copy(out, capacity, "/tmp/", NULL);
}

int Platform_GetWorkingDirectory(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    char path[4096];
    if (getcwd(path, sizeof(path)) == NULL) {
        out[0] = 0;
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    return Folder_Copy(out, capacity, path, NULL) &&
           Path_Normalize(out, (int32_t)capacity, 1, '/');
}

int Platform_GetWindowsDirectory(char *out, uint32_t capacity) {
    if (out != NULL && capacity > 0)
        out[0] = 0;
    Platform_SetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
    return 0;
}

int Platform_GetSystemDirectory(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    return Folder_Copy(out, capacity, "/usr/lib/x86_64-linux-gnu/", NULL);
}

int Platform_GetSystemDrive(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    return Folder_Copy(out, capacity, "/", NULL);
}

int Platform_GetPipePrefix(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    char directory[320];
    if (!PlatformLinux_GetRuntimeDirectory(directory, sizeof(directory))) {
        out[0] = 0;
        Platform_SetLastError(PlatformLinux_RuntimeDirectoryError());
        return 0;
    }
    if (!Folder_Copy(out, capacity, directory, "pipe/"))
        return 0;
    if (mkdir(out, 0700) != 0 && errno != EEXIST) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        out[0] = 0;
        return 0;
    }
    return 1;
}

int Platform_GetEnvironmentVariable(const char *name, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    const char *value = name != NULL ? getenv(name) : NULL;
    if (value == NULL) {
        Platform_SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
        return 0;
    }
    return Folder_Copy(out, capacity, value, NULL);
}
