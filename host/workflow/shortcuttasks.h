// shortcuttasks.h - the ShortcutCreate and ShortcutDelete task types: a
// launcher entry "<location>/<name>.desktop" written or removed through the
// platform's desktop-entry writer, by default in the user's desktop folder
// (for a root process acting for a desktop user, that user's folder, and
// the entry is given to that user).
//
// "name" becomes a file name: an empty one, or one holding a separator, a
// ".." component or a control character, is refused by both types before
// anything is touched.
// Owner: the Task, through the records. Threads: main thread only.
#pragma once

#include "workflow/task.h"

#define SHORTCUTCREATETASK_MAGIC 0x5c0e7001u
#define SHORTCUTDELETETASK_MAGIC 0x5c0e7002u

typedef struct ShortcutTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
} ShortcutTask;

extern const TaskInterface ShortcutCreateTaskInterface;
extern const TaskInterface ShortcutDeleteTaskInterface;

int ShortcutCreateTask_Create(void **instance, Task *task);
int ShortcutCreateTask_Subscribe(ShortcutTask *handler);
int ShortcutCreateTask_Unsubscribe(ShortcutTask *handler);
int ShortcutCreateTask_Destroy(ShortcutTask **handle);

int ShortcutDeleteTask_Create(void **instance, Task *task);
int ShortcutDeleteTask_Subscribe(ShortcutTask *handler);
int ShortcutDeleteTask_Unsubscribe(ShortcutTask *handler);
int ShortcutDeleteTask_Destroy(ShortcutTask **handle);

// 1 when name may stand as a file name in the shortcut folder.
int ShortcutTask_IsNameSafe(const char *name);
// Appends text as one command-line argument that Shortcut_SplitArguments
// gives back whole: in double quotes, quotes and the backslashes before
// them escaped. 0 when it does not fit in size.
int ShortcutTask_AppendArgument(char *out, int32_t size, const char *text);
