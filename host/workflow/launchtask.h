// launchtask.h - the "Launch" task type: starts a program through a Process
// object, optionally waits for its end and judges the exit code against the
// definition's codes and maps, or judges the program's output.
//
// Output is captured only when the definition has "successOutput" or
// "errorOutputMap": the program's standard output and error then go to a
// pipe read without waiting on every main tick. The output is judged when
// the marker "**EOP**" shows up, or, when the program ends without it, on
// what it printed. Only the newest LAUNCHTASK_OUTPUTLIMIT bytes are kept.
// Once the run is decided the read end is closed: a program still running
// that writes on then gets a broken pipe.
// Threads: the main thread only.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "platform/process.h"
#include "workflow/task.h"

#define LAUNCHTASK_MAGIC 0x5a0c7e13u

#define LAUNCHTASK_PATHSIZE 2048
#define LAUNCHTASK_READSIZE 4028              // bytes one tick reads at most
#define LAUNCHTASK_OUTPUTLIMIT (1024 * 1024)  // bytes of output kept
#define LAUNCHTASK_CODESIZE 120               // a "successCode" text
#define LAUNCHTASK_OUTPUTTEXTSIZE 1024        // a "successOutput" text or key

typedef struct LaunchTask {
    ClassHeader Class;
    struct Task *Task;
    Process *Program;    // the current launch's process
    int32_t OutputPipe;  // read end of the program's output; -1 none
    char *OutputBuffer;  // the newest output, NUL-terminated
    int32_t OutputLength;
    int64_t OutputDropped;  // older bytes let go this run
    uint32_t Ticking;       // the per-tick observer is set
    uint32_t Decided;       // "Launch"/"Complete" was fired this run
    uint32_t Ended;         // the program's end was seen
    char ProcessSender[CLASS_INSTANCEIDSIZE];
} LaunchTask;

int LaunchTask_Create(void **instance, Task *task);
int LaunchTask_Subscribe(LaunchTask *handler);
int LaunchTask_Unsubscribe(LaunchTask *handler);
int LaunchTask_Destroy(LaunchTask **handle);

// Writes a list of values as an argument text that the Process layer splits
// back into exactly these values: each one quoted, its quotes and the
// backslashes before them escaped, then a blank. 0 when it does not fit.
int LaunchTask_QuoteArgument(const char *value, char *out, int32_t size);
// A task's "arguments" as one argument text: a list quoted element by
// element (macros expanded), a string as it stands. 0 when a list does not
// fit (never cut).
int LaunchTask_ReadArguments(Task *task, char *out, int32_t size);

extern const TaskInterface LaunchTaskInterface;
