// Cancelling a worker task while its work runs on an I/O thread.
#include <gtest/gtest.h>

#include "workflow/basic_support.h"
#include "workflow/basictasks.h"
#include "workflow/blockwork.h"
#include "workflow/workertask.h"

class WorkerCancelTest : public WorkflowRunTest {
   protected:
    void SetUp() override {
        WorkflowRunTest::SetUp();
        BlockWork_Reset();
        Add(&BlockWorkInterface);
        Add(&LogTaskInterface);
        Load(R"({"w": {"type": "BlockWork", "path": "x", "done": "after"},
                 "after": {"type": "Log", "message": "branch ran"}})");
    }
    void TearDown() override {
        BlockWork.Release = 1;
        WorkflowRunTest::TearDown();
    }
    void StartAndWaitForWork() {
        Record = TaskRunRecord();
        Workflow_RunTask(Flow, "w", NULL, &Record, TaskRun_OnRunDone);
        ASSERT_TRUE(Pump([] { return BlockWork.Running.load() == 1; }));
    }
};

// The cancel does not complete the task: it completes once the work ended,
// cancelled, and its branch does not run.
TEST_F(WorkerCancelTest, CompletesCancelledOnlyAfterTheWorkEnded) {
    StartAndWaitForWork();
    Workflow_CancelTasks(Flow);
    Pump([] { return false; }, 0.1);
    EXPECT_FALSE(Record.RunDone);
    EXPECT_TRUE(Record.Completed.empty());
    EXPECT_EQ(0, BlockWork.WorkEnded.load());
    BlockWork.Release = 1;
    ASSERT_TRUE(Pump([this] { return Record.RunDone; }));
    EXPECT_EQ(1, BlockWork.WorkEnded.load());
    EXPECT_EQ(1, BlockWork.Completes.load());
    EXPECT_TRUE(HasError("w", "Task_Error_Cancelled"));
    EXPECT_FALSE(Record.RunSucceeded);
    EXPECT_EQ(std::vector<std::string>({"w"}), Started());
}

// A work that polls its cancel flag ends by itself.
TEST_F(WorkerCancelTest, WorkThatPollsItsFlagStopsEarly) {
    BlockWork.StopOnCancel = 1;
    StartAndWaitForWork();
    Workflow_CancelTasks(Flow);
    ASSERT_TRUE(Pump([this] { return Record.RunDone; }));
    EXPECT_EQ(0, BlockWork.Release.load());
    EXPECT_TRUE(HasError("w", "Task_Error_Cancelled"));
    EXPECT_EQ(std::vector<std::string>({"w"}), Started());
}
