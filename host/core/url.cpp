// url.cpp - URL texts: one split of a text into offsets serves every finder,
// so hosts, ports and paths are all read by the same authority rule.
#include "core/url.h"

#include <string.h>

#include "core/text.h"

// The scheme table, searched in this order; entry 0 answers "not found".
struct UrlScheme {
    // Pairs one default port with one scheme name, so the same row answers lookups in either
    // direction.
    int32_t Port;
    const char *Scheme;
};
// Both lookups return the first row that matches. Row 0 pairs port 0 with the empty scheme, so
// callers test for 0 or for an empty string to learn that nothing was found.
static const UrlScheme UrlSchemes[] = {
    {0, ""},        {443, "https"},  {80, "http"},   {21, "ftp"},
    {23, "telnet"}, {8000, "shout"}, {70, "gopher"},
};
#define URL_SCHEME_COUNT ((int32_t)(sizeof(UrlSchemes) / sizeof(UrlSchemes[0])))

// Url_FindPath hands out this static text when a URL has no path, so that result does not point
// into the URL and must not be used for offset arithmetic against it.
static const char UrlRootPath[] = "/";

// Offsets of the parts of one URL text; -1 for an absent part.
struct UrlParts {
    int32_t Length;
    int32_t SchemeEnd;      // index of "://"
    // HostStart, HostEnd and AuthorityEnd are set for every text and satisfy HostStart <= HostEnd
    // <= AuthorityEnd. An empty host shows as HostStart == HostEnd, not as -1.
    int32_t HostStart;      // after "://" and a user part
    int32_t HostEnd;        // the port's ":" or the authority's end
    int32_t PortStart;      // after the ":"
    int32_t AuthorityEnd;   // first "/", "\", "?" or "#" (or the end)
    int32_t PathStart;      // the separator that ends the authority
    // Set even when there is no path, so it means something only while PathStart is not -1.
    int32_t PathEnd;        // query, fragment or end
    int32_t QueryStart;     // the "?"
    int32_t FragmentStart;  // the last "#"
};

static int Url_IsSeparator(char c) {
    return c == '/' || c == '\\';
}

static int32_t Url_Length(const char *text) {
    return (int32_t)strlen(text);
}

static char Url_Lower(char c) {
    // Adding 32 maps ASCII capitals onto their small letters, 'A' (65) to 'a' (97). Other bytes
    // pass unchanged, so the result does not depend on a locale.
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

// Equal when the first count bytes match or both texts end together before that. The terminator
// test comes after the comparison, so neither text is read past its end.
static int Url_EqualsNoCaseN(const char *a, const char *b, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        if (Url_Lower(a[i]) != Url_Lower(b[i]))
            return 0;
        if (a[i] == 0)
            return 1;
    }
    return 1;
}

static int Url_EqualsNoCase(const char *a, const char *b) {
    for (;; a++, b++) {
        if (Url_Lower(*a) != Url_Lower(*b))
            return 0;
        if (*a == 0)
            return 1;
    }
}

// "://" names a scheme only before any path, query or fragment character,
// so "h/x?u=http://a" keeps host h.
static int32_t Url_FindSchemeEnd(const char *url) {
    for (int32_t i = 0; url[i] != 0; i++) {
        char c = url[i];
        if (Url_IsSeparator(c) || c == '?' || c == '#')
            return -1;
        // The tests run left to right and stop at the first mismatch, so url[i + 2] is read only
        // when url[i + 1] is a slash and the scan cannot pass the terminator. A bare colon as in
        // "h:80" or "mailto:x" is no scheme.
        if (c == ':' && url[i + 1] == '/' && url[i + 2] == '/')
            return i;
    }
    return -1;
}

static void Url_Split(const char *url, UrlParts *p) {
    int32_t length = Url_Length(url);
    p->Length = length;
    p->SchemeEnd = Url_FindSchemeEnd(url);
    // Skips the three bytes of "://"; without a scheme the authority starts at the first byte, so
    // "h/x" has host h.
    int32_t start = p->SchemeEnd >= 0 ? p->SchemeEnd + 3 : 0;

    // The authority ends at the first "/", "\", "?" or "#": a "@" or ":"
    // in a query never names a user, host or port.
    int32_t end = start;
    if (p->SchemeEnd < 0 && Url_IsSeparator(url[0])) {
        end = 0;  // "/p": no host at all
    } else {
        while (end < length && !Url_IsSeparator(url[end]) && url[end] != '?' && url[end] != '#')
            end++;
    }
    p->AuthorityEnd = end;

    int32_t host = start;
    for (int32_t i = start; i < end; i++)
        if (url[i] == '@')
            host = i + 1;  // the last "@" ends the user part
    if (host > end)
        host = end;
    p->HostStart = host;

    // The port search starts at the "]" of a bracketed literal, so in "[::1]:81" the colons inside
    // are passed over and the host keeps its brackets. A missing "]" moves scan to the end, and no
    // port is found.
    int32_t scan = host;
    if (scan < end && url[scan] == '[') {  // a bracketed IPv6 literal holds colons
        while (scan < end && url[scan] != ']') scan++;
    }
    p->HostEnd = end;
    p->PortStart = -1;
    for (int32_t i = scan; i < end; i++) {
        if (url[i] == ':') {
            p->HostEnd = i;
            p->PortStart = i + 1;
            break;
        }
    }

    // The fragment has to be known before the query search, which stops at it: in "h/a#b?c" the
    // "?" belongs to the fragment and there is no query.
    p->FragmentStart = -1;
    for (int32_t i = end; i < length; i++)
        if (url[i] == '#')
            p->FragmentStart = i;
    int32_t tail = p->FragmentStart >= 0 ? p->FragmentStart : length;
    p->QueryStart = -1;
    for (int32_t i = end; i < tail; i++) {
        if (url[i] == '?') {
            p->QueryStart = i;
            break;
        }
    }
    // Only a separator opens a path. In "h?q" the authority ends at the "?", so PathStart stays -1
    // although a query follows.
    p->PathStart = (end < length && Url_IsSeparator(url[end])) ? end : -1;
    p->PathEnd = p->QueryStart >= 0 ? p->QueryStart : tail;
}

// Copies count bytes and a terminator; 0 (with the cut text terminated)
// when they do not fit.
static int Url_CopyPart(char *out, int32_t size, const char *from, int32_t count) {
    // With no room even for a terminator, out is left untouched. Otherwise it ends up terminated,
    // whether or not the text was cut.
    if (size < 1)
        return 0;
    int ok = 1;
    if (count > size - 1) {
        count = size - 1;
        ok = 0;
    }
    // memmove allows from and out to overlap.
    if (count > 0)
        memmove(out, from, (size_t)count);
    out[count] = 0;
    return ok;
}

// Needs a terminated buffer, because its current length decides where the text goes. When the text
// does not fit, the part that did stays in the buffer and 0 comes back.
static int Url_AppendText(char *buffer, int32_t size, const char *text) {
    int32_t have = Url_Length(buffer);
    return Url_CopyPart(buffer + have, size - have, text, Url_Length(text));
}

int Url_HasScheme(const char *url, const char *scheme) {
    int32_t n = Url_Length(scheme);
    // The case-blind comparison comes first: it fails at an early terminator, so the following
    // bytes are looked at only when url has at least n characters.
    return Url_EqualsNoCaseN(url, scheme, n) && (int32_t)strnlen(url, (size_t)n) == n &&
           url[n] == ':' && url[n + 1] == '/' && url[n + 2] == '/';
}

// The return value tells whether a scheme is present, not whether a host is. An empty host sets
// the pointer to the terminator of url, and a found one is followed by the rest of the URL, not by
// a terminator.
int Url_FindHost(const char *url, const char **host) {
    UrlParts p;
    Url_Split(url, &p);
    *host = p.HostStart == p.HostEnd ? url + p.Length : url + p.HostStart;
    return p.SchemeEnd >= 0;
}

int Url_FindPath(const char *url, const char **path) {
    UrlParts p;
    Url_Split(url, &p);
    if (p.PathStart < 0) {
        *path = UrlRootPath;
        return 0;
    }
    *path = url + p.PathStart;
    return 1;
}

// The name is what follows the last separator before the query, so "h/a/b?x/y" gives b and the
// slash in the query does not count. The pointer runs on into the query and fragment;
// Url_GetFileName cuts it at PathEnd.
int Url_FindFileName(const char *url, const char **name) {
    UrlParts p;
    Url_Split(url, &p);
    *name = url + p.Length;
    if (p.PathStart < 0)
        return 0;
    int32_t last = p.PathStart;
    for (int32_t i = p.PathStart; i < p.PathEnd; i++)
        if (Url_IsSeparator(url[i]))
            last = i;
    // A path that ends in a separator, such as "/a/", has no file name, and the pointer stays at
    // the terminator.
    if (last + 1 >= p.PathEnd)
        return 0;
    *name = url + last + 1;
    return 1;
}

int Url_FindQuery(const char *url, const char **query) {
    UrlParts p;
    Url_Split(url, &p);
    *query = p.QueryStart >= 0 ? url + p.QueryStart : url + p.Length;
    return p.QueryStart >= 0;
}

int Url_FindFragment(const char *url, const char **fragment) {
    UrlParts p;
    Url_Split(url, &p);
    *fragment = p.FragmentStart >= 0 ? url + p.FragmentStart : url + p.Length;
    return p.FragmentStart >= 0;
}

// Port 0 and ports outside the table both give an empty string, never NULL.
const char *Url_GetSchemeFromPort(int32_t port) {
    for (int32_t i = 0; i < URL_SCHEME_COUNT; i++)
        if (UrlSchemes[i].Port == port)
            return UrlSchemes[i].Scheme;
    return UrlSchemes[0].Scheme;
}

int32_t Url_GetPortFromScheme(const char *scheme) {
    for (int32_t i = 0; i < URL_SCHEME_COUNT; i++)
        if (Url_EqualsNoCase(UrlSchemes[i].Scheme, scheme))
            return UrlSchemes[i].Port;
    return UrlSchemes[0].Port;
}

// A port written in the authority wins over the scheme's table port. The result is 1 only for a
// port above 0; on failure the out value is 0.
int Url_GetPort(const char *url, int32_t *port) {
    UrlParts p;
    Url_Split(url, &p);
    *port = 0;
    char scheme[URL_SCHEME_SIZE] = "";
    int32_t tablePort = 0;
    // The limit keeps room for the terminator. A longer scheme is not copied at all, so it stays
    // empty and gets table port 0 instead of matching by a cut name.
    if (p.SchemeEnd >= 0 && p.SchemeEnd < URL_SCHEME_SIZE) {
        Url_CopyPart(scheme, sizeof(scheme), url, p.SchemeEnd);
        tablePort = Url_GetPortFromScheme(scheme);
    }
    if (p.PortStart < 0) {
        *port = tablePort;
    } else {
        // Only digits up to 65535 make a port; anything else names none.
        int32_t value = 0;
        for (int32_t i = p.PortStart; i < p.AuthorityEnd; i++) {
            char c = url[i];
            if (c < '0' || c > '9')
                return 0;
            // The range is checked after each digit, so value never grows beyond 655359 and cannot
            // overflow, however many digits follow.
            value = value * 10 + (c - '0');
            if (value > 65535)
                return 0;
        }
        *port = value;
    }
    if (*port == 0) {
        if (Url_EqualsNoCase(scheme, "http"))
            *port = 80;
        else if (Url_EqualsNoCase(scheme, "https"))
            *port = 443;
        else if (Url_EqualsNoCase(scheme, "ftp"))
            *port = 21;
    }
    return *port > 0;
}

int Url_GetHostPort(const char *url, char *out, int32_t size) {
    UrlParts p;
    Url_Split(url, &p);
    return Url_CopyPart(out, size, url + p.HostStart, p.AuthorityEnd - p.HostStart);
}

int Url_GetHost(const char *url, char *out, int32_t size) {
    UrlParts p;
    Url_Split(url, &p);
    return Url_CopyPart(out, size, url + p.HostStart, p.HostEnd - p.HostStart);
}

// Out must have URL_PATH_SIZE bytes, as no size is passed. The path starts with its separator and
// excludes query and fragment.
int Url_GetPath(const char *url, char *out) {
    UrlParts p;
    Url_Split(url, &p);
    if (p.PathStart < 0) {
        out[0] = 0;
        return 0;
    }
    return Url_CopyPart(out, URL_PATH_SIZE, url + p.PathStart, p.PathEnd - p.PathStart);
}

int Url_GetFileName(const char *url, char *out, int32_t size) {
    const char *name = NULL;
    // Clearing out first makes a URL without a file name yield an empty text along with the 0.
    if (size >= 1)
        out[0] = 0;
    if (!Url_FindFileName(url, &name))
        return 0;
    UrlParts p;
    // The found name is not terminated at the path's end, so a second split supplies PathEnd to
    // measure it.
    Url_Split(url, &p);
    return Url_CopyPart(out, size, name, (int32_t)(url + p.PathEnd - name));
}

int Url_IsSameHost(const char *a, const char *b) {
    char hostA[URL_HOST_SIZE], hostB[URL_HOST_SIZE];
    // A host that does not fit its buffer counts as different, so two long names are never judged
    // equal by their cut beginnings.
    if (!Url_GetHost(a, hostA, sizeof(hostA)) || !Url_GetHost(b, hostB, sizeof(hostB)))
        return 0;
    return Url_EqualsNoCase(hostA, hostB);
}

int Url_IsSameHostPort(const char *a, const char *b) {
    char hostA[URL_HOST_SIZE], hostB[URL_HOST_SIZE];
    if (!Url_GetHostPort(a, hostA, sizeof(hostA)) || !Url_GetHostPort(b, hostB, sizeof(hostB)))
        return 0;
    return Url_EqualsNoCase(hostA, hostB);
}

// Compares the host text only and resolves nothing; just these two spellings count, with the name
// in any case.
int Url_IsLocalhost(const char *url) {
    char host[URL_HOST_SIZE];
    if (!Url_GetHost(url, host, sizeof(host)))
        return 0;
    return Url_EqualsNoCase(host, "127.0.0.1") || Url_EqualsNoCase(host, "localhost");
}

// Removes bytes [from, to) of the text.
static void Url_Cut(char *url, int32_t from, int32_t to) {
    if (to <= from)
        return;
    // The extra byte carries the terminator along, so the shortened text is terminated again.
    memmove(url + from, url + to, strlen(url + to) + 1);
}

int Url_RemoveFileName(char *url) {
    UrlParts p;
    Url_Split(url, &p);
    if (p.PathStart < 0)
        return 1;
    int32_t last = p.PathStart;
    for (int32_t i = p.PathStart; i < p.PathEnd; i++)
        if (Url_IsSeparator(url[i]))
            last = i;
    Url_Cut(url, last + 1, p.PathEnd);
    return 1;
}

int Url_RemoveQuery(char *url) {
    UrlParts p;
    Url_Split(url, &p);
    if (p.QueryStart < 0)
        return 1;
    // Cuts only up to the fragment, so "h/p?q#f" becomes "h/p#f".
    Url_Cut(url, p.QueryStart, p.FragmentStart >= 0 ? p.FragmentStart : p.Length);
    return 1;
}

int Url_RemoveFragment(char *url) {
    UrlParts p;
    Url_Split(url, &p);
    if (p.FragmentStart >= 0)
        url[p.FragmentStart] = 0;
    return 1;
}

// Works in place and never lengthens the text, so size serves only to prove that a terminator lies
// within the buffer before the text is scanned.
int Url_RemoveDotSegments(char *url, int32_t size) {
    if (size < 1 || memchr(url, 0, (size_t)size) == NULL)
        return 0;
    UrlParts p;
    Url_Split(url, &p);
    if (p.PathStart < 0)
        return 1;
    // r reads and w writes, with w never ahead of r, so unread text is not overwritten. In
    // "h/a/../b" both start at 1; "/a" moves w to 3, ".." takes it back to 1, and "/b" is written
    // there, giving "h/b".
    int32_t r = p.PathStart, w = p.PathStart;
    while (Url_IsSeparator(url[r])) {
        int32_t s = r + 1, e = s;
        while (url[e] != 0 && !Url_IsSeparator(url[e]) && url[e] != '?' && url[e] != '#' &&
               url[e] != ';')
            e++;
        int32_t n = e - s;
        // A dot segment is recognised only with a separator behind it; a final "." or ".." is
        // copied like a name.
        if (n == 1 && url[s] == '.' && Url_IsSeparator(url[e])) {
            r = e;  // "./"
            continue;
        }
        if (n == 2 && url[s] == '.' && url[s + 1] == '.' && Url_IsSeparator(url[e])) {
            // "../" takes the segment written before it, never the path's start.
            while (w > p.PathStart && !Url_IsSeparator(url[w - 1])) w--;
            if (w > p.PathStart)
                w--;
            r = e;
            continue;
        }
        // The segment is copied together with the separator before it, which is why stepping back
        // over a segment also removes one separator.
        memmove(url + w, url + r, (size_t)(e - r));
        w += e - r;
        r = e;
        if (url[r] == ';') {  // parameters are dropped up to the query
            while (url[r] != 0 && url[r] != '?' && url[r] != '#') r++;
        }
    }
    // The query, fragment and anything after them move up.
    memmove(url + w, url + r, strlen(url + r) + 1);
    return 1;
}

// The copy step of normalising; dot segments are left to the caller.
static int Url_NormalizeCopy(const char *src, char *dst, int32_t size) {
    if (size < 1)
        return 0;
    int32_t w = 0;
    int inQuery = 0;
    int ok = 1;
    for (const char *s = src; *s != 0; s++) {
        char c = *s;
        // Two bytes are needed for each step, one for the character and one for the terminator
        // written after the loop.
        if (size - w < 2) {
            ok = 0;
            break;
        }
        if (c == '?')
            inQuery = 1;
        if (c == ' ') {
            // "%20" takes three bytes plus the terminator. Checking all four beforehand means an
            // escape is written whole or not at all.
            if (size - w < 4) {
                ok = 0;
                break;
            }
            dst[w++] = '%';
            dst[w++] = '2';
            dst[w++] = '0';
            continue;
        }
        // Backslashes become slashes until the first "?"; from there on they are data and stay as
        // they are.
        dst[w++] = (c == '\\' && !inQuery) ? '/' : c;
    }
    dst[w] = 0;
    return ok;
}

// Src and dst must be different buffers, since each blank grows to three bytes. A text that was
// cut still has its dot segments resolved, but the result is 0.
int Url_Normalize(const char *src, char *dst, int32_t size) {
    int ok = Url_NormalizeCopy(src, dst, size);
    if (size >= 1)
        Url_RemoveDotSegments(dst, size);
    return ok;
}

static int Url_IsTrimChar(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

static void Url_Trim(char *text) {
    int32_t n = Url_Length(text);
    while (n > 0 && Url_IsTrimChar(text[n - 1])) text[--n] = 0;
    int32_t s = 0;
    while (s < n && Url_IsTrimChar(text[s])) s++;
    Url_Cut(text, 0, s);
}

// Builds the result in its own block and writes out only at the end, so out stays unchanged on
// failure and may be the same buffer as url. Out needs URL_COMPLETE_SIZE bytes.
int Url_Complete(const char *url, char *out) {
    if (url[0] == 0 || Url_EqualsNoCaseN(url, "javascript:", 11) ||
        Url_EqualsNoCaseN(url, "mailto:", 7))
        return 0;
    // Work is measured and appended to before anything has been written to it, so this code relies
    // on Memory_Alloc returning zero-filled blocks. Url_Combine relies on the same for its query
    // and fragment buffers.
    char *source = (char *)Memory_Alloc(URL_COMPLETE_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    char *work = (char *)Memory_Alloc(URL_COMPLETE_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    int ok = Url_CopyPart(source, URL_COMPLETE_SIZE, url, Url_Length(url));
    Url_Trim(source);  // surrounding blanks would otherwise become %20
    if (source[0] == 0)
        ok = 0;
    if (ok && Url_FindSchemeEnd(source) < 0) {
        int32_t port = 0;
        Url_GetPort(source, &port);
        if (port == 0)
            port = 80;
        const char *scheme = Url_GetSchemeFromPort(port);
        if (scheme[0] == 0)
            scheme = "http";  // a port outside the table: plain http
        ok = Url_AppendText(work, URL_COMPLETE_SIZE, scheme) &&
             Url_AppendText(work, URL_COMPLETE_SIZE, "://");
    }
    if (ok) {
        int32_t have = Url_Length(work);
        // Normalises directly behind the scheme already in work, so the size passed is only what
        // remains.
        ok = Url_Normalize(source, work + have, URL_COMPLETE_SIZE - have);
    }
    if (ok) {
        Url_Trim(work);
        ok = work[0] != 0;
    }
    if (ok)
        Url_CopyPart(out, URL_COMPLETE_SIZE, work, Url_Length(work));
    Memory_Free(source, URL_COMPLETE_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(work, URL_COMPLETE_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// The query of a URL without its leading "?" characters and without a
// fragment, appended to out.
static int Url_AppendQueryText(char *out, int32_t size, const char *url) {
    // A URL without a query, or with only "?" characters in it, is a success that adds nothing and
    // no "&" either.
    const char *query = NULL;
    if (!Url_FindQuery(url, &query))
        return 1;
    while (*query == '?') query++;
    int32_t n = 0;
    while (query[n] != 0 && query[n] != '#') n++;
    if (n == 0)
        return 1;
    int32_t have = Url_Length(out);
    if (have > 0 && !Url_AppendText(out, size, "&"))
        return 0;
    have = Url_Length(out);
    return Url_CopyPart(out + have, size - have, query, n);
}

int Url_Combine(const char *base, const char *relative, char *out) {
    const int32_t size = URL_COMPLETE_SIZE;
    char *a = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    char *b = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    char *q = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    char *fragment = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    int ok = Url_Complete(base, a);
    // Dot segments of the relative part are resolved only once it sits on
    // the base path: "a/../b" alone would read "a" as a host.
    if (ok)
        ok = Url_NormalizeCopy(relative, b, size);
    if (ok && Url_FindSchemeEnd(b) >= 0) {
        // A relative text with its own scheme replaces the base entirely, and nothing of the
        // base's query or fragment is kept.
        Url_RemoveDotSegments(b, size);
        Url_CopyPart(out, size, b, Url_Length(b));
    } else if (ok) {
        ok = Url_AppendQueryText(q, size, a) && Url_AppendQueryText(q, size, b);
        const char *frag = NULL;
        // The relative text's fragment is preferred, and the base's is used only without one. It
        // is copied because frag points into a or b, which are cut just below.
        if (ok && (Url_FindFragment(b, &frag) || Url_FindFragment(a, &frag)))
            ok = Url_CopyPart(fragment, size, frag, Url_Length(frag));
        Url_RemoveFragment(a);
        Url_RemoveQuery(a);
        Url_RemoveFragment(b);
        Url_RemoveQuery(b);
        if (ok && Url_IsSeparator(b[0])) {
            UrlParts p;
            Url_Split(a, &p);
            // A leading separator means a path from the host's root, so the base is cut where its
            // path begins, or left whole when it has none.
            a[p.PathStart >= 0 ? p.PathStart : p.Length] = 0;
        } else if (ok && b[0] != 0) {
            UrlParts p;
            Url_Split(a, &p);
            if (p.PathStart < 0)
                ok = Url_AppendText(a, size, "/");  // "http://h" + "g" is http://h/g
            else
                Url_RemoveFileName(a);
        }
        if (ok)
            ok = Url_AppendText(a, size, b);
        // Url_AppendQuery merges by name, so a parameter present in both texts appears once, with
        // the relative text's value.
        if (ok && q[0] != 0)
            ok = Url_AppendQuery(a, q);
        if (ok)
            ok = Url_AppendText(a, size, fragment);
        if (ok)
            ok = Url_Complete(a, out);
    }
    Memory_Free(a, size, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(b, size, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(q, size, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(fragment, size, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// The url buffer must have URL_COMPLETE_SIZE bytes, because the text grows in place. The port
// comes from the scheme, or is 80 when the scheme gives none.
int Url_AddPort(char *url) {
    UrlParts p;
    Url_Split(url, &p);
    if (p.PortStart >= 0)
        return 1;  // an explicit port stays as written
    int32_t port = 0;
    if (!Url_GetPort(url, &port))
        port = 80;
    char text[16];
    int32_t n = 0;
    char digits[12];
    int32_t d = 0;
    do {
        // The remainders come out lowest digit first, 443 as "344", so the digits are read back in
        // reverse below. The do loop writes at least one digit.
        digits[d++] = (char)('0' + port % 10);
        port /= 10;
    } while (port > 0);
    text[n++] = ':';
    while (d > 0) text[n++] = digits[--d];
    text[n] = 0;
    if (p.Length + n + 1 > URL_COMPLETE_SIZE)
        return 0;
    memmove(url + p.AuthorityEnd + n, url + p.AuthorityEnd,
            (size_t)(p.Length - p.AuthorityEnd + 1));
    memcpy(url + p.AuthorityEnd, text, (size_t)n);
    return 1;
}

// Url must be a buffer of URL_COMPLETE_SIZE bytes and is replaced only on success, by its
// completed form, so a missing scheme gets added too. Parameters in query override those of the
// same name already in url.
int Url_AppendQuery(char *url, const char *query) {
    const int32_t size = URL_COMPLETE_SIZE;
    char *work = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    char *own = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    char *merged = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    char *fragment = (char *)Memory_Alloc(size, MEMORY_HEAP, __FILE__, __LINE__);
    int ok = Url_Complete(url, work);
    if (ok) {
        // The fragment is split off first so it never ends up inside the
        // merged query, and goes back on at the end.
        const char *frag = NULL;
        // The result can be ignored: without a fragment the pointer is at the terminator and an
        // empty text is copied. The query lookup below works the same way.
        Url_FindFragment(work, &frag);
        Url_CopyPart(fragment, size, frag, Url_Length(frag));
        Url_RemoveFragment(work);
        const char *ownQuery = NULL;
        Url_FindQuery(work, &ownQuery);
        Url_CopyPart(own, size, ownQuery, Url_Length(ownQuery));
        Url_RemoveQuery(work);
        // The merged text brings its own leading "?" or is empty, so it can be appended directly.
        ok = Url_MergeQuery(own, query, merged, size) && Url_AppendText(work, size, merged) &&
             Url_AppendText(work, size, fragment);
    }
    if (ok)
        Url_CopyPart(url, size, work, Url_Length(work));
    Memory_Free(work, size, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(own, size, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(merged, size, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(fragment, size, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// Must run before any other call on the list; the magic it sets is what Url_SetQueryParam and
// Url_FreeQuery check.
void Url_InitQuery(UrlQuery *list) {
    memset(list, 0, sizeof(*list));
    list->Header.Magic = URLQUERY_MAGIC;
}

static void Url_FreeEntryValue(UrlQueryEntry *entry) {
    // Memory_Free is given the allocated size, so ValueSize must stay in step with Value.
    if (entry->Value != NULL)
        Memory_Free(entry->Value, entry->ValueSize, MEMORY_HEAP, __FILE__, __LINE__);
    entry->Value = NULL;
    entry->ValueSize = 0;
}

// Stores a private copy. The old value is released first, so value must not point into this
// entry's own text. NULL leaves the entry without a value, which is written later as a bare name.
static void Url_SetEntryValue(UrlQueryEntry *entry, const char *value) {
    Url_FreeEntryValue(entry);
    if (value == NULL)
        return;
    entry->ValueSize = Url_Length(value) + 1;
    entry->Value = (char *)Memory_Alloc(entry->ValueSize, MEMORY_HEAP, __FILE__, __LINE__);
    memcpy(entry->Value, value, (size_t)entry->ValueSize);
}

// Releases the entries but keeps the magic, so the emptied list can be filled again and a second
// call does no harm. NULL or a list without the magic is ignored.
void Url_FreeQuery(UrlQuery *list) {
    if (list == NULL || list->Header.Magic != URLQUERY_MAGIC)
        return;
    UrlQueryEntry *entry = list->First;
    while (entry != NULL) {
        // Next has to be read before the entry holding it is freed.
        UrlQueryEntry *next = entry->Next;
        Url_FreeEntryValue(entry);
        Memory_Free(entry->Name, entry->NameSize, MEMORY_HEAP, __FILE__, __LINE__);
        Memory_Free(entry, sizeof(*entry), MEMORY_HEAP, __FILE__, __LINE__);
        entry = next;
    }
    list->First = list->Last = NULL;
    list->Count = 0;
}

// Names are unique regardless of case. Setting an existing one keeps its position and first
// spelling and changes the value only, so a later duplicate wins.
int Url_SetQueryParam(UrlQuery *list, const char *name, const char *value) {
    if (list == NULL || list->Header.Magic != URLQUERY_MAGIC || name == NULL)
        return 0;
    for (UrlQueryEntry *e = list->First; e != NULL; e = e->Next) {
        if (Url_EqualsNoCase(e->Name, name)) {
            Url_SetEntryValue(e, value);  // same position, new value
            return 1;
        }
    }
    // Next and Value are not assigned before they are read, so this too depends on zero-filled
    // memory.
    UrlQueryEntry *entry =
        (UrlQueryEntry *)Memory_Alloc(sizeof(UrlQueryEntry), MEMORY_HEAP, __FILE__, __LINE__);
    entry->NameSize = Url_Length(name) + 1;
    entry->Name = (char *)Memory_Alloc(entry->NameSize, MEMORY_HEAP, __FILE__, __LINE__);
    memcpy(entry->Name, name, (size_t)entry->NameSize);
    Url_SetEntryValue(entry, value);
    entry->Previous = list->Last;
    if (list->Last != NULL)
        list->Last->Next = entry;
    else
        list->First = entry;
    list->Last = entry;
    list->Count++;
    return 1;
}

// Adds to whatever the list already holds, and entries stored before a failure remain. Texts are
// kept as written, without decoding, and "#" has no meaning here, so the fragment must be removed
// beforehand.
int Url_ParseQuery(const char *query, UrlQuery *list) {
    if (query == NULL)
        return 1;
    char *name = (char *)Memory_Alloc(URL_QUERY_PART_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    char *value = (char *)Memory_Alloc(URL_QUERY_PART_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    int ok = 1;
    const char *s = query;
    for (;;) {
        while (*s == '?' || *s == '&' || *s == ' ') s++;
        // A name ends at "=" or at the next "&": "a&b=1" is a and b=1.
        const char *e = s;
        while (*e != 0 && *e != '=' && *e != '&') e++;
        // An empty name, at the end of the text or in front of a bare "=", ends the parsing
        // without an error.
        if (e == s)
            break;
        if (!Url_CopyPart(name, URL_QUERY_PART_SIZE, s, (int32_t)(e - s)))
            ok = 0;
        s = e;
        // NULL marks a name without "=", while "a=" gets an empty value. Url_MergeQuery writes
        // them back as "a" and "a=".
        const char *v = NULL;
        if (*s == '=') {
            while (*s == '=' || *s == ' ') s++;
            e = s;
            while (*e != 0 && *e != '&') e++;
            if (!Url_CopyPart(value, URL_QUERY_PART_SIZE, s, (int32_t)(e - s)))
                ok = 0;
            v = value;
            s = e;
        }
        if (!ok)
            break;  // a cut name or value is never stored
        Url_SetQueryParam(list, name, v);
    }
    Memory_Free(name, URL_QUERY_PART_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    Memory_Free(value, URL_QUERY_PART_SIZE, MEMORY_HEAP, __FILE__, __LINE__);
    return ok;
}

// Parses both queries into one list, which drops repeated names, and prints it in order of first
// appearance: "?a=1&b=2" with "A=3&c" gives "?a=3&b=2&c". With no parameters at all, out stays
// empty without a "?".
int Url_MergeQuery(const char *query1, const char *query2, char *out, int32_t size) {
    if (size < 1)
        return 0;
    // Out is cleared before the queries are read, so it must not be the buffer of either one.
    out[0] = 0;
    UrlQuery list;
    Url_InitQuery(&list);
    int ok = Url_ParseQuery(query1, &list) && Url_ParseQuery(query2, &list);
    if (ok && list.Count > 0) {
        ok = Url_AppendText(out, size, "?");
        for (UrlQueryEntry *e = list.First; ok && e != NULL; e = e->Next) {
            if (e != list.First)
                ok = Url_AppendText(out, size, "&");
            if (ok)
                ok = Url_AppendText(out, size, e->Name);
            if (ok && e->Value != NULL)
                ok = Url_AppendText(out, size, "=") && Url_AppendText(out, size, e->Value);
        }
    }
    Url_FreeQuery(&list);
    return ok;
}

static int Url_IsPlain(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    // Separators, ":" and "@" stay readable, so a path keeps its structure when encoded. "%" is
    // not in the set, so encoding "%20" again gives "%2520".
    return c == '@' || c == '*' || c == '-' || c == '_' || c == '.' || c == '/' || c == ':' ||
           c == '\\';
}

// Takes exactly length bytes, and a zero byte among them becomes "%00". Dst needs URL_ENCODE_SIZE
// bytes and must not be src, because the output can overtake the input.
int Url_EncodeLength(const char *src, int32_t length, char *dst) {
    static const char hex[] = "0123456789ABCDEF";
    int32_t w = 0;
    for (int32_t i = 0; i < length; i++) {
        // The unsigned type keeps the digit indexes between 0 and 15 for bytes above 127: 0xE4
        // gives digits 14 and 4, hence "%E4".
        unsigned char c = (unsigned char)src[i];
        int32_t need = Url_IsPlain(c) ? 1 : 3;
        // Room is checked for the whole unit, so a full buffer ends before an escape and never
        // inside one.
        if (w + need > URL_ENCODE_SIZE - 1) {
            dst[w] = 0;
            return 0;
        }
        if (need == 1) {
            dst[w++] = (char)c;
        } else {
            dst[w++] = '%';
            dst[w++] = hex[c >> 4];
            dst[w++] = hex[c & 15];
        }
    }
    dst[w] = 0;
    return 1;
}

int Url_Encode(const char *src, char *dst) {
    return Url_EncodeLength(src, Url_Length(src), dst);
}

// Malformed escapes are copied literally, and "+" stays "+". Output never gets ahead of input, so
// dst may be src. The result is decoded once only: "%2541" gives "%41".
int Url_DecodeLength(const char *src, int32_t length, char *dst) {
    int32_t w = 0;
    for (int32_t i = 0; i < length; i++) {
        if (w >= URL_DECODE_SIZE - 1) {
            dst[w] = 0;
            return 0;
        }
        char c = src[i];
        // Both digits must lie within length, so a "%" or "%4" at the end is kept as plain text.
        if (c == '%' && i + 2 < length) {
            int hi = String_HexDigitValue(src[i + 1]);
            int lo = String_HexDigitValue(src[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // A decoded NUL would silently end the text here.
                if (hi == 0 && lo == 0) {
                    // Dst keeps what was decoded before the "%00", and the 0 tells the caller that
                    // the text is incomplete.
                    dst[w] = 0;
                    return 0;
                }
                dst[w++] = (char)(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        dst[w++] = c;
    }
    dst[w] = 0;
    return 1;
}

int Url_Decode(const char *src, char *dst) {
    return Url_DecodeLength(src, Url_Length(src), dst);
}
