// mimetype.h - the media type of a file name's extension, for the answers
// the HTTP client and the local server make themselves.
//
// The table is built once with the HTTP client's registry (WebGet_Init) and
// freed with it; lookups only read it. Extensions match without regard to
// ASCII case, and only the last extension of the last path segment counts.
#pragma once

#include <stdint.h>

#define MIMETYPE_EXTENSIONSIZE 10
#define MIMETYPE_TYPESIZE 40
#define MIMETYPE_SUBTYPESIZE 80

int MimeType_Init(void);
int MimeType_Free(void);
// 1 when the extension is known. type and subtype are always set (constant
// texts): "application" and "octet-stream" when it is not.
int MimeType_Lookup(const char *path, const char **type, const char **subtype);

// The built table, for tests and diagnostics: the number of rows and the
// row at index (sorted by key) with its key.
int32_t MimeType_GetCount(void);
int MimeType_GetEntry(int32_t index, uint32_t *key, const char **extension, const char **type,
                      const char **subtype);
