// pending.h - crash reporting as the
// entry calls them. They are not built yet: each answers 0 (or does
// nothing) and logs "<what> not available" once, so the windowed host stops
// cleanly where it first needs one; the headless paths run without them.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

// Crash reporting.
int Crash_Init(void);
int Crash_Shutdown(void);
