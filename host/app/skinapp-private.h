// skinapp-private.h - the skin application's record and the steps its
// files share: the single-instance lock and activation listener
// (skinapp-instance.cpp) and the skin service it drives (skinapp-skin.cpp).
#pragma once

#include <stdint.h>

#include "app/skinapp.h"
#include "core/core.h"

struct Config;
struct NamedMutex;
struct PlatformPipe;
struct SkinWebServer;

typedef struct SkinAppWindowNode {
    ClassHeader Class;          // SKINAPP_WINDOWLIST_MAGIC
    struct SkinWindow *Window;  // one counted reference
    struct SkinAppWindowNode *Next;
    struct SkinAppWindowNode *Prev;
} SkinAppWindowNode;

typedef struct SkinApp {
    ClassHeader Class;      // id only: not counted, not tracked
    struct Config *Config;  // the workflow application's, not owned
    void *Reader;           // app.json, through the entry reader
    const SkinAppEntryReader *ReaderTable;
    int32_t Processing;
    int32_t State;
    int32_t CefEnabled;
    int32_t SingleInstanceCheck;
    int32_t RemoveLocalStorage;
    char LocalStorage[SKINAPP_PATHSIZE];
    int32_t LogExpirationDays;
    int32_t Restart;
    int32_t RestartElevated;
    int32_t WindowClassRegistered;
    int32_t CloseRequested;  // the console's quit, turned into a post by the step
    ClassList Windows;       // of SkinAppWindowNode
    const SkinAppWindowInterface *WindowInterface;
    SkinAppConfigCallback AppConfigCallback;
    SkinAppExpandFunction Expand;
    SkinAppListeningCallback ListeningCallback;
    char Name[SKINAPP_NAMESIZE];
    int32_t ListenPort;
    struct SkinWebServer *WebServer;
    char InteropToken[SKINAPP_TOKENSIZE];  // never logged
    // Single instance.
    struct NamedMutex *InstanceLock;
    int32_t InstanceLockHeld;
    struct PlatformPipe *Listener;
    char ListenerName[64];
} SkinApp;

extern SkinApp *GlobalSkinApp;
SkinApp *SkinApp_Get(void);
const SkinAppEntryReader *SkinApp_GetEntryReader(void);
int SkinApp_ShowMessageBox(const char *textKey, uint32_t type);

// skinapp-instance.cpp: 1 to go on, 0 when start-up ends (another instance
// kept, activated or could not be ended).
int SkinApp_EnforceSingleInstance(SkinApp *app, int killOthers, int32_t timeoutSeconds);
int SkinApp_ReleaseInstanceLock(SkinApp *app);
int SkinApp_ServeActivation(SkinApp *app);  // one poll of the listener

// skinapp-window.cpp: the windows of the skin window service (the default).
extern const SkinAppWindowInterface SkinAppSkinWindows;

// skinapp-skin.cpp: the skin web server and the skin file service.
extern const SkinAppEntryReader SkinAppSkinFileReader;
int SkinApp_CreateWebServer(SkinApp *app);
int SkinApp_DeleteWebServer(SkinApp *app);
int SkinApp_StartWebServer(SkinApp *app);
int SkinApp_StepWebServer(SkinApp *app);
int SkinApp_IsWebServerListening(SkinApp *app);
int SkinApp_CacheSkin(void);
int SkinApp_LoadSkinCertificates(void);
