// platform.cpp - the portable half of the platform layer: start-up and
// shutdown, the error kinds of Win32 codes, the Winsock error names,
// atomics, the folder dispatcher and the order of listings. The OS calls
// are in linux/platform-linux.cpp.
#include "platform/platform.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "core/core.h"
#include "platform/dialog.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/platform-os.h"
#include "platform/process-os.h"

// Starts and stops the platform layer around one process-wide object, and adds portable rules on
// top of the OS calls. Apart from that object, the functions here keep no state: they sort error
// codes into kinds, look up socket error texts, wrap the compiler's atomics and order names. The
// folder functions build on one another: Platform_GetModuleLogDirectory asks
// Platform_GetSpecialFolder, which passes a kind to its own platform call or to the OS half.
// Directories put together here go through Path_Normalize before they are handed back.
struct GlobalPlatformState {
    ClassHeader Class;
};

// Non-NULL means started: a second Platform_Init aborts, while Platform_Deinit without a start
// does nothing and answers 1. No lock guards it, which is why both belong on the main thread.
static GlobalPlatformState *GlobalPlatform = NULL;

int Platform_Init(void) {
    if (GlobalPlatform != NULL) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Assertion failed (GlobalPlatform == NULL)\nGlobal already initialized");
    }
    GlobalPlatform = (GlobalPlatformState *)Memory_Alloc((int32_t)sizeof(GlobalPlatformState),
                                                         MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(GlobalPlatform, PLATFORM_MAGIC, NULL);
    // The OS services come up before the dialogs; Platform_Deinit takes the two down in the
    // opposite order.
    PlatformOS_Init();
    PlatformDialog_Init();
    // Sockets need no start-up here; the version check of the Windows
    // start-up holds trivially.
    char name[64], version[64];
    // The results of the queries below are not checked, so these start at 0: a query that writes
    // nothing is logged as "0bit" or "false".
    uint32_t bitness = 0, elevated = 0;
    Platform_GetSystemName(name, sizeof(name));
    Platform_GetSystemVersionString(version, sizeof(version));
    Platform_GetSystemBitness(&bitness);
    Platform_IsElevated(&elevated);
    Debug_Printf("System: %s %s %dbit\n", name, version, (int)bitness);
    Debug_Printf("Elevated: %s\n", elevated == 1 ? "true" : "false");
    Debug_Printf("Process Id: %d\n", (int)Platform_GetCurrentProcessId());
    return 1;
}

int Platform_Deinit(void) {
    if (GlobalPlatform == NULL)
        return 1;
    PlatformDialog_Deinit();
    ProcessOS_Deinit();
    PlatformOS_Deinit();
    Class_End(&GlobalPlatform, (int32_t)sizeof(GlobalPlatformState), MEMORY_HEAP, __FILE__,
              __LINE__);
    return 1;
}

// --- Error kinds -----------------------------------------------------------

int Platform_IsErrorNone(uint32_t code) {
    return code == 0;
}

// File not found and path not found count as one kind, so callers need not care which part of a
// path was absent.
int Platform_IsErrorMissing(uint32_t code) {
    return code == 2 || code == 3;
}

// 19 is the write-protected medium, treated like a plain refusal (5).
int Platform_IsErrorAccessDenied(uint32_t code) {
    return code == 5 || code == 19;
}

// Besides malformed names this kind takes in 80 and 183, the codes for something that already
// exists, so creating over an existing file reports "AccessInvalid".
int Platform_IsErrorAccessInvalid(uint32_t code) {
    switch (code) {
        case 4:
        case 15:
        case 67:
        case 80:
        case 123:
        case 161:
        case 183:
            return 1;
        default:
            return 0;
    }
}

int Platform_IsErrorNotEnoughSpace(uint32_t code) {
    return code == 39 || code == 112;
}

// Sharing and lock violations (32, 33) belong here and not under access denied: another user of
// the file is in the way, not a missing right.
int Platform_IsErrorLocked(uint32_t code) {
    return code == 32 || code == 33 || code == 108;
}

int Platform_IsErrorNotSupported(uint32_t code) {
    return code == 50 || code == 120 || code == 632 || code == 1630;
}

// No code belongs to two kinds, so the order of the tests does not affect the answer; if a code
// were added to a second kind, the earlier test would win. For example, 112 passes the first four
// tests and gives "NotEnoughSpace", while 317 matches none and gives "Unknown".
const char *Platform_GetErrorName(uint32_t code) {
    if (Platform_IsErrorNone(code))
        return "None";
    if (Platform_IsErrorMissing(code))
        return "Missing";
    if (Platform_IsErrorAccessDenied(code))
        return "AccessDenied";
    if (Platform_IsErrorAccessInvalid(code))
        return "AccessInvalid";
    if (Platform_IsErrorNotEnoughSpace(code))
        return "NotEnoughSpace";
    if (Platform_IsErrorLocked(code))
        return "Locked";
    if (Platform_IsErrorNotSupported(code))
        return "NotSupported";
    return "Unknown";
}

// Text points at a string literal, so what Platform_GetSocketErrorName returns stays valid for the
// whole run and must not be freed.
struct SocketErrorName {
    int32_t Code;
    const char *Text;
};

// The first row is the answer for a code no row holds.
static const SocketErrorName SocketErrorNames[] = {
    {-1, "Unknown Error"},
    {0, "No Error"},
    {10013, "Permission denied"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10047, "Address family not supported by protocol family"},
    {10037, "Operation already in progress"},
    {10009, "Bad file number"},
    {10103, "Cancelled"},
    {10053, "Software caused connection abort"},
    {10061, "Connection refused"},
    {10054, "Connection reset by peer"},
    {10039, "Destination address required"},
    {10069, "Disk quota"},
    {10014, "Bad address"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10036, "Operation now in progress"},
    {10004, "Interrupted function call"},
    {10022, "Invalid argument"},
    {10056, "Socket is already connected"},
    {10062, "Loop"},
    {10024, "Too many open files"},
    {10040, "Message too long"},
    {10063, "Name too long"},
    {10050, "Network is down"},
    {10052, "Network dropped connection on reset"},
    {10051, "Network is unreachable"},
    {10055, "No buffer space available"},
    {10042, "Bad protocol option"},
    {10057, "Socket is not connected"},
    {10066, "Directory not empty"},
    {10038, "Socket operation on non-socket"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10067, "Too many processes"},
    {10043, "Protocol not supported"},
    {10041, "Protocol wrong type for socket"},
    {10071, "Remote"},
    {10058, "Cannot send after socket shutdown"},
    {10044, "Socket type not supported"},
    {10070, "Stale"},
    {10060, "Connection timed out"},
    {10059, "Too many references"},
    {10068, "Too many users"},
    {10035, "Resource temporarily unavailable"},
    {10101, "Graceful shutdown in progress"},
    {10104, "Invalid procedure call table"},
    {10105, "Invalid provider"},
    {10102, "No more"},
    {10106, "Provider failed to init"},
    {10112, "Refused"},
    {11001, "Host not found"},
    {10093, "Successful WSAStartup not yet performed"},
    {11004, "Valid name, no data record of requested type"},
    {11003, "This is a non-recoverable error"},
    {10108, "Service not found"},
    {10107, "Network subsystem call failed"},
    {10091, "Network subsystem is unavailable"},
    {11002, "Non-authoritative host not found"},
    {10109, "Type not found"},
    {10092, "WINSOCK.DLL version out of range"},
    {10111, "Cancelled"},
    {10110, "No more"},
    {1460, "Timeout"},
};

// Adding or removing a row stops the build until this number is changed with it.
static_assert(sizeof(SocketErrorNames) / sizeof(SocketErrorNames[0]) == 65,
              "the Winsock name table has 65 rows");

// Scans from the top and takes the first match, so the fallback must stay in row 0. Texts repeat
// (10103 and 10111 are both "Cancelled"), so a text cannot be turned back into its code.
const char *Platform_GetSocketErrorName(int32_t code) {
    for (const SocketErrorName &row : SocketErrorNames)
        if (row.Code == code)
            return row.Text;
    return SocketErrorNames[0].Text;
}

// --- Atomics ---------------------------------------------------------------

static void Platform_CheckAligned(volatile int32_t *value) {
    // An int32_t must sit on a multiple of 4: an address ending in 4 passes, one ending in 6
    // leaves 2 after the mask and aborts.
    if (((uintptr_t)value & 3) != 0) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("Assertion failed (((intptr)Value & 3) == 0)\nUnaligned value");
    }
}

int32_t Platform_InterlockedIncrement(volatile int32_t *value) {
    Platform_CheckAligned(value);
    // Answers the value after the addition, so going from 0 to 1 returns 1.
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_InterlockedDecrement(volatile int32_t *value) {
    Platform_CheckAligned(value);
    // Also the new value: when several threads count down from a shared start, exactly one of them
    // gets the 0.
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

int32_t Platform_InterlockedCompareExchange(volatile int32_t *value, int32_t exchange,
                                            int32_t comparand) {
    Platform_CheckAligned(value);
    int32_t expected = comparand;
    // On a mismatch the builtin writes the value it found into expected; on a match expected
    // already equals it. Either way the old value is returned: with 5 stored, comparand 5 and
    // exchange 9, it stores 9 and returns 5; with 7 stored, it changes nothing and returns 7. The
    // 0 asks for the strong form, which does not fail without a real mismatch, so a result equal
    // to comparand proves the swap.
    __atomic_compare_exchange_n(value, &expected, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

uint16_t Platform_ByteSwap16(uint32_t value) {
    // Bits above the low 16 are ignored: 0x1234 and 0x561234 both give 0x3412.
    return (uint16_t)(((value & 0xff) << 8) | ((value >> 8) & 0xff));
}

int Platform_GetSystemVersionString(char *out, uint32_t capacity) {
    uint32_t version[4] = {0, 0, 0, 0};
    Platform_GetSystemVersion(version);
    snprintf(out, capacity, "%d.%d.%d.%d", (int)version[0], (int)version[1], (int)version[2],
             (int)version[3]);
    return 1;
}

// --- Folders -------------------------------------------------------------

static int Platform_AnswerDirectory(const char *directory, char *out, uint32_t capacity) {
    int written = snprintf(out, capacity, "%s", directory);
    // snprintf returns the length the full text needs, without the NUL, so a 10-character path
    // needs a capacity of 11. A longer one is cleared, because a cut path would name a different
    // folder.
    if (written < 0 || (uint32_t)written >= capacity) {
        out[0] = 0;
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return Path_Normalize(out, (int32_t)capacity, 1, '/');
}

int Platform_GetSpecialFolder(int32_t kind, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    out[0] = 0;
    // Kinds with a platform operation of their own return its result directly. The two module path
    // kinds name a file, so unlike the directories they have no trailing '/'.
    switch (kind) {
        case PLATFORM_FOLDER_TEMP:
            return Platform_GetTempDirectory(out, capacity);
        case PLATFORM_FOLDER_SYSTEMDIRECTORY:
            return Platform_GetSystemDirectory(out, capacity);
        case PLATFORM_FOLDER_SYSTEMDRIVE:
            return Platform_GetSystemDrive(out, capacity);
        case PLATFORM_FOLDER_MODULEPATH:
        case PLATFORM_FOLDER_MODULEAPPPATH:
            return Platform_GetModuleFileName(NULL, out, capacity);
        case PLATFORM_FOLDER_MODULEDIRECTORY:
        case PLATFORM_FOLDER_MODULEAPPDIRECTORY:
            return Platform_GetModuleDirectory(NULL, out, capacity);
        case PLATFORM_FOLDER_MODULEDLLPATH:
            // The DLL kinds ask about the module holding this code; the other module kinds pass
            // NULL, which means the executable.
            return Platform_GetModuleFileName(Platform_GetCurrentModule(), out, capacity);
        case PLATFORM_FOLDER_MODULEDLLDIRECTORY:
            return Platform_GetModuleDirectory(Platform_GetCurrentModule(), out, capacity);
        case PLATFORM_FOLDER_PIPEPATH:
            return Platform_GetPipePrefix(out, capacity);
        case PLATFORM_FOLDER_WORKINGDIRECTORY:
            return Platform_GetWorkingDirectory(out, capacity);
        // The remaining kinds, PLATFORM_FOLDER_ADMINTEMP among them, go to the OS half below. The
        // range test there ends at PLATFORM_FOLDER_USERDOWNLOADS (24), so 25 or -1 becomes 7, the
        // desktop; a new kind numbered past 24 needs that bound moved, or it answers the desktop
        // as well.
        default:
            break;
    }
    // Kind 0 and kinds past the table answer the user's desktop.
    if (kind < 1 || kind > PLATFORM_FOLDER_USERDOWNLOADS)
        kind = PLATFORM_FOLDER_USERDESKTOP;
    char folder[4096];
    // The text and the answer are judged apart: an empty folder fails at once, but a folder that
    // comes with an answer of 0 is still copied to out before that 0 is returned.
    int answer = PlatformOS_GetShellFolder(kind, folder, sizeof(folder));
    if (folder[0] == 0)
        return 0;
    if (!Platform_AnswerDirectory(folder, out, capacity))
        return 0;
    return answer;
}

int Platform_GetModuleDirectory(PlatformModule module, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 0;
    if (!Platform_GetModuleFileName(module, out, capacity))
        return 0;
    char *slash = strrchr(out, '/');
    if (slash == NULL) {
        out[0] = 0;
        return 0;
    }
    // Cuts behind the last '/', so "/opt/app/host" becomes "/opt/app/" and a program directly in
    // the root gives "/" and not an empty text.
    slash[1] = 0;
    return Path_Normalize(out, (int32_t)capacity, 1, '/');
}

// A name that stays one folder: not empty, no '/', not "." or "..".
static int Platform_IsPlainName(const char *name) {
    // The names become path components: a '/' or ".." in the version data would move the log
    // folder away from its place two levels below the user's data folder.
    return name[0] != 0 && strchr(name, '/') == NULL && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

int Platform_GetModuleLogDirectory(PlatformModule, char *out, uint32_t capacity) {
    if (out == NULL || capacity == 0)
        return 1;
    out[0] = 0;
    char company[320], product[320];
    // The executable's own version data, through the readers the core was
    // given; the module argument is not used.
    if (Core_GetVersionText("Company", company, sizeof(company)) &&
        Core_GetVersionText("ProductName", product, sizeof(product)) &&
        Platform_IsPlainName(company) && Platform_IsPlainName(product)) {
        char folder[4096];
        if (Platform_GetSpecialFolder(PLATFORM_FOLDER_USERAPPDATA, folder, sizeof(folder))) {
            char path[4096];
            // No '/' is needed after the first %s because the special folder already ends with
            // one: "/home/u/data/" with "A" and "B" gives "/home/u/data/A/B/".
            int written = snprintf(path, sizeof(path), "%s%s/%s/", folder, company, product);
            if (written > 0 && (size_t)written < sizeof(path) &&
                Platform_AnswerDirectory(path, out, capacity))
                return 1;
        }
    }
    // Reached when a version text is absent or not a plain name, when the data folder is unknown
    // or when the path is too long. The result is dropped and 1 returned, so the return value does
    // not tell a caller whether a folder was found.
    Platform_GetModuleDirectory(NULL, out, capacity);
    return 1;
}

int Platform_CompareListingNames(const char *a, const char *b) {
    int order = strcasecmp(a, b);  // ASCII only in the C locale we run in
    // The second comparison settles names that differ just in case: "Readme" sorts before "readme"
    // because 'R' is the smaller byte. 0 is left for identical names, so a sorted listing does not
    // depend on the order the entries arrived in.
    return order != 0 ? order : strcmp(a, b);
}
