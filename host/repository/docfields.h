// docfields.h - typed reads of the content server's documents (alias,
// catalog, metafile) for their validations: the top-level object, members
// by exact key, whole numbers, version texts and relative paths. Every
// document is outside input; these answer 0 rather than guess.
//
// Threads: plain functions of their arguments; a validation runs them on
// an I/O worker while the document is read by no one else.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"

#define DOCFIELDS_VERSIONSIZE 134  // a version id of up to 133 characters
#define DOCFIELDS_PATHSIZE 320     // a file name or link of up to 319 bytes

// The object a parsed document holds as its one unnamed top-level value.
int DocFields_GetObject(Dictionary *document, Dictionary **object);
// The member of object whose key equals key byte for byte ("[0]" and
// dotted keys are plain keys here). 0 with node NULL when there is none.
int DocFields_FindMember(Dictionary *object, const char *key, DictionaryNode **node);
// A member that must be a String, a List or an Object: 0 when missing or
// of another type.
int DocFields_GetString(Dictionary *object, const char *key, const char **text);
int DocFields_GetList(Dictionary *object, const char *key, Dictionary **list);
int DocFields_GetObjectMember(Dictionary *object, const char *key, Dictionary **child);
// A number written as a whole decimal ("-"? digits, no fraction or
// exponent) that fits 64 bits. Missing: 1 with defaultValue; present in
// any other form: 0.
int DocFields_GetWholeNumber(Dictionary *object, const char *key, int64_t defaultValue,
                             int64_t *value);
// 1-133 characters of A-Z a-z 0-9 . _ - and neither "." nor "..": safe to
// put into a URL path as one segment.
int DocFields_IsVersion(const char *text);
// A relative path below the tree: non-empty, at most 319 bytes, no control
// byte, no leading "/" or "\", no drive ("C:"), no "." or ".." component
// ("/" and "\" both separate). allowDot 1 lets "." components pass (link
// targets may name their own folder).
int DocFields_IsRelativePath(const char *text, int allowDot);
// Copies a String member that fits both limit - 1 characters and the
// buffer; 0 and "" when object is NULL, or the member missing, of another
// type or too long (a cut id or URL would name something else).
int DocFields_CopyString(Dictionary *object, const char *key, int32_t limit, char *buffer,
                         int32_t size);
// The end of a validation: reason NULL gives 1 with code 0; a reason is
// logged against the document's type and owner and gives 0 with 976.
int DocFields_Finish(const char *type, const void *owner, const char *reason, uint32_t *code,
                     uint32_t *codeEx);
