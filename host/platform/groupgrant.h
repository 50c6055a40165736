// groupgrant.h - a grant of all rights to a group of users, named by a
// well-known group, which registry keys (and files) are given so that a
// later run as another user may change what this one created.
//
// Here a grant is a POSIX access list: "Every" and "Authenticated" open
// the object to every user (the "other" entry), "Users" to the group
// users, "Administrators" to the group sudo; directories also get the
// grant as their default list, so what is created inside inherits it. The
// owner's entries stay. The name is matched as a prefix of the argument,
// ignoring ASCII case, so "everyone" and "Authenticated Users" match and
// "Admins" does not.
// Owner: the creator (PlatformSecurity_Delete). Threads: any.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define PLATFORMSECURITY_MAGIC 0x3934b7a7u

// Who a grant opens an object to.
enum {
    PLATFORMSECURITY_OTHERS = 1,  // every user of the system
    PLATFORMSECURITY_GROUP = 2    // the members of the group GroupName
};

// The descriptor an object is given (the system side applies it).
typedef struct PlatformSecurityDescriptor {
    uint32_t Kind;         // PLATFORMSECURITY_*
    char GroupName[32];    // the system's group for PLATFORMSECURITY_GROUP
    uint32_t Permissions;  // rwx bits granted (07)
} PlatformSecurityDescriptor;

typedef struct PlatformSecurity {
    ClassHeader Class;
    PlatformSecurityDescriptor Descriptor;
} PlatformSecurity;

// 1 with a new grant; 0 and *security NULL when the name is none of the
// four. The name and out pointer must not be NULL.
int Platform_SecurityCreateForGroup(const char *group, PlatformSecurity **security);
// 1 when the descriptor is not NULL.
int Platform_SecurityGetDescriptor(PlatformSecurity *security,
                                   const PlatformSecurityDescriptor **descriptor);
// Frees the grant and clears the caller's pointer; always 1.
int Platform_SecurityDelete(PlatformSecurity **security);
