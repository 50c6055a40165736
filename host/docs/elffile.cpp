// elffile.cpp - the ELF reader.
#include "docs/elffile.h"

#include <string.h>
#include <strings.h>

#include "docs/docreaders.h"
#include "docs/exeread.h"
#include "platform/file.h"

// Finds the ".version.json" section of an ELF file and reads single string members out of its
// JSON. One parser handles the header of either class and byte order; the section search builds on
// it, and the text reader builds on the search, handing the bytes to the JSON reader in
// docreaders. Functions taking a Stream work on the caller's stream and rewind the reader
// afterwards, while those taking a path open and close the file themselves. Failures are answered
// with 0.
static int ELFFile_Parse(ExeReader *reader, ELFFileHeader *header) {
    uint8_t bytes[64];
    // Zeroed before any check, so a rejected file leaves Class 0 and no stale fields.
    memset(header, 0, sizeof(*header));
    if (!ExeReader_ReadAt(reader, 0, bytes, 16) ||
        memcmp(bytes,
               "\x7F"
               "ELF",
               4) != 0 ||
        (bytes[4] != 1 && bytes[4] != 2) || (bytes[5] != 1 && bytes[5] != 2))
        return 0;
    int wide = bytes[4] == 2, big = bytes[5] == 2;
    // The header is read again from offset 0 because its length, 64 or 52 bytes, is known only
    // once the class byte has been checked.
    if (!ExeReader_ReadAt(reader, 0, bytes, wide ? 64 : 52))
        return 0;
    header->Class = bytes[4];
    header->BigEndian = big;
    header->SectionOffset = wide ? ExeReader_U64(bytes + 40, big) : ExeReader_U32(bytes + 32, big);
    // Three consecutive 16-bit fields start here: entry size, entry count, name section index. In
    // a 64-bit file they lie at 58, 60 and 62, otherwise at 46, 48 and 50.
    const uint8_t *counts = bytes + (wide ? 58 : 46);
    header->SectionEntrySize = ExeReader_U16(counts, big);
    header->SectionCount = ExeReader_U16(counts + 2, big);
    header->NameSectionIndex = ExeReader_U16(counts + 4, big);
    return header->Class;
}

// Returns the class, 1 for 32-bit or 2 for 64-bit, and 0 when the header is rejected. A NULL
// header asks for the answer alone.
int ELFFile_ReadHeader(Stream *stream, ELFFileHeader *header) {
    ExeReader reader;
    ELFFileHeader ignored;
    if (header == NULL)
        header = &ignored;
    int answer = ExeReader_Init(&reader, stream) ? ELFFile_Parse(&reader, header) : 0;
    ExeReader_Rewind(&reader);
    return answer;
}

// A section header entry in one form for both classes; 32-bit offsets and sizes are widened. Name
// is a byte offset into the name section, not text.
typedef struct ELFSection {
    uint32_t Name;
    uint32_t Type;
    uint64_t Offset;
    uint64_t Size;
} ELFSection;

static int ELFFile_ReadSection(ExeReader *reader, const ELFFileHeader *header, uint32_t index,
                               ELFSection *section) {
    uint8_t bytes[64];
    int wide = header->Class == 2, big = header->BigEndian;
    // SectionEntrySize is the stride, so entries longer than the 64 or 40 bytes read here still
    // work.
    if (!ExeReader_ReadAt(reader,
                          header->SectionOffset + (uint64_t)index * header->SectionEntrySize, bytes,
                          wide ? 64 : 40))
        return 0;
    section->Name = ExeReader_U32(bytes, big);
    section->Type = ExeReader_U32(bytes + 4, big);
    section->Offset = wide ? ExeReader_U64(bytes + 24, big) : ExeReader_U32(bytes + 16, big);
    section->Size = wide ? ExeReader_U64(bytes + 32, big) : ExeReader_U32(bytes + 20, big);
    return 1;
}

static int ELFFile_Find(ExeReader *reader, uint64_t *offset, uint32_t *size) {
    static const char wanted[] = ".version.json";
    ELFFileHeader header;
    ELFSection names, section;
    // The order matters: entry size and name index are checked before the name section's entry is
    // read through them. The index test also rejects a file with no sections.
    if (!ELFFile_Parse(reader, &header) ||
        header.SectionEntrySize < (header.Class == 2 ? 64 : 40) ||
        header.NameSectionIndex >= header.SectionCount ||
        !ExeReader_Fits(header.SectionOffset,
                        (uint64_t)header.SectionCount * header.SectionEntrySize, reader->Size) ||
        !ELFFile_ReadSection(reader, &header, header.NameSectionIndex, &names) ||
        !ExeReader_Fits(names.Offset, names.Size, reader->Size))
        return 0;
    for (uint32_t i = 0; i < header.SectionCount; i++) {
        // A name of exactly this length: its bytes and the NUL after them,
        // all inside the name table (names pointing outside are skipped).
        char name[sizeof(wanted)];
        if (!ELFFile_ReadSection(reader, &header, i, &section))
            return 0;
        // The 14 bytes compared include the NUL, so a longer name with this prefix fails. With a
        // 100-byte name table, a name at 90 would need 104 bytes and is skipped.
        if (!ExeReader_Fits(section.Name, sizeof(name), names.Size) ||
            !ExeReader_ReadAt(reader, names.Offset + section.Name, name, sizeof(name)) ||
            memcmp(name, wanted, sizeof(wanted)) != 0)
            continue;
        // The first section with the right name decides: if it is unusable the search ends with 0,
        // and later ones are not tried.
        if (section.Type == 8 /* SHT_NOBITS: no bytes in the file */ ||
            section.Size > ELFFILE_VERSION_MAX ||
            !ExeReader_Fits(section.Offset, section.Size, reader->Size))
            return 0;
        *offset = section.Offset;
        *size = (uint32_t)section.Size;
        return 1;
    }
    return 0;
}

int ELFFile_FindVersionSection(Stream *stream, uint64_t *offset, uint32_t *size) {
    ExeReader reader;
    uint64_t foundOffset = 0;
    uint32_t foundSize = 0;
    int answer = ExeReader_Init(&reader, stream) && ELFFile_Find(&reader, &foundOffset, &foundSize);
    ExeReader_Rewind(&reader);
    // Both outputs are written on failure too, as 0.
    if (offset != NULL)
        *offset = foundOffset;
    if (size != NULL)
        *size = foundSize;
    return answer;
}

int ELFFile_ParseVersionText(const char *text, uint32_t length, const char *key, char *out,
                             uint32_t size) {
    if (out == NULL || size == 0)
        return 0;
    out[0] = 0;
    if (text == NULL || key == NULL || length > ELFFILE_VERSION_MAX)
        return 0;
    // The length check above comes before the narrowing cast. The size is clamped instead:
    // 3000000000 is passed as 2147483647.
    return DocReaders_GetJsonString(text, (int32_t)length, key, out,
                                    size > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)size) != 0;
}

int ELFFile_GetVersionText(const char *path, const char *key, char *out, uint32_t size) {
    if (out == NULL || size == 0)
        return 0;
    out[0] = 0;
    File *file = NULL;
    Stream *stream = NULL;
    if (key == NULL || !ExeReader_OpenFile(path, &file, &stream))
        return 0;
    ExeReader reader;
    uint64_t offset = 0;
    uint32_t length = 0;
    char *text = NULL;
    // An empty section counts as found in ELFFile_FindVersionSection, but here it gives no text.
    int answer =
        ExeReader_Init(&reader, stream) && ELFFile_Find(&reader, &offset, &length) && length != 0;
    if (answer) {
        text = (char *)ExeReader_Alloc(length);
        answer = text != NULL && ExeReader_ReadAt(&reader, offset, text, length);
    }
    // The text is already in its own buffer, so the file can be closed before parsing.
    ExeReader_CloseFile(&file);
    answer = answer && ELFFile_ParseVersionText(text, length, key, out, size);
    ExeReader_Free(text, length);
    return answer;
}

// Maps two short key names, in any case, to the member names looked up; other keys pass through
// unchanged.
int ELFFile_GetVersionString(const char *path, const char *key, char *out, uint32_t size) {
    if (key != NULL && strcasecmp(key, "Copyright") == 0)
        key = "LegalCopyright";
    else if (key != NULL && strcasecmp(key, "Company") == 0)
        key = "CompanyName";
    return ELFFile_GetVersionText(path, key, out, size);
}

int ELFFile_IsELF(const char *path) {
    File *file = NULL;
    Stream *stream = NULL;
    if (!ExeReader_OpenFile(path, &file, &stream))
        return 0;
    // Only the header is examined, so a file without a version section still answers 1.
    int answer = ELFFile_ReadHeader(stream, NULL) != 0;
    ExeReader_CloseFile(&file);
    return answer;
}
