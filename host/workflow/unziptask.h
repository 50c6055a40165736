// unziptask.h - the "Unzip" task type: extracts a zip archive (every entry,
// or those whose stored name matches "pathInZip") into "outputDirectory",
// one small step per main tick: first one entry per tick to sum the sizes,
// then one reader step (at most 64 KiB) per tick.
//
// Owner: the Task, through the record (Class_ReleaseCallback deletes).
// Threads: main thread only; the work runs from a per-tick observer that
// never outlives the handler.
#pragma once

#include <stdint.h>

#include "archive/unzipper.h"
#include "core/core.h"
#include "workflow/task.h"

#define UNZIPTASK_MAGIC 0x5a1f0e27u
#define UNZIPTASK_TEXTSIZE 320

typedef struct UnzipTask {
    ClassHeader Class;
    struct Task *Task;  // not retained: the task owns the handler
    struct Unzipper *Unzipper;
    uint32_t ProgressReported;
    uint32_t Counting;
    int64_t UncompressedTotal;
    int64_t ExtractedBytes;
    char PathInZip[UNZIPTASK_TEXTSIZE];
    double LastProgressTime;
    uint32_t Ticking;   // the per-tick observer is registered
    uint32_t HasEntry;  // the reader stands on a selected entry
    uint32_t Finished;
} UnzipTask;

extern const TaskInterface UnzipTaskInterface;

int UnzipTask_Create(void **instance, Task *task);
int UnzipTask_Subscribe(UnzipTask *handler);
int UnzipTask_Unsubscribe(UnzipTask *handler);
int UnzipTask_Destroy(void **handle, uint32_t memoryFlags);
