// socket.h - a small blocking UDP socket behind a Stream, for talking to a
// server synchronously on a thread of its own (DNS queries), and the host
// address helpers: lookups, a URL's host and port, the machine's own
// addresses and byte order.
//
// Waits poll in slices of at most a second, so a cancel set from another
// thread ends a wait within a second. Lookups block (a resolver may take
// seconds): asynchronous owners run them on an I/O worker.
//
// Owner: one thread per Socket; only Socket_Cancel may come from another.
#pragma once

#include <stdint.h>

#include "core/meterrw.h"
#include "core/stream.h"

#define SOCKET_MAGIC 0x9b2aa53bu
#define SOCKETSET_MAGIC 0xaf52c5fau
#define SOCKETSET_MAX 64
#define SOCKET_DEFAULT_TIMEOUTMS 300000
#define SOCKET_SHORT_READTIMEOUTMS 500
#define SOCKET_SHORT_CONNECTTIMEOUTMS 2000
#define SOCKET_SLICEMS 1000  // the longest single wait
#define SOCKET_BUFFERSTEP 1024
#define SOCKET_DNSPORT 53
#define SOCKET_ERROR_TIMEOUT 1460
#define SOCKET_HOSTNAMESIZE 256
#define SOCKET_LOOKUPNAMESIZE 120  // names and URL hosts longer than 119 fail

typedef struct Socket Socket;

// A set of descriptors to wait on; a socket is added once.
typedef struct SocketSet {
    uint32_t Magic;
    uint32_t Used;
    uint32_t Count;
    int32_t Handles[SOCKETSET_MAX];
} SocketSet;

typedef struct SocketHost {
    char Name[SOCKET_HOSTNAMESIZE];
    uint32_t Address;  // network order
    uint16_t Port;
} SocketHost;

int Socket_Create(Socket **out);
int Socket_Delete(Socket **socket);  // closes; frees the buffer and the stream

// A UDP socket; the meter is reset. Opening an open socket fails (logged)
// and leaves it open.
int Socket_Open(Socket *socket);
int Socket_SetBlocking(Socket *socket, int32_t blocking);
int Socket_SetShortTimeouts(Socket *socket);  // read 500 ms, connect 2000 ms
int Socket_SetTimeouts(Socket *socket, int32_t readMs, int32_t connectMs);
// Port 53 of the address (network order).
int Socket_ConnectDns(Socket *socket, const uint32_t *address);
int Socket_Write(Socket *socket, const void *data, int32_t size, int32_t *put);
int Socket_Read(Socket *socket, void *buffer, int32_t size, int32_t *got);
int Socket_Peek(Socket *socket, void *buffer, int32_t size, int32_t *got);
int Socket_Close(Socket *socket);  // drops buffered bytes; closed already: 1
int Socket_IsOpen(Socket *socket);
// Asks a wait in progress to end (any thread); the wait clears it.
int Socket_Cancel(Socket *socket);
int32_t Socket_GetLastError(Socket *socket);  // 0, a Winsock number, or 1460
int Socket_GetStream(Socket *socket, Stream **stream);
int Socket_GetMeter(Socket *socket, MeterRW **meter);
int Socket_GetPeer(Socket *socket, uint32_t *address, uint16_t *port);

int SocketSet_Clear(SocketSet *set);
int SocketSet_Add(SocketSet *set, Socket *socket);  // 0 when full
int SocketSet_Contains(const SocketSet *set, Socket *socket);

// Waits until a socket of the sets is ready, the time is up or *cancel is
// 1 (count 0 and the sets emptied). Sets may be NULL. name is the
// operation's name for the log.
int Socket_Select(const char *name, SocketSet *readSet, SocketSet *writeSet, SocketSet *errorSet,
                  uint32_t *cancel, int32_t timeoutMs, int32_t *count);

// Name and IPv4 address of a host (this host when the name is empty): a
// dotted IPv4 text without a lookup, else the resolver's canonical name and
// first IPv4 address. 0 when it does not resolve.
int Socket_GetHostAddress(SocketHost *host, const char *name);
// The same for a URL's host, with its port (explicit, else the scheme's).
int Socket_GetUrlHostAddress(SocketHost *host, const char *url);

// The primary adapter's IPv4 address (network order) and 1; without one,
// the last adapter's address (0.0.0.0 when there is none) and 0. A NULL
// address is fatal.
int Socket_GetIntranetAddress(uint32_t *address);
// The same adapter's MAC address in the first 6 of 8 bytes, the rest 0.
int Socket_GetMacAddress(uint8_t mac[8]);
int Socket_PrintIntranetAddress(void);  // "Intranet IP: %ipv4\n" into the log

int Socket_NetworkToHostLong(uint32_t *out, const uint32_t *in);
int Socket_NetworkToHostShort(uint16_t *out, const uint16_t *in);
int Socket_ReverseAddress(const uint8_t in[4], uint8_t out[4]);
