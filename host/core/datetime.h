// datetime.h - calendar time as a double of seconds since 1970-01-01 00:00:00
// (proleptic Gregorian, no zones, no leap seconds), its calendar fields, the
// run-time library's broken-down time, packed DOS dates, date texts for the
// log and HTTP, durations for humans and HTTP date parsing.
// Threads: every function is a plain function of its arguments.
// Valid range: 1970-01-01 to 9999-12-31 23:59:59. A time that is not finite,
// negative or past 9999, and fields out of range (month 1-12, day within the
// month, hour 0-23, minute and second 0-59, year up to 9999) give time 0 and
// the result 0 at once. A year below 1970 adds no whole years (its day of the
// year only), as HTTP dates with two-digit years have always been read.
#pragma once

#include <stdint.h>
#include <time.h>

#define TIME_FORMAT_YEAR 0x1
#define TIME_FORMAT_MONTH 0x2
#define TIME_FORMAT_DAY 0x8
#define TIME_FORMAT_HOUR 0x10
#define TIME_FORMAT_MINUTE 0x20
#define TIME_FORMAT_SECOND 0x40
#define TIME_FORMAT_NOPAD 0x2000  // no leading zeros; the year modulo 1000
#define TIME_FORMAT_RFC822 0x10000000
#define TIME_FORMAT_RFC850 0x20000000
#define TIME_FORMAT_RFC1123 0x40000000

#define TIME_MAX_YEAR 9999

double Time_GetCurrent(void);       // the system clock's current second
double Time_GetCurrentLocal(void);  // local wall clock counted as if UTC (log stamps)
double Time_GetCurrentUTC(void);
// Held around a fork whose child converts times (the two calls above and
// the C library's own): no conversion of another thread is then half done.
void Time_LockZone(void);
void Time_UnlockZone(void);

// 0 is Sunday. 0 when dayOfWeek is NULL or the month is not 1-12 (then 0).
int Time_GetDayOfWeek(uint8_t month, uint8_t day, int32_t year, int32_t *dayOfWeek);

int Time_ConvertFromFields(double *time, uint8_t hour, uint8_t minute, uint8_t second,
                           uint8_t month, uint8_t day, int32_t year);
// A time out of range yields the fields of time 0 and the result 0.
int Time_ConvertToFields(uint8_t *hour, uint8_t *minute, uint8_t *second, uint8_t *month,
                         uint8_t *day, int32_t *year, double time);

int Time_ConvertFromTm(const struct tm *tm, double *time);
int Time_ConvertToTm(struct tm *tm, double time);  // clears the record first
// Date in the high 16 bits as zip entries carry it; a month outside 1-12 is 0.
int Time_ConvertFromDosDateTime(double *time, uint32_t dosDateTime);

// Date text bounded by size (a cut text is still terminated). Out-of-range
// time: empty text and 0.
int Time_Format(uint32_t flags, char *out, int32_t size, double time);
// "1h  1m  1s", "0250ms"; zero, negative or non-finite seconds give "".
int Time_FormatDuration(char *out, int32_t size, double seconds);

// Offset of a zone name ("GMT", "EST", "A") or a numeric zone ("+0200").
int Time_ParseTimeZone(const char *name, int8_t *hours, int8_t *minutes);
// RFC 1123, RFC 850 and asctime dates; the zone is folded into UTC.
int Time_ParseDateFields(const char *text, uint8_t *hour, uint8_t *minute, uint8_t *second,
                         uint8_t *month, uint8_t *day, int32_t *year);
int Time_ParseDate(const char *text, double *time);
