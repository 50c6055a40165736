// core.h - the process-wide core: debug options and the developer log,
// the fatal path, the memory allocator and the class system.
//
// Owner: the process entry creates the core with Core_Init right after the
// command line and destroys it with Core_Deinit last. Nothing may allocate
// outside that span (Memory_Alloc without a core is fatal).
// Threads: every function here may be called from any thread; the core lock
// (recursive) serialises the log, the allocator statistics, the per-size
// pools, the verbose list and the instance table.
//
// Conventions: operations return 1 for success and 0 for failure; texts are
// UTF-8; 64-bit values reach the formatter as int64_t with "%lld" ("%l" is
// 32-bit there), pointers with "%p".
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct HashTable;
struct CriticalSection;
struct Pool;

// ---------------------------------------------------------------------------
// Class header and checks

#define CLASS_INSTANCEIDSIZE 40

// Delete functions take the address of the caller's pointer (a T ** passed
// as void **) and clear it; the Ex form also takes the memory kind the object
// was allocated with. A typed `int T_Destroy(T **, uint32_t)` may be stored
// with a cast: pointer parameters are interchangeable for this purpose.
typedef int (*ClassDeleteFunction)(void **handle);
typedef int (*ClassDeleteFunctionEx)(void **handle, uint32_t memoryFlags);

// The first bytes of every object. Structures that only need the type check
// set Magic alone (no id, no count, no delete function).
typedef struct ClassHeader {
    char InstanceId[CLASS_INSTANCEIDSIZE];  // 32 lower-case hex digits, NUL; empty without id
    uint32_t Magic;                         // one constant per class
    uint32_t ReferenceCount;                // changed only with atomic operations
    ClassDeleteFunction DeleteFunction;
    ClassDeleteFunctionEx DeleteFunctionEx;  // preferred when both are set
} ClassHeader;

// Typed list head: the header's Magic is the element type's magic. Elements
// carry their own Next and Prev (see CLASSLIST_* below).
typedef struct ClassList {
    ClassHeader Class;
    void *First;
    void *Last;
    int32_t Count;
} ClassList;

// Fatal ends of the checks; they never return.
[[noreturn]] void Class_FailNull(const char *file, int32_t line);
[[noreturn]] void Class_FailMismatch(const void *object, uint32_t expected, uint32_t found,
                                     const char *file, int32_t line);

// The check that begins every operation: not NULL and the expected magic.
static inline void Class_CheckAt(const void *object, uint32_t magic, const char *file,
                                 int32_t line) {
    if (object == NULL)
        Class_FailNull(file, line);
    uint32_t found = ((const ClassHeader *)object)->Magic;
    if (found != magic)
        Class_FailMismatch(object, magic, found, file, line);
}

static inline void Class_CheckPointerAt(const void *pointer, const char *file, int32_t line) {
    if (pointer == NULL)
        Class_FailNull(file, line);
}

#define CLASS_CHECK(object, magic) \
    Class_CheckAt((const void *)(object), (magic), __FILE__, __LINE__)
// A required pointer (an out-parameter, a handle): "Pointer is NULL" when NULL.
#define CLASS_CHECK_POINTER(pointer) \
    Class_CheckPointerAt((const void *)(pointer), __FILE__, __LINE__)
#define CLASS_CHECK_OUT(out) CLASS_CHECK_POINTER(out)
// A handle (T **) that must hold an object of the class.
#define CLASS_CHECK_HANDLE(handle, magic) \
    do {                                  \
        CLASS_CHECK_POINTER(handle);      \
        CLASS_CHECK(*(handle), magic);    \
    } while (0)

// Fatal "Assertion failed (<condition>)\n<format>" when the condition is false.
#define CORE_ASSERT(condition, ...)                                         \
    do {                                                                    \
        if (!(condition)) {                                                 \
            Debug_SetLocation(__FILE__, __LINE__);                          \
            Debug_Abort("Assertion failed (" #condition ")\n" __VA_ARGS__); \
        }                                                                   \
    } while (0)

// Fatal with the caller's own message (which names its condition) when the
// condition is false.
#define CORE_CHECK(condition, ...)                 \
    do {                                           \
        if (!(condition)) {                        \
            Debug_SetLocation(__FILE__, __LINE__); \
            Debug_Abort(__VA_ARGS__);              \
        }                                          \
    } while (0)

// Reference counts (atomic; any thread).
void *Class_Retain(void *object);          // NULL gives NULL
int32_t Class_Release(void *handle);       // handle: T **; clears it; remaining count
void *Class_RetainCallback(void *object);  // the same, for tables of functions
int32_t Class_ReleaseCallback(void *handle);
// Retains only when the count is above 0 (a dying object is never revived);
// 1 when the reference was taken.
int Class_TryRetain(void *object);

int Class_SetDeleteFunction(void *object, ClassDeleteFunction function);
int Class_SetDeleteFunctionEx(void *object, ClassDeleteFunctionEx function);

// Instance ids and the process-wide instance table (under the core lock).
int Class_GenerateInstanceId(void *object);                     // new GUID text into InstanceId
int Class_TrackInstance(void *object, const char *instanceId);  // object not NULL (fatal)
int Class_UntrackInstance(const char *instanceId);              // fatal when not registered
// The registered object, without a reference: the caller must know it
// outlives the use. Objects whose count already reached 0 are not returned.
void *Class_ConvertFromInstanceId(const char *instanceId);
// The registered object with a new reference taken under the core lock, or
// NULL when none is registered or it is being released. Release it later.
void *Class_RetainFromInstanceId(const char *instanceId);
const char *Class_ConvertToInstanceId(const void *object);  // the object itself
// Copies min(length, 40) bytes of the object's id text; 1.
int Class_CopyInstanceId(const void *object, char *destination, int32_t length);

// The creation steps shared by every class (after Memory_Alloc cleared it):
// magic, first reference, a new id registered in the instance table, and the
// delete function.
int Class_Begin(void *object, uint32_t magic, ClassDeleteFunctionEx deleteFunction);
// Magic and first reference only, for an object that lives in its user's
// memory for one call and that nobody looks up: no id, nothing registered,
// no delete function. Class_EndInPlace ends it.
int Class_BeginLocal(void *object, uint32_t magic);
// The last destruction steps: unregister (when it has an id), clear the
// header and free the object; clears the caller's pointer (T ** as void *).
int Class_End(void *handle, int32_t size, uint32_t memoryFlags, const char *file, int32_t line);
// Class_End without the free, for an object whose memory its owner frees or
// that lives inside another: a stale pointer then fails the magic check.
int Class_EndInPlace(void *object);

// Typed lists: elements are structs with `Next` and `Prev` fields of their
// own type. Every operation checks the head's magic.
#define CLASSLIST_INIT(list, elementMagic)    \
    do {                                      \
        (list)->Class.Magic = (elementMagic); \
        (list)->First = (list)->Last = NULL;  \
        (list)->Count = 0;                    \
    } while (0)
#define CLASSLIST_APPEND(list, elementMagic, Type, element)   \
    do {                                                      \
        CLASS_CHECK(list, elementMagic);                      \
        Type *classListElement_ = (element);                  \
        classListElement_->Next = NULL;                       \
        classListElement_->Prev = (Type *)(list)->Last;       \
        if ((list)->Last != NULL)                             \
            ((Type *)(list)->Last)->Next = classListElement_; \
        else                                                  \
            (list)->First = classListElement_;                \
        (list)->Last = classListElement_;                     \
        (list)->Count++;                                      \
    } while (0)
#define CLASSLIST_REMOVE(list, elementMagic, Type, element)          \
    do {                                                             \
        CLASS_CHECK(list, elementMagic);                             \
        Type *classListElement_ = (element);                         \
        if (classListElement_->Prev != NULL)                         \
            classListElement_->Prev->Next = classListElement_->Next; \
        else                                                         \
            (list)->First = classListElement_->Next;                 \
        if (classListElement_->Next != NULL)                         \
            classListElement_->Next->Prev = classListElement_->Prev; \
        else                                                         \
            (list)->Last = classListElement_->Prev;                  \
        classListElement_->Next = classListElement_->Prev = NULL;    \
        (list)->Count--;                                             \
    } while (0)

// ---------------------------------------------------------------------------
// Debug flags

#define DEBUG_CONSOLE 0x1             // every text to the console (stderr)
#define DEBUG_FILE 0x2                // every text to the developer log
#define DEBUG_MEMORY 0x4              // memory banner and shutdown report
#define DEBUG_APPEND 0x8              // open the log without truncating
#define DEBUG_CMDLINE 0x10            // no message box on a fatal error
#define DEBUG_ERRORFILE 0x40          // error texts go to the ".error" twin
#define DEBUG_PERDAY 0x80             // one log per local date
#define DEBUG_PERTHREAD 0x100         // one log per thread other than the main one
#define DEBUG_PERPROCESS 0x200        // one log per process id
#define DEBUG_MEMORYREPORT 0x400      // one line per allocation and free
#define DEBUG_EXTERNALPRINT 0x800     // counts as an output for the printers
#define DEBUG_BREAKONABORT 0x2000     // SIGTRAP before exit when a debugger is attached
#define DEBUG_MEMORYTEST 0x4000       // check every tracked block on every call
#define DEBUG_COMMIT 0x10000          // fsync the log after every text
#define DEBUG_MEMORYTRACKING 0x20000  // allocation tracking from the start

#define CORE_PATHSIZE 260
#define CORE_PENDINGSIZE 32768  // log texts kept until the log has a path

typedef struct MemoryTracker MemoryTracker;

// ---------------------------------------------------------------------------
// Core

int Core_Init(uint32_t flags);  // a second call is fatal
int32_t Core_Deinit(void);      // shutdown report; returns the kept exit code
void Core_Lock(void);           // no-ops while there is no core lock
void Core_Unlock(void);
int Core_SetExitCode(int32_t code);
int32_t Core_GetExitCode(void);
int Core_IsInitialized(void);  // 1 between Core_Init and Core_Deinit
// Routes console control events of the debug console to the host's handler.
int Core_InstallConsoleCtrlHandler(void);
// Where the start banner reads the running executable's version texts
// (path NULL; keys "FileVersion", "ProductVersion", "ProductName",
// "Copyright", "Company"): the executable readers live in a layer above,
// which names them before Core_Init. NULL: the banner shows only the
// build's version.
typedef int (*CoreVersionFunction)(const char *path, const char *key, char *out, uint32_t capacity);
void Core_SetVersionFunction(CoreVersionFunction function);
// A version text of the running executable through that function, for the
// banner and the layers below the readers; 0 and empty when there is none.
int Core_GetVersionText(const char *key, char *out, uint32_t capacity);

// ---------------------------------------------------------------------------
// Debug options and the developer log

int Debug_ParseCommandLine(uint32_t *flags, const char *commandLine);  // always 1
// Replaces the flags and, when logPath is not NULL, the log path (at most
// 259 bytes); opens and closes the console and the log accordingly. The
// log's folder must exist. Until a path is set, texts for the log are kept
// in memory (CORE_PENDINGSIZE bytes) and written first once it opens.
// DEBUG_PERTHREAD or DEBUG_PERPROCESS without DEBUG_APPEND is fatal.
int Debug_SetFlags(const char *logPath, uint32_t flags);
int Debug_GetLogPath(char *out, int32_t size, uint32_t *flags);
uint32_t Debug_Flags(void);
// The id that becomes part of the log's file names ("debugfileid" on the
// command line, read by Core_Init); at most 259 bytes. '/', '\\' and control
// characters become '_': the id must not lead out of the log's folder.
int Debug_SetFileId(const char *id);
int Debug_GetFileId(char *out, int32_t size);
// The name the next text would be written to (for tests and the host's
// start-up line); 0 when DEBUG_FILE is off.
int Debug_GetLogFileName(char *out, int32_t size);

// Printers.
int Debug_Print(const char *text);  // unformatted, when any flag is set
int Debug_Printf(const char *format, ...);
int Debug_PrintfV(const char *format, va_list arguments);
int Debug_PrintfAlways(const char *format,
                       ...);  // whatever the flags; no core lock while formatting
int Debug_PrintSeparator(void);
int Debug_OutputFormatV(int isError, const char *prefix, const char *file, int32_t line,
                        const char *format, va_list arguments);
int Debug_Output(const char *text, int isError);

// Hex dump: one line per 16 bytes handed to printLine; 0 when it is NULL.
typedef void (*DebugPrintLineFunction)(void *context, const char *line);
int Debug_PrintHexDump(void *context, DebugPrintLineFunction printLine, const void *data,
                       int32_t length);

// Fatal path: Debug_SetLocation (takes the core lock) is always followed by
// Debug_Abort, which writes "ABORT: " and the message to the log, shows the
// "Internal error..." box unless DEBUG_CMDLINE, and ends the process with 1.
int Debug_SetLocation(const char *file, int32_t line);
int Debug_SetLocationUnlocked(const char *file, int32_t line);
[[noreturn]] void Debug_Abort(const char *format, ...);
// Runs on the fatal path just before the exit (crash reporting turns the
// fatal error into a report there); NULL removes it. Always 1.
typedef void (*DebugAbortHook)(void);
int Debug_SetAbortHook(DebugAbortHook hook);

// Verbose categories ("verbose": comma list, "!" negates, leading digits set
// the level, "*" wildcards; the last match wins).
int Debug_ParseVerbose(const char *commandLine);
int Debug_IsVerbose(const char *name, int32_t *level);
int Debug_FreeVerbose(void);

// ---------------------------------------------------------------------------
// Trace contexts

typedef void (*TracePrintFunction)(void *context, const char *format, ...);

// Embedded in objects that write their own log lines (their `Trace` field).
typedef struct TraceContext {
    const void *Object;    // printed as 8 hex digits (low 32 bits)
    const char *TypeName;  // category and printed class name
    const char *SubName;   // optional, printed after a dot
    uint32_t Forced;       // 1: print even when the category is not enabled
    int32_t Level;         // the category's level (0 when not listed)
    uint32_t Enabled;      // result of the verbose lookup
    uint8_t LookedUp;      // 1 once the lookup was made
    void *PrintContext;
    TracePrintFunction PrintFunction;  // Trace_DefaultPrint unless the owner sets one
} TraceContext;

// Ignores the context and hands the rest to Debug_PrintfV.
void Trace_DefaultPrint(void *context, const char *format, ...);
// Fills TypeName, Object and the default print function when still empty.
int Trace_SetDefaults(TraceContext *trace, const char *typeName, const void *object);
int Trace_IsEnabled(TraceContext *trace, int32_t level);
// 1 when a line of this object at `level` would be written anywhere: the
// trace is routed to a print function of its owner's, or a log output is
// open; and then either `level` is TRACE_ALWAYS or the object's category is
// verbose at that level (or forced). Lets a caller skip the formatting.
#define TRACE_ALWAYS (-1)
int Trace_Wants(TraceContext *trace, int32_t level);
// The one way objects write trace lines: nothing is formatted, and no
// argument evaluated, unless the line will be written.
#define TRACE_PRINT(trace, level, ...)                \
    do {                                              \
        TraceContext *tracePrint_ = (trace);          \
        if (Trace_Wants(tracePrint_, (level)))        \
            Trace_Print(tracePrint_, 0, __VA_ARGS__); \
    } while (0)
// Lines "%s.%08X%s%s - %s%s\n"; the message is split at CR/LF runs. Nothing
// is formatted while no one listens (see Trace_Wants, level TRACE_ALWAYS).
int Trace_PrintV(TraceContext *trace, int32_t indent, const char *format, va_list arguments);
int Trace_Print(TraceContext *trace, int32_t indent, const char *format, ...);

// ---------------------------------------------------------------------------
// Memory

#define MEMORY_HEAP 1   // run-time heap, zero-filled, guarded
#define MEMORY_LOCAL 2  // the "local" heap (same as the heap here), zero-filled, guarded
#define MEMORY_POOL 4   // a member of the per-size pool for exactly this size

// Never NULL: every failure is fatal. Heap and local blocks are zero-filled,
// 16-byte aligned and guarded; a pool member is zero only on first use.
void *Memory_Alloc(int32_t size, uint32_t flags, const char *file, int32_t line);
// Size and flags must be those of the allocation. Returns NULL.
void *Memory_Free(void *pointer, int32_t size, uint32_t flags, const char *file, int32_t line);

#define MEMORY_ALLOC(size, flags) Memory_Alloc((int32_t)(size), (flags), __FILE__, __LINE__)
#define MEMORY_FREE(pointer, size, flags) \
    Memory_Free((pointer), (int32_t)(size), (flags), __FILE__, __LINE__)

// The allocator's counters. They stay readable after Core_Deinit (the core
// object is static), so a test can check for leaks once the core ended;
// Core_Init clears them.
typedef struct MemoryStatistics {
    int64_t BlockCount;  // heap and local blocks in use, pool chunks included
    int64_t BytesInUse;  // as counted: each size raised to 4, plus the guards
    int64_t PeakBlockCount;
    int64_t PeakBytes;
    int64_t Limit;  // an allocation past it is fatal
    uint32_t TrackingEnabled;
    int32_t PoolCount;  // per-size pools; 0 once the core ended
} MemoryStatistics;

int Memory_GetStatistics(MemoryStatistics *out);  // 1
// Members in use of the per-size pool of that size; 0 (and 0) without one
// (tests and diagnostics).
int Memory_GetPoolLiveCount(int32_t size, int32_t *count);
// Test aid: moves the limit, so a test can reach it without using it up.
int Memory_SetLimit(int64_t bytes);

// Tracking starts with the core (DEBUG_MEMORYTRACKING); 0 once blocks exist.
int Memory_EnableTracking(void);
int Memory_PrintTracking(void);
int Memory_CheckAll(void);
int Memory_IsValidAddress(const void *address);
// block is the start of the leading guard (the data address minus 4).
int Memory_CheckGuard(int fatal, const void *block, int32_t size, const char *file, int32_t line);
int Memory_CheckTracker(MemoryTracker *tracker, const void *block, int32_t size, const char *file,
                        int32_t line);
// Visits every byte whatever the differences; a length below 1 gives 1.
int Memory_EqualsConstantTime(const void *a, const void *b, int32_t length);
int Memory_Find(const void *data, int32_t length, const void *pattern, int32_t patternLength,
                const void **found);
int Memory_FindByte(const void *data, int32_t length, uint8_t byte, const void **found);
