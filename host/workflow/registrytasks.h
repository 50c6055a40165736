// registrytasks.h - task types that create, delete, test, write and read
// registry keys and values through the registry service, which resolves
// hive and view names and applies the registry whitelist to every access.
//
// Each handler holds its Task (not retained: the Task owns the handler) and
// runs on the main thread inside the task's "Task"/"Start". "location" is
// normalised first, so "a/b" and "a\b" name one key.
//
// Written numbers: an integer part from -2^31 up to 4294967294 is a 32-bit
// value, any other a 64-bit one; booleans are the 32-bit 1 or 0; null is
// refused with "Task_Error_InvalidArg".
#pragma once

#include "workflow/task.h"

#define REGISTRYKEYCREATETASK_MAGIC 0x52c3e001u
#define REGISTRYKEYDELETETASK_MAGIC 0x52d3e002u
#define REGISTRYKEYEXISTSTASK_MAGIC 0x52e3e003u
#define REGISTRYKEYWRITETASK_MAGIC 0x52f3e004u
#define REGISTRYKEYREADTASK_MAGIC 0x5203e005u

// One handler shape for the five types; the class magic tells them apart.
typedef struct RegistryTask {
    ClassHeader Class;
    struct Task *Task;
} RegistryTask;

// The records the workflow layer registers ("RegistryKeyCreate",
// "RegistryKeyDelete", "RegistryKeyExists", "RegistryKeyWrite",
// "RegistryKeyRead").
extern const TaskInterface RegistryKeyCreateTaskInterface;
extern const TaskInterface RegistryKeyDeleteTaskInterface;
extern const TaskInterface RegistryKeyExistsTaskInterface;
extern const TaskInterface RegistryKeyWriteTaskInterface;
extern const TaskInterface RegistryKeyReadTaskInterface;

int RegistryKeyCreateTask_Create(void **instance, Task *task);
int RegistryKeyCreateTask_Subscribe(RegistryTask *handler);
int RegistryKeyCreateTask_Unsubscribe(RegistryTask *handler);
int RegistryKeyCreateTask_Destroy(RegistryTask **handle);

int RegistryKeyDeleteTask_Create(void **instance, Task *task);
int RegistryKeyDeleteTask_Subscribe(RegistryTask *handler);
int RegistryKeyDeleteTask_Unsubscribe(RegistryTask *handler);
int RegistryKeyDeleteTask_Destroy(RegistryTask **handle);

int RegistryKeyExistsTask_Create(void **instance, Task *task);
int RegistryKeyExistsTask_Subscribe(RegistryTask *handler);
int RegistryKeyExistsTask_Unsubscribe(RegistryTask *handler);
int RegistryKeyExistsTask_Destroy(RegistryTask **handle);

int RegistryKeyWriteTask_Create(void **instance, Task *task);
int RegistryKeyWriteTask_Subscribe(RegistryTask *handler);
int RegistryKeyWriteTask_Unsubscribe(RegistryTask *handler);
int RegistryKeyWriteTask_Destroy(RegistryTask **handle);

int RegistryKeyReadTask_Create(void **instance, Task *task);
int RegistryKeyReadTask_Subscribe(RegistryTask *handler);
int RegistryKeyReadTask_Unsubscribe(RegistryTask *handler);
int RegistryKeyReadTask_Destroy(RegistryTask **handle);
