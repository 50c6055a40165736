// Debug options fuzz target: the command line's debug flags and "verbose"
// list, lookups in that list, trace lines split from arbitrary messages and
// hex dumps of arbitrary bytes. No input may crash, leak or produce a trace
// line that still holds a line break.
#include <stdint.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "core/core.h"

static void CheckTraceLine(void *context, const char *format, ...) {
    (void)context;
    va_list arguments;
    va_start(arguments, format);
    va_arg(arguments, const char *);  // type name
    va_arg(arguments, uint32_t);      // object
    va_arg(arguments, const char *);  // dot
    va_arg(arguments, const char *);  // sub-name
    va_arg(arguments, const char *);  // indentation
    const char *line = va_arg(arguments, const char *);
    va_end(arguments);
    if (strpbrk(line, "\r\n") != NULL)
        __builtin_trap();
}

static void CheckHexLine(void *context, const char *line) {
    (void)context;
    // offset, 16 entries, the text column: always the same width
    if (strlen(line) != 10 + 48 + 2 + 16 + 3)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int initialised = Core_Init(0);
    (void)initialised;
    MemoryStatistics before;
    Memory_GetStatistics(&before);
    std::string text((const char *)data, size);
    std::string line = "host --verbose=" + std::string(text.c_str());
    uint32_t flags = 0;
    Debug_ParseCommandLine(&flags, text.c_str());
    Debug_ParseVerbose(line.c_str());
    int32_t level = 0;
    Debug_IsVerbose(text.c_str(), &level);
    Debug_IsVerbose("Dictionary", &level);
    TraceContext trace = {};
    trace.PrintFunction = CheckTraceLine;
    Trace_SetDefaults(&trace, "Fuzz", data);
    Trace_IsEnabled(&trace, 0);
    Trace_Print(&trace, (int32_t)(size % 40), "%s", text.c_str());
    Debug_PrintHexDump(NULL, CheckHexLine, data, (int32_t)size);
    Debug_FreeVerbose();
    MemoryStatistics after;
    Memory_GetStatistics(&after);
    if (after.BlockCount != before.BlockCount)
        __builtin_trap();
    return 0;
}
