// nativewindow.h - top-level windows of the desktop, seen through a message
// model of one procedure per window: the procedure is called with a message
// number and two words, messages are posted to a queue of the thread and
// pumped, and what the procedure does not handle goes to the backend's
// default procedure (NativeWindow_DefProc).
//
// Backends are tables of functions, chosen once by name: "mem" (an
// in-memory desktop for tests: fixed frame metrics, injected input, pixels
// readable) and "x11" (Xlib). The message numbers, styles and flags are the
// classic desktop values, so a procedure written against them reads the
// same everywhere. A backend is a `const NativeWindowBackend
// NativeWindow<Name>Backend` in host/linux/nativewindow-<name>.cpp, listed in
// the table of host/linux/nativewindow.cpp.
//
// Pixels handed to a window are 32-bit, blue, green, red, alpha in memory,
// colours premultiplied by alpha, rows top to bottom.
//
// Owner: the caller of NativeWindow_Create destroys the window
// (NativeWindow_Destroy); the backend owns the window record. Icons and menus
// are plain data owned by whoever created them.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

// Messages ------------------------------------------------------------------
#define NW_WM_CREATE 0x0001u
#define NW_WM_DESTROY 0x0002u
#define NW_WM_MOVE 0x0003u
#define NW_WM_SIZE 0x0005u
#define NW_WM_ACTIVATE 0x0006u
#define NW_WM_SETFOCUS 0x0007u
#define NW_WM_KILLFOCUS 0x0008u
#define NW_WM_PAINT 0x000Fu
#define NW_WM_CLOSE 0x0010u
#define NW_WM_QUIT 0x0012u
#define NW_WM_SHOWWINDOW 0x0018u
#define NW_WM_CANCELMODE 0x001Fu
#define NW_WM_SETCURSOR 0x0020u
#define NW_WM_GETMINMAXINFO 0x0024u
#define NW_WM_WINDOWPOSCHANGING 0x0046u
#define NW_WM_WINDOWPOSCHANGED 0x0047u
#define NW_WM_SETICON 0x0080u
#define NW_WM_KEYDOWN 0x0100u
#define NW_WM_KEYUP 0x0101u
#define NW_WM_CHAR 0x0102u
#define NW_WM_COMMAND 0x0111u
#define NW_WM_SYSCOMMAND 0x0112u
#define NW_WM_TIMER 0x0113u
#define NW_WM_MOUSEMOVE 0x0200u
#define NW_WM_LBUTTONDOWN 0x0201u
#define NW_WM_LBUTTONUP 0x0202u
#define NW_WM_LBUTTONDBLCLK 0x0203u
#define NW_WM_RBUTTONDOWN 0x0204u
#define NW_WM_RBUTTONUP 0x0205u
#define NW_WM_MBUTTONDOWN 0x0207u
#define NW_WM_MBUTTONUP 0x0208u
#define NW_WM_MOUSEWHEEL 0x020Au
#define NW_WM_CAPTURECHANGED 0x0215u
#define NW_WM_POWERBROADCAST 0x0218u
#define NW_WM_MOUSELEAVE 0x02A3u
#define NW_WM_DPICHANGED 0x02E0u
#define NW_WM_USER 0x0400u

// WM_ACTIVATE low word.
#define NW_WA_INACTIVE 0u
#define NW_WA_ACTIVE 1u
#define NW_WA_CLICKACTIVE 2u

// WM_SYSCOMMAND commands (the low four bits are the system's own).
#define NW_SC_SIZE 0xF000u
#define NW_SC_MOVE 0xF010u
#define NW_SC_MINIMIZE 0xF020u
#define NW_SC_MAXIMIZE 0xF030u
#define NW_SC_CLOSE 0xF060u
#define NW_SC_RESTORE 0xF120u

// WM_SETICON kinds.
#define NW_ICON_SMALL 0u
#define NW_ICON_BIG 1u

// WM_POWERBROADCAST events.
#define NW_PBT_APMSUSPEND 0x0004u
#define NW_PBT_APMRESUMEAUTOMATIC 0x0012u

// Hit-test codes (WM_SETCURSOR low word of lParam).
#define NW_HTCLIENT 1

// Key flags of mouse messages (wParam).
#define NW_MK_LBUTTON 0x0001u
#define NW_MK_RBUTTON 0x0002u
#define NW_MK_SHIFT 0x0004u
#define NW_MK_CONTROL 0x0008u
#define NW_MK_MBUTTON 0x0010u
#define NW_MK_XBUTTON1 0x0020u
#define NW_MK_XBUTTON2 0x0040u

// Key messages: lParam bit 24 marks an extended key; WHEEL_DELTA one notch.
#define NW_KF_EXTENDED 0x01000000
#define NW_WHEEL_DELTA 120

// Virtual keys used by the host.
#define NW_VK_LBUTTON 0x01
#define NW_VK_RBUTTON 0x02
#define NW_VK_MBUTTON 0x04
#define NW_VK_BACK 0x08
#define NW_VK_TAB 0x09
#define NW_VK_RETURN 0x0D
#define NW_VK_SHIFT 0x10
#define NW_VK_CONTROL 0x11
#define NW_VK_MENU 0x12
#define NW_VK_PAUSE 0x13
#define NW_VK_CAPITAL 0x14
#define NW_VK_ESCAPE 0x1B
#define NW_VK_SPACE 0x20
#define NW_VK_PRIOR 0x21
#define NW_VK_NEXT 0x22
#define NW_VK_END 0x23
#define NW_VK_HOME 0x24
#define NW_VK_LEFT 0x25
#define NW_VK_UP 0x26
#define NW_VK_RIGHT 0x27
#define NW_VK_DOWN 0x28
#define NW_VK_INSERT 0x2D
#define NW_VK_DELETE 0x2E
// '0'..'9' and 'A'..'Z' are their ASCII codes.
#define NW_VK_LWIN 0x5B
#define NW_VK_RWIN 0x5C
#define NW_VK_NUMPAD0 0x60
#define NW_VK_MULTIPLY 0x6A
#define NW_VK_ADD 0x6B
#define NW_VK_SUBTRACT 0x6D
#define NW_VK_DECIMAL 0x6E
#define NW_VK_DIVIDE 0x6F
#define NW_VK_F1 0x70  // F1..F24 follow
#define NW_VK_NUMLOCK 0x90
#define NW_VK_SCROLL 0x91
#define NW_VK_OEM_1 0xBA       // ;:
#define NW_VK_OEM_PLUS 0xBB    // =+
#define NW_VK_OEM_COMMA 0xBC   // ,<
#define NW_VK_OEM_MINUS 0xBD   // -_
#define NW_VK_OEM_PERIOD 0xBE  // .>
#define NW_VK_OEM_2 0xBF       // /?
#define NW_VK_OEM_3 0xC0       // `~
#define NW_VK_OEM_4 0xDB       // [{
#define NW_VK_OEM_5 0xDC       // \|
#define NW_VK_OEM_6 0xDD       // ]}
#define NW_VK_OEM_7 0xDE       // '"

// Styles ---------------------------------------------------------------------
#define NW_WS_POPUP 0x80000000u
#define NW_WS_MINIMIZE 0x20000000u
#define NW_WS_VISIBLE 0x10000000u
#define NW_WS_CAPTION 0x00C00000u
#define NW_WS_BORDER 0x00800000u
#define NW_WS_SYSMENU 0x00080000u
#define NW_WS_THICKFRAME 0x00040000u
#define NW_WS_MINIMIZEBOX 0x00020000u
#define NW_WS_MAXIMIZEBOX 0x00010000u
#define NW_WS_OVERLAPPEDWINDOW 0x00CF0000u

#define NW_WS_EX_TOOLWINDOW 0x00000080u
#define NW_WS_EX_LAYERED 0x00080000u
#define NW_WS_EX_NOACTIVATE 0x08000000u

// Show commands.
#define NW_SW_HIDE 0
#define NW_SW_SHOWNORMAL 1
#define NW_SW_SHOWMINIMIZED 2
#define NW_SW_SHOWNOACTIVATE 4
#define NW_SW_SHOW 5
#define NW_SW_MINIMIZE 6
#define NW_SW_RESTORE 9

// NativeWindow_SetPos flags.
#define NW_SWP_NOSIZE 0x0001u
#define NW_SWP_NOMOVE 0x0002u
#define NW_SWP_NOZORDER 0x0004u
#define NW_SWP_NOACTIVATE 0x0010u
#define NW_SWP_FRAMECHANGED 0x0020u
#define NW_SWP_SHOWWINDOW 0x0040u
#define NW_SWP_HIDEWINDOW 0x0080u
#define NW_SWP_NOOWNERZORDER 0x0200u

// System cursors.
enum NativeCursor {
    NW_CURSOR_ARROW = 0,
    NW_CURSOR_CROSS,
    NW_CURSOR_SIZEALL,
    NW_CURSOR_SIZEWE,
    NW_CURSOR_SIZENS,
    NW_CURSOR_SIZENESW,
    NW_CURSOR_SIZENWSE,
    NW_CURSOR_HELP,
    NW_CURSOR_NO,
    NW_CURSOR_HAND,
    NW_CURSOR_APPSTARTING,
    NW_CURSOR_IBEAM,
    NW_CURSOR_WAIT,
    NW_CURSOR_COUNT
};

// Tray (notification-area) operations and balloon kinds.
#define NW_TRAY_ADD 0u
#define NW_TRAY_MODIFY 1u
#define NW_TRAY_DELETE 2u
#define NW_BALLOON_INFO 0
#define NW_BALLOON_WARNING 1
#define NW_BALLOON_ERROR 2

// Taskbar progress states.
#define NW_PROGRESS_OFF 0
#define NW_PROGRESS_INDETERMINATE 1
#define NW_PROGRESS_NORMAL 2

// Word packing as the classic message model does it.
#define NW_LOWORD(v) ((uint16_t)((uintptr_t)(v)&0xFFFFu))
#define NW_HIWORD(v) ((uint16_t)(((uintptr_t)(v) >> 16) & 0xFFFFu))
#define NW_GET_X_LPARAM(lp) ((int32_t)(int16_t)NW_LOWORD(lp))
#define NW_GET_Y_LPARAM(lp) ((int32_t)(int16_t)NW_HIWORD(lp))
#define NW_GET_WHEEL_DELTA_WPARAM(wp) ((int32_t)(int16_t)NW_HIWORD(wp))
#define NW_MAKELPARAM(lo, hi) \
    ((intptr_t)(uint32_t)(((uint32_t)(uint16_t)(lo)) | (((uint32_t)(uint16_t)(hi)) << 16)))

// Data -----------------------------------------------------------------------
typedef struct NativeWindow NativeWindow;  // the backend's window record

typedef struct NativePoint {
    int32_t X, Y;
} NativePoint;

typedef struct NativeRect {
    int32_t Left, Top, Right, Bottom;
} NativeRect;

// lParam of WM_WINDOWPOSCHANGING (may be changed by the procedure) and
// WM_WINDOWPOSCHANGED.
typedef struct NativeWindowPos {
    NativeWindow *Window;
    int32_t X, Y, Width, Height;  // outer rectangle
    uint32_t Flags;               // NW_SWP_*
} NativeWindowPos;

// lParam of WM_GETMINMAXINFO.
typedef struct NativeMinMaxInfo {
    NativePoint MinTrackSize;
    NativePoint MaxTrackSize;
} NativeMinMaxInfo;

// One queued message. Time: milliseconds of the tick clock.
typedef struct NativeMessage {
    NativeWindow *Window;  // NULL for thread messages (WM_QUIT)
    uint32_t Message;
    uintptr_t WParam;
    intptr_t LParam;
    uint32_t Time;
    NativePoint Point;  // cursor, screen coordinates
} NativeMessage;

typedef intptr_t (*NativeWindowProc)(NativeWindow *window, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam);

// An icon: a copy of premultiplied pixels (Width * Height * 4 bytes).
typedef struct NativeIcon {
    int32_t Width, Height;
    uint8_t *Pixels;
} NativeIcon;

// A popup menu: items in order; a separator has no text; SubMenu may be
// NULL. Owned by its creator; NativeMenu_Delete frees submenus too.
typedef struct NativeMenuItem {
    uint32_t Id;
    char *Text;  // UTF-8, NULL for a separator
    int32_t Checked;
    struct NativeMenu *SubMenu;
} NativeMenuItem;

typedef struct NativeMenu {
    NativeMenuItem *Items;
    int32_t Count, Capacity;
} NativeMenu;

// What NativeWindow_Create takes. Position and size are the outer rectangle.
typedef struct NativeWindowCreate {
    uint32_t Style, ExStyle;
    int32_t X, Y, Width, Height;
    const char *Title;  // UTF-8
    NativeWindowProc Proc;
    void *UserData;  // NativeWindow_GetUserData
} NativeWindowCreate;

// The backend table. Every operation answers 1 for done, 0 for failed or
// not supported, unless its comment says otherwise. A backend must fill
// every slot.
typedef struct NativeWindowBackend {
    const char *Name;  // "mem", "x11"
    int (*Init)(void);
    int (*Shutdown)(void);
    // Windows. Create sends WM_CREATE; Destroy sends WM_DESTROY to the
    // procedure, then frees the record (the handle is then invalid).
    int (*Create)(const NativeWindowCreate *create, NativeWindow **out);
    int (*Destroy)(NativeWindow *window);
    int (*IsWindow)(NativeWindow *window);  // 1 while it exists
    void *(*GetUserData)(NativeWindow *window);
    int (*SetProperty)(NativeWindow *window, const char *name, void *value);  // NULL removes
    void *(*GetProperty)(NativeWindow *window, const char *name);
    // Styles: the frame follows the style; SetStyle takes effect at the next
    // SetPos with NW_SWP_FRAMECHANGED.
    int (*GetStyle)(NativeWindow *window, uint32_t *style, uint32_t *exStyle);
    int (*SetStyle)(NativeWindow *window, uint32_t style, uint32_t exStyle);
    // The frame around a client rectangle for the styles (no menu): widens
    // rect in place.
    int (*AdjustRect)(NativeRect *rect, uint32_t style, uint32_t exStyle);
    // Show: NW_SW_*; answers 1 when the window was visible before.
    int (*Show)(NativeWindow *window, int32_t command);
    int (*IsVisible)(NativeWindow *window);
    int (*IsMinimized)(NativeWindow *window);
    // Placement: sends WM_WINDOWPOSCHANGING (the procedure may change the
    // NativeWindowPos), applies, then WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE.
    int (*SetPos)(NativeWindow *window, int32_t x, int32_t y, int32_t width, int32_t height,
                  uint32_t flags);
    int (*GetWindowRect)(NativeWindow *window, NativeRect *rect);  // screen
    int (*GetClientRect)(NativeWindow *window, NativeRect *rect);  // (0, 0, w, h)
    int (*ClientToScreen)(NativeWindow *window, NativePoint *point);
    int (*ScreenToClient)(NativeWindow *window, NativePoint *point);
    int (*SetTitle)(NativeWindow *window, const char *utf8);
    int (*GetTitle)(NativeWindow *window, char *utf8, int32_t size);
    int (*SetIcon)(NativeWindow *window, uint32_t kind, const NativeIcon *icon);  // NULL removes
    // Pixels: Present puts a frame on the window (a layered window takes
    // each pixel's alpha, others are opaque); Invalidate asks for WM_PAINT.
    int (*Present)(NativeWindow *window, const uint8_t *pixels, int32_t width, int32_t height,
                   int32_t stride);
    int (*Invalidate)(NativeWindow *window);
    // Input.
    int (*SetCursor)(NativeWindow *window, int32_t cursor);  // NW_CURSOR_*
    int32_t (*GetCursor)(NativeWindow *window);
    int (*GetCursorPos)(NativePoint *point);  // screen
    int (*SetCursorPos)(int32_t x, int32_t y);
    int (*SetCapture)(NativeWindow *window);
    int (*ReleaseCapture)(void);
    NativeWindow *(*GetCapture)(void);
    int (*SetFocus)(NativeWindow *window);
    int (*TrackMouseLeave)(NativeWindow *window);  // one WM_MOUSELEAVE when it leaves
    int (*IsKeyDown)(int32_t virtualKey);          // 1 while held now
    // Messages. Post queues; Send calls the procedure at once and answers its
    // result; Get waits up to timeoutMs (-1: for ever) and answers 1 with a
    // message, 0 on timeout, -1 for WM_QUIT; Dispatch calls the window's
    // procedure (timers included) and answers its result.
    int (*Post)(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    intptr_t (*Send)(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    int (*Get)(NativeMessage *message, int32_t timeoutMs);
    intptr_t (*Dispatch)(const NativeMessage *message);
    int (*PostQuit)(int32_t code);
    intptr_t (*DefProc)(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    int (*SetTimer)(NativeWindow *window, uintptr_t id, uint32_t milliseconds);
    int (*KillTimer)(NativeWindow *window, uintptr_t id);
    // Desktop. GetDpi: the effective DPI of the window's monitor; 0 when the
    // backend cannot tell.
    int (*GetDpi)(NativeWindow *window, uint32_t *dpiX, uint32_t *dpiY);
    int (*GetScreenSize)(int32_t *width, int32_t *height);  // primary screen
    int (*GetWorkArea)(NativeRect *rect);
    // Notification area: one icon per window, id and callback message as
    // given; a click arrives as callbackMessage with wParam = id and the
    // mouse message in lParam.
    int (*TrayIcon)(NativeWindow *window, uint32_t operation, uint32_t id, uint32_t callbackMessage,
                    const NativeIcon *icon, const char *tip);
    int (*TrayBalloon)(NativeWindow *window, uint32_t id, int32_t kind, const char *caption,
                       const char *message);
    // Popup menu at a screen point; the choice arrives as WM_COMMAND.
    int (*TrackMenu)(NativeWindow *window, const NativeMenu *menu, int32_t x, int32_t y);
    // Taskbar: progress state NW_PROGRESS_*, value of 100; overlay NULL removes.
    int (*TaskbarProgress)(NativeWindow *window, int32_t state, int32_t value);
    int (*TaskbarOverlay)(NativeWindow *window, const NativeIcon *icon);
} NativeWindowBackend;

// Backend choice ----------------------------------------------------------------
// Chooses the backend by name (ASCII case ignored); 0 for an unknown or
// unavailable one. Without a choice the first use takes "x11".
int NativeWindow_SelectBackend(const char *name);
const NativeWindowBackend *NativeWindow_GetBackend(void);

// The chosen backend's operations, for short calls.
#define NW_CALL(op, ...) (NativeWindow_GetBackend()->op(__VA_ARGS__))

// Icons and menus (portable) ---------------------------------------------------
// A copy of a width x height rectangle at (x, y) of a premultiplied image of
// imageWidth x imageHeight pixels (row stride imageWidth * 4). 0 when the
// rectangle is empty or does not lie wholly inside the image (checked
// without overflow).
int NativeIcon_CreateFromImage(const uint8_t *pixels, int32_t imageWidth, int32_t imageHeight,
                               int32_t x, int32_t y, int32_t width, int32_t height,
                               NativeIcon **out);
int NativeIcon_Delete(NativeIcon **icon);  // clears *icon
int NativeMenu_Create(NativeMenu **out);
int NativeMenu_Delete(NativeMenu **menu);  // with its submenus; clears *menu
// Appends an item (text NULL: separator); subMenu passes to the menu.
int NativeMenu_Append(NativeMenu *menu, uint32_t id, const char *text, int32_t checked,
                      NativeMenu *subMenu);
// Sets the checked state of the first item with id (submenus searched);
// 1 when such an item exists.
int NativeMenu_SetCheck(NativeMenu *menu, uint32_t id, int32_t checked);
