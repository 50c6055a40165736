// webkitbrowser-private.h - what the engine's three parts share: the browser
// record, the process-wide web context and the container and bridge calls.
#pragma once

#include <stdint.h>
#include <webkit2/webkit2.h>

#include "browser/webbrowser.h"

#define WEBKITBROWSER_MAGIC 0x57424b31u
#define WEBKITBROWSER_URLSIZE 2048
// The private scheme the page's NativeInterop calls go through.
#define WEBKITBROWSER_SCHEME "orbinterop"

struct NativeWindow;

typedef struct WebKitContainer {
    GtkWidget *Window;      // undecorated toplevel, reparented into the skin window
    GtkWidget *View;        // the WebKitWebView
    GdkWindow *Foreign;     // the skin window as GDK knows it
    int32_t Width, Height;  // the size last given to the window
} WebKitContainer;

struct WebBrowser {
    uint32_t Magic;
    WebKitContainer *Container;  // NULL when not embedded
    int32_t Registered;          // NativeInterop given to a page
    char Url[WEBKITBROWSER_URLSIZE];
    char PageUrl[WEBKITBROWSER_URLSIZE];  // Url cut at "#" and "?"
    struct NativeWindow *WindowHandle;
    void *SkinWindow;
    char InstanceId[41];
    void *PaintContext;
    WebBrowserPaintCallback PaintCallback;
    int32_t Width, Height;
    int32_t LoadCount, ResizeCount;
    // Documents committed in the view, and the one the bridge answers.
    uint32_t Generation, BridgeGeneration;
};

// Process-wide state of the engine.
WebKitWebContext *WebKitBrowser_GetContext(void);
const char *WebKitBrowser_GetContentUrl(void);

// The container (webkitcontainer.cpp).
int WebKitContainer_Create(WebBrowser *browser, struct Config *windowConfig, WebKitContainer **out);
int WebKitContainer_Destroy(WebKitContainer **container);
int WebKitContainer_SetSize(WebKitContainer *container, int32_t width, int32_t height);
int WebKitContainer_GetSize(WebKitContainer *container, int32_t *width, int32_t *height);
int WebKitContainer_Focus(WebKitContainer *container);
// Whether a main-frame URL may open in the view.
int WebKitContainer_IsAllowedUrl(WebBrowser *browser, const char *url);

// The bridge (webkitbridge.cpp).
int WebKitBridge_Init(WebKitWebContext *context);
int WebKitBridge_AddUserScript(WebKitWebView *view);
// A new document in the main frame: the bridge closes until registered.
int WebKitBridge_Committed(WebBrowser *browser);
// Called for each committed main-frame document; 1 when the page may use the
// bridge (the navigated URL, once per browser).
int WebKitBridge_Register(WebBrowser *browser, const char *url);
int WebKitBridge_DispatchEvent(WebBrowser *browser, const char *target, const char *payload);
int WebKitBridge_Forget(WebBrowser *browser);
