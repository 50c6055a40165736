// workflowscript.h - the workflow engine's script classes: "ORB.Workflow"
// and "ORB.Task" wrap existing objects by instance id, "ORB.WorkflowApp"
// (also "ORB.WorkflowManager" and "ORB.App") offers the application's
// services, and "ORB.ScriptTaskHandler" lets page script declare task
// types that script itself implements (the script task-handler registry).
// Threads: the main thread (interop calls execute there).
#pragma once

#include <stdint.h>

#include "runtime/interop-plugin.h"

#define SCRIPTTASKHANDLERS_MAGIC 0x7b99cc6au
#define SCRIPTTASK_MAGIC 0xeaca5180u

// The class resolver: the dispatcher, release function and instance for a
// class name and instance id; 0 for names that are not this resolver's and
// for an id of another kind ("Instance %s is not a type of %s\n").
int WorkflowScript_GetClass(const char *className, const char *instanceId,
                            InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                            void **instance);
// The classes' records with the interop manager (the workflow library).
int WorkflowScript_Register(void);
int WorkflowScript_Unregister(void);

// The script task-handler registry (one per process, the workflow
// application's): type names script registered; observes
// "Workflow"/"RegisterTaskHandlers" and "UnregisterTaskHandlers".
int ScriptTaskHandlers_Create(void);
int ScriptTaskHandlers_Destroy(void);
int ScriptTaskHandlers_Register(const char *typeName);
int ScriptTaskHandlers_Unregister(const char *typeName);
