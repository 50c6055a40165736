// Calendar conversions against glibc's gmtime_r/timegm, the date texts, the
// duration text and HTTP date parsing.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>

#include "core/datetime.h"

namespace {

// Calendar parts in the order the conversion calls take them, with months counted from 1 and the
// year in full. Time_ParseDateFields is the exception: it stores a two-digit year as written.
struct Fields {
    uint8_t hour, minute, second, month, day;
    int32_t year;
};

// Zeroes the fields first, so a part the conversion fails to write shows as 0 instead of a
// leftover value. The result is optional for tests that look at the fields alone.
Fields ToFields(double t, int *result = nullptr) {
    Fields f{};
    int r = Time_ConvertToFields(&f.hour, &f.minute, &f.second, &f.month, &f.day, &f.year, t);
    if (result)
        *result = r;
    return f;
}

// Takes plain ints for easy tables but narrows them to bytes, so values must stay below 256: 264
// would arrive as 8. The time starts at -1, so a 0 after a refused date was really written by the
// conversion.
double FromFields(int h, int mi, int s, int mo, int d, int y, int *result = nullptr) {
    double t = -1;
    int r =
        Time_ConvertFromFields(&t, (uint8_t)h, (uint8_t)mi, (uint8_t)s, (uint8_t)mo, (uint8_t)d, y);
    if (result)
        *result = r;
    return t;
}

// The buffer is filled with "x" beforehand, so a missing terminator shows as trailing characters
// in the comparison. The size is what the formatter is told, and it must not exceed the 128 bytes
// that are really there.
std::string Format(uint32_t flags, double t, int32_t size = 128) {
    char out[128];
    memset(out, 'x', sizeof(out));
    Time_Format(flags, out, size, t);
    return out;
}

// The date texts, checked on every 50th time against strftime (C locale,
// UTC): the forms, their padding and the two-digit years.
const struct {
    uint32_t Flags;
    // The strftime pattern that must produce the same text as Flags.
    const char *Peer;
} DateForms[] = {
    {TIME_FORMAT_RFC1123, "%a, %d %b %Y %H:%M:%S GMT"},
    {TIME_FORMAT_RFC850, "%A, %d-%b-%y %H:%M:%S GMT"},
    {TIME_FORMAT_RFC822, "%a, %d %b %y %H:%M:%S GMT"},
    {TIME_FORMAT_YEAR | TIME_FORMAT_MONTH | TIME_FORMAT_DAY | TIME_FORMAT_HOUR |
         TIME_FORMAT_MINUTE | TIME_FORMAT_SECOND,
     "%m/%d/%Y %H:%M:%S"},
    {TIME_FORMAT_YEAR | TIME_FORMAT_MONTH | TIME_FORMAT_DAY, "%m/%d/%Y"},
    {TIME_FORMAT_HOUR | TIME_FORMAT_MINUTE, "%H:%M"},
};

TEST(Time, RandomTimesAgreeWithGmtime) {
    // The fixed seed repeats the same times on each run, so a failure can be reproduced. The range
    // ends at 253402300799, the last second of the year 9999.
    std::mt19937_64 rng(20261216);
    std::uniform_int_distribution<int64_t> dist(0, 253402300799LL);
    for (int i = 0; i < 1000000; i++) {
        const int64_t secs = dist(rng);
        const time_t tt = (time_t)secs;
        struct tm expect;
        ASSERT_NE(gmtime_r(&tt, &expect), nullptr);
        int result = 0;
        Fields f = ToFields((double)secs + 0.75, &result);  // fractions truncate
        ASSERT_EQ(result, 1) << secs;
        // struct tm counts years from 1900 and months from 0, hence the two corrections.
        ASSERT_EQ(f.year, expect.tm_year + 1900) << secs;
        ASSERT_EQ(f.month, expect.tm_mon + 1) << secs;
        ASSERT_EQ(f.day, expect.tm_mday) << secs;
        ASSERT_EQ(f.hour, expect.tm_hour) << secs;
        ASSERT_EQ(f.minute, expect.tm_min) << secs;
        ASSERT_EQ(f.second, expect.tm_sec) << secs;
        // The way back has to give the whole second, without the 0.75 added above.
        ASSERT_EQ(FromFields(f.hour, f.minute, f.second, f.month, f.day, f.year), (double)secs);
        int32_t dow = -1;
        ASSERT_EQ(Time_GetDayOfWeek(f.month, f.day, f.year, &dow), 1);
        ASSERT_EQ(dow, expect.tm_wday) << secs;
        // The texts are compared for one time in 50, which is 20,000 of the million, because
        // formatting costs far more than the conversions. On the other rounds the break leaves at
        // the first form.
        for (const auto &form : DateForms) {
            if (i % 50 != 0)
                break;
            char text[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            ASSERT_GT(strftime(text, sizeof(text), form.Peer, &expect), 0u);
#pragma GCC diagnostic pop
            ASSERT_EQ(text, Format(form.Flags, (double)secs)) << secs << " " << form.Peer;
        }
    }
}

TEST(Time, EveryDayFrom1970To2400AgreesWithTimegm) {
    int days = 0;
    for (int year = 1970; year <= 2400; year++) {
        for (int month = 1; month <= 12; month++) {
            // Runs to 31 in each month, so dates that do not exist are tried as well as the real
            // ones.
            for (int day = 1; day <= 31; day++) {
                struct tm tm = {};
                tm.tm_year = year - 1900;
                tm.tm_mon = month - 1;
                tm.tm_mday = day;
                // The last second of the day is the strictest choice: an error of one second
                // upwards would already land on the next date.
                tm.tm_hour = 23;
                tm.tm_min = 59;
                tm.tm_sec = 59;
                const time_t expect = timegm(&tm);
                // For 30 February 2000 timegm turns the day into 1 (March), which differs from 30.
                // The conversion under test must refuse such a date instead of moving it.
                if (tm.tm_mday != day) {  // not a real date: timegm normalised it
                    int result = 1;
                    FromFields(23, 59, 59, month, day, year, &result);
                    ASSERT_EQ(result, 0) << year << "-" << month << "-" << day;
                    continue;
                }
                days++;
                ASSERT_EQ(FromFields(23, 59, 59, month, day, year), (double)expect)
                    << year << "-" << month << "-" << day;
                // Left uninitialised, so the zeros expected below for weekday and day of the year
                // must come from the conversion. timegm fills both in tm, which is why the
                // structures are not compared as a whole.
                struct tm back;
                ASSERT_EQ(Time_ConvertToTm(&back, (double)expect), 1);
                ASSERT_EQ(back.tm_year, tm.tm_year);
                ASSERT_EQ(back.tm_mon, tm.tm_mon);
                ASSERT_EQ(back.tm_mday, tm.tm_mday);
                ASSERT_EQ(back.tm_wday, 0);  // left clear
                ASSERT_EQ(back.tm_yday, 0);
            }
        }
    }
    // 431 years of 365 days are 157315. Add 105 leap days: 108 years from 1972 to 2400 divide by
    // four, less 2100, 2200 and 2300. This guards against the loop skipping real dates unnoticed.
    EXPECT_EQ(days, 157420);
}

TEST(Time, EdgeCases) {
    EXPECT_EQ(FromFields(0, 0, 0, 1, 1, 1970), 0.0);
    EXPECT_EQ(FromFields(0, 0, 0, 1, 2, 1970), 86400.0);
    // From 28 February to 1 March takes two days in a leap year and one otherwise. 2016 is a leap
    // year, 2017 is not, and 2100 is not either, as a century that 400 does not divide.
    EXPECT_EQ(FromFields(0, 0, 0, 3, 1, 2016) - FromFields(0, 0, 0, 2, 28, 2016), 2 * 86400.0);
    EXPECT_EQ(FromFields(0, 0, 0, 3, 1, 2017) - FromFields(0, 0, 0, 2, 28, 2017), 86400.0);
    EXPECT_EQ(FromFields(0, 0, 0, 3, 1, 2100) - FromFields(0, 0, 0, 2, 28, 2100), 86400.0);

    // One second before 1 March 2000 must be 29 February, 23:59:59, since 400 divides 2000 and the
    // century keeps its leap day.
    Fields f = ToFields(FromFields(0, 0, 0, 3, 1, 2000) - 1);
    EXPECT_EQ(f.year, 2000);
    EXPECT_EQ(f.month, 2);
    EXPECT_EQ(f.day, 29);
    EXPECT_EQ(f.hour, 23);
    EXPECT_EQ(f.minute, 59);
    EXPECT_EQ(f.second, 59);

    // Year bits 37, month 12, day 15, hour 11, minute 25, second bits 28.
    const uint32_t dos = (37u << 25) | (12u << 21) | (15u << 16) | (11u << 11) | (25u << 5) | 28u;
    double t = 0;
    ASSERT_EQ(Time_ConvertFromDosDateTime(&t, dos), 1);
    // DOS years count from 1980 and seconds in steps of two: 37 gives 2017 and 28 gives 56.
    EXPECT_EQ(t, FromFields(11, 25, 56, 12, 15, 2017));
    // Clears the four month bits before setting month 1. Without the mask the old 12 would remain
    // and combine to 13, which is refused.
    ASSERT_EQ(Time_ConvertFromDosDateTime(&t, (dos & ~(15u << 21)) | (1u << 21)), 1);
    EXPECT_EQ(ToFields(t).month, 1);

    int32_t dow = -1;
    EXPECT_EQ(Time_GetDayOfWeek(1, 1, 1970, &dow), 1);
    // Days count from Sunday as 0, so 4 is a Thursday.
    EXPECT_EQ(dow, 4);
    EXPECT_EQ(Time_GetDayOfWeek(2, 29, 2016, &dow), 1);
    EXPECT_EQ(dow, 1);
    // Without a place for the answer the call reports failure.
    EXPECT_EQ(Time_GetDayOfWeek(2, 29, 2016, nullptr), 0);
}

TEST(Time, OutOfRangeInputsGiveZeroAtOnce) {
    struct Case {
        const char *name;
        int h, mi, s, mo, d, y;
    };
    const Case cases[] = {
        {"year 2147483647", 0, 0, 0, 1, 1, 2147483647},
        {"year 10000", 0, 0, 0, 1, 1, 10000},
        {"month 0", 0, 0, 0, 0, 1, 2000},
        {"month 13", 0, 0, 0, 13, 1, 2000},
        {"day 0", 0, 0, 0, 1, 0, 2000},
        {"Feb 30", 0, 0, 0, 2, 30, 2000},
        {"Feb 29 2100", 0, 0, 0, 2, 29, 2100},
        {"hour 24", 24, 0, 0, 1, 1, 2000},
        {"minute 60", 0, 60, 0, 1, 1, 2000},
        {"second 60", 0, 0, 60, 1, 1, 2000},
    };
    for (const Case &c : cases) {
        // Starts at 1, the opposite of what is expected, to prove that the refusal was reported.
        int result = 1;
        EXPECT_EQ(FromFields(c.h, c.mi, c.s, c.mo, c.d, c.y, &result), 0.0) << c.name;
        EXPECT_EQ(result, 0) << c.name;
    }
    int result = 0;
    // The last second that is accepted; the next one, 253402300800, is among the refused times
    // below.
    EXPECT_EQ(FromFields(23, 59, 59, 12, 31, 9999, &result), 253402300799.0);
    EXPECT_EQ(result, 1);

    // NAN compares false with everything, so a range check that asks whether the time is too small
    // or too large would let it through. The test needs it refused like the others.
    const double times[] = {NAN, INFINITY, -INFINITY, -1.0, 253402300800.0, 1e300};
    for (double t : times) {
        // A refused time still fills the fields, with 1 January 1970, so a caller that ignores the
        // result gets a valid date.
        Fields f = ToFields(t, &result);
        EXPECT_EQ(result, 0) << t;
        EXPECT_EQ(f.year, 1970) << t;
        EXPECT_EQ(f.month, 1) << t;
        EXPECT_EQ(f.day, 1) << t;
        struct tm tm;
        EXPECT_EQ(Time_ConvertToTm(&tm, t), 0);
        // Not initialised, so the empty text expected below shows that the formatter terminates
        // its output even when it refuses the time.
        char out[64];
        EXPECT_EQ(Time_Format(TIME_FORMAT_RFC1123, out, sizeof(out), t), 0);
        EXPECT_STREQ(out, "");
    }

    // Four bits hold 0 to 15, so a packed date can carry these values although they are no months.
    // The time starts at 5 to show that it is reset to 0.
    for (uint32_t month : {0u, 13u, 15u}) {
        double t = 5;
        const uint32_t dos = (37u << 25) | (month << 21) | (15u << 16);
        EXPECT_EQ(Time_ConvertFromDosDateTime(&t, dos), 0) << month;
        EXPECT_EQ(t, 0.0);
    }
    struct tm tm = {};
    tm.tm_year = 2147483647;  // + 1900 must not wrap
    tm.tm_mday = 1;
    double t = 5;
    EXPECT_EQ(Time_ConvertFromTm(&tm, &t), 0);
    EXPECT_EQ(t, 0.0);
    int32_t dow = 9;
    EXPECT_EQ(Time_GetDayOfWeek(15, 1, 2000, &dow), 0);
    // The year limit of the conversions does not apply here: even the largest 32-bit year gets a
    // weekday.
    EXPECT_EQ(Time_GetDayOfWeek(1, 1, 2147483647, &dow), 1);
}

TEST(Time, FormatTexts) {
    const double t = FromFields(8, 49, 37, 11, 6, 1994);
    // Minute 5 and second 9 are single digits, which makes the zero padding visible in the
    // expected texts.
    const double late = FromFields(23, 5, 9, 12, 14, 2026);
    const uint32_t all = TIME_FORMAT_YEAR | TIME_FORMAT_MONTH | TIME_FORMAT_DAY | TIME_FORMAT_HOUR |
                         TIME_FORMAT_MINUTE | TIME_FORMAT_SECOND;
    struct Case {
        uint32_t flags;
        double time;
        const char *expect;
    };
    // With RFC822 and RFC1123 both set, the two-digit year of RFC822 wins. NOPAD drops the leading
    // zeros and shortens the year as well. Fields left out can leave their separators behind, as
    // in "14 :09", and no flags at all give an empty text.
    const Case cases[] = {
        {TIME_FORMAT_RFC1123, t, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {TIME_FORMAT_RFC850, t, "Sunday, 06-Nov-94 08:49:37 GMT"},
        {TIME_FORMAT_RFC822, t, "Sun, 06 Nov 94 08:49:37 GMT"},
        {TIME_FORMAT_RFC822 | TIME_FORMAT_RFC1123, FromFields(8, 49, 37, 11, 6, 2017),
         "Mon, 06 Nov 17 08:49:37 GMT"},
        {TIME_FORMAT_RFC850, FromFields(0, 0, 0, 1, 1, 2000), "Saturday, 01-Jan-00 00:00:00 GMT"},
        {all, late, "12/14/2026 23:05:09"},
        {TIME_FORMAT_YEAR | TIME_FORMAT_MONTH | TIME_FORMAT_DAY, late, "12/14/2026"},
        {all | TIME_FORMAT_NOPAD, FromFields(1, 2, 3, 4, 5, 2026), "4/5/26 1:2:3"},
        {TIME_FORMAT_HOUR | TIME_FORMAT_MINUTE, late, "23:05"},
        {TIME_FORMAT_DAY | TIME_FORMAT_SECOND, late, "14 :09"},
        {0, late, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(Format(c.flags, c.time), c.expect) << c.expect;
    // Size 8 leaves room for seven characters and the terminator.
    EXPECT_EQ(Format(TIME_FORMAT_RFC1123, t, 8), "Sun, 06");  // cut, terminated
    EXPECT_EQ(Format(all, late, 6), "12/14");
}

TEST(Time, DurationTexts) {
    struct Case {
        double seconds;
        const char *expect;
    };
    // Units that are zero are left out: three weeks, two days and five seconds skip hours and
    // minutes. 90061.001 splits into 86400 + 3600 + 60 + 1 and one millisecond. Zero, negative and
    // non-finite durations give an empty text.
    const Case cases[] = {
        {0, ""},
        {-5, ""},
        {NAN, ""},
        {INFINITY, ""},
        {0.25, "0250ms"},
        {59.5, "1m 0500ms"},
        {3661, "1h  1m  1s"},
        {604800 * 3 + 86400 * 2 + 5, "3w 2d  5s"},
        {90061.001, "1d  1h  1m  1s 0001ms"},
    };
    for (const Case &c : cases) {
        char out[64];
        Time_FormatDuration(out, sizeof(out), c.seconds);
        EXPECT_STREQ(out, c.expect) << c.seconds;
    }
}

TEST(Time, ZoneNames) {
    struct Case {
        const char *name;
        int result, hours, minutes;
    };
    // Names must be in capitals, so "gmt" is refused. The sign of a numeric zone covers both
    // parts: "-0130" gives -1 and -30, together 90 minutes behind.
    const Case cases[] = {
        {"", 1, 0, 0},        {"GMT", 1, 0, 0},  {"Z", 1, 0, 0},     {"EST", 1, -5, 0},
        {"PDT", 1, -7, 0},    {"A", 1, -1, 0},   {"M", 1, -12, 0},   {"Y", 1, 12, 0},
        {"gmt", 0, 0, 0},     {"XYZ", 0, 0, 0},  {"+0200", 1, 2, 0}, {"-0130", 1, -1, -30},
        {"0530", 1, -5, -30}, {"CEST", 1, 0, 0}, {"+1", 0, 0, 0},    {"+020", 1, 2, 0},
    };
    for (const Case &c : cases) {
        // No zone has an offset of 99, so the zeros expected for refused names show that both
        // outputs are written there too.
        int8_t h = 99, m = 99;
        EXPECT_EQ(Time_ParseTimeZone(c.name, &h, &m), c.result) << c.name;
        EXPECT_EQ(h, c.hours) << c.name;
        EXPECT_EQ(m, c.minutes) << c.name;
    }
}

TEST(Time, ParseDates) {
    const double t = FromFields(8, 49, 37, 11, 6, 1994);
    struct Case {
        const char *text;
        int result;
        double expect;
    };
    // The offset is subtracted to reach GMT: 01:30 at +0200 is 23:30 the day before, and 23:00 at
    // -0130 is 00:30 in the next year. An unknown zone name counts as GMT. The weekday is not
    // compared with the date: 6 November 2017 was a Monday. The last dated row is refused because
    // its offset moves it into the year 10000.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 1, t},
        {"Sun Nov  6 08:49:37 1994", 1, t},
        {"sun, 06 nov 1994 08:49:37", 1, t},
        {"Sun, 06 Nov 1994 03:49:37 EST", 1, t},
        {"Sun, 06 Nov 1994 03:49:37 XYZ", 1, FromFields(3, 49, 37, 11, 6, 1994)},
        {"Sun, 06 Nov 1994 03:49:37 -0500", 1, t},
        {"Sun, 06 Nov 1994 01:30:00 +0200", 1, FromFields(23, 30, 0, 11, 5, 1994)},
        {"Sun, 31 Dec 1994 23:00:00 -0130", 1, FromFields(0, 30, 0, 1, 1, 1995)},
        {"Sun, 06 Nov 2017 08:49:37 GMT", 1, FromFields(8, 49, 37, 11, 6, 2017)},
        {"Sun, 06 Nov 17 08:49:37 GMT", 1, FromFields(8, 49, 37, 11, 6, 2017)},
        {"Sun, 06 November 1994 08:49:37 GMT", 0, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT extra", 0, 0},
        {"Sun, 06 Nov 1994 08:49", 0, 0},
        {"Sun, 300 Nov 1994 08:49:37 GMT", 0, 0},  // must not wrap to day 44
        {"Sun, 06 Nov 1994 264:49:37 GMT", 0, 0},
        {"Sun, 06 Nov 99999999999 08:49:37 GMT", 0, 0},
        {"Sun, 30 Feb 1994 08:49:37 GMT", 0, 0},
        {"Fri, 31 Dec 9999 23:30:00 -0100", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        // Starts at -1, so the 0 expected for a refused text must have been stored by the parser.
        double got = -1;
        EXPECT_EQ(Time_ParseDate(c.text, &got), c.result) << c.text;
        EXPECT_EQ(got, c.expect) << c.text;
    }
    Fields f{};
    ASSERT_EQ(Time_ParseDateFields("Sunday, 06-Nov-94 08:49:37 GMT", &f.hour, &f.minute, &f.second,
                                   &f.month, &f.day, &f.year),
              1);
    // The field parser keeps the year as written, while Time_ParseDate above turns "17" into 2017.
    // Callers of this one have to add the century themselves.
    EXPECT_EQ(f.year, 94);
    EXPECT_EQ(f.month, 11);
    EXPECT_EQ(f.day, 6);
    EXPECT_EQ(f.hour, 8);
}

TEST(Time, CurrentClocks) {
    const double now = Time_GetCurrent();
    // The clock delivers whole seconds.
    EXPECT_EQ(now, floor(now));
    // 1.7e9 falls in November 2023, so the test needs a machine whose clock is set.
    EXPECT_GT(now, 1.7e9);
    EXPECT_NEAR(Time_GetCurrentUTC(), now, 5.0);
    // Local time is compared as if it were GMT. Zones reach 14 hours from GMT, and the 15th hour
    // leaves room for the moment between the two calls.
    EXPECT_NEAR(Time_GetCurrentLocal(), now, 15 * 3600.0);
}

}  // namespace
