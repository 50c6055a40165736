// nullstream.h - a Stream that discards what is written and counts it, so a
// writer can learn the length of its output before writing it for real.
//
// Owner: its creator. Threads: one thread at a time.
// Size is the high-water mark of the writes (seeks back and rewrites do not
// add to it); Close resets the measurement.
#pragma once

#include <stdint.h>

#include "core/stream.h"

#define NULLSTREAM_MAGIC 0xfe7794fau  // shared with BufferedStream

typedef struct NullStream NullStream;

int NullStream_Create(NullStream **out);
int NullStream_Delete(NullStream **nullStream);
int NullStream_GetStream(NullStream *nullStream, Stream **stream);
int64_t NullStream_GetLength(NullStream *nullStream);

// Counts n bytes as written; the data is not looked at.
int NullStream_Write(NullStream *nullStream, const void *data, int32_t n, int32_t *count);
// Reports n bytes as read and leaves the buffer untouched.
int NullStream_Read(NullStream *nullStream, void *buffer, int32_t n, int32_t *count);
// Origins 0, 1, 2 (2 goes to Size, the offset ignored); any other origin is
// fatal.
int NullStream_Seek(NullStream *nullStream, int64_t offset, int32_t origin);
int NullStream_Tell(NullStream *nullStream, int64_t *position);
int NullStream_GetSize(NullStream *nullStream, int64_t *size);
int NullStream_Flush(NullStream *nullStream);
int NullStream_IsOpen(NullStream *nullStream);
// Position = Size = 0: starts a new measurement.
int NullStream_Close(NullStream *nullStream);
