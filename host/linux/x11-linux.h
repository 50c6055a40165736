// x11-linux.h - what the X11 native windows and the notification-area icon
// share: one Xlib connection with its visuals and atoms, the keyboard
// mapping onto virtual keys, and the system-tray docking over XEmbed.
// Only files in host/linux include it. Threads: main thread only (the
// connection is not shared with other threads).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>

#include "platform/nativewindow.h"

// The atoms interned once per connection.
enum X11AtomIndex {
    X11_ATOM_WM_PROTOCOLS,
    X11_ATOM_WM_DELETE_WINDOW,
    X11_ATOM_MOTIF_WM_HINTS,
    X11_ATOM_NET_WM_NAME,
    X11_ATOM_UTF8_STRING,
    X11_ATOM_NET_WM_ICON,
    X11_ATOM_NET_WM_PID,
    X11_ATOM_NET_WM_WINDOW_TYPE,
    X11_ATOM_NET_WM_WINDOW_TYPE_UTILITY,
    X11_ATOM_NET_WM_WINDOW_TYPE_NORMAL,
    X11_ATOM_NET_WM_STATE,
    X11_ATOM_NET_WM_STATE_SKIP_TASKBAR,
    X11_ATOM_NET_WM_STATE_HIDDEN,
    X11_ATOM_NET_FRAME_EXTENTS,
    X11_ATOM_NET_ACTIVE_WINDOW,
    X11_ATOM_NET_SYSTEM_TRAY_OPCODE,
    X11_ATOM_NET_SYSTEM_TRAY_VISUAL,
    X11_ATOM_MANAGER,
    X11_ATOM_XEMBED,
    X11_ATOM_XEMBED_INFO,
    X11_ATOM_WM_CHANGE_STATE,
    X11_ATOM_COUNT
};

typedef struct X11TrayIcon X11TrayIcon;

typedef struct X11Display {
    Display *Connection;
    int Screen;
    Window Root;
    Visual *DefaultVisual;  // the screen's default (24-bit) visual
    int Depth;
    Colormap DefaultColormap;
    Visual *ArgbVisual;  // depth 32 TrueColor, NULL when the server has none
    Colormap ArgbColormap;
    Atom Atoms[X11_ATOM_COUNT];
    Atom TraySelection;  // _NET_SYSTEM_TRAY_S<screen>
    int32_t Dpi;         // Xft.dpi, else 96
    X11TrayIcon *TrayIcons;
    int TrayMissingLogged;
} X11Display;

// The process's connection, opened on first use. Without DISPLAY, or when
// the server does not answer, one log line and 0.
int X11Display_Get(X11Display **out);
// Closes the connection (every window and icon must be gone).
int X11Display_Close(void);
// Xft.dpi of the resource database as a whole number, else 96.
int32_t X11Display_ReadDpi(Display *display);

// A key event's virtual key (0 when the key has none) and whether it is an
// extended key (right Ctrl and Alt, the navigation block, keypad Enter and
// divide, the Windows and menu keys, Num Lock).
uint32_t X11Keys_ToVirtualKey(KeySym keysym, int *extended);
// The character a keysym types (Latin-1 and the Unicode keysyms), 0 when none.
uint32_t X11Keys_ToCharacter(KeySym keysym);

// Tray icons -------------------------------------------------------------------
// Called with the mouse message (0x201 left down, 0x202 left up, 0x203 left
// double click, 0x204 right down, 0x205 right up, 0x207 middle down, 0x208
// middle up) of a click on the icon.
typedef void (*X11TrayClick)(void *context, uint32_t mouseMessage);

// Docks an icon with the premultiplied ARGB pixels (width x height, top
// row first; copied) at the system tray of the screen. 0 when no tray owns
// the selection (last error NotSupported).
int X11Tray_Add(X11Display *display, const uint32_t *pixels, int32_t width, int32_t height,
                X11TrayClick click, void *context, X11TrayIcon **out);
// Replaces the icon's image; 1 when it was replaced.
int X11Tray_SetImage(X11TrayIcon *icon, const uint32_t *pixels, int32_t width, int32_t height);
// Names the icon's window with the tip (UTF-8), which trays show on hover.
int X11Tray_SetTip(X11TrayIcon *icon, const char *tip);
// Undocks and frees the icon; clears *icon.
int X11Tray_Remove(X11TrayIcon **icon);
// 1 when the event belonged to a tray icon (and was handled).
int X11Tray_HandleEvent(X11Display *display, XEvent *event);
// The icon's own window (tests find it under the tray).
Window X11Tray_GetWindow(const X11TrayIcon *icon);

// Popup menus -------------------------------------------------------------------
// Called with the id of the item chosen.
typedef void (*X11MenuChoice)(void *context, uint32_t id);

// Opens a popup menu (copied) at a screen point, closing any open one; the
// pointer and keyboard are grabbed until a choice or a dismissal. 0 for an
// empty menu or when the server has no "fixed" font.
int X11Menu_Open(X11Display *display, const NativeMenu *menu, int32_t x, int32_t y,
                 X11MenuChoice choice, void *context);
int X11Menu_Close(void);               // without a choice; 0 when none was open
int X11Menu_IsOpenFor(void *context);  // 1 while the open menu reports to context
// 1 when the event belonged to the open menu (keys and pointer all do).
int X11Menu_HandleEvent(X11Display *display, XEvent *event);

// The backend table of the X11 native windows (nativewindow.h).
extern const NativeWindowBackend NativeWindowX11Backend;
// The X window under a native window of that backend (it changes when the
// window is remade); None for anything else.
Window X11Window_GetXid(NativeWindow *window);
// The window of its notification-area icon; None without one.
Window X11Window_GetTrayXid(NativeWindow *window);
