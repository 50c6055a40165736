// bufstream.h - a Stream in front of an inner stream that collects small
// writes in a write buffer and serves small reads from a read buffer, so
// document readers and writers make few system calls.
//
// Owner: its creator, which keeps the inner stream alive while it is used.
// Threads: one thread at a time. Buffer sizes are set before first use.
// Closing flushes, reports how well the buffers worked (trace category
// "BufferedStream") and closes the inner stream; Close returns 0 when bytes
// were pending and could not all be written. Deleting drops pending bytes.
#pragma once

#include <stdint.h>

#include "core/stream.h"

// Shared with the null stream: the class check cannot tell the two apart,
// so each type's operations must only get their own objects.
#define BUFFEREDSTREAM_MAGIC 0xfe7794fau

typedef struct BufferedStream BufferedStream;

int BufferedStream_Create(BufferedStream **out);
int BufferedStream_Delete(BufferedStream **bufferedStream);
int BufferedStream_GetStream(BufferedStream *bufferedStream, Stream **stream);
int BufferedStream_SetInnerStream(BufferedStream *bufferedStream, Stream *inner);
// Frees the old buffer and allocates size bytes, or none when size < 1.
int BufferedStream_SetReadBufferSize(BufferedStream *bufferedStream, int32_t size);
int BufferedStream_SetWriteBufferSize(BufferedStream *bufferedStream, int32_t size);

// The stream operations, also callable directly.
// Read fails when the inner stream ends before size bytes came; count says
// how many did.
int BufferedStream_Read(BufferedStream *bufferedStream, void *buffer, int32_t size, int32_t *count);
int BufferedStream_Write(BufferedStream *bufferedStream, const void *data, int32_t size,
                         int32_t *count);
// Moves inside the buffered data stay in the buffers; other targets flush
// the pending bytes, empty the read buffer and move the inner stream.
int BufferedStream_Seek(BufferedStream *bufferedStream, int64_t offset, int32_t origin);
int BufferedStream_Tell(BufferedStream *bufferedStream, int64_t *position);
// Writes the pending bytes; 1 when at least one byte was written (a flush
// with nothing pending returns 0).
int BufferedStream_Flush(BufferedStream *bufferedStream);
// The inner stream's size (pending writes not counted).
int BufferedStream_GetSize(BufferedStream *bufferedStream, int64_t *size);
int BufferedStream_IsOpen(BufferedStream *bufferedStream);
int BufferedStream_Close(BufferedStream *bufferedStream);
