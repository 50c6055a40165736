// plist.h - XML property lists mapped onto a typed Dictionary.
//
// Owner: whoever created it (Plist_Create / Plist_Delete). The bound
// Dictionary is not owned. Threads: one thread at a time per object.
//
// <dict> is a Dictionary, <array> a List, <string> a String (every blank
// kept, as in <key>), <integer> an Int64 (outside the 64-bit signed range it
// fails a load), <real> a Float64 (its text kept as written; NaN as "nan"),
// <true/> and <false/> Booleans; other elements (date, data, ...) fail a
// load. The top level is one <dict> (anything else fails a load or a save).
// A load appends one unnamed Dictionary node for it; the key-path operations
// and saving address it through Dictionary_Unwrap. Every member of a
// dictionary is saved with its <key>, an empty one too. Saves are atomic.
#ifndef HOST_CORE_PLIST_H
#define HOST_CORE_PLIST_H

#include <stdint.h>

#include "core/dictionary.h"
#include "core/core.h"

typedef struct Plist Plist;

int32_t Plist_Create(Plist **plist);
int32_t Plist_Delete(Plist **plist);
// Where trace lines go; NULL restores the default print.
int32_t Plist_SetPrintCallback(Plist *plist, void *context, TracePrintFunction function);
int32_t Plist_SetDictionary(Plist *plist, Dictionary *dictionary);
int32_t Plist_GetDictionary(Plist *plist, Dictionary **dictionary);
int32_t Plist_LoadFile(Plist *plist, const char *path);
int32_t Plist_SaveFile(Plist *plist, const char *path);

// Key paths are Dictionary paths into the top-level dictionary. A setter
// that finds nothing sets one top-level key named by the whole path text.
int32_t Plist_GetString(Plist *plist, const char *keyPath, char *buffer, int32_t size);
int32_t Plist_SetString(Plist *plist, const char *keyPath, const char *text);
int32_t Plist_SetBoolean(Plist *plist, const char *keyPath, int32_t flag);
int32_t Plist_SetInteger(Plist *plist, const char *keyPath, int64_t value);  // keeps a node's type
int32_t Plist_SetReal(Plist *plist, const char *keyPath, double value);      // keeps a node's type

#endif  // HOST_CORE_PLIST_H
