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

// A task deleted while its work runs: the handler outlives the work, the
// complete callback never runs for the gone task, and once the handler is
// deleted no event of its worker is left. The task is started on its own
// (no run holds it) with the type's own record, so dropping the workflow's
// references deletes it at once.
TEST_F(WorkerTaskTest, TaskDeletedMidWorkFreesNothingUnderTheWork) {
    static const struct {
        const char *Name;
        int How;  // 0 Workflow_ClearTasks, 1 Workflow_Reset, 2 the workflow released
    } cases[] = {{"clear", 0}, {"reset", 1}, {"release", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (Flow == nullptr) {
            ASSERT_EQ(1, Workflow_Create(&Flow));
        }
        Add(&BlockWorkInterface);
        Load(R"({"w": {"type": "BlockWork", "path": "x", "done": "after"}})");
        Task *task = nullptr;
        ASSERT_EQ(1, Workflow_CreateTask(Flow, "w", NULL, NULL, &task));
        ASSERT_EQ(1, Task_SetInterface(task, &BlockWorkInterface));
        BlockWork_Reset();
        Record = TaskRunRecord();
        int64_t posted = WorkerTask_GetPostCount();
        Task_Start(task);
        ASSERT_TRUE(Pump([] { return BlockWork.Running.load() == 1; }));
        if (c.How == 0)
            Workflow_ClearTasks(Flow);
        else if (c.How == 1)
            Workflow_Reset(Flow);
        else
            Class_Release(&Flow);
        Pump([] { return false; }, 0.05);
        EXPECT_EQ(0, BlockWork.Destroyed.load()) << "the work holds its handler";
        BlockWork.Release = 1;
        ASSERT_TRUE(Pump([] { return BlockWork.Destroyed.load() == 1; }));
        Pump([] { return false; }, 0.05);
        EXPECT_EQ(0, BlockWork.Completes.load());
        EXPECT_EQ(0, EventQueue_GetPendingCount(NULL));
        EXPECT_EQ(posted + 1, WorkerTask_GetPostCount());
        EXPECT_TRUE(Record.Completed.empty());
    }
}
