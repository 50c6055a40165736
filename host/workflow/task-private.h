// task-private.h - what the files of the Task share and nobody else sees:
// the TaskEvent record and the status observer a started task registers.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "workflow/task.h"

#define TASK_CHECK(task) CLASS_CHECK(task, TASK_MAGIC)
#define TASKEVENT_CHECK(event) CLASS_CHECK(event, TASKEVENT_MAGIC)

#define TASK_SUBTASKNAMESIZE 512  // a sub-task name before lookup, after expansion
#define TASK_SCALARSIZE 320       // boolean and number arguments after expansion
#define TASK_LISTITEMSIZE 1024    // one element of a list argument after expansion

struct TaskEvent {
    ClassHeader Class;
    char Name[TASK_NAMESIZE];
    Dictionary *Info;   // {"task": id, "name": name}
    struct Task *Task;  // retained from TaskEvent_Start until the callback ran
    Dictionary *Result;
    void *Context;
    TaskEventCallback Callback;
    uint32_t Started;
    uint32_t Completed;                    // a second completion is refused
    char SubTaskId[CLASS_INSTANCEIDSIZE];  // the sub-task it waits for, if any
};

// The observer a running task keeps on its own "Task"/"Status": merges each
// info into the status, appending to "errors" and "warnings".
int Task_OnStatus(void *context, const char *type, const char *name, const char *sender,
                  Dictionary *info);
// Appends the items of source's list key to the list of the same key in
// status (made when missing); 1 when source had such a list.
// The task's workflow while it is alive, else NULL (the task holds it by id).
Workflow *Task_GetLiveWorkflow(Task *task);
int Task_AppendStatusList(Dictionary *status, Dictionary *source, const char *key);
// Routes a Dictionary's trace output to the task's trace.
void Task_PrintDictionaryLine(void *context, const char *format, ...);
