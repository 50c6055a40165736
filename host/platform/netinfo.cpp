// netinfo.cpp - the portable half of the proxy settings: the environment's
// *_proxy variables in the system's list form, laid over the desktop's and
// then the stored settings, the per-protocol lookup, the bypass list, a
// proxy script's answer, and the networking layer's lookup hook.
#include "platform/netinfo.h"

#include <stdlib.h>
#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/platform.h"
#include "platform/registry.h"

// --- The environment ------------------------------------------------------------

// A *_proxy variable: the lower-case name decides when it is set at all
// (set empty, it removes the upper-case one), as other tools read them.
static const char *NetInfo_GetProxyVariable(const char *lower, const char *upper) {
    // Only a NULL from getenv falls through to the upper-case name; an empty lower-case value is
    // kept here and turned into NULL by the return below.
    const char *value = getenv(lower);
    if (value == NULL)
        value = getenv(upper);
    return value != NULL && value[0] != 0 ? value : NULL;
}

// "scheme://host:port/" -> "host:port"; the scheme's name goes to scheme.
static void NetInfo_StripProxyUrl(const char *value, char *out, int32_t capacity, char *scheme,
                                  int32_t schemeCapacity) {
    const char *start = strstr(value, "://");
    scheme[0] = 0;
    if (start != NULL) {
        int32_t length = (int32_t)(start - value);
        // The capacity of length + 1 ends the copy just before "://". A scheme too long for its
        // buffer stays empty, so the caller's "socks" test does not match it.
        if (length < schemeCapacity)
            String_Copy(scheme, value, length + 1);
        start += 3;
    } else {
        start = value;
    }
    String_Copy(out, start, capacity);
    String_TrimWhitespace(out);
    int32_t length = String_Length(out);
    // One final '/' goes, because the list form wants a bare "host:port"; any longer path stays in
    // the text.
    if (length > 0 && out[length - 1] == '/')
        out[length - 1] = 0;
}

// The list must already be a terminated text in a buffer of PLATFORM_PROXY_LIST_SIZE bytes, since
// that size is assumed here. The ';' goes in front of an entry only when one is there already:
// "http=a:1", then "http=a:1;https=b:2".
static void NetInfo_AppendEntry(char *list, const char *protocol, const char *proxy) {
    String_AppendPrint(list, PLATFORM_PROXY_LIST_SIZE, "%s%s=%s", list[0] ? ";" : "", protocol,
                       proxy);
}

// no_proxy: ',' separated names; ".example.com" means its sub-domains,
// written "*.example.com"; a bare name covers the name and its sub-domains.
static void NetInfo_ConvertBypass(const char *value, char *out) {
    // The output is emptied before value is read, so the two must not be the same buffer.
    // "localhost,.corp.example" becomes "localhost;*.localhost;*.corp.example".
    out[0] = 0;
    char item[PLATFORM_PROXY_LIST_SIZE];
    for (int32_t index = 0; String_GetField(value, ',', index, item, sizeof(item)); index++) {
        String_TrimWhitespace(item);
        // Empty items, as from ",," or a final comma, would otherwise become a "*." pattern.
        if (item[0] == 0)
            continue;
        const char *separator = out[0] ? ";" : "";
        if (item[0] == '.')
            String_AppendPrint(out, PLATFORM_PROXY_LIST_SIZE, "%s*%s", separator, item);
        else if (String_ContainsChar(item, '*'))
            String_AppendPrint(out, PLATFORM_PROXY_LIST_SIZE, "%s%s", separator, item);
        else
            String_AppendPrint(out, PLATFORM_PROXY_LIST_SIZE, "%s%s;*.%s", separator, item, item);
    }
}

// What the environment says; 1 when it names any proxy or bypass.
static int NetInfo_ReadEnvironment(PlatformProxySettings *settings) {
    // The order of the rows is the order of the entries in the server list.
    static const struct {
        const char *Protocol;
        const char *Lower;
        const char *Upper;
    } protocols[] = {
        {"http", "http_proxy", "HTTP_PROXY"},
        {"https", "https_proxy", "HTTPS_PROXY"},
        {"ftp", "ftp_proxy", "FTP_PROXY"},
    };
    // server must start empty because entries are appended to it; proxy and scheme are refilled
    // for each variable.
    char server[PLATFORM_PROXY_LIST_SIZE] = "", proxy[PLATFORM_PROXY_LIST_SIZE], scheme[32];
    int named = 0;
    for (const auto &protocol : protocols) {
        const char *value = NetInfo_GetProxyVariable(protocol.Lower, protocol.Upper);
        if (value == NULL)
            continue;
        NetInfo_StripProxyUrl(value, proxy, sizeof(proxy), scheme, sizeof(scheme));
        if (proxy[0] != 0) {
            NetInfo_AppendEntry(server, protocol.Protocol, proxy);
            // Set only when an entry was really written; it decides below whether all_proxy can
            // stand alone as a plain "host:port".
            named = 1;
        }
    }
    const char *all = NetInfo_GetProxyVariable("all_proxy", "ALL_PROXY");
    if (all != NULL) {
        NetInfo_StripProxyUrl(all, proxy, sizeof(proxy), scheme, sizeof(scheme));
        if (proxy[0] != 0 && String_StartsWithNoCase(scheme, "socks")) {
            NetInfo_AppendEntry(server, "socks", proxy);  // not an HTTP proxy
        } else if (proxy[0] != 0 && !named) {
            String_Copy(server, proxy, sizeof(server));
        } else if (proxy[0] != 0) {
            // The protocols without their own variable go through it.
            for (const auto &protocol : protocols)
                if (NetInfo_GetProxyVariable(protocol.Lower, protocol.Upper) == NULL)
                    NetInfo_AppendEntry(server, protocol.Protocol, proxy);
        }
    }
    const char *bypass = NetInfo_GetProxyVariable("no_proxy", "NO_PROXY");
    // settings already holds the desktop's or stored values. A proxy from the environment replaces
    // Server and drops the old Bypass, which belonged to the replaced proxy; the flags are only
    // added to, so a script URL or auto detection found earlier stays in force.
    if (server[0] != 0) {
        settings->Flags |= PLATFORM_PROXY_TYPE_PROXY;
        String_Copy(settings->Server, server, sizeof(settings->Server));
        settings->Bypass[0] = 0;
    }
    // This also runs without a proxy variable: no_proxy alone replaces the bypass list and leaves
    // the server found earlier.
    if (bypass != NULL)
        NetInfo_ConvertBypass(bypass, settings->Bypass);
    return server[0] != 0 || bypass != NULL;
}

// Answers 1 only for a text that is not empty; a value that cannot be read leaves out as "", so
// callers may use it either way.
static int NetInfo_GetText(PlatformRegistryKey *key, const char *name, char *out,
                           uint32_t capacity) {
    uint32_t size = 0;
    if (Platform_RegistryGetValue(key, REGISTRY_TYPE_SZ, name, out, capacity, &size))
        return out[0] != 0;
    out[0] = 0;
    return 0;
}

// A missing value, one of another size than a DWORD, and zero all read as off.
static int NetInfo_GetFlag(PlatformRegistryKey *key, const char *name) {
    uint32_t value = 0, size = 0;
    return Platform_RegistryGetValue(key, REGISTRY_TYPE_DWORD, name, &value, sizeof(value),
                                     &size) &&
           size == sizeof(value) && value != 0;
}

// The settings a user (or a program for them) stored.
static int NetInfo_ReadStored(PlatformProxySettings *settings) {
    // Fields and flags that the store does not name are left alone, so the caller has to pass
    // zeroed settings.
    PlatformRegistryKey *key = NULL;
    if (!Platform_RegistryOpenKey(&key, PLATFORM_REGISTRYVIEW_DEFAULT, PLATFORM_REGISTRYCLASS_USER,
                                  "Software\\ORB\\Proxy", PLATFORM_REGISTRYMODE_READ))
        return 0;
    // ProxyServer is read only when ProxyEnable is on, and the proxy flag needs both. The bypass
    // list is read only along with a usable server.
    if (NetInfo_GetFlag(key, "ProxyEnable") &&
        NetInfo_GetText(key, "ProxyServer", settings->Server, sizeof(settings->Server))) {
        settings->Flags |= PLATFORM_PROXY_TYPE_PROXY;
        NetInfo_GetText(key, "ProxyOverride", settings->Bypass, sizeof(settings->Bypass));
    } else {
        settings->Server[0] = 0;
    }
    // Detection and the script URL do not depend on ProxyEnable; they can be set with no fixed
    // proxy at all.
    if (NetInfo_GetFlag(key, "AutoDetect"))
        settings->Flags |= PLATFORM_PROXY_TYPE_AUTO_DETECT;
    if (NetInfo_GetText(key, "AutoConfigURL", settings->AutoConfigURL,
                        sizeof(settings->AutoConfigURL)))
        settings->Flags |= PLATFORM_PROXY_TYPE_AUTO_PROXY_URL;
    // Every path after the successful open reaches this close, so an early return added above
    // would leak the key.
    Platform_RegistryCloseKey(&key);
    return 1;
}

// The desktop's settings, when they name a proxy, a script or detection,
// stand in for the stored ones whole: the desktop chose how to connect.
static int NetInfo_ReadDesktop(PlatformProxySettings *settings) {
    // Filled in a local copy, so that when the desktop has nothing to say the stored settings in
    // *settings survive untouched.
    PlatformProxySettings desktop;
    if (!PlatformOS_ReadDesktopProxySettings(&desktop))
        return 0;
    // The conversion empties its output before reading its input, so it needs this second buffer
    // rather than working on desktop.Bypass in place.
    char bypass[PLATFORM_PROXY_LIST_SIZE];
    NetInfo_ConvertBypass(desktop.Bypass, bypass);
    String_Copy(desktop.Bypass, bypass, sizeof(desktop.Bypass));
    *settings = desktop;
    return 1;
}

// Nothing is cached: each query below runs this again and sees the current environment, desktop
// and store.
int Platform_ReadProxySettings(PlatformProxySettings *settings) {
    CLASS_CHECK_OUT(settings);
    // The layers add flags and may leave fields unwritten, so all of them must start at zero.
    memset(settings, 0, sizeof(*settings));
    // The order is the precedence, weakest first: the desktop overwrites the stored settings
    // whole, then the environment overlays single fields. The results are ignored because a silent
    // layer is normal.
    NetInfo_ReadStored(settings);
    NetInfo_ReadDesktop(settings);
    NetInfo_ReadEnvironment(settings);
    return 1;
}

// --- The settings' operations ----------------------------------------------------------

int Platform_ProxyIsAutoDetect(uint32_t *flag) {
    CLASS_CHECK_OUT(flag);
    *flag = 0;
    PlatformProxySettings settings;
    Platform_ReadProxySettings(&settings);
    if (!(settings.Flags & PLATFORM_PROXY_TYPE_AUTO_DETECT))
        return 0;
    Debug_Printf("Internet proxy is currently set to auto detect\n");
    *flag = 1;
    return 1;
}

int Platform_ProxyGetAutoConfigURL(char *out) {
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    PlatformProxySettings settings;
    Platform_ReadProxySettings(&settings);
    // out must hold PLATFORM_PROXY_CONFIG_URL_SIZE bytes, as no capacity is passed in. Without the
    // flag it stays empty and the answer is 0.
    if (settings.Flags & PLATFORM_PROXY_TYPE_AUTO_PROXY_URL)
        String_Copy(out, settings.AutoConfigURL, PLATFORM_PROXY_CONFIG_URL_SIZE);
    return out[0] != 0;
}

int Platform_ProxyGetAutoConfigURLFromDHCP(const char *adapterName, char *out) {
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    if (PlatformOS_GetDhcpWpadUrl(adapterName, out, PLATFORM_PROXY_DHCP_URL_SIZE)) {
        // The adapter name may be NULL, which "%s" must not be given, so the log shows an empty
        // name instead.
        Debug_Printf("DHCP proxy discovery (%s): %s\n", adapterName != NULL ? adapterName : "",
                     out);
        return 1;
    }
    Debug_Printf(
        "No DHCP proxy discovery here (%s): NetworkManager is not running or its DHCP "
        "lease has no WPAD option\n",
        adapterName != NULL ? adapterName : "");
    return 0;
}

int Platform_ProxyGetByProtocol(const char *protocol, char *out, int32_t maxURL) {
    // Checked before anything is written, because even the empty answer needs one byte in out.
    CORE_CHECK(maxURL > 0, "Assertion failed (MaxURL > 0)\n%s: MaxURL must be greater than zero\n",
               "Platform_ProxyGetByProtocol");
    CLASS_CHECK_POINTER(protocol);
    CLASS_CHECK_OUT(out);
    out[0] = 0;
    PlatformProxySettings settings;
    Platform_ReadProxySettings(&settings);
    // A script URL or auto detection alone does not count here; only a fixed proxy gives an
    // answer.
    if (!(settings.Flags & PLATFORM_PROXY_TYPE_PROXY) || settings.Server[0] == 0)
        return 0;
    char key[120];
    String_Print(key, sizeof(key), "%s=", protocol);
    // An entry counts where an entry starts: "xhttp=" is not "http=".
    const char *found = NULL;
    for (const char *cursor = settings.Server; String_FindNoCase(cursor, key, &found);
         cursor = found + 1) {
        if (found == settings.Server || found[-1] == ';' || found[-1] == ' ')
            break;
        found = NULL;
    }
    if (found != NULL) {
        // The copy runs to the end of the list and is then cut at the next ';': for "http",
        // "http=a:1;https=b:2" gives "a:1".
        String_Copy(out, found + String_Length(key), maxURL);
        char *end = strchr(out, ';');
        if (end != NULL)
            *end = 0;
    } else {
        // No entry for this protocol: a plain "h:8080" serves every protocol, while a '=' marks a
        // per-protocol list that says nothing about this one.
        String_Copy(out, settings.Server, maxURL);
        if (String_ContainsChar(out, '='))
            out[0] = 0;  // a per-protocol list without this protocol
    }
    String_TrimWhitespace(out);
    return out[0] != 0;
}

int Platform_ProxyGetBypass(char *out, uint32_t capacity) {
    CLASS_CHECK_OUT(out);
    // With no room even for the terminator, out must not be touched.
    if (capacity == 0)
        return 0;
    out[0] = 0;
    PlatformProxySettings settings;
    Platform_ReadProxySettings(&settings);
    // A bypass list means something only beside a fixed proxy; with no_proxy set but no proxy, the
    // answer is 0 and an empty text.
    if (settings.Flags & PLATFORM_PROXY_TYPE_PROXY)
        String_Copy(out, settings.Bypass, (int32_t)capacity);
    return out[0] != 0;
}

// --- Proxy scripts -------------------------------------------------------------------------

int Platform_ProxyGetForURLWithScript(const char *script, uint32_t scriptLength, const char *url,
                                      char *out, int32_t maxProxyURL) {
    // The flag is dropped here, so this caller cannot tell DIRECT from a failure.
    uint32_t answered = 0;
    return Platform_ProxyEvaluateScript(script, scriptLength, url, out, maxProxyURL, &answered);
}

int Platform_ProxyEvaluateScript(const char *script, uint32_t scriptLength, const char *url,
                                 char *out, int32_t maxProxyURL, uint32_t *answered) {
    CLASS_CHECK_POINTER(url);
    CLASS_CHECK_OUT(out);
    CLASS_CHECK_OUT(answered);
    CORE_CHECK(maxProxyURL > 0,
               "Assertion failed (MaxProxyURL > 0)\n%s: MaxProxyURL must be greater than zero\n",
               "Platform_ProxyGetForURLWithScript");
    // Both outputs are reset before the first early return, so each failure below reads as 0 with
    // *answered 0.
    out[0] = 0;
    *answered = 0;
    if (script == NULL || scriptLength == 0)
        return 0;
    if (scriptLength > PLATFORM_PROXY_SCRIPT_MAX) {
        Debug_Printf("Proxy script refused: %u bytes, at most %u\n", (unsigned)scriptLength,
                     (unsigned)PLATFORM_PROXY_SCRIPT_MAX);
        return 0;
    }
    char host[320];
    // The script's function takes the host as its own argument, so it is cut from the URL first.
    Url_GetHost(url, host, sizeof(host));
    char proxy[320];
    if (!PlatformOS_RunProxyScript(script, scriptLength, url, host, proxy, sizeof(proxy)))
        return 0;
    String_TrimWhitespace(proxy);
    // The whole answer has to be DIRECT. The result is 0 as for a failure, and *answered tells the
    // two apart.
    if (String_EqualsNoCase(proxy, "DIRECT")) {
        *answered = 1;
        return 0;
    }
    if (!String_StartsWithNoCase(proxy, "PROXY"))
        return 0;
    String_RemoveStart(proxy, 5);
    char *end = strchr(proxy, ';');
    if (end != NULL)
        *end = 0;
    String_TrimWhitespace(proxy);
    // "PROXY" with no host behind it counts as a failure, not as an answer.
    if (proxy[0] == 0)
        return 0;
    String_Print(out, maxProxyURL, "http://%s/", proxy);
    *answered = 1;
    return 1;
}

// --- The networking layer's hook --------------------------------------------------------

static PlatformProxyLookup ProxyLookup;

int Platform_ProxySetResolver(PlatformProxyLookup lookup) {
    // A plain store without a lock, hence the rule to install it during start-up. NULL puts the
    // default answer back.
    ProxyLookup = lookup;
    return 1;
}

int Platform_ProxyGetForURL(const char *url, char *out, void *context, uint32_t *done) {
    CLASS_CHECK_OUT(done);
    *done = 0;
    // The capacity is fixed at 512, so out must have that many bytes whenever a lookup is
    // installed. *done is 0 on entry to the lookup, which has to set it itself.
    if (ProxyLookup != NULL)
        return ProxyLookup(url, out, 512, context, done);
    *done = 1;
    return 1;
}
