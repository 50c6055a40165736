// skinfile.cpp - the skin location and SkinFile, the chunked entry reader.
// Archive entries are read through the zip reader's own file I/O (or the
// cached copy), never by loading the whole archive per open.
#include "app/skinfile.h"

#include <string.h>

#include "archive/unzipper.h"
#include "core/core.h"
#include "core/stream.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "security/auth.h"

// Keeps one process-wide skin location, a folder or a zip archive, and reads single entries out of
// it in chunks. The location must be set before an entry can open, and an archive may then be
// copied into memory. Reading goes through each object's own buffer: SkinFile_Read hands out what
// is there and, once that is used up, has SkinFile_Refill read the file or step the zip reader
// until SkinFile_OnChunk has delivered. The generation counter ties the two halves together: a zip
// reader kept from an earlier entry is reused only while its number still matches.
#define SKINFILE_CHECK(skinFile) CLASS_CHECK((skinFile), SKINFILE_MAGIC)
#define SKINFILE_METHOD_DEFLATE 8

static struct {
    int32_t IsFolder;
    char SkinPath[SKINFILE_PATHSIZE];
    uint8_t *CachedArchive;
    int32_t CachedSize;
    uint32_t Generation;  // moves whenever the location or the copy changes
} GlobalSkin;

struct SkinFile {
    ClassHeader Class;
    TraceContext Trace;  // "SkinFile"
    Stream *EntryStream;
    File *Source;      // folder skin
    Unzipper *Reader;  // archive skin; the archive stays open between entries
    // GlobalSkin.Generation at the time Reader was opened. It is compared when an entry is opened,
    // not during reads.
    uint32_t ReaderGeneration;
    int32_t EntryOpen;    // the Reader stands on the open entry
    int32_t Available;    // bytes in Buffer
    int32_t Position;     // read position in Buffer
    int32_t SourceEnded;  // no further chunk will come
    int32_t Failed;       // the source failed (a damaged entry, a read error)
    int32_t Raw;          // the deflated entry is read as it is stored
    int64_t ReadTotal;    // bytes handed out
    double ModifiedTime;
    // File size or uncompressed size, set at open; SkinFile_SetRawIfDeflated replaces it with the
    // compressed size.
    int64_t Size;
    uint8_t Buffer[SKINFILE_CHUNKSIZE];
};

// ---------------------------------------------------------------------------
// The skin location

int SkinFile_Init(void) {
    const uint32_t generation = GlobalSkin.Generation;
    memset(&GlobalSkin, 0, sizeof(GlobalSkin));
    GlobalSkin.Generation = generation + 1;
    return 1;
}

// Moves the generation even when there is no copy, so readers opened before this call are replaced
// at their next open instead of going on over the freed bytes.
static void SkinFile_DropCache(void) {
    GlobalSkin.Generation++;
    if (GlobalSkin.CachedArchive != NULL)
        MEMORY_FREE(GlobalSkin.CachedArchive, GlobalSkin.CachedSize, MEMORY_HEAP);
    GlobalSkin.CachedArchive = NULL;
    GlobalSkin.CachedSize = 0;
}

int SkinFile_Deinit(void) {
    SkinFile_DropCache();
    const uint32_t generation = GlobalSkin.Generation;
    memset(&GlobalSkin, 0, sizeof(GlobalSkin));
    GlobalSkin.Generation = generation + 1;
    return 1;
}

// Sets the location once; a second call fails until SkinFile_Init or SkinFile_Deinit has cleared
// it. GlobalSkin is written after the last check, so a refused path leaves no trace and another
// one can be tried.
int SkinFile_SetSkin(const char *path) {
    if (path == NULL || path[0] == 0 || GlobalSkin.SkinPath[0] != 0)
        return 0;
    char resolved[PATH_CAPACITY];
    if (!Path_Expand(path, resolved, sizeof(resolved)))
        return 0;
    if (File_IsLink(resolved)) {
        char target[PATH_CAPACITY];
        if (!File_ResolveLink(resolved, target))
            return 0;
        String_Copy(resolved, target, sizeof(resolved));
    }
    if (!File_Exists(resolved))
        return 0;
    const int32_t isFolder = File_IsDirectory(resolved);
    // Gives a folder its closing separator. SkinFile_OpenFromFolder and SkinFile_LoadCertificates
    // append names directly to the path, and the prefix test on entry paths relies on it too.
    if (!Path_Normalize(resolved, sizeof(resolved), isFolder, '/'))
        return 0;
    if (!isFolder) {
        // Only a readable archive is a skin.
        Unzipper *unzipper = NULL;
        Unzipper_Create(&unzipper);
        const int ok = Unzipper_OpenFile(unzipper, resolved);
        Unzipper_Delete(&unzipper);
        if (!ok)
            return 0;
    }
    // The local buffer is sized by PATH_CAPACITY, the global one by SKINFILE_PATHSIZE. A path of
    // 319 characters still fits with its terminator; one of 320 is refused rather than cut.
    if (String_Length(resolved) >= SKINFILE_PATHSIZE)
        return 0;
    GlobalSkin.IsFolder = isFolder;
    String_Copy(GlobalSkin.SkinPath, resolved, sizeof(GlobalSkin.SkinPath));
    GlobalSkin.Generation++;
    return 1;
}

int SkinFile_HasSkin(void) {
    return GlobalSkin.SkinPath[0] != 0;
}

int SkinFile_IsFolder(void) {
    return GlobalSkin.SkinPath[0] != 0 && GlobalSkin.IsFolder;
}

// Refuses a buffer that is too small instead of cutting the path: 10 characters need a capacity of
// at least 11. On failure with a capacity of 1 or more, out is an empty string.
int SkinFile_GetSkinPath(char *out, int32_t capacity) {
    CLASS_CHECK_OUT(out);
    if (capacity < 1)
        return 0;
    out[0] = 0;
    if (GlobalSkin.SkinPath[0] == 0 || String_Length(GlobalSkin.SkinPath) >= capacity)
        return 0;
    String_Copy(out, GlobalSkin.SkinPath, capacity);
    return 1;
}

// Drops the old copy first, then reads the archive anew. A folder skin, an empty file, a size of
// INT32_MAX - 64 or more and a short read all end in 0 with no copy held, and entries then open
// from the archive file itself.
int SkinFile_CacheSkin(void) {
    SkinFile_DropCache();
    int ok = 0;
    File *file = NULL;
    if (GlobalSkin.SkinPath[0] != 0 && !GlobalSkin.IsFolder) {
        File_Create(&file);
        File_SetNoRetry(file);
        int64_t size = 0;
        if (File_Open(file, GlobalSkin.SkinPath, FILE_READ | FILE_SHAREREAD) &&
            File_GetSize(file, &size) && size > 0 && size < INT32_MAX - 64) {
            // Set before the read, because SkinFile_DropCache passes it as the size of the block
            // to free when the read stops short.
            GlobalSkin.CachedSize = (int32_t)size;
            GlobalSkin.CachedArchive = (uint8_t *)MEMORY_ALLOC(size, MEMORY_HEAP);
            int32_t done = 0, got = 0;
            // One read may bring less than asked for, so the loop goes on from done. It stops on
            // an error or on 0 bytes, and the comparison after it tells a full copy from a file
            // that ended early.
            while (done < GlobalSkin.CachedSize &&
                   File_Read(file, GlobalSkin.CachedArchive + done, GlobalSkin.CachedSize - done,
                             &got) &&
                   got > 0)
                done += got;
            ok = done == GlobalSkin.CachedSize;
        }
        File_Close(file);
        File_Delete(&file);
    }
    if (!ok) {
        SkinFile_DropCache();
        Debug_Printf("Unable to cache skin (%s)\n", GlobalSkin.SkinPath);
    }
    GlobalSkin.Generation++;
    return ok;
}

// Opens the archive (from the cached copy when there is one).
static int SkinFile_OpenArchive(Unzipper *unzipper) {
    if (GlobalSkin.CachedArchive != NULL)
        return Unzipper_OpenMemory(unzipper, GlobalSkin.CachedArchive,
                                   (uint64_t)GlobalSkin.CachedSize);
    return Unzipper_OpenFile(unzipper, GlobalSkin.SkinPath);
}

// ---------------------------------------------------------------------------
// Certificates

// "/certs/x.der": directly in the certs folder, '\' counted as '/'.
static int SkinFile_IsCertificateName(const char *entry) {
    char name[UNZIPPER_NAMESIZE + 1];
    int32_t length = 0;
    if (entry[0] != '/' && entry[0] != '\\')
        name[length++] = '/';
    for (int32_t i = 0; entry[i] != 0 && length < (int32_t)sizeof(name) - 1; i++)
        name[length++] = entry[i] == '\\' ? '/' : entry[i];
    name[length] = 0;
    int32_t slashes = 0;
    for (int32_t i = 0; i < length; i++) slashes += name[i] == '/';
    return slashes == 2 && String_MatchPatternNoCase(name, "/certs/*.der");
}

// Fails only without a skin or when the archive does not open. A folder skin with no certs folder,
// or a single certificate that cannot be opened, still gives 1.
int SkinFile_LoadCertificates(void) {
    if (GlobalSkin.SkinPath[0] == 0)
        return 0;
    if (GlobalSkin.IsFolder) {
        char folder[PATH_CAPACITY];
        String_Print(folder, sizeof(folder), "%scerts", GlobalSkin.SkinPath);
        if (File_IsDirectory(folder))
            Authenticate_TrustCertificateDirectory(folder);
        return 1;
    }
    Unzipper *unzipper = NULL;
    Unzipper_Create(&unzipper);
    if (!SkinFile_OpenArchive(unzipper)) {
        Unzipper_Delete(&unzipper);
        return 0;
    }
    for (int more = Unzipper_FirstEntry(unzipper); more; more = Unzipper_NextEntry(unzipper)) {
        char name[UNZIPPER_NAMESIZE];
        if (!Unzipper_GetEntryName(unzipper, name) || !SkinFile_IsCertificateName(name))
            continue;
        // A separate SkinFile brings its own zip reader. Locating the entry with the reader that
        // walks the archive would move it away from its place in the loop.
        SkinFile *skinFile = NULL;
        SkinFile_Create(&skinFile);
        Stream *stream = NULL;
        if (SkinFile_Open(skinFile, name) && SkinFile_GetStream(skinFile, &stream))
            Authenticate_TrustCertificateStream(stream);
        else
            Debug_Printf("Failed to load certificate (%s)\n", name);
        SkinFile_Delete(&skinFile);
    }
    Unzipper_Delete(&unzipper);
    return 1;
}

// ---------------------------------------------------------------------------
// SkinFile

static int SkinFile_StreamRead(void *context, void *buffer, int32_t length, int32_t *count) {
    SkinFile *skinFile = (SkinFile *)context;
    SkinFile_Read(skinFile, buffer, length, count);
    return !skinFile->Failed;
}

static int SkinFile_StreamSize(void *context, int64_t *size) {
    return SkinFile_GetSize((SkinFile *)context, size);
}

static int SkinFile_StreamIsOpen(void *context) {
    return SkinFile_IsOpen((SkinFile *)context);
}

static int SkinFile_StreamClose(void *context) {
    return SkinFile_Close((SkinFile *)context);
}

static void SkinFile_DropReader(SkinFile *skinFile);

// SkinFile_Close leaves a non-raw archive reader open for the next entry, so the reader has to be
// dropped separately here.
static int SkinFile_Destroy(SkinFile **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SKINFILE_MAGIC);
    SkinFile *skinFile = *handle;
    SkinFile_Close(skinFile);
    SkinFile_DropReader(skinFile);
    Stream_Delete(&skinFile->EntryStream);
    return Class_End(handle, sizeof(SkinFile), memoryFlags, __FILE__, __LINE__);
}

int SkinFile_Create(SkinFile **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    SkinFile *skinFile = (SkinFile *)MEMORY_ALLOC(sizeof(SkinFile), MEMORY_HEAP);
    Class_Begin(skinFile, SKINFILE_MAGIC, (ClassDeleteFunctionEx)SkinFile_Destroy);
    Trace_SetDefaults(&skinFile->Trace, "SkinFile", skinFile);
    Stream_Create(&skinFile->EntryStream);
    // The callbacks take this object as their context and look at whichever entry is open at the
    // time, so one stream serves every entry the object opens.
    Stream_SetReadFunction(skinFile->EntryStream, skinFile, SkinFile_StreamRead);
    Stream_SetSizeFunction(skinFile->EntryStream, skinFile, SkinFile_StreamSize);
    Stream_SetIsOpenFunction(skinFile->EntryStream, skinFile, SkinFile_StreamIsOpen);
    Stream_SetCloseFunction(skinFile->EntryStream, skinFile, SkinFile_StreamClose);
    *out = skinFile;
    return 1;
}

int SkinFile_Delete(SkinFile **skinFile) {
    CLASS_CHECK_HANDLE(skinFile, SKINFILE_MAGIC);
    Class_Release(skinFile);
    return 1;
}

// The zip reader's chunk replaces the buffer's contents.
static int SkinFile_OnChunk(void *context, const void *data, int32_t size, int32_t *accepted) {
    SkinFile *skinFile = (SkinFile *)context;
    const int32_t count = size < SKINFILE_CHUNKSIZE ? size : SKINFILE_CHUNKSIZE;
    memcpy(skinFile->Buffer, data, (size_t)count);
    skinFile->Available = count;
    skinFile->Position = 0;
    *accepted = count;
    return 1;
}

// Leaves Reader and ReaderGeneration alone, since an open archive may serve the next entry.
static void SkinFile_ResetState(SkinFile *skinFile) {
    skinFile->Available = 0;
    skinFile->Position = 0;
    skinFile->SourceEnded = 0;
    skinFile->Failed = 0;
    skinFile->Raw = 0;
    skinFile->ReadTotal = 0;
    skinFile->ModifiedTime = 0;
    skinFile->Size = 0;
}

static int SkinFile_OpenFromFolder(SkinFile *skinFile, const char *name) {
    TRACE_PRINT(&skinFile->Trace, 0, "Opening from disk - %s", name);
    char path[PATH_CAPACITY];
    // Never above the skin's folder, whatever the name holds.
    String_Print(path, sizeof(path), "%s%s", GlobalSkin.SkinPath, name);
    // The length test comes first because the print may have cut the path, and a cut path could
    // name another file. The prefix test looks at the normalised path and needs the skin path's
    // closing separator: with "/skins/a/" a path under "/skins/ab/" does not pass, which it would
    // without the last '/'.
    if (String_Length(GlobalSkin.SkinPath) + String_Length(name) >= (int32_t)sizeof(path) ||
        !Path_Normalize(path, sizeof(path), 0, '/') ||
        !String_StartsWith(path, GlobalSkin.SkinPath) || !File_Exists(path) ||
        File_IsDirectory(path)) {
        TRACE_PRINT(&skinFile->Trace, 0, "Cannot find %s", path);
        return 0;
    }
    File_Create(&skinFile->Source);
    File_SetNoRetry(skinFile->Source);
    if (!File_Open(skinFile->Source, path, FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING)) {
        TRACE_PRINT(&skinFile->Trace, 0, "Cannot open %s", path);
        // SkinFile_IsOpen goes by Source, so a failed open must not leave the file object behind.
        File_Delete(&skinFile->Source);
        return 0;
    }
    File_GetHandleModifiedTime(skinFile->Source, &skinFile->ModifiedTime);
    File_GetSize(skinFile->Source, &skinFile->Size);
    return 1;
}

// A raw reader stays raw, and one over an older location or copy must not
// outlive it: both are opened afresh.
static void SkinFile_DropReader(SkinFile *skinFile) {
    if (skinFile->Reader != NULL)
        Unzipper_Delete(&skinFile->Reader);
    skinFile->EntryOpen = 0;
}

// Reuses the open archive when its generation still matches, which saves reading the archive's
// directory again for each entry. A failure to open or to locate drops the reader, so the next
// call starts with a new one.
static int SkinFile_OpenFromArchive(SkinFile *skinFile, const char *name) {
    if (skinFile->Reader != NULL && skinFile->ReaderGeneration != GlobalSkin.Generation)
        SkinFile_DropReader(skinFile);
    TRACE_PRINT(&skinFile->Trace, 0, "Opening from zip - %s", name);
    if (skinFile->Reader == NULL) {
        Unzipper_Create(&skinFile->Reader);
        // The sink must be in place before the first step, as it is the way extracted bytes reach
        // Buffer.
        Unzipper_SetOutputSink(skinFile->Reader, SkinFile_OnChunk, skinFile);
        skinFile->ReaderGeneration = GlobalSkin.Generation;
        if (!SkinFile_OpenArchive(skinFile->Reader)) {
            TRACE_PRINT(&skinFile->Trace, 0, "Cannot locate %s", name);
            SkinFile_DropReader(skinFile);
            return 0;
        }
    }
    if (!Unzipper_LocateEntry(skinFile->Reader, name)) {
        TRACE_PRINT(&skinFile->Trace, 0, "Cannot locate %s", name);
        SkinFile_DropReader(skinFile);
        return 0;
    }
    uint64_t size = 0;
    Unzipper_GetEntryTime(skinFile->Reader, &skinFile->ModifiedTime);
    Unzipper_GetEntryUncompressedSize(skinFile->Reader, &size);
    skinFile->Size = (int64_t)size;
    // Set last, once the entry is located and its size known, because SkinFile_IsOpen and the
    // archive getters go by it.
    skinFile->EntryOpen = 1;
    return 1;
}

int SkinFile_Open(SkinFile *skinFile, const char *name) {
    SKINFILE_CHECK(skinFile);
    CLASS_CHECK_POINTER(name);
    // Close has to run before the reset: it looks at Raw to decide whether the old reader may be
    // kept, and the reset clears Raw.
    SkinFile_Close(skinFile);
    SkinFile_ResetState(skinFile);
    if (GlobalSkin.SkinPath[0] == 0)
        return 0;
    return GlobalSkin.IsFolder ? SkinFile_OpenFromFolder(skinFile, name)
                               : SkinFile_OpenFromArchive(skinFile, name);
}

// An open Reader alone does not count, since it outlives the entry; for archives EntryOpen tells
// whether an entry is being read.
int SkinFile_IsOpen(SkinFile *skinFile) {
    SKINFILE_CHECK(skinFile);
    return skinFile->Source != NULL || skinFile->EntryOpen;
}

// Brings the next chunk into the buffer, or marks the end.
static void SkinFile_Refill(SkinFile *skinFile) {
    skinFile->Available = 0;
    skinFile->Position = 0;
    if (skinFile->SourceEnded)
        return;
    if (skinFile->Source != NULL) {
        int32_t got = 0;
        // End of file reads 0 bytes and leaves no error behind.
        if (!File_Read(skinFile->Source, skinFile->Buffer, SKINFILE_CHUNKSIZE, &got)) {
            // A false result is a failure only when the file holds an error code; otherwise it is
            // the plain end. Either way got becomes 0, which marks the source as ended.
            skinFile->Failed = File_GetLastError(skinFile->Source) != 0;
            got = 0;
        }
        skinFile->Available = got;
        skinFile->SourceEnded = got == 0;
        return;
    }
    // A step may finish without delivering bytes, and SkinFile_Read would take an empty buffer for
    // the end, so stepping goes on until a chunk arrives or the entry ends. Bytes delivered by the
    // ending step stay in the buffer and are handed out before the end is reported.
    while (skinFile->Available == 0) {
        int32_t done = 0;
        if (Unzipper_ExtractStep(skinFile->Reader, &done)) {
            skinFile->SourceEnded = 1;
            skinFile->Failed = !done;
            return;
        }
    }
}

// Serves at most what is left in the buffer, never across two chunks. With a chunk of 131072 bytes
// and requests of 100000, the first call gives 100000, the second 31072 and the third refills.
// Callers must go by *read, since a short count is not the end. A size of 0 still refills an empty
// buffer and answers 1 if bytes are waiting, so it tests for the end without consuming anything;
// buffer may then be NULL.
int SkinFile_Read(SkinFile *skinFile, void *buffer, int32_t size, int32_t *read) {
    SKINFILE_CHECK(skinFile);
    CLASS_CHECK_OUT(read);
    *read = 0;
    if (!SkinFile_IsOpen(skinFile) || size < 0)
        return 0;
    if (skinFile->Position >= skinFile->Available)
        SkinFile_Refill(skinFile);
    const int32_t left = skinFile->Available - skinFile->Position;
    if (left > 0) {
        const int32_t count = size < left ? size : left;
        if (count > 0) {
            CLASS_CHECK_POINTER(buffer);
            memcpy(buffer, skinFile->Buffer + skinFile->Position, (size_t)count);
        }
        skinFile->Position += count;
        skinFile->ReadTotal += count;
        *read = count;
        return 1;
    }
    if (skinFile->Failed) {
        TRACE_PRINT(&skinFile->Trace, 0, "Read failed (%d)", (int32_t)skinFile->ReadTotal);
        return 0;
    }
    TRACE_PRINT(&skinFile->Trace, 0, "Read complete (%d)", (int32_t)skinFile->ReadTotal);
    return 0;
}

// The flag outlasts SkinFile_Close and is cleared by the next SkinFile_Open, so it can still be
// asked after the entry is closed.
int SkinFile_HasFailed(SkinFile *skinFile) {
    SKINFILE_CHECK(skinFile);
    return skinFile->Failed;
}

int SkinFile_Close(SkinFile *skinFile) {
    SKINFILE_CHECK(skinFile);
    if (!SkinFile_IsOpen(skinFile))
        return 1;
    if (skinFile->Source != NULL) {
        File_Close(skinFile->Source);
        File_Delete(&skinFile->Source);
    }
    // The archive stays open for the next entry, unless it reads raw.
    if (skinFile->Raw)
        SkinFile_DropReader(skinFile);
    skinFile->EntryOpen = 0;
    skinFile->Available = 0;
    skinFile->Position = 0;
    TRACE_PRINT(&skinFile->Trace, 0, "Closed");
    return 1;
}

int SkinFile_GetStream(SkinFile *skinFile, Stream **stream) {
    SKINFILE_CHECK(skinFile);
    CLASS_CHECK_OUT(stream);
    *stream = skinFile->EntryStream;
    return 1;
}

// The size is written even when no entry is open, for instance that of the entry closed last; the
// result tells whether it is current.
int SkinFile_GetSize(SkinFile *skinFile, int64_t *size) {
    SKINFILE_CHECK(skinFile);
    CLASS_CHECK_OUT(size);
    *size = skinFile->Size;
    return SkinFile_IsOpen(skinFile);
}

int SkinFile_GetModifiedTime(SkinFile *skinFile, double *time) {
    SKINFILE_CHECK(skinFile);
    CLASS_CHECK_OUT(time);
    *time = skinFile->ModifiedTime;
    return SkinFile_IsOpen(skinFile);
}

// Asks the zip reader rather than Size, which holds the compressed size in raw mode.
int SkinFile_GetUncompressedSize(SkinFile *skinFile, int64_t *size) {
    SKINFILE_CHECK(skinFile);
    CLASS_CHECK_OUT(size);
    *size = 0;
    uint64_t value = 0;
    if (!skinFile->EntryOpen || !Unzipper_GetEntryUncompressedSize(skinFile->Reader, &value))
        return 0;
    *size = (int64_t)value;
    return 1;
}

int SkinFile_GetCrc(SkinFile *skinFile, uint32_t *crc) {
    SKINFILE_CHECK(skinFile);
    CLASS_CHECK_OUT(crc);
    *crc = 0;
    return skinFile->EntryOpen && Unzipper_GetEntryCrc(skinFile->Reader, crc);
}

// All conditions are checked before anything changes, so a 0 leaves the entry readable as before.
// Once bytes have been handed out the switch is refused, as the caller would get plain data
// followed by deflate data. An entry of 1000 bytes stored in 300 reports a Size of 300 afterwards.
int SkinFile_SetRawIfDeflated(SkinFile *skinFile) {
    SKINFILE_CHECK(skinFile);
    uint32_t method = 0;
    uint64_t size = 0;
    if (!skinFile->EntryOpen || skinFile->ReadTotal != 0 ||
        !Unzipper_GetEntryMethod(skinFile->Reader, &method) || method != SKINFILE_METHOD_DEFLATE ||
        !Unzipper_GetEntryCompressedSize(skinFile->Reader, &size))
        return 0;
    Unzipper_SetRaw(skinFile->Reader);
    skinFile->Raw = 1;
    skinFile->Size = (int64_t)size;
    return 1;
}
