// nativewindow-x11.cpp - the "x11" backend of the native windows over Xlib.
//
// A native window is one top-level X window that is the client area: the
// window manager's decorations lie outside it, so the frame we report is
// empty and the outer rectangle equals the client rectangle. Layered
// windows use a depth-32 ARGB visual and take the premultiplied pixels as
// they are; others use the screen's 24-bit visual. A window whose layering
// changes, or whose X window someone else destroyed, gets a new X window
// with the same state.
//
// X events become queued messages of the classic model (posted in order,
// the key state advancing as each message is taken), timers and paints are
// generated when the queue is empty, and WM_WINDOWPOSCHANGING is sent
// before each placement, also after the fact for a move the window manager
// made: a move the procedure refuses is undone.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "core/system.h"
#include "core/text.h"
#include "core/ticks.h"
#include "linux/x11-linux.h"
#include "platform/dialog.h"
#include "platform/nativewindow.h"

// Slots in each window's property table; X11_SetProperty fails for a ninth name.
#define X11_MAX_PROPERTIES 8
// Size with the terminator, so a property name may have at most 47 bytes; X11_SetProperty refuses
// longer ones instead of cutting them, as two cut names could become equal.
#define X11_PROPERTY_NAME 48
// A window can run eight timers at once; X11_SetTimer returns 0 for a ninth id.
#define X11_MAX_TIMERS 8
#define X11_TITLE_SIZE 1024
// Largest side in pixels for windows and presented frames. It also keeps 32-bit byte counts in
// range: 16384 * 16384 * 4 is 1073741824, which still fits int32_t. Raising it to 32768 would
// overflow the width * height * 4 products in X11_Present and X11_Destroy.
#define X11_MAX_SIDE 16384

// One named pointer attached to a window. The slot is free when the first byte of Name is 0.
typedef struct X11Property {
    char Name[X11_PROPERTY_NAME];
    // Belongs to whoever set it: removing the property or destroying the window does not free it.
    void *Value;
} X11Property;

// One repeating timer. No timer message is ever queued; X11_Get makes one when Due has passed and
// moves Due on.
typedef struct X11Timer {
    uintptr_t Id;
    // Milliseconds between ticks, at least 1 so that a Due computed from it cannot be the 0 of a
    // free slot.
    uint32_t Interval;
    uint64_t Due;  // tick milliseconds; 0: slot free
} X11Timer;

// The record is the window's identity for callers, while the X window under it may be swapped by
// X11_ReplaceXWindow. Whatever has to survive a swap (title, icons, style, position, cursor)
// therefore lives here and is applied again to the new X window.
struct NativeWindow {
    NativeWindow *Next;
    // Key for X11_FindWindow. Events that still arrive for a replaced X window match no record and
    // are dropped.
    Window Xid;
    int Argb;  // the X window has the depth-32 visual
    // Style is stored without the visible bit; X11_GetStyle adds the visible and minimized bits
    // from the fields below.
    uint32_t Style, ExStyle;
    NativeWindowProc Proc;
    void *UserData;
    X11Property Properties[X11_MAX_PROPERTIES];
    int32_t X, Y, Width, Height;  // screen rectangle as we placed or saw it
    // Independent flags: a minimized window keeps Visible at 1, and a hidden one has Visible at 0.
    int Visible, Minimized;
    // Value of Minimized when the last UnmapNotify came in. The server unmaps a window before
    // destroying it, so DestroyNotify needs this to take back the minimizing that the unmap seemed
    // to show.
    int MinimizedBeforeUnmap;
    unsigned long PlacedSerial;  // request number of our last move or resize
    // Set by X11_Invalidate, by Expose and by a swap of the X window; X11_Get turns it into one
    // WM_PAINT, so several requests before that merge.
    int NeedsPaint;
    // One-shot request for WM_MOUSELEAVE, cleared when that message is queued.
    int TrackLeave;
    // An NW_CURSOR_ index into X11Cursors, not an X cursor id.
    int32_t Cursor;
    char Title[X11_TITLE_SIZE];
    NativeIcon *Icons[2];  // small, big (copies)
    X11Timer Timers[X11_MAX_TIMERS];
    uint8_t *Frame;  // last frame of a layered window, redrawn on Expose
    int32_t FrameWidth, FrameHeight;
    // NULL while the window has no tray icon, which is also how X11_TrayIcon enforces one icon per
    // window.
    X11TrayIcon *Tray;
    // Sent back with each click: TrayMessage is the message number and TrayId its wParam. A
    // TrayMessage of 0 means that clicks are not reported.
    uint32_t TrayId, TrayMessage;
};

// A queued message and the key it moves (applied when it is taken).
typedef struct X11Queued {
    NativeMessage Message;
    int32_t KeyVirtual;  // 0: none
    int KeyDown;
} X11Queued;

static X11Display *X11Shared;  // the connection, NULL until opened
// Linked list of the live records, newest first. Membership in it is what makes a NativeWindow
// pointer valid for the functions below.
static NativeWindow *X11Windows;
// Window that holds the capture, or NULL. X11_Destroy clears it, so it does not outlive its
// record.
static NativeWindow *X11CaptureWindow;
// A fixed ring, like the desktop's own message queue limit: a process that
// ends without shutting the desktop down leaves nothing allocated, and a
// queue nobody pumps drops new messages instead of growing.
#define X11_QUEUE_CAPACITY 4096
static X11Queued X11Queue[X11_QUEUE_CAPACITY];
static const int32_t X11QueueCapacity = X11_QUEUE_CAPACITY;
// The oldest message is at the head and the next free slot is (head + count) % capacity. Only the
// count tells an empty ring from a full one.
static int32_t X11QueueHead, X11QueueCount;
// Kept outside the ring, so a quit request gets through when the ring is full. X11_Get reports it
// ahead of queued messages and clears it.
static int X11QuitPosted;
static uint8_t X11KeyState[256];  // as of the last message taken
// Shared by all windows, indexed by NW_CURSOR_ value; None until X11_Init makes them and again
// after X11Display_Close.
static Cursor X11Cursors[NW_CURSOR_COUNT];
static unsigned long X11LastError;

// --- Display -----------------------------------------------------------------

static const char *const X11AtomNames[X11_ATOM_COUNT] = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "_MOTIF_WM_HINTS",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_ICON",
    "_NET_WM_PID",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_HIDDEN",
    "_NET_FRAME_EXTENTS",
    "_NET_ACTIVE_WINDOW",
    "_NET_SYSTEM_TRAY_OPCODE",
    "_NET_SYSTEM_TRAY_VISUAL",
    "MANAGER",
    "_XEMBED",
    "_XEMBED_INFO",
    "WM_CHANGE_STATE",
};

// Xlib's default handler ends the process; a request on a window that went
// away in between is no reason to.
static int X11_OnError(Display *display, XErrorEvent *error) {
    (void)display;
    // Xlib reports errors asynchronously, often well after the call that caused them, so the
    // request number printed below matters more than where the program is at the moment.
    X11LastError = error->error_code;
    Debug_Printf("X11: error %d on request %d.%d\n", (int)error->error_code,
                 (int)error->request_code, (int)error->minor_code);
    // Xlib ignores the value. What counts is that the handler returns, which lets the program
    // carry on after the failed request.
    return 0;
}

// Finds the first line of the server's resource string that starts with "Xft.dpi:" and holds a
// number from 1 to 10000, rounded to the nearest integer: "Xft.dpi: 119.6" gives 120. Without a
// resource string, or without such a line, the result is 96.
int32_t X11Display_ReadDpi(Display *display) {
    const char *resources = XResourceManagerString(display);
    // The text is compared only at the start of a line, so the same words inside another
    // resource's value do not match. A line with an unusable number does not end the search.
    for (const char *at = resources; at != NULL && *at;) {
        if (strncmp(at, "Xft.dpi:", 8) == 0) {
            double dpi = strtod(at + 8, NULL);
            if (dpi >= 1.0 && dpi <= 10000.0)
                return (int32_t)(dpi + 0.5);
        }
        // Steps to the character after the newline; a last line without one makes the pointer NULL
        // and ends the loop.
        at = strchr(at, '\n');
        if (at != NULL)
            at++;
    }
    return 96;
}

// Opens the connection on first use and hands out the same one afterwards. On failure the output
// is NULL, the platform's last error is set and nothing is remembered, so a later call tries
// again.
int X11Display_Get(X11Display **out) {
    *out = NULL;
    if (X11Shared != NULL) {
        *out = X11Shared;
        return 1;
    }
    const char *name = getenv("DISPLAY");
    if (name == NULL || name[0] == 0) {
        static int logged;  // once: every window would ask again
        if (!logged)
            Debug_Printf("X11: no display (DISPLAY is not set)\n");
        logged = 1;
        Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
        return 0;
    }
    Display *dpy = XOpenDisplay(name);
    if (dpy == NULL) {
        Debug_Printf("X11: cannot open display %s\n", name);
        Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
        return 0;
    }
    // Installed only after the open succeeded. Xlib keeps one handler for the whole process, so it
    // also covers other connections made in it.
    XSetErrorHandler(X11_OnError);
    // Static: the connection may live until the process ends.
    static X11Display store;
    X11Display *display = &store;
    memset(display, 0, sizeof(*display));
    display->Connection = dpy;
    display->Screen = DefaultScreen(dpy);
    display->Root = RootWindow(dpy, display->Screen);
    display->DefaultVisual = DefaultVisual(dpy, display->Screen);
    display->Depth = DefaultDepth(dpy, display->Screen);
    display->DefaultColormap = DefaultColormap(dpy, display->Screen);
    XVisualInfo argb;
    // Looks for a visual with an alpha channel. Without one ArgbVisual stays NULL from the memset,
    // and layered windows fall back to the default visual.
    if (XMatchVisualInfo(dpy, display->Screen, 32, TrueColor, &argb)) {
        display->ArgbVisual = argb.visual;
        display->ArgbColormap = XCreateColormap(dpy, display->Root, argb.visual, AllocNone);
    }
    // Fetches the ids of all names in one call. The results are stored in the order of
    // X11AtomNames, so that table and the X11_ATOM_ indices must be changed together.
    XInternAtoms(dpy, (char **)X11AtomNames, X11_ATOM_COUNT, False, display->Atoms);
    char selection[32];
    // The tray's selection is named after the screen number: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    String_Print(selection, sizeof(selection), "_NET_SYSTEM_TRAY_S%d", display->Screen);
    display->TraySelection = XInternAtom(dpy, selection, False);
    display->Dpi = X11Display_ReadDpi(dpy);
    // Held keys repeat as presses only, as on other desktops.
    XkbSetDetectableAutoRepeat(dpy, True, NULL);
    // Published last, when every field is filled in: a non-NULL X11Shared means a complete display
    // to the rest of the code.
    X11Shared = display;
    *out = display;
    return 1;
}

// Frees what belongs to the connection and then closes it; cursors and colormap must go first
// because freeing them is a request on that connection. With no open connection it does nothing
// and reports success. Records still in the window list would keep ids of a dead connection, which
// is why X11_Shutdown destroys them beforehand.
int X11Display_Close(void) {
    X11Display *display = X11Shared;
    if (display == NULL)
        return 1;
    for (int i = 0; i < NW_CURSOR_COUNT; i++)
        if (X11Cursors[i] != None) {
            XFreeCursor(display->Connection, X11Cursors[i]);
            // Back to None so that X11_Init creates the cursor anew on the next connection.
            X11Cursors[i] = None;
        }
    if (display->ArgbVisual != NULL)
        XFreeColormap(display->Connection, display->ArgbColormap);
    XCloseDisplay(display->Connection);
    memset(display, 0, sizeof(*display));
    // Lets the next X11Display_Get open a new connection into the same static storage.
    X11Shared = NULL;
    return 1;
}

// --- Keys ----------------------------------------------------------------------

typedef struct X11KeyRow {
    KeySym Keysym;
    uint8_t VirtualKey;
    // Tells apart two keys that share a virtual key, such as Return and the keypad's Enter;
    // X11_OnKey puts it into lParam.
    uint8_t Extended;
} X11KeyRow;

// Searched from the top, first match wins. Punctuation is listed by its unshifted symbol, because
// X11_OnKey looks up the keysym of the key without modifiers.
static const X11KeyRow X11KeyTable[] = {
    {XK_BackSpace, NW_VK_BACK, 0},
    {XK_Tab, NW_VK_TAB, 0},
    {XK_ISO_Left_Tab, NW_VK_TAB, 0},
    {XK_Return, NW_VK_RETURN, 0},
    {XK_KP_Enter, NW_VK_RETURN, 1},
    {XK_Shift_L, NW_VK_SHIFT, 0},
    {XK_Shift_R, NW_VK_SHIFT, 0},
    {XK_Control_L, NW_VK_CONTROL, 0},
    {XK_Control_R, NW_VK_CONTROL, 1},
    {XK_Alt_L, NW_VK_MENU, 0},
    {XK_Meta_L, NW_VK_MENU, 0},
    {XK_Alt_R, NW_VK_MENU, 1},
    {XK_Meta_R, NW_VK_MENU, 1},
    {XK_ISO_Level3_Shift, NW_VK_MENU, 1},
    {XK_Pause, NW_VK_PAUSE, 0},
    {XK_Caps_Lock, NW_VK_CAPITAL, 0},
    {XK_Escape, NW_VK_ESCAPE, 0},
    {XK_space, NW_VK_SPACE, 0},
    {XK_Prior, NW_VK_PRIOR, 1},
    {XK_Next, NW_VK_NEXT, 1},
    {XK_End, NW_VK_END, 1},
    {XK_Home, NW_VK_HOME, 1},
    {XK_Left, NW_VK_LEFT, 1},
    {XK_Up, NW_VK_UP, 1},
    {XK_Right, NW_VK_RIGHT, 1},
    {XK_Down, NW_VK_DOWN, 1},
    {XK_Insert, NW_VK_INSERT, 1},
    {XK_Delete, NW_VK_DELETE, 1},
    {XK_Print, 0x2C, 1},
    {XK_Super_L, NW_VK_LWIN, 1},
    {XK_Super_R, NW_VK_RWIN, 1},
    {XK_Menu, 0x5D, 1},
    // The keypad without Num Lock: the navigation keys, not extended.
    {XK_KP_Prior, NW_VK_PRIOR, 0},
    {XK_KP_Next, NW_VK_NEXT, 0},
    {XK_KP_End, NW_VK_END, 0},
    {XK_KP_Home, NW_VK_HOME, 0},
    {XK_KP_Left, NW_VK_LEFT, 0},
    {XK_KP_Up, NW_VK_UP, 0},
    {XK_KP_Right, NW_VK_RIGHT, 0},
    {XK_KP_Down, NW_VK_DOWN, 0},
    {XK_KP_Insert, NW_VK_INSERT, 0},
    {XK_KP_Delete, NW_VK_DELETE, 0},
    {XK_KP_Begin, 0x0C, 0},
    {XK_KP_Multiply, NW_VK_MULTIPLY, 0},
    {XK_KP_Add, NW_VK_ADD, 0},
    {XK_KP_Separator, 0x6C, 0},
    {XK_KP_Subtract, NW_VK_SUBTRACT, 0},
    {XK_KP_Decimal, NW_VK_DECIMAL, 0},
    {XK_KP_Divide, NW_VK_DIVIDE, 1},
    {XK_Num_Lock, NW_VK_NUMLOCK, 1},
    {XK_Scroll_Lock, NW_VK_SCROLL, 0},
    {XK_semicolon, NW_VK_OEM_1, 0},
    {XK_equal, NW_VK_OEM_PLUS, 0},
    {XK_comma, NW_VK_OEM_COMMA, 0},
    {XK_minus, NW_VK_OEM_MINUS, 0},
    {XK_period, NW_VK_OEM_PERIOD, 0},
    {XK_slash, NW_VK_OEM_2, 0},
    {XK_grave, NW_VK_OEM_3, 0},
    {XK_bracketleft, NW_VK_OEM_4, 0},
    {XK_backslash, NW_VK_OEM_5, 0},
    {XK_bracketright, NW_VK_OEM_6, 0},
    {XK_apostrophe, NW_VK_OEM_7, 0},
};

// Maps a keysym to the virtual key code, 0 when there is none. Runs of keys are computed by offset
// (XK_q and XK_Q both give 'Q', XK_F5 gives NW_VK_F1 + 4), the rest come from X11KeyTable. The
// extended flag is written on every path and can be 1 only for a table row.
uint32_t X11Keys_ToVirtualKey(KeySym keysym, int *extended) {
    *extended = 0;
    // Both cases of a letter give the uppercase code: a virtual key names the key, and the typed
    // case travels in WM_CHAR.
    if (keysym >= XK_a && keysym <= XK_z)
        return (uint32_t)('A' + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z)
        return (uint32_t)('A' + (keysym - XK_A));
    if (keysym >= XK_0 && keysym <= XK_9)
        return (uint32_t)('0' + (keysym - XK_0));
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return (uint32_t)(NW_VK_NUMPAD0 + (keysym - XK_KP_0));
    if (keysym >= XK_F1 && keysym <= XK_F24)
        return (uint32_t)(NW_VK_F1 + (keysym - XK_F1));
    for (size_t i = 0; i < sizeof(X11KeyTable) / sizeof(X11KeyTable[0]); i++)
        if (X11KeyTable[i].Keysym == keysym) {
            *extended = X11KeyTable[i].Extended;
            return X11KeyTable[i].VirtualKey;
        }
    return 0;
}

// Gives the character for a keysym when XLookupString did not deliver exactly one byte. A result
// of 0 means that the key types nothing this function knows, and X11_OnKey then queues no WM_CHAR.
uint32_t X11Keys_ToCharacter(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
        return (uint32_t)keysym;  // Latin-1 keysyms are their code points
    // These keysyms carry the code point in the low 24 bits: 0x010020AC gives 0x20AC, the euro
    // sign.
    if ((keysym & 0xFF000000u) == 0x01000000u)
        return (uint32_t)(keysym & 0x00FFFFFFu);  // the Unicode keysyms
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return (uint32_t)('0' + (keysym - XK_KP_0));
    // Control characters for editing keys and plain characters for keypad operators, whose keysyms
    // lie outside the Latin-1 range.
    switch (keysym) {
        case XK_BackSpace:
            return 0x08;
        case XK_Tab:
        case XK_ISO_Left_Tab:
            return 0x09;
        case XK_Return:
        case XK_KP_Enter:
            return 0x0D;
        case XK_Escape:
            return 0x1B;
        case XK_KP_Multiply:
            return '*';
        case XK_KP_Add:
            return '+';
        case XK_KP_Subtract:
            return '-';
        case XK_KP_Decimal:
            return '.';
        case XK_KP_Divide:
            return '/';
        default:
            return 0;
    }
}

// --- Window records ---------------------------------------------------------------

static NativeWindow *X11_FindWindow(Window xid) {
    // Linear search by X id; NULL for the root, for a replaced X window or for any other window
    // that is not ours.
    for (NativeWindow *window = X11Windows; window != NULL; window = window->Next)
        if (window->Xid == xid)
            return window;
    return NULL;
}

// Tells whether the record is still in the list. It only compares addresses and does not read
// through the pointer, so it can be asked about a record that was freed. A window procedure may
// destroy its own window in any message, which is why the code calls this again after running one.
static int X11_IsWindow(NativeWindow *window) {
    if (window == NULL)
        return 0;
    for (NativeWindow *at = X11Windows; at != NULL; at = at->Next)
        if (at == window)
            return 1;
    return 0;
}

// For the X11 code outside this backend; None when the window is no longer ours.
Window X11Window_GetXid(NativeWindow *window) {
    return X11_IsWindow(window) ? window->Xid : None;
}

Window X11Window_GetTrayXid(NativeWindow *window) {
    return X11_IsWindow(window) ? X11Tray_GetWindow(window->Tray) : None;
}

// Makes a copy the window owns, so the caller may free its icon afterwards. NULL comes back for a
// missing icon, an empty one or one over 1024 pixels a side; that limit keeps width * height * 4
// at or below 4194304.
static NativeIcon *X11_CopyIcon(const NativeIcon *icon) {
    if (icon == NULL || icon->Pixels == NULL || icon->Width < 1 || icon->Height < 1 ||
        icon->Width > 1024 || icon->Height > 1024)
        return NULL;
    NativeIcon *copy = (NativeIcon *)MEMORY_ALLOC(sizeof(NativeIcon), MEMORY_HEAP);
    copy->Width = icon->Width;
    copy->Height = icon->Height;
    copy->Pixels = (uint8_t *)MEMORY_ALLOC(icon->Width * icon->Height * 4, MEMORY_HEAP);
    memcpy(copy->Pixels, icon->Pixels, (size_t)icon->Width * (size_t)icon->Height * 4);
    return copy;
}

// Frees a copy made by X11_CopyIcon and clears the caller's pointer, so a second call does
// nothing. MEMORY_FREE is given the size, so Width and Height must still be those of the
// allocation.
static void X11_FreeIcon(NativeIcon **icon) {
    if (*icon == NULL)
        return;
    MEMORY_FREE((*icon)->Pixels, (*icon)->Width * (*icon)->Height * 4, MEMORY_HEAP);
    MEMORY_FREE(*icon, sizeof(NativeIcon), MEMORY_HEAP);
    *icon = NULL;
}

// --- Window properties of the X side ----------------------------------------------

#define MWM_HINTS_FUNCTIONS 1L
#define MWM_HINTS_DECORATIONS 2L
#define MWM_FUNC_RESIZE 2L
#define MWM_FUNC_MOVE 4L
#define MWM_FUNC_MINIMIZE 8L
#define MWM_FUNC_MAXIMIZE 16L
#define MWM_FUNC_CLOSE 32L
#define MWM_DECOR_BORDER 2L
#define MWM_DECOR_RESIZEH 4L
#define MWM_DECOR_TITLE 8L
#define MWM_DECOR_MENU 16L
#define MWM_DECOR_MINIMIZE 32L
#define MWM_DECOR_MAXIMIZE 64L

// Decorations and functions the window manager gives the frame: a popup has
// none; a caption window the buttons its style asks for.
static void X11_ApplyStyle(NativeWindow *window) {
    X11Display *display = X11Shared;
    Display *dpy = display->Connection;
    // The Motif property is five longs: flags, functions, decorations, input mode and status. It
    // is declared as long because Xlib reads 32-bit properties from an array of longs, also where
    // a long has 64 bits.
    long hints[5] = {0, 0, 0, 0, 0};
    if (window->Style & NW_WS_POPUP) {
        // Only the decorations field is declared valid, and it stays 0: no border, no title, no
        // buttons.
        hints[0] = MWM_HINTS_DECORATIONS;
    } else {
        // Builds the functions and the visible parts side by side, so a button appears only with
        // the action behind it. A caption window with just a minimize box gets functions 4 + 32 +
        // 8 = 44 and decorations 2 + 8 + 16 + 32 = 58.
        hints[0] = MWM_HINTS_FUNCTIONS | MWM_HINTS_DECORATIONS;
        hints[1] = MWM_FUNC_MOVE | MWM_FUNC_CLOSE;
        hints[2] = MWM_DECOR_BORDER | MWM_DECOR_TITLE | MWM_DECOR_MENU;
        if (window->Style & NW_WS_MINIMIZEBOX) {
            hints[1] |= MWM_FUNC_MINIMIZE;
            hints[2] |= MWM_DECOR_MINIMIZE;
        }
        if (window->Style & NW_WS_MAXIMIZEBOX) {
            hints[1] |= MWM_FUNC_MAXIMIZE;
            hints[2] |= MWM_DECOR_MAXIMIZE;
        }
        if (window->Style & NW_WS_THICKFRAME) {
            hints[1] |= MWM_FUNC_RESIZE;
            hints[2] |= MWM_DECOR_RESIZEH;
        }
    }
    Atom motif = display->Atoms[X11_ATOM_MOTIF_WM_HINTS];
    XChangeProperty(dpy, window->Xid, motif, motif, 32, PropModeReplace, (unsigned char *)hints, 5);

    // Tool windows are declared as utilities and ask to be left out of the taskbar; for others the
    // state property is removed, which takes back an earlier request when the style changes.
    int tool = (window->ExStyle & NW_WS_EX_TOOLWINDOW) != 0;
    Atom type = display->Atoms[tool ? X11_ATOM_NET_WM_WINDOW_TYPE_UTILITY
                                    : X11_ATOM_NET_WM_WINDOW_TYPE_NORMAL];
    XChangeProperty(dpy, window->Xid, display->Atoms[X11_ATOM_NET_WM_WINDOW_TYPE], XA_ATOM, 32,
                    PropModeReplace, (unsigned char *)&type, 1);
    if (tool) {
        Atom skip = display->Atoms[X11_ATOM_NET_WM_STATE_SKIP_TASKBAR];
        XChangeProperty(dpy, window->Xid, display->Atoms[X11_ATOM_NET_WM_STATE], XA_ATOM, 32,
                        PropModeReplace, (unsigned char *)&skip, 1);
    } else {
        XDeleteProperty(dpy, window->Xid, display->Atoms[X11_ATOM_NET_WM_STATE]);
    }
    XWMHints wmHints;
    memset(&wmHints, 0, sizeof(wmHints));
    wmHints.flags = InputHint | StateHint;
    // Tells the window manager not to give a no-activate window the keyboard focus.
    wmHints.input = (window->ExStyle & NW_WS_EX_NOACTIVATE) ? False : True;
    wmHints.initial_state = NormalState;
    XSetWMHints(dpy, window->Xid, &wmHints);
}

static void X11_ApplyTitle(NativeWindow *window) {
    X11Display *display = X11Shared;
    Display *dpy = display->Connection;
    size_t length = strlen(window->Title);
    // The title is written twice: as UTF-8 for window managers that read _NET_WM_NAME, and below
    // in the older text form of WM_NAME.
    XChangeProperty(dpy, window->Xid, display->Atoms[X11_ATOM_NET_WM_NAME],
                    display->Atoms[X11_ATOM_UTF8_STRING], 8, PropModeReplace,
                    (const unsigned char *)window->Title, (int)length);
    XTextProperty text;
    char *list[1] = {window->Title};
    // A negative result is an error and leaves nothing to free. A positive one counts characters
    // that could not be converted, and the text is still usable, hence the comparison with >=.
    if (Xutf8TextListToTextProperty(dpy, list, 1, XStdICCTextStyle, &text) >= Success) {
        XSetWMName(dpy, window->Xid, &text);
        XFree(text.value);
    }
}

// _NET_WM_ICON: each icon as width, height, then straight ARGB pixels, one
// per long as Xlib wants 32-bit properties.
static void X11_ApplyIcons(NativeWindow *window) {
    X11Display *display = X11Shared;
    Atom atom = display->Atoms[X11_ATOM_NET_WM_ICON];
    int64_t total = 0;
    // Counts longs, not bytes: icons of 16x16 and 32x32 need 2 + 256 + 2 + 1024 = 1284.
    for (int i = 0; i < 2; i++)
        if (window->Icons[i] != NULL)
            total += 2 + (int64_t)window->Icons[i]->Width * window->Icons[i]->Height;
    // With both icons gone the property is deleted, otherwise the window manager would go on
    // showing the old one.
    if (total == 0) {
        XDeleteProperty(display->Connection, window->Xid, atom);
        return;
    }
    unsigned long *data =
        (unsigned long *)MEMORY_ALLOC(total * (int64_t)sizeof(unsigned long), MEMORY_HEAP);
    int64_t at = 0;
    // The big icon goes first, then the small one. The order of the two is free as each starts
    // with its own size.
    for (int i = 1; i >= 0; i--) {
        const NativeIcon *icon = window->Icons[i];
        if (icon == NULL)
            continue;
        data[at++] = (unsigned long)icon->Width;
        data[at++] = (unsigned long)icon->Height;
        // Our pixels are stored as B, G, R, A bytes with the colour multiplied by alpha, while the
        // property wants it undone.
        for (int32_t p = 0; p < icon->Width * icon->Height; p++) {
            const uint8_t *bgra = icon->Pixels + p * 4;
            uint32_t a = bgra[3], rgb[3] = {bgra[2], bgra[1], bgra[0]};
            for (int c = 0; c < 3; c++) {
                // Divides alpha out with rounding: colour 64 at alpha 128 gives (64 * 255 + 64) /
                // 128 = 128. Alpha 0 has no colour to recover and would divide by zero. The clamp
                // on the next line catches input whose colour exceeds its alpha, which would
                // otherwise spill into the neighbouring channel.
                uint32_t straight = a == 0 ? 0 : (rgb[c] * 255u + a / 2) / a;
                rgb[c] = straight > 255u ? 255u : straight;
            }
            data[at++] = (unsigned long)((a << 24) | (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]);
        }
    }
    XChangeProperty(display->Connection, window->Xid, atom, XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char *)data, (int)total);
    MEMORY_FREE(data, total * (int64_t)sizeof(unsigned long), MEMORY_HEAP);
}

// The minimum size the procedure asks for (WM_GETMINMAXINFO) and our
// position, so the window manager keeps both.
static void X11_ApplySizeHints(NativeWindow *window) {
    // Filled with defaults before the procedure is asked, so one that ignores the message leaves a
    // usable answer: no minimum and X11_MAX_SIDE as maximum.
    NativeMinMaxInfo info;
    memset(&info, 0, sizeof(info));
    info.MaxTrackSize.X = X11_MAX_SIDE;
    info.MaxTrackSize.Y = X11_MAX_SIDE;
    if (window->Proc != NULL)
        window->Proc(window, NW_WM_GETMINMAXINFO, 0, (intptr_t)&info);
    // The procedure may have destroyed the window just now. Callers have the same problem after
    // this function returns and must check again before using the record.
    if (!X11_IsWindow(window))
        return;
    XSizeHints hints;
    memset(&hints, 0, sizeof(hints));
    // Only the minimum of the answer goes to the window manager; the flags include no maximum
    // size.
    hints.flags = PPosition | USPosition | PMinSize | PWinGravity;
    hints.x = window->X;
    hints.y = window->Y;
    // A minimum of 0 or less becomes 1, as X has no empty windows.
    hints.min_width = info.MinTrackSize.X > 1 ? info.MinTrackSize.X : 1;
    hints.min_height = info.MinTrackSize.Y > 1 ? info.MinTrackSize.Y : 1;
    // Static gravity makes the position mean our client area itself. With the default gravity the
    // window manager would place its frame there and the content would shift by the width of the
    // frame.
    hints.win_gravity = StaticGravity;
    XSetWMNormalHints(X11Shared->Connection, window->Xid, &hints);
}

// Makes the X window for the record's state (new, or again after a change
// of layering or a destruction by someone else).
static int X11_MakeXWindow(NativeWindow *window) {
    // Calls no window procedure, so X11_Create may use it before WM_CREATE was sent. The window is
    // left unmapped; showing it is up to the caller.
    X11Display *display = X11Shared;
    Display *dpy = display->Connection;
    // Without an ARGB visual a layered window gets the ordinary one. The Argb field records what
    // was really made, and X11_PutPixels and X11_SetStyle go by it, not by the style.
    int argb = (window->ExStyle & NW_WS_EX_LAYERED) && display->ArgbVisual != NULL;
    XSetWindowAttributes set;
    memset(&set, 0, sizeof(set));
    // The border pixel has to be given (it is 0 from the memset): a window whose depth differs
    // from its parent's cannot inherit the border, and the server would answer with BadMatch. The
    // colormap added for ARGB is needed for the same reason.
    unsigned long mask = CWEventMask | CWBorderPixel | CWBackPixmap | CWBitGravity;
    set.background_pixmap = None;  // our frames cover it; no flash of black
    // On a resize the server keeps the old content at the top left instead of discarding it until
    // the next paint.
    set.bit_gravity = NorthWestGravity;
    set.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask |
                     ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                     LeaveWindowMask | FocusChangeMask | KeymapStateMask;
    Visual *visual = display->DefaultVisual;
    int depth = display->Depth;
    if (argb) {
        set.colormap = display->ArgbColormap;
        mask |= CWColormap;
        visual = display->ArgbVisual;
        depth = 32;
    }
    // X rejects a window with a side of 0.
    int32_t width = window->Width > 0 ? window->Width : 1;
    int32_t height = window->Height > 0 ? window->Height : 1;
    Window xid = XCreateWindow(dpy, display->Root, window->X, window->Y, (unsigned)width,
                               (unsigned)height, 0, depth, InputOutput, visual, mask, &set);
    if (xid == None)
        return 0;
    window->Xid = xid;
    window->Argb = argb;
    // Announces that we want a message when the user closes the window. A window manager that does
    // not find this protocol usually cuts the client's connection instead.
    Atom protocols[1] = {display->Atoms[X11_ATOM_WM_DELETE_WINDOW]};
    XSetWMProtocols(dpy, xid, protocols, 1);
    // A long for the same reason as the Motif hints: the format is 32 bits but Xlib reads longs.
    long pid = (long)getpid();
    XChangeProperty(dpy, xid, display->Atoms[X11_ATOM_NET_WM_PID], XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char *)&pid, 1);
    XClassHint classHint;
    classHint.res_name = (char *)"host";
    classHint.res_class = (char *)"Host";
    XSetClassHint(dpy, xid, &classHint);
    X11_ApplyStyle(window);
    X11_ApplyTitle(window);
    X11_ApplyIcons(window);
    // A new X window shows its parent's cursor until told otherwise, so a cursor chosen earlier
    // has to be set again.
    if (window->Cursor != NW_CURSOR_ARROW && X11Cursors[window->Cursor] != None)
        XDefineCursor(dpy, xid, X11Cursors[window->Cursor]);
    return 1;
}

// Swaps the X window under the record (layering changed, or ours was
// destroyed): the new one takes the state and the place of the old.
static int X11_ReplaceXWindow(NativeWindow *window, int oldExists) {
    // Remembered because X11_MakeXWindow overwrites Xid. By the time the old window's
    // DestroyNotify arrives the record carries the new id, so X11_FindWindow misses and the event
    // is not taken for a foreign destruction.
    Window old = window->Xid;
    if (!X11_MakeXWindow(window)) {
        window->Xid = old;
        return 0;
    }
    X11_ApplySizeHints(window);
    // A minimized window stays unmapped; mapping it here would bring it up on the screen.
    if (window->Visible && !window->Minimized)
        XMapWindow(X11Shared->Connection, window->Xid);
    // Destroyed only after the new one is mapped. After a foreign destruction the id is already
    // dead, and the caller passes 0 to skip the request.
    if (oldExists)
        XDestroyWindow(X11Shared->Connection, old);
    // The new X window has no content yet.
    window->NeedsPaint = 1;
    XFlush(X11Shared->Connection);
    return 1;
}

// --- Queue -------------------------------------------------------------------------

static uint32_t X11_Now(void) {
    // Cut to 32 bits for the message's time field, so it wraps to 0 after about 49.7 days. Timers
    // use the full 64-bit count instead.
    return (uint32_t)Time_GetTickCount();
}

// Appends one message at the tail of the ring and returns 0 when the ring is full. The window may
// be NULL. keyVirtual and keyDown describe a key or mouse button whose state changes when the
// message is taken, not now; 0 stands for messages that move none.
static int X11_Enqueue(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                       int32_t keyVirtual, int keyDown, int32_t rootX, int32_t rootY) {
    if (X11QueueCount == X11QueueCapacity)
        return 0;
    // Wraps at the end of the array: head 4090 with 10 queued puts the new message at 4100 % 4096
    // = 4.
    X11Queued *slot = &X11Queue[(X11QueueHead + X11QueueCount) % X11QueueCapacity];
    slot->Message.Window = window;
    slot->Message.Message = message;
    slot->Message.WParam = wParam;
    slot->Message.LParam = lParam;
    slot->Message.Time = X11_Now();
    slot->Message.Point.X = rootX;
    slot->Message.Point.Y = rootY;
    slot->KeyVirtual = keyVirtual;
    slot->KeyDown = keyDown;
    X11QueueCount++;
    return 1;
}

// Drops what is queued for a window that goes away.
static void X11_PurgeQueue(NativeWindow *window) {
    // Compacts the ring in place and keeps the order. kept never runs ahead of i, so a write
    // cannot hit an entry not read yet. The head stays where it is and only the count shrinks.
    int32_t kept = 0;
    for (int32_t i = 0; i < X11QueueCount; i++) {
        X11Queued item = X11Queue[(X11QueueHead + i) % X11QueueCapacity];
        if (item.Message.Window == window)
            continue;
        X11Queue[(X11QueueHead + kept) % X11QueueCapacity] = item;
        kept++;
    }
    X11QueueCount = kept;
}

// --- Placement -------------------------------------------------------------------

static int X11_SendPosChanged(NativeWindow *window, const NativeWindowPos *pos, int moved,
                              int sized) {
    // Reports a finished placement: first the whole change, then move and size separately, each
    // only if it happened. The record must already hold the new rectangle, as the later messages
    // read it. The result is 0 when the procedure destroyed the window on the way.
    window->Proc(window, NW_WM_WINDOWPOSCHANGED, 0, (intptr_t)pos);
    if (!X11_IsWindow(window))
        return 0;
    if (moved)
        window->Proc(window, NW_WM_MOVE, 0, NW_MAKELPARAM(window->X, window->Y));
    if (sized && X11_IsWindow(window))
        window->Proc(window, NW_WM_SIZE, 0, NW_MAKELPARAM(window->Width, window->Height));
    return X11_IsWindow(window);
}

// Shows or hides without asking the procedure; X11_SetPos does the asking. The flags change before
// the request goes out, so the UnmapNotify of our own hiding finds Visible at 0 and is not
// mistaken for a minimize.
static void X11_Map(NativeWindow *window, int show) {
    Display *dpy = X11Shared->Connection;
    if (show) {
        window->Visible = 1;
        window->Minimized = 0;
        X11_ApplySizeHints(window);  // the minimum may have changed since creation
        if (!X11_IsWindow(window))
            return;
        XMapRaised(dpy, window->Xid);
    } else {
        window->Visible = 0;
        XUnmapWindow(dpy, window->Xid);
    }
}

// Path of every placement we make: ask the procedure, update the record, tell the server, then
// report the result. Returns 0 when the window is unknown or a procedure call destroyed it.
static int X11_SetPos(NativeWindow *window, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint32_t flags) {
    if (!X11_IsWindow(window))
        return 0;
    NativeWindowPos pos = {window, x, y, width, height, flags};
    // With no move or no size asked for, the caller's numbers are meaningless; the procedure gets
    // the current ones instead.
    if (flags & NW_SWP_NOMOVE) {
        pos.X = window->X;
        pos.Y = window->Y;
    }
    if (flags & NW_SWP_NOSIZE) {
        pos.Width = window->Width;
        pos.Height = window->Height;
    }
    // The procedure may edit the structure. From here on the code reads pos, flags included, so it
    // can change the rectangle or veto a part by setting a flag.
    window->Proc(window, NW_WM_WINDOWPOSCHANGING, 0, (intptr_t)&pos);
    if (!X11_IsWindow(window))
        return 0;
    Display *dpy = X11Shared->Connection;
    int moved = !(pos.Flags & NW_SWP_NOMOVE) && (pos.X != window->X || pos.Y != window->Y);
    // Clamped after the procedure had its say, so its values are limited too: 0 becomes 1 and
    // 20000 becomes 16384.
    int32_t newWidth = pos.Width < 1 ? 1 : pos.Width > X11_MAX_SIDE ? X11_MAX_SIDE : pos.Width;
    int32_t newHeight = pos.Height < 1 ? 1 : pos.Height > X11_MAX_SIDE ? X11_MAX_SIDE : pos.Height;
    int sized =
        !(pos.Flags & NW_SWP_NOSIZE) && (newWidth != window->Width || newHeight != window->Height);
    // The record changes before the request is sent. The ConfigureNotify that answers it then
    // shows no difference, and X11_OnConfigure ends without a second round of messages.
    if (moved) {
        window->X = pos.X;
        window->Y = pos.Y;
    }
    if (sized) {
        window->Width = newWidth;
        window->Height = newHeight;
    }
    if (moved || sized) {
        // Must be read directly before the request, because it is the number that request will
        // get. If it is 120, X11_OnConfigure drops events with serial 118 and accepts those from
        // 120 on.
        window->PlacedSerial = NextRequest(dpy);
        XMoveResizeWindow(dpy, window->Xid, window->X, window->Y, (unsigned)window->Width,
                          (unsigned)window->Height);
    }
    X11_ApplySizeHints(window);
    if (!X11_IsWindow(window))
        return 0;
    // Border and button changes made through X11_SetStyle reach the window manager here, once the
    // caller asks for a frame change.
    if (pos.Flags & NW_SWP_FRAMECHANGED)
        X11_ApplyStyle(window);
    if (pos.Flags & NW_SWP_SHOWWINDOW)
        X11_Map(window, 1);
    else if (pos.Flags & NW_SWP_HIDEWINDOW)
        X11_Map(window, 0);
    // Placing also raises the window unless the flags say otherwise; a hidden one is left where it
    // is in the stack.
    if (!(pos.Flags & NW_SWP_NOZORDER) && window->Visible)
        XRaiseWindow(dpy, window->Xid);
    XFlush(dpy);
    return X11_SendPosChanged(window, &pos, moved, sized);
}

// A placement the window manager (or another client) made: the procedure
// sees it as it would see ours, and a move it refuses is undone.
static void X11_OnConfigure(NativeWindow *window, const XConfigureEvent *event) {
    // Handles both the echo of our own placement, which ends at the comparison below, and real
    // changes from outside.
    Display *dpy = X11Shared->Connection;
    // Geometry from before our last placement is stale: that placement
    // overrides it, and answering it would move the window back.
    if (event->serial < window->PlacedSerial)
        return;
    int32_t x = event->x, y = event->y;
    // Events sent by the window manager already carry root coordinates and are taken as they are.
    if (!event->send_event) {
        // Real events are relative to the parent (a window manager's frame).
        Window child;
        int rootX = 0, rootY = 0;
        // Asks the server where our top left corner lies on the root. This waits for an answer; if
        // it fails the event's own numbers are used.
        if (XTranslateCoordinates(dpy, window->Xid, X11Shared->Root, 0, 0, &rootX, &rootY,
                                  &child)) {
            x = rootX;
            y = rootY;
        }
    }
    int moved = x != window->X || y != window->Y;
    int sized = event->width != window->Width || event->height != window->Height;
    if (!moved && !sized)
        return;
    // Z order and activation are marked as unchanged, and whichever of move and size did not
    // happen is marked too, so the procedure sees what this is about.
    uint32_t flags = NW_SWP_NOZORDER | NW_SWP_NOACTIVATE | (moved ? 0 : NW_SWP_NOMOVE) |
                     (sized ? 0 : NW_SWP_NOSIZE);
    NativeWindowPos pos = {window, x, y, event->width, event->height, flags};
    window->Proc(window, NW_WM_WINDOWPOSCHANGING, 0, (intptr_t)&pos);
    if (!X11_IsWindow(window))
        return;
    // Of the procedure's answer only the no-move flag counts here. Coordinates it edits are not
    // used, and a new size is taken over in any case.
    if (moved && (pos.Flags & NW_SWP_NOMOVE)) {
        // The new serial makes the remaining events of the refused move stale, otherwise each
        // would be reported to the procedure again.
        window->PlacedSerial = NextRequest(dpy);
        XMoveWindow(dpy, window->Xid, window->X, window->Y);  // refused: back where it was
        moved = 0;
    } else if (moved) {
        window->X = x;
        window->Y = y;
    }
    if (sized) {
        window->Width = event->width;
        window->Height = event->height;
    }
    if (moved || sized)
        X11_SendPosChanged(window, &pos, moved, sized);
}

// --- Backend: windows ---------------------------------------------------------------

static int X11_CursorFont(int32_t cursor) {
    // Indexed by NW_CURSOR_ value, so the order must follow those constants. The index is not
    // checked; X11_Init passes only 0 to NW_CURSOR_COUNT - 1.
    static const unsigned int shapes[NW_CURSOR_COUNT] = {
        XC_left_ptr,
        XC_crosshair,
        XC_fleur,
        XC_sb_h_double_arrow,
        XC_sb_v_double_arrow,
        XC_bottom_left_corner,
        XC_bottom_right_corner,
        XC_question_arrow,
        XC_X_cursor,
        XC_hand2,
        XC_watch,
        XC_xterm,
        XC_watch,
    };
    return (int)shapes[cursor];
}

// May be called again at any time: the connection is shared and only missing cursors are created.
// X11_Create and X11_GetScreenSize rely on this to start the backend on demand.
static int X11_Init(void) {
    X11Display *display;
    if (!X11Display_Get(&display))
        return 0;
    for (int i = 0; i < NW_CURSOR_COUNT; i++)
        if (X11Cursors[i] == None)
            X11Cursors[i] = XCreateFontCursor(display->Connection, (unsigned)X11_CursorFont(i));
    return 1;
}

static int X11_Destroy(NativeWindow *window);

// Order matters: the menu and the windows need the connection, which closes last. Each X11_Destroy
// unlinks the head of the list, so the loop ends. The queue, quit flag and key state are cleared
// for a later start.
static int X11_Shutdown(void) {
    X11Menu_Close();
    while (X11Windows != NULL) X11_Destroy(X11Windows);
    X11QueueHead = X11QueueCount = 0;
    X11QuitPosted = 0;
    memset(X11KeyState, 0, sizeof(X11KeyState));
    return X11Display_Close();
}

// Builds the record and its X window, lets the procedure set itself up, and only then shows the
// window. The output stays NULL unless all of it worked, which includes the procedure not
// destroying the window during creation.
static int X11_Create(const NativeWindowCreate *create, NativeWindow **out) {
    *out = NULL;
    if (create == NULL || create->Proc == NULL || (X11Shared == NULL && !X11_Init()))
        return 0;
    NativeWindow *window = (NativeWindow *)MEMORY_ALLOC(sizeof(NativeWindow), MEMORY_HEAP);
    // The visible bit only says what to do at the end of this function; from then on the Visible
    // field holds the truth.
    window->Style = create->Style & ~NW_WS_VISIBLE;
    window->ExStyle = create->ExStyle;
    window->Proc = create->Proc;
    window->UserData = create->UserData;
    window->X = create->X;
    window->Y = create->Y;
    window->Width = create->Width < 1              ? 1
                    : create->Width > X11_MAX_SIDE ? X11_MAX_SIDE
                                                   : create->Width;
    window->Height = create->Height < 1              ? 1
                     : create->Height > X11_MAX_SIDE ? X11_MAX_SIDE
                                                     : create->Height;
    String_Copy(window->Title, create->Title != NULL ? create->Title : "", X11_TITLE_SIZE);
    if (!X11_MakeXWindow(window)) {
        MEMORY_FREE(window, sizeof(NativeWindow), MEMORY_HEAP);
        return 0;
    }
    // Linked before WM_CREATE, because inside that message the procedure already calls functions
    // that check the list.
    window->Next = X11Windows;
    X11Windows = window;
    window->Proc(window, NW_WM_CREATE, 0, 0);
    if (!X11_IsWindow(window))
        return 0;
    // Comes after WM_CREATE, so WM_GETMINMAXINFO is not the first message the procedure sees.
    X11_ApplySizeHints(window);
    if (!X11_IsWindow(window))
        return 0;
    if (create->Style & NW_WS_VISIBLE)
        X11_Map(window, 1);
    XFlush(X11Shared->Connection);
    *out = window;
    return 1;
}

// Tears a window down. The procedure hears of it while the record is still fully usable; then the
// record leaves the list, so each later check fails, and only then are its parts freed. Returns 0
// for an unknown window.
static int X11_Destroy(NativeWindow *window) {
    if (!X11_IsWindow(window))
        return 0;
    window->Proc(window, NW_WM_DESTROY, 0, 0);
    if (!X11_IsWindow(window))
        return 1;  // the procedure destroyed it itself
    for (NativeWindow **at = &X11Windows; *at != NULL; at = &(*at)->Next)
        if (*at == window) {
            *at = window->Next;
            break;
        }
    // Dropped without WM_CAPTURECHANGED, as the window is no longer in the list.
    if (X11CaptureWindow == window) {
        XUngrabPointer(X11Shared->Connection, CurrentTime);
        X11CaptureWindow = NULL;
    }
    // Queued messages hold the bare pointer and would name a freed record when taken.
    X11_PurgeQueue(window);
    if (X11Menu_IsOpenFor(window))
        X11Menu_Close();
    // Before the record is freed, because the tray icon was given this window as the context of
    // its click callback.
    if (window->Tray != NULL)
        X11Tray_Remove(&window->Tray);
    XDestroyWindow(X11Shared->Connection, window->Xid);
    XFlush(X11Shared->Connection);
    X11_FreeIcon(&window->Icons[0]);
    X11_FreeIcon(&window->Icons[1]);
    if (window->Frame != NULL)
        MEMORY_FREE(window->Frame, window->FrameWidth * window->FrameHeight * 4, MEMORY_HEAP);
    MEMORY_FREE(window, sizeof(NativeWindow), MEMORY_HEAP);
    return 1;
}

static void *X11_GetUserData(NativeWindow *window) {
    return X11_IsWindow(window) ? window->UserData : NULL;
}

// Sets, replaces or removes a named pointer. NULL as the value removes the name, and removing one
// that is not there counts as success. Returns 0 for an unknown window, a name of 48 bytes or
// more, or a full table.
static int X11_SetProperty(NativeWindow *window, const char *name, void *value) {
    if (!X11_IsWindow(window) || name == NULL || strlen(name) >= X11_PROPERTY_NAME)
        return 0;
    // First empty slot seen. The scan still runs to the end before using it, since the name may
    // sit in a later slot and would otherwise exist twice.
    X11Property *free = NULL;
    for (int i = 0; i < X11_MAX_PROPERTIES; i++) {
        X11Property *property = &window->Properties[i];
        if (property->Name[0] != 0 && strcmp(property->Name, name) == 0) {
            property->Value = value;
            if (value == NULL)
                property->Name[0] = 0;
            return 1;
        }
        if (property->Name[0] == 0 && free == NULL)
            free = property;
    }
    if (value == NULL)
        return 1;
    if (free == NULL)
        return 0;
    String_Copy(free->Name, name, X11_PROPERTY_NAME);
    free->Value = value;
    return 1;
}

// NULL means that the name is not set; a stored NULL cannot occur because setting one removes the
// entry.
static void *X11_GetProperty(NativeWindow *window, const char *name) {
    if (!X11_IsWindow(window) || name == NULL)
        return NULL;
    for (int i = 0; i < X11_MAX_PROPERTIES; i++)
        if (window->Properties[i].Name[0] != 0 && strcmp(window->Properties[i].Name, name) == 0)
            return window->Properties[i].Value;
    return NULL;
}

static int X11_GetStyle(NativeWindow *window, uint32_t *style, uint32_t *exStyle) {
    if (!X11_IsWindow(window))
        return 0;
    *style = window->Style | (window->Visible ? NW_WS_VISIBLE : 0) |
             (window->Minimized ? NW_WS_MINIMIZE : 0);
    *exStyle = window->ExStyle;
    return 1;
}

// Stores the new styles. A changed layering swaps the X window, which applies the whole style at
// once; otherwise only the two extended bits tested below take effect now, and frame changes wait
// for X11_SetPos with the frame-changed flag. The visible and minimized bits are ignored, as
// X11_Show controls those.
static int X11_SetStyle(NativeWindow *window, uint32_t style, uint32_t exStyle) {
    if (!X11_IsWindow(window))
        return 0;
    uint32_t oldEx = window->ExStyle;
    window->Style = style & ~(NW_WS_VISIBLE | NW_WS_MINIMIZE);
    window->ExStyle = exStyle;
    // Layering picks the X visual, which a window cannot change.
    int wantArgb = (exStyle & NW_WS_EX_LAYERED) && X11Shared->ArgbVisual != NULL;
    // Compares with what the X window really is, so asking for layering on a display without an
    // ARGB visual does not swap it each time.
    if (wantArgb != window->Argb)
        return X11_ReplaceXWindow(window, 1);
    if ((oldEx ^ exStyle) & (NW_WS_EX_NOACTIVATE | NW_WS_EX_TOOLWINDOW))
        X11_ApplyStyle(window);
    return 1;
}

// The window manager's frame lies outside our window: no frame to add.
static int X11_AdjustRect(NativeRect *rect, uint32_t style, uint32_t exStyle) {
    (void)style;
    (void)exStyle;
    return rect != NULL;
}

// Changes visibility through X11_SetPos where possible, so the procedure can take part. The result
// is whether the window was visible before, not whether the call worked.
static int X11_Show(NativeWindow *window, int32_t command) {
    if (!X11_IsWindow(window))
        return 0;
    int wasVisible = window->Visible;
    Display *dpy = X11Shared->Connection;
    switch (command) {
        case NW_SW_HIDE:
            if (wasVisible)
                X11_SetPos(window, 0, 0, 0, 0,
                           NW_SWP_NOMOVE | NW_SWP_NOSIZE | NW_SWP_NOZORDER | NW_SWP_NOACTIVATE |
                               NW_SWP_HIDEWINDOW);
            break;
        case NW_SW_MINIMIZE:
        case NW_SW_SHOWMINIMIZED:
            // Only a mapped window can be iconified, so a hidden one is shown first.
            if (!window->Visible)
                X11_SetPos(window, 0, 0, 0, 0,
                           NW_SWP_NOMOVE | NW_SWP_NOSIZE | NW_SWP_NOZORDER | NW_SWP_SHOWWINDOW);
            // Checked again since the procedure ran in between: it may have destroyed the window
            // or refused to show it.
            if (X11_IsWindow(window) && window->Visible) {
                window->Minimized = 1;
                XIconifyWindow(dpy, window->Xid, X11Shared->Screen);
            }
            break;
        case NW_SW_RESTORE:
            // Only a minimized window is handled here; for any other, restoring means the same as
            // showing and falls through.
            if (window->Minimized && window->Visible) {
                window->Minimized = 0;
                XMapRaised(dpy, window->Xid);
                break;
            }
            [[fallthrough]];
        default:
            if (!window->Visible)
                X11_SetPos(window, 0, 0, 0, 0,
                           NW_SWP_NOMOVE | NW_SWP_NOSIZE | NW_SWP_SHOWWINDOW |
                               (command == NW_SW_SHOWNOACTIVATE ? NW_SWP_NOACTIVATE : 0));
            else if (window->Minimized) {
                window->Minimized = 0;
                XMapRaised(dpy, window->Xid);
            }
            break;
    }
    XFlush(dpy);
    return wasVisible;
}

static int X11_IsVisible(NativeWindow *window) {
    return X11_IsWindow(window) && window->Visible;
}

static int X11_IsMinimized(NativeWindow *window) {
    return X11_IsWindow(window) && window->Minimized;
}

static int X11_GetWindowRect(NativeWindow *window, NativeRect *rect) {
    if (!X11_IsWindow(window))
        return 0;
    // Right and Bottom are exclusive: X 100 with width 300 gives 400. The numbers come from the
    // record, without asking the server.
    rect->Left = window->X;
    rect->Top = window->Y;
    rect->Right = window->X + window->Width;
    rect->Bottom = window->Y + window->Height;
    return 1;
}

static int X11_GetClientRect(NativeWindow *window, NativeRect *rect) {
    if (!X11_IsWindow(window))
        return 0;
    rect->Left = rect->Top = 0;
    rect->Right = window->Width;
    rect->Bottom = window->Height;
    return 1;
}

static int X11_ClientToScreen(NativeWindow *window, NativePoint *point) {
    if (!X11_IsWindow(window))
        return 0;
    // The window's position is the client area's origin as there is no frame of ours, so one
    // addition converts.
    point->X += window->X;
    point->Y += window->Y;
    return 1;
}

static int X11_ScreenToClient(NativeWindow *window, NativePoint *point) {
    if (!X11_IsWindow(window))
        return 0;
    point->X -= window->X;
    point->Y -= window->Y;
    return 1;
}

// Keeps the title in the record as well, where X11_GetTitle and a replaced X window take it from.
// NULL means an empty title.
static int X11_SetTitle(NativeWindow *window, const char *utf8) {
    if (!X11_IsWindow(window))
        return 0;
    String_Copy(window->Title, utf8 != NULL ? utf8 : "", X11_TITLE_SIZE);
    X11_ApplyTitle(window);
    XFlush(X11Shared->Connection);
    return 1;
}

static int X11_GetTitle(NativeWindow *window, char *utf8, int32_t size) {
    if (!X11_IsWindow(window) || utf8 == NULL || size < 1)
        return 0;
    String_Copy(utf8, window->Title, size);
    return 1;
}

// Replaces the small or big icon; a NULL icon removes it. An icon that cannot be copied fails
// before the old one is touched.
static int X11_SetIcon(NativeWindow *window, uint32_t kind, const NativeIcon *icon) {
    if (!X11_IsWindow(window) || kind > NW_ICON_BIG)
        return 0;
    NativeIcon *copy = X11_CopyIcon(icon);
    if (icon != NULL && copy == NULL)
        return 0;
    X11_FreeIcon(&window->Icons[kind]);
    window->Icons[kind] = copy;
    X11_ApplyIcons(window);
    XFlush(X11Shared->Connection);
    return 1;
}

// --- Pixels ---------------------------------------------------------------------------

static void X11_PutPixels(NativeWindow *window, const uint8_t *pixels, int32_t width,
                          int32_t height, int32_t stride) {
    // Draws a frame at the top left of the window, cut to the smaller of frame and window. During
    // a resize the two can differ until the next frame comes.
    X11Display *display = X11Shared;
    int32_t w = width < window->Width ? width : window->Width;
    int32_t h = height < window->Height ? height : window->Height;
    if (w < 1 || h < 1)
        return;
    // Wraps the caller's memory without copying it. Visual and depth must be those the X window
    // was made with, or the server rejects the image.
    XImage *image = XCreateImage(display->Connection,
                                 window->Argb ? display->ArgbVisual : display->DefaultVisual,
                                 window->Argb ? 32u : (unsigned)display->Depth, ZPixmap, 0,
                                 (char *)pixels, (unsigned)w, (unsigned)h, 32, stride);
    if (image == NULL)
        return;
    // Made for this window on each call, because a graphics context only works with drawables of
    // its own depth.
    GC gc = XCreateGC(display->Connection, window->Xid, 0, NULL);
    XPutImage(display->Connection, window->Xid, gc, image, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
    XFreeGC(display->Connection, gc);
    // XDestroyImage frees the data it points to, so the pointer is taken away first.
    image->data = NULL;  // the caller's pixels
    XDestroyImage(image);
}

// Shows a frame of 4-byte pixels. stride is the distance between rows in bytes and may exceed
// width * 4. Returns 0 for an unknown window, missing pixels, a side outside 1 to X11_MAX_SIDE or
// a stride too short for a row.
static int X11_Present(NativeWindow *window, const uint8_t *pixels, int32_t width, int32_t height,
                       int32_t stride) {
    if (!X11_IsWindow(window) || pixels == NULL || width < 1 || height < 1 ||
        width > X11_MAX_SIDE || height > X11_MAX_SIDE || stride < width * 4)
        return 0;
    if (window->Argb) {
        // A layered window keeps its picture: Expose redraws it from here.
        if (window->Frame == NULL || window->FrameWidth != width || window->FrameHeight != height) {
            // Freed with the old size, so FrameWidth and FrameHeight may change only together with
            // the buffer.
            if (window->Frame != NULL)
                MEMORY_FREE(window->Frame, window->FrameWidth * window->FrameHeight * 4,
                            MEMORY_HEAP);
            window->Frame = (uint8_t *)MEMORY_ALLOC(width * height * 4, MEMORY_HEAP);
            window->FrameWidth = width;
            window->FrameHeight = height;
        }
        // Rows are packed on the way in: the kept frame has no padding, and redrawing it uses
        // FrameWidth * 4 as stride.
        for (int32_t y = 0; y < height; y++)
            memcpy(window->Frame + (size_t)y * (size_t)width * 4,
                   pixels + (size_t)y * (size_t)stride, (size_t)width * 4);
        X11_PutPixels(window, window->Frame, width, height, width * 4);
    } else {
        // Ordinary windows keep no copy; an Expose makes them paint again.
        X11_PutPixels(window, pixels, width, height, stride);
    }
    XFlush(X11Shared->Connection);
    return 1;
}

// Only marks the window. WM_PAINT follows from X11_Get once no queued message or due timer is
// left, and a hidden window keeps the mark until it is shown.
static int X11_Invalidate(NativeWindow *window) {
    if (!X11_IsWindow(window))
        return 0;
    window->NeedsPaint = 1;
    return 1;
}

// --- Input -------------------------------------------------------------------------------

static int X11_SetCursor(NativeWindow *window, int32_t cursor) {
    if (!X11_IsWindow(window) || cursor < 0 || cursor >= NW_CURSOR_COUNT)
        return 0;
    // Kept even if the X cursor could not be made, so that X11_GetCursor returns what was asked
    // for.
    window->Cursor = cursor;
    if (X11Cursors[cursor] != None)
        XDefineCursor(X11Shared->Connection, window->Xid, X11Cursors[cursor]);
    XFlush(X11Shared->Connection);
    return 1;
}

static int32_t X11_GetCursor(NativeWindow *window) {
    return X11_IsWindow(window) ? window->Cursor : NW_CURSOR_ARROW;
}

// Asks the server, so the answer is the pointer's position now and not that of the last message.
// Fails when the pointer is on another screen.
static int X11_GetCursorPos(NativePoint *point) {
    if (X11Shared == NULL || point == NULL)
        return 0;
    Window rootReturn, child;
    int rootX, rootY, x, y;
    unsigned int mask;
    if (!XQueryPointer(X11Shared->Connection, X11Shared->Root, &rootReturn, &child, &rootX, &rootY,
                       &x, &y, &mask))
        return 0;
    point->X = rootX;
    point->Y = rootY;
    return 1;
}

static int X11_SetCursorPos(int32_t x, int32_t y) {
    if (X11Shared == NULL)
        return 0;
    // With the root as target the coordinates are absolute screen positions.
    XWarpPointer(X11Shared->Connection, None, X11Shared->Root, 0, 0, 0, 0, x, y);
    XFlush(X11Shared->Connection);
    return 1;
}

// Ends the capture and tells the window that had it. Succeeds also when nothing was captured.
static int X11_ReleaseCapture(void) {
    NativeWindow *old = X11CaptureWindow;
    if (old == NULL || X11Shared == NULL)
        return 1;
    // Cleared before the procedure is called, so code running in WM_CAPTURECHANGED sees no capture
    // and a nested release returns at once.
    X11CaptureWindow = NULL;
    XUngrabPointer(X11Shared->Connection, CurrentTime);
    XFlush(X11Shared->Connection);
    if (X11_IsWindow(old))
        old->Proc(old, NW_WM_CAPTURECHANGED, 0, 0);
    return 1;
}

static int X11_SetCapture(NativeWindow *window) {
    if (!X11_IsWindow(window))
        return 0;
    if (X11CaptureWindow != NULL && X11CaptureWindow != window)
        X11_ReleaseCapture();
    // The grab below reports pointer events relative to this window wherever the pointer is, also
    // over our other windows.
    X11CaptureWindow = window;
    // A window that is not viewable cannot grab; capture stays recorded.
    XGrabPointer(X11Shared->Connection, window->Xid, False,
                 ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, None, None, CurrentTime);
    XFlush(X11Shared->Connection);
    return 1;
}

static NativeWindow *X11_GetCapture(void) {
    return X11CaptureWindow;
}

// Requests the keyboard focus. The procedure learns of it later, when the FocusIn event becomes
// WM_ACTIVATE and WM_SETFOCUS.
static int X11_SetFocus(NativeWindow *window) {
    if (!X11_IsWindow(window) || !window->Visible)
        return 0;
    // Focusing a window that is not viewable is an X error. Visible alone does not prove it is, as
    // mapping may still be under way, so the server is asked.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(X11Shared->Connection, window->Xid, &attributes) ||
        attributes.map_state != IsViewable)
        return 0;
    XSetInputFocus(X11Shared->Connection, window->Xid, RevertToParent, CurrentTime);
    XFlush(X11Shared->Connection);
    return 1;
}

static int X11_TrackMouseLeave(NativeWindow *window) {
    if (!X11_IsWindow(window))
        return 0;
    window->TrackLeave = 1;
    return 1;
}

// The key state as of the message last taken from the queue, so a
// procedure that asks for Ctrl while handling "a" sees Ctrl as it was then.
static int X11_IsKeyDown(int32_t virtualKey) {
    if (virtualKey < 0 || virtualKey > 255)
        return 0;
    return X11KeyState[virtualKey] != 0;
}

// --- Events into messages -------------------------------------------------------------

static uintptr_t X11_MouseFlags(unsigned int state) {
    // X numbers the buttons left, middle, right, so Button2 is the middle one.
    uintptr_t flags = 0;
    if (state & Button1Mask)
        flags |= NW_MK_LBUTTON;
    if (state & Button2Mask)
        flags |= NW_MK_MBUTTON;
    if (state & Button3Mask)
        flags |= NW_MK_RBUTTON;
    if (state & ShiftMask)
        flags |= NW_MK_SHIFT;
    if (state & ControlMask)
        flags |= NW_MK_CONTROL;
    return flags;
}

// Turns one key event into WM_KEYDOWN or WM_KEYUP and, for a press that types something, a WM_CHAR
// after it. Both carry the same lParam. A key without a virtual key can still type a character.
static void X11_OnKey(NativeWindow *window, XKeyEvent *event) {
    int press = event->type == KeyPress;
    KeySym base = XLookupKeysym(event, 0);  // the key, not what it types
    int extended = 0;
    uint32_t virtualKey = X11Keys_ToVirtualKey(base, &extended);
    char typed[16];
    KeySym keysym = NoSymbol;
    int typedLength = press ? XLookupString(event, typed, sizeof(typed), &keysym, NULL) : 0;
    // X keycodes lie 8 above the keyboard's scan codes. Keycode 38 gives 30 (0x1E), so the press
    // has lParam 0x001E0001 and the release 0xC01E0001; the low word is a repeat count of 1.
    uint32_t scan = event->keycode >= 8 ? (event->keycode - 8) & 0xFFu : 0;
    intptr_t lParam = (intptr_t)(1u | (scan << 16) | (extended ? (uint32_t)NW_KF_EXTENDED : 0u));
    if (!press)
        lParam = (intptr_t)((uint32_t)lParam | 0xC0000000u);  // was down, going up
    else if (virtualKey != 0 && X11KeyState[virtualKey])
        lParam = (intptr_t)((uint32_t)lParam | 0x40000000u);  // a repeat
    if (virtualKey != 0)
        X11_Enqueue(window, press ? NW_WM_KEYDOWN : NW_WM_KEYUP, virtualKey, lParam,
                    (int32_t)virtualKey, press, event->x_root, event->y_root);
    if (!press)
        return;
    uint32_t character = 0;
    if (base == XK_Delete || base == XK_KP_Delete)
        character = 0;  // a navigation key: no DEL character, as elsewhere
    else if (typedLength == 1)
        character = (uint8_t)typed[0];  // Latin-1, control characters as with Ctrl
    else
        character = X11Keys_ToCharacter(keysym);
    if (character != 0)
        X11_Enqueue(window, NW_WM_CHAR, character, lParam, 0, 0, event->x_root, event->y_root);
}

// Button events become client-relative mouse messages, except for buttons 4 and 5, which are how X
// reports the wheel. Buttons above 5 are ignored.
static void X11_OnButton(NativeWindow *window, XButtonEvent *event) {
    int press = event->type == ButtonPress;
    uintptr_t flags = X11_MouseFlags(event->state);
    intptr_t at = NW_MAKELPARAM(event->x, event->y);
    uint32_t message = 0;
    int32_t key = 0;
    switch (event->button) {
        case Button1:
            message = press ? NW_WM_LBUTTONDOWN : NW_WM_LBUTTONUP;
            // X gives the button state from before the event. The pressed button is therefore
            // added by hand and the released one removed; a first left press arrives with no
            // button bit set.
            flags = press ? flags | NW_MK_LBUTTON : flags & ~(uintptr_t)NW_MK_LBUTTON;
            key = NW_VK_LBUTTON;
            break;
        case Button2:
            message = press ? NW_WM_MBUTTONDOWN : NW_WM_MBUTTONUP;
            flags = press ? flags | NW_MK_MBUTTON : flags & ~(uintptr_t)NW_MK_MBUTTON;
            key = NW_VK_MBUTTON;
            break;
        case Button3:
            message = press ? NW_WM_RBUTTONDOWN : NW_WM_RBUTTONUP;
            flags = press ? flags | NW_MK_RBUTTON : flags & ~(uintptr_t)NW_MK_RBUTTON;
            key = NW_VK_RBUTTON;
            break;
        case Button4:
        case Button5:
            // One notch each; the release carries nothing.
            if (press) {
                int32_t delta = event->button == Button4 ? NW_WHEEL_DELTA : -NW_WHEEL_DELTA;
                // Wheel messages differ from the other mouse messages: the position is in screen
                // coordinates, and wParam holds the flags in its low word and the signed delta in
                // its high word.
                X11_Enqueue(window, NW_WM_MOUSEWHEEL,
                            (uintptr_t)(uint32_t)NW_MAKELPARAM(flags, delta),
                            NW_MAKELPARAM(event->x_root, event->y_root), 0, 0, event->x_root,
                            event->y_root);
            }
            return;
        default:
            return;
    }
    // The button's virtual key travels along, so X11_IsKeyDown answers for mouse buttons as well.
    X11_Enqueue(window, message, flags, at, key, press, event->x_root, event->y_root);
}

// Routes one X event. Menus and tray icons have X windows of their own and get the first look.
// Most of the rest is queued or sets a flag, but ConfigureNotify and DestroyNotify can run the
// window procedure right here.
static void X11_OnEvent(XEvent *event) {
    X11Display *display = X11Shared;
    if (X11Menu_HandleEvent(display, event) || X11Tray_HandleEvent(display, event))
        return;
    NativeWindow *window = X11_FindWindow(event->xany.window);
    if (window == NULL)
        return;
    switch (event->type) {
        case KeyPress:
        case KeyRelease:
            X11_OnKey(window, &event->xkey);
            break;
        case ButtonPress:
        case ButtonRelease:
            X11_OnButton(window, &event->xbutton);
            break;
        case MotionNotify:
            X11_Enqueue(window, NW_WM_MOUSEMOVE, X11_MouseFlags(event->xmotion.state),
                        NW_MAKELPARAM(event->xmotion.x, event->xmotion.y), 0, 0,
                        event->xmotion.x_root, event->xmotion.y_root);
            break;
        case LeaveNotify:
            // Crossing events caused by a pointer grab starting or ending are skipped, as the
            // pointer did not really leave.
            if (window->TrackLeave && event->xcrossing.mode == NotifyNormal) {
                window->TrackLeave = 0;
                X11_Enqueue(window, NW_WM_MOUSELEAVE, 0, 0, 0, 0, event->xcrossing.x_root,
                            event->xcrossing.y_root);
            }
            break;
        case FocusIn:
        case FocusOut: {
            // Leaves out focus changes that only come from a keyboard grab, from a move to a child
            // window or from the pointer's position. Otherwise the window would seem to lose and
            // regain activation.
            if (event->xfocus.mode == NotifyGrab || event->xfocus.mode == NotifyUngrab ||
                event->xfocus.detail == NotifyInferior || event->xfocus.detail == NotifyPointer)
                break;
            int in = event->type == FocusIn;
            X11_Enqueue(window, NW_WM_ACTIVATE, in ? NW_WA_ACTIVE : NW_WA_INACTIVE, 0, 0, 0, 0, 0);
            X11_Enqueue(window, in ? NW_WM_SETFOCUS : NW_WM_KILLFOCUS, 0, 0, 0, 0, 0, 0);
            break;
        }
        case Expose:
            // The server sends one event per exposed rectangle and counts down; acting on the last
            // one draws the window once.
            if (event->xexpose.count == 0) {
                if (window->Argb && window->Frame != NULL)
                    X11_PutPixels(window, window->Frame, window->FrameWidth, window->FrameHeight,
                                  window->FrameWidth * 4);
                else
                    window->NeedsPaint = 1;
            }
            break;
        case ConfigureNotify:
            X11_OnConfigure(window, &event->xconfigure);
            break;
        case MapNotify:
            if (window->Minimized) {
                window->Minimized = 0;  // the window manager restored it
                window->Visible = 1;
            }
            break;
        case UnmapNotify:
            // Only the window manager unmaps a visible window of ours, or
            // the server on the way to destroying it (then undone below).
            window->MinimizedBeforeUnmap = window->Minimized;
            // A window still marked visible was unmapped from outside and is treated as minimized.
            // Our own hiding cleared Visible beforehand, and our own minimizing already set
            // Minimized.
            if (window->Visible && !window->Minimized)
                window->Minimized = 1;
            break;
        case ClientMessage:
            if (event->xclient.message_type == display->Atoms[X11_ATOM_WM_PROTOCOLS] &&
                (Atom)event->xclient.data.l[0] == display->Atoms[X11_ATOM_WM_DELETE_WINDOW])
                X11_Enqueue(window, NW_WM_CLOSE, 0, 0, 0, 0, 0, 0);
            break;
        case DestroyNotify:
            // Someone else destroyed our window (a destroy is the harshest
            // close): the window lives on in a new X window, and its
            // procedure is asked to close as for the close button.
            if (event->xdestroywindow.window == window->Xid) {
                // Without this the unmap that came before the destruction would leave the window
                // marked as minimized, and X11_ReplaceXWindow would not map the new one.
                window->Minimized = window->MinimizedBeforeUnmap;
                X11_ReplaceXWindow(window, 0);
                X11_Enqueue(window, NW_WM_CLOSE, 0, 0, 0, 0, 0, 0);
            }
            break;
        default:
            break;
    }
}

// --- Backend: messages ------------------------------------------------------------------

static int X11_Post(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (window != NULL && !X11_IsWindow(window))
        return 0;
    // A quit for no particular window sets the flag like X11_PostQuit; one addressed to a window
    // is queued like any other message.
    if (message == NW_WM_QUIT && window == NULL) {
        X11QuitPosted = 1;
        return 1;
    }
    return X11_Enqueue(window, message, wParam, lParam, 0, 0, 0, 0);
}

// Calls the procedure directly and returns its answer, ahead of whatever is queued. Key state does
// not change.
static intptr_t X11_Send(NativeWindow *window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam) {
    if (!X11_IsWindow(window))
        return 0;
    return window->Proc(window, message, wParam, lParam);
}

// The exit code is dropped; the quit message X11_Get builds has only zeros beside its number.
static int X11_PostQuit(int32_t code) {
    (void)code;
    X11QuitPosted = 1;
    return 1;
}

// The earliest due timer (0 when none).
static uint64_t X11_NextTimer(NativeWindow **window, int32_t *slot) {
    // Looks through all timers of all windows. With equal due times the first one found wins. The
    // outputs are written only when a timer exists, so they may be read only if the result is not
    // 0.
    uint64_t due = 0;
    for (NativeWindow *at = X11Windows; at != NULL; at = at->Next)
        for (int32_t i = 0; i < X11_MAX_TIMERS; i++)
            if (at->Timers[i].Due != 0 && (due == 0 || at->Timers[i].Due < due)) {
                due = at->Timers[i].Due;
                *window = at;
                *slot = i;
            }
    return due;
}

// Applies the key change of a message as it is handed out. Messages without a key carry 0 and
// change nothing.
static void X11_KeyTaken(const X11Queued *item) {
    if (item->KeyVirtual <= 0 || item->KeyVirtual > 255)
        return;
    X11KeyState[item->KeyVirtual] = item->KeyDown ? 1 : 0;
}

// Reads all events that have arrived, without waiting. Procedures may run inside, so windows can
// come and go during this call.
static void X11_Drain(void) {
    Display *dpy = X11Shared->Connection;
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        X11_OnEvent(&event);
    }
}

// Fetches the next message: 1 with a message, -1 for quit, 0 on timeout or failure. A negative
// timeout waits without limit, and 0 only looks. Each round tries quit, queue, due timers and
// paints in that order, then sleeps until the connection has data, a timer falls due or the time
// is up.
static int X11_Get(NativeMessage *message, int32_t timeoutMs) {
    if (X11Shared == NULL || message == NULL)
        return 0;
    uint64_t start = Time_GetTickCount();
    for (;;) {
        X11_Drain();
        if (X11QuitPosted) {
            X11QuitPosted = 0;
            memset(message, 0, sizeof(*message));
            message->Message = NW_WM_QUIT;
            return -1;
        }
        if (X11QueueCount > 0) {
            X11Queued item = X11Queue[X11QueueHead];
            X11QueueHead = (X11QueueHead + 1) % X11QueueCapacity;
            X11QueueCount--;
            // Before the message is returned and before WM_SETCURSOR below, so both see the key
            // state that belongs to it.
            X11_KeyTaken(&item);
            *message = item.Message;
            uint32_t m = message->Message;
            // Mouse messages are preceded by a direct WM_SETCURSOR, so the procedure can pick the
            // cursor. It may destroy the window in there; X11_Dispatch checks the window again.
            if (X11_IsWindow(message->Window) &&
                ((m >= NW_WM_MOUSEMOVE && m <= NW_WM_MBUTTONUP) || m == NW_WM_LBUTTONDBLCLK))
                message->Window->Proc(message->Window, NW_WM_SETCURSOR, (uintptr_t)message->Window,
                                      NW_MAKELPARAM(NW_HTCLIENT, m));
            return 1;
        }
        uint64_t now = Time_GetTickCount();
        NativeWindow *timerWindow = NULL;
        int32_t slot = 0;
        uint64_t due = X11_NextTimer(&timerWindow, &slot);
        if (due != 0 && due <= now) {
            X11Timer *timer = &timerWindow->Timers[slot];
            // Counted from now and not from the missed time, so delays do not pile up: a 100 ms
            // timer due at 1000 but taken at 1350 gives one message and is next due at 1450.
            timer->Due = now + timer->Interval;
            memset(message, 0, sizeof(*message));
            message->Window = timerWindow;
            message->Message = NW_WM_TIMER;
            message->WParam = timer->Id;
            message->Time = (uint32_t)now;
            return 1;
        }
        for (NativeWindow *window = X11Windows; window != NULL; window = window->Next)
            if (window->NeedsPaint && window->Visible) {
                // Cleared before the message goes out, so an invalidation made while painting asks
                // for another paint.
                window->NeedsPaint = 0;
                memset(message, 0, sizeof(*message));
                message->Window = window;
                message->Message = NW_WM_PAINT;
                message->Time = (uint32_t)now;
                return 1;
            }
        int64_t wait = -1;
        if (timeoutMs >= 0) {
            // Measured from the start of the call, since several rounds may pass: with a timeout
            // of 500 after 120 ms, 380 are left.
            int64_t left = (int64_t)timeoutMs - (int64_t)(now - start);
            if (left <= 0)
                return 0;
            wait = left;
        }
        // A nearer timer shortens the sleep: with 380 ms left and a timer due in 50, the wait is
        // 50.
        if (due != 0 && (wait < 0 || (int64_t)(due - now) < wait))
            wait = (int64_t)(due - now);
        // Requests still in Xlib's buffer must go out before sleeping, or the server could not
        // answer them and the wait might not end.
        XFlush(X11Shared->Connection);
        struct pollfd fd = {ConnectionNumber(X11Shared->Connection), POLLIN, 0};
        // The wait is capped at what poll's int can hold. A wakeup, a poll timeout and an
        // interrupting signal all lead back to the top, where the next round decides what
        // happened; only a real error ends the call.
        if (poll(&fd, 1, wait > 0x7FFFFFFF ? 0x7FFFFFFF : (int)wait) < 0 && errno != EINTR)
            return 0;
    }
}

// Hands a message from X11_Get to its window's procedure. Messages without a window, or whose
// window has gone since, are dropped with 0.
static intptr_t X11_Dispatch(const NativeMessage *message) {
    if (message == NULL || !X11_IsWindow(message->Window))
        return 0;
    return message->Window->Proc(message->Window, message->Message, message->WParam,
                                 message->LParam);
}

// Default handling for what a procedure does not treat itself. Closing destroys the window here,
// so a procedure that wants to keep it must handle WM_CLOSE without passing it on.
static intptr_t X11_DefProc(NativeWindow *window, uint32_t message, uintptr_t wParam,
                            intptr_t lParam) {
    if (!X11_IsWindow(window))
        return 0;
    switch (message) {
        case NW_WM_CLOSE:
            X11_Destroy(window);
            return 0;
        case NW_WM_SYSCOMMAND:
            // The low four bits are not part of the command: 0xF023 is treated as 0xF020.
            switch (wParam & 0xFFF0u) {
                case NW_SC_MINIMIZE:
                    X11_Show(window, NW_SW_MINIMIZE);
                    break;
                case NW_SC_RESTORE:
                    X11_Show(window, NW_SW_RESTORE);
                    break;
                case NW_SC_CLOSE:
                    // Posted and not sent, so the close arrives as its own message after this one
                    // is finished.
                    X11_Post(window, NW_WM_CLOSE, 0, 0);
                    break;
                default:
                    break;
            }
            return 0;
        case NW_WM_SETCURSOR:
            if (NW_LOWORD(lParam) == NW_HTCLIENT) {
                // A procedure with its own cursor has to answer WM_SETCURSOR itself, otherwise
                // each mouse message puts the arrow back.
                X11_SetCursor(window, NW_CURSOR_ARROW);
                return 1;
            }
            return 0;
        default:
            return 0;
    }
}

// Starts a timer, or restarts the one that has this id with the new interval. Ids are per window.
// Returns 0 when all slots are taken.
static int X11_SetTimer(NativeWindow *window, uintptr_t id, uint32_t milliseconds) {
    if (!X11_IsWindow(window))
        return 0;
    X11Timer *free = NULL;
    for (int32_t i = 0; i < X11_MAX_TIMERS; i++) {
        X11Timer *timer = &window->Timers[i];
        // A running timer with the same id takes precedence over a free slot found earlier, so an
        // id never runs twice.
        if (timer->Due != 0 && timer->Id == id) {
            free = timer;
            break;
        }
        if (timer->Due == 0 && free == NULL)
            free = timer;
    }
    if (free == NULL)
        return 0;
    free->Id = id;
    // An interval of 0 becomes 1 ms; with 0 the timer would be due on every look and X11_Get would
    // return nothing but its messages once the queue is empty.
    free->Interval = milliseconds > 0 ? milliseconds : 1;
    free->Due = Time_GetTickCount() + free->Interval;
    return 1;
}

// Marks the slot free. No purge is needed because timer messages are never queued. Returns 0 when
// the id is not running.
static int X11_KillTimer(NativeWindow *window, uintptr_t id) {
    if (!X11_IsWindow(window))
        return 0;
    for (int32_t i = 0; i < X11_MAX_TIMERS; i++)
        if (window->Timers[i].Due != 0 && window->Timers[i].Id == id) {
            window->Timers[i].Due = 0;
            return 1;
        }
    return 0;
}

// --- Desktop -------------------------------------------------------------------------------

static int X11_GetDpi(NativeWindow *window, uint32_t *dpiX, uint32_t *dpiY) {
    (void)window;
    // One value for all windows and both axes, read when the connection was opened.
    if (X11Shared == NULL)
        return 0;
    *dpiX = *dpiY = (uint32_t)X11Shared->Dpi;
    return 1;
}

// Opens the connection if there is none, so the size can be asked for before the first window
// exists.
static int X11_GetScreenSize(int32_t *width, int32_t *height) {
    if (X11Shared == NULL && !X11_Init())
        return 0;
    *width = DisplayWidth(X11Shared->Connection, X11Shared->Screen);
    *height = DisplayHeight(X11Shared->Connection, X11Shared->Screen);
    return 1;
}

static int X11_GetWorkArea(NativeRect *rect) {
    int32_t width, height;
    if (!X11_GetScreenSize(&width, &height))
        return 0;
    // The whole screen counts as the work area; panels are not subtracted.
    rect->Left = rect->Top = 0;
    rect->Right = width;
    rect->Bottom = height;
    return 1;
}

// --- Notification area ---------------------------------------------------------------------

static void X11_OnTrayClick(void *context, uint32_t mouseMessage) {
    // The context is the window given to X11Tray_Add. The click is queued with the icon's id as
    // wParam and the mouse message as lParam.
    NativeWindow *window = (NativeWindow *)context;
    if (X11_IsWindow(window) && window->TrayMessage != 0)
        X11_Enqueue(window, window->TrayMessage, window->TrayId, (intptr_t)mouseMessage, 0, 0, 0,
                    0);
}

// The application's own icon where a window has none: a blue disc with a
// white ring, premultiplied.
#define X11_APPICON_SIDE 16
static void X11_DrawApplicationIcon(uint32_t *pixels) {
    for (int32_t y = 0; y < X11_APPICON_SIDE; y++)
        for (int32_t x = 0; x < X11_APPICON_SIDE; x++) {
            // Works in half pixels, because the centre of 16 pixels lies between pixels 7 and 8:
            // dx runs over the odd numbers from -15 to 15.
            int32_t dx = 2 * x - (X11_APPICON_SIDE - 1), dy = 2 * y - (X11_APPICON_SIDE - 1);
            int32_t d2 = dx * dx + dy * dy;  // (2r)^2
            uint32_t pixel = 0;
            // The disc's radius is 7.5 pixels and the ring starts at 5.5. In row 7, x = 0 gives
            // 225 + 1 = 226 and stays clear, x = 2 gives 122 and is white, x = 3 gives 82 and is
            // blue.
            if (d2 <= 15 * 15)
                pixel = d2 >= 11 * 11 ? 0xFFFFFFFFu : 0xFF2060C0u;
            pixels[y * X11_APPICON_SIDE + x] = pixel;
        }
}

// The icon shown: the one given, else the window's small, else its big one.
static const NativeIcon *X11_TrayImage(NativeWindow *window, const NativeIcon *icon) {
    // May return NULL, when neither the caller nor the window has an icon; X11_TrayIcon then draws
    // one.
    if (icon != NULL && icon->Pixels != NULL)
        return icon;
    return window->Icons[NW_ICON_SMALL] != NULL ? window->Icons[NW_ICON_SMALL]
                                                : window->Icons[NW_ICON_BIG];
}

// Adds, changes or removes the window's single tray icon. The id is only stored for the click
// messages and is not compared when changing or removing. Returns 0 when adding a second icon, or
// when changing or removing one that does not exist.
static int X11_TrayIcon(NativeWindow *window, uint32_t operation, uint32_t id,
                        uint32_t callbackMessage, const NativeIcon *icon, const char *tip) {
    if (!X11_IsWindow(window))
        return 0;
    if (operation == NW_TRAY_DELETE) {
        if (window->Tray == NULL)
            return 0;
        return X11Tray_Remove(&window->Tray);
    }
    const NativeIcon *image = X11_TrayImage(window, icon);
    if (operation == NW_TRAY_ADD) {
        if (window->Tray != NULL)
            return 0;  // one icon per window
        window->TrayId = id;
        window->TrayMessage = callbackMessage;
        uint32_t standIn[X11_APPICON_SIDE * X11_APPICON_SIDE];
        int added;
        if (image != NULL) {
            added = X11Tray_Add(X11Shared, (const uint32_t *)image->Pixels, image->Width,
                                image->Height, X11_OnTrayClick, window, &window->Tray);
        } else {
            X11_DrawApplicationIcon(standIn);
            added = X11Tray_Add(X11Shared, standIn, X11_APPICON_SIDE, X11_APPICON_SIDE,
                                X11_OnTrayClick, window, &window->Tray);
        }
        if (added && tip != NULL)
            X11Tray_SetTip(window->Tray, tip);
        return added;
    }
    if (operation != NW_TRAY_MODIFY || window->Tray == NULL)
        return 0;
    // When changing, 0, NULL or an icon without pixels means to leave that part as it is.
    if (callbackMessage != 0)
        window->TrayMessage = callbackMessage;
    if (tip != NULL)
        X11Tray_SetTip(window->Tray, tip);
    if (icon != NULL && icon->Pixels != NULL)
        return X11Tray_SetImage(window->Tray, (const uint32_t *)icon->Pixels, icon->Width,
                                icon->Height);
    return 1;
}

// Needs a tray icon to belong to; the display itself is left to Platform_ShowTrayBalloon.
static int X11_TrayBalloon(NativeWindow *window, uint32_t id, int32_t kind, const char *caption,
                           const char *message) {
    if (!X11_IsWindow(window) || window->Tray == NULL)
        return 0;
    return Platform_ShowTrayBalloon(window, id, NULL, kind, caption, message);
}

// Turns a menu choice into a queued WM_COMMAND, so the procedure handles it from the message loop
// and not from inside the menu code. Only the low 16 bits of the id are passed on: 0x10005 arrives
// as 5.
static void X11_OnMenuChoice(void *context, uint32_t id) {
    NativeWindow *window = (NativeWindow *)context;
    if (X11_IsWindow(window))
        X11_Enqueue(window, NW_WM_COMMAND, id & 0xFFFFu, 0, 0, 0, 0, 0);
}

// Opens a menu for the window. The choice comes back through X11_OnMenuChoice and not as the
// result, which is only that of opening.
static int X11_TrackMenu(NativeWindow *window, const NativeMenu *menu, int32_t x, int32_t y) {
    if (!X11_IsWindow(window))
        return 0;
    return X11Menu_Open(X11Shared, menu, x, y, X11_OnMenuChoice, window);
}

// No taskbar or power events of our own on X11.

static int X11_TaskbarProgress(NativeWindow *window, int32_t state, int32_t value) {
    (void)window;
    (void)state;
    (void)value;
    // The 0 tells the caller that nothing was shown.
    return 0;
}

static int X11_TaskbarOverlay(NativeWindow *window, const NativeIcon *icon) {
    (void)window;
    (void)icon;
    return 0;
}

// The functions are listed by position, so their order must match the members of
// NativeWindowBackend; the names at the right are there to check that. This table is how code
// outside reaches the static functions above.
const NativeWindowBackend NativeWindowX11Backend = {
    "x11",
    X11_Init,             // Init
    X11_Shutdown,         // Shutdown
    X11_Create,           // Create
    X11_Destroy,          // Destroy
    X11_IsWindow,         // IsWindow
    X11_GetUserData,      // GetUserData
    X11_SetProperty,      // SetProperty
    X11_GetProperty,      // GetProperty
    X11_GetStyle,         // GetStyle
    X11_SetStyle,         // SetStyle
    X11_AdjustRect,       // AdjustRect: the frame is the window manager's
    X11_Show,             // Show
    X11_IsVisible,        // IsVisible
    X11_IsMinimized,      // IsMinimized
    X11_SetPos,           // SetPos
    X11_GetWindowRect,    // GetWindowRect
    X11_GetClientRect,    // GetClientRect
    X11_ClientToScreen,   // ClientToScreen
    X11_ScreenToClient,   // ScreenToClient
    X11_SetTitle,         // SetTitle
    X11_GetTitle,         // GetTitle
    X11_SetIcon,          // SetIcon
    X11_Present,          // Present
    X11_Invalidate,       // Invalidate
    X11_SetCursor,        // SetCursor
    X11_GetCursor,        // GetCursor
    X11_GetCursorPos,     // GetCursorPos
    X11_SetCursorPos,     // SetCursorPos
    X11_SetCapture,       // SetCapture
    X11_ReleaseCapture,   // ReleaseCapture
    X11_GetCapture,       // GetCapture
    X11_SetFocus,         // SetFocus
    X11_TrackMouseLeave,  // TrackMouseLeave
    X11_IsKeyDown,        // IsKeyDown
    X11_Post,             // Post
    X11_Send,             // Send
    X11_Get,              // Get
    X11_Dispatch,         // Dispatch
    X11_PostQuit,         // PostQuit
    X11_DefProc,          // DefProc
    X11_SetTimer,         // SetTimer
    X11_KillTimer,        // KillTimer
    X11_GetDpi,           // GetDpi
    X11_GetScreenSize,    // GetScreenSize
    X11_GetWorkArea,      // GetWorkArea
    X11_TrayIcon,         // TrayIcon
    X11_TrayBalloon,      // TrayBalloon
    X11_TrackMenu,        // TrackMenu
    X11_TaskbarProgress,  // TaskbarProgress: none
    X11_TaskbarOverlay,   // TaskbarOverlay: none
};
