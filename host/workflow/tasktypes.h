// tasktypes.h - the workflow layer's start-up row: registers the task
// types this layer builds (Workflow_RegisterTaskType) and withdraws them.
#pragma once

int TaskTypes_Start(void);
int TaskTypes_Stop(void);
