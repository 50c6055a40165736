// elffile.h - version texts of ELF files: the JSON object in a section
// named ".version.json" (the version data that Windows keeps in a
// resource). Both classes and both byte orders; every offset and size is
// checked against the file, and a section above 64 KiB is not read.
// Threads: any; nothing is shared.
#pragma once

#include <stdint.h>

#include "core/stream.h"

#define ELFFILE_VERSION_MAX 65536

// The fields the reader uses, in host byte order.
typedef struct ELFFileHeader {
    int32_t Class;      // 1: 32-bit, 2: 64-bit
    int32_t BigEndian;  // data encoding 2
    uint64_t SectionOffset;
    uint16_t SectionEntrySize;
    uint16_t SectionCount;
    uint16_t NameSectionIndex;
} ELFFileHeader;

// The class (1 or 2) from the stream's position; 0 when the identification
// or the read fails. Leaves the stream where it began.
int ELFFile_ReadHeader(Stream *stream, ELFFileHeader *header);
// Offset (from where the stream was) and size of the ".version.json"
// section, inside the file and at most ELFFILE_VERSION_MAX bytes.
int ELFFile_FindVersionSection(Stream *stream, uint64_t *offset, uint32_t *size);
// The string member key of a version section's JSON text.
int ELFFile_ParseVersionText(const char *text, uint32_t length, const char *key, char *out,
                             uint32_t size);
// The string member key of the file's version section.
int ELFFile_GetVersionText(const char *path, const char *key, char *out, uint32_t size);
// "Copyright" reads LegalCopyright, "Company" CompanyName, any other key
// itself.
int ELFFile_GetVersionString(const char *path, const char *key, char *out, uint32_t size);
int ELFFile_IsELF(const char *path);  // opens and has an ELF header
