// core-private.h - what the core's own source files share; not for
// other modules.
#pragma once

#include "core/core.h"

// The instance GlobalCore points at; its allocator counters outlive
// Core_Deinit.
extern Core CoreObject;

int Debug_CloseLog(void);             // closes the open log file, if any
