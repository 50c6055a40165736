// skinwindow-private.h - the SkinWindow record shared by the lifecycle and
// window operations (skinwindow.cpp) and the window procedure, painting and
// input (skinwindow-proc.cpp).
#pragma once

#include <stdint.h>

#include "app/skinwindow.h"
#include "browser/webbrowser.h"
#include "core/core.h"
#include "platform/nativewindow.h"

struct Config;
struct SkinFileExtract;
struct SkinWindowDialogs;

#define SKINWINDOW_TITLESIZE 1024  // 320 units of UTF-8
#define SKINWINDOW_URLSIZE 2048
#define SKINWINDOW_CLOSEWAIT 30.0  // seconds the close waits for page objects

struct SkinWindow {
    ClassHeader Class;
    struct Config *Config;
    WebBrowser *Browser;
    struct SkinWindowDialogs *Dialogs;
    struct SkinFileExtract *Reader;
    NativeIcon *BigIcon, *SmallIcon, *NotificationAreaIcon;
    int32_t Permissions[SKINWINDOW_PERMISSIONCOUNT];
    int32_t DpiApplied, Loaded, ShutdownNotified;
    int32_t UseNotificationArea;
    int32_t State;
    int32_t HiddenInNotificationArea;
    int32_t Moving, Sizing, Active;
    int32_t MinWidth, MinHeight;
    int32_t FrameNotification;
    NativeWindow *Handle;
    double OpenTime, CloseWaitStart;
    NativePoint DragPoint;
    int32_t DragWidth, DragHeight;
    uint8_t *PaintBuffer;  // top-down, premultiplied, PaintWidth * 4 a row
    int32_t PaintWidth, PaintHeight;
    int32_t PaintAllocations;
    NativeMenu *ContextMenu;
    uint8_t *SpritePixels;  // premultiplied copy of the sprite sheet
    int32_t SpriteWidth, SpriteHeight;
    int32_t MouseTracking, SettingCursor;
    NativePoint LastMouse;
    int32_t HaveLastMouse;
    int32_t LastHitTest;
    uint32_t LastDpi;
    double LastDpiTime;
    char ConfigUrl[SKINWINDOW_URLSIZE];
    char SpriteSheetUrl[SKINWINDOW_URLSIZE];
};

SkinWindow *SkinWindow_FromHandle(NativeWindow *handle);
const NativeWindowBackend *SkinWindow_Backend(void);
// The frame around the client area for the window's current styles.
int SkinWindow_GetFrameSize(SkinWindow *window, int32_t *width, int32_t *height, NativeRect *frame);
int SkinWindow_FireFrame(SkinWindow *window, const char *name);
int SkinWindow_FireSize(SkinWindow *window, int32_t width, int32_t height);
int SkinWindow_FireMove(SkinWindow *window, int32_t x, int32_t y);
int SkinWindow_DecodeEntities(const char *in, char *out, int32_t size, int32_t maxUnits);
int SkinWindow_EncodeEntities(const char *in, char *out, int32_t size);
int SkinWindow_CutIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height,
                       NativeIcon **icon);
int SkinWindow_CaptureLost(SkinWindow *window);
int SkinWindow_UpdateDrag(SkinWindow *window);
int SkinWindow_ReleasePaintBuffer(SkinWindow *window);
