// Fuzzes the URL toolkit: every finder, copier, editor and builder on one
// text (and on the two halves of it as base and relative URL). Pointers
// must stay inside the text and outputs inside their areas.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "core/url.h"

// Works on a terminated heap copy of the input, sized to fit. The finders and copiers see the
// whole text, the editors get a scratch copy, and only then is the text cut at its first newline
// for the calls that take two parts. That order matters, because the cut changes the text for
// everything after it.
static void Check(int condition) {
    if (!condition)
        abort();
}

// A part may start at the terminator, which makes it empty, but not beyond it.
static void CheckInside(const char *url, const char *part) {
    size_t n = strlen(url);
    Check(part >= url && part <= url + n);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core_Init(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;

    const char *part = NULL;
    Url_FindHost(text, &part);
    CheckInside(text, part);
    Url_FindQuery(text, &part);
    CheckInside(text, part);
    Url_FindFragment(text, &part);
    CheckInside(text, part);
    Url_FindFileName(text, &part);
    CheckInside(text, part);
    if (Url_FindPath(text, &part))
        CheckInside(text, part);
    int32_t port = 0;
    if (Url_GetPort(text, &port))
        Check(port > 0 && port <= 65535);
    Url_HasScheme(text, "http");

    // The 16 bytes of small are fewer than many hosts and file names need, so the size limits of
    // the copiers are exercised too.
    static char out[URL_COMPLETE_SIZE], path[URL_PATH_SIZE], small[16];
    Url_GetHostPort(text, small, sizeof(small));
    Url_GetHost(text, out, sizeof(out));
    Url_GetPath(text, path);
    Url_GetFileName(text, small, sizeof(small));
    Url_IsSameHost(text, "http://h/");
    Url_IsSameHostPort(text, text);
    Url_IsLocalhost(text);
    Url_Normalize(text, small, sizeof(small));
    if (Url_Complete(text, out))
        Check(strlen(out) < sizeof(out));

    static char edit[URL_COMPLETE_SIZE];
    if (size < sizeof(edit)) {
        // The editors change their argument in place, so the text is copied back before each
        // group; size + 1 brings the terminator along.
        memcpy(edit, text, size + 1);
        Url_RemoveDotSegments(edit, sizeof(edit));
        // Removing dot segments must not lengthen the text: "/a/../b" becomes "/b".
        Check(strlen(edit) <= size);
        memcpy(edit, text, size + 1);
        Url_AddPort(edit);
        memcpy(edit, text, size + 1);
        Url_AppendQuery(edit, "a=1&b");
        memcpy(edit, text, size + 1);
        Url_RemoveFileName(edit);
        Url_RemoveQuery(edit);
        Url_RemoveFragment(edit);
    }

    // Both halves stay in one allocation: "a\nb" becomes "a" with relative pointing at "b", so
    // text must not be freed before the last use of relative.
    char *newline = strchr(text, '\n');
    const char *relative = "";
    if (newline != NULL) {
        *newline = 0;
        relative = newline + 1;
    }
    Url_Combine(text, relative, out);
    Url_MergeQuery(text, relative, small, sizeof(small));
    static char encoded[URL_ENCODE_SIZE], decoded[URL_DECODE_SIZE];
    // The length forms get the raw input, zero bytes included, while text ends at the first zero
    // or at the cut.
    Url_EncodeLength((const char *)data, (int32_t)size, encoded);
    Check(strlen(encoded) < sizeof(encoded));
    Url_DecodeLength((const char *)data, (int32_t)size, decoded);
    Url_Decode(text, decoded);
    free(text);
    return 0;
}
