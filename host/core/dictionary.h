// dictionary.h - the value tree: an ordered list of typed nodes, where a List
// or Dictionary node owns a child Dictionary.
//
// Owner: a root made by Dictionary_Create belongs to its creator and is freed
// by Dictionary_Delete (at once, whatever the reference count). Child
// Dictionaries belong to their node and are never deleted by callers.
// Memory: every node, child and text of a tree comes from the root's three
// pools; a root that keeps the string pool frees texts only when cleared, and
// a cleared root keeps up to 64 KiB of each pool for its next tree. Node and
// child pools record no owner per member unless memory tracking is on.
// Threads: one thread at a time per tree; no locks. Callbacks run inside the
// changing call, on its thread. A getter that hands out a child a reader
// packed changes the tree's memory too, so reads count as changes here.
//
// Scalars are held as text. Keys are at most 119 bytes (longer ones are cut
// and logged). Paths separate keys with '.' or '\' and select list items with
// [n], [key=value], [next] and [last-child].
#ifndef HOST_CORE_DICTIONARY_H
#define HOST_CORE_DICTIONARY_H

#include <stdarg.h>
#include <stdint.h>

#include "core/dictionary-interface.h"
#include "core/core.h"
#include "core/pool.h"

#define DICTIONARY_MAGIC 0xc1d1faa9u
#define DICTIONARY_NODE_MAGIC 0x4139ca17u
#define DICTIONARY_STRINGBLOCKSIZE 20480
#define DICTIONARY_POOLCHUNKCOUNT 10
#define DICTIONARY_MAXPATH 4096

// Nodes and node lists carry only a magic, not a class header: a parsed
// document holds millions of them.
struct DictionaryNode {
    uint32_t Magic;      // the type check of every node operation
    uint32_t KeyLength;  // at most DICTIONARY_MAXKEYLENGTH
    uint32_t ValueLength;
    uint8_t Type;    // low 7 bits: type; bit 7: a true Boolean
    uint8_t Packed;  // 1: Child holds a packed member list, not yet a Dictionary
    char *Key;       // NUL-terminated, NULL for an unnamed node
    char *Value;     // NUL-terminated, NULL when empty
    // Of a List or Dictionary node. Read it through Dictionary_GetNodeDictionary
    // (or another getter): a finished child a reader packed becomes a Dictionary
    // only when asked for.
    Dictionary *Child;
    DictionaryNode *Next;
    DictionaryNode *Prev;
};

struct DictionaryNodeList {
    uint32_t Magic;  // the node magic
    uint32_t Count;
    DictionaryNode *First;
    DictionaryNode *Last;
};

struct Dictionary {
    ClassHeader Header;
    DictionaryInterface Interface;  // own copy; plug-ins call through it
    TraceContext Trace;
    uint32_t CaseSensitive;
    uint32_t AllowDuplicates;
    uint32_t UseStringPool;
    Pool *DictionaryPool;
    Pool *NodePool;
    Pool *StringPool;
    Dictionary *Parent;          // NULL for a root
    DictionaryNode *ParentNode;  // the container node owning this Dictionary
    DictionaryNodeList Nodes;
    void *RemoveContext;
    DictionaryRemoveCallback RemoveCallback;
    void *KeyContext;
    DictionaryKeyCallback KeyCallback;
    void *ValueContext;
    DictionaryValueCallback ValueCallback;
    void *PrintContext;  // print function given to Dictionary_SetPrintCallback
    DictionaryPrintFunction PrintFunction;
};

extern const DictionaryInterface DictionaryOperations;

// Names printed by traces and dumps; an unknown code prints "Unknown".
const char *Dictionary_GetTypeName(int32_t type);

int32_t Dictionary_Create(Dictionary **dictionary);
int32_t Dictionary_Delete(Dictionary **dictionary);

// Node primitives and typed accessors.
int32_t Dictionary_GetParent(Dictionary *d, Dictionary **parent, DictionaryNode **parentNode);
// 1 when d holds the items of a List node (keyed by position), 0 for the
// members of a Dictionary node and for a root.
int32_t Dictionary_IsList(Dictionary *d);
int32_t Dictionary_AddNode(Dictionary *d, const char *key, DictionaryNode **node);
int32_t Dictionary_AddNull(Dictionary *d, const char *key, DictionaryNode **node);
int32_t Dictionary_AddString(Dictionary *d, const char *key, const char *text,
                             DictionaryNode **node);
int32_t Dictionary_AddInt32(Dictionary *d, const char *key, int32_t value, DictionaryNode **node);
int32_t Dictionary_AddInt64(Dictionary *d, const char *key, int64_t value, DictionaryNode **node);
int32_t Dictionary_AddFloat64(Dictionary *d, const char *key, double value, DictionaryNode **node);
int32_t Dictionary_AddBoolean(Dictionary *d, const char *key, int32_t value, DictionaryNode **node);
int32_t Dictionary_AddList(Dictionary *d, const char *key, Dictionary **child,
                           DictionaryNode **node);
int32_t Dictionary_AddDictionary(Dictionary *d, const char *key, Dictionary **child,
                                 DictionaryNode **node);
int32_t Dictionary_AppendNode(Dictionary *d, const char *key, DictionaryNode **node);
int32_t Dictionary_InsertNodeAfter(Dictionary *d, DictionaryNode *afterNode, const char *key,
                                   DictionaryNode **node);
int32_t Dictionary_RemoveNode(Dictionary *d, DictionaryNode **node);

// Delimited text (cookie and header lists). FormatDelimited returns 0 when
// the text was cut to the buffer.
int32_t Dictionary_ParseDelimited(Dictionary *d, const char *text, int32_t length, char assignChar,
                                  char separatorChar);
int32_t Dictionary_FormatDelimited(Dictionary *d, char *buffer, int32_t size, char assignChar,
                                   char separatorChar);

int32_t Dictionary_HasKey(Dictionary *d, const char *key);
int32_t Dictionary_EnsureNodeAt(Dictionary *d, int32_t index, DictionaryNode **node);
int32_t Dictionary_SetListAt(Dictionary *d, int32_t index, DictionaryNode **node,
                             Dictionary **child);
int32_t Dictionary_SetDictionaryAt(Dictionary *d, int32_t index, DictionaryNode **node,
                                   Dictionary **child);
int32_t Dictionary_FindOrAddNode(Dictionary *d, const char *key, DictionaryNode **node);
int32_t Dictionary_SetList(Dictionary *d, const char *key, DictionaryNode **node,
                           Dictionary **child);
int32_t Dictionary_SetDictionary(Dictionary *d, const char *key, DictionaryNode **node,
                                 Dictionary **child);

int32_t Dictionary_GetType(Dictionary *d, const char *key, int32_t *type);
int32_t Dictionary_SetString(Dictionary *d, const char *key, const char *format, ...);
int32_t Dictionary_GetString(Dictionary *d, const char *key, char *buffer, int32_t size);
int32_t Dictionary_SetStringV(Dictionary *d, const char *key, const char *format,
                              va_list arguments);
int32_t Dictionary_GetStringPtr(Dictionary *d, const char *key, const char **text);
int32_t Dictionary_GetValue(Dictionary *d, const char *key, const char **text, int32_t *length);
int32_t Dictionary_SetInt32(Dictionary *d, const char *key, int32_t value);
int32_t Dictionary_GetInt32(Dictionary *d, const char *key, int32_t *value);
int32_t Dictionary_SetInt64(Dictionary *d, const char *key, int64_t value);
int32_t Dictionary_GetInt64(Dictionary *d, const char *key, int64_t *value);
int32_t Dictionary_SetFloat64(Dictionary *d, const char *key, double value);
int32_t Dictionary_GetFloat64(Dictionary *d, const char *key, double *value);
int32_t Dictionary_SetBoolean(Dictionary *d, const char *key, int32_t value);
int32_t Dictionary_GetBoolean(Dictionary *d, const char *key, int32_t *value);
int32_t Dictionary_GetListAt(Dictionary *d, int32_t index, Dictionary **child);
int32_t Dictionary_GetDictionaryAt(Dictionary *d, int32_t index, Dictionary **child);
int32_t Dictionary_GetList(Dictionary *d, const char *key, Dictionary **child);
int32_t Dictionary_GetDictionary(Dictionary *d, const char *key, Dictionary **child);
int32_t Dictionary_RemoveKey(Dictionary *d, const char *key);

int32_t Dictionary_GetNodePath(Dictionary *d, DictionaryNode *node, Dictionary *ancestor,
                               char *buffer, int32_t size);
int32_t Dictionary_IsNodeContainer(Dictionary *d, DictionaryNode *node);
int32_t Dictionary_IsNodeNull(Dictionary *d, DictionaryNode *node);
int32_t Dictionary_GetNodeIndex(Dictionary *d, DictionaryNode *node, int32_t *index);
int32_t Dictionary_SetNodeType(Dictionary *d, DictionaryNode *node, int32_t type);
int32_t Dictionary_GetNodeType(Dictionary *d, DictionaryNode *node, int32_t *type);
int32_t Dictionary_IsNodeType(Dictionary *d, DictionaryNode *node, int32_t type);
int32_t Dictionary_SetNodeKey(Dictionary *d, DictionaryNode *node, const char *key);
int32_t Dictionary_SetNodeKeyLength(Dictionary *d, DictionaryNode *node, const char *key,
                                    int32_t length);
int32_t Dictionary_GetNodeKey(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size);
int32_t Dictionary_GetNodeKeyPtr(Dictionary *d, DictionaryNode *node, const char **key);
int32_t Dictionary_SetNodeString(Dictionary *d, DictionaryNode *node, const char *format, ...);
int32_t Dictionary_SetNodeStringV(Dictionary *d, DictionaryNode *node, const char *format,
                                  va_list arguments);
int32_t Dictionary_GetNodeString(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size);
int32_t Dictionary_GetNodeStringPtr(Dictionary *d, DictionaryNode *node, const char **text);
int32_t Dictionary_SetNodeValue(Dictionary *d, DictionaryNode *node, const char *data,
                                int32_t length);
int32_t Dictionary_GetNodeValue(Dictionary *d, DictionaryNode *node, const char **text,
                                int32_t *length);
int32_t Dictionary_SetNodeFloat64(Dictionary *d, DictionaryNode *node, double value);
int32_t Dictionary_GetNodeFloat64(Dictionary *d, DictionaryNode *node, double *value);
int32_t Dictionary_SetNodeInt32(Dictionary *d, DictionaryNode *node, int32_t value);
int32_t Dictionary_GetNodeInt32(Dictionary *d, DictionaryNode *node, int32_t *value);
int32_t Dictionary_SetNodeInt64(Dictionary *d, DictionaryNode *node, int64_t value);
int32_t Dictionary_GetNodeInt64(Dictionary *d, DictionaryNode *node, int64_t *value);
int32_t Dictionary_SetNodeBoolean(Dictionary *d, DictionaryNode *node, int32_t value);
int32_t Dictionary_GetNodeBoolean(Dictionary *d, DictionaryNode *node, int32_t *value);
int32_t Dictionary_SetNodeNull(Dictionary *d, DictionaryNode *node);
int32_t Dictionary_GetNodeDictionary(Dictionary *d, DictionaryNode *node, Dictionary **child);

int32_t Dictionary_FindNodeByPath(Dictionary *d, const char *path, Dictionary **owner,
                                  DictionaryNode **node);
int32_t Dictionary_FindNode(Dictionary *d, const char *key, DictionaryNode *startNode,
                            DictionaryNode **node);
// Equal length and equal bytes of the value text.
int32_t Dictionary_FindNodeByValue(Dictionary *d, const char *value, int32_t length,
                                   DictionaryNode *startNode, DictionaryNode **node);
int32_t Dictionary_GetNodeAt(Dictionary *d, int32_t index, DictionaryNode *fromNode,
                             DictionaryNode **node);
int32_t Dictionary_GetNextNode(Dictionary *d, DictionaryNode *node, DictionaryNode **next);
int32_t Dictionary_GetPrevNode(Dictionary *d, DictionaryNode *node, DictionaryNode **previous);
int32_t Dictionary_GetFirstNode(Dictionary *d, DictionaryNode **node);
int32_t Dictionary_GetLastNode(Dictionary *d, DictionaryNode **node);
int32_t Dictionary_GetCount(Dictionary *d, int32_t *count);

int32_t Dictionary_Print(Dictionary *d, const char *format, ...);
int32_t Dictionary_PrintLevel(Dictionary *d, int32_t level, const char *format, ...);
int32_t Dictionary_SetPrintCallback(Dictionary *d, void *context, DictionaryPrintFunction function);
int32_t Dictionary_GetPrintCallback(Dictionary *d, void **context,
                                    DictionaryPrintFunction *function);

// Tree operations; the Dictionary argument is the destination.
int32_t Dictionary_Copy(Dictionary *d, Dictionary *source, void *filterContext,
                        DictionaryCopyFilter filter);
int32_t Dictionary_CopyNodes(Dictionary *d, Dictionary *source, DictionaryNode *startNode,
                             void *filterContext, DictionaryCopyFilter filter);
int32_t Dictionary_RemoveMissingNodes(Dictionary *d, Dictionary *source);
int32_t Dictionary_Merge(Dictionary *d, Dictionary *source, int32_t overwrite);
int32_t Dictionary_MergeNodes(Dictionary *d, Dictionary *source, DictionaryNode *startNode,
                              int32_t flags);
int32_t Dictionary_MergeNode(Dictionary *d, Dictionary *source, DictionaryNode *sourceNode,
                             int32_t flags);
int32_t Dictionary_Unwrap(Dictionary *d, Dictionary **root);
int32_t Dictionary_Clear(Dictionary *d);

// For readers that build a document in place, in a tree nobody watches:
// neither reports anything. MoveNode takes a node with its subtree out of
// source and puts it after afterNode (NULL: first) of d, a Dictionary of
// the same tree; 0 for Dictionaries of different trees or a node that holds
// d. SetContainerType turns a List node into a Dictionary node or back,
// keeping its child and members; 0 for any other node or type.
int32_t Dictionary_MoveNode(Dictionary *d, DictionaryNode *afterNode, Dictionary *source,
                            DictionaryNode *node);
int32_t Dictionary_SetContainerType(Dictionary *d, DictionaryNode *node, int32_t type);
// For readers that build a document in place: gives back the Dictionary of a
// finished child and keeps its members in a small packed list; any getter
// that hands the child out makes it a Dictionary again, with the same nodes.
// The caller must hold the only pointer to the child. 0 (and nothing
// changes) when node's child is not a Dictionary whose containers are all
// packed, or has callbacks or a print function of its own.
int32_t Dictionary_PackChild(Dictionary *d, DictionaryNode *node);
// The first member of a container node, packed or not, without making its
// child a Dictionary: for walks that only read. 0 for no member.
int32_t Dictionary_GetFirstMember(Dictionary *d, DictionaryNode *node, DictionaryNode **first);
int32_t Dictionary_Dump(Dictionary *d);

int32_t Dictionary_SetCaseSensitive(Dictionary *d, int32_t flag);
int32_t Dictionary_GetCaseSensitive(Dictionary *d, int32_t *flag);
int32_t Dictionary_SetAllowDuplicates(Dictionary *d, int32_t flag);
int32_t Dictionary_GetAllowDuplicates(Dictionary *d, int32_t *flag);
int32_t Dictionary_SetUseStringPool(Dictionary *d, int32_t flag);
int32_t Dictionary_GetUseStringPool(Dictionary *d, int32_t *flag);
int32_t Dictionary_SetPoolChunkCount(Dictionary *d, int32_t count);

int32_t Dictionary_SetRemoveCallback(Dictionary *d, void *context,
                                     DictionaryRemoveCallback function);
int32_t Dictionary_GetRemoveCallback(Dictionary *d, void **context,
                                     DictionaryRemoveCallback *function);
int32_t Dictionary_SetKeyCallback(Dictionary *d, void *context, DictionaryKeyCallback function);
int32_t Dictionary_GetKeyCallback(Dictionary *d, void **context, DictionaryKeyCallback *function);
int32_t Dictionary_SetValueCallback(Dictionary *d, void *context, DictionaryValueCallback function);
int32_t Dictionary_GetValueCallback(Dictionary *d, void **context,
                                    DictionaryValueCallback *function);
// 1 when d itself hears of changes: a remove, key or value callback is set
// (its parents are not asked).
int Dictionary_IsWatched(const Dictionary *d);

// Path texts only: the part after the last '.', '[' or '\' ("a.b[2]" gives
// "[2]"), and the path cut there (1 when a non-empty parent remains).
int32_t Dictionary_GetPathLeaf(const char *path, char *buffer, int32_t size);
int32_t Dictionary_GetPathParent(const char *path, char *buffer, int32_t size);
int32_t Dictionary_CreatePath(Dictionary *d, const char *path, Dictionary **result);

#endif  // HOST_CORE_DICTIONARY_H
