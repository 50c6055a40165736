// asyncsocket-os.h - the system calls of the asynchronous sockets
// (linux/asyncsocket-linux.cpp); the waits are the worker pool's
// (platform/ioport.h). Failures answer 0 with the Winsock number of the
// error in *error, also the thread's socket last error.
#pragma once

#include <stdint.h>

// A non-blocking, close-on-exec IPv4 TCP descriptor.
int AsyncSocketOS_Open(int32_t *descriptor, int32_t *error);
// May block while a lingering socket drains.
int AsyncSocketOS_Close(int32_t descriptor);
// Both directions, quietly: a receive or send waiting on it ends.
int AsyncSocketOS_Abort(int32_t descriptor);
int AsyncSocketOS_ShutdownSend(int32_t descriptor, int32_t *error);
// address in network order, port in host order.
int AsyncSocketOS_Bind(int32_t descriptor, uint32_t address, uint16_t port, int32_t *error);
int AsyncSocketOS_Listen(int32_t descriptor, int32_t backlog, int32_t *error);
int AsyncSocketOS_SetNoDelay(int32_t descriptor, int32_t on, int32_t *error);
int AsyncSocketOS_SetLinger(int32_t descriptor, int32_t seconds, int32_t *error);
int AsyncSocketOS_GetLocalAddress(int32_t descriptor, uint32_t *address, uint16_t *port,
                                  int32_t *error);
// Never wait: 1 with *moved above 0, or 1 with *moved 0 when the system has
// no bytes (no room) now; 0 when failed, and for a receive 0 with *error 0
// when the peer closed its side.
int AsyncSocketOS_Receive(int32_t descriptor, void *buffer, int32_t size, int32_t *moved,
                          int32_t *error);
int AsyncSocketOS_Send(int32_t descriptor, const void *data, int32_t size, int32_t *moved,
                       int32_t *error);

// The reactor's connect takes, and its accept gives, the system's own
// address record. Put writes one into buffer (*size its length; 0 when it
// does not fit); GetPeer reads an accepted peer's, 0 unless IPv4 with a
// port.
int AsyncSocketOS_PutAddress(void *buffer, uint32_t capacity, uint32_t address, uint16_t port,
                             uint32_t *size);
int AsyncSocketOS_GetPeer(const void *buffer, uint32_t size, uint32_t *address, uint16_t *port);
// 1 when an accept failed (system error) for want of descriptors or memory,
// a connection gone or refused by a filter: conditions of the moment or of
// one connection, after which the listener is still good.
int AsyncSocketOS_IsAcceptTransient(int32_t systemError);
// The Winsock number of the system error a reactor operation failed with
// (IOWorkerPacket.IoErrno).
int32_t AsyncSocketOS_MapError(int32_t systemError);
