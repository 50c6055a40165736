// errors.h - the program-wide error numbers 950..989: stream, storage,
// document and HTTP failures share them. A failure is a pair (code,
// detail): for WEBGET_ERROR_OS the detail is the system error number, for
// WEBGET_ERROR_JSON the reader's own error number. Codes below 950 in the
// same field are HTTP statuses. Names and texts: net/webget-codes.h.
#pragma once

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
// Turns one list row into one enumerator and drops the short name and the text, which the enum has
// no use for. The ## operator pastes the bare word of the row, so X(DNS, 951, ...) becomes
// WEBGET_ERROR_DNS = 951. An operand of ## is not macro-expanded first, so a macro that a system
// header defines under a word such as UNDERFLOW cannot change the enumerator. The first column
// must therefore stay part of an identifier, not a string or an expression, and the second an
// integer constant. The comma separates the rows; C++ also accepts it after the last one.
#define WEBGET_ERROR_ENUM(name, code, shortName, text) WEBGET_ERROR_##name = code,
    // Expands the list with the macro above as X, so a new row becomes an enumerator with no edit
    // here. The numbers are written out, not counted: the step from BLOCKEDREDIRECT = 957 to
    // SIZELIMIT = 959 shifts nothing, and a row can be moved without renumbering the rest. Two
    // rows with the same number would still compile, since C++ allows equal enumerators, so
    // uniqueness has to be kept by hand; a repeated name would not compile. In the list a
    // backslash must end each row but the last, because the whole list is one macro definition.
    WEBGET_ERROR_LIST(WEBGET_ERROR_ENUM)
#undef WEBGET_ERROR_ENUM
};
