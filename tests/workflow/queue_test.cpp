// The Queue task type: how many actions run at once, the end of the run,
// and what happens after an error.
#include "workflow/queue.h"

#include "runprobe.h"

// Drives Queue tasks through a workflow of Probe tasks and judges them by what the probes record:
// who started, who completed, in what order and with what result. A probe with "hold" stays open
// until Finish is called for it, so a test can freeze a run and count what the queue has started
// by then. The tests load a document, run its top task and pump the workflow before they read
// Record.
class QueueTest : public RunProbeTest {};

struct QueueConcurrencyCase {
    const char *Concurrency;  // the "concurrentTasks" member, or "" for none
    int Actions;
    int StartedAtOnce;
};

TEST_F(QueueTest, StartsAsManyAsConcurrencyAllows) {
    // Held probes do not end by themselves, so Starts shows how many the queue opens at once: the
    // smaller of the action count and the limit. -1 sets no limit and a missing member means 1. A
    // limit of 3 with two actions gives 2, a limit of 2 with four actions gives 2.
    const QueueConcurrencyCase cases[] = {
        {"\"concurrentTasks\":-1,", 5, 5},
        {"\"concurrentTasks\":3,", 2, 2},
        {"", 3, 1},
        {"\"concurrentTasks\":2,", 4, 2},
    };
    for (const QueueConcurrencyCase &c : cases) {
        SCOPED_TRACE(std::string(c.Concurrency) + " actions " + std::to_string(c.Actions));
        // The names Q, A0, A1 recur in the cases and the counts are compared from zero, so each
        // case needs a fresh workflow.
        NewFlow();
        std::string json =
            "{\"Q\":{\"type\":\"Queue\"," + std::string(c.Concurrency) + "\"actions\":[";
        for (int i = 0; i < c.Actions; i++)
            json += std::string(i ? "," : "") + "\"A" + std::to_string(i) + "\"";
        json += "]}";
        for (int i = 0; i < c.Actions; i++)
            json += ",\"A" + std::to_string(i) + "\":{\"type\":\"Probe\",\"hold\":true}";
        json += "}";
        Load(json);
        Run("Q");
        Pump(20);
        EXPECT_EQ((size_t)c.StartedAtOnce, Record.Starts.size());
        // Completing the held ones one at a time lets the rest follow.
        for (int guard = 0; guard < 50 && !Record.Held.empty(); guard++) {
            Finish(Record.Held.begin()->first.c_str());
            Pump(10);
        }
        // The guard of 50 rounds lets a queue that hangs fail here instead of looping forever.
        ASSERT_TRUE(PumpUntilDone());
        EXPECT_EQ((size_t)c.Actions, Record.Starts.size());
        EXPECT_EQ(1, Record.Completed["Q"]);
    }
}

TEST_F(QueueTest, EmptyListCompletesAtOnce) {
    Load(R"({"Q":{"type":"Queue","actions":[]}})");
    Run("Q");
    ASSERT_TRUE(PumpUntilDone(50));
    EXPECT_TRUE(Record.Starts.empty());
    EXPECT_EQ(1, Record.Completed["Q"]);
}

TEST_F(QueueTest, ConcurrencyBelowMinusOneFails) {
    Load(R"({"Q":{"type":"Queue","concurrentTasks":-2,"actions":["A"]},
             "A":{"type":"Probe"}})");
    Run("Q");
    ASSERT_TRUE(PumpUntilDone(100));
    EXPECT_EQ(0, Record.Completed["Q"]);
    EXPECT_TRUE(HasError("Q", "Task_Error_InvalidArg"));
    // Asked with count, because Completed["A"] would be 0 for a failed run as well as for none.
    EXPECT_EQ(0u, Record.Completed.count("A"));
}

TEST_F(QueueTest, MissingActionsFails) {
    Load(R"({"Q":{"type":"Queue"}})");
    Run("Q");
    ASSERT_TRUE(PumpUntilDone(100));
    EXPECT_EQ(0, Record.Completed["Q"]);
    EXPECT_TRUE(HasError("Q", "Task_Error_MissingArg"));
}

TEST_F(QueueTest, FirstErrorStopsFurtherStarts) {
    Load(R"({"Q":{"type":"Queue","concurrentTasks":2,"actions":["F","B","C"]},
             "F":{"type":"Probe","fail":true},
             "B":{"type":"Probe","hold":true},
             "C":{"type":"Probe"}})");
    Run("Q");
    Pump(20);
    // F failed while B runs: the queue waits for B and starts nothing more.
    EXPECT_EQ(0, Record.Completed["F"]);
    EXPECT_EQ(0u, Record.Completed.count("Q"));
    Finish("B");
    ASSERT_TRUE(PumpUntilDone());
    EXPECT_EQ(0, Record.Completed["Q"]);
    EXPECT_TRUE(HasError("Q", "Probe_Error_Fail") || HasError("F", "Probe_Error_Fail"));
    for (const std::string &name : Record.Starts) EXPECT_NE("C", name);
}

TEST_F(QueueTest, CompletesOnceAfterTheLastAction) {
    Load(R"({"Q":{"type":"Queue","concurrentTasks":-1,"actions":["A","B"]},
             "A":{"type":"Probe"},"B":{"type":"Probe"}})");
    Run("Q");
    ASSERT_TRUE(PumpUntilDone());
    // Pumping on after the end gives a second completion the chance to show.
    Pump(10);
    int completions = 0;
    for (const std::string &name : Record.CompleteOrder) completions += name == "Q";
    EXPECT_EQ(1, completions);
    EXPECT_EQ("Q", Record.CompleteOrder.back());
}

// An owner that fills the queue itself: the task's own start does not load
// the "actions" list.
TEST_F(QueueTest, AttachedQueueRunsWhatItsOwnerAdds) {
    Load(R"({"T":{"type":"Probe","hold":true,"actions":["A"]},
             "A":{"type":"Probe"},"B":{"type":"Probe"}})");
    Run("T");
    Pump(5);
    Task *owner = Held("T");
    ASSERT_NE(nullptr, owner);
    Queue *queue = nullptr;
    ASSERT_EQ(1, Queue_CreateAttached(&queue, owner));
    Queue_AddAction(queue, "B", NULL);
    Queue_FireStart(queue);
    Pump(20);
    // T is itself the first start, so index 1 is the first action of the queue; A from T's own
    // list must not appear.
    ASSERT_EQ(2u, Record.Starts.size());
    EXPECT_EQ("B", Record.Starts[1]);
    // The attached queue ends its owner: T completes although the test never finished it.
    EXPECT_EQ(1, Record.Completed["T"]);
    Record.Held.erase("T");
    Queue_Delete(&queue);
    ASSERT_TRUE(PumpUntilDone());
}
