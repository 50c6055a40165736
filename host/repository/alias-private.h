// alias-private.h - the layout of Alias. Only host/repository (and its tests)
// reach into it; everyone else goes through alias.h.
#pragma once

#include "repository/alias.h"

struct Alias {
    ClassHeader Class;
    TraceContext Trace;  // "Alias"
    uint32_t NotNeeded;  // the repository is not versioned: nothing to fetch
    uint32_t Validated;  // Version holds the last accepted document's value
    AsyncJson *Json;     // the fetched document, validated by Alias_Validate
    char Name[ALIAS_NAMESIZE];
    char Version[ALIAS_VERSIONSIZE];
};
