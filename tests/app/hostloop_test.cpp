// The main thread's loop: the dispatcher's table, the order of the steps in
// a tick and in a worker pass, descriptors added by later users, the 1 ms
// timer's pace when idle, a failed set-up, and a quit request by signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "app/host.h"
#include "app/hostloop.h"
#include "core/system.h"

namespace {

std::string StepOrder;
int SkinAnswer = 1;
int NestedTickResult = -1;

int RecordWorkflowStep() {
    StepOrder += "w";
    return 1;
}

int RecordSkinStep() {
    StepOrder += "s";
    return SkinAnswer;
}

// A step that runs a nested loop would see the tick message again.
int NestedWorkflowStep() {
    StepOrder += "w";
    NestedTickResult = (int)Host_WindowProc(HOST_MESSAGE_TICK, 0, 0);
    return 1;
}

struct HostLoopTest : ::testing::Test {
    void SetUp() override {
        StepOrder.clear();
        SkinAnswer = 1;
        NestedTickResult = -1;
        Host_ClearQuitRequest();
        ASSERT_EQ(1, Host_InitWake());
        HostLoop_SetSteps(RecordWorkflowStep, RecordSkinStep);
        HostLoop_SetQuitHandler(nullptr);
    }
    void TearDown() override {
        HostLoop_Close();
        HostLoop_SetSteps(nullptr, nullptr);
        HostLoop_SetQuitHandler(nullptr);
        Host_TakeWakeups();
        Host_ClearQuitRequest();
        Host_DeinitWake();
    }
};

}  // namespace

TEST_F(HostLoopTest, WindowProcDispatchesOurMessages) {
    struct Case {
        const char *what;
        uint32_t message;
        uintptr_t wParam;
        bool posts;         // leaves a tick posted
        const char *steps;  // the steps run at once
    };
    const Case cases[] = {
        {"close is refused", HOST_MESSAGE_CLOSE, 0, false, ""},
        {"the host timer posts a tick", HOST_MESSAGE_TIMER, HOST_TIMER_ID, true, ""},
        {"another timer goes to the default", HOST_MESSAGE_TIMER, 7, false, ""},
        {"a tick runs the workflow step, then the skin step", HOST_MESSAGE_TICK, 0, false, "ws"},
        {"any other message goes to the default", 0x0001, 0, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostLoop_Close();  // no tick posted
        StepOrder.clear();
        EXPECT_EQ(0, Host_WindowProc(c.message, c.wParam, 0));
        EXPECT_EQ(c.posts, HostLoop_IsTickPosted() == 1);
        EXPECT_EQ(c.steps, StepOrder);
    }
}

TEST_F(HostLoopTest, ATickInsideATickReturnsAtOnce) {
    HostLoop_SetSteps(NestedWorkflowStep, RecordSkinStep);
    uint64_t ticks = HostLoop_GetTickCount();
    EXPECT_EQ(0, Host_WindowProc(HOST_MESSAGE_TICK, 0, 0));
    EXPECT_EQ(0, NestedTickResult);
    EXPECT_EQ("ws", StepOrder);
    EXPECT_EQ(ticks + 1, HostLoop_GetTickCount());
}

TEST_F(HostLoopTest, ASkinStepAnsweringZeroEndsTheWindowedLoop) {
    ASSERT_EQ(1, Host_CreateWindow());
    EXPECT_EQ(1, Host_IsWindowCreated());
    SkinAnswer = 0;
    EXPECT_EQ(1, HostLoop_Run());
    EXPECT_EQ("ws", StepOrder);
    EXPECT_EQ(1, Host_DestroyWindow());
    EXPECT_EQ(0, Host_IsWindowCreated());
}

// Skin step first, then the workflow step; the loop ends when the caller's
// test says done, before another pass.
TEST_F(HostLoopTest, AWorkerPassRunsTheSkinStepFirst) {
    static int passes = 0;
    passes = 0;
    HostLoopStep doneAfterTwo = [] { return passes++ >= 2 ? 1 : 0; };
    EXPECT_EQ(1, HostLoop_RunWorker(doneAfterTwo));
    EXPECT_EQ("swsw", StepOrder);
    EXPECT_EQ(0, Host_IsWindowCreated());  // no timer in the worker

    StepOrder.clear();
    SkinAnswer = 0;
    EXPECT_EQ(1, HostLoop_RunWorker(nullptr));
    EXPECT_EQ("s", StepOrder);
}

TEST_F(HostLoopTest, AddedDescriptorsAreServedUntilRemoved) {
    ASSERT_EQ(1, HostLoop_Open());
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    static int served = 0;
    served = 0;
    HostLoopFdCallback drain = [](void *, int32_t fd) {
        char byte;
        served += (int)read(fd, &byte, 1);
        return 1;
    };
    EXPECT_EQ(0, HostLoop_AddFd(-1, nullptr, drain));
    ASSERT_EQ(1, HostLoop_AddFd(fds[0], nullptr, drain));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    EXPECT_EQ(1, HostLoop_Turn(5000));
    EXPECT_EQ(1, served);
    EXPECT_EQ(1, HostLoop_RemoveFd(fds[0]));
    EXPECT_EQ(0, HostLoop_RemoveFd(fds[0]));
    ASSERT_EQ(1, write(fds[1], "y", 1));
    EXPECT_EQ(1, HostLoop_Turn(0));
    EXPECT_EQ(1, served);
    close(fds[0]);
    close(fds[1]);
}

// The timer, not polling, paces the idle loop: about one turn a
// millisecond, each with its tick.
TEST_F(HostLoopTest, IdleForTwoSecondsTheTimerTurnsTheLoopAboutTwoThousandTimes) {
    ASSERT_EQ(1, Host_CreateWindow());
    uint64_t turns = HostLoop_GetTurnCount();
    uint64_t ticks = HostLoop_GetTickCount();
    std::thread stopper([] {
        usleep(2000 * 1000);
        Host_OnConsoleControl(PLATFORM_CTRL_C_EVENT);
    });
    EXPECT_EQ(1, HostLoop_Run());
    stopper.join();
    turns = HostLoop_GetTurnCount() - turns;
    ticks = HostLoop_GetTickCount() - ticks;
    // Loose bounds: a busy machine loses periods, a spinning loop would
    // turn far more often.
    EXPECT_GT(turns, 500u);
    EXPECT_LT(turns, 4000u);
    EXPECT_GT(ticks, 500u);
    EXPECT_LE(ticks, turns);
}

TEST_F(HostLoopTest, WithoutAWakeDescriptorTheWindowIsNotCreated) {
    Host_DeinitWake();
    EXPECT_EQ(0, Host_CreateWindow());
    EXPECT_EQ(0, Host_IsWindowCreated());
    EXPECT_EQ(0, HostLoop_Turn(0));
}

// kill -TERM reaches the console thread, which asks for a quit and wakes
// the loop; the main thread acts on it at its next turn: the handler runs
// there, once, and a refused quit leaves the loop.
TEST_F(HostLoopTest, TermSignalIsActedOnAtTheNextTurn) {
    static uint64_t ticksAtKill = 0;
    static uint64_t ticksAtQuit = 0;
    static int quitCalls = 0;
    ticksAtKill = ticksAtQuit = 0;
    quitCalls = 0;
    ASSERT_EQ(1, Platform_SetConsoleCtrlCallback(Host_OnConsoleControl));
    ASSERT_EQ(1, Platform_SetConsoleCtrlHandler());
    HostLoopStep killOnce = [] {
        if (ticksAtKill == 0) {
            ticksAtKill = HostLoop_GetTickCount();
            kill(getpid(), SIGTERM);
        }
        return 1;
    };
    HostLoop_SetSteps(killOnce, nullptr);
    HostLoop_SetQuitHandler([] {
        quitCalls++;
        ticksAtQuit = HostLoop_GetTickCount();
        return 0;
    });
    ASSERT_EQ(1, Host_CreateWindow());
    EXPECT_EQ(1, HostLoop_Run());
    EXPECT_EQ(1, quitCalls);
    EXPECT_GE(ticksAtQuit, ticksAtKill);
    EXPECT_EQ(0, Host_IsQuitRequested());
    Platform_SetConsoleCtrlCallback(nullptr);
}
