// groupgrant.cpp - the well-known group names and the grants they stand
// for (groupgrant.h); the system side applies them.
#include "platform/groupgrant.h"

#include "core/core.h"
#include "core/text.h"

// One row maps a name prefix to a grant; GroupName is empty for PLATFORMSECURITY_OTHERS, which
// needs no group.
typedef struct GroupGrantRow {
    const char *Prefix;
    uint32_t Kind;
    const char *GroupName;
} GroupGrantRow;

// Matched in this order, as a prefix of the caller's name.
static const GroupGrantRow GroupGrantTable[] = {
    {"Every", PLATFORMSECURITY_OTHERS, ""},
    {"Users", PLATFORMSECURITY_GROUP, "users"},
    {"Administrators", PLATFORMSECURITY_GROUP, "sudo"},
    {"Authenticated", PLATFORMSECURITY_OTHERS, ""},
};

// The first row whose Prefix begins group wins, so "Users2" also gets the group users. No prefix
// in the table begins another, so the order decides nothing today; a new shorter prefix placed
// above a longer one would hide it. An unknown name answers 0 before anything is allocated.
int Platform_SecurityCreateForGroup(const char *group, PlatformSecurity **security) {
    CLASS_CHECK_POINTER(group);
    CLASS_CHECK_OUT(security);
    *security = NULL;
    for (const GroupGrantRow &row : GroupGrantTable) {
        if (!String_StartsWithNoCase(group, row.Prefix))
            continue;
        PlatformSecurity *made = (PlatformSecurity *)Memory_Alloc(sizeof(PlatformSecurity),
                                                                  MEMORY_HEAP, __FILE__, __LINE__);
        made->Class.Magic = PLATFORMSECURITY_MAGIC;
        made->Descriptor.Kind = row.Kind;
        String_Copy(made->Descriptor.GroupName, row.GroupName, sizeof made->Descriptor.GroupName);
        made->Descriptor.Permissions = 07;
        *security = made;
        return 1;
    }
    return 0;
}

// The descriptor lies inside the grant and is not a copy: it must not be freed by itself or used
// after Platform_SecurityDelete.
int Platform_SecurityGetDescriptor(PlatformSecurity *security,
                                   const PlatformSecurityDescriptor **descriptor) {
    CLASS_CHECK(security, PLATFORMSECURITY_MAGIC);
    CLASS_CHECK_OUT(descriptor);
    *descriptor = &security->Descriptor;
    return 1;
}

// Magic is cleared while the memory is still owned, and the size given to Memory_Free matches the
// one allocated in Platform_SecurityCreateForGroup.
int Platform_SecurityDelete(PlatformSecurity **security) {
    CLASS_CHECK_HANDLE(security, PLATFORMSECURITY_MAGIC);
    (*security)->Class.Magic = 0;
    Memory_Free(*security, sizeof(PlatformSecurity), MEMORY_HEAP, __FILE__, __LINE__);
    *security = NULL;
    return 1;
}
