// skinfileextract.cpp - SkinFileExtract: one skin entry read completely into
// memory or written to a file, one chunk per step so that the main tick
// never waits on a large entry. In file mode only one chunk is held.
#include <string.h>

#include "app/skinfile.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "runtime/notification.h"

// Extracts one skin entry per run, driven by repeated calls of SkinFileExtract_Process. The first
// armed call opens the entry, sizes the buffer and reads the first chunk; later calls go on from
// there, and SkinFile_IsOpen on the entry tells the two cases apart. An empty output path collects
// the bytes in Data, any other writes each chunk to the file. Success and failure both end in
// SkinFileExtract_Finish, which disarms, closes and fires "Complete". The usual order is Reset,
// set the paths, Start, then Process until IsDone; Reset clears the paths, so they are set after
// it.
#define SKINFILEEXTRACT_CHECK(extractor) CLASS_CHECK((extractor), SKINFILEEXTRACT_MAGIC)

struct SkinFileExtract {
    ClassHeader Class;
    TraceContext Trace;  // "SkinFileExtract"
    SkinFile *Entry;
    File *Output;
    char EntryPath[SKINFILE_PATHSIZE];
    char OutputPath[SKINFILE_PATHSIZE];
    uint8_t *Data;
    int32_t DataCapacity;  // bytes allocated: the entry's size, or one chunk in file mode
    int64_t BufferSize;    // the entry's size
    // Counts in memory mode only; it stays 0 while writing to a file.
    int64_t Position;
    // Process does nothing while this is 0; Reset and Start set it, Finish clears it.
    int32_t Armed;
    int32_t Done;
    int32_t Successful;
};

// Frees with the size that was allocated, so DataCapacity must change together with Data.
static void SkinFileExtract_FreeData(SkinFileExtract *extractor) {
    if (extractor->Data != NULL)
        MEMORY_FREE(extractor->Data, extractor->DataCapacity, MEMORY_HEAP);
    extractor->Data = NULL;
    extractor->DataCapacity = 0;
}

static void SkinFileExtract_CloseOutput(SkinFileExtract *extractor) {
    if (extractor->Output != NULL) {
        File_Close(extractor->Output);
        File_Delete(&extractor->Output);
    }
}

static int SkinFileExtract_Destroy(SkinFileExtract **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SKINFILEEXTRACT_MAGIC);
    SkinFileExtract *extractor = *handle;
    SkinFileExtract_FreeData(extractor);
    SkinFileExtract_CloseOutput(extractor);
    if (extractor->Entry != NULL)
        SkinFile_Delete(&extractor->Entry);
    return Class_End(handle, sizeof(SkinFileExtract), memoryFlags, __FILE__, __LINE__);
}

int SkinFileExtract_Create(SkinFileExtract **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    SkinFileExtract *extractor = (SkinFileExtract *)MEMORY_ALLOC(sizeof(*extractor), MEMORY_HEAP);
    Class_Begin(extractor, SKINFILEEXTRACT_MAGIC, (ClassDeleteFunctionEx)SkinFileExtract_Destroy);
    Trace_SetDefaults(&extractor->Trace, "SkinFileExtract", extractor);
    SkinFile_Create(&extractor->Entry);
    *out = extractor;
    return 1;
}

int SkinFileExtract_Delete(SkinFileExtract **extractor) {
    CLASS_CHECK_HANDLE(extractor, SKINFILEEXTRACT_MAGIC);
    Class_Release(extractor);
    return 1;
}

// Also breaks off a running extraction: entry and output are closed, but no "Complete" is fired
// for it. Pointers obtained from GetData or GetRange are invalid afterwards.
int SkinFileExtract_Reset(SkinFileExtract *extractor) {
    SKINFILEEXTRACT_CHECK(extractor);
    SkinFileExtract_FreeData(extractor);
    extractor->BufferSize = 0;
    extractor->Position = 0;
    extractor->Done = 0;
    extractor->Successful = 0;
    SkinFile_Close(extractor->Entry);
    SkinFileExtract_CloseOutput(extractor);
    extractor->EntryPath[0] = 0;
    extractor->OutputPath[0] = 0;
    extractor->Armed = 1;
    return 1;
}

// A path that does not fit is refused rather than cut into another name.
static int SkinFileExtract_SetText(char *field, const char *text) {
    if (text == NULL || String_Length(text) >= SKINFILE_PATHSIZE)
        return 0;
    String_Copy(field, text, SKINFILE_PATHSIZE);
    return 1;
}

// A result of 0 means that out does not hold the whole text.
static int SkinFileExtract_GetText(const char *field, char *out, int32_t capacity) {
    CLASS_CHECK_OUT(out);
    if (capacity < 1)
        return 0;
    String_Copy(out, field, capacity);
    return String_Length(field) < capacity;
}

int SkinFileExtract_SetEntryPath(SkinFileExtract *extractor, const char *path) {
    SKINFILEEXTRACT_CHECK(extractor);
    return SkinFileExtract_SetText(extractor->EntryPath, path);
}

int SkinFileExtract_GetEntryPath(SkinFileExtract *extractor, char *out, int32_t capacity) {
    SKINFILEEXTRACT_CHECK(extractor);
    return SkinFileExtract_GetText(extractor->EntryPath, out, capacity);
}

int SkinFileExtract_SetOutputPath(SkinFileExtract *extractor, const char *path) {
    SKINFILEEXTRACT_CHECK(extractor);
    return SkinFileExtract_SetText(extractor->OutputPath, path);
}

int SkinFileExtract_GetOutputPath(SkinFileExtract *extractor, char *out, int32_t capacity) {
    SKINFILEEXTRACT_CHECK(extractor);
    return SkinFileExtract_GetText(extractor->OutputPath, out, capacity);
}

// Leaves Done and the data of an earlier run alone. Code that polls IsDone on a second run has to
// call Reset first, or it sees the old answer.
int SkinFileExtract_Start(SkinFileExtract *extractor) {
    SKINFILEEXTRACT_CHECK(extractor);
    extractor->Armed = 1;
    return 1;
}

int SkinFileExtract_IsDone(SkinFileExtract *extractor) {
    SKINFILEEXTRACT_CHECK(extractor);
    return extractor->Done;
}

int SkinFileExtract_IsSuccessful(SkinFileExtract *extractor) {
    SKINFILEEXTRACT_CHECK(extractor);
    return extractor->Successful;
}

int64_t SkinFileExtract_GetBufferSize(SkinFileExtract *extractor) {
    SKINFILEEXTRACT_CHECK(extractor);
    return extractor->BufferSize;
}

int64_t SkinFileExtract_GetPosition(SkinFileExtract *extractor) {
    SKINFILEEXTRACT_CHECK(extractor);
    return extractor->Position;
}

// The mode is worked out from the path at each call, while the buffer is sized once at opening.
// The output path must therefore stay unchanged while an extraction runs, and until the data has
// been fetched.
static int SkinFileExtract_InMemory(SkinFileExtract *extractor) {
    return extractor->OutputPath[0] == 0;
}

// Gives the bytes extracted so far, so the count is final only after IsDone. An empty entry
// succeeds with a count of 0, because OpenEntry allocates at least one byte.
int SkinFileExtract_GetData(SkinFileExtract *extractor, const uint8_t **bytes, int64_t *count) {
    SKINFILEEXTRACT_CHECK(extractor);
    CLASS_CHECK_OUT(bytes);
    CLASS_CHECK_OUT(count);
    *bytes = extractor->Data;
    *count = SkinFileExtract_InMemory(extractor) ? extractor->Position : 0;
    return extractor->Data != NULL;
}

// The range is measured against the entry's full size, not Position, so call it once IsSuccessful
// answers 1. With 1000 bytes, offset 900 and length 200 give 100 bytes.
int SkinFileExtract_GetRange(SkinFileExtract *extractor, int64_t offset, int64_t length,
                             const uint8_t **bytes, int64_t *count) {
    SKINFILEEXTRACT_CHECK(extractor);
    CLASS_CHECK_OUT(bytes);
    CLASS_CHECK_OUT(count);
    *bytes = NULL;
    *count = 0;
    // Only what memory mode holds; file mode keeps no more than a chunk.
    const int64_t size = SkinFileExtract_InMemory(extractor) ? extractor->BufferSize : 0;
    if (extractor->Data == NULL || offset < 0 || offset >= size || length < 1)
        return 0;
    // Compares with the remainder instead of adding offset and length, whose sum could overflow
    // for a huge length.
    if (length > size - offset)
        length = size - offset;
    *bytes = extractor->Data + offset;
    *count = length;
    return 1;
}

// The result is settled and both files are closed before "Complete" goes out, so a listener finds
// IsDone set and can open the written file. Data is kept for GetData until Reset, Delete or the
// next opening.
static int SkinFileExtract_Finish(SkinFileExtract *extractor) {
    extractor->Done = 1;
    extractor->Armed = 0;
    SkinFileExtract_CloseOutput(extractor);
    SkinFile_Close(extractor->Entry);
    NotificationCenter_FireWithJSON("SkinFileExtract", "Complete", extractor->Class.InstanceId,
                                    "{\"successful\":%s}",
                                    extractor->Successful ? "true" : "false");
    return 1;
}

static int SkinFileExtract_Fail(SkinFileExtract *extractor) {
    extractor->Successful = 0;
    return SkinFileExtract_Finish(extractor);
}

// Fires "Start" before trying to open, so that an entry that cannot be opened still gives a
// "Start" and then, through SkinFileExtract_Fail, a "Complete". On a return of 0 the entry may
// still be open; Finish closes it.
static int SkinFileExtract_OpenEntry(SkinFileExtract *extractor) {
    NotificationCenter_FireWithJSON("SkinFileExtract", "Start", extractor->Class.InstanceId, NULL);
    extractor->Successful = 0;
    extractor->Position = 0;
    if (!SkinFile_Open(extractor->Entry, extractor->EntryPath)) {
        TRACE_PRINT(&extractor->Trace, 0, "Unable to extract skin file (%s)\n",
                    extractor->EntryPath);
        return 0;
    }
    TRACE_PRINT(&extractor->Trace, 0, "Extracting skin file (%s)\n", extractor->EntryPath);
    int64_t size = 0;
    SkinFile_GetSize(extractor->Entry, &size);
    SkinFileExtract_FreeData(extractor);
    extractor->BufferSize = size;
    // File mode holds one chunk at a time, whatever the entry's size.
    int64_t capacity = size;
    if (!SkinFileExtract_InMemory(extractor) && capacity > SKINFILE_CHUNKSIZE)
        capacity = SKINFILE_CHUNKSIZE;
    // Concerns memory mode in practice, as file mode has cut capacity to one chunk by now: an
    // entry of 3 GB fails in memory but can be written to a file.
    if (capacity > INT32_MAX - 64) {
        TRACE_PRINT(&extractor->Trace, 0, "Unable to extract skin file (%s)\n",
                    extractor->EntryPath);
        return 0;
    }
    // One byte at least, so that Data is not NULL for an empty entry and file mode has room to ask
    // for a byte and meet the end.
    extractor->DataCapacity = capacity > 0 ? (int32_t)capacity : 1;
    extractor->Data = (uint8_t *)MEMORY_ALLOC(extractor->DataCapacity, MEMORY_HEAP);
    return 1;
}

static int SkinFileExtract_OpenOutput(SkinFileExtract *extractor) {
    File_Create(&extractor->Output);
    File_SetNoRetry(extractor->Output);
    File_SetCreateDirectories(extractor->Output);
    if (!File_Open(extractor->Output, extractor->OutputPath, FILE_WRITE | FILE_TRUNCATE)) {
        File_Delete(&extractor->Output);
        return 0;
    }
    return 1;
}

int SkinFileExtract_Process(SkinFileExtract *extractor) {
    SKINFILEEXTRACT_CHECK(extractor);
    if (!extractor->Armed)
        return 1;
    if (!SkinFile_IsOpen(extractor->Entry) && !SkinFileExtract_OpenEntry(extractor))
        return SkinFileExtract_Fail(extractor);
    const int memory = SkinFileExtract_InMemory(extractor);
    // Opened after the entry, so a missing entry neither creates the output file nor truncates an
    // existing one.
    if (!memory && extractor->Output == NULL && !SkinFileExtract_OpenOutput(extractor))
        return SkinFileExtract_Fail(extractor);
    // In memory the request never exceeds the room left in Data. An entry of 300000 bytes is asked
    // for in at most 131072, 131072 and 37856 bytes; smaller chunks from the reader just take more
    // steps. File mode reuses the whole buffer from its start each time.
    int64_t want = memory ? extractor->BufferSize - extractor->Position : extractor->DataCapacity;
    if (want > SKINFILE_CHUNKSIZE)
        want = SKINFILE_CHUNKSIZE;
    int32_t got = 0;
    uint8_t *target = extractor->Data + (memory ? extractor->Position : 0);
    int more = SkinFile_Read(extractor->Entry, target, (int32_t)want, &got);
    if (got > 0) {
        if (!memory) {
            int32_t written = 0;
            if (!File_Write(extractor->Output, extractor->Data, got, &written) || written != got)
                return SkinFileExtract_Fail(extractor);
        } else {
            extractor->Position += got;
        }
    }
    // All declared bytes are in: the next read must report the end (and
    // the reader's checks must have held), else the entry was longer.
    if (more && memory && extractor->Position == extractor->BufferSize)
        more = SkinFile_Read(extractor->Entry, NULL, 0, &got);
    if (!more) {
        // The reader's end counts only when the reader's checks held and,
        // in memory, every declared byte arrived.
        extractor->Successful = !SkinFile_HasFailed(extractor->Entry) &&
                                (!memory || extractor->Position == extractor->BufferSize);
        return SkinFileExtract_Finish(extractor);
    }
    if (memory && extractor->Position == extractor->BufferSize) {
        // Bytes beyond the entry's size.
        return SkinFileExtract_Fail(extractor);
    }
    // More is left, so the main thread is woken for the next step rather than left waiting for
    // some other event.
    Thread_Wake(Thread_GetMainId());
    return 1;
}
