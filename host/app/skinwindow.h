// skinwindow.h - a top-level application window whose whole content is a
// page of the skin, shown by the browser engine. Opened from a window
// configuration document (such as "main.json"), it reads the document and
// the optional sprite sheet, creates a native window of the asked frame,
// embeds a browser, loads the page and is stepped by the skin application
// until it has closed. The window procedure turns native messages into
// browser input and "SkinWindow" notifications; frames from the browser are
// kept in one paint buffer and presented from it.
//
// Owner: SkinWindow_Create gives the first reference (the skin
// application's); script takes more through the interop manager. Release
// with Class_Release; the last reference destroys the native window, icons,
// menu, paint buffer, sprite sheet, reader, Config and browser instance.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "platform/nativewindow.h"

struct Config;
struct Dictionary;
struct WebBrowser;
struct SkinWindow;

typedef struct SkinWindow SkinWindow;

#define SKINWINDOW_MAGIC 0xc65da205u

// States.
#define SKINWINDOW_STATE_READCONFIG 0
#define SKINWINDOW_STATE_READSPRITESHEET 1
#define SKINWINDOW_STATE_EMBEDDING 2
#define SKINWINDOW_STATE_RUNNING 3
#define SKINWINDOW_STATE_CLOSING 4
#define SKINWINDOW_STATE_CLOSED 5

// The host's own window messages.
#define SKINWINDOW_WM_TRAYICON (NW_WM_USER + 2)     // tray icon callback (id 128)
#define SKINWINDOW_WM_GETHIDDEN (NW_WM_USER + 4)    // answers HiddenInNotificationArea
#define SKINWINDOW_WM_GETTAG (NW_WM_USER + 5)       // answers the window tag
#define SKINWINDOW_WM_FRAMENOTIFY (NW_WM_USER + 7)  // FrameNotification = 1
#define SKINWINDOW_WM_PRESENT (NW_WM_USER + 8)      // present the paint buffer again
#define SKINWINDOW_TRAYICONID 128u
#define SKINWINDOW_CLOSETIMER 1001u

// The window class, once per process: the tag is the CRC-32 of the
// application name (case-sensitive).
int SkinWindow_RegisterClass(const char *applicationName);
int SkinWindow_UnregisterClass(void);
uint32_t SkinWindow_GetTag(void);

// Text services of the application: the macro expander (option texts such as
// "{ContentUrl}main.json"), the localizer (in place; 1 when replaced) and the
// content URL that leads entry names in URLs (cut to the entry name; any
// other URL with "://" fails to open). NULL: none.
typedef int (*SkinWindowExpandFunction)(const char *in, char *out, int32_t size);
typedef int (*SkinWindowLocalizeFunction)(char *text, int32_t capacity);
int SkinWindow_SetMacroExpander(SkinWindowExpandFunction expand);
int SkinWindow_SetLocalizer(SkinWindowLocalizeFunction localize);
int SkinWindow_SetContentUrl(const char *url);  // "": asks the expander for "{ContentUrl}"

// Lifecycle.
int SkinWindow_Create(SkinWindow **out);
int SkinWindow_Open(SkinWindow *window, const char *configUrl);
int SkinWindow_Step(SkinWindow *window);  // 0 once closed (State 5)
int SkinWindow_Close(SkinWindow *window);
int32_t SkinWindow_GetState(SkinWindow *window);
NativeWindow *SkinWindow_GetHandle(SkinWindow *window);  // NULL before State 2
struct Config *SkinWindow_GetConfig(SkinWindow *window);
// The interop manager's delivery function (Interop_SetPostCallback): context
// is the window; the call to the page is timed, a stall of 1 s or more is
// logged.
int32_t SkinWindow_Notify(void *context, const char *instanceId, const char *json, int32_t flag);
// Brings this window forward for a second instance: restored from the
// notification area, restored when minimised, skipped when hidden; 1 when
// it was activated.
int SkinWindow_Activate(SkinWindow *window);

// Window operations (the script class calls these). Script-initiated
// changes fire their events with "frameNotification": false.
int SkinWindow_Show(SkinWindow *window);
int SkinWindow_Hide(SkinWindow *window);
int SkinWindow_Minimize(SkinWindow *window);
int SkinWindow_Restore(SkinWindow *window);
int SkinWindow_RequestClose(SkinWindow *window);  // posts WM_CLOSE
int SkinWindow_Center(SkinWindow *window, int force);
int SkinWindow_SetOrigin(SkinWindow *window, int32_t x, int32_t y);
int SkinWindow_SetSize(SkinWindow *window, int32_t width, int32_t height);  // client size
int SkinWindow_SetMinSize(SkinWindow *window, int32_t width, int32_t height);
int SkinWindow_GetMinSize(SkinWindow *window, int32_t *width, int32_t *height);
int SkinWindow_SetFrame(SkinWindow *window, const char *name);
int SkinWindow_GetFrame(SkinWindow *window, char *name, int32_t size);
int SkinWindow_SetTitle(SkinWindow *window, const char *utf8);          // entities decoded
int SkinWindow_GetTitle(SkinWindow *window, char *utf8, int32_t size);  // entities encoded
int SkinWindow_GetX(SkinWindow *window, int32_t *x);
int SkinWindow_GetY(SkinWindow *window, int32_t *y);
int SkinWindow_GetWidth(SkinWindow *window, int32_t *width);    // -2 minimised or in the tray
int SkinWindow_GetHeight(SkinWindow *window, int32_t *height);  // likewise
int SkinWindow_IsVisible(SkinWindow *window);
int SkinWindow_MarkLoaded(SkinWindow *window);

// Permissions and flags.
enum SkinWindowPermission {
    SKINWINDOW_CANACTIVATE = 0,
    SKINWINDOW_CANCLOSE,
    SKINWINDOW_CANMOVE,
    SKINWINDOW_CANSHOW,
    SKINWINDOW_CANHIDE,
    SKINWINDOW_CANMINIMIZE,
    SKINWINDOW_CANRESTORE,
    SKINWINDOW_MINIMIZETONOTIFICATIONAREA,
    SKINWINDOW_PERMISSIONCOUNT
};
int SkinWindow_SetPermission(SkinWindow *window, int32_t which, int value);
int SkinWindow_GetPermission(SkinWindow *window, int32_t which);

// Icons cut from the sprite sheet (a side below 1 removes the icon).
int SkinWindow_SetSmallIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                            int32_t height);
int SkinWindow_SetBigIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
int SkinWindow_SetNotificationAreaIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                       int32_t height);

// Painting, cursor, drags, notification area, taskbar, context menu.
int SkinWindow_OnPaint(struct WebBrowser *browser, void *context, const uint8_t *pixels,
                       int32_t size, int32_t width, int32_t height);
int SkinWindow_Present(SkinWindow *window, int toDevice);
// The paint buffer (premultiplied, top-down); NULL pixels when there is none.
int SkinWindow_GetPaintBuffer(SkinWindow *window, const uint8_t **pixels, int32_t *width,
                              int32_t *height);
int32_t SkinWindow_GetPaintBufferAllocations(SkinWindow *window);  // buffers made so far
int SkinWindow_SetCursor(SkinWindow *window, const char *cssName);
int SkinWindow_BeginMove(SkinWindow *window);
int SkinWindow_BeginSize(SkinWindow *window);
int SkinWindow_SetNotificationArea(SkinWindow *window, int on);
int SkinWindow_GetNotificationArea(SkinWindow *window);
int SkinWindow_ShowBalloon(SkinWindow *window, int32_t kind, const char *caption,
                           const char *message);
int SkinWindow_SetTaskbarProgress(SkinWindow *window, int32_t value);
int SkinWindow_SetTaskbarOverlay(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                 int32_t height);
int SkinWindow_SetContextMenu(SkinWindow *window, const char *json);
int SkinWindow_SetContextMenuCheck(SkinWindow *window, uint32_t id, int checked);

// Simulated input, forwarded to the browser.
int SkinWindow_SimulateKeyDown(SkinWindow *window, int32_t virtualKey, uint16_t character,
                               int32_t extended, uint32_t modifiers);
int SkinWindow_SimulateKeyUp(SkinWindow *window, int32_t virtualKey, uint16_t character,
                             int32_t extended, uint32_t modifiers);
int SkinWindow_SimulateCharacter(SkinWindow *window, int32_t virtualKey, uint16_t character,
                                 int32_t extended, uint32_t modifiers);
int SkinWindow_SimulateMouseMove(SkinWindow *window, int32_t x, int32_t y, uint32_t modifiers,
                                 int32_t leave);
int SkinWindow_SimulateMouseDown(SkinWindow *window, int32_t x, int32_t y, uint32_t modifiers);
int SkinWindow_SimulateMouseUp(SkinWindow *window, int32_t x, int32_t y, uint32_t modifiers);
int SkinWindow_SimulateMouseWheel(SkinWindow *window, int32_t x, int32_t y, int32_t delta);
int SkinWindow_SimulateFocus(SkinWindow *window, int32_t kill);
int SkinWindow_SimulateCaptureLost(SkinWindow *window);
// Edit commands: 0 undo, 1 redo, 2 cut, 3 copy, 4 paste, 5 delete, 6 select all.
int SkinWindow_SimulateEdit(SkinWindow *window, int32_t command);

// Fires a "SkinWindow" notification from this window (name, info JSON or
// NULL).
int SkinWindow_Fire(SkinWindow *window, const char *name, const char *info);

// The window procedure of the class.
intptr_t SkinWindow_WindowProc(NativeWindow *handle, uint32_t message, uintptr_t wParam,
                               intptr_t lParam);

// Rounds number * numerator / denominator half away from zero; -1 when the
// denominator is 0 or the result does not fit.
int32_t SkinWindow_MulDiv(int32_t number, int32_t numerator, int32_t denominator);
