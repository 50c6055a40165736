// interoptasks.h - the "InteropLoad" and "InteropUnload" task types: load a
// signed interop plug-in (its options from the task's other keys) or unload
// one, and tell the workflow to register or drop the task handlers it adds.
// The signature is checked on the descriptor the loader then maps, so a file
// swapped at the path meanwhile is never loaded.
// Threads: the main thread; the signature check runs on its own thread and
// is polled from the task's tick.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "platform/libraryfile.h"
#include "workflow/task.h"

#define INTEROPLOADTASK_MAGIC 0x3f6a0d95u
#define INTEROPUNLOADTASK_MAGIC 0x6e1b47c2u

#define INTEROPTASK_NAMESIZE 120
#define INTEROPTASK_PATHSIZE 320
#define INTEROPTASK_OPTIONSIZE 320  // one option value after expansion

struct AuthenticateAsync;

typedef struct InteropLoadTask {
    ClassHeader Class;
    struct Task *Task;
    char Name[INTEROPTASK_NAMESIZE];
    char Path[INTEROPTASK_PATHSIZE];
    struct AuthenticateAsync *Authenticate;
    LibraryFile File;  // open from the check's start to the load
    uint32_t Ticking;
} InteropLoadTask;

typedef struct InteropUnloadTask {
    ClassHeader Class;
    struct Task *Task;
} InteropUnloadTask;

extern const TaskInterface InteropLoadTaskInterface;
extern const TaskInterface InteropUnloadTaskInterface;

int InteropLoadTask_Create(void **instance, Task *task);
int InteropLoadTask_Subscribe(InteropLoadTask *handler);
int InteropLoadTask_Unsubscribe(InteropLoadTask *handler);
int InteropLoadTask_Destroy(InteropLoadTask **handle);

int InteropUnloadTask_Create(void **instance, Task *task);
int InteropUnloadTask_Subscribe(InteropUnloadTask *handler);
int InteropUnloadTask_Unsubscribe(InteropUnloadTask *handler);
int InteropUnloadTask_Destroy(InteropUnloadTask **handle);

// Tests only: called with the real path after the signature passed and
// before the load (a test swaps the file there). 0 in product builds.
typedef void (*InteropLoadTaskHook)(const char *path, void *context);
int InteropLoadTask_SetTestHook(InteropLoadTaskHook hook, void *context);
