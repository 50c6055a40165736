// stream.h - the program's one byte-stream abstraction.
//
// A Stream holds no data: its owner (file, memory buffer, socket, buffered,
// null or encrypting stream ...) registers a (context, function) pair for each
// operation it supports, and readers and writers call the Stream_* dispatch
// functions, which fail when the operation is not registered.
// Owner: the implementation that created it; users borrow it and never delete
// it. Threads: whoever owns the implementation, one thread at a time.
// Lengths and counts are signed 32-bit, positions and sizes 64-bit.
// Every operation returns 1 for success and 0 for failure.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#define STREAM_MAGIC 0x605f0017u

// Seek origins.
#define STREAM_SEEK_SET 0  // from the start
#define STREAM_SEEK_CUR 1  // from the current position
#define STREAM_SEEK_END 2  // from the end

// Stream_Copy moves data in chunks of this size.
#define STREAM_COPY_CHUNK 16384

typedef struct Stream Stream;

// The context registered with the pair always comes first.
typedef int (*StreamPeekFunction)(void *context, void *buffer, int32_t length, int32_t *count);
typedef int (*StreamWriteFunction)(void *context, const void *data, int32_t length, int32_t *count);
typedef int (*StreamReadFunction)(void *context, void *buffer, int32_t length, int32_t *count);
typedef int (*StreamSeekFunction)(void *context, int64_t offset, int32_t origin);
typedef int (*StreamFlushFunction)(void *context);
typedef int (*StreamTellFunction)(void *context, int64_t *position);
typedef int (*StreamSizeFunction)(void *context, int64_t *size);
typedef int (*StreamIsOpenFunction)(void *context);
typedef int (*StreamCloseFunction)(void *context);

// New stream: no pair registered, no error, reference count 1, tracked id.
int Stream_Create(Stream **out);
// Frees the stream whatever its reference count; clears *stream.
int Stream_Delete(Stream **stream);

int Stream_SetPeekFunction(Stream *stream, void *context, StreamPeekFunction function);
int Stream_SetWriteFunction(Stream *stream, void *context, StreamWriteFunction function);
int Stream_SetReadFunction(Stream *stream, void *context, StreamReadFunction function);
int Stream_SetSeekFunction(Stream *stream, void *context, StreamSeekFunction function);
int Stream_SetFlushFunction(Stream *stream, void *context, StreamFlushFunction function);
int Stream_SetTellFunction(Stream *stream, void *context, StreamTellFunction function);
int Stream_SetSizeFunction(Stream *stream, void *context, StreamSizeFunction function);
int Stream_SetIsOpenFunction(Stream *stream, void *context, StreamIsOpenFunction function);
int Stream_SetCloseFunction(Stream *stream, void *context, StreamCloseFunction function);

// 1 when the operation's function is registered.
int Stream_HasPeek(Stream *stream);
int Stream_HasWrite(Stream *stream);
int Stream_HasRead(Stream *stream);
int Stream_HasSeek(Stream *stream);
int Stream_HasFlush(Stream *stream);
int Stream_HasTell(Stream *stream);
int Stream_HasSize(Stream *stream);
int Stream_HasIsOpen(Stream *stream);
int Stream_HasClose(Stream *stream);

// *count is cleared first; 0 when the operation is not registered, else the
// implementation's result. Peek reads without consuming (sockets and pipes).
int Stream_Peek(Stream *stream, void *buffer, int32_t length, int32_t *count);
int Stream_Write(Stream *stream, const void *data, int32_t length, int32_t *count);
int Stream_Read(Stream *stream, void *buffer, int32_t length, int32_t *count);
// origin: STREAM_SEEK_SET, STREAM_SEEK_CUR or STREAM_SEEK_END.
int Stream_Seek(Stream *stream, int32_t origin, int64_t offset);
int Stream_Flush(Stream *stream);
int Stream_IsOpen(Stream *stream);
int Stream_Close(Stream *stream);
// The output is set to 0 before anything else.
int Stream_Tell(Stream *stream, int64_t *position);
int Stream_GetSize(Stream *stream, int64_t *size);

// Error of the last failed operation: a code of the program-wide error space
// (see net/webget-codes.h, e.g. 964 "OS" with the system error number as the
// detail) or 0 for none.
int Stream_HasError(Stream *stream);  // 1 when the code is above 0
int Stream_SetError(Stream *stream, int32_t code, uint32_t detail);
// Stores the error only when the stream has none yet, so the first cause of
// a failure is the one that is kept; 1 when stored.
int Stream_SetErrorIfNone(Stream *stream, int32_t code, uint32_t detail);
int32_t Stream_GetErrorCode(Stream *stream);
uint32_t Stream_GetErrorDetail(Stream *stream);

int Stream_WriteByte(Stream *stream, uint8_t byte, int32_t *count);
// Writes the text without its NUL.
int Stream_WriteString(Stream *stream, const char *text, int32_t *count);
// Formats with the program's formatter straight into the stream; the
// formatter's result (1 when the whole format was processed).
int Stream_Printf(Stream *stream, const char *format, ...);
int Stream_PrintfV(Stream *stream, const char *format, va_list arguments);
// The formatter's output function: a plain Stream_Write on the stream given
// as the context.
int Stream_PrintfCallback(void *stream, const char *data, int32_t length, int32_t *count);

int Stream_ReadByte(Stream *stream, uint8_t *buffer, int32_t *count);
// Read 4 bytes as they are (no byte-order change); 1 only when all 4 came.
int Stream_ReadUInt32(Stream *stream, uint32_t *buffer, int32_t *count);
int Stream_ReadInt32(Stream *stream, int32_t *buffer, int32_t *count);

// Copies count bytes from source to destination in STREAM_COPY_CHUNK pieces.
// Fails at the first failed read, at a read that brings no byte, and at a
// short or failed write; what was written stays written.
int Stream_Copy(Stream *destination, Stream *source, int64_t count);
