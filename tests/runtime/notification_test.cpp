// Notification center: key levels and their order, walks that callbacks
// change, delayed fires and per-tick observers on a hand-moved clock, and
// the JSON pages receive, checked by python3's json module.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/text.h"
#include "docs/json.h"
#include "support/eventqueue_env.h"

namespace {

// Registers observers, fires notifications on the test thread and compares the text lines the
// callbacks leave behind. Record adds one line per call to Calls, so a single vector comparison
// checks who was called, in what order and with which texts. Page tests bind script instances
// whose Post callback collects JSON payloads, which python3 then reduces to summary lines, while
// References logs the announcements of reference changes. The fixture empties Calls before each
// test and runs one more process step afterwards, because a removed observer stays pending until
// NotificationCenter_Process applies it.
std::vector<std::string> Calls;

// Its address is the context an observer is registered under, and the label shows in Calls which
// registration was reached.
struct Observer {
    std::string Label;
};

// Builds "label:type.name.sender" and appends "=value" when the info holds a string under "v". A
// fire of T, N, S with v set to "1" gives "o:T.N.S=1" for the observer labelled o.
int Record(void *context, const char *type, const char *name, const char *sender,
           Dictionary *info) {
    Observer *observer = (Observer *)context;
    std::string line = observer->Label + ":" + type + "." + name + "." + sender;
    if (info != NULL) {
        const char *text = NULL;
        if (Dictionary_GetStringPtr(info, "v", &text) && text != NULL)
            line += "=" + std::string(text);
    }
    Calls.push_back(line);
    return 1;
}

class NotificationTest : public EventEnvTest {
   protected:
    void SetUp() override {
        EventEnvTest::SetUp();
        Calls.clear();
    }
    // Applies pending removals so the fixture's shutdown finds none left.
    void TearDown() override {
        NotificationCenter_Process();
        EventEnvTest::TearDown();
    }
};

// Registration runs from the most specific key to the least, the reverse of the expected call
// order, so the result cannot come from insertion order.
TEST_F(NotificationTest, KeyLevelsAreCalledAllThenTypeNameThenSender) {
    Observer all{"all"}, any{"any"}, one{"one"}, other{"other"};
    NotificationCenter_AddInstanceObserver("T", "N", "S", &one, Record);
    NotificationCenter_AddInstanceObserver("T", "N", "X", &other, Record);
    NotificationCenter_AddObserver("T", "N", &any, Record);
    NotificationCenter_AddInstanceObserver(NULL, NULL, NULL, &all, Record);
    struct Case {
        const char *sender;
        std::vector<std::string> expected;
    };
    // A NULL sender reaches callbacks as "Global" and skips sender-specific observers. The
    // spelled-out "GLOBAL" calls the same two observers but arrives as written. The observer on
    // sender X must stay silent in all three cases.
    const Case cases[] = {
        {"S", {"all:T.N.S", "any:T.N.S", "one:T.N.S"}},
        {NULL, {"all:T.N.Global", "any:T.N.Global"}},
        {"GLOBAL", {"all:T.N.GLOBAL", "any:T.N.GLOBAL"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sender != NULL ? c.sender : "NULL");
        Calls.clear();
        EXPECT_EQ(1, NotificationCenter_Fire("T", "N", c.sender, NULL));
        EXPECT_EQ(c.expected, Calls);
    }
    // No other wildcard: a type "Global" with a real name is its own key.
    Calls.clear();
    // Were the type "Global" treated as a wildcard, this observer would add an "other:" line to
    // the fire of T below.
    NotificationCenter_AddObserver("Global", "N", &other, Record);
    NotificationCenter_Fire("T", "N", "Z", NULL);
    EXPECT_EQ(std::vector<std::string>({"all:T.N.Z", "any:T.N.Z"}), Calls);
    NotificationCenter_RemoveObserver("Global", "N", &other, Record);
    NotificationCenter_RemoveInstanceObserver("T", "N", "S", &one, Record);
    NotificationCenter_RemoveInstanceObserver("T", "N", "X", &other, Record);
    NotificationCenter_RemoveObserver("T", "N", &any, Record);
    NotificationCenter_RemoveInstanceObserver(NULL, NULL, NULL, &all, Record);
}

TEST_F(NotificationTest, KeysIgnoreCaseAndObserversGetTheirRegisteredTexts) {
    Observer o{"o"};
    NotificationCenter_AddObserver("repository", "status", &o, Record);
    NotificationCenter_Fire("Repository", "Status", "id1", NULL);
    // Type and name come back in the lower case used at registration, although the fire used
    // capitals; the sender is passed as the fire gave it.
    EXPECT_EQ(std::vector<std::string>({"o:repository.status.id1"}), Calls);
    NotificationCenter_RemoveObserver("REPOSITORY", "STATUS", &o, Record);
    NotificationCenter_Process();
    NotificationCenter_Fire("Repository", "Status", "id1", NULL);
    // Still the single line from the first fire: the removal, written in capitals, matched the
    // lower-case registration.
    EXPECT_EQ(1u, Calls.size());
}

// Walk mutations: A removes B (later in the list) and adds C.
Observer WalkA{"A"}, WalkB{"B"}, WalkC{"C"};

int RemoveBAddC(void *context, const char *type, const char *name, const char *sender,
                Dictionary *info) {
    // Recorded before the list is changed, so A's line comes ahead of whatever the rest of the
    // walk calls.
    Record(context, type, name, sender, info);
    NotificationCenter_RemoveObserver("T", "N", &WalkB, Record);
    NotificationCenter_AddObserver("T", "N", &WalkC, Record);
    NotificationCenter_RemoveObserver("T", "N", &WalkA, RemoveBAddC);  // itself
    return 1;
}

TEST_F(NotificationTest, CallbacksMayChangeTheWalkTheyRunIn) {
    NotificationCenter_AddObserver("T", "N", &WalkA, RemoveBAddC);
    NotificationCenter_AddObserver("T", "N", &WalkB, Record);
    NotificationCenter_Fire("T", "N", "S", NULL);
    // B is skipped as soon as it is removed, even though the removal is still pending, and C is
    // reached by the walk during which it was added.
    EXPECT_EQ(std::vector<std::string>({"A:T.N.S", "C:T.N.S"}), Calls);
    Calls.clear();
    NotificationCenter_Fire("T", "N", "S", NULL);  // before the removals are applied
    EXPECT_EQ(std::vector<std::string>({"C:T.N.S"}), Calls);
    NotificationCenter_Process();
    Calls.clear();
    NotificationCenter_Fire("T", "N", "S", NULL);
    EXPECT_EQ(std::vector<std::string>({"C:T.N.S"}), Calls);
    NotificationCenter_RemoveObserver("T", "N", &WalkC, Record);
}

// Counting from the start of the test, "late" is due at 1500 ms; "early" is queued at 500 with a
// delay of 1000 and is also due at 1500; "now" is due at 500. The process calls happen at 500,
// 1499 and 1500, so the last one finds two due together and runs them in the order they were
// queued, not by length of delay.
TEST_F(NotificationTest, DelayedFiresAreDueAgainstOneNowInQueueOrder) {
    Observer o{"o"};
    NotificationCenter_AddObserver("T", "N", &o, Record);
    NotificationCenter_FireAfterDelayWithJSON("T", "N", "late", 1500, "{\"v\":\"%s\"}", "1");
    ManualClock_Advance(500);
    NotificationCenter_FireAfterDelayWithJSON("T", "N", "early", 1000, "{\"v\":\"%s\"}", "2");
    NotificationCenter_FireAfterDelay("T", "N", "now", 0, NULL);
    NotificationCenter_Process();
    EXPECT_EQ(std::vector<std::string>({"o:T.N.now"}), Calls);
    ManualClock_Advance(999);  // 1499 ms after the first
    NotificationCenter_Process();
    EXPECT_EQ(1u, Calls.size());
    ManualClock_Advance(1);
    NotificationCenter_Process();
    EXPECT_EQ(std::vector<std::string>({"o:T.N.now", "o:T.N.late=1", "o:T.N.early=2"}), Calls);
    NotificationCenter_RemoveObserver("T", "N", &o, Record);
}

// A is added before B, yet B runs first on both ticks. The key given at registration arrives as
// the sender.
TEST_F(NotificationTest, PerTickObserversRunNewestKeyFirst) {
    Observer a{"A"}, b{"B"};
    NotificationCenter_AddProcessObserver("A", &a, Record);
    NotificationCenter_AddProcessObserver("B", &b, Record);
    NotificationCenter_Process();
    NotificationCenter_Process();
    EXPECT_EQ(std::vector<std::string>(
                  {"B:NotificationCenter.Process.B", "A:NotificationCenter.Process.A",
                   "B:NotificationCenter.Process.B", "A:NotificationCenter.Process.A"}),
              Calls);
    NotificationCenter_RemoveProcessObserver("A", &a, Record);
    NotificationCenter_RemoveProcessObserver("B", &b, Record);
}

TEST_F(NotificationTest, JsonInfoThatDoesNotParseFiresNothing) {
    Observer o{"o"};
    NotificationCenter_AddObserver("T", "N", &o, Record);
    EXPECT_EQ(0, NotificationCenter_FireWithJSONString("T", "N", "S", "{\"v\":"));
    // The format expands to "[1", an array that is never closed, so the fire returns 0 and calls
    // nobody.
    EXPECT_EQ(0, NotificationCenter_FireWithJSON("T", "N", "S", "[%s", "1"));
    // A NULL format is not a parse failure: the notification goes out without info, which gives
    // the line with no "=" part.
    EXPECT_EQ(1, NotificationCenter_FireWithJSON("T", "N", "S", NULL));
    // This variant takes the text as it is. The "%s" inside the value is not a format directive
    // and reaches the observer unchanged.
    EXPECT_EQ(1, NotificationCenter_FireWithJSONString("T", "N", "S", "{\"v\":\"%s\"}"));
    EXPECT_EQ(std::vector<std::string>({"o:T.N.S", "o:T.N.S=%s"}), Calls);
    NotificationCenter_RemoveObserver("T", "N", &o, Record);
}

TEST_F(NotificationTest, ObserverLeftOnAnInstanceIsFatal) {
    Observer o{"o"};
    NotificationCenter_AddObserver("T", "N", &o, Record);
    // The death test runs the call in a child process, so the exit does not end this one and the
    // observer is still registered here afterwards.
    EXPECT_EXIT(NotificationCenter_AssertInstance(&o), ::testing::ExitedWithCode(1),
                "Instance still has 1 references");
    EXPECT_EQ(1, NotificationCenter_AssertInstance(&WalkA));
    NotificationCenter_RemoveObserver("T", "N", &o, Record);
    // No process step has run since the removal, so a pending removal must already be left out of
    // the count.
    EXPECT_EQ(1, NotificationCenter_AssertInstance(&o)) << "a removed observer no longer counts";
}

// --- pages ---------------------------------------------------------------

struct Page {
    std::vector<std::string> Payloads;
};

// Stands in for a page: the context is the Page bound to the script instance, and the payload is
// kept for later parsing. The instance id must be that of the notification center itself, not of
// the script instance.
int Post(void *context, const char *instanceId, const char *json, int32_t flag) {
    EXPECT_EQ(0, flag);
    EXPECT_STREQ(Class_ConvertToInstanceId(GlobalNotificationCenter), instanceId);
    ((Page *)context)->Payloads.push_back(json);
    return 1;
}

// Gives the second page a callback address of its own while behaving exactly like Post.
int Post2(void *context, const char *instanceId, const char *json, int32_t flag) {
    return Post(context, instanceId, json, flag);
}

std::vector<std::string> References;

int RecordReference(void *, const char *, const char *, const char *sender, Dictionary *info) {
    int32_t addRef = -1;
    Dictionary_GetBoolean(info, "addRef", &addRef);
    // Cut to eight characters so the 300-character sender shows up as "ssssssss"; the sender "X"
    // is shorter and stays whole.
    References.push_back(std::string(sender).substr(0, 8) + (addRef ? " true" : " false"));
    return 1;
}

// Each payload parsed by python3: one summary line per payload.
std::vector<std::string> ParseWithPython(const std::vector<std::string> &payloads) {
    std::string path = CoreTest_TempDir("peers") + "/payloads.txt";
    FILE *file = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, file);
    // One payload per line is what the reader expects. A raw line break inside a payload would
    // split it in two and make python3 fail, which the exit status check catches.
    for (const std::string &payload : payloads) fprintf(file, "%s\n", payload.c_str());
    fclose(file);
    std::string command =
        "/usr/bin/python3 -c 'import json,sys\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    d = json.loads(line)\n"
        "    print(\"%s|%s|%d|%d|%s\" % (d[\"type\"], d[\"notification\"], len(d[\"sender\"]),"
        " d[\"callbackId\"], json.dumps(d[\"info\"], separators=(\",\", \":\"))))' " +
        path;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    std::vector<std::string> lines;
    char line[4096];
    while (fgets(line, sizeof(line), pipe) != NULL) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        lines.push_back(text);
    }
    EXPECT_EQ(0, pclose(pipe)) << "python3 could not parse a payload";
    return lines;
}

TEST_F(NotificationTest, HostilePageDataGivesValidJsonAndCountsReferences) {
    Page window1, window2;
    NotificationCenterScriptInstance *first = NULL, *second = NULL, *again = NULL;
    NotificationCenter_CreateScriptInstance(&first);
    NotificationCenter_CreateScriptInstance(&second);
    NotificationCenter_CreateScriptInstance(&again);
    NotificationCenter_BindScriptInstance(first, &window1, Post);
    NotificationCenter_BindScriptInstance(second, &window2, Post2);
    NotificationCenter_BindScriptInstance(again, &window1, Post);  // same page: not linked
    References.clear();
    Observer refs{"refs"};
    NotificationCenter_AddObserver("NotificationCenter", "Interop", &refs, RecordReference);

    const std::string type = "a\"b\\";
    const std::string sender(300, 's');
    // This id is 2^53 + 1, which a double cannot hold; passing through one would change it to a
    // neighbouring number and fail the comparison.
    NotificationCenter_AddInteropObserver(type.c_str(), "N", 9007199254740993LL);
    NotificationCenter_AddInteropInstanceObserver("T", "N", "X", 7);

    struct Case {
        const char *type, *sender, *info;
        const char *expected;
    };
    // Python prints the decoded type, so the expected text has the plain quote and backslash, not
    // their JSON escapes.
    std::string hostile = type + "|N|300|9007199254740993|[1,2]";
    const Case cases[] = {
        {type.c_str(), sender.c_str(), "[1,2]", hostile.c_str()},
        {"T", "X", "\"nope\"", "T|N|1|7|\"nope\""},
        {"T", "X", "{\"a\":{\"b\":[true,null]},\"c\":\"\\u00e9\"}",
         "T|N|1|7|{\"a\":{\"b\":[true,null]},\"c\":\"\\u00e9\"}"},
        {"T", "X", "[]", "T|N|1|7|[]"},
        {"T", "X", "{}", "T|N|1|7|{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.info);
        window1.Payloads.clear();
        window2.Payloads.clear();
        EXPECT_EQ(1, NotificationCenter_FireWithJSONString(c.type, "N", c.sender, c.info));
        // Exactly one payload for window1 although two instances were bound to it; had the second
        // been linked too, there would be two.
        ASSERT_EQ(1u, window1.Payloads.size());
        ASSERT_EQ(1u, window2.Payloads.size());
        EXPECT_EQ(window1.Payloads, window2.Payloads);
        EXPECT_EQ(std::vector<std::string>({c.expected}), ParseWithPython(window1.Payloads));
    }
    // Without info the page sees an empty object.
    window1.Payloads.clear();
    NotificationCenter_Fire("T", "N", "X", NULL);
    EXPECT_EQ(std::vector<std::string>({"T|N|1|7|{}"}), ParseWithPython(window1.Payloads));

    // Two pages took a reference on the long sender: one "addRef" true.
    const std::string x = "X";
    // The long sender was fired once to two pages, giving 2. "X" was fired by four cases and once
    // without info, five times two pages, giving 10.
    EXPECT_EQ(2, NotificationCenter_GetInteropReferenceCount(sender.c_str()));
    EXPECT_EQ(10, NotificationCenter_GetInteropReferenceCount("X"));
    // Twelve references were taken but just two announcements made: a sender is announced when its
    // count leaves zero, not on each further reference.
    EXPECT_EQ(std::vector<std::string>({"ssssssss true", "X true"}), References);
    References.clear();
    // Goes from 2 to 1, which is not announced; the next release reaches 0 and is announced with
    // "addRef" false.
    EXPECT_EQ(1, NotificationCenter_ReleaseInteropReference(sender.c_str()));
    EXPECT_EQ(std::vector<std::string>(), References);
    EXPECT_EQ(1, NotificationCenter_ReleaseInteropReference(sender.c_str()));
    EXPECT_EQ(std::vector<std::string>({"ssssssss false"}), References);
    // At zero a release returns 0, as it does for a sender that was never referenced, and the
    // count does not go negative.
    EXPECT_EQ(0, NotificationCenter_ReleaseInteropReference(sender.c_str()));
    EXPECT_EQ(0, NotificationCenter_ReleaseInteropReference("never"));
    EXPECT_EQ(1u, References.size()) << "a release without a reference changes nothing";
    EXPECT_EQ(0, NotificationCenter_GetInteropReferenceCount(sender.c_str()));

    EXPECT_EQ(1, NotificationCenter_RemoveInteropObserver(type.c_str(), "N", 9007199254740993LL));
    EXPECT_EQ(1, NotificationCenter_RemoveInteropInstanceObserver("T", "N", "X", 7));
    // The same removal a second time finds nothing and returns 0.
    EXPECT_EQ(0, NotificationCenter_RemoveInteropInstanceObserver("T", "N", "X", 7));
    NotificationCenter_RemoveObserver("NotificationCenter", "Interop", &refs, RecordReference);
    Class_ReleaseCallback(&first);
    Class_ReleaseCallback(&second);
    Class_ReleaseCallback(&again);
}

TEST_F(NotificationTest, ScriptObserverRemovedUnderOneKeyKeepsServingAnother) {
    Page window;
    NotificationCenterScriptInstance *instance = NULL;
    NotificationCenter_CreateScriptInstance(&instance);
    NotificationCenter_BindScriptInstance(instance, &window, Post);
    // Both keys share callback id 5, so a removal has to match the key as well as the id; removing
    // by id alone would silence "Two" as well.
    NotificationCenter_AddInteropObserver("T", "One", 5);
    NotificationCenter_AddInteropObserver("T", "Two", 5);
    EXPECT_EQ(0, NotificationCenter_RemoveInteropObserver("T", "Three", 5));
    EXPECT_EQ(1, NotificationCenter_RemoveInteropObserver("T", "One", 5));
    NotificationCenter_Process();
    NotificationCenter_Fire("T", "One", "S", NULL);
    NotificationCenter_Fire("T", "Two", "S", NULL);
    // The fire of "One" reaches no page once its key is removed, so the single payload comes from
    // "Two".
    ASSERT_EQ(1u, window.Payloads.size());
    EXPECT_EQ(std::vector<std::string>({"T|Two|1|5|{}"}), ParseWithPython(window.Payloads));
    EXPECT_EQ(1, NotificationCenter_RemoveInteropObserver("T", "Two", 5));
    // With no page bound nothing is delivered and no count changes.
    Class_ReleaseCallback(&instance);
    NotificationCenter_AddInteropObserver("T", "One", 6);
    NotificationCenter_Fire("T", "One", "S2", NULL);
    // References are counted per page that received the payload, so with none bound the sender
    // stays at zero.
    EXPECT_EQ(0, NotificationCenter_GetInteropReferenceCount("S2"));
    EXPECT_EQ(1, NotificationCenter_RemoveInteropObserver("T", "One", 6));
    // Gives back the one reference that the delivery of "Two" took on sender "S".
    NotificationCenter_ReleaseInteropReference("S");
}

TEST_F(NotificationTest, ShutdownFreesWhatWasLeft) {
    Observer o{"o"};
    NotificationCenter_AddObserver("T", "N", &o, Record);
    NotificationCenter_AddProcessObserver("P", &o, Record);
    NotificationCenter_AddInteropObserver("T", "N", 1);
    // The clock moves only by hand and this test never advances it, so the fire is still waiting
    // at shutdown.
    NotificationCenter_FireAfterDelayWithJSON("T", "N", "S", 100000, "{\"v\":1}");
    NotificationCenter_Shutdown();  // the fixture's leak check covers the rest
    // A waiting fire is dropped by shutdown rather than delivered early.
    EXPECT_TRUE(Calls.empty());
    // The fixture shuts the center down again in its tear-down, so it has to be running by then.
    ASSERT_EQ(1, NotificationCenter_Init());
}

}  // namespace
