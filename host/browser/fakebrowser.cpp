// fakebrowser.cpp - the recording engine. Recordings live on the C heap, not
// the core's, so they survive a core restart between tests.
#include "browser/fakebrowser.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/nativewindow.h"

// Stands in for a browser engine: its interface functions write a text line per call to a log and
// do little else, so a test can check what the host asked for. All recordings and settings sit in
// the static Fake, shared by every instance, while a WebBrowser holds only its embed state, paint
// callback and place in the frame queue. Embed takes effect at once or after a set number of
// Process steps, and Process then delivers the queued frames through the paint callback. Tests set
// results, delays, hooks and frames with the FakeBrowser functions, read the log back, and call
// Reset to start over.
struct WebBrowser {
    int32_t Embedded;
    int32_t EmbedPending;  // Process steps left until embedded; -1 none
    void *PaintContext;
    WebBrowserPaintCallback PaintCallback;
    int32_t FramesSeen;  // queued frames delivered to this instance
    struct WebBrowser *Next;
};

// Owns its own copy of the pixels, 4 bytes each. It stays queued until Reset, because every live
// instance reads the same queue at its own position.
typedef struct FakeFrame {
    uint8_t *Pixels;
    int32_t Width, Height;
} FakeFrame;

// The initial values are given by position, so a new field must go in at the same place in both
// lists. InitResult and DispatchResult start at 1, and Reset puts the same defaults back.
static struct {
    char **Calls;
    int32_t CallCount, CallCapacity;
    int32_t EmbedDelay;
    int InitResult;
    int DispatchResult;
    FakeFrame *Frames;
    int32_t FrameCount;
    WebBrowser *Live;
    int32_t LiveCount;
    int Quit;
    void (*DispatchHook)(void);
} Fake = {NULL, 0, 0, 0, 1, 1, NULL, 0, NULL, 0, 0, NULL};

// Adds one formatted line to the log. Text beyond 511 characters is cut, and a line that finds no
// memory is left out without a sign to the caller.
static void Fake_Record(const char *format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    if (Fake.CallCount == Fake.CallCapacity) {
        int32_t capacity = Fake.CallCapacity ? Fake.CallCapacity * 2 : 64;
        char **grown = (char **)realloc(Fake.Calls, (size_t)capacity * sizeof(char *));
        if (grown == NULL)
            return;
        // Taken over only after success, since a failed realloc leaves the old array valid and
        // still in use.
        Fake.Calls = grown;
        Fake.CallCapacity = capacity;
    }
    char *copy = strdup(line);
    if (copy != NULL)
        Fake.Calls[Fake.CallCount++] = copy;
}

// Logged before the NULL check, so a refused call shows up too. A delay of 2 leaves the instance
// unembedded until the second Process.
static int Fake_Embed(WebBrowser *browser, const WebBrowserHostWindow *window,
                      struct Config *windowConfig) {
    (void)windowConfig;
    Fake_Record("Embed %s", window && window->InstanceId ? window->InstanceId : "");
    if (browser == NULL)
        return 0;
    if (Fake.EmbedDelay <= 0)
        browser->Embedded = 1;
    else
        browser->EmbedPending = Fake.EmbedDelay;
    return 1;
}

// Leaves no line in the log, so polling it does not change the call counts a test looks at.
static int Fake_IsEmbedded(WebBrowser *browser) {
    return browser != NULL && browser->Embedded;
}

static int Fake_Unembed(WebBrowser *browser) {
    Fake_Record("Unembed");
    if (browser != NULL) {
        // Also cancels an embed still counting down; otherwise a later Process would embed the
        // instance again. FramesSeen stays, so frames queued meanwhile arrive after the next
        // embed.
        browser->Embedded = 0;
        browser->EmbedPending = -1;
    }
    return 1;
}

static int Fake_Navigate(WebBrowser *browser, const char *url) {
    (void)browser;
    Fake_Record("Navigate %s", url ? url : "");
    return 1;
}

static int Fake_NotifyMoveOrResizeStarted(WebBrowser *browser) {
    (void)browser;
    Fake_Record("NotifyMoveOrResizeStarted");
    return 1;
}

static int Fake_SetSize(WebBrowser *browser, int32_t width, int32_t height) {
    (void)browser;
    Fake_Record("SetSize %d %d", width, height);
    return 1;
}

static int Fake_SetDpi(WebBrowser *browser, int32_t dpi) {
    (void)browser;
    Fake_Record("SetDpi %d", dpi);
    return 1;
}

static int Fake_SetHidden(WebBrowser *browser, int32_t hidden) {
    (void)browser;
    Fake_Record("SetHidden %d", hidden);
    return 1;
}

static int Fake_Invalidate(WebBrowser *browser) {
    (void)browser;
    Fake_Record("Invalidate");
    return 1;
}

static int Fake_SimulateFocus(WebBrowser *browser, int32_t kill) {
    (void)browser;
    Fake_Record("Focus %d", kill);
    return 1;
}

static int Fake_SimulateCaptureLost(WebBrowser *browser) {
    (void)browser;
    Fake_Record("CaptureLost");
    return 1;
}

static int Fake_SimulateKeyDown(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                int32_t extended, uint32_t modifiers) {
    (void)browser;
    // The character is logged as a number: key 65 with character 65 and no modifiers gives
    // "KeyDown 65 65 0 0". KeyUp and Char use the same order of values.
    Fake_Record("KeyDown %d %d %d %u", virtualKey, (int)character, extended, modifiers);
    return 1;
}

static int Fake_SimulateKeyUp(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                              int32_t extended, uint32_t modifiers) {
    (void)browser;
    Fake_Record("KeyUp %d %d %d %u", virtualKey, (int)character, extended, modifiers);
    return 1;
}

static int Fake_SimulateCharacter(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                  int32_t extended, uint32_t modifiers) {
    (void)browser;
    Fake_Record("Char %d %d %d %u", virtualKey, (int)character, extended, modifiers);
    return 1;
}

static int Fake_SimulateMouseMove(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers,
                                  int32_t leave) {
    (void)browser;
    // The order is x, y, modifiers, leave; tests compare this text, so changing the format breaks
    // them.
    Fake_Record("MouseMove %d %d %u %d", x, y, modifiers, leave);
    return 1;
}

static int Fake_SimulateMouseDown(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers) {
    (void)browser;
    Fake_Record("MouseDown %d %d %u", x, y, modifiers);
    return 1;
}

static int Fake_SimulateMouseUp(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers) {
    (void)browser;
    Fake_Record("MouseUp %d %d %u", x, y, modifiers);
    return 1;
}

static int Fake_SimulateMouseWheel(WebBrowser *browser, int32_t x, int32_t y, int32_t delta) {
    (void)browser;
    Fake_Record("MouseWheel %d %d %d", x, y, delta);
    return 1;
}

// Makes one function per edit command from its name: FAKE_EDIT(Undo) defines Fake_SimulateUndo,
// which logs "Undo" without the Simulate part.
#define FAKE_EDIT(name)                                   \
    static int Fake_Simulate##name(WebBrowser *browser) { \
        (void)browser;                                    \
        Fake_Record(#name);                               \
        return 1;                                         \
    }
FAKE_EDIT(Undo)
FAKE_EDIT(Redo)
FAKE_EDIT(Cut)
FAKE_EDIT(Copy)
FAKE_EDIT(Paste)
FAKE_EDIT(Delete)
FAKE_EDIT(SelectAll)

static int Fake_DispatchEvent(WebBrowser *browser, const char *target, const char *payload,
                              struct Stream *result) {
    (void)browser;
    (void)result;
    // The line is logged before the hook runs, so the hook already finds this call in the log.
    Fake_Record("DispatchEvent %s %s", target ? target : "", payload ? payload : "");
    if (Fake.DispatchHook != NULL)
        Fake.DispatchHook();
    // Read after the hook, which can therefore still choose the result of this very call with
    // FakeBrowser_SetDispatchResult.
    return Fake.DispatchResult;
}

static int Fake_SetPaintCallback(WebBrowser *browser, void *context,
                                 WebBrowserPaintCallback callback) {
    Fake_Record("SetPaintCallback");
    if (browser == NULL)
        return 0;
    browser->PaintContext = context;
    browser->PaintCallback = callback;
    return 1;
}

// One step of the engine: counts a pending embed down, then paints. The step that completes the
// embed also delivers the waiting frames. It is not logged itself, but each paint that reaches a
// callback is.
static int Fake_Process(WebBrowser *browser) {
    if (browser == NULL)
        return 0;
    if (browser->EmbedPending > 0 && --browser->EmbedPending == 0) {
        browser->Embedded = 1;
        browser->EmbedPending = -1;
    }
    // The count is read anew in each round, so a frame queued by the paint callback is delivered
    // in this same step, and an Unembed from there stops the loop.
    while (browser->Embedded && browser->FramesSeen < Fake.FrameCount) {
        // Advanced before the paint, and also when no paint callback is set: such a frame counts
        // as seen and is not shown later.
        const FakeFrame *frame = &Fake.Frames[browser->FramesSeen++];
        FakeBrowser_Paint(browser, frame->Pixels, frame->Width, frame->Height);
    }
    return 1;
}

static int Fake_CreateInstance(WebBrowser **out) {
    Fake_Record("CreateInstance");
    if (out == NULL)
        return 0;
    WebBrowser *browser = (WebBrowser *)calloc(1, sizeof(WebBrowser));
    if (browser == NULL)
        return 0;
    // calloc leaves 0 here, but -1 is the value that stands for no embed under way.
    browser->EmbedPending = -1;
    browser->FramesSeen = Fake.FrameCount;  // only frames queued from now on
    // New instances go to the front of the list, which Reset walks to rewind their frame
    // positions.
    browser->Next = Fake.Live;
    Fake.Live = browser;
    Fake.LiveCount++;
    *out = browser;
    return 1;
}

static int Fake_ReleaseInstance(WebBrowser **browser) {
    Fake_Record("ReleaseInstance");
    if (browser == NULL || *browser == NULL)
        return 1;
    // at points to the link that leads to an instance, the head or some Next, so the first one is
    // unlinked like the others.
    for (WebBrowser **at = &Fake.Live; *at != NULL; at = &(*at)->Next) {
        if (*at == *browser) {
            *at = (*browser)->Next;
            Fake.LiveCount--;
            break;
        }
    }
    free(*browser);
    *browser = NULL;
    return 1;
}

// The loop pumps the desktop's messages, as an engine's own loop would.
static int Fake_RunMessageLoop(void) {
    Fake_Record("RunMessageLoop");
    const NativeWindowBackend *backend = NativeWindow_GetBackend();
    // A quit requested before the loop starts is kept, and the loop then returns without fetching
    // a message.
    while (!Fake.Quit) {
        NativeMessage message;
        int got = backend ? backend->Get(&message, 10) : 0;
        if (got < 0)
            break;
        if (got > 0)
            backend->Dispatch(&message);
    }
    // Used up here, so the next RunMessageLoop does not return at once.
    Fake.Quit = 0;
    return 1;
}

static int Fake_QuitMessageLoop(void) {
    Fake_Record("QuitMessageLoop");
    // Only sets the flag; the loop sees it once the current Get or Dispatch has returned.
    Fake.Quit = 1;
    return 1;
}

static int Fake_Init(void) {
    Fake_Record("Init");
    return Fake.InitResult;
}

static int Fake_Shutdown(void) {
    Fake_Record("Shutdown");
    return 1;
}

// Filled by position, so the entries must keep the field order of WebBrowserInterface; the numbers
// give each one's slot.
static const WebBrowserInterface FakeBrowserInterface = {
    Fake_Embed,                      // 0
    Fake_IsEmbedded,                 // 1
    Fake_Unembed,                    // 2
    Fake_Navigate,                   // 3
    Fake_NotifyMoveOrResizeStarted,  // 4
    Fake_SetSize,                    // 5
    Fake_SetDpi,                     // 6
    Fake_SetHidden,                  // 7
    Fake_Invalidate,                 // 8
    Fake_SimulateFocus,              // 9
    Fake_SimulateCaptureLost,        // 10
    Fake_SimulateKeyDown,            // 11
    Fake_SimulateKeyUp,              // 12
    Fake_SimulateCharacter,          // 13
    Fake_SimulateMouseMove,          // 14
    Fake_SimulateMouseDown,          // 15
    Fake_SimulateMouseUp,            // 16
    Fake_SimulateMouseWheel,         // 17
    Fake_SimulateUndo,               // 18
    Fake_SimulateRedo,               // 19
    Fake_SimulateCut,                // 20
    Fake_SimulateCopy,               // 21
    Fake_SimulatePaste,              // 22
    Fake_SimulateDelete,             // 23
    Fake_SimulateSelectAll,          // 24
    Fake_DispatchEvent,              // 25
    Fake_SetPaintCallback,           // 26
    Fake_Process,                    // 27
    Fake_CreateInstance,             // 28
    Fake_ReleaseInstance,            // 29
    Fake_RunMessageLoop,             // 30
    Fake_QuitMessageLoop,            // 31
    Fake_Init,                       // 32
    Fake_Shutdown,                   // 33
};

const WebBrowserInterface *FakeBrowser_GetInterface(void) {
    return &FakeBrowserInterface;
}

// Applies to later Embed calls; an embed already counting down keeps the delay it started with.
int FakeBrowser_SetEmbedDelay(int32_t steps) {
    Fake.EmbedDelay = steps;
    return 1;
}

int FakeBrowser_SetInitResult(int result) {
    Fake.InitResult = result;
    return 1;
}

int FakeBrowser_SetDispatchResult(int result) {
    Fake.DispatchResult = result;
    return 1;
}

int FakeBrowser_SetDispatchHook(void (*hook)(void)) {
    Fake.DispatchHook = hook;
    return 1;
}

// Copies the pixels, so the caller may free or reuse its own at once. The frame reaches every
// instance alive now at its next Process while embedded.
int FakeBrowser_QueueFrame(const uint8_t *pixels, int32_t width, int32_t height) {
    if (pixels == NULL || width < 0 || height < 0)
        return 0;
    // Four bytes per pixel with no padding between rows: 2 by 3 pixels take 24 bytes.
    size_t size = (size_t)width * (size_t)height * 4;
    FakeFrame *grown =
        (FakeFrame *)realloc(Fake.Frames, (size_t)(Fake.FrameCount + 1) * sizeof(FakeFrame));
    if (grown == NULL)
        return 0;
    // Stored before the next allocation can fail, because realloc may already have freed the old
    // array. FrameCount grows only at the end, so the unused slot does no harm.
    Fake.Frames = grown;
    // An empty frame still asks for one byte, since malloc(0) may return NULL and would look like
    // a failure.
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    if (copy == NULL)
        return 0;
    memcpy(copy, pixels, size);
    Fake.Frames[Fake.FrameCount++] = FakeFrame{copy, width, height};
    return 1;
}

// Paints directly, past the queue and without asking whether the instance is embedded. Nothing is
// logged when there is no callback to call; otherwise the callback's own result is returned.
int FakeBrowser_Paint(WebBrowser *browser, const uint8_t *pixels, int32_t width, int32_t height) {
    if (browser == NULL || browser->PaintCallback == NULL)
        return 0;
    Fake_Record("Paint %d %d", width, height);
    return browser->PaintCallback(browser, browser->PaintContext, pixels, width * height * 4, width,
                                  height);
}

int32_t FakeBrowser_GetCallCount(void) {
    return Fake.CallCount;
}

const char *FakeBrowser_GetCall(int32_t index) {
    if (index < 0 || index >= Fake.CallCount)
        return NULL;
    // The log keeps the string: do not free it, and do not use it after FakeBrowser_Reset.
    return Fake.Calls[index];
}

// Matches the start of a line only: "Embed" does not count "Unembed", but "KeyDown 1" also counts
// "KeyDown 13 ...". End the prefix with a space to count a full value.
int32_t FakeBrowser_CountCalls(const char *prefix) {
    int32_t count = 0;
    size_t length = strlen(prefix);
    for (int32_t i = 0; i < Fake.CallCount; i++)
        if (strncmp(Fake.Calls[i], prefix, length) == 0)
            count++;
    return count;
}

int32_t FakeBrowser_GetLiveInstances(void) {
    return Fake.LiveCount;
}

// Frees the recordings and restores the defaults, but live instances stay alive, with their embed
// state and paint callback, and remain in LiveCount.
int FakeBrowser_Reset(void) {
    for (int32_t i = 0; i < Fake.CallCount; i++) free(Fake.Calls[i]);
    free(Fake.Calls);
    for (int32_t i = 0; i < Fake.FrameCount; i++) free(Fake.Frames[i].Pixels);
    free(Fake.Frames);
    Fake.Calls = NULL;
    Fake.CallCount = Fake.CallCapacity = 0;
    Fake.Frames = NULL;
    Fake.FrameCount = 0;
    Fake.EmbedDelay = 0;
    Fake.InitResult = 1;
    Fake.DispatchResult = 1;
    Fake.Quit = 0;
    Fake.DispatchHook = NULL;
    // The queue is empty again, so positions must go back to 0. An instance left at 3 would miss
    // the next three frames queued.
    for (WebBrowser *browser = Fake.Live; browser != NULL; browser = browser->Next)
        browser->FramesSeen = 0;
    return 1;
}
