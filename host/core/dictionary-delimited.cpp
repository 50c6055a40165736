// dictionary-delimited.cpp - delimited text (cookie and header lists) into
// String nodes and back.
#include <string.h>

#include "core/dictionary-private.h"
#include "core/dictionary.h"
#include "core/text.h"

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
