// cryptstream.cpp - the encrypting stream.
#include "security/cryptstream.h"

#include <string.h>

#include "security/rc4.h"

// Puts an encrypting stream in front of a borrowed one. Users work with the outer stream, whose
// callbacks land in the functions below with the CryptStream as context, and these pass the work
// on to the inner stream. Writes go through a scratch copy that is encrypted, while reads are
// decrypted in the caller's buffer. A cipher, then a key, then an inner stream must be set before
// data flows. RC4 keeps the length of the data, so positions and sizes are the inner stream's own.
int CryptStream_Create(CryptStream **out) {
    SECURITY_CHECK_POINTER(out);
    CryptStream *cs = (CryptStream *)SECURITY_ALLOC(sizeof(CryptStream));
    memset(cs, 0, sizeof(*cs));
    Class_Begin(&cs->Header, CRYPTSTREAM_MAGIC, NULL);
    Class_SetDeleteFunction(cs, (ClassDeleteFunction)CryptStream_Delete);
    MemoryStream_Create(&cs->Scratch);
    CryptSymmetric_Create(&cs->Crypt);
    Stream_Create(&cs->OuterStream);
    Stream_SetWriteFunction(cs->OuterStream, cs, CryptStream_Write);
    Stream_SetReadFunction(cs->OuterStream, cs, CryptStream_Read);
    Stream_SetSeekFunction(cs->OuterStream, cs, CryptStream_Seek);
    Stream_SetTellFunction(cs->OuterStream, cs, CryptStream_Tell);
    Stream_SetFlushFunction(cs->OuterStream, cs, CryptStream_Flush);
    Stream_SetSizeFunction(cs->OuterStream, cs, CryptStream_GetSize);
    Stream_SetIsOpenFunction(cs->OuterStream, cs, CryptStream_IsOpen);
    Stream_SetCloseFunction(cs->OuterStream, cs, CryptStream_Close);
    *out = cs;
    return 1;
}

int CryptStream_Delete(CryptStream **handle) {
    SECURITY_CHECK_POINTER(handle);
    CryptStream *cs = *handle;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    // The outer stream goes first, while the cipher and the scratch buffer its callbacks rely on
    // still exist. A stream obtained from CryptStream_GetStream must not be used after this.
    Stream_Delete(&cs->OuterStream);
    CryptSymmetric_Delete(&cs->Crypt);
    MemoryStream_Delete(&cs->Scratch);
    Class_EndInPlace(&cs->Header);
    SECURITY_FREE(cs, sizeof(CryptStream));
    *handle = NULL;
    return 1;
}

// Must come before CryptStream_SetKey, because binding a cipher starts with a keyless instance.
int CryptStream_SetCipherRC4(CryptStream *cs) {
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    return CryptSymmetric_SetCipher(cs->Crypt, &RC4Interface);
}

int CryptStream_SetKey(CryptStream *cs, const void *key, int32_t length) {
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    return CryptSymmetric_SetKey(cs->Crypt, key, length);
}

int CryptStream_SetInnerStream(CryptStream *cs, Stream *inner) {
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    // Only the pointer changes: the cipher keeps its key and its place in the key stream, so data
    // on the new stream continues from there.
    cs->InnerStream = inner;
    return 1;
}

int CryptStream_GetStream(CryptStream *cs, Stream **out) {
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    SECURITY_CHECK_POINTER(out);
    *out = cs->OuterStream;
    return cs->OuterStream != NULL;
}

int CryptStream_Write(void *context, const void *data, int32_t length, int32_t *written) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    SECURITY_CHECK_POINTER(written);
    *written = 0;
    if (!Stream_HasWrite(cs->InnerStream))
        return 0;
    // An empty write still reaches the inner stream, so its result is reported, but the key stream
    // does not move.
    if (length <= 0)
        return Stream_Write(cs->InnerStream, data, 0, written);
    // The caller's data is copied and encrypted in the copy.
    MemoryStream_Reserve(cs->Scratch, length, MEMORYSTREAM_RESERVE_EMPTY, __FILE__, __LINE__);
    int32_t copied = 0;
    MemoryStream_Write(cs->Scratch, data, length, &copied);
    uint8_t *buffer = NULL;
    MemoryStream_LockBuffer(cs->Scratch, &buffer);
    // Stays 0 when the copy is missing or short. Nothing has been encrypted then, so the key
    // stream is still where it was.
    int ok = 0;
    if (buffer != NULL && copied == length) {
        // The key stream moves on by length here, before the inner stream reports how much it
        // took. Passing the same bytes again would therefore encrypt them differently.
        CryptSymmetric_Encrypt(cs->Crypt, buffer, buffer, length);
        ok = Stream_Write(cs->InnerStream, buffer, length, written);
    }
    MemoryStream_UnlockBuffer(cs->Scratch, &buffer);
    // Emptied after failures too, since the next write again encrypts from the start of this
    // buffer.
    MemoryStream_Clear(cs->Scratch);
    return ok;
}

int CryptStream_Read(void *context, void *buffer, int32_t length, int32_t *read) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    SECURITY_CHECK_POINTER(read);
    *read = 0;
    if (!Stream_HasRead(cs->InnerStream))
        return 0;
    // A read may bring less than was asked for. With length 100 and 30 bytes received, just those
    // 30 are decrypted, which keeps the key stream in step with the inner stream's position.
    int ok = Stream_Read(cs->InnerStream, buffer, length, read);
    // Whatever arrived is decrypted, whatever the read's result.
    if (*read > 0)
        CryptSymmetric_Decrypt(cs->Crypt, buffer, buffer, *read);
    return ok;
}

int CryptStream_Seek(void *context, int64_t offset, int32_t origin) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    if (!Stream_HasSeek(cs->InnerStream))
        return 0;
    // The callback receives the offset before the origin, while Stream_Seek takes the origin
    // first.
    return Stream_Seek(cs->InnerStream, origin, offset);
}

int CryptStream_Tell(void *context, int64_t *position) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    SECURITY_CHECK_POINTER(position);
    *position = 0;
    if (!Stream_HasTell(cs->InnerStream))
        return 0;
    return Stream_Tell(cs->InnerStream, position);
}

int CryptStream_Flush(void *context) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    // Flushing matters just for written data, so an inner stream without a write function answers
    // 0.
    if (!Stream_HasWrite(cs->InnerStream))
        return 0;
    return Stream_Flush(cs->InnerStream);
}

int CryptStream_GetSize(void *context, int64_t *size) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    return Stream_GetSize(cs->InnerStream, size);
}

int CryptStream_IsOpen(void *context) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    return Stream_IsOpen(cs->InnerStream);
}

// Closes the borrowed inner stream itself, unlike CryptStream_Delete, and leaves this object to be
// deleted separately.
int CryptStream_Close(void *context) {
    CryptStream *cs = (CryptStream *)context;
    SECURITY_CHECK(cs, CRYPTSTREAM_MAGIC);
    return Stream_Close(cs->InnerStream);
}
