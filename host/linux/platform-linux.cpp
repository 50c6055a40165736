// platform-linux.cpp - the Linux half of the platform layer: process
// hygiene, modules and the planted-library guard, system identity, threads
// and background mode. The log console is in system-linux.cpp.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "linux/platform-linux.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/auxv.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "core/core.h"

struct PlatformThread {
    ClassHeader Class;
    uint32_t Background;  // 1 while the thread is in background mode
    pthread_t Handle;
    int Joined;
    int SavedNice;
    int SavedIoPriority;
};

// Background mode: the I/O class "idle" and a nicer CPU priority.
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_CLASS_IDLE 3
#define IOPRIO_WHO_PROCESS 1
#define PLATFORM_BACKGROUND_NICE 10

// --- Life cycle and hygiene ----------------------------------------------

int PlatformLinux_ProcessHygiene(void) {
    signal(SIGPIPE, SIG_IGN);  // a closed peer is an error code, not a death
    // Standard descriptors that are closed would otherwise be taken by the
    // next open file, and a log line would land in it.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    // Children inherit no locks, sockets or files of ours.
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        DIR *dir = opendir("/proc/self/fd");
        if (dir != NULL) {
            int own = dirfd(dir);
            struct dirent *entry;
            while ((entry = readdir(dir)) != NULL) {
                int fd = atoi(entry->d_name);
                if (fd <= 2 || fd == own)
                    continue;
                int flags = fcntl(fd, F_GETFD);
                if (flags != -1)
                    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
            closedir(dir);
        }
    }
    return 1;
}

int PlatformOS_Init(void) {
    PlatformLinux_ProcessHygiene();
    return 1;
}

int PlatformOS_Deinit(void) {
    System_EndConsoleCtrlHandler();
    return 1;
}

// --- Modules ---------------------------------------------------------------

struct ModuleSearch {
    const void *Address;  // find the object holding this address, or
    const char *Name;     // the object of this file name or soname, or
    int WantMain;         // the executable
    uintptr_t Base;       // out: its first mapped byte
    char Path[4096];      // out: its file name ("" for the executable)
    int IsMain;
    int Found;
};

static const char *Module_BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

static const char *Module_SoName(struct dl_phdr_info *info) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        const ElfW(Dyn) *dyn = (const ElfW(Dyn) *)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        uintptr_t strtab = 0, soname = 0;
        int hasSoname = 0;
        for (; dyn->d_tag != DT_NULL; dyn++) {
            if (dyn->d_tag == DT_STRTAB)
                strtab = dyn->d_un.d_ptr;
            if (dyn->d_tag == DT_SONAME) {
                soname = dyn->d_un.d_val;
                hasSoname = 1;
            }
        }
        if (!hasSoname || strtab == 0)
            return NULL;
        // The loader relocates these entries in place on this platform; an
        // unrelocated one is an offset from the load address.
        if (strtab < info->dlpi_addr)
            strtab += info->dlpi_addr;
        return (const char *)(strtab + soname);
    }
    return NULL;
}

// The folders system libraries are loaded from, in search order. They and
// everything below them (the sanitizer runtimes, libfaketime's own folder)
// are protected: only root writes there. Anything else is planted.
static const char *const ProtectedLibraryFolders[] = {
    "/usr/lib/x86_64-linux-gnu/",
    "/lib/x86_64-linux-gnu/",
    "/usr/lib/",
    "/lib/",
    "/usr/lib64/",
    "/lib64/",
};

// The folder of a loaded object as the file system names it: a path that
// climbs out of a protected folder with "..", or a link into one, is judged
// by where the file really is. A file that cannot be resolved any more
// keeps the folder it was loaded by, and is not protected.
static int Module_GetRealFolder(const char *path, char *directory, size_t capacity, int *resolved) {
    char real[PATH_MAX];
    *resolved = realpath(path, real) != NULL;
    int written = snprintf(directory, capacity, "%s", *resolved ? real : path);
    if (written < 0 || (size_t)written >= capacity)
        return 0;
    char *slash = strrchr(directory, '/');
    if (slash != NULL)
        slash[1] = 0;
    else
        directory[0] = 0;
    return 1;
}

static int Module_IsProtectedFolder(const char *directory) {
    for (const char *folder : ProtectedLibraryFolders)
        if (strncmp(directory, folder, strlen(folder)) == 0)
            return 1;
    return 0;
}

// The kernel's own object (vDSO) has no file.
static int Module_IsKernelObject(struct dl_phdr_info *info) {
    uintptr_t vdso = (uintptr_t)getauxval(AT_SYSINFO_EHDR);
    if (vdso == 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
        if (vdso >= start && vdso < start + info->dlpi_phdr[i].p_memsz)
            return 1;
    }
    return 0;
}

// Loaded objects from outside the protected folders: of one file name or
// soname (Name), or any at all (Name NULL). Every object is looked at, not
// only the first of a name: a planted copy may sit beside the real one.
// Stops at the first such object and keeps its folder and file name.
struct PlantedSearch {
    const char *Name;
    char Directory[PATH_MAX];
    char FileName[256];
    int Found;
};

static int Module_VisitPlanted(struct dl_phdr_info *info, size_t, void *data) {
    PlantedSearch *search = (PlantedSearch *)data;
    const char *path = info->dlpi_name != NULL ? info->dlpi_name : "";
    if (path[0] == 0 || Module_IsKernelObject(info))
        return 0;  // the executable, the vDSO
    if (search->Name != NULL) {
        const char *soname = Module_SoName(info);
        if (strcmp(Module_BaseName(path), search->Name) != 0 &&
            (soname == NULL || strcmp(soname, search->Name) != 0))
            return 0;
    }
    char directory[PATH_MAX];
    int resolved = 0;
    if (Module_GetRealFolder(path, directory, sizeof(directory), &resolved) && resolved &&
        Module_IsProtectedFolder(directory))
        return 0;
    memcpy(search->Directory, directory, sizeof(directory));
    snprintf(search->FileName, sizeof(search->FileName), "%s", Module_BaseName(path));
    search->Found = 1;
    return 1;
}

// The message box of the fatal path, then the end: a planted library may
// already run code of its own, so nothing more of ours runs.
[[noreturn]] static void Module_EndPlanted(const char *directory, const char *name) {
    char message[1024];
    int length =
        snprintf(message, sizeof(message),
                 "Library loaded outside of protected directory (%s) (%s)", directory, name);
    if (length < 0)
        message[0] = 0;
    Debug_Printf("%s\n", message);
    System_MessageBox(message, "Internal error...");
    System_Exit(1);
}

int Platform_CheckLoadedLibraries(void) {
    PlantedSearch planted;
    memset(&planted, 0, sizeof(planted));
    dl_iterate_phdr(Module_VisitPlanted, &planted);
    if (planted.Found)
        Module_EndPlanted(planted.Directory, planted.FileName);
    return 1;
}

static int Module_Visit(struct dl_phdr_info *info, size_t, void *data) {
    ModuleSearch *search = (ModuleSearch *)data;
    uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        if (info->dlpi_phdr[i].p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
        uintptr_t end = start + info->dlpi_phdr[i].p_memsz;
        if (start < low)
            low = start;
        if (end > high)
            high = end;
    }
    if (low == UINTPTR_MAX)
        return 0;
    low &= ~(uintptr_t)4095;
    const char *path = info->dlpi_name != NULL ? info->dlpi_name : "";
    int match = 0;
    if (search->WantMain) {
        match = path[0] == 0;
    } else if (search->Address != NULL) {
        uintptr_t address = (uintptr_t)search->Address;
        match = address >= low && address < high;
    } else if (search->Name != NULL && path[0] != 0) {
        const char *soname = Module_SoName(info);
        match = strcmp(Module_BaseName(path), search->Name) == 0 ||
                (soname != NULL && strcmp(soname, search->Name) == 0);
    }
    if (!match)
        return 0;
    search->Base = low;
    search->IsMain = path[0] == 0;
    snprintf(search->Path, sizeof(search->Path), "%s", path);
    search->Found = 1;
    return 1;
}

static int Module_FindByAddress(const void *address, ModuleSearch *search) {
    memset(search, 0, sizeof(*search));
    search->Address = address;
    dl_iterate_phdr(Module_Visit, search);
    return search->Found;
}

static int Module_FindByName(const char *name, ModuleSearch *search) {
    memset(search, 0, sizeof(*search));
    search->Name = name;
    dl_iterate_phdr(Module_Visit, search);
    return search->Found;
}

PlatformModule Platform_GetCurrentModule(void) {
    Dl_info info;
    if (dladdr((void *)Platform_GetCurrentModule, &info) != 0 && info.dli_fbase != NULL)
        return info.dli_fbase;
    return NULL;
}

int Platform_GetModuleFileName(PlatformModule module, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    char path[4096];
    ModuleSearch search;
    int isMain = module == NULL;
    if (!isMain) {
        if (!Module_FindByAddress(module, &search)) {
            Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
            return 0;
        }
        isMain = search.IsMain;
    }
    if (isMain) {
        ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (length <= 0) {
            PlatformLinux_SetLastErrorFromErrno(errno);
            return 0;
        }
        path[length] = 0;
    } else if (realpath(search.Path, path) == NULL) {
        snprintf(path, sizeof(path), "%s", search.Path);
    }
    if (strlen(path) >= capacity) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(out, path, strlen(path) + 1);
    return 1;
}

// A dlopen handle of a loaded module, with one extra reference the caller
// gives back with dlclose.
static void *Module_OpenLoaded(PlatformModule module) {
    if (module == NULL)
        return dlopen(NULL, RTLD_NOW);
    ModuleSearch search;
    if (!Module_FindByAddress(module, &search))
        return NULL;
    if (search.IsMain)
        return dlopen(NULL, RTLD_NOW);
    return dlopen(search.Path, RTLD_NOW | RTLD_NOLOAD);
}

static PlatformModule Module_BaseOfHandle(void *handle) {
    struct link_map *map = NULL;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == NULL)
        return NULL;
    ModuleSearch search;
    if (map->l_ld != NULL && Module_FindByAddress(map->l_ld, &search))
        return (PlatformModule)search.Base;
    return NULL;
}

PlatformModule Platform_LoadLibrary(const char *path) {
    if (path == NULL)
        return NULL;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
        Debug_Printf("Unable to load library (%s) (%d)\n", path, (int)Platform_GetLastError());
        return NULL;
    }
    // The reference taken here is the one Platform_FreeLibrary gives back.
    PlatformModule module = Module_BaseOfHandle(handle);
    if (module == NULL)
        dlclose(handle);
    return module;
}

PlatformModule Platform_GetModuleHandle(const char *name) {
    ModuleSearch search;
    if (name == NULL) {
        // The executable: the loader lists it first.
        memset(&search, 0, sizeof(search));
        search.WantMain = 1;
        dl_iterate_phdr(Module_Visit, &search);
        return search.Found ? (PlatformModule)search.Base : NULL;
    }
    if (!Module_FindByName(name, &search))
        return NULL;
    return (PlatformModule)search.Base;
}

PlatformProc Platform_GetProcAddress(PlatformModule module, const char *name) {
    if (name == NULL)
        return NULL;
    void *handle = Module_OpenLoaded(module);
    if (handle == NULL)
        return NULL;
    void *symbol = dlsym(handle, name);
    dlclose(handle);
    return symbol;
}

int Platform_FreeLibrary(PlatformModule module) {
    void *handle = Module_OpenLoaded(module);
    if (handle != NULL && module != NULL) {
        ModuleSearch search;
        if (Module_FindByAddress(module, &search) && !search.IsMain)
            dlclose(handle);
    }
    if (handle != NULL)
        dlclose(handle);
    return 1;
}

PlatformModule Platform_LoadSystemLibrary(const char *name) {
    if (name == NULL || name[0] == 0 || strchr(name, '/') != NULL) {
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return NULL;
    }
    PlantedSearch planted;
    memset(&planted, 0, sizeof(planted));
    planted.Name = name;
    dl_iterate_phdr(Module_VisitPlanted, &planted);
    if (planted.Found)
        Module_EndPlanted(planted.Directory, name);
    for (const char *folder : ProtectedLibraryFolders) {
        char path[320];
        int written = snprintf(path, sizeof(path), "%s%s", folder, name);
        if (written < 0 || (size_t)written >= sizeof(path))
            continue;
        if (access(path, F_OK) != 0)
            continue;
        return Platform_LoadLibrary(path);
    }
    Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
    Debug_Printf("Unable to load library (%s) (%d)\n", name, (int)Platform_GetLastError());
    return NULL;
}

// --- System identity -------------------------------------------------------

int Platform_GetSystemVersion(uint32_t version[4]) {
    if (version == NULL)
        return 0;
    version[0] = version[1] = version[2] = version[3] = 0;
    struct utsname name;
    if (uname(&name) != 0)
        return 0;
    unsigned major = 0, minor = 0, patch = 0;
    sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    version[0] = major;
    version[1] = minor;
    version[2] = patch;
    return 1;
}

int Platform_GetSystemName(char *out, uint32_t capacity) {
    if (out != NULL && capacity > 0)
        snprintf(out, capacity, "%s", "Linux");
    return 1;
}

int Platform_GetSystemShortName(char *out) {
    if (out != NULL)
        memcpy(out, "linux", 6);
    return 1;
}

int Platform_GetSystemBitness(uint32_t *out) {
    if (out != NULL)
        *out = (uint32_t)(sizeof(void *) * 8);
    return 1;
}

int Platform_GetProcessorCount(uint32_t *out) {
    if (out == NULL)
        return 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        *out = (uint32_t)CPU_COUNT(&set);
    } else {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        *out = online > 0 ? (uint32_t)online : 1u;
    }
    return 1;
}

int Platform_GetPageSize(uint32_t *out) {
    long size = sysconf(_SC_PAGESIZE);
    if (out != NULL)
        *out = size > 0 ? (uint32_t)size : 0u;
    return size > 0;
}

int Platform_IsElevated(uint32_t *elevated) {
    if (elevated == NULL)
        return 0;
    *elevated = geteuid() == 0;
    return 1;
}

static int Platform_ParseUid(const char *text, uint32_t *uid) {
    if (text == NULL || text[0] < '0' || text[0] > '9')
        return 0;
    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || *end != 0 || value >= 0xffffffffu)
        return 0;
    struct passwd entry, *found = NULL;
    char buffer[4096];
    if (getpwuid_r((uid_t)value, &entry, buffer, sizeof(buffer), &found) != 0 || found == NULL)
        return 0;
    *uid = (uint32_t)value;
    return 1;
}

int PlatformLinux_GetDesktopUser(uint32_t *uid) {
    if (uid == NULL)
        return 0;
    *uid = 0;
    if (geteuid() != 0)
        return 0;
    if (Platform_ParseUid(getenv("PKEXEC_UID"), uid))
        return 1;
    if (Platform_ParseUid(getenv("SUDO_UID"), uid))
        return 1;
    return 0;
}

int Platform_GetDesktopUserSid(char *out) {
    if (out == NULL)
        return 0;
    out[0] = 0;
    uint32_t uid = 0;
    if (geteuid() != 0) {
        uid = (uint32_t)getuid();
    } else if (!PlatformLinux_GetDesktopUser(&uid)) {
        Debug_Printf("No desktop shell is present\n");
        return 0;
    }
    snprintf(out, 320, "%u", (unsigned)uid);
    return 1;
}

// --- Threads -------------------------------------------------------------

struct PlatformThreadStart {
    PlatformThreadEntry Entry;
    void *Argument;
    pid_t ThreadId;
    int Ready;
    pthread_mutex_t Lock;
    pthread_cond_t Cond;
};

#define PLATFORMTHREAD_SIGNALSTACKSIZE (64 * 1024)

// Room for the fault handler on the thread's own signal stack: a thread that
// overflows its stack has none left to run a handler on, and the process
// would end without a report. A stack set up already (a sanitizer's) stays.
// Returns the block to free at the thread's end, NULL when none was added.
static void *PlatformThread_AddSignalStack(void) {
    stack_t current;
    if (sigaltstack(NULL, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
        return NULL;
    long minimum = sysconf(_SC_SIGSTKSZ);
    size_t size = PLATFORMTHREAD_SIGNALSTACKSIZE;
    if (minimum > 0 && (size_t)minimum > size)
        size = (size_t)minimum;
    void *room = malloc(size);
    if (room == NULL)
        return NULL;
    stack_t stack;
    memset(&stack, 0, sizeof(stack));
    stack.ss_sp = room;
    stack.ss_size = size;
    if (sigaltstack(&stack, NULL) != 0) {
        free(room);
        return NULL;
    }
    return room;
}

static void PlatformThread_RemoveSignalStack(void *room) {
    if (room == NULL)
        return;
    stack_t none;
    memset(&none, 0, sizeof(none));
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, NULL);
    free(room);
}

static void *PlatformThread_Main(void *data) {
    PlatformThreadStart *start = (PlatformThreadStart *)data;
    PlatformThreadEntry entry = start->Entry;
    void *argument = start->Argument;
    // The creator waits for the id; after this the start block is gone.
    pthread_mutex_lock(&start->Lock);
    start->ThreadId = gettid();
    start->Ready = 1;
    pthread_cond_signal(&start->Cond);
    pthread_mutex_unlock(&start->Lock);
    void *signalStack = PlatformThread_AddSignalStack();
    uint32_t result = entry(argument);
    PlatformThread_RemoveSignalStack(signalStack);
    return (void *)(uintptr_t)result;
}

int Platform_CreateThread(PlatformThreadEntry entry, void *argument, uint32_t *threadId,
                          PlatformThread **out) {
    if (threadId != NULL)
        *threadId = 0;
    if (out != NULL)
        *out = NULL;
    if (entry == NULL || out == NULL)
        return 0;
    PlatformThread *thread = (PlatformThread *)Memory_Alloc((int32_t)sizeof(PlatformThread),
                                                            MEMORY_HEAP, __FILE__, __LINE__);
    thread->Class.Magic = PLATFORMTHREAD_MAGIC;
    PlatformThreadStart start;
    start.Entry = entry;
    start.Argument = argument;
    start.ThreadId = 0;
    start.Ready = 0;
    pthread_mutex_init(&start.Lock, NULL);
    pthread_cond_init(&start.Cond, NULL);
    int result = pthread_create(&thread->Handle, NULL, PlatformThread_Main, &start);
    if (result != 0) {
        pthread_cond_destroy(&start.Cond);
        pthread_mutex_destroy(&start.Lock);
        PlatformLinux_SetLastErrorFromErrno(result);
        thread->Class.Magic = 0;
        Memory_Free(thread, (int32_t)sizeof(PlatformThread), MEMORY_HEAP, __FILE__, __LINE__);
        return 0;
    }
    pthread_mutex_lock(&start.Lock);
    while (!start.Ready) pthread_cond_wait(&start.Cond, &start.Lock);
    pthread_mutex_unlock(&start.Lock);
    pthread_cond_destroy(&start.Cond);
    pthread_mutex_destroy(&start.Lock);
    if (threadId != NULL)
        *threadId = (uint32_t)start.ThreadId;
    *out = thread;
    return 1;
}

int Platform_WaitThread(PlatformThread *thread) {
    CLASS_CHECK(thread, PLATFORMTHREAD_MAGIC);
    if (thread->Joined)
        return 1;
    int result = pthread_join(thread->Handle, NULL);
    if (result != 0) {
        PlatformLinux_SetLastErrorFromErrno(result);
        return 0;
    }
    thread->Joined = 1;
    return 1;
}

int Platform_DeleteThread(PlatformThread **handle) {
    CLASS_CHECK_HANDLE(handle, PLATFORMTHREAD_MAGIC);
    PlatformThread *thread = *handle;
    // Not waited for: a thread still running cleans up after itself.
    if (!thread->Joined)
        pthread_detach(thread->Handle);
    thread->Class.Magic = 0;
    Memory_Free(thread, (int32_t)sizeof(PlatformThread), MEMORY_HEAP, __FILE__, __LINE__);
    *handle = NULL;
    return 1;
}

int Platform_SetThreadBackground(PlatformThread *thread, uint32_t mode) {
    CLASS_CHECK(thread, PLATFORMTHREAD_MAGIC);
    if (mode != 1)
        return 1;
    pid_t self = gettid();
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, (id_t)self);
    int niceSet = 0;
    if (errno == 0) {
        thread->SavedNice = nice;
        int lower = nice + PLATFORM_BACKGROUND_NICE > 19 ? 19 : nice + PLATFORM_BACKGROUND_NICE;
        niceSet = setpriority(PRIO_PROCESS, (id_t)self, lower) == 0;
    }
    long io = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, self);
    int ioSet = 0;
    if (io >= 0) {
        thread->SavedIoPriority = (int)io;
        ioSet = syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, self,
                        IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT) == 0;
    }
    if (!niceSet && !ioSet)
        Debug_Printf("Unable to set thread priority\n");
    else
        thread->Background = 1;
    return 1;
}

int Platform_EndThreadBackground(PlatformThread *thread) {
    CLASS_CHECK(thread, PLATFORMTHREAD_MAGIC);
    if (thread->Background != 1)
        return 1;
    pid_t self = gettid();
    // Raising the priority again may be refused without privileges; the
    // thread is ending then anyway.
    setpriority(PRIO_PROCESS, (id_t)self, thread->SavedNice);
    syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, self, thread->SavedIoPriority);
    thread->Background = 0;
    return 1;
}
