// restorepointtasks.h - the restore point task types: RestorePointSet runs
// its "actions" inside a system restore point (begun before them, ended or
// cancelled after them); RestorePointRemove deletes one point by its id.
//
// The system calls go through a RestoreService table. The production table
// answers that no restore service is installed (Linux has no System
// Restore), which both types log and take as no error; tests install a
// recording table. RestorePointSet still requires an elevated process, and
// its actions run in every case, so the task's outcome is theirs.
// Owner: the Task, through the records (the last release deletes the
// handler). Threads: main thread; the begin and the removal run on an I/O
// worker thread and touch only their handler's fields and the service.
#pragma once

#include <stdint.h>

#include "workflow/task.h"

#define RESTOREPOINTSETTASK_MAGIC 0x52e5f001u
#define RESTOREPOINTREMOVETASK_MAGIC 0x52e5f002u

#define RESTOREPOINT_EVENT_BEGIN 100u
#define RESTOREPOINT_EVENT_END 101u
#define RESTOREPOINT_EVENT_BEGINNESTED 102u
#define RESTOREPOINT_EVENT_ENDNESTED 103u
#define RESTOREPOINT_TYPE_INSTALL 0u
#define RESTOREPOINT_TYPE_UNINSTALL 1u
#define RESTOREPOINT_TYPE_CANCELLED 13u
#define RESTOREPOINT_DESCRIPTIONUNITS 256
#define RESTOREPOINT_STATUS_DISABLED 1058u  // the service is switched off

typedef struct RestorePointInfo {
    uint32_t EventType;
    uint32_t RestorePointType;
    int64_t SequenceNumber;
    char16_t Description[RESTOREPOINT_DESCRIPTIONUNITS];
} RestorePointInfo;

typedef struct RestorePointStatus {
    uint32_t Status;
    int64_t SequenceNumber;
} RestorePointStatus;

// What a service call found: the call was made, or there is no service
// library, or the library lacks the function.
#define RESTORESERVICE_CALLED 0
#define RESTORESERVICE_NOTINSTALLED 1
#define RESTORESERVICE_NOTFOUND 2

// Begin/end of a restore point and its removal. SetRestorePoint: *succeeded
// and status filled when the call was made. RemoveRestorePoint: *result 0
// on success. Both may run on any thread.
typedef struct RestoreService {
    void *Context;
    int32_t (*SetRestorePoint)(void *context, const RestorePointInfo *info,
                               RestorePointStatus *status, int32_t *succeeded);
    int32_t (*RemoveRestorePoint)(void *context, uint32_t sequenceNumber, uint32_t *result);
} RestoreService;

// The table the tasks use; NULL puts the production one back. Set it only
// while no restore point task runs.
int RestoreService_Set(const RestoreService *service);
const RestoreService *RestoreService_Get(void);

extern const TaskInterface RestorePointSetTaskInterface;
extern const TaskInterface RestorePointRemoveTaskInterface;

typedef struct RestorePointSetTask RestorePointSetTask;
typedef struct RestorePointRemoveTask RestorePointRemoveTask;

int RestorePointSetTask_Create(void **instance, Task *task);
int RestorePointSetTask_Subscribe(RestorePointSetTask *handler);
int RestorePointSetTask_Unsubscribe(RestorePointSetTask *handler);
int RestorePointSetTask_Destroy(RestorePointSetTask **handle);

int RestorePointRemoveTask_Create(void **instance, Task *task);
int RestorePointRemoveTask_Subscribe(RestorePointRemoveTask *handler);
int RestorePointRemoveTask_Unsubscribe(RestorePointRemoveTask *handler);
int RestorePointRemoveTask_Destroy(RestorePointRemoveTask **handle);
