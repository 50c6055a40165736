// machofile.cpp - the Mach-O and application-bundle reader.
#include "docs/machofile.h"

#include <string.h>
#include <strings.h>

#include "core/core.h"
#include "core/text.h"
#include "docs/docreaders.h"
#include "docs/exeread.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/platform.h"

// Reads Mach-O images, thin or fat, to locate the CMS blob of their code signature, and reads
// version texts from the Info.plist of an application bundle. The stream functions first run
// MachOFile_Load, which settles the image's start, size, byte order and header in one local
// record; the searches then use that record and check each range before they read it. The public
// stream functions rewind the stream before they return, so calls can follow one another. The
// bundle functions work on path strings and files, and share no state with the stream functions.
#define MACHO_FAT_ARCH_SIZE 20
#define MACHO_LC_CODE_SIGNATURE 29
#define MACHO_SUPERBLOB_MAGIC 0xFADE0CC0u
#define MACHO_CMS_MAGIC 0xFADE0B01u
#define MACHO_CMS_SLOT 0x10000u
#define MACHO_CPU_X86 7u
#define MACHO_CPU_X86_64 0x1000007u

// The chosen image: where it starts and how far it reaches.
typedef struct MachOImage {
    ExeReader Reader;
    // For a thin file Offset stays 0 and Size is the whole file; for a fat file both come from the
    // chosen slice. Offsets stored inside the image count from here, so each read adds Offset.
    uint64_t Offset;
    uint64_t Size;
    MachOFileHeader Header;
} MachOImage;

// Needs Offset and Size to be set already. Returns 64 or 32, or -1, never 0, which is why callers
// test for a result above 0.
static int MachOFile_ReadThin(MachOImage *image) {
    uint8_t bytes[28];
    MachOFileHeader *header = &image->Header;
    // 28 bytes are enough for either word size, since the fields used end at byte 24. The longer
    // 64-bit header is covered by the range check at the end.
    if (!ExeReader_Fits(0, sizeof(bytes), image->Size) ||
        !ExeReader_ReadAt(&image->Reader, image->Offset, bytes, sizeof(bytes)))
        return -1;
    // The magic is tried as little-endian first, then as big-endian. Bytes CF FA ED FE read as
    // 0xFEEDFACF at once; FE ED FA CF match only on the second try, and every later field is then
    // read big-endian.
    uint32_t magic = ExeReader_U32(bytes, 0);
    int big = 0;
    if (magic != 0xFEEDFACEu && magic != 0xFEEDFACFu) {
        magic = ExeReader_U32(bytes, 1);
        big = 1;
        if (magic != 0xFEEDFACEu && magic != 0xFEEDFACFu)
            return -1;
    }
    header->Magic = magic;
    header->BigEndian = big;
    header->CpuType = ExeReader_U32(bytes + 4, big);
    header->CommandCount = ExeReader_U32(bytes + 16, big);
    header->CommandsSize = ExeReader_U32(bytes + 20, big);
    header->HeaderSize = magic == 0xFEEDFACFu ? 32 : 28;
    // The load commands start right after the header, so this check lets the command walk rely on
    // its end lying inside the image.
    if (!ExeReader_Fits(header->HeaderSize, header->CommandsSize, image->Size))
        return -1;
    return magic == 0xFEEDFACFu ? 64 : 32;
}

// A fat file: the slice of this system's architecture, else the first one.
static int MachOFile_SelectSlice(MachOImage *image, int big) {
    uint8_t bytes[8];
    if (!ExeReader_ReadAt(&image->Reader, 0, bytes, sizeof(bytes)))
        return 0;
    uint32_t count = ExeReader_U32(bytes + 4, big);
    // The product is taken in 64 bits so a huge count cannot wrap. Two entries need 8 + 2 * 20 =
    // 48 bytes.
    if (count == 0 || !ExeReader_Fits(8, (uint64_t)count * MACHO_FAT_ARCH_SIZE, image->Reader.Size))
        return 0;
    // 64 is set beforehand, so it stands if the call leaves the variable alone.
    uint32_t bitness = 64;
    Platform_GetSystemBitness(&bitness);
    uint32_t wanted = bitness == 32 ? MACHO_CPU_X86 : MACHO_CPU_X86_64;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t arch[MACHO_FAT_ARCH_SIZE];
        if (!ExeReader_ReadAt(&image->Reader, 8 + (uint64_t)i * MACHO_FAT_ARCH_SIZE, arch,
                              sizeof(arch)))
            return 0;
        int matches = ExeReader_U32(arch, big) == wanted;
        // The first entry is stored as the fallback, and a later match overwrites it. Other
        // entries leave the choice as it is.
        if (i == 0 || matches) {
            image->Offset = ExeReader_U32(arch + 8, big);
            image->Size = ExeReader_U32(arch + 12, big);
        }
        if (matches)
            break;
    }
    // The entries are only claims of the file, so the slice is checked before anything is read
    // through it.
    return ExeReader_Fits(image->Offset, image->Size, image->Reader.Size);
}

static int MachOFile_Load(MachOImage *image, Stream *stream) {
    // Clearing the record gives callers a zero header and offset to copy when loading fails early.
    memset(image, 0, sizeof(*image));
    uint8_t magic[4];
    if (!ExeReader_Init(&image->Reader, stream) ||
        !ExeReader_ReadAt(&image->Reader, 0, magic, sizeof(magic)))
        return -1;
    image->Size = image->Reader.Size;
    // The fat magic is read big-endian. 0xCAFEBABE means the fat fields are big-endian too, and
    // 0xBEBAFECA means they are little-endian. The slice's own byte order is found separately in
    // MachOFile_ReadThin.
    uint32_t stored = ExeReader_U32(magic, 1);
    if (stored == 0xCAFEBABEu || stored == 0xBEBAFECAu) {
        if (!MachOFile_SelectSlice(image, stored == 0xCAFEBABEu))
            return -1;
    }
    return MachOFile_ReadThin(image);
}

// The header is copied out even on failure, when it may be zero or partly filled, so the return
// value must be checked before it is used.
int MachOFile_ReadHeader(Stream *stream, uint64_t *imageOffset, MachOFileHeader *header) {
    MachOImage image;
    int bits = MachOFile_Load(&image, stream);
    ExeReader_Rewind(&image.Reader);
    if (imageOffset != NULL)
        *imageOffset = bits > 0 ? image.Offset : 0;
    if (header != NULL)
        *header = image.Header;
    return bits;
}

// LC_CODE_SIGNATURE among at most CommandCount commands inside the
// commands area; its data must lie inside the image.
static int MachOImage_FindCodeSignature(MachOImage *image, uint32_t *offset, uint32_t *size) {
    const MachOFileHeader *header = &image->Header;
    // The end is computed in 64 bits, as HeaderSize plus a large CommandsSize could wrap in 32.
    uint64_t at = header->HeaderSize, end = header->HeaderSize + (uint64_t)header->CommandsSize;
    for (uint32_t i = 0; i < header->CommandCount && at + 8 <= end; i++) {
        uint8_t command[16];
        if (!ExeReader_ReadAt(&image->Reader, image->Offset + at, command, 8))
            return 0;
        uint32_t kind = ExeReader_U32(command, header->BigEndian);
        uint32_t length = ExeReader_U32(command + 4, header->BigEndian);
        // A length below 8 would not even cover the command's own kind and length, and a length of
        // 0 would keep the walk on the same command.
        if (length < 8 || !ExeReader_Fits(at, length, end))
            return 0;
        if (kind == MACHO_LC_CODE_SIGNATURE) {
            // Only 8 bytes were read so far. The data offset and size lie at bytes 8 and 12, so
            // the command must have at least 16.
            if (length < 16 ||
                !ExeReader_ReadAt(&image->Reader, image->Offset + at, command, sizeof(command)))
                return 0;
            *offset = ExeReader_U32(command + 8, header->BigEndian);
            *size = ExeReader_U32(command + 12, header->BigEndian);
            // Both numbers count from the image start, hence the check against the image size and
            // not the file size.
            return ExeReader_Fits(*offset, *size, image->Size);
        }
        at += length;
    }
    return 0;
}

// The found numbers are stored even if their range fails the last check, so they count only when
// the answer is 1.
int MachOFile_FindCodeSignature(Stream *stream, uint32_t *offset, uint32_t *size) {
    MachOImage image;
    uint32_t foundOffset = 0, foundSize = 0;
    int answer = MachOFile_Load(&image, stream) > 0 &&
                 MachOImage_FindCodeSignature(&image, &foundOffset, &foundSize);
    ExeReader_Rewind(&image.Reader);
    if (offset != NULL)
        *offset = foundOffset;
    if (size != NULL)
        *size = foundSize;
    return answer;
}

// The CMS blob of the signature's super blob: the index is walked inside
// the super blob, and the blob must lie inside it too. The blobs are
// big-endian whatever the image's order.
static int MachOImage_FindBlob(MachOImage *image, uint64_t *position, uint32_t *size) {
    uint32_t dataOffset = 0, dataSize = 0;
    uint8_t bytes[12];
    if (!MachOImage_FindCodeSignature(image, &dataOffset, &dataSize) || dataSize < 12)
        return 0;
    uint64_t super = image->Offset + dataOffset;
    if (!ExeReader_ReadAt(&image->Reader, super, bytes, 12) ||
        ExeReader_U32(bytes, 1) != MACHO_SUPERBLOB_MAGIC)
        return 0;
    // The super blob starts with magic, length and count, 12 bytes in all. Its length is then cut
    // to the size given by the load command, so neither number alone can widen the area.
    uint32_t length = ExeReader_U32(bytes + 4, 1), count = ExeReader_U32(bytes + 8, 1);
    if (length > dataSize)
        length = dataSize;
    if (!ExeReader_Fits(12, (uint64_t)count * 8, length))
        return 0;
    // Each index entry is 8 bytes, a slot and a blob offset counted from the super blob's start.
    // The first entry with the CMS slot decides: if its blob is bad the search fails and looks no
    // further.
    for (uint32_t i = 0; i < count; i++) {
        if (!ExeReader_ReadAt(&image->Reader, super + 12 + (uint64_t)i * 8, bytes, 8))
            return 0;
        if (ExeReader_U32(bytes, 1) != MACHO_CMS_SLOT)
            continue;
        uint32_t blob = ExeReader_U32(bytes + 4, 1);
        if (!ExeReader_Fits(blob, 8, length) ||
            !ExeReader_ReadAt(&image->Reader, super + blob, bytes, 8) ||
            ExeReader_U32(bytes, 1) != MACHO_CMS_MAGIC)
            return 0;
        uint32_t blobLength = ExeReader_U32(bytes + 4, 1);
        // The blob's length includes its own 8-byte header, so less than 8 would wrap the
        // subtraction below. A length of 4808 yields 4800 bytes of CMS data, starting 8 bytes into
        // the blob.
        if (blobLength < 8 || !ExeReader_Fits(blob, blobLength, length))
            return 0;
        *position = (uint64_t)image->Reader.Base + super + blob + 8;
        *size = blobLength - 8;
        return 1;
    }
    return 0;
}

int MachOFile_FindSignatureBlob(Stream *stream, uint64_t *offset, uint32_t *size) {
    MachOImage image;
    uint64_t foundOffset = 0;
    uint32_t foundSize = 0;
    int answer =
        MachOFile_Load(&image, stream) > 0 && MachOImage_FindBlob(&image, &foundOffset, &foundSize);
    ExeReader_Rewind(&image.Reader);
    if (offset != NULL)
        *offset = foundOffset;
    if (size != NULL)
        *size = foundSize;
    return answer;
}

// The size is zeroed first, so a failure leaves 0. Success can also come with size 0, when the
// blob is only its header.
int MachOFile_GetCertificate(Stream *stream, uint32_t *size) {
    uint32_t found = 0;
    if (size != NULL)
        *size = 0;
    if (!MachOFile_FindSignatureBlob(stream, NULL, &found))
        return 0;
    // Sizes that do not fit a signed 32-bit integer are logged and treated as no certificate.
    if (found > 0x7FFFFFFFu) {
        Debug_Printf(
            "Assertion failed (Size <= INT32_MAX)\n%s: Certificate size %u exceeds "
            "INT32_MAX\n",
            "MachOFile_GetCertificate", found);
        return 0;
    }
    if (size != NULL)
        *size = found;
    return 1;
}

int MachOFile_HasCertificate(Stream *stream) {
    uint32_t size = 0;
    return MachOFile_GetCertificate(stream, &size) && size != 0;
}

int MachOFile_IsSignedSelf(void) {
    return 0;  // this host runs as an ELF program
}

int MachOFile_GetBundlePath(const char *path, char *out) {
    static const char inside[] = ".app/Contents/MacOS";
    const size_t insideLength = sizeof(inside) - 1;
    if (out == NULL)
        return 0;
    out[0] = 0;
    if (path == NULL)
        return 0;
    // The last place the folder names occur as whole components.
    const char *found = NULL;
    // A match must end at a slash or the end of the path and must follow a nonempty folder name,
    // so "/.app/Contents/MacOS" is refused. Later matches replace earlier ones, which gives the
    // innermost of nested bundles.
    for (const char *at = path; *at != 0; at++)
        if (strncasecmp(at, inside, insideLength) == 0 &&
            (at[insideLength] == 0 || at[insideLength] == '/') && at > path && at[-1] != '/')
            found = at;
    // The 4 keeps ".app" in the result: in "/opt/Foo.app/Contents/MacOS/Foo" the match is at 8, so
    // 12 characters are copied. The >= leaves room for the terminator.
    if (found == NULL || (size_t)(found - path) + 4 >= PATH_CAPACITY)
        return 0;
    memcpy(out, path, (size_t)(found - path) + 4);
    out[found - path + 4] = 0;
    return 1;
}

int MachOFile_GetInfoPlistPath(const char *bundle, char *out) {
    if (out == NULL)
        return 0;
    out[0] = 0;
    if (bundle == NULL || bundle[0] == 0)
        return 0;
    size_t length = strlen(bundle);
    while (length > 1 && bundle[length - 1] == '/') length--;
    static const char tail[] = "/Contents/Info.plist";
    // sizeof(tail) includes the terminator, which the second memcpy then copies along with the
    // text.
    if (length + sizeof(tail) > PATH_CAPACITY)
        return 0;
    memcpy(out, bundle, length);
    memcpy(out + length, tail, sizeof(tail));
    return 1;
}

int MachOFile_IsAppBundle(const char *path) {
    char plist[PATH_CAPACITY];
    if (path == NULL)
        return 0;
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/') length--;
    // More than 4 characters are required, so a bare ".app" is no bundle. Trailing slashes are
    // ignored.
    return length > 4 && strncasecmp(path + length - 4, ".app", 4) == 0 &&
           MachOFile_GetInfoPlistPath(path, plist) && File_Exists(plist) &&
           !File_IsDirectory(plist);
}

static int MachOFile_GetPlistString(const char *plist, const char *key, char *out, uint32_t size) {
    return DocReaders_GetPlistString(plist, key, out,
                                     size > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)size) != 0;
}

int MachOFile_GetVersionString(const char *path, const char *key, char *out, uint32_t size) {
    if (out == NULL || size == 0)
        return 0;
    out[0] = 0;
    if (path == NULL || key == NULL)
        return 0;
    // A path that is not a bundle itself is replaced by the bundle around it. That one has just
    // passed the same test, so the call goes only one level deeper.
    if (!MachOFile_IsAppBundle(path)) {
        char bundle[PATH_CAPACITY];
        if (!MachOFile_GetBundlePath(path, bundle) || strcasecmp(bundle, path) == 0 ||
            !MachOFile_IsAppBundle(bundle))
            return 0;
        return MachOFile_GetVersionString(bundle, key, out, size);
    }
    static const struct {
        const char *Key;
        const char *PlistKey;
        const char *Fallback;
    } keys[] = {
        {"FileVersion", "CFBundleVersion", NULL},
        {"ProductVersion", "CFBundleShortVersionString", "CFBundleVersion"},
        {"ProductName", "CFBundleName", "CFBundleExecutable"},
        {"Copyright", "NSHumanReadableCopyright", "CFBundleGetInfoString"},
        {"Company", "CFBundleCompanyName", NULL},
    };
    // A key outside the table is looked up as given, without a fallback.
    const char *first = key, *fallback = NULL;
    for (const auto &row : keys)
        if (strcasecmp(row.Key, key) == 0) {
            first = row.PlistKey;
            fallback = row.Fallback;
        }
    char plist[PATH_CAPACITY];
    if (!MachOFile_GetInfoPlistPath(path, plist))
        return 0;
    // The fallback is read only if the first key yields nothing: "ProductVersion" tries
    // CFBundleShortVersionString, then CFBundleVersion.
    return MachOFile_GetPlistString(plist, first, out, size) ||
           (fallback != NULL && MachOFile_GetPlistString(plist, fallback, out, size));
}
