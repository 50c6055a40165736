// core.cpp - the core object: start-up, shutdown, the core lock and the
// kept exit code. The log lives in log.cpp, the allocator in memory.cpp,
// the class system in class.cpp.
#include "core/core.h"

#include <string.h>

#include "core/cmdline.h"
#include "core/core-private.h"
#include "core/hashtbl.h"
#include "core/pool.h"
#include "core/sync.h"
#include "core/system.h"
#include "core/text.h"
#include "core/ticks.h"
#include "hostversion.h"

// Brings the process-wide core up and down around one static object. Core_Init fills it, publishes
// it through GlobalCore, creates the lock and the two tables, then applies the debug settings and
// prints the banner. Core_Deinit takes these apart, reports memory still in use and returns the
// exit code kept meanwhile. The small accessors work through GlobalCore and fall back to doing
// nothing or returning 0 while it is NULL.
Core CoreObject;
Core *GlobalCore = NULL;

int Core_IsInitialized(void) {
    return GlobalCore != NULL;
}

// Passes straight through while there is no lock, which lets code that locks also run early in
// Core_Init and late in Core_Deinit. In those phases it excludes nobody, so other threads must not
// be using the core.
void Core_Lock(void) {
    Core *core = GlobalCore;
    if (core == NULL || core->Lock == NULL)
        return;
    CriticalSection_Enter(core->Lock);
}

void Core_Unlock(void) {
    Core *core = GlobalCore;
    if (core == NULL || core->Lock == NULL)
        return;
    CriticalSection_Leave(core->Lock);
}

int Core_SetExitCode(int32_t code) {
    if (GlobalCore == NULL)
        return 0;
    // Relaxed order keeps the value itself whole but publishes no other writes made by the setting
    // thread.
    __atomic_store_n(&GlobalCore->ExitCode, code, __ATOMIC_RELAXED);
    return 1;
}

int32_t Core_GetExitCode(void) {
    if (GlobalCore == NULL)
        return 0;
    return __atomic_load_n(&GlobalCore->ExitCode, __ATOMIC_RELAXED);
}

int Core_InstallConsoleCtrlHandler(void) {
    return Platform_SetConsoleCtrlHandler();
}

// Kept outside the Core object, so the memset in Core_Init does not clear it. It has to be set
// before Core_Init for the banner to show the version texts.
static CoreVersionFunction CoreVersionReader = NULL;

void Core_SetVersionFunction(CoreVersionFunction function) {
    CoreVersionReader = function;
}

// The capacity must be at least 1, since out is emptied before anything else. An empty text counts
// as missing, and without a reader every key does.
int Core_GetVersionText(const char *key, char *out, uint32_t capacity) {
    out[0] = 0;
    return CoreVersionReader != NULL && CoreVersionReader(NULL, key, out, capacity) && out[0] != 0;
}

static void Core_PrintBanner(Core *core, const char *commandLine) {
    if (core->Flags & DEBUG_MEMORY) {
        // 0x7FFFFFFF is the starting value from Core_Init and is shown as no limit. Other limits
        // are printed in units of 1024 bytes: 67108864 gives 65536k.
        if (core->MemoryLimit != 0x7FFFFFFF)
            Debug_Printf("Memory Initialized (limit %dk)\n", (int32_t)(core->MemoryLimit >> 10));
        else
            Debug_Printf("Memory Initialized (Maximum)\n");
        Debug_PrintSeparator();
    }
    Debug_Printf("Version: %s\n", HOST_VERSION_PRODUCTVERSION);
    char fileVersion[120], productName[120], productVersion[120], company[120], copyright[120];
    if (Core_GetVersionText("FileVersion", fileVersion, sizeof(fileVersion)))
        Debug_Printf("File Version: %s\n", fileVersion);
    if (Core_GetVersionText("ProductName", productName, sizeof(productName)) &&
        Core_GetVersionText("ProductVersion", productVersion, sizeof(productVersion)))
        Debug_Printf("Product Version: %s %s\n", productName, productVersion);
    // The company is named only beside a rights notice.
    if (Core_GetVersionText("Company", company, sizeof(company)) &&
        Core_GetVersionText("Copyright", copyright, sizeof(copyright)))
        Debug_Printf("Company: %s\n", company);
    Debug_Printf("Command Line: %s\n", commandLine);
}

int Core_Init(uint32_t flags) {
    CORE_ASSERT(GlobalCore == NULL, "Global already initialized");
    Core *core = &CoreObject;
    // Also wipes the allocator counters that an earlier Core_Deinit left readable.
    memset(core, 0, sizeof(*core));
    core->Class.Magic = CORE_MAGIC;
    // Zero could be a real handle or descriptor, so closed has to be marked with -1 after the zero
    // fill.
    core->LogFile = -1;
    core->Console = -1;
    core->MemoryLimit = 0x7FFFFFFF;
    core->MainThreadId = Platform_GetCurrentThreadId();
    core->ProcessId = Platform_GetCurrentProcessId();
    // Published before the steps below, because the core's functions find their state through this
    // pointer.
    GlobalCore = core;

    // Before anything is allocated, so even the core's own blocks are tracked.
    if (flags & DEBUG_MEMORYTRACKING)
        Memory_EnableTracking();

    EmuWin_Init();
    CriticalSection_Create(&core->Lock);
    HashTable_Create(&core->PoolTable);
    // Pools are keyed by the member size itself, a 32-bit integer.
    HashTable_SetKeySize(core->PoolTable, sizeof(int32_t));
    HashTable_SetKeyCopy(core->PoolTable, HashTable_CopyBytes);
    HashTable_SetHash(core->PoolTable, HashTable_HashInteger);
    HashTable_SetCompare(core->PoolTable, HashTable_CompareInteger);
    HashTable_Create(&core->ClassTable);
    // The key is the address of the id text, not its characters, so the text must stay in place
    // while its object is tracked.
    HashTable_SetKeySize(core->ClassTable, sizeof(const char *));
    HashTable_SetKeyCopy(core->ClassTable, HashTable_CopyBytes);
    HashTable_SetHash(core->ClassTable, HashTable_HashStringPointer);
    HashTable_SetCompare(core->ClassTable, HashTable_CompareStringPointer);

    static char commandLine[4096];
    // CmdLine_Init or CmdLine_InitUtf8 has to run first; otherwise the kept line is still empty
    // and no option is found.
    CmdLine_Get(commandLine, sizeof(commandLine));
    char fileId[CORE_PATHSIZE] = "";
    CmdLine_GetOptionValue(commandLine, "debugfileid", fileId, sizeof(fileId));
    Debug_SetFileId(fileId);

    // No log path yet: the host hands it down once the platform can name
    // the folder, and the texts written until then wait in memory.
    Debug_SetFlags(NULL, flags);
    // The order matters here: the banner tests the debug flags, so they are set before it is
    // printed.
    Debug_ParseVerbose(commandLine);
    Core_PrintBanner(core, commandLine);
    return 1;
}

// Tears down in reverse dependency: pools before the table that lists them, the lock after both
// tables, the log last. Returns 0 when the core is not initialised, which looks the same as an
// exit code of 0.
int32_t Core_Deinit(void) {
    Core *core = GlobalCore;
    if (core == NULL)
        return 0;
    uint32_t flags = Debug_Flags();

    HashTableEntry *entry = NULL;
    int found = HashTable_GetFirst(core->PoolTable, &entry);
    while (found) {
        HashTableEntry *next = NULL;
        // The successor is fetched before the pool is deleted, so the walk does not need the
        // current entry once its pool is gone.
        found = HashTable_GetNext(core->PoolTable, entry, &next);
        void *value = NULL;
        HashTable_GetEntryValue(core->PoolTable, entry, &value);
        Pool *pool = (Pool *)value;
        if (flags & DEBUG_MEMORY) {
            int32_t peak = 0;
            int64_t total = 0;
            Pool_GetPeakCount(pool, &peak);
            Pool_GetTotalSize(pool, &total);
            Debug_Printf("Pool (Size: %d) - Maximum Memory in use (%d / %lldk)\n",
                         (int32_t)pool->MemberSize, peak, (long long)(total >> 10));
        }
        Pool_Delete(&pool);
        entry = next;
    }
    HashTable_Delete(&core->PoolTable);
    HashTable_Delete(&core->ClassTable);
    Debug_FreeVerbose();

    EmuWin_Deinit();
    CriticalSection *lock = core->Lock;
    core->Lock = NULL;  // from here on Core_Lock does nothing
    CriticalSection_Delete(&lock);

    if (flags & DEBUG_MEMORY)
        Debug_Printf("Maximum Memory in use (%lld / %lldk)\n", (long long)core->PeakBlockCount,
                     (long long)(core->PeakBytes >> 10));
    // Checked only after the core's pools, tables, verbose list and lock are deleted, so that they
    // are not reported as leaks. With BlockCount 3 and BytesInUse 300 the line ends in (3 / 300b).
    if (core->BytesInUse != 0) {
        Debug_Printf("Not all memory was free'd (%lld / %lldb)\n", (long long)core->BlockCount,
                     (long long)core->BytesInUse);
        Memory_PrintTracking();
    }
    if (flags & DEBUG_MEMORY)
        Debug_PrintSeparator();

    // Follows the last report, which still needs the log, and precedes the clearing of GlobalCore,
    // since the open handle is kept in the core object.
    Debug_CloseLog();
    int32_t exitCode = core->ExitCode;
    GlobalCore = NULL;
    return exitCode;
}
