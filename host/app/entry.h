// entry.h - the host's start and stop: the mode picked from the command
// line ("cefworker", "crashreport", else the host, windowed or as headless
// workflow worker "--wfworker"), the singletons started in their order and
// stopped in the host's own order, the workflow and skin applications
// loaded in between, and the callbacks the host hands to other services.
// Every step with a stop is logged as "Started <name>" and "Stopping
// <name>"; tests read that order back from the developer log.
// Threads: the main thread only, except where a callback says otherwise.
#pragma once

#include <stdint.h>

struct Dictionary;

#define HOST_EXECUTABLEPATHSIZE 320
#define HOST_COMMANDLINESIZE 4096

typedef enum HostMode {
    HOST_MODE_HOST = 0,  // with windows, or headless as workflow worker
    HOST_MODE_CRASHREPORT = 1,
    HOST_MODE_CEFWORKER = 2,
} HostMode;

// 1 when Host_Run is to follow, 0 to go straight to Host_Shutdown (the
// normal result of the crash-report and browser sub-process modes).
int Host_Init(void);
int Host_Run(void);  // 1; returns when the loop ends
int Host_GetExitCode(int32_t *code);
int Host_Shutdown(void);  // 1
int Host_GetMode(void);   // a HostMode
int Host_IsHeadless(void);

// Called by Host_Init only, and on its failure Host_Unload; a second
// Host_Unload does nothing.
int Host_Load(const char *commandLine, const char *skinPath);
int Host_Unload(void);

// Notification observers ("WorkflowEvent"/"Complete" in the worker,
// "Workflow"/"RegisterTaskHandlers" and "UnregisterTaskHandlers").
int Host_OnWorkflowEvent(void *context, const char *type, const char *name, const char *sender,
                         struct Dictionary *info);
int Host_OnRegisterTaskHandlers(void *context, const char *type, const char *name,
                                const char *sender, struct Dictionary *info);
int Host_OnUnregisterTaskHandlers(void *context, const char *type, const char *name,
                                  const char *sender, struct Dictionary *info);
// The skin application's app.json, and its web server's listening address
// (network byte order) and port: "ContentUrl" and the hostname whitelist.
int Host_OnAppConfig(struct Dictionary *appConfig);
int Host_OnWebServerListening(uint32_t address, uint16_t port);
