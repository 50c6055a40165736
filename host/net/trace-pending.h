// trace-pending.h - the guarded trace until the core carries it.
#pragma once

#include "core/core.h"

#ifndef TRACE_PRINT
// Skips a trace call, together with the evaluation of its arguments, when neither a print function
// other than the default nor an open debug output would receive it.
#define TRACE_ALWAYS (-1)
static inline int Trace_Wants(TraceContext *trace, int32_t level) {
    int routed = trace->PrintFunction != NULL && trace->PrintFunction != Trace_DefaultPrint;
    int open = (Debug_Flags() & (DEBUG_CONSOLE | DEBUG_FILE | DEBUG_EXTERNALPRINT)) != 0;
    if (!routed && !open)
        return 0;
    // A negative level passes without the level test.
    return level < 0 || Trace_IsEnabled(trace, level);
}
#define TRACE_PRINT(trace, level, ...)            \
    do {                                          \
        if (Trace_Wants((trace), (level)))        \
            Trace_Print((trace), 0, __VA_ARGS__); \
    } while (0)
#endif
