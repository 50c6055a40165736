// netinfo-linux.cpp - the machine's network as Linux describes it: name
// servers from resolv.conf, adapters from getifaddrs and /sys/class/net,
// default gateways from /proc/net/route, DHCP from networkd's leases, the
// WPAD URL of DHCP from NetworkManager (nmcli), the desktop's proxy settings
// (GNOME's through GIO, loaded when there, and KDE's kioslaverc), and TCP
// connection owners from /proc/net/tcp{,6} and the processes' fds.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "core/text.h"
#include "linux/platform-linux.h"
#include "platform/dialog.h"
#include "platform/netinfo.h"

// --- Name servers --------------------------------------------------------------------

// A system file (under the system root) opened for reading; NULL when it
// cannot be.
static FILE *NetInfo_OpenSystemFile(const char *path) {
    char full[PATH_MAX];
    if (!PlatformLinux_SystemPath(path, full, sizeof(full)))
        return NULL;
    return fopen(full, "re");
}

// The IPv4 "nameserver" lines of a resolv.conf, at most two. 1 when read.
static int NetInfo_ReadNameServers(const char *path, uint32_t servers[2], int32_t *count) {
    *count = 0;
    FILE *file = NetInfo_OpenSystemFile(path);
    if (file == NULL)
        return 0;
    char line[512];
    while (*count < 2 && fgets(line, sizeof(line), file) != NULL) {
        char address[64];
        struct in_addr parsed;
        if (sscanf(line, " nameserver %63s", address) == 1 && inet_pton(AF_INET, address, &parsed))
            servers[(*count)++] = parsed.s_addr;
    }
    fclose(file);
    return 1;
}

int Platform_GetDnsServers(uint32_t *first, uint32_t *second) {
    CLASS_CHECK_OUT(first);
    CLASS_CHECK_OUT(second);
    *first = *second = 0;
    uint32_t servers[2] = {0, 0};
    int32_t count = 0;
    if (!NetInfo_ReadNameServers("/etc/resolv.conf", servers, &count))
        return 0;
    // systemd-resolved's stub stands for the servers it forwards to.
    if (count > 0 && servers[0] == htonl(0x7f000035)) {
        uint32_t upstream[2] = {0, 0};
        int32_t upstreamCount = 0;
        if (NetInfo_ReadNameServers("/run/systemd/resolve/resolv.conf", upstream, &upstreamCount) &&
            upstreamCount > 0) {
            memcpy(servers, upstream, sizeof(servers));
            count = upstreamCount;
        }
    }
    *first = count > 0 ? servers[0] : 0;
    *second = count > 1 ? servers[1] : 0;
    return 1;
}

int Platform_GetDnsDomain(char *out, uint32_t capacity) {
    CLASS_CHECK_OUT(out);
    if (capacity == 0)
        return 0;
    out[0] = 0;
    FILE *file = NetInfo_OpenSystemFile("/etc/resolv.conf");
    if (file == NULL)
        return 0;
    char line[1024], domain[256] = "", search[256] = "";
    while (fgets(line, sizeof(line), file) != NULL) {
        char word[256];
        if (sscanf(line, " domain %255s", word) == 1)
            String_Copy(domain, word, sizeof(domain));
        else if (sscanf(line, " search %255s", word) == 1)
            String_Copy(search, word, sizeof(search));
    }
    fclose(file);
    String_Copy(out, domain[0] != 0 ? domain : search, (int32_t)capacity);
    int32_t length = String_Length(out);
    if (length > 0 && out[length - 1] == '.')
        out[length - 1] = 0;
    String_ToLower(out);
    return out[0] != 0;
}

// --- Adapters ---------------------------------------------------------------------------

#define NETINFO_MAX_ADAPTERS 256

typedef struct NetInfoInterface {
    uint32_t Index;
    char Name[IF_NAMESIZE + 1];
    uint32_t Address;  // the first IPv4 address
    uint32_t Mask;
    int HasAddress;
    uint8_t Mac[6];
} NetInfoInterface;

static int NetInfo_CompareIndex(const void *a, const void *b) {
    uint32_t left = ((const NetInfoInterface *)a)->Index;
    uint32_t right = ((const NetInfoInterface *)b)->Index;
    return left < right ? -1 : left > right;
}

static NetInfoInterface *NetInfo_FindInterface(NetInfoInterface *list, int32_t count,
                                               const char *name) {
    for (int32_t i = 0; i < count; i++)
        if (strcmp(list[i].Name, name) == 0)
            return &list[i];
    return NULL;
}

// Every interface with its first IPv4 address and its MAC address, by
// interface index. list holds NETINFO_MAX_ADAPTERS entries.
static int NetInfo_ListInterfaces(NetInfoInterface *list, int32_t *count) {
    *count = 0;
    struct if_nameindex *names = if_nameindex();
    if (names == NULL) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        Debug_Printf("Unable to get adapter info (%d / %d:%d)\n", (int)Platform_GetLastError(), 0,
                     0);
        return 0;
    }
    for (struct if_nameindex *name = names;
         name->if_index != 0 && name->if_name != NULL && *count < NETINFO_MAX_ADAPTERS; name++) {
        NetInfoInterface *entry = &list[(*count)++];
        memset(entry, 0, sizeof(*entry));
        entry->Index = name->if_index;
        String_Copy(entry->Name, name->if_name, sizeof(entry->Name));
    }
    if_freenameindex(names);
    struct ifaddrs *addresses = NULL;
    if (getifaddrs(&addresses) == 0) {
        for (struct ifaddrs *item = addresses; item != NULL; item = item->ifa_next) {
            NetInfoInterface *entry =
                item->ifa_name != NULL ? NetInfo_FindInterface(list, *count, item->ifa_name) : NULL;
            if (entry == NULL || item->ifa_addr == NULL)
                continue;
            if (item->ifa_addr->sa_family == AF_INET && !entry->HasAddress) {
                entry->Address = ((const struct sockaddr_in *)item->ifa_addr)->sin_addr.s_addr;
                if (item->ifa_netmask != NULL)
                    entry->Mask = ((const struct sockaddr_in *)item->ifa_netmask)->sin_addr.s_addr;
                entry->HasAddress = 1;
            } else if (item->ifa_addr->sa_family == AF_PACKET) {
                const struct sockaddr_ll *link = (const struct sockaddr_ll *)item->ifa_addr;
                memcpy(entry->Mac, link->sll_addr, link->sll_halen < 6 ? link->sll_halen : 6);
            }
        }
        freeifaddrs(addresses);
    }
    qsort(list, (size_t)*count, sizeof(NetInfoInterface), NetInfo_CompareIndex);
    return 1;
}

// A number file of /sys/class/net/<name>/; -1 when unreadable.
static long NetInfo_ReadInterfaceNumber(const char *name, const char *file) {
    char path[PATH_MAX], value[64];
    snprintf(path, sizeof(path), "/sys/class/net/%s/%s", name, file);
    if (!PlatformLinux_ReadSystemFile(path, value, sizeof(value)) || value[0] == 0)
        return -1;
    return strtol(value, NULL, 10);
}

// The interface's default route's gateway (network order); 0 when none.
static uint32_t NetInfo_ReadGateway(const char *name) {
    FILE *file = NetInfo_OpenSystemFile("/proc/net/route");
    if (file == NULL)
        return 0;
    char line[512];
    uint32_t gateway = 0;
    while (gateway == 0 && fgets(line, sizeof(line), file) != NULL) {
        char iface[64];
        unsigned destination = 0, via = 0, flags = 0;
        // The kernel prints the addresses' bytes as they lie in memory.
        if (sscanf(line, "%63s %x %x %x", iface, &destination, &via, &flags) == 4 &&
            strcmp(iface, name) == 0 && destination == 0 && (flags & 0x2u) != 0)
            gateway = via;
    }
    fclose(file);
    return gateway;
}

static int NetInfo_IsZeroMac(const uint8_t mac[6]) {
    for (int i = 0; i < 6; i++)
        if (mac[i] != 0)
            return 0;
    return 1;
}

int Platform_GetNetworkAdapter(int32_t index, PlatformNetworkAdapter *adapter) {
    CLASS_CHECK_OUT(adapter);
    memset(adapter, 0, sizeof(*adapter));
    NetInfoInterface list[NETINFO_MAX_ADAPTERS];
    int32_t count = 0;
    int found = 0;
    if (NetInfo_ListInterfaces(list, &count) && index >= 0 && index < count) {
        uint32_t lowest = 0;
        for (int32_t i = 0; i < count; i++)
            if (list[i].HasAddress && list[i].Address != 0 && !NetInfo_IsZeroMac(list[i].Mac) &&
                (lowest == 0 || list[i].Index < lowest))
                lowest = list[i].Index;
        const NetInfoInterface *entry = &list[index];
        String_Copy(adapter->Name, entry->Name, sizeof(adapter->Name));
        String_Copy(adapter->Description, entry->Name, sizeof(adapter->Description));
        memcpy(adapter->MacAddress, entry->Mac, 6);
        adapter->Address = entry->Address;
        String_PrintIPv4(&adapter->Address, adapter->AddressText);
        adapter->Gateway = NetInfo_ReadGateway(entry->Name);
        String_PrintIPv4(&adapter->Gateway, adapter->GatewayText);
        // The mask text keeps the system's quirk: a final ".255" reads ".0".
        String_PrintIPv4(&entry->Mask, adapter->MaskText);
        if (String_EndsWith(adapter->MaskText, ".255"))
            String_Copy(adapter->MaskText + String_Length(adapter->MaskText) - 4, ".0", 3);
        String_ParseIPv4(adapter->MaskText, &adapter->Mask, NULL);
        long type = NetInfo_ReadInterfaceNumber(entry->Name, "type");
        adapter->Loopback = type == 772;          // ARPHRD_LOOPBACK
        adapter->EthernetOrWireless = type == 1;  // ARPHRD_ETHER, wireless too
        long carrier = NetInfo_ReadInterfaceNumber(entry->Name, "carrier");
        adapter->Connected = carrier >= 0 ? carrier == 1 : (adapter->Gateway & 0xffu) != 0;
        char lease[64], full[PATH_MAX];
        snprintf(lease, sizeof(lease), "/run/systemd/netif/leases/%u", (unsigned)entry->Index);
        adapter->DhcpEnabled =
            PlatformLinux_SystemPath(lease, full, sizeof(full)) && access(full, F_OK) == 0;
        adapter->Primary = lowest != 0 && entry->Index == lowest;
        found = 1;
    }
    return found;
}

// --- The desktop's proxy settings ----------------------------------------------------

static void NetInfo_AppendServer(PlatformProxySettings *settings, const char *protocol,
                                 const char *host, long port) {
    if (host[0] == 0 || port <= 0 || port > 65535)
        return;
    String_AppendPrint(settings->Server, sizeof(settings->Server), "%s%s=%s:%ld",
                       settings->Server[0] ? ";" : "", protocol, host, port);
}

static void NetInfo_AppendBypass(PlatformProxySettings *settings, const char *entry) {
    if (entry[0] != 0)
        String_AppendPrint(settings->Bypass, sizeof(settings->Bypass), "%s%s",
                           settings->Bypass[0] ? "," : "", entry);
}

// GNOME keeps them in GSettings. GIO is loaded when the process first asks
// and kept: the host does not depend on it, and a machine without it (or
// without the schema) simply has no GNOME settings.
typedef struct NetInfoGio {
    void *(*SchemaSourceGetDefault)(void);
    void *(*SchemaSourceLookup)(void *source, const char *id, int recursive);
    void (*SchemaUnref)(void *schema);
    int (*SchemaHasKey)(void *schema, const char *key);
    const char *(*SchemaGetPath)(void *schema);
    void *(*SettingsNewFull)(void *schema, void *backend, const char *path);
    char *(*GetString)(void *settings, const char *key);
    int (*GetInt)(void *settings, const char *key);
    char **(*GetStrv)(void *settings, const char *key);
    void (*Free)(void *memory);
    void (*StrFreev)(char **list);
    void (*ObjectUnref)(void *object);
} NetInfoGio;

static NetInfoGio NetInfoGioTable;
static int NetInfoGioLoaded = 0;
static pthread_once_t NetInfoGioOnce = PTHREAD_ONCE_INIT;

static void NetInfo_LoadGio(void) {
    void *library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        return;
    // The symbols of its own libraries (glib, gobject) are found through it.
    struct {
        const char *Name;
        void **Slot;
    } symbols[] = {
        {"g_settings_schema_source_get_default", (void **)&NetInfoGioTable.SchemaSourceGetDefault},
        {"g_settings_schema_source_lookup", (void **)&NetInfoGioTable.SchemaSourceLookup},
        {"g_settings_schema_unref", (void **)&NetInfoGioTable.SchemaUnref},
        {"g_settings_schema_has_key", (void **)&NetInfoGioTable.SchemaHasKey},
        {"g_settings_schema_get_path", (void **)&NetInfoGioTable.SchemaGetPath},
        {"g_settings_new_full", (void **)&NetInfoGioTable.SettingsNewFull},
        {"g_settings_get_string", (void **)&NetInfoGioTable.GetString},
        {"g_settings_get_int", (void **)&NetInfoGioTable.GetInt},
        {"g_settings_get_strv", (void **)&NetInfoGioTable.GetStrv},
        {"g_free", (void **)&NetInfoGioTable.Free},
        {"g_strfreev", (void **)&NetInfoGioTable.StrFreev},
        {"g_object_unref", (void **)&NetInfoGioTable.ObjectUnref},
    };
    for (const auto &symbol : symbols) {
        *symbol.Slot = dlsym(library, symbol.Name);
        if (*symbol.Slot == NULL) {
            Debug_Printf("GIO without %s: no GNOME proxy settings\n", symbol.Name);
            return;  // kept loaded: unloading GLib is not safe
        }
    }
    NetInfoGioLoaded = 1;
}

// A GSettings of an installed schema with a fixed path; NULL otherwise
// (GIO ends the process when asked for a schema it does not have).
static void *NetInfo_OpenGSettings(const char *id, void **schemaOut) {
    const NetInfoGio *gio = &NetInfoGioTable;
    *schemaOut = NULL;
    void *source = gio->SchemaSourceGetDefault();
    void *schema = source != NULL ? gio->SchemaSourceLookup(source, id, 1) : NULL;
    if (schema == NULL)
        return NULL;
    if (gio->SchemaGetPath(schema) == NULL) {
        gio->SchemaUnref(schema);
        return NULL;
    }
    *schemaOut = schema;
    return gio->SettingsNewFull(schema, NULL, NULL);
}

static void NetInfo_CloseGSettings(void *settings, void *schema) {
    if (settings != NULL)
        NetInfoGioTable.ObjectUnref(settings);
    if (schema != NULL)
        NetInfoGioTable.SchemaUnref(schema);
}

// A string key; "" when the schema has no such key.
static void NetInfo_GetGString(void *settings, void *schema, const char *key, char *out,
                               int32_t capacity) {
    out[0] = 0;
    if (!NetInfoGioTable.SchemaHasKey(schema, key))
        return;
    char *value = NetInfoGioTable.GetString(settings, key);
    if (value != NULL) {
        String_Copy(out, value, capacity);
        NetInfoGioTable.Free(value);
    }
}

// org.gnome.system.proxy: mode "manual" with the per-scheme children's host
// and port and "ignore-hosts", or "auto" with "autoconfig-url" (empty:
// detect). "none" names nothing.
static int NetInfo_ReadGnome(PlatformProxySettings *settings) {
    pthread_once(&NetInfoGioOnce, NetInfo_LoadGio);
    if (!NetInfoGioLoaded)
        return 0;
    const NetInfoGio *gio = &NetInfoGioTable;
    void *schema = NULL;
    void *proxy = NetInfo_OpenGSettings("org.gnome.system.proxy", &schema);
    if (proxy == NULL) {
        NetInfo_CloseGSettings(NULL, schema);
        return 0;
    }
    char mode[32], text[PLATFORM_PROXY_CONFIG_URL_SIZE];
    NetInfo_GetGString(proxy, schema, "mode", mode, sizeof(mode));
    if (String_Equals(mode, "manual")) {
        static const char *const protocols[] = {"http", "https", "ftp", "socks"};
        for (const char *protocol : protocols) {
            char id[64];
            String_Print(id, sizeof(id), "org.gnome.system.proxy.%s", protocol);
            void *childSchema = NULL;
            void *child = NetInfo_OpenGSettings(id, &childSchema);
            if (child != NULL && gio->SchemaHasKey(childSchema, "port")) {
                NetInfo_GetGString(child, childSchema, "host", text, sizeof(text));
                NetInfo_AppendServer(settings, protocol, text, gio->GetInt(child, "port"));
            }
            NetInfo_CloseGSettings(child, childSchema);
        }
        if (settings->Server[0] != 0) {
            settings->Flags |= PLATFORM_PROXY_TYPE_PROXY;
            char **hosts = gio->SchemaHasKey(schema, "ignore-hosts")
                               ? gio->GetStrv(proxy, "ignore-hosts")
                               : NULL;
            for (char **host = hosts; host != NULL && *host != NULL; host++)
                NetInfo_AppendBypass(settings, *host);
            if (hosts != NULL)
                gio->StrFreev(hosts);
        }
    } else if (String_Equals(mode, "auto")) {
        NetInfo_GetGString(proxy, schema, "autoconfig-url", settings->AutoConfigURL,
                           sizeof(settings->AutoConfigURL));
        settings->Flags |= settings->AutoConfigURL[0] ? PLATFORM_PROXY_TYPE_AUTO_PROXY_URL
                                                      : PLATFORM_PROXY_TYPE_AUTO_DETECT;
    }
    NetInfo_CloseGSettings(proxy, schema);
    return settings->Flags != 0;
}

// KDE's proxy, "scheme://host port" or "scheme://host:port", as "host:port".
static void NetInfo_KdeProxy(const char *value, char *out, int32_t capacity) {
    const char *start = strstr(value, "://");
    String_Copy(out, start != NULL ? start + 3 : value, capacity);
    String_TrimWhitespace(out);
    char *blank = strrchr(out, ' ');
    if (blank != NULL)
        *blank = ':';
    int32_t length = String_Length(out);
    if (length > 0 && out[length - 1] == '/')
        out[length - 1] = 0;
}

// kioslaverc's [Proxy Settings] in $XDG_CONFIG_HOME (or ~/.config): a plain
// key=value file; keys may carry KDE's "[$e]" marks. ProxyType 1 manual
// (httpProxy, httpsProxy, ftpProxy, socksProxy, NoProxyFor), 2 a script
// ("Proxy Config Script"), 3 detect; 0 none and 4 (the environment, read
// already) name nothing.
static int NetInfo_ReadKde(PlatformProxySettings *settings) {
    char path[PATH_MAX];
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config != NULL && config[0] == '/') {
        String_Print(path, sizeof(path), "%s/kioslaverc", config);
    } else {
        char home[PATH_MAX];
        if (!PlatformLinux_GetHomeDirectory(home, sizeof(home)))
            return 0;
        String_Print(path, sizeof(path), "%s.config/kioslaverc", home);
    }
    FILE *file = fopen(path, "re");
    if (file == NULL)
        return 0;
    static const char *const keys[] = {"httpProxy",  "httpsProxy", "ftpProxy",
                                       "socksProxy", "NoProxyFor", "Proxy Config Script"};
    enum { KDE_KEYS = sizeof(keys) / sizeof(keys[0]) };
    char values[KDE_KEYS][PLATFORM_PROXY_CONFIG_URL_SIZE];
    memset(values, 0, sizeof(values));
    long type = 0;
    int reversed = 0, inSection = 0;
    char line[4097];  // as long as the INI reader's lines
    while (fgets(line, sizeof(line), file) != NULL) {
        String_TrimWhitespace(line);
        if (line[0] == '[') {
            inSection = String_Equals(line, "[Proxy Settings]");
            continue;
        }
        char *equals = strchr(line, '=');
        if (!inSection || line[0] == '#' || line[0] == ';' || equals == NULL)
            continue;
        *equals = 0;
        char *value = equals + 1;
        char *mark = strchr(line, '[');
        if (mark != NULL)
            *mark = 0;
        String_TrimWhitespace(line);
        String_TrimWhitespace(value);
        if (String_Equals(line, "ProxyType"))
            type = strtol(value, NULL, 10);
        else if (String_Equals(line, "ReversedException"))
            reversed = String_EqualsNoCase(value, "true");
        for (int32_t i = 0; i < KDE_KEYS; i++)
            if (String_Equals(line, keys[i]))
                String_Copy(values[i], value, sizeof(values[i]));
    }
    fclose(file);
    if (type == 1) {
        static const char *const protocols[] = {"http", "https", "ftp", "socks"};
        for (int32_t i = 0; i < 4; i++) {
            char proxy[PLATFORM_PROXY_CONFIG_URL_SIZE];
            NetInfo_KdeProxy(values[i], proxy, sizeof(proxy));
            if (proxy[0] != 0)
                String_AppendPrint(settings->Server, sizeof(settings->Server), "%s%s=%s",
                                   settings->Server[0] ? ";" : "", protocols[i], proxy);
        }
        if (settings->Server[0] != 0) {
            settings->Flags |= PLATFORM_PROXY_TYPE_PROXY;
            // Reversed, the list names the hosts that do use the proxy:
            // not a bypass list, so none is taken.
            if (!reversed)
                String_Copy(settings->Bypass, values[4], sizeof(settings->Bypass));
        }
    } else if (type == 2 && values[5][0] != 0) {
        String_Copy(settings->AutoConfigURL, values[5], sizeof(settings->AutoConfigURL));
        settings->Flags |= PLATFORM_PROXY_TYPE_AUTO_PROXY_URL;
    } else if (type == 3) {
        settings->Flags |= PLATFORM_PROXY_TYPE_AUTO_DETECT;
    }
    return settings->Flags != 0;
}

int PlatformOS_ReadDesktopProxySettings(PlatformProxySettings *settings) {
    // A KDE session reads KDE's first; any other GNOME's. The first that
    // names a proxy, a script or detection is the desktop's answer.
    const char *desktop = getenv("XDG_CURRENT_DESKTOP");
    int kdeFirst = desktop != NULL && strstr(desktop, "KDE") != NULL;
    int (*readers[2])(PlatformProxySettings *) = {kdeFirst ? NetInfo_ReadKde : NetInfo_ReadGnome,
                                                  kdeFirst ? NetInfo_ReadGnome : NetInfo_ReadKde};
    for (auto reader : readers) {
        memset(settings, 0, sizeof(*settings));
        if (reader(settings))
            return 1;
    }
    memset(settings, 0, sizeof(*settings));
    return 0;
}

// --- DHCP proxy discovery ------------------------------------------------------------

#define NETINFO_NMCLI "/usr/bin/nmcli"
#define NETINFO_NMCLI_OUTPUT 16384

static char NetInfoNmcli[PATH_MAX] = "";

int Platform_SetNetworkManagerProgram(const char *path) {
    String_Copy(NetInfoNmcli, path != NULL ? path : "", sizeof(NetInfoNmcli));
    return 1;
}

// nmcli's terse form escapes ':' and '\' in values with a '\'.
static void NetInfo_UnescapeTerse(char *text) {
    char *to = text;
    for (const char *from = text; *from; from++) {
        if (*from == '\\' && (from[1] == ':' || from[1] == '\\'))
            from++;
        *to++ = *from;
    }
    *to = 0;
}

// The first "DHCP4.OPTION[n]:wpad = <url>" line of nmcli's answer.
static int NetInfo_FindWpadOption(char *answer, char *out, uint32_t capacity) {
    char *rest = NULL;
    for (char *line = strtok_r(answer, "\n", &rest); line != NULL;
         line = strtok_r(NULL, "\n", &rest)) {
        if (!String_StartsWith(line, "DHCP4.OPTION["))
            continue;
        char *value = strstr(line, "]:");
        if (value == NULL)
            continue;
        value += 2;
        NetInfo_UnescapeTerse(value);
        String_TrimWhitespace(value);
        if (!String_StartsWith(value, "wpad"))
            continue;
        value += 4;
        while (*value == ' ') value++;
        if (*value != '=')
            continue;
        value++;
        String_TrimWhitespace(value);
        if (value[0] == 0 || String_Length(value) >= (int32_t)capacity)
            continue;  // a cut URL would name another place
        String_Copy(out, value, (int32_t)capacity);
        return 1;
    }
    return 0;
}

int PlatformOS_GetDhcpWpadUrl(const char *adapterName, char *out, uint32_t capacity) {
    out[0] = 0;
    const char *nmcli = NetInfoNmcli[0] ? NetInfoNmcli : NETINFO_NMCLI;
    if (!PlatformOS_IsProgramPresent(nmcli))
        return 0;
    const char *argv[] = {nmcli,
                          "-t",
                          "-f",
                          "DHCP4",
                          "device",
                          "show",
                          adapterName != NULL && adapterName[0] ? adapterName : NULL,
                          NULL};
    char *answer = (char *)Memory_Alloc(NETINFO_NMCLI_OUTPUT, MEMORY_HEAP, __FILE__, __LINE__);
    int32_t exitCode = -1;
    int found = 0;
    // Exit 0 only while NetworkManager runs (8 when it does not).
    if (PlatformOS_RunProgram(argv, answer, NETINFO_NMCLI_OUTPUT, &exitCode) && exitCode == 0)
        found = NetInfo_FindWpadOption(answer, out, capacity);
    Memory_Free(answer, NETINFO_NMCLI_OUTPUT, MEMORY_HEAP, __FILE__, __LINE__);
    return found;
}

// --- TCP connection owners --------------------------------------------------------------

// One end of a /proc/net/tcp or tcp6 row ("0100007F:1F90") as an IPv4
// address in network order and a port; IPv6 rows count only when
// IPv4-mapped or all zero (a listener's unset remote end). 0: not IPv4.
static int NetInfo_ParseTcpEnd(char *text, int mapped, uint32_t *address, uint32_t *port) {
    char *colon = strchr(text, ':');
    if (colon == NULL)
        return 0;
    *colon = 0;
    const char *hex = text;
    if (mapped) {
        if (strlen(text) != 32)
            return 0;
        if (strncmp(text, "0000000000000000FFFF0000", 24) == 0)
            hex = text + 24;  // ::ffff:a.b.c.d, the four 32-bit words as they lie in memory
        else if (strspn(text, "0") == 32)
            hex = text + 24;
        else
            return 0;
    } else if (strlen(text) != 8) {
        return 0;
    }
    *address = (uint32_t)strtoul(hex, NULL, 16);
    *port = (uint32_t)strtoul(colon + 1, NULL, 16);
    return 1;
}

// A TCP socket to find: its local end and, when Exact, its remote end too.
// Linux lets connections to different destinations share a local port, so
// only both ends name one connection.
typedef struct NetInfoTcpQuery {
    uint32_t Address;
    uint16_t Port;
    int Exact;
    uint32_t RemoteAddress;
    uint16_t RemotePort;
    int Matches;  // distinct sockets seen so far
    unsigned long Inode;
    unsigned long Uid;
} NetInfoTcpQuery;

static void NetInfo_ScanTcpTable(const char *table, int mapped, NetInfoTcpQuery *query) {
    FILE *file = NetInfo_OpenSystemFile(table);
    if (file == NULL)
        return;
    char line[512];
    while (query->Matches < 2 && fgets(line, sizeof(line), file) != NULL) {
        char local[64], remote[64], state[8];
        unsigned long slot = 0, txrx = 0, timer = 0, retransmits = 0, uid = 0, timeout = 0,
                      number = 0;
        if (sscanf(line, " %lu: %63s %63s %7s %lx:%*x %lx:%*x %lx %lu %lu %lu", &slot, local,
                   remote, state, &txrx, &timer, &retransmits, &uid, &timeout, &number) < 10)
            continue;
        uint32_t rowAddress = 0, rowPort = 0, remoteAddress = 0, remotePort = 0;
        if (!NetInfo_ParseTcpEnd(local, mapped, &rowAddress, &rowPort) ||
            rowAddress != query->Address || rowPort != query->Port)
            continue;
        if (query->Exact &&
            (!NetInfo_ParseTcpEnd(remote, mapped, &remoteAddress, &remotePort) ||
             remoteAddress != query->RemoteAddress || remotePort != query->RemotePort))
            continue;
        if (number == 0 || number == query->Inode)
            continue;  // a closing socket has no inode
        query->Matches++;
        query->Inode = number;
        query->Uid = uid;
    }
    fclose(file);
}

// The inode of the one socket the query names (and its uid); 0 when none,
// or when several sockets share the ends asked for and none can be told.
static unsigned long NetInfo_FindSocketInode(NetInfoTcpQuery *query, unsigned long *ownerUid) {
    NetInfo_ScanTcpTable("/proc/net/tcp", 0, query);
    NetInfo_ScanTcpTable("/proc/net/tcp6", 1, query);
    if (query->Matches != 1)
        return 0;
    if (ownerUid != NULL)
        *ownerUid = query->Uid;
    return query->Inode;
}

// The process with a descriptor on socket:[inode]; 0 when none is visible.
static uint32_t NetInfo_FindSocketOwner(unsigned long inode) {
    char full[PATH_MAX], target[64];
    snprintf(target, sizeof(target), "socket:[%lu]", inode);
    if (!PlatformLinux_SystemPath("/proc", full, sizeof(full)))
        return 0;
    DIR *processes = opendir(full);
    if (processes == NULL)
        return 0;
    uint32_t owner = 0;
    struct dirent *process;
    while (owner == 0 && (process = readdir(processes)) != NULL) {
        if (strspn(process->d_name, "0123456789") != strlen(process->d_name))
            continue;
        char folder[PATH_MAX + 300];
        snprintf(folder, sizeof(folder), "%s/%s/fd", full, process->d_name);
        DIR *fds = opendir(folder);
        if (fds == NULL)
            continue;  // gone, or another user's
        struct dirent *fd;
        while (owner == 0 && (fd = readdir(fds)) != NULL) {
            char link[PATH_MAX + 600], value[64];
            snprintf(link, sizeof(link), "%s/%s", folder, fd->d_name);
            ssize_t length = readlink(link, value, sizeof(value) - 1);
            if (length <= 0)
                continue;
            value[length] = 0;
            if (strcmp(value, target) == 0)
                owner = (uint32_t)strtoul(process->d_name, NULL, 10);
        }
        closedir(fds);
    }
    closedir(processes);
    return owner;
}

static int NetInfo_GetTcpOwnerProcessId(NetInfoTcpQuery *query, uint32_t *processId) {
    CLASS_CHECK_OUT(processId);
    *processId = 0;
    unsigned long inode = NetInfo_FindSocketInode(query, NULL);
    if (inode != 0)
        *processId = NetInfo_FindSocketOwner(inode);
    return *processId != 0;
}

int Platform_GetTcpOwnerProcessId(uint32_t address, uint16_t port, uint32_t *processId) {
    NetInfoTcpQuery query = {address, port, 0, 0, 0, 0, 0, 0};
    return NetInfo_GetTcpOwnerProcessId(&query, processId);
}

int Platform_GetTcpConnectionOwnerProcessId(uint32_t address, uint16_t port, uint32_t remoteAddress,
                                            uint16_t remotePort, uint32_t *processId) {
    NetInfoTcpQuery query = {address, port, 1, remoteAddress, remotePort, 0, 0, 0};
    return NetInfo_GetTcpOwnerProcessId(&query, processId);
}

int Platform_GetTcpOwnerUserId(uint32_t address, uint16_t port, uint32_t remoteAddress,
                               uint16_t remotePort, uint32_t *userId) {
    CLASS_CHECK_OUT(userId);
    *userId = 0;
    NetInfoTcpQuery query = {address, port, 1, remoteAddress, remotePort, 0, 0, 0};
    unsigned long uid = 0;
    if (NetInfo_FindSocketInode(&query, &uid) == 0)
        return 0;
    *userId = (uint32_t)uid;
    return 1;
}

int Platform_IsTcpOwnerRootOrSelf(uint32_t address, uint16_t port, uint32_t remoteAddress,
                                  uint16_t remotePort) {
    uint32_t uid = 0;
    return Platform_GetTcpOwnerUserId(address, port, remoteAddress, remotePort, &uid) &&
           (uid == 0 || uid == (uint32_t)geteuid());
}
