// fileversion.cpp - version texts of executables by path: the router over
// the Mach-O, PE and ELF readers and the kept texts of the running program.
#include "docs/fileversion.h"

#include <string.h>
#include <strings.h>

#include "core/text.h"
#include "docs/elffile.h"
#include "docs/machofile.h"
#include "docs/pefile.h"
#include "platform/path.h"
#include "platform/platform-os.h"
#include "platform/platform.h"

// Answers version texts for a path, or for the running program when the path is NULL. The named
// getters all go through File_GetVersionString, which resolves the path, asks the readers in a
// fixed order and, for the running program, falls back to the section held in memory. Texts of the
// running program under the listed keys are kept in VersionCache; its Texts are touched only
// between FileVersion_LockCache and FileVersion_UnlockCache, while Reads is a separate atomic
// counter.
#define FILEVERSION_CACHE_TEXT 320

// A key's position here is its row in VersionCache.Texts.
static const char *const VersionCacheKeys[] = {"FileVersion", "ProductVersion", "ProductName",
                                               "Copyright", "Company"};
#define FILEVERSION_CACHE_COUNT (sizeof(VersionCacheKeys) / sizeof(VersionCacheKeys[0]))

// Any thread may ask (the log folder is named from these texts), so the
// few bytes are guarded by a spin flag rather than a lock object that
// would have to exist before the core does.
static struct {
    int Busy;
    int32_t Reads;
    char Texts[FILEVERSION_CACHE_COUNT][FILEVERSION_CACHE_TEXT];
} VersionCache;

static void FileVersion_LockCache(void) {
    // The exchange returns the old value: 0 means this thread took the flag, 1 means another holds
    // it. Acquire here pairs with the release in FileVersion_UnlockCache, so the holder sees the
    // texts stored before it.
    while (__atomic_exchange_n(&VersionCache.Busy, 1, __ATOMIC_ACQUIRE)) {
    }
}

static void FileVersion_UnlockCache(void) {
    __atomic_store_n(&VersionCache.Busy, 0, __ATOMIC_RELEASE);
}

static int FileVersion_CacheIndex(const char *key) {
    for (size_t i = 0; i < FILEVERSION_CACHE_COUNT; i++)
        if (strcasecmp(VersionCacheKeys[i], key) == 0)
            return (int)i;
    return -1;
}

static int FileVersion_AskReaders(const char *path, const char *key, char *out, uint32_t capacity) {
    // A 0 from the Mach-O reader moves on to the next one. Once PEFile_IsPE or ELFFile_IsELF says
    // yes, that reader's answer is final, even when it is 0.
    if (MachOFile_GetVersionString(path, key, out, capacity))
        return 1;
    if (PEFile_IsPE(path))
        return PEFile_GetVersionString(path, key, out, capacity);
    if (ELFFile_IsELF(path))
        return ELFFile_GetVersionString(path, key, out, capacity);
    out[0] = 0;
    return 0;
}

// The section this program carries, for when its file does not answer.
static int FileVersion_AskOwnSection(const char *key, char *out, uint32_t capacity) {
    // ELFFile_ParseVersionText looks up the member name as given, so the two short keys are
    // translated before the call.
    if (strcasecmp(key, "Copyright") == 0)
        key = "LegalCopyright";
    else if (strcasecmp(key, "Company") == 0)
        key = "CompanyName";
    uint32_t length = 0;
    const char *section = PlatformOS_GetOwnVersionSection(&length);
    return ELFFile_ParseVersionText(section, length, key, out, capacity);
}

int File_GetVersionString(const char *path, const char *key, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    if (key == NULL)
        return 0;
    char full[PATH_CAPACITY];
    int cached = -1;
    if (path == NULL) {
        cached = FileVersion_CacheIndex(key);
        if (cached >= 0) {
            FileVersion_LockCache();
            // Copied under the flag, so a concurrent store cannot show a half-written text. The
            // capacity is clamped because the count is a signed 32-bit value.
            String_Copy(out, VersionCache.Texts[cached],
                        capacity > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)capacity);
            FileVersion_UnlockCache();
            // An empty row means nothing is kept yet, so control goes on to read the file.
            if (out[0] != 0)
                return 1;
        }
        if (!Platform_GetModuleFileName(NULL, full, sizeof(full)))
            return 0;
        __atomic_add_fetch(&VersionCache.Reads, 1, __ATOMIC_RELAXED);
    } else if (!Path_Expand(path, full, sizeof(full)) ||
               !Path_Normalize(full, sizeof(full), 0, '/')) {
        return 0;
    }
    // The file is read without holding the flag, so waiting threads spin only for a short copy.
    // Two threads may therefore both read the file for the same key.
    int answer = FileVersion_AskReaders(full, key, out, capacity);
    if (!answer && path == NULL)
        answer = FileVersion_AskOwnSection(key, out, capacity);
    if (answer && cached >= 0) {
        FileVersion_LockCache();
        String_Copy(VersionCache.Texts[cached], out, FILEVERSION_CACHE_TEXT);
        FileVersion_UnlockCache();
    }
    return answer;
}

int File_GetFileVersion(const char *path, char *out, uint32_t capacity) {
    return File_GetVersionString(path, "FileVersion", out, capacity);
}

int File_GetProductVersion(const char *path, char *out, uint32_t capacity) {
    return File_GetVersionString(path, "ProductVersion", out, capacity);
}

int File_GetProductName(const char *path, char *out, uint32_t capacity) {
    return File_GetVersionString(path, "ProductName", out, capacity);
}

int File_GetCopyright(const char *path, char *out, uint32_t capacity) {
    return File_GetVersionString(path, "Copyright", out, capacity);
}

int File_GetCompany(const char *path, char *out, uint32_t capacity) {
    return File_GetVersionString(path, "Company", out, capacity);
}

int32_t File_GetVersionReadCount(void) {
    return __atomic_load_n(&VersionCache.Reads, __ATOMIC_RELAXED);
}

void File_ResetVersionCache(void) {
    FileVersion_LockCache();
    memset(VersionCache.Texts, 0, sizeof(VersionCache.Texts));
    FileVersion_UnlockCache();
}
