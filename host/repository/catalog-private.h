// catalog-private.h - the layout of Catalog. Only host/repository (and its
// tests) reach into it; everyone else goes through catalog.h.
#pragma once

#include "repository/catalog.h"

struct Catalog {
    ClassHeader Class;
    TraceContext Trace;    // "Catalog"
    uint32_t Delta;        // a delta catalog may be asked for; 1 at creation and reset
    Dictionary *Document;  // the validated document (not owned)
    Dictionary *Object;    // its top-level object
    AsyncJson *Json;       // the fetched document, validated by Catalog_Validate
};
