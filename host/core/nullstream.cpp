// nullstream.cpp - discards writes, counts their high-water length.
#include "core/nullstream.h"

#include "core/stream-private.h"

// Lets a writer run against a Stream that stores nothing, to learn how long its output is.
// NullStream_Create connects a Stream to static adapters that turn the context back into a
// NullStream and call the public functions, so writing through the Stream or directly moves the
// same Position and Size. Writes advance Position and can raise Size, seeks move Position alone,
// and closing zeroes both so the object can measure again.
struct NullStream {
    ClassHeader Header;
    // Owned: made in NullStream_Create, deleted in NullStream_Destroy.
    Stream *StreamFace;
    // Not clamped to Size; a seek may put it beyond the end.
    int64_t Position;
    int64_t Size;  // the length the writes would have produced
};

#define NULLSTREAM_CHECK(ns) CLASS_CHECK(ns, NULLSTREAM_MAGIC)

// The context is the ns pointer given to Stream_SetWriteFunction; the other adapters work the same
// way.
static int NullStream_StreamWrite(void *context, const void *data, int32_t n, int32_t *count) {
    return NullStream_Write((NullStream *)context, data, n, count);
}
static int NullStream_StreamRead(void *context, void *buffer, int32_t n, int32_t *count) {
    return NullStream_Read((NullStream *)context, buffer, n, count);
}
static int NullStream_StreamSeek(void *context, int64_t offset, int32_t origin) {
    return NullStream_Seek((NullStream *)context, offset, origin);
}
static int NullStream_StreamTell(void *context, int64_t *position) {
    return NullStream_Tell((NullStream *)context, position);
}
static int NullStream_StreamSize(void *context, int64_t *size) {
    return NullStream_GetSize((NullStream *)context, size);
}
static int NullStream_StreamFlush(void *context) {
    return NullStream_Flush((NullStream *)context);
}
static int NullStream_StreamIsOpen(void *context) {
    return NullStream_IsOpen((NullStream *)context);
}
static int NullStream_StreamClose(void *context) {
    return NullStream_Close((NullStream *)context);
}

// Declared early because NullStream_Create registers it before its definition.
static int NullStream_Destroy(NullStream **nullStream, uint32_t memoryFlags);

int NullStream_Create(NullStream **out) {
    CLASS_CHECK_POINTER(out);
    *out = NULL;
    NullStream *ns = (NullStream *)MEMORY_ALLOC_HEAP(sizeof(NullStream));
    Class_Begin(ns, NULLSTREAM_MAGIC, (ClassDeleteFunctionEx)NullStream_Destroy);
    // The Stream must exist before the setters below can attach callbacks to it.
    Stream_Create(&ns->StreamFace);
    Stream_SetWriteFunction(ns->StreamFace, ns, NullStream_StreamWrite);
    Stream_SetReadFunction(ns->StreamFace, ns, NullStream_StreamRead);
    Stream_SetSeekFunction(ns->StreamFace, ns, NullStream_StreamSeek);
    Stream_SetTellFunction(ns->StreamFace, ns, NullStream_StreamTell);
    Stream_SetFlushFunction(ns->StreamFace, ns, NullStream_StreamFlush);
    Stream_SetSizeFunction(ns->StreamFace, ns, NullStream_StreamSize);
    Stream_SetIsOpenFunction(ns->StreamFace, ns, NullStream_StreamIsOpen);
    Stream_SetCloseFunction(ns->StreamFace, ns, NullStream_StreamClose);
    *out = ns;
    return 1;
}

static int NullStream_Destroy(NullStream **nullStream, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(nullStream);
    NullStream *ns = *nullStream;
    NULLSTREAM_CHECK(ns);
    // The callbacks carry ns as their context, so the Stream must not outlive it.
    Stream_Delete(&ns->StreamFace);
    return Class_End(nullStream, sizeof(NullStream), memoryFlags, __FILE__, __LINE__);
}

int NullStream_Delete(NullStream **nullStream) {
    return NullStream_Destroy(nullStream, MEMORY_HEAP);
}

// The Stream is lent: callers must not delete it or use it after NullStream_Delete.
int NullStream_GetStream(NullStream *ns, Stream **stream) {
    NULLSTREAM_CHECK(ns);
    CLASS_CHECK_POINTER(stream);
    *stream = ns->StreamFace;
    return 1;
}

int64_t NullStream_GetLength(NullStream *ns) {
    NULLSTREAM_CHECK(ns);
    return ns->Size;
}

int NullStream_Write(NullStream *ns, const void *data, int32_t n, int32_t *count) {
    NULLSTREAM_CHECK(ns);
    CLASS_CHECK_POINTER(count);
    (void)data;
    *count = n;
    // A write that starts at or before Size and ends past it raises Size. With Size 100 and
    // Position 90, writing 30 makes both 120; seeking to 0 and writing 4 then leaves Size at 120.
    if (ns->Position <= ns->Size && ns->Position + n > ns->Size)
        ns->Size = ns->Position + n;
    ns->Position += n;
    return 1;
}

// Position does not move, and n is not cut at Size, so a loop waiting for a short count would not
// end.
int NullStream_Read(NullStream *ns, void *buffer, int32_t n, int32_t *count) {
    NULLSTREAM_CHECK(ns);
    CLASS_CHECK_POINTER(count);
    (void)buffer;
    *count = n;
    return 1;
}

int NullStream_Seek(NullStream *ns, int64_t offset, int32_t origin) {
    NULLSTREAM_CHECK(ns);
    switch (origin) {
        case STREAM_SEEK_SET:
            ns->Position = offset;
            return 1;
        case STREAM_SEEK_CUR:
            ns->Position += offset;
            return 1;
        case STREAM_SEEK_END:
            // With Size 100, an offset of -4 still lands on 100.
            ns->Position = ns->Size;
            return 1;
        default:
            Debug_SetLocation(__FILE__, __LINE__);
            // Fatal, so no return follows.
            Debug_Abort("Invalid seek origin (%d)", origin);
    }
}

int NullStream_Tell(NullStream *ns, int64_t *position) {
    NULLSTREAM_CHECK(ns);
    CLASS_CHECK_POINTER(position);
    *position = ns->Position;
    return 1;
}

int NullStream_GetSize(NullStream *ns, int64_t *size) {
    NULLSTREAM_CHECK(ns);
    CLASS_CHECK_POINTER(size);
    *size = ns->Size;
    return 1;
}

int NullStream_Flush(NullStream *ns) {
    NULLSTREAM_CHECK(ns);
    return 1;
}

// Stays 1 after NullStream_Close, which resets the counters but leaves the object usable.
int NullStream_IsOpen(NullStream *ns) {
    NULLSTREAM_CHECK(ns);
    return 1;
}

int NullStream_Close(NullStream *ns) {
    NULLSTREAM_CHECK(ns);
    ns->Position = 0;
    ns->Size = 0;
    return 1;
}
