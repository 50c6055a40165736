// downloadtask.h - the "Download" task type: fetches one URL with its own
// HTTP connection, either into a file (a HEAD probe for the size first,
// resumable with a byte range) or into memory as a JSON document, signed
// unless the URL is https or local, whose content joins the task's status
// under "json". Transfer statistics are reported at most once a second as
// "Download"/"Status" and mirrored as "Task"/"Status"; pause and resume
// drop and rebuild the transfer.
//
// Owner: the Task, through the record (Class_ReleaseCallback deletes).
// Threads: main thread only; the connection is pumped from a per-tick
// observer that never outlives the handler.
#pragma once

#include <stdint.h>

#include "core/core.h"
#include "core/dictionary.h"
#include "net/webgetconnection.h"
#include "net/webgetrequest.h"
#include "workflow/task.h"

#define DOWNLOADTASK_MAGIC 0x0d1a7e55u
#define DOWNLOADTASK_SAMPLES 12
#define DOWNLOADTASK_URLSIZE 2048
#define DOWNLOADTASK_PATHSIZE 320
#define DOWNLOADTASK_HEADERVALUESIZE 8192

typedef struct DownloadTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
    WebGetConnection *WebConnection;
    WebGetRequest *Request;
    uint32_t Json;
    uint32_t Authenticate;
    int64_t TotalBytes;
    int64_t ExistingBytes;
    uint32_t Paused;
    double ReadSpeedSamples[DOWNLOADTASK_SAMPLES];  // oldest first
    double WriteSpeedSamples[DOWNLOADTASK_SAMPLES];
    uint32_t SampleCount;
    Dictionary *StatusScratch;
    Dictionary *LastStatus;  // its value callback sets StatusChanged
    uint32_t StatusChanged;
    double NextStatusTime;
    uint32_t Method;       // of the request in flight
    uint32_t Ticking;      // the per-tick observer is registered
    uint32_t Finished;     // completed, by itself or from outside
    uint32_t WholeFile;    // the server ignored the range: the next GET starts at 0
    uint32_t LastPaused;   // "paused" as last reported (booleans report no change)
    int32_t LastKeyCount;  // keys of the last report
} DownloadTask;

extern const TaskInterface DownloadTaskInterface;

int DownloadTask_Create(void **instance, Task *task);
int DownloadTask_Subscribe(DownloadTask *handler);
int DownloadTask_Unsubscribe(DownloadTask *handler);
int DownloadTask_Destroy(void **handle, uint32_t memoryFlags);

// 1 when length bytes of text may stand in a request header line: no CR,
// LF or NUL (any of them would end the line and start another header).
// A name (isName 1) must also be non-empty and hold no ':'.
int DownloadTask_IsHeaderTextSafe(const char *text, int32_t length, int isName);
