// webgetscript.cpp - the "ORB.WebGet" script class over the redirect table.
#include "net/webgetscript.h"

#include "net/webget.h"
#include "runtime/apigen.h"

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
