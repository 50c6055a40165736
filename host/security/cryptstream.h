// cryptstream.h - a Stream in front of another (the inner stream) that runs
// RC4 over everything passing: writes are encrypted into the inner stream,
// reads are decrypted from it. Both directions share one key stream, so it
// serves strictly sequential data; seeking moves only the inner stream.
// Owner: its creator; the inner stream is borrowed and must outlive it.
// One thread at a time.
#pragma once

#include "core/memstream.h"
#include "core/stream.h"
#include "security/cryptsymmetric.h"

#define CRYPTSTREAM_MAGIC 0x6473f75bu

struct CryptStream {
    ClassHeader Header;
    Stream *OuterStream;    // owned; handed to users
    MemoryStream *Scratch;  // owned; the encrypted copy of each write
    Stream *InnerStream;    // borrowed; carries the ciphertext
    CryptSymmetric *Crypt;  // owned
};

int CryptStream_Create(CryptStream **out);
int CryptStream_Delete(CryptStream **cs);       // leaves the inner stream alone
int CryptStream_SetCipherRC4(CryptStream *cs);  // drops any key
int CryptStream_SetKey(CryptStream *cs, const void *key, int32_t length);
int CryptStream_SetInnerStream(CryptStream *cs, Stream *inner);
int CryptStream_GetStream(CryptStream *cs, Stream **out);

// The stream operations (context: the CryptStream). The caller's buffer is
// never changed by a write.
int CryptStream_Write(void *context, const void *data, int32_t length, int32_t *written);
int CryptStream_Read(void *context, void *buffer, int32_t length, int32_t *read);
int CryptStream_Seek(void *context, int64_t offset, int32_t origin);
int CryptStream_Tell(void *context, int64_t *position);
int CryptStream_Flush(void *context);
int CryptStream_GetSize(void *context, int64_t *size);
int CryptStream_IsOpen(void *context);
int CryptStream_Close(void *context);
