// versionsection.cpp - the ".version.json" section that every executable
// linked with the host libraries carries: the version data that Windows
// keeps in a resource, read back by docs/elffile.cpp.
#include <stddef.h>

#include "hostversion.h"
#include "linux/platform-linux.h"

namespace {

constexpr char VersionJson[] = "{\"FileVersion\":\"" HOST_VERSION_FILEVERSION
                               "\",\"ProductVersion\":\"" HOST_VERSION_PRODUCTVERSION
                               "\",\"CompanyName\":\"" HOST_VERSION_COMPANYNAME
                               "\",\"ProductName\":\"" HOST_VERSION_PRODUCTNAME
                               "\",\"LegalCopyright\":\"" HOST_VERSION_LEGALCOPYRIGHT "\"}";

// The section holds the JSON text alone, without a terminating NUL.
struct VersionSectionBytes {
    char Bytes[sizeof(VersionJson) - 1];
};

constexpr VersionSectionBytes VersionSection_Make() {
    VersionSectionBytes section{};
    for (size_t i = 0; i < sizeof(VersionJson) - 1; i++) section.Bytes[i] = VersionJson[i];
    return section;
}

}  // namespace

// "used" keeps the compiler from dropping it; the version router refers to
// it (its answer when the program's file cannot be read), so every
// executable that asks for version texts links the section too.
extern const VersionSectionBytes HostVersionSection;
__attribute__((used, section(".version.json"))) const VersionSectionBytes HostVersionSection =
    VersionSection_Make();

const char *PlatformOS_GetOwnVersionSection(uint32_t *size) {
    if (size != NULL)
        *size = (uint32_t)sizeof(HostVersionSection.Bytes);
    return HostVersionSection.Bytes;
}
