// skinwindowscript.h - the script class "ORB.SkinWindow": the page's own
// skin window. The host's class library registers the class; an instance is
// the window the page lives in (the creation context), with one more
// reference, under the window's own instance id.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "core/dictionary.h"

// The dispatcher: 1 when the method ran, 0 when an argument was missing or
// of the wrong type (logged with the class name "SkinWindow"); an unknown
// method is no error and stores no "returnValue".
int32_t SkinWindowScript_Invoke(void *window, Dictionary *binding, Dictionary *result);
int SkinWindowScript_Register(void);
int SkinWindowScript_Unregister(void);
