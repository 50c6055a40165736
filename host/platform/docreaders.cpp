// docreaders.cpp - the installed document-reader table.
#include "platform/docreaders.h"

#include <stddef.h>

// Holds the one installed table; the release store and acquire load ensure that a reader seeing
// the pointer also sees the table's contents.
static const PlatformDocumentReaders *DocumentReaders = NULL;

void Platform_SetDocumentReaders(const PlatformDocumentReaders *readers) {
    __atomic_store_n(&DocumentReaders, readers, __ATOMIC_RELEASE);
}

const PlatformDocumentReaders *Platform_GetDocumentReaders(void) {
    return __atomic_load_n(&DocumentReaders, __ATOMIC_ACQUIRE);
}
