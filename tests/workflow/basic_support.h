// basic_support.h - workflows run in-process for the task-type tests: the
// host's services up to the I/O workers, a developer log of the test's own
// to read log lines back, a record of the tasks started and completed (in
// order, with their errors) and a pump of the main thread's two queues.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/ticks.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

struct TaskRunRecord {
    std::vector<std::string> Started;    // task names, in start order
    std::vector<std::string> Completed;  // task names, in completion order
    std::vector<std::string> Errors;     // "name:id" of every completed task
    bool RunDone = false;
    bool RunSucceeded = false;
};

inline TaskRunRecord *TaskRunRecordActive = nullptr;

inline std::string TaskRun_NameOf(const char *sender) {
    Task *task = (Task *)Class_ConvertFromInstanceId(sender);
    if (task == nullptr || !Task_IsTask(task))
        return "";
    const char *name = "";
    Task_GetNamePtr(task, &name);
    return name != nullptr ? name : "";
}

inline int TaskRun_OnStart(void *, const char *, const char *, const char *sender, Dictionary *) {
    if (TaskRunRecordActive != nullptr)
        TaskRunRecordActive->Started.push_back(TaskRun_NameOf(sender));
    return 1;
}

inline int TaskRun_OnComplete(void *, const char *, const char *, const char *sender,
                              Dictionary *) {
    if (TaskRunRecordActive == nullptr)
        return 1;
    Task *task = (Task *)Class_ConvertFromInstanceId(sender);
    std::string name = TaskRun_NameOf(sender);
    TaskRunRecordActive->Completed.push_back(name);
    if (task == nullptr)
        return 1;
    for (int32_t i = 0; i < Task_GetErrorCount(task); i++) {
        char id[TASK_TEXTSIZE] = "";
        Task_GetError(task, i, id, (int32_t)sizeof(id));
        TaskRunRecordActive->Errors.push_back(name + ":" + id);
    }
    return 1;
}

inline int TaskRun_OnRunDone(Workflow *, void *context, Dictionary *result) {
    TaskRunRecord *record = (TaskRunRecord *)context;
    record->RunDone = true;
    int32_t success = 0;
    record->RunSucceeded =
        result != nullptr && Dictionary_GetBoolean(result, "successful", &success) && success;
    return 1;
}

class WorkflowRunTest : public CoreTest {
   protected:
    WorkflowRunTest() : CoreTest(0, "ioworkers") {}
    void SetUp() override {
        CoreTest::SetUp();
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        ASSERT_EQ(1, Workflow_Create(&Flow));
        NotificationCenter_AddObserver("Task", "Start", this, TaskRun_OnStart);
        NotificationCenter_AddObserver("Task", "Complete", this, TaskRun_OnComplete);
        TaskRunRecordActive = &Record;
    }
    void TearDown() override {
        TaskRunRecordActive = nullptr;
        NotificationCenter_RemoveObserver("Task", "Start", this, TaskRun_OnStart);
        NotificationCenter_RemoveObserver("Task", "Complete", this, TaskRun_OnComplete);
        // Pending task events hold their tasks: let them end first.
        Pump([] { return false; }, 0.05);
        if (Flow != nullptr)
            Class_Release(&Flow);
        Pump([] { return false; }, 0.05);
        Debug_SetFlags(NULL, 0);
        CoreTest::TearDown();
    }
    // Runs both main-thread queues until done() or the time is up.
    template <typename Done>
    bool Pump(Done done, double seconds = 10) {
        double end = Time_GetTickSeconds() + seconds;
        while (!done()) {
            if (Time_GetTickSeconds() > end)
                return false;
            NotificationCenter_Process();
            EventQueue_Process();
            usleep(200);
        }
        return true;
    }
    void Load(const std::string &json) {
        ASSERT_EQ(1, Workflow_LoadText(Flow, json.c_str(), (int32_t)json.size())) << json;
    }
    void Add(const TaskInterface *record) { ASSERT_EQ(1, Workflow_AddTaskHandler(Flow, record)); }
    // Runs the named task to its end; false when it did not end in time.
    bool Run(const char *name, double seconds = 10) {
        Record = TaskRunRecord();
        Workflow_RunTask(Flow, name, NULL, &Record, TaskRun_OnRunDone);
        bool done = Pump([this] { return Record.RunDone; }, seconds);
        // The run's last task events still hold its tasks for a few passes.
        Pump([] { return false; }, 0.02);
        return done;
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    std::vector<std::string> Started() { return Record.Started; }
    bool HasError(const std::string &name, const std::string &id) {
        for (const std::string &entry : Record.Errors)
            if (entry == name + ":" + id)
                return true;
        return false;
    }

    Workflow *Flow = nullptr;
    TaskRunRecord Record;
    std::string LogPath;
};
