// docreaders.h - string members of JSON texts and property lists, for the
// executable readers' version texts (an ELF file's ".version.json"
// section, an application bundle's Info.plist).
// Threads: any; nothing is shared.
#pragma once

#include <stdint.h>

// The string member key of the top-level object of a JSON text of length
// bytes; 1 when the text parsed and the member is a string.
int32_t DocReaders_GetJsonString(const char *text, int32_t length, const char *key, char *out,
                                 int32_t size);
// The string member key of the top-level dictionary of a property-list
// file; 1 when the file loaded and the member is a string.
int32_t DocReaders_GetPlistString(const char *path, const char *key, char *out, int32_t size);
