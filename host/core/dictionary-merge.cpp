// dictionary-merge.cpp - copying and merging one tree into another: nodes
// are matched by key (bytes and all), unnamed ones by position.
#include "core/dictionary-private.h"
#include "core/dictionary.h"

// Brings one tree in line with another in two ways. Copying makes d mirror source: source nodes
// update or append their counterparts, then nodes that source lacks are removed. Merging removes
// no named members on its own account; it adds what d lacks, and flags decide whether existing
// values change. Both routes read a source node into a SourceNodeInfo, find or insert a
// destination node, hand over type and value, and recurse when both nodes have a child. Key in
// that record still points into the source node, so it is valid only as long as that node keeps
// its key.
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
    // The CaseSensitive setting of d, the Dictionary being searched, decides what counts as equal,
    // and the first match wins. If d ignores case, source keys Port and PORT land on one node and
    // the later copy stays.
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
        // A result other than 1 skips the node and its whole subtree. The loop step still advances
        // index, so positions keep counting skipped nodes.
        if (filter != NULL && filter(d, filterContext, source, n) != 1)
            continue;
        // An unnamed node pairs with the node after the previous counterpart, or with the same
        // index when there is none yet. Copying unnamed x, y, z over two unnamed nodes pairs x by
        // index 0 and y by Next; z finds no Next and is appended.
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
        // Child is tested after the type has been taken over, so the child the node has now
        // counts. The recursion is a full Dictionary_Copy, which also removes members the source
        // child lacks.
        if (n->Child != NULL && counterpart->Child != NULL)
            Dictionary_Copy(Dictionary_NodeChild(d, counterpart), Dictionary_NodeChild(source, n),
                            filterContext, filter);
    }
    return 1;
}

int32_t Dictionary_RemoveMissingNodes(Dictionary *d, Dictionary *source) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    int32_t index = (int32_t)d->Nodes.Count - 1;
    DictionaryNode *match = NULL;
    for (DictionaryNode *n = d->Nodes.Last; n != NULL; index--) {
        // Removal takes n out of the list, so its predecessor is fetched first. Walking backwards
        // also keeps index right for the nodes still to come.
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
    // The filter is not consulted here: a source node it rejected still counts as present, so its
    // counterpart in d stays as it was.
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
        Dictionary *targetChild = Dictionary_NodeChild(d, target);
        // Unless DICTIONARY_MERGE_LISTITEMS is set, a list is replaced, not extended: merging
        // unnamed 3 into 1, 2 gives 3, with the flag 1, 2, 3. This holds without
        // DICTIONARY_MERGE_OVERWRITE too.
        if (!(flags & DICTIONARY_MERGE_LISTITEMS) && Node_Type(target) == DICTIONARY_TYPE_LIST)
            Dictionary_EmptyNodes(targetChild);
        Dictionary_MergeNodes(targetChild, Dictionary_NodeChild(source, sourceNode), NULL, flags);
    }
    return 1;
}

int32_t Dictionary_MergeNodes(Dictionary *d, Dictionary *source, DictionaryNode *startNode,
                              int32_t flags) {
    DICT_CHECK(d);
    DICT_CHECK(source);
    // Merging a Dictionary into itself would append its unnamed nodes to the very list being
    // walked, and the walk would not end.
    if (d == source)
        return 1;
    for (DictionaryNode *n = startNode != NULL ? startNode : source->Nodes.First; n != NULL;
         n = n->Next)
        Dictionary_MergeNode(d, source, n, flags);
    return 1;
}

int32_t Dictionary_Merge(Dictionary *d, Dictionary *source, int32_t overwrite) {
    // Just the value 1 means overwrite; other nonzero values keep existing values.
    return Dictionary_MergeNodes(d, source, NULL, overwrite == 1 ? DICTIONARY_MERGE_OVERWRITE : 0);
}
