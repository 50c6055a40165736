// proxyresolver.h - which proxy a URL goes through: once per process a
// discovery thread looks for a proxy script (the configured script URL,
// then, with automatic detection on, DHCP and WPAD names in DNS); each
// lookup then asks the script, else the static settings, and applies the
// bypass list.
//
// Until discovery has ended the lookup answers "not ready", so connections
// made meanwhile wait for it; without the resolver the platform answers
// "direct" at once. Discovery is bounded: a fetch ends within
// PROXYRESOLVER_FETCHSECONDS, the whole discovery within
// PROXYRESOLVER_DISCOVERYSECONDS, and a stop cancels a fetch or a query
// within a second.
//
// Threads: Init and Deinit on the main thread; discovery, its fetches and
// its queries on the resolver's own thread; lookups on any thread; the
// connections' script evaluations on I/O workers.
#pragma once

#include <stdint.h>

#define PROXYRESOLVER_MAGIC 0x618b80afu
#define PROXYRESOLVER_SCRIPTMAX (1024 * 1024)  // larger bodies are not scripts
#define PROXYRESOLVER_FETCHSECONDS 30
#define PROXYRESOLVER_DISCOVERYSECONDS 60
#define PROXYRESOLVER_URLSIZE 2048
#define PROXYRESOLVER_NAMESIZE 120  // "wpad.<name>" up to 119 characters
#define PROXYRESOLVER_BYPASSSIZE 512
#define PROXYRESOLVER_DNSMAX 1024    // largest query and reply
#define PROXYRESOLVER_KEYSIZE 544    // "scheme://host" of a cached script answer
#define PROXYRESOLVER_CACHESIZE 256  // script answers kept per script
#define PROXYRESOLVER_WAITERS 8      // threads one evaluation wakes

// Creates the resolver, installs its lookup (answering "not ready" for now)
// and starts discovery.
int ProxyResolver_Init(void);
// Removes the lookup, stops discovery (within a second) and frees the
// resolver.
int ProxyResolver_Deinit(void);

// The proxy for url into out ("http://host:port/"), "" for direct. While
// discovery runs: 1 with *notReady 1. localProxy: the local host may go
// through a proxy too. A script's answer is kept per scheme and host for
// the script's life. Here a script not yet asked runs on the calling
// thread; the connections' lookup (installed by Init) has it run on an I/O
// worker instead, answering "not ready" until it is done and then waking
// the asking thread.
int ProxyResolver_GetProxyForUrl(const char *url, char *out, int32_t outSize, int localProxy,
                                 uint32_t *notReady);
// What evaluates a script (tests count and place the calls); NULL restores
// Platform_ProxyEvaluateScript.
typedef int (*ProxyResolverEvaluate)(const char *script, uint32_t scriptLength, const char *url,
                                     char *out, int32_t maxProxyURL, uint32_t *answered);
int ProxyResolver_SetEvaluator(ProxyResolverEvaluate evaluate);
// Fetches url without a proxy, prompts or error reports; 1 when its answer
// (a non-empty 2xx body of at most PROXYRESOLVER_SCRIPTMAX bytes) became
// the script. source names the step in the log ("System", "DHCP", "DNS").
int ProxyResolver_FetchScript(const char *url, const char *source);
// Asks the name server (network order; first byte 0: not asked) for name
// and fetches what its matching answer points to; 1 when a script was
// stored.
int ProxyResolver_DiscoverByDns(uint32_t dnsServer, const char *name);

// 1 once discovery has ended.
int ProxyResolver_IsFinished(void);
// The stored script (NUL-terminated, cut to size); 1 when there is one.
int ProxyResolver_GetScript(char *out, int32_t size);
// The bounds in seconds (tests shorten them); 0 keeps a bound as it is.
int ProxyResolver_SetLimits(int32_t fetchSeconds, int32_t discoverySeconds);

// The WPAD URL a TXT record's data (length-prefixed strings) names after
// "service:" and "wpad:", leading '!' skipped; only http and https URLs.
// 1 when it names one.
int ProxyResolver_ParseTxt(const uint8_t *data, int32_t length, char *url, int32_t size);
// The next WPAD name to ask after name ("wpad." and the name with fewer
// leading labels each time, never a single label, never above domain when
// the host lies in it). index counts from 0; 1 while there is a name at
// that index, with out "" when it would be too long to ask.
int ProxyResolver_GetWpadName(const char *host, const char *domain, int32_t index, char *out,
                              int32_t size);
