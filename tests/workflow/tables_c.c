/* tables_c.c - the Task and Workflow tables seen from C, as a plug-in
 * written in C sees them: the headers must compile here, and the offsets a
 * C compiler gives the slots are handed to the task test to compare. */
#include <stddef.h>

#include "workflow/task-table.h"
#include "workflow/workflow-table.h"

_Static_assert(sizeof(TaskTable) == TASK_OPERATIONCOUNT * sizeof(void *), "Task table size");
_Static_assert(offsetof(TaskTable, Nothing) == 0, "Task slot 0");
_Static_assert(offsetof(TaskTable, RunSubAction) == 20 * sizeof(void *), "Task slot 20");
_Static_assert(offsetof(TaskTable, GetMacroResolver) == 48 * sizeof(void *), "Task slot 48");
_Static_assert(sizeof(WorkflowTable) == WORKFLOW_OPERATIONCOUNT * sizeof(void *),
               "Workflow table size");
_Static_assert(offsetof(WorkflowTable, AddMacro) == 17 * sizeof(void *), "Workflow slot 17");
_Static_assert(offsetof(WorkflowTable, GetDefinition) == 28 * sizeof(void *), "Workflow slot 28");
_Static_assert(offsetof(TaskObjectHead, Operations) == TASK_OBJECTHEADSIZE, "Task head");
_Static_assert(offsetof(WorkflowObjectHead, Operations) == WORKFLOW_OBJECTHEADSIZE,
               "Workflow head");

const size_t TablesC_Offsets[] = {
    offsetof(TaskTable, Nothing),
    offsetof(TaskTable, RunSubAction),
    offsetof(TaskTable, LoadDefinition),
    offsetof(TaskTable, GetMacroResolver),
    sizeof(TaskTable),
    offsetof(WorkflowTable, FindTaskByInstanceId),
    offsetof(WorkflowTable, AddMacro),
    offsetof(WorkflowTable, GetDefinition),
    sizeof(WorkflowTable),
    offsetof(TaskInterface, Release),
    sizeof(TaskInterface),
};
const int TablesC_OffsetCount = (int)(sizeof(TablesC_Offsets) / sizeof(TablesC_Offsets[0]));
