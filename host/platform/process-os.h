// process-os.h - what the portable half of launching and windows asks
// of its OS half (host/linux): opening a program, running an opened program
// by a route, and the list of top-level windows.
#pragma once

#include <stdint.h>

#include "platform/process.h"

// Opens path for running (close-on-exec). *executable: 1 for a regular file
// with an execute bit, else 0 (the caller opens it with xdg-open instead).
int ProcessOS_OpenProgram(const char *path, int32_t *descriptor, uint32_t *executable);
int ProcessOS_CloseProgram(int32_t *descriptor);
// Runs the opened program with argv by route (PLATFORM_LAUNCH_*). The
// descriptor stays the caller's. 1 with *process.
int ProcessOS_Run(int32_t descriptor, const PlatformArguments *arguments, const char *directory,
                  uint32_t route, ProcessHandle **process);
// Starts xdg-open for path, as the desktop user when root; the reaper
// collects it.
int ProcessOS_ShellOpen(const char *path);
// Platform_Deinit: collects what ended and lets go of the closed children
// still running (they run on; init collects them once this process ends).
int ProcessOS_Deinit(void);
// A handle that holds no process (a document handed to xdg-open).
int ProcessOS_CreateEmptyHandle(ProcessHandle **process);

// One top-level window.
typedef struct WindowInfo {
    uint64_t Window;
    uint32_t Viewable;                          // mapped with every ancestor mapped
    uint32_t HasClass;                          // WM_CLASS was read
    char Instance[PLATFORM_PROCESS_PATHSIZE];   // WM_CLASS instance name
    char ClassName[PLATFORM_PROCESS_PATHSIZE];  // WM_CLASS class name
    uint32_t HasTitle;                          // _NET_WM_NAME or WM_NAME was read
    char Title[PLATFORM_PROCESS_PATHSIZE];
} WindowInfo;
// Visits the top-level windows in stacking order until visit answers 1.
// 0 when no window system could be reached.
typedef int (*WindowVisitFunction)(void *context, const WindowInfo *window);
int WindowOS_VisitTopLevel(WindowVisitFunction visit, void *context);
