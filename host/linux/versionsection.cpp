// versionsection.cpp - the ".version.json" section that every executable
// linked with the host libraries carries, and a narrow reader of that
// section in ELF files: the version data that Windows keeps in a resource.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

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

// "used" keeps the compiler from dropping it; the reader below refers to
// it, so every executable that links the reader links the section too.
extern const VersionSectionBytes HostVersionSection;
__attribute__((used, section(".version.json"))) const VersionSectionBytes HostVersionSection =
    VersionSection_Make();

const char *PlatformOS_GetOwnVersionSection(uint32_t *size) {
    if (size != NULL)
        *size = (uint32_t)sizeof(HostVersionSection.Bytes);
    return HostVersionSection.Bytes;
}

// Larger sections are not ours and are refused.
#define VERSIONSECTION_MAX 4096

static int VersionSection_ReadAt(int fd, uint64_t offset, void *buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, (char *)buffer + done, size - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        done += (size_t)got;
    }
    return 1;
}

// Reads the section of a 64-bit little-endian ELF file into text (NUL
// added). Every offset and size is checked against the file.
static int VersionSection_Load(const char *path, char *text, uint32_t capacity, uint32_t *length) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    int found = 0;
    Elf64_Ehdr header;
    off_t fileSize = lseek(fd, 0, SEEK_END);
    if (fileSize > 0 && VersionSection_ReadAt(fd, 0, &header, sizeof(header)) &&
        memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_shentsize == sizeof(Elf64_Shdr) &&
        header.e_shstrndx < header.e_shnum && header.e_shoff < (uint64_t)fileSize &&
        (uint64_t)header.e_shnum * sizeof(Elf64_Shdr) <= (uint64_t)fileSize - header.e_shoff) {
        Elf64_Shdr names;
        if (VersionSection_ReadAt(fd, header.e_shoff + (uint64_t)header.e_shstrndx * sizeof(names),
                                  &names, sizeof(names))) {
            static const char wanted[] = ".version.json";
            for (uint32_t i = 0; i < header.e_shnum && !found; i++) {
                Elf64_Shdr section;
                char name[sizeof(wanted)];
                if (!VersionSection_ReadAt(fd, header.e_shoff + (uint64_t)i * sizeof(section),
                                           &section, sizeof(section)))
                    break;
                if (section.sh_name >= names.sh_size ||
                    names.sh_size - section.sh_name < sizeof(wanted) ||
                    !VersionSection_ReadAt(fd, names.sh_offset + section.sh_name, name,
                                           sizeof(name)) ||
                    memcmp(name, wanted, sizeof(wanted)) != 0)
                    continue;
                if (section.sh_type == SHT_NOBITS || section.sh_size >= capacity ||
                    section.sh_size > VERSIONSECTION_MAX ||
                    section.sh_offset > (uint64_t)fileSize ||
                    section.sh_size > (uint64_t)fileSize - section.sh_offset)
                    break;
                if (VersionSection_ReadAt(fd, section.sh_offset, text, section.sh_size)) {
                    text[section.sh_size] = 0;
                    *length = (uint32_t)section.sh_size;
                    found = 1;
                }
            }
        }
    }
    close(fd);
    return found;
}

// Finds the string value of "key" at the top level of a flat JSON object
// of strings (the form the section is written in).
static int VersionSection_Find(const char *text, uint32_t length, const char *key, char *out,
                               uint32_t capacity) {
    size_t keyLength = strlen(key);
    uint32_t i = 0;
    while (i < length && text[i] != '{') i++;
    i++;
    while (i < length) {
        while (i < length && text[i] != '"' && text[i] != '}') i++;
        if (i >= length || text[i] == '}')
            return 0;
        // The member name.
        uint32_t nameStart = ++i;
        while (i < length && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        if (i >= length)
            return 0;
        uint32_t nameEnd = i++;
        while (i < length && (text[i] == ' ' || text[i] == ':' || text[i] == '\t')) i++;
        if (i >= length || text[i] != '"')
            return 0;
        i++;
        int match =
            nameEnd - nameStart == keyLength && memcmp(text + nameStart, key, keyLength) == 0;
        uint32_t used = 0;
        while (i < length && text[i] != '"') {
            char c = text[i++];
            if (c == '\\' && i < length) {
                c = text[i++];
                if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c == 'u') {
                    // Only the escapes of ASCII characters are ours to read.
                    unsigned value = 0;
                    if (length - i < 4 || sscanf(text + i, "%4x", &value) != 1)
                        return 0;
                    i += 4;
                    c = value < 0x80 ? (char)value : '?';
                }
            }
            if (match && used + 1 < capacity)
                out[used++] = c;
        }
        if (i >= length)
            return 0;
        i++;
        if (match) {
            out[used] = 0;
            return 1;
        }
    }
    return 0;
}

int PlatformOS_GetVersionString(const char *path, const char *key, char *out,
                                   uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    if (key == NULL)
        return 0;
    const char *sectionKey = key;
    if (strcasecmp(key, "Copyright") == 0)
        sectionKey = "LegalCopyright";
    else if (strcasecmp(key, "Company") == 0)
        sectionKey = "CompanyName";
    char local[VERSIONSECTION_MAX + 1];
    uint32_t length = 0;
    if (path == NULL) {
        // The running program: its own section, the same bytes the file
        // carries.
        const char *own = PlatformOS_GetOwnVersionSection(&length);
        if (length >= sizeof(local))
            return 0;
        memcpy(local, own, length);
        local[length] = 0;
    } else if (!VersionSection_Load(path, local, sizeof(local), &length)) {
        return 0;
    }
    return VersionSection_Find(local, length, sectionKey, out, capacity);
}
