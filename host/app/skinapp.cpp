// skinapp.cpp - the skin application's states, app.json, the window list
// and the exit wishes. Single instance and activation are in
// skinapp-instance.cpp, the script class and the host's class library in
// skinapp-script.cpp.
#include "app/skinapp.h"

#include <string.h>

#include "app/localization.h"
#include "app/skinapp-private.h"
#include "core/core.h"
#include "core/datetime.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "core/ticks.h"
#include "docs/json.h"
#include "platform/dialog.h"
#include "platform/dirlist.h"
#include "platform/fileops.h"
#include "platform/filequery.h"
#include "platform/path.h"
#include "platform/pathguard.h"
#include "platform/platform.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"
#include "runtime/interop.h"
#include "runtime/notification.h"
#include "security/auth.h"

// Runs one global application object through its life: created, reading app.json, waiting for the
// web server, waiting for start, running, finished. The host calls SkinApp_Process again and
// again; each call steps the web server and activation, then does the work of the current state.
// SkinApp_RegisterConfig begins the read of app.json, SkinApp_WaitForAppConfig loops until that
// has settled, and SkinApp_Start lets the listed windows run until none is left. Closing is
// indirect: requests become queued events, and a window leaves the list in a later step. The exit
// wishes are flags for the host to read and for the clean-up of local storage.
#define SKINAPP_DEFAULTNAME "Quorvane Host"
#define SKINAPP_MESSAGEBOX_ERROR 0x10u
#define SKINAPP_REMOVETRIES 20
#define SKINAPP_SECONDSPERDAY 86400

SkinApp *GlobalSkinApp = NULL;
// The table the next SkinApp_Create takes over, and the one SkinApp_ReadEntry uses on each call.
static const SkinAppEntryReader *SkinAppReader = &SkinAppSkinFileReader;

// SkinApp_RegisterConfig loads these before app.json is read, so a key the skin leaves out still
// has a value. The start window's "{ContentUrl}main.json" is cut down to the entry "main.json" by
// SkinApp_GetEntryName.
static const ConfigDefault SkinAppOptions[] = {
    {CONFIG_TYPE_STRING, "StartupWindowConfig", "{ContentUrl}main.json", 0, 0},
    {CONFIG_TYPE_STRING, "Name", SKINAPP_DEFAULTNAME, 0, 0},
    {CONFIG_TYPE_NUMBER, "WebServerListenPort", NULL, 0, 0},
    {CONFIG_TYPE_STRING, "CrashServerUrl", "", 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CacheSkin", NULL, 0, 0},
    // Registered for skins that read it; the host itself reads
    // "AllowMultipleInstances".
    {CONFIG_TYPE_BOOLEAN, "AllowMultiple", NULL, 0, 0},
};

SkinApp *SkinApp_Get(void) {
    return GlobalSkinApp;
}

static int SkinApp_OnShutdown(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info);

// NULL puts the skin file reader back. A change after SkinApp_Create reaches SkinApp_ReadEntry at
// once, but the read of app.json stays with the table the application took when it was made.
int SkinApp_SetEntryReader(const SkinAppEntryReader *reader) {
    SkinAppReader = reader != NULL ? reader : &SkinAppSkinFileReader;
    return 1;
}

const SkinAppEntryReader *SkinApp_GetEntryReader(void) {
    return SkinAppReader;
}

// A second call keeps the existing application and still returns 1. The callbacks, the config and
// the macro expander are set later through their own functions, which need this object to exist.
int SkinApp_Create(void) {
    if (GlobalSkinApp != NULL)
        return 1;
    SkinApp *app = (SkinApp *)MEMORY_ALLOC(sizeof(SkinApp), MEMORY_HEAP);
    app->Class.Magic = SKINAPP_MAGIC;
    Class_GenerateInstanceId(app);
    app->State = SKINAPP_STATE_CREATED;
    app->SingleInstanceCheck = 1;
    CLASSLIST_INIT(&app->Windows, SKINAPP_WINDOWLIST_MAGIC);
    app->WindowInterface = &SkinAppSkinWindows;
    SkinApp_CreateWebServer(app);
    // The table is kept beside the reader it made, so that Delete comes from the same table even
    // if SkinApp_SetEntryReader has been called in between.
    app->ReaderTable = SkinAppReader;
    // A reader that can't be made does not fail the creation. SkinApp_LoadAppConfig finds the
    // NULL, logs it and ends start-up there.
    if (!app->ReaderTable->Create(&app->Reader))
        app->Reader = NULL;
    GlobalSkinApp = app;
    // The application is the observer's context, so SkinApp_Destroy must remove it with the same
    // values before the memory goes.
    NotificationCenter_AddObserver("WorkflowApp", "Shutdown", app, SkinApp_OnShutdown);
    Localization_SetSkinLoader();
    return 1;
}

int SkinApp_Exists(void) {
    return GlobalSkinApp != NULL;
}

// Gives back the window reference the node owns, then the node. The caller has to take the node
// off the list first. The release goes through the table installed now, not the one that made the
// window.
static void SkinApp_FreeNode(SkinApp *app, SkinAppWindowNode *node) {
    if (app->WindowInterface != NULL && node->Window != NULL)
        app->WindowInterface->Release(&node->Window);
    node->Class.Magic = 0;
    MEMORY_FREE(node, sizeof(SkinAppWindowNode), MEMORY_HEAP);
}

// Returns 1 when there is nothing to destroy. Pointers must not be used after it, which is why
// SkinApp_WaitForAppConfig looks at the global again after each step.
int SkinApp_Destroy(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL)
        return 1;
    CLASS_CHECK(app, SKINAPP_MAGIC);
    if (app->WindowClassRegistered && app->WindowInterface != NULL &&
        app->WindowInterface->UnregisterClass != NULL)
        app->WindowInterface->UnregisterClass();
    app->WindowClassRegistered = 0;
    // The observer and the queued events both hold the application's address, so they go before
    // anything is freed; a late one would otherwise reach dead memory.
    NotificationCenter_RemoveObserver("WorkflowApp", "Shutdown", app, SkinApp_OnShutdown);
    if (GlobalEventQueue != NULL)
        EventQueue_RemoveInstance(NULL, app);
    while (app->Windows.First != NULL) {
        SkinAppWindowNode *node = (SkinAppWindowNode *)app->Windows.First;
        // Taking the first node each time avoids reading Next from a node that has just been
        // freed.
        CLASSLIST_REMOVE(&app->Windows, SKINAPP_WINDOWLIST_MAGIC, SkinAppWindowNode, node);
        SkinApp_FreeNode(app, node);
    }
    // The server's callbacks look up the global application, so the server is stopped while that
    // pointer still stands.
    SkinApp_DeleteWebServer(app);
    if (app->Reader != NULL)
        app->ReaderTable->Delete(&app->Reader);
    GlobalSkinApp = NULL;
    SkinApp_ReleaseInstanceLock(app);
    app->Class.Magic = 0;
    MEMORY_FREE(app, sizeof(SkinApp), MEMORY_HEAP);
    return 1;
}

// SkinApp_GetEntryName and SkinApp_CreateLocalStorage call this. Without it the first still knows
// the literal macro and bare names, while the second returns 0.
int SkinApp_SetMacroExpander(SkinAppExpandFunction expand) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->Expand = expand;
    return 1;
}

int SkinApp_SetAppConfigCallback(SkinAppConfigCallback callback) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->AppConfigCallback = callback;
    return 1;
}

int SkinApp_SetListeningCallback(SkinAppListeningCallback callback) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->ListeningCallback = callback;
    return 1;
}

// Install the table before windows are opened: Step, Close and Release run through whichever table
// is current, even for windows another one made. NULL is accepted, and then SkinApp_OpenWindow
// refuses every window.
int SkinApp_SetWindowInterface(const SkinAppWindowInterface *windows) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->WindowInterface = windows;
    return 1;
}

// Has an effect only before SkinApp_LoadAppConfig gets as far as the instance check, since the
// flag is read there once.
int SkinApp_DisableSingleInstance(void) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->SingleInstanceCheck = 0;
    return 1;
}

// Starts the read of app.json; the reading itself happens in later SkinApp_Process calls. With a
// NULL config, start-up goes on with the built-in name, port 0 and every switch off.
int SkinApp_RegisterConfig(Config *config) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL)
        return 0;
    app->Config = config;
    if (config != NULL)
        Config_LoadDefaults(config, SkinAppOptions,
                            (int32_t)(sizeof(SkinAppOptions) / sizeof(SkinAppOptions[0])));
    Interop_SetConfig(config);
    if (app->Reader != NULL)
        app->ReaderTable->Start(app->Reader, "app.json");
    app->State = SKINAPP_STATE_LOADCONFIG;
    return 1;
}

// A missing config, a missing key and an unreadable value all count as off, so each switch in
// app.json has to be turned on outright.
static int SkinApp_ConfigBoolean(SkinApp *app, const char *name) {
    int32_t flag = 0;
    if (app->Config == NULL || !Config_GetBoolean(app->Config, name, &flag))
        return 0;
    return flag != 0;
}

// Parses app.json and hands it to the callback; 1 when it parsed.
static int SkinApp_ApplyAppJson(SkinApp *app, const uint8_t *bytes, int32_t count) {
    Dictionary *document = NULL;
    JSON *json = NULL;
    Dictionary_Create(&document);
    Json_Create(&json);
    Json_SetDictionary(json, document);
    // An empty entry counts as a parse failure and ends start-up.
    int parsed = count > 0 && Json_ParseBuffer(json, (const char *)bytes, count);
    if (!parsed) {
        Debug_Printf("Unable to parse app.json\n");
    } else {
        // The state moves on before the callback runs. If a later part of SkinApp_LoadAppConfig
        // fails, SkinApp_Process overwrites it with the finished state.
        app->State = SKINAPP_STATE_WAITSERVER;
        Dictionary *root = NULL;
        Dictionary_Unwrap(document, &root);
        // SkinApp_LoadAppConfig reads the config straight after this, so values from app.json
        // count only if the callback has put them there by the time it returns. The document is
        // deleted below, so root must not be kept.
        if (app->AppConfigCallback != NULL)
            app->AppConfigCallback(root);
    }
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return parsed;
}

// One step of state 2: 1 to stay (or go on), 0 when start-up ends.
static int SkinApp_LoadAppConfig(SkinApp *app) {
    const SkinAppEntryReader *reader = app->ReaderTable;
    if (app->Reader == NULL) {
        Debug_Printf("Failed loading app.json\n");
        return 0;
    }
    // One piece of work per call; an unfinished read returns 1 and leaves the state alone, so the
    // next SkinApp_Process comes back here.
    reader->Process(app->Reader);
    if (!reader->IsDone(app->Reader))
        return 1;
    if (!reader->IsSuccessful(app->Reader)) {
        Debug_Printf("Failed loading app.json\n");
        return 0;
    }
    const uint8_t *bytes = NULL;
    int32_t count = 0;
    reader->GetData(app->Reader, &bytes, &count);
    // The bytes belong to the reader, so they are parsed before the reset on the next line drops
    // them.
    int parsed = SkinApp_ApplyAppJson(app, bytes, count);
    reader->Start(app->Reader, "");  // drops the bytes
    if (!parsed)
        return 0;

    Config *config = app->Config;
    // The default goes in first, so the name has a value even without a config.
    String_Copy(app->Name, SKINAPP_DEFAULTNAME, sizeof(app->Name));
    if (config != NULL)
        Config_GetString(config, "Name", app->Name, sizeof(app->Name));
    int32_t port = 0;
    if (config != NULL)
        Config_GetInt32(config, "WebServerListenPort", &port);
    // A port outside 1 to 65535 becomes 0: 8080 stays 8080, while 70000 and -1 both give 0.
    app->ListenPort = port > 0 && port < 65536 ? port : 0;
    int cacheSkin = SkinApp_ConfigBoolean(app, "CacheSkin");
    app->CefEnabled = SkinApp_ConfigBoolean(app, "Cef.Enabled");
    int allowMultiple = SkinApp_ConfigBoolean(app, "AllowMultipleInstances");
    int killOthers = SkinApp_ConfigBoolean(app, "KillOtherInstances");
    int32_t timeout = 1;
    // Set again because a failed read may have touched the variable.
    if (config != NULL && !Config_GetInt32(config, "SingleInstanceTimeout", &timeout))
        timeout = 1;
    int requiresElevated = SkinApp_ConfigBoolean(app, "RequiresElevated");

    // This comes before the window class, the instance check and the web server, so a process that
    // is about to be replaced has not taken any of them. Returning 0 finishes start-up, and the
    // two flags tell the host to start again elevated.
    if (requiresElevated) {
        uint32_t elevated = 0;
        if (!Platform_IsElevated(&elevated) || !elevated) {
            app->RestartElevated = 1;
            app->Restart = 1;
            return 0;
        }
    }
    if (Authenticate_Enabled() && SkinApp_ConfigBoolean(app, "CertificateStore"))
        SkinApp_LoadSkinCertificates();
    if (app->WindowInterface != NULL && app->WindowInterface->RegisterClass != NULL)
        app->WindowInterface->RegisterClass(app->Name);
    app->WindowClassRegistered = 1;

    // Returning 0 here ends this process before it caches the skin or starts its own web server.
    if (app->SingleInstanceCheck && !allowMultiple &&
        !SkinApp_EnforceSingleInstance(app, killOthers, timeout))
        return 0;

    // The result is not looked at: a skin that can't be cached does not stop start-up.
    if (cacheSkin)
        SkinApp_CacheSkin();
    SkinApp_StartWebServer(app);
    return 1;
}

// Step returning 0 means the window is finished and its node can go.
static int SkinApp_StepWindows(SkinApp *app) {
    for (SkinAppWindowNode *node = (SkinAppWindowNode *)app->Windows.First; node != NULL;
         node = node->Next) {
        if (app->WindowInterface == NULL || app->WindowInterface->Step(node->Window))
            continue;
        // At most one window leaves per step.
        CLASSLIST_REMOVE(&app->Windows, SKINAPP_WINDOWLIST_MAGIC, SkinAppWindowNode, node);
        SkinApp_FreeNode(app, node);
        // The loop can't go on, as the node holding Next is freed. With windows A, B and C, when A
        // ends, B and C are first stepped in the next call.
        break;
    }
    // An empty list ends the application, also when no window was ever opened. After
    // SkinApp_Start, a window must be in the list before the next SkinApp_Process.
    if (app->Windows.Count == 0) {
        app->State = SKINAPP_STATE_FINISHED;
    } else if (app->CloseRequested) {
        app->CloseRequested = 0;
        SkinApp_RequestCloseAllWindows();
    }
    return 1;
}

// Returns 1 while there is more to do and 0 without an application or once finished. The call that
// enters the finished state still returns 1; the one after it returns 0.
int SkinApp_Process(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL)
        return 0;
    CLASS_CHECK(app, SKINAPP_MAGIC);
    // A window step or a callback may call back into this function. The inner call does nothing
    // and reports that the application is running.
    if (app->Processing)
        return 1;
    app->Processing = 1;
    SkinApp_StepWebServer(app);
    SkinApp_ServeActivation(app);
    switch (app->State) {
        // Nothing moves these two states on from here: the first waits for SkinApp_RegisterConfig,
        // the second for SkinApp_Start.
        case SKINAPP_STATE_CREATED:
        case SKINAPP_STATE_WAITFORSTART:
            break;
        case SKINAPP_STATE_LOADCONFIG:
            if (!SkinApp_LoadAppConfig(app))
                app->State = SKINAPP_STATE_FINISHED;
            break;
        case SKINAPP_STATE_WAITSERVER:
            if (SkinApp_IsWebServerListening(app))
                app->State = SKINAPP_STATE_WAITFORSTART;
            break;
        case SKINAPP_STATE_RUNNING:
            SkinApp_StepWindows(app);
            break;
        case SKINAPP_STATE_FINISHED:
            // This path returns early, so it has to clear the mark itself; otherwise the next call
            // would take itself for a nested one and return 1.
            app->Processing = 0;
            return 0;
        default:
            Debug_Printf("Unknown state in App (%d)\n", app->State);
            break;
    }
    app->Processing = 0;
    return 1;
}

int SkinApp_GetState(void) {
    return GlobalSkinApp != NULL ? GlobalSkinApp->State : 0;
}

int SkinApp_ShowMessageBox(const char *textKey, uint32_t type) {
    Debug_Printf("%s\n", textKey);
    Platform_MessageBox(NULL, textKey, "Host", type, 1);
    return 1;
}

// Blocks the caller while it steps the application. It returns 1 when SkinApp_Start may follow,
// and 0 on failure, on timeout or when the application is gone.
int SkinApp_WaitForAppConfig(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL)
        return 0;
    double start = Time_GetTickSeconds();
    for (;;) {
        int running = SkinApp_Process();
        // A callback inside the step may have destroyed the application, so this check comes
        // before app is read again.
        if (GlobalSkinApp == NULL)
            return 0;
        // Relies on the order of the state values: the waiting, running and finished states must
        // compare above the loading ones. A failed app.json arrives here as finished and gives 0
        // without a message box.
        if (running && app->State >= SKINAPP_STATE_WAITFORSTART)
            return app->State != SKINAPP_STATE_FINISHED;
        if (!running || Time_GetTickSeconds() - start > SKINAPP_CONFIGWAITSECONDS) {
            // Failures of app.json itself were logged and show nothing.
            if (app->State < SKINAPP_STATE_WAITFORSTART && running)
                SkinApp_ShowMessageBox("Host_AppConfigFail", SKINAPP_MESSAGEBOX_ERROR);
            return 0;
        }
        Thread_WaitForWake();
    }
}

int SkinApp_Start(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || app->State == SKINAPP_STATE_FINISHED)
        return 0;
    CORE_CHECK(app->State == SKINAPP_STATE_WAITFORSTART,
               "Assertion failed (GlobalSkinApp->State == SKINAPP_STATE_WAITFORSTART)\nTried to "
               "start app class while not in waiting state");
    app->State = SKINAPP_STATE_RUNNING;
    return 1;
}

// ---------------------------------------------------------------------------
// Windows

// The entry name behind the content URL, or the name itself; 0 for any
// other URL (the skin is read by entry name, never fetched).
static int SkinApp_GetEntryName(SkinApp *app, const char *url, const char **entry) {
    // Returns a pointer into url, not a copy. "{ContentUrl}main.json" skips the macro's 12
    // characters and gives "main.json"; a bare "main.json" comes back whole.
    static const char kMacro[] = "{ContentUrl}";
    *entry = url;
    char contentUrl[SKINAPP_URLSIZE] = "";
    // An expander that hands the macro back unchanged has no content URL yet, so that answer is
    // not used as a prefix.
    if (app->Expand != NULL && app->Expand(kMacro, contentUrl, sizeof(contentUrl)) &&
        contentUrl[0] != 0 && !String_Equals(contentUrl, kMacro) &&
        String_StartsWithNoCase(url, contentUrl)) {
        *entry = url + String_Length(contentUrl);
        return 1;
    }
    if (String_StartsWithNoCase(url, kMacro)) {
        *entry = url + sizeof(kMacro) - 1;
        return 1;
    }
    const char *scheme = NULL;
    return !String_Find(url, "://", &scheme) && !String_StartsWithNoCase(url, "file:");
}

// The id is emptied first, so a failed call leaves an empty string. The state is not checked,
// which lets windows be opened before SkinApp_Start.
int SkinApp_OpenWindow(const char *configUrl, char *instanceId, int32_t size) {
    SkinApp *app = GlobalSkinApp;
    if (instanceId != NULL && size > 0)
        instanceId[0] = 0;
    if (app == NULL || configUrl == NULL)
        return 0;
    const char *entry = NULL;
    // The URL may be valid and still name nothing: "{ContentUrl}" alone leaves an empty entry and
    // is refused.
    if (!SkinApp_GetEntryName(app, configUrl, &entry) || entry[0] == 0 ||
        app->WindowInterface == NULL) {
        Debug_Printf("Failed opening %s\n", configUrl);
        return 0;
    }
    SkinWindow *window = NULL;
    if (!app->WindowInterface->Create(entry, &window) || window == NULL)
        return 0;
    if (instanceId != NULL && size > 0) {
        char id[SKINAPP_INSTANCEIDSIZE] = "";
        app->WindowInterface->GetInstanceId(window, id, sizeof(id));
        String_Copy(instanceId, id, size);
    }
    SkinAppWindowNode *node =
        (SkinAppWindowNode *)MEMORY_ALLOC(sizeof(SkinAppWindowNode), MEMORY_HEAP);
    node->Class.Magic = SKINAPP_WINDOWLIST_MAGIC;
    // The list takes over the reference Create gave; SkinApp_FreeNode releases it.
    node->Window = window;
    CLASSLIST_APPEND(&app->Windows, SKINAPP_WINDOWLIST_MAGIC, SkinAppWindowNode, node);
    return 1;
}

// A NULL id matches the first window in the list. The window is returned with a reference of its
// own, which the caller must release.
int SkinApp_FindWindow(const char *instanceId, SkinWindow **window) {
    CLASS_CHECK_OUT(window);
    *window = NULL;
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || app->WindowInterface == NULL)
        return 0;
    for (SkinAppWindowNode *node = (SkinAppWindowNode *)app->Windows.First; node != NULL;
         node = node->Next) {
        if (instanceId != NULL) {
            char id[SKINAPP_INSTANCEIDSIZE] = "";
            app->WindowInterface->GetInstanceId(node->Window, id, sizeof(id));
            if (!String_Equals(id, instanceId))
                continue;
        }
        *window = (SkinWindow *)Class_Retain(node->Window);
        return 1;
    }
    return 0;
}

int32_t SkinApp_GetWindowCount(void) {
    return GlobalSkinApp != NULL ? GlobalSkinApp->Windows.Count : 0;
}

// Close only asks. The nodes stay in the list until Step reports each window finished, so walking
// the list here is sound.
int SkinApp_CloseAllWindows(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || app->WindowInterface == NULL)
        return 0;
    for (SkinAppWindowNode *node = (SkinAppWindowNode *)app->Windows.First; node != NULL;
         node = node->Next)
        app->WindowInterface->Close(node->Window);
    return 1;
}

static int SkinApp_OnCloseAllEvent(void *instance, void *payload) {
    (void)payload;
    // The address is compared and not followed, so an event for an application that is gone does
    // nothing.
    if (instance == GlobalSkinApp)
        SkinApp_CloseAllWindows();
    return 1;
}

// Goes through the event queue so the windows are not closed inside the caller's own call; returns
// 0 when there is no queue.
int SkinApp_RequestCloseAllWindows(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || GlobalEventQueue == NULL)
        return 0;
    return EventQueue_Add(NULL, app, NULL, 0, SkinApp_OnCloseAllEvent);
}

// Only sets a mark, which SkinApp_StepWindows turns into a queued event. It therefore takes effect
// in the running state, while a window is left.
int SkinApp_RequestCloseAllWindowsLater(void) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->CloseRequested = 1;
    return 1;
}

// The first window to take the message ends the search. The default table has no such function, so
// with it the answer is 0.
int SkinApp_PreTranslateMessage(void *message) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || app->WindowInterface == NULL ||
        app->WindowInterface->PreTranslateMessage == NULL)
        return 0;
    for (SkinAppWindowNode *node = (SkinAppWindowNode *)app->Windows.First; node != NULL;
         node = node->Next) {
        if (app->WindowInterface->PreTranslateMessage(node->Window, message))
            return 1;
    }
    return 0;
}

int SkinApp_FireOpenWindow(const char *instanceId) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || instanceId == NULL)
        return 0;
    return NotificationCenter_FireWithJSON("SkinApp", "OpenWindow", app->Class.InstanceId,
                                           "{\"skinWindow\":\"%js\"}", instanceId);
}

// ---------------------------------------------------------------------------
// Exit wishes

static int SkinApp_OnShutdown(void *context, const char *type, const char *name, const char *sender,
                              Dictionary *info) {
    (void)type;
    (void)name;
    (void)sender;
    SkinApp *app = (SkinApp *)context;
    // The notification is answered with 1 even when it is ignored.
    if (app != GlobalSkinApp || info == NULL)
        return 1;
    int32_t force = 0;
    // Without a true "force" nothing changes, neither the flags nor the windows.
    if (!Dictionary_GetBoolean(info, "force", &force) || !force)
        return 1;
    int32_t flag = 0;
    // Each wish is overwritten, not merged: with "force" and "restart" true and no other key,
    // Restart becomes 1 and the other two become 0, even if they were set before.
    app->Restart = Dictionary_GetBoolean(info, "restart", &flag) && flag;
    flag = 0;
    app->RestartElevated = Dictionary_GetBoolean(info, "restartElevated", &flag) && flag;
    flag = 0;
    app->RemoveLocalStorage = Dictionary_GetBoolean(info, "removeLocalStorage", &flag) && flag;
    SkinApp_RequestCloseAllWindows();
    return 1;
}

int SkinApp_CreateLocalStorage(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL)
        return 0;
    char path[SKINAPP_PATHSIZE] = "";
    // A leading brace means the macro was not expanded; without this test a folder named after the
    // macro would be created.
    if (app->Expand == NULL || !app->Expand("{LocalStorage}", path, sizeof(path)) || path[0] == 0 ||
        path[0] == '{')
        return 0;
    // The path is stored before the folder is made, so it stays set even when the creation fails
    // and 0 is returned.
    String_Copy(app->LocalStorage, path, sizeof(app->LocalStorage));
    uint32_t lastError = 0;
    return File_CreateDirectoryTree(app->LocalStorage, 0, 0, &lastError);
}

int SkinApp_SetLocalStorage(const char *path) {
    if (GlobalSkinApp == NULL || path == NULL)
        return 0;
    String_Copy(GlobalSkinApp->LocalStorage, path, sizeof(GlobalSkinApp->LocalStorage));
    return 1;
}

int SkinApp_GetLocalStorage(char *out, int32_t size) {
    if (out == NULL || size <= 0)
        return 0;
    out[0] = 0;
    if (GlobalSkinApp == NULL)
        return 0;
    String_Copy(out, GlobalSkinApp->LocalStorage, size);
    return 1;
}

// The developer log inside the tree leaves first, so the log goes on.
static void SkinApp_MoveLogOut(const char *localStorage) {
    char logPath[SKINAPP_PATHSIZE] = "";
    uint32_t flags = 0;
    // Nothing to do unless logging goes to a file whose path begins with the local storage path.
    if (!Debug_GetLogPath(logPath, sizeof(logPath), &flags) || !(flags & DEBUG_FILE) ||
        logPath[0] == 0 || !String_StartsWithNoCase(logPath, localStorage))
        return;
    char name[SKINAPP_PATHSIZE] = "";
    char moved[SKINAPP_PATHSIZE] = "";
    char temp[SKINAPP_PATHSIZE] = "";
    if (!Path_GetFileName(logPath, name, sizeof(name)) ||
        !Platform_GetTempDirectory(temp, sizeof(temp)))
        return;
    // A log named host.log with the temp folder /tmp moves to /tmp/host.log.
    String_Print(moved, sizeof(moved), "%s/%s", temp, name);
    Path_Normalize(moved, sizeof(moved), 0, '/');
    // File logging is off during the move, so no line is written to the old path. It comes back
    // with the append flag, which keeps the lines already moved.
    Debug_SetFlags(NULL, flags & ~(uint32_t)DEBUG_FILE);
    uint32_t lastError = 0;
    File_MoveFile(logPath, moved, 1, &lastError);
    Debug_SetFlags(moved, flags | DEBUG_FILE | DEBUG_APPEND);
}

// Returns 1 when removal was not asked for or no path is set. Nothing may use the folder after
// this, as the whole tree is erased.
int SkinApp_RemoveLocalStorage(void) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || !app->RemoveLocalStorage || app->LocalStorage[0] == 0)
        return 1;
    // Whatever the macro expanded to: never the root, the home folder, the
    // program's folder or one above them.
    if (Path_IsProtectedDirectory(app->LocalStorage)) {
        Debug_Printf("Refusing to remove local storage (%s)\n", app->LocalStorage);
        return 0;
    }
    SkinApp_MoveLogOut(app->LocalStorage);
    uint32_t lastError = 0;
    return File_EraseTree(app->LocalStorage, SKINAPP_REMOVETRIES, &lastError);
}

static int SkinApp_GetLogTime(const char *path, int64_t *seconds) {
    PlatformFileStat stat;
    if (!File_Stat(path, &stat))
        return 0;
    // ChangeTime is the birth time, or without one the status change,
    // which is never before the last write: the earlier is the right one.
    *seconds = stat.ChangeTime < stat.ModificationTime ? stat.ChangeTime : stat.ModificationTime;
    return 1;
}

// Takes the time as a parameter, so the cut-off can be checked without the clock. 0 days turns the
// clean-up off.
int SkinApp_DeleteExpiredLogsAt(int64_t now) {
    SkinApp *app = GlobalSkinApp;
    if (app == NULL || app->LogExpirationDays == 0 || app->LocalStorage[0] == 0)
        return 1;
    // With now at 1000000 and 7 days, the limit is 1000000 - 604800 = 395200. The cast matters,
    // since beyond 24855 days the product no longer fits 32 bits.
    int64_t limit = now - (int64_t)app->LogExpirationDays * SKINAPP_SECONDSPERDAY;
    char pattern[SKINAPP_PATHSIZE];
    String_Print(pattern, sizeof(pattern), "%s/*.log", app->LocalStorage);
    DirectoryList *list = NULL;
    if (!DirectoryList_Create(&list))
        return 0;
    for (int more = DirectoryList_Open(list, 1, pattern); more; more = DirectoryList_Next(list)) {
        if (DirectoryList_IsDirectory(list) || DirectoryList_IsDotEntry(list))
            continue;
        char name[DIRECTORYLIST_PATHSIZE];
        char path[DIRECTORYLIST_PATHSIZE];
        DirectoryList_GetName(list, name);
        if (String_Print(path, sizeof(path), "%s/%s", app->LocalStorage, name) <= 0)
            continue;
        int64_t born = 0;
        // A log born exactly at the limit is erased; one a second younger stays. A file whose time
        // can't be read stays too.
        if (!SkinApp_GetLogTime(path, &born) || born > limit)
            continue;
        uint32_t lastError = 0;
        // A file that can't be erased is passed over, and the next clean-up tries it again.
        File_EraseFile(path, 1, &lastError);
    }
    DirectoryList_Close(list);
    DirectoryList_Delete(&list);
    return 1;
}

int SkinApp_DeleteExpiredLogs(void) {
    return SkinApp_DeleteExpiredLogsAt((int64_t)Time_GetCurrentUTC());
}

// ---------------------------------------------------------------------------
// Accessors

int SkinApp_IsCefEnabled(void) {
    return GlobalSkinApp != NULL && GlobalSkinApp->CefEnabled;
}

int SkinApp_GetInstanceId(char *out, int32_t size) {
    if (out == NULL || size <= 0)
        return 0;
    out[0] = 0;
    if (GlobalSkinApp == NULL)
        return 0;
    // Copies with the smaller of the caller's size and 41: a size of 20 is kept, 256 is cut to 41.
    String_Copy(out, GlobalSkinApp->Class.InstanceId, size < 41 ? size : 41);
    return 1;
}

// Either pointer may be NULL. Without an application both values are 0.
int SkinApp_GetRestartFlags(int32_t *restart, int32_t *restartElevated) {
    if (restart != NULL)
        *restart = SkinApp_GetRestart();
    if (restartElevated != NULL)
        *restartElevated = SkinApp_GetRestartElevated();
    return 1;
}

int SkinApp_GetRestart(void) {
    return GlobalSkinApp != NULL && GlobalSkinApp->Restart;
}

int SkinApp_SetRestart(int32_t restart) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->Restart = restart != 0;
    return 1;
}

int SkinApp_GetRestartElevated(void) {
    return GlobalSkinApp != NULL && GlobalSkinApp->RestartElevated;
}

int SkinApp_SetRestartElevated(int32_t restartElevated) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->RestartElevated = restartElevated != 0;
    return 1;
}

int SkinApp_GetRemoveLocalStorage(void) {
    return GlobalSkinApp != NULL && GlobalSkinApp->RemoveLocalStorage;
}

int SkinApp_SetRemoveLocalStorage(int32_t remove) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->RemoveLocalStorage = remove != 0;
    return 1;
}

int32_t SkinApp_GetLogExpirationDays(void) {
    return GlobalSkinApp != NULL ? GlobalSkinApp->LogExpirationDays : 0;
}

// Stores the limit and keeps the log's per-day flag in step with it: on from 1 day up, off
// otherwise. Old files are not erased here but by SkinApp_DeleteExpiredLogs.
int SkinApp_SetLogExpirationDays(int32_t days) {
    if (GlobalSkinApp == NULL)
        return 0;
    GlobalSkinApp->LogExpirationDays = days;
    char path[SKINAPP_PATHSIZE] = "";
    uint32_t flags = 0;
    Debug_GetLogPath(path, sizeof(path), &flags);
    uint32_t wanted = days >= 1 ? (flags | DEBUG_PERDAY) : (flags & ~(uint32_t)DEBUG_PERDAY);
    // The log is left alone when the flag already has the wanted value.
    if (wanted != flags)
        Debug_SetFlags(NULL, wanted);
    return 1;
}

int SkinApp_GetLanguage(char *out, int32_t size) {
    return Localization_GetLanguage(out, size);
}

int SkinApp_GetCountry(char *out, int32_t size) {
    return Localization_GetCountry(out, size);
}

// ---------------------------------------------------------------------------
// Skin entries

int SkinApp_ReadEntry(const char *entry, uint8_t **bytes, int32_t *count) {
    CLASS_CHECK_OUT(bytes);
    CLASS_CHECK_OUT(count);
    *bytes = NULL;
    *count = 0;
    const SkinAppEntryReader *table = SkinAppReader;
    void *reader = NULL;
    if (entry == NULL || table == NULL || !table->Create(&reader))
        return 0;
    int ok = 0;
    if (table->Start(reader, entry)) {
        while (!table->IsDone(reader)) table->Process(reader);
        const uint8_t *data = NULL;
        int32_t length = 0;
        // The skin file reader refuses lengths above 0x7ffffffe, so length + 1 below still fits 32
        // bits. The extra byte keeps the allocation for an empty entry above zero and is not part
        // of the count.
        if (table->IsSuccessful(reader) && table->GetData(reader, &data, &length) && length >= 0) {
            *bytes = (uint8_t *)MEMORY_ALLOC(length + 1, MEMORY_HEAP);
            if (length > 0)
                memcpy(*bytes, data, (size_t)length);
            *count = length;
            ok = 1;
        }
    }
    // The data belongs to the reader, so it is deleted only after the copy, and on the failing
    // paths as well.
    table->Delete(&reader);
    return ok;
}
