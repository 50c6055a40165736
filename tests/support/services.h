// services.h - the services a test runs on: the rows of the host's
// start-up table (app/services.h) from the core up to a name, with the
// core's debug flags. Two implementations: services_core.cpp, for the tests
// of the core layer, which link the core alone and so know only the "core"
// row; services_host.cpp, for the tests of every other layer, which runs
// the host's own table.
#pragma once

#include <stdint.h>

// Starts the rows up to and including upTo (NULL: all); 1 when every one
// started. The core gets flags (DEBUG_*).
int Support_StartServices(uint32_t flags, const char *upTo);
// Stops the started rows in reverse order, the core last; its exit code.
int32_t Support_StopServices(void);
