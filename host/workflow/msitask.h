// msitask.h - the "MSI" task type: installs a Windows Installer package
// through an MSInstaller runner and reports its progress, the description
// of each action as the status, and its result.
//
// On this platform there is no installer: the run fails with the result
// code's error and always with "Platform_Error_NotSupported", so no
// "errorMap" can turn the refusal into success.
//
// Owner: the Task, through the record (Class_ReleaseCallback deletes). The
// handler owns its runner; releasing the handler during an installation
// cancels it at the next installer message and waits for the thread.
// Threads: main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "workflow/msinstaller.h"
#include "workflow/task.h"

#define MSITASK_MAGIC 0x4d5349a7u
#define MSITASK_PATHSIZE 320

typedef struct MsiTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
    MSInstaller *Runner;
    uint32_t ReportStatus;
    char PackagePath[MSITASK_PATHSIZE];
} MsiTask;

extern const TaskInterface MsiTaskInterface;

int MsiTask_Create(void **instance, Task *task);
int MsiTask_Subscribe(MsiTask *handler);
int MsiTask_Unsubscribe(MsiTask *handler);
int MsiTask_Destroy(void **handle, uint32_t memoryFlags);
// The installer's property text of a "properties" object: NAME=value and a
// blank per text entry; a value that is empty or holds a blank or a quote
// is quoted with inner quotes doubled, so no value splits or adds a
// property. 0 when a name is not a property name or the text does not fit.
int MsiTask_FormatProperties(Task *task, Dictionary *properties, char *out, int32_t size);
