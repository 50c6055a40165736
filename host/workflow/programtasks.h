// programtasks.h - the task types that act on other programs: open a path
// or URL with the desktop's handler ("ProgramOpen", also "open"), look for
// a running process by its image path (branches "running"/"notRunning")
// and end a process by id (branches "closed"/"notClosed").
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "workflow/task.h"

#define PROGRAMOPENTASK_MAGIC 0x3b6f0e91u
#define PROGRAMISOPENTASK_MAGIC 0x74c2a85du
#define PROGRAMCLOSETASK_MAGIC 0x1e93d6f7u

#define PROGRAMOPENTASK_PATHSIZE 512
#define PROGRAMTASK_TEXTSIZE 320

typedef struct ProgramOpenTask {
    ClassHeader Class;
    struct Task *Task;
} ProgramOpenTask;

typedef struct ProgramIsOpenTask {
    ClassHeader Class;
    struct Task *Task;
} ProgramIsOpenTask;

typedef struct ProgramCloseTask {
    ClassHeader Class;
    struct Task *Task;
} ProgramCloseTask;

int ProgramOpenTask_Create(void **instance, Task *task);
int ProgramOpenTask_Subscribe(ProgramOpenTask *handler);
int ProgramOpenTask_Unsubscribe(ProgramOpenTask *handler);
int ProgramOpenTask_Destroy(ProgramOpenTask **handle);

int ProgramIsOpenTask_Create(void **instance, Task *task);
int ProgramIsOpenTask_Subscribe(ProgramIsOpenTask *handler);
int ProgramIsOpenTask_Unsubscribe(ProgramIsOpenTask *handler);
int ProgramIsOpenTask_Destroy(ProgramIsOpenTask **handle);

int ProgramCloseTask_Create(void **instance, Task *task);
int ProgramCloseTask_Subscribe(ProgramCloseTask *handler);
int ProgramCloseTask_Unsubscribe(ProgramCloseTask *handler);
int ProgramCloseTask_Destroy(ProgramCloseTask **handle);

extern const TaskInterface ProgramOpenTaskInterface;
extern const TaskInterface OpenTaskInterface;
extern const TaskInterface ProgramIsOpenTaskInterface;
extern const TaskInterface ProgramCloseTaskInterface;
