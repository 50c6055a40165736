// String parser fuzz target: every parser and matcher on arbitrary text,
// the iterative wildcard matcher against the recursive rule on short
// inputs, and the formatter's string forms against its own length count.
#include "core/text.h"

#include <stdint.h>
#include <string.h>

#include <string>

static int RecursiveMatch(const char *t, const char *p, char terminator) {
    for (;;) {
        int patternEnd = *p == 0 || (terminator && *p == terminator);
        if (*t == 0)
            return patternEnd || *p == '*';
        if (*p == '*') {
            if (p[1] == 0 || (terminator && p[1] == terminator))
                return 1;
            for (const char *s = t; *s; s++)
                if (RecursiveMatch(s, p + 1, terminator))
                    return 1;
            return 0;
        }
        if (patternEnd || *t != *p)
            return 0;
        t++, p++;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    std::string all((const char *)data, size);
    std::string text = all.c_str();
    const char *t = text.c_str();

    String_ParseInt64(t);
    String_ParseUInt64(t);
    String_ParseDouble(t);
    String_IsNumeric(t);
    uint64_t hex;
    String_ParseHex64(t, &hex);
    int32_t value, port, a, b, c, d, order;
    String_ParseBool(t, &value, 2);
    uint32_t address;
    String_ParseIPv4(t, &address, &port);
    String_ParseVersion(t, &a, &b, &c, &d);
    String_CompareVersion(t, "1.2.3.4", &order);
    unsigned char bytes[64];
    int32_t count;
    String_DecodeHexLength(t, -1, bytes, sizeof(bytes), &count);
    if (count > (int32_t)sizeof(bytes))
        __builtin_trap();
    char out[STRING_READLINE_SIZE];
    String_ReadLine(all.data(), (int32_t)all.size(), out, &count);
    if (count > (int32_t)all.size() || strlen(out) >= STRING_READLINE_SIZE)
        __builtin_trap();
    char field[16];
    for (int32_t i = 0; i < 4; i++) String_GetField(t, ',', i, field, sizeof(field));

    // "text\npattern": the matcher equals the recursive rule (short inputs,
    // where the recursion stays cheap).
    size_t split = text.find('\n');
    if (split != std::string::npos) {
        std::string subject = text.substr(0, split), pattern = text.substr(split + 1);
        int fast = String_MatchPatternEx(subject.c_str(), pattern.c_str(), ';', 0);
        if (subject.size() <= 12 && pattern.size() <= 12 &&
            fast != RecursiveMatch(subject.c_str(), pattern.c_str(), ';'))
            __builtin_trap();
        String_MatchPatternListNoCase(subject.c_str(), pattern.c_str());
    }

    // Every string form writes exactly the length it counts.
    static const char *const formats[] = {"%js", "%S", "%.5s", "%7s", "%-9js"};
    static char buffer[65536];
    for (const char *format : formats) {
        int32_t length = String_GetFormattedLength(format, t);
        int32_t written = String_Print(buffer, sizeof(buffer), format, t);
        if (length != written || (int32_t)strlen(buffer) != written)
            __builtin_trap();
    }
    // Arbitrary 16-bit units as a UTF-16 text.
    std::u16string units(all.size() / 2, u'\0');
    memcpy(units.data(), all.data(), units.size() * 2);
    units = units.c_str();
    String_Print(buffer, sizeof(buffer), "%ls|%ljs", (const uint16_t *)units.c_str(),
                 (const uint16_t *)units.c_str());
    return 0;
}
