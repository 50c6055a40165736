// skinapp-window.cpp - the skin application's window table over the skin
// window service: the table every application uses unless a test installs
// its own.
#include "app/skinapp-private.h"
#include "app/skinwindow.h"

static int SkinAppSkinWindow_Create(const char *configUrl, SkinWindow **window) {
    SkinWindow *made = NULL;
    if (!SkinWindow_Create(&made))
        return 0;
    SkinWindow_Open(made, configUrl);
    *window = made;
    return 1;
}

static int SkinAppSkinWindow_GetInstanceId(SkinWindow *window, char *out, int32_t size) {
    return Class_CopyInstanceId(window, out, size);
}

static int SkinAppSkinWindow_Release(SkinWindow **window) {
    Class_Release(window);
    return 1;
}

const SkinAppWindowInterface SkinAppSkinWindows = {
    "SkinWindow",
    SkinAppSkinWindow_Create,         // Create
    SkinAppSkinWindow_GetInstanceId,  // GetInstanceId
    SkinWindow_Step,                  // Step
    SkinWindow_Close,                 // Close
    SkinWindow_Activate,              // Activate
    NULL,                             // PreTranslateMessage: no engine needs it here
    SkinAppSkinWindow_Release,        // Release
    SkinWindow_RegisterClass,         // RegisterClass
    SkinWindow_UnregisterClass,       // UnregisterClass
};
