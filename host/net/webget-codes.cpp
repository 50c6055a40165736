// webget-codes.cpp - constant tables of codes and names, scanned in order;
// the first row of each table is its fallback.
#include "net/webget-codes.h"

#include <stddef.h>

// Turns numeric codes into constant display strings through one linear search shared by four
// tables. A public function passes its own table and row count to WebGet_Lookup, which returns the
// text of the first row with the key, or of row 0 when there is none. The order of rows therefore
// matters: the fallback must stay first, and an earlier row hides a later one with the same key.
// The error list is expanded twice, once for short names and once for full texts. The returned
// pointers come from the static tables, so a caller must not free them.
struct WebGetName {
    uint32_t Key;
    const char *Text;
};

// Row 0 is whatever entry stands first in the error list, so reordering that list changes the
// fallback name.
static const WebGetName WebGetErrorNames[] = {
#define WEBGET_ERROR_NAME(name, code, shortName, text) {code, shortName},
    WEBGET_ERROR_LIST(WEBGET_ERROR_NAME)
#undef WEBGET_ERROR_NAME
};

// The HTTP rows and the expanded error list share one table, which lets a single lookup serve both
// number ranges; they do not overlap, as HTTP ends at 505 and the errors start at 950. For example
// 404 gives "Object not found", while 299 has no row and gives "Unknown".
static const WebGetName WebGetStatusTexts[] = {{0, "Unknown"},
                                               {100, "Continue"},
                                               {101, "Switching protocols"},
                                               {200, "OK"},
                                               {201, "Created"},
                                               {202, "Accepted"},
                                               {203, "Non-authoritative information"},
                                               {204, "No content"},
                                               {205, "Reset content"},
                                               {206, "Partial content"},
                                               {300, "Multiple choices"},
                                               {301, "Moved permanently"},
                                               {302, "Moved temporarily"},
                                               {303, "See other"},
                                               {304, "Not modified"},
                                               {305, "Use proxy"},
                                               {306, "Unused"},
                                               {307, "Temporary redirect"},
                                               {400, "Bad request"},
                                               {401, "Authorization required"},
                                               {402, "Payment required"},
                                               {403, "Forbidden"},
                                               {404, "Object not found"},
                                               {405, "Method not allowed"},
                                               {406, "Not acceptable"},
                                               {407, "Proxy authorization required"},
                                               {408, "Request timeout"},
                                               {409, "Conflict"},
                                               {410, "Gone"},
                                               {411, "Length required"},
                                               {412, "Precondition failed"},
                                               {413, "Request entity too large"},
                                               {414, "Request-URI too long"},
                                               {415, "Unsupported media type"},
                                               {416, "Requested range not satisfiable"},
                                               {417, "Expectation failed"},
                                               {500, "Internal server error"},
                                               {501, "Not implemented"},
                                               {502, "Bad gateway"},
                                               {503, "Service unavailable"},
                                               {504, "Gateway timeout"},
                                               {505, "HTTP version not supported"},
#define WEBGET_ERROR_TEXT(name, code, shortName, text) {code, text},
                                               WEBGET_ERROR_LIST(WEBGET_ERROR_TEXT)
#undef WEBGET_ERROR_TEXT
};

static const WebGetName WebGetMethodNames[] = {
    {WEBGET_METHOD_UNKNOWN, "Unknown"}, {WEBGET_METHOD_GET, "GET"},
    {WEBGET_METHOD_POST, "POST"},       {WEBGET_METHOD_PUT, "PUT"},
    {WEBGET_METHOD_DELETE, "DELETE"},   {WEBGET_METHOD_HEAD, "HEAD"},
    {WEBGET_METHOD_OPTIONS, "OPTIONS"}, {WEBGET_METHOD_TRACE, "TRACE"},
    {WEBGET_METHOD_CONNECT, "CONNECT"},
};

// Rows are found by key and not by position. Value 10 has no row, so key 11 sits at index 10, and
// direct indexing with 11 would give "Done" instead of "Cleanup".
static const WebGetName WebGetPhaseNames[] = {
    {WEBGET_PHASE_IDLE, "Idle"},
    {WEBGET_PHASE_LOOKUP, "Lookup"},
    {WEBGET_PHASE_CONNECT, "Connect"},
    {WEBGET_PHASE_REQUEST, "Request"},
    {WEBGET_PHASE_POSTBUFFER, "PostBuffer"},
    {WEBGET_PHASE_HANDSHAKE, "Handshake"},
    {WEBGET_PHASE_HEADER, "Header"},
    {WEBGET_PHASE_AUTHENTICATE, "Authenticate"},
    {WEBGET_PHASE_CLIENTCERTIFICATEREQUEST, "ClientCertificateRequest"},
    {WEBGET_PHASE_BODY, "Body"},
    {WEBGET_PHASE_CLEANUP, "Cleanup"},
    {WEBGET_PHASE_DONE, "Done"},
};

// The table needs at least one row, because row 0 is read whenever the search finds nothing.
static const char *WebGet_Lookup(const WebGetName *table, size_t rows, uint32_t key) {
    for (size_t i = 0; i < rows; i++)
        if (table[i].Key == key)
            return table[i].Text;
    return table[0].Text;
}

// Works on arrays only; for a pointer the division would not give the row count.
#define WEBGET_ROWS(table) (sizeof(table) / sizeof((table)[0]))

// 42 rows written out above, the "Unknown" row included, plus 39 from the error list make 81. A
// new row on either side needs a new number here.
static_assert(WEBGET_ROWS(WebGetStatusTexts) == 81, "status and error texts: 81 rows");
// 950 to 989 are 40 numbers, and leaving out 958 makes 39.
static_assert(WEBGET_ROWS(WebGetErrorNames) == 39, "error codes 950..989 without 958");

const char *WebGet_GetErrorName(uint32_t code) {
    return WebGet_Lookup(WebGetErrorNames, WEBGET_ROWS(WebGetErrorNames), code);
}

// For an error number this gives the full text, where WebGet_GetErrorName gives the short name.
const char *WebGet_GetStatusText(uint32_t code) {
    return WebGet_Lookup(WebGetStatusTexts, WEBGET_ROWS(WebGetStatusTexts), code);
}

const char *WebGet_GetMethodName(uint32_t method) {
    return WebGet_Lookup(WebGetMethodNames, WEBGET_ROWS(WebGetMethodNames), method);
}

// "Idle" comes back both for phase 0 and for an unknown value, so the result cannot tell the two
// apart.
const char *WebGet_GetStateName(uint32_t phase) {
    return WebGet_Lookup(WebGetPhaseNames, WEBGET_ROWS(WebGetPhaseNames), phase);
}
