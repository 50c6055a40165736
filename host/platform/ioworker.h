// ioworker.h - the one pool of I/O worker threads and the completion port
// they wait on.
//
// The port is our own: a FIFO of {key, bytes, packet} entries under a mutex
// and a condition variable. Workers (4 to 16, from the processor count)
// take an entry, and call the packet's completion function with the key.
// Descriptors of sockets and pipes added with IOWorker_AddHandle are
// watched by one epoll reactor thread; receives and sends on them finish
// there and post their packets, so completions run on workers, also for
// calls that succeed at once; a receive marked IoOnReactor that the reactor
// finished runs its completion on the reactor. Regular files cannot be watched: they are
// only recorded, and their owners post their own packets.
//
// Owner: IOWorker_Init / IOWorker_Deinit on the main thread, after the
// thread registry exists. Threads: Post, WaitPacket, AddHandle, Receive and
// Send from any thread. A packet belongs to its owner, who keeps it alive
// until its completion has run; the key is by convention the owning object
// with one reference taken for the packet, released by the completion.
#pragma once

#include <stdint.h>

#define IOWORKER_MAGIC 0x0a5ceaf2u
#define IOWORKER_WAITMS 5000  // idle workers refresh their activity this often
#define IOWORKER_MINTHREADS 4
#define IOWORKER_MAXTHREADS 16

// Win32 codes the pool reports in a packet's status.
#define IOWORKER_ERROR_HANDLE_EOF 38
#define IOWORKER_ERROR_OPERATION_ABORTED 995
#define IOWORKER_ERROR_IO_PENDING 997

// Our overlapped record: first in every packet.
typedef struct IOWorkerOverlapped {
    uint32_t Status;     // Win32 code of the finished operation; 0 = success
    uint32_t Bytes;      // bytes transferred
    uint32_t OffsetLow;  // file offset of the operation
    uint32_t OffsetHigh;
    void *Spare;
} IOWorkerOverlapped;

typedef struct IOWorkerPacket IOWorkerPacket;
// Runs on a worker with the packet's key.
typedef int (*IOWorkerCompletion)(void *key, IOWorkerPacket *packet);

struct IOWorkerPacket {
    IOWorkerOverlapped Overlapped;
    uint32_t OwnerWords[4];  // the owner's; the pool neither reads nor writes them
    IOWorkerCompletion Completion;
    // The reactor's own while a receive or send waits for readiness.
    void *IoBuffer;
    uint32_t IoSize;
    uint32_t IoKind;
    IOWorkerPacket *IoNext;
    int32_t IoErrno;       // errno of a failed operation, 0 otherwise
    int32_t IoDescriptor;  // an accepted connection's descriptor, else -1
    // The owner's: 1 when the reactor may run this receive's completion
    // itself once it finished there, instead of handing it to a worker.
    // Only for a completion that is short and never waits for the pool.
    uint32_t IoOnReactor;
    // The owner's fields follow in the owner's record.
};

int IOWorker_Init(void);    // fatal when called twice
int IOWorker_Deinit(void);  // stops and joins every worker; fatal without Init
// count > 0 starts that many workers (fatal while workers run); 0 stops them:
// one stop packet per worker, then each is joined without time limit.
int IOWorker_SetThreadCount(int32_t count);
int32_t IOWorker_GetThreadCount(void);
// Test aid: the processor count IOWorker_Init uses in place of the system's
// (still clamped to 4..16); 0 restores the system's.
int IOWorker_SetTestProcessorCount(int32_t count);

// Sockets and pipes are set non-blocking and watched by the reactor under
// the key; other descriptors are only recorded. 1 on success.
int IOWorker_AddHandle(int32_t descriptor, void *key);
// Forgets the descriptor; receives and sends still waiting on it complete
// with IOWORKER_ERROR_OPERATION_ABORTED.
int IOWorker_RemoveHandle(int32_t descriptor);
// Posts the packet with the key and a byte count of 0; the first argument
// is not used. 1 on success.
int IOWorker_Post(void *reserved, void *key, IOWorkerPacket *packet);
// Posts a finished operation: status and bytes are stored in the packet's
// overlapped record first.
int IOWorker_PostCompletion(void *key, IOWorkerPacket *packet, uint32_t status, uint32_t bytes);
// Takes the next entry, waiting at most IOWORKER_WAITMS; 1 when one came.
int IOWorker_WaitPacket(void **key, uint32_t *bytes, IOWorkerPacket **packet);
// Receive up to size bytes from / send size bytes to a descriptor added with
// IOWorker_AddHandle; the packet is posted under the handle's key with the
// status and bytes when done (0 bytes and status 0 on a receive: the peer
// closed). 0 when the descriptor is not watched.
int IOWorker_Receive(int32_t descriptor, void *buffer, uint32_t size, IOWorkerPacket *packet);
int IOWorker_Send(int32_t descriptor, const void *data, uint32_t size, IOWorkerPacket *packet);
// Connects a watched socket to address (a sockaddr of addressSize bytes)
// without blocking; the packet is posted when the connection is made or
// failed (status and IoErrno). 0 when the descriptor is not watched.
int IOWorker_Connect(int32_t descriptor, const void *address, uint32_t addressSize,
                     IOWorkerPacket *packet);
// Accepts the next connection of a watched listening socket: the packet is
// posted with IoDescriptor (non-blocking, close-on-exec) and the peer's
// address in buffer (Bytes: its length), or with the failure. 0 when the
// descriptor is not watched.
int IOWorker_Accept(int32_t descriptor, void *buffer, uint32_t size, IOWorkerPacket *packet);
// The body of every worker thread; returns 0 when stopped.
uint32_t IOWorker_ThreadProc(void *argument);
