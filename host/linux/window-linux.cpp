// window-linux.cpp - the top-level windows of the X display, read by a small
// X11 client of our own over the display's Unix socket: connection set-up
// (MIT-MAGIC-COOKIE-1 from XAUTHORITY or ~/.Xauthority when one matches),
// then QueryTree of the root, GetWindowAttributes for the map state and
// GetProperty for WM_CLASS, _NET_WM_NAME and WM_NAME. Requests are answered
// one at a time; a window that went away in between (an error) is skipped.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/text.h"
#include "linux/platform-linux.h"
#include "platform/process-os.h"

// Walks the children of the root window from the top down and hands a visitor the id, visibility,
// class and title it can read. WindowOS_VisitTopLevel opens a connection, lists the children,
// sends further requests for each window and closes the connection before it returns. Replies
// share the one Buffer of X11Connection, and the next X11_Call overwrites or replaces it, so a
// value must be taken out before another request is sent. Fields sit at fixed byte offsets, and
// message lengths count 4-byte words.
#define X11_ATOM_STRING 31u
#define X11_ATOM_WM_NAME 39u
#define X11_ATOM_WM_CLASS 67u
#define X11_VIEWABLE 2u
#define X11_PROPERTYWORDS 80u  // 320 bytes of a property at most

// Must start zeroed with Socket at -1: X11_Disconnect looks at Socket and Buffer to decide what to
// release, and 0 would pass for an open descriptor.
typedef struct X11Connection {
    int Socket;
    uint8_t *Buffer;  // the last reply
    uint32_t Capacity;
    uint32_t Root;
    uint32_t NetWmName;  // 0 when the display has no such atom
} X11Connection;

// Moves all of length bytes one way; 0 when the connection failed.
static int X11_Transfer(int fd, void *data, size_t length, int sending) {
    uint8_t *at = (uint8_t *)data;
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the process.
        ssize_t done = sending ? send(fd, at, length, MSG_NOSIGNAL) : recv(fd, at, length, 0);
        if (done < 0 && errno == EINTR)
            continue;
        // A closed peer (0), a timeout set in X11_Connect and other errors all end the transfer
        // here; a partial move goes round again for the rest.
        if (done <= 0)
            return 0;
        at += done;
        length -= (size_t)done;
    }
    return 1;
}

static int X11_WriteAll(int fd, const void *data, size_t length) {
    return X11_Transfer(fd, (void *)data, length, 1);
}

static int X11_ReadAll(int fd, void *data, size_t length) {
    return X11_Transfer(fd, data, length, 0);
}

static uint32_t X11_U32(const uint8_t *at) {
    uint32_t value;
    memcpy(&value, at, 4);  // the byte order asked for is the machine's own
    return value;
}

static uint16_t X11_U16(const uint8_t *at) {
    uint16_t value;
    memcpy(&value, at, 2);
    return value;
}

// Grows Buffer without keeping its contents, so pointers into the old reply are dead afterwards.
// Capacity must stay the allocated size, because it is passed back to Memory_Free.
static int X11_Reserve(X11Connection *connection, uint32_t size) {
    if (size <= connection->Capacity)
        return 1;
    if (size > 64u * 1024 * 1024)
        return 0;
    uint8_t *buffer = (uint8_t *)Memory_Alloc((int32_t)size, MEMORY_HEAP, __FILE__, __LINE__);
    if (connection->Buffer != NULL)
        Memory_Free(connection->Buffer, (int32_t)connection->Capacity, MEMORY_HEAP, __FILE__,
                    __LINE__);
    connection->Buffer = buffer;
    connection->Capacity = size;
    return 1;
}

// Sends a request and reads its answer into Buffer: 1 a reply, 0 an X
// error, -1 the connection failed.
static int X11_Call(X11Connection *connection, const void *request, uint32_t length) {
    if (!X11_WriteAll(connection->Socket, request, length))
        return -1;
    for (;;) {
        uint8_t head[32];
        if (!X11_ReadAll(connection->Socket, head, sizeof head))
            return -1;
        // An X error is 32 bytes long and has been read whole, so the stream stays in step for the
        // next request.
        if (head[0] == 0)
            return 0;
        if (head[0] != 1)
            continue;  // an event: none are asked for, skip it
        // The length field counts words beyond the first 32 bytes: a value of 5 means 20 more
        // bytes to read.
        uint32_t extra = X11_U32(head + 4) * 4u;
        if (extra > 64u * 1024 * 1024 || !X11_Reserve(connection, 32 + extra))
            return -1;
        memcpy(connection->Buffer, head, 32);
        if (extra > 0 && !X11_ReadAll(connection->Socket, connection->Buffer + 32, extra))
            return -1;
        return 1;
    }
}

// The cookie for display number from an authority file; 1 when found.
static int X11_FindCookie(const char *display, uint8_t *cookie, uint32_t *cookieLength) {
    char path[4096];
    const char *file = getenv("XAUTHORITY");
    // An empty XAUTHORITY counts as unset.
    if (file == NULL || file[0] == 0) {
        char home[4096];
        if (!PlatformLinux_GetHomeDirectory(home, sizeof home))
            return 0;
        // The format adds no separator, so the home directory has to end in a slash.
        String_Print(path, (int32_t)sizeof path, "%s.Xauthority", home);
        file = path;
    }
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    uint8_t data[65536];
    ssize_t size = read(fd, data, sizeof data);
    close(fd);
    int found = 0;
    size_t at = 0;
    while (!found && size > 0) {
        // family, then four counted fields: address, number, name, data.
        const uint8_t *fields[4];
        uint16_t lengths[4];
        if (at + 2 > (size_t)size)
            break;
        // Numbers in this file are big-endian whatever the machine, so they are put together by
        // hand: bytes 1 and 0 give 256.
        uint16_t family = (uint16_t)(data[at] << 8 | data[at + 1]);
        at += 2;
        int complete = 1;
        for (int i = 0; i < 4; i++) {
            if (at + 2 > (size_t)size) {
                complete = 0;
                break;
            }
            lengths[i] = (uint16_t)(data[at] << 8 | data[at + 1]);
            fields[i] = data + at + 2;
            // Steps over the count and the field: with at = 2 and a length of 4, the field starts
            // at 4 and the next count at 8. The check below rejects a field that runs past the
            // data read.
            at += 2u + lengths[i];
            if (at > (size_t)size) {
                complete = 0;
                break;
            }
        }
        if (!complete)
            break;
        // Family 65535 is accepted for any host, 256 only when the address equals this machine's
        // host name. An entry with an empty number field fits every display.
        int hostMatch = family == 65535 || (family == 256 && lengths[0] == strlen(host) &&
                                            memcmp(fields[0], host, lengths[0]) == 0);
        int numberMatch = lengths[1] == 0 || (lengths[1] == strlen(display) &&
                                              memcmp(fields[1], display, lengths[1]) == 0);
        // The limit of 64 matches both the cookie array of the caller and the room kept for it in
        // the set-up message. The first entry that fits wins.
        if (hostMatch && numberMatch && lengths[2] == 18 &&
            memcmp(fields[2], "MIT-MAGIC-COOKIE-1", 18) == 0 && lengths[3] <= 64) {
            memcpy(cookie, fields[3], lengths[3]);
            *cookieLength = lengths[3];
            found = 1;
        }
    }
    return found;
}

static int X11_Connect(X11Connection *connection) {
    const char *display = getenv("DISPLAY");
    if (display == NULL || display[0] == 0) {
        Debug_Printf("Windows cannot be listed: no X display (DISPLAY is not set)\n");
        return 0;
    }
    // Accepts ":0" and "unix:10.0", but not "localhost:0". Digits are taken after the last colon
    // up to the first other character, so "unix:10.0" gives "10".
    const char *colon = strrchr(display, ':');
    if (colon == NULL || (colon != display && !String_StartsWith(display, "unix:"))) {
        Debug_Printf("Windows cannot be listed: only local X displays are read (%s)\n", display);
        return 0;
    }
    char number[16];
    int32_t digits = 0;
    for (const char *c = colon + 1; *c >= '0' && *c <= '9' && digits < 15; c++)
        number[digits++] = *c;
    number[digits] = 0;
    if (digits == 0) {
        Debug_Printf("Windows cannot be listed: bad X display (%s)\n", display);
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct timeval patience = {5, 0};  // a display that stops answering fails the search
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Writing from index 1 leaves a leading NUL, which on Linux names a socket in the abstract
    // namespace. Such a name counts every byte, so connect gets the exact length: for display 0
    // that is 2 + 1 + 17 = 20.
    int length =
        snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%s", number);
    int connected = connect(fd, (struct sockaddr *)&address,
                            (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length)) == 0;
    if (!connected) {
        // Second try, with the socket file: moving the text down one byte, its NUL included, turns
        // the abstract name into an ordinary path.
        memmove(address.sun_path, address.sun_path + 1, (size_t)length + 1);
        connected = connect(fd, (struct sockaddr *)&address, sizeof address) == 0;
    }
    if (!connected) {
        Debug_Printf("Windows cannot be listed: no X server on display %s\n", display);
        close(fd);
        return 0;
    }
    uint8_t cookie[64];
    uint32_t cookieLength = 0;
    int withCookie = X11_FindCookie(number, cookie, &cookieLength);
    // Twelve fixed bytes, the 18-byte protocol name padded to 20, and at most 64 bytes of cookie.
    // Zeroing the array first supplies the padding and the fields not set below.
    uint8_t setup[12 + 20 + 64];
    memset(setup, 0, sizeof setup);
    setup[0] = 'l';
    uint16_t major = 11, nameLength = withCookie ? 18 : 0, dataLength = (uint16_t)cookieLength;
    memcpy(setup + 2, &major, 2);
    memcpy(setup + 6, &nameLength, 2);
    memcpy(setup + 8, &dataLength, 2);
    uint32_t used = 12;
    if (withCookie) {
        memcpy(setup + used, "MIT-MAGIC-COOKIE-1", 18);
        used += 20;
        memcpy(setup + used, cookie, cookieLength);
        used += (cookieLength + 3) & ~3u;
    }
    uint8_t head[8];
    // From here the connection owns the descriptor: later failures return without closing it and
    // leave that to X11_Disconnect.
    connection->Socket = fd;
    if (!X11_WriteAll(fd, setup, used) || !X11_ReadAll(fd, head, sizeof head)) {
        Debug_Printf("Windows cannot be listed: the X server did not answer\n");
        return 0;
    }
    uint32_t extra = (uint32_t)X11_U16(head + 6) * 4u;
    if (!X11_Reserve(connection, extra + 8) || !X11_ReadAll(fd, connection->Buffer, extra)) {
        Debug_Printf("Windows cannot be listed: the X server did not answer\n");
        return 0;
    }
    if (head[0] != 1) {
        Debug_Printf("Windows cannot be listed: the X server refused the connection\n");
        return 0;
    }
    // After 32 fixed bytes: the vendor, the pixmap formats, then the screens.
    const uint8_t *info = connection->Buffer;
    // The vendor text is padded to a multiple of 4. A 21-byte vendor takes 24, and with 7 formats
    // of 8 bytes the first screen starts at 32 + 24 + 56 = 112.
    uint32_t vendor = ((uint32_t)X11_U16(info + 16) + 3u) & ~3u;
    uint32_t formats = info[21];
    uint32_t screen = 32 + vendor + 8 * formats;
    if (info[20] == 0 || screen + 4 > extra) {
        Debug_Printf("Windows cannot be listed: the X server has no screen\n");
        return 0;
    }
    connection->Root = X11_U32(info + screen);
    // _NET_WM_NAME, when the display knows it.
    uint8_t intern[8 + 12];
    static const char name[] = "_NET_WM_NAME";
    // The request is 5 words, 8 bytes of header and 12 of name; the name goes without its NUL and
    // needs no padding.
    uint16_t words = 5, textLength = 12;
    intern[0] = 16;
    intern[1] = 1;  // only if it exists
    memcpy(intern + 2, &words, 2);
    memcpy(intern + 4, &textLength, 2);
    memset(intern + 6, 0, 2);
    memcpy(intern + 8, name, 12);
    // A failure here is not fatal: NetWmName stays 0 and titles come from WM_NAME.
    if (X11_Call(connection, intern, sizeof intern) == 1)
        connection->NetWmName = X11_U32(connection->Buffer + 8);
    return 1;
}

// Also takes a connection that X11_Connect gave up on halfway, with no socket or no buffer yet.
static void X11_Disconnect(X11Connection *connection) {
    if (connection->Socket >= 0)
        close(connection->Socket);
    if (connection->Buffer != NULL)
        Memory_Free(connection->Buffer, (int32_t)connection->Capacity, MEMORY_HEAP, __FILE__,
                    __LINE__);
}

static int X11_WindowRequest(X11Connection *connection, uint8_t opcode, uint32_t window) {
    uint8_t request[8] = {opcode, 0, 2, 0};
    memcpy(request + 4, &window, 4);
    return X11_Call(connection, request, sizeof request);
}

// A property's bytes (NUL-terminated, at most 319) into out; 1 when present.
static int X11_GetProperty(X11Connection *connection, uint32_t window, uint32_t property, char *out,
                           uint32_t *length) {
    uint8_t request[24] = {20, 0, 6, 0};
    // Window, property, type, offset and length in words. Type 0 accepts any type, so text is
    // returned whatever its encoding is declared to be.
    uint32_t words[5] = {window, property, 0, 0, X11_PROPERTYWORDS};
    memcpy(request + 4, words, sizeof words);
    out[0] = 0;
    *length = 0;
    if (X11_Call(connection, request, sizeof request) != 1)
        return 0;
    const uint8_t *reply = connection->Buffer;
    if (X11_U32(reply + 8) == 0 || reply[1] != 8)
        return 0;  // absent, or not bytes
    uint32_t count = X11_U32(reply + 16);
    // The byte count must fit the words that arrived, or the copy would read past the reply: 10
    // bytes come as 3 words, 12 bytes.
    if (count > X11_U32(reply + 4) * 4u)
        return 0;
    // Leaves room for the NUL; out must hold PLATFORM_PROCESS_PATHSIZE bytes.
    if (count >= PLATFORM_PROCESS_PATHSIZE)
        count = PLATFORM_PROCESS_PATHSIZE - 1;
    memcpy(out, reply + 32, count);
    out[count] = 0;
    *length = count;
    return 1;
}

// Reads class and title of window into info; 1 when it has a WM_CLASS.
static int X11_ReadNames(X11Connection *connection, uint32_t window, WindowInfo *info) {
    char text[PLATFORM_PROCESS_PATHSIZE];
    uint32_t length = 0;
    info->HasClass = X11_GetProperty(connection, window, X11_ATOM_WM_CLASS, text, &length);
    if (info->HasClass) {
        // "instance\0class\0"
        String_Copy(info->Instance, text, sizeof info->Instance);
        // For "xterm\0XTerm\0" the length is 12 and first is 5, so the class is read from offset
        // 6. Without a second string the class is empty.
        uint32_t first = (uint32_t)String_Length(text);
        String_Copy(info->ClassName, first + 1 < length ? text + first + 1 : "",
                    sizeof info->ClassName);
    }
    // WM_NAME is asked for only when _NET_WM_NAME is unknown to the display or gave nothing for
    // this window.
    info->HasTitle =
        (connection->NetWmName != 0 &&
         X11_GetProperty(connection, window, connection->NetWmName, info->Title, &length)) ||
        X11_GetProperty(connection, window, X11_ATOM_WM_NAME, info->Title, &length);
    return info->HasClass;
}

// The children of window (bottom to top) copied out of the reply.
static int X11_Children(X11Connection *connection, uint32_t window, uint32_t **children,
                        uint32_t *count) {
    *children = NULL;
    *count = 0;
    if (X11_WindowRequest(connection, 15, window) != 1)
        return 0;
    uint32_t n = X11_U16(connection->Buffer + 16);
    if (n * 4u > X11_U32(connection->Buffer + 4) * 4u)
        return 0;
    // No children is a success: the list stays NULL, which X11_FreeChildren accepts.
    if (n == 0)
        return 1;
    *children = (uint32_t *)Memory_Alloc((int32_t)(n * 4u), MEMORY_HEAP, __FILE__, __LINE__);
    // The caller sends more requests while it walks the list, and those overwrite Buffer.
    memcpy(*children, connection->Buffer + 32, n * 4u);
    *count = n;
    return 1;
}

// Needs the count X11_Children gave, since the block's size is worked out from it.
static void X11_FreeChildren(uint32_t *children, uint32_t count) {
    if (children != NULL)
        Memory_Free(children, (int32_t)(count * 4u), MEMORY_HEAP, __FILE__, __LINE__);
}

// Returns 1 once the root's children were listed, even if the visitor stopped early, and 0 when
// connecting or listing failed. The WindowInfo passed to visit is a local of the loop, so the
// visitor must copy what it keeps.
int WindowOS_VisitTopLevel(WindowVisitFunction visit, void *context) {
    X11Connection connection;
    memset(&connection, 0, sizeof connection);
    connection.Socket = -1;
    if (!X11_Connect(&connection)) {
        Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
        X11_Disconnect(&connection);
        return 0;
    }
    uint32_t *windows = NULL, count = 0;
    int result = X11_Children(&connection, connection.Root, &windows, &count);
    // Top of the stack first.
    for (uint32_t i = count; result && i-- > 0;) {
        WindowInfo info;
        memset(&info, 0, sizeof info);
        info.Window = windows[i];
        if (X11_WindowRequest(&connection, 3, windows[i]) != 1)
            continue;  // gone meanwhile
        // Has to come before X11_ReadNames, whose requests replace this reply.
        info.Viewable = connection.Buffer[26] == X11_VIEWABLE;
        if (!X11_ReadNames(&connection, windows[i], &info)) {
            // A window manager's frame: the client is one of its children.
            uint32_t *inner = NULL, innerCount = 0;
            X11_Children(&connection, windows[i], &inner, &innerCount);
            // Names come from the first child with a WM_CLASS, while info.Window and Viewable stay
            // those of the outer window. Failure to list children leaves innerCount 0 and skips
            // the loop.
            for (uint32_t j = 0; j < innerCount; j++)
                if (X11_ReadNames(&connection, inner[j], &info))
                    break;
            X11_FreeChildren(inner, innerCount);
        }
        // Windows for which no class was found are reported too, with HasClass 0; a non-zero
        // answer ends the walk.
        if (visit(context, &info))
            break;
    }
    X11_FreeChildren(windows, count);
    X11_Disconnect(&connection);
    return result;
}
