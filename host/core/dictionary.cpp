// dictionary.cpp - nodes, types, paths, callbacks and the tree operations.
#include "core/dictionary.h"

#include <stddef.h>
#include <string.h>

#include "core/text.h"

static_assert(sizeof(ClassHeader) == sizeof(DictionaryClassHeader),
              "plug-ins see the class header with this size");
static_assert(offsetof(Dictionary, Interface) == sizeof(DictionaryClassHeader),
              "plug-ins find the operation table right after the class header");
static_assert(sizeof(DictionaryInterface) == DICTIONARY_INTERFACE_SLOTS * sizeof(void *),
              "the operation table has exactly its slots");

#define DICT_CHECK(d) CLASS_CHECK(d, DICTIONARY_MAGIC)
#define NODE_CHECK(n) CLASS_CHECK(n, DICTIONARY_NODE_MAGIC)
#define OUT_CHECK(p) CLASS_CHECK_OUT(p)

// A path walk that long only comes from a hostile text; refusing it keeps
// the recursion off the end of the stack.
#define DICTIONARY_MAXPATHSTEPS 1024

static const char *const DictionaryTypeNames[DICTIONARY_TYPE_COUNT] = {
    "Unknown", "Null", "Boolean", "Int64", "Float64", "String", "List", "Dictionary"};

const char *Dictionary_GetTypeName(int32_t type) {
    if (type < 0 || type >= DICTIONARY_TYPE_COUNT)
        return "Unknown";
    return DictionaryTypeNames[type];
}

static inline int32_t Node_Type(const DictionaryNode *node) {
    return node->Type & 0x7f;
}

static inline int Node_IsContainerType(int32_t type) {
    return type == DICTIONARY_TYPE_LIST || type == DICTIONARY_TYPE_DICTIONARY;
}

static inline int Dictionary_IsListChild(const Dictionary *d) {
    return d->ParentNode != NULL && Node_Type(d->ParentNode) == DICTIONARY_TYPE_LIST;
}

static inline char Ascii_Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

static int Bytes_Equal(const char *a, const char *b, uint32_t length, int caseSensitive) {
    if (caseSensitive)
        return length == 0 || memcmp(a, b, length) == 0;
    for (uint32_t i = 0; i < length; i++)
        if (Ascii_Lower(a[i]) != Ascii_Lower(b[i]))
            return 0;
    return 1;
}

static int Node_KeyEquals(const Dictionary *d, const DictionaryNode *node, const char *key,
                          uint32_t keyLength) {
    if (node->Key == NULL || node->KeyLength != keyLength)
        return 0;
    return Bytes_Equal(node->Key, key, keyLength, d->CaseSensitive);
}

// ---------------------------------------------------------------------------
// Texts: from the string pool (freed only all at once) or the heap.

static char *Dictionary_AllocText(Dictionary *d, const char *data, uint32_t length) {
    char *text;
    if (d->UseStringPool)
        text = (char *)Pool_Alloc(d->StringPool, length + 1, __FILE__, __LINE__);
    else
        text = (char *)Memory_Alloc((int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    if (data != NULL)
        memcpy(text, data, length);
    else
        memset(text, 0, length);
    text[length] = 0;
    return text;
}

static void Dictionary_FreeText(Dictionary *d, char *text, uint32_t length) {
    if (text == NULL)
        return;
    if (d->UseStringPool)
        Pool_Free(d->StringPool, &text, length + 1, __FILE__, __LINE__);
    else
        Memory_Free(text, (int32_t)length + 1, MEMORY_HEAP, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Paths and change reports

static int32_t Dictionary_IndexOf(const Dictionary *d, const DictionaryNode *node) {
    int32_t index = 0;
    for (const DictionaryNode *n = d->Nodes.First; n != NULL && n != node; n = n->Next) index++;
    return index;
}

// Puts component (and a dot after it when joined) in front of the path kept
// in buffer; the tail is cut when the buffer is full.
static void Path_Prepend(char *buffer, int32_t size, int32_t *length, const char *component,
                         int32_t componentLength, int withDot) {
    int32_t room = size - 1;
    int32_t add = componentLength + (withDot ? 1 : 0);
    if (add > room)
        add = room;
    int32_t keep = *length;
    if (keep + add > room)
        keep = room - add;
    if (keep > 0)
        memmove(buffer + add, buffer, (size_t)keep);
    int32_t copy = componentLength < add ? componentLength : add;
    memcpy(buffer, component, (size_t)copy);
    if (withDot && copy < add)
        buffer[copy] = '.';
    *length = keep + add;
    buffer[*length] = 0;
}

int32_t Dictionary_GetNodePath(Dictionary *d, DictionaryNode *node, Dictionary *ancestor,
                               char *buffer, int32_t size) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    OUT_CHECK(buffer);
    if (size < 1)
        return 0;
    buffer[0] = 0;
    int32_t length = 0;
    Dictionary *level = d;
    DictionaryNode *step = node;
    for (;;) {
        char component[DICTIONARY_MAXKEYLENGTH + 16];
        int32_t componentLength;
        if (step->Key != NULL && step->KeyLength > 0) {
            componentLength = (int32_t)step->KeyLength;
            if (componentLength > DICTIONARY_MAXKEYLENGTH)
                componentLength = DICTIONARY_MAXKEYLENGTH;
            memcpy(component, step->Key, (size_t)componentLength);
        } else {
            componentLength =
                String_Print(component, sizeof component, "[%d]", Dictionary_IndexOf(level, step));
        }
        int withDot = length > 0 && buffer[0] != '[';
        Path_Prepend(buffer, size, &length, component, componentLength, withDot);
        if (level == ancestor)
            return 1;
        if (level->Parent == NULL)
            return 0;
        step = level->ParentNode;
        level = level->Parent;
    }
}

static void Dictionary_ReportRemove(Dictionary *d, DictionaryNode *node) {
    DictionaryNode *levelNode = node;
    for (Dictionary *level = d; level != NULL;
         levelNode = level->ParentNode, level = level->Parent) {
        if (level->RemoveCallback == NULL)
            continue;
        char path[DICTIONARY_MAXPATH];
        Dictionary_GetNodePath(d, node, level, path, sizeof path);
        level->RemoveCallback(level, levelNode, level->RemoveContext, path);
    }
}

static void Dictionary_ReportKey(Dictionary *d, DictionaryNode *node, const char *oldKey) {
    DictionaryNode *levelNode = node;
    for (Dictionary *level = d; level != NULL;
         levelNode = level->ParentNode, level = level->Parent) {
        if (level->KeyCallback == NULL)
            continue;
        char path[DICTIONARY_MAXPATH];
        Dictionary_GetNodePath(d, node, level, path, sizeof path);
        level->KeyCallback(level, levelNode, level->KeyContext, path, oldKey);
    }
}

static void Dictionary_ReportValue(Dictionary *d, DictionaryNode *node, const char *oldValue,
                                   int32_t oldLength) {
    DictionaryNode *levelNode = node;
    for (Dictionary *level = d; level != NULL;
         levelNode = level->ParentNode, level = level->Parent) {
        if (level->ValueCallback == NULL)
            continue;
        char path[DICTIONARY_MAXPATH];
        Dictionary_GetNodePath(d, node, level, path, sizeof path);
        level->ValueCallback(level, levelNode, level->ValueContext, path, oldValue, oldLength);
    }
}

// In a List the key of an item is its position: every item from `from` on moved.
static void Dictionary_ReportShift(Dictionary *d, DictionaryNode *from) {
    if (!Dictionary_IsListChild(d))
        return;
    for (DictionaryNode *n = from; n != NULL; n = n->Next) Dictionary_ReportKey(d, n, NULL);
}

// ---------------------------------------------------------------------------
// Creation of roots and children

static void Dictionary_InitFields(Dictionary *d, Dictionary *parent, DictionaryNode *parentNode) {
    d->Interface = DictionaryOperations;
    d->Trace.Object = d;
    d->Trace.TypeName = "Dictionary";
    d->Trace.Forced = 1;
    d->Nodes.Header.Magic = DICTIONARY_NODE_MAGIC;
    if (parent != NULL) {
        d->CaseSensitive = parent->CaseSensitive;
        d->AllowDuplicates = parent->AllowDuplicates;
        d->UseStringPool = parent->UseStringPool;
        d->DictionaryPool = parent->DictionaryPool;
        d->NodePool = parent->NodePool;
        d->StringPool = parent->StringPool;
        d->Parent = parent;
        d->ParentNode = parentNode;
    } else {
        d->CaseSensitive = 1;
        d->AllowDuplicates = 1;
        d->UseStringPool = 1;
    }
}

static Dictionary *Dictionary_NewChild(Dictionary *d, DictionaryNode *node) {
    Dictionary *child =
        (Dictionary *)Pool_Alloc(d->DictionaryPool, sizeof(Dictionary), __FILE__, __LINE__);
    memset((void *)child, 0, sizeof(Dictionary));
    child->Header.Magic = DICTIONARY_MAGIC;
    Dictionary_InitFields(child, d, node);
    return child;
}

static void Dictionary_ReleaseChild(Dictionary *d, Dictionary **child) {
    (*child)->Header.Magic = 0;  // a stale pointer fails the check loudly
    Pool_Free(d->DictionaryPool, child, sizeof(Dictionary), __FILE__, __LINE__);
}

static int Dictionary_DestroyRoot(Dictionary **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, DICTIONARY_MAGIC);
    Dictionary *d = *handle;
    Dictionary_Clear(d);
    Pool_Delete(&d->DictionaryPool);
    Pool_Delete(&d->NodePool);
    Pool_Delete(&d->StringPool);
    return Class_End(handle, sizeof(Dictionary), memoryFlags, __FILE__, __LINE__);
}

int32_t Dictionary_Create(Dictionary **out) {
    OUT_CHECK(out);
    *out = NULL;
    Dictionary *d = (Dictionary *)Memory_Alloc(sizeof(Dictionary), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(d, DICTIONARY_MAGIC, (ClassDeleteFunctionEx)Dictionary_DestroyRoot);
    Dictionary_InitFields(d, NULL, NULL);
    Pool_Create(&d->DictionaryPool, __FILE__, __LINE__);
    Pool_SetMemberSize(d->DictionaryPool, sizeof(Dictionary));
    Pool_SetChunkSize(d->DictionaryPool, DICTIONARY_POOLCHUNKCOUNT);
    Pool_Create(&d->NodePool, __FILE__, __LINE__);
    Pool_SetMemberSize(d->NodePool, sizeof(DictionaryNode));
    Pool_SetChunkSize(d->NodePool, DICTIONARY_POOLCHUNKCOUNT);
    Pool_Create(&d->StringPool, __FILE__, __LINE__);
    Pool_SetMemberSize(d->StringPool, DICTIONARY_STRINGBLOCKSIZE);
    Pool_SetChunkSize(d->StringPool, 1);
    Pool_SetStringMode(d->StringPool);
    *out = d;
    return 1;
}

int32_t Dictionary_Delete(Dictionary **handle) {
    CLASS_CHECK_HANDLE(handle, DICTIONARY_MAGIC);
    if ((*handle)->Parent != NULL) {
        // A child belongs to its node; deleting it would tear the tree.
        Dictionary_Print(*handle, "Delete refused: not a root dictionary");
        return 0;
    }
    return Dictionary_DestroyRoot(handle, MEMORY_HEAP);
}

// ---------------------------------------------------------------------------
// Node values, keys and types

int32_t Dictionary_SetNodeValue(Dictionary *d, DictionaryNode *node, const char *data,
                                int32_t length) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    if (length < 0)
        length = 0;
    if (length > 0 && node->Value != NULL && node->ValueLength == (uint32_t)length &&
        data != NULL && memcmp(node->Value, data, (size_t)length) == 0)
        return 1;
    char *oldValue = node->Value;
    uint32_t oldLength = node->ValueLength;
    node->Value = NULL;
    node->ValueLength = 0;
    int32_t type = Node_Type(node);
    int stored = 0;
    if (type == DICTIONARY_TYPE_NULL) {
        // keeps no text
    } else if (type == DICTIONARY_TYPE_BOOLEAN) {
        if (data != NULL && length > 0)
            node->Type = (data[0] == 't' || data[0] == 'T')
                             ? (uint8_t)(DICTIONARY_TYPE_BOOLEAN | DICTIONARY_TYPE_BOOLEANTRUE)
                             : (uint8_t)DICTIONARY_TYPE_BOOLEAN;
    } else if (length > 0) {
        node->Value = Dictionary_AllocText(d, data, (uint32_t)length);
        node->ValueLength = (uint32_t)length;
        stored = 1;
    }
    if (stored && (type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64 ||
                   type == DICTIONARY_TYPE_STRING))
        Dictionary_ReportValue(d, node, oldValue, (int32_t)oldLength);
    Dictionary_FreeText(d, oldValue, oldLength);
    return 1;
}

int32_t Dictionary_GetNodeValue(Dictionary *d, DictionaryNode *node, const char **text,
                                int32_t *length) {
    DICT_CHECK(d);
    OUT_CHECK(text);
    *text = NULL;
    if (length != NULL)
        *length = 0;
    NODE_CHECK(node);
    const char *value = node->Value;
    int32_t valueLength = (int32_t)node->ValueLength;
    switch (Node_Type(node)) {
        case DICTIONARY_TYPE_NULL:
            value = "null";
            valueLength = 4;
            break;
        case DICTIONARY_TYPE_BOOLEAN:
            value = (node->Type & DICTIONARY_TYPE_BOOLEANTRUE) ? "true" : "false";
            valueLength = (node->Type & DICTIONARY_TYPE_BOOLEANTRUE) ? 4 : 5;
            break;
        case DICTIONARY_TYPE_STRING:
            if (value == NULL) {
                value = "";
                valueLength = 0;
            }
            break;
        default:
            break;
    }
    if (value == NULL)
        return 0;
    *text = value;
    if (length != NULL)
        *length = valueLength;
    return 1;
}

int32_t Dictionary_SetNodeKeyLength(Dictionary *d, DictionaryNode *node, const char *key,
                                    int32_t length) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    if (key == NULL || length < 0)
        length = 0;
    if (length > DICTIONARY_MAXKEYLENGTH) {
        // The key may hold any byte and need not be terminated: log a copy.
        char *shown = (char *)Memory_Alloc(length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        memcpy(shown, key, (size_t)length);
        Dictionary_Print(d, "Key exceeds maximum length %s (%d > %d)", shown, length,
                         DICTIONARY_MAXKEYLENGTH);
        Memory_Free(shown, length + 1, MEMORY_HEAP, __FILE__, __LINE__);
        length = DICTIONARY_MAXKEYLENGTH;
    }
    char *oldKey = node->Key;
    uint32_t oldLength = node->KeyLength;
    node->Key = NULL;
    node->KeyLength = 0;
    if (length > 0) {
        node->Key = Dictionary_AllocText(d, key, (uint32_t)length);
        node->KeyLength = (uint32_t)length;
        Dictionary_ReportKey(d, node, oldKey);
    }
    Dictionary_FreeText(d, oldKey, oldLength);
    return 1;
}

int32_t Dictionary_SetNodeKey(Dictionary *d, DictionaryNode *node, const char *key) {
    return Dictionary_SetNodeKeyLength(d, node, key, key != NULL ? (int32_t)strlen(key) : 0);
}

int32_t Dictionary_GetNodeKey(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size) {
    DICT_CHECK(d);
    OUT_CHECK(buffer);
    if (size > 0)
        buffer[0] = 0;
    NODE_CHECK(node);
    if (node->Key == NULL)
        return 0;
    String_Copy(buffer, node->Key, size);
    return 1;
}

int32_t Dictionary_GetNodeKeyPtr(Dictionary *d, DictionaryNode *node, const char **key) {
    DICT_CHECK(d);
    OUT_CHECK(key);
    *key = NULL;
    NODE_CHECK(node);
    if (node->Key == NULL)
        return 0;
    *key = node->Key;
    return 1;
}

// Removes every node of a child, last first; each removal reports.
static void Dictionary_EmptyNodes(Dictionary *d) {
    while (d->Nodes.Last != NULL) {
        DictionaryNode *last = d->Nodes.Last;
        Dictionary_RemoveNode(d, &last);
    }
}

int32_t Dictionary_SetNodeType(Dictionary *d, DictionaryNode *node, int32_t type) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    uint8_t typeByte = (uint8_t)type;
    if ((typeByte & 0x7f) >= DICTIONARY_TYPE_COUNT)
        return 0;
    if (node->Type == typeByte)
        return 1;
    Dictionary_SetNodeValue(d, node, NULL, 0);
    if (node->Child != NULL) {
        Dictionary_EmptyNodes(node->Child);
        Dictionary_ReleaseChild(d, &node->Child);
    }
    node->Type = typeByte;
    if (Node_IsContainerType(typeByte & 0x7f))
        node->Child = Dictionary_NewChild(d, node);
    return 1;
}

int32_t Dictionary_GetNodeType(Dictionary *d, DictionaryNode *node, int32_t *type) {
    DICT_CHECK(d);
    OUT_CHECK(type);
    *type = 0;
    NODE_CHECK(node);
    *type = Node_Type(node);
    return 1;
}

int32_t Dictionary_IsNodeType(Dictionary *d, DictionaryNode *node, int32_t type) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return Node_Type(node) == type;
}

int32_t Dictionary_IsNodeContainer(Dictionary *d, DictionaryNode *node) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return Node_IsContainerType(Node_Type(node));
}

int32_t Dictionary_IsNodeNull(Dictionary *d, DictionaryNode *node) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return Node_Type(node) == DICTIONARY_TYPE_NULL;
}

// ---------------------------------------------------------------------------
// Typed node accessors

int32_t Dictionary_SetNodeStringV(Dictionary *d, DictionaryNode *node, const char *format,
                                  va_list arguments) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    OUT_CHECK(format);
    if (Node_Type(node) == DICTIONARY_TYPE_NULL)
        return 1;
    va_list measure;
    va_copy(measure, arguments);
    int32_t length = String_GetFormattedLengthV(format, measure);
    va_end(measure);
    if (length < 0)
        length = 0;
    char *scratch = (char *)Memory_Alloc(length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    va_list write;
    va_copy(write, arguments);
    int32_t written = String_PrintV(scratch, length + 1, format, write);
    va_end(write);
    Dictionary_SetNodeValue(d, node, scratch, written);
    Memory_Free(scratch, length + 1, MEMORY_HEAP, __FILE__, __LINE__);
    return 1;
}

int32_t Dictionary_SetNodeString(Dictionary *d, DictionaryNode *node, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t result = Dictionary_SetNodeStringV(d, node, format, arguments);
    va_end(arguments);
    return result;
}

int32_t Dictionary_GetNodeStringPtr(Dictionary *d, DictionaryNode *node, const char **text) {
    DICT_CHECK(d);
    OUT_CHECK(text);
    *text = "";
    NODE_CHECK(node);
    if (Node_Type(node) != DICTIONARY_TYPE_STRING)
        return 0;
    if (node->Value != NULL)
        *text = node->Value;
    return 1;
}

int32_t Dictionary_GetNodeString(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size) {
    DICT_CHECK(d);
    OUT_CHECK(buffer);
    if (size > 0)
        buffer[0] = 0;
    const char *text = NULL;
    if (!Dictionary_GetNodeStringPtr(d, node, &text))
        return 0;
    String_Copy(buffer, text, size);
    return 1;
}

static int Node_IsNumber(const DictionaryNode *node) {
    int32_t type = Node_Type(node);
    return type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64;
}

// Decimal and "0x" texts read as integers; a text with an exponent ("1e3",
// "2.5E+2") is a double, truncated toward zero and saturated to 64 bits, so
// a document's 1e3 reads as 1000 and not as 1.
static int64_t Text_ToInt64(const char *text) {
    if (text == NULL)
        return 0;
    const char *p = text;
    if (*p == '-' || *p == '+')
        p++;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return String_ParseInt64(text);
    if (strchr(text, 'e') == NULL && strchr(text, 'E') == NULL)
        return String_ParseInt64(text);
    double value = String_ParseDouble(text);
    if (value != value)
        return 0;
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return (int64_t)value;
}

int32_t Dictionary_GetNodeInt64(Dictionary *d, DictionaryNode *node, int64_t *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0;
    NODE_CHECK(node);
    if (!Node_IsNumber(node))
        return 0;
    *value = Text_ToInt64(node->Value);
    return 1;
}

int32_t Dictionary_GetNodeInt32(Dictionary *d, DictionaryNode *node, int32_t *value) {
    OUT_CHECK(value);
    *value = 0;
    int64_t wide = 0;
    if (!Dictionary_GetNodeInt64(d, node, &wide))
        return 0;
    *value = (int32_t)(uint32_t)(uint64_t)wide;  // the low 32 bits
    return 1;
}

int32_t Dictionary_GetNodeFloat64(Dictionary *d, DictionaryNode *node, double *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0.0;
    NODE_CHECK(node);
    if (!Node_IsNumber(node))
        return 0;
    *value = node->Value != NULL ? String_ParseDouble(node->Value) : 0.0;
    return 1;
}

int32_t Dictionary_GetNodeBoolean(Dictionary *d, DictionaryNode *node, int32_t *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0;
    NODE_CHECK(node);
    if (Node_Type(node) != DICTIONARY_TYPE_BOOLEAN)
        return 0;
    *value = (node->Type & DICTIONARY_TYPE_BOOLEANTRUE) ? 1 : 0;
    return 1;
}

int32_t Dictionary_SetNodeInt64(Dictionary *d, DictionaryNode *node, int64_t value) {
    char text[32];
    int32_t length = String_Print(text, sizeof text, "%lld", value);
    return Dictionary_SetNodeValue(d, node, text, length);
}

int32_t Dictionary_SetNodeInt32(Dictionary *d, DictionaryNode *node, int32_t value) {
    char text[16];
    int32_t length = String_Print(text, sizeof text, "%d", value);
    return Dictionary_SetNodeValue(d, node, text, length);
}

int32_t Dictionary_SetNodeFloat64(Dictionary *d, DictionaryNode *node, double value) {
    char text[64];
    int32_t length = String_Print(text, sizeof text, "%g", value);
    return Dictionary_SetNodeValue(d, node, text, length);
}

int32_t Dictionary_SetNodeBoolean(Dictionary *d, DictionaryNode *node, int32_t value) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    if (Node_Type(node) != DICTIONARY_TYPE_BOOLEAN)
        return Dictionary_SetNodeValue(d, node, value == 1 ? "true" : "false", value == 1 ? 4 : 5);
    node->Type = value == 1 ? (uint8_t)(DICTIONARY_TYPE_BOOLEAN | DICTIONARY_TYPE_BOOLEANTRUE)
                            : (uint8_t)DICTIONARY_TYPE_BOOLEAN;
    return 1;
}

int32_t Dictionary_SetNodeNull(Dictionary *d, DictionaryNode *node) {
    DICT_CHECK(d);
    NODE_CHECK(node);
    return 1;
}

int32_t Dictionary_GetNodeDictionary(Dictionary *d, DictionaryNode *node, Dictionary **child) {
    DICT_CHECK(d);
    OUT_CHECK(child);
    *child = NULL;
    NODE_CHECK(node);
    if (node->Child == NULL)
        return 0;
    *child = node->Child;
    return 1;
}

// ---------------------------------------------------------------------------
// Creating and removing nodes

int32_t Dictionary_FindNode(Dictionary *d, const char *key, DictionaryNode *startNode,
                            DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = NULL;
    if (key == NULL)
        return 0;
    if (startNode != NULL)
        NODE_CHECK(startNode);
    uint32_t keyLength = (uint32_t)strlen(key);
    int64_t target = -1;
    if (keyLength >= 2 && key[0] == '[' && key[keyLength - 1] == ']')
        target = String_ParseInt64(key + 1);
    // Stored keys were cut to the limit: compare the searched key cut alike,
    // or a setter with a long key would add a node on every call.
    if (keyLength > DICTIONARY_MAXKEYLENGTH)
        keyLength = DICTIONARY_MAXKEYLENGTH;
    int64_t counter = 0;
    for (DictionaryNode *n = startNode != NULL ? startNode : d->Nodes.First; n != NULL;
         n = n->Next, counter++) {
        if (counter == target || Node_KeyEquals(d, n, key, keyLength)) {
            *node = n;
            return 1;
        }
    }
    return 0;
}

int32_t Dictionary_InsertNodeAfter(Dictionary *d, DictionaryNode *afterNode, const char *key,
                                   DictionaryNode **out) {
    DICT_CHECK(d);
    if (out != NULL)
        *out = NULL;
    if (afterNode != NULL)
        NODE_CHECK(afterNode);
    if (!d->AllowDuplicates && key != NULL && key[0] != 0) {
        DictionaryNode *existing = NULL;
        if (Dictionary_FindNode(d, key, NULL, &existing)) {
            if (out != NULL)
                *out = existing;
            return 1;
        }
    }
    DictionaryNode *node =
        (DictionaryNode *)Pool_Alloc(d->NodePool, sizeof(DictionaryNode), __FILE__, __LINE__);
    memset((void *)node, 0, sizeof(DictionaryNode));
    node->Header.Magic = DICTIONARY_NODE_MAGIC;
    Dictionary_SetNodeKey(d, node, key);
    if (afterNode != NULL) {
        node->Prev = afterNode;
        node->Next = afterNode->Next;
        if (afterNode->Next != NULL)
            afterNode->Next->Prev = node;
        else
            d->Nodes.Last = node;
        afterNode->Next = node;
    } else {
        node->Next = d->Nodes.First;
        if (d->Nodes.First != NULL)
            d->Nodes.First->Prev = node;
        else
            d->Nodes.Last = node;
        d->Nodes.First = node;
    }
    d->Nodes.Count++;
    Dictionary_ReportShift(d, node->Next);
    if (out != NULL)
        *out = node;
    return 1;
}

int32_t Dictionary_AppendNode(Dictionary *d, const char *key, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    return Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, node);
}

int32_t Dictionary_AddNode(Dictionary *d, const char *key, DictionaryNode **node) {
    DICT_CHECK(d);
    return Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, node);
}

int32_t Dictionary_RemoveNode(Dictionary *d, DictionaryNode **handle) {
    DICT_CHECK(d);
    OUT_CHECK(handle);
    DictionaryNode *node = *handle;
    NODE_CHECK(node);
    if (node->Child != NULL)
        Dictionary_EmptyNodes(node->Child);
    Dictionary_ReportRemove(d, node);
    // Clearing reports nothing: no callback is set on the way out.
    Dictionary_FreeText(d, node->Key, node->KeyLength);
    node->Key = NULL;
    node->KeyLength = 0;
    Dictionary_FreeText(d, node->Value, node->ValueLength);
    node->Value = NULL;
    node->ValueLength = 0;
    if (node->Child != NULL)
        Dictionary_ReleaseChild(d, &node->Child);
    node->Type = 0;
    DictionaryNode *next = node->Next;
    if (node->Prev != NULL)
        node->Prev->Next = node->Next;
    else
        d->Nodes.First = node->Next;
    if (node->Next != NULL)
        node->Next->Prev = node->Prev;
    else
        d->Nodes.Last = node->Prev;
    d->Nodes.Count--;
    node->Header.Magic = 0;
    Pool_Free(d->NodePool, &node, sizeof(DictionaryNode), __FILE__, __LINE__);
    Dictionary_ReportShift(d, next);
    *handle = NULL;
    return 1;
}

// ---------------------------------------------------------------------------
// Navigation

int32_t Dictionary_GetParent(Dictionary *d, Dictionary **parent, DictionaryNode **parentNode) {
    DICT_CHECK(d);
    OUT_CHECK(parent);
    OUT_CHECK(parentNode);
    *parent = d->Parent;
    *parentNode = d->ParentNode;
    return d->Parent != NULL && d->ParentNode != NULL;
}

int32_t Dictionary_GetNodeAt(Dictionary *d, int32_t index, DictionaryNode *fromNode,
                             DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = NULL;
    DictionaryNode *n;
    int64_t forward = 0, back = 0;
    if (fromNode != NULL) {
        NODE_CHECK(fromNode);
        n = fromNode;
        if (index >= 0)
            forward = index;
        else
            back = -(int64_t)index;
    } else if (index >= 0) {
        n = d->Nodes.First;
        forward = index;
    } else {
        n = d->Nodes.Last;
        back = -(int64_t)index - 1;
    }
    for (; n != NULL && forward > 0; forward--) n = n->Next;
    for (; n != NULL && back > 0; back--) n = n->Prev;
    if (n == NULL)
        return 0;
    *node = n;
    return 1;
}

int32_t Dictionary_GetNodeIndex(Dictionary *d, DictionaryNode *node, int32_t *index) {
    DICT_CHECK(d);
    OUT_CHECK(index);
    *index = 0;
    NODE_CHECK(node);
    *index = Dictionary_IndexOf(d, node);
    return 1;
}

int32_t Dictionary_GetNextNode(Dictionary *d, DictionaryNode *node, DictionaryNode **next) {
    DICT_CHECK(d);
    OUT_CHECK(next);
    *next = NULL;
    NODE_CHECK(node);
    *next = node->Next;
    return *next != NULL;
}

int32_t Dictionary_GetPrevNode(Dictionary *d, DictionaryNode *node, DictionaryNode **previous) {
    DICT_CHECK(d);
    OUT_CHECK(previous);
    *previous = NULL;
    NODE_CHECK(node);
    *previous = node->Prev;
    return *previous != NULL;
}

int32_t Dictionary_GetFirstNode(Dictionary *d, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = d->Nodes.First;
    return *node != NULL;
}

int32_t Dictionary_GetLastNode(Dictionary *d, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = d->Nodes.Last;
    return *node != NULL;
}

int32_t Dictionary_GetCount(Dictionary *d, int32_t *count) {
    DICT_CHECK(d);
    OUT_CHECK(count);
    *count = (int32_t)d->Nodes.Count;
    return 1;
}

int32_t Dictionary_FindNodeByValue(Dictionary *d, const char *value, int32_t length,
                                   DictionaryNode *startNode, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    *node = NULL;
    if (value == NULL || length < 0)
        return 0;
    if (startNode != NULL)
        NODE_CHECK(startNode);
    for (DictionaryNode *n = startNode != NULL ? startNode : d->Nodes.First; n != NULL;
         n = n->Next) {
        const char *text = NULL;
        int32_t textLength = 0;
        Dictionary_GetNodeValue(d, n, &text, &textLength);
        if (textLength != length)
            continue;
        if (length == 0 || memcmp(text, value, (size_t)length) == 0) {
            *node = n;
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Path lookup

static inline int Path_IsSeparator(char c) {
    return c == '.' || c == '\\' || c == '[' || c == ']';
}

static int Text_EqualsNoCase(const char *a, const char *b) {
    for (; *a != 0 && *b != 0; a++, b++)
        if (Ascii_Lower(*a) != Ascii_Lower(*b))
            return 0;
    return *a == 0 && *b == 0;
}

static int32_t Dictionary_LookupPath(Dictionary *d, const char *path, Dictionary **owner,
                                     DictionaryNode **node, int32_t steps);

// The chosen node is the result when nothing remains; otherwise the rest of
// the path is looked up in its child.
static int32_t Dictionary_Continue(Dictionary *chosenOwner, DictionaryNode *chosen,
                                   const char *rest, Dictionary **owner, DictionaryNode **node,
                                   int32_t steps) {
    if (chosen == NULL)
        return 0;
    if (*rest == 0) {
        *owner = chosenOwner;
        *node = chosen;
        return 1;
    }
    if (chosen->Child == NULL)
        return 0;
    return Dictionary_LookupPath(chosen->Child, rest, owner, node, steps + 1);
}

static int32_t Dictionary_LookupSelector(Dictionary *d, const char *selector, const char *rest,
                                         Dictionary **owner, DictionaryNode **node, int32_t steps) {
    if (String_IsNumeric(selector)) {
        int64_t index = String_ParseInt64(selector);
        if (index < INT32_MIN || index > INT32_MAX)
            return 0;
        DictionaryNode *chosen = NULL;
        Dictionary_GetNodeAt(d, (int32_t)index, NULL, &chosen);
        return Dictionary_Continue(d, chosen, rest, owner, node, steps);
    }
    const char *equals = strchr(selector, '=');
    if (equals != NULL) {
        if (d->Parent == NULL)
            return 0;
        uint32_t keyLength = (uint32_t)(equals - selector);
        const char *value = equals + 1;
        uint32_t valueLength = (uint32_t)strlen(value);
        for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next) {
            if (!Node_KeyEquals(d, n, selector, keyLength))
                continue;
            const char *text = NULL;
            int32_t textLength = 0;
            if (!Dictionary_GetNodeValue(d, n, &text, &textLength))
                continue;
            if ((uint32_t)textLength != valueLength)
                continue;
            if (!Bytes_Equal(text, value, valueLength, d->CaseSensitive))
                continue;
            return Dictionary_Continue(d->Parent, d->ParentNode, rest, owner, node, steps);
        }
        return 0;
    }
    if (Text_EqualsNoCase(selector, "next")) {
        if (d->Parent == NULL || d->ParentNode == NULL)
            return 0;
        return Dictionary_Continue(d->Parent, d->ParentNode->Next, rest, owner, node, steps);
    }
    if (Text_EqualsNoCase(selector, "last-child"))
        return Dictionary_Continue(d, d->Nodes.Last, rest, owner, node, steps);
    return 0;
}

static int32_t Dictionary_LookupPath(Dictionary *d, const char *path, Dictionary **owner,
                                     DictionaryNode **node, int32_t steps) {
    if (path[0] == 0 || d->Nodes.Count == 0 || steps > DICTIONARY_MAXPATHSTEPS)
        return 0;
    // The component runs to the first separator from the second byte on,
    // wherever it is; it is compared cut to the key limit.
    size_t end = 1;
    while (path[end] != 0 && !Path_IsSeparator(path[end])) end++;
    const char *rest = path + end;
    while (*rest == '.' || *rest == '\\' || *rest == ']') rest++;
    char component[DICTIONARY_MAXKEYLENGTH + 1];
    size_t componentLength = end < DICTIONARY_MAXKEYLENGTH ? end : DICTIONARY_MAXKEYLENGTH;
    memcpy(component, path, componentLength);
    component[componentLength] = 0;
    if (component[0] == '[')
        return Dictionary_LookupSelector(d, component + 1, rest, owner, node, steps);
    for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next) {
        if (!Node_KeyEquals(d, n, component, (uint32_t)componentLength))
            continue;
        if (*rest == 0) {
            *owner = d;
            *node = n;
            return 1;
        }
        // Among duplicate keys the first through which the path resolves wins.
        if (n->Child != NULL && Dictionary_LookupPath(n->Child, rest, owner, node, steps + 1))
            return 1;
    }
    return 0;
}

int32_t Dictionary_FindNodeByPath(Dictionary *d, const char *path, Dictionary **owner,
                                  DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(owner);
    OUT_CHECK(node);
    *owner = NULL;
    *node = NULL;
    if (path == NULL)
        return 0;
    if (Dictionary_LookupPath(d, path, owner, node, 0))
        return 1;
    *owner = NULL;
    *node = NULL;
    return 0;
}

static const char *Path_FindLastSeparator(const char *path) {
    const char *last = NULL;
    for (const char *p = path; *p != 0; p++)
        if (*p == '.' || *p == '[' || *p == '\\')
            last = p;
    return last;
}

int32_t Dictionary_GetPathLeaf(const char *path, char *buffer, int32_t size) {
    OUT_CHECK(path);
    OUT_CHECK(buffer);
    const char *separator = Path_FindLastSeparator(path);
    const char *leaf = path;
    if (separator != NULL)
        leaf = *separator == '[' ? separator : separator + 1;
    String_Copy(buffer, leaf, size);
    return 1;
}

int32_t Dictionary_GetPathParent(const char *path, char *buffer, int32_t size) {
    OUT_CHECK(path);
    OUT_CHECK(buffer);
    if (size > 0)
        buffer[0] = 0;
    const char *separator = Path_FindLastSeparator(path);
    if (separator == NULL || size < 1)
        return 0;
    int32_t length = (int32_t)(separator - path);
    if (length > size - 1)
        length = size - 1;
    memcpy(buffer, path, (size_t)length);
    buffer[length] = 0;
    return length > 0;
}

int32_t Dictionary_CreatePath(Dictionary *d, const char *path, Dictionary **result) {
    DICT_CHECK(d);
    OUT_CHECK(result);
    *result = d;
    if (path == NULL || path[0] == 0)
        return 1;
    Dictionary *current = d;
    char field[320];
    for (int32_t index = 0; String_GetField(path, '.', index, field, sizeof field); index++) {
        int32_t length = (int32_t)strlen(field);
        Dictionary *child = NULL;
        if (length > 0 && field[length - 1] == '~') {
            field[length - 1] = 0;
            Dictionary_AddDictionary(current, field, &child, NULL);
        } else {
            Dictionary *owner = NULL;
            DictionaryNode *found = NULL;
            if (Dictionary_FindNodeByPath(current, field, &owner, &found)) {
                if (found->Child == NULL) {
                    *result = NULL;
                    return 0;
                }
                child = found->Child;
            } else {
                Dictionary_AddDictionary(current, field, &child, NULL);
            }
        }
        current = child;
    }
    *result = current;
    return 1;
}

// ---------------------------------------------------------------------------
// Key-based operations

static int32_t Dictionary_AddTyped(Dictionary *d, const char *key, int32_t type,
                                   DictionaryNode **out) {
    DictionaryNode *node = NULL;
    Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, &node);
    Dictionary_SetNodeType(d, node, type);
    *out = node;
    return 1;
}

int32_t Dictionary_AddNull(Dictionary *d, const char *key, DictionaryNode **node) {
    DICT_CHECK(d);
    DictionaryNode *n = NULL;
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_NULL, &n);
    if (node != NULL)
        *node = n;
    return 1;
}

int32_t Dictionary_AddString(Dictionary *d, const char *key, const char *text,
                             DictionaryNode **node) {
    DICT_CHECK(d);
    DictionaryNode *n = NULL;
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_STRING, &n);
    Dictionary_SetNodeValue(d, n, text, text != NULL ? (int32_t)strlen(text) : 0);
    if (node != NULL)
        *node = n;
    return 1;
}

int32_t Dictionary_AddInt64(Dictionary *d, const char *key, int64_t value, DictionaryNode **node) {
    DICT_CHECK(d);
    DictionaryNode *n = NULL;
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_INT64, &n);
    Dictionary_SetNodeInt64(d, n, value);
    if (node != NULL)
        *node = n;
    return 1;
}

int32_t Dictionary_AddInt32(Dictionary *d, const char *key, int32_t value, DictionaryNode **node) {
    return Dictionary_AddInt64(d, key, (int64_t)value, node);
}

int32_t Dictionary_AddFloat64(Dictionary *d, const char *key, double value, DictionaryNode **node) {
    DICT_CHECK(d);
    DictionaryNode *n = NULL;
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_FLOAT64, &n);
    Dictionary_SetNodeFloat64(d, n, value);
    if (node != NULL)
        *node = n;
    return 1;
}

int32_t Dictionary_AddBoolean(Dictionary *d, const char *key, int32_t value,
                              DictionaryNode **node) {
    DICT_CHECK(d);
    DictionaryNode *n = NULL;
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_BOOLEAN, &n);
    Dictionary_SetNodeBoolean(d, n, value);
    if (node != NULL)
        *node = n;
    return 1;
}

int32_t Dictionary_AddList(Dictionary *d, const char *key, Dictionary **child,
                           DictionaryNode **node) {
    DICT_CHECK(d);
    DictionaryNode *n = NULL;
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_LIST, &n);
    if (child != NULL)
        *child = n->Child;
    if (node != NULL)
        *node = n;
    return 1;
}

int32_t Dictionary_AddDictionary(Dictionary *d, const char *key, Dictionary **child,
                                 DictionaryNode **node) {
    DICT_CHECK(d);
    DictionaryNode *n = NULL;
    Dictionary_AddTyped(d, key, DICTIONARY_TYPE_DICTIONARY, &n);
    if (child != NULL)
        *child = n->Child;
    if (node != NULL)
        *node = n;
    return 1;
}

int32_t Dictionary_FindOrAddNode(Dictionary *d, const char *key, DictionaryNode **node) {
    DICT_CHECK(d);
    OUT_CHECK(node);
    if (Dictionary_FindNode(d, key, NULL, node))
        return 1;
    return Dictionary_InsertNodeAfter(d, d->Nodes.Last, key, node);
}

static DictionaryNode *Dictionary_SetTyped(Dictionary *d, const char *key, int32_t type) {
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
    DICT_CHECK(d);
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

int32_t Dictionary_SetInt32(Dictionary *d, const char *key, int32_t value) {
    DICT_CHECK(d);
    return Dictionary_SetNodeInt64(d, Dictionary_SetTyped(d, key, DICTIONARY_TYPE_INT64), value);
}

int32_t Dictionary_SetInt64(Dictionary *d, const char *key, int64_t value) {
    DICT_CHECK(d);
    return Dictionary_SetNodeInt64(d, Dictionary_SetTyped(d, key, DICTIONARY_TYPE_INT64), value);
}

int32_t Dictionary_SetFloat64(Dictionary *d, const char *key, double value) {
    DICT_CHECK(d);
    return Dictionary_SetNodeFloat64(d, Dictionary_SetTyped(d, key, DICTIONARY_TYPE_FLOAT64),
                                     value);
}

int32_t Dictionary_SetBoolean(Dictionary *d, const char *key, int32_t value) {
    DICT_CHECK(d);
    return Dictionary_SetNodeBoolean(d, Dictionary_SetTyped(d, key, DICTIONARY_TYPE_BOOLEAN),
                                     value);
}

static int32_t Dictionary_SetContainer(Dictionary *d, const char *key, int32_t type,
                                       DictionaryNode **node, Dictionary **child) {
    DICT_CHECK(d);
    DictionaryNode *n = Dictionary_SetTyped(d, key, type);
    if (node != NULL)
        *node = n;
    if (child != NULL)
        *child = n->Child;
    return 1;
}

int32_t Dictionary_SetList(Dictionary *d, const char *key, DictionaryNode **node,
                           Dictionary **child) {
    return Dictionary_SetContainer(d, key, DICTIONARY_TYPE_LIST, node, child);
}

int32_t Dictionary_SetDictionary(Dictionary *d, const char *key, DictionaryNode **node,
                                 Dictionary **child) {
    return Dictionary_SetContainer(d, key, DICTIONARY_TYPE_DICTIONARY, node, child);
}

int32_t Dictionary_GetType(Dictionary *d, const char *key, int32_t *type) {
    DICT_CHECK(d);
    OUT_CHECK(type);
    *type = 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeType(d, node, type);
}

int32_t Dictionary_GetString(Dictionary *d, const char *key, char *buffer, int32_t size) {
    DICT_CHECK(d);
    OUT_CHECK(buffer);
    if (size > 0)
        buffer[0] = 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeString(d, node, buffer, size);
}

int32_t Dictionary_GetStringPtr(Dictionary *d, const char *key, const char **text) {
    DICT_CHECK(d);
    OUT_CHECK(text);
    *text = "";
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeStringPtr(d, node, text);
}

int32_t Dictionary_GetValue(Dictionary *d, const char *key, const char **text, int32_t *length) {
    DICT_CHECK(d);
    OUT_CHECK(text);
    *text = NULL;
    if (length != NULL)
        *length = 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeValue(d, node, text, length);
}

int32_t Dictionary_GetInt32(Dictionary *d, const char *key, int32_t *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeInt32(d, node, value);
}

int32_t Dictionary_GetInt64(Dictionary *d, const char *key, int64_t *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeInt64(d, node, value);
}

int32_t Dictionary_GetFloat64(Dictionary *d, const char *key, double *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0.0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeFloat64(d, node, value);
}

int32_t Dictionary_GetBoolean(Dictionary *d, const char *key, int32_t *value) {
    DICT_CHECK(d);
    OUT_CHECK(value);
    *value = 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_FindNode(d, key, NULL, &node))
        return 0;
    return Dictionary_GetNodeBoolean(d, node, value);
}

static int32_t Dictionary_ChildOfType(DictionaryNode *node, int32_t type, Dictionary **child) {
    if (node == NULL || Node_Type(node) != type || node->Child == NULL)
        return 0;
    *child = node->Child;
    return 1;
}

int32_t Dictionary_GetList(Dictionary *d, const char *key, Dictionary **child) {
    DICT_CHECK(d);
    OUT_CHECK(child);
    *child = NULL;
    DictionaryNode *node = NULL;
    Dictionary_FindNode(d, key, NULL, &node);
    return Dictionary_ChildOfType(node, DICTIONARY_TYPE_LIST, child);
}

int32_t Dictionary_GetDictionary(Dictionary *d, const char *key, Dictionary **child) {
    DICT_CHECK(d);
    OUT_CHECK(child);
    *child = NULL;
    DictionaryNode *node = NULL;
    Dictionary_FindNode(d, key, NULL, &node);
    return Dictionary_ChildOfType(node, DICTIONARY_TYPE_DICTIONARY, child);
}

int32_t Dictionary_GetListAt(Dictionary *d, int32_t index, Dictionary **child) {
    DICT_CHECK(d);
    OUT_CHECK(child);
    *child = NULL;
    DictionaryNode *node = NULL;
    Dictionary_GetNodeAt(d, index, NULL, &node);
    return Dictionary_ChildOfType(node, DICTIONARY_TYPE_LIST, child);
}

int32_t Dictionary_GetDictionaryAt(Dictionary *d, int32_t index, Dictionary **child) {
    DICT_CHECK(d);
    OUT_CHECK(child);
    *child = NULL;
    DictionaryNode *node = NULL;
    Dictionary_GetNodeAt(d, index, NULL, &node);
    return Dictionary_ChildOfType(node, DICTIONARY_TYPE_DICTIONARY, child);
}

// ---------------------------------------------------------------------------
// Index-based operations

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
    if (node != NULL)
        *node = n;
    if (child != NULL)
        *child = n->Child;
    return 1;
}

int32_t Dictionary_SetListAt(Dictionary *d, int32_t index, DictionaryNode **node,
                             Dictionary **child) {
    return Dictionary_SetContainerAt(d, index, DICTIONARY_TYPE_LIST, node, child);
}

int32_t Dictionary_SetDictionaryAt(Dictionary *d, int32_t index, DictionaryNode **node,
                                   Dictionary **child) {
    return Dictionary_SetContainerAt(d, index, DICTIONARY_TYPE_DICTIONARY, node, child);
}

// ---------------------------------------------------------------------------
// Trace output

static int32_t Dictionary_PrintLevelV(Dictionary *d, int32_t level, const char *format,
                                      va_list arguments) {
    d->Trace.Object = d;
    d->Trace.TypeName = "Dictionary";
    d->Trace.Forced = 1;
    d->Trace.PrintContext = d->PrintContext;
    d->Trace.PrintFunction =
        d->PrintFunction != NULL ? (TracePrintFunction)d->PrintFunction : Trace_DefaultPrint;
    Trace_PrintV(&d->Trace, level, format, arguments);
    return 1;
}

int32_t Dictionary_Print(Dictionary *d, const char *format, ...) {
    DICT_CHECK(d);
    va_list arguments;
    va_start(arguments, format);
    Dictionary_PrintLevelV(d, 0, format, arguments);
    va_end(arguments);
    return 1;
}

int32_t Dictionary_PrintLevel(Dictionary *d, int32_t level, const char *format, ...) {
    DICT_CHECK(d);
    va_list arguments;
    va_start(arguments, format);
    Dictionary_PrintLevelV(d, level, format, arguments);
    va_end(arguments);
    return 1;
}

int32_t Dictionary_SetPrintCallback(Dictionary *d, void *context,
                                    DictionaryPrintFunction function) {
    DICT_CHECK(d);
    d->PrintContext = context;
    d->PrintFunction = function;
    return 1;
}

int32_t Dictionary_GetPrintCallback(Dictionary *d, void **context,
                                    DictionaryPrintFunction *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->PrintContext;
    *function = d->PrintFunction;
    return 1;
}

static void Dictionary_DumpLevel(Dictionary *d, int32_t level) {
    for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next) {
        int32_t type = Node_Type(n);
        const char *key = n->Key != NULL ? n->Key : "";
        if (n->Child != NULL) {
            Dictionary_PrintLevel(d, level, "%s (%s)", key, Dictionary_GetTypeName(type));
            // The child prints through the parent's function for the dump only:
            // a caller's context may not outlive it.
            void *childContext = n->Child->PrintContext;
            DictionaryPrintFunction childFunction = n->Child->PrintFunction;
            n->Child->PrintContext = d->PrintContext;
            n->Child->PrintFunction = d->PrintFunction;
            Dictionary_DumpLevel(n->Child, level + 1);
            n->Child->PrintContext = childContext;
            n->Child->PrintFunction = childFunction;
        } else {
            const char *value = NULL;
            int32_t length = 0;
            Dictionary_GetNodeValue(d, n, &value, &length);
            Dictionary_PrintLevel(d, level, "%s=%.*s (%s)", key, length, value,
                                  Dictionary_GetTypeName(type));
        }
    }
}

int32_t Dictionary_Dump(Dictionary *d) {
    DICT_CHECK(d);
    Dictionary_DumpLevel(d, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// Copy, merge, unwrap, clear

struct SourceNodeInfo {
    int32_t Type;
    const char *Key;
    uint32_t KeyLength;
    const char *Value;
    int32_t ValueLength;
};

static void Dictionary_ReadSource(Dictionary *source, DictionaryNode *node, SourceNodeInfo *info) {
    info->Type = Node_Type(node);
    info->Key = node->Key;
    info->KeyLength = node->KeyLength;
    info->Value = NULL;
    info->ValueLength = 0;
    Dictionary_GetNodeValue(source, node, &info->Value, &info->ValueLength);
}

// Finds a destination node by the source node's key, bytes and all.
static DictionaryNode *Dictionary_FindByKeyBytes(Dictionary *d, const char *key,
                                                 uint32_t keyLength) {
    for (DictionaryNode *n = d->Nodes.First; n != NULL; n = n->Next)
        if (Node_KeyEquals(d, n, key, keyLength))
            return n;
    return NULL;
}

static void Dictionary_TakeValue(Dictionary *d, DictionaryNode *target,
                                 const SourceNodeInfo *info) {
    Dictionary_SetNodeType(d, target, info->Type);
    Dictionary_SetNodeValue(d, target, info->Value, info->ValueLength);
}

int32_t Dictionary_CopyNodes(Dictionary *d, Dictionary *source, DictionaryNode *startNode,
                             void *filterContext, DictionaryCopyFilter filter) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    if (startNode == NULL)
        return 1;
    NODE_CHECK(startNode);
    int32_t index = Dictionary_IndexOf(source, startNode);
    DictionaryNode *previous = NULL;
    for (DictionaryNode *n = startNode; n != NULL; n = n->Next, index++) {
        SourceNodeInfo info;
        Dictionary_ReadSource(source, n, &info);
        if (filter != NULL && filter(d, filterContext, source, n) != 1)
            continue;
        DictionaryNode *counterpart = NULL;
        if (info.Key != NULL)
            counterpart = Dictionary_FindByKeyBytes(d, info.Key, info.KeyLength);
        else if (previous != NULL)
            counterpart = previous->Next;
        else
            Dictionary_GetNodeAt(d, index, NULL, &counterpart);
        if (counterpart == NULL) {
            Dictionary_InsertNodeAfter(d, d->Nodes.Last, NULL, &counterpart);
            if (info.Key != NULL)
                Dictionary_SetNodeKeyLength(d, counterpart, info.Key, (int32_t)info.KeyLength);
        }
        previous = counterpart;
        Dictionary_TakeValue(d, counterpart, &info);
        if (n->Child != NULL && counterpart->Child != NULL)
            Dictionary_Copy(counterpart->Child, n->Child, filterContext, filter);
    }
    return 1;
}

int32_t Dictionary_RemoveMissingNodes(Dictionary *d, Dictionary *source) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    int32_t index = (int32_t)d->Nodes.Count - 1;
    DictionaryNode *match = NULL;
    for (DictionaryNode *n = d->Nodes.Last; n != NULL; index--) {
        DictionaryNode *previous = n->Prev;
        if (n->Key != NULL)
            match = Dictionary_FindByKeyBytes(source, n->Key, n->KeyLength);
        else if (match != NULL)
            match = match->Prev;
        else
            Dictionary_GetNodeAt(source, index, NULL, &match);
        if (match == NULL)
            Dictionary_RemoveNode(d, &n);
        n = previous;
    }
    return 1;
}

int32_t Dictionary_Copy(Dictionary *d, Dictionary *source, void *filterContext,
                        DictionaryCopyFilter filter) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    if (d == source)
        return 1;
    if (source->Nodes.First != NULL)
        Dictionary_CopyNodes(d, source, source->Nodes.First, filterContext, filter);
    Dictionary_RemoveMissingNodes(d, source);
    return 1;
}

int32_t Dictionary_MergeNode(Dictionary *d, Dictionary *source, DictionaryNode *sourceNode,
                             int32_t flags) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    NODE_CHECK(sourceNode);
    SourceNodeInfo info;
    Dictionary_ReadSource(source, sourceNode, &info);
    DictionaryNode *target = NULL;
    if (info.Key != NULL)
        target = Dictionary_FindByKeyBytes(d, info.Key, info.KeyLength);
    if (target != NULL) {
        if (flags & DICTIONARY_MERGE_OVERWRITE)
            Dictionary_TakeValue(d, target, &info);
    } else {
        Dictionary_InsertNodeAfter(d, (flags & DICTIONARY_MERGE_INSERTFRONT) ? NULL : d->Nodes.Last,
                                   NULL, &target);
        if (info.Key != NULL)
            Dictionary_SetNodeKeyLength(d, target, info.Key, (int32_t)info.KeyLength);
        Dictionary_TakeValue(d, target, &info);
    }
    if (sourceNode->Child != NULL && target->Child != NULL) {
        if (!(flags & DICTIONARY_MERGE_LISTITEMS) && Node_Type(target) == DICTIONARY_TYPE_LIST)
            Dictionary_EmptyNodes(target->Child);
        Dictionary_MergeNodes(target->Child, sourceNode->Child, NULL, flags);
    }
    return 1;
}

int32_t Dictionary_MergeNodes(Dictionary *d, Dictionary *source, DictionaryNode *startNode,
                              int32_t flags) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    if (d == source)
        return 1;
    for (DictionaryNode *n = startNode != NULL ? startNode : source->Nodes.First; n != NULL;
         n = n->Next)
        Dictionary_MergeNode(d, source, n, flags);
    return 1;
}

int32_t Dictionary_Merge(Dictionary *d, Dictionary *source, int32_t overwrite) {
    return Dictionary_MergeNodes(d, source, NULL, overwrite == 1 ? DICTIONARY_MERGE_OVERWRITE : 0);
}

int32_t Dictionary_Unwrap(Dictionary *d, Dictionary **root) {
    DICT_CHECK(d);
    OUT_CHECK(root);
    *root = d;
    DictionaryNode *first = d->Nodes.First;
    if (first != NULL && first->Next == NULL && first->Child != NULL)
        *root = first->Child;
    return 1;
}

int32_t Dictionary_Clear(Dictionary *d) {
    DICT_CHECK(d);
    if (d->Parent == NULL && d->UseStringPool) {
        // The whole tree lives in the three pools: drop them at once.
        d->Nodes.First = NULL;
        d->Nodes.Last = NULL;
        d->Nodes.Count = 0;
        Pool_ReleaseChunks(d->DictionaryPool);
        Pool_ReleaseChunks(d->NodePool);
        Pool_ReleaseChunks(d->StringPool);
        return 1;
    }
    Dictionary_EmptyNodes(d);
    if (d->Parent == NULL)
        Pool_FreeAll(d->StringPool);
    return 1;
}

// ---------------------------------------------------------------------------
// Delimited text

int32_t Dictionary_ParseDelimited(Dictionary *d, const char *text, int32_t length, char assignChar,
                                  char separatorChar) {
    DICT_CHECK(d);
    if (text == NULL || length <= 0)
        return 1;
    int32_t position = 0;
    while (position < length) {
        int32_t end = position;
        while (end < length && text[end] != separatorChar) end++;
        DictionaryNode *node = NULL;
        Dictionary_InsertNodeAfter(d, d->Nodes.Last, NULL, &node);
        Dictionary_SetNodeType(d, node, DICTIONARY_TYPE_STRING);
        int32_t valueStart = position;
        if (assignChar != 0) {
            int32_t assign = position;
            while (assign < end && text[assign] != assignChar) assign++;
            if (assign < end) {
                Dictionary_SetNodeKeyLength(d, node, text + position, assign - position);
                valueStart = assign;
                while (valueStart < end && text[valueStart] == assignChar) valueStart++;
            }
        }
        Dictionary_SetNodeValue(d, node, text + valueStart, end - valueStart);
        position = end;
        while (position < length && text[position] == separatorChar) position++;
    }
    return 1;
}

int32_t Dictionary_FormatDelimited(Dictionary *d, char *buffer, int32_t size, char assignChar,
                                   char separatorChar) {
    DICT_CHECK(d);
    if (size < 1)
        return 1;
    OUT_CHECK(buffer);
    buffer[0] = 0;
    int32_t length = 0;
    int cut = 0;
    for (DictionaryNode *n = d->Nodes.First; n != NULL && !cut; n = n->Next) {
        char *end = buffer + length;
        int32_t room = size - length;
        int32_t added = 0;
        if (Node_Type(n) == DICTIONARY_TYPE_STRING) {
            const char *key = n->Key != NULL ? n->Key : "";
            const char *value = n->Value != NULL ? n->Value : "";
            int32_t wanted = (int32_t)strlen(key) + (int32_t)strlen(value);
            if (assignChar != 0 && n->Key != NULL) {
                wanted++;
                added = String_Print(end, room, "%s%c%s", key, assignChar, value);
            } else {
                added = String_Print(end, room, "%s%s", key, value);
            }
            if (added < wanted)
                cut = 1;
            length += added;
        }
        if (!cut && separatorChar != 0) {
            if (size - length < 2)
                cut = 1;
            else {
                buffer[length++] = separatorChar;
                buffer[length] = 0;
            }
        }
    }
    return cut ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Options and callbacks

int32_t Dictionary_SetCaseSensitive(Dictionary *d, int32_t flag) {
    DICT_CHECK(d);
    d->CaseSensitive = flag ? 1 : 0;
    return 1;
}

int32_t Dictionary_GetCaseSensitive(Dictionary *d, int32_t *flag) {
    DICT_CHECK(d);
    OUT_CHECK(flag);
    *flag = (int32_t)d->CaseSensitive;
    return 1;
}

int32_t Dictionary_SetAllowDuplicates(Dictionary *d, int32_t flag) {
    DICT_CHECK(d);
    d->AllowDuplicates = flag ? 1 : 0;
    return 1;
}

int32_t Dictionary_GetAllowDuplicates(Dictionary *d, int32_t *flag) {
    DICT_CHECK(d);
    OUT_CHECK(flag);
    *flag = (int32_t)d->AllowDuplicates;
    return 1;
}

int32_t Dictionary_SetUseStringPool(Dictionary *d, int32_t flag) {
    DICT_CHECK(d);
    uint32_t value = flag ? 1 : 0;
    if (value == d->UseStringPool)
        return 1;
    // Texts are freed the way they were allocated, and a root's clear drops
    // the pools at once: the choice belongs to an empty root.
    if (d->Parent != NULL || d->Nodes.Count != 0) {
        Dictionary_Print(d, "UseStringPool can only change on an empty root");
        return 0;
    }
    d->UseStringPool = value;
    return 1;
}

int32_t Dictionary_GetUseStringPool(Dictionary *d, int32_t *flag) {
    DICT_CHECK(d);
    OUT_CHECK(flag);
    *flag = (int32_t)d->UseStringPool;
    return 1;
}

int32_t Dictionary_SetPoolChunkCount(Dictionary *d, int32_t count) {
    DICT_CHECK(d);
    if (count < 1)
        return 0;
    Pool_SetChunkSize(d->DictionaryPool, (uint32_t)count);
    Pool_SetChunkSize(d->NodePool, (uint32_t)count);
    return 1;
}

int32_t Dictionary_SetRemoveCallback(Dictionary *d, void *context,
                                     DictionaryRemoveCallback function) {
    DICT_CHECK(d);
    d->RemoveContext = context;
    d->RemoveCallback = function;
    return 1;
}

int32_t Dictionary_GetRemoveCallback(Dictionary *d, void **context,
                                     DictionaryRemoveCallback *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->RemoveContext;
    *function = d->RemoveCallback;
    return 1;
}

int32_t Dictionary_SetKeyCallback(Dictionary *d, void *context, DictionaryKeyCallback function) {
    DICT_CHECK(d);
    d->KeyContext = context;
    d->KeyCallback = function;
    return 1;
}

int32_t Dictionary_GetKeyCallback(Dictionary *d, void **context, DictionaryKeyCallback *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->KeyContext;
    *function = d->KeyCallback;
    return 1;
}

int32_t Dictionary_SetValueCallback(Dictionary *d, void *context,
                                    DictionaryValueCallback function) {
    DICT_CHECK(d);
    d->ValueContext = context;
    d->ValueCallback = function;
    return 1;
}

int32_t Dictionary_GetValueCallback(Dictionary *d, void **context,
                                    DictionaryValueCallback *function) {
    DICT_CHECK(d);
    OUT_CHECK(context);
    OUT_CHECK(function);
    *context = d->ValueContext;
    *function = d->ValueCallback;
    return 1;
}

// ---------------------------------------------------------------------------
// The operation table, in slot order.

const DictionaryInterface DictionaryOperations = {
    Dictionary_GetParent,           // 0
    Dictionary_AddNode,             // 1
    Dictionary_AddNull,             // 2
    Dictionary_AddString,           // 3
    Dictionary_AddInt32,            // 4
    Dictionary_AddInt64,            // 5
    Dictionary_AddFloat64,          // 6
    Dictionary_AddBoolean,          // 7
    Dictionary_AddList,             // 8
    Dictionary_AddDictionary,       // 9
    Dictionary_AppendNode,          // 10
    Dictionary_InsertNodeAfter,     // 11
    Dictionary_RemoveNode,          // 12
    Dictionary_ParseDelimited,      // 13
    Dictionary_FormatDelimited,     // 14
    Dictionary_HasKey,              // 15
    Dictionary_EnsureNodeAt,        // 16
    Dictionary_SetListAt,           // 17
    Dictionary_SetDictionaryAt,     // 18
    Dictionary_FindOrAddNode,       // 19
    Dictionary_SetList,             // 20
    Dictionary_SetDictionary,       // 21
    Dictionary_GetType,             // 22
    Dictionary_SetString,           // 23
    Dictionary_GetString,           // 24
    Dictionary_SetStringV,          // 25
    Dictionary_GetStringPtr,        // 26
    Dictionary_GetValue,            // 27
    Dictionary_SetInt32,            // 28
    Dictionary_GetInt32,            // 29
    Dictionary_SetInt64,            // 30
    Dictionary_GetInt64,            // 31
    Dictionary_SetFloat64,          // 32
    Dictionary_GetFloat64,          // 33
    Dictionary_SetBoolean,          // 34
    Dictionary_GetBoolean,          // 35
    Dictionary_GetListAt,           // 36
    Dictionary_GetDictionaryAt,     // 37
    Dictionary_GetList,             // 38
    Dictionary_GetDictionary,       // 39
    Dictionary_RemoveKey,           // 40
    Dictionary_GetNodePath,         // 41
    Dictionary_IsNodeContainer,     // 42
    Dictionary_IsNodeNull,          // 43
    Dictionary_GetNodeIndex,        // 44
    Dictionary_SetNodeType,         // 45
    Dictionary_GetNodeType,         // 46
    Dictionary_IsNodeType,          // 47
    Dictionary_SetNodeKey,          // 48
    Dictionary_SetNodeKeyLength,    // 49
    Dictionary_GetNodeKey,          // 50
    Dictionary_GetNodeKeyPtr,       // 51
    Dictionary_SetNodeString,       // 52
    Dictionary_SetNodeStringV,      // 53
    Dictionary_GetNodeString,       // 54
    Dictionary_GetNodeStringPtr,    // 55
    Dictionary_SetNodeValue,        // 56
    Dictionary_GetNodeValue,        // 57
    Dictionary_SetNodeFloat64,      // 58
    Dictionary_GetNodeFloat64,      // 59
    Dictionary_SetNodeInt32,        // 60
    Dictionary_GetNodeInt32,        // 61
    Dictionary_SetNodeInt64,        // 62
    Dictionary_GetNodeInt64,        // 63
    Dictionary_SetNodeBoolean,      // 64
    Dictionary_GetNodeBoolean,      // 65
    Dictionary_SetNodeNull,         // 66
    Dictionary_GetNodeDictionary,   // 67
    Dictionary_FindNodeByPath,      // 68
    Dictionary_FindNode,            // 69
    Dictionary_FindNodeByValue,     // 70
    Dictionary_GetNodeAt,           // 71
    Dictionary_GetNextNode,         // 72
    Dictionary_GetPrevNode,         // 73
    Dictionary_GetFirstNode,        // 74
    Dictionary_GetLastNode,         // 75
    Dictionary_GetCount,            // 76
    Dictionary_Print,               // 77
    Dictionary_PrintLevel,          // 78
    Dictionary_SetPrintCallback,    // 79
    Dictionary_GetPrintCallback,    // 80
    Dictionary_Copy,                // 81
    Dictionary_CopyNodes,           // 82
    Dictionary_RemoveMissingNodes,  // 83
    Dictionary_Merge,               // 84
    Dictionary_MergeNodes,          // 85
    Dictionary_MergeNode,           // 86
    Dictionary_Unwrap,              // 87
    Dictionary_Clear,               // 88
    Dictionary_Dump,                // 89
    Dictionary_SetCaseSensitive,    // 90
    Dictionary_GetCaseSensitive,    // 91
    Dictionary_SetAllowDuplicates,  // 92
    Dictionary_GetAllowDuplicates,  // 93
    Dictionary_SetUseStringPool,    // 94
    Dictionary_GetUseStringPool,    // 95
    Dictionary_SetPoolChunkCount,   // 96
    Dictionary_SetRemoveCallback,   // 97
    Dictionary_GetRemoveCallback,   // 98
    Dictionary_SetKeyCallback,      // 99
    Dictionary_GetKeyCallback,      // 100
    Dictionary_SetValueCallback,    // 101
    Dictionary_GetValueCallback,    // 102
};
