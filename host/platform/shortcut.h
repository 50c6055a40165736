// shortcut.h - launcher shortcuts: Desktop Entry files
// "<location>/<description>.desktop" that start an executable with its
// arguments.
//
// The entry: Type=Application; Name and Comment the description; Exec the
// executable and the parameter's arguments (the parameter is split as a
// Windows program splits its command line), each quoted, with
// /usr/bin/pkexec in front when the flags ask for administrator rights;
// Path the executable's folder; Icon the icon location when it is an image
// file; Terminal=false. Written atomically with mode 0755, replacing an
// entry of the same name.
//
// A description that is empty, "." or "..", or holds '/', '\' or a control
// character is refused (it would place the file elsewhere or add keys);
// control characters in the executable or parameter are refused too.
// Threads: any.
#pragma once

#include <stdint.h>

#define PLATFORM_SHORTCUT_RUNASADMIN 0x1u
#define PLATFORM_SHORTCUT_PATHSIZE 260
#define PLATFORM_SHORTCUT_MAXARGS 64

// 1 when the entry was saved. parameter and iconLocation may be NULL;
// iconIndex is not used by Desktop Entries.
int Platform_CreateShortcut(const char *executable, const char *parameter, int32_t iconIndex,
                            const char *location, const char *description, const char *iconLocation,
                            uint32_t flags);
// Deletes "<location>/<description>.desktop" (location not expanded). 1 on
// success.
int Platform_RemoveShortcut(const char *location, const char *description);

// Where shortcuts go by default: the user's desktop folder; for a root
// process acting for a desktop user (PKEXEC_UID, SUDO_UID), that user's,
// by their own user-dirs.dirs. With '/'.
int Platform_GetShortcutFolder(char *out, uint32_t capacity);
// For a root process acting for a desktop user: gives the file (not
// following a link) to that user. 1 when done or nothing was to do.
int Platform_GiveToDesktopUser(const char *path);

// Splits a command line as Windows programs do: blanks and tabs separate
// outside double quotes; 2n backslashes before a quote give n backslashes
// and the quote opens or closes, 2n+1 give n and a literal quote; a doubled
// quote inside quotes is one quote; other backslashes are literal. out gets
// the arguments one after the other, each NUL-terminated, offsets[i] where
// argument i starts. 0 when they do not fit (capacity bytes, maxCount).
int Shortcut_SplitArguments(const char *commandLine, char *out, int32_t capacity, int32_t *offsets,
                            int32_t maxCount, int32_t *count);
// The Desktop Entry text for these fields (the Exec and other values fully
// escaped). 0 when a text is refused or the entry does not fit.
int Shortcut_BuildEntry(const char *executable, const char *parameter, const char *description,
                        const char *iconLocation, uint32_t flags, char *out, int32_t capacity);
