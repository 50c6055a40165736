// registryscript.cpp - the "ORB.Registry" script class: the registry by names,
// through the whitelist like every other caller.
#include "platform/registry.h"
#include "runtime/apigen.h"
#include "runtime/platformscript.h"

// Lets page scripts test, read, write and delete registry keys and values by name. There is no
// per-instance state: a call goes through the dispatcher to a handler, which picks its arguments
// by position and forwards them to the matching Registry function. Writes, deletes and the
// existence test answer with a Boolean, while reads pass the script's default along and have the
// value written directly into the answer. Because string reads use the answer's own text area as
// their buffer, the size relation is asserted here at compile time.
static_assert(REGISTRY_STRINGSIZE <= APIGEN_TEXTSIZE, "a registry text fits the answer area");

// Arguments by position in each method's row below.
enum { VIEW, TYPE, KEY, NAME, VALUE };
// Setters carry a security argument in second place, which moves the later ones up by one: the key
// is argument 2 in a read but 3 in a write. Using a name from the wrong list would silently pick a
// neighbouring argument.
enum { SET_VIEW, SET_SECURITY, SET_TYPE, SET_KEY, SET_NAME, SET_VALUE };

// Uses only the first three positions, the ones that KEY_ARGUMENTS declares; its row has no name
// or value to read.
static int32_t RegistryScript_KeyExists(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Registry_KeyExists(a[VIEW].Text, a[TYPE].Text, a[KEY].Text);
    return 1;
}

static int32_t RegistryScript_DeleteKey(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Registry_DeleteKey(a[VIEW].Text, a[TYPE].Text, a[KEY].Text);
    return 1;
}

// Needs the name as a fourth argument, which its row adds after the shared key arguments at
// position 3.
static int32_t RegistryScript_DeleteValue(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Registry_DeleteValue(a[VIEW].Text, a[TYPE].Text, a[KEY].Text, a[NAME].Text);
    return 1;
}

// The security text is passed second, the same place it has in the script's argument list.
static int32_t RegistryScript_SetString(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Registry_SetString(a[SET_VIEW].Text, a[SET_SECURITY].Text, a[SET_TYPE].Text,
                                         a[SET_KEY].Text, a[SET_NAME].Text, a[SET_VALUE].Text);
    return 1;
}

// For the getters, position VALUE holds the default, not a value to store. The cast drops const so
// that the registry call can fill the answer's text in place.
static int32_t RegistryScript_GetString(void *, const ApiGenValue *a, ApiGenValue *answer) {
    Registry_GetString(a[VIEW].Text, a[TYPE].Text, a[KEY].Text, a[NAME].Text, a[VALUE].Text,
                       (char *)answer->Text);
    return 1;
}

static int32_t RegistryScript_SetInt32(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Registry_SetInt32(a[SET_VIEW].Text, a[SET_SECURITY].Text, a[SET_TYPE].Text,
                                        a[SET_KEY].Text, a[SET_NAME].Text, a[SET_VALUE].Int32);
    return 1;
}

// The default is read from the Int32 member, as the row declares it. The call's own result is
// dropped, so the script sees only the number in the answer.
static int32_t RegistryScript_GetInt32(void *, const ApiGenValue *a, ApiGenValue *answer) {
    Registry_GetInt32(a[VIEW].Text, a[TYPE].Text, a[KEY].Text, a[NAME].Text, a[VALUE].Int32,
                      &answer->Int32);
    return 1;
}

// Differs from the 32-bit setter only in the member read, which has to match the APIGEN_INT64 type
// in the row.
static int32_t RegistryScript_SetInt64(void *, const ApiGenValue *a, ApiGenValue *answer) {
    answer->Boolean = Registry_SetInt64(a[SET_VIEW].Text, a[SET_SECURITY].Text, a[SET_TYPE].Text,
                                        a[SET_KEY].Text, a[SET_NAME].Text, a[SET_VALUE].Int64);
    return 1;
}

static int32_t RegistryScript_GetInt64(void *, const ApiGenValue *a, ApiGenValue *answer) {
    Registry_GetInt64(a[VIEW].Text, a[TYPE].Text, a[KEY].Text, a[NAME].Text, a[VALUE].Int64,
                      &answer->Int64);
    return 1;
}

// These shared lists fix the order that the position names above rely on, so the two must change
// together. They end without a comma; rows that add more arguments supply it.
#define KEY_ARGUMENTS                               \
    {"view", APIGEN_TEXT}, {"type", APIGEN_TEXT}, { \
        "key", APIGEN_TEXT                          \
    }
#define SET_ARGUMENTS                                                                              \
    {"view", APIGEN_TEXT}, {"security", APIGEN_TEXT}, {"type", APIGEN_TEXT}, {"key", APIGEN_TEXT}, \
    {                                                                                              \
        "name", APIGEN_TEXT                                                                        \
    }

// The fourth column must list arguments in the order the handler indexes them. For getInt32 that
// is view 0, type 1, key 2, name 3 and defaultValue 4.
static const ApiGenMethod RegistryScriptMethods[] = {
    {"keyExists", APIGEN_BOOLEAN, RegistryScript_KeyExists, {KEY_ARGUMENTS}},
    {"deleteKey", APIGEN_BOOLEAN, RegistryScript_DeleteKey, {KEY_ARGUMENTS}},
    {"deleteValue",
     APIGEN_BOOLEAN,
     RegistryScript_DeleteValue,
     {KEY_ARGUMENTS, {"name", APIGEN_TEXT}}},
    {"setString",
     APIGEN_BOOLEAN,
     RegistryScript_SetString,
     {SET_ARGUMENTS, {"value", APIGEN_TEXT}}},
    {"getString",
     APIGEN_TEXT,
     RegistryScript_GetString,
     {KEY_ARGUMENTS, {"name", APIGEN_TEXT}, {"defaultValue", APIGEN_TEXT}}},
    {"setInt32", APIGEN_BOOLEAN, RegistryScript_SetInt32, {SET_ARGUMENTS, {"value", APIGEN_INT32}}},
    {"getInt32",
     APIGEN_INT32,
     RegistryScript_GetInt32,
     {KEY_ARGUMENTS, {"name", APIGEN_TEXT}, {"defaultValue", APIGEN_INT32}}},
    {"setInt64", APIGEN_BOOLEAN, RegistryScript_SetInt64, {SET_ARGUMENTS, {"value", APIGEN_INT64}}},
    {"getInt64",
     APIGEN_INT64,
     RegistryScript_GetInt64,
     {KEY_ARGUMENTS, {"name", APIGEN_TEXT}, {"defaultValue", APIGEN_INT64}}},
};

// No class check is made on the context, since the class creates no native object and none of the
// handlers uses that argument.
int32_t RegistryScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result) {
    return ApiGen_Dispatch(
        "Registry", RegistryScriptMethods,
        (int32_t)(sizeof(RegistryScriptMethods) / sizeof(RegistryScriptMethods[0])), userContext,
        binding, result);
}

// With no Create, Release or Process entry, there is nothing to free and no work between calls.
const InteropClass RegistryScriptClass = {
    "ORB.Registry",             // Name
    INTEROP_CLASSLIBRARY_CORE,  // Library
    NULL,                       // Create: one shared instance, no native object
    RegistryScript_Invoke,      // Invoke
    NULL,                       // Release
    NULL,                       // Process
};
