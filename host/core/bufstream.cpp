// bufstream.cpp - read and write buffers in front of an inner stream.
//
// Position is the inner stream's position at the end of the read buffer's
// data, or at the start of the write buffer's data; the logical position is
// Position - (ReadFilled - ReadConsumed) while reading and Position +
// WriteCursor while writing.
#include "core/bufstream.h"

#include "core/stream-private.h"

// Puts a read buffer and a write buffer between callers and an inner stream, so that many small
// transfers become few inner calls. Callers use the functions directly or go through StreamFace,
// whose callbacks lead to the same functions. Reads fill the read buffer from the inner stream and
// copy out of it; writes collect in the write buffer until it is full, or until a flush, a distant
// seek or a close sends them on. Both sides share Position, so Write first gives up buffered read
// data and moves the inner stream back to where the caller stands. Create comes first, then the
// inner stream and the buffer sizes, since Read and Write fail without them.
struct BufferedStream {
    ClassHeader Header;
    TraceContext Trace;  // "BufferedStream"
    Stream *StreamFace;
    Stream *InnerStream;  // not owned
    uint8_t *ReadBuffer;
    int32_t ReadBufferSize;
    int32_t ReadFilled;    // bytes of the read buffer holding inner data
    int32_t ReadConsumed;  // of those, bytes handed out
    // Counts copies out of the read buffer, while ReadFills counts inner reads, including those
    // that brought nothing. Both serve only the efficiency trace in Close.
    int32_t ReadCopies;
    int32_t ReadFills;
    uint8_t *WriteBuffer;
    int32_t WriteBufferSize;
    int32_t WriteLength;  // bytes waiting to be written (high-water mark)
    int32_t WriteCursor;  // where the next byte goes
    // Counts copies into the write buffer, while WriteFlushes counts inner write calls, so one
    // Flush that needs three partial writes adds three.
    int32_t WriteCopies;
    int32_t WriteFlushes;
    int64_t Position;
};

#define BUFFEREDSTREAM_CHECK(bs) CLASS_CHECK(bs, BUFFEREDSTREAM_MAGIC)
// The arguments are evaluated only when tracing is enabled, so they must have no side effects. The
// do/while makes the macro a single statement, which the unbraced if in Read depends on.
#define BufferedStream_Trace(bs, ...)                  \
    do {                                               \
        if (Trace_IsEnabled(&(bs)->Trace, 0))          \
            Trace_Print(&(bs)->Trace, 0, __VA_ARGS__); \
    } while (0)

// This and the next seven functions adapt the public operations to the callback signatures of
// Stream. The context is the BufferedStream that Create registers with each callback.
static int BufferedStream_StreamWrite(void *context, const void *data, int32_t n, int32_t *count) {
    return BufferedStream_Write((BufferedStream *)context, data, n, count);
}
static int BufferedStream_StreamRead(void *context, void *buffer, int32_t n, int32_t *count) {
    return BufferedStream_Read((BufferedStream *)context, buffer, n, count);
}
static int BufferedStream_StreamSeek(void *context, int64_t offset, int32_t origin) {
    return BufferedStream_Seek((BufferedStream *)context, offset, origin);
}
static int BufferedStream_StreamTell(void *context, int64_t *position) {
    return BufferedStream_Tell((BufferedStream *)context, position);
}
static int BufferedStream_StreamFlush(void *context) {
    return BufferedStream_Flush((BufferedStream *)context);
}
static int BufferedStream_StreamSize(void *context, int64_t *size) {
    return BufferedStream_GetSize((BufferedStream *)context, size);
}
static int BufferedStream_StreamIsOpen(void *context) {
    return BufferedStream_IsOpen((BufferedStream *)context);
}
static int BufferedStream_StreamClose(void *context) {
    return BufferedStream_Close((BufferedStream *)context);
}

static int BufferedStream_Destroy(BufferedStream **bufferedStream, uint32_t memoryFlags);

// Sets up only the class header, the trace and the stream face. Buffers, counters and the inner
// stream are expected to start as zero or NULL, because the setters and Read test them before
// anything else has stored a value.
int BufferedStream_Create(BufferedStream **out) {
    CLASS_CHECK_POINTER(out);
    *out = NULL;
    BufferedStream *bs = (BufferedStream *)MEMORY_ALLOC_HEAP(sizeof(BufferedStream));
    Class_Begin(bs, BUFFEREDSTREAM_MAGIC, (ClassDeleteFunctionEx)BufferedStream_Destroy);
    Trace_SetDefaults(&bs->Trace, "BufferedStream", bs);
    Stream_Create(&bs->StreamFace);
    Stream_SetWriteFunction(bs->StreamFace, bs, BufferedStream_StreamWrite);
    Stream_SetReadFunction(bs->StreamFace, bs, BufferedStream_StreamRead);
    Stream_SetSeekFunction(bs->StreamFace, bs, BufferedStream_StreamSeek);
    Stream_SetTellFunction(bs->StreamFace, bs, BufferedStream_StreamTell);
    Stream_SetFlushFunction(bs->StreamFace, bs, BufferedStream_StreamFlush);
    Stream_SetSizeFunction(bs->StreamFace, bs, BufferedStream_StreamSize);
    Stream_SetIsOpenFunction(bs->StreamFace, bs, BufferedStream_StreamIsOpen);
    Stream_SetCloseFunction(bs->StreamFace, bs, BufferedStream_StreamClose);
    *out = bs;
    return 1;
}

// Setting both sizes to 0 frees the buffers through the same code that replaces them. The inner
// stream is neither closed nor deleted here.
static int BufferedStream_Destroy(BufferedStream **bufferedStream, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(bufferedStream);
    BufferedStream *bs = *bufferedStream;
    BUFFEREDSTREAM_CHECK(bs);
    Stream_Delete(&bs->StreamFace);
    BufferedStream_SetReadBufferSize(bs, 0);
    BufferedStream_SetWriteBufferSize(bs, 0);
    return Class_End(bufferedStream, sizeof(BufferedStream), memoryFlags, __FILE__, __LINE__);
}

int BufferedStream_Delete(BufferedStream **bufferedStream) {
    return BufferedStream_Destroy(bufferedStream, MEMORY_HEAP);
}

int BufferedStream_GetStream(BufferedStream *bs, Stream **stream) {
    BUFFEREDSTREAM_CHECK(bs);
    CLASS_CHECK_POINTER(stream);
    *stream = bs->StreamFace;
    return 1;
}

int BufferedStream_SetInnerStream(BufferedStream *bs, Stream *inner) {
    BUFFEREDSTREAM_CHECK(bs);
    bs->InnerStream = inner;
    return 1;
}

// The old block is freed with its old size, so ReadBufferSize may change only after the free. The
// fill counters are left as they are, which is why the size is chosen before any data is buffered.
int BufferedStream_SetReadBufferSize(BufferedStream *bs, int32_t size) {
    BUFFEREDSTREAM_CHECK(bs);
    if (bs->ReadBuffer != NULL)
        MEMORY_FREE_HEAP(bs->ReadBuffer, (size_t)bs->ReadBufferSize);
    bs->ReadBuffer = NULL;
    bs->ReadBufferSize = 0;
    if (size >= 1) {
        bs->ReadBuffer = (uint8_t *)MEMORY_ALLOC_HEAP((size_t)size);
        bs->ReadBufferSize = size;
    }
    return 1;
}

int BufferedStream_SetWriteBufferSize(BufferedStream *bs, int32_t size) {
    BUFFEREDSTREAM_CHECK(bs);
    if (bs->WriteBuffer != NULL)
        MEMORY_FREE_HEAP(bs->WriteBuffer, (size_t)bs->WriteBufferSize);
    bs->WriteBuffer = NULL;
    bs->WriteBufferSize = 0;
    if (size >= 1) {
        bs->WriteBuffer = (uint8_t *)MEMORY_ALLOC_HEAP((size_t)size);
        bs->WriteBufferSize = size;
    }
    return 1;
}

// A missing inner stream counts as one that cannot write, so Write and Flush need no NULL test of
// their own.
static int BufferedStream_InnerHasWrite(BufferedStream *bs) {
    return bs->InnerStream != NULL && Stream_HasWrite(bs->InnerStream);
}

// Alternates between filling the buffer and copying from it until size bytes are delivered. With a
// 100-byte buffer, a read of 250 bytes from an inner stream that fills each request takes three
// fills and copies 100, 100 and 50 bytes; the last 50 bytes stay for the next call.
int BufferedStream_Read(BufferedStream *bs, void *buffer, int32_t size, int32_t *count) {
    BUFFEREDSTREAM_CHECK(bs);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (bs->InnerStream == NULL || !Stream_HasRead(bs->InnerStream))
        return 0;
    if (size <= 0)
        return 1;
    CLASS_CHECK_POINTER(buffer);
    if (bs->ReadBuffer == NULL)
        return 0;  // without a read buffer nothing can be read
    if (bs->WriteLength > 0)
        BufferedStream_Trace(bs, "Switch from write to read, not yet supported [%lld]",
                             (long long)bs->Position);
    uint8_t *out = (uint8_t *)buffer;
    int32_t delivered = 0;
    while (delivered < size) {
        // Refills only once everything held has been handed out, so unread bytes are never
        // overwritten.
        if (bs->ReadFilled == 0 || bs->ReadConsumed == bs->ReadFilled) {
            // The buffer restarts at the front only when it is full. After a short fill the next
            // one goes behind the old bytes: with 40 of 100 bytes filled and consumed, it asks for
            // 60 at offset 40. The older bytes thus stay within reach of a backward seek.
            if (bs->ReadFilled == bs->ReadBufferSize)
                bs->ReadFilled = bs->ReadConsumed = 0;
            int32_t got = 0;
            Stream_Read(bs->InnerStream, bs->ReadBuffer + bs->ReadFilled,
                        bs->ReadBufferSize - bs->ReadFilled, &got);
            bs->ReadFills++;
            // The byte count alone decides here, not the result of Stream_Read. The bytes
            // delivered before the end or the error are still reported through count.
            if (got <= 0) {
                *count = delivered;
                return 0;
            }
            bs->ReadFilled += got;
            bs->Position += got;
            BufferedStream_Trace(bs, "Filled [Read %d/%d Buf %d:%d Pos %lld]", got,
                                 bs->ReadBufferSize, bs->ReadConsumed, bs->ReadFilled,
                                 (long long)bs->Position);
        }
        int32_t take = bs->ReadFilled - bs->ReadConsumed;
        if (take > size - delivered)
            take = size - delivered;
        memcpy(out + delivered, bs->ReadBuffer + bs->ReadConsumed, (size_t)take);
        bs->ReadConsumed += take;
        delivered += take;
        bs->ReadCopies++;
        BufferedStream_Trace(bs, "Emptied [Copied %d Remaining %d Buf %d:%d Pos %lld]", take,
                             size - delivered, bs->ReadConsumed, bs->ReadFilled,
                             (long long)bs->Position);
    }
    *count = size;
    return 1;
}

// Leaves read mode: the inner stream goes back to the logical position.
static int BufferedStream_DropReadBuffer(BufferedStream *bs) {
    // With no read data held, the inner stream already stands at the logical position and needs no
    // seek, so an inner stream without seek can still be written to.
    if (bs->ReadFilled <= 0)
        return 1;
    // Takes back the bytes read ahead but not handed out: Position 100 with 40 filled and 10
    // consumed gives 70. This must come before the counters are cleared.
    bs->Position = bs->Position - bs->ReadFilled + bs->ReadConsumed;
    bs->ReadFilled = bs->ReadConsumed = 0;
    BufferedStream_Trace(bs, "Switch from read to write [%lld]", (long long)bs->Position);
    if (!Stream_HasSeek(bs->InnerStream))
        return 0;
    return Stream_Seek(bs->InnerStream, STREAM_SEEK_SET, bs->Position);
}

// Copies into the write buffer and flushes only when the cursor has reached its end and more bytes
// remain. A write that exactly fills the buffer therefore stays pending until the next call.
int BufferedStream_Write(BufferedStream *bs, const void *data, int32_t size, int32_t *count) {
    BUFFEREDSTREAM_CHECK(bs);
    CLASS_CHECK_POINTER(count);
    *count = 0;
    if (!BufferedStream_InnerHasWrite(bs))
        return 0;
    BufferedStream_Trace(bs, "Write [Size %d Len %d Pos %lld]", size, bs->WriteLength,
                         (long long)bs->Position);
    // Runs before the size test, so even a write of 0 bytes leaves read mode.
    if (!BufferedStream_DropReadBuffer(bs))
        return 0;
    if (size < 1)
        return 1;
    CLASS_CHECK_POINTER(data);
    const uint8_t *in = (const uint8_t *)data;
    int32_t placed = 0;
    while (placed < size) {
        int32_t room = bs->WriteBufferSize - bs->WriteCursor;
        if (room > 0) {
            int32_t take = room < size - placed ? room : size - placed;
            memcpy(bs->WriteBuffer + bs->WriteCursor, in + placed, (size_t)take);
            bs->WriteCursor += take;
            // The length grows only when the cursor passes it. After a seek back to 20 in 50
            // pending bytes, writing 10 puts the cursor at 30 and leaves the length at 50, so the
            // later bytes are kept.
            if (bs->WriteCursor > bs->WriteLength)
                bs->WriteLength = bs->WriteCursor;
            placed += take;
            bs->WriteCopies++;
            BufferedStream_Trace(bs, "Write copy [Remaining %d Write %d:%d Len %d]", size - placed,
                                 bs->WriteCursor, bs->WriteBufferSize, bs->WriteLength);
        } else if (!BufferedStream_Flush(bs)) {
            // Also ends the loop when there is no write buffer: room is 0, and Flush has nothing
            // pending and returns 0.
            return 0;
        }
    }
    *count = size;
    return 1;
}

// Repeats inner writes until all pending bytes up to WriteLength are accepted, since one call may
// take only part of them.
int BufferedStream_Flush(BufferedStream *bs) {
    BUFFEREDSTREAM_CHECK(bs);
    if (!BufferedStream_InnerHasWrite(bs))
        return 0;
    int32_t written = 0;
    while (written < bs->WriteLength) {
        int32_t got = 0;
        int ok = Stream_Write(bs->InnerStream, bs->WriteBuffer + written, bs->WriteLength - written,
                              &got);
        bs->WriteFlushes++;
        // Accepted bytes count even when the call reports failure, so Position keeps matching the
        // inner stream.
        if (got > 0) {
            written += got;
            bs->Position += got;
        }
        BufferedStream_Trace(bs, "Write flush [%d:%d Len %d]\n", got, written, bs->WriteLength);
        if (!ok || got <= 0) {
            // Keep only what was not written, so a retry does not write
            // the same bytes twice.
            if (written > 0) {
                // Example: 60 of 100 pending bytes were accepted and the cursor was at 100. The
                // last 40 move to the front, and length and cursor become 40. Position has already
                // advanced by 60, so the logical position is unchanged.
                memmove(bs->WriteBuffer, bs->WriteBuffer + written,
                        (size_t)(bs->WriteLength - written));
                bs->WriteLength -= written;
                bs->WriteCursor = bs->WriteCursor > written ? bs->WriteCursor - written : 0;
            }
            return 0;
        }
    }
    bs->WriteLength = bs->WriteCursor = 0;
    return written > 0;
}

// A target outside the buffered data: write what is pending, drop the read
// buffer and move the inner stream there.
static int BufferedStream_SeekInner(BufferedStream *bs, int64_t target) {
    // Rejected before anything is flushed or dropped, so a seek to a negative target leaves the
    // buffers as they were.
    if (target < 0)
        return 0;
    // The length test is needed because Flush returns 0 when nothing is pending, which would look
    // like a failure here.
    if (bs->WriteLength > 0 && !BufferedStream_Flush(bs))
        return 0;
    bs->ReadFilled = bs->ReadConsumed = 0;
    bs->WriteLength = bs->WriteCursor = 0;
    if (bs->InnerStream == NULL || !Stream_Seek(bs->InnerStream, STREAM_SEEK_SET, target))
        return 0;
    // Updated only after the inner seek succeeded, so Position never names a place that was not
    // reached.
    bs->Position = target;
    return 1;
}

int BufferedStream_Seek(BufferedStream *bs, int64_t offset, int32_t origin) {
    BUFFEREDSTREAM_CHECK(bs);
    BufferedStream_Trace(bs, "Seek [Origin %d Offset %llu Pos %lld]\n", origin,
                         (unsigned long long)offset, (long long)bs->Position);
    switch (origin) {
        case STREAM_SEEK_SET:
            // The end is included because it is where the next byte is appended. With Position 200
            // and 50 bytes pending, targets 200 to 250 stay in the buffer, and 220 sets the cursor
            // to 20.
            if (bs->WriteLength > 0 && bs->Position <= offset &&
                offset <= bs->Position + bs->WriteLength) {
                bs->WriteCursor = (int32_t)(offset - bs->Position);
                return 1;
            }
            // Buffered data ends at Position, so with Position 100 and 40 bytes filled it covers
            // offsets 60 to 99. Target 70 sets ReadConsumed to 40 - 100 + 70 = 10.
            if (bs->ReadFilled > 0 && bs->Position - bs->ReadFilled <= offset &&
                offset < bs->Position) {
                bs->ReadConsumed = (int32_t)(bs->ReadFilled - bs->Position + offset);
                return 1;
            }
            return BufferedStream_SeekInner(bs, offset);
        case STREAM_SEEK_CUR: {
            // Moves within the read data need no absolute position. With 10 of 40 bytes consumed,
            // offsets from -10 to 30 are served here; 30 leaves the buffer fully consumed, and the
            // next read refills it.
            if (bs->ReadFilled > 0 && -(int64_t)bs->ReadConsumed <= offset &&
                offset <= bs->ReadFilled - bs->ReadConsumed) {
                bs->ReadConsumed += (int32_t)offset;
                return 1;
            }
            if (bs->WriteLength > 0 && -(int64_t)bs->WriteCursor <= offset &&
                offset <= bs->WriteLength - bs->WriteCursor) {
                bs->WriteCursor += (int32_t)offset;
                return 1;
            }
            // The target must be worked out before SeekInner runs, because its flush changes
            // Position and clears the cursor. With Position 100, 40 bytes filled and 10 consumed,
            // the logical position is 70, and an offset of 50 leads to 120.
            int64_t logical = bs->Position;
            if (bs->ReadFilled > 0)
                logical -= bs->ReadFilled - bs->ReadConsumed;
            if (bs->WriteLength > 0)
                logical += bs->WriteCursor;
            return BufferedStream_SeekInner(bs, logical + offset);
        }
        case STREAM_SEEK_END: {
            if (bs->WriteLength > 0) {
                bs->WriteCursor = bs->WriteLength;
                return 1;
            }
            // Nothing pending: the end is the inner stream's.
            bs->ReadFilled = bs->ReadConsumed = 0;
            if (bs->InnerStream == NULL || !Stream_Seek(bs->InnerStream, STREAM_SEEK_END, 0))
                return 0;
            // The inner seek to the end gives no absolute offset, so Tell supplies the one
            // Position needs.
            int64_t position = 0;
            if (Stream_Tell(bs->InnerStream, &position))
                bs->Position = position;
            return 1;
        }
        default:
            return 0;
    }
}

int BufferedStream_Tell(BufferedStream *bs, int64_t *position) {
    BUFFEREDSTREAM_CHECK(bs);
    CLASS_CHECK_POINTER(position);
    *position = 0;
    if (bs->InnerStream == NULL || !Stream_HasTell(bs->InnerStream))
        return 0;
    int64_t inner = 0;
    if (!Stream_Tell(bs->InnerStream, &inner))
        return 0;
    // Takes the inner stream's own answer as the new Position, then corrects only the returned
    // value for read-ahead or pending bytes.
    bs->Position = inner;
    BufferedStream_Trace(bs, "Tell [Pos %llu ReadPos %d WritePos %d]\n", (unsigned long long)inner,
                         bs->ReadConsumed, bs->WriteCursor);
    if (bs->ReadFilled > 0)
        inner -= bs->ReadFilled - bs->ReadConsumed;
    if (bs->WriteLength > 0)
        inner += bs->WriteCursor;
    *position = inner;
    return 1;
}

int BufferedStream_GetSize(BufferedStream *bs, int64_t *size) {
    BUFFEREDSTREAM_CHECK(bs);
    CLASS_CHECK_POINTER(size);
    *size = 0;
    if (bs->InnerStream == NULL)
        return 0;
    return Stream_GetSize(bs->InnerStream, size);
}

int BufferedStream_IsOpen(BufferedStream *bs) {
    BUFFEREDSTREAM_CHECK(bs);
    if (bs->InnerStream == NULL)
        return 0;
    return Stream_IsOpen(bs->InnerStream);
}

// Pending bytes are flushed while the inner stream is still open. It is closed even when that
// flush fails, and the failure then overrides its result.
int BufferedStream_Close(BufferedStream *bs) {
    BUFFEREDSTREAM_CHECK(bs);
    // A tail that could not be written must not pass for a saved file.
    int pending = bs->WriteLength > 0;
    int flushed = pending ? BufferedStream_Flush(bs) : 0;
    BufferedStream_Trace(bs, "Close");
    // The test keeps the division below from having a zero divisor. Example: 90 copies and 10
    // fills give 90%.
    if (bs->ReadCopies + bs->ReadFills > 0) {
        float efficiency = 100.0f * (float)bs->ReadCopies / (float)(bs->ReadFills + bs->ReadCopies);
        BufferedStream_Trace(bs, "Read efficiency %.02f%%", (double)efficiency);
    }
    if (bs->WriteCopies + bs->WriteFlushes > 0) {
        float efficiency =
            100.0f * (float)bs->WriteCopies / (float)(bs->WriteFlushes + bs->WriteCopies);
        BufferedStream_Trace(bs, "Write efficiency %.02f%%", (double)efficiency);
    }
    int result = bs->InnerStream != NULL ? Stream_Close(bs->InnerStream) : 0;
    if (pending && !flushed)
        return 0;
    return result;
}
