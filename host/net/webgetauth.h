// webgetauth.h - answers one HTTP authentication challenge (401 or 407):
// picks the scheme of the first challenge line, finds credentials, and
// builds the value of the "Authorization" (or "Proxy-Authorization") header
// for the repeated request. Basic and Digest are built here; NTLM and
// Negotiate carry the NTLMSSP messages of ntlm.h.
//
// Inputs are plain: the response header block, the method, request URI and
// body of the request to repeat, credentials through a lookup function
// (the system credential store by default) and random bytes through a
// replaceable source. Owner: one connection; its thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"

#define WEBGETAUTH_MAGIC 0x0cfa0bd4u

#define WEBGETAUTH_PROXY 0x1000u
#define WEBGETAUTH_BASIC 0x2000u
#define WEBGETAUTH_DIGEST 0x4000u
#define WEBGETAUTH_NTLM 0x8000u
#define WEBGETAUTH_NEGOTIATE 0x10000u

#define WEBGETAUTH_TEXTSIZE 512  // host, realm, user texts, password, nonce
#define WEBGETAUTH_URISIZE 2048
#define WEBGETAUTH_VALUESIZE 8192  // a challenge line or a built header value
#define WEBGETAUTH_ALGORITHMSIZE 32

struct WebGetAuth;

// Bytes from a random source: 1 when all length bytes were written.
typedef int (*WebGetAuthRandomFunction)(void *buffer, int32_t length);
// Stored credentials for (proxy or server, host, realm): 1 with the user
// text and password (WEBGETAUTH_TEXTSIZE bytes each).
typedef int (*WebGetAuthLookupFunction)(void *context, int proxy, const char *host,
                                        const char *realm, char *user, char *password);
// Asks the owner for credentials; 1 when it took the question over (it
// stores the answer and repeats the request later).
typedef int (*WebGetAuthAskFunction)(void *context, WebGetAuth *auth);

struct WebGetAuth {
    ClassHeader Header;
    uint32_t Flags;       // WEBGETAUTH_PROXY and the scheme bits seen
    uint32_t NtlmOption;  // 1: log every NTLM challenge
    uint32_t Method;      // WebGetMethod
    char Host[WEBGETAUTH_TEXTSIZE];
    char URI[WEBGETAUTH_URISIZE];
    char Realm[WEBGETAUTH_TEXTSIZE];
    char TriedUser[WEBGETAUTH_TEXTSIZE];  // user text last sent, as entered
    char TriedPassword[WEBGETAUTH_TEXTSIZE];
    char User[WEBGETAUTH_TEXTSIZE];  // without its domain
    char Password[WEBGETAUTH_TEXTSIZE];
    char Domain[WEBGETAUTH_TEXTSIZE];
    char Workstation[WEBGETAUTH_TEXTSIZE];
    char Value[WEBGETAUTH_VALUESIZE];
    const uint8_t *Body;  // the request body to repeat; the caller's
    int32_t BodyLength;
    WebGetAuthRandomFunction Random;
    WebGetAuthLookupFunction Lookup;
    WebGetAuthAskFunction Ask;
    void *OwnerContext;
    TraceContext Trace;  // "WebGetAuth": refused challenges and values
};

int WebGetAuth_Create(WebGetAuth **out);
int WebGetAuth_Delete(WebGetAuth **auth);
// 1 sets the proxy flag, anything else clears it.
int WebGetAuth_SetProxy(WebGetAuth *auth, int32_t flag);
// Another host (ignoring case) resets the state first.
int WebGetAuth_SetHost(WebGetAuth *auth, const char *host);
int WebGetAuth_SetMethod(WebGetAuth *auth, uint32_t method);
int WebGetAuth_SetURI(WebGetAuth *auth, const char *uri);
// The body the repeated request sends (for qop auth-int); the bytes stay
// the caller's and must live until WebGetAuth_Process returns.
int WebGetAuth_SetBody(WebGetAuth *auth, const void *body, int32_t length);
int WebGetAuth_SetNTLMOption(WebGetAuth *auth, uint32_t value);
// Where credentials come from and whom to ask; NULL lookup: the system
// credential store.
int WebGetAuth_SetOwner(WebGetAuth *auth, WebGetAuthLookupFunction lookup,
                        WebGetAuthAskFunction ask, void *context);
// NULL: Platform_GetRandomBytes.
int WebGetAuth_SetRandomSource(WebGetAuth *auth, WebGetAuthRandomFunction random);

// 1 when a header value was built. 0 with error 981 (no challenge header)
// or 982 (a scheme other than the four, or an answer too long for a
// header), or with error 0 when credentials are not available now (the
// owner was asked) or the challenge cannot be answered. aux receives the
// scheme bit answered.
int WebGetAuth_Process(WebGetAuth *auth, const char *responseHeaders, uint32_t *error,
                       uint32_t *aux);
int WebGetAuth_GetHeaderValue(WebGetAuth *auth, char *out);  // WEBGETAUTH_VALUESIZE bytes
// Clears method, host, URI, realm, the header value and all credentials.
int WebGetAuth_Reset(WebGetAuth *auth);
// Clears user name, password, domain and workstation (not the text tried).
int WebGetAuth_ClearCredentials(WebGetAuth *auth);

// A header's value from a response header block (the first such line),
// 1 when found; 0 also when it does not fit size (value then holds its
// start).
int WebGetAuth_FindHeader(const char *headers, const char *name, char *value, int32_t size);
// A challenge parameter by name (ignoring case), quoted or not, with "="
// or ":"; 1 when found and it fits size (quotes removed, escapes undone).
int WebGetAuth_GetParam(const char *challenge, const char *name, char *value, int32_t size);
// Splits a user text at its first "/" or "\" into domain and user name;
// without one the domain stays as it is. Both hold WEBGETAUTH_TEXTSIZE.
int WebGetAuth_SplitUser(const char *text, char *domain, char *user);

// Digest (RFC 2617, MD5) over plain inputs.
struct WebGetAuthDigest {
    const char *User;
    const char *Realm;
    const char *Password;
    const char *Nonce;
    const char *ClientNonce;
    const char *NonceCount;
    const char *Qop;        // "", "auth" or "auth-int"
    const char *Algorithm;  // "", "MD5" or "MD5-sess" (any case)
    const char *Opaque;     // NULL: none
    const char *Method;
    const char *URI;
    const void *Body;  // hashed for auth-int
    int32_t BodyLength;
};
// The whole "Digest ..." value; 0 when it does not fit or a text would
// break the header (control characters).
int WebGetAuth_BuildDigest(const WebGetAuthDigest *digest, char *value, int32_t size);
