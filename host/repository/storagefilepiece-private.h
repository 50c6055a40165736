// storagefilepiece-private.h - the layout of StorageFilePiece. Only
// host/repository (and its tests) reach into it; everyone else goes through
// storagefilepiece.h.
#pragma once

#include "repository/storagefilepiece.h"

struct StorageFilePiece {
    ClassHeader Class;
    TraceContext Trace;  // "StorageFilePiece"
    Storage *Owner;
    StorageLogFunction Log;
    uint32_t ExtraFlags;  // FILE_NOBUFFER unless "systemBuffer"
    char PieceExtension[STORAGEFILEPIECE_EXTENSIONSIZE];
    char Path[FILE_PATHSIZE];  // with a trailing separator
};
