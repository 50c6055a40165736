// chromiumruntime.h - the one browser process of the host and its DevTools
// client: the launch line, the binary and profile checks, the start at the
// first embed, engine death and the shutdown.
//
// The browser runs headless with its DevTools protocol on the pipe pair
// only (never a debugging port). Without a cache path the profile is a
// private temporary folder, removed at shutdown. Once started, nothing here
// waits for the browser except ChromiumRuntime_Shutdown (after the loop):
// the start's own commands complete in their callbacks.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "browser/chromium/devtoolsclient.h"

#define CHROMIUM_DEFAULTPATH "/usr/lib/chromium/chromium"
#define CHROMIUM_MAXARGUMENTS 48
#define CHROMIUM_ARGUMENTSIZE 8192
#define CHROMIUM_SHUTDOWNMS 5000  // Browser.close, then this long, then SIGKILL

typedef struct ChromiumRuntimeOptions {
    const char *BrowserPath;           // NULL or "": CHROMIUM_DEFAULTPATH
    const char *CachePath;             // NULL or "": a private profile
    const char *const *ProxySwitches;  // already formed switches, may be NULL
    int32_t ProxySwitchCount;
    int32_t DeveloperTools;  // asked for: logged as unsupported
} ChromiumRuntimeOptions;

// A launch line: Argv NULL-ended, texts in Storage.
typedef struct ChromiumArguments {
    const char *Argv[CHROMIUM_MAXARGUMENTS + 1];
    int32_t Count;
    char Storage[CHROMIUM_ARGUMENTSIZE];
    int32_t Used;
} ChromiumArguments;

// The launch line for a binary and profile folder; the sandbox is turned
// off only when asRoot. 0 when it does not fit.
int ChromiumRuntime_BuildArguments(const char *path, const char *profile,
                                   const char *const *proxySwitches, int32_t proxySwitchCount,
                                   int32_t asRoot, ChromiumArguments *out);

// The proxy switches from the system's "http" and "https" proxies and its
// bypass list (either may be empty): server "--proxy-server=http=A;https=B"
// and bypass "--proxy-bypass-list=<list>;localhost;127.0.0.1". 0 (both
// texts empty) without any proxy or when a switch does not fit.
int ChromiumRuntime_BuildProxySwitches(const char *httpProxy, const char *httpsProxy,
                                       const char *bypass, char *server, int32_t serverSize,
                                       char *bypassSwitch, int32_t bypassSize);

// Checks the binary, makes the profile, starts the browser and asks for its
// version (logged). 1 when already running.
int ChromiumRuntime_Start(const ChromiumRuntimeOptions *options);
int ChromiumRuntime_IsRunning(void);              // started and not ended
DevToolsClient *ChromiumRuntime_GetClient(void);  // NULL before a start
int ChromiumRuntime_GetReadFd(void);              // -1 before a start
int ChromiumRuntime_GetProcessId(void);           // 0 before a start
const char *ChromiumRuntime_GetProfile(void);     // the profile folder, "" before a start
// The host loop's callback for the read descriptor.
int ChromiumRuntime_OnReadable(void *context, int32_t fd);
// The loop that reads the pipe (the host loop's add and remove): the read
// descriptor is watched from the start until the browser ends or shuts
// down. Without one, the browsers' Process slot reads it each tick.
typedef int (*ChromiumFdCallback)(void *context, int32_t fd);
typedef int (*ChromiumWatchFdFunction)(int32_t fd, void *context, ChromiumFdCallback callback);
typedef int (*ChromiumUnwatchFdFunction)(int32_t fd);
int ChromiumRuntime_SetFdWatcher(ChromiumWatchFdFunction watch, ChromiumUnwatchFdFunction unwatch);
// Browser.close, a wait of at most CHROMIUM_SHUTDOWNMS, SIGKILL, the private
// profile removed. Always 1.
int ChromiumRuntime_Shutdown(void);
