// dictionary-keys.cpp - operations by key and by index: each finds (or adds)
// the node and hands it to the node operation of dictionary.cpp.
#include <string.h>

#include "core/dictionary-private.h"
#include "core/dictionary.h"

// ---------------------------------------------------------------------------
// Adding by key

// Appends a node of type under key; the node also goes to *out when asked for.
static DictionaryNode *Dictionary_AddTyped(Dictionary *d, const char *key, int32_t type,
                                           DictionaryNode **out) {
    DICT_CHECK(d);
    DictionaryNode *node = NULL;
    Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, &node);
    Dictionary_SetNodeType(d, node, type);
    if (out != NULL)
        *out = node;
    return node;
}

int32_t Dictionary_AddNull(Dictionary *d, const char *key, DictionaryNode **node) {
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_NULL, node);
    return 1;
}

int32_t Dictionary_AddString(Dictionary *d, const char *key, const char *text,
                             DictionaryNode **node) {
    DictionaryNode *n = Dictionary_AddTyped(d, key, DICTIONARY_TYPE_STRING, node);
    Dictionary_SetNodeValue(d, n, text, text != NULL ? (int32_t)strlen(text) : 0);
    return 1;
}

int32_t Dictionary_AddInt64(Dictionary *d, const char *key, int64_t value, DictionaryNode **node) {
    Dictionary_SetNodeInt64(d, Dictionary_AddTyped(d, key, DICTIONARY_TYPE_INT64, node), value);
    return 1;
}

int32_t Dictionary_AddInt32(Dictionary *d, const char *key, int32_t value, DictionaryNode **node) {
    return Dictionary_AddInt64(d, key, (int64_t)value, node);
}

int32_t Dictionary_AddFloat64(Dictionary *d, const char *key, double value, DictionaryNode **node) {
    Dictionary_SetNodeFloat64(d, Dictionary_AddTyped(d, key, DICTIONARY_TYPE_FLOAT64, node), value);
    return 1;
}

int32_t Dictionary_AddBoolean(Dictionary *d, const char *key, int32_t value,
                              DictionaryNode **node) {
    Dictionary_SetNodeBoolean(d, Dictionary_AddTyped(d, key, DICTIONARY_TYPE_BOOLEAN, node), value);
    return 1;
}

// Hands out a container node and its child, each when asked for.
static int32_t Dictionary_GiveContainer(Dictionary *d, DictionaryNode *n, DictionaryNode **node,
                                        Dictionary **child) {
    if (node != NULL)
        *node = n;
    if (child != NULL)
        *child = Dictionary_NodeChild(d, n);
    return 1;
}

int32_t Dictionary_AddList(Dictionary *d, const char *key, Dictionary **child,
                           DictionaryNode **node) {
    DictionaryNode *n = Dictionary_AddTyped(d, key, DICTIONARY_TYPE_LIST, NULL);
    return Dictionary_GiveContainer(d, n, node, child);
}

int32_t Dictionary_AddDictionary(Dictionary *d, const char *key, Dictionary **child,
                                 DictionaryNode **node) {
    DictionaryNode *n = Dictionary_AddTyped(d, key, DICTIONARY_TYPE_DICTIONARY, NULL);
    return Dictionary_GiveContainer(d, n, node, child);
}

// ---------------------------------------------------------------------------
// Setting by key: the first node under key, added when there is none, takes
// the type and then the value.

int32_t Dictionary_FindOrAddNode(Dictionary *d, const char *key, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    if (Dictionary_FindNode(d, key, NULL, node))
        return 1;
    return Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, node);
}

static DictionaryNode *Dictionary_SetTyped(Dictionary *d, const char *key, int32_t type) {
    DICT_CHECK(d);
    DictionaryNode *node = NULL;
    Dictionary_FindOrAddNode(d, key, &node);
    if (Node_Type(node) != type)
        Dictionary_SetNodeType(d, node, type);
    return node;
}

int32_t Dictionary_HasKey(Dictionary *d, const char *key) {
    DictionaryNode *node = NULL;
    return Dictionary_FindNode(d, key, NULL, &node);
}

int32_t Dictionary_RemoveKey(Dictionary *d, const char *key) {
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_RemoveNode(d, &node);
}

int32_t Dictionary_SetStringV(Dictionary *d, const char *key, const char *format,
                              va_list arguments) {
    DictionaryNode *node = Dictionary_SetTyped(d, key, DICTIONARY_TYPE_STRING);
    return Dictionary_SetNodeStringV(d, node, format, arguments);
}

int32_t Dictionary_SetString(Dictionary *d, const char *key, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t result = Dictionary_SetStringV(d, key, format, arguments);
    va_end(arguments);
    return result;
}

int32_t Dictionary_SetInt64(Dictionary *d, const char *key, int64_t value) {
    return Dictionary_SetNodeInt64(d, Dictionary_SetTyped(d, key, DICTIONARY_TYPE_INT64), value);
}

int32_t Dictionary_SetInt32(Dictionary *d, const char *key, int32_t value) {
    return Dictionary_SetInt64(d, key, (int64_t)value);
}

int32_t Dictionary_SetFloat64(Dictionary *d, const char *key, double value) {
    return Dictionary_SetNodeFloat64(d, Dictionary_SetTyped(d, key, DICTIONARY_TYPE_FLOAT64),
                                     value);
}

int32_t Dictionary_SetBoolean(Dictionary *d, const char *key, int32_t value) {
    return Dictionary_SetNodeBoolean(d, Dictionary_SetTyped(d, key, DICTIONARY_TYPE_BOOLEAN),
                                     value);
}

int32_t Dictionary_SetList(Dictionary *d, const char *key, DictionaryNode **node,
                           Dictionary **child) {
    DictionaryNode *n = Dictionary_SetTyped(d, key, DICTIONARY_TYPE_LIST);
    return Dictionary_GiveContainer(d, n, node, child);
}

int32_t Dictionary_SetDictionary(Dictionary *d, const char *key, DictionaryNode **node,
                                 Dictionary **child) {
    DictionaryNode *n = Dictionary_SetTyped(d, key, DICTIONARY_TYPE_DICTIONARY);
    return Dictionary_GiveContainer(d, n, node, child);
}

// ---------------------------------------------------------------------------
// Getting by key

// Clears the getter's result (size bytes at result), then finds the first
// node under key: NULL when there is none, and the cleared result stays.
static DictionaryNode *Dictionary_FindToRead(Dictionary *d, const char *key, void *result,
                                             size_t size) {
    DICT_CHECK(d);
    OUT_CHECK(result);
    memset(result, 0, size);
    DictionaryNode *node = NULL;
    Dictionary_FindNode(d, key, NULL, &node);
    return node;
}

int32_t Dictionary_GetType(Dictionary *d, const char *key, int32_t *type) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, type, sizeof *type);
    return node != NULL && Dictionary_GetNodeType(d, node, type);
}

int32_t Dictionary_GetString(Dictionary *d, const char *key, char *buffer, int32_t size) {
    // Only the first byte is cleared: buffer may be as short as size says.
    DictionaryNode *node = Dictionary_FindToRead(d, key, buffer, size > 0 ? 1 : 0);
    return node != NULL && Dictionary_GetNodeString(d, node, buffer, size);
}

int32_t Dictionary_GetStringPtr(Dictionary *d, const char *key, const char **text) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, text, 0);
    *text = "";
    return node != NULL && Dictionary_GetNodeStringPtr(d, node, text);
}

int32_t Dictionary_GetValue(Dictionary *d, const char *key, const char **text, int32_t *length) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, text, sizeof *text);
    if (length != NULL)
        *length = 0;
    return node != NULL && Dictionary_GetNodeValue(d, node, text, length);
}

int32_t Dictionary_GetInt32(Dictionary *d, const char *key, int32_t *value) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, value, sizeof *value);
    return node != NULL && Dictionary_GetNodeInt32(d, node, value);
}

int32_t Dictionary_GetInt64(Dictionary *d, const char *key, int64_t *value) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, value, sizeof *value);
    return node != NULL && Dictionary_GetNodeInt64(d, node, value);
}

int32_t Dictionary_GetFloat64(Dictionary *d, const char *key, double *value) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, value, sizeof *value);
    return node != NULL && Dictionary_GetNodeFloat64(d, node, value);
}

int32_t Dictionary_GetBoolean(Dictionary *d, const char *key, int32_t *value) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, value, sizeof *value);
    return node != NULL && Dictionary_GetNodeBoolean(d, node, value);
}

// The child of node when node is a container of that type.
static int32_t Dictionary_ChildOfType(Dictionary *d, DictionaryNode *node, int32_t type,
                                      Dictionary **child) {
    if (node == NULL || Node_Type(node) != type || node->Child == NULL)
        return 0;
    *child = Dictionary_NodeChild(d, node);
    return 1;
}

int32_t Dictionary_GetList(Dictionary *d, const char *key, Dictionary **child) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, child, sizeof *child);
    return Dictionary_ChildOfType(d, node, DICTIONARY_TYPE_LIST, child);
}

int32_t Dictionary_GetDictionary(Dictionary *d, const char *key, Dictionary **child) {
    DictionaryNode *node = Dictionary_FindToRead(d, key, child, sizeof *child);
    return Dictionary_ChildOfType(d, node, DICTIONARY_TYPE_DICTIONARY, child);
}

// ---------------------------------------------------------------------------
// By index

static int32_t Dictionary_ChildAt(Dictionary *d, int32_t index, int32_t type, Dictionary **child) {
    DICT_CHECK(d);
    OUT_CHECK(child);
    *child = NULL;
    DictionaryNode *node = NULL;
    Dictionary_GetNodeAt(d, index, NULL, &node);
    return Dictionary_ChildOfType(d, node, type, child);
}

int32_t Dictionary_GetListAt(Dictionary *d, int32_t index, Dictionary **child) {
    return Dictionary_ChildAt(d, index, DICTIONARY_TYPE_LIST, child);
}

int32_t Dictionary_GetDictionaryAt(Dictionary *d, int32_t index, Dictionary **child) {
    return Dictionary_ChildAt(d, index, DICTIONARY_TYPE_DICTIONARY, child);
}

int32_t Dictionary_EnsureNodeAt(Dictionary *d, int32_t index, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = NULL;
    while (index >= 0 && d->Nodes.Count <= (uint32_t)index) {
        DictionaryNode *added = NULL;
        Dictionary_InsertNodeAfter(d, d->Nodes.Last, NULL, &added);
    }
    return Dictionary_GetNodeAt(d, index, NULL, node);
}

static int32_t Dictionary_SetContainerAt(Dictionary *d, int32_t index, int32_t type,
                                         DictionaryNode **node, Dictionary **child) {
    DICT_CHECK(d);
    if (node != NULL)
        *node = NULL;
    if (child != NULL)
        *child = NULL;
    DictionaryNode *n = NULL;
    if (!Dictionary_EnsureNodeAt(d, index, &n))
        return 0;
    if (Node_Type(n) != type)
        Dictionary_SetNodeType(d, n, type);
    return Dictionary_GiveContainer(d, n, node, child);
}

int32_t Dictionary_SetListAt(Dictionary *d, int32_t index, DictionaryNode **node,
                             Dictionary **child) {
    return Dictionary_SetContainerAt(d, index, DICTIONARY_TYPE_LIST, node, child);
}

int32_t Dictionary_SetDictionaryAt(Dictionary *d, int32_t index, DictionaryNode **node,
                                   Dictionary **child) {
    return Dictionary_SetContainerAt(d, index, DICTIONARY_TYPE_DICTIONARY, node, child);
}
