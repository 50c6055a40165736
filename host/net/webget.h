// webget.h - the HTTP client's process-wide registry: the URL redirect
// table applied to every URL before it is requested, the host whitelist,
// the user-agent text, the client's macros, and the header and parameter
// text functions the client and the local server share.
//
// WebGet_Init runs once at start-up (after the platform and security
// services), WebGet_Deinit at shutdown; without the registry the redirect
// table matches nothing and the whitelist refuses every URL.
// Threads: the redirect table is locked (the browser bridge and plug-ins
// call in from other threads); the whitelist and the agent text are written
// at start-up by the main thread only. The text functions are reentrant.
//
// Header blocks are NUL-terminated texts of lines ended by CR LF. A line
// counts only once its line break is there: nothing reads past a block
// whose last line has no CR or LF.
#pragma once

#include <stdint.h>

#define WEBGET_MAGIC 0x5e8a61c3u
#define WEBGET_URLSIZE 2048
#define WEBGET_AGENTSIZE 320
#define WEBGET_HEADERSIZE 8192
#define WEBGET_PARAMKEYSIZE 80
#define WEBGET_PARAMVALUESIZE 512

enum WebGetRedirectType {
    WEBGET_REDIRECT_APPEND = 0,   // a matching URL gets To appended
    WEBGET_REDIRECT_REPLACE = 1,  // a matching URL becomes To
    WEBGET_REDIRECT_MACRO = 2,    // "{From}" inside a URL expands to To
    WEBGET_REDIRECT_TEXT = 3,     // navigation: every From in a matching URL becomes To
};

int WebGet_Init(void);
int WebGet_Deinit(void);
int WebGet_IsInitialized(void);

int WebGet_GetSystemAgent(char *out, int32_t size);
// Copies source (unless it is destination) and expands its macros with the
// client's handler and then the program's.
int WebGet_ExpandUrl(const char *source, char *destination, int32_t size);
// The client's macro handler (a StringMacroResolver): "SystemAgent" and the
// From of every macro rule.
int WebGet_ExpandMacro(void *context, const char *name, char *value, int32_t capacity);

// The redirect table. A rule is found by matching From as a URL, so adding
// a rule whose From begins with an existing rule's From updates that rule.
int32_t WebGet_RedirectAdd(int32_t type, const char *from, const char *to);
int32_t WebGet_RedirectRemove(const char *key);
int32_t WebGet_RedirectClearAll(void);
int32_t WebGet_RedirectGetCount(void);
// Applies the table to url (size bytes) in place, expanding the client's
// macros before and after; 1 when a rule matched.
int32_t WebGet_Redirect(char *url, int32_t size);
// The same for a URL a server named: the URL itself is never expanded, only
// the To of the rule that matched (the owner's text).
int32_t WebGet_RedirectLiteral(char *url, int32_t size);
// Navigation: a matching text rule replaces every From in url
// (WEBGET_URLSIZE bytes) by its To; 1 when one did.
int32_t WebGet_RedirectReplace(char *url);

// 1 when the URL may be requested: its host (as the connection reads it) is
// a private or special IPv4 address, checks are off, or it matches a
// whitelist pattern ('*' wildcards, case ignored).
int32_t WebGet_Authorize(const char *url);
// 1 when host is an IPv4 address literal in a private, loopback or special
// range: the hosts WebGet_Authorize passes without a check.
int WebGet_IsPrivateHost(const char *host);
int WebGet_AuthorizeAdd(const char *pattern);

// Header text functions.
int WebGet_HeaderNextLine(const char *text, const char **next);
int WebGet_HeaderFind(const char *headers, const char *name, const char **line);
// Appends "name: value" CR LF. An existing line of that name is replaced
// when replace is 1, else kept (answer 0). 0 also when the result would not
// fit capacity or name or value holds a line break.
int WebGet_HeaderSet(char *headers, int32_t capacity, const char *name, const char *value,
                     int replace);
int WebGet_HeaderRemoveLine(char *line);
// The status code 9 characters after the first "HTTP/" (case ignored); 1
// when one was read (code untouched otherwise).
int WebGet_HeaderGetStatusCode(const char *text, int32_t *code);
int WebGet_HeaderGetVersion(const char *text, double *version);
int WebGet_HeaderSplitLine(const char *line, char *name, int32_t nameSize, char *value,
                           int32_t valueSize);
int WebGet_HeaderGetValue(const char *headers, const char *name, char *value, int32_t size);
// The name and value of the header line [line, end), each without the
// blanks around it; 0 for a line without ':', which is all name (as it
// stands) and no value.
int WebGet_HeaderLineParts(const char *line, const char *end, const char **name,
                           const char **nameEnd, const char **value, const char **valueEnd);

// The key of the start line's List node (request or status line words). No
// header line yields it: a name never holds ":" and neither does a line
// without one.
#define WEBGET_STARTLINEKEY ":start-line"
typedef struct Dictionary Dictionary;
// A header block into nodes, in order: the start line a List of its
// blank-separated words (key WEBGET_STARTLINEKEY), each "name: value" a
// String (name's trailing blanks trimmed), a line whose name holds
// "Cookie" a Dictionary of its ";"-separated pairs, a line without ":" a
// node keyed by the whole line. Duplicates are kept. 0 when the block holds
// no complete first line.
int WebGet_HeadersToDictionary(const char *headers, Dictionary *dictionary);
// The reverse into out (WEBGET_HEADERSIZE bytes, CR LF after each line and
// an empty line to end); the start-line node is written as its words alone.
// 0 when the block would not fit or a key or value holds a line break.
int WebGet_DictionaryToHeaders(Dictionary *dictionary, char *out);

// Parameter text functions ("a=1; b=2"). ParamNext answers 0 at the end;
// keys and values are cut to their buffers.
int WebGet_ParamNext(const char **cursor, char *key, int32_t keySize, char *value,
                     int32_t valueSize);
// value holds WEBGET_PARAMVALUESIZE bytes.
int WebGet_ParamFind(const char *text, const char *name, char *value);
// name followed, after blanks, by "=" or ":"; a quoted value runs to its
// closing quote, another one to a blank, comma, semicolon or line break.
int WebGet_ParamGetValue(const char *text, const char *name, char *value, int32_t size);

// ---------------------------------------------------------------------------
// Questions for the user (webget-wait.cpp): connections waiting for
// credentials or a client certificate, the certificates given per server,
// the error-report filter and the switch that ends all asking. Each list
// has its own lock; answers may come from any thread. A waiting connection
// is held by a reference and resumed through the connection's own resume
// operations, which only leave a note and wake its owner thread.

typedef struct WebGetConnection WebGetConnection;
typedef struct MemoryStream MemoryStream;

#define WEBGET_CREDENTIAL_SERVER 0
#define WEBGET_CREDENTIAL_PROXY 1
#define WEBGET_CREDENTIALHOSTSIZE 2048
#define WEBGET_CREDENTIALTEXTSIZE 512
#define WEBGET_CERTIFICATEPASSWORDSIZE 320
#define WEBGET_ERRORFILTERSECONDS 3600.0

// Adds the connection to the credential waits; 1 when a wait for the same
// kind, host and realm (ASCII case ignored) already existed, so no question
// needs to be asked again.
int WebGet_CredentialWait(WebGetConnection *connection, uint32_t kind, const char *host,
                          const char *realm);
// Stores the credential (Platform_SetCredential) and resumes every matching
// wait, handing each connection the answer too: a machine without a
// credential store still gets its waiting requests through.
int WebGet_CredentialProvide(uint32_t kind, const char *host, const char *realm, const char *user,
                             const char *password);
// The matching waits resume as cancelled: their next challenge fails.
int WebGet_CredentialCancel(uint32_t kind, const char *host, const char *realm);
int32_t WebGet_CredentialWaitCount(void);

// Adds the connection (its remote address and port) to the certificate
// waits; 1 when another connection already waits for the same server.
int WebGet_CertificateWaitAdd(WebGetConnection *connection);
int WebGet_CertificateWaitCancel(const uint32_t *address, uint32_t port);
int32_t WebGet_CertificateWaitCount(void);
// With data: adds or replaces the server's certificate (copied) and resumes
// the connections waiting for it. Without data: removes it.
int WebGet_ClientCertificateSet(const uint32_t *address, uint32_t port, const void *data,
                                int32_t size, const char *password);
// 1 when a certificate is kept for the server: its password
// (WEBGET_CERTIFICATEPASSWORDSIZE bytes) and its bytes written to out.
int WebGet_ClientCertificateGet(const uint32_t *address, uint32_t port, char *password,
                                MemoryStream *out);

// A connection being deleted leaves every wait without being resumed.
int WebGet_WaitRemoveConnection(WebGetConnection *connection);

// 1 when a failure of this server (address in network order) may be shown
// now: at most once per WEBGET_ERRORFILTERSECONDS of the monotonic clock.
int32_t WebGet_ErrorFilter(const void *address, uint16_t port);

// Nothing may be asked of the user any more (the application is ending).
int WebGet_DisableUserRequests(void);
int WebGet_CanPromptUser(void);

// Shutdown: the lists empty, connections released without being resumed.
int WebGet_CredentialClearAll(void);
int WebGet_CertificateWaitClearAll(void);
int WebGet_ClientCertificateClearAll(void);
int WebGet_ErrorFilterClear(void);

// Called by WebGet_Init and WebGet_Deinit.
int WebGet_WaitInit(void);
int WebGet_WaitDeinit(void);
