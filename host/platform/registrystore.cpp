// registrystore.cpp - the store's own formats: key paths, the folder names
// of key components and the ".values" file (registry.h). Pure functions on
// memory, so the file reader can be fuzzed on its own.
#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "platform/registry.h"

// Validates key paths, maps key components to folder names and back, and reads ".values" files
// held in memory. Such a file is the magic, a spelling with its length, a value count, the values
// and a CRC-32 of all that precedes it, with little-endian 32-bit numbers. RegistryValues_Parse
// has to succeed first; it checks the whole file and keeps pointers into the caller's bytes, which
// must outlive the result. RegistryValues_Next walks those bytes again, and lookup by index or
// name is built on it.
static const char kValuesMagic[8] = {'O', 'R', 'B', 'R', 'E', 'G', '0', '1'};
// The largest ".values" read: every value may hold 1 MiB.
#define REGISTRY_MAXFILESIZE (256u * 1024u * 1024u)

static int Registry_Fail(uint32_t error) {
    Platform_SetLastError(error);
    return 0;
}

// Drops one leading and one trailing separator, so "\a\b\" becomes "a\b" and "\" becomes the empty
// path, which is accepted. out is written only on success.
int Registry_CheckPath(const char *path, char *out, int32_t capacity) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(out);
    if (path[0] == '\\')
        path++;
    int32_t length = (int32_t)strlen(path);
    if (length > 0 && path[length - 1] == '\\')
        length--;
    if (length + 1 > capacity)
        return Registry_Fail(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    // Every component between two separators must name something.
    int32_t start = 0;
    // Running up to i == length lets the end of the text close the last component. In "a\..\b" the
    // separator at i = 4 gives start 2 and size 2, which is ".." and refused; a doubled separator
    // gives size 0.
    for (int32_t i = 0; i <= length && length > 0; i++) {
        if (i < length && path[i] != '\\')
            continue;
        int32_t size = i - start;
        const char *component = path + start;
        if (size == 0 || (size == 1 && component[0] == '.') ||
            (size == 2 && component[0] == '.' && component[1] == '.'))
            return Registry_Fail(PLATFORM_ERROR_INVALID_PARAMETER);
        start = i + 1;
    }
    memcpy(out, path, (size_t)length);
    out[length] = 0;
    return 1;
}

// Escaping '%' itself keeps decoding unambiguous. A dot matters only in front: it keeps a
// component called ".values" from taking the name of the values file in the same folder.
static int Registry_NeedsEscape(uint8_t byte, int32_t first) {
    return byte == '%' || byte == '/' || byte < 0x20 || byte == 0x7F || (first && byte == '.');
}

// ".A/b" becomes "%2Ea%2Fb". out needs room for REGISTRY_MAXCOMPONENTLENGTH characters and the
// NUL.
int Registry_EncodeComponent(const char *component, int32_t length, char *out) {
    CLASS_CHECK_POINTER(component);
    CLASS_CHECK_POINTER(out);
    static const char kHex[] = "0123456789ABCDEF";
    int32_t used = 0;
    for (int32_t i = 0; i < length; i++) {
        uint8_t byte = (uint8_t)component[i];
        int escape = Registry_NeedsEscape(byte, i == 0);
        // The limit counts encoded characters, so a component shorter than the limit can still be
        // refused once its escapes are added.
        if (used + (escape ? 3 : 1) > REGISTRY_MAXCOMPONENTLENGTH)
            return Registry_Fail(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        if (escape) {
            out[used++] = '%';
            out[used++] = kHex[byte >> 4];
            out[used++] = kHex[byte & 15];
        } else {
            // Folding ASCII capitals gives "Abc" and "ABC" the same folder; decoding cannot bring
            // the capitals back. Bytes from 0x80 up pass unchanged.
            out[used++] = (byte >= 'A' && byte <= 'Z') ? (char)(byte + 32) : (char)byte;
        }
    }
    out[used] = 0;
    return 1;
}

int Registry_DecodeComponent(const char *folderName, char *out) {
    CLASS_CHECK_POINTER(folderName);
    CLASS_CHECK_POINTER(out);
    int32_t used = 0;
    for (const char *p = folderName; *p != 0 && used < REGISTRY_MAXCOMPONENTLENGTH; p++) {
        // p[2] is read only after p[1] proved to be a hex digit, so a '%' at the end of the name
        // does not lead past its NUL. A '%' without two hex digits is copied as it stands.
        int high = p[0] == '%' ? String_HexDigitValue((uint8_t)p[1]) : -1;
        int low = high >= 0 ? String_HexDigitValue((uint8_t)p[2]) : -1;
        if (low >= 0) {
            out[used++] = (char)(high * 16 + low);
            p += 2;
        } else {
            out[used++] = *p;
        }
    }
    out[used] = 0;
    return 1;
}

uint32_t Registry_Crc32(uint32_t crc, const void *data, uint32_t length) {
    // Reflected polynomial 0xEDB88320 a nibble at a time: small and quick
    // enough for files of a few megabytes.
    static const uint32_t kNibble[16] = {0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC,
                                         0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
                                         0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C,
                                         0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C};
    const uint8_t *bytes = (const uint8_t *)data;
    // Inverting on entry and exit lets the result of one block be passed as crc for the next; the
    // first block starts with 0.
    crc = ~crc;
    for (uint32_t i = 0; i < length; i++) {
        // The byte enters the low eight bits, then two table steps shift it out, low nibble first.
        crc ^= bytes[i];
        crc = (crc >> 4) ^ kNibble[crc & 15];
        crc = (crc >> 4) ^ kNibble[crc & 15];
    }
    return ~crc;
}

static uint32_t Registry_ReadU32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A cursor over the file that refuses to step past its end.
typedef struct RegistryCursor {
    const uint8_t *Bytes;
    uint32_t Size;
    // Must not exceed Size: the bounds checks subtract it from Size, and an unsigned wrap would
    // let them pass.
    uint32_t Offset;
} RegistryCursor;

static int RegistryCursor_U32(RegistryCursor *cursor, uint32_t *value) {
    if (cursor->Size - cursor->Offset < 4)
        return 0;
    *value = Registry_ReadU32(cursor->Bytes + cursor->Offset);
    cursor->Offset += 4;
    return 1;
}

static int RegistryCursor_Skip(RegistryCursor *cursor, uint32_t length, const uint8_t **start) {
    // Comparing with the bytes left avoids the sum Offset + length, which could wrap for a large
    // length.
    if (cursor->Size - cursor->Offset < length)
        return 0;
    *start = cursor->Bytes + cursor->Offset;
    cursor->Offset += length;
    return 1;
}

// One value at the cursor, its lengths within the limits.
static int RegistryCursor_Value(RegistryCursor *cursor, RegistryValue *value) {
    // A record is name length, name, type, data length and data, so at least 12 bytes. Name and
    // Data point into the file, and Name has no NUL of its own.
    const uint8_t *name = NULL;
    if (!RegistryCursor_U32(cursor, &value->NameLength) ||
        value->NameLength > REGISTRY_MAXNAMELENGTH ||
        !RegistryCursor_Skip(cursor, value->NameLength, &name) ||
        !RegistryCursor_U32(cursor, &value->Type) || !RegistryCursor_U32(cursor, &value->Length) ||
        value->Length > REGISTRY_MAXDATALENGTH ||
        !RegistryCursor_Skip(cursor, value->Length, &value->Data))
        return 0;
    value->Name = (const char *)name;
    return 1;
}

int RegistryValues_Parse(const uint8_t *bytes, uint32_t size, RegistryValues *values) {
    CLASS_CHECK_POINTER(values);
    // Cleared first, with Bytes set only at the very end, so after a failed parse
    // RegistryValues_Next finds NULL and returns 0.
    memset(values, 0, sizeof *values);
    if (bytes == NULL || size < sizeof kValuesMagic + 12 || size > REGISTRY_MAXFILESIZE ||
        memcmp(bytes, kValuesMagic, sizeof kValuesMagic) != 0)
        return Registry_Fail(REGISTRY_ERROR_CORRUPT);
    // The cursor's end is the start of the CRC, so no value can reach into it.
    uint32_t body = size - 4;
    if (Registry_Crc32(0, bytes, body) != Registry_ReadU32(bytes + body))
        return Registry_Fail(REGISTRY_ERROR_CORRUPT);
    RegistryCursor cursor = {bytes, body, sizeof kValuesMagic};
    const uint8_t *spelling = NULL;
    if (!RegistryCursor_U32(&cursor, &values->SpellingLength) ||
        values->SpellingLength >= REGISTRY_PATHSIZE ||
        !RegistryCursor_Skip(&cursor, values->SpellingLength, &spelling) ||
        !RegistryCursor_U32(&cursor, &values->Count))
        return Registry_Fail(REGISTRY_ERROR_CORRUPT);
    // Count needs no limit of its own: every record takes at least 12 bytes, and the walk fails at
    // the first one that does not fit.
    for (uint32_t i = 0; i < values->Count; i++) {
        RegistryValue value;
        if (!RegistryCursor_Value(&cursor, &value))
            return Registry_Fail(REGISTRY_ERROR_CORRUPT);
    }
    if (cursor.Offset != body)  // bytes between the last value and the CRC
        return Registry_Fail(REGISTRY_ERROR_CORRUPT);
    values->Spelling = (const char *)spelling;
    values->Bytes = bytes;
    values->Size = size;
    return 1;
}

// Start with *position at 0 and pass back what the last call stored; other offsets would land
// inside a record. At the end it returns 0 and leaves *position alone.
int RegistryValues_Next(const RegistryValues *values, uint32_t *position, RegistryValue *value) {
    CLASS_CHECK_POINTER(values);
    CLASS_CHECK_POINTER(position);
    CLASS_CHECK_POINTER(value);
    if (values->Bytes == NULL)
        return 0;
    // The 8 covers the spelling length and the value count: with a spelling of 5 bytes the first
    // value is at 8 + 8 + 5 = 21.
    uint32_t first = (uint32_t)sizeof kValuesMagic + 8 + values->SpellingLength;
    RegistryCursor cursor = {values->Bytes, values->Size - 4,
                             *position < first ? first : *position};
    if (!RegistryCursor_Value(&cursor, value))
        return 0;
    *position = cursor.Offset;
    return 1;
}

int RegistryValues_GetAt(const RegistryValues *values, uint32_t index, RegistryValue *value) {
    CLASS_CHECK_POINTER(values);
    CLASS_CHECK_POINTER(value);
    if (index >= values->Count)
        return 0;
    // Records vary in size, so each call walks from the first value; to visit them all,
    // RegistryValues_Next is cheaper.
    uint32_t position = 0;
    for (uint32_t i = 0; i <= index; i++)
        if (!RegistryValues_Next(values, &position, value))
            return 0;
    return 1;
}

// Returns the first match in file order, ignoring case. A nameLength of 0 finds the value with the
// empty name, and *index is untouched when nothing matches.
int RegistryValues_Find(const RegistryValues *values, const char *name, uint32_t nameLength,
                        uint32_t *index) {
    CLASS_CHECK_POINTER(values);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(index);
    uint32_t position = 0;
    RegistryValue value;
    for (uint32_t i = 0; i < values->Count && RegistryValues_Next(values, &position, &value); i++) {
        if (value.NameLength == nameLength &&
            (nameLength == 0 || String_EqualsNoCaseN(value.Name, name, (int32_t)nameLength))) {
            *index = i;
            return 1;
        }
    }
    return 0;
}
