// pathguard.cpp - the protected folders of tree erases.
#include "platform/pathguard.h"

#include "core/core.h"
#include "core/text.h"
#include "platform/path.h"
#include "platform/platform.h"

// Normalised with a trailing '/', so a prefix test stops at whole names
// ("/home/a/" is no ancestor of "/home/ab/").
static int PathGuard_Normalize(const char *path, char *out) {
    if (!Path_Expand(path, out, PATH_CAPACITY) || out[0] != '/')
        return 0;
    // A leading "//" survives normalising (a network prefix elsewhere); here
    // it is the root.
    while (out[1] == '/')
        String_RemoveStart(out, 1);
    return Path_Normalize(out, PATH_CAPACITY, 1, '/');
}

// 1 when candidate is the folder kept or one above it.
static int PathGuard_Covers(const char *candidate, const char *kept) {
    char normalised[PATH_CAPACITY];
    if (!PathGuard_Normalize(kept, normalised))
        return 1;
    return String_StartsWith(normalised, candidate);
}

int Path_IsProtectedDirectory(const char *path) {
    CLASS_CHECK_POINTER(path);
    char candidate[PATH_CAPACITY];
    if (!PathGuard_Normalize(path, candidate))
        return 1;
    if (String_Equals(candidate, "/"))
        return 1;
    char folder[PATH_CAPACITY];
    if (!Platform_GetSpecialFolder(PLATFORM_FOLDER_USERHOME, folder, sizeof(folder)) ||
        PathGuard_Covers(candidate, folder))
        return 1;
    if (!Platform_GetModuleDirectory(0, folder, sizeof(folder)) ||
        PathGuard_Covers(candidate, folder))
        return 1;
    return 0;
}
