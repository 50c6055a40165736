// documenttasks.cpp - JSON, XML, property-list and INI read and write tasks.
#include "workflow/documenttasks.h"

#include <string.h>

#include "core/text.h"
#include "docs/ini.h"
#include "docs/json.h"
#include "docs/plist.h"
#include "docs/xml.h"
#include "platform/filequery.h"
#include "runtime/notification.h"
#include "workflow/basictasks-private.h"

// Reads and writes keys of JSON, XML, property-list and INI files for eight task types that share
// one handler struct. A "Start" notification reaches the type's callback, which checks the
// handler's magic and calls its run function. That function gets the path, loads the file into a
// dictionary and either copies keys to the status or sets keys and saves. JSON, XML and property
// lists share the key loops and finishing steps through function pointers, while INI has its own
// loops with other precedence and error rules. Read tasks end through a "read" or "notRead" branch
// and write tasks complete directly, except that a bad path completes either kind at once.
#define DOCUMENTTASK_PATHSIZE 320
#define DOCUMENTTASK_READKEYSIZE 320
// Shorter than the read limit: with the terminator counted, a JSON, XML or property-list key may
// have 119 characters after expansion when written, but 319 when taken from a "keys" list. The
// parent and leaf buffers of the setters use this size too, so any part of an accepted key fits in
// them.
#define DOCUMENTTASK_WRITEKEYSIZE 120
#define DOCUMENTTASK_VALUESIZE 1024
#define DOCUMENTTASK_INIVALUESIZE 2048
#define DOCUMENTTASK_INIKEYSIZE 120

// The shape of the eight run functions. Each does its whole load, change and save inside the call,
// and its result becomes the result of the notification callback.
typedef int (*DocumentTaskStart)(DocumentTask *handler);

// ---------------------------------------------------------------------------
// The handler shape shared by the eight types

static int DocumentTask_New(void **instance, Task *task, uint32_t magic,
                            ClassDeleteFunction destroy, int (*subscribe)(DocumentTask *)) {
    // The out pointer is checked before it is cleared, and the caller's instance is set only after
    // subscribing, so until then it reads NULL. The magic given here is the one that the type's
    // other functions test for later.
    CLASS_CHECK_OUT(instance);
    CLASS_CHECK(task, TASK_MAGIC);
    *instance = NULL;
    DocumentTask *handler =
        (DocumentTask *)BasicTask_Begin(sizeof(DocumentTask), magic, task, destroy);
    // The type's own subscribe function is passed in because the callback differs for each type
    // even though the handler struct is the same.
    subscribe(handler);
    *instance = handler;
    return 1;
}

// Adds or removes the "Start" observer depending on add. Both directions go through the same
// arguments, so a removal names exactly the handler, task and callback that the addition
// registered.
static int DocumentTask_Observe(DocumentTask *handler, uint32_t magic,
                                NotificationCenterCallback onStart, int32_t add) {
    CLASS_CHECK(handler, magic);
    return BasicTask_Observe(handler, handler->Task, "Start", add, onStart);
}

static int DocumentTask_Free(DocumentTask **handle, uint32_t magic,
                             int (*unsubscribe)(DocumentTask *)) {
    CLASS_CHECK_HANDLE(handle, magic);
    // The observer holds the handler as its context, so it has to be removed while the handler
    // still exists. Freeing first would leave the notification center with a pointer to released
    // memory.
    unsubscribe(*handle);
    // Class_End gets the caller's handle rather than the handler, and the size must be that of the
    // struct allocated in DocumentTask_New.
    return Class_End(handle, (int32_t)sizeof(DocumentTask), MEMORY_HEAP, __FILE__, __LINE__);
}

// The notification center's callback: the handler is the context.
static int DocumentTask_Dispatch(void *context, uint32_t magic, DocumentTaskStart start) {
    DocumentTask *handler = (DocumentTask *)context;
    // The context arrives as a void pointer and all eight types use the same struct, so the
    // compiler can't tell them apart. The magic is the only thing that ties a handler to the run
    // function about to be called.
    CLASS_CHECK(handler, magic);
    return start(handler);
}

// ---------------------------------------------------------------------------
// Arguments and results shared by the types

// "path" through the path reader: 0 (the task completed) when it is missing
// or does not fit.
static int DocumentTask_GetPath(Task *task, char *path) {
    // On 0 the task is already complete, so each caller returns at once, before it has created
    // anything that needs deleting. This also means that no "notRead" branch runs for a bad path.
    int32_t ok = Task_GetPathArgument(task, "path", path, DOCUMENTTASK_PATHSIZE);
    if (ok && path[0] != 0)
        return 1;
    // Two cases count as missing: the argument is absent, or it was read but is empty. An argument
    // that is present but could not be read falls to the other branch, which adds the
    // invalid-argument error only when it is not there yet, so it is not recorded twice.
    if (ok || !Task_HasArgument(task, "path")) {
        Task_Print(task, "\"path\" argument not defined");
        Task_AddError(task, "%s", "Task_Error_MissingArg");
    } else if (!Task_HasError(task, "Task_Error_InvalidArg")) {
        // A list or an object: no text to name a file.
        Task_AddError(task, "%s", "Task_Error_InvalidArg");
    }
    Task_Complete(task, NULL);
    return 0;
}

// Records the error without completing the task, so that the caller can still release its document
// and parser. The error count then steers the end: DocumentTask_RunBranch skips the branch and
// DocumentTask_FinishWrite skips the save.
static int DocumentTask_MissingArgument(Task *task, const char *line) {
    Task_Print(task, "%s", line);
    return Task_AddError(task, "%s", "Task_Error_MissingArg");
}

// The task's definition node of an argument; 0 when absent.
static int DocumentTask_GetArgumentNode(Task *task, const char *name, Dictionary **owner,
                                        DictionaryNode **node) {
    // The owning dictionary is handed back with the node because the node functions take both.
    // Both outputs are NULL on failure, and the node is the definition's own, not a copy, so
    // callers only read it.
    Dictionary *definition = NULL;
    *owner = NULL;
    *node = NULL;
    if (!Task_GetDefinition(task, &definition) || definition == NULL)
        return 0;
    if (!Dictionary_FindNode(definition, name, NULL, node))
        return 0;
    *owner = definition;
    return 1;
}

// A non-empty list or object argument's child dictionary.
static int DocumentTask_GetContainerArgument(Task *task, const char *name, int32_t type,
                                             Dictionary **child) {
    Dictionary *owner = NULL;
    DictionaryNode *node = NULL;
    int32_t count = 0;
    *child = NULL;
    // The type has to match exactly: a "keys" that is a plain string, or a "keyValuePairs" that is
    // a list, is treated like an absent argument.
    if (!DocumentTask_GetArgumentNode(task, name, &owner, &node) ||
        !Dictionary_IsNodeType(owner, node, type))
        return 0;
    Dictionary *found = NULL;
    if (!Dictionary_GetNodeDictionary(owner, node, &found))
        return 0;
    Dictionary_GetCount(found, &count);
    // An empty list or object gives 0 as well, so callers fall through to their other argument
    // form or report a missing argument instead of succeeding with nothing done.
    if (count <= 0)
        return 0;
    *child = found;
    return 1;
}

// A node's text copied and macro-expanded; 0 for containers and for a text
// that does not fit (a cut key or value would name or hold something else).
static int DocumentTask_ExpandNodeText(Task *task, Dictionary *owner, DictionaryNode *node,
                                       char *out, int32_t size) {
    const char *text = NULL;
    int32_t length = 0;
    // The output is a valid empty string from here on, also when the function returns 0 for a
    // container or an overlong text.
    out[0] = 0;
    if (Dictionary_IsNodeContainer(owner, node))
        return 0;
    Dictionary_GetNodeValue(owner, node, &text, &length);
    // The length excludes the terminator, so equality is already too long: with a size of 120, 119
    // characters pass and 120 fail.
    if (length >= size)
        return 0;
    if (text != NULL)
        memcpy(out, text, (size_t)length);
    // The terminator comes from here and not from the copy. With no text the length stays 0 and
    // the result is an empty string, which is then expanded like any other.
    out[length] = 0;
    return Task_ExpandString(task, out, size);
}

static int DocumentTask_ExpandKey(Task *task, const char *key, char *out, int32_t size) {
    // A copied length that differs from the source length means the key was cut, and a cut key
    // could name a different entry. The check precedes expansion, which has the same size limit
    // and can fail on its own.
    if (String_Copy(out, key, size) != (int32_t)strlen(key))
        return 0;
    return Task_ExpandString(task, out, size);
}

// A value of the definition as one of the written kinds.
enum {
    // Zero, so a record cleared by memset has no value until a case sets its kind.
    DOCUMENTVALUE_NONE = 0,  // null, list or object: no value of its own
    DOCUMENTVALUE_BOOLEAN,
    DOCUMENTVALUE_INTEGER,
    DOCUMENTVALUE_REAL,
    DOCUMENTVALUE_STRING
};

// One definition value in both typed and text form. The JSON and property-list setters choose a
// typed field by Kind, while the XML setter writes Text for every kind, so each kind that has a
// value must also fill Text.
typedef struct DocumentValue {
    int32_t Kind;
    int32_t Flag;
    int64_t Integer;
    double Real;
    char Text[DOCUMENTTASK_VALUESIZE];  // strings macro-expanded
} DocumentValue;

// A number without fraction or exponent counts as an integer: definitions
// hold every JSON number as text.
static int DocumentTask_IsIntegerText(const char *text) {
    if (text == NULL || text[0] == 0)
        return 0;
    // The letters n and i catch "nan" and "inf" in either case, which have neither point nor
    // exponent. So "42" and "-7" are integers, while "42.0", "4e2" and "inf" stay real.
    for (const char *p = text; *p != 0; p++)
        if (*p == '.' || *p == 'e' || *p == 'E' || *p == 'n' || *p == 'N' || *p == 'i' || *p == 'I')
            return 0;
    return 1;
}

// 0 when a string does not fit after expansion.
static int DocumentTask_ReadValue(Task *task, Dictionary *owner, DictionaryNode *node,
                                  DocumentValue *value) {
    // Returns 1 for a value without content too, with its kind left at none; whether that is an
    // error is decided in DocumentTask_WriteOne. Only strings are macro-expanded here, and only
    // they can fail.
    int32_t type = DICTIONARY_TYPE_UNKNOWN;
    const char *text = NULL;
    memset(value, 0, sizeof *value);
    Dictionary_GetNodeType(owner, node, &type);
    int32_t length = 0;
    Dictionary_GetNodeValue(owner, node, &text, &length);
    switch (type) {
        case DICTIONARY_TYPE_BOOLEAN:
            value->Kind = DOCUMENTVALUE_BOOLEAN;
            Dictionary_GetNodeBoolean(owner, node, &value->Flag);
            String_Copy(value->Text, value->Flag ? "true" : "false", sizeof value->Text);
            return 1;
        case DICTIONARY_TYPE_INT64:
        case DICTIONARY_TYPE_FLOAT64:
            Dictionary_GetNodeFloat64(owner, node, &value->Real);
            // A node typed as floating point still becomes an integer when its text looks like
            // one. With the text "42" the value is written as the integer 42, and with "42.5" as a
            // real.
            if (type == DICTIONARY_TYPE_INT64 || DocumentTask_IsIntegerText(text)) {
                value->Kind = DOCUMENTVALUE_INTEGER;
                Dictionary_GetNodeInt64(owner, node, &value->Integer);
                String_Print(value->Text, sizeof value->Text, "%lld", (long long)value->Integer);
            } else {
                value->Kind = DOCUMENTVALUE_REAL;
                value->Integer = (int64_t)value->Real;
                String_Print(value->Text, sizeof value->Text, "%g", value->Real);
            }
            return 1;
        case DICTIONARY_TYPE_STRING:
            value->Kind = DOCUMENTVALUE_STRING;
            return DocumentTask_ExpandNodeText(task, owner, node, value->Text, sizeof value->Text);
        // Null, lists, objects and unknown types all land here.
        default:
            value->Kind = DOCUMENTVALUE_NONE;
            return 1;
    }
}

// Any error completes the task without a branch. So "notRead" runs only when the file loaded and a
// key was asked for, but at least one key gave nothing.
static int DocumentTask_RunBranch(DocumentTask *handler, int32_t found) {
    Task *task = handler->Task;
    if (Task_GetErrorCount(task) > 0)
        return Task_Complete(task, NULL);
    return Task_RunSubAction(task, found ? "read" : "notRead", handler,
                             Task_CompleteAfterSubAction);
}

static void DocumentTask_DumpIfVerbose(Task *task, Dictionary *document) {
    int32_t verbose = 0;
    if (Task_GetVerbose(task, &verbose) && verbose)
        Dictionary_Dump(document);
}

// ---------------------------------------------------------------------------
// Reading JSON, XML and property lists

typedef int (*DocumentTaskReadKey)(Task *task, Dictionary *root, const char *key);

// Copies the node found at the key path into the status under its own key
// (the last component of the path).
static int DocumentTask_ReadKey(Task *task, Dictionary *root, const char *key) {
    Dictionary *owner = NULL;
    DictionaryNode *node = NULL;
    // Returns 0 before any status is built, so a missing key sends nothing. The node is otherwise
    // taken whatever its type, unlike in the property-list reader.
    if (!Dictionary_FindNodeByPath(root, key, &owner, &node))
        return 0;
    Dictionary *status = NULL;
    DictionaryNode *copy = NULL;
    Dictionary_Create(&status);
    Dictionary_MergeNode(status, owner, node, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_GetLastNode(status, &copy);
    // A node such as a list element has no key of its own, and its status entry would be nameless.
    // It gets the last component of the requested path instead.
    if (copy != NULL && (copy->Key == NULL || copy->Key[0] == 0)) {
        char leaf[DOCUMENTTASK_READKEYSIZE];
        Dictionary_GetPathLeaf(key, leaf, sizeof leaf);
        Dictionary_SetNodeKey(status, copy, leaf);
    }
    // The status is sent before it is deleted, and the node in it was merged from the document,
    // which stays unchanged.
    Task_FireStatus(task, status);
    Dictionary_Delete(&status);
    return 1;
}

// The status entry is named by the whole key text.
static int PlistReadTask_ReadKey(Task *task, Dictionary *root, const char *key) {
    Dictionary *owner = NULL;
    DictionaryNode *node = NULL;
    int32_t type = DICTIONARY_TYPE_UNKNOWN;
    // The entry carries the full path, so reading "a.b" reports "a.b", where the JSON and XML
    // reader reports the found node's own key. Lists, objects and other untyped nodes count as not
    // found.
    if (!Dictionary_FindNodeByPath(root, key, &owner, &node))
        return 0;
    Dictionary_GetNodeType(owner, node, &type);
    if (type == DICTIONARY_TYPE_STRING) {
        const char *text = NULL;
        Dictionary_GetNodeStringPtr(owner, node, &text);
        // An existing string without text is still a found key and is reported as empty, so the
        // "read" branch can run.
        return Task_SetStatusString(task, key, text != NULL ? text : "");
    }
    if (type != DICTIONARY_TYPE_BOOLEAN && type != DICTIONARY_TYPE_INT64 &&
        type != DICTIONARY_TYPE_FLOAT64)
        return 0;
    // One typed entry, so that a large integer keeps every digit.
    Dictionary *status = NULL;
    Dictionary_Create(&status);
    if (type == DICTIONARY_TYPE_BOOLEAN) {
        int32_t flag = 0;
        Dictionary_GetNodeBoolean(owner, node, &flag);
        Dictionary_AddBoolean(status, key, flag, NULL);
    } else if (type == DICTIONARY_TYPE_INT64) {
        int64_t number = 0;
        Dictionary_GetNodeInt64(owner, node, &number);
        Dictionary_AddInt64(status, key, number, NULL);
    } else {
        double number = 0;
        Dictionary_GetNodeFloat64(owner, node, &number);
        Dictionary_AddFloat64(status, key, number, NULL);
    }
    Task_FireStatus(task, status);
    Dictionary_Delete(&status);
    return 1;
}

// "key", else every element of a non-empty "keys"; 0 in *found when any
// is missing. 0 when neither is given.
static int DocumentTask_ReadKeys(Task *task, Dictionary *root, DocumentTaskReadKey readKey,
                                 int32_t *found) {
    char key[DOCUMENTTASK_READKEYSIZE];
    Dictionary *keys = NULL;
    *found = 0;
    // "key" wins when both forms are present, and "keys" is then ignored. The INI reader tests
    // them in the opposite order. The return value says whether a form was given, and *found
    // whether the reading succeeded.
    if (Task_HasArgument(task, "key")) {
        Task_GetStringArgument(task, "key", key, sizeof key);
        *found = readKey(task, root, key);
        return 1;
    }
    if (!DocumentTask_GetContainerArgument(task, "keys", DICTIONARY_TYPE_LIST, &keys))
        return 0;
    *found = 1;
    for (DictionaryNode *n = keys->Nodes.First; n != NULL; n = n->Next) {
        // The key is read before the results are combined, so a missing key doesn't stop the loop.
        // For "a" and "b" with only "a" in the file, "a" still reaches the status, then found
        // drops from 1 to 0 and "notRead" runs.
        int32_t one =
            DocumentTask_ExpandNodeText(task, keys, n, key, sizeof key) && readKey(task, root, key);
        *found = *found && one;
    }
    return 1;
}

// The load of one document form.
typedef struct DocumentForm {
    const char *OpenError;
    const char *SaveError;
} DocumentForm;

static const DocumentForm JsonForm = {"Json_Error_Open", "Json_Error_Save"};
static const DocumentForm XmlForm = {"Xml_Error_Open", "Xml_Error_Save"};
static const DocumentForm PlistForm = {"Plist_Error_Open", "Plist_Error_Save"};

// After a load: read the keys into the status and run the branch.
static int DocumentTask_FinishRead(DocumentTask *handler, const DocumentForm *form, int32_t loaded,
                                   Dictionary *document, Dictionary *root,
                                   DocumentTaskReadKey readKey, int32_t *found) {
    Task *task = handler->Task;
    *found = 0;
    // This test comes before the first use of root, which the callers may have derived from a
    // document that did not load. The outcome goes out through found and the task's errors; the
    // return value is always 1.
    if (!loaded) {
        Task_AddError(task, "%s", form->OpenError);
        return 1;
    }
    DocumentTask_DumpIfVerbose(task, document);
    if (!DocumentTask_ReadKeys(task, root, readKey, found))
        DocumentTask_MissingArgument(task, "key/keys argument not defined");
    return 1;
}

static int JsonReadTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Dictionary *document = NULL, *root = NULL;
    JSON *json = NULL;
    int32_t found = 0;
    Dictionary_Create(&document);
    Json_Create(&json);
    // The parser is tied to the dictionary before loading, so Json_LoadFile fills document and the
    // keys are read from there, not from the parser.
    Json_SetDictionary(json, document);
    int32_t loaded = Json_LoadFile(json, path);
    // Key paths start inside the document's unnamed outer entry, so that "a.b" works without
    // naming that level.
    Dictionary_Unwrap(document, &root);
    DocumentTask_FinishRead(handler, &JsonForm, loaded, document, root, DocumentTask_ReadKey,
                            &found);
    // The parser goes before the dictionary it was attached to. Both are released before the
    // branch starts, because the status already holds what was found.
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return DocumentTask_RunBranch(handler, found);
}

static int XmlReadTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Dictionary *document = NULL;
    XML *xml = NULL;
    int32_t found = 0;
    Dictionary_Create(&document);
    Xml_Create(&xml);
    Xml_SetDictionary(xml, document);
    int32_t loaded = Xml_LoadFile(xml, path);
    // Key paths start at the document's top element ("root.item").
    DocumentTask_FinishRead(handler, &XmlForm, loaded, document, document, DocumentTask_ReadKey,
                            &found);
    Xml_Delete(&xml);
    Dictionary_Delete(&document);
    return DocumentTask_RunBranch(handler, found);
}

static int PlistReadTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Dictionary *document = NULL, *root = NULL;
    Plist *plist = NULL;
    int32_t found = 0;
    Dictionary_Create(&document);
    Plist_Create(&plist);
    Plist_SetDictionary(plist, document);
    int32_t loaded = Plist_LoadFile(plist, path);
    Dictionary_Unwrap(document, &root);
    // The same course as the JSON reader, but with the property-list key reader, which names
    // entries by their whole path and rejects lists and objects.
    DocumentTask_FinishRead(handler, &PlistForm, loaded, document, root, PlistReadTask_ReadKey,
                            &found);
    Plist_Delete(&plist);
    Dictionary_Delete(&document);
    return DocumentTask_RunBranch(handler, found);
}

// ---------------------------------------------------------------------------
// Writing JSON, XML and property lists

// Writes one value at a key path; 1 when written or skipped, 0 on failure.
typedef int (*DocumentTaskSetKey)(Task *task, void *target, const char *key,
                                  const DocumentValue *value);

// A pair or "value" without a value of its own is passed over, said once.
static int DocumentTask_SkipValue(Task *task, const char *key) {
    // The 1 makes a skipped key count as success, so the other keys are still saved. Where such a
    // value should fail, DocumentTask_WriteOne rejects it before a setter is called.
    Task_Print(task, "Skipping key %s: null, list and object values are not written", key);
    return 1;
}

static int JsonWriteTask_SetKey(Task *task, void *target, const char *key,
                                const DocumentValue *value) {
    Dictionary *root = (Dictionary *)target;
    char parent[DOCUMENTTASK_WRITEKEYSIZE], leaf[DOCUMENTTASK_WRITEKEYSIZE];
    Dictionary *container = NULL;
    // Tested before the path is created, so a skipped key leaves no empty parent objects behind.
    if (value->Kind == DOCUMENTVALUE_NONE)
        return DocumentTask_SkipValue(task, key);
    // The key "a.b.c" splits into parent "a.b" and leaf "c". Dictionary_CreatePath then supplies
    // the container for the parent, and the leaf is set in it.
    Dictionary_GetPathParent(key, parent, sizeof parent);
    Dictionary_GetPathLeaf(key, leaf, sizeof leaf);
    if (leaf[0] == 0 || !Dictionary_CreatePath(root, parent, &container) || container == NULL)
        return 0;
    switch (value->Kind) {
        case DOCUMENTVALUE_BOOLEAN:
            return Dictionary_SetBoolean(container, leaf, value->Flag);
        case DOCUMENTVALUE_INTEGER:
            return Dictionary_SetInt64(container, leaf, value->Integer);
        case DOCUMENTVALUE_REAL:
            return Dictionary_SetFloat64(container, leaf, value->Real);
        default:
            // The text goes through a "%s" format, so a percent sign in the value is stored as it
            // is and not taken as a format.
            return Dictionary_SetString(container, leaf, "%s", value->Text);
    }
}

// The element of that name in d, made one when the name holds a text (its
// text kept as the element's "#text") or nothing yet.
static int XmlWriteTask_GetElement(Dictionary *d, const char *name, Dictionary **element) {
    DictionaryNode *node = NULL;
    Dictionary *child = NULL;
    *element = NULL;
    if (Dictionary_FindNode(d, name, NULL, &node) &&
        Dictionary_GetNodeDictionary(d, node, &child)) {
        // A list under this name offers no single element to write to, so the key fails and the
        // list stays as it is.
        if (Dictionary_IsList(child) || Dictionary_IsNodeType(d, node, DICTIONARY_TYPE_LIST))
            return 0;
        *element = child;
        return 1;
    }
    // The old text is copied out before the entry is turned into an element, because the node that
    // holds it is changed by that step. An entry "item" with the text "hi" becomes an element
    // whose "#text" is "hi", and an attribute can then be added beside it.
    char text[DOCUMENTTASK_VALUESIZE];
    text[0] = 0;
    if (node != NULL)
        Dictionary_GetNodeString(d, node, text, sizeof text);
    if (!Dictionary_SetDictionary(d, name, &node, element) || *element == NULL)
        return 0;
    if (text[0] != 0)
        Dictionary_SetString(*element, "#text", "%s", text);
    return 1;
}

static int XmlWriteTask_CreatePath(Dictionary *document, const char *path, Dictionary **result) {
    char field[DOCUMENTTASK_WRITEKEYSIZE];
    Dictionary *current = document;
    *result = NULL;
    // The step may write its result over its own input because XmlWriteTask_GetElement keeps the
    // old pointer as its parameter. An empty component fails the path. Elements made before a
    // failure stay in the dictionary, but a failed write keeps the file from being saved.
    for (int32_t i = 0; String_GetField(path, '.', i, field, sizeof field); i++) {
        if (field[0] == 0 || !XmlWriteTask_GetElement(current, field, &current))
            return 0;
    }
    *result = current;
    return 1;
}

// An attribute when the last component starts with '-', else the text of
// that element.
static int XmlWriteTask_SetKey(Task *task, void *target, const char *key,
                               const DocumentValue *value) {
    Dictionary *document = (Dictionary *)target;
    char parent[DOCUMENTTASK_WRITEKEYSIZE], leaf[DOCUMENTTASK_WRITEKEYSIZE];
    Dictionary *container = NULL, *element = NULL;
    if (value->Kind == DOCUMENTVALUE_NONE)
        return DocumentTask_SkipValue(task, key);
    // Only points separate elements here: a '\' or '[' would need a list.
    if (String_ContainsChar(key, '\\') || String_ContainsChar(key, '[')) {
        Task_Print(task, "Unable to create key xml [%s]", key);
        return 0;
    }
    Dictionary_GetPathParent(key, parent, sizeof parent);
    Dictionary_GetPathLeaf(key, leaf, sizeof leaf);
    if (leaf[0] == 0 || !XmlWriteTask_CreatePath(document, parent, &container)) {
        Task_Print(task, "Unable to create key xml [%s]", key);
        return 0;
    }
    // For "root.item.-id" the container is the element "item" and "-id" is set in it. A lone "-"
    // names no attribute and fails.
    if (leaf[0] == '-')
        return leaf[1] != 0 && Dictionary_SetString(container, leaf, "%s", value->Text);
    // The element is fetched or made first and only its "#text" is replaced, so attributes and
    // children already in it are kept.
    if (!XmlWriteTask_GetElement(container, leaf, &element)) {
        Task_Print(task, "Unable to create key xml [%s]", key);
        return 0;
    }
    return Dictionary_SetString(element, "#text", "%s", value->Text);
}

// Whole key paths; a setter that finds nothing sets a top-level key.
static int PlistWriteTask_SetKey(Task *task, void *target, const char *key,
                                 const DocumentValue *value) {
    // The target is the parser object and not a dictionary as in the JSON and XML setters. It has
    // to match the setter, since the void pointer hides a mix-up from the compiler.
    Plist *plist = (Plist *)target;
    switch (value->Kind) {
        case DOCUMENTVALUE_BOOLEAN:
            return Plist_SetBoolean(plist, key, value->Flag);
        case DOCUMENTVALUE_INTEGER:
            return Plist_SetInteger(plist, key, value->Integer);
        case DOCUMENTVALUE_REAL:
            return Plist_SetReal(plist, key, value->Real);
        case DOCUMENTVALUE_STRING:
            return Plist_SetString(plist, key, value->Text);
        default:
            return DocumentTask_SkipValue(task, key);
    }
}

// noneFails: a value without a value of its own (null, list, object) is a
// failed write instead of being passed over.
static int DocumentTask_WriteOne(Task *task, Dictionary *owner, DictionaryNode *node,
                                 const char *keyText, DocumentTaskSetKey setKey, void *target,
                                 int32_t noneFails) {
    char key[DOCUMENTTASK_WRITEKEYSIZE];
    DocumentValue *value =
        (DocumentValue *)Memory_Alloc(sizeof(DocumentValue), MEMORY_HEAP, __FILE__, __LINE__);
    // The order of the chain matters: the key must expand without being cut and be non-empty, then
    // the value must be read, and only then does the setter run. Chaining the checks also leaves
    // one exit, so the record is freed on success and failure alike.
    int ok = DocumentTask_ExpandKey(task, keyText, key, sizeof key) && key[0] != 0 &&
             DocumentTask_ReadValue(task, owner, node, value) &&
             (value->Kind != DOCUMENTVALUE_NONE || !noneFails) && setKey(task, target, key, value);
    Memory_Free(value, sizeof(DocumentValue), MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// "key" with "value", else each pair of "keyValuePairs" (all of them when
// allPairs, else up to the first that fails). A "value" without a value of
// its own fails when noneFails is set; such pairs are always passed over.
// 1 in *written when every write succeeded; 0 when neither argument form
// is given.
static int DocumentTask_WriteKeys(Task *task, DocumentTaskSetKey setKey, void *target,
                                  int32_t allPairs, int32_t noneFails, int32_t *written) {
    Dictionary *owner = NULL, *pairs = NULL;
    DictionaryNode *node = NULL;
    *written = 0;
    // Both "key" and "value" must be present for the single form. A "key" without "value" falls
    // through to "keyValuePairs" and is reported as missing only when that is absent too.
    if (Task_HasArgument(task, "key") &&
        DocumentTask_GetArgumentNode(task, "value", &owner, &node)) {
        const char *key = NULL;
        Dictionary *definition = NULL;
        Task_GetDefinition(task, &definition);
        // The key is taken unexpanded from the definition, because DocumentTask_WriteOne expands
        // it, as it does the names of pairs. A "key" that isn't a string leaves the pointer NULL,
        // which counts as a failed write.
        Dictionary_GetStringPtr(definition, "key", &key);
        *written =
            key != NULL && DocumentTask_WriteOne(task, owner, node, key, setKey, target, noneFails);
        return 1;
    }
    if (!DocumentTask_GetContainerArgument(task, "keyValuePairs", DICTIONARY_TYPE_DICTIONARY,
                                           &pairs))
        return 0;
    *written = 1;
    for (DictionaryNode *n = pairs->Nodes.First; n != NULL; n = n->Next) {
        // Pairs pass 0 for noneFails. With "a" as 1, "b" as null and "c" as 2, "b" is skipped,
        // written stays 1 and the file is saved with "a" and "c".
        int ok = n->Key != NULL && DocumentTask_WriteOne(task, pairs, n, n->Key, setKey, target, 0);
        *written = *written && ok;
        // Stopping early only spares the remaining writes. Once one pair has failed written stays
        // 0, so the file isn't saved in either mode.
        if (!ok && !allPairs)
            break;
    }
    return 1;
}

// Loads the file when it exists; 0 (error added) when it does not load.
static int DocumentTask_LoadExisting(Task *task, const char *path, const DocumentForm *form,
                                     int32_t (*load)(void *document, const char *path),
                                     void *document) {
    // A file that doesn't exist is not an error: the load is not tried, the document stays empty
    // and the save can create the file. An existing file that can't be loaded stops the task
    // before it could be overwritten.
    if (!File_Exists(path) || load(document, path))
        return 1;
    Task_AddError(task, "%s", form->OpenError);
    return 0;
}

// These small wrappers give the typed load and save functions the void-pointer signature of the
// shared steps. Calling the typed ones through a cast function pointer would be undefined
// behavior.
static int32_t JsonWriteTask_Load(void *json, const char *path) {
    return Json_LoadFile((JSON *)json, path);
}

static int32_t XmlWriteTask_Load(void *xml, const char *path) {
    return Xml_LoadFile((XML *)xml, path);
}

static int32_t PlistWriteTask_Load(void *plist, const char *path) {
    return Plist_LoadFile((Plist *)plist, path);
}

// After the writes: save when all went well; a failed write or save gives
// the form's save error.
static int DocumentTask_FinishWrite(Task *task, const DocumentForm *form, int32_t given,
                                    int32_t written, Dictionary *document,
                                    int32_t (*save)(void *document, const char *path), void *saver,
                                    const char *path) {
    if (!given)
        DocumentTask_MissingArgument(task, "key/keyValuePairs argument not defined");
    // Covers the argument error just added as well as any recorded earlier. In those cases the
    // file on disk is not touched and no save error is piled on top.
    if (Task_GetErrorCount(task) > 0)
        return 1;
    DocumentTask_DumpIfVerbose(task, document);
    // A failed write short-circuits the save, so the file never gets just some of the requested
    // keys.
    if (!written || !save(saver, path))
        Task_AddError(task, "%s", form->SaveError);
    return 1;
}

static int32_t JsonWriteTask_Save(void *json, const char *path) {
    return Json_SaveFile((JSON *)json, path);
}

static int32_t XmlWriteTask_Save(void *xml, const char *path) {
    return Xml_SaveFile((XML *)xml, path);
}

static int32_t PlistWriteTask_Save(void *plist, const char *path) {
    return Plist_SaveFile((Plist *)plist, path);
}

static int JsonWriteTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Dictionary *document = NULL, *root = NULL;
    JSON *json = NULL;
    int32_t given = 1, written = 0;
    Dictionary_Create(&document);
    Json_Create(&json);
    Json_EnableFormatting(json);
    Json_SetDictionary(json, document);
    if (DocumentTask_LoadExisting(task, path, &JsonForm, JsonWriteTask_Load, json)) {
        int32_t count = 0;
        Dictionary_Unwrap(document, &root);
        Dictionary_GetCount(document, &count);
        // A new file gives an empty document that unwraps to itself. An unnamed dictionary is
        // added as the top-level object, and root is set to it, so the test below sees a root that
        // differs from document.
        if (root == document && count == 0)
            Dictionary_AddDictionary(document, NULL, &root, NULL);
        // For a file holding [1,2] and a "key" argument, given becomes 1 and written stays 0, so
        // the task ends with the save error and the file stays as it was. Without either argument
        // it gets the missing-argument error instead. For an object, writing stops at the first
        // failing pair and a null "value" is a failure.
        if (root != document && !Dictionary_IsList(root))
            given = DocumentTask_WriteKeys(task, JsonWriteTask_SetKey, root, 0, 1, &written);
        else
            // A top-level list or value has no member keys to set.
            given = Task_HasArgument(task, "key") || Task_HasArgument(task, "keyValuePairs");
        DocumentTask_FinishWrite(task, &JsonForm, given, written, document, JsonWriteTask_Save,
                                 json, path);
    }
    Json_Delete(&json);
    Dictionary_Delete(&document);
    return Task_Complete(task, NULL);
}

static int XmlWriteTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Dictionary *document = NULL;
    XML *xml = NULL;
    int32_t given = 1, written = 0;
    Dictionary_Create(&document);
    Xml_Create(&xml);
    // Compact: the writer puts the text of an element that also has
    // attributes on a line of its own, which other readers take as part of
    // the text.
    Xml_SetCompact(xml, 1);
    Xml_SetDictionary(xml, document);
    if (DocumentTask_LoadExisting(task, path, &XmlForm, XmlWriteTask_Load, xml)) {
        // Writes start at the document itself, as in the XML reader, so the first component of a
        // key names the top element. All pairs are tried, so the log shows each key that could not
        // be created.
        given = DocumentTask_WriteKeys(task, XmlWriteTask_SetKey, document, 1, 1, &written);
        DocumentTask_FinishWrite(task, &XmlForm, given, written, document, XmlWriteTask_Save, xml,
                                 path);
    }
    Xml_Delete(&xml);
    Dictionary_Delete(&document);
    return Task_Complete(task, NULL);
}

static int PlistWriteTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Dictionary *document = NULL, *root = NULL;
    Plist *plist = NULL;
    int32_t given = 1, written = 0;
    Dictionary_Create(&document);
    Plist_Create(&plist);
    Plist_SetDictionary(plist, document);
    if (DocumentTask_LoadExisting(task, path, &PlistForm, PlistWriteTask_Load, plist)) {
        int32_t count = 0;
        Dictionary_GetCount(document, &count);
        // An empty document gets an unnamed top-level dictionary before the first key is set.
        // Unlike in the JSON writer, root isn't used afterwards, because the keys are set through
        // the parser.
        if (count == 0)
            Dictionary_AddDictionary(document, NULL, &root, NULL);
        // The final 0 before written makes a null, list or object "value" pass as skipped. The
        // task then still saves and succeeds, where JSON and XML would report a save error.
        given = DocumentTask_WriteKeys(task, PlistWriteTask_SetKey, plist, 1, 0, &written);
        DocumentTask_FinishWrite(task, &PlistForm, given, written, document, PlistWriteTask_Save,
                                 plist, path);
    }
    Plist_Delete(&plist);
    Dictionary_Delete(&document);
    return Task_Complete(task, NULL);
}

// ---------------------------------------------------------------------------
// INI

// The section named by "section" (created when create is set), else the
// document itself; NULL for a missing section.
static Dictionary *IniTask_GetSection(Task *task, Dictionary *document, int32_t create) {
    char section[DOCUMENTTASK_INIKEYSIZE];
    Dictionary *child = NULL;
    // Without a "section" argument the keys are looked up or set at the top level of the document,
    // outside any section.
    if (!Task_HasArgument(task, "section"))
        return document;
    Task_GetStringArgument(task, "section", section, sizeof section);
    if (Dictionary_GetDictionary(document, section, &child) && child != NULL)
        return child;
    // When reading, a missing section is not an error: the caller finds nothing and runs
    // "notRead". When writing, the section is added to the loaded document and reaches the disk
    // only with the save.
    if (!create)
        return NULL;
    Dictionary_SetDictionary(document, section, NULL, &child);
    return child;
}

static int IniReadTask_ReadKey(Task *task, Dictionary *section, const char *key) {
    char value[DOCUMENTTASK_VALUESIZE];
    DictionaryNode *node = NULL;
    value[0] = 0;
    int32_t found = Dictionary_FindNode(section, key, NULL, &node) &&
                    !Dictionary_IsNodeContainer(section, node);
    if (found)
        Dictionary_GetNodeString(section, node, value, sizeof value);
    // The status entry is set even when the key is missing, with an empty value, so a workflow
    // sees every requested key. The other readers send nothing for a missing key. A container
    // under this name counts as missing.
    Task_SetStatusString(task, key, value);
    Task_Print(task, "Read value %s = %s", key, value);
    return found;
}

static int IniReadTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE], key[DOCUMENTTASK_INIKEYSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Task_SetProgress(task, 0);
    Dictionary *document = NULL, *section = NULL, *keys = NULL;
    Ini *ini = NULL;
    int32_t found = 0;
    Dictionary_Create(&document);
    Ini_Create(&ini);
    Ini_SetDictionary(ini, document);
    // A failed load leaves section NULL, just as a missing section does, so both skip the key
    // handling below. In both cases a missing "key" or "keys" argument goes unreported.
    if (!Ini_LoadFile(ini, path)) {
        Task_AddError(task, "%s", "Ini_Error_Open");
    } else {
        DocumentTask_DumpIfVerbose(task, document);
        section = IniTask_GetSection(task, document, 0);
    }
    if (section == NULL) {
        // Nothing to read from.
    } else if (DocumentTask_GetContainerArgument(task, "keys", DICTIONARY_TYPE_LIST, &keys)) {
        found = 1;
        for (DictionaryNode *n = keys->Nodes.First; n != NULL; n = n->Next) {
            // Each key is read before it is combined with the result so far, so all keys that
            // exist reach the status even when an earlier one was missing.
            int32_t one = DocumentTask_ExpandNodeText(task, keys, n, key, sizeof key) &&
                          IniReadTask_ReadKey(task, section, key);
            found = found && one;
        }
    } else if (Task_HasArgument(task, "key")) {
        Task_GetStringArgument(task, "key", key, sizeof key);
        found = IniReadTask_ReadKey(task, section, key);
    } else {
        DocumentTask_MissingArgument(task, "keys/key argument not defined");
    }
    Ini_Delete(&ini);
    Dictionary_Delete(&document);
    // The branch runs also after an error; the task then fails.
    return Task_RunSubAction(task, found ? "read" : "notRead", handler,
                             Task_CompleteAfterSubAction);
}

// Any value as text: its stored text, "true"/"false" or "null"; lists and
// objects have none and are passed over.
static int IniWriteTask_WriteOne(Task *task, Dictionary *section, Dictionary *owner,
                                 DictionaryNode *node, const char *keyText) {
    char key[DOCUMENTTASK_INIKEYSIZE];
    char *value = (char *)Memory_Alloc(DOCUMENTTASK_INIVALUESIZE, MEMORY_HEAP, __FILE__, __LINE__);
    int ok = DocumentTask_ExpandKey(task, keyText, key, sizeof key) && key[0] != 0;
    // A list or object is skipped with ok left at 1, so it does not prevent the save. A null, by
    // contrast, is written as the word "null" and not skipped as in the other writers.
    if (ok && Dictionary_IsNodeContainer(owner, node)) {
        DocumentTask_SkipValue(task, key);
    } else if (ok) {
        if (Dictionary_IsNodeNull(owner, node))
            String_Copy(value, "null", DOCUMENTTASK_INIVALUESIZE);
        else if (Dictionary_IsNodeType(owner, node, DICTIONARY_TYPE_BOOLEAN)) {
            int32_t flag = 0;
            Dictionary_GetNodeBoolean(owner, node, &flag);
            String_Copy(value, flag ? "true" : "false", DOCUMENTTASK_INIVALUESIZE);
        } else
            ok = DocumentTask_ExpandNodeText(task, owner, node, value, DOCUMENTTASK_INIVALUESIZE);
        ok = ok && Dictionary_SetString(section, key, "%s", value);
        if (ok)
            Task_Print(task, "Write value %s = %s", key, value);
    }
    Memory_Free(value, DOCUMENTTASK_INIVALUESIZE, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

static int IniWriteTask_Run(DocumentTask *handler) {
    Task *task = handler->Task;
    char path[DOCUMENTTASK_PATHSIZE];
    if (!DocumentTask_GetPath(task, path))
        return 1;
    Task_SetProgress(task, 0);
    Dictionary *document = NULL, *pairs = NULL, *owner = NULL;
    DictionaryNode *node = NULL;
    Ini *ini = NULL;
    // Starts at 1, unlike in the other writers, and is lowered by any failure. If no arguments are
    // given it stays 1, and the recorded error is what prevents the save.
    int32_t written = 1;
    Dictionary_Create(&document);
    Ini_Create(&ini);
    Ini_SetDictionary(ini, document);
    if (File_Exists(path) && !Ini_LoadFile(ini, path)) {
        Task_AddError(task, "%s", "Ini_Error_Open");
    } else {
        Dictionary *section = IniTask_GetSection(task, document, 1);
        if (section == NULL) {
            written = 0;
        } else if (DocumentTask_GetContainerArgument(task, "keyValuePairs",
                                                     DICTIONARY_TYPE_DICTIONARY, &pairs)) {
            // The pairs win over "key" with "value" here. Each write runs before the old result is
            // combined, so one failure doesn't stop the later pairs, and pairs with an empty name
            // are passed over without failing.
            for (DictionaryNode *n = pairs->Nodes.First; n != NULL; n = n->Next)
                if (n->Key != NULL && n->Key[0] != 0)
                    written = IniWriteTask_WriteOne(task, section, pairs, n, n->Key) && written;
        } else if (Task_HasArgument(task, "key") &&
                   DocumentTask_GetArgumentNode(task, "value", &owner, &node)) {
            const char *key = NULL;
            // The owner of the "value" node is the task's definition, so "key" is read from the
            // same dictionary. It is unexpanded at this point, as IniWriteTask_WriteOne does the
            // expansion.
            Dictionary_GetStringPtr(owner, "key", &key);
            written = key != NULL && IniWriteTask_WriteOne(task, section, owner, node, key);
        } else {
            DocumentTask_MissingArgument(task, "keyValuePairs/key argument not defined");
        }
        // Skips the save after a missing-argument error, so a section that was just created in
        // memory isn't written to the file by itself.
        if (Task_GetErrorCount(task) == 0) {
            DocumentTask_DumpIfVerbose(task, document);
            if (!written || !Ini_SaveFile(ini, path))
                Task_AddError(task, "%s", "Ini_Error_Save");
        }
    }
    Ini_Delete(&ini);
    Dictionary_Delete(&document);
    return Task_Complete(task, NULL);
}

// ---------------------------------------------------------------------------
// The eight types

static int JsonReadTask_OnStart(void *context, const char *, const char *, const char *,
                                Dictionary *) {
    return DocumentTask_Dispatch(context, JSONREADTASK_MAGIC, JsonReadTask_Run);
}
int JsonReadTask_Create(void **instance, Task *task) {
    // The magic and the destroy function are fixed here for the handler's lifetime. The subscribe,
    // unsubscribe, destroy and start functions of the type must use the same magic, or their check
    // would not match.
    return DocumentTask_New(instance, task, JSONREADTASK_MAGIC,
                            (ClassDeleteFunction)JsonReadTask_Destroy, JsonReadTask_Subscribe);
}
int JsonReadTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, JSONREADTASK_MAGIC, JsonReadTask_OnStart, 1);
}
// Differs from subscribing only in the last argument. The callback must be the same one, or the
// wrong observer would be named for removal.
int JsonReadTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, JSONREADTASK_MAGIC, JsonReadTask_OnStart, 0);
}
// Takes the address of the caller's pointer and passes the type's own unsubscribe function, so the
// right "Start" callback is removed before the memory goes.
int JsonReadTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, JSONREADTASK_MAGIC, JsonReadTask_Unsubscribe);
}

// The task is complete when this run returns, as the writers have no branches to wait for.
static int JsonWriteTask_OnStart(void *context, const char *, const char *, const char *,
                                 Dictionary *) {
    return DocumentTask_Dispatch(context, JSONWRITETASK_MAGIC, JsonWriteTask_Run);
}
int JsonWriteTask_Create(void **instance, Task *task) {
    return DocumentTask_New(instance, task, JSONWRITETASK_MAGIC,
                            (ClassDeleteFunction)JsonWriteTask_Destroy, JsonWriteTask_Subscribe);
}
int JsonWriteTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, JSONWRITETASK_MAGIC, JsonWriteTask_OnStart, 1);
}
int JsonWriteTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, JSONWRITETASK_MAGIC, JsonWriteTask_OnStart, 0);
}
int JsonWriteTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, JSONWRITETASK_MAGIC, JsonWriteTask_Unsubscribe);
}

// Shares its key reader and branch handling with JSON reading; the run functions differ in the
// parser, the error names and where key paths start.
static int XmlReadTask_OnStart(void *context, const char *, const char *, const char *,
                               Dictionary *) {
    return DocumentTask_Dispatch(context, XMLREADTASK_MAGIC, XmlReadTask_Run);
}
int XmlReadTask_Create(void **instance, Task *task) {
    return DocumentTask_New(instance, task, XMLREADTASK_MAGIC,
                            (ClassDeleteFunction)XmlReadTask_Destroy, XmlReadTask_Subscribe);
}
int XmlReadTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, XMLREADTASK_MAGIC, XmlReadTask_OnStart, 1);
}
int XmlReadTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, XMLREADTASK_MAGIC, XmlReadTask_OnStart, 0);
}
int XmlReadTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, XMLREADTASK_MAGIC, XmlReadTask_Unsubscribe);
}

// The magic is what keeps an XML read handler from being run as a writer, since both have the same
// struct type.
static int XmlWriteTask_OnStart(void *context, const char *, const char *, const char *,
                                Dictionary *) {
    return DocumentTask_Dispatch(context, XMLWRITETASK_MAGIC, XmlWriteTask_Run);
}
int XmlWriteTask_Create(void **instance, Task *task) {
    return DocumentTask_New(instance, task, XMLWRITETASK_MAGIC,
                            (ClassDeleteFunction)XmlWriteTask_Destroy, XmlWriteTask_Subscribe);
}
int XmlWriteTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, XMLWRITETASK_MAGIC, XmlWriteTask_OnStart, 1);
}
int XmlWriteTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, XMLWRITETASK_MAGIC, XmlWriteTask_OnStart, 0);
}
int XmlWriteTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, XMLWRITETASK_MAGIC, XmlWriteTask_Unsubscribe);
}

static int PlistReadTask_OnStart(void *context, const char *, const char *, const char *,
                                 Dictionary *) {
    return DocumentTask_Dispatch(context, PLISTREADTASK_MAGIC, PlistReadTask_Run);
}
// Create subscribes before it returns, so the task must not be started before its handler has been
// created.
int PlistReadTask_Create(void **instance, Task *task) {
    return DocumentTask_New(instance, task, PLISTREADTASK_MAGIC,
                            (ClassDeleteFunction)PlistReadTask_Destroy, PlistReadTask_Subscribe);
}
int PlistReadTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, PLISTREADTASK_MAGIC, PlistReadTask_OnStart, 1);
}
int PlistReadTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, PLISTREADTASK_MAGIC, PlistReadTask_OnStart, 0);
}
int PlistReadTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, PLISTREADTASK_MAGIC, PlistReadTask_Unsubscribe);
}

static int PlistWriteTask_OnStart(void *context, const char *, const char *, const char *,
                                  Dictionary *) {
    return DocumentTask_Dispatch(context, PLISTWRITETASK_MAGIC, PlistWriteTask_Run);
}
int PlistWriteTask_Create(void **instance, Task *task) {
    return DocumentTask_New(instance, task, PLISTWRITETASK_MAGIC,
                            (ClassDeleteFunction)PlistWriteTask_Destroy, PlistWriteTask_Subscribe);
}
int PlistWriteTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, PLISTWRITETASK_MAGIC, PlistWriteTask_OnStart, 1);
}
// Also called from the destroy function, so an owner that only destroys the handler does not have
// to unsubscribe first.
int PlistWriteTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, PLISTWRITETASK_MAGIC, PlistWriteTask_OnStart, 0);
}
int PlistWriteTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, PLISTWRITETASK_MAGIC, PlistWriteTask_Unsubscribe);
}

// Unlike in the other readers, an error does not suppress the branch: after a failed load this run
// still goes on to "notRead".
static int IniReadTask_OnStart(void *context, const char *, const char *, const char *,
                               Dictionary *) {
    return DocumentTask_Dispatch(context, INIREADTASK_MAGIC, IniReadTask_Run);
}
int IniReadTask_Create(void **instance, Task *task) {
    return DocumentTask_New(instance, task, INIREADTASK_MAGIC,
                            (ClassDeleteFunction)IniReadTask_Destroy, IniReadTask_Subscribe);
}
int IniReadTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, INIREADTASK_MAGIC, IniReadTask_OnStart, 1);
}
int IniReadTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, INIREADTASK_MAGIC, IniReadTask_OnStart, 0);
}
int IniReadTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, INIREADTASK_MAGIC, IniReadTask_Unsubscribe);
}

// Runs the INI writer, which tries every pair and saves once at the end, so a failure leaves the
// file as it was before the task.
static int IniWriteTask_OnStart(void *context, const char *, const char *, const char *,
                                Dictionary *) {
    return DocumentTask_Dispatch(context, INIWRITETASK_MAGIC, IniWriteTask_Run);
}
int IniWriteTask_Create(void **instance, Task *task) {
    return DocumentTask_New(instance, task, INIWRITETASK_MAGIC,
                            (ClassDeleteFunction)IniWriteTask_Destroy, IniWriteTask_Subscribe);
}
int IniWriteTask_Subscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, INIWRITETASK_MAGIC, IniWriteTask_OnStart, 1);
}
int IniWriteTask_Unsubscribe(DocumentTask *handler) {
    return DocumentTask_Observe(handler, INIWRITETASK_MAGIC, IniWriteTask_OnStart, 0);
}
int IniWriteTask_Destroy(DocumentTask **handle) {
    return DocumentTask_Free(handle, INIWRITETASK_MAGIC, IniWriteTask_Unsubscribe);
}

// Each record ties the type name used for a task to its create function and the shared retain and
// release callbacks. There is no destroy entry, because that function is handed over with each new
// handler. In C++ a const object at file level is visible to other files only when a prior
// declaration says extern.
const TaskInterface JsonReadTaskInterface = {"JSONRead", JsonReadTask_Create, Class_RetainCallback,
                                             Class_ReleaseCallback};
const TaskInterface JsonWriteTaskInterface = {"JSONWrite", JsonWriteTask_Create,
                                              Class_RetainCallback, Class_ReleaseCallback};
const TaskInterface XmlReadTaskInterface = {"XMLRead", XmlReadTask_Create, Class_RetainCallback,
                                            Class_ReleaseCallback};
const TaskInterface XmlWriteTaskInterface = {"XMLWrite", XmlWriteTask_Create, Class_RetainCallback,
                                             Class_ReleaseCallback};
const TaskInterface PlistReadTaskInterface = {"PlistRead", PlistReadTask_Create,
                                              Class_RetainCallback, Class_ReleaseCallback};
const TaskInterface PlistWriteTaskInterface = {"PlistWrite", PlistWriteTask_Create,
                                               Class_RetainCallback, Class_ReleaseCallback};
// The names are plain strings and their letter case is not uniform: "IniRead" and "PlistRead"
// stand beside "JSONRead" and "XMLRead". Changing one changes the name under which the type is
// offered.
const TaskInterface IniReadTaskInterface = {"IniRead", IniReadTask_Create, Class_RetainCallback,
                                            Class_ReleaseCallback};
const TaskInterface IniWriteTaskInterface = {"IniWrite", IniWriteTask_Create, Class_RetainCallback,
                                             Class_ReleaseCallback};
