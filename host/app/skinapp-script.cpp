// skinapp-script.cpp - the script class "ORB.SkinApp" over the singleton,
// and the host's class library in the interop manager's host slot.
#include "app/httprequest.h"
#include "app/localization.h"
#include "app/skinapp-private.h"
#include "app/skinwindowscript.h"
#include "app/textfile.h"
#include "core/text.h"
#include "runtime/apigen.h"
#include "runtime/interopclass.h"

// Offers the skin application to script as a table of named methods. A call enters at
// SkinAppScript_Invoke, which gives the table to ApiGen_Dispatch; a handler takes its arguments by
// position, calls into the application or localization code and leaves the result in the answer
// field its row declares. Handlers keep no state and ignore the context, since the values belong
// to the one application. They return 1 in every case, so a refused setting shows only in the
// Boolean answer. Host_LoadClassLibrary registers the class with the host's others, and
// Host_UnloadClassLibrary takes them back.
static int32_t SkinAppScript_GetLanguage(void *context, const ApiGenValue *arguments,
                                         ApiGenValue *answer) {
    (void)context;
    (void)arguments;
    Localization_GetLanguage((char *)answer->Text, APIGEN_TEXTSIZE);
    return 1;
}

static int32_t SkinAppScript_SetLanguage(void *context, const ApiGenValue *arguments,
                                         ApiGenValue *answer) {
    (void)context;
    // The setter's verdict goes to the script as the answer; the language text is passed on
    // unchecked, so what counts as valid is decided in Localization_SetLanguage.
    answer->Boolean = Localization_SetLanguage(arguments[0].Text);
    return 1;
}

static int32_t SkinAppScript_GetCountry(void *context, const ApiGenValue *arguments,
                                        ApiGenValue *answer) {
    (void)context;
    (void)arguments;
    // The text is written straight into the answer's own buffer, hence the cast and the size
    // limit; no pointer to localization data leaves this handler.
    Localization_GetCountry((char *)answer->Text, APIGEN_TEXTSIZE);
    return 1;
}

static int32_t SkinAppScript_SetCountry(void *context, const ApiGenValue *arguments,
                                        ApiGenValue *answer) {
    (void)context;
    answer->Boolean = Localization_SetCountry(arguments[0].Text);
    return 1;
}

static int32_t SkinAppScript_GetLogExpirationDays(void *context, const ApiGenValue *arguments,
                                                  ApiGenValue *answer) {
    (void)context;
    (void)arguments;
    // The row for this method must declare APIGEN_INT32, because only the Int32 field is filled
    // here.
    answer->Int32 = SkinApp_GetLogExpirationDays();
    return 1;
}

static int32_t SkinAppScript_SetLogExpirationDays(void *context, const ApiGenValue *arguments,
                                                  ApiGenValue *answer) {
    (void)context;
    // No range check happens here: a zero or negative number of days reaches
    // SkinApp_SetLogExpirationDays as it came, and that call's result is the answer.
    answer->Boolean = SkinApp_SetLogExpirationDays(arguments[0].Int32);
    return 1;
}

static int32_t SkinAppScript_GetRemoveLocalStorage(void *context, const ApiGenValue *arguments,
                                                   ApiGenValue *answer) {
    (void)context;
    (void)arguments;
    answer->Boolean = SkinApp_GetRemoveLocalStorage();
    return 1;
}

static int32_t SkinAppScript_SetRemoveLocalStorage(void *context, const ApiGenValue *arguments,
                                                   ApiGenValue *answer) {
    (void)context;
    // Two Booleans with different meanings meet here: the argument is the new setting, the answer
    // is whether the call took it. Setting false can therefore still answer true.
    answer->Boolean = SkinApp_SetRemoveLocalStorage(arguments[0].Boolean);
    return 1;
}

static int32_t SkinAppScript_GetRestart(void *context, const ApiGenValue *arguments,
                                        ApiGenValue *answer) {
    (void)context;
    (void)arguments;
    answer->Boolean = SkinApp_GetRestart();
    return 1;
}

static int32_t SkinAppScript_SetRestart(void *context, const ApiGenValue *arguments,
                                        ApiGenValue *answer) {
    (void)context;
    // Hands the flag to the application and returns at once; no restart is begun in this handler.
    answer->Boolean = SkinApp_SetRestart(arguments[0].Boolean);
    return 1;
}

static int32_t SkinAppScript_GetRestartElevated(void *context, const ApiGenValue *arguments,
                                                ApiGenValue *answer) {
    (void)context;
    (void)arguments;
    answer->Boolean = SkinApp_GetRestartElevated();
    return 1;
}

static int32_t SkinAppScript_SetRestartElevated(void *context, const ApiGenValue *arguments,
                                                ApiGenValue *answer) {
    (void)context;
    // Separate from setRestart: this handler makes only the one call and does not itself set the
    // plain restart flag.
    answer->Boolean = SkinApp_SetRestartElevated(arguments[0].Boolean);
    return 1;
}

static int32_t SkinAppScript_LocalizeString(void *context, const ApiGenValue *arguments,
                                            ApiGenValue *answer) {
    (void)context;
    char *text = (char *)answer->Text;
    // Localize works in place, so the argument is first copied into the answer buffer and the
    // caller's text stays as it was. Both calls must use the same size, and it must not exceed the
    // room in the answer's text.
    String_Copy(text, arguments[0].Text, SKINAPP_LOCALIZESIZE);
    Localize(text, SKINAPP_LOCALIZESIZE);
    return 1;
}

static int32_t SkinAppScript_OpenWindow(void *context, const ApiGenValue *arguments,
                                        ApiGenValue *answer) {
    (void)context;
    // The script gets text back and no success flag: the window's instance id, written by
    // SkinApp_OpenWindow within SKINAPP_INSTANCEIDSIZE bytes of the answer buffer.
    SkinApp_OpenWindow(arguments[0].Text, (char *)answer->Text, SKINAPP_INSTANCEIDSIZE);
    return 1;
}

static int32_t SkinAppScript_CloseAllWindows(void *context, const ApiGenValue *arguments,
                                             ApiGenValue *answer) {
    (void)context;
    (void)arguments;
    // The answer is the result of the request; the handler does not wait for windows to close, so
    // script should not read it as proof that they are gone.
    answer->Boolean = SkinApp_RequestCloseAllWindows();
    return 1;
}

// Each row gives the script name, the answer type, the handler and the arguments in the order of
// their index; {} means none. The types must match the fields the handler uses:
// setLogExpirationDays declares an APIGEN_INT32 argument and reads arguments[0].Int32, and
// declares APIGEN_BOOLEAN and fills answer->Boolean. A mismatch would compile, since the compiler
// cannot relate the two.
static const ApiGenMethod SkinAppScriptMethods[] = {
    {"getLanguage", APIGEN_TEXT, SkinAppScript_GetLanguage, {}},
    {"setLanguage", APIGEN_BOOLEAN, SkinAppScript_SetLanguage, {{"language", APIGEN_TEXT}}},
    {"getCountry", APIGEN_TEXT, SkinAppScript_GetCountry, {}},
    {"setCountry", APIGEN_BOOLEAN, SkinAppScript_SetCountry, {{"country", APIGEN_TEXT}}},
    {"getLogExpirationDays", APIGEN_INT32, SkinAppScript_GetLogExpirationDays, {}},
    {"setLogExpirationDays",
     APIGEN_BOOLEAN,
     SkinAppScript_SetLogExpirationDays,
     {{"logExpirationDays", APIGEN_INT32}}},
    {"getRemoveLocalStorage", APIGEN_BOOLEAN, SkinAppScript_GetRemoveLocalStorage, {}},
    {"setRemoveLocalStorage",
     APIGEN_BOOLEAN,
     SkinAppScript_SetRemoveLocalStorage,
     {{"removeLocalStorage", APIGEN_BOOLEAN}}},
    {"getRestart", APIGEN_BOOLEAN, SkinAppScript_GetRestart, {}},
    {"setRestart", APIGEN_BOOLEAN, SkinAppScript_SetRestart, {{"restart", APIGEN_BOOLEAN}}},
    {"getRestartElevated", APIGEN_BOOLEAN, SkinAppScript_GetRestartElevated, {}},
    {"setRestartElevated",
     APIGEN_BOOLEAN,
     SkinAppScript_SetRestartElevated,
     {{"restartElevated", APIGEN_BOOLEAN}}},
    {"localizeString", APIGEN_TEXT, SkinAppScript_LocalizeString, {{"expand", APIGEN_TEXT}}},
    {"openWindow", APIGEN_TEXT, SkinAppScript_OpenWindow, {{"windowConfigUrl", APIGEN_TEXT}}},
    {"closeAllWindows", APIGEN_BOOLEAN, SkinAppScript_CloseAllWindows, {}},
};

// The row count is worked out from the table, 15 at present, so a new method needs only its
// handler and its row. The context is passed through although the handlers here do not use it.
int32_t SkinAppScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    return ApiGen_Dispatch("SkinApp", SkinAppScriptMethods,
                           (int32_t)(sizeof SkinAppScriptMethods / sizeof SkinAppScriptMethods[0]),
                           userContext, binding, result);
}

// The singleton: no native object of its own per instance.
static const InteropClass SkinAppScriptClass = {
    "ORB.SkinApp",
    INTEROP_CLASSLIBRARY_HOST,
    NULL,                  // Create: the one application
    SkinAppScript_Invoke,  // Invoke
    NULL,                  // Release
    NULL,                  // Process
};

// The host's other classes ("ORB.SkinFileExtract", and the window, text
// file and HTTP request classes as they come) register their own records
// from their start-up rows, as does the "SkinFileExtract" task type, which
// every workflow then finds without a per-workflow handler.
int32_t Host_LoadClassLibrary(void) {
    // The record is static, so its address stays valid while the class is registered. The results
    // of these registrations are not looked at, and the function answers 1 regardless.
    Interop_RegisterClass(&SkinAppScriptClass);
    SkinWindowScript_Register();  // "ORB.SkinWindow": the page's own window
    // Per-instance classes of the host's own.
    TextFile_RegisterClasses();
    HttpRequest_RegisterClass();
    return 1;
}

// Undoes the four registrations of Host_LoadClassLibrary, the per-instance classes first. A class
// added there needs its counterpart here.
int32_t Host_UnloadClassLibrary(void) {
    HttpRequest_UnregisterClass();
    TextFile_UnregisterClasses();
    Interop_UnregisterClass(&SkinAppScriptClass);
    SkinWindowScript_Unregister();
    return 1;
}

// Fixes the library to INTEROP_CLASSLIBRARY_HOST, the one named in SkinAppScriptClass, so callers
// give only a class name. The remaining arguments and the result pass through unchanged.
int32_t Host_CreateClassInstance(const char *className, char *instanceId, int32_t instanceIdSize,
                                 void *creationContext, InteropPostCallback postCallback,
                                 InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                 InteropProcessFunction *process, void **userContext) {
    return Interop_CreateClassInstance(INTEROP_CLASSLIBRARY_HOST, className, instanceId,
                                       instanceIdSize, creationContext, postCallback, invoke,
                                       release, process, userContext);
}
