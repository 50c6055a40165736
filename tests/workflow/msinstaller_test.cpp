// The installer runner against recorded installer messages: the progress
// arithmetic, the event table, the progress text parser, what the installer
// is told, and a stop while the installer waits.
#include "workflow/msinstaller.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "installer_script.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"

// Plays recorded messages through a scripted installer service and compares what the runner posts
// and answers with tables. Observers bound to the runner's instance id run on the main thread and
// collect events and the end report into the fixture. The runner works on its own thread, so a
// test starts it, pumps the notification center and the event queue until the end report arrives,
// and then reads the collected state. Script is shared with that thread through the service
// pointer and has to outlive the runner. Two tests call the message handler directly, without a
// start.
struct RunnerEvent {
    int64_t Type, Progress, Total;
    std::string Message;
    // Message is left out of the comparison, so the expected tables can carry empty texts. A test
    // that cares about a text compares Message itself.
    bool operator==(const RunnerEvent &other) const {
        return Type == other.Type && Progress == other.Progress && Total == other.Total;
    }
};

// GoogleTest finds this by argument lookup and prints the three compared numbers, so a failed
// vector comparison shows {1,100,1000} instead of raw bytes.
static void PrintTo(const RunnerEvent &event, std::ostream *out) {
    *out << "{" << event.Type << "," << event.Progress << "," << event.Total << "}";
}

class MSInstallerTest : public CoreTest {
   protected:
    MSInstallerTest() : CoreTest(0, "unzipper") {}
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_EQ(1, MSInstaller_Create(&Runner));
        ASSERT_EQ(1, MSInstaller_SetService(Runner, &InstallerScriptService, &Script));
        // Attach reads the runner's InstanceId, so the runner has to exist by now.
        Attach();
    }
    void TearDown() override {
        // The runner goes first, while Script still exists. Its observers are removed with it, so
        // the flush that follows cannot call back into this test.
        DropRunner();
        NotificationCenter_Process();
        CoreTest::TearDown();
    }
    void Attach() {
        NotificationCenter_AddInstanceObserver("MSInstaller", "Event", Runner->Class.InstanceId,
                                               this, OnEvent);
        NotificationCenter_AddInstanceObserver("MSInstaller", "Complete", Runner->Class.InstanceId,
                                               this, OnComplete);
    }
    void Detach() {
        NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", Runner->Class.InstanceId,
                                                  this, OnEvent);
        NotificationCenter_RemoveInstanceObserver("MSInstaller", "Complete",
                                                  Runner->Class.InstanceId, this, OnComplete);
    }
    // Also serves tests that replace or delete the runner themselves: MSInstaller_Delete leaves
    // Runner null, and a second call then returns at once. Detach has to precede the delete
    // because it reads InstanceId from the runner.
    void DropRunner() {
        if (Runner == nullptr)
            return;
        Detach();
        MSInstaller_Delete(&Runner);
    }
    static int OnEvent(void *context, const char *, const char *, const char *sender,
                       Dictionary *info) {
        MSInstallerTest *test = (MSInstallerTest *)context;
        RunnerEvent event{};
        const char *message = NULL;
        // Starts at 1, so an event whose "canRemote" is not read into it counts as remote and
        // fails the check for false.
        int32_t flag = 1;
        Dictionary_GetInt64(info, "type", &event.Type);
        Dictionary_GetInt64(info, "progress", &event.Progress);
        Dictionary_GetInt64(info, "total", &event.Total);
        // The text is copied into a std::string, so the collected event does not depend on info
        // after the callback returns.
        if (Dictionary_GetStringPtr(info, "message", &message) && message != NULL)
            event.Message = message;
        Dictionary_GetBoolean(info, "canRemote", &flag);
        // Both flags accumulate: a single remote event, or a single one delivered off the main
        // thread, decides the result for the whole run.
        test->CanRemote |= flag != 0;
        test->OnMainThread &= Thread_GetCurrentId() == Thread_GetMainId();
        test->Senders.push_back(sender);
        test->Events.push_back(event);
        return 1;
    }
    static int OnComplete(void *context, const char *, const char *, const char *,
                          Dictionary *info) {
        MSInstallerTest *test = (MSInstallerTest *)context;
        Dictionary_GetBoolean(info, "successful", &test->Successful);
        Dictionary_GetInt64(info, "exitCode", &test->ExitCode);
        // Counted rather than flagged, so a second end report would show. Successful and ExitCode
        // start at -1, which differs from the 0 and 1 a report can give for success.
        test->Completed++;
        return 1;
    }
    // Main ticks until the runner reported its end (about ten seconds).
    bool PumpUntilComplete() {
        for (int i = 0; i < 10000 && Completed == 0; i++) {
            NotificationCenter_Process();
            EventQueue_Process();
            if (Completed == 0)
                usleep(1000);
        }
        // False means the rounds ran out, so a runner that never reports fails the test instead of
        // hanging it.
        return Completed != 0;
    }
    // A failed ASSERT in here leaves just this helper, and the calling test goes on to its own
    // checks.
    void Play(const char *fixture, int32_t result) {
        // Messages and Result have to be in place before the start, because the runner's thread
        // reads them from then on.
        Script.Messages = InstallerScript_Load(fixture);
        ASSERT_FALSE(Script.Messages.empty()) << fixture;
        Script.Result = result;
        ASSERT_EQ(1, MSInstaller_SetPackagePath(Runner, "/srv/packages/app.msi"));
        ASSERT_EQ(1, MSInstaller_Start(Runner));
        ASSERT_TRUE(PumpUntilComplete());
    }
    InstallerScript Script;
    MSInstaller *Runner = nullptr;
    std::vector<RunnerEvent> Events;
    std::vector<std::string> Senders;
    bool CanRemote = false;
    bool OnMainThread = true;
    int32_t Successful = -1;
    int64_t ExitCode = -1;
    int Completed = 0;
};

TEST_F(MSInstallerTest, RecordedInstallationGivesTheProgressArithmetic) {
    Play("msi_install.txt", 0);
    // (type, ticks, total) worked out by hand from the fixture: an
    // ActionData before any reset is dropped, a reset after a script reset
    // starts at its total, backward resets count down, action-data steps
    // follow the direction, and "1: x 2: 3" is dropped.
    const std::vector<RunnerEvent> expected = {
        {11, 0, 0, ""},     {1, 0, 1000, ""},    {9, 0, 1000, ""},   {1, 0, 1000, ""},
        {1, 100, 1000, ""}, {10, 100, 1000, ""}, {1, 200, 1000, ""}, {10, 200, 1000, ""},
        {1, 500, 1000, ""}, {1, 0, 1000, ""},    {1, 250, 1000, ""}, {1, 400, 400, ""},
        {1, 300, 400, ""},  {9, 300, 400, ""},   {10, 300, 400, ""}, {1, 300, 400, ""},
        {1, 250, 400, ""},  {10, 250, 400, ""},  {1, 0, 800, ""},    {1, 900, 800, ""},
        {12, 900, 800, ""},
    };
    EXPECT_EQ(expected, Events);
    EXPECT_EQ(1, Completed);
    EXPECT_EQ(1, Successful);
    EXPECT_EQ(0, ExitCode);
    EXPECT_FALSE(CanRemote);
    EXPECT_TRUE(OnMainThread);
    for (const std::string &sender : Senders) EXPECT_EQ(Runner->Class.InstanceId, sender);
    // Guards the index below: the third event is the first type 9 row, and its text is not covered
    // by the table comparison.
    ASSERT_GE(Events.size(), 3u);
    EXPECT_EQ("Action 12:00:00: InstallFiles. Copying new files", Events[2].Message);
    // Every message was answered "handled".
    for (int32_t answer : Script.Answers) EXPECT_EQ(MSINSTALLER_ANSWER_OK, answer);
}

TEST_F(MSInstallerTest, EveryMessageKindGetsItsEventAndAnswer) {
    // The installer returns a failure here, so the end report has to follow the result code even
    // though most messages were answered as handled.
    Play("msi_kinds.txt", MSINSTALLER_RESULT_FAILURE);
    // Event and answer are independent: {7, 0} posts an event but answers 0, while {-1, 0} answers
    // 0 and posts nothing. The 14 rows therefore give 14 answers and 12 events.
    struct Row {
        int64_t Type;  // -1: no event
        int32_t Answer;
    };
    // In the fixture's order; ActionStart counts no progress before a reset.
    const Row rows[] = {{2, 1}, {2, 1}, {2, 1},  {5, 1},  {6, 1},  {7, 0}, {0, 0},
                        {8, 1}, {9, 1}, {-1, 0}, {11, 1}, {12, 1}, {0, 1}, {-1, 0}};
    // Has to stop the test on a mismatch, because the loop indexes rows by the number of answers
    // and would read past the table.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), Script.Answers.size());
    std::vector<int64_t> types;
    for (size_t i = 0; i < Script.Answers.size(); i++) {
        EXPECT_EQ(rows[i].Answer, Script.Answers[i]) << "message " << i;
        if (rows[i].Type >= 0)
            types.push_back(rows[i].Type);
    }
    std::vector<int64_t> seen;
    for (const RunnerEvent &event : Events) seen.push_back(event.Type);
    // Comparing the filtered list as a whole also proves the order, and that the two rows without
    // an event added none.
    EXPECT_EQ(types, seen);
    EXPECT_EQ(0, Successful);
    EXPECT_EQ(MSINSTALLER_RESULT_FAILURE, ExitCode);
}

TEST_F(MSInstallerTest, NamesOfMessageKinds) {
    EXPECT_STREQ("Fatal exit", MSInstaller_MessageTypeName(INSTALLMESSAGE_FATALEXIT));
    // The kind sits in the high bits. Here 0x08000000 is combined with 0x1234, and the low bits
    // must not change the name.
    EXPECT_STREQ("ActionStart", MSInstaller_MessageTypeName(INSTALLMESSAGE_ACTIONSTART | 0x1234));
    EXPECT_STREQ("ShowDialog", MSInstaller_MessageTypeName(INSTALLMESSAGE_SHOWDIALOG));
    // A kind can have a constant and still have no name of its own.
    EXPECT_STREQ("Unknown", MSInstaller_MessageTypeName(INSTALLMESSAGE_COMMONDATA));
    EXPECT_STREQ("Unknown", MSInstaller_MessageTypeName(0x0F000000u));
}

TEST_F(MSInstallerTest, ProgressTextParser) {
    struct Case {
        const char *Text;
        int Parses;
        int32_t Count;
        int32_t Fields[4];
    };
    // Fields behind the last one parsed are expected as 0, as in "1: 3", which gives {3, 0, 0, 0}.
    // The value 99999999999 lies above the 32-bit maximum of 2147483647 and is refused rather than
    // wrapped.
    const Case cases[] = {
        {"1: 0 2: 1000 3: 0 4: 1", 1, 4, {0, 1000, 0, 1}},
        {"1: 0 2: 1000 3: 1 4: 0 ", 1, 4, {0, 1000, 1, 0}},
        {"1: 2 2: 50 3: 7 4: 9", 1, 2, {2, 50, 0, 0}},  // a report stops after field 2
        {"1: 1 2: 24 3: 1 4: 5", 1, 3, {1, 24, 1, 0}},  // action info after field 3
        {"1: 2 2: -5", 1, 2, {2, -5, 0, 0}},
        {"1: 3", 1, 1, {3, 0, 0, 0}},
        {"1: x 2: 3", 0, 0, {0, 0, 0, 0}},
        {"1: 12 2: 3", 0, 0, {0, 0, 0, 0}},  // field 1 is a single digit
        {"1: 2 2: 3x", 0, 1, {2, 0, 0, 0}},
        {"1: 0 3: 1", 0, 1, {0, 0, 0, 0}},  // fields come in order
        {"1: 2 2: 99999999999", 0, 1, {2, 0, 0, 0}},
        {"", 0, 0, {0, 0, 0, 0}},
        {"Progress", 0, 0, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // The odd start values prove that the parser writes all four fields and the count itself:
        // a field it left alone would still hold -7.
        int32_t fields[4] = {-7, -7, -7, -7}, count = -1;
        EXPECT_EQ(c.Parses, MSInstaller_ParseProgress(c.Text, fields, &count)) << c.Text;
        // After a refusal just the return value is compared, so Count and Fields of those rows are
        // not checked.
        if (!c.Parses)
            continue;
        EXPECT_EQ(c.Count, count) << c.Text;
        for (int i = 0; i < 4; i++) EXPECT_EQ(c.Fields[i], fields[i]) << c.Text << " field " << i;
    }
}

TEST_F(MSInstallerTest, MessageWithoutTextIsLeftToTheInstaller) {
    EXPECT_EQ(MSINSTALLER_ANSWER_NONE,
              MSInstaller_ExternalUIHandler(Runner, INSTALLMESSAGE_ACTIONSTART, NULL));
    // Both queues are drained first, since an event still waiting in one of them would make the
    // empty list prove nothing.
    NotificationCenter_Process();
    EventQueue_Process();
    EXPECT_TRUE(Events.empty());
}

TEST_F(MSInstallerTest, LongMessageIsCutAtAWholeCharacter) {
    // 3000 two-byte characters: 2047 bytes would end inside one.
    std::string text;
    for (int i = 0; i < 3000; i++) text += "\xC3\xA9";
    EXPECT_EQ(MSINSTALLER_ANSWER_OK,
              MSInstaller_ExternalUIHandler(Runner, INSTALLMESSAGE_INFO, text.c_str()));
    NotificationCenter_Process();
    EventQueue_Process();
    ASSERT_EQ(1u, Events.size());
    EXPECT_EQ(6, Events[0].Type);
    // 1023 whole characters take 2046 bytes. The 2047th byte would be a lone 0xC3, which is not
    // valid UTF-8, so it is dropped too.
    EXPECT_EQ(text.substr(0, 2046), Events[0].Message);
}

TEST_F(MSInstallerTest, TellsTheInstallerWhatWasSet) {
    struct Case {
        int32_t Quiet;
        const char *LogPath;  // NULL: no log
        int32_t Level;
        uint32_t Mode;
        const char *SeenPath;
        uint32_t Attributes;
    };
    const Case cases[] = {
        {1, NULL, INSTALLUILEVEL_NONE, 0, "<none>", 0},
        {0, "/var/log/app install.log", INSTALLUILEVEL_DEFAULT, INSTALLLOGMODE_VERBOSE,
         "/var/log/app install.log", INSTALLLOGATTRIBUTES_APPEND},
    };
    // Each row gets a new runner, so no setting carries over from the row before. The observers
    // are bound to the old instance id and have to be attached again.
    for (const Case &c : cases) {
        DropRunner();
        // Without this reset the second row's pump would return at once on the first row's end
        // report.
        Completed = 0;
        ASSERT_EQ(1, MSInstaller_Create(&Runner));
        // A value no row expects, so the level checked below must come from this run.
        Script.UILevel = -1;
        MSInstaller_SetService(Runner, &InstallerScriptService, &Script);
        Attach();
        MSInstaller_SetQuiet(Runner, c.Quiet);
        if (c.LogPath != NULL) {
            MSInstaller_EnableLog(Runner);
            MSInstaller_SetLogPath(Runner, c.LogPath);
        }
        MSInstaller_SetPackagePath(Runner, "/srv/a b.msi");
        MSInstaller_SetProperties(Runner, "ALLUSERS=1 ");
        ASSERT_EQ(1, MSInstaller_Start(Runner));
        // A second start while the thread record exists is refused.
        EXPECT_EQ(0, MSInstaller_Start(Runner));
        ASSERT_TRUE(PumpUntilComplete());
        EXPECT_EQ(c.Level, Script.UILevel);
        EXPECT_EQ(c.Mode, Script.LogMode);
        EXPECT_EQ(c.SeenPath, Script.LogPath);
        EXPECT_EQ(c.Attributes, Script.LogAttributes);
        EXPECT_EQ(MSINSTALLER_MESSAGEFILTER, Script.Filter);
        EXPECT_EQ("/srv/a b.msi", Script.Package);
        // The trailing space has to arrive as well: the text is handed on unchanged.
        EXPECT_EQ("ALLUSERS=1 ", Script.Properties);
    }
    // Texts too long for their buffers are refused rather than cut.
    EXPECT_EQ(0, MSInstaller_SetPackagePath(Runner, std::string(1024, 'a').c_str()));
    EXPECT_EQ(0, MSInstaller_SetLogPath(Runner, std::string(320, 'a').c_str()));
    EXPECT_EQ(0, MSInstaller_SetProperties(Runner, std::string(4098, 'a').c_str()));
    // The longest text accepted. With the refusal of 4098 just above, it pins the limit from both
    // sides.
    EXPECT_EQ(1, MSInstaller_SetProperties(Runner, std::string(4097, 'a').c_str()));
}

// The installer waits on a message while the owner deletes the runner on
// the main thread: the stop must not wait for the main thread to deliver
// the runner's notifications, or neither thread ever moves again.
TEST_F(MSInstallerTest, DeletingWhileTheInstallerWaitsEndsAtTheNextMessage) {
    Script.Messages = InstallerScript_Load("msi_cancel.txt");
    Script.Result = 0;
    // With tracing on for the runner's class its lines reach the log.
    const std::string dir = CoreTest_TempDir("msinstaller");
    const std::string log = dir + "/host.developer.log";
    Debug_SetFlags(log.c_str(), DEBUG_FILE);
    ASSERT_EQ(1, Debug_ParseVerbose("--verbose=MSInstaller"));
    MSInstaller_SetPackagePath(Runner, "/srv/app.msi");
    MSInstaller_SetProperties(Runner, "ALLUSERS=1 ");
    ASSERT_EQ(1, MSInstaller_Start(Runner));
    // The event queue is left alone here, unlike in PumpUntilComplete. Draining it could deliver
    // events for the messages before the wait, and the check for empty Events below would fail.
    for (int i = 0; i < 10000 && !Script.AtGate; i++) {
        NotificationCenter_Process();
        usleep(1000);
    }
    ASSERT_TRUE(Script.AtGate);
    // Still observed under its id: nothing the runner posted may arrive
    // once it is gone.
    const std::string id = Runner->Class.InstanceId;
    {
        InstallerWatchdog watchdog("deleting a runner whose installer waits", 10);
        // Called without Detach, so the observers are still registered and would record anything
        // delivered late.
        MSInstaller_Delete(&Runner);
    }
    EXPECT_EQ(nullptr, Runner);
    // The two messages before the wait were handled, the next one cancelled.
    const std::vector<int32_t> answers = {MSINSTALLER_ANSWER_OK, MSINSTALLER_ANSWER_OK,
                                          MSINSTALLER_ANSWER_CANCEL};
    // Read straight after the delete with no pumping in between, so the delete must have waited
    // until the installer call returned.
    EXPECT_EQ(answers, Script.Answers);
    EXPECT_EQ(MSINSTALLER_RESULT_USEREXIT, Script.Returned);
    // What the runner posted went with it.
    NotificationCenter_Process();
    EventQueue_Process();
    EXPECT_TRUE(Events.empty());
    EXPECT_EQ(0, Completed);
    // Read into memory before tracing is turned off and the directory removed. The checks below
    // then need neither, and a failed one leaves nothing behind.
    const std::string text = CoreTest_ReadFile(log);
    Debug_SetFlags(nullptr, 0);
    Debug_FreeVerbose();
    CoreTest_RemoveAll(dir);
    // The lines follow one cancelled run: path and properties joined in the start line, both
    // handled messages, the early stop, and 1602, the installer's code for a user exit.
    for (const char *line :
         {"Starting product [/srv/app.msi ALLUSERS=1 ]",
          "Received event 0x0A000000:Progress [1: 0 2: 1000 3: 0 4: 0]", "Progress 0/1000 [0:1]",
          "Received event 0x08000000:ActionStart [Action 12:00:00: "
          "InstallFiles. Copying new files]",
          "Quiting early", "Finished product (1602)"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    // Runner is null by now, so TearDown returns early without detaching. The saved id is the
    // remaining way to remove observers that point to this test object.
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", id.c_str(), this, OnEvent);
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Complete", id.c_str(), this,
                                              OnComplete);
}

TEST_F(MSInstallerTest, PlatformServiceRefusesWithoutCallingTheHandler) {
    // A null service selects the platform's own, which reports itself as unavailable here.
    MSInstaller_SetService(Runner, NULL, NULL);
    EXPECT_EQ(0, MSInstaller_IsServiceAvailable(Runner));
    MSInstaller_SetPackagePath(Runner, "/srv/app.msi");
    // The start itself still succeeds. The refusal arrives later as an ordinary end report with
    // the service failure code, so callers have to wait for it as for any other run.
    ASSERT_EQ(1, MSInstaller_Start(Runner));
    ASSERT_TRUE(PumpUntilComplete());
    EXPECT_TRUE(Events.empty());
    EXPECT_EQ(0, Successful);
    EXPECT_EQ(MSINSTALLER_RESULT_SERVICEFAILURE, ExitCode);
}
