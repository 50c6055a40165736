// hostloop.cpp - the main thread's poll set, the host "window" (a 1 ms
// timer in that set) and the tick it drives.
#include "app/hostloop.h"

#include "app/host.h"
#include "core/core.h"
#include "core/system.h"
#include "platform/pollset.h"

// Turns ready descriptors into work on the main thread. The poll set reports keys, and
// HostLoop_Turn maps a key to the wake-up descriptor, the timer or a slot of the user table. Timer
// and wake-up keys only set TickPosted; at most one tick then runs at the end of the turn. The
// windowed loop waits without limit and leaves the steps to the ticks, while the worker loop calls
// the steps itself and uses a turn as its short wait. Both share GlobalHostLoop, and Host_InitWake
// must come before the set is opened.
#define HOSTLOOP_KEY_WAKE 1u
#define HOSTLOOP_KEY_TIMER 2u
#define HOSTLOOP_KEY_FIRSTFD 16u  // a user descriptor's key: this plus its slot
#define HOSTLOOP_MAXFDS 16

// The loop hands Context and Fd back to the callback and owns neither: removing a slot does not
// close the descriptor.
typedef struct HostLoopFd {
    int32_t Fd;  // -1: a free slot
    void *Context;
    HostLoopFdCallback Callback;
} HostLoopFd;

typedef struct HostLoop {
    int32_t Set;
    int32_t Timer;
    int32_t WakeFd;  // the wake-up descriptor the set holds
    int Quit;
    // A flag, not a count: several timer and wake-up messages before a tick collapse into one.
    int TickPosted;
    int InTick;  // the guard: 1 while a tick runs
    HostLoopStep WorkflowStep;
    HostLoopStep SkinStep;
    HostLoopQuitHandler QuitHandler;
    uint64_t Turns;
    uint64_t Ticks;
    HostLoopFd Fds[HOSTLOOP_MAXFDS];
} HostLoop;

// The zeroed slots read as descriptor 0, not as free. HostLoop_Open writes the -1 marks, and
// HostLoop_AddFd refuses while Set is POLLSET_NONE.
static HostLoop GlobalHostLoop = {POLLSET_NONE, POLLSET_NONE, -1,   0, 0, 0,
                                  NULL,         NULL,         NULL, 0, 0, {}};

int HostLoop_SetSteps(HostLoopStep workflowStep, HostLoopStep skinStep) {
    GlobalHostLoop.WorkflowStep = workflowStep;
    GlobalHostLoop.SkinStep = skinStep;
    return 1;
}

int HostLoop_SetQuitHandler(HostLoopQuitHandler handler) {
    GlobalHostLoop.QuitHandler = handler;
    return 1;
}

int HostLoop_Open(void) {
    HostLoop *loop = &GlobalHostLoop;
    if (loop->Set != POLLSET_NONE)
        return 1;
    int32_t wake = Host_GetWakeDescriptor();
    if (wake < 0) {
        Debug_Printf("Host loop: no wake-up descriptor\n");
        return 0;
    }
    if (!PollSet_Create(&loop->Set) || !PollSet_Add(loop->Set, wake, HOSTLOOP_KEY_WAKE)) {
        Debug_Printf("Host loop: unable to create the poll set (%u)\n", Platform_GetLastError());
        PollSet_Close(&loop->Set);
        return 0;
    }
    loop->WakeFd = wake;
    for (int32_t i = 0; i < HOSTLOOP_MAXFDS; i++) loop->Fds[i].Fd = -1;
    loop->Quit = 0;
    loop->TickPosted = 0;
    return 1;
}

int HostLoop_Close(void) {
    HostLoop *loop = &GlobalHostLoop;
    // The window goes first because its timer has to be removed from a set that is still open.
    Host_DestroyWindow();
    PollSet_Close(&loop->Set);
    loop->WakeFd = -1;
    for (int32_t i = 0; i < HOSTLOOP_MAXFDS; i++) loop->Fds[i].Fd = -1;
    loop->TickPosted = 0;
    return 1;
}

int HostLoop_AddFd(int32_t fd, void *context, HostLoopFdCallback callback) {
    HostLoop *loop = &GlobalHostLoop;
    if (loop->Set == POLLSET_NONE || fd < 0 || callback == NULL)
        return 0;
    for (int32_t i = 0; i < HOSTLOOP_MAXFDS; i++) {
        if (loop->Fds[i].Fd != -1)
            continue;
        // The slot is filled only after the set has accepted the descriptor, so a refused add
        // leaves it free.
        if (!PollSet_Add(loop->Set, fd, HOSTLOOP_KEY_FIRSTFD + (uint64_t)i))
            return 0;
        loop->Fds[i].Fd = fd;
        loop->Fds[i].Context = context;
        loop->Fds[i].Callback = callback;
        return 1;
    }
    return 0;
}

int HostLoop_RemoveFd(int32_t fd) {
    HostLoop *loop = &GlobalHostLoop;
    for (int32_t i = 0; i < HOSTLOOP_MAXFDS; i++) {
        // Without the test for a negative fd, -1 would match the first free slot.
        if (fd < 0 || loop->Fds[i].Fd != fd)
            continue;
        PollSet_Remove(loop->Set, fd);
        loop->Fds[i].Fd = -1;
        return 1;
    }
    return 0;
}

int Host_CreateWindow(void) {
    HostLoop *loop = &GlobalHostLoop;
    if (loop->Timer != POLLSET_NONE)
        return 1;
    if (!HostLoop_Open())
        return 0;
    if (!PollTimer_Create(HOST_TIMER_PERIODMS, &loop->Timer) ||
        !PollSet_Add(loop->Set, loop->Timer, HOSTLOOP_KEY_TIMER)) {
        Debug_Printf("Host loop: unable to start the timer (%u)\n", Platform_GetLastError());
        PollTimer_Close(&loop->Timer);
        return 0;
    }
    return 1;
}

int Host_DestroyWindow(void) {
    HostLoop *loop = &GlobalHostLoop;
    if (loop->Timer == POLLSET_NONE)
        return 1;
    // Taken out of the set before the close, while the descriptor still names the timer.
    PollSet_Remove(loop->Set, loop->Timer);
    PollTimer_Close(&loop->Timer);
    return 1;
}

int Host_IsWindowCreated(void) {
    return GlobalHostLoop.Timer != POLLSET_NONE;
}

intptr_t Host_DefaultWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    (void)message;
    (void)wParam;
    (void)lParam;
    return 0;
}

// One workflow step, then one skin step; a skin step answering 0 (no window
// left, or start-up failed) ends the loop.
static void HostLoop_Tick(HostLoop *loop) {
    loop->Ticks++;
    // The workflow step's answer is ignored here; a tick ends the loop through the skin step
    // alone.
    if (loop->WorkflowStep != NULL)
        loop->WorkflowStep();
    if (loop->SkinStep != NULL && !loop->SkinStep())
        loop->Quit = 1;
}

intptr_t Host_WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    HostLoop *loop = &GlobalHostLoop;
    switch (message) {
        case HOST_MESSAGE_CLOSE:
            return 0;  // the host window cannot be closed by a close request
        case HOST_MESSAGE_TIMER:
            if (wParam != HOST_TIMER_ID)
                break;
            // Only posts the tick. HostLoop_Turn runs it after the callbacks of the same wait.
            loop->TickPosted = 1;
            return 0;
        case HOST_MESSAGE_TICK:
            // A step that runs a nested loop must not start a second tick.
            if (loop->InTick)
                return 0;
            loop->InTick = 1;
            HostLoop_Tick(loop);
            loop->InTick = 0;
            return 0;
        default:
            break;
    }
    return Host_DefaultWindowProc(message, wParam, lParam);
}

int HostLoop_Turn(int32_t timeoutMs) {
    HostLoop *loop = &GlobalHostLoop;
    if (loop->Set == POLLSET_NONE)
        return 0;
    uint64_t keys[16];
    int32_t count = 0;
    loop->Turns++;
    if (!PollSet_Wait(loop->Set, timeoutMs, keys, 16, &count))
        return 0;
    // Read once, before the callbacks. Without a window a wake-up is still taken, but it only ends
    // the wait and posts no tick, because the worker loop runs its steps by itself.
    int windowed = loop->Timer != POLLSET_NONE;
    for (int32_t i = 0; i < count; i++) {
        uint64_t key = keys[i];
        if (key == HOSTLOOP_KEY_WAKE) {
            // Many wake-ups may be pending; one tick serves them all.
            if (Host_TakeWakeups() > 0 && windowed)
                loop->TickPosted = 1;
        } else if (key == HOSTLOOP_KEY_TIMER) {
            // The timer is tested again because a callback earlier in this batch may have
            // destroyed the window. If 3 periods have passed, the result is still one message.
            if (loop->Timer != POLLSET_NONE && PollTimer_Take(loop->Timer) > 0)
                Host_WindowProc(HOST_MESSAGE_TIMER, HOST_TIMER_ID, 0);
        } else if (key >= HOSTLOOP_KEY_FIRSTFD && key < HOSTLOOP_KEY_FIRSTFD + HOSTLOOP_MAXFDS) {
            // Keys 16 to 31 stand for slots 0 to 15, so key 19 is slot 3.
            HostLoopFd *slot = &loop->Fds[key - HOSTLOOP_KEY_FIRSTFD];
            // A callback before may have removed it.
            if (slot->Fd != -1)
                slot->Callback(slot->Context, slot->Fd);
        }
    }
    // The flag is cleared before the tick, so a wake-up taken by a nested turn inside a step posts
    // a new tick. That nested turn sees InTick at 1 and leaves the flag set; a later turn of the
    // outer loop serves it.
    if (loop->TickPosted && !loop->InTick) {
        loop->TickPosted = 0;
        Host_WindowProc(HOST_MESSAGE_TICK, 0, 0);
    }
    return 1;
}

// A quit request from the console is acted on here, at the loop's turn.
static int HostLoop_TakeQuitRequest(HostLoop *loop) {
    if (!Host_IsQuitRequested())
        return 1;
    // Cleared before the handler runs, so a request that arrives meanwhile is kept for a later
    // turn.
    Host_ClearQuitRequest();
    if (loop->QuitHandler != NULL && loop->QuitHandler())
        return 1;
    loop->Quit = 1;
    return 0;
}

int HostLoop_Run(void) {
    HostLoop *loop = &GlobalHostLoop;
    // Drops a HostLoop_Quit made before the run. A console request made earlier has its own flag
    // and still counts.
    loop->Quit = 0;
    while (!loop->Quit) {
        // Checked before a wait that has no limit. A request made after this check also signals
        // the wake-up descriptor, so the wait returns and the next pass sees it.
        if (!HostLoop_TakeQuitRequest(loop))
            break;
        if (!HostLoop_Turn(-1)) {
            Debug_Printf("Host loop: wait failed (%u)\n", Platform_GetLastError());
            break;
        }
    }
    return 1;
}

int HostLoop_RunWorker(HostLoopStep isDone) {
    HostLoop *loop = &GlobalHostLoop;
    if (!HostLoop_Open())
        return 1;
    loop->Quit = 0;
    // The done test comes before the steps, so a worker that is already finished runs none.
    while (!loop->Quit && (isDone == NULL || !isDone())) {
        if (!HostLoop_TakeQuitRequest(loop))
            break;
        // The order is the reverse of a tick's: when the skin step answers 0, the pass ends before
        // the workflow step and is not counted in Ticks.
        if (loop->SkinStep != NULL && !loop->SkinStep())
            break;
        if (loop->WorkflowStep != NULL)
            loop->WorkflowStep();
        loop->Ticks++;
        if (!HostLoop_Turn(1)) {
            Debug_Printf("Host loop: wait failed (%u)\n", Platform_GetLastError());
            break;
        }
    }
    return 1;
}

int HostLoop_Quit(void) {
    // Sends no wake-up. A call from a step or callback is noticed once the current turn returns.
    GlobalHostLoop.Quit = 1;
    return 1;
}

uint64_t HostLoop_GetTurnCount(void) {
    return GlobalHostLoop.Turns;
}

uint64_t HostLoop_GetTickCount(void) {
    return GlobalHostLoop.Ticks;
}

int HostLoop_IsTickPosted(void) {
    return GlobalHostLoop.TickPosted;
}
