// dirlist.cpp - directory lists and tree walks over the platform's sorted
// find calls.
#include "platform/dirlist.h"

#include <stdarg.h>
#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "platform/filesystem.h"
#include "platform/path.h"
#include "platform/platform.h"

// Lists one directory through a platform find handle, and walks whole trees by opening a fresh
// list on the stack for each level. Open starts a find and loads the first entry, Next replaces
// that entry, and Close frees the handle, so the entry queries describe whatever was read last. A
// walk takes its callback, order and entry kinds from the list it was called on, while the
// callback receives the level's own list. Settings therefore have to be made before the
// enumeration starts.
struct DirectoryList {
    ClassHeader Header;
    TraceContext Trace;  // "DirectoryList"
    PlatformFind *FindHandle;
    PlatformFindEntry Entry;
    char BasePath[DIRECTORYLIST_PATHSIZE];
    uint32_t Kinds;
    int32_t Order;
    DirectoryListCallback Callback;
    void *CallbackContext;
};

#define DIRECTORYLIST_CHECK(l) CLASS_CHECK(l, DIRECTORYLIST_MAGIC)

static void DirectoryList_Init(DirectoryList *list) {
    Trace_SetDefaults(&list->Trace, "DirectoryList", list);
    list->Trace.Forced = 1;
    // Has both the file bit (1) and the directory bit (2) set, so a new list reports both kinds.
    list->Kinds = 15;
    list->Order = DIRECTORYLIST_PARENTFIRST;
}

static int DirectoryList_Destroy(DirectoryList **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, DIRECTORYLIST_MAGIC);
    // Close checks the list's magic, so the find handle is released before the class teardown.
    DirectoryList_Close(*handle);
    return Class_End(handle, sizeof(DirectoryList), memoryFlags, __FILE__, __LINE__);
}

int DirectoryList_Create(DirectoryList **out) {
    CLASS_CHECK_POINTER(out);
    DirectoryList *list = (DirectoryList *)MEMORY_ALLOC(sizeof(DirectoryList), MEMORY_HEAP);
    Class_Begin(list, DIRECTORYLIST_MAGIC, (ClassDeleteFunctionEx)DirectoryList_Destroy);
    DirectoryList_Init(list);
    *out = list;
    return 1;
}

int DirectoryList_Delete(DirectoryList **list) {
    return DirectoryList_Destroy(list, MEMORY_HEAP);
}

int32_t DirectoryList_GetInstanceSize(void) {
    return (int32_t)sizeof(DirectoryList);
}

int DirectoryList_Construct(void *memory) {
    CLASS_CHECK_POINTER(memory);
    // Caller memory may hold anything; zeroing makes FindHandle NULL, so the first Open or Close
    // does not try to free a garbage handle.
    memset(memory, 0, sizeof(DirectoryList));
    DirectoryList *list = (DirectoryList *)memory;
    Class_BeginLocal(list, DIRECTORYLIST_MAGIC);
    DirectoryList_Init(list);
    return 1;
}

int DirectoryList_Destruct(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    DirectoryList_Close(list);
    return Class_EndInPlace(list);
}

int DirectoryList_Open(DirectoryList *list, int isPattern, const char *path) {
    DIRECTORYLIST_CHECK(list);
    CLASS_CHECK_POINTER(path);
    // Ends an earlier find so that its handle is not lost. This also empties BasePath before path
    // is read, so path must not point into this list's own BasePath.
    DirectoryList_Close(list);
    char search[DIRECTORYLIST_PATHSIZE];
    if (!Path_Expand(path, list->BasePath, DIRECTORYLIST_PATHSIZE)) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    strcpy(search, list->BasePath);
    int32_t position = 0;
    Path_FindFileName(search, &position);
    if (isPattern) {
        list->BasePath[position] = 0;  // its directory, with the separator
    } else {
        // Two bytes are needed, the star and the terminator: position 318 still fits in 320, 319
        // does not.
        if (position + 2 > DIRECTORYLIST_PATHSIZE) {
            Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        strcpy(search + position, "*");
    }
    if (!Platform_FindFirstFile(search, &list->Entry, &list->FindHandle)) {
        // A NULL handle makes a later Next answer 0 and lets Close skip the release.
        list->FindHandle = NULL;
        return 0;
    }
    return 1;
}

int DirectoryList_Next(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    if (list->FindHandle == NULL)
        return 0;
    return Platform_FindNextFile(list->FindHandle, &list->Entry);
}

int DirectoryList_Close(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    if (list->FindHandle != NULL)
        Platform_FindClose(&list->FindHandle);
    list->BasePath[0] = 0;
    return 1;
}

int DirectoryList_IsDirectory(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    // A link to a folder is not one: walks never enter it.
    return (list->Entry.Attributes & PLATFORM_FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (list->Entry.Attributes & PLATFORM_FILE_ATTRIBUTE_REPARSE) == 0;
}

int DirectoryList_IsDotEntry(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    return strcmp(list->Entry.Name, ".") == 0 || strcmp(list->Entry.Name, "..") == 0;
}

int DirectoryList_GetName(DirectoryList *list, char *out) {
    DIRECTORYLIST_CHECK(list);
    CLASS_CHECK_POINTER(out);
    String_Copy(out, list->Entry.Name, DIRECTORYLIST_PATHSIZE);
    return 1;
}

int DirectoryList_SetBasePath(DirectoryList *list, const char *path) {
    DIRECTORYLIST_CHECK(list);
    CLASS_CHECK_POINTER(path);
    return Path_CopyWhole(list->BasePath, DIRECTORYLIST_PATHSIZE, path);
}

int DirectoryList_GetBasePath(DirectoryList *list, char *out) {
    DIRECTORYLIST_CHECK(list);
    CLASS_CHECK_POINTER(out);
    String_Copy(out, list->BasePath, DIRECTORYLIST_PATHSIZE);
    return 1;
}

int DirectoryList_SetFilesOnly(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    // Limits only what is reported; a walk still enters subdirectories to reach their files.
    list->Kinds = DIRECTORYLIST_FILES;
    return 1;
}

int DirectoryList_SetChildrenFirst(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    // A directory is then reported after its whole subtree, so "a/b/" comes before "a/". Its
    // callback answer arrives too late to keep the walk out.
    list->Order = DIRECTORYLIST_CHILDRENFIRST;
    return 1;
}

int DirectoryList_SetCallback(DirectoryList *list, void *context, DirectoryListCallback callback) {
    DIRECTORYLIST_CHECK(list);
    // The context is handed back unchanged on each call. Without a callback a walk still runs and
    // writes its trace lines.
    list->CallbackContext = context;
    list->Callback = callback;
    return 1;
}

int DirectoryList_DisableTraceForce(DirectoryList *list) {
    DIRECTORYLIST_CHECK(list);
    list->Trace.Forced = 0;
    return 1;
}

int DirectoryList_Trace(DirectoryList *list, const char *format, ...) {
    DIRECTORYLIST_CHECK(list);
    if (!Trace_IsEnabled(&list->Trace, 0))
        return 1;
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&list->Trace, 0, format, arguments);
    va_end(arguments);
    return 1;
}

// directory + the current entry's name (+ '/'), or 0 with a log line when
// it does not fit.
static int DirectoryList_EntryPath(DirectoryList *level, const char *directory, int isDirectory,
                                   char *out) {
    // Counts the text without its terminator, so 319 is the longest length accepted. The check has
    // to come before the unbounded copies below; "/a/" and the directory "b" give 5, for "/a/b/".
    const size_t length = strlen(directory) + strlen(level->Entry.Name) + (isDirectory ? 1 : 0);
    if (length >= DIRECTORYLIST_PATHSIZE) {
        Debug_Printf("DirectoryList: skipping an entry whose path is too long [%s%s]\n", directory,
                     level->Entry.Name);
        return 0;
    }
    strcpy(out, directory);
    strcat(out, level->Entry.Name);
    if (isDirectory)
        strcat(out, "/");
    return 1;
}

// Walks one level in two passes over the same directory, subdirectories first and then files. The
// directory text must end with a separator, because entry names are appended to it directly. The
// walker supplies settings and trace only; its own find handle is never used here.
static int DirectoryList_Walk(DirectoryList *walker, int32_t depth, const char *directory,
                              const char *patterns) {
    DirectoryList level;
    DirectoryList_Construct(&level);
    strcpy(level.BasePath, walker->BasePath);
    int result = 1, stopped = 0;
    char child[DIRECTORYLIST_PATHSIZE];
    // A directory that cannot be opened yields no entries and leaves the result at 1.
    int more = DirectoryList_Open(&level, 0, directory);
    for (; more && !stopped; more = DirectoryList_Next(&level)) {
        // Entering "." or ".." would send the recursion back into this directory or its parent.
        if (DirectoryList_IsDotEntry(&level) || !DirectoryList_IsDirectory(&level))
            continue;
        if (!DirectoryList_EntryPath(&level, directory, 1, child)) {
            result = 0;  // skipped, the walk goes on
            continue;
        }
        int childResult = 1;
        // The child buffer belongs to this level and serves as the deeper level's directory, so it
        // must stay unchanged until that call returns.
        if (walker->Order == DIRECTORYLIST_CHILDRENFIRST)
            childResult = DirectoryList_Walk(walker, depth + 1, child, patterns);
        if (walker->Kinds & DIRECTORYLIST_DIRECTORIES) {
            DirectoryList_Trace(walker, "Directory - %s", child);
            if (walker->Callback != NULL &&
                !walker->Callback(&level, walker->CallbackContext, depth, child))
                continue;  // pruned
        }
        if (walker->Order != DIRECTORYLIST_CHILDRENFIRST)
            childResult = DirectoryList_Walk(walker, depth + 1, child, patterns);
        // A failed subtree ends this level: its remaining subdirectories and its file pass are
        // left out, and the 0 is passed up to the caller.
        if (!childResult)
            result = 0, stopped = 1;
    }
    DirectoryList_Close(&level);
    if (!stopped && (walker->Kinds & DIRECTORYLIST_FILES)) {
        // The first pass used up the listing, so the files need a new find.
        more = DirectoryList_Open(&level, 0, directory);
        for (; more; more = DirectoryList_Next(&level)) {
            if (DirectoryList_IsDotEntry(&level) || DirectoryList_IsDirectory(&level))
                continue;
            if (!DirectoryList_EntryPath(&level, directory, 0, child)) {
                result = 0;
                continue;
            }
            DirectoryList_Trace(walker, "File - %s", child);
            // Patterns are matched against the bare name, not the path, and do not apply to
            // directories. The trace line above is written even for files they reject.
            if (patterns != NULL && patterns[0] != 0 &&
                !String_MatchPatternListNoCase(level.Entry.Name, patterns))
                continue;
            if (walker->Callback != NULL &&
                !walker->Callback(&level, walker->CallbackContext, depth, child))
                result = 0;
        }
        DirectoryList_Close(&level);
    }
    DirectoryList_Destruct(&level);
    return result;
}

int DirectoryList_Enumerate(DirectoryList *list, const char *path, const char *patterns) {
    DIRECTORYLIST_CHECK(list);
    CLASS_CHECK_POINTER(path);
    // A separate buffer keeps the walk's directory text independent of the list's BasePath, which
    // Close would empty.
    char root[DIRECTORYLIST_PATHSIZE];
    if (!Path_Expand(path, root, DIRECTORYLIST_PATHSIZE) ||
        !Path_Normalize(root, DIRECTORYLIST_PATHSIZE, 1, '/')) {
        Debug_Printf("DirectoryList: path too long [%s]\n", path);
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    strcpy(list->BasePath, root);
    DirectoryList_Trace(list, "Root - %s", root);
    return DirectoryList_Walk(list, 0, root, patterns);
}
