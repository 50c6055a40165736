// interop.cpp - the interop manager: libraries, instances, method calls and
// the per-tick process step.
#include "runtime/interop.h"

#include <math.h>
#include <string.h>

#include "runtime/apigen.h"
#include "runtime/interopclass.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "core/sync.h"
#include "core/ticks.h"
#include "core/hashtbl.h"
#include "runtime/interop-services.h"
#include "docs/json.h"
#include "core/memstream.h"
#include "core/pool.h"
#include "platform/thread.h"
#include "platform/platform.h"
#include "platform/registry.h"

// Connects page script to native classes. Libraries, both plug-in modules and the host's own
// pseudo-libraries, sit in a list; creating an instance asks them in that order until one answers
// 1, and the record goes into a table keyed by instance id. Method calls look the record up, hold
// a reference during the call and run the library's invoke function. Releasing only lowers the
// count: Interop_Process, on the main thread, later removes records at zero and carries out
// library unloads. Interop_Init must come first, and one lock guards the list, the table and the
// process cursor.
#define INTEROP_MAGIC 0xba307646u
#define INTEROPLIBRARY_MAGIC 0x645de094u
#define INTEROPINSTANCE_MAGIC 0x8d9efcddu
// Also the size of the path buffer in Interop_AddHostLibraries, so a name holds at most 319
// characters and its terminator.
#define INTEROP_NAMESIZE 320
// Checked after each instance, not during one, so a slow process function can overrun it.
#define INTEROP_PROCESSBUDGET 0.1      // seconds one process step may run
#define INTEROP_REPORTINTERVAL 15.0    // seconds between "active" reports
#define INTEROP_SHUTDOWNWAITMS 120000  // wait for an unload thread at shutdown
#define INTEROP_INSTANCEPOOLCHUNK 5

// A library passes through three states: in service, unloading (UnloadThread set, no new
// instances) and gone. Interop_UnloadPending moves it along, one transition per process step at
// most.
struct InteropLibrary {
    ClassHeader Class;  // only Magic
    int32_t RefCount;   // atomic: 1 when registered, +1 per repeated load
    InteropCreateInstanceFunction CreateInstance;
    InteropSetOverrideFunction SetOverride;
    InteropSetOptionFunction SetOption;
    InteropLoadFunction Load;
    InteropUnloadFunction Unload;
    void *Module;                       // NULL for pseudo-libraries and once unloaded
    struct ThreadRecord *UnloadThread;  // set while shutting down
    char Name[INTEROP_NAMESIZE];
    // Raised by Interop_UnloadLibrary and lowered in the process step once no instance of the
    // library is left, so a request can wait for many steps.
    int32_t PendingUnload;    // atomic: unload requests not yet carried out
    uint32_t UnloadTimedOut;  // 1: left mapped because Unload never returned
    struct InteropLibrary *Next;
    struct InteropLibrary *Prev;
};

// One object, or one shared stateless class, that page script can reach by id. The record is drawn
// from InstancePool and stays in the table at a count of zero until the process step removes it.
typedef struct InteropInstance {
    ClassHeader Class;  // only Magic
    // Zero does not free the record by itself. Until the process step reaches it, a lookup by id
    // can still find it and raise the count again.
    int32_t RefCount;   // atomic: script references plus lookups in progress
    double LastReport;  // monotonic seconds: creation, then the last "active" report
    void *UserContext;
    void *RequestContext;  // the window whose page created it
    InteropReleaseFunction ReleaseFunction;
    InteropInvokeFunction InvokeFunction;
    InteropProcessFunction ProcessFunction;
    // The library that answered 1 for the class. Counting the records that point here decides
    // whether the library may be unloaded.
    InteropLibrary *Library;
    char InstanceId[INTEROP_INSTANCEIDSIZE];
} InteropInstance;

// The manager's whole state, reached through GlobalInterop.
struct Interop {
    ClassHeader Class;  // only Magic
    uint32_t Trace;     // 1 when "Interop" is verbose at level 6 or more
    struct Config *Config;
    ClassList Libraries;                   // registration order
    // NULL means the next step starts at the first entry. It must not outlive the entry it names,
    // which is why Interop_RemoveRecord moves it on.
    struct HashTableEntry *ProcessCursor;  // where the last process step stopped
    struct Pool *InstancePool;
    struct HashTable *Instances;  // InteropInstance by id, ASCII case ignored
    struct CriticalSection *Lock;
    InteropPostCallback PostCallback;  // handed to every CreateInstance
};

Interop *GlobalInterop = NULL;

// Guards the process step and the instance counts, which belong to the thread that frees
// libraries.
#define INTEROP_ASSERT_MAIN_THREAD()                         \
    CORE_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), \
                "Function "                                  \
                "not on main thread")

// ---------------------------------------------------------------------------
// Host functions handed to every library, in this order.

typedef struct InteropHostFunctionRow {
    // The text a library compares in its Interop_SetOverride; changing it here means the library
    // no longer recognises the function.
    const char *Name;
    // Carried as a plain pointer, so the library must cast it back to the exact type declared for
    // that name before calling.
    void *Function;
} InteropHostFunctionRow;

// The signature-check switch lives in a layer above this one; the host
// hands it over at start-up. Until then the checks count as on.
static InteropAuthenticateEnabledFunction InteropAuthenticateEnabled = NULL;

// May be called while libraries are already in use: they hold the wrapper below, not this
// function, so they see the change on their next call.
void Interop_SetAuthenticateEnabledFunction(InteropAuthenticateEnabledFunction function) {
    __atomic_store_n(&InteropAuthenticateEnabled, function, __ATOMIC_RELEASE);
}

// Answers 1 while nothing is registered, so a library asking early during start-up is told the
// checks are on.
static int32_t Interop_HostAuthenticateEnabled(void) {
    InteropAuthenticateEnabledFunction function =
        __atomic_load_n(&InteropAuthenticateEnabled, __ATOMIC_ACQUIRE);
    return function != NULL ? function() : 1;
}

// The HTTP client's redirect table and whitelist live in a layer above this
// one; its start-up row registers them. Until then (and after) the table
// matches nothing and every URL is refused.
static const InteropWebGetFunctions *InteropWebGet = NULL;

// Takes the slot only when it is empty: a second table gets 0 and the first stays in force. Only
// the pointer is stored, so the table must stay valid for as long as a call may be using it.
int Interop_RegisterWebGetFunctions(const InteropWebGetFunctions *functions) {
    // The exchange writes the value it found into this local when it fails, so it has to be a
    // variable of its own.
    const InteropWebGetFunctions *none = NULL;
    return functions != NULL && __atomic_compare_exchange_n(&InteropWebGet, &none, functions, 0,
                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Clears the slot only for the table that is in it. A caller whose registration was refused gets 0
// here and cannot remove another's table.
int Interop_UnregisterWebGetFunctions(const InteropWebGetFunctions *functions) {
    const InteropWebGetFunctions *expected = functions;
    return functions != NULL && __atomic_compare_exchange_n(&InteropWebGet, &expected, NULL, 0,
                                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Each wrapper reads the slot once and works on that pointer, so an unregister between the NULL
// test and the call cannot turn it into NULL.
static const InteropWebGetFunctions *Interop_GetWebGet(void) {
    return __atomic_load_n(&InteropWebGet, __ATOMIC_ACQUIRE);
}

// Libraries receive these wrappers, not the client's own functions, so the client can register
// after the libraries have loaded. Without a table the answer is 0.
static int32_t Interop_HostRedirectAdd(int32_t type, const char *from, const char *to) {
    const InteropWebGetFunctions *f = Interop_GetWebGet();
    return f != NULL ? f->RedirectAdd(type, from, to) : 0;
}
static int32_t Interop_HostRedirectRemove(const char *from) {
    const InteropWebGetFunctions *f = Interop_GetWebGet();
    return f != NULL ? f->RedirectRemove(from) : 0;
}
static int32_t Interop_HostRedirect(char *url, int32_t size) {
    const InteropWebGetFunctions *f = Interop_GetWebGet();
    return f != NULL ? f->Redirect(url, size) : 0;
}
static int32_t Interop_HostRedirectClearAll(void) {
    const InteropWebGetFunctions *f = Interop_GetWebGet();
    return f != NULL ? f->RedirectClearAll() : 0;
}
// With no table the answer is 0, which refuses the URL, unlike the error filter below, which
// answers 1.
static int32_t Interop_HostAuthorize(const char *url) {
    const InteropWebGetFunctions *f = Interop_GetWebGet();
    return f != NULL ? f->Authorize(url) : 0;
}

// Without the HTTP client every report may be shown.
static int32_t Interop_HostErrorFilter(const void *address, uint16_t port) {
    const InteropWebGetFunctions *f = Interop_GetWebGet();
    return f != NULL && f->ErrorFilter != NULL ? f->ErrorFilter(address, port) : 1;
}

// Each row is checked against the type a plug-in calls it through.
#define INTEROP_HOSTFUNCTION(name, type, function) \
    { name, (void *)(type)(function) }
// Rows must follow the order of InteropHostFunction, because Interop_GetHostFunction goes by
// index: 0 is Debug_Print and 27 is Interop_GenerateInstanceId. The array has a fixed size, so a
// row beyond the count fails to compile, while a forgotten one would leave a NULL name and
// function at the end.
static const InteropHostFunctionRow InteropHostFunctions[INTEROP_HOSTFUNCTIONCOUNT] = {
    INTEROP_HOSTFUNCTION("Debug_Print", InteropDebugPrintFunction, Debug_Print),
    INTEROP_HOSTFUNCTION("Debug_Flags", InteropDebugFlagsFunction, Debug_Flags),
    INTEROP_HOSTFUNCTION("Class_ConvertFromInstanceId", InteropClassConvertFromInstanceIdFunction,
                         Class_ConvertFromInstanceId),
    INTEROP_HOSTFUNCTION("Class_ConvertToInstanceId", InteropClassConvertToInstanceIdFunction,
                         Class_ConvertToInstanceId),
    INTEROP_HOSTFUNCTION("Class_TrackInstance", InteropClassTrackInstanceFunction,
                         Class_TrackInstance),
    INTEROP_HOSTFUNCTION("Class_UntrackInstance", InteropClassUntrackInstanceFunction,
                         Class_UntrackInstance),
    INTEROP_HOSTFUNCTION("Authenticate_Enabled", InteropAuthenticateEnabledFunction,
                         Interop_HostAuthenticateEnabled),
    INTEROP_HOSTFUNCTION("Registry_Authorize", InteropRegistryAuthorizeFunction,
                         Registry_Authorize),
    INTEROP_HOSTFUNCTION("WebGet_RedirectAdd", InteropWebGetRedirectAddFunction,
                         Interop_HostRedirectAdd),
    INTEROP_HOSTFUNCTION("WebGet_RedirectRemove", InteropWebGetRedirectRemoveFunction,
                         Interop_HostRedirectRemove),
    INTEROP_HOSTFUNCTION("WebGet_Redirect", InteropWebGetRedirectFunction, Interop_HostRedirect),
    INTEROP_HOSTFUNCTION("WebGet_RedirectClearAll", InteropWebGetRedirectClearAllFunction,
                         Interop_HostRedirectClearAll),
    INTEROP_HOSTFUNCTION("WebGet_ErrorFilter", InteropWebGetErrorFilterFunction,
                         Interop_HostErrorFilter),
    INTEROP_HOSTFUNCTION("WebGet_Authorize", InteropWebGetAuthorizeFunction, Interop_HostAuthorize),
    INTEROP_HOSTFUNCTION("EventQueue_Add", void *, EventQueue_Add),
    INTEROP_HOSTFUNCTION("EventQueue_FlushInstance", void *, EventQueue_FlushInstance),
    INTEROP_HOSTFUNCTION("Dictionary_Create", InteropDictionaryCreateFunction, Dictionary_Create),
    INTEROP_HOSTFUNCTION("Dictionary_Delete", InteropDictionaryDeleteFunction, Dictionary_Delete),
    INTEROP_HOSTFUNCTION("NotificationCenter_AddInstanceObserver", void *,
                         NotificationCenter_AddInstanceObserver),
    INTEROP_HOSTFUNCTION("NotificationCenter_RemoveInstanceObserver", void *,
                         NotificationCenter_RemoveInstanceObserver),
    INTEROP_HOSTFUNCTION("NotificationCenter_AssertInstance", void *,
                         NotificationCenter_AssertInstance),
    INTEROP_HOSTFUNCTION("NotificationCenter_Fire", void *, NotificationCenter_Fire),
    INTEROP_HOSTFUNCTION("NotificationCenter_FireAfterDelay", void *,
                         NotificationCenter_FireAfterDelay),
    INTEROP_HOSTFUNCTION("NotificationCenter_FireWithJSON", void *,
                         NotificationCenter_FireWithJSON),
    INTEROP_HOSTFUNCTION("NotificationCenter_FireWithJSONV", void *,
                         NotificationCenter_FireWithJSONV),
    INTEROP_HOSTFUNCTION("NotificationCenter_FireAfterDelayWithJSON", void *,
                         NotificationCenter_FireAfterDelayWithJSON),
    INTEROP_HOSTFUNCTION("NotificationCenter_FireAfterDelayWithJSONV", void *,
                         NotificationCenter_FireAfterDelayWithJSONV),
    INTEROP_HOSTFUNCTION("Interop_GenerateInstanceId", InteropGenerateInstanceIdFunction,
                         Interop_GenerateInstanceId),
};
#undef INTEROP_HOSTFUNCTION

// Either output may be NULL when the caller wants only the other. An index outside 0 to 27 answers
// 0 and leaves both untouched.
int Interop_GetHostFunction(int32_t index, const char **name, void **function) {
    if (index < 0 || index >= INTEROP_HOSTFUNCTIONCOUNT)
        return 0;
    if (name != NULL)
        *name = InteropHostFunctions[index].Name;
    if (function != NULL)
        *function = InteropHostFunctions[index].Function;
    return 1;
}

// ---------------------------------------------------------------------------
// Life cycle

int Interop_Init(void) {
    if (GlobalInterop != NULL)
        return 1;
    Interop *interop = (Interop *)MEMORY_ALLOC(sizeof(Interop), MEMORY_HEAP);
    interop->Class.Magic = INTEROP_MAGIC;
    int32_t level = 0;
    // Read once: changing the verbosity later does not change what this manager traces.
    interop->Trace = Debug_IsVerbose("Interop", &level) && level >= 6;
    CLASSLIST_INIT(&interop->Libraries, INTEROPLIBRARY_MAGIC);
    Pool_Create(&interop->InstancePool, __FILE__, __LINE__);
    Pool_SetMemberSize(interop->InstancePool, sizeof(InteropInstance));
    Pool_SetChunkSize(interop->InstancePool, INTEROP_INSTANCEPOOLCHUNK);
    HashTable_Create(&interop->Instances);
    // Hash and comparison must both ignore case and be set before the first entry goes in.
    // Otherwise two spellings of one id could land in different buckets and never be compared.
    HashTable_SetHash(interop->Instances, HashTable_HashStringNoCase);
    HashTable_SetCompare(interop->Instances, HashTable_CompareStringNoCase);
    CriticalSection_Create(&interop->Lock);
    // Published last, so code that finds the global set also finds the lock, pool and table built.
    GlobalInterop = interop;
    return 1;
}

static void InteropLibrary_Free(InteropLibrary **library) {
    MEMORY_FREE(*library, sizeof(InteropLibrary), MEMORY_HEAP);
    *library = NULL;
}

static void Interop_RemoveRecord(Interop *interop, HashTableEntry *entry,
                                 InteropInstance *instance);

// Instances pages still hold are released before their libraries go: the
// release functions live in those libraries, and the objects behind them
// (pipes, sockets) would otherwise outlive the manager.
static void Interop_ReleaseAllInstances(Interop *interop) {
    // Starts from the first entry each round instead of stepping on, because a release function
    // runs without the lock and may change the table. It ends because every round takes one record
    // out.
    for (;;) {
        HashTableEntry *entry = NULL;
        InteropInstance *instance = NULL;
        CriticalSection_Enter(interop->Lock);
        HashTable_GetFirst(interop->Instances, &entry);
        if (entry != NULL)
            HashTable_GetEntryValue(interop->Instances, entry, (void **)&instance);
        CriticalSection_Leave(interop->Lock);
        if (entry == NULL)
            return;
        CLASS_CHECK(instance, INTEROPINSTANCE_MAGIC);
        // Reference counts are ignored here: whatever pages still hold goes now.
        if (instance->ReleaseFunction != NULL)
            instance->ReleaseFunction(&instance->UserContext);
        Interop_RemoveRecord(interop, entry, instance);
    }
}

// Answers 1 when there is no manager. The order matters: instances go first, then libraries, then
// the table, lock and pool they were using.
int Interop_Shutdown(void) {
    Interop *interop = GlobalInterop;
    if (interop == NULL)
        return 1;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    Interop_ReleaseAllInstances(interop);
    CriticalSection_Enter(interop->Lock);
    InteropLibrary *library = (InteropLibrary *)interop->Libraries.First;
    while (library != NULL) {
        InteropLibrary *next = library->Next;
        int leaveMapped = 0;
        // An unload already under way is waited for, up to two minutes; a library still in service
        // has its Unload called directly on this thread.
        if (library->UnloadThread != NULL) {
            if (!Thread_Join(INTEROP_SHUTDOWNWAITMS, &library->UnloadThread)) {
                // The thread may still run inside the module: unmapping it
                // would pull the code from under it, so the module stays.
                Debug_Printf("Timeout waiting on interop shutdown thread\n");
                leaveMapped = 1;
            }
        } else {
            library->Unload();
        }
        // Pseudo-libraries have no module, so for them only the record is freed.
        if (library->Module != NULL && !leaveMapped)
            Platform_FreeLibrary((PlatformModule)library->Module);
        library->Module = NULL;
        CLASSLIST_REMOVE(&interop->Libraries, INTEROPLIBRARY_MAGIC, InteropLibrary, library);
        InteropLibrary_Free(&library);
        // The neighbour was read at the top of the round because the record has been freed by now.
        library = next;
    }
    HashTable_Delete(&interop->Instances);
    CriticalSection_Leave(interop->Lock);
    CriticalSection_Delete(&interop->Lock);
    Pool_Delete(&interop->InstancePool);
    GlobalInterop = NULL;
    // Clearing the magic lets a later check on a stale pointer notice that the object is gone.
    interop->Class.Magic = 0;
    MEMORY_FREE(interop, sizeof(Interop), MEMORY_HEAP);
    return 1;
}

// Keeps the pointer only, so the configuration must outlive its use here. Set it before
// registering libraries: options are passed on once, during registration, and a library registered
// earlier hears of changes only through the option setters.
int Interop_SetConfig(Config *config) {
    CLASS_CHECK(GlobalInterop, INTEROP_MAGIC);
    GlobalInterop->Config = config;
    return 1;
}

// The callback is read afresh for each creation and handed to the library, so instances created
// earlier keep the one they were given.
int Interop_SetPostCallback(InteropPostCallback callback) {
    CLASS_CHECK(GlobalInterop, INTEROP_MAGIC);
    GlobalInterop->PostCallback = callback;
    return 1;
}

// ---------------------------------------------------------------------------
// Libraries

static void Interop_PassOptions(Interop *interop, InteropLibrary *library) {
    Config *config = interop->Config;
    if (config == NULL)
        return;
    DictionaryNode *option = NULL;
    if (!Config_GetFirstOption(config, &option))
        return;
    while (option != NULL) {
        const char *name = NULL;
        const char *value = NULL;
        Config_GetOptionName(config, option, &name);
        // An option with no value of its own falls back to its default, and one with neither is
        // passed as an empty text, so the library never receives a NULL value.
        if (!Config_GetValueStringPtr(config, option, &value))
            Config_GetDefaultStringPtr(config, option, &value);
        if (name != NULL)
            library->SetOption(name, value != NULL ? value : "");
        DictionaryNode *next = NULL;
        if (!Config_GetNextOption(config, option, &next))
            break;
        option = next;
    }
}

// Shared by plug-ins and pseudo-libraries. The record joins the list only after overrides, load
// and options are done, so creating an instance cannot reach a half-prepared library. These calls
// run without the lock. NULL means an export was absent; the module then still belongs to the
// caller.
static InteropLibrary *Interop_Register(const char *name, void *module,
                                        InteropCreateInstanceFunction createInstance,
                                        InteropSetOverrideFunction setOverride,
                                        InteropSetOptionFunction setOption,
                                        InteropLoadFunction load, InteropUnloadFunction unload) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    // Collected instead of returning at the first gap, so the log names every absent export in one
    // attempt.
    int missing = 0;
    if (createInstance == NULL) {
        Debug_Printf("Failed to load interop: Interop_CreateInstance not found.\n");
        missing = 1;
    }
    if (setOverride == NULL) {
        Debug_Printf("Failed to load interop: Interop_SetOverride not found.\n");
        missing = 1;
    }
    if (setOption == NULL) {
        Debug_Printf("Failed to load interop: Interop_SetOption not found.\n");
        missing = 1;
    }
    if (load == NULL) {
        Debug_Printf("Failed to load interop: Interop_Load not found.\n");
        missing = 1;
    }
    if (unload == NULL) {
        Debug_Printf("Failed to load interop: Interop_Unload not found.\n");
        missing = 1;
    }
    if (missing)
        return NULL;
    InteropLibrary *library = (InteropLibrary *)MEMORY_ALLOC(sizeof(InteropLibrary), MEMORY_HEAP);
    library->Class.Magic = INTEROPLIBRARY_MAGIC;
    // Stands for this first load. Each repeated load adds one and each unload carried out takes
    // one away, so two loads need two unloads.
    library->RefCount = 1;
    library->CreateInstance = createInstance;
    library->SetOverride = setOverride;
    library->SetOption = setOption;
    library->Load = load;
    library->Unload = unload;
    library->Module = module;
    String_Copy(library->Name, name != NULL ? name : "", sizeof(library->Name));
    // Runs before load, so the library can already use the host's functions while it starts up.
    for (int32_t i = 0; i < INTEROP_HOSTFUNCTIONCOUNT; i++)
        setOverride(InteropHostFunctions[i].Name, InteropHostFunctions[i].Function);
    load();
    Interop_PassOptions(interop, library);
    CriticalSection_Enter(interop->Lock);
    CLASSLIST_APPEND(&interop->Libraries, INTEROPLIBRARY_MAGIC, InteropLibrary, library);
    CriticalSection_Leave(interop->Lock);
    return library;
}

// Registers functions linked into the host itself: the module is NULL, so there is nothing to
// unmap when the library goes.
InteropLibrary *Interop_AddHostLibrary(const char *name, InteropLoadFunction load,
                                       InteropUnloadFunction unload,
                                       InteropCreateInstanceFunction createInstance,
                                       InteropSetOverrideFunction setOverride,
                                       InteropSetOptionFunction setOption) {
    return Interop_Register(name, NULL, createInstance, setOverride, setOption, load, unload);
}

// A repeated load of the same module is sorted out by Interop_AddLibraryModule, which recognises
// the handle.
InteropLibrary *Interop_LoadLibrary(const char *path) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CLASS_CHECK_POINTER(path);
    PlatformModule module = Platform_LoadLibrary(path);
    if (module == NULL) {
        Debug_Printf("%s failed to load for interop.\n", path);
        return NULL;
    }
    return Interop_AddLibraryModule(path, module);
}

// Takes over the caller's module reference in every case: it is kept by a new record, given back
// when the module is already registered, and given back when registration fails. The caller must
// not free the module afterwards.
InteropLibrary *Interop_AddLibraryModule(const char *path, PlatformModule module) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(module);
    CriticalSection_Enter(interop->Lock);
    for (InteropLibrary *library = (InteropLibrary *)interop->Libraries.First; library != NULL;
         library = library->Next) {
        // Compared by handle, not by path, so one module reached through two spellings of its path
        // still gets a single record.
        if (library->Module == (void *)module) {
            __atomic_add_fetch(&library->RefCount, 1, __ATOMIC_SEQ_CST);
            CriticalSection_Leave(interop->Lock);
            // The library keeps the one module reference of its first load,
            // so the last unload really unmaps it.
            Platform_FreeLibrary(module);
            return library;
        }
    }
    // The lock is dropped before registration, so the library's load function does not run under
    // it.
    CriticalSection_Leave(interop->Lock);
    InteropLibrary *library = Interop_Register(
        path, (void *)module,
        (InteropCreateInstanceFunction)Platform_GetProcAddress(module,
                                                               INTEROP_EXPORT_CREATEINSTANCE),
        (InteropSetOverrideFunction)Platform_GetProcAddress(module, INTEROP_EXPORT_SETOVERRIDE),
        (InteropSetOptionFunction)Platform_GetProcAddress(module, INTEROP_EXPORT_SETOPTION),
        (InteropLoadFunction)Platform_GetProcAddress(module, INTEROP_EXPORT_LOAD),
        (InteropUnloadFunction)Platform_GetProcAddress(module, INTEROP_EXPORT_UNLOAD));
    if (library == NULL) {
        Debug_Printf("%s failed to load for interop.\n", path);
        Platform_FreeLibrary(module);
        return NULL;
    }
    return library;
}

// Any nonzero answer from the library becomes 1.
int Interop_SetLibraryOption(InteropLibrary *library, const char *name, const char *value) {
    CLASS_CHECK(library, INTEROPLIBRARY_MAGIC);
    return library->SetOption(name, value) ? 1 : 0;
}

// Answers 1 whatever the libraries say. The lock is held across their SetOption calls, so such a
// function must not wait for another thread that needs the interop manager.
int Interop_SetOptionAll(const char *name, const char *value) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CriticalSection_Enter(interop->Lock);
    for (InteropLibrary *library = (InteropLibrary *)interop->Libraries.First; library != NULL;
         library = library->Next)
        library->SetOption(name, value);
    CriticalSection_Leave(interop->Lock);
    return 1;
}

// Only files a request; Interop_Process carries it out when no instance of the library is left. A
// 1 therefore means the name was found, not that the module is gone. The first library with that
// name, ignoring case, takes the request.
int Interop_UnloadLibrary(const char *name) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CLASS_CHECK_POINTER(name);
    CriticalSection_Enter(interop->Lock);
    for (InteropLibrary *library = (InteropLibrary *)interop->Libraries.First; library != NULL;
         library = library->Next) {
        if (String_EqualsNoCase(library->Name, name)) {
            __atomic_add_fetch(&library->PendingUnload, 1, __ATOMIC_SEQ_CST);
            CriticalSection_Leave(interop->Lock);
            return 1;
        }
    }
    CriticalSection_Leave(interop->Lock);
    if (interop->Trace)
        Debug_Printf("Unable to find library for removal (%s)\n", name);
    return 0;
}

// ---------------------------------------------------------------------------
// Host pseudo-libraries

static int32_t Interop_HostNothing(void) {
    return 1;
}

// Pseudo-libraries are linked with the host and can call its functions directly, so the hand-over
// is accepted and ignored.
static int32_t Interop_HostSetOverride(const char *name, void *function) {
    (void)name;
    (void)function;
    return 1;
}

static int32_t Interop_HostSetOption(const char *name, const char *value) {
    (void)name;
    (void)value;
    return 1;
}

// Used only by Interop_AddHostLibraries; a NULL slot keeps the built-in default for that function.
static InteropLoadFunction InteropHostSlotLoad = NULL;
static InteropUnloadFunction InteropHostSlotUnload = NULL;
static InteropCreateInstanceFunction InteropHostSlotCreate = NULL;

// Call it before Interop_AddHostLibraries, which reads the slots once; setting them later leaves
// the registered library as it is.
int Interop_SetHostClassLibrary(InteropLoadFunction load, InteropUnloadFunction unload,
                                InteropCreateInstanceFunction createInstance) {
    InteropHostSlotLoad = load;
    InteropHostSlotUnload = unload;
    InteropHostSlotCreate = createInstance;
    return 1;
}

// Call it before loading plug-ins: creation asks libraries in registration order, so the host's
// classes then win over a plug-in class of the same name. A failure answers 0 and leaves the ones
// already added in the list.
int Interop_AddHostLibraries(void) {
    char path[INTEROP_NAMESIZE];
    path[0] = 0;
    Platform_GetModuleFileName(NULL, path, sizeof(path));
    // One per InteropClassLibrary, in its order.
    static const InteropCreateInstanceFunction creators[4] = {
        Interop_CreateCoreInstance,        // built-in classes: first, so no one takes their names
        Interop_CreateRepositoryInstance,  // repository
        Interop_CreateWorkflowInstance,    // workflow
        Interop_CreateHostInstance,        // host application
    };
    // The index doubles as an InteropClassLibrary value, which is how the host slot is recognised
    // below.
    for (int i = 0; i < 4; i++) {
        InteropLoadFunction load = Interop_HostNothing;
        InteropUnloadFunction unload = Interop_HostNothing;
        InteropCreateInstanceFunction create = creators[i];
        // The application layer's own library, when it gave one.
        if (i == INTEROP_CLASSLIBRARY_HOST) {
            if (InteropHostSlotLoad != NULL)
                load = InteropHostSlotLoad;
            if (InteropHostSlotUnload != NULL)
                unload = InteropHostSlotUnload;
            if (InteropHostSlotCreate != NULL)
                create = InteropHostSlotCreate;
        }
        if (Interop_AddHostLibrary(path, load, unload, create, Interop_HostSetOverride,
                                   Interop_HostSetOption) == NULL)
            return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Instances

// Under the lock: the record with one more reference, or NULL.
static InteropInstance *Interop_FindInstance(Interop *interop, const char *instanceId) {
    InteropInstance *instance = NULL;
    CriticalSection_Enter(interop->Lock);
    if (HashTable_Get(interop->Instances, instanceId, (void **)&instance) && instance != NULL) {
        CLASS_CHECK(instance, INTEROPINSTANCE_MAGIC);
        __atomic_add_fetch(&instance->RefCount, 1, __ATOMIC_SEQ_CST);
    } else {
        instance = NULL;
    }
    CriticalSection_Leave(interop->Lock);
    return instance;
}

// Reaching zero does nothing here, so a release function does not run on whatever thread happened
// to finish a call last.
static void InteropInstance_Unref(InteropInstance *instance) {
    __atomic_sub_fetch(&instance->RefCount, 1, __ATOMIC_SEQ_CST);
}

// At most 39 characters, leaving room for the terminator in a 40-byte id.
static int Interop_IsIdUsable(const char *instanceId) {
    return instanceId[0] != 0 && strlen(instanceId) < INTEROP_INSTANCEIDSIZE;
}

// The id buffer is both input and output and must hold 40 bytes. A known id only gains a
// reference. Otherwise the libraries are asked in turn, and the buffer ends up with the id the
// script is to use. On success the script owes one Interop_ReleaseInstance call.
int Interop_NewInstance(const char *className, char *instanceId, uint32_t unused,
                        void *requestContext, void *creationContext) {
    (void)unused;
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CLASS_CHECK_POINTER(className);
    CLASS_CHECK_POINTER(instanceId);
    // Ends the text before it is first read, in case the caller filled the whole buffer.
    instanceId[INTEROP_INSTANCEIDSIZE - 1] = 0;
    if (instanceId[0] != 0) {
        // Page script turns a missing value into the text "undefined", so that counts as having no
        // id.
        if (String_EqualsNoCase(instanceId, "undefined"))
            instanceId[0] = 0;
        else if (Interop_FindInstance(interop, instanceId) != NULL)
            return 1;  // the script holds one more reference to it
    }
    InteropInvokeFunction invoke = NULL;
    InteropReleaseFunction release = NULL;
    InteropProcessFunction process = NULL;
    void *userContext = NULL;
    InteropLibrary *creator = NULL;
    CriticalSection_Enter(interop->Lock);
    InteropLibrary *library = (InteropLibrary *)interop->Libraries.First;
    while (library != NULL) {
        if (library->UnloadThread != NULL) {
            Debug_Printf("Trying to create an instance while shutting down (%s:%s)\n", className,
                         instanceId);
            library = library->Next;
            continue;
        }
        // Library code runs without the lock, which is taken again before Next is read. The break
        // below therefore leaves the loop unlocked, while running off the end leaves it locked;
        // the code after the loop relies on that difference.
        CriticalSection_Leave(interop->Lock);
        int32_t answer = library->CreateInstance(className, instanceId, INTEROP_INSTANCEIDSIZE,
                                                 creationContext, interop->PostCallback, &invoke,
                                                 &release, &process, &userContext);
        if (answer == 1) {
            creator = library;
            break;
        }
        CriticalSection_Enter(interop->Lock);
        library = library->Next;
    }
    // No library took the class, so the loop ran to its end and the lock is still held.
    if (creator == NULL) {
        CriticalSection_Leave(interop->Lock);
        Debug_Printf("Unhandled create instance (%s:%s)\n", className, instanceId);
        return 0;
    }
    instanceId[INTEROP_INSTANCEIDSIZE - 1] = 0;
    // A class that writes no id is shared under its own name. If "ORB.FileSystem" is created twice
    // this way, the second creation finds the first record and its count goes from 1 to 2.
    if (instanceId[0] == 0)
        String_Copy(instanceId, className, INTEROP_INSTANCEIDSIZE);
    // No record will own the new user context, so it is released here before giving up.
    if (!Interop_IsIdUsable(instanceId)) {
        Debug_Printf("Unhandled create instance (%s:%s)\n", className, instanceId);
        if (release != NULL)
            release(&userContext);
        return 0;
    }
    // Looked up again because the id may have come from the library only now. When a record
    // exists, the reference gained here becomes the script's, as in the early return above.
    InteropInstance *existing = Interop_FindInstance(interop, instanceId);
    if (existing == NULL) {
        InteropInstance *instance = (InteropInstance *)Pool_Alloc(
            interop->InstancePool, sizeof(InteropInstance), __FILE__, __LINE__);
        // Pool memory may have served an earlier instance, so it is cleared before use.
        memset(instance, 0, sizeof(*instance));
        instance->Class.Magic = INTEROPINSTANCE_MAGIC;
        instance->RefCount = 1;
        // Starting from now puts the first "active" report at least 15 seconds after creation.
        instance->LastReport = Time_GetTickSeconds();
        instance->UserContext = userContext;
        instance->RequestContext = requestContext;
        instance->ReleaseFunction = release;
        instance->InvokeFunction = invoke;
        instance->ProcessFunction = process;
        instance->Library = creator;
        String_Copy(instance->InstanceId, instanceId, sizeof(instance->InstanceId));
        CriticalSection_Enter(interop->Lock);
        // The record enters the table only when complete, since any thread may look it up from
        // then on.
        HashTable_Set(interop->Instances, instance->InstanceId, instance);
        CriticalSection_Leave(interop->Lock);
    } else {
        // Differences are logged but not taken over: the existing record keeps its own library,
        // contexts and functions.
        if (existing->Library != creator)
            Debug_Printf("Library member doesn't match last instance (%s)\n", instanceId);
        if (existing->UserContext != userContext)
            Debug_Printf("User context pointer doesn't match last instance (%s)\n", instanceId);
        if (existing->RequestContext != requestContext)
            Debug_Printf("Request context pointer doesn't match last instance (%s)\n", instanceId);
        if (existing->InvokeFunction != invoke)
            Debug_Printf("Invoke pointer doesn't match last instance (%s)\n", instanceId);
        if (existing->ReleaseFunction != release)
            Debug_Printf("Release pointer doesn't match last instance (%s)\n", instanceId);
        if (existing->ProcessFunction != process)
            Debug_Printf("Process pointer doesn't match last instance (%s)\n", instanceId);
    }
    if (interop->Trace)
        Debug_Printf("Interop create Instance (%s:%s)\n", instanceId, className);
    return 1;
}

int Interop_HasInstance(const char *instanceId) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    if (instanceId == NULL)
        return 0;
    InteropInstance *instance = Interop_FindInstance(interop, instanceId);
    if (instance == NULL)
        return 0;
    // Returns the lookup's reference. The answer describes that moment only, since nothing keeps
    // the instance afterwards.
    InteropInstance_Unref(instance);
    return 1;
}

// The lookup's own reference is left out: with two script references the count reads 3 during the
// call and 2 is reported. Calls in progress on other threads are still included.
int Interop_GetInstanceRefCount(const char *instanceId, int32_t *count) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CLASS_CHECK_OUT(count);
    *count = 0;
    InteropInstance *instance = Interop_FindInstance(interop, instanceId);
    if (instance == NULL)
        return 0;
    *count = __atomic_load_n(&instance->RefCount, __ATOMIC_SEQ_CST) - 1;
    InteropInstance_Unref(instance);
    return 1;
}

int32_t Interop_GetLibraryCount(void) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CriticalSection_Enter(interop->Lock);
    int32_t count = interop->Libraries.Count;
    CriticalSection_Leave(interop->Lock);
    return count;
}

// Counts loads, not instances: 1 after the first load, 2 after loading the same module again.
int32_t Interop_GetLibraryRefCount(InteropLibrary *library) {
    CLASS_CHECK(library, INTEROPLIBRARY_MAGIC);
    return __atomic_load_n(&library->RefCount, __ATOMIC_SEQ_CST);
}

// Gives back one script reference. The record and its release function wait for the next process
// step that reaches them, so the release function does not run inside this call.
int Interop_ReleaseInstance(const char *instanceId) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    if (instanceId == NULL)
        return 0;
    InteropInstance *instance = Interop_FindInstance(interop, instanceId);
    if (instance == NULL) {
        Debug_Printf("Unable to release instance. (%s not found)\n", instanceId);
        return 0;
    }
    // The lookup holds one reference; a script reference must be there
    // besides it. Page script releasing too often is refused, not fatal.
    int32_t expected = __atomic_load_n(&instance->RefCount, __ATOMIC_SEQ_CST);
    // Takes the lookup's and the script's reference in a single exchange. With one script
    // reference the count is 2 and becomes 0; with none it is 1, the loop is skipped and the call
    // is refused. A failed exchange reloads expected, so the test is repeated on the current
    // count.
    while (expected >= 2) {
        if (__atomic_compare_exchange_n(&instance->RefCount, &expected, expected - 2, 0,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return 1;
    }
    InteropInstance_Unref(instance);
    Debug_Printf("Unable to release instance. (%s holds no reference)\n", instanceId);
    return 0;
}

// ---------------------------------------------------------------------------
// Method calls

// ran: 1 when the instance's invoke function was called.
static int Interop_DispatchInvokeEx(const char *instanceId, Dictionary *binding, Dictionary *result,
                                    int *ran) {
    *ran = 0;
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CLASS_CHECK_POINTER(instanceId);
    // Cleared before the lookup, so a failed call cannot hand back an earlier answer.
    Dictionary_Clear(result);
    InteropInstance *instance = Interop_FindInstance(interop, instanceId);
    if (instance == NULL || instance->InvokeFunction == NULL) {
        // Fetched only for the log line; a binding without a "method" text leaves it empty.
        char method[DICTIONARY_MAXKEYLENGTH + 1];
        method[0] = 0;
        DictionaryNode *node = NULL;
        const char *text = NULL;
        if (Dictionary_FindNode(binding, "method", NULL, &node) &&
            Dictionary_GetNodeStringPtr(binding, node, &text) && text != NULL)
            String_Copy(method, text, sizeof(method));
        if (instance == NULL) {
            Debug_Printf("Unable to dispatch invoke. (%s not found) (%s)\n", instanceId, method);
        } else {
            Debug_Printf("%s does not contain invoke callback. (%s)\n", instanceId, method);
            InteropInstance_Unref(instance);
        }
        return 0;
    }
    *ran = 1;
    // Runs on the calling thread without the lock. The reference held meanwhile keeps the process
    // step from removing the instance, even if script releases it during the call.
    int32_t answer = instance->InvokeFunction(instance->UserContext, binding, result);
    InteropInstance_Unref(instance);
    return answer != 0 ? 1 : 0;
}

int Interop_DispatchInvoke(const char *instanceId, Dictionary *binding, Dictionary *result) {
    int ran = 0;
    return Interop_DispatchInvokeEx(instanceId, binding, result, &ran);
}

// Parses the request, runs the method and writes the reply as JSON. The stream stays empty when
// the text cannot be parsed or no method ran. A method that ran and failed still leaves its reply
// there with an answer of 0, so the caller must look at both.
int Interop_Invoke(const char *instanceId, const char *json, MemoryStream *result) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    CLASS_CHECK_POINTER(instanceId);
    CLASS_CHECK_POINTER(json);
    MemoryStream_Clear(result);
    Dictionary *request = NULL;
    Dictionary *reply = NULL;
    JSON *parser = NULL;
    Dictionary_Create(&request);
    Dictionary_Create(&reply);
    Json_Create(&parser);
    Json_SetDictionary(parser, request);
    int ok = 0;
    // The parser takes a 32-bit length, and the bounded count keeps the cast from overflowing.
    int32_t length = (int32_t)strnlen(json, INT32_MAX);
    if (!Json_ParseBuffer(parser, json, length)) {
        Debug_Printf("Invoker unable to parse method string as json (%s)\n", json);
    } else {
        Dictionary *binding = NULL;
        Dictionary *child = NULL;
        DictionaryNode *node = NULL;
        Dictionary_Unwrap(request, &binding);
        // The method stores its answer in a child of the reply, and the whole reply is what gets
        // written out below.
        Dictionary_AddDictionary(reply, NULL, &child, &node);
        int ran = 0;
        ok = Interop_DispatchInvokeEx(instanceId, binding, child, &ran);
        if (ran) {
            // A failed call still shows the page what the method stored (the
            // zero "returnValue" of a bad argument); the result says it failed.
            Stream *stream = NULL;
            // The same parser turns writer: it is reset and pointed at the reply instead of the
            // request.
            Json_Reset(parser);
            Json_SetDictionary(parser, reply);
            MemoryStream_GetStream(result, &stream);
            if (!Json_WriteStream(parser, stream)) {
                // A partly written reply is dropped, so the page gets either complete JSON or
                // nothing.
                MemoryStream_Clear(result);
                ok = 0;
            }
        }
    }
    // The parser goes first because it still refers to one of the dictionaries.
    Json_Delete(&parser);
    Dictionary_Delete(&reply);
    Dictionary_Delete(&request);
    return ok;
}

// ---------------------------------------------------------------------------
// The process step and unloading

// The only place records leave the table. A cursor pointing at the entry
// moves on first, so whatever removes an instance, the next step never
// starts from a freed entry.
static void Interop_RemoveRecord(Interop *interop, HashTableEntry *entry,
                                 InteropInstance *instance) {
    CriticalSection_Enter(interop->Lock);
    if (interop->ProcessCursor == entry) {
        HashTableEntry *next = NULL;
        // Must come before the removal, while the entry can still name its successor.
        HashTable_GetNext(interop->Instances, entry, &next);
        interop->ProcessCursor = next;
    }
    // The id is read from the record itself, so the record can be returned to the pool only after
    // this.
    HashTable_Remove(interop->Instances, instance->InstanceId);
    CriticalSection_Leave(interop->Lock);
    instance->Class.Magic = 0;
    Pool_Free(interop->InstancePool, &instance, sizeof(InteropInstance), __FILE__, __LINE__);
}

// A thread of its own lets a slow unload finish without stalling the main tick.
static uint32_t Interop_UnloadThreadEntry(void *argument) {
    InteropUnloadFunction unload = (InteropUnloadFunction)argument;
    unload();
    return 0;
}

// Takes a library through its last stages over several steps. Loaded twice and unloaded twice, it
// has a count of 2 and two requests: one step makes that 1 and 1, the next 0 and 0 and starts the
// thread, and a later step finds the thread finished and frees the module and record.
static void Interop_UnloadPending(Interop *interop) {
    CriticalSection_Enter(interop->Lock);
    InteropLibrary *library = (InteropLibrary *)interop->Libraries.First;
    while (library != NULL) {
        InteropLibrary *next = library->Next;
        if (library->UnloadThread != NULL) {
            // A wait of 0 only asks whether the thread has ended; if not, the next process step
            // asks again.
            if (Thread_Join(0, &library->UnloadThread)) {
                // The unload thread has left the module: now it may go.
                if (library->Module != NULL)
                    Platform_FreeLibrary((PlatformModule)library->Module);
                library->Module = NULL;
                CLASSLIST_REMOVE(&interop->Libraries, INTEROPLIBRARY_MAGIC, InteropLibrary,
                                 library);
                InteropLibrary_Free(&library);
            }
        } else if (__atomic_load_n(&library->PendingUnload, __ATOMIC_SEQ_CST) > 0 &&
                   Interop_IsLibraryInUse(library) == 0) {
            // One request is used up per step, and only the one that brings the load count to zero
            // starts the unload.
            __atomic_sub_fetch(&library->PendingUnload, 1, __ATOMIC_SEQ_CST);
            if (__atomic_sub_fetch(&library->RefCount, 1, __ATOMIC_SEQ_CST) == 0) {
                CORE_CHECK(library->RefCount == 0,
                           "Assertion failed (Library->RefCount == 0)\n"
                           "Attempted to remove an active library");
                // The thread gets only the function: it never touches the
                // library record, which the main thread frees after the join.
                Thread_Create(&library->UnloadThread, (void *)library->Unload,
                              Interop_UnloadThreadEntry);
            }
        }
        library = next;
    }
    CriticalSection_Leave(interop->Lock);
}

// One slice of work for the main tick: runs process functions from where the last step stopped,
// removes instances nobody holds, then looks after pending unloads. Process functions and the
// release functions it calls run without the lock.
int Interop_Process(void) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    INTEROP_ASSERT_MAIN_THREAD();
    double start = Time_GetTickSeconds();
    HashTableEntry *entry = NULL;
    CriticalSection_Enter(interop->Lock);
    // Resuming here gives instances late in the table their turn even when the budget keeps
    // running out. After a complete pass the cursor is NULL and the next step begins at the front.
    entry = interop->ProcessCursor;
    if (entry == NULL)
        HashTable_GetFirst(interop->Instances, &entry);
    CriticalSection_Leave(interop->Lock);
    while (entry != NULL) {
        InteropInstance *instance = NULL;
        CriticalSection_Enter(interop->Lock);
        HashTableEntry *next = NULL;
        HashTable_GetNext(interop->Instances, entry, &next);
        // Stored before the callback runs, so a removal made meanwhile can move it on from an
        // entry that disappears.
        interop->ProcessCursor = next;
        HashTable_GetEntryValue(interop->Instances, entry, (void **)&instance);
        CriticalSection_Leave(interop->Lock);
        CLASS_CHECK(instance, INTEROPINSTANCE_MAGIC);
        // Holds the instance while its process function runs. If script has let go, the count goes
        // from 0 to 1 and back to 0 and the record is removed below; with one script reference it
        // goes from 1 to 2 and back to 1, and the record stays.
        __atomic_add_fetch(&instance->RefCount, 1, __ATOMIC_SEQ_CST);
        if (instance->ProcessFunction != NULL)
            instance->ProcessFunction(instance->UserContext);
        int32_t count = __atomic_sub_fetch(&instance->RefCount, 1, __ATOMIC_SEQ_CST);
        if (count <= 0) {
            CORE_CHECK(instance->RefCount == 0,
                       "Assertion failed (Instance->RefCount == 0)\nInvalid reference count on %s",
                       instance->InstanceId);
            if (interop->Trace)
                Debug_Printf("Interop remove instance (%s)\n", instance->InstanceId);
            // Comes before the removal because the release function needs the user context stored
            // in the record.
            if (instance->ReleaseFunction != NULL)
                instance->ReleaseFunction(&instance->UserContext);
            Interop_RemoveRecord(interop, entry, instance);
        }
        CriticalSection_Enter(interop->Lock);
        entry = interop->ProcessCursor;  // moved on if a callback removed its entry
        CriticalSection_Leave(interop->Lock);
        // Tested after the work, so at least one instance is handled per step however little time
        // there is.
        if (entry == NULL || Time_GetTickSeconds() - start >= INTEROP_PROCESSBUDGET)
            break;
    }
    // Runs even when the budget stopped the loop, so a large number of instances cannot hold up an
    // unload.
    Interop_UnloadPending(interop);
    return 1;
}

// byLibrary picks which of the two arguments is compared; the other is ignored. Records at a count
// of zero are included until the process step removes them, so their release functions still count
// as work to do.
static int32_t Interop_CountInstances(InteropLibrary *library, void *requestContext,
                                      int byLibrary) {
    Interop *interop = GlobalInterop;
    CLASS_CHECK(interop, INTEROP_MAGIC);
    INTEROP_ASSERT_MAIN_THREAD();
    double now = Time_GetTickSeconds();
    int32_t count = 0;
    // Interop_UnloadPending gets here with the lock already held, so the same thread must be able
    // to enter it twice.
    CriticalSection_Enter(interop->Lock);
    HashTableEntry *entry = NULL;
    HashTable_GetFirst(interop->Instances, &entry);
    while (entry != NULL) {
        InteropInstance *instance = NULL;
        HashTable_GetEntryValue(interop->Instances, entry, (void **)&instance);
        int match =
            byLibrary ? instance->Library == library : instance->RequestContext == requestContext;
        if (match) {
            count++;
            if (now - instance->LastReport >= INTEROP_REPORTINTERVAL) {
                if (interop->Trace)
                    Debug_Printf("Interop instance (%s) active\n", instance->InstanceId);
                // Moved on even when tracing is off, so the interval keeps its rhythm either way.
                instance->LastReport = now;
            }
        }
        HashTable_GetNext(interop->Instances, entry, &entry);
    }
    CriticalSection_Leave(interop->Lock);
    return count;
}

// Gives the number of instances, not just 0 or 1. Unloading waits for 0, because each record still
// points at functions inside the library's module.
int32_t Interop_IsLibraryInUse(InteropLibrary *library) {
    return Interop_CountInstances(library, NULL, 1);
}

// Lets the owner of a window see whether instances created by its page remain. Passing NULL counts
// the instances created without a request context.
int32_t Interop_IsContextInUse(void *requestContext) {
    return Interop_CountInstances(NULL, requestContext, 0);
}

// Also handed to plug-ins, which use it to name their new objects. The usual GUID text takes 36
// characters, or 38 in braces, so an id buffer of 40 holds either with its terminator.
int32_t Interop_GenerateInstanceId(char *buffer, int32_t size) {
    CLASS_CHECK_POINTER(buffer);
    return String_GenerateGuid(buffer, size);
}
