// asyncsocket.h - TCP sockets on the I/O worker pool. The owner never hands
// a buffer over: the socket asks, through callbacks, how much room there is
// for incoming bytes and how much is waiting to go out, and copies bytes in
// and out of its own operation buffers (32 KiB, or the receive size the
// owner sets) on the workers. Receiving and
// sending each run as a loop that renews itself until the owner has no room
// or nothing to send; the owner restarts it with StartReceive/StartSend.
//
// Owner: AsyncSocket_Initialize / _Deinitialize with the other I/O layers
// (after the workers start, before they stop). Threads: every operation from
// any thread; callbacks run on workers, a receive and a send completion of
// one socket possibly at once. Each callback pair has its own lock: once a
// setter returned, the old function is not running and will not start.
// Every operation in flight holds a reference to the socket and to its
// descriptor, which is closed only when the last of them ends, so a reused
// descriptor number never gets another socket's I/O.
#pragma once

#include <stdint.h>

#include "core/meterrw.h"

#define ASYNCSOCKET_MAGIC 0x5a3c0e71u
#define ASYNCSOCKETGLOBAL_MAGIC 0x5a3c0e72u
#define ASYNCSOCKET_BUFFERSIZE 32768
#define ASYNCSOCKET_BACKLOG 1000
#define ASYNCSOCKET_LINGERSECONDS 5
#define ASYNCSOCKET_KIND_TCP 1

typedef struct AsyncSocket AsyncSocket;

// A connection was accepted: newSocket is open, connected, and its address
// is the peer's. Answer 1 to keep it (the owner then holds its one
// reference and releases it with Class_Release), 0 to have it closed.
typedef int32_t (*AsyncSocketAcceptCallback)(AsyncSocket *socket, void *context,
                                             AsyncSocket *newSocket);
// How many bytes the owner can take now; 0 stops receiving.
typedef int32_t (*AsyncSocketReceiveSpaceCallback)(AsyncSocket *socket, void *context);
// bytes 0: the peer's side ended (only with AsyncSocket_SetHalfClose).
typedef void (*AsyncSocketReceiveCallback)(AsyncSocket *socket, void *context, const uint8_t *data,
                                           int32_t bytes);
// How many bytes the owner has to send; 0 stops sending.
typedef int32_t (*AsyncSocketSendAvailableCallback)(AsyncSocket *socket, void *context);
// Copies at most maxBytes into buffer; answers the count (0 stops sending).
typedef int32_t (*AsyncSocketSendCallback)(AsyncSocket *socket, void *context, uint8_t *buffer,
                                           int32_t maxBytes);
typedef void (*AsyncSocketCloseCallback)(AsyncSocket *socket, void *context);
typedef void (*AsyncSocketConnectCallback)(AsyncSocket *socket, void *context, int32_t success);

int AsyncSocket_Initialize(void);
// Waits, a millisecond at a time, until no socket operation is in flight.
int AsyncSocket_Deinitialize(void);
int32_t AsyncSocket_GetInFlightCount(void);
// 1 between Initialize and Deinitialize (owners that may start before the
// socket layer, such as in tests, check it).
int AsyncSocket_IsInitialized(void);

int AsyncSocket_Create(AsyncSocket **out);
// The last reference also deletes: the descriptor is closed without the
// close callback.
int AsyncSocket_Delete(AsyncSocket **socket);

// A new IPv4 TCP descriptor; opening an open socket is fatal.
int AsyncSocket_Open(AsyncSocket *socket);
// address in network order, port in host order.
int AsyncSocket_Bind(AsyncSocket *socket, const uint32_t *address, uint16_t port);
int AsyncSocket_Listen(AsyncSocket *socket);
// Starts accepting; every accepted connection goes to the accept callback
// and accepting goes on by itself. An accept that fails for want of
// descriptors or memory, or for the one connection, leaves the listener
// open but stops the loop for a pause (100 ms, doubling while the failures
// go on, at most 1 s): until it has passed Accept answers 0 and starts
// nothing, so the owner calls it again while AsyncSocket_IsAccepting is 0.
int AsyncSocket_Accept(AsyncSocket *socket);
int AsyncSocket_IsAccepting(AsyncSocket *socket);
// 1 when the connect is under way; the result comes to the connect
// callback. 0 when it could not be started (the socket is not open).
int AsyncSocket_Connect(AsyncSocket *socket, const uint32_t *address, uint16_t port);
int AsyncSocket_StartReceive(AsyncSocket *socket);
int AsyncSocket_StartSend(AsyncSocket *socket);
int AsyncSocket_Shutdown(AsyncSocket *socket);  // the sending direction
// Closes when open and calls the close callback. Operations still waiting
// end with 995 and are not reported.
int AsyncSocket_Close(AsyncSocket *socket);

// The most one receive takes (ASYNCSOCKET_BUFFERSIZE until set): a bulk
// client asks for more to move fewer, larger pieces. 0 while a receive is
// under way or for a size outside ASYNCSOCKET_BUFFERSIZE..1 MiB.
int AsyncSocket_SetReceiveSize(AsyncSocket *socket, int32_t bytes);
// On: StartSend runs the send loop's first rounds on the calling thread
// (the callbacks too, under their pair's lock), so bytes the system takes
// at once leave without a worker's wake; only the rest waits on a worker.
// The caller must hold no lock its send callbacks take.
int AsyncSocket_SetSendInline(AsyncSocket *socket, int32_t on);
// 1: bytes that arrive while a receive waits reach the owner's Receive
// callback (and ReceiveSpace, and Close on the peer's end) on the I/O
// reactor's thread, not a worker. Only for owners whose callbacks are
// short and never wait for other socket work.
int AsyncSocket_SetReceiveOnReactor(AsyncSocket *socket, int32_t on);
// On: the peer ending its sending side (a 0-byte receive) ends only the
// receiving: the receive callback gets 0 bytes (data NULL) once, receiving
// stops for good and the socket stays open to send. Off (the default): the
// socket closes.
int AsyncSocket_SetHalfClose(AsyncSocket *socket, int32_t on);
int AsyncSocket_SetNoDelay(AsyncSocket *socket, int32_t on);
int AsyncSocket_EnableNoDelay(AsyncSocket *socket);
// SO_LINGER for 5 s; the final close then runs on a worker, since it may
// block that long.
int AsyncSocket_SetLinger(AsyncSocket *socket);

int AsyncSocket_IsOpen(AsyncSocket *socket);
int AsyncSocket_IsConnected(AsyncSocket *socket);
int AsyncSocket_IsSending(AsyncSocket *socket);
// The first fatal Winsock-numbered error since the last clear; 0 when none.
int32_t AsyncSocket_GetError(AsyncSocket *socket);
int AsyncSocket_ClearError(AsyncSocket *socket);
// The address given to bind or connect, or an accepted socket's peer; 0
// when not open.
int AsyncSocket_GetAddress(AsyncSocket *socket, uint32_t *address, uint16_t *port);
int AsyncSocket_GetLocalAddress(AsyncSocket *socket, uint32_t *address, uint16_t *port);
int AsyncSocket_GetMeter(AsyncSocket *socket, MeterRW **meter);

// An owner's callbacks as one const record, set by AsyncSocket_SetCallbacks.
typedef struct AsyncSocketCallbacks {
    AsyncSocketAcceptCallback Accept;
    AsyncSocketReceiveSpaceCallback ReceiveSpace;
    AsyncSocketReceiveCallback Receive;
    AsyncSocketSendAvailableCallback SendAvailable;
    AsyncSocketSendCallback Send;
    AsyncSocketCloseCallback Close;
    AsyncSocketConnectCallback Connect;
} AsyncSocketCallbacks;

// Sets every pair from the record, all with the one context: a NULL slot
// clears its pair, a NULL record clears them all. Pair by pair, as the
// single setters below do.
int AsyncSocket_SetCallbacks(AsyncSocket *socket, const AsyncSocketCallbacks *callbacks,
                             void *context);
int AsyncSocket_SetAcceptCallback(AsyncSocket *socket, void *context,
                                  AsyncSocketAcceptCallback function);
int AsyncSocket_SetReceiveSpaceCallback(AsyncSocket *socket, void *context,
                                        AsyncSocketReceiveSpaceCallback function);
int AsyncSocket_SetReceiveCallback(AsyncSocket *socket, void *context,
                                   AsyncSocketReceiveCallback function);
int AsyncSocket_SetSendAvailableCallback(AsyncSocket *socket, void *context,
                                         AsyncSocketSendAvailableCallback function);
int AsyncSocket_SetSendCallback(AsyncSocket *socket, void *context,
                                AsyncSocketSendCallback function);
int AsyncSocket_SetCloseCallback(AsyncSocket *socket, void *context,
                                 AsyncSocketCloseCallback function);
int AsyncSocket_SetConnectCallback(AsyncSocket *socket, void *context,
                                   AsyncSocketConnectCallback function);
