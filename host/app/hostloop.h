// hostloop.h - the main thread's loop: one poll set holding the wake-up
// descriptor (app/host.h), a 1 ms timer while the host "window" exists, and
// the descriptors later users add. It stands in for a hidden window with a
// timer: the loop turns ready descriptors into messages for
// Host_WindowProc, and a tick message runs the workflow step and then the
// skin step. The headless worker runs passes instead (skin step, workflow
// step, a wait of at most 1 ms on the set).
// Threads: the main thread only; other threads reach it through
// Host_WakeMainThread.
#pragma once

#include <stdint.h>

// The messages Host_WindowProc dispatches (the values of the messages the
// loop stands in for).
#define HOST_MESSAGE_CLOSE 0x0010u
#define HOST_MESSAGE_TIMER 0x0113u  // wParam: the timer id
#define HOST_MESSAGE_TICK 0x0402u   // a posted wake-up: run one tick
#define HOST_TIMER_ID 1000u
#define HOST_TIMER_PERIODMS 1

// A step of the tick: 0 from the skin step ends the loop.
typedef int (*HostLoopStep)(void);
// Called at the next turn after a quit request (Host_OnConsoleControl): 1 to
// go on (the request was passed on), 0 to leave the loop. None: leave.
typedef int (*HostLoopQuitHandler)(void);
// A descriptor added with HostLoop_AddFd polled readable.
typedef int (*HostLoopFdCallback)(void *context, int32_t fd);

// The steps a tick and a worker pass run; NULL steps are skipped.
int HostLoop_SetSteps(HostLoopStep workflowStep, HostLoopStep skinStep);
int HostLoop_SetQuitHandler(HostLoopQuitHandler handler);

// The poll set with the wake-up descriptor; Host_InitWake must have run.
// 0 (and a log line) when the set cannot be made.
int HostLoop_Open(void);
int HostLoop_Close(void);  // also destroys the window
int HostLoop_AddFd(int32_t fd, void *context, HostLoopFdCallback callback);
int HostLoop_RemoveFd(int32_t fd);

// The window's stand-in: opens the loop and arms the 1 ms timer. 0 (and a
// log line) when either fails; start-up then ends.
int Host_CreateWindow(void);
int Host_DestroyWindow(void);
int Host_IsWindowCreated(void);
// The dispatcher: close requests are refused (0), timer 1000 posts a tick,
// other timers go to the default, a tick inside a tick returns at once.
intptr_t Host_WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t Host_DefaultWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);

// One wait on the set of at most timeoutMs (-1: no limit) and the messages
// of what became ready. 0 when the set is not open or the wait failed.
int HostLoop_Turn(int32_t timeoutMs);
// The windowed loop: turns until HostLoop_Quit, a skin step answering 0 or
// a quit request the handler does not take. 1.
int HostLoop_Run(void);
// The worker loop: passes until isDone answers 1, the skin step answers 0
// or a quit request is not taken. Opens the set when needed. 1.
int HostLoop_RunWorker(HostLoopStep isDone);
int HostLoop_Quit(void);  // the loop ends after the current turn

// Counters for tests and diagnostics: turns of the loop (waits on the
// set), ticks run, ticks posted and not run yet.
uint64_t HostLoop_GetTurnCount(void);
uint64_t HostLoop_GetTickCount(void);
int HostLoop_IsTickPosted(void);
