// json.h - JSON text to a Dictionary tree and back.
//
// Owner: whoever created it (Json_Create / Json_Delete). The bound Dictionary
// is not owned. Threads: one thread at a time per object; separate objects may
// parse on separate threads.
//
// The reader takes one byte per stream read and keeps its whole state in the
// object, so a document may arrive split anywhere (even inside a string, a
// number or a \u escape): call Json_ParseStep with each piece, and
// Json_ParseFinish when the data has ended. Every number becomes a Float64
// node holding the number's text as written. A document's top-level value is
// stored as one unnamed node of the bound Dictionary (see Dictionary_Unwrap).
//
// Leniency kept on purpose: the colon is optional, a missing or extra comma is
// only logged, either closing bracket closes any container, bytes after the
// top-level value are not read, raw control bytes in strings are taken as
// they are. Refused: 01, unknown escapes, comments, a byte order mark, more
// than 31 nested containers, member keys of 319 bytes or more, and data that
// ends inside a container or a string or before any value.
#ifndef HOST_CORE_JSON_H
#define HOST_CORE_JSON_H

#include <stdarg.h>
#include <stdint.h>

#include "core/dictionary.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/stream.h"

#define JSON_MAXDEPTH 32  // level slots; at most JSON_MAXDEPTH - 1 open containers
#define JSON_MAXKEY 320   // a member key must be shorter than JSON_MAXKEY - 1 bytes
#define JSON_STREAMERROR WEBGET_ERROR_JSON  // stream error code of a text that does not parse

// ErrorCode values. 9 and 10 are kept free for signed documents.
enum {
    JSON_ERROR_NONE = 0,
    JSON_ERROR_EMPTY = 1,         // the stream is empty
    JSON_ERROR_TRUNCATED = 2,     // the data ended inside a value or before any
    JSON_ERROR_UNKNOWNTYPE = 3,   // no scanner for the level type
    JSON_ERROR_UNKNOWNFIELD = 4,  // a byte that cannot start or separate values
    JSON_ERROR_ESCAPE = 5,        // bad escape or \u digits
    JSON_ERROR_NUMBER = 6,        // a byte that breaks a number
    JSON_ERROR_LITERAL = 7,       // neither true, false nor null
    JSON_ERROR_DEPTH = 8,         // a 32nd nested container
    JSON_ERROR_KEYLENGTH = 11,    // a member key of 319 bytes or more
    JSON_ERROR_UNBALANCED = 12,   // a closing bracket with no open container
    JSON_ERROR_TOKEN = 13         // the token text could not grow
};

typedef struct JSON JSON;  // the reader's whole state; see json.cpp

int32_t Json_Create(JSON **json);
int32_t Json_Delete(JSON **json);
int32_t Json_SetDictionary(JSON *json, Dictionary *dictionary);  // NULL unbinds
int32_t Json_EnableFormatting(JSON *json);  // indented output, four blanks per level
int32_t Json_GetError(JSON *json, int32_t *code);
int32_t Json_SetError(JSON *json, int32_t code);
// Where trace lines go; NULL restores the default print.
int32_t Json_SetPrintCallback(JSON *json, void *context, TracePrintFunction function);
// Empties the levels, counters, error and token, and clears the bound Dictionary.
int32_t Json_Reset(JSON *json);

// Reset, then parse one value from the stream; 1 on success. On failure the
// stream gets error 987 (detail: ErrorCode) unless it has an error already.
int32_t Json_ParseStream(JSON *json, Stream *stream);
// One incremental step over the bytes the stream holds now: 1 when all were
// taken and the value is still open, 0 when it is complete, on an error, or
// when a read brought no byte. consumed counts the bytes taken.
int32_t Json_ParseStep(JSON *json, Stream *stream, int32_t *consumed);
// The data has ended: completes a pending top-level number or literal, or
// fails (JSON_ERROR_TRUNCATED) when the value is not complete. 1 on success.
int32_t Json_ParseFinish(JSON *json);
int32_t Json_ParseBuffer(JSON *json, const char *text, int32_t length);
int32_t Json_ParseFormat(JSON *json, const char *format, ...);
int32_t Json_ParseFormatV(JSON *json, const char *format, va_list arguments);
int32_t Json_LoadFile(JSON *json, const char *path);

// Writes the nodes of the bound Dictionary as members or items of nothing:
// a Dictionary holding one unnamed node gives a complete document. 0 when
// none is bound, when it is empty, or when a write fails.
int32_t Json_WriteStream(JSON *json, Stream *stream);
// No terminator is added; 0 when the text does not fit.
int32_t Json_WriteBuffer(JSON *json, char *buffer, int32_t size, int32_t *length);
int32_t Json_GetWriteLength(JSON *json, int64_t *length);
// Writes a temporary file beside the target and renames it over the target:
// on any failure the old file stays as it was and the result is 0.
int32_t Json_SaveFile(JSON *json, const char *path);

#endif  // HOST_CORE_JSON_H
