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
#include "platform/shortcut.h"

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
// XDG_<NAME>_DIR="value" whose value is "$HOME/..." or an absolute path,
// from the user-dirs.dirs in config (ending with '/').
static int Folder_UserDirIn(const char *home, const char *config, const char *name, char *out,
                            uint32_t capacity) {
    char variable[64];
    snprintf(variable, sizeof(variable), "XDG_%s_DIR", name);
    int found = 0;
    {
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
    return found;
}

// The entry of this process's user; without it, the variable of that name
// (not as root).
static int Folder_UserDir(const char *name, char *out, uint32_t capacity) {
    out[0] = 0;
    char home[4096], config[4096];
    if (!PlatformLinux_GetHomeDirectory(home, sizeof(home)))
        return 0;
    int found = Folder_Base("XDG_CONFIG_HOME", ".config/", config, sizeof(config)) &&
                Folder_UserDirIn(home, config, name, out, capacity);
    if (!found) {
        char variable[64];
        snprintf(variable, sizeof(variable), "XDG_%s_DIR", name);
        const char *value = Folder_UserVariable(variable);
        if (value != NULL)
            found = Folder_Copy(out, capacity, value, NULL);
    }
    if (found)
        return 1;
    out[0] = 0;
    return 0;
}

// The desktop user of a root process, from passwd.
static int Folder_GetDesktopUserEntry(struct passwd *entry, char *buffer, size_t size) {
    uint32_t desktop = 0;
    struct passwd *found = NULL;
    return PlatformLinux_GetDesktopUser(&desktop) &&
           getpwuid_r((uid_t)desktop, entry, buffer, size, &found) == 0 && found != NULL &&
           entry->pw_dir != NULL && entry->pw_dir[0] == '/';
}

int Platform_GetShortcutFolder(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    struct passwd entry;
    char buffer[4096];
    if (!Folder_GetDesktopUserEntry(&entry, buffer, sizeof(buffer)))
        return Platform_GetSpecialFolder(PLATFORM_FOLDER_USERDESKTOP, out, capacity);
    // That user's own rule, from their home (never from our environment).
    char home[4096], config[4200], folder[4096];
    if (!Folder_Copy(home, sizeof(home), entry.pw_dir, "/") ||
        !Folder_Copy(config, sizeof(config), home, ".config/"))
        return 0;
    if (!Folder_UserDirIn(home, config, "DESKTOP", folder, sizeof(folder)) &&
        !Folder_Copy(folder, sizeof(folder), home, "Desktop/"))
        return 0;
    char normal[4096];
    if (!Folder_Copy(normal, sizeof(normal), folder, NULL) ||
        !Path_Normalize(normal, (int32_t)sizeof(normal), 1, '/'))
        return 0;
    return Folder_Copy(out, capacity, normal, NULL);
}

int Platform_GiveToDesktopUser(const char *path) {
    if (path == NULL)
        return 0;
    struct passwd entry;
    char buffer[4096];
    if (!Folder_GetDesktopUserEntry(&entry, buffer, sizeof(buffer)))
        return 1;  // the file is already the user's own
    if (lchown(path, entry.pw_uid, entry.pw_gid) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    return 1;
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
    return Folder_Copy(out, capacity, path, NULL) && Path_Normalize(out, (int32_t)capacity, 1, '/');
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

// 1 when path is a real folder of owner with mode 0700.
// A trailing '/' would let lstat follow a link, so it is left off.
static int Folder_IsPrivateOf(const char *path, uid_t owner) {
    char bare[320];
    int length = snprintf(bare, sizeof(bare), "%s", path);
    if (length <= 0 || length >= (int)sizeof(bare))
        return 0;
    while (length > 1 && bare[length - 1] == '/') bare[--length] = 0;
    struct stat info;
    return lstat(bare, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
           (info.st_mode & 07777) == 0700;
}

// Makes a private folder of the user (0700, owned by them; root chowns what
// it creates for another user) unless it is there. 1 when it is private.
static int Folder_MakePrivate(const char *path, uid_t owner, gid_t group) {
    if (mkdir(path, 0700) == 0) {
        if (owner != geteuid() && lchown(path, owner, group) != 0)
            rmdir(path);
    } else if (errno != EEXIST) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    if (Folder_IsPrivateOf(path, owner))
        return 1;
    Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    return 0;
}

// The runtime folder the pipes live in: as root acting for the desktop
// user, that user's, so the user's host and the elevated worker meet there.
static int Folder_GetPipeRuntimeDirectory(char *out, uint32_t capacity, uid_t *owner,
                                          gid_t *group) {
    uint32_t desktop = 0;
    struct passwd entry, *found = NULL;
    char buffer[4096];
    if (!PlatformLinux_GetDesktopUser(&desktop) ||
        getpwuid_r((uid_t)desktop, &entry, buffer, sizeof(buffer), &found) != 0 || found == NULL) {
        *owner = geteuid();
        *group = getegid();
        if (PlatformLinux_GetRuntimeDirectory(out, capacity))
            return 1;
        Platform_SetLastError(PlatformLinux_RuntimeDirectoryError());
        return 0;
    }
    *owner = entry.pw_uid;
    *group = entry.pw_gid;
    char path[64];
    snprintf(path, sizeof(path), "/run/user/%u", (unsigned)desktop);
    if (!Folder_IsPrivateOf(path, *owner)) {
        snprintf(path, sizeof(path), "/tmp/orb-%u", (unsigned)desktop);
        if (!Folder_MakePrivate(path, *owner, *group))
            return 0;
    }
    return Folder_Copy(out, capacity, path, "/");
}

int Platform_GetPipePrefix(char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    char directory[320];
    uid_t owner = 0;
    gid_t group = 0;
    if (!Folder_GetPipeRuntimeDirectory(directory, sizeof(directory), &owner, &group)) {
        out[0] = 0;
        return 0;
    }
    if (!Folder_Copy(out, capacity, directory, "pipe/"))
        return 0;
    if (!Folder_MakePrivate(out, owner, group)) {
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
