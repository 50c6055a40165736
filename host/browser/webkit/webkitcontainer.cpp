// webkitcontainer.cpp - the view's site in a skin window: an undecorated GTK
// window reparented into the skin window's X11 window, holding one
// WebKitWebView whose settings and signals give the answers the host wants
// (no context menu, no new windows, no downloads, script errors logged,
// stored credentials for authentication).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "browser/webkit/webkitbridge.h"
#include "browser/webkit/webkitbrowser-private.h"
#include "core/core.h"
#include "linux/x11-linux.h"
#include "platform/nativewindow.h"
#include "runtime/config.h"
#include "workflow/workflowapp.h"

// Ties the page's life to one WebBrowser, whose pointer goes to each signal handler.
// WebKitContainer_Create builds the window, script manager and view in a fixed order; after that
// GLib signals drive the code. A main-frame address is checked at load start, at each redirect and
// again when its response arrives, and the bridge opens on commit. Script errors take their own
// path, from an injected script through a message handler to the debug log. The container records
// the last requested size itself, and WebKitContainer_Destroy undoes the embedding with X errors
// trapped.
#define WEBKITCONTAINER_TEXTSIZE 1024

// Script errors and console errors come back through this message handler.
#define WEBKITCONTAINER_ERRORHANDLER "hostScriptError"

// Runs at document start, ahead of the page's own scripts, so that errors in those are caught too.
// The handler name is pasted in from the macro that also registers it, which keeps both ends
// equal. Posting is wrapped in try, so a failed report can't raise another error, and
// console.error still calls the page's original function. The "|0" turns a missing line or column
// into 0.
static const char *const ErrorScript =
    "(function(){var h=window.webkit&&window.webkit.messageHandlers&&"
    "window.webkit.messageHandlers." WEBKITCONTAINER_ERRORHANDLER
    ";if(!h)return;"
    "window.addEventListener('error',function(e){try{h.postMessage({errorLine:e.lineno|0,"
    "errorCharacter:e.colno|0,errorCode:0,errorMessage:String(e.message),"
    "errorUrl:String(e.filename||'')});}catch(x){}});"
    "var ce=console.error;console.error=function(){try{h.postMessage({errorLine:0,"
    "errorCharacter:0,errorCode:0,errorMessage:Array.prototype.map.call(arguments,"
    "String).join(' '),errorUrl:String(location.href)});}catch(x){}"
    "return ce.apply(console,arguments);};})();";

// Compares origins by exact string match, so two addresses that differ only in path are treated
// alike. The allowed origins are worked out anew on each call and follow later changes of
// browser->Url. Returns 1 for allowed and 0 for refused, NULL included.
int WebKitContainer_IsAllowedUrl(WebBrowser *browser, const char *url) {
    if (url == NULL)
        return 0;
    if (g_ascii_strcasecmp(url, "about:blank") == 0)
        return 1;
    char origin[WEBKITBROWSER_URLSIZE], allowed[WEBKITBROWSER_URLSIZE];
    // An address from which no origin can be taken is refused rather than compared.
    if (!WebKitBridge_GetOrigin(url, origin, sizeof(origin)))
        return 0;
    // The skin's own origin and the one the skin window navigated to.
    if (WebKitBridge_GetOrigin(WebKitBrowser_GetContentUrl(), allowed, sizeof(allowed)) &&
        strcmp(origin, allowed) == 0)
        return 1;
    // Matters when the host navigated to a server other than that of the content URL: without it
    // the page the host asked for would be stopped.
    if (WebKitBridge_GetOrigin(browser->Url, allowed, sizeof(allowed)) &&
        strcmp(origin, allowed) == 0)
        return 1;
    return 0;
}

static void WebKitContainer_OnLoadChanged(WebKitWebView *view, WebKitLoadEvent event,
                                          gpointer data) {
    WebBrowser *browser = (WebBrowser *)data;
    // Page script runs before the load finishes, so the bridge opens for
    // the document as soon as it is committed.
    // Main-frame loads to a place outside the skin's origins are stopped as
    // they start, and their answers refused should one come.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
        // The same check runs on a redirect, so an allowed address that forwards to a foreign
        // origin is stopped at that hop.
        const char *uri = webkit_web_view_get_uri(view);
        if (!WebKitContainer_IsAllowedUrl(browser, uri)) {
            Debug_Printf("WebKit: navigation refused (%s)\n", uri != NULL ? uri : "");
            webkit_web_view_stop_loading(view);
        }
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        // Register gets the address the view reports at commit, which after redirects can differ
        // from the one first asked for.
        WebKitBridge_Committed(browser);
        WebKitBridge_Register(browser, webkit_web_view_get_uri(view));
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // WebKitGTK signals FINISHED after a failed or stopped load as well, so the count tells of
        // loads that ended, not of loads that succeeded.
        browser->LoadCount++;
    }
}

static gboolean WebKitContainer_OnProcessTerminated(WebKitWebView *view,
                                                    WebKitWebProcessTerminationReason reason,
                                                    gpointer data) {
    (void)view;
    (void)data;
    // The end of the web process is only logged; nothing here reloads the page.
    Debug_Printf("WebKit: web process ended (%d)\n", (int)reason);
    return FALSE;
}

// WebKitGTK asks here for a view to hold the new window; NULL means there is none, and the page's
// request opens nothing.
static GtkWidget *WebKitContainer_OnCreate(WebKitWebView *view, WebKitNavigationAction *action,
                                           gpointer data) {
    (void)view;
    (void)data;
    WebKitURIRequest *request = webkit_navigation_action_get_request(action);
    const char *uri = request != NULL ? webkit_uri_request_get_uri(request) : NULL;
    Debug_Printf("WebKit: new window refused (%s)\n", uri != NULL ? uri : "");
    return NULL;
}

static gboolean WebKitContainer_OnContextMenu(WebKitWebView *view, WebKitContextMenu *menu,
                                              GdkEvent *event, WebKitHitTestResult *hit,
                                              gpointer data) {
    (void)view;
    (void)menu;
    (void)event;
    (void)hit;
    (void)data;
    return TRUE;  // no menu of the view's own
}

// Returning TRUE says the decision has been made here, which is why each such path first calls
// ignore. FALSE leaves the choice to WebKitGTK's default.
static gboolean WebKitContainer_OnDecidePolicy(WebKitWebView *view, WebKitPolicyDecision *decision,
                                               WebKitPolicyDecisionType type, gpointer data) {
    (void)view;
    WebBrowser *browser = (WebBrowser *)data;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Navigation actions also come for sub-frames; the origin rule applies to the main frame
        // alone.
        return FALSE;  // script always allowed; the main frame is checked below
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        WebKitResponsePolicyDecision *response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIRequest *target = webkit_response_policy_decision_get_request(response);
        const char *uri = webkit_uri_request_get_uri(target);
        // Second barrier behind the stop in WebKitContainer_OnLoadChanged: even if an answer still
        // arrives, the document is not shown. Other resources, such as images and sub-frames, skip
        // this test and go on to the type check.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            !WebKitContainer_IsAllowedUrl(browser, uri)) {
            Debug_Printf("WebKit: navigation refused (%s)\n", uri != NULL ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A type the view can't display, such as an archive, would have to become a download.
        // Ignoring the decision drops the response, for sub-frames too.
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            WebKitURIRequest *request = webkit_response_policy_decision_get_request(response);
            Debug_Printf("WebKit: download refused (%s)\n", webkit_uri_request_get_uri(request));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

static gboolean WebKitContainer_OnAuthenticate(WebKitWebView *view,
                                               WebKitAuthenticationRequest *request,
                                               gpointer data) {
    (void)view;
    (void)data;
    char host[WEBKITCONTAINER_TEXTSIZE] = {0}, realm[WEBKITCONTAINER_TEXTSIZE] = {0};
    char user[320] = {0}, password[320] = {0};
    // A retry means the server has turned down the credentials already given; sending the same
    // stored pair again would only repeat the failure.
    if (webkit_authentication_request_is_retry(request))
        return FALSE;
    if (!WorkflowApp_GetLastWebCredentialTarget(host, realm) ||
        !WorkflowApp_GetWebCredential(1, host, realm, user, sizeof(user), password,
                                      sizeof(password)))
        return FALSE;  // the view's own handling
    // Session persistence lets WebKit reuse the pair while the session lasts without writing it to
    // lasting storage.
    WebKitCredential *credential =
        webkit_credential_new(user, password, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
    memset(password, 0, sizeof(password));
    return TRUE;
}

// Logs one property of a script error in its two forms.
static void WebKitContainer_LogErrorField(JSCValue *error, const char *name) {
    // Properties that are absent, or neither number nor string, are passed over silently, so a
    // partial report still logs what it has. The property value and its text are both owned here
    // and must be released.
    if (!jsc_value_object_has_property(error, name))
        return;
    JSCValue *value = jsc_value_object_get_property(error, name);
    if (jsc_value_is_number(value)) {
        Debug_Printf("Script error: %s (%d)\n", name, (int)jsc_value_to_int32(value));
    } else if (jsc_value_is_string(value)) {
        char *text = jsc_value_to_string(value);
        char cut[WEBKITCONTAINER_TEXTSIZE];
        // Text longer than 1023 bytes is cut, which bounds the length of a log line.
        snprintf(cut, sizeof(cut), "%s", text != NULL ? text : "");
        Debug_Printf("Script error: %s (%s)\n", name, cut);
        g_free(text);
    }
    g_object_unref(value);
}

// Page script can post to this handler too, so the message's shape is not taken for granted:
// anything but an object is dropped.
static void WebKitContainer_OnScriptError(WebKitUserContentManager *manager,
                                          WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)data;
    // This value is borrowed from the result and must not be unreferenced, unlike the property
    // values read from it.
    JSCValue *error = webkit_javascript_result_get_js_value(result);
    if (error == NULL || !jsc_value_is_object(error))
        return;
    static const char *const kNames[] = {"errorLine", "errorCharacter", "errorCode", "errorMessage",
                                         "errorUrl"};
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); i++)
        WebKitContainer_LogErrorField(error, kNames[i]);
}

static void WebKitContainer_ApplySettings(WebKitWebView *view) {
    WebKitSettings *settings = webkit_web_view_get_settings(view);
    // Blocking automatic windows covers those script opens by itself; windows asked for by a
    // user's click still reach WebKitContainer_OnCreate and are refused there. Console output
    // stays off stdout, while console.error arrives through ErrorScript. The closing NULL ends the
    // property list and must stay last.
    g_object_set(
        G_OBJECT(settings), "enable-javascript", TRUE, "auto-load-images", TRUE, "enable-media",
        TRUE, "enable-webaudio", TRUE, "javascript-can-open-windows-automatically", FALSE,
        "enable-write-console-messages-to-stdout", FALSE, "enable-developer-extras", FALSE, NULL);
}

// Returns 1 with *out set, or 0 with *out NULL. The checks that can fail come before the container
// is allocated, so a failure leaves nothing to undo. The caller ends a successful embedding with
// WebKitContainer_Destroy.
int WebKitContainer_Create(WebBrowser *browser, struct Config *windowConfig,
                           WebKitContainer **out) {
    (void)windowConfig;
    *out = NULL;
    WebKitWebContext *context = WebKitBrowser_GetContext();
    Window parent = browser->WindowHandle != NULL ? X11Window_GetXid(browser->WindowHandle) : None;
    GdkDisplay *display = gdk_display_get_default();
    // Reparenting needs X11 on both sides: under Wayland GDK's default display is no X11 display
    // and embedding is declined.
    if (context == NULL || parent == None || display == NULL || !GDK_IS_X11_DISPLAY(display)) {
        Debug_Printf("WebKit: no X11 window to embed in\n");
        return 0;
    }
    // The skin window was made on the host's own connection: GDK's may ask
    // for it only once the server has it.
    X11Display *host = NULL;
    if (X11Display_Get(&host) && host->Connection != NULL)
        XSync(host->Connection, False);
    // The returned reference is kept in container->Foreign and released by
    // WebKitContainer_Destroy.
    GdkWindow *foreign = gdk_x11_window_foreign_new_for_display(display, parent);
    if (foreign == NULL) {
        Debug_Printf("WebKit: skin window %lu unknown to GDK\n", (unsigned long)parent);
        return 0;
    }
    NativeRect client = {0, 0, 0, 0};
    NativeWindow_GetBackend()->GetClientRect(browser->WindowHandle, &client);
    int32_t width = client.Right - client.Left, height = client.Bottom - client.Top;
    // GTK accepts only positive window sizes, so a skin window with an empty client area of 0 x 0
    // starts with a 1 x 1 view.
    if (width < 1)
        width = 1;
    if (height < 1)
        height = 1;

    WebKitContainer *container =
        (WebKitContainer *)MEMORY_ALLOC(sizeof(WebKitContainer), MEMORY_HEAP);
    container->Foreign = foreign;
    container->Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(container->Window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(container->Window), width, height);

    // The manager must exist before the view, which can take one only at construction. Script and
    // handler are in place before any page loads.
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    WebKitUserScript *errors =
        webkit_user_script_new(ErrorScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, errors);
    webkit_user_script_unref(errors);
    webkit_user_content_manager_register_script_message_handler(manager,
                                                                WEBKITCONTAINER_ERRORHANDLER);
    g_signal_connect(manager, "script-message-received::" WEBKITCONTAINER_ERRORHANDLER,
                     G_CALLBACK(WebKitContainer_OnScriptError), browser);
    // Both properties are construct-only in WebKitGTK: setting them on a finished view would not
    // work.
    container->View = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, NULL));
    // The view holds its own reference from here on.
    g_object_unref(manager);
    WebKitWebView *view = WEBKIT_WEB_VIEW(container->View);
    WebKitContainer_ApplySettings(view);
    WebKitBridge_AddUserScript(view);
    // A borrowed pointer, which WebKitContainer_Destroy clears before the view goes.
    g_object_set_data(G_OBJECT(view), "host-browser", browser);
    g_signal_connect(view, "load-changed", G_CALLBACK(WebKitContainer_OnLoadChanged), browser);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(WebKitContainer_OnProcessTerminated), browser);
    g_signal_connect(view, "create", G_CALLBACK(WebKitContainer_OnCreate), browser);
    g_signal_connect(view, "context-menu", G_CALLBACK(WebKitContainer_OnContextMenu), browser);
    g_signal_connect(view, "decide-policy", G_CALLBACK(WebKitContainer_OnDecidePolicy), browser);
    g_signal_connect(view, "authenticate", G_CALLBACK(WebKitContainer_OnAuthenticate), browser);

    // The window takes over the view's floating reference, so destroying the window later also
    // takes the view.
    gtk_container_add(GTK_CONTAINER(container->Window), container->View);
    // Realizing creates the GDK window without showing it; before that there is nothing to
    // reparent. Showing comes after the reparent, so the container doesn't first appear as a
    // separate window on the desktop.
    gtk_widget_realize(container->Window);
    gdk_window_reparent(gtk_widget_get_window(container->Window), foreign, 0, 0);
    gtk_widget_show_all(container->Window);
    gtk_window_move(GTK_WINDOW(container->Window), 0, 0);
    gtk_window_resize(GTK_WINDOW(container->Window), width, height);
    container->Width = width;
    container->Height = height;
    *out = container;
    return 1;
}

// NULL or an already cleared handle counts as success, and the handle is cleared at the end, so a
// repeated call does no harm.
int WebKitContainer_Destroy(WebKitContainer **handle) {
    if (handle == NULL || *handle == NULL)
        return 1;
    WebKitContainer *container = *handle;
    if (container->View != NULL)
        g_object_set_data(G_OBJECT(container->View), "host-browser", NULL);
    // A closed skin window takes its X window, and with it our reparented
    // one, before the browser is unembedded: X errors about windows gone
    // already are expected here, and GDK's default handler would end us.
    GdkDisplay *display = gdk_display_get_default();
    int trapped = display != NULL && GDK_IS_X11_DISPLAY(display);
    if (trapped)
        gdk_x11_display_error_trap_push(display);
    if (container->Window != NULL)
        gtk_widget_destroy(container->Window);
    if (container->Foreign != NULL)
        g_object_unref(container->Foreign);
    if (trapped) {
        // X errors arrive later than the requests that cause them. The sync waits until the server
        // has handled the destroy requests, so their errors come in while the trap is still set.
        gdk_display_sync(display);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    MEMORY_FREE(container, sizeof(WebKitContainer), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

int WebKitContainer_GetSize(WebKitContainer *container, int32_t *width, int32_t *height) {
    // GTK's own answer lags until the server confirms: the request counts.
    *width = container->Width;
    *height = container->Height;
    return 1;
}

// The request is recorded unclamped while the window gets at least 1 x 1: after a request for 0 x
// 0, WebKitContainer_GetSize answers 0 x 0.
int WebKitContainer_SetSize(WebKitContainer *container, int32_t width, int32_t height) {
    container->Width = width;
    container->Height = height;
    gtk_window_resize(GTK_WINDOW(container->Window), width > 0 ? width : 1,
                      height > 0 ? height : 1);
    return 1;
}

// Two levels of focus are needed: the container's X window must receive the keys, and inside it
// GTK must pass them to the view. The first step is skipped while the window is unrealized.
int WebKitContainer_Focus(WebKitContainer *container) {
    GdkWindow *window = gtk_widget_get_window(container->Window);
    if (window != NULL)
        gdk_window_focus(window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(container->View);
    return 1;
}
