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
#include "core/meterrw.h"
#include "runtime/config.h"

#define WORKFLOWAPP_MAGIC 0xa36e5270u
#define WORKFLOWAPP_VERSION "5.1.9.54"
#define WORKFLOWAPP_COMMANDLINESIZE 4096
#define WORKFLOWAPP_IMPLODEPATHSIZE 320
#define WORKFLOWAPP_CREDENTIALTEXTSIZE 120  // host and realm of a web credential target
#define WORKFLOWAPP_ENTITYSIZE 8192         // texts of Entitize and Deentitize
#define WORKFLOWAPP_COMMANDFIELDSIZE 8192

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
// The end point to the other process (no reference taken; it lives as long
// as the application).
struct NotificationEndPoint;
int WorkflowApp_GetEndPoint(struct NotificationEndPoint **out);

// Configuration and macros.
int WorkflowApp_GetConfig(Config **config);
int WorkflowApp_GetConfigString(const char *name, const char *defaultValue, char *out,
                                int32_t size);
// The whole option tree as one JSON object, never cut; values of secret
// names (Config_IsSecretName) show as "(hidden)". The text is a heap block
// of String_Length + 1 bytes: free it with WorkflowApp_FreeConfigJSON (or
// Memory_Free with that size and MEMORY_HEAP).
int WorkflowApp_GetConfigJSON(char **out);
int WorkflowApp_FreeConfigJSON(char **text);
int WorkflowApp_LoadConfig(Dictionary *dictionary);
int WorkflowApp_AddMacro(const char *name, const char *value);
// Called after every macro change, on the changing thread (a crash report's
// header carries the macros as they are); one function, NULL for none.
typedef void (*WorkflowAppMacroFunction)(void *context);
int WorkflowApp_SetMacroFunction(WorkflowAppMacroFunction function, void *context);
int WorkflowApp_GetMacros(Dictionary **macros);
// "AppVersion", then the application macros; a WorkflowMacroResolver.
int WorkflowApp_ResolveMacro(void *context, const char *name, char *out, int32_t size);
int WorkflowApp_ExpandString(const char *in, char *out, int32_t size);
int WorkflowApp_AddHostnameWhitelist(const char *list);
int WorkflowApp_AddRegistryWhitelist(int32_t readWrite, const char *list);
int WorkflowApp_EnableTlsCiphers(const char *list);

// Bandwidth: each setter changes one limit (-1 unlimited), the other stays.
int WorkflowApp_GetLocalLimiter(MeterRW **out);
int WorkflowApp_GetRemoteLimiter(MeterRW **out);
int WorkflowApp_SetLocalReadLimit(int32_t bytesPerSecond);
int WorkflowApp_SetLocalWriteLimit(int32_t bytesPerSecond);
int WorkflowApp_SetRemoteReadLimit(int32_t bytesPerSecond);
int WorkflowApp_SetRemoteWriteLimit(int32_t bytesPerSecond);
// "localReadBytes" ... "remoteWriteBandwidth" (bandwidths: the effective
// limit along the meter chain, -1 unlimited).
int WorkflowApp_GetBandwidthStatistics(Dictionary *dictionary);

// Operations of the application's script class.
int WorkflowApp_IsElevated(void);
int WorkflowApp_GetStartTime(double *seconds);
int WorkflowApp_GetCurrentTime(double *seconds);
int WorkflowApp_GetRunningTime(double *seconds);
int WorkflowApp_DisableSecurity(void);
int WorkflowApp_GetSecurityEnabled(int32_t *enabled);
int WorkflowApp_GetDebugFilename(char *out, int32_t size);
int WorkflowApp_GetDebugFlags(uint32_t *flags);
int WorkflowApp_SetDebugLogging(const char *path, uint32_t flags);
int WorkflowApp_DebugPrint(const char *text);
// Non-ASCII characters to and from "&#%d;" entities; out holds
// WORKFLOWAPP_ENTITYSIZE bytes.
int WorkflowApp_EntitizeString(const char *in, char *out);
int WorkflowApp_DeentitizeString(const char *in, char *out);
// Generic credentials by target.
int WorkflowApp_GetCredential(const char *target, char *user, int32_t userSize, char *password,
                              int32_t passwordSize);
int WorkflowApp_SetCredential(const char *target, const char *user, const char *password);
int WorkflowApp_RemoveCredential(const char *target);
// Web credentials by access type (0 or 1), host and realm; a set records
// host and realm as the last target of its access type.
int WorkflowApp_GetWebCredential(int32_t accessType, const char *host, const char *realm,
                                 char *user, int32_t userSize, char *password,
                                 int32_t passwordSize);
int WorkflowApp_SetWebCredential(int32_t accessType, const char *host, const char *realm,
                                 const char *user, const char *password);
int WorkflowApp_RemoveWebCredential(int32_t accessType, const char *host, const char *realm);
// Access type 1; host and realm hold WORKFLOWAPP_CREDENTIALTEXTSIZE bytes.
int WorkflowApp_GetLastWebCredentialTarget(char *host, char *realm);
[[noreturn]] void WorkflowApp_Crash(void);
int WorkflowApp_GetInstanceId(char *out);  // CLASS_INSTANCEIDSIZE bytes

// Command line, exit code and self-removal (the host reads them at unload).
int WorkflowApp_SetCommandLine(const char *text);
int WorkflowApp_GetCommandLine(char *out, int32_t size);
int WorkflowApp_IsCommandFieldSet(const char *name);
int WorkflowApp_GetCommandFieldByName(const char *name, char *out, int32_t size);
int WorkflowApp_SetExitCode(int32_t code);
int WorkflowApp_GetExitCode(int32_t *code);
int WorkflowApp_Implode(void);
int WorkflowApp_GetImplodePath(char *out, int32_t size);
