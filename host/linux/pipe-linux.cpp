// pipe-linux.cpp - named pipes as Unix stream sockets in the pipe folder.
//
// Server ends of one path share a listening socket (a table, counted): an
// end without a connection tries accept4 on every transfer, so a client
// may arrive at any time. Peers are checked by SO_PEERCRED both ways; the
// folder is private, the check keeps out anything that got in another way.
// Every transfer passes MSG_NOSIGNAL: a peer that left is an error code.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "core/text.h"
#include "linux/platform-linux.h"
#include "platform/pipe.h"

#define PIPE_ERROR_INVALID_NAME 123
#define PIPE_ERROR_BROKEN 109
#define PIPE_ERROR_BUSY 231
#define PIPE_ERROR_NOT_CONNECTED 233
#define PIPE_BACKLOG 255  // as many waiting clients as a server has instances
#define PIPE_NONE (-1)

// A listening socket shared by the server ends of one path.
struct PipeListener {
    // The key of the table: PipeLinux_Listen compares this full path, while Component is the same
    // file's name relative to Folder for the fstatat and unlinkat calls.
    char Path[PIPE_MAXPATHLENGTH + 1];
    char Component[PIPE_MAXPATHLENGTH + 1];
    // PIPE_NONE until the bind has succeeded. PipeLinux_DeleteListener takes a value below 0 to
    // mean that there is neither a socket to close nor a file to remove.
    int32_t Descriptor;
    int32_t Folder;  // the pipe folder, to unlink only our own file
    // Device and Inode identify the socket file that our bind made. With an Inode of 0 the file is
    // left in place on deletion.
    dev_t Device;
    ino_t Inode;
    // One for each server end that holds the listener, starting at 1 for the end that created it.
    // Once the listener is in the table, change it only under PipeListenersLock.
    int32_t References;
    PipeListener *Next;
};

// A pipe is in one of three states: connected (Descriptor set), listening (only Listener set) or
// closed (neither). A client end never has a Listener; a server end keeps its Listener while
// connected.
struct PlatformPipe {
    ClassHeader Header;
    int32_t Descriptor;      // the connection; PIPE_NONE without one
    PipeListener *Listener;  // server ends until disconnected
    char Name[PIPE_NAMESIZE];
    uint32_t BufferSize;
    uint32_t Flags;
};

// Guards the list and the reference counts. It is also held while a listener is created or
// deleted, so two threads opening one path cannot both try to bind it.
static pthread_mutex_t PipeListenersLock = PTHREAD_MUTEX_INITIALIZER;
static PipeListener *PipeListeners = NULL;
static PlatformPipeRetryHook PipeRetryHook = NULL;

#define PLATFORMPIPE_CHECK(p) CLASS_CHECK(p, PLATFORMPIPE_MAGIC)

// The hook runs in PipeLinux_Connect between two tries on a busy server; NULL turns it off.
void Platform_PipeSetRetryHook(PlatformPipeRetryHook hook) {
    PipeRetryHook = hook;
}

// Returns 0 so that a caller can set the error and fail in one return statement.
static int PipeLinux_Fail(uint32_t error) {
    Platform_SetLastError(error);
    return 0;
}

// The pipe folder's path of a name, and the name's component in it.
static int PipeLinux_ResolvePath(const char *name, char *path, char *component) {
    // The name may come bare or with the folder's prefix already on it; both give the same path.
    // The prefix is joined to the rest as it is, so it has to end in a slash for path and
    // component to name the same file.
    char prefix[PIPE_NAMESIZE];
    if (!Platform_GetPipePrefix(prefix, sizeof(prefix)))
        return 0;
    size_t prefixLength = strlen(prefix);
    const char *rest = name;
    if (strncmp(name, prefix, prefixLength) == 0)
        rest = name + prefixLength;
    // The rest must be a single entry directly inside the folder. A slash or ".." would let the
    // later bind and unlinkat reach files elsewhere.
    if (rest[0] == 0 || strchr(rest, '/') != NULL || strcmp(rest, ".") == 0 ||
        strcmp(rest, "..") == 0) {
        Debug_Printf("Pipe name is not one name of the pipe folder (%s)\n", name);
        return PipeLinux_Fail(PIPE_ERROR_INVALID_NAME);
    }
    // A total of exactly PIPE_MAXPATHLENGTH still passes, because the output buffers have one more
    // byte for the terminator. PipeLinux_Address copies without a check of its own and relies on
    // this one.
    if (prefixLength + strlen(rest) > PIPE_MAXPATHLENGTH) {
        Debug_Printf("Pipe path too long for a socket address (%s%s)\n", prefix, rest);
        return PipeLinux_Fail(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    }
    String_Copy(path, prefix, PIPE_MAXPATHLENGTH + 1);
    String_Append(path, rest, PIPE_MAXPATHLENGTH + 1);
    String_Copy(component, rest, PIPE_MAXPATHLENGTH + 1);
    return 1;
}

// Callers pass the size of the whole structure to bind or connect, so the path has to be
// terminated inside sun_path. The path must come from PipeLinux_ResolvePath, which limits its
// length.
static void PipeLinux_Address(const char *path, struct sockaddr_un *address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path, strlen(path) + 1);  // checked to fit
}

// 1 when the peer runs as us, as the desktop user or as root.
static int PipeLinux_PeerAllowed(int32_t descriptor, const char *path) {
    struct ucred peer;
    socklen_t length = sizeof(peer);
    // For a connecting end the kernel reports the credentials from the server's listen call, for
    // an accepting end those from the client's connect. If they cannot be read, the peer is
    // refused.
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        Debug_Printf("Pipe peer unknown (%s) [errno %d]\n", path, errno);
        return 0;
    }
    uint32_t desktop = 0;
    if (peer.uid == geteuid() || peer.uid == 0 ||
        (PlatformLinux_GetDesktopUser(&desktop) && peer.uid == desktop))
        return 1;
    Debug_Printf("Pipe peer refused (uid %u pid %d) (%s)\n", (unsigned)peer.uid, (int)peer.pid,
                 path);
    return 0;
}

// Another process's live listener answers a connect (or is busy with its
// backlog); a file nobody listens on is stale.
static int PipeLinux_IsLive(const char *path) {
    // Without a probe socket nothing can be learned, so the answer is "live": the caller would
    // delete the file on a 0.
    int32_t probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return 1;
    struct sockaddr_un address;
    PipeLinux_Address(path, &address);
    int result = connect(probe, (struct sockaddr *)&address, sizeof(address));
    // errno is looked at only when connect failed, and before close, which could change it.
    int live = result == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(probe);
    return live;
}

// Binds in the folder as its owner, so that a root process acting for the
// desktop user leaves a socket that user owns (and can create nothing the
// user could not). setfsuid is per thread.
static int PipeLinux_Bind(PipeListener *listener, int32_t descriptor, uint32_t *error) {
    struct stat folder;
    if (fstat(listener->Folder, &folder) != 0) {
        *error = PlatformLinux_ErrorFromErrno(errno, 0);
        return 0;
    }
    // Only root has to switch. For example, a root process with a folder owned by uid 1000 binds
    // with filesystem uid 1000, so the socket file belongs to 1000.
    int switched = geteuid() == 0 && folder.st_uid != 0;
    if (switched) {
        setfsgid(folder.st_gid);
        // Leaving filesystem uid 0 also takes root's override of file permissions from this
        // thread, so bind and unlinkat below are judged by the folder owner's rights. There must
        // be no return between here and the switch back.
        setfsuid(folder.st_uid);
    }
    struct sockaddr_un address;
    PipeLinux_Address(listener->Path, &address);
    int bound = 0;
    *error = 0;
    // A stale file costs one round: the first bind gets EADDRINUSE, the probe is refused, the file
    // is unlinked, and the second bind succeeds. The limit ends the loop if other processes keep
    // recreating the name.
    for (int attempt = 0; attempt < 3 && !bound && *error == 0; attempt++) {
        if (bind(descriptor, (struct sockaddr *)&address, sizeof(address)) == 0) {
            bound = 1;
        } else if (errno != EADDRINUSE) {
            *error = PlatformLinux_ErrorFromErrno(errno, 0);
        } else {
            struct stat existing;
            // A file that is not a socket is never removed; a symbolic link counts as one because
            // it is not followed. If the file vanished since the bind, fstatat fails, the probe
            // finds nothing live, and the next round simply binds again.
            if (fstatat(listener->Folder, listener->Component, &existing, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                !S_ISSOCK(existing.st_mode)) {
                *error = PLATFORM_ERROR_ALREADY_EXISTS;
            } else if (PipeLinux_IsLive(listener->Path)) {
                *error = PIPE_ERROR_BUSY;
            } else {
                Debug_Printf("Pipe replaces a stale socket (%s)\n", listener->Path);
                unlinkat(listener->Folder, listener->Component, 0);
            }
        }
    }
    if (switched) {
        setfsuid(0);
        setfsgid(0);
    }
    if (bound && *error == 0)
        return 1;
    // No error was recorded, yet every round found the name taken again, so it is reported as
    // busy.
    if (*error == 0)
        *error = PIPE_ERROR_BUSY;
    return 0;
}

// Also cleans up a listener that PipeLinux_CreateListener left half built, which is why Descriptor
// and Folder are each tested first.
static void PipeLinux_DeleteListener(PipeListener **handle) {
    PipeListener *listener = *handle;
    if (listener->Descriptor >= 0) {
        // Only our own socket file goes: a later server may own the name.
        struct stat existing;
        if (listener->Inode != 0 &&
            fstatat(listener->Folder, listener->Component, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            existing.st_dev == listener->Device && existing.st_ino == listener->Inode)
            unlinkat(listener->Folder, listener->Component, 0);
        // Closed after the unlink on purpose: while the socket still listens, another process's
        // probe finds it live and does not replace the file between the check above and the
        // removal.
        close(listener->Descriptor);
    }
    if (listener->Folder >= 0)
        close(listener->Folder);
    MEMORY_FREE(listener, sizeof(PipeListener), MEMORY_HEAP);
    *handle = NULL;
}

// Call with PipeListenersLock held. The new listener is not yet in the table; PipeLinux_Listen
// links it. On failure everything is undone and *out is not written.
static int PipeLinux_CreateListener(const char *path, const char *component, uint32_t bufferSize,
                                    PipeListener **out) {
    PipeListener *listener = (PipeListener *)MEMORY_ALLOC(sizeof(PipeListener), MEMORY_HEAP);
    String_Copy(listener->Path, path, sizeof(listener->Path));
    String_Copy(listener->Component, component, sizeof(listener->Component));
    listener->References = 1;
    // Set before the first step that can fail, so that the cleanup below never closes a descriptor
    // that was not opened.
    listener->Descriptor = PIPE_NONE;
    char folder[PIPE_NAMESIZE];
    // The folder is the path without its component: "/run/p/chat" with "chat" keeps 11 - 4 = 7
    // characters, "/run/p/".
    snprintf(folder, sizeof(folder), "%.*s", (int)(strlen(path) - strlen(component)), path);
    // Kept open for the listener's lifetime, so that the later checks and the unlink act on this
    // same folder even if its path has come to mean another one.
    listener->Folder = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    uint32_t error = 0;
    if (listener->Folder < 0) {
        error = PlatformLinux_ErrorFromErrno(errno, 0);
    } else {
        int32_t descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            error = PlatformLinux_ErrorFromErrno(errno, 0);
        } else {
            fchmod(descriptor, 0600);  // the mode bind gives the file
            // A size of 0 keeps the system's default buffers. setsockopt takes an int, so sizes
            // above 0x7fffffff are capped; 0x80000000 would otherwise turn negative.
            if (bufferSize > 0) {
                int size = (int)(bufferSize > 0x7fffffffu ? 0x7fffffff : bufferSize);
                setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
                setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            }
            if (!PipeLinux_Bind(listener, descriptor, &error)) {
                // The listener does not own the socket yet, so it is closed here. With Descriptor
                // still PIPE_NONE the cleanup leaves the file at that name alone, as it belongs to
                // someone else.
                close(descriptor);
            } else {
                listener->Descriptor = descriptor;
                struct stat bound;
                // The identity is read through the folder because fstat on the descriptor would
                // describe the socket object, not the file that bind made.
                if (fstatat(listener->Folder, component, &bound, AT_SYMLINK_NOFOLLOW) == 0) {
                    listener->Device = bound.st_dev;
                    listener->Inode = bound.st_ino;
                }
                // If this fails, the listener already owns socket and file, and the cleanup below
                // removes both.
                if (listen(descriptor, PIPE_BACKLOG) != 0)
                    error = PlatformLinux_ErrorFromErrno(errno, 0);
            }
        }
    }
    if (error != 0) {
        Debug_Printf("Unable to create pipe (%s) [LE: %u]\n", path, (unsigned)error);
        PipeLinux_DeleteListener(&listener);
        return PipeLinux_Fail(error);
    }
    *out = listener;
    return 1;
}

static int PipeLinux_Listen(const char *path, const char *component, uint32_t bufferSize,
                            PipeListener **out) {
    // The search and the creation share one lock hold; otherwise a second thread could miss the
    // entry, bind as well and find its own process's socket busy.
    pthread_mutex_lock(&PipeListenersLock);
    PipeListener *listener = PipeListeners;
    while (listener != NULL && strcmp(listener->Path, path) != 0) listener = listener->Next;
    int result = 1;
    if (listener != NULL) {
        // A further server end joins the existing socket. Its bufferSize has no effect, as the
        // sizes were set by the end that created the listener.
        listener->References++;
    } else {
        result = PipeLinux_CreateListener(path, component, bufferSize, &listener);
        if (result) {
            listener->Next = PipeListeners;
            PipeListeners = listener;
        }
    }
    pthread_mutex_unlock(&PipeListenersLock);
    *out = result ? listener : NULL;
    return result;
}

// Gives back one end's share and clears its pointer. The last share removes the listener from the
// table and deletes it.
static void PipeLinux_ReleaseListener(PipeListener **handle) {
    PipeListener *listener = *handle;
    *handle = NULL;
    pthread_mutex_lock(&PipeListenersLock);
    if (--listener->References == 0) {
        // Walking the links instead of the entries needs no special case for the head. The loop
        // has no end test: it relies on the listener being in the table, which PipeLinux_Listen
        // ensures for each one it hands out.
        PipeListener **link = &PipeListeners;
        while (*link != listener) link = &(*link)->Next;
        *link = listener->Next;
        // Still under the lock, so a thread opening the same path waits until the old file is gone
        // and then creates a new listener.
        PipeLinux_DeleteListener(&listener);
    }
    pthread_mutex_unlock(&PipeListenersLock);
}

static void PipeLinux_Sleep(uint32_t milliseconds) {
    // For example, 1500 ms becomes 1 s and 500000000 ns.
    struct timespec delay = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left back into delay, so a signal resumes the wait instead of
    // starting it over.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// A busy server (its backlog full) is tried again; a missing or dead one
// fails at once.
static int PipeLinux_Connect(const char *path, uint32_t flags, int32_t *out) {
    // Non-blocking even for a blocking pipe, since only then does a full backlog come back as
    // EAGAIN instead of holding the thread in connect.
    int32_t descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return PipeLinux_Fail(PlatformLinux_ErrorFromErrno(errno, 0));
    struct sockaddr_un address;
    PipeLinux_Address(path, &address);
    // Stays in force when all tries end in EAGAIN; the other ways out of the loop replace it.
    uint32_t error = PIPE_ERROR_BUSY;
    for (int32_t attempt = 1; attempt <= PLATFORMPIPE_CONNECTTRIES; attempt++) {
        if (connect(descriptor, (struct sockaddr *)&address, sizeof(address)) == 0) {
            error = 0;
            break;
        }
        if (errno == EINTR) {
            // An interrupted try does not count: this cancels the loop's increment.
            attempt--;
            continue;
        }
        if (errno != EAGAIN) {
            // A refused connection means that the socket file exists but nobody listens on it,
            // which callers see as a missing pipe.
            error = errno == ECONNREFUSED ? PLATFORM_ERROR_FILE_NOT_FOUND
                                          : PlatformLinux_ErrorFromErrno(errno, 0);
            break;
        }
        // No hook and no sleep after the last try, so n tries wait n - 1 times.
        if (attempt == PLATFORMPIPE_CONNECTTRIES)
            break;
        if (PipeRetryHook != NULL)
            PipeRetryHook(path, attempt);
        PipeLinux_Sleep(PLATFORMPIPE_CONNECTSLEEPMS);
    }
    // The server is checked before the descriptor is handed out, so no data passes to a refused
    // one.
    if (error == 0 && !PipeLinux_PeerAllowed(descriptor, path))
        error = PLATFORM_ERROR_ACCESS_DENIED;
    if (error == 0 && (flags & PLATFORMPIPE_BLOCKING)) {
        // Blocking mode is switched on only now because the tries above needed the non-blocking
        // one.
        int mode = fcntl(descriptor, F_GETFL);
        fcntl(descriptor, F_SETFL, mode & ~O_NONBLOCK);
    }
    if (error != 0) {
        close(descriptor);
        Debug_Printf("Unable to connect to pipe (%s) [LE: %u]\n", path, (unsigned)error);
        return PipeLinux_Fail(error);
    }
    *out = descriptor;
    return 1;
}

// With PLATFORMPIPE_OPENEXISTING this is a client end, connected on return. Otherwise it is a
// server end that only listens; its client is taken later, by a peek, read or write. On failure
// *out stays NULL once the arguments have passed their checks.
int Platform_PipeOpen(PlatformPipe **out, const char *name, uint32_t bufferSize, uint32_t flags) {
    CLASS_CHECK_OUT(out);
    CLASS_CHECK_POINTER(name);
    *out = NULL;
    char path[PIPE_MAXPATHLENGTH + 1];
    char component[PIPE_MAXPATHLENGTH + 1];
    if (!PipeLinux_ResolvePath(name, path, component))
        return 0;
    int32_t descriptor = PIPE_NONE;
    PipeListener *listener = NULL;
    if (flags & PLATFORMPIPE_OPENEXISTING) {
        if (!PipeLinux_Connect(path, flags, &descriptor))
            return 0;
    } else if (!PipeLinux_Listen(path, component, bufferSize, &listener)) {
        return 0;
    }
    // Allocated after the steps that can fail, so their error returns have no object to release.
    PlatformPipe *pipe = (PlatformPipe *)MEMORY_ALLOC(sizeof(PlatformPipe), MEMORY_HEAP);
    Class_Begin(pipe, PLATFORMPIPE_MAGIC, NULL);
    pipe->Descriptor = descriptor;
    pipe->Listener = listener;
    // The name kept is the full path, even if the caller gave a bare name.
    String_Copy(pipe->Name, path, sizeof(pipe->Name));
    pipe->BufferSize = bufferSize;
    pipe->Flags = flags;
    *out = pipe;
    return 1;
}

int Platform_PipeIsOpen(PlatformPipe *pipe) {
    PLATFORMPIPE_CHECK(pipe);
    // A server end still waiting for a client counts as open.
    return pipe->Descriptor != PIPE_NONE || pipe->Listener != NULL;
}

const char *Platform_PipeGetName(PlatformPipe *pipe) {
    PLATFORMPIPE_CHECK(pipe);
    // The text lives inside the pipe and is gone once the pipe is closed.
    return pipe->Name;
}

// A server end gives up its share of the listener along with the connection, so it cannot take
// another client afterwards and has to be opened anew. Calling it again does nothing, as both
// fields are already cleared.
int Platform_PipeDisconnect(PlatformPipe *pipe) {
    PLATFORMPIPE_CHECK(pipe);
    if (pipe->Descriptor != PIPE_NONE) {
        close(pipe->Descriptor);
        pipe->Descriptor = PIPE_NONE;
    }
    if (pipe->Listener != NULL)
        PipeLinux_ReleaseListener(&pipe->Listener);
    return 1;
}

int Platform_PipeClose(PlatformPipe **handle) {
    CLASS_CHECK_POINTER(handle);
    PLATFORMPIPE_CHECK(*handle);
    // Socket and listener share are released first, since the object holding them is freed next.
    Platform_PipeDisconnect(*handle);
    return Class_End(handle, sizeof(PlatformPipe), MEMORY_HEAP, __FILE__, __LINE__);
}

// A server end without its client takes the next allowed one waiting.
// 1 with a connection; 0 while it listens (or once closed).
static int PipeLinux_Connection(PlatformPipe *pipe) {
    if (pipe->Descriptor != PIPE_NONE)
        return 1;
    if (pipe->Listener == NULL)
        return 0;
    // Only the accepted connection follows this flag. The listening socket is non-blocking, so
    // even a blocking pipe returns at once when no client waits.
    int blocking = (pipe->Flags & PLATFORMPIPE_BLOCKING) != 0;
    for (;;) {
        int32_t descriptor = accept4(pipe->Listener->Descriptor, NULL, NULL,
                                     SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK));
        if (descriptor < 0) {
            // An interrupted call or a client that gave up while queued says nothing about the
            // next one waiting, so accept is tried again.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Usually EAGAIN, an empty queue. Other errors are also answered as "no client yet",
            // and the next transfer tries again.
            return 0;
        }
        if (PipeLinux_PeerAllowed(descriptor, pipe->Name)) {
            pipe->Descriptor = descriptor;
            return 1;
        }
        // A refused client is dropped and the loop goes on to the next, so it cannot keep an
        // allowed one behind it from being taken.
        close(descriptor);
    }
}

// What a failed or empty transfer answers: a peer that left disconnects.
static int PipeLinux_Broken(PlatformPipe *pipe, int error) {
    // Nothing could be moved just now. That is a success with a count of 0, which the transfer set
    // at its start.
    if (error == EAGAIN || error == EWOULDBLOCK)
        return 1;
    // An error of 0 is how the callers pass on the end of the stream, a recv that returned 0.
    if (error == 0 || error == EPIPE || error == ECONNRESET) {
        Platform_PipeDisconnect(pipe);
        // Set after the disconnect, so that nothing done there can replace the error the caller
        // reads.
        return PipeLinux_Fail(PIPE_ERROR_BROKEN);
    }
    return PipeLinux_Fail(PlatformLinux_ErrorFromErrno(error, 0));
}

// Open and no connection yet: the listening state, 1 with nothing moved.
#define PIPE_BEGIN_TRANSFER(pipe, count)                     \
    do {                                                     \
        PLATFORMPIPE_CHECK(pipe);                            \
        CLASS_CHECK_OUT(count);                              \
        *(count) = 0;                                        \
        if (!Platform_PipeIsOpen(pipe))                      \
            return PipeLinux_Fail(PIPE_ERROR_NOT_CONNECTED); \
        if (!PipeLinux_Connection(pipe))                     \
            return 1;                                        \
    } while (0)

// size must be above 0: a recv of 0 bytes returns 0, which would be taken for a peer that left. On
// a blocking pipe this waits for the first data, also when peeking.
static int PipeLinux_Receive(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count,
                             int peek) {
    int flags = (peek ? MSG_PEEK : 0) | ((pipe->Flags & PLATFORMPIPE_BLOCKING) ? 0 : MSG_DONTWAIT);
    ssize_t got;
    do {
        got = recv(pipe->Descriptor, buffer, (size_t)size, flags);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        *count = (int32_t)got;
        return 1;
    }
    return PipeLinux_Broken(pipe, got == 0 ? 0 : errno);
}

// With a buffer it copies waiting bytes without removing them. With NULL it ignores size and only
// reports how many bytes wait, without blocking even on a blocking pipe.
int Platform_PipePeek(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count) {
    PIPE_BEGIN_TRANSFER(pipe, count);
    if (buffer != NULL)
        return size > 0 ? PipeLinux_Receive(pipe, buffer, size, count, 1) : 1;
    int waiting = 0;
    // A count of 0 is ambiguous, as a silent peer and one that left both give it; the probe below
    // decides.
    if (ioctl(pipe->Descriptor, FIONREAD, &waiting) != 0)
        return PipeLinux_Fail(PlatformLinux_ErrorFromErrno(errno, 0));
    if (waiting > 0) {
        *count = waiting;
        return 1;
    }
    // Nothing waiting: a peek of one byte tells a peer that left from one
    // that has not written yet.
    char probe;
    ssize_t got = recv(pipe->Descriptor, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // If a byte arrived just after the count was taken, this answers 1 with a count still 0, and
    // the next peek reports it.
    return got > 0 ? 1 : PipeLinux_Broken(pipe, got == 0 ? 0 : errno);
}

// One receive per call, so *count may be less than size. A count of 0 with result 1 means no
// client or no data yet, or a size of 0 or less; a peer that left gives 0 and PIPE_ERROR_BROKEN.
int Platform_PipeRead(PlatformPipe *pipe, void *buffer, int32_t size, int32_t *count) {
    PIPE_BEGIN_TRANSFER(pipe, count);
    // Tested before the buffer, so an empty read may pass NULL. By then a waiting client has
    // already been accepted.
    if (size <= 0)
        return 1;
    CLASS_CHECK_POINTER(buffer);
    return PipeLinux_Receive(pipe, buffer, size, count, 0);
}

// *count is what the kernel took and can be less than size; sending the rest is up to the caller.
// A server end without a client returns 1 with a count of 0, and the data is not kept for later.
int Platform_PipeWrite(PlatformPipe *pipe, const void *data, int32_t size, int32_t *count) {
    PIPE_BEGIN_TRANSFER(pipe, count);
    if (size <= 0)
        return 1;
    CLASS_CHECK_POINTER(data);
    int flags = MSG_NOSIGNAL | ((pipe->Flags & PLATFORMPIPE_BLOCKING) ? 0 : MSG_DONTWAIT);
    ssize_t sent;
    do {
        sent = send(pipe->Descriptor, data, (size_t)size, flags);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        *count = (int32_t)sent;
        return 1;
    }
    return PipeLinux_Broken(pipe, errno);
}

// Sockets keep no buffer of ours to push out: an open pipe is flushed.
int Platform_PipeFlush(PlatformPipe *pipe) {
    // A server end that has no client yet passes as well, since it counts as open.
    PLATFORMPIPE_CHECK(pipe);
    if (!Platform_PipeIsOpen(pipe))
        return PipeLinux_Fail(PIPE_ERROR_NOT_CONNECTED);
    return 1;
}
