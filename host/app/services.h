// services.h - the host's singletons in start-up order: one row per service
// with its start and its stop. The host starts the rows up to "wake" in
// every mode and the later rows by name as its mode needs them, and stops
// them in its own order (app/entry.cpp); a test starts the rows it needs,
// up to a name, and stops them in reverse. Later services add their rows in the order they need.
//
// Each start and stop is logged ("Started <name>", "Stopping <name>").
// The core row takes the debug flags; the platform row also hands the
// developer log its folder, which only the platform can name, and then ends
// the process when a library already loaded comes from outside the
// protected folders (Platform_CheckLoadedLibraries).
// Threads: the main thread only.
#pragma once

#include <stdint.h>

typedef struct HostService {
    const char *Name;
    int (*Start)(void);
    int (*Stop)(void);
} HostService;

// The rows, in start-up order.
int32_t HostServices_GetCount(void);
const HostService *HostServices_Get(int32_t index);

// Starts the rows from the first up to and including the one named upTo
// (NULL: all). The core gets coreFlags (DEBUG_*). 1 when every row started;
// a row that fails stops the rows before it again and answers 0. Fatal when
// services are running already or upTo names no row.
int HostServices_Start(uint32_t coreFlags, const char *upTo);
// One more row after the first ones started (the rows of a mode): 1 when
// it started or ran already; fatal for an unknown name or before the core.
int HostServices_StartRow(const char *name);
// Stops one started row (the host's own stop order); 0 when not started.
int HostServices_StopRow(const char *name);
// Stops the started rows in reverse order; returns the core's exit code.
int32_t HostServices_Stop(void);
// 1 while the row of that name is started.
int HostServices_IsStarted(const char *name);

// The developer log's path as the host computes it: "host.developer.log"
// in the product's log folder, or on the desktop with "debugfile" in the
// command line. Needs the platform.
int HostServices_GetLogPath(const char *commandLine, char *out, int32_t capacity);
