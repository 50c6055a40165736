// chromiumprocess.h - the browser's own process: started from its binary
// with a pipe pair on its descriptors 3 (what it reads: our commands) and 4
// (what it writes: replies and events), its output on /dev/null, and ended
// by the system should this process die first. host/linux fills it.
//
// Our pipe ends are non-blocking and never inherited by other children.
// Owner: the runtime. Threads: the main thread only.
#pragma once

#include <stdint.h>

typedef struct ChromiumProcess ChromiumProcess;

// The binary must be an absolute path to a regular file owned by root and
// not writable by group or others. 0 with a reason (for the log) otherwise.
int ChromiumProcess_CheckBinary(const char *path, char *reason, int32_t size);
// argv: NULL-ended, argv[0] included. 1 with *out once the child runs.
int ChromiumProcess_Start(const char *path, const char *const *argv, ChromiumProcess **out);
// Closes our ends; a child still running is killed and reaped, and so is
// every helper it started (its process group). Clears *process.
int ChromiumProcess_Delete(ChromiumProcess **process);
int ChromiumProcess_GetId(ChromiumProcess *process);
int ChromiumProcess_GetReadFd(ChromiumProcess *process);  // polls readable when messages wait
// Transport calls (devtoolsclient.h): context is the process.
int ChromiumProcess_Write(void *process, const void *data, int32_t size, int32_t *written);
int ChromiumProcess_Read(void *process, void *buffer, int32_t size, int32_t *got);
// 1 once the child ended (reaped); never waits.
int ChromiumProcess_HasExited(ChromiumProcess *process);
// Waits up to timeoutMs for the child to end, then kills it: 1 when it ended
// by itself, 0 when it had to be killed.
int ChromiumProcess_WaitOrKill(ChromiumProcess *process, int32_t timeoutMs);

// 1 when this process runs as root (the browser's sandbox refuses root).
int ChromiumProcess_IsRoot(void);
// A new private folder (0700) under the temporary folder, for a profile.
int ChromiumProcess_MakeProfileFolder(char *out, int32_t size);
