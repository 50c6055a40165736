// macrofacts.cpp - the core's macro names reach the layers above through
// this table, which the host installs once the platform runs.
#include "app/macrofacts.h"

#include "docs/fileversion.h"
#include "docs/pefile.h"
#include "net/socket.h"
#include "platform/filequery.h"
#include "platform/filesystem.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "security/hash.h"
#include "security/hmac.h"

// Collects functions of the platform, file, network and hash layers into one constant table of
// function pointers, through which the core can reach them without depending on those layers. Most
// entries are the layers' own functions; the static ones here adapt a call to the table's form, by
// filling in a fixed NULL argument or by turning an algorithm number into a hash interface. The
// table holds no changing state.
static int MacroFacts_GetModuleLogDirectory(char *out, uint32_t capacity) {
    return Platform_GetModuleLogDirectory(NULL, out, capacity);
}

// An algorithm outside these three gives NULL, which both callers must test before use and report
// as 0. A new algorithm needs its case here to work for digests and HMACs alike.
static const HashInterface *MacroFacts_GetInterface(int32_t algorithm) {
    switch (algorithm) {
        case STRING_MACRO_MD4:
            return &MD4Interface;
        case STRING_MACRO_MD5:
            return &MD5Interface;
        case STRING_MACRO_SHA1:
            return &SHA1Interface;
    }
    return NULL;
}

static int MacroFacts_ComputeDigestHex(int32_t algorithm, const void *data, int32_t length,
                                       char *text, int32_t capacity) {
    const HashInterface *hi = MacroFacts_GetInterface(algorithm);
    return hi != NULL && Hash_ComputeBufferHex(hi, data, length, text, capacity);
}

// HMAC_ComputeString is not told the capacity, so the size has to be checked beforehand. The same
// minimum applies to each algorithm, even one whose text is shorter.
static int MacroFacts_ComputeHMACHex(int32_t algorithm, const void *data, int32_t dataLength,
                                     const void *key, int32_t keyLength, char *text,
                                     int32_t capacity) {
    const HashInterface *hi = MacroFacts_GetInterface(algorithm);
    // The MAC's text is written into an area of its own full size.
    if (hi == NULL || capacity < HMAC_TEXTCAPACITY)
        return 0;
    return HMAC_ComputeString(hi, data, dataLength, key, keyLength, text);
}

// The entries are matched by position, so their order must follow the members of StringMacroFacts.
// Two neighbours of the same type would swap without a compile error, and an entry left off the
// end would become a null pointer.
const StringMacroFacts HostMacroFacts = {
    Platform_GetSpecialFolder,
    MacroFacts_GetModuleLogDirectory,
    Platform_IsElevated,
    Platform_GetSystemShortName,
    Platform_GetSystemName,
    Platform_GetSystemVersionString,
    Platform_GetSystemBitness,
    Platform_GetUserName,
    Platform_GetUserLanguage,
    Platform_GetUserCountry,
    Platform_GetDiskSerial,
    Platform_GetDiskSpaceFromPath,
    File_GetVersionString,
    Platform_GetFileDataStore,
    Path_Normalize,
    Path_ToFileUrl,
    Registry_GetString,
    Platform_GetEnvironmentVariable,
    Hash_ComputeStringCRC,
    MacroFacts_ComputeDigestHex,
    MacroFacts_ComputeHMACHex,
    Socket_GetIntranetAddress,
    Socket_GetMacAddress,
    Platform_GetDirectXVersion,
    Platform_GetOpenGLVersion,
    Platform_GetVideoCardType,
    Platform_GetVideoCardMemory,
    Platform_GetSystemMemory,
    Platform_GetCPUSpeed,
    Platform_GetCPUVendor,
    Platform_GetCPUDescription,
    Platform_GetProcessorCount,
    Platform_GetAntiVirus,
};
