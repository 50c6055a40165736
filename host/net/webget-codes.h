// webget-codes.h - the program-wide error numbers 950..989 (stream,
// storage, document and HTTP failures share them), the display texts of
// HTTP status codes, and the names of request methods and request phases.
//
// A failure is a pair (code, detail): for WEBGET_ERROR_OS the detail is the
// system error number. Codes below 950 in the same field are HTTP statuses.
// The lookups never fail: an unknown key yields the table's first row.
// Threads: any; the tables are constant.
#pragma once

#include <stdint.h>

// X(NAME, code, "Name", "Text")
#define WEBGET_ERROR_LIST(X)                                                                 \
    X(CONNECT, 950, "Connect", "Unable to connect")                                          \
    X(DNS, 951, "DNS", "No DNS entry found for host")                                        \
    X(BADTRANSPORT, 952, "BadTransport", "Unable to establish transport")                    \
    X(SOCKET, 953, "Socket", "Socket error")                                                 \
    X(BADBYTERANGE, 954, "BadByteRange", "Byte range failure")                               \
    X(CHUNKEDSIZE, 955, "ChunkedSize", "Invalid chunk size")                                 \
    X(USERABORT, 956, "UserAbort", "User abort")                                             \
    X(BLOCKEDREDIRECT, 957, "BlockedRedirect", "Blocked redirection")                        \
    X(SIZELIMIT, 959, "SizeLimit", "Exceeded size limit")                                    \
    X(COMPRESSION, 960, "Compression", "Error decompressing content")                        \
    X(TIMEOUT, 961, "Timeout", "Timeout on I/O")                                             \
    X(UNDERFLOW, 962, "Underflow", "Underflow")                                              \
    X(VALIDATION, 963, "Validation", "Failed validation")                                    \
    X(OS, 964, "OS", "OS error")                                                             \
    X(PROXYDISABLED, 965, "ProxyDisabled", "Proxy disabled")                                 \
    X(HEADERLIMIT, 966, "HeaderLimit", "Exceeded header size limit")                         \
    X(HEADERINCOMPLETE, 967, "HeaderIncomplete", "Incomplete header")                        \
    X(CONTENTENCODING, 968, "ContentEncoding", "Unsupported content encoding")               \
    X(CHUNKED, 969, "Chunked", "Error unchunking content")                                   \
    X(BIND, 970, "Bind", "Binding error")                                                    \
    X(TLS1, 971, "TLS1", "TLS1 error")                                                       \
    X(AUTHREQUESTCANCEL, 972, "AuthRequestCancel", "Authentication request cancelled")       \
    X(CERTREQUESTCANCEL, 973, "CertRequestCancel", "Client certificate request cancelled")   \
    X(RECONFIGURE, 974, "Reconfigure", "Reconfigure request")                                \
    X(INVALIDOFFSET, 975, "InvalidOffset", "Invalid offset/length")                          \
    X(INVALIDCONTENT, 976, "InvalidContent", "Invalid content")                              \
    X(UNEXPECTEDLENGTH, 977, "UnexpectedLength", "Unexpected content length")                \
    X(RANGENOTSUPPORTED, 978, "RangeNotSupported", "Range requests not supported")           \
    X(HASHFAILURE, 979, "HashFailure", "Hash failure")                                       \
    X(CONTENTLENGTHLIMIT, 980, "ContentLengthLimit", "Exceeded content length limit")        \
    X(AUTHHEADERNOTFOUND, 981, "AuthHeaderNotFound", "Authentication header not found")      \
    X(AUTHNOTSUPPORTED, 982, "AuthNotSupported", "Unsupported authentication scheme")        \
    X(REDIRECTHEADERNOTFOUND, 983, "RedirectHeaderNotFound", "Redirection header not found") \
    X(REDIRECTLOOPDETECTED, 984, "RedirectLoopDetected", "Redirection loop detected")        \
    X(REDIRECTLIMIT, 985, "RedirectLimit", "Exceeded redirection limit")                     \
    X(HEADERCORRUPT, 986, "HeaderCorrupt", "Header corrupt")                                 \
    X(JSON, 987, "JSON", "JSON error")                                                       \
    X(VCDIFF, 988, "VCDiff", "Error deflating vcdiff content")                               \
    X(STORAGE, 989, "Storage", "Storage")

// There is no 958.
enum WebGetErrorCode {
#define WEBGET_ERROR_ENUM(name, code, shortName, text) WEBGET_ERROR_##name = code,
    WEBGET_ERROR_LIST(WEBGET_ERROR_ENUM)
#undef WEBGET_ERROR_ENUM
};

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
