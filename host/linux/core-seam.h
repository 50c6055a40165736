// core-seam.h - temporary stand-ins the core uses until the modules that own
// these services are available (command line and formatter, dates, folders,
// paths, dialogs). Each is marked "seam:" where it is called and
// is replaced by the owning module's function when that lands.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Text helpers (bounded; capacity counts the terminator).
int CoreSeam_Copy(char *destination, const char *source, int32_t size);
int CoreSeam_Append(char *destination, const char *source, int32_t size);
int CoreSeam_EqualsNoCase(const char *a, const char *b);
int32_t CoreSeam_FormatV(char *buffer, int32_t size, const char *format, va_list arguments);
int CoreSeam_MatchPatternNoCase(const char *text, const char *pattern);
int CoreSeam_GenerateGuid(char *out, int32_t size);

// Command line: the kept line and the two option queries.
int CoreSeam_SetCommandLine(const char *commandLine);
int CoreSeam_GetCommandLine(char *out, int32_t size);
int CoreSeam_HasOption(const char *commandLine, const char *name);
int CoreSeam_GetOptionValue(const char *commandLine, const char *name, char *out, int32_t max);

// Folders and paths.
int CoreSeam_GetModuleLogDirectory(char *out,
                                   int32_t size);  // the executable's directory, "/" at the end
int CoreSeam_GetDesktopDirectory(char *out, int32_t size);  // $HOME/Desktop/
int CoreSeam_CreateDirectoryOfPath(const char *path);       // every missing parent of path
const char *CoreSeam_FindExtension(const char *path);       // ".log" of "a/b.log", NULL without

// Local date "MM.DD.YYYY" (dots) and the log stamp "MM/DD/YYYY HH:MM:SS ".
int CoreSeam_FormatDate(char *out, int32_t size);
int CoreSeam_FormatStamp(char *out, int32_t size);

// Message box: writes caption and text to stderr and returns the default
// button (1). A test may install a hook that sees the texts instead.
typedef int (*CoreSeamMessageBoxHook)(const char *text, const char *caption);
int CoreSeam_SetMessageBoxHook(CoreSeamMessageBoxHook hook);
int CoreSeam_MessageBox(const char *text, const char *caption);
