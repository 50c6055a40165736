// interop-seam.cpp - seam: stand-ins for the event queue, the notification
// center and the configuration while their code is not in the tree. Each
// compiles only while its header is missing and answers 0 (nothing done).
#include "core/interop-services.h"

#ifdef INTEROP_SEAM_EVENTQUEUE
// Gives the interop code definitions to link against that ignore their inputs and report that
// nothing was done. Three groups each depend on their own macro, so one can drop out while the
// others stay. No function keeps state or calls another, so there is no order of calls to respect.
// Those that return a pointer through an argument set it to NULL first, and that argument must not
// be NULL.
int EventQueue_Add(void *, void *, const void *, int32_t, int (*)(void *, void *)) {
    return 0;
}
int EventQueue_FlushInstance(void *, void *) {
    return 0;
}
#endif

#ifdef INTEROP_SEAM_NOTIFICATION
// The callback is not stored, so it is never called from here.
int NotificationCenter_AddInstanceObserver(const char *, const char *, const char *, void *,
                                           NotificationCenterCallback) {
    return 0;
}
int NotificationCenter_RemoveInstanceObserver(const char *, const char *, const char *, void *,
                                              NotificationCenterCallback) {
    return 0;
}
int NotificationCenter_AssertInstance(void *) {
    return 0;
}
int NotificationCenter_Fire(const char *, const char *, const char *, Dictionary *) {
    return 0;
}
// The delay is ignored and nothing is scheduled.
int NotificationCenter_FireAfterDelay(const char *, const char *, const char *, int32_t,
                                      Dictionary *) {
    return 0;
}
// The variable arguments are never read, so a format that does not match them has no effect here.
int NotificationCenter_FireWithJSON(const char *, const char *, const char *, const char *, ...) {
    return 0;
}
// The va_list is left unread; the caller still has to end it with va_end.
int NotificationCenter_FireWithJSONV(const char *, const char *, const char *, const char *,
                                     va_list) {
    return 0;
}
int NotificationCenter_FireAfterDelayWithJSON(const char *, const char *, const char *, int32_t,
                                              const char *, ...) {
    return 0;
}
int NotificationCenter_FireAfterDelayWithJSONV(const char *, const char *, const char *, int32_t,
                                               const char *, va_list) {
    return 0;
}
int NotificationCenter_CreateScriptInstance(NotificationCenterScriptInstance **out) {
    *out = NULL;
    return 0;
}
// Neither the pointer nor the function is kept, so the caller owes them no lifetime beyond this
// call.
int NotificationCenter_BindScriptInstance(NotificationCenterScriptInstance *, void *,
                                          int32_t (*)(void *, const char *, const char *,
                                                      int32_t)) {
    return 0;
}
int NotificationCenter_FireWithJSONString(const char *, const char *, const char *,
                                          const char *) {
    return 0;
}
int NotificationCenter_FireAfterDelayWithJSONString(const char *, const char *, const char *,
                                                    int32_t, const char *) {
    return 0;
}
// The 64-bit value is dropped, not retained; the caller still has to dispose of whatever it refers
// to.
int NotificationCenter_AddInteropObserver(const char *, const char *, int64_t) {
    return 0;
}
int NotificationCenter_AddInteropInstanceObserver(const char *, const char *, const char *,
                                                  int64_t) {
    return 0;
}
int NotificationCenter_RemoveInteropObserver(const char *, const char *, int64_t) {
    return 0;
}
int NotificationCenter_RemoveInteropInstanceObserver(const char *, const char *, const char *,
                                                     int64_t) {
    return 0;
}
int NotificationCenter_ReleaseInteropReference(const char *) {
    return 0;
}
#endif

#ifdef INTEROP_SEAM_CONFIG
// A loop that runs while the result is nonzero ends before its first pass, as with an empty
// configuration.
int Config_GetFirstOption(Config *, DictionaryNode **option) {
    *option = NULL;
    return 0;
}
int Config_GetNextOption(Config *, DictionaryNode *, DictionaryNode **next) {
    *next = NULL;
    return 0;
}
// The name comes back as NULL, not as an empty text, so it must not be used when the result is 0.
int Config_GetOptionName(Config *, DictionaryNode *, const char **name) {
    *name = NULL;
    return 0;
}
int Config_GetValueStringPtr(Config *, DictionaryNode *, const char **text) {
    *text = NULL;
    return 0;
}
int Config_GetDefaultStringPtr(Config *, DictionaryNode *, const char **text) {
    *text = NULL;
    return 0;
}
#endif
