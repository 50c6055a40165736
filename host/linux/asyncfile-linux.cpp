// asyncfile-linux.cpp - platform/asyncfile-os.h and the tree root: every
// name is resolved from the root's descriptor by openat2 with
// RESOLVE_BENEATH|RESOLVE_NO_MAGICLINKS, or, where the kernel lacks it, by
// our own walk (one component at a time, O_NOFOLLOW, links read and
// spliced in by hand); then the *at calls act on the final name.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/core.h"
#include "core/text.h"
#include "linux/system-linux.h"
#include "platform/asyncfile-os.h"
#include "platform/asyncfile.h"
#include "platform/path.h"

#define TREE_MAXDEPTH 128
#define TREE_MAXLINKS 40

// Folders kept open between calls: a file's stat, open, rename and time
// each resolve its folder again otherwise. Only names without links, "."
// or ".." are kept, so a rename or removal through the tree drops exactly
// the names it starts.
#define TREE_FOLDERSLOTS 16
#define TREE_FOLDERNAME 240

struct TreeFolder {
    int32_t Fd;      // -1: empty
    int32_t Users;   // calls running on Fd
    int32_t Listed;  // 0: dropped, closed when its last user is done
    uint32_t Used;   // the clock when last found
    char Name[TREE_FOLDERNAME];
};

enum { TREE_SLOTOWN = -1, TREE_SLOTROOT = -2 };

struct AsyncFileTree {
    ClassHeader Header;
    int32_t Root;      // O_RDONLY|O_DIRECTORY descriptor of the root folder
    int32_t Walk;      // atomic; 1: resolve by our own walk
    uint32_t Changed;  // atomic; the sync generation that last recorded a change here
    char Path[FILE_PATHSIZE];
    pthread_mutex_t FolderLock;
    uint32_t FolderGeneration;  // under FolderLock; moves on at every drop
    uint32_t FolderClock;       // under FolderLock
    TreeFolder Folders[TREE_FOLDERSLOTS];
};

// The file systems of the trees changed since the last AsyncFileTree_SyncChanged:
// one descriptor of a changed root per file system.
#define TREE_CHANGEDMAX 64
static pthread_mutex_t TreeChangedLock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t TreeSyncGeneration = 1;  // atomic; a tree's Changed at 0 never matches
static int32_t TreeChangedCount = 0;
static int32_t TreeChangedRoot[TREE_CHANGEDMAX];
static dev_t TreeChangedDevice[TREE_CHANGEDMAX];
static int32_t TreeChangedOverflow = 0;  // more file systems than slots: sync them all
static AsyncFileTreeSyncObserver TreeSyncObserver = NULL;  // under TreeChangedLock
static void *TreeSyncObserverContext = NULL;

static int32_t Openat2Missing = 0;  // atomic; the kernel answered ENOSYS once

#define TREE_CHECK(t) CLASS_CHECK(t, ASYNCFILETREE_MAGIC)

// A failed call's errno as the Win32 code; a resolution that left the tree
// (EXDEV from openat2 or from our walk) is ASYNCFILE_ERROR_OUTSIDETREE.
static int Tree_Fail(int error, int exclusiveCreate, uint32_t *out) {
    uint32_t code = error == EXDEV ? ASYNCFILE_ERROR_OUTSIDETREE
                                   : PlatformLinux_ErrorFromErrno(error, exclusiveCreate);
    if (code == 0)
        code = PLATFORM_ERROR_GEN_FAILURE;
    Platform_SetLastError(code);
    if (out != NULL)
        *out = code;
    return 0;
}

static void Tree_Clear(uint32_t *error) {
    if (error != NULL)
        *error = 0;
}

void AsyncFileTree_MarkChanged(AsyncFileTree *tree) {
    TREE_CHECK(tree);
    uint32_t generation = __atomic_load_n(&TreeSyncGeneration, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&tree->Changed, __ATOMIC_ACQUIRE) == generation)
        return;
    struct stat st;
    int known = fstat(tree->Root, &st) == 0;
    pthread_mutex_lock(&TreeChangedLock);
    generation = __atomic_load_n(&TreeSyncGeneration, __ATOMIC_ACQUIRE);
    int32_t i = 0;
    while (known && i < TreeChangedCount && TreeChangedDevice[i] != st.st_dev) i++;
    if (!known || i == TREE_CHANGEDMAX) {
        TreeChangedOverflow = 1;
    } else if (i == TreeChangedCount) {
        int fd = fcntl(tree->Root, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            TreeChangedOverflow = 1;
        } else {
            TreeChangedRoot[i] = fd;
            TreeChangedDevice[i] = st.st_dev;
            TreeChangedCount++;
        }
    }
    __atomic_store_n(&tree->Changed, generation, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&TreeChangedLock);
}

int AsyncFileTree_SyncChanged(uint32_t *osError) {
    Tree_Clear(osError);
    int32_t roots[TREE_CHANGEDMAX];
    pthread_mutex_lock(&TreeChangedLock);
    int32_t count = TreeChangedCount;
    int overflow = TreeChangedOverflow;
    memcpy(roots, TreeChangedRoot, sizeof(int32_t) * (size_t)count);
    TreeChangedCount = 0;
    TreeChangedOverflow = 0;
    // Changes recorded from here on wait for the next call.
    uint32_t next = __atomic_load_n(&TreeSyncGeneration, __ATOMIC_ACQUIRE) + 1;
    __atomic_store_n(&TreeSyncGeneration, next != 0 ? next : 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&TreeChangedLock);
    int failed = 0;
    for (int32_t i = 0; i < count; i++) {
        if (syncfs(roots[i]) == 0) {
            close(roots[i]);
            continue;
        }
        if (failed == 0)
            failed = errno;
        // Still owed: the next call tries this file system again.
        struct stat st;
        pthread_mutex_lock(&TreeChangedLock);
        if (TreeChangedCount < TREE_CHANGEDMAX && fstat(roots[i], &st) == 0) {
            TreeChangedRoot[TreeChangedCount] = roots[i];
            TreeChangedDevice[TreeChangedCount++] = st.st_dev;
        } else {
            TreeChangedOverflow = 1;
            close(roots[i]);
        }
        pthread_mutex_unlock(&TreeChangedLock);
    }
    if (overflow)
        sync();
    if (failed != 0) {
        Debug_Printf("AsyncFileTree: file system sync failed (%d)\n", failed);
        return Tree_Fail(failed, 0, osError);
    }
    pthread_mutex_lock(&TreeChangedLock);
    AsyncFileTreeSyncObserver observer = TreeSyncObserver;
    void *context = TreeSyncObserverContext;
    pthread_mutex_unlock(&TreeChangedLock);
    if (observer != NULL)
        observer(context);
    return 1;
}

int32_t AsyncFileTree_GetUnsyncedCount(void) {
    pthread_mutex_lock(&TreeChangedLock);
    int32_t count = TreeChangedCount + TreeChangedOverflow;
    pthread_mutex_unlock(&TreeChangedLock);
    return count;
}

void AsyncFileTree_SetSyncObserver(AsyncFileTreeSyncObserver observer, void *context) {
    pthread_mutex_lock(&TreeChangedLock);
    TreeSyncObserver = observer;
    TreeSyncObserverContext = context;
    pthread_mutex_unlock(&TreeChangedLock);
}

// Syncing ahead. A device's cache flush costs about in proportion to what
// it holds: left to the one sync before the metafile, a 1 GiB install
// waits most of a second at its end. A thread of its own syncs the changed
// file systems every TreeAheadBytes written beneath trees, while the copy
// goes on; the records stay, so AsyncFileTree_SyncChanged still makes all
// of it durable, with little left to flush.
#define TREE_SYNCAHEADBYTES (32 * 1024 * 1024)
static pthread_mutex_t TreeAheadLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t TreeAheadWake = PTHREAD_COND_INITIALIZER;
static pthread_t TreeAheadThread;
static int32_t TreeAheadStarted = 0;                  // under TreeAheadLock
static int32_t TreeAheadWanted = 0;                   // under TreeAheadLock
static int32_t TreeAheadStop = 0;                     // under TreeAheadLock
static int64_t TreeAheadWritten = 0;                  // atomic: bytes since the last pass began
static int64_t TreeAheadBytes = TREE_SYNCAHEADBYTES;  // atomic; 0: never
static int32_t TreeAheadSynced = 0;                   // atomic: file systems synced ahead

// One pass: a syncfs of each file system recorded now, on descriptors of
// its own (a concurrent AsyncFileTree_SyncChanged closes the recorded ones).
static void Tree_SyncAheadPass(void) {
    int32_t roots[TREE_CHANGEDMAX];
    int32_t count = 0;
    pthread_mutex_lock(&TreeChangedLock);
    for (int32_t i = 0; i < TreeChangedCount; i++) {
        int fd = fcntl(TreeChangedRoot[i], F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            roots[count++] = fd;
    }
    pthread_mutex_unlock(&TreeChangedLock);
    for (int32_t i = 0; i < count; i++) {
        // A failure here is only an early flush missed: the barrier reports.
        if (syncfs(roots[i]) == 0)
            __atomic_add_fetch(&TreeAheadSynced, 1, __ATOMIC_ACQ_REL);
        close(roots[i]);
    }
}

static void *Tree_SyncAheadMain(void *) {
    pthread_setname_np(pthread_self(), "syncahead");
    pthread_mutex_lock(&TreeAheadLock);
    for (;;) {
        while (!TreeAheadWanted && !TreeAheadStop)
            pthread_cond_wait(&TreeAheadWake, &TreeAheadLock);
        if (TreeAheadStop)
            break;
        TreeAheadWanted = 0;
        pthread_mutex_unlock(&TreeAheadLock);
        __atomic_store_n(&TreeAheadWritten, 0, __ATOMIC_RELEASE);
        Tree_SyncAheadPass();
        pthread_mutex_lock(&TreeAheadLock);
        // Written past the mark again while this pass ran: the next at once.
        int64_t every = __atomic_load_n(&TreeAheadBytes, __ATOMIC_ACQUIRE);
        if (every > 0 && __atomic_load_n(&TreeAheadWritten, __ATOMIC_ACQUIRE) >= every)
            TreeAheadWanted = 1;
    }
    pthread_mutex_unlock(&TreeAheadLock);
    return NULL;
}

void AsyncFileTree_NoteWritten(int64_t bytes) {
    int64_t every = __atomic_load_n(&TreeAheadBytes, __ATOMIC_ACQUIRE);
    if (every <= 0 || bytes <= 0)
        return;
    int64_t total = __atomic_add_fetch(&TreeAheadWritten, bytes, __ATOMIC_ACQ_REL);
    // Only the write that crosses the mark asks; a pass running now sees
    // the count when it ends.
    if (total < every || total - bytes >= every)
        return;
    pthread_mutex_lock(&TreeAheadLock);
    if (!TreeAheadStarted && !TreeAheadStop)
        TreeAheadStarted = pthread_create(&TreeAheadThread, NULL, Tree_SyncAheadMain, NULL) == 0;
    TreeAheadWanted = 1;
    pthread_cond_signal(&TreeAheadWake);
    pthread_mutex_unlock(&TreeAheadLock);
}

void AsyncFileTree_StopSyncAhead(void) {
    pthread_mutex_lock(&TreeAheadLock);
    int started = TreeAheadStarted;
    TreeAheadStop = 1;
    pthread_cond_signal(&TreeAheadWake);
    pthread_mutex_unlock(&TreeAheadLock);
    if (started)
        pthread_join(TreeAheadThread, NULL);
    pthread_mutex_lock(&TreeAheadLock);
    TreeAheadStarted = TreeAheadWanted = TreeAheadStop = 0;
    pthread_mutex_unlock(&TreeAheadLock);
    __atomic_store_n(&TreeAheadWritten, 0, __ATOMIC_RELEASE);
}

void AsyncFileTree_SetSyncAheadBytes(int64_t bytes) {
    if (bytes < 0)
        bytes = TREE_SYNCAHEADBYTES;
    __atomic_store_n(&TreeAheadBytes, bytes, __ATOMIC_RELEASE);
    __atomic_store_n(&TreeAheadWritten, 0, __ATOMIC_RELEASE);
}

int32_t AsyncFileTree_GetSyncAheadCount(void) {
    return __atomic_load_n(&TreeAheadSynced, __ATOMIC_ACQUIRE);
}

// 1 when the ".." of a relative path, as written, climb above the folder
// it starts from, depth folders below the root.
static int Tree_ClimbsOut(const char *path, int32_t depth) {
    for (const char *at = path; *at != 0;) {
        const char *end = strchrnul(at, '/');
        size_t length = (size_t)(end - at);
        if (length == 2 && at[0] == '.' && at[1] == '.') {
            if (--depth < 0)
                return 1;
        } else if (length > 0 && !(length == 1 && at[0] == '.')) {
            depth++;
        }
        at = *end ? end + 1 : end;
    }
    return 0;
}

// A relative name whose ".." never climbs above the root as written:
// EINVAL for an empty one, EXDEV for an absolute or climbing one.
static int Tree_CheckName(const char *name) {
    if (name == NULL || name[0] == 0)
        return EINVAL;
    return name[0] == '/' || Tree_ClimbsOut(name, 0) ? EXDEV : 0;
}

static int Tree_UsesWalk(AsyncFileTree *tree) {
    return __atomic_load_n(&tree->Walk, __ATOMIC_ACQUIRE) ||
           __atomic_load_n(&Openat2Missing, __ATOMIC_ACQUIRE);
}

// openat2 beneath the root; -2 (errno ENOSYS) when the kernel has none.
// openat2 beneath folder; -1 with errno on failure.
static int Tree_Openat2Beneath(int folder, const char *name, int flags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = (uint64_t)(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, folder, name, &how, sizeof(how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return (int)fd;
}

static int Tree_Openat2(AsyncFileTree *tree, const char *name, int flags, mode_t mode) {
    int fd = Tree_Openat2Beneath(tree->Root, name, flags, mode);
    if (fd < 0 && errno == ENOSYS) {
        if (!__atomic_exchange_n(&Openat2Missing, 1, __ATOMIC_ACQ_REL))
            Debug_Printf("openat2 missing: names beneath a tree are resolved by a walk\n");
        return -2;
    }
    return fd;
}

enum { TREE_PARENT = 0, TREE_OPEN = 1 };

// Our own resolution from the root: folders one by one with O_NOFOLLOW,
// a link's target read and put in its place (absolute: out of the tree),
// ".." a step back on the stack of folders opened so far (below the root:
// out of the tree). TREE_PARENT answers a descriptor of the final name's
// folder and the name in last; TREE_OPEN opens the final name with flags
// (a link there is followed the same way). -1 with errno on failure.
static int Tree_Walk(int root, const char *name, int operation, int flags, mode_t mode, char *last,
                     size_t lastSize) {
    char pending[2 * PATH_MAX];
    if (strlen(name) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    String_Copy(pending, name, (int32_t)sizeof(pending));
    int fds[TREE_MAXDEPTH];
    int depth = 0, links = 0, result = -1, failed = 0;
    fds[0] = root;  // borrowed: never closed here
    size_t at = 0;
    for (;;) {
        while (pending[at] == '/') at++;
        if (pending[at] == 0) {
            failed = EINVAL;  // the name ends in a folder: no final name to act on
            break;
        }
        size_t end = at;
        while (pending[end] != 0 && pending[end] != '/') end++;
        char component[NAME_MAX + 1];
        if (end - at > NAME_MAX) {
            failed = ENAMETOOLONG;
            break;
        }
        memcpy(component, pending + at, end - at);
        component[end - at] = 0;
        size_t next = end;
        while (pending[next] == '/') next++;
        const int isLast = pending[next] == 0;
        at = next;
        if (strcmp(component, ".") == 0 || strcmp(component, "..") == 0) {
            if (component[1] == '.') {
                if (depth == 0) {
                    failed = EXDEV;
                    break;
                }
                close(fds[depth--]);
            }
            if (isLast) {
                failed = EINVAL;
                break;
            }
            continue;
        }
        if (isLast && operation == TREE_PARENT) {
            String_Copy(last, component, (int32_t)lastSize);
            result = depth == 0 ? fcntl(root, F_DUPFD_CLOEXEC, 0) : fds[depth--];
            failed = result < 0 ? errno : 0;
            break;
        }
        int fd;
        do {
            fd = isLast ? openat(fds[depth], component, flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : openat(fds[depth], component,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (isLast) {
                result = fd;
                break;
            }
            if (depth + 1 >= TREE_MAXDEPTH) {
                close(fd);
                failed = ENAMETOOLONG;
                break;
            }
            fds[++depth] = fd;
            continue;
        }
        failed = errno;
        if (failed != ELOOP && failed != ENOTDIR)
            break;
        // A link where a folder or the file was asked for: its target
        // takes its place, read from the folder it is in.
        char target[PATH_MAX];
        ssize_t length = readlinkat(fds[depth], component, target, sizeof(target) - 1);
        if (length < 0)
            break;  // not a link: the open's own error stands
        target[length] = 0;
        if (++links > TREE_MAXLINKS) {
            failed = ELOOP;
            break;
        }
        if (length == 0 || target[0] == '/') {
            failed = length == 0 ? ENOENT : EXDEV;
            break;
        }
        char spliced[2 * PATH_MAX];
        int written = snprintf(spliced, sizeof(spliced), "%s/%s", target, pending + at);
        if (written < 0 || (size_t)written >= sizeof(spliced)) {
            failed = ENAMETOOLONG;
            break;
        }
        memcpy(pending, spliced, (size_t)written + 1);
        at = 0;
        failed = 0;
    }
    while (depth > 0) close(fds[depth--]);
    errno = failed;
    return result;
}

// 1 when every component of a folder name is a plain one: no empty, "."
// or ".." component, so the string names the folder exactly.
static int Tree_IsPlainFolder(const char *folder) {
    if (folder[0] == 0 || strlen(folder) >= TREE_FOLDERNAME)
        return 0;
    for (const char *at = folder;;) {
        const char *end = strchrnul(at, '/');
        size_t length = (size_t)(end - at);
        if (length == 0 || (length == 1 && at[0] == '.') ||
            (length == 2 && at[0] == '.' && at[1] == '.'))
            return 0;
        if (*end == 0)
            return 1;
        at = end + 1;
    }
}

static void Tree_CloseFolderSlot(TreeFolder *slot) {
    close(slot->Fd);
    slot->Fd = -1;
    slot->Users = 0;
    slot->Listed = 0;
    slot->Name[0] = 0;
}

// The kept descriptor of folder, its slot in *slot; -1 when none is kept.
static int Tree_FindFolder(AsyncFileTree *tree, const char *folder, int *slot) {
    int fd = -1;
    pthread_mutex_lock(&tree->FolderLock);
    for (int i = 0; i < TREE_FOLDERSLOTS; i++) {
        TreeFolder *entry = &tree->Folders[i];
        if (entry->Fd >= 0 && entry->Listed && strcmp(entry->Name, folder) == 0) {
            entry->Users++;
            entry->Used = ++tree->FolderClock;
            fd = entry->Fd;
            *slot = i;
            break;
        }
    }
    pthread_mutex_unlock(&tree->FolderLock);
    return fd;
}

// Keeps fd, opened as folder while the generation was still generation
// (no drop since, else it may name what a rename moved), in place of the
// least recently found idle slot; *slot stays TREE_SLOTOWN when none is
// free.
static void Tree_KeepFolder(AsyncFileTree *tree, const char *folder, int fd, uint32_t generation,
                            int *slot) {
    pthread_mutex_lock(&tree->FolderLock);
    int best = -1;
    for (int i = 0; generation == tree->FolderGeneration && i < TREE_FOLDERSLOTS; i++) {
        TreeFolder *entry = &tree->Folders[i];
        if (entry->Fd >= 0 && entry->Listed && strcmp(entry->Name, folder) == 0) {
            best = -1;  // another call kept it meanwhile
            break;
        }
        // An empty slot first, else the idle one found longest ago.
        if (entry->Fd < 0 || entry->Users == 0) {
            TreeFolder *chosen = best >= 0 ? &tree->Folders[best] : NULL;
            if (chosen == NULL ||
                (chosen->Fd >= 0 && (entry->Fd < 0 || entry->Used < chosen->Used)))
                best = i;
        }
    }
    if (best >= 0) {
        TreeFolder *entry = &tree->Folders[best];
        if (entry->Fd >= 0)
            Tree_CloseFolderSlot(entry);
        entry->Fd = fd;
        entry->Users = 1;
        entry->Listed = 1;
        entry->Used = ++tree->FolderClock;
        String_Copy(entry->Name, folder, TREE_FOLDERNAME);
        *slot = best;
    }
    pthread_mutex_unlock(&tree->FolderLock);
}

// Drops the kept folders named name or beneath it, every one for NULL;
// one in use closes when its call is done.
static void Tree_DropFolders(AsyncFileTree *tree, const char *name) {
    size_t length = 0;
    if (name != NULL) {
        while (name[0] == '/') name++;  // an absolute name fails before any call
        length = strlen(name);
        while (length > 0 && name[length - 1] == '/') length--;
        char plain[TREE_FOLDERNAME];
        if (length == 0 || length >= sizeof(plain))
            name = NULL;
        else {
            memcpy(plain, name, length);
            plain[length] = 0;
            if (!Tree_IsPlainFolder(plain))
                name = NULL;
        }
    }
    pthread_mutex_lock(&tree->FolderLock);
    tree->FolderGeneration++;
    for (int i = 0; i < TREE_FOLDERSLOTS; i++) {
        TreeFolder *entry = &tree->Folders[i];
        if (entry->Fd < 0 || !entry->Listed)
            continue;
        if (name != NULL && (strncmp(entry->Name, name, length) != 0 ||
                             (entry->Name[length] != 0 && entry->Name[length] != '/')))
            continue;
        if (entry->Users == 0)
            Tree_CloseFolderSlot(entry);
        else
            entry->Listed = 0;
    }
    pthread_mutex_unlock(&tree->FolderLock);
}

// Gives back a folder from Tree_OpenParent.
static void Tree_ReleaseFolder(AsyncFileTree *tree, int fd, int slot) {
    if (slot == TREE_SLOTOWN) {
        close(fd);
        return;
    }
    if (slot < 0 || slot >= TREE_FOLDERSLOTS)  // the root, which stays open
        return;
    pthread_mutex_lock(&tree->FolderLock);
    TreeFolder *entry = &tree->Folders[slot];
    if (--entry->Users == 0 && !entry->Listed)
        Tree_CloseFolderSlot(entry);
    pthread_mutex_unlock(&tree->FolderLock);
}

// 1 when a kept folder is gone from the disk (removed by another
// program): its slot is dropped, and the call is worth one more try.
static int Tree_DropRemovedFolder(AsyncFileTree *tree, int fd, int slot) {
    struct stat st;
    if (slot < 0 || fstat(fd, &st) != 0 || st.st_nlink != 0)
        return 0;
    pthread_mutex_lock(&tree->FolderLock);
    tree->FolderGeneration++;
    tree->Folders[slot].Listed = 0;
    pthread_mutex_unlock(&tree->FolderLock);
    return 1;
}

// A descriptor of name's folder and the final name in last; -1 with errno.
// *slot tells how to give it back (Tree_ReleaseFolder): TREE_SLOTROOT for
// a name with no folder before it, which borrows the root's own descriptor
// (the *at calls on one component never leave it); a kept folder's slot
// when keep is set and the folder name is plain; else TREE_SLOTOWN.
static int Tree_OpenParent(AsyncFileTree *tree, const char *name, char *last, size_t lastSize,
                           int keep, int *slot) {
    *slot = TREE_SLOTOWN;
    int bad = Tree_CheckName(name);
    if (bad != 0) {
        errno = bad;
        return -1;
    }
    if (!Tree_UsesWalk(tree)) {
        char folder[PATH_MAX];
        if (String_Copy(folder, name, (int32_t)sizeof(folder)) >= (int32_t)sizeof(folder) - 1) {
            errno = ENAMETOOLONG;
            return -1;
        }
        size_t length = strlen(folder);
        while (length > 1 && folder[length - 1] == '/') folder[--length] = 0;
        char *slash = strrchr(folder, '/');
        const char *final = slash != NULL ? slash + 1 : folder;
        if (strcmp(final, ".") == 0 || strcmp(final, "..") == 0 || final[0] == 0) {
            errno = EINVAL;
            return -1;
        }
        String_Copy(last, final, (int32_t)lastSize);
        if (slash == NULL) {
            *slot = TREE_SLOTROOT;
            return tree->Root;
        }
        *slash = 0;
        keep = keep && Tree_IsPlainFolder(folder);
        uint32_t generation = 0;
        if (keep) {
            int fd = Tree_FindFolder(tree, folder, slot);
            if (fd >= 0)
                return fd;
            pthread_mutex_lock(&tree->FolderLock);
            generation = tree->FolderGeneration;
            pthread_mutex_unlock(&tree->FolderLock);
            // Kept only when no link leads there: a link's target can move
            // under a name no drop would match.
            struct open_how how;
            memset(&how, 0, sizeof(how));
            how.flags = (uint64_t)(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
            long fd2;
            do {
                fd2 = syscall(SYS_openat2, tree->Root, folder, &how, sizeof(how));
            } while (fd2 < 0 && (errno == EINTR || errno == EAGAIN));
            if (fd2 >= 0) {
                Tree_KeepFolder(tree, folder, (int)fd2, generation, slot);
                return (int)fd2;
            }
            if (errno != ELOOP && errno != ENOSYS)
                return -1;
        }
        int fd = Tree_Openat2(tree, folder, O_RDONLY | O_DIRECTORY, 0);
        if (fd != -2)
            return fd;
    }
    return Tree_Walk(tree->Root, name, TREE_PARENT, 0, 0, last, lastSize);
}

static int Tree_OpenName(AsyncFileTree *tree, const char *name, int flags, mode_t mode) {
    int bad = Tree_CheckName(name);
    if (bad != 0) {
        errno = bad;
        return -1;
    }
    if (!Tree_UsesWalk(tree)) {
        const char *slash = strrchr(name, '/');
        if (slash != NULL && slash[1] != 0 && strcmp(slash + 1, ".") != 0 &&
            strcmp(slash + 1, "..") != 0) {
            // From the kept folder: a link there that climbs out of it (not
            // necessarily out of the tree) or a folder removed meanwhile is
            // resolved again from the root below.
            char last[NAME_MAX + 1];
            int slot = TREE_SLOTOWN;
            int folder = Tree_OpenParent(tree, name, last, sizeof(last), 1, &slot);
            if (folder >= 0 && slot >= 0) {
                int fd = Tree_Openat2Beneath(folder, last, flags, mode);
                int failed = errno;
                int again =
                    fd < 0 && (failed == EXDEV || failed == ENOSYS ||
                               (failed == ENOENT && Tree_DropRemovedFolder(tree, folder, slot)));
                Tree_ReleaseFolder(tree, folder, slot);
                if (!again) {
                    errno = failed;
                    return fd;
                }
            } else if (folder >= 0) {
                Tree_ReleaseFolder(tree, folder, slot);
            }
        }
        int fd = Tree_Openat2(tree, name, flags, mode);
        if (fd != -2)
            return fd;
    }
    return Tree_Walk(tree->Root, name, TREE_OPEN, flags, mode, NULL, 0);
}

static int AsyncFileTree_Destroy(AsyncFileTree **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, ASYNCFILETREE_MAGIC);
    AsyncFileTree *tree = *handle;
    for (int i = 0; i < TREE_FOLDERSLOTS; i++)
        if (tree->Folders[i].Fd >= 0)
            Tree_CloseFolderSlot(&tree->Folders[i]);
    pthread_mutex_destroy(&tree->FolderLock);
    SysFile_Close(&tree->Root);
    return Class_End(handle, sizeof(AsyncFileTree), memoryFlags, __FILE__, __LINE__);
}

int AsyncFileTree_Create(const char *root, int32_t createRoot, AsyncFileTree **out,
                         uint32_t *osError) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK_POINTER(root);
    CLASS_CHECK_POINTER(osError);
    *out = NULL;
    *osError = 0;
    char path[FILE_PATHSIZE];
    if (!Path_Expand(root, path, FILE_PATHSIZE) || !Path_Normalize(path, FILE_PATHSIZE, 0, '/'))
        return Tree_Fail(ENAMETOOLONG, 0, osError);
    if (createRoot) {
        // Each missing folder of the root in turn, from the top.
        for (char *at = path + 1;; at++) {
            if (*at != '/' && *at != 0)
                continue;
            char saved = *at;
            *at = 0;
            if (mkdir(path, 0777) != 0 && errno != EEXIST) {
                int failed = errno;
                *at = saved;
                Debug_Printf("AsyncFileTree_Create(%s) cannot make its folder (%d)\n", path,
                             failed);
                return Tree_Fail(failed, 0, osError);
            }
            *at = saved;
            if (saved == 0)
                break;
        }
    }
    int fd;
    do {
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int failed = errno;
        Debug_Printf("AsyncFileTree_Create(%s) failed (%d)\n", path, failed);
        return Tree_Fail(failed, 0, osError);
    }
    AsyncFileTree *tree = (AsyncFileTree *)MEMORY_ALLOC(sizeof(AsyncFileTree), MEMORY_HEAP);
    Class_Begin(tree, ASYNCFILETREE_MAGIC, (ClassDeleteFunctionEx)AsyncFileTree_Destroy);
    tree->Root = fd;
    String_Copy(tree->Path, path, FILE_PATHSIZE);
    pthread_mutex_init(&tree->FolderLock, NULL);
    tree->FolderGeneration = 0;
    tree->FolderClock = 0;
    for (int i = 0; i < TREE_FOLDERSLOTS; i++) {
        tree->Folders[i].Fd = -1;
        tree->Folders[i].Users = 0;
        tree->Folders[i].Listed = 0;
        tree->Folders[i].Name[0] = 0;
    }
    *out = tree;
    return 1;
}

int AsyncFileTree_Delete(AsyncFileTree **tree) {
    CLASS_CHECK_HANDLE(tree, ASYNCFILETREE_MAGIC);
    Class_Release(tree);
    return 1;
}

int AsyncFileTree_GetRoot(AsyncFileTree *tree, char *out, int32_t capacity) {
    TREE_CHECK(tree);
    CLASS_CHECK_POINTER(out);
    if (capacity < 1)
        return 0;
    String_Copy(out, tree->Path, capacity);
    return 1;
}

int AsyncFileTree_ResolveByWalk(AsyncFileTree *tree) {
    TREE_CHECK(tree);
    __atomic_store_n(&tree->Walk, 1, __ATOMIC_RELEASE);
    return 1;
}

// The common frame of the calls on a final name: resolve its folder, run
// the call, close the folder. call answers 0 or errno.
typedef int (*TreeNameCall)(int folder, const char *last, void *context);

static int Tree_OnName(AsyncFileTree *tree, const char *name, TreeNameCall call, void *context,
                       uint32_t *osError) {
    TREE_CHECK(tree);
    CLASS_CHECK_POINTER(osError);
    *osError = 0;
    char last[NAME_MAX + 1];
    int slot = TREE_SLOTOWN, failed = 0;
    for (int keep = 1;; keep = 0) {
        int folder = Tree_OpenParent(tree, name, last, sizeof(last), keep, &slot);
        if (folder < 0)
            return Tree_Fail(errno, 0, osError);
        failed = call(folder, last, context);
        int again = failed == ENOENT && keep && Tree_DropRemovedFolder(tree, folder, slot);
        Tree_ReleaseFolder(tree, folder, slot);
        if (!again)
            break;
    }
    return failed != 0 ? Tree_Fail(failed, 0, osError) : 1;
}

// Tree_OnName of a call that may change the tree, recorded for the next
// AsyncFileTree_SyncChanged even when it failed part way.
static int Tree_OnNameChanging(AsyncFileTree *tree, const char *name, TreeNameCall call,
                               void *context, uint32_t *osError) {
    int done = Tree_OnName(tree, name, call, context, osError);
    AsyncFileTree_MarkChanged(tree);
    return done;
}

static int Tree_StatCall(int folder, const char *last, void *context) {
    struct stat st;
    if (fstatat(folder, last, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    AsyncFileTreeInfo *info = (AsyncFileTreeInfo *)context;
    info->IsFolder = S_ISDIR(st.st_mode) ? 1 : 0;
    info->IsLink = S_ISLNK(st.st_mode) ? 1 : 0;
    info->Size = (int64_t)st.st_size;
    info->Mode = (uint32_t)(st.st_mode & 07777);
    info->Modified.Seconds = (int64_t)st.st_mtim.tv_sec;
    info->Modified.Nanoseconds = (int32_t)st.st_mtim.tv_nsec;
    return 0;
}

int AsyncFileTree_GetInfo(AsyncFileTree *tree, const char *name, AsyncFileTreeInfo *info,
                          uint32_t *osError) {
    CLASS_CHECK_POINTER(info);
    memset(info, 0, sizeof(*info));
    return Tree_OnName(tree, name, Tree_StatCall, info, osError);
}

static int Tree_MkdirCall(int folder, const char *last, void *) {
    return mkdirat(folder, last, 0777) != 0 && errno != EEXIST ? errno : 0;
}

int AsyncFileTree_CreateFolders(AsyncFileTree *tree, const char *name, uint32_t *osError) {
    CLASS_CHECK_POINTER(name);
    char prefix[PATH_MAX];
    if (String_Copy(prefix, name, (int32_t)sizeof(prefix)) >= (int32_t)sizeof(prefix) - 1)
        return Tree_Fail(ENAMETOOLONG, 0, osError);
    // Every folder from the top down, each resolved beneath the root.
    for (char *at = prefix;; at++) {
        if (*at != '/' && *at != 0)
            continue;
        char saved = *at;
        *at = 0;
        const char *final = strrchr(prefix, '/');
        final = final != NULL ? final + 1 : prefix;
        if (at != prefix && strcmp(final, ".") != 0 && strcmp(final, "..") != 0 && final[0] &&
            !Tree_OnNameChanging(tree, prefix, Tree_MkdirCall, NULL, osError))
            return 0;
        *at = saved;
        if (saved == 0)
            break;
    }
    return 1;
}

static int Tree_UnlinkCall(int folder, const char *last, void *context) {
    return unlinkat(folder, last, *(int *)context) != 0 ? errno : 0;
}

int AsyncFileTree_RemoveFile(AsyncFileTree *tree, const char *name, uint32_t *osError) {
    int how = 0;
    return Tree_OnNameChanging(tree, name, Tree_UnlinkCall, &how, osError);
}

int AsyncFileTree_RemoveFolder(AsyncFileTree *tree, const char *name, uint32_t *osError) {
    int how = AT_REMOVEDIR;
    int done = Tree_OnNameChanging(tree, name, Tree_UnlinkCall, &how, osError);
    Tree_DropFolders(tree, name);
    return done;
}

// Removes last in folder, a folder with everything in it (depth-first, at
// most TREE_MAXDEPTH deep); 0 or errno.
static int Tree_RemoveAt(int folder, const char *last, int32_t depth) {
    if (unlinkat(folder, last, 0) == 0)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return errno;
    if (depth >= TREE_MAXDEPTH)
        return ELOOP;
    int fd = openat(folder, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR *dir = fdopendir(fd);
    if (dir == NULL) {
        int failed = errno;
        close(fd);
        return failed;
    }
    // Passes until one finds nothing: removing while reading may skip names.
    int failed = 0;
    for (int removed = 1; removed && failed == 0;) {
        removed = 0;
        rewinddir(dir);
        for (struct dirent *entry = readdir(dir); entry != NULL && failed == 0;
             entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            failed = Tree_RemoveAt(dirfd(dir), entry->d_name, depth + 1);
            removed = 1;
        }
    }
    closedir(dir);
    if (failed != 0)
        return failed;
    return unlinkat(folder, last, AT_REMOVEDIR) == 0 ? 0 : errno;
}

static int Tree_RemoveTreeCall(int folder, const char *last, void *) {
    return Tree_RemoveAt(folder, last, 0);
}

int AsyncFileTree_RemoveTree(AsyncFileTree *tree, const char *name, uint32_t *osError) {
    int done = Tree_OnNameChanging(tree, name, Tree_RemoveTreeCall, NULL, osError);
    Tree_DropFolders(tree, name);
    return done;
}

struct TreeRename {
    AsyncFileTree *Tree;  // of the name to
    const char *To;
    int32_t Handle;  // SYSFILE_NONE: a plain rename
};

static void Tree_SyncLogged(int fd, const char *what, const char *name) {
    if (fsync(fd) != 0)
        Debug_Printf("AsyncFileTree: %s sync of (%s) failed (%d)\n", what, name, errno);
}

static int Tree_RenameCall(int from, const char *fromLast, void *context) {
    TreeRename *rename = (TreeRename *)context;
    char toLast[NAME_MAX + 1];
    int slot = TREE_SLOTOWN;
    int to = Tree_OpenParent(rename->Tree, rename->To, toLast, sizeof(toLast), 1, &slot);
    if (to < 0)
        return errno;
    // An O_DSYNC file: the data first, so that the new name never shows a
    // file that a crash would leave short; the folders after, so that the
    // name itself lasts. Any other file, uncached ones included, only starts
    // the write-back of its cached pages here (an uncached file's unaligned
    // tail): the file system allocates their blocks before the rename,
    // ordered before it, and AsyncFileTree_SyncChanged makes all of it
    // durable at once, before a saved document names the file.
    int through = 0;
    if (rename->Handle != SYSFILE_NONE) {
        int flags = fcntl(rename->Handle, F_GETFL);
        through = flags >= 0 && (flags & O_DSYNC) != 0;
        if (through && fdatasync(rename->Handle) != 0)
            Debug_Printf("AsyncFileTree: data sync before (%s) failed (%d)\n", rename->To, errno);
        if (!through)
            sync_file_range(rename->Handle, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // renameat's own EXDEV crosses a mount: not the tree's escape error.
    int failed = renameat(from, fromLast, to, toLast) != 0 ? errno : 0;
    if (failed == EXDEV)
        failed = EPERM;
    if (failed == 0 && through) {
        Tree_SyncLogged(to, "folder", rename->To);
        struct stat a, b;
        if (fstat(from, &a) != 0 || fstat(to, &b) != 0 || a.st_ino != b.st_ino ||
            a.st_dev != b.st_dev)
            Tree_SyncLogged(from, "folder", rename->To);
    }
    if (failed == ENOENT && Tree_DropRemovedFolder(rename->Tree, to, slot)) {
        // The kept folder of to was removed meanwhile: resolved afresh.
        Tree_ReleaseFolder(rename->Tree, to, slot);
        to = Tree_OpenParent(rename->Tree, rename->To, toLast, sizeof(toLast), 0, &slot);
        if (to < 0)
            return errno;
        failed = renameat(from, fromLast, to, toLast) != 0 ? errno : 0;
        if (failed == EXDEV)
            failed = EPERM;
    }
    Tree_ReleaseFolder(rename->Tree, to, slot);
    return failed;
}

int AsyncFileTree_Rename(AsyncFileTree *tree, const char *from, const char *to, uint32_t *osError) {
    return AsyncFileTree_RenameInto(tree, from, tree, to, osError);
}

int AsyncFileTree_RenameInto(AsyncFileTree *tree, const char *from, AsyncFileTree *into,
                             const char *to, uint32_t *osError) {
    TREE_CHECK(into);
    CLASS_CHECK_POINTER(to);
    TreeRename rename = {into, to, SYSFILE_NONE};
    int done = Tree_OnNameChanging(tree, from, Tree_RenameCall, &rename, osError);
    Tree_DropFolders(tree, from);
    Tree_DropFolders(into, to);
    if (into != tree)
        AsyncFileTree_MarkChanged(into);
    return done;
}

int AsyncFileTree_MoveFile(AsyncFileTree *tree, int32_t handle, const char *from, const char *to,
                           uint32_t *error) {
    CLASS_CHECK_POINTER(to);
    TreeRename rename = {tree, to, handle};
    // A file's move changes no kept folder: the handle is no folder, and
    // a link it may replace leads to none (kept names hold no link).
    return Tree_OnNameChanging(tree, from, Tree_RenameCall, &rename, error);
}

// How many folders below the root the folder descriptor is, as the
// system resolved it; -1 when /proc cannot tell.
static int32_t Tree_FolderDepth(AsyncFileTree *tree, int folder) {
    char rootPath[PATH_MAX], folderPath[PATH_MAX], link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", tree->Root);
    ssize_t rootLength = readlink(link, rootPath, sizeof(rootPath) - 1);
    snprintf(link, sizeof(link), "/proc/self/fd/%d", folder);
    ssize_t folderLength = readlink(link, folderPath, sizeof(folderPath) - 1);
    if (rootLength <= 0 || folderLength < rootLength)
        return -1;
    rootPath[rootLength] = 0;
    folderPath[folderLength] = 0;
    if (memcmp(rootPath, folderPath, (size_t)rootLength) != 0)
        return -1;
    int32_t depth = 0;
    for (const char *at = folderPath + rootLength; *at != 0; at++)
        if (*at == '/' && at[1] != 0 && at[1] != '/')
            depth++;
    return depth;
}

struct TreeLink {
    AsyncFileTree *Tree;
    const char *Name;
    const char *Target;
};

static int Tree_LinkCall(int folder, const char *last, void *context) {
    TreeLink *link = (TreeLink *)context;
    const char *target = link->Target;
    if (target[0] == 0)
        return EINVAL;
    if (target[0] == '/')
        return EXDEV;
    // The target may climb only as far as the root from the link's folder.
    int32_t depth = Tree_FolderDepth(link->Tree, folder);
    if (depth < 0) {
        depth = 0;  // no /proc: count the name's own folders
        for (const char *at = link->Name; *at != 0; at++)
            if (*at == '/' && at[1] != 0 && at[1] != '/')
                depth++;
    }
    if (Tree_ClimbsOut(target, depth))
        return EXDEV;
    return symlinkat(target, folder, last) != 0 ? errno : 0;
}

int AsyncFileTree_CreateLink(AsyncFileTree *tree, const char *name, const char *target,
                             uint32_t *osError) {
    CLASS_CHECK_POINTER(target);
    TreeLink link = {tree, name, target};
    int done = Tree_OnNameChanging(tree, name, Tree_LinkCall, &link, osError);
    if (!done && *osError == ASYNCFILE_ERROR_OUTSIDETREE)
        Debug_Printf("AsyncFileTree: link (%s) to (%s) would leave the tree\n", name, target);
    return done;
}

struct TreeReadLink {
    char *Out;
    int32_t Capacity;
};

static int Tree_ReadLinkCall(int folder, const char *last, void *context) {
    TreeReadLink *read = (TreeReadLink *)context;
    ssize_t length = readlinkat(folder, last, read->Out, (size_t)read->Capacity - 1);
    if (length < 0)
        return errno;
    if (length >= read->Capacity - 1)
        return ENAMETOOLONG;
    read->Out[length] = 0;
    return 0;
}

int AsyncFileTree_ReadLink(AsyncFileTree *tree, const char *name, char *out, int32_t capacity,
                           uint32_t *osError) {
    CLASS_CHECK_POINTER(out);
    if (capacity < 2)
        return Tree_Fail(EINVAL, 0, osError);
    out[0] = 0;
    TreeReadLink read = {out, capacity};
    return Tree_OnName(tree, name, Tree_ReadLinkCall, &read, osError);
}

static int Tree_TimesCall(int folder, const char *last, void *context) {
    const SysFileTime *modified = (const SysFileTime *)context;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)modified->Seconds;
    times[1].tv_nsec = modified->Nanoseconds;
    return utimensat(folder, last, times, AT_SYMLINK_NOFOLLOW) != 0 ? errno : 0;
}

int AsyncFileTree_SetModifiedTime(AsyncFileTree *tree, const char *name,
                                  const SysFileTime *modified, uint32_t *osError) {
    CLASS_CHECK_POINTER(modified);
    return Tree_OnNameChanging(tree, name, Tree_TimesCall, (void *)modified, osError);
}

int AsyncFileTree_OpenFile(AsyncFileTree *tree, const char *name, uint32_t flags, uint32_t how,
                           int32_t *handle, uint32_t *error) {
    TREE_CHECK(tree);
    CLASS_CHECK_POINTER(handle);
    *handle = SYSFILE_NONE;
    Tree_Clear(error);
    int open = (int)SysFile_GetSystemFlags(flags, how);
    if (open == -1 || name == NULL)
        return Tree_Fail(EINVAL, 0, error);
    if ((flags & FILE_TRUNCATE) && (flags & FILE_WRITE))
        open |= O_TRUNC;
    int fd;
    if (flags & FILE_NOBUFFER) {
        // Uncached, but no sync per write: a written-through install reaches
        // the disk at the one AsyncFileTree_SyncChanged before its metafile
        // is saved, not at every write (each O_DSYNC write of new blocks
        // costs a journal commit).
        fd = Tree_OpenName(tree, name, open | O_DIRECT, 0666);
        if (fd < 0 && errno == EINVAL && Tree_CheckName(name) == 0) {
            // The file system takes no O_DIRECT (tmpfs, for one): cached,
            // made durable by the same sync.
            Debug_Printf("Unbuffered I/O not supported for [%s/%s]; using write-through\n",
                         tree->Path, name);
            fd = Tree_OpenName(tree, name, open, 0666);
        }
    } else {
        fd = Tree_OpenName(tree, name, open, 0666);
    }
    if (fd < 0)
        return Tree_Fail(errno, (open & O_EXCL) != 0, error);
    if ((flags & FILE_APPEND) && lseek(fd, 0, SEEK_END) < 0) {
        int failed = errno;
        close(fd);
        return Tree_Fail(failed, 0, error);
    }
    if (flags & FILE_WRITE)
        AsyncFileTree_MarkChanged(tree);
    *handle = fd;
    return 1;
}

int AsyncFileOS_IsUnbuffered(int32_t handle) {
    int flags = fcntl(handle, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

uint32_t AsyncFileOS_GetAlignment(void) {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? (uint32_t)page : 4096u;
}

int AsyncFileOS_OpenBuffered(int32_t handle, int32_t *buffered, uint32_t *error) {
    CLASS_CHECK_POINTER(buffered);
    *buffered = SYSFILE_NONE;
    Tree_Clear(error);
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0)
        return Tree_Fail(errno, 0, error);
    // The open file itself, whatever its name is now; never created or cut.
    // Written through when the handle is: a handle without O_DSYNC is made
    // durable by a later sync, the twin's pages with it.
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", handle);
    int fd;
    do {
        fd = open(link, (flags & (O_ACCMODE | O_DSYNC)) | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Tree_Fail(errno, 0, error);
    struct stat a, b;
    if (fstat(handle, &a) != 0 || fstat(fd, &b) != 0 || a.st_ino != b.st_ino ||
        a.st_dev != b.st_dev) {
        close(fd);
        return Tree_Fail(ESTALE, 0, error);
    }
    *buffered = fd;
    return 1;
}
