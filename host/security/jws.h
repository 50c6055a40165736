// jws.h - compact JSON Web Signatures: header, payload and signature in
// Base64url joined by dots. JWS_Decode splits the text, optionally checks
// the signature against the certificates of the header's "x5c" list, and
// parses the payload with the caller's JSON reader as if it had been the
// document itself.
//
// Only RSA PKCS #1 v1.5 signatures (RS256, RS384, RS512; names compared
// ignoring ASCII case) verify; "none", HMAC and every other algorithm fail.
// The x5c leaf must chain to a trusted certificate for code signing, so a
// certificate made for TLS servers cannot sign documents.
// Threads: plain functions of their arguments; the reader belongs to the
// caller's thread. Nothing is logged here.
#pragma once

#include <stdint.h>

#include "docs/json.h"

// The reader's error code on failure.
#define JWS_ERROR_FORMAT 9   // no two dots, bad Base64url, a header that is not JSON
#define JWS_ERROR_VERIFY 10  // algorithm, certificate chain or signature

// Values of the "alg" header.
enum {
    JWS_ALG_UNKNOWN = 0,
    JWS_ALG_HS256 = 1,
    JWS_ALG_HS384 = 2,
    JWS_ALG_HS512 = 3,
    JWS_ALG_RS256 = 4,
    JWS_ALG_RS384 = 5,
    JWS_ALG_RS512 = 6
};

// At most this many certificates in "x5c".
#define JWS_MAXCERTIFICATES 16

// 1 when the payload parsed (and, with verify 1, the signature checked
// out); else 0 with the reader's error code 9 or 10 (the reader reset, its
// Dictionary emptied), or the reader's own parse error.
int32_t JWS_Decode(JSON *reader, const char *text, int32_t length, int32_t verify);
// The algorithm number of an "alg" value of length bytes; JWS_ALG_UNKNOWN
// when it names none.
int32_t JWS_GetAlgorithmByName(const char *name, int32_t length);
