// plist.cpp - translation between the XML shape and the typed shape.
#include "docs/plist.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "core/text.h"
#include "docs/xml.h"

#define PLIST_MAGIC 0x1e26ae39u
#define PLIST_CHECK(plist) CLASS_CHECK(plist, PLIST_MAGIC)

struct Plist {
    ClassHeader Header;
    TraceContext Trace;
    struct Dictionary *Dictionary;  // bound, not owned
    uint32_t Compact;               // 0: files are written indented
};

static void Plist_Print(Plist *plist, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Trace_PrintV(&plist->Trace, 0, format, arguments);
    va_end(arguments);
}

static int Plist_Destroy(Plist **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, PLIST_MAGIC);
    return Class_End(handle, sizeof(Plist), memoryFlags, __FILE__, __LINE__);
}

int32_t Plist_Create(Plist **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    Plist *plist = (Plist *)Memory_Alloc(sizeof(Plist), MEMORY_HEAP, __FILE__, __LINE__);
    Class_Begin(plist, PLIST_MAGIC, (ClassDeleteFunctionEx)Plist_Destroy);
    plist->Trace.Object = plist;
    plist->Trace.TypeName = "Plist";
    plist->Trace.PrintFunction = Trace_DefaultPrint;
    *out = plist;
    return 1;
}

int32_t Plist_Delete(Plist **plist) {
    return Plist_Destroy(plist, MEMORY_HEAP);
}

int32_t Plist_SetPrintCallback(Plist *plist, void *context, TracePrintFunction function) {
    PLIST_CHECK(plist);
    plist->Trace.PrintContext = context;
    plist->Trace.PrintFunction = function != NULL ? function : Trace_DefaultPrint;
    return 1;
}

int32_t Plist_SetDictionary(Plist *plist, Dictionary *dictionary) {
    PLIST_CHECK(plist);
    if (dictionary != NULL)
        CLASS_CHECK(dictionary, DICTIONARY_MAGIC);
    plist->Dictionary = dictionary;
    return 1;
}

int32_t Plist_GetDictionary(Plist *plist, Dictionary **dictionary) {
    PLIST_CHECK(plist);
    CLASS_CHECK_OUT(dictionary);
    *dictionary = plist->Dictionary;
    return plist->Dictionary != NULL;
}

// ---------------------------------------------------------------------------
// XML shape to typed shape

// The element's text: a String's value, "" for an element without text.
static const char *Plist_ElementText(Dictionary *d, DictionaryNode *node, int *hasText) {
    const char *text = NULL;
    int32_t length = 0;
    *hasText = 0;
    if (Dictionary_IsNodeType(d, node, DICTIONARY_TYPE_STRING)) {
        Dictionary_GetNodeValue(d, node, &text, &length);
        *hasText = text != NULL && length > 0;
    }
    return *hasText ? text : "";
}

static int Plist_IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static int Plist_IsBlankText(const char *text) {
    while (Plist_IsBlank(*text)) text++;
    return *text == 0;
}

// Nodes that hold no value: declarations, the DOCTYPE, attributes, comments
// and the blanks that lay the file out.
static int Plist_IsSkipped(Dictionary *d, DictionaryNode *node) {
    const char *key = node->Key;
    if (key == NULL)
        return 0;
    if (key[0] == '?' || key[0] == '!' || key[0] == '-')
        return 1;
    int hasText = 0;
    return strcmp(key, "#text") == 0 && Dictionary_IsNodeType(d, node, DICTIONARY_TYPE_STRING) &&
           Plist_IsBlankText(Plist_ElementText(d, node, &hasText));
}

// A number's text without the blanks around it, in a heap block of
// *size bytes.
static char *Plist_TrimmedCopy(const char *text, int32_t *size) {
    while (Plist_IsBlank(*text)) text++;
    int32_t length = (int32_t)strlen(text);
    while (length > 0 && Plist_IsBlank(text[length - 1])) length--;
    *size = length + 1;
    char *copy = (char *)Memory_Alloc(*size, MEMORY_HEAP, __FILE__, __LINE__);
    memcpy(copy, text, (size_t)length);
    copy[length] = 0;
    return copy;
}

// Whether a text is 0x and hex digits after a sign. plistlib refuses such
// a text; the core's reader drops its sign ("-0x10" read as 16).
static int Plist_IsSignedHex(const char *text) {
    return (text[0] == '-' || text[0] == '+') && text[1] == '0' &&
           (text[2] == 'x' || text[2] == 'X');
}

// The integer a text stands for, read as the core's reader reads it: a
// sign and decimal digits, or 0x and hex digits, up to the first other
// byte. 0 when it lies outside the 64-bit signed range, where that reader
// would wrap it.
static int Plist_ParseInteger(const char *text, int64_t *value) {
    int negative = 0;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    uint32_t base = 10;
    if (!negative && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t magnitude = 0;
    for (int digit; (digit = String_HexDigitValue((uint8_t)*text)) >= 0 && (uint32_t)digit < base;
         text++) {
        if (magnitude > (limit - (uint32_t)digit) / base)
            return 0;
        magnitude = magnitude * base + (uint32_t)digit;
    }
    *value = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    return 1;
}

// A plain decimal number, kept as written; anything else is stored parsed.
static int Plist_IsPlainReal(const char *text) {
    if (text[0] == 0)
        return 0;
    for (const char *c = text; *c; c++)
        if (!((*c >= '0' && *c <= '9') || *c == '.' || *c == '-' || *c == '+' || *c == 'e' ||
              *c == 'E'))
            return 0;
    return 1;
}

// A real's text that reads back to value: "%g" when that is exact, else
// 17 significant digits (the "!" form: the plain one stops at 16). An
// infinity is written as an overflowing plain number, since the number
// reader (and so every getter) reads "inf" as 0; NaN, which has no such
// form, as plistlib writes it.
static int32_t Plist_FormatReal(double value, char *text, int32_t size) {
    if (value != value)
        return String_Print(text, size, "nan");
    if (value > DBL_MAX || value < -DBL_MAX)
        return String_Print(text, size, value > 0 ? "1e999" : "-1e999");
    int32_t length = String_Print(text, size, "%g", value);
    if (String_ParseDouble(text) != value)
        length = String_Print(text, size, "%!.17g", value);
    return length;
}

// The real a text stands for; "inf", "-inf" and "nan" as property-list
// writers put infinities and NaN.
static double Plist_ParseReal(const char *text) {
    const char *digits = text[0] == '-' || text[0] == '+' ? text + 1 : text;
    if (String_EqualsNoCase(digits, "inf") || String_EqualsNoCase(digits, "infinity"))
        return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (String_EqualsNoCase(digits, "nan"))
        return NAN;
    return String_ParseDouble(text);
}

// A real's node text: a plain number keeps its own (number holds size bytes
// with the terminator); any other is stored in a form that reads back to the
// same real.
static void Plist_SetRealText(Dictionary *d, DictionaryNode *node, const char *number,
                              int32_t size) {
    char formatted[64];
    if (Plist_IsPlainReal(number))
        Dictionary_SetNodeValue(d, node, number, size - 1);
    else
        Dictionary_SetNodeValue(
            d, node, formatted,
            Plist_FormatReal(Plist_ParseReal(number), formatted, sizeof formatted));
}

static int Plist_FromXml(Plist *plist, Dictionary *source, Dictionary *target);

static int Plist_FromXmlValue(Plist *plist, Dictionary *source, DictionaryNode *value,
                              Dictionary *target, const char *key) {
    const char *name = value->Key;
    int hasText = 0;
    const char *text = Plist_ElementText(source, value, &hasText);
    int container = Dictionary_IsNodeType(source, value, DICTIONARY_TYPE_DICTIONARY);
    DictionaryNode *node = NULL;
    if (String_EqualsNoCase(name, "string")) {
        // An empty <string/> is an empty String.
        Dictionary_AddString(target, key, text, &node);
        return 1;
    }
    if (String_EqualsNoCase(name, "true") || String_EqualsNoCase(name, "false")) {
        Dictionary_AddBoolean(target, key, String_EqualsNoCase(name, "true"), &node);
        return 1;
    }
    if (String_EqualsNoCase(name, "integer") || String_EqualsNoCase(name, "real")) {
        int32_t size = 0;
        char *number = Plist_TrimmedCopy(text, &size);
        int ok = 1;
        int64_t integer = 0;
        if (number[0] == 0) {
            Plist_Print(plist, "Missing value of [%s]", name);
            ok = 0;
        } else if (name[0] == 'i' || name[0] == 'I') {
            if (Plist_IsSignedHex(number)) {
                Plist_Print(plist, "Invalid integer [%.64s]", number);
                ok = 0;
            } else {
                ok = Plist_ParseInteger(number, &integer);
                if (ok)
                    Dictionary_AddInt64(target, key, integer, &node);
                else
                    Plist_Print(plist, "Integer out of range [%.64s]", number);
            }
        } else {
            Dictionary_AddFloat64(target, key, 0, &node);
            Plist_SetRealText(target, node, number, size);
        }
        Memory_Free(number, size, MEMORY_HEAP, __FILE__, __LINE__);
        return ok;
    }
    if (String_EqualsNoCase(name, "array") || String_EqualsNoCase(name, "dict")) {
        int list = String_EqualsNoCase(name, "array");
        if (!container && hasText && !Plist_IsBlankText(text)) {
            Plist_Print(plist, "Unexpected text in [%s]", name);
            return 0;
        }
        Dictionary *child = NULL;
        if (list)
            Dictionary_AddList(target, key, &child, &node);
        else
            Dictionary_AddDictionary(target, key, &child, &node);
        Dictionary *members = NULL;
        if (container)
            Dictionary_GetNodeDictionary(source, value, &members);
        return !container || Plist_FromXml(plist, members, child);
    }
    Plist_Print(plist, "Unsupported data type encountered [%s]", name);
    return 0;
}

static int Plist_FromXml(Plist *plist, Dictionary *source, Dictionary *target) {
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(source, &node);
    while (node != NULL) {
        if (node->Key == NULL) {
            Plist_Print(plist, "Element without a name");
            return 0;
        }
        if (Plist_IsSkipped(source, node)) {
            node = node->Next;
            continue;
        }
        const char *key = NULL;
        DictionaryNode *value = node;
        if (String_EqualsNoCase(node->Key, "key")) {
            int hasText = 0;
            key = Plist_ElementText(source, node, &hasText);
            value = node->Next;
            // Comments between a key and its value are passed over.
            while (value != NULL && Plist_IsSkipped(source, value)) value = value->Next;
            if (value == NULL || value->Key == NULL) {
                Plist_Print(plist, "Key without a value [%s]", key);
                return 0;
            }
        }
        if (!Plist_FromXmlValue(plist, source, value, target, key))
            return 0;
        node = value->Next;
    }
    return 1;
}

// The values of the plist element: none, or one dict (the tree holds a
// dictionary, and a save writes one).
static int Plist_CheckTopLevel(Plist *plist, Dictionary *element) {
    int32_t count = 0;
    for (DictionaryNode *node = element->Nodes.First; node != NULL; node = node->Next) {
        if (Plist_IsSkipped(element, node))
            continue;
        if (++count > 1 || node->Key == NULL || !String_EqualsNoCase(node->Key, "dict")) {
            Plist_Print(plist, "Top level of a plist must be one dict [%s]",
                        node->Key != NULL ? node->Key : "");
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Reading in place: the XML shape is read into the bound Dictionary and each
// element becomes its typed value where it stands, so a large file builds
// one tree instead of two. It gives up (0) wherever the translation above
// would log or fail, and leaves such files to it.

static int Plist_ConvertMembers(Dictionary *d);

// The typed value of element node in place, under key (NULL: unnamed).
static int Plist_ConvertValue(Dictionary *d, DictionaryNode *node, const char *key) {
    const char *name = node->Key;
    int hasText = 0;
    const char *text = Plist_ElementText(d, node, &hasText);
    int container = Dictionary_IsNodeType(d, node, DICTIONARY_TYPE_DICTIONARY);
    if (key != NULL && strlen(key) > DICTIONARY_MAXKEYLENGTH)
        return 0;  // the translation logs the cut
    if (String_EqualsNoCase(name, "string")) {
        Dictionary_SetNodeType(d, node, DICTIONARY_TYPE_STRING);
        Dictionary_SetNodeValue(d, node, text, (int32_t)strlen(text));
    } else if (String_EqualsNoCase(name, "true") || String_EqualsNoCase(name, "false")) {
        int32_t value = String_EqualsNoCase(name, "true");
        Dictionary_SetNodeType(d, node, DICTIONARY_TYPE_BOOLEAN);
        Dictionary_SetNodeBoolean(d, node, value);
    } else if (String_EqualsNoCase(name, "integer") || String_EqualsNoCase(name, "real")) {
        int32_t size = 0;
        char *number = Plist_TrimmedCopy(text, &size);
        int ok = number[0] != 0;
        int64_t integer = 0;
        if (ok && (name[0] == 'i' || name[0] == 'I')) {
            ok = !Plist_IsSignedHex(number) && Plist_ParseInteger(number, &integer);
            if (ok) {
                Dictionary_SetNodeType(d, node, DICTIONARY_TYPE_INT64);
                Dictionary_SetNodeInt64(d, node, integer);
            }
        } else if (ok) {
            Dictionary_SetNodeType(d, node, DICTIONARY_TYPE_FLOAT64);
            Plist_SetRealText(d, node, number, size);
        }
        Memory_Free(number, size, MEMORY_HEAP, __FILE__, __LINE__);
        if (!ok)
            return 0;
    } else if (String_EqualsNoCase(name, "array") || String_EqualsNoCase(name, "dict")) {
        int32_t type =
            String_EqualsNoCase(name, "array") ? DICTIONARY_TYPE_LIST : DICTIONARY_TYPE_DICTIONARY;
        if (!container && hasText && !Plist_IsBlankText(text))
            return 0;
        if (container) {
            Dictionary *members = NULL;
            Dictionary_GetNodeDictionary(d, node, &members);
            if (!Plist_ConvertMembers(members))
                return 0;
            Dictionary_SetContainerType(d, node, type);
        } else {
            Dictionary_SetNodeType(d, node, type);
        }
    } else {
        return 0;
    }
    Dictionary_SetNodeKey(d, node, key);
    return 1;
}

// The members of a dict or array element: keys name the value after them,
// what holds no value goes.
static int Plist_ConvertMembers(Dictionary *d) {
    DictionaryNode *node = d->Nodes.First;
    while (node != NULL) {
        DictionaryNode *next = node->Next;
        if (node->Key == NULL)
            return 0;
        if (Plist_IsSkipped(d, node)) {
            Dictionary_RemoveNode(d, &node);
            node = next;
            continue;
        }
        DictionaryNode *value = node;
        char key[DICTIONARY_MAXKEYLENGTH + 2];
        const char *keyText = NULL;
        if (String_EqualsNoCase(node->Key, "key")) {
            int hasText = 0;
            const char *text = Plist_ElementText(d, node, &hasText);
            if (strlen(text) > DICTIONARY_MAXKEYLENGTH)
                return 0;
            String_Copy(key, text, sizeof key);
            keyText = key;
            value = node->Next;
            while (value != NULL && Plist_IsSkipped(d, value)) {
                DictionaryNode *skipped = value;
                value = value->Next;
                Dictionary_RemoveNode(d, &skipped);
            }
            if (value == NULL || value->Key == NULL)
                return 0;
            Dictionary_RemoveNode(d, &node);
        }
        next = value->Next;
        if (!Plist_ConvertValue(d, value, keyText))
            return 0;
        node = next;
    }
    return 1;
}

// A tree nobody watches, empty, with the options of a fresh root: what
// reading in place needs to end as the translation would.
static int Plist_CanReadInPlace(Dictionary *d) {
    void *context = NULL;
    DictionaryPrintFunction print = NULL;
    Dictionary_GetPrintCallback(d, &context, &print);
    return d->Parent == NULL && d->Nodes.Count == 0 && !Dictionary_IsWatched(d) && print == NULL &&
           d->CaseSensitive && d->AllowDuplicates;
}

// The XML shape in target becomes the typed shape; 0 leaves target to be
// cleared and read again by translation.
static int Plist_ConvertInPlace(Dictionary *target) {
    DictionaryNode *plistNode = NULL;
    if (!Dictionary_FindNode(target, "plist", NULL, &plistNode) ||
        !Dictionary_IsNodeType(target, plistNode, DICTIONARY_TYPE_DICTIONARY))
        return 0;
    Dictionary *element = NULL;
    Dictionary_GetNodeDictionary(target, plistNode, &element);
    DictionaryNode *top = NULL;
    for (DictionaryNode *node = element->Nodes.First; node != NULL; node = node->Next) {
        if (Plist_IsSkipped(element, node))
            continue;
        if (top != NULL || node->Key == NULL || !String_EqualsNoCase(node->Key, "dict"))
            return 0;
        top = node;
    }
    if (top != NULL) {
        if (!Plist_ConvertValue(element, top, NULL))
            return 0;
        Dictionary_MoveNode(target, NULL, element, top);
    }
    // Declarations, the plist element and the texts around them go.
    while (target->Nodes.Last != NULL && target->Nodes.Last != top) {
        DictionaryNode *last = target->Nodes.Last;
        Dictionary_RemoveNode(target, &last);
    }
    return 1;
}

static void Plist_Silent(void *context, const char *format, ...) {
    (void)context;
    (void)format;
}

int32_t Plist_LoadFile(Plist *plist, const char *path) {
    PLIST_CHECK(plist);
    CLASS_CHECK_POINTER(path);
    if (plist->Dictionary == NULL)
        return 0;
    int silent = 0;
    if (Plist_CanReadInPlace(plist->Dictionary)) {
        XML *xml = NULL;
        Xml_Create(&xml);
        Xml_SetDictionary(xml, plist->Dictionary);
        Xml_SetKeepBlanks(xml, 1);
        int read = Xml_LoadFile(xml, path);
        Xml_Delete(&xml);
        if (read && Plist_ConvertInPlace(plist->Dictionary)) {
            if (plist->Trace.Forced)
                Dictionary_Dump(plist->Dictionary);
            return 1;
        }
        Dictionary_Clear(plist->Dictionary);
        if (!read) {
            if (plist->Trace.Forced)
                Dictionary_Dump(plist->Dictionary);
            return 0;
        }
        // The file read once already said what the reader had to say.
        silent = 1;
    }
    Dictionary *root = NULL;
    Dictionary_Create(&root);
    XML *xml = NULL;
    Xml_Create(&xml);
    if (silent) {
        Xml_SetPrintCallback(xml, NULL, Plist_Silent);
        Dictionary_SetPrintCallback(root, NULL, Plist_Silent);
    }
    Xml_SetDictionary(xml, root);
    // Strings and keys are data: every blank of them is kept.
    Xml_SetKeepBlanks(xml, 1);
    int32_t result = 0;
    if (Xml_LoadFile(xml, path)) {
        Dictionary *element = NULL;
        int32_t type = 0;
        if (!Dictionary_GetType(root, "plist", &type) || type != DICTIONARY_TYPE_DICTIONARY ||
            !Dictionary_GetDictionary(root, "plist", &element)) {
            Plist_Print(plist, "Failed to find plist doctype [%s]", path);
        } else if (Plist_CheckTopLevel(plist, element)) {
            result = Plist_FromXml(plist, element, plist->Dictionary);
            if (!result)
                Plist_Print(plist, "Error while trying to parse plist");
        }
    }
    Xml_Delete(&xml);
    Dictionary_Delete(&root);
    if (plist->Trace.Forced)
        Dictionary_Dump(plist->Dictionary);
    return result;
}

// ---------------------------------------------------------------------------
// Typed shape to XML shape

// members: source is a dictionary, whose every node is written with its
// key (an empty key too); else the items of an array, written without.
static int Plist_ToXml(Plist *plist, Dictionary *source, Dictionary *target, int members) {
    DictionaryNode *node = NULL;
    for (Dictionary_GetFirstNode(source, &node); node != NULL; node = node->Next) {
        int32_t type = 0;
        Dictionary_GetNodeType(source, node, &type);
        const char *text = NULL;
        int32_t length = 0;
        Dictionary_GetNodeValue(source, node, &text, &length);
        if (text == NULL)
            text = "";
        const char *element = NULL;
        switch (type) {
            case DICTIONARY_TYPE_BOOLEAN:
            case DICTIONARY_TYPE_LIST:
            case DICTIONARY_TYPE_DICTIONARY:
            case DICTIONARY_TYPE_INT64:
            case DICTIONARY_TYPE_FLOAT64:
            case DICTIONARY_TYPE_STRING:
                break;
            default:
                Plist_Print(plist, "Unsupported data type encountered [%d]", type);
                return 0;
        }
        if (members)
            Dictionary_AddString(target, "key", node->Key != NULL ? node->Key : "", NULL);
        Dictionary *child = NULL;
        switch (type) {
            case DICTIONARY_TYPE_BOOLEAN: {
                int32_t flag = 0;
                Dictionary_GetNodeBoolean(source, node, &flag);
                Dictionary_AddDictionary(target, flag ? "true" : "false", NULL, NULL);
                break;
            }
            case DICTIONARY_TYPE_INT64:
                element = "integer";
                break;
            case DICTIONARY_TYPE_FLOAT64:
                element = "real";
                break;
            case DICTIONARY_TYPE_STRING:
                element = "string";
                break;
            case DICTIONARY_TYPE_LIST:
            case DICTIONARY_TYPE_DICTIONARY:
                Dictionary_AddDictionary(target, type == DICTIONARY_TYPE_LIST ? "array" : "dict",
                                         &child, NULL);
                Dictionary *members = NULL;
                if (Dictionary_GetNodeDictionary(source, node, &members) &&
                    !Plist_ToXml(plist, members, child, type == DICTIONARY_TYPE_DICTIONARY))
                    return 0;
                break;
        }
        if (element != NULL)
            Dictionary_AddString(target, element, text, NULL);
    }
    return 1;
}

int32_t Plist_SaveFile(Plist *plist, const char *path) {
    PLIST_CHECK(plist);
    CLASS_CHECK_POINTER(path);
    if (plist->Dictionary == NULL)
        return 0;
    Dictionary *root = NULL;
    Dictionary_Create(&root);
    Xml_AddDeclaration(root, NULL);
    Xml_AddPlistDoctype(root, NULL);
    Dictionary *element = NULL, *dict = NULL;
    Xml_SetElement(root, "plist", NULL, &element);
    Xml_SetVersionAttribute(element);
    Dictionary_AddDictionary(element, "dict", &dict, NULL);
    Dictionary *top = NULL;
    Dictionary_Unwrap(plist->Dictionary, &top);
    int32_t result = 1;
    if (top->ParentNode != NULL && top->Parent != NULL &&
        Dictionary_IsNodeType(top->Parent, top->ParentNode, DICTIONARY_TYPE_LIST)) {
        Plist_Print(plist, "Top level of a plist must be one dict [array]");
        result = 0;
    }
    if (result)
        result = Plist_ToXml(plist, top, dict, 1);
    if (result) {
        XML *xml = NULL;
        Xml_Create(&xml);
        Xml_SetCompact(xml, (int32_t)plist->Compact);
        Xml_SetDictionary(xml, root);
        result = Xml_SaveFile(xml, path);
        Xml_Delete(&xml);
    }
    Dictionary_Delete(&root);
    return result;
}

// ---------------------------------------------------------------------------
// Key paths

static int Plist_Find(Plist *plist, const char *keyPath, Dictionary **top, Dictionary **owner,
                      DictionaryNode **node) {
    *owner = NULL;
    *node = NULL;
    Dictionary_Unwrap(plist->Dictionary, top);
    return Dictionary_FindNodeByPath(*top, keyPath, owner, node) && *node != NULL;
}

int32_t Plist_GetString(Plist *plist, const char *keyPath, char *buffer, int32_t size) {
    PLIST_CHECK(plist);
    CLASS_CHECK_POINTER(keyPath);
    CLASS_CHECK_OUT(buffer);
    if (size > 0)
        buffer[0] = 0;
    if (plist->Dictionary == NULL)
        return 0;
    Dictionary *top = NULL, *owner = NULL;
    DictionaryNode *node = NULL;
    if (!Plist_Find(plist, keyPath, &top, &owner, &node))
        return 0;
    const char *text = NULL;
    int32_t length = 0;
    Dictionary_GetNodeValue(owner, node, &text, &length);
    if (text == NULL)
        return 0;
    String_Copy(buffer, text, size);
    return 1;
}

int32_t Plist_SetString(Plist *plist, const char *keyPath, const char *text) {
    PLIST_CHECK(plist);
    CLASS_CHECK_POINTER(keyPath);
    CLASS_CHECK_POINTER(text);
    if (plist->Dictionary == NULL)
        return 0;
    Dictionary *top = NULL, *owner = NULL;
    DictionaryNode *node = NULL;
    if (!Plist_Find(plist, keyPath, &top, &owner, &node))
        return Dictionary_SetString(top, keyPath, "%s", text);
    Dictionary_SetNodeType(owner, node, DICTIONARY_TYPE_STRING);
    return Dictionary_SetNodeValue(owner, node, text, (int32_t)strlen(text));
}

int32_t Plist_SetBoolean(Plist *plist, const char *keyPath, int32_t flag) {
    PLIST_CHECK(plist);
    CLASS_CHECK_POINTER(keyPath);
    if (plist->Dictionary == NULL)
        return 0;
    Dictionary *top = NULL, *owner = NULL;
    DictionaryNode *node = NULL;
    if (!Plist_Find(plist, keyPath, &top, &owner, &node))
        return Dictionary_SetBoolean(top, keyPath, flag);
    if (!Dictionary_IsNodeType(owner, node, DICTIONARY_TYPE_BOOLEAN))
        Dictionary_SetNodeType(owner, node, DICTIONARY_TYPE_BOOLEAN);
    return Dictionary_SetNodeBoolean(owner, node, flag);
}

int32_t Plist_SetInteger(Plist *plist, const char *keyPath, int64_t value) {
    PLIST_CHECK(plist);
    CLASS_CHECK_POINTER(keyPath);
    if (plist->Dictionary == NULL)
        return 0;
    Dictionary *top = NULL, *owner = NULL;
    DictionaryNode *node = NULL;
    if (!Plist_Find(plist, keyPath, &top, &owner, &node))
        return Dictionary_SetInt64(top, keyPath, value);
    char text[32];
    int32_t length = String_Print(text, sizeof text, "%lld", value);
    return Dictionary_SetNodeValue(owner, node, text, length);
}

int32_t Plist_SetReal(Plist *plist, const char *keyPath, double value) {
    PLIST_CHECK(plist);
    CLASS_CHECK_POINTER(keyPath);
    if (plist->Dictionary == NULL)
        return 0;
    // The short form when it reads back to the same number.
    char text[64];
    int32_t length = Plist_FormatReal(value, text, sizeof text);
    Dictionary *top = NULL, *owner = NULL;
    DictionaryNode *node = NULL;
    if (!Plist_Find(plist, keyPath, &top, &owner, &node)) {
        Dictionary_FindOrAddNode(top, keyPath, &node);
        Dictionary_SetNodeType(top, node, DICTIONARY_TYPE_FLOAT64);
        owner = top;
    }
    return Dictionary_SetNodeValue(owner, node, text, length);
}
