// registryaccess.cpp - registry access by class and view names, confined
// to the whitelist of key paths (registry.h). The whitelist holds
// "<class>\<path>\" texts; a key is allowed when its own text, built and
// checked the same way, begins with an entry (ASCII case ignored). Both
// ends go through Registry_CheckPath, so no "..", "." or empty component
// is ever authorised and then opened as something else.
#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "platform/registry.h"

// Turns view and class names into numbers, checks a key path against the whitelist, and passes
// allowed requests to the Platform_Registry primitives. Opening, creating and deleting keys are
// authorised by path; functions taking an open key rely on the check made when it was opened and
// look at no whitelist again. The by-name functions at the end chain these steps, from names to
// open key to typed value to close. Shared state is one whitelist object and one hook.
// Registry_Init must run before entries are added, and while the whitelist is absent requests are
// refused unless the hook switches checking off.
#define REGISTRY_WHITELISTMAX 256

// Entries have a fixed width, so one list takes 256 * 320 = 81,920 bytes of text. Slots 0 to Count
// - 1 are in use; entries are only appended, never removed one by one.
typedef struct RegistryWhitelistList {
    int32_t Count;
    char Paths[REGISTRY_WHITELISTMAX][REGISTRY_PATHSIZE];
} RegistryWhitelistList;

// A path sits in the list for the access it grants. The read-write list serves reads too, so a
// path needed for both is added there only.
typedef struct RegistryWhitelist {
    ClassHeader Class;
    RegistryWhitelistList ReadOnlyPaths;
    RegistryWhitelistList ReadWritePaths;
} RegistryWhitelist;

// NULL before Registry_Init and after Registry_Deinit; the functions below test for this.
static RegistryWhitelist *GlobalRegistryWhitelist = NULL;
static RegistryEnabledFunction RegistryEnabled = NULL;

// Indexed by PlatformRegistryClass, so the order must follow the enum. The same words are the
// first component of whitelist entries, so renaming one stops existing entries from matching.
// Class 7 has no name here and cannot be reached by name.
static const char *const kRegistryClassNames[] = {"unknown", "user",   "performance", "machine",
                                                  "root",    "config", "desktopuser"};
// Indexed by PlatformRegistryView; the loop bound in Registry_ViewFromName must match the number
// of names.
static const char *const kRegistryViewNames[] = {"default", "32", "64"};

void Registry_SetEnabledFunction(RegistryEnabledFunction function) {
    RegistryEnabled = function;
}

// A second call without a Registry_Deinit between answers 0 and keeps the existing whitelist with
// its entries.
int Registry_Init(void) {
    if (GlobalRegistryWhitelist != NULL)
        return 0;
    GlobalRegistryWhitelist = (RegistryWhitelist *)Memory_Alloc(sizeof(RegistryWhitelist),
                                                                MEMORY_HEAP, __FILE__, __LINE__);
    GlobalRegistryWhitelist->Class.Magic = REGISTRYWHITELIST_MAGIC;
    return 1;
}

// Succeeds also when there is nothing to free. Afterwards Registry_Init can start again, and
// entries have to be added anew.
int Registry_Deinit(void) {
    if (GlobalRegistryWhitelist == NULL)
        return 1;
    CLASS_CHECK(GlobalRegistryWhitelist, REGISTRYWHITELIST_MAGIC);
    // Cleared before the memory is given back, so that a stale pointer does not still carry a
    // valid magic.
    GlobalRegistryWhitelist->Class.Magic = 0;
    Memory_Free(GlobalRegistryWhitelist, sizeof(RegistryWhitelist), MEMORY_HEAP, __FILE__,
                __LINE__);
    GlobalRegistryWhitelist = NULL;
    return 1;
}

const char *Registry_ClassToName(uint32_t registryClass) {
    // The table ends at desktopuser (6), so a higher class would index past it.
    CORE_ASSERT(registryClass <= PLATFORM_REGISTRYCLASS_DESKTOPUSER,
                "Registry class out side of range");
    return kRegistryClassNames[registryClass];
}

uint32_t Registry_ClassFromName(const char *name) {
    CLASS_CHECK_POINTER(name);
    // Starts at 1: the text "unknown" gives the same 0 as a name that is not listed, and
    // Registry_FromNames treats both as an error.
    for (uint32_t i = 1; i <= PLATFORM_REGISTRYCLASS_DESKTOPUSER; i++)
        if (String_EqualsNoCase(name, kRegistryClassNames[i]))
            return i;
    return PLATFORM_REGISTRYCLASS_UNKNOWN;
}

uint32_t Registry_ViewFromName(const char *name) {
    CLASS_CHECK_POINTER(name);
    for (uint32_t i = 0; i < 3; i++)
        if (String_EqualsNoCase(name, kRegistryViewNames[i]))
            return i;
    // Unlike a class name, an unrecognised view name is no error: "64" gives 2, while "x64"
    // quietly gives the default view.
    return PLATFORM_REGISTRYVIEW_DEFAULT;
}

// "<prefix>\<path>\" with the path checked; 0 (87, 206) when it is not a
// key path.
static int Registry_BuildWhitelistText(const char *prefix, const char *path, char *out) {
    // Works on a copy without the outer '\' characters, so "\Software\Orb\" and "Software\Orb"
    // build the same text.
    char clean[REGISTRY_PATHSIZE];
    if (!Registry_CheckPath(path, clean, sizeof clean))
        return 0;
    // The closing '\' makes the prefix match stop at whole components: the entry
    // "user\Software\Orb\" covers "user\Software\Orb\Cache\" but not "user\Software\Orbit\". An
    // empty path gets no second one, so the class alone becomes "user\", which is a prefix of
    // every path in that class.
    const char *separator = clean[0] != 0 ? "\\" : "";
    // The sum leaves out the terminator, so 319 characters are the most that fit. A longer text
    // must fail rather than be cut, as a shortened entry would cover more keys than the one asked
    // for.
    if (strlen(prefix) + 1 + strlen(clean) + strlen(separator) >= REGISTRY_PATHSIZE) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    String_Print(out, REGISTRY_PATHSIZE, "%s\\%s%s", prefix, clean, separator);
    return 1;
}

// Takes "<class>\<path>" or a class name alone, which opens the whole class. Adding an entry twice
// succeeds without using a second slot, even when the list is full.
int Registry_AddWhitelistPath(int32_t readWrite, const char *path) {
    CLASS_CHECK_POINTER(path);
    if (GlobalRegistryWhitelist == NULL)
        return 0;
    // The entry's first component is the class name; the rest is a key path.
    char entry[REGISTRY_PATHSIZE];
    const char *slash = strchr(path, '\\');
    char prefix[REGISTRY_PATHSIZE];
    // The size counts the terminator: in "machine\Software" the '\' is at 7, so 8 bytes hold
    // "machine". The rest is passed on from the '\' itself, which Registry_CheckPath drops as the
    // leading one. A path that starts with '\' has an empty class and is refused.
    String_Copy(prefix, path, slash != NULL ? (int32_t)(slash - path) + 1 : REGISTRY_PATHSIZE);
    if (prefix[0] == 0 || !Registry_BuildWhitelistText(prefix, slash != NULL ? slash : "", entry)) {
        Debug_Printf("Invalid registry whitelist path (%s)\n", path);
        return 0;
    }
    // Just the value 1 gives write access; any other value lands in the read-only list.
    RegistryWhitelistList *list = readWrite == 1 ? &GlobalRegistryWhitelist->ReadWritePaths
                                                 : &GlobalRegistryWhitelist->ReadOnlyPaths;
    int32_t found = 0;
    for (int32_t i = 0; i < list->Count && !found; i++)
        found = String_EqualsNoCase(list->Paths[i], entry);
    if (!found && list->Count == REGISTRY_WHITELISTMAX) {
        Debug_Printf("Registry whitelist is full (%s)\n", entry);
        return 0;
    }
    if (!found)
        String_Copy(list->Paths[list->Count++], entry, REGISTRY_PATHSIZE);
    Debug_Printf("Added %s registry path to whitelist (%s)\n",
                 readWrite == 1 ? "read write" : "read only", entry);
    return 1;
}

// The entry has to be a prefix of the text, not the reverse: an entry for a subkey gives no access
// to its parent.
static int Registry_ListAllows(const RegistryWhitelistList *list, const char *text) {
    for (int32_t i = 0; i < list->Count; i++)
        if (String_StartsWithNoCase(text, list->Paths[i]))
            return 1;
    return 0;
}

// Answers 1 when the access is allowed. A read passes with an entry in either list, a write (1)
// needs one in the read-write list. A NULL path stands for the root of the class.
int32_t Registry_Authorize(int32_t write, uint32_t registryClass, const char *path) {
    if (path == NULL)
        path = "";
    // Comes before the other tests, so with the checks switched off even a missing whitelist or a
    // malformed path passes here.
    if (RegistryEnabled != NULL && RegistryEnabled() == 0) {
        Debug_Printf("Skipping registry authentication (%d) (%d) (%s)\n", (int)write,
                     (int)registryClass, path);
        return 1;
    }
    if (GlobalRegistryWhitelist == NULL)
        return 0;
    char text[REGISTRY_PATHSIZE];
    // Does not use Registry_ClassToName, whose assertion would trip on a class over 6. Such
    // classes and class 0 are matched as "unknown\...", so a "user\" entry does not admit them.
    const char *name = registryClass <= PLATFORM_REGISTRYCLASS_DESKTOPUSER
                           ? kRegistryClassNames[registryClass]
                           : "unknown";
    // The last error is left as the path check set it (87 or 206), so a malformed path can be told
    // from one that is merely not listed.
    if (!Registry_BuildWhitelistText(name, path, text)) {
        Debug_Printf("Registry path refused (%d) (%s) [LE: %d]\n", (int)write, path,
                     (int)Platform_GetLastError());
        return 0;
    }
    if (Registry_ListAllows(&GlobalRegistryWhitelist->ReadWritePaths, text))
        return 1;
    if (write != 1 && Registry_ListAllows(&GlobalRegistryWhitelist->ReadOnlyPaths, text))
        return 1;
    Debug_Printf("Registry path not found in whitelist (%d) (%s)\n", (int)write, text);
    // Set after the log line, so that logging cannot replace the code the caller reads.
    Platform_SetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    return 0;
}

// ---------------------------------------------------------------------------
// Keys

static int Registry_Refused(PlatformRegistryKey **key) {
    // Gives the caller a NULL key after a refusal, which Registry_CloseKey accepts, so clean-up
    // code need not know how far the opening came.
    CLASS_CHECK_OUT(key);
    *key = NULL;
    return 0;
}

int Registry_OpenKeyForRead(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                            const char *path) {
    if (!Registry_Authorize(0, registryClass, path))
        return Registry_Refused(key);
    return Platform_RegistryOpenKey(key, view, registryClass, path, PLATFORM_REGISTRYMODE_READ);
}

int Registry_OpenKeyForWrite(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                             const char *path) {
    if (!Registry_Authorize(1, registryClass, path))
        return Registry_Refused(key);
    return Platform_RegistryOpenKey(key, view, registryClass, path, PLATFORM_REGISTRYMODE_ALL);
}

int Registry_CreateAndOpenKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                              const char *path) {
    if (!Registry_Authorize(1, registryClass, path))
        return Registry_Refused(key);
    return Platform_RegistryCreateKey(key, view, registryClass, path);
}

// The first check needs only read access, but both ways on need write access. When the key exists
// and cannot be opened for writing, creation is not tried.
int Registry_OpenOrCreateKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                             const char *path) {
    if (Registry_CheckKey(view, registryClass, path)) {
        if (Registry_OpenKeyForWrite(key, view, registryClass, path))
            return 1;
        Debug_Printf("Unable to open key '%s'\n", path);
        return 0;
    }
    if (Registry_CreateAndOpenKey(key, view, registryClass, path))
        return 1;
    Debug_Printf("Unable to create key '%s'\n", path);
    return 0;
}

int Registry_CloseKey(PlatformRegistryKey **key) {
    CLASS_CHECK_OUT(key);
    // Lets callers close unconditionally, also after an opening that failed and left NULL.
    if (*key == NULL)
        return 1;
    return Platform_RegistryCloseKey(key);
}

// Tests by really opening the key for reading, so 0 can mean absent, refused by the whitelist or
// unreadable.
int Registry_CheckKey(uint32_t view, uint32_t registryClass, const char *path) {
    PlatformRegistryKey *key = NULL;
    if (!Registry_OpenKeyForRead(&key, view, registryClass, path))
        return 0;
    Platform_RegistryCloseKey(&key);
    return 1;
}

int Registry_DeleteKeyTree(uint32_t view, uint32_t registryClass, const char *path) {
    CLASS_CHECK_POINTER(path);
    // Authorises the key to be deleted, not its parent. With the sole entry
    // "machine\Software\Orb\", deleting "Software\Orb" must open "Software", which the whitelist
    // would refuse; that is why the parent is opened below through the platform call.
    if (!Registry_Authorize(1, registryClass, path))
        return 0;
    char clean[REGISTRY_PATHSIZE];
    // An empty path names the class root, which has no parent to delete it from, so a whole hive
    // cannot be removed this way.
    if (!Registry_CheckPath(path, clean, sizeof clean) || clean[0] == 0)
        return 0;
    // Splits at the last '\': "Software\Orb\Cache" becomes parent "Software\Orb" and component
    // "Cache". A path without one, such as "Orb", is deleted from the class root.
    char *last = strrchr(clean, '\\');
    const char *component = clean;
    const char *parentPath = "";
    if (last != NULL) {
        *last = 0;
        parentPath = clean;
        component = last + 1;
    }
    PlatformRegistryKey *parent = NULL;
    if (!Platform_RegistryOpenKey(&parent, view, registryClass, parentPath,
                                  PLATFORM_REGISTRYMODE_ALL))
        return 0;
    int ok = Platform_RegistryDeleteKeyTree(parent, component);
    // Closing the parent may change the thread's last error, so the code left by the deletion is
    // saved and put back.
    uint32_t kept = Platform_GetLastError();
    Platform_RegistryCloseKey(&parent);
    Platform_SetLastError(kept);
    return ok;
}

int Registry_SetKeySecurity(PlatformRegistryKey *key, const char *group) {
    return Platform_RegistrySetKeySecurity(key, group);
}

// ---------------------------------------------------------------------------
// Values on an open key: a get succeeds only for a value of its own type.

static int Registry_GetTyped(PlatformRegistryKey *key, uint32_t type, const char *name, void *out,
                             uint32_t capacity) {
    uint32_t stored = 0, size = 0;
    if (!Platform_RegistryGetValueType(key, name, &stored))
        return 0;
    // Platform_RegistryGetValue lets one string type pass for another and one non-string type for
    // another. This stricter test keeps, for example, a QWORD from being read as a DWORD, and lets
    // the by-name readers try types in turn.
    if (stored != type) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A number must fill its whole width.
    return Platform_RegistryGetValue(key, type, name, out, capacity, &size) &&
           (Platform_RegistryIsStringType(type) || size == capacity);
}

int Registry_SetKeyString(PlatformRegistryKey *key, const char *name, const char *text) {
    return Platform_RegistrySetValue(key, REGISTRY_TYPE_SZ, name, text, 0);
}

int Registry_GetKeyString(PlatformRegistryKey *key, const char *name, char *out,
                          uint32_t capacity) {
    return Registry_GetTyped(key, REGISTRY_TYPE_SZ, name, out, capacity);
}

int Registry_GetKeyExpandString(PlatformRegistryKey *key, const char *name, char *out,
                                uint32_t capacity) {
    return Registry_GetTyped(key, REGISTRY_TYPE_EXPAND_SZ, name, out, capacity);
}

int Registry_GetKeyMultiString(PlatformRegistryKey *key, const char *name, char *out,
                               uint32_t capacity) {
    return Registry_GetTyped(key, REGISTRY_TYPE_MULTI_SZ, name, out, capacity);
}

// Numbers are stored little-endian, as on the system they come from.
static void Registry_PutNumber(uint8_t *data, uint64_t value, int32_t bytes) {
    for (int32_t i = 0; i < bytes; i++) data[i] = (uint8_t)(value >> (8 * i));
}

static int Registry_GetNumber(PlatformRegistryKey *key, uint32_t type, const char *name,
                              uint64_t *value, int32_t bytes) {
    CLASS_CHECK_OUT(value);
    // Room for the widest number; bytes is 4 or 8 in the calls below. The exact size test in
    // Registry_GetTyped ensures that the loop reads no byte left unset by a short value.
    uint8_t data[8];
    if (!Registry_GetTyped(key, type, name, data, (uint32_t)bytes))
        return 0;
    *value = 0;
    // Goes from the highest byte down, undoing Registry_PutNumber: 78 56 34 12 is taken as 12,
    // 1234, 123456, 12345678 (hex).
    for (int32_t i = bytes - 1; i >= 0; i--) *value = (*value << 8) | data[i];
    return 1;
}

int Registry_SetKeyInt32(PlatformRegistryKey *key, const char *name, uint32_t value) {
    uint8_t data[4];
    Registry_PutNumber(data, value, 4);
    return Platform_RegistrySetValue(key, REGISTRY_TYPE_DWORD, name, data, sizeof data);
}

int Registry_GetKeyInt32(PlatformRegistryKey *key, const char *name, uint32_t *value) {
    CLASS_CHECK_OUT(value);
    // Registry_GetNumber writes 64 bits, so the value goes through a wide local rather than into
    // the caller's 32-bit variable.
    uint64_t wide = 0;
    if (!Registry_GetNumber(key, REGISTRY_TYPE_DWORD, name, &wide, 4))
        return 0;
    *value = (uint32_t)wide;
    return 1;
}

int Registry_SetKeyInt64(PlatformRegistryKey *key, const char *name, uint64_t value) {
    uint8_t data[8];
    Registry_PutNumber(data, value, 8);
    return Platform_RegistrySetValue(key, REGISTRY_TYPE_QWORD, name, data, sizeof data);
}

int Registry_GetKeyInt64(PlatformRegistryKey *key, const char *name, uint64_t *value) {
    return Registry_GetNumber(key, REGISTRY_TYPE_QWORD, name, value, 8);
}

int Registry_DeleteKeyValue(PlatformRegistryKey *key, const char *name) {
    return Platform_RegistryDeleteValue(key, name);
}

// ---------------------------------------------------------------------------
// By names

// The class and view of the names; 0 for a class name not in the list.
static int Registry_FromNames(const char *view, const char *registryClass, uint32_t *viewOut,
                              uint32_t *classOut) {
    CLASS_CHECK_POINTER(view);
    CLASS_CHECK_POINTER(registryClass);
    *viewOut = Registry_ViewFromName(view);
    *classOut = Registry_ClassFromName(registryClass);
    if (*classOut != PLATFORM_REGISTRYCLASS_UNKNOWN)
        return 1;
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return 0;
}

int Registry_KeyExists(const char *view, const char *registryClass, const char *path) {
    uint32_t v = 0, c = 0;
    return Registry_FromNames(view, registryClass, &v, &c) && Registry_CheckKey(v, c, path);
}

// An existing key counts as success with read access alone; a write entry is needed only when the
// key has to be created.
int Registry_CreateKey(const char *view, const char *registryClass, const char *path) {
    uint32_t v = 0, c = 0;
    if (!Registry_FromNames(view, registryClass, &v, &c))
        return 0;
    if (Registry_CheckKey(v, c, path))
        return 1;
    PlatformRegistryKey *key = NULL;
    if (!Registry_OpenOrCreateKey(&key, v, c, path))
        return 0;
    return Registry_CloseKey(&key);
}

int Registry_DeleteKey(const char *view, const char *registryClass, const char *path) {
    uint32_t v = 0, c = 0;
    // The check makes deleting an absent key answer 0. It is authorised as a read first, and the
    // deletion then as a write.
    return Registry_FromNames(view, registryClass, &v, &c) && Registry_CheckKey(v, c, path) &&
           Registry_DeleteKeyTree(v, c, path);
}

int Registry_DeleteValue(const char *view, const char *registryClass, const char *path,
                         const char *name) {
    uint32_t v = 0, c = 0;
    PlatformRegistryKey *key = NULL;
    // Opens and never creates, so deleting a value from a missing key fails without leaving an
    // empty key behind.
    if (!Registry_FromNames(view, registryClass, &v, &c) || !Registry_CheckKey(v, c, path) ||
        !Registry_OpenKeyForWrite(&key, v, c, path))
        return 0;
    int ok = Registry_DeleteKeyValue(key, name);
    Registry_CloseKey(&key);
    return ok;
}

// Creates and opens the key, applies the security unless it is "default",
// writes the value and closes the key on every path.
static int Registry_SetByName(const char *view, const char *security, const char *registryClass,
                              const char *path, const char *name, uint32_t type, const void *data,
                              uint32_t length) {
    CLASS_CHECK_POINTER(security);
    uint32_t v = 0, c = 0;
    PlatformRegistryKey *key = NULL;
    if (!Registry_FromNames(view, registryClass, &v, &c) ||
        !Registry_CreateAndOpenKey(&key, v, c, path))
        return 0;
    // The security goes on before the value, so data is not written under a grant that could not
    // be applied. If this step fails, the value stays unwritten, but a key just created remains.
    int ok = String_EqualsNoCase(security, "default") || Registry_SetKeySecurity(key, security);
    ok = ok && Platform_RegistrySetValue(key, type, name, data, length);
    // Taken before the close, so the caller sees the code of the failed step and not one left by
    // closing.
    uint32_t kept = Platform_GetLastError();
    Registry_CloseKey(&key);
    Platform_SetLastError(kept);
    return ok;
}

int Registry_SetString(const char *view, const char *security, const char *registryClass,
                       const char *path, const char *name, const char *value) {
    CLASS_CHECK_POINTER(value);
    return Registry_SetByName(view, security, registryClass, path, name, REGISTRY_TYPE_SZ, value,
                              0);
}

int Registry_SetInt32(const char *view, const char *security, const char *registryClass,
                      const char *path, const char *name, int32_t value) {
    uint8_t data[4];
    // Negative numbers are stored as two's complement: -2 becomes FE FF FF FF, and
    // Registry_GetInt32 casts it back to -2.
    Registry_PutNumber(data, (uint32_t)value, 4);
    return Registry_SetByName(view, security, registryClass, path, name, REGISTRY_TYPE_DWORD, data,
                              sizeof data);
}

int Registry_SetInt64(const char *view, const char *security, const char *registryClass,
                      const char *path, const char *name, int64_t value) {
    uint8_t data[8];
    Registry_PutNumber(data, (uint64_t)value, 8);
    return Registry_SetByName(view, security, registryClass, path, name, REGISTRY_TYPE_QWORD, data,
                              sizeof data);
}

// The key opened for reading by names; 0 when it is not there.
static int Registry_OpenByNames(const char *view, const char *registryClass, const char *path,
                                PlatformRegistryKey **key) {
    // The key is set to NULL first because a bad class name returns before any open call could set
    // it, and callers close the key in either case.
    uint32_t v = 0, c = 0;
    *key = NULL;
    return Registry_FromNames(view, registryClass, &v, &c) &&
           Registry_OpenKeyForRead(key, v, c, path);
}

// Reads strings and numbers alike, numbers as signed decimal text: a DWORD of 0xFFFFFFFF gives
// "-1". A missing key, a missing value, another type or a string too long for out gives the
// default, or an empty text when that is NULL.
int Registry_GetString(const char *view, const char *registryClass, const char *path,
                       const char *name, const char *defaultValue, char *out) {
    CLASS_CHECK_POINTER(out);
    PlatformRegistryKey *key = NULL;
    int ok = 0;
    if (Registry_OpenByNames(view, registryClass, path, &key)) {
        uint32_t value32 = 0;
        uint64_t value64 = 0;
        // Each getter accepts only its own stored type, so at most one of the five succeeds and
        // their order does not change the result.
        if (Registry_GetKeyString(key, name, out, REGISTRY_STRINGSIZE) ||
            Registry_GetKeyMultiString(key, name, out, REGISTRY_STRINGSIZE) ||
            Registry_GetKeyExpandString(key, name, out, REGISTRY_STRINGSIZE))
            ok = 1;
        else if (Registry_GetKeyInt64(key, name, &value64))
            ok = 1, String_Print(out, REGISTRY_STRINGSIZE, "%lld", (long long)value64);
        else if (Registry_GetKeyInt32(key, name, &value32))
            ok = 1, String_Print(out, REGISTRY_STRINGSIZE, "%d", (int)(int32_t)value32);
        Registry_CloseKey(&key);
    }
    // Runs after all attempts, so it also overwrites anything a failed read may have left in out.
    if (!ok)
        String_Copy(out, defaultValue != NULL ? defaultValue : "", REGISTRY_STRINGSIZE);
    return ok;
}

// Accepts a DWORD only. A number stored as a QWORD gives the default, even if it would fit in 32
// bits.
int Registry_GetInt32(const char *view, const char *registryClass, const char *path,
                      const char *name, int32_t defaultValue, int32_t *out) {
    CLASS_CHECK_OUT(out);
    PlatformRegistryKey *key = NULL;
    uint32_t value = 0;
    int ok = Registry_OpenByNames(view, registryClass, path, &key) &&
             Registry_GetKeyInt32(key, name, &value);
    Registry_CloseKey(&key);
    *out = ok ? (int32_t)value : defaultValue;
    return ok;
}

// Accepts both widths, so a value written by Registry_SetInt32 can be read here. A DWORD of
// 0xFFFFFFFE comes out as -2, not 4294967294.
int Registry_GetInt64(const char *view, const char *registryClass, const char *path,
                      const char *name, int64_t defaultValue, int64_t *out) {
    CLASS_CHECK_OUT(out);
    PlatformRegistryKey *key = NULL;
    uint64_t value64 = 0;
    uint32_t value32 = 0;
    int ok = 0;
    if (Registry_OpenByNames(view, registryClass, path, &key)) {
        if (Registry_GetKeyInt64(key, name, &value64))
            ok = 1, *out = (int64_t)value64;
        else if (Registry_GetKeyInt32(key, name, &value32))
            ok = 1, *out = (int64_t)(int32_t)value32;  // sign-extended
    }
    Registry_CloseKey(&key);
    if (!ok)
        *out = defaultValue;
    return ok;
}
