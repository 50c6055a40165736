// Fuzzes the split of argument texts into argv: the list is well formed,
// no argument is longer than the text, and quoting the arguments again the
// way Windows programs quote them splits back into the same list.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "platform/process.h"

static void Check(bool condition) {
    if (!condition)
        abort();
}

// One argument quoted so that the split gives it back.
static std::string Quote(const std::string &argument) {
    bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    std::string out = quote ? "\"" : "";
    size_t slashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(quote ? slashes * 2 : slashes, '\\');
    return quote ? out + "\"" : out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return Core_Init(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    std::string text((const char *)data, size);
    text = text.c_str();  // up to the first NUL
    PlatformArguments *list = NULL;
    Check(Platform_ArgumentsCreate("p", text.c_str(), &list) == 1);
    Check(list->Count >= 1 && list->Argv[list->Count] == NULL && strcmp(list->Argv[0], "p") == 0);
    std::vector<std::string> first;
    std::string joined;
    for (int32_t i = 1; i < list->Count; i++) {
        Check(strlen(list->Argv[i]) <= text.size());
        first.push_back(list->Argv[i]);
        joined += (i > 1 ? " " : "") + Quote(list->Argv[i]);
    }
    Platform_ArgumentsDelete(&list);
    Check(Platform_ArgumentsCreate("p", joined.c_str(), &list) == 1);
    Check((size_t)list->Count == first.size() + 1);
    for (int32_t i = 1; i < list->Count; i++) Check(first[(size_t)i - 1] == list->Argv[i]);
    Platform_ArgumentsDelete(&list);
    return 0;
}
