// platformscript.cpp - the "ORB.Platform" script class: error names, dates,
// opening documents, windows and processes, shortcuts, the certificate
// check, the user's language and country, free space, the idle timer and
// access checks.
#include "core/core.h"
#include "core/datetime.h"
#include "platform/dialog.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shortcut.h"
#include "platform/sysinfo.h"
#include "runtime/apigen.h"
#include "runtime/platformscript.h"

// Lets pages call system functions through one shared class without a native object. Invoke passes
// the method table to the dispatcher; the handlers here ignore the context, hand their arguments
// to the platform layer and fill one answer field. They all return 1, so a system call that failed
// shows in the answer and not as a failed script call. The only state is this pointer, NULL until
// the host installs a check and read anew at each authenticateX509 call.
static PlatformScriptCertificateCheck PlatformScriptCheck = NULL;

// Replaces whatever check was installed before; NULL takes it out again. The store has no lock and
// relies on the main-thread rule.
void PlatformScript_SetCertificateCheck(PlatformScriptCertificateCheck check) {
    PlatformScriptCheck = check;
}

static int32_t PlatformScript_TranslateError(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // The code arrives signed and the cast restores its bits: -2147024891 becomes 0x80070005. The
    // name is handed on by pointer, not copied into the answer's own area.
    answer->Text = Platform_GetErrorName((uint32_t)a[0].Int32);
    return 1;
}

static int32_t PlatformScript_TimeToRFC1123(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // For these text answers Text comes in pointing at a writable area of APIGEN_TEXTSIZE bytes;
    // the cast drops the const so the text can be written in place.
    char *area = (char *)answer->Text;
    // A failed format may leave anything in the area, so it is cut to an empty text.
    if (!Time_Format(TIME_FORMAT_RFC1123, area, APIGEN_TEXTSIZE, a[0].Float64))
        area[0] = 0;
    return 1;
}

static int32_t PlatformScript_ShellOpen(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Platform_ShellOpen(a[0].Text);
    return 1;
}

static int32_t PlatformScript_Reboot(void *, const ApiGenValue *, ApiGenValue *answer) {
    answer->Boolean = Platform_Reboot();
    return 1;
}

static int32_t PlatformScript_FindWindow(void *, const ApiGenValue *a, ApiGenValue *answer) {
    uint64_t window = 0;
    // The page learns only whether a window was found; the handle stays in the local and is
    // dropped.
    answer->Boolean = Platform_FindWindow(a[0].Text, a[1].Text, a[2].Boolean ? 1 : 0, &window);
    return 1;
}

static int32_t PlatformScript_FindProcess(void *, const ApiGenValue *a, ApiGenValue *answer) {
    uint64_t processId = 0;
    // The id is stored only when a process was found; otherwise Int64 stays as it came in.
    if (Platform_ProcessFind(a[0].Text, &processId))
        answer->Int64 = (int64_t)processId;
    return 1;
}

static int32_t PlatformScript_CreateShortcut(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // The indexes follow the row in the table below: a[2] is the icon id and a[6] the flags. Five
    // of the seven are texts, so swapping two of them would compile without a complaint.
    answer->Boolean = Platform_CreateShortcut(a[0].Text, a[1].Text, a[2].Int32, a[3].Text,
                                              a[4].Text, a[5].Text, (uint32_t)a[6].Int32);
    return 1;
}

static int32_t PlatformScript_RemoveShortcut(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // These are the two values createShortcut takes as a[3] and a[4].
    answer->Boolean = Platform_RemoveShortcut(a[0].Text, a[1].Text);
    return 1;
}

static int32_t PlatformScript_AuthenticateX509(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // With no check installed the answer is not touched, so a certificate never passes for lack of
    // one; the call itself succeeds.
    if (PlatformScriptCheck == NULL) {
        Debug_Printf("No certificate check installed (%s)\n", a[0].Text);
        return 1;
    }
    // Any nonzero result of the check becomes 1.
    answer->Boolean = PlatformScriptCheck(a[0].Text) ? 1 : 0;
    return 1;
}

static int32_t PlatformScript_GetUserLanguage(void *, const ApiGenValue *, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    // The same in-place pattern as the date: on failure the page gets an empty text.
    if (!Platform_GetUserLanguage(area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

static int32_t PlatformScript_GetUserCountry(void *, const ApiGenValue *, ApiGenValue *answer) {
    char *area = (char *)answer->Text;
    if (!Platform_GetUserCountry(area, APIGEN_TEXTSIZE))
        area[0] = 0;
    return 1;
}

static int32_t PlatformScript_ResetSystemIdleTimer(void *, const ApiGenValue *,
                                                   ApiGenValue *answer) {
    answer->Boolean = Platform_ResetSystemIdleTimer();
    return 1;
}

static int32_t PlatformScript_Access(void *, const ApiGenValue *a, ApiGenValue *answer) {
    // The permissions are a bit set that script passes as a signed number; the cast keeps the
    // bits.
    answer->Boolean = Platform_CheckAccess(a[0].Text, (uint32_t)a[1].Int32, a[2].Boolean);
    return 1;
}

// The argument order of a row is the a[] order its handler relies on, so change both together. The
// getFreeDiskSpace handler is the one shared with the file system class, declared in the header.
static const ApiGenMethod PlatformScriptMethods[] = {
    {"translateError", APIGEN_TEXT, PlatformScript_TranslateError, {{"error", APIGEN_INT32}}},
    {"timeToRFC1123", APIGEN_TEXT, PlatformScript_TimeToRFC1123, {{"date", APIGEN_FLOAT64}}},
    {"shellOpen", APIGEN_BOOLEAN, PlatformScript_ShellOpen, {{"path", APIGEN_TEXT}}},
    {"reboot", APIGEN_BOOLEAN, PlatformScript_Reboot, {}},
    {"findWindow",
     APIGEN_BOOLEAN,
     PlatformScript_FindWindow,
     {{"caption", APIGEN_TEXT}, {"className", APIGEN_TEXT}, {"searchOnlyVisible", APIGEN_BOOLEAN}}},
    {"findProcess", APIGEN_INT64, PlatformScript_FindProcess, {{"filename", APIGEN_TEXT}}},
    {"createShortcut",
     APIGEN_BOOLEAN,
     PlatformScript_CreateShortcut,
     {{"executable", APIGEN_TEXT},
      {"parameter", APIGEN_TEXT},
      {"iconId", APIGEN_INT32},
      {"location", APIGEN_TEXT},
      {"description", APIGEN_TEXT},
      {"iconLocation", APIGEN_TEXT},
      {"flags", APIGEN_INT32}}},
    {"removeShortcut",
     APIGEN_BOOLEAN,
     PlatformScript_RemoveShortcut,
     {{"location", APIGEN_TEXT}, {"description", APIGEN_TEXT}}},
    {"authenticateX509",
     APIGEN_BOOLEAN,
     PlatformScript_AuthenticateX509,
     {{"filename", APIGEN_TEXT}}},
    {"getUserLanguage", APIGEN_TEXT, PlatformScript_GetUserLanguage, {}},
    {"getUserCountry", APIGEN_TEXT, PlatformScript_GetUserCountry, {}},
    {"getFreeDiskSpace", APIGEN_INT64, PlatformScript_GetFreeDiskSpace, {{"path", APIGEN_TEXT}}},
    {"resetSystemIdleTimer", APIGEN_BOOLEAN, PlatformScript_ResetSystemIdleTimer, {}},
    {"access",
     APIGEN_BOOLEAN,
     PlatformScript_Access,
     {{"path", APIGEN_TEXT}, {"permissions", APIGEN_INT32}, {"recurse", APIGEN_BOOLEAN}}},
};

int32_t PlatformScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    // No type check of the context comes first, because this class has no object behind it. The
    // row count is computed from the array, so a new row needs no other edit.
    return ApiGen_Dispatch(
        "Platform", PlatformScriptMethods,
        (int32_t)(sizeof(PlatformScriptMethods) / sizeof(PlatformScriptMethods[0])), userContext,
        binding, result);
}

// Create and Release are both NULL and must stay a pair: nothing is made per instance, so nothing
// is given back.
const InteropClass PlatformScriptClass = {
    "ORB.Platform",             // Name
    INTEROP_CLASSLIBRARY_CORE,  // Library
    NULL,                       // Create: one shared instance, no native object
    PlatformScript_Invoke,      // Invoke
    NULL,                       // Release
    NULL,                       // Process
};
