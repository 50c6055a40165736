// tasktypes.cpp - the task types this layer builds, registered in one
// start-up row. Each type file exports its const records; a record listed
// here is what Workflow_RegisterBuiltinTaskHandlers finds by name.
#include "workflow/tasktypes.h"

#include "workflow/aggregatetask.h"
#include "workflow/analytics.h"
#include "workflow/basictasks.h"
#include "workflow/documenttasks.h"
#include "workflow/downloadtask.h"
#include "workflow/registrytasks.h"
#include "workflow/restorepointtasks.h"
#include "workflow/shortcuttasks.h"
#include "workflow/repositorytask.h"
#include "workflow/filetasks.h"
#include "workflow/launchtask.h"
#include "workflow/programtasks.h"
#include "workflow/msitask.h"
#include "workflow/interoptasks.h"
#include "workflow/macrotask.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/unziptask.h"
#include "workflow/wmitask.h"
#include "workflow/workflow.h"
#include "workflow/workflowrun.h"
#include "workflow/workflowscript.h"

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
    // Programs.
    &ProgramOpenTaskInterface,
    &OpenTaskInterface,
    &ProgramIsOpenTaskInterface,
    &ProgramCloseTaskInterface,
    &LaunchTaskInterface,
    // Network.
    &DownloadTaskInterface,
    // Restore points, shortcuts and WMI.
    &RestorePointSetTaskInterface,
    &RestorePointRemoveTaskInterface,
    &ShortcutCreateTaskInterface,
    &ShortcutDeleteTaskInterface,
    &WmiTaskInterface,
    // Windows-only types, answered honestly here.
    &MsiTaskInterface,
    // Macros, URL rewriting and aggregates.
    &MacroTaskInterface,
    &URLRedirectTaskInterface,
    &URLRedirectMacroTaskInterface,
    &AggregateTaskInterface,
    &InteropLoadTaskInterface,
    &InteropUnloadTaskInterface,
    &AnalyticsTaskInterface,
    // Repository.
    &RepositorySyncTaskInterface,
    &RepositoryCheckTaskInterface,
    &RepositoryEraseTaskInterface,
    &RepositoryFileCheckTaskInterface,
    // Nested workflows, here or in the elevated worker.
    &WorkflowRunTaskInterface,
};

static const int32_t TaskTypeRowCount = (int32_t)(sizeof(TaskTypeRows) / sizeof(TaskTypeRows[0]));

int TaskTypes_Start(void) {
    // The workflow layer's script classes go with its task types.
    if (!AnalyticsScript_Register())
        return 0;
    if (!WorkflowScript_Register()) {
        AnalyticsScript_Unregister();
        return 0;
    }
    for (int32_t i = 0; i < TaskTypeRowCount; i++) {
        if (TaskTypeRows[i] == NULL)
            continue;
        if (!Workflow_RegisterTaskType(TaskTypeRows[i])) {
            while (--i >= 0)
                if (TaskTypeRows[i] != NULL)
                    Workflow_UnregisterTaskType(TaskTypeRows[i]);
            WorkflowScript_Unregister();
            AnalyticsScript_Unregister();
            return 0;
        }
    }
    return 1;
}

int TaskTypes_Stop(void) {
    for (int32_t i = TaskTypeRowCount - 1; i >= 0; i--)
        if (TaskTypeRows[i] != NULL)
            Workflow_UnregisterTaskType(TaskTypeRows[i]);
    WorkflowScript_Unregister();
    AnalyticsScript_Unregister();
    return 1;
}
