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
