// registry-linux.cpp - the registry store's folders (platform/registry-os.h):
// hives under /var/lib/orb/registry and the user's ~/.config/orb/registry,
// key folders opened one component at a time with O_NOFOLLOW, the writers'
// flock, whole-file reads, listings, removal and POSIX access lists for
// group grants (our own encoding of the system.posix_acl_* attributes).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/core.h"
#include "core/sysfile.h"
#include "core/text.h"
#include "linux/platform-linux.h"
#include "platform/platform-os.h"
#include "platform/registry-os.h"
#include "platform/registry.h"

// Maps registry hives and keys onto folders: a key is a folder, its values are the file .values in
// it, and its subkeys are the folders whose names do not start with a dot. RegistryOS_OpenHive
// turns a class and view into an open folder descriptor, RegistryOS_OpenChild steps from there one
// name at a time, and reading, saving, locking, granting and removal work on such descriptors. The
// owner that OpenHive hands out must be passed on to OpenChild, Lock and WriteValues so that new
// entries get the right user. No function here takes the lock itself; a writer brackets its work
// with RegistryOS_Lock and RegistryOS_Unlock.
#define REGISTRYOS_PATHSIZE 4096

// Process-wide and unguarded, so set them before other threads open hives. RegistryOS_OpenHive
// looks at the first character only: 0 there selects the built-in location.
static char RegistryMachineRoot[REGISTRYOS_PATHSIZE] = "";
static char RegistryUserRoot[REGISTRYOS_PATHSIZE] = "";

void RegistryOS_SetHiveRoots(const char *machine, const char *user) {
    String_Copy(RegistryMachineRoot, machine != NULL ? machine : "", sizeof RegistryMachineRoot);
    String_Copy(RegistryUserRoot, user != NULL ? user : "", sizeof RegistryUserRoot);
}

// Returns 0 so that callers can fail in one expression, as in "return RegistryOS_FailErrno(...)"
// or "ok = test || RegistryOS_FailErrno(...)". The code is passed in because a close() before this
// call may change errno.
static int RegistryOS_FailErrno(int code, uint32_t *error) {
    // A link where a key folder should be is refused, never followed.
    *error = code == ELOOP ? PLATFORM_ERROR_ACCESS_DENIED : PlatformLinux_ErrorFromErrno(code, 0);
    Platform_SetLastError(*error);
    return 0;
}

static int RegistryOS_Fail(uint32_t code, uint32_t *error) {
    *error = code;
    Platform_SetLastError(code);
    return 0;
}

// The passwd home of uid, with no trailing '/'.
static int RegistryOS_GetHome(uid_t uid, char *out, gid_t *gid) {
    struct passwd entry, *found = NULL;
    char buffer[4096];
    // getpwuid_r also returns 0 when there is no such user, and only found stays NULL then.
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == NULL ||
        found->pw_dir == NULL || found->pw_dir[0] != '/')
        return 0;
    // The strings of the entry live in the local buffer, so the home has to be copied out before
    // returning.
    String_Copy(out, found->pw_dir, REGISTRYOS_PATHSIZE);
    *gid = found->pw_gid;
    return 1;
}

// Makes every missing folder of path (absolute) with mode, given to
// uid/gid when those are set; folders that exist stay as they are.
static int RegistryOS_MakeFolders(const char *path, mode_t mode, uid_t uid, gid_t gid,
                                  uint32_t *error) {
    char partial[REGISTRYOS_PATHSIZE];
    size_t length = strlen(path);
    // Starts at 1 to skip the leading '/', and runs up to the terminator so that the last
    // component is made too. For "/a/b", i = 2 makes "/a" and i = 4 makes "/a/b".
    for (size_t i = 1; i <= length; i++) {
        if (path[i] != '/' && path[i] != 0)
            continue;
        memcpy(partial, path, i);
        partial[i] = 0;
        if (mkdir(partial, mode) == 0) {
            chmod(partial, mode);  // whatever the umask took away
            // Only folders made by this call change hands; one that already existed took the
            // EEXIST way and keeps its owner and mode.
            if (uid != (uid_t)-1 && chown(partial, uid, gid) != 0)
                return RegistryOS_FailErrno(errno, error);
        } else if (errno != EEXIST) {
            return RegistryOS_FailErrno(errno, error);
        }
    }
    return 1;
}

int RegistryOS_OpenHive(uint32_t registryClass, uint32_t view, int32_t create, int32_t *folder,
                        uint32_t *owner, uint32_t *error) {
    *folder = SYSFILE_NONE;
    *owner = (uint32_t)-1;
    *error = 0;
    char path[REGISTRYOS_PATHSIZE];
    // The machine, root and config classes share this base folder and differ in the last
    // component, such as "machine64", "root32" or "config".
    const char *machine =
        RegistryMachineRoot[0] != 0 ? RegistryMachineRoot : "/var/lib/orb/registry";
    // Any view other than the 64-bit one counts as 32-bit. Only the machine and root classes use
    // it; config and user hives are one folder for both views.
    const char *bits = view == PLATFORM_REGISTRYVIEW_64 ? "64" : "32";
    mode_t mode = 0700;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    if (registryClass == PLATFORM_REGISTRYCLASS_MACHINE ||
        registryClass == PLATFORM_REGISTRYCLASS_ROOT) {
        String_Print(path, sizeof path, "%s/%s%s", machine,
                     registryClass == PLATFORM_REGISTRYCLASS_MACHINE ? "machine" : "root", bits);
        mode = 0755;
    } else if (registryClass == PLATFORM_REGISTRYCLASS_CONFIG) {
        String_Print(path, sizeof path, "%s/config", machine);
        mode = 0755;
    } else {
        // The user's own hive, or as root acting for the desktop user, that
        // user's (what root makes there becomes theirs).
        uint32_t desktop = 0;
        // uid stays -1 unless a desktop user is found, and that marks the plain case below:
        // nothing is chowned and *owner stays -1. Without a desktop user, the desktop class falls
        // back to the hive of the effective user.
        uid_t whose = geteuid();
        if (registryClass == PLATFORM_REGISTRYCLASS_DESKTOPUSER &&
            PlatformLinux_GetDesktopUser(&desktop))
            whose = uid = (uid_t)desktop;
        char home[REGISTRYOS_PATHSIZE];
        gid_t homeGroup = (gid_t)-1;
        // A root that was set stands in for the whole "home/.config/orb/registry" part, so no
        // passwd lookup is needed.
        if (RegistryUserRoot[0] != 0)
            String_Copy(home, RegistryUserRoot, sizeof home), homeGroup = getegid();
        else if (RegistryOS_GetHome(whose, home, &homeGroup))
            String_Append(home, "/.config/orb/registry", sizeof home);
        else
            return RegistryOS_Fail(PLATFORM_ERROR_PATH_NOT_FOUND, error);
        if (uid != (uid_t)-1)
            gid = homeGroup, *owner = (uint32_t)uid;
        // Under a set root both users would share one folder, so the desktop user's hive gets its
        // own name: root "/r" gives "/r/desktopuser" beside "/r/user". Otherwise their homes
        // already keep them apart.
        String_Print(path, sizeof path, "%s/%s", home,
                     uid != (uid_t)-1 && RegistryUserRoot[0] != 0 ? "desktopuser" : "user");
    }
    if (create && !RegistryOS_MakeFolders(path, mode, uid, gid, error))
        return 0;
    int handle = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return RegistryOS_FailErrno(errno, error);
    *folder = handle;
    return 1;
}

int RegistryOS_OpenChild(int32_t folder, const char *name, int32_t create, uint32_t owner,
                         int32_t *child, int32_t *created, uint32_t *error) {
    *child = SYSFILE_NONE;
    *error = 0;
    if (created != NULL)
        *created = 0;
    // O_NOFOLLOW with O_DIRECTORY lets only a real folder through; a link or a plain file of that
    // name is an error, and create does not replace it.
    int handle = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0 && errno == ENOENT && create) {
        // A new key takes its parent's mode (and so its hive's rights).
        struct stat parent;
        if (fstat(folder, &parent) != 0)
            return RegistryOS_FailErrno(errno, error);
        mode_t mode = parent.st_mode & 0777;
        // EEXIST is let through: another process made the folder since the first open, and the
        // second open picks it up.
        if (mkdirat(folder, name, mode) != 0 && errno != EEXIST)
            return RegistryOS_FailErrno(errno, error);
        handle = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (handle >= 0) {
            if (created != NULL)
                *created = 1;
            // mkdirat is subject to the umask: with a parent of 0755 and a umask of 077 the folder
            // starts as 0700, and this restores 0755. Working on the handle, not the name, changes
            // exactly the folder that was opened.
            if (fchmod(handle, mode) != 0 ||
                (owner != (uint32_t)-1 && fchown(handle, (uid_t)owner, parent.st_gid) != 0)) {
                int code = errno;
                close(handle);
                return RegistryOS_FailErrno(code, error);
            }
        }
    }
    if (handle < 0)
        return RegistryOS_FailErrno(errno, error);
    *child = handle;
    return 1;
}

int RegistryOS_CloseFolder(int32_t *folder) {
    return SysFile_Close(folder);
}

// A key without a .values file is a success with *exists 0 and *bytes NULL. Otherwise the caller
// owns *bytes, a block of *size + 1 bytes, and must free it with that size.
int RegistryOS_ReadValues(int32_t folder, uint8_t **bytes, uint32_t *size, int32_t *exists,
                          uint32_t *error) {
    *bytes = NULL;
    *size = 0;
    *exists = 0;
    *error = 0;
    int32_t handle = openat(folder, ".values", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return errno == ENOENT ? 1 : RegistryOS_FailErrno(errno, error);
    *exists = 1;
    struct stat info;
    int ok = fstat(handle, &info) == 0 || RegistryOS_FailErrno(errno, error);
    // The limit keeps length + 1 within int32_t for the allocation. The extra byte also means that
    // an empty file still asks for one byte, not zero.
    if (ok && (!S_ISREG(info.st_mode) || info.st_size >= 0x7ffffff0))
        ok = RegistryOS_Fail(REGISTRY_ERROR_CORRUPT, error);
    if (ok) {
        uint32_t length = (uint32_t)info.st_size, read = 0;
        *bytes = (uint8_t *)Memory_Alloc((int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        *size = length;
        ok = SysFile_ReadAt(handle, *bytes, length, 0, &read, error);
        // Fewer bytes than fstat promised means that the file shrank in between, so the content is
        // not handed out.
        if (ok && read != length)
            ok = RegistryOS_Fail(REGISTRY_ERROR_CORRUPT, error);
        if (!ok) {
            Memory_Free(*bytes, (int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
            *bytes = NULL;
            *size = 0;
        }
    }
    // The close may set the last error itself, so the code of an earlier failure is carried across
    // it.
    uint32_t kept = Platform_GetLastError();
    SysFile_Close(&handle);
    Platform_SetLastError(kept);
    return ok;
}

// The mode of a key's files: its folder's, without execute bits.
static mode_t RegistryOS_FileMode(int32_t folder) {
    struct stat info;
    if (fstat(folder, &info) != 0)
        return 0600;
    return info.st_mode & 0666;
}

int RegistryOS_WriteValues(int32_t folder, uint32_t owner, SafeSaveWriteFunction write,
                           void *context, uint32_t *error) {
    *error = 0;
    int32_t stage = 0;
    if (!File_SaveAtomicallyAt(folder, ".values", RegistryOS_FileMode(folder), owner, write,
                               context, &stage)) {
        *error = Platform_GetLastError();
        // Keeps a failure from reaching the caller with error code 0.
        if (*error == 0)
            *error = PLATFORM_ERROR_GEN_FAILURE;
        Platform_SetLastError(*error);
        return 0;
    }
    return 1;
}

// Waits without a time limit until it holds the exclusive lock. The flock belongs to this open of
// the file, so a second RegistryOS_Lock on the same folder waits even within one process.
int RegistryOS_Lock(int32_t folder, uint32_t owner, int32_t *lock, uint32_t *error) {
    *lock = SYSFILE_NONE;
    *error = 0;
    mode_t mode = RegistryOS_FileMode(folder);
    int handle = openat(folder, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (handle < 0)
        return RegistryOS_FailErrno(errno, error);
    // A .lock made by root for another user would keep that user from opening it for writing
    // later. Only a file still owned by root is handed over; one that has another owner is left
    // alone.
    if (owner != (uint32_t)-1 && geteuid() == 0) {
        struct stat info;
        if (fstat(handle, &info) == 0 && info.st_uid == 0 &&
            fchown(handle, (uid_t)owner, -1) != 0) {
            int code = errno;
            close(handle);
            return RegistryOS_FailErrno(code, error);
        }
    }
    int result;
    do {
        result = flock(handle, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int code = errno;
        close(handle);
        return RegistryOS_FailErrno(code, error);
    }
    *lock = handle;
    return 1;
}

int RegistryOS_Unlock(int32_t *lock) {
    return SysFile_Close(lock);  // closing drops the flock
}

// Calls visit for every entry of the folder; stops when it answers 0.
static int RegistryOS_List(int32_t folder,
                           int (*visit)(void *context, int32_t folder, const struct dirent *entry),
                           void *context, uint32_t *error) {
    // closedir closes the descriptor it was given, so the listing needs one of its own. Opening
    // "." anew, unlike dup, also gives it its own read position, so each listing starts at the
    // first entry.
    int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return RegistryOS_FailErrno(errno, error);
    DIR *listing = fdopendir(copy);
    if (listing == NULL) {
        int code = errno;
        close(copy);
        return RegistryOS_FailErrno(code, error);
    }
    const struct dirent *entry;
    while ((entry = readdir(listing)) != NULL)
        if (!visit(context, folder, entry))
            break;
    closedir(listing);
    // A visitor that stopped early gives 1 as well; it has to report its reason through context.
    return 1;
}

static int RegistryOS_IsKeyFolder(int32_t folder, const struct dirent *entry) {
    if (entry->d_name[0] == '.')  // ours, or left by a crashed writer
        return 0;
    // Some file systems do not fill in d_type, and only those need the extra stat. It does not
    // follow links, so a link to a folder is not a key on either path.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat info;
    return fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// readdir has no useful order, so every entry is compared and the smallest name so far is kept;
// answering 0 early could miss it.
static int RegistryOS_VisitFirst(void *context, int32_t folder, const struct dirent *entry) {
    char *first = (char *)context;
    if (RegistryOS_IsKeyFolder(folder, entry) &&
        (first[0] == 0 || Platform_CompareListingNames(entry->d_name, first) < 0))
        String_Copy(first, entry->d_name, REGISTRY_MAXCOMPONENTLENGTH + 1);
    return 1;
}

// name must hold REGISTRY_MAXCOMPONENTLENGTH + 1 bytes. A key without subkeys returns 0 too, so
// *error has to tell it from a failed listing.
int RegistryOS_FirstChild(int32_t folder, char *name, uint32_t *error) {
    name[0] = 0;
    *error = 0;
    if (!RegistryOS_List(folder, RegistryOS_VisitFirst, name, error))
        return 0;
    if (name[0] == 0)
        return RegistryOS_Fail(259, error);
    return 1;
}

// Removes only dot entries, such as .values, .lock and a writer's leftovers. Other names stay and
// make the later folder removal fail. The first errno goes into *failed and ends the listing.
static int RegistryOS_VisitRemove(void *context, int32_t folder, const struct dirent *entry) {
    int *failed = (int *)context;
    if (entry->d_name[0] != '.' || strcmp(entry->d_name, ".") == 0 ||
        strcmp(entry->d_name, "..") == 0)
        return 1;
    if (unlinkat(folder, entry->d_name, 0) != 0 && errno != ENOENT)
        *failed = errno;
    return *failed == 0;
}

int RegistryOS_RemoveChild(int32_t folder, const char *name, uint32_t *error) {
    *error = 0;
    int32_t child = SYSFILE_NONE;
    if (!RegistryOS_OpenChild(folder, name, 0, (uint32_t)-1, &child, NULL, error))
        return 0;
    char first[REGISTRY_MAXCOMPONENTLENGTH + 1];
    int ok = 1;
    // Success is the refusal here: a first child means that the key still has subkeys, and nothing
    // has been deleted yet.
    if (RegistryOS_FirstChild(child, first, error))
        ok = RegistryOS_Fail(PLATFORM_ERROR_DIR_NOT_EMPTY, error);
    int failed = 0;
    if (ok && !RegistryOS_List(child, RegistryOS_VisitRemove, &failed, error))
        ok = 0;
    SysFile_Close(&child);
    if (ok && failed != 0)
        ok = RegistryOS_FailErrno(failed, error);
    // Works only on an empty folder, so a subkey added after the check above makes this fail and
    // is not lost.
    if (ok && unlinkat(folder, name, AT_REMOVEDIR) != 0)
        ok = RegistryOS_FailErrno(errno, error);
    return ok;
}

// ---------------------------------------------------------------------------
// Grants

int RegistryOS_Grant(int32_t folder, const PlatformSecurityDescriptor *descriptor,
                     uint32_t *error) {
    *error = 0;
    // Covers this key only, not its subkeys. The two files get the same grant because access to a
    // folder does not give access to the content of its files. What was already granted stays if a
    // later step fails.
    if (!PlatformOS_GrantObject(folder, descriptor, error))
        return 0;
    static const char *const kFiles[] = {".values", ".lock"};
    for (const char *name : kFiles) {
        int handle = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0) {
            // A key that was never saved or locked lacks these files, which is no failure.
            if (errno == ENOENT)
                continue;
            return RegistryOS_FailErrno(errno, error);
        }
        int ok = PlatformOS_GrantObject(handle, descriptor, error);
        close(handle);
        if (!ok)
            return 0;
    }
    return 1;
}
