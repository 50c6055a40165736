// webbrowser.cpp - the facade over the active engine table: the table check,
// the embedded gate and the "WebBrowser" log lines.
#include "browser/webbrowser.h"

#include <stddef.h>

#include "core/core.h"

// Passes browser calls on to whichever engine table WebBrowser_Init stored, so callers never name
// an engine. Navigation, sizing, input, edit and event calls first ask the table's IsEmbedded and
// are dropped, not queued, when it answers 0. Instance, paint callback and Process calls skip that
// gate, because they are needed before a browser is embedded. The table pointer and the log flag
// are shared by the whole process: Init sets both and Shutdown clears both.
static const WebBrowserInterface *ActiveTable = NULL;
static int DebugEnabled = 0;

// Fatal "Pointer is NULL" at the caller's line when no table is active.
#define WEBBROWSER_TABLE() (CLASS_CHECK_POINTER(ActiveTable), ActiveTable)

// The signature fits slots that take just a browser, such as Invalidate or SimulateUndo; a slot
// with more parameters needs a function of its own.
int WebBrowser_Stub(WebBrowser *browser) {
    (void)browser;
    return 1;
}

// Keeps the pointer, not a copy, so the table must outlive its use here. It is stored before slot
// 32 runs, so an engine can already call the facade from its own Init.
int WebBrowser_Init(const WebBrowserInterface *table) {
    CLASS_CHECK_POINTER(table);
    ActiveTable = table;
    // The level decides, not the lookup's answer: a negated entry with a
    // level still counts as on.
    int32_t level = 0;
    // Read once per Init: a verbose level changed later has no effect on these log lines until the
    // next Init.
    Debug_IsVerbose("WebBrowser", &level);
    DebugEnabled = level >= 1;
    return table->Init();
}

// Repeated calls are harmless: the second finds no table and answers 1. The engine's own result is
// dropped.
int WebBrowser_Shutdown(void) {
    if (ActiveTable == NULL)
        return 1;
    // Runs while the table is still active, so facade calls the engine makes during its shutdown
    // still find it. Clearing the pointer first would make them fatal.
    ActiveTable->Shutdown();
    ActiveTable = NULL;
    DebugEnabled = 0;
    return 1;
}

// Has no fatal check, so a caller can use it to test whether an engine is active.
const WebBrowserInterface *WebBrowser_GetInterface(void) {
    return ActiveTable;
}

// Turns any nonzero answer into 1. It takes the table as an argument so that the gate and the call
// that follows use the same one. The browser pointer is passed on unchecked.
static int WebBrowser_Embedded(const WebBrowserInterface *table, WebBrowser *browser) {
    return table->IsEmbedded(browser) ? 1 : 0;
}

int WebBrowser_Embed(WebBrowser *browser, const WebBrowserHostWindow *window,
                     struct Config *windowConfig) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    // The gate is inverted here: a repeated Embed answers 1 and its window and config are ignored.
    if (WebBrowser_Embedded(table, browser))
        return 1;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - Embed\n");
    // Success need not mean embedded yet, since an engine may finish during later Process steps.
    // While IsEmbedded still answers 0, a Navigate is dropped and a second Embed reaches the
    // engine again.
    return table->Embed(browser, window, windowConfig);
}

int WebBrowser_IsEmbedded(WebBrowser *browser) {
    return WEBBROWSER_TABLE()->IsEmbedded(browser);
}

int WebBrowser_Unembed(WebBrowser *browser) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return 1;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - Unembed\n");
    return table->Unembed(browser);
}

// The slot's result is dropped, so the caller can't tell a dropped or failed navigation from a
// good one; ask WebBrowser_IsEmbedded first if it matters.
void WebBrowser_Navigate(WebBrowser *browser, const char *url) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    // Only the log line replaces a NULL url with empty text; the engine gets the NULL itself.
    if (DebugEnabled)
        Debug_Printf("WebBrowser - Navigate - %s\n", url ? url : "");
    table->Navigate(browser, url);
}

void WebBrowser_SetSize(WebBrowser *browser, int32_t width, int32_t height) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - SetSize - Width %d Height %d\n", width, height);
    table->SetSize(browser, width, height);
}

// Unlike SetSize it reports the gate to the caller, and it writes no log line at any level.
int WebBrowser_SetDpi(WebBrowser *browser, int32_t dpi) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return 0;
    return table->SetDpi(browser, dpi);
}

void WebBrowser_Invalidate(WebBrowser *browser) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    table->Invalidate(browser);
}

void WebBrowser_SimulateFocus(WebBrowser *browser, int32_t kill) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - SimulateFocus Kill %d\n", kill);
    table->SimulateFocus(browser, kill);
}

void WebBrowser_SimulateCaptureLost(WebBrowser *browser) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - SimulateCaptureLost\n");
    table->SimulateCaptureLost(browser);
}

// Must match slots 11 to 13 exactly, as the three key calls share one forwarder through it.
typedef int (*WebBrowserKeySlot)(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                 int32_t extended, uint32_t modifiers);

static void WebBrowser_ForwardKey(const WebBrowserInterface *table, WebBrowserKeySlot slot,
                                  const char *name, WebBrowser *browser, int32_t virtualKey,
                                  uint16_t character, int32_t extended, uint32_t modifiers) {
    if (!WebBrowser_Embedded(table, browser))
        return;
    // Character and modifiers print as decimal numbers: 'A' shows as 65, and shift with control
    // (0x8 + 0x20) as 40.
    if (DebugEnabled)
        Debug_Printf("WebBrowser - %s - VirtualKey %d Character %d Extended %d Modifiers %d\n",
                     name, virtualKey, (int)character, extended, (int)modifiers);
    slot(browser, virtualKey, character, extended, modifiers);
}

void WebBrowser_SimulateKeyDown(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                int32_t extended, uint32_t modifiers) {
    // Fetched before the call because the slot argument is read out of it; the fatal check has to
    // come before that read.
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    WebBrowser_ForwardKey(table, table->SimulateKeyDown, "SimulateKeyDown", browser, virtualKey,
                          character, extended, modifiers);
}

void WebBrowser_SimulateKeyUp(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                              int32_t extended, uint32_t modifiers) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    WebBrowser_ForwardKey(table, table->SimulateKeyUp, "SimulateKeyUp", browser, virtualKey,
                          character, extended, modifiers);
}

void WebBrowser_SimulateCharacter(WebBrowser *browser, int32_t virtualKey, uint16_t character,
                                  int32_t extended, uint32_t modifiers) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    WebBrowser_ForwardKey(table, table->SimulateCharacter, "SimulateCharacter", browser, virtualKey,
                          character, extended, modifiers);
}

void WebBrowser_SimulateMouseMove(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers,
                                  int32_t leave) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - SimulateMouseMove - X %d Y %d Modifiers %d Leave %d\n", x, y,
                     (int)modifiers, leave);
    table->SimulateMouseMove(browser, x, y, modifiers, leave);
}

void WebBrowser_SimulateMouseDown(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - SimulateMouseDown - X %d Y %d Modifiers %d\n", x, y,
                     (int)modifiers);
    table->SimulateMouseDown(browser, x, y, modifiers);
}

void WebBrowser_SimulateMouseUp(WebBrowser *browser, int32_t x, int32_t y, uint32_t modifiers) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - SimulateMouseUp - X %d Y %d Modifiers %d\n", x, y,
                     (int)modifiers);
    table->SimulateMouseUp(browser, x, y, modifiers);
}

void WebBrowser_SimulateMouseWheel(WebBrowser *browser, int32_t x, int32_t y, int32_t delta) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Printf("WebBrowser - SimulateMouseWheel - X %d Y %d Delta %d\n", x, y, delta);
    table->SimulateMouseWheel(browser, x, y, delta);
}

typedef int (*WebBrowserEditSlot)(WebBrowser *browser);

// Shared by the seven edit commands, which differ only in slot and log line. The line is printed
// as given, so it must bring its own newline.
static void WebBrowser_ForwardEdit(WebBrowserEditSlot slot, const char *line, WebBrowser *browser) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return;
    if (DebugEnabled)
        Debug_Print(line);
    slot(browser);
}

void WebBrowser_SimulateUndo(WebBrowser *browser) {
    // The table check inside the argument runs first, so a missing table is fatal here and not a
    // read through NULL.
    WebBrowser_ForwardEdit(WEBBROWSER_TABLE()->SimulateUndo, "WebBrowser - SimulateUndo\n",
                           browser);
}

void WebBrowser_SimulateRedo(WebBrowser *browser) {
    WebBrowser_ForwardEdit(WEBBROWSER_TABLE()->SimulateRedo, "WebBrowser - SimulateRedo\n",
                           browser);
}

void WebBrowser_SimulateCut(WebBrowser *browser) {
    WebBrowser_ForwardEdit(WEBBROWSER_TABLE()->SimulateCut, "WebBrowser - SimulateCut\n", browser);
}

void WebBrowser_SimulateCopy(WebBrowser *browser) {
    WebBrowser_ForwardEdit(WEBBROWSER_TABLE()->SimulateCopy, "WebBrowser - SimulateCopy\n",
                           browser);
}

void WebBrowser_SimulatePaste(WebBrowser *browser) {
    WebBrowser_ForwardEdit(WEBBROWSER_TABLE()->SimulatePaste, "WebBrowser - SimulatePaste\n",
                           browser);
}

void WebBrowser_SimulateDelete(WebBrowser *browser) {
    WebBrowser_ForwardEdit(WEBBROWSER_TABLE()->SimulateDelete, "WebBrowser - SimulateDelete\n",
                           browser);
}

void WebBrowser_SimulateSelectAll(WebBrowser *browser) {
    WebBrowser_ForwardEdit(WEBBROWSER_TABLE()->SimulateSelectAll,
                           "WebBrowser - SimulateSelectAll\n", browser);
}

// A 0 can mean either not embedded or a failed slot. When not embedded, the facade leaves result
// untouched.
int WebBrowser_DispatchEvent(WebBrowser *browser, const char *target, const char *payload,
                             struct Stream *result) {
    const WebBrowserInterface *table = WEBBROWSER_TABLE();
    if (!WebBrowser_Embedded(table, browser))
        return 0;
    return table->DispatchEvent(browser, target, payload, result);
}

// Not gated, because the callback is set before Embed so that the first frame already has a
// receiver.
void WebBrowser_SetPaintCallback(WebBrowser *browser, void *context,
                                 WebBrowserPaintCallback callback) {
    WEBBROWSER_TABLE()->SetPaintCallback(browser, context, callback);
}

// Not gated: an engine may complete its embedding in these steps, and a gate would then keep it
// from ever finishing.
int WebBrowser_Process(WebBrowser *browser) {
    return WEBBROWSER_TABLE()->Process(browser);
}

// The slot's result is dropped, so the caller sees the outcome only through *browser.
void WebBrowser_CreateInstance(WebBrowser **browser) {
    WEBBROWSER_TABLE()->CreateInstance(browser);
}

// Does not unembed first; the caller keeps that order.
void WebBrowser_ReleaseInstance(WebBrowser **browser) {
    WEBBROWSER_TABLE()->ReleaseInstance(browser);
}

int WebBrowser_RunMessageLoop(void) {
    return WEBBROWSER_TABLE()->RunMessageLoop();
}

int WebBrowser_QuitMessageLoop(void) {
    // A quit that comes before Init or after Shutdown is answered with 1 and is not fatal.
    if (ActiveTable == NULL)
        return 1;
    return ActiveTable->QuitMessageLoop();
}
