// notificationscript.cpp - the "ORB.NotificationCenter" script class: each
// script instance is the page's binding to the notification center, through
// which it fires notifications and observes them.
#include "runtime/notificationscript.h"

#include <string.h>

#include "core/core.h"
#include "runtime/apigen.h"
#include "runtime/notification.h"

// Bridges page calls to the process-wide notification center. Creating a script instance makes a
// center binding from the page's context and post callback and hands it back as the user context;
// later deliveries go from the center through that binding, not through the dispatcher. Invoke
// reads the method name, then the parameters in turn, and calls the center only when all were
// read. One helper then keeps two results apart: the returnValue the page sees and the success of
// the call itself.
static int32_t NotificationCenterScript_Create(const char *, char *instanceId,
                                               int32_t instanceIdSize, void *creationContext,
                                               InteropPostCallback postCallback,
                                               void **userContext) {
    NotificationCenterScriptInstance *script = NULL;
    if (!NotificationCenter_CreateScriptInstance(&script) || script == NULL)
        return 0;
    NotificationCenter_BindScriptInstance(script, creationContext, postCallback);
    Class_CopyInstanceId(script, instanceId, instanceIdSize);
    *userContext = script;
    return 1;
}

// The page's answer and the call's status are separate. A fire whose info does not parse has
// answer 0 and read 1: returnValue is false and the call succeeds. A fire whose sender cannot be
// read has read 0: returnValue is false and the call fails too.
static int32_t NotificationCenterScript_Reply(Dictionary *result, int32_t answer, int read) {
    Dictionary_AddBoolean(result, "returnValue", answer != 0 ? 1 : 0, NULL);
    return read ? 1 : 0;
}

// Compares the method name exactly, case included, and every matching branch returns. The locals
// start as NULL and 0 and are filled only by the branch that matched.
int32_t NotificationCenterScript_Invoke(void *userContext, Dictionary *binding,
                                        Dictionary *result) {
    (void)userContext;  // the page's script object; deliveries go through its binding
    static const char label[] = "NotificationCenter";
    const char *method = NULL;
    // Without a method name the call fails with nothing added to the result, not even returnValue.
    if (!ApiGen_GetMethod(binding, label, &method))
        return 0;
    const char *type = NULL;
    const char *name = NULL;
    const char *sender = NULL;
    const char *info = NULL;
    int32_t delay = 0;
    int64_t callbackId = 0;
    if (strcmp(method, "fire") == 0) {
        // The chain stops at the first parameter that cannot be read, so the later ones keep their
        // NULL. The read flag is tested before the center is called, which keeps a partly filled
        // set away from it.
        int read = ApiGen_GetParameterString(binding, label, method, "type", &type) &&
                   ApiGen_GetParameterString(binding, label, method, "notification", &name) &&
                   ApiGen_GetParameterString(binding, label, method, "sender", &sender) &&
                   ApiGen_GetParameterString(binding, label, method, "info", &info);
        // The answer is the parse result: true says that the JSON in info was accepted, not that
        // an observer was registered for the key.
        int answer = read && NotificationCenter_FireWithJSONString(type, name, sender, info);
        return NotificationCenterScript_Reply(result, answer, read);
    }
    if (strcmp(method, "fireAfterDelay") == 0) {
        int read = ApiGen_GetParameterString(binding, label, method, "type", &type) &&
                   ApiGen_GetParameterString(binding, label, method, "notification", &name) &&
                   ApiGen_GetParameterString(binding, label, method, "sender", &sender) &&
                   ApiGen_GetParameterInt32(binding, label, method, "delay", &delay) &&
                   ApiGen_GetParameterString(binding, label, method, "info", &info);
        // The delay is in milliseconds. A true answer means the fire was queued; delivery comes
        // from a later process step of the center.
        int answer = read && NotificationCenter_FireAfterDelayWithJSONString(type, name, sender,
                                                                             delay, info);
        return NotificationCenterScript_Reply(result, answer, read);
    }
    if (strcmp(method, "addObserver") == 0) {
        int read = ApiGen_GetParameterString(binding, label, method, "type", &type) &&
                   ApiGen_GetParameterString(binding, label, method, "notification", &name) &&
                   ApiGen_GetParameterInt64(binding, label, method, "callbackId", &callbackId);
        // The page names its callback by a 64-bit id. The same type, name and id are needed again
        // to remove the observer.
        if (read)
            NotificationCenter_AddInteropObserver(type, name, callbackId);
        // Passing read twice makes returnValue report the parameters alone; the center's own
        // result does not enter it.
        return NotificationCenterScript_Reply(result, read, read);
    }
    if (strcmp(method, "addInstanceObserver") == 0) {
        int read = ApiGen_GetParameterString(binding, label, method, "type", &type) &&
                   ApiGen_GetParameterString(binding, label, method, "notification", &name) &&
                   ApiGen_GetParameterString(binding, label, method, "sender", &sender) &&
                   ApiGen_GetParameterInt64(binding, label, method, "callbackId", &callbackId);
        // The sender is part of the key here, so this observer is taken out by
        // removeInstanceObserver with the same sender.
        if (read)
            NotificationCenter_AddInteropInstanceObserver(type, name, sender, callbackId);
        return NotificationCenterScript_Reply(result, read, read);
    }
    if (strcmp(method, "removeObserver") == 0) {
        int read = ApiGen_GetParameterString(binding, label, method, "type", &type) &&
                   ApiGen_GetParameterString(binding, label, method, "notification", &name) &&
                   ApiGen_GetParameterInt64(binding, label, method, "callbackId", &callbackId);
        // Unlike adding, removing reports the center's result. With id 7 registered, a removal of
        // id 8 under the same key finds nothing: returnValue is false, yet the call succeeds.
        int answer = read && NotificationCenter_RemoveInteropObserver(type, name, callbackId);
        return NotificationCenterScript_Reply(result, answer, read);
    }
    if (strcmp(method, "removeInstanceObserver") == 0) {
        int read = ApiGen_GetParameterString(binding, label, method, "type", &type) &&
                   ApiGen_GetParameterString(binding, label, method, "notification", &name) &&
                   ApiGen_GetParameterString(binding, label, method, "sender", &sender) &&
                   ApiGen_GetParameterInt64(binding, label, method, "callbackId", &callbackId);
        int answer = read && NotificationCenter_RemoveInteropInstanceObserver(type, name, sender,
                                                                              callbackId);
        return NotificationCenterScript_Reply(result, answer, read);
    }
    if (strcmp(method, "releaseInteropReference") == 0) {
        const char *instanceId = NULL;
        int read = ApiGen_GetParameterString(binding, label, method, "instanceId", &instanceId);
        // An id that holds no reference changes nothing in the center, and returnValue is still
        // true because only the read counts.
        if (read)
            NotificationCenter_ReleaseInteropReference(instanceId);
        return NotificationCenterScript_Reply(result, read, read);
    }
    return 1;  // not a method of this class: success without "returnValue"
}

// The entries are positional and must keep the field order of InteropClass. Create and Release
// belong together: the binding Create leaves in the user context is what Release gives back.
const InteropClass NotificationCenterScriptClass = {
    "ORB.NotificationCenter",         // Name
    INTEROP_CLASSLIBRARY_CORE,        // Library
    NotificationCenterScript_Create,  // Create: the page's binding
    NotificationCenterScript_Invoke,  // Invoke
    Class_ReleaseCallback,            // Release: the binding's reference
    NULL,                             // Process: deliveries come from the center
};
