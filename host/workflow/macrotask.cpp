// macrotask.cpp - see macrotask.h: Macro, URLRedirect, URLRedirectMacro,
// Analytics and the signature rule for fetched documents.
#include "workflow/macrotask.h"

#include <string.h>

#include "core/text.h"
#include "core/url.h"
#include "docs/json.h"
#include "net/webget.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "runtime/notification.h"
#include "security/auth.h"
#include "security/jws.h"
#include "workflow/analytics.h"
#include "workflow/basictasks-private.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

// Implements four task types as observers on a task's "Start" event, plus helpers that fetch and
// decode JSON documents. URLRedirect, URLRedirectMacro and Analytics do all their work inside the
// start callback and complete the task there. Macro does the same unless it has a "url": it then
// queues a request, drives the connection from a process observer, and completes the task on the
// tick that finds the request done. Whether that document must be signed is settled at start and
// kept in the handler until the body is decoded. The handlers are created with their Destroy
// function as delete callback, and Destroy unsubscribes before the memory goes.
#define MACROTASK_UNUSED() \
    do {                   \
        (void)type;        \
        (void)name;        \
        (void)sender;      \
        (void)info;        \
    } while (0)

// ---------------------------------------------------------------------------
// Fetched documents

int32_t TaskDocument_IsSignatureRequired(const char *url, int32_t requested) {
    // This test comes first, so with the checks switched off even a task that asks for a signature
    // gets 0.
    if (!Authenticate_Enabled())
        return 0;
    if (requested)
        return 1;
    // A missing URL, like one whose host cannot be read further down, counts as needing a
    // signature: doubt is settled on the strict side.
    if (url == NULL)
        return 1;
    if (Url_HasScheme(url, "https"))
        return 0;
    // The host as the connection reads it; only the two literal names count,
    // not every address the client treats as private.
    char host[URLREDIRECT_PREFIXSIZE * 4];
    if (!Url_GetHost(url, host, (int32_t)sizeof(host)))
        return 1;
    if (strcmp(host, "127.0.0.1") == 0 || String_EqualsNoCase(host, "localhost"))
        return 0;
    return 1;
}

// Tries the body as a signed document first and falls back to plain JSON only when no signature is
// required and the failure was not a failed verification. The document is emptied on entry and
// again on failure, so a caller never sees old or half-read content after a 0.
int TaskDocument_Decode(const uint8_t *body, int64_t size, int32_t signatureRequired,
                        Dictionary *document, int32_t *unverified) {
    CLASS_CHECK_POINTER(document);
    CLASS_CHECK_OUT(unverified);
    *unverified = 0;
    Dictionary_Clear(document);
    // The readers below take a 32-bit length, so a larger size must be turned away before the
    // casts; a body of 3221225472 bytes, for example, would not fit an int32_t. An empty body is a
    // plain failure with *unverified left at 0.
    if (body == NULL || size <= 0 || size > INT32_MAX)
        return 0;
    JSON *reader = NULL;
    Json_Create(&reader);
    Json_SetDictionary(reader, document);
    int ok = JWS_Decode(reader, (const char *)body, (int32_t)size, signatureRequired) != 0;
    if (!ok) {
        int32_t error = 0;
        Json_GetError(reader, &error);
        // With a signature required there is no second attempt; *unverified only tells a failed
        // verification (1) from other errors, such as a malformed body (0).
        if (signatureRequired) {
            *unverified = error == JWS_ERROR_VERIFY;
        } else if (error != JWS_ERROR_VERIFY) {
            // Reached for a body that is not a readable signed document, the normal case for plain
            // JSON. What the first attempt left in the reader and the document is cleared before
            // the same bytes are parsed again. A body that did reach verification and failed it
            // never gets here, even though the signature was optional.
            Json_Reset(reader);
            Dictionary_Clear(document);
            ok = Json_ParseBuffer(reader, (const char *)body, (int32_t)size) != 0;
        }
    }
    // The document belongs to the caller, so it is detached from the reader before the reader is
    // deleted.
    Json_SetDictionary(reader, NULL);
    Json_Delete(&reader);
    if (!ok)
        Dictionary_Clear(document);
    return ok;
}

// Either spelling set to true is enough: "authenticateJson" false together with "authenticateJSON"
// true still gives 1. The flag is zeroed between the two reads so the second starts afresh.
int32_t TaskDocument_GetRequested(Task *task) {
    int32_t flag = 0;
    if (Task_GetBooleanArgument(task, "authenticateJson", &flag) && flag)
        return 1;
    flag = 0;
    if (Task_GetBooleanArgument(task, "authenticateJSON", &flag) && flag)
        return 1;
    return 0;
}

// The text of a value of any type; NULL for objects and lists.
static const char *MacroTask_NodeText(Dictionary *owner, DictionaryNode *node) {
    // The three outcomes matter to the callers: NULL makes the loops over pairs and lists skip the
    // entry, a JSON null becomes the word "null", and a value without readable text becomes an
    // empty string that is still added.
    if (Dictionary_IsNodeContainer(owner, node))
        return NULL;
    if (Dictionary_IsNodeNull(owner, node))
        return "null";
    const char *text = NULL;
    int32_t length = 0;
    if (!Dictionary_GetNodeValue(owner, node, &text, &length) || text == NULL)
        return "";
    return text;
}

// ---------------------------------------------------------------------------
// Macro

static int MacroTask_AddMacro(MacroTask *handler, const char *key, const char *value) {
    // Expands the macros in one value, stores it under the key and also records it in the task's
    // status. Returns 0 without storing anything when the key is missing or empty or the value is
    // NULL. The key itself is used as written.
    Task *task = handler->Task;
    if (key == NULL || key[0] == 0 || value == NULL)
        return 0;
    // Expansion works in place, so the value is first copied to a buffer of its own and the
    // dictionary's text stays as it was. The buffer size bounds the text both before and after
    // expansion.
    char *expanded = (char *)MEMORY_ALLOC(MACROTASK_VALUESIZE, MEMORY_HEAP);
    String_Copy(expanded, value, MACROTASK_VALUESIZE);
    Task_ExpandString(task, expanded, MACROTASK_VALUESIZE);
    // Global picks the application's macros over those of the task's own workflow. A task without
    // a workflow stores no macro in the second case, yet the status string below is still set.
    if (handler->Global) {
        WorkflowApp_AddMacro(key, expanded);
    } else {
        Workflow *workflow = NULL;
        if (Task_GetWorkflow(task, &workflow))
            Workflow_AddMacro(workflow, key, expanded);
    }
    Task_SetStatusString(task, key, expanded);
    MEMORY_FREE(expanded, MACROTASK_VALUESIZE, MEMORY_HEAP);
    return 1;
}

// Adds each keyed entry of an object as a macro, in the object's order. Entries without a key and
// nested objects or lists are passed over without an error. Serves both the definition's
// "keyValuePairs" and a fetched document.
static int MacroTask_AddPairs(MacroTask *handler, Dictionary *pairs) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(pairs, &node);
    for (; node != NULL; node = node->Next) {
        const char *text = MacroTask_NodeText(pairs, node);
        if (node->Key != NULL && text != NULL)
            MacroTask_AddMacro(handler, node->Key, text);
    }
    return 1;
}

// Declared ahead because MacroTask_StopTicking has to name the callback it removes, while the
// callback itself calls MacroTask_StopTicking.
static int MacroTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info);

// Ends the per-tick polling. It is reached from the tick, from the "Complete" event and from
// unsubscribing, so the flag makes every call after the first do nothing. The id, handler and
// function given here must match those that MacroTask_StartRequest registered.
static void MacroTask_StopTicking(MacroTask *handler) {
    if (!handler->Ticking)
        return;
    handler->Ticking = 0;
    NotificationCenter_RemoveProcessObserver(Class_ConvertToInstanceId(handler->Task), handler,
                                             MacroTask_OnTick);
}

// Turns a finished request into macros. Failures are only recorded as task errors here; completing
// the task is left to MacroTask_OnTick, which does so on either outcome.
static void MacroTask_Finish(MacroTask *handler) {
    Task *task = handler->Task;
    WebGetRequest *request = handler->Request;
    // Both the request and the connection must report success before the body is looked at.
    if (!WebGetRequest_IsSuccessful(request) ||
        !WebGetConnection_IsErrorFree(handler->Connection)) {
        Task_AddError(task, "%s", "Macro_Error_Request");
        return;
    }
    const uint8_t *body = NULL;
    int64_t size = 0;
    WebGetRequest_GetBody(request, &body, &size);
    Dictionary *document = NULL;
    Dictionary_Create(&document);
    int32_t unverified = 0;
    // Unsigned or unverified, the document is refused alike: its macros
    // would steer later paths and launches.
    if (!TaskDocument_Decode(body, size, (int32_t)handler->Authenticate, document, &unverified)) {
        Task_AddError(task, "%s", "Macro_Error_Parse");
    } else {
        Dictionary *root = NULL;
        // The pairs come from the unwrapped root when there is one, otherwise from the document
        // itself. Only the document is deleted afterwards, so the root must not be used past that
        // point.
        Dictionary_Unwrap(document, &root);
        MacroTask_AddPairs(handler, root != NULL ? root : document);
    }
    Dictionary_Delete(&document);
    // The body pointer was borrowed from the request, so it is released only after decoding has
    // finished with it.
    WebGetRequest_FreeBody(request);
}

// Gives the connection a turn on each tick and returns at once while the request is still running,
// so the main thread is not held up waiting for the answer.
static int MacroTask_OnTick(void *context, const char *type, const char *name, const char *sender,
                            Dictionary *info) {
    MACROTASK_UNUSED();
    MacroTask *handler = (MacroTask *)context;
    CLASS_CHECK(handler, MACROTASK_MAGIC);
    if (!handler->Ticking || handler->Connection == NULL)
        return 1;
    WebGetConnection_Process(handler->Connection);
    if (!WebGetRequest_IsDone(handler->Request))
        return 1;
    // The order matters: polling stops first so that no further tick handles the same answer, the
    // macros are added next, and only then is the task completed, so they are in place when
    // "Complete" is fired.
    MacroTask_StopTicking(handler);
    MacroTask_Finish(handler);
    Task_Complete(handler->Task, NULL);
    return 1;
}

// The caller owns both objects and keeps them between runs, so a task that starts again reuses
// them. Returns 0 when either could not be created or the request was not accepted.
int TaskDocument_StartFetch(WebGetConnection **connection, WebGetRequest **request,
                            const char *url) {
    if (*connection == NULL)
        WebGetConnection_Create(connection);
    if (*request == NULL)
        WebGetRequest_Create(request);
    if (*connection == NULL || *request == NULL)
        return 0;
    // The reset comes before the URL and the memory target are set, so that nothing from an
    // earlier run is carried into this one.
    WebGetRequest_Reset(*request);
    WebGetRequest_SetUrl(*request, url);
    WebGetRequest_SetDataToMemory(*request);
    return WebGetConnection_AddRequest(*connection, *request);
}

static int MacroTask_StartRequest(MacroTask *handler, const char *url) {
    if (!TaskDocument_StartFetch(&handler->Connection, &handler->Request, url))
        return 0;
    // Polling is switched on only once the request has been queued. On a failed start there is no
    // observer, and the caller has to complete the task itself.
    handler->Ticking = 1;
    NotificationCenter_AddProcessObserver(Class_ConvertToInstanceId(handler->Task), handler,
                                          MacroTask_OnTick);
    return 1;
}

// Chooses between two sources: with a "url" the definition's own keys are not looked at, otherwise
// "key" with "value" and "keyValuePairs" are read on the spot. Giving both of the latter is
// allowed, and the single key is added before the pairs.
static int MacroTask_OnStart(void *context, const char *type, const char *name, const char *sender,
                             Dictionary *info) {
    MACROTASK_UNUSED();
    MacroTask *handler = (MacroTask *)context;
    CLASS_CHECK(handler, MACROTASK_MAGIC);
    Task *task = handler->Task;
    int32_t global = 0;
    Task_GetBooleanArgument(task, "global", &global);
    handler->Global = global ? 1 : 0;
    if (Task_HasArgument(task, "url")) {
        char *url = (char *)MEMORY_ALLOC(MACROTASK_URLSIZE, MEMORY_HEAP);
        int ok = Task_GetPathArgument(task, "url", url, MACROTASK_URLSIZE);
        if (ok) {
            // Decided now and kept in the handler, because the URL buffer is freed before the
            // answer arrives.
            handler->Authenticate =
                (uint32_t)TaskDocument_IsSignatureRequired(url, TaskDocument_GetRequested(task));
            ok = MacroTask_StartRequest(handler, url);
            if (!ok)
                Task_AddError(task, "%s", "Macro_Error_Request");
        }
        MEMORY_FREE(url, MACROTASK_URLSIZE, MEMORY_HEAP);
        // A queued request is completed later by MacroTask_OnTick. When nothing was queued no tick
        // will follow, so the task has to be completed here or it would never end.
        if (!ok)
            Task_Complete(task, NULL);
        return 1;
    }
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    const char *key = NULL;
    int found = 0;
    if (Task_GetArgumentRaw(task, "key", &key) && key != NULL && Task_HasArgument(task, "value")) {
        DictionaryNode *node = NULL;
        if (definition != NULL && Dictionary_FindNode(definition, "value", NULL, &node)) {
            const char *text = MacroTask_NodeText(definition, node);
            // A value that is an object or a list has no text and is stored as an empty macro
            // here, whereas such an entry inside "keyValuePairs" is skipped.
            MacroTask_AddMacro(handler, key, text != NULL ? text : "");
        }
        found = 1;
    }
    Dictionary *pairs = NULL;
    if (definition != NULL && Dictionary_GetDictionary(definition, "keyValuePairs", &pairs) &&
        pairs != NULL) {
        MacroTask_AddPairs(handler, pairs);
        found = 1;
    }
    if (!found) {
        Task_Print(task, "key/keyValuePairs argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
    }
    Task_Complete(task, NULL);
    return 1;
}

// Covers a task that completes by some other route while its request is still running: polling
// stops, so a late answer adds no macros. After a normal finish the ticking flag is already 0 and
// nothing happens.
static int MacroTask_OnComplete(void *context, const char *type, const char *name,
                                const char *sender, Dictionary *info) {
    MACROTASK_UNUSED();
    MacroTask *handler = (MacroTask *)context;
    CLASS_CHECK(handler, MACROTASK_MAGIC);
    MacroTask_StopTicking(handler);
    return 1;
}

int MacroTask_Subscribe(MacroTask *handler) {
    CLASS_CHECK(handler, MACROTASK_MAGIC);
    BasicTask_Observe(handler, handler->Task, "Start", 1, MacroTask_OnStart);
    return BasicTask_Observe(handler, handler->Task, "Complete", 1, MacroTask_OnComplete);
}

// Polling is stopped before the request and connection are deleted, because the tick uses both.
// They exist only if a fetch was ever started, hence the NULL checks.
int MacroTask_Unsubscribe(MacroTask *handler) {
    CLASS_CHECK(handler, MACROTASK_MAGIC);
    MacroTask_StopTicking(handler);
    BasicTask_Observe(handler, handler->Task, "Start", 0, MacroTask_OnStart);
    BasicTask_Observe(handler, handler->Task, "Complete", 0, MacroTask_OnComplete);
    if (handler->Request != NULL)
        WebGetRequest_Delete(&handler->Request);
    if (handler->Connection != NULL)
        WebGetConnection_Delete(&handler->Connection);
    return 1;
}

// Observers hold the handler as their context, so they are removed before the memory is released.
int MacroTask_Destroy(MacroTask **handle) {
    CLASS_CHECK_HANDLE(handle, MACROTASK_MAGIC);
    MacroTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(MacroTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// Passes MacroTask_Destroy along as the delete function, so the shared release callback in the
// interface record can free a handler without knowing its type.
int MacroTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    MacroTask *handler = (MacroTask *)BasicTask_Begin(sizeof(MacroTask), MACROTASK_MAGIC, task,
                                                      (ClassDeleteFunction)MacroTask_Destroy);
    MacroTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// URLRedirect

static int UrlRedirectTask_OnStart(void *context, const char *type, const char *name,
                                   const char *sender, Dictionary *info) {
    // Builds one target and registers it once for each prefix in "beginsWith", which may be a
    // single value or a list. A missing argument is reported as an error, and the task is
    // completed on every path.
    MACROTASK_UNUSED();
    UrlRedirectTask *handler = (UrlRedirectTask *)context;
    CLASS_CHECK(handler, URLREDIRECTTASK_MAGIC);
    Task *task = handler->Task;
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    if (definition == NULL || !Task_HasArgument(task, "beginsWith")) {
        Task_Print(task, "beginsWith argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        Task_Complete(task, NULL);
        return 1;
    }
    // Taken as written: the rules are matched against URLs after expansion.
    const char *to = NULL;
    int32_t kind = WEBGET_REDIRECT_APPEND;
    // "append" wins when both arguments are present; "replace" is read only if "append" gives no
    // text.
    if (!Task_GetArgumentRaw(task, "append", &to) || to == NULL) {
        kind = WEBGET_REDIRECT_REPLACE;
        if (!Task_GetArgumentRaw(task, "replace", &to))
            to = NULL;
    }
    if (to == NULL) {
        Task_Print(task, "append/replace argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
        Task_Complete(task, NULL);
        return 1;
    }
    char *target = (char *)MEMORY_ALLOC(MACROTASK_URLSIZE, MEMORY_HEAP);
    String_Copy(target, to, MACROTASK_URLSIZE);
    // Room for 119 characters and the terminator, reused for each prefix in turn.
    char prefix[URLREDIRECT_PREFIXSIZE];
    Dictionary *list = NULL;
    // Objects and lists nested in the list are skipped. An empty list adds no rule and is not an
    // error, because the argument itself was present.
    if (Dictionary_GetList(definition, "beginsWith", &list) && list != NULL) {
        for (DictionaryNode *node = list->Nodes.First; node != NULL; node = node->Next) {
            const char *text = MacroTask_NodeText(list, node);
            if (text == NULL)
                continue;
            String_Copy(prefix, text, (int32_t)sizeof(prefix));
            WebGet_RedirectAdd(kind, prefix, target);
        }
    } else {
        const char *text = NULL;
        Task_GetArgumentRaw(task, "beginsWith", &text);
        String_Copy(prefix, text != NULL ? text : "", (int32_t)sizeof(prefix));
        WebGet_RedirectAdd(kind, prefix, target);
    }
    MEMORY_FREE(target, MACROTASK_URLSIZE, MEMORY_HEAP);
    Task_Complete(task, NULL);
    return 1;
}

int UrlRedirectTask_Subscribe(UrlRedirectTask *handler) {
    CLASS_CHECK(handler, URLREDIRECTTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, UrlRedirectTask_OnStart);
}

int UrlRedirectTask_Unsubscribe(UrlRedirectTask *handler) {
    CLASS_CHECK(handler, URLREDIRECTTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, UrlRedirectTask_OnStart);
}

int UrlRedirectTask_Destroy(UrlRedirectTask **handle) {
    CLASS_CHECK_HANDLE(handle, URLREDIRECTTASK_MAGIC);
    UrlRedirectTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(UrlRedirectTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int UrlRedirectTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    UrlRedirectTask *handler =
        (UrlRedirectTask *)BasicTask_Begin(sizeof(UrlRedirectTask), URLREDIRECTTASK_MAGIC, task,
                                           (ClassDeleteFunction)UrlRedirectTask_Destroy);
    UrlRedirectTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// URLRedirectMacro

static void UrlRedirectMacroTask_Add(Task *task, const char *key, const char *value) {
    // Unlike a URLRedirect rule, which is passed on as written, both the name and the value are
    // expanded before they are registered. Each is copied to its own buffer first, since expansion
    // rewrites the text in place: up to 119 characters for the name and 2047 for the value.
    char name[URLREDIRECTMACRO_NAMESIZE];
    char *expanded = (char *)MEMORY_ALLOC(MACROTASK_URLSIZE, MEMORY_HEAP);
    String_Copy(name, key, (int32_t)sizeof(name));
    Task_ExpandString(task, name, (int32_t)sizeof(name));
    String_Copy(expanded, value, MACROTASK_URLSIZE);
    Task_ExpandString(task, expanded, MACROTASK_URLSIZE);
    Task_Print(task, "Adding url redirect macro %s = %s", name, expanded);
    WebGet_RedirectAdd(WEBGET_REDIRECT_MACRO, name, expanded);
    MEMORY_FREE(expanded, MACROTASK_URLSIZE, MEMORY_HEAP);
}

static int UrlRedirectMacroTask_OnStart(void *context, const char *type, const char *name,
                                        const char *sender, Dictionary *info) {
    MACROTASK_UNUSED();
    UrlRedirectMacroTask *handler = (UrlRedirectMacroTask *)context;
    CLASS_CHECK(handler, URLREDIRECTMACROTASK_MAGIC);
    Task *task = handler->Task;
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    Dictionary *pairs = NULL;
    const char *key = NULL;
    // The two forms exclude each other here: when "keyValuePairs" is an object, "key" and "value"
    // are ignored, while the Macro task would add both.
    if (definition != NULL && Dictionary_GetDictionary(definition, "keyValuePairs", &pairs) &&
        pairs != NULL) {
        for (DictionaryNode *node = pairs->Nodes.First; node != NULL; node = node->Next) {
            const char *text = MacroTask_NodeText(pairs, node);
            if (node->Key != NULL && text != NULL)
                UrlRedirectMacroTask_Add(task, node->Key, text);
        }
    } else if (definition != NULL && Task_GetArgumentRaw(task, "key", &key) && key != NULL &&
               Task_HasArgument(task, "value")) {
        DictionaryNode *node = NULL;
        Dictionary_FindNode(definition, "value", NULL, &node);
        // A value that is an object or a list, or that cannot be found, is registered as empty
        // text rather than dropped.
        const char *text = node != NULL ? MacroTask_NodeText(definition, node) : NULL;
        UrlRedirectMacroTask_Add(task, key, text != NULL ? text : "");
    } else {
        Task_Print(task, "keyValuePairs/key argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
    }
    Task_Complete(task, NULL);
    return 1;
}

int UrlRedirectMacroTask_Subscribe(UrlRedirectMacroTask *handler) {
    CLASS_CHECK(handler, URLREDIRECTMACROTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, UrlRedirectMacroTask_OnStart);
}

int UrlRedirectMacroTask_Unsubscribe(UrlRedirectMacroTask *handler) {
    CLASS_CHECK(handler, URLREDIRECTMACROTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, UrlRedirectMacroTask_OnStart);
}

int UrlRedirectMacroTask_Destroy(UrlRedirectMacroTask **handle) {
    CLASS_CHECK_HANDLE(handle, URLREDIRECTMACROTASK_MAGIC);
    UrlRedirectMacroTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(UrlRedirectMacroTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int UrlRedirectMacroTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    UrlRedirectMacroTask *handler = (UrlRedirectMacroTask *)BasicTask_Begin(
        sizeof(UrlRedirectMacroTask), URLREDIRECTMACROTASK_MAGIC, task,
        (ClassDeleteFunction)UrlRedirectMacroTask_Destroy);
    UrlRedirectMacroTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Analytics

static int AnalyticsTask_OnStart(void *context, const char *type, const char *name,
                                 const char *sender, Dictionary *info) {
    // Merges new entries into the shared analytics properties, first the single key and then the
    // pairs. The single value goes in unexpanded, while the pairs are expanded on the way. When
    // there is no properties dictionary the arguments still count as found, so no missing-argument
    // error is raised.
    MACROTASK_UNUSED();
    AnalyticsTask *handler = (AnalyticsTask *)context;
    CLASS_CHECK(handler, ANALYTICSTASK_MAGIC);
    Task *task = handler->Task;
    Dictionary *definition = NULL;
    Task_GetDefinition(task, &definition);
    Dictionary *properties = NULL;
    Analytics_GetProperties(&properties);
    int found = 0;
    const char *key = NULL;
    DictionaryNode *value = NULL;
    if (definition != NULL && Task_GetArgumentRaw(task, "key", &key) && key != NULL &&
        Dictionary_FindNode(definition, "value", NULL, &value) && value != NULL) {
        found = 1;
        // The value's own type and raw text, under the key's name.
        Dictionary *entry = NULL;
        Dictionary_Create(&entry);
        // The whole definition is copied and then stripped down to its "value" node, which keeps
        // its type: with "key" set to "count" and "value" to 5, the entry ends up as the number 5
        // under "count", not as text.
        Dictionary_Copy(entry, definition, NULL, NULL);
        DictionaryNode *node = entry->Nodes.First;
        while (node != NULL) {
            // The next node is fetched before the current one may be removed, because a removed
            // node can no longer be followed.
            DictionaryNode *next = node->Next;
            if (node->Key == NULL || strcmp(node->Key, "value") != 0)
                Dictionary_RemoveNode(entry, &node);
            node = next;
        }
        // The surviving node is renamed from "value" to the task's key, so the merge files it
        // under that name.
        if (entry->Nodes.First != NULL)
            Dictionary_SetNodeKey(entry, entry->Nodes.First, key);
        if (properties != NULL)
            Dictionary_Merge(properties, entry, 1);
        Dictionary_Delete(&entry);
    }
    Dictionary *pairs = NULL;
    if (definition != NULL && Dictionary_GetDictionary(definition, "keyValuePairs", &pairs) &&
        pairs != NULL) {
        found = 1;
        Dictionary *copy = NULL;
        Dictionary_Create(&copy);
        Dictionary_Copy(copy, pairs, NULL, NULL);
        // Expansion rewrites the dictionary it is given, so it runs on a copy and the definition
        // keeps its macros as written for another start.
        Task_ExpandDictionary(task, copy);
        if (properties != NULL)
            Dictionary_Merge(properties, copy, 1);
        Dictionary_Delete(&copy);
    }
    if (!found) {
        Task_Print(task, "key/keyValuePairs argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
    }
    Task_Complete(task, NULL);
    return 1;
}

int AnalyticsTask_Subscribe(AnalyticsTask *handler) {
    CLASS_CHECK(handler, ANALYTICSTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 1, AnalyticsTask_OnStart);
}

int AnalyticsTask_Unsubscribe(AnalyticsTask *handler) {
    CLASS_CHECK(handler, ANALYTICSTASK_MAGIC);
    return BasicTask_Observe(handler, handler->Task, "Start", 0, AnalyticsTask_OnStart);
}

// Unsubscribing first keeps a later "Start" from reaching a freed handler.
int AnalyticsTask_Destroy(AnalyticsTask **handle) {
    CLASS_CHECK_HANDLE(handle, ANALYTICSTASK_MAGIC);
    AnalyticsTask_Unsubscribe(*handle);
    return Class_End(handle, sizeof(AnalyticsTask), MEMORY_HEAP, __FILE__, __LINE__);
}

int AnalyticsTask_Create(void **instance, Task *task) {
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    AnalyticsTask *handler =
        (AnalyticsTask *)BasicTask_Begin(sizeof(AnalyticsTask), ANALYTICSTASK_MAGIC, task,
                                         (ClassDeleteFunction)AnalyticsTask_Destroy);
    AnalyticsTask_Subscribe(handler);
    *instance = handler;
    return 1;
}

// ---------------------------------------------------------------------------
// Records

const TaskInterface MacroTaskInterface = {
    "Macro",
    MacroTask_Create,       // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};

// These records are filled by position, so the entries must stay in the order in which
// TaskInterface declares its fields. Only the name and the create function differ between the
// four; retain and release are shared.
const TaskInterface URLRedirectTaskInterface = {
    "URLRedirect",
    UrlRedirectTask_Create,  // Create
    Class_RetainCallback,    // Retain
    Class_ReleaseCallback,   // Release
};

const TaskInterface URLRedirectMacroTaskInterface = {
    "URLRedirectMacro",
    UrlRedirectMacroTask_Create,  // Create
    Class_RetainCallback,         // Retain
    Class_ReleaseCallback,        // Release
};

const TaskInterface AnalyticsTaskInterface = {
    "Analytics",
    AnalyticsTask_Create,   // Create
    Class_RetainCallback,   // Retain
    Class_ReleaseCallback,  // Release
};
