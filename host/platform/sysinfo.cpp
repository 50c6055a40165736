// sysinfo.cpp - the portable part of the machine facts: the DirectX
// release, from the version a program set up in the registry store (no
// Direct3D libraries exist here to look at).
#include "platform/sysinfo.h"

#include "core/core.h"
#include "core/text.h"
#include "platform/registry.h"

int Platform_MapDirectXVersion(const char *value, char *out, uint32_t capacity) {
    CLASS_CHECK_POINTER(value);
    CLASS_CHECK_OUT(out);
    if (capacity == 0)
        return 0;
    out[0] = 0;
    static const struct {
        const char *Value;
        const char *Release;
    } releases[] = {
        {"4.09.00.0904", "9.0c"}, {"4.09.00.0903", "9.0c"}, {"4.09.00.0902", "9.0b"},
        {"4.09.00.0901", "9.0a"}, {"4.09.00.0900", "9.0"},
    };
    for (const auto &release : releases) {
        if (String_Equals(value, release.Value)) {
            String_Copy(out, release.Release, (int32_t)capacity);
            return 1;
        }
    }
    // Older releases: "4.0X..." names release X (one lower below 5, where
    // the numbering skipped a release), kept to four characters.
    if (!String_StartsWith(value, "4.0") || value[3] == 0 || capacity < 5)
        return 0;
    char release[5];
    String_Copy(release, value, sizeof(release));
    release[0] = value[3] < '5' ? (char)(value[3] - 1) : value[3];
    String_Copy(out, release, (int32_t)capacity);
    return 1;
}

int Platform_GetDirectXVersion(char *out) {
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    PlatformRegistryKey *key = NULL;
    if (!Platform_RegistryOpenKey(&key, PLATFORM_REGISTRYVIEW_DEFAULT,
                                  PLATFORM_REGISTRYCLASS_MACHINE, "SOFTWARE\\Microsoft\\DirectX",
                                  PLATFORM_REGISTRYMODE_READ))
        return 0;
    char value[64];
    uint32_t size = 0;
    int ok =
        Platform_RegistryGetValue(key, REGISTRY_TYPE_SZ, "Version", value, sizeof(value), &size) &&
        Platform_MapDirectXVersion(value, out, PLATFORM_FACT_SIZE);
    Platform_RegistryCloseKey(&key);
    return ok;
}
