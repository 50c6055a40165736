// bufferio.h - first-in, first-out byte buffer of at most 1,048,576 bytes
// with its own recursive lock, so one thread can append while another
// consumes.
//
// Owner: its creator (DupStream keeps two). Threads: any; every changing
// operation runs under the buffer's lock. An operation on two buffers
// (BufferIO_Move) locks the destination before the source; callers that
// hold the locks of two buffers take them in the same order.
// Peek borrows the block in place without locking: the borrower keeps
// other users out (BufferIO_Lock) until it calls BufferIO_Release.
// A transaction (Begin/EndTransaction) holds the lock from begin to end, so
// a run of appends is dropped as a whole on rollback.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#define BUFFERIO_MAGIC 0xc84f9b15u
#define BUFFERIO_MAXSIZE 0x100000  // 1,048,576 bytes for every buffer
#define BUFFERIO_PAGESIZE 4096

typedef struct BufferIO BufferIO;

int BufferIO_Create(BufferIO **out);
// Fatal while a pointer is borrowed; clears *bufferIO.
int BufferIO_Delete(BufferIO **bufferIO);
// Appends size bytes; 0 with nothing appended when the result would pass
// the maximum size. Size 0 succeeds and does nothing.
int BufferIO_Write(BufferIO *bufferIO, const void *data, int32_t size);
// Appends formatted text without its NUL (the NUL must fit too).
int BufferIO_WritePrintfV(BufferIO *bufferIO, const char *format, va_list arguments);
int BufferIO_WritePrintf(BufferIO *bufferIO, const char *format, ...);
// Takes up to maximum bytes from the front into output (NULL discards);
// count = bytes taken. Always 1.
int BufferIO_Read(BufferIO *bufferIO, void *output, int32_t maximum, int32_t *count);
// Moves from the front of source to the end of destination as many bytes
// as destination has room for.
int BufferIO_Move(BufferIO *destination, BufferIO *source);
// Borrows the held bytes in place; 0 with both outputs cleared when no
// block was ever allocated (then there is nothing to release).
int BufferIO_Peek(BufferIO *bufferIO, uint8_t **data, int32_t *length);
// Gives a borrow back and clears the caller's pointer (a NULL pointer was
// never borrowed and is ignored).
int BufferIO_Release(BufferIO *bufferIO, uint8_t **data);
int BufferIO_GetLength(BufferIO *bufferIO, int32_t *count);
// Room before the maximum size, not room in the current block.
int BufferIO_GetSpace(BufferIO *bufferIO, int32_t *count);
// Length 0; the block stays. Fatal inside this thread's transaction.
int BufferIO_Reset(BufferIO *bufferIO);
int BufferIO_Lock(BufferIO *bufferIO);
int BufferIO_Unlock(BufferIO *bufferIO);
int BufferIO_BeginTransaction(BufferIO *bufferIO);
// rollback 1 drops the bytes appended since the beginning; other values
// keep them. Leaves the lock taken at the beginning.
int BufferIO_EndTransaction(BufferIO *bufferIO, int32_t rollback);

// Block size a growth to requiredLength picks: whole pages with half as
// much again in reserve, capped at the maximum; 0 when it cannot fit.
int32_t BufferIO_GetGrowthSize(int32_t requiredLength);
// Current block size (test and diagnostics aid).
int32_t BufferIO_GetCapacity(BufferIO *bufferIO);
