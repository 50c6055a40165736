// The restore point task types: the production service of this platform
// (no System Restore: logged, no error, no "id"), a recording service that
// checks the calls made, and the elevation rule with the user orbuser.
#include "workflow/restorepointtasks.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "core/utf16.h"
#include "workflow/filetasks_fixture.h"

namespace {

// The arguments of one call to Recording_Set, copied out so that they can be checked after the
// task has finished.
struct RecordedCall {
    uint32_t EventType;
    uint32_t PointType;
    int64_t Sequence;
    std::string Description;
};

// Answers every begin with its next sequence number, or with a failure
// status when one is set.
struct RecordingService {
    std::vector<RecordedCall> Calls;
    std::vector<uint32_t> Removed;
    // Above the signed 32-bit maximum of 2147483647 but within unsigned 32 bits, so a narrowing to
    // int32_t on the way would show. Nothing here advances it, so each successful call gets the
    // same number.
    int64_t NextSequence = 4000000001ll;
    uint32_t FailStatus = 0;
    uint32_t RemoveResult = 0;
    // What both callbacks return. Any value other than RESTORESERVICE_CALLED plays a platform
    // where the service could not be reached.
    int32_t Found = RESTORESERVICE_CALLED;
};

int32_t Recording_Set(void *context, const RestorePointInfo *info, RestorePointStatus *status,
                      int32_t *succeeded) {
    RecordingService *service = (RecordingService *)context;
    char description[1024];
    StringUtf16_ToUtf8(description, info->Description, sizeof(description));
    // Recorded before Found is looked at, so calls that end as not found or not installed are
    // counted too.
    service->Calls.push_back(
        {info->EventType, info->RestorePointType, info->SequenceNumber, description});
    // The early return leaves status and succeeded unwritten, so the task has to decide from the
    // return value alone.
    if (service->Found != RESTORESERVICE_CALLED)
        return service->Found;
    status->Status = service->FailStatus;
    // A failed call hands out 0 instead of a number. With FailStatus 5, the task sees status 5,
    // sequence 0 and succeeded 0.
    status->SequenceNumber = service->FailStatus ? 0 : service->NextSequence;
    *succeeded = service->FailStatus == 0;
    return RESTORESERVICE_CALLED;
}

int32_t Recording_Remove(void *context, uint32_t sequence, uint32_t *result) {
    RecordingService *service = (RecordingService *)context;
    service->Removed.push_back(sequence);
    *result = service->RemoveResult;
    return service->Found;
}

// Switches the effective user and group for the length of a scope. The process must start with
// effective user 0, as only the effective ids change and the destructor sets them back to 0.
class AsUser {
   public:
    explicit AsUser(const struct passwd *user) {
        // The group goes first: once the effective user is no longer root, the process may not
        // switch to an arbitrary group.
        Switched = setegid(user->pw_gid) == 0 && seteuid(user->pw_uid) == 0;
    }
    ~AsUser() {
        // The reverse order, since root must be regained before the group can be set back. Failure
        // aborts, because later tests would otherwise run under the wrong user.
        if (seteuid(0) != 0 || setegid(0) != 0)
            abort();
    }
    bool Switched;
};

class RestorePointTasksTest : public FileTaskTest {
   protected:
    void SetUp() override {
        FileTaskTest::SetUp();
        // The table points into this fixture object, so it must not stay installed once the test
        // is over; TearDown sees to that.
        Table = {&Service, Recording_Set, Recording_Remove};
        NotificationCenter_AddObserver("Task", "Status", this, OnStatusId);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver("Task", "Status", this, OnStatusId);
        // NULL brings back the production service, also for tests that never called UseRecording.
        RestoreService_Set(NULL);
        FileTaskTest::TearDown();
    }
    void UseRecording() { RestoreService_Set(&Table); }

    // RestorePointSet with the members, running "good" or "bad" as its
    // action ("bad" fails: it deletes a file that is not there).
    static std::string Set(const std::string &members) {
        // The members are pasted in after a comma, so they must be a non-empty list of JSON
        // members without a comma at either end.
        return "{\"main\": {\"type\": \"RestorePointSet\", \"name\": \"Install Tool\", " + members +
               "}, \"good\": {\"type\": \"DirectoryExists\", \"path\": \"/\"}, "
               "\"bad\": {\"type\": \"FileDelete\", \"path\": \"/nonexistent/orb-none\", "
               "\"failIfMissing\": true}}";
    }
    bool HasError(const char *id, const std::string &name = "main") {
        std::vector<std::string> &errors = Of(name).Errors;
        return std::find(errors.begin(), errors.end(), id) != errors.end();
    }

    // The "id" any task reported, as its text and whether it was an integer.
    static int OnStatusId(void *context, const char *, const char *, const char *,
                          Dictionary *info) {
        RestorePointTasksTest *test = (RestorePointTasksTest *)context;
        DictionaryNode *node = NULL;
        const char *text = NULL;
        int32_t length = 0, type = 0;
        if (info != NULL && Dictionary_FindNode(info, "id", NULL, &node) && node != NULL &&
            Dictionary_GetNodeValue(info, node, &text, &length)) {
            Dictionary_GetNodeType(info, node, &type);
            // The suffix makes a type mismatch fail a plain text comparison: an id sent as a
            // string arrives as "4000000001 (not an integer)".
            test->Ids.push_back(std::string(text != NULL ? text : "", (size_t)length) +
                                (type == DICTIONARY_TYPE_INT64 ? "" : " (not an integer)"));
        }
        return 1;
    }

    RecordingService Service;
    RestoreService Table;
    std::vector<std::string> Ids;
};

TEST_F(RestorePointTasksTest, ProductionServiceLogsNotInstalledAndTheActionsDecide) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs an elevated process";
    // UseRecording is not called here, so the task reaches the production service.
    ASSERT_TRUE(Run(Set("\"actions\": [\"good\"]")));
    EXPECT_TRUE(HasLine("Setting restore point - Install Tool (0)"));
    EXPECT_TRUE(HasLine("System restore not installed"));
    EXPECT_TRUE(WasStarted("good"));
    EXPECT_EQ(1, Of().Successful);
    EXPECT_TRUE(Ids.empty());

    ASSERT_TRUE(Run(Set("\"actions\": [\"bad\", \"good\"]")));
    EXPECT_TRUE(HasLine("System restore not installed"));
    EXPECT_TRUE(WasStarted("bad"));
    EXPECT_FALSE(WasStarted("good"));  // the queue stops at the first failure
    EXPECT_EQ(0, Of().Successful);
    EXPECT_TRUE(HasError("Platform_Error_AccessInvalid", "bad"));
    // The failure of "main" comes from its action alone; the absent service must not add an error
    // of its own.
    EXPECT_FALSE(HasError("RestorePoint_Error_Set"));
}

TEST_F(RestorePointTasksTest, NotElevatedFailsYetRunsTheActions) {
    const struct passwd *user = getpwnam("orbuser");
    if (geteuid() != 0 || user == NULL)
        GTEST_SKIP() << "needs root and the user orbuser";
    UseRecording();
    {
        // The inner scope ends the switch before the expectations below, and also when an ASSERT
        // returns early.
        AsUser as(user);
        ASSERT_TRUE(as.Switched);
        ASSERT_TRUE(Run(Set("\"actions\": [\"good\"]")));
    }
    EXPECT_TRUE(WasStarted("good"));
    EXPECT_EQ(1, Of("good").Successful);
    EXPECT_EQ(1, Of().Completed);
    EXPECT_EQ(0, Of().Successful);
    EXPECT_TRUE(HasError("Platform_Error_AccessDenied"));
    EXPECT_TRUE(Service.Calls.empty());  // no restore point was begun
}

TEST_F(RestorePointTasksTest, RecordedCallsFollowTheOutcome) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs an elevated process";
    UseRecording();
    // The expected begin and end event types, the point type of each, and the outcome. A failed
    // action turns the end's point type into 13 whatever the begin had: the last row begins with 1
    // and ends with 13. The two spellings of the uninstall operation both have to give 1.
    struct Case {
        const char *members;
        uint32_t begin, end, pointType, endType;
        int successful;
    } cases[] = {
        {"\"actions\": [\"good\"]", 100, 101, 0, 0, 1},
        {"\"actions\": [\"bad\"]", 100, 101, 0, 13, 0},
        {"\"actions\": [\"good\"], \"nested\": true", 102, 103, 0, 0, 1},
        {"\"actions\": [\"good\"], \"operation\": \"UnInstall\"", 100, 101, 1, 1, 1},
        {"\"actions\": [\"bad\"], \"nested\": true, \"operation\": \"uninstall\"", 102, 103, 1, 13,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        // The fixture lives through all rows, so what the previous run recorded has to go first.
        Service.Calls.clear();
        Ids.clear();
        ASSERT_TRUE(Run(Set(c.members)));
        ASSERT_EQ(2u, Service.Calls.size());
        EXPECT_EQ(c.begin, Service.Calls[0].EventType);
        EXPECT_EQ(c.pointType, Service.Calls[0].PointType);
        // A begin has no number yet and passes 0; the end must pass the number the begin was
        // given.
        EXPECT_EQ(0, Service.Calls[0].Sequence);
        EXPECT_EQ("Install Tool", Service.Calls[0].Description);
        EXPECT_EQ(c.end, Service.Calls[1].EventType);
        EXPECT_EQ(c.endType, Service.Calls[1].PointType);
        EXPECT_EQ(4000000001ll, Service.Calls[1].Sequence);  // the begin's number
        EXPECT_EQ(c.successful, Of().Successful);
        ASSERT_FALSE(Ids.empty());
        EXPECT_EQ("4000000001", Ids[0]);
        // Put together from the row: the last one expects "Canceling nested restore point -
        // Install Tool (4000000001)".
        EXPECT_TRUE(HasLine(std::string(c.successful ? "Ending " : "Canceling ") +
                            (c.begin == 102 ? "nested " : "") +
                            "restore point - Install Tool (4000000001)"));
    }
}

TEST_F(RestorePointTasksTest, ServiceAnswersThatAreNoFailure) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs an elevated process";
    UseRecording();
    // In the first two rows the status is never read, because Recording_Set returns before using
    // it. Status 1058 counts as turned off and leaves the task successful, while 5 is a real
    // failure.
    struct Case {
        int32_t found;
        uint32_t status;
        const char *line;
        int successful;
        const char *error;
    } cases[] = {
        {RESTORESERVICE_NOTFOUND, 0, "System restore not found", 1, NULL},
        {RESTORESERVICE_NOTINSTALLED, 0, "System restore not installed", 1, NULL},
        {RESTORESERVICE_CALLED, 1058, "System restore is turned off", 1, NULL},
        {RESTORESERVICE_CALLED, 5, "Failed to set restore point (5)", 0, "RestorePoint_Error_Set"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Service.Found = c.found;
        Service.FailStatus = c.status;
        Ids.clear();
        ASSERT_TRUE(Run(Set("\"actions\": [\"good\"]")));
        EXPECT_TRUE(HasLine(c.line));
        // Holds for the failing row too: a begin that fails does not keep the actions from
        // running.
        EXPECT_TRUE(WasStarted("good"));
        EXPECT_EQ(c.successful, Of().Successful);
        // No row yields a sequence number, so no id may be reported.
        EXPECT_TRUE(Ids.empty());
        if (c.error != NULL) {
            EXPECT_TRUE(HasError(c.error));
        }
    }
}

TEST_F(RestorePointTasksTest, MissingArguments) {
    UseRecording();
    // The first row has an empty actions array, which does not count as missing: the name is what
    // gets reported.
    struct Case {
        const char *definition;
        const char *line;
    } cases[] = {
        {"{\"main\": {\"type\": \"RestorePointSet\", \"actions\": []}}",
         "name argument not defined"},
        {"{\"main\": {\"type\": \"RestorePointSet\", \"name\": \"x\"}}",
         "actions argument not defined"},
        {"{\"main\": {\"type\": \"RestorePointRemove\"}}", "id argument not defined"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.definition);
        ASSERT_TRUE(Run(c.definition));
        EXPECT_TRUE(HasLine(c.line));
        EXPECT_TRUE(HasError("Task_Error_MissingArg"));
        EXPECT_EQ(0, Of().Successful);
    }
    // The arguments are checked before the service is touched, so neither callback may have run.
    EXPECT_TRUE(Service.Calls.empty());
    EXPECT_TRUE(Service.Removed.empty());
}

TEST_F(RestorePointTasksTest, RemoveHandsTheIdThroughAsUnsigned32Bits) {
    UseRecording();
    // The largest unsigned 32-bit value; passing through a signed 32-bit integer would turn it
    // into -1 in the log line.
    ASSERT_TRUE(Run("{\"main\": {\"type\": \"RestorePointRemove\", \"id\": 4294967295}}"));
    ASSERT_EQ(1u, Service.Removed.size());
    EXPECT_EQ(4294967295u, Service.Removed[0]);
    EXPECT_TRUE(HasLine("Removing restore point 4294967295"));
    EXPECT_EQ(1, Of().Successful);

    // The service is still reached, but a nonzero result makes the removal fail, and the number
    // appears in the log line.
    Service.RemoveResult = 87;
    ASSERT_TRUE(Run("{\"main\": {\"type\": \"RestorePointRemove\", \"id\": 17}}"));
    // The list still holds the id of the first run, hence back() and not the first element.
    EXPECT_EQ(17u, Service.Removed.back());
    EXPECT_TRUE(HasLine("Failed to remove restore point (87)"));
    EXPECT_TRUE(HasError("RestorePoint_Error_Remove"));

    RestoreService_Set(NULL);  // production: nothing to remove, no error
    ASSERT_TRUE(Run("{\"main\": {\"type\": \"RestorePointRemove\", \"id\": 3}}"));
    EXPECT_TRUE(HasLine("System restore not installed"));
    EXPECT_EQ(1, Of().Successful);
}

}  // namespace
