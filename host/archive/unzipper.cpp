// unzipper.cpp - the zip reader over minizip: entries are always opened raw
// and decrypted, inflated and checked here, so that a wrong password, a
// damaged entry or a size that lies is caught by our own code and never
// leaves more bytes than the entry declares.
#include "archive/unzipper.h"

#include <minizip/unzip.h>
#include <string.h>
#include <zlib.h>

#include "archive/archive-os.h"
#include "archive/zipcrypt.h"
#include "archive/zipio.h"
#include "archivepassword.h"
#include "core/core.h"
#include "core/datetime.h"
#include "core/sysfile.h"
#include "core/text.h"
#include "platform/file.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/tempfile.h"
#include "runtime/config.h"

// Size of the stack buffers Unzipper_Move reads the name and the extra data into. Either one
// reaching this length (4095 still fits, 4096 does not) sends the move down its second read,
// straight into heap buffers.
#define UNZIPPER_WORKSIZE 4096
// Header id of the extra field that carries an entry's password, stored low byte first like other
// zip extra ids: the field starts with the bytes 0x10, 0x88.
#define UNZIPPER_PASSWORDFIELD 0x8810
#define UNZIPPER_PASSWORDSIZE 128
#define UNZIPPER_DIRECTORYBIT 0x10
// These three are bits of the zip general purpose flag: encrypted, sizes and CRC in a descriptor
// after the data, and strong encryption, which Unzipper_OpenEntry refuses.
#define UNZIPPER_FLAG_ENCRYPTED 0x1
#define UNZIPPER_FLAG_DESCRIPTOR 0x8
#define UNZIPPER_FLAG_STRONG 0x40
#define UNZIPPER_MEMORYNAME "__NOTUSED__.ZIP"
#define UNZIPPER_FOLDERSIZE TEMPFILE_PATHSIZE

typedef enum UnzipperMove {
    UNZIPPER_MOVE_FIRST,
    UNZIPPER_MOVE_NEXT,
    UNZIPPER_MOVE_CURRENT,
} UnzipperMove;

// One reader: an open archive, the current entry and its extraction in progress. The entry fields
// are reset together by Unzipper_ClearEntry, while Destination, Raw and the sink outlive both the
// entry and the archive.
struct Unzipper {
    ClassHeader Header;
    TraceContext Trace;  // "Unzipper"
    unzFile Archive;
    uint64_t EntryCount;
    unz_file_info64 EntryInfo;
    // Set only once the name and extra data are complete, so the other entry fields mean nothing
    // while it is 0.
    int32_t HasEntry;
    int32_t EntryIndex;
    // NameLength comes from the archive record, so strlen may be shorter when the name holds a
    // NUL. Unzipper_PrepareTarget compares the two.
    char *EntryName;  // NameLength + 1 bytes
    int32_t NameLength;
    uint8_t *EntryExtra;
    int32_t ExtraLength;      // bytes in use (the field removed)
    int32_t ExtraAllocation;  // bytes allocated
    // Filled from the entry's password field. An empty string makes Unzipper_OpenEntry use the
    // configured password instead.
    char EntryPassword[ZIPCRYPT_FIELDSIZE];
    char ArchivePath[UNZIPPER_NAMESIZE];
    char Destination[UNZIPPER_DESTINATIONSIZE];
    int32_t DestinationCut;  // the last one given did not fit
    int32_t Raw;
    UnzipperSinkFunction Sink;
    void *SinkContext;
    // Step of the extraction: 0 start, 1 open the output, 2 open the entry, 3 copy, 4 close, 5
    // finished, 6 failed. State 1 is skipped with a sink, and a folder goes from 0 straight to 4
    // or 6.
    int32_t ExtractState;
    // After a move this is minizip's result; during extraction it is an UNZIPPER_KIND_ value.
    // Unzipper_StepClose commits the output only when both this and ErrorCode are 0.
    int32_t ErrorKind;
    int32_t ErrorCode;
    // Bytes the sink or the file has accepted, which trails Produced by whatever still waits in
    // Buffer.
    int64_t BytesDone;
    // Bytes in Buffer not yet accepted, starting at BufferOffset. The next read happens only when
    // this is 0.
    int32_t BufferFill;
    int32_t BufferOffset;
    uint8_t Buffer[UNZIPPER_BUFFERSIZE];

    // The output: a temporary file beside Target, renamed over it at the end.
    TempFile Output;
    char Target[UNZIPPER_FOLDERSIZE];

    // The entry being read (raw from minizip, decrypted and inflated here).
    int32_t EntryOpen;
    int32_t Encrypted;
    int32_t Inflating;
    // inflateInit2 succeeded and an inflateEnd is owed.
    int32_t InflateReady;
    // InputEnded means minizip has no more raw bytes; StreamEnded means zlib saw the end of the
    // deflate stream. Input that ends first is a damaged entry.
    int32_t InputEnded;
    int32_t StreamEnded;
    ZipCryptKeys Keys;
    z_stream Inflate;
    uint64_t OutputLimit;  // bytes the entry declares
    // Never exceeds OutputLimit: Unzipper_ReadEntry returns an error before adding a count that
    // would pass it.
    uint64_t Produced;
    uint32_t Crc;
    uint8_t Input[UNZIPPER_BUFFERSIZE];

    // 0: memory Unzipper_OpenFileInMemory allocated (freed by the close);
    // 1: the caller's memory, never freed here.
    int32_t MemoryOwned;
    ZipIoMemory MemoryArchive;
    uint8_t *MemoryData;
    int32_t MemorySize;
    // For a file on disk the tables are stacked: file, then retry, then split, then buffered.
    // ReaderTable is the outermost one and the one minizip is given; a memory archive fills
    // ReaderTable alone.
    zlib_filefunc64_def FileTable;
    zlib_filefunc64_def RetryTable;
    zlib_filefunc64_def SplitTable;
    ZipIoSplit Split;
    zlib_filefunc64_def ReaderTable;
    ZipIoBuffered *Buffered;
};

#define UNZIPPER_CHECK(u) CLASS_CHECK(u, UNZIPPER_MAGIC)
#define UNZIPPER_CHECK_ENTRY(u) CORE_CHECK((u)->HasEntry, "Unzipper has no current entry\n")

static struct {
    int32_t Initialized;
    struct Config *Options;
} UnzipperGlobal;

// Registered by Unzipper_LoadOptions, so a configuration without its own value still yields a
// password.
static const ConfigDefault UnzipperDefaults[] = {
    {CONFIG_TYPE_STRING, "Unzipper.Password", HOST_ARCHIVE_DEFAULTPASSWORD, 0, 0},
};

int Unzipper_Init(void) {
    ZipCrypt_Init();
    UnzipperGlobal.Initialized = 1;
    return 1;
}

int Unzipper_Deinit(void) {
    UnzipperGlobal.Initialized = 0;
    UnzipperGlobal.Options = NULL;
    return 1;
}

// The pointer is kept and read again at each encrypted entry without a password of its own, so
// config must stay alive until it is replaced or Unzipper_Deinit runs. NULL is accepted and leaves
// the built-in default in use.
int Unzipper_LoadOptions(struct Config *config) {
    UnzipperGlobal.Options = config;
    if (config == NULL)
        return 1;
    return Config_LoadDefaults(config, UnzipperDefaults, 1);
}

static void Unzipper_GetDefaultPassword(char *out, int32_t capacity) {
    if (UnzipperGlobal.Options == NULL ||
        !Config_GetString(UnzipperGlobal.Options, "Unzipper.Password", out, capacity))
        String_Copy(out, HOST_ARCHIVE_DEFAULTPASSWORD, capacity);
}

static int Unzipper_Destroy(Unzipper **handle, uint32_t memoryFlags);

// Needs Unzipper_Init first. The new reader holds no archive; one of the open calls has to follow
// before any entry can be reached.
int Unzipper_Create(Unzipper **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    CORE_CHECK(UnzipperGlobal.Initialized == 1,
               "Assertion failed (GlobalUnzipperInitialized == TRUE)\nUnable to create unzipper "
               "without calling init");
    Unzipper *unzipper = (Unzipper *)MEMORY_ALLOC(sizeof(Unzipper), MEMORY_HEAP);
    Class_Begin(unzipper, UNZIPPER_MAGIC, (ClassDeleteFunctionEx)Unzipper_Destroy);
    Trace_SetDefaults(&unzipper->Trace, "Unzipper", unzipper);
    // No output yet, and no memory of our own to free: 1 in MemoryOwned keeps Unzipper_FreeTables
    // away from MemoryData.
    unzipper->Output.Handle = SYSFILE_NONE;
    unzipper->MemoryOwned = 1;
    *out = unzipper;
    return 1;
}

// Closes the archive first, because the entry buffers, the tables and an unfinished output hang
// off the object that Class_End gives up.
static int Unzipper_Destroy(Unzipper **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, UNZIPPER_MAGIC);
    Unzipper_Close(*handle);
    return Class_End(handle, sizeof(Unzipper), memoryFlags, __FILE__, __LINE__);
}

int Unzipper_Delete(Unzipper **handle) {
    return Unzipper_Destroy(handle, MEMORY_HEAP);
}

// The entry being read.

static void Unzipper_CloseEntryReader(Unzipper *unzipper) {
    if (unzipper->InflateReady)
        inflateEnd(&unzipper->Inflate);
    if (unzipper->EntryOpen)
        unzCloseCurrentFile(unzipper->Archive);  // raw: no CRC check of its own
    unzipper->InflateReady = 0;
    unzipper->EntryOpen = 0;
}

// Drops an output that was never committed. The target itself is not touched, since writing goes
// to the temporary file alone.
static void Unzipper_DiscardOutput(Unzipper *unzipper) {
    if (unzipper->Output.Exists)
        TempFile_Discard(&unzipper->Output);
    unzipper->Output.Handle = SYSFILE_NONE;
    unzipper->Output.Exists = 0;
}

// Returns the reader to having no current entry. Every move and every close comes through here, so
// an extraction left halfway loses its temporary file, and the error of the previous entry is
// gone.
static void Unzipper_ClearEntry(Unzipper *unzipper) {
    Unzipper_CloseEntryReader(unzipper);
    Unzipper_DiscardOutput(unzipper);
    unzipper->HasEntry = 0;
    unzipper->ErrorKind = 0;
    unzipper->ErrorCode = 0;
    unzipper->ExtractState = 0;
    unzipper->BytesDone = 0;
    unzipper->BufferFill = 0;
    unzipper->BufferOffset = 0;
    // The password belongs to one entry; left in place it would be tried on the next entry that
    // has no password field.
    memset(unzipper->EntryPassword, 0, sizeof(unzipper->EntryPassword));
    // The allocator is told the size on free, so NameLength and ExtraAllocation must still hold
    // the allocated sizes here and are zeroed only below.
    if (unzipper->EntryName != NULL)
        MEMORY_FREE(unzipper->EntryName, unzipper->NameLength + 1, MEMORY_HEAP);
    // Freed by ExtraAllocation and not ExtraLength, which shrinks when the password field is taken
    // out.
    if (unzipper->EntryExtra != NULL)
        MEMORY_FREE(unzipper->EntryExtra, unzipper->ExtraAllocation, MEMORY_HEAP);
    unzipper->EntryName = NULL;
    unzipper->EntryExtra = NULL;
    unzipper->NameLength = 0;
    unzipper->ExtraLength = 0;
    unzipper->ExtraAllocation = 0;
}

// Opening and closing archives.

static void Unzipper_FreeTables(Unzipper *unzipper) {
    if (unzipper->Buffered != NULL)
        MEMORY_FREE(unzipper->Buffered, sizeof(ZipIoBuffered), MEMORY_HEAP);
    unzipper->Buffered = NULL;
    if (unzipper->MemoryData != NULL && unzipper->MemoryOwned == 0)
        MEMORY_FREE(unzipper->MemoryData, unzipper->MemorySize, MEMORY_HEAP);
    unzipper->MemoryData = NULL;
    unzipper->MemorySize = 0;
    unzipper->MemoryOwned = 1;
    memset(&unzipper->MemoryArchive, 0, sizeof(unzipper->MemoryArchive));
}

// Does nothing harmful when no archive is open, which is why the open calls, the destructor and
// the failure path of Unzipper_FinishOpen all call it without asking. The settings are kept for
// the next archive.
int Unzipper_Close(Unzipper *unzipper) {
    UNZIPPER_CHECK(unzipper);
    Unzipper_ClearEntry(unzipper);
    if (unzipper->Archive != NULL) {
        const int result = unzClose(unzipper->Archive);
        unzipper->Archive = NULL;
        if (result != UNZ_OK) {
            Unzipper_FreeTables(unzipper);
            return 0;
        }
    }
    Unzipper_FreeTables(unzipper);
    unzipper->EntryCount = 0;
    unzipper->EntryIndex = 0;
    unzipper->ArchivePath[0] = 0;
    return 1;
}

// Reads the entry count; a failure closes everything again.
static int Unzipper_FinishOpen(Unzipper *unzipper) {
    unz_global_info64 info;
    if (unzipper->Archive == NULL || unzGetGlobalInfo64(unzipper->Archive, &info) != UNZ_OK) {
        Unzipper_Close(unzipper);
        return 0;
    }
    unzipper->EntryCount = info.number_entry;
    return 1;
}

// Closes the previous archive before looking at the path, so a failed open leaves the reader
// without any archive. No entry is current afterwards; Unzipper_FirstEntry or Unzipper_LocateEntry
// selects one.
int Unzipper_OpenFile(Unzipper *unzipper, const char *path) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_POINTER(path);
    Unzipper_Close(unzipper);
    char expanded[UNZIPPER_NAMESIZE];
    if (!Path_Expand(path, expanded, sizeof(expanded)))
        return 0;
    ZipIo_FillFileTable(&unzipper->FileTable);
    ZipIo_FillRetryTable(&unzipper->RetryTable, &unzipper->FileTable);
    unzipper->Buffered = (ZipIoBuffered *)MEMORY_ALLOC(sizeof(ZipIoBuffered), MEMORY_HEAP);
    ZipIo_FillSplitTable(&unzipper->SplitTable, &unzipper->Split, &unzipper->RetryTable);
    ZipIo_FillBufferedTable(&unzipper->ReaderTable, unzipper->Buffered, &unzipper->SplitTable);
    unzipper->Archive = unzOpen2_64(expanded, &unzipper->ReaderTable);
    if (!Unzipper_FinishOpen(unzipper))
        return 0;
    // Recorded only after success; until then it stays empty from the close.
    String_Copy(unzipper->ArchivePath, expanded, sizeof(unzipper->ArchivePath));
    return 1;
}

static int Unzipper_OpenBytes(Unzipper *unzipper, const char *name) {
    ZipIo_FillMemoryTable(&unzipper->ReaderTable, &unzipper->MemoryArchive, unzipper->MemoryData,
                          (uint64_t)unzipper->MemorySize);
    unzipper->Archive = unzOpen2_64(name, &unzipper->ReaderTable);
    return Unzipper_FinishOpen(unzipper);
}

// Reads the whole file into heap memory and lets minizip work on that copy, so the file is already
// closed when the archive is opened.
int Unzipper_OpenFileInMemory(Unzipper *unzipper, const char *path) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_POINTER(path);
    Unzipper_Close(unzipper);
    File *file = NULL;
    File_Create(&file);
    File_SetNoRetry(file);
    if (!File_Open(file, path, FILE_READ | FILE_SHAREREAD)) {
        Trace_Print(&unzipper->Trace, 0, "Unable to open zip for buffered read [%s]\n", path);
        File_Delete(&file);
        return 0;
    }
    int64_t size = 0;
    File_GetStatSize(file, &size);
    // Our allocator counts in 32 bits, so the bound is below the format's.
    if (size <= 0 || size > INT32_MAX - 64) {
        Trace_Print(&unzipper->Trace, 0, "Invalid size for zip file [%s] (%lld)\n", path,
                    (long long)size);
        File_Delete(&file);
        return 0;
    }
    unzipper->MemoryData = (uint8_t *)MEMORY_ALLOC(size, MEMORY_HEAP);
    unzipper->MemorySize = (int32_t)size;
    // Marks the block as ours before the first read, so that a short read below can hand it to
    // Unzipper_FreeTables.
    unzipper->MemoryOwned = 0;
    int32_t done = 0;
    // A read may return fewer bytes than asked for, so it is repeated from where it stopped. A
    // failing read ends the loop and shows as done being short of MemorySize.
    while (done < unzipper->MemorySize) {
        int32_t got = 0;
        if (!File_Read(file, unzipper->MemoryData + done, unzipper->MemorySize - done, &got))
            break;
        done += got;
    }
    File_Delete(&file);
    if (done != unzipper->MemorySize) {
        Unzipper_FreeTables(unzipper);
        return 0;
    }
    if (!Unzipper_OpenBytes(unzipper, path))
        return 0;
    Path_Expand(path, unzipper->ArchivePath, sizeof(unzipper->ArchivePath));
    return 1;
}

// The data is used in place, not copied: it must stay valid and unchanged until the archive is
// closed. A size above INT32_MAX is refused, as MemorySize is 32-bit, and by then the previous
// archive is already closed.
int Unzipper_OpenMemory(Unzipper *unzipper, const void *data, uint64_t size) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_POINTER(data);
    Unzipper_Close(unzipper);
    if (size > INT32_MAX)
        return 0;
    unzipper->MemoryData = (uint8_t *)data;
    unzipper->MemorySize = (int32_t)size;
    unzipper->MemoryOwned = 1;
    return Unzipper_OpenBytes(unzipper, UNZIPPER_MEMORYNAME);
}

// The result tells whether an archive is open, which separates an empty archive (1, count 0) from
// none at all.
int Unzipper_GetEntryCount(Unzipper *unzipper, uint64_t *count) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_OUT(count);
    *count = unzipper->EntryCount;
    return unzipper->Archive != NULL;
}

// Moving to an entry. minizip 1.1 has no movers that also read the entry's
// record, so these are ours: the move, then the record into the buffers.

static int Unzip_GoToFirstFile2(unzFile archive, unz_file_info64 *info, char *name, uLong nameSize,
                                void *extra, uLong extraSize) {
    int result = unzGoToFirstFile(archive);
    if (result == UNZ_OK)
        result = unzGetCurrentFileInfo64(archive, info, name, nameSize, extra, extraSize, NULL, 0);
    return result;
}

static int Unzip_GoToNextFile2(unzFile archive, unz_file_info64 *info, char *name, uLong nameSize,
                               void *extra, uLong extraSize) {
    int result = unzGoToNextFile(archive);
    if (result == UNZ_OK)
        result = unzGetCurrentFileInfo64(archive, info, name, nameSize, extra, extraSize, NULL, 0);
    return result;
}

// Takes the password field out of the extra data and derives the password.
static void Unzipper_TakePasswordField(Unzipper *unzipper) {
    uint8_t *extra = unzipper->EntryExtra;
    const int32_t length = unzipper->ExtraLength;
    if (length <= 4 || (extra[0] | (extra[1] << 8)) != UNZIPPER_PASSWORDFIELD)
        return;
    const int32_t declared = extra[2] | (extra[3] << 8);
    // The declared length is not believed beyond the bytes present. With 20 bytes of extra data, a
    // declared 10 copies 10 and a declared 40 copies 16, in both cases cut further to
    // ZIPCRYPT_FIELDSIZE.
    int32_t copy = declared < length - 4 ? declared : length - 4;
    if (copy > ZIPCRYPT_FIELDSIZE)
        copy = ZIPCRYPT_FIELDSIZE;
    uint8_t field[ZIPCRYPT_FIELDSIZE];
    // A short field leaves the rest zero, so the transform works on a full block with no leftover
    // stack bytes.
    memset(field, 0, sizeof(field));
    memcpy(field, extra + 4, (size_t)copy);
    ZipCrypt_TransformPassword(field);
    memcpy(unzipper->EntryPassword, field, sizeof(field));
    // The field leaves by its declared length, not by what was copied. Of 20 bytes, a declared 10
    // removes 14 and moves the last 6 to the front; a declared 40 removes all 20.
    const int32_t removed = 4 + declared < length ? 4 + declared : length;
    memmove(extra, extra + removed, (size_t)(length - removed));
    unzipper->ExtraLength = length - removed;
}

// Makes an entry current: drops the old one, moves minizip, then copies name and extra data into
// heap buffers of the exact size. HasEntry is set last, so a failure anywhere leaves no current
// entry, and buffers already allocated are freed by the next clear.
static int Unzipper_Move(Unzipper *unzipper, UnzipperMove move) {
    Unzipper_ClearEntry(unzipper);
    if (unzipper->Archive == NULL)
        return 0;
    char name[UNZIPPER_WORKSIZE];
    uint8_t extra[UNZIPPER_WORKSIZE];
    unz_file_info64 *info = &unzipper->EntryInfo;
    int result;
    if (move == UNZIPPER_MOVE_FIRST)
        result =
            Unzip_GoToFirstFile2(unzipper->Archive, info, name, sizeof(name), extra, sizeof(extra));
    else if (move == UNZIPPER_MOVE_NEXT)
        result =
            Unzip_GoToNextFile2(unzipper->Archive, info, name, sizeof(name), extra, sizeof(extra));
    else
        result = unzGetCurrentFileInfo64(unzipper->Archive, info, name, sizeof(name), extra,
                                         sizeof(extra), NULL, 0);
    // UNZ_OK is 0, so a successful move leaves ErrorKind clear for the extraction that follows.
    unzipper->ErrorKind = result;
    if (result != UNZ_OK)
        return 0;
    unzipper->NameLength = (int32_t)info->size_filename;
    unzipper->EntryName = (char *)MEMORY_ALLOC(unzipper->NameLength + 1, MEMORY_HEAP);
    // One byte more than needed, so an entry without extra data still gets a real allocation.
    unzipper->ExtraAllocation = (int32_t)info->size_file_extra + 1;
    unzipper->ExtraLength = (int32_t)info->size_file_extra;
    unzipper->EntryExtra = (uint8_t *)MEMORY_ALLOC(unzipper->ExtraAllocation, MEMORY_HEAP);
    // The first read cut whatever did not fit the stack buffers, so both are read again at full
    // length. The record itself is complete already, hence the NULL.
    if (info->size_filename >= UNZIPPER_WORKSIZE || info->size_file_extra >= UNZIPPER_WORKSIZE) {
        unzipper->ErrorCode = unzGetCurrentFileInfo64(
            unzipper->Archive, NULL, unzipper->EntryName, (uLong)unzipper->NameLength + 1,
            unzipper->EntryExtra, (uLong)unzipper->ExtraLength, NULL, 0);
        if (unzipper->ErrorCode != UNZ_OK)
            return 0;
    } else {
        memcpy(unzipper->EntryName, name, (size_t)unzipper->NameLength);
        memcpy(unzipper->EntryExtra, extra, (size_t)unzipper->ExtraLength);
    }
    // minizip ends the name with a NUL only if the buffer has room beyond it, and the memcpy above
    // does not bring one, so it is written here.
    unzipper->EntryName[unzipper->NameLength] = 0;
    Unzipper_TakePasswordField(unzipper);
    unzipper->HasEntry = 1;
    return 1;
}

int Unzipper_FirstEntry(Unzipper *unzipper) {
    UNZIPPER_CHECK(unzipper);
    unzipper->EntryIndex = 0;
    return Unzipper_Move(unzipper, UNZIPPER_MOVE_FIRST);
}

// Ends by the count and not by minizip's result: with 3 entries and index 2, 2 + 1 >= 3 stops. At
// the end the entry is cleared and Unzipper_GetError gives 0, 0, while a failed move leaves its
// code in ErrorKind.
int Unzipper_NextEntry(Unzipper *unzipper) {
    UNZIPPER_CHECK(unzipper);
    if ((uint64_t)unzipper->EntryIndex + 1 >= unzipper->EntryCount) {
        Unzipper_ClearEntry(unzipper);
        return 0;
    }
    if (!Unzipper_Move(unzipper, UNZIPPER_MOVE_NEXT))
        return 0;
    unzipper->EntryIndex++;
    return 1;
}

// ASCII case ignored, '/' and '\' the same character.
static int Unzipper_NamesEqual(const char *a, const char *b) {
    for (;; a++, b++) {
        char x = *a == '\\' ? '/' : *a;
        char y = *b == '\\' ? '/' : *b;
        if (x >= 'A' && x <= 'Z')
            x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (char)(y - 'A' + 'a');
        if (x != y)
            return 0;
        if (x == 0)
            return 1;
    }
}

// Searches from the first entry, so among equal names the first wins, unless the current entry
// already matches. Without a match the scan runs off the end and no entry is current.
int Unzipper_LocateEntry(Unzipper *unzipper, const char *name) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_POINTER(name);
    // The current entry is read afresh instead of just kept, which puts ExtractState back to 0 so
    // that it can be extracted again.
    if (unzipper->HasEntry && Unzipper_NamesEqual(unzipper->EntryName, name))
        return Unzipper_Move(unzipper, UNZIPPER_MOVE_CURRENT);
    for (int found = Unzipper_FirstEntry(unzipper); found; found = Unzipper_NextEntry(unzipper))
        if (Unzipper_NamesEqual(unzipper->EntryName, name))
            return 1;
    return 0;
}

// The current entry's facts.

int Unzipper_GetEntryName(Unzipper *unzipper, char *out) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_OUT(out);
    UNZIPPER_CHECK_ENTRY(unzipper);
    String_Copy(out, unzipper->EntryName, UNZIPPER_NAMESIZE);
    return 1;
}

// The current entry's record, once the caller's arguments are checked.
static const unz_file_info64 *Unzipper_CurrentInfo(Unzipper *unzipper, const void *out) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_OUT(out);
    UNZIPPER_CHECK_ENTRY(unzipper);
    return &unzipper->EntryInfo;
}

// The inner call checks the arguments before its result is used, so time is not written ahead of
// the checks. The other getters below rely on the same order.
int Unzipper_GetEntryTime(Unzipper *unzipper, double *time) {
    return Time_ConvertFromDosDateTime(time,
                                       (uint32_t)Unzipper_CurrentInfo(unzipper, time)->dosDate);
}

int Unzipper_GetEntryCrc(Unzipper *unzipper, uint32_t *crc) {
    *crc = (uint32_t)Unzipper_CurrentInfo(unzipper, crc)->crc;
    return 1;
}

int Unzipper_GetEntryCompressedSize(Unzipper *unzipper, uint64_t *size) {
    *size = Unzipper_CurrentInfo(unzipper, size)->compressed_size;
    return 1;
}

int Unzipper_GetEntryUncompressedSize(Unzipper *unzipper, uint64_t *size) {
    *size = Unzipper_CurrentInfo(unzipper, size)->uncompressed_size;
    return 1;
}

int Unzipper_GetEntryMethod(Unzipper *unzipper, uint32_t *method) {
    *method = (uint32_t)Unzipper_CurrentInfo(unzipper, method)->compression_method;
    return 1;
}

// Settings.

int Unzipper_SetDestination(Unzipper *unzipper, const char *directory) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_POINTER(directory);
    // A cut destination names another folder: nothing is extracted then.
    unzipper->DestinationCut = String_Length(directory) >= UNZIPPER_DESTINATIONSIZE;
    String_Copy(unzipper->Destination, unzipper->DestinationCut ? "" : directory,
                sizeof(unzipper->Destination));
    return !unzipper->DestinationCut;
}

// Raw output is the entry's compressed data, still decrypted but neither inflated nor checked by
// CRC. Set it before the entry is opened, where the choice is made; nothing here turns it off
// again.
int Unzipper_SetRaw(Unzipper *unzipper) {
    UNZIPPER_CHECK(unzipper);
    unzipper->Raw = 1;
    return 1;
}

// With a sink, data goes to the function and no file or folder is made. Set it before the first
// Unzipper_ExtractStep of an entry, because the first step decides by it whether an output is
// opened.
int Unzipper_SetOutputSink(Unzipper *unzipper, UnzipperSinkFunction function, void *context) {
    UNZIPPER_CHECK(unzipper);
    unzipper->Sink = function;
    unzipper->SinkContext = context;
    return 1;
}

// Target paths.

// The destination, normalised with a trailing '/': the working directory
// when none is set.
static int Unzipper_GetBase(Unzipper *unzipper, char *out, int32_t capacity) {
    if (unzipper->DestinationCut)
        return 0;
    if (unzipper->Destination[0] != 0) {
        if (!Path_Expand(unzipper->Destination, out, capacity))
            return 0;
    } else if (!ArchiveOS_GetWorkingDirectory(out, capacity)) {
        return 0;
    }
    return Path_Normalize(out, capacity, 1, '/');
}

// Joins destination and entry name by text alone. Whether the result stays below the destination
// is not decided here but in Unzipper_PrepareTarget, so a caller must not write to this path on
// its own account.
int Unzipper_GetTargetPath(Unzipper *unzipper, char *out, int32_t capacity) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_OUT(out);
    UNZIPPER_CHECK_ENTRY(unzipper);
    out[0] = 0;
    const char *name = unzipper->EntryName;
    // Drops a drive prefix: "C:/a.txt" continues as "/a.txt" and lands under the base.
    if (strlen(name) >= 3 && name[1] == ':')
        name += 2;
    char base[UNZIPPER_DESTINATIONSIZE];
    if (!Unzipper_GetBase(unzipper, base, sizeof(base)))
        return 0;
    const size_t baseLength = strlen(base), nameLength = strlen(name);
    // The 1 is for the NUL: base "/out/" and name "a.txt" need 5 + 5 + 1 = 11 bytes.
    if (baseLength + nameLength + 1 > (size_t)capacity)
        return 0;
    memcpy(out, base, baseLength);
    memcpy(out + baseLength, name, nameLength + 1);
    if (!Path_Normalize(out, capacity, 0, '/')) {
        out[0] = 0;
        return 0;
    }
    return 1;
}

// 1 when path is base itself or lies below it (base ends with '/').
static int Unzipper_IsBelow(const char *path, const char *base) {
    const size_t length = strlen(base);
    // The second case is base without its final '/': "/data/out" against "/data/out/" has length 9
    // + 1 = 10 and matches. Resolved paths and normalised folder targets can come in that form.
    return strncmp(path, base, length) == 0 ||
           (strlen(path) + 1 == length && strncmp(path, base, length - 1) == 0);
}

// Where the nearest existing folder of path really leads must lie below
// where base really leads, so a link inside the destination cannot carry
// an entry elsewhere.
static int Unzipper_ResolvesBelow(const char *path, const char *base) {
    char realBase[UNZIPPER_FOLDERSIZE], real[UNZIPPER_FOLDERSIZE], probe[UNZIPPER_FOLDERSIZE];
    // One byte is held back for the '/' appended below. This fails when base does not exist, which
    // is why Unzipper_PrepareTarget creates it first.
    if (!ArchiveOS_RealPath(base, realBase, sizeof(realBase) - 1))
        return 0;
    String_Append(realBase, "/", sizeof(realBase));
    String_Copy(probe, path, sizeof(probe));
    // A path that does not resolve loses its last part until one does. For "/data/out/a/b" with
    // only "/data/out" present, the probes are a/b, then a, then "/data/out" itself. Reaching the
    // root or running out of slashes counts as a refusal.
    while (!ArchiveOS_RealPath(probe, real, sizeof(real))) {
        char *slash = strrchr(probe, '/');
        if (slash == NULL || slash == probe)
            return 0;
        *slash = 0;
    }
    return Unzipper_IsBelow(real, realBase);
}

// The entry's target, checked: below the destination by its text, no NUL
// in the name, and its folder (made when missing) really below it too.
// isFolder: the target is the folder to make.
static int Unzipper_PrepareTarget(Unzipper *unzipper, int isFolder) {
    char base[UNZIPPER_DESTINATIONSIZE];
    // The order matters: the name is tested for a NUL and for being empty first, then Target is
    // built, then compared with base. A file whose target is the base folder itself is refused as
    // well; for a folder entry that is fine.
    if ((int32_t)strlen(unzipper->EntryName) != unzipper->NameLength || unzipper->NameLength == 0 ||
        !Unzipper_GetBase(unzipper, base, sizeof(base)) ||
        !Unzipper_GetTargetPath(unzipper, unzipper->Target, PATH_CAPACITY) ||
        !Unzipper_IsBelow(unzipper->Target, base) ||
        (!isFolder && strlen(unzipper->Target) + 1 == strlen(base))) {
        Trace_Print(&unzipper->Trace, 0, "Refused entry outside the destination [%s]\n",
                    unzipper->EntryName);
        return 0;
    }
    char folder[UNZIPPER_FOLDERSIZE];
    String_Copy(folder, unzipper->Target, sizeof(folder));
    if (!isFolder)
        Path_RemoveFileName(folder);
    uint32_t error = 0;
    // The result is not tested here because Unzipper_ResolvesBelow fails on a base that is still
    // missing.
    File_CreateDirectoryTree(base, 0, 0, &error);
    // Checked before the missing levels are made and again after, so no
    // level is made through a link and none was swapped for one meanwhile.
    if (!Unzipper_ResolvesBelow(folder, base) || !File_CreateDirectoryTree(folder, 0, 0, &error) ||
        !Unzipper_ResolvesBelow(folder, base)) {
        Trace_Print(&unzipper->Trace, 0, "Refused entry through a link [%s]\n",
                    unzipper->EntryName);
        return 0;
    }
    return 1;
}

// Reading the entry.

static int Unzipper_OpenEntry(Unzipper *unzipper) {
    const unz_file_info64 *info = &unzipper->EntryInfo;
    int method = 0, level = 0;
    // The 1 asks for raw mode: minizip hands over the stored bytes without inflating them or
    // checking their CRC.
    int result = unzOpenCurrentFile3(unzipper->Archive, &method, &level, 1, NULL);
    if (result != UNZ_OK)
        return result;
    // Set before any other test, so each error return below still gets its unzCloseCurrentFile.
    unzipper->EntryOpen = 1;
    unzipper->Encrypted = (info->flag & UNZIPPER_FLAG_ENCRYPTED) != 0;
    unzipper->Inflating = info->compression_method == Z_DEFLATED && !unzipper->Raw;
    unzipper->InputEnded = 0;
    unzipper->StreamEnded = 0;
    unzipper->Produced = 0;
    unzipper->Crc = (uint32_t)crc32(0, NULL, 0);
    // Strong encryption is refused in every mode. An unknown compression method is refused only
    // when the data would have to be unpacked; raw output can pass it through.
    if ((info->flag & UNZIPPER_FLAG_STRONG) ||
        (!unzipper->Raw && info->compression_method != 0 && info->compression_method != Z_DEFLATED))
        return UNZ_BADZIPFILE;
    uint64_t payload = info->compressed_size;
    if (unzipper->Encrypted) {
        uint8_t header[ZIPCRYPT_HEADERSIZE];
        // The encryption header sits in front of the data and counts in the compressed size, so it
        // is read here and taken off payload.
        if (payload < ZIPCRYPT_HEADERSIZE ||
            unzReadCurrentFile(unzipper->Archive, header, sizeof(header)) != ZIPCRYPT_HEADERSIZE)
            return UNZ_BADZIPFILE;
        payload -= ZIPCRYPT_HEADERSIZE;
        char password[UNZIPPER_PASSWORDSIZE];
        if (unzipper->EntryPassword[0] != 0)
            String_Copy(password, unzipper->EntryPassword, sizeof(password));
        else
            Unzipper_GetDefaultPassword(password, sizeof(password));
        // The header's last byte repeats a known value to test the password: the top byte of the
        // CRC, or, when the CRC only follows in a descriptor, the high byte of the DOS time. A crc
        // of 0x12345678 gives 0x12; a dosDate of 0x5A216B40 gives 0x6B.
        const uint8_t check = (info->flag & UNZIPPER_FLAG_DESCRIPTOR)
                                  ? (uint8_t)(info->dosDate >> 8)
                                  : (uint8_t)(info->crc >> 24);
        // The header must go through these keys before any data, since decrypting it advances the
        // key state that the first data byte depends on.
        ZipCrypt_InitKeys(&unzipper->Keys, password);
        memset(password, 0, sizeof(password));
        if (!ZipCrypt_CheckHeader(&unzipper->Keys, header, check))
            return UNZIPPER_ERROR_PASSWORD;
    }
    // Raw output ends after the compressed bytes without the encryption header; otherwise the
    // declared uncompressed size is the limit.
    unzipper->OutputLimit = unzipper->Raw ? payload : info->uncompressed_size;
    if (unzipper->Inflating) {
        memset(&unzipper->Inflate, 0, sizeof(unzipper->Inflate));
        // Negative window bits mean a bare deflate stream, as zip stores it, with no zlib header
        // or checksum.
        if (inflateInit2(&unzipper->Inflate, -MAX_WBITS) != Z_OK)
            return UNZ_INTERNALERROR;
        unzipper->InflateReady = 1;
    }
    return UNZ_OK;
}

// Raw bytes of the entry, decrypted: *got 0 at its end; a negative result
// is the reader's failure.
static int Unzipper_ReadRaw(Unzipper *unzipper, uint8_t *buffer, uint32_t size, int32_t *got) {
    const int n = unzReadCurrentFile(unzipper->Archive, buffer, size);
    if (n < 0)
        return n;
    if (unzipper->Encrypted)
        ZipCrypt_Decrypt(&unzipper->Keys, buffer, (uint32_t)n);
    *got = n;
    return UNZ_OK;
}

// At the end of the entry: every declared byte came, and the CRC-32 of
// inflated or stored data matches.
static int Unzipper_CheckEnd(Unzipper *unzipper) {
    if (unzipper->Produced != unzipper->OutputLimit)
        return UNZIPPER_ERROR_CRC;
    if (!unzipper->Raw && unzipper->Crc != (uint32_t)unzipper->EntryInfo.crc)
        return UNZIPPER_ERROR_CRC;
    return 0;
}

// Up to size bytes of the entry's data: the count, 0 at its end, or a
// negative code. Never more than the entry declares.
static int Unzipper_ReadEntry(Unzipper *unzipper, uint8_t *buffer, uint32_t size) {
    // Cannot wrap below zero, because Produced never passes OutputLimit.
    const uint64_t room = unzipper->OutputLimit - unzipper->Produced;
    int32_t got = 0;
    int result;
    if (!unzipper->Inflating) {
        // One byte past the declared size tells a longer entry apart.
        const uint32_t want = room < size ? (uint32_t)room + 1 : size;
        if ((result = Unzipper_ReadRaw(unzipper, buffer, want, &got)) != UNZ_OK)
            return result;
        if ((uint64_t)got > room)
            return UNZIPPER_ERROR_CRC;
        if (got == 0)
            return Unzipper_CheckEnd(unzipper);
    } else {
        z_stream *stream = &unzipper->Inflate;
        // inflate may take input and give nothing yet, so it is repeated until bytes come out,
        // since a count of 0 is reserved for the end of the entry.
        while (got == 0) {
            if (unzipper->StreamEnded)
                return Unzipper_CheckEnd(unzipper);
            // Input is refilled only when zlib has used all of it; next_in keeps pointing into
            // Input between calls.
            if (stream->avail_in == 0 && !unzipper->InputEnded) {
                int32_t in = 0;
                if ((result = Unzipper_ReadRaw(unzipper, unzipper->Input, sizeof(unzipper->Input),
                                               &in)) != UNZ_OK)
                    return result;
                unzipper->InputEnded = in == 0;
                stream->next_in = unzipper->Input;
                stream->avail_in = (uInt)in;
            }
            stream->next_out = buffer;
            stream->avail_out = size;
            const int status = inflate(stream, Z_NO_FLUSH);
            got = (int32_t)(size - stream->avail_out);
            // The final bytes may arrive together with the end. They are returned now, and the
            // following call finds StreamEnded and runs Unzipper_CheckEnd.
            if (status == Z_STREAM_END)
                unzipper->StreamEnded = 1;
            else if (status == Z_BUF_ERROR && unzipper->InputEnded && got == 0)
                return Z_DATA_ERROR;  // the data stops before the stream does
            else if (status != Z_OK && status != Z_BUF_ERROR)
                return Z_DATA_ERROR;
        }
        // The surplus is already in buffer, but the negative result keeps the caller from
        // delivering any of this block.
        if ((uint64_t)got > room)
            return UNZIPPER_ERROR_CRC;
    }
    unzipper->Produced += (uint64_t)got;
    if (!unzipper->Raw)
        unzipper->Crc = (uint32_t)crc32(unzipper->Crc, buffer, (uInt)got);
    return got;
}

// Extraction.

static int Unzipper_Fail(Unzipper *unzipper, int32_t kind, int32_t code) {
    unzipper->ErrorKind = kind;
    if (code != 0)
        unzipper->ErrorCode = code;
    unzipper->ExtractState = 4;
    return 0;
}

static int Unzipper_StepStart(Unzipper *unzipper) {
    unzipper->BytesDone = 0;
    if (unzipper->EntryInfo.external_fa & UNZIPPER_DIRECTORYBIT) {
        // A sink has no use for a folder, so the entry ends without delivering anything.
        if (unzipper->Sink != NULL) {
            unzipper->ExtractState = 4;
            return 0;
        }
        if (!Unzipper_PrepareTarget(unzipper, 1)) {
            // Nothing is open yet, so this failure can go to state 6 without the close step.
            unzipper->ErrorKind = UNZIPPER_KIND_DIRECTORY;
            unzipper->ExtractState = 6;
            return 0;
        }
        unzipper->ExtractState = 4;
        return 0;
    }
    unzipper->ExtractState = unzipper->Sink != NULL ? 2 : 1;
    return 0;
}

static int Unzipper_StepOpenOutput(Unzipper *unzipper) {
    uint32_t error = 0;
    if (!Unzipper_PrepareTarget(unzipper, 0) ||
        !TempFile_CreateBeside(unzipper->Target, 0666, &unzipper->Output, &error)) {
        Trace_Print(&unzipper->Trace, 0, "Unable to open output [%s] [LE: %d]\n",
                    unzipper->EntryName, (int)error);
        return Unzipper_Fail(unzipper, UNZIPPER_KIND_OUTPUT, 0);
    }
    unzipper->ExtractState = 2;
    return 0;
}

static int Unzipper_StepOpenEntry(Unzipper *unzipper) {
    const int result = Unzipper_OpenEntry(unzipper);
    if (result != UNZ_OK)
        return Unzipper_Fail(unzipper, UNZIPPER_KIND_ENTRY, result);
    unzipper->ExtractState = 3;
    return 0;
}

// A sink may accept only part of the data, or none; what remains is offered again at the next
// step. The file path either takes everything or fails.
static int Unzipper_Deliver(Unzipper *unzipper, int32_t *accepted) {
    const uint8_t *data = unzipper->Buffer + unzipper->BufferOffset;
    if (unzipper->Sink != NULL)
        return unzipper->Sink(unzipper->SinkContext, data, unzipper->BufferFill, accepted);
    uint32_t error = 0;
    const SysFileBuffer part = {data, unzipper->BufferFill};
    if (!SysFile_Write(unzipper->Output.Handle, &part, 1, &error))
        return 0;
    *accepted = unzipper->BufferFill;
    return 1;
}

// One block per call: reads only when Buffer is empty, then delivers. If a sink takes 400 of 1000
// bytes, offset becomes 400 and fill 600, and the next step offers those 600 without reading.
static int Unzipper_StepCopy(Unzipper *unzipper) {
    if (unzipper->BufferFill == 0) {
        unzipper->BufferOffset = 0;
        const int n = Unzipper_ReadEntry(unzipper, unzipper->Buffer, UNZIPPER_BUFFERSIZE - 1);
        if (n < 0)
            return Unzipper_Fail(unzipper, UNZIPPER_KIND_READ, n);
        if (n == 0) {
            unzipper->ExtractState = 4;
            return 0;
        }
        unzipper->BufferFill = n;
    }
    int32_t accepted = 0;
    if (!Unzipper_Deliver(unzipper, &accepted))
        return Unzipper_Fail(unzipper, UNZIPPER_KIND_WRITE, 0);
    // The count comes from the sink, and a value outside 0 to BufferFill would move the offset out
    // of Buffer.
    CORE_CHECK(unzipper->BufferFill - accepted >= 0 && accepted >= 0,
               "Assertion failed (Unzipper->BufferUsed >= 0)\nBuffer overflow");
    unzipper->BufferOffset += accepted;
    unzipper->BufferFill -= accepted;
    unzipper->BytesDone += accepted;
    return 0;
}

// Gives the output the entry's time and puts it in place of the target.
static int Unzipper_CommitOutput(Unzipper *unzipper) {
    double time = 0;
    int64_t seconds = 0;
    uint32_t error = 0;
    if (Time_ConvertFromDosDateTime(&time, (uint32_t)unzipper->EntryInfo.dosDate) &&
        File_TimeToSeconds(time, &seconds, &error)) {
        const SysFileTime modified = {seconds, 0};
        SysFile_SetTimes(unzipper->Output.Handle, &modified, &modified, &error);
    }
    if (!TempFile_Commit(&unzipper->Output, unzipper->Target, TEMPFILE_REPLACE, &error, NULL)) {
        Trace_Print(&unzipper->Trace, 0, "Unable to put output in place [%s] [LE: %d]\n",
                    unzipper->Target, (int)error);
        return 0;
    }
    return 1;
}

// Both success and failure end here. The target is replaced only after the whole entry was read
// and passed Unzipper_CheckEnd; a commit that fails turns the result into a write error.
static int Unzipper_StepClose(Unzipper *unzipper) {
    Unzipper_CloseEntryReader(unzipper);
    int ok = unzipper->ErrorKind == 0 && unzipper->ErrorCode == 0;
    if (unzipper->Output.Exists) {
        if (ok && !Unzipper_CommitOutput(unzipper)) {
            unzipper->ErrorKind = UNZIPPER_KIND_WRITE;
            ok = 0;
        }
        Unzipper_DiscardOutput(unzipper);
    }
    unzipper->ExtractState = ok ? 5 : 6;
    return 0;
}

// Call repeatedly while it returns 0; each call does one small step. A return of 1 ends it: done
// is 1 after success and 0 after failure, with the reason in Unzipper_GetError. Further calls give
// the same answer until another move resets the state.
int Unzipper_ExtractStep(Unzipper *unzipper, int32_t *done) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_OUT(done);
    UNZIPPER_CHECK_ENTRY(unzipper);
    *done = 0;
    switch (unzipper->ExtractState) {
        case 0:
            return Unzipper_StepStart(unzipper);
        case 1:
            return Unzipper_StepOpenOutput(unzipper);
        case 2:
            return Unzipper_StepOpenEntry(unzipper);
        case 3:
            return Unzipper_StepCopy(unzipper);
        case 4:
            return Unzipper_StepClose(unzipper);
        case 5:
            *done = 1;
            return 1;
        default:
            return 1;
    }
}

int Unzipper_GetProgress(Unzipper *unzipper, float *percent) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_OUT(percent);
    *percent = 0;
    if (!unzipper->HasEntry || unzipper->BytesDone == 0)
        return 1;
    // The size must match what BytesDone counts: 512 bytes delivered of 2048 give 25. A declared
    // size of 0 leaves the result at 0 and avoids the division.
    const uint64_t size =
        unzipper->Raw ? unzipper->EntryInfo.compressed_size : unzipper->EntryInfo.uncompressed_size;
    if (size > 0)
        *percent = (float)(100.0 * (double)unzipper->BytesDone / (double)size);
    return 1;
}

// Read it before moving on, since the next move or close clears both values.
int Unzipper_GetError(Unzipper *unzipper, int32_t *kind, int32_t *code) {
    UNZIPPER_CHECK(unzipper);
    CLASS_CHECK_OUT(kind);
    CLASS_CHECK_OUT(code);
    *kind = unzipper->ErrorKind;
    *code = unzipper->ErrorCode;
    return 1;
}
