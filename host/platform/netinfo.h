// netinfo.h - what the platform tells the networking layer about the
// machine's network: the proxy settings (from the *_proxy environment
// variables, the desktop's settings and the host's own store), proxy
// scripts, the DNS servers, the network adapters and the owner of a TCP
// connection. Addresses are IPv4 in network byte order.
// Threads: any; Platform_ProxySetResolver once during start-up.
#pragma once

#include <stdint.h>

#define PLATFORM_PROXY_LIST_SIZE 2048
#define PLATFORM_PROXY_CONFIG_URL_SIZE 2048
#define PLATFORM_PROXY_DHCP_URL_SIZE 2049
#define PLATFORM_PROXY_SCRIPT_MAX (1024 * 1024)  // longer scripts are refused
#define PLATFORM_PROXY_SCRIPT_SECONDS 5          // an evaluation's whole time

// Proxy flags.
#define PLATFORM_PROXY_TYPE_PROXY 2
#define PLATFORM_PROXY_TYPE_AUTO_PROXY_URL 4
#define PLATFORM_PROXY_TYPE_AUTO_DETECT 8

// The system's proxy settings. Server: "http=h:p;https=h:p" or "h:p" for
// every protocol; Bypass: patterns separated by ';'.
typedef struct PlatformProxySettings {
    uint32_t Flags;
    char Server[PLATFORM_PROXY_LIST_SIZE];
    char Bypass[PLATFORM_PROXY_LIST_SIZE];
    char AutoConfigURL[PLATFORM_PROXY_CONFIG_URL_SIZE];
} PlatformProxySettings;

typedef struct PlatformNetworkAdapter {
    char Name[260];
    char Description[132];
    uint32_t Address;
    char AddressText[32];
    uint32_t Gateway;  // 0 when none
    char GatewayText[32];
    uint32_t Mask;
    char MaskText[32];  // a final ".255" reads ".0"
    uint8_t MacAddress[6];
    uint32_t Connected;
    uint32_t Primary;  // the lowest index with an address and a MAC address
    uint32_t Loopback;
    uint32_t DhcpEnabled;
    uint32_t EthernetOrWireless;
} PlatformNetworkAdapter;

// The proxy settings: the environment's; what it does not say from the
// desktop's settings (GNOME's org.gnome.system.proxy when GIO and the schema
// are installed, KDE's kioslaverc); without those, from the user's registry
// key "Software\ORB\Proxy" (ProxyEnable and AutoDetect DWORDs, ProxyServer,
// ProxyOverride, AutoConfigURL).
int Platform_ReadProxySettings(PlatformProxySettings *settings);
int Platform_ProxyIsAutoDetect(uint32_t *flag);
int Platform_ProxyGetAutoConfigURL(char *out);  // PLATFORM_PROXY_CONFIG_URL_SIZE
// DHCP option 252 (the WPAD URL) as NetworkManager's lease of the adapter
// holds it (any adapter's when the name is NULL or empty); without
// NetworkManager, 0 with a log line, and discovery goes on with DNS.
int Platform_ProxyGetAutoConfigURLFromDHCP(const char *adapterName, char *out);
// Test aid: the nmcli program asked (NULL: /usr/bin/nmcli).
int Platform_SetNetworkManagerProgram(const char *path);
// The proxy "host:port" for a protocol; 1 when one is set. maxURL below 1
// is fatal.
int Platform_ProxyGetByProtocol(const char *protocol, char *out, int32_t maxURL);
int Platform_ProxyGetBypass(char *out, uint32_t capacity);

// Runs a proxy script's FindProxyForURL(url, host) in a child process that
// may not open files or sockets; 1 with "http://host:port/" of the first
// PROXY entry, 0 for DIRECT or when the script fails, runs over its time
// or is longer than PLATFORM_PROXY_SCRIPT_MAX. A NULL url or out, or
// maxProxyURL below 1, is fatal.
int Platform_ProxyGetForURLWithScript(const char *script, uint32_t scriptLength, const char *url,
                                      char *out, int32_t maxProxyURL);
// The same, with *answered 1 when the script ran and said DIRECT or PROXY:
// a 0 then means DIRECT, where otherwise it may as well be a failure.
int Platform_ProxyEvaluateScript(const char *script, uint32_t scriptLength, const char *url,
                                 char *out, int32_t maxProxyURL, uint32_t *answered);

// The networking layer's proxy lookup, installed at start-up.
typedef int (*PlatformProxyLookup)(const char *url, char *out, int32_t capacity, void *context,
                                   uint32_t *done);
int Platform_ProxySetResolver(PlatformProxyLookup lookup);  // always 1
// Asks the installed lookup (capacity 512); without one, done is 1 and the
// answer 1 with out untouched: no proxy.
int Platform_ProxyGetForURL(const char *url, char *out, void *context, uint32_t *done);

// What proxy scripts call back (answered by the host, not the script's
// process). Codes as the resolver reports them: 0, 87, 122, 8, 12004, 12007.
uint32_t Platform_ProxyScriptResolveHostName(const char *host, char *out, uint32_t *size);
int Platform_ProxyScriptIsResolvable(const char *host);
uint32_t Platform_ProxyScriptGetIPAddress(char *out, uint32_t *size);
int Platform_ProxyScriptIsInNet(const char *address, const char *destination, const char *mask);

// The first two IPv4 name servers; 1 when the resolver's file was read.
int Platform_GetDnsServers(uint32_t *first, uint32_t *second);
// The machine's DNS domain: the resolver file's "domain", else the first
// entry of its "search" line, lower case and without a final '.'; 1 when
// there is one.
int Platform_GetDnsDomain(char *out, uint32_t capacity);
// The adapter at a position of the list (by interface index); 1 when it
// exists.
int Platform_GetNetworkAdapter(int32_t index, PlatformNetworkAdapter *adapter);
// The process whose IPv4 TCP connection (or IPv4-mapped IPv6 one) has the
// local end address:port (port in host order); 1 when found. Connections to
// different destinations may share a local port: when several sockets have
// that end, none is answered.
int Platform_GetTcpOwnerProcessId(uint32_t address, uint16_t port, uint32_t *processId);
// The same for the one connection with both ends given: a peer's socket is
// the connection from its end to ours, whatever else shares its port.
int Platform_GetTcpConnectionOwnerProcessId(uint32_t address, uint16_t port, uint32_t remoteAddress,
                                            uint16_t remotePort, uint32_t *processId);
// The uid that the TCP table shows for the socket with these two ends (a
// listener's remote end is 0:0); 0 when there is no such socket.
int Platform_GetTcpOwnerUserId(uint32_t address, uint16_t port, uint32_t remoteAddress,
                               uint16_t remotePort, uint32_t *userId);
// 1 when that socket belongs to root or to the effective user of this
// process; the fallback where the owning process cannot be seen.
int Platform_IsTcpOwnerRootOrSelf(uint32_t address, uint16_t port, uint32_t remoteAddress,
                                  uint16_t remotePort);

// The OS half: the desktop's proxy settings (1 when they name a proxy, a
// script or detection; Bypass then in the no_proxy form, ',' separated),
// the WPAD URL of the adapter's DHCP lease (1 when there is one and it fits
// capacity), and a script's raw answer.
int PlatformOS_ReadDesktopProxySettings(PlatformProxySettings *settings);
int PlatformOS_GetDhcpWpadUrl(const char *adapterName, char *out, uint32_t capacity);
int PlatformOS_RunProxyScript(const char *script, uint32_t scriptLength, const char *url,
                              const char *host, char *out, uint32_t capacity);
