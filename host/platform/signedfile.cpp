// signedfile.cpp - the signature block's layout (signedfile.h) and the
// hook to the code-signature check.
#include "platform/signedfile.h"

#include <string.h>

#include "core/core.h"
#include "platform/exeread.h"
#include "platform/filequery.h"
#include "platform/machofile.h"
#include "platform/pefile.h"
#include "platform/platform.h"

// Finds the signature block at a stream's end, reads its DER and stamp, and passes signature
// checks to an installed verifier. SignedFile_FindBlock works backwards from the footer and yields
// the lengths from which SignedFile_ReadDER and SignedFile_GetDataStore compute their offsets.
// Those offsets count from the stream's position, so the readers rewind and the stream must stand
// at the same place for both calls. Finding a block proves only its layout; the cryptographic
// answer comes from the verifier, whose pointer is the one state shared between threads.
int SignedFile_FindBlock(Stream *stream, SignedFileBlock *block) {
    CLASS_CHECK_POINTER(block);
    memset(block, 0, sizeof(*block));
    ExeReader reader;
    uint8_t footer[SIGNEDFILE_FOOTERSIZE];
    if (!ExeReader_Init(&reader, stream))
        return 0;
    int answer =
        reader.Size >= SIGNEDFILE_FOOTERSIZE &&
        ExeReader_ReadAt(&reader, reader.Size - SIGNEDFILE_FOOTERSIZE, footer, sizeof(footer)) &&
        memcmp(footer, SIGNEDFILE_TAG, 8) == 0;
    // A failed footer read gives zero lengths, which the derLength >= 2 test below then rejects.
    uint32_t blockLength = answer ? ExeReader_U32(footer + 8, 0) : 0;
    uint32_t derLength = answer ? ExeReader_U32(footer + 12, 0) : 0;
    // These bounds keep the later arithmetic from wrapping: derLength <= blockLength covers the
    // stamp length, the size test covers start, and the block limit makes any stamp fit its
    // buffer.
    answer = answer && derLength >= 2 && derLength <= blockLength &&
             blockLength <= SIGNEDFILE_MAXBLOCK - SIGNEDFILE_FOOTERSIZE &&
             (uint64_t)blockLength + SIGNEDFILE_FOOTERSIZE <= reader.Size;
    // With 1000 bytes, a blockLength of 300 and a derLength of 280, start is 1000 - 16 - 300 =
    // 684; the DER fills 684 to 963, a 20-byte stamp 964 to 983, and the footer the rest.
    uint64_t start = reader.Size - SIGNEDFILE_FOOTERSIZE - (answer ? blockLength : 0);
    uint8_t first = 0;
    answer = answer && ExeReader_ReadAt(&reader, start, &first, 1) && first == 0x30;
    uint32_t stampLength = blockLength - derLength;
    if (answer && stampLength != 0) {
        // The stamp is read whole: it is small, and must be well-formed.
        uint8_t stamp[SIGNEDFILE_MAXBLOCK];
        char text[PEFILE_DATASTORE_SIZE];
        // The marker is 12 bytes, so 13 is the shortest stamp: marker and NUL, an empty text. The
        // memcmp is needed because SignedFile_CopyStamp accepts the marker at any offset.
        answer = stampLength > sizeof(SIGNEDFILE_STAMP) - 1 &&
                 ExeReader_ReadAt(&reader, start + derLength, stamp, stampLength) &&
                 memcmp(stamp, SIGNEDFILE_STAMP, sizeof(SIGNEDFILE_STAMP) - 1) == 0 &&
                 SignedFile_CopyStamp(stamp, stampLength, text);
    }
    ExeReader_Rewind(&reader);
    if (!answer)
        return 0;
    block->ContentLength = start;
    block->DERLength = derLength;
    block->StampLength = stampLength;
    return 1;
}

int SignedFile_ReadDER(Stream *stream, const SignedFileBlock *block, uint8_t *out,
                       uint32_t capacity) {
    CLASS_CHECK_POINTER(block);
    ExeReader reader;
    // DERLength is taken from the block as given, so the block must come from a successful
    // SignedFile_FindBlock on this stream.
    if (out == NULL || capacity < block->DERLength || !ExeReader_Init(&reader, stream))
        return 0;
    int answer = ExeReader_ReadAt(&reader, block->ContentLength, out, block->DERLength);
    ExeReader_Rewind(&reader);
    return answer;
}

int SignedFile_CopyStamp(const uint8_t *bytes, uint32_t size, char *out) {
    static const uint32_t markerLength = sizeof(SIGNEDFILE_STAMP) - 1;
    if (out == NULL)
        return 0;
    out[0] = 0;
    const uint8_t *found =
        bytes != NULL ? (const uint8_t *)memmem(bytes, size, SIGNEDFILE_STAMP, markerLength) : NULL;
    if (found == NULL)
        return 0;
    const uint8_t *text = found + markerLength;
    // The search covers only the bytes left after the marker, so a text without its NUL fails
    // instead of running past the input.
    const uint8_t *end = (const uint8_t *)memchr(text, 0, (size_t)(bytes + size - text));
    // The text must be shorter than the buffer, as the copy below adds the NUL.
    if (end == NULL || (size_t)(end - text) >= PEFILE_DATASTORE_SIZE)
        return 0;
    memcpy(out, text, (size_t)(end - text) + 1);
    return 1;
}

int SignedFile_GetDataStore(Stream *stream, char *out) {
    SignedFileBlock block;
    if (out == NULL)
        return 0;
    out[0] = 0;
    // A signed file without a stamp also answers 0, with out left empty.
    if (!SignedFile_FindBlock(stream, &block) || block.StampLength == 0)
        return 0;
    ExeReader reader;
    uint8_t stamp[SIGNEDFILE_MAXBLOCK];
    if (!ExeReader_Init(&reader, stream))
        return 0;
    int answer = ExeReader_ReadAt(&reader, block.ContentLength + block.DERLength, stamp,
                                  block.StampLength) &&
                 SignedFile_CopyStamp(stamp, block.StampLength, out);
    ExeReader_Rewind(&reader);
    return answer;
}

int SignedFile_IsSignedSelf(void) {
    char path[4096];
    File *file = NULL;
    Stream *stream = NULL;
    SignedFileBlock block;
    if (!Platform_GetModuleFileName(NULL, path, sizeof(path)) ||
        !ExeReader_OpenFile(path, &file, &stream))
        return 0;
    int answer = SignedFile_FindBlock(stream, &block);
    ExeReader_CloseFile(&file);
    return answer;
}

// A Linux executable carries the block; the PE and Mach-O forms are asked
// too, so one answer serves every format the readers know.
int File_IsModuleSigned(void) {
    return SignedFile_IsSignedSelf() || PEFile_IsSignedSelf() || MachOFile_IsSignedSelf();
}

static PlatformSignatureVerifier SignedFile_Verifier = NULL;

void Platform_SetSignatureVerifier(PlatformSignatureVerifier verifier) {
    // The release store pairs with the acquire load in Platform_VerifyStreamSignature, so a thread
    // that sees the pointer also sees what was written before it was installed.
    __atomic_store_n(&SignedFile_Verifier, verifier, __ATOMIC_RELEASE);
}

int Platform_VerifyStreamSignature(Stream *stream) {
    // Loaded once, so the NULL test and the call use the same pointer even if another thread
    // changes it.
    PlatformSignatureVerifier verifier = __atomic_load_n(&SignedFile_Verifier, __ATOMIC_ACQUIRE);
    if (stream == NULL)
        return 0;
    if (verifier == NULL) {
        Debug_Printf("No signature verifier installed: the file counts as unsigned\n");
        return 0;
    }
    return verifier(stream);
}

int Platform_VerifyFileSignature(const char *path) {
    File *file = NULL;
    Stream *stream = NULL;
    if (path == NULL || !ExeReader_OpenFile(path, &file, &stream))
        return 0;
    int answer = Platform_VerifyStreamSignature(stream);
    ExeReader_CloseFile(&file);
    return answer;
}

// Windows images keep the stamp in their certificate table, other files in
// their signature block.
int Platform_GetFileDataStore(const char *path, char *out) {
    File *file = NULL;
    Stream *stream = NULL;
    if (out == NULL)
        return 0;
    out[0] = 0;
    if (path == NULL || !ExeReader_OpenFile(path, &file, &stream))
        return 0;
    ExeReader reader;
    // Zeros make a file too short for two bytes count as not PE.
    uint8_t magic[2] = {0, 0};
    int isPE = ExeReader_Init(&reader, stream) && ExeReader_ReadAt(&reader, 0, magic, 2) &&
               magic[0] == 'M' && magic[1] == 'Z';
    // Undoes the magic read, since the block is measured from the stream's position.
    ExeReader_Rewind(&reader);
    int answer = isPE ? 0 : SignedFile_GetDataStore(stream, out);
    ExeReader_CloseFile(&file);
    // The PE reader takes the path and not this stream, so the file is closed first.
    return isPE ? PEFile_GetDataStore(path, out) : answer;
}
