// webkitbrowser.h - the engine that shows pages in the desktop's own web
// view (WebKitGTK) inside the host's process: the view's window is
// reparented into the skin window, and the page reaches native objects
// through NativeInterop, answered on the main thread.
//
// The engine needs no loop of its own: GLib's default context is turned by
// WebKitBrowser_Pump, called by the host loop whenever the engine's loop
// descriptor (an epoll set holding GLib's descriptors and a short timer)
// polls readable. RunMessageLoop does the same until QuitMessageLoop.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "browser/webbrowser.h"

// The table: every slot filled; slot 28 always succeeds.
const WebBrowserInterface *WebKitBrowser_GetInterface(void);

// The descriptor the host loop watches (valid between Init and Shutdown).
int WebKitBrowser_GetLoopFd(int32_t *fd);
// One turn of GLib's default context: waits up to timeoutMs (0: never
// blocks) for GLib's sources, dispatches what is ready and refreshes the
// loop descriptor's set.
int WebKitBrowser_Pump(int32_t timeoutMs);

// The message shown when the installed engine is older than the floor
// (text key, caption key): the host passes its localized message box.
typedef int (*WebKitBrowserMessageFunction)(const char *textKey, const char *captionKey);
int WebKitBrowser_SetMessageFunction(WebKitBrowserMessageFunction function);

// Removes the cached website data of the content URL's origin; logs the
// counts. Called by Init and Shutdown.
int WebKitBrowser_FlushCache(void);

// The page's load state, for the host and tests: completed main-frame
// loads (load-changed FINISHED) since Embed.
int WebKitBrowser_GetLoadCount(WebBrowser *browser, int32_t *count);
// Times the view's size actually changed (SetSize keeps no-op requests out).
int WebKitBrowser_GetResizeCount(WebBrowser *browser, int32_t *count);
// The view's zoom level in percent.
int WebKitBrowser_GetZoom(WebBrowser *browser, int32_t *percent);
// Runs script in the page's main frame and waits (pumping) up to timeoutMs
// for its value as text (JSON for objects). For tests and diagnostics only:
// the host itself never waits for the page.
int WebKitBrowser_EvaluateScript(WebBrowser *browser, const char *script, char *out, int32_t size,
                                 int32_t timeoutMs);
// The X11 window of the view's container (0 when not embedded).
int WebKitBrowser_GetContainerXid(WebBrowser *browser, uint64_t *xid);
