// taskrun.h - runs one entry of a workflow definition in-process and keeps
// what it reported: the statuses its tasks fired (merged), the result of
// the run, and the order in which "Mark" entries ran. A "Mark" entry is a
// task type of this file that only records its name and completes, so a
// definition can name one as a branch ("read": "gotIt") and the test sees
// which branch ran.
#pragma once

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "runtime/eventqueue.h"
#include "runtime/notification.h"
#include "support/core_fixture.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

#define MARKTASK_MAGIC 0x6d61726bu

typedef struct MarkTask {
    ClassHeader Class;
    struct Task *Task;
} MarkTask;

inline std::vector<std::string> &TaskRun_Marks(void) {
    static std::vector<std::string> marks;
    return marks;
}

inline int MarkTask_OnStart(void *context, const char *, const char *, const char *, Dictionary *) {
    MarkTask *mark = (MarkTask *)context;
    CLASS_CHECK(mark, MARKTASK_MAGIC);
    const char *name = NULL;
    Task_GetNamePtr(mark->Task, &name);
    TaskRun_Marks().push_back(name != NULL ? name : "");
    return Task_Complete(mark->Task, NULL);
}

inline int MarkTask_Destroy(MarkTask **handle) {
    CLASS_CHECK_HANDLE(handle, MARKTASK_MAGIC);
    NotificationCenter_RemoveInstanceObserver(
        "Task", "Start", Class_ConvertToInstanceId((*handle)->Task), *handle, MarkTask_OnStart);
    return Class_End(handle, (int32_t)sizeof(MarkTask), MEMORY_HEAP, __FILE__, __LINE__);
}

inline int MarkTask_Create(void **instance, Task *task) {
    MarkTask *mark = (MarkTask *)Memory_Alloc(sizeof(MarkTask), MEMORY_HEAP, __FILE__, __LINE__);
    mark->Class.Magic = MARKTASK_MAGIC;
    mark->Task = task;
    Class_Retain(mark);
    Class_GenerateInstanceId(mark);
    Class_TrackInstance(mark, mark->Class.InstanceId);
    Class_SetDeleteFunction(mark, (ClassDeleteFunction)MarkTask_Destroy);
    NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), mark,
                                           MarkTask_OnStart);
    *instance = mark;
    return 1;
}

inline const TaskInterface MarkTaskInterface = {"Mark", MarkTask_Create, Class_RetainCallback,
                                                Class_ReleaseCallback};

// One workflow with the given task types and "Mark"; Run loads a definition
// and runs its entry "run" to completion.
class TaskRun {
   public:
    explicit TaskRun(const std::vector<const TaskInterface *> &types) {
        TaskRun_Marks().clear();
        Workflow_Create(&Flow);
        for (const TaskInterface *type : types) Workflow_AddTaskHandler(Flow, type);
        Workflow_AddTaskHandler(Flow, &MarkTaskInterface);
        Dictionary_Create(&Status);
        Dictionary_Create(&Result);
        NotificationCenter_AddObserver("Task", "Status", this, TaskRun_OnStatus);
    }
    ~TaskRun() {
        NotificationCenter_RemoveObserver("Task", "Status", this, TaskRun_OnStatus);
        // The run's last steps drop its tasks; the workflow, which holds
        // their handler records, goes after them.
        Pump(100);
        Workflow_Reset(Flow);
        Pump(100);
        Class_Release(&Flow);
        Pump(100);
        Dictionary_Delete(&Status);
        Dictionary_Delete(&Result);
    }

    // 1 when the run completed (the pump gives up after about ten seconds).
    bool Run(const std::string &definition) {
        Done = false;
        if (!Workflow_LoadText(Flow, definition.c_str(), (int32_t)definition.size()))
            return false;
        if (!Workflow_RunTask(Flow, "run", NULL, this, TaskRun_OnComplete))
            return false;
        for (int i = 0; i < 100000 && !Done; i++) {
            NotificationCenter_Process();
            EventQueue_Process();
            if (!Done && i > 100)
                usleep(100);
        }
        return Done;
    }

    bool Successful() {
        int32_t flag = 0;
        return Dictionary_GetBoolean(Result, "successful", &flag) && flag;
    }
    bool HasError(const char *id) { return ListHas("errors", id); }
    // The value text of a status key, numbers and booleans too.
    std::string StatusText(const char *key) {
        DictionaryNode *node = NULL;
        const char *text = NULL;
        int32_t length = 0;
        if (!Dictionary_FindNode(Status, key, NULL, &node))
            return "<absent>";
        Dictionary_GetNodeValue(Status, node, &text, &length);
        return std::string(text != NULL ? text : "", (size_t)length);
    }
    int32_t StatusType(const char *key) {
        int32_t type = 0;
        Dictionary_GetType(Status, key, &type);
        return type;
    }
    const std::vector<std::string> &Marks() { return TaskRun_Marks(); }

    Workflow *Flow = NULL;
    Dictionary *Status = NULL;
    Dictionary *Result = NULL;
    bool Done = false;

   private:
    static void Pump(int rounds) {
        for (int i = 0; i < rounds; i++) {
            NotificationCenter_Process();
            EventQueue_Process();
        }
    }
    bool ListHas(const char *list, const char *id) {
        Dictionary *items = NULL;
        if (!Dictionary_GetList(Status, list, &items) || items == NULL)
            return false;
        for (DictionaryNode *n = items->Nodes.First; n != NULL; n = n->Next)
            if (n->Value != NULL && strcmp(n->Value, id) == 0)
                return true;
        return false;
    }
    static int TaskRun_OnStatus(void *context, const char *, const char *, const char *,
                                Dictionary *info) {
        TaskRun *run = (TaskRun *)context;
        // Lists keep their items: an id once reported stays visible.
        if (info != NULL)
            Dictionary_MergeNodes(run->Status, info, NULL,
                                  DICTIONARY_MERGE_OVERWRITE | DICTIONARY_MERGE_LISTITEMS);
        return 1;
    }
    static int TaskRun_OnComplete(Workflow *, void *context, Dictionary *result) {
        TaskRun *run = (TaskRun *)context;
        if (result != NULL)
            Dictionary_Merge(run->Result, result, 1);
        run->Done = true;
        return 1;
    }
};
