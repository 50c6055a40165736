// filetasks.h - the task types that act on files, directories and drives:
// copy, move, delete, test, hash and authenticate files; create, copy,
// move, delete and test directories; check free disk space.
//
// Every type but DirectoryIsWritable runs its blocking part through a
// worker task: arguments are read on the main thread, the file operation
// runs on an I/O worker thread, the outcome is decided back on the main
// thread. DirectoryIsWritable runs on the main thread alone.
// Owner: the Task, through the type's record (the last release deletes the
// handler). Threads: main thread, except the work of the worker tasks,
// which touches only its handler's fields.
#pragma once

#include "workflow/task.h"

// One record per type name, registered from the layer's start-up row.
extern const TaskInterface FileCopyTaskInterface;
extern const TaskInterface FileMoveTaskInterface;
extern const TaskInterface FileDeleteTaskInterface;
extern const TaskInterface FileExistsTaskInterface;
extern const TaskInterface FileHashTaskInterface;
extern const TaskInterface FileAuthenticateTaskInterface;
extern const TaskInterface DirectoryCreateTaskInterface;
extern const TaskInterface DirectoryCopyTaskInterface;
extern const TaskInterface DirectoryMoveTaskInterface;
extern const TaskInterface DirectoryDeleteTaskInterface;
extern const TaskInterface DirectoryExistsTaskInterface;
extern const TaskInterface DirectoryIsEmptyTaskInterface;
extern const TaskInterface DirectoryIsWritableTaskInterface;
extern const TaskInterface DiskSpaceCheckTaskInterface;

typedef struct FileCopyTask FileCopyTask;  // FileCopy and FileMove
typedef struct FileDeleteTask FileDeleteTask;
typedef struct FileExistsTask FileExistsTask;
typedef struct FileHashTask FileHashTask;
typedef struct FileAuthenticateTask FileAuthenticateTask;
typedef struct DirectoryCreateTask DirectoryCreateTask;
typedef struct DirectoryCopyTask DirectoryCopyTask;
typedef struct DirectoryMoveTask DirectoryMoveTask;
typedef struct DirectoryDeleteTask DirectoryDeleteTask;
typedef struct DirectoryExistsTask DirectoryExistsTask;
typedef struct DirectoryIsEmptyTask DirectoryIsEmptyTask;
typedef struct DirectoryIsWritableTask DirectoryIsWritableTask;
typedef struct DiskSpaceCheckTask DiskSpaceCheckTask;

// Per type: Create (the record's create; subscribes), Subscribe (binds the
// worker, or for DirectoryIsWritable observes "Task"/"Start"), Unsubscribe
// (undoes exactly that) and Destroy (the delete function of the last
// release; clears the caller's pointer).
int FileCopyTask_Create(void **instance, Task *task);
int FileMoveTask_Create(void **instance, Task *task);  // "move" defaults to true
int FileCopyTask_Subscribe(FileCopyTask *handler);
int FileCopyTask_Unsubscribe(FileCopyTask *handler);
int FileCopyTask_Destroy(FileCopyTask **handle);

int FileDeleteTask_Create(void **instance, Task *task);
int FileDeleteTask_Subscribe(FileDeleteTask *handler);
int FileDeleteTask_Unsubscribe(FileDeleteTask *handler);
int FileDeleteTask_Destroy(FileDeleteTask **handle);

int FileExistsTask_Create(void **instance, Task *task);
int FileExistsTask_Subscribe(FileExistsTask *handler);
int FileExistsTask_Unsubscribe(FileExistsTask *handler);
int FileExistsTask_Destroy(FileExistsTask **handle);

int FileHashTask_Create(void **instance, Task *task);
int FileHashTask_Subscribe(FileHashTask *handler);
int FileHashTask_Unsubscribe(FileHashTask *handler);
int FileHashTask_Destroy(FileHashTask **handle);

int FileAuthenticateTask_Create(void **instance, Task *task);
int FileAuthenticateTask_Subscribe(FileAuthenticateTask *handler);
int FileAuthenticateTask_Unsubscribe(FileAuthenticateTask *handler);
int FileAuthenticateTask_Destroy(FileAuthenticateTask **handle);

int DirectoryCreateTask_Create(void **instance, Task *task);
int DirectoryCreateTask_Subscribe(DirectoryCreateTask *handler);
int DirectoryCreateTask_Unsubscribe(DirectoryCreateTask *handler);
int DirectoryCreateTask_Destroy(DirectoryCreateTask **handle);

int DirectoryCopyTask_Create(void **instance, Task *task);
int DirectoryCopyTask_Subscribe(DirectoryCopyTask *handler);
int DirectoryCopyTask_Unsubscribe(DirectoryCopyTask *handler);
int DirectoryCopyTask_Destroy(DirectoryCopyTask **handle);

int DirectoryMoveTask_Create(void **instance, Task *task);
int DirectoryMoveTask_Subscribe(DirectoryMoveTask *handler);
int DirectoryMoveTask_Unsubscribe(DirectoryMoveTask *handler);
int DirectoryMoveTask_Destroy(DirectoryMoveTask **handle);

int DirectoryDeleteTask_Create(void **instance, Task *task);
int DirectoryDeleteTask_Subscribe(DirectoryDeleteTask *handler);
int DirectoryDeleteTask_Unsubscribe(DirectoryDeleteTask *handler);
int DirectoryDeleteTask_Destroy(DirectoryDeleteTask **handle);

int DirectoryExistsTask_Create(void **instance, Task *task);
int DirectoryExistsTask_Subscribe(DirectoryExistsTask *handler);
int DirectoryExistsTask_Unsubscribe(DirectoryExistsTask *handler);
int DirectoryExistsTask_Destroy(DirectoryExistsTask **handle);

int DirectoryIsEmptyTask_Create(void **instance, Task *task);
int DirectoryIsEmptyTask_Subscribe(DirectoryIsEmptyTask *handler);
int DirectoryIsEmptyTask_Unsubscribe(DirectoryIsEmptyTask *handler);
int DirectoryIsEmptyTask_Destroy(DirectoryIsEmptyTask **handle);

int DirectoryIsWritableTask_Create(void **instance, Task *task);
int DirectoryIsWritableTask_Subscribe(DirectoryIsWritableTask *handler);
int DirectoryIsWritableTask_Unsubscribe(DirectoryIsWritableTask *handler);
int DirectoryIsWritableTask_Destroy(DirectoryIsWritableTask **handle);

int DiskSpaceCheckTask_Create(void **instance, Task *task);
int DiskSpaceCheckTask_Subscribe(DiskSpaceCheckTask *handler);
int DiskSpaceCheckTask_Unsubscribe(DiskSpaceCheckTask *handler);
int DiskSpaceCheckTask_Destroy(DiskSpaceCheckTask **handle);
