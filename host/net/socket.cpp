// socket.cpp - the blocking UDP socket over the system calls of
// net/socket-os.h, the host lookups, and the machine's own addresses from
// the platform's adapter list.
#include "net/socket.h"

#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "core/url.h"
#include "net/socket-os.h"
#include "platform/netinfo.h"
#include "platform/platform.h"

// Gives a UDP socket cancellable, time-limited connects and reads by polling the descriptor in
// short slices and looking at a cancel flag before each one. The usual order is open, connect to
// the DNS port, then write and read, with the meter deciding how much each transfer may move. Peek
// fills a buffer that reads empty before they turn to the system. The stream owned by the socket
// forwards to these same functions. The descriptor sets carry the waiting and can also be used for
// several sockets at once; the lookups and address helpers at the end need no socket.
struct Socket {
    ClassHeader Header;
    int32_t Descriptor;  // -1: closed
    int32_t LastError;
    // The mode the caller asked for; during a connect the descriptor itself is non-blocking while
    // this stays 1.
    int32_t Blocking;
    int32_t ReadTimeout;
    int32_t ConnectTimeout;
    uint32_t CancelFlag;  // atomic; 1 asks the wait in progress to end
    uint32_t PeerAddress;
    uint16_t PeerPort;
    uint8_t *Buffer;  // received, not yet consumed
    // Never above BufferCapacity; Close sets it to 0 but keeps the allocation.
    int32_t BufferLength;
    int32_t BufferCapacity;
    MeterRW *Meter;
    struct Stream *OwnStream;
};

#define SOCKET_CHECK(s) CLASS_CHECK(s, SOCKET_MAGIC)
// A set is a plain record: its magic is its first word.
#define SOCKETSET_CHECK(set)                                                     \
    do {                                                                         \
        CLASS_CHECK_POINTER(set);                                                \
        CORE_CHECK((set)->Magic == SOCKETSET_MAGIC, "Socket set not cleared\n"); \
    } while (0)

// Every operation starts from a clean error.
static void Socket_ClearError(Socket *s) {
    // Both places are cleared because callers may look at either the socket or its stream;
    // Socket_Fail afterwards records the error in LastError alone.
    s->LastError = 0;
    Stream_SetError(s->OwnStream, 0, 0);
}

// Returns 0 so that a caller can record the error and fail in one statement.
static int Socket_Fail(Socket *s, int32_t error) {
    s->LastError = error;
    return 0;
}

// This and the next four functions adapt the socket to the stream's callbacks; context is the
// Socket registered in Socket_Create.
static int Socket_StreamWrite(void *context, const void *data, int32_t length, int32_t *count) {
    return Socket_Write((Socket *)context, data, length, count);
}
static int Socket_StreamRead(void *context, void *buffer, int32_t length, int32_t *count) {
    return Socket_Read((Socket *)context, buffer, length, count);
}
static int Socket_StreamPeek(void *context, void *buffer, int32_t length, int32_t *count) {
    return Socket_Peek((Socket *)context, buffer, length, count);
}
static int Socket_StreamClose(void *context) {
    return Socket_Close((Socket *)context);
}
static int Socket_StreamIsOpen(void *context) {
    return Socket_IsOpen((Socket *)context);
}

static int Socket_Destroy(Socket **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SOCKET_MAGIC);
    Socket *s = *handle;
    // Must come before the stream is deleted: Close clears the error of OwnStream.
    Socket_Close(s);
    if (s->Buffer != NULL)
        MEMORY_FREE(s->Buffer, s->BufferCapacity, MEMORY_HEAP);
    Stream_Delete(&s->OwnStream);
    MeterRW_Delete(&s->Meter);
    return Class_End(handle, sizeof(Socket), memoryFlags, __FILE__, __LINE__);
}

int Socket_Create(Socket **out) {
    CLASS_CHECK_OUT(out);
    Socket *s = (Socket *)MEMORY_ALLOC(sizeof(Socket), MEMORY_HEAP);
    Class_Begin(s, SOCKET_MAGIC, (ClassDeleteFunctionEx)Socket_Destroy);
    // 0 is a valid descriptor, so closed has to be -1. Buffer, its lengths, the peer and
    // CancelFlag are not set here, and later code counts on them starting at zero.
    s->Descriptor = -1;
    s->Blocking = 1;
    s->ReadTimeout = SOCKET_DEFAULT_TIMEOUTMS;
    s->ConnectTimeout = SOCKET_DEFAULT_TIMEOUTMS;
    MeterRW_Create(&s->Meter);
    Stream_Create(&s->OwnStream);
    // The callbacks get the bare socket pointer, so the stream must not be used after the socket
    // is gone.
    Stream_SetWriteFunction(s->OwnStream, s, Socket_StreamWrite);
    Stream_SetReadFunction(s->OwnStream, s, Socket_StreamRead);
    Stream_SetPeekFunction(s->OwnStream, s, Socket_StreamPeek);
    Stream_SetCloseFunction(s->OwnStream, s, Socket_StreamClose);
    Stream_SetIsOpenFunction(s->OwnStream, s, Socket_StreamIsOpen);
    *out = s;
    return 1;
}

int Socket_Delete(Socket **socket) {
    CLASS_CHECK_HANDLE(socket, SOCKET_MAGIC);
    Class_Release(socket);
    return 1;
}

// Refuses a socket that is already open, leaving its descriptor alone and LastError at 0.
int Socket_Open(Socket *s) {
    SOCKET_CHECK(s);
    Socket_ClearError(s);
    if (s->Descriptor >= 0) {
        // The given text, on the developer log (as are the select lines).
        Debug_Printf("Socket must be closed first!\n");
        return 0;
    }
    int32_t error = 0;
    if (!SocketOS_OpenUdp(&s->Descriptor, &error))
        return Socket_Fail(s, error);
    // A new descriptor is taken to be blocking, so the stored mode is applied only when it
    // differs. If that fails the descriptor is closed again, and the socket does not stay open in
    // the wrong mode.
    if (!s->Blocking && !SocketOS_SetBlocking(s->Descriptor, 0, &error)) {
        SocketOS_Close(&s->Descriptor);
        return Socket_Fail(s, error);
    }
    MeterRW_Reset(s->Meter);
    return 1;
}

// On a closed socket this only stores the mode, which the next Open applies. On an open one the
// system call goes first, so Blocking changes only when the descriptor did.
int Socket_SetBlocking(Socket *s, int32_t blocking) {
    SOCKET_CHECK(s);
    Socket_ClearError(s);
    blocking = blocking ? 1 : 0;
    if (blocking == s->Blocking)
        return 1;
    int32_t error = 0;
    if (s->Descriptor >= 0 && !SocketOS_SetBlocking(s->Descriptor, blocking, &error))
        return Socket_Fail(s, error);
    s->Blocking = blocking;
    return 1;
}

int Socket_SetShortTimeouts(Socket *s) {
    return Socket_SetTimeouts(s, SOCKET_SHORT_READTIMEOUTMS, SOCKET_SHORT_CONNECTTIMEOUTMS);
}

// Zero or a negative value does not mean forever: the wait then polls once without blocking.
int Socket_SetTimeouts(Socket *s, int32_t readMs, int32_t connectMs) {
    SOCKET_CHECK(s);
    s->ReadTimeout = readMs;
    s->ConnectTimeout = connectMs;
    return 1;
}

// Only sets the flag; a poll under way is not interrupted, so the wait ends at the next slice.
// With no wait running the flag stays set and ends the next one at once.
int Socket_Cancel(Socket *s) {
    SOCKET_CHECK(s);
    __atomic_store_n(&s->CancelFlag, 1, __ATOMIC_SEQ_CST);
    return 1;
}

int32_t Socket_GetLastError(Socket *s) {
    SOCKET_CHECK(s);
    return s->LastError;
}

// The stream stays owned by the socket, which deletes it in Socket_Destroy.
int Socket_GetStream(Socket *s, Stream **stream) {
    SOCKET_CHECK(s);
    CLASS_CHECK_OUT(stream);
    *stream = s->OwnStream;
    return 1;
}

int Socket_GetMeter(Socket *s, MeterRW **meter) {
    SOCKET_CHECK(s);
    CLASS_CHECK_OUT(meter);
    *meter = s->Meter;
    return 1;
}

// Both values are written even when the answer is 0; without a connected peer they are zero.
int Socket_GetPeer(Socket *s, uint32_t *address, uint16_t *port) {
    SOCKET_CHECK(s);
    *address = s->PeerAddress;
    *port = s->PeerPort;
    return s->PeerPort != 0;
}

int Socket_IsOpen(Socket *s) {
    SOCKET_CHECK(s);
    return s->Descriptor >= 0;
}

// Peeked bytes not yet read are dropped. The mode, the time-outs and the meter's state stay; the
// meter is reset by the next Open.
int Socket_Close(Socket *s) {
    SOCKET_CHECK(s);
    Socket_ClearError(s);
    SocketOS_Close(&s->Descriptor);
    s->BufferLength = 0;
    s->PeerAddress = 0;
    s->PeerPort = 0;
    return 1;
}

// --- Sets and waiting -------------------------------------------------------

int SocketSet_Clear(SocketSet *set) {
    CLASS_CHECK_POINTER(set);
    memset(set, 0, sizeof(*set));
    // Has to follow the memset, which would wipe it.
    set->Magic = SOCKETSET_MAGIC;
    return 1;
}

int SocketSet_Add(SocketSet *set, Socket *s) {
    SOCKETSET_CHECK(set);
    SOCKET_CHECK(s);
    // Tested before the limit, so adding a member again succeeds even when the set is full, and no
    // descriptor is stored twice.
    if (SocketSet_Contains(set, s))
        return 1;
    if (set->Count >= SOCKETSET_MAX || s->Descriptor < 0)
        return 0;
    set->Handles[set->Count++] = s->Descriptor;
    set->Used = 1;
    return 1;
}

// The set holds descriptor numbers, not sockets: one closed after it was added is no longer found.
// After Socket_Select the same question tells whether the socket came ready.
int SocketSet_Contains(const SocketSet *set, Socket *s) {
    SOCKETSET_CHECK(set);
    SOCKET_CHECK(s);
    for (uint32_t i = 0; i < set->Count; i++)
        if (set->Handles[i] == s->Descriptor)
            return 1;
    return 0;
}

// One poll entry per descriptor of the sets; 0 when more than fit.
static int Socket_AddEntries(SocketPollEntry *entries, int32_t *count, const SocketSet *set,
                             uint32_t want) {
    if (set == NULL)
        return 1;
    SOCKETSET_CHECK(set);
    for (uint32_t i = 0; i < set->Count; i++) {
        // Looks for an entry made by an earlier set, so a socket in both the read and the error
        // set gets one entry with both bits.
        int32_t at = 0;
        while (at < *count && entries[at].Descriptor != set->Handles[i]) at++;
        if (at == *count) {
            // The limit equals the size of the array in Socket_Select; the two must change
            // together.
            if (*count == SOCKETSET_MAX * 3)
                return 0;
            entries[at].Descriptor = set->Handles[i];
            entries[at].Want = 0;
            (*count)++;
        }
        entries[at].Want |= want;
    }
    return 1;
}

// Keeps the descriptors of the set that came ready for want.
static void Socket_KeepReady(SocketSet *set, const SocketPollEntry *entries, int32_t count,
                             uint32_t want) {
    if (set == NULL)
        return;
    // Compacts in place: entries are unique per descriptor, so kept never passes i and no unread
    // handle is overwritten. With 5, 7 and 9 in the set and 7 and 9 ready, it becomes 7, 9 with
    // Count 2.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->Count; i++)
        for (int32_t e = 0; e < count; e++)
            if (entries[e].Descriptor == set->Handles[i] && (entries[e].Got & want))
                set->Handles[kept++] = set->Handles[i];
    set->Count = kept;
}

// On success each set is cut down to its ready members, so a caller who waits again must refill
// it. A failure returns before that and leaves the sets as they were. The count is of descriptors,
// not of set members.
int Socket_Select(const char *name, SocketSet *readSet, SocketSet *writeSet, SocketSet *errorSet,
                  uint32_t *cancel, int32_t timeoutMs, int32_t *count) {
    CLASS_CHECK_OUT(count);
    *count = 0;
    SocketPollEntry entries[SOCKETSET_MAX * 3];
    int32_t used = 0;
    if (!Socket_AddEntries(entries, &used, readSet, SOCKETOS_WANT_READ) ||
        !Socket_AddEntries(entries, &used, writeSet, SOCKETOS_WANT_WRITE) ||
        !Socket_AddEntries(entries, &used, errorSet, SOCKETOS_WANT_ERROR))
        return 0;
    // With nothing to wait for it returns at once, without sitting out the time-out.
    if (used == 0)
        return 1;
    int32_t remaining = timeoutMs;
    int32_t ready = 0;
    for (;;) {
        // Checked before each poll, so a cancel already set wins over waiting data. Got must be
        // zeroed because before the first poll it holds nothing valid; all sets then end empty.
        // The caller sees the same result as for a time-out and has to look at the flag, which is
        // left set here.
        if (cancel != NULL && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) == 1) {
            ready = 0;
            for (int32_t e = 0; e < used; e++) entries[e].Got = 0;
            break;
        }
        // A time-out of two and a half slices polls for one slice, another, then half a slice.
        int32_t slice = remaining < 0 ? 0 : remaining;
        if (slice > SOCKET_SLICEMS)
            slice = SOCKET_SLICEMS;
        int32_t error = 0;
        char text[128] = "";
        if (!SocketOS_Poll(entries, used, slice, &ready, &error, text, sizeof(text))) {
            Debug_Printf("Select failed [%s: %s]\n", name, text);
            return 0;
        }
        // Time is counted in whole slices rather than by a clock; the last subtraction may go
        // below zero, which ends the loop.
        remaining -= SOCKET_SLICEMS;
        if (ready > 0 || remaining < 1)
            break;
    }
    Socket_KeepReady(readSet, entries, used, SOCKETOS_WANT_READ);
    Socket_KeepReady(writeSet, entries, used, SOCKETOS_WANT_WRITE);
    Socket_KeepReady(errorSet, entries, used, SOCKETOS_WANT_ERROR);
    *count = ready;
    return 1;
}

// Waits for the socket alone; 1 when it came ready. Otherwise the cancel or
// time-out is logged with the operation's name and the flag cleared.
static int Socket_WaitFor(Socket *s, uint32_t want, int32_t timeoutMs, const char *cancelled,
                          const char *timedOut, int32_t *marked) {
    SocketSet read, write, error;
    SocketSet_Clear(&read);
    SocketSet_Clear(&write);
    SocketSet_Clear(&error);
    if (want & SOCKETOS_WANT_READ)
        SocketSet_Add(&read, s);
    if (want & SOCKETOS_WANT_WRITE)
        SocketSet_Add(&write, s);
    // Errors are watched whatever was asked, so a failing socket ends the wait early. Callers
    // check the descriptor first: a closed socket is not added to any set, and the empty select
    // would look like a time-out.
    SocketSet_Add(&error, s);
    int32_t count = 0;
    const char *name = (want & SOCKETOS_WANT_READ) ? "Read" : "Connect";
    int ok = Socket_Select(name, &read, &write, &error, &s->CancelFlag, timeoutMs, &count);
    if (ok && count == 0) {
        // Select reports cancel and time-out alike; only the flag tells them apart, so it is read
        // before being cleared below.
        if (__atomic_load_n(&s->CancelFlag, __ATOMIC_ACQUIRE) == 1) {
            Debug_Printf(cancelled);
        } else {
            s->LastError = SOCKET_ERROR_TIMEOUT;
            Debug_Printf(timedOut, (int)timeoutMs);
        }
        ok = 0;
    }
    if (!ok) {
        // Cleared after every failed wait, so one cancel ends one wait. A wait that succeeds does
        // not touch it.
        __atomic_store_n(&s->CancelFlag, 0, __ATOMIC_SEQ_CST);
        // A time-out has stored its error already; a cancel or a failed poll has not, and takes
        // the platform's last error.
        if (s->LastError == 0)
            s->LastError = Platform_GetSocketLastError();
        return 0;
    }
    *marked = (SocketSet_Contains(&error, s) ? SOCKETOS_WANT_ERROR : 0) |
              (SocketSet_Contains(&write, s) ? SOCKETOS_WANT_WRITE : 0) |
              (SocketSet_Contains(&read, s) ? SOCKETOS_WANT_READ : 0);
    return 1;
}

// --- Connect, write, read ---------------------------------------------------

int Socket_ConnectDns(Socket *s, const uint32_t *address) {
    SOCKET_CHECK(s);
    CLASS_CHECK_POINTER(address);
    Socket_ClearError(s);
    if (s->Descriptor < 0)
        return Socket_Fail(s, PLATFORM_ERROR_INVALID_HANDLE);
    int32_t error = 0, pending = 0;
    // A blocking connect could be neither timed nor cancelled, so the descriptor is switched for
    // the duration. Blocking keeps the caller's mode for the tests and the restore below.
    if (s->Blocking && !SocketOS_SetBlocking(s->Descriptor, 0, &error))
        return Socket_Fail(s, error);
    int ok = SocketOS_Connect(s->Descriptor, *address, SOCKET_DNSPORT, &pending, &error);
    if (!ok)
        s->LastError = error;
    // In non-blocking mode a pending connect is not awaited: the call succeeds and records the
    // peer while the connect goes on.
    if (ok && pending && s->Blocking) {
        int32_t marked = 0;
        ok = Socket_WaitFor(s, SOCKETOS_WANT_WRITE, s->ConnectTimeout, "Socket connect cancelled\n",
                            "Socket connect timeout (%d)\n", &marked);
        // Ready for writing says only that the connect has ended; the pending error says whether
        // it worked.
        if (ok && ((marked & SOCKETOS_WANT_ERROR) || !(marked & SOCKETOS_WANT_WRITE) ||
                   !SocketOS_GetPendingError(s->Descriptor, &error))) {
            ok = 0;
            s->LastError = error;
        }
    }
    // ok is tested last so that the mode is restored after a failed connect too; a failed restore
    // counts only when no earlier error would be overwritten.
    if (s->Blocking && !SocketOS_SetBlocking(s->Descriptor, 1, &error) && ok) {
        ok = 0;
        s->LastError = error;
    }
    if (!ok)
        return 0;
    s->PeerAddress = *address;
    s->PeerPort = SOCKET_DNSPORT;
    return 1;
}

// How much the meter lets through now.
static int32_t Socket_Allowed(int32_t size, int (*reserve)(MeterRW *, int32_t *), MeterRW *meter) {
    // The meter may lower n; a refusal gives 0, which callers answer with success and no bytes.
    // Once the amount is above zero, each path in Write and Read reports back with one Add call, 0
    // when nothing moved; a new return path must do so too.
    int32_t n = size;
    if (n > 0 && !reserve(meter, &n))
        n = 0;
    return n;
}

// Does not wait, even in blocking mode. Success with *put 0 means nothing was taken this time, and
// *put may be less than size, so callers must check it.
int Socket_Write(Socket *s, const void *data, int32_t size, int32_t *put) {
    SOCKET_CHECK(s);
    CLASS_CHECK_OUT(put);
    Socket_ClearError(s);
    *put = 0;
    int32_t n = Socket_Allowed(size, MeterRW_ReserveWrite, s->Meter);
    if (n <= 0)
        return 1;
    int32_t error = 0, sent = 0;
    // Errors are Winsock numbers: 10035 is would-block and 10055 is no buffer space.
    if (!SocketOS_Send(s->Descriptor, data, n, &sent, &error)) {
        MeterRW_AddWrite(s->Meter, 0);
        // No room now is not a failure: nothing went.
        if (error == 10035 || error == 10055)
            return 1;
        return Socket_Fail(s, error);
    }
    MeterRW_AddWrite(s->Meter, sent);
    *put = sent;
    return 1;
}

// Moves up to size buffered bytes to the caller; the rest stays.
static int32_t Socket_TakeBuffered(Socket *s, uint8_t *out, int32_t size) {
    int32_t n = s->BufferLength < size ? s->BufferLength : size;
    if (n <= 0)
        return 0;
    memcpy(out, s->Buffer, (size_t)n);
    // The ranges can overlap, hence memmove. With 10 bytes buffered and 4 wanted, 6 move to the
    // front and remain.
    memmove(s->Buffer, s->Buffer + n, (size_t)(s->BufferLength - n));
    s->BufferLength -= n;
    return n;
}

// One call delivers either buffered bytes or newly received ones, not a mix. Success with *got 0
// means the meter allowed nothing or nothing was waiting.
int Socket_Read(Socket *s, void *buffer, int32_t size, int32_t *got) {
    SOCKET_CHECK(s);
    CLASS_CHECK_OUT(got);
    Socket_ClearError(s);
    *got = 0;
    int32_t n = Socket_Allowed(size, MeterRW_ReserveRead, s->Meter);
    if (n <= 0)
        return 1;
    int32_t delivered = Socket_TakeBuffered(s, (uint8_t *)buffer, n);
    // Bytes already handed over are never put at risk by a wait that may
    // fail: they are the answer.
    if (delivered > 0) {
        MeterRW_AddRead(s->Meter, delivered);
        *got = delivered;
        return 1;
    }
    if (s->Descriptor < 0) {
        MeterRW_AddRead(s->Meter, 0);
        return Socket_Fail(s, PLATFORM_ERROR_INVALID_HANDLE);
    }
    int32_t marked = 0;
    if (s->Blocking &&
        !Socket_WaitFor(s, SOCKETOS_WANT_READ, s->ReadTimeout, "Socket Read cancelled\n",
                        "Socket Read timeout (%d)\n", &marked)) {
        MeterRW_AddRead(s->Meter, 0);
        return 0;
    }
    int32_t error = 0, received = 0;
    // Asks not to block even after the wait, since a socket reported ready can still turn out to
    // have nothing; 10035 then counts as an empty read.
    if (!SocketOS_Receive(s->Descriptor, buffer, n, 1, &received, &error)) {
        MeterRW_AddRead(s->Meter, 0);
        if (error == 10035)
            return 1;
        return Socket_Fail(s, error);
    }
    MeterRW_AddRead(s->Meter, received);
    *got = received;
    return 1;
}

// Leaves the bytes in the buffer and the meter alone; they are metered when a read takes them.
// When fewer than size are buffered it tries for more, waiting in blocking mode.
int Socket_Peek(Socket *s, void *buffer, int32_t size, int32_t *got) {
    SOCKET_CHECK(s);
    CLASS_CHECK_OUT(got);
    Socket_ClearError(s);
    *got = 0;
    if (size <= 0)
        return 1;
    if (s->BufferLength < size) {
        if (s->Descriptor < 0)
            return Socket_Fail(s, PLATFORM_ERROR_INVALID_HANDLE);
        // Rounds up to whole steps: one byte more than a step takes two. The capacity is then at
        // least size, which exceeds BufferLength, so the receive below has room.
        int32_t capacity = (size + SOCKET_BUFFERSTEP - 1) / SOCKET_BUFFERSTEP * SOCKET_BUFFERSTEP;
        if (capacity > s->BufferCapacity) {
            uint8_t *grown = (uint8_t *)MEMORY_ALLOC(capacity, MEMORY_HEAP);
            if (s->BufferLength > 0)
                memcpy(grown, s->Buffer, (size_t)s->BufferLength);
            if (s->Buffer != NULL)
                MEMORY_FREE(s->Buffer, s->BufferCapacity, MEMORY_HEAP);
            // Pointer and capacity change together, because MEMORY_FREE is given the capacity as
            // the block's size.
            s->Buffer = grown;
            s->BufferCapacity = capacity;
        }
        int32_t marked = 0;
        if (s->Blocking &&
            !Socket_WaitFor(s, SOCKETOS_WANT_READ, s->ReadTimeout, "Socket Read cancelled\n",
                            "Socket Read timeout (%d)\n", &marked))
            return 0;
        int32_t error = 0, received = 0;
        // Takes whatever fits the free space, possibly more than was asked. With 10035 nothing is
        // added and the answer is what the buffer already held.
        if (!SocketOS_Receive(s->Descriptor, s->Buffer + s->BufferLength,
                              s->BufferCapacity - s->BufferLength, 1, &received, &error) &&
            error != 10035)
            return Socket_Fail(s, error);
        s->BufferLength += received;
    }
    int32_t n = s->BufferLength < size ? s->BufferLength : size;
    memcpy(buffer, s->Buffer, (size_t)n);
    *got = n;
    return 1;
}

// --- Lookups ----------------------------------------------------------------

int Socket_GetHostAddress(SocketHost *host, const char *name) {
    CLASS_CHECK_OUT(host);
    memset(host, 0, sizeof(*host));
    char own[SOCKET_LOOKUPNAMESIZE];
    // No name means this machine, looked up under its own host name.
    if (name == NULL || name[0] == 0) {
        if (!SocketOS_GetHostName(own, sizeof(own)))
            return 0;
        name = own;
    }
    // A name too long for the buffers is refused rather than cut, since a cut name could be
    // another host.
    if (String_Length(name) >= SOCKET_LOOKUPNAMESIZE)
        return 0;
    // A dotted address needs no resolver (and works without one).
    uint32_t address = 0;
    if (String_ParseIPv4(name, &address, NULL)) {
        String_Copy(host->Name, name, sizeof(host->Name));
        host->Address = address;
        return 1;
    }
    int32_t error = 0;
    if (!SocketOS_Lookup(name, &host->Address, host->Name, sizeof(host->Name), &error)) {
        // Wipes what the failed lookup may have written, so a failure leaves an all-zero record.
        memset(host, 0, sizeof(*host));
        return 0;
    }
    return 1;
}

int Socket_GetUrlHostAddress(SocketHost *host, const char *url) {
    CLASS_CHECK_OUT(host);
    CLASS_CHECK_POINTER(url);
    memset(host, 0, sizeof(*host));
    char name[URL_COMPLETE_SIZE];
    // The empty name must be stopped here: Socket_GetHostAddress would take it as this machine.
    if (!Url_GetHost(url, name, sizeof(name)) || name[0] == 0 ||
        String_Length(name) >= SOCKET_LOOKUPNAMESIZE)
        return 0;
    int32_t port = 0;
    Url_GetPort(url, &port);
    if (!Socket_GetHostAddress(host, name))
        return 0;
    // Set last, because Socket_GetHostAddress zeroes the whole record.
    host->Port = (uint16_t)port;
    return 1;
}

// --- The machine's own addresses and byte order -----------------------------

// The adapter the platform marks as primary (1), else the last one (0,
// zeroed when there is none).
static int Socket_FindPrimaryAdapter(PlatformNetworkAdapter *adapter) {
    memset(adapter, 0, sizeof(*adapter));
    PlatformNetworkAdapter current;
    for (int32_t index = 0; Platform_GetNetworkAdapter(index, &current); index++) {
        *adapter = current;
        if (current.Primary)
            return 1;
    }
    return 0;
}

int Socket_GetIntranetAddress(uint32_t *address) {
    CLASS_CHECK_OUT(address);
    PlatformNetworkAdapter adapter;
    // The address is written even when no adapter is primary: then it is the last adapter's, or 0,
    // and the result is 0.
    int found = Socket_FindPrimaryAdapter(&adapter);
    *address = adapter.Address;
    return found;
}

int Socket_GetMacAddress(uint8_t mac[8]) {
    CLASS_CHECK_OUT(mac);
    PlatformNetworkAdapter adapter;
    int found = Socket_FindPrimaryAdapter(&adapter);
    // The address fills six bytes; the last two of the eight stay zero.
    memset(mac, 0, 8);
    memcpy(mac, adapter.MacAddress, 6);
    return found;
}

int Socket_PrintIntranetAddress(void) {
    uint32_t address = 0;
    Socket_GetIntranetAddress(&address);
    // A start-up line with its given text, about no socket.
    Debug_Printf("Intranet IP: %ipv4\n", &address);
    return 1;
}

int Socket_NetworkToHostLong(uint32_t *out, const uint32_t *in) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK_POINTER(in);
    // Going byte by byte gives the same value on any host byte order: bytes 1, 2, 3, 4 become
    // 0x01020304.
    const uint8_t *b = (const uint8_t *)in;
    *out = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    return 1;
}

int Socket_NetworkToHostShort(uint16_t *out, const uint16_t *in) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK_POINTER(in);
    // Bytes 0 and 53 become 53 on any host.
    const uint8_t *b = (const uint8_t *)in;
    *out = (uint16_t)(((uint32_t)b[0] << 8) | b[1]);
    return 1;
}

int Socket_ReverseAddress(const uint8_t in[4], uint8_t out[4]) {
    CLASS_CHECK_POINTER(in);
    CLASS_CHECK_OUT(out);
    // The copy is complete before out is written, so in and out may be the same array: 1, 2, 3, 4
    // becomes 4, 3, 2, 1.
    uint8_t copy[4] = {in[3], in[2], in[1], in[0]};
    memcpy(out, copy, 4);
    return 1;
}
