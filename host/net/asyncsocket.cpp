// asyncsocket.cpp - TCP sockets on the worker pool's reactor
// (platform/ioport.h). Connect, accept, receive and send are records handed
// to the reactor; their completions run on the workers and post the next
// step. The descriptor lives in a holder that every record in flight
// references, and is closed with the last reference. The system calls are
// behind net/asyncsocket-os.h.
#include "net/asyncsocket.h"

#include <string.h>

#include "net/asyncsocket-os.h"

#include "core/core.h"
#include "core/sync.h"
#include "core/ticks.h"
#include "platform/asyncfile.h"
#include "platform/ioworker.h"
#include "platform/platform.h"

#define ASYNCSOCKET_ADDRESSAREA 128           // room for the peer's address of an accept
#define ASYNCSOCKET_INLINEROUNDS 16           // buffers a loop moves on one worker before it yields
#define ASYNCSOCKET_RECEIVEMAX (1024 * 1024)  // the largest receive size an owner may set
#define ASYNCSOCKET_ACCEPTPAUSEMS 100         // the first pause after a failed accept
#define ASYNCSOCKET_ACCEPTPAUSEMAXMS 1000     // the longest, while failures go on
#define ASYNCSOCKET_SPARERECORDS 128          // buffer records kept for the next sockets (4 MiB)

// Winsock numbers of the errors that end an operation without closing.
#define ASYNCSOCKET_WSAEINTR 10004
#define ASYNCSOCKET_WSAEWOULDBLOCK 10035
#define ASYNCSOCKET_WSAESHUTDOWN 10058

struct AsyncSocketHolder {
    IOWorkerPacket Packet;  // first: a lingering close runs as a packet
    int32_t Descriptor;
    int32_t References;  // atomic
    int32_t Linger;      // atomic
    int32_t Watched;     // added to the reactor (under the socket's state lock)
};

struct AsyncSocketRecord;
typedef void (*AsyncSocketStep)(AsyncSocket *socket, AsyncSocketRecord *record);

struct AsyncSocketRecord {
    IOWorkerPacket Packet;  // first: the reactor's overlapped record
    AsyncSocketStep Next;   // what the worker runs when the packet comes
    AsyncSocket *Owner;
    AsyncSocketHolder *Holder;  // the descriptor this operation works on
    void *Pin;                  // set while the record holds its socket reference
    uint32_t Length;
    uint32_t Done;  // bytes of the buffer a send moved before it had to wait
    uint32_t Capacity;
    uint8_t *Buffer;  // Capacity bytes following the record
};

enum {
    ASYNCSOCKET_PAIR_ACCEPT,
    ASYNCSOCKET_PAIR_RECEIVESPACE,
    ASYNCSOCKET_PAIR_RECEIVE,
    ASYNCSOCKET_PAIR_SENDAVAILABLE,
    ASYNCSOCKET_PAIR_SEND,
    ASYNCSOCKET_PAIR_CLOSE,
    ASYNCSOCKET_PAIR_CONNECT,
    ASYNCSOCKET_PAIRS
};

struct AsyncSocketPair {
    CriticalSection *Lock;
    void *Context;
    void *Function;
};

struct AsyncSocket {
    ClassHeader Header;
    MeterRW *Meter;
    CriticalSection *StateLock;  // Holder, Address, Port
    AsyncSocketHolder *Holder;   // NULL: closed
    int32_t Kind;
    int32_t LastError;  // atomic; the first one wins
    uint32_t Address;
    uint16_t Port;
    int32_t AcceptPending, ReceivePending, SendPending, ConnectPending;  // atomic
    // Set by StartReceive/StartSend: a loop that is stopping looks again.
    int32_t ReceiveWanted, SendWanted;  // atomic
    int32_t Connected, Open;            // atomic
    int32_t SendInline;                 // atomic: StartSend sends on the caller's thread
    int32_t ReceiveOnReactor;           // atomic: received bytes reach the owner on the reactor
    int32_t HalfClose;                  // atomic: the peer's end stops only receiving
    int32_t InputEnded;                 // atomic: it did; receiving never starts again
    int32_t AcceptPauseMs;              // the accept loop's: its last pause, 0 after a success
    uint64_t AcceptResume;              // atomic: the tick before which Accept starts nothing
    AsyncSocketPair Pairs[ASYNCSOCKET_PAIRS];
    AsyncSocketRecord *ReceiveRecord, *SendRecord, *ConnectRecord, *AcceptRecord;
};

struct AsyncSocketGlobal {
    ClassHeader Header;
    int32_t InFlight;  // atomic
    // Receive and send records of deleted sockets, linked through Owner:
    // a server accepting many short connections reuses their buffers
    // instead of allocating and zeroing 64 KiB for each.
    CriticalSection *SpareLock;
    AsyncSocketRecord *Spare;
    int32_t SpareCount;
};

static AsyncSocketGlobal *GlobalAsyncSocket = NULL;

#define ASYNCSOCKET_CHECK(s) CLASS_CHECK(s, ASYNCSOCKET_MAGIC)

static int32_t AsyncSocket_Load(const int32_t *value) {
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

static void AsyncSocket_Store(int32_t *value, int32_t to) {
    __atomic_store_n(value, to, __ATOMIC_SEQ_CST);
}

static int AsyncSocket_Claim(int32_t *flag) {
    int32_t expected = 0;
    return __atomic_compare_exchange_n(flag, &expected, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void AsyncSocket_CountInFlight(int32_t delta) {
    AsyncSocketGlobal *g = GlobalAsyncSocket;
    CORE_ASSERT(g != NULL, "AsyncSocket used before AsyncSocket_Initialize");
    __atomic_add_fetch(&g->InFlight, delta, __ATOMIC_ACQ_REL);
}

int AsyncSocket_Initialize(void) {
    CORE_ASSERT(GlobalAsyncSocket == NULL, "AsyncSocket already initialized");
    // Connect and accept are the reactor's own: there are no extension
    // functions to bind here.
    AsyncSocketGlobal *g =
        (AsyncSocketGlobal *)MEMORY_ALLOC(sizeof(AsyncSocketGlobal), MEMORY_HEAP);
    g->Header.Magic = ASYNCSOCKETGLOBAL_MAGIC;
    CriticalSection_Create(&g->SpareLock);
    GlobalAsyncSocket = g;
    return 1;
}

int AsyncSocket_IsInitialized(void) {
    return GlobalAsyncSocket != NULL;
}

int AsyncSocket_Deinitialize(void) {
    AsyncSocketGlobal *g = GlobalAsyncSocket;
    CLASS_CHECK(g, ASYNCSOCKETGLOBAL_MAGIC);
    while (__atomic_load_n(&g->InFlight, __ATOMIC_ACQUIRE) > 0) Platform_Sleep(1);
    GlobalAsyncSocket = NULL;
    while (g->Spare != NULL) {
        AsyncSocketRecord *r = g->Spare;
        g->Spare = (AsyncSocketRecord *)r->Owner;
        MEMORY_FREE(r, sizeof(AsyncSocketRecord) + r->Capacity, MEMORY_HEAP);
    }
    CriticalSection_Delete(&g->SpareLock);
    g->Header.Magic = 0;
    MEMORY_FREE(g, sizeof(AsyncSocketGlobal), MEMORY_HEAP);
    return 1;
}

int32_t AsyncSocket_GetInFlightCount(void) {
    AsyncSocketGlobal *g = GlobalAsyncSocket;
    return g != NULL ? __atomic_load_n(&g->InFlight, __ATOMIC_ACQUIRE) : 0;
}

// --- Descriptors ------------------------------------------------------------

static int AsyncSocket_CloseOnWorker(void *key, IOWorkerPacket *packet) {
    (void)key;
    AsyncSocketHolder *holder = (AsyncSocketHolder *)packet;
    AsyncSocketOS_Close(holder->Descriptor);
    MEMORY_FREE(holder, sizeof(AsyncSocketHolder), MEMORY_HEAP);
    AsyncSocket_CountInFlight(-1);
    return 1;
}

static void AsyncSocketHolder_Release(AsyncSocketHolder *holder) {
    if (holder == NULL || __atomic_sub_fetch(&holder->References, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    // A lingering close blocks until the peer took the data or 5 s passed.
    if (AsyncSocket_Load(&holder->Linger) && IOWorker_GetThreadCount() > 0) {
        AsyncSocket_CountInFlight(1);
        memset(&holder->Packet, 0, sizeof(holder->Packet));
        holder->Packet.Completion = AsyncSocket_CloseOnWorker;
        IOWorker_Post(NULL, holder, &holder->Packet);
        return;
    }
    AsyncSocketOS_Close(holder->Descriptor);
    MEMORY_FREE(holder, sizeof(AsyncSocketHolder), MEMORY_HEAP);
}

static AsyncSocketHolder *AsyncSocketHolder_Create(int32_t descriptor) {
    AsyncSocketHolder *holder =
        (AsyncSocketHolder *)MEMORY_ALLOC(sizeof(AsyncSocketHolder), MEMORY_HEAP);
    holder->Descriptor = descriptor;
    holder->References = 1;  // the socket's own while it is open
    return holder;
}

// The holder with a reference for the caller, NULL when closed.
static AsyncSocketHolder *AsyncSocket_TakeHolder(AsyncSocket *s) {
    CriticalSection_Enter(s->StateLock);
    AsyncSocketHolder *holder = s->Holder;
    if (holder != NULL)
        __atomic_add_fetch(&holder->References, 1, __ATOMIC_ACQ_REL);
    CriticalSection_Leave(s->StateLock);
    return holder;
}

// Adds the descriptor to the reactor once.
static int AsyncSocket_Watch(AsyncSocket *s, AsyncSocketHolder *holder) {
    CriticalSection_Enter(s->StateLock);
    int ok = holder->Watched || IOWorker_AddHandle(holder->Descriptor, s);
    if (ok)
        holder->Watched = 1;
    CriticalSection_Leave(s->StateLock);
    return ok;
}

// --- Callbacks --------------------------------------------------------------

static void AsyncSocket_SetPair(AsyncSocket *s, int32_t index, void *context, void *function) {
    ASYNCSOCKET_CHECK(s);
    AsyncSocketPair *pair = &s->Pairs[index];
    CriticalSection_Enter(pair->Lock);
    pair->Context = context;
    pair->Function = function;
    CriticalSection_Leave(pair->Lock);
}

int AsyncSocket_SetAcceptCallback(AsyncSocket *s, void *context, AsyncSocketAcceptCallback fn) {
    AsyncSocket_SetPair(s, ASYNCSOCKET_PAIR_ACCEPT, context, (void *)fn);
    return 1;
}
int AsyncSocket_SetReceiveSpaceCallback(AsyncSocket *s, void *context,
                                        AsyncSocketReceiveSpaceCallback fn) {
    AsyncSocket_SetPair(s, ASYNCSOCKET_PAIR_RECEIVESPACE, context, (void *)fn);
    return 1;
}
int AsyncSocket_SetReceiveCallback(AsyncSocket *s, void *context, AsyncSocketReceiveCallback fn) {
    AsyncSocket_SetPair(s, ASYNCSOCKET_PAIR_RECEIVE, context, (void *)fn);
    return 1;
}
int AsyncSocket_SetSendAvailableCallback(AsyncSocket *s, void *context,
                                         AsyncSocketSendAvailableCallback fn) {
    AsyncSocket_SetPair(s, ASYNCSOCKET_PAIR_SENDAVAILABLE, context, (void *)fn);
    return 1;
}
int AsyncSocket_SetSendCallback(AsyncSocket *s, void *context, AsyncSocketSendCallback fn) {
    AsyncSocket_SetPair(s, ASYNCSOCKET_PAIR_SEND, context, (void *)fn);
    return 1;
}
int AsyncSocket_SetCloseCallback(AsyncSocket *s, void *context, AsyncSocketCloseCallback fn) {
    AsyncSocket_SetPair(s, ASYNCSOCKET_PAIR_CLOSE, context, (void *)fn);
    return 1;
}
int AsyncSocket_SetConnectCallback(AsyncSocket *s, void *context, AsyncSocketConnectCallback fn) {
    AsyncSocket_SetPair(s, ASYNCSOCKET_PAIR_CONNECT, context, (void *)fn);
    return 1;
}

int AsyncSocket_SetCallbacks(AsyncSocket *s, const AsyncSocketCallbacks *callbacks, void *context) {
    static const AsyncSocketCallbacks none = {};
    const AsyncSocketCallbacks *c = callbacks != NULL ? callbacks : &none;
    // In the order of the pairs, each with its context only when it has a function.
    void *functions[ASYNCSOCKET_PAIRS] = {
        (void *)c->Accept, (void *)c->ReceiveSpace, (void *)c->Receive, (void *)c->SendAvailable,
        (void *)c->Send,   (void *)c->Close,        (void *)c->Connect};
    for (int32_t i = 0; i < ASYNCSOCKET_PAIRS; i++)
        AsyncSocket_SetPair(s, i, functions[i] != NULL ? context : NULL, functions[i]);
    return 1;
}

// Each call runs under its pair's lock; a pair without a function gives 0.
static int32_t AsyncSocket_CallCount(AsyncSocket *s, int32_t index) {
    AsyncSocketPair *pair = &s->Pairs[index];
    CriticalSection_Enter(pair->Lock);
    int32_t result = 0;
    if (pair->Function != NULL) {
        if (index == ASYNCSOCKET_PAIR_RECEIVESPACE)
            result = ((AsyncSocketReceiveSpaceCallback)pair->Function)(s, pair->Context);
        else
            result = ((AsyncSocketSendAvailableCallback)pair->Function)(s, pair->Context);
    }
    CriticalSection_Leave(pair->Lock);
    return result > 0 ? result : 0;
}

static void AsyncSocket_CallReceive(AsyncSocket *s, const uint8_t *data, int32_t bytes) {
    AsyncSocketPair *pair = &s->Pairs[ASYNCSOCKET_PAIR_RECEIVE];
    CriticalSection_Enter(pair->Lock);
    if (pair->Function != NULL)
        ((AsyncSocketReceiveCallback)pair->Function)(s, pair->Context, data, bytes);
    CriticalSection_Leave(pair->Lock);
}

static int32_t AsyncSocket_CallSend(AsyncSocket *s, uint8_t *buffer, int32_t maxBytes) {
    AsyncSocketPair *pair = &s->Pairs[ASYNCSOCKET_PAIR_SEND];
    CriticalSection_Enter(pair->Lock);
    int32_t copied = 0;
    if (pair->Function != NULL)
        copied = ((AsyncSocketSendCallback)pair->Function)(s, pair->Context, buffer, maxBytes);
    CriticalSection_Leave(pair->Lock);
    if (copied > maxBytes)
        copied = maxBytes;  // never more than the buffer holds
    return copied > 0 ? copied : 0;
}

static void AsyncSocket_CallClose(AsyncSocket *s) {
    AsyncSocketPair *pair = &s->Pairs[ASYNCSOCKET_PAIR_CLOSE];
    CriticalSection_Enter(pair->Lock);
    if (pair->Function != NULL)
        ((AsyncSocketCloseCallback)pair->Function)(s, pair->Context);
    CriticalSection_Leave(pair->Lock);
}

static void AsyncSocket_CallConnect(AsyncSocket *s, int32_t success) {
    AsyncSocketPair *pair = &s->Pairs[ASYNCSOCKET_PAIR_CONNECT];
    CriticalSection_Enter(pair->Lock);
    if (pair->Function != NULL)
        ((AsyncSocketConnectCallback)pair->Function)(s, pair->Context, success);
    CriticalSection_Leave(pair->Lock);
}

static int32_t AsyncSocket_CallAccept(AsyncSocket *s, AsyncSocket *accepted) {
    AsyncSocketPair *pair = &s->Pairs[ASYNCSOCKET_PAIR_ACCEPT];
    CriticalSection_Enter(pair->Lock);
    int32_t kept = 0;
    if (pair->Function != NULL)
        kept = ((AsyncSocketAcceptCallback)pair->Function)(s, pair->Context, accepted);
    CriticalSection_Leave(pair->Lock);
    return kept;
}

// --- Closing and errors -----------------------------------------------------

// Closes when the socket is open on the expected descriptor (any when
// NULL): the reactor forgets it at once, waiting operations end with 995,
// and the descriptor closes with the last operation's reference.
static int AsyncSocket_CloseHolder(AsyncSocket *s, AsyncSocketHolder *expected, int notify) {
    CriticalSection_Enter(s->StateLock);
    AsyncSocketHolder *holder = s->Holder;
    if (holder == NULL || (expected != NULL && holder != expected)) {
        CriticalSection_Leave(s->StateLock);
        return 1;
    }
    __atomic_store_n(&s->Holder, (AsyncSocketHolder *)NULL, __ATOMIC_RELEASE);
    AsyncSocket_Store(&s->Open, 0);
    AsyncSocket_Store(&s->Connected, 0);
    AsyncSocketOS_Abort(holder->Descriptor);
    if (holder->Watched)
        IOWorker_RemoveHandle(holder->Descriptor);
    CriticalSection_Leave(s->StateLock);
    AsyncSocketHolder_Release(holder);
    if (notify)
        AsyncSocket_CallClose(s);
    return 1;
}

static void AsyncSocket_SetErrorOnce(AsyncSocket *s, int32_t code) {
    int32_t expected = 0;
    __atomic_compare_exchange_n(&s->LastError, &expected, code, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

// A failed call: ends the operation quietly when the socket is closed or
// the error only says so; any other error is recorded (the first one wins)
// and closes the socket.
static void AsyncSocket_HandleError(AsyncSocket *s, AsyncSocketHolder *holder, int32_t code) {
    if (!AsyncSocket_Load(&s->Open))
        return;
    switch (code) {
        case 0:
        case IOWORKER_ERROR_OPERATION_ABORTED:
        case IOWORKER_ERROR_IO_PENDING:
        case ASYNCSOCKET_WSAEINTR:
        case ASYNCSOCKET_WSAEWOULDBLOCK:
        case ASYNCSOCKET_WSAESHUTDOWN:
            return;
        default:
            break;
    }
    // A failure of a descriptor the socket no longer uses is not its error.
    CriticalSection_Enter(s->StateLock);
    int current = holder == NULL || s->Holder == holder;
    CriticalSection_Leave(s->StateLock);
    if (!current)
        return;
    AsyncSocket_SetErrorOnce(s, code);
    AsyncSocket_CloseHolder(s, holder, 1);
}

// The Winsock number of a finished record's failure.
static int32_t AsyncSocket_RecordError(AsyncSocketRecord *r) {
    if (r->Packet.Overlapped.Status == IOWORKER_ERROR_OPERATION_ABORTED)
        return IOWORKER_ERROR_OPERATION_ABORTED;
    if (r->Packet.IoErrno != 0)
        return AsyncSocketOS_MapError(r->Packet.IoErrno);
    return (int32_t)r->Packet.Overlapped.Status;
}

// --- Records ----------------------------------------------------------------

static int AsyncSocket_RunRecord(void *key, IOWorkerPacket *packet) {
    (void)key;
    AsyncSocketRecord *r = (AsyncSocketRecord *)packet;
    r->Next(r->Owner, r);
    return 1;
}

static AsyncSocketRecord *AsyncSocketRecord_Create(AsyncSocket *s, uint32_t capacity) {
    AsyncSocketGlobal *g = GlobalAsyncSocket;
    AsyncSocketRecord *r = NULL;
    if (capacity == ASYNCSOCKET_BUFFERSIZE && g != NULL) {
        CriticalSection_Enter(g->SpareLock);
        r = g->Spare;
        if (r != NULL) {
            g->Spare = (AsyncSocketRecord *)r->Owner;
            g->SpareCount--;
        }
        CriticalSection_Leave(g->SpareLock);
    }
    // A kept record's buffer is left as it was: every move writes it first.
    if (r != NULL)
        memset(r, 0, sizeof(AsyncSocketRecord));
    else
        r = (AsyncSocketRecord *)MEMORY_ALLOC(sizeof(AsyncSocketRecord) + capacity, MEMORY_HEAP);
    r->Owner = s;
    r->Capacity = capacity;
    r->Buffer = (uint8_t *)(r + 1);
    return r;
}

static void AsyncSocketRecord_Delete(AsyncSocketRecord **r) {
    AsyncSocketGlobal *g = GlobalAsyncSocket;
    if ((*r)->Capacity == ASYNCSOCKET_BUFFERSIZE && g != NULL) {
        CriticalSection_Enter(g->SpareLock);
        int kept = g->SpareCount < ASYNCSOCKET_SPARERECORDS;
        if (kept) {
            (*r)->Owner = (AsyncSocket *)g->Spare;
            g->Spare = *r;
            g->SpareCount++;
        }
        CriticalSection_Leave(g->SpareLock);
        if (kept) {
            *r = NULL;
            return;
        }
    }
    MEMORY_FREE(*r, sizeof(AsyncSocketRecord) + (*r)->Capacity, MEMORY_HEAP);
    *r = NULL;
}

// Takes what an operation holds while in flight: a count, a socket
// reference and a descriptor reference. 0 when the socket is closed.
static int AsyncSocket_Pin(AsyncSocket *s, AsyncSocketRecord *r) {
    AsyncSocketHolder *holder = AsyncSocket_TakeHolder(s);
    if (holder == NULL)
        return 0;
    AsyncSocket_CountInFlight(1);
    r->Holder = holder;
    r->Pin = Class_RetainAndReturn(s, r);
    return 1;
}

// Gives back what AsyncSocket_Pin took, from locals: the socket may be
// deleted (and the record with it) by the release.
static void AsyncSocket_Unpin(AsyncSocket *s, AsyncSocketHolder *holder, void *pin) {
    AsyncSocketHolder_Release(holder);
    if (pin != NULL)
        Class_ReleaseAndClear(s, &pin);
    AsyncSocket_CountInFlight(-1);
}

static void AsyncSocket_Post(AsyncSocketRecord *r, AsyncSocketStep step) {
    r->Next = step;
    memset(&r->Packet, 0, sizeof(r->Packet));
    r->Packet.Completion = AsyncSocket_RunRecord;
    IOWorker_Post(NULL, r->Owner, &r->Packet);
}

// Starts a loop unless one is pending: the record is pinned and posted.
static int AsyncSocket_BeginLoop(AsyncSocket *s, int32_t *pending, AsyncSocketRecord *r,
                                 AsyncSocketStep step) {
    if (!AsyncSocket_Claim(pending))
        return 1;
    if (!AsyncSocket_Pin(s, r)) {
        AsyncSocket_Store(pending, 0);
        return 1;
    }
    AsyncSocket_Post(r, step);
    return 1;
}

// Ends a receive or send loop. A restart the owner asked for while the loop
// decided to stop is taken here instead of being lost.
static void AsyncSocket_EndLoop(AsyncSocket *s, AsyncSocketRecord *r, int32_t *pending,
                                int32_t *wanted, AsyncSocketStep start) {
    AsyncSocketHolder *holder = r->Holder;
    void *pin = r->Pin;
    r->Holder = NULL;
    r->Pin = NULL;
    AsyncSocket_Store(pending, 0);
    if (AsyncSocket_Load(wanted) && AsyncSocket_Load(&s->Connected) && AsyncSocket_Claim(pending)) {
        // The socket may have been opened again meanwhile: go on with its
        // current descriptor.
        AsyncSocketHolder *current = AsyncSocket_TakeHolder(s);
        AsyncSocketHolder_Release(holder);
        if (current != NULL) {
            r->Holder = current;
            r->Pin = pin;
            AsyncSocket_Post(r, start);
            return;
        }
        AsyncSocket_Store(pending, 0);
        holder = NULL;
    }
    AsyncSocket_Unpin(s, holder, pin);
}

static void AsyncSocket_EndOperation(AsyncSocket *s, AsyncSocketRecord *r, int32_t *pending) {
    AsyncSocketHolder *holder = r->Holder;
    void *pin = r->Pin;
    r->Holder = NULL;
    r->Pin = NULL;
    AsyncSocket_Store(pending, 0);
    AsyncSocket_Unpin(s, holder, pin);
}

// --- Receive loop -----------------------------------------------------------

static void AsyncSocket_ReceiveStart(AsyncSocket *s, AsyncSocketRecord *r);
static void AsyncSocket_ReceiveLoop(AsyncSocket *s, AsyncSocketRecord *r, int drained);

static void AsyncSocket_EndReceive(AsyncSocket *s, AsyncSocketRecord *r) {
    AsyncSocket_EndLoop(s, r, &s->ReceivePending, &s->ReceiveWanted, AsyncSocket_ReceiveStart);
}

// The peer closed its side: the socket closes, or with half-close on only
// receiving ends and the owner hears of it.
static void AsyncSocket_PeerEnded(AsyncSocket *s, AsyncSocketRecord *r) {
    if (!AsyncSocket_Load(&s->HalfClose)) {
        AsyncSocket_CloseHolder(s, r->Holder, 1);
        return;
    }
    AsyncSocket_Store(&s->InputEnded, 1);
    AsyncSocket_CallReceive(s, NULL, 0);
}

static void AsyncSocket_ReceiveDone(AsyncSocket *s, AsyncSocketRecord *r) {
    uint32_t status = r->Packet.Overlapped.Status;
    uint32_t bytes = status == 0 ? r->Packet.Overlapped.Bytes : 0;
    MeterRW_AddRead(s->Meter, bytes);  // also settles the reservation
    if (status != 0) {
        AsyncSocket_HandleError(s, r->Holder, AsyncSocket_RecordError(r));
        AsyncSocket_EndReceive(s, r);
        return;
    }
    if (bytes == 0) {
        AsyncSocket_PeerEnded(s, r);
        AsyncSocket_EndReceive(s, r);
        return;
    }
    AsyncSocket_CallReceive(s, r->Buffer, (int32_t)bytes);
    // Fewer bytes than asked for: the reactor's read emptied the socket.
    AsyncSocket_ReceiveLoop(s, r, bytes < r->Length);
}

// How much the loop may move now: the owner's answer, at most the
// record's buffer, cut by the meter. 0 ends the loop.
static int32_t AsyncSocket_Allowed(AsyncSocket *s, AsyncSocketRecord *r, int32_t pair,
                                   int (*reserve)(MeterRW *, int32_t *)) {
    int32_t n = 0;
    if (AsyncSocket_Load(&s->Connected))
        n = AsyncSocket_CallCount(s, pair);
    if (n > (int32_t)r->Capacity)
        n = (int32_t)r->Capacity;
    if (n > 0 && !reserve(s->Meter, &n))
        n = 0;
    return n;
}

static void AsyncSocket_Arm(AsyncSocketRecord *r, AsyncSocketStep step) {
    r->Next = step;
    memset(&r->Packet, 0, sizeof(r->Packet));
    r->Packet.Completion = AsyncSocket_RunRecord;
}

// Bytes already waiting are taken here on the worker, a few buffers in a
// row, without a round through the port; only an empty socket waits in the
// reactor. After the last inline round the loop goes back to the port so
// that one busy socket does not keep a worker. drained: the last read came
// short, so the socket is empty and the loop waits in the reactor at once
// (bytes after that read bring a readiness edge the reactor keeps).
static void AsyncSocket_ReceiveLoop(AsyncSocket *s, AsyncSocketRecord *r, int drained) {
    for (int32_t round = 0;; round++) {
        if (round == ASYNCSOCKET_INLINEROUNDS) {
            AsyncSocket_Post(r, AsyncSocket_ReceiveStart);
            return;
        }
        AsyncSocket_Store(&s->ReceiveWanted, 0);
        int32_t n = 0;
        if (!AsyncSocket_Load(&s->InputEnded))  // before the meter's reservation
            n = AsyncSocket_Allowed(s, r, ASYNCSOCKET_PAIR_RECEIVESPACE, MeterRW_ReserveRead);
        if (n <= 0) {
            AsyncSocket_EndReceive(s, r);
            return;
        }
        int32_t got = 0, error = 0;
        int ok = 1;
        if (!drained)
            ok = AsyncSocketOS_Receive(r->Holder->Descriptor, r->Buffer, n, &got, &error);
        if (got > 0) {
            MeterRW_AddRead(s->Meter, got);
            AsyncSocket_CallReceive(s, r->Buffer, got);
            drained = got < n;
            continue;
        }
        if (!ok) {
            MeterRW_AddRead(s->Meter, 0);
            if (error == 0)
                AsyncSocket_PeerEnded(s, r);
            else
                AsyncSocket_HandleError(s, r->Holder, error);
            AsyncSocket_EndReceive(s, r);
            return;
        }
        r->Length = (uint32_t)n;
        AsyncSocket_Arm(r, AsyncSocket_ReceiveDone);
        r->Packet.IoOnReactor = (uint32_t)AsyncSocket_Load(&s->ReceiveOnReactor);
        if (!IOWorker_Receive(r->Holder->Descriptor, r->Buffer, r->Length, &r->Packet)) {
            MeterRW_AddRead(s->Meter, 0);
            AsyncSocket_EndReceive(s, r);
        }
        return;
    }
}

static void AsyncSocket_ReceiveStart(AsyncSocket *s, AsyncSocketRecord *r) {
    AsyncSocket_ReceiveLoop(s, r, 0);
}

int AsyncSocket_StartReceive(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    if (AsyncSocket_Load(&s->InputEnded))
        return 1;  // nothing more will come
    AsyncSocket_Store(&s->ReceiveWanted, 1);
    if (!AsyncSocket_IsConnected(s))
        return 1;
    return AsyncSocket_BeginLoop(s, &s->ReceivePending, s->ReceiveRecord, AsyncSocket_ReceiveStart);
}

// --- Send loop --------------------------------------------------------------

static void AsyncSocket_SendStart(AsyncSocket *s, AsyncSocketRecord *r);

static void AsyncSocket_EndSend(AsyncSocket *s, AsyncSocketRecord *r) {
    AsyncSocket_EndLoop(s, r, &s->SendPending, &s->SendWanted, AsyncSocket_SendStart);
}

static void AsyncSocket_SendDone(AsyncSocket *s, AsyncSocketRecord *r) {
    uint32_t status = r->Packet.Overlapped.Status;
    uint32_t bytes = r->Done + (status == 0 ? r->Packet.Overlapped.Bytes : 0);
    MeterRW_AddWrite(s->Meter, bytes);
    if (status != 0) {
        AsyncSocket_HandleError(s, r->Holder, AsyncSocket_RecordError(r));
        AsyncSocket_EndSend(s, r);
        return;
    }
    if (bytes == 0 || !AsyncSocket_Load(&s->Connected)) {
        AsyncSocket_EndSend(s, r);
        return;
    }
    AsyncSocket_SendStart(s, r);
}

// As the receive loop: what the system takes at once is sent here; only
// the rest waits in the reactor for room.
static void AsyncSocket_SendStart(AsyncSocket *s, AsyncSocketRecord *r) {
    for (int32_t round = 0;; round++) {
        if (round == ASYNCSOCKET_INLINEROUNDS) {
            AsyncSocket_Post(r, AsyncSocket_SendStart);
            return;
        }
        AsyncSocket_Store(&s->SendWanted, 0);
        int32_t n = AsyncSocket_Allowed(s, r, ASYNCSOCKET_PAIR_SENDAVAILABLE, MeterRW_ReserveWrite);
        if (n > 0)
            n = AsyncSocket_CallSend(s, r->Buffer, n);
        if (n <= 0) {
            MeterRW_AddWrite(s->Meter, 0);
            AsyncSocket_EndSend(s, r);
            return;
        }
        int32_t sent = 0, error = 0;
        if (!AsyncSocketOS_Send(r->Holder->Descriptor, r->Buffer, n, &sent, &error)) {
            MeterRW_AddWrite(s->Meter, 0);
            AsyncSocket_HandleError(s, r->Holder, error);
            AsyncSocket_EndSend(s, r);
            return;
        }
        if (sent == n) {
            MeterRW_AddWrite(s->Meter, sent);
            if (!AsyncSocket_Load(&s->Connected)) {
                AsyncSocket_EndSend(s, r);
                return;
            }
            continue;
        }
        r->Done = (uint32_t)sent;  // 0: the system had no room
        r->Length = (uint32_t)n - r->Done;
        AsyncSocket_Arm(r, AsyncSocket_SendDone);
        if (!IOWorker_Send(r->Holder->Descriptor, r->Buffer + r->Done, r->Length, &r->Packet)) {
            MeterRW_AddWrite(s->Meter, r->Done);
            AsyncSocket_EndSend(s, r);
        }
        return;
    }
}

int AsyncSocket_StartSend(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    AsyncSocket_Store(&s->SendWanted, 1);
    if (!AsyncSocket_IsConnected(s))
        return 1;
    if (!AsyncSocket_Load(&s->SendInline))
        return AsyncSocket_BeginLoop(s, &s->SendPending, s->SendRecord, AsyncSocket_SendStart);
    // The caller's thread sends what the system takes at once: a short
    // request leaves without waiting for a worker to wake.
    AsyncSocketRecord *r = s->SendRecord;
    if (!AsyncSocket_Claim(&s->SendPending))
        return 1;
    if (!AsyncSocket_Pin(s, r)) {
        AsyncSocket_Store(&s->SendPending, 0);
        return 1;
    }
    AsyncSocket_SendStart(s, r);
    return 1;
}

int AsyncSocket_SetSendInline(AsyncSocket *s, int32_t on) {
    ASYNCSOCKET_CHECK(s);
    AsyncSocket_Store(&s->SendInline, on ? 1 : 0);
    return 1;
}

int AsyncSocket_SetReceiveOnReactor(AsyncSocket *s, int32_t on) {
    ASYNCSOCKET_CHECK(s);
    AsyncSocket_Store(&s->ReceiveOnReactor, on ? 1 : 0);
    return 1;
}

// --- Connect ----------------------------------------------------------------

static void AsyncSocket_ConnectDone(AsyncSocket *s, AsyncSocketRecord *r) {
    int32_t success = r->Packet.Overlapped.Status == 0;
    if (success) {
        CriticalSection_Enter(s->StateLock);
        // A close while connecting wins.
        success = s->Holder == r->Holder;
        if (success)
            AsyncSocket_Store(&s->Connected, 1);
        CriticalSection_Leave(s->StateLock);
    } else {
        AsyncSocket_HandleError(s, r->Holder, AsyncSocket_RecordError(r));
    }
    AsyncSocket_CallConnect(s, success);
    AsyncSocket_EndOperation(s, r, &s->ConnectPending);
}

int AsyncSocket_Connect(AsyncSocket *s, const uint32_t *address, uint16_t port) {
    ASYNCSOCKET_CHECK(s);
    CLASS_CHECK_POINTER(address);
    if (!AsyncSocket_Claim(&s->ConnectPending))
        return 0;  // one connect at a time
    AsyncSocketRecord *r = s->ConnectRecord;
    if (!AsyncSocket_Pin(s, r)) {
        AsyncSocket_Store(&s->ConnectPending, 0);
        return 0;
    }
    CriticalSection_Enter(s->StateLock);
    s->Address = *address;
    s->Port = port;
    CriticalSection_Leave(s->StateLock);
    MeterRW_Reset(s->Meter);
    if (!AsyncSocket_Watch(s, r->Holder)) {
        AsyncSocket_HandleError(s, r->Holder, Platform_GetLastError());
        AsyncSocket_EndOperation(s, r, &s->ConnectPending);
        return 0;
    }
    uint32_t size = 0;
    AsyncSocketOS_PutAddress(r->Buffer, r->Capacity, *address, port, &size);
    r->Next = AsyncSocket_ConnectDone;
    memset(&r->Packet, 0, sizeof(r->Packet));
    r->Packet.Completion = AsyncSocket_RunRecord;
    if (!IOWorker_Connect(r->Holder->Descriptor, r->Buffer, size, &r->Packet)) {
        AsyncSocket_EndOperation(s, r, &s->ConnectPending);
        return 0;
    }
    return 1;
}

// --- Accept loop ------------------------------------------------------------

static void AsyncSocket_AcceptStart(AsyncSocket *s, AsyncSocketRecord *r);

static AsyncSocket *AsyncSocket_Adopt(AsyncSocket *listener, int32_t descriptor, uint32_t address,
                                      uint16_t port) {
    AsyncSocket *accepted = NULL;
    AsyncSocket_Create(&accepted);
    accepted->Holder = AsyncSocketHolder_Create(descriptor);
    accepted->Kind = listener->Kind;
    accepted->Address = address;
    accepted->Port = port;
    AsyncSocket_Store(&accepted->Open, 1);
    AsyncSocket_Store(&accepted->Connected, 1);
    return accepted;
}

static void AsyncSocket_AcceptDone(AsyncSocket *s, AsyncSocketRecord *r) {
    if (r->Packet.Overlapped.Status != 0 && r->Packet.IoErrno != 0 &&
        AsyncSocketOS_IsAcceptTransient(r->Packet.IoErrno)) {
        // The listener is fine; retrying at once would only fail again
        // (the connection waits in the backlog), so the owner restarts the
        // loop after a pause that grows while the failures go on.
        int32_t pause = s->AcceptPauseMs == 0 ? ASYNCSOCKET_ACCEPTPAUSEMS : s->AcceptPauseMs * 2;
        if (pause > ASYNCSOCKET_ACCEPTPAUSEMAXMS)
            pause = ASYNCSOCKET_ACCEPTPAUSEMAXMS;
        s->AcceptPauseMs = pause;
        __atomic_store_n(&s->AcceptResume, Time_GetTickCount() + (uint64_t)pause, __ATOMIC_SEQ_CST);
        AsyncSocket_EndOperation(s, r, &s->AcceptPending);
        return;
    }
    if (r->Packet.Overlapped.Status != 0) {
        AsyncSocket_HandleError(s, r->Holder, AsyncSocket_RecordError(r));
        AsyncSocket_EndOperation(s, r, &s->AcceptPending);
        return;
    }
    s->AcceptPauseMs = 0;
    int32_t descriptor = r->Packet.IoDescriptor;
    uint32_t address = 0;
    uint16_t port = 0;
    if (!AsyncSocketOS_GetPeer(r->Buffer, r->Packet.Overlapped.Bytes, &address, &port)) {
        Debug_Printf("Failed to acquire remote address (%d)\n", (int)r->Packet.Overlapped.Bytes);
        AsyncSocketOS_Close(descriptor);
        AsyncSocket_EndOperation(s, r, &s->AcceptPending);
        return;
    }
    AsyncSocket *accepted = AsyncSocket_Adopt(s, descriptor, address, port);
    if (!AsyncSocket_Watch(accepted, accepted->Holder)) {
        AsyncSocket_CloseHolder(accepted, NULL, 0);
        AsyncSocket_Delete(&accepted);
        AsyncSocket_EndOperation(s, r, &s->AcceptPending);
        return;
    }
    MeterRW_Reset(accepted->Meter);
    if (!AsyncSocket_CallAccept(s, accepted)) {
        AsyncSocket_CloseHolder(accepted, NULL, 0);
        AsyncSocket_Delete(&accepted);
    }
    AsyncSocket_Post(r, AsyncSocket_AcceptStart);
}

static void AsyncSocket_AcceptStart(AsyncSocket *s, AsyncSocketRecord *r) {
    r->Next = AsyncSocket_AcceptDone;
    memset(&r->Packet, 0, sizeof(r->Packet));
    r->Packet.Completion = AsyncSocket_RunRecord;
    if (!AsyncSocket_Load(&s->Open) ||
        !IOWorker_Accept(r->Holder->Descriptor, r->Buffer, r->Capacity, &r->Packet))
        AsyncSocket_EndOperation(s, r, &s->AcceptPending);
}

int AsyncSocket_Accept(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    if (Time_GetTickCount() < __atomic_load_n(&s->AcceptResume, __ATOMIC_ACQUIRE))
        return 0;  // pausing after a failed accept
    return AsyncSocket_BeginLoop(s, &s->AcceptPending, s->AcceptRecord, AsyncSocket_AcceptStart);
}

int AsyncSocket_IsAccepting(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    return AsyncSocket_Load(&s->AcceptPending);
}

// --- Object -----------------------------------------------------------------

// Called through ClassDeleteFunctionEx, so typed exactly as it.
static int AsyncSocket_Destroy(void **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, ASYNCSOCKET_MAGIC);
    AsyncSocket *s = (AsyncSocket *)*handle;
    AsyncSocket_CloseHolder(s, NULL, 0);
    for (int32_t i = 0; i < ASYNCSOCKET_PAIRS; i++) CriticalSection_Delete(&s->Pairs[i].Lock);
    CriticalSection_Delete(&s->StateLock);
    AsyncSocketRecord_Delete(&s->ReceiveRecord);
    AsyncSocketRecord_Delete(&s->SendRecord);
    AsyncSocketRecord_Delete(&s->ConnectRecord);
    AsyncSocketRecord_Delete(&s->AcceptRecord);
    MeterRW_Delete(&s->Meter);
    return Class_End(handle, sizeof(AsyncSocket), memoryFlags, __FILE__, __LINE__);
}

int AsyncSocket_Create(AsyncSocket **out) {
    CLASS_CHECK_OUT(out);
    CORE_ASSERT(GlobalAsyncSocket != NULL, "AsyncSocket used before AsyncSocket_Initialize");
    AsyncSocket *s = (AsyncSocket *)MEMORY_ALLOC(sizeof(AsyncSocket), MEMORY_HEAP);
    Class_Begin(s, ASYNCSOCKET_MAGIC, AsyncSocket_Destroy);
    MeterRW_Create(&s->Meter);
    CriticalSection_Create(&s->StateLock);
    for (int32_t i = 0; i < ASYNCSOCKET_PAIRS; i++) CriticalSection_Create(&s->Pairs[i].Lock);
    s->ReceiveRecord = AsyncSocketRecord_Create(s, ASYNCSOCKET_BUFFERSIZE);
    s->SendRecord = AsyncSocketRecord_Create(s, ASYNCSOCKET_BUFFERSIZE);
    s->ConnectRecord = AsyncSocketRecord_Create(s, ASYNCSOCKET_ADDRESSAREA);
    s->AcceptRecord = AsyncSocketRecord_Create(s, ASYNCSOCKET_ADDRESSAREA);
    *out = s;
    return 1;
}

int AsyncSocket_Delete(AsyncSocket **socket) {
    CLASS_CHECK_HANDLE(socket, ASYNCSOCKET_MAGIC);
    Class_Release(socket);
    return 1;
}

int AsyncSocket_Open(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    CORE_CHECK(!AsyncSocket_Load(&s->Open) && s->Holder == NULL,
               "Attempted to open an in-use socket");
    int32_t fd = -1, error = 0;
    if (!AsyncSocketOS_Open(&fd, &error)) {
        AsyncSocket_SetErrorOnce(s, error);
        return 0;
    }
    CriticalSection_Enter(s->StateLock);
    __atomic_store_n(&s->Holder, AsyncSocketHolder_Create(fd), __ATOMIC_RELEASE);
    s->Kind = ASYNCSOCKET_KIND_TCP;
    CriticalSection_Leave(s->StateLock);
    AsyncSocket_Store(&s->InputEnded, 0);
    MeterRW_Reset(s->Meter);
    AsyncSocket_Store(&s->Open, 1);
    return 1;
}

// Runs a socket call on the open descriptor; a failure is handled as every
// failed call is. 0 when closed or failed.
typedef int (*AsyncSocketCall)(int32_t descriptor, const void *argument, int32_t *error);

static int AsyncSocket_Do(AsyncSocket *s, AsyncSocketCall call, const void *argument) {
    ASYNCSOCKET_CHECK(s);
    AsyncSocketHolder *holder = AsyncSocket_TakeHolder(s);
    if (holder == NULL) {
        Platform_SetSocketLastError(PLATFORM_ERROR_INVALID_HANDLE);
        return 0;
    }
    int32_t error = 0;
    int ok = call(holder->Descriptor, argument, &error);
    if (!ok)
        AsyncSocket_HandleError(s, holder, error);
    AsyncSocketHolder_Release(holder);
    return ok;
}

typedef struct AsyncSocketEndpoint {
    uint32_t Address;
    uint16_t Port;
} AsyncSocketEndpoint;

static int AsyncSocket_BindCall(int32_t descriptor, const void *argument, int32_t *error) {
    const AsyncSocketEndpoint *at = (const AsyncSocketEndpoint *)argument;
    return AsyncSocketOS_Bind(descriptor, at->Address, at->Port, error);
}

int AsyncSocket_Bind(AsyncSocket *s, const uint32_t *address, uint16_t port) {
    CLASS_CHECK_POINTER(address);
    AsyncSocketEndpoint at = {*address, port};
    if (!AsyncSocket_Do(s, AsyncSocket_BindCall, &at))
        return 0;
    CriticalSection_Enter(s->StateLock);
    s->Address = *address;
    s->Port = port;
    CriticalSection_Leave(s->StateLock);
    return 1;
}

static int AsyncSocket_ListenCall(int32_t descriptor, const void *argument, int32_t *error) {
    (void)argument;
    return AsyncSocketOS_Listen(descriptor, ASYNCSOCKET_BACKLOG, error);
}

int AsyncSocket_Listen(AsyncSocket *s) {
    if (!AsyncSocket_Do(s, AsyncSocket_ListenCall, NULL))
        return 0;
    AsyncSocketHolder *holder = AsyncSocket_TakeHolder(s);
    if (holder == NULL)
        return 0;
    int ok = AsyncSocket_Watch(s, holder);
    AsyncSocketHolder_Release(holder);
    return ok;
}

static int AsyncSocket_ShutdownCall(int32_t descriptor, const void *argument, int32_t *error) {
    (void)argument;
    return AsyncSocketOS_ShutdownSend(descriptor, error);
}

int AsyncSocket_Shutdown(AsyncSocket *s) {
    return AsyncSocket_Do(s, AsyncSocket_ShutdownCall, NULL);
}

int AsyncSocket_Close(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    return AsyncSocket_CloseHolder(s, NULL, 1);
}

int AsyncSocket_SetReceiveSize(AsyncSocket *s, int32_t bytes) {
    ASYNCSOCKET_CHECK(s);
    if (bytes < ASYNCSOCKET_BUFFERSIZE || bytes > ASYNCSOCKET_RECEIVEMAX)
        return 0;
    // Claiming the loop keeps a receive from starting while the record is
    // swapped.
    if (!AsyncSocket_Claim(&s->ReceivePending))
        return 0;
    if ((uint32_t)bytes != s->ReceiveRecord->Capacity) {
        AsyncSocketRecord_Delete(&s->ReceiveRecord);
        s->ReceiveRecord = AsyncSocketRecord_Create(s, (uint32_t)bytes);
    }
    AsyncSocket_Store(&s->ReceivePending, 0);
    return 1;
}

int AsyncSocket_SetHalfClose(AsyncSocket *s, int32_t on) {
    ASYNCSOCKET_CHECK(s);
    AsyncSocket_Store(&s->HalfClose, on ? 1 : 0);
    return 1;
}

static int AsyncSocket_NoDelayCall(int32_t descriptor, const void *argument, int32_t *error) {
    return AsyncSocketOS_SetNoDelay(descriptor, *(const int32_t *)argument, error);
}

int AsyncSocket_SetNoDelay(AsyncSocket *s, int32_t on) {
    return AsyncSocket_Do(s, AsyncSocket_NoDelayCall, &on);
}

int AsyncSocket_EnableNoDelay(AsyncSocket *s) {
    return AsyncSocket_SetNoDelay(s, 1);
}

static int AsyncSocket_LingerCall(int32_t descriptor, const void *argument, int32_t *error) {
    (void)argument;
    return AsyncSocketOS_SetLinger(descriptor, ASYNCSOCKET_LINGERSECONDS, error);
}

int AsyncSocket_SetLinger(AsyncSocket *s) {
    if (!AsyncSocket_Do(s, AsyncSocket_LingerCall, NULL))
        return 0;
    CriticalSection_Enter(s->StateLock);
    if (s->Holder != NULL)
        AsyncSocket_Store(&s->Holder->Linger, 1);
    CriticalSection_Leave(s->StateLock);
    return 1;
}

int AsyncSocket_IsOpen(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    // Read without the state lock: the holder is written atomically.
    return AsyncSocket_Load(&s->Open) && __atomic_load_n(&s->Holder, __ATOMIC_ACQUIRE) != NULL;
}

int AsyncSocket_IsConnected(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    return AsyncSocket_Load(&s->Connected) && AsyncSocket_Load(&s->Open);
}

int AsyncSocket_IsSending(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    return AsyncSocket_Load(&s->SendPending);
}

int32_t AsyncSocket_GetError(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    return AsyncSocket_Load(&s->LastError);
}

int AsyncSocket_ClearError(AsyncSocket *s) {
    ASYNCSOCKET_CHECK(s);
    AsyncSocket_Store(&s->LastError, 0);
    return 1;
}

int AsyncSocket_GetAddress(AsyncSocket *s, uint32_t *address, uint16_t *port) {
    ASYNCSOCKET_CHECK(s);
    CLASS_CHECK_OUT(address);
    CLASS_CHECK_OUT(port);
    CriticalSection_Enter(s->StateLock);
    int open = s->Holder != NULL;
    *address = open ? s->Address : 0;
    *port = open ? s->Port : 0;
    CriticalSection_Leave(s->StateLock);
    return open;
}

int AsyncSocket_GetLocalAddress(AsyncSocket *s, uint32_t *address, uint16_t *port) {
    ASYNCSOCKET_CHECK(s);
    CLASS_CHECK_OUT(address);
    CLASS_CHECK_OUT(port);
    *address = 0;
    *port = 0;
    AsyncSocketHolder *holder = AsyncSocket_TakeHolder(s);
    if (holder == NULL)
        return 0;
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    int32_t error = 0;
    int ok = AsyncSocketOS_GetLocalAddress(holder->Descriptor, &localAddress, &localPort, &error);
    AsyncSocketHolder_Release(holder);
    if (!ok)
        return 0;
    *address = localAddress;
    *port = localPort;
    return 1;
}

int AsyncSocket_GetMeter(AsyncSocket *s, MeterRW **meter) {
    ASYNCSOCKET_CHECK(s);
    CLASS_CHECK_OUT(meter);
    *meter = s->Meter;
    return 1;
}
