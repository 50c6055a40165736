// webbrowser.h - the one browser engine of the process, reached through a
// table of 34 operations (WebBrowserInterface), and the facade every caller
// goes through. The facade holds the active table, forwards only when a
// browser is embedded (Embed only when it is not), and writes a developer-log
// line per operation when the verbose category "WebBrowser" has level 1 or
// more.
//
// Order of use: WebBrowser_Init once; per window CreateInstance,
// SetPaintCallback, Embed, Navigate, then size, DPI, input, edit, event and
// Process calls; Unembed at close and ReleaseInstance from the window's
// delete function; RunMessageLoop until QuitMessageLoop; WebBrowser_Shutdown
// once after the loop.
//
// Every operation but QuitMessageLoop and Shutdown needs an active table:
// without one it is fatal ("Pointer is NULL").
// Threads: the main thread only; the facade holds no lock.
#pragma once

#include <stdint.h>

struct Config;
struct NativeWindow;
struct Stream;

// An engine's browser instance; opaque to callers.
typedef struct WebBrowser WebBrowser;

// Input modifier flags (slots 11 to 16).
#define WEBBROWSER_MODIFIER_LEFTBUTTON 0x1u
#define WEBBROWSER_MODIFIER_MIDDLEBUTTON 0x2u
#define WEBBROWSER_MODIFIER_RIGHTBUTTON 0x4u
#define WEBBROWSER_MODIFIER_SHIFT 0x8u
#define WEBBROWSER_MODIFIER_ALT 0x10u
#define WEBBROWSER_MODIFIER_CONTROL 0x20u
#define WEBBROWSER_MODIFIER_COMMAND 0x40u
#define WEBBROWSER_MODIFIER_CAPSLOCK 0x200u  // keys only

#define WEBBROWSER_TARGETSIZE 40  // longest dispatch target (an instance id)

// The window a browser is embedded in, as the skin window describes itself:
// the engine reads the handle's client size and position through the native
// window backend.
typedef struct WebBrowserHostWindow {
    void *SkinWindow;  // the skin window (paint context)
    struct NativeWindow *Handle;
    const char *InstanceId;  // the skin window's instance id text
} WebBrowserHostWindow;

// A finished frame: pixels blue, green, red, alpha (premultiplied), rows top
// to bottom, width * 4 bytes a row; valid only during the call.
typedef int (*WebBrowserPaintCallback)(WebBrowser *browser, void *context, const uint8_t *pixels,
                                       int32_t size, int32_t width, int32_t height);

// The engine table, slots in this order. "browser" is the instance of slot
// 28; every slot answers 1 for success, 0 for failure unless noted.
typedef struct WebBrowserInterface {
    int (*Embed)(WebBrowser *browser, const WebBrowserHostWindow *window,
                 struct Config *windowConfig);                           // 0
    int (*IsEmbedded)(WebBrowser *browser);                              // 1: TRUE/FALSE
    int (*Unembed)(WebBrowser *browser);                                 // 2
    int (*Navigate)(WebBrowser *browser, const char *url);               // 3
    int (*NotifyMoveOrResizeStarted)(WebBrowser *browser);               // 4
    int (*SetSize)(WebBrowser *browser, int32_t width, int32_t height);  // 5
    int (*SetDpi)(WebBrowser *browser, int32_t dpi);                     // 6
    int (*SetHidden)(WebBrowser *browser, int32_t hidden);               // 7
    int (*Invalidate)(WebBrowser *browser);                              // 8
    int (*SimulateFocus)(WebBrowser *browser, int32_t kill);             // 9
    int (*SimulateCaptureLost)(WebBrowser *browser);                     // 10
    int (*SimulateKeyDown)(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                           int32_t extended, uint32_t modifiers);  // 11
    int (*SimulateKeyUp)(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                         int32_t extended, uint32_t modifiers);  // 12
    int (*SimulateCharacter)(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                             int32_t extended, uint32_t modifiers);  // 13
    int (*SimulateMouseMove)(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers,
                             int32_t leave);  // 14
    int (*SimulateMouseDown)(WebBrowser *browser, int32_t x, int32_t y,
                             uint32_t modifiers);  // 15
    int (*SimulateMouseUp)(WebBrowser *browser, int32_t x, int32_t y,
                           uint32_t modifiers);                                           // 16
    int (*SimulateMouseWheel)(WebBrowser *browser, int32_t x, int32_t y, int32_t delta);  // 17
    int (*SimulateUndo)(WebBrowser *browser);                                             // 18
    int (*SimulateRedo)(WebBrowser *browser);                                             // 19
    int (*SimulateCut)(WebBrowser *browser);                                              // 20
    int (*SimulateCopy)(WebBrowser *browser);                                             // 21
    int (*SimulatePaste)(WebBrowser *browser);                                            // 22
    int (*SimulateDelete)(WebBrowser *browser);                                           // 23
    int (*SimulateSelectAll)(WebBrowser *browser);                                        // 24
    int (*DispatchEvent)(WebBrowser *browser, const char *target, const char *payload,
                         struct Stream *result);  // 25
    int (*SetPaintCallback)(WebBrowser *browser, void *context,
                            WebBrowserPaintCallback callback);  // 26
    int (*Process)(WebBrowser *browser);                        // 27
    int (*CreateInstance)(WebBrowser **browser);                // 28
    int (*ReleaseInstance)(WebBrowser **browser);               // 29: clears
    int (*RunMessageLoop)(void);                                // 30
    int (*QuitMessageLoop)(void);                               // 31
    int (*Init)(void);                                          // 32
    int (*Shutdown)(void);                                      // 33
} WebBrowserInterface;

// The shared slot that does nothing and answers 1.
int WebBrowser_Stub(WebBrowser *browser);

// The facade ------------------------------------------------------------------
// Stores the table (NULL is fatal), reads the "WebBrowser" verbose level and
// answers slot 32. A failed Init leaves the table stored.
int WebBrowser_Init(const WebBrowserInterface *table);
int WebBrowser_Shutdown(void);                             // always 1; nothing without a table
const WebBrowserInterface *WebBrowser_GetInterface(void);  // NULL when none

int WebBrowser_Embed(WebBrowser *browser, const WebBrowserHostWindow *window,
                     struct Config *windowConfig);  // 1 when already embedded
int WebBrowser_IsEmbedded(WebBrowser *browser);
int WebBrowser_Unembed(WebBrowser *browser);  // 1 when not embedded
void WebBrowser_Navigate(WebBrowser *browser, const char *url);
void WebBrowser_SetSize(WebBrowser *browser, int32_t width, int32_t height);
int WebBrowser_SetDpi(WebBrowser *browser, int32_t dpi);  // 0 when not embedded
void WebBrowser_Invalidate(WebBrowser *browser);
void WebBrowser_SimulateFocus(WebBrowser *browser, int32_t kill);
void WebBrowser_SimulateCaptureLost(WebBrowser *browser);
void WebBrowser_SimulateKeyDown(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                int32_t extended, uint32_t modifiers);
void WebBrowser_SimulateKeyUp(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                              int32_t extended, uint32_t modifiers);
void WebBrowser_SimulateCharacter(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                  int32_t extended, uint32_t modifiers);
void WebBrowser_SimulateMouseMove(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers,
                                  int32_t leave);
void WebBrowser_SimulateMouseDown(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers);
void WebBrowser_SimulateMouseUp(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers);
void WebBrowser_SimulateMouseWheel(WebBrowser *browser, int32_t x, int32_t y, int32_t delta);
void WebBrowser_SimulateUndo(WebBrowser *browser);
void WebBrowser_SimulateRedo(WebBrowser *browser);
void WebBrowser_SimulateCut(WebBrowser *browser);
void WebBrowser_SimulateCopy(WebBrowser *browser);
void WebBrowser_SimulatePaste(WebBrowser *browser);
void WebBrowser_SimulateDelete(WebBrowser *browser);
void WebBrowser_SimulateSelectAll(WebBrowser *browser);
// 0 when not embedded, else the slot's result.
int WebBrowser_DispatchEvent(WebBrowser *browser, const char *target, const char *payload,
                             struct Stream *result);
// The window passes its own paint handler; context and callback reach slot
// 26 in that order.
void WebBrowser_SetPaintCallback(WebBrowser *browser, void *context,
                                 WebBrowserPaintCallback callback);
int WebBrowser_Process(WebBrowser *browser);
void WebBrowser_CreateInstance(WebBrowser **browser);
void WebBrowser_ReleaseInstance(WebBrowser **browser);
int WebBrowser_RunMessageLoop(void);
int WebBrowser_QuitMessageLoop(void);  // 1 without a table
