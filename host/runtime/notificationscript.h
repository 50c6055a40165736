// notificationscript.h - the "ORB.NotificationCenter" script class: one
// binding to the notification center per script instance, stepped by no
// tick; the dispatcher follows runtime/apigen.h under the label
// "NotificationCenter".
//
// Threads: main thread (the interop manager's callers).
#pragma once

#include <stdint.h>

#include "core/dictionary.h"
#include "runtime/interopclass.h"

// fire, fireAfterDelay, addObserver, addInstanceObserver, removeObserver,
// removeInstanceObserver, releaseInteropReference.
int32_t NotificationCenterScript_Invoke(void *userContext, Dictionary *binding, Dictionary *result);

extern const InteropClass NotificationCenterScriptClass;
