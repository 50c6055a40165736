// chromiumbridge.h - NativeInterop for pages drawn by Chromium: a script
// the page target runs before each document's own scripts, which calls the
// skin web server's interop endpoint with synchronous requests.
//
// The script defines NativeInterop only in frames whose origin is the skin
// server's, and window.instanceId (read-only) only in the main frame. The
// server's secret stays inside the script's closure. Exceptions thrown into
// the page: "Invalid argument format", "Unsupported hash algorithm",
// "Connection failed (%d:%d)", "Connection skipped - too many failures"
// (after five failed connections in a row in one document) and
// "Unexpected response - ...". Threads: any (pure text building).
#pragma once

#include <stdint.h>

#define CHROMIUMBRIDGE_MAXHASHBYTES (64 * 1024 * 1024)  // the server's body bound

// The skin web server's base URL ("http://127.0.0.1:<port>/") and its
// interop secret, asked for at each embed; 0 while there is none.
typedef int (*ChromiumBridgeSource)(char *server, int32_t serverSize, char *token,
                                    int32_t tokenSize);

// The page script for one window (its instance id) as text into out.
// 0 when an argument is missing or it does not fit.
int ChromiumBridge_BuildScript(const char *server, const char *token, const char *windowId,
                               char *out, int32_t size);
// The expression that hands a native event to the page's
// DispatchInteropCallback(target, payload) when the page has one.
int ChromiumBridge_BuildDispatch(const char *target, const char *payload, char *out, int32_t size);
