// datetime.cpp - calendar arithmetic, date texts and HTTP date parsing.
// Day counts are closed-form (no per-year loops), so no input can make a
// conversion slow, and every field is range-checked before it is narrowed.
#include "core/datetime.h"

#include <math.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <thread>

#include "core/core.h"
#include "core/text.h"

// Converts between three forms of a moment: a double counting seconds from 1970-01-01, separate
// calendar fields, and text. Numeric input passes one shared range check before the day arithmetic
// runs, and the reverse direction splits the seconds into a day number and a rest of the day.
// Formatting and date parsing are built on these two conversions, and a parsed zone offset is
// removed so that the fields come out in UTC. The only changing shared state is the zone gate,
// which is held just around the C library's own conversions.
static const int32_t TimeDaysBeforeMonth[13] = {0,   0,   31,  59,  90,  120, 151,
                                                181, 212, 243, 273, 304, 334};
// Both month tables are indexed by the month number 1 to 12, and entry 0 is only a filler.
// February has its common-year length here; Time_GetDaysInMonth adds the leap day.
static const int32_t TimeDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Month offsets for Time_GetDayOfWeek. They fit only a year that begins in March, so January and
// February must be counted with the year before.
static const int32_t TimeDayOfWeekOffset[13] = {0, 0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
static const char *const TimeMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const TimeDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const TimeDayNamesLong[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};

// 10000-01-01 00:00:00: the first second past the supported range.
static const double TimeLimit = 253402300800.0;

// Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
static int Time_IsLeapYear(int64_t year) {
    return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0));
}

// The month indexes the table unchecked, so the caller must have limited it to 1 to 12 first.
static int32_t Time_GetDaysInMonth(int32_t month, int64_t year) {
    if (month == 2 && Time_IsLeapYear(year))
        return 29;
    return TimeDaysInMonth[month];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (any year).
static int64_t Time_DaysFromCivil(int64_t year, int32_t month, int32_t day) {
    // The year is taken to start in March, which puts the leap day at its very end and keeps the
    // month formula free of leap cases. January and February therefore belong to the year before.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down;
    // yearOfEra then stays within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // The term (153 * m + 2) / 5 gives the days before month m counted from March as 0: April (1)
    // gives 31, May (2) gives 61.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date the
    // year becomes 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080; 4 * 146097 +
    // 135080 - 719468 is 0.
    return era * 146097 + dayOfEra - 719468;
}

// The exact inverse of Time_DaysFromCivil, using the same March-based year and 400-year eras;
// January and February get their year back at the end.
static void Time_CivilFromDays(int64_t days, int64_t *year, int32_t *month, int32_t *day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // The three corrections take out the leap days before dividing by 365, so the last day of a
    // leap year does not spill into the next year. For day 0 dayOfEra is 135080, and (135080 - 92
    // + 3 - 0) / 365 gives 369.
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // mp is the month counted from March as 0. Day 0 has dayOfYear 306, so mp is 1532 / 153 = 10,
    // which becomes month 1, day 1.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = (int32_t)(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = (int32_t)(mp < 10 ? mp + 3 : mp - 9);
    *year = yearOfEra + era * 400 + (*month <= 2);
}

// Takes 64-bit values so that callers can check before narrowing. A second of 60 is refused, which
// is why the clock functions lower a leap second to 59 first.
static int Time_FieldsAreValid(int64_t hour, int64_t minute, int64_t second, int64_t month,
                               int64_t day, int64_t year) {
    // The month must be tested before the day, because the day check uses it as a table index.
    if (year > TIME_MAX_YEAR || month < 1 || month > 12)
        return 0;
    if (day < 1 || day > Time_GetDaysInMonth((int32_t)month, year))
        return 0;
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// Fields already checked. Years up to 1970 count their day of the year only.
static double Time_FromCheckedFields(int64_t hour, int64_t minute, int64_t second, int32_t month,
                                     int32_t day, int64_t year) {
    int64_t days;
    // Keeps the result from going negative, at the price of the year: 1 March 1960 gives 59 days,
    // or 5097600 seconds, which reads back as 1 March 1970.
    if (year <= 1970)
        days = TimeDaysBeforeMonth[month] + day - 1;
    else
        days = Time_DaysFromCivil(year, month, day);
    return (double)(days * 86400 + hour * 3600 + minute * 60 + second);
}

// Whole seconds only, since time() has no fraction.
double Time_GetCurrent(void) {
    return (double)time(NULL);
}

// Fields that fail the range check give 0, the same value as the start of 1970.
static double Time_FromTmFields(const struct tm *tm) {
    double result = 0;
    Time_ConvertFromTm(tm, &result);
    return result;
}

// The C library converts under a lock of its own that a fork copies as it
// is: a child forked while another thread converts would wait on it for
// ever. Our conversions pass this gate, which a fork holds (Time_LockZone).
static std::atomic_flag TimeZoneGate = ATOMIC_FLAG_INIT;

// The gate is not recursive: a thread that holds it and calls this again, or asks for the current
// local or UTC time, spins for ever. Acquire here pairs with release in Time_UnlockZone.
void Time_LockZone(void) {
    while (TimeZoneGate.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

// After a fork made with the gate held, the child has its own copy of the flag, still set, so
// parent and child must each call this.
void Time_UnlockZone(void) {
    TimeZoneGate.clear(std::memory_order_release);
}

// Returns the local wall clock counted as if it were UTC, so the value differs from
// Time_GetCurrent by the zone offset and must not be mixed with it.
double Time_GetCurrentLocal(void) {
    time_t now = time(NULL);
    struct tm tm;
    Time_LockZone();
    struct tm *converted = localtime_r(&now, &tm);
    Time_UnlockZone();
    // The gate is already released on this path; the result lives in the local tm, so nothing
    // after the call needs it.
    if (converted == NULL)
        return 0;
    if (tm.tm_sec > 59)
        tm.tm_sec = 59;  // a leap second shown by the zone files
    return Time_FromTmFields(&tm);
}

double Time_GetCurrentUTC(void) {
    time_t now = time(NULL);
    struct tm tm;
    Time_LockZone();
    struct tm *converted = gmtime_r(&now, &tm);
    Time_UnlockZone();
    if (converted == NULL)
        return 0;
    if (tm.tm_sec > 59)
        tm.tm_sec = 59;
    return Time_FromTmFields(&tm);
}

// Sunday is 0, matching the day name tables. The month is checked but the day is not; a day past
// the month's end simply counts on.
int Time_GetDayOfWeek(uint8_t month, uint8_t day, int32_t year, int32_t *dayOfWeek) {
    if (dayOfWeek == NULL)
        return 0;
    *dayOfWeek = 0;
    if (month < 1 || month > 12)
        return 0;
    const int64_t y = month < 3 ? (int64_t)year - 1 : (int64_t)year;
    // Each year moves the weekday by one and each leap day by one more. For 6 November 1994: 1994
    // + 498 - 19 + 4 + 2 + 6 = 2485, which 7 divides, so it is a Sunday.
    int64_t value = (y + y / 4 - y / 100 + y / 400 + TimeDayOfWeekOffset[month] + day) % 7;
    if (value < 0)
        value += 7;
    *dayOfWeek = (int32_t)value;
    return 1;
}

// A NULL result pointer is fatal, while fields out of range give 0 with the time set to 0.
int Time_ConvertFromFields(double *time, uint8_t hour, uint8_t minute, uint8_t second,
                           uint8_t month, uint8_t day, int32_t year) {
    CLASS_CHECK_POINTER(time);
    *time = 0;
    if (!Time_FieldsAreValid(hour, minute, second, month, day, year))
        return 0;
    *time = Time_FromCheckedFields(hour, minute, second, month, day, year);
    return 1;
}

// A time outside the supported range still fills every field, with 1970-01-01 00:00:00, and
// returns 0. A fraction of a second is dropped.
int Time_ConvertToFields(uint8_t *hour, uint8_t *minute, uint8_t *second, uint8_t *month,
                         uint8_t *day, int32_t *year, double time) {
    CLASS_CHECK_POINTER(hour);
    CLASS_CHECK_POINTER(minute);
    CLASS_CHECK_POINTER(second);
    CLASS_CHECK_POINTER(month);
    CLASS_CHECK_POINTER(day);
    CLASS_CHECK_POINTER(year);
    int result = 1;
    // NaN fails both comparisons, so it lands here too.
    if (!(time >= 0 && time < TimeLimit)) {
        time = 0;
        result = 0;
    }
    // The range check above must come first, since converting a NaN or an oversized double to an
    // integer is undefined. 784111777 splits into day 9075 and rest 31777, which is 08:49:37 on 6
    // November 1994.
    const int64_t seconds = (int64_t)time;
    int64_t fullYear = 0;
    int32_t fullMonth = 0, fullDay = 0;
    Time_CivilFromDays(seconds / 86400, &fullYear, &fullMonth, &fullDay);
    const int64_t rest = seconds % 86400;
    *year = (int32_t)fullYear;
    *month = (uint8_t)fullMonth;
    *day = (uint8_t)fullDay;
    *hour = (uint8_t)(rest / 3600);
    *minute = (uint8_t)(rest / 60 % 60);
    *second = (uint8_t)(rest % 60);
    return result;
}

// Unlike Time_ConvertFromFields, a NULL pointer gives 0 here and is not fatal.
int Time_ConvertFromTm(const struct tm *tm, double *time) {
    if (tm == NULL || time == NULL)
        return 0;
    *time = 0;
    // Widened before adding, so an extreme tm_year or tm_mon cannot overflow an int.
    const int64_t year = (int64_t)tm->tm_year + 1900;
    const int64_t month = (int64_t)tm->tm_mon + 1;
    if (!Time_FieldsAreValid(tm->tm_hour, tm->tm_min, tm->tm_sec, month, tm->tm_mday, year))
        return 0;
    *time = Time_FromCheckedFields(tm->tm_hour, tm->tm_min, tm->tm_sec, (int32_t)month, tm->tm_mday,
                                   year);
    return 1;
}

// The weekday, day of the year and daylight saving fields are not computed and stay 0. A time out
// of range leaves the start of 1970 in tm and returns 0.
int Time_ConvertToTm(struct tm *tm, double time) {
    if (tm == NULL)
        return 0;
    memset(tm, 0, sizeof(*tm));
    uint8_t hour, minute, second, month, day;
    int32_t year;
    int result = Time_ConvertToFields(&hour, &minute, &second, &month, &day, &year, time);
    tm->tm_sec = second;
    tm->tm_min = minute;
    tm->tm_hour = hour;
    tm->tm_mday = day;
    tm->tm_mon = month - 1;
    tm->tm_year = year - 1900;
    return result;
}

// Unpacks, from the low bit up, 5 bits of seconds halved, 6 of minutes, 5 of hours, 5 of day, 4 of
// month and 7 of years since 1980. 0x28210000 is 2000-01-01 00:00:00. The bits can hold values
// such as month 0 or second 62; Time_ConvertFromFields refuses those.
int Time_ConvertFromDosDateTime(double *time, uint32_t dosDateTime) {
    CLASS_CHECK_POINTER(time);
    const uint8_t hour = (uint8_t)((dosDateTime >> 11) & 0x1F);
    const uint8_t minute = (uint8_t)((dosDateTime >> 5) & 0x3F);
    const uint8_t second = (uint8_t)((dosDateTime & 0x1F) * 2);
    const uint8_t month = (uint8_t)((dosDateTime >> 21) & 0x0F);
    const uint8_t day = (uint8_t)((dosDateTime >> 16) & 0x1F);
    const int32_t year = 1980 + (int32_t)(dosDateTime >> 25);
    return Time_ConvertFromFields(time, hour, minute, second, month, day, year);
}

// A two-digit field (as few digits as it takes with noPad), after separator
// when out already holds something; a zero separator never separates.
static void Time_AppendField(char *out, int32_t size, int noPad, char separator, int32_t value) {
    if (separator != 0 && out[0])
        String_AppendPrint(out, size, noPad ? "%c%d" : "%c%.2d", separator, (int)value);
    else
        String_AppendPrint(out, size, noPad ? "%d" : "%.2d", (int)value);
}

// The HTTP forms win over the field flags, in the order tested, and ignore the rest. They write
// "GMT" without converting, so the time passed must already be UTC.
int Time_Format(uint32_t flags, char *out, int32_t size, double time) {
    CLASS_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    uint8_t hour, minute, second, month, day;
    int32_t year, dayOfWeek;
    if (!Time_ConvertToFields(&hour, &minute, &second, &month, &day, &year, time))
        return 0;
    // Its result needs no check, because the month just came from Time_ConvertToFields.
    Time_GetDayOfWeek(month, day, year, &dayOfWeek);

    // Two-digit years in the HTTP forms: "06-Nov-94" for 1994.
    if (flags & TIME_FORMAT_RFC822) {
        String_Print(out, size, "%s, %.2d %s %.2d %.2d:%.2d:%.2d GMT", TimeDayNames[dayOfWeek], day,
                     TimeMonthNames[month], year % 100, hour, minute, second);
        return 1;
    }
    if (flags & TIME_FORMAT_RFC850) {
        String_Print(out, size, "%s, %.2d-%s-%.2d %.2d:%.2d:%.2d GMT", TimeDayNamesLong[dayOfWeek],
                     day, TimeMonthNames[month], year % 100, hour, minute, second);
        return 1;
    }
    if (flags & TIME_FORMAT_RFC1123) {
        String_Print(out, size, "%s, %.2d %s %d %.2d:%.2d:%.2d GMT", TimeDayNames[dayOfWeek], day,
                     TimeMonthNames[month], year, hour, minute, second);
        return 1;
    }

    const int noPad = (flags & TIME_FORMAT_NOPAD) != 0;
    if (flags & TIME_FORMAT_MONTH)
        Time_AppendField(out, size, noPad, 0, month);
    if (flags & TIME_FORMAT_DAY)
        Time_AppendField(out, size, noPad, '/', day);
    if (flags & TIME_FORMAT_YEAR) {
        const int32_t shown = noPad ? year % 1000 : year;
        String_AppendPrint(out, size, out[0] ? "/%d" : "%d", shown);
    }
    if ((flags & (TIME_FORMAT_HOUR | TIME_FORMAT_MINUTE | TIME_FORMAT_SECOND)) && out[0])
        String_AppendPrint(out, size, " ");
    if (flags & TIME_FORMAT_HOUR)
        Time_AppendField(out, size, noPad, 0, hour);
    if (flags & TIME_FORMAT_MINUTE)
        Time_AppendField(out, size, noPad, ':', minute);
    if (flags & TIME_FORMAT_SECOND)
        Time_AppendField(out, size, noPad, ':', second);
    return 1;
}

// Parts that are 0 are left out, so a zero or negative duration gives an empty text and still
// returns 1. NaN and infinity return 0.
int Time_FormatDuration(char *out, int32_t size, double seconds) {
    CLASS_CHECK_POINTER(out);
    if (size < 1)
        return 0;
    out[0] = 0;
    if (!isfinite(seconds))
        return 0;
    if (seconds < 0)
        seconds = 0;
    // Also keeps the conversion to int64_t below within range.
    if (seconds >= 9.0e15)
        return 0;  // beyond any duration worth printing exactly
    const int64_t total = (int64_t)(seconds + 0.5);
    const int64_t weeks = total >= 604800 ? total / 604800 : 0;
    const int64_t milliseconds = (int64_t)((seconds - floor(seconds)) * 1000);
    struct DurationPart {
        int64_t value;
        const char *format;
        const char *unit;
    };
    const DurationPart parts[] = {
        {weeks, "%2lld%s ", "w"},
        {total / 86400 % 7, "%lld%s ", "d"},
        {total / 3600 % 24, "%2lld%s ", "h"},
        {total / 60 % 60, "%2lld%s ", "m"},
        {total % 60, "%2lld%s ", "s"},
        {milliseconds, "%.4lld%s ", "ms"},
    };
    for (const DurationPart &part : parts)
        if (part.value >= 1)
            String_AppendPrint(out, size, part.format, (long long)part.value, part.unit);
    // Each part ends in a space and the width-2 formats can start with one, so both ends are
    // trimmed.
    size_t length = strlen(out);
    while (length > 0 && out[length - 1] == ' ') out[--length] = 0;
    size_t start = 0;
    while (out[start] == ' ') start++;
    // Source and target overlap, hence memmove; the extra byte carries the terminating NUL.
    memmove(out, out + start, length - start + 1);
    return 1;
}

// Hours are local time minus UTC, so converting to UTC subtracts them.
struct TimeZoneName {
    const char *name;
    int8_t hours;
};
static const TimeZoneName TimeZoneNames[] = {
    {"", 0},     {"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5},
    {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8},
    {"PDT", -7}, {"A", -1},   {"M", -12},  {"N", 1},    {"Y", 12},
};

// Up to maxDigits leading decimal digits; trailing non-digits are ignored.
static int64_t Time_ReadNumber(const char *text, int32_t maxDigits) {
    int64_t value = 0;
    for (int32_t i = 0; i < maxDigits && text[i] >= '0' && text[i] <= '9'; i++)
        value = value * 10 + (text[i] - '0');
    return value;
}

// Names match exactly, case included. Otherwise the text is read as hours and minutes: "+0530"
// gives 5 and 30, "-0530" gives -5 and -30, both parts carrying the sign. Two digits at most per
// part keep the values within int8_t.
int Time_ParseTimeZone(const char *name, int8_t *hours, int8_t *minutes) {
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(hours);
    CLASS_CHECK_POINTER(minutes);
    *hours = 0;
    *minutes = 0;
    for (const TimeZoneName &zone : TimeZoneNames) {
        if (strcmp(name, zone.name) == 0) {
            *hours = zone.hours;
            return 1;
        }
    }
    if (strlen(name) < 4)
        return 0;
    // Needed by Time_ParseDateFields, which splits at '-': the zone "-0500" arrives here as
    // "0500", while '+' survives.
    int32_t sign = -1;  // no sign reads as a negative zone
    if (*name == '+') {
        sign = 1;
        name++;
    } else if (*name == '-') {
        name++;
    }
    const size_t rest = strlen(name);
    *hours = (int8_t)(sign * Time_ReadNumber(name, 2));
    *minutes = (int8_t)(sign * (rest > 2 ? Time_ReadNumber(name + 2, 2) : 0));
    return 1;
}

// Returns 0 when nothing matches, which no real month uses. Only the three-letter names match, in
// either case.
static int Time_FindMonth(const char *word) {
    for (int month = 1; month <= 12; month++)
        if (strcasecmp(word, TimeMonthNames[month]) == 0)
            return month;
    return 0;
}

static int Time_IsSeparator(char c) {
    return c == ' ' || c == ',' || c == '-' || c == ':';
}

// Accepts two word orders, told apart by the second word. "Sun, 06 Nov 1994 08:49:37 GMT" has
// eight words with the day second; "Sun Nov 6 08:49:37 1994" has seven with the month second. The
// weekday is skipped without a check. On failure all fields are 0.
int Time_ParseDateFields(const char *text, uint8_t *hour, uint8_t *minute, uint8_t *second,
                         uint8_t *month, uint8_t *day, int32_t *year) {
    CLASS_CHECK_POINTER(text);
    CLASS_CHECK_POINTER(hour);
    CLASS_CHECK_POINTER(minute);
    CLASS_CHECK_POINTER(second);
    CLASS_CHECK_POINTER(month);
    CLASS_CHECK_POINTER(day);
    CLASS_CHECK_POINTER(year);
    *hour = *minute = *second = *month = *day = 0;
    *year = 0;

    // Splitting writes NULs over the separators, so it works on a copy and leaves the caller's
    // text alone.
    char copy[320];
    String_Copy(copy, text, (int32_t)sizeof(copy));
    const char *words[11];
    int32_t count = 0;
    char *at = copy;
    // A word is ended only when the next round overwrites the separator after it. Up to 11 words
    // are collected, so a text with too many is seen as such and refused.
    while (*at && count < 11) {
        while (*at && Time_IsSeparator(*at)) *at++ = 0;
        if (!*at)
            break;
        words[count++] = at;
        while (*at && !Time_IsSeparator(*at)) at++;
    }
    if (count != 7 && count != 8)
        return 0;

    // Numbers are read with at most 9 digits, so a huge field stays huge
    // (and is refused) instead of wrapping into range.
    int64_t h, mi, s, mo, d, y;
    const char *zone = NULL;
    if (words[1][0] >= '0' && words[1][0] <= '9') {
        d = Time_ReadNumber(words[1], 9);
        mo = Time_FindMonth(words[2]);
        y = Time_ReadNumber(words[3], 9);
        h = Time_ReadNumber(words[4], 9);
        mi = Time_ReadNumber(words[5], 9);
        s = Time_ReadNumber(words[6], 9);
        if (count == 8)
            zone = words[7];
    } else {
        mo = Time_FindMonth(words[1]);
        d = Time_ReadNumber(words[2], 9);
        h = Time_ReadNumber(words[3], 9);
        mi = Time_ReadNumber(words[4], 9);
        s = Time_ReadNumber(words[5], 9);
        y = Time_ReadNumber(words[6], 9);
    }
    if (mo == 0)
        return 0;
    if (y < 70)
        y += 2000;
    // Must come before the zone arithmetic, which relies on a valid month and on small numbers.
    if (!Time_FieldsAreValid(h, mi, s, mo, d, y))
        return 0;

    int8_t zoneHours = 0, zoneMinutes = 0;
    // An unknown zone does not fail the parse; the fields then stay as written.
    if (zone != NULL && Time_ParseTimeZone(zone, &zoneHours, &zoneMinutes) &&
        (zoneHours != 0 || zoneMinutes != 0)) {
        // Same instant in UTC: borrow from or carry into day, month and year.
        int64_t total = Time_DaysFromCivil(y, (int32_t)mo, (int32_t)d) * 86400 + h * 3600 +
                        mi * 60 + s - ((int64_t)zoneHours * 3600 + (int64_t)zoneMinutes * 60);
        // Rounds down for times before 1970, so that rest stays within 0 to 86399: a total of -1
        // gives day -1 and rest 86399. With zone EST, 22:00 on 6 November becomes 03:00 on the
        // 7th.
        int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
        int64_t rest = total - days * 86400;
        int32_t newMonth = 0, newDay = 0;
        Time_CivilFromDays(days, &y, &newMonth, &newDay);
        // The shift can cross a year boundary at either end of the range, so the year is checked
        // again.
        if (y < 0 || y > TIME_MAX_YEAR)
            return 0;
        mo = newMonth;
        d = newDay;
        h = rest / 3600;
        mi = rest / 60 % 60;
        s = rest % 60;
    }
    *hour = (uint8_t)h;
    *minute = (uint8_t)mi;
    *second = (uint8_t)s;
    *month = (uint8_t)mo;
    *day = (uint8_t)d;
    *year = (int32_t)y;
    return 1;
}

// The time is 0 whenever parsing fails, so only the return value tells a failure from the start of
// 1970.
int Time_ParseDate(const char *text, double *time) {
    CLASS_CHECK_POINTER(time);
    *time = 0;
    uint8_t hour, minute, second, month, day;
    int32_t year;
    if (!Time_ParseDateFields(text, &hour, &minute, &second, &month, &day, &year))
        return 0;
    return Time_ConvertFromFields(time, hour, minute, second, month, day, year);
}
