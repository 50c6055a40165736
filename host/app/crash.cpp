// crash.cpp - crash reporting: what is prepared at start, the header, and
// the report instance's prompt, upload and clean-up (app/crash.h).
#include "app/crash.h"

#include <string.h>

#include "app/localization.h"
#include "app/skinapp.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "platform/dialog.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "workflow/workflowapp.h"

// Crash_BuildArguments fills at most nine entries, seven fixed and two optional, and then the
// closing NULL.
#define CRASH_ARGUMENTCOUNT 10
#define CRASH_ARGUMENTSIZE 4096
#define CRASH_REPORTBOX 0x1034u  // Yes/No, warning icon, system modal

typedef struct CrashContext {
    char ProductId[320];
    char Title[320];
    char Message[1024];
    char ServerUrl[2048];
} CrashContext;

// Everything the crash handler will need is worked out beforehand and kept in one static object,
// so the pointers handed to CrashOS_Install stay valid after Crash_Enable returns.
typedef struct CrashState {
    CrashContext Context;
    Dictionary *Info;  // the application macros at start
    int Installed;
    char ExecutablePath[CRASH_PATHSIZE];
    char Id[CRASH_IDSIZE];
    char DumpPath[CRASH_PATHSIZE];
    char HeaderPath[CRASH_PATHSIZE];
    // The report instance's argv: texts in one block, pointers beside.
    char Arguments[CRASH_ARGUMENTSIZE];
    char *Argv[CRASH_ARGUMENTCOUNT + 1];
    // The environment as it was at start, copied, so later changes to the
    // process environment cannot leave the handler a stale pointer.
    char *EnvironmentBlock;
    int32_t EnvironmentSize;
    char **Environment;
    int32_t EnvironmentCount;
    // Two header blocks: the handler may be reading the previous one.
    char *Headers[2];
    // Each length is also the allocated size of its block, which MEMORY_FREE has to be given.
    int32_t HeaderLengths[2];
    // The slot last handed to the handler, 0 or 1; Crash_Enable and Crash_Shutdown set it to -1
    // for none.
    int32_t HeaderIndex;
} CrashState;

static CrashState GlobalCrash;

// Accepts 1 to CRASH_IDSIZE - 1 ASCII letters, digits and hyphens. Since dots and slashes are
// refused, an id joined to the dump folder can only name a file directly inside it.
int Crash_IsValidId(const char *id) {
    if (id == NULL)
        return 0;
    int32_t length = 0;
    for (; id[length] != 0; length++) {
        char c = id[length];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return 0;
        if (length >= CRASH_IDSIZE - 1)
            return 0;
    }
    return length > 0;
}

// Builds the per-user folder path and has CrashOS_PreparePrivateFolder make it ready on every
// call. With a temp directory of /tmp/ and user id 1000 the result is /tmp/host-crash-1000/, the
// closing slash included, so callers append a file name directly.
int Crash_GetDumpDirectory(char *out, int32_t capacity) {
    char temp[CRASH_PATHSIZE];
    if (!Platform_GetTempDirectory(temp, sizeof(temp)) ||
        !Path_Normalize(temp, sizeof(temp), 1, '/'))
        return 0;
    char folder[CRASH_PATHSIZE];
    // A length this close to the buffer size counts as cut off. A shortened path would name a
    // different folder, so it is refused.
    if (String_Print(folder, sizeof(folder), "%shost-crash-%u", temp,
                     (unsigned)CrashOS_GetUserId()) >= (int32_t)sizeof(folder) - 2)
        return 0;
    if (!CrashOS_PreparePrivateFolder(folder)) {
        Debug_Printf("Error: Unable to use the crash folder [%s]\n", folder);
        return 0;
    }
    return String_Print(out, capacity, "%s/", folder) < capacity - 1;
}

static int Crash_GetFilePath(const char *id, const char *extension, char *out, int32_t capacity) {
    char folder[CRASH_PATHSIZE];
    // The id is checked before it becomes part of a path, so every caller that takes an id from
    // outside gets this test.
    if (!Crash_IsValidId(id) || !Crash_GetDumpDirectory(folder, sizeof(folder)))
        return 0;
    return String_Print(out, capacity, "%s%s%s", folder, id, extension) < capacity - 1;
}

// Appends "key":"value" with the separating comma.
static int Crash_AppendMember(char **text, int32_t *capacity, int32_t *length, const char *key,
                              const char *value) {
    // The measured text includes a comma even for the first member, which is written without one.
    // That member is recognised by *length still being 13, the size of the prefix and opening
    // brace that Crash_BuildHeader writes.
    int32_t need = String_GetFormattedLength(",\"%js\":\"%js\"", key, value);
    if (!String_Reserve(text, capacity, *length, need + 2))
        return 0;
    *length += String_Print(*text + *length, *capacity - *length, "%s\"%js\":\"%js\"",
                            *length > 12 + 1 ? "," : "", key, value);
    return 1;
}

// Whether key is already among the object's keys, ASCII case ignored.
static int Crash_HasKey(const char *const *keys, int32_t count, const char *key) {
    for (int32_t i = 0; i < count; i++)
        if (String_EqualsNoCase(keys[i], key))
            return 1;
    return 0;
}

// Produces a version tag, a zero byte, then one JSON object and a closing zero. The caller owns
// *out and must free it with *length, which counts both zeros. On failure *out stays NULL and
// *length 0.
int Crash_BuildHeader(const char *executablePath, Dictionary *macros, char **out, int32_t *length) {
    *out = NULL;
    *length = 0;
    char directory[CRASH_PATHSIZE];
    char system[128] = "";
    char version[128] = "";
    char productId[320] = "";
    // Path_RemoveFileName edits its argument in place, so it works on a copy and executablePath
    // keeps the file name for ModuleFilename.
    String_Copy(directory, executablePath, sizeof(directory));
    Path_RemoveFileName(directory);
    Platform_GetSystemName(system, sizeof(system));
    Platform_GetSystemVersionString(version, sizeof(version));
    // The product id comes from the global state and not from a parameter, so Crash_Prepare has to
    // have expanded it before the first header is built.
    String_Copy(productId, GlobalCrash.Context.ProductId, sizeof(productId));
    static const char *const kFixed[] = {"ModuleFilename", "ModuleDirectory", "OS",
                                         "OSVersion",      "AppVersion",      "AppID"};
    const char *values[] = {executablePath, directory, system, version, CRASH_VERSION, productId};
    char *text = NULL;
    int32_t capacity = 0;
    int32_t used = 0;
    if (!String_Reserve(&text, &capacity, 0, 64))
        return 0;
    // The literal holds an embedded zero, so it is copied by count: 11 characters of tag, the zero
    // and the brace make 13.
    memcpy(text, "ORB_VER_1.0\0{", 13);
    used = 13;
    int ok = 1;
    for (int32_t i = 0; i < 6 && ok; i++)
        ok = Crash_AppendMember(&text, &capacity, &used, kFixed[i], values[i]);
    // Then each macro whose name is not there yet; secrets stay out.
    const char *seen[256];
    int32_t seenCount = 0;
    // Seeding the list with the fixed names makes them win: a macro called "os" is skipped because
    // "OS" is already there. It also leaves 250 of the 256 places for macros.
    for (int32_t i = 0; i < 6; i++) seen[seenCount++] = kFixed[i];
    DictionaryNode *node = NULL;
    if (macros != NULL && Dictionary_GetFirstNode(macros, &node)) {
        do {
            const char *key = NULL;
            const char *value = NULL;
            // In a do-while loop, continue jumps to the condition, so a skipped node still moves
            // on to the next one.
            if (!Dictionary_GetNodeKeyPtr(macros, node, &key) || key == NULL || key[0] == 0)
                continue;
            if (Crash_HasKey(seen, seenCount, key) || seenCount >= 256)
                continue;
            if (!Dictionary_GetNodeStringPtr(macros, node, &value) || value == NULL)
                value = "";
            // The key is written with this exact spelling however the macro spells it, so a macro
            // named "customerid" is sent as CustomerID.
            const char *name = String_EqualsNoCase(key, "CustomerID") ? "CustomerID" : key;
            ok = ok && Crash_AppendMember(&text, &capacity, &used, name,
                                          Config_IsSecretName(key) ? "(hidden)" : value);
            // Only the pointer is kept, so the dictionary must not change while the header is
            // built. Crash_RefreshLocked passes its own copy of the macros, altered under the
            // refresh lock.
            seen[seenCount++] = key;
        } while (ok && Dictionary_GetNextNode(macros, node, &node) && node != NULL);
    }
    // A failed append skips the second reserve and lands here as well, so the working block is
    // freed in one place, by its capacity and not by the bytes used.
    if (!ok || !String_Reserve(&text, &capacity, used, 3)) {
        Memory_Free(text, capacity, MEMORY_HEAP, __FILE__, __LINE__);
        return 0;
    }
    text[used++] = '}';
    text[used++] = 0;
    // Trim the block to what it holds, so the caller frees it by length.
    char *exact = (char *)MEMORY_ALLOC(used, MEMORY_HEAP);
    memcpy(exact, text, used);
    Memory_Free(text, capacity, MEMORY_HEAP, __FILE__, __LINE__);
    *out = exact;
    *length = used;
    return 1;
}

// The handler may hold a pointer to one of these blocks, so this must run only after
// CrashOS_Remove.
static void Crash_FreeHeaders(CrashState *crash) {
    for (int32_t i = 0; i < 2; i++)
        if (crash->Headers[i] != NULL) {
            MEMORY_FREE(crash->Headers[i], crash->HeaderLengths[i], MEMORY_HEAP);
            crash->Headers[i] = NULL;
            crash->HeaderLengths[i] = 0;
        }
}

// Macros change on any thread; one refresh at a time keeps the slot the
// handler reads whole. A flag, not a lock object: nothing to create or to
// outlive a late caller.
static int CrashRefreshBusy = 0;

// The exchange returns the previous value: 0 means this thread now holds the flag, 1 means another
// does and it sleeps before retrying. The flag does not count its holder, so taking it twice on
// one thread would wait forever.
static void Crash_LockRefresh(void) {
    while (__atomic_exchange_n(&CrashRefreshBusy, 1, __ATOMIC_ACQUIRE)) Platform_Sleep(1);
}

static void Crash_UnlockRefresh(void) {
    // The release store pairs with the acquire above, so the next holder sees the slots, lengths
    // and index as this one left them.
    __atomic_store_n(&CrashRefreshBusy, 0, __ATOMIC_RELEASE);
}

static int Crash_RefreshLocked(CrashState *crash);

// Installed is read under the lock because Crash_Shutdown clears it under the same lock; a refresh
// that arrives late then does nothing and returns 0.
int Crash_Refresh(void) {
    CrashState *crash = &GlobalCrash;
    Crash_LockRefresh();
    int ok = crash->Installed && Crash_RefreshLocked(crash);
    Crash_UnlockRefresh();
    return ok;
}

static void Crash_OnMacroChanged(void *) {
    Crash_Refresh();
}

// The caller must hold the refresh lock. The new header is completed before any slot is touched,
// so if building it fails the handler keeps the previous one.
static int Crash_RefreshLocked(CrashState *crash) {
    Dictionary *macros = NULL;
    WorkflowApp_GetMacros(&macros);
    if (crash->Info != NULL && macros != NULL) {
        // Clearing first drops macros that have since been removed, which copying over the old
        // entries would leave behind.
        Dictionary_Clear(crash->Info);
        Dictionary_Copy(crash->Info, macros, NULL, NULL);
    }
    char *bytes = NULL;
    int32_t length = 0;
    if (!Crash_BuildHeader(crash->ExecutablePath, crash->Info, &bytes, &length))
        return 0;
    // The slot the handler does not read now gets the new block.
    int32_t next = crash->HeaderIndex == 0 ? 1 : 0;
    // The slots alternate: from -1 the first refresh fills slot 0, the second slot 1, the third
    // slot 0 again. The block freed here is therefore the one replaced by the previous refresh,
    // not the one in use.
    if (crash->Headers[next] != NULL)
        MEMORY_FREE(crash->Headers[next], crash->HeaderLengths[next], MEMORY_HEAP);
    crash->Headers[next] = bytes;
    crash->HeaderLengths[next] = length;
    // The handler is switched only once the slot holds the finished block, and the index follows,
    // so the next refresh picks the other slot.
    CrashOS_SetHeader(bytes, length);
    crash->HeaderIndex = next;
    return 1;
}

// Measures all strings first, then packs them into one block with a separate pointer table. "A=1"
// and "B=22" need 4 + 5 = 9 bytes, their pointers are at offsets 0 and 4, and the table has three
// entries with the closing NULL.
static int Crash_CopyEnvironment(CrashState *crash) {
    char *const *environment = CrashOS_GetEnvironment();
    int32_t count = 0;
    int32_t size = 0;
    for (; environment != NULL && environment[count] != NULL; count++)
        size += String_Length(environment[count]) + 1;
    // An empty or absent environment still gets a one-byte block, so the allocation is never of
    // size zero.
    crash->EnvironmentSize = size > 0 ? size : 1;
    crash->EnvironmentBlock = (char *)MEMORY_ALLOC(crash->EnvironmentSize, MEMORY_HEAP);
    crash->EnvironmentCount = count + 1;
    crash->Environment =
        (char **)MEMORY_ALLOC(crash->EnvironmentCount * (int32_t)sizeof(char *), MEMORY_HEAP);
    char *at = crash->EnvironmentBlock;
    for (int32_t i = 0; i < count; i++) {
        int32_t length = String_Length(environment[i]) + 1;
        memcpy(at, environment[i], length);
        crash->Environment[i] = at;
        at += length;
    }
    crash->Environment[count] = NULL;
    return 1;
}

// argv of "--crashreport --server=... --id=... --title=... --message=...
// --debugfileid=crash", with "--debug" when logging to a file and
// "--window" with the console.
static int Crash_BuildArguments(CrashState *crash) {
    // Reads the path, id and texts from the state, so Crash_Prepare calls it after all of them are
    // set. Spaces in a title or message need no quoting, as each argument is a string of its own.
    const CrashContext *context = &crash->Context;
    char *at = crash->Arguments;
    int32_t left = (int32_t)sizeof(crash->Arguments);
    int32_t count = 0;
    const char *formats[] = {"%s",         "--crashreport", "--server=%s",        "--id=%s",
                             "--title=%s", "--message=%s",  "--debugfileid=crash"};
    const char *values[] = {
        crash->ExecutablePath, "", context->ServerUrl, crash->Id, context->Title,
        context->Message,      ""};
    for (int32_t i = 0; i < 7; i++) {
        int32_t n = String_Print(at, left, formats[i], values[i]);
        // An argument that reaches the end of the block counts as cut off and fails the whole
        // preparation, so no shortened server address or id is passed on.
        if (n >= left - 1)
            return 0;
        // The strings lie back to back: a 6-character path takes 7 bytes, so "--crashreport"
        // starts at offset 7 and the next argument at 7 + 14 = 21.
        crash->Argv[count++] = at;
        at += n + 1;
        left -= n + 1;
    }
    uint32_t flags = Debug_Flags();
    if (flags & DEBUG_FILE) {
        String_Copy(at, "--debug", left);
        crash->Argv[count++] = at;
        at += 8;
        left -= 8;
    }
    if (flags & DEBUG_CONSOLE) {
        String_Copy(at, "--window", left);
        crash->Argv[count++] = at;
    }
    crash->Argv[count] = NULL;
    return 1;
}

// Fills the state in order of dependence, up to the argv and the environment copy. On failure it
// leaves what it has allocated in the state, where Crash_Shutdown frees it.
static int Crash_Prepare(CrashState *crash) {
    // 5. The macros, the product id, the texts and the dump folder.
    Dictionary *macros = NULL;
    if (WorkflowApp_GetMacros(&macros) && macros != NULL)
        Dictionary_Copy(crash->Info, macros, NULL, NULL);
    WorkflowApp_ExpandString("orb_{SystemShortName}_tavro", crash->Context.ProductId,
                             sizeof(crash->Context.ProductId));
    // Localize replaces the text in place, so the buffer first receives the key and then holds the
    // translation.
    String_Copy(crash->Context.Title, "Crash_Title", sizeof(crash->Context.Title));
    Localize(crash->Context.Title, sizeof(crash->Context.Title));
    String_Copy(crash->Context.Message, "Crash_Message", sizeof(crash->Context.Message));
    Localize(crash->Context.Message, sizeof(crash->Context.Message));
    char folder[CRASH_PATHSIZE];
    if (!Crash_GetDumpDirectory(folder, sizeof(folder)) ||
        !Platform_GetModuleFileName(NULL, crash->ExecutablePath, sizeof(crash->ExecutablePath)))
        return 0;
    // The id is ours, drawn now: nothing is left to choose in the handler.
    if (!String_GenerateGuid(crash->Id, sizeof(crash->Id)) ||
        String_Print(crash->DumpPath, sizeof(crash->DumpPath), "%s%s.dmp", folder, crash->Id) >=
            (int32_t)sizeof(crash->DumpPath) - 1 ||
        String_Print(crash->HeaderPath, sizeof(crash->HeaderPath), "%s%s.hdr", folder, crash->Id) >=
            (int32_t)sizeof(crash->HeaderPath) - 1)
        return 0;
    if (!Crash_BuildArguments(crash) || !Crash_CopyEnvironment(crash))
        return 0;
    return 1;
}

// Reads the server address and then hands over to Crash_Enable. When CEF is off it returns 0 with
// Info already created; Crash_Shutdown releases that too.
int Crash_Init(void) {
    CrashState *crash = &GlobalCrash;
    if (crash->Installed)
        return 1;
    // 1. and 2.
    memset(&crash->Context, 0, sizeof(crash->Context));
    Dictionary_Create(&crash->Info);
    WorkflowApp_GetConfigString("CrashServerUrl", "", crash->Context.ServerUrl,
                                sizeof(crash->Context.ServerUrl));
    // 3.
    if (!SkinApp_IsCefEnabled()) {
        Debug_Printf("Crash reporting requires CEF to be enabled\n");
        return 0;
    }
    return Crash_Enable();
}

// Can also be called without Crash_Init finishing, which is why it creates Info when there is
// none. Once installed, further calls return 1 and change nothing.
int Crash_Enable(void) {
    CrashState *crash = &GlobalCrash;
    if (crash->Installed)
        return 1;
    if (crash->Info == NULL)
        Dictionary_Create(&crash->Info);
    // 4. The dump writer is built in: no library to check or load.
    if (!Crash_Prepare(crash))
        return 0;
    CrashOSSetup setup = {crash->DumpPath, crash->HeaderPath, crash->ExecutablePath, crash->Argv,
                          crash->Environment};
    crash->HeaderIndex = -1;
    if (!CrashOS_Install(&setup))
        return 0;
    // This has to be set before the first refresh, because Crash_Refresh refuses to work while
    // nothing is installed.
    crash->Installed = 1;
    // Without a first header the handler would have nothing to write beside the dump, so the
    // installation is undone.
    if (!Crash_Refresh()) {
        CrashOS_Remove();
        crash->Installed = 0;
        return 0;
    }
    // The callback and the abort hook are registered last, so a failed start leaves neither
    // behind.
    WorkflowApp_SetMacroFunction(Crash_OnMacroChanged, NULL);
    // A fatal error becomes a report too.
    Debug_SetAbortHook(CrashOS_RaiseAbort);
    Debug_Printf("Enable crash reporting to %s\n", crash->Context.ServerUrl);
    return 1;
}

int Crash_Shutdown(void) {
    CrashState *crash = &GlobalCrash;
    // Order matters here. The callback goes first so that no new refreshes start, and taking the
    // lock waits for one already running. The handler is then removed, and only after that are the
    // headers, environment and macros it relied on freed.
    WorkflowApp_SetMacroFunction(NULL, NULL);
    Crash_LockRefresh();
    if (crash->Installed) {
        Debug_SetAbortHook(NULL);
        CrashOS_Remove();
        crash->Installed = 0;
    }
    Crash_UnlockRefresh();
    Crash_FreeHeaders(crash);
    crash->HeaderIndex = -1;
    if (crash->Environment != NULL)
        MEMORY_FREE(crash->Environment, crash->EnvironmentCount * (int32_t)sizeof(char *),
                    MEMORY_HEAP);
    if (crash->EnvironmentBlock != NULL)
        MEMORY_FREE(crash->EnvironmentBlock, crash->EnvironmentSize, MEMORY_HEAP);
    crash->Environment = NULL;
    crash->EnvironmentBlock = NULL;
    if (crash->Info != NULL)
        Dictionary_Delete(&crash->Info);
    return 1;
}

// The whole file appended to *buffer at *used (grown as needed).
static int Crash_ReadFile(const char *path, char **buffer, int32_t *capacity, int32_t *used) {
    // On failure the buffer may already have been allocated or partly filled; it stays with the
    // caller, who frees it by *capacity.
    File *file = NULL;
    if (!File_Create(&file))
        return 0;
    int ok = File_Open(file, path, FILE_READ | FILE_SHAREREAD | FILE_QUIETMISSING);
    int64_t size = 0;
    // The limit covers both files together, since *used is subtracted from it. This keeps the sums
    // of sizes below within 32 bits.
    if (ok && (!File_GetSize(file, &size) || size < 0 || size > (int64_t)(INT32_MAX / 2) - *used))
        ok = 0;
    if (ok && !String_Reserve(buffer, capacity, *used, (int32_t)size + 1))
        ok = 0;
    int32_t end = *used + (int32_t)size;
    while (ok && *used < end) {
        int32_t read = 0;
        // A read may return fewer bytes than asked for, so the loop goes on until the end. Zero
        // bytes before that point, as when the file has shrunk, is a failure and not an endless
        // loop.
        if (!File_Read(file, *buffer + *used, end - *used, &read) || read <= 0)
            ok = 0;
        else
            *used += read;
    }
    File_Close(file);
    File_Delete(&file);
    return ok;
}

// Posts header and dump as one body and waits for the answer. A return of 1 means that sending was
// attempted, not that the server accepted it; 0 means the id, a path or a file was unusable and
// nothing was sent.
int Crash_Send(const char *id, const char *serverUrl) {
    char dumpPath[CRASH_PATHSIZE];
    char headerPath[CRASH_PATHSIZE];
    if (!Crash_GetFilePath(id, ".dmp", dumpPath, sizeof(dumpPath)) ||
        !Crash_GetFilePath(id, ".hdr", headerPath, sizeof(headerPath)))
        return 0;
    if (!File_Exists(dumpPath)) {
        Debug_Printf("Error: Unable to open crash dump [%s]\n", dumpPath);
        return 0;
    }
    if (!File_Exists(headerPath)) {
        Debug_Printf("Error: Unable to locate crash header [%s]\n", headerPath);
        return 0;
    }
    // The header, then the dump behind it.
    char *body = NULL;
    int32_t capacity = 0;
    int32_t used = 0;
    if (!Crash_ReadFile(headerPath, &body, &capacity, &used)) {
        Debug_Printf("Error: Unable to locate crash header [%s]\n", headerPath);
        if (body != NULL)
            Memory_Free(body, capacity, MEMORY_HEAP, __FILE__, __LINE__);
        return 0;
    }
    // Reading continues at used, which places the dump right behind the header. On failure body is
    // known to be set, since the header read has reserved at least one byte.
    if (!Crash_ReadFile(dumpPath, &body, &capacity, &used)) {
        Debug_Printf("Error: Unable to open crash dump [%s]\n", dumpPath);
        Memory_Free(body, capacity, MEMORY_HEAP, __FILE__, __LINE__);
        return 0;
    }
    Debug_Printf("Sending crash dump to server\n");
    WebGetConnection *connection = NULL;
    WebGetRequest *request = NULL;
    int32_t status = 0;
    if (WebGetConnection_Create(&connection) && WebGetRequest_Create(&request)) {
        WebGetConnection_DisablePrompts(connection);
        char *headers = NULL;
        int32_t headerCapacity = 0;
        WebGetRequest_GetRequestHeaders(request, &headers, &headerCapacity);
        // The pointer leads into the request's own header buffer, so this edit takes effect
        // without a separate call to store it.
        WebGet_HeaderSet(headers, headerCapacity, "Content-type", "binary/octet-stream", 1);
        WebGetRequest_SetMethod(request, WEBGET_METHOD_POST);
        WebGetRequest_SetUrl(request, serverUrl);
        WebGetRequest_SetDataToMemory(request);
        WebGetRequest_SetPostData(request, body, (uint32_t)used);
        char host[2048];
        // The target host is added to the whitelist before the request is queued.
        if (WebGetRequest_GetHostPort(request, host, sizeof(host)))
            WebGet_AuthorizeAdd(host);
        WebGetConnection_AddRequest(connection, request);
        // No main loop in this mode: pump until the request is done.
        while (!WebGetRequest_IsDone(request)) {
            WebGetConnection_Process(connection);
            // Checked again after the pass, because a finished or idle connection might never send
            // the wake that the next line waits for.
            if (WebGetRequest_IsDone(request) || !WebGetConnection_IsBusy(connection))
                break;
            Thread_WaitForWake();
        }
        // If the loop ended without a finished request, status stays 0, which is what the log line
        // then shows.
        if (WebGetRequest_IsDone(request))
            WebGetRequest_GetStatusCode(request, &status);
    }
    if (request != NULL)
        WebGetRequest_Delete(&request);
    if (connection != NULL)
        WebGetConnection_Delete(&connection);
    // The body is freed only after the request that was given its pointer has been deleted.
    Memory_Free(body, capacity, MEMORY_HEAP, __FILE__, __LINE__);
    Debug_Printf("Response received from crash dump server (%d)\n", status);
    // Only a 200 removes the files. After any other status, or none, dump and header stay on disk.
    if (status == 200)
        Crash_Delete(id);
    return 1;
}

// Handles the two files independently, so a missing dump does not keep the header from being
// erased. Failures are not passed on: the result is 1 even for an invalid id, for which no path is
// built.
int Crash_Delete(const char *id) {
    char path[CRASH_PATHSIZE];
    uint32_t error = 0;
    if (Crash_GetFilePath(id, ".dmp", path, sizeof(path))) {
        File_EraseFile(path, 1, &error);
        Debug_Printf("Deleting crash dump [%s]\n", path);
    }
    if (Crash_GetFilePath(id, ".hdr", path, sizeof(path))) {
        File_EraseFile(path, 1, &error);
        Debug_Printf("Deleting crash header [%s]\n", path);
    }
    return 1;
}

// Takes the title, message, server and id that Crash_BuildArguments put on the command line, asks
// the user, and sends or deletes the report. Every return before the question leaves the files
// untouched.
int Crash_RunReport(const char *commandLine) {
    char title[320];
    char message[1024];
    char server[2048];
    char id[320];
    if (!CmdLine_GetOptionValue(commandLine, "title", title, sizeof(title)) ||
        !CmdLine_GetOptionValue(commandLine, "message", message, sizeof(message)) ||
        !CmdLine_GetOptionValue(commandLine, "server", server, sizeof(server)) ||
        !CmdLine_GetOptionValue(commandLine, "id", id, sizeof(id))) {
        Debug_Printf("Crash report: a switch is missing (title, message, server, id)\n");
        return 0;
    }
    // The id names files: anything but a plain name touches nothing.
    if (!Crash_IsValidId(id)) {
        Debug_Printf("Crash report: invalid id\n");
        return 0;
    }
    // Only a user's answer is consent; a backend that cannot ask gives none.
    const PlatformDialogBackend *backend = Platform_GetDialogBackend();
    if (backend == NULL || String_Equals(backend->Name, "headless")) {
        Debug_Printf("Crash report: nobody to ask; the report stays\n");
        return 0;
    }
    int32_t button = Platform_MessageBox(NULL, message, title, CRASH_REPORTBOX, 0);
    // Any answer other than Yes counts as a refusal and erases the dump and its header.
    if (button == PLATFORM_ID_YES)
        return Crash_Send(id, server);
    return Crash_Delete(id);
}
