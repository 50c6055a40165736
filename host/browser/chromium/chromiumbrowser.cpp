// chromiumbrowser.cpp - slots 0 to 33 over the DevTools client. Each
// browser's commands and routes carry the browser as context, so a released
// browser's late replies and events are forgotten, never delivered.
#include "browser/chromium/chromiumbrowser.h"

#include <math.h>
#include <string.h>

#include "browser/chromium/chromiumbridge.h"
#include "browser/chromium/chromiumruntime.h"
#include "browser/chromium/devtoolsclient.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/text.h"
#include "docs/image.h"
#include "platform/nativewindow.h"
#include "platform/dialog.h"
#include "platform/netinfo.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/eventqueue.h"
#include "net/webget.h"
#include "workflow/workflowapp.h"

// Bound of the page URL, the content origin and the remembered redirect targets. JSON buffers
// built from such a text take at least twice this size, to leave room for escapes.
#define BROWSER_URLSIZE 2048
// Shared by target ids, request ids and the zoom script's identifier, terminator included. Where
// an id's length is checked against it, 63 characters pass and 64 are refused, since a cut id
// would no longer match the one Chromium uses.
#define BROWSER_TARGETSIZE 64
#define BROWSER_COMMANDSIZE 4096
// Holds the whole bridge script with its arguments; its JSON form gets twice as much.
#define BROWSER_SCRIPTSIZE 16384
#define BROWSER_WINDOWIDSIZE 64
#define BROWSER_DIALOGTEXTSIZE 2048
#define BROWSER_AUTHTEXTSIZE 320
#define BROWSER_AUTHTRIED 8      // requests answered with a credential, remembered
#define BROWSER_REWRITTEN 4      // redirect targets of ours, never rewritten again
#define BROWSER_FRAMESWAITING 8  // cross-site frames attached, their URL not known yet

// DevTools modifier bits.
#define CDP_ALT 1
// The bits add up: control with shift is 2 + 8 = 10.
#define CDP_CONTROL 2
#define CDP_META 4
#define CDP_SHIFT 8

// One page of the shared browser process. Its state moves from Creating (two requests,
// createTarget and attachToTarget) to Attached (session known, commands possible) to Ready
// (scripts in place, navigation allowed). A detach or crash clears Attached and Ready but keeps
// TargetId, so Browser_Unembed can still close the target. The client holds this record's address
// as context of routes and pending replies, so Browser_Forget must run before it is freed.
struct WebBrowser {
    ClassHeader Class;  // only Magic
    char TargetId[BROWSER_TARGETSIZE];
    // Names the page on the one shared connection: commands sent with it go to this page, and
    // routes added with it see this page's events alone.
    char Session[DEVTOOLS_SESSIONSIZE];
    int32_t Creating;  // createTarget or attach sent, no answer yet
    int32_t Attached;
    char Url[BROWSER_URLSIZE];
    // Url holds the address meanwhile; a further Navigate overwrites it, so the last one wins when
    // Browser_OnReady sends it.
    int32_t UrlPending;  // Navigate came before the page was ready
    int32_t Ready;       // attached and its new-document scripts in place
    WebBrowserPaintCallback PaintCallback;
    void *PaintContext;
    int32_t Width, Height;
    // Zoom factor from Browser_SetDpi, 1.0 for none. It may be set before the page exists;
    // Browser_OnAttached applies it then.
    double Scale;
    uint16_t HighSurrogate;  // the first half of a pair, till the second comes
    // Created at the first frame and loaded anew with each later one; Browser_ReleaseInstance
    // deletes it.
    Image *Frame;
    // Painted counts frames decoded to pixels, whether or not a callback was set; Acked counts
    // acknowledgements sent. A frame that cannot be decoded raises Acked alone.
    int32_t Painted, Acked;
    // Tells Browser_SendMetrics that a running screencast has to be stopped before one of another
    // size is started.
    int32_t Screencasting;
    char WindowId[BROWSER_WINDOWIDSIZE];                    // the skin window's instance id
    char AuthTried[BROWSER_AUTHTRIED][BROWSER_TARGETSIZE];  // request ids, a ring
    // The slot written next. Once the ring is full, the oldest id is overwritten and forgotten.
    int32_t AuthNext;
    char Frames[BROWSER_FRAMESWAITING][BROWSER_TARGETSIZE];  // a ring
    // The slot written next. A ninth waiting frame takes the place of the oldest entry, whose URL
    // is then not announced.
    int32_t FrameNext;
    int32_t LocalStorage;                 // "CEF.EnableLocalStorage": off unless TRUE
    WebBrowser *Next;                     // the live browsers, for the shutdown
    char ZoomScript[BROWSER_TARGETSIZE];  // the new-document zoom script's identifier
    char ContentOrigin[BROWSER_URLSIZE];  // the skin server's, never rewritten
    char Rewritten[BROWSER_REWRITTEN][BROWSER_URLSIZE];  // our own redirects' targets, a ring
    int32_t RewrittenNext;
};

// Singly linked through Next, newest first. Browser_CreateInstance adds to it and
// Browser_ReleaseInstance takes out, so Browser_Shutdown can free the browsers whose owners did
// not.
static WebBrowser *LiveBrowsers;

// Asked in Browser_AddBridge once per attached page. While it is NULL, pages get no bridge.
static ChromiumBridgeSource BridgeSource;

// Takes effect for pages attached afterwards; a page already attached keeps the scripts it was
// given.
int ChromiumBrowser_SetBridgeSource(ChromiumBridgeSource source) {
    BridgeSource = source;
    return 1;
}

// Maps a Windows virtual key code to the two names a DOM keyboard event carries: Key is what the
// key means, Code the physical key.
typedef struct KeyName {
    int32_t VirtualKey;
    const char *Key;
    const char *Code;
} KeyName;

// Keys whose name is not their character; letters and digits are built.
static const KeyName KeyNames[] = {
    {0x08, "Backspace", "Backspace"},
    {0x09, "Tab", "Tab"},
    {0x0D, "Enter", "Enter"},
    {0x10, "Shift", "ShiftLeft"},
    {0x11, "Control", "ControlLeft"},
    {0x12, "Alt", "AltLeft"},
    {0x13, "Pause", "Pause"},
    {0x14, "CapsLock", "CapsLock"},
    {0x1B, "Escape", "Escape"},
    {0x20, " ", "Space"},
    {0x21, "PageUp", "PageUp"},
    {0x22, "PageDown", "PageDown"},
    {0x23, "End", "End"},
    {0x24, "Home", "Home"},
    {0x25, "ArrowLeft", "ArrowLeft"},
    {0x26, "ArrowUp", "ArrowUp"},
    {0x27, "ArrowRight", "ArrowRight"},
    {0x28, "ArrowDown", "ArrowDown"},
    {0x2D, "Insert", "Insert"},
    {0x2E, "Delete", "Delete"},
    {0x5B, "Meta", "MetaLeft"},
    {0x5D, "ContextMenu", "ContextMenu"},
    {0x70, "F1", "F1"},
    {0x71, "F2", "F2"},
    {0x72, "F3", "F3"},
    {0x73, "F4", "F4"},
    {0x74, "F5", "F5"},
    {0x75, "F6", "F6"},
    {0x76, "F7", "F7"},
    {0x77, "F8", "F8"},
    {0x78, "F9", "F9"},
    {0x79, "F10", "F10"},
    {0x7A, "F11", "F11"},
    {0x7B, "F12", "F12"},
};

// Indexed by virtual key minus 'A', as is LetterCodes, so the order of both must stay
// alphabetical. The names are lower case whatever modifiers are held.
static const char *const LetterKeys[26] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                           "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                           "s", "t", "u", "v", "w", "x", "y", "z"};
static const char *const LetterCodes[26] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG",
                                            "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN",
                                            "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU",
                                            "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
// Indexed by virtual key minus '0', together with DigitCodes.
static const char *const DigitKeys[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
static const char *const DigitCodes[10] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                           "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};

// Letters and digits are found by index: 0x53 ('S') is entry 18 and gives "s" and "KeyS". The
// remaining keys are searched in KeyNames. An unknown key answers 0 with both names NULL, which
// Browser_SimulateKeyDown turns into empty strings. The names are static and must not be freed.
int ChromiumBrowser_LookupKey(int32_t virtualKey, const char **key, const char **code) {
    CLASS_CHECK_OUT(key);
    CLASS_CHECK_OUT(code);
    *key = *code = NULL;
    if (virtualKey >= 'A' && virtualKey <= 'Z') {
        *key = LetterKeys[virtualKey - 'A'];
        *code = LetterCodes[virtualKey - 'A'];
        return 1;
    }
    if (virtualKey >= '0' && virtualKey <= '9') {
        *key = DigitKeys[virtualKey - '0'];
        *code = DigitCodes[virtualKey - '0'];
        return 1;
    }
    for (size_t i = 0; i < sizeof(KeyNames) / sizeof(KeyNames[0]); i++)
        if (KeyNames[i].VirtualKey == virtualKey) {
            *key = KeyNames[i].Key;
            *code = KeyNames[i].Code;
            return 1;
        }
    return 0;
}

// Turns a DPI into a zoom factor by way of a zoom level, where each whole level is a factor of
// 1.2. 120 DPI gives 1.2^1.24, about 1.254; 144 gives about 1.504 and 168 about 1.760. Another
// value, 96 included, keeps level 0 and so exactly 1.0, which the zoom code treats as no zoom.
double ChromiumBrowser_GetDpiScale(int32_t dpi) {
    float level = 0.0f;
    if (dpi == 120)
        level = 1.24f;
    else if (dpi == 144)
        level = 2.24f;
    else if (dpi == 168)
        level = 3.1f;
    return pow(1.2, (double)level);
}

// Picks one button when several are held, left before right before middle. NULL means none, which
// a mouse move reports as "none" and a press or release refuses.
const char *ChromiumBrowser_GetButton(uint32_t modifiers) {
    if (modifiers & WEBBROWSER_MODIFIER_LEFTBUTTON)
        return "left";
    if (modifiers & WEBBROWSER_MODIFIER_RIGHTBUTTON)
        return "right";
    if (modifiers & WEBBROWSER_MODIFIER_MIDDLEBUTTON)
        return "middle";
    return NULL;
}

// Translates the host's modifier flags bit by bit, as their values need not equal the DevTools
// ones. Button flags in the same word are left to Browser_Buttons.
static int32_t Browser_Modifiers(uint32_t modifiers) {
    int32_t flags = 0;
    if (modifiers & WEBBROWSER_MODIFIER_ALT)
        flags |= CDP_ALT;
    if (modifiers & WEBBROWSER_MODIFIER_CONTROL)
        flags |= CDP_CONTROL;
    if (modifiers & WEBBROWSER_MODIFIER_COMMAND)
        flags |= CDP_META;
    if (modifiers & WEBBROWSER_MODIFIER_SHIFT)
        flags |= CDP_SHIFT;
    return flags;
}

// The DevTools "buttons" mask of held buttons.
static int32_t Browser_Buttons(uint32_t modifiers) {
    // Unlike ChromiumBrowser_GetButton this keeps every held button: left with right gives 1 + 2 =
    // 3.
    int32_t buttons = 0;
    if (modifiers & WEBBROWSER_MODIFIER_LEFTBUTTON)
        buttons |= 1;
    if (modifiers & WEBBROWSER_MODIFIER_RIGHTBUTTON)
        buttons |= 2;
    if (modifiers & WEBBROWSER_MODIFIER_MIDDLEBUTTON)
        buttons |= 4;
    return buttons;
}

// NULL as soon as the runtime is not running. Code here fetches the client when it is needed and
// does not store it in the browser, because the process can end between two calls.
static DevToolsClient *Browser_Client(void) {
    return ChromiumRuntime_IsRunning() ? ChromiumRuntime_GetClient() : NULL;
}

// Both halves matter: Attached is this page's own state, and it can still be set when the whole
// browser process has gone.
static int Browser_IsLive(WebBrowser *browser) {
    return browser->Attached && Browser_Client() != NULL;
}

// The common reply handler for commands whose result is not needed. It does not touch context, so
// it makes no use of the browser record.
static void Browser_OnReply(void *context, const DevToolsReply *reply) {
    (void)context;
    if (reply->ErrorMessage != NULL)
        Debug_Printf("Chromium command %d failed: %s\n", reply->Id, reply->ErrorMessage);
}

// Sends a command on the browser's own session; only errors are looked at.
static int Browser_Send(WebBrowser *browser, const char *method, const char *params) {
    // A command for a page that is not live is dropped, not queued. Setters therefore store their
    // value first, and Browser_OnAttached sends the stored state later.
    if (!Browser_IsLive(browser))
        return 0;
    int32_t id = 0;
    // The browser goes along as context although the handler ignores it: that is how
    // Browser_Forget finds the replies still outstanding.
    int ok = DevToolsClient_Send(Browser_Client(), browser->Session, method, params, browser,
                                 Browser_OnReply, &id);
    if (ok && Debug_IsVerbose("WebBrowser", NULL))
        Debug_Printf("Chromium command %d: %s\n", id, method);
    return ok;
}

// Sets the page's viewport and restarts the screencast with the same bounds. An 800 by 600 window
// gets an 800 by 600 viewport and frames of at most that size. Without a positive size nothing is
// sent, so a page whose window has no size yet starts its screencast at the first usable
// Browser_SetSize.
static void Browser_SendMetrics(WebBrowser *browser) {
    if (browser->Width <= 0 || browser->Height <= 0)
        return;
    // Never window bounds: headless adds fake chrome around them.
    char params[256];
    String_Print(params, sizeof(params),
                 "{\"width\":%d,\"height\":%d,\"deviceScaleFactor\":1,\"mobile\":false}",
                 browser->Width, browser->Height);
    Browser_Send(browser, "Emulation.setDeviceMetricsOverride", params);
    String_Print(params, sizeof(params), "{\"format\":\"png\",\"maxWidth\":%d,\"maxHeight\":%d}",
                 browser->Width, browser->Height);
    // The frame limits are given only at the start of a screencast, so a new size needs a stop and
    // a start. The flag then keeps whether that start could be sent.
    if (browser->Screencasting)
        Browser_Send(browser, "Page.stopScreencast", NULL);
    browser->Screencasting = Browser_Send(browser, "Page.startScreencast", params);
}

// Sends the stored Url. If its JSON form does not fit, nothing is sent, as a cut address would
// lead to another page.
static void Browser_SendNavigate(WebBrowser *browser) {
    char params[BROWSER_URLSIZE * 2 + 16] = "{\"url\":";
    if (!DevTools_AppendJsonString(params, sizeof(params), browser->Url))
        return;
    String_Append(params, "}", sizeof(params));
    Browser_Send(browser, "Page.navigate", params);
}

// The common end of a detach and a crash. The first of the two does the work and a second returns
// at once, so the log has one line. Creating is 0 by then, so a later Browser_Embed may create a
// new page.
static void Browser_Detach(WebBrowser *browser, const char *why) {
    if (!browser->Attached)
        return;
    browser->Attached = 0;
    browser->Ready = 0;
    Debug_Printf("Chromium page %s %s\n", browser->TargetId, why);
}

// Receives one screencast frame: acknowledge, decode the base64 text to PNG bytes, load them into
// Frame, hand the pixels to the paint callback. The image text comes in event->Data, apart from
// Params. A step that fails drops this frame and leaves the next one unaffected, as the
// acknowledgement has already gone out.
static void Browser_OnFrame(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    int32_t frameSession = 0;
    Dictionary_GetInt32(event->Params, "sessionId", &frameSession);
    // Acked first: without acks the browser stops sending.
    char ack[64];
    // The sessionId here is the number the screencast gave with the frame, not the text id in
    // browser->Session.
    String_Print(ack, sizeof(ack), "{\"sessionId\":%d}", frameSession);
    if (Browser_Send(browser, "Page.screencastFrameAck", ack))
        browser->Acked++;
    if (event->Data == NULL || event->DataLength <= 0)
        return;
    int32_t size = 0;
    if (!Base64_GetDecodedSize(event->DataLength, &size) || size <= 0)
        return;
    uint8_t *png = (uint8_t *)MEMORY_ALLOC(size, MEMORY_HEAP);
    int32_t length = 0;
    // The conditions run in order and each needs the one before: a buffer, a decoded length above
    // 0, an image object (made at the first frame, then reused) and a PNG it could load.
    if (png != NULL && Base64_Decode(event->Data, png, size, &length) && length > 0 &&
        (browser->Frame != NULL || Image_Create(&browser->Frame)) &&
        Image_LoadFromMemory(browser->Frame, png, length)) {
        int32_t width = 0, height = 0, count = 0;
        uint8_t *pixels = NULL;
        Image_GetSize(browser->Frame, &width, &height);
        // The browser's frames already carry premultiplied colour, which is
        // what the window's buffer holds: the bytes pass unchanged.
        if (Image_GetPixels(browser->Frame, &pixels, &count) && width >= 1 && height >= 1) {
            // The pixels are released right after the callback returns, so the receiver must use
            // or copy them within the call. The byte count is width * height * 4: 800 by 600 makes
            // 1920000.
            browser->Painted++;
            if (browser->PaintCallback != NULL)
                browser->PaintCallback(browser, browser->PaintContext, pixels, width * height * 4,
                                       width, height);
            Image_ReleasePixels(browser->Frame, &pixels, &count);
        }
    }
    // Reached on success and on failure. The size must be the allocated one, not the decoded
    // length.
    if (png != NULL)
        MEMORY_FREE(png, size, MEMORY_HEAP);
}

// The route is on the connection itself, not on a session, so one page's detach is told to all
// browsers with that route. The comparison picks out the one concerned.
static void Browser_OnDetached(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    const char *session = NULL;
    if (Dictionary_GetStringPtr(event->Params, "sessionId", &session) && session != NULL &&
        strcmp(session, browser->Session) == 0)
        Browser_Detach(browser, "detached");
}

// Also told to all routed browsers, and matched by target id. These events depend on the target
// discovery that Browser_StartRuntime turns on.
static void Browser_OnCrashed(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    const char *target = NULL;
    if (Dictionary_GetStringPtr(event->Params, "targetId", &target) && target != NULL &&
        strcmp(target, browser->TargetId) == 0)
        Browser_Detach(browser, "crashed");
}

// A page opened by ours (window.open) has no window to show it in.
static void Browser_OnTargetCreated(void *context, const DevToolsEvent *event) {
    // Each browser with this route hears of each new target; only the one whose TargetId is the
    // opener acts. Pages made by Browser_Embed are created without an opener and so are left
    // alone.
    WebBrowser *browser = (WebBrowser *)context;
    Dictionary *info = NULL;
    const char *opener = NULL, *target = NULL, *url = NULL;
    if (!Dictionary_GetDictionary(event->Params, "targetInfo", &info) ||
        !Dictionary_GetStringPtr(info, "openerId", &opener) || opener == NULL ||
        strcmp(opener, browser->TargetId) != 0 ||
        !Dictionary_GetStringPtr(info, "targetId", &target) || target == NULL)
        return;
    // Its URL is mostly not known yet when it is created.
    if (!Dictionary_GetStringPtr(info, "url", &url) || url == NULL || url[0] == 0)
        url = target;
    Debug_Printf("Chromium closed a page opened by script (%s)\n", url);
    char params[BROWSER_TARGETSIZE + 32] = "{\"targetId\":";
    if (!DevTools_AppendJsonString(params, sizeof(params), target))
        return;
    String_Append(params, "}", sizeof(params));
    // Sent without a session because closing a target is a command to the whole browser. It does
    // not go through Browser_Send, which would use this page's session.
    DevToolsClient_Send(Browser_Client(), NULL, "Target.closeTarget", params, browser,
                        Browser_OnReply, NULL);
}

// JavaScript dialogs ---------------------------------------------------------
// A dialog holds the page's main thread until it is answered. Alerts and
// confirms are shown by the platform's message box on a thread of their
// own and answered from the main thread; prompts are dismissed and
// beforeunload is accepted at once.

typedef struct BrowserDialog {
    // The session is copied and no browser pointer is kept, because the box can stay open longer
    // than the browser lives.
    char Session[DEVTOOLS_SESSIONSIZE];
    char Message[BROWSER_DIALOGTEXTSIZE];
    int32_t Confirm;
} BrowserDialog;

// The payload handed from the dialog thread to the main thread, small and without pointers.
typedef struct BrowserDialogAnswer {
    char Session[DEVTOOLS_SESSIONSIZE];
    int32_t Accept;
} BrowserDialogAnswer;

// Only its address is used, as the key under which answers are queued and under which
// Browser_Shutdown removes them.
static int DialogAnswers;  // the event queue instance of the answers

// Sends without context or reply handler, as the browser that had the dialog may be gone by now.
// The client is looked up afresh for the same reason.
static void Browser_AnswerDialog(const char *session, int32_t accept) {
    DevToolsClient *client = Browser_Client();
    if (client == NULL)
        return;
    DevToolsClient_Send(client, session, "Page.handleJavaScriptDialog",
                        accept ? "{\"accept\":true}" : "{\"accept\":false}", NULL, NULL, NULL);
}

// Runs from the event queue, so the DevTools client is used on that thread and not on the
// dialog's.
static int Browser_OnDialogAnswered(void *instance, void *payload) {
    (void)instance;
    const BrowserDialogAnswer *answer = (const BrowserDialogAnswer *)payload;
    Browser_AnswerDialog(answer->Session, answer->Accept);
    return 1;
}

// Owns dialog from the moment it starts and frees it once the answer is copied. The message box
// blocks this thread only, so the host loop goes on reading frames and events meanwhile.
static uint32_t Browser_DialogThread(void *argument) {
    BrowserDialog *dialog = (BrowserDialog *)argument;
    const int32_t button = Platform_MessageBox(
        NULL, dialog->Message, dialog->Confirm ? "JavaScript Confirm" : "JavaScript Alert",
        dialog->Confirm ? PLATFORM_MB_OKCANCEL | PLATFORM_MB_ICONQUESTION
                        : PLATFORM_MB_OK | PLATFORM_MB_ICONWARNING,
        0);
    BrowserDialogAnswer answer;
    memset(&answer, 0, sizeof(answer));
    String_Copy(answer.Session, dialog->Session, sizeof(answer.Session));
    // Only OK accepts. Cancel, or a box that could not be shown and returned another value,
    // dismisses the dialog.
    answer.Accept = button == PLATFORM_ID_OK;
    MEMORY_FREE(dialog, sizeof(BrowserDialog), MEMORY_HEAP);
    // With no queue left there is nobody to take the answer to the main thread, so it is dropped.
    if (GlobalEventQueue != NULL)
        EventQueue_Add(NULL, &DialogAnswers, &answer, sizeof(answer), Browser_OnDialogAnswered);
    return 0;
}

// Every path must lead to an answer, now or later, because the page stands still until it gets
// one. Missing texts become empty strings: an event without a type is then handled like a prompt
// and dismissed.
static void Browser_OnDialog(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    const char *type = NULL, *message = NULL;
    if (!Dictionary_GetStringPtr(event->Params, "type", &type) || type == NULL)
        type = "";
    if (!Dictionary_GetStringPtr(event->Params, "message", &message) || message == NULL)
        message = "";
    const int confirm = strcmp(type, "confirm") == 0;
    if (!confirm && strcmp(type, "alert") != 0) {
        // A prompt is dismissed, leaving the page is allowed.
        Debug_Printf("Chromium page %s: %s dialog answered without asking\n", browser->TargetId,
                     type);
        // The comparison is the answer itself: 1 for beforeunload, so navigation and closing go
        // on, and 0 for a prompt or an unknown type.
        Browser_AnswerDialog(browser->Session, strcmp(type, "beforeunload") == 0);
        return;
    }
    BrowserDialog *dialog = (BrowserDialog *)MEMORY_ALLOC(sizeof(BrowserDialog), MEMORY_HEAP);
    ThreadRecord *thread = NULL;
    // Without an event queue the thread could not give its answer back, so the box is not shown at
    // all.
    if (dialog != NULL && GlobalEventQueue != NULL) {
        memset(dialog, 0, sizeof(BrowserDialog));
        String_Copy(dialog->Session, browser->Session, sizeof(dialog->Session));
        String_Copy(dialog->Message, message, sizeof(dialog->Message));
        dialog->Confirm = confirm;
        // From a successful start on the dialog belongs to the thread. Touching or freeing it here
        // afterwards would race with Browser_DialogThread.
        if (Thread_Create(&thread, dialog, Browser_DialogThread)) {
            Thread_Release(&thread);  // it answers through the event queue
            return;
        }
    }
    if (dialog != NULL)
        MEMORY_FREE(dialog, sizeof(BrowserDialog), MEMORY_HEAP);
    // The fallback when no box can be shown: an alert is accepted, as it has just one answer, and
    // a confirm is declined, so nothing happens that the user did not agree to.
    Browser_AnswerDialog(browser->Session, !confirm);
}

// Requests and credentials ---------------------------------------------------
// Every request of the page pauses for us (credentials are asked only of
// paused requests) and goes on at once; a URL a server redirected to is
// first rewritten by the HTTP client's redirect rules, as the client's own
// requests are. The skin server's requests go on untouched.

// "scheme://host[:port]" of url into out; 0 without one.
static int Browser_GetOrigin(const char *url, char *out, int32_t size) {
    const char *host = url != NULL ? strstr(url, "://") : NULL;
    if (host == NULL)
        return 0;
    host += 3;
    int32_t length = (int32_t)(host - url);
    while (url[length] != 0 && url[length] != '/' && url[length] != '?' && url[length] != '#')
        length++;
    // Both tests are needed to be sure that the whole origin was written; a cut one could equal
    // another origin.
    return String_Print(out, size, "%.*s", length, url) == length && length < size;
}

// Decides what becomes of one paused request: it continues as it is, or it is answered with a
// redirect of our own. The second happens only when a server's redirect led to it, it is not for
// the skin server, its URL is not one we produced and a rule really changes it. If building or
// sending that redirect fails, the request continues unchanged.
static void Browser_OnRequestPaused(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    const char *id = NULL, *url = NULL, *redirected = NULL;
    Dictionary *request = NULL;
    if (!Dictionary_GetStringPtr(event->Params, "requestId", &id) || id == NULL ||
        String_Length(id) >= BROWSER_TARGETSIZE)
        return;
    // Present when this request follows a redirect. It is what keeps the rules away from URLs the
    // page asked for directly.
    Dictionary_GetStringPtr(event->Params, "redirectedRequestId", &redirected);
    if (Dictionary_GetDictionary(event->Params, "request", &request))
        Dictionary_GetStringPtr(request, "url", &url);
    // Kept open, without the closing brace, because both answers begin with the request id.
    char params[BROWSER_TARGETSIZE + WEBGET_URLSIZE * 2 + 64] = "{\"requestId\":";
    int ok = DevTools_AppendJsonString(params, sizeof(params), id);
    char origin[BROWSER_URLSIZE], target[WEBGET_URLSIZE];
    const int content = browser->ContentOrigin[0] != 0 &&
                        Browser_GetOrigin(url, origin, sizeof(origin)) &&
                        strcmp(origin, browser->ContentOrigin) == 0;
    // A rule whose target it matches again would redirect for ever.
    int ours = 0;
    for (int32_t i = 0; url != NULL && i < BROWSER_REWRITTEN; i++)
        ours = ours || strcmp(browser->Rewritten[i], url) == 0;
    if (!content && !ours && redirected != NULL && redirected[0] != 0 && url != NULL &&
        String_Length(url) < WEBGET_URLSIZE) {
        // The rules edit the URL in place, so they work on a copy; url still points into the event
        // and is needed for the comparison. A rule that gives back the same text counts as no
        // change, or the page would be redirected to where it already is.
        String_Copy(target, url, sizeof(target));
        if (WebGet_RedirectReplace(target) && strcmp(target, url) != 0) {
            Debug_Printf("Chromium page %s: redirect %s rewritten to %s\n", browser->TargetId, url,
                         target);
            // A redirect of our own (kept out of the cache: rules change)
            // that the page follows as it would the server's.
            char redirect[sizeof(params)];
            // A second copy of the beginning, so params stays usable for the continueRequest below
            // if this way fails.
            String_Copy(redirect, params, sizeof(redirect));
            // Remembered before the answer is sent: the page will ask for target as a redirected
            // request, and the lookup above must then let it pass. The ring holds four targets; a
            // fifth replaces the first.
            String_Copy(browser->Rewritten[browser->RewrittenNext], target, BROWSER_URLSIZE);
            browser->RewrittenNext = (browser->RewrittenNext + 1) % BROWSER_REWRITTEN;
            if (ok &&
                String_Append(redirect,
                              ",\"responseCode\":302,\"responseHeaders\":["
                              "{\"name\":\"Cache-Control\",\"value\":\"no-store\"},"
                              "{\"name\":\"Location\",\"value\":",
                              sizeof(redirect)) > 0 &&
                DevTools_AppendJsonString(redirect, sizeof(redirect), target) &&
                String_Append(redirect, "}]}", sizeof(redirect)) > 0 &&
                Browser_Send(browser, "Fetch.fulfillRequest", redirect))
                return;
        }
    }
    // The way for requests that need no change, and for those whose rewrite could not be sent.
    if (ok && String_Append(params, "}", sizeof(params)) > 0)
        Browser_Send(browser, "Fetch.continueRequest", params);
}

// "host:port" of an origin ("scheme://host[:port]"), the default port of
// its scheme when it names none.
static int Browser_GetAuthTarget(const char *origin, char *out, int32_t size) {
    const char *host = strstr(origin, "://");
    if (host == NULL)
        return 0;
    host += 3;
    int32_t length = 0;
    while (host[length] != 0 && host[length] != '/') length++;
    const char *colon = NULL;
    // Searched from the end, and stopped at "]", so that the colons inside a bracketed IPv6 host
    // are not taken for a port. Only whether a colon was found matters, as host and port are
    // printed together.
    for (int32_t i = length - 1; i >= 0 && host[i] != ']'; i--)
        if (host[i] == ':') {
            colon = host + i;
            break;
        }
    const int https = strncmp(origin, "https:", 6) == 0;
    int32_t printed = colon != NULL
                          ? String_Print(out, size, "%.*s", length, host)
                          : String_Print(out, size, "%.*s:%d", length, host, https ? 443 : 80);
    return printed > 0 && printed < size;
}

// Answers a login challenge of a server or a proxy with the credential the workflow has for it, or
// declines. A credential is used once per request id: when the same request is challenged again,
// tried is set, no lookup is made and the challenge is cancelled, so the page receives the
// server's refusal.
static void Browser_OnAuthRequired(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    const char *id = NULL, *source = NULL, *origin = NULL, *realm = NULL;
    Dictionary *challenge = NULL;
    if (!Dictionary_GetStringPtr(event->Params, "requestId", &id) || id == NULL ||
        String_Length(id) >= BROWSER_TARGETSIZE)
        return;
    if (Dictionary_GetDictionary(event->Params, "authChallenge", &challenge)) {
        Dictionary_GetStringPtr(challenge, "source", &source);
        Dictionary_GetStringPtr(challenge, "origin", &origin);
        Dictionary_GetStringPtr(challenge, "realm", &realm);
    }
    // A request that already had our credential was refused with it: asking
    // again would loop.
    int tried = 0;
    for (int32_t i = 0; i < BROWSER_AUTHTRIED; i++)
        tried = tried || strcmp(browser->AuthTried[i], id) == 0;
    char target[BROWSER_AUTHTEXTSIZE] = "", user[BROWSER_AUTHTEXTSIZE] = "";
    char password[BROWSER_AUTHTEXTSIZE] = "";
    // Server and proxy credentials are looked up separately, so the source goes into the lookup.
    const int32_t proxy = source != NULL && strcmp(source, "Proxy") == 0;
    // The order saves work and guards the calls: nothing is looked up for a request already tried
    // or without an origin, and a credential with an empty user name counts as none.
    const int found = !tried && origin != NULL &&
                      Browser_GetAuthTarget(origin, target, sizeof(target)) &&
                      WorkflowApp_GetWebCredential(proxy, target, realm != NULL ? realm : "", user,
                                                   sizeof(user), password, sizeof(password)) &&
                      user[0] != 0;
    char params[BROWSER_AUTHTEXTSIZE * 4 + 256] = "{\"requestId\":";
    int ok = DevTools_AppendJsonString(params, sizeof(params), id);
    if (found) {
        ok = ok &&
             String_Append(params,
                           ",\"authChallengeResponse\":{\"response\":\"ProvideCredentials\","
                           "\"username\":",
                           sizeof(params)) > 0 &&
             DevTools_AppendJsonString(params, sizeof(params), user) &&
             String_Append(params, ",\"password\":", sizeof(params)) > 0 &&
             DevTools_AppendJsonString(params, sizeof(params), password) &&
             String_Append(params, "}}", sizeof(params)) > 0;
        // Remembered only when a credential was found. The ring keeps eight ids, so the check
        // holds as long as fewer than eight other requests were answered in between.
        String_Copy(browser->AuthTried[browser->AuthNext], id, BROWSER_TARGETSIZE);
        browser->AuthNext = (browser->AuthNext + 1) % BROWSER_AUTHTRIED;
    } else {
        // No credential: the challenge is declined, the page gets the answer
        // that came with it.
        ok =
            ok && String_Append(params, ",\"authChallengeResponse\":{\"response\":\"CancelAuth\"}}",
                                sizeof(params)) > 0;
        Debug_Printf("Chromium page %s: no credential for %s (%s)\n", browser->TargetId, target,
                     realm != NULL ? realm : "");
    }
    if (ok)
        Browser_Send(browser, "Fetch.continueWithAuth", params);
    // params contains the password too, so both buffers are cleared before the stack is used
    // again.
    memset(password, 0, sizeof(password));
    memset(params, 0, sizeof(params));
}

// Sub-frames ---------------------------------------------------------------
// The page learns of every sub-frame that gets a document, cross-site ones
// (their own targets, attached automatically) included, as a window
// message {type:'frame', id, location} posted in its main frame.

static int64_t FrameNoticeCount;

// The URL is quoted twice: first as a string inside the JavaScript expression, then with the whole
// expression as a JSON parameter. That is why params is about twice as large as expression. If
// either text does not fit, the notice is left out, as a cut expression would not parse.
static void Browser_NoticeFrame(WebBrowser *browser, const char *url) {
    char number[32];
    String_Print(number, sizeof(number), "%lld", (long long)++FrameNoticeCount);
    char expression[BROWSER_URLSIZE * 2 + 128] = "window.postMessage({type:'frame',id:";
    String_Append(expression, number, sizeof(expression));
    String_Append(expression, ",location:", sizeof(expression));
    if (!DevTools_AppendJsonString(expression, sizeof(expression), url) ||
        String_Append(expression, "},'*')", sizeof(expression)) <= 0)
        return;
    char params[BROWSER_URLSIZE * 4 + 256] = "{\"expression\":";
    if (DevTools_AppendJsonString(params, sizeof(params), expression) &&
        String_Append(params, "}", sizeof(params)) > 0)
        Browser_Send(browser, "Runtime.evaluate", params);
}

// A frame of the page's own process committed a document.
static void Browser_OnFrameNavigated(void *context, const DevToolsEvent *event) {
    // The event comes for the main frame as well, which has no parentId; that test is what limits
    // the notice to sub-frames. Each new document in a sub-frame gives a notice of its own.
    WebBrowser *browser = (WebBrowser *)context;
    Dictionary *frame = NULL;
    const char *parent = NULL, *url = NULL;
    if (Dictionary_GetDictionary(event->Params, "frame", &frame) &&
        Dictionary_GetStringPtr(frame, "parentId", &parent) && parent != NULL && parent[0] != 0 &&
        Dictionary_GetStringPtr(frame, "url", &url) && url != NULL)
        Browser_NoticeFrame(browser, url);
}

// A cross-site frame became a target of its own; its URL is mostly known
// only once it committed, which its target's changes tell.
static void Browser_OnFrameAttached(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    Dictionary *info = NULL;
    const char *type = NULL, *url = NULL, *target = NULL;
    // Only targets of type "iframe" count, so workers attached automatically are passed over.
    if (!Dictionary_GetDictionary(event->Params, "targetInfo", &info) ||
        !Dictionary_GetStringPtr(info, "type", &type) || type == NULL ||
        strcmp(type, "iframe") != 0 || !Dictionary_GetStringPtr(info, "targetId", &target) ||
        target == NULL || String_Length(target) >= BROWSER_TARGETSIZE)
        return;
    if (Dictionary_GetStringPtr(info, "url", &url) && url != NULL && url[0] != 0) {
        Browser_NoticeFrame(browser, url);
        return;
    }
    // Set aside until Browser_OnTargetChanged reports a URL for this target id.
    String_Copy(browser->Frames[browser->FrameNext], target, BROWSER_TARGETSIZE);
    browser->FrameNext = (browser->FrameNext + 1) % BROWSER_FRAMESWAITING;
}

// Completes what Browser_OnFrameAttached set aside. The event is told for targets of the whole
// browser, and the ring of waiting ids picks out this page's frames.
static void Browser_OnTargetChanged(void *context, const DevToolsEvent *event) {
    WebBrowser *browser = (WebBrowser *)context;
    Dictionary *info = NULL;
    const char *url = NULL, *target = NULL;
    if (!Dictionary_GetDictionary(event->Params, "targetInfo", &info) ||
        !Dictionary_GetStringPtr(info, "targetId", &target) || target == NULL ||
        !Dictionary_GetStringPtr(info, "url", &url) || url == NULL || url[0] == 0)
        return;
    for (int32_t i = 0; i < BROWSER_FRAMESWAITING; i++)
        if (strcmp(browser->Frames[i], target) == 0) {
            // Emptied before the notice, so that further changes to the same target, such as a new
            // title, do not announce it again.
            browser->Frames[i][0] = 0;
            Browser_NoticeFrame(browser, url);
        }
}

// The page's bridge, run in every new document before its own scripts.
// The secret passes through here only: it is never logged.
static void Browser_AddBridge(WebBrowser *browser) {
    char server[BROWSER_URLSIZE] = "", token[128] = "";
    // Asked anew for each page, so a server address or secret that changed since the last page is
    // picked up. A 0 means there is no server, and the page goes on without a bridge.
    if (BridgeSource == NULL || !BridgeSource(server, sizeof(server), token, sizeof(token)))
        return;
    // Set before the script is built: requests to the skin server stay untouched by the redirect
    // rules even if the script does not fit.
    Browser_GetOrigin(server, browser->ContentOrigin, sizeof(browser->ContentOrigin));
    // On the heap because of their size: 16384 bytes for the script and 32768 for its JSON form.
    char *script = (char *)MEMORY_ALLOC(BROWSER_SCRIPTSIZE, MEMORY_HEAP);
    char *params = (char *)MEMORY_ALLOC(BROWSER_SCRIPTSIZE * 2, MEMORY_HEAP);
    if (script != NULL && params != NULL &&
        ChromiumBridge_BuildScript(server, token, browser->WindowId, script, BROWSER_SCRIPTSIZE)) {
        String_Copy(params, "{\"source\":", BROWSER_SCRIPTSIZE * 2);
        if (DevTools_AppendJsonString(params, BROWSER_SCRIPTSIZE * 2, script) &&
            String_Append(params, "}", BROWSER_SCRIPTSIZE * 2) > 0)
            Browser_Send(browser, "Page.addScriptToEvaluateOnNewDocument", params);
        else
            Debug_Printf("Chromium page %s: bridge script too long\n", browser->TargetId);
    }
    // Script and parameters both contain the secret, so they are overwritten in full length before
    // they are freed, whether or not the command was sent.
    if (script != NULL) {
        memset(script, 0, BROWSER_SCRIPTSIZE);
        MEMORY_FREE(script, BROWSER_SCRIPTSIZE, MEMORY_HEAP);
    }
    if (params != NULL) {
        memset(params, 0, BROWSER_SCRIPTSIZE * 2);
        MEMORY_FREE(params, BROWSER_SCRIPTSIZE * 2, MEMORY_HEAP);
    }
    memset(token, 0, sizeof(token));
}

// The page zoom of the DPI. A device scale factor or a view scale would
// give frames in CSS pixels (smaller than the window or cropped), so the
// documents are zoomed instead: this one now, later ones from their start.
static void Browser_OnZoomScript(void *context, const DevToolsReply *reply) {
    // Keeps the identifier Chromium gave the script, as a script can be removed by that alone.
    // After an error there is no Result and ZoomScript stays as it was.
    WebBrowser *browser = (WebBrowser *)context;
    const char *identifier = NULL;
    if (reply->Result != NULL &&
        Dictionary_GetStringPtr(reply->Result, "identifier", &identifier) && identifier != NULL)
        String_Copy(browser->ZoomScript, identifier, sizeof(browser->ZoomScript));
}

// Replaces the zoom in three steps: remove the earlier new-document script, add one for the new
// factor, and set the style on the current document. At a factor of 1.0 zoom stays empty, so no
// script is added and the empty style value takes an earlier zoom away. The caller must make sure
// the page is live, as one command here goes straight to the client.
static void Browser_ApplyZoom(WebBrowser *browser) {
    char params[512];
    // Without the removal the scripts of both factors would run in each new document.
    if (browser->ZoomScript[0] != 0) {
        String_Copy(params, "{\"identifier\":", sizeof(params));
        if (DevTools_AppendJsonString(params, sizeof(params), browser->ZoomScript) &&
            String_Append(params, "}", sizeof(params)) > 0)
            Browser_Send(browser, "Page.removeScriptToEvaluateOnNewDocument", params);
        browser->ZoomScript[0] = 0;
    }
    char zoom[32] = "";
    if (browser->Scale > 0 && browser->Scale != 1.0)
        String_Print(zoom, sizeof(zoom), "%.6f", browser->Scale);
    if (zoom[0] != 0) {
        // The script runs before the document has its root element, so z() may find nothing at
        // first. It is therefore called again at each readystatechange. At 144 DPI the style value
        // is about 1.504.
        String_Print(params, sizeof(params),
                     "{\"source\":\"(function(){function z(){var e=document.documentElement;"
                     "if(e)e.style.zoom='%s';}z();document.addEventListener('readystatechange',"
                     "z);})();\"}",
                     zoom);
        // Not through Browser_Send, because the reply is needed: it brings the identifier for the
        // next change.
        DevToolsClient_Send(Browser_Client(), browser->Session,
                            "Page.addScriptToEvaluateOnNewDocument", params, browser,
                            Browser_OnZoomScript, NULL);
    }
    String_Print(params, sizeof(params),
                 "{\"expression\":\"document.documentElement&&"
                 "(document.documentElement.style.zoom='%s')\"}",
                 zoom);
    Browser_Send(browser, "Runtime.evaluate", params);
}

// The reply to the last command of Browser_OnAttached. An Ended reply, or a page lost meanwhile,
// must not set Ready, since nothing could be sent to it.
static void Browser_OnReady(void *context, const DevToolsReply *reply) {
    WebBrowser *browser = (WebBrowser *)context;
    if (reply->Ended || !browser->Attached)
        return;
    browser->Ready = 1;
    // Cleared before sending, so an address that waited is sent once.
    if (browser->UrlPending) {
        browser->UrlPending = 0;
        Browser_SendNavigate(browser);
    }
}

// Sets up the page once its session is known. The routes come first, so no event set off by the
// commands below arrives without a handler; then domains and settings, the size with the
// screencast, and the new-document scripts. A final command marks the end, and its reply makes the
// page Ready.
static void Browser_OnAttached(void *context, const DevToolsReply *reply) {
    WebBrowser *browser = (WebBrowser *)context;
    // Cleared for success and failure alike, so after a failed attach Browser_Embed can be tried
    // again.
    browser->Creating = 0;
    const char *session = NULL;
    if (reply->Result == NULL || !Dictionary_GetStringPtr(reply->Result, "sessionId", &session) ||
        session == NULL || String_Length(session) >= DEVTOOLS_SESSIONSIZE) {
        Debug_Printf("Chromium page %s not attached (%s)\n", browser->TargetId,
                     reply->ErrorMessage != NULL ? reply->ErrorMessage : "ended");
        return;
    }
    String_Copy(browser->Session, session, sizeof(browser->Session));
    browser->Attached = 1;
    DevToolsClient *client = Browser_Client();
    // Routes with the session hear this page alone. Those with "" hear the whole browser, so their
    // handlers compare ids.
    DevToolsClient_AddRoute(client, browser->Session, "Page.screencastFrame", browser,
                            Browser_OnFrame);
    DevToolsClient_AddRoute(client, "", "Target.detachedFromTarget", browser, Browser_OnDetached);
    DevToolsClient_AddRoute(client, "", "Target.targetCrashed", browser, Browser_OnCrashed);
    DevToolsClient_AddRoute(client, "", "Target.targetCreated", browser, Browser_OnTargetCreated);
    DevToolsClient_AddRoute(client, browser->Session, "Page.javascriptDialogOpening", browser,
                            Browser_OnDialog);
    DevToolsClient_AddRoute(client, browser->Session, "Fetch.requestPaused", browser,
                            Browser_OnRequestPaused);
    DevToolsClient_AddRoute(client, browser->Session, "Fetch.authRequired", browser,
                            Browser_OnAuthRequired);
    DevToolsClient_AddRoute(client, browser->Session, "Page.frameNavigated", browser,
                            Browser_OnFrameNavigated);
    DevToolsClient_AddRoute(client, browser->Session, "Target.attachedToTarget", browser,
                            Browser_OnFrameAttached);
    DevToolsClient_AddRoute(client, "", "Target.targetInfoChanged", browser,
                            Browser_OnTargetChanged);
    Browser_Send(browser, "Page.enable", NULL);
    // With no pattern given every request of the page pauses, and a request that nobody continues
    // would hang. Its routes must therefore stay in place as long as this is on.
    // handleAuthRequests is what brings the Fetch.authRequired events.
    Browser_Send(browser, "Fetch.enable", "{\"handleAuthRequests\":true}");
    // Brings the attachedToTarget events for cross-site frames. They do not wait for a debugger,
    // so no command is needed to let them run.
    Browser_Send(browser, "Target.setAutoAttach",
                 "{\"autoAttach\":true,\"waitForDebuggerOnStart\":false,\"flatten\":true}");
    Browser_Send(browser, "Runtime.enable", NULL);
    // Fully transparent, so where the page paints no background the frames keep alpha 0 and the
    // window's own content can show through.
    Browser_Send(browser, "Emulation.setDefaultBackgroundColorOverride",
                 "{\"color\":{\"r\":0,\"g\":0,\"b\":0,\"a\":0}}");
    Browser_Send(browser, "Page.setDownloadBehavior", "{\"behavior\":\"deny\"}");
    Browser_SendMetrics(browser);  // starts the screencast
    Browser_AddBridge(browser);    // before any navigation of ours
    // Local storage is off unless the window asks for it; Chromium has no
    // switch for one page, so its documents see none.
    if (!browser->LocalStorage)
        Browser_Send(browser, "Page.addScriptToEvaluateOnNewDocument",
                     "{\"source\":\"Object.defineProperty(window,'localStorage',"
                     "{get:function(){return null;},configurable:false});\"}");
    if (browser->Scale > 0 && browser->Scale != 1.0)
        Browser_ApplyZoom(browser);
    // Ready once the commands before this one were taken: a navigation
    // sent earlier could commit its document without the scripts.
    if (!DevToolsClient_Send(client, browser->Session, "Page.getFrameTree", NULL, browser,
                             Browser_OnReady, NULL))
        browser->Attached = 0;
}

// The second half of creating a page: the target exists, and attaching to it gives the session for
// later commands. Creating stays set until Browser_OnAttached, or falls back to 0 here when the
// target is missing or the attach cannot be sent.
static void Browser_OnCreated(void *context, const DevToolsReply *reply) {
    WebBrowser *browser = (WebBrowser *)context;
    const char *target = NULL;
    if (reply->Result == NULL || !Dictionary_GetStringPtr(reply->Result, "targetId", &target) ||
        target == NULL || String_Length(target) >= BROWSER_TARGETSIZE) {
        browser->Creating = 0;
        Debug_Printf("Chromium page not created (%s)\n",
                     reply->ErrorMessage != NULL ? reply->ErrorMessage : "ended");
        return;
    }
    // Stored before the attach, so Browser_Unembed can close the target even if the attach does
    // not succeed.
    String_Copy(browser->TargetId, target, sizeof(browser->TargetId));
    char params[BROWSER_TARGETSIZE + 64] = "{\"targetId\":";
    DevTools_AppendJsonString(params, sizeof(params), browser->TargetId);
    String_Append(params, ",\"flatten\":true}", sizeof(params));
    if (!DevToolsClient_Send(ChromiumRuntime_GetClient(), NULL, "Target.attachToTarget", params,
                             browser, Browser_OnAttached, NULL))
        browser->Creating = 0;
}

// Options that are the whole browser's in Chromium: the first window's
// configuration decides them at the start; -1 while a window left one out.
typedef struct BrowserWideOption {
    const char *Name;
    const char *DisableSwitch;  // given when the first window says FALSE
    // 1 for TRUE, 0 for FALSE, -1 for not given. Browser_StartRuntime sets it and later windows
    // are compared with it.
    int32_t Value;
} BrowserWideOption;

static BrowserWideOption WideOptions[] = {
    {"CEF.EnableWebSecurity", "--disable-web-security", -1},
    {"CEF.EnableWebGL", "--disable-webgl", -1},
};
#define BROWSER_WIDEOPTIONS ((int32_t)(sizeof(WideOptions) / sizeof(WideOptions[0])))

// Three answers, so that leaving an option out can be told from FALSE. Only a plain 0 adds a
// disable switch, and only a plain 1 turns local storage on.
static int32_t Browser_ReadOption(struct Config *config, const char *name) {
    int32_t flag = 0;
    if (config == NULL || !Config_GetBoolean(config, name, &flag))
        return -1;
    return flag != 0;
}

// A later window asking for other browser-wide values is told it cannot
// have them.
static void Browser_CheckWideOptions(WebBrowser *browser, struct Config *config) {
    for (int32_t i = 0; i < BROWSER_WIDEOPTIONS; i++) {
        const int32_t value = Browser_ReadOption(config, WideOptions[i].Name);
        // A left-out option also differs from a given one: with TRUE in the first window and
        // nothing in this one, -1 is compared with 1 and the message is printed.
        if (value != WideOptions[i].Value)
            Debug_Printf(
                "Chromium: %s of window %s differs from the first window's; it applies to the "
                "whole browser, which keeps the first window's\n",
                WideOptions[i].Name, browser->WindowId);
    }
}

// Starts the shared browser process with settings from two places: the browser-wide options from
// the first window's configuration, and path, cache and developer tools from the workflow's. Once
// the process runs it returns 1 at once, so later windows change nothing here.
static int Browser_StartRuntime(struct Config *windowConfig) {
    if (ChromiumRuntime_IsRunning())
        return 1;
    const char *wideSwitches[BROWSER_WIDEOPTIONS];
    int32_t wideCount = 0;
    for (int32_t i = 0; i < BROWSER_WIDEOPTIONS; i++) {
        WideOptions[i].Value = Browser_ReadOption(windowConfig, WideOptions[i].Name);
        if (WideOptions[i].Value == 0)
            wideSwitches[wideCount++] = WideOptions[i].DisableSwitch;
    }
    char path[CORE_PATHSIZE];
    char cache[CORE_PATHSIZE];
    char tools[16];
    WorkflowApp_GetConfigString("CEF.BrowserPath", CHROMIUM_DEFAULTPATH, path, sizeof(path));
    WorkflowApp_GetConfigString("CEF.CachePath", "", cache, sizeof(cache));
    WorkflowApp_GetConfigString("CEF.EnableDeveloperTools", "FALSE", tools, sizeof(tools));
    int32_t developerTools = 0;
    String_ParseBool(tools, &developerTools, 0);
    // The system's proxies (a protocol without one answers 0 and stays empty).
    char http[1024] = "", https[1024] = "", bypass[1024] = "";
    char server[2200], bypassSwitch[1100];
    // The two proxy switches have the first places and the wide ones follow, so the array holds
    // the largest possible number.
    const char *switches[2 + BROWSER_WIDEOPTIONS] = {server, bypassSwitch};
    int32_t proxyCount = 0;
    if (!Platform_ProxyGetByProtocol("http", http, sizeof(http)))
        http[0] = 0;
    if (!Platform_ProxyGetByProtocol("https", https, sizeof(https)))
        https[0] = 0;
    if (!Platform_ProxyGetBypass(bypass, sizeof(bypass)))
        bypass[0] = 0;
    if (ChromiumRuntime_BuildProxySwitches(http, https, bypass, server, sizeof(server),
                                           bypassSwitch, sizeof(bypassSwitch)))
        proxyCount = 2;
    // Continues behind the proxy switches or, without them, from the start. WebGL off with a proxy
    // gives server, bypass and --disable-webgl, a count of 3; without a proxy --disable-webgl
    // replaces the first entry and the count is 1.
    for (int32_t i = 0; i < wideCount; i++) switches[proxyCount++] = wideSwitches[i];
    ChromiumRuntimeOptions options = {path, cache, switches, proxyCount, developerTools};
    if (!ChromiumRuntime_Start(&options))
        return 0;
    // Crashes are reported only with target discovery on.
    DevToolsClient_Send(ChromiumRuntime_GetClient(), NULL, "Target.setDiscoverTargets",
                        "{\"discover\":true}", NULL, NULL, NULL);
    return 1;
}

// Begins creating the page and returns before it exists. The result is 1 even when the process did
// not start or the command could not be sent; Browser_IsEmbedded tells when the page can be used.
// A second call while a page is being created or attached does nothing.
static int Browser_Embed(WebBrowser *browser, const WebBrowserHostWindow *window,
                         struct Config *windowConfig) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    if (browser->Creating || browser->Attached)
        return 1;
    browser->WindowId[0] = 0;
    if (window != NULL && window->InstanceId != NULL)
        String_Copy(browser->WindowId, window->InstanceId, sizeof(browser->WindowId));
    if (window != NULL && window->Handle != NULL) {
        NativeRect rect = {0, 0, 0, 0};
        // Taken now so that the first screencast already has the window's size. If the window
        // gives none, the sizes stay as they were.
        if (NW_CALL(GetClientRect, window->Handle, &rect)) {
            browser->Width = rect.Right - rect.Left;
            browser->Height = rect.Bottom - rect.Top;
        }
    }
    browser->LocalStorage = Browser_ReadOption(windowConfig, "CEF.EnableLocalStorage") == 1;
    // Must be asked before the start: the first window's values become the reference, and
    // comparing it with itself would be pointless.
    if (ChromiumRuntime_IsRunning())
        Browser_CheckWideOptions(browser, windowConfig);
    else if (!Browser_StartRuntime(windowConfig))
        return 1;
    // Stays set over both steps, createTarget and attachToTarget. Browser_Navigate relies on it to
    // keep an address for later.
    browser->Creating = 1;
    if (!DevToolsClient_Send(ChromiumRuntime_GetClient(), NULL, "Target.createTarget",
                             "{\"url\":\"about:blank\"}", browser, Browser_OnCreated, NULL))
        browser->Creating = 0;
    return 1;
}

static int Browser_IsEmbedded(WebBrowser *browser) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    return Browser_IsLive(browser) && browser->Ready;
}

// A page whose creation was still pending when its browser went away:
// closed as soon as it exists. Other late replies carry no target.
static void Browser_OnOrphanReply(void *context, const DevToolsReply *reply) {
    (void)context;
    // Comes in place of the browser's own handlers, with no context, since the record may already
    // be freed. The reply to createTarget carries a targetId and the page is closed; without one
    // there is nothing to do.
    const char *target = NULL;
    if (reply->Result == NULL || !Dictionary_GetStringPtr(reply->Result, "targetId", &target) ||
        target == NULL || Browser_Client() == NULL)
        return;
    char params[BROWSER_TARGETSIZE + 32] = "{\"targetId\":";
    if (!DevTools_AppendJsonString(params, sizeof(params), target))
        return;
    String_Append(params, "}", sizeof(params));
    DevToolsClient_Send(Browser_Client(), NULL, "Target.closeTarget", params, NULL, NULL, NULL);
}

// Drops everything of this browser the client still holds.
static void Browser_Forget(WebBrowser *browser) {
    // Asked of the runtime directly, not through Browser_Client, so pending replies and routes are
    // also dropped when the process no longer runs but its client still exists.
    DevToolsClient *client = ChromiumRuntime_GetClient();
    if (client == NULL)
        return;
    // Pending replies are handed over and not just discarded, because one of them may report a new
    // page that would otherwise stay open without an owner.
    DevToolsClient_HandOverContext(client, browser, NULL, Browser_OnOrphanReply);
    DevToolsClient_RemoveRoutes(client, browser);
}

// Closes the page and resets the record for another Browser_Embed. If the target id is not known
// yet, nothing can be closed here; the handed-over createTarget reply does it in
// Browser_OnOrphanReply. Answers 0 when there was no page.
static int Browser_Unembed(WebBrowser *browser) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    if (browser->TargetId[0] == 0 && !browser->Creating)
        return 0;
    // First, so that the events of the closing page do not reach this browser any more.
    Browser_Forget(browser);
    if (Browser_Client() != NULL && browser->TargetId[0] != 0) {
        char params[BROWSER_TARGETSIZE + 32] = "{\"targetId\":";
        DevTools_AppendJsonString(params, sizeof(params), browser->TargetId);
        String_Append(params, "}", sizeof(params));
        DevToolsClient_Send(Browser_Client(), NULL, "Target.closeTarget", params, NULL, NULL, NULL);
    }
    browser->Attached = browser->Creating = browser->Ready = 0;
    browser->ZoomScript[0] = 0;
    browser->TargetId[0] = browser->Session[0] = 0;
    // The callback ends with the page, so after a new Browser_Embed it has to be set again.
    browser->PaintCallback = NULL;
    browser->PaintContext = NULL;
    return 1;
}

// Answers 1 when the command was handed on and 0 when the page was not ready. With Embed followed
// at once by Navigate, Creating is still 1, so UrlPending becomes 1 and Browser_OnReady sends the
// address. With no page on its way the address is stored but not marked for sending.
static int Browser_Navigate(WebBrowser *browser, const char *url) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    CLASS_CHECK_POINTER(url);
    String_Copy(browser->Url, url, sizeof(browser->Url));
    if (!Browser_IsLive(browser) || !browser->Ready) {
        browser->UrlPending = browser->Creating || Browser_IsLive(browser);
        return 0;
    }
    Browser_SendNavigate(browser);
    return 1;
}

static int Browser_SetSize(WebBrowser *browser, int32_t width, int32_t height) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    // An unchanged size is skipped, because each call of Browser_SendMetrics restarts the
    // screencast.
    if (width == browser->Width && height == browser->Height && browser->Width != 0 &&
        browser->Height != 0)
        return 1;
    browser->Width = width;
    browser->Height = height;
    // Does nothing while the page is not live; Browser_OnAttached calls it again with the stored
    // size.
    Browser_SendMetrics(browser);
    return 1;
}

static int Browser_SetDpi(WebBrowser *browser, int32_t dpi) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    const double scale = ChromiumBrowser_GetDpiScale(dpi);
    // Compares factors, not DPI values, so a change between two values that both give 1.0 sends
    // nothing.
    if (scale == browser->Scale)
        return 1;
    browser->Scale = scale;
    if (Browser_IsLive(browser))
        Browser_ApplyZoom(browser);
    return 1;
}

static int Browser_SetHidden(WebBrowser *browser, int32_t hidden) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    (void)hidden;  // a headless page has no visibility of its own
    return 1;
}

static int Browser_Invalidate(WebBrowser *browser) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    return 1;
}

static int Browser_SimulateFocus(WebBrowser *browser, int32_t kill) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    // The page is told it has the focus although no real window of the browser has it; otherwise
    // it would show no caret or focus state.
    Browser_Send(browser, "Emulation.setFocusEmulationEnabled",
                 kill ? "{\"enabled\":false}" : "{\"enabled\":true}");
    return 1;
}

static int Browser_SimulateCaptureLost(WebBrowser *browser) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    return 1;
}

// Sends the key itself without any text; printable characters arrive separately through
// Browser_SimulateCharacter. The virtual key serves as both Windows and native code. For a key
// without an entry in the tables, key and code are sent as empty strings.
static int Browser_SimulateKeyDown(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                   int32_t extended, uint32_t modifiers) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    (void)character;
    const char *key = NULL, *code = NULL;
    ChromiumBrowser_LookupKey(virtualKey, &key, &code);
    char params[512];
    String_Print(
        params, sizeof(params),
        "{\"type\":\"rawKeyDown\",\"windowsVirtualKeyCode\":%d,\"nativeVirtualKeyCode\":%d,"
        "\"modifiers\":%d,\"location\":%d,\"key\":",
        virtualKey, virtualKey, Browser_Modifiers(modifiers), extended ? 2 : 0);
    DevTools_AppendJsonString(params, sizeof(params), key != NULL ? key : "");
    String_Append(params, ",\"code\":", sizeof(params));
    DevTools_AppendJsonString(params, sizeof(params), code != NULL ? code : "");
    String_Append(params, "}", sizeof(params));
    Browser_Send(browser, "Input.dispatchKeyEvent", params);
    // Enter and Tab insert through their key-down in Chromium, not a char.
    if (virtualKey == 0x0D)
        Browser_Send(browser, "Input.dispatchKeyEvent",
                     "{\"type\":\"char\",\"text\":\"\\r\",\"unmodifiedText\":\"\\r\","
                     "\"key\":\"Enter\",\"code\":\"Enter\",\"windowsVirtualKeyCode\":13}");
    return 1;
}

static int Browser_SimulateKeyUp(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                 int32_t extended, uint32_t modifiers) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    (void)virtualKey;
    (void)character;
    (void)extended;
    (void)modifiers;
    return 1;
}

// Takes one UTF-16 unit per call and sends a char event once a whole code point is there. A first
// surrogate half is kept in HighSurrogate and nothing is sent; the second half completes it. The
// code point is then encoded as UTF-8 and placed in text, unmodifiedText and key.
static int Browser_SimulateCharacter(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                     int32_t extended, uint32_t modifiers) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    (void)virtualKey;
    (void)extended;
    uint32_t codePoint = character;
    if (character >= 0xD800 && character <= 0xDBFF) {
        browser->HighSurrogate = character;  // the pair's second half follows
        return 1;
    }
    if (character >= 0xDC00 && character <= 0xDFFF) {
        if (browser->HighSurrogate == 0)
            return 1;  // a lone second half is no character
        // For 0xD83D and then 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        codePoint =
            0x10000u + (((uint32_t)browser->HighSurrogate - 0xD800u) << 10) + (character - 0xDC00u);
    }
    // Cleared by an ordinary character too, so a first half that never got its partner cannot join
    // a later second half.
    browser->HighSurrogate = 0;
    // Enter ends here: Browser_SimulateKeyDown has already sent its char event, and a second one
    // would insert two line breaks.
    if (codePoint == 0x0D || codePoint < 0x20)
        return 1;  // control characters came with their key-down
    // At most four bytes are written, so the zero fill leaves the terminator in place.
    char text[8] = {0};
    if (codePoint < 0x80) {
        text[0] = (char)codePoint;
    } else if (codePoint < 0x800) {
        // Two bytes for 0x80 to 0x7FF: 0xE9 becomes C3 A9.
        text[0] = (char)(0xC0 | (codePoint >> 6));
        text[1] = (char)(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // Three bytes up to 0xFFFF: 0x20AC becomes E2 82 AC.
        text[0] = (char)(0xE0 | (codePoint >> 12));
        text[1] = (char)(0x80 | ((codePoint >> 6) & 0x3F));
        text[2] = (char)(0x80 | (codePoint & 0x3F));
    } else {
        // Four bytes for completed pairs: 0x1F600 becomes F0 9F 98 80.
        text[0] = (char)(0xF0 | (codePoint >> 18));
        text[1] = (char)(0x80 | ((codePoint >> 12) & 0x3F));
        text[2] = (char)(0x80 | ((codePoint >> 6) & 0x3F));
        text[3] = (char)(0x80 | (codePoint & 0x3F));
    }
    char params[256];
    String_Print(params, sizeof(params),
                 "{\"type\":\"char\",\"modifiers\":%d,\"text\":", Browser_Modifiers(modifiers));
    DevTools_AppendJsonString(params, sizeof(params), text);
    String_Append(params, ",\"unmodifiedText\":", sizeof(params));
    DevTools_AppendJsonString(params, sizeof(params), text);
    String_Append(params, ",\"key\":", sizeof(params));
    DevTools_AppendJsonString(params, sizeof(params), text);
    String_Append(params, "}", sizeof(params));
    Browser_Send(browser, "Input.dispatchKeyEvent", params);
    return 1;
}

// button names the one button the event is about, while buttons lists those held at that moment.
// Both come from the same modifiers word, so the caller must pass it with the button flags
// included.
static void Browser_SendMouse(WebBrowser *browser, const char *type, int32_t x, int32_t y,
                              const char *button, uint32_t modifiers, int32_t clickCount) {
    char params[256];
    String_Print(params, sizeof(params),
                 "{\"type\":\"%s\",\"x\":%d,\"y\":%d,\"button\":\"%s\",\"buttons\":%d,"
                 "\"clickCount\":%d,\"modifiers\":%d}",
                 type, x, y, button, Browser_Buttons(modifiers), clickCount,
                 Browser_Modifiers(modifiers));
    Browser_Send(browser, "Input.dispatchMouseEvent", params);
}

static int Browser_SimulateMouseMove(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers,
                                     int32_t leave) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    (void)leave;
    const char *button = ChromiumBrowser_GetButton(modifiers);
    // Chromium wants a name even when nothing is held. With a button held the move counts as a
    // drag.
    Browser_SendMouse(browser, "mouseMoved", x, y, button != NULL ? button : "none", modifiers, 0);
    return 1;
}

static int Browser_SimulateMouseButton(WebBrowser *browser, int32_t x, int32_t y,
                                       uint32_t modifiers, const char *type) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    const char *button = ChromiumBrowser_GetButton(modifiers);
    // The button is known only from its flag in modifiers, for a release as well as for a press.
    // Without the flag nothing is sent and the answer is 0.
    if (button == NULL)
        return 0;
    Browser_SendMouse(browser, type, x, y, button, modifiers, 1);
    return 1;
}

static int Browser_SimulateMouseDown(WebBrowser *browser, int32_t x, int32_t y,
                                     uint32_t modifiers) {
    return Browser_SimulateMouseButton(browser, x, y, modifiers, "mousePressed");
}

static int Browser_SimulateMouseUp(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers) {
    return Browser_SimulateMouseButton(browser, x, y, modifiers, "mouseReleased");
}

// The sign is turned because the two sides count in opposite directions: a delta of 120, wheel
// away from the user, is sent as deltaY -120 and scrolls up.
static int Browser_SimulateMouseWheel(WebBrowser *browser, int32_t x, int32_t y, int32_t delta) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    char params[160];
    String_Print(params, sizeof(params),
                 "{\"type\":\"mouseWheel\",\"x\":%d,\"y\":%d,\"deltaX\":0,\"deltaY\":%d}", x, y,
                 -delta);
    Browser_Send(browser, "Input.dispatchMouseEvent", params);
    return 1;
}

// An editing command as the key event that carries it.
static int Browser_EditCommand(WebBrowser *browser, const char *command) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    char params[160];
    // The editing command travels in the event's commands list, so it does not depend on a
    // platform's shortcut keys. The names are Chromium's own and go in unescaped, so callers pass
    // plain literals.
    String_Print(params, sizeof(params), "{\"type\":\"rawKeyDown\",\"commands\":[\"%s\"]}",
                 command);
    Browser_Send(browser, "Input.dispatchKeyEvent", params);
    Browser_Send(browser, "Input.dispatchKeyEvent", "{\"type\":\"keyUp\"}");
    return 1;
}

static int Browser_SimulateUndo(WebBrowser *browser) {
    return Browser_EditCommand(browser, "undo");
}
static int Browser_SimulateRedo(WebBrowser *browser) {
    return Browser_EditCommand(browser, "redo");
}
static int Browser_SimulateCut(WebBrowser *browser) {
    return Browser_EditCommand(browser, "cut");
}
static int Browser_SimulateCopy(WebBrowser *browser) {
    return Browser_EditCommand(browser, "copy");
}
static int Browser_SimulatePaste(WebBrowser *browser) {
    return Browser_EditCommand(browser, "paste");
}
static int Browser_SimulateDelete(WebBrowser *browser) {
    return Browser_EditCommand(browser, "delete");
}
static int Browser_SimulateSelectAll(WebBrowser *browser) {
    return Browser_EditCommand(browser, "selectAll");
}

// Hands a native event to the page as an evaluated expression. The answer 1 means that the command
// was passed on, not that the page had a callback or that it ran; result is left untouched.
static int Browser_DispatchEvent(WebBrowser *browser, const char *target, const char *payload,
                                 struct Stream *result) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    (void)result;
    if (target == NULL || payload == NULL || !Browser_IsLive(browser))
        return 0;
    // The main frame's default context; handed over, never waited for (the
    // page may be inside a call of ours).
    const int32_t size = String_Length(target) + String_Length(payload) * 6 + 256;
    char *expression = (char *)MEMORY_ALLOC(size, MEMORY_HEAP);
    // The expression is quoted once more as a JSON parameter, which puts a backslash before each
    // quote and backslash in it, so twice the size is enough: 866 gives 1796.
    char *params = (char *)MEMORY_ALLOC(size * 2 + 64, MEMORY_HEAP);
    int ok = 0;
    if (expression != NULL && params != NULL &&
        ChromiumBridge_BuildDispatch(target, payload, expression, size)) {
        String_Copy(params, "{\"expression\":", size * 2 + 64);
        ok = DevTools_AppendJsonString(params, size * 2 + 64, expression) &&
             String_Append(params, "}", size * 2 + 64) > 0 &&
             Browser_Send(browser, "Runtime.evaluate", params);
    }
    if (expression != NULL)
        MEMORY_FREE(expression, size, MEMORY_HEAP);
    if (params != NULL)
        MEMORY_FREE(params, size * 2 + 64, MEMORY_HEAP);
    return ok;
}

// A NULL callback stops the painting, while frames are still acknowledged and counted.
static int Browser_SetPaintCallback(WebBrowser *browser, void *context,
                                    WebBrowserPaintCallback callback) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    browser->PaintContext = context;
    browser->PaintCallback = callback;
    return 1;
}

static int Browser_Process(WebBrowser *browser) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    DevToolsClient *client = Browser_Client();
    if (client != NULL) {
        // Reading comes before flushing, so commands sent by the handlers, frame acknowledgements
        // among them, can leave in the same pass. The host has to call this regularly: replies and
        // events are taken in here.
        DevToolsClient_OnReadable(client);
        DevToolsClient_Flush(client);
        ChromiumRuntime_CheckProcess();
    }
    return 1;
}

// Makes the record only; the page and, if needed, the browser process come with Browser_Embed. The
// new browser goes to the front of LiveBrowsers.
static int Browser_CreateInstance(WebBrowser **out) {
    CLASS_CHECK_OUT(out);
    WebBrowser *browser = (WebBrowser *)MEMORY_ALLOC(sizeof(WebBrowser), MEMORY_HEAP);
    if (browser == NULL) {
        *out = NULL;
        return 0;
    }
    browser->Class.Magic = CHROMIUMBROWSER_MAGIC;
    // A factor of 1.0 means no zoom command at all until Browser_SetDpi asks for another.
    browser->Scale = 1.0;
    browser->Next = LiveBrowsers;
    LiveBrowsers = browser;
    *out = browser;
    return 1;
}

// Frees the record and sets the caller's handle to NULL; a handle that is NULL already is
// accepted. Closing the page is the work of Browser_Unembed, which belongs before this call.
static int Browser_ReleaseInstance(WebBrowser **handle) {
    CLASS_CHECK_POINTER(handle);
    WebBrowser *browser = *handle;
    if (browser == NULL)
        return 1;
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    // Has to come before the memory goes: the client still holds this address as context for
    // routes and replies.
    Browser_Forget(browser);
    if (browser->Frame != NULL)
        Image_Delete(&browser->Frame);
    // link points at the pointer to the current entry, either the list head or a Next field, so
    // the first browser needs no special case.
    for (WebBrowser **link = &LiveBrowsers; *link != NULL; link = &(*link)->Next)
        if (*link == browser) {
            *link = browser->Next;
            break;
        }
    // Cleared so that a stale pointer no longer carries the mark CLASS_CHECK is given to look for.
    browser->Class.Magic = 0;
    MEMORY_FREE(browser, sizeof(WebBrowser), MEMORY_HEAP);
    *handle = NULL;
    return 1;
}

static int Browser_RunMessageLoop(void) {
    return 1;  // the host loop reads the pipe
}

static int Browser_QuitMessageLoop(void) {
    return 1;
}

static int Browser_Init(void) {
    return 1;  // the browser process starts at the first Embed
}

// The order matters: first the queued dialog answers go, so none is delivered to a client that has
// ended, then the browser process, then the records still in the list.
static int Browser_Shutdown(void) {
    if (GlobalEventQueue != NULL)
        EventQueue_RemoveInstance(NULL, &DialogAnswers);
    ChromiumRuntime_Shutdown();
    // Windows deleted after the engine's end no longer reach it to give
    // their browsers back.
    while (LiveBrowsers != NULL) {
        // Each release takes the head out of LiveBrowsers, which ends the loop. The local copy is
        // what gets set to NULL; the owner's handle is not changed and must not be used any more.
        WebBrowser *browser = LiveBrowsers;
        Browser_ReleaseInstance(&browser);
    }
    return 1;
}

// Filled by position, so the order is the contract: the number beside an entry is its slot, and
// inserting or moving one would make callers reach the wrong method.
static const WebBrowserInterface ChromiumBrowserInterface = {
    Browser_Embed,                // 0
    Browser_IsEmbedded,           // 1
    Browser_Unembed,              // 2
    Browser_Navigate,             // 3
    WebBrowser_Stub,              // 4: headless has no move or resize loop
    Browser_SetSize,              // 5
    Browser_SetDpi,               // 6
    Browser_SetHidden,            // 7
    Browser_Invalidate,           // 8
    Browser_SimulateFocus,        // 9
    Browser_SimulateCaptureLost,  // 10
    Browser_SimulateKeyDown,      // 11
    Browser_SimulateKeyUp,        // 12
    Browser_SimulateCharacter,    // 13
    Browser_SimulateMouseMove,    // 14
    Browser_SimulateMouseDown,    // 15
    Browser_SimulateMouseUp,      // 16
    Browser_SimulateMouseWheel,   // 17
    Browser_SimulateUndo,         // 18
    Browser_SimulateRedo,         // 19
    Browser_SimulateCut,          // 20
    Browser_SimulateCopy,         // 21
    Browser_SimulatePaste,        // 22
    Browser_SimulateDelete,       // 23
    Browser_SimulateSelectAll,    // 24
    Browser_DispatchEvent,        // 25
    Browser_SetPaintCallback,     // 26
    Browser_Process,              // 27
    Browser_CreateInstance,       // 28
    Browser_ReleaseInstance,      // 29
    Browser_RunMessageLoop,       // 30
    Browser_QuitMessageLoop,      // 31
    Browser_Init,                 // 32
    Browser_Shutdown,             // 33
};

const WebBrowserInterface *ChromiumBrowser_GetInterface(void) {
    return &ChromiumBrowserInterface;
}

// Both numbers count from the browser's creation and are not reset by Browser_Unembed, so a caller
// interested in one page has to compare two readings.
int ChromiumBrowser_GetFrameCounts(WebBrowser *browser, int32_t *painted, int32_t *acked) {
    CLASS_CHECK(browser, CHROMIUMBROWSER_MAGIC);
    CLASS_CHECK_OUT(painted);
    CLASS_CHECK_OUT(acked);
    *painted = browser->Painted;
    *acked = browser->Acked;
    return 1;
}
