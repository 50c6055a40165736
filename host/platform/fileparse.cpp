// fileparse.cpp - see fileparse.h.
#include "platform/fileparse.h"

#include "core/bufstream.h"
#include "core/core.h"
#include "core/memstream.h"
#include "platform/file.h"

// Stacks a BufferedStream on the file's own stream and gives parse the outer one. *opened tells
// the two kinds of 0 apart: with *opened 0 parse never ran, with *opened 1 the 0 is parse's own
// answer.
int32_t File_ParseBuffered(const char *path, int32_t bufferSize, FileParseFunction parse,
                           void *context, int32_t *opened) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(parse);
    CLASS_CHECK_POINTER(opened);
    *opened = 0;
    File *file = NULL;
    File_Create(&file);
    if (!File_Open(file, path, FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING)) {
        File_Delete(&file);
        return 0;
    }
    *opened = 1;
    Stream *fileStream = NULL;
    File_GetStream(file, &fileStream);
    BufferedStream *buffered = NULL;
    BufferedStream_Create(&buffered);
    BufferedStream_SetReadBufferSize(buffered, bufferSize);
    BufferedStream_SetInnerStream(buffered, fileStream);
    Stream *stream = NULL;
    BufferedStream_GetStream(buffered, &stream);
    int32_t result = parse(context, stream);
    // Torn down in reverse order of building: the buffer still refers to the file's stream, so it
    // goes before the file is closed.
    BufferedStream_Delete(&buffered);
    File_Close(file);
    File_Delete(&file);
    return result;
}

int32_t File_ParseBytes(const char *text, int32_t length, FileParseFunction parse, void *context) {
    CLASS_CHECK_POINTER(parse);
    MemoryStream *memory = NULL;
    MemoryStream_Create(&memory);
    // A negative length counts as no bytes too. The memory stream then stays without a buffer, and
    // parse still runs and decides what empty input means.
    if (text != NULL && length > 0)
        MemoryStream_AttachBuffer(memory, (void *)text, length, length);
    Stream *stream = NULL;
    MemoryStream_GetStream(memory, &stream);
    int32_t result = parse(context, stream);
    MemoryStream_Delete(&memory);
    return result;
}
