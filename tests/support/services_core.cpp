// services_core.cpp - the services of the tests of the core layer: the
// core alone. Any other row is refused; those tests cannot link it.
#include <string.h>

#include "core/core.h"
#include "support/services.h"

int Support_StartServices(uint32_t flags, const char *upTo) {
    if (upTo != NULL && strcmp(upTo, "core") != 0)
        return 0;
    return Core_Init(flags);
}

int32_t Support_StopServices(void) {
    return Core_Deinit();
}
