// Formatter: the documented edge cases, the program's own conversions, the
// bounded writer, and large random comparisons against glibc snprintf and
// python3's json.loads.
#include "core/text.h"

#include <gtest/gtest.h>

#include "support/core_fixture.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

// These tests drive the formatter by two routes: Format prints into a fixed buffer and returns the
// text, while FormatWriter sends the pieces through a callback and returns the result flag. Fixed
// tables pin down the rules where the engine departs from C. The random tests then leave out those
// combinations and compare the rest with snprintf, and the JSON test hands its strings to a python
// script. Format cuts its result at 2047 bytes, so expected texts must stay shorter than that.
std::string Format(const char *format, ...) {
    char buffer[2048];
    va_list arguments;
    va_start(arguments, format);
    String_PrintV(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return buffer;
}

// Formats through a writer that records every call, to see the result flag.
struct Recorder {
    std::string Text;
    int Calls = 0;
};
// Takes each piece whole by reporting the full length as written and returning 1. The append goes
// by length, so a piece needs no terminator.
int Record(void *context, const char *data, int32_t length, int32_t *written) {
    Recorder *recorder = (Recorder *)context;
    recorder->Text.append(data, (size_t)length);
    recorder->Calls++;
    *written = length;
    return 1;
}
// Returns 1 when the whole format was walked and 0 when the walk stopped at an unknown conversion.
// A NULL recorder also passes a NULL writer.
int FormatWriter(Recorder *recorder, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = String_FormatToWriter(format, recorder, recorder ? Record : NULL, arguments);
    va_end(arguments);
    return result;
}

struct Case {
    const char *what;
    // Owns its text, since Format returns a temporary. The whole table is formatted before the
    // first comparison runs.
    std::string got;
    const char *expected;
};

// Rules that differ from C: %p prints upper-case hex without a prefix, %f and %e default to 12
// decimals, exact halves round up (2.5 gives 3), %S and %C change to upper case, and %ld takes 32
// bits. %r picks its ending from the last digits, with 11 to 13 as exceptions: 21 gives 21st, but
// 111 gives 111th.
TEST(Format, DocumentedEdgeCases) {
    // UTF-16 text ends with a zero unit. The single unit 0xE9 becomes the two UTF-8 bytes C3 A9.
    const uint16_t eAcute[] = {0xE9, 0};
    const unsigned char address[4] = {192, 168, 0, 1};
    // Padding with zeros goes between sign and digits: -1.5 with "%010.2f" is "-1.50", filled up
    // to ten characters as "-000001.50". A negative "*" width means left alignment, so -3 with the
    // value 1 gives "1" and two blanks.
    const Case cases[] = {
        {"%05d -5", Format("%05d", -5), "-0005"},
        {"%+d 5", Format("%+d", 5), "+5"},
        {"% d 5", Format("% d", 5), " 5"},
        {"%#x 255", Format("%#x", 255), "0xff"},
        {"%#X 255", Format("%#X", 255), "0XFF"},
        {"%#o 8", Format("%#o", 8), "010"},
        {"%#x 0", Format("%#x", 0), "0"},
        {"%p 0x1234", Format("%p", (void *)0x1234), "1234"},
        {"%08p 0x1234", Format("%08p", (void *)0x1234), "00001234"},
        {"%lld", Format("%lld", (int64_t)-1234567890123LL), "-1234567890123"},
        {"%I64d", Format("%I64d", (int64_t)9000000000LL), "9000000000"},
        {"%I64u", Format("%I64u", UINT64_MAX), "18446744073709551615"},
        {"%ld reads 32 bits", Format("%ld %d", 7, 8), "7 8"},
        {"%r", Format("%r %r %r %r %r %r %r %r %r %r", 1, 2, 3, 4, 11, 12, 13, 21, 101, 111),
         "1st 2nd 3rd 4th 11th 12th 13th 21st 101st 111th"},
        {"%r -1", Format("%r", -1), "-1st"},
        {"%r 0", Format("%r", 0), "0th"},
        {"%f 1.5", Format("%f", 1.5), "1.500000000000"},
        {"%.2f 2.5", Format("%.2f", 2.5), "2.50"},
        {"%.0f 2.5", Format("%.0f", 2.5), "3"},
        {"%g 0.1", Format("%g", 0.1), "0.1"},
        {"%g 1e20", Format("%g", 1e20), "1e+20"},
        {"%e 250", Format("%e", 250.0), "2.500000000000e+02"},
        {"%!.1f 3", Format("%!.1f", 3.0), "3.0"},
        {"NaN", Format("%f", NAN), "NaN"},
        {"Inf", Format("%f", INFINITY), "Inf"},
        {"-Inf", Format("%f", -INFINITY), "-Inf"},
        {"%+f Inf", Format("%+f", INFINITY), "+Inf"},
        {"%5%", Format("%5%"), "    %"},
        {"lone %", Format("100%"), "100%"},
        {"%.3s", Format("%.3s", "abcxyz"), "abc"},
        {"%s NULL", Format("[%s]", (const char *)NULL), "[]"},
        {"%S", Format("%S", "abc"), "ABC"},
        {"%C", Format("%C", 'z'), "Z"},
        {"%!s UTF-16", Format("%!s", eAcute), "\xC3\xA9"},
        {"%ls UTF-16", Format("%ls", eAcute), "\xC3\xA9"},
        {"%js", Format("%js", "\"\\\n\xC3\xA9"), "\\\"\\\\\\n\\u00E9"},
        {"%ipv4", Format("%ipv4", address), "192.168.0.1"},
        {"%v", Format("%v", address), "192.168.0.1"},
        {"%.3c", Format("%.3c", 'a'), "aaa"},
        {"%.0c", Format("[%.0c]", 'a'), "[]"},
        {"%lc", Format("%lc", 0x20AC), "\xE2\x82\xAC"},
        {"%*d", Format("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
        {"%*d negative", Format("%*d|", -3, 1), "1  |"},
        {"%.*f", Format("%.*f", 1, 0.25), "0.3"},
        {"%E", Format("%E", 0.000123), "1.230000000000E-04"},
        {"%G", Format("%G", 1e-10), "1E-10"},
        {"%e three digits", Format("%.1e", 1e123), "1.0e+123"},
        {"-0.0 has no sign", Format("%.1f", -0.0), "0.0"},
        {"%#.0f keeps the point", Format("%#.0f", 3.0), "3."},
        {"%010.2f", Format("%010.2f", -1.5), "-000001.50"},
        {"%x of -1", Format("%x", -1), "ffffffff"},
        {"%llx", Format("%llx", (uint64_t)0xfedcba9876543210ULL), "fedcba9876543210"},
        {"%u of -1", Format("%u", -1), "4294967295"},
        {"%#s UTF-32", Format("%#s", (const uint32_t *)U"\U0001F600"), "\xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, c.got) << c.what;
}

// Measure, then print, from one list: the engine walks a copy of the list, so
// the caller's list is still whole for the second walk.
std::string MeasureThenPrint(int32_t *measured, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    *measured = String_GetFormattedLengthV(format, arguments);
    // Must hold the whole text. A cut at 255 bytes would make the printed size differ from the
    // measured one.
    char buffer[256];
    String_PrintV(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    return buffer;
}

// The arguments mix pointers, a 64-bit integer and a double, so a second walk that began where the
// first had ended would print something else.
TEST(Format, ListCanBeWalkedTwice) {
    int32_t measured = 0;
    std::string text =
        MeasureThenPrint(&measured, "%s=%lld %.2f %p", "key", (int64_t)1 << 40, 2.5, (void *)0xABC);
    EXPECT_EQ("key=1099511627776 2.50 ABC", text);
    // The measured length leaves out the terminator: 26 for this text.
    EXPECT_EQ((int32_t)text.size(), measured);
}

// The value needs more than 32 bits, so a formatter that read only half of it would print
// 56789ABC. The "#" prefix stays lower case although the digits are upper case.
TEST(Format, WholePointer) {
    void *pointer = (void *)(uintptr_t)0x123456789ABCULL;
    EXPECT_EQ("123456789ABC", Format("%p", pointer));
    EXPECT_EQ("0x123456789ABC", Format("%#p", pointer));
}

// Literal text in front of the bad conversion has already reached the writer and stays there; the
// conversion and all that follows are dropped. So "ab%yc" leaves "ab" and returns 0. A format that
// ends inside a conversion, such as "x%l", stops the same way.
TEST(Format, UnknownConversionStopsTheWalk) {
    const struct {
        const char *format;
        const char *written;
    } cases[] = {
        {"ab%yc", "ab"}, {"x%5w d", "x"},  // a width, a w modifier and then a blank
        {"x%l", "x"},    {"x%-", "x"},    {"%zu", ""},
    };
    for (const auto &c : cases) {
        Recorder recorder;
        EXPECT_EQ(0, FormatWriter(&recorder, c.format, 1)) << c.format;
        EXPECT_EQ(c.written, recorder.Text) << c.format;
    }
    Recorder recorder;
    EXPECT_EQ(1, FormatWriter(&recorder, "%d%%", 5));
    // A NULL writer walks the format and writes nothing.
    EXPECT_EQ(1, FormatWriter(NULL, "%d %s", 5, "x"));
    // The walk still finds the unknown conversion without a writer, so a format can be checked
    // without producing output.
    EXPECT_EQ(0, FormatWriter(NULL, "%d %y", 5));
}

// The return value is the number of bytes stored, not the length the full text would have had as
// with C's snprintf: ten characters into 8 bytes return 7.
TEST(Format, PrintBufferCutsAndReports) {
    char buffer[8];
    // Filled with a non-zero byte so that a missing terminator cannot go unnoticed.
    memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(7, String_Print(buffer, 8, "%s", "0123456789"));
    EXPECT_STREQ("0123456", buffer);
    // Exactly size - 1 bytes fit.
    EXPECT_EQ(7, String_Print(buffer, 8, "%s", "abcdefg"));
    EXPECT_STREQ("abcdefg", buffer);
    // Size 0 writes nothing, size 1 only the terminator.
    buffer[0] = 'q';
    EXPECT_EQ(0, String_Print(buffer, 0, "%s", "abc"));
    EXPECT_EQ('q', buffer[0]);
    EXPECT_EQ(0, String_Print(buffer, 1, "%s", "abc"));
    EXPECT_EQ(0, buffer[0]);
    // Cut across many writes: literal runs, fills and a number.
    char small[10];
    // Nine bytes fit: "ab" takes 2, the padded number 5 and "cd" 2. The padded "q" and "xyz" then
    // find no room.
    EXPECT_EQ(9, String_Print(small, sizeof(small), "ab%5dcd%-4sxyz", 42, "q"));
    EXPECT_STREQ("ab   42cd", small);

    StringPrintBuffer printBuffer;
    // Four bytes leave room for three characters and the terminator.
    String_InitPrintBuffer(&printBuffer, buffer, 4);
    int32_t written = -1;
    // A length of -1 makes the writer measure the terminated string itself.
    EXPECT_EQ(1, String_WritePrintBuffer(&printBuffer, "ab", -1, &written));
    EXPECT_EQ(2, written);
    // Only one of the two bytes fits. The call still returns 1, so the cut shows in the written
    // count and in Overflow.
    EXPECT_EQ(1, String_WritePrintBuffer(&printBuffer, "cd", 2, &written));
    EXPECT_EQ(1, written);
    EXPECT_EQ(1, printBuffer.Overflow);
    // With the buffer full, a further write stores nothing and returns 0.
    EXPECT_EQ(0, String_WritePrintBuffer(&printBuffer, "e", 1, &written));
    EXPECT_EQ(0, written);
    // Finishing returns 0 because of the overflow, yet the buffer holds the cut text with its
    // terminator.
    EXPECT_EQ(0, String_FinishPrintBuffer(&printBuffer));
    EXPECT_STREQ("abc", buffer);
}

TEST(Format, LengthAndAppend) {
    EXPECT_EQ(5, String_GetFormattedLength("%s-%d", "ab", 12));
    // DBL_MAX has 309 digits before the point; the point and 165 decimals make 475. Measuring has
    // no buffer that could cut this.
    EXPECT_EQ(309 + 1 + 165, String_GetFormattedLength("%.165f", DBL_MAX));
    char buffer[16] = "abc";
    EXPECT_EQ(3, String_AppendPrint(buffer, sizeof(buffer), "%d", 123));
    EXPECT_STREQ("abc123", buffer);
    // Six of the 16 bytes hold text and one is kept for the terminator, so nine of the ten
    // characters fit. The return value counts only what was appended.
    EXPECT_EQ(9, String_AppendPrint(buffer, sizeof(buffer), "%s", "0123456789"));
    EXPECT_STREQ("abc123012345678", buffer);
    EXPECT_EQ(0, String_AppendPrint(buffer, sizeof(buffer), "%s", "x"));
}

// Pushes width, precision and magnitude to their limits, where the output is longest. Width is
// held to 340 and integer precision to 310.
TEST(Format, LargestNumbersStayInTheBuffer) {
    std::string fixed = Format("%.165f", -DBL_MAX);
    EXPECT_EQ(1u + 309 + 1 + 165, fixed.size());
    // Compares the sign and the first 14 digits only, which leaves open how the engine fills the
    // far digits of so large a number.
    EXPECT_EQ("-17976931348623", fixed.substr(0, 15));
    EXPECT_EQ(std::string(340, '0'), Format("%0340d", 0));
    // The precision gives 310 digits and the width adds 30 blanks.
    EXPECT_EQ(340u, Format("%340.310d", 5).size());
    EXPECT_EQ(311u, Format("%#.999o", 1).size());  // precision clamped to 310, then prefix
    // The width is cut to 340; the 1 taken off is the closing bar, which shows that the padding
    // came before it.
    EXPECT_EQ(340u, Format("%-99999d|", 1).size() - 1);
    // The value is far too small to reach the 165th decimal, so the text is "0." and 165 decimals,
    // 167 characters.
    std::string tiny = Format("%.165f", 4.9e-324);
    EXPECT_EQ(167u, tiny.size());
    EXPECT_EQ("4.940656458412e-324", Format("%e", 4.9e-324));
}

// A sequence that starts well but is cut short becomes one U+FFFD for all its bytes, and a byte
// that cannot continue the sequence is read afresh. So E2 82 at the end gives one replacement,
// while ED A0 80 gives three, because A0 may not follow ED.
TEST(Format, JsonEscapes) {
    // Above U+FFFF the escape is a surrogate pair: 1F600 less 10000 is F600, whose upper ten bits
    // 3D give D83D and lower ten bits 200 give DE00. Width counts the escaped text, so the four
    // characters of the last case get four blanks. "\xE2" and "A" are separate literals because A
    // would otherwise be read as another hex digit.
    const Case cases[] = {
        {"controls", Format("%js", "\x01\x1f\t\b\f\r"), "\\u0001\\u001F\\t\\b\\f\\r"},
        {"slash and DEL", Format("%js", "/\x7f"), "/\x7f"},
        {"above U+FFFF", Format("%js", "\xF0\x9F\x98\x80"), "\\uD83D\\uDE00"},
        {"stray continuation", Format("%js", "a\x80z"), "a\\uFFFDz"},
        {"cut sequence", Format("%js", "a\xE2\x82"), "a\\uFFFD"},
        {"cut by ASCII",
         Format("%js",
                "\xE2"
                "A"),
         "\\uFFFDA"},
        {"overlong", Format("%js", "\xC0\xAF"), "\\uFFFD\\uFFFD"},
        {"surrogate", Format("%js", "\xED\xA0\x80"), "\\uFFFD\\uFFFD\\uFFFD"},
        {"beyond U+10FFFF", Format("%js", "\xF4\x90\x80\x80"), "\\uFFFD\\uFFFD\\uFFFD\\uFFFD"},
        {"overlong three bytes", Format("%js", "\xE0\x80\xAFx"), "\\uFFFD\\uFFFD\\uFFFDx"},
        {"cut four bytes", Format("%js", "\xF0\x9F\x98x"), "\\uFFFDx"},
        {"precision ignored", Format("%.1js", "abc"), "abc"},
        {"UTF-16 pair", Format("%ljs", (const uint16_t *)u"\U0001F600\"x"), "\\uD83D\\uDE00\\\"x"},
        {"lone surrogate", Format("%ljs", (const uint16_t *)u"\xD800z"), "\\uFFFDz"},
        {"width pads", Format("%8js|", "a\"b"), "    a\\\"b|"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, c.got) << c.what;
}

// In C the width is only a minimum. Here it is also a maximum for strings, so "%3s" cuts "abcdef"
// to three characters.
TEST(Format, StringWidthCutsLongerText) {
    EXPECT_EQ("abc", Format("%3s", "abcdef"));
    EXPECT_EQ("  abc", Format("%5s", "abc"));
    EXPECT_EQ("abc  |", Format("%-5s|", "abc"));
    EXPECT_EQ("ABC", Format("%3S", "abcdef"));
    // The precision cuts to two characters first, then the width pads to four.
    EXPECT_EQ("  ab", Format("%4.2s", "abcdef"));
}

// glibc snprintf as the peer for integers, characters and strings over
// flags x width x precision. Combinations where this engine documents another
// rule are left to the tables above: the 0 flag raises the precision (so it
// also applies with "-" and an explicit precision, and does not count the
// "#" prefix), precision 0 still prints the digit 0, "#o" adds its 0 in
// front of any zeros, a width cuts a longer string, a precision repeats %c.
TEST(Format, RandomIntegersMatchGlibc) {
    // The fixed seed makes a failing case come back on the next run.
    std::mt19937_64 random(20261216);
    const char conversions[] = "diuoxXcs";
    // The position in this string is the flag's bit number: "-" is 1, "+" 2, blank 4, "#" 8 and
    // "0" 16. The masks below depend on this order.
    const char *flagSet = "-+ #0";
    const char *words[] = {"", "a", "hello", "x y z", "0123456789abcdef"};
    int compared = 0;
    // Skipped combinations do not count as compared. The second limit ends the loop if the filters
    // ever reject nearly everything, and the count check after the loop then fails.
    for (int n = 0; compared < 100000 && n < 1000000; n++) {
        char conversion = conversions[random() % 8];
        std::string format = "%";
        int flags = 0;
        for (int f = 0; f < 5; f++)
            if (random() % 4 == 0) {
                format += flagSet[f];
                flags |= 1 << f;
            }
        int width = random() % 3 == 0 ? 0 : (int)(random() % 25);
        int precision = random() % 2 ? -1 : (int)(random() % 25);
        // A width of 0 is left out, because a "0" written here would be read as the zero flag.
        if (width)
            format += std::to_string(width);
        if (precision >= 0) {
            // Two appends: g++ 12 warns falsely (-Wrestrict) on '"." + string' at -O3.
            format += '.';
            format += std::to_string(precision);
        }
        int is64 = (conversion != 'c' && conversion != 's') && random() % 2;
        if (is64)
            format += "ll";
        format += conversion;
        int64_t value64 = (int64_t)random();
        // Three of four draws replace the full 64-bit value: with a number from -500 to 499, with
        // zero, or with one shifted right by 0 to 63 bits so that short and long numbers all
        // occur.
        switch (random() % 4) {
            case 0:
                value64 = (int64_t)(random() % 1000) - 500;
                break;
            case 1:
                value64 = 0;
                break;
            case 2:
                value64 = (int64_t)(random() >> (random() % 64));
                break;
            default:
                break;
        }
        int32_t value32 = (int32_t)value64;
        const char *word = words[random() % 5];
        int zero = flags & 16, minus = flags & 1, hash = flags & 8;
        bool integer = conversion != 'c' && conversion != 's';
        if (integer && zero && (minus || precision >= 0))
            continue;
        // With d, i, u and o ruled out, this skips x and X, whose prefix the two engines count
        // differently against a zero-filled width. Octal with "#" has its own check below.
        if (integer && zero && hash && conversion != 'o' && conversion != 'd' &&
            conversion != 'i' && conversion != 'u')
            continue;
        // C prints no digit at all here. The test looks at the value really passed, since a
        // non-zero 64-bit number can have a zero lower half.
        if (integer && precision == 0 && (is64 ? value64 : value32) == 0)
            continue;
        // For 8, "%#.3o" is "010" in glibc, where the precision already supplies the leading zero;
        // this engine puts one more in front.
        if (conversion == 'o' && hash && (precision >= 0 || zero))
            continue;
        if (conversion == 'c' && precision >= 0)
            continue;
        // Compares the length left after the precision, so "hello" with "%3.2s" stays in. The 99
        // stands for no precision and exceeds the longest word.
        if (conversion == 's' && width > 0 &&
            (int)strnlen(word, precision < 0 ? 99 : (size_t)precision) > width)
            continue;
        if (conversion == 'c' || conversion == 's') {
            // Only "-" remains allowed for characters and strings.
            if (flags & (2 | 4 | 8 | 16))
                continue;  // undefined for c and s in C
        }
        char expected[512];
        std::string got;
        if (conversion == 's') {
            snprintf(expected, sizeof(expected), format.c_str(), word);
            got = Format(format.c_str(), word);
        } else if (conversion == 'c') {
            // The low four bits give the letters A to P, so the character is printable and never
            // the terminator.
            snprintf(expected, sizeof(expected), format.c_str(), 'A' + (int)(value32 & 15));
            got = Format(format.c_str(), 'A' + (int)(value32 & 15));
        } else if (is64) {
            snprintf(expected, sizeof(expected), format.c_str(), (long long)value64);
            got = Format(format.c_str(), value64);
        } else {
            std::string narrow = format;
            snprintf(expected, sizeof(expected), narrow.c_str(), value32);
            got = Format(format.c_str(), value32);
        }
        ASSERT_EQ(std::string(expected), got) << format << " value " << value64;
        compared++;
    }
    EXPECT_EQ(100000, compared);
}

// Floats: values of at most 15 significant digits (exponents -300 to 300)
// printed with an explicit precision that keeps at most 15 of them, never at
// a tie, where this engine rounds half up and glibc to the exact binary value.
TEST(Format, RandomFloatsMatchGlibc) {
    std::mt19937_64 random(7);
    const char conversions[] = "feEgG";
    int compared = 0;
    for (int n = 0; n < 50000; n++) {
        int digits = 1 + (int)(random() % 15);
        // Draws below 10 to the 15th, then keeps the lowest 1 to 15 digits, so short mantissas are
        // as common as long ones.
        int64_t mantissa = (int64_t)(random() % 1000000000000000ULL);
        int64_t limit = 1;
        for (int i = 0; i < digits; i++) limit *= 10;
        mantissa %= limit;
        int exponent10 = (int)(random() % 600) - 300;
        char text[64];
        snprintf(text, sizeof(text), "%lldE%d", (long long)mantissa, exponent10);
        double value = strtod(text, NULL);
        if (random() % 2)
            value = -value;
        // Zero has no significant digits to count. A long mantissa with an exponent near 299 goes
        // beyond DBL_MAX, and strtod returns infinity.
        if (value == 0 || !isfinite(value))
            continue;
        char conversion = conversions[random() % 5];
        int precision = (int)(random() % 17);
        char exact[64];
        snprintf(exact, sizeof(exact), "%.16e", fabs(value));  // d.ddd...e+XX
        // The exponent in this form is the power of ten of the leading digit: 1234 prints as
        // 1.234...e+03 and gives 3.
        int magnitude = atoi(strchr(exact, 'e') + 1);
        // Significant digits kept and the digit string of the value.
        int kept;
        // Counts the significant digits that the output keeps. For "f" these are the digits before
        // the point plus the precision: 1234.5 with one decimal keeps 3 + 1 + 1 = 5. Below 1 the
        // number is negative or zero when the value starts beyond the last decimal. "e" has one
        // digit before the point, and "g" treats precision 0 as 1.
        if (conversion == 'f')
            kept = magnitude + 1 + precision;
        else if (conversion == 'e' || conversion == 'E')
            kept = precision + 1;
        else
            kept = precision == 0 ? 1 : precision;
        if (kept > 15 || kept < 1)
            continue;
        // The decimal digits the value was written with (its mantissa).
        std::string all = std::to_string(mantissa) + std::string(20, '0');
        // A tie: the digits after the cut are 5 followed by zeros.
        std::string rest = all.substr((size_t)kept);
        // 25 cut to one digit leaves "5000..." and is skipped as a tie; 251 leaves "51000..." and
        // is compared.
        if (rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos)
            continue;
        std::string format = std::string("%.") + std::to_string(precision) + conversion;
        char expected[512];
        snprintf(expected, sizeof(expected), format.c_str(), value);
        ASSERT_EQ(std::string(expected), Format(format.c_str(), value)) << format << " " << text;
        compared++;
    }
    // The filters drop many draws, so this lower bound keeps the test from passing on a handful of
    // comparisons.
    EXPECT_GT(compared, 5000);
}

// python3's json.loads must accept the "%js" form of any byte string and give
// back its UTF-8 reading (ill-formed parts as U+FFFD).
TEST(Format, JsonStringsParseInPython) {
    const char *python = "/usr/bin/python3";
    if (access(python, X_OK) != 0)
        GTEST_SKIP() << "no " << python;
    std::string path = CoreTest_TempDir("peers") + "/strings.txt";
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::mt19937 random(1216);
    // Bytes drawn mostly from the ranges where UTF-8 goes wrong.
    const unsigned char interesting[] = {0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x22, 0x2F, 0x5C,
                                         0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                         0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 'a',  'Z'};
    // At most 23 source bytes of up to six characters each, so no escaped text is cut.
    std::vector<char> escaped(8192);
    for (int n = 0; n < 100000; n++) {
        std::string source;
        int length = (int)(random() % 24);
        for (int i = 0; i < length; i++) {
            unsigned char byte;
            // Each of the three sources is used a third of the time. None yields a zero byte,
            // which would end the C string early and make it differ from the recorded hex.
            if (random() % 3 == 0)
                byte = interesting[random() % sizeof(interesting)];
            else if (random() % 2 == 0)
                byte = (unsigned char)(0x80 + random() % 0x40);  // continuation bytes
            else
                byte = (unsigned char)(1 + random() % 255);
            source += (char)byte;
        }
        String_Print(escaped.data(), (int32_t)escaped.size(), "%js", source.c_str());
        // One record per line: the source bytes in hex, a tab, the escaped text. Line breaks in
        // the source are escaped, so they cannot split a record.
        for (unsigned char c : source) fprintf(file, "%02x", c);
        fprintf(file, "\t%s\n", escaped.data());
    }
    // Closing writes out what is still buffered, so a full disk shows up here and not as a
    // puzzling script failure.
    ASSERT_EQ(0, fclose(file));
    // Error output is merged in so that a failure message carries the script's complaint.
    std::string command = std::string(python) + " " + HOST_SOURCE_DIR +
                          "/tools/peers/check_json_strings.py " + path + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char line[1024];
    while (fgets(line, sizeof(line), pipe)) output += line;
    int status = pclose(pipe);
    EXPECT_EQ(0, status) << output;
    // The count must equal the number of records written, which catches a script that stopped
    // early without an error.
    EXPECT_EQ("checked 100000\n", output);
    unlink(path.c_str());
}

class FormatLogTest : public CoreTest {};

// A cut text reaches the developer log with the format that overran.
TEST_F(FormatLogTest, OverrunIsLogged) {
    std::string dir = CoreTest_TempDir("overrun");
    std::string path = dir + "/host.developer.log";
    ASSERT_TRUE(Debug_SetFlags(path.c_str(), DEBUG_FILE));
    char buffer[8];
    EXPECT_EQ(7, String_Print(buffer, sizeof(buffer), "%s-overrun-marker", "0123456789"));
    EXPECT_EQ(3, String_Print(buffer, sizeof(buffer), "fit"));  // nothing logged
    // Logging to the file is turned off before the file is read back.
    Debug_SetFlags(nullptr, 0);
    std::string log = CoreTest_ReadFile(path);
    EXPECT_NE(std::string::npos,
              log.find("ERROR: The next string overran the print buffer!\nLINE: "))
        << log;
    // The marker lies beyond the cut at seven characters, so it can only have come from the logged
    // format, not from the printed text.
    EXPECT_NE(std::string::npos, log.find("%s-overrun-marker")) << log;
    EXPECT_EQ(std::string::npos, log.find("fit")) << log;
}

}  // namespace
