// fileparse.h - hands a document reader its input as a stream: a file read
// through a read buffer (the readers take a byte at a time, so the buffer
// keeps that off the system), or a caller's bytes in memory.
// Threads: any; the stream lives only for the call.
#pragma once

#include <stdint.h>

#include "core/stream.h"

// Reads the whole input from stream; 1 when it parsed.
typedef int32_t (*FileParseFunction)(void *context, Stream *stream);

// Opens path for reading behind a bufferSize-byte read buffer and runs parse
// over it. *opened tells whether the file could be opened. A missing file
// logs nothing here (the caller that cares says so in its own words); any
// other open failure is logged by File with its system error. Answers what
// parse answered, 0 when the file did not open.
int32_t File_ParseBuffered(const char *path, int32_t bufferSize, FileParseFunction parse,
                           void *context, int32_t *opened);

// Runs parse over length bytes of text, read in place (NULL or 0 gives an
// empty stream).
int32_t File_ParseBytes(const char *text, int32_t length, FileParseFunction parse, void *context);
