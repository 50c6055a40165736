// skinapp.h - the skin application: the one object per process that reads
// app.json from the skin, applies it to the workflow application's Config,
// keeps one instance per application name, starts the skin web server,
// owns the list of skin windows and steps them from the main tick. It also
// holds the exit wishes the host's unload acts on (restart, restart
// elevated, remove local storage, log expiry), the script class
// "ORB.SkinApp", and the host's own class library for the interop manager.
//
// Owner: the host's load creates it (SkinApp_Create) and its unload frees it
// (SkinApp_Destroy). Windows in the list hold one counted reference each.
// Threads: the main thread only. The console's quit request only sets a
// flag that the next step turns into a posted close request; the activation
// listener is served from the step too.
#pragma once

#include <stdint.h>

#include "runtime/interop-plugin.h"

struct Config;
struct Dictionary;
struct SkinWindow;

#define SKINAPP_MAGIC 0x836e6c01u
#define SKINAPP_WINDOWLIST_MAGIC 0x7abb5e59u

#define SKINAPP_STATE_CREATED 1       // options not registered
#define SKINAPP_STATE_LOADCONFIG 2    // reading and applying app.json
#define SKINAPP_STATE_WAITSERVER 3    // app.json applied; web server not listening yet
#define SKINAPP_STATE_WAITFORSTART 4  // ready; the host's init starts it
#define SKINAPP_STATE_RUNNING 5       // windows are stepped
#define SKINAPP_STATE_FINISHED 6      // start-up failed or no window left

#define SKINAPP_PATHSIZE 320
#define SKINAPP_NAMESIZE 320
#define SKINAPP_INSTANCEIDSIZE 41  // 40 characters and the terminator
#define SKINAPP_LOCALIZESIZE 8192  // "localizeString" results
#define SKINAPP_URLSIZE 2048
#define SKINAPP_TOKENSIZE 65  // the interop secret: 64 hex digits
#define SKINAPP_CONFIGWAITSECONDS 30.0

typedef int (*SkinAppExpandFunction)(const char *in, char *out, int32_t size);
typedef int (*SkinAppConfigCallback)(struct Dictionary *appConfig);
typedef int (*SkinAppListeningCallback)(uint32_t address, uint16_t port);

// What the application does with its windows, as one table: the skin
// window service's from creation on; tests install a fake.
// Create starts loading the configuration URL and hands out one reference.
// Step answers 0 when the window's life has ended. Activate restores a
// window hidden in the notification area, shows a minimised one, skips an
// invisible one and raises the rest: 1 when it did one of these.
typedef struct SkinAppWindowInterface {
    const char *Name;
    int (*Create)(const char *configUrl, struct SkinWindow **window);
    int (*GetInstanceId)(struct SkinWindow *window, char *out, int32_t size);
    int (*Step)(struct SkinWindow *window);
    int (*Close)(struct SkinWindow *window);
    int (*Activate)(struct SkinWindow *window);
    int (*PreTranslateMessage)(struct SkinWindow *window, void *message);  // 1: stop
    int (*Release)(struct SkinWindow **window);
    int (*RegisterClass)(const char *applicationName);
    int (*UnregisterClass)(void);
} SkinAppWindowInterface;

// How skin entries are read: a stepped reader (the skin file service's
// extractor), one table for the process. Start resets the reader and arms
// it for the entry; Process is its step; GetData points into the reader.
typedef struct SkinAppEntryReader {
    const char *Name;
    int (*Create)(void **reader);
    int (*Delete)(void **reader);
    int (*Start)(void *reader, const char *entry);
    int (*Process)(void *reader);
    int (*IsDone)(void *reader);
    int (*IsSuccessful)(void *reader);
    int (*GetData)(void *reader, const uint8_t **bytes, int32_t *count);
} SkinAppEntryReader;

// Life cycle, in the host's order.
int SkinApp_Create(void);  // state 1; 1 also when it exists
int SkinApp_Destroy(void);
int SkinApp_Exists(void);
int SkinApp_SetMacroExpander(SkinAppExpandFunction expand);
int SkinApp_SetAppConfigCallback(SkinAppConfigCallback callback);
int SkinApp_SetListeningCallback(SkinAppListeningCallback callback);
int SkinApp_SetWindowInterface(const SkinAppWindowInterface *windows);  // NULL: none
int SkinApp_SetEntryReader(const SkinAppEntryReader *reader);  // NULL: the skin file service
int SkinApp_DisableSingleInstance(void);
int SkinApp_RegisterConfig(struct Config *config);  // state 2
// Steps until ready (1: state 4) or failed (0), at most 30 s.
int SkinApp_WaitForAppConfig(void);
int SkinApp_CreateLocalStorage(void);
int SkinApp_Start(void);  // 4 to 5; 0 when already finished
int SkinApp_RemoveLocalStorage(void);
int SkinApp_DeleteExpiredLogs(void);
// A log's age counts from its birth time where the file system keeps one,
// else from its last write (the earlier of the two: a write time set back
// by hand counts). The expiry measured against a given time (seconds since
// 1970, UTC).
int SkinApp_DeleteExpiredLogsAt(int64_t now);

// The main tick's step: 0 when finished (or no application), else 1.
int SkinApp_Process(void);
int SkinApp_GetState(void);  // 0 without an application

// Windows. The configuration URL is an entry name of the skin, or one
// behind the content URL ("{ContentUrl}main.json", ASCII case ignored),
// which is cut to the entry name; any other URL fails with "Failed opening
// %s".
int SkinApp_OpenWindow(const char *configUrl, char *instanceId, int32_t size);
// A new reference to the window with that id (the first one for NULL).
int SkinApp_FindWindow(const char *instanceId, struct SkinWindow **window);
int32_t SkinApp_GetWindowCount(void);
int SkinApp_CloseAllWindows(void);
int SkinApp_RequestCloseAllWindows(void);       // posted to the main thread
int SkinApp_RequestCloseAllWindowsLater(void);  // the console's quit: at the next step
int SkinApp_PreTranslateMessage(void *message);
int SkinApp_FireOpenWindow(const char *instanceId);

// Single instance. The holder of "<Name>-EXCLUSIVE" listens for "activate"
// on a socket in the runtime directory named from the lock; 1 when another
// instance answered that it activated a window.
int SkinApp_ActivateOtherInstance(const char *name);
// Ends every other process running this executable (its /proc/PID/exe
// equal to ours); the number ended goes to killed when given.
int SkinApp_KillOtherInstances(int32_t *killed);

// Accessors.
int SkinApp_IsCefEnabled(void);
int SkinApp_GetWebServerUrl(char *out, int32_t size);  // "http://127.0.0.1:%d/"
int SkinApp_GetInstanceId(char *out, int32_t size);
// The skin web server's per-run interop secret, for the page bridge only
// (never logged); size at least SKINAPP_TOKENSIZE.
int SkinApp_GetInteropToken(char *out, int32_t size);
int SkinApp_GetRestartFlags(int32_t *restart, int32_t *restartElevated);
int SkinApp_GetRestart(void);
int SkinApp_SetRestart(int32_t restart);
int SkinApp_GetRestartElevated(void);
int SkinApp_SetRestartElevated(int32_t restartElevated);
int SkinApp_GetRemoveLocalStorage(void);
int SkinApp_SetRemoveLocalStorage(int32_t remove);
int32_t SkinApp_GetLogExpirationDays(void);
int SkinApp_SetLogExpirationDays(int32_t days);  // also switches per-day logs
int SkinApp_GetLocalStorage(char *out, int32_t size);
int SkinApp_SetLocalStorage(const char *path);  // tests: instead of the macro
int SkinApp_GetLanguage(char *out, int32_t size);
int SkinApp_GetCountry(char *out, int32_t size);

// Reads one skin entry whole, stepping its extraction within the call (the
// localization tables are needed at once). *bytes (count + 1 bytes, the
// last a NUL) is the caller's to free with MEMORY_FREE; 0 when the entry
// cannot be read.
int SkinApp_ReadEntry(const char *entry, uint8_t **bytes, int32_t *count);

// The script class "ORB.SkinApp".
int32_t SkinAppScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);

// The host's class library (the host slot of the interop manager's
// pseudo-libraries): its load observes the workflows' task-handler
// registration, its factory answers the host's script classes.
int32_t Host_LoadClassLibrary(void);
int32_t Host_UnloadClassLibrary(void);
// Unknown names create nothing (0, the four outputs cleared).
int32_t Host_CreateClassInstance(const char *className, char *instanceId, int32_t instanceIdSize,
                                 void *creationContext, InteropPostCallback postCallback,
                                 InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                 InteropProcessFunction *process, void **userContext);
