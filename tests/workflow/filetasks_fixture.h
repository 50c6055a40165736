// filetasks_fixture.h - runs workflow definitions in-process for the tests
// of the file and directory task types: all host services, the layer's
// task types, one workflow per run, and what the tasks announced (starts,
// progress, status texts, errors, completions and their log lines).
#pragma once

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "workflow/task.h"
#include "workflow/tasktypes.h"
#include "workflow/workflow.h"

// What one task (by name) announced.
struct FileTaskRecord {
    // Values in the order they arrived, so back() is the latest report.
    std::vector<double> Progress;
    std::vector<std::string> Errors;
    // The last text seen for a key; a later report of the same key replaces it.
    std::map<std::string, std::string> Status;
    // A count and not a flag, so that a task completing twice shows up as 2.
    int Completed = 0;
    int Successful = 0;
    int Cancelled = 0;
};

// Five observers on the "Task" notifications turn what tasks announce into the records, keyed by
// task name, and this object is their context. Nothing arrives by itself: the queues are processed
// on the test's thread by Step, so a test has to pump, usually through Run. Start clears the
// records, so they describe one run at a time.
class FileTaskTest : public CoreTest {
   protected:
    FileTaskTest() : CoreTest(0, NULL) {}

    void SetUp() override {
        CoreTest::SetUp();
        // The task types may be registered already. They are started only if FileCopy is unknown,
        // and StartedTypes makes TearDown stop just what was started here.
        const TaskInterface *type = NULL;
        if (!Workflow_FindTaskType("FileCopy", &type)) {
            ASSERT_EQ(1, TaskTypes_Start());
            StartedTypes = true;
        }
        NotificationCenter_AddObserver("Task", "Create", this, OnCreate);
        NotificationCenter_AddObserver("Task", "Start", this, OnStart);
        NotificationCenter_AddObserver("Task", "Status", this, OnStatus);
        NotificationCenter_AddObserver("Task", "Complete", this, OnComplete);
        NotificationCenter_AddObserver("Task", "Error", this, OnError);
    }

    void TearDown() override {
        // The workflow goes first, while the observers and the task types that its last events may
        // need are still in place.
        ReleaseWorkflow();
        NotificationCenter_RemoveObserver("Task", "Create", this, OnCreate);
        NotificationCenter_RemoveObserver("Task", "Start", this, OnStart);
        NotificationCenter_RemoveObserver("Task", "Status", this, OnStatus);
        NotificationCenter_RemoveObserver("Task", "Complete", this, OnComplete);
        NotificationCenter_RemoveObserver("Task", "Error", this, OnError);
        if (StartedTypes)
            TaskTypes_Stop();
        CoreTest::TearDown();
    }

    static double Now() {
        struct timespec now;
        // The monotonic clock does not jump when the system time is set, so the time limits below
        // hold.
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
    }

    // One pass of the main thread's queues.
    static void Step() {
        NotificationCenter_Process();
        EventQueue_Process();
    }

    // Runs the main thread's queues for about that long.
    static void Pump(double seconds) {
        for (double end = Now() + seconds; Now() < end;) {
            Step();
            usleep(1000);
        }
    }

    // Pumps until done() or the guard (a hang fails, it is no timing check).
    template <typename Condition>
    bool PumpUntil(Condition done, double guardSeconds = 300) {
        // The condition is tested before a pass, so that one already met processes nothing more,
        // and again right after it, so that success does not wait for the sleep.
        for (double end = Now() + guardSeconds; Now() < end;) {
            if (done())
                return true;
            Step();
            if (done())
                return true;
            usleep(500);
        }
        return done();
    }

    // Until nothing is left queued: a run's last events still hold its
    // tasks, which must not outlive their workflow.
    void Drain() {
        // Both counts must be zero at the same look, since handling an entry of one queue can add
        // to the other.
        PumpUntil([] {
            return NotificationCenter_GetPendingFireCount() == 0 &&
                   EventQueue_GetPendingCount(NULL) == 0;
        });
    }

    void ReleaseWorkflow() {
        if (W == NULL)
            return;
        // The first drain delivers events while the workflow still exists; the second clears what
        // the release itself may have queued.
        Drain();
        Class_Release(&W);
        Drain();
    }

    // A fresh workflow with the definition, then its task name started.
    bool Start(const std::string &json, const char *name = "main") {
        // The old workflow must go before the records are cleared: draining it can still call the
        // observers, which would write its events into the new run's records.
        ReleaseWorkflow();
        Tasks.clear();
        Started.clear();
        Lines.clear();
        RunDone = 0;
        if (!Workflow_Create(&W) || !Workflow_RegisterBuiltinTaskHandlers(W))
            return false;
        if (!Workflow_LoadText(W, json.c_str(), (int32_t)json.size()))
            return false;
        return Workflow_RunTask(W, name, NULL, this, OnRunDone) == 1;
    }

    // Starts the run and pumps until it completed.
    bool Run(const std::string &json, const char *name = "main") {
        if (!Start(json, name))
            return false;
        // The run's end can be seen while notifications of its tasks are still queued, so the
        // queues are drained before the caller reads the records.
        bool done = PumpUntil([this] { return RunDone != 0; });
        Drain();
        return done;
    }

    bool HasLine(const std::string &text) const {
        for (const std::string &line : Lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    bool WasStarted(const std::string &name) const {
        for (const std::string &started : Started)
            if (started == name)
                return true;
        return false;
    }

    // A task that announced nothing gets an empty record here, so its Completed reads 0. The
    // reference is good until the next Start clears the map.
    FileTaskRecord &Of(const std::string &name = "main") { return Tasks[name]; }

    // JSON text of a string.
    static std::string Quote(const std::string &text) {
        // Escapes quotes and backslashes, so a"b becomes "a\"b". Control characters pass
        // unchanged, so the text must not hold a newline or the like.
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }

    // The two marker tasks that branches name: each only checks "/".
    static std::string Markers(const std::vector<std::string> &names) {
        // Each entry begins with a comma because the text is appended after the "main" object. An
        // empty list gives an empty text.
        std::string out;
        for (const std::string &name : names)
            out += ", " + Quote(name) + ": {\"type\": \"DirectoryExists\", \"path\": \"/\"}";
        return out;
    }

    Workflow *W = NULL;
    bool StartedTypes = false;
    int RunDone = 0;
    std::vector<std::string> Started;
    std::vector<std::string> Lines;
    std::map<std::string, FileTaskRecord> Tasks;

   private:
    // Notifications name their sender by instance id and not by pointer. If the id no longer leads
    // to a task the result is NULL, and the observers then drop the announcement.
    static Task *SenderTask(const char *sender) {
        void *object = sender != NULL ? Class_ConvertFromInstanceId(sender) : NULL;
        return Task_IsTask(object) ? (Task *)object : NULL;
    }

    static std::string NameOf(Task *task) {
        const char *name = NULL;
        Task_GetNamePtr(task, &name);
        return name != NULL ? name : "";
    }

    static void CaptureLine(void *context, const char *format, ...) {
        // A longer line is cut to 4095 characters and the closing zero.
        char text[4096];
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(text, sizeof(text), format, arguments);
        va_end(arguments);
        ((FileTaskTest *)context)->Lines.push_back(text);
    }

    static int OnCreate(void *context, const char *, const char *, const char *sender,
                        Dictionary *) {
        Task *task = SenderTask(sender);
        if (task != NULL) {
            // The trace is redirected as soon as the task is announced as created, so that lines
            // printed before its start, such as argument errors, are caught too.
            task->Trace.PrintContext = context;
            task->Trace.PrintFunction = CaptureLine;
        }
        return 1;
    }

    static int OnStart(void *context, const char *, const char *, const char *sender,
                       Dictionary *) {
        Task *task = SenderTask(sender);
        if (task != NULL)
            ((FileTaskTest *)context)->Started.push_back(NameOf(task));
        return 1;
    }

    static int OnStatus(void *context, const char *, const char *, const char *sender,
                        Dictionary *info) {
        Task *task = SenderTask(sender);
        if (task == NULL || info == NULL)
            return 1;
        FileTaskRecord &record = ((FileTaskTest *)context)->Tasks[NameOf(task)];
        DictionaryNode *node = NULL;
        // One status notification can carry several keys. Each is sorted by its name: progress is
        // appended, errors are left to OnError, and other keys with a text go to Status.
        for (Dictionary_GetFirstNode(info, &node); node != NULL;) {
            const char *key = NULL;
            Dictionary_GetNodeKeyPtr(info, node, &key);
            std::string name = key != NULL ? key : "";
            if (name == "progress") {
                double value = 0;
                Dictionary_GetNodeFloat64(info, node, &value);
                record.Progress.push_back(value);
            } else if (name == "errors") {
                // counted from "Task"/"Error", one per added id
            } else {
                const char *text = NULL;
                if (Dictionary_GetNodeStringPtr(info, node, &text) && text != NULL)
                    record.Status[name] = text;
            }
            DictionaryNode *next = NULL;
            Dictionary_GetNextNode(info, node, &next);
            node = next;
        }
        return 1;
    }

    static int OnError(void *context, const char *, const char *, const char *sender,
                       Dictionary *info) {
        Task *task = SenderTask(sender);
        const char *text = NULL;
        if (task != NULL && info != NULL && Dictionary_GetStringPtr(info, "message", &text))
            ((FileTaskTest *)context)
                ->Tasks[NameOf(task)]
                .Errors.push_back(text != NULL ? text : "");
        return 1;
    }

    static int OnComplete(void *context, const char *, const char *, const char *sender,
                          Dictionary *info) {
        Task *task = SenderTask(sender);
        if (task == NULL)
            return 1;
        FileTaskRecord &record = ((FileTaskTest *)context)->Tasks[NameOf(task)];
        record.Completed++;
        // A flag missing from the notification leaves the record's value as it was, which is 0 in
        // a fresh record.
        int32_t flag = 0;
        if (info != NULL && Dictionary_GetBoolean(info, "successful", &flag))
            record.Successful = flag;
        flag = 0;
        if (info != NULL && Dictionary_GetBoolean(info, "cancelled", &flag))
            record.Cancelled = flag;
        return 1;
    }

    // Marks the end of the run whatever its outcome; success is read from the task records.
    static int OnRunDone(Workflow *, void *context, Dictionary *) {
        ((FileTaskTest *)context)->RunDone = 1;
        return 1;
    }
};
