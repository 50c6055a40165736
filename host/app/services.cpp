// services.cpp - the start-up table of the host's singletons.
#include "app/services.h"

#include <string.h>

#include "app/host.h"
#include "app/macrofacts.h"
#include "app/skinfile.h"
#include "archive/unzipper.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/macro.h"
#include "core/meter.h"
#include "core/text.h"
#include "docs/fileversion.h"
#include "net/asyncsocket.h"
#include "net/proxyresolver.h"
#include "net/webget.h"
#include "net/webgetscript.h"
#include "platform/asyncfile.h"
#include "platform/filequery.h"
#include "platform/ioworker.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "repository/repositoryscript.h"
#include "runtime/eventqueue.h"
#include "runtime/interop.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"
#include "security/authservice.h"
#include "security/certstore.h"
#include "workflow/tasktypes.h"

static uint32_t ServicesCoreFlags = 0;
static int32_t ServicesStarted = 0;  // rows started
// Per row: 1 while started. The host starts the rows of its mode and stops
// them in its own order; a test starts a prefix.
static int ServicesRowStarted[32];

// The core's banner and the platform's log folder read the running
// executable's version texts through the docs layer's readers, which the
// core cannot name; named before the core starts.
static int Services_StartCore(void) {
    Core_SetVersionFunction(File_GetVersionString);
    return Core_Init(ServicesCoreFlags);
}

int HostServices_GetLogPath(const char *commandLine, char *out, int32_t capacity) {
    static const char kLogName[] = "host.developer.log";
    if (out == NULL || capacity < 1)
        return 0;
    String_Copy(out, kLogName, capacity);
    String_Expand(out, capacity, NULL, NULL);
    // Not absolute: the module log directory, then the name expanded again.
    if (out[0] != '/' && out[0] != '\\' && !(out[0] != 0 && out[1] == ':')) {
        char directory[PATH_CAPACITY];
        Platform_GetModuleLogDirectory(NULL, directory, sizeof(directory));
        String_Copy(out, directory, capacity);
        String_Append(out, kLogName, capacity);
        String_Expand(out, capacity, NULL, NULL);
    }
    if (commandLine != NULL && CmdLine_HasOption(commandLine, "debugfile")) {
        char desktop[PATH_CAPACITY];
        char name[PATH_CAPACITY];
        if (!Platform_GetSpecialFolder(PLATFORM_FOLDER_USERDESKTOP, desktop, sizeof(desktop)))
            desktop[0] = 0;
        if (!Path_GetFileName(out, name, sizeof(name)))
            String_Copy(name, kLogName, sizeof(name));
        String_Copy(out, desktop, capacity);
        String_Append(out, name, capacity);
    }
    return 1;
}

// The platform, then the log's folder, which the core cannot name, and then
// the guard over every library loaded so far: a copy planted ahead of a
// system library (LD_PRELOAD, LD_LIBRARY_PATH) ends the process, with its
// message in the log as well.
static int Services_StartPlatform(void) {
    if (!Platform_Init())
        return 0;
    // Macro names read platform facts from here on; the log's name is the
    // first text that may use them.
    String_SetMacroFacts(&HostMacroFacts);
    static char commandLine[CMDLINE_MAXLENGTH];
    CmdLine_Get(commandLine, sizeof(commandLine));
    char path[CORE_PATHSIZE];
    HostServices_GetLogPath(commandLine, path, sizeof(path));
    uint32_t ignored = 0;  // an uncreatable folder shows as a log that does not open
    File_CreateDirectoryTree(path, 1, 0, &ignored);
    if (!Debug_SetFlags(path, Debug_Flags()) || !Platform_CheckLoadedLibraries()) {
        String_SetMacroFacts(NULL);
        return 0;
    }
    return 1;
}

static int Services_StopPlatform(void) {
    String_SetMacroFacts(NULL);
    return Platform_Deinit();
}

// The main thread's wake-up, installed once the core singletons run; the
// I/O layers come after it and stop before it.
static int Services_StartWake(void) {
    if (!Host_InitWake())
        return 0;
    Thread_SetWakeHook(Host_WakeMainThread);
    return 1;
}

static int Services_StopWake(void) {
    Thread_SetWakeHook(NULL);
    Host_DeinitWake();
    return 1;
}

// The interop manager with the runtime's script classes, and the
// repository's class, which answers from the second host pseudo-library.
static int Services_StartInterop(void) {
    if (!Interop_Init())
        return 0;
    if (Interop_RegisterRuntimeClasses()) {
        if (RepositoryScript_Register())
            return 1;
        Interop_UnregisterRuntimeClasses();
    }
    Interop_Shutdown();
    return 0;
}

static int Services_StopInterop(void) {
    RepositoryScript_Unregister();
    Interop_UnregisterRuntimeClasses();
    return Interop_Shutdown();
}

// The HTTP client's registry, then its script class and the functions that
// plug-in libraries reach of it.
static int Services_StartWebGet(void) {
    if (!WebGet_Init())
        return 0;
    if (!WebGetScript_Register()) {
        WebGet_Deinit();
        return 0;
    }
    return 1;
}

static int Services_StopWebGet(void) {
    WebGetScript_Unregister();
    return WebGet_Deinit();
}

static const HostService HostServiceTable[] = {
    {"core", Services_StartCore, Core_Deinit},  // its stop answers the exit code
    {"platform", Services_StartPlatform, Services_StopPlatform},
    {"authenticate", Authenticate_Start, Authenticate_Stop},  // the switch and its checks
    {"threads", Thread_Init, Thread_Deinit},  // the calling thread becomes the main thread
    {"meters", Meter_Init, Meter_Deinit},
    {"notifications", NotificationCenter_Start, NotificationCenter_Stop},
    {"registry", Registry_Init, Registry_Deinit},     // the whitelist
    {"certstore", CertStore_Init, CertStore_Deinit},  // trusted certificates, system roots
    {"events", EventQueue_Init, EventQueue_Deinit},
    {"interop", Services_StartInterop, Services_StopInterop},
    {"tasktypes", TaskTypes_Start, TaskTypes_Stop},  // the workflow layer's task types
    {"unzipper", Unzipper_Init, Unzipper_Deinit},
    {"wake", Services_StartWake, Services_StopWake},
    // Rows from here on start only in the modes that need them (the crash
    // reporter and the host).
    {"ioworkers", IOWorker_Init, IOWorker_Deinit},
    {"asyncfiles", AsyncFile_Initialize, AsyncFile_Deinitialize},
    {"sockets", AsyncSocket_Initialize, AsyncSocket_Deinitialize},  // waits for socket I/O to end
    // After the interop manager's own classes, so the built-in class order
    // holds; tests that start up to here get the I/O layers with it.
    {"webget", Services_StartWebGet, Services_StopWebGet},  // redirects, whitelist, MIME types
    // Discovery on its own thread; connections wait for its end.
    {"proxyresolver", ProxyResolver_Init, ProxyResolver_Deinit},
    // The skin's extractor for page script and workflows.
    {"skinfileclasses", SkinFileExtract_RegisterClasses, SkinFileExtract_UnregisterClasses},
};

static_assert(sizeof(HostServiceTable) / sizeof(HostServiceTable[0]) <=
                  sizeof(ServicesRowStarted) / sizeof(ServicesRowStarted[0]),
              "one started flag per row");

static const int32_t HostServiceCount =
    (int32_t)(sizeof(HostServiceTable) / sizeof(HostServiceTable[0]));

int32_t HostServices_GetCount(void) {
    return HostServiceCount;
}

const HostService *HostServices_Get(int32_t index) {
    if (index < 0 || index >= HostServiceCount)
        return NULL;
    return &HostServiceTable[index];
}

static int32_t HostServices_Find(const char *name) {
    for (int32_t i = 0; i < HostServiceCount; i++)
        if (strcmp(HostServiceTable[i].Name, name) == 0)
            return i;
    return -1;
}

int HostServices_IsStarted(const char *name) {
    int32_t index = name != NULL ? HostServices_Find(name) : -1;
    return index >= 0 && ServicesRowStarted[index];
}

static int HostServices_StartIndex(int32_t index) {
    if (ServicesRowStarted[index])
        return 1;
    if (!HostServiceTable[index].Start()) {
        if (ServicesStarted > 0)
            Debug_Printf("Unable to start %s\n", HostServiceTable[index].Name);
        return 0;
    }
    ServicesRowStarted[index] = 1;
    ServicesStarted++;
    Debug_Printf("Started %s\n", HostServiceTable[index].Name);
    return 1;
}

static int32_t HostServices_StopIndex(int32_t index) {
    const HostService *row = &HostServiceTable[index];
    Debug_Printf("Stopping %s\n", row->Name);
    ServicesRowStarted[index] = 0;
    ServicesStarted--;
    return row->Stop();
}

int HostServices_Start(uint32_t coreFlags, const char *upTo) {
    int32_t last = upTo != NULL ? HostServices_Find(upTo) : HostServiceCount - 1;
    if (last < 0 || ServicesStarted != 0) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort(last < 0 ? "No service named (%s)\n" : "Services already started (%s)\n",
                    upTo != NULL ? upTo : "");
    }
    ServicesCoreFlags = coreFlags;
    for (int32_t i = 0; i <= last; i++) {
        if (!HostServices_StartIndex(i)) {
            HostServices_Stop();
            return 0;
        }
    }
    return 1;
}

int HostServices_StartRow(const char *name) {
    int32_t index = name != NULL ? HostServices_Find(name) : -1;
    if (index < 0 || ServicesStarted == 0) {
        Debug_SetLocation(__FILE__, __LINE__);
        Debug_Abort("No service named (%s) or no core\n", name != NULL ? name : "");
    }
    return HostServices_StartIndex(index);
}

int HostServices_StopRow(const char *name) {
    int32_t index = name != NULL ? HostServices_Find(name) : -1;
    if (index < 0 || !ServicesRowStarted[index])
        return 0;
    HostServices_StopIndex(index);
    return 1;
}

int32_t HostServices_Stop(void) {
    int32_t exitCode = 0;
    for (int32_t i = HostServiceCount - 1; i >= 0; i--)
        if (ServicesRowStarted[i])
            exitCode = HostServices_StopIndex(i);  // the last row stopped is the core's
    return exitCode;
}
