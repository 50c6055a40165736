// webkitbridge.cpp - NativeInterop for the page: a user script defines the
// object in the top frame, and each of its five methods is a synchronous
// request to the engine's private scheme, answered here on the main thread
// by the interop manager. Native events reach the page's
// DispatchInteropCallback without waiting for it.
#include <libsoup/soup.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "browser/webkit/webkitbridge.h"
#include "browser/webkit/webkitbrowser-private.h"
#include "core/core.h"
#include "core/memstream.h"
#include "runtime/interop-plugin.h"
#include "runtime/interop.h"
#include "security/hash.h"

// Lets a page call the host's interop functions and lets the host call the page. The injected
// script turns each method call into a blocking request; WebKitBridge_OnRequest checks that it
// comes from the registered page, parses it into a WebKitBridgeCall, and sends back the JSON that
// WebKitBridge_Answer builds. A page must be committed and then registered before its requests are
// answered, and a later commit makes that registration stale through the generation counters. In
// the other direction, WebKitBridge_DispatchEvent runs a small script in the page.
#define WEBKITBRIDGE_NAMESIZE 320

// Each method sends its arguments as query fields a0, a1 (text) with t0, t1
// telling whether the page gave a string; the answer is {"v": value}.
static const char *const BridgeScript =
    "(function(){if(window.NativeInterop)return;"
    "function call(m,args){try{var q=[];for(var i=0;i<args.length;i++){var a=args[i];"
    "var s=typeof a==='string';q.push('t'+i+'='+(s?'s':'x'));"
    "q.push('a'+i+'='+encodeURIComponent(s?a:(a===undefined||a===null?'':String(a))));}"
    "var x=new XMLHttpRequest();x.open('GET','" WEBKITBROWSER_SCHEME
    "://bridge/'+m+'?'+q.join('&'),false);x.send();if(x.status!==200)return null;"
    "return JSON.parse(x.responseText).v;}catch(e){return null;}}"
    "var o={invoke:function(){return call('invoke',arguments);},"
    "createInstance:function(){return call('createInstance',arguments);},"
    "hasInstance:function(){return call('hasInstance',arguments);},"
    "releaseInstance:function(){return call('releaseInstance',arguments);},"
    "hash:function(){return call('hash',arguments);}};"
    "Object.defineProperty(window,'NativeInterop',{value:o,writable:false,configurable:false});"
    "})();";

// JSON text of a UTF-8 string, quotes included; the caller frees it.
static char *WebKitBridge_JsonString(const char *text) {
    // The size is only a first guess, text plus two quotes; the string grows when escapes make it
    // longer.
    GString *out = g_string_sized_new(strlen(text) + 2);
    g_string_append_c(out, '"');
    for (const unsigned char *c = (const unsigned char *)text; *c != 0; c++) {
        switch (*c) {
            case '"':
                g_string_append(out, "\\\"");
                break;
            case '\\':
                g_string_append(out, "\\\\");
                break;
            case '\n':
                g_string_append(out, "\\n");
                break;
            case '\r':
                g_string_append(out, "\\r");
                break;
            case '\t':
                g_string_append(out, "\\t");
                break;
            default:
                if (*c < 0x20)
                    g_string_append_printf(out, "\\u%04x", *c);
                else if (*c == 0xE2 && c[1] == 0x80 && (c[2] == 0xA8 || c[2] == 0xA9)) {
                    // U+2028 and U+2029 end lines in older script engines.
                    g_string_append_printf(out, "\\u%04x", c[2] == 0xA8 ? 0x2028 : 0x2029);
                    // The loop's own step skips the third byte of the sequence. The tests above
                    // stop at the first mismatch, so a text cut short after 0xE2 is never read
                    // past its terminator.
                    c += 2;
                } else
                    g_string_append_c(out, (char)*c);
        }
    }
    g_string_append_c(out, '"');
    // FALSE frees only the GString wrapper and hands its character buffer to the caller.
    return g_string_free(out, FALSE);
}

// Copies a text argument into a bounded buffer with the interop bounds.
static int WebKitBridge_Bounded(const char *value, char *out, int32_t size) {
    size_t length = strlen(value);
    // The longest accepted text is size - 2 bytes: with a 320-byte buffer, 318 pass and 319 are
    // refused. A text that is too long is refused whole, never truncated.
    if (length + 1 >= (size_t)size) {
        Debug_Printf("Parameter exceeds maximum string length (%d >= %d)\n", (int)(length + 1),
                     (int)size);
        return 0;
    }
    memcpy(out, value, length + 1);
    return 1;
}

// Writes the digest of the text as lowercase hex. The hash runs over the UTF-16 units and not the
// UTF-8 bytes, so "é" is hashed as one 16-bit unit though it arrives as two bytes. On failure out
// is left as an empty string.
int WebKitBridge_Hash(const char *algorithm, const char *text, size_t length, char *out,
                      int32_t size) {
    out[0] = 0;
    const HashInterface *hi = NULL;
    if (!Hash_GetInterfaceByName(algorithm, &hi) || hi == NULL) {
        Debug_Printf("Invalid argument format\n");
        return 0;
    }
    // Page input never ends the host: a text beyond 32-bit lengths is refused.
    if (length > (size_t)INT32_MAX) {
        Debug_Printf("Invalid argument format\n");
        return 0;
    }
    glong count = 0;
    gunichar2 *units = g_utf8_to_utf16(text, (glong)length, NULL, &count, NULL);
    // NULL means the text was not valid UTF-8. count is in 16-bit units without the terminator;
    // g_free accepts NULL, so both failures share this path.
    if (units == NULL || count > (glong)INT32_MAX) {
        g_free(units);
        Debug_Printf("Invalid argument format\n");
        return 0;
    }
    uint8_t digest[HASH_MAXDIGESTSIZE];
    int ok = Hash_ComputeStringUtf16(hi, (const uint16_t *)units, (int32_t)count, digest);
    g_free(units);
    if (!ok)
        return 0;
    int32_t digestSize = (int32_t)hi->DigestSize;
    // Two hex digits a byte plus the terminator: a 32-byte digest needs 65 bytes.
    if (size < digestSize * 2 + 1)
        return 0;
    // Each step writes two digits and a terminator, which the next step overwrites; the last one
    // ends the string.
    for (int32_t i = 0; i < digestSize; i++) snprintf(out + i * 2, 3, "%02x", digest[i]);
    return 1;
}

// The answers ---------------------------------------------------------------------

typedef struct WebKitBridgeCall {
    // Method and Args are borrowed from the parsed URI and the query table in
    // WebKitBridge_OnRequest, so both must stay alive until the answer is built.
    const char *Method;
    const char *Args[2];  // NULL when absent
    int32_t IsString[2];
    WebBrowser *Browser;
} WebKitBridgeCall;

// Fills value (a JSON text) for one call; 0 gives null.
static int WebKitBridge_Answer(const WebKitBridgeCall *call, GString *value) {
    const char *method = call->Method;
    char id[INTEROP_INSTANCEIDSIZE];
    // Every method needs a string as its first argument, so this is checked once, before the
    // method name is looked at. Numbers and objects arrive as text but without the "s" type mark,
    // and are refused here.
    if (call->Args[0] == NULL || !call->IsString[0]) {
        Debug_Printf(call->Args[0] == NULL ? "Param outside of range\n"
                                           : "argument not a string\n");
        return 0;
    }
    if (strcmp(method, "invoke") == 0) {
        if (!WebKitBridge_Bounded(call->Args[0], id, sizeof(id)))
            return 0;
        if (call->Args[1] == NULL || !call->IsString[1]) {
            Debug_Printf("Param outside of range\n");
            return 0;
        }
        // The reply's size isn't known beforehand, hence the growing stream. It is deleted on
        // success and on failure alike.
        MemoryStream *reply = NULL;
        MemoryStream_Create(&reply);
        MemoryStream_SetAutoGrow(reply);
        int ok = Interop_Invoke(id, call->Args[1], reply);
        if (ok) {
            uint8_t *bytes = NULL;
            int32_t length = MemoryStream_GetLength(reply);
            MemoryStream_LockBuffer(reply, &bytes);
            // The stream's bytes carry no terminator of their own, so they are copied into a
            // terminated text. A zero byte within the reply would end the text there.
            char *text = g_strndup((const char *)bytes, (gsize)length);
            MemoryStream_UnlockBuffer(reply, &bytes);
            char *json = WebKitBridge_JsonString(text);
            g_string_append(value, json);
            g_free(json);
            g_free(text);
        }
        MemoryStream_Delete(&reply);
        return ok;
    }
    if (strcmp(method, "createInstance") == 0) {
        char name[WEBKITBRIDGE_NAMESIZE];
        if (!WebKitBridge_Bounded(call->Args[0], name, sizeof(name)))
            return 0;
        // The id is optional: if it is absent or not a string, an empty one is passed on. A string
        // that is too long fails the call.
        id[0] = 0;
        if (call->Args[1] != NULL && call->IsString[1] &&
            !WebKitBridge_Bounded(call->Args[1], id, sizeof(id)))
            return 0;
        // The new instance is tied to the skin window of the browser that made the request; the
        // page can't name another one.
        void *skinWindow = call->Browser->SkinWindow;
        if (!Interop_NewInstance(name, id, 0, skinWindow, skinWindow))
            return 0;
        // The page receives what the id buffer holds after the call, not the argument it sent.
        char *json = WebKitBridge_JsonString(id);
        g_string_append(value, json);
        g_free(json);
        return 1;
    }
    if (strcmp(method, "hasInstance") == 0) {
        if (!WebKitBridge_Bounded(call->Args[0], id, sizeof(id)))
            return 0;
        g_string_append(value, Interop_HasInstance(id) > 0 ? "true" : "false");
        return 1;
    }
    if (strcmp(method, "releaseInstance") == 0) {
        if (!WebKitBridge_Bounded(call->Args[0], id, sizeof(id)))
            return 0;
        Interop_ReleaseInstance(id);
        return 0;  // null either way
    }
    if (strcmp(method, "hash") == 0) {
        char name[WEBKITBRIDGE_NAMESIZE];
        if (!WebKitBridge_Bounded(call->Args[0], name, sizeof(name)))
            return 0;
        if (call->Args[1] == NULL || !call->IsString[1]) {
            Debug_Printf("Invalid argument format\n");
            return 0;
        }
        // Sized for the largest digest, so the size check in WebKitBridge_Hash passes for every
        // supported algorithm.
        char digest[HASH_MAXDIGESTSIZE * 2 + 1];
        if (!WebKitBridge_Hash(name, call->Args[1], strlen(call->Args[1]), digest, sizeof(digest)))
            return 0;
        // Hex digits need no escaping, so the quotes are added directly.
        g_string_append_printf(value, "\"%s\"", digest);
        return 1;
    }
    Debug_Printf("Unknown bridge method (%s)\n", method);
    return 0;
}

static void WebKitBridge_Finish(WebKitURISchemeRequest *request, int32_t status, const char *body,
                                const char *origin) {
    gsize length = strlen(body);
    // The stream gets its own copy and frees it with g_free, because the caller releases body as
    // soon as this returns.
    GInputStream *stream =
        g_memory_input_stream_new_from_data(g_strdup(body), (gssize)length, g_free);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)length);
    webkit_uri_scheme_response_set_status(response, (guint)status, NULL);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Two calls with the same arguments have the same URL; without this a cached answer could
    // stand in for the second one.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (origin != NULL && origin[0] != 0)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The origin a request came from: its Origin header, else its Referer's.
static int WebKitBridge_RequestOrigin(WebKitURISchemeRequest *request, char *out, int32_t size) {
    out[0] = 0;
    SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
    const char *origin = headers != NULL ? soup_message_headers_get_one(headers, "Origin") : NULL;
    if (origin != NULL && origin[0] != 0 && strcmp(origin, "null") != 0)
        return WebKitBridge_GetOrigin(origin, out, size);
    const char *referer = headers != NULL ? soup_message_headers_get_one(headers, "Referer") : NULL;
    if (referer != NULL && referer[0] != 0)
        return WebKitBridge_GetOrigin(referer, out, size);
    if (origin != NULL && strcmp(origin, "null") == 0)
        snprintf(out, (size_t)size, "null");
    return out[0] != 0;
}

static void WebKitBridge_OnRequest(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    WebKitWebView *view = webkit_uri_scheme_request_get_web_view(request);
    // The scheme handler is registered for the whole context with no data, so the browser is found
    // through the view that sent the request.
    WebBrowser *browser =
        view != NULL ? (WebBrowser *)g_object_get_data(G_OBJECT(view), "host-browser") : NULL;
    const char *uri = webkit_uri_scheme_request_get_uri(request);
    char origin[WEBKITBROWSER_URLSIZE], pageOrigin[WEBKITBROWSER_URLSIZE];
    // The result can be ignored: a failure leaves origin empty, which never equals a known page
    // origin.
    WebKitBridge_RequestOrigin(request, origin, sizeof(origin));
    int pageKnown =
        browser != NULL && WebKitBridge_GetOrigin(browser->PageUrl, pageOrigin, sizeof(pageOrigin));
    // A file page's requests carry the origin "null".
    if (pageKnown && strcmp(origin, "null") == 0 && strncmp(pageOrigin, "file://", 7) == 0)
        snprintf(origin, sizeof(origin), "%s", pageOrigin);
    // The generations must match because a commit raises Generation. A page registered at 1 is
    // refused once the next commit makes it 2, even if Registered is still set.
    if (browser == NULL || !browser->Registered ||
        browser->BridgeGeneration != browser->Generation || !pageKnown ||
        strcmp(origin, pageOrigin) != 0) {
        Debug_Printf("Bridge request refused (403) (%s) from (%s)\n", uri != NULL ? uri : "",
                     origin);
        WebKitBridge_Finish(request, 403, "{\"v\":null}", NULL);
        return;
    }
    WebKitBridgeCall call;
    memset(&call, 0, sizeof(call));
    call.Browser = browser;
    // The query stays encoded here so that an escaped "&" in an argument doesn't split it;
    // g_uri_parse_params decodes afterwards, so a0=x%26y gives "x&y".
    GUri *parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, NULL);
    GHashTable *fields = NULL;
    if (parsed != NULL && g_uri_get_query(parsed) != NULL)
        fields = g_uri_parse_params(g_uri_get_query(parsed), -1, "&", G_URI_PARAMS_NONE, NULL);
    const char *path = parsed != NULL ? g_uri_get_path(parsed) : "";
    // The path "/hash" becomes the method "hash".
    call.Method = path[0] == '/' ? path + 1 : path;
    static const char *const kArgs[2] = {"a0", "a1"};
    static const char *const kTypes[2] = {"t0", "t1"};
    for (int32_t i = 0; i < 2 && fields != NULL; i++) {
        call.Args[i] = (const char *)g_hash_table_lookup(fields, kArgs[i]);
        const char *type = (const char *)g_hash_table_lookup(fields, kTypes[i]);
        call.IsString[i] = type != NULL && strcmp(type, "s") == 0;
    }
    GString *body = g_string_new("{\"v\":");
    GString *value = g_string_new(NULL);
    // A failed method still answers status 200, with null as its value; only a refused request
    // gets 403.
    if (WebKitBridge_Answer(&call, value))
        g_string_append(body, value->str);
    else
        g_string_append(body, "null");
    g_string_append_c(body, '}');
    WebKitBridge_Finish(request, 200, body->str, origin);
    g_string_free(value, TRUE);
    g_string_free(body, TRUE);
    if (fields != NULL)
        g_hash_table_unref(fields);
    if (parsed != NULL)
        g_uri_unref(parsed);
}

int WebKitBridge_GetOrigin(const char *url, char *out, int32_t size) {
    out[0] = 0;
    GUri *uri = g_uri_parse(url, G_URI_FLAGS_NONE, NULL);
    if (uri == NULL)
        return 0;
    const char *scheme = g_uri_get_scheme(uri);
    const char *host = g_uri_get_host(uri);
    if (scheme != NULL && g_ascii_strcasecmp(scheme, "file") == 0)
        snprintf(out, (size_t)size, "file://");
    else if (scheme != NULL && host != NULL) {
        int port = g_uri_get_port(uri);
        if (port < 0)
            port = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
        snprintf(out, (size_t)size, "%s://%s:%d", scheme, host, port);
    }
    g_uri_unref(uri);
    for (char *c = out; *c != 0; c++) *c = g_ascii_tolower(*c);
    return out[0] != 0;
}

int WebKitBridge_Init(WebKitWebContext *context) {
    webkit_web_context_register_uri_scheme(context, WEBKITBROWSER_SCHEME, WebKitBridge_OnRequest,
                                           NULL, NULL);
    return 1;
}

int WebKitBridge_AddUserScript(WebKitWebView *view) {
    WebKitUserContentManager *manager = webkit_web_view_get_user_content_manager(view);
    // Injected at document start so that the object exists before the page's own scripts run.
    WebKitUserScript *script =
        webkit_user_script_new(BridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    // The content manager holds its own reference, so this one is released.
    webkit_user_script_unref(script);
    return 1;
}

// Call it once per committed page and before that page registers, or the registration is stale at
// once.
int WebKitBridge_Committed(WebBrowser *browser) {
    browser->Generation++;
    return 1;
}

int WebKitBridge_CutUrl(const char *url, char *out, int32_t size) {
    snprintf(out, (size_t)size, "%s", url);
    char *cut = strchr(out, '#');
    if (cut != NULL)
        *cut = 0;
    cut = strchr(out, '?');
    if (cut != NULL)
        *cut = 0;
    return 1;
}

int WebKitBridge_Register(WebBrowser *browser, const char *url) {
    if (url == NULL) {
        Debug_Printf("Skipping registration on (%s)\n", "null");
        return 0;
    }
    // Both sides cut, so a skin page navigated to with a query opens too.
    char cut[WEBKITBROWSER_URLSIZE], navigated[WEBKITBROWSER_URLSIZE];
    WebKitBridge_CutUrl(url, cut, sizeof(cut));
    WebKitBridge_CutUrl(browser->Url, navigated, sizeof(navigated));
    // Only the page the host itself navigated to may register; letter case is ignored.
    if (g_ascii_strcasecmp(cut, navigated) != 0) {
        Debug_Printf("Skipping registration on (%s)\n", url);
        return 0;
    }
    // The first registration stands: a repeated call answers 1 but changes neither PageUrl nor
    // BridgeGeneration.
    if (!browser->Registered) {
        snprintf(browser->PageUrl, sizeof(browser->PageUrl), "%s", cut);
        browser->BridgeGeneration = browser->Generation;
        browser->Registered = 1;
    }
    return 1;
}

int WebKitBridge_DispatchEvent(WebBrowser *browser, const char *target, const char *payload) {
    if (browser->Container == NULL)
        return 0;
    // A JSON text is also a valid script literal, so quotes or line ends in target and payload
    // can't break out of the call built below.
    char *targetJson = WebKitBridge_JsonString(target);
    char *payloadJson = WebKitBridge_JsonString(payload);
    char *script = g_strdup_printf(
        "if(typeof DispatchInteropCallback==='function')DispatchInteropCallback(%s,%s);",
        targetJson, payloadJson);
    // Handed over, never waited for: the page may be busy calling us.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(browser->Container->View), script, -1, NULL,
                                        NULL, NULL, NULL, NULL);
    g_free(script);
    g_free(targetJson);
    g_free(payloadJson);
    // Means the script was handed over, not that the page had a callback or ran it.
    return 1;
}

int WebKitBridge_Forget(WebBrowser *browser) {
    (void)browser;
    return 1;
}
