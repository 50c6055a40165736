// auth.h - the one switch of every signature and whitelist check. It is on
// from Authenticate_Init until Authenticate_Disable, which only start-up
// calls; nothing turns it back on. While it is off the checks that ask it
// report success without looking.
// Threads: set on the main thread at start-up; read from any thread.
#pragma once

#include <stdint.h>

#define GLOBALAUTHENTICATE_MAGIC 0x584e1303u

// 1, or 0 when the switch exists already.
int Authenticate_Init(void);
int Authenticate_Deinit(void);
int Authenticate_Disable(void);
// 1 while the checks are on; 0 once disabled. Before Init and after
// Deinit the checks count as on.
int32_t Authenticate_Enabled(void);

// Code-signature checks: 1 when the file (or block) is validly signed by a
// trusted code-signing certificate, 0 otherwise with a log line. While the
// switch is off each logs that it skipped and answers 1.
int32_t Authenticate_Library(const char *path);
int32_t Authenticate_ZipFile(const char *path);
int32_t Authenticate_ZipMemory(const void *data, uint32_t size);
