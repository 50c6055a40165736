// basictasks.h - the small task types that run on the main thread inside
// their start: end, fail or shut down a run, mark the program for removal,
// wait, log, report status, and compare strings, numbers and versions with
// result branches. Each type has its create, subscribe, unsubscribe and
// destroy functions and a const record; the records are registered from
// the layer's start-up row (tasktypes.cpp).
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "workflow/task.h"

#define ERRORTASK_MAGIC 0x3e7a0c51u
#define IMPLODETASK_MAGIC 0x6b19d2e4u
#define SLEEPTASK_MAGIC 0x1fa4c873u
#define LOGTASK_MAGIC 0x52d08b6eu
#define STATUSTASK_MAGIC 0x7c3351a9u
#define STRINGCONTAINSTASK_MAGIC 0x08e6f41du
#define STRINGCOMPARETASK_MAGIC 0x4a95e2b7u
#define NUMBERCOMPARETASK_MAGIC 0x2d7c6f38u
#define VERSIONCOMPARETASK_MAGIC 0x61b8a04cu

#define BASICTASK_TEXTSIZE 320    // "message", "error"
#define LOGTASK_MESSAGESIZE 4096  // "message" of Log
#define STRINGTASK_TEXTSIZE 1024  // "stringOne", "stringTwo"
#define VERSIONTASK_TEXTSIZE 240  // "versionOne", "versionTwo"

// One handler serves "Error", "End" and "Shutdown"; its type name decides.
typedef struct ErrorTask {
    ClassHeader Class;
    struct Task *Task;
} ErrorTask;

typedef struct ImplodeTask {
    ClassHeader Class;
    struct Task *Task;
} ImplodeTask;

typedef struct SleepTask {
    ClassHeader Class;
    struct Task *Task;
    double StartTime;  // monotonic seconds when the wait began; 0 before
    double EndTime;    // when the task completed
    double Seconds;
    uint32_t Ticking;    // the per-tick observer is set
    uint32_t StartPass;  // the pass that delivered the start has not ticked yet
} SleepTask;

typedef struct LogTask {
    ClassHeader Class;
    struct Task *Task;
} LogTask;

typedef struct StatusTask {
    ClassHeader Class;
    struct Task *Task;
} StatusTask;

typedef struct StringContainsTask {
    ClassHeader Class;
    struct Task *Task;
} StringContainsTask;

// The three comparisons keep the order (-1, 0, 1) of the first operand
// against the second between "notEqualTo" and the branch that follows it.
typedef struct StringCompareTask {
    ClassHeader Class;
    struct Task *Task;
    int32_t Order;
} StringCompareTask;

typedef struct NumberCompareTask {
    ClassHeader Class;
    struct Task *Task;
    int32_t Order;
} NumberCompareTask;

typedef struct VersionCompareTask {
    ClassHeader Class;
    struct Task *Task;
    int32_t Order;
} VersionCompareTask;

// Create(out instance, task): the zero-filled handler with its first
// reference, tracked id and delete function, subscribed; 1.
// Destroy(&handle): untracks, unsubscribes, frees and clears; 1.
int ErrorTask_Create(void **instance, Task *task);
int ErrorTask_Subscribe(ErrorTask *handler);
int ErrorTask_Unsubscribe(ErrorTask *handler);
int ErrorTask_Destroy(ErrorTask **handle);

int ImplodeTask_Create(void **instance, Task *task);
int ImplodeTask_Subscribe(ImplodeTask *handler);
int ImplodeTask_Unsubscribe(ImplodeTask *handler);
int ImplodeTask_Destroy(ImplodeTask **handle);

int SleepTask_Create(void **instance, Task *task);
int SleepTask_Subscribe(SleepTask *handler);
int SleepTask_Unsubscribe(SleepTask *handler);
int SleepTask_Destroy(SleepTask **handle);

int LogTask_Create(void **instance, Task *task);
int LogTask_Subscribe(LogTask *handler);
int LogTask_Unsubscribe(LogTask *handler);
int LogTask_Destroy(LogTask **handle);

int StatusTask_Create(void **instance, Task *task);
int StatusTask_Subscribe(StatusTask *handler);
int StatusTask_Unsubscribe(StatusTask *handler);
int StatusTask_Destroy(StatusTask **handle);

int StringContainsTask_Create(void **instance, Task *task);
int StringContainsTask_Subscribe(StringContainsTask *handler);
int StringContainsTask_Unsubscribe(StringContainsTask *handler);
int StringContainsTask_Destroy(StringContainsTask **handle);

int StringCompareTask_Create(void **instance, Task *task);
int StringCompareTask_Subscribe(StringCompareTask *handler);
int StringCompareTask_Unsubscribe(StringCompareTask *handler);
int StringCompareTask_Destroy(StringCompareTask **handle);

int NumberCompareTask_Create(void **instance, Task *task);
int NumberCompareTask_Subscribe(NumberCompareTask *handler);
int NumberCompareTask_Unsubscribe(NumberCompareTask *handler);
int NumberCompareTask_Destroy(NumberCompareTask **handle);

int VersionCompareTask_Create(void **instance, Task *task);
int VersionCompareTask_Subscribe(VersionCompareTask *handler);
int VersionCompareTask_Unsubscribe(VersionCompareTask *handler);
int VersionCompareTask_Destroy(VersionCompareTask **handle);

extern const TaskInterface ErrorTaskInterface;
extern const TaskInterface EndTaskInterface;
extern const TaskInterface ShutdownTaskInterface;
extern const TaskInterface ImplodeTaskInterface;
extern const TaskInterface SleepTaskInterface;
extern const TaskInterface LogTaskInterface;
extern const TaskInterface StatusTaskInterface;
extern const TaskInterface StringContainsTaskInterface;
extern const TaskInterface StringCompareTaskInterface;
extern const TaskInterface NumberCompareTaskInterface;
extern const TaskInterface VersionCompareTaskInterface;
