/* plugin_abi.c - a plug-in's view of the Dictionary: C only, every call
 * through the operation table the Dictionary carries. */
#include <stddef.h>
#include <string.h>

#include "core/dictionary-interface.h"

/* The slot order is the ABI. */
_Static_assert(offsetof(DictionaryInterface, GetParent) == 0 * sizeof(void *), "slot 0");
_Static_assert(offsetof(DictionaryInterface, GetNodeValue) == 57 * sizeof(void *), "slot 57");
_Static_assert(offsetof(DictionaryInterface, GetValueCallback) == 102 * sizeof(void *), "slot 102");
_Static_assert(sizeof(DictionaryInterface) == DICTIONARY_INTERFACE_SLOTS * sizeof(void *),
               "103 slots");

/* Builds {"x":[1,"s",true]} as the one unnamed node of root and reads it
 * back; 1 when every call answered as expected. */
int PluginAbi_Build(Dictionary *root) {
    Dictionary *object = NULL, *list = NULL, *found = NULL;
    DictionaryNode *node = NULL, *parentNode = NULL;
    const char *text = NULL;
    int32_t length = 0, value = 0, count = 0;
    if (!root->Interface.AddDictionary(root, NULL, &object, NULL) || object == NULL)
        return 0;
    if (!object->Interface.AddList(object, "x", &list, NULL) || list == NULL)
        return 0;
    if (!list->Interface.AddInt32(list, NULL, 1, NULL) ||
        !list->Interface.AddString(list, NULL, "s", NULL) ||
        !list->Interface.AddBoolean(list, NULL, 1, &node))
        return 0;
    if (!list->Interface.GetNodeBoolean(list, node, &value) || value != 1)
        return 0;
    if (!list->Interface.GetNodeAt(list, 1, NULL, &node) ||
        !list->Interface.GetNodeValue(list, node, &text, &length) || length != 1 ||
        memcmp(text, "s", 1) != 0)
        return 0;
    if (!list->Interface.GetParent(list, &found, &parentNode) || found != object)
        return 0;
    if (!object->Interface.GetList(object, "x", &found) || found != list)
        return 0;
    if (!list->Interface.GetCount(list, &count) || count != 3)
        return 0;
    return 1;
}
