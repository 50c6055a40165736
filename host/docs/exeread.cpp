// exeread.cpp - bounded reading of executable files.
#include "docs/exeread.h"

#include <string.h>

#include "core/core.h"
#include "platform/file.h"

// Gives executable-file readers bounded access to a borrowed stream. ExeReader_Init records the
// stream's position as the base and counts the bytes behind it; ExeReader_ReadAt tests a range
// with ExeReader_Fits before it seeks, and ExeReader_Rewind returns the stream to the base. The
// U16, U32 and U64 helpers decode bytes that were already read. ExeReader_ApplyToFile puts
// ExeReader_OpenFile and ExeReader_CloseFile around one callback, so the stream is valid only
// while that callback runs.
int ExeReader_Init(ExeReader *reader, Stream *stream) {
    // Cleared before the checks, so a failed start leaves Input NULL, which ExeReader_Rewind tests
    // for.
    memset(reader, 0, sizeof(*reader));
    int64_t position = 0, size = 0;
    if (stream == NULL || !Stream_Tell(stream, &position) || !Stream_GetSize(stream, &size) ||
        position < 0 || size < position)
        return 0;
    reader->Input = stream;
    reader->Base = position;
    reader->Size = (uint64_t)(size - position);
    return 1;
}

int ExeReader_Fits(uint64_t offset, uint64_t length, uint64_t limit) {
    // The subtraction runs only when offset <= limit, so it cannot wrap, while offset + length
    // could. With limit 100 and offset 90, length 10 passes and 11 fails.
    return offset <= limit && length <= limit - offset;
}

int ExeReader_ReadAt(ExeReader *reader, uint64_t offset, void *buffer, uint32_t length) {
    if (!ExeReader_Fits(offset, length, reader->Size))
        return 0;
    if (!Stream_Seek(reader->Input, STREAM_SEEK_SET, reader->Base + (int64_t)offset))
        return 0;
    uint32_t done = 0;
    while (done < length) {
        int32_t count = 0;
        uint32_t chunk = length - done > 0x40000000u ? 0x40000000u : length - done;
        // A read that succeeds with no bytes counts as a failure; otherwise the loop would never
        // end.
        if (!Stream_Read(reader->Input, (uint8_t *)buffer + done, (int32_t)chunk, &count) ||
            count <= 0)
            return 0;
        done += (uint32_t)count;
    }
    return 1;
}

int ExeReader_Rewind(ExeReader *reader) {
    if (reader->Input == NULL)
        return 0;
    return Stream_Seek(reader->Input, STREAM_SEEK_SET, reader->Base);
}

uint16_t ExeReader_U16(const uint8_t *b, int bigEndian) {
    return bigEndian ? (uint16_t)(b[0] << 8 | b[1]) : (uint16_t)(b[1] << 8 | b[0]);
}

uint32_t ExeReader_U32(const uint8_t *b, int bigEndian) {
    if (bigEndian)
        return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
}

uint64_t ExeReader_U64(const uint8_t *b, int bigEndian) {
    uint64_t first = ExeReader_U32(b, bigEndian), second = ExeReader_U32(b + 4, bigEndian);
    // The first four bytes are the high half in big-endian order and the low half in little-endian
    // order.
    return bigEndian ? first << 32 | second : second << 32 | first;
}

int ExeReader_OpenFile(const char *path, File **file, Stream **stream) {
    *file = NULL;
    *stream = NULL;
    if (path == NULL || path[0] == 0)
        return 0;
    File_Create(file);
    File_SetNoRetry(*file);
    if (!File_Open(*file, path, FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING) ||
        !File_GetStream(*file, stream)) {
        // The File object exists even when opening failed, so it is deleted here and the caller
        // has nothing to close.
        File_Delete(file);
        *stream = NULL;
        return 0;
    }
    return 1;
}

void ExeReader_CloseFile(File **file) {
    if (*file == NULL)
        return;
    File_Close(*file);
    File_Delete(file);
}

int ExeReader_ApplyToFile(const char *path, int (*function)(Stream *stream)) {
    File *file = NULL;
    Stream *stream = NULL;
    if (function == NULL || !ExeReader_OpenFile(path, &file, &stream))
        return 0;
    int answer = function(stream);
    ExeReader_CloseFile(&file);
    return answer;
}

int ExeReader_IsWindowsImage(Stream *stream) {
    ExeReader reader;
    uint8_t magic[2] = {0, 0};
    int answer = ExeReader_Init(&reader, stream) && ExeReader_ReadAt(&reader, 0, magic, 2) &&
                 magic[0] == 'M' && magic[1] == 'Z';
    // Runs after a failed start or read too; Input is then NULL or the base is known.
    ExeReader_Rewind(&reader);
    return answer;
}

void *ExeReader_Alloc(uint32_t size) {
    // The allocator counts in signed 32 bits and ends the process when it
    // cannot serve, so what it cannot hold is refused here.
    if (size == 0 || size > 0x7FFF0000u)
        return NULL;
    return MEMORY_ALLOC(size, MEMORY_HEAP);
}

void ExeReader_Free(void *block, uint32_t size) {
    if (block != NULL)
        MEMORY_FREE(block, size, MEMORY_HEAP);
}
