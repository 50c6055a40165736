// emu-core-private.h - what the core's own source files share; not for
// other modules.
#pragma once

#include "core/emu-core.h"

uint32_t Core_CurrentThreadId(void);  // kernel thread id, as in /proc/self/task
int Debug_CloseLog(void);             // closes the open log file, if any
