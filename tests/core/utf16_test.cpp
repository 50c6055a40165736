// UTF-8/UTF-16 conversions against iconv and Python's decoder, wide-string
// helpers, and the HTML entity table against Python's html.entities.
#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/utf16.h"

namespace {

// The buffer is prefilled with '#' and is one unit larger than the capacity passed on, so the zero
// checked at index n must have been written by the converter. The capacity includes the terminator
// and the returned count does not: "abc" with a capacity of 3 gives n = 2 and u"ab".
std::u16string U16(const char *utf8, int32_t maxUnits = 4096) {
    std::vector<char16_t> buffer((size_t)maxUnits + 1, u'#');
    int32_t n = StringUtf16_FromUtf8(buffer.data(), utf8, maxUnits);
    EXPECT_EQ(buffer[(size_t)n], 0) << "terminated";
    return std::u16string(buffer.data(), (size_t)n);
}

// The text is taken up to its first NUL rather than by the returned count, because that count
// includes the terminator in some calls and not in others. Callers that test the count itself get
// it raw through result.
std::string U8(const std::u16string &text, int32_t maxBytes = 4096, int32_t *result = nullptr) {
    std::vector<char> buffer((size_t)maxBytes + 1, '#');
    int32_t n = StringUtf16_ToUtf8(buffer.data(), text.c_str(), maxBytes);
    if (result)
        *result = n;
    return std::string(buffer.data());
}

// The low byte is printed first whatever the host's byte order, so U+00E9 becomes "e900" and a
// surrogate pair becomes eight digits. RandomBytesDecodeLikePython compares this text directly
// with the lines of the Python peer.
std::string Hex(const std::u16string &s) {
    std::string out;
    char piece[8];
    for (char16_t u : s) {
        snprintf(piece, sizeof(piece), "%02x%02x", u & 0xFF, u >> 8);  // UTF-16LE bytes
        out += piece;
    }
    return out;
}

// A four-byte character fills the whole buffer and leaves no room for a terminator, so the append
// depends on the written count.
void AppendUtf8(std::string &out, uint32_t cp) {
    char bytes[4];
    int32_t written = 0;
    EXPECT_EQ(StringUtf16_EncodeUtf8Char(bytes, 4, cp, 0, &written), 1);
    out.append(bytes, (size_t)written);
}

TEST(StringUtf16, EveryScalarRoundTripsAsIconvUtf16le) {
    std::string utf8;
    // Zero is left out because it would end the C string early, and the surrogates because they
    // are not scalar values. The result is one text of 1,112,063 characters in which every encoded
    // length from one to four bytes occurs.
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp++)
        if (cp < 0xD800 || cp > 0xDFFF)
            AppendUtf8(utf8, cp);

    // Naming the byte order keeps iconv from putting a byte order mark in front. The memcmp below
    // therefore compares equal on a little-endian host, where char16_t has the same layout.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    ASSERT_NE(cd, (iconv_t)-1);
    // Twice the UTF-8 size is enough for any mix: one ASCII byte grows to two, two bytes stay two,
    // three shrink to two and four stay four.
    std::vector<char> expect(utf8.size() * 2);
    // iconv moves both pointers and lowers both counts as it works, so they are separate
    // variables. The output size is then the part of expect that outLeft no longer covers.
    char *in = utf8.data(), *out = expect.data();
    size_t inLeft = utf8.size(), outLeft = expect.size();
    ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), (size_t)-1);
    iconv_close(cd);
    const size_t expectBytes = expect.size() - outLeft;

    // One unit is added for the terminator, so a complete conversion has to return units - 1. The
    // ASSERT on that count comes first because memcmp is meaningful only if the whole text was
    // converted.
    const int32_t units = (int32_t)(expectBytes / 2) + 1;
    std::vector<char16_t> wide((size_t)units);
    ASSERT_EQ(StringUtf16_FromUtf8(wide.data(), utf8.c_str(), units), units - 1);
    ASSERT_EQ(memcmp(wide.data(), expect.data(), expectBytes), 0);
    EXPECT_EQ(StringUtf16_Utf8Length(wide.data()), (int32_t)utf8.size());

    std::vector<char> back(utf8.size() + 1);
    EXPECT_EQ(StringUtf16_ToUtf8(back.data(), wide.data(), (int32_t)back.size()),
              (int32_t)back.size());  // the converted terminator counts
    EXPECT_EQ(std::string(back.data()), utf8);
}

// The number of replacement characters is part of the contract. E0 cannot be followed by 80, so E0
// 80 AF yields one for each of its three bytes. E2 82 is a correct beginning that the next lead
// byte cuts off, so the two bytes share a single one and C3 A9 still decodes.
TEST(StringUtf16, IllFormedSequencesBecomeReplacementCharacters) {
    struct Case {
        const char *name;
        const char *bytes;
        std::u16string expect;
    };
    const Case cases[] = {
        {"lone continuation 80", "a\x80z", u"a\uFFFDz"},
        {"AE is no dot", "\xAE", u"\uFFFD"},
        {"AF is no slash", "\xAF", u"\uFFFD"},
        {"overlong dot C0 AE", "\xC0\xAE", u"\uFFFD\uFFFD"},
        {"overlong E0 80 AF", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"surrogate ED A0 80", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"FE FF", "\xFE\xFF", u"\uFFFD\uFFFD"},
        {"cut by the end", "ab\xC3", u"ab\uFFFD"},
        {"cut by another lead", "\xE2\x82\xC3\xA9", u"\uFFFD\u00E9"},
        {"e acute", "\xC3\xA9", u"\u00E9"},
        {"U+1F600 is a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    };
    for (const Case &c : cases) EXPECT_EQ(U16(c.bytes), c.expect) << c.name;
}

TEST(StringUtf16, RandomBytesDecodeLikePython) {
    // A fixed seed gives the same 20000 inputs on each run, so a case number in a failure message
    // can be looked up again.
    std::mt19937 rng(77);
    // Half of the draws come from this list. Pairs such as ED A0, where a surrogate would begin,
    // thus turn up far more often than they would among uniformly random bytes.
    const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                   0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                   0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFE, 0xFF};
    std::vector<std::string> inputs;
    for (int i = 0; i < 20000; i++) {
        std::string s;
        const int length = 1 + (int)(rng() % 12);
        for (int j = 0; j < length; j++) {
            uint8_t b = (rng() % 2) ? interesting[rng() % sizeof(interesting)] : (uint8_t)rng();
            if (b == 0)
                b = 0x80;  // the text ends at a NUL; keep it inside
            s.push_back((char)b);
        }
        inputs.push_back(s);
    }
    const std::string dir = std::string(HOST_BINARY_DIR) + "/testtmp";
    // The result is ignored because the directory may be left from an earlier run, in which case
    // mkdir fails harmlessly.
    mkdir(dir.c_str(), 0700);
    const std::string inPath = dir + "/utf8_peer_in.txt", outPath = dir + "/utf8_peer_out.txt";
    {
        // The enclosing block closes the stream, which flushes it, before the Python process opens
        // the file.
        std::ofstream in(inPath);
        for (const std::string &s : inputs) {
            // The loop variable is unsigned so that C3 prints as "c3". A negative char would be
            // widened to "ffffffc3" and would not fit into the three-byte piece.
            for (unsigned char c : s) {
                char piece[3];
                snprintf(piece, sizeof(piece), "%02x", c);
                in << piece;
            }
            in << "\n";
        }
    }
    const std::string command = std::string("/usr/bin/python3 ") + HOST_SOURCE_DIR +
                                "/tools/peers/utf8_peer.py < " + inPath + " > " + outPath;
    // A nonzero exit status ends the test here, before an incomplete answer file is compared.
    ASSERT_EQ(system(command.c_str()), 0);
    std::ifstream out(outPath);
    std::string line;
    size_t index = 0;
    while (std::getline(out, line)) {
        // This guard protects the inputs[index] below if the peer prints too many lines. Too few
        // lines are caught by the count check after the loop.
        ASSERT_LT(index, inputs.size());
        ASSERT_EQ(Hex(U16(inputs[index].c_str())), line) << "case " << index;
        index++;
    }
    EXPECT_EQ(index, inputs.size());
}

TEST(StringUtf16, BoundedConversionsCutWholeCharacters) {
    EXPECT_EQ(U16("abc", 3), u"ab");               // the terminator has its unit
    EXPECT_EQ(U16("a\xF0\x9F\x98\x80", 3), u"a");  // never half a pair
    EXPECT_EQ(U16("abc", 1), u"");

    int32_t result = 0;
    // The returned count includes the terminator only when the whole text fitted. Capacity 4 holds
    // "abc" and its NUL and returns 4, while capacity 3 stops after "ab" and returns 2, so a
    // caller can tell a cut text from a complete one.
    EXPECT_EQ(U8(u"abc", 3, &result), "ab");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(U8(u"abc", 4, &result), "abc");
    EXPECT_EQ(result, 4);
    EXPECT_EQ(U8(u"a\u00E9", 3, &result), "a");  // no half of C3 A9
    // U+1F600 takes four bytes and the terminator a fifth. With a capacity of 4 the character is
    // dropped whole and the text is empty.
    EXPECT_EQ(U8(u"\U0001F600", 4, &result), "");
    EXPECT_EQ(U8(u"\U0001F600", 5, &result), "\xF0\x9F\x98\x80");

    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    // The literal is split because a hex escape runs on through every hex digit, so the "b" would
    // otherwise become part of \xBD. Each lone surrogate turns into the three bytes of U+FFFD,
    // which makes 1 + 3 + 1 + 3 = 8 bytes.
    EXPECT_EQ(U8(lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(StringUtf16_Utf8Length(lone), 8);

    // The last argument counts 16-bit units, not bytes. The four units are 0048, 00E9 and the pair
    // D83D DE00; with a count of 3, D83D has lost its partner and becomes U+FFFD.
    const uint8_t big[] = {0x00, 'H', 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00};
    char out[STRINGUTF16_BIGENDIAN_CAPACITY];
    StringUtf16_ToUtf8FromBigEndian(out, big, 4);
    EXPECT_STREQ(out, "H\xC3\xA9\xF0\x9F\x98\x80");
    StringUtf16_ToUtf8FromBigEndian(out, big, 3);  // the unit count cuts the pair
    EXPECT_STREQ(out, "H\xC3\xA9\xEF\xBF\xBD");

    // A surrogate and a value above 10FFFF are both replaced by U+FFFD, so the length is 1 + 4 + 3
    // + 3 = 11 and the conversion returns 12 with the terminator. At capacity 4, "x" fits but the
    // four-byte character does not.
    const char32_t wide[] = {U'x', 0x1F600, 0xD800, 0x110000, 0};
    char out32[32];
    EXPECT_EQ(StringUtf32_Utf8Length(wide), 11);
    EXPECT_EQ(StringUtf32_ToUtf8(out32, wide, sizeof(out32)), 12);
    EXPECT_STREQ(out32, "x\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(StringUtf32_ToUtf8(out32, wide, 4), 1);
    EXPECT_STREQ(out32, "x");
}

TEST(StringUtf16, EncodeCharLengths) {
    struct Case {
        uint32_t cp, flags;
        int32_t length;
    };
    // Surrogates and values beyond 10FFFF have length 3 because U+FFFD is encoded in their place.
    // A value with the top bit set, or a flags argument of 1, yields no bytes at all.
    const Case cases[] = {{0x41, 0, 1},        {0x7FF, 0, 2},  {0xFFFF, 0, 3},   {0x10000, 0, 4},
                          {0x10FFFF, 0, 4},    {0xD800, 0, 3}, {0x110000, 0, 3}, {0x7FFFFFFF, 0, 3},
                          {0x80000000u, 0, 0}, {0x41, 1, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(StringUtf16_Utf8CharLength(c.cp, c.flags), c.length) << std::hex << c.cp;
        char out[8];
        // The count starts at 9 so that a refused character must be seen to reset it to 0.
        int32_t written = 9;
        EXPECT_EQ(StringUtf16_EncodeUtf8Char(out, 8, c.cp, c.flags, &written), c.length ? 1 : 0);
        EXPECT_EQ(written, c.length);
    }
    char out[2];
    int32_t written = 9;
    // Too little room is reported only through the count. 20AC needs three bytes, the call still
    // returns 1, and written is 0, so callers have to check written as well.
    EXPECT_EQ(StringUtf16_EncodeUtf8Char(out, 2, 0x20AC, 0, &written), 1);
    EXPECT_EQ(written, 0);
    // The length is read from the lead byte alone and does not prove that a sequence is valid: FB
    // and FD report the five- and six-byte forms, although the decoder rejects a five-byte form. A
    // continuation byte and FE count as 1.
    const char leads[] = {'\x41', '\xBF', '\xC0', '\xE0', '\xF7', '\xFB', '\xFD', '\xFE'};
    const int32_t lengths[] = {1, 1, 2, 3, 4, 5, 6, 1};
    for (size_t i = 0; i < sizeof(leads); i++)
        EXPECT_EQ(StringUtf16_Utf8SequenceLength(&leads[i]), lengths[i]) << i;
}

TEST(StringUtf16, MultiByteFromLocale) {
    // The conversion follows the process-wide locale, so the test selects one explicitly and later
    // goes back to "C", the locale a C program starts in.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    char16_t out[8];
    EXPECT_EQ(StringUtf16_FromMultiByte(out, "h\xC3\xA9", 8), 2);
    EXPECT_EQ(out[1], 0xE9);
    // Eight characters need nine units with the terminator. Unlike StringUtf16_FromUtf8, which
    // cuts the text, this converter then returns 0 and an empty string.
    EXPECT_EQ(StringUtf16_FromMultiByte(out, "abcdefgh", 8), 0);  // measured first
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(StringUtf16_FromMultiByte(out, "\xC3", 8), 0);
    setlocale(LC_ALL, "C");
    EXPECT_EQ(StringUtf16_FromMultiByte(out, "abc", 8), 3);
    EXPECT_EQ(StringUtf16_FromMultiByte(out, "\xE9", 8), 0);  // not ASCII
}

TEST(StringUtf16, WideStringHelpers) {
    char16_t buffer[8];
    EXPECT_EQ(StringUtf16_Copy(buffer, u"abcdefghij", 4), 3);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(StringUtf16_CopyUnbounded(buffer, u"xyz"), 3);
    EXPECT_TRUE(StringUtf16_Equals(u"abc", u"abc"));
    EXPECT_FALSE(StringUtf16_Equals(u"abc", u"abcd"));
    EXPECT_TRUE(StringUtf16_EqualsIgnoreCase(u"AbC", u"aBc"));
    EXPECT_FALSE(StringUtf16_EqualsIgnoreCase(u"\u00C9", u"\u00E9"));  // only A-Z fold
    EXPECT_TRUE(StringUtf16_EndsWithIgnoreCase(u"setup.EXE", u".exe"));
    // The ends are compared even when the text is the shorter of the two, so "exe" passes against
    // "setup.exe". Callers that need the full suffix must check the length themselves.
    EXPECT_TRUE(StringUtf16_EndsWithIgnoreCase(u"exe", u"setup.exe"));
    EXPECT_FALSE(StringUtf16_EndsWithIgnoreCase(u"setup.exe", u".dll"));
    int32_t at = 0;
    EXPECT_TRUE(StringUtf16_FindSemicolon(u"ab;c;", &at));
    EXPECT_EQ(at, 2);
    EXPECT_TRUE(StringUtf16_FindLastDot(u"a.b.c", &at));
    EXPECT_EQ(at, 3);
    // The length limits the search to "a.", so the dot at index 3 is not seen.
    EXPECT_TRUE(StringUtf16_FindLastDotN(u"a.b.c", 2, &at));
    EXPECT_EQ(at, 1);
    EXPECT_FALSE(StringUtf16_FindLastDot(u"abc", &at));

    struct Case {
        const char16_t *text, *pattern;
        // This character ends the pattern early, so in a list such as "abc;zzz" with ';' just
        // "abc" is matched. Zero leaves the pattern to end at its NUL.
        char16_t terminator;
        int ignoreCase, expect;
    };
    const Case cases[] = {
        {u"setup.exe", u"*.exe", 0, 0, 1},
        {u"setup.EXE", u"*.exe", 0, 0, 0},
        {u"setup.EXE", u"*.exe", 0, 1, 1},
        {u"abc", u"abc", 0, 0, 1},
        {u"abc", u"ab", 0, 0, 0},
        {u"ab", u"ab*c", 0, 0, 0},
        {u"abxc", u"ab*c", 0, 0, 1},
        {u"abc", u"a*", 0, 0, 1},
        {u"", u"*", 0, 0, 1},
        {u"abc", u"abc;zzz", u';', 0, 1},
        {u"abx", u"abc;zzz", u';', 0, 0},
        {u"aXbXc", u"*X*X*", 0, 0, 1},
        {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
         u"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*ac", 0, 0, 0},  // must not take forever
    };
    for (const Case &c : cases)
        EXPECT_EQ(StringUtf16_MatchWildcard(c.text, c.pattern, c.terminator, c.ignoreCase),
                  c.expect)
            << std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern));
    EXPECT_TRUE(StringUtf16_IsLocalePakPath(u"C:\\App\\LOCALES\\en-US.PAK"));
    EXPECT_FALSE(StringUtf16_IsLocalePakPath(u"C:\\App\\res\\en-US.pak"));
    EXPECT_FALSE(StringUtf16_IsLocalePakPath(u"C:\\App\\locales\\"));
}

TEST(StringUtf16, EntityTableMatchesPythonNamesInOrder) {
    std::ifstream in(std::string(HOST_SOURCE_DIR) + "/tests/core/data/entities.txt");
    std::string line;
    int index = 0;
    while (std::getline(in, line)) {
        // The bound is checked before the table is indexed. A file that is missing or too short
        // fails the final count check instead.
        ASSERT_LT(index, STRINGUTF16_ENTITY_COUNT);
        const size_t space = line.find(' ');
        EXPECT_EQ(StringUtf16_Entities[index].Code, std::stoi(line.substr(0, space))) << index;
        EXPECT_EQ(std::string(StringUtf16_Entities[index].Name), line.substr(space + 1)) << index;
        index++;
    }
    EXPECT_EQ(index, STRINGUTF16_ENTITY_COUNT);
}

TEST(StringUtf16, EncodeEntities) {
    struct Case {
        std::u16string text, expect;
        int result;
    };
    // A destination holds 319 units and the terminator, and a result of 0 means the text was cut.
    // After 316 letters the five units of "&amp;" would reach 321, so none of them is written. A
    // line feed becomes "&<br>;", a form the decoder turns back into a line feed.
    const Case cases[] = {
        {u"A&B", u"A&amp;B", 1},
        {u"\u00E9", u"&eacute;", 1},
        {u"a\nb", u"a&<br>;b", 1},
        {u"a\rb", u"ab", 1},
        {u"\u2122", u"&trade;", 1},
        {u"x y\U0001F600", u"x y\U0001F600", 1},
        {std::u16string(319, u'a'), std::u16string(319, u'a'), 1},
        {std::u16string(320, u'a'), std::u16string(319, u'a'), 0},
        {std::u16string(316, u'a') + u"&", std::u16string(316, u'a'), 0},  // no half entity
        {std::u16string(318, u'a') + u"\U0001F600", std::u16string(318, u'a'), 0},
    };
    for (const Case &c : cases) {
        char16_t dst[STRINGUTF16_ENTITY_CAPACITY];
        EXPECT_EQ(StringUtf16_EncodeHtmlEntities(c.text.c_str(), dst), c.result);
        EXPECT_EQ(std::u16string(dst), c.expect);
    }
    // A null destination only measures: "&amp;" is 5 units and "&trade;" is 7, both without the
    // terminator. Zero means that the character has no named entity.
    EXPECT_EQ(StringUtf16_EncodeHtmlEntity(38, nullptr, 0), 5);
    EXPECT_EQ(StringUtf16_EncodeHtmlEntity(153, nullptr, 0), 7);  // encoding keeps the old form
    EXPECT_EQ(StringUtf16_EncodeHtmlEntity('a', nullptr, 0), 0);
    // Five units hold the entity but not its terminator, so the call fails and leaves an empty
    // string.
    char16_t small[5];
    EXPECT_EQ(StringUtf16_EncodeHtmlEntity(38, small, 5), 0);
    EXPECT_EQ(small[0], 0);
}

TEST(StringUtf16, DecodeEntities) {
    struct Case {
        std::u16string text, expect;
    };
    // References that cannot be decoded are copied unchanged. That covers zero, the surrogate
    // 55296, 1114112 as the first value past 10FFFF, digits that overflow, and a letter among
    // decimal digits. Plain CR and LF are dropped, while the br forms produce a line feed.
    const Case cases[] = {
        {u"&eacute;", u"\u00E9"},
        {u"&Eacute;", u"\u00C9"},
        {u"&euro;", u"\u20AC"},
        {u"&trade;", u"\u2122"},
        {u"&#65;", u"A"},
        {u"&#x41;&#X6a;", u"Aj"},
        {u"&#128512;", u"\U0001F600"},
        {u"&#x1F600;", u"\U0001F600"},
        {u"a&#0;b", u"a&#0;b"},
        {u"&#x;&#;", u"&#x;&#;"},
        {u"&#6a;&#x4\u0131;", u"&#6a;&#x4\u0131;"},
        {u"&#55296;", u"&#55296;"},
        {u"&#1114112;", u"&#1114112;"},
        {u"&#99999999999999999999999;", u"&#99999999999999999999999;"},
        {u"&#65 is not; A", u"&#65 is not; A"},
        {u"AT&T", u"AT&T"},
        {u"a\r\nb", u"ab"},
        {u"x&<br />;y&<BR>;z", u"x\ny\nz"},
        {u"&&amp;", u"&"},
        {u"&nosuch;", u"&nosuch;"},
        {u"&fraq12;&tidle;", u"\u00BD\u02DC"},
    };
    for (const Case &c : cases) {
        char16_t dst[64];
        EXPECT_EQ(StringUtf16_DecodeHtmlEntities(c.text.c_str(), dst, 64), 1);
        EXPECT_EQ(std::u16string(dst), c.expect) << std::string(c.text.begin(), c.text.end());

        // The UTF-8 decoder has to give the same result as the UTF-16 one, so each row is
        // converted with U8 and run again.
        std::string utf8 = U8(c.text), expect = U8(c.expect);
        char out[96];
        EXPECT_EQ(StringUtf16_DecodeHtmlEntitiesUtf8(utf8.c_str(), out, 96), 1);
        EXPECT_EQ(std::string(out), expect) << utf8;
    }
    char16_t dst[4];
    // Zero reports a cut text, and whole characters are kept up to the cut. After "ab" the pair
    // would need two units and the terminator a third, which is more than the two left.
    EXPECT_EQ(StringUtf16_DecodeHtmlEntities(u"abcdef", dst, 4), 0);
    EXPECT_EQ(std::u16string(dst), u"abc");
    EXPECT_EQ(StringUtf16_DecodeHtmlEntities(u"ab&#128512;", dst, 4), 0);
    EXPECT_EQ(std::u16string(dst), u"ab");
    char out[4];
    EXPECT_EQ(StringUtf16_DecodeHtmlEntitiesUtf8("a&eacute;b", out, 4), 0);
    EXPECT_STREQ(out, "a\xC3\xA9");
    EXPECT_EQ(StringUtf16_DecodeHtmlEntitiesUtf8("ab\xC3\xA9", out, 4), 0);
    EXPECT_STREQ(out, "ab");

    uint32_t code = 0;
    EXPECT_TRUE(StringUtf16_DecodeHtmlEntity(u"&amp;", &code));
    EXPECT_EQ(code, 38u);
    // The first character is skipped without a check, so "##lt;" is read as lt. The closing
    // semicolon, however, is required.
    EXPECT_TRUE(StringUtf16_DecodeHtmlEntity(u"##lt;", &code));
    EXPECT_EQ(code, 60u);
    EXPECT_FALSE(StringUtf16_DecodeHtmlEntity(u"&amp", &code));
    EXPECT_FALSE(StringUtf16_DecodeHtmlEntity(u"&abcdefghijklmnopqrstuvwxyzabcdefg;", &code));
    char one[8];
    EXPECT_EQ(StringUtf16_DecodeEntityUtf8("&euro;", one, 8), 3);
    EXPECT_EQ(memcmp(one, "\xE2\x82\xAC", 3), 0);
    EXPECT_EQ(StringUtf16_DecodeEntityUtf8("euro", one, 8), 0);
}

TEST(StringUtf16, NumericEntitiesUtf8) {
    static char out[STRINGUTF16_NUMERIC_CAPACITY];
    EXPECT_EQ(StringUtf16_EncodeNumericEntitiesUtf8("a\xC3\xA9z\xF0\x9F\x98\x80\xC0", out), 1);
    EXPECT_STREQ(out, "a&#233;z&#128512;&#65533;");
    const std::string many(9000, 'a');
    // A cut result still returns 1 here, unlike in StringUtf16_EncodeHtmlEntities. The sign of it
    // is a text that fills the buffer up to its terminator.
    EXPECT_EQ(StringUtf16_EncodeNumericEntitiesUtf8(many.c_str(), out), 1);
    EXPECT_EQ(strlen(out), (size_t)STRINGUTF16_NUMERIC_CAPACITY - 1);

    struct Case {
        const char *text, *expect;
    };
    // The end of the text may stand in for the semicolon, as in "&#65", but a space may not. Named
    // entities and the value 0 pass through unchanged.
    const Case cases[] = {
        {"&#233;z", "\xC3\xA9z"},
        {"##65;", "A"},
        {"&#65", "A"},
        {"&#x41;", "A"},
        {"&#0;", "&#0;"},
        {"&amp;", "&amp;"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"a&#65 b;", "a&#65 b;"},
    };
    for (const Case &c : cases) {
        char dst[32];
        EXPECT_EQ(StringUtf16_DecodeNumericEntitiesUtf8(c.text, dst, sizeof(dst)), 1);
        EXPECT_STREQ(dst, c.expect) << c.text;
    }
}

}  // namespace
