// textfile.cpp - TextFileReader and TextFileWriter, and their script classes
// "ORB.TextFileReader" and "ORB.TextFileWriter".
#include "app/textfile.h"

#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "runtime/apigen.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"

// Streams a text file to page script as JSON notifications, and writes text files at the script's
// request. TextFileReader_Start opens the file and sizes two buffers; a TextFileReader_Process
// call then reads one chunk, which TextFile_EscapeText turns into JSON text and
// TextFileReader_FireRead sends. A character split between chunks waits at the front of the chunk
// buffer, so one step depends on the Carry left by the last. The writer goes through Open, Write
// and Close, and the file gets its new length in Close. The script functions unpack arguments,
// call the public functions and store the results.
#define TEXTFILEREADER_CHECK(reader) CLASS_CHECK((reader), TEXTFILEREADER_MAGIC)
#define TEXTFILEWRITER_CHECK(writer) CLASS_CHECK((writer), TEXTFILEWRITER_MAGIC)
// The longest UTF-8 character has four bytes, so a cut one has at most three of them in the chunk.
// Start adds this room to the chunk buffer.
#define TEXTFILE_CARRYSIZE 3  // the most bytes of a cut character kept for the next chunk
#define TEXTFILE_LABEL "TextFileReader"

// Start enters READING and TextFileReader_Complete leaves it; Process does nothing in any other
// state.
enum TextFileReaderState {
    TEXTFILEREADER_STATE_IDLE = 0,     // not started, or finished with the file still open
    TEXTFILEREADER_STATE_READING = 1,  // each step reads one chunk
};

// Chunk and Json belong to the reader from Start until it is destroyed. Their capacities are kept
// because MEMORY_FREE is given the size again.
struct TextFileReader {
    ClassHeader Class;
    TraceContext Trace;  // "TextFileReader"
    File *Handle;
    char FileName[TEXTFILE_PATHSIZE];
    int32_t State;
    // The size for the next start. Changing it during a read does not touch the buffers in use,
    // which follow ReadSize.
    int32_t BufferSize;
    uint8_t *Chunk;  // the carried bytes, then one read of BufferSize - 1
    int32_t ChunkCapacity;
    int32_t ReadSize;  // the bytes one step reads, fixed by start
    int32_t Carry;     // bytes of a cut character at the chunk's front
    char *Json;        // the "Read" info
    int32_t JsonCapacity;
    // Counts raw bytes as they leave the file, so it includes bytes that still wait in Carry and
    // have not been sent.
    int64_t BytesRead;
    int64_t FileSize;
};

struct TextFileWriter {
    ClassHeader Class;
    File *Handle;
};

// ---------------------------------------------------------------------------
// Text

// The UTF-8 sequence at p (count bytes there): its length when it is a whole
// character; 0 when it is a valid start the end cut off; -n for n bytes that
// form no character and stand for one U+FFFD.
static int32_t TextFile_ScanCharacter(const uint8_t *p, int32_t count) {
    // Read without a look at count, so the caller must have at least one byte; the loop in
    // TextFile_EscapeText sees to that.
    const uint8_t lead = p[0];
    if (lead < 0x80)
        return 1;
    int32_t need = 0;
    // E2 82 AC gives 3. E2 82 at the end of the bytes gives 0. E2 82 41 gives -2, and the caller
    // then scans 41 afresh as the letter A.
    uint8_t low = 0x80, high = 0xbf;  // the second byte's range
    // C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so they drop
    // to the last branch, as do F5 and above.
    if (lead >= 0xc2 && lead <= 0xdf) {
        need = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 3;
        if (lead == 0xe0)
            low = 0xa0;  // overlong
        if (lead == 0xed)
            high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 4;
        if (lead == 0xf0)
            low = 0x90;  // overlong
        if (lead == 0xf4)
            high = 0x8f;  // past U+10FFFF
    } else {
        return -1;
    }
    for (int32_t i = 1; i < need; i++) {
        // The bytes before this point have passed the range test, so 0 promises that the sequence
        // could still be completed by the next chunk.
        if (i >= count)
            return 0;
        const uint8_t next = p[i];
        // The narrowed range counts for the second byte alone. For E0 80 the limit is A0, so the
        // answer is -1; the 80 is then scanned by itself and gives a second -1.
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
            return -i;
    }
    return need;
}

// The bytes as the inside of a JSON string into out (room for 6 per byte).
// Not final: a cut character at the end is left; the answer is the count of
// bytes used.
static int32_t TextFile_EscapeText(const uint8_t *in, int32_t count, int final, char *out,
                                   int32_t *outLength) {
    static const char kHex[] = "0123456789abcdef";
    int32_t at = 0, length = 0;
    // A pass uses at least one byte or leaves the loop: size 0 either breaks or is replaced below
    // by the length of the tail.
    while (at < count) {
        int32_t size = TextFile_ScanCharacter(in + at, count - at);
        if (size == 0) {
            if (!final)
                break;
            // No more bytes will come, so the whole tail, three bytes at most, becomes one U+FFFD.
            // With E2 82 left, size is -2.
            size = -(count - at);
        }
        if (size < 0) {
            // The three bytes are U+FFFD in UTF-8. They replace one byte or more, which stays
            // within the room of six per byte.
            memcpy(out + length, "\xef\xbf\xbd", 3);
            length += 3;
            at += -size;
            continue;
        }
        const uint8_t c = in[at];
        // JSON allows characters beyond ASCII as they are, so a whole sequence is copied without
        // an escape.
        if (size > 1) {
            memcpy(out + length, in + at, (size_t)size);
            length += size;
        } else if (c == '"' || c == '\\') {
            out[length++] = '\\';
            out[length++] = (char)c;
        } else if (c < 0x20) {
            memcpy(out + length, "\\u00", 4);
            out[length + 4] = kHex[c >> 4];
            out[length + 5] = kHex[c & 15];
            length += 6;
        } else {
            out[length++] = (char)c;
        }
        at += size;
    }
    *outLength = length;
    // Smaller than count just when a cut character was left; the difference is then its length, 1
    // to 3.
    return at;
}

// ---------------------------------------------------------------------------
// Reader

static void TextFileReader_FreeBuffers(TextFileReader *reader) {
    // MEMORY_FREE gets the capacity back, so a capacity must not change while its buffer lives.
    // Pointers and capacities are cleared together, which lets both Start and Destroy call this
    // whether or not there are buffers.
    if (reader->Chunk != NULL)
        MEMORY_FREE(reader->Chunk, reader->ChunkCapacity, MEMORY_HEAP);
    if (reader->Json != NULL)
        MEMORY_FREE(reader->Json, reader->JsonCapacity, MEMORY_HEAP);
    reader->Chunk = NULL;
    reader->Json = NULL;
    reader->ChunkCapacity = 0;
    reader->JsonCapacity = 0;
}

// The delete function given to Class_Begin, which ends the object itself. It also covers a reader
// dropped in the middle of a file: buffers and file go, and no "Complete" is fired.
static int TextFileReader_Destroy(TextFileReader **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, TEXTFILEREADER_MAGIC);
    TextFileReader *reader = *handle;
    TextFileReader_FreeBuffers(reader);
    if (reader->Handle != NULL) {
        File_Close(reader->Handle);
        File_Delete(&reader->Handle);
    }
    return Class_End(handle, sizeof(TextFileReader), memoryFlags, __FILE__, __LINE__);
}

int TextFileReader_Create(TextFileReader **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    TextFileReader *reader = (TextFileReader *)MEMORY_ALLOC(sizeof(*reader), MEMORY_HEAP);
    // The fields not set in this function must begin as zero: FreeBuffers tests the buffer
    // pointers for NULL, Start tests the first byte of the name, and state 0 is IDLE.
    Class_Begin(reader, TEXTFILEREADER_MAGIC, (ClassDeleteFunctionEx)TextFileReader_Destroy);
    Trace_SetDefaults(&reader->Trace, "TextFileReader", reader);
    File_Create(&reader->Handle);
    File_SetNoRetry(reader->Handle);
    reader->BufferSize = TEXTFILE_BUFFERSIZE;
    *out = reader;
    return 1;
}

int TextFileReader_Delete(TextFileReader **reader) {
    CLASS_CHECK_HANDLE(reader, TEXTFILEREADER_MAGIC);
    // Gives up one reference; buffers and file are released in TextFileReader_Destroy, not here.
    Class_Release(reader);
    return 1;
}

int TextFileReader_SetBufferSize(TextFileReader *reader, int32_t size) {
    TEXTFILEREADER_CHECK(reader);
    // The lower limit matters to Start, which reads size - 1 bytes a step: a size of 1 would read
    // nothing and look like the end of the file.
    if (size < TEXTFILE_MINBUFFERSIZE || size > TEXTFILE_MAXBUFFERSIZE)
        return 0;
    reader->BufferSize = size;
    return 1;
}

int32_t TextFileReader_GetBufferSize(TextFileReader *reader) {
    TEXTFILEREADER_CHECK(reader);
    return reader->BufferSize;
}

int TextFileReader_SetFileName(TextFileReader *reader, const char *name) {
    TEXTFILEREADER_CHECK(reader);
    // The terminating NUL needs a place, so 319 bytes fit and 320 are refused. A refused name
    // leaves the earlier one in force.
    if (name == NULL || String_Length(name) >= TEXTFILE_PATHSIZE)
        return 0;
    String_Copy(reader->FileName, name, sizeof(reader->FileName));
    return 1;
}

int TextFileReader_GetFileName(TextFileReader *reader, char *out, int32_t capacity) {
    TEXTFILEREADER_CHECK(reader);
    CLASS_CHECK_OUT(out);
    if (capacity < 1)
        return 0;
    String_Copy(out, reader->FileName, capacity);
    // Tells whether the whole name and its NUL fit: a name of 10 bytes needs a capacity of 11.
    return String_Length(reader->FileName) < capacity;
}

int64_t TextFileReader_GetFileSize(TextFileReader *reader) {
    TEXTFILEREADER_CHECK(reader);
    return reader->FileSize;
}

int64_t TextFileReader_GetBytesLeft(TextFileReader *reader) {
    TEXTFILEREADER_CHECK(reader);
    // The size was taken once, at the start, so a file that grows while it is read can bring this
    // below zero.
    return reader->FileSize - reader->BytesRead;
}

int TextFileReader_IsReading(TextFileReader *reader) {
    TEXTFILEREADER_CHECK(reader);
    return reader->State == TEXTFILEREADER_STATE_READING;
}

static int TextFileReader_Complete(TextFileReader *reader, int successful) {
    // The state changes before the notification, so an observer of "Complete" already finds the
    // reader idle.
    reader->State = TEXTFILEREADER_STATE_IDLE;
    NotificationCenter_FireWithJSON("TextFileReader", "Complete", reader->Class.InstanceId,
                                    "{\"successful\":%s}", successful ? "true" : "false");
    return 1;
}

int TextFileReader_Start(TextFileReader *reader) {
    TEXTFILEREADER_CHECK(reader);
    // True during a read and also after one has finished, as the end does not close the file. No
    // "Complete" is fired here, since it would look like the end of the read in progress.
    if (File_IsOpen(reader->Handle)) {
        TRACE_PRINT(&reader->Trace, TRACE_ALWAYS, "Trying to start an already open file (%s).",
                    reader->FileName);
        return 0;
    }
    if (reader->FileName[0] == 0) {
        TRACE_PRINT(&reader->Trace, TRACE_ALWAYS, "Filename is empty.");
        // The listener gets its "Complete" even though nothing was opened, so script waiting for
        // the end is not left hanging.
        TextFileReader_Complete(reader, 0);
        return 0;
    }
    if (!File_Open(reader->Handle, reader->FileName, FILE_READ | FILE_SHAREREAD)) {
        TextFileReader_Complete(reader, 0);
        return 0;
    }
    TextFileReader_FreeBuffers(reader);
    // Taken once, so a later TextFileReader_SetBufferSize cannot make a step read past the chunk
    // buffer. The default 4096 gives reads of 4095 bytes.
    reader->ReadSize = reader->BufferSize - 1;
    // A read lands behind the carried bytes, so both must fit: 4095 + 3 = 4098 by default.
    reader->ChunkCapacity = reader->ReadSize + TEXTFILE_CARRYSIZE;
    reader->Chunk = (uint8_t *)MEMORY_ALLOC(reader->ChunkCapacity, MEMORY_HEAP);
    // {"text":"..."}: at most six characters a byte.
    reader->JsonCapacity = reader->ChunkCapacity * 6 + 16;
    reader->Json = (char *)MEMORY_ALLOC(reader->JsonCapacity, MEMORY_HEAP);
    reader->Carry = 0;
    reader->BytesRead = 0;
    reader->FileSize = 0;
    File_GetSize(reader->Handle, &reader->FileSize);
    // Fired before any chunk is read, so "Start" comes ahead of the first "Read". The state is
    // still IDLE while its observers run.
    NotificationCenter_FireWithJSON("TextFileReader", "Start", reader->Class.InstanceId, NULL);
    reader->State = TEXTFILEREADER_STATE_READING;
    return 1;
}

// Fires "Read" with the chunk's whole characters; a cut one at the end
// moves to the front for the next chunk unless this is the last.
static void TextFileReader_FireRead(TextFileReader *reader, int32_t count, int final) {
    static const char kHead[] = "{\"text\":\"";
    // Without the NUL, so that the text follows the opening quote directly.
    const int32_t head = (int32_t)sizeof(kHead) - 1;
    memcpy(reader->Json, kHead, (size_t)head);
    int32_t length = 0;
    const int32_t used =
        TextFile_EscapeText(reader->Chunk, count, final, reader->Json + head, &length);
    // With 4095 bytes whose last two begin a three-byte character, used is 4093 and Carry becomes
    // 2.
    reader->Carry = count - used;
    // The two ranges can overlap when little was used, for example one byte used and three
    // carried, so this must be memmove.
    if (reader->Carry > 0)
        memmove(reader->Chunk, reader->Chunk + used, (size_t)reader->Carry);
    // Happens with tiny buffers: at size 2 a step reads one byte, and the first byte of a longer
    // character yields no text yet.
    if (used == 0)
        return;  // only part of one character so far
    // Three bytes, as the NUL that ends the JSON string is copied along.
    memcpy(reader->Json + head + length, "\"}", 3);
    // The finished string goes out through this call because the file's text may contain percent
    // signs, which the format argument of NotificationCenter_FireWithJSON would take for its own.
    NotificationCenter_FireWithJSONString("TextFileReader", "Read", reader->Class.InstanceId,
                                          reader->Json);
}

int TextFileReader_Process(TextFileReader *reader) {
    TEXTFILEREADER_CHECK(reader);
    if (reader->State != TEXTFILEREADER_STATE_READING)
        return 0;
    int32_t got = 0;
    // The result is not looked at: got is 0 both at the end and after a failure, and the error
    // code further down tells the two apart.
    File_Read(reader->Handle, reader->Chunk + reader->Carry, reader->ReadSize, &got);
    if (got > 0) {
        reader->BytesRead += got;
        // The count covers the carried bytes and the new ones. It is worked out before the call,
        // which then sets Carry anew.
        TextFileReader_FireRead(reader, reader->Carry + got, 0);
        // More may follow, so the main thread is woken for its next round rather than left waiting
        // for some other event.
        Thread_Wake(Thread_GetMainId());
        return 1;
    }
    // The end: a character still cut is no character.
    if (reader->Carry > 0)
        TextFileReader_FireRead(reader, reader->Carry, 1);
    // Zero means a plain end of file. Anything else makes "Complete" report failure, though the
    // chunks sent before it stand.
    const uint32_t error = File_GetLastError(reader->Handle);
    if (error != 0)
        TRACE_PRINT(&reader->Trace, TRACE_ALWAYS, "Failed to read from text file (%s) (%d).",
                    reader->FileName, (int32_t)error);
    return TextFileReader_Complete(reader, error == 0);
}

// ---------------------------------------------------------------------------
// Writer

static int TextFileWriter_Destroy(TextFileWriter **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, TEXTFILEWRITER_MAGIC);
    TextFileWriter *writer = *handle;
    // An open file is closed here without File_Truncate. Where the new text is shorter than the
    // old, the old tail stays unless TextFileWriter_Close ran first.
    if (writer->Handle != NULL) {
        File_Close(writer->Handle);
        File_Delete(&writer->Handle);
    }
    return Class_End(handle, sizeof(TextFileWriter), memoryFlags, __FILE__, __LINE__);
}

int TextFileWriter_Create(TextFileWriter **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    TextFileWriter *writer = (TextFileWriter *)MEMORY_ALLOC(sizeof(*writer), MEMORY_HEAP);
    Class_Begin(writer, TEXTFILEWRITER_MAGIC, (ClassDeleteFunctionEx)TextFileWriter_Destroy);
    File_Create(&writer->Handle);
    // A file that cannot be opened is reported to the caller at once instead of being tried again.
    File_SetNoRetry(writer->Handle);
    *out = writer;
    return 1;
}

int TextFileWriter_Delete(TextFileWriter **writer) {
    CLASS_CHECK_HANDLE(writer, TEXTFILEWRITER_MAGIC);
    Class_Release(writer);
    return 1;
}

int TextFileWriter_Open(TextFileWriter *writer, const char *name) {
    TEXTFILEWRITER_CHECK(writer);
    // A second open is refused while a file is open, so the first must be closed, and thereby cut,
    // before the writer can be used for another.
    if (name == NULL || name[0] == 0 || String_Length(name) >= TEXTFILE_PATHSIZE ||
        File_IsOpen(writer->Handle))
        return 0;
    // No truncate flag: the old content stays until it is overwritten or cut off by Close.
    return File_Open(writer->Handle, name, FILE_WRITE);
}

int TextFileWriter_Write(TextFileWriter *writer, const char *text, int32_t length,
                         int32_t *written) {
    TEXTFILEWRITER_CHECK(writer);
    CLASS_CHECK_OUT(written);
    *written = 0;
    // Checked after *written is cleared, so a refused call reports 0 bytes.
    if (text == NULL || length < 0 || !File_IsOpen(writer->Handle))
        return 0;
    // Writing nothing succeeds, but only on an open file, as that was tested first.
    if (length == 0)
        return 1;
    return File_Write(writer->Handle, text, length, written);
}

int TextFileWriter_Close(TextFileWriter *writer) {
    TEXTFILEWRITER_CHECK(writer);
    if (!File_IsOpen(writer->Handle))
        return 0;
    // The cut needs the open handle, so it comes before the close. If 4 bytes were written from
    // the start over a file of 10, it ends up with 4.
    const int cut = File_Truncate(writer->Handle);
    // File_Close stands first so that it runs even when the cut failed; the answer is 1 when both
    // worked.
    return File_Close(writer->Handle) && cut;
}

// ---------------------------------------------------------------------------
// Script classes

static int32_t TextFileScript_GetBufferSize(void *context, const ApiGenValue *,
                                            ApiGenValue *answer) {
    answer->Int32 = TextFileReader_GetBufferSize((TextFileReader *)context);
    return 1;
}

static int32_t TextFileScript_SetBufferSize(void *context, const ApiGenValue *arguments,
                                            ApiGenValue *answer) {
    // A refused size is an answer of false, not a failed call, so the function itself still
    // returns 1. The other Boolean answers here work the same way.
    answer->Boolean = TextFileReader_SetBufferSize((TextFileReader *)context, arguments[0].Int32);
    return 1;
}

static int32_t TextFileScript_GetFileName(void *context, const ApiGenValue *, ApiGenValue *answer) {
    // The name is written straight into the answer's text. Here the call itself returns 0 when the
    // name does not fit.
    return TextFileReader_GetFileName((TextFileReader *)context, (char *)answer->Text,
                                      APIGEN_TEXTSIZE);
}

static int32_t TextFileScript_SetFileName(void *context, const ApiGenValue *arguments,
                                          ApiGenValue *answer) {
    answer->Boolean = TextFileReader_SetFileName((TextFileReader *)context, arguments[0].Text);
    return 1;
}

static int32_t TextFileScript_GetFileSize(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Int64 = TextFileReader_GetFileSize((TextFileReader *)context);
    return 1;
}

static int32_t TextFileScript_GetBytesLeft(void *context, const ApiGenValue *,
                                           ApiGenValue *answer) {
    answer->Int64 = TextFileReader_GetBytesLeft((TextFileReader *)context);
    return 1;
}

static int32_t TextFileScript_Start(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = TextFileReader_Start((TextFileReader *)context);
    return 1;
}

// A row holds the script name, the type of the answer, the function and its parameters. The
// functions read arguments[0] by the type declared here, so the two must be changed together.
static const ApiGenMethod TextFileReaderScriptMethods[] = {
    {"getBufferSize", APIGEN_INT32, TextFileScript_GetBufferSize, {}},
    {"setBufferSize", APIGEN_BOOLEAN, TextFileScript_SetBufferSize, {{"bufferSize", APIGEN_INT32}}},
    {"getFileName", APIGEN_TEXT, TextFileScript_GetFileName, {}},
    {"setFileName", APIGEN_BOOLEAN, TextFileScript_SetFileName, {{"fileName", APIGEN_TEXT}}},
    {"getFileSize", APIGEN_INT64, TextFileScript_GetFileSize, {}},
    {"getBytesLeft", APIGEN_INT64, TextFileScript_GetBytesLeft, {}},
    {"start", APIGEN_BOOLEAN, TextFileScript_Start, {}},
};

static int32_t TextFileReaderScript_Invoke(void *userContext, Dictionary *binding,
                                           Dictionary *result) {
    return ApiGen_Dispatch(
        TEXTFILE_LABEL, TextFileReaderScriptMethods,
        (int32_t)(sizeof(TextFileReaderScriptMethods) / sizeof(TextFileReaderScriptMethods[0])),
        userContext, binding, result);
}

static int32_t TextFileReaderScript_Create(const char *className, char *instanceId,
                                           int32_t instanceIdSize, void *creationContext,
                                           InteropPostCallback postCallback, void **userContext) {
    (void)className, (void)creationContext, (void)postCallback;
    TextFileReader *reader = NULL;
    if (!TextFileReader_Create(&reader))
        return 0;
    // The reader's notifications carry its instance id as sender, so this copy lets script tell
    // its own reader's events from those of another.
    Class_CopyInstanceId(reader, instanceId, instanceIdSize);
    *userContext = reader;
    return 1;
}

static int32_t TextFileReaderScript_Release(void *userContextHandle) {
    // The handle is the address of the context pointer stored by Create, which is what
    // TextFileReader_Delete expects. An instance without a reader answers 0.
    TextFileReader **handle = (TextFileReader **)userContextHandle;
    if (handle == NULL || *handle == NULL)
        return 0;
    return TextFileReader_Delete(handle);
}

static int32_t TextFileReaderScript_Process(void *userContext) {
    // 0 when the reader is idle, 1 when a chunk was read or the end was reached.
    return TextFileReader_Process((TextFileReader *)userContext);
}

static const InteropClass TextFileReaderScriptClass = {
    "ORB.TextFileReader",         INTEROP_CLASSLIBRARY_HOST,
    TextFileReaderScript_Create,   // Create: a new reader per instance
    TextFileReaderScript_Invoke,   // Invoke
    TextFileReaderScript_Release,  // Release: the instance's reference
    TextFileReaderScript_Process,  // Process: one chunk per main tick
};

static int32_t TextFileScript_Open(void *context, const ApiGenValue *arguments,
                                   ApiGenValue *answer) {
    answer->Boolean = TextFileWriter_Open((TextFileWriter *)context, arguments[0].Text);
    return 1;
}

static int32_t TextFileScript_Write(void *context, const ApiGenValue *arguments,
                                    ApiGenValue *answer) {
    int32_t written = 0;
    // The result is dropped, since written is 0 after a refusal and that is what script sees. The
    // length comes from String_Length, so the text goes out without its NUL.
    TextFileWriter_Write((TextFileWriter *)context, arguments[0].Text,
                         String_Length(arguments[0].Text), &written);
    answer->Int32 = written;
    return 1;
}

static int32_t TextFileScript_Close(void *context, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = TextFileWriter_Close((TextFileWriter *)context);
    return 1;
}

// As with the reader's table, the functions rely on the argument types given here.
static const ApiGenMethod TextFileWriterScriptMethods[] = {
    {"open", APIGEN_BOOLEAN, TextFileScript_Open, {{"fileName", APIGEN_TEXT}}},
    {"write", APIGEN_INT32, TextFileScript_Write, {{"value", APIGEN_TEXT}}},
    {"close", APIGEN_BOOLEAN, TextFileScript_Close, {}},
};

static int32_t TextFileWriterScript_Invoke(void *userContext, Dictionary *binding,
                                           Dictionary *result) {
    return ApiGen_Dispatch(
        "TextFileWriter", TextFileWriterScriptMethods,
        (int32_t)(sizeof(TextFileWriterScriptMethods) / sizeof(TextFileWriterScriptMethods[0])),
        userContext, binding, result);
}

static int32_t TextFileWriterScript_Create(const char *className, char *instanceId,
                                           int32_t instanceIdSize, void *creationContext,
                                           InteropPostCallback postCallback, void **userContext) {
    (void)className, (void)creationContext, (void)postCallback;
    TextFileWriter *writer = NULL;
    // The context is not set on failure, so Release must not count on a writer being there.
    if (!TextFileWriter_Create(&writer))
        return 0;
    Class_CopyInstanceId(writer, instanceId, instanceIdSize);
    *userContext = writer;
    return 1;
}

static int32_t TextFileWriterScript_Release(void *userContextHandle) {
    TextFileWriter **handle = (TextFileWriter **)userContextHandle;
    if (handle == NULL || *handle == NULL)
        return 0;
    return TextFileWriter_Delete(handle);
}

static const InteropClass TextFileWriterScriptClass = {
    "ORB.TextFileWriter",
    INTEROP_CLASSLIBRARY_HOST,
    TextFileWriterScript_Create,   // Create: a new writer per instance
    TextFileWriterScript_Invoke,   // Invoke
    TextFileWriterScript_Release,  // Release: the instance's reference
    NULL,                          // Process: nothing runs between calls
};

int TextFile_RegisterClasses(void) {
    int ok = Interop_RegisterClass(&TextFileReaderScriptClass);
    // Joined with &= and not &&, so the writer class is registered even when the reader class was
    // refused. The answer is 1 when both succeeded.
    ok &= Interop_RegisterClass(&TextFileWriterScriptClass);
    return ok;
}

// Takes the same two static tables that were registered; they live as long as the program, so
// nothing is freed.
int TextFile_UnregisterClasses(void) {
    Interop_UnregisterClass(&TextFileReaderScriptClass);
    Interop_UnregisterClass(&TextFileWriterScriptClass);
    return 1;
}
