// docfields.cpp - see docfields.h.
#include "repository/docfields.h"

#include <string.h>

#include "core/errors.h"

// Reads members of parsed JSON documents with strict type, range and length checks, and reports
// the outcome of a validation. Lookups go through DocFields_FindMember, on which the typed readers
// build; strings and containers come back as pointers into the document, so they last no longer
// than it does, while DocFields_CopyString makes a copy. Output values are set to a default before
// anything can be refused, which lets callers pass a failed lookup's NULL object on to the next
// reader. The version and path checks look at plain text and touch no document.
int DocFields_GetObject(Dictionary *document, Dictionary **object) {
    CLASS_CHECK_OUT(object);
    *object = NULL;
    if (document == NULL)
        return 0;
    DictionaryNode *node = NULL;
    if (!Dictionary_GetFirstNode(document, &node) || node->Next != NULL || node->Key != NULL)
        return 0;
    if (!Dictionary_IsNodeType(document, node, DICTIONARY_TYPE_DICTIONARY))
        return 0;
    return Dictionary_GetNodeDictionary(document, node, object) && *object != NULL;
}

// Walks the members in order, so of two members with the same key the first one counts.
int DocFields_FindMember(Dictionary *object, const char *key, DictionaryNode **node) {
    CLASS_CHECK_OUT(node);
    *node = NULL;
    if (object == NULL || key == NULL)
        return 0;
    DictionaryNode *n = NULL;
    for (Dictionary_GetFirstNode(object, &n); n != NULL; n = n->Next) {
        if (n->Key != NULL && strcmp(n->Key, key) == 0) {
            *node = n;
            return 1;
        }
    }
    return 0;
}

static int DocFields_FindTyped(Dictionary *object, const char *key, int32_t type,
                               DictionaryNode **node) {
    // A member of the wrong type gives 0 but leaves node set, so callers go by the result and not
    // by the pointer.
    return DocFields_FindMember(object, key, node) && Dictionary_IsNodeType(object, *node, type);
}

int DocFields_GetString(Dictionary *object, const char *key, const char **text) {
    CLASS_CHECK_OUT(text);
    *text = NULL;
    DictionaryNode *node = NULL;
    if (!DocFields_FindTyped(object, key, DICTIONARY_TYPE_STRING, &node))
        return 0;
    *text = node->Value != NULL ? node->Value : "";
    return 1;
}

static int DocFields_GetContainer(Dictionary *object, const char *key, int32_t type,
                                  Dictionary **child) {
    CLASS_CHECK_OUT(child);
    *child = NULL;
    DictionaryNode *node = NULL;
    if (!DocFields_FindTyped(object, key, type, &node))
        return 0;
    return Dictionary_GetNodeDictionary(object, node, child) && *child != NULL;
}

int DocFields_GetList(Dictionary *object, const char *key, Dictionary **list) {
    return DocFields_GetContainer(object, key, DICTIONARY_TYPE_LIST, list);
}

int DocFields_GetObjectMember(Dictionary *object, const char *key, Dictionary **child) {
    return DocFields_GetContainer(object, key, DICTIONARY_TYPE_DICTIONARY, child);
}

// Works on the number's text instead of a converted value, so no digits are lost to floating
// point. "12" is read; "1.5" and "1e3" stop at a character that is no digit and give 0, with value
// left at the default.
int DocFields_GetWholeNumber(Dictionary *object, const char *key, int64_t defaultValue,
                             int64_t *value) {
    CLASS_CHECK_OUT(value);
    *value = defaultValue;
    DictionaryNode *node = NULL;
    if (!DocFields_FindMember(object, key, &node))
        return 1;
    int32_t type = 0;
    Dictionary_GetNodeType(object, node, &type);
    if ((type != DICTIONARY_TYPE_INT64 && type != DICTIONARY_TYPE_FLOAT64) || node->Value == NULL)
        return 0;
    const char *p = node->Value;
    int negative = *p == '-';
    if (negative)
        p++;
    if (*p < '0' || *p > '9')
        return 0;
    // Accumulated as a negative number, which has the larger range.
    int64_t result = 0;
    for (; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        int64_t digit = *p - '0';
        // Tests whether result * 10 - digit still fits. At -922337203685477580 a digit 8 passes
        // and gives exactly INT64_MIN, while a digit 9 is refused.
        if (result < (INT64_MIN + digit) / 10)
            return 0;
        result = result * 10 - digit;
    }
    if (!negative) {
        // 2^63 written without a minus sign has no positive 64-bit form.
        if (result == INT64_MIN)
            return 0;
        result = -result;
    }
    *value = result;
    return 1;
}

int DocFields_IsVersion(const char *text) {
    if (text == NULL)
        return 0;
    size_t length = strnlen(text, DOCFIELDS_VERSIONSIZE);
    if (length == 0 || length >= DOCFIELDS_VERSIONSIZE)
        return 0;
    if (strcmp(text, ".") == 0 || strcmp(text, "..") == 0)
        return 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        int ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
        if (!ok)
            return 0;
    }
    return 1;
}

static int DocFields_IsSeparator(char c) {
    return c == '/' || c == '\\';
}

int DocFields_IsRelativePath(const char *text, int allowDot) {
    if (text == NULL)
        return 0;
    size_t length = strnlen(text, DOCFIELDS_PATHSIZE);
    if (length == 0 || length >= DOCFIELDS_PATHSIZE)
        return 0;
    if (DocFields_IsSeparator(text[0]))
        return 0;
    if (((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
        text[1] == ':')
        return 0;
    size_t start = 0;
    // Runs on to the terminator, so the last component is checked like the others: "a/.." splits
    // into "a" and "..". Empty components, as in "a//b", pass.
    for (size_t i = 0; i <= length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (i < length && (c < 0x20 || c == 0x7F))
            return 0;
        if (i < length && !DocFields_IsSeparator((char)c))
            continue;
        size_t part = i - start;
        if (part == 2 && text[start] == '.' && text[start + 1] == '.')
            return 0;
        if (part == 1 && text[start] == '.' && !allowDot)
            return 0;
        start = i + 1;
    }
    return 1;
}

int DocFields_CopyString(Dictionary *object, const char *key, int32_t limit, char *buffer,
                         int32_t size) {
    CLASS_CHECK_POINTER(buffer);
    if (size < 1)
        return 0;
    buffer[0] = 0;
    const char *text = NULL;
    if (!DocFields_GetString(object, key, &text))
        return 0;
    // The smaller of the two limits less the terminator: limit 134 with a 20-byte buffer takes up
    // to 19 characters.
    int32_t room = (limit < size ? limit : size) - 1;
    if (room < 0)
        return 0;
    // Looks one character past the room, which tells a text that just fits from one too long
    // without reading the rest.
    size_t length = strnlen(text, (size_t)room + 1);
    if (length > (size_t)room)
        return 0;
    memcpy(buffer, text, length + 1);
    return 1;
}

int DocFields_Finish(const char *type, const void *owner, const char *reason, uint32_t *code,
                     uint32_t *codeEx) {
    CLASS_CHECK_OUT(code);
    CLASS_CHECK_OUT(codeEx);
    *codeEx = 0;
    if (reason == NULL) {
        *code = 0;
        return 1;
    }
    Debug_Printf("%s.%08X - invalid %s: %s\n", type, (uint32_t)(uintptr_t)owner, type, reason);
    *code = WEBGET_ERROR_INVALIDCONTENT;
    return 0;
}
