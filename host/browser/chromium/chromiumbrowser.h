// chromiumbrowser.h - the browser table over Chromium's DevTools protocol:
// one page target per skin window, attached with a flat session, painted
// from its screencast and driven by Input commands.
//
// Embed starts the browser process at the first window (ChromiumRuntime;
// that window's web security and WebGL options are the browser's), creates
// the target, attaches and registers the page's new-document scripts (the
// bridge, local storage off, the DPI zoom); IsEmbedded holds from then
// until the target detaches, crashes or the browser ends. Navigate before
// that is kept and sent once ready. JavaScript alerts and confirms go to the
// platform's message box on a thread of their own; credentials come from
// the workflow application's web credentials. Every command completes in
// its callback: nothing here waits for the browser. A URL a server
// redirected to is rewritten by the HTTP client's redirect rules (the skin
// server's own requests excepted).
// Threads: the main thread only (events are read by Process and by the
// host loop's callback for the runtime's read descriptor); a dialog's
// thread only shows the box and queues the answer.
#pragma once

#include <stdint.h>

#include "browser/chromium/chromiumbridge.h"
#include "browser/webbrowser.h"

#define CHROMIUMBROWSER_MAGIC 0x5dcec48au

const WebBrowserInterface *ChromiumBrowser_GetInterface(void);
// Where pages reach native objects: asked at each embed; without a source
// (or while it has nothing) pages get no NativeInterop.
int ChromiumBrowser_SetBridgeSource(ChromiumBridgeSource source);

// The scale a DPI gives the page (1.2 to the power of the zoom level the
// DPI maps to: 120 -> 1.24, 144 -> 2.24, 168 -> 3.1, else 0).
double ChromiumBrowser_GetDpiScale(int32_t dpi);
// The DevTools "key" and "code" of a virtual key; 0 when the table has none.
int ChromiumBrowser_LookupKey(int32_t virtualKey, const char **key, const char **code);
// The DevTools mouse button of the modifier flags: left before right before
// middle; NULL without a button.
const char *ChromiumBrowser_GetButton(uint32_t modifiers);
// Test hooks: frames painted and acknowledged by this browser so far.
int ChromiumBrowser_GetFrameCounts(WebBrowser *browser, int32_t *painted, int32_t *acked);
