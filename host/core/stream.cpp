// stream.cpp - dispatch of the byte-stream operations to their owners.
#include "core/stream.h"

#include "core/text.h"
#include "core/stream-private.h"

// Forwards each byte-stream operation to a function that the stream's owner registered, passing
// the context stored with it as the first argument. A setter fills one pair; the matching
// dispatcher checks its arguments, clears the count or position output if it has one, answers 0
// when the pair's function is NULL and else returns the owner's result unchanged. The byte,
// string, formatting, four-byte and copy helpers go through Stream_Read and Stream_Write, so those
// two pairs are all they need. The error code and detail are plain storage: no operation here sets
// them when it fails.
struct StreamPair {
    void *Context;
    void *Function;  // NULL: not registered
};

struct Stream {
    ClassHeader Header;
    StreamPair Peek;
    StreamPair Write;
    StreamPair Read;
    StreamPair Seek;
    StreamPair Flush;
    StreamPair Tell;
    StreamPair Size;
    StreamPair IsOpen;
    StreamPair Close;
    // Above 0 means an error is held; 0 and negative values both count as none.
    int32_t ErrorCode;
    uint32_t ErrorDetail;
};

#define STREAM_CHECK(stream) CLASS_CHECK(stream, STREAM_MAGIC)

// Calls no registered Close function, so an owner that needs its resource closed does that
// separately from deleting the stream.
static int Stream_Destroy(Stream **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, STREAM_MAGIC);
    return Class_End(handle, sizeof(Stream), memoryFlags, __FILE__, __LINE__);
}

// Assigns no pair and no error field itself; the dispatchers' NULL tests rely on those fields
// starting out as zero.
int Stream_Create(Stream **out) {
    CLASS_CHECK_POINTER(out);
    *out = NULL;
    Stream *stream = (Stream *)MEMORY_ALLOC_HEAP(sizeof(Stream));
    Class_Begin(stream, STREAM_MAGIC, (ClassDeleteFunctionEx)Stream_Destroy);
    *out = stream;
    return 1;
}

int Stream_Delete(Stream **stream) {
    return Stream_Destroy(stream, MEMORY_HEAP);
}

// Overwrites the pair without releasing the old context, which stays the owner's. A NULL function
// unregisters the operation.
static int Stream_SetPair(Stream *stream, StreamPair *pair, void *context, void *function) {
    (void)stream;
    pair->Context = context;
    pair->Function = function;
    return 1;
}

// Name must be a StreamPair field of Stream: STREAM_SETTER(Peek, StreamPeekFunction) makes
// Stream_SetPeekFunction and Stream_HasPeek. The function is stored as void *, so Type has to be
// the same type the dispatcher casts back to; the compiler cannot catch a mismatch there.
#define STREAM_SETTER(Name, Type)                                                  \
    int Stream_Set##Name##Function(Stream *stream, void *context, Type function) { \
        STREAM_CHECK(stream);                                                      \
        return Stream_SetPair(stream, &stream->Name, context, (void *)function);   \
    }                                                                              \
    int Stream_Has##Name(Stream *stream) {                                         \
        STREAM_CHECK(stream);                                                      \
        return stream->Name.Function != NULL;                                      \
    }

STREAM_SETTER(Peek, StreamPeekFunction)
STREAM_SETTER(Write, StreamWriteFunction)
STREAM_SETTER(Read, StreamReadFunction)
STREAM_SETTER(Seek, StreamSeekFunction)
STREAM_SETTER(Flush, StreamFlushFunction)
STREAM_SETTER(Tell, StreamTellFunction)
STREAM_SETTER(Size, StreamSizeFunction)
STREAM_SETTER(IsOpen, StreamIsOpenFunction)
STREAM_SETTER(Close, StreamCloseFunction)

int Stream_Peek(Stream *stream, void *buffer, int32_t length, int32_t *count) {
    STREAM_CHECK(stream);
    CLASS_CHECK_POINTER(buffer);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (stream->Peek.Function == NULL)
        return 0;
    return ((StreamPeekFunction)stream->Peek.Function)(stream->Peek.Context, buffer, length, count);
}

int Stream_Write(Stream *stream, const void *data, int32_t length, int32_t *count) {
    STREAM_CHECK(stream);
    CLASS_CHECK_POINTER(data);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (stream->Write.Function == NULL)
        return 0;
    // The result may be 1 with *count below length, so callers that need everything written
    // compare the count too, as Stream_Copy does.
    return ((StreamWriteFunction)stream->Write.Function)(stream->Write.Context, data, length,
                                                         count);
}

int Stream_Read(Stream *stream, void *buffer, int32_t length, int32_t *count) {
    STREAM_CHECK(stream);
    CLASS_CHECK_POINTER(buffer);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (stream->Read.Function == NULL)
        return 0;
    return ((StreamReadFunction)stream->Read.Function)(stream->Read.Context, buffer, length, count);
}

int Stream_Seek(Stream *stream, int32_t origin, int64_t offset) {
    STREAM_CHECK(stream);
    if (stream->Seek.Function == NULL)
        return 0;
    // The argument order changes here: callers pass origin before offset, the registered function
    // takes offset first.
    return ((StreamSeekFunction)stream->Seek.Function)(stream->Seek.Context, offset, origin);
}

// 0 can mean a failed flush or no Flush pair; Stream_HasFlush tells the two apart.
int Stream_Flush(Stream *stream) {
    STREAM_CHECK(stream);
    if (stream->Flush.Function == NULL)
        return 0;
    return ((StreamFlushFunction)stream->Flush.Function)(stream->Flush.Context);
}

int Stream_IsOpen(Stream *stream) {
    STREAM_CHECK(stream);
    if (stream->IsOpen.Function == NULL)
        return 0;
    return ((StreamIsOpenFunction)stream->IsOpen.Function)(stream->IsOpen.Context);
}

// Leaves all pairs registered, so later calls still reach the owner's functions, which must cope
// with being closed.
int Stream_Close(Stream *stream) {
    STREAM_CHECK(stream);
    if (stream->Close.Function == NULL)
        return 0;
    return ((StreamCloseFunction)stream->Close.Function)(stream->Close.Context);
}

// A failure can leave position 0, which is also a valid answer at the start; test the result, not
// the position.
int Stream_Tell(Stream *stream, int64_t *position) {
    STREAM_CHECK(stream);
    CLASS_CHECK_POINTER(position);
    *position = 0;
    if (stream->Tell.Function == NULL)
        return 0;
    return ((StreamTellFunction)stream->Tell.Function)(stream->Tell.Context, position);
}

int Stream_GetSize(Stream *stream, int64_t *size) {
    STREAM_CHECK(stream);
    CLASS_CHECK_POINTER(size);
    *size = 0;
    if (stream->Size.Function == NULL)
        return 0;
    return ((StreamSizeFunction)stream->Size.Function)(stream->Size.Context, size);
}

int Stream_HasError(Stream *stream) {
    STREAM_CHECK(stream);
    return stream->ErrorCode > 0;
}

// Replaces whatever is stored. Code 0 clears the error, after which Stream_SetErrorIfNone can
// store again.
int Stream_SetError(Stream *stream, int32_t code, uint32_t detail) {
    STREAM_CHECK(stream);
    stream->ErrorCode = code;
    stream->ErrorDetail = detail;
    return 1;
}

int Stream_SetErrorIfNone(Stream *stream, int32_t code, uint32_t detail) {
    STREAM_CHECK(stream);
    if (stream->ErrorCode > 0)
        return 0;
    stream->ErrorCode = code;
    stream->ErrorDetail = detail;
    return 1;
}

int32_t Stream_GetErrorCode(Stream *stream) {
    STREAM_CHECK(stream);
    return stream->ErrorCode;
}

uint32_t Stream_GetErrorDetail(Stream *stream) {
    STREAM_CHECK(stream);
    return stream->ErrorDetail;
}

// The data pointer is the address of this call's parameter, so a Write function must use or copy
// the byte before it returns.
int Stream_WriteByte(Stream *stream, uint8_t byte, int32_t *count) {
    return Stream_Write(stream, &byte, 1, count);
}

int Stream_WriteString(Stream *stream, const char *text, int32_t *count) {
    CLASS_CHECK_POINTER(text);
    return Stream_Write(stream, text, (int32_t)strlen(text), count);
}

// Takes the stream as void * to fit the formatter's writer type. A negative length means the data
// ends at its NUL and is measured here.
int Stream_PrintfCallback(void *stream, const char *data, int32_t length, int32_t *count) {
    if (length < 0)
        length = (int32_t)strlen(data);
    return Stream_Write((Stream *)stream, data, length, count);
}

int Stream_PrintfV(Stream *stream, const char *format, va_list arguments) {
    STREAM_CHECK(stream);
    CLASS_CHECK_POINTER(format);
    return String_FormatToWriter(format, stream, Stream_PrintfCallback, arguments);
}

int Stream_Printf(Stream *stream, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The argument checks sit in Stream_PrintfV, so a return from there still passes va_end.
    int result = Stream_PrintfV(stream, format, arguments);
    va_end(arguments);
    return result;
}

int Stream_ReadByte(Stream *stream, uint8_t *buffer, int32_t *count) {
    return Stream_Read(stream, buffer, 1, count);
}

// Reads until all 4 bytes came or a read fails or brings nothing.
static int Stream_ReadFour(Stream *stream, void *buffer, int32_t *count) {
    CLASS_CHECK_POINTER(count);
    *count = 0;
    uint8_t *bytes = (uint8_t *)buffer;
    // One read may bring less than asked. If 3 bytes come first, the next call asks for 1 byte at
    // bytes + 3.
    while (*count < 4) {
        int32_t got = 0;
        int ok = Stream_Read(stream, bytes + *count, 4 - *count, &got);
        // Added before the result is tested, so bytes delivered by a failing read still count.
        // After a failure *count tells how many bytes were consumed; they are not put back.
        if (got > 0)
            *count += got;
        if (!ok || got <= 0)
            break;
    }
    return *count == 4;
}

int Stream_ReadUInt32(Stream *stream, uint32_t *buffer, int32_t *count) {
    CLASS_CHECK_POINTER(buffer);
    return Stream_ReadFour(stream, buffer, count);
}

int Stream_ReadInt32(Stream *stream, int32_t *buffer, int32_t *count) {
    CLASS_CHECK_POINTER(buffer);
    return Stream_ReadFour(stream, buffer, count);
}

// A count of 40000 moves as 16384, 16384 and 7232 bytes. Count 0 succeeds without touching either
// stream.
int Stream_Copy(Stream *destination, Stream *source, int64_t count) {
    STREAM_CHECK(destination);
    STREAM_CHECK(source);
    if (count == 0)
        return 1;
    if (count < 0)
        return 0;
    uint8_t *buffer = (uint8_t *)MEMORY_ALLOC_HEAP(STREAM_COPY_CHUNK);
    int64_t remaining = count;
    int result = 0;
    while (remaining > 0) {
        // Compared as 64-bit first; the cast happens only below the chunk size, so counts beyond
        // 32 bits are not cut.
        int32_t chunk = remaining >= STREAM_COPY_CHUNK ? STREAM_COPY_CHUNK : (int32_t)remaining;
        int32_t got = 0;
        if (!Stream_Read(source, buffer, chunk, &got))
            break;
        // A read that "succeeds" with nothing would make no progress: stop.
        if (got <= 0 || got > chunk)
            break;
        int32_t written = 0;
        // On a short write the source has already moved on by got bytes, so the two positions no
        // longer match and copying stops.
        if (!Stream_Write(destination, buffer, got, &written) || written < got)
            break;
        remaining -= got;
        if (remaining <= 0)
            result = 1;
    }
    // Every exit from the loop is a break that ends up here; a return inside it would leak the
    // buffer.
    MEMORY_FREE_HEAP(buffer, STREAM_COPY_CHUNK);
    return result;
}
