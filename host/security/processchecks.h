// processchecks.h - the file checks of the platform's Process object (its
// SHA-1 digest in steps, its code signature on a thread), made of the
// security layer's HashFile and AuthenticateAsync; registered with the
// Process object by Authenticate_Start.
#pragma once

#include "platform/process.h"

extern const ProcessCheckTable AuthenticateProcessChecks;
