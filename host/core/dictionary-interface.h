/* dictionary-interface.h - the operation table every Dictionary carries.
 *
 * Plug-in libraries are handed Dictionaries and no functions: they reach
 * every operation through dict->Interface. The slot order is an ABI; a new
 * operation goes at the end, never in between. This header is plain C so a
 * plug-in written in C compiles against it unchanged.
 *
 * A C translation unit sees only the public prefix of a Dictionary (its class
 * header and the table); it never allocates, copies or frees one itself.
 * Operations return 1 for success and 0 for "not found" or "wrong type";
 * results go through out-parameters. */
#ifndef HOST_CORE_DICTIONARY_INTERFACE_H
#define HOST_CORE_DICTIONARY_INTERFACE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dictionary Dictionary;
typedef struct DictionaryNode DictionaryNode;

/* Node types; a true Boolean has the type byte DICTIONARY_TYPE_BOOLEAN|0x80. */
enum {
    DICTIONARY_TYPE_UNKNOWN = 0,
    DICTIONARY_TYPE_NULL = 1,
    DICTIONARY_TYPE_BOOLEAN = 2,
    DICTIONARY_TYPE_INT64 = 3,
    DICTIONARY_TYPE_FLOAT64 = 4,
    DICTIONARY_TYPE_STRING = 5,
    DICTIONARY_TYPE_LIST = 6,
    DICTIONARY_TYPE_DICTIONARY = 7,
    DICTIONARY_TYPE_COUNT = 8
};
#define DICTIONARY_TYPE_BOOLEANTRUE 0x80
#define DICTIONARY_MAXKEYLENGTH 119

/* Merge flags. */
#define DICTIONARY_MERGE_OVERWRITE 1   /* found nodes take the source value */
#define DICTIONARY_MERGE_INSERTFRONT 2 /* new nodes go to the front */
#define DICTIONARY_MERGE_LISTITEMS 4   /* Lists keep their items and gain the source's */

typedef void (*DictionaryRemoveCallback)(Dictionary *dictionary, DictionaryNode *node,
                                         void *context, const char *path);
typedef void (*DictionaryKeyCallback)(Dictionary *dictionary, DictionaryNode *node, void *context,
                                      const char *path, const char *oldKey);
typedef void (*DictionaryValueCallback)(Dictionary *dictionary, DictionaryNode *node, void *context,
                                        const char *path, const char *oldValue,
                                        int32_t oldValueLength);
/* Receives each finished trace line as a format and its arguments. */
typedef void (*DictionaryPrintFunction)(void *context, const char *format, ...);
/* Returns 1 for a source node that is to be copied. */
typedef int32_t (*DictionaryCopyFilter)(Dictionary *destination, void *filterContext,
                                        Dictionary *source, DictionaryNode *sourceNode);

typedef struct DictionaryInterface {
    /* 0 */
    int32_t (*GetParent)(Dictionary *d, Dictionary **parent, DictionaryNode **parentNode);
    /* 1-9: adders by key */
    int32_t (*AddNode)(Dictionary *d, const char *key, DictionaryNode **node);
    int32_t (*AddNull)(Dictionary *d, const char *key, DictionaryNode **node);
    int32_t (*AddString)(Dictionary *d, const char *key, const char *text, DictionaryNode **node);
    int32_t (*AddInt32)(Dictionary *d, const char *key, int32_t value, DictionaryNode **node);
    int32_t (*AddInt64)(Dictionary *d, const char *key, int64_t value, DictionaryNode **node);
    int32_t (*AddFloat64)(Dictionary *d, const char *key, double value, DictionaryNode **node);
    int32_t (*AddBoolean)(Dictionary *d, const char *key, int32_t value, DictionaryNode **node);
    int32_t (*AddList)(Dictionary *d, const char *key, Dictionary **child, DictionaryNode **node);
    int32_t (*AddDictionary)(Dictionary *d, const char *key, Dictionary **child,
                             DictionaryNode **node);
    /* 10-12 */
    int32_t (*AppendNode)(Dictionary *d, const char *key, DictionaryNode **node);
    int32_t (*InsertNodeAfter)(Dictionary *d, DictionaryNode *afterNode, const char *key,
                               DictionaryNode **node);
    int32_t (*RemoveNode)(Dictionary *d, DictionaryNode **node);
    /* 13-14 */
    int32_t (*ParseDelimited)(Dictionary *d, const char *text, int32_t length, char assignChar,
                              char separatorChar);
    int32_t (*FormatDelimited)(Dictionary *d, char *buffer, int32_t size, char assignChar,
                               char separatorChar);
    /* 15-18 */
    int32_t (*HasKey)(Dictionary *d, const char *key);
    int32_t (*EnsureNodeAt)(Dictionary *d, int32_t index, DictionaryNode **node);
    int32_t (*SetListAt)(Dictionary *d, int32_t index, DictionaryNode **node, Dictionary **child);
    int32_t (*SetDictionaryAt)(Dictionary *d, int32_t index, DictionaryNode **node,
                               Dictionary **child);
    /* 19-21 */
    int32_t (*FindOrAddNode)(Dictionary *d, const char *key, DictionaryNode **node);
    int32_t (*SetList)(Dictionary *d, const char *key, DictionaryNode **node, Dictionary **child);
    int32_t (*SetDictionary)(Dictionary *d, const char *key, DictionaryNode **node,
                             Dictionary **child);
    /* 22-39: by key */
    int32_t (*GetType)(Dictionary *d, const char *key, int32_t *type);
    int32_t (*SetString)(Dictionary *d, const char *key, const char *format, ...);
    int32_t (*GetString)(Dictionary *d, const char *key, char *buffer, int32_t size);
    int32_t (*SetStringV)(Dictionary *d, const char *key, const char *format, va_list arguments);
    int32_t (*GetStringPtr)(Dictionary *d, const char *key, const char **text);
    int32_t (*GetValue)(Dictionary *d, const char *key, const char **text, int32_t *length);
    int32_t (*SetInt32)(Dictionary *d, const char *key, int32_t value);
    int32_t (*GetInt32)(Dictionary *d, const char *key, int32_t *value);
    int32_t (*SetInt64)(Dictionary *d, const char *key, int64_t value);
    int32_t (*GetInt64)(Dictionary *d, const char *key, int64_t *value);
    int32_t (*SetFloat64)(Dictionary *d, const char *key, double value);
    int32_t (*GetFloat64)(Dictionary *d, const char *key, double *value);
    int32_t (*SetBoolean)(Dictionary *d, const char *key, int32_t value);
    int32_t (*GetBoolean)(Dictionary *d, const char *key, int32_t *value);
    int32_t (*GetListAt)(Dictionary *d, int32_t index, Dictionary **child);
    int32_t (*GetDictionaryAt)(Dictionary *d, int32_t index, Dictionary **child);
    int32_t (*GetList)(Dictionary *d, const char *key, Dictionary **child);
    int32_t (*GetDictionary)(Dictionary *d, const char *key, Dictionary **child);
    /* 40 */
    int32_t (*RemoveKey)(Dictionary *d, const char *key);
    /* 41-44 */
    int32_t (*GetNodePath)(Dictionary *d, DictionaryNode *node, Dictionary *ancestor, char *buffer,
                           int32_t size);
    int32_t (*IsNodeContainer)(Dictionary *d, DictionaryNode *node);
    int32_t (*IsNodeNull)(Dictionary *d, DictionaryNode *node);
    int32_t (*GetNodeIndex)(Dictionary *d, DictionaryNode *node, int32_t *index);
    /* 45-47 */
    int32_t (*SetNodeType)(Dictionary *d, DictionaryNode *node, int32_t type);
    int32_t (*GetNodeType)(Dictionary *d, DictionaryNode *node, int32_t *type);
    int32_t (*IsNodeType)(Dictionary *d, DictionaryNode *node, int32_t type);
    /* 48-51 */
    int32_t (*SetNodeKey)(Dictionary *d, DictionaryNode *node, const char *key);
    int32_t (*SetNodeKeyLength)(Dictionary *d, DictionaryNode *node, const char *key,
                                int32_t length);
    int32_t (*GetNodeKey)(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size);
    int32_t (*GetNodeKeyPtr)(Dictionary *d, DictionaryNode *node, const char **key);
    /* 52-57 */
    int32_t (*SetNodeString)(Dictionary *d, DictionaryNode *node, const char *format, ...);
    int32_t (*SetNodeStringV)(Dictionary *d, DictionaryNode *node, const char *format,
                              va_list arguments);
    int32_t (*GetNodeString)(Dictionary *d, DictionaryNode *node, char *buffer, int32_t size);
    int32_t (*GetNodeStringPtr)(Dictionary *d, DictionaryNode *node, const char **text);
    int32_t (*SetNodeValue)(Dictionary *d, DictionaryNode *node, const char *data, int32_t length);
    int32_t (*GetNodeValue)(Dictionary *d, DictionaryNode *node, const char **text,
                            int32_t *length);
    /* 58-66 */
    int32_t (*SetNodeFloat64)(Dictionary *d, DictionaryNode *node, double value);
    int32_t (*GetNodeFloat64)(Dictionary *d, DictionaryNode *node, double *value);
    int32_t (*SetNodeInt32)(Dictionary *d, DictionaryNode *node, int32_t value);
    int32_t (*GetNodeInt32)(Dictionary *d, DictionaryNode *node, int32_t *value);
    int32_t (*SetNodeInt64)(Dictionary *d, DictionaryNode *node, int64_t value);
    int32_t (*GetNodeInt64)(Dictionary *d, DictionaryNode *node, int64_t *value);
    int32_t (*SetNodeBoolean)(Dictionary *d, DictionaryNode *node, int32_t value);
    int32_t (*GetNodeBoolean)(Dictionary *d, DictionaryNode *node, int32_t *value);
    int32_t (*SetNodeNull)(Dictionary *d, DictionaryNode *node);
    /* 67 */
    int32_t (*GetNodeDictionary)(Dictionary *d, DictionaryNode *node, Dictionary **child);
    /* 68-71 */
    int32_t (*FindNodeByPath)(Dictionary *d, const char *path, Dictionary **owner,
                              DictionaryNode **node);
    int32_t (*FindNode)(Dictionary *d, const char *key, DictionaryNode *startNode,
                        DictionaryNode **node);
    int32_t (*FindNodeByValue)(Dictionary *d, const char *value, int32_t length,
                               DictionaryNode *startNode, DictionaryNode **node);
    int32_t (*GetNodeAt)(Dictionary *d, int32_t index, DictionaryNode *fromNode,
                         DictionaryNode **node);
    /* 72-76 */
    int32_t (*GetNextNode)(Dictionary *d, DictionaryNode *node, DictionaryNode **next);
    int32_t (*GetPrevNode)(Dictionary *d, DictionaryNode *node, DictionaryNode **previous);
    int32_t (*GetFirstNode)(Dictionary *d, DictionaryNode **node);
    int32_t (*GetLastNode)(Dictionary *d, DictionaryNode **node);
    int32_t (*GetCount)(Dictionary *d, int32_t *count);
    /* 77-80 */
    int32_t (*Print)(Dictionary *d, const char *format, ...);
    int32_t (*PrintLevel)(Dictionary *d, int32_t level, const char *format, ...);
    int32_t (*SetPrintCallback)(Dictionary *d, void *context, DictionaryPrintFunction function);
    int32_t (*GetPrintCallback)(Dictionary *d, void **context, DictionaryPrintFunction *function);
    /* 81-88 */
    int32_t (*Copy)(Dictionary *d, Dictionary *source, void *filterContext,
                    DictionaryCopyFilter filter);
    int32_t (*CopyNodes)(Dictionary *d, Dictionary *source, DictionaryNode *startNode,
                         void *filterContext, DictionaryCopyFilter filter);
    int32_t (*RemoveMissingNodes)(Dictionary *d, Dictionary *source);
    int32_t (*Merge)(Dictionary *d, Dictionary *source, int32_t overwrite);
    int32_t (*MergeNodes)(Dictionary *d, Dictionary *source, DictionaryNode *startNode,
                          int32_t flags);
    int32_t (*MergeNode)(Dictionary *d, Dictionary *source, DictionaryNode *sourceNode,
                         int32_t flags);
    int32_t (*Unwrap)(Dictionary *d, Dictionary **root);
    int32_t (*Clear)(Dictionary *d);
    /* 89 */
    int32_t (*Dump)(Dictionary *d);
    /* 90-96 */
    int32_t (*SetCaseSensitive)(Dictionary *d, int32_t flag);
    int32_t (*GetCaseSensitive)(Dictionary *d, int32_t *flag);
    int32_t (*SetAllowDuplicates)(Dictionary *d, int32_t flag);
    int32_t (*GetAllowDuplicates)(Dictionary *d, int32_t *flag);
    int32_t (*SetUseStringPool)(Dictionary *d, int32_t flag);
    int32_t (*GetUseStringPool)(Dictionary *d, int32_t *flag);
    int32_t (*SetPoolChunkCount)(Dictionary *d, int32_t count);
    /* 97-102 */
    int32_t (*SetRemoveCallback)(Dictionary *d, void *context, DictionaryRemoveCallback function);
    int32_t (*GetRemoveCallback)(Dictionary *d, void **context, DictionaryRemoveCallback *function);
    int32_t (*SetKeyCallback)(Dictionary *d, void *context, DictionaryKeyCallback function);
    int32_t (*GetKeyCallback)(Dictionary *d, void **context, DictionaryKeyCallback *function);
    int32_t (*SetValueCallback)(Dictionary *d, void *context, DictionaryValueCallback function);
    int32_t (*GetValueCallback)(Dictionary *d, void **context, DictionaryValueCallback *function);
} DictionaryInterface;

#define DICTIONARY_INTERFACE_SLOTS 103

/* The class header every object begins with, as a C plug-in sees it. The
 * host checks that its own header has this size. */
typedef struct DictionaryClassHeader {
    char InstanceId[40];
    uint32_t Magic;
    uint32_t ReferenceCount;
    void *DeleteFunction;
    void *DeleteFunctionEx;
} DictionaryClassHeader;

#ifndef __cplusplus
/* The public prefix of a Dictionary; the rest of it is the host's. */
struct Dictionary {
    DictionaryClassHeader Header;
    DictionaryInterface Interface;
};
#endif

#ifdef __cplusplus
}
#endif

#endif /* HOST_CORE_DICTIONARY_INTERFACE_H */
