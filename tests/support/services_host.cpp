// services_host.cpp - the services of the tests above the core layer: the
// host's own start-up table, so a test runs on the services as the host
// starts them.
#include "app/services.h"
#include "support/services.h"

int Support_StartServices(uint32_t flags, const char *upTo) {
    return HostServices_Start(flags, upTo);
}

int32_t Support_StopServices(void) {
    return HostServices_Stop();
}
