// menu-x11.cpp - popup menus of the X11 desktop: override-redirect windows
// drawn with the server's "fixed" font, one per open level, the pointer and
// keyboard grabbed while the menu is open. A release on an item chooses it
// (not the release of the click that opened the menu, before the pointer
// moved); a press outside or Escape closes without a choice. The menu is
// copied when it opens, so its owner may replace it meanwhile.
#include <X11/keysym.h>
#include <string.h>

#include "core/core.h"
#include "core/text.h"
#include "linux/x11-linux.h"

// Shows nested popup menus on X11 and reports the chosen item through a callback. X11Menu_Open
// copies the caller's menu, shows level 0 and grabs the input; X11Menu_HandleEvent then takes the
// events, drawing on Expose, opening submenus on motion and closing on a choice, an outside press
// or Escape. The static Menu holds all the state, so one menu is open at a time. Drawing, sizing
// and hit testing each walk the items with the same heights and must stay in step.
#define MENU_LEVELS 8
// Size in bytes with the terminator, so longer labels are cut to 127 characters.
#define MENU_TEXT 128
#define MENU_PAD 4
#define MENU_CHECKWIDTH 16
#define MENU_ARROWWIDTH 16
#define MENU_SEPARATOR 7

typedef struct MenuCopy MenuCopy;

typedef struct MenuCopyItem {
    uint32_t Id;
    char Text[MENU_TEXT];  // Latin-1 for the core font; "" for a separator
    // Set when the source text is NULL; an item with an empty text is still an ordinary item.
    int Separator;
    int Checked;
    // Owned by this item and freed with the tree.
    MenuCopy *SubMenu;
} MenuCopyItem;

struct MenuCopy {
    MenuCopyItem *Items;
    int32_t Count;
};

// X and Y are root window coordinates, which lets hit tests compare them directly with the root
// position of an event. Menu points into the tree under Root and is not owned here.
typedef struct MenuLevel {
    Window Xid;
    MenuCopy *Menu;
    int32_t X, Y, Width, Height;
    int32_t Highlight;  // -1: none
} MenuLevel;

static struct {
    // NULL means that no menu is open.
    X11Display *Display;
    MenuCopy *Root;
    MenuLevel Levels[MENU_LEVELS];
    int32_t Open;  // levels shown
    XFontStruct *Font;
    unsigned long Background, Foreground, Selected;
    X11MenuChoice Choice;
    void *Context;
    int Armed;  // the pointer moved or pressed since the menu opened
} Menu;

// UTF-8 to Latin-1 for the core font; other characters become '?'.
static void Menu_ToLatin1(const char *text, char *out, int32_t capacity) {
    int32_t at = 0;
    const uint8_t *p = (const uint8_t *)(text != NULL ? text : "");
    while (*p && at < capacity - 1) {
        uint32_t c = *p++;
        if (c >= 0xC0) {
            // The lead byte tells how many bytes follow, and the mask keeps its payload bits. For
            // 0xC3 0xA9, more is 1 and c becomes 3, then (3 << 6) | 0x29 gives 0xE9. The loop
            // below stops at a byte that is no continuation, the terminator included, so a cut
            // sequence does not run past the end.
            int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            c &= 0x3Fu >> more;
            while (more-- > 0 && (*p & 0xC0) == 0x80) c = (c << 6) | (*p++ & 0x3Fu);
        } else if (c >= 0x80) {
            // A continuation byte without a lead byte.
            c = '?';
        }
        // Control characters below 0x20, such as tabs, also become '?'.
        out[at++] = (char)(c < 0x100 && c >= 0x20 ? c : '?');
    }
    out[at] = 0;
}

static MenuCopy *Menu_Copy(const NativeMenu *menu, int depth) {
    MenuCopy *copy = (MenuCopy *)MEMORY_ALLOC(sizeof(MenuCopy), MEMORY_HEAP);
    // An empty menu or one nested too deep yields a copy whose Count and Items are not set here,
    // so the code counts on MEMORY_ALLOC returning zeroed memory. The root has depth 0, so depths
    // 0 to 7 are copied with their items.
    if (menu == NULL || menu->Count < 1 || depth >= MENU_LEVELS)
        return copy;
    copy->Items =
        (MenuCopyItem *)MEMORY_ALLOC(menu->Count * (int64_t)sizeof(MenuCopyItem), MEMORY_HEAP);
    copy->Count = menu->Count;
    for (int32_t i = 0; i < menu->Count; i++) {
        const NativeMenuItem *item = &menu->Items[i];
        MenuCopyItem *to = &copy->Items[i];
        to->Id = item->Id;
        to->Separator = item->Text == NULL;
        to->Checked = item->Checked != 0;
        Menu_ToLatin1(item->Text, to->Text, MENU_TEXT);
        if (item->SubMenu != NULL)
            to->SubMenu = Menu_Copy(item->SubMenu, depth + 1);
    }
    return copy;
}

static void Menu_Free(MenuCopy *copy) {
    if (copy == NULL)
        return;
    for (int32_t i = 0; i < copy->Count; i++) Menu_Free(copy->Items[i].SubMenu);
    // The size is worked out again from Count, so Count must not change after the copy is made.
    if (copy->Items != NULL)
        MEMORY_FREE(copy->Items, copy->Count * (int64_t)sizeof(MenuCopyItem), MEMORY_HEAP);
    MEMORY_FREE(copy, sizeof(MenuCopy), MEMORY_HEAP);
}

static int32_t Menu_LineHeight(void) {
    // With an ascent of 11 and a descent of 2, a line is 11 + 2 + 8 = 21 pixels high.
    return Menu.Font->ascent + Menu.Font->descent + 2 * MENU_PAD;
}

static int32_t Menu_ItemHeight(const MenuCopyItem *item) {
    return item->Separator ? MENU_SEPARATOR : Menu_LineHeight();
}

// Repaints the whole window from the background up, so it serves both exposure and a changed
// highlight.
static void Menu_Draw(MenuLevel *level) {
    Display *dpy = Menu.Display->Connection;
    GC gc = XCreateGC(dpy, level->Xid, 0, NULL);
    XSetFont(dpy, gc, Menu.Font->fid);
    XSetForeground(dpy, gc, Menu.Background);
    XFillRectangle(dpy, level->Xid, gc, 0, 0, (unsigned)level->Width, (unsigned)level->Height);
    // Row 0 belongs to the border, so items begin at 1, as in Menu_HitTest.
    int32_t y = 1;
    for (int32_t i = 0; i < level->Menu->Count; i++) {
        const MenuCopyItem *item = &level->Menu->Items[i];
        int32_t height = Menu_ItemHeight(item);
        if (item->Separator) {
            XSetForeground(dpy, gc, Menu.Foreground);
            XDrawLine(dpy, level->Xid, gc, MENU_PAD, y + height / 2, level->Width - MENU_PAD,
                      y + height / 2);
        } else {
            if (i == level->Highlight) {
                XSetForeground(dpy, gc, Menu.Selected);
                XFillRectangle(dpy, level->Xid, gc, 1, y, (unsigned)(level->Width - 2),
                               (unsigned)height);
            }
            XSetForeground(dpy, gc, Menu.Foreground);
            int32_t baseline = y + MENU_PAD + Menu.Font->ascent;
            if (item->Checked)
                XDrawString(dpy, level->Xid, gc, MENU_PAD, baseline, "*", 1);
            XDrawString(dpy, level->Xid, gc, MENU_CHECKWIDTH, baseline, item->Text,
                        (int)strlen(item->Text));
            if (item->SubMenu != NULL)
                XDrawString(dpy, level->Xid, gc, level->Width - MENU_ARROWWIDTH + MENU_PAD,
                            baseline, ">", 1);
        }
        y += height;
    }
    // The frame is drawn after the items. XDrawRectangle covers one pixel more than the given
    // width and height, hence the - 1.
    XSetForeground(dpy, gc, Menu.Foreground);
    XDrawRectangle(dpy, level->Xid, gc, 0, 0, (unsigned)(level->Width - 1),
                   (unsigned)(level->Height - 1));
    XFreeGC(dpy, gc);
}

// Shows menu as level index at (x, y), kept on the screen.
static int Menu_ShowLevel(int32_t index, MenuCopy *menu, int32_t x, int32_t y) {
    X11Display *display = Menu.Display;
    Display *dpy = display->Connection;
    MenuLevel *level = &Menu.Levels[index];
    // The 2 is one pixel of border at the top and one at the bottom.
    int32_t width = 0, height = 2;
    for (int32_t i = 0; i < menu->Count; i++) {
        int32_t text = XTextWidth(Menu.Font, menu->Items[i].Text, (int)strlen(menu->Items[i].Text));
        if (text > width)
            width = text;
        height += Menu_ItemHeight(&menu->Items[i]);
    }
    width += MENU_CHECKWIDTH + MENU_ARROWWIDTH + 2;
    int32_t screenWidth = DisplayWidth(dpy, display->Screen);
    int32_t screenHeight = DisplayHeight(dpy, display->Screen);
    // Moves the window left by as much as it would overhang: 100 wide at x 1900 on a 1920 screen
    // goes to 1820. One wider than the screen starts at 0. The height is treated the same way.
    if (x + width > screenWidth)
        x = screenWidth - width > 0 ? screenWidth - width : 0;
    if (y + height > screenHeight)
        y = screenHeight - height > 0 ? screenHeight - height : 0;
    XSetWindowAttributes set;
    memset(&set, 0, sizeof(set));
    // Keeps the window manager from placing or decorating the window.
    set.override_redirect = True;
    set.save_under = True;
    set.background_pixel = Menu.Background;
    set.event_mask =
        ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
    level->Xid = XCreateWindow(dpy, display->Root, x, y, (unsigned)width, (unsigned)height, 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWEventMask, &set);
    level->Menu = menu;
    level->X = x;
    level->Y = y;
    level->Width = width;
    level->Height = height;
    // A 0 here would mean that the first item is highlighted.
    level->Highlight = -1;
    XMapRaised(dpy, level->Xid);
    // Deeper levels must be closed before this call, since lowering Open would lose track of their
    // windows.
    Menu.Open = index + 1;
    return 1;
}

// Destroys levels from the innermost outwards and keeps those below index; 0 closes them all.
static void Menu_CloseFrom(int32_t index) {
    Display *dpy = Menu.Display->Connection;
    while (Menu.Open > index) {
        MenuLevel *level = &Menu.Levels[--Menu.Open];
        XDestroyWindow(dpy, level->Xid);
        memset(level, 0, sizeof(*level));
    }
}

// Returns 0 when nothing was open. The choice callback is not called, so its owner gets no word of
// a dismissal.
int X11Menu_Close(void) {
    if (Menu.Display == NULL)
        return 0;
    Display *dpy = Menu.Display->Connection;
    Menu_CloseFrom(0);
    XUngrabPointer(dpy, CurrentTime);
    XUngrabKeyboard(dpy, CurrentTime);
    if (Menu.Font != NULL)
        XFreeFont(dpy, Menu.Font);
    XFlush(dpy);
    Menu_Free(Menu.Root);
    // Clears Display as well, which marks the menu as closed.
    memset(&Menu, 0, sizeof(Menu));
    return 1;
}

int X11Menu_IsOpenFor(void *context) {
    return Menu.Display != NULL && Menu.Context == context;
}

static unsigned long Menu_Colour(X11Display *display, uint16_t grey) {
    XColor colour;
    memset(&colour, 0, sizeof(colour));
    colour.red = colour.green = colour.blue = grey;
    // When no colour can be allocated, greys from 0x8000 up become white and darker ones black.
    if (!XAllocColor(display->Connection, display->DefaultColormap, &colour))
        return grey >= 0x8000 ? WhitePixel(display->Connection, display->Screen)
                              : BlackPixel(display->Connection, display->Screen);
    return colour.pixel;
}

int X11Menu_Open(X11Display *display, const NativeMenu *menu, int32_t x, int32_t y,
                 X11MenuChoice choice, void *context) {
    if (display == NULL || menu == NULL || menu->Count < 1)
        return 0;
    // The state is a single static, so an earlier menu must release its windows, font and copy
    // before it is filled again.
    X11Menu_Close();
    Display *dpy = display->Connection;
    XFontStruct *font = XLoadQueryFont(dpy, "fixed");
    // Tested before Menu is filled, so a missing font leaves no half-open menu behind.
    if (font == NULL)
        return 0;
    Menu.Display = display;
    Menu.Font = font;
    Menu.Background = Menu_Colour(display, 0xF0F0);
    Menu.Foreground = Menu_Colour(display, 0x0000);
    Menu.Selected = Menu_Colour(display, 0xC0C0);
    Menu.Choice = choice;
    Menu.Context = context;
    Menu.Root = Menu_Copy(menu, 0);
    Menu_ShowLevel(0, Menu.Root, x, y);
    XSync(dpy, False);  // mapped before the grab asks for it
    unsigned int mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    // With owner events on (True), events over this client's windows still go to those windows,
    // and the others are reported to level 0. The handlers therefore locate the pointer by root
    // coordinates instead of by event window.
    XGrabPointer(dpy, Menu.Levels[0].Xid, True, mask, GrabModeAsync, GrabModeAsync, None, None,
                 CurrentTime);
    XGrabKeyboard(dpy, Menu.Levels[0].Xid, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(dpy);
    return 1;
}

// The level and item under a root point (-1 when none).
static void Menu_HitTest(int32_t rootX, int32_t rootY, int32_t *levelIndex, int32_t *item) {
    *levelIndex = -1;
    *item = -1;
    // Goes from the innermost level outwards, because a submenu overlaps its parent and lies on
    // top.
    for (int32_t l = Menu.Open - 1; l >= 0; l--) {
        const MenuLevel *level = &Menu.Levels[l];
        if (rootX < level->X || rootX >= level->X + level->Width || rootY < level->Y ||
            rootY >= level->Y + level->Height)
            continue;
        *levelIndex = l;
        int32_t y = level->Y + 1;
        for (int32_t i = 0; i < level->Menu->Count; i++) {
            int32_t height = Menu_ItemHeight(&level->Menu->Items[i]);
            if (rootY >= y && rootY < y + height) {
                *item = level->Menu->Items[i].Separator ? -1 : i;
                return;
            }
            y += height;
        }
        // On the border the level is still reported, with item -1, so a press there does not count
        // as outside.
        return;
    }
}

static void Menu_OnMotion(int32_t rootX, int32_t rootY) {
    int32_t l, item;
    Menu_HitTest(rootX, rootY, &l, &item);
    if (l < 0)
        return;
    // Set even if the highlight stays the same, so any motion over the menu arms the next release.
    Menu.Armed = 1;
    MenuLevel *level = &Menu.Levels[l];
    // Leaves an open submenu alone while the pointer moves within its item or returns to it from
    // the submenu.
    if (level->Highlight == item)
        return;
    level->Highlight = item;
    // Closes submenus of the previously highlighted item before another can take their level.
    Menu_CloseFrom(l + 1);
    Menu_Draw(level);
    if (item >= 0 && level->Menu->Items[item].SubMenu != NULL &&
        level->Menu->Items[item].SubMenu->Count > 0 && l + 1 < MENU_LEVELS) {
        // Lines the submenu's top up with its item; the - 2 below makes the two windows overlap
        // slightly.
        int32_t y = level->Y + 1;
        for (int32_t i = 0; i < item; i++) y += Menu_ItemHeight(&level->Menu->Items[i]);
        Menu_ShowLevel(l + 1, level->Menu->Items[item].SubMenu, level->X + level->Width - 2, y);
    }
}

// Returns 1 when the menu has used up the event and 0 when the caller should go on with it.
// Pointer and key events are taken whatever their window, while Expose and other types are taken
// just for the menu's own windows.
int X11Menu_HandleEvent(X11Display *display, XEvent *event) {
    if (Menu.Display != display || Menu.Display == NULL)
        return 0;
    int32_t l = -1;
    for (int32_t i = 0; i < Menu.Open; i++)
        if (Menu.Levels[i].Xid == event->xany.window)
            l = i;
    switch (event->type) {
        case Expose:
            // A count above 0 announces further Expose events, so drawing waits for the last one.
            if (l >= 0 && event->xexpose.count == 0)
                Menu_Draw(&Menu.Levels[l]);
            return l >= 0;
        case MotionNotify:
            Menu_OnMotion(event->xmotion.x_root, event->xmotion.y_root);
            return 1;
        case ButtonPress: {
            int32_t item;
            Menu_HitTest(event->xbutton.x_root, event->xbutton.y_root, &l, &item);
            if (l < 0)
                X11Menu_Close();  // a press outside dismisses
            else
                Menu.Armed = 1;
            return 1;
        }
        case ButtonRelease: {
            int32_t item;
            Menu_HitTest(event->xbutton.x_root, event->xbutton.y_root, &l, &item);
            // A release outside, on a separator or border, or before arming is swallowed and the
            // menu stays open.
            if (l < 0 || item < 0 || !Menu.Armed)
                return 1;
            const MenuCopyItem *chosen = &Menu.Levels[l].Menu->Items[item];
            if (chosen->SubMenu != NULL)
                return 1;
            // X11Menu_Close frees the item and zeroes Menu, so the id, callback and context are
            // saved first. Calling back after the close lets the callback open a new menu.
            uint32_t id = chosen->Id;
            X11MenuChoice callback = Menu.Choice;
            void *context = Menu.Context;
            X11Menu_Close();
            if (callback != NULL)
                callback(context, id);
            return 1;
        }
        case KeyPress:
            // Index 0 is the keysym without modifiers, so Escape also works with Shift held.
            if (XLookupKeysym(&event->xkey, 0) == XK_Escape)
                X11Menu_Close();
            return 1;  // keys go to the menu while it is open
        case KeyRelease:
            return 1;
        default:
            return l >= 0;
    }
}
