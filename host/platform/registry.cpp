// registry.cpp - the registry primitives over our own store (registry.h):
// keys as folders walked from the hive root, values read from ".values"
// without a lock and written under the key's lock by replacing the file.
#include "platform/registry.h"

#include <string.h>

#include "core/core.h"
#include "core/stream.h"
#include "core/text.h"
#include "core/utf16.h"
#include "platform/registry-os.h"

// Opens, reads, changes and deletes registry keys that are stored as folders with one value file
// in each. Registry_Walk turns a path into a key handle that owns the descriptor of its folder,
// and the value functions work from that descriptor. Reads parse the whole file afresh on each
// call, so nothing is cached in the handle. Changes go through Registry_Change, which rereads the
// file under the key's lock, merges one change and has the file replaced. Failures return 0 with a
// Win32 code as the last error, which the cleanup paths take care to keep.
#define REGISTRY_NOMOREITEMS 259
#define REGISTRY_MOREDATA 234

// Returns 0 so that a failure can be returned or assigned to ok in one expression.
static int Registry_FailWith(uint32_t error) {
    Platform_SetLastError(error);
    return 0;
}

// length bytes of text (cut to capacity - 1), terminated.
static void Registry_CopyN(char *out, const char *text, int32_t capacity, int32_t length) {
    if (length > capacity - 1)
        length = capacity - 1;
    memcpy(out, text, (size_t)length);
    out[length] = 0;
}

int Platform_RegistryIsStringType(uint32_t type) {
    return type == REGISTRY_TYPE_SZ || type == REGISTRY_TYPE_EXPAND_SZ ||
           type == REGISTRY_TYPE_MULTI_SZ;
}

// ---------------------------------------------------------------------------
// Reading and writing ".values"

// A key's file as read: the bytes (owned) and their parsed form. A missing
// file reads as no values with the key's own spelling.
typedef struct RegistryFile {
    // NULL when the file is missing; several callers use this to tell a stored spelling from a
    // borrowed one.
    uint8_t *Bytes;
    uint32_t Size;
    RegistryValues Values;
} RegistryFile;

// The size given back must match the allocation, which is one byte more than the file: 10 bytes
// read means 11 freed. With Bytes NULL nothing happens, so a second call or one after a failed
// read does no harm.
static void RegistryFile_Free(RegistryFile *file) {
    if (file->Bytes != NULL)
        Memory_Free(file->Bytes, (int32_t)file->Size + 1, MEMORY_HEAP, __FILE__, __LINE__);
    file->Bytes = NULL;
}

static int RegistryFile_Read(PlatformRegistryKey *key, RegistryFile *file) {
    // Zeroed before anything can fail, so RegistryFile_Free may be called whatever the outcome. It
    // also makes a missing file count as zero values.
    memset(file, 0, sizeof *file);
    int32_t exists = 0;
    uint32_t error = 0;
    if (!RegistryOS_ReadValues(key->Folder, &file->Bytes, &file->Size, &exists, &error))
        return 0;
    if (!exists) {
        // Borrowed from the key, not copied, so the key must outlive this use. A first write then
        // stores this spelling in the new file.
        file->Values.Spelling = key->Spelling;
        file->Values.SpellingLength = (uint32_t)strlen(key->Spelling);
        return 1;
    }
    if (!RegistryValues_Parse(file->Bytes, file->Size, &file->Values)) {
        Debug_Printf("Registry key '%s' has a damaged value file (%d)\n", key->Path,
                     REGISTRY_ERROR_CORRUPT);
        // Freed first and the error set last, so that the caller sees the corruption code.
        RegistryFile_Free(file);
        return Registry_FailWith(REGISTRY_ERROR_CORRUPT);
    }
    return 1;
}

// A change to write: the old values with one replaced, added or removed.
typedef struct RegistryChange {
    // The values as read under the lock; the RegistryFile behind them must stay unfreed until the
    // write is done.
    const RegistryValues *Old;
    const char *Name;  // NULL: no value changes (a new key's first file)
    uint32_t NameLength;
    int32_t Remove;
    uint32_t Type;
    const uint8_t *Data;
    uint32_t Length;
    int32_t Found;  // the index of Name among the old values, or -1
    // Running checksum of what has been put so far.
    uint32_t Crc;
} RegistryChange;

// All output goes through here, so the checksum covers exactly the bytes written. An empty piece,
// such as a value without data, counts as success without touching the stream.
static int RegistryChange_Put(RegistryChange *change, Stream *stream, const void *data,
                              uint32_t length) {
    int32_t written = 0;
    change->Crc = Registry_Crc32(change->Crc, data, length);
    return length == 0 || Stream_Write(stream, data, (int32_t)length, &written);
}

static int RegistryChange_PutU32(RegistryChange *change, Stream *stream, uint32_t value) {
    // Lowest byte first, whatever the host's byte order: 258 is written as 02 01 00 00.
    uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                        (uint8_t)(value >> 24)};
    return RegistryChange_Put(change, stream, bytes, 4);
}

// One record: name length, name, type, data length, data. A four-letter name with four bytes of
// data takes 4 + 4 + 4 + 4 + 4 = 20 bytes. The order is part of the file format.
static int RegistryChange_PutValue(RegistryChange *change, Stream *stream, const char *name,
                                   uint32_t nameLength, uint32_t type, const uint8_t *data,
                                   uint32_t length) {
    return RegistryChange_PutU32(change, stream, nameLength) &&
           RegistryChange_Put(change, stream, name, nameLength) &&
           RegistryChange_PutU32(change, stream, type) &&
           RegistryChange_PutU32(change, stream, length) &&
           RegistryChange_Put(change, stream, data, length);
}

// Produces the complete new file: mark, spelling, count, records, checksum. A key spelled "App"
// without values takes 8 + 4 + 3 + 4 + 4 = 23 bytes. Returning 0 at any point reports the write as
// failed.
static int RegistryChange_Write(void *context, Stream *stream) {
    RegistryChange *change = (RegistryChange *)context;
    const RegistryValues *old = change->Old;
    // The count stands ahead of the records, so it is worked out beforehand. From three old values
    // a removal gives 2, a new name 4 and a replacement 3. The removal relies on Registry_Change
    // having found the name, or the count would be one short.
    uint32_t count = old->Count;
    if (change->Name != NULL && change->Remove)
        count--;
    else if (change->Name != NULL && change->Found < 0)
        count++;
    // Started afresh so that the checksum belongs to this run of the function.
    change->Crc = 0;
    if (!RegistryChange_Put(change, stream, "ORBREG01", 8) ||
        !RegistryChange_PutU32(change, stream, old->SpellingLength) ||
        !RegistryChange_Put(change, stream, old->Spelling, old->SpellingLength) ||
        !RegistryChange_PutU32(change, stream, count))
        return 0;
    uint32_t position = 0;
    // Values keep their order, and a replaced one keeps its old name spelling as well, since the
    // record is written with value.Name. A removed one is read and skipped.
    for (uint32_t i = 0; i < old->Count; i++) {
        RegistryValue value;
        if (!RegistryValues_Next(old, &position, &value))
            return 0;
        int ok = 1;
        if ((int32_t)i != change->Found || change->Name == NULL)
            ok = RegistryChange_PutValue(change, stream, value.Name, value.NameLength, value.Type,
                                         value.Data, value.Length);
        else if (!change->Remove)  // replaced where it stood
            ok = RegistryChange_PutValue(change, stream, value.Name, value.NameLength, change->Type,
                                         change->Data, change->Length);
        if (!ok)
            return 0;
    }
    // A name that wasn't there goes to the end, so the indexes of the existing values don't move.
    if (change->Name != NULL && !change->Remove && change->Found < 0 &&
        !RegistryChange_PutValue(change, stream, change->Name, change->NameLength, change->Type,
                                 change->Data, change->Length))
        return 0;
    // The argument is evaluated before the call adds these four bytes to the checksum, so the
    // stored number covers everything in front of it and not itself.
    return RegistryChange_PutU32(change, stream, change->Crc);
}

// Reads, changes and replaces the key's file under its lock. name NULL
// writes the file as it is (a new key's spelling).
static int Registry_Change(PlatformRegistryKey *key, const char *name, int32_t remove,
                           uint32_t type, const void *data, uint32_t length) {
    // Handles opened for reading are turned away before a lock is taken.
    if (key->Mode != PLATFORM_REGISTRYMODE_ALL)
        return Registry_FailWith(PLATFORM_ERROR_ACCESS_DENIED);
    // NULL and "" differ: NULL changes no value, while "" names the unnamed value and is stored
    // with length 0.
    uint32_t nameLength = name != NULL ? (uint32_t)strlen(name) : 0;
    if (nameLength > REGISTRY_MAXNAMELENGTH || length > REGISTRY_MAXDATALENGTH)
        return Registry_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    int32_t lock = SYSFILE_NONE;
    uint32_t error = 0;
    // The lock is taken before the read. If two writers read the same old file, the later
    // replacement would drop the earlier one's value.
    if (!RegistryOS_Lock(key->Folder, key->Owner, &lock, &error))
        return 0;
    RegistryFile file;
    int ok = RegistryFile_Read(key, &file);
    if (ok) {
        RegistryChange change = {&file.Values,          name,   nameLength, remove, type,
                                 (const uint8_t *)data, length, -1,         0};
        uint32_t index = 0;
        if (name != NULL && RegistryValues_Find(&file.Values, name, nameLength, &index))
            change.Found = (int32_t)index;
        // Removing a missing value is an error, and the file isn't written again.
        if (remove && change.Found < 0)
            ok = Registry_FailWith(PLATFORM_ERROR_FILE_NOT_FOUND);
        else
            ok = RegistryOS_WriteValues(key->Folder, key->Owner, RegistryChange_Write, &change,
                                        &error);
        RegistryFile_Free(&file);
    }
    // Unlocking may overwrite the last error, so the one that explains the result is put back.
    uint32_t kept = Platform_GetLastError();
    RegistryOS_Unlock(&lock);
    Platform_SetLastError(kept);
    return ok;
}

// ---------------------------------------------------------------------------
// Keys

static int Registry_IsSupportedClass(uint32_t registryClass) {
    if (registryClass != PLATFORM_REGISTRYCLASS_PERFORMANCE &&
        registryClass != PLATFORM_REGISTRYCLASS_USERS)
        return 1;
    Debug_Printf("Registry class %d is not supported here: no such store exists (%d)\n",
                 (int)registryClass, PLATFORM_ERROR_NOT_SUPPORTED);
    return Registry_FailWith(PLATFORM_ERROR_NOT_SUPPORTED);
}

// The new key takes over the folder descriptor: from here on it is closed by
// Platform_RegistryCloseKey and not by the caller.
static int Registry_NewKey(PlatformRegistryKey **key, int32_t folder, uint32_t owner, uint32_t view,
                           uint32_t registryClass, const char *path, const char *spelling,
                           uint32_t mode) {
    PlatformRegistryKey *made = (PlatformRegistryKey *)Memory_Alloc(
        sizeof(PlatformRegistryKey), MEMORY_HEAP, __FILE__, __LINE__);
    // The mark that CLASS_CHECK looks for in the public functions.
    made->Class.Magic = PLATFORMREGISTRYKEY_MAGIC;
    made->Folder = folder;
    made->View = view;
    made->RegistryClass = registryClass;
    String_Copy(made->Path, path, sizeof made->Path);
    String_Copy(made->Spelling, spelling, sizeof made->Spelling);
    made->Mode = mode;
    made->Owner = owner;
    *key = made;
    return 1;
}

// Walks from the hive root to the key, creating what is missing when
// asked, and checks the key's file. A new key's file gets its spelling.
static int Registry_Walk(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                         const char *path, uint32_t mode, int32_t create) {
    CLASS_CHECK_OUT(key);
    CLASS_CHECK_POINTER(path);
    *key = NULL;
    char clean[REGISTRY_PATHSIZE];
    if (!Registry_IsSupportedClass(registryClass) || !Registry_CheckPath(path, clean, sizeof clean))
        return 0;
    // The walk holds one folder at a time; whichever way it ends, this descriptor is either closed
    // or handed to the key.
    int32_t folder = SYSFILE_NONE;
    uint32_t owner = (uint32_t)-1, error = 0;
    if (!RegistryOS_OpenHive(registryClass, view, create, &folder, &owner, &error))
        return 0;
    char spelling[REGISTRY_PATHSIZE] = "";
    int ok = 1;
    // Takes the path one component at a time: Software\App gives lengths 8 and 3, with the
    // backslash skipped between them. An empty path takes no turn and yields the hive root itself.
    for (const char *component = clean; ok && *component != 0;) {
        const char *end = strchr(component, '\\');
        int32_t length = end != NULL ? (int32_t)(end - component) : (int32_t)strlen(component);
        char name[REGISTRY_MAXCOMPONENTLENGTH + 1];
        int32_t child = SYSFILE_NONE, created = 0;
        ok = Registry_EncodeComponent(component, length, name) &&
             RegistryOS_OpenChild(folder, name, create, owner, &child, &created, &error);
        // The parent is closed whether or not the child opened, before its variable is reused.
        RegistryOS_CloseFolder(&folder);
        folder = child;
        // Overwritten on each turn, so the last component's spelling is what remains for the key.
        Registry_CopyN(spelling, component, sizeof spelling, length);
        if (ok && created) {
            // A key on the stack is enough for the first write, because Registry_Change needs the
            // folder, owner, mode and spelling. It must have full mode to be let through. It
            // doesn't own the folder, so it isn't closed here.
            PlatformRegistryKey made = {};
            made.Class.Magic = PLATFORMREGISTRYKEY_MAGIC;
            made.Folder = folder;
            made.Mode = PLATFORM_REGISTRYMODE_ALL;
            made.Owner = owner;
            String_Copy(made.Path, clean, sizeof made.Path);
            String_Copy(made.Spelling, spelling, sizeof made.Spelling);
            ok = Registry_Change(&made, NULL, 0, 0, NULL, 0);
        }
        component += length;
        if (*component == '\\')
            component++;
    }
    if (ok)
        Registry_NewKey(key, folder, owner, view, registryClass, path[0] == '\\' ? path + 1 : path,
                        spelling, mode);
    // Reading the file now makes a damaged key fail on opening, not at its first use.
    RegistryFile file;
    if (ok && !RegistryFile_Read(*key, &file)) {
        // The key owns the folder by now, so closing the key closes both; the branch below, which
        // closes the bare folder, must not run as well.
        Platform_RegistryCloseKey(key);
        return 0;
    }
    if (!ok) {
        uint32_t kept = Platform_GetLastError();
        RegistryOS_CloseFolder(&folder);
        Platform_SetLastError(kept);
        return 0;
    }
    // The stored spelling wins over the one in the caller's path. With no file, Values.Spelling
    // points at the key's own buffer, and the copy would be a memcpy onto itself.
    if (file.Bytes != NULL)
        Registry_CopyN((*key)->Spelling, file.Values.Spelling, sizeof((*key)->Spelling),
                       (int32_t)file.Values.SpellingLength);
    RegistryFile_Free(&file);
    return 1;
}

int Platform_RegistryOpenKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                             const char *path, uint32_t mode) {
    // A mode other than PLATFORM_REGISTRYMODE_ALL is taken as reading.
    uint32_t access =
        mode == PLATFORM_REGISTRYMODE_ALL ? PLATFORM_REGISTRYMODE_ALL : PLATFORM_REGISTRYMODE_READ;
    return Registry_Walk(key, view, registryClass, path, access, 0);
}

// Also opens a key that exists already, with its values untouched; the handle has full mode either
// way.
int Platform_RegistryCreateKey(PlatformRegistryKey **key, uint32_t view, uint32_t registryClass,
                               const char *path) {
    if (Registry_Walk(key, view, registryClass, path, PLATFORM_REGISTRYMODE_ALL, 1))
        return 1;
    Debug_Printf("Failed to create registry key (%d:%d) [%s] (0x%08X)\n", (int)view,
                 (int)registryClass, path, Platform_GetLastError());
    return 0;
}

// Closes the folder, clears the mark and sets the caller's pointer to NULL.
int Platform_RegistryCloseKey(PlatformRegistryKey **key) {
    CLASS_CHECK_HANDLE(key, PLATFORMREGISTRYKEY_MAGIC);
    RegistryOS_CloseFolder(&(*key)->Folder);
    (*key)->Class.Magic = 0;
    Memory_Free(*key, sizeof(PlatformRegistryKey), MEMORY_HEAP, __FILE__, __LINE__);
    *key = NULL;
    return 1;
}

// ---------------------------------------------------------------------------
// Values

// Stored UTF-16LE text (a terminator may end it early) as UTF-8 into out;
// 0 with 234 when the text and its terminator do not fit.
static int Registry_TextFromStored(const uint8_t *data, uint32_t length, char *out,
                                   uint32_t capacity) {
    // An odd last byte is dropped: 7 bytes are 3 units, and with room for a terminator the buffer
    // takes 8 bytes.
    uint32_t units = length / 2;
    int32_t size = (int32_t)((units + 1) * sizeof(char16_t));
    char16_t *text = (char16_t *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    // Put together byte by byte, since the stored data is little-endian and needn't be aligned for
    // 16-bit access.
    for (uint32_t i = 0; i < units; i++) text[i] = (char16_t)(data[2 * i] | (data[2 * i + 1] << 8));
    // The length leaves out the terminator, hence the + 1 below: four bytes of text need a
    // capacity of 5.
    int32_t needed = StringUtf16_Utf8Length(text);
    int ok = (uint32_t)needed + 1 <= capacity;
    if (ok)
        StringUtf16_ToUtf8(out, text, (int32_t)capacity);
    Memory_Free(text, size, MEMORY_HEAP, __FILE__, __LINE__);
    return ok ? 1 : Registry_FailWith(REGISTRY_MOREDATA);
}

// Reads the key's file and finds the value (2 when it is not there); the
// caller frees the file on success.
static int RegistryFile_FindValue(PlatformRegistryKey *key, const char *name, RegistryFile *file,
                                  RegistryValue *value) {
    if (!RegistryFile_Read(key, file))
        return 0;
    uint32_t index = 0;
    if (RegistryValues_Find(&file->Values, name, (uint32_t)strlen(name), &index) &&
        RegistryValues_GetAt(&file->Values, index, value))
        return 1;
    // Failures leave nothing for the caller to free; on success the file must stay until value has
    // been used.
    RegistryFile_Free(file);
    return Registry_FailWith(PLATFORM_ERROR_FILE_NOT_FOUND);
}

// The type asked for decides how the data is delivered: string types are converted to UTF-8,
// others are copied as stored. When the buffer is too small the call fails with 234 and *size
// stays 0.
int Platform_RegistryGetValue(PlatformRegistryKey *key, uint32_t type, const char *name, void *data,
                              uint32_t capacity, uint32_t *size) {
    CLASS_CHECK(key, PLATFORMREGISTRYKEY_MAGIC);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(size);
    *size = 0;
    RegistryFile file;
    RegistryValue value;
    if (!RegistryFile_FindValue(key, name, &file, &value))
        return 0;
    int ok = 1;
    int isString = Platform_RegistryIsStringType(type);
    if (ok && isString)
        ok = Registry_TextFromStored(value.Data, value.Length, (char *)data, capacity);
    else if (ok && value.Length > capacity)
        ok = Registry_FailWith(REGISTRY_MOREDATA);
    else if (ok)
        memcpy(data, value.Data, value.Length);
    // The size is the stored length, not the length of the converted text. "abc" written by
    // Platform_RegistrySetValue is 8 bytes in the file, terminator included, though it fills 4
    // bytes of data.
    if (ok) {
        *size = value.Length;
        // Compares string against non-string, no finer than that, so two different numeric types
        // pass. On a mismatch data and *size have been filled although the call fails.
        if (isString != Platform_RegistryIsStringType(value.Type)) {
            Debug_Printf("Bad type for '%s' [0x%.8X != 0x%.8X]\n", name, value.Type, type);
            ok = Registry_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
        }
    }
    RegistryFile_Free(&file);
    return ok;
}

// A missing value leaves REGISTRY_TYPE_NONE in *type and fails with the file-not-found code.
int Platform_RegistryGetValueType(PlatformRegistryKey *key, const char *name, uint32_t *type) {
    CLASS_CHECK(key, PLATFORMREGISTRYKEY_MAGIC);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(type);
    *type = REGISTRY_TYPE_NONE;
    RegistryFile file;
    RegistryValue value;
    if (!RegistryFile_FindValue(key, name, &file, &value))
        return 0;
    *type = value.Type;
    RegistryFile_Free(&file);
    return 1;
}

int Platform_RegistrySetValue(PlatformRegistryKey *key, uint32_t type, const char *name,
                              const void *data, uint32_t length) {
    CLASS_CHECK(key, PLATFORMREGISTRYKEY_MAGIC);
    // NULL is turned into the unnamed value here, because Registry_Change would take it to mean
    // that no value changes.
    if (name == NULL)
        name = "";
    int ok = 0;
    if (Platform_RegistryIsStringType(type)) {
        CLASS_CHECK_POINTER(data);
        // UTF-16 needs at most one unit per UTF-8 byte.
        int32_t units = (int32_t)strlen((const char *)data) + 1;
        // One allocation with two halves of two bytes per unit: the bytes to store, then the
        // converted text. "abc" has 4 units with its terminator, so 16 bytes, with the text
        // starting at byte 8.
        int32_t size = units * 4;
        uint8_t *stored = (uint8_t *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
        char16_t *text = (char16_t *)(stored + units * 2);
        // The + 1 counts the terminator, which is stored too. A text of one two-byte character
        // reserves 3 units but writes 2, so 4 bytes go into the file.
        int32_t written = StringUtf16_FromUtf8(text, (const char *)data, units) + 1;
        // Split by hand so that the file is little-endian on hosts of either byte order.
        for (int32_t i = 0; i < written; i++) {
            stored[2 * i] = (uint8_t)text[i];
            stored[2 * i + 1] = (uint8_t)(text[i] >> 8);
        }
        ok = Registry_Change(key, name, 0, type, stored, (uint32_t)written * 2);
        Memory_Free(stored, size, MEMORY_HEAP, __FILE__, __LINE__);
    } else {
        // A value without data is allowed, and data may then be NULL.
        if (length > 0)
            CLASS_CHECK_POINTER(data);
        ok = Registry_Change(key, name, 0, type, data, length);
    }
    if (!ok)
        Debug_Printf("Unable to set registry value '%s' (%d)\n", name, (int)type);
    return ok;
}

// An empty name removes the unnamed value; type and data play no part in a removal.
int Platform_RegistryDeleteValue(PlatformRegistryKey *key, const char *name) {
    CLASS_CHECK(key, PLATFORMREGISTRYKEY_MAGIC);
    CLASS_CHECK_POINTER(name);
    return Registry_Change(key, name, 1, 0, NULL, 0);
}

// name must hold REGISTRY_PATHSIZE bytes and data REGISTRY_ENUMDATASIZE. Indexes run from 0 until
// the call fails with 259. Removing a value moves the later ones down by one, so a loop that
// deletes as it goes should ask for the same index again.
int Platform_RegistryEnumValue(PlatformRegistryKey *key, uint32_t index, char *name, void *data,
                               uint32_t *size, uint32_t *type) {
    CLASS_CHECK(key, PLATFORMREGISTRYKEY_MAGIC);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(data);
    CLASS_CHECK_POINTER(size);
    CLASS_CHECK_POINTER(type);
    RegistryFile file;
    if (!RegistryFile_Read(key, &file))
        return 0;
    RegistryValue value;
    int ok = RegistryValues_GetAt(&file.Values, index, &value);
    if (!ok)
        Platform_SetLastError(REGISTRY_NOMOREITEMS);
    else if (value.NameLength >= REGISTRY_PATHSIZE)
        ok = Registry_FailWith(REGISTRY_MOREDATA);
    if (ok) {
        Registry_CopyN(name, value.Name, REGISTRY_PATHSIZE, (int32_t)value.NameLength);
        // Long data is cut to the buffer while *size tells the full length, so a size above
        // REGISTRY_ENUMDATASIZE shows the caller that some is missing.
        memcpy(data, value.Data,
               value.Length < REGISTRY_ENUMDATASIZE ? value.Length : REGISTRY_ENUMDATASIZE);
        *size = value.Length;
        *type = value.Type;
    }
    RegistryFile_Free(&file);
    return ok;
}

// name must hold REGISTRY_PATHSIZE bytes. Once a child is found the call succeeds even if its
// folder or file can't be read; the decoded folder name is then the answer.
int Platform_RegistryEnumFirstSubkey(PlatformRegistryKey *key, char *name) {
    CLASS_CHECK(key, PLATFORMREGISTRYKEY_MAGIC);
    CLASS_CHECK_POINTER(name);
    name[0] = 0;
    char folderName[REGISTRY_MAXCOMPONENTLENGTH + 1];
    uint32_t error = 0;
    if (!RegistryOS_FirstChild(key->Folder, folderName, &error))
        return 0;
    // The spelling its file keeps, else the text the folder name stands for.
    Registry_DecodeComponent(folderName, name);
    // A copy that borrows the parent's fields and gets a folder of its own, so just that folder is
    // closed at the end.
    PlatformRegistryKey child = *key;
    child.Mode = PLATFORM_REGISTRYMODE_READ;
    if (!RegistryOS_OpenChild(key->Folder, folderName, 0, key->Owner, &child.Folder, NULL, &error))
        return 1;
    RegistryFile file;
    // The Bytes test matters: with no file, Spelling would be the one copied from the parent, and
    // the parent's name would be returned for the child.
    if (RegistryFile_Read(&child, &file) && file.Bytes != NULL && file.Values.SpellingLength > 0)
        Registry_CopyN(name, file.Values.Spelling, REGISTRY_PATHSIZE,
                       (int32_t)file.Values.SpellingLength);
    RegistryFile_Free(&file);
    RegistryOS_CloseFolder(&child.Folder);
    return 1;
}

// Deletes depth first, since RegistryOS_RemoveChild refuses a folder that still holds keys. The
// recursion goes as deep as the keys do, with several path buffers on the stack per level. Keys
// removed before a failure stay removed.
int Platform_RegistryDeleteKeyTree(PlatformRegistryKey *parent, const char *name) {
    CLASS_CHECK(parent, PLATFORMREGISTRYKEY_MAGIC);
    CLASS_CHECK_POINTER(name);
    char path[REGISTRY_PATHSIZE];
    String_Print(path, sizeof path, "%s\\%s", parent->Path, name);
    char clean[REGISTRY_PATHSIZE];
    PlatformRegistryKey *key = NULL;
    int ok = Registry_CheckPath(path, clean, sizeof clean);
    // A key that can't be opened, for instance because its value file is damaged, doesn't stop
    // here; the removal below works on the folder and decides the result.
    if (ok && Platform_RegistryOpenKey(&key, parent->View, parent->RegistryClass, clean,
                                       PLATFORM_REGISTRYMODE_ALL)) {
        char subkey[REGISTRY_PATHSIZE];
        // Asks for the first child again after each deletion, so no position in a changing listing
        // has to be kept. The loop ends when none is left or a deletion fails.
        while (ok && Platform_RegistryEnumFirstSubkey(key, subkey))
            ok = Platform_RegistryDeleteKeyTree(key, subkey);
        Platform_RegistryCloseKey(&key);
    }
    // The last component goes from the folder that holds it.
    const char *last = strrchr(clean, '\\');
    PlatformRegistryKey *holder = NULL;
    char folderName[REGISTRY_MAXCOMPONENTLENGTH + 1];
    uint32_t error = 0;
    if (ok) {
        // Software\App\Logs splits into the holder Software\App and the component Logs. With a
        // single component the holder's path is empty, which opens the hive root.
        Registry_CopyN(path, clean, sizeof path, last != NULL ? (int32_t)(last - clean) : 0);
        const char *component = last != NULL ? last + 1 : clean;
        ok = Registry_EncodeComponent(component, (int32_t)strlen(component), folderName) &&
             Platform_RegistryOpenKey(&holder, parent->View, parent->RegistryClass, path,
                                      PLATFORM_REGISTRYMODE_ALL) &&
             RegistryOS_RemoveChild(holder->Folder, folderName, &error);
    }
    // Saved before closing the holder, which may change the last error.
    uint32_t kept = Platform_GetLastError();
    if (holder != NULL)
        Platform_RegistryCloseKey(&holder);
    if (!ok) {
        Debug_Printf("Unable to delete registry key '%s' (0x%.8X)\n", clean, kept);
        return Registry_FailWith(kept);
    }
    return 1;
}

// Needs a key opened with full mode, and grants on this key's folder; the function makes no walk
// through subkeys.
int Platform_RegistrySetKeySecurity(PlatformRegistryKey *key, const char *group) {
    CLASS_CHECK(key, PLATFORMREGISTRYKEY_MAGIC);
    CLASS_CHECK_POINTER(group);
    PlatformSecurity *security = NULL;
    const PlatformSecurityDescriptor *descriptor = NULL;
    uint32_t error = 0;
    if (!Platform_SecurityCreateForGroup(group, &security)) {
        Debug_Printf("Failed to change registry security for group '%s' (%d)\n", group, -1);
        return Registry_FailWith(PLATFORM_ERROR_INVALID_PARAMETER);
    }
    // Registry_FailWith returns 0, so a refusal sets ok and the error together and the steps after
    // it are skipped.
    int ok =
        key->Mode == PLATFORM_REGISTRYMODE_ALL || Registry_FailWith(PLATFORM_ERROR_ACCESS_DENIED);
    ok = ok && Platform_SecurityGetDescriptor(security, &descriptor) &&
         RegistryOS_Grant(key->Folder, descriptor, &error);
    // The descriptor comes from security, so the deletion waits until the grant has used it, and
    // the error is read before the deletion can replace it.
    error = Platform_GetLastError();
    Platform_SecurityDelete(&security);
    if (!ok) {
        Debug_Printf("Failed to change registry security for group '%s' (%d)\n", group, (int)error);
        return Registry_FailWith(error);
    }
    return 1;
}
