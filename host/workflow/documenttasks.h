// documenttasks.h - task types that read values from documents on disk or
// write values into them: JSON, XML, property lists and INI files.
//
// Each handler holds its Task (not retained: the Task owns the handler) and
// runs on the main thread inside the task's "Task"/"Start". A run loads the
// file into a Dictionary, addresses values by key paths and either copies
// what it finds into the task's status (branch "read" or "notRead") or sets
// values and saves the file atomically. A file that exists but does not
// load is never saved over.
#pragma once

#include "workflow/task.h"

#define JSONREADTASK_MAGIC 0x4a52d001u
#define JSONWRITETASK_MAGIC 0x4a57d002u
#define XMLREADTASK_MAGIC 0x5852d003u
#define XMLWRITETASK_MAGIC 0x5857d004u
#define PLISTREADTASK_MAGIC 0x5052d005u
#define PLISTWRITETASK_MAGIC 0x5057d006u
#define INIREADTASK_MAGIC 0x4952d007u
#define INIWRITETASK_MAGIC 0x4957d008u

// One handler shape for all eight types; the class magic tells them apart.
typedef struct DocumentTask {
    ClassHeader Class;
    struct Task *Task;
} DocumentTask;

// The records the workflow layer registers ("JSONRead", "JSONWrite",
// "XMLRead", "XMLWrite", "PlistRead", "PlistWrite", "IniRead", "IniWrite").
extern const TaskInterface JsonReadTaskInterface;
extern const TaskInterface JsonWriteTaskInterface;
extern const TaskInterface XmlReadTaskInterface;
extern const TaskInterface XmlWriteTaskInterface;
extern const TaskInterface PlistReadTaskInterface;
extern const TaskInterface PlistWriteTaskInterface;
extern const TaskInterface IniReadTaskInterface;
extern const TaskInterface IniWriteTaskInterface;

// Per type: Create hands out the first reference with "Task"/"Start"
// observed; Destroy (the last release) unsubscribes and frees.
int JsonReadTask_Create(void **instance, Task *task);
int JsonReadTask_Subscribe(DocumentTask *handler);
int JsonReadTask_Unsubscribe(DocumentTask *handler);
int JsonReadTask_Destroy(DocumentTask **handle);

int JsonWriteTask_Create(void **instance, Task *task);
int JsonWriteTask_Subscribe(DocumentTask *handler);
int JsonWriteTask_Unsubscribe(DocumentTask *handler);
int JsonWriteTask_Destroy(DocumentTask **handle);

int XmlReadTask_Create(void **instance, Task *task);
int XmlReadTask_Subscribe(DocumentTask *handler);
int XmlReadTask_Unsubscribe(DocumentTask *handler);
int XmlReadTask_Destroy(DocumentTask **handle);

int XmlWriteTask_Create(void **instance, Task *task);
int XmlWriteTask_Subscribe(DocumentTask *handler);
int XmlWriteTask_Unsubscribe(DocumentTask *handler);
int XmlWriteTask_Destroy(DocumentTask **handle);

int PlistReadTask_Create(void **instance, Task *task);
int PlistReadTask_Subscribe(DocumentTask *handler);
int PlistReadTask_Unsubscribe(DocumentTask *handler);
int PlistReadTask_Destroy(DocumentTask **handle);

int PlistWriteTask_Create(void **instance, Task *task);
int PlistWriteTask_Subscribe(DocumentTask *handler);
int PlistWriteTask_Unsubscribe(DocumentTask *handler);
int PlistWriteTask_Destroy(DocumentTask **handle);

int IniReadTask_Create(void **instance, Task *task);
int IniReadTask_Subscribe(DocumentTask *handler);
int IniReadTask_Unsubscribe(DocumentTask *handler);
int IniReadTask_Destroy(DocumentTask **handle);

int IniWriteTask_Create(void **instance, Task *task);
int IniWriteTask_Subscribe(DocumentTask *handler);
int IniWriteTask_Unsubscribe(DocumentTask *handler);
int IniWriteTask_Destroy(DocumentTask **handle);
