// registry.h - typed keys and values kept in a store of our own, and the
// whitelist every access by page script, workflows and plug-ins goes
// through.
//
// The store: each class (and for machine and root each view) is a hive, a
// folder tree; a key is a folder, named by its component with ASCII letters
// lower-cased and '%', '/', control bytes, 0x7F and a leading '.' written as
// %XX (a name over 255 bytes fails with 206). The folder holds ".values"
// (see RegistryValues_Parse) and ".lock". Writers lock ".lock" and replace
// ".values" atomically, so a reader (which never locks) sees the old or the
// new file, never a mix; a file failing its checks fails the key with 1015
// and is left untouched. Every walk opens folder by folder from the hive
// root without following links.
//
// Key paths are split at '\' only ('/' is a character of a name); one
// leading and one trailing '\' are dropped; an empty, "." or ".."
// component fails with 87, in the store and in the whitelist alike, so
// the text authorised is the text opened.
//
// Hives: machine and root: /var/lib/orb/registry/{machine,root}{32,64}/
// (default view: 32), config: .../config/; user: <home>/.config/orb/
// registry/user/; desktopuser: the desktop user's when running as root for
// one (what root creates there becomes that user's), else the user's own.
// Machine hives are 0755/0644, user hives 0700/0600. Performance and class
// 7 fail with 50 (not supported); 0 and unknown classes are the user's.
//
// Failures answer 0 with the Win32 code as the thread's last error and one
// log line. Threads: the key operations from any thread (a key belongs to
// one); the whitelist is filled and read on the main thread.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/sysfile.h"
#include "core/system.h"
#include "platform/groupgrant.h"

#define PLATFORMREGISTRYKEY_MAGIC 0x77f3fc3du
#define REGISTRYWHITELIST_MAGIC 0x0D9C00A3u

#define REGISTRY_PATHSIZE 320
#define REGISTRY_STRINGSIZE 8192         // out text of Registry_GetString
#define REGISTRY_ENUMDATASIZE 640        // data buffer of Platform_RegistryEnumValue
#define REGISTRY_MAXNAMELENGTH 16383     // bytes of a value name
#define REGISTRY_MAXDATALENGTH 1048576   // bytes of a value's data
#define REGISTRY_MAXCOMPONENTLENGTH 255  // bytes of a key's folder name
#define REGISTRY_ERROR_CORRUPT 1015      // a ".values" that fails its checks

enum PlatformRegistryClass {
    PLATFORM_REGISTRYCLASS_UNKNOWN = 0,
    PLATFORM_REGISTRYCLASS_USER = 1,
    PLATFORM_REGISTRYCLASS_PERFORMANCE = 2,
    PLATFORM_REGISTRYCLASS_MACHINE = 3,
    PLATFORM_REGISTRYCLASS_ROOT = 4,
    PLATFORM_REGISTRYCLASS_CONFIG = 5,
    PLATFORM_REGISTRYCLASS_DESKTOPUSER = 6,
    PLATFORM_REGISTRYCLASS_USERS = 7
};

enum PlatformRegistryView {
    PLATFORM_REGISTRYVIEW_DEFAULT = 0,
    PLATFORM_REGISTRYVIEW_32 = 1,
    PLATFORM_REGISTRYVIEW_64 = 2
};

// Value types.
#define REGISTRY_TYPE_NONE 0
#define REGISTRY_TYPE_SZ 1
#define REGISTRY_TYPE_EXPAND_SZ 2
#define REGISTRY_TYPE_BINARY 3
#define REGISTRY_TYPE_DWORD 4
#define REGISTRY_TYPE_MULTI_SZ 7
#define REGISTRY_TYPE_QWORD 11

// Open modes.
#define PLATFORM_REGISTRYMODE_ALL 1
#define PLATFORM_REGISTRYMODE_READ 2

typedef struct PlatformRegistryKey {
    ClassHeader Class;
    int32_t Folder;  // the key's open folder
    uint32_t View;
    uint32_t RegistryClass;
    char Path[REGISTRY_PATHSIZE];      // as the caller passed it (leading '\' dropped)
    uint32_t Mode;                     // PLATFORM_REGISTRYMODE_*
    uint32_t Owner;                    // uid new entries get when root creates them; ~0: ours
    char Spelling[REGISTRY_PATHSIZE];  // the key's own name as first written
} PlatformRegistryKey;

// Primitives --------------------------------------------------------------
int Platform_RegistryOpenKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                             const char *path, uint32_t mode);
// Opens with all access, creating the key and its missing parents.
int Platform_RegistryCreateKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                               const char *path);
int Platform_RegistryCloseKey(PlatformRegistryKey **key);
// Strings (types 1, 2, 7) come out as UTF-8 text; a text whose UTF-8 form
// does not fit capacity answers 0, as does other data over capacity.
// *size: the stored size in bytes (strings: UTF-16 with the terminator).
// A string type asked for a non-string value or the reverse logs
// "Bad type" and answers 0; two string or two other types pass.
int Platform_RegistryGetValue(PlatformRegistryKey *key, uint32_t type, const char *name, void *data,
                              uint32_t capacity, uint32_t *size);
// The stored type of a value; 0 with 2 when there is none.
int Platform_RegistryGetValueType(PlatformRegistryKey *key, const char *name, uint32_t *type);
// Strings are UTF-8 texts stored as UTF-16 with one terminator (length is
// not used); other types store length bytes. name NULL: the default value.
int Platform_RegistrySetValue(PlatformRegistryKey *key, uint32_t type, const char *name,
                              const void *data, uint32_t length);
int Platform_RegistryDeleteValue(PlatformRegistryKey *key, const char *name);
// The value at index in insertion order: its name (320 bytes), its raw data
// (the first 640 bytes), its whole size and type; 1 also when the data did
// not fit, 0 past the last value.
int Platform_RegistryEnumValue(PlatformRegistryKey *key, uint32_t index, char *name, void *data,
                               uint32_t *size, uint32_t *type);
// The first subkey in listing order, as it was first spelled (320 bytes).
int Platform_RegistryEnumFirstSubkey(PlatformRegistryKey *key, char *name);
int Platform_RegistryDeleteKeyTree(PlatformRegistryKey *parent, const char *name);
// Replaces the key folder's grant with one for the group (groupgrant.h).
int Platform_RegistrySetKeySecurity(PlatformRegistryKey *key, const char *group);
int Platform_RegistryIsStringType(uint32_t type);

// Key paths: copies path to out (capacity bytes) without one leading and
// one trailing '\'; 0 with 87 when a component is empty, "." or "..", 206
// when it does not fit.
int Registry_CheckPath(const char *path, char *out, int32_t capacity);
// A key component's folder name (256 bytes); 206 when over 255 bytes.
int Registry_EncodeComponent(const char *component, int32_t length, char *out);
// The text a folder name stands for (256 bytes).
int Registry_DecodeComponent(const char *folderName, char *out);

// The ".values" file ---------------------------------------------------------
// "ORBREG01", u32 length and spelling of the key, u32 count, per value u32
// name length, UTF-8 name, u32 type, u32 length, data; then the CRC-32 of
// every byte before it. Little-endian; values in insertion order.
typedef struct RegistryValue {
    const char *Name;  // not terminated
    uint32_t NameLength;
    uint32_t Type;
    const uint8_t *Data;
    uint32_t Length;
} RegistryValue;

typedef struct RegistryValues {
    const char *Spelling;  // not terminated
    uint32_t SpellingLength;
    uint32_t Count;
    const uint8_t *Bytes;  // the file; the values point into it
    uint32_t Size;
} RegistryValues;

// Checks a whole file; 0 with 1015 when anything does not hold.
int RegistryValues_Parse(const uint8_t *bytes, uint32_t size, RegistryValues *values);
// The value after *position (0: the first) of a parsed file, moving
// *position on; 0 at the end.
int RegistryValues_Next(const RegistryValues *values, uint32_t *position, RegistryValue *value);
// The value at index (index < Count of a parsed file).
int RegistryValues_GetAt(const RegistryValues *values, uint32_t index, RegistryValue *value);
// The index of a name (ASCII case ignored); 0 when absent.
int RegistryValues_Find(const RegistryValues *values, const char *name, uint32_t nameLength,
                        uint32_t *index);
uint32_t Registry_Crc32(uint32_t crc, const void *data, uint32_t length);

// The hook for the signature-check switch (the security layer's, set at
// start-up); without one the checks count as on.
typedef int32_t (*RegistryEnabledFunction)(void);
void Registry_SetEnabledFunction(RegistryEnabledFunction function);

// Whitelist and access -------------------------------------------------
int Registry_Init(void);
int Registry_Deinit(void);
int Registry_AddWhitelistPath(int32_t readWrite, const char *path);
int32_t Registry_Authorize(int32_t write, uint32_t registryClass, const char *path);

const char *Registry_ClassToName(uint32_t registryClass);
uint32_t Registry_ClassFromName(const char *name);
uint32_t Registry_ViewFromName(const char *name);

int Registry_OpenKeyForRead(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                            const char *path);
int Registry_OpenKeyForWrite(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                             const char *path);
int Registry_CreateAndOpenKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                              const char *path);
int Registry_OpenOrCreateKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                             const char *path);
int Registry_CloseKey(PlatformRegistryKey **key);
int Registry_CheckKey(uint32_t view, uint32_t registryClass, const char *path);
int Registry_DeleteKeyTree(uint32_t view, uint32_t registryClass, const char *path);
int Registry_SetKeySecurity(PlatformRegistryKey *key, const char *group);

int Registry_SetKeyString(PlatformRegistryKey *key, const char *name, const char *text);
int Registry_GetKeyString(PlatformRegistryKey *key, const char *name, char *out, uint32_t capacity);
int Registry_GetKeyExpandString(PlatformRegistryKey *key, const char *name, char *out,
                                uint32_t capacity);
int Registry_GetKeyMultiString(PlatformRegistryKey *key, const char *name, char *out,
                               uint32_t capacity);
int Registry_SetKeyInt32(PlatformRegistryKey *key, const char *name, uint32_t value);
int Registry_GetKeyInt32(PlatformRegistryKey *key, const char *name, uint32_t *value);
int Registry_SetKeyInt64(PlatformRegistryKey *key, const char *name, uint64_t value);
int Registry_GetKeyInt64(PlatformRegistryKey *key, const char *name, uint64_t *value);
int Registry_DeleteKeyValue(PlatformRegistryKey *key, const char *name);

// By names (view name, class name, path).
int Registry_KeyExists(const char *view, const char *registryClass, const char *path);
int Registry_CreateKey(const char *view, const char *registryClass, const char *path);
int Registry_DeleteKey(const char *view, const char *registryClass, const char *path);
int Registry_DeleteValue(const char *view, const char *registryClass, const char *path,
                         const char *name);
int Registry_SetString(const char *view, const char *security, const char *registryClass,
                       const char *path, const char *name, const char *value);
int Registry_SetInt32(const char *view, const char *security, const char *registryClass,
                      const char *path, const char *name, int32_t value);
int Registry_SetInt64(const char *view, const char *security, const char *registryClass,
                      const char *path, const char *name, int64_t value);
// out: REGISTRY_STRINGSIZE bytes. 1 when read, 0 when the default was used.
int Registry_GetString(const char *view, const char *registryClass, const char *path,
                       const char *name, const char *defaultValue, char *out);
int Registry_GetInt32(const char *view, const char *registryClass, const char *path,
                      const char *name, int32_t defaultValue, int32_t *out);
int Registry_GetInt64(const char *view, const char *registryClass, const char *path,
                      const char *name, int64_t defaultValue, int64_t *out);
