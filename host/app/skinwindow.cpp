// skinwindow.cpp - the skin window's configuration, states and the window
// operations the page asks for. The window procedure, painting and input
// are in skinwindow-proc.cpp.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "app/skinfile.h"
#include "app/skinwindow-private.h"
#include "app/skinwindow.h"
#include "app/skinwindowdialogs.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "core/ticks.h"
#include "core/utf16.h"
#include "docs/json.h"
#include "platform/dialog.h"
#include "runtime/config.h"
#include "runtime/interop.h"
#include "runtime/notification.h"

// Runs a native window that hosts a web page, as a state machine driven by repeated
// SkinWindow_Step calls. SkinWindow_Create builds the object, SkinWindow_Open starts the reader on
// the configuration, and the steps then parse it, load a sprite sheet if one is named, create the
// native window, embed the browser and navigate. Operations that act on the native window return 0
// while there is no handle. Those marked as script changes clear FrameNotification until a posted
// message has been handled, so events can tell them from the user's own. The macro expander,
// localizer and content URL are shared by all windows of the process.
static const ConfigDefault SkinWindowOptions[] = {
    {CONFIG_TYPE_STRING, "Title", "Host", 0, 0},
    {CONFIG_TYPE_STRING, "Url", "", 0, 0},
    {CONFIG_TYPE_STRING, "SpriteSheet", "", 0, 0},
    {CONFIG_TYPE_NUMBER, "MinWidth", NULL, 0, 600},
    {CONFIG_TYPE_NUMBER, "MinHeight", NULL, 0, 400},
    {CONFIG_TYPE_NUMBER, "LoadTimeout", NULL, 0, 30},
    {CONFIG_TYPE_STRING, "WindowFrame", "Normal", 0, 0},
    {CONFIG_TYPE_BOOLEAN, "Windows.UseNotificationArea", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "Windows.MinimizeToNotificationArea", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "IE.Debug", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnableWebSecurity", NULL, 1, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnableWebGL", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnableJava", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnablePlugins", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnableLocalStorage", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnablePageCache", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnableDatabases", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnableDeveloperTools", NULL, 0, 0},
    {CONFIG_TYPE_BOOLEAN, "CEF.EnableThreadedCompositing", NULL, 0, 0},
};

// Window frames: the style words stay data.
typedef struct SkinWindowFrame {
    const char *Name;
    uint32_t Style, ExStyle;
} SkinWindowFrame;

// SkinWindow_ComputeStyles uses entry 3 as its fallback, so "Normal" has to stay at that index.
// SkinWindow_GetFrame recognizes the frames by these same bits: a row added here needs a test
// there as well.
static const SkinWindowFrame SkinWindowFrames[] = {
    {"Borderless", 0x800a0000u, 0},
    {"Popup", 0x80000000u, 0x80u},
    {"Resizable", 0xcf0000u, 0},
    {"Normal", 0xca0000u, 0},
};

// One set for the whole process, not per window: changing a hook affects every window's next
// expansion.
static struct {
    uint32_t Tag;
    int32_t Registered;
    SkinWindowExpandFunction Expand;
    SkinWindowLocalizeFunction Localize;
    // While this is empty, SkinWindow_EntryName asks the expander for "{ContentUrl}" instead.
    char ContentUrl[SKINWINDOW_URLSIZE];
} SkinWindowClass = {0, 0, NULL, NULL, {0}};

const NativeWindowBackend *SkinWindow_Backend(void) {
    return NativeWindow_GetBackend();
}

// Works through the property that SkinWindow_CreateNative sets once the native window exists.
// SkinWindow_Destroy clears it before the native window goes, so a late message finds no window
// object.
SkinWindow *SkinWindow_FromHandle(NativeWindow *handle) {
    if (handle == NULL)
        return NULL;
    return (SkinWindow *)SkinWindow_Backend()->GetProperty(handle, "SkinWindowHandle");
}

// Text services ---------------------------------------------------------------

int SkinWindow_SetMacroExpander(SkinWindowExpandFunction expand) {
    SkinWindowClass.Expand = expand;
    return 1;
}

int SkinWindow_SetLocalizer(SkinWindowLocalizeFunction localize) {
    SkinWindowClass.Localize = localize;
    return 1;
}

int SkinWindow_SetContentUrl(const char *url) {
    String_Copy(SkinWindowClass.ContentUrl, url ? url : "", SKINWINDOW_URLSIZE);
    return 1;
}

// A missing or refusing expander falls back to the raw text, so callers can use the output without
// testing for failure.
static void SkinWindow_Expand(const char *in, char *out, int32_t size) {
    if (SkinWindowClass.Expand == NULL || !SkinWindowClass.Expand(in, out, size))
        String_Copy(out, in, size);
}

// The entry name of a URL: a leading content URL is cut; 0 for any other URL.
static int SkinWindow_EntryName(const char *url, char *out, int32_t size) {
    // A local copy, because the expander may have to fill it in and must not overwrite the shared
    // value.
    char content[SKINWINDOW_URLSIZE];
    String_Copy(content, SkinWindowClass.ContentUrl, sizeof(content));
    // An expander that hands the token back unchanged doesn't know it. That counts as having no
    // content URL, since the literal token would otherwise serve as the prefix.
    if (content[0] == 0 && SkinWindowClass.Expand != NULL &&
        (!SkinWindowClass.Expand("{ContentUrl}", content, sizeof(content)) ||
         String_Equals(content, "{ContentUrl}")))
        content[0] = 0;
    // The prefix is matched without regard to case and only its length is cut: with content
    // "app/skin/", the URL "App/Skin/main.json" gives "main.json".
    if (content[0] != 0 && String_StartsWithNoCase(url, content)) {
        String_Copy(out, url + String_Length(content), size);
        return 1;
    }
    // A URL with a scheme that didn't match the content URL points elsewhere and can't name an
    // entry. Text without a scheme is taken as an entry name as it stands.
    if (strstr(url, "://") != NULL)
        return 0;
    String_Copy(out, url, size);
    return 1;
}

// Decodes by way of UTF-16, so maxUnits counts UTF-16 units while size is the capacity of the
// UTF-8 output. NULL input is read as empty text.
int SkinWindow_DecodeEntities(const char *in, char *out, int32_t size, int32_t maxUnits) {
    char16_t wide[SKINWINDOW_TITLESIZE];
    char16_t decoded[SKINWINDOW_TITLESIZE];
    // The decoder is told maxUnits, not the array size, so a larger request has to be cut to what
    // the array holds.
    if (maxUnits > SKINWINDOW_TITLESIZE)
        maxUnits = SKINWINDOW_TITLESIZE;
    StringUtf16_FromUtf8(wide, in ? in : "", SKINWINDOW_TITLESIZE);
    StringUtf16_DecodeHtmlEntities(wide, decoded, maxUnits);
    StringUtf16_ToUtf8(out, decoded, size);
    return 1;
}

// The reverse of SkinWindow_DecodeEntities, used when a title goes back to the page. The encoder
// gets no output size, so both arrays must keep the entity capacity.
int SkinWindow_EncodeEntities(const char *in, char *out, int32_t size) {
    char16_t wide[STRINGUTF16_ENTITY_CAPACITY];
    char16_t encoded[STRINGUTF16_ENTITY_CAPACITY];
    StringUtf16_FromUtf8(wide, in ? in : "", STRINGUTF16_ENTITY_CAPACITY);
    StringUtf16_EncodeHtmlEntities(wide, encoded);
    StringUtf16_ToUtf8(out, encoded, size);
    return 1;
}

// Class ---------------------------------------------------------------------------

int SkinWindow_RegisterClass(const char *applicationName) {
    const char *name = applicationName ? applicationName : "";
    // The tag is the CRC-32 of the name's bytes, so the same name gives the same tag in each run.
    // A NULL or empty name gives 0.
    SkinWindowClass.Tag = (uint32_t)crc32(0, (const Bytef *)name, (uInt)strlen(name));
    SkinWindowClass.Registered = 1;
    if (GlobalInterop != NULL)
        Interop_SetPostCallback(SkinWindow_Notify);
    return SkinWindow_Backend()->Init();
}

// Returns 0 when nothing is registered, so a second call has no effect.
int SkinWindow_UnregisterClass(void) {
    if (!SkinWindowClass.Registered)
        return 0;
    SkinWindowClass.Registered = 0;
    if (GlobalInterop != NULL)
        Interop_SetPostCallback(NULL);
    return 1;
}

uint32_t SkinWindow_GetTag(void) {
    return SkinWindowClass.Tag;
}

// Lifecycle ---------------------------------------------------------------------

static int SkinWindow_Destroy(SkinWindow **handle, uint32_t memoryFlags) {
    CLASS_CHECK_HANDLE(handle, SKINWINDOW_MAGIC);
    SkinWindow *window = *handle;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    if (window->Handle != NULL && backend->IsWindow(window->Handle)) {
        NativeWindow *handle = window->Handle;
        // Cleared before the native calls, so window operations that run during the teardown see
        // no handle and return 0.
        window->Handle = NULL;
        // The tray icon is addressed through the window handle and so has to be removed while that
        // handle is still valid.
        if (window->UseNotificationArea)
            backend->TrayIcon(handle, NW_TRAY_DELETE, SKINWINDOW_TRAYICONID, 0, NULL, NULL);
        // Both properties go before the window does; SkinWindow_FromHandle then returns NULL for
        // messages sent during destruction.
        backend->SetProperty(handle, "SkinWindowHandle", NULL);
        backend->SetProperty(handle, "WebBrowserHandle", NULL);
        backend->Destroy(handle);
    }
    if (window->Dialogs != NULL)
        SkinWindowDialogs_Delete(&window->Dialogs);
    NativeIcon_Delete(&window->BigIcon);
    NativeIcon_Delete(&window->SmallIcon);
    NativeIcon_Delete(&window->NotificationAreaIcon);
    NativeMenu_Delete(&window->ContextMenu);
    SkinWindow_ReleasePaintBuffer(window);
    // The free is told the byte count, so SpriteWidth and SpriteHeight must still describe this
    // buffer. A sheet of 256 by 128 gives 131072 bytes. The cast makes the product 64 bits wide.
    if (window->SpritePixels != NULL)
        MEMORY_FREE(window->SpritePixels, (int64_t)window->SpriteWidth * window->SpriteHeight * 4,
                    MEMORY_HEAP);
    if (window->Reader != NULL)
        SkinFileExtract_Delete(&window->Reader);
    if (window->Config != NULL)
        Config_Delete(&window->Config);
    // The instance is released through the browser interface, so this is skipped when the
    // interface is no longer there.
    if (window->Browser != NULL && WebBrowser_GetInterface() != NULL)
        WebBrowser_ReleaseInstance(&window->Browser);
    // The parameter again, not the native handle of the same name, whose scope ended with the
    // block above.
    return Class_End(handle, sizeof(SkinWindow), memoryFlags, __FILE__, __LINE__);
}

// The new window has no native handle and reads nothing yet; SkinWindow_Open must be called before
// the first SkinWindow_Step.
int SkinWindow_Create(SkinWindow **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    SkinWindow *window = (SkinWindow *)MEMORY_ALLOC(sizeof(SkinWindow), MEMORY_HEAP);
    // Registers SkinWindow_Destroy as the delete function and stamps the magic that CLASS_CHECK
    // tests in the other methods.
    Class_Begin(window, SKINWINDOW_MAGIC, (ClassDeleteFunctionEx)SkinWindow_Destroy);
    // Everything is allowed at first except the two permissions cleared below. Closing has to be
    // granted through SkinWindow_SetPermission, and minimizing to the notification area is set
    // from the configuration in SkinWindow_CreateNative.
    for (int32_t i = 0; i < SKINWINDOW_PERMISSIONCOUNT; i++) window->Permissions[i] = 1;
    window->Permissions[SKINWINDOW_CANCLOSE] = 0;
    window->Permissions[SKINWINDOW_MINIMIZETONOTIFICATIONAREA] = 0;
    window->FrameNotification = 1;
    window->LastHitTest = -1;
    SkinWindowDialogs_Create(&window->Dialogs);
    SkinWindowDialogs_SetThreaded(window->Dialogs);
    SkinWindowDialogs_SetWindow(window->Dialogs, window);
    Config_Create(&window->Config);
    // The defaults go in before SkinWindow_Step loads the parsed file on top of them; the other
    // order would let defaults replace the file's values.
    Config_LoadDefaults(window->Config, SkinWindowOptions,
                        (int32_t)(sizeof(SkinWindowOptions) / sizeof(SkinWindowOptions[0])));
    SkinFileExtract_Create(&window->Reader);
    // Without a browser interface Browser stays unset, which is why later code tests it before
    // each use.
    if (WebBrowser_GetInterface() != NULL) {
        WebBrowser_CreateInstance(&window->Browser);
        if (window->Browser != NULL)
            WebBrowser_SetPaintCallback(window->Browser, window, SkinWindow_OnPaint);
    }
    window->State = SKINWINDOW_STATE_READCONFIG;
    *out = window;
    return 1;
}

// The one reader serves both the configuration and the sprite sheet, one after the other. The
// reset discards the previous job, so its bytes must be finished with by then.
static int SkinWindow_StartReader(SkinWindow *window, const char *url) {
    char entry[SKINWINDOW_URLSIZE];
    SkinFileExtract_Reset(window->Reader);
    if (!SkinWindow_EntryName(url, entry, sizeof(entry)))
        entry[0] = 0;  // fails at the first step
    SkinFileExtract_SetEntryPath(window->Reader, entry);
    SkinFileExtract_SetOutputPath(window->Reader, "");
    return SkinFileExtract_Start(window->Reader);
}

// Returns 1 even for a URL that can't be read. The failure shows up in a later SkinWindow_Step,
// which logs it and closes the window.
int SkinWindow_Open(SkinWindow *window, const char *configUrl) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    // The load timeout counts from here, so it covers reading, embedding and the page's own
    // loading together.
    window->OpenTime = Time_GetTickSeconds();
    SkinWindow_Expand(configUrl ? configUrl : "", window->ConfigUrl, SKINWINDOW_URLSIZE);
    SkinWindow_StartReader(window, window->ConfigUrl);
    window->State = SKINWINDOW_STATE_READCONFIG;
    return 1;
}

int32_t SkinWindow_GetState(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return window->State;
}

NativeWindow *SkinWindow_GetHandle(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return window->Handle;
}

struct Config *SkinWindow_GetConfig(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return window->Config;
}

// With a browser, closing takes time: this only starts it, and SkinWindow_Step must go on being
// called until it returns 0. Without one the state is CLOSED at once. The object itself is not
// freed here.
int SkinWindow_Close(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    // This test and the one at the end of SkinWindow_Step compare states by order, so the state
    // constants must keep their sequence.
    if (window->State > SKINWINDOW_STATE_CLOSING)
        return 1;
    // A dialog left open would outlive its window.
    if (window->Dialogs != NULL)
        SkinWindowDialogs_Stop(window->Dialogs);
    if (window->Browser != NULL) {
        // Set before the call, so code that runs while the browser lets go already sees a closing
        // window.
        window->State = SKINWINDOW_STATE_CLOSING;
        WebBrowser_Unembed(window->Browser);
    } else {
        window->State = SKINWINDOW_STATE_CLOSED;
    }
    return 1;
}

// The reader's step: 1 done (bytes out), 0 not yet, -1 failed.
static int SkinWindow_StepReader(SkinWindow *window, const uint8_t **bytes, int64_t *count) {
    SkinFileExtract_Process(window->Reader);
    if (!SkinFileExtract_IsDone(window->Reader))
        return 0;
    if (!SkinFileExtract_IsSuccessful(window->Reader))
        return -1;
    // An entry that succeeded but has no data is passed on as zero bytes at a valid pointer.
    // Whether empty content is acceptable is then up to the parser or the sheet loader.
    if (!SkinFileExtract_GetData(window->Reader, bytes, count)) {
        *bytes = (const uint8_t *)"";
        *count = 0;
    }
    return 1;
}

// Names are compared without regard to case, and an unknown one gives the "Normal" frame rather
// than an error. A window that may not activate gets the NOACTIVATE bit on top of the frame's own.
static void SkinWindow_ComputeStyles(const char *frameName, int32_t canActivate, uint32_t *style,
                                     uint32_t *exStyle) {
    const SkinWindowFrame *frame = &SkinWindowFrames[3];
    for (size_t i = 0; i < sizeof(SkinWindowFrames) / sizeof(SkinWindowFrames[0]); i++)
        if (String_EqualsNoCase(frameName, SkinWindowFrames[i].Name))
            frame = &SkinWindowFrames[i];
    *style = frame->Style;
    *exStyle = frame->ExStyle | (canActivate ? 0 : NW_WS_EX_NOACTIVATE);
}

// Adjusting an empty rectangle leaves just the borders. If that gives -8, -31, 8, 8, the frame is
// 16 wide and 39 high. The left and top sides are negative because they lie outside the client
// area. Each output pointer may be NULL.
int SkinWindow_GetFrameSize(SkinWindow *window, int32_t *width, int32_t *height,
                            NativeRect *frame) {
    uint32_t style = 0, exStyle = 0;
    if (window->Handle != NULL)
        SkinWindow_Backend()->GetStyle(window->Handle, &style, &exStyle);
    NativeRect rect = {0, 0, 0, 0};
    SkinWindow_Backend()->AdjustRect(&rect, style, exStyle);
    if (width)
        *width = rect.Right - rect.Left;
    if (height)
        *height = rect.Bottom - rect.Top;
    if (frame)
        *frame = rect;
    return 1;
}

// Needs the loaded configuration. Returns 0 with no handle when the backend can't create the
// window; the callers then close it.
static int SkinWindow_CreateNative(SkinWindow *window) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    char raw[SKINWINDOW_TITLESIZE], title[SKINWINDOW_TITLESIZE], frame[64];
    Config_GetString(window->Config, "Title", raw, 320);
    // Macros are expanded before localizing, so the localizer works in place on the finished text.
    SkinWindow_Expand(raw, title, 320);
    if (SkinWindowClass.Localize != NULL)
        SkinWindowClass.Localize(title, sizeof(title));
    Config_GetString(window->Config, "WindowFrame", frame, sizeof(frame));
    Config_GetInt32(window->Config, "MinWidth", &window->MinWidth);
    Config_GetInt32(window->Config, "MinHeight", &window->MinHeight);
    int32_t useTray = 0, minimizeToTray = 0;
    Config_GetBoolean(window->Config, "Windows.UseNotificationArea", &useTray);
    Config_GetBoolean(window->Config, "Windows.MinimizeToNotificationArea", &minimizeToTray);
    window->Permissions[SKINWINDOW_MINIMIZETONOTIFICATIONAREA] = minimizeToTray ? 1 : 0;
    uint32_t style = 0, exStyle = 0;
    // The permission may have been changed before the window existed; this is where it first
    // reaches the native style.
    SkinWindow_ComputeStyles(frame, window->Permissions[SKINWINDOW_CANACTIVATE], &style, &exStyle);
    NativeRect rect = {0, 0, 0, 0};
    backend->AdjustRect(&rect, style, exStyle);
    NativeWindowCreate create;
    memset(&create, 0, sizeof(create));
    create.Style = style;
    create.ExStyle = exStyle;
    create.X = 0;
    create.Y = 0;
    // The configured minimum is a client size and the backend is given the outer size. With a
    // frame 16 wide and 39 high, the defaults of 600 and 400 give 616 and 439.
    create.Width = window->MinWidth + (rect.Right - rect.Left);
    create.Height = window->MinHeight + (rect.Bottom - rect.Top);
    create.Title = title;
    create.Proc = SkinWindow_WindowProc;
    create.UserData = window;
    if (!backend->Create(&create, &window->Handle)) {
        // Resets whatever the failed call may have left, since other methods take a non-NULL
        // handle for a usable window.
        window->Handle = NULL;
        return 0;
    }
    // The properties come before the tray icon and the browser, so messages these cause can
    // already be mapped back to this object.
    backend->SetProperty(window->Handle, "SkinWindowHandle", window);
    backend->SetProperty(window->Handle, "WebBrowserHandle", window->Browser);
    if (useTray)
        SkinWindow_SetNotificationArea(window, 1);
    if (window->Browser != NULL) {
        WebBrowserHostWindow host = {window, window->Handle, window->Class.InstanceId};
        WebBrowser_Embed(window->Browser, &host, window->Config);
    }
    // Forced, because the initial placement must happen even if the page has no permission to move
    // the window.
    SkinWindow_Center(window, 1);
    window->State = SKINWINDOW_STATE_EMBEDDING;
    return 1;
}

// Straight pixels of the decoded sheet into a premultiplied copy.
int SkinWindow_LoadSpriteSheet(SkinWindow *window, const uint8_t *bytes, int64_t count);

// The load timeout: 1 when it expired (the box was shown).
static int SkinWindow_LoadTimedOut(SkinWindow *window) {
    int32_t timeout = 0;
    Config_GetInt32(window->Config, "LoadTimeout", &timeout);
    // Zero or a negative value in the configuration turns the timeout off.
    if (timeout <= 0)
        return 0;
    // A window already on screen is never timed out, whether or not the page has reported itself
    // loaded.
    if (window->Handle != NULL && SkinWindow_Backend()->IsVisible(window->Handle))
        return 0;
    // Opened at second 100 with a timeout of 30, the window still waits at 130.0 and expires just
    // after.
    if (Time_GetTickSeconds() - window->OpenTime <= (double)timeout)
        return 0;
    Platform_MessageBox(window->Handle, "Host_WindowLoadTimeout", "Host", PLATFORM_MB_ICONERROR, 1);
    return 1;
}

// With a sprite sheet, creation of the native window waits until the sheet has been loaded.
// Without one it happens right here, in the same step.
static void SkinWindow_AfterConfig(SkinWindow *window) {
    char raw[320];
    Config_GetString(window->Config, "SpriteSheet", raw, sizeof(raw));
    SkinWindow_Expand(raw, window->SpriteSheetUrl, 320);
    if (window->SpriteSheetUrl[0] != 0) {
        SkinWindow_StartReader(window, window->SpriteSheetUrl);
        window->State = SKINWINDOW_STATE_READSPRITESHEET;
        return;
    }
    if (!SkinWindow_CreateNative(window))
        SkinWindow_Close(window);
}

// Does one round of work for the current state and never waits for the reader or browser to
// finish. Returns 1 while the window needs more steps and 0 once it is closed.
int SkinWindow_Step(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    const uint8_t *bytes = NULL;
    int64_t count = 0;
    switch (window->State) {
        case SKINWINDOW_STATE_READCONFIG: {
            int read = SkinWindow_StepReader(window, &bytes, &count);
            if (read < 0) {
                Debug_Printf("Failed opening %s\n", window->ConfigUrl);
                SkinWindow_Close(window);
            } else if (read > 0) {
                Dictionary *document = NULL;
                JSON *json = NULL;
                Dictionary_Create(&document);
                Json_Create(&json);
                Json_SetDictionary(json, document);
                // The parser takes a 32-bit length. Larger content counts as unparsable, which
                // also keeps the cast from cutting the count.
                int parsed = count <= 0x7fffffff &&
                             Json_ParseBuffer(json, (const char *)bytes, (int32_t)count);
                if (!parsed) {
                    Debug_Printf("Unable to parse %s\n", window->ConfigUrl);
                    SkinWindow_Close(window);
                } else {
                    Config_LoadDictionary(window->Config, document);
                }
                // The parser holds a reference to the dictionary, so it is deleted first.
                Json_Delete(&json);
                Dictionary_Delete(&document);
                // Last, because it may restart the reader that the parsed bytes came from. It runs
                // only after a successful parse, as the other branch has already closed the
                // window.
                if (parsed)
                    SkinWindow_AfterConfig(window);
            }
            break;
        }
        case SKINWINDOW_STATE_READSPRITESHEET: {
            int read = SkinWindow_StepReader(window, &bytes, &count);
            if (read < 0) {
                Debug_Printf("Failed opening sprite sheet %s\n", window->SpriteSheetUrl);
                SkinWindow_Close(window);
            } else if (read > 0) {
                if (!SkinWindow_LoadSpriteSheet(window, bytes, count)) {
                    Debug_Printf("Failed creating sprite sheet %s\n", window->SpriteSheetUrl);
                    SkinWindow_Close(window);
                } else if (!SkinWindow_CreateNative(window)) {
                    SkinWindow_Close(window);
                }
            }
            break;
        }
        case SKINWINDOW_STATE_EMBEDDING:
            // Without a browser nothing moves the window on from this state; it waits for the
            // timeout or for SkinWindow_Close.
            if (window->Browser != NULL) {
                WebBrowser_Process(window->Browser);
                // Embedding finishes some steps after SkinWindow_CreateNative asked for it, so
                // navigation and sizing have to wait for it.
                if (WebBrowser_IsEmbedded(window->Browser)) {
                    char raw[SKINWINDOW_URLSIZE], url[SKINWINDOW_URLSIZE];
                    Config_GetString(window->Config, "Url", raw, sizeof(raw));
                    SkinWindow_Expand(raw, url, sizeof(url));
                    WebBrowser_Navigate(window->Browser, url);
                    NativeRect client = {0, 0, 0, 0};
                    SkinWindow_Backend()->GetClientRect(window->Handle, &client);
                    // A client rectangle starts at 0, 0, so its right and bottom are the width and
                    // height.
                    WebBrowser_SetSize(window->Browser, client.Right, client.Bottom);
                    window->State = SKINWINDOW_STATE_RUNNING;
                }
            }
            break;
        case SKINWINDOW_STATE_RUNNING:
            // SkinWindow_MarkLoaded ends this check. The break keeps the browser from being
            // processed again in the step that closed the window.
            if (!window->Loaded && SkinWindow_LoadTimedOut(window)) {
                SkinWindow_Close(window);
                break;
            }
            if (window->Browser != NULL) {
                WebBrowser_Process(window->Browser);
                // The engine let go of the page (a crash, the engine gone):
                // the window has nothing left to show.
                if (!WebBrowser_IsEmbedded(window->Browser)) {
                    Debug_Printf("Web browser of window %s closed\n", window->Class.InstanceId);
                    SkinWindow_Close(window);
                }
            }
            break;
        case SKINWINDOW_STATE_CLOSING:
            // The browser still has to be processed here, or it could not finish letting go of the
            // page.
            if (window->Browser != NULL)
                WebBrowser_Process(window->Browser);
            if (window->Browser == NULL || !WebBrowser_IsEmbedded(window->Browser))
                window->State = SKINWINDOW_STATE_CLOSED;
            break;
        case SKINWINDOW_STATE_CLOSED:
            return 0;
        default:
            Debug_Printf("Unknown state in SkinWindow (%d)\n", window->State);
            break;
    }
    // Covers the states before RUNNING, which does its own check. The state is read after the
    // switch, so a window that was closed above doesn't show the timeout box as well.
    if (window->State <= SKINWINDOW_STATE_EMBEDDING && SkinWindow_LoadTimedOut(window))
        SkinWindow_Close(window);
    return window->State == SKINWINDOW_STATE_CLOSED ? 0 : 1;
}

int32_t SkinWindow_Notify(void *context, const char *instanceId, const char *json, int32_t flag) {
    (void)flag;
    // The context is whatever the page's bridge bound: only a live window
    // takes deliveries.
    SkinWindow *window = (SkinWindow *)context;
    // Returns 0 for an event that has nowhere to go: no window, an object of another class, or a
    // window without a browser.
    if (window == NULL || window->Class.Magic != SKINWINDOW_MAGIC || window->Browser == NULL)
        return 0;
    double start = Time_GetTickSeconds();
    int result = WebBrowser_DispatchEvent(window->Browser, instanceId, json, NULL);
    // The dispatch runs page code on this thread, so a second or more spent in it is logged along
    // with the event that caused it.
    if (Time_GetTickSeconds() - start >= 1.0)
        Debug_Printf("One of the javascript callbacks is stalling the ui thread (%s) (%s)\n",
                     instanceId ? instanceId : "", json ? json : "");
    return result;
}

// Gives the window focus, first bringing it back from the notification area or from being
// minimized. One that is hidden in another way stays hidden and gives 0.
int SkinWindow_Activate(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    const NativeWindowBackend *backend = SkinWindow_Backend();
    if (window->Handle == NULL)
        return 0;
    // Sent as a system command so that the window procedure takes part in the restore; showing the
    // window directly would bypass it.
    if (window->HiddenInNotificationArea)
        backend->Send(window->Handle, NW_WM_SYSCOMMAND, NW_SC_RESTORE, 0);
    else if (backend->IsMinimized(window->Handle))
        backend->Show(window->Handle, NW_SW_SHOWNORMAL);
    else if (!backend->IsVisible(window->Handle))
        return 0;
    backend->SetFocus(window->Handle);
    return 1;
}

// Events ----------------------------------------------------------------------

int SkinWindow_Fire(SkinWindow *window, const char *name, const char *info) {
    if (info == NULL)
        return NotificationCenter_FireWithJSON("SkinWindow", name, window->Class.InstanceId, NULL);
    // Passed as an argument and not as the format, so a percent sign in the text is not read as a
    // conversion.
    return NotificationCenter_FireWithJSON("SkinWindow", name, window->Class.InstanceId, "%s",
                                           info);
}

static const char *SkinWindow_Bool(int32_t value) {
    return value ? "true" : "false";
}

int SkinWindow_FireFrame(SkinWindow *window, const char *name) {
    char info[64];
    String_Print(info, sizeof(info), "{\"frameNotification\":%s}",
                 SkinWindow_Bool(window->FrameNotification));
    return SkinWindow_Fire(window, name, info);
}

int SkinWindow_FireSize(SkinWindow *window, int32_t width, int32_t height) {
    // Two numbers of 11 characters each, such as -2147483648, make 68 characters with "false", so
    // the text fits.
    char info[128];
    String_Print(info, sizeof(info), "{\"frameNotification\":%s,\"width\":%d,\"height\":%d}",
                 SkinWindow_Bool(window->FrameNotification), width, height);
    return SkinWindow_Fire(window, "Size", info);
}

int SkinWindow_FireMove(SkinWindow *window, int32_t x, int32_t y) {
    char info[128];
    String_Print(info, sizeof(info), "{\"frameNotification\":%s,\"x\":%d,\"y\":%d}",
                 SkinWindow_Bool(window->FrameNotification), x, y);
    return SkinWindow_Fire(window, "Move", info);
}

// Window operations ---------------------------------------------------------------

int32_t SkinWindow_MulDiv(int32_t number, int32_t numerator, int32_t denominator) {
    if (denominator == 0)
        return -1;
    // The product of two 32-bit numbers always fits in 64 bits, so only the final quotient needs a
    // range check.
    int64_t product = (int64_t)number * numerator;
    int64_t quotient = product / denominator;
    int64_t remainder = product % denominator;
    // Half away from zero: compare twice the remainder with the divisor.
    int64_t twice = remainder < 0 ? -2 * remainder : 2 * remainder;
    // Widened before the sign is changed, because the smallest 32-bit value has no positive
    // counterpart in 32 bits.
    int64_t divisor = denominator < 0 ? -(int64_t)denominator : denominator;
    // The sign comes from the operands, since the quotient may be 0 and have none: -1 * 1 / 2
    // starts as 0 with remainder -1 and becomes -1.
    if (twice >= divisor)
        quotient += ((product < 0) != (denominator < 0)) ? -1 : 1;
    if (quotient > INT32_MAX || quotient < INT32_MIN)
        return -1;
    return (int32_t)quotient;
}

// Script-initiated change: events it fires carry frameNotification false
// until the posted WM_USER+7 is handled.
static void SkinWindow_BeginChange(SkinWindow *window) {
    window->FrameNotification = 0;
}

// The flag is not restored directly: the posted message queues behind those the change has already
// posted, so their events still carry false. With no window there is no queue, and the flag is set
// at once.
static void SkinWindow_EndChange(SkinWindow *window) {
    if (window->Handle != NULL)
        SkinWindow_Backend()->Post(window->Handle, SKINWINDOW_WM_FRAMENOTIFY, 0, 0);
    else
        window->FrameNotification = 1;
}

// Takes a client size, adds the current frame and raises the result to the minimum. With a minimum
// width of 600 and a frame 16 wide, asking for 500 gives 516, which becomes 616.
static int SkinWindow_ApplySize(SkinWindow *window, int32_t width, int32_t height) {
    int32_t frameWidth = 0, frameHeight = 0;
    SkinWindow_GetFrameSize(window, &frameWidth, &frameHeight, NULL);
    // Summed in 64 bits because a script may pass any 32-bit size, and adding the frame could
    // overflow. The upper limits below make the casts exact.
    int64_t outerWidth = (int64_t)width + frameWidth;
    int64_t outerHeight = (int64_t)height + frameHeight;
    int64_t minWidth = (int64_t)window->MinWidth + frameWidth;
    int64_t minHeight = (int64_t)window->MinHeight + frameHeight;
    if (outerWidth < minWidth)
        outerWidth = minWidth;
    if (outerHeight < minHeight)
        outerHeight = minHeight;
    if (outerWidth > INT32_MAX)
        outerWidth = INT32_MAX;
    if (outerHeight > INT32_MAX)
        outerHeight = INT32_MAX;
    return SkinWindow_Backend()->SetPos(window->Handle, 0, 0, (int32_t)outerWidth,
                                        (int32_t)outerHeight, NW_SWP_NOMOVE | NW_SWP_NOACTIVATE);
}

int SkinWindow_Show(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    SkinWindow_BeginChange(window);
    uint32_t dpiX = 0, dpiY = 0;
    // Scaling happens on the first show only, so a size set later is not overwritten when the
    // window is hidden and shown again.
    if (!window->DpiApplied && backend->GetDpi(window->Handle, &dpiX, &dpiY) && dpiX > 0 &&
        dpiY > 0) {
        int32_t frameWidth = 0, frameHeight = 0;
        SkinWindow_GetFrameSize(window, &frameWidth, &frameHeight, NULL);
        // The frame is counted inside the scaled size and once more by the
        // size operation, as the window has always done.
        SkinWindow_ApplySize(window,
                             SkinWindow_MulDiv(window->MinWidth + frameWidth, (int32_t)dpiX, 96),
                             SkinWindow_MulDiv(window->MinHeight + frameHeight, (int32_t)dpiY, 96));
        if (window->Browser != NULL) {
            WebBrowser_SetDpi(window->Browser, (int32_t)dpiX);
            WebBrowser_SetDpi(window->Browser, (int32_t)dpiY);
            WebBrowser_Invalidate(window->Browser);
        }
    }
    // Set even when the dpi could not be read, so the scaling is not tried again.
    window->DpiApplied = 1;
    // Shown after sizing, so the window doesn't first appear at its unscaled size.
    backend->Show(window->Handle, NW_SW_SHOW);
    SkinWindow_EndChange(window);
    return 1;
}

int SkinWindow_Hide(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    SkinWindow_BeginChange(window);
    SkinWindow_Backend()->Show(window->Handle, NW_SW_HIDE);
    SkinWindow_EndChange(window);
    return 1;
}

// Sent as a system command, so the window procedure handles it as it would the user's own
// minimize. The send returns after handling, with FrameNotification still 0.
int SkinWindow_Minimize(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    SkinWindow_BeginChange(window);
    SkinWindow_Backend()->Send(window->Handle, NW_WM_SYSCOMMAND, NW_SC_MINIMIZE, 0);
    SkinWindow_EndChange(window);
    return 1;
}

int SkinWindow_Restore(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    SkinWindow_BeginChange(window);
    SkinWindow_Backend()->Send(window->Handle, NW_WM_SYSCOMMAND, NW_SC_RESTORE, 0);
    SkinWindow_EndChange(window);
    return 1;
}

// Only asks: the message is posted and handled later by the window procedure, whereas
// SkinWindow_Close begins closing at once. The result tells whether it was posted, not whether the
// window will close.
int SkinWindow_RequestClose(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    SkinWindow_BeginChange(window);
    int result = SkinWindow_Backend()->Post(window->Handle, NW_WM_CLOSE, 0, 0);
    // Posted after the close message, so that one is handled first and still counts as
    // script-initiated.
    SkinWindow_EndChange(window);
    return result;
}

// Computes the position from the outer size. A window 616 wide on a screen of 1920 goes to x 652.
int SkinWindow_Center(SkinWindow *window, int force) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    const NativeWindowBackend *backend = SkinWindow_Backend();
    NativeRect rect;
    if (window->Handle == NULL || !backend->GetWindowRect(window->Handle, &rect))
        return 0;
    int32_t screenWidth = 0, screenHeight = 0;
    backend->GetScreenSize(&screenWidth, &screenHeight);
    int64_t x = ((int64_t)screenWidth - (rect.Right - rect.Left)) / 2;
    int64_t y = ((int64_t)screenHeight - (rect.Bottom - rect.Top)) / 2;
    // A window larger than the screen would get a negative origin; it starts at the edge so that
    // its top left corner stays reachable.
    if (x < 0)
        x = 0;
    if (y < 0)
        y = 0;
    // Lacking the permission is not an error: the call reports success and leaves the window where
    // it is.
    if (!force && !window->Permissions[SKINWINDOW_CANMOVE])
        return 1;
    backend->SetPos(window->Handle, (int32_t)x, (int32_t)y, 0, 0,
                    NW_SWP_NOSIZE | NW_SWP_NOACTIVATE);
    SkinWindow_FireMove(window, (int32_t)x, (int32_t)y);
    return 1;
}

// The position is that of the outer window, frame included, as returned by SkinWindow_GetX and
// SkinWindow_GetY.
int SkinWindow_SetOrigin(SkinWindow *window, int32_t x, int32_t y) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    SkinWindow_BeginChange(window);
    int result =
        SkinWindow_Backend()->SetPos(window->Handle, x, y, 0, 0, NW_SWP_NOSIZE | NW_SWP_NOACTIVATE);
    SkinWindow_EndChange(window);
    return result;
}

// The size is that of the client area; SkinWindow_ApplySize adds the frame and enforces the
// minimum.
int SkinWindow_SetSize(SkinWindow *window, int32_t width, int32_t height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    SkinWindow_BeginChange(window);
    int result = SkinWindow_ApplySize(window, width, height);
    SkinWindow_EndChange(window);
    return result;
}

// Only stores the client minimum. A window already smaller keeps its size until the next sizing.
int SkinWindow_SetMinSize(SkinWindow *window, int32_t width, int32_t height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    window->MinWidth = width;
    window->MinHeight = height;
    return 1;
}

int SkinWindow_GetMinSize(SkinWindow *window, int32_t *width, int32_t *height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (width)
        *width = window->MinWidth;
    if (height)
        *height = window->MinHeight;
    return 1;
}

// An unknown name gives the "Normal" frame. The new styles are computed from scratch, so of the
// old bits only visibility is carried over.
int SkinWindow_SetFrame(SkinWindow *window, const char *name) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL || name == NULL)
        return 0;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    uint32_t oldStyle = 0, oldExStyle = 0, style = 0, exStyle = 0;
    backend->GetStyle(window->Handle, &oldStyle, &oldExStyle);
    SkinWindow_ComputeStyles(name, window->Permissions[SKINWINDOW_CANACTIVATE], &style, &exStyle);
    // The frame table has no visible bit; without this, changing the frame would drop it from a
    // window that is on screen.
    if (oldStyle & NW_WS_VISIBLE)
        style |= NW_WS_VISIBLE;
    NativeRect rect, oldFrame = {0, 0, 0, 0}, newFrame = {0, 0, 0, 0};
    backend->GetWindowRect(window->Handle, &rect);
    // Each frame is measured with its own styles, and the old one before the style changes,
    // because the outer rectangle still includes it.
    backend->AdjustRect(&oldFrame, oldStyle, oldExStyle);
    backend->AdjustRect(&newFrame, style, exStyle);
    // The client area stays where it is on screen.
    int32_t clientLeft = rect.Left - oldFrame.Left, clientTop = rect.Top - oldFrame.Top;
    int32_t clientWidth = (rect.Right - rect.Left) - (oldFrame.Right - oldFrame.Left);
    int32_t clientHeight = (rect.Bottom - rect.Top) - (oldFrame.Bottom - oldFrame.Top);
    backend->SetStyle(window->Handle, style, exStyle);
    // Windows keeps the old frame measurements after a style change until a position call with
    // FRAMECHANGED, so both calls are needed, in this order.
    return backend->SetPos(window->Handle, clientLeft + newFrame.Left, clientTop + newFrame.Top,
                           clientWidth + (newFrame.Right - newFrame.Left),
                           clientHeight + (newFrame.Bottom - newFrame.Top),
                           NW_SWP_FRAMECHANGED | NW_SWP_NOZORDER | NW_SWP_NOACTIVATE);
}

// Derives the name from the window's current style bits, so a frame that was set by an unknown
// name reads back as "Normal".
int SkinWindow_GetFrame(SkinWindow *window, char *name, int32_t size) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    uint32_t style = 0, exStyle = 0;
    if (window->Handle == NULL || !SkinWindow_Backend()->GetStyle(window->Handle, &style, &exStyle))
        return 0;
    const char *frame;
    // Tested first, because the popup frames are told apart by the extended style alone. Of the
    // others only "Resizable" has all bits of 0xcf0000; "Normal" has just 0xca0000 of them.
    if (style & NW_WS_POPUP)
        frame = (exStyle & NW_WS_EX_TOOLWINDOW) ? "Popup" : "Borderless";
    else
        frame = (style & 0xcf0000u) == 0xcf0000u ? "Resizable" : "Normal";
    String_Copy(name, frame, size);
    return 1;
}

// The page passes HTML-encoded text, which is decoded for the native title. SkinWindow_GetTitle
// encodes it again on the way back.
int SkinWindow_SetTitle(SkinWindow *window, const char *utf8) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    char title[SKINWINDOW_TITLESIZE];
    SkinWindow_DecodeEntities(utf8, title, sizeof(title), 320);
    return SkinWindow_Backend()->SetTitle(window->Handle, title);
}

int SkinWindow_GetTitle(SkinWindow *window, char *utf8, int32_t size) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    char title[SKINWINDOW_TITLESIZE];
    if (window->Handle == NULL || !SkinWindow_Backend()->GetTitle(window->Handle, title, 320))
        return 0;
    return SkinWindow_EncodeEntities(title, utf8, size);
}

int SkinWindow_GetX(SkinWindow *window, int32_t *x) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    NativeRect rect;
    if (window->Handle == NULL || !SkinWindow_Backend()->GetWindowRect(window->Handle, &rect))
        return 0;
    *x = rect.Left;
    return 1;
}

int SkinWindow_GetY(SkinWindow *window, int32_t *y) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    NativeRect rect;
    if (window->Handle == NULL || !SkinWindow_Backend()->GetWindowRect(window->Handle, &rect))
        return 0;
    *y = rect.Top;
    return 1;
}

// One body for both sides: a nonzero height flag picks the height, 0 the width.
static int SkinWindow_GetClientSide(SkinWindow *window, int32_t *value, int height) {
    NativeRect rect;
    if (window->Handle == NULL)
        return 0;
    // In these states the client rectangle doesn't reflect the normal size, so callers get -2 with
    // a success result and must treat it as a marker.
    if (window->HiddenInNotificationArea || SkinWindow_Backend()->IsMinimized(window->Handle)) {
        *value = -2;
        return 1;
    }
    if (!SkinWindow_Backend()->GetClientRect(window->Handle, &rect))
        return 0;
    *value = height ? rect.Bottom - rect.Top : rect.Right - rect.Left;
    return 1;
}

int SkinWindow_GetWidth(SkinWindow *window, int32_t *width) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return SkinWindow_GetClientSide(window, width, 0);
}

int SkinWindow_GetHeight(SkinWindow *window, int32_t *height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return SkinWindow_GetClientSide(window, height, 1);
}

int SkinWindow_IsVisible(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return window->Handle != NULL && SkinWindow_Backend()->IsVisible(window->Handle);
}

// Ends the timeout only in the RUNNING state; the states before it are still limited by the time
// since SkinWindow_Open.
int SkinWindow_MarkLoaded(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    window->Loaded = 1;
    return 1;
}

int SkinWindow_SetPermission(SkinWindow *window, int32_t which, int value) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (which < 0 || which >= SKINWINDOW_PERMISSIONCOUNT)
        return 0;
    window->Permissions[which] = value ? 1 : 0;
    // Activation is also governed by a native style bit, so an existing window must be updated at
    // once. Without a handle the stored value is enough, as SkinWindow_CreateNative reads it.
    if (which == SKINWINDOW_CANACTIVATE && window->Handle != NULL) {
        uint32_t style = 0, exStyle = 0;
        // Both words are read back first, so that only the NOACTIVATE bit changes and the rest of
        // the frame is kept.
        SkinWindow_Backend()->GetStyle(window->Handle, &style, &exStyle);
        exStyle = value ? (exStyle & ~NW_WS_EX_NOACTIVATE) : (exStyle | NW_WS_EX_NOACTIVATE);
        SkinWindow_Backend()->SetStyle(window->Handle, style, exStyle);
    }
    return 1;
}

int SkinWindow_GetPermission(SkinWindow *window, int32_t which) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    // An index out of range gives 0, the same answer as a permission that is denied.
    if (which < 0 || which >= SKINWINDOW_PERMISSIONCOUNT)
        return 0;
    return window->Permissions[which];
}

// Sprite sheet and icons ------------------------------------------------------------

int SkinWindow_CutIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height,
                       NativeIcon **icon) {
    return NativeIcon_CreateFromImage(window->SpritePixels, window->SpriteWidth,
                                      window->SpriteHeight, x, y, width, height, icon);
}

// A side below 1 removes the slot's icon; a rectangle outside the sheet
// changes nothing. slot: 0 small, 1 big, 2 notification area.
static int SkinWindow_SetIconSlot(SkinWindow *window, int32_t slot, int32_t x, int32_t y,
                                  int32_t width, int32_t height) {
    NativeIcon *icon = NULL;
    // Cut before anything is changed, so a failure leaves the slot and the window with their old
    // icon. For a side below 1 the cut is skipped and the NULL icon goes on to clear the slot.
    if (width >= 1 && height >= 1 && !SkinWindow_CutIcon(window, x, y, width, height, &icon))
        return 0;
    NativeIcon **target = slot == 0   ? &window->SmallIcon
                          : slot == 1 ? &window->BigIcon
                                      : &window->NotificationAreaIcon;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    if (window->Handle != NULL) {
        if (slot == 2) {
            // Without a tray entry there is nothing to modify, and the icon is only stored.
            // Removing the slot's icon makes an existing entry show the small one instead.
            if (window->UseNotificationArea)
                backend->TrayIcon(window->Handle, NW_TRAY_MODIFY, SKINWINDOW_TRAYICONID,
                                  SKINWINDOW_WM_TRAYICON, icon ? icon : window->SmallIcon, NULL);
        } else {
            backend->SetIcon(window->Handle, slot == 0 ? NW_ICON_SMALL : NW_ICON_BIG, icon);
        }
    }
    // The old icon is deleted only after the window has been given the new one, so the window
    // never refers to a deleted icon.
    NativeIcon_Delete(target);
    *target = icon;
    return 1;
}

int SkinWindow_SetSmallIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                            int32_t height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return SkinWindow_SetIconSlot(window, 0, x, y, width, height);
}

int SkinWindow_SetBigIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return SkinWindow_SetIconSlot(window, 1, x, y, width, height);
}

int SkinWindow_SetNotificationAreaIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                       int32_t height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return SkinWindow_SetIconSlot(window, 2, x, y, width, height);
}
