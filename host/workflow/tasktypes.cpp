// tasktypes.cpp - the task types this layer builds, registered in one
// start-up row. Each type file exports its const records; a record listed
// here is what Workflow_RegisterBuiltinTaskHandlers finds by name.
#include "workflow/tasktypes.h"

#include "workflow/basictasks.h"
#include "workflow/documenttasks.h"
#include "workflow/registrytasks.h"
#include "workflow/repositorytask.h"
#include "workflow/filetasks.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/unziptask.h"
#include "workflow/workflow.h"

static const TaskInterface *const TaskTypeRows[] = {
    NULL,  // keeps the table non-empty while no type is listed
    // Basic types
    &ErrorTaskInterface,
    &EndTaskInterface,
    &ShutdownTaskInterface,
    &ImplodeTaskInterface,
    &SleepTaskInterface,
    &LogTaskInterface,
    &StatusTaskInterface,
    &StringContainsTaskInterface,
    &StringCompareTaskInterface,
    &NumberCompareTaskInterface,
    &VersionCompareTaskInterface,
    // Documents and registry.
    &JsonReadTaskInterface,
    &JsonWriteTaskInterface,
    &XmlReadTaskInterface,
    &XmlWriteTaskInterface,
    &PlistReadTaskInterface,
    &PlistWriteTaskInterface,
    &IniReadTaskInterface,
    &IniWriteTaskInterface,
    &RegistryKeyCreateTaskInterface,
    &RegistryKeyDeleteTaskInterface,
    &RegistryKeyExistsTaskInterface,
    &RegistryKeyWriteTaskInterface,
    &RegistryKeyReadTaskInterface,
    // Files, directories and drives.
    &FileCopyTaskInterface,
    &FileMoveTaskInterface,
    &FileDeleteTaskInterface,
    &FileExistsTaskInterface,
    &FileHashTaskInterface,
    &FileAuthenticateTaskInterface,
    &DirectoryCreateTaskInterface,
    &DirectoryCopyTaskInterface,
    &DirectoryMoveTaskInterface,
    &DirectoryDeleteTaskInterface,
    &DirectoryExistsTaskInterface,
    &DirectoryIsEmptyTaskInterface,
    &DirectoryIsWritableTaskInterface,
    &DiskSpaceCheckTaskInterface,
    &QueueTaskInterface,
    &ProgressTaskInterface,
    &UnzipTaskInterface,
    // Repository.
    &RepositorySyncTaskInterface,
    &RepositoryCheckTaskInterface,
    &RepositoryEraseTaskInterface,
    &RepositoryFileCheckTaskInterface,
};

static const int32_t TaskTypeRowCount = (int32_t)(sizeof(TaskTypeRows) / sizeof(TaskTypeRows[0]));

int TaskTypes_Start(void) {
    for (int32_t i = 0; i < TaskTypeRowCount; i++) {
        if (TaskTypeRows[i] == NULL)
            continue;
        if (!Workflow_RegisterTaskType(TaskTypeRows[i])) {
            while (--i >= 0)
                if (TaskTypeRows[i] != NULL)
                    Workflow_UnregisterTaskType(TaskTypeRows[i]);
            return 0;
        }
    }
    return 1;
}

int TaskTypes_Stop(void) {
    for (int32_t i = TaskTypeRowCount - 1; i >= 0; i--)
        if (TaskTypeRows[i] != NULL)
            Workflow_UnregisterTaskType(TaskTypeRows[i]);
    return 1;
}
