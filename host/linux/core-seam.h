// core-seam.h - temporary stand-ins the core uses until the modules that own
// these services land (path helpers, dialogs). Each is marked "seam:" where
// it is called and is replaced by the owning module's function then.
#pragma once

#include <stdint.h>

// Creates every missing folder above path (the last component is a file).
int CoreSeam_CreateDirectoryOfPath(const char *path);
// The extension of the last path component with its dot ("a/b.log" gives
// ".log"), or NULL when it has none.
const char *CoreSeam_FindExtension(const char *path);

// Message box: writes caption and text to stderr and returns the default
// button (1, OK). A test may install a hook that sees the texts instead.
typedef int (*CoreSeamMessageBoxHook)(const char *text, const char *caption);
int CoreSeam_SetMessageBoxHook(CoreSeamMessageBoxHook hook);
int CoreSeam_MessageBox(const char *text, const char *caption);
