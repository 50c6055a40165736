// Fuzzes the header and parameter text functions with small buffers, the
// whitelist and the redirect table on one text. Outputs must stay inside
// their buffers and pointers inside the text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/services.h"
#include "net/mimetype.h"
#include "net/webget.h"

static void Check(int condition) {
    if (!condition)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    HostServices_Start(0, "webget");
    // The whitelist and the redirect rules are set once for the whole process, so each input meets
    // the same tables.
    WebGet_AuthorizeAdd("*.fuzz.example");
    WebGet_RedirectAdd(WEBGET_REDIRECT_APPEND, "append.example/", "?a=1");
    WebGet_RedirectAdd(WEBGET_REDIRECT_MACRO, "M", "http://macro.example/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    static char text[4097], block[256], name[8], value[16];
    memcpy(text, data, size);
    text[size] = 0;
    // A zero byte in the input ends the text early, so the pointer checks use this length and not
    // size.
    size_t length = strlen(text);

    const char *line = NULL, *next = NULL;
    // A match has to start before the terminator, hence the strict comparison.
    if (WebGet_HeaderFind(text, "content-length", &line))
        Check(line >= text && line < text + length);
    // Requiring next > p makes every step advance, which also guarantees that the loop ends; next
    // may rest on the terminator.
    for (const char *p = text; WebGet_HeaderNextLine(p, &next); p = next)
        Check(next > p && next <= text + length);
    // With 8 and 16 bytes, even ordinary header lines have to be cut to fit.
    WebGet_HeaderSplitLine(text, name, sizeof(name), value, sizeof(value));
    Check(strlen(name) < sizeof(name) && strlen(value) < sizeof(value));
    WebGet_HeaderGetValue(text, "Location", value, sizeof(value));
    Check(strlen(value) < sizeof(value));
    int32_t code = 0;
    double version = 0;
    WebGet_HeaderGetStatusCode(text, &code);
    WebGet_HeaderGetVersion(text, &version);
    const char *cursor = text;
    // Only the cursor's range is checked, not that it moves, so the step count is capped.
    for (int i = 0; i < 1000 && WebGet_ParamNext(&cursor, name, sizeof(name), value, sizeof(value));
         i++)
        Check(cursor >= text && cursor <= text + length);
    char found[WEBGET_PARAMVALUESIZE];
    WebGet_ParamFind(text, "filename", found);
    WebGet_ParamGetValue(text, "filename", value, sizeof(value));
    Check(strlen(value) < sizeof(value));

    // At most 6 + 40 + 4 = 50 characters go in, leaving about 200 bytes for the two edits below to
    // fill or overrun.
    snprintf(block, sizeof(block), "A: 1\r\n%.40s\r\n\r\n", text);
    WebGet_HeaderSet(block, sizeof(block), "A", text, 1);
    WebGet_HeaderSet(block, sizeof(block), text, "v", 0);
    Check(strlen(block) < sizeof(block));

    WebGet_Authorize(text);
    static char url[WEBGET_URLSIZE];
    snprintf(url, sizeof(url), "%s", text);
    WebGet_Redirect(url, sizeof(url));
    Check(strlen(url) < sizeof(url));
    // The text is copied afresh because the call above may have rewritten url.
    snprintf(url, sizeof(url), "%s", text);
    WebGet_RedirectLiteral(url, sizeof(url));
    const char *type = NULL, *subtype = NULL;
    MimeType_Lookup(text, &type, &subtype);
    // Even a name that matches nothing must yield both strings.
    Check(type != NULL && subtype != NULL);
    return 0;
}
