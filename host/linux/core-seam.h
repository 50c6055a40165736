// core-seam.h - temporary stand-ins the core uses until the modules that own
// these services land (dialogs). Each is marked "seam:" where
// it is called and is replaced by the owning module's function then.
#pragma once

#include <stdint.h>

// Message box: writes caption and text to stderr and returns the default
// button (1, OK). A test may install a hook that sees the texts instead.
typedef int (*CoreSeamMessageBoxHook)(const char *text, const char *caption);
int CoreSeam_SetMessageBoxHook(CoreSeamMessageBoxHook hook);
int CoreSeam_MessageBox(const char *text, const char *caption);
