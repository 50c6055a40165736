// webgetscript.cpp - the "ORB.WebGet" script class over the redirect table,
// and the HTTP client's host functions for plug-in libraries.
#include "net/webgetscript.h"

#include "net/webget.h"
#include "runtime/apigen.h"
#include "runtime/interop.h"

// Arguments by position in each method's row below.
enum { ADD_TYPE, ADD_KEY, ADD_VALUE };
enum { REMOVE_KEY };

static int32_t WebGetScript_RedirectAdd(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WebGet_RedirectAdd(a[ADD_TYPE].Int32, a[ADD_KEY].Text, a[ADD_VALUE].Text);
    return 1;
}

static int32_t WebGetScript_RedirectRemove(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = WebGet_RedirectRemove(a[REMOVE_KEY].Text);
    return 1;
}

static int32_t WebGetScript_RedirectClearAll(void *, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = WebGet_RedirectClearAll();
    return 1;
}

static const ApiGenMethod WebGetScriptMethods[] = {
    {"redirectAdd",
     APIGEN_BOOLEAN,
     WebGetScript_RedirectAdd,
     {{"type", APIGEN_INT32}, {"key", APIGEN_TEXT}, {"value", APIGEN_TEXT}}},
    {"redirectRemove", APIGEN_BOOLEAN, WebGetScript_RedirectRemove, {{"key", APIGEN_TEXT}}},
    {"redirectClearAll", APIGEN_BOOLEAN, WebGetScript_RedirectClearAll, {}},
};

int32_t WebGetScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    return ApiGen_Dispatch("WebGet", WebGetScriptMethods,
                           (int32_t)(sizeof(WebGetScriptMethods) / sizeof(WebGetScriptMethods[0])),
                           userContext, binding, result);
}

const InteropClass WebGetScriptClass = {
    "ORB.WebGet",               // Name
    INTEROP_CLASSLIBRARY_CORE,  // Library
    NULL,                       // Create: one shared instance, no native object
    WebGetScript_Invoke,        // Invoke
    NULL,                       // Release
    NULL,                       // Process
};

// What plug-in libraries reach of the HTTP client through the interop
// manager's host functions.
static const InteropWebGetFunctions WebGetScriptHostFunctions = {
    WebGet_RedirectAdd,       // RedirectAdd
    WebGet_RedirectRemove,    // RedirectRemove
    WebGet_Redirect,          // Redirect
    WebGet_RedirectClearAll,  // RedirectClearAll
    WebGet_Authorize,         // Authorize
    WebGet_ErrorFilter,       // ErrorFilter
};

int WebGetScript_Register(void) {
    if (!Interop_RegisterWebGetFunctions(&WebGetScriptHostFunctions))
        return 0;
    if (!Interop_RegisterClass(&WebGetScriptClass)) {
        Interop_UnregisterWebGetFunctions(&WebGetScriptHostFunctions);
        return 0;
    }
    return 1;
}

int WebGetScript_Unregister(void) {
    Interop_UnregisterClass(&WebGetScriptClass);
    Interop_UnregisterWebGetFunctions(&WebGetScriptHostFunctions);
    return 1;
}
