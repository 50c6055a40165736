// webgetauth.cpp - HTTP authentication: scheme choice, Basic, Digest and
// the NTLMSSP exchange of NTLM and Negotiate.
#include "net/webgetauth.h"

#include <string.h>

#include "core/base64.h"
#include "core/datetime.h"
#include "core/errors.h"
#include "core/system.h"
#include "core/text.h"
#include "net/ntlm.h"
#include "net/webget-codes.h"
#include "platform/credential.h"
#include "security/hash.h"

#define WEBGETAUTH_HEXSIZE 33  // an MD5 digest as text
#define WEBGETAUTH_KIND_SERVER 0
#define WEBGETAUTH_KIND_PROXY 1

// The system credential store, by server or proxy, host and realm.
static int WebGetAuth_LookupStored(void *context, int proxy, const char *host, const char *realm,
                                   char *user, char *password) {
    (void)context;
    return Platform_GetCredential(proxy ? WEBGETAUTH_KIND_PROXY : WEBGETAUTH_KIND_SERVER, host,
                                  realm, user, WEBGETAUTH_TEXTSIZE, password, WEBGETAUTH_TEXTSIZE);
}

static void WebGetAuth_Wipe(void *p, size_t n) {
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

int WebGetAuth_Create(WebGetAuth **out) {
    CLASS_CHECK_OUT(out);
    WebGetAuth *auth = (WebGetAuth *)MEMORY_ALLOC(sizeof(WebGetAuth), MEMORY_HEAP);
    Class_Begin(auth, WEBGETAUTH_MAGIC, NULL);
    Trace_SetDefaults(&auth->Trace, "WebGetAuth", auth);
    auth->Random = Platform_GetRandomBytes;
    auth->Lookup = WebGetAuth_LookupStored;
    *out = auth;
    return 1;
}

int WebGetAuth_Delete(WebGetAuth **auth) {
    CLASS_CHECK_HANDLE(auth, WEBGETAUTH_MAGIC);
    WebGetAuth_Reset(*auth);
    return Class_End(auth, sizeof(WebGetAuth), MEMORY_HEAP, __FILE__, __LINE__);
}

int WebGetAuth_SetProxy(WebGetAuth *auth, int32_t flag) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    if (flag == 1)
        auth->Flags |= WEBGETAUTH_PROXY;
    else
        auth->Flags &= ~WEBGETAUTH_PROXY;
    return 1;
}

int WebGetAuth_SetHost(WebGetAuth *auth, const char *host) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    CLASS_CHECK_POINTER(host);
    if (!String_EqualsNoCase(auth->Host, host))
        WebGetAuth_Reset(auth);
    String_Copy(auth->Host, host, sizeof(auth->Host));
    return 1;
}

int WebGetAuth_SetMethod(WebGetAuth *auth, uint32_t method) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    auth->Method = method;
    return 1;
}

int WebGetAuth_SetURI(WebGetAuth *auth, const char *uri) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    CLASS_CHECK_POINTER(uri);
    if (String_Length(uri) >= WEBGETAUTH_URISIZE) {
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "URI of %d characters refused", String_Length(uri));
        return 0;
    }
    String_Copy(auth->URI, uri, sizeof(auth->URI));
    return 1;
}

int WebGetAuth_SetBody(WebGetAuth *auth, const void *body, int32_t length) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    auth->Body = length > 0 ? (const uint8_t *)body : NULL;
    auth->BodyLength = length > 0 && body != NULL ? length : 0;
    return 1;
}

int WebGetAuth_SetNTLMOption(WebGetAuth *auth, uint32_t value) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    auth->NtlmOption = value;
    return 1;
}

int WebGetAuth_SetOwner(WebGetAuth *auth, WebGetAuthLookupFunction lookup,
                        WebGetAuthAskFunction ask, void *context) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    auth->Lookup = lookup != NULL ? lookup : WebGetAuth_LookupStored;
    auth->Ask = ask;
    auth->OwnerContext = context;
    return 1;
}

int WebGetAuth_SetRandomSource(WebGetAuth *auth, WebGetAuthRandomFunction random) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    auth->Random = random != NULL ? random : Platform_GetRandomBytes;
    return 1;
}

int WebGetAuth_GetHeaderValue(WebGetAuth *auth, char *out) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    CLASS_CHECK_POINTER(out);
    String_Copy(out, auth->Value, WEBGETAUTH_VALUESIZE);
    return 1;
}

int WebGetAuth_ClearCredentials(WebGetAuth *auth) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    WebGetAuth_Wipe(auth->User, sizeof(auth->User));
    WebGetAuth_Wipe(auth->Password, sizeof(auth->Password));
    WebGetAuth_Wipe(auth->Domain, sizeof(auth->Domain));
    WebGetAuth_Wipe(auth->Workstation, sizeof(auth->Workstation));
    return 1;
}

int WebGetAuth_Reset(WebGetAuth *auth) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    auth->Method = 0;
    auth->Host[0] = auth->URI[0] = auth->Realm[0] = 0;
    WebGetAuth_Wipe(auth->Value, sizeof(auth->Value));
    WebGetAuth_Wipe(auth->TriedUser, sizeof(auth->TriedUser));
    WebGetAuth_Wipe(auth->TriedPassword, sizeof(auth->TriedPassword));
    return WebGetAuth_ClearCredentials(auth);
}

// ---------------------------------------------------------------------------
// Header and parameter reading

int WebGetAuth_FindHeader(const char *headers, const char *name, char *value, int32_t size) {
    CLASS_CHECK_POINTER(headers);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(value);
    int32_t nameLength = String_Length(name);
    value[0] = 0;
    for (const char *line = headers; *line != 0;) {
        const char *end = strchr(line, '\n');
        if (end == NULL)
            end = line + String_Length(line);
        if (String_EqualsNoCaseN(line, name, nameLength)) {
            const char *p = line + nameLength;
            while (*p == ' ' || *p == '\t') p++;
            if (*p == ':') {
                p++;
                while (*p == ' ' || *p == '\t') p++;
                const char *stop = end;
                while (stop > p && (stop[-1] == '\r' || stop[-1] == ' ' || stop[-1] == '\t'))
                    stop--;
                if (stop - p >= size) {
                    // No object here (a header parsed for anyone): the log.
                    Debug_Printf("WebGetAuth: %s value of %d characters refused\n", name,
                                 (int32_t)(stop - p));
                    String_Copy(value, p, size);
                    return 0;
                }
                memcpy(value, p, (size_t)(stop - p));
                value[stop - p] = 0;
                return 1;
            }
        }
        line = *end == '\n' ? end + 1 : end;
    }
    return 0;
}

// Parameters are read as a list, so a name inside another parameter's
// quoted value is never taken for the parameter itself.
int WebGetAuth_GetParam(const char *challenge, const char *name, char *value, int32_t size) {
    CLASS_CHECK_POINTER(challenge);
    CLASS_CHECK_POINTER(name);
    CLASS_CHECK_POINTER(value);
    value[0] = 0;
    for (const char *p = challenge; *p != 0;) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *key = p;
        while (*p != 0 && *p != '=' && *p != ':' && *p != ',' && *p != ' ' && *p != '\t') p++;
        int32_t keyLength = (int32_t)(p - key);
        while (*p == ' ' || *p == '\t') p++;
        int wanted = keyLength == String_Length(name) && String_EqualsNoCaseN(key, name, keyLength);
        if (*p != '=' && *p != ':') {
            if (keyLength == 0 && *p != 0)
                p++;  // a stray character
            continue;
        }
        p++;
        while (*p == ' ' || *p == '\t') p++;
        int32_t used = 0, fits = 1;
        if (*p == '"') {
            for (p++; *p != 0 && *p != '"'; p++) {
                if (*p == '\\' && p[1] != 0)
                    p++;
                if (wanted && used < size - 1)
                    value[used++] = *p;
                else if (wanted)
                    fits = 0;
            }
            if (*p == '"')
                p++;
        } else {
            for (; *p != 0 && *p != ',' && *p != ' ' && *p != '\t'; p++) {
                if (wanted && used < size - 1)
                    value[used++] = *p;
                else if (wanted)
                    fits = 0;
            }
        }
        if (wanted) {
            value[used] = 0;
            if (!fits)  // no object here (a challenge parsed for anyone): the log
                Debug_Printf("WebGetAuth: parameter %s too long\n", name);
            return fits;
        }
    }
    return 0;
}

int WebGetAuth_SplitUser(const char *text, char *domain, char *user) {
    CLASS_CHECK_POINTER(text);
    const char *split = NULL;
    String_FindAnyChar(text, "/\\", &split);
    if (split == NULL || *split == 0) {
        String_Copy(user, text, WEBGETAUTH_TEXTSIZE);
        return 1;
    }
    int32_t domainLength = (int32_t)(split - text);
    if (domainLength >= WEBGETAUTH_TEXTSIZE)
        domainLength = WEBGETAUTH_TEXTSIZE - 1;
    memcpy(domain, text, (size_t)domainLength);
    domain[domainLength] = 0;
    String_Copy(user, split + 1, WEBGETAUTH_TEXTSIZE);
    return 1;
}

// ---------------------------------------------------------------------------
// Credentials

static int WebGetAuth_AskOwner(WebGetAuth *auth) {
    if (auth->Ask != NULL)
        auth->Ask(auth->OwnerContext, auth);
    return 0;
}

// 1 with User, Password (and Domain) set; 0 when the owner has to answer
// first: nothing stored, or what is stored was tried already.
static int WebGetAuth_GetCredentials(WebGetAuth *auth) {
    char user[WEBGETAUTH_TEXTSIZE] = {0}, password[WEBGETAUTH_TEXTSIZE] = {0};
    int found = auth->Lookup(auth->OwnerContext, (auth->Flags & WEBGETAUTH_PROXY) != 0, auth->Host,
                             auth->Realm, user, password);
    if (found && String_EqualsNoCase(user, auth->TriedUser) &&
        String_EqualsNoCase(password, auth->TriedPassword))
        found = 0;
    if (!found) {
        WebGetAuth_Wipe(password, sizeof(password));
        return WebGetAuth_AskOwner(auth);
    }
    String_Copy(auth->TriedUser, user, sizeof(auth->TriedUser));
    String_Copy(auth->TriedPassword, password, sizeof(auth->TriedPassword));
    WebGetAuth_SplitUser(user, auth->Domain, auth->User);
    String_Copy(auth->Password, password, sizeof(auth->Password));
    WebGetAuth_Wipe(password, sizeof(password));
    return 1;
}

// ---------------------------------------------------------------------------
// Basic

static int WebGetAuth_Basic(WebGetAuth *auth, const char *challenge, uint32_t *error) {
    (void)error;
    if (!WebGetAuth_GetParam(challenge, "realm", auth->Realm, sizeof(auth->Realm)) &&
        auth->Realm[0] != 0)
        return 0;
    if (!WebGetAuth_GetCredentials(auth))
        return 0;
    char pair[2 * WEBGETAUTH_TEXTSIZE + 1];
    int32_t length = String_Print(pair, sizeof(pair), "%s:%s", auth->User, auth->Password);
    String_Copy(auth->Value, "Basic ", sizeof(auth->Value));
    int32_t written = 0;
    int ok =
        Base64_Encode(pair, length, auth->Value + 6, (int32_t)sizeof(auth->Value) - 6, &written);
    WebGetAuth_Wipe(pair, sizeof(pair));
    return ok;
}

// ---------------------------------------------------------------------------
// Digest

// MD5 of a formatted text, as 32 lower-case hex digits.
static int WebGetAuth_Md5Hex(char *hex, const char *format, ...) {
    char text[4 * WEBGETAUTH_URISIZE];
    va_list arguments;
    va_start(arguments, format);
    int32_t needed = String_GetFormattedLengthV(format, arguments);
    va_end(arguments);
    if (needed >= (int32_t)sizeof(text))
        return 0;
    va_start(arguments, format);
    int32_t length = String_PrintV(text, sizeof(text), format, arguments);
    va_end(arguments);
    int ok = Hash_ComputeBufferHex(&MD5Interface, text, length, hex, WEBGETAUTH_HEXSIZE);
    WebGetAuth_Wipe(text, sizeof(text));
    return ok;
}

// Control characters would end the header line; quotes and backslashes
// are escaped inside quoted fields.
static int WebGetAuth_AppendQuoted(char *value, int32_t size, const char *name, const char *text,
                                   const char *after) {
    char quoted[2 * WEBGETAUTH_URISIZE];
    int32_t used = 0;
    for (const char *p = text; *p != 0; p++) {
        if ((uint8_t)*p < 0x20 || *p == 0x7F || used >= (int32_t)sizeof(quoted) - 3)
            return 0;
        if (*p == '"' || *p == '\\')
            quoted[used++] = '\\';
        quoted[used++] = *p;
    }
    quoted[used] = 0;
    int32_t needed = String_GetFormattedLength(" %s=\"%s\"%s", name, quoted, after);
    if (String_Length(value) + needed >= size)
        return 0;
    String_AppendPrint(value, size, " %s=\"%s\"%s", name, quoted, after);
    return 1;
}

static int WebGetAuth_IsToken(const char *text) {
    for (const char *p = text; *p != 0; p++)
        if ((uint8_t)*p <= 0x20 || *p == 0x7F || *p == '"' || *p == ',')
            return 0;
    return 1;
}

int WebGetAuth_BuildDigest(const WebGetAuthDigest *d, char *value, int32_t size) {
    CLASS_CHECK_POINTER(d);
    CLASS_CHECK_POINTER(value);
    value[0] = 0;
    const char *algorithm = d->Algorithm != NULL ? d->Algorithm : "";
    const char *qop = d->Qop != NULL ? d->Qop : "";
    if (!WebGetAuth_IsToken(algorithm) || !WebGetAuth_IsToken(d->NonceCount))
        return 0;
    char ha1[WEBGETAUTH_HEXSIZE], ha2[WEBGETAUTH_HEXSIZE], body[WEBGETAUTH_HEXSIZE];
    char response[WEBGETAUTH_HEXSIZE];
    int ok = WebGetAuth_Md5Hex(ha1, "%s:%s:%s", d->User, d->Realm, d->Password);
    if (ok && String_EqualsNoCase(algorithm, "md5-sess"))
        ok = WebGetAuth_Md5Hex(ha1, "%s:%s:%s", ha1, d->Nonce, d->ClientNonce);
    if (ok && String_Equals(qop, "auth-int")) {
        // The digest of the body this request really sends.
        ok = Hash_ComputeBufferHex(&MD5Interface, d->Body != NULL ? d->Body : "", d->BodyLength,
                                   body, sizeof(body)) &&
             WebGetAuth_Md5Hex(ha2, "%s:%s:%s", d->Method, d->URI, body);
    } else if (ok) {
        ok = WebGetAuth_Md5Hex(ha2, "%s:%s", d->Method, d->URI);
    }
    if (ok && qop[0] != 0)
        ok = WebGetAuth_Md5Hex(response, "%s:%s:%s:%s:%s:%s", ha1, d->Nonce, d->NonceCount,
                               d->ClientNonce, qop, ha2);
    else if (ok)
        ok = WebGetAuth_Md5Hex(response, "%s:%s:%s", ha1, d->Nonce, ha2);
    WebGetAuth_Wipe(ha1, sizeof(ha1));
    if (!ok)
        return 0;
    String_Copy(value, "Digest", size);
    ok = WebGetAuth_AppendQuoted(value, size, "username", d->User, ",") &&
         WebGetAuth_AppendQuoted(value, size, "realm", d->Realm, ",") &&
         WebGetAuth_AppendQuoted(value, size, "nonce", d->Nonce, ",") &&
         WebGetAuth_AppendQuoted(value, size, "uri", d->URI, ",");
    if (ok && algorithm[0] != 0)
        ok = String_AppendPrint(value, size, " algorithm=%s,", algorithm) > 0;
    if (ok && qop[0] != 0)
        ok = WebGetAuth_AppendQuoted(value, size, "qop", qop, "") &&
             String_AppendPrint(value, size, ", nc=%s,", d->NonceCount) > 0 &&
             WebGetAuth_AppendQuoted(value, size, "cnonce", d->ClientNonce, ",");
    ok = ok && WebGetAuth_AppendQuoted(value, size, "response", response, "");
    if (ok && d->Opaque != NULL) {
        ok = String_Length(value) + 1 < size;
        if (ok)
            String_Append(value, ",", size);
        ok = ok && WebGetAuth_AppendQuoted(value, size, "opaque", d->Opaque, "");
    }
    if (!ok)
        value[0] = 0;
    return ok;
}

static int WebGetAuth_Digest(WebGetAuth *auth, const char *challenge, uint32_t *error) {
    (void)error;
    char nonce[WEBGETAUTH_TEXTSIZE], algorithm[WEBGETAUTH_ALGORITHMSIZE];
    char qop[WEBGETAUTH_TEXTSIZE], opaque[WEBGETAUTH_TEXTSIZE], domain[WEBGETAUTH_TEXTSIZE];
    // A parameter beyond its size cannot be answered: a cut nonce or realm
    // only fails later as a wrong password.
    struct {
        const char *Name;
        char *Value;
        int32_t Size;
        int Present;
    } params[] = {
        {"realm", auth->Realm, (int32_t)sizeof(auth->Realm), 0},
        {"nonce", nonce, (int32_t)sizeof(nonce), 0},
        {"algorithm", algorithm, (int32_t)sizeof(algorithm), 0},
        {"domain", domain, (int32_t)sizeof(domain), 0},
        {"qop", qop, (int32_t)sizeof(qop), 0},
        {"opaque", opaque, (int32_t)sizeof(opaque), 0},
    };
    for (auto &param : params) {
        param.Present = WebGetAuth_GetParam(challenge, param.Name, param.Value, param.Size);
        if (!param.Present && param.Value[0] != 0)
            return 0;
    }
    if (!params[1].Present) {
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "Digest challenge without a nonce");
        return 0;
    }
    if (algorithm[0] != 0 && !String_EqualsNoCase(algorithm, "MD5") &&
        !String_EqualsNoCase(algorithm, "MD5-sess")) {
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "Digest algorithm %s not supported", algorithm);
        return 0;
    }
    const char *qopValue = "";
    if (params[4].Present)
        qopValue = String_StartsWithNoCase(qop, "auth-int") ? "auth-int" : "auth";
    uint8_t random[8];
    char clientNonce[17];
    if (!auth->Random(random, sizeof(random))) {
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "No random bytes for the client nonce");
        return 0;
    }
    String_EncodeHex(random, sizeof(random), clientNonce, sizeof(clientNonce));
    String_ToLower(clientNonce);
    if (!WebGetAuth_GetCredentials(auth))
        return 0;
    WebGetAuthDigest d = {auth->User,
                          auth->Realm,
                          auth->Password,
                          nonce,
                          clientNonce,
                          "00000001",
                          qopValue,
                          algorithm,
                          params[5].Present ? opaque : NULL,
                          WebGet_GetMethodName(auth->Method),
                          auth->URI,
                          auth->Body,
                          auth->BodyLength};
    return WebGetAuth_BuildDigest(&d, auth->Value, sizeof(auth->Value));
}

// ---------------------------------------------------------------------------
// NTLM and Negotiate

// "<scheme> <Base64 of the message>"; 982 when it does not fit a header.
static int WebGetAuth_SetMessageValue(WebGetAuth *auth, const char *scheme, const uint8_t *bytes,
                                      int32_t length, uint32_t *error) {
    int32_t prefix = String_Print(auth->Value, sizeof(auth->Value), "%s ", scheme);
    int32_t written = 0;
    if (!Base64_Encode(bytes, length, auth->Value + prefix, (int32_t)sizeof(auth->Value) - prefix,
                       &written)) {
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "%s message of %d bytes does not fit a header",
                    scheme, length);
        auth->Value[0] = 0;
        *error = WEBGET_ERROR_AUTHNOTSUPPORTED;
        return 0;
    }
    return 1;
}

static int WebGetAuth_Ntlm(WebGetAuth *auth, const char *scheme, const char *token,
                           uint32_t *error) {
    if (token[0] == 0) {
        if (!WebGetAuth_GetCredentials(auth))
            return 0;
        NtlmNegotiate *negotiate = NULL;
        if (!Ntlm_CreateNegotiate(auth->Domain, auth->Workstation, &negotiate))
            return 0;
        int ok =
            WebGetAuth_SetMessageValue(auth, scheme, negotiate->Bytes, negotiate->Length, error);
        Ntlm_FreeNegotiate(&negotiate);
        return ok;
    }
    if (auth->User[0] == 0) {
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS,
                    "%s challenge without a negotiate message before it", scheme);
        return 0;
    }
    int32_t decodedSize = 0;
    Base64_GetDecodedSize(String_Length(token), &decodedSize);
    uint8_t *bytes = (uint8_t *)MEMORY_ALLOC(decodedSize + 1, MEMORY_HEAP);
    int32_t length = 0;
    NtlmChallenge *challenge = NULL;
    int ok = Base64_Decode(token, bytes, decodedSize + 1, &length) &&
             Ntlm_ReadChallenge(bytes, length, &challenge);
    MEMORY_FREE(bytes, decodedSize + 1, MEMORY_HEAP);
    if (!ok) {
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "Unreadable %s challenge", scheme);
        return 0;
    }
    if (auth->NtlmOption == 1)
        Ntlm_PrintChallengeTo(challenge, auth->Trace.PrintFunction, auth->Trace.PrintContext);
    uint8_t clientChallenge[8];
    NtlmAuthenticate *message = NULL;
    ok = auth->Random(clientChallenge, sizeof(clientChallenge));
    if (ok) {
        uint64_t milliseconds = (uint64_t)(Time_GetCurrent() * 1000.0);
        ok = Ntlm_CreateAuthenticateEx(challenge, auth->User, auth->Password, clientChallenge,
                                       Ntlm_GetTimestamp(milliseconds), &message);
    }
    if (ok)
        ok = WebGetAuth_SetMessageValue(auth, scheme, message->Bytes, message->Length, error);
    if (message != NULL)
        Ntlm_FreeAuthenticate(&message);
    Ntlm_FreeChallenge(&challenge);
    return ok;
}

static int WebGetAuth_NtlmScheme(WebGetAuth *auth, const char *rest, uint32_t *error) {
    return WebGetAuth_Ntlm(auth, "NTLM", rest, error);
}

static int WebGetAuth_NegotiateScheme(WebGetAuth *auth, const char *rest, uint32_t *error) {
    return WebGetAuth_Ntlm(auth, "Negotiate", rest, error);
}

// ---------------------------------------------------------------------------
// Scheme choice

typedef int (*WebGetAuthSchemeFunction)(WebGetAuth *auth, const char *rest, uint32_t *error);

static const struct {
    const char *Name;
    uint32_t Flag;
    WebGetAuthSchemeFunction Answer;
    int Token;  // the rest is one message token, not parameters
} WebGetAuthSchemes[] = {
    {"Basic", WEBGETAUTH_BASIC, WebGetAuth_Basic, 0},
    {"Digest", WEBGETAUTH_DIGEST, WebGetAuth_Digest, 0},
    {"NTLM", WEBGETAUTH_NTLM, WebGetAuth_NtlmScheme, 1},
    {"Negotiate", WEBGETAUTH_NEGOTIATE, WebGetAuth_NegotiateScheme, 1},
};

int WebGetAuth_Process(WebGetAuth *auth, const char *responseHeaders, uint32_t *error,
                       uint32_t *aux) {
    CLASS_CHECK(auth, WEBGETAUTH_MAGIC);
    CLASS_CHECK_POINTER(responseHeaders);
    CLASS_CHECK_OUT(error);
    *error = 0;
    if (aux != NULL)
        *aux = 0;
    auth->Value[0] = 0;
    const char *header = auth->Flags & WEBGETAUTH_PROXY ? "Proxy-Authenticate" : "WWW-Authenticate";
    char *line = (char *)MEMORY_ALLOC(WEBGETAUTH_VALUESIZE, MEMORY_HEAP);
    int result = 0;
    if (!WebGetAuth_FindHeader(responseHeaders, header, line, WEBGETAUTH_VALUESIZE)) {
        *error = line[0] == 0 ? WEBGET_ERROR_AUTHHEADERNOTFOUND : WEBGET_ERROR_AUTHNOTSUPPORTED;
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "No usable %s header", header);
        MEMORY_FREE(line, WEBGETAUTH_VALUESIZE, MEMORY_HEAP);
        return 0;
    }
    *error = WEBGET_ERROR_AUTHNOTSUPPORTED;
    for (const auto &scheme : WebGetAuthSchemes) {
        int32_t n = String_Length(scheme.Name);
        char after = line[n];
        if (!String_EqualsNoCaseN(line, scheme.Name, n) ||
            (after != 0 && after != ' ' && after != '\t' && after != ','))
            continue;
        *error = 0;
        auth->Flags |= scheme.Flag;
        if (aux != NULL)
            *aux = scheme.Flag;
        char *rest = line + n + (after != 0 ? 1 : 0);
        if (scheme.Token) {
            // "Negotiate, NTLM" offers two schemes and no token.
            if (after == ',')
                rest[0] = 0;
            while (*rest == ' ' || *rest == '\t') rest++;
            rest[strcspn(rest, " \t,")] = 0;
        }
        result = scheme.Answer(auth, rest, error);
        break;
    }
    if (*error == WEBGET_ERROR_AUTHNOTSUPPORTED && !result)
        TRACE_PRINT(&auth->Trace, TRACE_ALWAYS, "Scheme not supported: %.40s", line);
    WebGetAuth_Wipe(line, WEBGETAUTH_VALUESIZE);
    MEMORY_FREE(line, WEBGETAUTH_VALUESIZE, MEMORY_HEAP);
    if (!result)
        auth->Value[0] = 0;
    return result;
}
