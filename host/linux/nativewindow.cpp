// nativewindow.cpp - the backend choice and the portable icon and menu
// records. A backend is a `const NativeWindowBackend` defined in its own
// file (nativewindow-<name>.cpp) and listed in Backends below.
#include "platform/nativewindow.h"

#include <stddef.h>
#include <string.h>

#include "core/core.h"
#include "core/text.h"

// Picks which window backend the host uses and keeps icons and menus as plain heap records that
// need no window system. The choice is one process-wide pointer, set by name or settled on first
// use. Icons own a tightly packed copy of their pixels; menus own a growing item array, the copied
// texts and the submenus attached to them, so deleting the top menu releases the whole tree.
extern const NativeWindowBackend NativeWindowMemBackend;
extern const NativeWindowBackend NativeWindowX11Backend;

static const NativeWindowBackend *const Backends[] = {
    &NativeWindowMemBackend,
    &NativeWindowX11Backend,
};

static const NativeWindowBackend *Chosen = NULL;

// The name is matched without regard to case. An unknown or null name returns 0 and leaves the
// earlier choice in place.
int NativeWindow_SelectBackend(const char *name) {
    if (name == NULL)
        return 0;
    for (size_t i = 0; i < sizeof(Backends) / sizeof(Backends[0]); i++) {
        if (String_EqualsNoCase(Backends[i]->Name, name)) {
            Chosen = Backends[i];
            return 1;
        }
    }
    return 0;
}

const NativeWindowBackend *NativeWindow_GetBackend(void) {
    // With nothing selected, x11 is tried by name and the first table entry is the fallback, so
    // the table must never be empty.
    if (Chosen == NULL && !NativeWindow_SelectBackend("x11"))
        Chosen = Backends[0];
    return Chosen;
}

int NativeIcon_CreateFromImage(const uint8_t *pixels, int32_t imageWidth, int32_t imageHeight,
                               int32_t x, int32_t y, int32_t width, int32_t height,
                               NativeIcon **out) {
    CLASS_CHECK_OUT(out);
    *out = NULL;
    if (pixels == NULL || width < 1 || height < 1 || x < 0 || y < 0 || imageWidth < 1 ||
        imageHeight < 1)
        return 0;
    // x + width <= imageWidth without forming the sum.
    if (x > imageWidth || width > imageWidth - x || y > imageHeight || height > imageHeight - y)
        return 0;
    NativeIcon *icon = (NativeIcon *)MEMORY_ALLOC(sizeof(NativeIcon), MEMORY_HEAP);
    icon->Width = width;
    icon->Height = height;
    // Four bytes per pixel with no row padding; the product is widened to 64 bits before
    // multiplying.
    icon->Pixels = (uint8_t *)MEMORY_ALLOC((int64_t)width * height * 4, MEMORY_HEAP);
    // Source rows are imageWidth pixels apart, copied rows only width. With imageWidth 32, x 16
    // and y 2, the first row starts at byte (2 * 32 + 16) * 4 = 320.
    for (int32_t row = 0; row < height; row++)
        memcpy(icon->Pixels + (size_t)row * width * 4,
               pixels + ((size_t)(y + row) * imageWidth + x) * 4, (size_t)width * 4);
    *out = icon;
    return 1;
}

int NativeIcon_Delete(NativeIcon **icon) {
    CLASS_CHECK_POINTER(icon);
    if (*icon == NULL)
        return 1;
    // The size freed is recomputed from Width and Height, so neither may change after creation.
    MEMORY_FREE((*icon)->Pixels, (int64_t)(*icon)->Width * (*icon)->Height * 4, MEMORY_HEAP);
    MEMORY_FREE(*icon, sizeof(NativeIcon), MEMORY_HEAP);
    *icon = NULL;
    return 1;
}

int NativeMenu_Create(NativeMenu **out) {
    CLASS_CHECK_OUT(out);
    *out = (NativeMenu *)MEMORY_ALLOC(sizeof(NativeMenu), MEMORY_HEAP);
    return 1;
}

int NativeMenu_Delete(NativeMenu **menu) {
    CLASS_CHECK_POINTER(menu);
    NativeMenu *at = *menu;
    if (at == NULL)
        return 1;
    for (int32_t i = 0; i < at->Count; i++) {
        NativeMenuItem *item = &at->Items[i];
        if (item->Text != NULL)
            MEMORY_FREE(item->Text, strlen(item->Text) + 1, MEMORY_HEAP);
        // Recursion frees nested menus; a null SubMenu returns at once.
        NativeMenu_Delete(&item->SubMenu);
    }
    if (at->Items != NULL)
        MEMORY_FREE(at->Items, (size_t)at->Capacity * sizeof(NativeMenuItem), MEMORY_HEAP);
    MEMORY_FREE(at, sizeof(NativeMenu), MEMORY_HEAP);
    *menu = NULL;
    return 1;
}

// Copies text but takes over subMenu, so the caller must not delete it or append it to a second
// menu.
int NativeMenu_Append(NativeMenu *menu, uint32_t id, const char *text, int32_t checked,
                      NativeMenu *subMenu) {
    CLASS_CHECK_POINTER(menu);
    if (menu->Count == menu->Capacity) {
        // Capacity runs 8, 16, 32 and so on. Growing moves the array, so item pointers held across
        // an append go stale.
        int32_t capacity = menu->Capacity ? menu->Capacity * 2 : 8;
        NativeMenuItem *items =
            (NativeMenuItem *)MEMORY_ALLOC((size_t)capacity * sizeof(NativeMenuItem), MEMORY_HEAP);
        if (menu->Items != NULL) {
            memcpy(items, menu->Items, (size_t)menu->Count * sizeof(NativeMenuItem));
            MEMORY_FREE(menu->Items, (size_t)menu->Capacity * sizeof(NativeMenuItem), MEMORY_HEAP);
        }
        menu->Items = items;
        menu->Capacity = capacity;
    }
    NativeMenuItem *item = &menu->Items[menu->Count++];
    item->Id = id;
    item->Text = NULL;
    if (text != NULL) {
        size_t length = strlen(text) + 1;
        item->Text = (char *)MEMORY_ALLOC(length, MEMORY_HEAP);
        memcpy(item->Text, text, length);
    }
    item->Checked = checked ? 1 : 0;
    item->SubMenu = subMenu;
    return 1;
}

int NativeMenu_SetCheck(NativeMenu *menu, uint32_t id, int32_t checked) {
    if (menu == NULL)
        return 0;
    for (int32_t i = 0; i < menu->Count; i++) {
        NativeMenuItem *item = &menu->Items[i];
        // Items without text and items that open a submenu never match, even when their id does.
        if (item->Text != NULL && item->SubMenu == NULL && item->Id == id) {
            item->Checked = checked ? 1 : 0;
            return 1;
        }
        // The search goes depth first and stops at the first match, so a duplicate id later on
        // keeps its state.
        if (item->SubMenu != NULL && NativeMenu_SetCheck(item->SubMenu, id, checked))
            return 1;
    }
    return 0;
}
