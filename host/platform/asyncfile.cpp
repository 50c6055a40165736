// asyncfile.cpp - asynchronous files on the worker pool: the issue step
// reads or writes at the request's offset on a worker (core/sysfile.h),
// then posts the completion step as a packet of its own.
#include "platform/asyncfile.h"

#include <string.h>

#include "platform/asyncfile-os.h"

#include "core/core.h"
#include "core/meterrw.h"
#include "core/text.h"
#include "platform/filesystem.h"
#include "platform/ioworker.h"
#include "platform/path.h"
#include "platform/platform.h"

// The descriptor, shared by the file and its requests; closed with the
// last reference.
struct AsyncFileHolder {
    int32_t Descriptor;
    int32_t References;  // atomic
    int32_t Closed;      // atomic; 1 once the owner closed the file
    int32_t Unbuffered;  // the descriptor bypasses the cache: transfers must be aligned
    int32_t Buffered;    // atomic; the cached twin for unaligned transfers, made on first need
};

struct AsyncFile {
    ClassHeader Header;
    AsyncFileHolder *Holder;  // NULL: closed
    MeterRW *Meter;           // read and write meters of this file
    int32_t PendingReads;     // atomic
    int32_t PendingWrites;    // atomic
    char Path[FILE_PATHSIZE];
    AsyncFileTree *Tree;       // held while a file opened beneath it is open
    char Name[FILE_PATHSIZE];  // the file's name in Tree
    int32_t RetryCount;
    uint32_t OpenFlags;
    int32_t CreateDirectories;
};

struct AsyncFileRequest {
    IOWorkerPacket Packet;  // first: its overlapped record starts the request
    uint32_t OffsetLow, OffsetHigh;
    uint32_t Error;
    uint32_t Size;
    uint32_t Transferred;
    void *Context;
    AsyncFileCallback Callback;
    void *Buffer;
    uint32_t IsWrite;
    AsyncFileHolder *Holder;
    void *SystemPin;  // set while the system operation holds a file reference
};

struct AsyncFileGlobal {
    ClassHeader Header;
    int32_t LiveCount;  // atomic
};

static AsyncFileGlobal *GlobalAsyncFile = NULL;

#define ASYNCFILE_CHECK(f) CLASS_CHECK(f, ASYNCFILE_MAGIC)

void *Class_RetainAndReturn(void *object, void *request) {
    Class_Retain(object);
    return request;
}

int Class_ReleaseAndClear(void *object, void *slot) {
    void *handle = object;
    Class_Release(&handle);
    if (slot != NULL)
        *(void **)slot = NULL;
    return 1;
}

static void AsyncFileHolder_Release(AsyncFileHolder **slot) {
    AsyncFileHolder *holder = *slot;
    *slot = NULL;
    if (holder == NULL)
        return;
    if (__atomic_sub_fetch(&holder->References, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    SysFile_Close(&holder->Descriptor);
    SysFile_Close(&holder->Buffered);
    MEMORY_FREE(holder, sizeof(AsyncFileHolder), MEMORY_HEAP);
}

int AsyncFile_Initialize(void) {
    CORE_ASSERT(GlobalAsyncFile == NULL, "AsyncFile already initialized");
    GlobalAsyncFile = (AsyncFileGlobal *)MEMORY_ALLOC(sizeof(AsyncFileGlobal), MEMORY_HEAP);
    GlobalAsyncFile->Header.Magic = ASYNCFILEGLOBAL_MAGIC;
    return 1;
}

int AsyncFile_Deinitialize(void) {
    AsyncFileGlobal *g = GlobalAsyncFile;
    CLASS_CHECK(g, ASYNCFILEGLOBAL_MAGIC);
    AsyncFileTree_StopSyncAhead();
    int32_t live = __atomic_load_n(&g->LiveCount, __ATOMIC_ACQUIRE);
    if (live != 0)
        Debug_Printf("AsyncFile objects still alive at shutdown (%d)\n", (int)live);
    GlobalAsyncFile = NULL;
    g->Header.Magic = 0;
    MEMORY_FREE(g, sizeof(AsyncFileGlobal), MEMORY_HEAP);
    return 1;
}

int32_t AsyncFile_GetLiveCount(void) {
    AsyncFileGlobal *g = GlobalAsyncFile;
    return g != NULL ? __atomic_load_n(&g->LiveCount, __ATOMIC_ACQUIRE) : 0;
}

// Called through ClassDeleteFunctionEx, so typed exactly as it.
static int AsyncFile_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, ASYNCFILE_MAGIC);
    AsyncFile *file = (AsyncFile *)*handle;
    AsyncFile_Close(file);
    MeterRW_Delete(&file->Meter);
    AsyncFileGlobal *g = GlobalAsyncFile;
    if (g != NULL)
        __atomic_sub_fetch(&g->LiveCount, 1, __ATOMIC_ACQ_REL);
    return Class_End(handle, sizeof(AsyncFile), memoryFlags, __FILE__, __LINE__);
}

int AsyncFile_Create(AsyncFile **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    AsyncFileGlobal *g = GlobalAsyncFile;
    CORE_ASSERT(g != NULL, "AsyncFile used before AsyncFile_Initialize");
    AsyncFile *file = (AsyncFile *)MEMORY_ALLOC(sizeof(AsyncFile), MEMORY_HEAP);
    Class_Begin(file, ASYNCFILE_MAGIC, AsyncFile_Destroy);
    file->RetryCount = FILE_DEFAULTRETRIES;
    file->CreateDirectories = 1;
    MeterRW_Create(&file->Meter);
    __atomic_add_fetch(&g->LiveCount, 1, __ATOMIC_ACQ_REL);
    *out = file;
    return 1;
}

int AsyncFile_Delete(AsyncFile **file) {
    CLASS_CHECK_HANDLE(file, ASYNCFILE_MAGIC);
    Class_Release(file);
    return 1;
}

// Makes the open descriptor the file's.
static int AsyncFile_Adopt(AsyncFile *file, int32_t fd) {
    AsyncFileHolder *holder = (AsyncFileHolder *)MEMORY_ALLOC(sizeof(AsyncFileHolder), MEMORY_HEAP);
    memset(holder, 0, sizeof(*holder));
    holder->Descriptor = fd;
    holder->Buffered = SYSFILE_NONE;
    holder->References = 1;  // the file's own
    holder->Unbuffered = AsyncFileOS_IsUnbuffered(fd);
    file->Holder = holder;
    IOWorker_AddHandle(fd, file);  // a regular file is only recorded
    return 1;
}

// The SYSFILE_* how of an AsyncFile open.
static uint32_t AsyncFile_CreateHow(uint32_t flags) {
    uint32_t how = SysFile_GetCreateHow(flags);
    if ((flags & (FILE_READ | FILE_WRITE)) == FILE_WRITE)
        how |= SYSFILE_EMPTY;  // write alone: always a new, empty file
    return how;
}

int AsyncFile_Open(AsyncFile *file, const char *path, uint32_t flags, uint32_t *osError) {
    ASYNCFILE_CHECK(file);
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(osError);
    *osError = 0;
    CORE_ASSERT(file->Holder == NULL, "Previous file [%s] must be closed before opening [%s]\n",
                file->Path, path);
    uint32_t how = AsyncFile_CreateHow(flags);
    uint32_t mode = SysFile_GetSystemFlags(flags, how);  // for the log line
    file->OpenFlags = flags;
    int32_t fd = SYSFILE_NONE;
    if (!Path_Expand(path, file->Path, FILE_PATHSIZE) ||
        !Path_Normalize(file->Path, FILE_PATHSIZE, 0, '/')) {
        String_Copy(file->Path, path, FILE_PATHSIZE);
        *osError = PLATFORM_ERROR_FILENAME_EXCED_RANGE;  // a cut path would name another file
        Platform_SetLastError(*osError);
    } else {
        SysFileRetry retry = {file->RetryCount, ASYNCFILE_RETRYSLEEPMS, NULL,
                              file->CreateDirectories ? File_CreateFoldersOf : NULL, file};
        if (SysFile_OpenRetrying(file->Path, flags, how, &retry, &fd, NULL, osError))
            return AsyncFile_Adopt(file, fd);
    }
    if (!((flags & FILE_QUIETMISSING) && Platform_IsErrorMissing(*osError)))
        Debug_Printf("Unable to open file [%s][%.8X](%d : %.8X)\n", file->Path, (unsigned)mode,
                     (int)*osError, (unsigned)*osError);
    return 0;
}

int AsyncFile_OpenBeneath(AsyncFile *file, AsyncFileTree *tree, const char *name, uint32_t flags,
                          uint32_t *osError) {
    ASYNCFILE_CHECK(file);
    CLASS_CHECK(tree, ASYNCFILETREE_MAGIC);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(osError);
    *osError = 0;
    CORE_ASSERT(file->Holder == NULL, "Previous file [%s] must be closed before opening [%s]\n",
                file->Path, name);
    uint32_t how = AsyncFile_CreateHow(flags);
    file->OpenFlags = flags;
    char root[FILE_PATHSIZE];
    AsyncFileTree_GetRoot(tree, root, FILE_PATHSIZE);
    String_Print(file->Path, FILE_PATHSIZE, "%s/%s", root, name);  // for log lines
    if (String_Copy(file->Name, name, FILE_PATHSIZE) >= FILE_PATHSIZE - 1) {
        *osError = PLATFORM_ERROR_FILENAME_EXCED_RANGE;
        Platform_SetLastError(*osError);
        Debug_Printf("Unable to open file [%s] beneath [%s](%d)\n", name, root, (int)*osError);
        return 0;
    }
    int32_t fd = SYSFILE_NONE;
    int madeFolders = !file->CreateDirectories || !(how & SYSFILE_CREATE);
    for (int32_t attempt = 0;; attempt++) {
        if (AsyncFileTree_OpenFile(tree, name, flags, how, &fd, osError)) {
            file->Tree = (AsyncFileTree *)Class_Retain(tree);
            return AsyncFile_Adopt(file, fd);
        }
        if (Platform_IsErrorMissing(*osError) && !madeFolders && strchr(name, '/') != NULL) {
            // The folders of a new file are made beneath the tree as well.
            char folder[FILE_PATHSIZE];
            String_Copy(folder, name, FILE_PATHSIZE);
            *strrchr(folder, '/') = 0;
            uint32_t ignored = 0;
            AsyncFileTree_CreateFolders(tree, folder, &ignored);
            madeFolders = 1;
            continue;
        }
        // Locked (a running program, say): another program may let go soon.
        if (!Platform_IsErrorLocked(*osError) || attempt + 1 >= file->RetryCount)
            break;
        Platform_Sleep(ASYNCFILE_RETRYSLEEPMS);
    }
    if (!((flags & FILE_QUIETMISSING) && Platform_IsErrorMissing(*osError)))
        Debug_Printf("Unable to open file [%s] beneath [%s](%d : %.8X)\n", name, root,
                     (int)*osError, (unsigned)*osError);
    return 0;
}

// On the stack: most calls compare a file's share of one piece, and a
// heap block of this size is a fresh mapping, faulted in page by page.
#define ASYNCFILE_COMPARECHUNK (64 * 1024)

int AsyncFileTree_HoldsBytes(AsyncFileTree *tree, const char *name, int64_t offset,
                             const void *data, uint32_t size, int32_t *equal, uint32_t *osError) {
    CLASS_CHECK(tree, ASYNCFILETREE_MAGIC);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_OUT(equal);
    CLASS_CHECK_POINTER(osError);
    *equal = 0;
    *osError = 0;
    int32_t fd = SYSFILE_NONE;
    if (!AsyncFileTree_OpenFile(tree, name, FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING, 0, &fd,
                                osError))
        return 0;
    uint8_t read[ASYNCFILE_COMPARECHUNK];
    const uint32_t chunk = ASYNCFILE_COMPARECHUNK;
    const uint8_t *expected = (const uint8_t *)data;
    int ok = 1, same = 1;
    for (uint32_t done = 0; done < size && same;) {
        uint32_t want = size - done < chunk ? size - done : chunk, got = 0;
        ok = SysFile_ReadAt(fd, read, want, offset + done, &got, osError);
        if (!ok)
            break;
        // A file that ends first does not hold them.
        same = got == want && memcmp(read, expected + done, want) == 0;
        done += want;
    }
    SysFile_Close(&fd);
    if (!ok)
        return 0;
    *equal = same;
    return 1;
}

int AsyncFile_Close(AsyncFile *file) {
    ASYNCFILE_CHECK(file);
    AsyncFileHolder *holder = file->Holder;
    if (holder == NULL)
        return 1;
    file->Holder = NULL;
    if (file->Tree != NULL)
        AsyncFileTree_Delete(&file->Tree);
    IOWorker_RemoveHandle(holder->Descriptor);
    __atomic_store_n(&holder->Closed, 1, __ATOMIC_RELEASE);
    AsyncFileHolder_Release(&holder);  // the real close waits for the last request
    return 1;
}

int AsyncFile_IsOpen(AsyncFile *file) {
    ASYNCFILE_CHECK(file);
    return file->Holder != NULL;
}

static void AsyncFile_IssueStep(AsyncFile *file, AsyncFileRequest *request);
static void AsyncFile_CompletionStep(AsyncFile *file, AsyncFileRequest *request);

// The pool runs a request's one packet: the transfer, then its completion.
static int AsyncFile_Dispatch(void *key, IOWorkerPacket *packet) {
    AsyncFile_IssueStep((AsyncFile *)key, (AsyncFileRequest *)packet);
    return 1;
}

static int AsyncFile_Queue(AsyncFile *file, void *buffer, int64_t offset, uint32_t size,
                           void *context, AsyncFileCallback callback, uint32_t isWrite) {
    ASYNCFILE_CHECK(file);
    CORE_ASSERT(file->Holder != NULL, "Attempted to use an invalid handle");
    __atomic_add_fetch(isWrite ? &file->PendingWrites : &file->PendingReads, 1, __ATOMIC_ACQ_REL);
    AsyncFileRequest *request =
        (AsyncFileRequest *)MEMORY_ALLOC(sizeof(AsyncFileRequest), MEMORY_POOL);
    memset(request, 0, sizeof(*request));
    request->Packet.Completion = AsyncFile_Dispatch;
    request->OffsetLow = (uint32_t)((uint64_t)offset & 0xffffffffu);
    request->OffsetHigh = (uint32_t)((uint64_t)offset >> 32);
    request->Size = size;
    request->Context = context;
    request->Callback = callback;
    request->Buffer = buffer;
    request->IsWrite = isWrite;
    request->Holder = file->Holder;
    __atomic_add_fetch(&request->Holder->References, 1, __ATOMIC_ACQ_REL);
    Class_Retain(file);  // the queued request's reference, given back by the issue step
    return IOWorker_Post(NULL, file, &request->Packet);
}

int AsyncFile_Read(AsyncFile *file, void *buffer, int64_t offset, uint32_t size, void *context,
                   AsyncFileCallback callback) {
    return AsyncFile_Queue(file, buffer, offset, size, context, callback, 0);
}

int AsyncFile_Write(AsyncFile *file, const void *buffer, int64_t offset, uint32_t size,
                    void *context, AsyncFileCallback callback) {
    // Recorded when queued: the file's completion (a rename, a time) records
    // again once its writes are done.
    if (file->Tree != NULL) {
        AsyncFileTree_MarkChanged(file->Tree);
        AsyncFileTree_NoteWritten(size);
    }
    return AsyncFile_Queue(file, (void *)buffer, offset, size, context, callback, 1);
}

// The descriptor for one transfer: an unaligned one on an uncached file
// goes through the cached twin (made once, the first that is made wins)
// rather than failing with EINVAL. SYSFILE_NONE with *status set when the
// twin cannot be made.
static int32_t AsyncFile_TransferDescriptor(AsyncFileHolder *holder, const void *buffer,
                                            int64_t offset, uint32_t size, uint32_t *status) {
    if (!holder->Unbuffered)
        return holder->Descriptor;
    const uint64_t align = AsyncFileOS_GetAlignment();
    if ((((uint64_t)(uintptr_t)buffer | (uint64_t)offset | size) & (align - 1)) == 0)
        return holder->Descriptor;
    int32_t twin = __atomic_load_n(&holder->Buffered, __ATOMIC_ACQUIRE);
    if (twin != SYSFILE_NONE)
        return twin;
    if (!AsyncFileOS_OpenBuffered(holder->Descriptor, &twin, status))
        return SYSFILE_NONE;
    int32_t none = SYSFILE_NONE;
    if (!__atomic_compare_exchange_n(&holder->Buffered, &none, twin, 0, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        SysFile_Close(&twin);  // another worker's twin is in place
        return none;
    }
    return twin;
}

// Reads until done or the end of the file, or writes every byte; *status
// is the Win32 code. Returns the bytes moved (a failed write moved none
// that count).
static uint32_t AsyncFile_Transfer(AsyncFileRequest *request, uint32_t *status) {
    int64_t offset = (int64_t)(((uint64_t)request->OffsetHigh << 32) | request->OffsetLow);
    int32_t fd = AsyncFile_TransferDescriptor(request->Holder, request->Buffer, offset,
                                              request->Size, status);
    if (fd == SYSFILE_NONE)
        return 0;
    if (request->IsWrite)
        return SysFile_WriteAt(fd, request->Buffer, request->Size, offset, status) ? request->Size
                                                                                   : 0;
    uint32_t read = 0;
    SysFile_ReadAt(fd, request->Buffer, request->Size, offset, &read, status);
    return read;
}

static void AsyncFile_IssueStep(AsyncFile *file, AsyncFileRequest *request) {
    request->SystemPin = Class_RetainAndReturn(file, request);
    request->Packet.Overlapped.Bytes = 0;
    request->Packet.Overlapped.OffsetLow = request->OffsetLow;
    request->Packet.Overlapped.OffsetHigh = request->OffsetHigh;
    uint32_t status = 0, bytes = 0;
    if (__atomic_load_n(&request->Holder->Closed, __ATOMIC_ACQUIRE)) {
        status = PLATFORM_ERROR_INVALID_HANDLE;
    } else {
        bytes = AsyncFile_Transfer(request, &status);
        if (status != 0)
            Debug_Printf(request->IsWrite ? "Failed on async file write [%s] %d (%d)\n"
                                          : "Failed on async file read [%s] %d (%d)\n",
                         file->Path, (int)request->Size, (int)status);
    }
    // The completion runs here, on the worker that did the transfer: the
    // same thread a port would most likely hand it to, without waking
    // another for it.
    request->Packet.Overlapped.Status = status;
    request->Packet.Overlapped.Bytes = bytes;
    AsyncFile *queued = file;
    AsyncFile_CompletionStep(file, request);
    Class_Release(&queued);  // the reference taken when the request was queued
}

static void AsyncFile_CompletionStep(AsyncFile *file, AsyncFileRequest *request) {
    Class_Retain(file);  // for this step
    uint32_t bytes = request->Packet.Overlapped.Bytes;
    uint32_t status = request->Packet.Overlapped.Status;
    int closed = __atomic_load_n(&request->Holder->Closed, __ATOMIC_ACQUIRE);
    if (closed) {
        request->Error = PLATFORM_ERROR_INVALID_HANDLE;
    } else if (!request->IsWrite) {
        if (bytes > 0)
            request->Transferred = bytes;
        else if (status != 0 && status != IOWORKER_ERROR_HANDLE_EOF)
            request->Error = status;
    } else if (bytes == request->Size && status == 0) {
        request->Transferred = bytes;
    } else {
        // Only a complete write reports its bytes; a failure is never "0, 0".
        request->Error = status != 0 ? status : PLATFORM_ERROR_DISK_FULL;
    }
    // Counted before anyone hears of the transfer: what the callback sets
    // going may read the meters at once.
    if (request->IsWrite)
        MeterRW_AddWrite(file->Meter, (int64_t)request->Transferred);
    else
        MeterRW_AddRead(file->Meter, (int64_t)request->Transferred);
    if (request->Callback != NULL)
        request->Callback(file, request->Context, request->OffsetLow, request->OffsetHigh,
                          request->Buffer, request->Transferred, request->Error);
    uint32_t isWrite = request->IsWrite;
    AsyncFileHolder_Release(&request->Holder);
    void *pin = request->SystemPin;
    MEMORY_FREE(request, sizeof(AsyncFileRequest), MEMORY_POOL);
    __atomic_sub_fetch(isWrite ? &file->PendingWrites : &file->PendingReads, 1, __ATOMIC_ACQ_REL);
    AsyncFile *step = file;
    Class_ReleaseAndClear(file, &pin);  // the system operation's reference
    Class_Release(&step);               // this step's; may delete the file
}

int AsyncFile_HasPendingReads(AsyncFile *file) {
    ASYNCFILE_CHECK(file);
    return __atomic_load_n(&file->PendingReads, __ATOMIC_ACQUIRE) > 0;
}

int32_t AsyncFile_GetPendingReads(AsyncFile *file) {
    ASYNCFILE_CHECK(file);
    return __atomic_load_n(&file->PendingReads, __ATOMIC_ACQUIRE);
}

int32_t AsyncFile_GetPendingWrites(AsyncFile *file) {
    ASYNCFILE_CHECK(file);
    return __atomic_load_n(&file->PendingWrites, __ATOMIC_ACQUIRE);
}

// The descriptor of an open file; 0 with error 6 when closed.
static int AsyncFile_Descriptor(AsyncFile *file, uint32_t *osError, int32_t *fd) {
    ASYNCFILE_CHECK(file);
    CLASS_CHECK_POINTER(osError);
    *osError = 0;
    if (file->Holder == NULL) {
        *osError = PLATFORM_ERROR_INVALID_HANDLE;
        Platform_SetLastError(*osError);
        return 0;
    }
    *fd = file->Holder->Descriptor;
    return 1;
}

int AsyncFile_SeekToEnd(AsyncFile *file, uint32_t *osError) {
    int32_t fd;
    if (!AsyncFile_Descriptor(file, osError, &fd))
        return 0;
    return SysFile_Seek(fd, 0, 2, NULL, osError);
}

// The status of the open file.
static int AsyncFile_GetStatus(AsyncFile *file, SysFileInfo *info, uint32_t *osError) {
    int32_t fd;
    return AsyncFile_Descriptor(file, osError, &fd) && SysFile_GetInfo(fd, info, osError);
}

int AsyncFile_GetSize(AsyncFile *file, int64_t *size, uint32_t *osError) {
    CLASS_CHECK_POINTER(size);
    *size = 0;
    SysFileInfo info;
    if (!AsyncFile_GetStatus(file, &info, osError))
        return 0;
    *size = info.Size;
    return 1;
}

int AsyncFile_SetSize(AsyncFile *file, uint32_t *osError, int64_t size) {
    int32_t fd;
    if (!AsyncFile_Descriptor(file, osError, &fd))
        return 0;
    return SysFile_SetSize(fd, size, osError);
}

int AsyncFile_GetModifiedTime(AsyncFile *file, double *time, uint32_t *osError) {
    CLASS_CHECK_POINTER(time);
    *time = 0;
    SysFileInfo info;
    return AsyncFile_GetStatus(file, &info, osError) &&
           File_TimeFromSeconds(info.Modified.Seconds, time, osError);
}

int AsyncFile_SetModifiedTime(AsyncFile *file, uint32_t *osError, double time) {
    int32_t fd;
    if (!AsyncFile_Descriptor(file, osError, &fd))
        return 0;
    SysFileTime modified = {0, 0};
    if (!File_TimeToSeconds(time, &modified.Seconds, osError))
        return 0;
    return SysFile_SetTimes(fd, NULL, &modified, osError);
}

int AsyncFile_GetModifiedTimeExact(AsyncFile *file, SysFileTime *time, uint32_t *osError) {
    CLASS_CHECK_POINTER(time);
    time->Seconds = 0;
    time->Nanoseconds = 0;
    SysFileInfo info;
    if (!AsyncFile_GetStatus(file, &info, osError))
        return 0;
    *time = info.Modified;
    return 1;
}

int AsyncFile_SetModifiedTimeExact(AsyncFile *file, const SysFileTime *time, uint32_t *osError) {
    CLASS_CHECK_POINTER(time);
    int32_t fd;
    if (!AsyncFile_Descriptor(file, osError, &fd))
        return 0;
    if (time->Nanoseconds < 0 || time->Nanoseconds > 999999999) {
        *osError = PLATFORM_ERROR_INVALID_PARAMETER;
        Platform_SetLastError(*osError);
        return 0;
    }
    return SysFile_SetTimes(fd, NULL, time, osError);
}

// Stores the last error of a failed file-system call and logs it.
static int AsyncFile_QueryFailed(AsyncFile *file, const char *operation, uint32_t *osError) {
    *osError = Platform_GetLastError();
    if (*osError == 0) {
        *osError = PLATFORM_ERROR_GEN_FAILURE;  // a failure never reads as "no error"
        Platform_SetLastError(*osError);
    }
    Debug_Printf("%s(%s) failed [LE: %d]\n", operation, file->Path, (int32_t)*osError);
    return 0;
}

int AsyncFile_GetAttributes(AsyncFile *file, uint32_t *attributes, uint32_t *osError) {
    CLASS_CHECK_POINTER(attributes);
    *attributes = 0;
    int32_t fd;
    if (!AsyncFile_Descriptor(file, osError, &fd))
        return 0;
    // The descriptor answers for the file; the path only names it.
    if (!Platform_GetFileAttributes(fd, file->Path, attributes))
        return AsyncFile_QueryFailed(file, "AsyncFile_GetAttributes", osError);
    return 1;
}

int AsyncFile_SetAttributes(AsyncFile *file, uint32_t attributes, uint32_t *osError) {
    int32_t fd;
    if (!AsyncFile_Descriptor(file, osError, &fd))
        return 0;
    if (!Platform_SetFileAttributes(fd, file->Path, attributes))
        return AsyncFile_QueryFailed(file, "AsyncFile_SetAttributes", osError);
    return 1;
}

int AsyncFile_Move(AsyncFile *file, const char *newPath, uint32_t *osError) {
    CLASS_CHECK_POINTER(newPath);
    int32_t fd;
    if (!AsyncFile_Descriptor(file, osError, &fd))
        return 0;
    if (file->Tree != NULL) {
        if (!AsyncFileTree_MoveFile(file->Tree, fd, file->Name, newPath, osError)) {
            Debug_Printf("AsyncFile_Move(%s) to (%s) failed [LE: %d]\n", file->Path, newPath,
                         (int32_t)*osError);
            return 0;
        }
        char root[FILE_PATHSIZE];
        AsyncFileTree_GetRoot(file->Tree, root, FILE_PATHSIZE);
        String_Copy(file->Name, newPath, FILE_PATHSIZE);
        String_Print(file->Path, FILE_PATHSIZE, "%s/%s", root, newPath);
        return 1;
    }
    char target[FILE_PATHSIZE];
    if (!Path_Expand(newPath, target, FILE_PATHSIZE) ||
        !Path_Normalize(target, FILE_PATHSIZE, 0, '/')) {
        *osError = PLATFORM_ERROR_FILENAME_EXCED_RANGE;
        Platform_SetLastError(*osError);
        return 0;
    }
    // Written through, as the move promises: the data before the new name
    // (a crash must not leave that name on a short file), then the entries
    // of both folders (one when they are the same), or a crash could bring
    // back the old name or lose the new one.
    uint32_t error = 0;
    if (!SysFile_Sync(fd, &error))
        Debug_Printf("AsyncFile_Move(%s) sync failed [LE: %d]\n", target, (int32_t)error);
    if (!Platform_MoveFile(0, file->Path, target, PLATFORM_MOVE_REPLACE)) {
        *osError = Platform_GetLastError();
        return 0;
    }
    const char *from = strrchr(file->Path, '/'), *to = strrchr(target, '/');
    const int sameFolder = from != NULL && to != NULL && from - file->Path == to - target &&
                           memcmp(file->Path, target, (size_t)(from - file->Path)) == 0;
    if (!SysFile_SyncFolderOf(target, &error) ||
        (!sameFolder && !SysFile_SyncFolderOf(file->Path, &error)))
        Debug_Printf("AsyncFile_Move(%s) folder sync failed [LE: %d]\n", target, (int32_t)error);
    String_Copy(file->Path, target, (int32_t)sizeof(file->Path));
    return 1;
}

int AsyncFile_GetOpenFlags(AsyncFile *file, uint32_t *flags) {
    ASYNCFILE_CHECK(file);
    CLASS_CHECK_POINTER(flags);
    *flags = file->OpenFlags;
    return 1;
}

int AsyncFile_GetPath(AsyncFile *file, char *out, int32_t capacity) {
    ASYNCFILE_CHECK(file);
    CLASS_CHECK_POINTER(out);
    if (capacity < 1)
        return 0;
    String_Copy(out, file->Path, capacity);
    return 1;
}

int AsyncFile_DisableOpenRetries(AsyncFile *file) {
    ASYNCFILE_CHECK(file);
    file->RetryCount = 1;
    return 1;
}

int AsyncFile_GetMeter(AsyncFile *file, MeterRW **meter) {
    ASYNCFILE_CHECK(file);
    CLASS_CHECK_POINTER(meter);
    *meter = file->Meter;
    return file->Meter != NULL;
}
