// webget-codes.h - the names and texts of the program-wide error numbers
// 950..989 (core/errors.h), the display texts of HTTP status codes, and the
// names of request methods and request phases.
//
// The lookups never fail: an unknown key yields the table's first row.
// Threads: any; the tables are constant.
#pragma once

#include <stdint.h>

#include "core/errors.h"

// The name is the token written into the request line.
enum WebGetMethod {
    WEBGET_METHOD_UNKNOWN = 0,
    WEBGET_METHOD_GET = 1,
    WEBGET_METHOD_POST = 2,
    WEBGET_METHOD_PUT = 3,
    WEBGET_METHOD_DELETE = 4,
    WEBGET_METHOD_HEAD = 5,
    WEBGET_METHOD_OPTIONS = 6,
    WEBGET_METHOD_TRACE = 7,
    WEBGET_METHOD_CONNECT = 8,
};

// Phases 1..5 belong to the sending side of a connection, 6..12 to the
// receiving side; 10 is not used.
enum WebGetPhase {
    WEBGET_PHASE_IDLE = 0,                      // created, or queued on a connection
    WEBGET_PHASE_LOOKUP = 1,                    // whitelist check, proxy choice, name resolution
    WEBGET_PHASE_CONNECT = 2,                   // TCP connect under way
    WEBGET_PHASE_REQUEST = 3,                   // request line and headers being written
    WEBGET_PHASE_POSTBUFFER = 4,                // request body being written
    WEBGET_PHASE_HANDSHAKE = 5,                 // TLS handshake under way
    WEBGET_PHASE_HEADER = 6,                    // response header being received
    WEBGET_PHASE_AUTHENTICATE = 7,              // answering a 401 or 407 challenge
    WEBGET_PHASE_CLIENTCERTIFICATEREQUEST = 8,  // the server asked for a certificate
    WEBGET_PHASE_BODY = 9,                      // response body being received
    WEBGET_PHASE_CLEANUP = 11,                  // body complete; keep or close
    WEBGET_PHASE_DONE = 12,                     // finished, with or without error
};

// Name of an error code; any other code yields "Connect".
const char *WebGet_GetErrorName(uint32_t code);
// HTTP status text or error text; any other code yields "Unknown".
const char *WebGet_GetStatusText(uint32_t code);
// Any other value yields "Unknown".
const char *WebGet_GetMethodName(uint32_t method);
// Any other value, 10 included, yields "Idle".
const char *WebGet_GetStateName(uint32_t phase);
