// dupstream.h - a duplex pair of BufferIO byte buffers between a transport
// and the code that uses it: the read side holds bytes that arrived and
// wait for the user, the write side bytes the user produced and that wait
// for the transport. Not a Stream: it has its own operations.
//
// Owner: its creator (a connection, the TLS client). Threads: each side has
// its own lock, so a transport thread can feed one side while the user
// drains it. Moves between two DupStreams lock the destination's side
// before the source's. Each side holds at most 1,048,576 bytes.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "core/bufferio.h"

#define DUPSTREAM_MAGIC 0x6d8a9d1fu

typedef struct DupStream DupStream;

int DupStream_Create(DupStream **out);
// Requires no open transaction and no borrowed pointer on either side.
int DupStream_Delete(DupStream **dupStream);
// Empties both sides, read side first.
int DupStream_Reset(DupStream *dupStream);

// Read side: bytes waiting for the user.
int DupStream_LockRead(DupStream *dupStream);
int DupStream_UnlockRead(DupStream *dupStream);
int DupStream_BeginReadTransaction(DupStream *dupStream);
int DupStream_EndReadTransaction(DupStream *dupStream, int32_t rollback);
int DupStream_GetReadLength(DupStream *dupStream, int32_t *count);
int DupStream_GetReadSpace(DupStream *dupStream, int32_t *count);
int DupStream_Read(DupStream *dupStream, void *buffer, int32_t size, int32_t *count);
int DupStream_AppendRead(DupStream *dupStream, const void *data, int32_t size);
int DupStream_AppendReadPrintfV(DupStream *dupStream, const char *format, va_list arguments);
int DupStream_AppendReadPrintf(DupStream *dupStream, const char *format, ...);
// Source's read side into destination's read side, as much as fits.
int DupStream_MoveRead(DupStream *destination, DupStream *source);
int DupStream_PeekRead(DupStream *dupStream, uint8_t **data, int32_t *length);
int DupStream_ReleaseRead(DupStream *dupStream, uint8_t **data);

// Write side: bytes waiting for the transport.
int DupStream_LockWrite(DupStream *dupStream);
int DupStream_UnlockWrite(DupStream *dupStream);
int DupStream_BeginWriteTransaction(DupStream *dupStream);
int DupStream_EndWriteTransaction(DupStream *dupStream, int32_t rollback);
int DupStream_GetWriteLength(DupStream *dupStream, int32_t *count);
int DupStream_GetWriteSpace(DupStream *dupStream, int32_t *count);
// The transport's end: takes bytes from the front of the write side.
int DupStream_TakeWrite(DupStream *dupStream, void *buffer, int32_t size, int32_t *count);
int DupStream_Write(DupStream *dupStream, const void *data, int32_t size);
int DupStream_WritePrintfV(DupStream *dupStream, const char *format, va_list arguments);
int DupStream_WritePrintf(DupStream *dupStream, const char *format, ...);
int DupStream_MoveWrite(DupStream *destination, DupStream *source);
