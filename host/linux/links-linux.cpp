// links-linux.cpp - access checks (faccessat with the effective ids),
// symbolic links, whole-tree copies of our own (no shell: links stay links,
// modes and times are kept) and directory moves by rename(2).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "linux/system-linux.h"
#include "platform/filequery.h"
#include "platform/fileops.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/platform.h"

// Checks access, makes and reads symbolic links, and copies or moves whole trees, with failures
// left in the thread's last error. A shell copy or move first goes through Links_PrepareTarget,
// which settles the final target, refuses one inside the source and makes the parent folder.
// Links_CopyTree then recurses over the entries, while a move tries rename first and copies and
// erases just when the two sides are on different file systems.
#define LINKS_NOTREPARSEPOINT 4390  // the path is not a link

// Returns 0 so that callers can store the error and fail in one statement.
static int Links_Fail(int error) {
    PlatformLinux_SetLastErrorFromErrno(error);
    return 0;
}

static int Links_FailWith(uint32_t code) {
    Platform_SetLastError(code);
    return 0;
}

// With recurse, a missing path is shortened level by level until a folder is found: for "/a/b/c"
// where just "/a" exists, "/a" is what gets checked. A relative path that runs out of levels
// becomes empty and fails with PATH_NOT_FOUND.
int Platform_CheckAccess(const char *path, uint32_t permissions, int recurse) {
    char full[PATH_CAPACITY];
    if (path == NULL || !Path_Expand(path, full, PATH_CAPACITY) ||
        !Path_Normalize(full, PATH_CAPACITY, 0, '/'))
        return Links_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    if (recurse) {
        // The nearest existing folder of a path still to be made.
        while (full[0] != 0 && !File_IsDirectory(full)) {
            char *slash = strrchr(full, '/');
            if (slash == NULL)
                full[0] = 0;
            else if (slash == full)
                full[1] = 0;  // the root
            else
                *slash = 0;
        }
    }
    if (full[0] == 0)
        return Links_FailWith(PLATFORM_ERROR_PATH_NOT_FOUND);
    int mode = 0;
    if (permissions & PLATFORM_ACCESS_READ)
        mode |= R_OK;
    if (permissions & PLATFORM_ACCESS_WRITE)
        mode |= W_OK;
    // With neither permission bit set, F_OK tests mere existence.
    if (faccessat(AT_FDCWD, full, mode != 0 ? mode : F_OK, AT_EACCESS) != 0)
        return Links_Fail(errno);
    return 1;
}

int Platform_CreateSymlink(const char *linkPath, const char *targetPath) {
    if (linkPath == NULL || targetPath == NULL || targetPath[0] == 0)
        return Links_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    uint32_t error = 0;
    if (!File_CreateDirectory(linkPath, 1, &error)) {
        Debug_Printf("Error: Unable to create symlink parent directory [%s (%d)]\n", linkPath,
                     (int)error);
        return Links_FailWith(error);
    }
    char target[PATH_MAX];
    // Checked before the strcpy below; a length equal to the buffer size would leave no room for
    // the terminator.
    if (strlen(targetPath) >= sizeof(target))
        return Links_FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    strcpy(target, targetPath);
    for (char *p = target; *p != 0; p++)
        if (*p == '\\')
            *p = '/';
    if (symlink(target, linkPath) != 0) {
        // The errno is stored before the debug output, which could change it.
        Links_Fail(errno);
        Debug_Printf("Error: Unable to create symlink [%s (%d)]\n", linkPath,
                     (int)Platform_GetLastError());
        return 0;
    }
    return 1;
}

// out must have room for PLATFORM_SYMLINKSIZE bytes; it is left as an empty string on failure.
int Platform_GetSymlinkTarget(const char *path, char *out) {
    CLASS_CHECK_POINTER(out);
    out[0] = 0;
    struct stat st;
    if (path == NULL || lstat(path, &st) != 0) {
        Links_Fail(path == NULL ? EINVAL : errno);
        Debug_Printf("Error: Unable to open file to get symlink target [%s (%d)]\n",
                     path != NULL ? path : "", (int)Platform_GetLastError());
        return 0;
    }
    // Stays -1 when the path is not a link, which sends that case into the shared failure branch
    // below.
    ssize_t length = -1;
    if (!S_ISLNK(st.st_mode))
        Platform_SetLastError(LINKS_NOTREPARSEPOINT);
    else if ((length = readlink(path, out, PLATFORM_SYMLINKSIZE)) < 0)
        Links_Fail(errno);
    else if (length >= PLATFORM_SYMLINKSIZE)
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);  // a cut target names another
    // readlink cuts silently, so a completely filled buffer counts as too long. This also keeps
    // out[length] inside the buffer, as readlink adds no terminator.
    if (length < 0 || length >= PLATFORM_SYMLINKSIZE) {
        out[0] = 0;
        Debug_Printf("Error: Symlink device IO failed [%s (%d)]\n", path,
                     (int)Platform_GetLastError());
        return 0;
    }
    out[length] = 0;
    return 1;
}

int Platform_PathExists(const char *path) {
    struct stat st;
    if (path == NULL || path[0] == 0)
        return Links_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    // lstat does not follow a final link, so a link whose target is gone still exists here.
    if (lstat(path, &st) != 0)
        return Links_Fail(errno);
    return 1;
}

/* ---- Tree copies ----------------------------------------------------- */

static void Links_SetTimes(const char *path, const struct stat *st, int noFollow) {
    // utimensat expects access time first, then modification time.
    const struct timespec times[2] = {st->st_atim, st->st_mtim};
    utimensat(AT_FDCWD, path, times, noFollow ? AT_SYMLINK_NOFOLLOW : 0);  // best effort
}

// A link as a link with its own times.
static int Links_CopyLink(const char *from, const char *to, const struct stat *st, int replace) {
    char target[PATH_MAX];
    const ssize_t length = readlink(from, target, sizeof(target) - 1);
    if (length < 0)
        return Links_Fail(errno);
    target[length] = 0;
    // symlink does not overwrite an existing name, so the old entry has to go first; that there
    // was none is fine.
    if (replace && unlink(to) != 0 && errno != ENOENT)
        return Links_Fail(errno);
    if (symlink(target, to) != 0)
        return Links_Fail(errno);
    Links_SetTimes(to, st, 1);
    return 1;
}

static int Links_Join(char *out, const char *folder, const char *name) {
    // snprintf returns the length it needed, so a result of PATH_MAX or more means the path was
    // cut. out must hold PATH_MAX bytes.
    if (snprintf(out, PATH_MAX, "%s/%s", folder, name) >= PATH_MAX)
        return Links_FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return 1;
}

// One entry and, for a folder, everything below it. The folder's own mode
// and times are set once its contents are in (adding them changes them).
static int Links_CopyTree(const char *from, const char *to) {
    struct stat st;
    // lstat keeps links from being followed, so a link back to a parent folder cannot make the
    // recursion loop.
    if (lstat(from, &st) != 0)
        return Links_Fail(errno);
    if (S_ISLNK(st.st_mode))
        return Links_CopyLink(from, to, &st, 1);
    if (S_ISREG(st.st_mode))
        return Platform_CopyFile(from, to, 0);
    if (!S_ISDIR(st.st_mode)) {
        Debug_Printf("Not copied: neither file, folder nor link [%s]\n", from);
        // Sockets, pipes and devices count as done, so one of them does not stop the copy of the
        // rest.
        return 1;
    }
    // The owner gets full access while the folder is filled, even if the source folder is
    // read-only. An existing folder is accepted, which merges the copy into it.
    if (mkdir(to, 0700) != 0 && (errno != EEXIST || !File_IsDirectory(to)))
        return Links_Fail(errno);
    DIR *dir = opendir(from);
    if (dir == NULL)
        return Links_Fail(errno);
    int result = 1;
    struct dirent *item;
    // readdir returns NULL both at the end and on error, and errno alone tells them apart, so it
    // is cleared before each call.
    while (result && (errno = 0, item = readdir(dir)) != NULL) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        char childFrom[PATH_MAX], childTo[PATH_MAX];
        // Each level of depth holds two path buffers and an open directory handle until its
        // children are done.
        result = Links_Join(childFrom, from, item->d_name) &&
                 Links_Join(childTo, to, item->d_name) && Links_CopyTree(childFrom, childTo);
    }
    if (result && errno != 0)
        result = Links_Fail(errno);
    // Comes before the result check so that the handle is released on failure too.
    closedir(dir);
    if (!result)
        return 0;
    // The mask drops the file type bits but keeps setuid, setgid and sticky. Unlike mkdir, chmod
    // is not reduced by the umask.
    if (chmod(to, st.st_mode & 07777) != 0)
        return Links_Fail(errno);
    Links_SetTimes(to, &st, 0);
    return 1;
}

// The real target of a shell copy or move: target/<source's name> when the
// target is an existing folder. Refuses a target inside the source, which
// would copy itself without end.
static int Links_PrepareTarget(const char *source, const char *target, char *out) {
    char resolvedSource[PATH_MAX], parent[PATH_MAX], resolved[PATH_MAX];
    if (source == NULL || target == NULL || source[0] == 0 || target[0] == 0)
        return Links_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    // Fails when the source does not exist, and gives an absolute path without a trailing '/',
    // which the name and prefix steps below rely on.
    if (realpath(source, resolvedSource) == NULL)
        return Links_Fail(errno);
    if (File_IsDirectory(target)) {
        char name[PATH_MAX];
        snprintf(name, sizeof(name), "%s", resolvedSource);
        // The root has no last name to append to the target folder.
        if (strcmp(name, "/") == 0)
            return Links_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
        if (!Links_Join(out, target, strrchr(name, '/') + 1))
            return 0;
    } else if (snprintf(out, PATH_MAX, "%s", target) >= PATH_MAX) {
        return Links_FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    }
    // Resolve the nearest existing level of the target, so the check sees
    // through links, before anything is made.
    char probe[PATH_MAX];
    const char *rest = "";  // what is cut off out: empty or from a '/'
    strcpy(probe, out);
    // Cuts levels off probe until the rest of it resolves. For out "/x/new/deep" where just "/x"
    // exists, probe ends as "/x" and rest as "/new/deep". For a relative "new/deep" with nothing
    // there, rest becomes NULL and the whole of out is appended to the current folder.
    while (realpath(probe, resolved) == NULL) {
        if (errno != ENOENT)
            return Links_Fail(errno);
        char *slash = strrchr(probe, '/');
        if (slash == NULL) {  // relative, nothing of it there yet
            strcpy(probe, ".");
            rest = NULL;
        } else if (slash == probe) {
            strcpy(probe, "/");
            rest = out;
        } else {
            *slash = 0;
            rest = out + (slash - probe);
        }
        if (rest == NULL) {
            if (realpath(".", resolved) == NULL)
                return Links_Fail(errno);
            break;
        }
    }
    if (strcmp(resolved, "/") == 0)
        resolved[0] = 0;  // the rest brings its own '/'
    const size_t length = strlen(resolved);
    const char *tail = rest != NULL ? rest : out;
    // The 2 covers a possible '/' and the terminator.
    if (length + strlen(tail) + 2 > sizeof(resolved))
        return Links_FailWith(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    if (rest == NULL)
        strcat(resolved, "/");
    strcat(resolved, tail);
    const size_t sourceLength = strlen(resolvedSource);
    // The character after the prefix must end a path level: with source "/a/b", target "/a/b/c" is
    // refused but "/a/bc" is allowed. The source itself is refused as well, and for a source of
    // "/" every target is.
    if (strncmp(resolved, resolvedSource, sourceLength) == 0 &&
        (resolved[sourceLength] == '/' || resolved[sourceLength] == 0 ||
         strcmp(resolvedSource, "/") == 0)) {
        Debug_Printf("Error: Copy target is inside its source [%s, %s]\n", source, target);
        return Links_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    }
    // The target's folder must exist for the copy or rename.
    snprintf(parent, sizeof(parent), "%s", out);
    char *slash = strrchr(parent, '/');
    uint32_t error = 0;
    // A bare name or an entry directly under the root has no parent folder to make.
    if (slash != NULL && slash != parent) {
        *slash = 0;
        if (!File_IsDirectory(parent) && !File_CreateDirectoryTree(parent, 0, 0, &error))
            return Links_FailWith(error);
    }
    return 1;
}

// Entries copied before a failure are not removed again.
int Platform_ShellCopy(const char *source, const char *target) {
    char to[PATH_MAX];
    if (!Links_PrepareTarget(source, target, to))
        return 0;
    return Links_CopyTree(source, to);
}

int Platform_MoveDirectory(const char *source, const char *target) {
    char to[PATH_MAX];
    if (!Links_PrepareTarget(source, target, to))
        return 0;
    if (rename(source, to) == 0)
        return 1;
    // Just a move across file systems falls back to copying; other rename errors are final.
    if (errno != EXDEV)
        return Links_Fail(errno);
    uint32_t error = 0;
    if (!Links_CopyTree(source, to))
        return 0;
    // Runs after the copy has fully succeeded, so a failed copy leaves the source whole. If
    // erasing fails, the copy stays and 0 is returned.
    if (!File_EraseTree(source, 1, &error))
        return Links_FailWith(error);
    return 1;
}

int Platform_CopyLink(const char *from, const char *to) {
    struct stat st;
    if (from == NULL || to == NULL)
        return Links_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    if (lstat(from, &st) != 0)
        return Links_Fail(errno);
    if (!S_ISLNK(st.st_mode))
        return Links_FailWith(LINKS_NOTREPARSEPOINT);
    // Without replace, an existing target makes symlink fail, and the caller sees ALREADY_EXISTS.
    return Links_CopyLink(from, to, &st, 0);
}
