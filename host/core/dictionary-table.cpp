// dictionary-table.cpp - the operation table every Dictionary carries, in
// slot order, and the layout checks plug-ins rely on.
#include <stddef.h>

#include "core/dictionary.h"

// Fixes the binary layout through which plug-ins call a Dictionary, and fills the table of
// operations they call. Plug-ins reach an operation by position, not by name, so a shifted field
// or slot would send a built plug-in to the wrong function. The three checks turn such a shift in
// size or offset into a build error, and the table then supplies the functions in the agreed
// order. This first check compares total sizes only: members swapped inside either header would
// still pass.
static_assert(sizeof(ClassHeader) == sizeof(DictionaryClassHeader),
              "plug-ins see the class header with this size");
// The Interface member has to start at the byte where the header ends. A field put between the
// two, or padding caused by a stricter alignment, would move it and stop the build here. New
// fields of Dictionary therefore belong behind Interface.
static_assert(offsetof(Dictionary, Interface) == sizeof(DictionaryClassHeader),
              "plug-ins find the operation table right after the class header");
// Compares the struct with the slot count, one pointer size per slot, so adding or dropping a
// member without changing DICTIONARY_INTERFACE_SLOTS fails. It sees neither the order of the
// members nor how many entries the table below fills in.
static_assert(sizeof(DictionaryInterface) == DICTIONARY_INTERFACE_SLOTS * sizeof(void *),
              "the operation table has exactly its slots");

// Entries are matched to members by position, and the numbers beside them are plain comments that
// must be kept in step by hand. They run from 0 to 102, which makes 103 slots. Two neighbours with
// the same signature can be swapped without a compile error, and a missing last entry would leave
// a null pointer in its slot. A new operation goes at the end, because inserting one at slot 40
// would push Dictionary_RemoveKey and all after it one place on.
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
