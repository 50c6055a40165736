// wmitask.cpp - the WMI task type over the WMI service table, and the
// production table of this platform.
#include "workflow/wmitask.h"

#include <string.h>

#include "core/text.h"
#include "runtime/notification.h"
#include "workflow/task-private.h"

// Shared size of the stack buffers for a property name, the namespace and the query language. Each
// copy or argument read into them is given this size as its limit.
#define WMITASK_NAMESIZE 120

// --- Service -----------------------------------------------------------------------

static int WmiService_NoLocator(void *context, void **locator, char *reason, int32_t size) {
    (void)context;
    *locator = NULL;
    String_Copy(reason, "WMI is not available on this platform", size);
    return 0;
}

// The start handler never gets here with the default table, because locator creation fails first.
// The slot is filled so that a caller using the table directly gets a cleared pointer and 0, not a
// null function call.
static int WmiService_NoConnect(void *, void *, const char *, void **services) {
    *services = NULL;
    return 0;
}

static int WmiService_NoQuery(void *, void *, const char *, const char *, void **enumerator) {
    *enumerator = NULL;
    return 0;
}

static int WmiService_NoNext(void *, void *, void **object) {
    *object = NULL;
    return 0;
}

static int WmiService_NoGet(void *, void *, const char *, WmiVariant *value) {
    // All zeros also means Type is WMI_VT_EMPTY, a type WmiTask_StoreVariant refuses to store.
    memset(value, 0, sizeof(*value));
    return 0;
}

static void WmiService_NoRelease(void *, void *) {}

// The initialiser is positional, so its order must follow the fields of WmiService. Context can be
// NULL because none of these functions reads it.
static const WmiService WmiServiceMissing = {NULL,
                                             WmiService_NoLocator,
                                             WmiService_NoConnect,
                                             WmiService_NoQuery,
                                             WmiService_NoNext,
                                             WmiService_NoGet,
                                             WmiService_NoRelease};
static const WmiService *WmiServiceCurrent = &WmiServiceMissing;

// Only the pointer is kept, so an installed table must stay alive until another one, or NULL,
// replaces it. The current pointer is therefore never NULL, and callers use WmiService_Get without
// a check.
int WmiService_Set(const WmiService *service) {
    WmiServiceCurrent = service != NULL ? service : &WmiServiceMissing;
    return 1;
}

const WmiService *WmiService_Get(void) {
    return WmiServiceCurrent;
}

// --- Task ----------------------------------------------------------------------------

const TaskInterface WmiTaskInterface = {
    "WMI",
    WmiTask_Create,         // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

int WmiTask_StoreVariant(Task *task, Dictionary *object, const char *name,
                         const WmiVariant *value) {
    DictionaryNode *node = NULL;
    switch (value->Type) {
        case WMI_VT_BSTR: {
            char text[WMITASK_TEXTSIZE];
            String_Copy(text, value->Text, sizeof(text));
            Dictionary_AddString(object, name, text, &node);
            return 1;
        }
        // The service delivers all three signed widths in the 64-bit Integer field, so one call
        // stores them.
        case WMI_VT_I8:
        case WMI_VT_I4:
        case WMI_VT_I2:
            Dictionary_AddInt64(object, name, value->Integer, &node);
            return 1;
        case WMI_VT_UI1:
            // Only the low eight bits count, read as unsigned: an Integer of -1 is stored as 255.
            Dictionary_AddInt64(object, name, (int64_t)(uint8_t)value->Integer, &node);
            return 1;
        case WMI_VT_R4:
        case WMI_VT_R8:
            Dictionary_AddFloat64(object, name, value->Real, &node);
            return 1;
        // Empty, null and boolean values end here too. Nothing is added to the object, and the 0
        // makes the property count as not stored.
        default:
            Task_Print(task, "Unable to convert query value to string (%d)", (int)value->Type);
            return 0;
    }
}

// Reads one property into the object's dictionary; 1 when stored.
static int WmiTask_StoreProperty(Task *task, const WmiService *service, void *item,
                                 Dictionary *object, const char *name) {
    WmiVariant value;
    memset(&value, 0, sizeof(value));
    // A failed read is forced to the empty type, whatever the service left in value, so it takes
    // the same logged refusal as an unsupported type.
    if (!service->Get(service->Context, item, name, &value))
        value.Type = WMI_VT_EMPTY;
    return WmiTask_StoreVariant(task, object, name, &value);
}

// Every property asked for of one object; 1 when all were stored, -1 when
// none was asked for.
static int WmiTask_StoreObject(Task *task, const WmiService *service, void *item,
                               Dictionary *object) {
    Dictionary *keys = NULL;
    int32_t count = 0;
    // A non-empty "keys" list wins over "key"; an absent or empty list falls through to the single
    // name below.
    if (Dictionary_GetList(task->Definition, "keys", &keys) && keys != NULL &&
        Dictionary_GetCount(keys, &count) && count > 0) {
        int stored = 1;
        DictionaryNode *node = NULL;
        Dictionary_GetFirstNode(keys, &node);
        for (; node != NULL; Dictionary_GetNextNode(keys, node, &node)) {
            const char *text = NULL;
            // An entry without text is skipped and does not clear the stored flag.
            if (!Dictionary_GetNodeValue(keys, node, &text, NULL) || text == NULL)
                continue;
            char name[WMITASK_NAMESIZE];
            String_Copy(name, text, sizeof(name));
            // Expansion works on the local copy, so the definition keeps its unexpanded text for
            // the next object.
            Task_ExpandString(task, name, sizeof(name));
            // One failure marks the whole object but does not stop the loop, so the remaining
            // properties are still copied.
            if (!WmiTask_StoreProperty(task, service, item, object, name))
                stored = 0;
        }
        return stored;
    }
    char name[WMITASK_NAMESIZE];
    if (Task_GetStringArgument(task, "key", name, sizeof(name)))
        return WmiTask_StoreProperty(task, service, item, object, name);
    return -1;
}

static int WmiTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                           Dictionary *info) {
    (void)type, (void)name, (void)sender, (void)info;
    WmiTask *handler = (WmiTask *)context;
    CLASS_CHECK(handler, WMITASK_MAGIC);
    Task *task = handler->Task;
    if (!Task_HasArgument(task, "query")) {
        Task_Print(task, "\"query\" argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        return Task_Complete(task, NULL);
    }
    char query[TASK_TEXTSIZE], space[WMITASK_NAMESIZE], language[WMITASK_NAMESIZE];
    Task_GetStringArgument(task, "query", query, sizeof(query));
    if (!Task_GetStringArgument(task, "server", space, sizeof(space)))
        String_Copy(space, "root\\cimv2", sizeof(space));
    if (!Task_GetStringArgument(task, "language", language, sizeof(language)))
        String_Copy(language, "WQL", sizeof(language));

    Dictionary *status = NULL, *items = NULL;
    // The list created next belongs to this dictionary, so the single delete further down covers
    // the items as well.
    Dictionary_Create(&status);
    Dictionary_AddList(status, "items", &items, NULL);
    const WmiService *service = WmiService_Get();
    void *locator = NULL, *services = NULL, *enumerator = NULL;
    char reason[TASK_TEXTSIZE] = "";
    int32_t itemCount = 0;
    int lastStored = 0;
    // Each step needs the handle from the one before, so the chain stops at the first failure and
    // later handles stay NULL for the cleanup.
    if (!service->CreateLocator(service->Context, &locator, reason, sizeof(reason))) {
        if (reason[0])
            Task_Print(task, "%s", reason);
        Task_AddError(task, "%s", "Wmi_Error_Create");
    } else if (service->Connect(service->Context, locator, space, &services) &&
               service->Query(service->Context, services, language, query, &enumerator)) {
        // A refused namespace or query only leaves the list empty.
        void *item = NULL;
        while (service->Next(service->Context, enumerator, &item) && item != NULL) {
            Dictionary *object = NULL;
            // The entry is added before any property is read, so the list length agrees with
            // itemCount even when an object ends up empty.
            Dictionary_AddDictionary(items, NULL, &object, NULL);
            itemCount++;
            int stored = WmiTask_StoreObject(task, service, item, object);
            service->Release(service->Context, item);
            item = NULL;
            // With three objects and no key configured, the message is printed three times but the
            // error is added once.
            if (stored < 0) {
                Task_Print(task, "keys/key argument not defined");
                if (!Task_HasError(task, "Task_Error_MissingArg"))
                    Task_AddError(task, "%s", "Task_Error_MissingArg");
                stored = 0;
            }
            // Overwritten for each object: results 1 then 0 lead to "notMatched", 0 then 1 to
            // "matched".
            lastStored = stored;
        }
    }
    DictionaryNode *node = NULL;
    Dictionary_AddInt64(status, "itemCount", itemCount, &node);
    // Status goes out on failure as well, then with an empty list and a count of 0, and before the
    // task completes or branches.
    Task_FireStatus(task, status);
    Dictionary_Delete(&status);
    if (enumerator != NULL)
        service->Release(service->Context, enumerator);
    if (services != NULL)
        service->Release(service->Context, services);
    if (locator != NULL)
        service->Release(service->Context, locator);
    // Any recorded error outranks the branches, even when objects were returned. A refused query
    // records none here, so by itself it ends in "notMatched".
    if (Task_GetErrorCount(task) > 0)
        return Task_Complete(task, NULL);
    return Task_RunSubAction(task, itemCount > 0 && lastStored ? "matched" : "notMatched", handler,
                             Task_CompleteAfterSubAction);
}

int WmiTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    WmiTask *handler = (WmiTask *)MEMORY_ALLOC(sizeof(WmiTask), MEMORY_HEAP);
    Class_Begin(handler, WMITASK_MAGIC, NULL);
    Class_SetDeleteFunction(handler, (ClassDeleteFunction)WmiTask_Destroy);
    // Must be set before subscribing, which takes the instance id to observe from this task.
    handler->Task = task;
    WmiTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

int WmiTask_Subscribe(WmiTask *handler) {
    CLASS_CHECK(handler, WMITASK_MAGIC);
    return NotificationCenter_AddInstanceObserver(
        "Task", "Start", Class_ConvertToInstanceId(handler->Task), handler, WmiTask_OnStart);
}

int WmiTask_Unsubscribe(WmiTask *handler) {
    CLASS_CHECK(handler, WMITASK_MAGIC);
    // Type, name, id, context and callback repeat those given in WmiTask_Subscribe, so the call
    // names that same registration.
    return NotificationCenter_RemoveInstanceObserver(
        "Task", "Start", Class_ConvertToInstanceId(handler->Task), handler, WmiTask_OnStart);
}

int WmiTask_Destroy(WmiTask **handle) {
    CLASS_CHECK_HANDLE(handle, WMITASK_MAGIC);
    // Done while the handler is still intact, since it reads handler->Task, and so that no
    // observer keeps a pointer to freed memory. The task must still be valid at this point.
    WmiTask_Unsubscribe(*handle);
    return Class_End(handle, (int32_t)sizeof(WmiTask), MEMORY_HEAP, __FILE__, __LINE__);
}
