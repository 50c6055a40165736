// processscript.cpp - the "ORB.Process" script class: each script instance owns
// a Process, stepped on every tick so that its launch moves on and its
// Start, Ready and Complete notifications reach the page.
#include "core/core.h"
#include "platform/process.h"
#include "runtime/apigen.h"
#include "runtime/platformscript.h"

// Gives page scripts a Process to configure, launch and query. Creation makes the Process and
// hands it over as the user context, which comes back as an untyped pointer in each later call. A
// script call enters through the invoke function, which checks that pointer and lets the
// dispatcher find the method's row in the table; the row's handler casts the context, reads its
// arguments and fills in the answer. Handlers return 1 whatever the Process call reports, so a
// refused setting or launch shows in the Boolean answer. Progress after a launch depends on the
// separate per-tick step.
int32_t ProcessScript_Create(const char *, char *instanceId, int32_t instanceIdSize, void *,
                             InteropPostCallback, void **userContext) {
    // The out pointer is checked before the Process exists, because it is the only place where the
    // new object is handed over.
    CLASS_CHECK_OUT(userContext);
    Process *process = NULL;
    if (!Process_Create(&process))
        return 0;
    // The id is optional: with no buffer, or a size of zero or less, the instance is still created
    // and only the copy is left out.
    if (instanceId != NULL && instanceIdSize > 0)
        Class_CopyInstanceId(process, instanceId, instanceIdSize);
    *userContext = process;
    // From here the user context holds the instance's reference, which the Release entry of the
    // class record gives up.
    return 1;
}

// The step's own result is passed back unchanged, unlike in the script handlers below, which put
// results in the answer.
int32_t ProcessScript_Process(void *userContext) {
    return Process_Process((Process *)userContext);
}

// A getter and a setter for each text option.
#define PROCESSSCRIPT_TEXT(Name)                                                            \
    static int32_t ProcessScript_Get##Name(void *c, const ApiGenValue *, ApiGenValue *r) {  \
        const char *text = NULL;                                                            \
        if (Process_Get##Name((Process *)c, &text) && text != NULL)                         \
            r->Text = text;                                                                 \
        return 1;                                                                           \
    }                                                                                       \
    static int32_t ProcessScript_Set##Name(void *c, const ApiGenValue *a, ApiGenValue *r) { \
        r->Boolean = Process_Set##Name((Process *)c, a[0].Text);                            \
        return 1;                                                                           \
    }
// Each use defines a static getter and setter whose names are pasted from the argument, so the
// argument must match both the Process functions and the names in the table below. A text getter
// leaves the answer untouched when the call fails or yields NULL; a setter answers with the result
// of the Process call.
PROCESSSCRIPT_TEXT(ApplicationName)
PROCESSSCRIPT_TEXT(Arguments)
PROCESSSCRIPT_TEXT(WorkingDirectory)
PROCESSSCRIPT_TEXT(SHA1)
PROCESSSCRIPT_TEXT(SHA1Target)
PROCESSSCRIPT_TEXT(AuthenticateTarget)

// The same for the number options, read into and answered from field.
#define PROCESSSCRIPT_NUMBER(Name, field)                                                   \
    static int32_t ProcessScript_Get##Name(void *c, const ApiGenValue *, ApiGenValue *r) {  \
        Process_Get##Name((Process *)c, &r->field);                                         \
        return 1;                                                                           \
    }                                                                                       \
    static int32_t ProcessScript_Set##Name(void *c, const ApiGenValue *a, ApiGenValue *r) { \
        r->Boolean = Process_Set##Name((Process *)c, a[0].field);                           \
        return 1;                                                                           \
    }
PROCESSSCRIPT_NUMBER(ShowWindow, Boolean)
PROCESSSCRIPT_NUMBER(ElevationRights, Int32)
PROCESSSCRIPT_NUMBER(AuthenticateType, Int32)

static int32_t ProcessScript_GetShortApplicationName(void *c, const ApiGenValue *, ApiGenValue *r) {
    // The answer's area holds APIGEN_TEXTSIZE bytes, as the short name needs.
    Process_GetShortApplicationName((Process *)c, (char *)r->Text);
    // The result of the call is not looked at, so the script receives whatever the answer area
    // holds afterwards.
    return 1;
}

static int32_t ProcessScript_GetRunningTime(void *c, const ApiGenValue *, ApiGenValue *r) {
    // Written straight into the Float64 member, which is the one the getRunningTime row declares
    // as its answer.
    Process_GetRunningTime((Process *)c, &r->Float64);
    return 1;
}

static int32_t ProcessScript_GetId(void *c, const ApiGenValue *, ApiGenValue *r) {
    // A local is needed because Process_GetId writes an unsigned value while the script answer is
    // a signed one. It starts at zero, so the answer is 0 if the call writes nothing.
    uint32_t id = 0;
    Process_GetId((Process *)c, &id);
    r->Int32 = (int32_t)id;
    return 1;
}

// Takes no arguments: the launch uses what the setters stored on this Process earlier, so a script
// calls those first.
static int32_t ProcessScript_Launch(void *c, const ApiGenValue *, ApiGenValue *r) {
    r->Boolean = Process_Launch((Process *)c);
    return 1;
}

// Each row gives the script name, answer type, handler and parameters. The types must agree with
// the union-like members the handler touches: setShowWindow declares a Boolean parameter and reads
// a[0].Boolean, while getElevationRights declares an Int32 answer and writes r->Int32.
static const ApiGenMethod ProcessScriptMethods[] = {
    {"getApplicationName", APIGEN_TEXT, ProcessScript_GetApplicationName, {}},
    {"setApplicationName",
     APIGEN_BOOLEAN,
     ProcessScript_SetApplicationName,
     {{"applicationName", APIGEN_TEXT}}},
    {"getShortApplicationName", APIGEN_TEXT, ProcessScript_GetShortApplicationName, {}},
    {"getRunningTime", APIGEN_FLOAT64, ProcessScript_GetRunningTime, {}},
    {"getId", APIGEN_INT32, ProcessScript_GetId, {}},
    {"getArguments", APIGEN_TEXT, ProcessScript_GetArguments, {}},
    {"setArguments", APIGEN_BOOLEAN, ProcessScript_SetArguments, {{"arguments", APIGEN_TEXT}}},
    {"getWorkingDirectory", APIGEN_TEXT, ProcessScript_GetWorkingDirectory, {}},
    {"setWorkingDirectory",
     APIGEN_BOOLEAN,
     ProcessScript_SetWorkingDirectory,
     {{"workingDirectory", APIGEN_TEXT}}},
    {"getShowWindow", APIGEN_BOOLEAN, ProcessScript_GetShowWindow, {}},
    {"setShowWindow",
     APIGEN_BOOLEAN,
     ProcessScript_SetShowWindow,
     {{"showWindow", APIGEN_BOOLEAN}}},
    {"getElevationRights", APIGEN_INT32, ProcessScript_GetElevationRights, {}},
    {"setElevationRights",
     APIGEN_BOOLEAN,
     ProcessScript_SetElevationRights,
     {{"elevationRights", APIGEN_INT32}}},
    {"getSHA1", APIGEN_TEXT, ProcessScript_GetSHA1, {}},
    {"setSHA1", APIGEN_BOOLEAN, ProcessScript_SetSHA1, {{"sHA1", APIGEN_TEXT}}},
    {"getSHA1Target", APIGEN_TEXT, ProcessScript_GetSHA1Target, {}},
    {"setSHA1Target", APIGEN_BOOLEAN, ProcessScript_SetSHA1Target, {{"sHA1Target", APIGEN_TEXT}}},
    {"getAuthenticateType", APIGEN_INT32, ProcessScript_GetAuthenticateType, {}},
    {"setAuthenticateType",
     APIGEN_BOOLEAN,
     ProcessScript_SetAuthenticateType,
     {{"authenticateType", APIGEN_INT32}}},
    {"getAuthenticateTarget", APIGEN_TEXT, ProcessScript_GetAuthenticateTarget, {}},
    {"setAuthenticateTarget",
     APIGEN_BOOLEAN,
     ProcessScript_SetAuthenticateTarget,
     {{"authenticateTarget", APIGEN_TEXT}}},
    {"launch", APIGEN_BOOLEAN, ProcessScript_Launch, {}},
};

int32_t ProcessScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    // This is the one check of the context on the script path; the handlers cast it to Process
    // without looking again.
    CLASS_CHECK(userContext, PROCESS_MAGIC);
    // The row count is computed from the array, so a new row is picked up without a second edit.
    return ApiGen_Dispatch(
        "Process", ProcessScriptMethods,
        (int32_t)(sizeof(ProcessScriptMethods) / sizeof(ProcessScriptMethods[0])), userContext,
        binding, result);
}

// The entries are matched by position, so their order must follow the fields of InteropClass.
const InteropClass ProcessScriptClass = {
    "ORB.Process",              // Name
    INTEROP_CLASSLIBRARY_CORE,  // Library
    ProcessScript_Create,       // Create: the instance's own Process
    ProcessScript_Invoke,       // Invoke
    Class_ReleaseCallback,      // Release: the instance's reference
    ProcessScript_Process,      // Process: one step per tick
};
