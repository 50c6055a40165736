// webgetrequest-response.cpp - the request's response half: standard request
// headers with cookies, the header parser, byte ranges, redirects, the
// chunk decoder and gzip inflation, resumable at any byte.
#include <string.h>

#include "core/text.h"
#include "core/url.h"
#include "net/webget.h"
#include "net/webgetrequest-private.h"

// Room for the whole Cookie header value; WebGetResponse_BuildCookieValue stops before the first
// cookie that would overrun it.
#define WEBGETREQUEST_COOKIEHEADERSIZE 512
#define WEBGETREQUEST_VALUESIZE 1024
#define WEBGETREQUEST_HOSTSIZE 512
// In zlib's terms 47 is 15, a 32 KiB window, plus 32, which makes inflate detect from the first
// bytes whether a zlib or a gzip header comes.
#define WEBGETREQUEST_WINDOWBITS 47  // zlib or gzip framing, largest window

// Fills the error pair and returns 0, so a caller can report and leave in one return statement.
// The extension carries a zlib result where there is one and is 0 elsewhere in this half.
static int WebGetResponse_Fail(uint32_t *errorCode, uint32_t *errorCodeEx, uint32_t code,
                               uint32_t extension) {
    *errorCode = code;
    *errorCodeEx = extension;
    return 0;
}

// ---------------------------------------------------------------------------
// Request headers

static int WebGetResponse_AddIfMissing(WebGetRequest *request, const char *name,
                                       const char *value) {
    // A header that is already set wins over the default and counts as success.
    if (WebGet_HeaderFind(request->RequestHeaders, name, NULL))
        return 1;
    return WebGet_HeaderSet(request->RequestHeaders, sizeof(request->RequestHeaders), name, value,
                            0);
}

// "name=value; " of every cookie the host may get, whole cookies only.
static void WebGetResponse_BuildCookieValue(WebGetRequest *request, char *out, int32_t size) {
    char host[WEBGETREQUEST_HOSTSIZE];
    WebGetRequest_GetHost(request, host, sizeof(host));
    out[0] = 0;
    for (WebGetCookie *cookie = request->FirstCookie; cookie != NULL; cookie = cookie->Next) {
        // Secure cookies stay out of the header whatever scheme the URL has.
        if (cookie->Secure)
            continue;
        // An empty domain matches every host. WebGetResponse_StoreCookie fills in the answering
        // host for that reason when a server names no domain.
        if (cookie->Domain[0] != 0 && !WebGetRequest_HostMatchesDomain(host, cookie->Domain))
            continue;
        // The 3 is for "=", ";" and the blank: name "a" with value "1" needs 1 + 1 + 3 = 5 bytes,
        // "a=1; ". The test against size - 1 keeps room for the terminator, and the first cookie
        // that does not fit ends the list, so no cookie is cut in half.
        int32_t need = String_Length(cookie->Name) + String_Length(cookie->Value) + 3;
        if (String_Length(out) + need > size - 1)
            break;
        String_AppendPrint(out, size, "%s=%s; ", cookie->Name, cookie->Value);
    }
    // Takes off the blank behind the last pair; its semicolon stays, as in "a=1; b=2;".
    String_TrimRightSpaces(out);
}

// Completes RequestHeaders from the settings. Apart from Range, everything goes through
// WebGetResponse_AddIfMissing, so headers the owner set beforehand are kept.
int WebGetRequest_BuildHeaders(WebGetRequest *request) {
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    char value[WEBGETREQUEST_VALUESIZE];
    WebGetResponse_AddIfMissing(request, "Accept", "*/*");
    WebGetResponse_AddIfMissing(request, "Accept-Language", "en-us");
    // Both ends 0 means no range was asked for, and an end of 0 alone means up to the end of the
    // resource. Start 500 with end 0 gives "bytes=500-"; start 0 with end 99 gives "bytes=0-99",
    // the last byte included.
    if (request->RangeStart != 0 || request->RangeEnd != 0) {
        if (request->RangeEnd == 0)
            String_Print(value, sizeof(value), "bytes=%I64d-", (int64_t)request->RangeStart);
        else
            String_Print(value, sizeof(value), "bytes=%I64d-%I64d", (int64_t)request->RangeStart,
                         (int64_t)request->RangeEnd);
        // Set directly, not through WebGetResponse_AddIfMissing: the answer is later checked
        // against RangeStart and RangeEnd, so the header has to agree with those fields.
        WebGet_HeaderSet(request->RequestHeaders, sizeof(request->RequestHeaders), "Range", value,
                         1);
    }
    if (request->Method == WEBGET_METHOD_POST) {
        WebGetResponse_AddIfMissing(request, "Content-Type", "application/x-www-form-urlencoded");
        const char *query = NULL;
        uint32_t length = 0;
        if (request->PostData != NULL)
            length = request->PostLength;
        else if (String_FindChar(request->Url, '?', &query))
            length = (uint32_t)String_Length(query + 1);
        String_Print(value, sizeof(value), "%u", length);
        WebGetResponse_AddIfMissing(request, "Content-Length", value);
    } else if (request->Method == WEBGET_METHOD_GET) {
        // A GET may carry a body too; it then gets a length but no default Content-Type.
        if (request->PostData != NULL) {
            String_Print(value, sizeof(value), "%u", request->PostLength);
            WebGetResponse_AddIfMissing(request, "Content-Length", value);
        }
        // Gzip is offered on GET requests alone; a POST gets no default Accept-Encoding.
        if (request->AcceptGzip)
            WebGetResponse_AddIfMissing(request, "Accept-Encoding", "gzip");
    }
    // The stored cookies are a default like the others: a Cookie header already in RequestHeaders
    // suppresses them as a whole, the two are not merged.
    if (request->CookiesOn) {
        char cookies[WEBGETREQUEST_COOKIEHEADERSIZE];
        WebGetResponse_BuildCookieValue(request, cookies, sizeof(cookies));
        if (cookies[0] != 0)
            WebGetResponse_AddIfMissing(request, "Cookie", cookies);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Response header

// A Set-Cookie value: the first pair is the cookie, then its attributes. A
// cookie for a domain the answering host is not in is dropped.
static void WebGetResponse_StoreCookie(WebGetRequest *request, const char *text) {
    char name[WEBGETCOOKIE_NAMESIZE], value[WEBGETCOOKIE_VALUESIZE];
    char key[WEBGET_PARAMKEYSIZE], attribute[WEBGETCOOKIE_DOMAINSIZE];
    char path[WEBGETCOOKIE_PATHSIZE] = "", domain[WEBGETCOOKIE_DOMAINSIZE] = "";
    int secure = 0;
    const char *cursor = text;
    // The cursor moves on past the first pair, so the attribute loop below starts at the second
    // one. A value without any pair stores nothing.
    if (!WebGet_ParamNext(&cursor, name, sizeof(name), value, sizeof(value)))
        return;
    String_TrimRightSpaces(name);
    if (name[0] == 0)
        return;
    if (String_EqualsNoCase(name, "secure"))
        secure = 1;
    // Attributes may come in any order; of a repeated path or domain the last one counts. Names
    // not tested here, such as "expires", are skipped without dropping the cookie.
    while (WebGet_ParamNext(&cursor, key, sizeof(key), attribute, sizeof(attribute))) {
        String_TrimRightSpaces(key);
        if (String_EqualsNoCase(key, "secure"))
            secure = 1;
        else if (String_EqualsNoCase(key, "path"))
            String_Copy(path, attribute, sizeof(path));
        else if (String_EqualsNoCase(key, "domain"))
            String_Copy(domain, attribute, sizeof(domain));
    }
    char host[WEBGETREQUEST_HOSTSIZE];
    WebGetRequest_GetHost(request, host, sizeof(host));
    if (domain[0] == 0) {
        String_Copy(domain, host, sizeof(domain));
    } else if (!WebGetRequest_HostMatchesDomain(host, domain[0] == '.' ? domain + 1 : domain) ||
               !String_ContainsChar(domain + 1, '.')) {
        // Not the answering host's own domain, or a whole top-level domain.
        TRACE_PRINT(&request->Trace, 0, "Cookie for foreign domain ignored [%s](%s)", name, domain);
        return;
    }
    WebGetRequest_SetCookie(request, name, value, path, domain, secure);
}

static void WebGetResponse_ParseCookies(WebGetRequest *request) {
    const char *line = request->ResponseHeaders;
    // Steps over the status line, which is no header field.
    if (!WebGet_HeaderNextLine(line, &line))
        return;
    // Each Set-Cookie line is one cookie, so all lines are walked rather than one value fetched by
    // name.
    char name[WEBGETREQUEST_VALUESIZE], value[WEBGETREQUEST_VALUESIZE];
    for (; *line != 0;) {
        const char *next = NULL;
        if (!WebGet_HeaderNextLine(line, &next))
            break;
        if (WebGet_HeaderSplitLine(line, name, sizeof(name), value, sizeof(value)) &&
            String_Equals(name, "Set-Cookie"))
            WebGetResponse_StoreCookie(request, value);
        line = next;
    }
}

// Strict decimal parser: an empty text, a sign, a blank or a list such as "5, 5" fails, and value
// is written on success alone.
static int WebGetResponse_ParseDigits(const char *text, int64_t *value) {
    int64_t result = 0;
    const char *p = text;
    if (*p == 0)
        return 0;
    for (; *p != 0; p++) {
        // The bound is tested before the multiplication: a result of at most (INT64_MAX - 9) / 10
        // can take one more digit, even a 9, without overflowing.
        if (*p < '0' || *p > '9' || result > (INT64_MAX - 9) / 10)
            return 0;
        result = result * 10 + (*p - '0');
    }
    *value = result;
    return 1;
}

// Every Content-Length line must be digits only, and all the same.
static int WebGetResponse_ParseContentLength(WebGetRequest *request) {
    char name[WEBGETREQUEST_VALUESIZE], value[WEBGETREQUEST_VALUESIZE];
    const char *line = request->ResponseHeaders;
    // Moving on before the first look skips the status line; the loop ends at the end of the text.
    while (WebGet_HeaderNextLine(line, &line) && *line != 0) {
        if (!WebGet_HeaderSplitLine(line, name, sizeof(name), value, sizeof(value)) ||
            !String_EqualsNoCase(name, "Content-Length"))
            continue;
        String_TrimRightSpaces(value);
        int64_t length = 0;
        // The first line sets the length and later ones must repeat it: 5 and 5 pass, 5 and 6
        // fail. HasContentLength has to be 0 on entry, or the length of an earlier answer would be
        // held against this one.
        if (!WebGetResponse_ParseDigits(value, &length) ||
            (request->HasContentLength && request->ContentLength != length))
            return 0;
        request->HasContentLength = 1;
        request->ContentLength = length;
    }
    return 1;
}

// "bytes" then blanks, the first byte, "-" and the last byte, then "/" and
// the complete length (-1 when absent or "*").
static int WebGetResponse_ParseRangeValue(const char *value, int64_t *first, int64_t *last,
                                          int64_t *complete) {
    const char *p = NULL;
    if (!String_FindNoCase(value, "bytes", &p))
        return 0;
    p += 5;
    while (*p == ' ' || *p == '\t') p++;
    int64_t numbers[3] = {0, 0, -1};
    for (int i = 0; i < 3; i++) {
        if (i == 1 && *p++ != '-')
            return 0;
        if (i == 2) {
            // The complete length is optional: anything but a slash with a digit behind it ends
            // the loop and leaves the -1, without failing the value.
            if (*p++ != '/' || *p < '0' || *p > '9')
                break;
            // The -1 must go before digits are added to it.
            numbers[2] = 0;
        }
        if (*p < '0' || *p > '9')
            return 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (numbers[i] > (INT64_MAX - 9) / 10)
                return 0;
            numbers[i] = numbers[i] * 10 + (*p - '0');
        }
    }
    *first = numbers[0];
    *last = numbers[1];
    *complete = numbers[2];
    return 1;
}

// Checks that the answer covers the bytes asked for and records which ones it returned. Returns 1
// when there is nothing to check: no range was requested, or the status is neither 200 nor 206.
int WebGetRequest_ParseContentRange(WebGetRequest *request, const char *headers) {
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    int32_t status = request->StatusCode;
    if ((status != 200 && status != 206) || (request->RangeStart == 0 && request->RangeEnd == 0))
        return 1;
    if (status == 206) {
        char value[WEBGETREQUEST_VALUESIZE];
        int64_t first = 0, last = 0, complete = -1;
        // A 206 without a readable Content-Range is a mismatch, as nothing tells where its bytes
        // belong.
        if (!WebGet_HeaderGetValue(headers, "Content-Range", value, sizeof(value)) ||
            !WebGetResponse_ParseRangeValue(value, &first, &last, &complete))
            return 0;
        request->ReturnedFirst = first;
        request->ReturnedLast = last;
        // An end past the resource is answered up to its last byte, as
        // byte ranges define it; any other short answer is a mismatch.
        int endMatches = request->RangeEnd == 0 || (uint64_t)last == request->RangeEnd ||
                         ((uint64_t)last < request->RangeEnd && last == complete - 1);
        // Asked for 900-1999, "bytes 900-999/1000" passes because 999 is the resource's last byte,
        // while "bytes 900-950/1000" fails. With an unknown complete length, complete - 1 is -2,
        // which no last byte equals, so a short answer fails then too.
        return first <= last && (uint64_t)first == request->RangeStart && endMatches;
    }
    request->ReturnedFirst = 0;
    request->ReturnedLast = 0;
    // A 200 names no range, so its Content-Length must equal the size of the range asked for: 0-99
    // needs 100. It therefore needs HasContentLength settled beforehand, and a 200 without a
    // usable length fails.
    return request->HasContentLength &&
           (uint64_t)request->ContentLength == request->RangeEnd - request->RangeStart + 1;
}

// The end of the header (after its empty line), or -1.
static int32_t WebGetResponse_FindHeaderEnd(const uint8_t *data, int32_t length) {
    // The regular CR LF pair is searched first, bare line feeds after it. The result counts the
    // empty line: "HTTP/1.1 200 OK" and its two line breaks give 15 + 4 = 19, the offset of the
    // first byte behind the header.
    const void *found = NULL;
    if (Memory_Find(data, length, "\r\n\r\n", 4, &found))
        return (int32_t)((const uint8_t *)found - data) + 4;
    if (Memory_Find(data, length, "\n\n", 2, &found))
        return (int32_t)((const uint8_t *)found - data) + 2;
    return -1;
}

// A 1xx status line other than 101: an interim answer, not the final one.
static int WebGetResponse_IsInterim(const uint8_t *data, int32_t length) {
    // Finds the blank before the status code; in "HTTP/1.1 100 Continue" it is at 8, and the code
    // is read from 9 to 11.
    int32_t at = 0;
    while (at < length && data[at] != ' ' && data[at] != '\r' && data[at] != '\n') at++;
    // The length test comes first so that the three digits are read inside the data.
    if (at + 4 > length || data[at] != ' ' || data[at + 1] != '1' || data[at + 2] < '0' ||
        data[at + 2] > '9' || data[at + 3] < '0' || data[at + 3] > '9')
        return 0;
    if (at + 4 < length && data[at + 4] >= '0' && data[at + 4] <= '9')
        return 0;  // four digits
    // 101 counts as final because the connection changes protocol after it and no further HTTP
    // answer follows.
    return (length >= 5 && String_EqualsNoCaseN((const char *)data, "HTTP/", 5)) &&
           !(data[at + 2] == '0' && data[at + 3] == '1');
}

// The next comma-separated item of a list, trimmed, without parameters;
// 0 at the end.
static int WebGetResponse_NextToken(const char **cursor, char *out, int32_t size) {
    // Leading commas are skipped with the blanks, which passes over empty items and over the comma
    // the previous call stopped at.
    const char *p = *cursor;
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    if (*p == 0)
        return 0;
    const char *end = p;
    while (*end != 0 && *end != ',') end++;
    *cursor = end;
    // Parameters are cut off first, then the blanks before them: "gzip ;q=1, chunked" yields
    // "gzip" and then "chunked". An item longer than the buffer is truncated to size - 1
    // characters.
    const char *stop = p;
    while (stop < end && *stop != ';') stop++;
    while (stop > p && (stop[-1] == ' ' || stop[-1] == '\t')) stop--;
    int32_t n = (int32_t)(stop - p) < size - 1 ? (int32_t)(stop - p) : size - 1;
    memcpy(out, p, (size_t)n);
    out[n] = 0;
    return 1;
}

// Compares whole items, so "x-keep-alive" does not pass for "keep-alive".
static int WebGetResponse_HasToken(const char *list, const char *token) {
    char item[WEBGETREQUEST_VALUESIZE];
    const char *cursor = list;
    while (WebGetResponse_NextToken(&cursor, item, sizeof(item)))
        if (String_EqualsNoCase(item, token))
            return 1;
    return 0;
}

// Transfer-Encoding's list, in the order applied: "chunked" last frames
// the body, one gzip is undone by the inflater, "identity" is nothing;
// anything else cannot be undone. coded: the list delimits the body.
static int WebGetResponse_ParseTransferCodings(WebGetRequest *request, const char *list,
                                               int *coded) {
    // "gzip, chunked" sets TransferGzip and Chunked, while "chunked, gzip" fails at its second
    // item. TransferGzip must be 0 on entry, since it also serves to detect a second gzip.
    char item[WEBGETREQUEST_VALUESIZE];
    const char *cursor = list;
    int chunked = 0;
    while (WebGetResponse_NextToken(&cursor, item, sizeof(item))) {
        if (chunked)
            return 0;  // chunked must be the last coding, once
        if (String_EqualsNoCase(item, "chunked")) {
            chunked = 1;
        } else if (String_EqualsNoCase(item, "gzip") || String_EqualsNoCase(item, "x-gzip")) {
            // There is one inflater per request, so two layers of gzip cannot be undone.
            if (request->TransferGzip)
                return 0;
            request->TransferGzip = 1;
        } else if (!String_EqualsNoCase(item, "identity")) {
            return 0;
        }
        // "identity" leaves coded alone, so a Content-Length beside it stays in force.
        if (!String_EqualsNoCase(item, "identity"))
            *coded = 1;
    }
    // Stored after the whole list was accepted; a refused list leaves Chunked as it was.
    request->Chunked = (uint32_t)chunked;
    return 1;
}

// Takes the bytes received so far, from the first byte of the answer, and starts over on each
// call. WEBGET_ERROR_HEADERINCOMPLETE means that more bytes may still complete the header; the
// other errors are final for these bytes. The steps build on each other: framing is cleared, then
// lengths, codings, the range and at last KeepAlive are worked out.
int WebGetRequest_ParseResponseHeader(WebGetRequest *request, const uint8_t *data, int32_t length,
                                      uint32_t *errorCode, uint32_t *errorCodeEx) {
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    CLASS_CHECK_POINTER(errorCode);
    CLASS_CHECK_POINTER(errorCodeEx);
    // No data is treated as an empty header and ends as incomplete.
    if (data == NULL || length < 0)
        length = 0;
    // Interim answers before the final one are skipped; the limit holds
    // over all of them together.
    int32_t start = 0, end = -1;
    // For "HTTP/1.1 100 Continue" with its empty line, 25 bytes, start moves to 25 and the search
    // goes on there. If the final answer has not arrived yet, the call reports an incomplete
    // header and skips the interim one again next time.
    for (;;) {
        int32_t found = WebGetResponse_FindHeaderEnd(data + start, length - start);
        // Once the data has reached the limit, more bytes cannot help, so waiting turns into an
        // error.
        if (found < 0)
            return WebGetResponse_Fail(errorCode, errorCodeEx,
                                       length >= WEBGETREQUEST_HEADERLIMIT
                                           ? WEBGET_ERROR_HEADERLIMIT
                                           : WEBGET_ERROR_HEADERINCOMPLETE,
                                       0);
        end = start + found;
        // This bound also protects the copy below: the header and its terminator take at most
        // WEBGETREQUEST_HEADERLIMIT bytes, so that limit must not exceed WEBGETREQUEST_HEADERSIZE.
        if (end >= WEBGETREQUEST_HEADERLIMIT)
            return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERLIMIT, 0);
        if (!WebGetResponse_IsInterim(data + start, found))
            break;
        start = end;
    }
    // A NUL would hide the lines behind it from every text function.
    if (memchr(data, 0, (size_t)end) != NULL)
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERCORRUPT, 0);
    memcpy(request->ResponseHeaders, data + start, (size_t)(end - start));
    request->ResponseHeaders[end - start] = 0;
    // Counted from the start of data, interim answers included, though ResponseHeaders holds the
    // final one alone: the body begins at this offset in the caller's bytes.
    request->HeaderLength = end;

    // The status line is the first line; "HTTP/" elsewhere is a header's.
    char statusLine[WEBGETREQUEST_VALUESIZE];
    int32_t lineLength = 0;
    while (lineLength < end - start && data[start + lineLength] != '\r' &&
           data[start + lineLength] != '\n')
        lineLength++;
    // The size passed includes the terminator, hence lineLength + 1; a longer status line is cut
    // to the buffer.
    String_Copy(statusLine, request->ResponseHeaders,
                lineLength + 1 < (int32_t)sizeof(statusLine) ? lineLength + 1
                                                             : (int32_t)sizeof(statusLine));
    int32_t status = 0;
    if (!String_StartsWithNoCase(statusLine, "HTTP/") ||
        !WebGet_HeaderGetVersion(statusLine, &request->ResponseVersion) ||
        !WebGet_HeaderGetStatusCode(statusLine, &status) || status < 100 || status > 999)
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERCORRUPT, 0);
    request->StatusCode = status;
    TRACE_PRINT(&request->Trace, 0, "HTTP Return value [%d][v%.1f]", status,
                request->ResponseVersion);

    // Runs ahead of the framing checks, so cookies are kept even if the answer is refused further
    // down. It also has to precede WebGetRequest_HandleRedirect, which changes the URL while the
    // cookies belong to the host that answered.
    if (request->CookiesOn)
        WebGetResponse_ParseCookies(request);

    // Must come before the parsers below: they raise flags and compare with them, so leftovers of
    // a previous answer would be taken for this one's.
    WebGetRequest_ClearFraming(request);
    const char *headers = request->ResponseHeaders;
    char value[WEBGETREQUEST_VALUESIZE];
    if (!WebGetResponse_ParseContentLength(request)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Invalid Content-Length");
        // An earlier, valid line may have set a length already; it must not outlive the refusal.
        request->HasContentLength = 0;
        request->ContentLength = 0;
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERCORRUPT, 0);
    }
    int coded = 0;
    if (WebGet_HeaderGetValue(headers, "Transfer-Encoding", value, sizeof(value)) &&
        !WebGetResponse_ParseTransferCodings(request, value, &coded)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Unsupported transfer coding [%s]", value);
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CONTENTENCODING, 0);
    }
    if (coded) {
        // The codings delimit the body (the chunks, or the close); a length
        // beside them is not trusted.
        request->HasContentLength = 0;
        request->ContentLength = 0;
    }
    if (WebGet_HeaderGetValue(headers, "Content-Encoding", value, sizeof(value)) && value[0] != 0) {
        // One inflater: gzip as a transfer coding and a content coding both
        // cannot be undone.
        if (!String_ContainsNoCase(value, "gzip") || request->TransferGzip)
            return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CONTENTENCODING, 0);
        // Records the coding; whether the body is inflated is decided in WebGetRequest_HeaderDone,
        // which also looks at Decompress.
        request->Gzip = 1;
    }
    if (WebGet_HeaderGetValue(headers, "Content-Disposition", value, sizeof(value)))
        WebGet_ParamGetValue(value, "filename", request->Disposition, sizeof(request->Disposition));
    if (WebGet_HeaderGetValue(headers, "Accept-Ranges", value, sizeof(value)))
        request->AcceptRanges = String_Contains(value, "bytes");

    // Placed after the length and the codings because a 200 is judged by HasContentLength, which a
    // transfer coding has cleared by now.
    if (!WebGetRequest_ParseContentRange(request, headers)) {
        TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Byterange mismatch %d:[%I64d-%I64d]", status,
                    request->ReturnedFirst, request->ReturnedLast);
        // The flag outlives the error return, and the returned range is zeroed after the trace has
        // printed it.
        request->RangeMismatch = 1;
        request->ReturnedFirst = 0;
        request->ReturnedLast = 0;
        return WebGetResponse_Fail(
            errorCode, errorCodeEx,
            status == 200 ? WEBGET_ERROR_RANGENOTSUPPORTED : WEBGET_ERROR_BADBYTERANGE, 0);
    }

    // The connection can be kept only if a counted length marks the body's end, so chunked answers
    // do not keep it. With a length and no Connection header, HTTP/1.1 gives 1 and HTTP/1.0 gives
    // 0; "Keep-Alive" turns the latter into 1.
    int close = 0, keepAlive = 0;
    if (WebGet_HeaderGetValue(headers, "Connection", value, sizeof(value))) {
        String_TrimRightSpaces(value);
        close = String_EqualsNoCase(value, "close");
        keepAlive = WebGetResponse_HasToken(value, "keep-alive");
    }
    // An HTTP/1.0 server closes after its answer unless it says it keeps.
    request->KeepAlive =
        request->HasContentLength && !close && (request->ResponseVersion > 1.0 || keepAlive);
    return 1;
}

// ---------------------------------------------------------------------------
// Redirects

// The Location resolved against the current URL: absolute, scheme-relative,
// origin-relative or path-relative.
static int WebGetResponse_ResolveLocation(const char *base, const char *location, char *out,
                                          int32_t size) {
    // A scheme (a letter, then letters, digits, "+", "-" or ".", then ":")
    // makes it absolute, whatever follows.
    const char *p = location;
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
        while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
               *p == '+' || *p == '-' || *p == '.')
            p++;
        if (*p == ':')
            return String_Copy(out, location, size) == String_Length(location);
    }
    const char *host = NULL;
    // Without a host in the base there is nothing to resolve against.
    if (!Url_FindHost(base, &host))
        return 0;
    int32_t schemeLength = (int32_t)(host - base);  // "http://"
    if (location[0] == '/' && location[1] == '/') {
        String_Copy(out, base, schemeLength - 1 < size ? schemeLength - 1 : size);  // "http:"
    } else if (location[0] == '/') {
        const char *path = NULL;
        Url_FindPath(base, &path);
        int32_t keep = *path != 0 && path >= host ? (int32_t)(path - base) : String_Length(base);
        const char *query = NULL;
        if (String_FindAnyChar(host, "?#", &query) && (int32_t)(query - base) < keep)
            keep = (int32_t)(query - base);
        String_Copy(out, base, keep + 1 < size ? keep + 1 : size);
    } else {
        // Drop the query and fragment, then the last segment.
        int32_t keep = String_Length(base);
        const char *query = NULL;
        if (String_FindAnyChar(host, "?#", &query))
            keep = (int32_t)(query - base);
        int32_t slash = keep;
        while (slash > (int32_t)(host - base) && base[slash - 1] != '/') slash--;
        // No slash behind the host means an empty path; one is added, or the location would run
        // into the host name.
        if (slash == (int32_t)(host - base)) {
            String_Copy(out, base, keep + 1 < size ? keep + 1 : size);
            String_Append(out, "/", size);
        } else {
            String_Copy(out, base, slash + 1 < size ? slash + 1 : size);
        }
    }
    int32_t have = String_Length(out);
    // An append that added less than the whole location was cut off, and a truncated URL must not
    // be followed.
    if (String_Append(out, location, size) != String_Length(location))
        return 0;
    Url_RemoveDotSegments(out, size);
    return have > 0;
}

// Checks the answer's Location and, when it is acceptable, makes it the request's URL. Until
// WebGetRequest_SetUrlLiteral the old URL is untouched, as it is the base for resolving and the
// one compared for a loop.
int WebGetRequest_HandleRedirect(WebGetRequest *request, uint32_t *errorCode,
                                 uint32_t *errorCodeEx) {
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    // Counted before the limit test, so a limit of 5 lets five redirects through and stops the
    // sixth; a limit of 0 refuses the first.
    request->RedirectCount++;
    char location[WEBGETREQUEST_URLSIZE];
    if (!WebGet_HeaderGetValue(request->ResponseHeaders, "Location", location, sizeof(location)))
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_REDIRECTHEADERNOTFOUND, 0);
    String_TrimRightSpaces(location);
    TRACE_PRINT(&request->Trace, 0, "Redirect detected %d:[%s]", request->RedirectCount, location);
    if (request->RedirectCount > request->RedirectLimit) {
        TRACE_PRINT(&request->Trace, 0, "Redirect limit reached [%d > %d]", request->RedirectCount,
                    request->RedirectLimit);
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_REDIRECTLIMIT, 0);
    }
    char url[WEBGETREQUEST_URLSIZE];
    if (location[0] == 0 ||
        !WebGetResponse_ResolveLocation(request->Url, location, url, sizeof(url))) {
        TRACE_PRINT(&request->Trace, 0, "Redirect blocked, unusable location [%s]", location);
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_BLOCKEDREDIRECT, 0);
    }
    // Catches a redirect to the very same URL. A longer circle, from one URL to a second and back,
    // is ended by the redirect limit.
    if (String_Equals(url, request->Url)) {
        TRACE_PRINT(&request->Trace, 0, "Redirect loop detected [%s]", url);
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_REDIRECTLOOPDETECTED, 0);
    }
    // A server may send the client to another web server, nowhere else.
    if (!String_StartsWithNoCase(url, "http://") && !String_StartsWithNoCase(url, "https://")) {
        TRACE_PRINT(&request->Trace, 0, "Redirect blocked, scheme not allowed [%s]", url);
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_BLOCKEDREDIRECT, 0);
    }
    WebGet_RedirectLiteral(url, sizeof(url));
    WebGetRequest_SetUrlLiteral(request, url);
    // The callback is asked after the new URL is in place, so it sees the request as it would be
    // sent next. A 0 from it ends the redirect, but the old URL is not put back.
    if (request->RedirectFunction != NULL &&
        !request->RedirectFunction(request, request->RedirectContext, request->Url)) {
        TRACE_PRINT(&request->Trace, 0, "Redirect blocked due to callback response [%s]",
                    request->Url);
        return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_BLOCKEDREDIRECT, 0);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Body

int WebGetRequest_HeaderDone(WebGetRequest *request, int internal, uint32_t *errorCode,
                             uint32_t *errorCodeEx) {
    // Prepares the body of the answer whose header was just parsed: counters to zero, limit and
    // callback, then a fresh inflater if one is needed. Must run before WebGetRequest_ReceiveBody.
    // A nonzero internal skips the size limit and the callback.
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    request->BodyReceived = 0;
    request->BodyDelivered = 0;
    request->BodySize = 0;
    if (!internal) {
        // Refuses a body by its announced length, before any of it is read. A limit of 0 or less
        // switches this test off, and a body without a length passes it.
        if (request->HasContentLength && request->BodySizeLimit > 0 &&
            request->ContentLength > request->BodySizeLimit) {
            TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Content-Length over the limit [%I64d > %d]",
                        request->ContentLength, request->BodySizeLimit);
            return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_SIZELIMIT, 0);
        }
        // The callback gets the error pair and is expected to fill it when it returns 0; no code
        // is added here.
        if (request->HeaderFunction != NULL &&
            !request->HeaderFunction(request, request->HeaderContext, errorCode, errorCodeEx))
            return 0;
    }
    // An inflater still open from an earlier answer has to be released before the memset below
    // wipes its pointers.
    WebGetRequest_StopInflation(request);
    if ((request->Decompress && request->Gzip) || request->TransferGzip) {
        // Zeroed allocator fields make zlib use its default allocation functions, and inflateInit2
        // reads them and next_in.
        memset(&request->Inflater, 0, sizeof(request->Inflater));
        int result = inflateInit2(&request->Inflater, WEBGETREQUEST_WINDOWBITS);
        if (result != Z_OK)
            return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_COMPRESSION,
                                       (uint32_t)result);
        // Set after success alone, because it is what makes WebGetRequest_FinishBody call
        // inflateEnd.
        request->Inflating = 1;
    }
    return 1;
}

// Offers the buffered inflated bytes to delivery; what was taken leaves
// the buffer.
static int WebGetResponse_Flush(WebGetRequest *request, uint32_t *errorCode,
                                uint32_t *errorCodeEx) {
    // A return of 1 does not mean the buffer is empty: the sink may take a part or nothing, and
    // the rest stays at the head for the next call.
    int32_t length = MemoryStream_GetLength(request->InflateBuffer);
    if (length == 0)
        return 1;
    uint8_t *buffer = NULL;
    MemoryStream_LockBuffer(request->InflateBuffer, &buffer);
    uint32_t taken = 0;
    int ok =
        WebGetRequest_Deliver(request, buffer, (uint32_t)length, &taken, errorCode, errorCodeEx);
    MemoryStream_UnlockBuffer(request->InflateBuffer, &buffer);
    // Done even if delivery failed, so bytes the sink already has are not offered twice. The
    // buffer is unlocked first, since removing the head changes it.
    if (taken > 0)
        MemoryStream_RemoveHead(request->InflateBuffer, (int32_t)taken);
    return ok;
}

// Inflates or delivers size bytes; consumed counts the input used. A member
// that ends returns at once, leaving the bytes behind it to a fresh
// inflater at the next step.
static int WebGetResponse_Inflate(WebGetRequest *request, const uint8_t *data, uint32_t size,
                                  uint32_t *consumed, uint32_t *errorCode, uint32_t *errorCodeEx) {
    *consumed = 0;
    // A body that is not compressed skips the buffer and goes straight to delivery.
    if (!request->Inflating)
        return WebGetRequest_Deliver(request, data, size, consumed, errorCode, errorCodeEx);
    if (MemoryStream_GetCapacity(request->InflateBuffer) < WEBGETREQUEST_INFLATESIZE)
        MemoryStream_Reserve(request->InflateBuffer, WEBGETREQUEST_INFLATESIZE,
                             MEMORYSTREAM_RESERVE_KEEP, __FILE__, __LINE__);
    // Output left from a step the sink did not take goes first.
    if (!WebGetResponse_Flush(request, errorCode, errorCodeEx))
        return 0;
    z_stream *z = &request->Inflater;
    while (*consumed < size) {
        // A few bytes of input can inflate to hundreds of MiB: no more is
        // taken while the disk is behind, and the body step waits for the
        // writes to land before it offers the rest.
        if (WebGetRequest_IsWriteBacklogFull(request))
            return 1;
        int32_t room = MemoryStream_GetFreeSpace(request->InflateBuffer);
        // A full buffer is no error: consumed stays below size and the caller offers the remaining
        // input again.
        if (room == 0)
            return 1;  // the sink holds back
        uint8_t *end = NULL;
        MemoryStream_LockBufferEnd(request->InflateBuffer, &end);
        // Input and output pointers are set anew on each pass, because the flush moves the
        // buffer's contents and consumed has advanced.
        z->next_in = (Bytef *)(data + *consumed);
        z->avail_in = size - *consumed;
        z->next_out = end;
        z->avail_out = (uInt)room;
        int result = inflate(z, Z_SYNC_FLUSH);
        MemoryStream_UnlockBuffer(request->InflateBuffer, &end);
        // zlib reports what is left, so the amounts are differences: with 60 bytes offered and
        // avail_in at 10 afterwards, 50 were used.
        uint32_t used = (size - *consumed) - z->avail_in;
        int32_t produced = room - (int32_t)z->avail_out;
        // Z_BUF_ERROR says that no progress was possible with this input and room, which is
        // harmless here. Other results, a required preset dictionary among them, end the body.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Inflate failed [%d]", result);
            return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_COMPRESSION,
                                       (uint32_t)result);
        }
        *consumed += used;
        // Remembers that a member is under way, so that WebGetRequest_FinishBody can tell a cut
        // body from one that ended between members.
        if (used > 0)
            request->MemberTookInput = 1;
        MemoryStream_AddLength(request->InflateBuffer, produced);
        if (!WebGetResponse_Flush(request, errorCode, errorCodeEx))
            return 0;
        // A gzip body may consist of several members in a row. The reset keeps the allocated state
        // and readies it for the next header.
        if (result == Z_STREAM_END) {
            inflateReset(z);
            request->MemberTookInput = 0;
            return 1;
        }
        // Without this exit the loop would spin on the same input.
        if (used == 0 && produced == 0)
            return 1;  // no progress possible now
    }
    return 1;
}

// Reads a chunk-size line at data; 0 when it is not complete yet. length
// receives the bytes of the line with its line break.
static int WebGetResponse_ReadSizeLine(const uint8_t *data, uint32_t size, int64_t *chunk,
                                       uint32_t *length, int *valid) {
    // Without a line feed nothing is consumed, and the same bytes come back with more behind them.
    const void *found = NULL;
    if (!Memory_FindByte(data, (int32_t)size, '\n', &found))
        return 0;
    *length = (uint32_t)((const uint8_t *)found - data) + 1;
    int64_t value = 0;
    int digits = 0;
    // Stops at the first character that is no hex digit, which skips a chunk extension: "1A;x=1"
    // with CR LF gives chunk 26 and length 8.
    for (uint32_t i = 0; i < *length; i++) {
        int digit = String_HexDigitValue(data[i]);
        if (digit < 0)
            break;
        value = value * 16 + digit;
        // Leaving at the ninth digit keeps value far below an overflow and marks the line invalid.
        // Leading zeros count as digits too. "7FFFFFFF" is the largest size accepted.
        if (++digits > 8)
            break;
    }
    // A 32-bit signed size: eight digits from 8 on are negative.
    *valid = digits > 0 && digits <= 8 && value <= INT32_MAX;
    *chunk = value;
    return 1;
}

// Takes the chunk framing off and passes the data on to WebGetResponse_Inflate. The position lives
// in the request's Chunk fields, so input may stop at any byte; consumed tells how far it got, and
// the caller offers the rest again.
static int WebGetResponse_DecodeChunked(WebGetRequest *request, const uint8_t *data, uint32_t size,
                                        uint32_t *consumed, uint32_t *errorCode,
                                        uint32_t *errorCodeEx) {
    *consumed = 0;
    if (!request->Chunked)
        return WebGetResponse_Inflate(request, data, size, consumed, errorCode, errorCodeEx);
    uint32_t at = 0;
    // ChunkRemaining selects the step: above 2 data is due, at 2 the line break or the trailer, at
    // 0 a size line. For "5", "hello", "0" and an empty line it goes 0, 7, 2, 0, 2, 0, the last
    // with ChunkedComplete set. Bytes behind the end are not consumed.
    while (!request->ChunkedComplete) {
        uint32_t left = size - at;
        if (request->ChunkRemaining > 2) {
            if (left == 0)
                break;
            // The 2 bytes of CR LF are held back from the data; with ChunkRemaining 7 and 100
            // bytes left, 5 are passed on.
            int64_t want = request->ChunkRemaining - 2;
            uint32_t n = want < (int64_t)left ? (uint32_t)want : left;
            uint32_t used = 0;
            if (!WebGetResponse_Inflate(request, data + at, n, &used, errorCode, errorCodeEx)) {
                *consumed = at + used;
                return 0;
            }
            request->ChunkRemaining -= used;
            at += used;
            // Partial use goes round again instead, which feeds the bytes behind an ended gzip
            // member to the inflater that was just reset.
            if (used == 0)
                break;  // back-pressure
            continue;
        }
        if (request->ChunkRemaining == 2 && request->ChunkLastSize == 0) {
            // The trailer after the last chunk: its fields are read up to
            // the empty line, bounded as a header, and dropped.
            const void *found = NULL;
            int whole = Memory_FindByte(data + at, (int32_t)left, '\n', &found);
            // An unfinished line counts with the bytes it has so far.
            int64_t line = whole ? (const uint8_t *)found - (data + at) + 1 : (int64_t)left;
            if (request->TrailerLength + line >= WEBGETREQUEST_HEADERLIMIT) {
                TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Chunked trailer too long");
                *consumed = at;
                return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_HEADERLIMIT, 0);
            }
            // The partial line was tested against the limit but is not added to TrailerLength,
            // because it will be offered again from its start.
            if (!whole)
                break;
            request->TrailerLength += (int32_t)line;
            at += line;
            // The empty line is a lone line feed or CR LF. at is already behind the line, so
            // data[at - 2] is the first byte of a two-byte line.
            if (line == 1 || (line == 2 && data[at - 2] == '\r')) {
                request->ChunkRemaining = 0;
                request->ChunkedComplete = 1;
            }
            continue;
        }
        if (request->ChunkRemaining == 2) {
            // Both bytes are judged together; a single one waits for its partner.
            if (left < 2)
                break;
            // Either byte may be CR or LF. Anything else means the size and the data disagree, and
            // the next size line could not be found.
            if ((data[at] != '\r' && data[at] != '\n') ||
                (data[at + 1] != '\r' && data[at + 1] != '\n')) {
                TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Invalid chunk terminator %d = (%.32s)",
                            (int32_t)request->ChunkRemaining, (const char *)data + at);
                *consumed = at;
                return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CHUNKED, 0);
            }
            request->ChunkRemaining = 0;
            at += 2;
            if (request->ChunkLastSize == 0)
                request->ChunkedComplete = 1;
            continue;
        }
        if (left == 0)
            break;
        int64_t chunk = 0;
        uint32_t length = 0;
        int valid = 0;
        if (!WebGetResponse_ReadSizeLine(data + at, left, &chunk, &length, &valid)) {
            // An unfinished line is waited for only below the limit; otherwise a peer that sends
            // no line break would be buffered without end.
            if (left >= WEBGETREQUEST_CHUNKLINELIMIT) {
                TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Chunk size line too long");
                *consumed = at;
                return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CHUNKEDSIZE, 0);
            }
            break;
        }
        // The same limit as for a line still arriving, so where the bytes
        // happen to be split never changes the outcome.
        if (length > WEBGETREQUEST_CHUNKLINELIMIT) {
            TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Chunk size line too long");
            *consumed = at;
            return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CHUNKEDSIZE, 0);
        }
        if (!valid) {
            TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Invalid chunk size %d = (%.32s)",
                        (int32_t)chunk, (const char *)data + at);
            *consumed = at;
            return WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_CHUNKEDSIZE, 0);
        }
        // A size of 5 gives 7, the data and its CR LF. A size of 0 gives 2, which together with
        // ChunkLastSize 0 leads to the trailer step.
        request->ChunkLastSize = chunk;
        request->ChunkRemaining = chunk + 2;
        at += length;
    }
    *consumed = at;
    return 1;
}

// Entry point for body bytes: cuts the input to the announced length, then runs it through chunk
// decoding, inflation and delivery. Success with consumed below size is normal, for example when
// the sink holds back, and the caller keeps the rest.
int WebGetRequest_ReceiveBody(WebGetRequest *request, const uint8_t *data, uint32_t size,
                              uint32_t *consumed, uint32_t *errorCode, uint32_t *errorCodeEx) {
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    CLASS_CHECK_POINTER(consumed);
    *consumed = 0;
    // With a Content-Length of 100 and 90 bytes received, 30 offered bytes are cut to 10, so what
    // follows the body on the connection stays with the caller.
    if (request->HasContentLength && request->ContentLength > 0) {
        int64_t left = request->ContentLength - request->BodyReceived;
        if (left < (int64_t)size)
            size = left > 0 ? (uint32_t)left : 0;
    }
    // The caller has to let outstanding file writes land before it offers more.
    CORE_ASSERT(!WebGetRequest_HasPendingWrites(request), "Data still being written");
    uint32_t used = 0;
    int ok = WebGetResponse_DecodeChunked(request, data, size, &used, errorCode, errorCodeEx);
    // Counts bytes as they came in, before inflation, which is what Content-Length measures. They
    // are counted on failure too.
    request->BodyReceived += used;
    *consumed = used;
    return ok;
}

// Ends the body: closes the output file, releases the inflater, then reports completion. The first
// failure is the one returned, as later steps set the error pair only while ok still holds.
int WebGetRequest_FinishBody(WebGetRequest *request, int internal, uint32_t *errorCode,
                             uint32_t *errorCodeEx) {
    CLASS_CHECK(request, WEBGETREQUEST_MAGIC);
    int ok = WebGetRequest_CloseOutputFile(request, errorCode, errorCodeEx);
    // Runs even if closing the file failed, or the inflater's memory would be left behind.
    if (request->Inflating) {
        // A member that took input and never reached its end is a cut body.
        int cut = request->MemberTookInput;
        int result = inflateEnd(&request->Inflater);
        request->Inflating = 0;
        request->MemberTookInput = 0;
        if (ok && cut) {
            TRACE_PRINT(&request->Trace, TRACE_ALWAYS, "Compressed body ends inside a member");
            ok = WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_COMPRESSION,
                                     (uint32_t)Z_BUF_ERROR);
        } else if (ok && result != Z_OK) {
            ok = WebGetResponse_Fail(errorCode, errorCodeEx, WEBGET_ERROR_COMPRESSION,
                                     (uint32_t)result);
        }
    }
    // Called after the file was closed and the compressed data found complete; the callback can
    // still turn the result into a failure with its own error pair.
    if (ok && !internal && request->CompleteFunction != NULL)
        ok = request->CompleteFunction(request, request->CompleteContext, errorCode, errorCodeEx);
    return ok;
}
