/* interop_plugin.c - a plug-in written against the plain C interface only, as
 * a third party would. It reports everything the host does to it through
 * InteropTestHost_Record, a function the test executable exports; the
 * plug-in's own memory goes away when the host unmaps it.
 * Built twice: INTEROP_TEST_NO_UNLOAD leaves out Interop_Unload alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runtime/interop-plugin.h"

#define EXPORT __attribute__((visibility("default")))

typedef void (*RecordFunction)(const char *event);

static void Record(const char *event) {
    RecordFunction record = (RecordFunction)dlsym(RTLD_DEFAULT, "InteropTestHost_Record");
    if (record != NULL)
        record(event);
}

static InteropAuthenticateEnabledFunction AuthenticateEnabled;
static InteropRegistryAuthorizeFunction RegistryAuthorize;

static int32_t Echo_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    const DictionaryInterface *ops = &binding->Interface;
    const char *method = NULL;
    DictionaryNode *node = NULL;
    double x = 0;
    (void)userContext;
    if (!ops->GetStringPtr(binding, "method", &method))
        return 0;
    if (strcmp(method, "echo") != 0)
        return 1;
    if (!ops->FindNode(binding, "x", NULL, &node) || !ops->GetNodeFloat64(binding, node, &x)) {
        ops->AddFloat64(result, "returnValue", 0, NULL);
        return 0;
    }
    ops->AddFloat64(result, "returnValue", x, NULL);
    return 1;
}

EXPORT int32_t Interop_CreateInstance(const char *className, char *instanceId,
                                      int32_t instanceIdSize, void *creationContext,
                                      InteropPostCallback postCallback,
                                      InteropInvokeFunction *invoke,
                                      InteropReleaseFunction *release,
                                      InteropProcessFunction *process, void **userContext) {
    (void)instanceId;
    (void)instanceIdSize;
    (void)creationContext;
    (void)postCallback;
    if (strcmp(className, "Test.Echo") != 0)
        return 0;
    *invoke = Echo_Invoke;
    *release = NULL;
    *process = NULL;
    *userContext = NULL;
    return 1;
}

EXPORT int32_t Interop_SetOverride(const char *name, void *function) {
    char event[160];
    snprintf(event, sizeof(event), "override:%s", name);
    Record(event);
    if (strcmp(name, "Authenticate_Enabled") == 0)
        AuthenticateEnabled = (InteropAuthenticateEnabledFunction)function;
    if (strcmp(name, "Registry_Authorize") == 0)
        RegistryAuthorize = (InteropRegistryAuthorizeFunction)function;
    return 1;
}

EXPORT int32_t Interop_SetOption(const char *name, const char *value) {
    char event[400];
    snprintf(event, sizeof(event), "option:%s=%s", name, value);
    Record(event);
    return 1;
}

EXPORT int32_t Interop_Load(void) {
    char event[80];
    snprintf(event, sizeof(event), "load:auth=%d,registry=%d",
             AuthenticateEnabled ? (int)AuthenticateEnabled() : -1,
             RegistryAuthorize ? (int)RegistryAuthorize(0, 0, "Software") : -1);
    Record(event);
    return 1;
}

#ifndef INTEROP_TEST_NO_UNLOAD
EXPORT int32_t Interop_Unload(void) {
    char event[80];
    snprintf(event, sizeof(event), "unload:%d", (int)gettid());
    Record(event);
    return 1;
}
#endif
