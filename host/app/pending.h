// pending.h - the services of the skin application,
// localization, crash reporting, and self-update as the
// entry calls them. They are not built yet: each answers 0 (or does
// nothing) and logs "<what> not available" once, so the windowed host stops
// cleanly where it first needs one; the headless paths run without them.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

struct Config;
struct Dictionary;

typedef int (*SkinAppExpandFunction)(const char *in, char *out, int32_t size);
typedef int (*SkinAppConfigCallback)(struct Dictionary *appConfig);
typedef int (*SkinAppListeningCallback)(uint32_t address, uint16_t port);

// The skin application.
int SkinApp_Create(void);
int SkinApp_Destroy(void);
int SkinApp_SetMacroExpander(SkinAppExpandFunction expand);
int SkinApp_SetAppConfigCallback(SkinAppConfigCallback callback);
int SkinApp_SetListeningCallback(SkinAppListeningCallback callback);
int SkinApp_DisableSingleInstance(void);
int SkinApp_RegisterConfig(struct Config *config);
int SkinApp_WaitForAppConfig(void);
int SkinApp_CreateLocalStorage(void);
int SkinApp_RemoveLocalStorage(void);
int SkinApp_DeleteExpiredLogs(void);
int SkinApp_GetRestartFlags(int32_t *restart, int32_t *restartElevated);
int SkinApp_OpenWindow(const char *url, char *instanceId, int32_t size);
int SkinApp_FireOpenWindow(const char *instanceId);
int SkinApp_Start(void);
int SkinApp_Process(void);  // 1: still running (and 1 while there is none)
int SkinApp_RequestCloseAllWindows(void);

// Localization.
int Localization_Init(void);
int Localization_Deinit(void);
int Localization_MessageBox(void *owner, const char *textKey, const char *captionKey,
                            uint32_t type);

// Crash reporting, self-update, relaunch and self-removal.
int Crash_Init(void);
int Crash_Shutdown(void);
int Host_ApplyUpdate(void);
int Host_Relaunch(const char *commandLine, const char *elevationRights);
int Implode_Run(const char *path);
