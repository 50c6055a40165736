// dupstream.cpp - forwarders to the two BufferIO sides.
#include "core/dupstream.h"

#include "core/stream-private.h"

// Joins two separate BufferIO buffers into one duplex object; the calls check the object's magic
// and then pass the work to the buffer of the side they name. Incoming bytes enter through the
// AppendRead calls or MoveRead and leave through Read, or are looked at in place with PeekRead.
// Outgoing bytes enter through the Write calls or MoveWrite and leave through TakeWrite. The
// object keeps no state beyond its header and the two buffer pointers, so lengths, locks and
// transactions belong to the buffers, and nothing here holds both sides at once.
struct DupStream {
    ClassHeader Header;
    BufferIO *ReadBuffer;   // incoming: producer appends, user takes
    BufferIO *WriteBuffer;  // outgoing: user appends, transport takes
};

#define DUPSTREAM_CHECK(d) CLASS_CHECK(d, DUPSTREAM_MAGIC)

// Declared ahead because DupStream_Create registers it as the delete function before its body
// appears.
static int DupStream_Destroy(DupStream **dupStream, uint32_t memoryFlags);

int DupStream_Create(DupStream **out) {
    CLASS_CHECK_POINTER(out);
    *out = NULL;
    DupStream *d = (DupStream *)MEMORY_ALLOC_HEAP(sizeof(DupStream));
    // The cast hides the function's real type from the compiler, so a change to the parameters of
    // DupStream_Destroy must be matched by hand to ClassDeleteFunctionEx.
    Class_Begin(d, DUPSTREAM_MAGIC, (ClassDeleteFunctionEx)DupStream_Destroy);
    BufferIO_Create(&d->ReadBuffer);
    BufferIO_Create(&d->WriteBuffer);
    *out = d;
    return 1;
}

static int DupStream_Destroy(DupStream **dupStream, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(dupStream);
    DupStream *d = *dupStream;
    DUPSTREAM_CHECK(d);
    // Both buffers go before Class_End, because their only pointers are kept in the object it
    // ends.
    BufferIO_Delete(&d->ReadBuffer);
    BufferIO_Delete(&d->WriteBuffer);
    return Class_End(dupStream, sizeof(DupStream), memoryFlags, __FILE__, __LINE__);
}

int DupStream_Delete(DupStream **dupStream) {
    // MEMORY_HEAP matches the MEMORY_ALLOC_HEAP in DupStream_Create; the two must change together.
    return DupStream_Destroy(dupStream, MEMORY_HEAP);
}

// The sides are emptied one after the other with no lock across both, so another thread can find
// the read side empty while old bytes still wait in the write side.
int DupStream_Reset(DupStream *d) {
    DUPSTREAM_CHECK(d);
    BufferIO_Reset(d->ReadBuffer);
    BufferIO_Reset(d->WriteBuffer);
    return 1;
}

int DupStream_LockRead(DupStream *d) {
    DUPSTREAM_CHECK(d);
    // The result of the lock call is dropped: the 1 returned here says only that the object passed
    // its check. The unlock and transaction calls work the same way.
    BufferIO_Lock(d->ReadBuffer);
    return 1;
}
int DupStream_UnlockRead(DupStream *d) {
    DUPSTREAM_CHECK(d);
    BufferIO_Unlock(d->ReadBuffer);
    return 1;
}
int DupStream_BeginReadTransaction(DupStream *d) {
    DUPSTREAM_CHECK(d);
    BufferIO_BeginTransaction(d->ReadBuffer);
    return 1;
}
int DupStream_EndReadTransaction(DupStream *d, int32_t rollback) {
    DUPSTREAM_CHECK(d);
    BufferIO_EndTransaction(d->ReadBuffer, rollback);
    return 1;
}
int DupStream_GetReadLength(DupStream *d, int32_t *count) {
    DUPSTREAM_CHECK(d);
    return BufferIO_GetLength(d->ReadBuffer, count);
}
int DupStream_GetReadSpace(DupStream *d, int32_t *count) {
    DUPSTREAM_CHECK(d);
    return BufferIO_GetSpace(d->ReadBuffer, count);
}
int DupStream_Read(DupStream *d, void *buffer, int32_t size, int32_t *count) {
    DUPSTREAM_CHECK(d);
    return BufferIO_Read(d->ReadBuffer, buffer, size, count);
}
// The producer's end of the read side, hence a BufferIO_Write on ReadBuffer: appending 10 bytes
// here raises the read length by 10 and leaves the write length alone.
int DupStream_AppendRead(DupStream *d, const void *data, int32_t size) {
    DUPSTREAM_CHECK(d);
    return BufferIO_Write(d->ReadBuffer, data, size);
}
int DupStream_AppendReadPrintfV(DupStream *d, const char *format, va_list arguments) {
    DUPSTREAM_CHECK(d);
    return BufferIO_WritePrintfV(d->ReadBuffer, format, arguments);
}
int DupStream_AppendReadPrintf(DupStream *d, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The callee consumes the argument list, so it can't be used again after this call, only
    // ended.
    int result = DupStream_AppendReadPrintfV(d, format, arguments);
    va_end(arguments);
    return result;
}
int DupStream_MoveRead(DupStream *destination, DupStream *source) {
    DUPSTREAM_CHECK(destination);
    DUPSTREAM_CHECK(source);
    return BufferIO_Move(destination->ReadBuffer, source->ReadBuffer);
}
int DupStream_PeekRead(DupStream *d, uint8_t **data, int32_t *length) {
    DUPSTREAM_CHECK(d);
    return BufferIO_Peek(d->ReadBuffer, data, length);
}
// Takes the address of the pointer that DupStream_PeekRead filled in; that borrow has to end
// before the DupStream is deleted.
int DupStream_ReleaseRead(DupStream *d, uint8_t **data) {
    DUPSTREAM_CHECK(d);
    BufferIO_Release(d->ReadBuffer, data);
    return 1;
}

int DupStream_LockWrite(DupStream *d) {
    DUPSTREAM_CHECK(d);
    BufferIO_Lock(d->WriteBuffer);
    return 1;
}
int DupStream_UnlockWrite(DupStream *d) {
    DUPSTREAM_CHECK(d);
    BufferIO_Unlock(d->WriteBuffer);
    return 1;
}
int DupStream_BeginWriteTransaction(DupStream *d) {
    DUPSTREAM_CHECK(d);
    BufferIO_BeginTransaction(d->WriteBuffer);
    return 1;
}
int DupStream_EndWriteTransaction(DupStream *d, int32_t rollback) {
    DUPSTREAM_CHECK(d);
    BufferIO_EndTransaction(d->WriteBuffer, rollback);
    return 1;
}
int DupStream_GetWriteLength(DupStream *d, int32_t *count) {
    DUPSTREAM_CHECK(d);
    return BufferIO_GetLength(d->WriteBuffer, count);
}
int DupStream_GetWriteSpace(DupStream *d, int32_t *count) {
    DUPSTREAM_CHECK(d);
    return BufferIO_GetSpace(d->WriteBuffer, count);
}
// Mirror of DupStream_AppendRead: the transport drains what the user wrote, so this reads from
// WriteBuffer.
int DupStream_TakeWrite(DupStream *d, void *buffer, int32_t size, int32_t *count) {
    DUPSTREAM_CHECK(d);
    return BufferIO_Read(d->WriteBuffer, buffer, size, count);
}
int DupStream_Write(DupStream *d, const void *data, int32_t size) {
    DUPSTREAM_CHECK(d);
    return BufferIO_Write(d->WriteBuffer, data, size);
}
int DupStream_WritePrintfV(DupStream *d, const char *format, va_list arguments) {
    DUPSTREAM_CHECK(d);
    return BufferIO_WritePrintfV(d->WriteBuffer, format, arguments);
}
int DupStream_WritePrintf(DupStream *d, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = DupStream_WritePrintfV(d, format, arguments);
    va_end(arguments);
    return result;
}
// Bytes stay on the same side: outgoing bytes of the source become outgoing bytes of the
// destination, never its incoming ones.
int DupStream_MoveWrite(DupStream *destination, DupStream *source) {
    DUPSTREAM_CHECK(destination);
    DUPSTREAM_CHECK(source);
    return BufferIO_Move(destination->WriteBuffer, source->WriteBuffer);
}
