// nativewindow-mem.h - the in-memory desktop ("mem" backend) as tests drive
// and read it. One primary screen of 1920 x 1080 at 96 DPI, work area
// without the bottom 40 rows. Frames are fixed per style: a caption with a
// sizing border is 8 on the left, right and bottom and 31 on top; a caption
// without one 3 and 26; a popup without caption has none.
//
// Input is injected as the messages a real desktop would queue; nothing
// happens until the queue is pumped (MemDesktop_Pump or the backend's
// Get/Dispatch). Timers fire by the tick clock (core/ticks.h), so a test
// that moves the tick reader moves them.
//
// With a dump folder set, every window operation appends one JSON line to
// DIR/desktop.jsonl and each window's last frame is written as
// DIR/window-<n>.png when it is destroyed (n counts windows from 1).
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "platform/nativewindow.h"

// Forgets every window, message, timer and setting (windows left over are
// freed without messages).
int MemDesktop_Reset(void);
int MemDesktop_SetDumpFolder(const char *folder);  // NULL: no dump
// Effective DPI of the monitor; 0 makes GetDpi fail (no per-monitor DPI).
int MemDesktop_SetDpi(uint32_t dpiX, uint32_t dpiY);
int MemDesktop_SetKeyDown(int32_t virtualKey, int down);
int MemDesktop_SetCursorPos(int32_t x, int32_t y);  // screen
// Delivers every queued message and due timer; answers how many.
int32_t MemDesktop_Pump(void);

// Injection: a message as the desktop would queue it (mouse messages take
// the client position; the cursor moves there).
int MemDesktop_Post(NativeWindow *window, uint32_t message, uintptr_t wParam, intptr_t lParam);
int MemDesktop_MouseMessage(NativeWindow *window, uint32_t message, int32_t x, int32_t y,
                            uint32_t keyFlags);
// The close button, a power event to every window, a DPI change with the
// suggested outer rectangle of that DPI.
int MemDesktop_Close(NativeWindow *window);
int MemDesktop_Power(uint32_t event);
int MemDesktop_ChangeDpi(NativeWindow *window, uint32_t dpi);

// Readback.
int32_t MemDesktop_GetWindowCount(void);
NativeWindow *MemDesktop_GetWindow(int32_t index);  // live windows, oldest first
// The last presented frame as the screen shows it (not layered: alpha 255).
int MemDesktop_GetFrame(NativeWindow *window, const uint8_t **pixels, int32_t *width,
                        int32_t *height, int32_t *layered);
int32_t MemDesktop_GetPresentCount(NativeWindow *window);
// The tray icon: 1 when shown, with its tip.
int MemDesktop_GetTray(NativeWindow *window, const char **tip, int32_t *balloons);
int MemDesktop_GetTaskbar(NativeWindow *window, int32_t *state, int32_t *value, int32_t *overlay);
int32_t MemDesktop_GetMenuCount(NativeWindow *window);  // menus tracked
int32_t MemDesktop_GetCursorShape(NativeWindow *window);
int MemDesktop_HasTimer(NativeWindow *window, uintptr_t id);
int MemDesktop_GetIcon(NativeWindow *window, uint32_t kind, int32_t *width, int32_t *height);
