// groupgrant-linux.cpp - applying a group grant to one object: a POSIX
// access list (our own encoding of the system.posix_acl_* attributes), or
// the group and mode bits where the file system keeps no lists. Shared by
// registry keys and files.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/core.h"
#include "linux/system-linux.h"
#include "platform/platform-os.h"
#include "platform/platform.h"

static int Grant_FailErrno(int code, uint32_t *error) {
    // A link where the object should be is refused, never followed.
    *error = code == ELOOP ? PLATFORM_ERROR_ACCESS_DENIED : PlatformLinux_ErrorFromErrno(code, 0);
    Platform_SetLastError(*error);
    return 0;
}

// The attribute's layout: a version, then entries of tag, permissions, id.
#define GRANT_ACLVERSION 2
#define GRANT_ACLUSEROBJ 0x01
#define GRANT_ACLGROUPOBJ 0x04
#define GRANT_ACLGROUP 0x08
#define GRANT_ACLMASK 0x10
#define GRANT_ACLOTHER 0x20
#define GRANT_ACLNOID 0xffffffffu

typedef struct GrantAcl {
    uint8_t Bytes[4 + 5 * 8];
    size_t Size;
} GrantAcl;

static void GrantAcl_Put(GrantAcl *acl, uint16_t tag, uint32_t permissions, uint32_t id) {
    uint8_t *entry = acl->Bytes + acl->Size;
    entry[0] = (uint8_t)tag, entry[1] = (uint8_t)(tag >> 8);
    entry[2] = (uint8_t)permissions, entry[3] = 0;
    for (int i = 0; i < 4; i++) entry[4 + i] = (uint8_t)(id >> (8 * i));
    acl->Size += 8;
}

// Owner and owning group keep their bits; the grant adds the group (with
// a mask) or opens the entry of everyone else.
static void GrantAcl_Build(GrantAcl *acl, mode_t mode, const PlatformSecurityDescriptor *descriptor,
                           gid_t gid) {
    uint32_t grant = descriptor->Permissions & 07;
    acl->Size = 4;
    memset(acl->Bytes, 0, 4);
    acl->Bytes[0] = GRANT_ACLVERSION;
    GrantAcl_Put(acl, GRANT_ACLUSEROBJ, (mode >> 6) & 07, GRANT_ACLNOID);
    GrantAcl_Put(acl, GRANT_ACLGROUPOBJ, (mode >> 3) & 07, GRANT_ACLNOID);
    if (descriptor->Kind == PLATFORMSECURITY_GROUP) {
        GrantAcl_Put(acl, GRANT_ACLGROUP, grant, (uint32_t)gid);
        GrantAcl_Put(acl, GRANT_ACLMASK, 07, GRANT_ACLNOID);
        GrantAcl_Put(acl, GRANT_ACLOTHER, mode & 07, GRANT_ACLNOID);
    } else {
        GrantAcl_Put(acl, GRANT_ACLOTHER, grant, GRANT_ACLNOID);
    }
}

// One object: its access list (and the default list of a folder); where
// the file system has no lists, the group and mode bits instead.
static int Grant_One(int handle, const PlatformSecurityDescriptor *descriptor, gid_t gid,
                     uint32_t *error) {
    struct stat info;
    if (fstat(handle, &info) != 0)
        return Grant_FailErrno(errno, error);
    GrantAcl acl;
    GrantAcl_Build(&acl, info.st_mode, descriptor, gid);
    int result = fsetxattr(handle, "system.posix_acl_access", acl.Bytes, acl.Size, 0);
    if (result == 0 && S_ISDIR(info.st_mode))
        result = fsetxattr(handle, "system.posix_acl_default", acl.Bytes, acl.Size, 0);
    if (result == 0)
        return 1;
    if (errno != ENOTSUP && errno != EOPNOTSUPP)
        return Grant_FailErrno(errno, error);
    Debug_Printf("No access lists on this file system: group and mode bits instead\n");
    mode_t bits = info.st_mode & 07777;
    if (descriptor->Kind == PLATFORMSECURITY_GROUP) {
        if (fchown(handle, (uid_t)-1, gid) != 0)
            return Grant_FailErrno(errno, error);
        bits |= (mode_t)((descriptor->Permissions & 07) << 3);
        if (S_ISDIR(info.st_mode))
            bits |= S_ISGID;  // new entries inherit the group
    } else {
        bits |= (mode_t)(descriptor->Permissions & 07);
    }
    return fchmod(handle, bits) == 0 || Grant_FailErrno(errno, error);
}

int PlatformOS_GrantObject(int32_t handle, const PlatformSecurityDescriptor *descriptor,
                           uint32_t *error) {
    CLASS_CHECK_POINTER(descriptor);
    CLASS_CHECK_POINTER(error);
    *error = 0;
    gid_t gid = (gid_t)-1;
    if (descriptor->Kind == PLATFORMSECURITY_GROUP) {
        struct group entry, *found = NULL;
        char buffer[4096];
        if (getgrnam_r(descriptor->GroupName, &entry, buffer, sizeof buffer, &found) != 0 ||
            found == NULL) {
            Debug_Printf("No group '%s' on this system\n", descriptor->GroupName);
            *error = PLATFORM_ERROR_INVALID_PARAMETER;
            Platform_SetLastError(*error);
            return 0;
        }
        gid = found->gr_gid;
    }
    return Grant_One(handle, descriptor, gid, error);
}

int PlatformOS_GrantPath(const char *path, const PlatformSecurityDescriptor *descriptor,
                         uint32_t *error) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(error);
    const int handle = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return Grant_FailErrno(errno, error);
    const int result = PlatformOS_GrantObject(handle, descriptor, error);
    close(handle);
    return result;
}
