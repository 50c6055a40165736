// Narrow string library: bounded copies, parsers with their documented
// quirks, edits, searches, fields, lines, versions, and wildcard patterns
// against python3's fnmatch (generated fixture) and the recursive rule.
#include "core/text.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

// Each call passes a size that is smaller than, equal to or unrelated to the real array, so the
// result shows that the size argument sets the limit. The return value is the number of characters
// written, without the terminator.
TEST(String, CopyAndAppendStayInBounds) {
    char buffer[8];
    // The filler makes a stray write visible. With size 4 the copy fills indexes 0 to 3 with "abc"
    // and the terminator, so index 4 must still hold 'z'.
    memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(3, String_Copy(buffer, "abcxyz", 4));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ('z', buffer[4]);
    EXPECT_EQ(0, String_Copy(buffer, "abcxyz", 1));
    EXPECT_STREQ("", buffer);
    // A size of zero or less leaves no room even for a terminator, so nothing may be written. The
    // marker 'q' would turn into 0 if the copy terminated the buffer anyway.
    buffer[0] = 'q';
    EXPECT_EQ(0, String_Copy(buffer, "abc", 0));
    EXPECT_EQ(0, String_Copy(buffer, "abc", -5));
    EXPECT_EQ('q', buffer[0]);

    char text[8] = "abc";
    EXPECT_EQ(3, String_Append(text, "def", sizeof(text)));
    EXPECT_STREQ("abcdef", text);
    // "abcdef" and its terminator take 7 of the 8 bytes, so only 'g' still fits. The return value
    // counts the characters really added, which is how a caller can notice the cut.
    EXPECT_EQ(1, String_Append(text, "ghi", sizeof(text)));
    EXPECT_STREQ("abcdefg", text);
    EXPECT_EQ(0, String_Append(text, "x", sizeof(text)));  // already full
    // An unterminated buffer is never read past its size.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(0, String_Append(full, "x", sizeof(full)));

    char all[16];
    EXPECT_EQ(5, String_CopyAll(all, "hello"));
    EXPECT_STREQ("hello", all);
}

TEST(String, LengthAtEveryAlignment) {
    // Texts that end right at the end of their allocation: a read past the
    // terminator is an ASan report.
    for (int length = 0; length < 40; length++) {
        // The offset moves the start of the text through all eight positions within an 8-byte
        // word, which matters to a length function that reads whole words at a time.
        for (int offset = 0; offset < 8; offset++) {
            std::unique_ptr<char[]> block(new char[(size_t)(offset + length + 1)]);
            memset(block.get(), 'x', (size_t)(offset + length));
            // The terminator is the last byte of the block. With offset 3 and length 5 the block
            // has 9 bytes and the zero sits at index 8, so nothing valid follows it.
            block[(size_t)(offset + length)] = 0;
            EXPECT_EQ(length, String_Length(block.get() + offset));
        }
    }
}

TEST(String, Hex) {
    const unsigned char bytes[] = {0x00, 0x7F, 0xAB, 0xFF};
    char out[16];
    // Four bytes give 8 digits, and the terminator makes 9, the smallest size that succeeds.
    EXPECT_EQ(1, String_EncodeHex(bytes, 4, out, 9));
    EXPECT_STREQ("007FABFF", out);
    // One byte less and the last pair no longer fits beside the terminator. The output is cut at a
    // whole pair, "007FAB", and stays terminated although the call reports failure.
    EXPECT_EQ(0, String_EncodeHex(bytes, 4, out, 8));  // 2n + 1 needed
    EXPECT_STREQ("007FAB", out);
    EXPECT_EQ(1, String_EncodeHex(bytes, 0, out, 1));
    EXPECT_STREQ("", out);

    // A failed decode still delivers what came before the problem. "41424" gives two bytes and
    // drops the lone last digit, "41zz42" stops after one byte, and "414243" with room for 2 fails
    // with both places filled. A bare prefix or an empty text is a success with no bytes.
    const struct {
        const char *text;
        int32_t max;
        int result;
        int32_t count;
        const char *bytes;
    } cases[] = {
        {"0x414243", 8, 1, 3, "ABC"},
        {"414243", 8, 1, 3, "ABC"},
        {"6a6B", 8, 1, 2, "jk"},
        {"41424", 8, 0, 2, "AB"},
        {"41zz42", 8, 0, 1, "A"},
        {"414243", 2, 0, 2, "AB"},
        {"", 8, 1, 0, ""},
        {"0X", 8, 1, 0, ""},
    };
    for (const auto &c : cases) {
        unsigned char decoded[16];
        memset(decoded, 0xEE, sizeof(decoded));
        int32_t count = -1;
        // With -1 as the length, the text's own terminator ends the input. The count starts at -1
        // so that a call that leaves it unset is noticed.
        EXPECT_EQ(c.result, String_DecodeHexLength(c.text, -1, decoded, c.max, &count)) << c.text;
        EXPECT_EQ(c.count, count) << c.text;
        EXPECT_EQ(0, memcmp(decoded, c.bytes, (size_t)c.count)) << c.text;
        // When there is room, one zero byte follows the decoded data, so the result can be read as
        // a C string. The count does not include it.
        if (count < c.max) {
            EXPECT_EQ(0, decoded[count]) << c.text;
        }
        // A full buffer gets no such zero. For "414243" with a limit of 2, decoded[2] must keep
        // its 0xEE filler, so callers cannot rely on termination in that case.
        if (count == c.max) {
            EXPECT_EQ(0xEE, decoded[count]) << c.text;
        }
    }
    unsigned char big[STRING_DECODEHEX_MAX];
    EXPECT_EQ(1, String_DecodeHex("00ff", big));
    EXPECT_EQ(0xFF, big[1]);
}

// The edges of each digit range, and units whose low byte alone is a digit.
TEST(String, HexDigitValue) {
    // Each range is tested from just outside to just inside: '/' precedes '0' and ':' follows '9',
    // '@' precedes 'A' and 'G' follows 'F', and the backquote and 'g' enclose 'a' to 'f'.
    const char text[] = "/09:@AFG`afg";
    const int values[] = {-1, 0, 9, -1, -1, 10, 15, -1, -1, 10, 15, -1};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++)
        EXPECT_EQ(values[i], String_HexDigitValue(text[i])) << text[i];
    // 0x130 ends in the byte of '0', 0xFF41 in that of 'A' and 0x10066 in that of 'f', so a
    // function that narrowed its argument to a byte would accept them. Where char is signed, the
    // last value is sign-extended to 0xFFFFFFB1.
    for (uint32_t unit : {0u, 0x130u, 0xFF41u, 0x10066u, (uint32_t)(char)'\xB1'})
        EXPECT_EQ(-1, String_HexDigitValue(unit)) << std::hex << unit;
}

// EXPECT_EXIT runs each statement in a child process, so the exit does not end the test run. The
// child must leave with code 1 and its error output must match the pattern, in which the
// parentheses are escaped because it is a regular expression.
TEST(StringDeathTest, FatalChecks) {
    const unsigned char bytes[] = {1};
    char out[2];
    EXPECT_EXIT(String_EncodeHex(bytes, 1, out, 2), testing::ExitedWithCode(1),
                "Assertion failed \\(MaxHex > 0\\)\nUnable to null terminate hex string");
    EXPECT_EXIT(String_Length(NULL), testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(String_Print(NULL, 4, "x"), testing::ExitedWithCode(1), "Pointer is NULL");
}

// The integer parsers read as far as the digits go and have no way to report an error, so "abc",
// an empty text and NULL all give 0, just like a real zero. Leading blanks are not skipped, and a
// minus before a hex number is dropped: "-0x10" is 16.
TEST(String, Numbers) {
    const struct {
        const char *text;
        int64_t value;
    } integers[] = {
        {"-12abc", -12},
        {"0x1F", 31},
        {"-0x10", 16},
        {"abc", 0},
        {"+7", 7},
        {"", 0},
        {" 5", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551617", 1},  // wraps
    };
    for (const auto &c : integers) EXPECT_EQ(c.value, String_ParseInt64(c.text)) << c.text;
    EXPECT_EQ(0, String_ParseInt64(NULL));
    // The unsigned parser accepts a plus but not a minus. "-5" gives 0 rather than a wrapped
    // value.
    EXPECT_EQ(0u, String_ParseUInt64("-5"));
    EXPECT_EQ(5u, String_ParseUInt64("+5"));
    EXPECT_EQ(0xFFu, String_ParseUInt64("0xff"));
    EXPECT_EQ(UINT64_MAX, String_ParseUInt64("18446744073709551615"));
    EXPECT_EQ(0u, String_ParseUInt64(NULL));
    // A value too wide for 32 bits keeps its low half and is not clamped: 0x123456789ABCDEF
    // becomes 0x89ABCDEF.
    EXPECT_EQ(0x89ABCDEFu, String_ParseUInt32("0x123456789ABCDEF"));
    // The start value of 1 shows that a failed call still writes 0. Here the prefix is required,
    // so "12" fails, while a bare "0x" succeeds with 0 and "0XfFg" stops at the 'g'.
    uint64_t hex = 1;
    EXPECT_EQ(0, String_ParseHex64("12", &hex));
    EXPECT_EQ(0u, hex);
    EXPECT_EQ(1, String_ParseHex64("0XfFg", &hex));
    EXPECT_EQ(0xFFu, hex);
    EXPECT_EQ(1, String_ParseHex64("0x", &hex));
    EXPECT_EQ(0u, hex);

    // A later point replaces an earlier one, so "1.2.3" reads as 12.3. Unlike the integer parsers,
    // this one gives 0 for a leading plus, though a plus in the exponent is fine. A zero with a
    // huge exponent must stay 0, and exponents out of range end in infinity or 0.
    const struct {
        const char *text;
        double value;
    } doubles[] = {
        {"1.5e3", 1500}, {"2.5E-1", 0.25},    {"1.2.3", 12.3},
        {"+1", 0},       {"-2.5", -2.5},      {"0x10", 16},
        {"-0x10", 16},   {"1e+2", 100},       {".5", 0.5},
        {"3.", 3},       {"1e400", INFINITY}, {"0e999999", 0},
        {"1e-400", 0},   {"0.1", 0.1},        {"123456.789", 123456.789},
    };
    for (const auto &c : doubles) EXPECT_EQ(c.value, String_ParseDouble(c.text)) << c.text;
    // Long digit runs: a long fraction stays below 1, a long integer keeps its
    // magnitude, and nested exponents cannot exhaust the stack.
    std::string fraction = "0." + std::string(500, '3');
    EXPECT_DOUBLE_EQ(1.0 / 3.0, String_ParseDouble(fraction.c_str()));
    // Built in place: g++ 12 at -O3 warns falsely (-Wrestrict) on "1" + s + ".5".
    std::string integer(301, '0');
    // The text is now a 1 followed by 300 zeros, which is 1e300. The added ".5" is far below the
    // precision of a double at that size and must not disturb it.
    integer[0] = '1';
    integer += ".5";
    EXPECT_DOUBLE_EQ(1e300, String_ParseDouble(integer.c_str()));
    std::string nested;
    // An exponent is itself read as a number that may have an exponent, so "1e1e1" is 1e(1e1), or
    // 1e10. With 200000 levels, a parser that called itself once per level would need a very deep
    // stack.
    for (int i = 0; i < 200000; i++) nested += "1e";
    EXPECT_EQ(INFINITY, String_ParseDouble(nested.c_str()));  // 1e(1e(1e10)) ...
    EXPECT_EQ(1e10, String_ParseDouble("1e1e1"));
    EXPECT_EQ(0.0, String_ParseDouble(NULL));
}

TEST(String, ParseDoubleRoundsCorrectly) {
    // Halfway cases and ones that stepwise scaling gets wrong; a digit far
    // past the ones kept still decides a halfway case.
    std::string halfway = "9007199254740993." + std::string(800, '0');
    // Besides the ties, the table visits the ends of the range: a value just below the smallest
    // normal double, the smallest subnormal and the largest finite one. In the last row the first
    // non-zero digit is at decimal place 904, so 1.23e-904 times 1e905 gives 12.3.
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"1e23", 1e23},
        {"3.141592653589793", 3.141592653589793},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"9007199254740993", 9007199254740992.0},
        {halfway, 9007199254740992.0},
        {halfway + "1", 9007199254740994.0},
        {"0.000" + std::string(900, '0') + "123e905", 12.3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, String_ParseDouble(c.text.c_str())) << c.text.substr(0, 40);
    // Random doubles written by the C library read back exactly, and random
    // decimal texts read as strtod reads them.
    std::mt19937_64 random(7);
    for (int i = 0; i < 100000; i++) {
        // Random bit patterns spread over the whole exponent range, subnormals included, which
        // random decimal values would hardly do. Infinities and NaNs come up too and are skipped
        // below, since they have no decimal digits to read back.
        uint64_t bits = random();
        double value = 0;
        memcpy(&value, &bits, sizeof value);
        if (!isfinite(value))
            continue;
        char text[64];
        // With 1 to 17 significant digits the text is often a rounded form of the value. The
        // expected result is therefore what strtod makes of the text, not the value itself.
        snprintf(text, sizeof text, "%.*g", 1 + (int)(bits % 17), value);
        ASSERT_EQ(strtod(text, NULL), String_ParseDouble(text)) << text;
        // Seventeen significant digits identify a double uniquely, so this text must give back the
        // very same value.
        snprintf(text, sizeof text, "%.17g", value);
        ASSERT_EQ(value, String_ParseDouble(text)) << text;
    }
    for (int i = 0; i < 100000; i++) {
        // The exponent runs from -350 to 349, so some texts overflow to infinity and others fall
        // to subnormals or zero.
        std::string text = std::to_string(random() % 1000000000) + "." + std::to_string(random()) +
                           "e" + std::to_string((int)(random() % 700) - 350);
        ASSERT_EQ(strtod(text.c_str(), NULL), String_ParseDouble(text.c_str())) << text;
    }

    // The numeric test is not a promise that a parser will use the whole text. It accepts an empty
    // text, a lone minus and several points, yet refuses "1e3", which String_ParseDouble reads.
    const struct {
        const char *text;
        int numeric;
    } numeric[] = {{"", 1}, {"-", 1}, {"-1.5", 1}, {"1.2.3", 1}, {"+1", 0}, {"1e3", 0}, {"--1", 0}};
    for (const auto &c : numeric) EXPECT_EQ(c.numeric, String_IsNumeric(c.text)) << c.text;
}

// The default, 7 here, is written both for an empty text, which counts as success, and for an
// unknown word, which does not. Only the return value tells the two apart. The whole word has to
// match, so "truex" is refused.
TEST(String, ParseBool) {
    const struct {
        const char *text;
        int result;
        int32_t value;
    } cases[] = {
        {"yes", 1, 1}, {"On", 1, 1},    {"1", 1, 1},     {"TRUE", 1, 1},
        {"off", 1, 0}, {"No", 1, 0},    {"0", 1, 0},     {"false", 1, 0},
        {"", 1, 7},    {"maybe", 0, 7}, {"truex", 0, 7}, {"FALSEFALSE", 0, 7},
    };
    for (const auto &c : cases) {
        int32_t value = -1;
        EXPECT_EQ(c.result, String_ParseBool(c.text, &value, 7)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
}

TEST(String, ParseIPv4) {
    const struct {
        const char *text;
        int result;
        const char *address;
        int32_t port;
    } cases[] = {
        {"10.0.0.1:8080", 1, "10.0.0.1", 8080},
        {"192.168.0.1", 1, "192.168.0.1", 0},
        {"::1", 1, "127.0.0.1", 0},
        {"1.2.3", 0, "0.0.0.0", 0},
        {"1.2.3.4.5", 0, "0.0.0.0", 0},
        {"256.1.1.1", 1, "0.1.1.1", 0},  // low 8 bits, no range check
        {"a.b.c.d", 0, "0.0.0.0", 0},
        {"1.2.3.4x", 0, "0.0.0.0", 0},
        {"", 0, "0.0.0.0", 0},
    };
    for (const auto &c : cases) {
        // Both outputs start with values that no row expects, so the zeros in the failing rows
        // prove that a failed parse clears the address and the port.
        uint32_t address = 0xFFFFFFFF;
        int32_t port = -1;
        EXPECT_EQ(c.result, String_ParseIPv4(c.text, &address, &port)) << c.text;
        char printed[STRING_IPV4_SIZE];
        // Comparing the printed form keeps the byte order of the packed address out of the test.
        String_PrintIPv4(&address, printed);
        EXPECT_STREQ(c.address, printed) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
    }
    uint32_t address;
    // The port pointer may be NULL even when the text carries a port.
    EXPECT_EQ(1, String_ParseIPv4("1.2.3.4:99", &address, NULL));
}

TEST(String, GuidAndRandom) {
    // The result is 32 lowercase hex digits without dashes or braces, so the buffer needs 33 bytes
    // with the terminator.
    char guid[STRING_GUID_SIZE], other[STRING_GUID_SIZE];
    EXPECT_EQ(1, String_GenerateGuid(guid, sizeof(guid)));
    EXPECT_EQ(1, String_GenerateGuid(other, sizeof(other)));
    EXPECT_EQ(32, String_Length(guid));
    EXPECT_EQ(strspn(guid, "0123456789abcdef"), 32u) << guid;
    EXPECT_STRNE(guid, other);

    const char symbols[] = "acegikmoqsuwyBDFHJLNPRTVXZ123456789";
    char text[13];
    EXPECT_EQ(1, String_GenerateRandom(text, sizeof(text)));
    EXPECT_EQ(12, String_Length(text));
    EXPECT_EQ(12u, strspn(text, symbols)) << text;
    // A size of 1 has room for the terminator alone. The call still succeeds and must overwrite
    // the 'x'.
    char one[1] = {'x'};
    EXPECT_EQ(1, String_GenerateRandom(one, 1));
    EXPECT_EQ(0, one[0]);
    // Every symbol turns up, and only those.
    std::string seen;
    // 200 texts of 64 symbols make 12800 draws over 35 symbols. Drawn evenly, each one turns up
    // about 366 times, so a missing symbol points to a fault and not to bad luck.
    for (int i = 0; i < 200; i++) {
        char many[65];
        String_GenerateRandom(many, sizeof(many));
        seen += many;
    }
    for (const char *s = symbols; *s; s++) EXPECT_NE(std::string::npos, seen.find(*s)) << *s;
    EXPECT_EQ(seen.size(), strspn(seen.c_str(), symbols));
}

TEST(String, Edits) {
    // The edits share one signature so that a single loop can run them. Functions that need more
    // arguments are wrapped in lambdas without captures, which convert to plain function pointers.
    struct EditCase {
        const char *what;
        const char *before;
        int (*edit)(char *);
        const char *after;
    };
    // The characters to trim are a set and not a word, so "xyaxy" loses both letters at both ends.
    // Removing quotes drops single ones and turns a doubled one into one. Lowering changes ASCII
    // letters only, so the bytes C3 89 stay as they are.
    const EditCase cases[] = {
        {"trim right set", "a ", [](char *t) { return String_TrimRightChars(t, " "); }, "a"},
        {"trim whitespace", "\tx\n", String_TrimWhitespace, "x"},
        {"trim spaces", "  a b  ", String_TrimSpaces, "a b"},
        {"trim left spaces", "  a ", String_TrimLeftSpaces, "a "},
        {"trim right spaces", " a  ", String_TrimRightSpaces, " a"},
        {"trim all blank", "   ", String_TrimSpaces, ""},
        {"trim chars", "xyaxy", [](char *t) { return String_TrimChars(t, "xy"); }, "a"},
        {"trim empty set", " a ", [](char *t) { return String_TrimChars(t, ""); }, " a "},
        {"remove quotes", "\"quoted\"", String_RemoveQuotes, "quoted"},
        {"doubled quote", "a\"\"b", String_RemoveQuotes, "a\"b"},
        {"quote at end", "ab\"", String_RemoveQuotes, "ab"},
        {"upper", "abC1", String_ToUpper, "ABC1"},
        {"lower", "ABc\xC3\x89", String_ToLower, "abc\xC3\x89"},
        {"replace char", "a.b.c", [](char *t) { return String_ReplaceChar('.', '/', t); }, "a/b/c"},
        {"remove start", "abcdef", [](char *t) { return String_RemoveStart(t, 2); }, "cdef"},
        {"remove all", "ab", [](char *t) { return String_RemoveStart(t, 2); }, ""},
        {"remove none", "ab", [](char *t) { return String_RemoveStart(t, 0); }, "ab"},
    };
    for (const EditCase &c : cases) {
        char buffer[64];
        String_Copy(buffer, c.before, sizeof(buffer));
        // An edit that changes nothing, such as trimming with an empty set, also returns 1. The
        // result means that the edit was possible, not that the text changed.
        EXPECT_EQ(1, c.edit(buffer)) << c.what;
        EXPECT_STREQ(c.after, buffer) << c.what;
    }
    char text[8] = "abc";
    // Removing more characters than the text has is refused as a whole; the text is not emptied.
    EXPECT_EQ(0, String_RemoveStart(text, 4));
    EXPECT_STREQ("abc", text);
    // Four spaces, three letters and the terminator fill the 8 bytes exactly, the tightest case
    // that succeeds.
    EXPECT_EQ(1, String_InsertSpaces(text, 8, 4));
    EXPECT_STREQ("    abc", text);
    EXPECT_EQ(0, String_InsertSpaces(text, 8, 1));  // 7 + 1 + 1 > 8
    EXPECT_STREQ("    abc", text);
    EXPECT_EQ(3, String_CountChar("a,b,,c", ','));
}

TEST(String, Replace) {
    // The search goes from left to right without overlaps, so "aaa" becomes "ba". In the row of
    // size 7, "aaaa" needs 5 bytes and grows by one per replacement. The third would need 8, so
    // two are kept and the result is 0. A result of 0 can also mean that nothing was found.
    const struct {
        const char *find, *replacement, *before;
        int32_t size;
        int result;
        const char *after;
    } cases[] = {
        {"aa", "b", "aaa", 16, 1, "ba"},
        {"a", "xyz", "a", 2, 0, "a"},
        {"a", "aa", "aaa", 16, 1, "aaaaaa"},  // a replacement is never searched again
        {"ab", "", "xabyab", 16, 1, "xy"},
        {"a", "bc", "aaaa", 7, 0, "bcbcaa"},  // stops when the growth does not fit
        {"", "x", "abc", 16, 0, "abc"},
        {"a", "x", "", 16, 0, ""},
        {"A", "x", "aA", 16, 1, "ax"},  // case-sensitive
    };
    for (const auto &c : cases) {
        char buffer[16];
        String_Copy(buffer, c.before, sizeof(buffer));
        EXPECT_EQ(c.result, String_Replace(c.find, c.replacement, buffer, c.size)) << c.before;
        EXPECT_STREQ(c.after, buffer) << c.before << " " << c.find;
    }
    char buffer[16] = "a-a-a";
    int32_t count = 0;
    EXPECT_EQ(1, String_ReplaceEx("a", "bb", buffer, sizeof(buffer), &count));
    EXPECT_EQ(3, count);
}

TEST(String, Compare) {
    // The return value says whether the texts are equal, and the order comes back separately as
    // -1, 0 or 1. As a signed byte, 0xE9 would be negative and sort before 'a'.
    const struct {
        const char *a, *b;
        int32_t order, orderNoCase;
    } cases[] = {
        {"abc", "abc", 0, 0}, {"abc", "abd", -1, -1}, {"ab", "abc", -1, -1},
        {"b", "a", 1, 1},     {"ABC", "abc", -1, 0},  {"\xE9", "a", 1, 1},  // unsigned bytes
        {"", "", 0, 0},
    };
    for (const auto &c : cases) {
        int32_t order = 9;
        EXPECT_EQ(c.order == 0, String_Compare(c.a, c.b, &order)) << c.a << " " << c.b;
        EXPECT_EQ(c.order, order) << c.a << " " << c.b;
        EXPECT_EQ(c.orderNoCase == 0, String_CompareNoCase(c.a, c.b, &order));
        EXPECT_EQ(c.orderNoCase, order) << c.a << " " << c.b;
        EXPECT_EQ(c.order == 0, String_Equals(c.a, c.b));
        EXPECT_EQ(c.orderNoCase == 0, String_EqualsNoCase(c.a, c.b));
    }
    EXPECT_EQ(1, String_EqualsN("abcx", "abcy", 3));
    EXPECT_EQ(0, String_EqualsN("abcx", "abcy", 4));
    // The limit is a maximum. The comparison ends at the terminators, so a limit of 10 is fine for
    // two-letter texts, while "ab" and "abc" still differ at the third place.
    EXPECT_EQ(1, String_EqualsN("ab", "ab", 10));
    EXPECT_EQ(0, String_EqualsN("ab", "abc", 10));
    EXPECT_EQ(1, String_EqualsNoCaseN("ABx", "aby", 2));
    EXPECT_EQ(1, String_EqualsNoCaseN("a", "b", 0));
    // The listed characters are skipped wherever they stand and letter case is ignored, so "1.0-A"
    // is compared as "10a". A text made only of skipped characters equals an empty one.
    EXPECT_EQ(1, String_EqualsSkippingChars("1.0-A", "10a", ".-"));
    EXPECT_EQ(0, String_EqualsSkippingChars("1.0-A", "10ab", ".-"));
    EXPECT_EQ(1, String_EqualsSkippingChars("--", "", "-"));

    const struct {
        const char *text, *suffix;
        int ends, endsNoCase;
    } ends[] = {
        {"file.exe", ".exe", 1, 1}, {"xe", ".exe", 0, 0},  // a suffix longer than the text
        {"FILE.EXE", ".exe", 0, 1}, {"abc", "", 1, 1},    {"", "", 1, 1}, {"", "a", 0, 0},
    };
    for (const auto &c : ends) {
        EXPECT_EQ(c.ends, String_EndsWith(c.text, c.suffix)) << c.text << " " << c.suffix;
        EXPECT_EQ(c.endsNoCase, String_EndsWithNoCase(c.text, c.suffix)) << c.text;
    }
    EXPECT_EQ(1, String_StartsWith("abc", ""));
    EXPECT_EQ(1, String_StartsWith("abc", "ab"));
    EXPECT_EQ(0, String_StartsWith("ab", "abc"));
    EXPECT_EQ(1, String_StartsWithNoCase("ABc", "ab"));
}

TEST(String, Search) {
    const char *text = "a.b[c]\\d.e";
    const char *at = NULL;
    EXPECT_EQ(1, String_FindChar(text, '.', &at));
    EXPECT_EQ(1, at - text);
    EXPECT_EQ(1, String_FindLastChar(text, '.', &at));
    EXPECT_EQ(8, at - text);
    // A failed search sets the output to NULL, so the position from the call before does not
    // survive.
    EXPECT_EQ(0, String_FindChar(text, 'z', &at));
    EXPECT_EQ(NULL, at);
    // The earliest character of the set wins, whatever its place in the set: '[' at 3 comes before
    // the backslash at 6.
    EXPECT_EQ(1, String_FindAnyChar(text, "[\\", &at));
    EXPECT_EQ(3, at - text);
    EXPECT_EQ(1, String_FindLastKeySeparator("a[1]\\b", &at));
    EXPECT_EQ(4, at - "a[1]\\b" + 0);
    EXPECT_EQ(0, String_FindLastKeySeparator("abc", &at));

    // A lastOffset of -1 means that the backward search fails. The two directions differ on empty
    // input: in an empty text, String_Find reports an empty part as missing, while String_FindLast
    // finds it at 0. In "abc" an empty part is found at 0 and, from the back, at 3, on the
    // terminator.
    const struct {
        const char *text, *part;
        int found;
        int offset;
        int lastOffset;
    } cases[] = {
        {"abcabc", "bc", 1, 1, 4}, {"abc", "", 1, 0, 3},      {"", "", 0, 0, 0},
        {"", "a", 0, 0, -1},       {"abc", "abcd", 0, 0, -1}, {"aaa", "aa", 1, 0, 1},
    };
    for (const auto &c : cases) {
        at = NULL;
        EXPECT_EQ(c.found, String_Find(c.text, c.part, &at)) << c.text << "/" << c.part;
        if (c.found) {
            EXPECT_EQ(c.offset, at - c.text) << c.text << "/" << c.part;
        }
        int lastFound = String_FindLast(c.text, c.part, &at);
        EXPECT_EQ(c.lastOffset >= 0, lastFound) << c.text << "/" << c.part;
        if (lastFound) {
            EXPECT_EQ(c.lastOffset, at - c.text) << c.text << "/" << c.part;
        }
    }
    EXPECT_EQ(1, String_FindNoCase("xABc", "bC", &at));
    EXPECT_EQ(1, String_ContainsNoCase("Hello", "LL"));
    EXPECT_EQ(0, String_Contains("Hello", "LL"));
    EXPECT_EQ(1, String_ContainsChar("Hello", 'o'));
}

TEST(String, GetField) {
    // Blanks, tabs and line feeds around a field are removed. An empty field between two
    // separators exists, but nothing after a final separator counts as a field, so index 2 of
    // "a,b," fails. A field too long for the buffer is cut, "abcdef" to "abc" with size 4, and
    // reported as 0.
    const struct {
        const char *text;
        int32_t index, max;
        int result;
        const char *field;
    } cases[] = {
        {"a, b ,c", 1, 16, 1, "b"},  {"a, b ,c", 3, 16, 0, ""},    {"a, b ,c", 0, 16, 1, "a"},
        {"a, b ,c", 2, 16, 1, "c"},  {"a,b,", 2, 16, 0, ""},       {"", 0, 16, 0, ""},
        {"a,,b", 1, 16, 1, ""},      {"abcdef,g", 0, 4, 0, "abc"}, {"abc,g", 0, 4, 1, "abc"},
        {"a,\t\n b", 1, 16, 1, "b"},
    };
    for (const auto &c : cases) {
        char out[16];
        EXPECT_EQ(c.result, String_GetField(c.text, ',', c.index, out, c.max))
            << c.text << " " << c.index;
        EXPECT_STREQ(c.field, out) << c.text << " " << c.index;
    }
}

TEST(String, ReadLine) {
    // A line ends at CR LF or at two line feeds, and a single line feed stays part of the line.
    // Without an ending the result is 0, yet the bytes are still copied and counted as consumed.
    // The count includes the two ending bytes, so it leads straight to the next line.
    const struct {
        const char *data;
        int result;
        const char *line;
        int32_t consumed;
    } cases[] = {
        {"abc\r\ndef", 1, "abc", 5}, {"abc\n\n", 1, "abc", 5}, {"a\nb\r\n", 1, "a\nb", 5},
        {"abc", 0, "abc", 3},        {"abc\r", 0, "abc\r", 4}, {"\r\n", 1, "", 2},
        {"x\r\n\r\ny", 1, "x", 3},
    };
    for (const auto &c : cases) {
        char out[STRING_READLINE_SIZE];
        int32_t consumed = -1;
        EXPECT_EQ(c.result, String_ReadLine(c.data, String_Length(c.data), out, &consumed))
            << c.data;
        EXPECT_STREQ(c.line, out) << c.data;
        EXPECT_EQ(c.consumed, consumed) << c.data;
    }
    // A long line keeps 77 bytes and its terminator; the rest is consumed.
    std::string longLine(100, 'x');
    longLine += "\r\nnext";
    // The extra byte after the official size is a guard. It must still hold '#' after a line that
    // is longer than the buffer.
    char out[STRING_READLINE_SIZE + 1];
    out[STRING_READLINE_SIZE] = '#';
    int32_t consumed = 0;
    EXPECT_EQ(1, String_ReadLine(longLine.data(), (int32_t)longLine.size(), out, &consumed));
    EXPECT_EQ(std::string(77, 'x'), out);
    EXPECT_EQ('#', out[STRING_READLINE_SIZE]);
    // The 100 characters and the two ending bytes are consumed although only 77 were kept, so the
    // next read starts at "next" and not inside the cut line.
    EXPECT_EQ(102, consumed);
    EXPECT_EQ(0, String_ReadLine("ab", 2, out, NULL));
}

TEST(String, Versions) {
    const struct {
        const char *text;
        int result;
        int32_t a, b, c, d;
    } cases[] = {
        {"1.10.0.0", 1, 1, 10, 0, 0}, {"1,2,3,4", 1, 1, 2, 3, 4},   {"1.2.3.4x", 1, 1, 2, 3, 4},
        {"1.2x.3", 0, 1, 2, 3, 0},    {"", 0, 0, 0, 0, 0},          {"7", 1, 7, 0, 0, 0},
        {"-1.2", 0, -1, 2, 0, 0},     {"1.2.3.4.5", 1, 1, 2, 3, 4},
    };
    for (const auto &c : cases) {
        int32_t a = 9, b = 9, cc = 9, d = 9;
        EXPECT_EQ(c.result, String_ParseVersion(c.text, &a, &b, &cc, &d)) << c.text;
        EXPECT_EQ(c.a, a) << c.text;
        EXPECT_EQ(c.b, b) << c.text;
        EXPECT_EQ(c.c, cc) << c.text;
        EXPECT_EQ(c.d, d) << c.text;
    }
    EXPECT_EQ(1, String_ParseVersion("1.2", NULL, NULL, NULL, NULL));
    int32_t order = 5;
    EXPECT_EQ(1, String_CompareVersion("1.10.0.0", "1.9.9.9", &order));
    EXPECT_EQ(1, order);
    EXPECT_EQ(1, String_CompareVersion("2.0", "2.0.0.1", &order));
    EXPECT_EQ(-1, order);
    EXPECT_EQ(1, String_CompareVersion("3", "3.0", &order));
    EXPECT_EQ(0, order);
    // An order of 0 is also what equal versions give, so a caller has to look at the return value
    // before using it.
    EXPECT_EQ(0, String_CompareVersion("x", "1", &order));
    EXPECT_EQ(0, order);
    char printed[32];
    EXPECT_EQ(1, String_PrintVersion(printed, sizeof(printed), 1, 2, 3, -4));
    EXPECT_STREQ("1.2.3.-4", printed);
}

// The rule as stated, recursively: a '*' that ends the pattern takes the rest;
// another '*' tries the rest of the pattern on every non-empty tail; a text
// that ends while the pattern is at its end, the terminator or a '*' matches.
int RecursiveMatch(const char *t, const char *p, char terminator) {
    for (;;) {
        int patternEnd = *p == 0 || (terminator && *p == terminator);
        if (*t == 0)
            return patternEnd || *p == '*';
        if (*p == '*') {
            if (p[1] == 0 || (terminator && p[1] == terminator))
                return 1;
            // The first tail is the whole remaining text, so a '*' may take nothing. The empty
            // tail is left out on purpose: tried against a rest that starts with '*', it would
            // match.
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

// Words come out by length and, within a length, in alphabet order: "", "a", "b", "aa", "ab" and
// so on. The range from..to holds the words of the previous length, and fixing its end first keeps
// the inner loop from running into the words it is adding.
std::vector<std::string> AllWords(const char *alphabet, int maxLength) {
    std::vector<std::string> words{""};
    size_t from = 0;
    for (int length = 1; length <= maxLength; length++) {
        size_t to = words.size();
        for (size_t i = from; i < to; i++)
            for (const char *c = alphabet; *c; c++) words.push_back(words[i] + *c);
        from = to;
    }
    return words;
}

TEST(StringPattern, MatchesFnmatchFixture) {
    std::ifstream file(std::string(HOST_SOURCE_DIR) + "/tests/core/data/match_pattern.txt");
    ASSERT_TRUE(file.good());
    // Each fixture line has one bit per text, matched by position, so both the order and the count
    // of 63 texts (1 + 2 + 4 + 8 + 16 + 32) have to agree with the file.
    std::vector<std::string> texts = AllWords("ab", 5);
    std::string line;
    int patterns = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string pattern, bits;
        fields >> pattern >> bits;
        // Stream extraction skips blanks and cannot read an empty field, so a dash stands for the
        // empty pattern.
        if (pattern == "-")
            pattern.clear();
        ASSERT_EQ(texts.size(), bits.size());
        for (size_t i = 0; i < texts.size(); i++)
            ASSERT_EQ(bits[i] == '1', String_MatchPattern(texts[i].c_str(), pattern.c_str()) == 1)
                << "text '" << texts[i] << "' pattern '" << pattern << "'";
        patterns++;
    }
    // The exact count catches a shortened fixture, which would otherwise pass with fewer
    // comparisons or none.
    EXPECT_EQ(121, patterns);
}

// This covers 5461 patterns and 127 texts, each with two terminators, close to 1.4 million
// comparisons. With terminator 0 the ';' is an ordinary character that no text contains; otherwise
// it ends the pattern early.
TEST(StringPattern, IterativeEqualsRecursiveRule) {
    std::vector<std::string> patterns = AllWords("ab*;", 6);
    std::vector<std::string> texts = AllWords("ab", 6);
    for (const std::string &pattern : patterns)
        for (const std::string &text : texts)
            for (char terminator : {'\0', ';'})
                ASSERT_EQ(RecursiveMatch(text.c_str(), pattern.c_str(), terminator),
                          String_MatchPatternEx(text.c_str(), pattern.c_str(), terminator, 0))
                    << "text '" << text << "' pattern '" << pattern << "' terminator "
                    << (int)terminator;
}

TEST(StringPattern, CaseAndLists) {
    EXPECT_EQ(1, String_MatchPatternNoCase("Setup.EXE", "*.exe"));
    EXPECT_EQ(0, String_MatchPattern("Setup.EXE", "*.exe"));
    EXPECT_EQ(1, String_MatchPattern("a", "a*b"));  // the text ended at a '*'
    EXPECT_EQ(1, String_MatchPattern("", "*x"));
    EXPECT_EQ(0, String_MatchPattern("ab", "a"));
    // Entries are separated by ';', blanks after a separator are skipped, and one match is enough.
    // An empty entry does not end the search, so "b" is still found in "a;;b".
    const struct {
        const char *text, *list;
        int match;
    } lists[] = {
        {"setup.EXE", "*.dll; *.exe", 1},
        {"abcx", "abc*;zzz", 1},
        {"zzz", "abc*;zzz", 1},
        {"zz", "abc*;zzz", 0},
        {"anything", "*", 1},
        {"x.txt", "*.dll;  *.exe", 0},
        {"a.DLL", "*.dll", 1},
        {"b", "a;;b", 1},
        {"", "", 1},
    };
    for (const auto &c : lists) {
        EXPECT_EQ(c.match, String_MatchPatternListNoCase(c.text, c.list))
            << c.text << " " << c.list;
        // The list function without NoCase in its name must give the same answers, including
        // "setup.EXE" against "*.exe". It ignores case too, unlike String_MatchPattern above.
        EXPECT_EQ(c.match, String_MatchPatternList(c.text, c.list)) << c.text << " " << c.list;
    }
    // Long texts stay linear enough: many stars against a text that fails late.
    std::string text(4000, 'a');
    EXPECT_EQ(1, String_MatchPattern(text.c_str(), "*a*a*a*a*a*a*b"));  // ends at a '*'
    // With the final 'c' the text can no longer end at a '*', and there is no 'b' to find. A
    // matcher that went back to every star would try a huge number of ways to share out the 4000
    // letters before it could answer 0.
    text += 'c';
    EXPECT_EQ(0, String_MatchPattern(text.c_str(), "*a*a*a*a*a*a*b"));
}

}  // namespace
