// wftrace.h - a line of compact JSON per notification the main thread
// delivers, for following a workflow run from outside:
//   {"t":seconds since the trace opened,"class":type,"name":name,
//    "sender":sender,"info":the info (an object, a list or {})}
// Used by tools/workflow_run (--trace=FILE) and, in test builds, by the
// host (--wftrace=FILE). "-" writes to standard output.
// Threads: the main thread only (the notification center's owner).
#pragma once

// Opens (truncates) the file and observes every notification. 0 when the
// file cannot be opened or a trace is open already.
int WorkflowTrace_Open(const char *path);
int WorkflowTrace_Close(void);
