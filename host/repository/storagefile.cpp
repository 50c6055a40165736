// storagefile.cpp - the file storage (see storagefile.h): its settings, the
// open-file table with its handles and references, reads and writes of
// segments; completing and erasing are in storagefile-complete.cpp.
#include "repository/storagefile.h"

#include <string.h>

#include "core/errors.h"
#include "core/system.h"
#include "core/text.h"
#include "core/ticks.h"
#include "platform/dirlist.h"
#include "platform/filesystem.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "repository/storagefile-private.h"
#include "repository/storagefilepiece.h"
#include "repository/storagerequest-private.h"
#include "runtime/eventqueue.h"

#define STORAGEFILE_CHECK(f) CLASS_CHECK(f, STORAGEFILE_MAGIC)

// ---------------------------------------------------------------------------
// Instance

static void StorageFile_CreatePool(Pool **pool, uint32_t memberSize) {
    Pool_Create(pool, __FILE__, __LINE__);
    Pool_SetMemberSize(*pool, memberSize);
    Pool_SetChunkSize(*pool, STORAGEFILE_POOLCHUNK);
}

static int StorageFile_CreateInstance(void **impl) {
    CLASS_CHECK_OUT(impl);
    StorageFile *file = (StorageFile *)MEMORY_ALLOC(sizeof(StorageFile), MEMORY_HEAP);
    memset(file, 0, sizeof *file);
    file->Class.Magic = STORAGEFILE_MAGIC;
    Trace_SetDefaults(&file->Trace, "StorageFile", file);
    StorageFile_CreatePool(&file->HandlePool, sizeof(StorageFileHandle));
    StorageFile_CreatePool(&file->RefPool, sizeof(StorageFileRef));
    HashTable_Create(&file->OpenFiles);  // names compared exactly, as the file system does
    CriticalSection_Create(&file->Lock);
    uint32_t page = 0;
    file->PageSize = Platform_GetPageSize(&page) && page > 0 ? (int32_t)page : 4096;
    file->ExtraFlags = FILE_NOBUFFER;
    file->SelfLockSeconds = STORAGEFILE_SELFLOCKSECONDS;
    *impl = file;
    return 1;
}

// Closes and frees the handle; its references must be gone. Lock held.
static void StorageFile_FreeHandle(StorageFile *file, StorageFileHandle *handle, int listed) {
    if (listed)
        HashTable_Remove(file->OpenFiles, handle->Name);
    if (AsyncFile_IsOpen(handle->File))
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Close (%s)", handle->Name);
    AsyncFile_Close(handle->File);
    AsyncFile_Delete(&handle->File);
    // The worker that queued the last transfer may still be letting go of
    // the handle's lock when that transfer's completion frees the handle.
    CriticalSection_Enter(handle->Lock);
    CriticalSection_Leave(handle->Lock);
    CriticalSection_Delete(&handle->Lock);
    handle->Magic = 0;
    Pool_Free(file->HandlePool, &handle, sizeof(StorageFileHandle), __FILE__, __LINE__);
}

// Lets go of the lock while another worker finishes an open: a few yields,
// then 1 ms naps (an open that syncs a file may take a while). Lock held
// on entry and on return.
static void StorageFile_WaitForOpen(StorageFile *file, int32_t *waits) {
    CriticalSection_Leave(file->Lock);
    Platform_Sleep((*waits)++ < 16 ? 0 : 1);
    CriticalSection_Enter(file->Lock);
}

// 1 when a worker is opening one of the listed handles. Lock held.
static int StorageFile_IsOpening(StorageFile *file) {
    HashTableEntry *entry = NULL;
    for (HashTable_GetFirst(file->OpenFiles, &entry); entry != NULL;
         HashTable_GetNext(file->OpenFiles, entry, &entry))
        if (((StorageFileHandle *)entry->Value)->Opening)
            return 1;
    return 0;
}

// Every handle closes as if its last reference completed; one whose
// transfers are still out stays listed (its file closed, so they end with
// an error) until they give their references back.
static int StorageFile_CloseAll(StorageFile *file) {
    CriticalSection_Enter(file->Lock);
    // An open in progress finishes first: its worker still uses the handle.
    for (int32_t waits = 0; StorageFile_IsOpening(file);) StorageFile_WaitForOpen(file, &waits);
    HashTableEntry *entry = NULL, *next = NULL;
    for (HashTable_GetFirst(file->OpenFiles, &entry); entry != NULL; entry = next) {
        HashTable_GetNext(file->OpenFiles, entry, &next);
        StorageFileHandle *handle = (StorageFileHandle *)entry->Value;
        handle->CloseAllowed = 1;
        if (handle->RefCount == 0) {
            StorageFile_FreeHandle(file, handle, 1);
        } else {
            TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Close (%s)", handle->Name);
            CriticalSection_Enter(handle->Lock);
            AsyncFile_Close(handle->File);
            CriticalSection_Leave(handle->Lock);
        }
    }
    CriticalSection_Leave(file->Lock);
    return 1;
}

static int StorageFile_DestroyInstance(void **impl) {
    CLASS_CHECK_HANDLE((StorageFile **)impl, STORAGEFILE_MAGIC);
    StorageFile *file = (StorageFile *)*impl;
    StorageFile_CloseAll(file);
    if (file->Tree != NULL)
        AsyncFileTree_Delete(&file->Tree);
    if (file->LockTree != NULL)
        AsyncFileTree_Delete(&file->LockTree);
    HashTable_Delete(&file->OpenFiles);
    Pool_Delete(&file->HandlePool);
    Pool_Delete(&file->RefPool);
    CriticalSection_Delete(&file->Lock);
    file->Class.Magic = 0;
    MEMORY_FREE(file, sizeof(StorageFile), MEMORY_HEAP);
    *impl = NULL;
    return 1;
}

static int StorageFile_Attach(void *impl, Storage *storage, StorageLogFunction log) {
    StorageFile *file = (StorageFile *)impl;
    STORAGEFILE_CHECK(file);
    file->Owner = storage;
    file->Log = log;
    return 1;
}

static int StorageFile_Missing(StorageFile *file, const char *name) {
    file->Log(file->Owner, "Configuration dictionary missing %s", name);
    return 0;
}

// Expanded and normalised with a trailing separator; "" stays "".
static int StorageFile_NormalizeFolder(const char *path, char *out, int32_t size) {
    out[0] = 0;
    if (path[0] == 0)
        return 1;
    return Path_Expand(path, out, size) && Path_Normalize(out, size, 1, '/');
}

static int StorageFile_Configure(void *impl, Storage *, Config *config, Dictionary *dict,
                                 uint32_t *) {
    StorageFile *file = (StorageFile *)impl;
    STORAGEFILE_CHECK(file);
    char extension[STORAGE_TYPENAMESIZE], lock[FILE_PATHSIZE], path[FILE_PATHSIZE];
    char ignore[FILE_PATHSIZE] = "";
    int32_t systemBuffer = 0, selfUpdate = 0;
    if (!Storage_GetSettingString(config, dict, "partialExtension", extension, sizeof extension))
        return StorageFile_Missing(file, "partialExtension");
    if (config == NULL || !Config_GetString(config, "storage.lockDirectory", lock, sizeof lock))
        return StorageFile_Missing(file, "lockDirectory");
    if (!Storage_GetSettingBoolean(config, dict, "systemBuffer", &systemBuffer))
        return StorageFile_Missing(file, "systemBuffer");
    if (!Storage_GetSettingBoolean(config, dict, "selfUpdate", &selfUpdate))
        return StorageFile_Missing(file, "selfUpdate");
    if (dict == NULL || !Dictionary_GetString(dict, "path", path, sizeof path) || path[0] == 0)
        return StorageFile_Missing(file, "path");
    if (dict != NULL)
        Dictionary_GetString(dict, "ignore", ignore, sizeof ignore);
    // The extension may come from a catalog: it must keep every partial
    // name a plain name beside its final one.
    if (!StorageType_IsValidExtension(extension)) {
        file->Log(file->Owner, "Invalid partialExtension \"%s\"", extension);
        return 0;
    }
    char root[FILE_PATHSIZE], lockFolder[FILE_PATHSIZE], ignorePath[FILE_PATHSIZE] = "";
    if (!StorageFile_NormalizeFolder(path, root, sizeof root) ||
        !StorageFile_NormalizeFolder(lock, lockFolder, sizeof lockFolder) ||
        (ignore[0] != 0 && !Path_Expand(ignore, ignorePath, sizeof ignorePath))) {
        file->Log(file->Owner, "Storage path too long (%s)", path);
        return 0;
    }
    // Both folders are opened afresh on their next use, even under the same
    // names: one removed and made again since (an uninstall between two
    // phases) would otherwise be written through a handle on the old,
    // deleted folder. Open files keep their own reference.
    CriticalSection_Enter(file->Lock);
    if (file->Tree != NULL)
        AsyncFileTree_Delete(&file->Tree);
    if (file->LockTree != NULL)
        AsyncFileTree_Delete(&file->LockTree);
    String_Copy(file->PartialExtension, extension, sizeof file->PartialExtension);
    String_Copy(file->Path, root, sizeof file->Path);
    String_Copy(file->LockDirectory, lockFolder, sizeof file->LockDirectory);
    String_Copy(file->IgnorePath, ignorePath, sizeof file->IgnorePath);
    file->ExtraFlags = systemBuffer ? 0 : FILE_NOBUFFER;
    file->SelfUpdate = selfUpdate;
    CriticalSection_Leave(file->Lock);
    return 1;
}

static int StorageFile_Close(void *impl, Storage *) {
    StorageFile *file = (StorageFile *)impl;
    STORAGEFILE_CHECK(file);
    return StorageFile_CloseAll(file);
}

static int StorageFile_GetStatistics(void *impl, Storage *, Dictionary *dict) {
    StorageFile *file = (StorageFile *)impl;
    STORAGEFILE_CHECK(file);
    int32_t open = 0;
    CriticalSection_Enter(file->Lock);
    HashTable_GetCount(file->OpenFiles, &open);
    CriticalSection_Leave(file->Lock);
    Dictionary_SetInt32(dict, "extraFileFlags", (int32_t)file->ExtraFlags);
    Dictionary_SetString(dict, "lockDirectory", "%s", file->LockDirectory);
    Dictionary_SetString(dict, "outputPath", "%s", file->Path);
    Dictionary_SetString(dict, "partialExtension", "%s", file->PartialExtension);
    Dictionary_SetInt32(dict, "openFiles", open);
    return 1;
}

int StorageFile_SetSelfLockSeconds(StorageFile *file, double seconds) {
    STORAGEFILE_CHECK(file);
    file->SelfLockSeconds = seconds;
    return 1;
}

// ---------------------------------------------------------------------------
// Names and trees

int StorageFile_IsTreeEmpty(StorageFile *file) {
    STORAGEFILE_CHECK(file);
    char root[FILE_PATHSIZE];
    CriticalSection_Enter(file->Lock);
    String_Copy(root, file->Path, sizeof root);
    CriticalSection_Leave(file->Lock);
    PlatformFileStat stat;
    if (root[0] == 0)
        return 0;
    if (!Platform_GetFileStat(root, &stat))
        return Platform_IsErrorMissing(Platform_GetLastError());
    if ((stat.Mode & PLATFORM_MODE_DIRECTORY) == 0)
        return 0;
    DirectoryList *list = NULL;
    DirectoryList_Create(&list);
    int empty = 1;
    for (int more = DirectoryList_Open(list, 0, root); more && empty;
         more = DirectoryList_Next(list))
        empty = DirectoryList_IsDotEntry(list);
    DirectoryList_Close(list);
    DirectoryList_Delete(&list);
    return empty;
}

int StorageFile_GetEntryName(StorageFile *file, Dictionary *files, DictionaryNode *node, char *name,
                             int32_t size) {
    const char *text = NULL;
    if (!FileList_GetFileNamePtr(files, node, &text) || text == NULL || text[0] == 0)
        return 0;
    int32_t length = String_Length(text);
    if (length + String_Length(file->PartialExtension) >= size)
        return 0;
    String_Copy(name, text, size);
    String_ReplaceChar('\\', '/', name);
    return 1;
}

void StorageFile_SystemFailure(uint32_t osError, uint32_t *code, uint32_t *codeEx) {
    if (osError == ASYNCFILE_ERROR_OUTSIDETREE) {
        *code = WEBGET_ERROR_STORAGE;
        *codeEx = STORAGEFILE_ESCAPE_CODEEX;
    } else {
        *code = WEBGET_ERROR_OS;
        *codeEx = osError != 0 ? osError : PLATFORM_ERROR_GEN_FAILURE;
    }
}

// A tree kept in slot, made on first use. Lock held.
static int StorageFile_GetTreeOf(AsyncFileTree **slot, const char *root, int32_t create,
                                 AsyncFileTree **tree, uint32_t *osError) {
    *tree = NULL;
    *osError = 0;
    if (*slot == NULL && !AsyncFileTree_Create(root, create, slot, osError))
        return 0;
    *tree = (AsyncFileTree *)Class_Retain(*slot);
    return 1;
}

int StorageFile_GetTree(StorageFile *file, int32_t create, AsyncFileTree **tree,
                        uint32_t *osError) {
    STORAGEFILE_CHECK(file);
    CriticalSection_Enter(file->Lock);
    int done = StorageFile_GetTreeOf(&file->Tree, file->Path, create, tree, osError);
    CriticalSection_Leave(file->Lock);
    return done;
}

// Gives the owner write access back to a read-only file.
static int StorageFile_MakeWritable(AsyncFileTree *tree, const char *name, uint32_t *osError) {
    AsyncFile *probe = NULL;
    AsyncFile_Create(&probe);
    AsyncFile_DisableOpenRetries(probe);
    uint32_t attributes = 0;
    int done = AsyncFile_OpenBeneath(probe, tree, name, FILE_READ | FILE_SHAREREAD, osError) &&
               AsyncFile_GetAttributes(probe, &attributes, osError) &&
               AsyncFile_SetAttributes(
                   probe, attributes & ~(uint32_t)PLATFORM_FILE_ATTRIBUTE_READONLY, osError);
    AsyncFile_Close(probe);
    AsyncFile_Delete(&probe);
    return done;
}

// What an open outside the storage's lock needs of the storage, taken
// under it.
typedef struct StorageFileOpening {
    AsyncFileTree *Tree;
    int32_t MoveOld;  // an installed file moves into the lock directory first
    char PartialExtension[STORAGEFILE_EXTENSIONSIZE];
    char LockDirectory[FILE_PATHSIZE];
} StorageFileOpening;

// Moves the installed file out of the way under a fresh name in the lock
// directory (a running program keeps its old file). The lock directory is
// made here, when a file first moves into it; the storage's lock is taken
// only for its tree.
static int StorageFile_MoveToLockDirectory(StorageFile *file, StorageFileOpening *opening,
                                           const char *name, uint32_t *osError) {
    AsyncFileTree *tree = opening->Tree, *lock = NULL;
    CriticalSection_Enter(file->Lock);
    int made = StorageFile_GetTreeOf(&file->LockTree, opening->LockDirectory, 1, &lock, osError);
    CriticalSection_Leave(file->Lock);
    if (!made)
        return 0;
    PlatformGuid guid;
    Platform_CreateGuid(&guid);
    char target[40];
    String_Print(target, sizeof target, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x",
                 (unsigned)guid.Data1, (unsigned)guid.Data2, (unsigned)guid.Data3, guid.Data4[0],
                 guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                 guid.Data4[6], guid.Data4[7]);
    int done = AsyncFileTree_RenameInto(tree, name, lock, target, osError);
    if (done)
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Moved (%s) to (%s%s)", name,
                    opening->LockDirectory, target);
    AsyncFileTree_Delete(&lock);
    return done;
}

// Opens the handle's file: the installed file when there is one, else the
// partial one; for writing it then carries the partial name. Runs outside
// the storage's lock, the handle marked Opening.
static int StorageFile_OpenHandle(StorageFile *file, StorageFileHandle *handle,
                                  StorageFileOpening *opening, int32_t mode, uint32_t flags,
                                  uint32_t *code, uint32_t *codeEx) {
    const int write = (mode & STORAGEFILE_MODE_WRITE) != 0;
    AsyncFileTree *tree = opening->Tree;
    uint32_t osError = 0;
    char partial[FILE_PATHSIZE];
    String_Print(partial, sizeof partial, "%s%s", handle->Name, opening->PartialExtension);
    AsyncFileTreeInfo info;
    int installed = AsyncFileTree_GetInfo(tree, handle->Name, &info, &osError) && !info.IsFolder;
    int done = 1;
    if (osError == ASYNCFILE_ERROR_OUTSIDETREE)
        done = 0;
    const char *path = installed ? handle->Name : partial;
    if (done && write && AsyncFileTree_GetInfo(tree, path, &info, &osError) &&
        (info.Mode & 0200) == 0)
        done = StorageFile_MakeWritable(tree, path, &osError);
    if (!installed)
        flags |= FILE_QUIETMISSING;
    else if (done && opening->MoveOld)
        done = StorageFile_MoveToLockDirectory(file, opening, handle->Name, &osError);
    done = done && AsyncFile_OpenBeneath(handle->File, tree, path, flags, &osError);
    if (!done) {
        StorageFile_SystemFailure(osError, code, codeEx);
        return 0;
    }
    handle->Flags = flags;
    handle->Partial = !installed;
    handle->CloseAllowed = 0;
    // Patched in place under the partial name, so that a crash never
    // leaves a half-written file under the installed one.
    if (write && installed && AsyncFile_Move(handle->File, partial, &osError))
        handle->Partial = 1;
    TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Open (%s)", handle->Name);
    return 1;
}

// The trees and settings for an open, under the lock. 0 with the code
// when the tree cannot be had.
static int StorageFile_BeginOpening(StorageFile *file, int32_t mode, StorageFileOpening *opening,
                                    uint32_t *code, uint32_t *codeEx) {
    memset(opening, 0, sizeof *opening);
    uint32_t osError = 0;
    const int write = (mode & STORAGEFILE_MODE_WRITE) != 0;
    if (!StorageFile_GetTreeOf(&file->Tree, file->Path, write, &opening->Tree, &osError)) {
        StorageFile_SystemFailure(osError, code, codeEx);
        return 0;
    }
    opening->MoveOld = (mode & STORAGEFILE_MODE_MOVEOLD) && file->LockDirectory[0] != 0;
    String_Copy(opening->PartialExtension, file->PartialExtension,
                sizeof opening->PartialExtension);
    String_Copy(opening->LockDirectory, file->LockDirectory, sizeof opening->LockDirectory);
    return 1;
}

static void StorageFile_EndOpening(StorageFileOpening *opening) {
    if (opening->Tree != NULL)
        AsyncFileTree_Delete(&opening->Tree);
}

int StorageFile_Open(StorageFile *file, StorageTask *task, const char *name, int32_t mode,
                     StorageFileRef **out, uint32_t *code, uint32_t *codeEx) {
    STORAGEFILE_CHECK(file);
    CLASS_CHECK_OUT(out);
    *out = NULL;
    *code = 0;
    *codeEx = 0;
    const int write = (mode & STORAGEFILE_MODE_WRITE) != 0;
    uint32_t flags =
        (write ? FILE_READ | FILE_WRITE : FILE_READ | FILE_SHAREREAD) | file->ExtraFlags;
    CriticalSection_Enter(file->Lock);
    StorageFileHandle *handle = NULL;
    int listed = HashTable_Get(file->OpenFiles, name, (void **)&handle);
    // Another worker opening this file finishes first.
    for (int32_t waits = 0; listed && handle->Opening;) {
        StorageFile_WaitForOpen(file, &waits);
        listed = HashTable_Get(file->OpenFiles, name, (void **)&handle);
    }
    if (listed && write && (handle->Flags & FILE_WRITE) == 0 && AsyncFile_IsOpen(handle->File)) {
        if (handle->RefCount > 0) {
            CriticalSection_Leave(file->Lock);
            *code = STORAGEFILE_CODE_SELFLOCKED;
            return 0;
        }
        AsyncFile_Close(handle->File);  // reopened below with write access
    }
    if (!listed) {
        handle = (StorageFileHandle *)Pool_Alloc(file->HandlePool, sizeof(StorageFileHandle),
                                                 __FILE__, __LINE__);
        memset(handle, 0, sizeof *handle);
        handle->Magic = STORAGEFILEHANDLE_MAGIC;
        handle->Owner = file;
        String_Copy(handle->Name, name, sizeof handle->Name);
        AsyncFile_Create(&handle->File);
        AsyncFile_DisableOpenRetries(handle->File);
        MeterRW *meter = NULL, *parent = NULL;
        AsyncFile_GetMeter(handle->File, &meter);
        Storage_GetMeter(file->Owner, &parent);
        MeterRW_SetParent(meter, parent);
        CriticalSection_Create(&handle->Lock);
        HashTable_Set(file->OpenFiles, handle->Name, handle);
    }
    if (!AsyncFile_IsOpen(handle->File)) {
        // The system calls of the open run outside the lock, so that other
        // files open meanwhile; this one stays listed as Opening.
        StorageFileOpening opening;
        int opened = StorageFile_BeginOpening(file, mode, &opening, code, codeEx);
        if (opened) {
            handle->Opening = 1;
            CriticalSection_Leave(file->Lock);
            opened = StorageFile_OpenHandle(file, handle, &opening, mode, flags, code, codeEx);
            StorageFile_EndOpening(&opening);
            CriticalSection_Enter(file->Lock);
            handle->Opening = 0;
        }
        if (!opened) {
            if (handle->RefCount == 0)
                StorageFile_FreeHandle(file, handle, 1);
            CriticalSection_Leave(file->Lock);
            return 0;
        }
    }
    StorageFileRef *ref =
        (StorageFileRef *)Pool_Alloc(file->RefPool, sizeof(StorageFileRef), __FILE__, __LINE__);
    memset(ref, 0, sizeof *ref);
    ref->Magic = STORAGEFILEREF_MAGIC;
    ref->Flags = flags;
    ref->Handle = handle;
    ref->Task = task;
    ref->Next = handle->First;
    handle->First = ref;
    handle->RefCount++;
    CriticalSection_Leave(file->Lock);
    *out = ref;
    return 1;
}

int StorageFile_CloseRef(StorageFile *file, StorageFileRef **slot, int32_t complete) {
    STORAGEFILE_CHECK(file);
    CLASS_CHECK_POINTER(slot);
    StorageFileRef *ref = *slot;
    if (ref == NULL)
        return 1;
    CORE_CHECK(ref->Magic == STORAGEFILEREF_MAGIC, "Not a file storage reference\n");
    CriticalSection_Enter(file->Lock);
    StorageFileHandle *handle = ref->Handle;
    for (StorageFileRef **at = &handle->First; *at != NULL; at = &(*at)->Next) {
        if (*at == ref) {
            *at = ref->Next;
            break;
        }
    }
    handle->RefCount--;
    if (complete)
        handle->CloseAllowed = 1;
    // A file being built keeps its write handle across pieces until it is
    // completed.
    if (handle->RefCount == 0 && !handle->Opening &&
        ((handle->Flags & FILE_WRITE) == 0 || handle->CloseAllowed ||
         !AsyncFile_IsOpen(handle->File)))
        StorageFile_FreeHandle(file, handle, 1);
    ref->Magic = 0;
    Pool_Free(file->RefPool, slot, sizeof(StorageFileRef), __FILE__, __LINE__);
    CriticalSection_Leave(file->Lock);
    return 1;
}

// ---------------------------------------------------------------------------
// The self-lock wait: the operation runs again on a worker once the main
// thread's drain finds its 1 ms passed, so no worker sleeps.

typedef struct StorageFileRetry {
    IOWorkerPacket Packet;  // first
    StorageFile *File;
    StorageTask *Task;
    StorageFileOperation Operation;
    double Start;
} StorageFileRetry;

static int StorageFileRetry_Run(void *, IOWorkerPacket *packet) {
    StorageFileRetry retry = *(StorageFileRetry *)packet;
    MEMORY_FREE(packet, sizeof(StorageFileRetry), MEMORY_HEAP);
    if (Storage_IsClosed(retry.File->Owner))
        return StorageTask_Complete(retry.Task, WEBGET_ERROR_STORAGE, STORAGE_CLOSED_CODEEX);
    return retry.Operation(retry.File, retry.Task, retry.Start);
}

static int StorageFileRetry_Due(void *, void *payload) {
    StorageFileRetry *retry = *(StorageFileRetry **)payload;
    int posted = IOWorker_Post(NULL, retry->File, &retry->Packet);
    CORE_ASSERT(posted, "File storage step not posted again: no I/O workers\n");
    return 1;
}

int StorageFile_EndOrRetry(StorageFile *file, StorageTask *task, const char *name,
                           StorageFileOperation operation, double start, uint32_t code,
                           uint32_t codeEx) {
    if (code != STORAGEFILE_CODE_SELFLOCKED)
        return StorageTask_Complete(task, code, codeEx);
    double now = Time_GetTickSeconds();
    if (now - start >= file->SelfLockSeconds) {
        file->Log(file->Owner, "Self locked (%s)", name);
        return StorageTask_Complete(task, STORAGEFILE_CODE_SELFLOCKED, 0);
    }
    StorageFileRetry *retry =
        (StorageFileRetry *)MEMORY_ALLOC(sizeof(StorageFileRetry), MEMORY_HEAP);
    memset(retry, 0, sizeof *retry);
    retry->Packet.Completion = StorageFileRetry_Run;
    retry->File = file;
    retry->Task = task;
    retry->Operation = operation;
    retry->Start = start;
    EventQueue *queue = NULL;
    Storage_GetEventQueue(file->Owner, &queue);
    // The task holds the storage, so its events are not dropped meanwhile.
    return EventQueue_AddAtTime(queue, file->Owner, &retry, sizeof retry, StorageFileRetry_Due,
                                now + STORAGEFILE_SELFLOCKRETRY);
}

// ---------------------------------------------------------------------------
// Exists, Read, Write

static int StorageFile_Exists(void *impl, StorageTask *task) {
    StorageFile *file = (StorageFile *)impl;
    STORAGEFILE_CHECK(file);
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    char name[FILE_PATHSIZE];
    AsyncFileTree *tree = NULL;
    uint32_t osError = 0;
    if (!StorageTask_GetRequest(task, &request) || !StorageTask_GetSegment(task, &segment) ||
        !StorageFile_GetEntryName(file, request->Files, segment->File, name, sizeof name) ||
        !StorageFile_GetTree(file, 0, &tree, &osError))
        return StorageTask_Complete(task, STORAGE_CODE_NOTFOUND, 0);
    AsyncFileTreeInfo info;
    int found = AsyncFileTree_GetInfo(tree, name, &info, &osError) && !info.IsFolder;
    AsyncFileTree_Delete(&tree);
    return StorageTask_Complete(task, found ? 0 : STORAGE_CODE_NOTFOUND, 0);
}

static void StorageFile_OnTransfer(AsyncFile *, void *context, uint32_t, uint32_t, void *,
                                   uint32_t transferred, uint32_t error) {
    StorageFileRef *ref = (StorageFileRef *)context;
    StorageFileHandle *handle = ref->Handle;
    StorageFile *file = handle->Owner;
    StorageTask *task = ref->Task;
    StorageRequest_ReleaseBuffer(ref->Request, &ref->Buffer);
    if (error != 0 || transferred < (uint32_t)ref->Length) {
        StorageFile_CloseRef(file, &ref, 0);
        if (error != 0)
            StorageTask_Complete(task, WEBGET_ERROR_OS, error);
        else
            StorageTask_Complete(task, WEBGET_ERROR_UNDERFLOW, 0);
        return;
    }
    int complete = 0;
    if (ref->WholeFile) {
        // A file within one piece is finished here: the pad written after
        // it goes, and its handle may close.
        uint32_t osError = 0;
        CriticalSection_Enter(handle->Lock);
        if (ref->IsWrite && (handle->Flags & FILE_WRITE) &&
            !AsyncFile_SetSize(handle->File, &osError, ref->FileSize))
            file->Log(file->Owner, "Failed to truncate (%s) (%d)", handle->Name, (int)osError);
        CriticalSection_Leave(handle->Lock);
        complete = 1;
    }
    StorageFile_CloseRef(file, &ref, complete);
    StorageTask_Complete(task, 0, 0);
}

static int StorageFile_Transfer(StorageFile *file, StorageTask *task, double start, int isWrite);

static int StorageFile_ReadAgain(StorageFile *file, StorageTask *task, double start) {
    return StorageFile_Transfer(file, task, start, 0);
}

static int StorageFile_WriteAgain(StorageFile *file, StorageTask *task, double start) {
    return StorageFile_Transfer(file, task, start, 1);
}

// A segment whose bytes the installed file already holds at their place
// needs no write: an update whose changes move the stream rewrites every
// piece, most of whose files did not change. Only a file nothing here is
// writing, with no partial form beside it, is read; any doubt writes. A
// self-update writes all: its first write moves the old file away and
// starts a new one.
static int StorageFile_HoldsSegment(StorageFile *file, StorageRequest *request,
                                    StorageSegment *segment, const char *name) {
    if (file->SelfUpdate)
        return 0;
    CriticalSection_Enter(file->Lock);
    StorageFileHandle *handle = NULL;
    // While Opening, the opener sets the other fields outside the lock:
    // they are read only after Opening was seen clear (one merged load of
    // the neighbouring fields would race with it).
    int busy = HashTable_Get(file->OpenFiles, name, (void **)&handle) &&
               (__atomic_load_n(&handle->Opening, __ATOMIC_ACQUIRE) != 0 || handle->Partial ||
                (handle->Flags & FILE_WRITE) != 0);
    CriticalSection_Leave(file->Lock);
    AsyncFileTree *tree = NULL;
    uint32_t osError = 0;
    if (busy || !StorageFile_GetTree(file, 0, &tree, &osError))
        return 0;
    int32_t equal = 0;
    uint8_t *at = NULL;
    if (StorageRequest_AcquireBufferAt(request, segment->BufferOffset, &at))
        AsyncFileTree_HoldsBytes(tree, name, segment->FileOffset, at, (uint32_t)segment->Length,
                                 &equal, &osError);
    StorageRequest_ReleaseBuffer(request, &at);
    // The partial name is looked at last: in a fresh install the installed
    // name is missing and that one lookup settles it.
    if (equal) {
        char partial[FILE_PATHSIZE];
        String_Print(partial, sizeof partial, "%s%s", name, file->PartialExtension);
        AsyncFileTreeInfo info;
        if (AsyncFileTree_GetInfo(tree, partial, &info, &osError))
            equal = 0;
    }
    AsyncFileTree_Delete(&tree);
    if (equal)
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Unchanged (%s)", name);
    return equal;
}

static int StorageFile_Transfer(StorageFile *file, StorageTask *task, double start, int isWrite) {
    StorageRequest *request = NULL;
    StorageSegment *segment = NULL;
    if (!StorageTask_GetRequest(task, &request) || !StorageTask_GetSegment(task, &segment))
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDOFFSET, 0);
    if (segment->Length == 0)
        return StorageTask_Complete(task, 0, 0);
    char name[FILE_PATHSIZE];
    if (!StorageFile_GetEntryName(file, request->Files, segment->File, name, sizeof name))
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDCONTENT, 0);
    // The pad's part past the last page rounds the length up, so that the
    // transfer stays page-sized when pads align files to pages.
    const int64_t length = (int64_t)segment->Length + segment->Pad % file->PageSize;
    int32_t capacity = 0;
    StorageRequest_GetBufferCapacity(request, &capacity);
    if (segment->BufferOffset < 0 || length > (int64_t)capacity - segment->BufferOffset)
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDOFFSET, 0);
    if (isWrite && StorageFile_HoldsSegment(file, request, segment, name))
        return StorageTask_Complete(task, 0, 0);
    int32_t mode = STORAGEFILE_MODE_READ;
    if (isWrite)
        mode = STORAGEFILE_MODE_WRITE | (file->SelfUpdate ? STORAGEFILE_MODE_MOVEOLD : 0);
    StorageFileRef *ref = NULL;
    uint32_t code = 0, codeEx = 0;
    if (!StorageFile_Open(file, task, name, mode, &ref, &code, &codeEx))
        return StorageFile_EndOrRetry(file, task, name,
                                      isWrite ? StorageFile_WriteAgain : StorageFile_ReadAgain,
                                      start, code, codeEx);
    ref->Request = request;
    ref->Length = segment->Length;
    ref->IsWrite = isWrite;
    ref->WholeFile = segment->FirstPiece == segment->LastPiece;
    FileList_GetFileSize(request->Files, segment->File, &ref->FileSize);
    if (!StorageRequest_AcquireBufferAt(request, segment->BufferOffset, &ref->Buffer)) {
        StorageRequest_ReleaseBuffer(request, &ref->Buffer);
        StorageFile_CloseRef(file, &ref, 0);
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDOFFSET, 0);
    }
    // Queued under the handle's lock: a Close on the main thread may close
    // the file meanwhile, and a closed file takes no requests.
    StorageFileHandle *handle = ref->Handle;
    CriticalSection_Enter(handle->Lock);
    AsyncFile *handleFile = handle->File;
    if (!AsyncFile_IsOpen(handleFile)) {
        CriticalSection_Leave(handle->Lock);
        StorageRequest_ReleaseBuffer(request, &ref->Buffer);
        StorageFile_CloseRef(file, &ref, 0);
        return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, STORAGE_CLOSED_CODEEX);
    }
    if (isWrite)
        AsyncFile_Write(handleFile, ref->Buffer, segment->FileOffset, (uint32_t)length, ref,
                        StorageFile_OnTransfer);
    else
        AsyncFile_Read(handleFile, ref->Buffer, segment->FileOffset, (uint32_t)length, ref,
                       StorageFile_OnTransfer);
    CriticalSection_Leave(handle->Lock);
    return 1;
}

static int StorageFile_Read(void *impl, StorageTask *task) {
    STORAGEFILE_CHECK((StorageFile *)impl);
    return StorageFile_Transfer((StorageFile *)impl, task, Time_GetTickSeconds(), 0);
}

static int StorageFile_Write(void *impl, StorageTask *task) {
    STORAGEFILE_CHECK((StorageFile *)impl);
    return StorageFile_Transfer((StorageFile *)impl, task, Time_GetTickSeconds(), 1);
}

const StorageType StorageFileType = {
    "StorageFile",                // Name: the record's class name
    StorageFile_CreateInstance,   // CreateInstance: the open-file table, its pools and lock
    StorageFile_DestroyInstance,  // DestroyInstance: closes every file, drops the trees
    StorageFile_Attach,           // Attach: keeps the owner and its log function
    StorageFile_Configure,  // Configure: path, partial extension, buffering, self-update, ignore
                            // list
    StorageFile_Close,      // Close: closes every open file
    StorageFile_GetStatistics,  // GetStatistics: settings and the open-file count
    StorageType_NoOperation,    // Tick: nothing to pump: transfers complete themselves
    StorageFile_Exists,         // Exists: whether the segment's file is there
    StorageFile_Read,           // Read: each segment from its file
    StorageFile_Write,          // Write: each segment into its partial (or final) file
    StorageFile_CompleteFile,   // CompleteFile: size, time, read-only bit and final name, or the
                                // link
    StorageFile_Erase,          // Erase: files and folders a newer version no longer lists
};
