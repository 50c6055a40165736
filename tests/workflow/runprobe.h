// runprobe.h - runs a workflow in-process for the Queue, Progress and Unzip
// tests: the host's services up to the unzipper on a hand-moved clock, a
// workflow with those types and a "Probe" type, and a record of what the
// tasks did (starts, statuses, errors, completions, the task log).
//
// A Probe task records its start and then completes at once; with "fail"
// true it adds "Probe_Error_Fail" first, with "hold" true it waits until
// the test completes it (RunProbeTest::Finish).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/text.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "support/manualclock.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/task.h"
#include "workflow/unziptask.h"
#include "workflow/workflow.h"

// Ties a workflow, a probe task type and a set of observers to one record that tests read. The
// observers write through the RunProbe pointer, which the fixture aims at its own Record before it
// registers them. Events are delivered while Step advances a tick, and the start observer links an
// instance id to a task name so that later events can be filed by name. A test calls Load, then
// Run, then Pump or PumpUntilDone, and reads the record afterwards; NewFlow starts again with an
// empty workflow and record.
#define PROBETASK_MAGIC 0x7e57a11cu

struct ProbeTask {
    ClassHeader Class;
    // Borrowed: ProbeTask_Create stores the pointer without retaining it. ProbeTask_Destroy reads
    // the task's instance id through it, so the probe has to go while the task still exists.
    Task *Owner;
};

struct RunProbeRecord {
    std::vector<std::string> Starts;           // task names in start order
    // Raw task pointers keyed by name, so a second held task of the same name replaces the first.
    // ProbeTask_Destroy takes its task out, which keeps released tasks from staying here.
    std::map<std::string, Task *> Held;        // probes waiting for the test
    std::map<std::string, std::string> Names;  // instance id -> task name
    std::map<std::string, int> Completed;      // task name -> successful
    std::vector<std::string> CompleteOrder;
    std::map<std::string, std::vector<std::string>> Errors;   // name -> error ids
    std::map<std::string, std::vector<double>> Progress;      // name -> "progress" reports
    std::map<std::string, std::vector<double>> Overall;       // name -> "overallProgress"
    std::vector<double> AllOverall;                           // every "overallProgress"
    std::map<std::string, std::vector<std::string>> Entries;  // name -> "pathInZip" reports
    std::map<std::string, int> FirstEntryTick;                // name -> tick of the first entry
    std::map<std::string, int> CountingTick;                  // name -> tick of progress -1
    // Raised at the start of Step, before delivery, so events delivered in the first Step are
    // stamped 1.
    int Tick = 0;
    int RunDone = 0;
};

inline RunProbeRecord *RunProbe = nullptr;

// Runs when the start notification is delivered, not inside the call that starts the task. With
// both "fail" and "hold" true the error is added first and the task then stays open, so a test can
// see the error before it calls Finish.
inline int ProbeTask_OnStart(void *context, const char *, const char *, const char *,
                             Dictionary *) {
    ProbeTask *probe = (ProbeTask *)context;
    const char *name = NULL;
    Task_GetNamePtr(probe->Owner, &name);
    RunProbe->Starts.push_back(name);
    int32_t flag = 0;
    if (Task_GetBooleanArgument(probe->Owner, "fail", &flag) && flag)
        Task_AddError(probe->Owner, "Probe_Error_Fail");
    flag = 0;
    if (Task_GetBooleanArgument(probe->Owner, "hold", &flag) && flag) {
        RunProbe->Held[name] = probe->Owner;
        return 1;
    }
    return Task_Complete(probe->Owner, NULL);
}

// Removes the observer with the same type, name, instance id, context and function it was added
// with. This has to come before Class_End, or the notification center would keep a pointer to an
// ended probe.
inline int ProbeTask_Destroy(void **handle, uint32_t memoryFlags) {
    ProbeTask *probe = (ProbeTask *)*handle;
    NotificationCenter_RemoveInstanceObserver("Task", "Start", probe->Owner->Class.InstanceId,
                                              probe, ProbeTask_OnStart);
    // Searches by task pointer because the entry under this name may by now belong to another
    // task. RunProbe must still be set here, so the fixture drops its workflow before it clears
    // the pointer.
    for (auto it = RunProbe->Held.begin(); it != RunProbe->Held.end(); ++it)
        if (it->second == probe->Owner) {
            RunProbe->Held.erase(it);
            break;
        }
    return Class_End(handle, sizeof(ProbeTask), memoryFlags, __FILE__, __LINE__);
}

inline int ProbeTask_Create(void **instance, Task *task) {
    ProbeTask *probe = (ProbeTask *)MEMORY_ALLOC(sizeof(ProbeTask), MEMORY_HEAP);
    Class_Begin(probe, PROBETASK_MAGIC, ProbeTask_Destroy);
    probe->Owner = task;
    // The instance id limits the observer to this task's start; without it each probe would react
    // to the start of other tasks too.
    NotificationCenter_AddInstanceObserver("Task", "Start", task->Class.InstanceId, probe,
                                           ProbeTask_OnStart);
    *instance = probe;
    return 1;
}

inline const TaskInterface ProbeTaskInterface = {"Probe", ProbeTask_Create, Class_RetainCallback,
                                                 Class_ReleaseCallback};

// An unknown or null sender gives an empty name, so such an event is filed under "" instead of
// being lost.
inline std::string RunProbe_Name(const char *sender) {
    auto it = RunProbe->Names.find(sender != nullptr ? sender : "");
    return it == RunProbe->Names.end() ? std::string() : it->second;
}

inline int RunProbe_OnStart(void *, const char *, const char *, const char *sender,
                            Dictionary *info) {
    const char *name = NULL;
    if (info != NULL && Dictionary_GetStringPtr(info, "name", &name) && name != NULL)
        RunProbe->Names[sender] = name;
    return 1;
}

inline int RunProbe_OnStatus(void *, const char *, const char *, const char *sender,
                             Dictionary *info) {
    const std::string name = RunProbe_Name(sender);
    double value = 0;
    const char *text = NULL;
    if (info == NULL)
        return 1;
    // A report with both keys is filed under Overall alone. The "pathInZip" check below is
    // separate, so one report can add both a progress value and an entry.
    if (Dictionary_HasKey(info, "overallProgress") &&
        Dictionary_GetFloat64(info, "overallProgress", &value)) {
        RunProbe->Overall[name].push_back(value);
        RunProbe->AllOverall.push_back(value);
    } else if (Dictionary_HasKey(info, "progress") &&
               Dictionary_GetFloat64(info, "progress", &value)) {
        RunProbe->Progress[name].push_back(value);
        // Keeps the first tick: reports of -1 at ticks 4 and 6 leave 4.
        if (value == -1 && !RunProbe->CountingTick.count(name))
            RunProbe->CountingTick[name] = RunProbe->Tick;
    }
    if (Dictionary_GetStringPtr(info, "pathInZip", &text) && text != NULL) {
        RunProbe->Entries[name].push_back(text);
        if (!RunProbe->FirstEntryTick.count(name))
            RunProbe->FirstEntryTick[name] = RunProbe->Tick;
    }
    return 1;
}

inline int RunProbe_OnError(void *, const char *, const char *, const char *sender,
                            Dictionary *info) {
    const char *message = NULL;
    if (info != NULL && Dictionary_GetStringPtr(info, "message", &message) && message != NULL)
        RunProbe->Errors[RunProbe_Name(sender)].push_back(message);
    return 1;
}

inline int RunProbe_OnComplete(void *, const char *, const char *, const char *sender,
                               Dictionary *info) {
    // Stays 0 when the info or its flag is missing, so such a completion is recorded as
    // unsuccessful.
    int32_t successful = 0;
    if (info != NULL)
        Dictionary_GetBoolean(info, "successful", &successful);
    const std::string name = RunProbe_Name(sender);
    RunProbe->Completed[name] = successful;
    RunProbe->CompleteOrder.push_back(name);
    return 1;
}

inline int RunProbe_OnRunDone(Workflow *, void *, Dictionary *) {
    RunProbe->RunDone = 1;
    return 1;
}

class RunProbeTest : public CoreTest {
   protected:
    RunProbeTest() : CoreTest(0, "unzipper") {}
    void SetUp() override {
        // The clock starts before the services so that they read hand-moved time from the
        // beginning.
        ASSERT_EQ(1, ManualClock_Start(100000));
        CoreTest::SetUp();
        LogPath = CoreTest_TempDir("log") + "/host.developer.log";
        Debug_SetFlags(LogPath.c_str(), DEBUG_FILE);
        RunProbe = &Record;
        NotificationCenter_AddObserver("Task", "Start", this, RunProbe_OnStart);
        NotificationCenter_AddObserver("Task", "Status", this, RunProbe_OnStatus);
        NotificationCenter_AddObserver("Task", "Error", this, RunProbe_OnError);
        NotificationCenter_AddObserver("Task", "Complete", this, RunProbe_OnComplete);
        NewFlow();
    }
    void DropFlow() {
        if (Flow == nullptr)
            return;
        // Cancelling comes first and the ticks after it let the tasks finish while the workflow
        // still exists. The ticks after the release deliver what the release itself queued.
        Workflow_CancelTasks(Flow);
        Pump(20);
        Class_Release(&Flow);
        Pump(5);
    }
    // A fresh workflow and record (loading merges into a definition).
    void NewFlow() {
        DropFlow();
        // Emptied after DropFlow, because the cancelled tasks still write completions into the
        // record. The assignment keeps Record's address, so RunProbe stays valid.
        Record = RunProbeRecord();
        ASSERT_EQ(1, Workflow_Create(&Flow));
        Workflow_AddTaskHandler(Flow, &ProbeTaskInterface);
        Workflow_AddTaskHandler(Flow, &QueueTaskInterface);
        Workflow_AddTaskHandler(Flow, &ProgressTaskInterface);
        Workflow_AddTaskHandler(Flow, &UnzipTaskInterface);
    }
    void TearDown() override {
        // The workflow goes while the observers and RunProbe are still in place, since destroying
        // probes uses the pointer. It is cleared once nothing is left to call back.
        DropFlow();
        NotificationCenter_RemoveObserver("Task", "Start", this, RunProbe_OnStart);
        NotificationCenter_RemoveObserver("Task", "Status", this, RunProbe_OnStatus);
        NotificationCenter_RemoveObserver("Task", "Error", this, RunProbe_OnError);
        NotificationCenter_RemoveObserver("Task", "Complete", this, RunProbe_OnComplete);
        NotificationCenter_Process();
        Debug_SetFlags(nullptr, 0);
        RunProbe = nullptr;
        CoreTest::TearDown();
    }
    void Load(const std::string &json) {
        ASSERT_EQ(1, Workflow_LoadText(Flow, json.c_str(), (int32_t)json.size())) << json;
    }
    // Does not clear RunDone, so a second run on the same record would make PumpUntilDone return
    // at once; call NewFlow in between.
    void Run(const char *name) {
        ASSERT_EQ(1, Workflow_RunTask(Flow, name, NULL, this, RunProbe_OnRunDone));
    }
    // One main tick: the notification center's step and the event queue.
    void Step() {
        Record.Tick++;
        NotificationCenter_Process();
        EventQueue_Process();
    }
    void Pump(int ticks) {
        for (int i = 0; i < ticks; i++) Step();
    }
    // Ticks until the run has completed; false when it did not within limit.
    bool PumpUntilDone(int limit = 2000) {
        for (int i = 0; i < limit && !Record.RunDone; i++) Step();
        return Record.RunDone != 0;
    }
    // A progress of -2 means none was given, since -1 is itself a reported value. The entry is
    // erased before Task_Complete, so the map no longer names the task whatever completion does to
    // it.
    void Finish(const char *name, double progress = -2) {
        auto it = Record.Held.find(name);
        ASSERT_NE(Record.Held.end(), it) << name << " is not held";
        Task *task = it->second;
        Record.Held.erase(it);
        if (progress != -2)
            Task_SetProgress(task, progress);
        Task_Complete(task, NULL);
    }
    Task *Held(const char *name) {
        auto it = Record.Held.find(name);
        return it == Record.Held.end() ? nullptr : it->second;
    }
    std::string Log() { return CoreTest_ReadFile(LogPath); }
    bool HasError(const std::string &task, const std::string &id) {
        // Indexing adds an empty list for a task without errors, which reads the same as no entry.
        for (const std::string &error : Record.Errors[task])
            if (error == id)
                return true;
        return false;
    }
    // -100 stands for no report so far, as it does in LastProgress.
    double LastOverall() { return Record.AllOverall.empty() ? -100 : Record.AllOverall.back(); }
    double LastProgress(const std::string &task) {
        const std::vector<double> &values = Record.Progress[task];
        return values.empty() ? -100 : values.back();
    }
    RunProbeRecord Record;
    Workflow *Flow = nullptr;
    std::string LogPath;
};
