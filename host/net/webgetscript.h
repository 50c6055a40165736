// webgetscript.h - the "ORB.WebGet" script class: page script edits the HTTP
// client's URL redirect table. One shared instance, no native object; the
// dispatcher follows runtime/apigen.h under the label "WebGet".
//
// Threads: main thread (the interop manager's callers); the table has its
// own lock.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"

// redirectAdd (type, key, value), redirectRemove (key), redirectClearAll;
// each stores a Boolean "returnValue" (redirectRemove: a rule was removed).
int32_t WebGetScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);
