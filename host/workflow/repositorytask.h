// repositorytask.h - the task types that drive the content repository.
//
// RepositorySync, RepositoryCheck and RepositoryErase share one handler,
// RepositoryTask: it owns a Repository configured from the task's whole
// (macro-expanded) definition, ticks it once per main tick, turns the end
// of its refresh into the branches "install", "update" and "upToDate",
// decides whether to synchronise, and mirrors the repository's statistics
// into the task's status at most once a second.
//
// RepositoryFileCheck (RepositoryFileCheckTask) compares an installed tree
// with a metafile document on disk (names, sizes, modification times) on
// an I/O worker thread; branches "valid" and "notValid".
//
// Owner: the Task, through the type's record (the last release deletes the
// handler). Threads: main thread, except the RepositoryFileCheck walk.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "repository/repository.h"
#include "workflow/task.h"

#define REPOSITORYTASK_MAGIC 0x7e9051a1u
#define REPOSITORYFILECHECKTASK_MAGIC 0x7e9051a2u

extern const TaskInterface RepositorySyncTaskInterface;
extern const TaskInterface RepositoryCheckTaskInterface;
extern const TaskInterface RepositoryEraseTaskInterface;
extern const TaskInterface RepositoryFileCheckTaskInterface;

typedef struct RepositoryTask RepositoryTask;
typedef struct RepositoryFileCheckTask RepositoryFileCheckTask;

int RepositoryTask_Create(void **instance, Task *task);
int RepositoryTask_Subscribe(RepositoryTask *handler);
int RepositoryTask_Unsubscribe(RepositoryTask *handler);
int RepositoryTask_Destroy(void **handle, uint32_t memoryFlags);
// The repository's state-change callback (context: the handler).
void RepositoryTask_OnStateChange(Repository *repo, void *context, uint32_t oldStateFlags,
                                  uint32_t newStateFlags);
// The owned repository (tests drive its state through it).
int RepositoryTask_GetRepository(RepositoryTask *handler, Repository **repo);

int RepositoryFileCheckTask_Create(void **instance, Task *task);
int RepositoryFileCheckTask_Subscribe(RepositoryFileCheckTask *handler);
int RepositoryFileCheckTask_Unsubscribe(RepositoryFileCheckTask *handler);
int RepositoryFileCheckTask_Destroy(RepositoryFileCheckTask **handle);
