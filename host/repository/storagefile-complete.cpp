// storagefile-complete.cpp - the file storage's completion of a file (its
// size, name, modified time and read-only bit, or its link) and its
// erasing of what a newer version no longer lists (see storagefile.h).
#include <math.h>
#include <string.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/ticks.h"
#include "docs/json.h"
#include "platform/filesystem.h"
#include "platform/platform.h"
#include "repository/metafile.h"
#include "repository/storage-private.h"
#include "repository/storagefile-private.h"
#include "repository/storagefile.h"

#define STORAGEFILE_CHECK(f) CLASS_CHECK(f, STORAGEFILE_MAGIC)

// Microseconds since 1970 of a metafile time.
static int64_t StorageFile_Microseconds(double seconds) {
    return (int64_t)llround(seconds * 1e6);
}

// Ends the task after a failed file call, logging its line.
static int StorageFile_Failed(StorageFile *file, StorageTask *task, const char *what,
                              const char *name, uint32_t osError) {
    file->Log(file->Owner, "%s (%s) (%d)", what, name, (int)osError);
    uint32_t code = 0, codeEx = 0;
    StorageFile_SystemFailure(osError, &code, &codeEx);
    return StorageTask_Complete(task, code, codeEx);
}

// Within 1 µs of the metafile's time.
static int StorageFile_SameTime(const SysFileTime *modified, double mtime) {
    int64_t have = modified->Seconds * 1000000 + modified->Nanoseconds / 1000;
    int64_t want = StorageFile_Microseconds(mtime);
    return have - want <= 1 && want - have <= 1;
}

// 1 when the open file already has the entry's size, read-only bit and
// modified time (within 1 µs); 0 with *osError 0 when one differs, or with
// the error of a check that failed.
static int StorageFile_Matches(AsyncFile *open, int64_t size, int32_t hasAttributes,
                               int32_t attributes, double mtime, const char **what,
                               uint32_t *osError) {
    *osError = 0;
    int64_t actual = 0;
    if (!AsyncFile_GetSize(open, &actual, osError)) {
        *what = "Failed to get file size";
        return 0;
    }
    if (actual != size)
        return 0;
    if (hasAttributes) {
        uint32_t current = 0;
        if (!AsyncFile_GetAttributes(open, &current, osError)) {
            *what = "Failed to get attributes";
            return 0;
        }
        // Only read-only means something here.
        if (((current & PLATFORM_FILE_ATTRIBUTE_READONLY) != 0) !=
            ((attributes & STORAGEFILE_ATTR_READONLY) != 0))
            return 0;
    }
    if (mtime > 0) {
        SysFileTime modified;
        if (!AsyncFile_GetModifiedTimeExact(open, &modified, osError)) {
            *what = "Failed to get modified time";
            return 0;
        }
        if (!StorageFile_SameTime(&modified, mtime))
            return 0;
    }
    return 1;
}

// The same test on what a look at the name found (the read-only bit is the
// owner's write bit, as the attributes read it).
static int StorageFile_InfoMatches(const AsyncFileTreeInfo *info, int64_t size,
                                   int32_t hasAttributes, int32_t attributes, double mtime) {
    if (info->Size != size)
        return 0;
    if (hasAttributes &&
        ((info->Mode & 0200) == 0) != ((attributes & STORAGEFILE_ATTR_READONLY) != 0))
        return 0;
    return mtime <= 0 || StorageFile_SameTime(&info->Modified, mtime);
}

// Whether a handle of this storage holds the name (opening, reading or
// writing it).
static int StorageFile_IsListed(StorageFile *file, const char *name) {
    CriticalSection_Enter(file->Lock);
    void *handle = NULL;
    int listed = HashTable_Get(file->OpenFiles, name, &handle);
    CriticalSection_Leave(file->Lock);
    return listed;
}

// Gives the open file the entry's size, final name, time and read-only
// bit; the failing step's line and error, or 1.
static int StorageFile_Finish(StorageFileHandle *handle, int64_t size, int32_t hasAttributes,
                              int32_t attributes, double mtime, const char **what,
                              uint32_t *osError) {
    AsyncFile *open = handle->File;
    if (!AsyncFile_SetSize(open, osError, size)) {
        *what = "Failed to truncate";
        return 0;
    }
    // The move starts the data's write-back before the rename: where the file
    // system orders data before names (ext4's default), the final name never
    // shows a file a crash could leave short. The tree's sync before the
    // metafile names the version makes it all durable.
    if (handle->Partial) {
        if (!AsyncFile_Move(open, handle->Name, osError)) {
            *what = "Failed to rename file";
            return 0;
        }
        handle->Partial = 0;
    }
    if (mtime > 0) {
        int64_t micro = StorageFile_Microseconds(mtime);
        SysFileTime modified;
        modified.Seconds = micro / 1000000;
        modified.Nanoseconds = (int32_t)(micro % 1000000) * 1000;
        if (!AsyncFile_SetModifiedTimeExact(open, &modified, osError)) {
            *what = "Failed to set modified time";
            return 0;
        }
    }
    if (hasAttributes) {
        // The other bits are not ours to change here (hidden comes from the
        // name), so only read-only is set.
        uint32_t current = 0;
        if (!AsyncFile_GetAttributes(open, &current, osError)) {
            *what = "Failed to set attributes";
            return 0;
        }
        current &= ~(uint32_t)PLATFORM_FILE_ATTRIBUTE_READONLY;
        if (attributes & STORAGEFILE_ATTR_READONLY)
            current |= PLATFORM_FILE_ATTRIBUTE_READONLY;
        if (!AsyncFile_SetAttributes(
                open, current & (PLATFORM_FILE_ATTRIBUTE_READONLY | PLATFORM_FILE_ATTRIBUTE_HIDDEN),
                osError)) {
            *what = "Failed to set attributes";
            return 0;
        }
    }
    return 1;
}

// 1 for a link target that stays in the tree as written: relative, no
// drive, no "..".
static int StorageFile_IsInnerTarget(const char *link) {
    if (link[0] == 0 || link[0] == '/' || strstr(link, "..") != NULL)
        return 0;
    return !(((link[0] >= 'a' && link[0] <= 'z') || (link[0] >= 'A' && link[0] <= 'Z')) &&
             link[1] == ':');
}

// The link rule: a symbolic link at the entry's name to its target, given
// relative to the storage path in the metafile and made relative to the
// link's own folder here.
static int StorageFile_CompleteLink(StorageFile *file, StorageTask *task, Dictionary *files,
                                    DictionaryNode *node, const char *name) {
    char link[METAFILE_NAMESIZE] = "";
    FileList_GetFileLink(files, node, link, sizeof link);
    String_ReplaceChar('\\', '/', link);
    if (!StorageFile_IsInnerTarget(link)) {
        file->Log(file->Owner, "Link (%s) leads out of the tree (%s)", name, link);
        return StorageTask_Complete(task, WEBGET_ERROR_STORAGE, STORAGEFILE_ESCAPE_CODEEX);
    }
    // A trailing "/" marks a folder link; links here have no kinds, and
    // without it the link reads back as the tree it was published from.
    int32_t length = String_Length(link);
    while (length > 1 && link[length - 1] == '/') link[--length] = 0;
    char target[FILE_PATHSIZE] = "";
    for (const char *at = strchr(name, '/'); at != NULL; at = strchr(at + 1, '/'))
        String_Append(target, "../", sizeof target);
    if (String_Append(target, link, sizeof target) >= (int32_t)sizeof target - 1)
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDCONTENT, 0);
    AsyncFileTree *tree = NULL;
    uint32_t osError = 0;
    if (!StorageFile_GetTree(file, 1, &tree, &osError))
        return StorageFile_Failed(file, task, "Failed to open tree", name, osError);
    AsyncFileTreeInfo info;
    int same = 0, done = 1;
    const char *what = NULL;
    if (AsyncFileTree_GetInfo(tree, name, &info, &osError)) {
        char current[FILE_PATHSIZE];
        if (info.IsLink) {
            done = AsyncFileTree_ReadLink(tree, name, current, sizeof current, &osError);
            String_ReplaceChar('\\', '/', current);
            same = done && strcmp(current, target) == 0;
            what = "Failed to read link";
        }
        if (done && !same) {
            // One attempt; a folder in the link's place goes with all in it.
            done = info.IsFolder && !info.IsLink ? AsyncFileTree_RemoveTree(tree, name, &osError)
                                                 : AsyncFileTree_RemoveFile(tree, name, &osError);
            what = "Failed to remove";
        }
    } else if (!Platform_IsErrorMissing(osError)) {
        done = 0;
        what = "Failed to get attributes";
    }
    if (done && !same) {
        char folder[FILE_PATHSIZE];
        String_Copy(folder, name, sizeof folder);
        char *slash = strrchr(folder, '/');
        uint32_t ignored = 0;
        if (slash != NULL) {
            *slash = 0;
            AsyncFileTree_CreateFolders(tree, folder, &ignored);
        }
        done = AsyncFileTree_CreateLink(tree, name, target, &osError);
        what = "Failed to create link";
    }
    AsyncFileTree_Delete(&tree);
    if (!done)
        return StorageFile_Failed(file, task, what, name, osError);
    TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Link Complete (%s)", name);
    return StorageTask_Complete(task, 0, 0);
}

static int StorageFile_CompleteRun(StorageFile *file, StorageTask *task, double start) {
    Dictionary *files = (Dictionary *)task->Request;
    DictionaryNode *node = (DictionaryNode *)task->Argument;
    char name[FILE_PATHSIZE];
    if (files == NULL || node == NULL ||
        !StorageFile_GetEntryName(file, files, node, name, sizeof name))
        return StorageTask_Complete(task, WEBGET_ERROR_INVALIDCONTENT, 0);
    int32_t attributes = 0;
    const int32_t hasAttributes = FileList_GetFileAttributes(files, node, &attributes);
    if (hasAttributes && (attributes & STORAGEFILE_ATTR_LINK))
        return StorageFile_CompleteLink(file, task, files, node, name);
    int64_t size = 0;
    double mtime = 0;
    FileList_GetFileSize(files, node, &size);
    FileList_GetFileModifiedTime(files, node, &mtime);
    AsyncFileTree *tree = NULL;
    uint32_t osError = 0, code = 0, codeEx = 0;
    int exists = 0, installed = 0;
    AsyncFileTreeInfo info;
    memset(&info, 0, sizeof info);
    if (StorageFile_GetTree(file, size == 0, &tree, &osError)) {
        char partial[FILE_PATHSIZE];
        String_Print(partial, sizeof partial, "%s%s", name, file->PartialExtension);
        installed = AsyncFileTree_GetInfo(tree, name, &info, &osError) && !info.IsFolder;
        exists =
            installed || (AsyncFileTree_GetInfo(tree, partial, &info, &osError) && !info.IsFolder);
        AsyncFileTree_Delete(&tree);
    }
    if (osError == ASYNCFILE_ERROR_OUTSIDETREE)
        return StorageFile_Failed(file, task, "Name leads out of the tree", name, osError);
    StorageFileRef *ref = NULL;
    int32_t moveOld = 1;
    if (!exists && size != 0) {
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Skipping File Complete (%s)", name);
        return StorageTask_Complete(task, 0, 0);
    }
    // An installed file no handle here holds (every piece of it already
    // held its bytes, as most files of an update do) is judged by what its
    // name showed, with no open.
    if (installed && !info.IsLink && !StorageFile_IsListed(file, name) &&
        StorageFile_InfoMatches(&info, size, hasAttributes, attributes, mtime)) {
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "File Complete (%s)", name);
        return StorageTask_Complete(task, 0, 0);
    }
    // Only an installed file can already match; a partial one written here
    // goes straight to its finish (an installed name is never moved aside
    // for it).
    if (installed) {
        if (!StorageFile_Open(file, task, name, STORAGEFILE_MODE_READ, &ref, &code, &codeEx))
            return StorageFile_EndOrRetry(file, task, name, StorageFile_CompleteRun, start, code,
                                          codeEx);
        StorageFileHandle *handle = ref->Handle;
        const int writing = (handle->Flags & FILE_WRITE) != 0;
        const char *what = NULL;
        CriticalSection_Enter(handle->Lock);  // against a Close closing the file meanwhile
        int matches = !handle->Partial && !writing &&
                      StorageFile_Matches(handle->File, size, hasAttributes, attributes, mtime,
                                          &what, &osError);
        CriticalSection_Leave(handle->Lock);
        if (!handle->Partial && !writing) {
            if (matches) {
                StorageFile_CloseRef(file, &ref, 1);
                TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "File Complete (%s)", name);
                return StorageTask_Complete(task, 0, 0);
            }
            if (what != NULL) {
                StorageFile_CloseRef(file, &ref, 1);
                return StorageFile_Failed(file, task, what, name, osError);
            }
        }
        // Only a file this storage has been writing may move aside first.
        moveOld = writing;
        StorageFile_CloseRef(file, &ref, 0);
    }
    int32_t mode = STORAGEFILE_MODE_WRITE;
    if (file->SelfUpdate && moveOld)
        mode |= STORAGEFILE_MODE_MOVEOLD;
    if (!StorageFile_Open(file, task, name, mode, &ref, &code, &codeEx))
        return StorageFile_EndOrRetry(file, task, name, StorageFile_CompleteRun, start, code,
                                      codeEx);
    const char *what = NULL;
    StorageFileHandle *handle = ref->Handle;
    CriticalSection_Enter(handle->Lock);  // against a Close closing the file meanwhile
    int done = StorageFile_Finish(handle, size, hasAttributes, attributes, mtime, &what, &osError);
    CriticalSection_Leave(handle->Lock);
    StorageFile_CloseRef(file, &ref, 1);
    if (!done)
        return StorageFile_Failed(file, task, what, name, osError);
    TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "File Complete (%s)", name);
    return StorageTask_Complete(task, 0, 0);
}

int StorageFile_CompleteFile(void *impl, StorageTask *task) {
    StorageFile *file = (StorageFile *)impl;
    STORAGEFILE_CHECK(file);
    return StorageFile_CompleteRun(file, task, Time_GetTickSeconds());
}

// ---------------------------------------------------------------------------
// Erase

// The names of the ignore file's top-level list; 0 with the error when
// the file is there but cannot be opened.
static int StorageFile_LoadIgnore(StorageFile *file, HashTable *ignore, uint32_t *osError) {
    *osError = 0;
    if (file->IgnorePath[0] == 0)
        return 1;
    PlatformFileStat stat;
    if (!Platform_GetFileStat(file->IgnorePath, &stat)) {
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Ignore file missing (%s)", file->IgnorePath);
        return 1;
    }
    TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Ignore path found (%s)", file->IgnorePath);
    AsyncFile *probe = NULL;
    AsyncFile_Create(&probe);
    AsyncFile_DisableOpenRetries(probe);
    int opened = AsyncFile_Open(probe, file->IgnorePath, FILE_READ | FILE_SHAREREAD, osError);
    AsyncFile_Delete(&probe);
    if (!opened)
        return 0;
    Dictionary *document = NULL, *root = NULL;
    Dictionary_Create(&document);
    JSON *json = NULL;
    Json_Create(&json);
    Json_SetDictionary(json, document);
    if (!Json_LoadFile(json, file->IgnorePath)) {
        int32_t error = 0;
        Json_GetError(json, &error);
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Unable to parse ignore file (%s) (%d)",
                    file->IgnorePath, (int)error);
    } else if (Dictionary_Unwrap(document, &root) && root != document) {
        DictionaryNode *node = NULL;
        for (Dictionary_GetFirstNode(root, &node); node != NULL; node = node->Next) {
            const char *text = NULL;
            if (Dictionary_IsNodeType(root, node, DICTIONARY_TYPE_STRING) &&
                Dictionary_GetNodeStringPtr(root, node, &text) && text != NULL &&
                String_Length(text) < HASHTABLE_DEFAULTKEYSIZE)
                HashTable_Set(ignore, text, (void *)file);
        }
    }
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return 1;
}

// Removes the folders above name that it left empty, up to and with the
// storage root.
static void StorageFile_Collapse(StorageFile *file, AsyncFileTree *tree, const char *name) {
    char folder[FILE_PATHSIZE];
    String_Copy(folder, name, sizeof folder);
    uint32_t osError = 0;
    for (char *slash = strrchr(folder, '/'); slash != NULL; slash = strrchr(folder, '/')) {
        *slash = 0;
        if (folder[0] == 0 || !AsyncFileTree_RemoveFolder(tree, folder, &osError))
            return;
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Collapse directory (%s)", folder);
    }
    char root[FILE_PATHSIZE];
    AsyncFileTree_GetRoot(tree, root, sizeof root);
    if (Platform_RemoveDirectory(root)) {
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Collapse directory (%s)", root);
        CriticalSection_Enter(file->Lock);
        if (file->Tree == tree)
            AsyncFileTree_Delete(&file->Tree);  // made again with the root when needed
        CriticalSection_Leave(file->Lock);
    }
}

// Removes name's partial form when there is one, and the folders it
// leaves empty.
static void StorageFile_ErasePartial(StorageFile *file, const char *name, uint32_t *code,
                                     uint32_t *codeEx) {
    char partial[FILE_PATHSIZE];
    String_Print(partial, sizeof partial, "%s%s", name, file->PartialExtension);
    AsyncFileTree *tree = NULL;
    uint32_t osError = 0;
    if (!StorageFile_GetTree(file, 0, &tree, &osError))
        return;
    AsyncFileTreeInfo info;
    if (AsyncFileTree_GetInfo(tree, partial, &info, &osError) && !info.IsFolder) {
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Erase (%s)", partial);
        if (!AsyncFileTree_RemoveFile(tree, partial, &osError) &&
            !Platform_IsErrorMissing(osError)) {
            file->Log(file->Owner, "Failed to erase (%s) (%d)", partial, (int)osError);
            StorageFile_SystemFailure(osError, code, codeEx);
        } else {
            StorageFile_Collapse(file, tree, partial);
        }
    } else if (osError == ASYNCFILE_ERROR_OUTSIDETREE) {
        StorageFile_SystemFailure(osError, code, codeEx);
    }
    AsyncFileTree_Delete(&tree);
}

// Request: the metafile to keep; Argument: the metafile to erase from.
int StorageFile_Erase(void *impl, StorageTask *task) {
    StorageFile *file = (StorageFile *)impl;
    STORAGEFILE_CHECK(file);
    MetaFile *keep = (MetaFile *)task->Request, *old = (MetaFile *)task->Argument;
    Dictionary *files = NULL;
    FileList *kept = NULL;
    if (keep == NULL || old == NULL || !MetaFile_GetFiles(old, &files) ||
        !MetaFile_GetFileList(keep, &kept))
        return StorageTask_Complete(task, 0, 0);
    HashTable *ignore = NULL;
    HashTable_Create(&ignore);
    uint32_t osError = 0, code = 0, codeEx = 0;
    if (!StorageFile_LoadIgnore(file, ignore, &osError)) {
        HashTable_Delete(&ignore);
        return StorageTask_Complete(task, WEBGET_ERROR_OS, osError);
    }
    DictionaryNode *node = NULL;
    for (FileList_GetFirstFile(files, &node); node != NULL && code == 0;
         FileList_GetNextFile(files, node, &node)) {
        char name[FILE_PATHSIZE];
        DictionaryNode *found = NULL;
        int64_t offset = 0;
        if (!StorageFile_GetEntryName(file, files, node, name, sizeof name) ||
            HashTable_Contains(ignore, name))
            continue;
        // An erase runs with no copy writing: a partial form left by an
        // interrupted one goes, also beside a file that stays.
        StorageFile_ErasePartial(file, name, &code, &codeEx);
        if (code != 0 || FileList_FindByName(kept, name, &found, &offset))
            continue;
        TRACE_PRINT(&file->Trace, TRACE_ALWAYS, "Erase (%s)", name);
        AsyncFileTree *tree = NULL;
        if (!StorageFile_GetTree(file, 0, &tree, &osError))
            continue;  // no root, so nothing of it is left
        AsyncFileTreeInfo info;
        if (AsyncFileTree_GetInfo(tree, name, &info, &osError)) {
            if (!AsyncFileTree_RemoveFile(tree, name, &osError) &&
                !Platform_IsErrorMissing(osError)) {
                file->Log(file->Owner, "Failed to erase (%s) (%d)", name, (int)osError);
                StorageFile_SystemFailure(osError, &code, &codeEx);
            } else {
                StorageFile_Collapse(file, tree, name);
                Storage_SetLastProgressTime(file->Owner, Time_GetTickSeconds());
            }
        } else if (osError == ASYNCFILE_ERROR_OUTSIDETREE) {
            StorageFile_SystemFailure(osError, &code, &codeEx);
        }
        AsyncFileTree_Delete(&tree);
    }
    HashTable_Delete(&ignore);
    return StorageTask_Complete(task, code, codeEx);
}
