// storagefilepiece.cpp - see storagefilepiece.h.
#include "repository/storagefilepiece.h"

#include <string.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/ticks.h"
#include "platform/asyncfile.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "repository/metafile-private.h"
#include "repository/storage-private.h"
#include "repository/storagefilepiece-private.h"
#include "repository/storagerequest-private.h"

// Maps each storage operation on a piece to one file, whose path is the configured folder, the
// piece's digest in hex and the extension. Attach must come first and Configure must succeed
// before the operations run, because they rely on the owner, log function, path and extension set
// there. Read and Write share one transfer routine, which opens the file, starts an asynchronous
// transfer and leaves the cleanup and the task's result to the completion callback. Exists and
// Erase work synchronously, and Erase compares two metafiles instead of looking at a request's
// segment.
#define STORAGEFILEPIECE_CHECK(p) CLASS_CHECK(p, STORAGEFILEPIECE_MAGIC)

// One transfer in flight: its step and the file.
typedef struct StorageFilePieceTransfer {
    StorageTask *Task;
    StorageRequest *Request;
    // A reference acquired from the request; the completion callback gives it back.
    uint8_t *Buffer;
    // The bytes asked for, kept so that the callback can tell a short transfer from a whole one.
    uint32_t Size;
} StorageFilePieceTransfer;

// Admits no separator and no second dot, so a name built with the extension stays a single file
// name. ".piece" passes; ".", "..", ".a/b" and ".tar.gz" fail.
int StorageType_IsValidExtension(const char *extension) {
    if (extension == NULL || extension[0] != '.')
        return 0;
    // The dot is not counted: 30 characters, the dot and the terminator fill the 32 bytes of
    // PieceExtension exactly.
    int32_t length = String_Length(extension + 1);
    if (length < 1 || length > 30)
        return 0;
    for (const char *c = extension + 1; *c != 0; c++) {
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '_' || *c == '-'))
            return 0;
    }
    return 1;
}

static int StorageFilePiece_CreateInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageFilePiece *piece =
        (StorageFilePiece *)MEMORY_ALLOC(sizeof(StorageFilePiece), MEMORY_HEAP);
    piece->Class.Magic = STORAGEFILEPIECE_MAGIC;
    Trace_SetDefaults(&piece->Trace, "StorageFilePiece", piece);
    piece->ExtraFlags = FILE_NOBUFFER;
    *impl = piece;
    return 1;
}

// Clears the magic before freeing, so the record stops passing the type's check, and nulls the
// caller's pointer.
static int StorageFilePiece_DestroyInstance(void **impl) {
    CLASS_CHECK_HANDLE((StorageFilePiece **)impl, STORAGEFILEPIECE_MAGIC);
    ((StorageFilePiece *)*impl)->Class.Magic = 0;
    MEMORY_FREE(*impl, sizeof(StorageFilePiece), MEMORY_HEAP);
    *impl = NULL;
    return 1;
}

// Has to run before Configure, which reports bad settings through Log and Owner; transfers later
// take the storage's meter from Owner.
static int StorageFilePiece_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    StorageFilePiece *piece = (StorageFilePiece *)impl;
    STORAGEFILEPIECE_CHECK(piece);
    piece->Owner = storage;
    piece->Log = log;
    return 1;
}

// Returns 0 so that Configure can log and fail in one statement.
static int StorageFilePiece_Missing(StorageFilePiece *piece, const char *name) {
    piece->Log(piece->Owner, "Configuration dictionary missing %s", name);
    return 0;
}

// Reads and checks every setting in locals and stores them only at the end, so a failed call
// leaves the piece's earlier path, extension and flags as they were.
static int StorageFilePiece_Configure(void *impl, Storage *, Config *config, Dictionary *dict,
                                      uint32_t *) {
    StorageFilePiece *piece = (StorageFilePiece *)impl;
    STORAGEFILEPIECE_CHECK(piece);
    char extension[STORAGE_TYPENAMESIZE];
    if (!Storage_GetSettingString(config, dict, "pieceExtension", extension, sizeof extension))
        return StorageFilePiece_Missing(piece, "pieceExtension");
    int32_t systemBuffer = 0;
    if (!Storage_GetSettingBoolean(config, dict, "systemBuffer", &systemBuffer))
        return StorageFilePiece_Missing(piece, "systemBuffer");
    char path[STORAGE_TYPENAMESIZE];
    if (dict == NULL || !Dictionary_GetString(dict, "path", path, sizeof path) || path[0] == 0)
        return StorageFilePiece_Missing(piece, "path");
    // Piece names are hex digests, so the extension alone could lead out
    // of the folder.
    if (!StorageType_IsValidExtension(extension)) {
        piece->Log(piece->Owner, "Invalid pieceExtension \"%s\"", extension);
        return 0;
    }
    int32_t length = String_Length(path);
    // The separator is added back when Path is printed, so "pieces" and "pieces/" both end up as
    // "pieces/".
    if (path[length - 1] == '/')
        path[--length] = 0;
    // Room for the separator, the longest hex name and the extension.
    if (length + 1 + 2 * HASH_MAXDIGESTSIZE + STORAGEFILEPIECE_EXTENSIONSIZE >= FILE_PATHSIZE) {
        piece->Log(piece->Owner, "Piece folder path too long (%d bytes)", length);
        return 0;
    }
    String_Print(piece->Path, sizeof piece->Path, "%s/", path);
    String_Copy(piece->PieceExtension, extension, sizeof piece->PieceExtension);
    // This is only the default for transfers: each one may still drop the unbuffered flag for its
    // own buffer and piece size.
    piece->ExtraFlags = systemBuffer ? 0 : FILE_NOBUFFER;
    return 1;
}

static int StorageFilePiece_GetStatistics(void *impl, Storage *, Dictionary *dict) {
    StorageFilePiece *piece = (StorageFilePiece *)impl;
    STORAGEFILEPIECE_CHECK(piece);
    Dictionary_SetInt32(dict, "extraFileFlags", (int32_t)piece->ExtraFlags);
    Dictionary_SetString(dict, "outputPath", "%s", piece->Path);
    Dictionary_SetString(dict, "pieceExtension", "%s", piece->PieceExtension);
    return 1;
}

// The file of a piece of the piece list.
static int StorageFilePiece_GetPath(StorageFilePiece *piece, PieceList *list, int32_t index,
                                    char *path, int32_t size) {
    char hex[PIECELIST_HEXSIZE];
    // Also catches the -1 that StorageFilePiece_GetTaskPath passes when no piece index was found.
    if (list == NULL || index < 0 || index >= list->TableCount ||
        !PieceList_GetDigestHex(list, index, hex, sizeof hex))
        return 0;
    // A result that does not fit counts as a failure, so callers give up instead of touching a
    // file under a cut name.
    return String_Print(path, size, "%s%s%s", piece->Path, hex, piece->PieceExtension) < size;
}

// The file of the task's piece: its segment's, else the request's first.
static int StorageFilePiece_GetTaskPath(StorageFilePiece *piece, StorageTask *task, char *path,
                                        int32_t size) {
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    // Stays -1 when neither lookup sets it, which the path builder then rejects.
    int32_t index = -1;
    if (!StorageTask_GetRequest(task, &request))
        return 0;
    if (StorageTask_GetSegment(task, &segment))
        StorageRequest_GetSegmentPieceIndex(segment, &index);
    else
        StorageRequest_GetPieceIndex(request, &index);
    return StorageFilePiece_GetPath(piece, request->PieceList, index, path, size);
}

// Answers from the file's presence alone, without looking at its size or content. A path that
// cannot be built, a failed stat and a directory of that name all count as not found.
static int StorageFilePiece_Exists(void *impl, StorageTask *task) {
    StorageFilePiece *piece = (StorageFilePiece *)impl;
    STORAGEFILEPIECE_CHECK(piece);
    char path[FILE_PATHSIZE];
    PlatformFileStat stat;
    if (StorageFilePiece_GetTaskPath(piece, task, path, sizeof path) &&
        Platform_GetFileStat(path, &stat) && (stat.Mode & PLATFORM_MODE_DIRECTORY) == 0)
        return StorageTask_Complete(task, 0, 0);
    return StorageTask_Complete(task, STORAGE_CODE_NOTFOUND, 0);
}

// Ends what StorageFilePiece_Transfer started. Task and size are copied out before the record is
// freed, and the task is completed last, once the buffer, the record and the file have been given
// up.
static void StorageFilePiece_OnTransfer(AsyncFile *file, void *context, uint32_t, uint32_t, void *,
                                        uint32_t transferred, uint32_t error) {
    StorageFilePieceTransfer *transfer = (StorageFilePieceTransfer *)context;
    StorageTask *task = transfer->Task;
    uint32_t size = transfer->Size;
    StorageRequest_ReleaseBuffer(transfer->Request, &transfer->Buffer);
    MEMORY_FREE(transfer, sizeof *transfer, MEMORY_HEAP);
    AsyncFile_Close(file);
    AsyncFile_Delete(&file);  // the request's own reference keeps it until we return
    if (error != 0)
        StorageTask_Complete(task, WEBGET_ERROR_OS, error);
    else if (transferred < size)
        StorageTask_Complete(task, WEBGET_ERROR_UNDERFLOW, 0);
    else
        StorageTask_Complete(task, 0, 0);
}

// Reads or writes the whole piece at file offset 0, from or into the
// buffer at the segment's offset; only a segment that starts its piece
// does.
static int StorageFilePiece_Transfer(StorageFilePiece *piece, StorageTask *task, int isWrite) {
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    StorageTask_GetRequest(task, &request);
    StorageTask_GetSegment(task, &segment);
    // A piece that spans two files has two segments: the first moves the whole piece and the
    // second ends here with success, so the piece file is not transferred twice.
    if (!StorageRequest_IsSegmentPieceStart(request, segment))
        return StorageTask_Complete(task, 0, 0);
    char path[FILE_PATHSIZE];
    int32_t pieceSize = 0, offset = 0, capacity = 0;
    StorageRequest_GetSegmentBufferOffset(segment, &offset);
    StorageRequest_GetBufferCapacity(request, &capacity);
    // The path test comes first and the piece size is filled in before it is compared. Subtracting
    // avoids overflow in offset + pieceSize: with a capacity of 3 MiB and pieces of 1 MiB, an
    // offset of 2 MiB is the last one accepted.
    if (!StorageFilePiece_GetTaskPath(piece, task, path, sizeof path) ||
        !PieceList_GetPieceSize(request->Pieces, &pieceSize) || offset > capacity - pieceSize)
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDOFFSET, 0);
    uint8_t *buffer = NULL;
    // The release runs even when the acquire fails, so every way out from here on gives the buffer
    // back exactly once.
    if (!StorageRequest_AcquireBufferAt(request, offset, &buffer)) {
        StorageRequest_ReleaseBuffer(request, &buffer);
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDOFFSET, 0);
    }
    // Unbuffered transfers need page-aligned memory and sizes; any other
    // piece goes through the system's buffers instead of failing.
    uint32_t flags = piece->ExtraFlags;
    // Both must be multiples of 4096: a piece of 1048576 bytes is 256 whole pages and may stay
    // unbuffered, while one of 1000000 bytes leaves 576 over and goes buffered.
    if (((uintptr_t)buffer % STORAGEFILEPIECE_PAGE) != 0 || pieceSize % STORAGEFILEPIECE_PAGE != 0)
        flags &= ~(uint32_t)FILE_NOBUFFER;
    if (isWrite) {
        PlatformFileStat stat;
        // An existing read-only piece file would refuse the open for writing, so the owner's write
        // bit is added first: mode 0444 becomes 0644. The result is not checked, since the open
        // reports any failure that remains.
        if (Platform_GetFileStat(path, &stat) && (stat.Mode & 0200) == 0)
            Platform_SetFileMode(path, (uint32_t)(stat.Mode & 0777) | 0200);
        flags |= FILE_READ | FILE_WRITE;
    } else {
        // Reads let other readers open the same piece file; a write asks for no such sharing.
        flags |= FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING;
    }
    AsyncFile *file = NULL;
    AsyncFile_Create(&file);
    AsyncFile_DisableOpenRetries(file);
    MeterRW *meter = NULL, *storageMeter = NULL;
    AsyncFile_GetMeter(file, &meter);
    Storage_GetMeter(piece->Owner, &storageMeter);
    // Linked before the transfer starts, so that its bytes count towards the storage's meter too.
    MeterRW_SetParent(meter, storageMeter);
    uint32_t error = 0;
    // No transfer record exists yet, so only the file object and the buffer have to be given back.
    if (!AsyncFile_Open(file, path, flags, &error)) {
        AsyncFile_Delete(&file);
        StorageRequest_ReleaseBuffer(request, &buffer);
        return StorageTask_Complete(task, WEBGET_ERROR_OS, error);
    }
    // On the heap because the transfer can outlive this call. Once the read or write below is
    // started the record belongs to the callback, which may already have freed it, so nothing here
    // may use it afterwards.
    StorageFilePieceTransfer *transfer =
        (StorageFilePieceTransfer *)MEMORY_ALLOC(sizeof(StorageFilePieceTransfer), MEMORY_HEAP);
    transfer->Task = task;
    transfer->Request = request;
    transfer->Buffer = buffer;
    transfer->Size = (uint32_t)pieceSize;
    if (isWrite)
        return AsyncFile_Write(file, buffer, 0, (uint32_t)pieceSize, transfer,
                               StorageFilePiece_OnTransfer);
    return AsyncFile_Read(file, buffer, 0, (uint32_t)pieceSize, transfer,
                          StorageFilePiece_OnTransfer);
}

static int StorageFilePiece_Read(void *impl, StorageTask *task) {
    STORAGEFILEPIECE_CHECK((StorageFilePiece *)impl);
    return StorageFilePiece_Transfer((StorageFilePiece *)impl, task, 0);
}

static int StorageFilePiece_Write(void *impl, StorageTask *task) {
    STORAGEFILEPIECE_CHECK((StorageFilePiece *)impl);
    return StorageFilePiece_Transfer((StorageFilePiece *)impl, task, 1);
}

// A write puts the piece directly under its final name, so there is no partial file to rename.
static int StorageFilePiece_CompleteFile(void *, StorageTask *task) {
    return StorageTask_Complete(task, 0, 0);
}

// Request: the metafile to keep; Argument: the metafile to erase from.
static int StorageFilePiece_Erase(void *impl, StorageTask *task) {
    StorageFilePiece *piece = (StorageFilePiece *)impl;
    STORAGEFILEPIECE_CHECK(piece);
    // For this operation the task's two pointers carry metafiles, so Request must not be used as a
    // StorageRequest here.
    MetaFile *keep = (MetaFile *)task->Request, *old = (MetaFile *)task->Argument;
    PieceList *keepList = NULL, *oldList = NULL;
    // Without both lists there is nothing to compare, so no file is erased and the task still
    // succeeds.
    if (keep == NULL || old == NULL || !MetaFile_GetPieceList(keep, &keepList) ||
        !MetaFile_GetPieceList(old, &oldList))
        return StorageTask_Complete(task, 0, 0);
    uint8_t digest[HASH_MAXDIGESTSIZE];
    for (int32_t i = 0; i < oldList->TableCount; i++) {
        int32_t found = -1;
        PieceList_GetDigest(oldList, i, digest);
        // Equal digests mean the same file name, so a piece in both lists must stay. With old
        // pieces A, B, C and kept pieces B, D, the files of A and C go.
        if (PieceList_FindDigest(keepList, digest, &found))
            continue;
        char path[FILE_PATHSIZE];
        if (!StorageFilePiece_GetPath(piece, oldList, i, path, sizeof path))
            continue;
        TRACE_PRINT(&piece->Trace, TRACE_ALWAYS, "Erase (%s)", path + String_Length(piece->Path));
        PlatformFileStat stat;
        // A file already gone is no failure, whether the stat misses it (as for a digest listed
        // twice) or it vanishes before the delete. Any other error ends the task at once: files
        // erased so far stay erased and the folder is left alone.
        if (Platform_GetFileStat(path, &stat) && !Platform_DeleteFile(NULL, path)) {
            uint32_t error = Platform_GetLastError();
            if (!Platform_IsErrorMissing(error))
                return StorageTask_Complete(task, WEBGET_ERROR_OS, error);
        }
        // Updated for each piece handled, even if its file was absent, so a long erase keeps
        // showing progress.
        Storage_SetLastProgressTime(piece->Owner, Time_GetTickSeconds());
    }
    // The folder goes once it is empty.
    char folder[FILE_PATHSIZE];
    String_Copy(folder, piece->Path, sizeof folder);
    // Drops the trailing separator that Path always carries, leaving the folder's own name.
    folder[String_Length(folder) - 1] = 0;
    PlatformFileStat stat;
    // Gives the owner full access before the removal is tried, for example 0555 becomes 0755.
    if (Platform_GetFileStat(folder, &stat))
        Platform_SetFileMode(folder, (uint32_t)(stat.Mode & 0777) | 0700);
    // A folder that cannot be removed, such as one still holding kept pieces, does not fail the
    // erase.
    if (Platform_RemoveDirectory(folder))
        TRACE_PRINT(&piece->Trace, TRACE_ALWAYS, "Collapse Directory (%s)", folder);
    return StorageTask_Complete(task, 0, 0);
}

// The entries are positional, so their order must match StorageType's fields. The functions listed
// from this file are static and are reached from outside only through this table.
const StorageType StorageFilePieceType = {
    "StorageFilePiece",                // Name: the record's class name
    StorageFilePiece_CreateInstance,   // CreateInstance: the settings only
    StorageFilePiece_DestroyInstance,  // DestroyInstance: frees the settings
    StorageFilePiece_Attach,           // Attach: keeps the owner and its log function
    StorageFilePiece_Configure,        // Configure: path, piece extension, buffering
    StorageType_NoOperation,           // Close: nothing held open between operations
    StorageFilePiece_GetStatistics,    // GetStatistics: path, extension, file flags
    StorageType_NoOperation,           // Tick: nothing to pump
    StorageFilePiece_Exists,           // Exists: whether the piece's file is there
    StorageFilePiece_Read,             // Read: the piece's file, whole
    StorageFilePiece_Write,            // Write: the piece's file, whole
    StorageFilePiece_CompleteFile,  // CompleteFile: nothing to do: pieces are not files of the tree
    StorageFilePiece_Erase,         // Erase: piece files the kept metafile does not list
};
