// The host's workflow observers: a completed event queues the next one
// ("load" -> "start" -> "unload" -> the workflow completes), remote events
// and unknown workflows change nothing, and the task-handler notifications
// set and clear the workflow's fallback macro resolver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string.h>

#include <string>

#include "app/entry.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/services.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

int WorkflowCompletions = 0;
int EventCompletions = 0;  // events of the workflow that ran to their end

int CountEvent(void *, const char *, const char *, const char *, Dictionary *) {
    EventCompletions++;
    return 1;
}

int CountComplete(void *, const char *, const char *, const char *, Dictionary *) {
    WorkflowCompletions++;
    return 1;
}

struct HostEventsTest : ::testing::Test {
    Workflow *workflow = nullptr;
    int ExpectedEvents = 0;  // queued by the test, waited for at its end
    char id[128] = "";

    void SetUp() override {
        ASSERT_EQ(1, Support_StartServices(0, "wake"));
        ASSERT_EQ(1, Workflow_Create(&workflow));
        Class_CopyInstanceId(workflow, id, sizeof(id));
        const char text[] = R"({"load": {"type": "NoSuchType"}, "start": {"type": "NoSuchType"},
                                "unload": {"type": "NoSuchType"}})";
        ASSERT_EQ(1, Workflow_LoadText(workflow, text, (int32_t)sizeof(text) - 1));
        WorkflowCompletions = 0;
        EventCompletions = 0;
        NotificationCenter_AddObserver("Workflow", "Complete", nullptr, CountComplete);
        NotificationCenter_AddObserver("WorkflowEvent", "Complete", nullptr, CountEvent);
    }

    void TearDown() override {
        // Queued events wait in delayed notifications; let them run out
        // (each re-checks once a second) so none is dropped at shutdown.
        for (int i = 0; i < 20000 && EventCompletions < ExpectedEvents; i++) {
            NotificationCenter_Process();
            EventQueue_Process();
            usleep(1000);
        }
        EXPECT_EQ(ExpectedEvents, EventCompletions);
        NotificationCenter_Process();
        NotificationCenter_RemoveObserver("Workflow", "Complete", nullptr, CountComplete);
        NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", nullptr, CountEvent);
        Workflow_Reset(workflow);
        Class_Release(&workflow);
        Support_StopServices();
    }

    void Complete(const char *name, const char *workflowId, bool remote = false) {
        Dictionary *info = nullptr;
        Dictionary_Create(&info);
        Dictionary_SetString(info, "name", "%s", name);
        Dictionary_SetString(info, "workflow", "%s", workflowId);
        if (remote)
            Dictionary_SetBoolean(info, "isRemote", 1);
        Host_OnWorkflowEvent(nullptr, "WorkflowEvent", "Complete", "event", info);
        Dictionary_Delete(&info);
    }
};

}  // namespace

TEST_F(HostEventsTest, ACompletedEventQueuesTheNext) {
    Complete("load", id, true);                            // remote: ignored
    Complete("load", "0123456789abcdef0123456789abcdef");  // no such workflow
    EXPECT_EQ(0, Workflow_IsTaskQueued(workflow, "start"));
    Complete("LOAD", id);
    EXPECT_EQ(1, Workflow_IsTaskQueued(workflow, "start"));
    EXPECT_EQ(0, Workflow_IsTaskQueued(workflow, "unload"));
    Complete("start", id);
    EXPECT_EQ(1, Workflow_IsTaskQueued(workflow, "unload"));
    Complete("other", id);  // changes nothing
    NotificationCenter_Process();
    EXPECT_EQ(0, WorkflowCompletions);
    Complete("unload", id);
    NotificationCenter_Process();
    EXPECT_EQ(1, WorkflowCompletions);
    ExpectedEvents = 2;  // the queued "start" and "unload"
}

TEST_F(HostEventsTest, TaskHandlerNotificationsSetTheFallbackResolver) {
    void *context = nullptr;
    WorkflowMacroResolver resolver = nullptr;
    Host_OnRegisterTaskHandlers(nullptr, "Workflow", "RegisterTaskHandlers",
                                "0123456789abcdef0123456789abcdef", nullptr);
    Workflow_GetMacroResolver(workflow, &context, &resolver);
    EXPECT_EQ(nullptr, resolver);
    Host_OnRegisterTaskHandlers(nullptr, "Workflow", "RegisterTaskHandlers", id, nullptr);
    Workflow_GetMacroResolver(workflow, &context, &resolver);
    EXPECT_EQ((WorkflowMacroResolver)WorkflowApp_ResolveMacro, resolver);
    char out[64] = "";
    EXPECT_EQ(1, Workflow_ResolveMacro(workflow, "appversion", out, sizeof(out)));
    EXPECT_STREQ(WORKFLOWAPP_VERSION, out);
    Host_OnUnregisterTaskHandlers(nullptr, "Workflow", "UnregisterTaskHandlers", id, nullptr);
    Workflow_GetMacroResolver(workflow, &context, &resolver);
    EXPECT_EQ(nullptr, resolver);
}

// The skin web server's address becomes "ContentUrl" and is whitelisted.
TEST(HostCallbacks, ListeningAddressBecomesTheContentUrl) {
    ASSERT_EQ(1, Support_StartServices(0, "wake"));
    ASSERT_EQ(1, WorkflowApp_Create("host"));
    const unsigned char bytes[4] = {127, 0, 0, 1};
    uint32_t address = 0;
    memcpy(&address, bytes, sizeof(address));
    EXPECT_EQ(1, Host_OnWebServerListening(address, 43210));
    char out[256] = "";
    EXPECT_EQ(1, WorkflowApp_ExpandString("{ContentUrl}main.json", out, sizeof(out)));
    EXPECT_STREQ("http://127.0.0.1:43210/main.json", out);
    WorkflowApp_Destroy();
    Support_StopServices();
}
