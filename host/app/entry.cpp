// entry.cpp - Host_Init, Host_Run and Host_Shutdown by mode, and the
// workflow and skin applications between Host_Load and Host_Unload.
//
// Not built here, as the loader and the file system already behave as the
// host needs: no search-path hardening or delayed binding of libraries (the
// loader searches only its configured folders, and the platform row checks
// every library already loaded), no redirect of the file-open call for the
// browser engine's resource files (a file held open can be renamed or
// unlinked here anyway), no timer-period request (the loop's timer has 1 ms
// resolution) and no OLE/COM start.
#include "app/entry.h"

#include "app/crash.h"
#include "app/host.h"
#include "app/hostloop.h"
#include "app/hostupdate.h"
#include "app/localization.h"
#include "app/services.h"
#include "app/skinapp.h"
#include "app/skinfile.h"
#include "app/skinwindow.h"
#include "app/wftrace.h"
#include "browser/chromium/chromiumbrowser.h"
#include "browser/chromium/chromiumprocess.h"
#include "browser/chromium/chromiumruntime.h"
#include "browser/fakebrowser.h"
#include "browser/webbrowser.h"
#include "browser/webkit/webkitbrowser.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/text.h"
#include "net/webget.h"
#include "platform/dialog.h"
#include "platform/filequery.h"
#include "platform/nativewindow-mem.h"
#include "platform/nativewindow.h"
#include "platform/platform.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

#define HOST_MESSAGEBOX_ERROR 0x10u
#define HOST_CONTENTURLSIZE 2048
#define HOST_WINDOWIDSIZE 41

typedef struct HostEntry {
    int Mode;  // HostMode
    int Headless;
    int Loaded;        // Host_Load ran and Host_Unload has not
    int SkinApp;       // the skin application exists
    int WorkflowApp;   // the workflow application exists
    int Observers;     // the task-handler observers are added
    int Localization;  // started, so stopped
    int SkinFiles;
    int Window;
    int Browser;
    int Crash;
    char CommandLine[HOST_COMMANDLINESIZE];
    char ExecutablePath[HOST_EXECUTABLEPATHSIZE];
} HostEntry;

static HostEntry GlobalHostEntry;

// A step outside the services table, logged like the rows.
static int Host_StepStarted(int *flag, const char *name) {
    *flag = 1;
    Debug_Printf("Started %s\n", name);
    return 1;
}

static int Host_StepStopping(int *flag, const char *name) {
    if (!*flag)
        return 0;
    *flag = 0;
    Debug_Printf("Stopping %s\n", name);
    return 1;
}

// The engine's version floor was not met.
static int Host_VersionMessage(const char *textKey, const char *captionKey) {
    char text[1024], caption[320];
    String_Copy(text, textKey, sizeof(text));
    String_Copy(caption, captionKey, sizeof(caption));
    Localize(text, sizeof(text));
    Localize(caption, sizeof(caption));
    Platform_MessageBox(NULL, text, caption, HOST_MESSAGEBOX_ERROR, 1);
    return 1;
}

// Through the localizing hook, once it is installed.
static int Host_MessageBox(const char *textKey) {
    Debug_Printf("%s\n", textKey);
    Platform_MessageBox(NULL, textKey, "Host", HOST_MESSAGEBOX_ERROR, 1);
    return 1;
}

int Host_GetMode(void) {
    return GlobalHostEntry.Mode;
}

int Host_IsHeadless(void) {
    return GlobalHostEntry.Headless;
}

int Host_GetExitCode(int32_t *code) {
    if (code == NULL)
        return 0;
    *code = Core_GetExitCode();
    return 1;
}

// The asynchronous I/O the crash reporter and the host need. The HTTP
// client's row comes with it: its script class follows the interop
// manager's own classes, and it needs nothing of the event queue.
static int Host_StartIORows(void) {
    return HostServices_StartRow("ioworkers") && HostServices_StartRow("asyncfiles") &&
           HostServices_StartRow("sockets") && HostServices_StartRow("webget") &&
           HostServices_StartRow("proxyresolver");
}

static void Host_StopIORows(void) {
    HostServices_StopRow("proxyresolver");
    HostServices_StopRow("sockets");
    HostServices_StopRow("asyncfiles");
    HostServices_StopRow("ioworkers");
}

// Crash-report mode: the four switches name the report; the user's Yes
// sends it, No deletes it. A missing switch, a bad id or nobody to ask
// ends with 1.
static int Host_RunCrashReport(const char *commandLine) {
#ifdef HOST_TEST_HOOKS
    // Tests answer the prompt through a stand-in for the dialog program.
    char zenity[HOST_EXECUTABLEPATHSIZE];
    if (CmdLine_GetOptionValue(commandLine, "dialog-zenity", zenity, sizeof(zenity)) &&
        zenity[0] != 0)
        Platform_SetDialogPrograms(zenity, NULL, NULL);
#endif
    Core_SetExitCode(Crash_RunReport(commandLine) ? 0 : 1);
    return 0;
}

// GLib's sources of the WebKit engine became ready: one turn of its context.
static int Host_OnWebKitLoop(void *context, int32_t fd) {
    (void)context;
    (void)fd;
    return WebKitBrowser_Pump(0);
}

// The Chromium page bridge's way to the skin web server: its URL and the
// per-run secret of its interop endpoint.
static int Host_GetBridgeSource(char *server, int32_t serverSize, char *token, int32_t tokenSize) {
    return SkinApp_GetWebServerUrl(server, serverSize) && SkinApp_GetInteropToken(token, tokenSize);
}

// The browser engine ended on its own: every window closes (queued, as
// this runs inside the engine's read), and with the last one the host ends.
static void Host_OnEngineEnded(const char *reason) {
    (void)reason;
    SkinApp_RequestCloseAllWindows();
}

// The engine when no other is chosen: Debian's Chromium over its DevTools
// pipe when "Cef.Enabled" asks for it and "CEF.BrowserPath" names a usable
// browser executable, else WebKitGTK in this process. Without a usable
// browser the host says so and runs on WebKit, so it never stops for want
// of an engine.
static const WebBrowserInterface *Host_ChooseEngine(void) {
    if (SkinApp_IsCefEnabled()) {
        char path[CORE_PATHSIZE];
        char reason[256] = "";
        WorkflowApp_GetConfigString("CEF.BrowserPath", CHROMIUM_DEFAULTPATH, path, sizeof(path));
        if (ChromiumProcess_CheckBinary(path, reason, sizeof(reason))) {
            ChromiumRuntime_SetFdWatcher(HostLoop_AddFd, HostLoop_RemoveFd);
            ChromiumBrowser_SetBridgeSource(Host_GetBridgeSource);
            ChromiumRuntime_SetEndCallback(Host_OnEngineEnded);
            return ChromiumBrowser_GetInterface();
        }
        Debug_Printf("Cef.Enabled: no usable browser executable, falling back to WebKit\n");
    }
    WebKitBrowser_SetMessageFunction(Host_VersionMessage);
    return WebKitBrowser_GetInterface();
}

// With a real engine nothing else takes the skin windows' queued messages
// (posted closes, timers, input): the tick takes them, a bounded number per
// tick so the steps still run.
#define HOST_WINDOWMESSAGESPERTICK 64
static int HostPumpsWindows = 0;

static int Host_SkinStep(void) {
    const NativeWindowBackend *backend = HostPumpsWindows ? NativeWindow_GetBackend() : NULL;
    for (int32_t i = 0; backend != NULL && i < HOST_WINDOWMESSAGESPERTICK; i++) {
        NativeMessage message;
        int got = backend->Get(&message, 0);
        if (got < 0)
            return 0;  // a quit: the loop ends as with no window left
        if (got == 0)
            break;
        backend->Dispatch(&message);
    }
    return SkinApp_Process();
}

// The desktop and the browser engine. Builds with the test hooks also run
// on the recording engine ("--fake-browser") and on the desktop
// "--desktop=mem|x11" (its dump folder "--desktop-dump").
static int Host_StartBrowser(const char *commandLine) {
    const WebBrowserInterface *table = NULL;
    int recording = 0;
#ifdef HOST_TEST_HOOKS
    char value[HOST_EXECUTABLEPATHSIZE];
    if (CmdLine_GetOptionValue(commandLine, "desktop", value, sizeof(value)) && value[0] != 0 &&
        !NativeWindow_SelectBackend(value)) {
        Debug_Printf("Unknown desktop (%s)\n", value);
        return 0;
    }
    if (CmdLine_GetOptionValue(commandLine, "desktop-dump", value, sizeof(value)))
        MemDesktop_SetDumpFolder(value);
    if (CmdLine_HasOption(commandLine, "fake-browser"))
        table = FakeBrowser_GetInterface();
    recording = table != NULL;
#else
    (void)commandLine;
#endif
    if (table == NULL)
        table = Host_ChooseEngine();
    if (!WebBrowser_Init(table))
        return 0;
    int32_t fd = -1;
    if (table == WebKitBrowser_GetInterface() && WebKitBrowser_GetLoopFd(&fd))
        HostLoop_AddFd(fd, NULL, Host_OnWebKitLoop);
    // The recording engine pumps the desktop itself in its message loop.
    HostPumpsWindows = !recording;
    return 1;
}

int Host_Init(void) {
    HostEntry *entry = &GlobalHostEntry;
    // 1. The command line and the core's debug flags.
    CmdLine_Get(entry->CommandLine, sizeof(entry->CommandLine));
    const char *commandLine = entry->CommandLine;
    uint32_t flags = 0;
    Debug_ParseCommandLine(&flags, commandLine);
    if (CmdLine_HasOption(commandLine, "cefworker"))
        entry->Mode = HOST_MODE_CEFWORKER;
    else if (CmdLine_HasOption(commandLine, "crashreport"))
        entry->Mode = HOST_MODE_CRASHREPORT;
    else
        entry->Mode = HOST_MODE_HOST;
    entry->Headless = entry->Mode == HOST_MODE_HOST && CmdLine_HasOption(commandLine, "wfworker");
    // Signals are blocked in the threads started after this, so only the
    // console thread takes them; the host and the worker act on them.
    if (entry->Mode == HOST_MODE_HOST) {
        Platform_SetConsoleCtrlCallback(Host_OnConsoleControl);
        Platform_SetConsoleCtrlHandler();
    }
    // 3 and 4. The singletons every mode runs on, the library guard in the
    // platform row, and the main thread's wake-up.
    if (!HostServices_Start(flags, "wake"))
        return 0;
#ifdef HOST_TEST_HOOKS
    // End-to-end tests follow a windowed run through the notification trace.
    char tracePath[HOST_EXECUTABLEPATHSIZE];
    if (CmdLine_GetOptionValue(commandLine, "wftrace", tracePath, sizeof(tracePath)) &&
        tracePath[0] != 0)
        WorkflowTrace_Open(tracePath);
#endif
    // 2. The executable's own path: the skin archive, the relaunch target.
    if (!Platform_GetModuleFileName(NULL, entry->ExecutablePath, sizeof(entry->ExecutablePath)))
        entry->ExecutablePath[0] = 0;
    // 5. Honoured only for an existing, unsigned executable.
    if (CmdLine_HasOption(commandLine, "disablesecurity") && File_Exists(entry->ExecutablePath))
        Authenticate_ApplyCommandLine(commandLine);

    // 6. The browser engine starts its own sub-processes; one started as
    // such here has nothing to run.
    if (entry->Mode == HOST_MODE_CEFWORKER) {
        Authenticate_Disable();
        Debug_Printf("Browser sub-process: no browser engine in this build; nothing to run\n");
        Core_SetExitCode(0);
        return 0;
    }
    // 7.
    if (entry->Mode == HOST_MODE_CRASHREPORT) {
        if (!Host_StartIORows()) {
            Core_SetExitCode(1);
            return 0;
        }
        return Host_RunCrashReport(commandLine);
    }
    // 8. The host.
    if (!Host_StartIORows())
        return 0;
    if (Localization_Init())
        Host_StepStarted(&entry->Localization, "localization");
    // The skin, and its extractor for page script and workflows.
    if (SkinFile_Init() && SkinFileExtract_RegisterClasses())
        Host_StepStarted(&entry->SkinFiles, "skinfiles");
    Host_ApplyUpdate();
    if (!Host_Load(commandLine, entry->ExecutablePath))
        return 0;
    // 9. The headless worker: no window, no browser.
    if (entry->Headless) {
        if (Crash_Init())
            Host_StepStarted(&entry->Crash, "crash");
        else
            Crash_Shutdown();
        return 1;
    }
    // 10. The loop's window; its failure ends start-up.
    if (!Host_CreateWindow()) {
        Debug_Printf("Error: Unable to create the host window\n");
        return 0;
    }
    Host_StepStarted(&entry->Window, "window");
    HostLoop_SetSteps(WorkflowApp_Process, Host_SkinStep);
    // 11.
    if (!Host_StartBrowser(commandLine))
        return 0;
    Host_StepStarted(&entry->Browser, "browser");
    // 12.
    if (Crash_Init())
        Host_StepStarted(&entry->Crash, "crash");
    else
        Crash_Shutdown();
    // 13. The first skin window.
    char url[HOST_CONTENTURLSIZE];
    WorkflowApp_GetConfigString("StartupWindowConfig", "{ContentUrl}main.json", url, sizeof(url));
    WorkflowApp_ExpandString(url, url, sizeof(url));
    SkinApp_CreateLocalStorage();
    char windowId[HOST_WINDOWIDSIZE] = "";
    if (!SkinApp_OpenWindow(url, windowId, sizeof(windowId)))
        return 0;
    SkinApp_FireOpenWindow(windowId);
    return SkinApp_Start();
}

// Step 7 of the load: the console's quit request goes to the skin
// application; with none, the loop ends.
static int Host_OnQuitRequest(void) {
    return GlobalHostEntry.SkinApp && SkinApp_RequestCloseAllWindows();
}

static int Host_ExpandMacros(const char *in, char *out, int32_t size) {
    return WorkflowApp_ExpandString(in, out, size);
}

int Host_Load(const char *commandLine, const char *skinPath) {
    HostEntry *entry = &GlobalHostEntry;
    entry->Loaded = 1;
    int loaded = 0;
    do {
        // 1. (The console handler went in before the first thread.)
        HostLoop_SetQuitHandler(Host_OnQuitRequest);
        Platform_SetMessageBoxCallback(Localization_MessageBox);
        // 2.
        if (!WorkflowApp_Create(commandLine))
            break;
        Host_StepStarted(&entry->WorkflowApp, "workflowapp");
        WorkflowApp_AddHostnameWhitelist("localhost");
        Config *config = NULL;
        WorkflowApp_GetConfig(&config);
        int checksOn = Authenticate_Enabled() != 0;
        // 3.
        if (!SkinApp_Create())
            break;
        Host_StepStarted(&entry->SkinApp, "skinapp");
        SkinApp_SetMacroExpander(Host_ExpandMacros);
        SkinWindow_SetMacroExpander(Host_ExpandMacros);
        SkinWindow_SetLocalizer(Localize);
        SkinApp_SetAppConfigCallback(Host_OnAppConfig);
        SkinApp_SetListeningCallback(Host_OnWebServerListening);
        if (entry->Headless)
            SkinApp_DisableSingleInstance();
        // 4.
        SkinApp_RegisterConfig(config);
        // 5. The archive appended to the executable, or with the checks
        // off a folder or zip file named by "skin".
        int haveSkin = SkinFile_SetSkin(skinPath);
        char other[HOST_EXECUTABLEPATHSIZE];
        if (!haveSkin && !checksOn &&
            CmdLine_GetOptionValue(commandLine, "skin", other, sizeof(other)) && other[0] != 0) {
            int32_t length = String_Length(other);
            while (length > 1 && (other[length - 1] == '/' || other[length - 1] == '\\'))
                other[--length] = 0;
            haveSkin = SkinFile_SetSkin(other);
        }
        if (!haveSkin) {
            Host_MessageBox("Unable to load skin");
            break;
        }
        // 6. The four built-in class libraries, the host's own last.
        Interop_SetHostClassLibrary(Host_LoadClassLibrary, Host_UnloadClassLibrary,
                                    Host_CreateClassInstance);
        if (!Interop_AddHostLibraries())
            break;
        // 7.
        if (CmdLine_HasOption(commandLine, "elevated")) {
            uint32_t elevated = 0;
            if (!Platform_IsElevated(&elevated) || !elevated) {
                Host_MessageBox("Host_ElevationFail");
                break;
            }
        }
        // 8.
        if (!SkinApp_WaitForAppConfig())
            break;
        loaded = 1;
    } while (0);
    // 9. In every case, so Host_Unload finds them to remove.
    NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", NULL,
                                   Host_OnRegisterTaskHandlers);
    NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", NULL,
                                   Host_OnUnregisterTaskHandlers);
    entry->Observers = 1;
    if (!loaded) {
        Host_Unload();
        return 0;
    }
    return 1;
}

int Host_Unload(void) {
    HostEntry *entry = &GlobalHostEntry;
    if (!entry->Loaded)
        return 1;
    entry->Loaded = 0;
    // 2.
    if (entry->Observers) {
        NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", NULL,
                                          Host_OnRegisterTaskHandlers);
        NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", NULL,
                                          Host_OnUnregisterTaskHandlers);
        entry->Observers = 0;
    }
    HostLoop_SetQuitHandler(NULL);
    int32_t restart = 0;
    int32_t restartElevated = 0;
    // 3.
    if (Host_StepStopping(&entry->SkinApp, "skinapp")) {
        SkinApp_GetRestartFlags(&restart, &restartElevated);
        SkinApp_RemoveLocalStorage();
        SkinApp_DeleteExpiredLogs();
        SkinApp_Destroy();
    }
    // 4. The workflow application goes also when the skin application never
    // came, so nothing it holds outlives the load.
    char implodePath[HOST_EXECUTABLEPATHSIZE] = "";
    char commandLine[HOST_COMMANDLINESIZE];
    String_Copy(commandLine, entry->CommandLine, sizeof(commandLine));
    if (Host_StepStopping(&entry->WorkflowApp, "workflowapp")) {
        WorkflowApp_GetImplodePath(implodePath, sizeof(implodePath));
        WorkflowApp_GetCommandLine(commandLine, sizeof(commandLine));
        WorkflowApp_Destroy();
    }
    // 5. A moved executable: the command line's first token names it.
    if (!File_Exists(entry->ExecutablePath)) {
        char first[HOST_EXECUTABLEPATHSIZE];
        CmdLine_GetToken(commandLine, 0, first, sizeof(first));
        if (first[0] != 0)
            String_Copy(entry->ExecutablePath, first, sizeof(entry->ExecutablePath));
    }
    // 6.
    Debug_Printf("Exit Code - %d\n", Core_GetExitCode());
    // 7. An elevated restart wins over a plain one, either over self-removal.
    int32_t action = 0;
    HostUpdate_RunExitAction(entry->ExecutablePath, commandLine, restart, restartElevated,
                             implodePath, &action);
    return 1;
}

int Host_Run(void) {
    HostEntry *entry = &GlobalHostEntry;
    if (entry->Headless) {
        NotificationCenter_AddObserver("WorkflowEvent", "Complete", NULL, Host_OnWorkflowEvent);
        HostLoop_SetSteps(WorkflowApp_Process, Host_SkinStep);
        HostLoop_RunWorker(WorkflowApp_IsShutdown);
        NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", NULL, Host_OnWorkflowEvent);
        return 1;
    }
    // The loop stands in for the browser's message loop, which dispatches
    // the host window's messages.
    return HostLoop_Run();
}

int Host_Shutdown(void) {
    HostEntry *entry = &GlobalHostEntry;
    if (entry->Mode == HOST_MODE_CEFWORKER) {
        if (Host_StepStopping(&entry->Browser, "browser"))
            WebBrowser_Shutdown();
    } else if (entry->Mode == HOST_MODE_CRASHREPORT) {
        Host_StopIORows();
    } else {
        if (Host_StepStopping(&entry->Window, "window")) {
            HostLoop_SetSteps(NULL, NULL);
            Host_DestroyWindow();
        }
        if (Host_StepStopping(&entry->Browser, "browser"))
            WebBrowser_Shutdown();
        Host_Unload();
        if (Host_StepStopping(&entry->SkinFiles, "skinfiles")) {
            SkinFileExtract_UnregisterClasses();
            SkinFile_Deinit();
        }
        if (Host_StepStopping(&entry->Localization, "localization"))
            Localization_Deinit();
        Host_StopIORows();
    }
    HostLoop_Close();
    WorkflowTrace_Close();
    // Every mode: the wake hook first, then the host's order of the rest.
    static const char *const kCommonRows[] = {
        "wake",      "registry",      "tasktypes", "interop", "unzipper",     "events",   "webget",
        "certstore", "notifications", "meters",    "threads", "authenticate", "platform",
    };
    for (size_t i = 0; i < sizeof(kCommonRows) / sizeof(kCommonRows[0]); i++)
        HostServices_StopRow(kCommonRows[i]);
    Host_StepStopping(&entry->Crash, "crash");
    Crash_Shutdown();
    HostServices_Stop();  // the core, last
    return 1;
}

int Host_OnWorkflowEvent(void *context, const char *type, const char *name, const char *sender,
                         Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    (void)sender;
    if (info == NULL)
        return 1;
    int32_t remote = 0;
    if (Dictionary_GetBoolean(info, "isRemote", &remote) && remote)
        return 1;
    char eventName[WORKFLOW_NAMESIZE];
    char workflowId[128];
    if (Dictionary_GetString(info, "name", eventName, sizeof(eventName)) <= 0 ||
        Dictionary_GetString(info, "workflow", workflowId, sizeof(workflowId)) <= 0)
        return 1;
    Workflow *workflow = (Workflow *)Class_RetainFromInstanceId(workflowId);
    if (workflow == NULL)
        return 1;
    if (!Workflow_IsWorkflow(workflow)) {
        Class_Release(&workflow);
        return 1;
    }
    Debug_Printf("Workflow event - %s\n", eventName);
    Dictionary_Dump(info);
    if (String_EqualsNoCase(eventName, "load"))
        Workflow_QueueTask(workflow, "start", NULL, NULL, NULL);
    else if (String_EqualsNoCase(eventName, "start")) {
        if (!Workflow_IsTaskQueued(workflow, "unload"))
            Workflow_QueueTask(workflow, "unload", NULL, NULL, NULL);
    } else if (String_EqualsNoCase(eventName, "unload"))
        Workflow_Complete(workflow, NULL);
    Class_Release(&workflow);
    return 1;
}

// The sender is a workflow's instance id; one that names no live workflow
// is ignored.
static int Host_SetWorkflowResolver(const char *sender, int set) {
    if (sender == NULL)
        return 1;
    Workflow *workflow = (Workflow *)Class_RetainFromInstanceId(sender);
    if (workflow == NULL)
        return 1;
    if (Workflow_IsWorkflow(workflow))
        Workflow_SetMacroResolver(workflow, NULL, set ? WorkflowApp_ResolveMacro : NULL);
    Class_Release(&workflow);
    return 1;
}

int Host_OnRegisterTaskHandlers(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    (void)info;
    return Host_SetWorkflowResolver(sender, 1);
}

int Host_OnUnregisterTaskHandlers(void *context, const char *type, const char *name,
                                  const char *sender, Dictionary *info) {
    (void)context;
    (void)type;
    (void)name;
    (void)info;
    return Host_SetWorkflowResolver(sender, 0);
}

int Host_OnAppConfig(Dictionary *appConfig) {
    return WorkflowApp_LoadConfig(appConfig);
}

int Host_OnWebServerListening(uint32_t address, uint16_t port) {
    char url[HOST_CONTENTURLSIZE];
    // The address in network order, as the socket holds it.
    String_Print(url, sizeof(url), "http://%ipv4:%d/", (const unsigned char *)&address,
                 (int32_t)port);
    WorkflowApp_AddHostnameWhitelist(url);
    return WorkflowApp_AddMacro("ContentUrl", url);
}
