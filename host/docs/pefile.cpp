// pefile.cpp - the PE reader. Offsets named S+n count from the PE signature.
#include "docs/pefile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/utf16.h"
#include "docs/exeread.h"
#include "docs/signedfile.h"
#include "platform/file.h"
#include "platform/platform.h"

// Reads PE files: headers, sections, the certificate table, the version resource and the entry
// point, and feeds the image's bytes to a hash callback in the order an Authenticode digest uses.
// PEFile_Load comes first everywhere; it copies the headers into a PEImage, and the helpers take
// their fields from that copy. Functions given a stream rewind it when done, while those given a
// path open and close the file themselves. Version lookups load the whole resource section into
// memory, close the file and then search the copy.
#define PE_DOS_SIZE 64
#define PE_SECTION_SIZE 40
#define PE_HASH_CHUNK 65536

// What the readers need of the headers, taken once.
typedef struct PEImage {
    ExeReader Reader;
    uint32_t Lfanew;
    int Bits;
    // Holds the bytes from the PE signature on, so index n here is S+n. For a 32-bit image the
    // bytes past PEFILE_HEADERS32_SIZE stay zero.
    uint8_t Nt[PEFILE_HEADERS64_SIZE];
} PEImage;

typedef struct PESection {
    uint32_t RawSize;
    uint32_t RawOffset;
} PESection;

// Returns 1 only after Bits is set to 32 or 64; the other helpers choose their field offsets by
// it, so they must not run after a failure.
static int PEFile_Load(PEImage *image, Stream *stream) {
    memset(image, 0, sizeof(*image));
    if (!ExeReader_Init(&image->Reader, stream))
        return 0;
    uint8_t dos[PE_DOS_SIZE];
    if (!ExeReader_ReadAt(&image->Reader, 0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z')
        return 0;
    image->Lfanew = ExeReader_U32(dos + 60, 0);
    // The shorter header size is read first because the word size is not yet known. A 32-bit file
    // that ends before the longer size is thus still accepted.
    if (!ExeReader_ReadAt(&image->Reader, image->Lfanew, image->Nt, PEFILE_HEADERS32_SIZE) ||
        memcmp(image->Nt, "PE\0\0", 4) != 0)
        return 0;
    uint16_t magic = ExeReader_U16(image->Nt + 24, 0);
    if (magic == 0x10B) {
        image->Bits = 32;
        return 1;
    }
    // For PE32+ the read is repeated at full size, as its directory entries lie 16 bytes further
    // on.
    if (magic != 0x20B ||
        !ExeReader_ReadAt(&image->Reader, image->Lfanew, image->Nt, PEFILE_HEADERS64_SIZE))
        return 0;
    image->Bits = 64;
    return 1;
}

// The security directory entry: S+152 (PE32) or S+168 (PE32+).
static uint32_t PEImage_SecurityEntry(const PEImage *image) {
    // It is entry 4 of the data directories, 8 bytes each: 120 + 4 * 8 = 152, or 136 + 4 * 8 =
    // 168.
    return image->Bits == 64 ? 168 : 152;
}

static uint32_t PEImage_DirectoryCount(const PEImage *image) {
    // The number of data directories stands just before the first of them, at S+116 or S+132.
    return ExeReader_U32(image->Nt + (image->Bits == 64 ? 132 : 116), 0);
}

// The certificate table, checked to lie inside the file.
static int PEImage_GetCertificateTable(PEImage *image, uint64_t *offset, uint32_t *size) {
    // Unlike the other directories, this one holds a file offset and not a virtual address, so it
    // can be compared with the file size directly.
    const uint8_t *entry = image->Nt + PEImage_SecurityEntry(image);
    *offset = ExeReader_U32(entry, 0);
    *size = ExeReader_U32(entry + 4, 0);
    // The entry exists only if the file states more than 4 directories. The outputs are already
    // written at this point, so callers must go by the result.
    return PEImage_DirectoryCount(image) > 4 && ExeReader_Fits(*offset, *size, image->Reader.Size);
}

// The section table follows the optional header of the size the file
// header states; it must lie inside the file.
static int PEImage_GetSectionTable(PEImage *image, uint64_t *offset, uint32_t *count) {
    *count = ExeReader_U16(image->Nt + 6, 0);
    *offset = (uint64_t)image->Lfanew + 24 + ExeReader_U16(image->Nt + 20, 0);
    // The 24 is the 4-byte signature plus the 20-byte file header. With Lfanew 128 and an optional
    // header of 240 bytes the table starts at 392.
    return ExeReader_Fits(*offset, (uint64_t)*count * PE_SECTION_SIZE, image->Reader.Size);
}

// Returns 32, 64 or -1. headers32 is filled for both kinds, with the leading bytes only for PE32+;
// headers64 is left untouched for a 32-bit image.
int PEFile_ReadHeaders(Stream *stream, uint32_t *lfanew, PEFileHeaders32 *headers32,
                       PEFileHeaders64 *headers64) {
    PEImage image;
    int loaded = PEFile_Load(&image, stream);
    ExeReader_Rewind(&image.Reader);
    if (!loaded)
        return -1;
    if (lfanew != NULL)
        *lfanew = image.Lfanew;
    if (headers32 != NULL)
        memcpy(headers32->Bytes, image.Nt, PEFILE_HEADERS32_SIZE);
    if (headers64 != NULL && image.Bits == 64)
        memcpy(headers64->Bytes, image.Nt, PEFILE_HEADERS64_SIZE);
    return image.Bits;
}

int PEFile_GetSecurityDirectory(Stream *stream, uint64_t *offset, uint32_t *size) {
    PEImage image;
    uint64_t tableOffset = 0;
    uint32_t tableSize = 0;
    int found = PEFile_Load(&image, stream) &&
                PEImage_GetCertificateTable(&image, &tableOffset, &tableSize);
    ExeReader_Rewind(&image.Reader);
    if (offset != NULL)
        *offset = found ? tableOffset : 0;
    if (size != NULL)
        *size = found ? tableSize : 0;
    return found;
}

// The first section of that name, in any case of letters, decides. If its raw data leaves the file
// the search fails and does not try a later one.
static int PEImage_FindSection(PEImage *image, const char *name, PESection *out) {
    uint64_t table = 0;
    uint32_t count = 0;
    if (!PEImage_GetSectionTable(image, &table, &count))
        return 0;
    size_t nameLength = strlen(name);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t header[PE_SECTION_SIZE];
        if (!ExeReader_ReadAt(&image->Reader, table + (uint64_t)i * PE_SECTION_SIZE, header,
                              sizeof(header)))
            return 0;
        // A name of exactly 8 characters has no terminator in the file, so a ninth byte supplies
        // it.
        char found[9];
        memcpy(found, header, 8);
        found[8] = 0;
        if (strlen(found) != nameLength || strcasecmp(found, name) != 0)
            continue;
        out->RawSize = ExeReader_U32(header + 16, 0);
        out->RawOffset = ExeReader_U32(header + 20, 0);
        return ExeReader_Fits(out->RawOffset, out->RawSize, image->Reader.Size);
    }
    return 0;
}

int PEFile_FindResourceSection(Stream *stream, uint32_t *offset, uint32_t *size) {
    PEImage image;
    PESection section = {0, 0};
    int found = PEFile_Load(&image, stream) && PEImage_FindSection(&image, ".rsrc", &section);
    ExeReader_Rewind(&image.Reader);
    if (offset != NULL)
        *offset = section.RawOffset;
    if (size != NULL)
        *size = section.RawSize;
    return found;
}

// The first entry: its offset from the base and dwLength. An entry shorter
// than its own 8-byte header is refused, so dwLength - 8 never wraps.
static int PEImage_FindCertificate(PEImage *image, uint64_t *offset, uint32_t *length) {
    uint64_t table = 0;
    uint32_t tableSize = 0;
    uint8_t header[8];
    // An unsigned file normally has a size of 0 here and stops at this test, before any read.
    if (!PEImage_GetCertificateTable(image, &table, &tableSize) || tableSize < 8 ||
        !ExeReader_ReadAt(&image->Reader, table, header, sizeof(header)))
        return 0;
    *offset = table;
    *length = ExeReader_U32(header, 0);
    // The entry may be shorter than the table, which can hold several, but never longer.
    return *length >= 8 && *length <= tableSize;
}

// The position includes the reader's Base, so it suits the stream itself; inside the reader,
// offsets are used without it.
int PEFile_FindCertificate(Stream *stream, uint64_t *position, uint32_t *length) {
    PEImage image;
    uint64_t offset = 0;
    uint32_t found = 0;
    int answer = PEFile_Load(&image, stream) && PEImage_FindCertificate(&image, &offset, &found);
    ExeReader_Rewind(&image.Reader);
    if (position != NULL)
        *position = answer ? (uint64_t)image.Reader.Base + offset : 0;
    if (length != NULL)
        *length = answer ? found : 0;
    return answer;
}

int PEFile_GetCertificateLength(Stream *stream, uint32_t *length) {
    uint32_t found = 0;
    // Lengths 8 to 10 pass PEFile_FindCertificate but count as no certificate here.
    int answer = PEFile_FindCertificate(stream, NULL, &found) && found >= 11;
    if (length != NULL)
        *length = answer ? found : 0;
    return answer;
}

int PEFile_ReadCertificate(Stream *stream, void *buffer, uint32_t capacity, uint32_t *length) {
    PEImage image;
    uint64_t offset = 0;
    uint32_t found = 0;
    if (length != NULL)
        *length = 0;
    if (!PEFile_Load(&image, stream) || !PEImage_FindCertificate(&image, &offset, &found)) {
        ExeReader_Rewind(&image.Reader);
        return 0;
    }
    // The length is reported before the capacity is checked. A null buffer therefore asks for the
    // size, and a buffer that is too small gets 0 as the answer together with the size it needs.
    if (length != NULL)
        *length = found;
    int answer = buffer == NULL ||
                 (found <= capacity && ExeReader_ReadAt(&image.Reader, offset, buffer, found));
    ExeReader_Rewind(&image.Reader);
    return answer;
}

// The buffer must hold the whole entry, its 8-byte header included, though the length stored in it
// covers only what follows the header.
int PEFile_ReadCertificateBlob(Stream *stream, void *out, uint32_t size) {
    uint32_t length = 0;
    if (out == NULL || !PEFile_ReadCertificate(stream, out, size, &length))
        return 0;
    uint32_t blob = length - 8;
    uint8_t *bytes = (uint8_t *)out;
    // dwLength is overwritten in place by the shorter length, lowest byte first: an entry of
    // 0x1238 bytes begins with 30 12 00 00. Bytes 4 to 7 keep their values and the blob stays at
    // byte 8.
    for (int i = 0; i < 4; i++) bytes[i] = (uint8_t)(blob >> (8 * i));
    return 1;
}

int PEFile_HasCertificate(Stream *stream) {
    return PEFile_FindCertificate(stream, NULL, NULL);
}

// Reads the program's own file from disk. Only the presence of a certificate is tested; no
// signature is verified.
int PEFile_IsSignedSelf(void) {
    char path[4096];
    File *file = NULL;
    Stream *stream = NULL;
    if (!Platform_GetModuleFileName(NULL, path, sizeof(path)) ||
        !ExeReader_OpenFile(path, &file, &stream))
        return 0;
    int answer = PEFile_HasCertificate(stream);
    ExeReader_CloseFile(&file);
    return answer;
}

// Feeds [offset, offset + length) to process in chunks.
static int PEImage_HashRange(PEImage *image, uint8_t *chunk, uint64_t offset, uint64_t length,
                             void *context, PEFileHashFunction process) {
    // The whole range is checked first, so a bad one feeds nothing. An empty range succeeds
    // without calling process.
    if (!ExeReader_Fits(offset, length, image->Reader.Size))
        return 0;
    while (length > 0) {
        // The chunk buffer must hold PE_HASH_CHUNK bytes. A range of 150000 is fed as 65536, 65536
        // and 18928.
        uint32_t part = length > PE_HASH_CHUNK ? PE_HASH_CHUNK : (uint32_t)length;
        if (!ExeReader_ReadAt(&image->Reader, offset, chunk, part) ||
            !process(context, chunk, (int32_t)part))
            return 0;
        offset += part;
        length -= part;
    }
    return 1;
}

static int PESection_CompareOffsets(const void *a, const void *b) {
    uint32_t first = ((const PESection *)a)->RawOffset, second = ((const PESection *)b)->RawOffset;
    // Compared and not subtracted, because the difference of two unsigned offsets may not fit an
    // int.
    return first < second ? -1 : first > second ? 1 : 0;
}

static int PEImage_Hash(PEImage *image, uint8_t *chunk, void *context, PEFileHashFunction process) {
    uint64_t certificates = 0, table = 0;
    uint32_t certificatesSize = 0, count = 0;
    uint32_t headerSize = ExeReader_U32(image->Nt + 84, 0);  // SizeOfHeaders
    uint64_t signature = image->Lfanew;
    // The checksum and the security directory entry are left out, since signing changes both. With
    // Lfanew 128 in a PE32+ file they lie at 216 and 296, so the fed header ranges are 0 to 216,
    // 220 to 296 and 304 to headerSize.
    uint64_t checksum = signature + 88, entry = signature + PEImage_SecurityEntry(image);
    // The tests run in this order because the header size can be judged only once the section
    // table is known: SizeOfHeaders must reach past its last entry.
    if (!PEImage_GetCertificateTable(image, &certificates, &certificatesSize) ||
        !PEImage_GetSectionTable(image, &table, &count) ||
        headerSize < table + (uint64_t)count * PE_SECTION_SIZE ||
        !PEImage_HashRange(image, chunk, 0, checksum, context, process) ||
        !PEImage_HashRange(image, chunk, checksum + 4, entry - checksum - 4, context, process) ||
        !PEImage_HashRange(image, chunk, entry + 8, headerSize - entry - 8, context, process))
        return 0;
    // The section table was checked against the file, so this block is
    // never larger than the file.
    uint32_t tableBytes = count * PE_SECTION_SIZE;
    PESection *sections =
        count != 0 ? (PESection *)ExeReader_Alloc(count * (uint32_t)sizeof(PESection)) : NULL;
    uint8_t *headers = count != 0 ? (uint8_t *)ExeReader_Alloc(tableBytes) : NULL;
    // No sections is valid: nothing is allocated and the loops below do nothing.
    int answer = count == 0 || (sections != NULL && headers != NULL &&
                                ExeReader_ReadAt(&image->Reader, table, headers, tableBytes));
    uint32_t used = 0;
    for (uint32_t i = 0; answer && i < count; i++) {
        PESection section = {ExeReader_U32(headers + i * PE_SECTION_SIZE + 16, 0),
                             ExeReader_U32(headers + i * PE_SECTION_SIZE + 20, 0)};
        // Sections without raw data in the file, such as uninitialised data, add nothing to the
        // digest.
        if (section.RawSize != 0 && section.RawOffset != 0)
            sections[used++] = section;
    }
    // The digest takes sections by file offset, which need not be their order in the table.
    if (used > 1)
        qsort(sections, used, sizeof(PESection), PESection_CompareOffsets);
    // Counts the bytes covered so far, starting with the full header size even though 12 of its
    // bytes were skipped; the sum serves as the offset where the tail begins.
    uint64_t hashed = headerSize;
    for (uint32_t i = 0; answer && i < used; i++) {
        answer = PEImage_HashRange(image, chunk, sections[i].RawOffset, sections[i].RawSize,
                                   context, process);
        hashed += sections[i].RawSize;
    }
    // What follows the sections, up to the certificate table at the end.
    uint64_t size = image->Reader.Size;
    // With hashed 5632, a file of 8000 bytes and 1368 bytes of certificates, the tail is 1000
    // bytes. The comparison also keeps the unsigned subtraction from wrapping.
    if (answer && size > hashed + certificatesSize)
        answer = PEImage_HashRange(image, chunk, hashed, size - certificatesSize - hashed, context,
                                   process);
    ExeReader_Free(headers, tableBytes);
    ExeReader_Free(sections, count * (uint32_t)sizeof(PESection));
    return answer;
}

// process must return nonzero to go on. A failure can come after some bytes were already fed, so
// on 0 whatever context has gathered must be thrown away.
int PEFile_HashImage(Stream *stream, void *context, PEFileHashFunction process) {
    PEImage image;
    if (process == NULL || !PEFile_Load(&image, stream)) {
        ExeReader_Rewind(&image.Reader);
        return 0;
    }
    uint8_t *chunk = (uint8_t *)ExeReader_Alloc(PE_HASH_CHUNK);
    int answer = PEImage_Hash(&image, chunk, context, process);
    ExeReader_Free(chunk, PE_HASH_CHUNK);
    ExeReader_Rewind(&image.Reader);
    return answer;
}

// The resource section's bytes and the VS_VERSIONINFO block in them.
typedef struct PEVersion {
    // Owned by this record: a successful PEVersion_Load must be paired with PEVersion_Free, while
    // a failed load has already freed it.
    uint8_t *Bytes;
    uint32_t Size;
    uint32_t Block;  // offset of the block in Bytes
} PEVersion;

static void PEVersion_Free(PEVersion *version) {
    ExeReader_Free(version->Bytes, version->Size);
    version->Bytes = NULL;
}

// 1 when units (count of them) occur at the even offset position.
static int PEVersion_MatchAt(const PEVersion *version, uint32_t position, const char16_t *units,
                             uint32_t count) {
    if (!ExeReader_Fits(position, (uint64_t)count * 2, version->Size))
        return 0;
    for (uint32_t i = 0; i < count; i++)
        if (ExeReader_U16(version->Bytes + position + 2 * i, 0) != units[i])
            return 0;
    return 1;
}

static int PEVersion_Find(const PEVersion *version, uint32_t from, const char16_t *units,
                          uint32_t count, uint32_t *position) {
    // The step of 2 keeps the parity of from, so callers pass an even start. The 64-bit counter
    // cannot wrap near the end of a large section.
    for (uint64_t at = from; at + (uint64_t)count * 2 <= version->Size; at += 2)
        if (PEVersion_MatchAt(version, (uint32_t)at, units, count)) {
            *position = (uint32_t)at;
            return 1;
        }
    return 0;
}

static int PEVersion_Load(const char *path, PEVersion *version) {
    memset(version, 0, sizeof(*version));
    File *file = NULL;
    Stream *stream = NULL;
    if (!ExeReader_OpenFile(path, &file, &stream))
        return 0;
    PEImage image;
    PESection section;
    int answer = PEFile_Load(&image, stream) && PEImage_FindSection(&image, ".rsrc", &section) &&
                 section.RawSize != 0;
    if (answer) {
        version->Size = section.RawSize;
        version->Bytes = (uint8_t *)ExeReader_Alloc(section.RawSize);
        answer = version->Bytes != NULL &&
                 ExeReader_ReadAt(&image.Reader, section.RawOffset, version->Bytes, version->Size);
    }
    // The section is in memory by now, so the rest of the work does not need the file.
    ExeReader_CloseFile(&file);
    // "VS_VERSION_INFO" without its last letter; the block begins with
    // three 16-bit fields before the name.
    static const char16_t name[] = u"VS_VERSION_INF";
    uint32_t at = 0;
    // The name follows 6 bytes of fields and takes 32 with its terminator; 38 rounded up to a
    // 4-byte boundary is 40, where the fixed info must show its signature 0xFEEF04BD. This rejects
    // a chance occurrence of the name.
    answer = answer && PEVersion_Find(version, 0, name, 14, &at) && at >= 6 &&
             ExeReader_Fits(at - 6, PEFILE_FIXEDINFO_SIZE, version->Size) &&
             ExeReader_U32(version->Bytes + at - 6 + 40, 0) == 0xFEEF04BDu;
    version->Block = at - 6;
    if (!answer)
        PEVersion_Free(version);
    return answer;
}

int PEFile_GetFixedFileInfo(const char *path, uint8_t *out) {
    PEVersion version;
    if (out == NULL || !PEVersion_Load(path, &version))
        return 0;
    // The copy begins at the block and not at the fixed info, so readers of out must add 40. out
    // must have room for PEFILE_FIXEDINFO_SIZE bytes.
    memcpy(out, version.Bytes + version.Block, PEFILE_FIXEDINFO_SIZE);
    PEVersion_Free(&version);
    return 1;
}

static int PEVersion_GetString(const PEVersion *version, const char *key, char *out,
                               uint32_t size) {
    char16_t units[121];
    int32_t count = StringUtf16_FromUtf8(units, key, 121);
    // Looks for the key's UTF-16 units anywhere from the block on, without walking the resource's
    // tree. The first occurrence is taken and letter case matters.
    uint32_t at = 0;
    if (count <= 0 || !PEVersion_Find(version, version->Block, units, (uint32_t)count, &at))
        return 0;
    // Past the rest of the name and its terminator, then to a 4-byte
    // boundary, where the value starts.
    uint64_t position = at + (uint64_t)count * 2;
    while (position + 2 <= version->Size && ExeReader_U16(version->Bytes + position, 0) != 0)
        position += 2;
    // Adds 2 for the terminator and rounds up to a multiple of 4. An 11-letter key at 134 ends at
    // 156, and its value starts at 160.
    position = (position + 2 + 3) & ~(uint64_t)3;
    uint64_t end = position;
    while (end + 2 <= version->Size && ExeReader_U16(version->Bytes + end, 0) != 0) end += 2;
    // A value that runs to the end of the section without a terminator is refused, and so is one
    // that would start beyond it. An empty value is accepted.
    if (end + 2 > version->Size)
        return 0;
    uint32_t valueUnits = (uint32_t)((end - position) / 2);
    char16_t *value = (char16_t *)ExeReader_Alloc((valueUnits + 1) * 2);
    if (value == NULL)
        return 0;
    memcpy(value, version->Bytes + position, valueUnits * 2);
    StringUtf16_ToUtf8N(out, (int32_t)(size > 0x7FFFFFFFu ? 0x7FFFFFFFu : size), value,
                        (int32_t)valueUnits + 1);
    ExeReader_Free(value, (valueUnits + 1) * 2);
    return 1;
}

int PEFile_GetVersionResourceString(const char *path, const char *key, char *out, uint32_t size) {
    if (out == NULL || size == 0 || key == NULL || key[0] == 0)
        return 0;
    // From here on a failure leaves an empty string in out.
    out[0] = 0;
    PEVersion version;
    if (!PEVersion_Load(path, &version))
        return 0;
    int answer = PEVersion_GetString(&version, key, out, size);
    PEVersion_Free(&version);
    return answer;
}

int PEFile_GetVersionString(const char *path, const char *key, char *out, uint32_t size) {
    if (out == NULL || size == 0 || key == NULL)
        return 0;
    out[0] = 0;
    // The numbers are where the two versions lie in the fixed info, so these keys come from the
    // binary fields and not from the resource's strings. Neither offset is 0, which leaves 0 free
    // to mean any other key.
    int fixed = strcasecmp(key, "FileVersion") == 0      ? 8
                : strcasecmp(key, "ProductVersion") == 0 ? 16
                                                         : 0;
    if (fixed != 0) {
        uint8_t info[PEFILE_FIXEDINFO_SIZE];
        if (!PEFile_GetFixedFileInfo(path, info))
            return 0;
        uint32_t high = ExeReader_U32(info + 40 + fixed, 0);
        uint32_t low = ExeReader_U32(info + 40 + fixed + 4, 0);
        snprintf(out, size, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
        return 1;
    }
    // Only this key is renamed; the others must be spelled as in the resource.
    if (strcasecmp(key, "Company") == 0)
        key = "CompanyName";
    return PEFile_GetVersionResourceString(path, key, out, size);
}

int PEFile_GetDataStore(const char *path, char *out) {
    if (out == NULL)
        return 0;
    out[0] = 0;
    File *file = NULL;
    Stream *stream = NULL;
    if (!ExeReader_OpenFile(path, &file, &stream))
        return 0;
    PEImage image;
    uint64_t table = 0;
    uint32_t size = 0;
    uint8_t *bytes = NULL;
    int answer = PEFile_Load(&image, stream) && PEImage_GetCertificateTable(&image, &table, &size);
    if (answer) {
        // The whole table is copied, not just its first entry, so the file can be closed before
        // SignedFile_CopyStamp searches the bytes.
        bytes = (uint8_t *)ExeReader_Alloc(size);
        answer = bytes != NULL && ExeReader_ReadAt(&image.Reader, table, bytes, size);
    }
    ExeReader_CloseFile(&file);
    answer = answer && SignedFile_CopyStamp(bytes, size, out);
    ExeReader_Free(bytes, size);
    return answer;
}

// The address is the image's preferred base plus the entry point's offset, for example 0x140000000
// + 0x1200 = 0x140001200. A loaded image may lie elsewhere.
int PEFile_GetEntryPoint(const char *path, uint64_t *address) {
    if (address == NULL)
        return 0;
    *address = 0;
    File *file = NULL;
    Stream *stream = NULL;
    if (!ExeReader_OpenFile(path, &file, &stream))
        return 0;
    PEImage image;
    int answer = PEFile_Load(&image, stream);
    if (answer) {
        // The base is 8 bytes at S+48 in PE32+ but 4 bytes at S+52 in PE32; the entry point is at
        // S+40 in both.
        uint64_t base =
            image.Bits == 64 ? ExeReader_U64(image.Nt + 48, 0) : ExeReader_U32(image.Nt + 52, 0);
        *address = base + ExeReader_U32(image.Nt + 40, 0);
    }
    ExeReader_CloseFile(&file);
    return answer;
}

int PEFile_IsPE(const char *path) {
    File *file = NULL;
    Stream *stream = NULL;
    if (!ExeReader_OpenFile(path, &file, &stream))
        return 0;
    // Failure is -1, which would count as true by itself, hence the comparison with 0.
    int answer = PEFile_ReadHeaders(stream, NULL, NULL, NULL) > 0;
    ExeReader_CloseFile(&file);
    return answer;
}
