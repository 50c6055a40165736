// docreaders.h - the document readers the executable readers need from the
// docs layer above: the JSON of an ELF file's ".version.json" section and an
// application bundle's Info.plist. The layer above installs its table at
// start-up (before the core starts, so the start banner can use it); until
// then the readers that need one answer 0.
// Threads: installed once before other threads run; read from any thread.
#pragma once

#include <stdint.h>

typedef struct PlatformDocumentReaders {
    // The string member key of the top-level object of a JSON text of
    // length bytes; 1 when the text parsed and the member is a string.
    int32_t (*GetJsonString)(const char *text, int32_t length, const char *key, char *out,
                             int32_t size);
    // The string member key of the top-level dictionary of a property-list
    // file; 1 when the file loaded and the member is a string.
    int32_t (*GetPlistString)(const char *path, const char *key, char *out, int32_t size);
} PlatformDocumentReaders;

// NULL removes the table. The table must outlive its use (a constant).
void Platform_SetDocumentReaders(const PlatformDocumentReaders *readers);
const PlatformDocumentReaders *Platform_GetDocumentReaders(void);  // NULL when none
