// registrytasks.cpp - registry key create, delete, exists, write and read
// tasks over the registry service.
#include "workflow/registrytasks.h"

#include <math.h>
#include <string.h>

#include "core/text.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "runtime/notification.h"
#include "workflow/basictasks-private.h"

// Carries out five registry task types with one handler record, told apart by a magic number.
// Creating a handler subscribes it to its task's "Start"; that notification goes through
// RegistryTask_Dispatch, which checks the magic, to the type's run function. Each run function
// first collects hive, location and view with RegistryTask_GetKey, then calls the registry
// service. Failures are added to the task as errors, and the task is still completed. The exists
// and read types end in a sub-action named after the outcome, and the task completes after it.
#define REGISTRYTASK_NAMESIZE 120             // hive, view, security and value names
#define REGISTRYTASK_LOCATIONSIZE 512         // key paths
#define REGISTRYTASK_VALUESIZE 1024           // string data written and read
#define REGISTRYTASK_INT32LIMIT 4294967295LL  // from here on numbers are 64-bit

// A run function gets a handler whose magic is already checked, and has to see to it that the task
// ends on each path.
typedef int (*RegistryTaskStart)(RegistryTask *handler);

// ---------------------------------------------------------------------------
// The handler shape shared by the five types

static int RegistryTask_New(void **instance, Task *task, uint32_t magic,
                            ClassDeleteFunction destroy, int (*subscribe)(RegistryTask *)) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    *instance = NULL;
    // The record gets its magic here, which has to happen before subscribe, since
    // RegistryTask_Observe checks it.
    RegistryTask *handler =
        (RegistryTask *)BasicTask_Begin(sizeof(RegistryTask), magic, task, destroy);
    subscribe(handler);
    *instance = handler;
    return 1;
}

// Adding and removing share this one path, so both use the same notification name and callback;
// only the add flag differs.
static int RegistryTask_Observe(RegistryTask *handler, uint32_t magic,
                                NotificationCenterCallback onStart, int32_t add) {
    CLASS_CHECK(handler, magic);
    return BasicTask_Observe(handler, handler->Task, "Start", add, onStart);
}

static int RegistryTask_Free(RegistryTask **handle, uint32_t magic,
                             int (*unsubscribe)(RegistryTask *)) {
    CLASS_CHECK_HANDLE(handle, magic);
    // Unsubscribing needs the record intact, so it comes before Class_End. The size given there
    // has to match the one used in RegistryTask_New.
    unsubscribe(*handle);
    return Class_End(handle, (int32_t)sizeof(RegistryTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// The five types share one struct, so the compiler cannot tell their handlers apart; the magic
// passed in is what ties a context to its type.
static int RegistryTask_Dispatch(void *context, uint32_t magic, RegistryTaskStart start) {
    RegistryTask *handler = (RegistryTask *)context;
    CLASS_CHECK(handler, magic);
    return start(handler);
}

// ---------------------------------------------------------------------------
// Common arguments

typedef struct RegistryTaskKey {
    char Hive[REGISTRYTASK_NAMESIZE];
    char Location[REGISTRYTASK_LOCATIONSIZE];
    char View[REGISTRYTASK_NAMESIZE];
} RegistryTaskKey;

// The text is passed through "%s" so that a percent sign in it is not read as a format. Callers
// still have to stop or complete the task themselves.
static int RegistryTask_MissingArgument(Task *task, const char *line) {
    Task_Print(task, "%s", line);
    return Task_AddError(task, "%s", "Task_Error_MissingArg");
}

// "hive", "location" (normalised to '\' separators) and "view"; 0 with the
// error added when one is missing or does not fit.
static int RegistryTask_GetKey(Task *task, RegistryTaskKey *key) {
    // Clearing the record lets the tests for an empty first character work even when an argument
    // was never filled in.
    memset(key, 0, sizeof *key);
    if (!Task_GetStringArgument(task, "hive", key->Hive, sizeof key->Hive) || key->Hive[0] == 0) {
        RegistryTask_MissingArgument(task, "\"hive\" argument not defined");
        return 0;
    }
    // Three outcomes are kept apart: a location that is present but unusable is an invalid
    // argument, an absent or empty one is a missing argument, and the rest goes on to
    // normalisation.
    int32_t ok = Task_GetPathArgument(task, "location", key->Location, sizeof key->Location);
    if (!ok && Task_HasArgument(task, "location")) {
        // Too long (the error is added already), or a list or an object.
        if (!Task_HasError(task, "Task_Error_InvalidArg"))
            Task_AddError(task, "%s", "Task_Error_InvalidArg");
        return 0;
    }
    if (key->Location[0] == 0) {
        RegistryTask_MissingArgument(task, "\"location\" argument not defined");
        return 0;
    }
    if (!Path_Normalize(key->Location, sizeof key->Location, 0, '\\')) {
        Task_AddError(task, "%s", "Task_Error_InvalidArg");
        return 0;
    }
    // The view is optional: absent or empty, it becomes "default" and no error is added.
    if (!Task_GetStringArgument(task, "view", key->View, sizeof key->View) || key->View[0] == 0)
        String_Copy(key->View, "default", sizeof key->View);
    return 1;
}

// ---------------------------------------------------------------------------
// Create, delete, exists

static int RegistryKeyCreateTask_Run(RegistryTask *handler) {
    Task *task = handler->Task;
    RegistryTaskKey key;
    // The order of the && matters: when the key is incomplete, its own error is already on the
    // task and the create error is not added on top.
    if (RegistryTask_GetKey(task, &key) && !Registry_CreateKey(key.View, key.Hive, key.Location))
        Task_AddError(task, "%s", "RegistryKey_Error_Create");
    return Task_Complete(task, NULL);
}

static int RegistryKeyDeleteTask_Run(RegistryTask *handler) {
    Task *task = handler->Task;
    RegistryTaskKey key;
    int32_t failIfMissing = 0;
    if (!RegistryTask_GetKey(task, &key))
        return Task_Complete(task, NULL);
    // The flag keeps its initial 0 when the argument is absent, so deleting a key that does not
    // exist then succeeds quietly.
    Task_GetBooleanArgument(task, "failIfMissing", &failIfMissing);
    // A key outside the whitelist is a failed delete, never a missing key.
    uint32_t registryClass = Registry_ClassFromName(key.Hive);
    // These checks come before the existence test. In the other order, a refused key reported as
    // absent could pass for an already deleted one.
    if (registryClass == PLATFORM_REGISTRYCLASS_UNKNOWN ||
        !Registry_Authorize(1, registryClass, key.Location))
        Task_AddError(task, "%s", "RegistryKey_Error_Delete");
    else if (!Registry_KeyExists(key.View, key.Hive, key.Location)) {
        if (failIfMissing)
            Task_AddError(task, "%s", "Platform_Error_AccessInvalid");
    } else if (!Registry_DeleteKey(key.View, key.Hive, key.Location))
        Task_AddError(task, "%s", "RegistryKey_Error_Delete");
    return Task_Complete(task, NULL);
}

static int RegistryKeyExistsTask_Run(RegistryTask *handler) {
    Task *task = handler->Task;
    RegistryTaskKey key;
    if (!RegistryTask_GetKey(task, &key))
        return Task_Complete(task, NULL);
    // A missing key is a normal answer here, not an error; it only selects the sub-action.
    // Task_Complete is not called directly because the callback completes the task once the
    // sub-action is done.
    int32_t exists = Registry_KeyExists(key.View, key.Hive, key.Location);
    return Task_RunSubAction(task, exists ? "exists" : "missing", handler,
                             Task_CompleteAfterSubAction);
}

// ---------------------------------------------------------------------------
// Write

// The integer part of a number's text (decimal with fraction or exponent, or
// "0x" hexadecimal); 0 when it lies outside the 64-bit range.
static int RegistryKeyWriteTask_ParseNumber(const char *text, int64_t *number) {
    *number = 0;
    // An empty text is refused instead of being taken as 0.
    if (text == NULL || text[0] == 0)
        return 0;
    // The sign is skipped only to look for the "0x" prefix; the integer parser still gets the
    // whole text.
    const char *digits = text[0] == '-' || text[0] == '+' ? text + 1 : text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        *number = String_ParseInt64(text);
        return 1;
    }
    // The double serves the range check and the exponent forms, so "1.5e3" gives 1500. It cannot
    // hold every integer above 2^53: 9007199254740993 would turn into 9007199254740992, which is
    // why plain digits are parsed again as an integer.
    double real = String_ParseDouble(text[0] == '+' ? text + 1 : text);
    // The upper bound is 2^63 and excluded, the lower is -2^63 and included; both are exact as
    // doubles. This keeps the cast to int64_t below defined, and isfinite turns away NaN and
    // infinity.
    if (!isfinite(real) || real >= 9223372036854775808.0 || real < -9223372036854775808.0)
        return 0;
    // Plain digits keep every one of them; other forms go through the real.
    *number = String_ContainsChar(text, 'e') || String_ContainsChar(text, 'E')
                  ? (int64_t)real
                  : String_ParseInt64(text);
    return 1;
}

static int RegistryKeyWriteTask_SetNumber(const RegistryTaskKey *key, const char *security,
                                          const char *name, int64_t number) {
    // Covers the signed and nearly all of the unsigned 32-bit range. 3000000000 is stored as the
    // 32 bits 0xB2D05E00, while 4294967295 and -2147483649 are stored as 64-bit values. The casts
    // keep the bit pattern.
    if (number >= INT32_MIN && number < REGISTRYTASK_INT32LIMIT)
        return Registry_SetInt32(key->View, security, key->Hive, key->Location, name,
                                 (int32_t)(uint32_t)number);
    return Registry_SetInt64(key->View, security, key->Hive, key->Location, name, number);
}

// Writes one value by its definition node's type: a string as a string,
// a boolean as the 32-bit 1 or 0, a number by its integer part; null, a
// list or an object is refused with "Task_Error_InvalidArg".
static int RegistryKeyWriteTask_SetValue(Task *task, const RegistryTaskKey *key,
                                         const char *security, const char *name, Dictionary *owner,
                                         DictionaryNode *node) {
    // Starting as unknown means a node whose type cannot be fetched ends in the refusal at the
    // bottom.
    int32_t type = DICTIONARY_TYPE_UNKNOWN;
    const char *text = NULL;
    int64_t number = 0;
    int32_t length = 0;
    Dictionary_GetNodeType(owner, node, &type);
    // Numbers are fetched as text too, so that RegistryKeyWriteTask_ParseNumber can keep digits a
    // double would lose.
    Dictionary_GetNodeValue(owner, node, &text, &length);
    if (type == DICTIONARY_TYPE_STRING) {
        char value[REGISTRYTASK_VALUESIZE];
        // A copied length that differs from the source means the text was cut. The buffer holds
        // 1023 characters and the terminator, so a longer string is refused instead of being
        // written in part. A NULL text is treated as empty.
        if (String_Copy(value, text != NULL ? text : "", sizeof value) !=
            (int32_t)strlen(text != NULL ? text : "")) {
            Task_AddError(task, "%s", "Task_Error_InvalidArg");
            return 0;
        }
        Task_ExpandString(task, value, sizeof value);
        // A failed registry call only returns 0 here; RegistryKeyWriteTask_Run then adds the write
        // error. Refused values add their own error before returning.
        return Registry_SetString(key->View, security, key->Hive, key->Location, name, value);
    }
    if (type == DICTIONARY_TYPE_BOOLEAN) {
        int32_t flag = 0;
        Dictionary_GetNodeBoolean(owner, node, &flag);
        return Registry_SetInt32(key->View, security, key->Hive, key->Location, name, flag ? 1 : 0);
    }
    // A number outside the 64-bit range fails the parse and drops through to the refusal below,
    // like an unsupported type.
    if ((type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64) &&
        RegistryKeyWriteTask_ParseNumber(text, &number))
        return RegistryKeyWriteTask_SetNumber(key, security, name, number);
    Task_Print(task, "Value of %s cannot be written to the registry", name);
    Task_AddError(task, "%s", "Task_Error_InvalidArg");
    return 0;
}

static int RegistryKeyWriteTask_Run(RegistryTask *handler) {
    Task *task = handler->Task;
    RegistryTaskKey key;
    char security[REGISTRYTASK_NAMESIZE], name[REGISTRYTASK_NAMESIZE];
    Dictionary *definition = NULL;
    DictionaryNode *node = NULL;
    int32_t written = 0;
    if (!RegistryTask_GetKey(task, &key))
        return Task_Complete(task, NULL);
    // Like the view, the security name is optional and falls back to "default" when absent or
    // empty.
    if (!Task_GetStringArgument(task, "security", security, sizeof security) || security[0] == 0)
        String_Copy(security, "default", sizeof security);
    Task_GetDefinition(task, &definition);
    // The single form needs both "key" and "value" and wins over "keyValuePairs". With "key"
    // alone, the pairs are tried instead.
    if (Task_HasArgument(task, "key") && definition != NULL &&
        Dictionary_FindNode(definition, "value", NULL, &node)) {
        Task_GetStringArgument(task, "key", name, sizeof name);
        written = RegistryKeyWriteTask_SetValue(task, &key, security, name, definition, node);
    } else {
        Dictionary *pairs = NULL;
        int32_t count = 0;
        if (definition != NULL && Dictionary_GetDictionary(definition, "keyValuePairs", &pairs) &&
            pairs != NULL)
            Dictionary_GetCount(pairs, &count);
        // The count stays 0 when the pairs are absent or not a dictionary, so those cases and an
        // empty dictionary end in the same error.
        if (count == 0) {
            RegistryTask_MissingArgument(task, "key/keyValuePairs argument not defined");
            return Task_Complete(task, NULL);
        }
        written = 1;
        // The loop does not stop at a failure: later pairs are still tried, and values written
        // earlier stay written.
        for (DictionaryNode *n = pairs->Nodes.First; n != NULL; n = n->Next) {
            // The && chain stops before the write if the name is absent, longer than 119
            // characters or cannot be expanded. The length test keeps a cut name from reaching a
            // different value.
            int ok = n->Key != NULL &&
                     String_Copy(name, n->Key, sizeof name) == (int32_t)strlen(n->Key) &&
                     Task_ExpandString(task, name, sizeof name) &&
                     RegistryKeyWriteTask_SetValue(task, &key, security, name, pairs, n);
            // One failed pair makes the whole result 0, and later successes cannot restore it.
            written = written && ok;
        }
    }
    // The general write error is added only when nothing more exact, such as an invalid argument,
    // is already on the task.
    if (!written && Task_GetErrorCount(task) == 0)
        Task_AddError(task, "%s", "RegistryKey_Error_Write");
    return Task_Complete(task, NULL);
}

// ---------------------------------------------------------------------------
// Read

// One value into the status under its name: strings first (plain,
// multi, expandable), then a 64-bit and a signed 32-bit number.
static int RegistryKeyReadTask_ReadValue(Task *task, const RegistryTaskKey *key, const char *name) {
    uint32_t view = Registry_ViewFromName(key->View);
    uint32_t registryClass = Registry_ClassFromName(key->Hive);
    PlatformRegistryKey *open = NULL;
    // An unknown hive or a key that cannot be opened counts as not read, without an error.
    // Returning here is fine for the handle because nothing has been opened yet.
    if (registryClass == PLATFORM_REGISTRYCLASS_UNKNOWN ||
        !Registry_OpenKeyForRead(&open, view, registryClass, key->Location))
        return 0;
    char text[REGISTRYTASK_VALUESIZE];
    // Both numbers start at 0 because the choice below goes by value64 being non-zero. A stored
    // 64-bit 0 then takes value32, which is still 0, so the result is right. A 32-bit 0xFFFFFFFF
    // comes out as -1.
    uint64_t value64 = 0;
    uint32_t value32 = 0;
    int read = 1;
    // The tries stop at the first success, so the three string forms share one buffer and the
    // numeric reads happen only when none of them matched.
    if (Registry_GetKeyString(open, name, text, sizeof text) ||
        Registry_GetKeyMultiString(open, name, text, sizeof text) ||
        Registry_GetKeyExpandString(open, name, text, sizeof text)) {
        Task_SetStatusString(task, name, text);
    } else if (Registry_GetKeyInt64(open, name, &value64) ||
               Registry_GetKeyInt32(open, name, &value32)) {
        // A typed entry keeps every digit of a 64-bit number.
        int64_t number = value64 != 0 ? (int64_t)value64 : (int64_t)(int32_t)value32;
        // The dictionary lives just for this one status: it is created, filled, fired and deleted
        // here.
        Dictionary *status = NULL;
        Dictionary_Create(&status);
        Dictionary_AddInt64(status, name, number, NULL);
        Task_FireStatus(task, status);
        Dictionary_Delete(&status);
    } else {
        // Recorded in a flag instead of returned at once, so that the key opened above is closed
        // on this path as well.
        read = 0;
    }
    Registry_CloseKey(&open);
    return read;
}

static int RegistryKeyReadTask_Run(RegistryTask *handler) {
    Task *task = handler->Task;
    RegistryTaskKey key;
    char name[REGISTRYTASK_NAMESIZE];
    Dictionary *definition = NULL, *keys = NULL;
    int32_t read = 0, count = 0;
    if (!RegistryTask_GetKey(task, &key))
        return Task_Complete(task, NULL);
    Task_GetDefinition(task, &definition);
    // The count stays 0 for an absent list, which sends the code to the missing argument branch
    // unless "key" is given.
    if (definition != NULL && Dictionary_GetList(definition, "keys", &keys) && keys != NULL)
        Dictionary_GetCount(keys, &count);
    // A single "key" takes precedence; "keys" is then ignored even if present.
    if (Task_HasArgument(task, "key")) {
        Task_GetStringArgument(task, "key", name, sizeof name);
        read = RegistryKeyReadTask_ReadValue(task, &key, name);
    } else if (count > 0) {
        // Starts as success and is brought down by the first name that fails. With three names of
        // which the second is unreadable, the first and third still reach the status, but the
        // result is "notRead".
        read = 1;
        for (DictionaryNode *n = keys->Nodes.First; n != NULL; n = n->Next) {
            const char *text = NULL;
            int32_t length = 0;
            Dictionary_GetNodeValue(keys, n, &text, &length);
            // Lists and objects, entries without text and names over 119 characters count as not
            // read. The read is done before its result is combined with the earlier ones, so a
            // failure does not skip later names.
            int one = text != NULL && !Dictionary_IsNodeContainer(keys, n) &&
                      String_Copy(name, text, sizeof name) == (int32_t)strlen(text) &&
                      Task_ExpandString(task, name, sizeof name) &&
                      RegistryKeyReadTask_ReadValue(task, &key, name);
            read = read && one;
        }
    } else {
        RegistryTask_MissingArgument(task, "key/keys argument not defined");
    }
    // With an error on the task no sub-action is run. A value that merely could not be read adds
    // no error here and goes on to "notRead".
    if (Task_GetErrorCount(task) > 0)
        return Task_Complete(task, NULL);
    return Task_RunSubAction(task, read ? "read" : "notRead", handler, Task_CompleteAfterSubAction);
}

// ---------------------------------------------------------------------------
// The five types

static int RegistryKeyCreateTask_OnStart(void *context, const char *, const char *, const char *,
                                         Dictionary *) {
    // The magic here has to be the one given in RegistryKeyCreateTask_Create, or the check in the
    // dispatcher does not match. The same pairing holds for the other four types.
    return RegistryTask_Dispatch(context, REGISTRYKEYCREATETASK_MAGIC, RegistryKeyCreateTask_Run);
}
// Supplies what sets this type apart: its magic, its destroy function and its subscribe function.
// Allocation and the order of steps are in RegistryTask_New.
int RegistryKeyCreateTask_Create(void **instance, Task *task) {
    return RegistryTask_New(instance, task, REGISTRYKEYCREATETASK_MAGIC,
                            (ClassDeleteFunction)RegistryKeyCreateTask_Destroy,
                            RegistryKeyCreateTask_Subscribe);
}
int RegistryKeyCreateTask_Subscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYCREATETASK_MAGIC, RegistryKeyCreateTask_OnStart,
                                1);
}
int RegistryKeyCreateTask_Unsubscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYCREATETASK_MAGIC, RegistryKeyCreateTask_OnStart,
                                0);
}
// Hands its own unsubscribe function to the shared teardown, so the callback removed is the one
// this type registered.
int RegistryKeyCreateTask_Destroy(RegistryTask **handle) {
    return RegistryTask_Free(handle, REGISTRYKEYCREATETASK_MAGIC,
                             RegistryKeyCreateTask_Unsubscribe);
}

static int RegistryKeyDeleteTask_OnStart(void *context, const char *, const char *, const char *,
                                         Dictionary *) {
    return RegistryTask_Dispatch(context, REGISTRYKEYDELETETASK_MAGIC, RegistryKeyDeleteTask_Run);
}
int RegistryKeyDeleteTask_Create(void **instance, Task *task) {
    return RegistryTask_New(instance, task, REGISTRYKEYDELETETASK_MAGIC,
                            (ClassDeleteFunction)RegistryKeyDeleteTask_Destroy,
                            RegistryKeyDeleteTask_Subscribe);
}
int RegistryKeyDeleteTask_Subscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYDELETETASK_MAGIC, RegistryKeyDeleteTask_OnStart,
                                1);
}
// Passes the same magic and callback as the subscribe function above with add set to 0; a change
// to either has to be made in both.
int RegistryKeyDeleteTask_Unsubscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYDELETETASK_MAGIC, RegistryKeyDeleteTask_OnStart,
                                0);
}
int RegistryKeyDeleteTask_Destroy(RegistryTask **handle) {
    return RegistryTask_Free(handle, REGISTRYKEYDELETETASK_MAGIC,
                             RegistryKeyDeleteTask_Unsubscribe);
}

static int RegistryKeyExistsTask_OnStart(void *context, const char *, const char *, const char *,
                                         Dictionary *) {
    // The run function may return while the task is still open, since the "exists" or "missing"
    // sub-action completes it later.
    return RegistryTask_Dispatch(context, REGISTRYKEYEXISTSTASK_MAGIC, RegistryKeyExistsTask_Run);
}
int RegistryKeyExistsTask_Create(void **instance, Task *task) {
    return RegistryTask_New(instance, task, REGISTRYKEYEXISTSTASK_MAGIC,
                            (ClassDeleteFunction)RegistryKeyExistsTask_Destroy,
                            RegistryKeyExistsTask_Subscribe);
}
int RegistryKeyExistsTask_Subscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYEXISTSTASK_MAGIC, RegistryKeyExistsTask_OnStart,
                                1);
}
int RegistryKeyExistsTask_Unsubscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYEXISTSTASK_MAGIC, RegistryKeyExistsTask_OnStart,
                                0);
}
int RegistryKeyExistsTask_Destroy(RegistryTask **handle) {
    return RegistryTask_Free(handle, REGISTRYKEYEXISTSTASK_MAGIC,
                             RegistryKeyExistsTask_Unsubscribe);
}

static int RegistryKeyWriteTask_OnStart(void *context, const char *, const char *, const char *,
                                        Dictionary *) {
    // The run function completes the task before returning, on success and on failure alike.
    return RegistryTask_Dispatch(context, REGISTRYKEYWRITETASK_MAGIC, RegistryKeyWriteTask_Run);
}
int RegistryKeyWriteTask_Create(void **instance, Task *task) {
    return RegistryTask_New(instance, task, REGISTRYKEYWRITETASK_MAGIC,
                            (ClassDeleteFunction)RegistryKeyWriteTask_Destroy,
                            RegistryKeyWriteTask_Subscribe);
}
int RegistryKeyWriteTask_Subscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYWRITETASK_MAGIC, RegistryKeyWriteTask_OnStart,
                                1);
}
int RegistryKeyWriteTask_Unsubscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYWRITETASK_MAGIC, RegistryKeyWriteTask_OnStart,
                                0);
}
int RegistryKeyWriteTask_Destroy(RegistryTask **handle) {
    return RegistryTask_Free(handle, REGISTRYKEYWRITETASK_MAGIC, RegistryKeyWriteTask_Unsubscribe);
}

static int RegistryKeyReadTask_OnStart(void *context, const char *, const char *, const char *,
                                       Dictionary *) {
    // As with the exists type, the task can still be open on return, until the "read" or "notRead"
    // sub-action is done.
    return RegistryTask_Dispatch(context, REGISTRYKEYREADTASK_MAGIC, RegistryKeyReadTask_Run);
}
int RegistryKeyReadTask_Create(void **instance, Task *task) {
    return RegistryTask_New(instance, task, REGISTRYKEYREADTASK_MAGIC,
                            (ClassDeleteFunction)RegistryKeyReadTask_Destroy,
                            RegistryKeyReadTask_Subscribe);
}
int RegistryKeyReadTask_Subscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYREADTASK_MAGIC, RegistryKeyReadTask_OnStart, 1);
}
int RegistryKeyReadTask_Unsubscribe(RegistryTask *handler) {
    return RegistryTask_Observe(handler, REGISTRYKEYREADTASK_MAGIC, RegistryKeyReadTask_OnStart, 0);
}
int RegistryKeyReadTask_Destroy(RegistryTask **handle) {
    return RegistryTask_Free(handle, REGISTRYKEYREADTASK_MAGIC, RegistryKeyReadTask_Unsubscribe);
}

// The entries are filled by position: type name, create, retain and release. Only the name and the
// create function differ among the five tables; retaining and releasing go through the shared
// class callbacks, since the handlers are counted records.
const TaskInterface RegistryKeyCreateTaskInterface = {
    "RegistryKeyCreate", RegistryKeyCreateTask_Create, Class_RetainCallback, Class_ReleaseCallback};
const TaskInterface RegistryKeyDeleteTaskInterface = {
    "RegistryKeyDelete", RegistryKeyDeleteTask_Create, Class_RetainCallback, Class_ReleaseCallback};
const TaskInterface RegistryKeyExistsTaskInterface = {
    "RegistryKeyExists", RegistryKeyExistsTask_Create, Class_RetainCallback, Class_ReleaseCallback};
const TaskInterface RegistryKeyWriteTaskInterface = {
    "RegistryKeyWrite", RegistryKeyWriteTask_Create, Class_RetainCallback, Class_ReleaseCallback};
const TaskInterface RegistryKeyReadTaskInterface = {"RegistryKeyRead", RegistryKeyReadTask_Create,
                                                    Class_RetainCallback, Class_ReleaseCallback};
