// analyticsscript.cpp - the "ORB.Analytics" script class: page script sends
// analytics events as JSON texts. One shared instance; the service itself
// belongs to the workflow application.
#include "runtime/apigen.h"
#include "runtime/interopclass.h"
#include "workflow/analytics.h"

static int32_t AnalyticsScript_SendEvent(void *, const ApiGenValue *arguments,
                                         ApiGenValue *answer) {
    answer->Boolean = Analytics_SendEventJSON(arguments[0].Text, arguments[1].Text) ? 1 : 0;
    return 1;
}

static const ApiGenMethod AnalyticsScriptMethods[] = {
    {"sendEvent",
     APIGEN_BOOLEAN,
     AnalyticsScript_SendEvent,
     {{"eventName", APIGEN_TEXT}, {"info", APIGEN_TEXT}}},
};

int32_t AnalyticsScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    return ApiGen_Dispatch(
        "Analytics", AnalyticsScriptMethods,
        (int32_t)(sizeof AnalyticsScriptMethods / sizeof AnalyticsScriptMethods[0]), userContext,
        binding, result);
}

static const InteropClass AnalyticsScriptClass = {
    "ORB.Analytics",            // Name
    INTEROP_CLASSLIBRARY_CORE,  // Library: a built-in class, after "ORB.NotificationCenter"
    NULL,                       // Create: one shared instance, no native object
    AnalyticsScript_Invoke,     // Invoke
    NULL,                       // Release
    NULL,                       // Process
};

int AnalyticsScript_Register(void) {
    return Interop_RegisterClass(&AnalyticsScriptClass);
}

int AnalyticsScript_Unregister(void) {
    return Interop_UnregisterClass(&AnalyticsScriptClass);
}
