// tray-x11.cpp - notification-area icons on the freedesktop system tray:
// the tray owns the selection _NET_SYSTEM_TRAY_S<screen>; an icon is a small
// window of ours that the tray embeds (XEmbed) after a
// SYSTEM_TRAY_REQUEST_DOCK message. We draw the icon at whatever size the
// tray gives the window and turn presses on it into mouse messages.
#include <X11/Xatom.h>
#include <string.h>

#include "core/core.h"
#include "core/system.h"
#include "linux/x11-linux.h"

// Shows icons in the X11 system tray and reports mouse buttons on them to a callback. Adding an
// icon copies its pixels, creates a window in a visual the tray accepts, asks the tray to dock it
// and links it into the display's icon list. Nothing is drawn at that point: the event handler
// finds the icon by its window and draws once the window is mapped, exposed or resized. Changing
// the image replaces the copy and redraws. The list and the icons are used without a lock here, so
// calls for one display must not overlap.
#define TRAY_REQUEST_DOCK 0
#define TRAY_XEMBED_MAPPED 1
#define TRAY_DOUBLECLICK_MS 500u
#define TRAY_DOUBLECLICK_SLOP 4
#define TRAY_DEFAULT_SIDE 22
// Bounds both the icon and the window side, so byte counts fit int32_t: 4096 * 4096 * 4 is
// 67108864.
#define TRAY_MAX_SIDE 4096

// One docked icon, linked into its display's TrayIcons list from X11Tray_Add until X11Tray_Remove.
struct X11TrayIcon {
    X11TrayIcon *Next;
    X11Display *Owner;
    Window Xid;
    Visual *IconVisual;
    int Depth;
    Colormap IconColormap;
    // Our own copy. Width and Height must change together with it, because the block is freed by
    // Width * Height * 4.
    uint32_t *Pixels;  // premultiplied ARGB, Width x Height
    int32_t Width, Height;
    // Window size as last reported by ConfigureNotify; the tray decides it, independently of the
    // picture's size.
    int32_t WindowWidth, WindowHeight;
    X11TrayClick Click;
    void *Context;
    Time LastLeftPress;  // 0: none yet
    int LastLeftX, LastLeftY;
    int DoubleClicked;  // the last left press was a double click
};

// Checks and allocates before touching the old picture, so a failed call leaves the icon as it
// was. The caller keeps ownership of pixels.
static int Tray_CopyPixels(X11TrayIcon *icon, const uint32_t *pixels, int32_t width,
                           int32_t height) {
    if (pixels == NULL || width < 1 || height < 1 || width > TRAY_MAX_SIDE ||
        height > TRAY_MAX_SIDE)
        return 0;
    int32_t bytes = width * height * 4;
    uint32_t *copy = (uint32_t *)MEMORY_ALLOC(bytes, MEMORY_HEAP);
    if (copy == NULL)
        return 0;
    memcpy(copy, pixels, (size_t)bytes);
    if (icon->Pixels != NULL)
        MEMORY_FREE(icon->Pixels, icon->Width * icon->Height * 4, MEMORY_HEAP);
    icon->Pixels = copy;
    icon->Width = width;
    icon->Height = height;
    return 1;
}

// The tray's preferred visual (_NET_SYSTEM_TRAY_VISUAL): a depth-32 one lets
// the icon be translucent over the tray; otherwise the default visual.
static void Tray_ChooseVisual(X11Display *display, Window owner, X11TrayIcon *icon) {
    // Defaults are set first, so each early return below leaves a matching visual and depth.
    icon->IconVisual = display->DefaultVisual;
    icon->Depth = display->Depth;
    icon->IconColormap = None;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = NULL;
    if (XGetWindowProperty(display->Connection, owner,
                           display->Atoms[X11_ATOM_NET_SYSTEM_TRAY_VISUAL], 0, 1, False,
                           XA_VISUALID, &type, &format, &count, &after, &data) != Success)
        return;
    // Xlib hands format-32 items back as an array of long, even where long has 64 bits, hence the
    // cast. An absent or oddly shaped property gives 0, which keeps the default.
    VisualID id = (data != NULL && count == 1 && format == 32) ? (VisualID)((long *)data)[0] : 0;
    if (data != NULL)
        XFree(data);
    // Only the one ARGB visual the display already holds is supported; if the tray names another,
    // the icon stays on the default visual.
    if (id == 0 || display->ArgbVisual == NULL || XVisualIDFromVisual(display->ArgbVisual) != id)
        return;
    icon->IconVisual = display->ArgbVisual;
    icon->Depth = 32;
    icon->IconColormap = display->ArgbColormap;
}

// Area-averaged scaling of the premultiplied icon into a side x side square
// (aspect kept, centred, transparent around).
static void Tray_Scale(const X11TrayIcon *icon, uint32_t *out, int32_t outWidth,
                       int32_t outHeight) {
    memset(out, 0, (size_t)outWidth * (size_t)outHeight * 4);
    // The side that limits the fit keeps its full length and the other shrinks. A 32x16 icon in a
    // 22x22 window compares 704 with 352, so the height becomes 16 * 22 / 32 = 11 and top is 5.
    int64_t scaledWidth = outWidth, scaledHeight = outHeight;
    if ((int64_t)icon->Width * outHeight > (int64_t)icon->Height * outWidth)
        scaledHeight = (int64_t)icon->Height * outWidth / icon->Width;
    else
        scaledWidth = (int64_t)icon->Width * outHeight / icon->Height;
    // Division can round a very thin side to 0: a 4096x1 icon in 22x22 gives a height of 0. At
    // least one row or column is kept.
    if (scaledWidth < 1)
        scaledWidth = 1;
    if (scaledHeight < 1)
        scaledHeight = 1;
    int64_t left = (outWidth - scaledWidth) / 2, top = (outHeight - scaledHeight) / 2;
    for (int64_t y = 0; y < scaledHeight; y++) {
        // Source rows y0 to y1 - 1 feed this output row. Going from 32 to 22, row 2 covers source
        // rows 2 and 3. When enlarging, the range can be empty (16 to 22, row 0 gives 0 to 0), so
        // it is widened to one row, which still lies inside the icon.
        int64_t y0 = y * icon->Height / scaledHeight;
        int64_t y1 = (y + 1) * icon->Height / scaledHeight;
        if (y1 <= y0)
            y1 = y0 + 1;
        for (int64_t x = 0; x < scaledWidth; x++) {
            int64_t x0 = x * icon->Width / scaledWidth;
            int64_t x1 = (x + 1) * icon->Width / scaledWidth;
            if (x1 <= x0)
                x1 = x0 + 1;
            // Channels can be averaged separately because the pixels are premultiplied:
            // transparent ones add no colour to the edges.
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int64_t sy = y0; sy < y1; sy++)
                for (int64_t sx = x0; sx < x1; sx++) {
                    uint32_t p = icon->Pixels[sy * icon->Width + sx];
                    for (int c = 0; c < 4; c++) sum[c] += (p >> (8 * c)) & 0xFFu;
                }
            uint64_t n = (uint64_t)((y1 - y0) * (x1 - x0));
            uint32_t pixel = 0;
            // Adding n / 2 rounds to the nearest value instead of down; n is at least 1 after the
            // widening above.
            for (int c = 0; c < 4; c++) pixel |= (uint32_t)((sum[c] + n / 2) / n) << (8 * c);
            out[(top + y) * outWidth + left + x] = pixel;
        }
    }
}

static void Tray_Draw(X11TrayIcon *icon) {
    Display *dpy = icon->Owner->Connection;
    int32_t width = icon->WindowWidth, height = icon->WindowHeight;
    if (icon->Pixels == NULL || width < 1 || height < 1 || width > TRAY_MAX_SIDE ||
        height > TRAY_MAX_SIDE)
        return;
    XWindowAttributes attributes;
    // Drawing into a window that is not viewable is lost, and XGetImage below would raise a
    // BadMatch error on it.
    if (!XGetWindowAttributes(dpy, icon->Xid, &attributes) || attributes.map_state != IsViewable)
        return;  // drawn at its next Expose
    uint32_t *scaled = (uint32_t *)MEMORY_ALLOC(width * height * 4, MEMORY_HEAP);
    if (scaled == NULL)
        return;
    Tray_Scale(icon, scaled, width, height);
    if (icon->Depth != 32) {
        // Opaque window: blend over the tray's own background, which the
        // parent-relative background shows after a clear.
        XClearWindow(dpy, icon->Xid);
        // Read back only after the clear, otherwise the previous icon would be blended in again.
        // If no image comes back, black is used as the background.
        XImage *under =
            XGetImage(dpy, icon->Xid, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = 0; x < width; x++) {
                uint32_t s = scaled[y * width + x];
                uint32_t d = under != NULL ? (uint32_t)XGetPixel(under, x, y) : 0;
                // The source is already multiplied by its alpha, so only the background is
                // weighted. With alpha 128, source 100 and background 200: inverse is 127, (200 *
                // 127 + 127) / 255 is 100, and the result is 200.
                uint32_t inverse = 255u - (s >> 24), pixel = 0xFF000000u;
                for (int c = 0; c < 3; c++) {
                    uint32_t sc = (s >> (8 * c)) & 0xFFu, dc = (d >> (8 * c)) & 0xFFu;
                    // The sum passes 255 only when a colour exceeds its alpha, which premultiplied
                    // data should not contain; the clamp below keeps such a value from spilling
                    // into the next channel.
                    uint32_t value = sc + (dc * inverse + 127u) / 255u;
                    pixel |= (value > 255u ? 255u : value) << (8 * c);
                }
                scaled[y * width + x] = pixel;
            }
        if (under != NULL)
            XDestroyImage(under);
    }
    // The image borrows scaled without copying it, so the buffer must live until XPutImage has
    // run.
    XImage *image = XCreateImage(dpy, icon->IconVisual, (unsigned)icon->Depth, ZPixmap, 0,
                                 (char *)scaled, (unsigned)width, (unsigned)height, 32, 0);
    if (image != NULL) {
        GC gc = XCreateGC(dpy, icon->Xid, 0, NULL);
        XPutImage(dpy, icon->Xid, gc, image, 0, 0, 0, 0, (unsigned)width, (unsigned)height);
        XFreeGC(dpy, gc);
        // XDestroyImage would release data with the C library's free, but this block came from
        // MEMORY_ALLOC and has to go back through MEMORY_FREE with its size.
        image->data = NULL;  // ours, freed below
        XDestroyImage(image);
    }
    MEMORY_FREE(scaled, width * height * 4, MEMORY_HEAP);
    XFlush(dpy);
}

// Returns 1 once the dock request is sent, without waiting for the tray to embed the window. On
// failure *out is NULL.
int X11Tray_Add(X11Display *display, const uint32_t *pixels, int32_t width, int32_t height,
                X11TrayClick click, void *context, X11TrayIcon **out) {
    if (out == NULL)
        return 0;
    *out = NULL;
    Display *dpy = display->Connection;
    Window owner = XGetSelectionOwner(dpy, display->TraySelection);
    if (owner == None) {
        // Logged once per display, while each refused call still sets the last error.
        if (!display->TrayMissingLogged)
            Debug_Printf(
                "No system tray on the display: notification-area icons are not "
                "supported\n");
        display->TrayMissingLogged = 1;
        Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
        return 0;
    }
    X11TrayIcon *icon = (X11TrayIcon *)MEMORY_ALLOC(sizeof(X11TrayIcon), MEMORY_HEAP);
    if (icon == NULL)
        return 0;
    icon->Owner = display;
    icon->Click = click;
    icon->Context = context;
    if (!Tray_CopyPixels(icon, pixels, width, height)) {
        MEMORY_FREE(icon, sizeof(X11TrayIcon), MEMORY_HEAP);
        Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    Tray_ChooseVisual(display, owner, icon);

    XSetWindowAttributes set;
    memset(&set, 0, sizeof(set));
    // A window whose depth differs from its parent's needs its own border pixel and colormap, or X
    // refuses it with BadMatch. The zeroed structure supplies border pixel 0.
    unsigned long mask = CWEventMask | CWBorderPixel;
    set.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    if (icon->Depth == 32) {
        set.background_pixel = 0;  // transparent until drawn
        set.colormap = icon->IconColormap;
        mask |= CWBackPixel | CWColormap;
    } else {
        // ParentRelative lets the tray's background show through and needs the parent's depth, so
        // it serves only the default-visual case.
        set.background_pixmap = ParentRelative;
        mask |= CWBackPixmap;
    }
    // A starting size; the first ConfigureNotify with another size replaces it.
    icon->WindowWidth = icon->WindowHeight = TRAY_DEFAULT_SIDE;
    icon->Xid = XCreateWindow(dpy, display->Root, 0, 0, TRAY_DEFAULT_SIDE, TRAY_DEFAULT_SIDE, 0,
                              icon->Depth, InputOutput, icon->IconVisual, mask, &set);
    // Format-32 properties are passed as long. The mapped flag leaves mapping to the tray, which
    // is why the window is not mapped here, and the property must be in place before the dock
    // request goes out.
    long info[2] = {0, TRAY_XEMBED_MAPPED};  // XEmbed version 0, map me
    XChangeProperty(dpy, icon->Xid, display->Atoms[X11_ATOM_XEMBED_INFO],
                    display->Atoms[X11_ATOM_XEMBED_INFO], 32, PropModeReplace,
                    (unsigned char *)info, 2);
    // Embedders size the icon from the minimum it asks for.
    XSizeHints hints;
    memset(&hints, 0, sizeof(hints));
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = hints.base_width = hints.base_height = TRAY_DEFAULT_SIDE;
    XSetWMNormalHints(dpy, icon->Xid, &hints);

    // The dock message carries a timestamp, the opcode and the window to embed. With NoEventMask
    // it goes to the client that created the owner window, the tray itself.
    XEvent request;
    memset(&request, 0, sizeof(request));
    request.xclient.type = ClientMessage;
    request.xclient.window = owner;
    request.xclient.message_type = display->Atoms[X11_ATOM_NET_SYSTEM_TRAY_OPCODE];
    request.xclient.format = 32;
    request.xclient.data.l[0] = CurrentTime;
    request.xclient.data.l[1] = TRAY_REQUEST_DOCK;
    request.xclient.data.l[2] = (long)icon->Xid;
    XSendEvent(dpy, owner, False, NoEventMask, &request);
    // Sends the buffered requests now; otherwise they could wait until some later X call.
    XFlush(dpy);

    icon->Next = display->TrayIcons;
    display->TrayIcons = icon;
    *out = icon;
    return 1;
}

// On a refused picture the old one stays on screen. If the window is not viewable yet, the new
// pixels are kept and drawn at its next event.
int X11Tray_SetImage(X11TrayIcon *icon, const uint32_t *pixels, int32_t width, int32_t height) {
    if (icon == NULL || !Tray_CopyPixels(icon, pixels, width, height))
        return 0;
    Tray_Draw(icon);
    return 1;
}

// The tip is stored as the window's UTF-8 name. The length leaves out the terminating zero, and
// the caller's string is not needed after the call.
int X11Tray_SetTip(X11TrayIcon *icon, const char *tip) {
    if (icon == NULL || tip == NULL)
        return 0;
    X11Display *display = icon->Owner;
    XChangeProperty(display->Connection, icon->Xid, display->Atoms[X11_ATOM_NET_WM_NAME],
                    display->Atoms[X11_ATOM_UTF8_STRING], 8, PropModeReplace,
                    (const unsigned char *)tip, (int)strlen(tip));
    XFlush(display->Connection);
    return 1;
}

// Clears the caller's pointer, so calling again through the same variable returns 0.
int X11Tray_Remove(X11TrayIcon **icon) {
    if (icon == NULL || *icon == NULL)
        return 0;
    X11TrayIcon *gone = *icon;
    *icon = NULL;
    X11Display *display = gone->Owner;
    // Walking the links rather than the icons lets the head and later entries be unlinked the same
    // way.
    for (X11TrayIcon **at = &display->TrayIcons; *at != NULL; at = &(*at)->Next)
        if (*at == gone) {
            *at = gone->Next;
            break;
        }
    // The tray sees its client destroyed and drops the slot.
    XDestroyWindow(display->Connection, gone->Xid);
    XFlush(display->Connection);
    if (gone->Pixels != NULL)
        MEMORY_FREE(gone->Pixels, gone->Width * gone->Height * 4, MEMORY_HEAP);
    MEMORY_FREE(gone, sizeof(X11TrayIcon), MEMORY_HEAP);
    return 1;
}

Window X11Tray_GetWindow(const X11TrayIcon *icon) {
    return icon != NULL ? icon->Xid : None;
}

// Windows' icon callbacks: down, up, and a second left press within the
// double-click time and a few pixels arrives as a double click.
static uint32_t Tray_MouseMessage(X11TrayIcon *icon, const XButtonEvent *button) {
    int press = button->type == ButtonPress;
    switch (button->button) {
        case Button1:
            if (!press)
                return 0x202;
            // Both differences are tested on each axis, so up to 4 pixels either way count.
            // DoubleClicked keeps a third press from pairing with the second: left presses at
            // 1000, 1300, 1500 and 1700 ms on one spot give 0x201, 0x203, 0x201, 0x203.
            if (icon->LastLeftPress != 0 && !icon->DoubleClicked &&
                button->time - icon->LastLeftPress <= TRAY_DOUBLECLICK_MS &&
                button->x - icon->LastLeftX <= TRAY_DOUBLECLICK_SLOP &&
                icon->LastLeftX - button->x <= TRAY_DOUBLECLICK_SLOP &&
                button->y - icon->LastLeftY <= TRAY_DOUBLECLICK_SLOP &&
                icon->LastLeftY - button->y <= TRAY_DOUBLECLICK_SLOP) {
                icon->DoubleClicked = 1;
                icon->LastLeftPress = button->time;
                return 0x203;
            }
            icon->DoubleClicked = 0;
            // A press stamped 0 is stored as 1, since 0 means that no press was seen yet.
            icon->LastLeftPress = button->time != 0 ? button->time : 1;
            icon->LastLeftX = button->x;
            icon->LastLeftY = button->y;
            return 0x201;
        case Button2:
            return press ? 0x207 : 0x208;
        case Button3:
            return press ? 0x204 : 0x205;
        default:
            return 0;
    }
}

// Returns 1 for any event on an icon's window, even one it ignores, and 0 when the window is not
// an icon.
int X11Tray_HandleEvent(X11Display *display, XEvent *event) {
    X11TrayIcon *icon = display->TrayIcons;
    while (icon != NULL && icon->Xid != event->xany.window) icon = icon->Next;
    if (icon == NULL)
        return 0;
    switch (event->type) {
        case Expose:
            // Expose events come in a series, and count tells how many follow. As the whole icon
            // is redrawn, only the last one needs work.
            if (event->xexpose.count == 0)
                Tray_Draw(icon);
            break;
        case ConfigureNotify:
            // ConfigureNotify also reports moves; without a change of size no redraw is needed.
            if (event->xconfigure.width != icon->WindowWidth ||
                event->xconfigure.height != icon->WindowHeight) {
                icon->WindowWidth = event->xconfigure.width;
                icon->WindowHeight = event->xconfigure.height;
                Tray_Draw(icon);
            }
            break;
        case MapNotify:
            Tray_Draw(icon);
            break;
        case ButtonPress:
        case ButtonRelease: {
            uint32_t message = Tray_MouseMessage(icon, &event->xbutton);
            // The callback may remove this icon, so nothing after the call may read it.
            if (message != 0 && icon->Click != NULL)
                icon->Click(icon->Context, message);
            break;
        }
        default:
            break;
    }
    return 1;
}
