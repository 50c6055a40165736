// skinwindow-proc.cpp - the skin window's procedure: native messages become
// browser input and "SkinWindow" events; frames from the browser are kept
// in one paint buffer and presented from it; drags, cursors, the
// notification-area icon, the taskbar and the context menu.
#include <string.h>

#include "app/skinwindow-private.h"
#include "app/skinwindow.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/text.h"
#include "core/ticks.h"
#include "docs/image.h"
#include "docs/json.h"
#include "runtime/interop.h"

// Sprite sheet ---------------------------------------------------------------------

int SkinWindow_LoadSpriteSheet(SkinWindow *window, const uint8_t *bytes, int64_t count);

// Decodes the image bytes and gives the window its own premultiplied copy of the pixels. It
// returns 1 only when every decoding step succeeded; otherwise the sprite fields keep what they
// held before.
int SkinWindow_LoadSpriteSheet(SkinWindow *window, const uint8_t *bytes, int64_t count) {
    // The decoder takes a 32-bit count, so a larger value would be cut short by the cast below.
    if (count <= 0 || count > 0x7fffffff)
        return 0;
    Image *image = NULL;
    Image_Create(&image);
    int32_t width = 0, height = 0, size = 0;
    uint8_t *pixels = NULL;
    int result = 0;
    if (Image_LoadFromMemory(image, bytes, (int32_t)count) &&
        Image_GetSize(image, &width, &height) && Image_GetPixels(image, &pixels, &size) &&
        size >= width * height * 4) {
        // The window needs its own copy because the decoded pixels are released and the image is
        // deleted before this method returns.
        window->SpritePixels = (uint8_t *)MEMORY_ALLOC((int64_t)width * height * 4, MEMORY_HEAP);
        memcpy(window->SpritePixels, pixels, (size_t)width * height * 4);
        // The second argument counts pixels, not bytes, unlike the sizes passed to the allocator
        // and memcpy above.
        Image_PremultiplyPixels(window->SpritePixels, width * height);
        window->SpriteWidth = width;
        window->SpriteHeight = height;
        result = 1;
    }
    // The chain above can stop before the pixels are fetched, so only a pointer that was really
    // set is released. That has to happen while the image still exists.
    if (pixels != NULL)
        Image_ReleasePixels(image, &pixels, &size);
    Image_Delete(&image);
    return result;
}

// Modifiers ---------------------------------------------------------------------------

static uint32_t SkinWindow_KeyModifiers(void) {
    // The flags come from the live key state and not from a message, and they are tested
    // independently, so Shift with Control sets both bits.
    const NativeWindowBackend *backend = SkinWindow_Backend();
    uint32_t modifiers = 0;
    if (backend->IsKeyDown(NW_VK_SHIFT))
        modifiers |= WEBBROWSER_MODIFIER_SHIFT;
    if (backend->IsKeyDown(NW_VK_CONTROL))
        modifiers |= WEBBROWSER_MODIFIER_CONTROL;
    if (backend->IsKeyDown(NW_VK_MENU))
        modifiers |= WEBBROWSER_MODIFIER_ALT;
    return modifiers;
}

// At most one button is reported: left wins over middle and middle over right, so left and right
// held together give only the left flag. The keyboard flags are independent of that choice and add
// up.
static uint32_t SkinWindow_MouseModifiers(uintptr_t keyFlags) {
    uint32_t modifiers = 0;
    if (keyFlags & NW_MK_LBUTTON)
        modifiers |= WEBBROWSER_MODIFIER_LEFTBUTTON;
    else if (keyFlags & NW_MK_MBUTTON)
        modifiers |= WEBBROWSER_MODIFIER_MIDDLEBUTTON;
    else if (keyFlags & NW_MK_RBUTTON)
        modifiers |= WEBBROWSER_MODIFIER_RIGHTBUTTON;
    if (keyFlags & NW_MK_SHIFT)
        modifiers |= WEBBROWSER_MODIFIER_SHIFT;
    if (keyFlags & NW_MK_CONTROL)
        modifiers |= WEBBROWSER_MODIFIER_CONTROL;
    // The flag of the first extra button stands for alt, as it always has.
    if (keyFlags & NW_MK_XBUTTON1)
        modifiers |= WEBBROWSER_MODIFIER_ALT;
    // The live key state adds the real Alt key, for which native mouse flags have no bit. Shift or
    // Control found in both sources just sets the same bit again.
    return modifiers | SkinWindow_KeyModifiers();
}

// Simulated input ------------------------------------------------------------------------

#define SKINWINDOW_BROWSER(window)             \
    do {                                       \
        CLASS_CHECK(window, SKINWINDOW_MAGIC); \
        if ((window)->Browser == NULL)         \
            return 0;                          \
    } while (0)

// Like the other Simulate methods, this returns 0 when there is no browser yet. A 1 means that the
// input was handed over, not that the page made use of it.
int SkinWindow_SimulateKeyDown(SkinWindow *window, int32_t virtualKey, uint16_t character,
                               int32_t extended, uint32_t modifiers) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateKeyDown(window->Browser, virtualKey, character, extended, modifiers);
    return 1;
}

int SkinWindow_SimulateKeyUp(SkinWindow *window, int32_t virtualKey, uint16_t character,
                             int32_t extended, uint32_t modifiers) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateKeyUp(window->Browser, virtualKey, character, extended, modifiers);
    return 1;
}

int SkinWindow_SimulateCharacter(SkinWindow *window, int32_t virtualKey, uint16_t character,
                                 int32_t extended, uint32_t modifiers) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateCharacter(window->Browser, virtualKey, character, extended, modifiers);
    return 1;
}

// Coordinates are relative to the client area. A non-zero leave says the pointer has left the
// window; the window procedure sends that with the point -1, -1.
int SkinWindow_SimulateMouseMove(SkinWindow *window, int32_t x, int32_t y, uint32_t modifiers,
                                 int32_t leave) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateMouseMove(window->Browser, x, y, modifiers, leave);
    return 1;
}

int SkinWindow_SimulateMouseDown(SkinWindow *window, int32_t x, int32_t y, uint32_t modifiers) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateMouseDown(window->Browser, x, y, modifiers);
    return 1;
}

int SkinWindow_SimulateMouseUp(SkinWindow *window, int32_t x, int32_t y, uint32_t modifiers) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateMouseUp(window->Browser, x, y, modifiers);
    return 1;
}

// The point must be in client coordinates, so the window procedure converts the screen position of
// the native wheel message first.
int SkinWindow_SimulateMouseWheel(SkinWindow *window, int32_t x, int32_t y, int32_t delta) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateMouseWheel(window->Browser, x, y, delta);
    return 1;
}

// The flag is inverted compared with the name: 0 reports that focus was gained, non-zero that it
// was lost.
int SkinWindow_SimulateFocus(SkinWindow *window, int32_t kill) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateFocus(window->Browser, kill);
    return 1;
}

int SkinWindow_SimulateCaptureLost(SkinWindow *window) {
    SKINWINDOW_BROWSER(window);
    WebBrowser_SimulateCaptureLost(window->Browser);
    return 1;
}

// The command is an index into the table below: 0 undo, 1 redo, 2 cut, 3 copy, 4 paste, 5 delete,
// 6 select all. SkinWindow_OnKey uses the same numbers, so reordering the table would silently
// remap its shortcuts.
int SkinWindow_SimulateEdit(SkinWindow *window, int32_t command) {
    SKINWINDOW_BROWSER(window);
    static void (*const Edits[])(WebBrowser *) = {
        WebBrowser_SimulateUndo,      WebBrowser_SimulateRedo,  WebBrowser_SimulateCut,
        WebBrowser_SimulateCopy,      WebBrowser_SimulatePaste, WebBrowser_SimulateDelete,
        WebBrowser_SimulateSelectAll,
    };
    // Commands come from callers as plain numbers, and without this test 7 or -1 would call
    // through memory outside the table.
    if (command < 0 || command >= (int32_t)(sizeof(Edits) / sizeof(Edits[0])))
        return 0;
    Edits[command](window->Browser);
    return 1;
}

// Painting ------------------------------------------------------------------------------

int SkinWindow_ReleasePaintBuffer(SkinWindow *window) {
    // The size handed to the allocator is worked out from the stored dimensions, so they may be
    // reset only after the buffer is freed.
    if (window->PaintBuffer != NULL)
        MEMORY_FREE(window->PaintBuffer, (int64_t)window->PaintWidth * window->PaintHeight * 4,
                    MEMORY_HEAP);
    window->PaintBuffer = NULL;
    window->PaintWidth = window->PaintHeight = 0;
    return 1;
}

// A new cleared buffer of width x height with the old content at its top
// left.
static int SkinWindow_GrowPaintBuffer(SkinWindow *window, int32_t width, int32_t height) {
    // The allocator takes a 32-bit size: larger frames are not kept.
    if (width < 1 || height < 1 || (int64_t)width * height > INT32_MAX / 4)
        return 0;
    // Four bytes per pixel with no row padding, so a 200 x 100 buffer takes 80000 bytes.
    uint8_t *buffer = (uint8_t *)MEMORY_ALLOC((int64_t)width * height * 4, MEMORY_HEAP);
    if (window->PaintBuffer != NULL) {
        int32_t rows = window->PaintHeight < height ? window->PaintHeight : height;
        int32_t columns = window->PaintWidth < width ? window->PaintWidth : width;
        // Old and new rows differ in length, so the overlap is copied row by row: growing from 100
        // to 200 pixels wide moves row 1 from byte 400 to byte 800.
        for (int32_t row = 0; row < rows; row++)
            memcpy(buffer + (size_t)row * width * 4,
                   window->PaintBuffer + (size_t)row * window->PaintWidth * 4, (size_t)columns * 4);
    }
    // The old buffer can go only now that its rows are copied. This call also zeroes the
    // dimensions, so the new ones must be stored after it.
    SkinWindow_ReleasePaintBuffer(window);
    window->PaintBuffer = buffer;
    window->PaintWidth = width;
    window->PaintHeight = height;
    window->PaintAllocations++;
    return 1;
}

// Receives a frame from the browser, with the window as its context. The frame lands at the top
// left of the paint buffer, which may be larger than the frame, so source and target rows can have
// different strides.
int SkinWindow_OnPaint(WebBrowser *browser, void *context, const uint8_t *pixels, int32_t size,
                       int32_t width, int32_t height) {
    (void)browser;
    SkinWindow *window = (SkinWindow *)context;
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    // The new buffer takes exactly the frame's size: a 300 x 100 frame arriving at a 200 x 200
    // buffer leaves a 300 x 100 one. A frame that fits reuses the buffer without an allocation.
    if (width > window->PaintWidth || height > window->PaintHeight)
        SkinWindow_GrowPaintBuffer(window, width, height);
    // Growing can be refused for an oversized frame, so the fit is tested again before anything is
    // written.
    if (pixels != NULL && width >= 1 && height >= 1 && window->PaintBuffer != NULL &&
        width <= window->PaintWidth && height <= window->PaintHeight) {
        // A reported size smaller than the frame limits the copy. For a 10 x 10 frame with size
        // 100, the rows take 40, 40 and 20 bytes and the rest of the buffer keeps its old content.
        // A negative size sets no limit.
        int64_t bytes = (int64_t)width * height * 4;
        if (size >= 0 && size < bytes)
            bytes = size;
        int32_t rowBytes = width * 4;
        for (int32_t row = 0; row < height && bytes > 0; row++) {
            int32_t copy = bytes < rowBytes ? (int32_t)bytes : rowBytes;
            memcpy(window->PaintBuffer + (size_t)row * window->PaintWidth * 4,
                   pixels + (size_t)row * rowBytes, (size_t)copy);
            bytes -= copy;
        }
    }
    // Presentation is requested even when no pixels were copied, so the window then shows what the
    // buffer already held.
    SkinWindow_Present(window, 0);
    return 1;
}

// Puts the paint buffer on the window in one of two ways. A window that is not layered is only
// invalidated, and its paint message comes back here with toDevice set; a layered window is drawn
// straight away.
int SkinWindow_Present(SkinWindow *window, int toDevice) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->State < SKINWINDOW_STATE_RUNNING || window->Handle == NULL)
        return 0;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    uint32_t style = 0, exStyle = 0;
    backend->GetStyle(window->Handle, &style, &exStyle);
    // Without toDevice, an ordinary window only has its repaint requested. With toDevice this must
    // not happen, or each paint message would ask for another and nothing would be drawn.
    if (!(exStyle & NW_WS_EX_LAYERED) && !toDevice)
        return backend->Invalidate(window->Handle);
    // An empty client area, as a minimised window has, leaves nothing to draw or to size the
    // browser to.
    NativeRect client;
    if (!backend->GetClientRect(window->Handle, &client) || client.Right < 1 || client.Bottom < 1)
        return 0;
    // No frame has been kept yet. The browser is told the client size and the call counts as a
    // success although nothing is drawn.
    if (window->PaintBuffer == NULL) {
        if (window->Browser != NULL)
            WebBrowser_SetSize(window->Browser, client.Right, client.Bottom);
        return 1;
    }
    // Borderless windows get per-pixel transparency; tool windows do not.
    if ((style & NW_WS_POPUP) && !(exStyle & (NW_WS_EX_LAYERED | NW_WS_EX_TOOLWINDOW))) {
        // The layered style is added on the first drawing that reaches this point. From then on,
        // calls without toDevice no longer end in the invalidation above.
        exStyle |= NW_WS_EX_LAYERED;
        backend->SetStyle(window->Handle, style, exStyle);
    }
    // The browser is told the new size, but its next frame comes through SkinWindow_OnPaint. Until
    // then the old content is presented from the buffer.
    if (client.Right != window->PaintWidth || client.Bottom != window->PaintHeight) {
        if (window->Browser != NULL)
            WebBrowser_SetSize(window->Browser, client.Right, client.Bottom);
        // Each dimension takes the larger of client and buffer, so this step never shrinks the
        // buffer: a 300 x 100 client with a 200 x 200 buffer gives 300 x 200.
        if (client.Right > window->PaintWidth || client.Bottom > window->PaintHeight)
            SkinWindow_GrowPaintBuffer(
                window, client.Right > window->PaintWidth ? client.Right : window->PaintWidth,
                client.Bottom > window->PaintHeight ? client.Bottom : window->PaintHeight);
    }
    // Growth may have been refused, so the visible part is limited to what the buffer holds. The
    // stride passed below remains the full buffer width, not the visible width.
    int32_t width = client.Right < window->PaintWidth ? client.Right : window->PaintWidth;
    int32_t height = client.Bottom < window->PaintHeight ? client.Bottom : window->PaintHeight;
    return backend->Present(window->Handle, window->PaintBuffer, width, height,
                            window->PaintWidth * 4);
}

// Lends out the window's own buffer and copies nothing. The pointer is valid only until the buffer
// is grown or released, so callers must not keep it across a paint or free it. Each output may be
// NULL.
int SkinWindow_GetPaintBuffer(SkinWindow *window, const uint8_t **pixels, int32_t *width,
                              int32_t *height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (pixels)
        *pixels = window->PaintBuffer;
    if (width)
        *width = window->PaintWidth;
    if (height)
        *height = window->PaintHeight;
    return window->PaintBuffer != NULL;
}

// Counts successful buffer allocations since the counter was last set, which shows whether frames
// are reusing the buffer.
int32_t SkinWindow_GetPaintBufferAllocations(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return window->PaintAllocations;
}

// Cursor --------------------------------------------------------------------------------------

typedef struct SkinWindowCursorName {
    const char *Name;
    int32_t Cursor;
} SkinWindowCursorName;

// Names are compared whole and without regard to case. Several names share one native cursor
// because opposite edges or corners resize along the same axis.
static const SkinWindowCursorName SkinWindowCursors[] = {
    {"auto", NW_CURSOR_ARROW},
    {"default", NW_CURSOR_ARROW},
    {"crosshair", NW_CURSOR_CROSS},
    {"allscroll", NW_CURSOR_SIZEALL},
    {"move", NW_CURSOR_SIZEALL},
    {"e-resize", NW_CURSOR_SIZEWE},
    {"ew-resize", NW_CURSOR_SIZEWE},
    {"w-resize", NW_CURSOR_SIZEWE},
    {"n-resize", NW_CURSOR_SIZENS},
    {"ns-resize", NW_CURSOR_SIZENS},
    {"s-resize", NW_CURSOR_SIZENS},
    {"ne-resize", NW_CURSOR_SIZENESW},
    {"nesw-resize", NW_CURSOR_SIZENESW},
    {"sw-resize", NW_CURSOR_SIZENESW},
    {"nw-resize", NW_CURSOR_SIZENWSE},
    {"nwse-resize", NW_CURSOR_SIZENWSE},
    {"se-resize", NW_CURSOR_SIZENWSE},
    {"help", NW_CURSOR_HELP},
    {"nodrop", NW_CURSOR_NO},
    {"not-allowed", NW_CURSOR_NO},
    {"pointer", NW_CURSOR_HAND},
    {"progress", NW_CURSOR_APPSTARTING},
    {"text", NW_CURSOR_IBEAM},
    {"wait", NW_CURSOR_WAIT},
};

// A missing or hidden native window is treated as success with nothing done. An unknown or NULL
// name falls back to the arrow after a debug message.
int SkinWindow_SetCursor(SkinWindow *window, const char *cssName) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    const NativeWindowBackend *backend = SkinWindow_Backend();
    if (window->Handle == NULL || !backend->IsVisible(window->Handle))
        return 1;
    // -1 marks a name not found. The loop does not stop at a match, which makes no difference as
    // long as the table holds each name once.
    int32_t cursor = -1;
    for (size_t i = 0; i < sizeof(SkinWindowCursors) / sizeof(SkinWindowCursors[0]); i++)
        if (cssName != NULL && String_EqualsNoCase(cssName, SkinWindowCursors[i].Name))
            cursor = SkinWindowCursors[i].Cursor;
    if (cursor < 0) {
        Debug_Printf("Unsupported cursor (%s) using default instead.\n", cssName ? cssName : "");
        cursor = NW_CURSOR_ARROW;
    }
    if (backend->GetCursor(window->Handle) != cursor) {
        // The flag is up only during the native call. It keeps the cursor message handler from
        // answering early because the hit test is unchanged, so a cursor message sent by the call
        // still reaches the default procedure.
        window->SettingCursor = 1;
        backend->SetCursor(window->Handle, cursor);
        window->SettingCursor = 0;
    }
    return 1;
}

// Drags ------------------------------------------------------------------------------------------

static void SkinWindow_CursorClient(SkinWindow *window, NativePoint *point) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    backend->GetCursorPos(point);
    backend->ScreenToClient(window->Handle, point);
}

// Starts moving the window with the cursor. The drag goes on through mouse messages that reach
// SkinWindow_UpdateDrag, until a button release or a lost capture ends it.
int SkinWindow_BeginMove(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    window->Moving = 1;
    NativePoint point;
    backend->GetCursorPos(&point);
    char info[64];
    // The event carries screen coordinates, so it is printed before the point is converted to
    // client coordinates in place.
    String_Print(info, sizeof(info), "{\"x\":%d,\"y\":%d}", point.X, point.Y);
    SkinWindow_Fire(window, "BeginMove", info);
    backend->ScreenToClient(window->Handle, &point);
    // The grab point is kept in client coordinates; each update moves the window so that this
    // point is under the cursor again.
    window->DragPoint = point;
    // Capture keeps mouse messages coming when the cursor runs ahead and leaves the window.
    if (backend->IsVisible(window->Handle))
        backend->SetCapture(window->Handle);
    return 1;
}

// Starts sizing from the bottom right corner. Both the grab point and the starting outer size are
// remembered, because each update works from the start and not from the previous step.
int SkinWindow_BeginSize(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    window->Sizing = 1;
    SkinWindow_CursorClient(window, &window->DragPoint);
    NativeRect rect;
    backend->GetWindowRect(window->Handle, &rect);
    window->DragWidth = rect.Right - rect.Left;
    window->DragHeight = rect.Bottom - rect.Top;
    if (backend->IsVisible(window->Handle))
        backend->SetCapture(window->Handle);
    return 1;
}

// Brings a running move or size up to the current cursor position. It reads the cursor itself
// instead of taking a message's point, so it can also be called once more when a drag ends.
int SkinWindow_UpdateDrag(SkinWindow *window) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    NativeRect rect;
    if (window->Handle == NULL || !backend->GetWindowRect(window->Handle, &rect))
        return 0;
    NativePoint point;
    SkinWindow_CursorClient(window, &point);
    if (window->Moving) {
        // With the left edge at 100, a grab at client x 20 and the cursor now at client x 35, the
        // new left edge is 115. The cursor is then at client x 20 again, so the grab point needs
        // no update.
        int32_t x = rect.Left + point.X - window->DragPoint.X;
        int32_t y = rect.Top + point.Y - window->DragPoint.Y;
        if ((x != rect.Left || y != rect.Top) && window->Permissions[SKINWINDOW_CANMOVE]) {
            // The unused size arguments are 0 and are ignored because of the no-size flag. Without
            // that flag the window would collapse.
            backend->SetPos(window->Handle, x, y, 0, 0, NW_SWP_NOSIZE | NW_SWP_NOACTIVATE);
            SkinWindow_FireMove(window, x, y);
        }
    }
    if (window->Sizing) {
        int32_t frameWidth = 0, frameHeight = 0;
        // The minimum size applies to the content, while the width and height below are outer
        // sizes, so the frame is added before comparing.
        SkinWindow_GetFrameSize(window, &frameWidth, &frameHeight, NULL);
        // The top left corner stays put while sizing, so the cursor's distance from the grab point
        // is the change in size: 400 wide, grabbed at 390 and now at 420, gives 430. The sum is
        // 64-bit so that it cannot wrap before it is limited.
        int64_t width = (int64_t)window->DragWidth + point.X - window->DragPoint.X;
        int64_t height = (int64_t)window->DragHeight + point.Y - window->DragPoint.Y;
        if (width < (int64_t)window->MinWidth + frameWidth)
            width = (int64_t)window->MinWidth + frameWidth;
        if (height < (int64_t)window->MinHeight + frameHeight)
            height = (int64_t)window->MinHeight + frameHeight;
        if (width > INT32_MAX)
            width = INT32_MAX;
        if (height > INT32_MAX)
            height = INT32_MAX;
        // An unchanged size is skipped, so a still cursor or one held beyond the minimum does not
        // bring repeated events.
        if (width != rect.Right - rect.Left || height != rect.Bottom - rect.Top) {
            backend->SetPos(window->Handle, 0, 0, (int32_t)width, (int32_t)height,
                            NW_SWP_NOMOVE | NW_SWP_NOACTIVATE);
            // The event reports the content size, so the frame is taken off again.
            SkinWindow_FireSize(window, (int32_t)width - frameWidth, (int32_t)height - frameHeight);
        }
    }
    return 1;
}

// Ends whichever drag is running and does nothing when there is none. That lets the button release
// call it again after SkinWindow_CaptureLost has already done so.
static void SkinWindow_EndDrag(SkinWindow *window) {
    if (window->Moving) {
        // The last cursor position is applied while the flag is still set, since
        // SkinWindow_UpdateDrag does nothing without it.
        SkinWindow_UpdateDrag(window);
        NativePoint point;
        SkinWindow_Backend()->GetCursorPos(&point);
        char info[128];
        String_Print(info, sizeof(info), "{\"x\":%d,\"y\":%d,\"deltaX\":%d,\"deltaY\":%d}", point.X,
                     point.Y, point.X - window->DragPoint.X, point.Y - window->DragPoint.Y);
        SkinWindow_Fire(window, "EndMove", info);
        window->Moving = 0;
    }
    if (window->Sizing) {
        SkinWindow_UpdateDrag(window);
        window->Sizing = 0;
    }
}

// Ends everything tied to mouse capture: the browser hears of it, a running drag is finished, and
// the native capture is given up if this window holds it.
int SkinWindow_CaptureLost(SkinWindow *window) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    if (window->Browser != NULL)
        WebBrowser_SimulateCaptureLost(window->Browser);
    SkinWindow_EndDrag(window);
    // The drag flags are already cleared here, so a capture message caused by the release finds no
    // drag to end a second time. The handle test keeps a NULL capture from matching a window
    // without a handle.
    if (backend->GetCapture() == window->Handle && window->Handle != NULL)
        backend->ReleaseCapture();
    return 1;
}

// Notification area, taskbar, context menu ---------------------------------------------------

int SkinWindow_SetNotificationArea(SkinWindow *window, int on) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    // Reduced to 0 or 1 because it is compared with the stored flag: 5 must count as already on
    // when the icon is shown.
    on = on ? 1 : 0;
    if (on == window->UseNotificationArea || window->Handle == NULL)
        return 1;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    if (on) {
        // The window title as it is now becomes the icon's text; this method does not follow later
        // title changes.
        char title[SKINWINDOW_TITLESIZE];
        backend->GetTitle(window->Handle, title, sizeof(title));
        // NULL: the backend's own application icon.
        const NativeIcon *icon =
            window->NotificationAreaIcon ? window->NotificationAreaIcon : window->SmallIcon;
        // On failure the stored flag stays 0, so a later call tries to add the icon again.
        if (!backend->TrayIcon(window->Handle, NW_TRAY_ADD, SKINWINDOW_TRAYICONID,
                               SKINWINDOW_WM_TRAYICON, icon, title))
            return 0;
    } else {
        backend->TrayIcon(window->Handle, NW_TRAY_DELETE, SKINWINDOW_TRAYICONID, 0, NULL, NULL);
    }
    window->UseNotificationArea = on;
    return 1;
}

int SkinWindow_GetNotificationArea(SkinWindow *window) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return window->UseNotificationArea;
}

// Without a notification-area icon there is nothing to attach a balloon to, so the call succeeds
// quietly. Kind 1 is a warning, 2 an error, and any other value counts as information.
int SkinWindow_ShowBalloon(SkinWindow *window, int32_t kind, const char *caption,
                           const char *message) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (!window->UseNotificationArea || window->Handle == NULL)
        return 1;
    char decodedCaption[256], decodedMessage[SKINWINDOW_TITLESIZE];
    SkinWindow_DecodeEntities(caption, decodedCaption, sizeof(decodedCaption), 64);
    SkinWindow_DecodeEntities(message, decodedMessage, sizeof(decodedMessage), 256);
    int32_t balloon = kind == 1   ? NW_BALLOON_WARNING
                      : kind == 2 ? NW_BALLOON_ERROR
                                  : NW_BALLOON_INFO;
    return SkinWindow_Backend()->TrayBalloon(window->Handle, SKINWINDOW_TRAYICONID, balloon,
                                             decodedCaption, decodedMessage);
}

// -2 removes the progress display, -1 shows activity without an amount, and 0 to 100 is a
// percentage. Other values return 0 and leave the taskbar as it is.
int SkinWindow_SetTaskbarProgress(SkinWindow *window, int32_t value) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    const NativeWindowBackend *backend = SkinWindow_Backend();
    if (value == -2)
        return backend->TaskbarProgress(window->Handle, NW_PROGRESS_OFF, 0);
    if (value == -1)
        return backend->TaskbarProgress(window->Handle, NW_PROGRESS_INDETERMINATE, 0);
    if (value >= 0 && value <= 100)
        return backend->TaskbarProgress(window->Handle, NW_PROGRESS_NORMAL, value);
    return 0;
}

// Cuts the overlay icon out of the given rectangle. A width or height below 1 cuts nothing and
// passes a NULL icon to the taskbar.
int SkinWindow_SetTaskbarOverlay(SkinWindow *window, int32_t x, int32_t y, int32_t width,
                                 int32_t height) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    if (window->Handle == NULL)
        return 0;
    NativeIcon *icon = NULL;
    // A failed cut returns before the taskbar is touched, so the overlay shown so far stays.
    if (width >= 1 && height >= 1 && !SkinWindow_CutIcon(window, x, y, width, height, &icon))
        return 0;
    int result = SkinWindow_Backend()->TaskbarOverlay(window->Handle, icon);
    // The icon belongs to this method and is deleted whether or not the taskbar accepted it, so
    // the backend must not hold on to the pointer.
    NativeIcon_Delete(&icon);
    return result;
}

// Items of one menu level; an item whose submenu cannot be built is left out.
static int SkinWindow_BuildMenu(Dictionary *list, NativeMenu *menu, int32_t depth) {
    // Bounds the recursion for deeply nested input. The root level is 0, so 17 levels can be
    // built; an item at depth 16 that has a submenu is left out because its child level fails
    // here.
    if (depth > 16)
        return 0;
    // An empty list leaves the node NULL, and the result is an empty menu that still counts as
    // built.
    DictionaryNode *node = NULL;
    Dictionary_GetFirstNode(list, &node);
    for (; node != NULL; Dictionary_GetNextNode(list, node, &node)) {
        Dictionary *item = NULL;
        int32_t type = 0;
        Dictionary_GetNodeType(list, node, &type);
        if (type != DICTIONARY_TYPE_DICTIONARY || !Dictionary_GetNodeDictionary(list, node, &item))
            continue;
        // An item needs a numeric id, whole or floating, and a string text. One with anything else
        // is skipped without failing the rest of the menu.
        int32_t idType = 0, textType = 0;
        Dictionary_GetType(item, "id", &idType);
        Dictionary_GetType(item, "text", &textType);
        if ((idType != DICTIONARY_TYPE_INT64 && idType != DICTIONARY_TYPE_FLOAT64) ||
            textType != DICTIONARY_TYPE_STRING)
            continue;
        int64_t id = 0;
        Dictionary_GetInt64(item, "id", &id);
        const char *text = NULL;
        Dictionary_GetStringPtr(item, "text", &text);
        int32_t checked = 0;
        Dictionary_GetBoolean(item, "checked", &checked);
        // A text beginning with '-' adds an entry without text, and its check mark and submenu are
        // ignored. Only the first character counts, so a caption such as "-5 %" is treated this
        // way too.
        if (text != NULL && text[0] == '-') {
            NativeMenu_Append(menu, (uint32_t)id, NULL, 0, NULL);
            continue;
        }
        char decoded[SKINWINDOW_TITLESIZE];
        SkinWindow_DecodeEntities(text, decoded, sizeof(decoded), 320);
        NativeMenu *subMenu = NULL;
        int32_t subType = 0;
        Dictionary_GetType(item, "subMenu", &subType);
        if (subType == DICTIONARY_TYPE_LIST) {
            Dictionary *subList = NULL;
            DictionaryNode *subNode = NULL;
            Dictionary_FindNode(item, "subMenu", NULL, &subNode);
            if (subNode == NULL || !Dictionary_GetNodeDictionary(item, subNode, &subList))
                continue;
            NativeMenu_Create(&subMenu);
            if (!SkinWindow_BuildMenu(subList, subMenu, depth + 1)) {
                // A submenu that failed is deleted here because it was never attached. One that
                // was built is passed on with its item below and must not be deleted here.
                NativeMenu_Delete(&subMenu);
                continue;
            }
        }
        NativeMenu_Append(menu, (uint32_t)id, decoded, checked, subMenu);
    }
    return 1;
}

// Replaces the context menu with one built from JSON. Items that cannot be used are dropped one by
// one, while NULL or unparsable text makes the whole call return 0.
int SkinWindow_SetContextMenu(SkinWindow *window, const char *json) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    // The old menu goes before the new text is parsed, so a parse failure does not bring it back.
    NativeMenu_Delete(&window->ContextMenu);
    Dictionary *document = NULL;
    JSON *parser = NULL;
    Dictionary_Create(&document);
    Json_Create(&parser);
    Json_SetDictionary(parser, document);
    int result = 0;
    if (json == NULL || !Json_ParseBuffer(parser, json, String_Length(json))) {
        Debug_Printf("Unable to parse json %s\n", "ContextMenu");
    } else {
        // The root starts as the document itself, which is also the fallback should unwrapping
        // leave it NULL.
        Dictionary *root = document;
        Dictionary_Unwrap(document, &root);
        NativeMenu_Create(&window->ContextMenu);
        result = SkinWindow_BuildMenu(root != NULL ? root : document, window->ContextMenu, 0);
    }
    // The parser was given the document to fill, so it is deleted before the document.
    Json_Delete(&parser);
    Dictionary_Delete(&document);
    return result;
}

int SkinWindow_SetContextMenuCheck(SkinWindow *window, uint32_t id, int checked) {
    CLASS_CHECK(window, SKINWINDOW_MAGIC);
    return NativeMenu_SetCheck(window->ContextMenu, id, checked);
}

// The window procedure ------------------------------------------------------------------------

static int SkinWindow_CursorOutside(SkinWindow *window) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    NativePoint point;
    NativeRect rect;
    backend->GetCursorPos(&point);
    // A window whose rectangle cannot be read counts as outside, which makes the caller end any
    // drag instead of leaving it running.
    if (!backend->GetWindowRect(window->Handle, &rect))
        return 1;
    // The right and bottom edges are not part of the window: with edges at 0 and 100, x 99 is
    // inside and x 100 is outside.
    return point.X < rect.Left || point.X >= rect.Right || point.Y < rect.Top ||
           point.Y >= rect.Bottom;
}

// Delays the native close while interop objects still use the window. Each attempt that finds some
// starts a timer, the timer posts another close message, and that leads back here until the
// objects are gone or the wait runs out. Only the default procedure really closes the window.
static intptr_t SkinWindow_OnClose(SkinWindow *window, NativeWindow *handle, uint32_t message,
                                   uintptr_t wParam, intptr_t lParam) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    // When closing is not permitted, the request only becomes a "Close" event and the window stays
    // open.
    if (!window->Permissions[SKINWINDOW_CANCLOSE]) {
        SkinWindow_FireFrame(window, "Close");
        return 0;
    }
    // Without a global interop object nothing can be in use, so the window closes at once.
    int32_t count = GlobalInterop != NULL ? Interop_IsContextInUse(window) : 0;
    // Told once whenever objects are still alive, not only at exactly two.
    if (count > 0 && !window->ShutdownNotified) {
        // Set before the event is fired, so a close requested from within its handler does not
        // fire it again.
        window->ShutdownNotified = 1;
        SkinWindow_Fire(window, "Shutdown", NULL);
    }
    if (count <= 0)
        return backend->DefProc(handle, message, wParam, lParam);
    double now = Time_GetTickSeconds();
    // 0 means that no wait is running. The start is set once and kept across the repeated
    // attempts, otherwise the limit would never be reached.
    if (window->CloseWaitStart == 0)
        window->CloseWaitStart = now;
    // Objects that are never let go must not keep the window open for ever, so after the limit it
    // closes and the number left over is logged.
    if (now - window->CloseWaitStart > SKINWINDOW_CLOSEWAIT) {
        backend->KillTimer(handle, SKINWINDOW_CLOSETIMER);
        window->CloseWaitStart = 0;
        Debug_Printf("%d native instance(s) leaked\n", count);
        return backend->DefProc(handle, message, wParam, lParam);
    }
    // Each attempt sets the timer under the same identifier, which on Windows replaces the running
    // timer instead of adding another.
    backend->SetTimer(handle, SKINWINDOW_CLOSETIMER, 250);
    return 0;
}

// Runs before a change of position, size or visibility takes effect. Clearing or adding flags in
// the structure is therefore enough to refuse a part of the change, while the other parts go
// ahead.
static void SkinWindow_OnPosChanging(SkinWindow *window, NativeWindowPos *pos) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    int32_t frameWidth = 0, frameHeight = 0;
    SkinWindow_GetFrameSize(window, &frameWidth, &frameHeight, NULL);
    NativeRect rect;
    backend->GetWindowRect(window->Handle, &rect);
    // Moves made by a drag are left out here because SkinWindow_UpdateDrag has already checked the
    // permission and fires the event itself.
    if (!(pos->Flags & NW_SWP_NOMOVE) && (pos->X != rect.Left || pos->Y != rect.Top) &&
        !window->Moving) {
        if (window->Permissions[SKINWINDOW_CANMOVE])
            SkinWindow_FireMove(window, pos->X, pos->Y);
        else
            pos->Flags |= NW_SWP_NOMOVE;
    }
    // Sizing drags are left out for the same reason. The event reports content size: an outer
    // width of 816 with a frame of 16 gives 800.
    if (!(pos->Flags & NW_SWP_NOSIZE) &&
        (pos->Width != rect.Right - rect.Left || pos->Height != rect.Bottom - rect.Top) &&
        !window->Sizing)
        SkinWindow_FireSize(window, pos->Width - frameWidth, pos->Height - frameHeight);
    if (pos->Flags & NW_SWP_SHOWWINDOW) {
        if (window->Permissions[SKINWINDOW_CANSHOW])
            SkinWindow_FireFrame(window, "Show");
        else
            pos->Flags &= ~NW_SWP_SHOWWINDOW;
    }
    if (pos->Flags & NW_SWP_HIDEWINDOW) {
        if (window->Permissions[SKINWINDOW_CANHIDE])
            SkinWindow_FireFrame(window, "Hide");
        else
            pos->Flags &= ~NW_SWP_HIDEWINDOW;
    }
    if (!(pos->Flags & NW_SWP_NOSIZE))
        backend->Invalidate(window->Handle);
}

// Turns the three native key messages into browser input. For a character message wParam is the
// character code and not a virtual key, so it is passed on in both places.
static void SkinWindow_OnKey(SkinWindow *window, uint32_t message, uintptr_t wParam,
                             intptr_t lParam) {
    int32_t virtualKey = (int32_t)wParam;
    // The key data's extended-key bit (bit 24), not bit 19.
    int32_t extended = (lParam & NW_KF_EXTENDED) ? 1 : 0;
    uint32_t modifiers = SkinWindow_KeyModifiers();
    if (message == NW_WM_KEYDOWN) {
        if (modifiers & WEBBROWSER_MODIFIER_CONTROL) {
            // Edit holds the command numbers of SkinWindow_SimulateEdit. Only the Control bit is
            // tested, so Control with Shift and Z is also an undo. A match replaces the key-down,
            // while the later key-up is still forwarded.
            static const struct {
                int32_t Key, Edit;
            } Shortcuts[] = {{'C', 3}, {'X', 2}, {'V', 4}, {'Z', 0}, {'Y', 1}, {'A', 6}};
            for (size_t i = 0; i < sizeof(Shortcuts) / sizeof(Shortcuts[0]); i++)
                if (virtualKey == Shortcuts[i].Key) {
                    SkinWindow_SimulateEdit(window, Shortcuts[i].Edit);
                    return;
                }
        }
        SkinWindow_SimulateKeyDown(window, virtualKey, 0, extended, modifiers);
    } else if (message == NW_WM_KEYUP) {
        SkinWindow_SimulateKeyUp(window, virtualKey, 0, extended, modifiers);
    } else {
        SkinWindow_SimulateCharacter(window, virtualKey, (uint16_t)wParam, extended, modifiers);
    }
}

static intptr_t SkinWindow_OnSysCommand(SkinWindow *window, NativeWindow *handle, uint32_t message,
                                        uintptr_t wParam, intptr_t lParam) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    // Windows uses the low four bits of a system command itself, so they are masked off: 0xF122
    // has to be recognised as the restore command 0xF120.
    uintptr_t command = wParam & 0xFFF0u;
    if (command == NW_SC_MINIMIZE) {
        if (!window->Permissions[SKINWINDOW_CANMINIMIZE])
            return 0;
        SkinWindow_FireFrame(window, "Minimize");
        // The window is hidden instead of minimised, so the default procedure must not see the
        // command. The flag remembers this for the restore.
        if (window->UseNotificationArea &&
            window->Permissions[SKINWINDOW_MINIMIZETONOTIFICATIONAREA]) {
            backend->Show(handle, NW_SW_HIDE);
            window->HiddenInNotificationArea = 1;
            return 0;
        }
    } else if (command == NW_SC_RESTORE) {
        if (!window->Permissions[SKINWINDOW_CANRESTORE])
            return 0;
        SkinWindow_FireFrame(window, "Restore");
        // Posted and not called directly, so the frame is presented after the restore below has
        // been carried out.
        backend->Post(handle, SKINWINDOW_WM_PRESENT, 0, 0);
        // A window hidden this way was never minimised natively, so it is shown again directly and
        // the default procedure is skipped.
        if (window->UseNotificationArea && window->HiddenInNotificationArea) {
            backend->Show(handle, NW_SW_SHOWNORMAL);
            window->HiddenInNotificationArea = 0;
            return 0;
        }
    }
    return backend->DefProc(handle, message, wParam, lParam);
}

static void SkinWindow_OnMouseMove(SkinWindow *window, NativeWindow *handle, uintptr_t wParam,
                                   intptr_t lParam) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    // Windows reports a mouse leave once per request, so tracking is armed on the first move and
    // again after the leave handler has cleared the flag.
    if (!window->MouseTracking) {
        // A window stored under this property is tracked in place of the skin window, except
        // during a drag, when the skin window itself has to hear of the leave.
        NativeWindow *target = (NativeWindow *)backend->GetProperty(handle, "WebBrowserWnd");
        if (target == NULL || window->Moving || window->Sizing)
            target = handle;
        backend->TrackMouseLeave(target);
        window->MouseTracking = 1;
    }
    // This must come before the duplicate test below: a moving window follows the cursor, so the
    // client position often stays the same while the drag still needs its update.
    if (window->Moving || window->Sizing)
        SkinWindow_UpdateDrag(window);
    NativePoint point = {NW_GET_X_LPARAM(lParam), NW_GET_Y_LPARAM(lParam)};
    // Native move messages can arrive without any movement, and such repeats are not sent to the
    // browser.
    if (window->HaveLastMouse && point.X == window->LastMouse.X && point.Y == window->LastMouse.Y)
        return;
    window->LastMouse = point;
    window->HaveLastMouse = 1;
    SkinWindow_SimulateMouseMove(window, point.X, point.Y, SkinWindow_MouseModifiers(wParam), 0);
}

// Applies the size that the system suggests for a new resolution but keeps the window's position.
// The browser is then given the new size and the new resolution before it is asked to repaint.
static void SkinWindow_OnDpiChanged(SkinWindow *window, NativeWindow *handle, uintptr_t wParam,
                                    intptr_t lParam) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    uint32_t dpi = NW_HIWORD(wParam);
    double now = Time_GetTickSeconds();
    // Changes within a tenth of a second of the last accepted one are dropped without being
    // recorded, which damps quick flips between two values.
    if (dpi == window->LastDpi || now - window->LastDpiTime <= 0.1)
        return;
    window->LastDpi = dpi;
    window->LastDpiTime = now;
    const NativeRect *suggested = (const NativeRect *)lParam;
    if (suggested == NULL)
        return;
    NativeRect rect;
    backend->GetWindowRect(handle, &rect);
    int32_t width = suggested->Right - suggested->Left;
    int32_t height = suggested->Bottom - suggested->Top;
    backend->SetPos(handle, 0, 0, width, height,
                    NW_SWP_NOMOVE | NW_SWP_NOACTIVATE | NW_SWP_NOZORDER);
    if (window->Browser != NULL) {
        WebBrowser_SetSize(window->Browser, width, height);
        WebBrowser_SetDpi(window->Browser, (int32_t)dpi);
        WebBrowser_Invalidate(window->Browser);
    }
    if (window->Moving) {
        NativePoint point;
        backend->GetCursorPos(&point);
        // During a move the cursor is shifted sideways by the distance between the real and the
        // suggested left edge: 500 against 480 moves it 20 pixels to the right.
        backend->SetCursorPos(point.X + (rect.Left - suggested->Left), point.Y);
    }
}

// Handles messages once the window is past its embedding state; earlier ones get default handling.
// Cases that leave the switch also go on to the default procedure, while those that return keep
// the message from it.
intptr_t SkinWindow_WindowProc(NativeWindow *handle, uint32_t message, uintptr_t wParam,
                               intptr_t lParam) {
    const NativeWindowBackend *backend = SkinWindow_Backend();
    SkinWindow *window = SkinWindow_FromHandle(handle);
    // The window forgets a destroyed handle in every state, so nothing
    // reaches a native window that is gone.
    if (window != NULL && message == NW_WM_DESTROY && window->State <= SKINWINDOW_STATE_EMBEDDING) {
        // The handle is forgotten before closing, so that SkinWindow_Close does not find a native
        // window that is being destroyed.
        window->Handle = NULL;
        SkinWindow_Close(window);
        return backend->DefProc(handle, message, wParam, lParam);
    }
    if (window == NULL || window->State <= SKINWINDOW_STATE_EMBEDDING)
        return backend->DefProc(handle, message, wParam, lParam);
    switch (message) {
        case NW_WM_PAINT:
            SkinWindow_Present(window, 1);
            return 0;
        case NW_WM_SETFOCUS:
        case NW_WM_KILLFOCUS: {
            // For both messages wParam is the window on the other side of the focus change. Focus
            // passing to or from an existing but invisible window is not reported to the browser.
            NativeWindow *other = (NativeWindow *)wParam;
            if (other != NULL && backend->IsWindow(other) && !backend->IsVisible(other))
                break;
            SkinWindow_SimulateFocus(window, message == NW_WM_KILLFOCUS);
            break;
        }
        case NW_WM_ACTIVATE:
            // A non-zero high word means the window is minimised, which counts as inactive even if
            // it is being activated. The stored flag makes each event fire only on a real change.
            if (NW_LOWORD(wParam) == NW_WA_INACTIVE || NW_HIWORD(wParam) != 0) {
                if (window->Active) {
                    SkinWindow_Fire(window, "Deactivate", NULL);
                    window->Active = 0;
                }
            } else if (!window->Active) {
                SkinWindow_Fire(window, "Activate", NULL);
                window->Active = 1;
            }
            break;
        case NW_WM_DESTROY:
            window->HiddenInNotificationArea = 0;
            // The icon must be removed while the handle is still set, because
            // SkinWindow_SetNotificationArea returns without doing anything once it is NULL.
            SkinWindow_SetNotificationArea(window, 0);
            window->Handle = NULL;  // gone once this message returns
            SkinWindow_Close(window);
            return 1;
        case NW_WM_CLOSE:
            return SkinWindow_OnClose(window, handle, message, wParam, lParam);
        case NW_WM_TIMER:
            if (wParam == SKINWINDOW_CLOSETIMER) {
                // The close is tried again through the message queue, so SkinWindow_OnClose counts
                // the remaining objects afresh.
                backend->Post(handle, NW_WM_CLOSE, 0, 0);
                return 0;
            }
            break;
        case NW_WM_SETCURSOR: {
            // Hit-test codes can be negative, hence the signed cast. While the pointer stays in
            // the client area, returning 1 keeps the cursor last set; the default procedure could
            // put the window class's cursor back.
            int32_t hit = (int32_t)(int16_t)NW_LOWORD(lParam);
            if (hit == window->LastHitTest && hit == NW_HTCLIENT && !window->SettingCursor)
                return 1;
            window->LastHitTest = hit;
            break;
        }
        case NW_WM_GETMINMAXINFO: {
            NativeMinMaxInfo *info = (NativeMinMaxInfo *)lParam;
            int32_t frameWidth = 0, frameHeight = 0;
            SkinWindow_GetFrameSize(window, &frameWidth, &frameHeight, NULL);
            if (info != NULL) {
                // The tracking size is an outer size, so the frame is added to the minimum content
                // size.
                info->MinTrackSize.X = window->MinWidth + frameWidth;
                info->MinTrackSize.Y = window->MinHeight + frameHeight;
            }
            return 0;
        }
        case NW_WM_WINDOWPOSCHANGING:
            if (lParam != 0)
                SkinWindow_OnPosChanging(window, (NativeWindowPos *)lParam);
            break;
        case NW_WM_KEYDOWN:
        case NW_WM_KEYUP:
        case NW_WM_CHAR:
            SkinWindow_OnKey(window, message, wParam, lParam);
            break;
        case NW_WM_COMMAND: {
            char info[32];
            // Only the low 16 bits carry the item's id, so menu ids have to lie within 0 to 65535
            // to come back unchanged.
            String_Print(info, sizeof(info), "{\"id\":%d}", (int)NW_LOWORD(wParam));
            SkinWindow_Fire(window, "ContextMenuSelect", info);
            break;
        }
        case NW_WM_SYSCOMMAND:
            return SkinWindow_OnSysCommand(window, handle, message, wParam, lParam);
        case NW_WM_MOUSEMOVE:
            SkinWindow_OnMouseMove(window, handle, wParam, lParam);
            break;
        case NW_WM_LBUTTONDOWN:
        case NW_WM_RBUTTONDOWN:
        case NW_WM_MBUTTONDOWN:
            SkinWindow_SimulateMouseDown(window, NW_GET_X_LPARAM(lParam), NW_GET_Y_LPARAM(lParam),
                                         SkinWindow_MouseModifiers(wParam));
            if (message == NW_WM_LBUTTONDOWN)
                backend->SetFocus(handle);
            break;
        case NW_WM_LBUTTONUP:
        case NW_WM_RBUTTONUP:
        case NW_WM_MBUTTONUP: {
            // In a release message the button flags no longer include the released button, so it
            // is worked out from the message itself.
            uint32_t button = message == NW_WM_LBUTTONUP   ? WEBBROWSER_MODIFIER_LEFTBUTTON
                              : message == NW_WM_MBUTTONUP ? WEBBROWSER_MODIFIER_MIDDLEBUTTON
                                                           : WEBBROWSER_MODIFIER_RIGHTBUTTON;
            if (message == NW_WM_LBUTTONUP)
                SkinWindow_CaptureLost(window);
            SkinWindow_SimulateMouseUp(window, NW_GET_X_LPARAM(lParam), NW_GET_Y_LPARAM(lParam),
                                       button);
            // A left release has already ended its drag through SkinWindow_CaptureLost; this call
            // covers the other two buttons.
            SkinWindow_EndDrag(window);
            break;
        }
        case NW_WM_MOUSEWHEEL: {
            // Unlike the button messages, the wheel message carries screen coordinates, so they
            // are converted before use.
            NativePoint point = {NW_GET_X_LPARAM(lParam), NW_GET_Y_LPARAM(lParam)};
            backend->ScreenToClient(handle, &point);
            SkinWindow_SimulateMouseWheel(window, point.X, point.Y,
                                          NW_GET_WHEEL_DELTA_WPARAM(wParam));
            break;
        }
        case NW_WM_CANCELMODE:
        case NW_WM_CAPTURECHANGED:
        case NW_WM_MOUSELEAVE: {
            // A capture change with the cursor still inside the window must not end a drag, since
            // taking the capture at its start can cause such messages.
            int outside = SkinWindow_CursorOutside(window);
            if (outside)
                SkinWindow_CaptureLost(window);
            if (window->MouseTracking) {
                window->MouseTracking = 0;
                // A leave message can also mean that the pointer has gone onto another window
                // lying within this one, so it is reported only when the cursor is really outside.
                if (outside && message == NW_WM_MOUSELEAVE) {
                    SkinWindow_SimulateMouseMove(window, -1, -1, WEBBROWSER_MODIFIER_LEFTBUTTON, 1);
                    // Forgetting the last position makes the next move count as new, even when the
                    // pointer returns at the same point.
                    window->HaveLastMouse = 0;
                    SkinWindow_Fire(window, "MouseLeave", NULL);
                }
            }
            break;
        }
        case NW_WM_POWERBROADCAST:
            if (wParam == NW_PBT_APMSUSPEND)
                SkinWindow_Fire(window, "Sleep", NULL);
            else if (wParam == NW_PBT_APMRESUMEAUTOMATIC)
                SkinWindow_Fire(window, "Wake", NULL);
            break;
        case NW_WM_DPICHANGED:
            SkinWindow_OnDpiChanged(window, handle, wParam, lParam);
            return 0;
        case SKINWINDOW_WM_TRAYICON:
            // wParam is the icon's identifier and lParam the mouse message that occurred on it.
            if (wParam == SKINWINDOW_TRAYICONID && window->State == SKINWINDOW_STATE_RUNNING) {
                if ((uint32_t)lParam == NW_WM_LBUTTONDBLCLK) {
                    // Sent as a system command so that the permission check, the "Restore" event
                    // and the hidden flag are all handled in SkinWindow_OnSysCommand.
                    backend->Send(handle, NW_WM_SYSCOMMAND, NW_SC_RESTORE, 0);
                } else if ((uint32_t)lParam == NW_WM_RBUTTONDOWN && window->ContextMenu != NULL) {
                    NativePoint point;
                    backend->GetCursorPos(&point);
                    backend->TrackMenu(handle, window->ContextMenu, point.X, point.Y);
                }
            }
            return 0;
        case SKINWINDOW_WM_GETHIDDEN:
            return window->HiddenInNotificationArea;
        case SKINWINDOW_WM_GETTAG:
            return (intptr_t)SkinWindow_GetTag();
        case SKINWINDOW_WM_FRAMENOTIFY:
            window->FrameNotification = 1;
            return 0;
        case SKINWINDOW_WM_PRESENT:
            SkinWindow_Present(window, 0);
            return 0;
        default:
            break;
    }
    return backend->DefProc(handle, message, wParam, lParam);
}
