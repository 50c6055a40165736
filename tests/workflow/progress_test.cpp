// The Progress task type: shares of the chained tasks, shares moved on from
// tasks that never ran, time estimates, loops in the chain and reports
// that say nothing about the figure.
#include "workflow/progress.h"

#include <math.h>

#include "runprobe.h"

class ProgressTest : public RunProbeTest {};

TEST_F(ProgressTest, UnweightedTasksShareWhatIsLeft) {
    Load(R"({"P":{"type":"Progress","actions":["A","B","C"]},
             "A":{"type":"Probe","hold":true,"progressWeight":0.5},
             "B":{"type":"Probe","hold":true},
             "C":{"type":"Probe","hold":true}})");
    Run("P");
    Pump(10);
    Finish("A");
    Pump(10);
    EXPECT_NEAR(0.5, LastOverall(), 1e-9);
    Task_SetProgress(Held("B"), 0.5);
    EXPECT_NEAR(0.625, LastOverall(), 1e-9);
    Finish("B");
    Pump(10);
    EXPECT_NEAR(0.75, LastOverall(), 1e-9);
    Finish("C");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_NEAR(1.0, LastOverall(), 1e-9);
    EXPECT_EQ(1, Record.Completed["P"]);
}

// The same value twice fires once; an indeterminate or broken report
// changes nothing.
TEST_F(ProgressTest, ReportsOutsideTheRangeChangeNothing) {
    Load(R"({"P":{"type":"Progress","actions":["A"]},"A":{"type":"Probe","hold":true}})");
    Run("P");
    Pump(10);
    Task *a = Held("A");
    ASSERT_NE(nullptr, a);
    Task_SetProgress(a, 0.4);
    ASSERT_EQ(1u, Record.AllOverall.size());
    EXPECT_NEAR(0.4, LastOverall(), 1e-9);
    const double reports[] = {0.4, -1, 1.5, NAN, INFINITY};
    for (double report : reports) {
        Task_SetProgress(a, report);
        EXPECT_EQ(1u, Record.AllOverall.size()) << report;
    }
    Task_SetProgress(a, 0.6);
    EXPECT_NEAR(0.6, LastOverall(), 1e-9);
    Finish("A");
    ASSERT_TRUE(PumpUntilDone());
}

// Pick succeeds, so its "success" branch B runs and A never does: A's
// share moves on to B and C, and B's half way is a quarter of the bar.
TEST_F(ProgressTest, SkippedTaskLeavesNoGap) {
    Load(R"({"P":{"type":"Progress","verbose":true,"actions":["Pick","C"],
                  "taskChainParameter":["failure","success"]},
             "Pick":{"type":"Probe","progressWeight":0,"failure":"A","success":"B"},
             "A":{"type":"Probe"},
             "B":{"type":"Probe","hold":true},
             "C":{"type":"Probe","hold":true}})");
    Run("P");
    Pump(20);
    Task *b = Held("B");
    ASSERT_NE(nullptr, b);
    Task_SetProgress(b, 0.5);
    EXPECT_NEAR(0.25, LastOverall(), 1e-9);
    Finish("B");
    Pump(20);
    EXPECT_NEAR(0.5, LastOverall(), 1e-9);
    Finish("C");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_NEAR(1.0, LastOverall(), 1e-9);
    for (const std::string &name : Record.Starts) EXPECT_NE("A", name);
}

// Weighted tasks that take the whole bar leave the others nothing, not a
// negative share that pulls the later ranges below the figure shown.
TEST_F(ProgressTest, UnweightedTasksGetNothingWhenTheShareIsUsedUp) {
    Load(R"({"P":{"type":"Progress","actions":["A","B","C"]},
             "A":{"type":"Probe","hold":true,"progressWeight":0.6},
             "B":{"type":"Probe","hold":true},
             "C":{"type":"Probe","hold":true,"progressWeight":0.4}})");
    Run("P");
    Pump(10);
    Finish("A");
    Pump(10);
    EXPECT_NEAR(0.6, LastOverall(), 1e-9);
    Finish("B", 0.5);
    Pump(10);
    Task_SetProgress(Held("C"), 0.5);
    EXPECT_NEAR(0.8, LastOverall(), 1e-9);
    Finish("C");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_NEAR(1.0, LastOverall(), 1e-9);
    for (size_t i = 1; i < Record.AllOverall.size(); i++)
        EXPECT_GE(Record.AllOverall[i], Record.AllOverall[i - 1] - 1e-9) << i;
}

TEST_F(ProgressTest, WaitTimeEstimateRisesEverySecond) {
    Load(R"({"P":{"type":"Progress","actions":["W"]},
             "W":{"type":"Probe","hold":true,"progressWaitTime":10}})");
    Run("P");
    Pump(10);
    ASSERT_NE(nullptr, Held("W"));
    EXPECT_TRUE(Record.AllOverall.empty());
    for (int second = 1; second <= 3; second++) {
        ManualClock_Advance(1000);
        Pump(2);
        EXPECT_NEAR(0.1 * second, LastOverall(), 1e-6) << second;
    }
    ManualClock_Advance(500);
    Pump(2);
    EXPECT_NEAR(0.3, LastOverall(), 1e-6);
    Finish("W");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_NEAR(1.0, LastOverall(), 1e-9);
    const size_t fired = Record.AllOverall.size();
    ManualClock_Advance(2000);
    Pump(3);
    EXPECT_EQ(fired, Record.AllOverall.size());
}

TEST_F(ProgressTest, TogglePauseHoldsTheEstimate) {
    Load(R"({"P":{"type":"Progress","actions":["W"]},
             "W":{"type":"Probe","hold":true,"progressWaitTime":10}})");
    Run("P");
    Pump(10);
    Task *task = nullptr;
    ASSERT_EQ(1, Workflow_FindTaskByName(Flow, "P", &task));
    const std::string sender = ((Progress *)task->Handler)->Class.InstanceId;
    ManualClock_Advance(1000);
    Pump(2);
    EXPECT_NEAR(0.1, LastOverall(), 1e-6);
    NotificationCenter_Fire("Progress", "TogglePause", sender.c_str(), NULL);
    ManualClock_Advance(3000);
    Pump(2);
    EXPECT_NEAR(0.1, LastOverall(), 1e-6);
    NotificationCenter_Fire("Progress", "TogglePause", sender.c_str(), NULL);
    ManualClock_Advance(1000);
    Pump(2);
    EXPECT_NEAR(0.2, LastOverall(), 1e-6);
    Finish("W");
    ASSERT_TRUE(PumpUntilDone());
}

// A chain that leads back to its start ends at the first name seen again.
TEST_F(ProgressTest, ChainsThatLoopComplete) {
    Load(R"({"P":{"type":"Progress","actions":["A"],"taskChainParameter":["next"]},
             "A":{"type":"Probe","next":"B"},
             "B":{"type":"Probe","next":"A"}})");
    Run("P");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(1, Record.Completed["P"]);
    // A has run; B, the last bound, is marked complete with the run.
    EXPECT_NEAR(1.0, LastOverall(), 1e-9);
    Dictionary *definition = nullptr, *entry = nullptr;
    ASSERT_EQ(1, Workflow_GetDefinition(Flow, &definition));
    ASSERT_EQ(1, Dictionary_GetDictionary(definition, "B", &entry));
    char name[64] = "";
    Dictionary_GetString(entry, "progressTaskName", name, sizeof(name));
    EXPECT_STREQ("B", name);
}

TEST_F(ProgressTest, MaxPercentageScalesTheFigure) {
    Load(R"({"P":{"type":"Progress","maxPercentage":50,"actions":["A","B"]},
             "A":{"type":"Probe"},"B":{"type":"Probe"}})");
    Run("P");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_NEAR(0.5, LastOverall(), 1e-9);
}

TEST_F(ProgressTest, MissingChainTaskFails) {
    Load(R"({"P":{"type":"Progress","actions":["A","Nope"]},"A":{"type":"Probe"}})");
    Run("P");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(0, Record.Completed["P"]);
    EXPECT_TRUE(HasError("P", "Task_Error_MissingArg"));
}

// Reports of a task of another workflow do not move the figure.
TEST_F(ProgressTest, OtherWorkflowsAreIgnored) {
    Load(R"({"P":{"type":"Progress","actions":["A"]},"A":{"type":"Probe","hold":true}})");
    Run("P");
    Pump(10);
    Workflow *other = nullptr;
    ASSERT_EQ(1, Workflow_Create(&other));
    Workflow_AddTaskHandler(other, &ProbeTaskInterface);
    const char *json = R"({"X":{"type":"Probe","hold":true}})";
    ASSERT_EQ(1, Workflow_LoadText(other, json, (int32_t)strlen(json)));
    ASSERT_EQ(1, Workflow_RunTask(other, "X", NULL, NULL, NULL));
    Pump(10);
    ASSERT_NE(nullptr, Held("X"));
    Task_SetProgress(Held("X"), 0.5);
    EXPECT_TRUE(Record.AllOverall.empty());
    Finish("X");
    Pump(10);
    EXPECT_TRUE(Record.AllOverall.empty());
    Class_Release(&other);
    Finish("A");
    ASSERT_TRUE(PumpUntilDone());
}
