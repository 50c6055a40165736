// Interop fuzz target: arbitrary bytes as the JSON method binding of
// Interop_Invoke, sent to the built-in notification center class, to a class
// whose dispatcher reads every argument type, and to an id nobody has; every
// reply must be one JSON object whenever there is one, and there on success.
#include <stdint.h>
#include <string.h>

#include <string>

#include "runtime/apigen.h"
#include "core/dictionary.h"
#include "core/core.h"
#include "runtime/interop-services.h"
#include "runtime/interop.h"
#include "core/memstream.h"
#include "platform/thread.h"

// Setup registers a host library that can create one class, then makes an instance of it and one
// of the notification center. Each input is sent as binding text to both and to an unknown id; for
// the first, Interop_Invoke leads to Probe_Invoke, which gets the binding as a Dictionary. All
// calls share the one Reply stream, which Check inspects after each of them. The two Process calls
// at the end give both services a turn before the next input.
static int32_t Probe_Invoke(void *, Dictionary *binding, Dictionary *result) {
    static const char label[] = "Probe";
    const char *method = NULL;
    if (!ApiGen_GetMethod(binding, label, &method))
        return 0;
    // Any other method succeeds without adding a returnValue, which covers a successful call with
    // an empty result.
    if (strcmp(method, "all") != 0)
        return 1;
    int32_t flag = 0, i32 = 0;
    int64_t i64 = 0;
    double f = 0;
    const char *s = NULL;
    // The chain stops at the first parameter that cannot be read, and the call then fails;
    // returnValue is still added, as 0.
    int read = ApiGen_GetParameterBoolean(binding, label, method, "b", &flag) &&
               ApiGen_GetParameterInt32(binding, label, method, "i", &i32) &&
               ApiGen_GetParameterInt64(binding, label, method, "l", &i64) &&
               ApiGen_GetParameterFloat64(binding, label, method, "f", &f) &&
               ApiGen_GetParameterString(binding, label, method, "s", &s);
    Dictionary_AddInt64(result, "returnValue", read ? i64 + i32 : 0, NULL);
    return read;
}

static int32_t Probe_Create(const char *className, char *, int32_t, void *, InteropPostCallback,
                            InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                            InteropProcessFunction *process, void **userContext) {
    // Another class name is refused with the output pointers untouched. The probe keeps no state,
    // so it offers no release or process function.
    if (strcmp(className, "Fuzz.Probe") != 0)
        return 0;
    *invoke = Probe_Invoke;
    *release = NULL;
    *process = NULL;
    *userContext = NULL;
    return 1;
}
static int32_t Probe_Nothing(void) {
    return 1;
}
static int32_t Probe_SetOverride(const char *, void *) {
    return 1;
}
static int32_t Probe_SetOption(const char *, const char *) {
    return 1;
}

// Stays an empty string if the instance cannot be created, and the inputs then skip the
// notification center.
static char NotificationId[INTEROP_INSTANCEIDSIZE];
static MemoryStream *Reply;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    Thread_Init();
    NotificationCenter_Init();
    Interop_Init();
    Interop_AddHostLibraries();
    // The library must be registered before the instance below is made, because Probe_Create is
    // what supplies its class.
    Interop_AddHostLibrary("probe", Probe_Nothing, Probe_Nothing, Probe_Create, Probe_SetOverride,
                           Probe_SetOption);
    char probe[INTEROP_INSTANCEIDSIZE] = "";
    Interop_NewInstance("Fuzz.Probe", probe, 0, NULL, NULL);
    Interop_NewInstance("ORB.NotificationCenter", NotificationId, 0, NULL, NULL);
    MemoryStream_Create(&Reply);
    MemoryStream_SetAutoGrow(Reply);
    return 0;
}

static void Check(const char *id, const std::string &text) {
    int ok = Interop_Invoke(id, text.c_str(), Reply);
    int32_t length = MemoryStream_GetLength(Reply);
    // A failed call may leave the reply empty, a successful one may not.
    if (ok && length == 0)
        __builtin_trap();
    if (length != 0) {
        uint8_t *data = NULL;
        MemoryStream_LockBuffer(Reply, &data);
        // The shortest object is "{}", 2 bytes. Testing the length first rejects a lone brace;
        // what lies between the braces is not parsed here.
        if (length < 2 || data[0] != '{' || data[length - 1] != '}')
            __builtin_trap();
        MemoryStream_UnlockBuffer(Reply, &data);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);  // stops at the first NUL, as a C text does
    Check("Fuzz.Probe", text);
    if (NotificationId[0] != 0)
        Check(NotificationId, text);
    Check("nobody", text);
    NotificationCenter_Process();
    Interop_Process();
    return 0;
}
