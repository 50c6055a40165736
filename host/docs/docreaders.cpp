// docreaders.cpp - string members of JSON texts and property lists
// (docreaders.h).
#include "docs/docreaders.h"

#include "core/dictionary-interface.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "docs/json.h"
#include "docs/plist.h"

// A string member of the document's top-level object (the one unnamed
// node a load appends); a top level of any other kind has no members.
static int32_t DocReaders_GetString(Dictionary *root, const char *key, char *out, int32_t size) {
    Dictionary *top = NULL;
    int32_t type = 0;
    return Dictionary_Unwrap(root, &top) && top != root && !Dictionary_IsList(top) &&
           Dictionary_GetType(top, key, &type) && type == DICTIONARY_TYPE_STRING &&
           Dictionary_GetString(top, key, out, size);
}

int32_t DocReaders_GetJsonString(const char *text, int32_t length, const char *key, char *out,
                                 int32_t size) {
    if (size > 0)
        out[0] = 0;
    JSON *json = NULL;
    Dictionary *root = NULL;
    Json_Create(&json);
    Dictionary_Create(&root);
    Json_SetDictionary(json, root);
    int32_t answer =
        Json_ParseBuffer(json, text, length) && DocReaders_GetString(root, key, out, size);
    Json_Delete(&json);
    Dictionary_Delete(&root);
    return answer;
}

int32_t DocReaders_GetPlistString(const char *path, const char *key, char *out, int32_t size) {
    if (size > 0)
        out[0] = 0;
    Plist *plist = NULL;
    Dictionary *root = NULL;
    Plist_Create(&plist);
    Dictionary_Create(&root);
    Plist_SetDictionary(plist, root);
    int32_t answer = Plist_LoadFile(plist, path) && DocReaders_GetString(root, key, out, size);
    Plist_Delete(&plist);
    Dictionary_Delete(&root);
    return answer;
}
