// workflowapp-services.cpp - what the application's script class offers
// beyond configuration: times, exit code, security switch, command line,
// debug logging, entities, credentials, self-removal and the crash path.
#include "core/cmdline.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/utf16.h"
#include "platform/credential.h"
#include "platform/filequery.h"
#include "platform/platform.h"
#include "security/auth.h"
#include "workflow/workflowapp-private.h"

// Each service here answers a caller by first asking WorkflowApp_Get for the live application and
// giving 0 when there is none, then either reads or writes that object's text fields or hands the
// work to the core, platform or authentication layer. Times, command line, last web credential
// target and removal path live in the application object; exit code, debug flags and stored
// credentials live behind the calls. Output is set to zero or an empty string before most lookups,
// so a failed call leaves a defined result. The return value tells success, except here, where 0
// also means not elevated.
int WorkflowApp_IsElevated(void) {
    uint32_t elevated = 0;
    if (WorkflowApp_Get() == NULL || !Platform_IsElevated(&elevated))
        return 0;
    return elevated != 0;
}

int WorkflowApp_GetStartTime(double *seconds) {
    CLASS_CHECK_OUT(seconds);
    WorkflowApp *app = WorkflowApp_Get();
    *seconds = app != NULL ? app->StartTime : 0;
    return app != NULL;
}

int WorkflowApp_GetCurrentTime(double *seconds) {
    CLASS_CHECK_OUT(seconds);
    *seconds = 0;
    if (WorkflowApp_Get() == NULL)
        return 0;
    *seconds = Time_GetTickSeconds();
    return 1;
}

// Both readings come from the same tick clock, so the difference is elapsed seconds: a start at
// 100.5 and a tick of 130.75 give 30.25. Without an application the result is 0 and the call
// fails.
int WorkflowApp_GetRunningTime(double *seconds) {
    CLASS_CHECK_OUT(seconds);
    WorkflowApp *app = WorkflowApp_Get();
    *seconds = app != NULL ? Time_GetTickSeconds() - app->StartTime : 0;
    return app != NULL;
}

int WorkflowApp_SetExitCode(int32_t code) {
    if (WorkflowApp_Get() == NULL)
        return 0;
    return Core_SetExitCode(code);
}

int WorkflowApp_GetExitCode(int32_t *code) {
    CLASS_CHECK_OUT(code);
    *code = 0;
    if (WorkflowApp_Get() == NULL)
        return 0;
    *code = Core_GetExitCode();
    return 1;
}

// No service here turns the switch on again; WorkflowApp_GetSecurityEnabled reads the state back
// from the authentication layer, not from the application object.
int WorkflowApp_DisableSecurity(void) {
    if (WorkflowApp_Get() == NULL)
        return 0;
    return Authenticate_Disable();
}

int WorkflowApp_GetSecurityEnabled(int32_t *enabled) {
    CLASS_CHECK_OUT(enabled);
    *enabled = 0;
    if (WorkflowApp_Get() == NULL)
        return 0;
    *enabled = Authenticate_Enabled();
    return 1;
}

// ---------------------------------------------------------------------------
// Command line

int WorkflowApp_SetCommandLine(const char *text) {
    CLASS_CHECK_POINTER(text);
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    // This replaces the text that the command field lookups below parse on each call, so they see
    // the new line at once. The Worker flag was decided at creation and is not derived again.
    String_Copy(app->CommandLine, text, sizeof(app->CommandLine));
    return 1;
}

int WorkflowApp_GetCommandLine(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    if (size > 0)
        out[0] = 0;
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL || size < 1)
        return 0;
    String_Copy(out, app->CommandLine, size);
    return 1;
}

// A field counts as set in two forms: as a plain option, or as an option from which a value can be
// read.
int WorkflowApp_IsCommandFieldSet(const char *name) {
    CLASS_CHECK_POINTER(name);
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    // The value read into this small buffer is dropped; only the lookup's return counts.
    char value[8];
    return CmdLine_HasOption(app->CommandLine, name) ||
           CmdLine_GetOptionValue(app->CommandLine, name, value, sizeof(value));
}

int WorkflowApp_GetCommandFieldByName(const char *name, char *out, int32_t size) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(out);
    if (size > 0)
        out[0] = 0;
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL || size < 1)
        return 0;
    // The size is only ever lowered here, so a caller with a larger buffer still gets at most
    // WORKFLOWAPP_COMMANDFIELDSIZE bytes, terminator included.
    if (size > WORKFLOWAPP_COMMANDFIELDSIZE)
        size = WORKFLOWAPP_COMMANDFIELDSIZE;
    return CmdLine_GetOptionValue(app->CommandLine, name, out, size);
}

// ---------------------------------------------------------------------------
// Debug logging and entities

int WorkflowApp_GetDebugFilename(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    if (size > 0)
        out[0] = 0;
    if (WorkflowApp_Get() == NULL || size < 1)
        return 0;
    // The path query also delivers flags, which are dropped; WorkflowApp_GetDebugFlags is the
    // service for them.
    uint32_t flags = 0;
    return Debug_GetLogPath(out, size, &flags);
}

int WorkflowApp_GetDebugFlags(uint32_t *flags) {
    CLASS_CHECK_OUT(flags);
    *flags = 0;
    if (WorkflowApp_Get() == NULL)
        return 0;
    *flags = Debug_Flags();
    return 1;
}

int WorkflowApp_SetDebugLogging(const char *path, uint32_t flags) {
    if (WorkflowApp_Get() == NULL)
        return 0;
    // Per-thread or per-process logs without appending are fatal in the
    // core: a page must not be able to end the process that way.
    if ((flags & (DEBUG_PERTHREAD | DEBUG_PERPROCESS)) != 0)
        flags |= DEBUG_APPEND;
    // A path of exactly CORE_PATHSIZE characters is refused too, because the terminator needs one
    // more byte. The refusal comes before Debug_SetFlags, so the logging in force stays as it was.
    if (path != NULL && String_Length(path) >= CORE_PATHSIZE)
        return 0;
    // An empty path is passed on as NULL, so script callers can leave the path out either way.
    return Debug_SetFlags(path != NULL && path[0] != 0 ? path : NULL, flags);
}

int WorkflowApp_DebugPrint(const char *text) {
    CLASS_CHECK_POINTER(text);
    if (WorkflowApp_Get() == NULL)
        return 0;
    // The text goes in as an argument and not as the format, so a percent sign in it is printed
    // literally.
    return Debug_Printf("%s", text);
}

// There is no size parameter, so the caller's buffer must have room for the text after its
// characters have grown into entities. The input must be a separate buffer, since the output is
// emptied before the input is read.
int WorkflowApp_EntitizeString(const char *in, char *out) {
    CLASS_CHECK_POINTER(in);
    CLASS_CHECK_POINTER(out);
    out[0] = 0;
    if (WorkflowApp_Get() == NULL)
        return 0;
    return StringUtf16_EncodeNumericEntitiesUtf8(in, out);
}

// The caller must provide WORKFLOWAPP_ENTITYSIZE bytes, the bound given to the decoder. As with
// encoding, input and output must not be the same buffer.
int WorkflowApp_DeentitizeString(const char *in, char *out) {
    CLASS_CHECK_POINTER(in);
    CLASS_CHECK_POINTER(out);
    out[0] = 0;
    if (WorkflowApp_Get() == NULL)
        return 0;
    return StringUtf16_DecodeNumericEntitiesUtf8(in, out, WORKFLOWAPP_ENTITYSIZE);
}

// ---------------------------------------------------------------------------
// Credentials

int WorkflowApp_GetCredential(const char *target, char *user, int32_t userSize, char *password,
                              int32_t passwordSize) {
    CLASS_CHECK_POINTER(target);
    if (WorkflowApp_Get() == NULL)
        return 0;
    return Platform_ReadCredential(target, user, userSize, password, passwordSize);
}

int WorkflowApp_SetCredential(const char *target, const char *user, const char *password) {
    CLASS_CHECK_POINTER(target);
    CLASS_CHECK_POINTER(user);
    CLASS_CHECK_POINTER(password);
    if (WorkflowApp_Get() == NULL)
        return 0;
    return Platform_WriteCredential(target, user, password);
}

int WorkflowApp_RemoveCredential(const char *target) {
    CLASS_CHECK_POINTER(target);
    if (WorkflowApp_Get() == NULL)
        return 0;
    // Removal is a write with neither user nor password.
    return Platform_WriteCredential(target, NULL, NULL);
}

int WorkflowApp_GetWebCredential(int32_t accessType, const char *host, const char *realm,
                                 char *user, int32_t userSize, char *password,
                                 int32_t passwordSize) {
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    if (WorkflowApp_Get() == NULL || accessType < 0 || accessType > 1)
        return 0;
    return Platform_GetCredential((uint32_t)accessType, host, realm, user, userSize, password,
                                  passwordSize);
}

int WorkflowApp_SetWebCredential(int32_t accessType, const char *host, const char *realm,
                                 const char *user, const char *password) {
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    CLASS_CHECK_POINTER(user);
    CLASS_CHECK_POINTER(password);
    WorkflowApp *app = WorkflowApp_Get();
    // The access type indexes the two-entry arrays below, so anything but 0 and 1 must be turned
    // away before the copies.
    if (app == NULL || accessType < 0 || accessType > 1)
        return 0;
    // The target is recorded before the platform call and stays recorded if that call fails. User
    // and password are not kept in the application object.
    String_Copy(app->WebCredentialHost[accessType], host, WORKFLOWAPP_CREDENTIALTEXTSIZE);
    String_Copy(app->WebCredentialRealm[accessType], realm, WORKFLOWAPP_CREDENTIALTEXTSIZE);
    return Platform_SetCredential((uint32_t)accessType, host, realm, user, password);
}

int WorkflowApp_RemoveWebCredential(int32_t accessType, const char *host, const char *realm) {
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    if (WorkflowApp_Get() == NULL || accessType < 0 || accessType > 1)
        return 0;
    return Platform_SetCredential((uint32_t)accessType, host, realm, NULL, NULL);
}

// This reads the entry of access type 1 only; a target set with type 0 does not show up here. Both
// buffers must hold WORKFLOWAPP_CREDENTIALTEXTSIZE bytes.
int WorkflowApp_GetLastWebCredentialTarget(char *host, char *realm) {
    CLASS_CHECK_POINTER(host);
    CLASS_CHECK_POINTER(realm);
    host[0] = realm[0] = 0;
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    String_Copy(host, app->WebCredentialHost[1], WORKFLOWAPP_CREDENTIALTEXTSIZE);
    String_Copy(realm, app->WebCredentialRealm[1], WORKFLOWAPP_CREDENTIALTEXTSIZE);
    return 1;
}

// ---------------------------------------------------------------------------
// Self-removal and the crash path

int WorkflowApp_Implode(void) {
    // This only records the module's path, and only if the file exists; a failure leaves an
    // earlier recorded path unchanged.
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL)
        return 0;
    char path[WORKFLOWAPP_IMPLODEPATHSIZE];
    if (!Platform_GetModuleFileName(0, path, sizeof(path)) || !File_Exists(path))
        return 0;
    String_Copy(app->ImplodePath, path, sizeof(app->ImplodePath));
    return 1;
}

int WorkflowApp_GetImplodePath(char *out, int32_t size) {
    CLASS_CHECK_POINTER(out);
    if (size > 0)
        out[0] = 0;
    WorkflowApp *app = WorkflowApp_Get();
    if (app == NULL || size < 1)
        return 0;
    String_Copy(out, app->ImplodePath, size);
    // Success means only that the application exists, so a caller must look at the text to learn
    // whether a path was recorded.
    return 1;
}

void WorkflowApp_Crash(void) {
    // The location is set first so that it is already on record when the abort runs.
    Debug_SetLocation(__FILE__, __LINE__);
    Debug_Abort("Crashing");
}
