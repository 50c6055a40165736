// skinwindowscript.cpp - the script class "ORB.SkinWindow": the page's own
// skin window, driven through the window operations. The class factory
// hands out the window the page lives in (the creation context) with a new
// reference; the events come from the window itself ("SkinWindow").
#include <string.h>

#include "app/skinwindow-private.h"
#include "app/skinwindow.h"
#include "app/skinwindowdialogs.h"
#include "app/skinwindowscript.h"
#include "core/core.h"
#include "core/text.h"
#include "docs/image.h"
#include "runtime/apigen.h"
#include "runtime/config.h"
#include "runtime/interopclass.h"
#include "runtime/notification.h"

// Turns a page's script calls on its skin window into calls on the window's C operations. A
// constant table ties each script name to a handler, an answer type and the argument types;
// SkinWindowScript_Invoke gives that table to the dispatcher, and the chosen handler reads its
// arguments by position, calls the window and leaves the outcome in the answer. An instance is no
// object of its own but the window itself: creating one adds a reference, releasing it gives that
// reference back, and the calls in between rely on it. Nothing here keeps changing state, so
// whatever a call alters lives in the window or its dialog service.
#define SKINWINDOWSCRIPT_LABEL "SkinWindow"
// Upper limit in bytes for a text that getConfig hands back; it applies together with
// APIGEN_TEXTSIZE, and the smaller of the two wins.
#define SKINWINDOWSCRIPT_CONFIGSIZE 8192

// Gives each handler the one signature the method table expects. The name is used only next to ##,
// so the preprocessor does not expand it first: MessageBox and SendMessage stay intact even where
// a platform header defines macros of those names. The return value says only that the handler
// ran, which is why the handlers return 1 even when the window refuses the operation; the refusal
// travels in the answer.
#define SKINWINDOWSCRIPT_OPERATION(name)                                                \
    static int32_t SkinWindowScript_##name(void *context, const ApiGenValue *arguments, \
                                           ApiGenValue *answer)
// Works only inside a handler, since it names the handler's "context" parameter. The cast itself
// checks nothing; it relies on SkinWindowScript_Invoke having tested the window's magic before it
// dispatches.
#define SKINWINDOWSCRIPT_WINDOW ((SkinWindow *)context)

// Getters ------------------------------------------------------------------------------

SKINWINDOWSCRIPT_OPERATION(GetX) {
    (void)arguments;
    // The window writes straight into the answer through the pointer, and the call's own result is
    // not looked at. The field used has to fit the answer type in the table: Int32 here, because
    // "getX" is declared as a number.
    SkinWindow_GetX(SKINWINDOWSCRIPT_WINDOW, &answer->Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetY) {
    (void)arguments;
    SkinWindow_GetY(SKINWINDOWSCRIPT_WINDOW, &answer->Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetWidth) {
    (void)arguments;
    SkinWindow_GetWidth(SKINWINDOWSCRIPT_WINDOW, &answer->Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetHeight) {
    (void)arguments;
    SkinWindow_GetHeight(SKINWINDOWSCRIPT_WINDOW, &answer->Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetMinWidth) {
    (void)arguments;
    // One window call serves both minimum sizes. NULL stands for the half that is not asked for:
    // the height here, the width in GetMinHeight.
    SkinWindow_GetMinSize(SKINWINDOWSCRIPT_WINDOW, &answer->Int32, NULL);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetMinHeight) {
    (void)arguments;
    SkinWindow_GetMinSize(SKINWINDOWSCRIPT_WINDOW, NULL, &answer->Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetUseNotificationArea) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetNotificationArea(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetUseNotificationArea) {
    // The answer is what the window's setter returns, not a copy of the argument. A page that
    // wants the resulting state asks getUseNotificationArea.
    answer->Boolean = SkinWindow_SetNotificationArea(SKINWINDOWSCRIPT_WINDOW, arguments[0].Boolean);
    return 1;
}

// Permissions ----------------------------------------------------------------------------

SKINWINDOWSCRIPT_OPERATION(GetMinimizeToNotificationArea) {
    (void)arguments;
    // The permission getters from here to GetCanRestore differ only in the constant they pass. A
    // new permission needs a constant of its own, a getter, a setter and two table rows.
    answer->Boolean =
        SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_MINIMIZETONOTIFICATIONAREA);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetMinimizeToNotificationArea) {
    // The setter has to name the same constant as its getter, or the page would change one
    // permission and read back another. The new value is the single Boolean argument its table row
    // declares.
    answer->Boolean = SkinWindow_SetPermission(
        SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_MINIMIZETONOTIFICATIONAREA, arguments[0].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetCanActivate) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANACTIVATE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetCanActivate) {
    answer->Boolean = SkinWindow_SetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANACTIVATE,
                                               arguments[0].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetCanClose) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANCLOSE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetCanClose) {
    answer->Boolean = SkinWindow_SetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANCLOSE,
                                               arguments[0].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetCanMove) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANMOVE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetCanMove) {
    answer->Boolean =
        SkinWindow_SetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANMOVE, arguments[0].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetCanShow) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANSHOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetCanShow) {
    answer->Boolean =
        SkinWindow_SetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANSHOW, arguments[0].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetCanHide) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANHIDE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetCanHide) {
    answer->Boolean =
        SkinWindow_SetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANHIDE, arguments[0].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetCanMinimize) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANMINIMIZE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetCanMinimize) {
    answer->Boolean = SkinWindow_SetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANMINIMIZE,
                                               arguments[0].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetCanRestore) {
    (void)arguments;
    answer->Boolean = SkinWindow_GetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANRESTORE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetCanRestore) {
    answer->Boolean = SkinWindow_SetPermission(SKINWINDOWSCRIPT_WINDOW, SKINWINDOW_CANRESTORE,
                                               arguments[0].Boolean);
    return 1;
}

// Frame, title, place and size ---------------------------------------------------------------

SKINWINDOWSCRIPT_OPERATION(GetWindowFrame) {
    (void)arguments;
    // A text answer is written in place, so answer->Text must already lead to writable storage of
    // APIGEN_TEXTSIZE bytes; the cast removes the const that suits text arguments, which are only
    // read. Passing the size lets the window keep within that storage.
    SkinWindow_GetFrame(SKINWINDOWSCRIPT_WINDOW, (char *)answer->Text, APIGEN_TEXTSIZE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetWindowFrame) {
    // Reading a text and setting it have different answer types: getWindowFrame answers with text,
    // while this answers with a Boolean outcome. The same holds for the title pair below.
    answer->Boolean = SkinWindow_SetFrame(SKINWINDOWSCRIPT_WINDOW, arguments[0].Text);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(GetTitle) {
    (void)arguments;
    SkinWindow_GetTitle(SKINWINDOWSCRIPT_WINDOW, (char *)answer->Text, APIGEN_TEXTSIZE);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetTitle) {
    answer->Boolean = SkinWindow_SetTitle(SKINWINDOWSCRIPT_WINDOW, arguments[0].Text);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(IsVisible) {
    (void)arguments;
    // Unlike the permission getters, this answers with a number, since its table row declares an
    // Int32. The conditional turns whatever nonzero value the window reports into exactly 1.
    answer->Int32 = SkinWindow_IsVisible(SKINWINDOWSCRIPT_WINDOW) ? 1 : 0;
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetOrigin) {
    // Positions in the arguments follow the table row, {"x", "y"} here and {"width", "height"} for
    // the two size setters. Reordering a row without its handler would swap the values without a
    // compile error, because both are Int32.
    answer->Boolean =
        SkinWindow_SetOrigin(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32, arguments[1].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetSize) {
    answer->Boolean =
        SkinWindow_SetSize(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32, arguments[1].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetMinSize) {
    answer->Boolean =
        SkinWindow_SetMinSize(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32, arguments[1].Int32);
    return 1;
}

// Taskbar and icons ------------------------------------------------------------------------------

SKINWINDOWSCRIPT_OPERATION(SetTaskbarProgress) {
    answer->Boolean = SkinWindow_SetTaskbarProgress(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetTaskbarOverlay) {
    // The four numbers are x, y, width and height, in the order of the table row. The small, big
    // and notification area icon setters below take the same rectangle, so the four handlers and
    // their rows should stay alike.
    answer->Boolean =
        SkinWindow_SetTaskbarOverlay(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                     arguments[1].Int32, arguments[2].Int32, arguments[3].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetSmallIcon) {
    answer->Boolean =
        SkinWindow_SetSmallIcon(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32, arguments[1].Int32,
                                arguments[2].Int32, arguments[3].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetBigIcon) {
    answer->Boolean =
        SkinWindow_SetBigIcon(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32, arguments[1].Int32,
                              arguments[2].Int32, arguments[3].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetNotificationAreaIcon) {
    answer->Boolean = SkinWindow_SetNotificationAreaIcon(SKINWINDOWSCRIPT_WINDOW,
                                                         arguments[0].Int32, arguments[1].Int32,
                                                         arguments[2].Int32, arguments[3].Int32);
    return 1;
}

// Dialogs ------------------------------------------------------------------------------------

SKINWINDOWSCRIPT_OPERATION(BrowseForFolder) {
    SkinWindow *window = SKINWINDOWSCRIPT_WINDOW;
    // The test for NULL comes first and ends the expression, so a window without a dialog service
    // answers false and the service is not called. True means the request was accepted, not that
    // the user chose a folder; the choice arrives as a separate event.
    answer->Boolean =
        window->Dialogs != NULL &&
        SkinWindowDialogs_BrowseForFolder(window->Dialogs, arguments[0].Text, arguments[1].Text);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(BrowseForFile) {
    SkinWindow *window = SKINWINDOWSCRIPT_WINDOW;
    // Five texts of the same type are passed by position: prompt, type description, type
    // extension, start path, start file. The compiler cannot notice two of them being exchanged,
    // so check the order against both the table row and the service's declaration.
    answer->Boolean =
        window->Dialogs != NULL &&
        SkinWindowDialogs_BrowseForFile(window->Dialogs, arguments[0].Text, arguments[1].Text,
                                        arguments[2].Text, arguments[3].Text, arguments[4].Text);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(MessageBox) {
    SkinWindow *window = SKINWINDOWSCRIPT_WINDOW;
    // The type is a sum of the service's button bits. For example 1 + 2 = 3 asks for OK and
    // Cancel, 4 + 8 = 12 for Yes and No, and 14 adds Cancel to those two. The pressed button is
    // not in this answer; it comes with the response event.
    answer->Boolean = window->Dialogs != NULL &&
                      SkinWindowDialogs_MessageBox(window->Dialogs, arguments[0].Text,
                                                   arguments[1].Text, arguments[2].Int32);
    return 1;
}

// Cursor, messages, drags, window operations ---------------------------------------------------

SKINWINDOWSCRIPT_OPERATION(SetCursor) {
    answer->Boolean = SkinWindow_SetCursor(SKINWINDOWSCRIPT_WINDOW, arguments[0].Text);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SendMessage) {
    SkinWindow *window = SKINWINDOWSCRIPT_WINDOW;
    // Fires the event under the window's own instance id, the same id SkinWindowScript_Create
    // gives the script instance, so the sender can be matched to the page's object. The page's
    // text is an argument and not part of the format, so a percent sign in it is not taken for a
    // conversion.
    answer->Boolean =
        NotificationCenter_FireWithJSON("SkinWindow", "Message", window->Class.InstanceId,
                                        "{\"message\":\"%js\"}", arguments[0].Text);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(BeginMove) {
    (void)arguments;
    answer->Boolean = SkinWindow_BeginMove(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(BeginSize) {
    (void)arguments;
    answer->Boolean = SkinWindow_BeginSize(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Center) {
    (void)arguments;
    answer->Boolean = SkinWindow_Center(SKINWINDOWSCRIPT_WINDOW, 0);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Show) {
    (void)arguments;
    answer->Boolean = SkinWindow_Show(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Hide) {
    (void)arguments;
    answer->Boolean = SkinWindow_Hide(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Minimize) {
    (void)arguments;
    answer->Boolean = SkinWindow_Minimize(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Restore) {
    (void)arguments;
    answer->Boolean = SkinWindow_Restore(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Close) {
    (void)arguments;
    // Goes through the window's close request. The script instance still holds the reference taken
    // in SkinWindowScript_Create, so the window object outlasts this call and its answer.
    answer->Boolean = SkinWindow_RequestClose(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Loaded) {
    (void)arguments;
    answer->Boolean = SkinWindow_MarkLoaded(SKINWINDOWSCRIPT_WINDOW);
    return 1;
}

// The window option or configuration value; the default when there is none.
SKINWINDOWSCRIPT_OPERATION(GetConfig) {
    SkinWindow *window = SKINWINDOWSCRIPT_WINDOW;
    char *text = (char *)answer->Text;
    // Takes the smaller of the answer's storage and the configuration limit. With a text size of
    // 4096 the result would be 4096; with 65536 it would be 8192. Both the lookup and the default
    // below use this size, so neither can be given more room than the answer has.
    int32_t size = APIGEN_TEXTSIZE < SKINWINDOWSCRIPT_CONFIGSIZE ? APIGEN_TEXTSIZE
                                                                 : SKINWINDOWSCRIPT_CONFIGSIZE;
    // The lookup is skipped when the window has no configuration. In that case, or when the key
    // yields nothing, the page's second argument is copied over whatever the buffer holds.
    if (window->Config == NULL || !Config_GetString(window->Config, arguments[0].Text, text, size))
        String_Copy(text, arguments[1].Text, size);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetContextMenu) {
    answer->Boolean = SkinWindow_SetContextMenu(SKINWINDOWSCRIPT_WINDOW, arguments[0].Text);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SetContextMenuSelect) {
    // Script numbers are signed while menu ids are unsigned, so the cast keeps the bits: 7 stays
    // 7, and -1 becomes 4294967295. The second argument is the check state to set.
    answer->Boolean = SkinWindow_SetContextMenuCheck(
        SKINWINDOWSCRIPT_WINDOW, (uint32_t)arguments[0].Int32, arguments[1].Boolean);
    return 1;
}

// BMP only for a ".bmp" name (ASCII case ignored); every other name gets PNG.
SKINWINDOWSCRIPT_OPERATION(SaveImage) {
    SkinWindow *window = SKINWINDOWSCRIPT_WINDOW;
    const char *filename = arguments[0].Text;
    ImageBitmap bitmap;
    const uint8_t *pixels = NULL;
    // Pixels, width and height come from the same call and so describe the same paint buffer. The
    // pixels are borrowed: they are used within this call and not freed here. Without a buffer no
    // file is written.
    if (!SkinWindow_GetPaintBuffer(window, &pixels, &bitmap.Width, &bitmap.Height)) {
        Debug_Printf("Unable to generate image from web browser (%s)\n", filename);
        return 1;
    }
    // Rows are taken as four bytes per pixel with no padding between them: a width of 300 gives a
    // stride of 1200 bytes. If the paint buffer's layout ever changes, this has to change with it,
    // or the saved rows would be skewed.
    bitmap.Stride = bitmap.Width * 4;
    bitmap.Bits = pixels;
    // The last dot is the one that counts, so "shot.bmp.png" yields ".png" and is saved as PNG.
    const char *dot = strrchr(filename, '.');
    const char *slash = strrchr(filename, '/');
    // A name without a dot fails the first test and becomes PNG. A dot ahead of the last slash
    // belongs to a directory, as in "v1.2/shot", and does not count as an extension.
    // "out/shot.BMP" passes all three tests and becomes BMP.
    int bmp = dot != NULL && (slash == NULL || dot > slash) && String_EqualsNoCase(dot, ".bmp");
    answer->Boolean =
        Image_SaveBitmapToFile(filename, bmp ? IMAGE_MIME_BMP : IMAGE_MIME_PNG, &bitmap);
    return 1;
}

// Simulated input ---------------------------------------------------------------------------------

SKINWINDOWSCRIPT_OPERATION(SimulateKeyDown) {
    // The character is cut to 16 bits: 65 stays 65, and 65601 (65536 + 65) also becomes 65. The
    // modifier only changes from signed to unsigned and keeps its bits. Key up and character
    // events below convert their arguments in the same way.
    answer->Boolean = SkinWindow_SimulateKeyDown(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                                 (uint16_t)arguments[1].Int32, arguments[2].Int32,
                                                 (uint32_t)arguments[3].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateKeyUp) {
    answer->Boolean = SkinWindow_SimulateKeyUp(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                               (uint16_t)arguments[1].Int32, arguments[2].Int32,
                                               (uint32_t)arguments[3].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateCharacter) {
    answer->Boolean = SkinWindow_SimulateCharacter(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                                   (uint16_t)arguments[1].Int32, arguments[2].Int32,
                                                   (uint32_t)arguments[3].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateMouseMove) {
    // Only the move carries the extra Boolean, declared as "leave" in the table; the button events
    // have three arguments.
    answer->Boolean = SkinWindow_SimulateMouseMove(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                                   arguments[1].Int32, (uint32_t)arguments[2].Int32,
                                                   arguments[3].Boolean);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateMouseDown) {
    answer->Boolean =
        SkinWindow_SimulateMouseDown(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                     arguments[1].Int32, (uint32_t)arguments[2].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateMouseUp) {
    answer->Boolean = SkinWindow_SimulateMouseUp(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                                 arguments[1].Int32, (uint32_t)arguments[2].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateMouseWheel) {
    // The delta stays signed, so the page can pass either direction; there is no modifier argument
    // here.
    answer->Boolean = SkinWindow_SimulateMouseWheel(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                                    arguments[1].Int32, arguments[2].Int32);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateUndo) {
    (void)arguments;
    // The edit commands share one window call and are told apart by number: 0 undo, 1 redo, 2 cut,
    // 3 copy, 4 paste, 5 delete, 6 select all. The numbers must agree with what
    // SkinWindow_SimulateEdit expects, and nothing here checks that.
    answer->Boolean = SkinWindow_SimulateEdit(SKINWINDOWSCRIPT_WINDOW, 0);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateRedo) {
    (void)arguments;
    answer->Boolean = SkinWindow_SimulateEdit(SKINWINDOWSCRIPT_WINDOW, 1);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateCut) {
    (void)arguments;
    answer->Boolean = SkinWindow_SimulateEdit(SKINWINDOWSCRIPT_WINDOW, 2);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateCopy) {
    (void)arguments;
    answer->Boolean = SkinWindow_SimulateEdit(SKINWINDOWSCRIPT_WINDOW, 3);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulatePaste) {
    (void)arguments;
    answer->Boolean = SkinWindow_SimulateEdit(SKINWINDOWSCRIPT_WINDOW, 4);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateDelete) {
    (void)arguments;
    answer->Boolean = SkinWindow_SimulateEdit(SKINWINDOWSCRIPT_WINDOW, 5);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(SimulateSelectAll) {
    (void)arguments;
    answer->Boolean = SkinWindow_SimulateEdit(SKINWINDOWSCRIPT_WINDOW, 6);
    return 1;
}

SKINWINDOWSCRIPT_OPERATION(Notify) {
    // The number comes first, then the caption, then the message, as in the table row; exchanging
    // the two texts would still compile.
    answer->Boolean = SkinWindow_ShowBalloon(SKINWINDOWSCRIPT_WINDOW, arguments[0].Int32,
                                             arguments[1].Text, arguments[2].Text);
    return 1;
}

// The table
// ------------------------------------------------------------------------------------------

#define B APIGEN_BOOLEAN
#define I APIGEN_INT32
#define T APIGEN_TEXT
static const ApiGenMethod SkinWindowScriptMethods[] = {
    {"getX", I, SkinWindowScript_GetX, {}},
    {"getY", I, SkinWindowScript_GetY, {}},
    {"getWidth", I, SkinWindowScript_GetWidth, {}},
    {"getHeight", I, SkinWindowScript_GetHeight, {}},
    {"getMinWidth", I, SkinWindowScript_GetMinWidth, {}},
    {"getMinHeight", I, SkinWindowScript_GetMinHeight, {}},
    {"getUseNotificationArea", B, SkinWindowScript_GetUseNotificationArea, {}},
    {"setUseNotificationArea",
     B,
     SkinWindowScript_SetUseNotificationArea,
     {{"useNotificationArea", B}}},

    {"getMinimizeToNotificationArea", B, SkinWindowScript_GetMinimizeToNotificationArea, {}},
    {"setMinimizeToNotificationArea",
     B,
     SkinWindowScript_SetMinimizeToNotificationArea,
     {{"minimizeToNotificationArea", B}}},
    {"getCanActivate", B, SkinWindowScript_GetCanActivate, {}},
    {"setCanActivate", B, SkinWindowScript_SetCanActivate, {{"canActivate", B}}},
    {"getCanClose", B, SkinWindowScript_GetCanClose, {}},
    {"setCanClose", B, SkinWindowScript_SetCanClose, {{"canClose", B}}},
    {"getCanMove", B, SkinWindowScript_GetCanMove, {}},
    {"setCanMove", B, SkinWindowScript_SetCanMove, {{"canMove", B}}},
    {"getCanShow", B, SkinWindowScript_GetCanShow, {}},
    {"setCanShow", B, SkinWindowScript_SetCanShow, {{"canShow", B}}},
    {"getCanHide", B, SkinWindowScript_GetCanHide, {}},
    {"setCanHide", B, SkinWindowScript_SetCanHide, {{"canHide", B}}},
    {"getCanMinimize", B, SkinWindowScript_GetCanMinimize, {}},
    {"setCanMinimize", B, SkinWindowScript_SetCanMinimize, {{"canMinimize", B}}},
    {"getCanRestore", B, SkinWindowScript_GetCanRestore, {}},
    {"setCanRestore", B, SkinWindowScript_SetCanRestore, {{"canRestore", B}}},
    {"getWindowFrame", T, SkinWindowScript_GetWindowFrame, {}},
    {"setWindowFrame", B, SkinWindowScript_SetWindowFrame, {{"windowFrame", T}}},
    {"getTitle", T, SkinWindowScript_GetTitle, {}},
    {"setTitle", B, SkinWindowScript_SetTitle, {{"title", T}}},
    {"isVisible", I, SkinWindowScript_IsVisible, {}},
    {"setOrigin", B, SkinWindowScript_SetOrigin, {{"x", I}, {"y", I}}},
    {"setSize", B, SkinWindowScript_SetSize, {{"width", I}, {"height", I}}},
    {"setMinSize", B, SkinWindowScript_SetMinSize, {{"width", I}, {"height", I}}},
    {"setTaskbarProgress", B, SkinWindowScript_SetTaskbarProgress, {{"value", I}}},
    {"setTaskbarOverlay",
     B,
     SkinWindowScript_SetTaskbarOverlay,
     {{"x", I}, {"y", I}, {"width", I}, {"height", I}}},
    {"setSmallIcon",
     B,
     SkinWindowScript_SetSmallIcon,
     {{"x", I}, {"y", I}, {"width", I}, {"height", I}}},
    {"setBigIcon",
     B,
     SkinWindowScript_SetBigIcon,
     {{"x", I}, {"y", I}, {"width", I}, {"height", I}}},
    {"setNotificationAreaIcon",
     B,
     SkinWindowScript_SetNotificationAreaIcon,
     {{"x", I}, {"y", I}, {"width", I}, {"height", I}}},
    {"browseForFolder", B, SkinWindowScript_BrowseForFolder, {{"text", T}, {"startPath", T}}},
    {"browseForFile",
     B,
     SkinWindowScript_BrowseForFile,
     {{"text", T}, {"fileTypeDesc", T}, {"fileTypeExt", T}, {"startPath", T}, {"startFile", T}}},
    {"messageBox", B, SkinWindowScript_MessageBox, {{"text", T}, {"caption", T}, {"type", I}}},
    {"setCursor", B, SkinWindowScript_SetCursor, {{"cursor", T}}},
    {"sendMessage", B, SkinWindowScript_SendMessage, {{"message", T}}},
    {"beginMove", B, SkinWindowScript_BeginMove, {}},
    {"beginSize", B, SkinWindowScript_BeginSize, {}},
    {"center", B, SkinWindowScript_Center, {}},
    {"show", B, SkinWindowScript_Show, {}},
    {"hide", B, SkinWindowScript_Hide, {}},
    {"minimize", B, SkinWindowScript_Minimize, {}},
    {"restore", B, SkinWindowScript_Restore, {}},
    {"close", B, SkinWindowScript_Close, {}},
    {"loaded", B, SkinWindowScript_Loaded, {}},
    {"getConfig", T, SkinWindowScript_GetConfig, {{"key", T}, {"defaultValue", T}}},
    {"setContextMenu", B, SkinWindowScript_SetContextMenu, {{"menu", T}}},
    {"setContextMenuSelect", B, SkinWindowScript_SetContextMenuSelect, {{"id", I}, {"select", B}}},
    {"saveImage", B, SkinWindowScript_SaveImage, {{"filename", T}}},
    {"simulateKeyDown",
     B,
     SkinWindowScript_SimulateKeyDown,
     {{"virtualKey", I}, {"character", I}, {"extended", I}, {"modifier", I}}},
    {"simulateKeyUp",
     B,
     SkinWindowScript_SimulateKeyUp,
     {{"virtualKey", I}, {"character", I}, {"extended", I}, {"modifier", I}}},
    {"simulateCharacter",
     B,
     SkinWindowScript_SimulateCharacter,
     {{"virtualKey", I}, {"character", I}, {"extended", I}, {"modifier", I}}},
    {"simulateMouseMove",
     B,
     SkinWindowScript_SimulateMouseMove,
     {{"x", I}, {"y", I}, {"modifiers", I}, {"leave", B}}},
    {"simulateMouseDown",
     B,
     SkinWindowScript_SimulateMouseDown,
     {{"x", I}, {"y", I}, {"modifiers", I}}},
    {"simulateMouseUp",
     B,
     SkinWindowScript_SimulateMouseUp,
     {{"x", I}, {"y", I}, {"modifiers", I}}},
    {"simulateMouseWheel",
     B,
     SkinWindowScript_SimulateMouseWheel,
     {{"x", I}, {"y", I}, {"delta", I}}},
    {"simulateUndo", B, SkinWindowScript_SimulateUndo, {}},
    {"simulateRedo", B, SkinWindowScript_SimulateRedo, {}},
    {"simulateCut", B, SkinWindowScript_SimulateCut, {}},
    {"simulateCopy", B, SkinWindowScript_SimulateCopy, {}},
    {"simulatePaste", B, SkinWindowScript_SimulatePaste, {}},
    {"simulateDelete", B, SkinWindowScript_SimulateDelete, {}},
    {"simulateSelectAll", B, SkinWindowScript_SimulateSelectAll, {}},
    {"notify", B, SkinWindowScript_Notify, {{"type", I}, {"caption", T}, {"message", T}}},
};
#undef B
#undef I
#undef T

// Entry point for a method call on an instance. The window is the pointer SkinWindowScript_Create
// stored as the user context; the binding describes the call and the result receives the answer.
int32_t SkinWindowScript_Invoke(void *window, Dictionary *binding, Dictionary *result) {
    SkinWindow *skinWindow = (SkinWindow *)window;
    // The handle arrives untyped, so its magic is checked before any handler casts it to a window
    // and reads its fields.
    CLASS_CHECK(skinWindow, SKINWINDOW_MAGIC);
    // The row count is computed from the array, so a new method needs only its handler and its
    // row. The window is passed along as the context that every handler receives.
    return ApiGen_Dispatch(
        SKINWINDOWSCRIPT_LABEL, SkinWindowScriptMethods,
        (int32_t)(sizeof(SkinWindowScriptMethods) / sizeof(SkinWindowScriptMethods[0])), window,
        binding, result);
}

// The class
// --------------------------------------------------------------------------------------------

// The page's own window, handed in as the creation context: no window, no
// instance. The instance's id is the window's.
static int32_t SkinWindowScript_Create(const char *className, char *instanceId,
                                       int32_t instanceIdSize, void *creationContext,
                                       InteropPostCallback postCallback, void **userContext) {
    (void)className, (void)postCallback;
    SkinWindow *window = (SkinWindow *)creationContext;
    // A missing or foreign context is refused with 0 before any reference is taken, so a failed
    // creation leaves nothing to release.
    if (window == NULL || window->Class.Magic != SKINWINDOW_MAGIC)
        return 0;
    *userContext = Class_Retain(window);
    // Script code thus sees the window's own id rather than a fresh one, and events fired under
    // that id can be recognised as coming from this object.
    Class_CopyInstanceId(window, instanceId, instanceIdSize);
    return 1;
}

// Gives back the one reference that creation took. It receives the address of the stored pointer,
// not the window itself, so both levels are tested, and an empty handle answers 0 without touching
// a reference count.
static int32_t SkinWindowScript_Release(void *userContextHandle) {
    SkinWindow **handle = (SkinWindow **)userContextHandle;
    if (handle == NULL || *handle == NULL)
        return 0;
    // Drops only the script's reference; the window lives on while others hold theirs. Calling
    // this without a matching creation would take a reference that belongs to someone else.
    Class_Release(handle);
    return 1;
}

// The order of the entries is fixed by InteropClass. The object is static, so its address stays
// valid for as long as the class is registered.
static const InteropClass SkinWindowScriptClass = {
    "ORB.SkinWindow",
    INTEROP_CLASSLIBRARY_HOST,
    SkinWindowScript_Create,   // Create: the page's own window, one more reference
    SkinWindowScript_Invoke,   // Invoke
    SkinWindowScript_Release,  // Release: that reference
    NULL,                      // Process: the skin application steps its windows
};

// Must succeed before a page can create the class by name; the registry's result is handed on
// unchanged for the caller to check.
int SkinWindowScript_Register(void) {
    return Interop_RegisterClass(&SkinWindowScriptClass);
}

// Passes the same address as the registration, so both calls refer to one class entry.
int SkinWindowScript_Unregister(void) {
    return Interop_UnregisterClass(&SkinWindowScriptClass);
}
