// Worker tasks: the start check, the posted work, the finish on the main
// thread, and a task that is released while its work still runs.
#include "workflow/workertask.h"

#include <gtest/gtest.h>

#include "support/core_fixture.h"
#include "workflow/basictasks.h"
#include "workflow/blockwork.h"
#include "workflow/basic_support.h"

class WorkerTaskTest : public WorkflowRunTest {
   protected:
    void SetUp() override {
        WorkflowRunTest::SetUp();
        BlockWork_Reset();
        Add(&BlockWorkInterface);
        Add(&LogTaskInterface);
    }
    void TearDown() override {
        BlockWork.Release = 1;  // never leave a worker thread waiting
        WorkflowRunTest::TearDown();
    }
};

TEST_F(WorkerTaskTest, WithoutItsArgumentLogsItAndPostsNothing) {
    Load(R"({"w": {"type": "BlockWork", "done": "after"},
             "after": {"type": "Log", "message": "branch ran"}})");
    int64_t posted = WorkerTask_GetPostCount();
    ASSERT_TRUE(Run("w"));
    EXPECT_EQ(posted, WorkerTask_GetPostCount());
    EXPECT_EQ(0, BlockWork.Running.load());
    EXPECT_TRUE(HasError("w", "Task_Error_MissingArg"));
    EXPECT_FALSE(Record.RunSucceeded);
    EXPECT_NE(std::string::npos, Log().find("path argument not defined")) << Log();
    EXPECT_EQ(std::vector<std::string>({"w"}), Started());
}

TEST_F(WorkerTaskTest, WorkRunsOnceThenTheBranch) {
    Load(R"({"w": {"type": "BlockWork", "path": "x", "done": "after"},
             "after": {"type": "Log", "message": "branch ran"}})");
    BlockWork.Release = 1;
    int64_t posted = WorkerTask_GetPostCount();
    ASSERT_TRUE(Run("w"));
    EXPECT_EQ(posted + 1, WorkerTask_GetPostCount());
    EXPECT_EQ(1, BlockWork.WorkEnded.load());
    EXPECT_EQ(1, BlockWork.Completes.load());
    EXPECT_TRUE(Record.RunSucceeded);
    EXPECT_TRUE(Record.Errors.empty());
    EXPECT_EQ(std::vector<std::string>({"w", "after"}), Started());
    // Run again: the worker is reused for the second run of a new task.
    BlockWork_Reset();
    BlockWork.Release = 1;
    ASSERT_TRUE(Run("w"));
    EXPECT_EQ(posted + 2, WorkerTask_GetPostCount());
}

// A task released while its work runs: the handler outlives the work, the
// complete callback never runs for the gone task, and once the handler is
// deleted no event of its worker is left.
TEST_F(WorkerTaskTest, ReleasedMidWorkFreesNothingUnderTheWork) {
    static const struct {
        const char *Name;
        bool DropWorkflow;  // else Workflow_Reset
    } cases[] = {{"reset", false}, {"release", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        BlockWork_Reset();
        if (Flow == nullptr) {
            ASSERT_EQ(1, Workflow_Create(&Flow));
        }
        Add(&BlockWorkInterface);
        Load(R"({"w": {"type": "BlockWork", "path": "x", "done": "after"}})");
        Record = TaskRunRecord();
        Workflow_RunTask(Flow, "w", NULL, &Record, TaskRun_OnRunDone);
        ASSERT_TRUE(Pump([] { return BlockWork.Running.load() == 1; }));
        if (c.DropWorkflow)
            Class_Release(&Flow);
        else
            Workflow_Reset(Flow);
        Pump([] { return false; }, 0.05);
        EXPECT_EQ(0, BlockWork.Destroyed.load()) << "the work holds its handler";
        BlockWork.Release = 1;
        ASSERT_TRUE(Pump([] { return BlockWork.Destroyed.load() == 1; }));
        EXPECT_EQ(0, BlockWork.Completes.load());
        EXPECT_EQ(0, EventQueue_GetPendingCount(NULL));
        EXPECT_EQ(std::vector<std::string>({"w"}), Started());
    }
}
