// path.cpp - path texts and file queries on top of the file-system
// primitives.
#include "platform/path.h"

#include <string.h>
#include <strings.h>

#include "core/core.h"
#include "core/text.h"
#include "platform/platform.h"

// Cuts, joins and rewrites path texts byte by byte, taking '/' and '\' as the same separator
// throughout. Most functions work on the text alone; expanding "~" also asks the platform for the
// home folder. The name functions share one search for the last separator or ':', the extension
// functions share a search for the last '.', and expansion ends in the normaliser. Results are
// built or measured against the capacity before they count, so a text that does not fit gives 0
// instead of a shortened path.
static int Path_IsSeparator(char c) {
    return c == '/' || c == '\\';
}

int Path_CopyWhole(char *out, int32_t capacity, const char *src) {
    if (capacity < 1)
        return 0;
    const size_t length = strlen(src);
    // Equality fails too, because the terminator needs a byte: 319 characters are the most that
    // fit in 320.
    if (length >= (size_t)capacity) {
        out[0] = 0;
        return 0;
    }
    // memmove, since src may lie inside out; length + 1 takes the terminator along.
    memmove(out, src, length + 1);
    return 1;
}

int Path_Normalize(char *path, int32_t capacity, int trailingSeparator, char separator) {
    CLASS_CHECK_POINTER(path);
    if (capacity < 1)
        return 0;
    // The search stops at capacity, so a buffer without a terminator is refused rather than read
    // past its end.
    const size_t length = strnlen(path, (size_t)capacity);
    if (length >= (size_t)capacity)
        return 0;  // not a text of this capacity
    if (length == 0)
        return 1;
    // Room for the longest result: the text itself, an added "." or separator, and the terminator.
    const int32_t size = (int32_t)length + 3;
    char *out = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    // in reads path, at writes out, and root is the length of the prefix that ".." may not remove.
    size_t in = 0, at = 0, root = 0;
    // The longer prefix is tested first, as "\\.\" would also match the two-separator case and its
    // "." would then be dropped as a component.
    if (length >= 4 && Path_IsSeparator(path[0]) && Path_IsSeparator(path[1]) && path[2] == '.' &&
        Path_IsSeparator(path[3])) {
        out[0] = out[1] = out[3] = separator;  // device prefix
        out[2] = '.';
        in = at = root = 4;
    } else if (length >= 2 && Path_IsSeparator(path[0]) && Path_IsSeparator(path[1])) {
        out[0] = out[1] = separator;  // network prefix
        in = at = root = 2;
    } else if (Path_IsSeparator(path[0])) {
        out[0] = separator;
        in = at = root = 1;
    }
    while (in < length) {
        while (in < length && Path_IsSeparator(path[in])) in++;
        const size_t start = in;
        while (in < length && !Path_IsSeparator(path[in])) in++;
        const size_t count = in - start;
        // A count of 0 comes from separators at the end of the text.
        if (count == 0 || (count == 1 && path[start] == '.'))
            continue;
        // Steps back over the last component written. "a/b/.." has at 3 and last 2, so at becomes
        // 1 and "a" is left; "/a/.." stops at root and leaves "/".
        if (count == 2 && path[start] == '.' && path[start + 1] == '.') {
            size_t last = at;
            while (last > root && out[last - 1] != separator) last--;
            const size_t lastCount = at - last;
            // A ".." that was kept cannot be cancelled by another, so "../.." stays whole; a
            // leading drive such as "C:" is not removed either.
            const int lastIsParent = lastCount == 2 && out[last] == '.' && out[last + 1] == '.';
            const int lastIsDrive = last == 0 && lastCount > 0 && out[at - 1] == ':';
            if (lastCount > 0 && !lastIsParent && !lastIsDrive) {
                at = last > root ? last - 1 : last;  // the component and its separator go
                continue;
            }
            // Directly behind a prefix there is nothing to remove, so "/../a" gives "/a". Without
            // a prefix the ".." is written out below.
            if (root > 0 && lastCount == 0)
                continue;  // never above the root
        }
        // The prefix already ends in a separator, so the first component behind it gets none.
        if (at > root)
            out[at++] = separator;
        memcpy(out + at, path + start, count);
        at += count;
    }
    if (trailingSeparator) {
        // An empty result, as from "a/..", becomes "./"; a bare separator would name the root
        // instead.
        if (at == 0)
            out[at++] = '.';
        if (out[at - 1] != separator)
            out[at++] = separator;
    }
    out[at] = 0;
    int result = 0;
    // A separator added at the end can make the result longer than the input: "a" with capacity 2
    // would need 3 bytes for "a/", so the answer is 0.
    if (at < (size_t)capacity) {  // else the caller's text stays as it was
        memcpy(path, out, at + 1);
        result = 1;
    }
    // The block is freed with the size it was allocated with, on success and failure alike.
    MEMORY_FREE(out, size, MEMORY_HEAP);
    return result;
}

int Path_Expand(const char *path, char *out, int32_t capacity) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(out);
    if (capacity < 1)
        return 0;
    out[0] = 0;
    const char *rest = path;
    char home[PATH_CAPACITY] = "";
    if (path[0] == '~' && (path[1] == 0 || Path_IsSeparator(path[1]))) {
        if (!Platform_GetSpecialFolder(PLATFORM_FOLDER_USERHOME, home, sizeof(home)))
            return 0;
        // Skips "~" and the separator behind it. The join below adds none, so the home folder's
        // text has to bring its own.
        rest = path[1] ? path + 2 : path + 1;
    }
    const size_t restLength = strlen(rest);
    // Noted before normalising, which drops a final separator unless told to keep it.
    const int trailing = restLength > 0 && Path_IsSeparator(rest[restLength - 1]);
    const size_t homeLength = strlen(home);
    // Both lengths are checked before the first copy, so the join cannot overrun out and a failure
    // leaves it empty.
    if (homeLength + restLength >= (size_t)capacity) {
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(out, home, homeLength);
    memcpy(out + homeLength, rest, restLength + 1);
    if (!Path_Normalize(out, capacity, trailing, '/')) {
        out[0] = 0;
        Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    return 1;
}

int Path_Equals(const char *a, const char *b) {
    CLASS_CHECK_POINTER(a);
    CLASS_CHECK_POINTER(b);
    for (;; a++, b++) {
        // Separators are matched one for one, so "a\b" equals "a/b" but "a//b" does not; normalise
        // both first where that matters.
        if (Path_IsSeparator(*a) && Path_IsSeparator(*b))
            continue;
        if (*a != *b)
            return 0;
        if (*a == 0)
            return 1;
    }
}

int Path_FindFileName(const char *path, int32_t *position) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(position);
    // The position may equal the length: "dir/" gives 4 and an empty file name. ':' counts too, so
    // "C:x" gives "x".
    int32_t found = 0;
    for (int32_t i = 0; path[i]; i++)
        if (Path_IsSeparator(path[i]) || path[i] == ':')
            found = i + 1;
    *position = found;
    return 1;
}

int Path_GetFileName(const char *path, char *out, int32_t capacity) {
    CLASS_CHECK_POINTER(out);
    int32_t position = 0;
    Path_FindFileName(path, &position);
    return Path_CopyWhole(out, capacity, path + position);
}

int Path_RemoveFileName(char *path) {
    int32_t position = 0;
    Path_FindFileName(path, &position);
    // Cuts behind the separator: "a/b.txt" becomes "a/", and a bare "b.txt" becomes "".
    path[position] = 0;
    return 1;
}

int Path_GetDirectory(const char *path, char *out) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(out);
    if (!Path_CopyWhole(out, PATH_CAPACITY, path))
        return 0;
    return Path_RemoveFileName(out);
}

int Path_FindExtension(const char *path, int includeDot, int32_t *position) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(position);
    *position = -1;
    // Searching from the end stops at the first separator, so the dot in "dir.d/file" is not taken
    // for an extension. "a.tar.gz" finds ".gz".
    for (int32_t i = (int32_t)strlen(path) - 1; i >= 0; i--) {
        if (Path_IsSeparator(path[i]) || path[i] == ':')
            return 0;
        if (path[i] == '.') {
            *position = includeDot ? i : i + 1;
            return 1;
        }
    }
    return 0;
}

int Path_GetExtension(const char *path, char *out) {
    CLASS_CHECK_POINTER(out);
    out[0] = 0;
    int32_t position = 0;
    // No extension is a valid answer, 1 with an empty text; 0 is left for one that is too long.
    if (!Path_FindExtension(path, 1, &position))
        return 1;
    return Path_CopyWhole(out, PATH_EXTENSIONCAPACITY, path + position);
}

int Path_RemoveExtension(char *path) {
    int32_t position = 0;
    if (!Path_FindExtension(path, 1, &position))
        return 0;
    path[position] = 0;
    return 1;
}

static int Path_IsUrlSafe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

int Path_ToFileUrl(const char *path, char *url) {
    CLASS_CHECK_POINTER(path);
    CLASS_CHECK_POINTER(url);
    static const char hex[] = "0123456789ABCDEF";
    const int32_t capacity = PATH_URLCAPACITY;
    // A drive path ("C:/x") gets the extra '/' of an empty host.
    const char *prefix = Path_IsSeparator(path[0]) ? "file://" : "file:///";
    int32_t at = (int32_t)strlen(prefix);
    memcpy(url, prefix, (size_t)at + 1);
    // Read as unsigned bytes, so that UTF-8 bytes above 127 index hex correctly: 0xC3 becomes
    // "%C3".
    for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
        const unsigned char c = *p == '\\' ? '/' : *p;
        const int32_t need = Path_IsUrlSafe(c) ? 1 : 3;
        // Tested for the whole escape at once, and with >= to keep a byte for the terminator, so a
        // "%XX" is never split.
        if (at + need >= capacity) {
            url[0] = 0;
            return 0;
        }
        if (need == 1) {
            url[at++] = (char)c;
        } else {
            url[at++] = '%';
            url[at++] = hex[c >> 4];
            url[at++] = hex[c & 15];
        }
    }
    url[at] = 0;
    return 1;
}

int Path_FromFileUrl(const char *url, char *path) {
    CLASS_CHECK_POINTER(url);
    CLASS_CHECK_POINTER(path);
    path[0] = 0;
    if (strncmp(url, "file://", 7) != 0)
        return 0;
    const char *p = url + 7;
    // The character behind the name is checked too, so a host such as "localhost2" is not taken
    // for this machine.
    if (strncasecmp(p, "localhost", 9) == 0 && (p[9] == '/' || p[9] == 0))
        p += 9;
    if (*p != '/')
        return 0;  // another host: not a local file
    // "/C:/x" names a drive path.
    if (((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z')) && p[2] == ':' &&
        (p[3] == '/' || p[3] == 0))
        p++;
    int32_t at = 0;
    for (; *p; p++) {
        char c = *p;
        if (c == '%') {
            // The second digit is looked at only when the first is valid, so a '%' at the end of
            // the text does not read past the terminator.
            const int high = String_HexDigitValue(p[1]),
                      low = high < 0 ? -1 : String_HexDigitValue(p[2]);
            if (low < 0 || (high == 0 && low == 0)) {  // malformed, or a NUL inside
                path[0] = 0;
                return 0;
            }
            // "%20" gives 2 * 16 + 0 = 32, a space; the loop's own p++ then steps over the last
            // digit.
            c = (char)(high * 16 + low);
            p += 2;
        }
        // Counts decoded bytes, so a long URL with many escapes can still fit; one byte stays for
        // the terminator.
        if (at + 1 >= PATH_CAPACITY) {
            path[0] = 0;
            Platform_SetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        path[at++] = c;
    }
    path[at] = 0;
    return 1;
}
