// pending.cpp - stand-ins for services not built yet (app/pending.h).
#include "app/pending.h"

#include "core/core.h"

// Logs once per service, so a loop that asks every tick stays quiet.
static int Pending_Refuse(int *logged, const char *what) {
    if (!*logged) {
        *logged = 1;
        Debug_Printf("%s not available\n", what);
    }
    return 0;
}

static int PendingSkinApp = 0;
static int PendingLocalization = 0;
static int PendingCrash = 0;
static int PendingUpdate = 0;
static int PendingRelaunch = 0;
static int PendingImplode = 0;

int SkinApp_Create(void) {
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_Destroy(void) {
    return 1;
}

int SkinApp_SetMacroExpander(SkinAppExpandFunction expand) {
    (void)expand;
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_SetAppConfigCallback(SkinAppConfigCallback callback) {
    (void)callback;
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_SetListeningCallback(SkinAppListeningCallback callback) {
    (void)callback;
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_DisableSingleInstance(void) {
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_RegisterConfig(struct Config *config) {
    (void)config;
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_WaitForAppConfig(void) {
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_CreateLocalStorage(void) {
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_RemoveLocalStorage(void) {
    return 1;
}

int SkinApp_DeleteExpiredLogs(void) {
    return 1;
}

int SkinApp_GetRestartFlags(int32_t *restart, int32_t *restartElevated) {
    if (restart != NULL)
        *restart = 0;
    if (restartElevated != NULL)
        *restartElevated = 0;
    return 1;
}

int SkinApp_OpenWindow(const char *url, char *instanceId, int32_t size) {
    (void)url;
    if (instanceId != NULL && size > 0)
        instanceId[0] = 0;
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_FireOpenWindow(const char *instanceId) {
    (void)instanceId;
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int SkinApp_Start(void) {
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

// With no skin application there is nothing to step: the worker goes on.
int SkinApp_Process(void) {
    return 1;
}

int SkinApp_RequestCloseAllWindows(void) {
    return Pending_Refuse(&PendingSkinApp, "Skin application");
}

int Localization_Init(void) {
    return Pending_Refuse(&PendingLocalization, "Localization");
}

int Localization_Deinit(void) {
    return 1;
}

// No dialog: the key goes to the log instead.
int Localization_MessageBox(void *owner, const char *textKey, const char *captionKey,
                            uint32_t type) {
    (void)owner;
    (void)type;
    Pending_Refuse(&PendingLocalization, "Localization");
    Debug_Printf("%s: %s\n", captionKey != NULL ? captionKey : "", textKey != NULL ? textKey : "");
    return 0;
}

int Crash_Init(void) {
    return Pending_Refuse(&PendingCrash, "Crash reporting");
}

int Crash_Shutdown(void) {
    return 1;
}

int Host_ApplyUpdate(void) {
    Pending_Refuse(&PendingUpdate, "Self-update");
    return 1;  // nothing pending to apply
}

int Host_Relaunch(const char *commandLine, const char *elevationRights) {
    (void)commandLine;
    (void)elevationRights;
    return Pending_Refuse(&PendingRelaunch, "Relaunch");
}

int Implode_Run(const char *path) {
    (void)path;
    return Pending_Refuse(&PendingImplode, "Self-removal");
}
