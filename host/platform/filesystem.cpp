// filesystem.cpp - the portable part of the file-system primitives: the
// attribute and time conversions of the Windows records.
#include "platform/filesystem.h"

#include <errno.h>

#include "core/core.h"
#include "core/utf16.h"
#include "core/datetime.h"

// Seconds between 1601-01-01 and 1970-01-01.
#define FILESYSTEM_EPOCH_DIFFERENCE 11644473600LL

// Keeps four flags that have the same value on both sides and moves the link flag from 0x400 to
// 0x20. An incoming 0x20 is dropped by the mask, so it cannot pass for a link: 0x411 becomes 0x31,
// while 0x21 becomes 0x1.
int Platform_ConvertFileAttributes(uint32_t win32Attributes, uint32_t *attributes) {
    CLASS_CHECK_POINTER(attributes);
    uint32_t result =
        win32Attributes & (PLATFORM_FILE_ATTRIBUTE_READONLY | PLATFORM_FILE_ATTRIBUTE_HIDDEN |
                           PLATFORM_FILE_ATTRIBUTE_SYSTEM | PLATFORM_FILE_ATTRIBUTE_DIRECTORY);
    if (win32Attributes & 0x400)
        result |= PLATFORM_FILE_ATTRIBUTE_REPARSE;
    *attributes = result;
    return 1;
}

int Platform_ConvertFileTimeToTm(const PlatformFileTime *fileTime, struct tm *tm) {
    CLASS_CHECK_POINTER(fileTime);
    CLASS_CHECK_POINTER(tm);
    const uint64_t ticks = ((uint64_t)fileTime->HighDateTime << 32) | fileTime->LowDateTime;
    // The division drops the fraction of a second. 116444736000000000 ticks give 11644473600
    // seconds, which is 0 after the subtraction: the start of 1970. The signed type lets earlier
    // times go negative.
    const int64_t seconds = (int64_t)(ticks / 10000000ULL) - FILESYSTEM_EPOCH_DIFFERENCE;
    return Time_ConvertToTm(tm, (double)seconds);
}

// The reverse of Platform_ConvertFileTimeToTm, in whole seconds. Both halves are zeroed first, so
// a date that does not convert leaves a zero time.
int Platform_ConvertTmToFileTime(const struct tm *tm, PlatformFileTime *fileTime) {
    CLASS_CHECK_POINTER(tm);
    CLASS_CHECK_POINTER(fileTime);
    fileTime->LowDateTime = fileTime->HighDateTime = 0;
    double seconds = 0;
    if (!Time_ConvertFromTm(tm, &seconds))
        return 0;
    const uint64_t ticks = (uint64_t)((int64_t)seconds + FILESYSTEM_EPOCH_DIFFERENCE) * 10000000ULL;
    fileTime->LowDateTime = (uint32_t)ticks;
    fileTime->HighDateTime = (uint32_t)(ticks >> 32);
    return 1;
}

int Platform_ConvertToWide(uint32_t *converted, char16_t *wide, uint32_t capacity, const char *text,
                           uint32_t count) {
    if (converted == NULL || wide == NULL || text == NULL || capacity == 0)
        return EINVAL;
    *converted = 0;
    wide[0] = 0;
    if (capacity > 0x7FFFFFFF || count > 0x7FFFFFFF)
        return EINVAL;
    // count is tested before the byte is read, so text needs no terminator within count bytes.
    // With "abc" and count 2, two characters are converted and *converted becomes 3.
    int32_t length = 0;
    while ((uint32_t)length < count && text[length]) length++;
    if (length == 0) {
        *converted = 1;
        return 0;
    }
    const int32_t units = StringUtf16_FromMultiByteN(wide, (int32_t)capacity, text, length);
    if (units == 0)
        return ERANGE;                 // too long or not convertible
    *converted = (uint32_t)units + 1;  // the terminator counted, as the C library does
    return 0;
}
