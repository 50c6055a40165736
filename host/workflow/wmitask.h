// wmitask.h - the WMI task type: runs a WMI query and copies the chosen
// properties ("keys", or "key") of every returned object into the status
// list "items", with "itemCount"; branch "matched" when objects came back
// and every property of the last one was stored, else "notMatched".
//
// WMI is reached through a WmiService table. This platform has no WMI, so
// the production table cannot create the locator: the task fails with
// "Wmi_Error_Create" rather than answer from look-alike data. Tests install
// a fixture table.
// Owner: the Task, through the record. Threads: main thread only.
#pragma once

#include <stdint.h>

#include "workflow/task.h"

#define WMITASK_MAGIC 0x3a1e9001u
#define WMITASK_TEXTSIZE 1024

// The variant types a property can come back as.
#define WMI_VT_EMPTY 0
#define WMI_VT_NULL 1
#define WMI_VT_I2 2
#define WMI_VT_I4 3
#define WMI_VT_R4 4
#define WMI_VT_R8 5
#define WMI_VT_BSTR 8
#define WMI_VT_BOOL 11
#define WMI_VT_UI1 17
#define WMI_VT_I8 20

typedef struct WmiVariant {
    int32_t Type;  // WMI_VT_*
    int64_t Integer;
    double Real;
    char Text[WMITASK_TEXTSIZE];  // UTF-8, for WMI_VT_BSTR
} WmiVariant;

// Locator, services, enumerator and objects are the service's own
// handles. CreateLocator answers 0 with a reason to log when there is
// none; the others answer 0 on failure, Next 0 when no object is left.
typedef struct WmiService {
    void *Context;
    int (*CreateLocator)(void *context, void **locator, char *reason, int32_t size);
    // Connects to the namespace and sets the proxy's security.
    int (*Connect)(void *context, void *locator, const char *space, void **services);
    int (*Query)(void *context, void *services, const char *language, const char *query,
                 void **enumerator);
    int (*Next)(void *context, void *enumerator, void **object);
    int (*Get)(void *context, void *object, const char *name, WmiVariant *value);
    void (*Release)(void *context, void *handle);
} WmiService;

// NULL puts the production table back.
int WmiService_Set(const WmiService *service);
const WmiService *WmiService_Get(void);

typedef struct WmiTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
} WmiTask;

extern const TaskInterface WmiTaskInterface;

int WmiTask_Create(void **instance, Task *task);
int WmiTask_Subscribe(WmiTask *handler);
int WmiTask_Unsubscribe(WmiTask *handler);
int WmiTask_Destroy(WmiTask **handle);
// Stores the value under name in object; 0 (logged) for a type that has no
// stored form.
int WmiTask_StoreVariant(Task *task, Dictionary *object, const char *name, const WmiVariant *value);
