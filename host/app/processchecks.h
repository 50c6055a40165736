// processchecks.h - the file checks of the platform's Process object (its
// SHA-1 digest in steps, its code signature on a thread), made of the
// security layer's HashFile and AuthenticateAsync; installed at start-up.
#pragma once

#include "platform/process.h"

extern const ProcessCheckTable HostProcessChecks;
