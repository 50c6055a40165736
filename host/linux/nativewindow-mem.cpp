// nativewindow-mem.cpp - the in-memory desktop: windows are records, the
// screen is a list of last frames, input comes from the test. The message
// model follows the classic one closely enough that a window procedure
// behaves here as on a real desktop: placement goes through
// WM_WINDOWPOSCHANGING (which may veto parts of it), WM_PAINT is produced
// when the queue is empty and a window is invalid, timers by the tick clock.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include "core/core.h"
#include "core/text.h"
#include "core/ticks.h"
#include "platform/nativewindow-mem.h"
#include "platform/nativewindow.h"

// Keeps a simulated desktop in one static record, Mem, and offers it from two sides: to the
// program through a table of function pointers, and to a test through the MemDesktop_ calls, which
// inject input and read back what was recorded. Posted messages wait in a queue until Mem_Take
// hands them out and Mem_Dispatch runs the window's procedure, while sent messages run the
// procedure at once, inside the caller. A procedure may destroy windows during such a call, so
// handles are looked up in the window list rather than taken on trust. With a dump folder set,
// many operations also append a JSON line to a log, and a destroyed window leaves its last frame
// as a PNG. Nothing here takes a lock, so one thread has to make all the calls.
#define MEM_SCREENWIDTH 1920
#define MEM_SCREENHEIGHT 1080
#define MEM_TASKBARHEIGHT 40
#define MEM_MAXPROPERTIES 8
#define MEM_MAXTIMERS 8
#define MEM_TITLESIZE 1024

// One repeating timer. Id 0 marks a free slot, which is why Mem_SetTimer refuses that id. Due is
// an absolute time on the Time_GetTickCount clock, Interval a span in the same unit.
typedef struct MemTimer {
    uintptr_t Id;
    uint32_t Interval;
    uint64_t Due;
} MemTimer;

// One window, zeroed at creation, so there are no timers, properties or frame until something sets
// them. The visible and minimized states live in their own fields and not in Style; Mem_GetStyle
// merges them back in.
struct NativeWindow {
    int32_t Number;  // 1, 2, ... in creation order
    uint32_t Style, ExStyle;
    int32_t X, Y, Width, Height;  // outer
    // Destroying is set just before WM_DESTROY runs. From then on Mem_IsWindow denies the window
    // while Mem_IsRecord still finds it.
    int32_t Visible, Minimized, Invalid, Destroying;
    char Title[MEM_TITLESIZE];
    NativeWindowProc Proc;
    void *UserData;
    // Names and values are parallel arrays, and a NULL name marks a free slot. Only the pointer to
    // the name is kept, not a copy of the text.
    const char *PropertyNames[MEM_MAXPROPERTIES];
    void *PropertyValues[MEM_MAXPROPERTIES];
    MemTimer Timers[MEM_MAXTIMERS];
    // Indexed by icon kind, 0 or 1. Only the sizes are recorded, and 0 means no icon is set.
    int32_t IconWidth[2], IconHeight[2];
    // Owned by the record: rows of FrameWidth * 4 bytes without padding, in blue, green, red,
    // alpha order. Mem_Present replaces it and Mem_Free releases it.
    uint8_t *Frame;  // last presented, as shown
    int32_t FrameWidth, FrameHeight, FrameLayered, PresentCount;
    int32_t TrayShown, Balloons;
    char TrayTip[256];
    int32_t ProgressState, ProgressValue, Overlay;
    int32_t MenuCount;
    int32_t Cursor;
    int32_t TrackingLeave;
    NativeWindow *Next;
};

// A node of the singly linked message queue. Nodes join at Mem.Last and leave at Mem.First, so
// posted messages come out in the order they went in.
typedef struct MemQueued {
    NativeMessage Message;
    struct MemQueued *Next;
} MemQueued;

// The whole state of the desktop. First and Last must be NULL together, since Mem_Post decides by
// Last whether to append to a node or start a new queue. Quit is a flag beside the queue, so a
// quit request never overtakes messages already posted.
static struct {
    NativeWindow *Windows;  // oldest first
    int32_t WindowCount, Created;
    MemQueued *First, *Last;
    int32_t Quit, QuitCode;
    uint32_t DpiX, DpiY;
    uint8_t Keys[256];
    NativePoint Cursor;
    NativeWindow *Capture, *Focus;
    char DumpFolder[1024];
} Mem = {NULL, 0, 0, NULL, NULL, 0, 0, 96, 96, {0}, {0, 0}, NULL, NULL, {0}};

// Dump -------------------------------------------------------------------------

static void Mem_Dump(const char *format, ...) {
    if (Mem.DumpFolder[0] == 0)
        return;
    char path[1100];
    snprintf(path, sizeof(path), "%s/desktop.jsonl", Mem.DumpFolder);
    FILE *file = fopen(path, "a");
    if (file == NULL)
        return;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(file, format, arguments);
    va_end(arguments);
    fputc('\n', file);
    fclose(file);
}

// A JSON string body: quotes, backslashes and control characters escaped.
static void Mem_JsonText(const char *text, char *out, size_t size) {
    size_t at = 0;
    for (; *text != 0 && at + 7 < size; text++) {
        unsigned char c = (unsigned char)*text;
        if (c == '"' || c == '\\') {
            out[at++] = '\\';
            out[at++] = (char)c;
        } else if (c < 0x20) {
            at += (size_t)snprintf(out + at, size - at, "\\u%04x", c);
        } else {
            out[at++] = (char)c;
        }
    }
    out[at] = 0;
}

// Writes length, type, data and checksum, the layout of every PNG chunk, with numbers high byte
// first. Data may be NULL when length is 0, as for IEND.
static void Mem_PngChunk(FILE *file, const char *type, const uint8_t *data, uint32_t length) {
    uint8_t header[8] = {(uint8_t)(length >> 24), (uint8_t)(length >> 16), (uint8_t)(length >> 8),
                         (uint8_t)length};
    memcpy(header + 4, type, 4);
    fwrite(header, 1, 8, file);
    if (length)
        fwrite(data, 1, length, file);
    // The PNG checksum covers the type and the data but not the length, so it starts at header + 4
    // and is then carried on over the data.
    uLong crc = crc32(0, header + 4, 4);
    if (length)
        crc = crc32(crc, data, length);
    uint8_t tail[4] = {(uint8_t)(crc >> 24), (uint8_t)(crc >> 16), (uint8_t)(crc >> 8),
                       (uint8_t)crc};
    fwrite(tail, 1, 4, file);
}

// The frame as an 8-bit RGBA PNG with straight colour.
static void Mem_WriteFramePng(const NativeWindow *window) {
    if (Mem.DumpFolder[0] == 0 || window->Frame == NULL)
        return;
    int32_t width = window->FrameWidth, height = window->FrameHeight;
    // Each PNG row starts with a filter type byte, hence the + 1. It is written as 0, no
    // filtering. A row of 100 pixels takes 401 bytes.
    size_t rowBytes = (size_t)width * 4 + 1;
    size_t rawSize = rowBytes * (size_t)height;
    uint8_t *raw = (uint8_t *)malloc(rawSize);
    // compressBound gives the worst case size, so the buffer can't be too small. compress2 then
    // lowers packedSize to the length really used, which becomes the IDAT length.
    uLongf packedSize = compressBound((uLong)rawSize);
    uint8_t *packed = (uint8_t *)malloc(packedSize);
    // Either allocation may have failed alone. free accepts NULL, so both are released without
    // asking which one it was.
    if (raw == NULL || packed == NULL) {
        free(raw);
        free(packed);
        return;
    }
    for (int32_t y = 0; y < height; y++) {
        uint8_t *out = raw + (size_t)y * rowBytes;
        const uint8_t *in = window->Frame + (size_t)y * width * 4;
        *out++ = 0;
        for (int32_t x = 0; x < width; x++, in += 4, out += 4) {
            uint32_t a = in[3];
            for (int c = 0; c < 3; c++) {
                // Undoes the multiplication by alpha, rounding to nearest, and in[2 - c] turns the
                // blue first order into red first. A stored 64 at alpha 128 gives (64 * 255 + 64)
                // / 128 = 128. Alpha 0 carries no colour and would divide by zero, so it gives 0.
                uint32_t v = a == 0 ? 0 : (in[2 - c] * 255u + a / 2) / a;
                // A colour byte larger than its alpha gives more than 255, for example 200 at
                // alpha 100 gives 510. It is capped, since the cast alone would wrap it to 254.
                out[c] = (uint8_t)(v > 255 ? 255 : v);
            }
            out[3] = (uint8_t)a;
        }
    }
    if (compress2(packed, &packedSize, raw, (uLong)rawSize, 6) == Z_OK) {
        char path[1100];
        snprintf(path, sizeof(path), "%s/window-%d.png", Mem.DumpFolder, window->Number);
        FILE *file = fopen(path, "wb");
        if (file != NULL) {
            static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
            fwrite(signature, 1, 8, file);
            uint8_t ihdr[13] = {(uint8_t)(width >> 24),
                                (uint8_t)(width >> 16),
                                (uint8_t)(width >> 8),
                                (uint8_t)width,
                                (uint8_t)(height >> 24),
                                (uint8_t)(height >> 16),
                                (uint8_t)(height >> 8),
                                (uint8_t)height,
                                8,
                                6,
                                0,
                                0,
                                0};
            Mem_PngChunk(file, "IHDR", ihdr, 13);
            Mem_PngChunk(file, "IDAT", packed, (uint32_t)packedSize);
            Mem_PngChunk(file, "IEND", NULL, 0);
            fclose(file);
        }
    }
    free(raw);
    free(packed);
}

// Windows ------------------------------------------------------------------------

static int Mem_IsWindow(NativeWindow *window) {
    if (window == NULL)
        return 0;
    for (NativeWindow *at = Mem.Windows; at != NULL; at = at->Next)
        if (at == window && !at->Destroying)
            return 1;
    return 0;
}

// A record still in the list, also while its WM_DESTROY runs.
static int Mem_IsRecord(NativeWindow *window) {
    for (NativeWindow *at = Mem.Windows; at != NULL; at = at->Next)
        if (at == window)
            return 1;
    return 0;
}

// The frame thickness on each side, derived from the style alone. A caption with a sizing frame
// gives 8 at the sides and bottom and 31 at the top; a caption without one gives 3 and 26. All
// conversions between client and outer coordinates go through here, so they agree with each other.
static void Mem_FrameOf(uint32_t style, uint32_t exStyle, NativeRect *frame) {
    (void)exStyle;
    memset(frame, 0, sizeof(*frame));
    // Compared with the full mask, because the caption style may consist of several bits, and one
    // of them alone, such as the border, must not count as a caption.
    if ((style & NW_WS_CAPTION) == NW_WS_CAPTION) {
        int32_t side = (style & NW_WS_THICKFRAME) ? 8 : 3;
        frame->Left = side;
        frame->Right = side;
        frame->Bottom = side;
        frame->Top = side + 23;
    } else if (style & NW_WS_THICKFRAME) {
        frame->Left = frame->Right = frame->Top = frame->Bottom = 8;
    } else if (style & NW_WS_BORDER) {
        frame->Left = frame->Right = frame->Top = frame->Bottom = 1;
    }
}

// Grows a client rectangle to the outer one. With a caption and a sizing frame, 0, 0, 784, 561
// becomes -8, -31, 792, 569, which is 800 by 600 and the reverse of what Mem_GetClientRect
// computes.
static int Mem_AdjustRect(NativeRect *rect, uint32_t style, uint32_t exStyle) {
    if (rect == NULL)
        return 0;
    NativeRect frame;
    Mem_FrameOf(style, exStyle, &frame);
    rect->Left -= frame.Left;
    rect->Top -= frame.Top;
    rect->Right += frame.Right;
    rect->Bottom += frame.Bottom;
    return 1;
}

// Runs the window procedure directly and returns its result, past the queue.
static intptr_t Mem_Send(NativeWindow *window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) {
    if (window == NULL || window->Proc == NULL)
        return 0;
    // Unlike Mem_IsWindow, this lookup ignores Destroying, so a window still receives what is sent
    // to it while its own WM_DESTROY runs.
    for (NativeWindow *at = Mem.Windows; at != NULL; at = at->Next)
        if (at == window)
            return window->Proc(window, message, wParam, lParam);
    return 0;
}

// Appends a message to the queue and returns before it is handled. A NULL window is accepted and
// makes a message without a target, which Mem_Dispatch later passes over. A window that is gone or
// being destroyed is refused.
static int Mem_Post(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (window != NULL && !Mem_IsWindow(window))
        return 0;
    MemQueued *queued = (MemQueued *)calloc(1, sizeof(MemQueued));
    if (queued == NULL)
        return 0;
    queued->Message.Window = window;
    queued->Message.Message = message;
    queued->Message.WParam = wParam;
    queued->Message.LParam = lParam;
    // Time and cursor position are those of posting, not of handling. Moving the cursor afterwards
    // doesn't change messages that already wait.
    queued->Message.Time = (uint32_t)Time_GetTickCount();
    queued->Message.Point = Mem.Cursor;
    if (Mem.Last != NULL)
        Mem.Last->Next = queued;
    else
        Mem.First = queued;
    Mem.Last = queued;
    return 1;
}

static int Mem_Create(const NativeWindowCreate *create, NativeWindow **out) {
    if (create == NULL || out == NULL)
        return 0;
    *out = NULL;
    NativeWindow *window = (NativeWindow *)calloc(1, sizeof(NativeWindow));
    if (window == NULL)
        return 0;
    window->Number = ++Mem.Created;
    // The visible bit is dropped: a new window starts hidden whatever style was asked for, and
    // appears through Mem_Show or Mem_SetPos.
    window->Style = create->Style & ~NW_WS_VISIBLE;
    window->ExStyle = create->ExStyle;
    window->X = create->X;
    window->Y = create->Y;
    window->Width = create->Width;
    window->Height = create->Height;
    String_Copy(window->Title, create->Title ? create->Title : "", MEM_TITLESIZE);
    window->Proc = create->Proc;
    window->UserData = create->UserData;
    // Walks to the end, since the list is kept oldest first and MemDesktop_GetWindow counts in
    // that order.
    NativeWindow **tail = &Mem.Windows;
    while (*tail != NULL) tail = &(*tail)->Next;
    *tail = window;
    Mem.WindowCount++;
    char title[2 * MEM_TITLESIZE];
    Mem_JsonText(window->Title, title, sizeof(title));
    Mem_Dump(
        "{\"op\":\"create\",\"window\":%d,\"style\":%u,\"exStyle\":%u,\"x\":%d,\"y\":%d,"
        "\"width\":%d,\"height\":%d,\"title\":\"%s\"}",
        window->Number, window->Style, window->ExStyle, window->X, window->Y, window->Width,
        window->Height, title);
    *out = window;
    // Sent last, with the window in the list and *out filled in. Mem_Send wouldn't find it
    // otherwise, and the procedure can already use the window while it handles WM_CREATE.
    Mem_Send(window, NW_WM_CREATE, 0, 0);
    return 1;
}

// Removes every reference Mem holds to the window before releasing it: the list entry, waiting
// messages, capture and focus. It sends nothing, so Mem_Destroy has to do the notifying
// beforehand.
static void Mem_Free(NativeWindow *window) {
    for (NativeWindow **at = &Mem.Windows; *at != NULL; at = &(*at)->Next) {
        if (*at == window) {
            *at = window->Next;
            Mem.WindowCount--;
            break;
        }
    }
    // Walks with a pointer to the link itself, so removing the first node needs no special case.
    // Messages left behind would carry a pointer to freed memory.
    for (MemQueued **at = &Mem.First; *at != NULL;) {
        if ((*at)->Message.Window == window) {
            MemQueued *gone = *at;
            *at = gone->Next;
            free(gone);
        } else {
            at = &(*at)->Next;
        }
    }
    // The removed messages may have included the last one, so the tail is found anew. It stays
    // NULL when the queue is now empty.
    Mem.Last = NULL;
    for (MemQueued *at = Mem.First; at != NULL; at = at->Next) Mem.Last = at;
    if (Mem.Capture == window)
        Mem.Capture = NULL;
    if (Mem.Focus == window)
        Mem.Focus = NULL;
    free(window->Frame);
    free(window);
}

// Marks the window, lets it handle WM_DESTROY, saves the picture and then frees it. The mark comes
// first so that a second destroy from inside the handler returns 0 and doesn't free the record
// twice.
static int Mem_Destroy(NativeWindow *window) {
    if (!Mem_IsWindow(window))
        return 0;
    window->Destroying = 1;
    Mem_Dump("{\"op\":\"destroy\",\"window\":%d}", window->Number);
    window->Proc(window, NW_WM_DESTROY, 0, 0);
    // After WM_DESTROY, so a handler has had its turn, and before Mem_Free, which releases the
    // frame.
    Mem_WriteFramePng(window);
    Mem_Free(window);
    return 1;
}

// Gives NULL already during WM_DESTROY, because the window no longer counts as one then.
// Properties can still be read at that point.
static void *Mem_GetUserData(NativeWindow *window) {
    return Mem_IsWindow(window) ? window->UserData : NULL;
}

// Sets, replaces or, with a NULL value, removes a property. It accepts a window that is being
// destroyed, so a WM_DESTROY handler can clean up its properties. Removing an unknown name
// succeeds; adding a ninth name fails.
static int Mem_SetProperty(NativeWindow *window, const char *name, void *value) {
    if (!Mem_IsRecord(window) || name == NULL)
        return 0;
    int32_t free_slot = -1;
    for (int32_t i = 0; i < MEM_MAXPROPERTIES; i++) {
        if (window->PropertyNames[i] != NULL && strcmp(window->PropertyNames[i], name) == 0) {
            window->PropertyValues[i] = value;
            if (value == NULL)
                window->PropertyNames[i] = NULL;
            return 1;
        }
        // Only remembers the first free slot. The search has to go on, since the name may sit in a
        // later slot and would otherwise be stored twice.
        if (window->PropertyNames[i] == NULL && free_slot < 0)
            free_slot = i;
    }
    if (value == NULL)
        return 1;
    if (free_slot < 0)
        return 0;
    window->PropertyNames[free_slot] = name;  // names are literals of the callers
    window->PropertyValues[free_slot] = value;
    return 1;
}

static void *Mem_GetProperty(NativeWindow *window, const char *name) {
    if (!Mem_IsRecord(window) || name == NULL)
        return NULL;
    for (int32_t i = 0; i < MEM_MAXPROPERTIES; i++)
        if (window->PropertyNames[i] != NULL && strcmp(window->PropertyNames[i], name) == 0)
            return window->PropertyValues[i];
    return NULL;
}

static int Mem_GetStyle(NativeWindow *window, uint32_t *style, uint32_t *exStyle) {
    if (!Mem_IsRecord(window))
        return 0;
    if (style)
        *style = window->Style | (window->Visible ? NW_WS_VISIBLE : 0) |
                 (window->Minimized ? NW_WS_MINIMIZE : 0);
    if (exStyle)
        *exStyle = window->ExStyle;
    return 1;
}

static int Mem_SetStyle(NativeWindow *window, uint32_t style, uint32_t exStyle) {
    if (!Mem_IsWindow(window))
        return 0;
    // These two bits are state, not style. Passing them here neither shows nor minimizes the
    // window; only the fields Visible and Minimized count.
    window->Style = style & ~(NW_WS_VISIBLE | NW_WS_MINIMIZE);
    window->ExStyle = exStyle;
    Mem_Dump("{\"op\":\"style\",\"window\":%d,\"style\":%u,\"exStyle\":%u}", window->Number,
             window->Style, exStyle);
    return 1;
}

// Moves, sizes, shows or hides in three stages: ask the procedure, apply what is left of the
// request, then report it. The values come from pos after the question, so the procedure can alter
// coordinates or add flags to block a part.
static int Mem_SetPos(NativeWindow *window, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint32_t flags) {
    if (!Mem_IsWindow(window))
        return 0;
    NativeWindowPos pos = {window, x, y, width, height, flags};
    // With NOMOVE or NOSIZE the caller's numbers mean nothing, and Mem_Show passes zeros. The
    // current values are put in so the procedure sees the real placement.
    if (flags & NW_SWP_NOMOVE) {
        pos.X = window->X;
        pos.Y = window->Y;
    }
    if (flags & NW_SWP_NOSIZE) {
        pos.Width = window->Width;
        pos.Height = window->Height;
    }
    Mem_Send(window, NW_WM_WINDOWPOSCHANGING, 0, (intptr_t)&pos);
    // The handler may have destroyed the window, in which case there is nothing left to place.
    if (!Mem_IsWindow(window))
        return 0;
    int32_t moved = 0, sized = 0;
    // Tests pos.Flags and not flags, since a veto arrives as a bit the procedure set. Moving to
    // the present position counts as no move and sends no WM_MOVE.
    if (!(pos.Flags & NW_SWP_NOMOVE) && (pos.X != window->X || pos.Y != window->Y)) {
        window->X = pos.X;
        window->Y = pos.Y;
        moved = 1;
    }
    if (!(pos.Flags & NW_SWP_NOSIZE) &&
        (pos.Width != window->Width || pos.Height != window->Height)) {
        // Negative sizes are stored as 0.
        window->Width = pos.Width < 0 ? 0 : pos.Width;
        window->Height = pos.Height < 0 ? 0 : pos.Height;
        sized = 1;
    }
    if (pos.Flags & NW_SWP_SHOWWINDOW)
        window->Visible = 1;
    if (pos.Flags & NW_SWP_HIDEWINDOW)
        window->Visible = 0;
    Mem_Dump(
        "{\"op\":\"setpos\",\"window\":%d,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,"
        "\"flags\":%u,\"visible\":%d}",
        window->Number, window->X, window->Y, window->Width, window->Height, pos.Flags,
        window->Visible);
    Mem_Send(window, NW_WM_WINDOWPOSCHANGED, 0, (intptr_t)&pos);
    if (moved)
        Mem_Send(window, NW_WM_MOVE, 0, NW_MAKELPARAM(window->X, window->Y));
    if (sized) {
        // A new size makes the old picture stale, so a WM_PAINT follows once the queue is empty. A
        // plain move doesn't need one.
        window->Invalid = 1;
        Mem_Send(window, NW_WM_SIZE, 0, NW_MAKELPARAM(window->Width, window->Height));
    }
    return 1;
}

// Translates a show command into visibility, minimized state and activation, and returns whether
// the window was visible before, not whether the call worked. Visibility always changes through
// Mem_SetPos, so the procedure can follow it.
static int Mem_Show(NativeWindow *window, int32_t command) {
    if (!Mem_IsWindow(window))
        return 0;
    int was = window->Visible;
    Mem_Dump("{\"op\":\"show\",\"window\":%d,\"command\":%d}", window->Number, command);
    switch (command) {
        case NW_SW_HIDE:
            if (window->Visible)
                Mem_SetPos(window, 0, 0, 0, 0,
                           NW_SWP_NOMOVE | NW_SWP_NOSIZE | NW_SWP_NOZORDER | NW_SWP_HIDEWINDOW);
            break;
        case NW_SW_MINIMIZE:
        case NW_SW_SHOWMINIMIZED:
            if (!window->Visible)
                Mem_SetPos(window, 0, 0, 0, 0, NW_SWP_NOMOVE | NW_SWP_NOSIZE | NW_SWP_SHOWWINDOW);
            // The Mem_SetPos above runs the window procedure, which may have destroyed the window.
            // An already minimized window isn't told again.
            if (Mem_IsWindow(window) && !window->Minimized) {
                window->Minimized = 1;
                Mem_Send(window, NW_WM_ACTIVATE, (uintptr_t)(NW_WA_INACTIVE | (1u << 16)), 0);
            }
            break;
        default: {
            // Only these two commands bring a window back from minimized. Others may make a hidden
            // window visible but leave it minimized, and then it isn't activated either.
            int restore = command == NW_SW_RESTORE || command == NW_SW_SHOWNORMAL;
            if (!window->Visible)
                Mem_SetPos(window, 0, 0, 0, 0, NW_SWP_NOMOVE | NW_SWP_NOSIZE | NW_SWP_SHOWWINDOW);
            if (!Mem_IsWindow(window))
                break;
            if (restore && window->Minimized) {
                window->Minimized = 0;
                window->Invalid = 1;
            }
            // Activation is held back for a window whose extended style forbids it and for the
            // command that asks to show without it.
            if (window->Visible && !window->Minimized && !(window->ExStyle & NW_WS_EX_NOACTIVATE) &&
                command != NW_SW_SHOWNOACTIVATE)
                Mem_Send(window, NW_WM_ACTIVATE, NW_WA_ACTIVE, 0);
            break;
        }
    }
    return was;
}

static int Mem_IsVisible(NativeWindow *window) {
    return Mem_IsWindow(window) && window->Visible;
}

static int Mem_IsMinimized(NativeWindow *window) {
    return Mem_IsWindow(window) && window->Minimized;
}

static int Mem_GetWindowRect(NativeWindow *window, NativeRect *rect) {
    if (!Mem_IsWindow(window) || rect == NULL)
        return 0;
    rect->Left = window->X;
    rect->Top = window->Y;
    rect->Right = window->X + window->Width;
    rect->Bottom = window->Y + window->Height;
    return 1;
}

// The outer size less the frame, at origin 0, 0. An 800 by 600 window with caption and sizing
// frame has 784 by 561 inside. A window smaller than its frame gives 0 rather than a negative
// size, and so does a minimized one.
static int Mem_GetClientRect(NativeWindow *window, NativeRect *rect) {
    if (!Mem_IsWindow(window) || rect == NULL)
        return 0;
    NativeRect frame;
    Mem_FrameOf(window->Style, window->ExStyle, &frame);
    rect->Left = 0;
    rect->Top = 0;
    rect->Right = window->Width - frame.Left - frame.Right;
    rect->Bottom = window->Height - frame.Top - frame.Bottom;
    if (rect->Right < 0)
        rect->Right = 0;
    if (rect->Bottom < 0)
        rect->Bottom = 0;
    if (window->Minimized)
        rect->Right = rect->Bottom = 0;
    return 1;
}

// Adds the outer corner and the frame. With the window at 100, 100 and a frame of 8 and 31, client
// point 10, 20 becomes 118, 151. Mem_ScreenToClient subtracts the same amounts.
static int Mem_ClientToScreen(NativeWindow *window, NativePoint *point) {
    if (!Mem_IsWindow(window) || point == NULL)
        return 0;
    NativeRect frame;
    Mem_FrameOf(window->Style, window->ExStyle, &frame);
    point->X += window->X + frame.Left;
    point->Y += window->Y + frame.Top;
    return 1;
}

static int Mem_ScreenToClient(NativeWindow *window, NativePoint *point) {
    if (!Mem_IsWindow(window) || point == NULL)
        return 0;
    NativeRect frame;
    Mem_FrameOf(window->Style, window->ExStyle, &frame);
    point->X -= window->X + frame.Left;
    point->Y -= window->Y + frame.Top;
    return 1;
}

static int Mem_SetTitle(NativeWindow *window, const char *utf8) {
    if (!Mem_IsWindow(window))
        return 0;
    // A longer title is cut to the buffer, and NULL is stored as an empty title.
    String_Copy(window->Title, utf8 ? utf8 : "", MEM_TITLESIZE);
    char title[2 * MEM_TITLESIZE];
    Mem_JsonText(window->Title, title, sizeof(title));
    Mem_Dump("{\"op\":\"title\",\"window\":%d,\"title\":\"%s\"}", window->Number, title);
    return 1;
}

static int Mem_GetTitle(NativeWindow *window, char *utf8, int32_t size) {
    if (!Mem_IsWindow(window) || utf8 == NULL || size < 1)
        return 0;
    String_Copy(utf8, window->Title, size);
    return 1;
}

static int Mem_SetIcon(NativeWindow *window, uint32_t kind, const NativeIcon *icon) {
    if (!Mem_IsWindow(window) || kind > 1)
        return 0;
    window->IconWidth[kind] = icon ? icon->Width : 0;
    window->IconHeight[kind] = icon ? icon->Height : 0;
    Mem_Dump("{\"op\":\"icon\",\"window\":%d,\"kind\":%u,\"width\":%d,\"height\":%d}",
             window->Number, kind, window->IconWidth[kind], window->IconHeight[kind]);
    return 1;
}

// Copies the pixels into the window's own frame, so the caller's buffer is free again on return.
// The stride may be larger than a row; the padding isn't kept.
static int Mem_Present(NativeWindow *window, const uint8_t *pixels, int32_t width, int32_t height,
                       int32_t stride) {
    if (!Mem_IsWindow(window) || pixels == NULL || width < 1 || height < 1 || stride < width * 4)
        return 0;
    size_t size = (size_t)width * (size_t)height * 4;
    if (window->Frame == NULL || window->FrameWidth != width || window->FrameHeight != height) {
        // The new buffer is obtained before the old one is released. If that fails, the window
        // keeps its previous frame and sizes.
        uint8_t *frame = (uint8_t *)malloc(size);
        if (frame == NULL)
            return 0;
        free(window->Frame);
        window->Frame = frame;
        window->FrameWidth = width;
        window->FrameHeight = height;
    }
    int32_t layered = (window->ExStyle & NW_WS_EX_LAYERED) ? 1 : 0;
    for (int32_t y = 0; y < height; y++) {
        uint8_t *out = window->Frame + (size_t)y * width * 4;
        memcpy(out, pixels + (size_t)y * stride, (size_t)width * 4);
        // Without the layered style a window is opaque whatever the alpha bytes say, so they are
        // set to 255. This also keeps the division in Mem_WriteFramePng from changing its colours.
        if (!layered)
            for (int32_t x = 0; x < width; x++) out[x * 4 + 3] = 255;
    }
    window->FrameLayered = layered;
    window->PresentCount++;
    Mem_Dump("{\"op\":\"present\",\"window\":%d,\"width\":%d,\"height\":%d,\"layered\":%d}",
             window->Number, width, height, layered);
    return 1;
}

// Only sets a flag, so several calls before the next WM_PAINT result in a single one.
static int Mem_Invalidate(NativeWindow *window) {
    if (!Mem_IsWindow(window))
        return 0;
    window->Invalid = 1;
    return 1;
}

// A cursor outside the known range is refused. A valid one for something that isn't a window still
// succeeds, but nothing is recorded.
static int Mem_SetCursor(NativeWindow *window, int32_t cursor) {
    if (cursor < 0 || cursor >= NW_CURSOR_COUNT)
        return 0;
    if (Mem_IsWindow(window)) {
        window->Cursor = cursor;
        Mem_Dump("{\"op\":\"cursor\",\"window\":%d,\"cursor\":%d}", window->Number, cursor);
    }
    return 1;
}

static int32_t Mem_GetCursor(NativeWindow *window) {
    return Mem_IsWindow(window) ? window->Cursor : NW_CURSOR_ARROW;
}

static int Mem_GetCursorPos(NativePoint *point) {
    if (point == NULL)
        return 0;
    *point = Mem.Cursor;
    return 1;
}

static int Mem_SetCursorPos(int32_t x, int32_t y) {
    Mem.Cursor.X = x;
    Mem.Cursor.Y = y;
    return 1;
}

static int Mem_SetCapture(NativeWindow *window) {
    if (!Mem_IsWindow(window))
        return 0;
    NativeWindow *previous = Mem.Capture;
    // The new holder is in place before the old one is told, so a handler of WM_CAPTURECHANGED
    // that asks for the capture sees the new window.
    Mem.Capture = window;
    if (previous != NULL && previous != window)
        Mem_Send(previous, NW_WM_CAPTURECHANGED, 0, (intptr_t)window);
    return 1;
}

static int Mem_ReleaseCapture(void) {
    NativeWindow *previous = Mem.Capture;
    // Cleared before sending. A handler that releases the capture again finds none and doesn't
    // start another round.
    Mem.Capture = NULL;
    if (previous != NULL)
        Mem_Send(previous, NW_WM_CAPTURECHANGED, 0, 0);
    return 1;
}

static NativeWindow *Mem_GetCapture(void) {
    return Mem.Capture;
}

// The old window hears of the loss before the new one hears of the gain, and each message names
// the other window. Setting the focus where it already is sends nothing.
static int Mem_SetFocus(NativeWindow *window) {
    if (!Mem_IsWindow(window))
        return 0;
    NativeWindow *previous = Mem.Focus;
    if (previous == window)
        return 1;
    Mem.Focus = window;
    if (previous != NULL)
        Mem_Send(previous, NW_WM_KILLFOCUS, (uintptr_t)window, 0);
    Mem_Send(window, NW_WM_SETFOCUS, (uintptr_t)previous, 0);
    return 1;
}

static int Mem_TrackMouseLeave(NativeWindow *window) {
    if (!Mem_IsWindow(window))
        return 0;
    window->TrackingLeave = 1;
    return 1;
}

static int Mem_IsKeyDown(int32_t virtualKey) {
    return virtualKey >= 0 && virtualKey < 256 && Mem.Keys[virtualKey];
}

// Finds the first timer whose time has come, by window age and then slot, not by which has been
// due longest. It only looks; Mem_Take sets the next due time.
static MemTimer *Mem_DueTimer(NativeWindow **owner) {
    uint64_t now = Time_GetTickCount();
    for (NativeWindow *window = Mem.Windows; window != NULL; window = window->Next)
        for (int32_t i = 0; i < MEM_MAXTIMERS; i++)
            if (window->Timers[i].Id != 0 && window->Timers[i].Due <= now) {
                *owner = window;
                return &window->Timers[i];
            }
    return NULL;
}

// One message without waiting: queued first, then WM_PAINT, then timers.
static int Mem_Take(NativeMessage *message) {
    if (Mem.First != NULL) {
        MemQueued *queued = Mem.First;
        Mem.First = queued->Next;
        if (Mem.First == NULL)
            Mem.Last = NULL;
        *message = queued->Message;
        free(queued);
        if (message->Message == NW_WM_QUIT)
            return -1;
        return 1;
    }
    // Reached only with an empty queue, so everything posted before or after Mem_PostQuit comes
    // first. The flag is used up here, and one request yields one quit message.
    if (Mem.Quit) {
        Mem.Quit = 0;
        memset(message, 0, sizeof(*message));
        message->Message = NW_WM_QUIT;
        message->WParam = (uintptr_t)Mem.QuitCode;
        return -1;
    }
    for (NativeWindow *window = Mem.Windows; window != NULL; window = window->Next) {
        if (window->Invalid && !window->Destroying) {
            // Cleared when the message is handed out, not when it is handled. A window that
            // invalidates itself while painting therefore gets another WM_PAINT.
            window->Invalid = 0;
            memset(message, 0, sizeof(*message));
            message->Window = window;
            message->Message = NW_WM_PAINT;
            return 1;
        }
    }
    NativeWindow *owner = NULL;
    MemTimer *timer = Mem_DueTimer(&owner);
    if (timer != NULL) {
        // Counted from now and not from the missed time, so late ticks merge into one. A timer of
        // 100 due at 1000 but taken at 1350 gives one message and is next due at 1450.
        timer->Due = Time_GetTickCount() + timer->Interval;
        memset(message, 0, sizeof(*message));
        message->Window = owner;
        message->Message = NW_WM_TIMER;
        message->WParam = timer->Id;
        return 1;
    }
    return 0;
}

// Repeats Mem_Take until it yields something or the time is up. A timeout of 0 looks once, a
// negative one waits without limit.
static int Mem_Get(NativeMessage *message, int32_t timeoutMs) {
    if (message == NULL)
        return 0;
    uint64_t start = Time_GetTickCount();
    for (;;) {
        int got = Mem_Take(message);
        if (got != 0)
            return got;
        if (timeoutMs == 0 || (timeoutMs > 0 && Time_GetTickCount() - start >= (uint64_t)timeoutMs))
            return 0;
        // Nothing signals a new message or a timer coming due, so the loop looks again after about
        // a millisecond.
        usleep(1000);
    }
}

static intptr_t Mem_Dispatch(const NativeMessage *message) {
    // Checked again at this point, because the window may have gone between taking the message and
    // dispatching it.
    if (message == NULL || message->Window == NULL || !Mem_IsWindow(message->Window))
        return 0;
    return message->Window->Proc(message->Window, message->Message, message->WParam,
                                 message->LParam);
}

static int Mem_PostQuit(int32_t code) {
    Mem.Quit = 1;
    Mem.QuitCode = code;
    return 1;
}

// What a window procedure falls back on for messages it doesn't handle itself. Closing destroys
// the window here, so a procedure that wants to keep it must handle WM_CLOSE and not pass it on.
static intptr_t Mem_DefProc(NativeWindow *window, uint32_t message, uintptr_t wParam,
                            intptr_t lParam) {
    (void)lParam;
    switch (message) {
        case NW_WM_CLOSE:
            Mem_Destroy(window);
            return 0;
        case NW_WM_SYSCOMMAND:
            // The low four bits are not part of the command, so 0xF021 is compared as 0xF020.
            switch (wParam & 0xFFF0u) {
                case NW_SC_MINIMIZE:
                    Mem_Show(window, NW_SW_MINIMIZE);
                    break;
                case NW_SC_RESTORE:
                    Mem_Show(window, NW_SW_RESTORE);
                    break;
                case NW_SC_CLOSE:
                    // Posted as WM_CLOSE and not destroyed on the spot, so the procedure still
                    // gets to decide.
                    Mem_Post(window, NW_WM_CLOSE, 0, 0);
                    break;
                default:
                    break;
            }
            return 0;
        case NW_WM_SETCURSOR:
            if (Mem_IsWindow(window) && NW_LOWORD(lParam) == NW_HTCLIENT)
                window->Cursor = NW_CURSOR_ARROW;
            return 1;
        default:
            return 0;
    }
}

// Starts a timer, or restarts it with the new interval if the window already has one with this id.
// Ids belong to a window, so two windows can use the same number. Fails when all 8 slots hold
// other ids.
static int Mem_SetTimer(NativeWindow *window, uintptr_t id, uint32_t milliseconds) {
    if (!Mem_IsWindow(window) || id == 0)
        return 0;
    MemTimer *slot = NULL;
    for (int32_t i = 0; i < MEM_MAXTIMERS; i++) {
        if (window->Timers[i].Id == id) {
            slot = &window->Timers[i];
            break;
        }
        // Keeps the first free slot but goes on looking, as a later slot may already hold this id
        // and takes precedence.
        if (window->Timers[i].Id == 0 && slot == NULL)
            slot = &window->Timers[i];
    }
    if (slot == NULL)
        return 0;
    slot->Id = id;
    slot->Interval = milliseconds;
    slot->Due = Time_GetTickCount() + milliseconds;
    return 1;
}

static int Mem_KillTimer(NativeWindow *window, uintptr_t id) {
    if (!Mem_IsWindow(window))
        return 0;
    for (int32_t i = 0; i < MEM_MAXTIMERS; i++)
        if (window->Timers[i].Id == id) {
            window->Timers[i].Id = 0;
            return 1;
        }
    return 0;
}

// The scale is one for the whole desktop, so the window plays no part. A zero in either direction
// makes the call fail, which a test can bring about with MemDesktop_SetDpi.
static int Mem_GetDpi(NativeWindow *window, uint32_t *dpiX, uint32_t *dpiY) {
    (void)window;
    if (Mem.DpiX == 0 || Mem.DpiY == 0)
        return 0;
    if (dpiX)
        *dpiX = Mem.DpiX;
    if (dpiY)
        *dpiY = Mem.DpiY;
    return 1;
}

static int Mem_GetScreenSize(int32_t *width, int32_t *height) {
    if (width)
        *width = MEM_SCREENWIDTH;
    if (height)
        *height = MEM_SCREENHEIGHT;
    return 1;
}

// The screen less a task bar along the bottom edge: 1920 by 1080 - 40 = 1040.
static int Mem_GetWorkArea(NativeRect *rect) {
    if (rect == NULL)
        return 0;
    rect->Left = 0;
    rect->Top = 0;
    rect->Right = MEM_SCREENWIDTH;
    rect->Bottom = MEM_SCREENHEIGHT - MEM_TASKBARHEIGHT;
    return 1;
}

// Anything other than delete shows the icon. Deleting or modifying an icon that isn't shown fails
// and leaves the record as it was.
static int Mem_TrayIcon(NativeWindow *window, uint32_t operation, uint32_t id,
                        uint32_t callbackMessage, const NativeIcon *icon, const char *tip) {
    (void)callbackMessage;
    (void)icon;
    if (!Mem_IsWindow(window))
        return 0;
    if (operation == NW_TRAY_DELETE) {
        if (!window->TrayShown)
            return 0;
        window->TrayShown = 0;
    } else {
        if (operation == NW_TRAY_MODIFY && !window->TrayShown)
            return 0;
        window->TrayShown = 1;
        // No tip means keep the present one. The tip also outlives a delete and is still there
        // when the icon is shown again.
        if (tip != NULL)
            String_Copy(window->TrayTip, tip, sizeof(window->TrayTip));
    }
    char text[512];
    Mem_JsonText(window->TrayTip, text, sizeof(text));
    Mem_Dump("{\"op\":\"tray\",\"window\":%d,\"operation\":%u,\"id\":%u,\"tip\":\"%s\"}",
             window->Number, operation, id, text);
    return 1;
}

static int Mem_TrayBalloon(NativeWindow *window, uint32_t id, int32_t kind, const char *caption,
                           const char *message) {
    // A balloon belongs to a tray icon, so without one shown the call fails and isn't counted.
    if (!Mem_IsWindow(window) || !window->TrayShown)
        return 0;
    window->Balloons++;
    char c[256], m[1024];
    Mem_JsonText(caption ? caption : "", c, sizeof(c));
    Mem_JsonText(message ? message : "", m, sizeof(m));
    Mem_Dump(
        "{\"op\":\"balloon\",\"window\":%d,\"id\":%u,\"kind\":%d,\"caption\":\"%s\","
        "\"message\":\"%s\"}",
        window->Number, id, kind, c, m);
    return 1;
}

// Records that a menu was asked for and returns at once. No item is chosen and no command is sent;
// a test that wants one posts the message itself.
static int Mem_TrackMenu(NativeWindow *window, const NativeMenu *menu, int32_t x, int32_t y) {
    if (!Mem_IsWindow(window) || menu == NULL)
        return 0;
    window->MenuCount++;
    Mem_Dump("{\"op\":\"menu\",\"window\":%d,\"items\":%d,\"x\":%d,\"y\":%d}", window->Number,
             menu->Count, x, y);
    return 1;
}

static int Mem_TaskbarProgress(NativeWindow *window, int32_t state, int32_t value) {
    if (!Mem_IsWindow(window))
        return 0;
    window->ProgressState = state;
    window->ProgressValue = value;
    Mem_Dump("{\"op\":\"progress\",\"window\":%d,\"state\":%d,\"value\":%d}", window->Number, state,
             value);
    return 1;
}

static int Mem_TaskbarOverlay(NativeWindow *window, const NativeIcon *icon) {
    if (!Mem_IsWindow(window))
        return 0;
    window->Overlay = icon != NULL;
    Mem_Dump("{\"op\":\"overlay\",\"window\":%d,\"on\":%d}", window->Number, window->Overlay);
    return 1;
}

static int Mem_Init(void) {
    return 1;
}

// Drops the windows without sending WM_DESTROY and without saving their frames, since the reset
// frees the records directly.
static int Mem_Shutdown(void) {
    MemDesktop_Reset();
    return 1;
}

// In C++ a const object at file scope is private to its file. This declaration gives the table
// external linkage so that other files can refer to it.
extern const NativeWindowBackend NativeWindowMemBackend;
// Filled by position, so the entries must stay in the order of the members of NativeWindowBackend.
// Two neighbours with the same signature could be swapped without the compiler noticing.
const NativeWindowBackend NativeWindowMemBackend = {
    "mem",
    Mem_Init,
    Mem_Shutdown,
    Mem_Create,
    Mem_Destroy,
    Mem_IsWindow,
    Mem_GetUserData,
    Mem_SetProperty,
    Mem_GetProperty,
    Mem_GetStyle,
    Mem_SetStyle,
    Mem_AdjustRect,
    Mem_Show,
    Mem_IsVisible,
    Mem_IsMinimized,
    Mem_SetPos,
    Mem_GetWindowRect,
    Mem_GetClientRect,
    Mem_ClientToScreen,
    Mem_ScreenToClient,
    Mem_SetTitle,
    Mem_GetTitle,
    Mem_SetIcon,
    Mem_Present,
    Mem_Invalidate,
    Mem_SetCursor,
    Mem_GetCursor,
    Mem_GetCursorPos,
    Mem_SetCursorPos,
    Mem_SetCapture,
    Mem_ReleaseCapture,
    Mem_GetCapture,
    Mem_SetFocus,
    Mem_TrackMouseLeave,
    Mem_IsKeyDown,
    Mem_Post,
    Mem_Send,
    Mem_Get,
    Mem_Dispatch,
    Mem_PostQuit,
    Mem_DefProc,
    Mem_SetTimer,
    Mem_KillTimer,
    Mem_GetDpi,
    Mem_GetScreenSize,
    Mem_GetWorkArea,
    Mem_TrayIcon,
    Mem_TrayBalloon,
    Mem_TrackMenu,
    Mem_TaskbarProgress,
    Mem_TaskbarOverlay,
};

// Test side ----------------------------------------------------------------------

int MemDesktop_Reset(void) {
    while (Mem.Windows != NULL) Mem_Free(Mem.Windows);
    // Freeing the windows already took their messages out. What is left are messages posted
    // without a window.
    while (Mem.First != NULL) {
        MemQueued *gone = Mem.First;
        Mem.First = gone->Next;
        free(gone);
    }
    Mem.Last = NULL;
    Mem.Created = 0;
    Mem.Quit = 0;
    // Back to the starting scale, so a test that changed it doesn't affect the next. The dump
    // folder is not touched and stays in force.
    Mem.DpiX = Mem.DpiY = 96;
    memset(Mem.Keys, 0, sizeof(Mem.Keys));
    Mem.Cursor.X = Mem.Cursor.Y = 0;
    Mem.Capture = Mem.Focus = NULL;
    return 1;
}

// NULL or an empty path turns the dump off, since Mem_Dump and Mem_WriteFramePng look at the first
// character.
int MemDesktop_SetDumpFolder(const char *folder) {
    String_Copy(Mem.DumpFolder, folder ? folder : "", sizeof(Mem.DumpFolder));
    return 1;
}

int MemDesktop_SetDpi(uint32_t dpiX, uint32_t dpiY) {
    Mem.DpiX = dpiX;
    Mem.DpiY = dpiY;
    return 1;
}

int MemDesktop_SetKeyDown(int32_t virtualKey, int down) {
    if (virtualKey < 0 || virtualKey > 255)
        return 0;
    Mem.Keys[virtualKey] = down ? 1 : 0;
    return 1;
}

int MemDesktop_SetCursorPos(int32_t x, int32_t y) {
    return Mem_SetCursorPos(x, y);
}

// Handles everything that is ready and returns without waiting for timers that aren't due yet. The
// count is of messages taken, including those without a window.
int32_t MemDesktop_Pump(void) {
    int32_t count = 0;
    NativeMessage message;
    for (;;) {
        int got = Mem_Take(&message);
        if (got == 0)
            break;
        if (got < 0) {
            Mem.Quit = 1;  // keep it for the loop that waits for it
            break;
        }
        Mem_Dispatch(&message);
        count++;
    }
    return count;
}

int MemDesktop_Post(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return Mem_Post(window, message, wParam, lParam);
}

// Takes client coordinates and moves the cursor along, so the position a handler asks for matches
// the message.
int MemDesktop_MouseMessage(NativeWindow *window, uint32_t message, int32_t x, int32_t y,
                            uint32_t keyFlags) {
    if (!Mem_IsWindow(window))
        return 0;
    NativePoint point = {x, y};
    Mem_ClientToScreen(window, &point);
    // Has to come before posting, because Mem_Post stamps the message with the cursor position.
    Mem.Cursor = point;
    // Wheel messages carry screen coordinates, the other mouse messages client ones, as on the
    // real desktop.
    if (message == NW_WM_MOUSEWHEEL)
        return Mem_Post(window, message, keyFlags, NW_MAKELPARAM(point.X, point.Y));
    return Mem_Post(window, message, keyFlags, NW_MAKELPARAM(x, y));
}

int MemDesktop_Close(NativeWindow *window) {
    return Mem_Post(window, NW_WM_CLOSE, 0, 0);
}

// Posts to every window, as a broadcast does. One that is being destroyed is passed over by
// Mem_Post.
int MemDesktop_Power(uint32_t event) {
    for (NativeWindow *window = Mem.Windows; window != NULL; window = window->Next)
        Mem_Post(window, NW_WM_POWERBROADCAST, event, 0);
    return 1;
}

int MemDesktop_ChangeDpi(NativeWindow *window, uint32_t dpi) {
    if (!Mem_IsWindow(window) || dpi == 0)
        return 0;
    Mem.DpiX = Mem.DpiY = dpi;
    // The message carries only a pointer and is read after this call has returned, so the
    // rectangle must outlive it. There is just one: a second change before the first is handled
    // overwrites it.
    static NativeRect suggested;
    suggested.Left = window->X;
    suggested.Top = window->Y;
    // Scales relative to 96, with 64-bit arithmetic so the product can't overflow. A width of 800
    // at 144 gives 1200; the corner stays where it is.
    suggested.Right = window->X + (int32_t)((int64_t)window->Width * dpi / 96);
    suggested.Bottom = window->Y + (int32_t)((int64_t)window->Height * dpi / 96);
    // Both halves of the parameter hold the scale, horizontal and vertical. For 144 this is
    // 0x00900090.
    return Mem_Post(window, NW_WM_DPICHANGED, (uintptr_t)(dpi | (dpi << 16)), (intptr_t)&suggested);
}

int32_t MemDesktop_GetWindowCount(void) {
    return Mem.WindowCount;
}

// Counts from the oldest window, and an index past the end gives NULL. Destroying a window moves
// the younger ones down by one.
NativeWindow *MemDesktop_GetWindow(int32_t index) {
    NativeWindow *window = Mem.Windows;
    while (window != NULL && index-- > 0) window = window->Next;
    return window;
}

// Lends the window's own buffer, no copy. It is overwritten by the next present and becomes
// invalid when a present changes the size or the window goes, so a test that compares frames has
// to copy it.
int MemDesktop_GetFrame(NativeWindow *window, const uint8_t **pixels, int32_t *width,
                        int32_t *height, int32_t *layered) {
    if (!Mem_IsWindow(window) || window->Frame == NULL)
        return 0;
    if (pixels)
        *pixels = window->Frame;
    if (width)
        *width = window->FrameWidth;
    if (height)
        *height = window->FrameHeight;
    if (layered)
        *layered = window->FrameLayered;
    return 1;
}

int32_t MemDesktop_GetPresentCount(NativeWindow *window) {
    return Mem_IsWindow(window) ? window->PresentCount : 0;
}

// The result tells whether the icon is shown. Tip and balloon count are filled in even when it
// isn't, so 0 doesn't mean they were left alone, unless the window itself is gone.
int MemDesktop_GetTray(NativeWindow *window, const char **tip, int32_t *balloons) {
    if (!Mem_IsWindow(window))
        return 0;
    if (tip)
        *tip = window->TrayTip;
    if (balloons)
        *balloons = window->Balloons;
    return window->TrayShown;
}

int MemDesktop_GetTaskbar(NativeWindow *window, int32_t *state, int32_t *value, int32_t *overlay) {
    if (!Mem_IsWindow(window))
        return 0;
    if (state)
        *state = window->ProgressState;
    if (value)
        *value = window->ProgressValue;
    if (overlay)
        *overlay = window->Overlay;
    return 1;
}

int32_t MemDesktop_GetMenuCount(NativeWindow *window) {
    return Mem_IsWindow(window) ? window->MenuCount : 0;
}

int32_t MemDesktop_GetCursorShape(NativeWindow *window) {
    return Mem_GetCursor(window);
}

int MemDesktop_HasTimer(NativeWindow *window, uintptr_t id) {
    if (!Mem_IsWindow(window))
        return 0;
    for (int32_t i = 0; i < MEM_MAXTIMERS; i++)
        if (window->Timers[i].Id == id)
            return 1;
    return 0;
}

int MemDesktop_GetIcon(NativeWindow *window, uint32_t kind, int32_t *width, int32_t *height) {
    if (!Mem_IsWindow(window) || kind > 1)
        return 0;
    if (width)
        *width = window->IconWidth[kind];
    if (height)
        *height = window->IconHeight[kind];
    // True only while an icon is set, as Mem_SetIcon stores a width of 0 when it is removed.
    return window->IconWidth[kind] > 0;
}
