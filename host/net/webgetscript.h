// webgetscript.h - the "ORB.WebGet" script class: page script edits the HTTP
// client's URL redirect table. One shared instance, no native object; the
// dispatcher follows runtime/apigen.h under the label "WebGet".
//
// Threads: main thread (the interop manager's callers); the table has its
// own lock.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "runtime/interopclass.h"

// redirectAdd (type, key, value), redirectRemove (key), redirectClearAll;
// each stores a Boolean "returnValue" (redirectRemove: a rule was removed).
int32_t WebGetScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);

extern const InteropClass WebGetScriptClass;
// The class and the redirect table, whitelist and error filter that plug-in
// libraries reach through the interop manager, from the HTTP client's
// start-up row (after the runtime's classes, so the class comes last in the
// built-in order) and stop row. 0 when either was taken already.
int WebGetScript_Register(void);
int WebGetScript_Unregister(void);
