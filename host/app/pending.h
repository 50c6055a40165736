// pending.h - crash reporting and self-update as the
// entry calls them. They are not built yet: each answers 0 (or does
// nothing) and logs "<what> not available" once, so the windowed host stops
// cleanly where it first needs one; the headless paths run without them.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

// Crash reporting, self-update, relaunch and self-removal.
int Crash_Init(void);
int Crash_Shutdown(void);
int Host_ApplyUpdate(void);
int Host_Relaunch(const char *commandLine, const char *elevationRights);
int Implode_Run(const char *path);
