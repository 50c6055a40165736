// macro.h - macro expansion: "{Name}" and "{Function:argument}" in texts
// (paths, URLs, options, task arguments) are replaced in place by values
// from the built-in names and then from a caller's resolver.
//
// A macro starts at "{" followed by an ASCII letter or digit and ends at its
// matching "}"; inner macros are expanded first, and an inner macro nobody
// knows becomes part of the outer name. A value that holds macros is
// expanded in turn, at most STRING_EXPAND_MAX_REPEAT times at one position,
// and macros nest at most STRING_EXPAND_MAX_DEPTH deep.
//
// Any failure (a text or result that does not fit, a loop, too deep a
// nesting) answers 0 and leaves the caller's buffer exactly as it was.
// Threads: reentrant; a resolver is called on the caller's thread.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"

#define STRING_EXPAND_SIZE 8192       // work area: texts and values up to 8191 bytes
#define STRING_EXPAND_MAX_REPEAT 64   // expansions at one position
#define STRING_EXPAND_MAX_DEPTH 64    // nesting levels
#define STRING_EXPAND_NODE_SIZE 8192  // largest Dictionary string expanded

// Answers 1 when it knows the name and wrote a NUL-terminated value of at
// most capacity - 1 bytes (capacity is STRING_EXPAND_SIZE); anything else
// when it does not. context is the caller's, passed through unchanged.
typedef int (*StringMacroResolver)(void *context, const char *name, char *value, int32_t capacity);

// Expands every macro of the text in buffer (capacity size) in place.
// context and resolver may be NULL.
int String_Expand(char *buffer, int32_t size, void *context, StringMacroResolver resolver);

// Expands the one macro whose "{" stands at offset position (1 also when it
// stays as written).
int String_ExpandNextMacro(char *buffer, int32_t size, int32_t position, void *context,
                           StringMacroResolver resolver);

// The value of one built-in name into value (STRING_EXPAND_SIZE bytes);
// text is the whole text being expanded. 1 when the name is built in and
// produced its value.
int String_ExpandMacro(const char *text, const char *name, char *value);

// Expands every String value of the tree, at any depth. Strings without "{"
// are never touched; a string that fails (too long, a loop, a result over
// STRING_EXPAND_NODE_SIZE - 1 bytes) stays as it was and the call answers 0
// after expanding all the others. Other node types are left alone.
int String_ExpandDictionary(Dictionary *dictionary, void *context, StringMacroResolver resolver);

// The facts the built-in names read from the layers above the core
// (platform, security, network); the host installs them once the platform
// runs. A name whose fact is missing gives no value (a callee name answers
// 0). Functions answer 1 on success; out areas are STRING_EXPAND_SIZE bytes
// unless a size is passed.
#define STRING_MACRO_MD4 1
#define STRING_MACRO_MD5 2
#define STRING_MACRO_SHA1 3
struct StringMacroFacts {
    int (*GetSpecialFolder)(int32_t kind, char *out, uint32_t capacity);
    int (*GetModuleLogDirectory)(char *out, uint32_t capacity);
    int (*IsElevated)(uint32_t *elevated);
    int (*GetSystemShortName)(char *out);
    int (*GetSystemName)(char *out, uint32_t capacity);
    int (*GetSystemVersionString)(char *out, uint32_t capacity);
    int (*GetSystemBitness)(uint32_t *bitness);
    int (*GetUserName)(char *out);
    int (*GetUserLanguage)(char *out, uint32_t capacity);
    int (*GetUserCountry)(char *out, uint32_t capacity);
    int (*GetDiskSerial)(const char *path, char *out);
    int (*GetDiskSpaceFromPath)(const char *path, uint64_t *freeBytes);
    // path NULL: the running executable's version block.
    int (*GetVersionString)(const char *path, const char *key, char *out, uint32_t capacity);
    int (*GetFileDataStore)(const char *path, char *out);
    int (*NormalizePath)(char *path, int32_t capacity, int trailingSeparator, char separator);
    int (*PathToFileUrl)(const char *path, char *url);
    // Registry_GetString: the value's text, else the default.
    int (*GetRegistryString)(const char *view, const char *registryClass, const char *path,
                             const char *name, const char *defaultValue, char *out);
    int (*GetEnvironmentVariable)(const char *name, char *out, uint32_t capacity);
    // Digests as lower-case hex into text (capacity bytes); crc: four bytes,
    // most significant first.
    int (*ComputeStringCRC)(const char *text, int32_t length, int caseSensitive, uint8_t *crc);
    int (*ComputeDigestHex)(int32_t algorithm, const void *data, int32_t length, char *text,
                            int32_t capacity);
    int (*ComputeHMACHex)(int32_t algorithm, const void *data, int32_t dataLength, const void *key,
                          int32_t keyLength, char *text, int32_t capacity);
    int (*GetIntranetAddress)(uint32_t *address);  // network order
    int (*GetMacAddress)(uint8_t mac[8]);
    int (*GetDirectXVersion)(char *out);
    int (*GetOpenGLVersion)(char *out);
    int (*GetVideoCardType)(int32_t index, char *out, uint32_t capacity);
    int (*GetVideoCardMemory)(uint64_t *bytes);
    int (*GetSystemMemory)(uint64_t *bytes);
    int (*GetCPUSpeed)(uint32_t *megahertz);
    int (*GetCPUVendor)(char *out);
    int (*GetCPUDescription)(char *out);
    int (*GetProcessorCount)(uint32_t *count);
    int (*GetAntiVirus)(int32_t index, char *out, uint32_t capacity);
};
// NULL removes them. The table must outlive its use.
void String_SetMacroFacts(const StringMacroFacts *facts);

// One built-in name: the table is ordered, the first match wins, and a name
// that begins another is listed before it. Function names end in ":" and
// match as a prefix; plain names match whole; ASCII case is ignored.
typedef int (*StringMacroHandler)(const char *text, char *argument, char *value);
struct StringMacroName {
    const char *Name;
    int IsFunction;  // 1: "Name:" with an argument
    int IsCallee;    // 1: the handler's answer is the result; else always 1
    StringMacroHandler Handler;
};
// The table, for diagnostics and tests; count receives its length.
const StringMacroName *String_GetMacroNames(int32_t *count);
