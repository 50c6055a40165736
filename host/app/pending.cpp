// pending.cpp - stand-ins for services not built yet (app/pending.h).
#include "app/pending.h"

#include "core/core.h"

// Logs once per service, so a loop that asks every tick stays quiet.
static int Pending_Refuse(int *logged, const char *what) {
    if (!*logged) {
        *logged = 1;
        Debug_Printf("%s not available\n", what);
    }
    return 0;
}

static int PendingCrash = 0;

int Crash_Init(void) {
    return Pending_Refuse(&PendingCrash, "Crash reporting");
}

int Crash_Shutdown(void) {
    return 1;
}
