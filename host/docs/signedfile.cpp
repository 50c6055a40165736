// signedfile.cpp - reading the signature block (signedfile.h).
#include "docs/signedfile.h"

#include <string.h>

#include "core/core.h"
#include "docs/exeread.h"
#include "docs/machofile.h"
#include "docs/pefile.h"
#include "platform/platform.h"

// The stamp of length bytes at offset: its marker first, its text ending
// with a NUL inside it.
static int SignedFile_ReadStamp(ExeReader *reader, uint64_t offset, uint32_t length, char *out) {
    // The literal's own NUL is left out of the count, so this is 12.
    static const uint32_t markerLength = sizeof(SIGNEDFILE_STAMP) - 1;
    // Twelve bytes would leave no room for the text's NUL; 13 is the shortest stamp, holding an
    // empty text.
    if (length <= markerLength)
        return 0;
    uint8_t *stamp = (uint8_t *)ExeReader_Alloc(length);
    // The comparison pins the marker to the first byte, because SignedFile_CopyStamp alone would
    // accept it further in.
    int answer = stamp != NULL && ExeReader_ReadAt(reader, offset, stamp, length) &&
                 memcmp(stamp, SIGNEDFILE_STAMP, markerLength) == 0 &&
                 SignedFile_CopyStamp(stamp, length, out);
    ExeReader_Free(stamp, length);
    return answer;
}

// Works backwards from the end of the stream: footer, lengths, first DER byte, then stamp. The
// block stays zeroed unless every check passes.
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
    // The footer holds the tag in bytes 0 to 7, this length in 8 to 11 and the DER length in 12 to
    // 15. It is decoded only after the tag matched, as a failed read may leave it unset.
    uint32_t blockLength = answer ? ExeReader_U32(footer + 8, 0) : 0;
    uint32_t derLength = answer ? ExeReader_U32(footer + 12, 0) : 0;
    // These bounds keep the subtractions below from wrapping. With a size of 1000, a block of 300
    // and a DER of 250, the block starts at 684 and the stamp takes 50 bytes. The sum is widened
    // to 64 bits so that it cannot overflow.
    answer = answer && derLength >= 2 && derLength <= blockLength &&
             blockLength <= SIGNEDFILE_MAXBLOCK - SIGNEDFILE_FOOTERSIZE &&
             (uint64_t)blockLength + SIGNEDFILE_FOOTERSIZE <= reader.Size;
    // Under 16 bytes this wraps, but answer is then 0 and the value goes unused.
    uint64_t start = reader.Size - SIGNEDFILE_FOOTERSIZE - (answer ? blockLength : 0);
    uint8_t first = 0;
    answer = answer && ExeReader_ReadAt(&reader, start, &first, 1) && first == 0x30;
    uint32_t stampLength = blockLength - derLength;
    // Scratch space: the stamp is copied here only to check it.
    char text[PEFILE_DATASTORE_SIZE];
    if (answer && stampLength != 0)
        answer = SignedFile_ReadStamp(&reader, start + derLength, stampLength, text);
    // Comes before the result is tested, so that a rejected file gets its position back too.
    ExeReader_Rewind(&reader);
    if (!answer)
        return 0;
    block->ContentLength = start;
    block->DERLength = derLength;
    block->StampLength = stampLength;
    return 1;
}

// The block must come from SignedFile_FindBlock on this stream at the same position, since its
// offsets count from there.
int SignedFile_ReadDER(Stream *stream, const SignedFileBlock *block, uint8_t *out,
                       uint32_t capacity) {
    CLASS_CHECK_POINTER(block);
    ExeReader reader;
    if (out == NULL || capacity < block->DERLength || !ExeReader_Init(&reader, stream))
        return 0;
    // The signed content ends where the DER begins, so its length is also the DER's offset.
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
    const uint8_t *end = (const uint8_t *)memchr(text, 0, (size_t)(bytes + size - text));
    // A text of 4,096 bytes still fits with its NUL; one more byte fails and leaves out empty.
    if (end == NULL || (size_t)(end - text) >= PEFILE_DATASTORE_SIZE)
        return 0;
    memcpy(out, text, (size_t)(end - text) + 1);
    return 1;
}

int SignedFile_GetDataStore(Stream *stream, char *out) {
    SignedFileBlock block;
    ExeReader reader;
    if (out == NULL)
        return 0;
    out[0] = 0;
    if (!SignedFile_FindBlock(stream, &block) || block.StampLength == 0 ||
        !ExeReader_Init(&reader, stream))
        return 0;
    // The stamp directly follows the DER: 684 + 250 puts it at 934 in a 1000-byte file.
    int answer = SignedFile_ReadStamp(&reader, block.ContentLength + block.DERLength,
                                      block.StampLength, out);
    ExeReader_Rewind(&reader);
    return answer;
}

static int SignedFile_HasBlock(Stream *stream) {
    SignedFileBlock block;
    return SignedFile_FindBlock(stream, &block);
}

int SignedFile_IsSignedSelf(void) {
    char path[4096];
    return Platform_GetModuleFileName(NULL, path, sizeof(path)) &&
           ExeReader_ApplyToFile(path, SignedFile_HasBlock);
}

// A Linux executable carries the block; the PE and Mach-O forms are asked
// too, so one answer serves every format the readers know.
int File_IsModuleSigned(void) {
    return SignedFile_IsSignedSelf() || PEFile_IsSignedSelf() || MachOFile_IsSignedSelf();
}

// Windows images keep the stamp in their certificate table, other files in
// their signature block.
int Platform_GetFileDataStore(const char *path, char *out) {
    File *file = NULL;
    Stream *stream = NULL;
    if (out == NULL)
        return 0;
    // Emptied before the path is checked, so a failure still leaves a terminated string.
    out[0] = 0;
    if (path == NULL || !ExeReader_OpenFile(path, &file, &stream))
        return 0;
    int isPE = ExeReader_IsWindowsImage(stream);
    int answer = isPE ? 0 : SignedFile_GetDataStore(stream, out);
    // The PE reader takes the path rather than this stream, so the file can be closed first.
    ExeReader_CloseFile(&file);
    return isPE ? PEFile_GetDataStore(path, out) : answer;
}
