// ioport-linux.cpp - our completion port: a FIFO of {key, bytes, packet} under a
// mutex and a CLOCK_MONOTONIC condition variable, a fixed set of workers,
// and one edge-triggered epoll reactor for sockets and pipes.
#include "platform/ioworker.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/core.h"
#include "platform/thread.h"
#include "linux/platform-linux.h"
#include "platform/platform.h"

struct IOWorkerEntry {
    void *Key;
    uint32_t Bytes;
    IOWorkerPacket *Packet;
};

// A descriptor the reactor watches, with the receives and sends waiting
// for it (oldest first).
struct IOWorkerHandle {
    int32_t Descriptor;
    int32_t Watched;  // 1: socket or pipe in the epoll set
    // 0 once a read under the reactor lock found the descriptor empty, 1
    // again with the next readable edge: a receive started while it is 0
    // waits for that edge without trying a read that can only fail.
    int32_t ReadReady;
    // An edge showed the peer's end or an error: a short read no longer
    // means empty, since the end waits behind the bytes without a new edge.
    int32_t Hangup;
    void *Key;
    IOWorkerPacket *ReadFirst, *ReadLast;
    IOWorkerPacket *WriteFirst, *WriteLast;
};

struct IOWorkerGlobal {
    ClassHeader Header;
    // The port.
    pthread_mutex_t PortLock;
    pthread_cond_t PortReady;
    IOWorkerEntry *Entries;  // ring
    int32_t EntryCapacity;
    int32_t EntryHead;
    int32_t EntryCount;  // written under PortLock, read by a spinning worker without it
    int32_t Spinning;    // 1 while a worker polls EntryCount before it sleeps
    int32_t Awake;       // atomic; workers not blocked on PortReady
    int32_t Cores;       // the processors this process may run on
    // Workers.
    int32_t ThreadCount;
    ThreadRecord **Threads;
    // Reactor, started with the first watched descriptor.
    pthread_mutex_t ReactorLock;
    int32_t Epoll;
    int32_t StopEvent;
    ThreadRecord *Reactor;
    int32_t ReactorUp;  // atomic; 1 once the reactor thread runs
    // The handles by descriptor (NULL where none), under ReactorLock: every
    // event and every receive or send finds its handle at once, however
    // many sockets and files are open.
    IOWorkerHandle **Handles;
    int32_t HandleSlots;
};

enum {
    IOWORKER_IO_RECEIVE = 1,
    IOWORKER_IO_SEND = 2,
    IOWORKER_IO_CONNECT = 3,
    IOWORKER_IO_ACCEPT = 4
};

static IOWorkerGlobal *GlobalIOWorker = NULL;
static int32_t IOWorkerTestProcessors = 0;

#define IOWORKER_CHECK(g) CLASS_CHECK(g, IOWORKER_MAGIC)

// How long one idle worker polls the port before it sleeps. A post that
// finds it polling needs no wake: a futex wake costs the poster a system
// call and the sleeper its scheduling delay, and a piece's steps hop between
// the main thread and the workers many times. It polls only on a core no
// other thread of ours may want (IOWorker_HasSpareCore).
#define IOWORKER_SPINNS 50000L

// The stop marker: a worker that dequeues it ends. No real packet uses it.
static int IOWorker_Stop(void *key, IOWorkerPacket *packet) {
    (void)key;
    (void)packet;
    return 1;
}

int IOWorker_SetTestProcessorCount(int32_t count) {
    IOWorkerTestProcessors = count > 0 ? count : 0;
    return 1;
}

int IOWorker_Init(void) {
    CORE_ASSERT(GlobalIOWorker == NULL, "IOWorker already initialized");
    IOWorkerGlobal *g = (IOWorkerGlobal *)MEMORY_ALLOC(sizeof(IOWorkerGlobal), MEMORY_HEAP);
    g->Header.Magic = IOWORKER_MAGIC;
    pthread_mutex_init(&g->PortLock, NULL);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&g->PortReady, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&g->ReactorLock, NULL);
    g->Epoll = -1;
    g->StopEvent = -1;
    g->EntryCapacity = 256;
    g->Entries = (IOWorkerEntry *)MEMORY_ALLOC(sizeof(IOWorkerEntry) * 256, MEMORY_HEAP);
    GlobalIOWorker = g;

    uint32_t cores = 0;
    if (!Platform_GetProcessorCount(&cores) || cores == 0)
        cores = 1;
    g->Cores = (int32_t)cores;
    uint32_t processors = 0;
    if (IOWorkerTestProcessors > 0)
        processors = (uint32_t)IOWorkerTestProcessors;
    else if (!Platform_GetProcessorCount(&processors))
        processors = 1;
    int32_t count = (int32_t)processors;
    if (count < IOWORKER_MINTHREADS)
        count = IOWORKER_MINTHREADS;
    if (count > IOWORKER_MAXTHREADS)
        count = IOWORKER_MAXTHREADS;
    return IOWorker_SetThreadCount(count);
}

static void IOWorker_StopReactor(IOWorkerGlobal *g);

int IOWorker_Deinit(void) {
    IOWorkerGlobal *g = GlobalIOWorker;
    CLASS_CHECK_POINTER(g);
    IOWorker_SetThreadCount(0);
    IOWorker_StopReactor(g);
    for (int32_t i = 0; i < g->HandleSlots; i++)
        if (g->Handles[i] != NULL)
            MEMORY_FREE(g->Handles[i], sizeof(IOWorkerHandle), MEMORY_HEAP);
    if (g->Handles != NULL)
        MEMORY_FREE(g->Handles, sizeof(IOWorkerHandle *) * g->HandleSlots, MEMORY_HEAP);
    GlobalIOWorker = NULL;
    MEMORY_FREE(g->Entries, sizeof(IOWorkerEntry) * g->EntryCapacity, MEMORY_HEAP);
    pthread_mutex_destroy(&g->PortLock);
    pthread_cond_destroy(&g->PortReady);
    pthread_mutex_destroy(&g->ReactorLock);
    g->Header.Magic = 0;
    MEMORY_FREE(g, sizeof(IOWorkerGlobal), MEMORY_HEAP);
    return 1;
}

static uint32_t IOWorker_ThreadEntry(void *argument) {
    return IOWorker_ThreadProc(argument);
}

int IOWorker_SetThreadCount(int32_t count) {
    IOWorkerGlobal *g = GlobalIOWorker;
    IOWORKER_CHECK(g);
    if (count > 0) {
        CORE_ASSERT(g->ThreadCount == 0, "Threads already created");
        g->Threads = (ThreadRecord **)MEMORY_ALLOC(sizeof(ThreadRecord *) * count, MEMORY_HEAP);
        for (int32_t i = 0; i < count; i++) {
            CORE_ASSERT(Thread_Create(&g->Threads[i], g, IOWorker_ThreadEntry),
                        "Unable to create IOWorker thread");
        }
        g->ThreadCount = count;
        return 1;
    }
    if (g->ThreadCount == 0)
        return 1;
    // One stop packet, posted once per worker; a worker that takes it never
    // waits again, so n posts stop exactly n workers. It stays valid (this
    // frame) until every join has returned.
    IOWorkerPacket stop;
    memset(&stop, 0, sizeof(stop));
    stop.Completion = IOWorker_Stop;
    for (int32_t i = 0; i < g->ThreadCount; i++) IOWorker_Post(NULL, g, &stop);
    for (int32_t i = 0; i < g->ThreadCount; i++) Thread_Join(-1, &g->Threads[i]);
    MEMORY_FREE(g->Threads, sizeof(ThreadRecord *) * g->ThreadCount, MEMORY_HEAP);
    g->Threads = NULL;
    g->ThreadCount = 0;
    return 1;
}

int32_t IOWorker_GetThreadCount(void) {
    IOWorkerGlobal *g = GlobalIOWorker;
    return g != NULL ? g->ThreadCount : 0;
}

static int IOWorker_Enqueue(void *key, uint32_t bytes, IOWorkerPacket *packet) {
    IOWorkerGlobal *g = GlobalIOWorker;
    CLASS_CHECK_POINTER(g);
    pthread_mutex_lock(&g->PortLock);
    if (g->EntryCount == g->EntryCapacity) {
        int32_t capacity = g->EntryCapacity * 2;
        IOWorkerEntry *entries =
            (IOWorkerEntry *)MEMORY_ALLOC(sizeof(IOWorkerEntry) * capacity, MEMORY_HEAP);
        for (int32_t i = 0; i < g->EntryCount; i++)
            entries[i] = g->Entries[(g->EntryHead + i) % g->EntryCapacity];
        MEMORY_FREE(g->Entries, sizeof(IOWorkerEntry) * g->EntryCapacity, MEMORY_HEAP);
        g->Entries = entries;
        g->EntryCapacity = capacity;
        g->EntryHead = 0;
    }
    IOWorkerEntry *entry = &g->Entries[(g->EntryHead + g->EntryCount) % g->EntryCapacity];
    entry->Key = key;
    entry->Bytes = bytes;
    entry->Packet = packet;
    __atomic_store_n(&g->EntryCount, g->EntryCount + 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&g->PortLock);
    // A polling worker takes the entry itself, and wakes another when it
    // leaves more behind. It stops polling before it takes the lock, so a
    // poster that still sees it polling posted before that lock.
    if (__atomic_load_n(&g->Spinning, __ATOMIC_SEQ_CST) != 0)
        return 1;
    // Signalled after the unlock, so that the woken worker does not block
    // at once on the lock this thread still holds. The port outlives its
    // posters (Deinit joins the workers first).
    pthread_cond_signal(&g->PortReady);
    return 1;
}

int IOWorker_Post(void *reserved, void *key, IOWorkerPacket *packet) {
    (void)reserved;
    return IOWorker_Enqueue(key, 0, packet);
}

int IOWorker_PostCompletion(void *key, IOWorkerPacket *packet, uint32_t status, uint32_t bytes) {
    CLASS_CHECK_POINTER(packet);
    packet->Overlapped.Status = status;
    packet->Overlapped.Bytes = bytes;
    return IOWorker_Enqueue(key, bytes, packet);
}

static long IOWorker_ElapsedNs(const struct timespec *since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - since->tv_sec) * 1000000000L + (now.tv_nsec - since->tv_nsec);
}

// 1 when a polling worker would not take a core from a thread that has
// work: the main thread, the reactor and every worker awake (the caller
// among them) each get one of the cores the affinity mask allows first.
// On two pinned cores a poll competes with the main thread or the
// reactor for the core that would run them, and with the server beside us.
static int IOWorker_HasSpareCore(IOWorkerGlobal *g) {
    int32_t busy = __atomic_load_n(&g->Awake, __ATOMIC_ACQUIRE) + 1 +
                   __atomic_load_n(&g->ReactorUp, __ATOMIC_ACQUIRE);
    return busy <= g->Cores;
}

// One worker at a time polls for a while, and only on a spare core; the
// others sleep at once.
static void IOWorker_Spin(IOWorkerGlobal *g) {
    if (!IOWorker_HasSpareCore(g))
        return;
    int32_t idle = 0;
    if (!__atomic_compare_exchange_n(&g->Spinning, &idle, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (uint32_t round = 1; __atomic_load_n(&g->EntryCount, __ATOMIC_SEQ_CST) == 0; round++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((round & 63) == 0 && IOWorker_ElapsedNs(&start) >= IOWORKER_SPINNS)
            break;
    }
    __atomic_store_n(&g->Spinning, 0, __ATOMIC_SEQ_CST);
}

int IOWorker_WaitPacket(void **key, uint32_t *bytes, IOWorkerPacket **packet) {
    IOWorkerGlobal *g = GlobalIOWorker;
    IOWORKER_CHECK(g);
    IOWorker_Spin(g);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += IOWORKER_WAITMS / 1000;
    deadline.tv_nsec += (long)(IOWORKER_WAITMS % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&g->PortLock);
    if (g->EntryCount == 0) {
        __atomic_sub_fetch(&g->Awake, 1, __ATOMIC_ACQ_REL);
        while (g->EntryCount == 0) {
            if (pthread_cond_timedwait(&g->PortReady, &g->PortLock, &deadline) == ETIMEDOUT &&
                g->EntryCount == 0) {
                __atomic_add_fetch(&g->Awake, 1, __ATOMIC_ACQ_REL);
                pthread_mutex_unlock(&g->PortLock);
                return 0;
            }
        }
        __atomic_add_fetch(&g->Awake, 1, __ATOMIC_ACQ_REL);
    }
    IOWorkerEntry entry = g->Entries[g->EntryHead];
    g->EntryHead = (g->EntryHead + 1) % g->EntryCapacity;
    __atomic_store_n(&g->EntryCount, g->EntryCount - 1, __ATOMIC_SEQ_CST);
    // Posts made while a worker polled woke nobody: pass the rest on.
    int more = g->EntryCount > 0;
    pthread_mutex_unlock(&g->PortLock);
    if (more)
        pthread_cond_signal(&g->PortReady);
    *key = entry.Key;
    *bytes = entry.Bytes;
    *packet = entry.Packet;
    return 1;
}

uint32_t IOWorker_ThreadProc(void *argument) {
    IOWorkerGlobal *g = (IOWorkerGlobal *)argument;
    IOWORKER_CHECK(g);
    __atomic_add_fetch(&g->Awake, 1, __ATOMIC_ACQ_REL);
    for (;;) {
        Thread_UpdateActivityTime();
        void *key = NULL;
        uint32_t bytes = 0;
        IOWorkerPacket *packet = NULL;
        IOWorker_WaitPacket(&key, &bytes, &packet);  // a failed operation comes as a packet too
        if (key == NULL || packet == NULL)
            continue;  // time-out or a key-0 packet
        if (packet->Completion == IOWorker_Stop) {
            __atomic_sub_fetch(&g->Awake, 1, __ATOMIC_ACQ_REL);
            return 0;
        }
        if (packet->Completion != NULL)
            packet->Completion(key, packet);
    }
}

// --- The reactor ---------------------------------------------------------

static IOWorkerHandle *IOWorker_FindHandle(IOWorkerGlobal *g, int32_t descriptor) {
    return descriptor >= 0 && descriptor < g->HandleSlots ? g->Handles[descriptor] : NULL;
}

// Room in the table for descriptor, doubling; 0 when memory runs out.
static int IOWorker_MakeSlot(IOWorkerGlobal *g, int32_t descriptor) {
    if (descriptor < g->HandleSlots)
        return 1;
    int32_t slots = g->HandleSlots > 0 ? g->HandleSlots : 64;
    while (slots <= descriptor && slots < (1 << 24)) slots *= 2;
    if (slots <= descriptor)
        return 0;
    IOWorkerHandle **table =
        (IOWorkerHandle **)MEMORY_ALLOC(sizeof(IOWorkerHandle *) * slots, MEMORY_HEAP);  // cleared
    if (table == NULL)
        return 0;
    if (g->Handles != NULL) {
        memcpy(table, g->Handles, sizeof(IOWorkerHandle *) * g->HandleSlots);
        MEMORY_FREE(g->Handles, sizeof(IOWorkerHandle *) * g->HandleSlots, MEMORY_HEAP);
    }
    g->Handles = table;
    g->HandleSlots = slots;
    return 1;
}

static void IOWorker_Append(IOWorkerPacket **first, IOWorkerPacket **last, IOWorkerPacket *p) {
    p->IoNext = NULL;
    if (*last != NULL)
        (*last)->IoNext = p;
    else
        *first = p;
    *last = p;
}

static IOWorkerPacket *IOWorker_TakeFirst(IOWorkerPacket **first, IOWorkerPacket **last) {
    IOWorkerPacket *p = *first;
    if (p == NULL)
        return NULL;
    *first = p->IoNext;
    if (*first == NULL)
        *last = NULL;
    p->IoNext = NULL;
    return p;
}

// The reactor's finished operations of one event, posted once it left the
// reactor lock: a worker that re-arms its socket at once would otherwise
// block on that lock and need a wake when the reactor lets go of it.
#define IOWORKER_BATCH 16
typedef struct IOWorkerBatch {
    IOWorkerEntry Entries[IOWORKER_BATCH];
    int32_t Count;
} IOWorkerBatch;

static thread_local IOWorkerBatch *IOWorkerReactorBatch = NULL;  // set on the reactor only

// Under the reactor lock: posts the finished packet, or on the reactor
// keeps it for IOWorker_FlushBatch.
static void IOWorker_Finish(IOWorkerHandle *h, IOWorkerPacket *p, uint32_t status, uint32_t bytes) {
    IOWorkerBatch *batch = IOWorkerReactorBatch;
    if (batch == NULL || batch->Count == IOWORKER_BATCH) {
        IOWorker_PostCompletion(h->Key, p, status, bytes);
        return;
    }
    p->Overlapped.Status = status;
    p->Overlapped.Bytes = bytes;
    IOWorkerEntry *entry = &batch->Entries[batch->Count++];
    entry->Key = h->Key;
    entry->Bytes = bytes;
    entry->Packet = p;
}

// After the reactor lock: in the order the operations finished. A receive
// its owner marked runs its completion here, saving the wake of a worker
// and the hop; what that completion starts and the reactor finishes at once
// joins the batch behind it.
static void IOWorker_FlushBatch(IOWorkerBatch *batch) {
    for (int32_t i = 0; i < batch->Count; i++) {
        IOWorkerEntry entry = batch->Entries[i];
        if (entry.Packet->IoOnReactor && entry.Packet->IoKind == IOWORKER_IO_RECEIVE &&
            entry.Packet->Completion != NULL && entry.Key != NULL)
            entry.Packet->Completion(entry.Key, entry.Packet);
        else
            IOWorker_Enqueue(entry.Key, entry.Bytes, entry.Packet);
    }
    batch->Count = 0;
}

static void IOWorker_PostFailure(IOWorkerHandle *h, IOWorkerPacket *p, int error) {
    p->IoErrno = error;
    IOWorker_Finish(h, p, PlatformLinux_ErrorFromErrno(error, 0), p->Overlapped.Bytes);
}

// A connect in progress: finished when the socket has a peer, failed when
// it has a pending error; 0 while neither (a readiness edge that came for
// something else).
static int IOWorker_TryConnect(IOWorkerHandle *h, IOWorkerPacket *p) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(h->Descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        IOWorker_PostFailure(h, p, error);
        return 1;
    }
    struct sockaddr_storage peer;
    length = sizeof(peer);
    if (getpeername(h->Descriptor, (struct sockaddr *)&peer, &length) != 0) {
        if (errno == ENOTCONN)
            return 0;
        IOWorker_PostFailure(h, p, errno);
        return 1;
    }
    IOWorker_Finish(h, p, 0, 0);
    return 1;
}

static int IOWorker_TryAccept(IOWorkerHandle *h, IOWorkerPacket *p) {
    for (;;) {
        socklen_t length = p->IoSize;
        int fd = accept4(h->Descriptor, (struct sockaddr *)p->IoBuffer, &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            p->IoDescriptor = fd;
            IOWorker_Finish(h, p, 0, (uint32_t)length);
            return 1;
        }
        // A connection that went away before it was taken is not ours to report.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        IOWorker_PostFailure(h, p, errno);
        return 1;
    }
}

// Tries the system call for the packet; 1 when it finished (posted), 0 when
// it must wait for readiness. Under the reactor lock.
static int IOWorker_TryIo(IOWorkerHandle *h, IOWorkerPacket *p) {
    if (p->IoKind == IOWORKER_IO_CONNECT)
        return IOWorker_TryConnect(h, p);
    if (p->IoKind == IOWORKER_IO_ACCEPT)
        return IOWorker_TryAccept(h, p);
    for (;;) {
        ssize_t n;
        if (p->IoKind == IOWORKER_IO_RECEIVE)
            n = read(h->Descriptor, p->IoBuffer, p->IoSize);
        else
            n = send(h->Descriptor, p->IoBuffer, p->IoSize, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK && p->IoKind == IOWORKER_IO_SEND)
            n = write(h->Descriptor, p->IoBuffer, p->IoSize);  // a pipe
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (p->IoKind == IOWORKER_IO_RECEIVE)
                h->ReadReady = 0;
            return 0;
        }
        if (n < 0) {
            IOWorker_PostFailure(h, p, errno);
            return 1;
        }
        p->Overlapped.Bytes += (uint32_t)n;
        // A short read emptied the descriptor; bytes after it bring an edge.
        if (p->IoKind == IOWORKER_IO_RECEIVE && n > 0 && (uint32_t)n < p->IoSize && !h->Hangup)
            h->ReadReady = 0;
        if (p->IoKind == IOWORKER_IO_SEND && (uint32_t)n < p->IoSize) {
            // Partial send: the rest goes when there is room again.
            p->IoBuffer = (uint8_t *)p->IoBuffer + n;
            p->IoSize -= (uint32_t)n;
            continue;
        }
        IOWorker_Finish(h, p, 0, p->Overlapped.Bytes);
        return 1;
    }
}

static void IOWorker_Drain(IOWorkerHandle *h, IOWorkerPacket **first, IOWorkerPacket **last) {
    while (*first != NULL && IOWorker_TryIo(h, *first)) IOWorker_TakeFirst(first, last);
}

static uint32_t IOWorker_ReactorProc(void *argument) {
    IOWorkerGlobal *g = (IOWorkerGlobal *)argument;
    struct epoll_event events[64];
    IOWorkerBatch batch;
    batch.Count = 0;
    IOWorkerReactorBatch = &batch;
    for (;;) {
        Thread_UpdateActivityTime();
        int n = epoll_wait(g->Epoll, events, 64, IOWORKER_WAITMS);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        for (int i = 0; i < n; i++) {
            if (events[i].data.fd == g->StopEvent)
                return 0;
            pthread_mutex_lock(&g->ReactorLock);
            IOWorkerHandle *h = IOWorker_FindHandle(g, events[i].data.fd);
            if (h != NULL) {
                if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                    h->ReadReady = 1;
                if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                    h->Hangup = 1;
                IOWorker_Drain(h, &h->ReadFirst, &h->ReadLast);
                IOWorker_Drain(h, &h->WriteFirst, &h->WriteLast);
            }
            pthread_mutex_unlock(&g->ReactorLock);
            IOWorker_FlushBatch(&batch);
        }
    }
}

// Under the reactor lock.
static int IOWorker_StartReactor(IOWorkerGlobal *g) {
    if (g->Reactor != NULL)
        return 1;
    g->Epoll = epoll_create1(EPOLL_CLOEXEC);
    g->StopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g->Epoll < 0 || g->StopEvent < 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    struct epoll_event event;
    memset(&event, 0, sizeof(event));
    event.events = EPOLLIN;
    event.data.fd = g->StopEvent;
    epoll_ctl(g->Epoll, EPOLL_CTL_ADD, g->StopEvent, &event);
    if (!Thread_Create(&g->Reactor, g, IOWorker_ReactorProc))
        return 0;
    __atomic_store_n(&g->ReactorUp, 1, __ATOMIC_RELEASE);
    return 1;
}

static void IOWorker_StopReactor(IOWorkerGlobal *g) {
    if (g->Reactor != NULL) {
        uint64_t one = 1;
        (void)!write(g->StopEvent, &one, sizeof(one));
        Thread_Join(-1, &g->Reactor);
        __atomic_store_n(&g->ReactorUp, 0, __ATOMIC_RELEASE);
    }
    if (g->Epoll >= 0)
        close(g->Epoll);
    if (g->StopEvent >= 0)
        close(g->StopEvent);
    g->Epoll = g->StopEvent = -1;
}

int IOWorker_AddHandle(int32_t descriptor, void *key) {
    IOWorkerGlobal *g = GlobalIOWorker;
    CLASS_CHECK_POINTER(g);
    struct stat st;
    if (fstat(descriptor, &st) != 0) {
        PlatformLinux_SetLastErrorFromErrno(errno);
        return 0;
    }
    int watch = S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode);
    pthread_mutex_lock(&g->ReactorLock);
    if (descriptor < 0 || IOWorker_FindHandle(g, descriptor) != NULL ||
        !IOWorker_MakeSlot(g, descriptor) || (watch && !IOWorker_StartReactor(g))) {
        pthread_mutex_unlock(&g->ReactorLock);
        return 0;
    }
    IOWorkerHandle *h = (IOWorkerHandle *)MEMORY_ALLOC(sizeof(IOWorkerHandle), MEMORY_HEAP);
    h->Descriptor = descriptor;
    h->Key = key;
    h->Watched = watch;
    h->ReadReady = 1;
    h->Hangup = 0;
    if (watch) {
        int flags = fcntl(descriptor, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0)  // accepted sockets come non-blocking
            fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
        struct epoll_event event;
        memset(&event, 0, sizeof(event));
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.fd = descriptor;
        if (epoll_ctl(g->Epoll, EPOLL_CTL_ADD, descriptor, &event) != 0) {
            PlatformLinux_SetLastErrorFromErrno(errno);
            MEMORY_FREE(h, sizeof(IOWorkerHandle), MEMORY_HEAP);
            pthread_mutex_unlock(&g->ReactorLock);
            return 0;
        }
    }
    g->Handles[descriptor] = h;
    pthread_mutex_unlock(&g->ReactorLock);
    return 1;
}

int IOWorker_RemoveHandle(int32_t descriptor) {
    IOWorkerGlobal *g = GlobalIOWorker;
    CLASS_CHECK_POINTER(g);
    pthread_mutex_lock(&g->ReactorLock);
    IOWorkerHandle *h = IOWorker_FindHandle(g, descriptor);
    if (h == NULL) {
        pthread_mutex_unlock(&g->ReactorLock);
        return 0;
    }
    g->Handles[descriptor] = NULL;
    if (h->Watched)
        epoll_ctl(g->Epoll, EPOLL_CTL_DEL, descriptor, NULL);
    IOWorkerPacket *p;
    while ((p = IOWorker_TakeFirst(&h->ReadFirst, &h->ReadLast)) != NULL)
        IOWorker_PostCompletion(h->Key, p, IOWORKER_ERROR_OPERATION_ABORTED, p->Overlapped.Bytes);
    while ((p = IOWorker_TakeFirst(&h->WriteFirst, &h->WriteLast)) != NULL)
        IOWorker_PostCompletion(h->Key, p, IOWORKER_ERROR_OPERATION_ABORTED, p->Overlapped.Bytes);
    pthread_mutex_unlock(&g->ReactorLock);
    MEMORY_FREE(h, sizeof(IOWorkerHandle), MEMORY_HEAP);
    return 1;
}

static int IOWorker_StartIo(int32_t descriptor, void *buffer, uint32_t size, IOWorkerPacket *packet,
                            uint32_t kind, const void *address = NULL, uint32_t addressSize = 0) {
    IOWorkerGlobal *g = GlobalIOWorker;
    CLASS_CHECK_POINTER(g);
    CLASS_CHECK_POINTER(packet);
    pthread_mutex_lock(&g->ReactorLock);
    IOWorkerHandle *h = IOWorker_FindHandle(g, descriptor);
    if (h == NULL || !h->Watched) {
        pthread_mutex_unlock(&g->ReactorLock);
        Platform_SetLastError(PLATFORM_ERROR_INVALID_HANDLE);
        return 0;
    }
    packet->Overlapped.Status = IOWORKER_ERROR_IO_PENDING;
    packet->Overlapped.Bytes = 0;
    packet->IoBuffer = buffer;
    packet->IoSize = size;
    packet->IoKind = kind;
    packet->IoErrno = 0;
    packet->IoDescriptor = -1;
    if (kind == IOWORKER_IO_CONNECT) {
        // Started under the lock, so the edge that ends it waits for the
        // packet to be parked.
        int started;
        do started = connect(descriptor, (const struct sockaddr *)address, addressSize);
        while (started != 0 && errno == EINTR);
        if (started == 0 || errno != EINPROGRESS) {
            if (started == 0)
                IOWorker_PostCompletion(h->Key, packet, 0, 0);
            else
                IOWorker_PostFailure(h, packet, errno);
            pthread_mutex_unlock(&g->ReactorLock);
            return 1;
        }
    }
    int reads = kind == IOWORKER_IO_RECEIVE || kind == IOWORKER_IO_ACCEPT;
    IOWorkerPacket **first = reads ? &h->ReadFirst : &h->WriteFirst;
    IOWorkerPacket **last = reads ? &h->ReadLast : &h->WriteLast;
    // Only the oldest waiting request may try: order is kept per direction.
    // The try and the parking happen under the lock the reactor takes, so a
    // readiness edge between the two is never lost. A receive on a
    // descriptor last seen empty, with no edge since, parks at once.
    int tries = *first == NULL && (kind != IOWORKER_IO_RECEIVE || h->ReadReady);
    if (!tries || !IOWorker_TryIo(h, packet))
        IOWorker_Append(first, last, packet);
    pthread_mutex_unlock(&g->ReactorLock);
    return 1;
}

int IOWorker_Receive(int32_t descriptor, void *buffer, uint32_t size, IOWorkerPacket *packet) {
    return IOWorker_StartIo(descriptor, buffer, size, packet, IOWORKER_IO_RECEIVE);
}

int IOWorker_Send(int32_t descriptor, const void *data, uint32_t size, IOWorkerPacket *packet) {
    return IOWorker_StartIo(descriptor, (void *)data, size, packet, IOWORKER_IO_SEND);
}

int IOWorker_Connect(int32_t descriptor, const void *address, uint32_t addressSize,
                     IOWorkerPacket *packet) {
    CLASS_CHECK_POINTER(address);
    return IOWorker_StartIo(descriptor, NULL, 0, packet, IOWORKER_IO_CONNECT, address, addressSize);
}

int IOWorker_Accept(int32_t descriptor, void *buffer, uint32_t size, IOWorkerPacket *packet) {
    CLASS_CHECK_POINTER(buffer);
    return IOWorker_StartIo(descriptor, buffer, size, packet, IOWORKER_IO_ACCEPT);
}
