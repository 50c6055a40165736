// Command-line fuzz target: every query on arbitrary text, the argument
// vector, and the join/read-back property on argv split at line feeds.
#include "core/cmdline.h"

#include "core/text.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

// The text goes through three stages: direct queries, the global argument vector between
// CmdLine_InitUtf8 and CmdLine_Deinit, and a join whose tokens must equal the pieces that went in.
// Broken token bounds, a NULL argument or a changed piece trap; the other query results are
// ignored, as those calls run only to expose bad memory access.
static void CheckQueries(const char *line) {
    static const char *const names[] = {"debug", "title", "a", "", "disablesecurity"};
    char out[CMDLINE_MAXLENGTH];
    int32_t count = 0;
    CmdLine_GetTokenCount(line, &count);
    // The loop asks for one token past the last: with a count of 2, tokens 0 and 1 must be found
    // and token 2 must not.
    for (int32_t i = 0; i <= count; i++) {
        const char *start = NULL, *end = NULL;
        int found = CmdLine_FindToken(line, i, NULL, &start, &end);
        if (found != (i < count))
            __builtin_trap();
        if (found) {
            if (start < line || end < start || end > line + strlen(line))
                __builtin_trap();
            CmdLine_UnquoteValue(start, end, out, sizeof(out));
        }
        CmdLine_GetToken(line, i, out, sizeof(out));
        // Three bytes hold two characters and the NUL, so longer tokens meet the size limit.
        CmdLine_GetToken(line, i, out, 3);
    }
    for (const char *name : names) {
        CmdLine_HasOption(line, name);
        CmdLine_GetOptionValue(line, name, out, sizeof(out));
        CmdLine_GetOptionValue(line, name, out, 2);
    }
    const char *arguments = NULL;
    CmdLine_GetArguments(line, &arguments);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 3 * CMDLINE_MAXLENGTH)
        return 0;
    std::string text((const char *)data, size);
    text = text.c_str();  // up to the first NUL, like every C text
    CheckQueries(text.c_str());

    CmdLine_InitUtf8(text.c_str());
    for (int32_t i = 0; i < GlobalArgV->Count; i++)
        if (GlobalArgV->Values[i] == NULL)
            __builtin_trap();
    CmdLine_Deinit();

    // Join argv (split at line feeds) and read every argument back.
    std::vector<std::string> argv;
    size_t from = 0;
    // Running up to text.size() itself pushes the last piece. "a\n\nb" gives "a", "" and "b", and
    // an empty text gives one empty argument.
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\n') {
            argv.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    }
    std::vector<const char *> pointers;
    // These pointers refer into the strings of argv, so argv must not change before the join.
    for (const std::string &a : argv) pointers.push_back(a.c_str());
    char line[CMDLINE_MAXLENGTH];
    if (CmdLine_JoinArguments((int32_t)argv.size(), pointers.data(), line, sizeof(line))) {
        int32_t count = 0;
        CmdLine_GetTokenCount(line, &count);
        if (count != (int32_t)argv.size())
            __builtin_trap();
        char out[CMDLINE_MAXLENGTH];
        for (size_t i = 0; i < argv.size(); i++) {
            CmdLine_GetToken(line, (int32_t)i, out, sizeof(out));
            if (argv[i] != out)
                __builtin_trap();
        }
    }
    return 0;
}
