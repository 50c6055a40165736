// pipe.cpp - the Pipe object: a named pipe end with a name, a buffer size
// and a side, shown as a Stream, polled by script instances on the main
// tick.
#include "platform/pipe.h"

#include <stdio.h>
#include <string.h>

#include "core/base64.h"
#include "core/macro.h"
#include "core/text.h"
#include "platform/platform.h"

// Holds one platform pipe end and shows it two ways: through the Pipe_ functions and through a
// Stream whose callbacks call those same functions. Both views work on the one Platform pointer,
// so closing through either closes both. Name, buffer size and side are just stored by the setters
// and take effect at the next Pipe_Open. Transfers and flushes pass their result through
// Pipe_After, which lets go of an end whose peer has left. Pipe_Poll builds on Pipe_Read and turns
// the bytes it gets into a JSON notification.
struct Pipe {
    ClassHeader Header;
    PlatformPipe *Platform;  // NULL when closed
    char Name[PIPE_NAMESIZE];
    uint32_t BufferSize;
    int32_t OpenExisting;
    // Owned by the pipe: made in Pipe_Create, deleted in Pipe_Destroy. Its callbacks carry a bare
    // pointer back to this object.
    Stream *StreamFace;
};

#define PIPE_CHECK(p) CLASS_CHECK(p, PIPE_MAGIC)

// One function shared by the pipes of the process. While it is NULL, Pipe_Poll still takes the
// bytes out of the pipe and they are dropped.
static PipeNotifyFunction PipeNotify = NULL;

void Pipe_SetNotifyFunction(PipeNotifyFunction function) {
    PipeNotify = function;
}

// The cast in these callbacks holds because Pipe_Create registers the pipe itself as the context
// of each one.
static int Pipe_StreamPeek(void *context, void *buffer, int32_t n, int32_t *count) {
    return Pipe_Peek((Pipe *)context, buffer, n, count);
}
static int Pipe_StreamRead(void *context, void *buffer, int32_t n, int32_t *count) {
    return Pipe_Read((Pipe *)context, buffer, n, count);
}
static int Pipe_StreamWrite(void *context, const void *data, int32_t n, int32_t *count) {
    return Pipe_Write((Pipe *)context, data, n, count);
}
static int Pipe_StreamFlush(void *context) {
    return Pipe_Flush((Pipe *)context);
}
static int Pipe_StreamIsOpen(void *context) {
    return Pipe_IsOpen((Pipe *)context);
}
static int Pipe_StreamClose(void *context) {
    return Pipe_Close((Pipe *)context);
}

static int Pipe_Destroy(Pipe **handle, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(handle);
    Pipe *pipe = *handle;
    PIPE_CHECK(pipe);
    // The stream goes first, while the pipe is still a valid object, because the stream's
    // callbacks check and use the pipe.
    Stream_Close(pipe->StreamFace);
    Stream_Delete(&pipe->StreamFace);
    return Class_End(handle, sizeof(Pipe), memoryFlags, __FILE__, __LINE__);
}

int Pipe_Create(Pipe **out) {
    CLASS_CHECK_OUT(out);
    Pipe *pipe = (Pipe *)MEMORY_ALLOC(sizeof(Pipe), MEMORY_HEAP);
    Class_Begin(pipe, PIPE_MAGIC, (ClassDeleteFunctionEx)Pipe_Destroy);
    Stream_Create(&pipe->StreamFace);
    Stream_SetPeekFunction(pipe->StreamFace, pipe, Pipe_StreamPeek);
    Stream_SetReadFunction(pipe->StreamFace, pipe, Pipe_StreamRead);
    Stream_SetWriteFunction(pipe->StreamFace, pipe, Pipe_StreamWrite);
    Stream_SetFlushFunction(pipe->StreamFace, pipe, Pipe_StreamFlush);
    Stream_SetIsOpenFunction(pipe->StreamFace, pipe, Pipe_StreamIsOpen);
    Stream_SetCloseFunction(pipe->StreamFace, pipe, Pipe_StreamClose);
    *out = pipe;
    return 1;
}

int Pipe_Delete(Pipe **pipe) {
    return Pipe_Destroy(pipe, MEMORY_HEAP);
}

int Pipe_SetName(Pipe *pipe, const char *name) {
    PIPE_CHECK(pipe);
    CLASS_CHECK_POINTER(name);
    String_Copy(pipe->Name, name, sizeof(pipe->Name));
    return 1;
}

// Hands out a pointer into the object, not a copy: a later Pipe_SetName changes the text behind
// it, and it ends with the pipe.
int Pipe_GetName(Pipe *pipe, const char **name) {
    PIPE_CHECK(pipe);
    CLASS_CHECK_OUT(name);
    *name = pipe->Name;
    return 1;
}

int Pipe_SetBufferSize(Pipe *pipe, uint32_t size) {
    PIPE_CHECK(pipe);
    pipe->BufferSize = size;
    return 1;
}

int Pipe_GetBufferSize(Pipe *pipe, uint32_t *size) {
    PIPE_CHECK(pipe);
    CLASS_CHECK_OUT(size);
    *size = pipe->BufferSize;
    return 1;
}

int Pipe_SetOpenExisting(Pipe *pipe, int32_t openExisting) {
    PIPE_CHECK(pipe);
    pipe->OpenExisting = openExisting != 0;
    return 1;
}

int Pipe_GetOpenExisting(Pipe *pipe, int32_t *openExisting) {
    PIPE_CHECK(pipe);
    CLASS_CHECK_OUT(openExisting);
    *openExisting = pipe->OpenExisting;
    return 1;
}

Stream *Pipe_GetStream(Pipe *pipe) {
    PIPE_CHECK(pipe);
    return pipe->StreamFace;
}

// Resolves the one macro Pipe_Open writes, ignoring case; other names answer 0.
static int Pipe_ResolveMacro(void *context, const char *name, char *value, int32_t capacity) {
    (void)context;
    if (strcasecmp(name, "PipePath") != 0)
        return 0;
    return Platform_GetPipePrefix(value, (uint32_t)capacity);
}

int Pipe_Open(Pipe *pipe) {
    PIPE_CHECK(pipe);
    // Closing comes before the path is formed, so a failed open also leaves the pipe closed.
    // Without it, Platform_PipeOpen would overwrite the pointer to an end still held.
    Pipe_Close(pipe);
    char path[PIPE_NAMESIZE];
    int written = snprintf(path, sizeof(path), "{PipePath}%s", pipe->Name);
    // "{PipePath}" takes 10 of the 320 bytes, so a name of 309 characters still fits with its NUL
    // and one of 310 is refused instead of cut. A leading '{' after expansion means the macro was
    // left in place.
    if (written < 0 || written >= (int)sizeof(path) ||
        !String_Expand(path, sizeof(path), NULL, Pipe_ResolveMacro) || path[0] == '{') {
        Debug_Printf("Unable to form pipe path (%s)\n", pipe->Name);
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    // PLATFORMPIPE_BLOCKING is not passed, so transfers return at once; Pipe_Poll needs that on
    // the main tick.
    uint32_t flags = pipe->OpenExisting ? PLATFORMPIPE_OPENEXISTING : 0;
    return Platform_PipeOpen(&pipe->Platform, path, pipe->BufferSize, flags);
}

int Pipe_Start(Pipe *pipe) {
    return Pipe_Open(pipe);
}

int Pipe_IsOpen(Pipe *pipe) {
    PIPE_CHECK(pipe);
    // The pointer alone does not prove a connection: a disconnected end stays held until a failing
    // transfer or a close releases it.
    return pipe->Platform != NULL && Platform_PipeIsOpen(pipe->Platform);
}

int Pipe_Close(Pipe *pipe) {
    PIPE_CHECK(pipe);
    if (pipe->Platform != NULL)
        Platform_PipeClose(&pipe->Platform);
    return 1;
}

// A transfer that found the peer gone leaves the platform pipe disconnected:
// the object lets go of it, so it reads as closed.
static int Pipe_After(Pipe *pipe, int result) {
    // A failure on an end that is still open keeps the pipe. The result goes back unchanged, so
    // the caller sees the 0 even when the end was released here.
    if (!result && pipe->Platform != NULL && !Platform_PipeIsOpen(pipe->Platform))
        Platform_PipeClose(&pipe->Platform);
    return result;
}

// The signature peek and read have in common, which lets Pipe_Receive serve both.
typedef int (*PipeReceiveFunction)(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count);

static int Pipe_Receive(Pipe *pipe, PipeReceiveFunction receive, void *buffer, int32_t size,
                        int32_t *got) {
    PIPE_CHECK(pipe);
    CLASS_CHECK_OUT(got);
    *got = 0;
    if (pipe->Platform == NULL)
        return 0;
    return Pipe_After(pipe, receive(pipe->Platform, buffer, size, got));
}

int Pipe_Peek(Pipe *pipe, void *buffer, int32_t size, int32_t *got) {
    return Pipe_Receive(pipe, Platform_PipePeek, buffer, size, got);
}

int Pipe_Read(Pipe *pipe, void *buffer, int32_t size, int32_t *got) {
    return Pipe_Receive(pipe, Platform_PipeRead, buffer, size, got);
}

int Pipe_Write(Pipe *pipe, const void *data, int32_t size, int32_t *written) {
    PIPE_CHECK(pipe);
    CLASS_CHECK_OUT(written);
    *written = 0;
    if (pipe->Platform == NULL)
        return 0;
    return Pipe_After(pipe, Platform_PipeWrite(pipe->Platform, data, size, written));
}

int Pipe_Flush(Pipe *pipe) {
    PIPE_CHECK(pipe);
    if (pipe->Platform == NULL)
        return 0;
    return Pipe_After(pipe, Platform_PipeFlush(pipe->Platform));
}

int Pipe_Poll(Pipe *pipe) {
    PIPE_CHECK(pipe);
    uint8_t buffer[PIPE_POLLSIZE];
    int32_t got = 0;
    // No data and a failed read both end here with 1. A caller that must notice a lost peer has to
    // ask Pipe_IsOpen.
    if (!Pipe_Read(pipe, buffer, sizeof(buffer), &got) || got <= 0)
        return 1;
    int32_t size = 0;
    Base64_GetEncodedSize(got, &size);
    static const char kPrefix[] = "{\"buffer\":\"";
    // sizeof(kPrefix) is 12, 11 characters and the NUL, and the 2 is for the closing quote and
    // brace. With 4 Base64 characters that gives 18 bytes: 11 + 4 + 2 and one NUL.
    int32_t capacity = (int32_t)sizeof(kPrefix) + size + 2;
    char *json = (char *)MEMORY_ALLOC(capacity, MEMORY_HEAP);
    memcpy(json, kPrefix, sizeof(kPrefix) - 1);
    int32_t length = 0;
    // Encoding starts where the prefix's NUL would be. Base64 has no quotes or backslashes, so
    // binary data needs no JSON escaping.
    Base64_Encode(buffer, got, json + sizeof(kPrefix) - 1, size, &length);
    String_Append(json, "\"}", capacity);
    if (PipeNotify != NULL)
        PipeNotify("Pipe", "Read", Class_ConvertToInstanceId(pipe), json);
    // The text is freed as soon as the notify function returns, so a receiver that needs it longer
    // must copy it.
    MEMORY_FREE(json, capacity, MEMORY_HEAP);
    return 1;
}
