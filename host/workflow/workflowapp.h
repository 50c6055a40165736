// workflowapp.h - the process's workflow application: configuration with
// its defaults, application macros, bandwidth limiters and statistics, the
// shutdown coordinator and the workflow side of the main tick. One per
// process (GlobalWorkflowApp), in the windowed host and in the headless
// worker ("--wfworker").
// Threads: the main thread only, except WorkflowApp_Wait's wake-up, which
// any thread may signal through the thread registry.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "runtime/config.h"

#define WORKFLOWAPP_MAGIC 0xa36e5270u
#define WORKFLOWAPP_VERSION "5.1.9.54"
#define WORKFLOWAPP_COMMANDLINESIZE 4096

typedef struct WorkflowApp WorkflowApp;
extern WorkflowApp *GlobalWorkflowApp;

// Lifecycle and tick.
int WorkflowApp_Create(const char *commandLine);
int WorkflowApp_Destroy(void);
int WorkflowApp_Process(void);  // one workflow step of the main tick
int WorkflowApp_Wait(void);     // at most 1 ms for a wake-up of the calling thread
int WorkflowApp_IsWorker(void);
int WorkflowApp_IsShutdown(void);  // no application, or its done flag is set
int WorkflowApp_IsShuttingDown(void);

// Configuration and macros.
int WorkflowApp_GetConfig(Config **config);
int WorkflowApp_GetConfigString(const char *name, const char *defaultValue, char *out,
                                int32_t size);
int WorkflowApp_GetConfigJSON(char **out);  // the whole option tree; free with Memory_Free
int WorkflowApp_LoadConfig(Dictionary *dictionary);
int WorkflowApp_AddMacro(const char *name, const char *value);
int WorkflowApp_GetMacros(Dictionary **macros);
// "AppVersion", then the application macros; a WorkflowMacroResolver.
int WorkflowApp_ResolveMacro(void *context, const char *name, char *out, int32_t size);
int WorkflowApp_ExpandString(const char *in, char *out, int32_t size);
int WorkflowApp_AddHostnameWhitelist(const char *list);
int WorkflowApp_AddRegistryWhitelist(int32_t readWrite, const char *list);
int WorkflowApp_EnableTlsCiphers(const char *list);

// Command line, exit code and self-removal (the host reads them at unload).
int WorkflowApp_SetCommandLine(const char *text);
int WorkflowApp_GetCommandLine(char *out, int32_t size);
int WorkflowApp_IsCommandFieldSet(const char *name);
int WorkflowApp_GetCommandFieldByName(const char *name, char *out, int32_t size);
int WorkflowApp_SetExitCode(int32_t code);
int WorkflowApp_GetExitCode(int32_t *code);
int WorkflowApp_Implode(void);
int WorkflowApp_GetImplodePath(char *out, int32_t size);
