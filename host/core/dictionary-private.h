// dictionary-private.h - what the dictionary's own files share: the checks at
// the door of every operation, the type byte, key comparison and positions.
// Only host/core/dictionary*.cpp include it; everyone else goes through
// dictionary.h.
#ifndef HOST_CORE_DICTIONARY_PRIVATE_H
#define HOST_CORE_DICTIONARY_PRIVATE_H

#include <string.h>

#include "core/dictionary.h"

#define DICT_CHECK(d) CLASS_CHECK(d, DICTIONARY_MAGIC)
#define NODE_CHECK(n) Node_CheckAt((n), __FILE__, __LINE__)
#define OUT_CHECK(p) CLASS_CHECK_OUT(p)

// The class check's failures for a node, which has only its magic.
static inline void Node_CheckAt(const DictionaryNode *node, const char *file, int32_t line) {
    if (node == NULL)
        Class_FailNull(file, line);
    if (node->Magic != DICTIONARY_NODE_MAGIC)
        Class_FailMismatch(node, DICTIONARY_NODE_MAGIC, node->Magic, file, line);
}

// A finished child packed by Dictionary_PackChild: its members and the two
// options a Dictionary of its own would carry. It takes a member of the node
// pool, so packing needs no pool of its own.
typedef struct DictionaryPacked {
    DictionaryNodeList Nodes;
    uint8_t CaseSensitive;
    uint8_t AllowDuplicates;
} DictionaryPacked;
static_assert(sizeof(DictionaryPacked) <= sizeof(DictionaryNode), "a packed child is a node");

// Makes node's packed child a Dictionary again; d holds node.
Dictionary *Dictionary_UnpackChild(Dictionary *d, DictionaryNode *node);

// The child of node as a Dictionary (made one first when packed), NULL for
// none. d holds node.
static inline Dictionary *Dictionary_NodeChild(Dictionary *d, DictionaryNode *node) {
    return node->Packed ? Dictionary_UnpackChild(d, node) : node->Child;
}

// The member list of node's child, packed or not, NULL for none.
static inline DictionaryNodeList *Node_Members(DictionaryNode *node) {
    if (node->Child == NULL)
        return NULL;
    return node->Packed ? &((DictionaryPacked *)(void *)node->Child)->Nodes : &node->Child->Nodes;
}

// The plain type; bit 7 of the byte marks a true Boolean.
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

// Exactly length bytes: keys and values may hold NUL bytes.
static inline int Bytes_Equal(const char *a, const char *b, uint32_t length, int caseSensitive) {
    if (caseSensitive)
        return length == 0 || memcmp(a, b, length) == 0;
    for (uint32_t i = 0; i < length; i++)
        if (Ascii_Lower(a[i]) != Ascii_Lower(b[i]))
            return 0;
    return 1;
}

static inline int Node_KeyEquals(const Dictionary *d, const DictionaryNode *node, const char *key,
                                 uint32_t keyLength) {
    if (node->Key == NULL || node->KeyLength != keyLength)
        return 0;
    return Bytes_Equal(node->Key, key, keyLength, d->CaseSensitive);
}

static inline int32_t Dictionary_IndexOf(const Dictionary *d, const DictionaryNode *node) {
    int32_t index = 0;
    for (const DictionaryNode *n = d->Nodes.First; n != NULL && n != node; n = n->Next) index++;
    return index;
}

// Removes every node of a child, last first; each removal reports.
static inline void Dictionary_EmptyNodes(Dictionary *d) {
    while (d->Nodes.Last != NULL) {
        DictionaryNode *last = d->Nodes.Last;
        Dictionary_RemoveNode(d, &last);
    }
}

#endif  // HOST_CORE_DICTIONARY_PRIVATE_H
