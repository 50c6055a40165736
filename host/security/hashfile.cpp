// hashfile.cpp - the stepped file digest (hashfile.h) on File and Hash.
#include "security/hashfile.h"

#include "core/text.h"
#include "platform/file.h"
#include "platform/filequery.h"
#include "security/secbase.h"

// Hashes one file in slices, so that a large file can be spread over many calls. HashFile_Start
// opens the path, records the size and clears the digest. Each HashFile_Process call then reads
// one slice into Buffer, feeds it to Hash and lowers Remaining, until it reaches zero or a read
// yields nothing. The open state of File is the only sign that a run is in progress, so the ending
// paths close it before they call the completion callback.
struct HashFile {
    ClassHeader Header;
    TraceContext Trace;  // "HashFile"
    char Path[HASHFILE_PATHSIZE];
    uint64_t FileSize;
    uint64_t Remaining;
    struct File *File;
    struct Hash *Hash;
    uint8_t Buffer[HASHFILE_STEPSIZE];
    uint32_t ErrorCode;
    void *StartUser;
    HashFileStartCallback StartFunction;
    void *CompleteUser;
    HashFileCompleteCallback CompleteFunction;
};

#define HASHFILE_CHECK(hf) SECURITY_CHECK(hf, HASHFILE_MAGIC)

static void HashFile_Print(HashFile *hf, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&hf->Trace, 0, format, arguments);
    va_end(arguments);
}

static void HashFile_Complete(HashFile *hf, int32_t result) {
    if (hf->CompleteFunction != NULL)
        hf->CompleteFunction(hf, hf->CompleteUser, result);
}

// Ends a run: the file closes before the owner hears of it, so the
// callback may start the next run.
static int HashFile_Finish(HashFile *hf, int32_t result) {
    File_Close(hf->File);
    HashFile_Complete(hf, result);
    return 1;
}

// Deleting in the middle of a run closes the file without calling the completion callback.
static int HashFile_Destroy(HashFile **handle, uint32_t memoryFlags) {
    CLASS_CHECK_POINTER(handle);
    HashFile *hf = *handle;
    HASHFILE_CHECK(hf);
    File_Close(hf->File);
    File_Delete(&hf->File);
    Hash_Delete(&hf->Hash);
    return Class_End(handle, sizeof(HashFile), memoryFlags, __FILE__, __LINE__);
}

int HashFile_Create(HashFile **out) {
    CLASS_CHECK_POINTER(out);
    HashFile *hf = (HashFile *)SECURITY_ALLOC(sizeof(HashFile));
    Class_Begin(hf, HASHFILE_MAGIC, (ClassDeleteFunctionEx)HashFile_Destroy);
    Trace_SetDefaults(&hf->Trace, "HashFile", hf);
    File_Create(&hf->File);
    Hash_Create(&hf->Hash);
    Hash_SetInterface(hf->Hash, &SHA1Interface);
    *out = hf;
    return 1;
}

int HashFile_Delete(HashFile **hf) {
    return HashFile_Destroy(hf, MEMORY_HEAP);
}

// Call this between runs: binding resets or replaces the digest, so bytes already hashed would be
// lost. NULL is refused, which keeps a record bound.
int HashFile_SetHashInterface(HashFile *hf, const HashInterface *hi) {
    HASHFILE_CHECK(hf);
    SECURITY_CHECK_POINTER(hi);
    return Hash_SetInterface(hf->Hash, hi);
}

// The path is used when a run starts; a change during a run takes effect at the next start.
int HashFile_SetPath(HashFile *hf, const char *path) {
    HASHFILE_CHECK(hf);
    SECURITY_CHECK_POINTER(path);
    String_Copy(hf->Path, path, sizeof(hf->Path));
    return 1;
}

int HashFile_GetPath(HashFile *hf, char *out, int32_t capacity) {
    HASHFILE_CHECK(hf);
    SECURITY_CHECK_POINTER(out);
    String_Copy(out, hf->Path, capacity);
    return 1;
}

int HashFile_SetStartCallback(HashFile *hf, void *user, HashFileStartCallback function) {
    HASHFILE_CHECK(hf);
    hf->StartUser = user;
    hf->StartFunction = function;
    return 1;
}

int HashFile_SetCompleteCallback(HashFile *hf, void *user, HashFileCompleteCallback function) {
    HASHFILE_CHECK(hf);
    hf->CompleteUser = user;
    hf->CompleteFunction = function;
    return 1;
}

int HashFile_Start(HashFile *hf) {
    HASHFILE_CHECK(hf);
    hf->ErrorCode = 0;
    if (File_IsOpen(hf->File)) {
        HashFile_Print(hf, "Already running.");
        return 1;
    }
    // ErrorCode stays 0 here, since no platform call has failed.
    if (hf->Path[0] == 0) {
        HashFile_Print(hf, "Path is empty.");
        HashFile_Complete(hf, 0);
        return 0;
    }
    int64_t size = 0;
    File_Reset(hf->File);
    // A negative size counts as a failed open, because the cast to uint64_t below would turn it
    // into a huge Remaining.
    int opened = File_Open(hf->File, hf->Path, FILE_READ | FILE_SHAREREAD) &&
                 File_GetStatSize(hf->File, &size) && size >= 0;
    // A folder opens here but has no bytes: it must not pass for an empty file.
    if (opened && File_IsDirectory(hf->Path)) {
        opened = 0;
        File_Reset(hf->File);
        hf->ErrorCode = HASHFILE_ERROR_ACCESS_DENIED;
    }
    if (!opened) {
        // The folder case has already set its own code, which must not be overwritten. The
        // platform error is fetched before the close, and the close comes before the callback, so
        // the callback finds no run in progress.
        if (hf->ErrorCode == 0)
            hf->ErrorCode = File_GetLastError(hf->File);
        File_Close(hf->File);
        HashFile_Print(hf, "Unable to open file (%s).", hf->Path);
        HashFile_Complete(hf, 0);
        return 0;
    }
    // A digest left by an earlier run (finished or failed) is never
    // continued: it would describe two inputs.
    Hash_Reset(hf->Hash);
    // The size is fixed here: bytes appended to the file later are not hashed.
    hf->FileSize = hf->Remaining = (uint64_t)size;
    if (hf->StartFunction != NULL)
        hf->StartFunction(hf, hf->StartUser);
    return 1;
}

int HashFile_Process(HashFile *hf) {
    HASHFILE_CHECK(hf);
    if (!File_IsOpen(hf->File))
        return 0;
    // A file of 150000 bytes takes three full reads of 65536, 65536 and 18928 bytes. An empty file
    // gives 0 and skips the read.
    int32_t want = hf->Remaining < HASHFILE_STEPSIZE ? (int32_t)hf->Remaining : HASHFILE_STEPSIZE;
    int32_t got = 0;
    if (want > 0 && !File_Read(hf->File, hf->Buffer, want, &got)) {
        // Bytes from a failed read are not hashed; zero also leads to the failing exit below.
        got = 0;
        hf->ErrorCode = File_GetLastError(hf->File);
        if (hf->ErrorCode == 0)
            hf->ErrorCode = HASHFILE_ERROR_HANDLE_EOF;  // the file shrank since the open
    }
    if (got > 0) {
        Hash_Process(hf->Hash, hf->Buffer, got, NULL);
        hf->Remaining -= (uint64_t)got;
    }
    // Tested before got, so an empty file, where got is also 0, finishes as a success on its first
    // step.
    if (hf->Remaining == 0) {
        Hash_Generate(hf->Hash);
        return HashFile_Finish(hf, 1);
    }
    // Bytes are still due but none came: the run ends here, or it would repeat the same step
    // forever. A short read that returned something just continues on the next call.
    if (got == 0)
        return HashFile_Finish(hf, 0);
    return 1;
}

int HashFile_GetDigestString(HashFile *hf, char *out, int32_t size) {
    HASHFILE_CHECK(hf);
    return Hash_GetDigestString(hf->Hash, out, size);
}

int HashFile_GetErrorCode(HashFile *hf, uint32_t *code) {
    HASHFILE_CHECK(hf);
    SECURITY_CHECK_POINTER(code);
    *code = hf->ErrorCode;
    return 1;
}

// Drops a run without calling the completion callback. The algorithm, both callbacks and ErrorCode
// are kept.
int HashFile_Reset(HashFile *hf) {
    HASHFILE_CHECK(hf);
    File_Close(hf->File);
    Hash_Reset(hf->Hash);
    hf->Path[0] = 0;
    hf->FileSize = hf->Remaining = 0;
    return 1;
}
