// webkitbrowser.cpp - the WebKitGTK engine's table: the browser record, the
// process-wide web context, GLib's default context turned from the host's
// own loop, Init's version floor and the cache flush.
#include "browser/webkit/webkitbrowser.h"

#include <gdk/gdkx.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "browser/webkit/webkitbrowser-private.h"
#include "core/core.h"
#include "core/ticks.h"
#include "platform/nativewindow.h"
#include "platform/pollset.h"
#include "runtime/config.h"
#include "workflow/workflowapp.h"

// Sizes both the poll array in WebKitBrowser_Pump and the list of watched descriptors, so whatever
// one pump can poll also fits in the list.
#define WEBKITBROWSER_MAXFDS 256
// Serves twice: as the period of the loop descriptor's timer and as the longest wait of one turn
// in WebKitBrowser_RunMessageLoop, so a quit request is seen within about 4 ms of idle time.
#define WEBKITBROWSER_TIMERMS 4

// The one engine of the process, shared by every browser record. No lock guards it, so its calls
// belong on the thread that pumps the loop.
typedef struct WebKitEngine {
    int32_t Initialized;
    WebKitWebContext *Context;
    WebKitWebsiteDataManager *DataManager;
    // Empty when the macro did not expand; the cache flush then has no host to match and removes
    // nothing.
    char ContentUrl[WEBKITBROWSER_URLSIZE];
    char DataFolder[1024];
    int32_t Ephemeral;
    // The loop descriptor: an epoll set of GLib's descriptors and a timer
    // that covers GLib's timeouts.
    int32_t LoopFd, TimerFd;
    // The descriptors now in LoopFd, apart from the timer, which WebKitBrowser_OpenLoop adds on
    // its own. The order carries no meaning, since removal moves the last entry into the gap.
    int32_t WatchedFds[WEBKITBROWSER_MAXFDS];
    int32_t WatchedCount;
    int32_t QuitRequested;
    // Set by Init and cleared by the first successful Embed or by Shutdown. While it is set, no
    // flush has been started since Init.
    int32_t FlushPending;
    WebKitBrowserMessageFunction MessageFunction;
} WebKitEngine;

// The initializer is positional, so a new field needs its value at the same place here. The two
// descriptors start as POLLSET_NONE because 0 would be a valid descriptor.
static WebKitEngine Engine = {0,   NULL, NULL, {0}, {0}, 0, POLLSET_NONE, POLLSET_NONE,
                              {0}, 0,    0,    0,   NULL};

// Borrowed: the engine keeps the reference and drops it in Shutdown. NULL until Init has come as
// far as creating the context.
WebKitWebContext *WebKitBrowser_GetContext(void) {
    return Engine.Context;
}

const char *WebKitBrowser_GetContentUrl(void) {
    return Engine.ContentUrl;
}

// Guards the engine's entry points against a pointer that is not one of its records. It hands the
// pointer back so that a call can read a field in the same expression.
static WebBrowser *WebKitBrowser_Check(WebBrowser *browser) {
    CLASS_CHECK_POINTER(browser);
    CORE_ASSERT(browser->Magic == WEBKITBROWSER_MAGIC, "Not a WebKit browser\n");
    return browser;
}

// The loop ---------------------------------------------------------------------

// Keeps the epoll set equal to the descriptors GLib asked for.
static void WebKitBrowser_SyncFds(const GPollFD *fds, int32_t count) {
    // Without an open loop descriptor there is nothing to mirror; WebKitBrowser_Pump still works,
    // as it polls GLib's descriptors directly.
    if (Engine.LoopFd == POLLSET_NONE)
        return;
    // First pass: drop what GLib no longer asks for. The index advances only when an entry stays.
    for (int32_t i = 0; i < Engine.WatchedCount;) {
        int32_t found = 0;
        for (int32_t j = 0; j < count && !found; j++) found = fds[j].fd == Engine.WatchedFds[i];
        if (found) {
            i++;
            continue;
        }
        PollSet_Remove(Engine.LoopFd, Engine.WatchedFds[i]);
        // The last entry fills the gap, so index i must be looked at again. With 5, 7, 9 watched
        // and 5 gone, the list becomes 9, 7 and the next turn tests 9.
        Engine.WatchedFds[i] = Engine.WatchedFds[--Engine.WatchedCount];
    }
    // Second pass: add what is new. GLib may list one descriptor several times, but the search
    // covers entries added in this same pass, so it is registered once.
    for (int32_t j = 0; j < count; j++) {
        int32_t found = 0;
        for (int32_t i = 0; i < Engine.WatchedCount && !found; i++)
            found = fds[j].fd == Engine.WatchedFds[i];
        if (found || fds[j].fd < 0 || Engine.WatchedCount >= WEBKITBROWSER_MAXFDS)
            continue;
        // A descriptor is recorded only when the add succeeded, so a refused one is tried again on
        // the next pump.
        if (PollSet_Add(Engine.LoopFd, fds[j].fd, (uint64_t)fds[j].fd))
            Engine.WatchedFds[Engine.WatchedCount++] = fds[j].fd;
    }
}

// One turn of GLib's default context, done by hand as prepare, query, poll, check and dispatch so
// that the host decides how long it may block and learns which descriptors to watch. Returns 1
// when a turn ran, even if nothing was ready.
int WebKitBrowser_Pump(int32_t timeoutMs) {
    GMainContext *context = g_main_context_default();
    // Fails when another thread owns the context; GLib allows only the owner to prepare, check and
    // dispatch.
    if (!g_main_context_acquire(context))
        return 0;
    if (Engine.TimerFd != POLLSET_NONE)
        PollTimer_Take(Engine.TimerFd);
    GPollFD fds[WEBKITBROWSER_MAXFDS];
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    gint timeout = -1;
    // The result is the number of descriptors GLib needs, which can exceed the array; it is cut
    // below so that the later loops stay within fds.
    gint count = g_main_context_query(context, priority, &timeout, fds, WEBKITBROWSER_MAXFDS);
    if (count > WEBKITBROWSER_MAXFDS)
        count = WEBKITBROWSER_MAXFDS;
    // GLib's -1 means no timeout of its own. With timeoutMs 10, GLib's -1 or 50 becomes 10, while
    // 3 stays 3 and 0 polls without waiting.
    if (timeout < 0 || timeout > timeoutMs)
        timeout = timeoutMs;
    // Reached with a negative timeoutMs, which thus means "do not wait" instead of the endless
    // wait g_poll would make of it.
    if (timeout < 0)
        timeout = 0;
    g_poll(fds, (guint)count, timeout);
    // The check must follow every prepare and poll, as it reads the poll results back into the
    // sources; dispatch then runs their callbacks, including the engine's own completion
    // callbacks.
    if (g_main_context_check(context, priority, fds, count))
        g_main_context_dispatch(context);
    // The list is the one queried before dispatch. Descriptors that a callback opened join the
    // epoll set on the next pump.
    WebKitBrowser_SyncFds(fds, count);
    g_main_context_release(context);
    return 1;
}

// Gives the descriptor the host can wait on in its own loop; when it becomes ready, the host is to
// call WebKitBrowser_Pump. Returns 0, with POLLSET_NONE in fd, when the loop is not open.
int WebKitBrowser_GetLoopFd(int32_t *fd) {
    CLASS_CHECK_OUT(fd);
    *fd = Engine.LoopFd;
    return Engine.LoopFd != POLLSET_NONE;
}

// The flag is cleared on entry, so only a quit requested during the run ends it, typically from a
// callback that the pump dispatches.
static int WebKitBrowser_RunMessageLoop(void) {
    Engine.QuitRequested = 0;
    while (!Engine.QuitRequested) WebKitBrowser_Pump(WEBKITBROWSER_TIMERMS);
    return 1;
}

static int WebKitBrowser_QuitMessageLoop(void) {
    Engine.QuitRequested = 1;
    return 1;
}

// Instances --------------------------------------------------------------------

static int WebKitBrowser_CreateInstance(WebBrowser **out) {
    // The record has no view yet: Embed creates the container, and most calls before that do
    // nothing or return 0.
    CLASS_CHECK_OUT(out);
    WebBrowser *browser = (WebBrowser *)MEMORY_ALLOC(sizeof(WebBrowser), MEMORY_HEAP);
    browser->Magic = WEBKITBROWSER_MAGIC;
    *out = browser;
    return 1;
}

static int WebKitBrowser_Unembed(WebBrowser *browser);

// Takes the handle's address so that the caller's pointer becomes NULL. An already NULL handle
// counts as released.
static int WebKitBrowser_ReleaseInstance(WebBrowser **handle) {
    CLASS_CHECK_OUT(handle);
    if (*handle == NULL)
        return 1;
    WebBrowser *browser = WebKitBrowser_Check(*handle);
    // Runs while the mark is still set, because Unembed checks it and the bridge and container
    // need the whole record.
    WebKitBrowser_Unembed(browser);
    browser->Magic = 0;
    MEMORY_FREE(browser, sizeof(WebBrowser), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

static int WebKitBrowser_Embed(WebBrowser *browser, const WebBrowserHostWindow *window,
                               struct Config *windowConfig) {
    WebKitBrowser_Check(browser);
    CLASS_CHECK_POINTER(window);
    // The window fields are filled before WebKitContainer_Create, which receives the record and
    // may read them.
    browser->WindowHandle = window->Handle;
    browser->SkinWindow = window->SkinWindow;
    snprintf(browser->InstanceId, sizeof(browser->InstanceId), "%s",
             window->InstanceId != NULL ? window->InstanceId : "");
    WebKitContainer *container = NULL;
    WebKitContainer_Create(browser, windowConfig, &container);
    browser->Container = container;
    // The flag is cleared before the flush because the flush pumps the loop, and a callback run
    // there must not start a second one. The wait makes this first Embed block for up to 5 seconds
    // for the fetch and as long again for the removal.
    if (browser->Container != NULL && Engine.FlushPending) {
        Engine.FlushPending = 0;
        WebKitBrowser_FlushCache();
    }
    // The return value of WebKitContainer_Create is not used: the pointer alone tells whether
    // embedding worked.
    CORE_ASSERT(browser->Container != NULL, "Assertion failed (%s)\n%s",
                "WebBrowser->WebBrowserObject != NULL", "Unable to embed web browser");
    return 1;
}

static int WebKitBrowser_IsEmbedded(WebBrowser *browser) {
    return WebKitBrowser_Check(browser)->Container != NULL;
}

// Also called by ReleaseInstance for a browser that was never embedded, so both calls below can
// meet a NULL Container. The bridge forgets the browser before its view goes away.
static int WebKitBrowser_Unembed(WebBrowser *browser) {
    WebKitBrowser_Check(browser);
    WebKitBridge_Forget(browser);
    WebKitContainer_Destroy(&browser->Container);
    return 1;
}

// Needs an embedded browser: unlike the size and editing calls, it asserts on a missing container.
static int WebKitBrowser_Navigate(WebBrowser *browser, const char *url) {
    WebKitBrowser_Check(browser);
    CLASS_CHECK_POINTER(browser->Container);
    // Stored before the load starts, so that callbacks during the load find the new address in the
    // record. Text beyond 2047 bytes is cut, and the same cut text is loaded.
    snprintf(browser->Url, sizeof(browser->Url), "%s", url != NULL ? url : "");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(browser->Container->View), browser->Url);
    return 1;
}

static int WebKitBrowser_SetSize(WebBrowser *browser, int32_t width, int32_t height) {
    WebKitBrowser_Check(browser);
    if (browser->Container == NULL)
        return 1;
    int32_t currentWidth = 0, currentHeight = 0;
    WebKitContainer_GetSize(browser->Container, &currentWidth, &currentHeight);
    // An unchanged size stops here, which keeps ResizeCount a count of real changes and spares the
    // page a needless layout.
    if (currentWidth == width && currentHeight == height)
        return 1;
    // The host window is resized before the view inside it. The zero position is ignored because
    // of the no-move flag.
    if (browser->WindowHandle != NULL)
        NativeWindow_GetBackend()->SetPos(browser->WindowHandle, 0, 0, width, height,
                                          NW_SWP_NOMOVE | NW_SWP_NOZORDER | NW_SWP_NOACTIVATE);
    WebKitContainer_SetSize(browser->Container, width, height);
    browser->ResizeCount++;
    return 1;
}

// The zoom in percent: dpi * 1.041666 in single precision, raised.
static int32_t WebKitBrowser_ZoomPercent(int32_t dpi) {
    // The factor lies just under 100/96, so rounding up restores the whole percent: 96 dpi gives
    // about 99.99994 and so 100, and 144 dpi gives about 149.9999 and so 150.
    return (int32_t)ceilf((float)dpi * 1.041666f);
}

static int WebKitBrowser_SetDpi(WebBrowser *browser, int32_t dpi) {
    WebKitBrowser_Check(browser);
    if (browser->Container == NULL)
        return 0;
    // WebKit takes a factor, not a percentage: 150 becomes 1.5.
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(browser->Container->View),
                                   WebKitBrowser_ZoomPercent(dpi) / 100.0);
    return 1;
}

// Editing: each command runs only when the view reports it enabled.
static void WebKitBrowser_OnCanExecute(GObject *source, GAsyncResult *result, gpointer data) {
    const char *command = (const char *)data;
    // With no error pointer, a failed query also reads as false and is logged as not enabled.
    if (webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, NULL))
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(source), command);
    else
        Debug_Printf("WebKit: %s not enabled\n", command);
}

// Only starts the query; WebKitBrowser_OnCanExecute runs the command on a later pump. The return
// value 1 therefore does not say that the edit happened. The command's text is kept by pointer
// until then, so it must be a constant, as all callers here pass.
static int WebKitBrowser_Edit(WebBrowser *browser, const char *command) {
    WebKitBrowser_Check(browser);
    if (browser->Container == NULL)
        return 1;
    webkit_web_view_can_execute_editing_command(WEBKIT_WEB_VIEW(browser->Container->View), command,
                                                NULL, WebKitBrowser_OnCanExecute,
                                                (gpointer)command);
    return 1;
}

static int WebKitBrowser_SimulateUndo(WebBrowser *browser) {
    return WebKitBrowser_Edit(browser, WEBKIT_EDITING_COMMAND_UNDO);
}
static int WebKitBrowser_SimulateRedo(WebBrowser *browser) {
    return WebKitBrowser_Edit(browser, WEBKIT_EDITING_COMMAND_REDO);
}
static int WebKitBrowser_SimulateCut(WebBrowser *browser) {
    return WebKitBrowser_Edit(browser, WEBKIT_EDITING_COMMAND_CUT);
}
static int WebKitBrowser_SimulateCopy(WebBrowser *browser) {
    return WebKitBrowser_Edit(browser, WEBKIT_EDITING_COMMAND_COPY);
}
static int WebKitBrowser_SimulatePaste(WebBrowser *browser) {
    return WebKitBrowser_Edit(browser, WEBKIT_EDITING_COMMAND_PASTE);
}
static int WebKitBrowser_SimulateDelete(WebBrowser *browser) {
    // WebKitGTK has no named constant for this command, so its WebKit name is given as text.
    return WebKitBrowser_Edit(browser, "Delete");
}
static int WebKitBrowser_SimulateSelectAll(WebBrowser *browser) {
    return WebKitBrowser_Edit(browser, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

static int WebKitBrowser_DispatchEvent(WebBrowser *browser, const char *target, const char *payload,
                                       struct Stream *result) {
    (void)result;  // the page is never waited for, so nothing comes back
    WebKitBrowser_Check(browser);
    if (browser->Container == NULL)
        return 0;
    return WebKitBridge_DispatchEvent(browser, target != NULL ? target : "",
                                      payload != NULL ? payload : "");
}

static int WebKitBrowser_SetPaintCallback(WebBrowser *browser, void *context,
                                          WebBrowserPaintCallback callback) {
    WebKitBrowser_Check(browser);
    browser->PaintContext = context;  // the view paints itself: never called
    browser->PaintCallback = callback;
    return 1;
}

// Init and Shutdown ------------------------------------------------------------

static int WebKitBrowser_ParseVersion(const char *text, int32_t *major, int32_t *minor) {
    *major = 0;
    *minor = 0;
    return sscanf(text, "%d.%d", major, minor) >= 1;
}

// Also serves a half-opened loop. The watched list is emptied with the set, or the next loop would
// take old entries for registered ones.
static void WebKitBrowser_CloseLoop(void) {
    PollTimer_Close(&Engine.TimerFd);
    PollSet_Close(&Engine.LoopFd);
    Engine.WatchedCount = 0;
}

static int WebKitBrowser_OpenLoop(void) {
    // The timer wakes a host that waits on the epoll set alone, since GLib's timeouts have no
    // descriptor. Its tag of all ones cannot equal a descriptor's tag, because only values from 0
    // up are added by WebKitBrowser_SyncFds.
    if (!PollSet_Create(&Engine.LoopFd) ||
        !PollTimer_Create(WEBKITBROWSER_TIMERMS, &Engine.TimerFd) ||
        !PollSet_Add(Engine.LoopFd, Engine.TimerFd, (uint64_t)-1)) {
        WebKitBrowser_CloseLoop();
        return 0;
    }
    return 1;
}

// WebKit's helper processes run in bubblewrap's namespaces where the
// system grants them; a trial run tells, and without them the host logs
// why and goes on unsandboxed.
static int WebKitBrowser_SandboxUsable(void) {
    char *bwrap = g_find_program_in_path("bwrap");
    if (bwrap == NULL) {
        Debug_Printf("WebKit: sandbox off (no bwrap)\n");
        return 0;
    }
    // The trial asks for every namespace and runs a program that does nothing, so a failure points
    // at the sandbox setup. The first entry borrows bwrap, which is why it is freed only after the
    // spawn.
    const char *argv[] = {bwrap, "--ro-bind", "/", "/", "--unshare-all", "--", "/bin/true", NULL};
    gint status = -1;
    gboolean ran =
        g_spawn_sync(NULL, (gchar **)argv, NULL,
                     (GSpawnFlags)(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), NULL,
                     NULL, NULL, NULL, &status, NULL);
    g_free(bwrap);
    // Both are needed: the spawn can succeed while bwrap itself exits with an error, as it does
    // when the kernel refuses a namespace.
    if (!ran || !g_spawn_check_wait_status(status, NULL)) {
        Debug_Printf("WebKit: sandbox off (namespaces refused)\n");
        return 0;
    }
    return 1;
}

static int WebKitBrowser_CreateContext(void) {
    char ephemeral[16] = {0};
    WorkflowApp_GetConfigString("WebKit.Ephemeral", "false", ephemeral, sizeof(ephemeral));
    // Accepts "true" in any letter case or "1"; any other text keeps the data on disk.
    Engine.Ephemeral = g_ascii_strcasecmp(ephemeral, "true") == 0 || strcmp(ephemeral, "1") == 0;
    if (Engine.Ephemeral) {
        Engine.DataManager = webkit_website_data_manager_new_ephemeral();
    } else {
        snprintf(Engine.DataFolder, sizeof(Engine.DataFolder), "%s/orbhost/webkit",
                 g_get_user_cache_dir());
        char *data = g_build_filename(Engine.DataFolder, "data", NULL);
        char *cache = g_build_filename(Engine.DataFolder, "cache", NULL);
        // Both folders lie under the user's cache directory, so even the persistent data is kept
        // where the system expects disposable files.
        Engine.DataManager = webkit_website_data_manager_new("base-data-directory", data,
                                                             "base-cache-directory", cache, NULL);
        g_free(data);
        g_free(cache);
    }
    Engine.Context = webkit_web_context_new_with_website_data_manager(Engine.DataManager);
    // The document viewer model keeps WebKit's caching at its lowest.
    webkit_web_context_set_cache_model(Engine.Context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // WebKit requires this setting before the context starts its first web process, so it belongs
    // here and not in Embed.
    if (WebKitBrowser_SandboxUsable())
        webkit_web_context_set_sandbox_enabled(Engine.Context, TRUE);
    return WebKitBridge_Init(Engine.Context);
}

// Runs from the cheap checks to the lasting steps: macros, version floor, display, loop
// descriptor, context. Initialized is set last, so a failed call can be repeated, while a call
// after success returns at once.
static int WebKitBrowser_Init(void) {
    if (Engine.Initialized)
        return 1;
    WorkflowApp_AddMacro("Host", "WebKit");
    char version[64];
    snprintf(version, sizeof(version), "%u.%u.%u", webkit_get_major_version(),
             webkit_get_minor_version(), webkit_get_micro_version());
    char major[16];
    snprintf(major, sizeof(major), "%u", webkit_get_major_version());
    // Published before the version check, so the message shown on a version failure can already
    // use them.
    WorkflowApp_AddMacro("HostVersion", version);
    WorkflowApp_AddMacro("HostMajorVersion", major);
    Debug_Printf("WebKit %s\n", version);
    WorkflowApp_ExpandString("{ContentUrl}", Engine.ContentUrl, sizeof(Engine.ContentUrl));
    // A brace left in the text shows that the macro was not known and stayed unexpanded.
    if (strchr(Engine.ContentUrl, '{') != NULL)
        Engine.ContentUrl[0] = 0;  // no skin web server

    char ieFloor[64] = {0};
    if (WorkflowApp_GetConfigString("IE.MinVersion", "", ieFloor, sizeof(ieFloor)) &&
        ieFloor[0] != 0)
        Debug_Printf("IE.MinVersion (%s) has no meaning for WebKit\n", ieFloor);
    char floor[64] = {0};
    WorkflowApp_GetConfigString("WebKit.MinVersion", "2.40", floor, sizeof(floor));
    // An entry that is present but empty also gets the default floor.
    if (floor[0] == 0)
        snprintf(floor, sizeof(floor), "2.40");
    int32_t floorMajor = 0, floorMinor = 0;
    WebKitBrowser_ParseVersion(floor, &floorMajor, &floorMinor);
    int32_t haveMajor = (int32_t)webkit_get_major_version();
    int32_t haveMinor = (int32_t)webkit_get_minor_version();
    // Compared as numbers, major first: 2.38 fails a floor of 2.40, and so does 2.9, while 3.0
    // passes without a look at the minor.
    if (haveMajor < floorMajor || (haveMajor == floorMajor && haveMinor < floorMinor)) {
        Debug_Printf("WebKit %s is older than WebKit.MinVersion (%s)\n", version, floor);
        if (Engine.MessageFunction != NULL)
            Engine.MessageFunction("Host_IEVersionFail", "Host");
        return 0;
    }
    // The check variant reports a missing display to the caller, where gtk_init would end the
    // process.
    if (!gtk_init_check(NULL, NULL)) {
        Debug_Printf("WebKit: no display for GTK\n");
        return 0;
    }
    if (!WebKitBrowser_OpenLoop()) {
        Debug_Printf("WebKit: unable to create the loop descriptor\n");
        return 0;
    }
    if (!WebKitBrowser_CreateContext()) {
        WebKitBrowser_CloseLoop();
        return 0;
    }
    Engine.Initialized = 1;
    // WebKit answers data requests only once a view exists: the first Embed
    // runs Init's flush.
    Engine.FlushPending = 1;
    return 1;
}

static int WebKitBrowser_Shutdown(void) {
    if (!Engine.Initialized)
        return 1;
    // A flush still pending means that no view was embedded, so WebKit would not answer and the
    // wait would run to its limit. Otherwise the flush must come first, as it needs the context.
    if (!Engine.FlushPending)
        WebKitBrowser_FlushCache();
    Engine.FlushPending = 0;
    // These are the engine's own references; anything else still holding the context or the
    // manager keeps it alive.
    if (Engine.Context != NULL)
        g_object_unref(Engine.Context);
    if (Engine.DataManager != NULL)
        g_object_unref(Engine.DataManager);
    Engine.Context = NULL;
    Engine.DataManager = NULL;
    // Let the helper processes see the context go.
    for (int32_t i = 0; i < 20; i++) WebKitBrowser_Pump(0);
    if (Engine.Ephemeral == 0 && Engine.DataFolder[0] != 0 && Engine.ContentUrl[0] == 0)
        Engine.DataFolder[0] = 0;
    // Follows the pumps above, which still add and remove descriptors in the epoll set.
    WebKitBrowser_CloseLoop();
    Engine.Initialized = 0;
    return 1;
}

// Must be called before Init for the version failure to reach the function; with none set, the
// failure is only logged.
int WebKitBrowser_SetMessageFunction(WebKitBrowserMessageFunction function) {
    Engine.MessageFunction = function;
    return 1;
}

// The cache flush ----------------------------------------------------------------

typedef struct WebKitFlush {
    int32_t Done;
    GList *Records;
} WebKitFlush;

static void WebKitBrowser_OnFetched(GObject *source, GAsyncResult *result, gpointer data) {
    WebKitFlush *flush = (WebKitFlush *)data;
    // An error gives a NULL list, so a failed fetch counts as finished with no records.
    flush->Records =
        webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, NULL);
    flush->Done = 1;
}

static void WebKitBrowser_OnRemoved(GObject *source, GAsyncResult *result, gpointer data) {
    webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, NULL);
    ((WebKitFlush *)data)->Done = 1;
}

// The completion callbacks arrive through GLib's default context, so the wait has to pump it.
// Other events are handled meanwhile too. Returns 0 when 5 seconds pass without an answer.
static int WebKitBrowser_WaitFlush(WebKitFlush *flush) {
    uint64_t start = Time_GetTickCount();
    while (!flush->Done && Time_GetTickCount() - start < 5000) WebKitBrowser_Pump(10);
    return flush->Done;
}

// Removes only the cached files of the skin's host, and leaves other sites' records in place. It
// blocks until WebKit answers or the waits run out, and returns 1 in each case, as a stale cache
// is no reason to stop the host.
int WebKitBrowser_FlushCache(void) {
    if (Engine.Context == NULL)
        return 1;
    WebKitWebsiteDataManager *manager = webkit_web_context_get_website_data_manager(Engine.Context);
    uint64_t start = Time_GetTickCount();
    int32_t removed = 0, checked = 0;
    // The content URL's host names the records of the skin's origin.
    char host[WEBKITBROWSER_URLSIZE] = {0};
    GUri *uri =
        Engine.ContentUrl[0] != 0 ? g_uri_parse(Engine.ContentUrl, G_URI_FLAGS_NONE, NULL) : NULL;
    // Copied because the host text belongs to uri, which is released next. Scheme and port drop
    // out, since WebKit names its records by host.
    if (uri != NULL && g_uri_get_host(uri) != NULL)
        snprintf(host, sizeof(host), "%s", g_uri_get_host(uri));
    if (uri != NULL)
        g_uri_unref(uri);
    // Only the two caches: cookies and local storage of the same host survive the flush.
    WebKitWebsiteDataTypes types =
        (WebKitWebsiteDataTypes)(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE);
    WebKitFlush fetch = {0, NULL};
    webkit_website_data_manager_fetch(manager, types, NULL, WebKitBrowser_OnFetched, &fetch);
    if (WebKitBrowser_WaitFlush(&fetch)) {
        GList *matching = NULL;
        for (GList *item = fetch.Records; item != NULL; item = item->next) {
            WebKitWebsiteData *record = (WebKitWebsiteData *)item->data;
            checked++;
            const char *name = webkit_website_data_get_name(record);
            // An empty host matches nothing, so the log then reports every record as checked and
            // none as removed.
            if (host[0] != 0 && name != NULL && g_ascii_strcasecmp(name, host) == 0) {
                matching = g_list_prepend(matching, record);
                removed++;
            }
        }
        if (matching != NULL) {
            WebKitFlush remove = {0, NULL};
            webkit_website_data_manager_remove(manager, types, matching, NULL,
                                               WebKitBrowser_OnRemoved, &remove);
            WebKitBrowser_WaitFlush(&remove);
            // Frees only the list's nodes: the records in it are borrowed from fetch.Records,
            // which releases them below.
            g_list_free(matching);
        }
        g_list_free_full(fetch.Records, (GDestroyNotify)webkit_website_data_unref);
    }
    Debug_Printf("Browser cache flushed (%d removed) (%d checked) (%.2f seconds)\n", removed,
                 checked, (double)(Time_GetTickCount() - start) / 1000.0);
    return 1;
}

// For tests and the host --------------------------------------------------------

int WebKitBrowser_GetLoadCount(WebBrowser *browser, int32_t *count) {
    *count = WebKitBrowser_Check(browser)->LoadCount;
    return 1;
}

// Counts the SetSize calls that changed the size, not all calls.
int WebKitBrowser_GetResizeCount(WebBrowser *browser, int32_t *count) {
    *count = WebKitBrowser_Check(browser)->ResizeCount;
    return 1;
}

int WebKitBrowser_GetZoom(WebBrowser *browser, int32_t *percent) {
    WebKitBrowser_Check(browser);
    *percent = 0;
    if (browser->Container == NULL)
        return 0;
    // Rounded to the nearest percent because the stored factor is binary: 1.1 times 100 can come
    // out slightly off 110.
    double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(browser->Container->View));
    *percent = (int32_t)lround(zoom * 100.0);
    return 1;
}

int WebKitBrowser_GetContainerXid(WebBrowser *browser, uint64_t *xid) {
    WebKitBrowser_Check(browser);
    *xid = 0;
    if (browser->Container == NULL)
        return 0;
    // NULL until GTK has realized the toplevel; before that there is no X window to name.
    GdkWindow *window = gtk_widget_get_window(browser->Container->Window);
    if (window == NULL)
        return 0;
    *xid = (uint64_t)gdk_x11_window_get_xid(window);
    return 1;
}

// Lives on the heap because the callback may come after the waiting call has given up.
typedef struct WebKitEvaluation {
    int32_t Done, Ok;
    char *Text;
} WebKitEvaluation;

static void WebKitBrowser_OnEvaluated(GObject *source, GAsyncResult *result, gpointer data) {
    WebKitEvaluation *evaluation = (WebKitEvaluation *)data;
    JSCValue *value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, NULL);
    // NULL means that the script threw or could not run; Ok then stays 0.
    if (value != NULL) {
        evaluation->Ok = 1;
        // Plain values come as bare text, so the string abc has no quotes around it; objects and
        // arrays come as JSON. A value JSON cannot express, such as undefined, leaves Text NULL
        // with Ok still 1.
        if (jsc_value_is_string(value) || jsc_value_is_number(value) || jsc_value_is_boolean(value))
            evaluation->Text = jsc_value_to_string(value);
        else
            evaluation->Text = jsc_value_to_json(value, 0);
        g_object_unref(value);
    }
    evaluation->Done = 1;
}

// Makes the asynchronous evaluation look synchronous by pumping until the callback has run or
// timeoutMs has passed. Returns 1 only when the script gave a value; a result longer than size - 1
// bytes is cut.
int WebKitBrowser_EvaluateScript(WebBrowser *browser, const char *script, char *out, int32_t size,
                                 int32_t timeoutMs) {
    WebKitBrowser_Check(browser);
    // Emptied first, so each failure below leaves the caller a valid empty string.
    if (size > 0)
        out[0] = 0;
    if (browser->Container == NULL)
        return 0;
    WebKitEvaluation *evaluation = (WebKitEvaluation *)g_new0(WebKitEvaluation, 1);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(browser->Container->View), script, -1, NULL,
                                        NULL, NULL, WebKitBrowser_OnEvaluated, evaluation);
    uint64_t start = Time_GetTickCount();
    while (!evaluation->Done && Time_GetTickCount() - start < (uint64_t)timeoutMs)
        WebKitBrowser_Pump(10);
    if (!evaluation->Done)
        return 0;  // the callback still owns the record: leave it
    int ok = evaluation->Ok;
    if (evaluation->Text != NULL && size > 0)
        snprintf(out, (size_t)size, "%s", evaluation->Text);
    g_free(evaluation->Text);
    g_free(evaluation);
    return ok;
}

// The slots this engine leaves to the view itself: input reaches the view's
// own window, which paints itself.
static int WebKitBrowser_StubFlag(WebBrowser *, int32_t) {
    return 1;
}
// The skin window got the keyboard focus: the view takes it.
static int WebKitBrowser_SimulateFocus(WebBrowser *browser, int32_t kill) {
    WebKitBrowser_Check(browser);
    // Only gaining the focus is passed on; a non-zero kill, the loss of it, needs no action.
    if (browser->Container != NULL && !kill)
        WebKitContainer_Focus(browser->Container);
    return 1;
}
static int WebKitBrowser_StubKey(WebBrowser *, int32_t, uint16_t, int32_t, uint32_t) {
    return 1;
}
static int WebKitBrowser_StubMove(WebBrowser *, int32_t, int32_t, uint32_t, int32_t) {
    return 1;
}
static int WebKitBrowser_StubButton(WebBrowser *, int32_t, int32_t, uint32_t) {
    return 1;
}
static int WebKitBrowser_StubWheel(WebBrowser *, int32_t, int32_t, int32_t) {
    return 1;
}

// Filled by position, so the order must match the members of WebBrowserInterface. Neighbouring
// slots often share a signature, and the compiler would not notice two of them swapped.
static const WebBrowserInterface WebKitBrowserTable = {
    WebKitBrowser_Embed,
    WebKitBrowser_IsEmbedded,
    WebKitBrowser_Unembed,
    WebKitBrowser_Navigate,
    WebBrowser_Stub,
    WebKitBrowser_SetSize,
    WebKitBrowser_SetDpi,
    WebKitBrowser_StubFlag,
    WebBrowser_Stub,
    WebKitBrowser_SimulateFocus,
    WebBrowser_Stub,
    WebKitBrowser_StubKey,
    WebKitBrowser_StubKey,
    WebKitBrowser_StubKey,
    WebKitBrowser_StubMove,
    WebKitBrowser_StubButton,
    WebKitBrowser_StubButton,
    WebKitBrowser_StubWheel,
    WebKitBrowser_SimulateUndo,
    WebKitBrowser_SimulateRedo,
    WebKitBrowser_SimulateCut,
    WebKitBrowser_SimulateCopy,
    WebKitBrowser_SimulatePaste,
    WebKitBrowser_SimulateDelete,
    WebKitBrowser_SimulateSelectAll,
    WebKitBrowser_DispatchEvent,
    WebKitBrowser_SetPaintCallback,
    WebBrowser_Stub,
    WebKitBrowser_CreateInstance,
    WebKitBrowser_ReleaseInstance,
    WebKitBrowser_RunMessageLoop,
    WebKitBrowser_QuitMessageLoop,
    WebKitBrowser_Init,
    WebKitBrowser_Shutdown,
};

// The table is constant and shared by all browsers; what differs between them lives in the record
// passed to each call.
const WebBrowserInterface *WebKitBrowser_GetInterface(void) {
    return &WebKitBrowserTable;
}
